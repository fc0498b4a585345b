#pragma once
// Message-signalled interrupts: the write a device makes to raise one, and
// the per-device records of the vectors a PCI function was given.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/kobject.h>

struct pci_dev;
struct irq_data;

struct msi_msg {
    u32 address_lo;     // the low 32 bits of the address the device writes
    u32 address_hi;     // the high 32 bits (0 on this platform)
    u32 data;           // the value written
};

// One group of vectors: the single MSI group, or one MSI-X table entry.
struct msi_desc {
    struct {
        u8 is_msix : 1;
        u8 multiple : 3;        // log2 of the vectors enabled
        u8 maskbit : 1;         // per-vector masking present
        u8 is_64 : 1;           // 64-bit message address
        u8 pos;                 // capability offset
        u16 entry_nr;           // MSI-X table index; 0 for MSI
        unsigned int default_irq;   // the INTx interrupt to put back
    } msi_attrib;

    u32 masked;                 // mask register or Vector Control shadow
    unsigned int irq;           // first interrupt; 0 until assigned
    unsigned int nvec_used;     // 0: 1 << multiple
    struct list_head list;      // in the device's msi_list

    union {
        void __iomem *mask_base;    // MSI-X: the mapped table
        // MSI: offset of the mask register; past 0xff when the capability
        // sits at the top of the header, so wider than a capability offset.
        int mask_pos;
    };
    struct pci_dev *dev;
    struct msi_msg msg;         // the last message written
    struct kobject kobj;
};

// Filled by drivers: the table index asked for, the interrupt given.
struct msix_entry {
    u32 vector;
    u16 entry;
};

// A bus's own message controller, instead of the architecture's.
struct msi_controller {
    int (*setup_irq)(struct msi_controller *chip, struct pci_dev *dev, struct msi_desc *desc);
    void (*teardown_irq)(struct msi_controller *chip, unsigned int irq);
    int (*check_device)(struct msi_controller *chip, struct pci_dev *dev, int nvec, int type);
};

extern "C" {

extern int pci_msi_enable;

void mask_msi_irq(struct irq_data *data);
void unmask_msi_irq(struct irq_data *data);
void __read_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void __write_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void read_msi_msg(unsigned int irq, struct msi_msg *msg);
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg);
void write_msi_msg(unsigned int irq, struct msi_msg *msg);

void default_teardown_msi_irqs(struct pci_dev *dev);
void default_restore_msi_irqs(struct pci_dev *dev);
u32 default_msi_mask_irq(struct msi_desc *desc, u32 mask, u32 flag);
u32 default_msix_mask_irq(struct msi_desc *desc, u32 flag);

int arch_msi_check_device(struct pci_dev *dev, int nvec, int type);
int arch_setup_msi_irq(struct pci_dev *dev, struct msi_desc *desc);

int pci_msi_vec_count(struct pci_dev *dev);
int pci_msix_vec_count(struct pci_dev *dev);
int pci_enable_msi_block(struct pci_dev *dev, int nvec);
int pci_enable_msi_range(struct pci_dev *dev, int minvec, int maxvec);
int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec);
int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec,
                          int maxvec);
void pci_msi_shutdown(struct pci_dev *dev);
void pci_msix_shutdown(struct pci_dev *dev);
void pci_disable_msi(struct pci_dev *dev);
void pci_disable_msix(struct pci_dev *dev);
void msi_remove_pci_irq_vectors(struct pci_dev *dev);
void pci_restore_msi_state(struct pci_dev *dev);
int pci_msi_enabled(void);
void pci_no_msi(void);
void pci_msi_off(struct pci_dev *dev);
void pci_msi_init_pci_dev(struct pci_dev *dev);

}

static inline int pci_enable_msi(struct pci_dev *dev)
{
    return pci_enable_msi_block(dev, 1);
}
