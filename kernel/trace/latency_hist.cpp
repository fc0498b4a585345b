// Latency histograms under latency_hist/ of the tracing directory: the
// wake-up latency of real-time tasks (alone and with a task of equal
// priority), the lateness of high-resolution timers that wake them, and
// both summed; per CPU, per microsecond, filled by scheduler and timer
// probes without writing trace records.
#include <trace/events/hist.h>
#include <tovra/latency_hist.h>
#include <tovra/trace.h>
#include <tovra/cpumask.h>
#include <tovra/debugfs.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/math64.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/mutex.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <trace/events/sched.h>

namespace {

// These mark a histogram without samples: the minimum starts at the largest value and the maximum
// at the smallest, so the first sample replaces both. LAT_LONG_MIN is a subtraction because
// 2147483648 does not fit a 32-bit long.
constexpr long LAT_LONG_MAX = 2147483647L;
constexpr long LAT_LONG_MIN = -2147483647L - 1;
constexpr int FIRST_TYPE = WAKEUP_LATENCY;
// The types used here run from WAKEUP_LATENCY up to, but not including, MAX_LATENCY_TYPE. Arrays
// per type are indexed by type - FIRST_TYPE, so a type has to pass type_ok before it is used as an
// index.
constexpr int NR_TYPES = MAX_LATENCY_TYPE - WAKEUP_LATENCY;

// 80 KiB each, for every possible CPU: allocated when a histogram is first
// switched on, kept after.
struct hist_data *hists[NR_TYPES][NR_CPUS];
// Moves (under alloc_mutex) each time a histogram is made: memory given
// back and made again may come back at the same address, and a reader of
// the old one must not take the new one for it.
unsigned long hist_gen[NR_TYPES][NR_CPUS];
// Guards the making, freeing and reading of histograms, and hist_gen. Where enable_mutex is needed
// as well, that one is taken first; the reverse order could deadlock against do_enable.
DEFINE_MUTEX(alloc_mutex);
// The task pair behind the largest latency of each type and CPU. It is static, so unlike the
// histogram it outlives free_hists.
DEFINE_PER_CPU(struct maxlatproc_data, maxlatproc[NR_TYPES]);

} // namespace

extern "C" {

// One switch per file in enable/. The shared-priority histogram has none: it is allocated and
// filled along with the wake-up one.
struct enable_data wakeup_latency_enabled_data = { WAKEUP_LATENCY, 0 };
struct enable_data missed_timer_offsets_enabled_data = { MISSED_TIMER_OFFSETS, 0 };
struct enable_data timerandwakeup_enabled_data = { TIMERANDWAKEUP_LATENCY, 0 };

} // extern "C"

namespace {

// The woken task whose latency is being measured on that CPU, or null. The slot owns a reference
// to the task, so whoever empties or overwrites it has to put that reference.
DEFINE_PER_CPU(struct task_struct *, wakeup_task);

} // namespace

extern "C" {

// Set when a task of equal priority was seen during the measurement, which sends the sample to the
// shared-priority histogram instead of the plain one.
DEFINE_PER_CPU(int, wakeup_sharedprio);
// Zero measures any task that qualifies; another value limits the probes to the task with that
// pid.
unsigned long wakeup_pid;
unsigned long missed_timer_offsets_pid;

} // extern "C"

namespace {

// Guards wakeup_task and wakeup_sharedprio of all CPUs, since a wake-up on one CPU can fill the
// slot of another. It is a raw lock taken with interrupts off because the probes run inside the
// scheduler, where sleeping is not allowed.
DEFINE_RAW_SPINLOCK(wakeup_lock);

bool type_ok(int type)
{
    return type >= FIRST_TYPE && type < MAX_LATENCY_TYPE;
}

void clear_maxlatproc(struct maxlatproc_data *mp)
{
    // The pid of -1 is what show_maxlatproc takes as "no maximum yet"; 0 would not do, as it is
    // the idle task's pid.
    mp->comm[0] = mp->current_comm[0] = '\0';
    mp->prio = mp->current_prio = mp->pid = mp->current_pid = -1;
    mp->latency = mp->timeroffset = -1;
    mp->timestamp = 0;
}

// The histograms of a type on every possible CPU; -ENOMEM if one is missing.
int alloc_hists(int type)
{
    // On failure the histograms already made stay in place, and the next attempt skips them and
    // goes on with the missing ones.
    mutex_guard g(&alloc_mutex);
    int cpu;
    for_each_possible_cpu(cpu) {
        if (cpu >= NR_CPUS)
            break;
        if (hists[type - FIRST_TYPE][cpu])
            continue;
        auto *h = (struct hist_data *)vzalloc(sizeof(struct hist_data));
        if (!h)
            return -ENOMEM;
        // Counting runs while hist_mode is above zero. Each pause subtracts one, so two paused
        // readers bring it to -1 and counting resumes only after both have let go.
        atomic_set(&h->hist_mode, 1);
        h->min_lat = LAT_LONG_MAX;
        h->max_lat = LAT_LONG_MIN;
        hist_gen[type - FIRST_TYPE][cpu]++;
        // The release store pairs with the acquire load in latency_hist_data: a probe that sees
        // the pointer also sees the starting values set above.
        smp_store_release(&hists[type - FIRST_TYPE][cpu], h);
    }
    return 0;
}

// A kind switched off gives its memory back at its reset: its table reads
// empty either way. No probe or reader may still hold it.
void free_hists(int type)
{
    struct hist_data *old[NR_CPUS] = {};
    {
        mutex_guard g(&alloc_mutex);
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            old[cpu] = hists[type - FIRST_TYPE][cpu];
            smp_store_release(&hists[type - FIRST_TYPE][cpu], nullptr);
        }
    }
    // The pointers are cleared first, then this waits out the probes that loaded one earlier, and
    // only then is the memory freed. Table readers are kept away by alloc_mutex and check their
    // pointer anew in l_start. vfree accepts the null entries.
    synchronize_sched();
    for (struct hist_data *h : old)
        vfree(h);
}

} // namespace

// Null means a bad type or CPU, or a histogram that is not allocated, so callers have to test the
// result.
extern "C" struct hist_data *latency_hist_data(int type, int cpu)
{
    if (!type_ok(type) || cpu < 0 || cpu >= NR_CPUS || !cpu_possible(cpu))
        return nullptr;
    return smp_load_acquire(&hists[type - FIRST_TYPE][cpu]);
}

extern "C" struct maxlatproc_data *latency_hist_maxlatproc(int type, int cpu)
{
    if (!type_ok(type) || cpu < 0 || cpu >= NR_CPUS || !cpu_possible(cpu))
        return nullptr;
    return &per_cpu(maxlatproc, cpu)[type - FIRST_TYPE];
}

// Adds one sample, in microseconds, to the histogram of a type and CPU. p is the delayed task and
// current the one it is set against; stop is the end time in nanoseconds. Without a histogram, or
// while it is paused, the sample is dropped.
extern "C" void latency_hist(int type, int cpu, long latency, long timeroffset, u64 stop,
                             struct task_struct *p)
{
    struct hist_data *my_hist = latency_hist_data(type, cpu);
    if (!my_hist)
        return;
    struct maxlatproc_data *mp = latency_hist_maxlatproc(type, cpu);
    if (atomic_read(&my_hist->hist_mode) <= 0)
        return;
    // The offset moves the covered range: with an offset of 100, a latency of -30 lands in bucket
    // 70. Minimum, maximum and sum all hold the shifted value, and l_show takes the offset off
    // again.
    latency += my_hist->offset;
    // Samples outside the buckets are counted apart, yet still enter the minimum, maximum, total
    // and average below.
    if (latency < 0)
        my_hist->below_hist_bound_samples++;
    else if (latency >= MAX_ENTRY_NUM)
        my_hist->above_hist_bound_samples++;
    else
        my_hist->hist_array[latency]++;
    // A new maximum, or the first sample since a reset, which the untouched minimum gives away.
    // This has to come before min_lat is updated.
    if (latency > my_hist->max_lat || my_hist->min_lat == LAT_LONG_MAX) {
        memcpy(mp->comm, p->comm, sizeof(mp->comm));
        memcpy(mp->current_comm, current->comm, sizeof(mp->current_comm));
        mp->pid = task_pid_nr(p);
        mp->current_pid = task_pid_nr(current);
        mp->prio = p->prio;
        mp->current_prio = current->prio;
        mp->latency = latency;
        mp->timeroffset = timeroffset;
        mp->timestamp = stop;
        my_hist->max_lat = latency;
    }
    if (latency < my_hist->min_lat)
        my_hist->min_lat = latency;
    my_hist->total_samples++;
    my_hist->accumulate_lat += latency;
}

namespace {

// --- Probes --------------------------------------------------------------------------

} // namespace

extern "C" {

// Starts a measurement when a task is woken: the task goes into the slot of its CPU with a time
// stamp, and probe_wakeup_latency_hist_stop reads both when that task is switched in.
static void probe_wakeup_latency_hist_start(void *v, struct task_struct *p, int success)
{
    struct task_struct *curr = current;
    int cpu = task_cpu(p);
    unsigned long flags;
    raw_spin_lock_irqsave(&wakeup_lock, flags);
    struct task_struct *w = per_cpu(wakeup_task, cpu);
    bool shared = (w && p->prio == w->prio) || p->prio == curr->prio;
    // With a pid set, priorities do not decide which task is taken. The shared mark is made before
    // the pid test, so another woken task of equal priority counts as well.
    if (wakeup_pid) {
        if (shared)
            per_cpu(wakeup_sharedprio, cpu) = 1;
        if ((unsigned long)task_pid_nr(p) != wakeup_pid)
            goto out;
    } else {
        // A smaller prio is more urgent. With curr->prio at 50, a woken task at 60 is ignored, one
        // at 40 is measured, and one at 50 is measured and marked shared. A recorded task of
        // higher priority keeps its slot.
        if (!rt_task(p) || (w && w->prio < p->prio) || curr->prio < p->prio)
            goto out;
        if (shared)
            per_cpu(wakeup_sharedprio, cpu) = 1;
    }
    // The slot gives up its reference to the replaced task and takes one on the new task, which
    // keeps it from being freed before the switch.
    if (w)
        put_task_struct(w);
    get_task_struct(p);
    per_cpu(wakeup_task, cpu) = p;
    p->preempt_timestamp_hist = ftrace_now(raw_smp_processor_id());
out:
    raw_spin_unlock_irqrestore(&wakeup_lock, flags);
}

// Ends a measurement at a context switch, while current is still the task being switched out. A
// sample is recorded only if the recorded task is the one coming in.
static void probe_wakeup_latency_hist_stop(void *v, struct task_struct *prev, struct task_struct *next)
{
    int cpu = task_cpu(next);
    unsigned long flags;
    raw_spin_lock_irqsave(&wakeup_lock, flags);
    struct task_struct *w = per_cpu(wakeup_task, cpu);
    if (!w)
        goto out;
    // If the recorded task is current, it is already running and there is no delay to measure; the
    // slot is just emptied.
    if (w != current) {
        // Another task comes in first. With w->prio at 50, a next at 40 drops the measurement, one
        // at 50 marks it shared, and one at 60 leaves it waiting unchanged.
        if (next != w) {
            // Overtaken: the measurement is dropped.
            if (next->prio < w->prio)
                goto out_reset;
            if (next->prio == w->prio)
                per_cpu(wakeup_sharedprio, cpu) = 1;
            goto out;
        }
        if (current->prio == w->prio)
            per_cpu(wakeup_sharedprio, cpu) = 1;
        u64 stop = ftrace_now(raw_smp_processor_id());
        // The nanosecond difference is cut to 32 signed bits, enough for about 2.1 seconds, and
        // then divided: 3500 ns gives 3 microseconds.
        long latency = (long)(s32)(stop - next->preempt_timestamp_hist) / 1000;
        if (per_cpu(wakeup_sharedprio, cpu)) {
            latency_hist(WAKEUP_LATENCY_SHAREDPRIO, cpu, latency, 0, stop, next);
            per_cpu(wakeup_sharedprio, cpu) = 0;
        } else {
            latency_hist(WAKEUP_LATENCY, cpu, latency, 0, stop, next);
            // The combined sample adds the timer's lateness left by probe_hrtimer_interrupt: a
            // timer 12 microseconds late and a wake-up of 5 give 17. Shared-priority samples do
            // not enter this histogram.
            if (timerandwakeup_enabled_data.enabled)
                latency_hist(TIMERANDWAKEUP_LATENCY, cpu, next->timer_offset + latency,
                             next->timer_offset, stop, next);
        }
    }
out_reset:
    next->timer_offset = 0;
    put_task_struct(w);
    per_cpu(wakeup_task, cpu) = nullptr;
out:
    raw_spin_unlock_irqrestore(&wakeup_lock, flags);
}

// Moves a running measurement along with its task, as the stop probe looks in the slot of the
// task's CPU at the switch.
static void probe_sched_migrate_task(void *v, struct task_struct *task, int cpu)
{
    int old_cpu = task_cpu(task);
    if (cpu == old_cpu)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&wakeup_lock, flags);
    if (task == per_cpu(wakeup_task, old_cpu)) {
        // The reference moves with the pointer, so the count of the moved task stays as it is. A
        // task displaced from the target slot loses its reference.
        per_cpu(wakeup_task, old_cpu) = nullptr;
        if (struct task_struct *other = per_cpu(wakeup_task, cpu))
            put_task_struct(other);
        per_cpu(wakeup_task, cpu) = task;
    }
    raw_spin_unlock_irqrestore(&wakeup_lock, flags);
}

// Records how late a timer fired that wakes a real-time task. A negative offset means late; one
// still in the future is skipped.
static void probe_hrtimer_interrupt(void *v, int cpu, long long offset, struct task_struct *curr,
                                    struct task_struct *task)
{
    if (offset > 0 || !task || !rt_task(task))
        return;
    // Counts only if the woken task is more urgent than the running one, or equally urgent but not
    // allowed on this CPU. Otherwise the lateness of the timer is not what holds it up.
    if (!(task->prio < curr->prio ||
          (task->prio == curr->prio && !cpumask_test_cpu(cpu, &task->cpus_allowed))))
        return;
    if (missed_timer_offsets_pid && (unsigned long)task_pid_nr(task) != missed_timer_offsets_pid)
        return;
    // An offset of -4500 ns becomes a lateness of 4 microseconds. It is also kept in the task, so
    // that the stop probe can add it to the wake-up latency.
    long latency = (long)div_s64(-offset, 1000);
    latency_hist(MISSED_TIMER_OFFSETS, cpu, latency, latency, ftrace_now(cpu), task);
    task->timer_offset = latency;
}

} // extern "C"

namespace {

// --- Switching on and off ------------------------------------------------------------

void drop_wakeup_tasks()
{
    unsigned long flags;
    raw_spin_lock_irqsave(&wakeup_lock, flags);
    int cpu;
    for_each_online_cpu(cpu) {
        if (struct task_struct *t = per_cpu(wakeup_task, cpu))
            put_task_struct(t);
        per_cpu(wakeup_task, cpu) = nullptr;
        per_cpu(wakeup_sharedprio, cpu) = 0;
    }
    raw_spin_unlock_irqrestore(&wakeup_lock, flags);
}

// Attaches all four probes or none: a failure takes off those already attached and returns the
// error, so do_enable can leave the switch as it was.
int enable_wakeup_probes()
{
    int ret = register_trace_sched_wakeup(probe_wakeup_latency_hist_start, nullptr);
    if (ret) {
        pr_info("wakeup trace: Couldn't assign probe_wakeup_latency_hist_start to "
                "trace_sched_wakeup\n");
        return ret;
    }
    // A newly created task is first woken through its own tracepoint, so the same start probe is
    // attached there too.
    ret = register_trace_sched_wakeup_new(probe_wakeup_latency_hist_start, nullptr);
    if (ret) {
        pr_info("wakeup trace: Couldn't assign probe_wakeup_latency_hist_start to "
                "trace_sched_wakeup_new\n");
        goto undo_wakeup;
    }
    ret = register_trace_sched_switch(probe_wakeup_latency_hist_stop, nullptr);
    if (ret) {
        pr_info("wakeup trace: Couldn't assign probe_wakeup_latency_hist_stop to "
                "trace_sched_switch\n");
        goto undo_wakeup_new;
    }
    ret = register_trace_sched_migrate_task(probe_sched_migrate_task, nullptr);
    if (ret) {
        pr_info("wakeup trace: Couldn't assign probe_sched_migrate_task to "
                "trace_sched_migrate_task\n");
        unregister_trace_sched_switch(probe_wakeup_latency_hist_stop, nullptr);
        goto undo_wakeup_new;
    }
    return 0;
// The labels fall through: entering here removes both wake-up probes, while undo_wakeup removes
// just the first.
undo_wakeup_new:
    unregister_trace_sched_wakeup_new(probe_wakeup_latency_hist_start, nullptr);
undo_wakeup:
    unregister_trace_sched_wakeup(probe_wakeup_latency_hist_start, nullptr);
    return ret;
}

// The order matters: emptying the slots while a probe could still run would let it store a task
// again, whose reference nobody would then put.
void disable_wakeup_probes()
{
    unregister_trace_sched_wakeup(probe_wakeup_latency_hist_start, nullptr);
    unregister_trace_sched_wakeup_new(probe_wakeup_latency_hist_start, nullptr);
    unregister_trace_sched_switch(probe_wakeup_latency_hist_stop, nullptr);
    unregister_trace_sched_migrate_task(probe_sched_migrate_task, nullptr);
    // No probe may still hold a task it took.
    synchronize_sched();
    drop_wakeup_tasks();
}

// A decimal number of at most 63 bytes from user space.
template <typename T>
int number_from_user(user_ptr<const char> ubuf, size_t cnt, T *val)
{
    char buf[64];
    // 63 bytes leave room for the terminator; 64 are refused instead of cut short, which would
    // yield a different number.
    if (cnt >= sizeof(buf))
        return -EINVAL;
    if (copy_from_user(buf, ubuf, cnt))
        return -EFAULT;
    buf[cnt] = '\0';
    // T(-1) < T(0) holds just for signed types, so a long is parsed with its sign, while for an
    // unsigned long a negative number is an error.
    if constexpr (sizeof(T) == sizeof(long) && T(-1) < T(0)) {
        return kstrtol(buf, 10, (long *)val);
    } else {
        return kstrtoul(buf, 10, (unsigned long *)val);
    }
}

DEFINE_MUTEX(enable_mutex);

} // namespace

extern "C" {

// Any number but zero switches on. The order is memory, then probes, then the flag. Switching off
// keeps the histograms, so they can be read until a reset.
static ssize_t do_enable(struct file *file, user_ptr<const char> ubuf, size_t cnt, loff_t *ppos)
{
    auto *ed = (struct enable_data *)file->private_data;
    long enable;
    if (int ret = number_from_user(ubuf, cnt, &enable))
        return ret;
    // Concurrent writers would attach the probes twice.
    mutex_guard g(&enable_mutex);
    // Writing the state that already holds succeeds without doing anything, which keeps the probes
    // from being attached a second time.
    if (!!enable == !!ed->enabled)
        return (ssize_t)cnt;
    if (enable) {
        switch (ed->latency_type) {
        case WAKEUP_LATENCY:
            // Memory comes before the probes, as latency_hist drops samples that have no
            // histogram. The combined one is made here as well, because its own switch allocates
            // nothing.
            if (alloc_hists(WAKEUP_LATENCY) || alloc_hists(WAKEUP_LATENCY_SHAREDPRIO) ||
                alloc_hists(TIMERANDWAKEUP_LATENCY))
                return -ENOMEM;
            if (int ret = enable_wakeup_probes())
                return ret;
            break;
        case MISSED_TIMER_OFFSETS:
            if (alloc_hists(MISSED_TIMER_OFFSETS) || alloc_hists(TIMERANDWAKEUP_LATENCY))
                return -ENOMEM;
            if (int ret = register_trace_hrtimer_interrupt(probe_hrtimer_interrupt, nullptr)) {
                pr_info("wakeup trace: Couldn't assign probe_hrtimer_interrupt to "
                        "trace_hrtimer_interrupt\n");
                return ret;
            }
            break;
        case TIMERANDWAKEUP_LATENCY:
            // The sum needs both parts, so both switches have to be on first. There is no probe to
            // attach: the stop probe tests this flag itself.
            if (!wakeup_latency_enabled_data.enabled ||
                !missed_timer_offsets_enabled_data.enabled)
                return -EINVAL;
            break;
        default:
            break;
        }
    } else {
        switch (ed->latency_type) {
        case WAKEUP_LATENCY:
            disable_wakeup_probes();
            // Without wake-up samples there is no sum, so the combined switch goes off too; the
            // same holds for the timer probe below.
            timerandwakeup_enabled_data.enabled = 0;
            break;
        case MISSED_TIMER_OFFSETS:
            unregister_trace_hrtimer_interrupt(probe_hrtimer_interrupt, nullptr);
            // After this wait no timer probe is still running that could touch a histogram.
            synchronize_sched();
            timerandwakeup_enabled_data.enabled = 0;
            break;
        default:
            break;
        }
    }
    // Reached only on success, so a failed attempt leaves the old state standing.
    ed->enabled = (int)enable;
    return (ssize_t)cnt;
}

static ssize_t show_enable(struct file *file, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    auto *ed = (struct enable_data *)file->private_data;
    char buf[64];
    int r = snprintf(buf, sizeof(buf), "%d\n", ed->enabled);
    return simple_read_from_buffer(user_ptr<void>(ubuf), cnt, ppos, buf, (size_t)r);
}

// private_data points at wakeup_pid or missed_timer_offsets_pid, depending on the file; one
// handler serves both. Writing 0 lifts the limit.
static ssize_t do_pid(struct file *file, user_ptr<const char> ubuf, size_t cnt, loff_t *ppos)
{
    unsigned long pid;
    if (int ret = number_from_user(ubuf, cnt, &pid))
        return ret;
    *(unsigned long *)file->private_data = pid;
    return (ssize_t)cnt;
}

static ssize_t show_pid(struct file *file, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    char buf[64];
    int r = snprintf(buf, sizeof(buf), "%lu\n", *(unsigned long *)file->private_data);
    return simple_read_from_buffer(user_ptr<void>(ubuf), cnt, ppos, buf, (size_t)r);
}

static ssize_t show_maxlatproc(struct file *file, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    auto *mp = (struct maxlatproc_data *)file->private_data;
    if (mp->pid == -1 || mp->current_pid == -1)
        return simple_read_from_buffer(user_ptr<void>(ubuf), cnt, ppos, "(none)\n", 7);
    constexpr size_t strmaxlen = 96;
    char *buf = (char *)kmalloc(strmaxlen, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    // Rounded to the microsecond, as the trace's own time stamps.
    u64 usecs = div_u64(mp->timestamp + 500, 1000);
    u32 rem;
    // A stamp of 1234567890 ns rounds to 1234568 microseconds, which splits into 1 and 234568 and
    // prints as 1.234568.
    unsigned long long secs = div_u64_rem(usecs, USEC_PER_SEC, &rem);
    // Priorities are turned round for the reader: a prio of 0 prints as MAX_RT_PRIO - 1, so here
    // the larger number is the more urgent. The delayed task stands before the arrow, the one that
    // was current after it.
    int r = snprintf(buf, strmaxlen, "%d %d %ld (%ld) %s <- %d %d %s %lu.%06lu\n", mp->pid,
                     MAX_RT_PRIO - 1 - mp->prio, mp->latency, mp->timeroffset, mp->comm,
                     mp->current_pid, MAX_RT_PRIO - 1 - mp->current_prio, mp->current_comm,
                     (unsigned long)secs, (unsigned long)rem);
    // snprintf returns the length the full text would have had, which can exceed the buffer.
    // Without the cap the copy would read past its end.
    if (r > (int)strmaxlen - 1)
        r = (int)strmaxlen - 1;
    ssize_t ret = simple_read_from_buffer(user_ptr<void>(ubuf), cnt, ppos, buf, (size_t)r);
    kfree(buf);
    return ret;
}

} // extern "C"

namespace {

void hist_reset(struct hist_data *hist)
{
    // Stops the counting during the clearing. Being a counter, it keeps the pause of a reader
    // intact: the increment at the end undoes this step alone. The offset is not reset.
    atomic_dec(&hist->hist_mode);
    memset(hist->hist_array, 0, sizeof(hist->hist_array));
    hist->below_hist_bound_samples = 0;
    hist->above_hist_bound_samples = 0;
    hist->min_lat = LAT_LONG_MAX;
    hist->max_lat = LAT_LONG_MIN;
    hist->total_samples = 0;
    hist->accumulate_lat = 0;
    atomic_inc(&hist->hist_mode);
}

} // namespace

extern "C" {

// Any write resets, whatever its content. A kind that is off gives its memory back; otherwise the
// counts are cleared in place.
static ssize_t latency_hist_reset(struct file *file, user_ptr<const char> ubuf, size_t cnt,
                                  loff_t *ppos)
{
    int type = (int)(long)file->private_data;
    bool on;
    {
        mutex_guard g(&enable_mutex);
        // The shared-priority type has no switch and falls to the wake-up one, whose probes fill
        // it.
        on = type == MISSED_TIMER_OFFSETS ? missed_timer_offsets_enabled_data.enabled
             : type == TIMERANDWAKEUP_LATENCY ? timerandwakeup_enabled_data.enabled
                                              : wakeup_latency_enabled_data.enabled;
        // The combined histogram stays while wake-up is on: only switching wake-up or the timer
        // kind on allocates it, so its own switch would later find no memory.
        if (!on && (type != TIMERANDWAKEUP_LATENCY || !wakeup_latency_enabled_data.enabled))
            free_hists(type);
    }
    // Under alloc_mutex: a reset of the kind switched off meanwhile could
    // give the memory back while this one clears it.
    mutex_guard g(&alloc_mutex);
    int cpu;
    for_each_online_cpu(cpu) {
        // Null after free_hists above; then just the record of the maximum is left to clear.
        if (struct hist_data *hist = latency_hist_data(type, cpu))
            hist_reset(hist);
        clear_maxlatproc(latency_hist_maxlatproc(type, cpu));
    }
    return (ssize_t)cnt;
}

} // extern "C"

namespace {

// --- Reading a histogram --------------------------------------------------------------

// One reader: the histogram (none while it was never switched on), which
// making of it, and whether this reader has paused it.
struct hist_reader {
    long id;                    // type * NR_CPUS + cpu
    struct hist_data *hist;
    unsigned long gen;
    bool paused;
};

struct hist_data *reader_hist(struct hist_reader *r)
{
    // The id packs type and CPU into one number. With NR_CPUS at 8, type 5 on CPU 3 is 43, and 43
    // / 8 gives 5, 43 % 8 gives 3.
    return latency_hist_data((int)(r->id / NR_CPUS), (int)(r->id % NR_CPUS));
}

unsigned long reader_gen(struct hist_reader *r)
{
    lockdep_assert_held(&alloc_mutex);
    return hist_gen[r->id / NR_CPUS - FIRST_TYPE][r->id % NR_CPUS];
}

// Under alloc_mutex: the histogram the reader holds is still the current one.
bool reader_current(struct hist_reader *r)
{
    // A reader without a histogram stays current until one is made; its generation is not
    // compared.
    return reader_hist(r) == r->hist && (!r->hist || reader_gen(r) == r->gen);
}

// Stands in for a missing histogram, so the table still prints in full, with "<undef>" in the
// header and zero counts.
const struct hist_data empty_hist = { {}, 0, LAT_LONG_MAX, LAT_LONG_MIN, 0, 0, 0, 0, {} };

// Undoes the reader's own pause, once: with the flag cleared, a second call does nothing. Callers
// hold alloc_mutex and have checked that the histogram is current.
void resume(struct hist_reader *r)
{
    if (r->paused && r->hist) {
        r->paused = false;
        atomic_inc(&r->hist->hist_mode);
    }
}

// The table is read under alloc_mutex, from start to stop.
void *l_start(struct seq_file *m, loff_t *pos)
{
    auto *r = (struct hist_reader *)m->private_;
    // seq_file calls stop even after start returned null, so l_stop releases this on each path.
    // One table can take several start and stop rounds, with the lock dropped in between, hence
    // the new check below.
    mutex_lock(&alloc_mutex);
    if (!reader_current(r)) {
        // What this reader paused is gone with the old histogram.
        r->hist = reader_hist(r);
        r->gen = reader_gen(r);
        r->paused = false;
    }
    if (*pos >= MAX_ENTRY_NUM)
        return nullptr;
    auto *index = (loff_t *)kmalloc(sizeof(loff_t), GFP_KERNEL);
    if (index)
        *index = *pos;
    return index;
}

void *l_next(struct seq_file *m, void *p, loff_t *pos)
{
    auto *r = (struct hist_reader *)m->private_;
    // The position moves on even past the end; otherwise the next read would start at the last
    // bucket again.
    if (++*pos >= MAX_ENTRY_NUM) {
        // Past the last bucket: counting goes on.
        resume(r);
        return nullptr;
    }
    *(loff_t *)p = *pos;
    return p;
}

void l_stop(struct seq_file *m, void *p)
{
    kfree(p);
    mutex_unlock(&alloc_mutex);
}

int l_show(struct seq_file *m, void *p)
{
    auto *r = (struct hist_reader *)m->private_;
    const struct hist_data *h = r->hist ? r->hist : &empty_hist;
    loff_t index = *(loff_t *)p;
    if (index == 0) {
        // The header comes with the first bucket; a retried first record
        // must not pause twice.
        if (!r->paused && r->hist) {
            // Holds the counts still from the header to the last bucket, so the totals match the
            // rows even when the table takes several reads. l_next or the release ends the pause.
            r->paused = true;
            atomic_dec(&r->hist->hist_mode);
        }
        char minstr[32], avgstr[32], maxstr[32];
        // Without samples the average would divide by zero and the limits would show their
        // starting values.
        if (h->total_samples) {
            long avg = (long)div64_s64(h->accumulate_lat, (s64)h->total_samples);
            snprintf(minstr, sizeof(minstr), "%ld", h->min_lat - h->offset);
            snprintf(avgstr, sizeof(avgstr), "%ld", avg - h->offset);
            snprintf(maxstr, sizeof(maxstr), "%ld", h->max_lat - h->offset);
        } else {
            strcpy(minstr, "<undef>");
            strcpy(avgstr, minstr);
            strcpy(maxstr, minstr);
        }
        seq_printf(m,
                   "#Minimum latency: %s microseconds\n"
                   "#Average latency: %s microseconds\n"
                   "#Maximum latency: %s microseconds\n"
                   "#Total samples: %llu\n"
                   "#There are %llu samples lower than %ld microseconds.\n"
                   "#There are %llu samples greater or equal than %ld microseconds.\n"
                   "#usecs\t%16s\n",
                   minstr, avgstr, maxstr, h->total_samples, h->below_hist_bound_samples,
                   -h->offset, h->above_hist_bound_samples, MAX_ENTRY_NUM - h->offset,
                   "samples");
    }
    // Bucket numbers go back to real microseconds: with an offset of 100, bucket 70 prints as -30.
    seq_printf(m, "%6ld\t%16llu\n", (long)index - h->offset, h->hist_array[index]);
    return 0;
}

const struct seq_operations latency_hist_seq_op = {
    .start = l_start,
    .stop = l_stop,
    .next = l_next,
    .show = l_show,
};

} // namespace

extern "C" {

static int latency_hist_open(struct inode *inode, struct file *file)
{
    auto *r = (struct hist_reader *)__seq_open_private(file, &latency_hist_seq_op,
                                                       sizeof(struct hist_reader));
    if (!r)
        return -ENOMEM;
    r->id = (long)inode->i_private;
    // Nothing is looked up yet. The first l_start finds a histogram that differs from this null
    // and adopts it together with its generation.
    r->hist = nullptr;
    r->gen = 0;
    r->paused = false;
    return 0;
}

} // extern "C"

namespace {

// A reader that stops early lets counting go on when it closes.
int latency_hist_release(struct inode *inode, struct file *file)
{
    auto *r = (struct hist_reader *)((struct seq_file *)file->private_data)->private_;
    {
        mutex_guard g(&alloc_mutex);
        // If the histogram was replaced, the paused one has been freed, and raising its counter
        // would write to freed memory. This has to come before seq_release_private, which frees
        // the reader.
        if (reader_current(r))
            resume(r);
    }
    return seq_release_private(inode, file);
}

const struct file_operations latency_hist_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = latency_hist_open,
    .release = latency_hist_release,
};

const struct file_operations enable_fops = {
    .read = show_enable,
    .write = do_enable,
    .open = tracing_open_generic,
};

const struct file_operations pid_fops = {
    .read = show_pid,
    .write = do_pid,
    .open = tracing_open_generic,
};

const struct file_operations maxlatproc_fops = {
    .read = show_maxlatproc,
    .open = tracing_open_generic,
};

const struct file_operations latency_hist_reset_fops = {
    .write = latency_hist_reset,
    .open = tracing_open_generic,
};

void create_type_files(struct dentry *dir, int type)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        if (cpu >= NR_CPUS)
            break;
        // Static memory starts as zeros, which would read as a maximum of pid 0; the clearing
        // makes the file say "(none)" until a sample comes.
        clear_maxlatproc(latency_hist_maxlatproc(type, cpu));
        char name[32];
        snprintf(name, sizeof(name), "CPU%d", cpu);
        // The id itself travels in the data pointer, not an address; latency_hist_open casts it
        // back. The reset file below passes its type the same way.
        debugfs_create_file(name, 0444, dir, (void *)(long)(type * NR_CPUS + cpu),
                            &latency_hist_fops);
        snprintf(name, sizeof(name), "max_latency-CPU%d", cpu);
        debugfs_create_file(name, 0444, dir, latency_hist_maxlatproc(type, cpu),
                            &maxlatproc_fops);
    }
    debugfs_create_file("reset", 0644, dir, (void *)(long)type, &latency_hist_reset_fops);
}

} // namespace

extern "C" {

// Builds the directory tree at boot with everything switched off: no probe is attached and no
// histogram allocated until a write to enable/. Without the top directory it still returns 0.
static int __init latency_hist_init()
{
    struct dentry *d_tracer = tracing_init_dentry();
    if (!d_tracer)
        return 0;
    struct dentry *top = debugfs_create_dir("latency_hist", d_tracer);
    if (!top)
        return 0;
    struct dentry *enable = debugfs_create_dir("enable", top);
    struct dentry *wakeup = debugfs_create_dir("wakeup", top);
    struct dentry *shared = wakeup ? debugfs_create_dir("sharedprio", wakeup) : nullptr;
    struct dentry *missed = debugfs_create_dir("missed_timer_offsets", top);
    struct dentry *both = debugfs_create_dir("timerandwakeup", top);
    create_type_files(wakeup, WAKEUP_LATENCY);
    create_type_files(shared, WAKEUP_LATENCY_SHAREDPRIO);
    create_type_files(missed, MISSED_TIMER_OFFSETS);
    create_type_files(both, TIMERANDWAKEUP_LATENCY);
    // The shared-priority and combined kinds have no pid file, as their samples come from the same
    // probes and follow these two limits.
    debugfs_create_file("pid", 0644, wakeup, &wakeup_pid, &pid_fops);
    debugfs_create_file("pid", 0644, missed, &missed_timer_offsets_pid, &pid_fops);
    debugfs_create_file("wakeup", 0644, enable, &wakeup_latency_enabled_data, &enable_fops);
    debugfs_create_file("missed_timer_offsets", 0644, enable, &missed_timer_offsets_enabled_data,
                        &enable_fops);
    debugfs_create_file("timerandwakeup", 0644, enable, &timerandwakeup_enabled_data,
                        &enable_fops);
    return 0;
}

} // extern "C"

namespace {

fs_initcall(latency_hist_init);

} // namespace
