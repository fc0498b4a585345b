#pragma once
// Buffer heads: one block of a page-cache page, its device block number
// and its I/O state. A page's buffers form a ring hung off page_private
// (PG_private set); the block devices' own page caches are the buffer cache.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/bitops.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/mm_types.h>
#include <tovra/page-flags.h>
#include <tovra/fs_mapping.h>
#include <tovra/fs_super.h>
#include <tovra/pagemap.h>
#include <tovra/wait.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>

struct block_device;
struct inode;
struct file;
struct page;
struct address_space;
struct writeback_control;
struct vm_area_struct;
struct vm_fault;
struct super_block;

enum bh_state_bits {
    BH_Uptodate,            // holds valid data
    BH_Dirty,               // must be written back
    BH_Lock,                // locked for I/O
    BH_Req,                 // I/O has been submitted
    BH_Uptodate_Lock,       // unused: the page scans take b_uptodate_lock
    BH_Mapped,              // b_bdev and b_blocknr are valid
    BH_New,                 // freshly allocated on disk
    BH_Async_Read,          // part of a whole-page asynchronous read
    BH_Async_Write,         // part of a whole-page asynchronous write
    BH_Delay,               // reserved, not yet assigned a disk block
    BH_Boundary,            // a discontinuity on disk follows
    BH_Write_EIO,           // a write failed
    BH_Unwritten,           // allocated but not yet written
    BH_Quiet,               // no error messages
    BH_Meta,                // metadata: requests carry REQ_META
    BH_Prio,                // requests carry REQ_PRIO
    BH_Defer_Completion,    // direct-I/O completion goes to a work queue
    BH_PrivateStart,        // first bit for file systems
};

// Buffers per page at the smallest block size.
#define MAX_BUF_PER_PAGE (PAGE_SIZE / 512)

struct buffer_head;
typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

struct buffer_head {
    unsigned long b_state;              // enum bh_state_bits, atomic bit operations only
    struct buffer_head *b_this_page;    // ring of the page's buffers
    struct page *b_page;
    sector_t b_blocknr;                 // in units of b_size; ~0 while unassigned
    size_t b_size;
    char *b_data;                       // kernel address, or the offset for a high page
    struct block_device *b_bdev;
    bh_end_io_t *b_end_io;
    void *b_private;                    // the owner's
    struct list_head b_assoc_buffers;   // on an inode mapping's private_list
    struct address_space *b_assoc_map;  // that mapping, or NULL
    atomic_t b_count;                   // pins the buffer against freeing
    spinlock_t b_uptodate_lock;         // first buffer of a page: completion scans
    spinlock_t b_state_lock;            // for journaling file systems
    spinlock_t b_journal_head_lock;     // for journaling file systems
};

typedef int(get_block_t)(struct inode *inode, sector_t iblock, struct buffer_head *bh_result,
                         int create);

// One test, set and clear accessor per state bit.
#define BUFFER_FNS(bit, name)                                                        \
    static inline void set_buffer_##name(struct buffer_head *bh)                     \
    {                                                                                \
        set_bit(BH_##bit, &bh->b_state);                                             \
    }                                                                                \
    static inline void clear_buffer_##name(struct buffer_head *bh)                   \
    {                                                                                \
        clear_bit(BH_##bit, &bh->b_state);                                           \
    }                                                                                \
    static inline int buffer_##name(const struct buffer_head *bh)                    \
    {                                                                                \
        return test_bit(BH_##bit, &bh->b_state);                                     \
    }

#define TAS_BUFFER_FNS(bit, name)                                                    \
    static inline int test_set_buffer_##name(struct buffer_head *bh)                 \
    {                                                                                \
        return test_and_set_bit(BH_##bit, &bh->b_state);                             \
    }                                                                                \
    static inline int test_clear_buffer_##name(struct buffer_head *bh)               \
    {                                                                                \
        return test_and_clear_bit(BH_##bit, &bh->b_state);                           \
    }

BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Quiet, quiet)
BUFFER_FNS(Meta, meta)
BUFFER_FNS(Prio, prio)
BUFFER_FNS(Defer_Completion, defer_completion)

#define bh_offset(bh) ((unsigned long)(bh)->b_data & ~PAGE_MASK)

#define page_has_buffers(page) PagePrivate(page)
#define page_buffers(page)                                                           \
    ({                                                                               \
        BUG_ON(!PagePrivate(page));                                                  \
        ((struct buffer_head *)page_private(page));                                  \
    })

extern "C" {
extern int buffer_heads_over_limit;
extern unsigned long max_buffer_heads;

void mark_buffer_dirty(struct buffer_head *bh);
void init_buffer(struct buffer_head *bh, bh_end_io_t *handler, void *private_);
void touch_buffer(struct buffer_head *bh);
void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset);
int try_to_free_buffers(struct page *page);
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry);
void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state);
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
void end_buffer_async_write(struct buffer_head *bh, int uptodate);
void end_buffer_read_nobh(struct buffer_head *bh, int uptodate);

// Associated (metadata) buffers of an inode.
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
int inode_has_buffers(struct inode *inode);
void invalidate_inode_buffers(struct inode *inode);
int remove_inode_buffers(struct inode *inode);
int sync_mapping_buffers(struct address_space *mapping);
void unmap_underlying_metadata(struct block_device *bdev, sector_t block);

void mark_buffer_async_write(struct buffer_head *bh);
void __wait_on_buffer(struct buffer_head *bh);
wait_queue_head_t *bh_waitq_head(struct buffer_head *bh);
struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block,
                                     unsigned size);
struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned size);
void __brelse(struct buffer_head *bh);
void __bforget(struct buffer_head *bh);
void __breadahead(struct block_device *bdev, sector_t block, unsigned int size);
struct buffer_head *__bread(struct block_device *bdev, sector_t block, unsigned size);
void invalidate_bh_lrus(void);
struct buffer_head *alloc_buffer_head(gfp_t gfp_flags);
void free_buffer_head(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
void __lock_buffer(struct buffer_head *bh);
void ll_rw_block(int rw, int nr, struct buffer_head *bhs[]);
int sync_dirty_buffer(struct buffer_head *bh);
int __sync_dirty_buffer(struct buffer_head *bh, int rw);
void write_dirty_buffer(struct buffer_head *bh, int rw);
int _submit_bh(int rw, struct buffer_head *bh, unsigned long bio_flags);
int submit_bh(int rw, struct buffer_head *bh);
void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize);
int bh_uptodate_or_lock(struct buffer_head *bh);
int bh_submit_read(struct buffer_head *bh);
void buffer_io_error(struct buffer_head *bh);
int quiet_error(struct buffer_head *bh);

// Page I/O through buffers.
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
int block_write_full_page(struct page *page, get_block_t *get_block,
                          struct writeback_control *wbc);
int block_write_full_page_endio(struct page *page, get_block_t *get_block,
                                struct writeback_control *wbc, bh_end_io_t *handler);
int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
                            struct writeback_control *wbc, bh_end_io_t *handler);
int block_read_full_page(struct page *page, get_block_t *get_block);
void end_buffer_async_read(struct buffer_head *bh, int uptodate);
int block_is_partially_uptodate(struct page *page, read_descriptor_t *desc, unsigned long from);
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                      struct page **pagep, get_block_t *get_block);
int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block);
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                    unsigned copied, struct page *page, void *fsdata);
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos,
                      unsigned len, unsigned copied, struct page *page, void *fsdata);
void page_zero_new_buffers(struct page *page, unsigned from, unsigned to);
int block_commit_write(struct page *page, unsigned from, unsigned to);
int __block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf,
                         get_block_t get_block);
int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf,
                       get_block_t get_block);
int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);

// Extending writes for file systems without holes (fs/block_write.cpp):
// *bytes is the end of the allocated and zeroed data.
int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                     unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block,
                     loff_t *bytes);
int generic_cont_expand_simple(struct inode *inode, loff_t size);
// Writes that keep no buffers on the page: the chain travels in *fsdata.
int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                     struct page **pagep, void **fsdata, get_block_t *get_block);
int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                   unsigned copied, struct page *page, void *fsdata);
int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);
void attach_nobh_buffers(struct page *page, struct buffer_head *head);
sector_t generic_block_bmap(struct address_space *mapping, sector_t block,
                            get_block_t *get_block);
struct buffer_head *create_page_buffers(struct page *page, struct inode *inode,
                                        unsigned int b_state);
void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback);

// Page dirtying for buffer-backed mappings.
int __set_page_dirty_buffers(struct page *page);
void __set_page_dirty(struct page *page, struct address_space *mapping, int warn);

void buffer_init(void);
} // extern "C"

static inline void attach_page_buffers(struct page *page, struct buffer_head *head)
{
    page_cache_get(page);
    SetPagePrivate(page);
    set_page_private(page, (unsigned long)head);
}

static inline void get_bh(struct buffer_head *bh)
{
    atomic_inc(&bh->b_count);
}

static inline void put_bh(struct buffer_head *bh)
{
    smp_mb__before_atomic();
    atomic_dec(&bh->b_count);
}

static inline void brelse(struct buffer_head *bh)
{
    if (bh)
        __brelse(bh);
}

static inline void bforget(struct buffer_head *bh)
{
    if (bh)
        __bforget(bh);
}

static inline int buffer_busy(struct buffer_head *bh)
{
    return atomic_read(&bh->b_count) | (bh->b_state & ((1UL << BH_Dirty) | (1UL << BH_Lock)));
}

// A get_block's result: the block is block of the super block's device.
static inline void map_bh(struct buffer_head *bh, struct super_block *sb, sector_t block)
{
    set_buffer_mapped(bh);
    bh->b_bdev = sb->s_bdev;
    bh->b_blocknr = block;
    bh->b_size = sb->s_blocksize;
}

static inline void wait_on_buffer(struct buffer_head *bh)
{
    if (buffer_locked(bh))
        __wait_on_buffer(bh);
}

static inline int trylock_buffer(struct buffer_head *bh)
{
    return likely(!test_and_set_bit_lock(BH_Lock, &bh->b_state));
}

static inline void lock_buffer(struct buffer_head *bh)
{
    if (!trylock_buffer(bh))
        __lock_buffer(bh);
}

// The fault result of a page_mkwrite error.
static inline int block_page_mkwrite_return(int err)
{
    if (err == 0)
        return VM_FAULT_LOCKED;
    if (err == -EFAULT)
        return VM_FAULT_NOPAGE;
    if (err == -ENOMEM)
        return VM_FAULT_OOM;
    if (err == -EAGAIN)
        return VM_FAULT_RETRY;
    return VM_FAULT_SIGBUS;
}

// log2 of a block size (a power of two).
static inline unsigned int blksize_bits(unsigned int size)
{
    return (unsigned int)__fls(size);
}

static inline struct buffer_head *getblk_unmovable(struct block_device *bdev, sector_t block,
                                                   unsigned size)
{
    return __getblk(bdev, block, size);
}
