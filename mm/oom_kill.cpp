// The out-of-memory killer: when reclaim cannot free anything for a request
// that may not fail quietly, the process whose death frees the most memory
// (weighed by its user's adjustment) is reported and killed, and it may dip
// into the reserves so that it gets out of the way quickly.
#include <tovra/memcontrol.h>
#include <tovra/freezer.h>
#include <tovra/oom.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/mm_counters.h>
#include <tovra/notifier.h>
#include <tovra/ratelimit.h>
#include <tovra/rcupdate.h>
#include <tovra/signal.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/uidgid.h>
#include <tovra/user_namespace.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <tovra/spinlock.h>
#include <tovra/jiffies.h>
#include <tovra/bug.h>
#include <tovra/ptrace.h>
#include <tovra/swap.h>
#include <tovra/cpuset.h>
#include "oom_kill_internal.h"

#define K(x) ((unsigned long)(x) << (PAGE_SHIFT - 10))

extern "C" {
bool oom_killer_disabled;
// Serialises setting and clearing ZONE_OOM_LOCKED.
DEFINE_SPINLOCK(zone_scan_lock);
BLOCKING_NOTIFIER_HEAD(oom_notify_list);
// Reports of oom_kill_process: 10 per 5 seconds.
static DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);
}

unsigned long oom_detail::total_pages()
{
    return totalram_pages + (unsigned long)total_swap_pages;
}

extern "C" {

int register_oom_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&oom_notify_list, nb);
}
EXPORT_SYMBOL(register_oom_notifier);

int unregister_oom_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}
EXPORT_SYMBOL(unregister_oom_notifier);

// Never chosen: process 1, kernel threads.
static bool oom_unkillable_task(struct task_struct *p, const struct mem_cgroup *memcg,
                                const nodemask_t *nodemask)
{
    (void)nodemask;
    if (is_global_init(p))
        return true;
    if (p->flags & PF_KTHREAD)
        return true;
    // With a group given, only its hierarchy's tasks.
    if (memcg && !task_in_mem_cgroup(p, memcg))
        return true;
    return false;
}

struct task_struct *find_lock_task_mm(struct task_struct *p)
{
    struct task_struct *t = p;
    rcu_read_lock();
    do {
        task_lock(t);
        if (likely(t->mm)) {
            rcu_read_unlock();
            return t;
        }
        task_unlock(t);
    } while_each_thread(p, t);
    rcu_read_unlock();
    return nullptr;
}

unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg,
                          unsigned long totalpages)
{
    if (oom_unkillable_task(p, memcg, nullptr))
        return 0;
    p = find_lock_task_mm(p);
    if (!p)
        return 0;
    long adj = p->signal->oom_score_adj;
    if (adj == OOM_SCORE_ADJ_MIN) {
        task_unlock(p);
        return 0;
    }
    long ptes = atomic_long_read(&p->mm->nr_ptes);
    long points = (long)(get_mm_rss(p->mm) + get_mm_counter(p->mm, MM_SWAPENTS)) +
                  (ptes > 0 ? ptes : 0);
    task_unlock(p);
    // Administrators' processes tend to matter: a small discount.
    if (has_capability_noaudit(p, CAP_SYS_ADMIN))
        points -= points * 3 / 100;
    adj *= (long)(totalpages / 1000);
    points += adj;
    // An eligible task never scores 0.
    return points > 0 ? (unsigned long)points : 1;
}

enum oom_scan_t oom_scan_process_thread(struct task_struct *task, unsigned long totalpages,
                                        const nodemask_t *nodemask, bool force_kill)
{
    (void)totalpages;
    if (task->exit_state)
        return OOM_SCAN_CONTINUE;
    if (oom_unkillable_task(task, nullptr, nodemask))
        return OOM_SCAN_CONTINUE;
    // One victim at a time: its memory is on the way back.
    if (test_tsk_thread_flag(task, TIF_OOM_VICTIM)) {
        // A frozen victim must run to give its memory back.
        __thaw_task(task);
        if (!force_kill)
            return OOM_SCAN_ABORT;
    }
    if (!task->mm)
        return OOM_SCAN_CONTINUE;
    if (oom_task_origin(task))
        return OOM_SCAN_SELECT;
    // A task on its way out frees its memory soon, unless a tracer holds
    // it at its exit.
    if ((task->flags & PF_EXITING) && !force_kill) {
        if (!(task->group_leader->ptrace & PT_TRACE_EXIT))
            return OOM_SCAN_ABORT;
    }
    return OOM_SCAN_OK;
}

// The candidates: one line per process that has an address space.
static void dump_tasks(const struct mem_cgroup *memcg, const nodemask_t *nodemask)
{
    pr_info("[ pid ]   uid  tgid total_vm      rss nr_ptes swapents oom_score_adj name\n");
    rcu_read_lock();
    struct task_struct *p;
    for_each_process(p) {
        if (oom_unkillable_task(p, memcg, nodemask))
            continue;
        struct task_struct *task = find_lock_task_mm(p);
        if (!task)
            continue;
        pr_info("[%5d] %5d %5d %8lu %8lu %7ld %8lu         %5hd %s\n", task->pid,
                (int)from_kuid(&init_user_ns, task_uid(task)), task->tgid, task->mm->total_vm,
                get_mm_rss(task->mm), atomic_long_read(&task->mm->nr_ptes),
                get_mm_counter(task->mm, MM_SWAPENTS), task->signal->oom_score_adj, task->comm);
        task_unlock(task);
    }
    rcu_read_unlock();
}

static void dump_header(struct task_struct *p, gfp_t gfp_mask, int order,
                        struct mem_cgroup *memcg)
{
    task_lock(current);
    pr_warn("%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_score_adj=%hd\n",
            current->comm, gfp_mask, order, current->signal->oom_score_adj);
    cpuset_print_task_mems_allowed(current);
    task_unlock(current);
    dump_stack();
    if (memcg)
        mem_cgroup_print_oom_info(memcg, p);
    else
        show_mem(SHOW_MEM_FILTER_NODES);
    if (sysctl_oom_dump_tasks)
        dump_tasks(memcg, nullptr);
}

void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
                      unsigned long totalpages, struct mem_cgroup *memcg, nodemask_t *nodemask,
                      const char *message)
{
    (void)nodemask;
    // Already on its way out: let it have the reserves, kill nothing.
    if (p->flags & PF_EXITING) {
        set_tsk_thread_flag(p, TIF_OOM_VICTIM);
        put_task_struct(p);
        return;
    }
    if (__ratelimit(&oom_rs))
        dump_header(p, gfp_mask, order, memcg);

    task_lock(p);
    pr_err("%s: Kill process %d (%s) score %d or sacrifice child\n", message, task_pid_nr(p),
           p->comm, (int)points);
    task_unlock(p);

    // A child with memory of its own loses less work than its parent: the
    // first one with the highest score goes instead.
    struct task_struct *victim = p;
    unsigned long victim_points = 0;
    read_lock(&tasklist_lock);
    struct task_struct *t = p;
    do {
        struct task_struct *child;
        list_for_each_entry(child, &t->children, sibling) {
            if (child->mm == p->mm)
                continue;
            unsigned long child_points = oom_badness(child, memcg, totalpages);
            if (child_points > victim_points) {
                put_task_struct(victim);
                victim = child;
                victim_points = child_points;
                get_task_struct(victim);
            }
        }
    } while_each_thread(p, t);
    read_unlock(&tasklist_lock);

    p = find_lock_task_mm(victim);
    if (!p) {
        put_task_struct(victim);
        return;
    }
    if (p != victim) {
        get_task_struct(p);
        put_task_struct(victim);
        victim = p;
    }
    struct mm_struct *mm = victim->mm;
    pr_err("Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB\n",
           task_pid_nr(victim), victim->comm, K(mm->total_vm),
           K(get_mm_counter(mm, MM_ANONPAGES)), K(get_mm_counter(mm, MM_FILEPAGES)));
    task_unlock(victim);

    // Other processes on the same memory would keep it alive.
    rcu_read_lock();
    for_each_process(p) {
        if (p->mm != mm || same_thread_group(p, victim) || (p->flags & PF_KTHREAD))
            continue;
        if (p->signal->oom_score_adj == OOM_SCORE_ADJ_MIN)
            continue;
        task_lock(p);
        pr_err("Kill process %d (%s) sharing same memory\n", task_pid_nr(p), p->comm);
        task_unlock(p);
        do_send_sig_info(SIGKILL, SEND_SIG_FORCED, p, true);
    }
    rcu_read_unlock();

    set_tsk_thread_flag(victim, TIF_OOM_VICTIM);
    do_send_sig_info(SIGKILL, SEND_SIG_FORCED, victim, true);
    put_task_struct(victim);
}

void check_panic_on_oom(enum oom_constraint constraint, gfp_t gfp_mask, int order,
                        const nodemask_t *nodemask)
{
    (void)nodemask;
    if (likely(!sysctl_panic_on_oom))
        return;
    if (sysctl_panic_on_oom != 2 && constraint != CONSTRAINT_NONE)
        return;
    dump_header(nullptr, gfp_mask, order, nullptr);
    panic("Out of memory: %s panic_on_oom is enabled\n",
          sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

int try_set_zonelist_oom(struct zonelist *zonelist, gfp_t gfp_mask)
{
    struct zoneref *z;
    struct zone *zone;
    int ret = 1;
    spin_lock(&zone_scan_lock);
    for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask)) {
        if (zone_is_oom_locked(zone)) {
            ret = 0;
            goto out;
        }
    }
    for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask))
        zone_set_flag(zone, ZONE_OOM_LOCKED);
out:
    spin_unlock(&zone_scan_lock);
    return ret;
}

void clear_zonelist_oom(struct zonelist *zonelist, gfp_t gfp_mask)
{
    struct zoneref *z;
    struct zone *zone;
    spin_lock(&zone_scan_lock);
    for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask))
        zone_clear_flag(zone, ZONE_OOM_LOCKED);
    spin_unlock(&zone_scan_lock);
}

} // extern "C"

bool oom_detail::consider(struct choice *c, struct task_struct *t, unsigned long totalpages,
                          bool force_kill)
{
    switch (oom_scan_process_thread(t, totalpages, nullptr, force_kill)) {
    case OOM_SCAN_SELECT:
        c->chosen = t;
        c->points = ULONG_MAX;
        return true;
    case OOM_SCAN_CONTINUE:
        return true;
    case OOM_SCAN_ABORT:
        return false;
    case OOM_SCAN_OK:
        break;
    }
    unsigned long points = oom_badness(t, nullptr, totalpages);
    if (!points || points < c->points)
        return true;
    // Equal scores: a group leader reads best in the report.
    if (points == c->points && c->chosen && thread_group_leader(c->chosen))
        return true;
    c->chosen = t;
    c->points = points;
    return true;
}

extern "C" {

// The victim with a reference held, nullptr when nobody may be killed,
// ERR_PTR(-EAGAIN) when a victim is already on its way out.
static struct task_struct *select_bad_process(unsigned long *ppoints, unsigned long totalpages,
                                              bool force_kill)
{
    oom_detail::choice c = { nullptr, 0 };
    struct task_struct *g, *t;
    rcu_read_lock();
    for_each_process(g) {
        t = g;
        do {
            if (!oom_detail::consider(&c, t, totalpages, force_kill)) {
                rcu_read_unlock();
                return (struct task_struct *)ERR_PTR(-EAGAIN);
            }
        } while_each_thread(g, t);
    }
    if (c.chosen)
        get_task_struct(c.chosen);
    rcu_read_unlock();
    *ppoints = c.points;
    return c.chosen;
}

// Pages freed less pages allocated so far, over every CPU: freed pages
// count once they are back, on a CPU's list or in the buddy lists. Read
// without the hot-plug lock, whose writer may be the one waiting for
// memory: a fold of a dead CPU's events caught half-way can only make one
// more try.
static long pages_given_back(void)
{
    long n = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        const struct vm_event_state *s = &per_cpu(vm_event_states, cpu);
        n += (long)(READ_ONCE(s->event[PGFREE]) - READ_ONCE(s->event[PGALLOC_DMA]) -
                    READ_ONCE(s->event[PGALLOC_NORMAL]) - READ_ONCE(s->event[PGALLOC_HIGH]) -
                    READ_ONCE(s->event[PGALLOC_MOVABLE]));
    }
    return n;
}

// Nobody may be killed, yet memory may be on its way back: a task that took
// the last pages (a driver whose set-up failed) may be freeing them, or be
// about to once it runs again. A request that can wait sleeps until pages
// came back and tries again; the machine ends only when none came back for
// seconds (the bound tells a deadlock from a host that stalls the freeing
// CPU, or this one, for a while).
static bool memory_coming_back(gfp_t gfp_mask)
{
    if (!(gfp_mask & __GFP_WAIT))
        return false;
    long before = pages_given_back();
    for (int i = 0; i < 5 * HZ; i++) {
        schedule_timeout_uninterruptible(1);
        if (pages_given_back() - before > 0)
            return true;
    }
    return false;
}

void out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, nodemask_t *nodemask,
                   bool force_kill)
{
    (void)zonelist;
    unsigned long freed = 0;
    blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
    if (freed > 0)
        return;
    // Dying anyway: the reserves get it out of the way.
    if ((signal_pending_flag(current) && __fatal_signal_pending(current)) ||
        (current->flags & PF_EXITING)) {
        set_thread_flag(TIF_OOM_VICTIM);
        return;
    }
    unsigned long totalpages = oom_detail::total_pages();
    enum oom_constraint constraint = CONSTRAINT_NONE;
    check_panic_on_oom(constraint, gfp_mask, order, nodemask);

    if (sysctl_oom_kill_allocating_task && current->mm &&
        !oom_unkillable_task(current, nullptr, nodemask) &&
        current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
        get_task_struct(current);
        oom_kill_process(current, gfp_mask, order, 0, totalpages, nullptr, nodemask,
                         "Out of memory (oom_kill_allocating_task)");
        return;
    }

    unsigned long points = 0;
    struct task_struct *p = select_bad_process(&points, totalpages, force_kill);
    if (!p) {
        if (memory_coming_back(gfp_mask))
            return;
        dump_header(nullptr, gfp_mask, order, nullptr);
        panic("Out of memory and no killable processes...\n");
    }
    if (IS_ERR(p)) {
        // The caller retries at once; a pass without sleep would keep a
        // dying victim of lower priority off this CPU.
        schedule_timeout_killable(1);
        return;
    }
    // The displayed score, in the report's 32-bit arithmetic.
    unsigned int score = (unsigned int)points * 1000u / (unsigned int)totalpages;
    oom_kill_process(p, gfp_mask, order, score, totalpages, nullptr, nodemask, "Out of memory");
    // Let the victim run and exit before the allocator tries again.
    schedule_timeout_killable(1);
}

void pagefault_out_of_memory(void)
{
    // A group's own condition is handled here, not the system's.
    if (mem_cgroup_oom_synchronize(true))
        return;
    struct zonelist *zonelist = node_zonelist(0, GFP_KERNEL);
    if (try_set_zonelist_oom(zonelist, GFP_KERNEL)) {
        out_of_memory(zonelist, 0, 0, nullptr, false);
        clear_zonelist_oom(zonelist, GFP_KERNEL);
    }
}

} // extern "C"
