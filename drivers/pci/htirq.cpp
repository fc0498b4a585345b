// HyperTransport interrupts: a source of the interrupt discovery capability
// gets an interrupt number from the architecture, which composes its
// message; writes go through the capability's index/data window and skip
// halves that did not change.
#include <tovra/htirq.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/irq.h>
#include <tovra/pci.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <x86/hw_irq.h>

extern "C" {

// Serialises the index/data window of every capability. Raw: the interrupt
// core masks and unmasks under the descriptor's raw lock, also from the
// edge flow in hard-interrupt context.
DEFINE_RAW_SPINLOCK(ht_irq_lock);

void write_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg)
{
    auto *cfg = static_cast<struct ht_irq_cfg *>(irq_get_handler_data(irq));
    raw_spin_guard_irqsave g(&ht_irq_lock);
    if (cfg->msg.address_lo != msg->address_lo) {
        pci_write_config_byte(cfg->dev, (int)cfg->pos + HT_IRQ_IDX_REG, (u8)cfg->idx);
        pci_write_config_dword(cfg->dev, (int)cfg->pos + HT_IRQ_DATA_REG, msg->address_lo);
    }
    if (cfg->msg.address_hi != msg->address_hi) {
        pci_write_config_byte(cfg->dev, (int)cfg->pos + HT_IRQ_IDX_REG, (u8)(cfg->idx + 1));
        pci_write_config_dword(cfg->dev, (int)cfg->pos + HT_IRQ_DATA_REG, msg->address_hi);
    }
    if (cfg->update)
        cfg->update(cfg->dev, (int)irq, msg);
    cfg->msg = *msg;
}
EXPORT_SYMBOL_GPL(write_ht_irq_msg);

void fetch_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg)
{
    auto *cfg = static_cast<struct ht_irq_cfg *>(irq_get_handler_data(irq));
    *msg = cfg->msg;
}
EXPORT_SYMBOL_GPL(fetch_ht_irq_msg);

static void ht_irq_set_mask(struct irq_data *data, bool masked)
{
    auto *cfg = static_cast<struct ht_irq_cfg *>(irq_data_get_irq_handler_data(data));
    struct ht_irq_msg msg = cfg->msg;
    if (masked)
        msg.address_lo |= HT_IRQ_LOW_MASK;
    else
        msg.address_lo &= ~(u32)HT_IRQ_LOW_MASK;
    write_ht_irq_msg(data->irq, &msg);
}

void mask_ht_irq(struct irq_data *data)
{
    ht_irq_set_mask(data, true);
}
EXPORT_SYMBOL_GPL(mask_ht_irq);

void unmask_ht_irq(struct irq_data *data)
{
    ht_irq_set_mask(data, false);
}
EXPORT_SYMBOL_GPL(unmask_ht_irq);

int __ht_create_irq(struct pci_dev *dev, int idx, ht_irq_update_t *update)
{
    int pos = pci_find_ht_capability(dev, HT_CAPTYPE_IRQ);
    if (!pos)
        return -EINVAL;
    u32 data;
    {
        raw_spin_guard_irqsave g(&ht_irq_lock);
        pci_write_config_byte(dev, pos + HT_IRQ_IDX_REG, HT_IRQ_IDX_LAST);
        pci_read_config_dword(dev, pos + HT_IRQ_DATA_REG, &data);
    }
    int max_irq = (int)((data >> 16) & 0xff);
    if (idx < 0 || idx > max_irq)
        return -EINVAL;
    auto *cfg = (struct ht_irq_cfg *)kmalloc(sizeof(struct ht_irq_cfg), GFP_KERNEL);
    if (!cfg)
        return -ENOMEM;
    cfg->dev = dev;
    cfg->update = update;
    cfg->pos = (unsigned int)pos;
    cfg->idx = HT_IRQ_IDX_DEF + 2u * (unsigned int)idx;
    // All ones: the first programming writes both halves.
    cfg->msg.address_lo = 0xffffffffu;
    cfg->msg.address_hi = 0xffffffffu;
    unsigned int irq = create_irq_nr(0, -1);
    if (!irq) {
        kfree(cfg);
        return -EBUSY;
    }
    irq_set_handler_data(irq, cfg);
    if (arch_setup_ht_irq(irq, dev) < 0) {
        ht_destroy_irq(irq);
        return -EBUSY;
    }
    return (int)irq;
}
EXPORT_SYMBOL(__ht_create_irq);

int ht_create_irq(struct pci_dev *dev, int idx)
{
    return __ht_create_irq(dev, idx, nullptr);
}
EXPORT_SYMBOL(ht_create_irq);

void ht_destroy_irq(unsigned int irq)
{
    auto *cfg = static_cast<struct ht_irq_cfg *>(irq_get_handler_data(irq));
    irq_set_chip(irq, nullptr);
    irq_set_handler_data(irq, nullptr);
    destroy_irq(irq);
    kfree(cfg);
}
EXPORT_SYMBOL(ht_destroy_irq);

}  // extern "C"
