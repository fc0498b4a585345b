#pragma once
// What a reclaiming task counts while it frees memory.

// Pages freed by shrinking caches during reclaim, credited to the reclaimer.
struct reclaim_state {
    unsigned long reclaimed_slab;
};

// ---------------------------------------------------------------------------
// Page reclaim and kswapd (mm/vmscan.cpp).
#include <tovra/mmzone.h>
#include <tovra/gfp.h>

struct address_space;
struct list_head;

extern "C" {
extern int vm_swappiness;
unsigned long zone_reclaimable_pages(struct zone *zone);
// False once the zone was scanned six times over with nothing freed to it.
bool zone_reclaimable(struct zone *zone);
// Direct reclaim of the allocator's slow path (the caller sets PF_MEMALLOC
// and its reclaim_state): pages freed, or 1 for "retry, do not kill".
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
                                nodemask_t *nodemask);
unsigned long shrink_all_memory(unsigned long nr_to_reclaim);
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx);
// The page is locked; 1 when it left its cache, the caller's reference kept.
int remove_mapping(struct address_space *mapping, struct page *page);
unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list);
}

// ---------------------------------------------------------------------------
// LRU lists, page vectors and the last steps of dropping a page reference
// (mm/swap.cpp).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/init.h>
#include <tovra/user_ptr.h>

struct ctl_table;

struct page;
struct kvec;

// __isolate_lru_page modes, a bit set.
typedef unsigned int isolate_mode_t;
#define ISOLATE_MODE_CLEAN          ((isolate_mode_t)0x1)   // neither dirty nor under writeback
#define ISOLATE_MODE_UNMAPPED       ((isolate_mode_t)0x2)   // mapped by no page table
#define ISOLATE_MODE_ASYNC_MIGRATE  ((isolate_mode_t)0x4)
#define ISOLATE_MODE_UNEVICTABLE    ((isolate_mode_t)0x8)   // unevictable pages allowed

extern "C" {
// vm.scan_unevictable_pages: accepted and ignored.
extern unsigned long scan_unevictable_pages;
int scan_unevictable_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                             size_t *lenp, loff_t *ppos);
// The vectors of the CPU the caller runs on; the page reaches its list at
// the next drain. Each may sleep (the vectors' locks are sleeping locks).
void lru_cache_add(struct page *page);
void __lru_cache_add(struct page *page);
void activate_page(struct page *page);
void mark_page_accessed(struct page *page);
void deactivate_page(struct page *page);
void rotate_reclaimable_page(struct page *page);
void add_page_to_unevictable_list(struct page *page);

void lru_add_drain_cpu(int cpu);
void lru_add_drain(void);
// Drains every online CPU's vectors in that CPU's worker; may sleep long.
void lru_add_drain_all(void);

// Caller holds the zone's lru_lock. 0, -EINVAL or -EBUSY.
int __isolate_lru_page(struct page *page, isolate_mode_t mode);
// Caller holds a reference. 0, or -EBUSY when the page is on no list.
int isolate_lru_page(struct page *page);
void putback_lru_page(struct page *page);
int page_evictable(struct page *page);
void check_move_unevictable_pages(struct page **pages, int nr_pages);

void put_pages_list(struct list_head *pages);
void release_pages(struct page **pages, int nr, int cold);
int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages);
int get_kernel_page(unsigned long start, int write, struct page **pages);
}

// ---------------------------------------------------------------------------
// Swap areas, slots and their counts (mm/swapfile.cpp), the swap cache
// (mm/swap_state.cpp) and swap I/O (mm/page_io.cpp).
#include <tovra/atomic.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>
#include <tovra/gfp.h>

struct sysinfo;
struct file;
struct block_device;
struct address_space;
struct vm_area_struct;
struct writeback_control;
struct bio;
struct backing_dev_info;
struct mm_struct;

// A slot of a swap area: type (area index) in bits 25..29, offset below.
// 0 names no slot (slot 0 of every area is its header).
typedef struct {
    unsigned long val;
} swp_entry_t;

#define MAX_SWAPFILES_SHIFT 5
#define SWP_TYPE_SHIFT      25
#define SWP_OFFSET_MASK     ((1UL << SWP_TYPE_SHIFT) - 1)
// Types 29..31 are poison and migration entries, not areas.
#define SWP_HWPOISON_NUM    1
#define SWP_MIGRATION_NUM   2
#define MAX_SWAPFILES \
    ((1 << MAX_SWAPFILES_SHIFT) - SWP_MIGRATION_NUM - SWP_HWPOISON_NUM)
static_assert(MAX_SWAPFILES == 29);

// Area flags; the bits from SWP_SCANNING up count scanners.
enum {
    SWP_USED = 0x1,
    SWP_WRITEOK = 0x2,
    SWP_DISCARDABLE = 0x4,
    SWP_DISCARDING = 0x8,
    SWP_SOLIDSTATE = 0x10,
    SWP_CONTINUED = 0x20,
    SWP_BLKDEV = 0x40,
    SWP_FILE = 0x80,
    SWP_AREA_DISCARD = 0x100,
    SWP_PAGE_DISCARD = 0x200,
    SWP_SCANNING = 0x400,
};

// swapon's flags.
#define SWAP_FLAG_PREFER        0x8000
#define SWAP_FLAG_PRIO_MASK     0x7fff
#define SWAP_FLAG_PRIO_SHIFT    0
#define SWAP_FLAG_DISCARD       0x10000
#define SWAP_FLAG_DISCARD_ONCE  0x20000
#define SWAP_FLAG_DISCARD_PAGES 0x40000
#define SWAP_FLAGS_VALID \
    (SWAP_FLAG_PRIO_MASK | SWAP_FLAG_PREFER | SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_ONCE | \
     SWAP_FLAG_DISCARD_PAGES)

// The count byte of a slot.
#define SWAP_COUNT_MAX          0x3e
#define SWAP_COUNT_BAD          0x3f
#define SWAP_COUNT_CACHE        0x40
#define SWAP_COUNT_CONTINUED    0x80
#define SWAP_COUNT_SHMEM        (SWAP_COUNT_CONTINUED | SWAP_COUNT_BAD)
#define SWAP_CONT_COUNT_MAX     0x7f
// The private value of a map page that heads continuation pages.
#define SWAP_MAP_CONT_HEAD      32

#define SWAPFILE_CLUSTER        256
#define SWAP_BATCH              64
#define SWAP_MAX_BADPAGES       637
#define SWAP_CLUSTER_MAX        32UL

// One word per 256 slots: used count, or the next cluster of a list.
struct swap_cluster_info {
    unsigned int data : 24;
    unsigned int flags : 8;
};
static_assert(sizeof(struct swap_cluster_info) == 4);
#define CLUSTER_FLAG_FREE       1   // on the free list
#define CLUSTER_FLAG_NEXT_NULL  2   // an empty list, or no cluster

struct percpu_cluster {
    struct swap_cluster_info index; // the cluster this CPU allocates from
    unsigned int next;              // next slot to try
};

// A run of slots on contiguous page-size blocks of the device.
struct swap_extent {
    struct list_head list;
    unsigned long start_page;
    unsigned long nr_pages;
    sector_t start_block;
};

// The first page of an area, as on the disk.
union swap_header {
    struct {
        char reserved[4096 - 10];
        char magic[10];
    } magic;
    struct {
        char bootbits[1024];
        u32 version;
        u32 last_page;
        u32 nr_badpages;
        unsigned char sws_uuid[16];
        unsigned char sws_volume[16];
        u32 padding[117];
        u32 badpages[1];
    } info;
};
static_assert(sizeof(union swap_header) == 4096);
static_assert(__builtin_offsetof(union swap_header, info.version) == 1024);
static_assert(__builtin_offsetof(union swap_header, info.badpages) == 1536);

struct swap_info_struct {
    unsigned long flags;
    signed short prio;
    signed char type;
    signed char next;
    unsigned int max;
    unsigned char *swap_map;
    struct swap_cluster_info *cluster_info;
    struct swap_cluster_info free_cluster_head;
    struct swap_cluster_info free_cluster_tail;
    unsigned int lowest_bit;
    unsigned int highest_bit;
    unsigned int pages;
    unsigned int inuse_pages;
    unsigned int cluster_next;
    unsigned int cluster_nr;
    struct percpu_cluster *percpu_cluster;  // per-CPU pointer
    struct swap_extent *curr_swap_extent;
    struct swap_extent first_swap_extent;
    struct block_device *bdev;
    struct file *swap_file;
    unsigned int old_block_size;
    spinlock_t lock;
    struct work_struct discard_work;
    struct swap_cluster_info discard_cluster_head;
    struct swap_cluster_info discard_cluster_tail;
};

struct swap_list_t {
    int head;   // first area in priority order
    int next;   // the area to try next
};

struct swap_cache_info_t {
    unsigned long add_total;
    unsigned long del_total;
    unsigned long find_success;
    unsigned long find_total;
};

extern "C" {
extern struct swap_info_struct *swap_info[MAX_SWAPFILES];
extern int nr_swapfiles;
extern struct swap_list_t swap_list;
extern atomic_long_t nr_swap_pages;
extern long total_swap_pages;
extern spinlock_t swap_lock;
// Guards the spaces on init_mm.mmlist: those that may hold swap entries.
extern spinlock_t mmlist_lock;
extern struct address_space swapper_spaces[MAX_SWAPFILES];
extern struct swap_cache_info_t swap_cache_info;
extern struct backing_dev_info swap_backing_dev_info;
extern int page_cluster;
extern atomic_t swapin_readahead_hits;

// Areas (mm/swapfile.cpp).
long sys_swapon(user_ptr<const char> specialfile, int swap_flags);
long sys_swapoff(user_ptr<const char> specialfile);
int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse);
int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page,
                    unsigned long nr_pages, sector_t start_block);
void destroy_swap_extents(struct swap_info_struct *sis);
int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file,
                              sector_t *span);
sector_t map_swap_page(struct page *page, struct block_device **bdev);
sector_t map_swap_entry(swp_entry_t entry, struct block_device **bdev);
sector_t swapdev_block(int type, pgoff_t offset);
int swap_type_of(dev_t device, sector_t offset, struct block_device **bdev_p);
unsigned int count_swap_pages(int type, int free);
void si_swapinfo(struct sysinfo *val);
struct swap_info_struct *page_swap_info(struct page *page);
struct address_space *__page_file_mapping(struct page *page);
pgoff_t __page_file_index(struct page *page);

// Slots and counts.
swp_entry_t get_swap_page(void);
swp_entry_t get_swap_page_of_type(int type);
unsigned long scan_swap_map(struct swap_info_struct *si, unsigned char usage);
int swap_duplicate(swp_entry_t entry);
int swapcache_prepare(swp_entry_t entry);
int swap_shmem_alloc(swp_entry_t entry);
int __swap_duplicate(swp_entry_t entry, unsigned char usage);
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask);
void swap_free(swp_entry_t entry);
void swapcache_free(swp_entry_t entry, struct page *page);
int free_swap_and_cache(swp_entry_t entry);
int page_swapcount(struct page *page);
bool reuse_swap_page(struct page *page);
bool try_to_free_swap(struct page *page);
struct swap_info_struct *swap_info_get(swp_entry_t entry);
void swap_discard_work(struct work_struct *work);

// The swap cache (mm/swap_state.cpp).
int __add_to_swap_cache(struct page *page, swp_entry_t entry);
int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask);
void __delete_from_swap_cache(struct page *page);
void delete_from_swap_cache(struct page *page);
int add_to_swap(struct page *page, struct list_head *list);
struct page *lookup_swap_cache(swp_entry_t entry);
void free_page_and_swap_cache(struct page *page);
void free_pages_and_swap_cache(struct page **pages, int nr);
unsigned long total_swapcache_pages(void);
void show_swap_cache_info(void);
struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask,
                                   struct vm_area_struct *vma, unsigned long addr);
struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask,
                              struct vm_area_struct *vma, unsigned long addr);
void swap_setup(void);

// Swap I/O (mm/page_io.cpp).
int swap_writepage(struct page *page, struct writeback_control *wbc);
int __swap_writepage(struct page *page, struct writeback_control *wbc,
                     void (*end_write_func)(struct bio *, int));
int swap_readpage(struct page *page);
int swap_set_page_dirty(struct page *page);
void end_swap_bio_read(struct bio *bio, int err);
void end_swap_bio_write(struct bio *bio, int err);
struct bio *get_swap_bio(gfp_t gfp_flags, struct page *page,
                         void (*end_io)(struct bio *, int));
}

static inline swp_entry_t swp_entry(unsigned long type, pgoff_t offset)
{
    swp_entry_t e;
    e.val = (type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK);
    return e;
}
static inline unsigned int swp_type(swp_entry_t e) { return (unsigned int)(e.val >> SWP_TYPE_SHIFT); }
static inline pgoff_t swp_offset(swp_entry_t e) { return e.val & SWP_OFFSET_MASK; }

// The space of the entry's area in the swap cache (a macro: users see the
// complete address_space type).
#define swap_address_space(entry) (&swapper_spaces[swp_type(entry)])

static inline long get_nr_swap_pages(void) { return atomic_long_read(&nr_swap_pages); }
// Swap more than half used.
static inline bool vm_swap_full(void)
{
    return atomic_long_read(&nr_swap_pages) * 2 < total_swap_pages;
}
