// The native idle driver: refused by the emulator's processor, and on
// processors of our own (through its hardware table) the per-model tables,
// sub-state filtering, the state limit, the MSR settings on every CPU, the
// broadcast switch and the entry routine's MONITOR/MWAIT sequence. No case
// executes MWAIT.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/cpuidle.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/tick.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <x86/irqflags.h>
#include "intel_idle.h"

namespace {

struct fake_processor {
    struct cpuinfo_x86 c;
    u32 ecx5, edx5;
    u64 pkg_cst[NR_CPUS], power_ctl[NR_CPUS];
    bool wrote_pkg_cst[NR_CPUS], wrote_power_ctl[NR_CPUS];
    int tsc_unstable;
    // Direct calls: MWAIT returns at once. Otherwise it waits as the
    // instruction would, for the monitored word or an interrupt.
    bool direct;
    bool resched_at_monitor;
    int mwaits;
    u32 hint, ecx;
    bool monitored_flags, in_broadcast;
} fk;

constexpr u64 PKG_CST_INIT = 0x1e008008ULL | (1ULL << 25) | (1ULL << 26);
constexpr u64 POWER_CTL_INIT = 0x3;

const struct cpuinfo_x86 *fake_boot_cpu(void)
{
    return &fk.c;
}

void fake_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    *eax = *ebx = *ecx = *edx = 0;
    if (leaf == 5) {
        *eax = *ebx = 64;
        *ecx = fk.ecx5;
        *edx = fk.edx5;
    }
}

u64 fake_read_msr(u32 msr)
{
    int cpu = smp_processor_id();
    return msr == 0xe2 ? fk.pkg_cst[cpu] : msr == 0x1fc ? fk.power_ctl[cpu] : 0;
}

void fake_write_msr(u32 msr, u64 val)
{
    int cpu = smp_processor_id();
    if (msr == 0xe2) {
        fk.pkg_cst[cpu] = val;
        fk.wrote_pkg_cst[cpu] = true;
    } else if (msr == 0x1fc) {
        fk.power_ctl[cpu] = val;
        fk.wrote_power_ctl[cpu] = true;
    }
}

void fake_monitor(const void *addr)
{
    if (fk.direct) {
        fk.monitored_flags = addr == &current_thread_info()->flags;
        if (fk.resched_at_monitor)
            set_tsk_need_resched(current);
    }
}

void fake_mwait(u32 eax, u32 ecx)
{
    if (fk.direct) {
        fk.mwaits++;
        fk.hint = eax;
        fk.ecx = ecx;
        fk.in_broadcast = cpumask_test_cpu(smp_processor_id(), tick_get_broadcast_oneshot_mask());
        return;
    }
    // No write to the flag word ends a halt: without the polling mark the
    // waker sends the interrupt that does.
    current_clr_polling();
    smp_mb();
    if (!need_resched()) {
        arch_safe_halt();
        local_irq_disable();
    }
    current_set_polling();
}

void fake_mark_tsc_unstable(const char *reason)
{
    if (!strcmp(reason, "TSC halts in idle states deeper than C2"))
        fk.tsc_unstable++;
}

const struct intel_idle_hw fake_hw = {
    .boot_cpu = fake_boot_cpu,
    .cpuid = fake_cpuid,
    .read_msr = fake_read_msr,
    .write_msr = fake_write_msr,
    .monitor = fake_monitor,
    .mwait = fake_mwait,
    .mark_tsc_unstable = fake_mark_tsc_unstable,
};

void set_cap(struct cpuinfo_x86 *c, unsigned int bit, bool on)
{
    if (on)
        c->x86_capability[bit / 32] |= 1u << (bit % 32);
    else
        c->x86_capability[bit / 32] &= ~(1u << (bit % 32));
}

struct model_case {
    const char *what;
    u8 vendor, family, model;
    int cpuid_level;
    bool mwait, arat, nonstop_tsc;
    u32 ecx5, edx5;
    int max_cstate;
    int ret;
    const char *names;          // the driver's states after POLL, blank-separated
    u64 pkg_cst_cleared;
    bool c1e_off;
    int tsc_unstable;
};

// The hardware table pointed at the fake processor for the object's life.
class fake_installed {
public:
    explicit fake_installed(const model_case &m)
    {
        memset(&fk, 0, sizeof(fk));
        fk.c = boot_cpu_data;
        fk.c.x86_vendor = m.vendor;
        fk.c.x86 = m.family;
        fk.c.x86_model = m.model;
        fk.c.cpuid_level = m.cpuid_level;
        set_cap(&fk.c, X86_FEATURE_MWAIT, m.mwait);
        set_cap(&fk.c, X86_FEATURE_ARAT, m.arat);
        set_cap(&fk.c, X86_FEATURE_NONSTOP_TSC, m.nonstop_tsc);
        set_cap(&fk.c, X86_FEATURE_CLFLUSH_MONITOR, false);
        fk.ecx5 = m.ecx5;
        fk.edx5 = m.edx5;
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            fk.pkg_cst[cpu] = PKG_CST_INIT;
            fk.power_ctl[cpu] = POWER_CTL_INIT;
        }
        saved_hw_ = intel_idle_hw;
        saved_max_ = max_cstate;
        intel_idle_hw = &fake_hw;
        max_cstate = m.max_cstate;
    }
    ~fake_installed()
    {
        intel_idle_hw = saved_hw_;
        max_cstate = saved_max_;
    }
    fake_installed(const fake_installed &) = delete;
    fake_installed &operator=(const fake_installed &) = delete;

private:
    const struct intel_idle_hw *saved_hw_;
    int saved_max_;
};

} // namespace

KTEST(intel_idle, refuses_the_emulated_processor)
{
    KEXPECT(!cpuidle_get_driver());
    KEXPECT_EQ(intel_idle_init(), -ENODEV);
    KEXPECT(!cpuidle_get_driver());
}

KTEST(intel_idle, tables_by_model)
{
    constexpr u32 EXT = 0x3;     // MWAIT extensions and interrupt break
    static const struct model_case cases[] = {
        { "nehalem", X86_VENDOR_INTEL, 6, 0x1a, 11, true, false, false, EXT, 0x1120, 9, 0,
          "C1-NHM C1E-NHM C3-NHM C6-NHM", (1ULL << 25) | (1ULL << 26), true, 1 },
        // The sub-state 2 of C6 is not there: that entry goes.
        { "lincroft", X86_VENDOR_INTEL, 6, 0x26, 11, true, false, true, EXT, 0x02010110, 9, 0,
          "C1E-ATM C2-ATM C4-ATM", 1ULL << 25, false, 0 },
        // C7s needs sub-state 2 of C4: skipped, the deeper ones stay.
        { "haswell", X86_VENDOR_INTEL, 6, 0x3c, 13, true, false, true, EXT, 0x11111120, 9, 0,
          "C1-HSW C1E-HSW C3-HSW C6-HSW C8-HSW C9-HSW C10-HSW", 0, true, 0 },
        { "sandy bridge, max_cstate 2", X86_VENDOR_INTEL, 6, 0x2a, 13, true, false, false, EXT,
          0x11120, 2, 0, "C1-SNB C1E-SNB", 0, true, 0 },
        { "avoton, always-running timer", X86_VENDOR_INTEL, 6, 0x4d, 13, true, true, true, EXT,
          0x02000010, 9, 0, "C1-AVN C6-AVN", 0, true, 0 },
        { "other vendor", 2, 6, 0x1a, 11, true, false, true, EXT, 0x1120, 9, -ENODEV, "", 0, false, 0 },
        { "unknown model", X86_VENDOR_INTEL, 6, 0x0f, 11, true, false, true, EXT, 0x1120, 9, -ENODEV,
          "", 0, false, 0 },
        { "no MWAIT", X86_VENDOR_INTEL, 6, 0x1a, 11, false, false, true, EXT, 0x1120, 9, -ENODEV,
          "", 0, false, 0 },
        { "CPUID level 4", X86_VENDOR_INTEL, 6, 0x1a, 4, true, false, true, EXT, 0x1120, 9, -ENODEV,
          "", 0, false, 0 },
        { "no interrupt break", X86_VENDOR_INTEL, 6, 0x1a, 11, true, false, true, 0x1, 0x1120, 9,
          -ENODEV, "", 0, false, 0 },
        { "no sub-states", X86_VENDOR_INTEL, 6, 0x1a, 11, true, false, true, EXT, 0, 9, -ENODEV,
          "", 0, false, 0 },
        { "max_cstate 0", X86_VENDOR_INTEL, 6, 0x1a, 11, true, false, true, EXT, 0x1120, 0, -EPERM,
          "", 0, false, 0 },
    };
    for (const auto &m : cases) {
        fake_installed fake(m);
        int ret = intel_idle_init();
        KEXPECT_EQ(ret, m.ret, "%s", m.what);
        if (ret) {
            KEXPECT(!cpuidle_get_driver(), "%s", m.what);
            int cpu;
            for_each_online_cpu(cpu)
                KEXPECT(!cpumask_test_cpu(cpu, tick_get_broadcast_mask()), "%s cpu %d", m.what, cpu);
            continue;
        }
        struct cpuidle_driver *drv = cpuidle_get_driver();
        KASSERT(drv && !strcmp(drv->name, "intel_idle"), "%s", m.what);
        char names[128] = "";
        for (int i = 1; i < drv->state_count; i++) {
            if (i > 1)
                strlcat(names, " ", sizeof(names));
            strlcat(names, drv->states[i].name, sizeof(names));
        }
        KEXPECT(!strcmp(names, m.names), "%s: %s", m.what, names);
        KEXPECT(!strcmp(drv->states[0].name, "POLL"), "%s", m.what);
        KEXPECT_EQ(fk.tsc_unstable, m.tsc_unstable, "%s", m.what);
        KEXPECT_EQ(lapic_timer_reliable_states, m.arat ? 0xffffffffu : 0x2u, "%s", m.what);
        int cpu;
        for_each_online_cpu(cpu) {
            KEXPECT(per_cpu(cpuidle_devices, cpu) != nullptr, "%s cpu %d", m.what, cpu);
            KEXPECT_EQ(fk.pkg_cst[cpu], PKG_CST_INIT & ~m.pkg_cst_cleared, "%s cpu %d", m.what, cpu);
            KEXPECT_EQ(fk.wrote_pkg_cst[cpu], m.pkg_cst_cleared != 0, "%s cpu %d", m.what, cpu);
            KEXPECT_EQ(fk.power_ctl[cpu], m.c1e_off ? POWER_CTL_INIT & ~2ULL : POWER_CTL_INIT,
                       "%s cpu %d", m.what, cpu);
            KEXPECT_EQ(cpumask_test_cpu(cpu, tick_get_broadcast_mask()), !m.arat, "%s cpu %d",
                       m.what, cpu);
        }
        intel_idle_exit();
        KEXPECT(!cpuidle_get_driver(), "%s", m.what);
        for_each_online_cpu(cpu) {
            KEXPECT(!per_cpu(cpuidle_devices, cpu), "%s cpu %d", m.what, cpu);
            KEXPECT(!cpumask_test_cpu(cpu, tick_get_broadcast_mask()), "%s cpu %d", m.what, cpu);
        }
    }
}

KTEST(intel_idle, nehalem_state_fields)
{
    static const struct model_case nhm = { "nehalem", X86_VENDOR_INTEL, 6, 0x1e, 11, true, false,
                                           true, 0x3, 0x1120, 9, 0, "", 0, true, 0 };
    static const struct {
        const char *desc;
        unsigned int latency, residency, flags;
    } want[] = {
        { "MWAIT 0x00", 3, 6, 0x00000001 },
        { "MWAIT 0x01", 10, 20, 0x01000001 },
        { "MWAIT 0x10", 20, 80, 0x10010001 },
        { "MWAIT 0x20", 200, 800, 0x20010001 },
    };
    fake_installed fake(nhm);
    KASSERT(intel_idle_init() == 0);
    struct cpuidle_driver *drv = cpuidle_get_driver();
    KEXPECT_EQ(drv->state_count, 5);
    for (int i = 0; i < 4 && i + 1 < drv->state_count; i++) {
        struct cpuidle_state *s = &drv->states[i + 1];
        KEXPECT(!strcmp(s->desc, want[i].desc), "%d: %s", i, s->desc);
        KEXPECT_EQ(s->exit_latency, want[i].latency, "%d", i);
        KEXPECT_EQ(s->target_residency, want[i].residency, "%d", i);
        KEXPECT_EQ(s->flags, want[i].flags, "%d", i);
        KEXPECT(s->enter == intel_idle && !s->enter_dead, "%d", i);
    }
    intel_idle_exit();
}

namespace {

// The driver's exit, run while a CPU's online notification is under way.
struct exit_runner {
    atomic_t done;
    int done_in_window;
    struct task_struct *t;
};
exit_runner er;

int run_exit(void *)
{
    intel_idle_exit();
    atomic_set(&er.done, 1);
    return locking_ktest::wait_for_stop();
}

void exit_in_window(int)
{
    struct task_struct *t = locking_ktest::run_on_another_cpu(run_exit, nullptr, "kt-idlexit");
    if (IS_ERR(t))
        return;
    er.t = t;
    locking_ktest::wait_until_blocked_or_done(t, &er.done);
    er.done_in_window = atomic_read(&er.done);
}

} // namespace

// A CPU taken offline keeps its device, and the exit takes it out of the
// framework before freeing it; an exit while a CPU comes up waits for its
// notification, which uses the device storage the exit frees.
KTEST(intel_idle, exit_and_cpu_hotplug)
{
    if (num_online_cpus() < 2)
        return;
    static const struct model_case snb = { "snb", X86_VENDOR_INTEL, 6, 0x2a, 13, true, true,
                                           true, 0x3, 0x11120, 9, 0, "", 0, true, 0 };
    unsigned int victim = cpumask_last(cpu_online_mask);
    fake_installed fake(snb);
    for (int round = 0; round < 2; round++) {
        bool during_up = round == 1;
        KASSERT(intel_idle_init() == 0);
        KASSERT(per_cpu(cpuidle_devices, victim) != nullptr);
        if (cpu_down(victim)) {
            intel_idle_exit();
            KASSERT(false, "cpu %u did not go down", victim);
        }
        if (!during_up) {
            intel_idle_exit();
            KEXPECT(!per_cpu(cpuidle_devices, victim), "cpu %u keeps a freed device", victim);
            KEXPECT_EQ(cpu_up(victim), 0);
            continue;
        }
        atomic_set(&er.done, 0);
        er.done_in_window = -1;
        er.t = nullptr;
        {
            pause_point_arm arm(intel_idle_online_pause, exit_in_window, current);
            KEXPECT_EQ(cpu_up(victim), 0);
            KEXPECT(arm.reached());
        }
        if (!er.t) {
            intel_idle_exit();
            KASSERT(false, "the exit did not start");
        }
        KEXPECT_EQ(er.done_in_window, 0, "the exit did not wait for the CPU coming up");
        KEXPECT(yield_until(&er.done, 1), "the exit never ended");
        kthread_stop(er.t);
        KEXPECT(!per_cpu(cpuidle_devices, victim));
    }
    KEXPECT(!cpuidle_get_driver());
}

// The entry routine called directly: the hint and the wake-on-interrupt
// flag reach MWAIT, states deeper than C1 hand the local timer over, and
// a reschedule seen after MONITOR keeps MWAIT from running.
KTEST(intel_idle, entry_sequence)
{
    static const struct model_case any = { "entry", X86_VENDOR_INTEL, 6, 0x1a, 11, true, false,
                                           true, 0x3, 0x1120, 9, 0, "", 0, false, 0 };
    fake_installed fake(any);
    fk.direct = true;
    static struct cpuidle_driver drv;
    static struct cpuidle_device dev;
    memset(&drv, 0, sizeof(drv));
    drv.states[1].flags = (0x00u << 24) | CPUIDLE_FLAG_TIME_VALID;
    drv.states[2].flags = (0x10u << 24) | CPUIDLE_FLAG_TIME_VALID;
    drv.states[3].flags = (0x21u << 24) | CPUIDLE_FLAG_TIME_VALID;
    drv.state_count = 4;
    unsigned int saved_reliable = lapic_timer_reliable_states;
    lapic_timer_reliable_states = 0x2;

    static const struct {
        int index;
        bool resched;
        int mwaits;
        u32 hint;
        bool broadcast;
    } cases[] = {
        { 1, false, 1, 0x00, false },
        { 2, false, 1, 0x10, true },
        { 3, false, 1, 0x21, true },
        { 1, true, 0, 0, false },
    };
    for (const auto &c : cases) {
        int ret;
        bool polling, left_broadcast;
        // A reschedule that some other CPU asks for rightly skips MWAIT:
        // that try does not count.
        for (;;) {
            fk.mwaits = 0;
            fk.hint = 0;
            fk.in_broadcast = false;
            fk.monitored_flags = false;
            fk.resched_at_monitor = c.resched;
            unsigned long flags;
            local_irq_save(flags);
            dev.cpu = (unsigned int)smp_processor_id();
            ret = intel_idle(&dev, &drv, c.index);
            polling = tsk_is_polling(current);
            left_broadcast = !cpumask_test_cpu((int)dev.cpu, tick_get_broadcast_oneshot_mask());
            bool skipped = !c.resched && fk.mwaits == 0 && need_resched();
            local_irq_restore(flags);
            if (!skipped)
                break;
            schedule();
        }
        KEXPECT_EQ(ret, c.index, "index %d", c.index);
        KEXPECT(fk.monitored_flags, "index %d", c.index);
        KEXPECT_EQ(fk.mwaits, c.mwaits, "index %d resched %d", c.index, c.resched);
        if (c.mwaits) {
            KEXPECT_EQ(fk.hint, c.hint, "index %d", c.index);
            KEXPECT_EQ(fk.ecx, 1u, "index %d", c.index);
        }
        KEXPECT_EQ(fk.in_broadcast, c.broadcast, "index %d", c.index);
        KEXPECT(!polling && left_broadcast, "index %d", c.index);
    }
    lapic_timer_reliable_states = saved_reliable;
}
