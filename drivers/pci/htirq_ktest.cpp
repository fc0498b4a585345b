// HyperTransport interrupts on a crafted function whose interrupt
// capability's index/data window is emulated here: what reaches the
// window, the architecture's message, masking, a move, and a delivery of
// the message's vector to the handler.
#include <tovra/ktest.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/htirq.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/jiffies.h>
#include <tovra/pci.h>
#include <x86/apic.h>
#include <x86/hw_irq.h>
#include "fake_domain_ktest.h"

namespace {

constexpr int HT_AT = 0x50;

// The window of slot 1: index byte at +2, data at +4; what went through it.
struct ht_window {
    struct fake_fn *fn;
    u32 regs[256];
    int index_writes, data_writes, data_reads;
} win;

int ht_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    if (find_fn(bus->number, devfn) == win.fn && where == HT_AT + HT_IRQ_DATA_REG && size == 4) {
        win.data_reads++;
        *val = win.regs[win.fn->cfg[HT_AT + HT_IRQ_IDX_REG]];
        return 0;
    }
    return fake_read(bus, devfn, where, size, val);
}

int ht_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    if (find_fn(bus->number, devfn) == win.fn) {
        if (where == HT_AT + HT_IRQ_IDX_REG && size == 1)
            win.index_writes++;
        if (where == HT_AT + HT_IRQ_DATA_REG && size == 4) {
            win.data_writes++;
            win.regs[win.fn->cfg[HT_AT + HT_IRQ_IDX_REG]] = val;
            return 0;
        }
    }
    return fake_write(bus, devfn, where, size, val);
}

struct pci_ops ht_ops = {
    .read = ht_read,
    .write = ht_write,
};

void reset_counts()
{
    win.index_writes = win.data_writes = win.data_reads = 0;
}

// Slot 1 has the interrupt capability with sources 0-2; slot 2 has none.
struct ht_domain {
    struct pci_bus *bus = nullptr;
    struct pci_dev *dev = nullptr, *plain = nullptr;

    bool setup()
    {
        if (!new_domain())
            return false;
        memset(&win, 0, sizeof(win));
        win.fn = add_fn(0, 1, 0, 0x1022, 0x5555, 0xff0000, 0);
        add_cap(win.fn, HT_AT, PCI_CAP_ID_HT, 0);
        win.fn->cfg[HT_AT + 3] = HT_CAPTYPE_IRQ;
        win.regs[HT_IRQ_IDX_LAST] = 2 << 16;
        add_fn(0, 2, 0, 0x1022, 0x6666, 0xff0000, 0);
        bus = scan_fake_domain();
        if (!bus)
            return false;
        bus->ops = &ht_ops;
        dev = fake_dev(0, 1, 0);
        plain = fake_dev(0, 2, 0);
        return dev && plain;
    }

    ~ht_domain()
    {
        pci_dev_put(dev);
        pci_dev_put(plain);
        if (bus) {
            bus->ops = &fake_ops;
            remove_fake_domain(bus);
        }
        vfree(fd);
        fd = nullptr;
    }
};

int updates;
void count_update(struct pci_dev *, int, struct ht_irq_msg *)
{
    updates++;
}

struct completion delivered;
irqreturn_t ht_handler(int, void *)
{
    complete(&delivered);
    return IRQ_HANDLED;
}

u32 low(int source)
{
    return win.regs[HT_IRQ_IDX_DEF + 2 * source];
}

}  // namespace

KTEST(pci_htirq, sources_past_the_last_are_refused)
{
    ht_domain d;
    KASSERT(d.setup());
    reset_counts();
    KEXPECT_EQ(ht_create_irq(d.dev, 3), -EINVAL);
    // One look at the last source number, nothing written.
    KEXPECT_EQ(win.index_writes, 1);
    KEXPECT_EQ(win.data_reads, 1);
    KEXPECT_EQ(win.data_writes, 0);
    KEXPECT_EQ(ht_create_irq(d.dev, -1), -EINVAL);
    KEXPECT_EQ(ht_create_irq(d.plain, 0), -EINVAL);
}

KTEST(pci_htirq, message_mask_move_and_delivery)
{
    ht_domain d;
    KASSERT(d.setup());
    reset_counts();
    updates = 0;
    int irq = __ht_create_irq(d.dev, 2, count_update);
    KASSERT(irq > 0, "%d", irq);
    auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data((unsigned int)irq));
    KASSERT(cfg && cfg->vector);
    KEXPECT(irq_get_chip((unsigned int)irq) == &ht_irq_chip);
    // The first message writes both halves, masked, at source 2's
    // registers.
    KEXPECT_EQ(win.index_writes, 3);
    KEXPECT_EQ(win.data_writes, 2);
    KEXPECT_EQ(updates, 1);
    KEXPECT_EQ(low(2) & 0xff000000u, 0xf8000000u);
    KEXPECT_EQ((low(2) >> 16) & 0xff, cfg->vector);
    KEXPECT_EQ(low(2) & HT_IRQ_LOW_MASK, HT_IRQ_LOW_MASK);
    struct ht_irq_msg msg;
    fetch_ht_irq_msg((unsigned int)irq, &msg);
    KEXPECT(msg.address_lo == low(2) && msg.address_hi == win.regs[HT_IRQ_IDX_DEF + 5]);

    // The same message again: nothing written, the callback still runs.
    reset_counts();
    write_ht_irq_msg((unsigned int)irq, &msg);
    KEXPECT_EQ(win.index_writes + win.data_writes, 0);
    KEXPECT_EQ(updates, 2);

    // A handler unmasks it (the low half alone); the vector of the message
    // reaches the handler.
    init_completion(&delivered);
    KASSERT(request_irq((unsigned int)irq, ht_handler, 0, "ht-ktest", &delivered) == 0);
    KEXPECT_EQ(low(2) & HT_IRQ_LOW_MASK, 0);
    KEXPECT_EQ(win.data_writes, 1);
    apic->send_IPI_mask(cpumask_of(cpumask_first(cfg->domain)), cfg->vector);
    KEXPECT(wait_for_completion_timeout(&delivered, 10 * HZ), "vector %u never handled", cfg->vector);

    // A move to another CPU keeps the message consistent with the vector.
    if (num_online_cpus() > 1) {
        unsigned int cpu = cpumask_next(cpumask_first(cpu_online_mask), cpu_online_mask);
        KEXPECT_EQ(irq_set_affinity((unsigned int)irq, cpumask_of(cpu)), 0);
        fetch_ht_irq_msg((unsigned int)irq, &msg);
        KEXPECT_EQ(msg.address_lo, low(2));
        KEXPECT_EQ((low(2) >> 16) & 0xff, cfg->vector);
        reinit_completion(&delivered);
        apic->send_IPI_mask(cpumask_of(cpumask_first(cfg->domain)), cfg->vector);
        KEXPECT(wait_for_completion_timeout(&delivered, 10 * HZ), "moved vector %u never handled",
                cfg->vector);
    }
    free_irq((unsigned int)irq, &delivered);
    KEXPECT_EQ(low(2) & HT_IRQ_LOW_MASK, HT_IRQ_LOW_MASK);
    ht_destroy_irq((unsigned int)irq);
    // The number goes back to the architecture and comes out again.
    int again = ht_create_irq(d.dev, 0);
    KEXPECT(again > 0, "%d", again);
    if (again > 0)
        ht_destroy_irq((unsigned int)again);
}
