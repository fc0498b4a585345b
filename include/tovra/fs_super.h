#pragma once
// Super blocks (one instance of a file system), their operations, and the
// registry of file-system types.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/rwsem.h>
#include <tovra/mutex.h>
#include <tovra/wait.h>
#include <tovra/rcupdate.h>
#include <tovra/percpu_counter.h>
#include <tovra/list_lru.h>
#include <tovra/shrinker.h>
#include <tovra/list_bl.h>
#include <tovra/quota.h>
#include <uapi/tovra/mount.h>

typedef u32 dev_t;

struct inode;
struct dentry;
struct page;
struct kstatfs;
struct seq_file;
struct module;
struct writeback_control;
struct dquot_operations;
struct quotactl_ops;
struct export_operations;
struct xattr_handler;
struct block_device;
struct backing_dev_info;
struct mtd_info;
struct dentry_operations;
struct workqueue_struct;
struct file_system_type;
struct super_block;

// Freeze levels of sb_writers.frozen.
enum {
    SB_UNFROZEN = 0,
    SB_FREEZE_WRITE = 1,        // ordinary writes
    SB_FREEZE_PAGEFAULT = 2,    // page faults that dirty pages
    SB_FREEZE_FS = 3,           // the file system's internal changes
    SB_FREEZE_COMPLETE = 4,
};
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

// The largest file the page cache of this 32-bit system can index: 2^43 - 1.
#define MAX_LFS_FILESIZE ((((loff_t)4096) << 31) - 1)

struct sb_writers {
    struct percpu_counter counter[SB_FREEZE_LEVELS];  // writers per level
    wait_queue_head_t wait;             // the freezer waits here for a level to drain
    int frozen;                         // SB_UNFROZEN .. SB_FREEZE_COMPLETE
    wait_queue_head_t wait_unfrozen;    // writers blocked by a freeze
};

struct super_operations {
    struct inode *(*alloc_inode)(struct super_block *sb);
    void (*destroy_inode)(struct inode *inode);
    void (*dirty_inode)(struct inode *inode, int flags);
    int (*write_inode)(struct inode *inode, struct writeback_control *wbc);
    int (*drop_inode)(struct inode *inode);
    void (*evict_inode)(struct inode *inode);
    void (*put_super)(struct super_block *sb);
    int (*sync_fs)(struct super_block *sb, int wait);
    int (*freeze_fs)(struct super_block *sb);
    int (*unfreeze_fs)(struct super_block *sb);
    int (*statfs)(struct dentry *dentry, struct kstatfs *buf);
    int (*remount_fs)(struct super_block *sb, int *flags, char *data);
    void (*umount_begin)(struct super_block *sb);
    int (*show_options)(struct seq_file *m, struct dentry *root);
    int (*show_devname)(struct seq_file *m, struct dentry *root);
    int (*show_path)(struct seq_file *m, struct dentry *root);
    int (*show_stats)(struct seq_file *m, struct dentry *root);
    ssize_t (*quota_read)(struct super_block *sb, int type, char *data, size_t len, loff_t off);
    ssize_t (*quota_write)(struct super_block *sb, int type, const char *data, size_t len,
                           loff_t off);
    int (*bdev_try_to_free_page)(struct super_block *sb, struct page *page, gfp_t gfp);
    long (*nr_cached_objects)(struct super_block *sb, int nid);
    long (*free_cached_objects)(struct super_block *sb, long nr_to_scan, int nid);
};

struct super_block {
    struct list_head s_list;            // on super_blocks, under sb_lock
    dev_t s_dev;                        // block device's, or anonymous (major 0)
    unsigned char s_blocksize_bits;
    unsigned long s_blocksize;
    loff_t s_maxbytes;                  // largest file size
    struct file_system_type *s_type;
    const struct super_operations *s_op;
    const struct dquot_operations *dq_op;
    const struct quotactl_ops *s_qcop;
    const struct export_operations *s_export_op;
    unsigned long s_flags;              // MS_*
    unsigned long s_magic;
    struct dentry *s_root;              // NULL until fill_super succeeds
    struct rw_semaphore s_umount;       // write: set-up, remount, freeze, shutdown
    int s_count;                        // passive references, under sb_lock
    atomic_t s_active;                  // active references: one per mount
    void *s_security;
    const struct xattr_handler **s_xattr;
    struct list_head s_inodes;          // every inode of the instance
    struct hlist_bl_head s_anon;        // anonymous (disconnected) root dentries
    struct list_head s_mounts;          // struct mount.mnt_instance, under mount_lock
    struct block_device *s_bdev;
    struct backing_dev_info *s_bdi;
    struct mtd_info *s_mtd;
    struct hlist_node s_instances;      // on s_type->fs_supers; unhashed = dying
    struct quota_info s_dquot;          // quota state
    struct sb_writers s_writers;
    char s_id[32];                      // the type name or the device name
    u8 s_uuid[16];
    void *s_fs_info;                    // the file system's own
    unsigned int s_max_links;           // 0: no limit checked
    fmode_t s_mode;                     // the block device's open mode
    u32 s_time_gran;                    // nanoseconds
    struct mutex s_vfs_rename_mutex;    // cross-directory renames
    char *s_subtype;
    char *s_options;                    // saved option string, read under RCU
    const struct dentry_operations *s_d_op;  // for new dentries
    int cleancache_poolid;
    struct shrinker s_shrink;           // the instance's dentry and inode caches
    atomic_long_t s_remove_count;       // in-memory inodes with no link
    int s_readonly_remount;             // a read-only remount is being decided
    struct workqueue_struct *s_dio_done_wq;
    struct list_lru s_dentry_lru;       // unused dentries
    struct list_lru s_inode_lru;        // unused inodes
    struct callback_head rcu;
};

// fs_flags
#define FS_REQUIRES_DEV         0x1
#define FS_BINARY_MOUNTDATA     0x2
#define FS_HAS_SUBTYPE          0x4
#define FS_USERNS_MOUNT         0x8
#define FS_USERNS_DEV_MOUNT     0x10
#define FS_RENAME_DOES_D_MOVE   0x8000

struct file_system_type {
    const char *name;                   // no dot in it
    int fs_flags;
    struct dentry *(*mount)(struct file_system_type *type, int flags, const char *dev_name,
                            void *data);
    void (*kill_sb)(struct super_block *sb);
    struct module *owner;
    struct file_system_type *next;      // under file_systems_lock
    struct hlist_head fs_supers;        // instances, under sb_lock
    // The lock-validator classes carry no data in this build.
};

extern "C" {
// Super blocks.
extern struct list_head super_blocks;
extern spinlock_t sb_lock;

typedef int (*sget_test_t)(struct super_block *sb, void *data);
typedef int (*sget_set_t)(struct super_block *sb, void *data);
typedef int (*fill_super_t)(struct super_block *sb, void *data, int silent);

// With s_umount held for writing and one active reference, or an error pointer.
struct super_block *sget(struct file_system_type *type, sget_test_t test, sget_set_t set,
                         int flags, void *data);
int set_anon_super(struct super_block *sb, void *data);
int ns_test_super(struct super_block *sb, void *data);
int ns_set_super(struct super_block *sb, void *data);
int compare_single(struct super_block *sb, void *data);

// A type's mount helpers: the root with a new reference and s_umount held for
// writing, or an error pointer.
struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data,
                           fill_super_t fill_super);
struct dentry *mount_single(struct file_system_type *type, int flags, void *data,
                            fill_super_t fill_super);
struct dentry *mount_ns(struct file_system_type *type, int flags, void *ns,
                        fill_super_t fill_super);
struct dentry *mount_bdev(struct file_system_type *type, int flags, const char *dev_name,
                          void *data, fill_super_t fill_super);
struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data);
int test_bdev_super(struct super_block *sb, void *data);
int set_bdev_super(struct super_block *sb, void *data);

int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);

void put_super(struct super_block *sb);
void deactivate_super(struct super_block *sb);
void deactivate_locked_super(struct super_block *sb);
bool grab_super_passive(struct super_block *sb);
void drop_super(struct super_block *sb);
struct super_block *user_get_super(dev_t dev);
// The live instance on a block device: s_umount held for reading and a
// passive reference (drop_super), or NULL; _thawed waits out a freeze.
struct super_block *get_super(struct block_device *bdev);
struct super_block *get_super_thawed(struct block_device *bdev);
// The same with an active reference and s_umount released.
struct super_block *get_active_super(struct block_device *bdev);
void iterate_supers(void (*f)(struct super_block *sb, void *arg), void *arg);
void iterate_supers_type(struct file_system_type *type,
                         void (*f)(struct super_block *sb, void *arg), void *arg);

void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_block_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);

int do_remount_sb(struct super_block *sb, int flags, void *data, int force);
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
void emergency_remount(void);

// The file-system type registry.
int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
// With a module reference, or NULL.
struct file_system_type *get_fs_type(const char *name);
void get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);
int get_filesystem_list(char *buf);
}

static inline void sb_start_write(struct super_block *sb)
{
    __sb_start_write(sb, SB_FREEZE_WRITE, true);
}
static inline int sb_start_write_trylock(struct super_block *sb)
{
    return __sb_start_write(sb, SB_FREEZE_WRITE, false);
}
static inline void sb_end_write(struct super_block *sb)
{
    __sb_end_write(sb, SB_FREEZE_WRITE);
}
static inline void sb_start_pagefault(struct super_block *sb)
{
    __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true);
}
static inline void sb_end_pagefault(struct super_block *sb)
{
    __sb_end_write(sb, SB_FREEZE_PAGEFAULT);
}
static inline void sb_start_intwrite(struct super_block *sb)
{
    __sb_start_write(sb, SB_FREEZE_FS, true);
}
static inline void sb_end_intwrite(struct super_block *sb)
{
    __sb_end_write(sb, SB_FREEZE_FS);
}
