#pragma once
// The chipset quirks: the early scan of bus 0 at start-up, the HPET that a
// PCI-phase quirk forces on (and its resume), and the option-ROM scan of
// the legacy ROM area with the lookup of a PCI device's ROM there.
#include <tovra/types.h>

struct pci_dev;
struct pci_device_id;
struct resource;

#define QFLAG_APPLY_ONCE 0x1
#define QFLAG_APPLIED 0x2

// One row of the early table: vendor and device (PCI_ANY_ID matches any),
// the 16-bit class compared under class_mask, the flags and the handler.
struct early_qrk {
    u32 vendor;
    u32 device;
    u32 klass;
    u32 class_mask;
    u32 flags;
    void (*f)(int num, int slot, int func);
};

enum hpet_force_resume_type {
    NONE_FORCE_HPET_RESUME,
    OLD_ICH_FORCE_HPET_RESUME,
    ICH_FORCE_HPET_RESUME,
    VT8237_FORCE_HPET_RESUME,
    NVIDIA_FORCE_HPET_RESUME,
    ATI_FORCE_HPET_RESUME,
};

extern "C" {
extern struct early_qrk early_qrk[];
extern struct pci_device_id intel_stolen_ids[];
// Bytes of memory the graphics device at bus/slot/function keeps for itself,
// from its generation's size field.
u64 gen3_stolen_size(int num, int slot, int func);
u64 gen6_stolen_size(int num, int slot, int func);
u64 gen8_stolen_size(int num, int slot, int func);
// Start-up, before the MADT and its overrides are parsed; bus 0 only.
void early_quirks(void);
// The scan itself over a table that ends with a null handler: the rows'
// applied bits are set as they match.
void early_quirks_scan(struct early_qrk *table);

extern enum hpet_force_resume_type force_hpet_resume_type;
extern struct pci_dev *cached_dev;
extern void __iomem *rcba_base;
// The HPET clock source's resume, before the counter restarts.
void force_hpet_resume(void);
// The ICH6-and-later quirk, also called by tests on QEMU's ICH9.
void ich_force_enable_hpet(struct pci_dev *dev);

extern struct resource video_rom_resource, extension_rom_resource, system_rom_resource;
extern struct resource adapter_rom_resources[6];
// The start-up scan of 0xC0000-0xFFFFF (the x86_init probe_roms hook).
void probe_roms(void);
// The option ROM the scan found for the device: mapped uncached, or NULL.
void __iomem *pci_map_biosrom(struct pci_dev *pdev);
void pci_unmap_biosrom(void __iomem *image);
size_t pci_biosrom_size(struct pci_dev *pdev);

// The ISA DMA controllers cleared after system sleep.
void i8237A_resume(void);
}
