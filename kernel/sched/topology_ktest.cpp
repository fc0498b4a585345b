// Scheduling domains against the machine: the chains built from the
// topology maps, partitions with their own root domains, relax levels and
// isolated CPUs. The machine-shape expectations come from the boot line
// ("sdom_shape=" names the QEMU topology the test entry started).
#include "sched.h"
#include "classes.h"
#include <tovra/cpu.h>
#include <tovra/ktest.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/seq_file.h>
#include <tovra/errno.h>
#include <tovra/ktest_fs.h>
#include <tovra/pid_namespace.h>
#include <x86/topology.h>

namespace {

struct cpumask mask_of_range(int first, int last)
{
    struct cpumask m;
    cpumask_clear(&m);
    for (int c = first; c <= last; c++)
        cpumask_set_cpu(c, &m);
    return m;
}

// The expected chain of a machine shape: the names of the levels that
// survive, lowest first, and the CPUs that share a cache with each CPU.
struct shape {
    const char *option;
    const char *levels[3];
    int llc_size;
};

constexpr shape shapes[] = {
    { "sdom_shape=4cores", { "MC" }, 4 },                // one package of four cores
    { "sdom_shape=4sockets", { "CPU" }, 1 },             // four single-core packages
    { "sdom_shape=2x2", { "MC", "CPU" }, 2 },            // two packages of two cores
};

const shape *booted_shape()
{
    for (const shape &s : shapes) {
        if (ktest_booted_with(s.option))
            return &s;
    }
    return nullptr;
}

// Repartitions for one scope and restores one partition of every active
// CPU at its end.
class partitioned {
public:
    partitioned(int n, const struct cpumask *masks, const struct sched_domain_attr *attrs)
    {
        cpumask_var_t *doms = alloc_sched_domains(n);
        struct sched_domain_attr *dattr = nullptr;
        if (attrs) {
            dattr = (struct sched_domain_attr *)kcalloc(n, sizeof(*dattr), GFP_KERNEL);
            for (int i = 0; dattr && i < n; i++)
                dattr[i] = attrs[i];
        }
        ok_ = doms && (!attrs || dattr);
        if (!ok_) {
            kfree(doms);
            kfree(dattr);
            return;
        }
        for (int i = 0; i < n; i++)
            cpumask_copy(doms[i], &masks[i]);
        get_online_cpus();
        partition_sched_domains(n, doms, dattr);
        put_online_cpus();
    }
    ~partitioned()
    {
        get_online_cpus();
        partition_sched_domains(1, nullptr, nullptr);
        put_online_cpus();
    }
    partitioned(const partitioned &) = delete;
    partitioned &operator=(const partitioned &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// Checks the invariants of cpu's chain: every span holds the CPU and grows
// strictly upward, each level's groups split its span with the CPU's own
// group first, and every group has power. Returns the number of levels.
int check_chain(struct ktest *__kt, int cpu, const char **names, int max_names)
{
    int n = 0;
    rcu_read_lock();
    struct sched_domain *sd = READ_ONCE(cpu_rq(cpu)->sd);
    for (; sd; sd = sd->parent, n++) {
        KEXPECT(cpumask_test_cpu(cpu, sched_domain_span(sd)), "cpu %d level %s", cpu, sd->name);
        KEXPECT_EQ(sd->span_weight, cpumask_weight(sched_domain_span(sd)), "cpu %d", cpu);
        if (sd->parent) {
            KEXPECT(cpumask_subset(sched_domain_span(sd), sched_domain_span(sd->parent)));
            KEXPECT(!cpumask_equal(sched_domain_span(sd), sched_domain_span(sd->parent)),
                    "cpu %d: %s and its parent span the same CPUs", cpu, sd->name);
            KEXPECT(sd->parent->child == sd);
        }
        KEXPECT(cpumask_test_cpu(cpu, sched_group_cpus(sd->groups)), "cpu %d level %s", cpu, sd->name);
        struct cpumask covered;
        cpumask_clear(&covered);
        int groups = 0;
        struct sched_group *sg = sd->groups;
        do {
            KEXPECT(!cpumask_intersects(&covered, sched_group_cpus(sg)), "cpu %d level %s", cpu, sd->name);
            cpumask_or(&covered, &covered, sched_group_cpus(sg));
            KEXPECT_EQ(sg->group_weight, cpumask_weight(sched_group_cpus(sg)));
            KEXPECT(sg->sgp->power > 0 && sg->sgp->power_orig > 0, "cpu %d level %s", cpu, sd->name);
            sg = sg->next;
            groups++;
        } while (sg != sd->groups && groups <= NR_CPUS);
        KEXPECT(cpumask_equal(&covered, sched_domain_span(sd)), "cpu %d level %s", cpu, sd->name);
        KEXPECT(groups > 1, "cpu %d level %s has one group", cpu, sd->name);
        if (n < max_names)
            names[n] = sd->name;
    }
    rcu_read_unlock();
    return n;
}

} // namespace

KTEST(sched_domains, chains_follow_the_topology)
{
    const shape *s = booted_shape();
    int cpu;
    for_each_online_cpu(cpu) {
        if (cpumask_test_cpu(cpu, cpu_isolated_map))
            continue;
        const char *names[3] = {};
        int levels = check_chain(__kt, cpu, names, 3);
        rcu_read_lock();
        struct sched_domain *top = READ_ONCE(cpu_rq(cpu)->sd);
        while (top && top->parent)
            top = top->parent;
        if (num_online_cpus() == 1) {
            // Every level spans one CPU: nothing is left.
            KEXPECT(top == nullptr);
            KEXPECT_EQ(per_cpu(sd_llc_size, cpu), 1);
        } else if (top) {
            struct cpumask expect;
            cpumask_andnot(&expect, cpu_active_mask, cpu_isolated_map);
            KEXPECT(cpumask_equal(sched_domain_span(top), &expect), "cpu %d", cpu);
        }
        rcu_read_unlock();
        if (!s)
            continue;
        int want = 0;
        while (want < 3 && s->levels[want])
            want++;
        KEXPECT_EQ(levels, want, "cpu %d, shape %s", cpu, s->option);
        for (int i = 0; i < levels && i < want; i++)
            KEXPECT(!strcmp(names[i], s->levels[i]), "cpu %d level %d is %s, not %s", cpu, i, names[i],
                    s->levels[i]);
        KEXPECT_EQ(per_cpu(sd_llc_size, cpu), s->llc_size, "cpu %d", cpu);
        KEXPECT_EQ(per_cpu(sd_llc_id, cpu), s->llc_size == 1 ? cpu : cpu - cpu % s->llc_size, "cpu %d", cpu);
    }
    if (s)
        KEXPECT(num_online_cpus() == 4, "the shape tests boot four CPUs");
}

KTEST(sched_domains, partitions_get_their_own_root_domains)
{
    if (num_online_cpus() < 4 || !cpumask_empty(cpu_isolated_map)) {
        printk(KERN_INFO "sched_domains: needs four CPUs and none isolated\n");
        return;
    }
    struct root_domain *before = cpu_rq(0)->rd;
    {
        const struct cpumask halves[2] = { mask_of_range(0, 1), mask_of_range(2, 3) };
        partitioned p(2, halves, nullptr);
        KASSERT(p.ok());
        struct root_domain *a = cpu_rq(0)->rd, *b = cpu_rq(2)->rd;
        KEXPECT(a == cpu_rq(1)->rd && b == cpu_rq(3)->rd);
        KEXPECT(a != b && a != &def_root_domain && b != &def_root_domain);
        KEXPECT(cpumask_equal(&a->span, &halves[0]) && cpumask_equal(&b->span, &halves[1]));
        KEXPECT_EQ(atomic_read(&a->refcount), 2);
        for (int cpu = 0; cpu < 4; cpu++) {
            rcu_read_lock();
            struct sched_domain *sd = READ_ONCE(cpu_rq(cpu)->sd);
            KEXPECT(sd && !sd->parent && cpumask_equal(sched_domain_span(sd), &halves[cpu / 2]), "cpu %d", cpu);
            rcu_read_unlock();
        }
        KEXPECT_EQ(cpus_share_cache(0, 1), (bool)cpumask_test_cpu(1, cpu_coregroup_mask(0)));
        KEXPECT(!cpus_share_cache(1, 2));
    }
    // One partition again: one root domain over all four.
    struct root_domain *after = cpu_rq(0)->rd;
    for (int cpu = 1; cpu < 4; cpu++)
        KEXPECT(cpu_rq(cpu)->rd == after, "cpu %d", cpu);
    KEXPECT_EQ(atomic_read(&after->refcount), 4);
    KEXPECT(cpumask_equal(&after->span, cpu_active_mask));
    KEXPECT(after != before || after != &def_root_domain);
}

KTEST(sched_domains, relax_level_switches_newidle_and_wake_balancing)
{
    if (num_online_cpus() < 2 || !cpumask_empty(cpu_isolated_map)) {
        printk(KERN_INFO "sched_domains: needs two CPUs and none isolated\n");
        return;
    }
    struct cpumask all;
    cpumask_copy(&all, cpu_active_mask);
    // Below the lowest surviving level (level numbers count the dropped
    // ones too), at it, and above everything.
    rcu_read_lock();
    struct sched_domain *lowest = READ_ONCE(cpu_rq(0)->sd);
    int lowest_level = lowest ? lowest->level : 0;
    rcu_read_unlock();
    const struct { int relax; } cases[] = { { -1 }, { 0 }, { lowest_level }, { 5 } };
    for (auto &c : cases) {
        struct sched_domain_attr attr = { c.relax };
        partitioned p(1, &all, &attr);
        KASSERT(p.ok());
        rcu_read_lock();
        struct sched_domain *sd = READ_ONCE(cpu_rq(0)->sd);
        KEXPECT(sd != nullptr);
        for (; sd; sd = sd->parent) {
            int both = sd->flags & (SD_BALANCE_NEWIDLE | SD_BALANCE_WAKE);
            if (c.relax < 0) {
                // The table's defaults: new-idle on, wake-up balancing off.
                KEXPECT_EQ(both, SD_BALANCE_NEWIDLE, "relax %d level %d", c.relax, sd->level);
            } else {
                bool on = c.relax >= sd->level;
                KEXPECT_EQ(both, on ? (SD_BALANCE_NEWIDLE | SD_BALANCE_WAKE) : 0, "relax %d level %d",
                           c.relax, sd->level);
            }
        }
        rcu_read_unlock();
    }
}

// Booted with "isolcpus=2-3" on four CPUs.
KTEST(sched_domains, isolated_cpus_stay_outside)
{
    if (!ktest_booted_with("isolcpus=2-3"))
        return;
    KASSERT(num_online_cpus() == 4);
    for (int cpu = 2; cpu < 4; cpu++) {
        KEXPECT(READ_ONCE(cpu_rq(cpu)->sd) == nullptr, "cpu %d", cpu);
        KEXPECT(cpu_rq(cpu)->rd == &def_root_domain, "cpu %d", cpu);
    }
    KEXPECT(cpu_rq(0)->rd != &def_root_domain);
    const struct cpumask expect = mask_of_range(0, 1);
    KEXPECT(cpumask_equal(&cpu_rq(0)->rd->span, &expect));
}

KTEST(sched_domains, feature_switches)
{
    const unsigned int saved = sysctl_sched_features;
    sched_feat_apply(SCHED_FEAT_DEFAULTS);
    char text[512];
    struct seq_file m = { text, sizeof(text), 0, 0 };
    sched_feat_show(&m, nullptr);
    KASSERT(m.count < sizeof(text));
    text[m.count] = 0;
    KEXPECT(!strcmp(text, "GENTLE_FAIR_SLEEPERS START_DEBIT NO_NEXT_BUDDY LAST_BUDDY CACHE_HOT_BUDDY "
                          "WAKEUP_PREEMPTION ARCH_POWER NO_HRTICK NO_DOUBLE_TICK LB_BIAS NONTASK_POWER "
                          "NO_TTWU_QUEUE PREEMPT_LAZY NO_FORCE_SD_OVERLAP RT_RUNTIME_SHARE NO_LB_MIN \n"),
            "%s", text);

    const struct { const char *write; int ret; unsigned int features; } cases[] = {
        { "NO_PREEMPT_LAZY", 0, SCHED_FEAT_DEFAULTS & ~(1U << __SCHED_FEAT_PREEMPT_LAZY) },
        { "HRTICK", 0, SCHED_FEAT_DEFAULTS | (1U << __SCHED_FEAT_HRTICK) },
        { "NO_LB_MIN", 0, SCHED_FEAT_DEFAULTS },
        { "hrtick", -EINVAL, SCHED_FEAT_DEFAULTS },
        { "HRTICKS", -EINVAL, SCHED_FEAT_DEFAULTS },
        { "NO_", -EINVAL, SCHED_FEAT_DEFAULTS },
        { "", -EINVAL, SCHED_FEAT_DEFAULTS },
    };
    for (auto &c : cases) {
        sched_feat_apply(SCHED_FEAT_DEFAULTS);
        char buf[32];
        strlcpy(buf, c.write, sizeof(buf));
        KEXPECT_EQ(sched_feat_set(buf), c.ret, "\"%s\"", c.write);
        KEXPECT_EQ(sysctl_sched_features, c.features, "\"%s\"", c.write);
        // Every patched branch follows its bit, the ones in the scheduler's
        // own code as well as these.
        for (int i = 0; i < (int)__SCHED_FEAT_NR; i++)
            KEXPECT_EQ(static_key_enabled(&sched_feat_keys[i]), !!(c.features & (1U << i)),
                       "\"%s\" %s", c.write, sched_feat_names[i]);
        KEXPECT_EQ(sched_feat(PREEMPT_LAZY), !!(c.features & (1U << __SCHED_FEAT_PREEMPT_LAZY)),
                   "\"%s\"", c.write);
        KEXPECT_EQ(sched_feat(HRTICK), !!(c.features & (1U << __SCHED_FEAT_HRTICK)), "\"%s\"",
                   c.write);
    }
    sched_feat_apply(saved);
}

namespace {

// Writes text to the proc file name: the count, or a negative errno.
ssize_t proc_write(const char *name, const char *text)
{
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n;
    {
        ktest_fs::kernel_ds ds;
        n = vfs_write(f, as_user_ptr(const_cast<char *>(text)), strlen(text), &pos);
    }
    __fput_sync(f);
    return n;
}

} // namespace

// The "flags" file edits the live domain, all but the overlap bit: freeing
// the domain decides from that bit who owns the group list.
KTEST(sched_domains, flags_file_keeps_the_overlap_bit)
{
    KASSERT(!IS_ERR_OR_NULL(init_pid_ns.proc_mnt));
    struct sched_domain *sd = READ_ONCE(cpu_rq(0)->sd);
    if (!sd)
        return;   // one CPU: no domain, no file
    static const char file[] = "sys/kernel/sched_domain/cpu0/domain0/flags";
    const int old = READ_ONCE(sd->flags);
    KEXPECT(!(old & SD_OVERLAP), "flags %#x", old);
    const int want = old ^ SD_BALANCE_WAKE;
    char text[32], back[32];
    snprintf(text, sizeof(text), "%d", want | SD_OVERLAP);
    KEXPECT_EQ(proc_write(file, text), (ssize_t)strlen(text));
    KEXPECT_EQ(READ_ONCE(sd->flags), want, "wrote %s", text);
    snprintf(text, sizeof(text), "%d\n", want);
    KEXPECT(ktest_fs::read_under(init_pid_ns.proc_mnt, file, back, sizeof(back)) > 0);
    KEXPECT(!strcmp(back, text), "read %s", back);
    snprintf(text, sizeof(text), "%d", old);
    KEXPECT_EQ(proc_write(file, text), (ssize_t)strlen(text));
    KEXPECT_EQ(READ_ONCE(sd->flags), old);
}
