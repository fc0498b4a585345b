#pragma once
// tmpfs: files whose page cache is their only storage (swap when memory is
// short), the internal mount that backs shared anonymous memory, and the
// mountable file system with its size and inode limits.
#include <tovra/types.h>
#include <tovra/fs.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/percpu_counter.h>
#include <tovra/uidgid.h>
#include <tovra/wait.h>
#include <tovra/swap.h>
#include <tovra/xattr.h>

struct vm_area_struct;
struct vfsmount;
struct user_struct;
struct mempolicy;

#define TMPFS_MAGIC 0x01021994

// Largest tmpfs page index and file size.
#define SHMEM_MAX_INDEX 0x7fffffffUL
#define SHMEM_MAX_BYTES 0x7ffffffffffLL

// A symbolic link up to this length (NUL included) lives in the inode.
#define SHORT_SYMLINK_LEN 128

// Per-range memory policy: nothing to hold on a single node.
struct shared_policy {
};

struct shmem_inode_info {
    spinlock_t lock;                // guards alloced, swapped, flags and i_blocks
    unsigned long flags;            // VM_NORESERVE, VM_LOCKED
    unsigned long alloced;          // data pages allocated and not given back
    union {
        unsigned long swapped;      // regular file: pages out on swap
        char *symlink;              // short symbolic link: its text
    };
    struct shared_policy policy;
    struct list_head swaplist;      // on shmem_swaplist while it may hold swap
    struct simple_xattrs xattrs;
    struct inode vfs_inode;
};

struct shmem_sb_info {
    unsigned long max_blocks;       // page limit; 0 = unlimited
    struct percpu_counter used_blocks;
    unsigned long max_inodes;       // inode limit; 0 = unlimited
    unsigned long free_inodes;
    spinlock_t stat_lock;           // guards free_inodes and limit changes
    kuid_t uid;                     // owner and mode of the root directory
    kgid_t gid;
    umode_t mode;
    struct mempolicy *mpol;         // always none on a single node
};

// On the stack of a running shmem_fallocate, published through i_private
// under i_lock.
struct shmem_falloc {
    wait_queue_head_t *waitq;       // set while a hole is punched
    pgoff_t start;                  // first page of the range
    pgoff_t next;                   // page reached, exclusive
    pgoff_t nr_falloced;            // new pages not yet up to date
    pgoff_t nr_unswapped;           // of those, ones reclaim tried to swap
};

// What shmem_getpage_gfp does with a hole.
enum sgp_type {
    SGP_READ,       // nothing: return no page
    SGP_CACHE,      // allocate, zero-filled and up to date
    SGP_DIRTY,      // as SGP_CACHE, and dirty
    SGP_WRITE,      // allocate, not up to date: the writer fills it
    SGP_FALLOC,     // preallocate
};

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
    return container_of(inode, struct shmem_inode_info, vfs_inode);
}

static inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
    return (struct shmem_sb_info *)sb->s_fs_info;
}

extern "C" {
extern struct vfsmount *shm_mnt;
extern struct file_system_type shmem_fs_type;
extern const struct address_space_operations shmem_aops;
extern const struct file_operations shmem_file_operations;
extern const struct vm_operations_struct shmem_vm_ops;

int shmem_init(void);
int shmem_fill_super(struct super_block *sb, void *data, int silent);
struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode,
                              dev_t dev, unsigned long flags);

// Pages: 0 with *pagep locked and referenced (NULL for a hole with
// SGP_READ), or an error.
int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep,
                      enum sgp_type sgp, gfp_t gfp, int *fault_type);
int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp,
                  int *fault_type);
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index,
                                         gfp_t gfp);
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
void shmem_recalc_inode(struct inode *inode);

// Unlinked files on the internal mount.
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);

int shmem_lock(struct file *file, int lock, struct user_struct *user);
void shmem_unlock_mapping(struct address_space *mapping);
bool shmem_mapping(struct address_space *mapping);
// Swapoff: puts a swap-cache page back into the tmpfs file that holds its
// slot; unlocks and releases the page. 0 or a negative error.
int shmem_unuse(swp_entry_t swap, struct page *page);
}

static inline struct page *shmem_read_mapping_page(struct address_space *mapping, pgoff_t index)
{
    return shmem_read_mapping_page_gfp(mapping, index, mapping_gfp_mask(mapping));
}
