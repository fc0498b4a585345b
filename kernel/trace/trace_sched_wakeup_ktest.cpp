// In-kernel tests of the wake-up latency tracers: a real-time thread of
// the top priority woken while its CPU holds off preemption for a delay
// measured on the trace clock; the recorded worst latency covers it, the
// maximum trace's header names it, a threshold decides alone, and the
// deadline-only tracer leaves it alone. The thread stops tracing as soon
// as it runs, so no later measurement can replace its trace. The latency
// histograms against the same delay, a late timer and their files.
#include <tovra/trace.h>
#include <tovra/ftrace.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/latency_hist.h>
#include <tovra/pid_namespace.h>
#include <tovra/hrtimer.h>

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
    // Back on nop, the maximum buffer is gone.
    KEXPECT(!global_trace.allocated_snapshot);
}

// --- Latency histograms ---------------------------------------------------------------

namespace {

constexpr const char *LH = "/ktdbg/tracing/latency_hist";

ssize_t lh_write(const char *rel, const char *text)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", LH, rel);
    return path_io(path, O_WRONLY, const_cast<char *>(text), strlen(text));
}

ssize_t lh_read(const char *rel, char *buf, size_t len)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", LH, rel);
    return read_text(path, buf, len);
}

// Every histogram off and empty before and after a case.
struct hist_clean {
    mounted_fs fs{ "/ktdbg", "debugfs" };
    hist_clean() { reset(); }
    ~hist_clean() { reset(); }
    void reset()
    {
        lh_write("enable/timerandwakeup", "0");
        lh_write("enable/wakeup", "0");
        lh_write("enable/missed_timer_offsets", "0");
        lh_write("wakeup/pid", "0");
        lh_write("missed_timer_offsets/pid", "0");
        static const char *const resets[] = { "wakeup/reset", "wakeup/sharedprio/reset",
                                              "missed_timer_offsets/reset",
                                              "timerandwakeup/reset" };
        for (const char *r : resets)
            lh_write(r, "1");
    }
    hist_clean(const hist_clean &) = delete;
    hist_clean &operator=(const hist_clean &) = delete;
};

unsigned long long samples_at_least(int type, long us)
{
    unsigned long long n = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct hist_data *h = latency_hist_data(type, cpu);
        if (!h)
            continue;
        for (long i = us; i < MAX_ENTRY_NUM; i++)
            n += h->hist_array[i];
        n += h->above_hist_bound_samples;
    }
    return n;
}

// The whole table: a sequential file hands it out a buffer at a time.
ssize_t read_whole(const char *rel, char *buf, size_t len)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", LH, rel);
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    size_t got = 0;
    ssize_t r = 0;
    {
        kernel_ds ds;
        while (got < len - 1 && (r = vfs_read(f, as_user_ptr(buf + got), len - 1 - got, &pos)) > 0)
            got += (size_t)r;
    }
    filp_close(f, nullptr);
    flush_delayed_fput();
    buf[got] = '\0';
    return r < 0 ? r : (ssize_t)got;
}

} // namespace

// Counting into the buckets and bounds, the table and the maximum's line,
// and both after a reset.
KTEST(latency_hist, table_and_maximum)
{
    hist_clean hc;
    KASSERT(hc.fs.ok());
    int cpu = 0;
    // Empty, whether never switched on (no memory yet) or reset.
    char buf[256];
    KEXPECT(lh_read("wakeup/CPU0", buf, sizeof(buf)) > 0 &&
                !strncmp(buf, "#Minimum latency: <undef> microseconds\n", 39),
            "%s", buf);
    // Switched on once, the histograms stay.
    // Following a pid no task can have, so that no real wake-up lands in
    // the table while it is on (a reset would give a switched-off table's
    // memory back).
    char nopid[16];
    snprintf(nopid, sizeof(nopid), "%d", PID_MAX_LIMIT);
    KEXPECT_EQ(lh_write("wakeup/pid", nopid), (ssize_t)strlen(nopid));
    KEXPECT_EQ(lh_write("enable/wakeup", "1"), 1);
    KEXPECT_EQ(lh_write("enable/wakeup", "0"), 1);
    KEXPECT_EQ(lh_write("wakeup/pid", "0"), 1);
    struct hist_data *h = latency_hist_data(WAKEUP_LATENCY, cpu);
    KASSERT(h);
    KEXPECT(lh_read("wakeup/max_latency-CPU0", buf, sizeof(buf)) > 0 && !strcmp(buf, "(none)\n"),
            "%s", buf);
    static const long values[] = { 5, 5, 7, 10240, -1 };
    for (long v : values)
        latency_hist(WAKEUP_LATENCY, cpu, v, 0, 1500000000ull, current);
    // Types without histograms, and impossible CPUs, are ignored.
    latency_hist(IRQSOFF_LATENCY, cpu, 5, 0, 0, current);
    latency_hist(WAKEUP_LATENCY, NR_CPUS, 5, 0, 0, current);
    // A line of 24 bytes per bucket and the header.
    constexpr size_t table_size = 24 * MAX_ENTRY_NUM + 1024;
    struct vbuf {
        char *p = (char *)vmalloc(table_size);
        ~vbuf() { vfree(p); }
    } tb;
    KASSERT(tb.p);
    char *table = tb.p;
    KASSERT(read_whole("wakeup/CPU0", table, table_size) > 0);
    static const char *const lines[] = {
        "#Minimum latency: -1 microseconds\n#Average latency: 2051 microseconds\n"
        "#Maximum latency: 10240 microseconds\n#Total samples: 5\n"
        "#There are 1 samples lower than 0 microseconds.\n"
        "#There are 1 samples greater or equal than 10240 microseconds.\n"
        "#usecs\t         samples\n     0\t               0\n",
        "\n     5\t               2\n     6\t               0\n     7\t               1\n",
        "\n 10239\t               0\n",
    };
    for (const char *l : lines)
        KEXPECT(strstr(table, l), "%.40s", l);
    KEXPECT(atomic_read(&h->hist_mode) == 1);
    char want[128];
    snprintf(want, sizeof(want), "%d %d 10240 (0) %s <- %d %d %s 1.500000\n", current->pid,
             MAX_RT_PRIO - 1 - current->prio, current->comm, current->pid,
             MAX_RT_PRIO - 1 - current->prio, current->comm);
    KEXPECT(lh_read("wakeup/max_latency-CPU0", buf, sizeof(buf)) > 0 && !strcmp(buf, want), "%s",
            buf);
    KEXPECT_EQ(lh_write("wakeup/reset", "1"), 1);
    KEXPECT(lh_read("wakeup/max_latency-CPU0", buf, sizeof(buf)) > 0 && !strcmp(buf, "(none)\n"),
            "%s", buf);
    KASSERT(read_whole("wakeup/CPU0", table, table_size) > 0);
    KEXPECT(strstr(table, "#Minimum latency: <undef> microseconds\n#Average latency: <undef> "
                          "microseconds\n#Maximum latency: <undef> microseconds\n"
                          "#Total samples: 0\n"));
}

// A reader in the middle of the table pauses counting into it; closing or
// reading to the end lets counting go on.
KTEST(latency_hist, reading_pauses_counting)
{
    hist_clean hc;
    KASSERT(hc.fs.ok());
    KEXPECT_EQ(lh_write("enable/wakeup", "1"), 1);
    KEXPECT_EQ(lh_write("enable/wakeup", "0"), 1);
    struct hist_data *h = latency_hist_data(WAKEUP_LATENCY, 0);
    KASSERT(h);
    struct file *f = filp_open("/ktdbg/tracing/latency_hist/wakeup/CPU0", O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    char buf[64];
    loff_t pos = 0;
    {
        kernel_ds ds;
        KEXPECT_EQ(vfs_read(f, as_user_ptr(buf), sizeof(buf), &pos), (ssize_t)sizeof(buf));
    }
    // A real wake-up may have counted while the switch was on: counts from
    // here on, with the switch off, are ours alone.
    const unsigned long long before = h->total_samples;
    latency_hist(WAKEUP_LATENCY, 0, 3, 0, 0, current);
    KEXPECT_EQ(h->total_samples, before);
    filp_close(f, nullptr);
    flush_delayed_fput();
    latency_hist(WAKEUP_LATENCY, 0, 3, 0, 0, current);
    KEXPECT_EQ(h->total_samples, before + 1);
}

// A reader that paused a histogram which was then given back (a reset while
// switched off) and made again leaves the new one alone when it reads on
// to the end and closes, whether the new one came back at the old address
// or not: counting into it is not paused, and one later reader pauses it.
KTEST(latency_hist, a_reader_of_a_given_back_histogram_leaves_the_new_one_alone)
{
    hist_clean hc;
    KASSERT(hc.fs.ok());
    constexpr size_t chunk = 4096;
    struct kbuf {
        char *p = (char *)kmalloc(chunk, GFP_KERNEL);
        ~kbuf() { kfree(p); }
    } b;
    KASSERT(b.p);
    int reused = 0;
    for (int round = 0; round < 3; round++) {
        KEXPECT_EQ(lh_write("enable/wakeup", "1"), 1);
        KEXPECT_EQ(lh_write("enable/wakeup", "0"), 1);
        struct hist_data *old = latency_hist_data(WAKEUP_LATENCY, 0);
        KASSERT(old);
        struct file *f = filp_open("/ktdbg/tracing/latency_hist/wakeup/CPU0", O_RDONLY, 0);
        KASSERT(!IS_ERR(f));
        loff_t pos = 0;
        {
            kernel_ds ds;
            KEXPECT_EQ(vfs_read(f, as_user_ptr(b.p), 64, &pos), (ssize_t)64);
        }
        KEXPECT_EQ(atomic_read(&old->hist_mode), 0, "round %d: the reader pauses it", round);
        KEXPECT_EQ(lh_write("wakeup/reset", "1"), 1);
        KEXPECT(!latency_hist_data(WAKEUP_LATENCY, 0), "round %d: given back", round);
        // Freed ranges of the kernel's mappings go back to the allocator.
        vm_unmap_aliases();
        KEXPECT_EQ(lh_write("enable/wakeup", "1"), 1);
        KEXPECT_EQ(lh_write("enable/wakeup", "0"), 1);
        struct hist_data *h = latency_hist_data(WAKEUP_LATENCY, 0);
        KASSERT(h);
        reused += h == old;
        ssize_t r;
        {
            kernel_ds ds;
            while ((r = vfs_read(f, as_user_ptr(b.p), chunk, &pos)) > 0)
                ;
        }
        KEXPECT_EQ(r, (ssize_t)0, "round %d", round);
        filp_close(f, nullptr);
        flush_delayed_fput();
        KEXPECT_EQ(atomic_read(&h->hist_mode), 1, "round %d, %s address", round,
                   h == old ? "the old" : "a new");
        // A later reader pauses the new one and lets it go at its end.
        f = filp_open("/ktdbg/tracing/latency_hist/wakeup/CPU0", O_RDONLY, 0);
        KASSERT(!IS_ERR(f));
        pos = 0;
        {
            kernel_ds ds;
            KEXPECT_EQ(vfs_read(f, as_user_ptr(b.p), 64, &pos), (ssize_t)64);
        }
        KEXPECT_EQ(atomic_read(&h->hist_mode), 0, "round %d: a new reader pauses it", round);
        filp_close(f, nullptr);
        flush_delayed_fput();
        KEXPECT_EQ(atomic_read(&h->hist_mode), 1, "round %d", round);
    }
    printk(KERN_INFO "latency_hist: %d of 3 histograms made again at the old address\n", reused);
}

// The switches: timerandwakeup needs both others and goes off with either;
// PID filters take decimal numbers only.
KTEST(latency_hist, enable_and_pid_files)
{
    hist_clean hc;
    KASSERT(hc.fs.ok());
    char buf[64];
    KEXPECT_EQ(lh_write("enable/timerandwakeup", "1"), -EINVAL);
    KEXPECT_EQ(lh_write("enable/wakeup", "1"), 1);
    KEXPECT_EQ(lh_write("enable/timerandwakeup", "1"), -EINVAL);
    KEXPECT_EQ(lh_write("enable/missed_timer_offsets", "1"), 1);
    KEXPECT_EQ(lh_write("enable/timerandwakeup", "1"), 1);
    KEXPECT(lh_read("enable/timerandwakeup", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
    KEXPECT_EQ(lh_write("enable/wakeup", "1"), 1);      // on while on: nothing
    KEXPECT_EQ(lh_write("enable/wakeup", "x"), -EINVAL);
    KEXPECT_EQ(lh_write("enable/wakeup", "0"), 1);
    KEXPECT(lh_read("enable/timerandwakeup", buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"));
    KEXPECT(lh_read("enable/missed_timer_offsets", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
    KEXPECT_EQ(lh_write("wakeup/pid", "abc"), -EINVAL);
    KEXPECT_EQ(lh_write("wakeup/pid", "123"), 3);
    KEXPECT(lh_read("wakeup/pid", buf, sizeof(buf)) > 0 && !strcmp(buf, "123\n"));
    static char longtext[80];
    memset(longtext, '1', 70);
    KEXPECT_EQ(lh_write("missed_timer_offsets/pid", longtext), -EINVAL);
}

// The wake-up histogram holds the delay of a top-priority thread woken
// while its CPU held off preemption; a late timer of a real-time thread
// lands in the missed-timer histogram.
KTEST(latency_hist, wakeup_and_missed_timer_samples)
{
    hist_clean hc;
    KASSERT(hc.fs.ok());
    KEXPECT_EQ(lh_write("enable/wakeup", "1"), 1);
    {
        rt_sleeper rs;
        KASSERT(rs.t);
        atomic_set(&rs.s.stop_tracing, 0);
        // Only this thread is followed: a thread of the same top priority
        // (a watchdog's, say) woken during the delay would otherwise be
        // followed in its place, and this wake-up counted nowhere.
        char pid[16];
        snprintf(pid, sizeof(pid), "%d", task_pid_nr(rs.t));
        KEXPECT_EQ(lh_write("wakeup/pid", pid), (ssize_t)strlen(pid));
        // A sample goes to the shared-priority histogram when another task
        // of the same priority (a stopper or watchdog thread, say) woke or
        // ran meanwhile: either holds the delay.
        auto delayed = [] {
            return samples_at_least(WAKEUP_LATENCY, DELAY_NS / 1000) +
                   samples_at_least(WAKEUP_LATENCY_SHAREDPRIO, DELAY_NS / 1000);
        };
        unsigned long long before = delayed();
        preempt_disable();
        int cpu = smp_processor_id();
        int runs = atomic_read(&rs.s.runs);
        wake_up_process(rs.t);
        u64 t0 = ftrace_now(cpu);
        while (ftrace_now(cpu) - t0 < DELAY_NS)
            cpu_relax();
        preempt_enable();
        KASSERT(yield_until(&rs.s.runs, runs + 1));
        KEXPECT(delayed() > before);
        // Its maximum is in the table the sample went to: with a pid
        // followed, any wake-up of the waker's priority meanwhile (a
        // worker's) makes it shared.
        char name[48], buf[128], shared[128];
        snprintf(name, sizeof(name), "wakeup/max_latency-CPU%d", cpu);
        KEXPECT(lh_read(name, buf, sizeof(buf)) > 0);
        snprintf(name, sizeof(name), "wakeup/sharedprio/max_latency-CPU%d", cpu);
        KEXPECT(lh_read(name, shared, sizeof(shared)) > 0);
        KEXPECT(strcmp(buf, "(none)\n") || strcmp(shared, "(none)\n"), "%s", buf);
        KEXPECT_EQ(lh_write("wakeup/pid", "0"), 1);
    }
    KEXPECT_EQ(lh_write("enable/wakeup", "0"), 1);

    KEXPECT_EQ(lh_write("enable/missed_timer_offsets", "1"), 1);
    unsigned long long before = samples_at_least(MISSED_TIMER_OFFSETS, 0);
    // A timer that interrupts another task of the same priority (a
    // watchdog thread, say) is no sample: the thread sleeps until three
    // samples are in, however many timers that takes.
    struct task_struct *t = kthread_create([](void *) {
        sched_param sp = { MAX_RT_PRIO - 1 };
        sched_setscheduler_nocheck(current, SCHED_FIFO, &sp);
        while (!kthread_should_stop()) {
            ktime_t kt = ktime_set(0, 1000 * 1000);
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_hrtimeout(&kt, HRTIMER_MODE_REL);
        }
        return 0;
    }, nullptr, "tw_timer");
    KASSERT(!IS_ERR(t));
    wake_up_process(t);
    bool counted = sleep_until([before] {
        return samples_at_least(MISSED_TIMER_OFFSETS, 0) >= before + 3;
    }, 10);
    kthread_stop(t);
    KEXPECT(counted);
    KEXPECT_EQ(lh_write("enable/missed_timer_offsets", "0"), 1);
}
