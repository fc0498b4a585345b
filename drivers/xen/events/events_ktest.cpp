// Event channels on the simulator's Xen host ("hvsim=xen", four vCPUs):
// ports bound as IRQs, masks, moves between vCPUs, IPIs, VIRQs, the timer,
// both ABIs' scans, and values a hostile hypervisor writes.
#include "../../../arch/x86/kernel/hvsim_xen_ktest.h"
#include "../../../arch/x86/xen/xen-ops.h"
#include "events_internal.h"
#include <tovra/atomic.h>
#include <tovra/clockchips.h>
#include <tovra/completion.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/jiffies.h>
#include <tovra/kthread.h>
#include <tovra/ktest.h>
#include <tovra/smp.h>
#include <tovra/stop_machine.h>
#include <tovra/xen/events.h>
#include <tovra/xen/xen.h>
#include <x86/hypervisor.h>
#include <x86/irqflags.h>
#include <x86/smp.h>

namespace sim = hvsim::xen;

namespace {

constexpr unsigned long HARD = IRQ_REQ_NO_THREAD;
constexpr unsigned long WAIT = 10 * HZ;   // only against a hang

struct counter {
    atomic_t hits;
    int last_cpu;
    struct completion done;
};

irqreturn_t count_handler(int, void *dev)
{
    auto *c = (counter *)dev;
    c->last_cpu = (int)smp_processor_id();
    atomic_inc(&c->hits);
    complete(&c->done);
    return IRQ_HANDLED;
}

void counter_init(counter &c)
{
    atomic_set(&c.hits, 0);
    c.last_cpu = -1;
    init_completion(&c.done);
}

// A pair of guest ports connected to each other: what one sends the
// other receives.
struct loop_pair {
    evtchn_port_t a, b;
};

int make_pair(loop_pair &p)
{
    struct evtchn_alloc_unbound au = { .dom = DOMID_SELF, .remote_dom = DOMID_SELF, .port = 0 };
    if (int rc = HYPERVISOR_event_channel_op(EVTCHNOP_alloc_unbound, &au); rc)
        return rc;
    struct evtchn_bind_interdomain bi = { .remote_dom = DOMID_SELF, .remote_port = au.port,
                                          .local_port = 0 };
    if (int rc = HYPERVISOR_event_channel_op(EVTCHNOP_bind_interdomain, &bi); rc)
        return rc;
    p.a = au.port;
    p.b = bi.local_port;
    return 0;
}

void close_port(evtchn_port_t port)
{
    struct evtchn_close c = { .port = port };
    (void)HYPERVISOR_event_channel_op(EVTCHNOP_close, &c);
}

bool wait_hit(counter &c)
{
    return wait_for_completion_timeout(&c.done, WAIT) != 0;
}

} // namespace

KTEST(hvsim_xen_events, detected_with_fifo_and_the_callback_vector)
{
    KASSERT(xen_hvm_domain());
    KEXPECT(x86_hyper == &x86_hyper_xen_hvm);
    KEXPECT(xen_have_vector_callback);
    KEXPECT(sim::control_block(0) != nullptr);
    KEXPECT_EQ(xen_evtchn_max_channels(), 131072u);
    // Every online vCPU got its control block and its IPI ports.
    int cpu;
    for_each_online_cpu(cpu) {
        KEXPECT(sim::control_block(cpu) != nullptr, "cpu %d", cpu);
        KEXPECT(per_cpu(ipi_to_irq, cpu)[XEN_RESCHEDULE_VECTOR] >= 0, "cpu %d", cpu);
        KEXPECT(per_cpu(ipi_to_irq, cpu)[XEN_CALL_FUNCTION_SINGLE_VECTOR] >= 0, "cpu %d", cpu);
        KEXPECT(irq_from_virq((unsigned)cpu, VIRQ_DEBUG) >= 0, "cpu %d", cpu);
    }
}

// A port bound twice is one IRQ; an event sent from the other end runs
// its handler; a port past the ABI, or port 0, is refused before any
// table is read.
KTEST(hvsim_xen_events, bind_send_and_the_same_port_twice)
{
    static counter c;
    counter_init(c);
    loop_pair p;
    KASSERT(make_pair(p) == 0);
    int irq = bind_evtchn_to_irqhandler(p.a, count_handler, HARD, "ktest-evtchn", &c);
    KASSERT(irq >= 0, "%d", irq);
    KEXPECT_EQ(bind_evtchn_to_irq(p.a), irq);
    KEXPECT_EQ(irq_from_evtchn(p.a), irq);
    KEXPECT_EQ(evtchn_from_irq((unsigned)irq), p.a);
    notify_remote_via_evtchn((int)p.b);
    KEXPECT(wait_hit(c));
    KEXPECT_EQ(atomic_read(&c.hits), 1);
    KEXPECT_EQ(bind_evtchn_to_irq(131072), -ENOMEM);
    KEXPECT_EQ(irq_from_evtchn(131072), -1);
    // Port 0 (a host's "no port") maps nothing, now or after a retry.
    for (int round = 0; round < 2; round++) {
        KEXPECT_EQ(bind_evtchn_to_irqhandler(0, count_handler, HARD, "ktest-port0", &c), -EINVAL,
                   "round %d", round);
        KEXPECT_EQ(irq_from_evtchn(0), -1, "round %d", round);
    }
    unbind_from_irqhandler((unsigned)irq, &c);
    KEXPECT_EQ(irq_from_evtchn(p.a), -1);
    close_port(p.b);
}

// A masked port keeps its event pending; unmasking delivers it once.
KTEST(hvsim_xen_events, masked_port_delivers_on_unmask)
{
    static counter c;
    counter_init(c);
    loop_pair p;
    KASSERT(make_pair(p) == 0);
    int irq = bind_evtchn_to_irqhandler(p.a, count_handler, HARD, "ktest-mask", &c);
    KASSERT(irq >= 0);
    disable_irq((unsigned)irq);
    notify_remote_via_evtchn((int)p.b);
    // The send is complete when the hypercall returns.
    KEXPECT(xen_test_irq_pending(irq));
    KEXPECT_EQ(atomic_read(&c.hits), 0);
    enable_irq((unsigned)irq);
    KEXPECT(wait_hit(c));
    KEXPECT_EQ(atomic_read(&c.hits), 1);
    KEXPECT(!xen_test_irq_pending(irq));
    unbind_from_irqhandler((unsigned)irq, &c);
    close_port(p.b);
}

// Moving the IRQ moves the port: each vCPU in turn takes the event. The
// move is made at once (in process context), not at the next event's
// acknowledgement, whose still-pending event the new vCPU may take again.
KTEST(hvsim_xen_events, rebind_to_each_vcpu)
{
    static counter c;
    counter_init(c);
    loop_pair p;
    KASSERT(make_pair(p) == 0);
    int irq = bind_evtchn_to_irqhandler(p.a, count_handler, HARD, "ktest-move", &c);
    KASSERT(irq >= 0);
    irq_set_status_flags((unsigned)irq, IRQ_MOVE_PCNTXT);
    int cpu;
    for_each_online_cpu(cpu) {
        KEXPECT_EQ(irq_set_affinity((unsigned)irq, cpumask_of((unsigned)cpu)), 0);
        KEXPECT_EQ(cpu_from_irq((unsigned)irq), (unsigned)cpu);
        KEXPECT_EQ(cpu_from_evtchn(p.a), (unsigned)cpu);
        reinit_completion(&c.done);
        notify_remote_via_evtchn((int)p.b);
        KEXPECT(wait_hit(c), "cpu %d", cpu);
        KEXPECT_EQ(c.last_cpu, cpu);
    }
    // A VIRQ is per vCPU: it stays where it was bound.
    int dirq = irq_from_virq(1, VIRQ_DEBUG);
    KASSERT(dirq >= 0);
    KEXPECT(irq_set_affinity((unsigned)dirq, cpumask_of(2)) != 0);
    KEXPECT_EQ(cpu_from_irq((unsigned)dirq), 1u);
    unbind_from_irqhandler((unsigned)irq, &c);
    close_port(p.b);
}

// Cross-CPU calls and reschedules travel as IPI ports to every vCPU.
KTEST(hvsim_xen_events, ipis_reach_every_vcpu)
{
    static atomic_t ran[NR_CPUS];
    int cpu;
    unsigned long sends = sim::evtchn_ops(EVTCHNOP_send);
    for_each_online_cpu(cpu) {
        atomic_set(&ran[cpu], 0);
        unsigned long before = sim::upcalls(cpu);
        smp_call_function_single(cpu, [](void *) { atomic_inc(&ran[smp_processor_id()]); },
                                 nullptr, 1);
        KEXPECT_EQ(atomic_read(&ran[cpu]), 1, "cpu %d", cpu);
        // The call may be served by an upcall already running there; the
        // one its own event raised then follows once that one returns.
        unsigned long end = jiffies + WAIT;
        while (cpu != 0 && sim::upcalls(cpu) == before && time_before(jiffies, end))
            cpu_relax();
        if (cpu != 0)
            KEXPECT(sim::upcalls(cpu) > before, "cpu %d", cpu);
    }
    KEXPECT(sim::evtchn_ops(EVTCHNOP_send) > sends);
    KEXPECT(smp_ops.smp_send_reschedule != native_smp_send_reschedule);
}

// A VIRQ the hypervisor already bound is found by the status scan and
// adopted; unbinding closes it.
KTEST(hvsim_xen_events, virq_bound_elsewhere_is_adopted)
{
    struct evtchn_bind_virq bv = { .virq = VIRQ_CON_RING, .vcpu = 0, .port = 0 };
    KASSERT(HYPERVISOR_event_channel_op(EVTCHNOP_bind_virq, &bv) == 0);
    KEXPECT_EQ(irq_from_virq(0, VIRQ_CON_RING), -1);
    int irq = bind_virq_to_irq(VIRQ_CON_RING, 0);
    KASSERT(irq >= 0, "%d", irq);
    KEXPECT_EQ(evtchn_from_irq((unsigned)irq), bv.port);
    KEXPECT_EQ(irq_from_virq(0, VIRQ_CON_RING), irq);
    KEXPECT_EQ(bind_virq_to_irq(VIRQ_CON_RING, 0), irq);
    unbind_from_irq((unsigned)irq);
    KEXPECT_EQ(irq_from_virq(0, VIRQ_CON_RING), -1);
    struct evtchn_status st = {};
    st.dom = DOMID_SELF;
    st.port = bv.port;
    KEXPECT(HYPERVISOR_event_channel_op(EVTCHNOP_status, &st) == 0 &&
            st.status == EVTCHNSTAT_closed);
    KEXPECT_EQ(bind_virq_to_irq(NR_VIRQS, 0), -EINVAL);
}

// The vCPU timer: a single-shot request fires the timer VIRQ on this vCPU
// into the clock-event handler.
KTEST(hvsim_xen_events, single_shot_timer_fires_the_timer_virq)
{
    static counter c;
    counter_init(c);
    // Pinned to CPU 0 by the harness.
    xen_setup_timer(0);
    struct clock_event_device *evt = xen_clock_event_of(0);
    KASSERT(evt->irq >= 0);
    KEXPECT_EQ(irq_from_virq(0, VIRQ_TIMER), evt->irq);
    KEXPECT(!strcmp(evt->name, "xen") && evt->rating == 500);
    evt->event_handler = [](struct clock_event_device *) { count_handler(0, &c); };
    evt->mode = CLOCK_EVT_MODE_ONESHOT;
    unsigned long flags;
    local_irq_save(flags);
    KEXPECT_EQ(evt->set_next_event(1000000, evt), 0);
    local_irq_restore(flags);
    KEXPECT(wait_hit(c));
    KEXPECT_EQ(c.last_cpu, 0);
    // A time already past on the vCPU interface is refused, not fatal.
    local_irq_save(flags);
    struct vcpu_set_singleshot_timer past = {};
    past.timeout_abs_ns = 1;
    past.flags = VCPU_SSHOTTMR_future;
    KEXPECT_EQ(HYPERVISOR_vcpu_op(VCPUOP_set_singleshot_timer, 0, &past), -ETIME);
    local_irq_restore(flags);
    evt->event_handler = nullptr;
    xen_teardown_timer(0);
    KEXPECT_EQ(xen_clock_event_of(0)->irq, -1);
    KEXPECT_EQ(irq_from_virq(0, VIRQ_TIMER), -1);
}

// A reference-counted port lives until its last put.
KTEST(hvsim_xen_events, refcounted_port_survives_until_the_last_put)
{
    loop_pair p;
    KASSERT(make_pair(p) == 0);
    KEXPECT_EQ(evtchn_get(p.a), -ENOENT);
    int irq = bind_evtchn_to_irq(p.a);
    KASSERT(irq >= 0);
    KEXPECT_EQ(evtchn_get(p.a), -EINVAL);
    KEXPECT_EQ(evtchn_make_refcounted(p.a), 0);
    KEXPECT_EQ(evtchn_get(p.a), 0);
    evtchn_put(p.a);
    KEXPECT_EQ(irq_from_evtchn(p.a), irq);
    evtchn_put(p.a);
    KEXPECT_EQ(irq_from_evtchn(p.a), -1);
    KEXPECT_EQ(evtchn_get(131072), -EINVAL);
    close_port(p.b);
}

// Ports the hypervisor hands back past the ABI's limit are refused.
KTEST(hvsim_xen_events, hostile_ports_past_the_abi_are_refused)
{
    static counter c;
    counter_init(c);
    loop_pair p;
    KASSERT(make_pair(p) == 0);
    struct case_ {
        evtchn_port_t bogus;
    } cases[] = { { 131072 }, { 0xffffffff }, { 0x7fffffff } };
    for (auto &k : cases) {
        sim::config().bogus_port = k.bogus;
        KEXPECT_EQ(bind_interdomain_evtchn_to_irqhandler(DOMID_SELF, p.a, count_handler, HARD,
                                                         "ktest-bogus", &c),
                   -EINVAL, "port %#x", k.bogus);
        sim::config().bogus_port = k.bogus;
        KEXPECT_EQ(bind_virq_to_irq(VIRQ_CON_RING, 1), -EINVAL, "port %#x", k.bogus);
        KEXPECT_EQ(irq_from_virq(1, VIRQ_CON_RING), -1);
    }
    sim::config().bogus_port = 0;
    close_port(p.a);
}

// Heads and links the hypervisor writes into the FIFO queues are followed
// only inside the registered array: a head past it ends the queue, a
// port linked to itself is served and the queue ends, ready bits past the
// 16 queues are ignored.
KTEST(hvsim_xen_events, hostile_fifo_heads_and_links_are_bounded)
{
    static counter c;
    counter_init(c);
    loop_pair p;
    KASSERT(make_pair(p) == 0);
    int irq = bind_evtchn_to_irqhandler(p.a, count_handler, HARD, "ktest-fifo", &c);
    KASSERT(irq >= 0);
    struct evtchn_fifo_control_block *cb = sim::control_block(0);
    u32 *w = sim::event_word(p.a);
    KASSERT(cb && w);
    unsigned long flags;
    local_irq_save(flags);
    // Past the array, and past the link field's range.
    WRITE_ONCE(cb->head[3], 131071u);
    __atomic_fetch_or(&cb->ready, 1u << 3, __ATOMIC_SEQ_CST);
    xen_hvm_evtchn_do_upcall();
    KEXPECT_EQ(READ_ONCE(cb->ready) & (1u << 3), 0u);
    // Linked to itself: one dispatch, then the queue ends.
    __atomic_store_n(w, (1u << EVTCHN_FIFO_PENDING) | (1u << EVTCHN_FIFO_LINKED) | p.a,
                     __ATOMIC_SEQ_CST);
    WRITE_ONCE(cb->head[5], p.a);
    __atomic_fetch_or(&cb->ready, (1u << 5) | 0xffff0000u, __ATOMIC_SEQ_CST);
    xen_hvm_evtchn_do_upcall();
    local_irq_restore(flags);
    KEXPECT_EQ(atomic_read(&c.hits), 1);
    KEXPECT_EQ(__atomic_load_n(w, __ATOMIC_SEQ_CST) & ((1u << EVTCHN_FIFO_LINKED) |
                                                      EVTCHN_FIFO_LINK_MASK),
               0u);
    // The queue still works afterwards.
    reinit_completion(&c.done);
    notify_remote_via_evtchn((int)p.b);
    KEXPECT(wait_hit(c));
    KEXPECT_EQ(atomic_read(&c.hits), 2);
    // The heads written by hand are not left for later cases to meet.
    WRITE_ONCE(cb->head[3], 0u);
    WRITE_ONCE(cb->head[5], 0u);
    unbind_from_irqhandler((unsigned)irq, &c);
    close_port(p.b);
}

namespace {

struct order_rec {
    unsigned n;
    int irqs[8];
};
order_rec order;

irqreturn_t order_handler(int irq, void *)
{
    if (order.n < ARRAY_SIZE(order.irqs))
        order.irqs[order.n++] = irq;
    return IRQ_HANDLED;
}

} // namespace

// The 2-level scan on this vCPU's selector: ports bound to another vCPU
// are left alone, and a scan starts after the last port it served, so a
// busy lower port does not always go first.
KTEST(hvsim_xen_events, two_level_scan_is_fair_and_per_vcpu)
{
    const struct evtchn_ops *l2 = xen_evtchn_ops_2l();
    struct vcpu_info *v = per_cpu(xen_vcpu, 0);
    // Two ports in different words, the second in word 1 or above.
    evtchn_port_t lo = 0, hi = 0;
    evtchn_port_t spare[48];
    unsigned nspare = 0;
    while ((!lo || !hi) && nspare < ARRAY_SIZE(spare)) {
        struct evtchn_alloc_unbound au = { .dom = DOMID_SELF, .remote_dom = 0, .port = 0 };
        KASSERT(HYPERVISOR_event_channel_op(EVTCHNOP_alloc_unbound, &au) == 0);
        if (!lo && au.port < 32)
            lo = au.port;
        else if (!hi && au.port >= 32 && au.port < 1024)
            hi = au.port;
        else
            spare[nspare++] = au.port;
    }
    KASSERT(lo && hi, "%u %u", lo, hi);
    int irq_lo = bind_evtchn_to_irqhandler(lo, order_handler, HARD, "ktest-2l-lo", nullptr);
    int irq_hi = bind_evtchn_to_irqhandler(hi, order_handler, HARD, "ktest-2l-hi", nullptr);
    KASSERT(irq_lo >= 0 && irq_hi >= 0);
    struct irq_info *ilo = info_for_irq((unsigned)irq_lo), *ihi = info_for_irq((unsigned)irq_hi);
    unsigned long flags;
    local_irq_save(flags);
    l2->bind_to_cpu(ilo, 0);
    l2->bind_to_cpu(ihi, 0);
    auto scan = [&](bool with_lo, bool with_hi) {
        order.n = 0;
        if (with_lo)
            l2->set_pending(lo);
        if (with_hi)
            l2->set_pending(hi);
        v->evtchn_pending_sel |= (1UL << (lo / 32)) | (1UL << (hi / 32));
        l2->handle_events(0);
        l2->clear_pending(lo);
        l2->clear_pending(hi);
    };
    // Settles the start just after lo.
    scan(true, false);
    order_rec first = order;
    scan(true, true);
    order_rec both = order;
    scan(true, true);
    order_rec again = order;
    // On another vCPU's mask, hi is not served here.
    l2->bind_to_cpu(ihi, 1);
    ihi->cpu = 1;
    scan(false, true);
    order_rec other = order;
    l2->bind_to_cpu(ihi, 0);
    ihi->cpu = 0;
    local_irq_restore(flags);
    KEXPECT(first.n >= 1 && first.irqs[0] == irq_lo);
    KEXPECT(both.n == 2 && both.irqs[0] == irq_hi && both.irqs[1] == irq_lo, "%u: %d %d", both.n,
            both.irqs[0], both.irqs[1]);
    KEXPECT(again.n == 2 && again.irqs[0] == irq_hi, "%u", again.n);
    KEXPECT_EQ(other.n, 0u);
    l2->bind_to_cpu(ilo, 0);
    unbind_from_irqhandler((unsigned)irq_lo, nullptr);
    unbind_from_irqhandler((unsigned)irq_hi, nullptr);
    for (unsigned i = 0; i < nspare; i++)
        close_port(spare[i]);
}

// With FIFO refused by the hypervisor the start-up choice falls back to
// the 2-level ABI (done with every CPU stopped, and undone).
KTEST(hvsim_xen_events, fifo_refused_falls_back_to_two_level)
{
    static const struct evtchn_ops *chosen;
    static unsigned long inits;
    inits = sim::evtchn_ops(EVTCHNOP_init_control);
    sim::config().refuse_fifo = true;
    stop_machine([](void *) -> int {
        const struct evtchn_ops *prev = evtchn_ops;
        xen_evtchn_select_abi();
        chosen = evtchn_ops;
        evtchn_ops = prev;
        return 0;
    }, nullptr, nullptr);
    sim::config().refuse_fifo = false;
    KEXPECT(chosen == xen_evtchn_ops_2l());
    KEXPECT(sim::evtchn_ops(EVTCHNOP_init_control) > inits);
    KEXPECT(evtchn_ops != xen_evtchn_ops_2l());
}

// A vCPU that goes and comes back loses its IPI ports and gets new ones,
// and cross-CPU calls reach it again.
KTEST(hvsim_xen_events, vcpu_down_and_up_rebinds_its_ipis)
{
    static atomic_t ran;
    constexpr unsigned cpu = 3;
    KASSERT(cpu_online(cpu));
    int old_irq = per_cpu(ipi_to_irq, cpu)[XEN_CALL_FUNCTION_SINGLE_VECTOR];
    KASSERT(old_irq >= 0);
    unsigned old_port = evtchn_from_irq((unsigned)old_irq);
    KASSERT(cpu_down(cpu) == 0);
    KEXPECT_EQ(per_cpu(ipi_to_irq, cpu)[XEN_CALL_FUNCTION_SINGLE_VECTOR], -1);
    KEXPECT_EQ(irq_from_evtchn(old_port), -1);
    KEXPECT_EQ(irq_from_virq(cpu, VIRQ_DEBUG), -1);
    KASSERT(cpu_up(cpu) == 0);
    KEXPECT(per_cpu(ipi_to_irq, cpu)[XEN_CALL_FUNCTION_SINGLE_VECTOR] >= 0);
    KEXPECT(irq_from_virq(cpu, VIRQ_DEBUG) >= 0);
    KEXPECT(sim::control_block((int)cpu) != nullptr);
    atomic_set(&ran, 0);
    smp_call_function_single((int)cpu, [](void *) { atomic_inc(&ran); }, nullptr, 1);
    KEXPECT_EQ(atomic_read(&ran), 1);
}

namespace {

struct moved_pair {
    loop_pair p;
    counter c;
    int irq;
};
moved_pair moved_a, moved_c;

void send_both_masked_here(void *)
{
    // This vCPU cannot take its upcall yet: the first event stays linked
    // in its queue while the second is raised on the other vCPU.
    notify_remote_via_evtchn((int)moved_a.p.b);
    notify_remote_via_evtchn((int)moved_c.p.b);
}

int bind_moved(moved_pair &m, const char *name)
{
    counter_init(m.c);
    if (make_pair(m.p))
        return -1;
    m.irq = bind_evtchn_to_irqhandler(m.p.a, count_handler, HARD, name, &m.c);
    if (m.irq < 0)
        return -1;
    irq_set_status_flags((unsigned)m.irq, IRQ_MOVE_PCNTXT);
    return 0;
}

} // namespace

// A port that leaves a vCPU's queue as its last entry and is linked on
// another vCPU's: the next event on the first queue goes there, not behind
// it into the other vCPU's queue.
KTEST(hvsim_xen_events, moved_tail_keeps_queues_apart)
{
    KASSERT(num_online_cpus() >= 2 && cpu_online(0));
    KASSERT(bind_moved(moved_a, "ktest-tail-a") == 0);
    KASSERT(bind_moved(moved_c, "ktest-tail-c") == 0);
    int y;
    for_each_online_cpu(y) {
        if (y == 0)
            continue;
        KEXPECT_EQ(irq_set_affinity((unsigned)moved_a.irq, cpumask_of((unsigned)y)), 0);
        KEXPECT_EQ(irq_set_affinity((unsigned)moved_c.irq, cpumask_of((unsigned)y)), 0);
        reinit_completion(&moved_a.c.done);
        notify_remote_via_evtchn((int)moved_a.p.b);
        KEXPECT(wait_hit(moved_a.c), "cpu %d", y);
        KEXPECT_EQ(moved_a.c.last_cpu, y);
        KEXPECT_EQ(irq_set_affinity((unsigned)moved_a.irq, cpumask_of(0)), 0);
        reinit_completion(&moved_a.c.done);
        reinit_completion(&moved_c.c.done);
        int a = atomic_read(&moved_a.c.hits), c = atomic_read(&moved_c.c.hits);
        smp_call_function_single(0, send_both_masked_here, nullptr, 1);
        KEXPECT(wait_hit(moved_a.c), "cpu %d", y);
        KEXPECT(wait_hit(moved_c.c), "cpu %d", y);
        KEXPECT_EQ(atomic_read(&moved_a.c.hits), a + 1, "cpu %d", y);
        KEXPECT_EQ(atomic_read(&moved_c.c.hits), c + 1, "cpu %d", y);
        KEXPECT_EQ(moved_a.c.last_cpu, 0, "cpu %d", y);
        KEXPECT_EQ(moved_c.c.last_cpu, y);
    }
    moved_pair *both[] = { &moved_a, &moved_c };
    for (moved_pair *m : both) {
        unbind_from_irqhandler((unsigned)m->irq, &m->c);
        close_port(m->p.b);
    }
}

namespace {

constexpr unsigned STORM_PORTS = 4;
constexpr int STORM_ROUNDS = 100;

struct storm_slot {
    int remote;
    evtchn_port_t port;
    int irq;
    atomic_t hits;
    bool lost;
    struct completion seen;
    struct completion finished;
};
storm_slot storm[STORM_PORTS];
atomic_t storm_running;

irqreturn_t storm_handler(int, void *dev)
{
    auto *s = (storm_slot *)dev;
    atomic_inc(&s->hits);
    complete(&s->seen);
    return IRQ_HANDLED;
}

// One event outstanding at a time: each must be seen before the next. A
// second delivery of one event shows in the final count.
int storm_sender(void *arg)
{
    auto *s = (storm_slot *)arg;
    for (int n = 1; n <= STORM_ROUNDS && !s->lost; n++) {
        reinit_completion(&s->seen);
        if (sim::remote_notify(s->remote) || !wait_for_completion_timeout(&s->seen, WAIT))
            s->lost = true;
    }
    atomic_dec(&storm_running);
    complete(&s->finished);
    return 0;
}

} // namespace

// Events raised by the other end from every vCPU while the guest moves,
// masks and unmasks their ports, hard and threaded: every one arrives,
// once.
KTEST(hvsim_xen_events, events_survive_moves_and_masks)
{
    unsigned nr = min((unsigned)num_online_cpus(), STORM_PORTS);
    KASSERT(nr >= 2);
    atomic_set(&storm_running, (int)nr);
    for (unsigned i = 0; i < nr; i++) {
        storm_slot &s = storm[i];
        atomic_set(&s.hits, 0);
        s.lost = false;
        init_completion(&s.seen);
        init_completion(&s.finished);
        int port = sim::connect_remote(7, nullptr, nullptr, &s.remote);
        KASSERT(port > 0);
        s.port = (evtchn_port_t)port;
        // Half of them through the handler thread.
        s.irq = bind_evtchn_to_irqhandler(s.port, storm_handler, i % 2 ? 0 : HARD, "ktest-storm",
                                          &s);
        KASSERT(s.irq >= 0);
        irq_set_status_flags((unsigned)s.irq, IRQ_MOVE_PCNTXT);
    }
    unsigned cpus[NR_CPUS], ncpus = 0;
    int cpu;
    for_each_online_cpu(cpu)
        cpus[ncpus++] = (unsigned)cpu;
    for (unsigned i = 0; i < nr; i++) {
        struct task_struct *t = kthread_create(storm_sender, &storm[i], "ktest-storm/%u", i);
        KASSERT(!IS_ERR(t));
        kthread_bind(t, cpus[i % ncpus]);
        wake_up_process(t);
    }
    unsigned long end = jiffies + 6 * WAIT;
    for (unsigned turn = 0; atomic_read(&storm_running) && time_before(jiffies, end); turn++) {
        storm_slot &s = storm[turn % nr];
        irq_set_affinity((unsigned)s.irq, cpumask_of(cpus[turn % ncpus]));
        if (turn % 3 == 0) {
            disable_irq((unsigned)s.irq);
            enable_irq((unsigned)s.irq);
        }
        cond_resched();
    }
    for (unsigned i = 0; i < nr; i++) {
        storm_slot &s = storm[i];
        KEXPECT(wait_for_completion_timeout(&s.finished, WAIT) != 0, "port %u", i);
        KEXPECT(!s.lost, "port %u: %d of %d", i, atomic_read(&s.hits), STORM_ROUNDS);
        KEXPECT_EQ(atomic_read(&s.hits), STORM_ROUNDS, "port %u", i);
        unbind_from_irqhandler((unsigned)s.irq, &s);
        sim::remote_close(s.remote);
    }
}
