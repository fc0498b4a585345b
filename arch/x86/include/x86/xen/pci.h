#pragma once
// PCI under Xen (arch/x86/pci/xen.cpp): the hypervisor owns interrupt
// routing and MSI addresses and hands out PIRQs; these replace the
// platform's PCI interrupt hooks in each kind of domain.
#include <tovra/list.h>
#include <tovra/types.h>
#include <tovra/xen/interface/xen.h>

struct pci_dev;
struct device;
struct msi_desc;
struct msi_msg;
struct notifier_block;

// Who owns a passed-through device (guarded by dev_domain_list_spinlock).
struct xen_device_domain_owner {
    domid_t domain;
    struct pci_dev *dev;
    struct list_head list;
};

// A PCI front end's MSI operations; none in this system.
struct xen_pci_frontend_ops {
    int (*enable_msi)(struct pci_dev *dev, int vectors[]);
    void (*disable_msi)(struct pci_dev *dev);
    int (*enable_msix)(struct pci_dev *dev, int vectors[], int nvec);
    void (*disable_msix)(struct pci_dev *dev);
};

// The MSI message of a PIRQ-routed vector.
#define XEN_PIRQ_MSI_DATA 0x4300u

extern "C" {
extern struct xen_pci_frontend_ops *xen_pci_frontend;

int pci_xen_init(void);
int pci_xen_hvm_init(void);
int pci_xen_initial_domain(void);

int xen_register_device_domain_owner(struct pci_dev *dev, u16 domain);
int xen_unregister_device_domain_owner(struct pci_dev *dev);
int xen_find_device_domain_owner(struct pci_dev *dev);

int xen_pcifront_enable_irq(struct pci_dev *dev);
int acpi_register_gsi_xen_hvm(struct device *dev, u32 gsi, int trigger, int polarity);
int acpi_register_gsi_xen(struct device *dev, u32 gsi, int trigger, int polarity);

int xen_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
int xen_hvm_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
int xen_initdom_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
void xen_initdom_restore_msi_irqs(struct pci_dev *dev);
void xen_teardown_msi_irq(unsigned int irq);
void xen_teardown_msi_irqs(struct pci_dev *dev);
u32 xen_nop_msi_mask_irq(struct msi_desc *desc, u32 mask, u32 flag);
u32 xen_nop_msix_mask_irq(struct msi_desc *desc, u32 flag);
}

namespace xen_pci {

// The message that routes to PIRQ p: the low byte in the destination
// field, the rest in the high address word.
constexpr u32 msg_address_lo(u32 pirq)
{
    return 0xfee00000u | ((pirq & 0xff) << 12);
}
constexpr u32 msg_address_hi(u32 pirq)
{
    return pirq & ~0xffu;
}
constexpr u32 msg_pirq(u32 address_lo, u32 address_hi)
{
    return (address_hi & ~0xffu) | ((address_lo >> 12) & 0xff);
}

// The initial domain's PCI bus notifier: reports each device added or
// removed to the hypervisor.
int xen_pci_notifier(struct notifier_block *nb, unsigned long action, void *data);

} // namespace xen_pci
