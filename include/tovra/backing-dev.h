#pragma once
// Backing devices: what stores the pages of a page cache, its readahead
// size, capabilities, congestion state and dirty/writeback statistics.
#include <tovra/types.h>
#include <tovra/bitops.h>
#include <tovra/cpumask.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/percpu_counter.h>
#include <tovra/flex_proportions.h>
#include <tovra/workqueue.h>
#include <tovra/timer.h>
#include <tovra/fs_mapping.h>
#include <tovra/user_ptr.h>
#include <tovra/pause_point.h>

struct ctl_table;

struct backing_dev_info;
struct device;
struct dentry;
struct zone;

enum bdi_state {
    BDI_wb_alloc,           // the default writeback structure is in use
    BDI_async_congested,    // the write queue is full
    BDI_sync_congested,     // the read queue is full
    BDI_registered,         // flusher work may be queued
    BDI_writeback_running,
    BDI_unused,
};

typedef int (congested_fn_t)(void *data, int bits);

enum bdi_stat_item {
    BDI_RECLAIMABLE,        // dirty pages
    BDI_WRITEBACK,          // pages under writeback
    BDI_DIRTIED,            // pages ever dirtied
    BDI_WRITTEN,            // pages ever written
    NR_BDI_STAT_ITEMS,
};

// Flusher state of a device.
struct bdi_writeback {
    struct backing_dev_info *bdi;
    unsigned int nr;
    unsigned long last_old_flush;   // jiffies of the last periodic flush
    struct delayed_work dwork;      // runs bdi_writeback_workfn
    struct list_head b_dirty;       // dirty inodes
    struct list_head b_io;          // queued for I/O
    struct list_head b_more_io;     // need more I/O
    spinlock_t list_lock;           // the three lists
};

struct backing_dev_info {
    struct list_head bdi_list;      // in bdi_list, RCU for readers
    unsigned long ra_pages;         // largest readahead window
    unsigned long state;            // enum bdi_state bits
    unsigned int capabilities;      // BDI_CAP_*
    congested_fn_t *congested_fn;    // asked instead of state when set
    void *congested_data;
    char *name;
    struct percpu_counter bdi_stat[NR_BDI_STAT_ITEMS];
    unsigned long bw_time_stamp;
    unsigned long dirtied_stamp;
    unsigned long written_stamp;
    unsigned long write_bandwidth;          // pages per second
    unsigned long avg_write_bandwidth;
    unsigned long dirty_ratelimit;
    unsigned long balanced_dirty_ratelimit;
    struct fprop_local_percpu completions;
    int dirty_exceeded;
    unsigned int min_ratio;
    unsigned int max_ratio, max_prop_frac;
    struct bdi_writeback wb;
    spinlock_t wb_lock;             // dev and BDI_registered against work queuing
    struct list_head work_list;
    struct device *dev;             // readers without wb_lock: RCU, read once
    struct timer_list laptop_mode_wb_timer;
    struct dentry *debug_dir;
    struct dentry *debug_stats;
};

// Capabilities.
#define BDI_CAP_NO_ACCT_DIRTY   0x00000001  // dirty pages are not accounted
#define BDI_CAP_NO_WRITEBACK    0x00000002  // the flushers never write
#define BDI_CAP_MAP_COPY        0x00000004  // set on the default device
#define BDI_CAP_MAP_DIRECT      0x00000008
#define BDI_CAP_READ_MAP        0x00000010
#define BDI_CAP_WRITE_MAP       0x00000020
#define BDI_CAP_EXEC_MAP        0x00000040
#define BDI_CAP_NO_ACCT_WB      0x00000080  // writeback is not accounted
#define BDI_CAP_SWAP_BACKED     0x00000100
#define BDI_CAP_STABLE_WRITES   0x00000200  // pages stay stable under writeback
#define BDI_CAP_STRICTLIMIT     0x00000400
#define BDI_CAP_VMFLAGS         (BDI_CAP_READ_MAP | BDI_CAP_WRITE_MAP | BDI_CAP_EXEC_MAP)
#define BDI_CAP_NO_ACCT_AND_WRITEBACK \
    (BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB)

// Congestion directions and bits.
#define BLK_RW_ASYNC    0
#define BLK_RW_SYNC     1

#define VM_MAX_READAHEAD    128     // KiB
#define VM_MIN_READAHEAD    16      // KiB

extern "C" {
// vm.nr_pdflush_threads, kept for old tools: always "0".
int pdflush_proc_obsolete(struct ctl_table *table, int write, user_ptr<void> buffer,
                          size_t *lenp, loff_t *ppos);
extern struct backing_dev_info default_backing_dev_info;
extern struct backing_dev_info noop_backing_dev_info;
extern struct list_head bdi_list;
extern spinlock_t bdi_lock;
extern struct workqueue_struct *bdi_wq;
extern unsigned int bdi_min_ratio;     // sum of all devices' min_ratio

[[nodiscard]] int bdi_init(struct backing_dev_info *bdi);
void bdi_destroy(struct backing_dev_info *bdi);
[[nodiscard]] int bdi_register(struct backing_dev_info *bdi, struct device *parent,
                               const char *fmt, ...);
int bdi_register_dev(struct backing_dev_info *bdi, u32 dev);   // dev: a dev_t
void bdi_unregister(struct backing_dev_info *bdi);
[[nodiscard]] int bdi_setup_and_register(struct backing_dev_info *bdi, char *name,
                                         unsigned int cap);
int bdi_has_dirty_io(struct backing_dev_info *bdi);
void bdi_wakeup_thread_delayed(struct backing_dev_info *bdi);
void bdi_lock_two(struct bdi_writeback *wb1, struct bdi_writeback *wb2);

// Devices congested in each direction (0 asynchronous, 1 synchronous).
extern atomic_t nr_bdi_congested[2];
void set_bdi_congested(struct backing_dev_info *bdi, int sync);
void clear_bdi_congested(struct backing_dev_info *bdi, int sync);
long congestion_wait(int sync, long timeout);
long wait_iff_congested(struct zone *zone, int sync, long timeout);

int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);

// The flusher's work function (inode writeback).
void bdi_writeback_workfn(struct work_struct *work);
}

// Tests only: a trace record's copier has read a device's device.
extern pause_point_of<> bdi_dev_read_pause;

// Each CPU folds its share of a device statistic once it reaches the
// batch; the approximate value (bdi_stat) lags the exact sum by less than
// bdi_stat_error, which the dirty throttling relies on near small limits.
static inline s32 bdi_stat_batch(void)
{
    return 8 * (1 + (s32)__fls((unsigned long)nr_cpu_ids));
}

static inline unsigned long bdi_stat_error(void)
{
    return (unsigned long)bdi_stat_batch() * (unsigned long)nr_cpu_ids;
}

static inline void __add_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item,
                                  s64 amount)
{
    __percpu_counter_add(&bdi->bdi_stat[item], amount, bdi_stat_batch());
}

static inline void inc_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    __add_bdi_stat(bdi, item, 1);
}

static inline void dec_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    __add_bdi_stat(bdi, item, -1);
}

static inline s64 bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    return percpu_counter_read_positive(&bdi->bdi_stat[item]);
}

static inline s64 bdi_stat_sum(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    return percpu_counter_sum_positive(&bdi->bdi_stat[item]);
}

static inline int bdi_congested(struct backing_dev_info *bdi, int bdi_bits)
{
    if (bdi->congested_fn)
        return bdi->congested_fn(bdi->congested_data, bdi_bits);
    return (int)(bdi->state & (unsigned long)bdi_bits);
}

static inline int bdi_read_congested(struct backing_dev_info *bdi)
{
    return bdi_congested(bdi, 1 << BDI_sync_congested);
}

static inline int bdi_write_congested(struct backing_dev_info *bdi)
{
    return bdi_congested(bdi, 1 << BDI_async_congested);
}

static inline bool bdi_cap_writeback_dirty(struct backing_dev_info *bdi)
{
    return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}

static inline bool bdi_cap_account_dirty(struct backing_dev_info *bdi)
{
    return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}

static inline bool bdi_cap_account_writeback(struct backing_dev_info *bdi)
{
    return !(bdi->capabilities & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}

static inline bool mapping_cap_writeback_dirty(struct address_space *mapping)
{
    return bdi_cap_writeback_dirty(mapping->backing_dev_info);
}

static inline bool mapping_cap_account_dirty(struct address_space *mapping)
{
    return bdi_cap_account_dirty(mapping->backing_dev_info);
}
