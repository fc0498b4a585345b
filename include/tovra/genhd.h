#pragma once
// Disks and partitions: what a block driver describes (struct gendisk), the
// partitions of a disk (struct hd_struct, slot 0 the disk itself), device
// numbers, per-partition statistics and disk events.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/device.h>
#include <tovra/kdev_t.h>
#include <tovra/kobject.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/partitions.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/rcupdate.h>
#include <tovra/seqlock.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/cpumask.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>

struct block_device;
struct request_queue;
struct blk_integrity;
struct timer_rand_state;
struct module;
struct seq_file;
struct hd_geometry;

// Majors with a meaning of their own.
#define BLOCK_EXT_MAJOR     259     // extended device numbers
#define BLKDEV_MAJOR_HASH_SIZE 255

// Partition iteration and naming.
#define DISK_NAME_LEN       32

// gendisk flags.
#define GENHD_FL_REMOVABLE                  0x0001
#define GENHD_FL_UP                         0x0010
#define GENHD_FL_SUPPRESS_PARTITION_INFO    0x0020
#define GENHD_FL_EXT_DEVT                   0x0040
#define GENHD_FL_NATIVE_CAPACITY            0x0080
#define GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE 0x0100
#define GENHD_FL_NO_PART_SCAN               0x0200
// Internal, not shown in "capability": add_disk holds a queue reference.
#define GENHD_FL_QUEUE_HELD                 0x10000

// Disk event bits.
#define DISK_EVENT_MEDIA_CHANGE     (1U << 0)
#define DISK_EVENT_EJECT_REQUEST    (1U << 1)

// Partition iterator flags.
#define DISK_PITER_REVERSE      (1U << 0)
#define DISK_PITER_INCL_EMPTY   (1U << 1)
#define DISK_PITER_INCL_PART0   (1U << 2)
#define DISK_PITER_INCL_EMPTY_PART0 (1U << 3)

// One CPU's statistics of one partition; index 0 read, 1 write.
struct disk_stats {
    unsigned long sectors[2];
    unsigned long ios[2];
    unsigned long merges[2];
    unsigned long ticks[2];     // jiffies
    unsigned long io_ticks;
    unsigned long time_in_queue;
};

// One partition; partition 0 is the whole disk, embedded in its gendisk.
struct hd_struct {
    sector_t start_sect;
    // Read through part_nr_sects_read: 64 bits are two loads on this CPU.
    sector_t nr_sects;
    seqcount_t nr_sects_seq;
    sector_t alignment_offset;          // bytes
    unsigned int discard_alignment;     // bytes
    struct device __dev;
    struct kobject *holder_dir;
    int policy;                         // non-zero: read-only
    int partno;
    struct partition_meta_info *info;
    unsigned long stamp;                // jiffies of the last rounding
    atomic_t in_flight[2];
    struct disk_stats *dkstats;         // per-CPU
    atomic_t ref;
    struct callback_head callback_head;
};

// The partition slots of a disk. Never resized in place: a larger copy
// replaces it under RCU.
struct disk_part_tbl {
    struct callback_head callback_head;
    int len;
    struct hd_struct *last_lookup;
    struct hd_struct *part[];
};

struct disk_events;

struct block_device_operations {
    int (*open)(struct block_device *bdev, fmode_t mode);
    void (*release)(struct gendisk *disk, fmode_t mode);
    int (*ioctl)(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
    int (*compat_ioctl)(struct block_device *bdev, fmode_t mode, unsigned int cmd,
                        unsigned long arg);
    int (*direct_access)(struct block_device *bdev, sector_t sector, void **kaddr,
                         unsigned long *pfn);
    unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
    int (*media_changed)(struct gendisk *disk);
    void (*unlock_native_capacity)(struct gendisk *disk);
    int (*revalidate_disk)(struct gendisk *disk);
    int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
    void (*swap_slot_free_notify)(struct block_device *bdev, unsigned long slot);
    struct module *owner;
};

struct gendisk {
    // Filled by the driver before add_disk.
    int major;
    int first_minor;
    int minors;                         // classic minors; 1: no partitions
    char disk_name[DISK_NAME_LEN];
    char *(*devnode)(struct gendisk *gd, umode_t *mode);
    unsigned int events;                // DISK_EVENT_* the driver reports
    unsigned int async_events;          // ... of those without polling

    struct disk_part_tbl *part_tbl;     // replaced under RCU
    struct hd_struct part0;

    const struct block_device_operations *fops;
    struct request_queue *queue;
    void *private_data;

    int flags;                          // GENHD_FL_*
    struct device *driverfs_dev;
    struct kobject *slave_dir;

    struct timer_rand_state *random;
    atomic_t sync_io;
    struct disk_events *ev;             // only with a check_events operation
    struct blk_integrity *integrity;
    int node_id;
};

// The event state of a disk whose driver has check_events.
struct disk_events {
    struct list_head node;              // in disk_events, under disk_events_mutex
    struct gendisk *disk;
    spinlock_t lock;                    // guards block, pending, clearing, queueing
    struct mutex block_mutex;           // a blocker's cancel ends before an unblock requeues
    int block;
    unsigned int pending;
    unsigned int clearing;
    long poll_msecs;                    // -1: the system default
    struct delayed_work dwork;
};

struct disk_part_iter {
    struct gendisk *disk;
    struct hd_struct *part;
    int idx;
    unsigned int flags;
};

struct blk_major_name {
    struct blk_major_name *next;
    int major;
    char name[16];
};

extern "C" {
extern struct class_ block_class;
extern struct device_type disk_type;
extern struct device_type part_type;
extern struct kobject *block_depr;
extern unsigned long disk_events_dfl_poll_msecs;

// Major numbers.
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
void blkdev_show(struct seq_file *seqf, int offset);

// Device numbers.
void blk_register_region(dev_t devt, unsigned long range, struct module *module,
                         struct kobject *(*probe)(dev_t, int *, void *),
                         int (*lock)(dev_t, void *), void *data);
void blk_unregister_region(dev_t devt, unsigned long range);
int blk_alloc_devt(struct hd_struct *part, dev_t *devt);
void blk_free_devt(dev_t devt);
dev_t blk_lookup_devt(const char *name, int partno);
char *bdevname(struct block_device *bdev, char *buf);
const char *__bdevname(dev_t dev, char *buffer);
char *disk_name(struct gendisk *hd, int partno, char *buf);

// Disks.
struct gendisk *alloc_disk_node(int minors, int node_id);
struct gendisk *alloc_disk(int minors);
struct gendisk *get_disk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
void add_disk(struct gendisk *disk);
void del_gendisk(struct gendisk *disk);
struct gendisk *get_gendisk(dev_t dev, int *partno);
struct block_device *bdget_disk(struct gendisk *disk, int partno);
void set_device_ro(struct block_device *bdev, int flag);
void set_disk_ro(struct gendisk *disk, int flag);
int bdev_read_only(struct block_device *bdev);
int invalidate_partition(struct gendisk *disk, int partno);
void printk_all_partitions(void);

// Partitions of a disk.
struct hd_struct *disk_get_part(struct gendisk *disk, int partno);
void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags);
struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter);
void disk_part_iter_exit(struct disk_part_iter *piter);
struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector);
int disk_expand_part_tbl(struct gendisk *disk, int target);
struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len,
                                int flags, struct partition_meta_info *info);
void delete_partition(struct gendisk *disk, int partno);
int rescan_partitions(struct gendisk *disk, struct block_device *bdev);
int invalidate_partitions(struct gendisk *disk, struct block_device *bdev);
bool disk_unlock_native_capacity(struct gendisk *disk);
unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p);
void __delete_partition(struct callback_head *head);
// Attribute files a disk shares with its partitions.
ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf);

// Disk events.
void disk_block_events(struct gendisk *disk);
void disk_unblock_events(struct gendisk *disk);
void disk_flush_events(struct gendisk *disk, unsigned int mask);
unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask);

// Block-device ioctls.
int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd,
                          unsigned long arg);
}

// --- Inline helpers -------------------------------------------------------

static inline struct gendisk *part_to_disk(struct hd_struct *part)
{
    if (!part)
        return nullptr;
    if (part->partno)
        return container_of(part->__dev.parent, struct gendisk, part0.__dev);
    return container_of(part, struct gendisk, part0);
}

static inline struct device *part_to_dev(struct hd_struct *part)
{
    return &part->__dev;
}

static inline struct hd_struct *dev_to_part(struct device *dev)
{
    return container_of(dev, struct hd_struct, __dev);
}

static inline struct device *disk_to_dev(struct gendisk *disk)
{
    return &disk->part0.__dev;
}

static inline struct gendisk *dev_to_disk(struct device *dev)
{
    return part_to_disk(dev_to_part(dev));
}

static inline dev_t part_devt(struct hd_struct *part)
{
    return part_to_dev(part)->devt;
}

static inline dev_t disk_devt(struct gendisk *disk)
{
    return disk_to_dev(disk)->devt;
}

// Partition slots a disk may use: 256 with extended numbers, else minors.
static inline int disk_max_parts(struct gendisk *disk)
{
    if (disk->flags & GENHD_FL_EXT_DEVT)
        return DISK_MAX_PARTS;
    return disk->minors;
}

static inline bool disk_part_scan_enabled(struct gendisk *disk)
{
    return disk_max_parts(disk) > 1 && !(disk->flags & GENHD_FL_NO_PART_SCAN);
}

static inline int disk_partitionable(struct gendisk *disk)
{
    return disk_max_parts(disk) > 1;
}

static inline int get_disk_ro(struct gendisk *disk)
{
    return disk->part0.policy;
}

static inline sector_t part_nr_sects_read(struct hd_struct *part)
{
    sector_t n;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&part->nr_sects_seq);
        n = part->nr_sects;
    } while (read_seqcount_retry(&part->nr_sects_seq, seq));
    return n;
}

// Writers are serialised by the whole disk's bd_mutex. Preemption stays off
// for the change so that a reader on this CPU never spins on a preempted
// writer.
static inline void part_nr_sects_write(struct hd_struct *part, sector_t size)
{
    preempt_disable();
    write_seqcount_begin(&part->nr_sects_seq);
    part->nr_sects = size;
    write_seqcount_end(&part->nr_sects_seq);
    preempt_enable();
}

static inline sector_t get_capacity(struct gendisk *disk)
{
    return part_nr_sects_read(&disk->part0);
}

static inline void set_capacity(struct gendisk *disk, sector_t size)
{
    part_nr_sects_write(&disk->part0, size);
}

// Statistics: the writer's CPU copy; readers sum all possible CPUs.
#define part_stat_lock()    ({ rcu_read_lock(); get_cpu(); })
#define part_stat_unlock()  do { put_cpu(); rcu_read_unlock(); } while (0)
#define __part_stat_add(cpu, part, field, addnd) \
    (per_cpu_ptr((part)->dkstats, (cpu))->field += (addnd))
#define part_stat_read(part, field)                                         \
    ({                                                                      \
        __typeof__((part)->dkstats->field) res__ = 0;                       \
        unsigned int c__;                                                   \
        for_each_possible_cpu(c__)                                          \
            res__ += per_cpu_ptr((part)->dkstats, c__)->field;              \
        res__;                                                              \
    })
// Adds to the partition and, for a real partition, to the whole disk.
#define part_stat_add(cpu, part, field, addnd)                              \
    do {                                                                    \
        __part_stat_add((cpu), (part), field, (addnd));                     \
        if ((part)->partno)                                                 \
            __part_stat_add((cpu), &part_to_disk((part))->part0, field, (addnd)); \
    } while (0)
#define part_stat_inc(cpu, part, field) part_stat_add(cpu, part, field, 1)
#define part_stat_dec(cpu, part, field) part_stat_add(cpu, part, field, -1)

static inline void part_stat_set_all(struct hd_struct *part, int value)
{
    unsigned int c;
    for_each_possible_cpu(c)
        __builtin_memset(per_cpu_ptr(part->dkstats, c), value, sizeof(struct disk_stats));
}

static inline int init_part_stats(struct hd_struct *part)
{
    part->dkstats = alloc_percpu(struct disk_stats);
    return part->dkstats ? 1 : 0;
}

static inline void free_part_stats(struct hd_struct *part)
{
    free_percpu(part->dkstats);
}

static inline void part_inc_in_flight(struct hd_struct *part, int rw)
{
    atomic_inc(&part->in_flight[rw]);
    if (part->partno)
        atomic_inc(&part_to_disk(part)->part0.in_flight[rw]);
}

static inline void part_dec_in_flight(struct hd_struct *part, int rw)
{
    atomic_dec(&part->in_flight[rw]);
    if (part->partno)
        atomic_dec(&part_to_disk(part)->part0.in_flight[rw]);
}

static inline int part_in_flight(struct hd_struct *part)
{
    return atomic_read(&part->in_flight[0]) + atomic_read(&part->in_flight[1]);
}

// References of a partition (not of its device): the table slot holds one.
static inline int hd_struct_try_get(struct hd_struct *part)
{
    return atomic_inc_not_zero(&part->ref);
}

static inline void hd_struct_get(struct hd_struct *part)
{
    atomic_inc(&part->ref);
}

static inline void hd_struct_put(struct hd_struct *part)
{
    if (atomic_dec_and_test(&part->ref))
        call_rcu(&part->callback_head, __delete_partition);
}

static inline void free_part_info(struct hd_struct *part)
{
    kfree(part->info);
}
