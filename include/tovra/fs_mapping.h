#pragma once
// The page cache of one file: struct address_space (embedded in every
// inode as i_data) and the file system's page operations.
#include <tovra/types.h>
#include <tovra/gfp.h>
#include <tovra/list.h>
#include <tovra/rbtree.h>
#include <tovra/radix-tree.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/bitops.h>
#include <tovra/uio.h>
#include <tovra/errno.h>

struct inode;
struct page;
struct file;
struct kiocb;
struct writeback_control;
struct backing_dev_info;
struct swap_info_struct;
struct address_space;

// One iovec segment of a buffered read.
typedef struct {
    size_t written;             // bytes copied so far
    size_t count;               // bytes still wanted
    user_ptr<char> arg;         // user destination, advanced as data is copied
    int error;                  // first error, 0 if none
} read_descriptor_t;

typedef int (*read_actor_t)(read_descriptor_t *desc, struct page *page, unsigned long offset,
                            unsigned long size);

// readpage result: the page was dropped, look it up again.
#define AOP_TRUNCATED_PAGE      0x80001
// writepage result: the page stays dirty and locked, the caller unlocks.
#define AOP_WRITEPAGE_ACTIVATE  0x80000
// write_begin flags.
#define AOP_FLAG_UNINTERRUPTIBLE  0x0001   // the copy cannot fail (kernel source)
#define AOP_FLAG_CONT_EXPAND      0x0002
#define AOP_FLAG_NOFS             0x0004   // no file-system recursion

enum migrate_mode {
    MIGRATE_ASYNC,
    MIGRATE_SYNC_LIGHT,
    MIGRATE_SYNC,
};

struct address_space_operations {
    int (*writepage)(struct page *page, struct writeback_control *wbc);
    // Unlocks the page when the read completes.
    int (*readpage)(struct file *file, struct page *page);
    int (*writepages)(struct address_space *mapping, struct writeback_control *wbc);
    int (*set_page_dirty)(struct page *page);
    int (*readpages)(struct file *file, struct address_space *mapping, struct list_head *pages,
                     unsigned nr_pages);
    // Returns the page locked in *pagep.
    int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos,
                       unsigned len, unsigned flags, struct page **pagep, void **fsdata);
    // Bytes accepted or a negative error; unlocks and releases the page.
    int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos,
                     unsigned len, unsigned copied, struct page *page, void *fsdata);
    sector_t (*bmap)(struct address_space *mapping, sector_t block);
    void (*invalidatepage)(struct page *page, unsigned int offset, unsigned int length);
    int (*releasepage)(struct page *page, gfp_t gfp);
    void (*freepage)(struct page *page);
    // rw 0 = read, 1 = write.
    ssize_t (*direct_IO)(int rw, struct kiocb *iocb, const struct iovec *iov, loff_t offset,
                         unsigned long nr_segs);
    int (*get_xip_mem)(struct address_space *mapping, pgoff_t pgoff, int create, void **kmem,
                       unsigned long *pfn);
    int (*migratepage)(struct address_space *mapping, struct page *newpage, struct page *page,
                       enum migrate_mode mode);
    int (*launder_page)(struct page *page);
    int (*is_partially_uptodate)(struct page *page, read_descriptor_t *desc,
                                 unsigned long from);
    void (*is_dirty_writeback)(struct page *page, bool *dirty, bool *writeback);
    int (*error_remove_page)(struct address_space *mapping, struct page *page);
    int (*swap_activate)(struct swap_info_struct *sis, struct file *file, sector_t *span);
    void (*swap_deactivate)(struct file *file);
};

// address_space.flags: the allocation mask of the file's pages in bits
// 0-24, error and state bits above it.
#define AS_EIO              (__GFP_BITS_SHIFT + 0)    // asynchronous write: I/O error
#define AS_ENOSPC           (__GFP_BITS_SHIFT + 1)    // asynchronous write: no space
#define AS_MM_ALL_LOCKS     (__GFP_BITS_SHIFT + 2)    // under mm_take_all_locks
#define AS_UNEVICTABLE      (__GFP_BITS_SHIFT + 3)    // pages are never reclaimed
#define AS_BALLOON_MAP      (__GFP_BITS_SHIFT + 4)    // a balloon's pages (mm/balloon_compaction.cpp)
static_assert(__GFP_BITS_SHIFT == 25, "mapping flags share the word with the gfp mask");

// Page-cache tags.
#define PAGECACHE_TAG_DIRTY       0
#define PAGECACHE_TAG_WRITEBACK   1
#define PAGECACHE_TAG_TOWRITE     2

struct address_space {
    struct inode *host;
    struct radix_tree_root page_tree;   // pages by index; writers hold tree_lock
    spinlock_t tree_lock;               // page_tree and nrpages
    unsigned int i_mmap_writable;       // shared writable mappings
    struct rb_root i_mmap;              // linear VMAs by page-offset range
    struct list_head i_mmap_nonlinear;  // nonlinear VMAs
    struct mutex i_mmap_mutex;          // i_mmap, i_mmap_nonlinear, i_mmap_writable
    unsigned long nrpages;              // page entries, not exceptional ones
    unsigned long writeback_index;      // cyclic writeback resumes here
    const struct address_space_operations *a_ops;
    unsigned long flags;                // gfp mask and AS_*
    struct backing_dev_info *backing_dev_info;
    spinlock_t private_lock;            // owned by the file system
    struct list_head private_list;
    void *private_data;
};


static inline int mapping_mapped(struct address_space *mapping)
{
    return !RB_EMPTY_ROOT(&mapping->i_mmap) || !list_empty(&mapping->i_mmap_nonlinear);
}

// A mapping counts as writably mapped while i_mmap_writable is not 0.
static inline int mapping_writably_mapped(struct address_space *mapping)
{
    return mapping->i_mmap_writable != 0;
}

static inline gfp_t mapping_gfp_mask(struct address_space *mapping)
{
    return (gfp_t)mapping->flags & __GFP_BITS_MASK;
}

static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask)
{
    m->flags = (m->flags & ~(unsigned long)__GFP_BITS_MASK) | (unsigned long)mask;
}

static inline void mapping_set_error(struct address_space *mapping, int error)
{
    if (unlikely(error)) {
        if (error == -ENOSPC)
            set_bit(AS_ENOSPC, &mapping->flags);
        else
            set_bit(AS_EIO, &mapping->flags);
    }
}

static inline void mapping_set_unevictable(struct address_space *mapping)
{
    set_bit(AS_UNEVICTABLE, &mapping->flags);
}

static inline void mapping_clear_unevictable(struct address_space *mapping)
{
    clear_bit(AS_UNEVICTABLE, &mapping->flags);
}

static inline int mapping_unevictable(struct address_space *mapping)
{
    return mapping && test_bit(AS_UNEVICTABLE, &mapping->flags);
}
