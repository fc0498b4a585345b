// Physical interrupts on the simulator's Xen host: a GSI routed as a PIRQ
// bound to an IRQ, its start-up binding a port, delivery, EOIs to the host
// when it asks for them, unbinding, PIRQ numbers the host never gave, and
// the route given again after a resume as a new domain, or refused.
#include "../../../arch/x86/kernel/hvsim_xen_ktest.h"
#include "../manage_internal.h"
#include <tovra/atomic.h>
#include <tovra/completion.h>
#include <tovra/errno.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/ktest.h>
#include <tovra/string.h>
#include <tovra/xen/events.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/physdev.h>
#include <tovra/xen/xen.h>

namespace sim = hvsim::xen;

namespace {

constexpr unsigned long WAIT = 10 * HZ;   // only against a hang

struct counter {
    atomic_t hits;
    struct completion done;
};

irqreturn_t count_handler(int, void *dev)
{
    auto *c = (counter *)dev;
    atomic_inc(&c->hits);
    complete(&c->done);
    return IRQ_HANDLED;
}

// A GSI whose IRQ number no device has: the HVM guest binds a GSI of 16
// or more to the IRQ of the same number.
unsigned free_gsi()
{
    for (unsigned n = 40; n < 256; n++)
        if (!irq_to_desc(n))
            return n;
    return 0;
}

// The host routes the GSI to a PIRQ of its choice, as the PCI code asks.
int map_gsi(unsigned gsi)
{
    struct physdev_map_pirq m = {};
    m.domid = DOMID_SELF;
    m.type = MAP_PIRQ_TYPE_GSI;
    m.index = (int)gsi;
    m.pirq = -1;
    if (int rc = HYPERVISOR_physdev_op(PHYSDEVOP_map_pirq, &m); rc)
        return rc;
    return m.pirq;
}

void unmap_pirq(int pirq)
{
    struct physdev_unmap_pirq u = { .domid = DOMID_SELF, .pirq = pirq };
    (void)HYPERVISOR_physdev_op(PHYSDEVOP_unmap_pirq, &u);
}

struct eoi_knob {
    explicit eoi_knob(bool on) { sim::set_pirq_needs_eoi(on); }
    ~eoi_knob() { sim::set_pirq_needs_eoi(false); }
};

} // namespace

// Bound, the IRQ is the GSI's and has no port until it is requested; the
// request binds the PIRQ's port, a raised PIRQ runs the handler, and the
// host hears an EOI only when its status query asked for one. Freeing
// closes the port; destroying drops the record.
KTEST(hvsim_xen_pirq, gsi_bind_deliver_eoi_and_unbind)
{
    struct pcase {
        bool needs_eoi;
        bool shareable;
    } cases[] = { { false, false }, { true, false }, { true, true } };
    for (const auto &c : cases) {
        unsigned gsi = free_gsi();
        KASSERT(gsi);
        int pirq = map_gsi(gsi);
        KASSERT(pirq > 0, "map %d", pirq);
        eoi_knob knob(c.needs_eoi);
        int irq = xen_bind_pirq_gsi_to_irq(gsi, (unsigned)pirq, c.shareable, "ktest-pirq");
        KEXPECT_EQ(irq, (int)gsi, "eoi=%d shared=%d", c.needs_eoi, c.shareable);
        if (irq < 0) {
            unmap_pirq(pirq);
            continue;
        }
        KEXPECT_EQ(xen_pirq_from_irq((unsigned)irq), pirq);
        KEXPECT_EQ(xen_irq_from_gsi(gsi), irq);
        KEXPECT_EQ(xen_irq_from_pirq((unsigned)pirq), irq);
        KEXPECT_EQ(evtchn_from_irq((unsigned)irq), 0u);
        KEXPECT_EQ(xen_bind_pirq_gsi_to_irq(gsi, (unsigned)pirq, c.shareable, "again"), irq);

        counter cnt;
        atomic_set(&cnt.hits, 0);
        init_completion(&cnt.done);
        unsigned long flags = IRQ_REQ_NO_THREAD | (c.shareable ? IRQ_REQ_SHARED : 0);
        KASSERT(request_irq((unsigned)irq, count_handler, flags, "ktest-pirq", &cnt) == 0);
        evtchn_port_t port = evtchn_from_irq((unsigned)irq);
        KEXPECT(port && port == sim::pirq_port((unsigned)pirq), "port %u host %u", port,
                sim::pirq_port((unsigned)pirq));
        KEXPECT_EQ(xen_test_irq_shared(irq), c.shareable ? 0 : 1);
        unsigned long eois = sim::pirq_eois((unsigned)pirq);
        KEXPECT_EQ(sim::raise_pirq((unsigned)pirq), 0);
        KEXPECT(wait_for_completion_timeout(&cnt.done, WAIT));
        KEXPECT_EQ(atomic_read(&cnt.hits), 1);
        if (c.needs_eoi)
            KEXPECT(sim::pirq_eois((unsigned)pirq) > eois, "no EOI after the event");
        else
            KEXPECT_EQ(sim::pirq_eois((unsigned)pirq), 0ul);

        free_irq((unsigned)irq, &cnt);
        KEXPECT_EQ(sim::pirq_port((unsigned)pirq), 0u);
        KEXPECT(!sim::port_open(port));
        KEXPECT_EQ(evtchn_from_irq((unsigned)irq), 0u);
        KEXPECT_EQ(sim::raise_pirq((unsigned)pirq), -ENOTCONN);
        KEXPECT_EQ(xen_destroy_irq(irq), 0);
        KEXPECT_EQ(xen_irq_from_gsi(gsi), -1);
        KEXPECT_EQ(xen_irq_from_pirq((unsigned)pirq), -1);
        KEXPECT(!irq_to_desc((unsigned)irq), "descriptor %d kept", irq);
        unmap_pirq(pirq);
    }
}

// A PIRQ the host never routed gets no port: enabling it reports that and
// the IRQ stays silent. A number past the record's 16 bits is refused
// instead of naming another PIRQ.
KTEST(hvsim_xen_pirq, pirq_numbers_the_host_never_gave)
{
    unsigned gsi = free_gsi();
    KASSERT(gsi);
    KASSERT(!sim::pirq_mapped(60));
    int irq = xen_bind_pirq_gsi_to_irq(gsi, 60, 0, "ktest-nopirq");
    KASSERT(irq == (int)gsi, "irq %d", irq);
    counter cnt;
    atomic_set(&cnt.hits, 0);
    init_completion(&cnt.done);
    // The request starts the line before its action is in place, which
    // reads as probing: the report comes from the next enable.
    KEXPECT_EQ(request_irq((unsigned)irq, count_handler, IRQ_REQ_NO_THREAD, "ktest-nopirq", &cnt), 0);
    {
        ktest_console_capture cap;
        disable_irq((unsigned)irq);
        enable_irq((unsigned)irq);
        const char *log = cap.finish();
        char want[64];
        snprintf(want, sizeof(want), "xen:events: Failed to obtain physical IRQ %d", irq);
        KEXPECT(strstr(log, want), "log: %s", log);
    }
    KEXPECT_EQ(evtchn_from_irq((unsigned)irq), 0u);
    KEXPECT_EQ(sim::raise_pirq(60), -ENOTCONN);
    free_irq((unsigned)irq, &cnt);
    KEXPECT_EQ(xen_destroy_irq(irq), 0);
    KEXPECT_EQ(atomic_read(&cnt.hits), 0);

    // A real route, then its number plus 65536 and a GSI past 16 bits.
    int pirq = map_gsi(gsi);
    KASSERT(pirq > 0);
    KEXPECT_EQ(xen_bind_pirq_gsi_to_irq(gsi, (unsigned)pirq + 65536, 0, "alias"), -EINVAL);
    KEXPECT_EQ(xen_irq_from_pirq((unsigned)pirq), -1);
    KEXPECT_EQ(xen_bind_pirq_gsi_to_irq(gsi + 65536, (unsigned)pirq, 0, "alias"), -EINVAL);
    KEXPECT_EQ(xen_irq_from_gsi(gsi), -1);
    KEXPECT_EQ(xen_destroy_irq((int)gsi), -ENOENT);
    unmap_pirq(pirq);
}

// A new domain has lost every route: the GSI's PIRQ is mapped again and
// bound to a new port with the same IRQ, and delivers.
KTEST(hvsim_xen_pirq, gsi_route_given_again_after_resume)
{
    unsigned gsi = free_gsi();
    KASSERT(gsi);
    int pirq = map_gsi(gsi);
    KASSERT(pirq > 0);
    int irq = xen_bind_pirq_gsi_to_irq(gsi, (unsigned)pirq, 0, "ktest-pirq");
    KASSERT(irq == (int)gsi);
    counter cnt;
    atomic_set(&cnt.hits, 0);
    init_completion(&cnt.done);
    KASSERT(request_irq((unsigned)irq, count_handler, IRQ_REQ_NO_THREAD, "ktest-pirq", &cnt) == 0);
    KASSERT(sim::pirq_port((unsigned)pirq));

    sim::set_suspend_answer(sim::suspend_answer::new_domain);
    unsigned long suspends = sim::suspends();
    xen_manage::shutdown_actions.suspend();
    sim::set_suspend_answer(sim::suspend_answer::cancel);
    KEXPECT_EQ(sim::suspends(), suspends + 1);

    KEXPECT(sim::pirq_mapped((unsigned)pirq), "route not given again");
    evtchn_port_t port = evtchn_from_irq((unsigned)irq);
    KEXPECT(port && port == sim::pirq_port((unsigned)pirq), "port %u", port);
    KEXPECT_EQ(xen_irq_from_gsi(gsi), irq);
    KEXPECT_EQ(sim::raise_pirq((unsigned)pirq), 0);
    KEXPECT(wait_for_completion_timeout(&cnt.done, WAIT));
    free_irq((unsigned)irq, &cnt);
    KEXPECT_EQ(xen_destroy_irq(irq), 0);
    unmap_pirq(pirq);
}

// The new domain's host refuses the route again: the IRQ stays with the
// driver holding it, without a port, and goes when that driver frees it.
KTEST(hvsim_xen_pirq, gsi_route_refused_after_resume_keeps_the_irq)
{
    unsigned gsi = free_gsi();
    KASSERT(gsi);
    int pirq = map_gsi(gsi);
    KASSERT(pirq > 0);
    int irq = xen_bind_pirq_gsi_to_irq(gsi, (unsigned)pirq, 0, "ktest-pirq");
    KASSERT(irq == (int)gsi);
    counter cnt;
    atomic_set(&cnt.hits, 0);
    init_completion(&cnt.done);
    KASSERT(request_irq((unsigned)irq, count_handler, IRQ_REQ_NO_THREAD, "ktest-pirq", &cnt) == 0);

    {
        ktest_console_capture cap;
        sim::config().refuse_pirq_map = true;
        sim::set_suspend_answer(sim::suspend_answer::new_domain);
        xen_manage::shutdown_actions.suspend();
        sim::set_suspend_answer(sim::suspend_answer::cancel);
        sim::config().refuse_pirq_map = false;
        KEXPECT(cap.contains("xen:events: xen map irq failed gsi="), "no refusal reported");
    }
    KEXPECT_EQ(evtchn_from_irq((unsigned)irq), 0u);
    KEXPECT_EQ(xen_irq_from_gsi(gsi), irq);
    KEXPECT(irq_to_desc((unsigned)irq) != nullptr);
    KEXPECT_EQ(sim::raise_pirq((unsigned)pirq), -ENOTCONN);
    free_irq((unsigned)irq, &cnt);
    KEXPECT_EQ(atomic_read(&cnt.hits), 0);
    KEXPECT_EQ(xen_destroy_irq(irq), 0);
    KEXPECT(!irq_to_desc((unsigned)irq));
    KEXPECT_EQ(xen_irq_from_gsi(gsi), -1);
}
