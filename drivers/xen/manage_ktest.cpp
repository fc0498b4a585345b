// control/shutdown and control/sysrq written as the tool stack would, with
// the actions swapped for recorders.
#include "manage_internal.h"
#include "xenstore_sim_ktest.h"
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/atomic.h>
#include <tovra/sysrq.h>
#include <tovra/xen/xenbus.h>
#include <tovra/xen/events.h>
#include <tovra/xen/grant_table.h>
#include <tovra/xen/interface/io/xs_wire.h>
#include <tovra/xen/interface/hvm/params.h>
#include <tovra/freezer.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/smp.h>
#include <x86/irq_vectors.h>
#include <x86/page.h>
#include "../../arch/x86/kernel/hvsim_xen_ktest.h"

namespace {

atomic_t poweroffs, reboots, suspends;

void rec_poweroff() { atomic_inc(&poweroffs); }
void rec_reboot() { atomic_inc(&reboots); }
void rec_suspend() { atomic_inc(&suspends); }

struct recorded_actions {
    xen_manage::actions saved = xen_manage::shutdown_actions;
    recorded_actions()
    {
        atomic_set(&poweroffs, 0);
        atomic_set(&reboots, 0);
        atomic_set(&suspends, 0);
        xen_manage::shutdown_actions = { rec_poweroff, rec_reboot, rec_suspend };
    }
    ~recorded_actions()
    {
        xen_manage::shutdown_actions = saved;
        shutting_down = -1;
    }
};

bool node_is(const char *path, const char *want)
{
    char buf[32];
    return xs_sim::read(path, buf, sizeof(buf)) == 0 && !strcmp(buf, want);
}

} // namespace

KTEST(hvsim_xen_manage, shutdown_words_are_acted_on_and_acknowledged)
{
    KASSERT(xs_sim::active());
    recorded_actions rec;
    struct wcase {
        const char *word;
        atomic_t *counter;
    };
    const wcase cases[] = {
        { "poweroff", &poweroffs }, { "halt", &poweroffs }, { "reboot", &reboots },
        { "suspend", &suspends },
    };
    for (const auto &c : cases) {
        int before = atomic_read(c.counter);
        xs_sim::write("control/shutdown", c.word);
        KEXPECT(xs_sim::watch_barrier());
        KEXPECT_EQ(atomic_read(c.counter), before + 1, "%s", c.word);
        KEXPECT(node_is("control/shutdown", ""), "%s not acknowledged", c.word);
        shutting_down = -1;
    }
    KEXPECT_EQ(atomic_read(&poweroffs) + atomic_read(&reboots) + atomic_read(&suspends), 4);
}

KTEST(hvsim_xen_manage, unknown_words_and_busy_guests_are_ignored)
{
    KASSERT(xs_sim::active());
    recorded_actions rec;
    {
        ktest_console_capture cap;
        xs_sim::write("control/shutdown", "hibernate");
        KEXPECT(xs_sim::watch_barrier());
        const char *log = cap.finish();
        KEXPECT(strstr(log, "xen:manage: Ignoring shutdown request: hibernate"), "log: %s", log);
    }
    KEXPECT(node_is("control/shutdown", "hibernate"));
    KEXPECT_EQ(shutting_down, -1);

    // A request while another action runs is left alone.
    shutting_down = 2;
    xs_sim::write("control/shutdown", "poweroff");
    KEXPECT(xs_sim::watch_barrier());
    KEXPECT_EQ(atomic_read(&poweroffs), 0);
    KEXPECT(node_is("control/shutdown", "poweroff"));
    shutting_down = -1;
    xs_sim::write("control/shutdown", "");
    KEXPECT(xs_sim::watch_barrier());
}

namespace {
atomic_t sysrq_runs;
int sysrq_last;
void fake_reboot_key(int key)
{
    sysrq_last = key;
    atomic_inc(&sysrq_runs);
}
} // namespace

KTEST(hvsim_xen_manage, sysrq_key_is_cleared_and_handled)
{
    KASSERT(xs_sim::active());
    struct sysrq_key_op op = { fake_reboot_key, "fake(b)", "Fake reboot", 0 };
    struct sysrq_key_op *old = __sysrq_get_key_op('b');
    if (old)
        unregister_sysrq_key('b', old);
    KASSERT(register_sysrq_key('b', &op) == 0);
    bool saved_always = sysrq_always_enabled;
    sysrq_always_enabled = true;
    atomic_set(&sysrq_runs, 0);

    xs_sim::write("control/sysrq", "b");
    KEXPECT(xs_sim::watch_barrier());
    KEXPECT_EQ(atomic_read(&sysrq_runs), 1);
    KEXPECT_EQ(sysrq_last, 'b');
    KEXPECT(node_is("control/sysrq", ""));

    sysrq_always_enabled = saved_always;
    unregister_sysrq_key('b', &op);
    if (old)
        register_sysrq_key('b', old);
}

// ---- suspend through the simulator's SCHEDOP_shutdown answer ----

namespace {

namespace sim = hvsim::xen;

atomic_t ipi_runs;
void count_ipi(void *) { atomic_inc(&ipi_runs); }

// A call function IPI reaches every other CPU (through its Xen port).
bool ipis_reach_every_cpu()
{
    atomic_set(&ipi_runs, 0);
    int others = 0, cpu;
    for_each_online_cpu(cpu) {
        if (cpu == (int)smp_processor_id())
            continue;
        smp_call_function_single(cpu, count_ipi, nullptr, 0);
        others++;
    }
    return spin_until([=] { return atomic_read(&ipi_runs) == others; }, 60);
}

// What stays the same across a suspend and what a new domain replaces.
struct bindings {
    int virq_irq;             // CPU 1's debug VIRQ
    unsigned virq_port;
    unsigned store_port;
    int store_irq;
    unsigned console_port;
    int console_irq;
    bindings()
    {
        console_port = (unsigned)sim::hvm_param(HVM_PARAM_CONSOLE_EVTCHN);
        console_irq = irq_from_evtchn(console_port);
        virq_irq = irq_from_virq(1, VIRQ_DEBUG);
        virq_port = virq_irq >= 0 ? evtchn_from_irq((unsigned)virq_irq) : 0;
        store_port = xen_store_evtchn;
        store_irq = irq_from_evtchn(xen_store_evtchn);
    }
};

// Writes control/shutdown "suspend" as the tool stack and waits until the
// action ran; the case itself is not frozen meanwhile.
bool tool_stack_suspends()
{
    xs_sim::write("control/shutdown", "suspend");
    freezer_do_not_count();
    bool ok = xs_sim::watch_barrier();
    freezer_count();
    return ok;
}

struct suspend_answer_guard {
    explicit suspend_answer_guard(sim::suspend_answer a) { sim::set_suspend_answer(a); }
    ~suspend_answer_guard() { sim::set_suspend_answer(sim::suspend_answer::cancel); }
};

bool store_round_trip(const char *value)
{
    if (xenbus_write(XBT_NIL, "ktest", "suspend", value))
        return false;
    char buf[16];
    return xs_sim::read("ktest/suspend", buf, sizeof(buf)) == 0 && !strcmp(buf, value);
}

} // namespace

// A host that cancels the suspend (answer 1) leaves the domain as it was:
// the same ports, no re-registered watch, no new VIRQ or IPI binding.
KTEST(hvsim_xen_manage, cancelled_suspend_keeps_ports_and_watches)
{
    KASSERT(xs_sim::active());
    KASSERT(num_online_cpus() >= 2);
    bindings before;
    KASSERT(before.virq_irq >= 0 && before.virq_port && before.store_irq >= 0);
    unsigned long suspends = sim::suspends();
    unsigned long watches = xs_sim::requests(XS_WATCH);
    unsigned long virq_binds = sim::evtchn_ops(EVTCHNOP_bind_virq);
    unsigned long ipi_binds = sim::evtchn_ops(EVTCHNOP_bind_ipi);

    suspend_answer_guard g(sim::suspend_answer::cancel);
    KASSERT(tool_stack_suspends());
    KEXPECT_EQ(sim::suspends(), suspends + 1);
    KEXPECT(node_is("control/shutdown", ""));
    KEXPECT_EQ(shutting_down, -1);
    bindings after;
    KEXPECT_EQ(after.virq_irq, before.virq_irq);
    KEXPECT_EQ(after.virq_port, before.virq_port);
    KEXPECT_EQ(after.store_irq, before.store_irq);
    KEXPECT_EQ(sim::evtchn_ops(EVTCHNOP_bind_virq), virq_binds);
    KEXPECT_EQ(sim::evtchn_ops(EVTCHNOP_bind_ipi), ipi_binds);
    // The barrier's own watch is the only one sent.
    KEXPECT_EQ(xs_sim::requests(XS_WATCH), watches + 1);
    KEXPECT_EQ(xs_sim::watches_on("control/shutdown"), 1);
    KEXPECT(store_round_trip("cancelled"));
    KEXPECT(ipis_reach_every_cpu());
}

// A host that resumes the domain as a new one (answer 0) took every port
// but the store's and the console's, the shared-info page, the callback
// vector, the FIFO registrations and the grant set-up: the guest gives them
// again, keeps its IRQ numbers and re-registers its watches once.
KTEST(hvsim_xen_manage, suspend_as_new_domain_rebinds_events_store_and_grants)
{
    KASSERT(xs_sim::active());
    KASSERT(num_online_cpus() >= 2);
    KASSERT(gnttab_init() == 0);
    bindings before;
    KASSERT(before.virq_irq >= 0 && before.virq_port && before.store_irq >= 0);
    unsigned long suspends = sim::suspends();
    unsigned long virq_binds = sim::evtchn_ops(EVTCHNOP_bind_virq);

    suspend_answer_guard g(sim::suspend_answer::new_domain);
    KASSERT(tool_stack_suspends());
    KEXPECT_EQ(sim::suspends(), suspends + 1);
    KEXPECT_EQ(shutting_down, -1);
    KEXPECT(sim::shared_info_mapped());
    KEXPECT_EQ(sim::installed_callback_vector(), HYPERVISOR_CALLBACK_VECTOR);
    bindings after;
    KEXPECT_EQ(after.virq_irq, before.virq_irq);
    KEXPECT(after.virq_port && sim::port_open(after.virq_port), "port %u", after.virq_port);
    KEXPECT_EQ(irq_from_evtchn(after.virq_port), after.virq_irq);
    KEXPECT(sim::evtchn_ops(EVTCHNOP_bind_virq) >= virq_binds + num_online_cpus());
    KEXPECT_EQ(after.store_port, before.store_port);
    KEXPECT_EQ(after.store_irq, before.store_irq);
    // The console's port came back to its IRQ after the step.
    KEXPECT(before.console_irq >= 0, "console port %u unbound", before.console_port);
    KEXPECT_EQ(after.console_irq, before.console_irq);
    // Every watch once: the daemon forgot the old domain's.
    KEXPECT_EQ(xs_sim::watches_on("control/shutdown"), 1);
    KEXPECT_EQ(xs_sim::watches_on("control/sysrq"), 1);
    KEXPECT(store_round_trip("resumed"));
    KEXPECT(ipis_reach_every_cpu());

    // The grant table was set up again: a grant reaches the other domain.
    void *page = (void *)get_zeroed_page(GFP_KERNEL);
    KASSERT(page);
    memcpy(page, "after", 6);
    int ref = gnttab_grant_foreign_access(0, (unsigned long)(__pa(page) >> PAGE_SHIFT), 1);
    KEXPECT(ref > 0, "ref %d", ref);
    if (ref > 0) {
        void *seen = sim::map_guest_grant(0, (grant_ref_t)ref, false);
        KEXPECT(seen && !memcmp(seen, "after", 6));
        if (seen)
            sim::release_guest_grant(0, (grant_ref_t)ref, false);
        KEXPECT_EQ(gnttab_end_foreign_access_ref((grant_ref_t)ref, 1), 1);
        gnttab_free_grant_reference((grant_ref_t)ref);
    }
    free_page((unsigned long)page);
}
