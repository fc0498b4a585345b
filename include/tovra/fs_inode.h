#pragma once
// struct inode and the inode cache: allocation, the (super block, number)
// hash, the per-super-block lists, references and eviction, link counts and
// time stamps. File systems fill inodes; everything else here is generic.
#include <tovra/user_ptr.h>
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/seqlock.h>
#include <tovra/atomic.h>
#include <tovra/uidgid.h>
#include <tovra/time.h>
#include <tovra/preempt.h>
#include <tovra/fs_mapping.h>

typedef unsigned long ino_t;
typedef u64 blkcnt_t;

struct super_block;
struct inode_operations;
struct file_operations;
struct posix_acl;
struct file_lock;
struct dquot;
struct pipe_inode_info;
struct block_device;
struct cdev;
struct dentry;
struct path;
struct file;
struct ctl_table;

// i_state bits. Bit 3 (I_NEW) and bit 9 are also the wait keys on i_state.
#define I_DIRTY_SYNC     0x1
#define I_DIRTY_DATASYNC 0x2
#define I_DIRTY_PAGES    0x4
#define __I_NEW          3
#define I_NEW            (1 << __I_NEW)
#define I_WILL_FREE      0x10
#define I_FREEING        0x20
#define I_CLEAR          0x40
#define __I_SYNC         7
#define I_SYNC           (1 << __I_SYNC)
#define I_REFERENCED     0x100
#define __I_DIO_WAKEUP   9
#define I_DIO_WAKEUP     (1 << __I_DIO_WAKEUP)
#define I_LINKABLE       0x400
#define I_DIRTY          (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)

// i_flags
#define S_SYNC      0x1
#define S_NOATIME   0x2
#define S_APPEND    0x4
#define S_IMMUTABLE 0x8
#define S_DEAD      0x10
#define S_NOQUOTA   0x20
#define S_DIRSYNC   0x40
#define S_NOCMTIME  0x80
#define S_SWAPFILE  0x100
#define S_PRIVATE   0x200
#define S_IMA       0x400
#define S_AUTOMOUNT 0x800
#define S_NOSEC     0x1000

// What update_time is asked to change.
#define S_ATIME   1
#define S_MTIME   2
#define S_CTIME   4
#define S_VERSION 8

// i_opflags: answers about i_op cached by path lookup and permission checks.
#define IOP_FASTPERM 0x1
#define IOP_LOOKUP   0x4
#define IOP_NOFOLLOW 0x10

// i_acl / i_default_acl before the file system was asked.
#define ACL_NOT_CACHED ((struct posix_acl *)-1)

struct inode {
    umode_t i_mode;
    unsigned short i_opflags;
    kuid_t i_uid;
    kgid_t i_gid;
    unsigned int i_flags;
    struct posix_acl *i_acl;
    struct posix_acl *i_default_acl;
    const struct inode_operations *i_op;
    struct super_block *i_sb;
    struct address_space *i_mapping;
    void *i_security;
    unsigned long i_ino;
    // Read as i_nlink; written only by set_nlink/inc_nlink/drop_nlink/clear_nlink.
    union {
        unsigned int i_nlink;
        unsigned int __i_nlink;
    };
    dev_t i_rdev;
    loff_t i_size;              // read and written through i_size_read/i_size_write
    struct timespec i_atime;
    struct timespec i_mtime;
    struct timespec i_ctime;
    spinlock_t i_lock;          // guards i_state, i_hash, the final drop and i_version
    unsigned short i_bytes;
    unsigned int i_blkbits;
    blkcnt_t i_blocks;
    seqcount_t i_size_seqcount;
    unsigned long i_state;
    struct mutex i_mutex;
    unsigned long dirtied_when;
    struct hlist_node i_hash;
    struct list_head i_wb_list;
    struct list_head i_lru;
    struct list_head i_sb_list;
    union {
        struct hlist_head i_dentry;     // aliases, through dentry.d_alias
        struct callback_head i_rcu;     // only while freed after a grace period
    };
    u64 i_version;
    atomic_t i_count;
    atomic_t i_dio_count;
    atomic_t i_writecount;
    atomic_t i_readcount;       // opens for reading only (FMODE_READCOUNT)
    const struct file_operations *i_fop;
    struct file_lock *i_flock;
    struct address_space i_data;
    struct dquot *i_dquot[2];
    struct list_head i_devices;
    union {
        struct pipe_inode_info *i_pipe;
        struct block_device *i_bdev;
        struct cdev *i_cdev;
    };
    __u32 i_generation;
    __u32 i_fsnotify_mask;
    struct hlist_head i_fsnotify_marks;
    void *i_private;
};

// The inode hash and its statistics ("inode-nr", "inode-state").
struct inodes_stat_t {
    long nr_inodes;
    long nr_unused;
    long dummy[5];
};

extern "C" {
extern struct inodes_stat_t inodes_stat;
extern spinlock_t inode_sb_list_lock;

void inode_init_early(void);
void inode_init(void);

// Allocation and publication. All may sleep.
struct inode *alloc_inode(struct super_block *sb);
[[nodiscard]] int inode_init_always(struct super_block *sb, struct inode *inode);
void inode_init_once(struct inode *inode);
void address_space_init_once(struct address_space *mapping);
struct inode *new_inode_pseudo(struct super_block *sb);
struct inode *new_inode(struct super_block *sb);
void inode_sb_list_add(struct inode *inode);
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval,
                           int (*test)(struct inode *, void *),
                           int (*set)(struct inode *, void *), void *data);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval,
                       int (*test)(struct inode *, void *), void *data);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
                              int (*test)(struct inode *, void *), void *data);
// 0 or -EBUSY when a live inode with the same identity is hashed.
[[nodiscard]] int insert_inode_locked(struct inode *inode);
[[nodiscard]] int insert_inode_locked4(struct inode *inode, unsigned long hashval,
                                       int (*test)(struct inode *, void *), void *data);
void __insert_inode_hash(struct inode *inode, unsigned long hashval);
void __remove_inode_hash(struct inode *inode);
void unlock_new_inode(struct inode *inode);

// References and release.
void __iget(struct inode *inode);       // caller holds i_lock or a reference
void ihold(struct inode *inode);
struct inode *igrab(struct inode *inode);
void iput(struct inode *inode);         // may sleep; NULL is ignored
int generic_delete_inode(struct inode *inode);
int generic_drop_inode(struct inode *inode);
void clear_inode(struct inode *inode);
void destroy_inode(struct inode *inode);
void free_inode_nonrcu(struct inode *inode);
void evict_inodes(struct super_block *sb);
int invalidate_inodes(struct super_block *sb, bool kill_dirty);
// fn(inode, arg) for each live inode of sb with page cache, the inode
// held and no lock taken; may sleep.
void iterate_cached_inodes(struct super_block *sb, void (*fn)(struct inode *, void *), void *arg);
long prune_icache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid);
void inode_add_lru(struct inode *inode);

// Numbers.
unsigned int get_next_ino(void);
ino_t iunique(struct super_block *sb, ino_t max_reserved);

// Link counts; each keeps sb->s_remove_count.
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink);
void inc_nlink(struct inode *inode);

// Attributes and times.
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
bool inode_owner_or_capable(const struct inode *inode);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
int should_remove_suid(struct dentry *dentry);
int file_remove_suid(struct file *file);
int update_time(struct inode *inode, struct timespec *time, int flags);
void touch_atime(const struct path *path);
int file_update_time(struct file *file);
// Whether file_update_time would change a time now: a writer that takes
// freeze protection only for the update skips both when not.
bool file_update_time_due(struct file *file);
int inode_needs_sync(struct inode *inode);
sector_t bmap(struct inode *inode, sector_t block);

// Locking helpers.
void lock_two_nondirectories(struct inode *a, struct inode *b);
void unlock_two_nondirectories(struct inode *a, struct inode *b);
void inode_dio_wait(struct inode *inode);
void inode_dio_done(struct inode *inode);
int inode_wait(void *word);
void wait_on_inode(struct inode *inode);

// Accounting.
long get_nr_inodes(void);
long get_nr_dirty_inodes(void);
// Refreshes inodes_stat ("inode-nr", "inode-state"); proc_nr_inodes serves
// both files with the figures refreshed.
void inodes_stat_refresh(void);
int proc_nr_inodes(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                   loff_t *ppos);

// Dirty state and writeback of single inodes (fs/fs-writeback.cpp).
void __mark_inode_dirty(struct inode *inode, int flags);
int write_inode_now(struct inode *inode, int sync);
int sync_inode_metadata(struct inode *inode, int wait);
void inode_wait_for_writeback(struct inode *inode);
void inode_wb_list_del(struct inode *inode);
}

static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }

static inline int inode_unhashed(const struct inode *inode) { return !inode->i_hash.pprev; }
static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
static inline void remove_inode_hash(struct inode *inode)
{
    if (!inode_unhashed(inode))
        __remove_inode_hash(inode);
}

// 64-bit i_size stays consistent on this 32-bit SMP build: writers hold
// i_mutex (or own the inode alone), readers retry.
static inline loff_t i_size_read(const struct inode *inode)
{
    loff_t size;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&inode->i_size_seqcount);
        size = inode->i_size;
    } while (read_seqcount_retry(&inode->i_size_seqcount, seq));
    return size;
}

static inline void i_size_write(struct inode *inode, loff_t size)
{
    preempt_disable();
    write_seqcount_begin(&inode->i_size_seqcount);
    inode->i_size = size;
    write_seqcount_end(&inode->i_size_seqcount);
    preempt_enable();
}

static inline void inode_inc_link_count(struct inode *inode)
{
    inc_nlink(inode);
    mark_inode_dirty(inode);
}

static inline void inode_dec_link_count(struct inode *inode)
{
    drop_nlink(inode);
    mark_inode_dirty(inode);
}

static inline void inode_inc_iversion(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    inode->i_version++;
    spin_unlock(&inode->i_lock);
}

static inline uid_t i_uid_read(const struct inode *inode) { return __kuid_val(inode->i_uid); }
static inline gid_t i_gid_read(const struct inode *inode) { return __kgid_val(inode->i_gid); }

// Flag tests that need only the inode; those reading the super block's
// s_flags are macros so that this header does not need struct super_block.
#define IS_SYNC(inode)      (((inode)->i_sb->s_flags & MS_SYNCHRONOUS) || ((inode)->i_flags & S_SYNC))
#define IS_DIRSYNC(inode)   (((inode)->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || \
                             ((inode)->i_flags & (S_SYNC | S_DIRSYNC)))
#define IS_RDONLY(inode)    ((inode)->i_sb->s_flags & MS_RDONLY)
#define IS_NOATIME(inode)   (((inode)->i_sb->s_flags & (MS_RDONLY | MS_NOATIME)) || \
                             ((inode)->i_flags & S_NOATIME))
#define IS_I_VERSION(inode) ((inode)->i_sb->s_flags & MS_I_VERSION)
#define IS_NOQUOTA(inode)   ((inode)->i_flags & S_NOQUOTA)
#define IS_APPEND(inode)    ((inode)->i_flags & S_APPEND)
#define IS_IMMUTABLE(inode) ((inode)->i_flags & S_IMMUTABLE)
#define IS_DEADDIR(inode)   ((inode)->i_flags & S_DEAD)
#define IS_NOCMTIME(inode)  ((inode)->i_flags & S_NOCMTIME)
#define IS_SWAPFILE(inode)  ((inode)->i_flags & S_SWAPFILE)
#define IS_PRIVATE(inode)   ((inode)->i_flags & S_PRIVATE)
#define IS_AUTOMOUNT(inode) ((inode)->i_flags & S_AUTOMOUNT)
#define IS_NOSEC(inode)     ((inode)->i_flags & S_NOSEC)
