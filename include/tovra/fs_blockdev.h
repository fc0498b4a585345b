#pragma once
// Block devices as files: one struct block_device per disk or partition
// anybody names, living with its inode in the internal "bdev" file system.
// The inode's page cache is the device's buffer cache.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_file.h>

struct super_block;
struct gendisk;
struct hd_struct;
struct request_queue;
struct file_system_type;

struct block_device {
    dev_t bd_dev;                       // the lookup key
    int bd_openers;                     // successful opens not yet closed
    struct inode *bd_inode;             // its mapping is the device's page cache
    struct super_block *bd_super;       // mounted file system, or NULL
    struct mutex bd_mutex;              // open, close, size changes, holder links
    struct list_head bd_inodes;         // device-node inodes pointing here
    void *bd_claiming;                  // claim on this whole device in progress
    void *bd_holder;                    // exclusive holder (cookie), or the marker
    int bd_holders;                     // exclusive claims held
    bool bd_write_holder;               // an exclusive writer blocked media events
    struct list_head bd_holder_disks;   // struct bd_holder_disk
    struct block_device *bd_contains;   // the whole disk; NULL while closed
    unsigned bd_block_size;             // soft block size in bytes
    struct hd_struct *bd_part;          // while open
    unsigned bd_part_count;             // opens on behalf of partitions
    int bd_invalidated;                 // re-read partitions at the next open
    struct gendisk *bd_disk;            // while open
    struct request_queue *bd_queue;     // while open
    struct list_head bd_list;           // on all_bdevs
    unsigned long bd_private;           // the holder's
    int bd_fsfreeze_count;              // freeze nesting
    struct mutex bd_fsfreeze_mutex;     // freeze and thaw
};

struct bdev_inode {
    struct block_device bdev;
    struct inode vfs_inode;
};

// A stacked disk that holds a device.
struct bd_holder_disk {
    struct list_head list;
    struct gendisk *disk;
    int refcnt;
};

static inline struct block_device *I_BDEV(struct inode *inode)
{
    return &container_of(inode, struct bdev_inode, vfs_inode)->bdev;
}

extern "C" {
extern const struct file_operations def_blk_fops;
extern const struct address_space_operations def_blk_aops;
extern struct super_block *blockdev_superblock;
extern spinlock_t bdev_lock;

void bdev_cache_init(void);
struct block_device *bdget(dev_t dev);
// At the removal of a disk or partition: its number finds a new device.
void bdev_unhash_inode(dev_t dev);
struct block_device *bdgrab(struct block_device *bdev);
void bdput(struct block_device *bdev);
struct block_device *bd_acquire(struct inode *inode);
void bd_forget(struct inode *inode);
struct block_device *lookup_bdev(const char *pathname);

int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);
int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk);
void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk);

int set_blocksize(struct block_device *bdev, int size);
int sb_set_blocksize(struct super_block *sb, int size);
int sb_min_blocksize(struct super_block *sb, int size);
void bd_set_size(struct block_device *bdev, loff_t size);
void check_disk_size_change(struct gendisk *disk, struct block_device *bdev);
int revalidate_disk(struct gendisk *disk);
int check_disk_change(struct block_device *bdev);
void flush_disk(struct block_device *bdev, bool kill_dirty);
int __invalidate_device(struct block_device *bdev, bool kill_dirty);
// The device inode's backing device becomes dst; a dirty inode moves to
// dst's dirty list.
void bdev_inode_switch_bdi(struct inode *inode, struct backing_dev_info *dst);
void invalidate_bdev(struct block_device *bdev);
void kill_bdev(struct block_device *bdev);
int sync_blockdev(struct block_device *bdev);
int __sync_blockdev(struct block_device *bdev, int wait);
int fsync_bdev(struct block_device *bdev);
struct super_block *freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev, struct super_block *sb);
void iterate_bdevs(void (*func)(struct block_device *, void *), void *arg);
unsigned long nr_blockdev_pages(void);
bool sb_is_blkdev_sb(struct super_block *sb);
// The queue's logical block size; 512 without a queue or a value.
unsigned bdev_logical_block_size_or_512(struct block_device *bdev);
int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg);
void emergency_thaw_all(void);

// File operations of device nodes.
int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int datasync);
ssize_t blkdev_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
                        loff_t pos);
ssize_t blkdev_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
                         loff_t pos);
} // extern "C"

// Bytes of the device (its bdev inode's size).
static inline loff_t bdev_size_bytes(struct block_device *bdev)
{
    return i_size_read(bdev->bd_inode);
}
