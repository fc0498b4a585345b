// Machine checks on a processor with error banks (the emulator's "max"):
// errors the runner injects through the emulator's monitor when a case
// prints a MONITOR_REQUEST line, found by polling on every CPU or raised as
// the exception, and records injected in software into the handler.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/console.h>
#include <tovra/cpumask.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/mce.h>
#include <x86/msr.h>
#include <x86/processor-flags.h>
#include <x86/ptrace.h>
#include <x86/segment.h>
#include <x86/traps.h>
#include <x86/syscall.h>
#include <x86/smp.h>
#include <x86/irqflags.h>
#include <tovra/jiffies.h>
#include <tovra/ktest_fs.h>
#include <tovra/syscalls.h>
#include "mce_internal.h"
#include "mce_ktest.h"

#define MONITOR_REQUEST "KTEST MONITOR"

extern "C" {
DECLARE_PER_CPU(unsigned, mce_exception_count);
extern atomic_t mce_entry;
extern unsigned long mce_need_notify;
DECLARE_PER_CPU(unsigned long, watchdog_touch_ts);
}

namespace {

constexpr u64 VAL = MCI_STATUS_VAL, UC = MCI_STATUS_UC, EN = MCI_STATUS_EN,
              ADDRV = MCI_STATUS_ADDRV, PCC = MCI_STATUS_PCC, S = MCI_STATUS_S;

// The emulator numbers its processors by their APIC ID.
void inject(unsigned int cpu, int bank, u64 status, u64 mcgstatus, u64 addr, u64 misc)
{
    printk(KERN_ERR MONITOR_REQUEST " mce %u %d 0x%llx 0x%llx 0x%llx 0x%llx\n",
           (unsigned)cpu_data(cpu).initial_apicid, bank, status, mcgstatus, addr, misc);
    console_flush_pending();
}

u64 bank_status(unsigned int cpu, int bank)
{
    u64 v = 0;
    if (rdmsrl_safe_on_cpu(cpu, MSR_IA32_MCx_STATUS(bank), &v))
        return 0;
    return v;
}

void poll_all(void *)
{
    struct mce_banks_t all;
    memset(&all, 0xff, sizeof(all));
    machine_check_poll(MCP_TIMESTAMP, &all);
}

const struct mce *find(unsigned int cpu, int bank)
{
    for (unsigned i = 0; i < mcelog.next && i < MCE_LOG_LEN; i++)
        if (mcelog.entry[i].extcpu == cpu && mcelog.entry[i].bank == bank)
            return &mcelog.entry[i];
    return nullptr;
}

} // namespace

KTEST(mce_hw, banks_are_set_up)
{
    KASSERT(mce_available(&boot_cpu_data), "run with -cpu max");
    KEXPECT(mca_cfg.banks >= 4, "banks %u", mca_cfg.banks);
    KEXPECT(mce_banks != nullptr);
    KEXPECT(machine_check_vector == do_machine_check);
    KEXPECT(read_cr4() & X86_CR4_MCE);
}

// Each CPU's banks are its own: an error put in the same bank of every CPU
// is found only by the poll on that CPU, which clears the bank.
KTEST(mce_hw, poll_finds_each_cpus_error)
{
    constexpr int bank = 2;
    KASSERT(num_online_cpus() >= 2, "run with several CPUs");
    saved_log keep;
    unsigned int cpu;
    for_each_online_cpu(cpu)
        inject(cpu, bank, VAL | EN | ADDRV | (0x100 + cpu), 0, 0x5000 + cpu * 0x1000, 0);
    for_each_online_cpu(cpu) {
        bool came = spin_until([&] { return (bank_status(cpu, bank) & VAL) != 0; }, 60);
        KASSERT(came, "no error reached CPU %u: run under tools/ktest_runner.py", cpu);
    }
    for_each_online_cpu(cpu) {
        unsigned before = READ_ONCE(mcelog.next);
        smp_call_function_single(cpu, poll_all, nullptr, 1);
        KEXPECT_EQ(READ_ONCE(mcelog.next), before + 1, "the poll on CPU %u", cpu);
        KEXPECT_EQ(bank_status(cpu, bank), 0ull, "CPU %u's bank is cleared", cpu);
    }
    for_each_online_cpu(cpu) {
        const struct mce *m = find(cpu, bank);
        KASSERT(m, "no record of CPU %u", cpu);
        KEXPECT_EQ(m->status, VAL | EN | ADDRV | (0x100 + cpu));
        KEXPECT_EQ(m->addr, 0x5000ull + cpu * 0x1000);
        KEXPECT_EQ(m->cpu, (u8)cpu);
        KEXPECT_EQ(m->apicid, (unsigned)cpu_data(cpu).initial_apicid);
        KEXPECT(m->tsc != 0, "time stamp kept");
        KEXPECT_EQ(m->mcgcap & MCG_BANKCNT_MASK, (u64)mca_cfg.banks);
    }
    // A second poll finds nothing.
    unsigned before = mcelog.next;
    on_each_cpu(poll_all, nullptr, 1);
    KEXPECT_EQ(mcelog.next, before);
}

// A signalled uncorrected error of the memory scrubber: the exception logs
// it graded action optional, clears the bank and the global status.
KTEST(mce_hw, exception_grades_action_optional)
{
    constexpr int bank = 3;
    constexpr u64 status = VAL | UC | EN | ADDRV | S | 0xc0;
    KTEST_EXPECT_REPORTS(KTEST_TAINT, 1);
    saved_log keep;
    for (auto &s : severities)
        s.covered = 0;
    unsigned int cpu = cpumask_last(cpu_online_mask);
    unsigned before = per_cpu(mce_exception_count, cpu);
    inject(cpu, bank, status, MCG_STATUS_MCIP | MCG_STATUS_RIPV, 0x7000, 0);
    bool came = spin_until([&] {
        return per_cpu(mce_exception_count, cpu) != before && atomic_read(&mce_entry) == 0 &&
               READ_ONCE(mcelog.next) > 0;
    }, 60);
    KASSERT(came, "no machine check on CPU %u: run under tools/ktest_runner.py", cpu);
    KEXPECT_EQ(per_cpu(mce_exception_count, cpu), before + 1);
    const struct mce *m = find(cpu, bank);
    KASSERT(m, "no record");
    KEXPECT_EQ(m->status, status);
    KEXPECT_EQ(m->addr, 0x7000ull);
    KEXPECT_EQ(m->mcgstatus, MCG_STATUS_MCIP | MCG_STATUS_RIPV);
    KEXPECT(m->ip != 0, "the interrupted address");
    // The empty banks grade "Invalid"; nothing graded worse than the error.
    for (auto &s : severities) {
        if (!strcmp(s.msg, "Action optional: memory scrubbing error"))
            KEXPECT_EQ(s.covered, 1);
        else if (s.sev > MCE_NO_SEVERITY)
            KEXPECT_EQ(s.covered, 0, "%s", s.msg);
    }
    KEXPECT_EQ(bank_status(cpu, bank), 0ull);
    u64 mcg = 1;
    KEXPECT_EQ(rdmsrl_safe_on_cpu(cpu, MSR_IA32_MCG_STATUS, &mcg), 0);
    KEXPECT_EQ(mcg, 0ull);
    cpu_missing = 0;
}

namespace {

// Runs the handler on this CPU over a record injected in software.
void run_injected(struct pt_regs *regs, int bank, u64 status, u64 mcgstatus)
{
    preempt_disable();
    struct mce *inj = this_cpu_ptr(&injectm);
    memset(inj, 0, sizeof(*inj));
    inj->bank = (u8)bank;
    inj->status = status;
    inj->mcgstatus = mcgstatus;
    inj->finished = 1;
    do_machine_check(regs, 0);
    inj->finished = 0;
    preempt_enable();
}

struct pt_regs frame(unsigned long cs, unsigned long flags)
{
    struct pt_regs r = {};
    r.cs = cs;
    r.ip = 0x1234;
    r.flags = flags;
    return r;
}

// No waiting for CPUs that never take the injected exception.
struct lone_handler {
    int monarch_timeout = mca_cfg.monarch_timeout;
    lone_handler() { mca_cfg.monarch_timeout = 0; }
    ~lone_handler()
    {
        mca_cfg.monarch_timeout = monarch_timeout;
        cpu_missing = 0;
    }
};

} // namespace

KTEST(mce_hw, fatal_record_reaches_fake_panic)
{
    KTEST_EXPECT_REPORTS(KTEST_TAINT, 1);
    saved_log keep;
    lone_handler lone;
    mce_fake_paniced = 0;
    fake_panic = 1;
    struct pt_regs r = frame(__KERNEL_CS, X86_EFLAGS_IF);
    ktest_console_capture cap;
    run_injected(&r, 1, VAL | EN | UC | PCC, MCG_STATUS_MCIP | MCG_STATUS_RIPV |
                 MCG_STATUS_EIPV);
    const char *out = cap.finish();
    fake_panic = 0;
    KEXPECT_EQ(mce_fake_paniced, 1);
    mce_fake_paniced = 0;
    KEXPECT(strstr(out, "mce: [Hardware Error]: Machine check: Processor context corrupt\n"),
            "%s", out);
    KEXPECT(strstr(out, "mce: [Hardware Error]: Fake kernel panic: "
                        "Fatal machine check on current CPU\n"), "%s", out);
    KEXPECT(strstr(out, "mce: [Hardware Error]: CPU "), "the record is printed: %s", out);
    KASSERT(mcelog.next == 1u);
    KEXPECT_EQ(mcelog.entry[0].status, VAL | EN | UC | PCC);
    KEXPECT_EQ(mcelog.entry[0].ip, 0x1234ull);
    KEXPECT_EQ(mcelog.entry[0].cs, (u8)__KERNEL_CS);
}

// A CPU that waits alone for the others to call in runs out of time,
// tells the lockup detector its wait is meant, and carries on with its own
// grading.
KTEST(mce_hw, lone_caller_in_times_out_and_keeps_the_watchdog_quiet)
{
    if (num_online_cpus() < 2)
        return;
    KTEST_EXPECT_REPORTS(KTEST_TAINT, 1);
    saved_log keep;
    int monarch_timeout = mca_cfg.monarch_timeout;
    mca_cfg.monarch_timeout = 100;
    struct pt_regs r = frame(__USER_CS, X86_EFLAGS_IF);
    unsigned long touch;
    {
        // Neither the detector's timer nor its thread runs here meanwhile.
        irq_guard g;
        this_cpu_write(watchdog_touch_ts, 1ul);
        run_injected(&r, 2, VAL | EN | UC | S | 0xc0,
                     MCG_STATUS_MCIP | MCG_STATUS_RIPV | MCG_STATUS_EIPV);
        touch = this_cpu_read(watchdog_touch_ts);
    }
    mca_cfg.monarch_timeout = monarch_timeout;
    KEXPECT_EQ(cpu_missing, 1, "the others are missed");
    cpu_missing = 0;
    KEXPECT_EQ(touch, 0ul, "the wait looks like a lockup");
    KEXPECT_EQ(atomic_read(&mce_callin), 0);
    KASSERT(mcelog.next == 1u);
    KEXPECT_EQ(mcelog.entry[0].status, VAL | EN | UC | S | 0xc0);
}

// Without a restart address the interrupted user context cannot go on: an
// error below panic grade kills the task.
KTEST(mce_hw, user_context_without_restart_ip_is_killed)
{
    KTEST_EXPECT_REPORTS(KTEST_TAINT, 1);
    KASSERT(mca_cfg.ser, "the emulator's banks report software error recovery");
    saved_log keep;
    lone_handler lone;
    struct pt_regs r = frame(__USER_CS, 0);
    run_injected(&r, 2, VAL | EN | UC | S | 0xc0, MCG_STATUS_MCIP | MCG_STATUS_EIPV);
    // The exception only marks the task (sending a signal sleeps here); the
    // return to user mode sends it.
    bool early = sigismember(&current->pending.signal, SIGBUS);
    bool marked = test_thread_flag(TIF_MCE_KILL);
    if (marked)
        do_notify_resume(&r, nullptr, 1u << TIF_MCE_KILL);
    bool killed = sigismember(&current->pending.signal, SIGBUS);
    flush_signals(current);
    KEXPECT(!early, "SIGBUS sent from the exception");
    KEXPECT(marked && killed, "no SIGBUS for the interrupted task on its way back");
    KASSERT(mcelog.next == 1u);
    KEXPECT_EQ(mcelog.entry[0].cs, (u8)(__USER_CS));
}

// Sixteen corrected-error interrupts within a second put the CPU in a storm
// (fifteen do not); the poll timer's adjustment ends it once no CPU is in
// one, each change said once.
KTEST(mce_hw, cmci_storm_switches_to_polling_and_back)
{
    unsigned state15, state16, cnt17, state_short, state_end;
    int cpus16, cpus_end;
    unsigned long short_iv, long_iv;
    ktest_console_capture cap;
    const char *before;
    {
        irq_guard g;
        KASSERT(atomic_read(&cmci_storm_on_cpus) == 0);
        this_cpu_write(cmci_storm_cnt, 0u);
        // The window reaches far past the case: no host stall ends it.
        this_cpu_write(cmci_time_stamp, jiffies + 1000 * HZ);
        for (int i = 1; i <= 15; i++)
            intel_threshold_interrupt();
        state15 = this_cpu_read(cmci_storm_state);
        intel_threshold_interrupt();
        state16 = this_cpu_read(cmci_storm_state);
        cpus16 = atomic_read(&cmci_storm_on_cpus);
        // In a storm nothing more is counted.
        intel_threshold_interrupt();
        cnt17 = this_cpu_read(cmci_storm_cnt);
        short_iv = mce_intel_adjust_timer(HZ);
        state_short = this_cpu_read(cmci_storm_state);
        long_iv = mce_intel_adjust_timer(CMCI_POLL_INTERVAL);
        state_end = this_cpu_read(cmci_storm_state);
        cpus_end = atomic_read(&cmci_storm_on_cpus);
        this_cpu_write(cmci_storm_cnt, 0u);
        // The kicked timer goes back to the normal interval.
        mce_core::cancel_timer();
        mce_core::start_timer();
    }
    const char *out = cap.finish();
    KEXPECT_EQ(state15, (unsigned)CMCI_STORM_NONE, "fifteen are no storm");
    KEXPECT_EQ(state16, (unsigned)CMCI_STORM_ACTIVE, "the sixteenth is");
    KEXPECT_EQ(cpus16, 1);
    KEXPECT_EQ(cnt17, 16u);
    KEXPECT_EQ(short_iv, (unsigned long)HZ, "short intervals pass");
    KEXPECT_EQ(state_short, (unsigned)CMCI_STORM_ACTIVE);
    KEXPECT_EQ(long_iv, CMCI_POLL_INTERVAL);
    KEXPECT_EQ(state_end, (unsigned)CMCI_STORM_NONE);
    KEXPECT_EQ(cpus_end, 0);
    before = strstr(out, "CMCI storm detected: switching to poll mode\n");
    KEXPECT(before, "%s", out);
    KEXPECT(before && strstr(before, "CMCI storm subsided: switching to interrupt mode\n"),
            "%s", out);
}

// The trigger program is started with its path alone and no environment,
// each time the events are announced, from a copy of the path taken then.
KTEST(mce_hw, trigger_runs_the_helper_with_its_path)
{
    const char *log = "/tmp/mce-trigger.log";
    {
        ktest_fs::kernel_ds ds;
        sys_unlink(as_user_ptr(log));
    }
    {
        spin_guard g(&mce_helper_lock);
        strcpy(mce_helper, "/bin/umh_helper");
    }
    static char text[256];
    const char *want = "/bin/umh_helper noenv\n/bin/umh_helper noenv\n";
    for (int round = 0; round < 2; round++) {
        set_bit(0, &mce_need_notify);
        KEXPECT_EQ(mce_notify_irq(), 1);
        size_t len = (round + 1) * strlen("/bin/umh_helper noenv\n");
        KEXPECT(sleep_until([&] {
            ssize_t n = ktest_fs::read_text(log, text, sizeof(text));
            return n >= (ssize_t)len;
        }, 30), "round %d: %s", round, text);
    }
    {
        spin_guard g(&mce_helper_lock);
        mce_helper[0] = 0;
    }
    KEXPECT(!strcmp(text, want), "%s", text);
}

namespace {

#define MCE_SYSDIR "/ktmce_sys/devices/system/machinecheck/machinecheck0/"

struct ce_race {
    struct task_struct *first;
    struct completion paused, resume;
    ssize_t first_ret, second_ret;
    atomic_t second_done;
    char interval[16];
};
ce_race cr;

void hold_ignore_ce_change(void)
{
    if (current != cr.first)
        return;
    complete(&cr.paused);
    wait_for_completion(&cr.resume);
}

int ignore_corrected_errors(void *)
{
    cr.first_ret = ktest_fs::write_text(MCE_SYSDIR "ignore_ce", "1");
    return wait_for_stop();
}

int restart_banks(void *)
{
    cr.second_ret = ktest_fs::write_text(MCE_SYSDIR "check_interval", cr.interval);
    atomic_set(&cr.second_done, 1);
    return wait_for_stop();
}

} // namespace

// A write to check_interval restarts every CPU's banks and poll timer
// while a write of 1 to ignore_ce is half-way through stopping them: the
// restart waits for it, so that no CPU polls once corrected errors are
// ignored.
KTEST(mce_hw, ignore_ce_and_a_restart_leave_no_cpu_polling)
{
    ktest_fs::mounted_fs sys("/ktmce_sys", "sysfs");
    KASSERT(sys.ok());
    KASSERT(!mca_cfg.ignore_ce);
    KASSERT(ktest_fs::read_text(MCE_SYSDIR "check_interval", cr.interval, sizeof(cr.interval)) > 0);
    init_completion(&cr.paused);
    init_completion(&cr.resume);
    atomic_set(&cr.second_done, 0);
    cr.first = kthread_create(ignore_corrected_errors, nullptr, "ktmce-ignore-ce");
    KASSERT(!IS_ERR(cr.first));
    WRITE_ONCE(mce_ignore_ce_changing_hook, hold_ignore_ce_change);
    wake_up_process(cr.first);
    wait_for_completion(&cr.paused);
    struct task_struct *second = kthread_run(restart_banks, nullptr, "ktmce-restart");
    KASSERT(!IS_ERR(second));
    locking_ktest::wait_until_blocked_on_or_done(second, &mce_sysfs_mutex.lock, &cr.second_done);
    complete(&cr.resume);
    KEXPECT(sleep_until([] { return atomic_read(&cr.second_done) != 0; }, 60));
    WRITE_ONCE(mce_ignore_ce_changing_hook, nullptr);
    kthread_stop(second);
    kthread_stop(cr.first);
    KEXPECT_EQ(cr.first_ret, 1);
    KEXPECT_EQ(cr.second_ret, (ssize_t)strlen(cr.interval));
    KEXPECT(mca_cfg.ignore_ce);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        KEXPECT(!hrtimer_active(&per_cpu(mce_timer, cpu)), "CPU %u polls corrected errors", cpu);
    KEXPECT_EQ(ktest_fs::write_text(MCE_SYSDIR "ignore_ce", "0"), 1);
    for_each_online_cpu(cpu)
        KEXPECT(hrtimer_active(&per_cpu(mce_timer, cpu)), "CPU %u does not poll again", cpu);
}

namespace {

struct bank_race {
    struct completion paused, resume;
    ssize_t first_ret, second_ret;
    atomic_t second_done;
} br;

void hold_bank_store(struct mce_bank *)
{
    complete(&br.paused);
    wait_for_completion(&br.resume);
}

int write_bank_first(void *)
{
    br.first_ret = ktest_fs::write_text(MCE_SYSDIR "bank1", "0x1111111100000000");
    return wait_for_stop();
}

int write_bank_second(void *)
{
    br.second_ret = ktest_fs::write_text(MCE_SYSDIR "bank1", "0x22222222");
    atomic_set(&br.second_done, 1);
    return wait_for_stop();
}

} // namespace

// Two writes to a bank file: the second waits until the first has put its
// value into the banks, and the banks and the file then hold the second.
KTEST(mce_hw, bank_control_writes_go_one_at_a_time)
{
    ktest_fs::mounted_fs sys("/ktmce_sys", "sysfs");
    KASSERT(sys.ok());
    KASSERT(mca_cfg.banks > 1);
    u64 old = mce_banks[1].ctl;
    init_completion(&br.paused);
    init_completion(&br.resume);
    atomic_set(&br.second_done, 0);
    struct task_struct *first = kthread_create(write_bank_first, nullptr, "ktmce-bank1");
    KASSERT(!IS_ERR(first));
    pause_point_arm arm(mce_core::bank_stored_pause, hold_bank_store, first);
    wake_up_process(first);
    wait_for_completion(&br.paused);
    struct task_struct *second = kthread_run(write_bank_second, nullptr, "ktmce-bank2");
    KASSERT(!IS_ERR(second));
    locking_ktest::wait_until_blocked_on_or_done(second, &mce_sysfs_mutex.lock, &br.second_done);
    bool through = atomic_read(&br.second_done);
    complete(&br.resume);
    KEXPECT(sleep_until([] { return atomic_read(&br.second_done) != 0; }, 60));
    kthread_stop(second);
    kthread_stop(first);
    KEXPECT(!through, "the second write went through the first one's store and restart");
    KEXPECT_EQ(br.first_ret, (ssize_t)strlen("0x1111111100000000"));
    KEXPECT_EQ(br.second_ret, (ssize_t)strlen("0x22222222"));
    char text[32] = {};
    KEXPECT(ktest_fs::read_text(MCE_SYSDIR "bank1", text, sizeof(text)) > 0);
    KEXPECT(!strcmp(text, "22222222\n"), "%s", text);
    KEXPECT_EQ(mce_banks[1].ctl, 0x22222222ull);
    char back[24];
    snprintf(back, sizeof(back), "0x%llx", old);
    KEXPECT_EQ(ktest_fs::write_text(MCE_SYSDIR "bank1", back), (ssize_t)strlen(back));
}
