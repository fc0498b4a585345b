// Scheduling domains: for every CPU a chain of domains from the smallest
// topology level up to the whole partition, each split into groups, and the
// root domains the run queues are attached to. Built under
// sched_domains_mutex, published with RCU, never edited in place: readers
// walk rq->sd under RCU or with preemption off.
#include <tovra/sysctl.h>
#include <tovra/slab.h>
#include <tovra/debugfs.h>
#include <tovra/seq_file.h>
#include <tovra/fs.h>
#include "sched.h"
#include "classes.h"
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/seq_file.h>
#include <tovra/uaccess.h>
#include <tovra/user_ptr.h>
#include <x86/topology.h>
#include <tovra/cpuset.h>

extern "C" {

// Turns CPU partitions into attached domain chains. build_sched_domains fills per-level tables
// with blank objects, builds and links each CPU's domains from the bottom level up, forms the
// groups, takes the objects in use out of the tables, attaches the chains and frees what the
// tables still hold. partition_sched_domains compares the wanted partitions with the current ones,
// detaches those that vanished and builds those that are new, with the sysctl tree dropped first
// and registered again last. sched_init_smp makes the first partition, and the hotplug callbacks
// ask for later ones. The feature switches have a mutex of their own and reach the builder through
// FORCE_SD_OVERLAP.
DEFINE_MUTEX(sched_domains_mutex);

// The current partitions; all guarded by sched_domains_mutex.
cpumask_var_t *doms_cur;
// Runs parallel to doms_cur, one entry per partition; null means that every partition has the
// default attributes.
struct sched_domain_attr *dattr_cur;
int ndoms_cur;
cpumask_var_t fallback_doms;          // the partition when none was given
cpumask_var_t cpu_isolated_map;       // "isolcpus=": outside every domain
cpumask_var_t sched_domains_tmpmask;  // scratch
// Highest level number given to any domain so far; build_sched_domain raises it and nothing here
// lowers it again.
int sched_domain_level_max;
// Negative means no request: set_domain_attribute then leaves the flags of the level rows as they
// are.
int default_relax_domain_level = -1;
// Turned on by "sched_debug": dump every chain as it is attached.
int sched_domain_debug_enabled;

// These shortcuts are refilled by update_top_cache_domain each time a chain is attached to the
// CPU. This one is the highest domain flagged SD_SHARE_PKG_RESOURCES, or null when the chain has
// none.
DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
// First CPU of the sd_llc span, so CPUs under the same such domain have equal ids. A CPU without
// one carries its own number and a size of 1.
DEFINE_PER_CPU(int, sd_llc_id);
// The parent of sd_llc; null when there is no sd_llc or when it is already the top of the chain.
DEFINE_PER_CPU(struct sched_domain *, sd_busy);
DEFINE_PER_CPU(struct sched_domain *, sd_numa);
DEFINE_PER_CPU(struct sched_domain *, sd_asym);

// ---- Boot options ----

static int __init isolated_cpu_setup(char *str)
{
    // A malformed list isolates nothing rather than a prefix of it.
    cpumask_var_t parsed;
    // Parsed into a local mask first, because the parser may have set some bits before it meets
    // the bad part.
    if (cpulist_parse(str, parsed) == 0)
        cpumask_copy(cpu_isolated_map, parsed);
    return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

static int __init setup_relax_domain_level(char *str)
{
    // Base 0 lets the prefix choose the radix, so "0x2" and "2" mean the same level. The value is
    // used when domains are built, not here.
    int level;
    if (kstrtoint(str, 0, &level) != 0)
        pr_warn("Unable to set relax_domain_level\n");
    else
        default_relax_domain_level = level;
    return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

static int __init sched_debug_setup(char *str)
{
    sched_domain_debug_enabled = 1;
    return 0;
}
early_param("sched_debug", sched_debug_setup);

// ---- The scheduler feature switches ----

#define SCHED_FEAT_NAME_(name, on) #name,
// Comes from the same SCHED_FEATURE_LIST as the feature count, so the index of a name is also its
// bit in sysctl_sched_features and its slot in sched_feat_keys.
const char *const sched_feat_names[] = { SCHED_FEATURE_LIST(SCHED_FEAT_NAME_) };
#undef SCHED_FEAT_NAME_
static_assert(sizeof(sched_feat_names) / sizeof(sched_feat_names[0]) == __SCHED_FEAT_NR);

// Serialises the writers of sysctl_sched_features; readers test single bits.
static DEFINE_MUTEX(sched_feat_mutex);

// Every feature in order, "NO_" before those that are off.
int sched_feat_show(struct seq_file *m, void *v)
{
    // One snapshot for the whole line, so that a write in the middle of the loop can't show a mix
    // of old and new states.
    unsigned int features = READ_ONCE(sysctl_sched_features);
    for (int i = 0; i < (int)__SCHED_FEAT_NR; i++)
        seq_printf(m, "%s%s ", (features & (1U << i)) ? "" : "NO_", sched_feat_names[i]);
    seq_puts(m, "\n");
    return 0;
}

// The bit and the patched branch of feature i, the branch only when the
// state changes. sched_feat_mutex held.
static void sched_feat_switch(int i, bool on)
{
    // One bit per feature in an unsigned int, which limits the list to 32 features.
    unsigned int mask = 1U << i, features = sysctl_sched_features;
    // The static keys are counters. Without this test, enabling a feature twice would raise its
    // key to 2, and one later disable would leave the branch on while the bit says off.
    if (!!(features & mask) == on)
        return;
    WRITE_ONCE(sysctl_sched_features, on ? features | mask : features & ~mask);
    if (on)
        static_key_slow_inc(&sched_feat_keys[i]);
    else
        static_key_slow_dec(&sched_feat_keys[i]);
}

// cmp is a feature's exact name, or "NO_" and the name. 0 or -EINVAL.
int sched_feat_set(char *cmp)
{
    bool neg = false;
    // The prefix comes off before the lookup: "NO_FORCE_SD_OVERLAP" finds FORCE_SD_OVERLAP and
    // turns it off, while a doubled "NO_" matches no name and ends in -EINVAL.
    if (strncmp(cmp, "NO_", 3) == 0) {
        neg = true;
        cmp += 3;
    }
    for (int i = 0; i < (int)__SCHED_FEAT_NR; i++) {
        if (strcmp(cmp, sched_feat_names[i]) != 0)
            continue;
        mutex_guard g(&sched_feat_mutex);
        sched_feat_switch(i, !neg);
        return 0;
    }
    return -EINVAL;
}

// Sets every feature from one word, bit i for feature i. The mutex is held across the loop so that
// a writer of the features file can't slip in between two switches; features already in the wanted
// state are skipped by sched_feat_switch.
void sched_feat_apply(unsigned int features)
{
    mutex_guard g(&sched_feat_mutex);
    for (int i = 0; i < (int)__SCHED_FEAT_NR; i++)
        sched_feat_switch(i, features & (1U << i));
}

// A write to the features file: at most 63 bytes count, blanks around the
// name are dropped, and the whole count is consumed.
ssize_t sched_feat_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt, loff_t *ppos)
{
    char buf[64];
    // Leaves room for the terminator: with cnt = 100, n is 63 and buf[63] takes the zero.
    size_t n = cnt > 63 ? 63 : cnt;
    if (copy_from_user(buf, ubuf, n))
        return -EFAULT;
    buf[n] = 0;
    // strim cuts the newline that a shell's echo adds, which would otherwise make the exact
    // comparison in sched_feat_set fail.
    if (int err = sched_feat_set(strim(buf)); err < 0)
        return err;
    if (ppos)
        *ppos += (loff_t)cnt;
    return (ssize_t)cnt;
}

static int sched_feat_open(struct inode *inode, struct file *filp)
{
    return single_open(filp, sched_feat_show, nullptr);
}

static const struct file_operations sched_feat_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = sched_feat_write,
    .open = sched_feat_open,
    .release = single_release,
};

static int __init sched_init_debug(void)
{
    debugfs_create_file("sched_features", 0644, nullptr, nullptr, &sched_feat_fops);
    return 0;
}
late_initcall(sched_init_debug);

// ---- Topology levels ----

// The hardware-thread siblings (a macro of the architecture).
static const struct cpumask *sd_smt_mask(int cpu)
{
    return cpu_smt_mask(cpu);
}

// No memory nodes: the whole machine is every online CPU.
static const struct cpumask *cpu_cpu_mask(int cpu)
{
    return cpu_online_mask;
}

namespace {

// The constant part of a domain at one level. The rows below fill it by position, so the order of
// the fields must match them.
struct sd_level_init {
    const char *name;
    unsigned long min_interval, max_interval;
    unsigned int busy_factor, imbalance_pct, cache_nice_tries, busy_idx, idle_idx, smt_gain;
    int flags;
};

constexpr sd_level_init sd_sibling_row = { "SIBLING", 1, 2, 64, 110, 0, 0, 0, 1178,
    SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
    SD_WAKE_AFFINE | SD_SHARE_CPUPOWER | SD_SHARE_PKG_RESOURCES };
constexpr sd_level_init sd_mc_row = { "MC", 1, 4, 64, 125, 1, 2, 0, 0,
    SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
    SD_WAKE_AFFINE | SD_SHARE_PKG_RESOURCES };
constexpr sd_level_init sd_cpu_row = { "CPU", 1, 4, 64, 125, 1, 2, 1, 0,
    SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
    SD_WAKE_AFFINE | SD_PREFER_SIBLING };
// Pins the flag words, so that a changed row or a renumbered SD_ constant stops the build. The
// rows can be checked against each other: SIBLING has only SD_SHARE_CPUPOWER more than MC, which
// is the difference of 0x80 between 0x2af and 0x22f.
static_assert(sd_sibling_row.flags == 0x2af && sd_mc_row.flags == 0x22f && sd_cpu_row.flags == 0x102f);

// Resets this CPU's preallocated domain for the level and fills it from the row. The memset leaves
// parent, child, groups and level at zero; build_sched_domain and the group builders set them
// afterwards. The object must already be in the table, so __sdt_alloc has to have succeeded.
struct sched_domain *sd_init(struct sched_domain_topology_level *tl, int cpu, const sd_level_init &in)
{
    struct sched_domain *sd = tl->data.__percpu_sd[cpu];
    memset(sd, 0, sizeof(*sd));
    sd->min_interval = in.min_interval;
    sd->max_interval = in.max_interval;
    sd->busy_factor = in.busy_factor;
    sd->imbalance_pct = in.imbalance_pct;
    sd->cache_nice_tries = in.cache_nice_tries;
    sd->busy_idx = in.busy_idx;
    sd->idle_idx = in.idle_idx;
    sd->smt_gain = in.smt_gain;
    sd->flags = in.flags;
    sd->last_balance = jiffies;
    sd->balance_interval = 1;
    sd->next_decay_max_lb_cost = jiffies;
    sd->name = in.name;
    // The way back from a domain to the tables of its level; the group builders and
    // claim_allocations depend on it.
    sd->private_ = &tl->data;
    return sd;
}

} // namespace

static struct sched_domain *sd_init_SIBLING(struct sched_domain_topology_level *tl, int cpu)
{
    return sd_init(tl, cpu, sd_sibling_row);
}

static struct sched_domain *sd_init_MC(struct sched_domain_topology_level *tl, int cpu)
{
    return sd_init(tl, cpu, sd_mc_row);
}

static struct sched_domain *sd_init_CPU(struct sched_domain_topology_level *tl, int cpu)
{
    return sd_init(tl, cpu, sd_cpu_row);
}

// Ends with an empty entry. The per-level data is written only under
// sched_domains_mutex.
struct sched_domain_topology_level default_topology[] = {
    { sd_init_SIBLING, sd_smt_mask, 0, 0, {} },
    { sd_init_MC, cpu_coregroup_mask, 0, 0, {} },
    { sd_init_CPU, cpu_cpu_mask, 0, 0, {} },
    { nullptr, nullptr, 0, 0, {} },
};

// Stops at the entry without an init function, so the order of the table is the order of the
// chain, smallest level first.
#define for_each_sd_topology(tl) for (tl = default_topology; tl->init; tl++)

// ---- Allocation ----

static void free_sched_groups(struct sched_group *sg, int free_sgp)
{
    // An overlap build that fails on its first allocation has no list yet, and an overlap domain
    // whose groups were never built has a null one.
    if (!sg)
        return;
    struct sched_group *first = sg;
    do {
        // Read before the kfree below. The list is a ring, so the walk ends on coming back to the
        // address of the first group, which is compared but no longer dereferenced.
        struct sched_group *next = sg->next;
        // With free_sgp zero the power structures are left alone, because during a failed build
        // they are still in the level's table and __sdt_free releases them from there.
        if (free_sgp && atomic_dec_and_test(&sg->sgp->ref))
            kfree(sg->sgp);
        kfree(sg);
        sg = next;
    } while (sg != first);
}

static void free_sched_domain(struct callback_head *rcu)
{
    struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);
    // A domain with overlapping groups owns its list; ordinary groups are
    // shared and go with their last domain.
    if (sd->flags & SD_OVERLAP) {
        free_sched_groups(sd->groups, 1);
    } else if (atomic_dec_and_test(&sd->groups->ref)) {
        kfree(sd->groups->sgp);
        kfree(sd->groups);
    }
    kfree(sd);
}

static void destroy_sched_domain(struct sched_domain *sd, int cpu)
{
    call_rcu(&sd->rcu, free_sched_domain);
}

static void destroy_sched_domains(struct sched_domain *sd, int cpu)
{
    while (sd) {
        // Fetched first, as the domain belongs to the RCU callback once it has been handed over.
        struct sched_domain *parent = sd->parent;
        destroy_sched_domain(sd, cpu);
        sd = parent;
    }
}

// Frees whatever the level tables still hold, after a failure as well as after a successful build.
// Claimed objects have had their slots cleared, so kfree gets null for them. It copes with a
// half-done __sdt_alloc, because the tables of levels not reached are still null, and it nulls all
// three pointers so that the next build starts the same way.
static void __sdt_free(const struct cpumask *cpu_map)
{
    struct sched_domain_topology_level *tl;
    for_each_sd_topology(tl) {
        struct sd_data *sdd = &tl->data;
        if (sdd->__percpu_sd || sdd->__percpu_sg || sdd->__percpu_sgp) {
            int j;
            for_each_cpu(j, cpu_map) {
                if (sdd->__percpu_sd) {
                    struct sched_domain *sd = sdd->__percpu_sd[j];
                    // An overlap domain still in the table owns its list of groups. Their power
                    // structures come from __percpu_sgp and are freed a few lines below, hence the
                    // 0.
                    if (sd && (sd->flags & SD_OVERLAP))
                        free_sched_groups(sd->groups, 0);
                    kfree(sd);
                }
                if (sdd->__percpu_sg)
                    kfree(sdd->__percpu_sg[j]);
                if (sdd->__percpu_sgp)
                    kfree(sdd->__percpu_sgp[j]);
            }
        }
        kfree(sdd->__percpu_sd);
        kfree(sdd->__percpu_sg);
        kfree(sdd->__percpu_sgp);
        sdd->__percpu_sd = nullptr;
        sdd->__percpu_sg = nullptr;
        sdd->__percpu_sgp = nullptr;
    }
}

// Makes one domain, one group and one power structure per CPU and level, before it is known how
// many will be needed. On failure it returns without undoing anything: the caller must run
// __sdt_free with the same cpu_map.
static int __sdt_alloc(const struct cpumask *cpu_map)
{
    struct sched_domain_topology_level *tl;
    for_each_sd_topology(tl) {
        struct sd_data *sdd = &tl->data;
        sdd->__percpu_sd = (struct sched_domain **)kcalloc(NR_CPUS, sizeof(void *), GFP_KERNEL);
        sdd->__percpu_sg = (struct sched_group **)kcalloc(NR_CPUS, sizeof(void *), GFP_KERNEL);
        sdd->__percpu_sgp = (struct sched_group_power **)kcalloc(NR_CPUS, sizeof(void *), GFP_KERNEL);
        if (!sdd->__percpu_sd || !sdd->__percpu_sg || !sdd->__percpu_sgp)
            return -ENOMEM;
        int j;
        for_each_cpu(j, cpu_map) {
            auto *sd = (struct sched_domain *)kzalloc_node(sizeof(struct sched_domain), GFP_KERNEL, 0);
            if (!sd)
                return -ENOMEM;
            sdd->__percpu_sd[j] = sd;
            auto *sg = (struct sched_group *)kzalloc_node(sizeof(struct sched_group), GFP_KERNEL, 0);
            if (!sg)
                return -ENOMEM;
            // A ring of one, so that next is valid even before the group is linked to others.
            sg->next = sg;
            sdd->__percpu_sg[j] = sg;
            auto *sgp = (struct sched_group_power *)kzalloc_node(sizeof(struct sched_group_power),
                                                                 GFP_KERNEL, 0);
            if (!sgp)
                return -ENOMEM;
            sdd->__percpu_sgp[j] = sgp;
        }
    }
    return 0;
}

// The allocations a built domain uses are its own from now on: the
// leftovers are freed at the end of the build.
static void claim_allocations(int cpu, struct sched_domain *sd)
{
    auto *sdd = (struct sd_data *)sd->private_;
    // Takes the domain out of the table, so that __sdt_free leaves it to the attached chain.
    if (sdd->__percpu_sd[cpu] == sd)
        sdd->__percpu_sd[cpu] = nullptr;
    // A count above zero means that some domain uses the object. With siblings 0 and 1 below this
    // level, both domains point to the group in slot 0, so that slot is cleared and the unused
    // group in slot 1 stays behind to be freed. Overlap domains allocate their own groups, so
    // there the group slots stay at zero and only the power structures are claimed.
    if (atomic_read(&sdd->__percpu_sg[cpu]->ref))
        sdd->__percpu_sg[cpu] = nullptr;
    if (atomic_read(&sdd->__percpu_sgp[cpu]->ref))
        sdd->__percpu_sgp[cpu] = nullptr;
}

// ---- Groups ----

int group_balance_cpu(struct sched_group *sg)
{
    // The lowest CPU that is both in the group and in its balance mask. build_sched_groups sets
    // the whole mask, so for ordinary groups this is simply the group's first CPU.
    return (int)cpumask_first_and(sched_group_cpus(sg), sched_group_mask(sg));
}

// The group of cpu at sd's level is named by the first CPU of its child
// domain (or cpu itself at the lowest level).
static int get_group(int cpu, struct sd_data *sdd, struct sched_group **sg)
{
    struct sched_domain *sd = sdd->__percpu_sd[cpu];
    struct sched_domain *child = sd->child;
    // If CPU 3 has the child span 2-3, its group is the one in slot 2, and CPU 2 gets the same
    // answer. This needs the child links of every CPU in the span, so groups are built only after
    // all the chains are.
    if (child)
        cpu = (int)cpumask_first(sched_domain_span(child));
    if (sg) {
        *sg = sdd->__percpu_sg[cpu];
        (*sg)->sgp = sdd->__percpu_sgp[cpu];
        atomic_set(&(*sg)->sgp->ref, 1);   // for claim_allocations
    }
    return cpu;
}

// The group list of sd's level is shared by every CPU of the span and built
// once, by the span's first CPU. sched_domains_mutex held.
static int build_sched_groups(struct sched_domain *sd, int cpu)
{
    auto *sdd = (struct sd_data *)sd->private_;
    const struct cpumask *span = sched_domain_span(sd);
    get_group(cpu, sdd, &sd->groups);
    atomic_inc(&sd->groups->ref);
    // The other CPUs only take a reference on their own group. The first CPU links the ring, and
    // does so for each span separately: two packages at one level get two rings.
    if (cpu != (int)cpumask_first(span))
        return 0;

    struct cpumask *covered = sched_domains_tmpmask;
    cpumask_clear(covered);
    struct sched_group *first = nullptr, *last = nullptr;
    int i;
    for_each_cpu(i, span) {
        if (cpumask_test_cpu(i, covered))
            continue;
        struct sched_group *sg;
        int group = get_group(i, sdd, &sg);
        cpumask_clear(sched_group_cpus(sg));
        // No power yet; init_sched_groups_power fills it in once all groups exist.
        sg->sgp->power = 0;
        cpumask_setall(sched_group_mask(sg));
        int j;
        for_each_cpu(j, span) {
            // Gathers every CPU that names the same group. With the span 0-3 and sibling pairs
            // below it, i = 0 collects 0 and 1, i = 1 is skipped as covered, and i = 2 collects 2
            // and 3.
            if (get_group(j, sdd, nullptr) != group)
                continue;
            cpumask_set_cpu(j, covered);
            cpumask_set_cpu(j, sched_group_cpus(sg));
        }
        if (!first)
            first = sg;
        if (last)
            last->next = sg;
        last = sg;
    }
    last->next = first;
    return 0;
}

// The group's balance mask: the CPUs of sg whose own domain at sd's level
// spans what cpu's does.
static void build_group_mask(struct sched_domain *sd, struct sched_group *sg)
{
    const struct cpumask *span = sched_domain_span(sd);
    auto *sdd = (struct sd_data *)sd->private_;
    int i;
    for_each_cpu(i, span) {
        struct sched_domain *sibling = sdd->__percpu_sd[i];
        // A CPU whose domain at this level doesn't cover the CPU itself is left out of the mask,
        // and group_balance_cpu can then never choose it.
        if (!cpumask_test_cpu(i, sched_domain_span(sibling)))
            continue;
        cpumask_set_cpu(i, sched_group_mask(sg));
    }
}

// Every CPU builds its own list: each group spans one CPU's child domain.
static int build_overlap_sched_groups(struct sched_domain *sd, int cpu)
{
    struct sched_group *first = nullptr, *last = nullptr, *groups = nullptr;
    const struct cpumask *span = sched_domain_span(sd);
    struct cpumask *covered = sched_domains_tmpmask;
    auto *sdd = (struct sd_data *)sd->private_;
    cpumask_clear(covered);
    int i;
    for_each_cpu(i, span) {
        if (cpumask_test_cpu(i, covered))
            continue;
        struct sched_domain *child = sdd->__percpu_sd[i];
        // An asymmetric topology: i's domain of this level may not cover i.
        if (!cpumask_test_cpu(i, sched_domain_span(child)))
            continue;
        auto *sg = (struct sched_group *)kzalloc_node(sizeof(struct sched_group), GFP_KERNEL, 0);
        if (!sg)
            goto fail;
        {
            const struct cpumask *sg_span = sched_group_cpus(sg);
            // A group is as wide as the domain one level below; on the lowest level there is none,
            // and the group is the single CPU.
            if (child->child) {
                child = child->child;
                cpumask_copy(sched_group_cpus(sg), sched_domain_span(child));
            } else {
                cpumask_set_cpu(i, sched_group_cpus(sg));
            }
            cpumask_or(covered, covered, sg_span);
            sg->sgp = sdd->__percpu_sgp[i];
            // Every CPU of the span makes its own copy of the group, but the copies made from CPU
            // i share the power structure in slot i, and the count says how many there are. The
            // first user fills in the mask, which must happen before group_balance_cpu is asked
            // below.
            if (atomic_inc_return(&sg->sgp->ref) == 1)
                build_group_mask(sd, sg);
            // A starting value by CPU count: a group of two CPUs begins at twice
            // SCHED_POWER_SCALE. power_orig must not stay zero, as the domain dump takes that for
            // a power that was never set.
            sg->sgp->power = (unsigned int)(SCHED_POWER_SCALE * cpumask_weight(sg_span));
            sg->sgp->power_orig = sg->sgp->power;
            // The first group containing this CPU, or a later one it balances for.
            if ((!groups && cpumask_test_cpu(cpu, sg_span)) || group_balance_cpu(sg) == cpu)
                groups = sg;
            if (!first)
                first = sg;
            if (last)
                last->next = sg;
            last = sg;
            // Closed again after every group, so that the failure path can hand the list to
            // free_sched_groups, which expects a ring.
            last->next = first;
        }
    }
    sd->groups = groups;
    return 0;

fail:
    // The power structures stay in the level's table. sd->groups is still null here, so __sdt_free
    // won't walk this list a second time.
    free_sched_groups(first, 0);
    return -ENOMEM;
}

static void init_sched_groups_power(int cpu, struct sched_domain *sd)
{
    struct sched_group *sg = sd->groups;
    do {
        sg->group_weight = cpumask_weight(sched_group_cpus(sg));
        sg = sg->next;
    } while (sg != sd->groups);
    // The loop has come full circle and sg is sd->groups again. One CPU per group sets the power
    // and the busy count that its members share; the others only store the weights.
    if (cpu != group_balance_cpu(sg))
        return;
    update_group_power(sd, cpu);
    atomic_set(&sg->sgp->nr_busy_cpus, (int)sg->group_weight);
}

// ---- Building and attaching ----

static void set_domain_attribute(struct sched_domain *sd, struct sched_domain_attr *attr)
{
    int request;
    // The partition's own request wins, then the boot option; if both are negative, the flags stay
    // as the level row has them.
    if (!attr || attr->relax_domain_level < 0) {
        if (default_relax_domain_level < 0)
            return;
        request = default_relax_domain_level;
    } else {
        request = attr->relax_domain_level;
    }
    // With a request of 1, levels 0 and 1 get both flags and level 2 loses them. The comparison
    // needs sd->level, so this runs after the child is linked.
    if (request < sd->level)
        sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
    else
        sd->flags |= (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

static struct sched_domain *build_sched_domain(struct sched_domain_topology_level *tl,
                                               const struct cpumask *cpu_map,
                                               struct sched_domain_attr *attr,
                                               struct sched_domain *child, int cpu)
{
    struct sched_domain *sd = tl->init(tl, cpu);
    // Only CPUs of the partition count: if siblings 0 and 1 are in different partitions, each gets
    // a sibling domain that spans itself alone, which cpu_attach_domain later drops.
    cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));
    if (child) {
        sd->level = child->level + 1;
        if (sd->level > sched_domain_level_max)
            sched_domain_level_max = sd->level;
        child->parent = sd;
        sd->child = child;
    }
    set_domain_attribute(sd, attr);
    return sd;
}

// A domain is useless when it spans one CPU, or has one group and nothing
// that matters without a second group.
static int sd_degenerate(struct sched_domain *sd)
{
    if (cpumask_weight(sched_domain_span(sd)) == 1)
        return 1;
    if (sd->flags & (SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK | SD_BALANCE_EXEC |
                     SD_SHARE_CPUPOWER | SD_SHARE_PKG_RESOURCES)) {
        // Balancing needs somewhere to move tasks to, and a group that is its own successor has no
        // counterpart.
        if (sd->groups != sd->groups->next)
            return 0;
    }
    // Waking near the waker works inside a single group too, so this flag alone keeps the domain.
    if (sd->flags & SD_WAKE_AFFINE)
        return 0;
    return 1;
}

// Tells whether the parent adds nothing to sd. It must be useless by itself, or have the same span
// and no flag that sd lacks.
static int sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
    unsigned long cflags = (unsigned long)sd->flags, pflags = (unsigned long)parent->flags;
    if (sd_degenerate(parent))
        return 1;
    if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
        return 0;
    // The flags that need a second group don't count here. If a package has just one core with two
    // threads, MC has the span of SIBLING and a single group; of its row's flags SD_WAKE_AFFINE is
    // left, SIBLING has that too, and so MC goes.
    if (parent->groups == parent->groups->next) {
        pflags &= ~(unsigned long)(SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK |
                                   SD_BALANCE_EXEC | SD_SHARE_CPUPOWER | SD_SHARE_PKG_RESOURCES |
                                   SD_PREFER_SIBLING);
        // One memory node.
        pflags &= ~(unsigned long)SD_SERIALIZE;
    }
    if (~cflags & pflags)
        return 0;
    return 1;
}

// ---- The domain dump ("sched_debug") ----

static int sched_domain_debug_one(struct sched_domain *sd, int cpu, int level,
                                  struct cpumask *groupmask)
{
    char str[256];
    cpulist_scnprintf(str, sizeof(str), sched_domain_span(sd));
    cpumask_clear(groupmask);
    printk(KERN_DEBUG "%*s domain %d: ", level, "", level);
    if (!(sd->flags & SD_LOAD_BALANCE)) {
        printk(KERN_CONT "does not load-balance\n");
        if (sd->parent)
            printk(KERN_ERR "ERROR: !SD_LOAD_BALANCE domain has parent");
        // Nonzero stops the caller from climbing further up the chain.
        return -1;
    }
    printk(KERN_CONT "span %s level %s\n", str, sd->name);
    if (!cpumask_test_cpu(cpu, sched_domain_span(sd)))
        printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
    if (!cpumask_test_cpu(cpu, sched_group_cpus(sd->groups)))
        printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);

    printk(KERN_DEBUG "%*s groups:", level + 1, "");
    struct sched_group *group = sd->groups;
    do {
        if (!group) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: group is NULL\n");
            break;
        }
        // Tested before the group's CPUs are added, so a break here also brings up the "groups
        // don't span" message below.
        if (!group->sgp->power_orig) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: domain->cpu_power not set\n");
            break;
        }
        if (!cpumask_weight(sched_group_cpus(group))) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: empty group\n");
            break;
        }
        // groupmask holds the CPUs of the groups seen so far. Ordinary groups must be disjoint, so
        // this also ends the walk of a ring that never leads back to its first group; overlapping
        // groups share CPUs by design.
        if (!(sd->flags & SD_OVERLAP) && cpumask_intersects(groupmask, sched_group_cpus(group))) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: repeated CPUs\n");
            break;
        }
        cpumask_or(groupmask, groupmask, sched_group_cpus(group));
        cpulist_scnprintf(str, sizeof(str), sched_group_cpus(group));
        printk(KERN_CONT " %s", str);
        if (group->sgp->power != SCHED_POWER_SCALE)
            printk(KERN_CONT " (cpu_power = %d)", group->sgp->power);
        group = group->next;
    } while (group != sd->groups);
    printk(KERN_CONT "\n");

    if (!cpumask_equal(sched_domain_span(sd), groupmask))
        printk(KERN_ERR "ERROR: groups don't span domain->span\n");
    if (sd->parent && !cpumask_subset(groupmask, sched_domain_span(sd->parent)))
        printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
    return 0;
}

static void sched_domain_debug(struct sched_domain *sd, int cpu)
{
    if (!sched_domain_debug_enabled)
        return;
    if (!sd) {
        printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
        return;
    }
    printk(KERN_DEBUG "CPU%d attaching sched-domain:\n", cpu);
    struct cpumask groupmask;
    for (int level = 0; sd; level++, sd = sd->parent) {
        if (sched_domain_debug_one(sd, cpu, level, &groupmask))
            break;
    }
}

// The per-CPU shortcuts to the cache-sharing, busy-counting, memory-node
// and packing domains. After rq->sd is published.
static void update_top_cache_domain(int cpu)
{
    struct sched_domain *busy_sd = nullptr;
    int id = cpu, size = 1;
    // With two packages of two CPUs each, sharing a cache within the package, CPU 3 gets the
    // domain 2-3, hence id 2 and size 2, and sd_busy is the domain above it. Without such a domain
    // the defaults hold: its own number, size 1 and no busy domain.
    struct sched_domain *sd = highest_flag_domain(cpu, SD_SHARE_PKG_RESOURCES);
    if (sd) {
        id = (int)cpumask_first(sched_domain_span(sd));
        size = (int)cpumask_weight(sched_domain_span(sd));
        busy_sd = sd->parent;
    }
    WRITE_ONCE(per_cpu(sd_busy, cpu), busy_sd);
    WRITE_ONCE(per_cpu(sd_llc, cpu), sd);
    WRITE_ONCE(per_cpu(sd_llc_size, cpu), size);
    WRITE_ONCE(per_cpu(sd_llc_id, cpu), id);
    // None of the level rows sets SD_NUMA or SD_ASYM_PACKING.
    WRITE_ONCE(per_cpu(sd_numa, cpu), lowest_flag_domain(cpu, SD_NUMA));
    WRITE_ONCE(per_cpu(sd_asym, cpu), highest_flag_domain(cpu, SD_ASYM_PACKING));
}

// Trims the chain, then swaps it in as the CPU's current one. sd may be null, which leaves the CPU
// without domains but still attached to rd. The chain is private until the store to rq->sd, so its
// links can be changed freely before that. Called with sched_domains_mutex held and inside an RCU
// read section, so it must not sleep.
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    struct sched_domain *tmp;

    for (tmp = sd; tmp;) {
        struct sched_domain *parent = tmp->parent;
        if (!parent)
            break;
        if (sd_parent_degenerate(tmp, parent)) {
            // Unlinks the parent in both directions. tmp stays where it is, so the next round
            // compares it with its new parent, and several useless levels in a row all go.
            tmp->parent = parent->parent;
            if (parent->parent)
                parent->parent->child = tmp;
            // The flag says how the level below balances: keep it.
            if (parent->flags & SD_PREFER_SIBLING)
                tmp->flags |= SD_PREFER_SIBLING;
            destroy_sched_domain(parent, cpu);
        } else {
            tmp = tmp->parent;
        }
    }
    // The loop above only removes parents, so the lowest domain is judged here. This drops the
    // sibling level on a CPU without siblings, and for a partition of one CPU it leaves no domain
    // at all.
    if (sd && sd_degenerate(sd)) {
        tmp = sd;
        sd = sd->parent;
        destroy_sched_domain(tmp, cpu);
        if (sd)
            sd->child = nullptr;
    }

    sched_domain_debug(sd, cpu);
    rq_attach_root(rq, rd);
    tmp = rq->sd;
    // The release makes sure that a reader who sees the new pointer also sees the finished domains
    // behind it. The old chain was read just before and is handed to RCU after the store.
    smp_store_release(&rq->sd, sd);
    destroy_sched_domains(tmp, cpu);
    update_top_cache_domain(cpu);
}

// Builds and attaches the domains of one partition; 0 or -ENOMEM. cpu_map must not be empty, as
// the new root domain is kept only by the queues attached to it. sched_domains_mutex must be held,
// because the level tables and the scratch mask are shared by all builds.
int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr)
{
    struct sched_domain **lowest =
        (struct sched_domain **)kcalloc(NR_CPUS, sizeof(void *), GFP_KERNEL);
    struct root_domain *rd = nullptr;
    struct sched_domain_topology_level *tl;
    struct sched_domain *sd;
    int i, ret = -ENOMEM;

    if (!lowest || __sdt_alloc(cpu_map) != 0)
        goto out;
    rd = (struct root_domain *)kzalloc(sizeof(*rd), GFP_KERNEL);
    if (!rd)
        goto out;
    if (init_rootdomain(rd) != 0) {
        kfree(rd);
        rd = nullptr;
        goto out;
    }

    for_each_cpu(i, cpu_map) {
        sd = nullptr;
        for_each_sd_topology(tl) {
            // The domain of the previous round is passed as the child, which links the chain
            // upwards.
            sd = build_sched_domain(tl, cpu_map, attr, sd, i);
            if (tl == default_topology)
                lowest[i] = sd;
            // No entry of default_topology sets SDTL_OVERLAP, so overlapping groups come from the
            // feature switch. It is read here, at build time: flipping it later changes nothing
            // until the partition is built again.
            if ((tl->flags & SDTL_OVERLAP) || sched_feat(FORCE_SD_OVERLAP))
                sd->flags |= SD_OVERLAP;
            // A larger level could add no CPU. With CPUs 0-3 in one package the chain ends at MC;
            // the unused CPU-level objects stay in the tables and are freed at the end.
            if (cpumask_equal(cpu_map, sched_domain_span(sd)))
                break;
        }
    }

    // A second pass, because a group is named after the child domains of other CPUs, which must
    // all exist by now.
    for_each_cpu(i, cpu_map) {
        for (sd = lowest[i]; sd; sd = sd->parent) {
            sd->span_weight = cpumask_weight(sched_domain_span(sd));
            if (sd->flags & SD_OVERLAP) {
                if (build_overlap_sched_groups(sd, i) != 0)
                    goto out;
            } else {
                if (build_sched_groups(sd, i) != 0)
                    goto out;
            }
        }
    }

    // Counts down so that small groups come before the larger ones around them. An ordinary group
    // is set up by its lowest CPU; the finer groups inside it have the same or a higher first CPU,
    // and for the same CPU the inner loop goes from the bottom up.
    for (i = NR_CPUS - 1; i >= 0; i--) {
        if (!cpumask_test_cpu(i, cpu_map))
            continue;
        for (sd = lowest[i]; sd; sd = sd->parent) {
            claim_allocations(i, sd);
            init_sched_groups_power(i, sd);
        }
    }

    // Attaching looks up domains through the freshly published rq->sd, which has to happen under
    // RCU.
    rcu_read_lock();
    for_each_cpu(i, cpu_map)
        cpu_attach_domain(lowest[i], rd, i);
    rcu_read_unlock();
    rd = nullptr;   // held by the queues now
    ret = 0;
out:
    // rd is still set only if the build failed before attaching. No reader has seen any of the
    // domains then, so __sdt_free can free them at once, without a grace period.
    if (rd) {
        cpudl_cleanup(&rd->cpudl);
        cpupri_cleanup(&rd->cpupri);
        kfree(rd);
    }
    __sdt_free(cpu_map);
    kfree(lowest);
    return ret;
}

// ---- Partitions ----

cpumask_var_t *alloc_sched_domains(unsigned int ndoms)
{
    return (cpumask_var_t *)kcalloc(ndoms, sizeof(cpumask_var_t), GFP_KERNEL);
}

void free_sched_domains(cpumask_var_t doms[], unsigned int ndoms)
{
    kfree(doms);
}

static int dattrs_equal(struct sched_domain_attr *cur, int idx_cur,
                        struct sched_domain_attr *nw, int idx_new)
{
    struct sched_domain_attr tmp = SD_ATTR_INIT;
    // A missing array stands for default attributes, so null also equals an entry that holds
    // exactly the SD_ATTR_INIT values.
    if (!nw && !cur)
        return 1;
    return !memcmp(cur ? (cur + idx_cur) : &tmp, nw ? (nw + idx_new) : &tmp,
                   sizeof(struct sched_domain_attr));
}

// The CPUs of a partition without domains go back to the default root
// domain with no domain at all.
static void detach_destroy_domains(const struct cpumask *cpu_map)
{
    int i;
    rcu_read_lock();
    for_each_cpu(i, cpu_map)
        cpu_attach_domain(nullptr, &def_root_domain, i);
    rcu_read_unlock();
}

// An empty partition builds nothing: there is no CPU to attach.
static void build_partition(const struct cpumask *mask, struct sched_domain_attr *attr)
{
    if (!cpumask_empty(mask))
        build_sched_domains(mask, attr);
}

// ---- The per-domain sysctl tree: kernel/sched_domain/cpuN/domainM ----
// Built and dropped under sched_domains_mutex.

static struct ctl_table_header *sd_sysctl_header;
// The child is filled in by register_sched_domain_sysctl and freed and nulled again by
// unregister_sched_domain_sysctl; the two top directories themselves are static and never freed.
static struct ctl_table sd_ctl_dir[] = {
    { .procname = "sched_domain", .mode = 0555 },
    {},
};
static struct ctl_table sd_ctl_root[] = {
    { .procname = "kernel", .mode = 0555, .child = sd_ctl_dir },
    {},
};
static int sd_idx_min = 0;
static int sd_idx_max = 4;     // the last load index

// Goes down through the CPU and domain directories to the files and frees each table after its
// children. An entry without a name ends a table, so a partly filled table must be cut off that
// way before it gets here.
static void sd_free_ctl_entry(struct ctl_table **tablep)
{
    // Directories own their name and their child table; files own neither.
    for (struct ctl_table *entry = *tablep; entry->procname; entry++) {
        if (entry->child)
            sd_free_ctl_entry(&entry->child);
        if (entry->proc_handler == nullptr)
            kfree(entry->procname);
    }
    kfree(*tablep);
    *tablep = nullptr;
}

static void set_table_entry(struct ctl_table *entry, const char *procname, void *data,
                            int maxlen, umode_t mode, proc_handler *handler, bool load_idx)
{
    entry->procname = procname;
    entry->data = data;
    entry->maxlen = maxlen;
    entry->mode = mode;
    entry->proc_handler = handler;
    // Sets the bounds that proc_dointvec_minmax enforces: a load index outside 0 to 4 is refused.
    // Entries without the flag have no bounds.
    if (load_idx) {
        entry->extra1 = &sd_idx_min;
        entry->extra2 = &sd_idx_max;
    }
}

// The overlap bit tells the freeing code whether the domain owns its group
// list or shares it with the span's other CPUs; it is fixed when the domain
// is built, so a write keeps it as it was and takes every other bit.
static int sd_flags_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                            size_t *lenp, loff_t *ppos)
{
    int *flags = (int *)table->data;
    int val = READ_ONCE(*flags);
    // The generic handler works on a copy of the table entry that points to val, so the live flags
    // are touched only after the input has been parsed without error. Writing 0 clears everything
    // except the overlap bit.
    struct ctl_table t = *table;
    t.data = &val;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        WRITE_ONCE(*flags, (val & ~SD_OVERLAP) | (READ_ONCE(*flags) & SD_OVERLAP));
    return ret;
}

// The entries point straight into sd: a written value acts on the attached domain, and is lost
// when the partition is rebuilt, since sd_init starts from the level rows again. The table must
// therefore be gone before the domain is.
static struct ctl_table *sd_alloc_ctl_domain_table(struct sched_domain *sd)
{
    auto *table = static_cast<struct ctl_table *>(kcalloc(14, sizeof(struct ctl_table), GFP_KERNEL));
    if (!table)
        return nullptr;
    set_table_entry(&table[0], "min_interval", &sd->min_interval, sizeof(long), 0644,
                    proc_doulongvec_minmax, false);
    set_table_entry(&table[1], "max_interval", &sd->max_interval, sizeof(long), 0644,
                    proc_doulongvec_minmax, false);
    set_table_entry(&table[2], "busy_idx", &sd->busy_idx, sizeof(int), 0644,
                    proc_dointvec_minmax, true);
    set_table_entry(&table[3], "idle_idx", &sd->idle_idx, sizeof(int), 0644,
                    proc_dointvec_minmax, true);
    set_table_entry(&table[4], "newidle_idx", &sd->newidle_idx, sizeof(int), 0644,
                    proc_dointvec_minmax, true);
    set_table_entry(&table[5], "wake_idx", &sd->wake_idx, sizeof(int), 0644,
                    proc_dointvec_minmax, true);
    set_table_entry(&table[6], "forkexec_idx", &sd->forkexec_idx, sizeof(int), 0644,
                    proc_dointvec_minmax, true);
    set_table_entry(&table[7], "busy_factor", &sd->busy_factor, sizeof(int), 0644,
                    proc_dointvec_minmax, false);
    set_table_entry(&table[8], "imbalance_pct", &sd->imbalance_pct, sizeof(int), 0644,
                    proc_dointvec_minmax, false);
    set_table_entry(&table[9], "cache_nice_tries", &sd->cache_nice_tries, sizeof(int), 0644,
                    proc_dointvec_minmax, false);
    set_table_entry(&table[10], "flags", &sd->flags, sizeof(int), 0644, sd_flags_handler,
                    false);
    set_table_entry(&table[11], "name", const_cast<char *>(sd->name ? sd->name : ""), 128, 0444,
                    proc_dostring, false);
    // table[12] and [13]: terminators.
    return table;
}

static struct ctl_table *sd_alloc_ctl_cpu_table(int cpu)
{
    struct sched_domain *sd;
    int domain_num = 0;
    for_each_domain(cpu, sd)
        domain_num++;
    // One entry more than there are domains: the zeroed last one ends the table. A CPU without
    // domains gets an empty directory rather than null, which the caller would take for a failed
    // allocation.
    auto *table = static_cast<struct ctl_table *>(
        kcalloc((size_t)domain_num + 1, sizeof(struct ctl_table), GFP_KERNEL));
    if (!table)
        return nullptr;
    struct ctl_table *entry = table;
    int i = 0;
    for_each_domain(cpu, sd) {
        char buf[32];
        snprintf(buf, sizeof(buf), "domain%d", i++);
        entry->procname = kstrdup(buf, GFP_KERNEL);
        entry->mode = 0555;
        entry->child = sd_alloc_ctl_domain_table(sd);
        // Out of memory cuts the directory short: clearing the name makes this entry the
        // terminator, and the domains before it remain usable.
        if (!entry->procname || !entry->child) {
            kfree(entry->procname);
            entry->procname = nullptr;
            if (entry->child)
                sd_free_ctl_entry(&entry->child);
            break;
        }
        entry++;
    }
    return table;
}

// Under sched_domains_mutex; the domains are stable while it is held.
static void register_sched_domain_sysctl(void)
{
    int n = (int)nr_cpu_ids;
    auto *entry = static_cast<struct ctl_table *>(
        kcalloc((size_t)n + 1, sizeof(struct ctl_table), GFP_KERNEL));
    if (!entry)
        return;
    // Hooked into the static directory before it is filled, so that unregister_sched_domain_sysctl
    // finds and frees it even if the loop below stops early.
    sd_ctl_dir[0].child = entry;
    int i;
    for_each_possible_cpu(i) {
        char buf[32];
        snprintf(buf, sizeof(buf), "cpu%d", i);
        entry->procname = kstrdup(buf, GFP_KERNEL);
        entry->mode = 0555;
        entry->child = sd_alloc_ctl_cpu_table(i);
        if (!entry->procname || !entry->child) {
            kfree(entry->procname);
            entry->procname = nullptr;
            if (entry->child)
                sd_free_ctl_entry(&entry->child);
            break;
        }
        entry++;
    }
    // A header still set here would mean that a tree was registered twice without being dropped in
    // between.
    WARN_ON(sd_sysctl_header);
    sd_sysctl_header = register_sysctl_table(sd_ctl_root);
}

// Waits for readers inside the files; they may not be editing a domain
// that is about to go.
static void unregister_sched_domain_sysctl(void)
{
    // The files must be gone before their tables are freed below.
    unregister_sysctl_table(sd_sysctl_header);
    sd_sysctl_header = nullptr;
    if (sd_ctl_dir[0].child)
        sd_free_ctl_entry(&sd_ctl_dir[0].child);
}

// Replaces the current partitions by doms_new and leaves alone those with equal CPUs and
// attributes. Going from 0-3 and 4-7 to 0-3, 4-5 and 6-7 detaches 4-7 and builds the last two. It
// takes over both arrays, which are freed by a later call, so the caller must not free them. A
// null doms_new asks for one partition of all active, non-isolated CPUs, and ndoms_new must then
// be 1.
void partition_sched_domains(int ndoms_new, cpumask_var_t doms_new[],
                             struct sched_domain_attr *dattr_new)
{
    mutex_guard g(&sched_domains_mutex);
    // The files point into the domains about to be freed.
    unregister_sched_domain_sysctl();
    // With no new list nothing can match, and every current partition is detached. That has to
    // happen before the fallback mask is rewritten below, as doms_cur may be that very mask.
    int n = doms_new ? ndoms_new : 0;
    int i, j;

    for (i = 0; i < ndoms_cur; i++) {
        for (j = 0; j < n; j++) {
            if (cpumask_equal(doms_cur[i], doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j))
                goto match1;
        }
        detach_destroy_domains(doms_cur[i]);
match1:;
    }

    n = ndoms_cur;
    if (!doms_new) {
        // Everything has just been detached, so the fallback partition is built even if it equals
        // an old one.
        n = 0;
        doms_new = &fallback_doms;
        cpumask_andnot(doms_new[0], cpu_active_mask, cpu_isolated_map);
        WARN_ON_ONCE(dattr_new);
    }

    for (i = 0; i < ndoms_new; i++) {
        for (j = 0; j < n; j++) {
            if (cpumask_equal(doms_new[i], doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j))
                goto match2;
        }
        build_partition(doms_new[i], dattr_new ? dattr_new + i : nullptr);
match2:;
    }

    // The fallback mask is static storage and must not reach kfree.
    if (doms_cur != &fallback_doms)
        free_sched_domains(doms_cur, ndoms_cur);
    kfree(dattr_cur);
    doms_cur = doms_new;
    dattr_cur = dattr_new;
    ndoms_cur = ndoms_new;
    register_sched_domain_sysctl();
}

// ---- CPU hotplug ----

// CPUs taken down for suspend. The hotplug lock serialises the notifiers.
static int num_cpus_frozen;

// While a suspend or resume is under way, every change just rebuilds a single fallback partition.
// With three CPUs frozen, the first two to return bring the count to 2 and 1; the third brings it
// to 0 and falls through, so that the cpuset code can set up its own partitions again.
static int cpuset_cpu_active(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    switch (action) {
    case CPU_ONLINE_FROZEN:
    case CPU_DOWN_FAILED_FROZEN:
        num_cpus_frozen--;
        if (likely(num_cpus_frozen)) {
            partition_sched_domains(1, nullptr, nullptr);
            break;
        }
        [[fallthrough]];
    case CPU_ONLINE:
    case CPU_DOWN_FAILED:
        cpuset_update_active_cpus(true);
        break;
    default:
        return NOTIFY_DONE;
    }
    return NOTIFY_OK;
}

static int cpuset_cpu_inactive(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    switch (action) {
    case CPU_DOWN_PREPARE:
        cpuset_update_active_cpus(false);
        break;
    // Counted before the rebuild, and undone by cpuset_cpu_active when the CPU comes back or its
    // removal fails.
    case CPU_DOWN_PREPARE_FROZEN:
        num_cpus_frozen++;
        partition_sched_domains(1, nullptr, nullptr);
        break;
    default:
        return NOTIFY_DONE;
    }
    return NOTIFY_OK;
}

// One memory node: nothing to track.
static int sched_domains_numa_masks_update(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    return NOTIFY_DONE;
}

// Higher priorities run first, so this one comes right after the NUMA notifier, whose value is one
// higher. The callback for CPUs going down has the lowest possible int and runs after the others.
static struct notifier_block cpuset_cpu_active_nb = {
    .notifier_call = cpuset_cpu_active,
    .next = nullptr,
    .priority = 2147483646,
};
static struct notifier_block cpuset_cpu_inactive_nb = {
    .notifier_call = cpuset_cpu_inactive,
    .next = nullptr,
    .priority = -2147483647 - 1,
};
static struct notifier_block sched_domains_numa_nb = {
    .notifier_call = sched_domains_numa_masks_update,
    .next = nullptr,
    .priority = 2147483647,
};

static struct notifier_block sched_ilb_nb = {
    .notifier_call = sched_ilb_notifier,
    .next = nullptr,
    .priority = 0,
};

void __init sched_init_smp(void)
{
    cpumask_var_t non_isolated_cpus;
    {
        mutex_guard g(&sched_domains_mutex);
        ndoms_cur = 1;
        doms_cur = alloc_sched_domains(1);
        // Without memory for the array the static mask serves instead; partition_sched_domains
        // recognises it by its address.
        if (!doms_cur)
            doms_cur = &fallback_doms;
        cpumask_andnot(doms_cur[0], cpu_active_mask, cpu_isolated_map);
        build_partition(doms_cur[0], nullptr);
        register_sched_domain_sysctl();
        cpumask_andnot(non_isolated_cpus, cpu_possible_mask, cpu_isolated_map);
        // With every possible CPU isolated the mask would be empty, and an empty affinity mask is
        // refused, which would end in the BUG below. The CPU running this code is used instead.
        if (cpumask_empty(non_isolated_cpus))
            cpumask_set_cpu(smp_processor_id(), non_isolated_cpus);
    }
    // Registered after the first domains are in place, because the cpuset callbacks replace
    // existing partitions, and outside the block above, because they take sched_domains_mutex
    // themselves.
    register_cpu_notifier(&sched_domains_numa_nb);
    register_cpu_notifier(&cpuset_cpu_active_nb);
    register_cpu_notifier(&cpuset_cpu_inactive_nb);
    register_cpu_notifier(&sched_ilb_nb);
    if (set_cpus_allowed_ptr(current, non_isolated_cpus) < 0)
        BUG();
    // Every CPU is up: the longest balance interval follows their number.
    update_max_interval();
    sched_init_granularity();
    init_sched_rt_class();
    init_sched_dl_class();
}

} // extern "C"
