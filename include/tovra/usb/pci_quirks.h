#pragma once
// USB host controllers taken from the firmware before any USB driver, and
// the chipset helpers the host drivers share.
#include <tovra/types.h>

struct pci_dev;

enum amd_chipset_gen {
    NOT_AMD_CHIPSET = 0,
    AMD_CHIPSET_SB600,
    AMD_CHIPSET_SB700,
    AMD_CHIPSET_SB800,
    AMD_CHIPSET_HUDSON2,
    AMD_CHIPSET_BOLTON,
    AMD_CHIPSET_YANGTZE,
    AMD_CHIPSET_UNKNOWN,
};

struct amd_chipset_type {
    enum amd_chipset_gen gen;
    u8 rev;                     // the SMBus function's revision
};

extern "C" {
// Returns 1 after a full reset, 0 when the controller may stay as it is.
int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base);
void uhci_reset_hc(struct pci_dev *pdev, unsigned long base);
void usb_disable_xhci_ports(struct pci_dev *xhci_pdev);
void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev);

// Each successful call holds the probed devices until usb_amd_dev_put.
int usb_amd_find_chipset_info(void);
void usb_amd_dev_put(void);
// Requests nest: the first disable and the last enable act.
void usb_amd_quirk_pll_disable(void);
void usb_amd_quirk_pll_enable(void);
int usb_amd_prefetch_quirk(void);
int usb_amd_hang_symptom_quirk(void);
int usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev);
void sb800_prefetch(struct pci_dev *dev, int on);

// 0 once (*ptr & mask) == done, -ETIMEDOUT after wait_usec.
int handshake(void __iomem *ptr, u32 mask, u32 done, int wait_usec, int delay_usec);
}
