/*
 * Ties together the code that charges pages to memory groups, limits them and moves their charges.
 * A charge runs in two steps: a try takes pages from the group's counter or from this CPU's stock,
 * then a commit records the group for the page, or a cancel gives the pages back. Stocked pages
 * count as usage until a drain returns them, so the stocks, the counters and the limits have to be
 * read together. Usage changes also feed the thresholds, which signal registered event files.
 */
#pragma once
// What the memory controller's files share among themselves.
#include <tovra/memcontrol.h>
#include <tovra/page_cgroup.h>
#include <tovra/workqueue.h>
#include <tovra/mutex.h>

// A first one-page charge raises usage by 32 pages and stocks 31; the 33rd raises it to 64. Close
// to the limit, where a batch does not fit, just the needed pages are charged.
#define CHARGE_BATCH 32U                // pages charged at once and stocked per CPU
#define MEM_CGROUP_RECLAIM_RETRIES 5
#define MEM_CGROUP_MAX_RECLAIM_LOOPS 100

// mem_cgroup_reclaim's flags.
#define MEM_CGROUP_RECLAIM_NOSWAP   (1UL << 0)
#define MEM_CGROUP_RECLAIM_SHRINK   (1UL << 1)

// cftype private words: counter type << 16 | attribute.
enum res_type {
    _MEM,
    _MEMSWAP,
    _OOM_TYPE,
    _KMEM,
};
// val is not masked, so it must fit in 16 bits or it spills into the type.
// MEMFILE_PRIVATE(_OOM_TYPE, OOM_CONTROL) is 2 << 16 | 0 = 0x20000, from which MEMFILE_TYPE gets 2
// back.
#define MEMFILE_PRIVATE(x, val) ((x) << 16 | (val))
#define MEMFILE_TYPE(val)       ((val) >> 16 & 0xffff)
#define MEMFILE_ATTR(val)       ((val) & 0xffff)
#define OOM_CONTROL             0

#define PATH_MAX_OOM 4096               // the report's path buffer

// Pre-charged pages of one group held by one CPU.
struct memcg_stock_pcp {
    struct mem_cgroup *cached;          // no reference: the charge pins the group
    // Already charged to cached's counter: usage reads too high by this many until the stock is
    // used or drained.
    unsigned int nr_pages;
    struct work_struct work;            // the local drain
    unsigned long flags;
};
// A bit number for set_bit and test_bit, not a mask. Drains skip a stock whose bit is set, so the
// work must clear it on the stock it belongs to, even when it runs on another CPU.
#define FLUSHING_CACHED_CHARGE 0

extern struct mutex percpu_charge_mutex;

extern "C" {
// *ptr is both input and result, so reload it before each attempt: it becomes null on -ENOMEM, and
// the root group on -EINTR, as when __GFP_NOFAIL meets a full group. With mm and *ptr both null
// the root group is chosen.
int __mem_cgroup_try_charge(struct mm_struct *mm, gfp_t gfp_mask, unsigned int nr_pages,
                            struct mem_cgroup **ptr, bool oom);
void __mem_cgroup_commit_charge(struct mem_cgroup *memcg, struct page *page,
                                unsigned int nr_pages, enum charge_type ctype, bool lrucare);
// For pages tried but never committed. After 33 single charges usage is 64 pages; cancelling 33
// leaves the 31 in stock, which need a drain.
void __mem_cgroup_cancel_charge(struct mem_cgroup *memcg, unsigned int nr_pages);
// Returns null for a page not marked used, so a repeated uncharge changes nothing. Between
// uncharge start and end the statistics drop at once, the counter at the outermost end.
struct mem_cgroup *__mem_cgroup_uncharge_common(struct page *page, enum charge_type ctype,
                                                bool end_migration);
void mem_cgroup_start_move(struct mem_cgroup *memcg);
void mem_cgroup_end_move(struct mem_cgroup *memcg);
int mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
                                    const char *args);
int memsw_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
                                      const char *args);
// Removes all of the eventfd's entries at once; a further call that finds none must leave other
// files' entries alone.
void mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
void memsw_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
int mem_cgroup_oom_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
                                  const char *args);
void mem_cgroup_oom_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
int memcg_write_event_control(struct cgroup_subsys_state *css, struct cftype *cft,
                              const char *buffer);
void memcg_event_offline(struct mem_cgroup *memcg);
int mem_cgroup_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
void mem_cgroup_cancel_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
void mem_cgroup_move_task(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
int mem_cgroup_move_account(struct page *page, unsigned int nr_pages, struct page_cgroup *pc,
                            struct mem_cgroup *from, struct mem_cgroup *to);
unsigned long mem_cgroup_reclaim(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned long flags);
}

static inline bool mem_cgroup_is_root(const struct mem_cgroup *memcg)
{
    return memcg == root_mem_cgroup;
}

// A group's ID: its cgroup's ID + 1, 0 meaning none.
static inline unsigned short mem_cgroup_id(struct mem_cgroup *memcg)
{
    // Cgroup ID 65534 gives 65535, the largest group ID; 65535 would wrap to 0, so css_online
    // refuses it with -ENOSPC.
    return (unsigned short)(memcg->css.cgroup->id + 1);
}

// Caller holds RCU.
static inline struct mem_cgroup *mem_cgroup_lookup(unsigned short id)
{
    // Without this test, 0 would look up cgroup ID -1.
    if (!id)
        return nullptr;
    return mem_cgroup_from_css(css_from_id(id - 1, &mem_cgroup_subsys));
}

extern "C" {
void mem_cgroup_charge_statistics(struct mem_cgroup *memcg, struct page *page, bool anon,
                                  int nr_pages);
void mem_cgroup_swap_statistics(struct mem_cgroup *memcg, bool charge);
// Targets are compared so that the event clock may wrap. At 1000 events a threshold target of 900
// is due and becomes 1128, counted from the clock and not from the old target.
void memcg_check_events(struct mem_cgroup *memcg, struct page *page);
void __mem_cgroup_threshold(struct mem_cgroup *memcg, bool swap);
}

namespace memcg {
void cancel_charge(struct mem_cgroup *memcg, unsigned int nr_pages);
void commit_charge(struct mem_cgroup *memcg, struct page *page, unsigned int nr_pages,
                   enum charge_type ctype, bool lrucare);
int move_account(struct page *page, unsigned int nr_pages, struct page_cgroup *pc,
                 struct mem_cgroup *from, struct mem_cgroup *to);
int move_parent(struct page *page, struct page_cgroup *pc, struct mem_cgroup *child);

extern "C" void drain_local_stock(struct work_struct *work);
void drain_all_stock_async(struct mem_cgroup *root_memcg);
// May sleep on the counters' locks, so call it with preemption on.
void drain_all_stock_sync(struct mem_cgroup *root_memcg);
void drain_cpu_stock(int cpu);
struct memcg_stock_pcp *cpu_stock(int cpu);
void init_stocks(void);

// Limits, thresholds and out-of-memory (memcontrol_limits.cpp).
void threshold(struct mem_cgroup *memcg);
void update_tree(struct mem_cgroup *memcg, struct page *page);
void remove_from_trees(struct mem_cgroup *memcg);
void soft_limit_tree_init(void);
bool wait_acct_move(struct mem_cgroup *memcg);
void oom(struct mem_cgroup *memcg, gfp_t mask, int order);
// Gives -EBUSY and keeps the old limit if reclaim cannot get usage down, as with 40 unreclaimable
// pages and a new limit of 8.
int resize_limit(struct mem_cgroup *memcg, unsigned long long val);
int resize_memsw_limit(struct mem_cgroup *memcg, unsigned long long val);
u64 usage(struct mem_cgroup *memcg, bool swap);
// Runs between reading the threshold index and moving it. A hook that checks thresholds itself
// must first reset this pointer, or it would call itself again.
extern void (*threshold_read_hook)(struct mem_cgroup *memcg, bool swap);
// The pages the group's out-of-memory scores are measured against.
unsigned long oom_totalpages(struct mem_cgroup *memcg, unsigned long swap_pages);
extern "C" struct mutex memcg_create_mutex;
extern const char *const stat_names[MEM_CGROUP_STAT_NSTATS];
extern const char *const events_names[MEM_CGROUP_EVENTS_NSTATS];
extern const char *const lru_names[NR_LRU_LISTS];

// Moving charges with a task (memcontrol_move.cpp).
bool wait_acct_move(struct mem_cgroup *memcg);
extern "C" spinlock_t memcg_oom_lock;
} // namespace memcg
