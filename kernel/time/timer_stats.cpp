// Timer statistics: while collection is on, every timer expiry is counted
// per (timer, arming site, function, pid), to find what wakes the machine.
// Entries come from a fixed pool and are never freed while collecting;
// lookups run without the table lock and see only complete entries.
#include <tovra/timer.h>
#include <tovra/timekeeping.h>
#include <tovra/ktime.h>
#include <tovra/math64.h>
#include <tovra/sched.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/percpu.h>
#include <tovra/atomic.h>
#include <tovra/string.h>
#include <tovra/kallsyms.h>
#include <tovra/seq_file.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/fs.h>
#include <tovra/proc_fs.h>
#include "timer_stats.h"

static_assert(sizeof(((struct entry *)nullptr)->comm) == TASK_COMM_LEN + 1);

extern "C" {

struct entry entries[MAX_ENTRIES];
unsigned long nr_entries;
struct entry *tstat_hash_table[TSTAT_HASH_SIZE];
atomic_t overflow_count;
int timer_stats_active;
ktime_t time_start, time_stop;
// Serialises inserts; lookups go without it.
DEFINE_RAW_SPINLOCK(table_lock);
// Held by the recorder of each CPU; stopping takes them all once.
DEFINE_PER_CPU(raw_spinlock_t, tstats_lookup_lock);
// Serialises reading and switching.
DEFINE_MUTEX(show_mutex);
}

struct static_key timer_stats_key = STATIC_KEY_INIT_FALSE;

extern "C" {

// Caller holds show_mutex and collection is off.
static void reset_entries(void)
{
    nr_entries = 0;
    memset(entries, 0, sizeof(entries));
    memset(tstat_hash_table, 0, sizeof(tstat_hash_table));
    atomic_set(&overflow_count, 0);
}

static struct entry *alloc_entry(void)
{
    if (nr_entries >= MAX_ENTRIES)
        return nullptr;
    return entries + nr_entries++;
}

static bool match_entries(const struct entry *a, const struct entry *b)
{
    return a->timer == b->timer && a->start_func == b->start_func &&
           a->expire_func == b->expire_func && a->pid == b->pid;
}

static struct entry **tstat_hashentry(const struct entry *e)
{
    unsigned long h = (unsigned long)e->timer ^ (unsigned long)e->start_func ^
                      (unsigned long)e->expire_func ^ (unsigned long)e->pid;
    return &tstat_hash_table[h & (TSTAT_HASH_SIZE - 1)];
}

// The entry of this source, added if the pool has room; nullptr if not.
static struct entry *tstat_lookup(const struct entry *key, const char *comm)
{
    struct entry **head = tstat_hashentry(key);
    for (struct entry *curr = READ_ONCE(*head); curr; curr = READ_ONCE(curr->next))
        if (match_entries(curr, key))
            return curr;

    raw_spin_guard g(&table_lock);
    struct entry *prev = nullptr;
    // Someone may have added it since.
    for (struct entry *curr = *head; curr; prev = curr, curr = curr->next)
        if (match_entries(curr, key))
            return curr;
    struct entry *curr = alloc_entry();
    if (!curr)
        return nullptr;
    *curr = *key;
    curr->next = nullptr;
    curr->count = 0;
    memcpy(curr->comm, comm, TASK_COMM_LEN);
    curr->comm[TASK_COMM_LEN] = '\0';
    // Lock-free readers on other CPUs must find it complete.
    smp_mb();
    if (prev)
        WRITE_ONCE(prev->next, curr);
    else
        WRITE_ONCE(*head, curr);
    return curr;
}

// Called at every expiry, from the wheel's softirq or the hrtimer interrupt.
void timer_stats_update_stats(void *timer, int pid, void *startf, void *timerf, char *comm,
                              unsigned int timer_flag)
{
    if (likely(!READ_ONCE(timer_stats_active)))
        return;

    struct entry key;
    key.timer = timer;
    key.start_func = startf;
    key.expire_func = timerf;
    key.pid = pid;
    key.timer_flag = timer_flag;

    // Callers run with migration disabled or in hard-interrupt context.
    raw_spin_guard_irqsave g(this_cpu_ptr(&tstats_lookup_lock));
    if (!READ_ONCE(timer_stats_active))
        return;
    if (struct entry *e = tstat_lookup(&key, comm); likely(e))
        e->count++;
    else
        atomic_inc(&overflow_count);
}

// Records who arms the timer, once per arming cycle.
void __timer_stats_timer_set_start_info(struct timer_list *timer, void *addr)
{
    // The key is switched after the flag when collection starts and before
    // it when it stops; the flag is what counts.
    if (!READ_ONCE(timer_stats_active) || timer->start_site)
        return;
    timer->start_site = addr;
    memcpy(timer->start_comm, current->comm, TASK_COMM_LEN);
    timer->start_pid = current->pid;
}

static void print_name_offset(struct seq_file *m, unsigned long addr)
{
    char symname[KSYM_NAME_LEN];
    if (lookup_symbol_name(addr, symname) < 0)
        // World-readable: the address only for those allowed to see it.
        seq_printf(m, "<%pK>", (void *)addr);
    else
        seq_printf(m, "%s", symname);
}

int tstats_show(struct seq_file *m, void *v)
{
    (void)v;
    mutex_guard g(&show_mutex);

    if (timer_stats_active)
        time_stop = ktime_get();
    struct timespec period = ktime_to_timespec(ktime_sub(time_stop, time_start));
    long ms = period.tv_nsec / NSEC_PER_MSEC;

    seq_puts(m, "Timer Stats Version: v0.3\n");
    seq_printf(m, "Sample period: %ld.%03ld s\n", (long)period.tv_sec, ms);
    if (int overflow = atomic_read(&overflow_count))
        seq_printf(m, "Overflow: %d entries\n", overflow);
    seq_printf(m, "Collection: %s\n", timer_stats_active ? "active" : "inactive");

    u64 events = 0;
    for (unsigned long i = 0; i < nr_entries; i++) {
        const struct entry *e = entries + i;
        if (e->timer_flag & TIMER_STATS_FLAG_DEFERRABLE)
            seq_printf(m, "%4luD, %5d %-16s ", e->count, e->pid, e->comm);
        else
            seq_printf(m, " %4lu, %5d %-16s ", e->count, e->pid, e->comm);
        print_name_offset(m, (unsigned long)e->start_func);
        seq_puts(m, " (");
        print_name_offset(m, (unsigned long)e->expire_func);
        seq_puts(m, ")\n");
        events += e->count;
    }

    timer_stats_detail::print_total(m, events, period);
    return 0;
}

// Waits until no recorder is inside its locked section any more.
static void sync_access(void)
{
    int cpu;
    for_each_online_cpu(cpu) {
        raw_spinlock_t *lock = &per_cpu(tstats_lookup_lock, cpu);
        raw_spin_guard_irqsave g(lock);
    }
}

} // extern "C"

namespace timer_stats_detail {

// A month of collection passes 2^31 milliseconds and a busy machine 2^31
// events: both are counted in 64 bits.
void print_total(struct seq_file *m, u64 events, struct timespec period)
{
    u64 ms = (u64)period.tv_sec * 1000 + (u64)(period.tv_nsec / NSEC_PER_MSEC);
    if (!ms)
        ms = 1;
    if (events && period.tv_sec)
        seq_printf(m, "%llu total events, %llu.%03llu events/sec\n", events,
                   div64_u64(events * 1000, ms), div64_u64(events * 1000000, ms) % 1000);
    else
        seq_printf(m, "%llu total events\n", events);
}

// ctl[0] of a write: '1' starts collecting afresh, '0' stops. 0 or -EINVAL.
int apply(char ctl)
{
    mutex_guard g(&show_mutex);
    switch (ctl) {
    case '0':
        if (timer_stats_active) {
            static_key_slow_dec(&timer_stats_key);
            WRITE_ONCE(timer_stats_active, 0);
            time_stop = ktime_get();
            sync_access();
        }
        return 0;
    case '1':
        if (!timer_stats_active) {
            reset_entries();
            time_start = ktime_get();
            smp_mb();
            WRITE_ONCE(timer_stats_active, 1);
            static_key_slow_inc(&timer_stats_key);
        }
        return 0;
    default:
        return -EINVAL;
    }
}

} // namespace timer_stats_detail

extern "C" {

// "1\n" or "0\n" from user space. Returns count or an errno.
ssize_t tstats_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *offs)
{
    char ctl[2];
    if (count != sizeof(ctl) || *offs)
        return -EINVAL;
    if (copy_from_user(ctl, buf, count))
        return -EFAULT;
    if (int err = timer_stats_detail::apply(ctl[0]); err < 0)
        return err;
    return (ssize_t)count;
}

void __init init_timer_stats(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        raw_spin_lock_init(&per_cpu(tstats_lookup_lock, cpu));
}

static int tstats_open(struct inode *inode, struct file *filp)
{
    return single_open(filp, tstats_show, nullptr);
}

static const struct file_operations tstats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = tstats_write,
    .open = tstats_open,
    .release = single_release,
};

static int __init init_tstats_procfs(void)
{
    if (!proc_create("timer_stats", 0644, nullptr, &tstats_fops))
        return -ENOMEM;
    return 0;
}

} // extern "C"

device_initcall(init_tstats_procfs);
