// The "cpuacct" controller: per group and per CPU, the nanoseconds that its
// tasks and its descendants' ran, charged by the scheduling classes, and
// their user and system ticks, charged by the tick. The top group's ticks
// are the system's own per-CPU counts.
#include "sched.h"
#include <tovra/cgroup.h>
#include <tovra/errno.h>
#include <tovra/kernel_stat.h>
#include <tovra/percpu.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/time.h>

// Each group keeps two per-CPU counters, run time and ticks, and a charge to a task walks from its
// group up through the parents, so a group's figures already include its descendants and reads
// never visit children. Run-time charges reach the root, while tick charges stop below it. The
// file handlers sum or print the counters of one group. Reads and resets of run time take each
// CPU's run-queue lock, and the walks run under RCU.
enum cpuacct_stat_index {
    CPUACCT_STAT_USER,
    CPUACCT_STAT_SYSTEM,
    CPUACCT_STAT_NSTATS,
};

struct cpuacct {
    struct cgroup_subsys_state css;
    u64 __percpu *cpuusage;                  // each CPU's under that CPU's run-queue lock
    struct kernel_cpustat __percpu *cpustat; // each CPU's written only by its own tick
};

extern "C" {

DEFINE_PER_CPU(u64, root_cpuacct_cpuusage);
// Counts allocated groups only: the static root returns early from cpuacct_css_alloc and is not
// included.
atomic_t cpuacct_nr_groups = ATOMIC_INIT(0);

struct cpuacct root_cpuacct = {
    .cpuusage = &root_cpuacct_cpuusage,
    .cpustat = &kernel_cpustat,
};

} // extern "C"

static struct cpuacct *css_ca(struct cgroup_subsys_state *css)
{
    // Null passes through as null, which is how the parent walk in cpuacct_charge ends after the
    // root.
    return css ? container_of(css, struct cpuacct, css) : nullptr;
}

// Under RCU: the task's group stays while the task may point at it.
static struct cpuacct *task_ca(struct task_struct *tsk)
{
    return css_ca(task_css(tsk, cpuacct_subsys_id));
}

static struct cpuacct *parent_ca(struct cpuacct *ca)
{
    return css_ca(css_parent(&ca->css));
}

extern "C" {

static struct cgroup_subsys_state *cpuacct_css_alloc(struct cgroup_subsys_state *parent_css)
{
    if (!parent_css)
        return &root_cpuacct.css;
    auto *ca = (struct cpuacct *)kzalloc(sizeof(struct cpuacct), GFP_KERNEL);
    if (!ca)
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    ca->cpuusage = alloc_percpu(u64);
    ca->cpustat = alloc_percpu(struct kernel_cpustat);
    // Either allocation may fail alone, so both pointers are released before the structure that
    // holds them.
    if (!ca->cpuusage || !ca->cpustat) {
        free_percpu(ca->cpustat);
        free_percpu(ca->cpuusage);
        kfree(ca);
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    }
    atomic_inc(&cpuacct_nr_groups);
    return &ca->css;
}

static void cpuacct_css_free(struct cgroup_subsys_state *css)
{
    struct cpuacct *ca = css_ca(css);
    free_percpu(ca->cpustat);
    free_percpu(ca->cpuusage);
    kfree(ca);
    atomic_dec(&cpuacct_nr_groups);
}

// 64 bits are not read or written in one access here: under the CPU's
// run-queue lock, which the charges hold.
static u64 cpuacct_cpuusage_read(struct cpuacct *ca, int cpu)
{
    raw_spin_guard_irqsave g(&cpu_rq(cpu)->lock);
    return *per_cpu_ptr(ca->cpuusage, cpu);
}

static void cpuacct_cpuusage_write(struct cpuacct *ca, int cpu, u64 val)
{
    raw_spin_guard_irqsave g(&cpu_rq(cpu)->lock);
    *per_cpu_ptr(ca->cpuusage, cpu) = val;
}

// The locks are taken one CPU at a time, so the total is no snapshot: CPU 0 may be charged again
// while CPU 1 is being read.
static u64 cpuusage_read(struct cgroup_subsys_state *css, struct cftype *)
{
    struct cpuacct *ca = css_ca(css);
    u64 total = 0;
    int cpu;
    for_each_present_cpu(cpu)
        total += cpuacct_cpuusage_read(ca, cpu);
    return total;
}

// Clears this group's run time only. Parents, children and the tick counts keep theirs, so a
// parent may then show less than its child.
static int cpuusage_write(struct cgroup_subsys_state *css, struct cftype *, u64 reset)
{
    // Only 0 is accepted: writing 5 fails before any counter is touched.
    if (reset)
        return -EINVAL;
    struct cpuacct *ca = css_ca(css);
    int cpu;
    for_each_present_cpu(cpu)
        cpuacct_cpuusage_write(ca, cpu, 0);
    return 0;
}

static int cpuacct_percpu_seq_show(struct seq_file *m, void *)
{
    struct cpuacct *ca = css_ca(seq_css(m));
    int cpu;
    for_each_present_cpu(cpu)
        seq_printf(m, "%llu ", (unsigned long long)cpuacct_cpuusage_read(ca, cpu));
    seq_printf(m, "\n");
    return 0;
}

static const char *const cpuacct_stat_desc[] = {
    [CPUACCT_STAT_USER] = "user",
    [CPUACCT_STAT_SYSTEM] = "system",
};
// A value added at the end of the enum without a name here stops the build instead of letting the
// print loop run past the table.
static_assert(sizeof(cpuacct_stat_desc) / sizeof(cpuacct_stat_desc[0]) == CPUACCT_STAT_NSTATS);

static int cpuacct_stats_show(struct seq_file *sf, void *)
{
    struct cpuacct *ca = css_ca(seq_css(sf));
    u64 val[CPUACCT_STAT_NSTATS] = {};
    int cpu;
    for_each_online_cpu(cpu) {
        const struct kernel_cpustat *kcpustat = per_cpu_ptr(ca->cpustat, cpu);
        // Niced time counts as user time: 30 user and 5 nice ticks give 35.
        val[CPUACCT_STAT_USER] += kcpustat->cpustat[CPUTIME_USER] +
                                  kcpustat->cpustat[CPUTIME_NICE];
        val[CPUACCT_STAT_SYSTEM] += kcpustat->cpustat[CPUTIME_SYSTEM] +
                                    kcpustat->cpustat[CPUTIME_IRQ] +
                                    kcpustat->cpustat[CPUTIME_SOFTIRQ];
    }
    // Converted once after summing, so that fractions add up across CPUs: at 1000 ticks a second
    // and 100 clock units, two CPUs with 5 ticks each print 1, not 0.
    for (int i = 0; i < CPUACCT_STAT_NSTATS; i++)
        seq_printf(sf, "%s %lld\n", cpuacct_stat_desc[i],
                   (long long)jiffies_64_to_clock_t(val[i]));
    return 0;
}

static struct cftype files[] __local_c_name(files) = {
    {
        .name = "usage",
        .read_u64 = cpuusage_read,
        .write_u64 = cpuusage_write,
    },
    {
        .name = "usage_percpu",
        .seq_show = cpuacct_percpu_seq_show,
    },
    {
        .name = "stat",
        .seq_show = cpuacct_stats_show,
    },
    {},
};

// The caller holds the run-queue lock of the task's CPU, since the additions are plain. For a task
// in B under A, 500 ns are added to B, A and the root.
void cpuacct_charge(struct task_struct *tsk, u64 cputime)
{
    // The task's CPU, not the running one, selects the counter, and the same one is used at every
    // level.
    int cpu = task_cpu(tsk);
    rcu_read_lock();
    for (struct cpuacct *ca = task_ca(tsk); ca; ca = parent_ca(ca))
        *per_cpu_ptr(ca->cpuusage, cpu) += cputime;
    rcu_read_unlock();
}

// index is a CPUTIME_ slot, not a CPUACCT_STAT_ one. The loop stops before the root because its
// counters are kernel_cpustat itself, so a task in the root group changes nothing here. The
// running CPU's counters are used, so the caller must not migrate during the walk.
void cpuacct_account_field(struct task_struct *p, int index, u64 val)
{
    rcu_read_lock();
    for (struct cpuacct *ca = task_ca(p); ca != &root_cpuacct; ca = parent_ca(ca))
        __this_cpu_ptr(ca->cpustat)->cpustat[index] += val;
    rcu_read_unlock();
}

} // extern "C"

struct cgroup_subsys cpuacct_subsys = {
    .css_alloc = cpuacct_css_alloc,
    .css_free = cpuacct_css_free,
    .subsys_id = cpuacct_subsys_id,
    .name = "cpuacct",
    .base_cftypes = files,
};
