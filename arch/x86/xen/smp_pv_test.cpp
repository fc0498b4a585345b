// The paravirtual guest's SMP against the recording hypervisor: the start
// context of a new vCPU, bring-up and take-down of a vCPU, the CPU maps at
// boot and the IPI vector map.
#include <gtest/gtest.h>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>
#include "evtchn_mock.h"
#include "hypercall_mock.h"
#include "smp_host.h"
#include "host_doubles.h"
#include "host_log.h"
#include "host_cpus.h"
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/arch_x86_32.h>
#include <tovra/xen/interface/vcpu.h>
#include <tovra/xen/xen.h>
#include <x86/cpufeature.h>
#include <x86/hardirq.h>
#include <x86/io_apic.h>
#include <x86/irq_vectors.h>
#include <x86/irqflags.h>
#include <x86/mpspec.h>
#include <x86/pgtable.h>
#include <x86/segment.h>
#include <x86/smp.h>
#include <x86/xen/page.h>
#include "cpu_ops_pv.h"
#include "xen-ops.h"

// What the bring-up reaches outside the files under test.
extern "C" {
DECLARE_PER_CPU(unsigned long, xen_cr3);
pgd_t swapper_pg_dir[1024] __attribute__((aligned(4096)));
cpumask_var_t cpu_callout_mask;
void xen_hypervisor_callback(void) {}
void xen_failsafe_callback(void) {}
}

std::vector<std::string> xen_smp_log;

namespace {
void note(const std::string &s) { xen_smp_log.push_back(s); }
std::string cpu_str(int cpu) { return std::to_string(cpu); }
jmp_buf idle_entered;
} // namespace

// The SMP core and the CPU set-up around the Xen SMP code: each records
// itself.
extern "C" {
DEFINE_PER_CPU(struct task_struct *, current_task);
DEFINE_PER_CPU(int, cpu_state);
DEFINE_PER_CPU_SHARED_ALIGNED(struct cpuinfo_x86, cpu_info);
int skip_ioapic_setup;
struct smp_ops smp_ops;
void irq_ctx_init(int cpu) { note("irq stacks " + cpu_str(cpu)); }
void alternatives_enable_smp(void) { note("alternatives smp"); }
void smp_store_boot_cpu_info(void) { note("store boot cpu info"); }
void smp_store_cpu_info(int id) { note("store cpu info " + cpu_str(id)); }
void set_cpu_sibling_map(int cpu) { note("sibling map " + cpu_str(cpu)); }
void cpu_init(void) { note("cpu init"); }
void touch_softlockup_watchdog(void) { note("watchdog"); }
// The order of the last steps shows here: not yet online, interrupts off.
void notify_cpu_starting(unsigned int cpu)
{
    bool online = cpu_online(cpu) || per_cpu(cpu_state, cpu) == CPU_ONLINE;
    note("starting " + cpu_str((int)cpu) + (online ? " online" : " offline") +
         (irqs_disabled() ? ", irqs off" : ", irqs on"));
}
void cpu_startup_entry(enum cpuhp_state state)
{
    note(state == CPUHP_ONLINE ? "idle" : "idle?");
    longjmp(idle_entered, 1);
}
void play_dead_common(void)
{
    note("dead");
    this_cpu_write(cpu_state, CPU_DEAD);
    local_irq_disable();
}
void tick_nohz_idle_enter(void) { note("tickless idle"); }
void cpu_disable_common(void) { note("disable common"); }
void xen_setup_vcpu_info_placement(void) { note("vcpu info placement"); }
smp_call_func_t host_called_func;
int host_called_wait = -1;
int smp_call_function(smp_call_func_t func, void *, int wait)
{
    host_called_func = func;
    host_called_wait = wait;
    return 0;
}
long schedule_timeout_uninterruptible(long timeout)
{
    note("sleep " + std::to_string(timeout));
    return 0;
}
}
namespace {

// The possible and present CPUs and the CPU-ID limit, put back at the end.
struct cpu_maps {
    cpu_maps() : possible(cpu_possible_bits), present(cpu_present_bits), nr(nr_cpu_ids) {}
    ~cpu_maps()
    {
        cpu_possible_bits = possible;
        cpu_present_bits = present;
        nr_cpu_ids = nr;
    }
    void set_possible(int n)
    {
        for (int cpu = 0; cpu < NR_CPUS; cpu++)
            set_cpu_possible((unsigned)cpu, cpu < n);
        nr_cpu_ids = n;
    }
    std::vector<unsigned> possible_list() const
    {
        std::vector<unsigned> r;
        unsigned cpu;
        for_each_possible_cpu(cpu)
            r.push_back(cpu);
        return r;
    }
    struct cpumask possible, present;
    int nr;
};

} // namespace

// The context a new vCPU starts from: the idle thread's stack with room for
// one frame, ring-1 kernel segments, the trap table, the GDT page made
// read-only before the hypervisor takes it, the kernel's page directory in
// its PAE CR3 form, and the two callbacks. A vCPU takes it only once.
TEST(XenSmp, FirstContextOfANewVcpu)
{
    unsigned long dir_pfn = PFN_DOWN(__pa(swapper_pg_dir));
    p2m_domain dom(dir_pfn + 1);
    xen_mock_scope mock;
    cpumask_clear(&xen_cpu_initialized_map);
    cpumask_clear(cpu_callout_mask);
    struct vcpu_guest_context seen = {};
    int initialises = 0;
    mock.m.answer = [&](const xen_mock_call &c) -> long {
        if (c.op == __HYPERVISOR_vcpu_op && c.a[0] == VCPUOP_initialise) {
            EXPECT_EQ(c.a[1], 2u);
            seen = *(const struct vcpu_guest_context *)c.a[2];
            initialises++;
        }
        return 0;
    };
    struct task_struct idle = {};
    idle.thread.sp0 = 0xc1234000;
    ASSERT_EQ(cpu_initialize_context(2, &idle), 0);
    ASSERT_EQ(initialises, 1);
    EXPECT_TRUE(cpumask_test_cpu(2, cpu_callout_mask));
    EXPECT_TRUE(cpumask_test_cpu(2, &xen_cpu_initialized_map));

    const struct cpu_user_regs &r = seen.user_regs;
    EXPECT_EQ(seen.flags, (u32)VGCF_in_kernel);
    EXPECT_EQ(r.eip, (u32)(unsigned long)cpu_bringup_and_idle);
    EXPECT_EQ(r.eflags, 0x1000u);
    EXPECT_EQ(r.cs, 0x60);
    EXPECT_EQ(r.ds, 0x7b);
    EXPECT_EQ(r.es, 0x7b);
    EXPECT_EQ(r.ss, 0x68);
    EXPECT_EQ(r.fs, 0xd8);
    EXPECT_EQ(r.gs, 0);
    EXPECT_EQ(r.esp, 0xc1234000u - 68);
    EXPECT_EQ(seen.kernel_ss, 0x68u);
    EXPECT_EQ(seen.kernel_sp, 0xc1234000u);
    EXPECT_EQ(seen.ldt_ents, 0u);
    EXPECT_EQ(seen.gdt_ents, 32u);
    EXPECT_EQ(seen.event_callback_cs, 0x60u);
    EXPECT_EQ(seen.event_callback_eip, (u32)(unsigned long)xen_hypervisor_callback);
    EXPECT_EQ(seen.failsafe_callback_cs, 0x60u);
    EXPECT_EQ(seen.failsafe_callback_eip, (u32)(unsigned long)xen_failsafe_callback);
    EXPECT_EQ(seen.ctrlreg[3], (u32)((0x50000 + dir_pfn) << 12));
    EXPECT_EQ(per_cpu(xen_cr3, 2), (unsigned long)__pa(swapper_pg_dir));
    // The trap table is this CPU's IDT converted: its end is marked.
    bool terminated = false;
    for (const auto &t : seen.trap_ctxt)
        terminated |= t.address == 0;
    EXPECT_TRUE(terminated);
    // Nothing else is set.
    for (u8 b : seen.fpu_ctxt.x)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(seen.vm_assist, 0u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(seen.debugreg[i], 0u);
        if (i != 3) {
            EXPECT_EQ(seen.ctrlreg[i], 0u);
        }
    }

    // The GDT page went read-only before the context was handed over.
    size_t ro = SIZE_MAX, init = SIZE_MAX;
    for (size_t i = 0; i < mock.m.calls.size(); i++) {
        const auto &c = mock.m.calls[i];
        if (c.op == __HYPERVISOR_update_va_mapping && c.a[0] == (unsigned long)per_cpu(gdt_page, 2).gdt &&
            !(c.a[1] & _PAGE_RW) && ro == SIZE_MAX)
            ro = i;
        if (c.op == __HYPERVISOR_vcpu_op && c.a[0] == VCPUOP_initialise)
            init = i;
    }
    EXPECT_LT(ro, init);

    // Brought up again after an unplug: no second context.
    ASSERT_EQ(cpu_initialize_context(2, &idle), 0);
    EXPECT_EQ(initialises, 1);
}

TEST(XenSmp, PaeCr3FormRotatesHighFrames)
{
    EXPECT_EQ(xen_pfn_to_cr3(0x1234), 0x1234000u);
    EXPECT_EQ(xen_pfn_to_cr3(0x123456), 0x23456001u);
}

// A context that cannot be allocated fails the bring-up and leaves the
// vCPU to be initialised at the next try.
TEST(XenSmp, ContextAllocationFailureIsReported)
{
    xen_mock_scope mock;
    cpumask_clear(&xen_cpu_initialized_map);
    struct task_struct idle = {};
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(cpu_initialize_context(1, &idle), -ENOMEM);
    host_alloc_fail_countdown = -1;
    EXPECT_FALSE(cpumask_test_cpu(1, &xen_cpu_initialized_map));
    EXPECT_TRUE(mock.m.of(__HYPERVISOR_vcpu_op).empty());
}

// The CPU maps at boot from the vCPUs the hypervisor knows (VCPUOP_is_up
// answers >= 0 for one that exists).
TEST(XenSmp, CpuMapsFromTheHypervisorsVcpus)
{
    struct start_info si = {};
    struct start_info *saved = xen_start_info;
    enum xen_domain_type saved_type = xen_domain_type;
    xen_start_info = &si;
    xen_domain_type = XEN_PV_DOMAIN;
    unsigned saved_nproc = num_processors, saved_disabled = disabled_cpus;
    struct {
        const char *what;
        bool initial;
        unsigned exists;            // bit n: vCPU n exists
        int nr_before, nr_after;
        std::vector<unsigned> possible;
    } cases[] = {
        {"initial domain without vCPUs 2 and 3: the limit two lower", true, 0x3, 4, 2, {0, 1}},
        {"initial domain with a gap: the limit keeps the last vCPU", true, 0xd, 4, 4, {0, 2, 3}},
        {"ordinary domain: every vCPU that exists becomes possible", false, 0x5, 4, 4, {0, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cpu_maps maps;
        xen_mock_scope mock;
        mock.m.answer = [&](const xen_mock_call &k) -> long {
            if (k.op == __HYPERVISOR_vcpu_op && k.a[0] == VCPUOP_is_up)
                return (c.exists >> k.a[1]) & 1 ? 0 : -ENOENT;
            return 0;
        };
        si.flags = c.initial ? SIF_INITDOMAIN : 0;
        if (c.initial) {
            maps.set_possible(c.nr_before);
            num_processors = 9;
            disabled_cpus = 3;
            xen_filter_cpu_maps();
            EXPECT_EQ(disabled_cpus, 0u);
        } else {
            maps.set_possible(0);
            nr_cpu_ids = c.nr_before;
            num_processors = 0;
            xen_fill_possible_map();
        }
        EXPECT_EQ(nr_cpu_ids, c.nr_after);
        EXPECT_EQ(maps.possible_list(), c.possible);
        EXPECT_EQ(num_processors, (unsigned)c.possible.size());
    }
    num_processors = saved_nproc;
    disabled_cpus = saved_disabled;
    xen_domain_type = saved_type;
    xen_start_info = saved;
}

// While more than one CPU is possible and more than max are, the highest
// goes; what stays is present.
TEST(XenSmp, PossibleCpusTrimmedToTheBootLimit)
{
    struct {
        unsigned max;
        std::vector<unsigned> left;
    } cases[] = {{2, {0, 1}}, {0, {0}}, {8, {0, 1, 2, 3}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max);
        cpu_maps maps;
        maps.set_possible(4);
        cpumask_clear(&cpu_present_bits);
        xen_trim_possible_cpus(c.max);
        EXPECT_EQ(maps.possible_list(), c.left);
        std::vector<unsigned> present;
        unsigned cpu;
        for_each_present_cpu(cpu)
            present.push_back(cpu);
        EXPECT_EQ(present, c.left);
    }
}

// The APIC senders take native vectors; one without a Xen IPI is logged
// and sends nothing.
TEST(XenSmp, IpiVectorsMapToXenIpis)
{
    host_cpus cpus(1);
    struct {
        int vector;
        int ipi;
    } cases[] = {
        {RESCHEDULE_VECTOR, XEN_RESCHEDULE_VECTOR},
        {CALL_FUNCTION_VECTOR, XEN_CALL_FUNCTION_VECTOR},
        {CALL_FUNCTION_SINGLE_VECTOR, XEN_CALL_FUNCTION_SINGLE_VECTOR},
        {IRQ_WORK_VECTOR, XEN_IRQ_WORK_VECTOR},
        {0xf7, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vector);
        xen_evtchn_scope events;
        u64 since = log_next_seq;
        xen_send_IPI_mask(cpumask_of(0), c.vector);
        std::string log = host_log_since(since);
        if (c.ipi < 0) {
            EXPECT_TRUE(xen_evtchn.ipis.empty());
            EXPECT_NE(log.find("xen: vector 0xf7 is not implemented"), std::string::npos) << log;
        } else {
            ASSERT_EQ(xen_evtchn.ipis.size(), 1u);
            EXPECT_EQ(xen_evtchn.ipis[0], std::make_pair(0u, c.ipi));
            EXPECT_EQ(log, "");
        }
    }
}


namespace {

const char *vcpu_op_name(unsigned long cmd)
{
    switch (cmd) {
    case VCPUOP_initialise: return "initialise";
    case VCPUOP_up: return "up";
    case VCPUOP_down: return "down";
    case VCPUOP_is_up: return "is up";
    case VCPUOP_register_runstate_memory_area: return "run-state area";
    default: return "other";
    }
}

// A paravirtual domain of four vCPUs with CPU 0 online, run by a scripted
// hypervisor that logs each vCPU operation and yield. A vCPU it was asked
// to start runs the guest's start (cpu_bringup, as that CPU) at the yield
// given, as if the hypervisor had scheduled it then; each yield lets a
// second of system time pass. Static per-CPU variables have one copy on the
// host, so each case brings up one CPU (1), and its records count for all.
struct pv_smp {
    pv_smp()
        : dom(PFN_DOWN(__pa(swapper_pg_dir)) + 1), possible(cpu_possible_bits),
          present(cpu_present_bits), online(cpu_online_bits), nr(nr_cpu_ids),
          type(xen_domain_type), saved_vcpu(per_cpu(xen_vcpu, 0)),
          preempt(host_preempt_count)
    {
        xen_domain_type = XEN_PV_DOMAIN;
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            set_cpu_possible((unsigned)cpu, cpu < 4);
            set_cpu_present((unsigned)cpu, cpu < 4);
            set_cpu_online((unsigned)cpu, cpu == 0);
        }
        nr_cpu_ids = 4;
        per_cpu(xen_vcpu, 0) = &vcpu;
        vcpu.time.system_time = 5000000000ULL;
        cpumask_clear(&xen_cpu_initialized_map);
        cpumask_set_cpu(0, &xen_cpu_initialized_map);
        cpumask_clear(cpu_callout_mask);
        xen_features[XENFEAT_supervisor_mode_kernel] = 0;
        // The fast system-call callback a new CPU registers.
        set_cpu_cap(&boot_cpu_data, X86_FEATURE_SEP);
        // Nothing bound by an earlier case counts here.
        xen_smp_intr_free(1);
        xen_teardown_timer(1);
        xen_evtchn = {};
        xen_evtchn.answer = [this](const xen_evtchn_binding &b) -> int {
            note("bind " + b.name);
            return !refuse_bind.empty() && b.name == refuse_bind ? -ENOSPC : 0;
        };
        mock.m.answer = [this](const xen_mock_call &c) { return hypervisor(c); };
        xen_smp_log.clear();
        host_warn_count = 0;
        live = host_live_allocs;
    }
    ~pv_smp()
    {
        host_alloc_fail_countdown = -1;
        xen_smp_intr_free(1);
        xen_teardown_timer(1);
        xen_evtchn = {};
        per_cpu(xen_vcpu, 0) = saved_vcpu;
        cpu_possible_bits = possible;
        cpu_present_bits = present;
        cpu_online_bits = online;
        nr_cpu_ids = nr;
        xen_domain_type = type;
        host_preempt_count = preempt;
        local_irq_enable();
        clear_cpu_cap(&boot_cpu_data, X86_FEATURE_SEP);
    }

    long hypervisor(const xen_mock_call &c)
    {
        if (c.op == __HYPERVISOR_vcpu_op) {
            int cpu = (int)c.a[1];
            note(std::string("vcpu ") + vcpu_op_name(c.a[0]) + " " + cpu_str(cpu));
            switch (c.a[0]) {
            case VCPUOP_initialise:
                return refuse_initialise;
            case VCPUOP_up:
                mask_at_up = vcpu.evtchn_upcall_mask;
                state_at_up = per_cpu(cpu_state, cpu);
                if (refuse_up)
                    return refuse_up;
                starting = cpu;
                return 0;
            case VCPUOP_down:
                if (starts_when_stopped && starting >= 0)
                    run_vcpu();
                starting = -1;
                return refuse_down;
            case VCPUOP_is_up:
                return is_up ? is_up() : 0;
            }
            return 0;
        }
        if (c.op == __HYPERVISOR_callback_op) {
            note("callback op");
            return 0;
        }
        if (c.op == __HYPERVISOR_sched_op && c.a[0] == SCHEDOP_yield) {
            note("yield");
            yields++;
            vcpu.time.system_time += 1000000000ULL;
            // A wait without an end gets one here, and fails its case.
            if (starting >= 0 && (yields == starts_at_yield || yields == 1000))
                run_vcpu();
        }
        return 0;
    }
    void run_vcpu()
    {
        host_on_cpu on(starting);
        starting = -1;
        local_irq_disable();
        cpu_bringup();
    }
    std::vector<std::string> bindings_of(unsigned cpu) const
    {
        std::vector<std::string> r;
        for (const auto &b : xen_evtchn.of_cpu(cpu))
            r.push_back(b.name);
        return r;
    }

    p2m_domain dom;
    xen_mock_scope mock;
    struct vcpu_info vcpu {};
    struct task_struct idle {};
    long refuse_initialise = 0, refuse_up = 0, refuse_down = 0;
    std::string refuse_bind;
    std::function<long()> is_up;
    int starting = -1;          // the vCPU started and not yet running
    int starts_at_yield = 1;
    bool starts_when_stopped = false;
    int yields = 0;
    int mask_at_up = -1, state_at_up = -1;
    int live;
    struct cpumask possible, present, online;
    int nr;
    enum xen_domain_type type;
    struct vcpu_info *saved_vcpu;
    int preempt;
};

const std::vector<std::string> NEW_CPU_STARTS = {
    "cpu init", "watchdog", "callback op", "store cpu info 1", "sibling map 1",
    "starting 1 offline, irqs off"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// CPU 1 as the hotplug core leaves it after an unplug: offline, its vCPU
// down and its interrupts and timer freed.
void unplug_cpu1()
{
    set_cpu_online(1, false);
    per_cpu(cpu_state, 1) = CPU_DEAD;
    xen_cpu_die(1);
}

} // namespace

// A first bring-up hands the vCPU its context, binds the CPU's timer and
// IPIs, starts it with events masked and waits, yielding, until the new CPU
// reported itself online; the new CPU does its part with interrupts off
// until it is online. After an unplug the vCPU is only started again.
TEST(XenSmpUp, FirstAndLaterBringUp)
{
    pv_smp f;
    f.idle.thread.sp0 = 0xc1234000;
    const std::vector<std::string> up = {
        "alternatives smp", "bind resched1", "bind callfunc1", "bind debug1",
        "bind callfuncsingle1", "bind irqwork1", "vcpu up 1", "yield"};
    const std::vector<std::string> before = {"irq stacks 1", "vcpu run-state area 1", "bind timer1"};
    ASSERT_EQ(xen_cpu_up(1, &f.idle), 0);
    EXPECT_EQ(xen_smp_log, (before + std::vector<std::string>{"vcpu initialise 1"} + up + NEW_CPU_STARTS));
    EXPECT_EQ(f.mask_at_up, 1);
    EXPECT_EQ(f.state_at_up, CPU_UP_PREPARE);
    EXPECT_TRUE(cpu_online(1));
    EXPECT_EQ(per_cpu(cpu_state, 1), CPU_ONLINE);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(per_cpu(current_task, 1), &f.idle);
    EXPECT_TRUE(cpumask_test_cpu(1, cpu_callout_mask));
    EXPECT_TRUE(cpumask_test_cpu(1, &xen_cpu_initialized_map));
    for (const auto &b : xen_evtchn.of_cpu(1)) {
        if (b.name != "timer1") {
            EXPECT_EQ(b.flags, 0xc00u) << b.name;
        }
    }

    unplug_cpu1();
    EXPECT_TRUE(xen_evtchn.of_cpu(1).empty());
    xen_smp_log.clear();
    f.yields = 0;
    ASSERT_EQ(xen_cpu_up(1, &f.idle), 0);
    EXPECT_EQ(xen_smp_log, before + up + NEW_CPU_STARTS);
    EXPECT_EQ(host_warn_count, 0);
    EXPECT_EQ(xen_evtchn.bad_unbinds, 0);
}

// The hypervisor refusing to take the context or to start the vCPU leaves
// the guest nothing sound to go on with.
TEST(XenSmpUp, RefusedContextOrStartIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "fast");     // no re-exec under the 32-bit emulator
    for (bool context : {true, false}) {
        SCOPED_TRACE(context ? "context refused" : "start refused");
        pv_smp f;
        (context ? f.refuse_initialise : f.refuse_up) = -EINVAL;
        EXPECT_DEATH(xen_cpu_up(1, &f.idle), "BUG at .*smp_pv.cpp");
    }
}

// A bring-up that fails before the vCPU starts returns the error and leaves
// nothing bound or allocated for the CPU, so that a later try starts clean:
// each allocation failing in turn (the timer's name alone is not needed),
// and each IPI binding refused.
TEST(XenSmpUp, FailedBringUpLeavesNothingBehind)
{
    struct run {
        std::string what;
        int alloc_countdown;    // -1: none fails
        std::string refuse;     // a binding the event layer refuses
        int rc;
    };
    std::vector<run> runs;
    // Allocations in order: the timer's name, the context, the five IPI names.
    for (int n = 0; n <= 7; n++)
        runs.push_back({"allocation " + std::to_string(n) + " fails", n, "", n < 7 ? -ENOMEM : 0});
    for (const char *name : {"resched1", "callfunc1", "debug1", "callfuncsingle1", "irqwork1"})
        runs.push_back({std::string("binding ") + name + " refused", -1, name, -ENOSPC});
    for (const auto &r : runs) {
        SCOPED_TRACE(r.what);
        pv_smp f;
        f.refuse_bind = r.refuse;
        host_alloc_fail_countdown = r.alloc_countdown;
        int rc = xen_cpu_up(1, &f.idle);
        host_alloc_fail_countdown = -1;
        EXPECT_EQ(rc, r.rc);
        if (rc == 0) {
            EXPECT_EQ(f.bindings_of(1), (std::vector<std::string>{"timer1", "resched1", "callfunc1",
                                                                  "debug1", "callfuncsingle1",
                                                                  "irqwork1"}));
            continue;
        }
        EXPECT_TRUE(f.bindings_of(1).empty());
        EXPECT_EQ(xen_evtchn.bad_unbinds, 0);
        EXPECT_EQ(host_live_allocs, f.live);
        EXPECT_FALSE(cpumask_test_cpu(1, cpu_callout_mask));
        EXPECT_FALSE(cpu_online(1));
        EXPECT_TRUE(f.mock.m.of(__HYPERVISOR_sched_op).empty());
        for (const auto &l : xen_smp_log)
            EXPECT_NE(l, "vcpu up 1");
        // A vCPU that never took its context takes it at the next try.
        bool context_given = r.alloc_countdown > 1 || r.alloc_countdown < 0;
        EXPECT_EQ(cpumask_test_cpu(1, &xen_cpu_initialized_map), context_given);
    }
}

// A started vCPU that never reports itself online is waited for only ten
// seconds of the hypervisor's time: then it is taken down again and the
// bring-up fails with nothing left bound. One that gets there while being
// stopped is started again and counts as up.
TEST(XenSmpUp, VcpuThatNeverComesUpIsTakenDownAgain)
{
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "online while being stopped" : "never runs");
        pv_smp f;
        f.starts_at_yield = 0;      // not at any yield
        f.starts_when_stopped = late;
        u64 since = log_next_seq;
        int rc = xen_cpu_up(1, &f.idle);
        std::string log = host_log_since(since);
        EXPECT_GE(f.yields, 10);
        EXPECT_LE(f.yields, 11);
        std::vector<std::string> tail(xen_smp_log.end() - 2, xen_smp_log.end());
        if (!late) {
            EXPECT_EQ(rc, -EIO);
            EXPECT_EQ(tail, (std::vector<std::string>{"yield", "vcpu down 1"}));
            EXPECT_NE(log.find("xen: CPU1 did not come up"), std::string::npos) << log;
            EXPECT_TRUE(f.bindings_of(1).empty());
            EXPECT_FALSE(cpumask_test_cpu(1, cpu_callout_mask));
            EXPECT_FALSE(cpu_online(1));
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(tail, (std::vector<std::string>{"starting 1 offline, irqs off", "vcpu up 1"}));
            EXPECT_EQ(f.bindings_of(1).size(), 6u);
            EXPECT_TRUE(cpu_online(1));
        }
    }
}

// The new vCPU's own start, from its first instruction: its set-up, the
// fast system-call callbacks unless the kernel runs in ring 0, online with
// preemption off, then the idle loop.
TEST(XenSmpUp, NewCpuStartsAndEntersIdle)
{
    for (bool ring0 : {false, true}) {
        SCOPED_TRACE(ring0 ? "supervisor-mode kernel" : "ring-1 kernel");
        pv_smp f;
        xen_features[XENFEAT_supervisor_mode_kernel] = ring0;
        per_cpu(cpu_state, 1) = CPU_UP_PREPARE;
        int preempt = host_preempt_count;
        {
            host_on_cpu on(1);
            local_irq_disable();
            if (!setjmp(idle_entered))
                cpu_bringup_and_idle();
        }
        xen_features[XENFEAT_supervisor_mode_kernel] = 0;
        std::vector<std::string> want = NEW_CPU_STARTS + std::vector<std::string>{"idle"};
        if (ring0)
            want.erase(want.begin() + 2);
        EXPECT_EQ(xen_smp_log, want);
        EXPECT_TRUE(cpu_online(1));
        EXPECT_EQ(per_cpu(cpu_state, 1), CPU_ONLINE);
        EXPECT_FALSE(irqs_disabled());
        EXPECT_EQ(host_preempt_count, preempt + 1);
    }
}

// The dying CPU marks itself dead and takes its vCPU down; started again,
// it continues there with the new CPU's start and the idle loop's tickless
// state. A vCPU the hypervisor keeps running would come back online behind
// the unplug: that refusal is fatal.
TEST(XenSmpDown, PlayDeadAndComeBack)
{
    {
        pv_smp f;
        set_cpu_online(1, true);
        set_cpu_online(1, false);     // the hotplug core took it out
        host_on_cpu on(1);
        xen_play_dead();
        EXPECT_EQ(xen_smp_log, (std::vector<std::string>{"dead", "vcpu down 1"} + NEW_CPU_STARTS +
                                std::vector<std::string>{"tickless idle"}));
        EXPECT_TRUE(cpu_online(1));
    }
    GTEST_FLAG_SET(death_test_style, "fast");
    pv_smp f;
    f.refuse_down = -EINVAL;
    EXPECT_DEATH(
        {
            host_on_cpu on(1);
            xen_play_dead();
        },
        "BUG at .*smp_pv.cpp");
}

// The CPU doing the unplug waits while the hypervisor reports the vCPU up,
// a tenth of a second at a time; an error means there is no vCPU to wait
// for. One that stays up is given ten seconds and keeps its interrupts. An
// HVM guest does not ask.
TEST(XenSmpDown, DyingVcpuIsWaitedForBounded)
{
    struct {
        const char *what;
        bool pv;
        std::vector<long> is_up;    // the answers in turn; the last repeats
        size_t sleeps;
        bool freed;
    } cases[] = {
        {"up twice, then down", true, {1, 1, 0}, 2, true},
        {"no such vCPU", true, {-ENOENT}, 0, true},
        {"stays up", true, {1}, 100, false},
        {"HVM guest", false, {1}, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pv_smp f;
        if (!c.pv)
            xen_domain_type = XEN_HVM_DOMAIN;
        ASSERT_EQ(xen_smp_intr_init(1), 0);
        xen_setup_timer(1);
        size_t asked = 0;
        f.is_up = [&]() -> long {
            // A wait without an end gets one here, and fails its case.
            if (++asked > 1000)
                return 0;
            return c.is_up[(asked < c.is_up.size() ? asked : c.is_up.size()) - 1];
        };
        xen_smp_log.clear();
        u64 since = log_next_seq;
        xen_cpu_die(1);
        std::string log = host_log_since(since);
        size_t sleeps = 0;
        for (const auto &l : xen_smp_log)
            if (l == "sleep 25")
                sleeps++;
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(f.bindings_of(1).empty(), c.freed);
        EXPECT_EQ(log.find("xen: CPU1 did not go down") != std::string::npos, !c.freed) << log;
        EXPECT_EQ(xen_evtchn.bad_unbinds, 0);
    }
}

// Stopping the other CPUs: each takes its vCPU down offline; a vCPU that
// comes back from that has nowhere to go.
TEST(XenSmpDown, StopOtherCpus)
{
    host_called_func = nullptr;
    xen_stop_other_cpus(1);
    EXPECT_EQ(host_called_func, &stop_self);
    EXPECT_EQ(host_called_wait, 1);

    GTEST_FLAG_SET(death_test_style, "fast");
    pv_smp f;
    set_cpu_online(1, true);
    f.mock.m.answer = [](const xen_mock_call &c) -> long {
        if (c.op == __HYPERVISOR_vcpu_op && c.a[0] == VCPUOP_down)
            ::fprintf(stderr, "vCPU %lu down while %s\n", c.a[1], cpu_online(1) ? "online" : "offline");
        return 0;
    };
    EXPECT_DEATH(
        {
            host_on_cpu on(1);
            stop_self(nullptr);
        },
        "vCPU 1 down while offline\n.*BUG at .*smp_pv.cpp");
}

// CPU 0 cannot be unplugged; another CPU goes through the common steps.
TEST(XenSmpDown, CpuDisable)
{
    for (int cpu : {0, 1}) {
        SCOPED_TRACE(cpu);
        xen_smp_log.clear();
        host_on_cpu on(cpu);
        EXPECT_EQ(xen_cpu_disable(), cpu == 0 ? -EBUSY : 0);
        EXPECT_EQ(xen_smp_log, cpu == 0 ? std::vector<std::string>{}
                                        : std::vector<std::string>{"disable common"});
    }
}

// At boot: CPU 0's own records and IPIs, it alone initialised, the
// possible CPUs cut to the limit and all of them present. The options that
// turn the I/O APIC off cannot work here.
TEST(XenSmpBoot, PrepareCpus)
{
    {
        pv_smp f;
        xen_smp_intr_free(0);
        cpumask_clear(&xen_cpu_initialized_map);
        cpumask_set_cpu(3, &xen_cpu_initialized_map);
        cpumask_clear(&cpu_present_bits);
        xen_smp_prepare_cpus(2);
        EXPECT_EQ(xen_smp_log, (std::vector<std::string>{"store boot cpu info", "sibling map 0",
                                                         "bind resched0", "bind callfunc0",
                                                         "bind debug0", "bind callfuncsingle0",
                                                         "bind irqwork0"}));
        EXPECT_EQ(cpumask_weight(&xen_cpu_initialized_map), 1u);
        EXPECT_TRUE(cpumask_test_cpu(0, &xen_cpu_initialized_map));
        EXPECT_EQ(cpumask_weight(cpu_possible_mask), 2u);
        EXPECT_EQ(cpumask_weight(cpu_present_mask), 2u);
        xen_smp_intr_free(0);
    }
    GTEST_FLAG_SET(death_test_style, "fast");
    struct {
        unsigned max;
        const char *message;
    } cases[] = {
        {0, "The nosmp parameter is incompatible with Xen; use Xen dom0_max_vcpus=1 parameter"},
        {2, "The noapic parameter is incompatible with Xen"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max);
        pv_smp f;
        skip_ioapic_setup = 1;
        EXPECT_DEATH(xen_smp_prepare_cpus(c.max), c.message);
        skip_ioapic_setup = 0;
    }
}

// The operation table a paravirtual guest runs on.
TEST(XenSmpBoot, OperationTable)
{
    const struct smp_ops &ops = xen_smp_ops;
    EXPECT_EQ(ops.smp_prepare_boot_cpu, &xen_smp_prepare_boot_cpu);
    EXPECT_EQ(ops.smp_prepare_cpus, &xen_smp_prepare_cpus);
    EXPECT_EQ(ops.smp_cpus_done, &xen_smp_cpus_done);
    EXPECT_EQ(ops.stop_other_cpus, &xen_stop_other_cpus);
    EXPECT_EQ(ops.smp_send_reschedule, &xen_smp_send_reschedule);
    EXPECT_EQ(ops.cpu_up, &xen_cpu_up);
    EXPECT_EQ(ops.cpu_disable, &xen_cpu_disable);
    EXPECT_EQ(ops.cpu_die, &xen_cpu_die);
    EXPECT_EQ(ops.play_dead, &xen_play_dead);
    EXPECT_EQ(ops.send_call_func_ipi, &xen_smp_send_call_function_ipi);
    EXPECT_EQ(ops.send_call_func_single_ipi, &xen_smp_send_call_function_single_ipi);
}

// The boot CPU's preparation: on CPU 0 only; a PV guest makes the start-up
// GDT page writable again unless its page tables are writable anyway, and
// places every CPU's vcpu_info record.
TEST(XenSmpBoot, PrepareBootCpu)
{
    struct {
        const char *what;
        enum xen_domain_type type;
        bool writable_tables;
        bool gdt_made_writable;
        std::vector<std::string> log;
    } cases[] = {
        {"PV", XEN_PV_DOMAIN, false, true, {"native boot cpu", "vcpu info placement"}},
        {"PV, writable page tables", XEN_PV_DOMAIN, true, false,
         {"native boot cpu", "vcpu info placement"}},
        {"HVM", XEN_HVM_DOMAIN, false, false, {"native boot cpu"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pv_smp f;
        struct start_info si = {};
        struct start_info *saved = xen_start_info;
        xen_start_info = &si;
        xen_domain_type = c.type;
        xen_features[XENFEAT_writable_page_tables] = c.writable_tables;
        xen_smp_prepare_boot_cpu();
        xen_features[XENFEAT_writable_page_tables] = 0;
        xen_start_info = saved;
        EXPECT_EQ(xen_smp_log, c.log);
        bool made_writable = false;
        for (const auto &k : f.mock.m.of(__HYPERVISOR_update_va_mapping))
            made_writable |= k.a[0] == (unsigned long)per_cpu(gdt_page, 0).gdt && (k.a[1] & _PAGE_RW);
        EXPECT_EQ(made_writable, c.gdt_made_writable);
    }
    GTEST_FLAG_SET(death_test_style, "fast");
    pv_smp f;
    EXPECT_DEATH(
        {
            host_on_cpu on(1);
            xen_smp_prepare_boot_cpu();
        },
        "BUG at .*smp.cpp");
}
