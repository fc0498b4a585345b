/*
 * Declares the state behind one memory control group and the calls the memory manager makes
 * against it. A group holds three resource counters, threshold arrays read under RCU, per-CPU
 * statistics, and per-node records whose zones carry the group's own LRU lists and shared reclaim
 * positions. Charging is either a single call or a try step that is later committed or cancelled.
 * The inline helpers at the end keep hot paths cheap: the statistic and event hooks leave at once
 * while the controller is off, and page-statistic updates call into the locking code only while
 * memcg_moving is nonzero.
 */
#pragma once
// The memory controller: every user page is charged to one memory control
// group, whose hierarchical counters limit it; reclaim and out-of-memory
// handling then act inside the group. Disabled unless "cgroup_enable=memory".
#include <tovra/types.h>
#include <tovra/cgroup.h>
#include <tovra/res_counter.h>
#include <tovra/vmpressure.h>
#include <tovra/mmzone.h>
#include <tovra/rbtree.h>
#include <tovra/swap.h>
#include <tovra/gfp.h>

struct page;
struct mm_struct;
struct page_cgroup;
struct eventfd_ctx;

// Indexes count[] in mem_cgroup_stat_cpu. MEM_CGROUP_STAT_NSTATS gives the array its size, so it
// has to stay last.
enum mem_cgroup_stat_index {
    MEM_CGROUP_STAT_CACHE,
    MEM_CGROUP_STAT_RSS,
    MEM_CGROUP_STAT_RSS_HUGE,
    MEM_CGROUP_STAT_FILE_MAPPED,
    MEM_CGROUP_STAT_WRITEBACK,
    MEM_CGROUP_STAT_SWAP,
    MEM_CGROUP_STAT_NSTATS,
};

enum mem_cgroup_events_index {
    MEM_CGROUP_EVENTS_PGPGIN,
    MEM_CGROUP_EVENTS_PGPGOUT,
    MEM_CGROUP_EVENTS_PGFAULT,
    MEM_CGROUP_EVENTS_PGMAJFAULT,
    MEM_CGROUP_EVENTS_NSTATS,
};

enum mem_cgroup_events_target {
    MEM_CGROUP_TARGET_THRESH,
    MEM_CGROUP_TARGET_SOFTLIMIT,
    MEM_CGROUP_TARGET_NUMAINFO,
    MEM_CGROUP_NTARGETS,
};

enum charge_type {
    MEM_CGROUP_CHARGE_TYPE_CACHE,
    MEM_CGROUP_CHARGE_TYPE_ANON,
    MEM_CGROUP_CHARGE_TYPE_SWAPOUT,
    MEM_CGROUP_CHARGE_TYPE_DROP,
    NR_CHARGE_TYPE,
};

// One copy per CPU, plus one in nocpu_base. The counts are signed because a page may be added on
// one CPU and removed on another: +1 on CPU 0 and -1 on CPU 1 sum to 0, so a single CPU's value
// means nothing by itself.
struct mem_cgroup_stat_cpu {
    long count[MEM_CGROUP_STAT_NSTATS];             // pages
    unsigned long events[MEM_CGROUP_EVENTS_NSTATS];
    unsigned long nr_page_events;
    unsigned long targets[MEM_CGROUP_NTARGETS];
};

// 12 + 1 = 13 slots, so priorities 0 to 12 index reclaim_iter directly. The macro may name
// DEF_PRIORITY_MEMCG before its definition because it is expanded only where it is used.
#define MEM_CGROUP_RECLAIM_PRIORITIES (DEF_PRIORITY_MEMCG + 1)
#define DEF_PRIORITY_MEMCG 12

// A position in a walk shared by the reclaimers of one zone and priority.
struct mem_cgroup_reclaim_iter {
    // The group can go away while its pointer sits here, so a reader must establish that it still
    // exists before following it.
    struct mem_cgroup *last_visited;    // no reference held while stored
    int last_dead_count;
    unsigned int generation;
};

// The lruvec is embedded by value, so a bare lruvec pointer is enough to recover this record and,
// through memcg, the group that owns it.
struct mem_cgroup_per_zone {
    struct lruvec lruvec;
    unsigned long lru_size[NR_LRU_LISTS];
    struct mem_cgroup_reclaim_iter reclaim_iter[MEM_CGROUP_RECLAIM_PRIORITIES];
    struct rb_node tree_node;           // in the soft-limit tree
    unsigned long long usage_in_excess;
    // Tells whether tree_node is linked. Inserting a linked node or erasing an unlinked one would
    // corrupt the tree.
    bool on_tree;
    struct mem_cgroup *memcg;
};

struct mem_cgroup_per_node {
    struct mem_cgroup_per_zone zoneinfo[MAX_NR_ZONES];
};

struct mem_cgroup_threshold {
    struct eventfd_ctx *eventfd;
    u64 threshold;
};

struct mem_cgroup_threshold_ary {
    // An index into entries, not a byte value. With entries at 4, 8 and 16 MiB, a usage of 10 MiB
    // gives 1 and a usage of 2 MiB gives -1, which must be ruled out before indexing.
    int current_threshold;              // highest entry at or below usage, -1 for none
    unsigned int size;
    struct mem_cgroup_threshold entries[];
};

struct mem_cgroup_thresholds {
    // Readers load this once inside an RCU read section. An update installs another array under
    // thresholds_lock, and the old one may still be in use until a grace period has passed.
    struct mem_cgroup_threshold_ary __rcu *primary;
    struct mem_cgroup_threshold_ary *spare;         // the previous array
};

struct mem_cgroup_eventfd_list {
    struct list_head list;
    struct eventfd_ctx *eventfd;
};

struct mem_cgroup {
    struct cgroup_subsys_state css;
    struct res_counter res;
    struct vmpressure vmpressure;
    struct res_counter memsw;
    struct res_counter kmem;
    bool use_hierarchy;
    bool oom_lock;                      // under memcg_oom_lock
    atomic_t under_oom;
    atomic_t oom_wakeups;
    int swappiness;
    int oom_kill_disable;
    bool memsw_is_minimum;
    struct mutex thresholds_lock;       // guards the two threshold sets
    struct mem_cgroup_thresholds thresholds;
    struct mem_cgroup_thresholds memsw_thresholds;
    struct list_head oom_notify;        // under memcg_oom_lock
    unsigned long move_charge_at_immigrate;
    atomic_t moving_account;
    spinlock_t move_lock;               // page-statistic updates against a move
    // A group's total is the sum over the CPUs plus nocpu_base; without the latter, the counts of
    // CPUs that went offline would be lost.
    struct mem_cgroup_stat_cpu __percpu *stat;
    struct mem_cgroup_stat_cpu nocpu_base;          // folded in from dead CPUs
    spinlock_t pcp_counter_lock;        // guards nocpu_base
    atomic_t dead_count;
    struct list_head event_list;        // under event_list_lock
    spinlock_t event_list_lock;
    // sizeof(struct mem_cgroup) covers one node pointer, index 0.
    struct mem_cgroup_per_node *nodeinfo[1];
};

// Supplied by the caller of mem_cgroup_iter to join a shared walk. Zone and priority select the
// reclaim_iter slot, so priority must lie between 0 and 12.
struct mem_cgroup_reclaim_cookie {
    struct zone *zone;
    int priority;
    unsigned int generation;
};

extern "C" {
extern struct mem_cgroup *root_mem_cgroup;
extern int do_swap_account;

// Charging: 0 or -ENOMEM.
[[nodiscard]] int mem_cgroup_newpage_charge(struct page *page, struct mm_struct *mm,
                                            gfp_t gfp_mask);
[[nodiscard]] int mem_cgroup_cache_charge(struct page *page, struct mm_struct *mm,
                                          gfp_t gfp_mask);
// First half of a two-step charge. After success the group returned in *memcgp goes to exactly one
// of the commit and cancel calls below; otherwise the charge is left dangling or dropped twice.
[[nodiscard]] int mem_cgroup_try_charge_swapin(struct mm_struct *mm, struct page *page,
                                               gfp_t gfp_mask, struct mem_cgroup **memcgp);
void mem_cgroup_commit_charge_swapin(struct page *page, struct mem_cgroup *memcg);
void mem_cgroup_cancel_charge_swapin(struct mem_cgroup *memcg);
void mem_cgroup_prepare_migration(struct page *page, struct page *newpage,
                                  struct mem_cgroup **memcgp);
void mem_cgroup_end_migration(struct mem_cgroup *memcg, struct page *oldpage,
                              struct page *newpage, bool migration_ok);
void mem_cgroup_replace_page_cache(struct page *oldpage, struct page *newpage);

// Uncharging.
void mem_cgroup_uncharge_page(struct page *page);
void mem_cgroup_uncharge_cache_page(struct page *page);
void mem_cgroup_uncharge_swapcache(struct page *page, swp_entry_t ent, bool swapout);
void mem_cgroup_uncharge_swap(swp_entry_t ent);
void mem_cgroup_uncharge_start(void);
void mem_cgroup_uncharge_end(void);

// Lookups and walks.
struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p);
struct mem_cgroup *try_get_mem_cgroup_from_mm(struct mm_struct *mm);
struct mem_cgroup *try_get_mem_cgroup_from_page(struct page *page);
bool task_in_mem_cgroup(struct task_struct *task, const struct mem_cgroup *memcg);
bool __mem_cgroup_same_or_subtree(const struct mem_cgroup *root, struct mem_cgroup *memcg);
bool mem_cgroup_same_or_subtree(const struct mem_cgroup *root, struct mem_cgroup *memcg);
struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg);
struct cgroup_subsys_state *mem_cgroup_css(struct mem_cgroup *memcg);
struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css);
int mem_cgroup_swappiness(struct mem_cgroup *memcg);
int mem_cgroup_select_victim_node(struct mem_cgroup *memcg);
// Start with prev NULL and pass each returned group back as prev until NULL comes back. A loop
// left early must hand its last group to mem_cgroup_iter_break.
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
                                   struct mem_cgroup_reclaim_cookie *reclaim);
void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev);
int mem_cgroup_count_children(struct mem_cgroup *memcg);

// Statistics.
long mem_cgroup_read_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx);
unsigned long mem_cgroup_read_events(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx);
long long mem_cgroup_recursive_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx);
unsigned long mem_cgroup_nr_lru_pages(struct mem_cgroup *memcg, unsigned int lru_mask);
void __mem_cgroup_begin_update_page_stat(struct page *page, bool *locked, unsigned long *flags);
void __mem_cgroup_end_update_page_stat(struct page *page, unsigned long *flags);
void mem_cgroup_update_page_stat(struct page *page, enum mem_cgroup_stat_index idx, int val);
void __mem_cgroup_count_vm_event(struct mm_struct *mm, int idx);

// LRU hooks; the caller holds the zone's lru_lock.
struct lruvec *mem_cgroup_zone_lruvec(struct zone *zone, struct mem_cgroup *memcg);
struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct zone *zone);
void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int nr_pages);
unsigned long mem_cgroup_get_lru_size(struct lruvec *lruvec, enum lru_list lru);
bool mem_cgroup_inactive_anon_is_low(struct lruvec *lruvec);

// Limits, reclaim and out-of-memory.
unsigned long long mem_cgroup_margin(struct mem_cgroup *memcg);
unsigned long mem_cgroup_soft_limit_reclaim(struct zone *zone, int order, gfp_t gfp_mask,
                                            unsigned long *total_scanned);
bool mem_cgroup_oom_synchronize(bool handle);
void memcg_oom_recover(struct mem_cgroup *memcg);
void mem_cgroup_print_oom_info(struct mem_cgroup *memcg, struct task_struct *p);
void mem_cgroup_reparent_charges(struct mem_cgroup *memcg);

// Reclaim of one group's subtree (mm/vmscan.cpp).
unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap);
unsigned long mem_cgroup_shrink_node_zone(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap,
                                          struct zone *zone, unsigned long *nr_scanned);
}

static inline bool mem_cgroup_disabled(void)
{
    return mem_cgroup_subsys.disabled;
}

// The fault paths: the page-state and fault-event hooks cost one test while
// the controller is off.
static inline void mem_cgroup_count_vm_event(struct mm_struct *mm, int idx)
{
    if (mem_cgroup_disabled())
        return;
    __mem_cgroup_count_vm_event(mm, idx);
}

// One counter for all groups: nonzero means that pages of some group may be moving, not
// necessarily those of the page at hand.
extern "C" atomic_t memcg_moving;

static inline void mem_cgroup_begin_update_page_stat(struct page *page, bool *locked,
                                                     unsigned long *flags)
{
    // Leaves *locked unwritten, which is fine because the end call returns on the same test before
    // reading it.
    if (mem_cgroup_disabled())
        return;
    // Entered before memcg_moving is read, so a mover that raises the counter and then waits for a
    // grace period knows that updaters which read 0 have finished.
    rcu_read_lock();
    *locked = false;
    // At 0 no lock is taken and *locked stays false. Otherwise the slow path decides, and sets
    // *locked if the end call has a lock to release.
    if (atomic_read(&memcg_moving))
        __mem_cgroup_begin_update_page_stat(page, locked, flags);
}

static inline void mem_cgroup_end_update_page_stat(struct page *page, bool *locked,
                                                   unsigned long *flags)
{
    if (mem_cgroup_disabled())
        return;
    // flags holds a saved state only when *locked is true. The lock is released before the RCU
    // section ends, the reverse of the order in which they were taken.
    if (*locked)
        __mem_cgroup_end_update_page_stat(page, flags);
    rcu_read_unlock();
}

// Belongs between the begin and end calls, so that the page cannot change groups between finding
// its group and updating the count.
static inline void mem_cgroup_inc_page_stat(struct page *page, enum mem_cgroup_stat_index idx)
{
    mem_cgroup_update_page_stat(page, idx, 1);
}

static inline void mem_cgroup_dec_page_stat(struct page *page, enum mem_cgroup_stat_index idx)
{
    mem_cgroup_update_page_stat(page, idx, -1);
}

// A user fault may run the group's out-of-memory handling when it ends.
static inline void mem_cgroup_oom_enable(void)
{
    // A plain flag on the current task, not a nesting count: after two enables, one disable turns
    // it off.
    current->memcg_oom.may_oom = 1;
}

static inline void mem_cgroup_oom_disable(void)
{
    // Leaves memcg_oom.memcg alone, so task_in_memcg_oom can still be true afterwards.
    current->memcg_oom.may_oom = 0;
}

static inline bool task_in_memcg_oom(struct task_struct *p)
{
    return p->memcg_oom.memcg;
}

// Whether the space's owner belongs to memcg's hierarchy.
static inline bool mm_match_cgroup(struct mm_struct *mm, struct mem_cgroup *memcg)
{
    // Held from reading the owner to the end of the subtree test, since the owner task and its
    // group could otherwise be freed in between.
    rcu_read_lock();
    // The owner can change concurrently, so it is loaded exactly once.
    struct mem_cgroup *task_memcg = mem_cgroup_from_task(READ_ONCE(mm->owner));
    // The possible ancestor comes first. An owner in A/B matches memcg A, and one in A matches A
    // itself, but an owner in A does not match memcg A/B.
    bool match = __mem_cgroup_same_or_subtree(memcg, task_memcg);
    rcu_read_unlock();
    return match;
}
