// The memory controller's control files, the "stat" report, emptying a
// group, and a group's life: creation, onlining, offlining with its charges
// moved to the parent, freeing; start-up and "swapaccount=".
#include "memcontrol_internal.h"
#include <tovra/mm.h>
#include <tovra/mm_inline.h>
#include <tovra/swap.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/percpu.h>
#include <tovra/cpu.h>
#include <tovra/seq_file.h>
#include <tovra/backing-dev.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/notifier.h>
#include <tovra/string.h>

using namespace memcg;

extern "C" {

// Exposes a memory group through control files and carries it from allocation to freeing. The
// counter files pack a counter type and an attribute into their private number, so a few handlers
// serve many files. Taking a group down flushes per-CPU caches and moves its charges to the parent
// until only kernel memory is left. Settings that children inherit are changed and copied under
// memcg_create_mutex. At start-up the boot choice kept in really_do_swap_account is turned into
// do_swap_account, and only then are the memsw files added.
int really_do_swap_account;

} // extern "C"

namespace {

// ---------------------------------------------------------------------------
// Reparenting

// Moves every page of one LRU list of the group to the parent.
void force_empty_list(struct mem_cgroup *memcg, int zid, enum lru_list lru)
{
    struct zone *zone = &NODE_DATA(0)->node_zones[zid];
    struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, memcg);
    struct list_head *list = &lruvec->lists[lru];
    // The page whose move failed on the last pass, kept only for comparison. It lets the loop put
    // a stubborn page aside instead of retrying it at once.
    struct page *busy = nullptr;
    for (;;) {
        spin_lock_irq(&zone->lru_lock);
        if (list_empty(list)) {
            spin_unlock_irq(&zone->lru_lock);
            break;
        }
        struct page *page = list_entry(list->prev, struct page, lru);
        // Pages are taken from the tail. With A, B, C in the list and C just failed, C is found at
        // the tail again and goes to the front, giving C, A, B, so B is tried next.
        if (busy == page) {
            list_move(&page->lru, list);
            busy = nullptr;
            spin_unlock_irq(&zone->lru_lock);
            continue;
        }
        spin_unlock_irq(&zone->lru_lock);
        struct page_cgroup *pc = lookup_page_cgroup(page);
        // A non-zero result means the page was not moved. The loop has no retry limit: it ends
        // only when the list is empty, so failed pages come round again.
        if (move_parent(page, pc, memcg)) {
            busy = page;
            cond_resched();
        } else {
            busy = nullptr;
        }
    }
}

} // namespace

// Empties the group into its parent, repeating whole passes because charges can still arrive while
// one runs. It may sleep, and it returns only once nothing but kernel memory is charged.
extern "C" void mem_cgroup_reparent_charges(struct mem_cgroup *memcg)
{
    // What is charged besides kernel memory, which res includes. With 12 MiB in res and 4 MiB in
    // kmem, 8 MiB remain and another pass runs; once both read 4 MiB the loop ends.
    u64 usage;
    do {
        // Pages waiting in per-CPU batches are not on the LRU lists yet, so force_empty_list would
        // miss them.
        lru_add_drain_all();
        // Charges cached in per-CPU stocks count as usage although no page holds them. Left there,
        // they would keep the loop from reaching zero.
        drain_all_stock_sync(memcg);
        // Announces the move for the whole sweep over zones and lists; each start needs its
        // matching end below.
        mem_cgroup_start_move(memcg);
        for (int zid = 0; zid < MAX_NR_ZONES; zid++)
            for_each_lru(lru)
                force_empty_list(memcg, zid, (enum lru_list)lru);
        mem_cgroup_end_move(memcg);
        memcg_oom_recover(memcg);
        cond_resched();
        // Kernel-memory charges cannot move: they alone end the loop.
        usage = res_counter_read_u64(&memcg->res, RES_USAGE) -
                res_counter_read_u64(&memcg->kmem, RES_USAGE);
    } while (usage > 0);
}

namespace {

// Tasks or children refuse; otherwise reclaim what can be, reparent the rest.
int force_empty(struct mem_cgroup *memcg)
{
    struct cgroup *cgrp = memcg->css.cgroup;
    // Checked once, before any work. The trigger file depends on this, as charges of running tasks
    // would keep coming back.
    if (cgroup_task_count(cgrp) || !list_empty(&cgrp->children))
        return -EBUSY;
    lru_add_drain_all();
    int nr_retries = MEM_CGROUP_RECLAIM_RETRIES;
    // Only a pass that frees nothing uses up a retry, so reclaim goes on for as long as it makes
    // progress.
    while (nr_retries && res_counter_read_u64(&memcg->res, RES_USAGE) > 0) {
        // A signal ends the call before reparenting. What was reclaimed so far stays reclaimed,
        // and the write can simply be repeated.
        if (signal_pending_flag(current))
            return -EINTR;
        unsigned long progress = try_to_free_mem_cgroup_pages(memcg, GFP_KERNEL, false);
        if (!progress) {
            nr_retries--;
            // Waits at most a tenth of a second for writeback to ease before the next try.
            congestion_wait(BLK_RW_ASYNC, HZ / 10);
        }
    }
    lru_add_drain();
    // Reached with usage at zero as well as with retries used up; whatever reclaim could not free
    // moves to the parent here.
    mem_cgroup_reparent_charges(memcg);
    return 0;
}

// ---------------------------------------------------------------------------
// Files

} // namespace

extern "C" {

// Serves the usage, maximum, limit and failure-count files of all three counters, as well as the
// soft limit. The attribute is passed straight to res_counter_read_u64, so it must be one of the
// RES_ values.
static u64 mem_cgroup_read_u64(struct cgroup_subsys_state *css, struct cftype *cft)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    int type = MEMFILE_TYPE(cft->private_);
    int name = MEMFILE_ATTR(cft->private_);
    switch (type) {
    case _MEM:
        // The root's usage comes from usage(), whose flag selects memory alone or memory with
        // swap. The root's other attributes are still read from its counter.
        if (name == RES_USAGE && mem_cgroup_is_root(memcg))
            return usage(memcg, false);
        return res_counter_read_u64(&memcg->res, name);
    case _MEMSWAP:
        if (name == RES_USAGE && mem_cgroup_is_root(memcg))
            return usage(memcg, true);
        return res_counter_read_u64(&memcg->memsw, name);
    case _KMEM:
        return res_counter_read_u64(&memcg->kmem, name);
    default:
        // Only a table entry that pairs this handler with another type gets here; oom_control has
        // such a type but its own read function.
        BUG();
    }
}


// Chooses by attribute first and by counter second, because limits go through resize functions
// that can fail while the soft limit is just stored.
static int mem_cgroup_write(struct cgroup_subsys_state *css, struct cftype *cft, const char *buffer)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    int type = MEMFILE_TYPE(cft->private_);
    int name = MEMFILE_ATTR(cft->private_);
    unsigned long long val;
    int ret;
    switch (name) {
    case RES_LIMIT:
        // The root takes no hard limit, and this is refused before the text is even parsed.
        if (mem_cgroup_is_root(memcg))
            return -EINVAL;
        ret = res_counter_memparse_write_strategy(buffer, &val);
        if (ret)
            return ret;
        if (type == _MEM)
            return resize_limit(memcg, val);
        if (type == _MEMSWAP)
            return resize_memsw_limit(memcg, val);
        return -EINVAL;
    case RES_SOFT_LIMIT:
        ret = res_counter_memparse_write_strategy(buffer, &val);
        if (ret)
            return ret;
        // Soft limits exist for the memory counter only, so the value is rejected for any other
        // type.
        if (type != _MEM)
            return -EINVAL;
        res_counter_set_soft_limit(&memcg->res, val);
        return 0;
    default:
        return -EINVAL;
    }
}


// The trigger handler gets the file's private number as its event argument, and decodes it the
// same way as the read handler. The written content plays no part.
static int mem_cgroup_reset(struct cgroup_subsys_state *css, unsigned int event)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    struct res_counter *counter;
    switch (MEMFILE_TYPE(event)) {
    case _MEM:
        counter = &memcg->res;
        break;
    case _MEMSWAP:
        counter = &memcg->memsw;
        break;
    case _KMEM:
        counter = &memcg->kmem;
        break;
    default:
        return -EINVAL;
    }
    switch (MEMFILE_ATTR(event)) {
    case RES_MAX_USAGE:
        res_counter_reset_max(counter);
        break;
    case RES_FAILCNT:
        res_counter_reset_failcnt(counter);
        break;
    }
    return 0;
}

} // extern "C"

namespace {

// The smallest limit on the way up while groups count their children.
void hierarchical_limits(struct mem_cgroup *memcg, unsigned long long *mem_limit,
                         unsigned long long *memsw_limit)
{
    // The minima start with the group's own limits, so a group without a parent reports just
    // those.
    unsigned long long min_limit = res_counter_read_u64(&memcg->res, RES_LIMIT);
    unsigned long long min_memsw_limit = res_counter_read_u64(&memcg->memsw, RES_LIMIT);
    while (memcg->css.parent) {
        memcg = mem_cgroup_from_css(memcg->css.parent);
        // Tested before the ancestor's limit is used. For a 1 GiB group under a hierarchical 512
        // MiB parent and a flat 256 MiB grandparent the result is 512 MiB, as the flat one does
        // not count its children.
        if (!memcg->use_hierarchy)
            break;
        // The two minima are tracked apart and may come from different ancestors.
        min_limit = min(min_limit, res_counter_read_u64(&memcg->res, RES_LIMIT));
        min_memsw_limit = min(min_memsw_limit, res_counter_read_u64(&memcg->memsw, RES_LIMIT));
    }
    *mem_limit = min_limit;
    *memsw_limit = min_memsw_limit;
}

} // namespace

extern "C" {

// Prints the group's own figures first, then the effective limits, then the same rows again as
// "total_" sums over the subtree. The swap rows appear only while swap is accounted.
static int memcg_stat_show(struct seq_file *m, void *)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(seq_css(m));
    // Bytes in 64 bits, as in the totals: one group can hold more than a
    // native long counts (2 GiB signed, 4 GiB unsigned); the text is the
    // same for every value that fits.
    for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
        if (i == MEM_CGROUP_STAT_SWAP && !do_swap_account)
            continue;
        // Both factors are widened before multiplying: 600000 pages of 4096 bytes make 2457600000,
        // more than the 2147483647 a signed 32-bit long can hold.
        seq_printf(m, "%s %lld\n", stat_names[i],
                   (long long)mem_cgroup_read_stat(memcg, (enum mem_cgroup_stat_index)i) *
                       (long long)PAGE_SIZE);
    }
    // Events are plain counts, so unlike the rows around them they are not scaled by the page
    // size.
    for (int i = 0; i < MEM_CGROUP_EVENTS_NSTATS; i++)
        seq_printf(m, "%s %lu\n", events_names[i],
                   mem_cgroup_read_events(memcg, (enum mem_cgroup_events_index)i));
    // The page count takes a mask of lists; 1u << i selects exactly one, so i = 2 passes 4.
    for_each_lru(i)
        seq_printf(m, "%s %llu\n", lru_names[i],
                   (unsigned long long)mem_cgroup_nr_lru_pages(memcg, 1u << i) * PAGE_SIZE);

    unsigned long long limit, memsw_limit;
    hierarchical_limits(memcg, &limit, &memsw_limit);
    seq_printf(m, "hierarchical_memory_limit %llu\n", limit);
    if (do_swap_account)
        seq_printf(m, "hierarchical_memsw_limit %llu\n", memsw_limit);

    for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
        if (i == MEM_CGROUP_STAT_SWAP && !do_swap_account)
            continue;
        long long val = 0;
        // The walk starts from null and hands each group back to get the next. It runs until null
        // comes back, so the iterator can release what it holds on the last group; leaving the
        // loop early would break that.
        for (struct mem_cgroup *mi = mem_cgroup_iter(memcg, nullptr, nullptr); mi;
             mi = mem_cgroup_iter(memcg, mi, nullptr))
            val += (long long)mem_cgroup_read_stat(mi, (enum mem_cgroup_stat_index)i) * PAGE_SIZE;
        seq_printf(m, "total_%s %lld\n", stat_names[i], val);
    }
    for (int i = 0; i < MEM_CGROUP_EVENTS_NSTATS; i++) {
        unsigned long long val = 0;
        for (struct mem_cgroup *mi = mem_cgroup_iter(memcg, nullptr, nullptr); mi;
             mi = mem_cgroup_iter(memcg, mi, nullptr))
            val += mem_cgroup_read_events(mi, (enum mem_cgroup_events_index)i);
        seq_printf(m, "total_%s %llu\n", events_names[i], val);
    }
    for_each_lru(i) {
        unsigned long long val = 0;
        for (struct mem_cgroup *mi = mem_cgroup_iter(memcg, nullptr, nullptr); mi;
             mi = mem_cgroup_iter(memcg, mi, nullptr))
            val += (unsigned long long)mem_cgroup_nr_lru_pages(mi, 1u << i) * PAGE_SIZE;
        seq_printf(m, "total_%s %llu\n", lru_names[i], val);
    }
    return 0;
}


static int mem_cgroup_force_empty_write(struct cgroup_subsys_state *css, unsigned int)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    // The root has no parent that could take over its charges.
    if (mem_cgroup_is_root(memcg))
        return -EINVAL;
    return force_empty(memcg);
}


static u64 mem_cgroup_hierarchy_read(struct cgroup_subsys_state *css, struct cftype *)
{
    return mem_cgroup_from_css(css)->use_hierarchy;
}


// Switches child counting on or off. The mutex is the one onlining holds while it copies the flag,
// so a new child sees either the old mode or the new one throughout.
static int mem_cgroup_hierarchy_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    struct mem_cgroup *parent = mem_cgroup_from_css(css_parent(css));
    int retval = 0;
    mutex_lock(&memcg_create_mutex);
    // Writing the current value succeeds even with children or under a hierarchical parent. Only a
    // real change goes through the checks below.
    if (memcg->use_hierarchy == val)
        goto out;
    // Only where the parent does not count its children.
    if ((!parent || !parent->use_hierarchy) && (val == 1 || val == 0)) {
        // Existing children had their counters linked, or left unlinked, when they came online.
        // Changing the mode now would leave those links at odds with the flag.
        if (list_empty(&css->cgroup->children))
            memcg->use_hierarchy = val;
        else
            retval = -EBUSY;
    } else {
        // Covers a hierarchical parent and values other than 0 and 1; writing 2 ends here.
        retval = -EINVAL;
    }
out:
    mutex_unlock(&memcg_create_mutex);
    return retval;
}


static u64 mem_cgroup_swappiness_read(struct cgroup_subsys_state *css, struct cftype *)
{
    return (u64)mem_cgroup_swappiness(mem_cgroup_from_css(css));
}

} // extern "C"

namespace {

// Settings children inherit change only while no hierarchical child exists.
bool inherited_setting_locked(struct mem_cgroup *memcg)
{
    struct mem_cgroup *parent = mem_cgroup_from_css(css_parent(&memcg->css));
    // The caller must hold memcg_create_mutex. A group under a hierarchical parent is locked even
    // without children, while a flat group under a flat parent may change its settings whatever
    // children it has.
    return (parent && parent->use_hierarchy) ||
           (memcg->use_hierarchy && !list_empty(&memcg->css.cgroup->children));
}

int mem_cgroup_swappiness_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    // Accepts 0 to 100. The root is refused, because css_parent gives null for it.
    if (val > 100 || !css_parent(css))
        return -EINVAL;
    mutex_lock(&memcg_create_mutex);
    if (inherited_setting_locked(memcg)) {
        // Each early return after the lock has to drop the mutex itself.
        mutex_unlock(&memcg_create_mutex);
        return -EINVAL;
    }
    memcg->swappiness = (int)val;
    mutex_unlock(&memcg_create_mutex);
    return 0;
}

} // namespace

extern "C" {

static u64 mem_cgroup_move_charge_read(struct cgroup_subsys_state *css, struct cftype *)
{
    return mem_cgroup_from_css(css)->move_charge_at_immigrate;
}

} // extern "C"

namespace {

int mem_cgroup_move_charge_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    // The value is a mask of two bits, so 0 to 3 are accepted and 4 is the first one refused.
    if (val >= (1 << 2))
        return -EINVAL;
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    // A move in progress keeps the mask it read when it started.
    mutex_lock(&memcg_create_mutex);
    memcg->move_charge_at_immigrate = (unsigned long)val;
    mutex_unlock(&memcg_create_mutex);
    return 0;
}

int mem_cgroup_oom_control_read(struct seq_file *sf, void *)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(seq_css(sf));
    seq_printf(sf, "oom_kill_disable %d\n", memcg->oom_kill_disable);
    // under_oom is a count, shown as a flag: 3 prints as 1.
    seq_printf(sf, "under_oom %d\n", atomic_read(&memcg->under_oom) ? 1 : 0);
    return 0;
}

int mem_cgroup_oom_control_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    if (!css_parent(css) || !(val == 0 || val == 1))
        return -EINVAL;
    mutex_lock(&memcg_create_mutex);
    if (inherited_setting_locked(memcg)) {
        mutex_unlock(&memcg_create_mutex);
        return -EINVAL;
    }
    WRITE_ONCE(memcg->oom_kill_disable, (int)val);
    // Pairs with the waiter's locked count of under_oom before it reads the
    // flag: without it the store may pass the read below, each side sees
    // the other's old value and the waiter sleeps with nobody to wake it.
    smp_mb();
    // Tasks that wait because the killer was disabled would go on waiting after it is enabled
    // again, so they are woken here. Disabling it needs no wake-up.
    if (!val)
        memcg_oom_recover(memcg);
    mutex_unlock(&memcg_create_mutex);
    return 0;
}

// The files every group gets; the empty entry ends the table. memcg_write_event_control compares
// the full names, such as "memory.usage_in_bytes", so renaming an event target here must be
// matched there. "pressure_level" has no handlers and serves as such a target.
// "cgroup.event_control" is write-only and carries no "memory." prefix.
struct cftype mem_cgroup_files[] = {
    {.name = "usage_in_bytes", .private_ = MEMFILE_PRIVATE(_MEM, RES_USAGE),
     .read_u64 = mem_cgroup_read_u64},
    {.name = "max_usage_in_bytes", .private_ = MEMFILE_PRIVATE(_MEM, RES_MAX_USAGE),
     .read_u64 = mem_cgroup_read_u64, .trigger = mem_cgroup_reset},
    {.name = "limit_in_bytes", .private_ = MEMFILE_PRIVATE(_MEM, RES_LIMIT),
     .read_u64 = mem_cgroup_read_u64, .write_string = mem_cgroup_write},
    {.name = "soft_limit_in_bytes", .private_ = MEMFILE_PRIVATE(_MEM, RES_SOFT_LIMIT),
     .read_u64 = mem_cgroup_read_u64, .write_string = mem_cgroup_write},
    {.name = "failcnt", .private_ = MEMFILE_PRIVATE(_MEM, RES_FAILCNT),
     .read_u64 = mem_cgroup_read_u64, .trigger = mem_cgroup_reset},
    {.name = "stat", .seq_show = memcg_stat_show},
    {.name = "force_empty", .trigger = mem_cgroup_force_empty_write},
    {.name = "use_hierarchy", .flags = CFTYPE_INSANE, .read_u64 = mem_cgroup_hierarchy_read,
     .write_u64 = mem_cgroup_hierarchy_write},
    {.name = "cgroup.event_control", .mode = 0222, .flags = CFTYPE_NO_PREFIX,
     .write_string = memcg_write_event_control},
    {.name = "swappiness", .read_u64 = mem_cgroup_swappiness_read,
     .write_u64 = mem_cgroup_swappiness_write},
    {.name = "move_charge_at_immigrate", .read_u64 = mem_cgroup_move_charge_read,
     .write_u64 = mem_cgroup_move_charge_write},
    {.name = "oom_control", .private_ = MEMFILE_PRIVATE(_OOM_TYPE, OOM_CONTROL),
     .seq_show = mem_cgroup_oom_control_read, .write_u64 = mem_cgroup_oom_control_write},
    {.name = "pressure_level"},
    {},
};

// Kept apart from the main table because mem_cgroup_init adds these only when swap is accounted.
// The handlers are shared, with _MEMSWAP selecting the other counter.
struct cftype memsw_cgroup_files[] = {
    {.name = "memsw.usage_in_bytes", .private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_USAGE),
     .read_u64 = mem_cgroup_read_u64},
    {.name = "memsw.max_usage_in_bytes", .private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_MAX_USAGE),
     .read_u64 = mem_cgroup_read_u64, .trigger = mem_cgroup_reset},
    {.name = "memsw.limit_in_bytes", .private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_LIMIT),
     .read_u64 = mem_cgroup_read_u64, .write_string = mem_cgroup_write},
    {.name = "memsw.failcnt", .private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_FAILCNT),
     .read_u64 = mem_cgroup_read_u64, .trigger = mem_cgroup_reset},
    {},
};

// ---------------------------------------------------------------------------
// Life cycle

void free_mem_cgroup(struct mem_cgroup *memcg)
{
    // The group itself goes last, since the other two allocations are reached through it.
    kfree(memcg->nodeinfo[0]);
    free_percpu(memcg->stat);
    kfree(memcg);
}

} // namespace

extern "C" {

// Allocates the group, its per-CPU counts and its per-node record, and undoes the earlier ones by
// hand if a later one fails. The counters of a non-root group are not set up yet: that needs the
// parent's mode and waits for mem_cgroup_css_online.
static struct cgroup_subsys_state *mem_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
    // Zeroed memory matters here, because fields such as oom_kill_disable, under_oom and
    // nocpu_base are not set below and start from zero.
    auto *memcg = (struct mem_cgroup *)kzalloc(sizeof(struct mem_cgroup), GFP_KERNEL);
    if (!memcg)
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    memcg->stat = alloc_percpu(struct mem_cgroup_stat_cpu);
    if (!memcg->stat) {
        kfree(memcg);
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    }
    auto *pn = (struct mem_cgroup_per_node *)kzalloc(sizeof(struct mem_cgroup_per_node), GFP_KERNEL);
    if (!pn) {
        free_percpu(memcg->stat);
        kfree(memcg);
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    }
    // Only node 0 is used, here as well as in force_empty_list and free_mem_cgroup.
    memcg->nodeinfo[0] = pn;
    for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
        struct mem_cgroup_per_zone *mz = &pn->zoneinfo[zid];
        lruvec_init(&mz->lruvec);
        mz->lruvec.zone = &NODE_DATA(0)->node_zones[zid];
        mz->usage_in_excess = 0;
        mz->on_tree = false;
        // The back pointer leads from a zone record to its group, and needs no reference because
        // the record is freed together with the group.
        mz->memcg = memcg;
    }
    // The root has no parent to wait for, so its counters are set up at once.
    // mem_cgroup_css_online returns early for it.
    if (!parent_css) {
        root_mem_cgroup = memcg;
        res_counter_init(&memcg->res, nullptr);
        res_counter_init(&memcg->memsw, nullptr);
        res_counter_init(&memcg->kmem, nullptr);
    }
    INIT_LIST_HEAD(&memcg->oom_notify);
    mutex_init(&memcg->thresholds_lock);
    spin_lock_init(&memcg->move_lock);
    spin_lock_init(&memcg->pcp_counter_lock);
    vmpressure_init(&memcg->vmpressure);
    INIT_LIST_HEAD(&memcg->event_list);
    spin_lock_init(&memcg->event_list_lock);
    // The caller gets the embedded state, from which mem_cgroup_from_css finds the group again.
    return &memcg->css;
}


static int mem_cgroup_css_online(struct cgroup_subsys_state *css)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    struct mem_cgroup *parent = mem_cgroup_from_css(css_parent(css));
    // A group's ID is its cgroup's + 1 in 16 bits, 0 meaning none: cgroup
    // 65535 would have ID 0, and its swapped pages would name no group.
    if (css->cgroup->id >= 0xffff)
        return -ENOSPC;
    // The root was completed when it was allocated and has nothing to inherit.
    if (!parent)
        return 0;
    // Held over the copies and the counter set-up, so the parent's mode cannot change between
    // reading the flag and linking the counters to match it.
    mutex_lock(&memcg_create_mutex);
    memcg->use_hierarchy = parent->use_hierarchy;
    memcg->oom_kill_disable = parent->oom_kill_disable;
    memcg->swappiness = mem_cgroup_swappiness(parent);
    if (parent->use_hierarchy) {
        // Linked counters pass each charge on to the parent, which is how a parent's limit comes
        // to cover its children.
        res_counter_init(&memcg->res, &parent->res);
        res_counter_init(&memcg->memsw, &parent->memsw);
        res_counter_init(&memcg->kmem, &parent->kmem);
    } else {
        res_counter_init(&memcg->res, nullptr);
        res_counter_init(&memcg->memsw, nullptr);
        res_counter_init(&memcg->kmem, nullptr);
        // A flat child below a non-root group: the core warns once.
        if (parent != root_mem_cgroup)
            mem_cgroup_subsys.broken_hierarchy = true;
    }
    mutex_unlock(&memcg_create_mutex);
    return 0;
}

} // extern "C"

namespace {

// Stored walk positions below an ancestor may name this group: invalidate.
void invalidate_reclaim_iterators(struct mem_cgroup *memcg)
{
    struct mem_cgroup *parent = memcg;
    // Starts above the group itself: the stored positions that matter belong to ancestors whose
    // walks could have stopped at it.
    while ((parent = parent_mem_cgroup(parent)))
        atomic_inc(&parent->dead_count);
    // A flat root need not be reached through the parent links, yet a walk over all groups starts
    // there, so it is counted here. A hierarchical root is left to the loop, which avoids counting
    // it twice.
    if (!root_mem_cgroup->use_hierarchy)
        atomic_inc(&root_mem_cgroup->dead_count);
}

} // namespace

extern "C" {

// Detaches a group that is going away while references may still exist. Events and walk positions
// are dealt with before the charges move, and memory belonging to the group stays allocated until
// mem_cgroup_css_free.
static void mem_cgroup_css_offline(struct cgroup_subsys_state *css)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    memcg_event_offline(memcg);
    invalidate_reclaim_iterators(memcg);
    // Children first, this group last.
    struct cgroup_subsys_state *iter;
    // A child's charges can land in this group when they move up, so handling it last also carries
    // those onward.
    css_for_each_descendant_post(iter, css)
        mem_cgroup_reparent_charges(mem_cgroup_from_css(iter));
    vmpressure_cleanup(&memcg->vmpressure);
}


// Runs when the last reference is gone. Offlining has done most of this already; the steps are
// repeated for what arrived between the two calls.
static void mem_cgroup_css_free(struct cgroup_subsys_state *css)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    // A reclaimer that referenced the group before it went offline may
    // have queued a pressure evaluation after offlining waited for one; no
    // reference is left now, so none can be queued after this.
    vmpressure_cleanup(&memcg->vmpressure);
    // Swap-ins of slots naming this group may have charged it since.
    mem_cgroup_reparent_charges(memcg);
    // The trees refer to zone records inside the node allocation, so they must let go of them
    // before it is freed.
    remove_from_trees(memcg);
    free_mem_cgroup(memcg);
}


static void mem_cgroup_bind(struct cgroup_subsys_state *root_css)
{
    // With sane behavior the hierarchy is always on. It is set at the root, and each group below
    // copies it when it comes online.
    if (cgroup_sane_behavior(root_css->cgroup))
        mem_cgroup_from_css(root_css)->use_hierarchy = true;
}

} // extern "C"

namespace {

// A dead CPU's counts go to the base; its stock back to its group.
int memcg_cpu_hotplug_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(unsigned long)hcpu;
    // Waits for the dead state, when the CPU no longer updates its counts and they can be read and
    // cleared from another one.
    if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
        return NOTIFY_OK;
    // A null root makes the walk cover all groups, and it runs to the end.
    for (struct mem_cgroup *iter = mem_cgroup_iter(nullptr, nullptr, nullptr); iter;
         iter = mem_cgroup_iter(nullptr, iter, nullptr)) {
        // The add and the clear form one step for anyone else holding this lock. With 10 in the
        // base and 5 on the CPU, such a holder sees 10 and 5 or 15 and 0, never 15 and 5.
        spin_lock(&iter->pcp_counter_lock);
        struct mem_cgroup_stat_cpu *s = per_cpu_ptr(iter->stat, cpu);
        for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
            iter->nocpu_base.count[i] += s->count[i];
            s->count[i] = 0;
        }
        for (int i = 0; i < MEM_CGROUP_EVENTS_NSTATS; i++) {
            iter->nocpu_base.events[i] += s->events[i];
            s->events[i] = 0;
        }
        spin_unlock(&iter->pcp_counter_lock);
    }
    // The stock belongs to the CPU and not to one group, so it is drained once, after the walk.
    drain_cpu_stock(cpu);
    return NOTIFY_OK;
}

struct notifier_block memcg_cpu_notifier = {.notifier_call = memcg_cpu_hotplug_callback};

} // namespace

// The core calls these in the order alloc, online, offline, free. The three attach handlers cover
// tasks moving between groups.
struct cgroup_subsys mem_cgroup_subsys = {
    .css_alloc = mem_cgroup_css_alloc,
    .css_online = mem_cgroup_css_online,
    .css_offline = mem_cgroup_css_offline,
    .css_free = mem_cgroup_css_free,
    .can_attach = mem_cgroup_can_attach,
    .cancel_attach = mem_cgroup_cancel_attach,
    .attach = mem_cgroup_move_task,
    .bind = mem_cgroup_bind,
    .subsys_id = mem_cgroup_subsys_id,
    // Off unless "cgroup_enable=memory".
    .disabled = 1,
    .name = "memory",
    .base_cftypes = mem_cgroup_files,
};
EXPORT_SYMBOL(mem_cgroup_subsys);

extern "C" {
// Values other than "0" and "1" leave the built-in setting alone. Returning 1 marks the option as
// handled in either case.
static int __init enable_swap_account(char *s)
{
    if (!strcmp(s, "1"))
        really_do_swap_account = 1;
    else if (!strcmp(s, "0"))
        really_do_swap_account = 0;
    return 1;
}
} // extern "C"
__setup("swapaccount=", enable_swap_account);

extern "C" {
static int __init mem_cgroup_init(void)
{
    register_cpu_notifier(&memcg_cpu_notifier);
    // The option alone is not enough: with the controller disabled, swap stays unaccounted and the
    // memsw files are not added.
    if (!mem_cgroup_disabled() && really_do_swap_account) {
        do_swap_account = 1;
        // A failure to add the files is only warned about; do_swap_account stays set and start-up
        // goes on.
        WARN_ON(cgroup_add_cftypes(&mem_cgroup_subsys, memsw_cgroup_files));
    }
    // The trees and stocks are set up whether or not the controller is enabled.
    soft_limit_tree_init();
    init_stocks();
    return 0;
}
} // extern "C"
subsys_initcall(mem_cgroup_init);
