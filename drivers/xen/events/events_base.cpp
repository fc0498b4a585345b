// Event channels as interrupts: the two-way map between ports and IRQs,
// the five kinds of binding, the three chips, and the upcall loop the
// hypervisor's callback enters. The bit-level work is the active ABI's.
#define pr_fmt(fmt) "xen:events: " fmt
#include "events_internal.h"
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/gfp.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/xen/pci.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hvm.h>
#include <tovra/xen/xen.h>
#include <x86/desc.h>
#include <x86/hw_irq.h>
#include <x86/irq_regs.h>
#include <x86/irq_vectors.h>
#include <x86/irqflags.h>
#include <x86/page.h>
#include <x86/x86_init.h>

extern "C" {
// Null until xen_evtchn_select_abi has chosen an ABI; get_evtchn_to_irq tests for that, so early
// lookups find no IRQ.
const struct evtchn_ops *evtchn_ops;
// Port to IRQ in two steps, row then column. A row is allocated when a port in it is first mapped,
// so a null row means that none of its ports has an IRQ.
int **evtchn_to_irq;
// Holds each record made by xen_irq_init until xen_free_irq removes it; resume walks it to drop
// old ports and to restore PIRQs.
LIST_HEAD(xen_irq_list_head);
// -1 means unbound, since 0 is a valid IRQ number. An entry missing from the initialiser would
// become 0, so the assertion below stops the build when NR_VIRQS changes without it.
DEFINE_PER_CPU(int[NR_VIRQS], virq_to_irq) = { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 };
static_assert(NR_VIRQS == 24);
DEFINE_PER_CPU(int[XEN_NR_IPIS], ipi_to_irq) = { -1, -1, -1, -1, -1, -1 };
static_assert(XEN_NR_IPIS == 6);
}

extern "C" {

// Serialises every bind, unbind, rebind and reference-count change.
DEFINE_MUTEX(irq_mapping_update_lock);

// Counts the upcalls entered on this CPU while one is being served; the outermost one resets it.
DEFINE_PER_CPU(unsigned int, xed_nesting_count);

// Set by xen_init_IRQ: the flag in the IRQ's record by default, or the bitmap shared with the
// hypervisor when that could be registered.
bool (*pirq_needs_eoi)(unsigned irq);
unsigned long *pirq_eoi_map;

} // extern "C"

namespace {

// On by default; xen.fifo_events can turn it off before xen_evtchn_select_abi reads it.
bool fifo_events = true;


constexpr unsigned int EVTCHN_ROW(unsigned int e) { return e / EVTCHN_ROW_ENTRIES; }
constexpr unsigned int EVTCHN_COL(unsigned int e) { return e % EVTCHN_ROW_ENTRIES; }

// Port 0 stands for "no port" throughout, as in a record whose port was closed or a PIRQ not yet
// started.
bool VALID_EVTCHN(unsigned int chn) { return chn != 0; }

// Rows come from zeroed pages, and a zero entry would read as IRQ 0, so each entry has to be set
// to -1.
void clear_evtchn_to_irq_row(unsigned row)
{
    for (unsigned col = 0; col < EVTCHN_ROW_ENTRIES; col++)
        evtchn_to_irq[row][col] = -1;
}

void clear_evtchn_to_irq_all(void)
{
    for (unsigned row = 0; row < EVTCHN_ROW(xen_evtchn_max_channels()); row++) {
        if (evtchn_to_irq[row])
            clear_evtchn_to_irq_row(row);
    }
}

// Maps a port, or unmaps it when irq is -1; the parameter is unsigned, so that value arrives as
// all ones and is cast back. Fails with -EINVAL beyond the ABI's range and -ENOMEM when a row
// cannot be allocated.
int set_evtchn_to_irq(unsigned evtchn, unsigned irq)
{
    if (evtchn >= xen_evtchn_max_channels())
        return -EINVAL;
    unsigned row = EVTCHN_ROW(evtchn), col = EVTCHN_COL(evtchn);
    if (!evtchn_to_irq[row]) {
        // Unmapping needs no new row.
        if ((int)irq == -1)
            return 0;
        evtchn_to_irq[row] = (int *)get_zeroed_page(GFP_KERNEL);
        if (!evtchn_to_irq[row])
            return -ENOMEM;
        clear_evtchn_to_irq_row(row);
    }
    // Pairs with the READ_ONCE in get_evtchn_to_irq, which upcalls run without the mapping lock.
    WRITE_ONCE(evtchn_to_irq[row][col], (int)irq);
    return 0;
}

} // namespace

extern "C" {

// The bitmap is indexed by PIRQ number, not by IRQ, hence the translation.
static bool pirq_check_eoi_map(unsigned irq)
{
    return test_bit(xen_pirq_from_irq(irq), pirq_eoi_map);
}

// Used when there is no shared bitmap; the flag is as fresh as the last pirq_query_unmask.
static bool pirq_needs_eoi_flag(unsigned irq)
{
    struct irq_info *info = info_for_irq(irq);
    BUG_ON(!info || info->type != IRQT_PIRQ);
    return info->u.pirq.flags & PIRQ_NEEDS_EOI;
}

} // extern "C"

namespace {

// Attaches a fresh record to the IRQ: unbound, on CPU 0 and with refcnt -1, which means that
// references are not counted. Running out of memory here is fatal, so callers need no error path.
void xen_irq_init(unsigned irq)
{
    struct irq_info *info = (struct irq_info *)kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info)
        panic("Unable to allocate metadata for IRQ%d\n", irq);
    info->type = IRQT_UNBOUND;
    info->refcnt = -1;
    cpumask_copy(irq_get_irq_data(irq)->affinity, cpumask_of(0));
    irq_set_handler_data(irq, info);
    list_add_tail(&info->list, &xen_irq_list_head);
}

int xen_allocate_irq_dynamic(void)
{
    // Dynamic IRQs start above the GSI range, so that they do not take numbers a GSI may need. A
    // PV guest other than the initial domain starts from 0.
    unsigned first = 0;
    if (!(xen_pv_domain() && !xen_initial_domain()))
        first = (unsigned)get_nr_irqs_gsi();
    int irq = irq_alloc_desc_from(first, -1);
    if (irq >= 0)
        xen_irq_init((unsigned)irq);
    return irq;
}

// Outside such PV guests the IRQ number equals the GSI: GSI 20 gets IRQ 20, or an error when that
// descriptor is already taken.
int xen_allocate_irq_gsi(unsigned gsi)
{
    if (xen_pv_domain() && !xen_initial_domain())
        return xen_allocate_irq_dynamic();
    int irq;
    // The legacy interrupts' descriptors already exist.
    if (gsi < 16)
        irq = (int)gsi;
    else
        irq = irq_alloc_desc_at(gsi, -1);
    if (irq >= 0)
        xen_irq_init((unsigned)irq);
    return irq;
}

// The record is unlinked and detached before the descriptor goes, so later lookups by IRQ find
// nothing.
void xen_free_irq(unsigned irq)
{
    struct irq_info *info = info_for_irq(irq);
    if (WARN_ON(!info))
        return;
    list_del(&info->list);
    irq_set_handler_data(irq, nullptr);
    WARN_ON(info->refcnt > 0);
    // The legacy descriptors belong to the architecture. Freeing another
    // waits for the upcalls that looked the port up without a lock: the
    // record they may still read goes after them.
    if (irq >= 16)
        irq_free_desc(irq);
    kfree(info);
}

// The one place where a record gets its type and port. Setting the same type again is allowed,
// which resume relies on when it gives an existing IRQ a new port.
int xen_irq_info_common_setup(struct irq_info *info, unsigned irq, enum xen_irq_type type,
                              unsigned evtchn, unsigned short cpu)
{
    BUG_ON(info->type != IRQT_UNBOUND && info->type != type);
    info->type = type;
    info->irq = irq;
    info->evtchn = evtchn;
    info->cpu = cpu;
    // The record is filled in before the map entry appears, because an upcall can find the IRQ as
    // soon as the entry is there.
    if (int ret = set_evtchn_to_irq(evtchn, irq); ret < 0)
        return ret;
    // Lets drivers request the IRQ and has it enabled when they do.
    irq_clear_status_flags(irq, IRQ_NOREQUEST | IRQ_NOAUTOEN);
    return evtchn_ops->setup ? evtchn_ops->setup(info) : 0;
}

int xen_irq_info_evtchn_setup(unsigned irq, unsigned evtchn)
{
    return xen_irq_info_common_setup(info_for_irq(irq), irq, IRQT_EVTCHN, evtchn, 0);
}

// The record starts on CPU 0 whatever the cpu argument says; callers follow up with
// bind_evtchn_to_cpu to move the port to its real CPU.
int xen_irq_info_ipi_setup(unsigned cpu, unsigned irq, unsigned evtchn, enum ipi_vector ipi)
{
    struct irq_info *info = info_for_irq(irq);
    info->u.ipi = ipi;
    per_cpu(ipi_to_irq, cpu)[ipi] = (int)irq;
    return xen_irq_info_common_setup(info, irq, IRQT_IPI, evtchn, 0);
}

int xen_irq_info_virq_setup(unsigned cpu, unsigned irq, unsigned evtchn, unsigned virq)
{
    struct irq_info *info = info_for_irq(irq);
    info->u.virq = (unsigned short)virq;
    per_cpu(virq_to_irq, cpu)[virq] = (int)irq;
    return xen_irq_info_common_setup(info, irq, IRQT_VIRQ, evtchn, 0);
}

// The callers pass port 0, since a PIRQ gets its port only when __startup_pirq runs. The numbers
// are stored in 16 bits, so callers check their ranges first.
int xen_irq_info_pirq_setup(unsigned irq, unsigned evtchn, unsigned pirq, unsigned gsi,
                            u16 domid, unsigned char flags)
{
    struct irq_info *info = info_for_irq(irq);
    info->u.pirq.pirq = (u16)pirq;
    info->u.pirq.gsi = (u16)gsi;
    info->u.pirq.domid = domid;
    info->u.pirq.flags = flags;
    return xen_irq_info_common_setup(info, irq, IRQT_PIRQ, evtchn, 0);
}

// The map entry goes first, because finding it needs the port number that is then wiped from the
// record.
void xen_irq_info_cleanup(struct irq_info *info)
{
    set_evtchn_to_irq(info->evtchn, -1);
    info->evtchn = 0;
}

// The port must already be in the map, or this stops the kernel. info->cpu is written last because
// the ABI's bind_to_cpu reads it as the old CPU.
void bind_evtchn_to_cpu(unsigned int chn, unsigned int cpu)
{
    int irq = get_evtchn_to_irq(chn);
    struct irq_info *info = irq >= 0 ? info_for_irq((unsigned)irq) : nullptr;
    BUG_ON(irq == -1 || !info);
    cpumask_copy(irq_get_irq_data((unsigned)irq)->affinity, cpumask_of(cpu));
    evtchn_ops->bind_to_cpu(info, cpu);
    info->cpu = (u16)cpu;
}

void do_mask(struct irq_data *data)
{
    // An IRQ may have no port, for example a PIRQ before startup or after shutdown, and then there
    // is nothing to mask.
    unsigned evtchn = evtchn_from_irq(data->irq);
    if (VALID_EVTCHN(evtchn))
        mask_evtchn(evtchn);
}

void do_unmask(struct irq_data *data)
{
    unsigned evtchn = evtchn_from_irq(data->irq);
    if (VALID_EVTCHN(evtchn))
        unmask_evtchn(evtchn);
}

// Clears the pending bit before the handler runs, so an event that arrives during the handler sets
// it again and is served afterwards. A postponed affinity change is carried out first.
void ack_dynirq(struct irq_data *data)
{
    unsigned evtchn = evtchn_from_irq(data->irq);
    if (!VALID_EVTCHN(evtchn))
        return;
    irq_move_irq(data);
    clear_evtchn(evtchn);
}

void mask_ack_dynirq(struct irq_data *data)
{
    // Masked first, so that the port cannot fire again once its pending bit is cleared.
    do_mask(data);
    ack_dynirq(data);
}

// Makes the port pending while masked and then unmasks it, so the unmask finds the event and
// delivers it. A port that was masked before stays masked and keeps the event for later. Returns 0
// when there is no port.
int retrigger_evtchn(unsigned evtchn)
{
    if (!VALID_EVTCHN(evtchn))
        return 0;
    bool masked = test_and_set_mask(evtchn);
    set_evtchn(evtchn);
    if (!masked)
        unmask_evtchn(evtchn);
    return 1;
}

int retrigger_dynirq(struct irq_data *data)
{
    return retrigger_evtchn(evtchn_from_irq(data->irq));
}

// Moves the port to tcpu; VIRQ and IPI ports are refused by the
// hypervisor and stay where they are.
int rebind_irq_to_cpu(unsigned irq, unsigned tcpu)
{
    unsigned evtchn = evtchn_from_irq(irq);
    if (!VALID_EVTCHN(evtchn))
        return -1;
    // Without vector callbacks every event arrives on vCPU 0.
    if (xen_hvm_domain() && !xen_have_vector_callback)
        return -1;
    struct evtchn_bind_vcpu bind_vcpu = { .port = evtchn, .vcpu = tcpu };
    // Kept masked during the move, while the hypervisor and the local tables may name different
    // vCPUs. A port that was already masked is not unmasked afterwards.
    bool masked = test_and_set_mask(evtchn);
    if (HYPERVISOR_event_channel_op(EVTCHNOP_bind_vcpu, &bind_vcpu) >= 0)
        bind_evtchn_to_cpu(evtchn, tcpu);
    if (!masked)
        unmask_evtchn(evtchn);
    return 0;
}

// An event goes to a single vCPU, so the first CPU of the mask is taken: a mask of CPUs 2 and 5
// gives 2. An empty mask yields a number past the last CPU and is refused.
int set_affinity_irq(struct irq_data *data, const struct cpumask *dest, bool)
{
    unsigned tcpu = cpumask_first(dest);
    if (tcpu >= (unsigned)nr_cpu_ids)
        return -EINVAL;
    return rebind_irq_to_cpu(data->irq, tcpu);
}

// Refreshes the record's EOI flag from the hypervisor. A failed query counts as "no EOI needed".
void pirq_query_unmask(int irq)
{
    struct irq_info *info = info_for_irq((unsigned)irq);
    BUG_ON(info->type != IRQT_PIRQ);
    struct physdev_irq_status_query irq_status = { .irq = info->u.pirq.pirq, .flags = 0 };
    if (HYPERVISOR_physdev_op(PHYSDEVOP_irq_status_query, &irq_status))
        irq_status.flags = 0;
    info->u.pirq.flags &= ~PIRQ_NEEDS_EOI;
    if (irq_status.flags & XENIRQSTAT_needs_eoi)
        info->u.pirq.flags |= PIRQ_NEEDS_EOI;
}

// Used both as acknowledge and as end of interrupt. The pending bit is cleared before the EOI,
// because the EOI lets the line fire again and a later clear could wipe out that new event.
void eoi_pirq(struct irq_data *data)
{
    unsigned evtchn = evtchn_from_irq(data->irq);
    irq_move_irq(data);
    if (VALID_EVTCHN(evtchn))
        clear_evtchn(evtchn);
    if (pirq_needs_eoi(data->irq)) {
        // The hypervisor knows the line by its PIRQ number, not by the guest's IRQ.
        struct physdev_eoi eoi = { .irq = (u32)xen_pirq_from_irq(data->irq) };
        int rc = HYPERVISOR_physdev_op(PHYSDEVOP_eoi, &eoi);
        WARN_ON(rc);
    }
}

void mask_ack_pirq(struct irq_data *data)
{
    do_mask(data);
    eoi_pirq(data);
}

// A descriptor without an action has no handler yet, as during probing; a failed bind is then not
// worth a log line.
bool probing_irq(unsigned irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc && desc->action == nullptr;
}

// Gives the PIRQ a port if it has none, then unmasks it and sends any EOI due. With a port already
// bound only the last two steps run, so enable_pirq may call this repeatedly.
unsigned int __startup_pirq(unsigned int irq)
{
    struct irq_info *info = info_for_irq(irq);
    unsigned evtchn = evtchn_from_irq(irq);
    if (VALID_EVTCHN(evtchn))
        goto out;
    {
        // The inner block keeps these variables out of the scope of the label below; C++ does not
        // let a goto jump over their initialisation.
        struct evtchn_bind_pirq bind_pirq = {
            .pirq = (u32)xen_pirq_from_irq(irq),
            .flags = (info->u.pirq.flags & PIRQ_SHAREABLE) ? BIND_PIRQ__WILL_SHARE : 0u,
            .port = 0,
        };
        if (HYPERVISOR_event_channel_op(EVTCHNOP_bind_pirq, &bind_pirq) != 0) {
            if (!probing_irq(irq))
                pr_info("Failed to obtain physical IRQ %d\n", irq);
            return 0;
        }
        evtchn = bind_pirq.port;
        pirq_query_unmask((int)irq);
        int rc = set_evtchn_to_irq(evtchn, irq);
        if (rc) {
            pr_err("irq%d: Failed to set port to irq mapping (%d)\n", irq, rc);
            // Without a map entry no event on this port could reach the IRQ, so the port is given
            // back.
            struct evtchn_close close = { .port = evtchn };
            if (HYPERVISOR_event_channel_op(EVTCHNOP_close, &close) != 0)
                BUG();
            return 0;
        }
        // Has to follow set_evtchn_to_irq, since it finds the record through the map.
        bind_evtchn_to_cpu(evtchn, 0);
        info->evtchn = evtchn;
    }
out:
    unmask_evtchn(evtchn);
    // eoi_pirq takes the port from the record, so info->evtchn must be filled in by now.
    eoi_pirq(irq_get_irq_data(irq));
    return 0;
}

unsigned int startup_pirq(struct irq_data *data)
{
    return __startup_pirq(data->irq);
}

void enable_pirq(struct irq_data *data)
{
    startup_pirq(data);
}

// The reverse of startup: the port is masked, closed and forgotten, and a later startup asks for a
// new one.
void shutdown_pirq(struct irq_data *data)
{
    unsigned int irq = data->irq;
    struct irq_info *info = info_for_irq(irq);
    unsigned evtchn = evtchn_from_irq(irq);
    BUG_ON(info->type != IRQT_PIRQ);
    if (!VALID_EVTCHN(evtchn))
        return;
    mask_evtchn(evtchn);
    struct evtchn_close close = { .port = evtchn };
    if (HYPERVISOR_event_channel_op(EVTCHNOP_close, &close) != 0)
        BUG();
    // Must come before the cleanup, which removes the map entry that this call looks up.
    bind_evtchn_to_cpu(evtchn, 0);
    xen_irq_info_cleanup(info);
}

// Asks the hypervisor about each port in turn until one carries this VIRQ for this vCPU. It is
// slow, and is needed only when the VIRQ turns out to be bound already. Ports whose status cannot
// be read are skipped.
int find_virq(unsigned int virq, unsigned int cpu)
{
    struct evtchn_status status;
    for (unsigned port = 0; port < xen_evtchn_max_channels(); port++) {
        memset(&status, 0, sizeof(status));
        status.dom = DOMID_SELF;
        status.port = port;
        if (HYPERVISOR_event_channel_op(EVTCHNOP_status, &status) < 0)
            continue;
        if (status.status != EVTCHNSTAT_virq)
            continue;
        if (status.u.virq == virq && status.vcpu == cpu)
            return (int)port;
    }
    return -ENOENT;
}

// A port the hypervisor handed back is used only when the ABI has it.
bool port_in_range(evtchn_port_t port)
{
    return port && port < xen_evtchn_max_channels();
}

// Runs under the mapping lock. With a count of 2 it drops to 1 and the binding stays; from 1 it
// reaches 0 and everything is torn down. An uncounted record, at -1, is torn down at once.
void __unbind_from_irq(unsigned int irq)
{
    unsigned evtchn = evtchn_from_irq(irq);
    struct irq_info *info = info_for_irq(irq);
    if (info->refcnt > 0) {
        info->refcnt--;
        if (info->refcnt != 0)
            return;
    }
    if (VALID_EVTCHN(evtchn)) {
        // Read before the record is reset to CPU 0 below, as the per-CPU table entry to clear
        // belongs to this CPU.
        unsigned cpu = cpu_from_irq(irq);
        mask_evtchn(evtchn);
        struct evtchn_close close = { .port = evtchn };
        if (HYPERVISOR_event_channel_op(EVTCHNOP_close, &close) != 0)
            BUG();
        switch (info->type) {
        case IRQT_VIRQ:
            // Back to unbound, so that the next bind allocates a new IRQ instead of returning the
            // freed one.
            per_cpu(virq_to_irq, cpu)[info->u.virq] = -1;
            break;
        case IRQT_IPI:
            per_cpu(ipi_to_irq, cpu)[info->u.ipi] = -1;
            break;
        default:
            break;
        }
        // Closed: the port starts again on CPU 0 when reused.
        evtchn_ops->bind_to_cpu(info, 0);
        info->cpu = 0;
        xen_irq_info_cleanup(info);
    }
    BUG_ON(info->type == IRQT_UNBOUND);
    xen_free_irq(irq);
}

} // namespace

extern "C" {

// Serves events until none is left. An upcall that nests inside another only raises the counter
// and leaves; the outer one then reads a count other than 1, say 2, and scans again on its behalf.
static void __xen_evtchn_do_upcall(void)
{
    preempt_disable();
    unsigned cpu = smp_processor_id();
    struct vcpu_info *vcpu_info = __this_cpu_read(xen_vcpu);
    unsigned count;
    do {
        // Cleared before the scan, so that an event arriving during it sets the flag again and the
        // loop condition sees it.
        WRITE_ONCE(vcpu_info->evtchn_upcall_pending, 0);
        if (__this_cpu_inc_return(xed_nesting_count) - 1)
            goto out;
        xen_evtchn_handle_events(cpu);
        BUG_ON(!irqs_disabled());
        count = __this_cpu_read(xed_nesting_count);
        // The nested upcalls do not lower the counter themselves; this reset accounts for them
        // all.
        __this_cpu_write(xed_nesting_count, 0);
    } while (count != 1 || READ_ONCE(vcpu_info->evtchn_upcall_pending));
out:
    preempt_enable_no_resched();
}

} // extern "C"

namespace {

void evtchn_mask_all(void)
{
    for (unsigned evtchn = 0; evtchn < xen_evtchn_nr_channels(); evtchn++)
        mask_evtchn(evtchn);
}

// Maps each GSI to its earlier PIRQ number again after a resume and starts it.
void restore_pirqs(void)
{
    struct irq_info *info, *tmp;
    list_for_each_entry_safe(info, tmp, &xen_irq_list_head, list) {
        if (info->type != IRQT_PIRQ)
            continue;
        unsigned pirq = info->u.pirq.pirq;
        unsigned gsi = info->u.pirq.gsi;
        unsigned irq = info->irq;
        // Records bound for MSI carry GSI 0, and there is no GSI to map for them.
        if (!gsi)
            continue;
        struct physdev_map_pirq map_irq = {};
        map_irq.domid = DOMID_SELF;
        map_irq.type = MAP_PIRQ_TYPE_GSI;
        map_irq.index = (int)gsi;
        map_irq.pirq = (int)pirq;
        int rc = HYPERVISOR_physdev_op(PHYSDEVOP_map_pirq, &map_irq);
        if (rc) {
            pr_warn("xen map irq failed gsi=%d irq=%d pirq=%d rc=%d\n", gsi, irq, pirq, rc);
            // The IRQ stays, without a port, for whoever holds it to free:
            // freeing it here would pull the descriptor from under its
            // handler, and this runs with the other CPUs stopped and
            // interrupts off, where freeing a descriptor cannot wait.
            continue;
        }
        printk(KERN_DEBUG "xen: --> irq=%d, pirq=%d\n", irq, map_irq.pirq);
        // The resume has set the record's port to 0, so this binds a new one.
        __startup_pirq(irq);
    }
}

// The per-CPU table keeps its IRQ numbers across a resume, so handlers stay attached; only the
// port behind each IRQ is new. A VIRQ that cannot be bound again is fatal.
void restore_cpu_virqs(unsigned int cpu)
{
    for (unsigned virq = 0; virq < NR_VIRQS; virq++) {
        int irq = per_cpu(virq_to_irq, cpu)[virq];
        if (irq == -1)
            continue;
        BUG_ON(info_for_irq((unsigned)irq)->u.virq != virq);
        struct evtchn_bind_virq bind_virq = { .virq = virq, .vcpu = cpu, .port = 0 };
        if (HYPERVISOR_event_channel_op(EVTCHNOP_bind_virq, &bind_virq) != 0 ||
            !port_in_range(bind_virq.port))
            BUG();
        xen_irq_info_virq_setup(cpu, (unsigned)irq, bind_virq.port, virq);
        // The setup call put the record on CPU 0, so the port is moved to its own CPU here.
        bind_evtchn_to_cpu(bind_virq.port, cpu);
    }
}

// Works as restore_cpu_virqs does, with the IPI table and a bind call that needs only the vCPU.
void restore_cpu_ipis(unsigned int cpu)
{
    for (int ipi = 0; ipi < XEN_NR_IPIS; ipi++) {
        int irq = per_cpu(ipi_to_irq, cpu)[ipi];
        if (irq == -1)
            continue;
        BUG_ON(info_for_irq((unsigned)irq)->u.ipi != ipi);
        struct evtchn_bind_ipi bind_ipi = { .vcpu = cpu, .port = 0 };
        if (HYPERVISOR_event_channel_op(EVTCHNOP_bind_ipi, &bind_ipi) != 0 ||
            !port_in_range(bind_ipi.port))
            BUG();
        xen_irq_info_ipi_setup(cpu, (unsigned)irq, bind_ipi.port, (enum ipi_vector)ipi);
        bind_evtchn_to_cpu(bind_ipi.port, cpu);
    }
}

} // namespace

extern "C" {

// For event ports with movable affinity. Disabling is plain masking, so an event that arrives
// meanwhile stays pending until the unmask.
struct irq_chip xen_dynamic_chip = {
    .name = "xen-dyn",
    .irq_disable = do_mask,
    .irq_ack = ack_dynirq,
    .irq_mask = do_mask,
    .irq_mask_ack = mask_ack_dynirq,
    .irq_unmask = do_unmask,
    .irq_set_affinity = set_affinity_irq,
    .irq_retrigger = retrigger_dynirq,
};

// For physical interrupts. Startup and enable both bind a port when there is none, and
// acknowledging may also owe the hypervisor an EOI.
struct irq_chip xen_pirq_chip = {
    .name = "xen-pirq",
    .irq_startup = startup_pirq,
    .irq_shutdown = shutdown_pirq,
    .irq_enable = enable_pirq,
    .irq_disable = do_mask,
    .irq_ack = eoi_pirq,
    .irq_mask = do_mask,
    .irq_mask_ack = mask_ack_pirq,
    .irq_unmask = do_unmask,
    .irq_eoi = eoi_pirq,
    .irq_set_affinity = set_affinity_irq,
    .irq_retrigger = retrigger_dynirq,
};

// For VIRQs and IPIs, which belong to one CPU; there is therefore no affinity callback.
struct irq_chip xen_percpu_chip = {
    .name = "xen-percpu",
    .irq_disable = do_mask,
    .irq_ack = ack_dynirq,
    .irq_mask = do_mask,
    .irq_unmask = do_unmask,
};

} // extern "C"

namespace {

int __init xen_parse_fifo_events(char *arg)
{
    bool v;
    // A missing or unreadable value leaves the default in place.
    if (!arg || strtobool(arg, &v))
        return -EINVAL;
    fifo_events = v;
    return 0;
}
early_param("xen.fifo_events", xen_parse_fifo_events);

// A bound interrupt with its handler, or the binding undone.
int request_bound_irq(int irq, irq_handler_t handler, unsigned long irqflags, const char *devname,
                      void *dev_id)
{
    int retval = request_irq((unsigned)irq, handler, irqflags, devname, dev_id);
    if (retval != 0) {
        unbind_from_irq((unsigned)irq);
        return retval;
    }
    return irq;
}

} // namespace

extern "C" {

// Null for an IRQ that has no record from xen_irq_init, or whose record was already freed; callers
// that can meet such an IRQ must test for it.
struct irq_info *info_for_irq(unsigned irq)
{
    return (struct irq_info *)irq_get_handler_data(irq);
}

// Takes no lock, as the upcall path uses it. Gives -1 before an ABI is chosen, for a port out of
// range, for a missing row and for an unmapped port.
int get_evtchn_to_irq(unsigned evtchn)
{
    if (!evtchn_ops || evtchn >= xen_evtchn_max_channels())
        return -1;
    int *row = READ_ONCE(evtchn_to_irq[EVTCHN_ROW(evtchn)]);
    if (!row)
        return -1;
    return READ_ONCE(row[EVTCHN_COL(evtchn)]);
}

int irq_from_evtchn(unsigned int evtchn)
{
    return get_evtchn_to_irq(evtchn);
}
EXPORT_SYMBOL_GPL(irq_from_evtchn);

// Gives 0, the "no port" value, for an IRQ out of range or without a record, so callers need just
// one test.
unsigned int evtchn_from_irq(unsigned irq)
{
    if (unlikely(WARN(irq >= (unsigned)nr_irqs, "Invalid irq %d!\n", irq)))
        return 0;
    struct irq_info *info = info_for_irq(irq);
    return info ? info->evtchn : 0;
}

int irq_from_virq(unsigned int cpu, unsigned int virq)
{
    if (cpu >= (unsigned)nr_cpu_ids || virq >= NR_VIRQS)
        return -1;
    return per_cpu(virq_to_irq, cpu)[virq];
}

unsigned cpu_from_irq(unsigned irq)
{
    struct irq_info *info = info_for_irq(irq);
    return info ? info->cpu : 0;
}

// An unmapped port counts as being on CPU 0, where new ports start.
unsigned int cpu_from_evtchn(unsigned int evtchn)
{
    int irq = get_evtchn_to_irq(evtchn);
    return irq == -1 ? 0 : cpu_from_irq((unsigned)irq);
}

// Stops the kernel for an IRQ that is not a PIRQ, because the union would then hold another kind's
// data.
int xen_pirq_from_irq(unsigned irq)
{
    struct irq_info *info = info_for_irq(irq);
    BUG_ON(!info || info->type != IRQT_PIRQ);
    return info->u.pirq.pirq;
}
EXPORT_SYMBOL_GPL(xen_pirq_from_irq);

// Does not take the mapping lock, because xen_bind_pirq_gsi_to_irq calls it with that lock held.
int xen_irq_from_gsi(unsigned gsi)
{
    struct irq_info *info;
    list_for_each_entry(info, &xen_irq_list_head, list) {
        if (info->type == IRQT_PIRQ && info->u.pirq.gsi == gsi)
            return (int)info->irq;
    }
    return -1;
}
EXPORT_SYMBOL_GPL(xen_irq_from_gsi);

// Takes the mapping lock itself, unlike xen_irq_from_gsi, so it must not be called with the lock
// held.
int xen_irq_from_pirq(unsigned pirq)
{
    int irq = -1;
    mutex_lock(&irq_mapping_update_lock);
    struct irq_info *info;
    list_for_each_entry(info, &xen_irq_list_head, list) {
        if (info->type == IRQT_PIRQ && info->u.pirq.pirq == pirq) {
            irq = (int)info->irq;
            break;
        }
    }
    mutex_unlock(&irq_mapping_update_lock);
    return irq;
}

unsigned int xen_evtchn_nr_channels(void)
{
    return evtchn_ops->nr_channels();
}
EXPORT_SYMBOL_GPL(xen_evtchn_nr_channels);

// The step from a port to its interrupt flow handler, called by the ABI's scan. A port without an
// IRQ is ignored.
void generic_handle_port(unsigned int port)
{
    int irq = get_evtchn_to_irq(port);
    if (irq == -1)
        return;
    struct irq_desc *desc = irq_to_desc((unsigned)irq);
    if (desc)
        desc->handle_irq((unsigned)irq, desc);
}

// Binding the same port again returns the same IRQ and does not change its reference count; a
// warning is logged if the port belongs to another kind of binding.
int bind_evtchn_to_irq(unsigned int evtchn)
{
    if (evtchn >= xen_evtchn_max_channels())
        return -ENOMEM;
    // Port 0 never exists: an IRQ bound to it could never be unbound, and
    // its map entry would outlive the IRQ. Callers pass ports a host or
    // peer chose, so this is refused rather than trusted.
    if (!VALID_EVTCHN(evtchn))
        return -EINVAL;
    mutex_lock(&irq_mapping_update_lock);
    int irq = get_evtchn_to_irq(evtchn);
    if (irq == -1) {
        irq = xen_allocate_irq_dynamic();
        if (irq < 0)
            goto out;
        irq_set_chip_and_handler_name((unsigned)irq, &xen_dynamic_chip, handle_edge_irq, "event");
        if (int ret = xen_irq_info_evtchn_setup((unsigned)irq, evtchn); ret < 0) {
            __unbind_from_irq((unsigned)irq);
            irq = ret;
            goto out;
        }
        // Needs the map entry made by the setup above.
        bind_evtchn_to_cpu(evtchn, 0);
    } else {
        struct irq_info *info = info_for_irq((unsigned)irq);
        WARN_ON(info == nullptr || info->type != IRQT_EVTCHN);
    }
out:
    mutex_unlock(&irq_mapping_update_lock);
    return irq;
}
EXPORT_SYMBOL_GPL(bind_evtchn_to_irq);

int bind_evtchn_to_irqhandler(unsigned int evtchn, irq_handler_t handler, unsigned long irqflags,
                              const char *devname, void *dev_id)
{
    // The bind releases the mapping lock before the handler is requested; request_bound_irq takes
    // it again if it has to undo the binding.
    int irq = bind_evtchn_to_irq(evtchn);
    if (irq < 0)
        return irq;
    return request_bound_irq(irq, handler, irqflags, devname, dev_id);
}
EXPORT_SYMBOL_GPL(bind_evtchn_to_irqhandler);

int bind_interdomain_evtchn_to_irqhandler(unsigned int remote_domain, unsigned int remote_port,
                                          irq_handler_t handler, unsigned long irqflags,
                                          const char *devname, void *dev_id)
{
    // The hypervisor picks the local port and returns it in local_port.
    struct evtchn_bind_interdomain bind_interdomain = {
        .remote_dom = (domid_t)remote_domain,
        .remote_port = remote_port,
        .local_port = 0,
    };
    int err = HYPERVISOR_event_channel_op(EVTCHNOP_bind_interdomain, &bind_interdomain);
    if (err)
        return err;
    // A local port the ABI cannot hold is refused here, before any table
    // is indexed with it.
    if (!port_in_range(bind_interdomain.local_port))
        return -EINVAL;
    return bind_evtchn_to_irqhandler(bind_interdomain.local_port, handler, irqflags, devname,
                                     dev_id);
}
EXPORT_SYMBOL_GPL(bind_interdomain_evtchn_to_irqhandler);

// Each VIRQ has one IRQ per CPU, so a repeated call returns the existing one. The hypercall result
// is either a new port or, for a VIRQ already bound, the port that find_virq locates.
int bind_virq_to_irq(unsigned int virq, unsigned int cpu)
{
    if (virq >= NR_VIRQS || cpu >= (unsigned)nr_cpu_ids)
        return -EINVAL;
    mutex_lock(&irq_mapping_update_lock);
    int irq = per_cpu(virq_to_irq, cpu)[virq];
    if (irq == -1) {
        irq = xen_allocate_irq_dynamic();
        if (irq < 0)
            goto out;
        irq_set_chip_and_handler_name((unsigned)irq, &xen_percpu_chip, handle_percpu_irq, "virq");
        struct evtchn_bind_virq bind_virq = { .virq = virq, .vcpu = cpu, .port = 0 };
        int ret = HYPERVISOR_event_channel_op(EVTCHNOP_bind_virq, &bind_virq);
        int evtchn;
        if (ret == 0) {
            evtchn = (int)bind_virq.port;
        } else {
            // The VIRQ already has a port that the table does not know, so that port is looked up
            // and used.
            if (ret == -EEXIST)
                ret = find_virq(virq, cpu);
            BUG_ON(ret < 0);
            evtchn = ret;
        }
        if (!port_in_range((evtchn_port_t)evtchn)) {
            // Freed directly: the record is still IRQT_UNBOUND, and __unbind_from_irq stops the
            // kernel on that type.
            xen_free_irq((unsigned)irq);
            irq = -EINVAL;
            goto out;
        }
        ret = xen_irq_info_virq_setup(cpu, (unsigned)irq, (unsigned)evtchn, virq);
        if (ret < 0) {
            __unbind_from_irq((unsigned)irq);
            irq = ret;
            goto out;
        }
        bind_evtchn_to_cpu((unsigned)evtchn, cpu);
    } else {
        struct irq_info *info = info_for_irq((unsigned)irq);
        WARN_ON(info == nullptr || info->type != IRQT_VIRQ);
    }
out:
    mutex_unlock(&irq_mapping_update_lock);
    return irq;
}

int bind_virq_to_irqhandler(unsigned int virq, unsigned int cpu, irq_handler_t handler,
                            unsigned long irqflags, const char *devname, void *dev_id)
{
    int irq = bind_virq_to_irq(virq, cpu);
    if (irq < 0)
        return irq;
    return request_bound_irq(irq, handler, irqflags, devname, dev_id);
}
EXPORT_SYMBOL_GPL(bind_virq_to_irqhandler);

// Like the VIRQ binding, but with no search for an existing port: a refused bind is fatal.
int bind_ipi_to_irqhandler(enum ipi_vector ipi, unsigned int cpu, irq_handler_t handler,
                           unsigned long irqflags, const char *devname, void *dev_id)
{
    if ((unsigned)ipi >= XEN_NR_IPIS || cpu >= (unsigned)nr_cpu_ids)
        return -EINVAL;
    mutex_lock(&irq_mapping_update_lock);
    int irq = per_cpu(ipi_to_irq, cpu)[ipi];
    if (irq == -1) {
        irq = xen_allocate_irq_dynamic();
        if (irq < 0)
            goto out;
        irq_set_chip_and_handler_name((unsigned)irq, &xen_percpu_chip, handle_percpu_irq, "ipi");
        struct evtchn_bind_ipi bind_ipi = { .vcpu = cpu, .port = 0 };
        if (HYPERVISOR_event_channel_op(EVTCHNOP_bind_ipi, &bind_ipi) != 0)
            BUG();
        if (!port_in_range(bind_ipi.port)) {
            // As with a VIRQ, the record has no type yet, so it is freed without
            // __unbind_from_irq.
            xen_free_irq((unsigned)irq);
            irq = -EINVAL;
            goto out;
        }
        int ret = xen_irq_info_ipi_setup(cpu, (unsigned)irq, bind_ipi.port, ipi);
        if (ret < 0) {
            __unbind_from_irq((unsigned)irq);
            irq = ret;
            goto out;
        }
        bind_evtchn_to_cpu(bind_ipi.port, cpu);
    } else {
        struct irq_info *info = info_for_irq((unsigned)irq);
        WARN_ON(info == nullptr || info->type != IRQT_IPI);
    }
out:
    mutex_unlock(&irq_mapping_update_lock);
    if (irq < 0)
        return irq;
    // IPIs have to keep working while devices are suspended and come back early on resume, so the
    // generic suspend code must not leave them disabled.
    irqflags |= IRQ_REQ_NO_SUSPEND | IRQ_REQ_FORCE_RESUME | IRQ_REQ_EARLY_RESUME;
    return request_bound_irq(irq, handler, irqflags, devname, dev_id);
}

int xen_bind_pirq_gsi_to_irq(unsigned int gsi, unsigned int pirq, int shareable, const char *name)
{
    // The record keeps the GSI in 16 bits: a larger one would name another.
    if (gsi > 0xffff || pirq >= XEN_NR_PIRQS)
        return -EINVAL;
    mutex_lock(&irq_mapping_update_lock);
    // One IRQ per GSI: a second call returns the first one's IRQ, and its own pirq, shareable and
    // name arguments are not used.
    int irq = xen_irq_from_gsi(gsi);
    if (irq != -1) {
        pr_info("%s: returning irq %d for gsi %u\n", __func__, irq, gsi);
        goto out;
    }
    irq = xen_allocate_irq_gsi(gsi);
    if (irq < 0)
        goto out;
    if (xen_initial_domain()) {
        // In the initial domain the hypervisor must also set aside a vector; if it cannot, the IRQ
        // is freed and the caller gets -ENOSPC.
        struct physdev_irq irq_op = { .irq = (u32)irq, .vector = 0 };
        if (HYPERVISOR_physdev_op(PHYSDEVOP_alloc_irq_vector, &irq_op)) {
            xen_free_irq((unsigned)irq);
            irq = -ENOSPC;
            goto out;
        }
    }
    if (int ret = xen_irq_info_pirq_setup((unsigned)irq, 0, pirq, gsi, DOMID_SELF,
                                          shareable ? PIRQ_SHAREABLE : 0);
        ret < 0) {
        __unbind_from_irq((unsigned)irq);
        irq = ret;
        goto out;
    }
    // Learns whether an EOI is needed; this reads the PIRQ number from the record, so it follows
    // the setup.
    pirq_query_unmask(irq);
    // A shareable line takes the flow that sends the EOI after the handlers have run; any other is
    // acknowledged before them.
    if (shareable)
        irq_set_chip_and_handler_name((unsigned)irq, &xen_pirq_chip, handle_fasteoi_irq, name);
    else
        irq_set_chip_and_handler_name((unsigned)irq, &xen_pirq_chip, handle_edge_irq, name);
out:
    mutex_unlock(&irq_mapping_update_lock);
    return irq;
}

// Asks for an unused PIRQ number. The -1 given on failure is refused by the range check in
// xen_bind_pirq_msi_to_irq.
int xen_allocate_pirq_msi(struct pci_dev *, struct msi_desc *)
{
    struct physdev_get_free_pirq op_get_free_pirq = { .type = MAP_PIRQ_TYPE_MSI, .pirq = 0 };
    int rc = HYPERVISOR_physdev_op(PHYSDEVOP_get_free_pirq, &op_get_free_pirq);
    WARN_ONCE(rc == -ENOSYS, "hypervisor does not support the PHYSDEVOP_get_free_pirq interface\n");
    return rc ? -1 : (int)op_get_free_pirq.pirq;
}

int xen_bind_pirq_msi_to_irq(struct pci_dev *, struct msi_desc *msidesc, int pirq,
                             const char *name, domid_t domid)
{
    if (pirq < 0 || pirq >= XEN_NR_PIRQS)
        return -EINVAL;
    mutex_lock(&irq_mapping_update_lock);
    int irq = xen_allocate_irq_dynamic();
    if (irq < 0)
        goto out;
    irq_set_chip_and_handler_name((unsigned)irq, &xen_pirq_chip, handle_edge_irq, name);
    // Port 0 because startup binds the port later, and GSI 0 because an MSI has none, which makes
    // restore_pirqs pass over the record.
    if (int ret = xen_irq_info_pirq_setup((unsigned)irq, 0, (unsigned)pirq, 0, domid, 0); ret < 0) {
        __unbind_from_irq((unsigned)irq);
        irq = ret;
        goto out;
    }
    if (int ret = irq_set_msi_desc((unsigned)irq, msidesc); ret < 0) {
        __unbind_from_irq((unsigned)irq);
        irq = ret;
    }
out:
    mutex_unlock(&irq_mapping_update_lock);
    return irq;
}

// Expects a PIRQ, as it reads that part of the record's union. If the unmapping fails, the IRQ is
// kept and the error returned.
int xen_destroy_irq(int irq)
{
    int rc = -ENOENT;
    mutex_lock(&irq_mapping_update_lock);
    struct irq_info *info = info_for_irq((unsigned)irq);
    if (!info)
        goto out;
    if (xen_initial_domain()) {
        struct physdev_unmap_pirq unmap_irq = { .domid = info->u.pirq.domid,
                                                .pirq = info->u.pirq.pirq };
        rc = HYPERVISOR_physdev_op(PHYSDEVOP_unmap_pirq, &unmap_irq);
        // The other domain no longer has this PIRQ, so there is nothing left to unmap and the IRQ
        // can still be freed.
        if (rc == -ESRCH && info->u.pirq.domid != DOMID_SELF) {
            pr_info("domain %d does not have %d anymore\n", info->u.pirq.domid,
                    info->u.pirq.pirq);
        } else if (rc) {
            pr_warn("unmap irq failed %d\n", rc);
            goto out;
        }
    }
    xen_free_irq((unsigned)irq);
    rc = 0;
out:
    mutex_unlock(&irq_mapping_update_lock);
    return rc;
}

// Gives an existing IRQ a new port and keeps its handler. The port must not be mapped yet, and the
// IRQ must have been bound before.
void rebind_evtchn_irq(int evtchn, int irq)
{
    struct irq_info *info = info_for_irq((unsigned)irq);
    if (WARN_ON(!info))
        return;
    // Waits for a running handler to finish, so none is at work while the port changes.
    disable_irq((unsigned)irq);
    mutex_lock(&irq_mapping_update_lock);
    BUG_ON(get_evtchn_to_irq((unsigned)evtchn) != -1);
    BUG_ON(info->type == IRQT_UNBOUND);
    (void)xen_irq_info_evtchn_setup((unsigned)irq, (unsigned)evtchn);
    mutex_unlock(&irq_mapping_update_lock);
    bind_evtchn_to_cpu((unsigned)evtchn, 0);
    rebind_irq_to_cpu((unsigned)irq, 0);
    enable_irq((unsigned)irq);
}

void unbind_from_irq(unsigned int irq)
{
    mutex_lock(&irq_mapping_update_lock);
    __unbind_from_irq(irq);
    mutex_unlock(&irq_mapping_update_lock);
}

// The handler is removed first, which waits until it no longer runs; only then may the port be
// closed and the descriptor freed.
void unbind_from_irqhandler(unsigned int irq, void *dev_id)
{
    struct irq_info *info = info_for_irq(irq);
    if (WARN_ON(!info))
        return;
    free_irq(irq, dev_id);
    unbind_from_irq(irq);
}
EXPORT_SYMBOL_GPL(unbind_from_irqhandler);

// Turns an uncounted binding, at -1, into a counted one that starts at 1, the caller's own
// reference. From then on evtchn_get can add references.
int evtchn_make_refcounted(unsigned int evtchn)
{
    // The count changes under the mapping lock, as evtchn_get's does.
    mutex_guard g(&irq_mapping_update_lock);
    int irq = get_evtchn_to_irq(evtchn);
    if (irq == -1)
        return -ENOENT;
    struct irq_info *info = info_for_irq((unsigned)irq);
    if (!info)
        return -ENOENT;
    WARN_ON(info->refcnt != -1);
    info->refcnt = 1;
    return 0;
}
EXPORT_SYMBOL_GPL(evtchn_make_refcounted);

int evtchn_get(unsigned int evtchn)
{
    if (evtchn >= xen_evtchn_max_channels())
        return -EINVAL;
    int err = -ENOENT;
    mutex_lock(&irq_mapping_update_lock);
    int irq = get_evtchn_to_irq(evtchn);
    struct irq_info *info = irq == -1 ? nullptr : info_for_irq((unsigned)irq);
    if (info) {
        err = -EINVAL;
        // Only a binding made refcounted can gain references; an uncounted one gives -EINVAL, and
        // an unmapped port -ENOENT.
        if (info->refcnt > 0) {
            info->refcnt++;
            err = 0;
        }
    }
    mutex_unlock(&irq_mapping_update_lock);
    return err;
}
EXPORT_SYMBOL_GPL(evtchn_get);

// Drops one reference by way of __unbind_from_irq. After one evtchn_make_refcounted and one
// evtchn_get the count is 2, so the second put closes the port.
void evtchn_put(unsigned int evtchn)
{
    int irq = get_evtchn_to_irq(evtchn);
    if (WARN_ON(irq == -1))
        return;
    unbind_from_irq((unsigned)irq);
}
EXPORT_SYMBOL_GPL(evtchn_put);

void notify_remote_via_evtchn(int port)
{
    struct evtchn_send send = { .port = (evtchn_port_t)port };
    (void)HYPERVISOR_event_channel_op(EVTCHNOP_send, &send);
}
EXPORT_SYMBOL_GPL(notify_remote_via_evtchn);

void notify_remote_via_irq(int irq)
{
    // An IRQ whose port is gone, as between a resume and its rebinding, is passed over silently.
    unsigned evtchn = evtchn_from_irq((unsigned)irq);
    if (VALID_EVTCHN(evtchn))
        notify_remote_via_evtchn((int)evtchn);
}
EXPORT_SYMBOL_GPL(notify_remote_via_irq);

// An NMI has no event channel and is sent by its own hypercall. Any other vector must already be
// bound on the target CPU.
void xen_send_IPI_one(unsigned int cpu, enum ipi_vector vector)
{
    if (unlikely(vector == XEN_NMI_VECTOR)) {
        int rc = HYPERVISOR_vcpu_op(VCPUOP_send_nmi, (int)cpu, nullptr);
        if (rc < 0)
            printk(KERN_WARNING "Sending nmi to CPU%d failed (rc:%d)\n", cpu, rc);
        return;
    }
    int irq = per_cpu(ipi_to_irq, cpu)[vector];
    BUG_ON(irq < 0);
    notify_remote_via_irq(irq);
}

void xen_set_irq_pending(int irq)
{
    unsigned evtchn = evtchn_from_irq((unsigned)irq);
    if (VALID_EVTCHN(evtchn))
        set_evtchn(evtchn);
}

void xen_clear_irq_pending(int irq)
{
    unsigned evtchn = evtchn_from_irq((unsigned)irq);
    if (VALID_EVTCHN(evtchn))
        clear_evtchn(evtchn);
}
EXPORT_SYMBOL(xen_clear_irq_pending);

// An IRQ without a port reads as not pending.
bool xen_test_irq_pending(int irq)
{
    unsigned evtchn = evtchn_from_irq((unsigned)irq);
    return VALID_EVTCHN(evtchn) && test_evtchn(evtchn);
}

int resend_irq_on_evtchn(unsigned int irq)
{
    return retrigger_evtchn(evtchn_from_irq(irq));
}

// Blocks this vCPU in the hypervisor until the port is pending or the timeout passes. A timeout of
// 0 means no limit, which xen_poll_irq uses.
void xen_poll_irq_timeout(int irq, u64 timeout)
{
    evtchn_port_t evtchn = evtchn_from_irq((unsigned)irq);
    if (!VALID_EVTCHN(evtchn))
        return;
    struct sched_poll poll = { .ports = &evtchn, .nr_ports = 1, .timeout = timeout };
    if (HYPERVISOR_sched_op(SCHEDOP_poll, &poll) != 0)
        BUG();
}
EXPORT_SYMBOL(xen_poll_irq_timeout);

void xen_poll_irq(int irq)
{
    xen_poll_irq_timeout(irq, 0);
}

int xen_set_irq_priority(unsigned irq, unsigned priority)
{
    struct evtchn_set_priority set_priority = { .port = evtchn_from_irq(irq),
                                                .priority = priority };
    return HYPERVISOR_event_channel_op(EVTCHNOP_set_priority, &set_priority);
}
EXPORT_SYMBOL_GPL(xen_set_irq_priority);

// Returns 1 when the hypervisor does not report the line as shared and 0 when it does; a failed
// query also gives 0.
int xen_test_irq_shared(int irq)
{
    struct irq_info *info = info_for_irq((unsigned)irq);
    if (WARN_ON(!info))
        return -ENOENT;
    struct physdev_irq_status_query irq_status = { .irq = info->u.pirq.pirq, .flags = 0 };
    if (HYPERVISOR_physdev_op(PHYSDEVOP_irq_status_query, &irq_status))
        return 0;
    return !(irq_status.flags & XENIRQSTAT_shared);
}
EXPORT_SYMBOL_GPL(xen_test_irq_shared);

void xen_evtchn_do_upcall(struct pt_regs *regs)
{
    // Lets handlers see the interrupted context, which xen_debug_interrupt prints from. The old
    // pointer is put back because upcalls can nest.
    struct pt_regs *old_regs = set_irq_regs(regs);
    irq_enter();
    __xen_evtchn_do_upcall();
    irq_exit();
    set_irq_regs(old_regs);
}

// Does no interrupt entry or exit accounting and sets no register pointer, so the caller has to
// have done that.
void xen_hvm_evtchn_do_upcall(void)
{
    __xen_evtchn_do_upcall();
}
EXPORT_SYMBOL_GPL(xen_hvm_evtchn_do_upcall);

// Ports from before the suspend mean nothing now. They are masked and wiped from records and map
// first, since leftovers would look like live bindings; then VIRQs, IPIs and GSI interrupts get
// new ports. Other event bindings stay without a port until rebind_evtchn_irq gives them one.
void xen_irq_resume(void)
{
    evtchn_mask_all();
    if (evtchn_ops->resume)
        evtchn_ops->resume();
    struct irq_info *info;
    list_for_each_entry(info, &xen_irq_list_head, list)
        info->evtchn = 0;
    clear_evtchn_to_irq_all();
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        restore_cpu_virqs(cpu);
        restore_cpu_ipis(cpu);
    }
    restore_pirqs();
}

int xen_set_callback_via(u64 via)
{
    struct xen_hvm_param a = { .domid = DOMID_SELF, .index = HVM_PARAM_CALLBACK_IRQ, .value = via };
    return HYPERVISOR_hvm_op(HVMOP_set_param, &a);
}
EXPORT_SYMBOL_GPL(xen_set_callback_via);

void xen_callback_vector(void)
{
    if (!xen_have_vector_callback)
        return;
    struct xen_hvm_param a = { .domid = DOMID_SELF, .index = HVM_PARAM_CALLBACK_IRQ,
                               .value = HVM_CALLBACK_VECTOR(HYPERVISOR_CALLBACK_VECTOR) };
    if (HYPERVISOR_hvm_op(HVMOP_set_param, &a)) {
        pr_err("Request for Xen HVM callback vector failed\n");
        // Remembering the failure matters later: rebind_irq_to_cpu then refuses to move ports away
        // from vCPU 0.
        xen_have_vector_callback = 0;
        return;
    }
    pr_info("Xen HVM callback vector for event delivery is enabled\n");
    // Already in use: a resume, which keeps the gate.
    if (!test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors))
        {
        alloc_system_vector(HYPERVISOR_CALLBACK_VECTOR);
        set_intr_gate(HYPERVISOR_CALLBACK_VECTOR, (const void *)xen_hvm_callback_vector);
    }
}

void xen_evtchn_select_abi(void)
{
    // Starts as an error, so that turning FIFO events off leads to the 2-level ABI in the same way
    // as a failed FIFO setup.
    int ret = -EINVAL;
    if (fifo_events)
        ret = xen_evtchn_fifo_init();
    if (ret < 0)
        xen_evtchn_2l_init();
}

void __init xen_init_IRQ(void)
{
    // Comes first, because the size of the port map depends on the chosen ABI's channel limit.
    xen_evtchn_select_abi();
    unsigned rows = EVTCHN_ROW(xen_evtchn_max_channels());
    evtchn_to_irq = (int **)kcalloc(rows ? rows : 1, sizeof(*evtchn_to_irq), GFP_KERNEL);
    BUG_ON(!evtchn_to_irq);
    // No port has an IRQ yet, so nothing may be delivered until a binding unmasks its port.
    evtchn_mask_all();
    // The default that stays in force if the shared page below is refused.
    pirq_needs_eoi = pirq_needs_eoi_flag;
    if (xen_feature(XENFEAT_hvm_callback_vector))
        xen_callback_vector();
    // HVM guests leave here with the native interrupt setup and keep the per-record EOI flags.
    if (xen_hvm_domain()) {
        native_init_IRQ();
        return;
    }
    pirq_eoi_map = (unsigned long *)get_zeroed_page(GFP_KERNEL);
    if (!pirq_eoi_map)
        return;
    // The hypervisor is given the page's frame number, its physical address without the offset
    // bits.
    struct physdev_pirq_eoi_gmfn eoi_gmfn = { .gmfn = (xen_pfn_t)(__pa(pirq_eoi_map) >> PAGE_SHIFT) };
    if (HYPERVISOR_physdev_op(PHYSDEVOP_pirq_eoi_gmfn_v2, &eoi_gmfn) != 0) {
        free_page((unsigned long)pirq_eoi_map);
        pirq_eoi_map = nullptr;
    } else {
        // Switched only after the hypervisor has accepted the page, as the bitmap is not kept up
        // to date before that.
        pirq_needs_eoi = pirq_check_eoi_map;
    }
    // The initial domain routes the machine's PCI interrupts through PIRQs.
    if (xen_initial_domain())
        pci_xen_initial_domain();
}

} // extern "C"
