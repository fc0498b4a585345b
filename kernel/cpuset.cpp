// Cpusets: the control-group controller that confines the tasks of a group
// to a set of CPUs and memory nodes, keeps sibling sets exclusive on
// request, measures memory pressure, partitions the CPUs into scheduling
// domains and follows CPU hot-plug.
#include <tovra/cpuset.h>
#include <tovra/cgroup.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs_super.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/mutex.h>
#include <tovra/pid.h>
#include <tovra/printk.h>
#include <tovra/prio_heap.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/wait.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/stat.h>
#include "cpuset_internal.h"

// The scheduler's count of topology levels (kernel/sched): relax levels
// must stay below it.
extern int sched_domain_level_max;

using namespace cpuset_internal;

namespace {

// A cpuset's flag bits (struct cpuset::flags, atomic bit operations).
enum cpuset_flagbits_t {
    CS_ONLINE,
    CS_CPU_EXCLUSIVE,
    CS_MEM_EXCLUSIVE,
    CS_MEM_HARDWALL,
    CS_MEMORY_MIGRATE,
    CS_SCHED_LOAD_BALANCE,
    CS_SPREAD_PAGE,
    CS_SPREAD_SLAB,
};

// The control files, by their private number.
enum cpuset_filetype_t {
    FILE_MEMORY_MIGRATE,
    FILE_CPULIST,
    FILE_MEMLIST,
    FILE_CPU_EXCLUSIVE,
    FILE_MEM_EXCLUSIVE,
    FILE_MEM_HARDWALL,
    FILE_SCHED_LOAD_BALANCE,
    FILE_SCHED_RELAX_DOMAIN_LEVEL,
    FILE_MEMORY_PRESSURE_ENABLED,
    FILE_MEMORY_PRESSURE,
    FILE_SPREAD_PAGE,
    FILE_SPREAD_SLAB,
};

} // namespace

struct cpuset {
    struct cgroup_subsys_state css;
    unsigned long flags;                // CS_* bits
    // Written under cpuset_mutex and callback_mutex; either keeps them still.
    cpumask_var_t cpus_allowed;         // empty: the nearest ancestor's apply
    nodemask_t mems_allowed;            // empty: the nearest ancestor's apply
    nodemask_t old_mems_allowed;        // what the tasks were last bound to
    struct fmeter fmeter;
    int attach_in_progress;             // between can_attach and attach/cancel
    int pn;                             // scratch partition number of a rebuild
    int relax_domain_level;             // -1: the default
};
static_assert(offsetof(struct cpuset, css) == 0);

// Design names keep C linkage.
extern "C" {

// The root state. Its CPUs follow the active CPUs and its nodes the nodes
// with memory; user space writes neither.
struct cpuset top_cpuset = {
    .css = {},
    .flags = (1UL << CS_ONLINE) | (1UL << CS_CPU_EXCLUSIVE) | (1UL << CS_MEM_EXCLUSIVE),
    .cpus_allowed = {},
    .mems_allowed = {},
    .old_mems_allowed = {},
    .fmeter = {},
    .attach_in_progress = 0,
    .pn = 0,
    .relax_domain_level = 0,
};

int number_of_cpusets __read_mostly;
int cpuset_memory_pressure_enabled __read_mostly;

// Serialises every change of cpusets: writes, migrations, domain rebuilds,
// hot-plug processing; also guards the static scratch masks below.
DEFINE_MUTEX(cpuset_mutex);
// Taken inside cpuset_mutex around every store to a cpuset's masks and
// flags, so that other subsystems read them holding only this.
DEFINE_MUTEX(callback_mutex);
// Woken when a cpuset's attach_in_progress drops to 0.
DECLARE_WAIT_QUEUE_HEAD(cpuset_attach_wq);
// The cpuset whose tasks' node masks are being rewritten (cpuset_mutex).
struct cpuset *cpuset_being_rebound;

static void cpuset_hotplug_workfn(struct work_struct *work);
DECLARE_WORK(cpuset_hotplug_work, cpuset_hotplug_workfn);

// ---- Helpers --------------------------------------------------------------------

static inline struct cpuset *css_cs(struct cgroup_subsys_state *css)
{
    return css ? container_of(css, struct cpuset, css) : nullptr;
}

// Under RCU, callback_mutex, cpuset_mutex or the task lock.
static inline struct cpuset *task_cs(struct task_struct *task)
{
    return css_cs(task_css(task, cpuset_subsys_id));
}

static inline struct cpuset *parent_cs(struct cpuset *cs)
{
    return css_cs(css_parent(&cs->css));
}

static inline bool is_cpuset_online(const struct cpuset *cs)
{
    return test_bit(CS_ONLINE, &cs->flags);
}
static inline bool is_cpu_exclusive(const struct cpuset *cs)
{
    return test_bit(CS_CPU_EXCLUSIVE, &cs->flags);
}
static inline bool is_mem_exclusive(const struct cpuset *cs)
{
    return test_bit(CS_MEM_EXCLUSIVE, &cs->flags);
}
static inline bool is_mem_hardwall(const struct cpuset *cs)
{
    return test_bit(CS_MEM_HARDWALL, &cs->flags);
}
static inline bool is_sched_load_balance(const struct cpuset *cs)
{
    return test_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
}
static inline bool is_memory_migrate(const struct cpuset *cs)
{
    return test_bit(CS_MEMORY_MIGRATE, &cs->flags);
}
static inline bool is_spread_page(const struct cpuset *cs)
{
    return test_bit(CS_SPREAD_PAGE, &cs->flags);
}
static inline bool is_spread_slab(const struct cpuset *cs)
{
    return test_bit(CS_SPREAD_SLAB, &cs->flags);
}

// The online children of parent_cs; under RCU or cpuset_mutex.
#define cpuset_for_each_child(child_cs, pos_css, parent_cs)                             \
    css_for_each_child((pos_css), &(parent_cs)->css)                                    \
        if (is_cpuset_online(((child_cs) = css_cs((pos_css)))))

// root_cs and its online descendants in pre-order; skip a subtree with
// pos_css = css_rightmost_descendant(pos_css). Under RCU.
#define cpuset_for_each_descendant_pre(des_cs, pos_css, root_cs)                        \
    css_for_each_descendant_pre((pos_css), &(root_cs)->css)                             \
        if (is_cpuset_online(((des_cs) = css_cs((pos_css)))))

// The nearest cpuset (cs itself included) with CPUs, whose CPUs apply to
// cs's tasks; the top one has them. Under RCU or cpuset_mutex.
static struct cpuset *effective_cpumask_cpuset(struct cpuset *cs)
{
    while (cpumask_empty(cs->cpus_allowed) && parent_cs(cs))
        cs = parent_cs(cs);
    return cs;
}

static struct cpuset *effective_nodemask_cpuset(struct cpuset *cs)
{
    while (nodes_empty(cs->mems_allowed) && parent_cs(cs))
        cs = parent_cs(cs);
    return cs;
}

// The online part of the nearest CPUs that have some online. Under
// callback_mutex (or cpuset_mutex) and RCU.
static void guarantee_online_cpus(struct cpuset *cs, struct cpumask *pmask)
{
    while (!cpumask_intersects(cs->cpus_allowed, cpu_online_mask)) {
        if (!parent_cs(cs)) {
            cpumask_copy(pmask, cpu_online_mask);
            return;
        }
        cs = parent_cs(cs);
    }
    cpumask_and(pmask, cs->cpus_allowed, cpu_online_mask);
}

static void guarantee_online_mems(struct cpuset *cs, nodemask_t *pmask)
{
    while (!nodes_intersects(cs->mems_allowed, node_states[N_MEMORY])) {
        if (!parent_cs(cs)) {
            *pmask = node_states[N_MEMORY];
            return;
        }
        cs = parent_cs(cs);
    }
    nodes_and(*pmask, cs->mems_allowed, node_states[N_MEMORY]);
}

static void cpuset_update_task_spread_flag(struct cpuset *cs, struct task_struct *tsk)
{
    if (is_spread_page(cs))
        tsk->flags |= PF_SPREAD_PAGE;
    else
        tsk->flags &= ~PF_SPREAD_PAGE;
    if (is_spread_slab(cs))
        tsk->flags |= PF_SPREAD_SLAB;
    else
        tsk->flags &= ~PF_SPREAD_SLAB;
}

// p is within q: masks, and exclusive only where q is too.
static bool is_cpuset_subset(const struct cpuset *p, const struct cpuset *q)
{
    return cpumask_subset(p->cpus_allowed, q->cpus_allowed) &&
           nodes_subset(p->mems_allowed, q->mems_allowed) &&
           is_cpu_exclusive(p) <= is_cpu_exclusive(q) &&
           is_mem_exclusive(p) <= is_mem_exclusive(q);
}

// A copy of cs to try a change on, or nullptr.
static struct cpuset *alloc_trial_cpuset(const struct cpuset *cs)
{
    struct cpuset *trial = (struct cpuset *)kmalloc(sizeof(*trial), GFP_KERNEL);
    if (trial)
        memcpy((void *)trial, (const void *)cs, sizeof(*trial));
    return trial;
}

static void free_trial_cpuset(struct cpuset *trial)
{
    kfree(trial);
}

// Whether cur may become trial. cpuset_mutex held. 0, -EBUSY (a child
// would stick out), -EACCES (not within the parent), -EINVAL (an exclusive
// sibling overlaps) or -ENOSPC (tasks would be left without CPUs or nodes).
static int validate_change(struct cpuset *cur, struct cpuset *trial)
{
    struct cgroup_subsys_state *css;
    struct cpuset *c;
    int ret = -EBUSY;
    rcu_read_lock();
    cpuset_for_each_child(c, css, cur)
        if (!is_cpuset_subset(c, trial))
            goto out;
    ret = 0;
    if (cur == &top_cpuset)
        goto out;
    {
        struct cpuset *par = parent_cs(cur);
        ret = -EACCES;
        if (!is_cpuset_subset(trial, par))
            goto out;
        ret = -EINVAL;
        cpuset_for_each_child(c, css, par) {
            if (c == cur)
                continue;
            if ((is_cpu_exclusive(trial) || is_cpu_exclusive(c)) &&
                cpumask_intersects(trial->cpus_allowed, c->cpus_allowed))
                goto out;
            if ((is_mem_exclusive(trial) || is_mem_exclusive(c)) &&
                nodes_intersects(trial->mems_allowed, c->mems_allowed))
                goto out;
        }
    }
    ret = -ENOSPC;
    if (cgroup_task_count(cur->css.cgroup) || cur->attach_in_progress) {
        if (!cpumask_empty(cur->cpus_allowed) && cpumask_empty(trial->cpus_allowed))
            goto out;
        if (!nodes_empty(cur->mems_allowed) && nodes_empty(trial->mems_allowed))
            goto out;
    }
    ret = 0;
out:
    rcu_read_unlock();
    return ret;
}

// ---- Scheduling domains ---------------------------------------------------------

static void update_domain_attr(struct sched_domain_attr *dattr, struct cpuset *c)
{
    if (dattr->relax_domain_level < c->relax_domain_level)
        dattr->relax_domain_level = c->relax_domain_level;
}

// Raises dattr to the highest level among the load-balanced cpusets with
// CPUs strictly below root_cs.
static void update_domain_attr_tree(struct sched_domain_attr *dattr, struct cpuset *root_cs)
{
    struct cpuset *cp;
    struct cgroup_subsys_state *pos_css;
    rcu_read_lock();
    cpuset_for_each_descendant_pre(cp, pos_css, root_cs) {
        if (cp == root_cs)
            continue;
        if (cpumask_empty(cp->cpus_allowed)) {
            pos_css = css_rightmost_descendant(pos_css);
            continue;
        }
        if (is_sched_load_balance(cp))
            update_domain_attr(dattr, cp);
    }
    rcu_read_unlock();
}

// The partition of the CPUs into scheduling domains that the cpusets ask
// for: the count, the masks and (possibly null) attributes, both owned by
// the caller; null masks (allocation failure) stand for one default domain.
// cpuset_mutex held.
static int generate_sched_domains(cpumask_var_t **domains, struct sched_domain_attr **attributes)
{
    struct cpuset **csa = nullptr;      // the load-balanced cpusets
    int csn = 0;
    cpumask_var_t *doms = nullptr;
    struct sched_domain_attr *dattr = nullptr;
    int ndoms = 0;
    int nslot;

    if (is_sched_load_balance(&top_cpuset)) {
        ndoms = 1;
        doms = alloc_sched_domains(ndoms);
        if (!doms)
            goto done;
        dattr = (struct sched_domain_attr *)kmalloc(sizeof(*dattr), GFP_KERNEL);
        if (dattr) {
            *dattr = SD_ATTR_INIT;
            update_domain_attr_tree(dattr, &top_cpuset);
        }
        cpumask_copy(doms[0], top_cpuset.cpus_allowed);
        goto done;
    }

    csa = (struct cpuset **)kmalloc_array((size_t)number_of_cpusets, sizeof(*csa), GFP_KERNEL);
    if (!csa)
        goto done;
    {
        struct cpuset *cp;
        struct cgroup_subsys_state *pos_css;
        rcu_read_lock();
        cpuset_for_each_descendant_pre(cp, pos_css, &top_cpuset) {
            if (cp == &top_cpuset)
                continue;
            // A cpuset with CPUs that does not balance passes its turn to
            // its children; a balanced one covers its subtree. One without
            // CPUs would make an empty domain: it covers nothing.
            if (!cpumask_empty(cp->cpus_allowed) && !is_sched_load_balance(cp))
                continue;
            if (is_sched_load_balance(cp) && !cpumask_empty(cp->cpus_allowed) &&
                csn < number_of_cpusets)
                csa[csn++] = cp;
            pos_css = css_rightmost_descendant(pos_css);
        }
        rcu_read_unlock();
    }

    for (int i = 0; i < csn; i++)
        csa[i]->pn = i;
    ndoms = csn;
restart:
    // Merge overlapping partitions until none overlap.
    for (int i = 0; i < csn; i++) {
        struct cpuset *a = csa[i];
        int apn = a->pn;
        for (int j = 0; j < csn; j++) {
            struct cpuset *b = csa[j];
            int bpn = b->pn;
            if (apn != bpn && cpumask_intersects(a->cpus_allowed, b->cpus_allowed)) {
                for (int k = 0; k < csn; k++)
                    if (csa[k]->pn == bpn)
                        csa[k]->pn = apn;
                ndoms--;
                goto restart;
            }
        }
    }

    doms = alloc_sched_domains((unsigned int)ndoms);
    if (!doms)
        goto done;
    dattr = (struct sched_domain_attr *)kmalloc_array((size_t)ndoms, sizeof(*dattr), GFP_KERNEL);

    nslot = 0;
    for (int i = 0; i < csn; i++) {
        struct cpuset *a = csa[i];
        int apn = a->pn;
        if (apn < 0)
            continue;       // already in an earlier domain
        if (nslot == ndoms) {
            static int warnings = 10;
            if (warnings) {
                pr_warn("rebuild_sched_domains confused: nslot %d, ndoms %d, csn %d, i %d, "
                        "apn %d\n", nslot, ndoms, csn, i, apn);
                warnings--;
            }
            continue;
        }
        struct cpumask *dp = doms[nslot];
        cpumask_clear(dp);
        if (dattr)
            dattr[nslot] = SD_ATTR_INIT;
        for (int j = i; j < csn; j++) {
            struct cpuset *b = csa[j];
            if (apn == b->pn) {
                cpumask_or(dp, dp, b->cpus_allowed);
                if (dattr)
                    update_domain_attr_tree(dattr + nslot, b);
                b->pn = -1;
            }
        }
        nslot++;
    }
    BUG_ON(nslot != ndoms);

done:
    kfree(csa);
    // No masks at all: one default domain.
    if (doms == nullptr)
        ndoms = 1;
    *domains = doms;
    *attributes = dattr;
    return ndoms;
}

namespace cpuset_internal {

int current_sched_domains(cpumask_var_t **domains, struct sched_domain_attr **attributes)
{
    mutex_lock(&cpuset_mutex);
    int ndoms = generate_sched_domains(domains, attributes);
    mutex_unlock(&cpuset_mutex);
    return ndoms;
}

void flush_hotplug_work(void)
{
    flush_work(&cpuset_hotplug_work);
}

} // namespace cpuset_internal

// cpuset_mutex held; takes the CPU hot-plug lock.
static void rebuild_sched_domains_locked(void)
{
    get_online_cpus();
    // A hot-plug is in flight: its work item rebuilds when it is done.
    if (cpumask_equal(top_cpuset.cpus_allowed, cpu_active_mask)) {
        cpumask_var_t *doms;
        struct sched_domain_attr *attr;
        int ndoms = generate_sched_domains(&doms, &attr);
        partition_sched_domains(ndoms, doms, attr);
    }
    put_online_cpus();
}

void rebuild_sched_domains(void)
{
    mutex_lock(&cpuset_mutex);
    rebuild_sched_domains_locked();
    mutex_unlock(&cpuset_mutex);
}

// ---- Rewriting the tasks' masks -------------------------------------------------

static void cpuset_change_cpumask(struct task_struct *tsk, void *data)
{
    struct cpuset *cpus_cs = effective_cpumask_cpuset((struct cpuset *)data);
    (void)set_cpus_allowed_ptr(tsk, cpus_cs->cpus_allowed);
}

// Every task of cs to cs's effective CPUs. cpuset_mutex held.
static void update_tasks_cpumask(struct cpuset *cs, struct ptr_heap *heap)
{
    (void)css_scan_tasks(&cs->css, nullptr, cpuset_change_cpumask, cs, heap);
}

// update(cs) for root_cs (with update_root) and every descendant that
// takes the mask from it (has_own false: empty, so it follows its parent).
static void update_tasks_hier(struct cpuset *root_cs, bool update_root, struct ptr_heap *heap,
                              bool (*has_own)(struct cpuset *),
                              void (*update)(struct cpuset *, struct ptr_heap *))
{
    struct cpuset *cp;
    struct cgroup_subsys_state *pos_css;
    rcu_read_lock();
    cpuset_for_each_descendant_pre(cp, pos_css, root_cs) {
        if (cp == root_cs) {
            if (!update_root)
                continue;
        } else if (has_own(cp)) {
            pos_css = css_rightmost_descendant(pos_css);
            continue;
        }
        if (!css_tryget(&cp->css))
            continue;
        rcu_read_unlock();
        update(cp, heap);
        rcu_read_lock();
        css_put(&cp->css);
    }
    rcu_read_unlock();
}

static void update_tasks_cpumask_hier(struct cpuset *root_cs, bool update_root,
                                      struct ptr_heap *heap)
{
    update_tasks_hier(root_cs, update_root, heap,
                      [](struct cpuset *cs) { return !cpumask_empty(cs->cpus_allowed); },
                      update_tasks_cpumask);
}

// Rewrites tsk's node mask so that a concurrent reader never sees it empty:
// first the union, then the new mask; a reader whose allocation failed in
// between retries through mems_allowed_seq.
static void cpuset_change_task_nodemask(struct task_struct *tsk, nodemask_t *newmems)
{
    if (unlikely(test_tsk_thread_flag(tsk, TIF_OOM_VICTIM)))
        return;
    if (current->flags & PF_EXITING)
        return;
    task_lock(tsk);
    bool need_loop = !nodes_intersects(*newmems, tsk->mems_allowed);
    if (need_loop) {
        local_irq_disable();
        write_seqcount_begin(&tsk->mems_allowed_seq);
    }
    nodes_or(tsk->mems_allowed, tsk->mems_allowed, *newmems);
    tsk->mems_allowed = *newmems;
    if (need_loop) {
        write_seqcount_end(&tsk->mems_allowed_seq);
        local_irq_enable();
    }
    task_unlock(tsk);
}

// The memory of mm from the nodes from to the nodes to. With one memory
// node there is nothing to move; current's own mask is pointed at the
// target for the time of the move, then taken from its cpuset again.
static void cpuset_migrate_mm(struct mm_struct *mm, const nodemask_t *from, const nodemask_t *to)
{
    (void)mm;
    (void)from;
    struct task_struct *tsk = current;
    tsk->mems_allowed = *to;
    rcu_read_lock();
    guarantee_online_mems(effective_nodemask_cpuset(task_cs(tsk)), &tsk->mems_allowed);
    rcu_read_unlock();
}

namespace {
struct change_nodemask_arg {
    struct cpuset *cs;
    nodemask_t *newmems;
};
}

static void cpuset_change_nodemask(struct task_struct *p, void *data)
{
    auto *arg = (struct change_nodemask_arg *)data;
    struct cpuset *cs = arg->cs;
    cpuset_change_task_nodemask(p, arg->newmems);
    struct mm_struct *mm = get_task_mm(p);
    if (!mm)
        return;
    if (is_memory_migrate(cs))
        cpuset_migrate_mm(mm, &cs->old_mems_allowed, arg->newmems);
    mmput(mm);
}

// Every task of cs to cs's effective nodes. cpuset_mutex held.
static void update_tasks_nodemask(struct cpuset *cs, struct ptr_heap *heap)
{
    static nodemask_t newmems;          // cpuset_mutex
    struct change_nodemask_arg arg = { cs, &newmems };
    cpuset_being_rebound = cs;
    guarantee_online_mems(effective_nodemask_cpuset(cs), &newmems);
    (void)css_scan_tasks(&cs->css, nullptr, cpuset_change_nodemask, &arg, heap);
    cs->old_mems_allowed = newmems;
    cpuset_being_rebound = nullptr;
}

static void update_tasks_nodemask_hier(struct cpuset *root_cs, bool update_root,
                                       struct ptr_heap *heap)
{
    update_tasks_hier(root_cs, update_root, heap,
                      [](struct cpuset *cs) { return !nodes_empty(cs->mems_allowed); },
                      update_tasks_nodemask);
}

static void cpuset_change_flag(struct task_struct *tsk, void *data)
{
    cpuset_update_task_spread_flag((struct cpuset *)data, tsk);
}

// ---- Writes ---------------------------------------------------------------------

// cpuset_mutex held.
static int update_cpumask(struct cpuset *cs, struct cpuset *trialcs, const char *buf)
{
    if (cs == &top_cpuset)
        return -EACCES;
    if (!*buf) {
        cpumask_clear(trialcs->cpus_allowed);
    } else {
        int retval = cpulist_parse(buf, trialcs->cpus_allowed);
        if (retval < 0)
            return retval;
        if (!cpumask_subset(trialcs->cpus_allowed, cpu_active_mask))
            return -EINVAL;
    }
    if (cpumask_equal(cs->cpus_allowed, trialcs->cpus_allowed))
        return 0;
    int retval = validate_change(cs, trialcs);
    if (retval < 0)
        return retval;
    struct ptr_heap heap;
    retval = heap_init(&heap, PAGE_SIZE, GFP_KERNEL, nullptr);
    if (retval)
        return retval;
    bool is_load_balanced = is_sched_load_balance(trialcs);
    mutex_lock(&callback_mutex);
    cpumask_copy(cs->cpus_allowed, trialcs->cpus_allowed);
    mutex_unlock(&callback_mutex);
    update_tasks_cpumask_hier(cs, true, &heap);
    heap_free(&heap);
    if (is_load_balanced)
        rebuild_sched_domains_locked();
    return 0;
}

// cpuset_mutex held.
static int update_nodemask(struct cpuset *cs, struct cpuset *trialcs, const char *buf)
{
    if (cs == &top_cpuset)
        return -EACCES;
    if (!*buf) {
        nodes_clear(trialcs->mems_allowed);
    } else {
        int retval = nodelist_parse(buf, trialcs->mems_allowed);
        if (retval < 0)
            return retval;
        if (!nodes_subset(trialcs->mems_allowed, node_states[N_MEMORY]))
            return -EINVAL;
    }
    if (nodes_equal(cs->mems_allowed, trialcs->mems_allowed))
        return 0;
    int retval = validate_change(cs, trialcs);
    if (retval < 0)
        return retval;
    struct ptr_heap heap;
    retval = heap_init(&heap, PAGE_SIZE, GFP_KERNEL, nullptr);
    if (retval)
        return retval;
    mutex_lock(&callback_mutex);
    cs->mems_allowed = trialcs->mems_allowed;
    mutex_unlock(&callback_mutex);
    update_tasks_nodemask_hier(cs, true, &heap);
    heap_free(&heap);
    return 0;
}

// cpuset_mutex held.
static int update_relax_domain_level(struct cpuset *cs, s64 val)
{
    if (val < -1 || val >= sched_domain_level_max)
        return -EINVAL;
    if (val != cs->relax_domain_level) {
        cs->relax_domain_level = (int)val;
        if (!cpumask_empty(cs->cpus_allowed) && is_sched_load_balance(cs))
            rebuild_sched_domains_locked();
    }
    return 0;
}

// Sets or clears one flag of cs. cpuset_mutex held.
static int update_flag(cpuset_flagbits_t bit, struct cpuset *cs, bool turning_on)
{
    struct cpuset *trialcs = alloc_trial_cpuset(cs);
    if (!trialcs)
        return -ENOMEM;
    if (turning_on)
        set_bit(bit, &trialcs->flags);
    else
        clear_bit(bit, &trialcs->flags);
    int err = validate_change(cs, trialcs);
    struct ptr_heap heap;
    if (err < 0)
        goto out;
    err = heap_init(&heap, PAGE_SIZE, GFP_KERNEL, nullptr);
    if (err < 0)
        goto out;
    {
        bool balance_flag_changed = is_sched_load_balance(cs) != is_sched_load_balance(trialcs);
        bool spread_flag_changed = is_spread_slab(cs) != is_spread_slab(trialcs) ||
                                   is_spread_page(cs) != is_spread_page(trialcs);
        mutex_lock(&callback_mutex);
        cs->flags = trialcs->flags;
        mutex_unlock(&callback_mutex);
        if (!cpumask_empty(trialcs->cpus_allowed) && balance_flag_changed)
            rebuild_sched_domains_locked();
        if (spread_flag_changed)
            (void)css_scan_tasks(&cs->css, nullptr, cpuset_change_flag, cs, &heap);
        heap_free(&heap);
    }
out:
    free_trial_cpuset(trialcs);
    return err;
}

// ---- Memory-pressure meter ------------------------------------------------------

namespace cpuset_internal {

constexpr int FM_COEF = 933;            // per-second decay, scaled
constexpr int FM_MAXTICKS = 99;         // seconds of decay applied at most
constexpr int FM_MAXCNT = 1000000;
constexpr int FM_SCALE = 1000;

void fmeter_init(struct fmeter *fmp)
{
    fmp->cnt = 0;
    fmp->val = 0;
    fmp->time = 0;
    spin_lock_init(&fmp->lock);
}

// Lock held.
void fmeter_update_at(struct fmeter *fmp, time_t now)
{
    time_t ticks = now - fmp->time;
    // Events of the current second wait in cnt, whose cap bounds the rate:
    // folding them at every event would let the rate grow by 67 per event
    // without bound (and 933 times it overflow) under a reclaim storm.
    if (ticks == 0)
        return;
    // A clock set back: fold without decay and start from the new time.
    if (ticks < 0)
        ticks = 0;
    if (ticks > FM_MAXTICKS)
        ticks = FM_MAXTICKS;
    while (ticks-- > 0)
        fmp->val = (FM_COEF * fmp->val) / FM_SCALE;
    fmp->time = now;
    fmp->val += ((FM_SCALE - FM_COEF) * fmp->cnt) / FM_SCALE;
    fmp->cnt = 0;
}

void fmeter_markevent_at(struct fmeter *fmp, time_t now)
{
    spin_lock(&fmp->lock);
    fmeter_update_at(fmp, now);
    fmp->cnt = min(FM_MAXCNT, fmp->cnt + FM_SCALE);
    spin_unlock(&fmp->lock);
}

int fmeter_getrate_at(struct fmeter *fmp, time_t now)
{
    spin_lock(&fmp->lock);
    fmeter_update_at(fmp, now);
    int val = fmp->val;
    spin_unlock(&fmp->lock);
    return val;
}

} // namespace cpuset_internal

void __cpuset_memory_pressure_bump(void)
{
    task_lock(current);
    fmeter_markevent_at(&task_cs(current)->fmeter, (time_t)get_seconds());
    task_unlock(current);
}

// ---- Migrations into a cpuset ---------------------------------------------------

static int cpuset_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    struct cpuset *cs = css_cs(css);
    struct task_struct *task;
    int ret;
    mutex_lock(&cpuset_mutex);
    ret = -ENOSPC;
    if (!cgroup_sane_behavior(css->cgroup) &&
        (cpumask_empty(cs->cpus_allowed) || nodes_empty(cs->mems_allowed)))
        goto out_unlock;
    cgroup_taskset_for_each(task, css, tset) {
        ret = -EINVAL;
        if (task->flags & PF_NO_SETAFFINITY)
            goto out_unlock;
        ret = security_task_setscheduler(task);
        if (ret)
            goto out_unlock;
    }
    cs->attach_in_progress++;
    ret = 0;
out_unlock:
    mutex_unlock(&cpuset_mutex);
    return ret;
}

static void cpuset_cancel_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    (void)tset;
    mutex_lock(&cpuset_mutex);
    if (!--css_cs(css)->attach_in_progress)
        wake_up(&cpuset_attach_wq);
    mutex_unlock(&cpuset_mutex);
}

static void cpuset_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    // Scratch masks of the attach, under cpuset_mutex.
    static struct cpumask cpus_attach;
    static nodemask_t cpuset_attach_nodemask_to;
    struct task_struct *task;
    struct task_struct *leader = cgroup_taskset_first(tset);
    struct cpuset *cs = css_cs(css);
    struct cpuset *oldcs = css_cs(cgroup_taskset_cur_css(tset, cpuset_subsys_id));

    mutex_lock(&cpuset_mutex);
    if (cs == &top_cpuset)
        cpumask_copy(&cpus_attach, cpu_possible_mask);
    else
        guarantee_online_cpus(effective_cpumask_cpuset(cs), &cpus_attach);
    guarantee_online_mems(effective_nodemask_cpuset(cs), &cpuset_attach_nodemask_to);

    cgroup_taskset_for_each(task, css, tset) {
        WARN_ON_ONCE(set_cpus_allowed_ptr(task, &cpus_attach));
        cpuset_change_task_nodemask(task, &cpuset_attach_nodemask_to);
        cpuset_update_task_spread_flag(cs, task);
    }

    cpuset_attach_nodemask_to = cs->mems_allowed;
    if (struct mm_struct *mm = leader ? get_task_mm(leader) : nullptr) {
        if (is_memory_migrate(cs) && oldcs)
            cpuset_migrate_mm(mm, &oldcs->old_mems_allowed, &cpuset_attach_nodemask_to);
        mmput(mm);
    }
    cs->old_mems_allowed = cpuset_attach_nodemask_to;
    if (!--cs->attach_in_progress)
        wake_up(&cpuset_attach_wq);
    mutex_unlock(&cpuset_mutex);
}

// ---- Control files --------------------------------------------------------------

static int cpuset_write_u64(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
    struct cpuset *cs = css_cs(css);
    int retval = 0;
    mutex_lock(&cpuset_mutex);
    if (!is_cpuset_online(cs)) {
        retval = -ENODEV;
        goto out_unlock;
    }
    switch ((cpuset_filetype_t)cft->private_) {
    case FILE_CPU_EXCLUSIVE:
        retval = update_flag(CS_CPU_EXCLUSIVE, cs, val);
        break;
    case FILE_MEM_EXCLUSIVE:
        retval = update_flag(CS_MEM_EXCLUSIVE, cs, val);
        break;
    case FILE_MEM_HARDWALL:
        retval = update_flag(CS_MEM_HARDWALL, cs, val);
        break;
    case FILE_SCHED_LOAD_BALANCE:
        retval = update_flag(CS_SCHED_LOAD_BALANCE, cs, val);
        break;
    case FILE_MEMORY_MIGRATE:
        retval = update_flag(CS_MEMORY_MIGRATE, cs, val);
        break;
    case FILE_MEMORY_PRESSURE_ENABLED:
        cpuset_memory_pressure_enabled = !!val;
        break;
    case FILE_MEMORY_PRESSURE:
        retval = -EACCES;
        break;
    case FILE_SPREAD_PAGE:
        retval = update_flag(CS_SPREAD_PAGE, cs, val);
        break;
    case FILE_SPREAD_SLAB:
        retval = update_flag(CS_SPREAD_SLAB, cs, val);
        break;
    default:
        retval = -EINVAL;
        break;
    }
out_unlock:
    mutex_unlock(&cpuset_mutex);
    return retval;
}

static int cpuset_write_s64(struct cgroup_subsys_state *css, struct cftype *cft, s64 val)
{
    struct cpuset *cs = css_cs(css);
    int retval;
    mutex_lock(&cpuset_mutex);
    if (!is_cpuset_online(cs))
        retval = -ENODEV;
    else if (cft->private_ == FILE_SCHED_RELAX_DOMAIN_LEVEL)
        retval = update_relax_domain_level(cs, val);
    else
        retval = -EINVAL;
    mutex_unlock(&cpuset_mutex);
    return retval;
}

// "cpus" and "mems": a list, or empty to clear.
static int cpuset_write_resmask(struct cgroup_subsys_state *css, struct cftype *cft,
                                const char *buf)
{
    struct cpuset *cs = css_cs(css);
    // A queued hot-plug pass may change this cpuset: let it finish first.
    flush_work(&cpuset_hotplug_work);
    int retval = -ENODEV;
    mutex_lock(&cpuset_mutex);
    if (!is_cpuset_online(cs))
        goto out_unlock;
    {
        struct cpuset *trialcs = alloc_trial_cpuset(cs);
        if (!trialcs) {
            retval = -ENOMEM;
            goto out_unlock;
        }
        switch (cft->private_) {
        case FILE_CPULIST:
            retval = update_cpumask(cs, trialcs, buf);
            break;
        case FILE_MEMLIST:
            retval = update_nodemask(cs, trialcs, buf);
            break;
        default:
            retval = -EINVAL;
            break;
        }
        free_trial_cpuset(trialcs);
    }
out_unlock:
    mutex_unlock(&cpuset_mutex);
    return retval;
}

static int cpuset_common_seq_show(struct seq_file *sf, void *v)
{
    (void)v;
    struct cpuset *cs = css_cs(seq_css(sf));
    // Room for every CPU or node in list form.
    char buf[100 + 6 * NR_CPUS];
    int len = 0;
    mutex_lock(&callback_mutex);
    switch (seq_cft(sf)->private_) {
    case FILE_CPULIST:
        len = cpulist_scnprintf(buf, sizeof(buf), cs->cpus_allowed);
        break;
    case FILE_MEMLIST:
        len = nodelist_scnprintf(buf, sizeof(buf), cs->mems_allowed);
        break;
    default:
        mutex_unlock(&callback_mutex);
        return -EINVAL;
    }
    mutex_unlock(&callback_mutex);
    seq_write(sf, buf, (size_t)len);
    seq_putc(sf, '\n');
    return 0;
}

static u64 cpuset_read_u64(struct cgroup_subsys_state *css, struct cftype *cft)
{
    struct cpuset *cs = css_cs(css);
    switch ((cpuset_filetype_t)cft->private_) {
    case FILE_CPU_EXCLUSIVE:
        return is_cpu_exclusive(cs);
    case FILE_MEM_EXCLUSIVE:
        return is_mem_exclusive(cs);
    case FILE_MEM_HARDWALL:
        return is_mem_hardwall(cs);
    case FILE_SCHED_LOAD_BALANCE:
        return is_sched_load_balance(cs);
    case FILE_MEMORY_MIGRATE:
        return is_memory_migrate(cs);
    case FILE_MEMORY_PRESSURE_ENABLED:
        return (u64)cpuset_memory_pressure_enabled;
    case FILE_MEMORY_PRESSURE:
        return (u64)fmeter_getrate_at(&cs->fmeter, (time_t)get_seconds());
    case FILE_SPREAD_PAGE:
        return is_spread_page(cs);
    case FILE_SPREAD_SLAB:
        return is_spread_slab(cs);
    case FILE_CPULIST:
    case FILE_MEMLIST:
    case FILE_SCHED_RELAX_DOMAIN_LEVEL:
        break;
    }
    BUG();
    return 0;
}

static s64 cpuset_read_s64(struct cgroup_subsys_state *css, struct cftype *cft)
{
    if (cft->private_ == FILE_SCHED_RELAX_DOMAIN_LEVEL)
        return css_cs(css)->relax_domain_level;
    BUG();
    return 0;
}

static struct cftype files[] __local_c_name(files) = {
    {
        .name = "cpus",
        .private_ = FILE_CPULIST,
        .max_write_len = 100U + 6 * NR_CPUS,
        .seq_show = cpuset_common_seq_show,
        .write_string = cpuset_write_resmask,
    },
    {
        .name = "mems",
        .private_ = FILE_MEMLIST,
        .max_write_len = 100U + 6 * MAX_NUMNODES,
        .seq_show = cpuset_common_seq_show,
        .write_string = cpuset_write_resmask,
    },
    {
        .name = "cpu_exclusive",
        .private_ = FILE_CPU_EXCLUSIVE,
        .read_u64 = cpuset_read_u64,
        .write_u64 = cpuset_write_u64,
    },
    {
        .name = "mem_exclusive",
        .private_ = FILE_MEM_EXCLUSIVE,
        .read_u64 = cpuset_read_u64,
        .write_u64 = cpuset_write_u64,
    },
    {
        .name = "mem_hardwall",
        .private_ = FILE_MEM_HARDWALL,
        .read_u64 = cpuset_read_u64,
        .write_u64 = cpuset_write_u64,
    },
    {
        .name = "sched_load_balance",
        .private_ = FILE_SCHED_LOAD_BALANCE,
        .read_u64 = cpuset_read_u64,
        .write_u64 = cpuset_write_u64,
    },
    {
        .name = "sched_relax_domain_level",
        .private_ = FILE_SCHED_RELAX_DOMAIN_LEVEL,
        .read_s64 = cpuset_read_s64,
        .write_s64 = cpuset_write_s64,
    },
    {
        .name = "memory_migrate",
        .private_ = FILE_MEMORY_MIGRATE,
        .read_u64 = cpuset_read_u64,
        .write_u64 = cpuset_write_u64,
    },
    {
        .name = "memory_pressure",
        .private_ = FILE_MEMORY_PRESSURE,
        .mode = S_IRUGO,
        .read_u64 = cpuset_read_u64,
        .write_u64 = cpuset_write_u64,
    },
    {
        .name = "memory_spread_page",
        .private_ = FILE_SPREAD_PAGE,
        .read_u64 = cpuset_read_u64,
        .write_u64 = cpuset_write_u64,
    },
    {
        .name = "memory_spread_slab",
        .private_ = FILE_SPREAD_SLAB,
        .read_u64 = cpuset_read_u64,
        .write_u64 = cpuset_write_u64,
    },
    {
        .name = "memory_pressure_enabled",
        .private_ = FILE_MEMORY_PRESSURE_ENABLED,
        .flags = CFTYPE_ONLY_ON_ROOT,
        .read_u64 = cpuset_read_u64,
        .write_u64 = cpuset_write_u64,
    },
    {}
};

// ---- Life cycle -----------------------------------------------------------------

static struct cgroup_subsys_state *cpuset_css_alloc(struct cgroup_subsys_state *parent_css)
{
    if (!parent_css)
        return &top_cpuset.css;
    struct cpuset *cs = (struct cpuset *)kzalloc(sizeof(*cs), GFP_KERNEL);
    if (!cs)
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    set_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
    cpumask_clear(cs->cpus_allowed);
    nodes_clear(cs->mems_allowed);
    fmeter_init(&cs->fmeter);
    cs->relax_domain_level = -1;
    return &cs->css;
}

static int cpuset_css_online(struct cgroup_subsys_state *css)
{
    struct cpuset *cs = css_cs(css);
    struct cpuset *parent = parent_cs(cs);
    if (!parent)
        return 0;
    mutex_lock(&cpuset_mutex);
    set_bit(CS_ONLINE, &cs->flags);
    if (is_spread_page(parent))
        set_bit(CS_SPREAD_PAGE, &cs->flags);
    if (is_spread_slab(parent))
        set_bit(CS_SPREAD_SLAB, &cs->flags);
    number_of_cpusets++;
    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags)) {
        // The parent's masks, unless a sibling holds some exclusively.
        bool exclusive_sibling = false;
        struct cpuset *tmp_cs;
        struct cgroup_subsys_state *pos_css;
        rcu_read_lock();
        cpuset_for_each_child(tmp_cs, pos_css, parent)
            if (is_mem_exclusive(tmp_cs) || is_cpu_exclusive(tmp_cs))
                exclusive_sibling = true;
        rcu_read_unlock();
        if (!exclusive_sibling) {
            mutex_lock(&callback_mutex);
            cs->mems_allowed = parent->mems_allowed;
            cpumask_copy(cs->cpus_allowed, parent->cpus_allowed);
            mutex_unlock(&callback_mutex);
        }
    }
    mutex_unlock(&cpuset_mutex);
    return 0;
}

static void cpuset_css_offline(struct cgroup_subsys_state *css)
{
    struct cpuset *cs = css_cs(css);
    mutex_lock(&cpuset_mutex);
    if (is_sched_load_balance(cs))
        (void)update_flag(CS_SCHED_LOAD_BALANCE, cs, false);
    number_of_cpusets--;
    clear_bit(CS_ONLINE, &cs->flags);
    mutex_unlock(&cpuset_mutex);
}

static void cpuset_css_free(struct cgroup_subsys_state *css)
{
    kfree(css_cs(css));
}

} // extern "C"

struct cgroup_subsys cpuset_subsys = {
    .css_alloc = cpuset_css_alloc,
    .css_online = cpuset_css_online,
    .css_offline = cpuset_css_offline,
    .css_free = cpuset_css_free,
    .can_attach = cpuset_can_attach,
    .cancel_attach = cpuset_cancel_attach,
    .attach = cpuset_attach,
    .fork = nullptr,
    .exit = nullptr,
    .bind = nullptr,
    .subsys_id = cpuset_subsys_id,
    .disabled = 0,
    .early_init = 1,
    .broken_hierarchy = false,
    .warned_broken_hierarchy = false,
    .name = "cpuset",
    .root = nullptr,
    .cftsets = {},
    .base_cftypes = files,
    .base_cftset = {},
    .module = nullptr,
};

extern "C" {

// ---- The "cpuset" file system ---------------------------------------------------

// The cgroup file system with the options old user space expects.
static struct dentry *cpuset_mount(struct file_system_type *fs_type, int flags,
                                   const char *unused_dev_name, void *data)
{
    (void)fs_type;
    (void)data;
    struct file_system_type *cgroup_fs = get_fs_type("cgroup");
    struct dentry *ret = (struct dentry *)ERR_PTR(-ENODEV);
    if (cgroup_fs) {
        char mountopts[] = "cpuset,noprefix,release_agent=/sbin/cpuset_release_agent";
        ret = cgroup_fs->mount(cgroup_fs, flags, unused_dev_name, mountopts);
        put_filesystem(cgroup_fs);
    }
    return ret;
}

struct file_system_type cpuset_fs_type = {
    .name = "cpuset",
    .fs_flags = 0,
    .mount = cpuset_mount,
    .kill_sb = nullptr,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

// ---- CPU and memory hot-plug ----------------------------------------------------

// Moves the tasks of a cpuset left without CPUs or nodes to the nearest
// ancestor that has both. No cpuset lock held (this is a migration).
static void remove_tasks_in_empty_cpuset(struct cpuset *cs)
{
    struct cpuset *parent = parent_cs(cs);
    while (parent_cs(parent) &&
           (cpumask_empty(parent->cpus_allowed) || nodes_empty(parent->mems_allowed)))
        parent = parent_cs(parent);
    if (cgroup_transfer_tasks(parent->css.cgroup, cs->css.cgroup)) {
        rcu_read_lock();
        pr_err("cpuset: failed to transfer tasks out of empty cpuset %s\n",
               cgroup_name(cs->css.cgroup));
        rcu_read_unlock();
    }
}

// Takes from cs what the top cpuset lost and moves or rebinds its tasks.
static void cpuset_hotplug_update_tasks(struct cpuset *cs)
{
    // Scratch masks, under cpuset_mutex.
    static struct cpumask off_cpus;
    static nodemask_t off_mems;
    bool sane = cgroup_sane_behavior(cs->css.cgroup);
    for (;;) {
        wait_event(cpuset_attach_wq, cs->attach_in_progress == 0);
        mutex_lock(&cpuset_mutex);
        if (!cs->attach_in_progress)
            break;
        mutex_unlock(&cpuset_mutex);
    }
    cpumask_andnot(&off_cpus, cs->cpus_allowed, top_cpuset.cpus_allowed);
    nodes_andnot(off_mems, cs->mems_allowed, top_cpuset.mems_allowed);

    mutex_lock(&callback_mutex);
    cpumask_andnot(cs->cpus_allowed, cs->cpus_allowed, &off_cpus);
    mutex_unlock(&callback_mutex);
    // Tasks of a cpuset left empty move to an ancestor below, unless the
    // hierarchy keeps them in place with its ancestors' CPUs.
    if ((sane && cpumask_empty(cs->cpus_allowed)) ||
        (!cpumask_empty(&off_cpus) && !cpumask_empty(cs->cpus_allowed)))
        update_tasks_cpumask(cs, nullptr);

    mutex_lock(&callback_mutex);
    nodes_andnot(cs->mems_allowed, cs->mems_allowed, off_mems);
    mutex_unlock(&callback_mutex);
    if ((sane && nodes_empty(cs->mems_allowed)) ||
        (!nodes_empty(off_mems) && !nodes_empty(cs->mems_allowed)))
        update_tasks_nodemask(cs, nullptr);

    bool is_empty = cpumask_empty(cs->cpus_allowed) || nodes_empty(cs->mems_allowed);
    mutex_unlock(&cpuset_mutex);
    if (!sane && is_empty)
        remove_tasks_in_empty_cpuset(cs);
}

// The top cpuset follows the active CPUs and the nodes with memory; every
// other cpuset loses what went away.
static void cpuset_hotplug_workfn(struct work_struct *work)
{
    (void)work;
    static struct cpumask new_cpus;     // cpuset_mutex
    static nodemask_t new_mems;
    mutex_lock(&cpuset_mutex);
    cpumask_copy(&new_cpus, cpu_active_mask);
    new_mems = node_states[N_MEMORY];
    bool cpus_updated = !cpumask_equal(top_cpuset.cpus_allowed, &new_cpus);
    bool mems_updated = !nodes_equal(top_cpuset.mems_allowed, new_mems);
    if (cpus_updated) {
        // The top cpuset's tasks keep their own masks.
        mutex_lock(&callback_mutex);
        cpumask_copy(top_cpuset.cpus_allowed, &new_cpus);
        mutex_unlock(&callback_mutex);
    }
    if (mems_updated) {
        mutex_lock(&callback_mutex);
        top_cpuset.mems_allowed = new_mems;
        mutex_unlock(&callback_mutex);
        update_tasks_nodemask(&top_cpuset, nullptr);
    }
    mutex_unlock(&cpuset_mutex);

    if (cpus_updated || mems_updated) {
        struct cpuset *cs;
        struct cgroup_subsys_state *pos_css;
        rcu_read_lock();
        cpuset_for_each_descendant_pre(cs, pos_css, &top_cpuset) {
            if (cs == &top_cpuset || !css_tryget(&cs->css))
                continue;
            rcu_read_unlock();
            cpuset_hotplug_update_tasks(cs);
            rcu_read_lock();
            css_put(&cs->css);
        }
        rcu_read_unlock();
    }
    if (cpus_updated)
        rebuild_sched_domains();
}


void cpuset_update_active_cpus(bool cpu_online)
{
    (void)cpu_online;
    // The hot-plug path runs inside cgroup locking: one default domain
    // now, the cpusets from the work item.
    partition_sched_domains(1, nullptr, nullptr);
    schedule_work(&cpuset_hotplug_work);
}

// ---- Start-up -------------------------------------------------------------------

int __init cpuset_init(void)
{
    cpumask_setall(top_cpuset.cpus_allowed);
    nodes_setall(top_cpuset.mems_allowed);
    fmeter_init(&top_cpuset.fmeter);
    set_bit(CS_SCHED_LOAD_BALANCE, &top_cpuset.flags);
    top_cpuset.relax_domain_level = -1;
    int err = register_filesystem(&cpuset_fs_type);
    if (err < 0)
        return err;
    number_of_cpusets = 1;
    return 0;
}

void __init cpuset_init_smp(void)
{
    cpumask_copy(top_cpuset.cpus_allowed, cpu_active_mask);
    top_cpuset.mems_allowed = node_states[N_MEMORY];
    top_cpuset.old_mems_allowed = top_cpuset.mems_allowed;
}

// ---- Services -------------------------------------------------------------------

void cpuset_cpus_allowed(struct task_struct *tsk, struct cpumask *pmask)
{
    mutex_lock(&callback_mutex);
    task_lock(tsk);
    rcu_read_lock();
    guarantee_online_cpus(task_cs(tsk), pmask);
    rcu_read_unlock();
    task_unlock(tsk);
    mutex_unlock(&callback_mutex);
}

void cpuset_cpus_allowed_fallback(struct task_struct *tsk)
{
    rcu_read_lock();
    do_set_cpus_allowed(tsk, effective_cpumask_cpuset(task_cs(tsk))->cpus_allowed);
    rcu_read_unlock();
}

nodemask_t cpuset_mems_allowed(struct task_struct *tsk)
{
    nodemask_t mask;
    mutex_lock(&callback_mutex);
    task_lock(tsk);
    rcu_read_lock();
    guarantee_online_mems(effective_nodemask_cpuset(task_cs(tsk)), &mask);
    rcu_read_unlock();
    task_unlock(tsk);
    mutex_unlock(&callback_mutex);
    return mask;
}

void cpuset_init_current_mems_allowed(void)
{
    nodes_setall(current->mems_allowed);
}

int cpuset_nodemask_valid_mems_allowed(nodemask_t *nodemask)
{
    return nodes_intersects(*nodemask, current->mems_allowed);
}

int cpuset_mems_allowed_intersects(const struct task_struct *tsk1, const struct task_struct *tsk2)
{
    return nodes_intersects(tsk1->mems_allowed, tsk2->mems_allowed);
}


// The nearest ancestor (cs included) that walls its memory in, or the top
// cpuset. callback_mutex and RCU held.
static struct cpuset *nearest_hardwall_ancestor(struct cpuset *cs)
{
    while (!(is_mem_exclusive(cs) || is_mem_hardwall(cs)) && parent_cs(cs))
        cs = parent_cs(cs);
    return cs;
}


int __cpuset_node_allowed_softwall(int node, gfp_t gfp_mask)
{
    if (in_interrupt() || (gfp_mask & __GFP_THISNODE))
        return 1;
    if (node_isset(node, current->mems_allowed))
        return 1;
    // An out-of-memory victim may take whatever it needs to exit.
    if (unlikely(test_thread_flag(TIF_OOM_VICTIM)))
        return 1;
    if (gfp_mask & __GFP_HARDWALL)
        return 0;
    if (current->flags & PF_EXITING)
        return 1;
    mutex_lock(&callback_mutex);
    task_lock(current);
    rcu_read_lock();
    int allowed = node_isset(node, nearest_hardwall_ancestor(task_cs(current))->mems_allowed);
    rcu_read_unlock();
    task_unlock(current);
    mutex_unlock(&callback_mutex);
    return allowed;
}

int __cpuset_node_allowed_hardwall(int node, gfp_t gfp_mask)
{
    if (in_interrupt() || (gfp_mask & __GFP_THISNODE))
        return 1;
    if (node_isset(node, current->mems_allowed))
        return 1;
    if (unlikely(test_thread_flag(TIF_OOM_VICTIM)))
        return 1;
    return 0;
}


// The next node of current's mask after *rotor, wrapping to the first.
static int cpuset_spread_node(int *rotor)
{
    int node = next_node(*rotor, current->mems_allowed);
    if (node == MAX_NUMNODES)
        node = first_node(current->mems_allowed);
    // An empty mask (not yet set at start-up): the local node.
    if (node == MAX_NUMNODES)
        node = numa_node_id();
    *rotor = node;
    return node;
}


int cpuset_mem_spread_node(void)
{
    return cpuset_spread_node(&current->cpuset_mem_spread_rotor);
}
EXPORT_SYMBOL_GPL(cpuset_mem_spread_node);

int cpuset_slab_spread_node(void)
{
    return cpuset_spread_node(&current->cpuset_slab_spread_rotor);
}

int current_cpuset_is_being_rebound(void)
{
    rcu_read_lock();
    int ret = task_cs(current) == cpuset_being_rebound;
    rcu_read_unlock();
    return ret;
}

void cpuset_print_task_mems_allowed(struct task_struct *tsk)
{
    // The node list is built in one shared buffer.
    static DEFINE_SPINLOCK(cpuset_buffer_lock);
    static char cpuset_nodelist[256];
    spin_lock(&cpuset_buffer_lock);
    nodelist_scnprintf(cpuset_nodelist, sizeof(cpuset_nodelist), tsk->mems_allowed);
    rcu_read_lock();
    pr_info("%s cpuset=%s mems_allowed=%s\n", tsk->comm, cgroup_name(task_cs(tsk)->css.cgroup),
            cpuset_nodelist);
    rcu_read_unlock();
    spin_unlock(&cpuset_buffer_lock);
}

void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task)
{
    seq_puts(m, "Mems_allowed:\t");
    seq_bitmap(m, task->mems_allowed.bits, MAX_NUMNODES);
    seq_puts(m, "\nMems_allowed_list:\t");
    seq_bitmap_list(m, task->mems_allowed.bits, MAX_NUMNODES);
    seq_putc(m, '\n');
}

int proc_cpuset_show(struct seq_file *m, void *v)
{
    (void)v;
    int retval = -ENOMEM;
    char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!buf)
        return retval;
    retval = -ESRCH;
    struct task_struct *tsk = get_pid_task((struct pid *)m->private_, PIDTYPE_PID);
    if (tsk) {
        rcu_read_lock();
        retval = cgroup_path(task_css(tsk, cpuset_subsys_id)->cgroup, buf, PAGE_SIZE);
        rcu_read_unlock();
        if (retval >= 0) {
            seq_puts(m, buf);
            seq_putc(m, '\n');
            retval = 0;
        }
        put_task_struct(tsk);
    }
    kfree(buf);
    return retval;
}

} // extern "C"
