// Delay accounting: a blocked task's block-I/O and swap-in counters, the
// run-queue delay the scheduler keeps, saturating totals, and the basic
// accounting fields of a statistics record.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/ktest_threads.h>
#include <tovra/delayacct.h>
#include <tovra/tsacct_kern.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/preempt.h>
#include <tovra/delay.h>
#include <tovra/cred.h>
#include <tovra/completion.h>
#include <tovra/pid_namespace.h>
#include <tovra/user_namespace.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <uapi/tovra/taskstats.h>

namespace {

struct io_sleeper {
    bool swapin;
    struct completion ready;
};

// Sleeps once in an I/O wait until woken, then waits to be stopped.
int io_sleeper_fn(void *arg)
{
    auto *s = (io_sleeper *)arg;
    if (s->swapin)
        delayacct_set_flag(DELAYACCT_PF_SWAPIN);
    set_current_state(TASK_UNINTERRUPTIBLE);
    complete(&s->ready);
    io_schedule();
    delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
    return wait_for_stop();
}

struct delays {
    u64 blkio, swapin;
    u32 blkio_count, swapin_count;
};

delays read_delays(struct task_struct *t)
{
    spin_guard g(&t->delays->lock);
    return { t->delays->blkio_delay, t->delays->swapin_delay, t->delays->blkio_count,
             t->delays->swapin_count };
}

} // namespace

KTEST(delayacct, blocked_task_counts_its_io_wait)
{
    KASSERT(delayacct_on);
    static const bool kinds[] = { false, true };
    for (bool swapin : kinds) {
        io_sleeper s = { swapin, {} };
        init_completion(&s.ready);
        struct task_struct *t = ktest_kthread_run_here(io_sleeper_fn, &s, "ktest_io");
        KASSERT(!IS_ERR(t));
        get_task_struct(t);
        wait_for_completion(&s.ready);
        wait_until_asleep(t);
        KASSERT(t->delays != nullptr);
        delays before = read_delays(t);
        KEXPECT_EQ(before.blkio_count + before.swapin_count, 0u);
        // Its wait spans at least the time we watched it asleep.
        struct timespec t0, t1;
        ktime_get_ts(&t0);
        msleep(2);
        ktime_get_ts(&t1);
        u64 watched = (u64)(((s64)t1.tv_sec - t0.tv_sec) * NSEC_PER_SEC + (t1.tv_nsec - t0.tv_nsec));
        wake_up_process(t);
        kthread_stop(t);
        delays after = read_delays(t);
        if (swapin) {
            KEXPECT_EQ(after.swapin_count, 1u);
            KEXPECT_EQ(after.blkio_count, 0u);
            KEXPECT(after.swapin >= watched, "swapin %llu ns, watched %llu", after.swapin, watched);
            KEXPECT_EQ(after.blkio, 0ull);
        } else {
            KEXPECT_EQ(after.blkio_count, 1u);
            KEXPECT_EQ(after.swapin_count, 0u);
            KEXPECT(after.blkio >= watched, "blkio %llu ns, watched %llu", after.blkio, watched);
        }
        // The /proc figure is the same sum in clock ticks.
        KEXPECT_EQ(delayacct_blkio_ticks(t), nsec_to_clock_t(after.blkio + after.swapin));

        struct taskstats ts = {};
        KEXPECT_EQ(delayacct_add_tsk(&ts, t), 0);
        KEXPECT_EQ(ts.blkio_count, (u64)after.blkio_count);
        KEXPECT_EQ(ts.blkio_delay_total, after.blkio);
        KEXPECT_EQ(ts.swapin_count, (u64)after.swapin_count);
        KEXPECT_EQ(ts.swapin_delay_total, after.swapin);
        put_task_struct(t);
    }
}

KTEST(delayacct, totals_saturate_to_zero_counts_do_not)
{
    struct taskstats ts = {};
    ts.blkio_delay_total = (u64)LLONG_MAX - 5;
    ts.blkio_count = 7;
    ts.cpu_run_virtual_total = (u64)LLONG_MAX;
    {
        spin_guard g(&current->delays->lock);
        current->delays->blkio_delay += 10;
        current->delays->blkio_count += 1;
    }
    if (current->se.sum_exec_runtime == 0)
        schedule();             // something to add to the run time
    KEXPECT_EQ(delayacct_add_tsk(&ts, current), 0);
    KEXPECT_EQ(ts.blkio_delay_total, 0ull);
    KEXPECT(ts.blkio_count > 7);
    KEXPECT_EQ(ts.cpu_run_virtual_total, 0ull);
}

namespace {

int spin_once_fn(void *)
{
    return wait_for_stop();
}

} // namespace

KTEST(delayacct, run_queue_wait_and_arrivals)
{
    // A woken thread that must wait for the CPU it is bound to.
    struct task_struct *t = kthread_create(spin_once_fn, nullptr, "ktest_rq");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    kthread_bind(t, raw_smp_processor_id());
    // Bound: it sleeps off the CPU now, its figures are stable.
    unsigned long arrivals = t->sched_info.pcount;
    unsigned long long waited = t->sched_info.run_delay;
    preempt_disable();
    wake_up_process(t);
    udelay(200);
    preempt_enable();
    wait_until_asleep(t);
    KEXPECT(t->sched_info.pcount > arrivals, "pcount %lu", t->sched_info.pcount);
    KEXPECT(t->sched_info.run_delay > waited);
    KEXPECT_EQ(t->sched_info.last_queued, 0ull);
    kthread_stop(t);
    put_task_struct(t);
}

KTEST(delayacct, basic_fields_of_a_record)
{
    struct taskstats ts = {};
    bacct_add_tsk(&init_user_ns, &init_pid_ns, &ts, current);
    KEXPECT_EQ(ts.ac_pid, (u32)task_pid_nr_ns(current, &init_pid_ns));
    KEXPECT_EQ(ts.ac_ppid, (u32)task_tgid_nr_ns(current->real_parent, &init_pid_ns));
    KEXPECT_EQ(ts.ac_uid, from_kuid_munged(&init_user_ns, current_cred()->uid));
    KEXPECT(strncmp(ts.ac_comm, current->comm, TASK_COMM_LEN) == 0);
    bool padded = true;
    for (size_t i = strlen(current->comm); i < sizeof(ts.ac_comm); i++)
        padded &= ts.ac_comm[i] == 0;
    KEXPECT(padded);
    KEXPECT_EQ(ts.ac_sched, (u8)current->policy);
}

KTEST(delayacct, long_cpu_times_do_not_wrap)
{
    // A sleeping thread: nothing charges it time while its figures are set.
    struct task_struct *t = kthread_create(spin_once_fn, nullptr, "ktest_cpu");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    wait_until_asleep(t);
    unsigned long saved[4] = { t->utime, t->stime, t->utimescaled, t->stimescaled };
    // About 2.2 hours of user time, and a sum of both beyond 32 bits.
    t->utime = 2000000;
    t->stime = 0xfffffff0UL;
    t->utimescaled = 3000000;
    t->stimescaled = 0xfffffff0UL;
    struct taskstats ts = {};
    bacct_add_tsk(&init_user_ns, &init_pid_ns, &ts, t);
    KEXPECT_EQ(ts.ac_utime, 2000000ull * 4000);
    KEXPECT_EQ(ts.ac_stime, 0xfffffff0ull * 4000);
    KEXPECT_EQ(ts.ac_utimescaled, 3000000ull * 4000);
    KEXPECT_EQ(ts.ac_stimescaled, 0xfffffff0ull * 4000);
    struct taskstats d = {};
    delayacct_add_tsk(&d, t);
    KEXPECT_EQ(d.cpu_run_real_total, (2000000ull + 0xfffffff0ull) * TICK_NSEC);
    KEXPECT_EQ(d.cpu_scaled_run_real_total, (3000000ull + 0xfffffff0ull) * TICK_NSEC);
    // The memory integrals of hours of CPU time at 1 GiB, in MiB-µs.
    u64 saved_rss = t->acct_rss_mem1, saved_vm = t->acct_vm_mem1;
    t->acct_rss_mem1 = 262144ull * 36000000000ull;
    t->acct_vm_mem1 = 0xffffffffffffff00ull;
    struct taskstats x = {};
    xacct_add_tsk(&x, t);
    KEXPECT_EQ(x.coremem, 1024ull * 36000000000ull);
    KEXPECT_EQ(x.virtmem, 0xffffffffffffff00ull / 256);
    t->acct_rss_mem1 = saved_rss;
    t->acct_vm_mem1 = saved_vm;
    t->utime = saved[0];
    t->stime = saved[1];
    t->utimescaled = saved[2];
    t->stimescaled = saved[3];
    kthread_stop(t);
    put_task_struct(t);
}
