#pragma once
// Writeback passes, dirty-page state transitions and dirty throttling.
#include <tovra/user_ptr.h>
#include <tovra/types.h>
#include <tovra/fs_mapping.h>
#include <tovra/percpu-defs.h>
#include <tovra/list.h>

struct page;
struct file;
struct backing_dev_info;
struct zone;

enum writeback_sync_modes {
    WB_SYNC_NONE,   // start I/O, do not wait
    WB_SYNC_ALL,    // data integrity: wait
};

enum wb_reason {
    WB_REASON_BACKGROUND,
    WB_REASON_TRY_TO_FREE_PAGES,
    WB_REASON_SYNC,
    WB_REASON_PERIODIC,
    WB_REASON_LAPTOP_TIMER,
    WB_REASON_FREE_MORE_MEM,
    WB_REASON_FS_FREE_SPACE,
    WB_REASON_FORKER_THREAD,
    WB_REASON_MAX,
};

// One writeback pass, built on the caller's stack.
struct writeback_control {
    long nr_to_write;           // pages still to write; decremented per page
    long pages_skipped;         // pages not written
    loff_t range_start;         // bytes, inclusive
    loff_t range_end;
    enum writeback_sync_modes sync_mode;
    unsigned for_kupdate : 1;
    unsigned for_background : 1;
    unsigned tagged_writepages : 1;
    unsigned for_reclaim : 1;
    unsigned range_cyclic : 1;  // from writeback_index, wrapping once
    unsigned for_sync : 1;
};

// A queued request for a device's worker.
struct wb_writeback_work {
    long nr_pages;
    struct super_block *sb;
    unsigned long *older_than_this;
    enum writeback_sync_modes sync_mode;
    unsigned int tagged_writepages : 1;
    unsigned int for_kupdate : 1;
    unsigned int range_cyclic : 1;
    unsigned int for_background : 1;
    unsigned int for_sync : 1;
    enum wb_reason reason;
    struct list_head list;
    struct completion *done;    // NULL: allocated, freed after it ran
};

typedef int (*writepage_t)(struct page *page, struct writeback_control *wbc, void *data);

struct ctl_table;
struct inode;
struct super_block;

// Dirtied pages of exited tasks not yet charged, per CPU.
extern "C" {
DECLARE_PER_CPU(int, dirty_throttle_leaks);
}

// The share of the hard dirty limit one pass over an inode may write.
#define DIRTY_SCOPE 8

extern "C" {
// The vm/dirty_* files: a write of a ratio clears its size and back.
int dirty_background_ratio_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                                   size_t *lenp, loff_t *ppos);
int dirty_background_bytes_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                                   size_t *lenp, loff_t *ppos);
int dirty_ratio_handler(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                        loff_t *ppos);
int dirty_bytes_handler(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                        loff_t *ppos);
int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                                      size_t *lenp, loff_t *ppos);
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
unsigned long dirty_centisecs_to_jiffies(unsigned int centisecs);
extern int laptop_mode;
extern int vm_highmem_is_dirtyable;
extern int block_dump;

void page_writeback_init(void);
extern unsigned long global_dirty_limit;
unsigned long global_dirtyable_memory(void);
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
bool zone_dirty_ok(struct zone *zone);
unsigned long bdi_dirty_limit(struct backing_dev_info *bdi, unsigned long dirty);
void __bdi_update_bandwidth(struct backing_dev_info *bdi, unsigned long thresh,
                            unsigned long bg_thresh, unsigned long dirty,
                            unsigned long bdi_thresh, unsigned long bdi_dirty,
                            unsigned long start_time);
void bdi_writeout_inc(struct backing_dev_info *bdi);
void balance_dirty_pages_ratelimited(struct address_space *mapping);
void set_page_dirty_balance(struct page *page, int page_mkwrite);
void throttle_vm_writeout(gfp_t gfp_mask);
void writeback_set_ratelimit(void);

int set_page_dirty(struct page *page);
int set_page_dirty_lock(struct page *page);
int __set_page_dirty_nobuffers(struct page *page);
int __set_page_dirty_no_writeback(struct page *page);
void account_page_dirtied(struct page *page, struct address_space *mapping);
void account_page_redirty(struct page *page);
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);
int clear_page_dirty_for_io(struct page *page);
int __test_set_page_writeback(struct page *page, bool keep_write);
void account_page_writeback(struct page *page);
int test_clear_page_writeback(struct page *page);
void wait_for_stable_page(struct page *page);

int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
                      writepage_t writepage, void *data);
int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
int write_one_page(struct page *page, int wait);
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end);
int mapping_tagged(struct address_space *mapping, int tag);

// Syncing one open file through its fsync operation (inclusive range).
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file *file, int datasync);

void laptop_io_completion(struct backing_dev_info *info);
void laptop_mode_timer_fn(unsigned long data);   // data: the request queue
void laptop_sync_completion(void);

// Inode writeback (fs/fs-writeback.cpp).
extern const char *const wb_reason_name[];
// The device an inode writes back through: a device inode's mapping's, else
// its super block's.
struct backing_dev_info *inode_to_bdi(struct inode *inode);
int writeback_in_progress(struct backing_dev_info *bdi);
long get_nr_dirty_pages(void);
void bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, enum wb_reason reason);
void bdi_start_background_writeback(struct backing_dev_info *bdi);
void wakeup_flusher_threads(long nr_pages, enum wb_reason reason);
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
int try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
int try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr,
                                  enum wb_reason reason);
void sync_inodes_sb(struct super_block *sb);
int sync_inode(struct inode *inode, struct writeback_control *wbc);

// The sync calls and drop_caches (fs/sync.cpp, fs/drop_caches.cpp).
int sync_filesystem(struct super_block *sb);
int __sync_filesystem(struct super_block *sb, int wait);
void emergency_sync(void);
extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                               size_t *lenp, loff_t *ppos);
}

namespace drop_caches_detail {
// Tests only: called by a write of drop_caches after it stored its value
// and before it acts on it.
extern void (*stored_hook)(void);
}

static inline int test_set_page_writeback(struct page *page)
{
    return __test_set_page_writeback(page, false);
}

static inline int test_set_page_writeback_keepwrite(struct page *page)
{
    return __test_set_page_writeback(page, true);
}
