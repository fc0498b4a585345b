// IPIs as event channels: the senders, the yield to a stolen target, the
// per-CPU IPI bindings and their handlers, and the HVM guest's bring-up.
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "evtchn_mock.h"
#include "hypercall_mock.h"
#include <tovra/clockchips.h>
#include "host_doubles.h"
#include "smp_host.h"
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/interrupt.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/interface/vcpu.h>
#include <tovra/xen/xen.h>
#include <x86/hardirq.h>
#include <x86/irq_vectors.h>
#include <x86/smp.h>
#include "xen-ops.h"

// The interrupt, cross-call and native SMP services smp.cpp calls.
extern "C" {
DEFINE_PER_CPU_SHARED_ALIGNED(irq_cpustat_t, irq_stat);
void irq_enter(void) { xen_smp_log.push_back("irq enter"); }
void irq_exit(void) { xen_smp_log.push_back("irq exit"); }
void irq_work_run(void) { xen_smp_log.push_back("irq work"); }
void generic_smp_call_function_single_interrupt(void) { xen_smp_log.push_back("cross calls"); }
void scheduler_ipi(void) { xen_smp_log.push_back("scheduler ipi"); }
void native_smp_prepare_boot_cpu(void) { xen_smp_log.push_back("native boot cpu"); }
void native_smp_prepare_cpus(unsigned int) { xen_smp_log.push_back("native prepare"); }
int host_native_up_rc;
int native_cpu_up(unsigned int cpu, struct task_struct *)
{
    xen_smp_log.push_back("native up " + std::to_string(cpu));
    return host_native_up_rc;
}
void native_cpu_die(unsigned int cpu) { xen_smp_log.push_back("native die " + std::to_string(cpu)); }
}

namespace {

// CPUs 0 .. 3 possible, the listed ones online, this one CPU 1; a domain
// of the given type.
struct ipi_cpus {
    ipi_cpus(std::initializer_list<int> up, enum xen_domain_type t = XEN_PV_DOMAIN)
        : possible(cpu_possible_bits), online(cpu_online_bits), nr(nr_cpu_ids),
          type(xen_domain_type), self(host_this_cpu)
    {
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            set_cpu_possible((unsigned)cpu, cpu < 4);
            set_cpu_online((unsigned)cpu, false);
        }
        for (int cpu : up)
            set_cpu_online((unsigned)cpu, true);
        nr_cpu_ids = 4;
        xen_domain_type = t;
        host_this_cpu = 1;
        xen_smp_log.clear();
        per_cpu(xen_runstate, 1).state = RUNSTATE_running;
    }
    ~ipi_cpus()
    {
        cpu_possible_bits = possible;
        cpu_online_bits = online;
        nr_cpu_ids = nr;
        xen_domain_type = type;
        host_this_cpu = self;
        per_cpu(xen_runstate, 1).state = RUNSTATE_running;
    }
    struct cpumask possible, online;
    int nr;
    enum xen_domain_type type;
    int self;
    xen_evtchn_scope events;
    xen_mock_scope mock;
};

using sends = std::vector<std::pair<unsigned, int>>;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Each sender reaches the online CPUs it names, with the Xen IPI of the
// native vector; "all but self" sends nothing while this CPU is alone.
TEST(XenIpi, SendersReachTheirOnlineCpus)
{
    struct cpumask mask_123 = {}, mask_23 = {};
    for (int cpu : {1, 2, 3})
        cpumask_set_cpu(cpu, &mask_123);
    for (int cpu : {2, 3})
        cpumask_set_cpu(cpu, &mask_23);
    struct {
        const char *what;
        std::initializer_list<int> online;
        void (*send)(const struct cpumask *, const struct cpumask *);
        sends want;
    } cases[] = {
        {"all", {0, 1, 2}, [](auto, auto) { xen_send_IPI_all(RESCHEDULE_VECTOR); },
         {{0, 0}, {1, 0}, {2, 0}}},
        {"self", {0, 1, 2}, [](auto, auto) { xen_send_IPI_self(CALL_FUNCTION_VECTOR); }, {{1, 1}}},
        {"all but self", {0, 1, 2}, [](auto, auto) { xen_send_IPI_allbutself(IRQ_WORK_VECTOR); },
         {{0, 4}, {2, 4}}},
        {"all but self, alone", {1}, [](auto, auto) { xen_send_IPI_allbutself(IRQ_WORK_VECTOR); }, {}},
        {"mask but self: 1, 2, 3 with 3 offline", {0, 1, 2},
         [](auto m123, auto) { xen_send_IPI_mask_allbutself(m123, CALL_FUNCTION_SINGLE_VECTOR); },
         {{2, 2}}},
        {"mask: 2, 3 with 3 offline", {0, 1, 2},
         [](auto, auto m23) { xen_send_IPI_mask(m23, RESCHEDULE_VECTOR); }, {{2, 0}}},
        {"mask but self, unknown vector", {0, 1, 2},
         [](auto m123, auto) { xen_send_IPI_mask_allbutself(m123, 0xf7); }, {}},
        {"reschedule", {0, 1, 2}, [](auto, auto) { xen_smp_send_reschedule(2); }, {{2, 0}}},
        {"call function single", {0, 1, 2},
         [](auto, auto) { xen_smp_send_call_function_single_ipi(2); }, {{2, 2}}},
        {"call function single, offline target", {0, 1, 2},
         [](auto, auto) { xen_smp_send_call_function_single_ipi(3); }, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ipi_cpus cpus(c.online);
        c.send(&mask_123, &mask_23);
        EXPECT_EQ(xen_evtchn.ipis, c.want);
    }
}

// A call-function IPI to a target the hypervisor keeps runnable without a
// processor is followed by one yield of this vCPU (after the IPIs went
// out); otherwise none.
TEST(XenIpi, CallFunctionYieldsOnceToAStolenTarget)
{
    for (bool stolen : {false, true}) {
        SCOPED_TRACE(stolen ? "stolen" : "running");
        ipi_cpus cpus({0, 1, 2, 3});
        size_t ipis_at_yield = SIZE_MAX;
        cpus.mock.m.answer = [&](const xen_mock_call &c) -> long {
            if (c.op == __HYPERVISOR_sched_op && c.a[0] == SCHEDOP_yield)
                ipis_at_yield = xen_evtchn.ipis.size();
            return 0;
        };
        // One copy of the run state on the host: every target is stolen or none.
        per_cpu(xen_runstate, 2).state = stolen ? RUNSTATE_runnable : RUNSTATE_running;
        struct cpumask m = {};
        for (int cpu : {0, 2, 3})
            cpumask_set_cpu(cpu, &m);
        xen_smp_send_call_function_ipi(&m);
        EXPECT_EQ(xen_evtchn.ipis, (sends{{0, 1}, {2, 1}, {3, 1}}));
        EXPECT_EQ(cpus.mock.m.of(__HYPERVISOR_sched_op).size(), stolen ? 1u : 0u);
        if (stolen) {
            EXPECT_EQ(ipis_at_yield, 3u);
        }
    }
}

// A CPU's IPIs: per-CPU lines named after the CPU (IRQ work only in a PV
// guest), each handler counting its interrupt and doing its work, the
// cross calls and IRQ work inside interrupt entry and exit. Freeing them
// leaves every slot empty.
TEST(XenIpi, PerCpuBindingsAndHandlers)
{
    struct want {
        const char *name;
        bool ipi;
        unsigned what;
        std::vector<std::string> log;
    };
    const std::vector<want> pv = {
        {"resched2", true, XEN_RESCHEDULE_VECTOR, {"scheduler ipi"}},
        {"callfunc2", true, XEN_CALL_FUNCTION_VECTOR, {"irq enter", "cross calls", "irq exit"}},
        {"debug2", false, VIRQ_DEBUG, {}},
        {"callfuncsingle2", true, XEN_CALL_FUNCTION_SINGLE_VECTOR,
         {"irq enter", "cross calls", "irq exit"}},
        {"irqwork2", true, XEN_IRQ_WORK_VECTOR, {"irq enter", "irq work", "irq exit"}},
    };
    for (bool hvm : {false, true}) {
        SCOPED_TRACE(hvm ? "HVM" : "PV");
        ipi_cpus cpus({0, 1}, hvm ? XEN_HVM_DOMAIN : XEN_PV_DOMAIN);
        int live = host_live_allocs;
        ASSERT_EQ(xen_smp_intr_init(2), 0);
        std::vector<want> expected(pv.begin(), pv.end() - (hvm ? 1 : 0));
        ASSERT_EQ(xen_evtchn.bound.size(), expected.size());
        irq_cpustat_t before = per_cpu(irq_stat, 0);
        for (size_t i = 0; i < expected.size(); i++) {
            const auto &b = xen_evtchn.bound[i];
            const auto &w = expected[i];
            SCOPED_TRACE(w.name);
            EXPECT_EQ(b.name, w.name);
            EXPECT_EQ(b.ipi, w.ipi);
            EXPECT_EQ(b.what, w.what);
            EXPECT_EQ(b.cpu, 2u);
            EXPECT_EQ(b.flags, 0xc00u);
            if (!w.ipi)
                continue;
            xen_smp_log.clear();
            EXPECT_EQ(b.handler(b.irq, nullptr), IRQ_HANDLED);
            EXPECT_EQ(xen_smp_log, w.log);
        }
        const irq_cpustat_t &after = per_cpu(irq_stat, 0);
        EXPECT_EQ(after.irq_resched_count, before.irq_resched_count + 1);
        EXPECT_EQ(after.irq_call_count, before.irq_call_count + 2);
        EXPECT_EQ(after.apic_irq_work_irqs, before.apic_irq_work_irqs + (hvm ? 0 : 1));
        xen_smp_intr_free(2);
        EXPECT_TRUE(xen_evtchn.bound.empty());
        EXPECT_EQ(xen_evtchn.bad_unbinds, 0);
        EXPECT_EQ(host_live_allocs, live);
        for (auto *slot : {&per_cpu(xen_resched_irq, 2), &per_cpu(xen_callfunc_irq, 2),
                           &per_cpu(xen_debug_irq, 2), &per_cpu(xen_callfuncsingle_irq, 2),
                           &per_cpu(xen_irq_work, 2)}) {
            EXPECT_EQ(slot->irq, -1);
            EXPECT_EQ(slot->name, nullptr);
        }
    }
}

// The HVM guest binds a CPU's IPIs before the native bring-up; a failed
// binding warns and is returned without starting the CPU, and a failed
// native bring-up frees them again. Its unplug frees them, then the native
// steps.
TEST(XenIpi, HvmBringUpAndUnplug)
{
    const std::vector<std::string> binds = {"bind resched2", "bind callfunc2", "bind debug2",
                                            "bind callfuncsingle2"};
    struct {
        const char *what;
        std::string refuse;
        int native_rc;
        std::vector<std::string> log;
        int rc;
    } cases[] = {
        {"bound and up", "", 0, binds + std::vector<std::string>{"native up 2"}, 0},
        {"binding refused", "callfunc2", 0, {"bind resched2", "bind callfunc2"}, -ENOSPC},
        {"native bring-up fails", "", -EIO, binds + std::vector<std::string>{"native up 2"}, -EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ipi_cpus cpus({0, 1}, XEN_HVM_DOMAIN);
        xen_evtchn.answer = [&](const xen_evtchn_binding &b) -> int {
            xen_smp_log.push_back("bind " + b.name);
            return b.name == c.refuse ? -ENOSPC : 0;
        };
        host_warn_count = 0;
        host_native_up_rc = c.native_rc;
        int rc = xen_hvm_cpu_up(2, nullptr);
        host_native_up_rc = 0;
        EXPECT_EQ(xen_smp_log, c.log);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(host_warn_count, c.refuse.empty() ? 0 : 1);
        EXPECT_EQ(xen_evtchn.bound.size(), rc ? 0u : 4u);
        EXPECT_EQ(xen_evtchn.bad_unbinds, 0);
        if (rc)
            continue;
        xen_smp_log.clear();
        xen_hvm_cpu_die(2);
        EXPECT_TRUE(xen_evtchn.bound.empty());
        EXPECT_EQ(xen_smp_log, (std::vector<std::string>{"native die 2"}));
        EXPECT_TRUE(cpus.mock.m.of(__HYPERVISOR_vcpu_op).empty());
    }
}

// The timer that the CPU's up-prepare notice bound goes with a failed
// bring-up as well (either failure), so that the next try binds a fresh
// one without a warning.
TEST(XenIpi, HvmFailedBringUpFreesTheTimer)
{
    struct { const char *what; std::string refuse; int native_rc; int rc; } cases[] = {
        {"binding refused", "callfunc2", 0, -ENOSPC},
        {"native bring-up fails", "", -EIO, -EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ipi_cpus cpus({0, 1}, XEN_HVM_DOMAIN);
        xen_evtchn.answer = [&](const xen_evtchn_binding &b) -> int {
            return b.name == c.refuse ? -ENOSPC : 0;
        };
        xen_setup_timer(2);
        ASSERT_GE(xen_clock_event_of(2)->irq, 0);
        host_warn_count = 0;
        host_native_up_rc = c.native_rc;
        EXPECT_EQ(xen_hvm_cpu_up(2, nullptr), c.rc);
        host_native_up_rc = 0;
        EXPECT_EQ(xen_clock_event_of(2)->irq, -1);
        EXPECT_TRUE(xen_evtchn.bound.empty());
        EXPECT_EQ(xen_evtchn.bad_unbinds, 0);
        int warns = host_warn_count;
        xen_setup_timer(2);
        EXPECT_EQ(host_warn_count, warns) << "the next up-prepare found a timer";
        xen_teardown_timer(2);
    }
}
