// Vectors for interrupt numbers: the allocator that spreads them over the
// local APIC's priority classes, the move of an interrupt to other CPUs with
// the clean-up of its old vector, the vector map of a CPU coming online,
// dynamic interrupt numbers, the messages of PCI and HPET message-signalled
// interrupts, and the chip of the local APIC's LINT0 line.
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/cpumask.h>
#include <tovra/spinlock.h>
#include <tovra/hardirq.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/irqnr.h>
#include <x86/apic.h>
#include <x86/hw_irq.h>
#include <x86/irq_regs.h>
#include <x86/ptrace.h>
#include <tovra/htirq.h>
#include <tovra/msi.h>
#include <tovra/pci.h>
#include <x86/hpet.h>
#include <x86/x86_init.h>
#include "vector_internal.h"

extern "C" {

DEFINE_PER_CPU(vector_irq_t, vector_irq);
DEFINE_RAW_SPINLOCK(vector_lock);
struct irq_cfg irq_cfgx[NR_LEGACY_IRQS];
int nr_irqs_gsi = NR_LEGACY_IRQS;
// The allocator's cursor, shared by all interrupts.
int current_vector = FIRST_EXTERNAL_VECTOR + 1;
int current_offset = 1;

}

namespace vector_detail {

struct irq_cfg *irq_cfg_of(struct irq_data *data)
{
    if (!data || !data->chip_data)
        return nullptr;
    auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
    // Other chips keep other things in chip_data: only the legacy records
    // and the chips that acknowledge through the vector code carry ours.
    if (cfg >= irq_cfgx && cfg < irq_cfgx + NR_LEGACY_IRQS)
        return cfg;
    if (data->chip && (data->chip->irq_ack == ack_apic_edge || data->chip == &lapic_chip))
        return cfg;
    return nullptr;
}

struct irq_cfg *irq_cfg(unsigned int irq)
{
    return irq_cfg_of(irq_get_irq_data(irq));
}

} // namespace vector_detail

using vector_detail::irq_cfg_of;

extern "C" {

int get_nr_irqs_gsi(void)
{
    return nr_irqs_gsi;
}

void lock_vector_lock(void)
{
    // The CPU-online path calls this with interrupts already off.
    raw_spin_lock(&vector_lock);
}

void unlock_vector_lock(void)
{
    raw_spin_unlock(&vector_lock);
}

struct irq_cfg *alloc_irq_cfg(unsigned int irq, int node)
{
    (void)irq;
    return static_cast<struct irq_cfg *>(kzalloc_node(sizeof(struct irq_cfg), GFP_KERNEL, node));
}

void free_irq_cfg(unsigned int irq, struct irq_cfg *cfg)
{
    (void)irq;
    if (cfg >= irq_cfgx && cfg < irq_cfgx + NR_LEGACY_IRQS)
        return;
    kfree(cfg);
}

// vector_lock held. Moves only CPUs out of the domain when the new domain is
// a subset of the old one; otherwise takes a fresh vector and, if the
// interrupt had one, starts a move from the old domain.
static int __assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask)
{
    lockdep_assert_held(&vector_lock);
    if (cfg->move_in_progress)
        return -EBUSY;

    int err = -ENOSPC;
    cpumask_clear(cfg->old_domain);
    unsigned int cpu = cpumask_first_and(mask, cpu_online_mask);
    while (cpu < (unsigned int)nr_cpu_ids) {
        struct cpumask tmp;
        apic->vector_allocation_domain((int)cpu, &tmp, mask);

        if (cpumask_subset(&tmp, cfg->domain)) {
            err = 0;
            if (cpumask_equal(&tmp, cfg->domain))
                break;
            cpumask_andnot(cfg->old_domain, cfg->domain, &tmp);
            cfg->move_in_progress = cpumask_intersects(cfg->old_domain, cpu_online_mask);
            cpumask_and(cfg->domain, cfg->domain, &tmp);
            break;
        }

        int vector = current_vector;
        int offset = current_offset;
        bool found = false;
        // The step count bounds the search even if first_system_vector
        // dropped below the cursor since it was stored.
        for (int steps = 0; steps <= NR_VECTORS; steps++) {
            vector += 16;
            if (vector >= first_system_vector) {
                offset = (offset + 1) % 16;
                vector = FIRST_EXTERNAL_VECTOR + offset;
            }
            if (vector == current_vector)
                break;
            if (test_bit(vector, used_vectors))
                continue;
            bool busy = false;
            unsigned int other;
            for_each_cpu_and(other, &tmp, cpu_online_mask) {
                if (per_cpu(vector_irq, other)[vector] > VECTOR_UNDEFINED) {
                    busy = true;
                    break;
                }
            }
            if (!busy) {
                found = true;
                break;
            }
        }
        if (!found) {
            // Every vector of this domain is taken: try CPUs outside it.
            cpumask_or(cfg->old_domain, cfg->old_domain, &tmp);
            struct cpumask rest;
            cpumask_andnot(&rest, mask, cfg->old_domain);
            cpu = cpumask_first_and(&rest, cpu_online_mask);
            continue;
        }

        current_vector = vector;
        current_offset = offset;
        if (cfg->vector) {
            cpumask_copy(cfg->old_domain, cfg->domain);
            cfg->move_in_progress = cpumask_intersects(cfg->old_domain, cpu_online_mask);
        }
        unsigned int new_cpu;
        for_each_cpu_and(new_cpu, &tmp, cpu_online_mask)
            per_cpu(vector_irq, new_cpu)[vector] = irq;
        cfg->vector = (u8)vector;
        cpumask_copy(cfg->domain, &tmp);
        err = 0;
        break;
    }
    return err;
}

int assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask)
{
    raw_spin_guard_irqsave g(&vector_lock);
    return __assign_irq_vector(irq, cfg, mask);
}

void __clear_irq_vector(int irq, struct irq_cfg *cfg)
{
    lockdep_assert_held(&vector_lock);
    BUG_ON(!cfg->vector);

    unsigned int cpu;
    int vector = cfg->vector;
    for_each_cpu_and(cpu, cfg->domain, cpu_online_mask)
        per_cpu(vector_irq, cpu)[vector] = VECTOR_UNDEFINED;
    cfg->vector = 0;
    cpumask_clear(cfg->domain);

    // Other CPUs name the interrupt only through leftovers of moves: the
    // one in progress, and finished ones whose clean-up IPI was not taken
    // yet. That clean-up, finding no descriptor, would keep the entry and
    // the vector would be lost on that CPU for good.
    for_each_online_cpu(cpu) {
        for (vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
            if (per_cpu(vector_irq, cpu)[vector] == irq)
                per_cpu(vector_irq, cpu)[vector] = VECTOR_UNDEFINED;
        }
    }
    cfg->move_in_progress = 0;
}

void __setup_vector_irq(int cpu)
{
    lockdep_assert_held(&vector_lock);
    for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs;
         irq = irq_get_next_irq(irq + 1)) {
        auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(irq));
        if (!cfg || !cfg->vector || !cpumask_test_cpu(cpu, cfg->domain))
            continue;
        per_cpu(vector_irq, cpu)[cfg->vector] = (int)irq;
    }
    for (int vector = 0; vector < NR_VECTORS; vector++) {
        int irq = per_cpu(vector_irq, cpu)[vector];
        if (irq <= VECTOR_UNDEFINED)
            continue;
        struct irq_cfg *cfg = vector_detail::irq_cfg((unsigned int)irq);
        if (cfg && !cpumask_test_cpu(cpu, cfg->domain))
            per_cpu(vector_irq, cpu)[vector] = VECTOR_UNDEFINED;
    }
}

// On the CPU-online path, with vector_lock taken by lock_vector_lock.
void setup_vector_irq(int cpu)
{
    __setup_vector_irq(cpu);
}

void send_cleanup_vector(struct irq_cfg *cfg)
{
    struct cpumask cleanup_mask;
    cpumask_and(&cleanup_mask, cfg->old_domain, cpu_online_mask);
    apic->send_IPI_mask(&cleanup_mask, IRQ_MOVE_CLEANUP_VECTOR);
    cfg->move_in_progress = 0;
}

// The first arrival of the new vector on a CPU of the new domain ends the
// move: the old CPUs may then free the old vector.
static void __irq_complete_move(struct irq_cfg *cfg, unsigned int vector)
{
    if (likely(!cfg->move_in_progress))
        return;
    if (vector == cfg->vector && cpumask_test_cpu(smp_processor_id(), cfg->domain))
        send_cleanup_vector(cfg);
}

void irq_complete_move(struct irq_cfg *cfg)
{
    // Outside an interrupt (a flow handler run by software) no vector is
    // being serviced.
    struct pt_regs *regs = get_irq_regs();
    if (regs)
        __irq_complete_move(cfg, ~regs->orig_ax & 0xff);
}

void irq_force_complete_move(int irq)
{
    struct irq_cfg *cfg = vector_detail::irq_cfg((unsigned int)irq);
    if (!cfg)
        return;
    __irq_complete_move(cfg, cfg->vector);
}

// The acknowledgement of every edge interrupt: kept to a few loads and the
// EOI write when no move is under way.
void ack_apic_edge(struct irq_data *data)
{
    // This chip operation is installed only on chips whose chip data is an
    // irq_cfg.
    auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
    if (unlikely(cfg && cfg->move_in_progress))
        irq_complete_move(cfg);
    if (unlikely(irqd_is_setaffinity_pending(data)))
        irq_move_irq(data);
    ack_APIC_irq();
}

int __ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, unsigned int *dest_id)
{
    struct irq_cfg *cfg = static_cast<struct irq_cfg *>(data->chip_data);
    int irq = (int)data->irq;

    // A record detached by destroy_irq: the interrupt is going away.
    if (!cfg || !cpumask_intersects(mask, cpu_online_mask))
        return -EINVAL;
    if (int err = assign_irq_vector(irq, cfg, mask); err)
        return err;
    if (int err = apic->cpu_mask_to_apicid_and(mask, cfg->domain, dest_id); err) {
        if (assign_irq_vector(irq, cfg, data->affinity))
            pr_err("Failed to recover vector for irq %d\n", irq);
        return err;
    }
    cpumask_copy(data->affinity, mask);
    return 0;
}

int ioapic_retrigger_irq(struct irq_data *data)
{
    struct irq_cfg *cfg = static_cast<struct irq_cfg *>(data->chip_data);
    if (!cfg)
        return 0;
    raw_spin_guard_irqsave g(&vector_lock);
    unsigned int cpu = cpumask_first_and(cfg->domain, cpu_online_mask);
    if (cpu < (unsigned int)nr_cpu_ids)
        apic->send_IPI_mask(cpumask_of(cpu), cfg->vector);
    return 1;
}

// Vector 0x20: frees, on this CPU, the vectors of interrupts that moved
// away. A vector still pending in IRR is kept and the clean-up re-sent, so
// that the interrupt in flight still finds its entry.
void smp_irq_move_cleanup_interrupt(struct pt_regs *regs)
{
    (void)regs;
    ack_APIC_irq();
    irq_enter();
    unsigned int me = smp_processor_id();
    // vector_lock keeps an entry from being freed and handed to another
    // interrupt between reading it and acting on it (which freed the new
    // owner's vector). The set-affinity path takes the descriptor's lock
    // before vector_lock, so here the descriptor is only tried, and on
    // failure the entry is read again once vector_lock was let go.
    raw_spin_lock(&vector_lock);
    for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
        int irq = __this_cpu_read(vector_irq[vector]);
        if (irq <= VECTOR_UNDEFINED)
            continue;
        struct irq_desc *desc = irq_to_desc((unsigned int)irq);
        if (!desc)
            continue;
        struct irq_cfg *cfg = irq_cfg_of(&desc->irq_data);
        if (!cfg)
            continue;
        if (!raw_spin_trylock(&desc->lock)) {
            raw_spin_unlock(&vector_lock);
            cpu_relax();
            raw_spin_lock(&vector_lock);
            vector--;
            continue;
        }
        if (!cfg->move_in_progress && !(vector == cfg->vector && cpumask_test_cpu(me, cfg->domain))) {
            u32 irr = apic_read(APIC_IRR + (vector / 32) * 0x10);
            if (irr & (1u << (vector % 32)))
                apic->send_IPI_self(IRQ_MOVE_CLEANUP_VECTOR);
            else
                __this_cpu_write(vector_irq[vector], VECTOR_UNDEFINED);
        }
        raw_spin_unlock(&desc->lock);
    }
    raw_spin_unlock(&vector_lock);
    irq_exit();
}

// Dynamic interrupts, for message-signalled ones.

// Tests only: dynamic interrupts that have their vectors.
pause_point_of<unsigned int> create_irqs_assigned_pause;

static void free_cfgs_and_descs(unsigned int irq, struct irq_cfg **cfg, unsigned int count)
{
    for (unsigned int i = 0; i < count; i++) {
        if (cfg[i]) {
            irq_set_chip_data(irq + i, nullptr);
            free_irq_cfg(irq + i, cfg[i]);
        }
    }
    irq_free_descs(irq, count);
}

static unsigned int __create_irqs(unsigned int from, unsigned int count, int node)
{
    if (!count)
        return 0;
    if (from < (unsigned int)nr_irqs_gsi)
        from = (unsigned int)nr_irqs_gsi;

    auto **cfg = static_cast<struct irq_cfg **>(
        kzalloc_node(count * sizeof(struct irq_cfg *), GFP_KERNEL, node));
    if (!cfg)
        return 0;
    int first = __irq_alloc_descs(-1, from, count, node, nullptr);
    if (first < 0) {
        kfree(cfg);
        return 0;
    }
    unsigned int irq = (unsigned int)first;
    for (unsigned int i = 0; i < count; i++) {
        cfg[i] = alloc_irq_cfg(irq + i, node);
        if (!cfg[i]) {
            free_cfgs_and_descs(irq, cfg, count);
            kfree(cfg);
            return 0;
        }
    }
    // Attached before the vectors are taken: a CPU coming online rebuilds
    // its map from the records it finds, and would miss a vector whose
    // record came later, for as long as the interrupt lives.
    for (unsigned int i = 0; i < count; i++)
        irq_set_chip_data(irq + i, cfg[i]);

    bool assigned = [&] {
        raw_spin_guard_irqsave g(&vector_lock);
        for (unsigned int i = 0; i < count; i++) {
            if (__assign_irq_vector((int)(irq + i), cfg[i], apic->target_cpus()) == 0)
                continue;
            while (i-- > 0)
                __clear_irq_vector((int)(irq + i), cfg[i]);
            return false;
        }
        return true;
    }();
    if (!assigned) {
        free_cfgs_and_descs(irq, cfg, count);
        kfree(cfg);
        return 0;
    }
    create_irqs_assigned_pause.reached(irq);

    for (unsigned int i = 0; i < count; i++)
        irq_modify_status(irq + i, IRQ_NOREQUEST, 0);
    kfree(cfg);
    return irq;
}

unsigned int create_irq_nr(unsigned int from, int node)
{
    return __create_irqs(from, 1, node);
}

int create_irq(void)
{
    unsigned int irq = create_irq_nr((unsigned int)nr_irqs_gsi, 0);
    return irq ? (int)irq : -1;
}

void destroy_irq(unsigned int irq)
{
    irq_modify_status(irq, 0, IRQ_NOREQUEST | IRQ_NOPROBE);
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    struct irq_cfg *cfg;
    {
        // An affinity write holds the descriptor's lock from reading the
        // record to its last use, and may give it a new vector: the vector
        // is freed and the record detached in one step under that lock, so
        // the write either came first (its vector is freed here) or finds
        // no record at all.
        raw_spin_guard_irqsave d(&desc->lock);
        cfg = static_cast<struct irq_cfg *>(desc->irq_data.chip_data);
        desc->irq_data.chip_data = nullptr;
        if (cfg) {
            raw_spin_guard g(&vector_lock);
            if (cfg->vector)
                __clear_irq_vector((int)irq, cfg);
        }
    }
    free_irq_cfg(irq, cfg);
    irq_free_descs(irq, 1);
}

void destroy_irqs(unsigned int irq, unsigned int count)
{
    for (unsigned int i = 0; i < count; i++)
        destroy_irq(irq + i);
}

// IRQ 0 through LINT0 in virtual-wire mode.
static void ack_lapic_irq(struct irq_data *data)
{
    (void)data;
    ack_APIC_irq();
}

static void mask_lapic_irq(struct irq_data *data)
{
    (void)data;
    apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
}

static void unmask_lapic_irq(struct irq_data *data)
{
    (void)data;
    apic_write(APIC_LVT0, apic_read(APIC_LVT0) & ~APIC_LVT_MASKED);
}

struct irq_chip lapic_chip = {
    .name = "local-APIC",
    .irq_ack = ack_lapic_irq,
    .irq_mask = mask_lapic_irq,
    .irq_unmask = unmask_lapic_irq,
};

}

// ---- Message-signalled interrupts of the HPET's channels ----

extern "C" {

void native_compose_msi_msg(struct pci_dev *, unsigned int irq, unsigned int dest,
                            struct msi_msg *msg, u8)
{
    auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(irq));
    const bool lowest = apic->irq_delivery_mode == 1;
    msg->address_hi = 0;
    msg->address_lo = 0xfee00000u | (dest & 0xff) << 12 | (apic->irq_dest_mode ? 0x4 : 0) |
                      (lowest ? 0x8 : 0);
    msg->data = cfg->vector | (lowest ? 0x100 : 0) | 0x4000;
}

// A vector over the driver's target CPUs for a dynamic interrupt, and the
// destination that reaches them. 0, -ENXIO without a local APIC, or the
// allocator's error.
static int assign_target_vector(unsigned int irq, struct irq_cfg **cfgp, unsigned int *dest)
{
    if (disable_apic)
        return -ENXIO;
    // The record create_irq_nr attached.
    auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(irq));
    if (!cfg)
        return -EINVAL;
    const struct cpumask *tmp = apic->target_cpus();
    if (int err = assign_irq_vector((int)irq, cfg, tmp); err)
        return err;
    if (int err = apic->cpu_mask_to_apicid_and(cfg->domain, tmp, dest); err)
        return err;
    *cfgp = cfg;
    return 0;
}

// A vector over the driver's target CPUs and the message that reaches it.
int msi_compose_msg(struct pci_dev *pdev, unsigned int irq, struct msi_msg *msg, u8 hpet_id)
{
    struct irq_cfg *cfg;
    unsigned int dest;
    if (int err = assign_target_vector(irq, &cfg, &dest); err)
        return err;
    x86_msi.compose_msi_msg(pdev, irq, dest, msg, hpet_id);
    return 0;
}

// Points the channel's message at the new vector and destination.
static int hpet_msi_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
    auto *hdev = static_cast<struct hpet_dev *>(data->handler_data);
    auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
    unsigned int dest;
    if (__ioapic_set_affinity(data, mask, &dest))
        return -1;
    struct msi_msg msg;
    hpet_msi_read(hdev, &msg);
    msg.data = (msg.data & ~0xffu) | cfg->vector;
    msg.address_lo = (msg.address_lo & ~0xffff0u) | ((dest << 12) & 0xffff0u);
    hpet_msi_write(hdev, &msg);
    return IRQ_SET_MASK_OK_NOCOPY;
}

struct irq_chip hpet_msi_type = {
    .name = "HPET_MSI",
    .irq_ack = ack_apic_edge,
    .irq_mask = hpet_msi_mask,
    .irq_unmask = hpet_msi_unmask,
    .irq_set_affinity = hpet_msi_set_affinity,
    .irq_retrigger = ioapic_retrigger_irq,
};

int default_setup_hpet_msi(unsigned int irq, unsigned int id)
{
    struct msi_msg msg;
    if (int err = msi_compose_msg(nullptr, irq, &msg, (u8)id); err < 0)
        return err;
    hpet_msi_write(static_cast<struct hpet_dev *>(irq_get_handler_data(irq)), &msg);
    irq_set_status_flags(irq, IRQ_MOVE_PCNTXT);
    irq_set_chip_and_handler_name(irq, &hpet_msi_type, handle_edge_irq, "edge");
    return 0;
}

// ---- PCI MSI and MSI-X ----

// Points the function's message at the new vector and destination; the
// first interrupt on the new vector frees the old one.
static int msi_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
    auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
    unsigned int dest;
    if (__ioapic_set_affinity(data, mask, &dest))
        return -1;
    struct msi_msg msg;
    __get_cached_msi_msg(irq_data_get_msi(data), &msg);
    msg.data = (msg.data & ~0xffu) | cfg->vector;
    msg.address_lo = (msg.address_lo & ~0xffff0u) | ((dest << 12) & 0xffff0u);
    __write_msi_msg(irq_data_get_msi(data), &msg);
    return IRQ_SET_MASK_OK_NOCOPY;
}

struct irq_chip msi_chip = {
    .name = "PCI-MSI",
    .irq_ack = ack_apic_edge,
    .irq_mask = mask_msi_irq,
    .irq_unmask = unmask_msi_irq,
    .irq_set_affinity = msi_set_affinity,
    .irq_retrigger = ioapic_retrigger_irq,
};

int setup_msi_irq(struct pci_dev *dev, struct msi_desc *msidesc, unsigned int irq_base,
                  unsigned int irq_offset)
{
    unsigned int irq = irq_base + irq_offset;
    struct msi_msg msg;
    if (int ret = msi_compose_msg(dev, irq, &msg, 0xff); ret < 0)
        return ret;
    irq_set_msi_desc_off(irq_base, irq_offset, msidesc);
    // Later vectors of a multi-vector group share the first one's message.
    if (!irq_offset)
        write_msi_msg(irq, &msg);
    irq_set_chip_and_handler_name(irq, &msi_chip, handle_edge_irq, "edge");
    dev_printk(KERN_DEBUG, &dev->dev, "irq %d for MSI/MSI-X\n", irq);
    return 0;
}

int native_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
    // One vector per MSI group: a request for more is answered with 1.
    if (type == PCI_CAP_ID_MSI && nvec > 1)
        return 1;
    unsigned int irq_want = (unsigned int)nr_irqs_gsi;
    struct msi_desc *msidesc;
    list_for_each_entry(msidesc, &dev->msi_list, list) {
        unsigned int irq = create_irq_nr(irq_want, 0);
        if (!irq)
            return -ENOSPC;
        irq_want = irq + 1;
        if (int ret = setup_msi_irq(dev, msidesc, irq, 0); ret < 0) {
            destroy_irq(irq);
            return ret;
        }
    }
    return 0;
}

void native_teardown_msi_irq(unsigned int irq)
{
    destroy_irq(irq);
}

} // extern "C"

// ---- HyperTransport interrupts ----

namespace {

constexpr u32 HT_IRQ_LOW_BASE = 0xf8000000u;
constexpr u32 HT_IRQ_LOW_DEST_LOGICAL = 0x40;
constexpr u32 HT_IRQ_LOW_ARBITRATED = 0x4;

constexpr u32 ht_low_target(unsigned int dest, unsigned int vector)
{
    return (vector & 0xff) << 16 | (dest & 0xff) << 8;
}

}  // namespace

extern "C" {

static int ht_set_affinity(struct irq_data *data, const struct cpumask *mask, bool)
{
    auto *cfg = static_cast<struct irq_cfg *>(data->chip_data);
    unsigned int dest;
    if (__ioapic_set_affinity(data, mask, &dest))
        return -1;
    struct ht_irq_msg msg;
    fetch_ht_irq_msg(data->irq, &msg);
    msg.address_lo = (msg.address_lo & ~0x00ffff00u) | ht_low_target(dest, cfg->vector);
    msg.address_hi = (msg.address_hi & ~0x00ffffffu) | ((dest >> 8) & 0x00ffffffu);
    write_ht_irq_msg(data->irq, &msg);
    return IRQ_SET_MASK_OK_NOCOPY;
}

struct irq_chip ht_irq_chip = {
    .name = "PCI-HT",
    .irq_ack = ack_apic_edge,
    .irq_mask = mask_ht_irq,
    .irq_unmask = unmask_ht_irq,
    .irq_set_affinity = ht_set_affinity,
    .irq_retrigger = ioapic_retrigger_irq,
};

int arch_setup_ht_irq(unsigned int irq, struct pci_dev *dev)
{
    struct irq_cfg *cfg;
    unsigned int dest;
    if (int err = assign_target_vector(irq, &cfg, &dest); err)
        return err;
    struct ht_irq_msg msg;
    msg.address_hi = dest >> 8;
    // Written masked: the interrupt core unmasks it when a handler comes.
    msg.address_lo = HT_IRQ_LOW_BASE | ht_low_target(dest, cfg->vector) |
                     (apic->irq_dest_mode ? HT_IRQ_LOW_DEST_LOGICAL : 0) |
                     (apic->irq_delivery_mode == 1 ? HT_IRQ_LOW_ARBITRATED : 0) | HT_IRQ_LOW_MASK;
    write_ht_irq_msg(irq, &msg);
    irq_set_chip_and_handler_name(irq, &ht_irq_chip, handle_edge_irq, "edge");
    dev_dbg(&dev->dev, "irq %d for HT\n", irq);
    return 0;
}

} // extern "C"
