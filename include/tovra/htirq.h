#pragma once
// Interrupts of HyperTransport devices, programmed through the interrupt
// discovery capability's index/data window.
#include <tovra/types.h>

extern "C" {

struct pci_dev;
struct irq_data;

struct ht_irq_msg {
    u32 address_lo;
    u32 address_hi;
};

typedef void(ht_irq_update_t)(struct pci_dev *dev, int irq, struct ht_irq_msg *msg);

// One per HyperTransport interrupt: the interrupt's handler data.
struct ht_irq_cfg {
    struct pci_dev *dev;
    ht_irq_update_t *update;        // run after each programming, optional
    unsigned int pos;               // capability offset
    unsigned int idx;               // index of the low half of the source's definition
    struct ht_irq_msg msg;          // the last values written
};

// For the architecture's interrupt chip.
void write_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg);
void fetch_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg);
void mask_ht_irq(struct irq_data *data);
void unmask_ht_irq(struct irq_data *data);

// The new interrupt number, or -EINVAL, -ENOMEM, -EBUSY.
int __ht_create_irq(struct pci_dev *dev, int idx, ht_irq_update_t *update);
int ht_create_irq(struct pci_dev *dev, int idx);
void ht_destroy_irq(unsigned int irq);

}  // extern "C"
