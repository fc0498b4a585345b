// In-kernel tests of the wake-up latency tracers: a real-time thread of
// the top priority woken while its CPU holds off preemption for a delay
// measured on the trace clock; the recorded worst latency covers it, the
// maximum trace's header names it, a threshold decides alone, and the
// deadline-only tracer leaves it alone. The thread stops tracing as soon
// as it runs, so no later measurement can replace its trace.
#include <tovra/trace.h>
#include <tovra/ftrace.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched.h>
#include <tovra/slab.h>

using namespace ktest_fs;

namespace {

constexpr u64 DELAY_NS = 10 * 1000 * 1000;

struct sleeper {
    atomic_t runs;
    atomic_t stop_tracing;      // stop tracing when woken next
};

int sleeper_fn(void *arg)
{
    auto *s = (struct sleeper *)arg;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            return 0;
        }
        schedule();
        if (atomic_xchg(&s->stop_tracing, 0))
            tracing_stop();
        atomic_inc(&s->runs);
    }
}

// The top real-time priority on the caller's CPU, asleep; the caller stays
// on its CPU while the object lives.
struct rt_sleeper {
    struct sleeper s;
    struct task_struct *t = nullptr;
    rt_sleeper()
    {
        atomic_set(&s.runs, 0);
        atomic_set(&s.stop_tracing, 0);
        migrate_disable();
        t = locking_ktest::make_fifo_thread(sleeper_fn, &s, 0, "tw_rt");
        if (IS_ERR(t)) {
            t = nullptr;
            return;
        }
        get_task_struct(t);
        wake_up_process(t);
        locking_ktest::wait_until_asleep(t);
    }
    ~rt_sleeper()
    {
        if (t) {
            kthread_stop(t);
            put_task_struct(t);
        }
        migrate_enable();
    }
    rt_sleeper(const rt_sleeper &) = delete;
    rt_sleeper &operator=(const rt_sleeper &) = delete;

    // Wakes it with preemption held off for delay ns after the wake-up;
    // it stops tracing when it runs. False if it never ran.
    bool wake_after(u64 delay)
    {
        int before = atomic_read(&s.runs);
        atomic_set(&s.stop_tracing, 1);
        preempt_disable();
        int cpu = smp_processor_id();
        wake_up_process(t);
        u64 t0 = ftrace_now(cpu);
        while (ftrace_now(cpu) - t0 < delay)
            cpu_relax();
        preempt_enable();
        bool ran = yield_until(&s.runs, before + 1);
        locking_ktest::wait_until_asleep(t);
        return ran;
    }
};

struct tracer_guard {
    mounted_fs fs{ "/ktdbg", "debugfs" };
    unsigned long thresh = tracing_thresh;
    int err;
    explicit tracer_guard(const char *name)
    {
        tracing_update_buffers();
        err = tracing_set_tracer(name);
    }
    ~tracer_guard()
    {
        tracing_thresh = thresh;
        if (is_tracing_stopped())
            tracing_start();
        tracing_set_tracer("nop");
    }
    tracer_guard(const tracer_guard &) = delete;
    tracer_guard &operator=(const tracer_guard &) = delete;
};

// The latency in the maximum trace's header, or -1; the task line's pid.
long header_latency(int *pid)
{
    static char buf[4096];
    *pid = -1;
    if (read_text("/ktdbg/tracing/trace", buf, sizeof(buf)) <= 0)
        return -1;
    if (!strstr(buf, "latency trace v1.1.5 on"))
        return -1;
    const char *lat = strstr(buf, "# latency: ");
    const char *task = strstr(buf, "#    | task: tw_rt-");
    if (!lat || !task)
        return -1;
    long us = simple_strtol(lat + 11, nullptr, 10);
    *pid = (int)simple_strtol(task + 19, nullptr, 10);
    return us;
}

} // namespace

// wakeup_rt: the first measured latency is reported and covers the delay;
// the header shows it and the task; a shorter one later is not reported.
KTEST(trace_wakeup, rt_latency_covers_delay)
{
    tracer_guard g("wakeup_rt");
    KASSERT(g.err == 0, "%d", g.err);
    KASSERT(g.fs.ok());
    tracing_thresh = 0;
    rt_sleeper rs;
    KASSERT(rs.t);
    tracing_max_latency = 0;
    KASSERT(rs.wake_after(DELAY_NS));
    unsigned long worst = tracing_max_latency;
    KEXPECT(worst >= DELAY_NS, "%lu", worst);
    KEXPECT(worst < 100 * DELAY_NS, "%lu", worst);
    int pid;
    long us = header_latency(&pid);
    KEXPECT(us >= (long)(DELAY_NS / 1000) && (unsigned long)us == worst / 1000, "%ld %lu", us,
            worst);
    KEXPECT_EQ(pid, rs.t->pid);
    tracing_start();
    // Shorter: the worst stays.
    KASSERT(rs.wake_after(0));
    KEXPECT_EQ(tracing_max_latency, worst);
}

// With a threshold every latency at or above it is reported, also below
// the worst so far, and none below it.
KTEST(trace_wakeup, threshold_decides)
{
    tracer_guard g("wakeup_rt");
    KASSERT(g.err == 0, "%d", g.err);
    rt_sleeper rs;
    KASSERT(rs.t);
    tracing_thresh = 1000 * 1000 * 1000;
    tracing_max_latency = 0;
    KASSERT(rs.wake_after(DELAY_NS));
    KEXPECT_EQ(tracing_max_latency, 0ul);
    tracing_start();
    tracing_thresh = DELAY_NS / 2;
    tracing_max_latency = 1000 * 1000 * 1000;
    KASSERT(rs.wake_after(DELAY_NS));
    KEXPECT(tracing_max_latency >= DELAY_NS && tracing_max_latency < 1000 * 1000 * 1000, "%lu",
            tracing_max_latency);
}

// wakeup_dl follows deadline tasks only: a real-time wake-up is ignored;
// "wakeup" follows any task above its waker.
KTEST(trace_wakeup, modes_choose_their_tasks)
{
    {
        tracer_guard g("wakeup");
        KASSERT(g.err == 0, "%d", g.err);
        tracing_thresh = 0;
        rt_sleeper rs;
        KASSERT(rs.t);
        tracing_max_latency = 0;
        KASSERT(rs.wake_after(DELAY_NS));
        KEXPECT(tracing_max_latency >= DELAY_NS, "%lu", tracing_max_latency);
    }
    {
        tracer_guard g("wakeup_dl");
        KASSERT(g.err == 0, "%d", g.err);
        tracing_thresh = 0;
        rt_sleeper rs;
        KASSERT(rs.t);
        tracing_max_latency = 0;
        KASSERT(rs.wake_after(DELAY_NS));
        KEXPECT_EQ(tracing_max_latency, 0ul);
    }
    // All three are registered, with the maximum buffer.
    static const char *const names[] = { "wakeup", "wakeup_rt", "wakeup_dl" };
    for (const char *name : names) {
        tracer_guard g(name);
        KEXPECT_EQ(g.err, 0, "%s", name);
        KEXPECT(global_trace.current_trace->use_max_tr && global_trace.allocated_snapshot, "%s",
                name);
    }
}
