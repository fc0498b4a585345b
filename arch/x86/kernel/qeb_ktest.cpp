// The QEB guest and its clock under the simulator's QEB host (boot option
// "hvsim=qeb", named-only suite hvsim_qeb).
#include "hvsim_ktest.h"
#include "../../../kernel/ktest/uprog.h"
#include <tovra/clocksource.h>
#include <tovra/cpu.h>
#include <tovra/delay.h>
#include <tovra/kernel_stat.h>
#include <tovra/kthread.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/kstrtox.h>
#include <tovra/pid_namespace.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched.h>
#include <tovra/syscalls.h>
#include <tovra/time.h>
#include <tovra/uaccess.h>
#include <x86/apic.h>
#include <x86/hardirq.h>
#include <x86/hypervisor.h>
#include <x86/irqflags.h>
#include <x86/io_apic.h>
#include <x86/tsc.h>
#include <x86/page.h>
#include <x86/paravirt.h>
#include <x86/pvclock.h>
#include <x86/qeb_para.h>
#include <x86/rtc.h>
#include <x86/x86_init.h>

namespace {

u64 steal_ticks(int cpu)
{
    return per_cpu(kernel_cpustat, cpu).cpustat[CPUTIME_STEAL];
}

// The steal column (the eighth) of CPU 0's line in /proc/stat, or ~0 when
// the file cannot be read or has no such line.
unsigned long long proc_stat_steal_cpu0()
{
    static char buf[4096];
    struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
    if (IS_ERR_OR_NULL(mnt) || ktest_fs::read_under(mnt, "stat", buf, sizeof(buf)) <= 0)
        return ~0ULL;
    const char *l = strstr(buf, "\ncpu0 ");
    if (!l)
        return ~0ULL;
    char *p = (char *)l + 6;
    unsigned long long v = 0;
    for (int i = 0; i < 8; i++) {
        while (*p == ' ')
            p++;
        v = simple_strtoull(p, &p, 10);
    }
    return v;
}

// Lets the simulator's timer on cpu run n more times.
bool sim_ticks_pass(int cpu, unsigned long n)
{
    unsigned long t0 = hvsim::ticks(cpu);
    return sleep_until([&] { return hvsim::ticks(cpu) - t0 >= n; }, 60);
}

struct waiter {
    u32 token;
    bool preempt_off;
    atomic_t entered, done;
    unsigned long switches;
    bool switched;          // it scheduled while waiting
};

int wait_thread(void *p)
{
    auto *w = (waiter *)p;
    if (w->preempt_off)
        preempt_disable();
    w->switches = current->nvcsw + current->nivcsw;
    atomic_inc(&w->entered);
    unsigned long flags;
    local_irq_save(flags);
    qeb_async_pf_task_wait(w->token);
    local_irq_restore(flags);
    w->switched = current->nvcsw + current->nivcsw != w->switches;
    if (w->preempt_off)
        preempt_enable();
    atomic_inc(&w->done);
    return 0;
}

struct task_struct *start_waiter(waiter *w, int cpu)
{
    struct task_struct *t = kthread_create(wait_thread, w, "apf_wait/%u", w->token);
    if (IS_ERR(t))
        return t;
    kthread_bind(t, cpu);
    wake_up_process(t);
    return t;
}

void wake(u32 token)
{
    unsigned long flags;
    local_irq_save(flags);
    qeb_async_pf_task_wake(token);
    local_irq_restore(flags);
}

} // namespace

// The probe passes over another answer at the first base and finds the
// signature at the simulator's base; the feature word is the host's, and
// the guest installed itself in the tables.
KTEST(hvsim_qeb, detected_at_its_base_with_the_host_features)
{
    KASSERT(hvsim::active_mode() == hvsim::mode::qeb);
    KEXPECT(x86_hyper == &x86_hyper_qeb, "%s", x86_hyper ? x86_hyper->name : "none");
    KEXPECT_EQ(qeb_detect(), hvsim::qeb_base());
    KEXPECT_EQ(qeb_arch_para_features(), hvsim::qeb_features());
    KEXPECT(hypervisor_x2apic_available());
    KEXPECT(pv_info.paravirt_enabled == 1 && !strcmp(pv_info.name, "QEB"), "%s", pv_info.name);
    KEXPECT(pv_time_ops.steal_clock == qeb_steal_clock);
    KEXPECT(static_key_enabled(&paravirt_steal_enabled));
    KEXPECT(static_key_enabled(&paravirt_steal_rq_enabled));
    KEXPECT(no_timer_check == 1);
}

// With the new clock interface the clock is the kernel's clock source,
// scheduler clock and TSC calibration, and every online CPU registered its
// own record with the host.
KTEST(hvsim_qeb, clock_is_clocksource_sched_clock_and_calibration)
{
    KEXPECT_EQ(msr_qeb_system_time, (int)MSR_QEB_SYSTEM_TIME_NEW);
    KEXPECT_EQ(msr_qeb_wall_clock, (int)MSR_QEB_WALL_CLOCK_NEW);
    KASSERT(hv_clock != nullptr);
    KEXPECT(curr_clocksource && !strcmp(curr_clocksource->name, "qeb-clock"), "%s",
            curr_clocksource ? curr_clocksource->name : "none");
    KEXPECT(pv_time_ops.sched_clock == qeb_clock_read);
    KEXPECT(x86_platform.calibrate_tsc == qeb_get_tsc_khz);
    unsigned long khz = qeb_get_tsc_khz();
    KEXPECT(khz > tsc_khz - tsc_khz / 100 && khz < tsc_khz + tsc_khz / 100, "%lu vs %lu", khz,
            tsc_khz);
    int cpu;
    for_each_online_cpu(cpu)
        KEXPECT_EQ(hvsim::registered(MSR_QEB_SYSTEM_TIME_NEW, cpu), __pa(&hv_clock[cpu].pvti),
                   "cpu %d", cpu);
    KEXPECT_EQ(qeb_set_wallclock(nullptr), -1);
}

// The clock read on one CPU after another never goes back, across every
// online CPU, while the host rewrites the records.
KTEST(hvsim_qeb, clock_never_goes_back_across_cpus)
{
    static u64 last;
    static int backwards;
    last = qeb_clock_read();
    backwards = 0;
    for (int round = 0; round < 200; round++) {
        int cpu;
        for_each_online_cpu(cpu) {
            smp_call_function_single(cpu, [](void *) {
                u64 now = qeb_clock_read();
                if (now < last)
                    backwards++;
                last = now;
            }, nullptr, 1);
        }
    }
    KEXPECT_EQ(backwards, 0);
}

// The wall clock the host reports is the RTC's time.
KTEST(hvsim_qeb, wall_clock_is_the_hosts)
{
    struct timespec ts;
    KEXPECT_EQ(qeb_get_wallclock(&ts), 0);
    long rtc = (long)mach_get_cmos_time();
    KEXPECT(ts.tv_sec >= rtc - 2 && ts.tv_sec <= rtc + 2, "%ld vs %ld", (long)ts.tv_sec, rtc);
    KEXPECT(ts.tv_nsec >= 0 && ts.tv_nsec < NSEC_PER_SEC, "%ld", ts.tv_nsec);
}

// A stop the host reports is seen once, by the watchdog's question or by
// the clock reader, whichever looks first.
KTEST(hvsim_qeb, guest_stop_is_reported_once)
{
    // Interrupts off: any clock read on this CPU (a tick's) would see the
    // stop first.
    unsigned long flags;
    local_irq_save(flags);
    int cpu = smp_processor_id();
    hvsim::stop_guest(cpu);
    bool first = qeb_check_and_clear_guest_paused();
    bool second = qeb_check_and_clear_guest_paused();
    hvsim::stop_guest(cpu);
    qeb_clock_read();
    bool after_read = qeb_check_and_clear_guest_paused();
    local_irq_restore(flags);
    KEXPECT(first);
    KEXPECT(!second);
    KEXPECT(!after_read, "the reader cleared it");
}

// Steal time the host reports on a CPU reaches its steal counter (what
// /proc/stat prints); a host that goes back charges nothing and is
// followed from the new value.
KTEST(hvsim_qeb, steal_time_is_charged_and_a_backward_step_is_not)
{
    int cpu = 0;
    unsigned long long p0 = proc_stat_steal_cpu0();
    KASSERT(p0 != ~0ULL);
    hvsim::set_steal_per_tick(TICK_NSEC);
    u64 s0 = steal_ticks(cpu);
    KEXPECT(sleep_until([&] { return steal_ticks(cpu) >= s0 + 20; }, 60), "steal %llu -> %llu",
            (unsigned long long)s0, (unsigned long long)steal_ticks(cpu));
    unsigned long long p1 = proc_stat_steal_cpu0();
    KEXPECT(p1 != ~0ULL && p1 > p0, "/proc/stat steal %llu -> %llu", p0, p1);
    hvsim::set_steal_per_tick(0);
    // Until what the host reported is charged: the count stands still.
    u64 s1 = steal_ticks(cpu);
    for (int still = 0; still < 3;) {
        KASSERT(sim_ticks_pass(cpu, 2));
        u64 now = steal_ticks(cpu);
        still = now == s1 ? still + 1 : 0;
        s1 = now;
    }
    // Back to zero: the next ticks must not charge the wrapped difference.
    hvsim::set_steal(cpu, 0);
    KASSERT(sim_ticks_pass(cpu, 10));
    u64 s2 = steal_ticks(cpu);
    KEXPECT(s2 - s1 <= 2, "a backward step charged %llu ticks", (unsigned long long)(s2 - s1));
    // And from there steal counts again.
    hvsim::set_steal_per_tick(TICK_NSEC);
    KEXPECT(sleep_until([&] { return steal_ticks(cpu) >= s2 + 10; }, 60));
    hvsim::set_steal_per_tick(0);
}

// The host reports "not present" at a user task's fault: the task sleeps
// (the CPU runs others) until "page ready" for its token, then ends
// normally.
KTEST(hvsim_qeb, async_fault_parks_a_user_task_until_ready)
{
    hvsim::apf_arm("hello");
    pid_t pid = uprog_start("hello", nullptr);
    KASSERT(pid > 0, "%d", pid);
    bool injected = sleep_until([] { return hvsim::apf_injected_token() != 0; }, 60);
    KEXPECT(injected);
    u32 token = hvsim::apf_injected_token();
    struct task_struct *t = find_get_task_by_vpid(pid);
    KASSERT(t != nullptr);
    if (injected) {
        KEXPECT(sleep_until([&] { return READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE; }, 60),
                "state %ld", (long)t->state);
        // Parked, not finished: nothing but the host's word wakes it.
        msleep(50);
        KEXPECT_EQ((long)READ_ONCE(t->state), (long)TASK_UNINTERRUPTIBLE);
        KEXPECT(!t->exit_state);
        hvsim::apf_ready(token);
    }
    put_task_struct(t);
    int status = -1;
    long r;
    {
        kernel_ds_guard ds;
        r = sys_wait4(pid, as_user_ptr(&status), 0, nullptr);
    }
    KEXPECT_EQ(r, (long)pid);
    KEXPECT_EQ(status, 0);
}

// "Ready" before "not present" leaves a record the wait consumes at once;
// the all-token wakes every waiter of the calling CPU, in any bucket.
KTEST(hvsim_qeb, wake_ahead_and_wake_all)
{
    wake(0x1234000);
    static waiter early = { 0x1234000, false, {}, {}, 0, false };
    atomic_set(&early.done, 0);
    struct task_struct *e = start_waiter(&early, 0);
    KASSERT(!IS_ERR(e));
    KEXPECT(yield_until([] { return atomic_read(&early.done) == 1; }, 60), "the wait slept");

    static waiter ws[3] = { { 0x1000, false, {}, {}, 0, false }, { 0x2000, false, {}, {}, 0, false },
                            { 0x77777000, false, {}, {}, 0, false } };
    for (auto &w : ws) {
        atomic_set(&w.entered, 0);
        atomic_set(&w.done, 0);
        struct task_struct *t = start_waiter(&w, 0);
        KASSERT(!IS_ERR(t));
        KASSERT(yield_until([&] { return atomic_read(&w.entered) == 1; }, 60));
        locking_ktest::wait_until_asleep(t);
    }
    for (auto &w : ws)
        KEXPECT_EQ(atomic_read(&w.done), 0, "token %#x woke alone", w.token);
    {
            KASSERT(smp_processor_id() == 0);
        wake(QEB_APF_WAKE_ALL);
    }
    for (auto &w : ws)
        KEXPECT(yield_until([&] { return atomic_read(&w.done) == 1; }, 60), "token %#x", w.token);
}

// A host that gives one token to two faults: one "ready" wakes both, and
// neither waiter is taken for a record of the other.
KTEST(hvsim_qeb, one_token_for_two_waiters)
{
    static waiter two[2] = { { 0x3000, false, {}, {}, 0, false }, { 0x3000, false, {}, {}, 0, false } };
    for (auto &w : two) {
        atomic_set(&w.entered, 0);
        atomic_set(&w.done, 0);
        struct task_struct *t = start_waiter(&w, 0);
        KASSERT(!IS_ERR(t));
        KASSERT(yield_until([&] { return atomic_read(&w.entered) == 1; }, 60));
        locking_ktest::wait_until_asleep(t);
    }
    KEXPECT_EQ(atomic_read(&two[0].done) + atomic_read(&two[1].done), 0);
    wake(0x3000);
    for (auto &w : two)
        KEXPECT(yield_until([&] { return atomic_read(&w.done) == 1; }, 60));
    // Nothing of the token was left behind: a later "ready" makes a record
    // again, which the next wait consumes.
    unsigned long dropped = qeb_apf_dropped_wakes;
    wake(0x3000);
    KEXPECT_EQ(qeb_apf_dropped_wakes, dropped);
    static waiter again = { 0x3000, false, {}, {}, 0, false };
    atomic_set(&again.done, 0);
    KASSERT(!IS_ERR(start_waiter(&again, 0)));
    KEXPECT(yield_until([] { return atomic_read(&again.done) == 1; }, 60), "the record was lost");
}

// A waiter that must not sleep (preemption off) halts its CPU until the
// waker's reschedule IPI; a flood of "ready" for tokens nobody waits for
// fills the record pool and is dropped, never hangs, and a wait for one of
// the recorded tokens still returns at once.
KTEST(hvsim_qeb, halted_waiter_and_unknown_ready_flood)
{
    KASSERT(num_online_cpus() >= 2);
    static waiter h = { 0x5000, true, {}, {}, 0, false };
    atomic_set(&h.entered, 0);
    atomic_set(&h.done, 0);
    KASSERT(!IS_ERR(start_waiter(&h, 1)));
    KASSERT(yield_until([] { return atomic_read(&h.entered) == 1; }, 60));
    msleep(20);
    KEXPECT_EQ(atomic_read(&h.done), 0);
    wake(0x5000);
    KEXPECT(yield_until([] { return atomic_read(&h.done) == 1; }, 60));
    // It halted (or found the record) but never scheduled with preemption
    // off: a sleep there would also have warned.
    KEXPECT(!h.switched);

    unsigned long dropped0 = qeb_apf_dropped_wakes;
    for (u32 i = 0; i < 200; i++)
        wake(0x900000 + i * 0x1000);
    KEXPECT(qeb_apf_dropped_wakes > dropped0);
    static waiter first = { 0x900000, false, {}, {}, 0, false };
    atomic_set(&first.done, 0);
    KASSERT(!IS_ERR(start_waiter(&first, 0)));
    KEXPECT(yield_until([] { return atomic_read(&first.done) == 1; }, 60));
    // The rest of the pool goes back with the all-token of their CPU.
    wake(QEB_APF_WAKE_ALL);
    unsigned long dropped1 = qeb_apf_dropped_wakes;
    wake(0xabc000);
    KEXPECT_EQ(qeb_apf_dropped_wakes, dropped1, "the pool was not given back");
    wake(QEB_APF_WAKE_ALL);
}

// The host ends an interrupt itself and sets the skip bit: the guest's EOI
// write then leaves the APIC alone; without the bit it ends the interrupt.
KTEST(hvsim_qeb, pv_eoi_skips_what_the_host_ended)
{
    int cpu = smp_processor_id();
    KASSERT(hvsim::registered(MSR_QEB_PV_EOI_EN, cpu) != 0);
    hvsim::eoi_counts c0 = hvsim::eoi_read(cpu);
    hvsim::eoi_arm(cpu, 16);
    for (int i = 0; i < 16; i++)
        hvsim::eoi_fire();
    hvsim::eoi_counts c1 = hvsim::eoi_read(cpu);
    KEXPECT_EQ(c1.host_eois - c0.host_eois, 16UL);
    KEXPECT_EQ(c1.skipped - c0.skipped, 16UL);
    KEXPECT_EQ(c1.double_eois - c0.double_eois, 0UL);
    KEXPECT(!hvsim::eoi_in_service());
    for (int i = 0; i < 4; i++)
        hvsim::eoi_fire();
    hvsim::eoi_counts c2 = hvsim::eoi_read(cpu);
    KEXPECT_EQ(c2.host_eois, c1.host_eois);
    KEXPECT_EQ(c2.double_eois, c1.double_eois);
    KEXPECT(!hvsim::eoi_in_service(), "the guest's own EOI did not end it");
}

// A CPU that goes down gives its areas back first; when it comes up again
// it registers them and its time record anew.
KTEST(hvsim_qeb, hotplug_unregisters_and_registers)
{
    int cpu = num_online_cpus() - 1;
    KASSERT(cpu > 0);
    KASSERT(hvsim::registered(MSR_QEB_STEAL_TIME, cpu) != 0);
    {
        ktest_console_capture cap;
        KASSERT(cpu_down(cpu) == 0);
        char want[64];
        snprintf(want, sizeof(want), "Unregister pv shared memory for cpu %d", cpu);
        KEXPECT(cap.contains(want), "%s", cap.finish());
    }
    KEXPECT_EQ(hvsim::registered(MSR_QEB_STEAL_TIME, cpu), 0ULL);
    KEXPECT_EQ(hvsim::registered(MSR_QEB_ASYNC_PF_EN, cpu), 0ULL);
    KEXPECT_EQ(hvsim::registered(MSR_QEB_PV_EOI_EN, cpu), 0ULL);
    KASSERT(cpu_up(cpu) == 0);
    // The online notifier does not wait for the CPU's own set-up.
    KEXPECT(sleep_until([&] { return hvsim::registered(MSR_QEB_STEAL_TIME, cpu) != 0; }, 60));
    KEXPECT(hvsim::registered(MSR_QEB_ASYNC_PF_EN, cpu) != 0);
    KEXPECT(hvsim::registered(MSR_QEB_PV_EOI_EN, cpu) != 0);
    KEXPECT_EQ(hvsim::registered(MSR_QEB_SYSTEM_TIME_NEW, cpu), __pa(&hv_clock[cpu].pvti));
    KEXPECT(sim_ticks_pass(cpu, 3), "the host keeps the CPU's areas again");
}
