// The memory controller's core: charging and uncharging pages with a per-CPU
// charge cache, the page-state statistics, subtree walks and the LRU hooks.
#include <tovra/memcontrol.h>
#include <tovra/page_cgroup.h>
#include "memcontrol_internal.h"
#include <tovra/mm.h>
#include <tovra/mm_inline.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/pagemap.h>
#include <tovra/sched.h>
#include <tovra/rcupdate.h>
#include <tovra/percpu.h>
#include <tovra/cpu.h>
#include <tovra/workqueue.h>
#include <tovra/vmstat.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/oom.h>

extern "C" {

// The fallback group of this code: bypassed charges, tasks without a group and uncharged pages off
// the LRU end up on it. The charge paths leave its res counters alone, so code that uncharges a
// group tests mem_cgroup_is_root() first, or the root's counters would drop below what was
// charged.
struct mem_cgroup *root_mem_cgroup;
// Nonzero when memory plus swap is counted too, in memsw. The charge and the uncharge side each
// test it for themselves, so both must see the same value for one page, or res and memsw drift
// apart.
int do_swap_account;
// Stepped together with a group's own moving_account in mem_cgroup_start_move() and
// mem_cgroup_end_move().
atomic_t memcg_moving;
}

// Lets one drain of the stocks run at a time. The asynchronous drain gives up when it is taken,
// the synchronous one waits.
DEFINE_MUTEX(percpu_charge_mutex);

namespace memcg {

extern "C" {
// Charges already made to a group's counters but not yet tied to a page. A stock serves one group
// at a time and is changed on its own CPU with preemption off; drain_cpu_stock() is the exception.
DEFINE_PER_CPU(struct memcg_stock_pcp, memcg_stock);
} // extern "C"

// ---------------------------------------------------------------------------
// Statistics

} // namespace memcg

extern "C" {

// A negative nr_pages means an uncharge. With anon and -1, the RSS count falls by 1, one PGPGOUT
// event is added and nr_page_events still advances by 1.
void mem_cgroup_charge_statistics(struct mem_cgroup *memcg, struct page *, bool anon,
                                  int nr_pages)
{
    preempt_disable();
    // Preemption stays off so that all the updates hit one CPU's counters. A page may be charged
    // on one CPU and uncharged on another, so a single CPU's count can be negative and only the
    // sum has a meaning.
    struct mem_cgroup_stat_cpu *s = this_cpu_ptr(memcg->stat);
    s->count[anon ? MEM_CGROUP_STAT_RSS : MEM_CGROUP_STAT_CACHE] += nr_pages;
    if (nr_pages > 0) {
        s->events[MEM_CGROUP_EVENTS_PGPGIN]++;
    } else {
        s->events[MEM_CGROUP_EVENTS_PGPGOUT]++;
        nr_pages = -nr_pages;
    }
    // This is the event clock that event_ratelimit() compares against. It takes the absolute
    // number of pages, so that it moves forward on uncharges too.
    s->nr_page_events += (unsigned long)nr_pages;
    preempt_enable();
}

void mem_cgroup_swap_statistics(struct mem_cgroup *memcg, bool charge)
{
    preempt_disable();
    this_cpu_ptr(memcg->stat)->count[MEM_CGROUP_STAT_SWAP] += charge ? 1 : -1;
    preempt_enable();
}

} // extern "C"

namespace memcg {

// Tells whether this CPU's event clock has passed the target, and sets the next target if so. The
// caller keeps preemption off. With the clock at 1000 and a threshold target of 990 the difference
// is -10: the target becomes 1128 and the answer stays false until the clock reads 1129.
static bool event_ratelimit(struct mem_cgroup *memcg, enum mem_cgroup_events_target target)
{
    struct mem_cgroup_stat_cpu *s = this_cpu_ptr(memcg->stat);
    unsigned long val = s->nr_page_events;
    unsigned long next = s->targets[target];
    // The difference taken unsigned, then read as signed: survives the
    // wrap-around of the event clock (a signed subtraction would overflow).
    if ((long)(next - val) < 0) {
        // Counted from the clock and not from the old target, so one large jump of the clock gives
        // one event and not a burst of overdue ones.
        s->targets[target] = val + (target == MEM_CGROUP_TARGET_THRESH ? 128 : 1024);
        return true;
    }
    return false;
}

} // namespace memcg

// Called after the page's record is unlocked, by the commit, uncharge and move paths. Most calls
// end at the first rate limit, which keeps the threshold work off the common path.
extern "C" void memcg_check_events(struct mem_cgroup *memcg, struct page *page)
{
    preempt_disable();
    if (unlikely(memcg::event_ratelimit(memcg, MEM_CGROUP_TARGET_THRESH))) {
        // The soft limit target is looked at only when the threshold target has fired. Both
        // answers are taken while preemption is off, as they use this CPU's counters; the work
        // itself runs after preemption is back on.
        bool do_softlimit = memcg::event_ratelimit(memcg, MEM_CGROUP_TARGET_SOFTLIMIT);
        preempt_enable();
        memcg::threshold(memcg);
        if (unlikely(do_softlimit))
            memcg::update_tree(memcg, page);
        return;
    }
    preempt_enable();
}

using namespace memcg;

extern "C" {

long mem_cgroup_read_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx)
{
    long val = 0;
    // Holds the set of online CPUs still until nocpu_base has been added. Were a CPU to go away in
    // between, its count could be missed or taken twice.
    get_online_cpus();
    int cpu;
    for_each_online_cpu(cpu)
        val += per_cpu_ptr(memcg->stat, cpu)->count[idx];
    spin_lock(&memcg->pcp_counter_lock);
    // Adds what is kept outside the online CPUs' counters. Other CPUs go on counting during the
    // sum, so the result is a close value and not an exact snapshot.
    val += memcg->nocpu_base.count[idx];
    spin_unlock(&memcg->pcp_counter_lock);
    put_online_cpus();
    return val;
}

unsigned long mem_cgroup_read_events(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx)
{
    unsigned long val = 0;
    get_online_cpus();
    int cpu;
    for_each_online_cpu(cpu)
        val += per_cpu_ptr(memcg->stat, cpu)->events[idx];
    spin_lock(&memcg->pcp_counter_lock);
    val += memcg->nocpu_base.events[idx];
    spin_unlock(&memcg->pcp_counter_lock);
    put_online_cpus();
    return val;
}

long long mem_cgroup_recursive_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx)
{
    long long val = 0;
    // The walk includes memcg itself and runs to its end, so mem_cgroup_iter() drops each
    // reference it took. A return from inside this loop would need mem_cgroup_iter_break().
    for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
         iter = mem_cgroup_iter(memcg, iter, nullptr))
        val += mem_cgroup_read_stat(iter, idx);
    return val < 0 ? 0 : val;     // moving pages can make the sum dip
}

// Bit n of lru_mask selects list n: (1 << LRU_INACTIVE_ANON) | (1 << LRU_ACTIVE_ANON) gives the
// anonymous pages. The sizes are read without a lock, so the sum is an estimate when lists are
// changing.
unsigned long mem_cgroup_nr_lru_pages(struct mem_cgroup *memcg, unsigned int lru_mask)
{
    unsigned long nr = 0;
    for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
        struct mem_cgroup_per_zone *mz = &memcg->nodeinfo[0]->zoneinfo[zid];
        for_each_lru(lru)
            if (lru_mask & (1u << lru))
                nr += mz->lru_size[lru];
    }
    return nr;
}

void __mem_cgroup_count_vm_event(struct mm_struct *mm, int idx)
{
    // No reference is taken on the owner or its group; the RCU section keeps both from being freed
    // while the event is counted. Without an mm, an owner or a group nothing is counted.
    rcu_read_lock();
    struct mem_cgroup *memcg = mm && mm->owner ? mem_cgroup_from_task(mm->owner) : nullptr;
    if (memcg) {
        preempt_disable();
        switch (idx) {
        case PGFAULT:
            this_cpu_ptr(memcg->stat)->events[MEM_CGROUP_EVENTS_PGFAULT]++;
            break;
        case PGMAJFAULT:
            this_cpu_ptr(memcg->stat)->events[MEM_CGROUP_EVENTS_PGMAJFAULT]++;
            break;
        default:
            // Only the two fault events are mapped to a counter here. A new event needs its own
            // case, or the first caller to pass it stops the kernel.
            BUG();
        }
        preempt_enable();
    }
    rcu_read_unlock();
}
EXPORT_SYMBOL(__mem_cgroup_count_vm_event);

// ---------------------------------------------------------------------------
// Lookups

struct cgroup_subsys_state *mem_cgroup_css(struct mem_cgroup *memcg)
{
    return &memcg->css;
}

struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css)
{
    // Null is tested first, as container_of() would subtract the member's offset from it and could
    // give a pointer that no longer looks null.
    return css ? container_of(css, struct mem_cgroup, css) : nullptr;
}

// Takes no reference: the caller needs an RCU section, or another hold on the group, for as long
// as it uses the result. Null is a normal answer, for which the callers have a fallback.
struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p)
{
    if (unlikely(!p) || !p->cgroups)
        return nullptr;
    return mem_cgroup_from_css(task_css(p, mem_cgroup_subsys_id));
}

// Returns the group of the mm's owner with a reference the caller must put, or null.
struct mem_cgroup *try_get_mem_cgroup_from_mm(struct mm_struct *mm)
{
    if (!mm)
        return nullptr;
    struct mem_cgroup *memcg;
    rcu_read_lock();
    // css_tryget() fails on a group that is being removed. The owner is then read again, since it
    // may have changed or moved to another group by now.
    do {
        memcg = mem_cgroup_from_task(READ_ONCE(mm->owner));
        if (unlikely(!memcg))
            break;
    } while (!css_tryget(&memcg->css));
    rcu_read_unlock();
    return memcg;
}

// Finds the group from the page's record when the page is charged, and from the id stored for its
// swap slot when it is an uncharged swap cache page. A non-null result carries a reference the
// caller must put.
struct mem_cgroup *try_get_mem_cgroup_from_page(struct page *page)
{
    struct mem_cgroup *memcg = nullptr;
    if (mem_cgroup_disabled())
        return nullptr;
    struct page_cgroup *pc = lookup_page_cgroup(page);
    // Held across the Used test and the css_tryget(), so that the page cannot be uncharged or
    // moved to another group between them.
    lock_page_cgroup(pc);
    if (PageCgroupUsed(pc)) {
        memcg = pc->mem_cgroup;
        if (memcg && !css_tryget(&memcg->css))
            memcg = nullptr;
    } else if (PageSwapCache(page) && do_swap_account) {
        // Without swap accounting no slot records a group: its map was
        // never made.
        swp_entry_t ent = {page_private(page)};
        unsigned short id = lookup_swap_cgroup_id(ent);
        // An id pins nothing, so the group found through it could be freed before css_tryget()
        // without this section. In the branch above, the page's own charge does that job.
        rcu_read_lock();
        memcg = mem_cgroup_lookup(id);
        if (memcg && !css_tryget(&memcg->css))
            memcg = nullptr;
        rcu_read_unlock();
    }
    unlock_page_cgroup(pc);
    return memcg;
}

// Follows the res counter's parent link and not the cgroup tree. Null therefore also comes back
// for a group below the root whose counter has no parent; move_parent() then uses the root group.
struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg)
{
    if (!memcg->res.parent)
        return nullptr;
    return container_of(memcg->res.parent, struct mem_cgroup, res);
}
EXPORT_SYMBOL(parent_mem_cgroup);

bool __mem_cgroup_same_or_subtree(const struct mem_cgroup *root, struct mem_cgroup *memcg)
{
    if (root == memcg)
        return true;
    // A root that does not use the hierarchy contains itself and nothing else, even if it has
    // child cgroups.
    if (!root->use_hierarchy || !memcg)
        return false;
    return cgroup_is_descendant(memcg->css.cgroup, root->css.cgroup);
}

bool mem_cgroup_same_or_subtree(const struct mem_cgroup *root, struct mem_cgroup *memcg)
{
    rcu_read_lock();
    bool ret = __mem_cgroup_same_or_subtree(root, memcg);
    rcu_read_unlock();
    return ret;
}

bool task_in_mem_cgroup(struct task_struct *task, const struct mem_cgroup *memcg)
{
    struct mem_cgroup *curr;
    // Finds a thread of the process that still has an mm and returns it locked, so a leader that
    // has exited is still resolved through its other threads. Null means that no mm is left; the
    // task's own cgroup is used then.
    struct task_struct *p = find_lock_task_mm(task);
    if (p) {
        curr = try_get_mem_cgroup_from_mm(p->mm);
        task_unlock(p);
    } else {
        rcu_read_lock();
        curr = mem_cgroup_from_task(task);
        if (curr)
            css_get(&curr->css);
        rcu_read_unlock();
    }
    if (!curr)
        return false;
    // The hierarchy of the group under limit decides, not the task's own.
    bool ret = mem_cgroup_same_or_subtree(memcg, curr);
    css_put(&curr->css);
    return ret;
}

int mem_cgroup_swappiness(struct mem_cgroup *memcg)
{
    // The root group, known by its missing css parent, and a null group follow the global setting
    // and not a value of their own.
    if (!memcg || !memcg->css.parent)
        return vm_swappiness;
    return memcg->swappiness;
}

int mem_cgroup_select_victim_node(struct mem_cgroup *)
{
    return 0;
}

// ---------------------------------------------------------------------------
// Walks

int mem_cgroup_count_children(struct mem_cgroup *memcg)
{
    // The walk starts with memcg itself, so a group without children gives 1.
    int num = 0;
    for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
         iter = mem_cgroup_iter(memcg, iter, nullptr))
        num++;
    return num;
}

} // extern "C"

// The next online group after last_visited in root's subtree, referenced.
static struct mem_cgroup *__mem_cgroup_iter_next(struct mem_cgroup *root,
                                                 struct mem_cgroup *last_visited)
{
    // A null start makes the pre-order walk begin with root itself, so parents come before their
    // children.
    struct cgroup_subsys_state *prev_css = last_visited ? &last_visited->css : nullptr;
    struct cgroup_subsys_state *next_css;
    for (;;) {
        next_css = css_next_descendant_pre(prev_css, &root->css);
        if (!next_css)
            return nullptr;
        struct mem_cgroup *mem = mem_cgroup_from_css(next_css);
        // Root is returned without a reference, as the caller of the walk holds it already. For
        // this reason each css_put() of a walk position is guarded by a comparison with root.
        if (mem == root)
            return root;
        // Offline groups and groups that can no longer be referenced are passed over, but the walk
        // goes on from them, so their descendants are still reached.
        if ((next_css->flags & CSS_ONLINE) && css_tryget(next_css))
            return mem;
        prev_css = next_css;
    }
}

extern "C" {

// One step of a subtree walk. The previous result goes in as prev and its reference is dropped;
// the next group comes back with a reference, unless it is root, and null ends the walk. With a
// reclaim cookie the position is shared by all reclaimers of the same root, zone and priority, so
// together they cover the subtree once per generation.
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
                                   struct mem_cgroup_reclaim_cookie *reclaim)
{
    if (mem_cgroup_disabled())
        return nullptr;
    if (!root)
        root = root_mem_cgroup;
    struct mem_cgroup *memcg = nullptr;
    // A group that does not count its children walks alone.
    if (!root->use_hierarchy && root != root_mem_cgroup) {
        // The first call gives root alone. The second finds prev set, falls through with memcg
        // still null and so ends the walk.
        if (!prev)
            return root;
    } else {
        rcu_read_lock();
        // More than one turn is needed when a first call finds the shared position at the end of a
        // pass: the step gives null, the generation advances, and the next turn starts over at
        // root.
        while (!memcg) {
            struct mem_cgroup_reclaim_iter *iter = nullptr;
            struct mem_cgroup *last_visited;
            int seq = 0;
            if (reclaim) {
                iter = &root->nodeinfo[0]->zoneinfo[zone_idx(reclaim->zone)]
                            .reclaim_iter[reclaim->priority];
                // Another reclaimer completed the pass this one started.
                if (prev && reclaim->generation != iter->generation) {
                    iter->last_visited = nullptr;
                    break;
                }
                // A position stored before a descendant went offline may
                // name a freed group: start over instead.
                last_visited = nullptr;
                // Read once and stored back below with the new position. If 3 was stored and a
                // descendant goes offline, raising the count to 4, the comparison fails and the
                // walk restarts at root.
                seq = atomic_read(&root->dead_count);
                smp_rmb();
                if (seq == iter->last_dead_count) {
                    last_visited = READ_ONCE(iter->last_visited);
                    if (last_visited && last_visited != root &&
                        !css_tryget(&last_visited->css))
                        last_visited = nullptr;
                }
            } else {
                // Without a cookie, prev itself is the position. The caller's reference keeps it
                // alive until the step is done.
                last_visited = prev;
            }
            memcg = __mem_cgroup_iter_next(root, last_visited);
            if (reclaim) {
                // Gives back the reference taken on the shared position above, which was needed
                // only for the step away from it.
                if (last_visited && last_visited != root)
                    css_put(&last_visited->css);
                iter->last_visited = memcg;
                smp_wmb();
                iter->last_dead_count = seq;
                if (!memcg)
                    iter->generation++;
                else if (!prev)
                    reclaim->generation = iter->generation;
            }
            if (prev && !memcg)
                break;
        }
        rcu_read_unlock();
    }
    // Dropped last, because prev may have been the position that the step started from.
    if (prev && prev != root)
        css_put(&prev->css);
    return memcg;
}

// For a caller that leaves a mem_cgroup_iter() loop early: it drops the reference on the last
// group, which the next step would otherwise have dropped.
void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev)
{
    if (!root)
        root = root_mem_cgroup;
    if (prev && prev != root)
        css_put(&prev->css);
}

// ---------------------------------------------------------------------------
// LRU hooks

struct lruvec *mem_cgroup_zone_lruvec(struct zone *zone, struct mem_cgroup *memcg)
{
    if (mem_cgroup_disabled())
        return &zone->lruvec;
    struct lruvec *lruvec = &memcg->nodeinfo[0]->zoneinfo[zone_idx(zone)].lruvec;
    // The zone link is set when it does not match, so the caller gets an lruvec that points to its
    // zone even on first use.
    if (unlikely(lruvec->zone != zone))
        lruvec->zone = zone;
    return lruvec;
}

// This is more than a lookup, as it can change the page's record. A page on the LRU keeps its
// record untouched, because it must come off the same group's list it was put on.
struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct zone *zone)
{
    if (mem_cgroup_disabled())
        return &zone->lruvec;
    struct page_cgroup *pc = lookup_page_cgroup(page);
    struct mem_cgroup *memcg = pc->mem_cgroup;
    // An uncharged page off the LRU must not pin a group that may go away.
    if (!PageLRU(page) && !PageCgroupUsed(pc) && memcg != root_mem_cgroup)
        pc->mem_cgroup = memcg = root_mem_cgroup;
    return mem_cgroup_zone_lruvec(zone, memcg);
}

void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int nr_pages)
{
    // With the controller disabled the lruvec is the zone's own and sits in no
    // mem_cgroup_per_zone, so the container_of() below would point at unrelated memory.
    if (mem_cgroup_disabled())
        return;
    container_of(lruvec, struct mem_cgroup_per_zone, lruvec)->lru_size[lru] += nr_pages;
}

// The lruvec must be one embedded in a mem_cgroup_per_zone, not the zone's own.
unsigned long mem_cgroup_get_lru_size(struct lruvec *lruvec, enum lru_list lru)
{
    return container_of(lruvec, struct mem_cgroup_per_zone, lruvec)->lru_size[lru];
}

bool mem_cgroup_inactive_anon_is_low(struct lruvec *lruvec)
{
    unsigned long inactive = mem_cgroup_get_lru_size(lruvec, LRU_INACTIVE_ANON);
    unsigned long active = mem_cgroup_get_lru_size(lruvec, LRU_ACTIVE_ANON);
    // Turns pages into whole GiB, and the allowed ratio grows with the square root of the size.
    // For 4 GiB the ratio is int_sqrt(40) = 6, so 0.5 GiB inactive against 3.5 GiB active counts
    // as low, since 3 < 3.5. Below 1 GiB the two lists are meant to be equal.
    unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
    unsigned long ratio = gb ? int_sqrt(10 * gb) : 1;
    return inactive * ratio < active;
}

// ---------------------------------------------------------------------------
// Page-state statistics against charge moves

// *flags keeps the group whose lock is held: the end step must not look it up
// again, an uncharged page's record can be switched to the root group inside.
void __mem_cgroup_begin_update_page_stat(struct page *page, bool *locked, unsigned long *flags)
{
    struct page_cgroup *pc = lookup_page_cgroup(page);
    for (;;) {
        struct mem_cgroup *memcg = pc->mem_cgroup;
        // An uncharged page has no group whose statistics could be moved, so no lock is taken. The
        // early returns leave *locked as it was: the caller has to set it to false beforehand.
        if (unlikely(!memcg || !PageCgroupUsed(pc)))
            return;
        // No move out of it runs; one starting now waits for our RCU section.
        if (atomic_read(&memcg->moving_account) <= 0)
            return;
        spin_lock(&memcg->move_lock);
        // The page may have been moved or uncharged while this waited for the lock. The lock then
        // belongs to the wrong group, so it is dropped and the record read again.
        if (memcg == pc->mem_cgroup && PageCgroupUsed(pc)) {
            *locked = true;
            *flags = (unsigned long)memcg;
            return;
        }
        spin_unlock(&memcg->move_lock);
    }
}

// Only for a caller whose begin step set *locked; otherwise *flags holds no group.
void __mem_cgroup_end_update_page_stat(struct page *, unsigned long *flags)
{
    spin_unlock(&((struct mem_cgroup *)*flags)->move_lock);
}

void mem_cgroup_update_page_stat(struct page *page, enum mem_cgroup_stat_index idx, int val)
{
    if (mem_cgroup_disabled())
        return;
    // No lock is taken here. It is the begin step that keeps a move from switching the group
    // between this read and the update below.
    struct page_cgroup *pc = lookup_page_cgroup(page);
    struct mem_cgroup *memcg = pc->mem_cgroup;
    if (unlikely(!memcg || !PageCgroupUsed(pc)))
        return;
    preempt_disable();
    this_cpu_ptr(memcg->stat)->count[idx] += val;
    preempt_enable();
}

void mem_cgroup_start_move(struct mem_cgroup *memcg)
{
    atomic_inc(&memcg_moving);
    atomic_inc(&memcg->moving_account);
    // Updaters that read moving_account before it was raised may still run without move_lock; this
    // waits until they are done. Later ones see the raised count and take the lock. Without the
    // wait, an update could go to the old group after its page has moved. It sleeps, so the caller
    // must be able to.
    synchronize_rcu();
}

void mem_cgroup_end_move(struct mem_cgroup *memcg)
{
    // Null is allowed, so a caller may end a move it never started. No wait is needed here: an
    // updater that still sees the old count merely takes the lock for nothing.
    if (memcg) {
        atomic_dec(&memcg_moving);
        atomic_dec(&memcg->moving_account);
    }
}

} // extern "C"

// ---------------------------------------------------------------------------
// The per-CPU charge stock

namespace memcg {

extern "C" {
// Takes one pre-charged page of memcg from this CPU's stock.
static bool consume_stock(struct mem_cgroup *memcg)
{
    bool ret = false;
    preempt_disable();
    struct memcg_stock_pcp *stock = this_cpu_ptr(&memcg_stock);
    // The group alone does not decide: a stock whose last page was taken keeps its cached group
    // with nr_pages at 0.
    if (memcg == stock->cached && stock->nr_pages) {
        // The group's counters stay as they are, because this page was charged when the batch was.
        stock->nr_pages--;
        ret = true;
    }
    preempt_enable();
    return ret;
}
} // extern "C"

// A stock's pages, taken out of it with preemption off and returned to
// their group's counters once it is on again: the counters' locks sleep.
// Taken out, they still keep the group's usage above zero.
struct stocked {
    struct mem_cgroup *memcg;
    unsigned int nr_pages;
};

// Empties the stock and hands its pages to the caller, who must pass them to uncharge_stocked(),
// or they stay charged for good. Nothing else may change the stock meanwhile: either preemption is
// off on its CPU or that CPU is down.
static stocked take_stock(struct memcg_stock_pcp *stock)
{
    stocked s = { stock->cached, stock->nr_pages };
    stock->nr_pages = 0;
    stock->cached = nullptr;
    return s;
}

static void uncharge_stocked(stocked s)
{
    // An empty stock may have a null group, so this return must come before the group is used.
    if (!s.nr_pages)
        return;
    unsigned long bytes = s.nr_pages * PAGE_SIZE;
    res_counter_uncharge(&s.memcg->res, bytes);
    if (do_swap_account)
        res_counter_uncharge(&s.memcg->memsw, bytes);
}

extern "C" {
void drain_local_stock(struct work_struct *work)
{
    struct memcg_stock_pcp *stock = container_of(work, struct memcg_stock_pcp, work);
    // The work runs on the stock's CPU; preemption off keeps it there. One
    // left queued to a CPU going down runs on another: that stock is the
    // hotplug callback's to drain, but its own flag is cleared, or no drain
    // would ever be queued to it again and its pages stay charged.
    stocked s = {};
    preempt_disable();
    if (stock == this_cpu_ptr(&memcg_stock))
        s = take_stock(stock);
    preempt_enable();
    uncharge_stocked(s);
    // Cleared once the pages are back: a waiting drain sees it set until then.
    clear_bit(FLUSHING_CACHED_CHARGE, &stock->flags);
}
} // extern "C"

static void refill_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
    stocked old = {};
    preempt_disable();
    struct memcg_stock_pcp *stock = this_cpu_ptr(&memcg_stock);
    // A stock holds one group's pages, so another group's are taken out first. With 5 pages of A
    // in stock and 31 of B coming in, the stock ends with 31 of B, and A's counters fall by 5
    // pages after preemption is back on.
    if (stock->cached != memcg) {
        old = take_stock(stock);
        stock->cached = memcg;
    }
    stock->nr_pages += nr_pages;
    preempt_enable();
    uncharge_stocked(old);
}

extern "C" {
void drain_all_stock(struct mem_cgroup *root_memcg, bool sync)
{
    get_online_cpus();
    // Pinned, not atomic: the local drain returns pages to counters whose
    // locks sleep.
    migrate_disable();
    int curcpu = smp_processor_id();
    int cpu;
    for_each_online_cpu(cpu) {
        struct memcg_stock_pcp *stock = &per_cpu(memcg_stock, cpu);
        struct mem_cgroup *memcg = stock->cached;
        if (!memcg || !stock->nr_pages)
            continue;
        if (!mem_cgroup_same_or_subtree(root_memcg, memcg))
            continue;
        // The bit allows one pending drain per stock. A caller that finds it set queues nothing,
        // but with sync it still waits for that drain in the loop below.
        if (!test_and_set_bit(FLUSHING_CACHED_CHARGE, &stock->flags)) {
            // This CPU's stock is drained in place, with no trip through a worker. That clears its
            // bit, so the waiting loop does not have to flush it.
            if (cpu == curcpu)
                drain_local_stock(&stock->work);
            else
                schedule_work_on(cpu, &stock->work);
        }
    }
    migrate_enable();
    if (sync) {
        for_each_online_cpu(cpu) {
            struct memcg_stock_pcp *stock = &per_cpu(memcg_stock, cpu);
            if (test_bit(FLUSHING_CACHED_CHARGE, &stock->flags))
                flush_work(&stock->work);
        }
    }
    put_online_cpus();
}
} // extern "C"

void drain_all_stock_async(struct mem_cgroup *root_memcg)
{
    // A drain that is already running may be for another subtree, so after this call stocks of
    // root_memcg can still hold pages. It serves callers that only want to help things along.
    if (!mutex_trylock(&percpu_charge_mutex))
        return;
    drain_all_stock(root_memcg, false);
    mutex_unlock(&percpu_charge_mutex);
}

// Returns after the drains found pending have finished. Charges made meanwhile can fill the stocks
// again, so a caller that needs the usage at zero has to check it and repeat.
void drain_all_stock_sync(struct mem_cgroup *root_memcg)
{
    mutex_lock(&percpu_charge_mutex);
    drain_all_stock(root_memcg, true);
    mutex_unlock(&percpu_charge_mutex);
}

struct memcg_stock_pcp *cpu_stock(int cpu)
{
    return &per_cpu(memcg_stock, cpu);
}

// Works on another CPU's stock without any guard, so that CPU must no longer run tasks. The
// uncharge may sleep.
void drain_cpu_stock(int cpu)
{
    uncharge_stocked(take_stock(&per_cpu(memcg_stock, cpu)));
}

void init_stocks(void)
{
    int cpu;
    // Covers possible and not just online CPUs, so the work of a CPU that comes up later is ready
    // before a drain is first queued to it.
    for_each_possible_cpu(cpu)
        INIT_WORK(&per_cpu(memcg_stock, cpu).work, drain_local_stock);
}

// ---------------------------------------------------------------------------
// The charge step

enum {
    CHARGE_OK,
    // Worth another attempt: the optional batch did not fit, or there may be room now.
    CHARGE_RETRY,
    // Still over the limit; the caller counts these against its retries.
    CHARGE_NOMEM,
    // The caller may not sleep, so reclaim was not tried.
    CHARGE_WOULDBLOCK,
};

// One attempt to charge nr_pages, of which min_pages are needed and the rest would go to the
// stock. An outcome other than CHARGE_OK leaves both counters as they were.
static int do_charge(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages,
                     unsigned int min_pages, bool invoke_oom)
{
    unsigned long csize = nr_pages * PAGE_SIZE;
    struct mem_cgroup *mem_over_limit;
    struct res_counter *fail_res;
    unsigned long flags = 0;

    // The charge climbs to the ancestors, so the limit that was hit may be a parent's. fail_res
    // names that counter, and container_of() turns it into the group to reclaim from.
    int ret = res_counter_charge(&memcg->res, csize, &fail_res);
    if (likely(!ret)) {
        if (!do_swap_account)
            return CHARGE_OK;
        ret = res_counter_charge(&memcg->memsw, csize, &fail_res);
        if (likely(!ret))
            return CHARGE_OK;
        // The memory charge went through but memory plus swap did not, so the first is undone.
        res_counter_uncharge(&memcg->res, csize);
        mem_over_limit = container_of(fail_res, struct mem_cgroup, memsw);
        // Swapping a page out lowers memory but leaves memory plus swap as it was, so it cannot
        // help against this limit.
        flags |= MEM_CGROUP_RECLAIM_NOSWAP;
    } else {
        mem_over_limit = container_of(fail_res, struct mem_cgroup, res);
    }
    // The batch beyond what is needed is optional: never reclaim for it.
    if (nr_pages > min_pages)
        return CHARGE_RETRY;
    if (!(gfp_mask & __GFP_WAIT))
        return CHARGE_WOULDBLOCK;
    if (gfp_mask & __GFP_NORETRY)
        return CHARGE_NOMEM;

    unsigned long ret_reclaimed = mem_cgroup_reclaim(mem_over_limit, gfp_mask, flags);
    // The room left now decides, not the number of pages reclaimed, as other tasks charge and
    // uncharge the group at the same time.
    if (mem_cgroup_margin(mem_over_limit) >= nr_pages)
        return CHARGE_RETRY;
    // Few pages are needed: any progress may be enough.
    if (nr_pages <= (1 << PAGE_ALLOC_COSTLY_ORDER) && ret_reclaimed)
        return CHARGE_RETRY;
    if (wait_acct_move(mem_over_limit))
        return CHARGE_RETRY;
    // The result is still CHARGE_NOMEM after this: the caller's loop ends on it and does not try
    // once more.
    if (invoke_oom)
        memcg::oom(mem_over_limit, gfp_mask, get_order(csize));
    return CHARGE_NOMEM;
}

} // namespace memcg

// Charges the group in *ptr, or that of mm's owner when *ptr is null. On 0, *ptr is the group to
// commit to; on -ENOMEM it is null; on -EINTR it is the root group, with nothing charged, and the
// callers here go on as on success. No reference comes with *ptr: the charge itself keeps the
// group in use.
extern "C" int __mem_cgroup_try_charge(struct mm_struct *mm, gfp_t gfp_mask,
                                       unsigned int nr_pages, struct mem_cgroup **ptr, bool oom)
{
    // Asks for more than needed so that later charges can be served from the stock. If
    // CHARGE_BATCH were 32, a one-page charge would take 32 pages and stock 31.
    unsigned int batch = max(CHARGE_BATCH, nr_pages);
    int nr_oom_retries = MEM_CGROUP_RECLAIM_RETRIES;
    struct mem_cgroup *memcg = nullptr;
    int ret;

    // A dying task gets its page: charged to the root group.
    if (unlikely(test_thread_flag(TIF_OOM_VICTIM) || fatal_signal_pending(current)))
        goto bypass;
    if (unlikely(task_in_memcg_oom(current)))
        goto nomem;
    // Such a caller is never refused: the nomem path below falls through to bypass and gives it
    // the root group. With oom off, the first CHARGE_NOMEM leads there without the retries or the
    // OOM step.
    if (gfp_mask & __GFP_NOFAIL)
        oom = false;
    if (!*ptr && !mm)
        *ptr = root_mem_cgroup;
again:
    if (*ptr) {
        memcg = *ptr;
        if (mem_cgroup_is_root(memcg))
            goto done;
        if (consume_stock(memcg))
            goto done;
        // Reclaim can sleep and nothing is charged yet, so a reference has to keep the group alive
        // through the loop.
        css_get(&memcg->css);
    } else {
        rcu_read_lock();
        struct task_struct *p = READ_ONCE(mm->owner);
        memcg = mem_cgroup_from_task(p);
        if (!memcg)
            memcg = root_mem_cgroup;
        if (mem_cgroup_is_root(memcg)) {
            rcu_read_unlock();
            goto done;
        }
        if (consume_stock(memcg)) {
            rcu_read_unlock();
            goto done;
        }
        // The group is going away. Its task may have moved by now, so the owner is looked up
        // again.
        if (!css_tryget(&memcg->css)) {
            rcu_read_unlock();
            goto again;
        }
        rcu_read_unlock();
    }

    do {
        // Tested on each turn, because the task may be killed during a long reclaim and should
        // then go on to exit.
        if (fatal_signal_pending(current)) {
            css_put(&memcg->css);
            goto bypass;
        }
        // The OOM step is saved for the round after all retries are used up, and that round is the
        // last.
        bool invoke_oom = oom && !nr_oom_retries;
        ret = do_charge(memcg, gfp_mask, batch, nr_pages, invoke_oom);
        switch (ret) {
        case CHARGE_OK:
            break;
        case CHARGE_RETRY:
            // The next attempt asks only for what is needed. The group is looked up anew, as the
            // task may have moved during reclaim; the retry count is kept.
            batch = nr_pages;
            css_put(&memcg->css);
            memcg = nullptr;
            goto again;
        case CHARGE_WOULDBLOCK:
            css_put(&memcg->css);
            goto nomem;
        case CHARGE_NOMEM:
            if (!oom || invoke_oom) {
                css_put(&memcg->css);
                goto nomem;
            }
            nr_oom_retries--;
            break;
        }
    } while (ret != CHARGE_OK);

    if (batch > nr_pages)
        refill_stock(memcg, batch - nr_pages);
    // Dropped after the surplus is stocked. From here on the charges keep the group in use.
    css_put(&memcg->css);
done:
    *ptr = memcg;
    return 0;
nomem:
    if (!(gfp_mask & __GFP_NOFAIL)) {
        *ptr = nullptr;
        return -ENOMEM;
    }
bypass:
    *ptr = root_mem_cgroup;
    return -EINTR;
}

namespace memcg {

void cancel_charge(struct mem_cgroup *memcg, unsigned int nr_pages)
{
    // Charges to the root group never reached its counters, so there is nothing to give back.
    if (mem_cgroup_is_root(memcg))
        return;
    unsigned long bytes = nr_pages * PAGE_SIZE;
    res_counter_uncharge(&memcg->res, bytes);
    if (do_swap_account)
        res_counter_uncharge(&memcg->memsw, bytes);
}

// Uncharges the group's own counters below to (not included).
static void cancel_charge_to_parent(struct mem_cgroup *memcg, struct mem_cgroup *to)
{
    // The counters from to upwards keep the charge, as the page stays inside their subtree. For a
    // child under P under Q, the child's usage falls by one page while P and Q stay the same.
    res_counter_uncharge_until(&memcg->res, &to->res, PAGE_SIZE);
    if (do_swap_account)
        res_counter_uncharge_until(&memcg->memsw, &to->memsw, PAGE_SIZE);
}

// Ties a charge made earlier to the page and takes it over: the caller must not cancel it
// afterwards. lrucare is for a page that may already be on an LRU list.
void commit_charge(struct mem_cgroup *memcg, struct page *page, unsigned int nr_pages,
                   enum charge_type ctype, bool lrucare)
{
    struct page_cgroup *pc = lookup_page_cgroup(page);
    struct zone *zone = nullptr;
    bool was_on_lru = false;

    lock_page_cgroup(pc);
    // Charged already: swap-in raced with another charge of the page.
    if (unlikely(PageCgroupUsed(pc))) {
        unlock_page_cgroup(pc);
        cancel_charge(memcg, nr_pages);
        return;
    }
    // The page may sit on another group's list (swap cache, replacement).
    if (lrucare) {
        zone = page_zone(page);
        // Taken inside the page's record lock and held until the page is back on a list, so that
        // no LRU user sees the page on one group's list while its record names another.
        spin_lock_irq(&zone->lru_lock);
        if (PageLRU(page)) {
            // Looked up through the old record, before the switch below. With the new group, the
            // page would be taken off one list while another's size was reduced.
            struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, pc->mem_cgroup);
            ClearPageLRU(page);
            del_page_from_lru_list(page, lruvec, page_lru(page));
            was_on_lru = true;
        }
    }
    pc->mem_cgroup = memcg;
    // The group must be visible before the Used bit: a reader that sees the bit takes the pointer
    // as the group that is charged.
    smp_wmb();
    SetPageCgroupUsed(pc);
    if (lrucare) {
        if (was_on_lru) {
            struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, pc->mem_cgroup);
            SetPageLRU(page);
            add_page_to_lru_list(page, lruvec, page_lru(page));
        }
        spin_unlock_irq(&zone->lru_lock);
    }
    mem_cgroup_charge_statistics(memcg, page, ctype == MEM_CGROUP_CHARGE_TYPE_ANON, (int)nr_pages);
    unlock_page_cgroup(pc);
    memcg_check_events(memcg, page);
}

} // namespace memcg

extern "C" {

void __mem_cgroup_commit_charge(struct mem_cgroup *memcg, struct page *page,
                                unsigned int nr_pages, enum charge_type ctype, bool lrucare)
{
    commit_charge(memcg, page, nr_pages, ctype, lrucare);
}

void __mem_cgroup_cancel_charge(struct mem_cgroup *memcg, unsigned int nr_pages)
{
    cancel_charge(memcg, nr_pages);
}

static int mem_cgroup_charge_common(struct page *page, struct mm_struct *mm, gfp_t gfp_mask,
                                    enum charge_type ctype)
{
    struct mem_cgroup *memcg = nullptr;
    int ret = __mem_cgroup_try_charge(mm, gfp_mask, 1, &memcg, true);
    // -EINTR is let through on purpose: memcg is the root group then, and the page is committed to
    // it.
    if (ret == -ENOMEM)
        return ret;
    commit_charge(memcg, page, 1, ctype, false);
    return 0;
}

int mem_cgroup_newpage_charge(struct page *page, struct mm_struct *mm, gfp_t gfp_mask)
{
    if (mem_cgroup_disabled())
        return 0;
    return mem_cgroup_charge_common(page, mm, gfp_mask, MEM_CGROUP_CHARGE_TYPE_ANON);
}

} // extern "C"

// The swap-in charge: the group the slot names, or mm's.
static int __mem_cgroup_try_charge_swapin(struct mm_struct *mm, struct page *page,
                                          gfp_t mask, struct mem_cgroup **memcgp)
{
    *memcgp = nullptr;
    // Raced with swapoff or a freed slot: charge as a new page.
    if (!PageSwapCache(page))
        goto charge_cur_mm;
    {
        struct page_cgroup *pc = lookup_page_cgroup(page);
        // An earlier fault has charged the page. *memcgp stays null, which the commit and cancel
        // steps take as nothing to do.
        if (PageCgroupUsed(pc))
            return 0;
        if (!do_swap_account)
            goto charge_cur_mm;
        struct mem_cgroup *memcg = try_get_mem_cgroup_from_page(page);
        if (!memcg)
            goto charge_cur_mm;
        *memcgp = memcg;
        int ret = __mem_cgroup_try_charge(nullptr, mask, 1, memcgp, true);
        // This reference only had to last until the charge was made.
        css_put(&memcg->css);
        // The task was killed and *memcgp is the root group, so the caller can commit as usual.
        if (ret == -EINTR)
            ret = 0;
        return ret;
    }
charge_cur_mm:
    {
        int ret = __mem_cgroup_try_charge(mm, mask, 1, memcgp, true);
        if (ret == -EINTR)
            ret = 0;
        return ret;
    }
}

static void __mem_cgroup_commit_charge_swapin(struct page *page, struct mem_cgroup *memcg,
                                              enum charge_type ctype)
{
    if (mem_cgroup_disabled() || !memcg)
        return;
    commit_charge(memcg, page, 1, ctype, true);
    // The memory-plus-swap counter now holds the page as memory.
    if (do_swap_account && PageSwapCache(page)) {
        swp_entry_t ent = {page_private(page)};
        // Gives back the slot's charge and its reference on the group. A page in swap counts 1 in
        // memsw, the swap-in charge makes it 2, and this brings it back to 1.
        mem_cgroup_uncharge_swap(ent);
    }
}

extern "C" {

int mem_cgroup_try_charge_swapin(struct mm_struct *mm, struct page *page, gfp_t gfp_mask,
                                 struct mem_cgroup **memcgp)
{
    *memcgp = nullptr;
    if (mem_cgroup_disabled())
        return 0;
    // The page may be in the swap cache already, or not (a racing freeing).
    if (!PageSwapCache(page)) {
        int ret = __mem_cgroup_try_charge(mm, gfp_mask, 1, memcgp, true);
        if (ret == -EINTR)
            ret = 0;
        return ret;
    }
    return __mem_cgroup_try_charge_swapin(mm, page, gfp_mask, memcgp);
}

void mem_cgroup_commit_charge_swapin(struct page *page, struct mem_cgroup *memcg)
{
    __mem_cgroup_commit_charge_swapin(page, memcg, MEM_CGROUP_CHARGE_TYPE_ANON);
}

void mem_cgroup_cancel_charge_swapin(struct mem_cgroup *memcg)
{
    // Null means that the page was found charged already, so no charge of this caller exists to be
    // returned.
    if (mem_cgroup_disabled() || !memcg)
        return;
    cancel_charge(memcg, 1);
}

int mem_cgroup_cache_charge(struct page *page, struct mm_struct *mm, gfp_t gfp_mask)
{
    if (mem_cgroup_disabled())
        return 0;
    if (PageCompound(page))
        return 0;
    if (!PageSwapCache(page))
        return mem_cgroup_charge_common(page, mm, gfp_mask, MEM_CGROUP_CHARGE_TYPE_CACHE);
    struct mem_cgroup *memcg;
    int ret = __mem_cgroup_try_charge_swapin(mm, page, gfp_mask, &memcg);
    // A return of 0 can come with a null memcg, for a page charged before; the commit step then
    // does nothing.
    if (!ret)
        __mem_cgroup_commit_charge_swapin(page, memcg, MEM_CGROUP_CHARGE_TYPE_CACHE);
    return ret;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Uncharging

static void mem_cgroup_do_uncharge(struct mem_cgroup *memcg, unsigned int nr_pages,
                                   enum charge_type ctype)
{
    // A page going to swap still takes up swap space, so its memory-plus-swap charge stays until
    // mem_cgroup_uncharge_swap().
    bool uncharge_memsw = do_swap_account && ctype != MEM_CGROUP_CHARGE_TYPE_SWAPOUT;
    struct memcg_batch_info *batch = &current->memcg_batch;
    // Batched: summed per task and applied once at the end.
    if (batch->do_batch && !test_thread_flag(TIF_OOM_VICTIM) && nr_pages == 1) {
        // The first page picks the batch's group, and pages of other groups are uncharged
        // directly. No reference is needed, as the charges not yet returned keep the group in use.
        if (!batch->memcg)
            batch->memcg = memcg;
        if (batch->memcg == memcg) {
            batch->nr_pages++;
            if (uncharge_memsw)
                batch->memsw_nr_pages++;
            return;
        }
    }
    res_counter_uncharge(&memcg->res, nr_pages * PAGE_SIZE);
    if (uncharge_memsw)
        res_counter_uncharge(&memcg->memsw, nr_pages * PAGE_SIZE);
    // When the group is the batch's own, mem_cgroup_uncharge_end() does this step for it.
    if (unlikely(batch->memcg != memcg))
        memcg_oom_recover(memcg);
}

// Uncharges one page and returns its group, or null if the page was not charged or has to stay so.
// The result is not referenced, except that a swap-out with swap accounting takes one for the
// slot.
extern "C" struct mem_cgroup *__mem_cgroup_uncharge_common(struct page *page,
                                                           enum charge_type ctype,
                                                           bool end_migration)
{
    if (mem_cgroup_disabled())
        return nullptr;
    struct page_cgroup *pc = lookup_page_cgroup(page);
    // A cheap test without the lock, for the common case. It is repeated under the lock, since the
    // page may be uncharged in between.
    if (likely(!PageCgroupUsed(pc)))
        return nullptr;
    lock_page_cgroup(pc);
    struct mem_cgroup *memcg = pc->mem_cgroup;
    if (!PageCgroupUsed(pc))
        goto unlock_out;

    {
        bool anon = PageAnon(page);
        switch (ctype) {
        case MEM_CGROUP_CHARGE_TYPE_ANON:
            // The caller knows it is an anonymous charge, so it is taken off the RSS count
            // whatever the page's own mark says.
            anon = true;
            [[fallthrough]];
        case MEM_CGROUP_CHARGE_TYPE_DROP:
            // Still mapped, or being migrated: the charge stays.
            if (page_mapped(page))
                goto unlock_out;
            // Only mem_cgroup_end_migration() may uncharge a page while this bit is set.
            if (!end_migration && PageCgroupMigration(pc))
                goto unlock_out;
            break;
        case MEM_CGROUP_CHARGE_TYPE_SWAPOUT:
            if (!PageAnon(page)) {
                // A swap-backed page with a mapping is still in use through it and keeps its
                // charge.
                if (page->mapping && !page_is_file_cache(page))
                    goto unlock_out;
            } else if (page_mapped(page)) {
                goto unlock_out;
            }
            break;
        default:
            break;
        }
        mem_cgroup_charge_statistics(memcg, page, anon, -1);
    }
    ClearPageCgroupUsed(pc);
    // The group pointer stays: the LRU code still uses it.
    unlock_page_cgroup(pc);
    // The counters are not yet reduced, so the group is still in use here and at the css_get()
    // below.
    memcg_check_events(memcg, page);
    if (do_swap_account && ctype == MEM_CGROUP_CHARGE_TYPE_SWAPOUT) {
        mem_cgroup_swap_statistics(memcg, true);
        css_get(&memcg->css);       // held by the swap slot
    }
    // A migration charged the counters once for two pages. Dropping the unused one must leave that
    // charge to the other.
    if (!end_migration && !mem_cgroup_is_root(memcg))
        mem_cgroup_do_uncharge(memcg, 1, ctype);
    return memcg;

unlock_out:
    unlock_page_cgroup(pc);
    return nullptr;
}

extern "C" {

void mem_cgroup_uncharge_page(struct page *page)
{
    if (page_mapped(page))
        return;
    // The swap path uncharges a page still in the swap cache.
    if (PageSwapCache(page))
        return;
    __mem_cgroup_uncharge_common(page, MEM_CGROUP_CHARGE_TYPE_ANON, false);
}

void mem_cgroup_uncharge_cache_page(struct page *page)
{
    __mem_cgroup_uncharge_common(page, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
}

// Opens a run of batched uncharges for the current task. Runs may nest: only the outermost start
// resets the sums, and only its matching end applies them.
void mem_cgroup_uncharge_start(void)
{
    current->memcg_batch.do_batch++;
    if (current->memcg_batch.do_batch == 1) {
        current->memcg_batch.memcg = nullptr;
        current->memcg_batch.nr_pages = 0;
        current->memcg_batch.memsw_nr_pages = 0;
    }
}

void mem_cgroup_uncharge_end(void)
{
    struct memcg_batch_info *batch = &current->memcg_batch;
    if (!batch->do_batch)
        return;
    batch->do_batch--;
    if (batch->do_batch)
        return;
    if (!batch->memcg)
        return;
    // With 4 KiB pages, ten pages of one group give a single uncharge of 40960 bytes in place of
    // ten small ones.
    if (batch->nr_pages)
        res_counter_uncharge(&batch->memcg->res, batch->nr_pages * PAGE_SIZE);
    // Kept as its own sum, because pages going to swap count in nr_pages but not here.
    if (batch->memsw_nr_pages)
        res_counter_uncharge(&batch->memcg->memsw, batch->memsw_nr_pages * PAGE_SIZE);
    // The checks of the run's pages saw the usage before these uncharges:
    // one that takes it below a threshold is signalled here, or only after
    // events that may never come (a process's exit unmaps in one run).
    threshold(batch->memcg);
    memcg_oom_recover(batch->memcg);
    batch->memcg = nullptr;
}

void mem_cgroup_uncharge_swapcache(struct page *page, swp_entry_t ent, bool swapout)
{
    if (!swapout && !do_swap_account && mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = __mem_cgroup_uncharge_common(
        page, swapout ? MEM_CGROUP_CHARGE_TYPE_SWAPOUT : MEM_CGROUP_CHARGE_TYPE_DROP, false);
    // The slot remembers the group by id, so that swap-in charges the same group again and freeing
    // the slot finds whom to uncharge.
    if (do_swap_account && swapout && memcg)
        swap_cgroup_record(ent, mem_cgroup_id(memcg));
}

void mem_cgroup_uncharge_swap(swp_entry_t ent)
{
    if (!do_swap_account)
        return;
    // Stores 0 and gets the old id in one step, so the slot's charge and reference are not given
    // back twice.
    unsigned short id = swap_cgroup_record(ent, 0);
    rcu_read_lock();
    struct mem_cgroup *memcg = mem_cgroup_lookup(id);
    if (memcg) {
        // The root group has no memory-plus-swap charge to return, but the swap count and the
        // slot's reference apply to it as well.
        if (!mem_cgroup_is_root(memcg))
            res_counter_uncharge(&memcg->memsw, PAGE_SIZE);
        mem_cgroup_swap_statistics(memcg, false);
        css_put(&memcg->css);       // taken at swap-out
    }
    rcu_read_unlock();
}

// ---------------------------------------------------------------------------
// Migration and page-cache replacement

void mem_cgroup_prepare_migration(struct page *page, struct page *newpage,
                                  struct mem_cgroup **memcgp)
{
    *memcgp = nullptr;
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = nullptr;
    struct page_cgroup *pc = lookup_page_cgroup(page);
    lock_page_cgroup(pc);
    if (PageCgroupUsed(pc)) {
        memcg = pc->mem_cgroup;
        // Held until mem_cgroup_end_migration(), which has to be called with this group whether or
        // not the migration worked.
        css_get(&memcg->css);
        // Unmapping during the migration must not uncharge it.
        if (PageAnon(page))
            SetPageCgroupMigration(pc);
    }
    unlock_page_cgroup(pc);
    if (!memcg)
        return;
    *memcgp = memcg;
    // One of the two pages remains: the counters are not touched.
    enum charge_type ctype = PageAnon(page) ? MEM_CGROUP_CHARGE_TYPE_ANON
                                            : MEM_CGROUP_CHARGE_TYPE_CACHE;
    // From here both pages are marked as charged and both are in the statistics, on a single
    // counter charge. The end step takes the unused one out again.
    commit_charge(memcg, newpage, 1, ctype, false);
}

// Keeps the page that survives and uncharges the other: the old page after a success, the new one
// after a failure.
void mem_cgroup_end_migration(struct mem_cgroup *memcg, struct page *oldpage,
                              struct page *newpage, bool migration_ok)
{
    if (!memcg)
        return;
    struct page *used = migration_ok ? newpage : oldpage;
    struct page *unused = migration_ok ? oldpage : newpage;
    enum charge_type ctype = PageAnon(used) ? MEM_CGROUP_CHARGE_TYPE_ANON
                                            : MEM_CGROUP_CHARGE_TYPE_CACHE;
    // The last argument lets this pass the migration bit and keeps the counters as they are.
    __mem_cgroup_uncharge_common(unused, ctype, true);
    css_put(&memcg->css);
    struct page_cgroup *pc = lookup_page_cgroup(oldpage);
    lock_page_cgroup(pc);
    // Must come before the last step: after a failed migration, used is the old page, and the bit
    // would block its uncharge.
    ClearPageCgroupMigration(pc);
    unlock_page_cgroup(pc);
    // It may have been unmapped while the migration held the charge.
    if (PageAnon(used))
        mem_cgroup_uncharge_page(used);
}

void mem_cgroup_replace_page_cache(struct page *oldpage, struct page *newpage)
{
    if (mem_cgroup_disabled())
        return;
    struct mem_cgroup *memcg = nullptr;
    struct page_cgroup *pc = lookup_page_cgroup(oldpage);
    lock_page_cgroup(pc);
    if (PageCgroupUsed(pc)) {
        memcg = pc->mem_cgroup;
        // Only the statistics are lowered. The counter charge passes to newpage, for which
        // commit_charge() adds the statistics back.
        mem_cgroup_charge_statistics(memcg, oldpage, false, -1);
        ClearPageCgroupUsed(pc);
    }
    unlock_page_cgroup(pc);
    // An old page that was not charged has nothing to pass on, so the new page stays uncharged as
    // well.
    if (!memcg)
        return;
    // The new page may already be on an LRU list, hence the last argument.
    commit_charge(memcg, newpage, 1, MEM_CGROUP_CHARGE_TYPE_CACHE, true);
}

} // extern "C"

namespace memcg {

// Moves one isolated page's charge between groups; the counters are the
// caller's to settle.
int move_account(struct page *page, unsigned int nr_pages, struct page_cgroup *pc,
                 struct mem_cgroup *from, struct mem_cgroup *to)
{
    int ret = -EINVAL;
    bool anon = PageAnon(page);
    lock_page_cgroup(pc);
    // The page was picked without this lock, so it may have been uncharged or moved since.
    if (!PageCgroupUsed(pc) || pc->mem_cgroup != from)
        goto unlock;
    // Shuts out the page-state updaters, so the mapped and writeback counts move together with the
    // group pointer. It works only after mem_cgroup_start_move() on from, since updaters skip the
    // lock otherwise.
    spin_lock(&from->move_lock);
    if (!anon && page_mapped(page)) {
        preempt_disable();
        this_cpu_ptr(from->stat)->count[MEM_CGROUP_STAT_FILE_MAPPED]--;
        this_cpu_ptr(to->stat)->count[MEM_CGROUP_STAT_FILE_MAPPED]++;
        preempt_enable();
    }
    if (PageWriteback(page)) {
        preempt_disable();
        this_cpu_ptr(from->stat)->count[MEM_CGROUP_STAT_WRITEBACK]--;
        this_cpu_ptr(to->stat)->count[MEM_CGROUP_STAT_WRITEBACK]++;
        preempt_enable();
    }
    mem_cgroup_charge_statistics(from, page, anon, -(int)nr_pages);
    pc->mem_cgroup = to;
    mem_cgroup_charge_statistics(to, page, anon, (int)nr_pages);
    spin_unlock(&from->move_lock);
    ret = 0;
unlock:
    unlock_page_cgroup(pc);
    memcg_check_events(to, page);
    memcg_check_events(from, page);
    return ret;
}

// Moves a page's charge to the parent (the root group without one).
int move_parent(struct page *page, struct page_cgroup *pc, struct mem_cgroup *child)
{
    if (mem_cgroup_is_root(child))
        return -EINVAL;
    // A page with no references is on its way to being freed, and taking one now would revive it.
    if (!get_page_unless_zero(page))
        return -EBUSY;
    int ret = -EBUSY;
    // The page has to be off the LRU while its group changes; the putback then puts it on the new
    // group's list.
    if (!isolate_lru_page(page)) {
        struct mem_cgroup *parent = parent_mem_cgroup(child);
        if (!parent)
            parent = root_mem_cgroup;
        ret = move_account(page, 1, pc, child, parent);
        // The charge stays with the parent and above, so only the child's share is taken off.
        if (!ret)
            cancel_charge_to_parent(child, parent);
        putback_lru_page(page);
    }
    // Drops the reference taken at the start; the one from the isolation went with the putback.
    put_page(page);
    return ret;
}

} // namespace memcg
