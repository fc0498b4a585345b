#pragma once
// Which memory control group each page frame and each swap slot is charged
// to: side tables that exist only while the memory controller is enabled.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/bitops.h>
#include <tovra/swap.h>

struct mem_cgroup;
struct page;
struct pglist_data;

enum {
    PCG_LOCK,           // not a lock in this build: pcg_lock is
    PCG_USED,           // the record holds a charge
    PCG_MIGRATION,      // the charge survives the page's migration
};

struct page_cgroup {
    unsigned long flags;
    spinlock_t pcg_lock;                // commit, uncharge and moves of the page
    struct mem_cgroup *mem_cgroup;      // written before PCG_USED is set
};
static_assert(sizeof(struct page_cgroup) == 32);

// One swap slot's owner: the group's ID, 0 for none.
struct swap_cgroup {
    unsigned short id;
};

#define SC_PER_PAGE (PAGE_SIZE / sizeof(struct swap_cgroup))

struct swap_cgroup_ctrl {
    struct page **map;                  // each page holds SC_PER_PAGE entries
    unsigned long length;               // pages in map
    spinlock_t lock;                    // updates of this area's entries
};

extern "C" {
struct page_cgroup *lookup_page_cgroup(struct page *page);
void pgdat_page_cgroup_init(struct pglist_data *pgdat);
void page_cgroup_init_flatmem(void);

[[nodiscard]] int swap_cgroup_swapon(int type, unsigned long max_pages);
void swap_cgroup_swapoff(int type);
unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id);
unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_id);
unsigned short lookup_swap_cgroup_id(swp_entry_t ent);
}

static inline bool PageCgroupUsed(struct page_cgroup *pc) { return test_bit(PCG_USED, &pc->flags); }
static inline void SetPageCgroupUsed(struct page_cgroup *pc) { set_bit(PCG_USED, &pc->flags); }
static inline void ClearPageCgroupUsed(struct page_cgroup *pc) { clear_bit(PCG_USED, &pc->flags); }
static inline bool PageCgroupMigration(struct page_cgroup *pc)
{
    return test_bit(PCG_MIGRATION, &pc->flags);
}
static inline void SetPageCgroupMigration(struct page_cgroup *pc)
{
    set_bit(PCG_MIGRATION, &pc->flags);
}
static inline void ClearPageCgroupMigration(struct page_cgroup *pc)
{
    clear_bit(PCG_MIGRATION, &pc->flags);
}

static inline void lock_page_cgroup(struct page_cgroup *pc) { spin_lock(&pc->pcg_lock); }
static inline void unlock_page_cgroup(struct page_cgroup *pc) { spin_unlock(&pc->pcg_lock); }
