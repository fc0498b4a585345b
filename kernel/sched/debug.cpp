// The scheduler's state as text: /proc/sched_debug (a header and a block per
// online CPU), the same text in the kernel log for the task dump, and the
// text of /proc/<pid>/sched. The formats are read by tools: every label and
// width is fixed.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/sched_clock.h>
#include <tovra/seq_file.h>
#include <tovra/spinlock.h>
#include <tovra/utsname.h>
#include <tovra/jiffies.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <tovra/rcupdate.h>
#include <tovra/string.h>
#include <x86/tsc.h>
#include <stdarg.h>
#include "sched.h"
#include "fair.h"
#include "rt.h"
#include "classes.h"

extern "C" {
// Serialises the per-CPU blocks, which share group_path.
DEFINE_SPINLOCK(sched_debug_lock);
}

extern "C" {

// One buffer for all callers: task_group_path overwrites it on each call that finds a path, so a
// returned name must be printed before the next call. print_cpu holds sched_debug_lock around the
// calls for this reason.
char group_path[4096];

} // extern "C"

namespace {

// The name of a task group, in group_path: "/autogroup-<id>" for an
// autogroup, else its control group's path.
const char *task_group_path(struct task_group *tg)
{
    if (autogroup_path(tg, group_path, (int)sizeof(group_path)))
        return group_path;
    // A group without a control group, or one whose path lookup reports an error, shows as the
    // root, so a partly written buffer is never printed.
    if (!tg->css.cgroup || cgroup_path(tg->css.cgroup, group_path, (int)sizeof(group_path)))
        return "/";
    return group_path;
}

// A line to the sequential file, or to the kernel log when there is none.
__printf(2, 3) void sched_printf(struct seq_file *m, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (m)
        seq_vprintf(m, fmt, args);
    else
        vprintk(fmt, args);
    va_end(args);
}

// Nanoseconds as "%Ld.%06ld" milliseconds: the quotient toward zero, the
// absolute remainder.
long long ns_high(long long x)
{
    // The magnitude is divided as an unsigned number and the sign put back. For -1500000 this
    // gives -1 and ns_low gives 500000, printed as -1.500000. Between -999999 and -1 the quotient
    // is 0, so no sign appears: -1 prints as 0.000001.
    return x < 0 ? -(long long)((unsigned long long)-x / 1000000) : x / 1000000;
}

long ns_low(long long x)
{
    unsigned long long a = x < 0 ? (unsigned long long)-x : (unsigned long long)x;
    return (long)(a % 1000000);
}

// Expands to two arguments, for the %lld and the %06ld of one format. The expression is evaluated
// twice, so it must have no side effects.
#define SPLIT_NS(x) ns_high((long long)(x)), ns_low((long long)(x))

// The caller must hold sched_debug_lock, for the group name, and keep p alive; print_rq does the
// latter with tasklist_lock. The run queue lock is not taken, so the fields of one line may be
// from slightly different moments.
void print_task(struct seq_file *m, struct rq *rq, struct task_struct *p)
{
    sched_printf(m, "%c", rq->curr == p ? 'R' : ' ');
    sched_printf(m, "%15s %5d %9lld.%06ld %9lld %5d ", p->comm, task_pid_nr(p),
                 SPLIT_NS(p->se.vruntime), (long long)(p->nvcsw + p->nivcsw), p->prio);
    // The wait, sleep and block statistics are not kept.
    sched_printf(m, "%15lld %15lld %15lld.%06ld %15lld.%06ld %15lld.%06ld", 0LL, 0LL,
                 SPLIT_NS(0), SPLIT_NS(0), SPLIT_NS(0));
    sched_printf(m, " %s", task_group_path(task_group(p)));
    sched_printf(m, "\n");
}

// Walks all threads of the system and picks those assigned to this CPU. Nothing tests whether a
// task is queued, so sleeping tasks are listed as well; R marks just the one that is running.
void print_rq(struct seq_file *m, struct rq *rq, int rq_cpu)
{
    sched_printf(m, "\nrunnable tasks:\n"
                    "            task   PID         tree-key  switches  prio"
                    "     exec-runtime         sum-exec        sum-sleep\n"
                    "------------------------------------------------------"
                    "----------------------------------------------------\n");
    rcu_read_lock();
    read_lock(&tasklist_lock);
    struct task_struct *g, *p;
    do_each_thread(g, p) {
        if ((int)task_cpu(p) == rq_cpu)
            print_task(m, rq, p);
    } while_each_thread(g, p);
    read_unlock(&tasklist_lock);
    rcu_read_unlock();
}

// Indexed by sysctl_sched_tunable_scaling. The strings go into the output as they stand, spelling
// included.
const char *const sched_tunable_scaling_names[] = { "none", "logaritmic", "linear" };

} // namespace

extern "C" {

static void sched_debug_header(struct seq_file *m)
{
    unsigned long flags;
    // With interrupts off no handler can run between the three clock readings, so they stay close
    // enough together to be compared.
    local_irq_save(flags);
    u64 ktime = (u64)ktime_to_ns(ktime_get());
    u64 sched_clk = sched_clock();
    u64 cpu_clk = local_clock();
    local_irq_restore(flags);

    const struct new_utsname *uts = init_utsname();
    // Keeps the version only up to its first blank: "#1 SMP" is cut to "#1" by the precision vlen.
    // Without a blank the whole string is printed.
    const char *blank = strchr(uts->version, ' ');
    int vlen = blank ? (int)(blank - uts->version) : (int)strlen(uts->version);
    sched_printf(m, "Sched Debug Version: v0.11, %s %.*s\n", uts->release, vlen, uts->version);
// The label is the argument's own text, so renaming a local such as ktime would change the output.
#define P(x) sched_printf(m, "%-40s: %lld\n", #x, (long long)(x))
#define PN(x) sched_printf(m, "%-40s: %lld.%06ld\n", #x, SPLIT_NS(x))
    PN(ktime);
    PN(sched_clk);
    PN(cpu_clk);
    sched_printf(m, "%-40s: %lld\n", "jiffies", (long long)get_jiffies_64());
    sched_printf(m, "%-40s: %lld\n", "sched_clock_stable()", (long long)sched_clock_stable());
#undef PN
#undef P
    sched_printf(m, "\n");
    sched_printf(m, "sysctl_sched\n");
// Same macros again, now with the indent and dot that mark the entries of a section.
#define P(x) sched_printf(m, "  .%-40s: %lld\n", #x, (long long)(x))
#define PN(x) sched_printf(m, "  .%-40s: %lld.%06ld\n", #x, SPLIT_NS(x))
    PN(sysctl_sched_latency);
    PN(sysctl_sched_min_granularity);
    PN(sysctl_sched_wakeup_granularity);
    P(sysctl_sched_child_runs_first);
    P(sysctl_sched_features);
#undef PN
#undef P
    // Copied once so that the printed number, the range test and the index agree. A value of 3 or
    // more prints with empty parentheses instead of reading past the name table.
    unsigned int scaling = sysctl_sched_tunable_scaling;
    sched_printf(m, "  .%-40s: %d (%s)\n", "sysctl_sched_tunable_scaling", (int)scaling,
                 scaling < 3 ? sched_tunable_scaling_names[scaling] : "");
    sched_printf(m, "\n");
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// Prints one fair queue, of the root or of a group, on this CPU. It takes the run queue lock
// itself, so the caller must not hold it; print_cpu and print_cfs_stats supply sched_debug_lock
// and the RCU read section.
void print_cfs_rq(struct seq_file *m, int cpu, struct cfs_rq *cfs_rq)
{
    struct rq *rq = cpu_rq(cpu);
    sched_printf(m, "\ncfs_rq[%d]:%s\n", cpu, task_group_path(cfs_rq->tg));
    sched_printf(m, "  .%-30s: %lld.%06ld\n", "exec_clock", SPLIT_NS(cfs_rq->exec_clock));

    // -1 stands for an empty tree. Both ends then stay -1 and the spread is 0; with a single
    // entity both ends are equal and it is 0 too.
    s64 MIN_vruntime = -1, max_vruntime = -1, min_vruntime;
    {
        // The lock keeps the tree still while both ends are looked up and their entities read. The
        // guard's scope ends before the values are printed, so no text is formatted under the run
        // queue lock.
        raw_spin_guard_irqsave g(&rq->lock);
        if (cfs_rq->rb_leftmost)
            MIN_vruntime = (s64)__pick_first_entity(cfs_rq)->vruntime;
        struct sched_entity *last = __pick_last_entity(cfs_rq);
        if (last)
            max_vruntime = (s64)last->vruntime;
        min_vruntime = (s64)cfs_rq->min_vruntime;
    }
    // The reference for spread0 is the root queue of CPU 0, even when a group's queue is printed.
    // It is read without that CPU's lock. The difference is signed: 3 ms here against 5 ms there
    // gives -2.000000.
    s64 rq0_min_vruntime = (s64)cpu_rq(0)->cfs.min_vruntime;
    sched_printf(m, "  .%-30s: %lld.%06ld\n", "MIN_vruntime", SPLIT_NS(MIN_vruntime));
    sched_printf(m, "  .%-30s: %lld.%06ld\n", "min_vruntime", SPLIT_NS(min_vruntime));
    sched_printf(m, "  .%-30s: %lld.%06ld\n", "max_vruntime", SPLIT_NS(max_vruntime));
    sched_printf(m, "  .%-30s: %lld.%06ld\n", "spread", SPLIT_NS(max_vruntime - MIN_vruntime));
    sched_printf(m, "  .%-30s: %lld.%06ld\n", "spread0",
                 SPLIT_NS(min_vruntime - rq0_min_vruntime));
    sched_printf(m, "  .%-30s: %d\n", "nr_spread_over", (int)cfs_rq->nr_spread_over);
    sched_printf(m, "  .%-30s: %d\n", "nr_running", (int)cfs_rq->nr_running);
    sched_printf(m, "  .%-30s: %ld\n", "load", (long)cfs_rq->load.weight);
    sched_printf(m, "  .%-30s: %ld\n", "runnable_load_avg", (long)cfs_rq->runnable_load_avg);
    sched_printf(m, "  .%-30s: %ld\n", "blocked_load_avg", (long)cfs_rq->blocked_load_avg);
    sched_printf(m, "  .%-30s: %ld\n", "tg_load_contrib", (long)cfs_rq->tg_load_contrib);
    sched_printf(m, "  .%-30s: %d\n", "tg_runnable_contrib", (int)cfs_rq->tg_runnable_contrib);
    sched_printf(m, "  .%-30s: %ld\n", "tg_load_avg", atomic_long_read(&cfs_rq->tg->load_avg));
    sched_printf(m, "  .%-30s: %d\n", "tg->runnable_avg", atomic_read(&cfs_rq->tg->runnable_avg));
    // The entity that stands for this group on this CPU. Its fields close the block of a group's
    // queue.
    struct sched_entity *se = cfs_rq->tg->se[cpu];
    if (!se) {
        // The root queue has no group entity: the run queue's own average.
        sched_printf(m, "  .%-30s: %lld\n", "avg->runnable_avg_sum",
                     (long long)rq->avg.runnable_avg_sum);
        sched_printf(m, "  .%-30s: %lld\n", "avg->runnable_avg_period",
                     (long long)rq->avg.runnable_avg_period);
        return;
    }
    sched_printf(m, "  .%-30s: %lld.%06ld\n", "se->exec_start", SPLIT_NS(se->exec_start));
    sched_printf(m, "  .%-30s: %lld.%06ld\n", "se->vruntime", SPLIT_NS(se->vruntime));
    sched_printf(m, "  .%-30s: %lld.%06ld\n", "se->sum_exec_runtime", SPLIT_NS(se->sum_exec_runtime));
    sched_printf(m, "  .%-30s: %lld\n", "se->load.weight", (long long)se->load.weight);
    sched_printf(m, "  .%-30s: %lld\n", "se->avg.runnable_avg_sum", (long long)se->avg.runnable_avg_sum);
    sched_printf(m, "  .%-30s: %lld\n", "se->avg.runnable_avg_period",
                 (long long)se->avg.runnable_avg_period);
    sched_printf(m, "  .%-30s: %lld\n", "se->avg.load_avg_contrib", (long long)se->avg.load_avg_contrib);
    sched_printf(m, "  .%-30s: %lld\n", "se->avg.decay_count", (long long)se->avg.decay_count);
}

void print_rt_rq(struct seq_file *m, int cpu, struct rt_rq *rt_rq)
{
    sched_printf(m, "\nrt_rq[%d]:\n", cpu);
    sched_printf(m, "  .%-30s: %lld\n", "rt_nr_running", (long long)rt_rq->rt_nr_running);
    sched_printf(m, "  .%-30s: %lld\n", "rt_throttled", (long long)rt_rq->rt_throttled);
    sched_printf(m, "  .%-30s: %lld.%06ld\n", "rt_time", SPLIT_NS(rt_rq->rt_time));
    sched_printf(m, "  .%-30s: %lld.%06ld\n", "rt_runtime", SPLIT_NS(rt_rq->rt_runtime));
    sched_printf(m, "  .%-30s: %lld\n", "rt_nr_migratory", (long long)rt_rq->rt_nr_migratory);
}

// The RCU read section keeps the leaf queues valid while the list is walked, since a group may be
// removed meanwhile.
void print_cfs_stats(struct seq_file *m, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    rcu_read_lock();
    struct cfs_rq *cfs_rq;
    list_for_each_entry_rcu(cfs_rq, &rq->leaf_cfs_rq_list, leaf_cfs_rq_list)
        print_cfs_rq(m, cpu, cfs_rq);
    rcu_read_unlock();
}

// Covers only the real-time queue embedded in the run queue, not those of groups.
void print_rt_stats(struct seq_file *m, int cpu)
{
    print_rt_rq(m, cpu, &cpu_rq(cpu)->rt);
}

static void print_cpu(struct seq_file *m, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    // An unknown frequency of 0 is replaced by 1 and prints as 0.001 MHz; 2400123 kHz prints as
    // 2400.123.
    unsigned int freq = cpu_khz ? (unsigned int)cpu_khz : 1;
    sched_printf(m, "cpu#%d, %u.%03u MHz\n", cpu, freq / 1000, freq % 1000);

// The argument serves both as the label and as the member of rq that is read, so renaming a member
// changes the output.
#define P(x, fmt, cast) sched_printf(m, "  .%-30s: " fmt "\n", #x, (cast)(rq->x))
#define PN(x) sched_printf(m, "  .%-30s: %lld.%06ld\n", #x, SPLIT_NS(rq->x))
    P(nr_running, "%ld", long);
    sched_printf(m, "  .%-30s: %lu\n", "load", (unsigned long)rq->load.weight);
    P(nr_switches, "%lld", long long);
    P(nr_load_updates, "%ld", long);
    P(nr_uninterruptible, "%ld", long);
    PN(next_balance);
    // The running task of another CPU may exit and be freed meanwhile; its
    // memory goes back only after a grace period.
    rcu_read_lock();
    long curr_pid = (long)task_pid_nr(READ_ONCE(rq->curr));
    rcu_read_unlock();
    sched_printf(m, "  .%-30s: %ld\n", "curr->pid", curr_pid);
    PN(clock);
    P(cpu_load[0], "%ld", long);
    P(cpu_load[1], "%ld", long);
    P(cpu_load[2], "%ld", long);
    P(cpu_load[3], "%ld", long);
    P(cpu_load[4], "%ld", long);
#undef PN
#undef P

    {
        // Held from the first use of group_path to the last, so another reader cannot replace a
        // name before it is printed. It is the outer lock: the run queue lock and tasklist_lock
        // are taken inside it.
        spin_guard g(&sched_debug_lock);
        print_cfs_stats(m, cpu);
        print_rt_stats(m, cpu);
        print_rq(m, rq, cpu);
    }
    sched_printf(m, "\n");
}

// Takes a CPU number, or -1 for the header, carried in the pointer.
static int sched_debug_show(struct seq_file *m, void *v)
{
    int cpu = (int)(unsigned long)v;
    if (cpu != -1)
        print_cpu(m, cpu);
    else
        sched_debug_header(m);
    return 0;
}

// The null file sends each line to the kernel log through sched_printf.
void sysrq_sched_debug_show(void)
{
    sched_debug_header(nullptr);
    int cpu;
    for_each_online_cpu(cpu)
        print_cpu(nullptr, cpu);
}

// Position 0 is the header (-1 as the record); n >= 1 the first online CPU
// at or after n - 1, whose number plus one becomes the position. The
// record is the CPU number plus 2, so that no record is NULL.
static void *sched_debug_start(struct seq_file *file, loff_t *offset)
{
    unsigned long n = (unsigned long)*offset;
    // Record 1 becomes -1 once sched_debug_show_record has subtracted 2, which selects the header.
    if (n == 0)
        return (void *)1;
    n--;
    // cpumask_next searches strictly after its argument, hence n - 1. With CPUs 0 and 2 online,
    // position 1 gives CPU 0 and record 2; position 2 gives CPU 2, moves the position to 3 and
    // returns record 4; position 4 finds none.
    if (n > 0)
        n = (unsigned long)cpumask_next((int)n - 1, cpu_online_mask);
    else
        n = (unsigned long)cpumask_first(cpu_online_mask);
    *offset = (loff_t)n + 1;
    // A search that finds no CPU yields at least nr_cpu_ids, and the null record ends the
    // sequence.
    if (n < (unsigned long)nr_cpu_ids)
        return (void *)(n + 2);
    return nullptr;
}

static void *sched_debug_next(struct seq_file *file, void *data, loff_t *offset)
{
    (*offset)++;
    // The search starts afresh from the position, not from the previous record, so a CPU that went
    // offline in between is skipped.
    return sched_debug_start(file, offset);
}

// Empty because sched_debug_start takes no lock and allocates nothing.
static void sched_debug_stop(struct seq_file *file, void *data)
{
}

static int sched_debug_show_record(struct seq_file *m, void *v)
{
    return sched_debug_show(m, (void *)((unsigned long)v - 2));
}

// In C++ a const object at this scope has internal linkage by default; extern makes it visible to
// other source files.
extern const struct seq_operations sched_debug_sops = {
    .start = sched_debug_start,
    .stop = sched_debug_stop,
    .next = sched_debug_next,
    .show = sched_debug_show_record,
};

// Releases the sequence state that seq_open attached to the file in sched_debug_open.
static int sched_debug_release(struct inode *inode, struct file *file)
{
    return seq_release(inode, file);
}

static int sched_debug_open(struct inode *inode, struct file *filp)
{
    return seq_open(filp, &sched_debug_sops);
}

extern const struct file_operations sched_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sched_debug_open,
    .release = sched_debug_release,
};

static int __init init_sched_debug_procfs(void)
{
    if (!proc_create("sched_debug", 0444, nullptr, &sched_debug_fops))
        return -ENOMEM;
    return 0;
}

// The caller must keep p and its signal structure alive. No lock is taken here, so the counters
// may be from slightly different moments.
void proc_sched_show_task(struct task_struct *p, struct seq_file *m)
{
    unsigned long nr_switches;
    sched_printf(m, "%s (%d, #threads: %d)\n", p->comm, task_pid_nr(p), p->signal->nr_threads);
    sched_printf(m, "-------------------------------------------------------------------\n");
// 14 digits, the point and 6 more make 21 columns, the width used by P, so both kinds of value
// line up on the right.
#define PN(name, x) sched_printf(m, "%-45s:%14lld.%06ld\n", name, SPLIT_NS(x))
#define P(name, x) sched_printf(m, "%-45s:%21lld\n", name, (long long)(x))
    PN("se.exec_start", p->se.exec_start);
    PN("se.vruntime", p->se.vruntime);
    PN("se.sum_exec_runtime", p->se.sum_exec_runtime);
    nr_switches = p->nvcsw + p->nivcsw;
    P("nr_switches", nr_switches);
    P("nr_voluntary_switches", p->nvcsw);
    P("nr_involuntary_switches", p->nivcsw);
    P("se.load.weight", p->se.load.weight);
    P("se.avg.runnable_avg_sum", p->se.avg.runnable_avg_sum);
    P("se.avg.runnable_avg_period", p->se.avg.runnable_avg_period);
    P("se.avg.load_avg_contrib", p->se.avg.load_avg_contrib);
    P("se.avg.decay_count", p->se.avg.decay_count);
    P("policy", p->policy);
    P("prio", p->prio);
    P("migrate_disable", p->migrate_disable);
    P("nr_cpus_allowed", p->nr_cpus_allowed);
    // Both readings name the same CPU's clock, even if this task migrates between them. Their
    // difference shows roughly what one reading costs, plus any interruption in between.
    unsigned int this_cpu = raw_smp_processor_id();
    u64 t0 = cpu_clock((int)this_cpu);
    u64 t1 = cpu_clock((int)this_cpu);
    P("clock-delta", (long long)(t1 - t0));
#undef P
#undef PN
}

// Resets nothing: the values shown by proc_sched_show_task carry on unchanged after a call.
void proc_sched_set_task(struct task_struct *p)
{
}

} // extern "C"

device_initcall(init_sched_debug_procfs);
