// The trace clocks: the counter and the global clock ordered across every
// CPU, the tick clock in hundredths of a second since boot.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/trace_clock.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/spinlock.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/slab.h>
#include <tovra/cpumask.h>

namespace {

constexpr int calls = 2000;

// State shared by the threads of one test. The counter test uses values and leaves lock, last and
// backwards alone; the global clock test does the reverse. Both count finished threads in done.
struct clock_run {
    u64 (*clock)(void);
    raw_spinlock_t lock;        // orders the calls of the global clock's check
    u64 last;                   // under lock
    int backwards;              // under lock
    u64 *values;                // calls per thread, in its call order
    atomic_t done;
    struct completion all_done;
    int threads;
};

struct thread_arg {
    clock_run *run;
    int index;
};

int counter_thread(void *p)
{
    auto *a = (thread_arg *)p;
    // Each thread fills its own slice, so the array needs no lock: index 2 starts at element 4000.
    u64 *mine = a->run->values + (size_t)a->index * calls;
    for (int i = 0; i < calls; i++)
        mine[i] = trace_clock_counter();
    // Only the thread whose increment reaches threads signals, so the completion fires once, after
    // the last reading is stored.
    if (atomic_inc_return(&a->run->done) == a->run->threads)
        complete(&a->run->all_done);
    return locking_ktest::wait_for_stop();
}

// Each value read under one lock: the clock itself must not go back
// between CPUs, whatever their local clocks say.
int global_thread(void *p)
{
    auto *a = (thread_arg *)p;
    clock_run *run = a->run;
    for (int i = 0; i < calls; i++) {
        unsigned long flags;
        // The lock covers both the reading and the comparison. Otherwise a thread could read 100,
        // be overtaken by one that reads and records 105, and then count a step back that the
        // clock never made.
        raw_spin_lock_irqsave(&run->lock, flags);
        u64 now = trace_clock_global();
        // An equal reading passes, because the global clock moves its value on only when the new
        // time is below the previous one.
        if (now < run->last)
            run->backwards++;
        run->last = now;
        raw_spin_unlock_irqrestore(&run->lock, flags);
    }
    if (atomic_inc_return(&run->done) == run->threads)
        complete(&run->all_done);
    return locking_ktest::wait_for_stop();
}

// Creates and binds all threads before waking any, then returns once they have finished and been
// stopped.
void run_on_every_cpu(clock_run *run, int (*fn)(void *), struct task_struct **tasks, thread_arg *args)
{
    int cpu, n = 0;
    for_each_online_cpu(cpu) {
        args[n] = { run, n };
        tasks[n] = kthread_create(fn, &args[n], "tclock/%d", cpu);
        if (!IS_ERR(tasks[n]))
            kthread_bind(tasks[n], (unsigned)cpu);
        n++;
    }
    // Set before the first wakeup, since finishing threads compare done with it to decide who
    // signals.
    run->threads = n;
    for (int i = 0; i < n; i++)
        if (!IS_ERR(tasks[i]))
            wake_up_process(tasks[i]);
    wait_for_completion(&run->all_done);
    // kthread_stop waits for the thread to exit, so afterwards the caller may read the results
    // without a lock and free values.
    for (int i = 0; i < n; i++)
        if (!IS_ERR(tasks[i]))
            kthread_stop(tasks[i]);
}

} // namespace

KTEST(trace_clock, counter_hands_out_each_value_once_in_call_order)
{
    static clock_run run;
    static struct task_struct *tasks[NR_CPUS];
    static thread_arg args[NR_CPUS];
    // The run is static, so it is cleared first; clearing it after init_completion would wipe the
    // completion.
    run = {};
    init_completion(&run.all_done);
    int ncpu = (int)num_online_cpus();
    run.values = (u64 *)kcalloc((size_t)ncpu * calls, sizeof(u64), GFP_KERNEL);
    KASSERT(run.values);
    u64 before = trace_clock_counter();
    run_on_every_cpu(&run, counter_thread, tasks, args);
    u64 after = trace_clock_counter();
    // The extra 1 is the closing call itself: with two CPUs and before at 10, the threads take 11
    // to 4010 and after is 4011.
    KEXPECT_EQ(after - before, (u64)ncpu * calls + 1, "nothing else counted meanwhile");
    // Strictly increasing per thread; together exactly the values between.
    int unordered = 0;
    u64 sum = 0;
    for (int t = 0; t < ncpu; t++)
        for (int i = 0; i < calls; i++) {
            u64 v = run.values[(size_t)t * calls + i];
            if (i && v <= run.values[(size_t)t * calls + i - 1])
                unordered++;
            if (v <= before || v >= after)
                unordered++;
            // Taking off before maps the values to 1 through n, whatever the counter started at;
            // for n = 4000 they add up to 8002000.
            sum += v - before;
        }
    KEXPECT_EQ(unordered, 0);
    u64 n = (u64)ncpu * calls;
    KEXPECT_EQ(sum, n * (n + 1) / 2, "every value once");
    kfree(run.values);
}

KTEST(trace_clock, global_clock_never_goes_back_across_cpus)
{
    static clock_run run;
    static struct task_struct *tasks[NR_CPUS];
    static thread_arg args[NR_CPUS];
    run = {};
    raw_spin_lock_init(&run.lock);
    init_completion(&run.all_done);
    run_on_every_cpu(&run, global_thread, tasks, args);
    KEXPECT_EQ(run.backwards, 0);
    KEXPECT(trace_clock_global() >= run.last);
}

KTEST(trace_clock, uptime_clock_counts_hundredths_since_boot)
{
    u64 j1 = get_jiffies_64();
    u64 c = trace_clock_jiffies();
    u64 j2 = get_jiffies_64();
    // A tick may pass between the reads, so the clock is held between two bounds and not compared
    // for equality.
    KEXPECT(jiffies_64_to_clock_t(j1 - (u64)INITIAL_JIFFIES) <= c);
    KEXPECT(c <= jiffies_64_to_clock_t(j2 - (u64)INITIAL_JIFFIES));
    // Keeps both readings on one CPU, as local clocks of different CPUs need not agree.
    preempt_disable();
    u64 a = trace_clock_local(), d = trace_clock_local();
    preempt_enable();
    KEXPECT(a <= d);
}
