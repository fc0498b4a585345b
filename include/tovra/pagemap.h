#pragma once
// The page cache: lookup, insertion and removal of file pages, the page
// lock and page bit waits, writeback of ranges, the generic buffered read
// and write paths, file faults and truncation.
#include <tovra/types.h>
#include <tovra/fs_mapping.h>
#include <tovra/mm_types.h>
#include <tovra/page-flags.h>
#include <tovra/bitops.h>
#include <tovra/mm.h>
#include <tovra/wait.h>

struct file;
struct inode;
struct kiocb;
struct mm_struct;
struct vm_area_struct;
struct vm_fault;
struct vm_operations_struct;
struct pagevec;

#define PAGE_CACHE_SHIFT    PAGE_SHIFT
#define PAGE_CACHE_SIZE     PAGE_SIZE
#define PAGE_CACHE_MASK     PAGE_MASK

// Page indices are 32-bit: bytes from here on lie in no page of any cache.
static constexpr loff_t pagecache_reach = (loff_t)1 << (32 + PAGE_CACHE_SHIFT);

// Position of an iovec walk.
struct iov_iter {
    const struct iovec *iov;    // current segment
    unsigned long nr_segs;      // segments left, the current one included
    size_t iov_offset;          // bytes consumed of the current segment
    size_t count;               // bytes left in all segments
};

typedef int filler_t(void *data, struct page *page);

extern "C" {
// Lookup: lockless; a returned page carries a new reference.
struct page *find_get_page(struct address_space *mapping, pgoff_t offset);
struct page *find_lock_page(struct address_space *mapping, pgoff_t offset);
struct page *find_or_create_page(struct address_space *mapping, pgoff_t index, gfp_t gfp_mask);
struct page *grab_cache_page_nowait(struct address_space *mapping, pgoff_t index);
struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index,
                                         unsigned flags);
unsigned find_get_pages(struct address_space *mapping, pgoff_t start, unsigned int nr_pages,
                        struct page **pages);
unsigned find_get_pages_contig(struct address_space *mapping, pgoff_t index,
                               unsigned int nr_pages, struct page **pages);
unsigned find_get_pages_tag(struct address_space *mapping, pgoff_t *index, int tag,
                            unsigned int nr_pages, struct page **pages);
unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
                        unsigned nr_pages);
unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping,
                            pgoff_t *index, int tag, unsigned nr_pages);

// Insertion and removal.
[[nodiscard]] int add_to_page_cache_locked(struct page *page, struct address_space *mapping,
                                           pgoff_t offset, gfp_t gfp_mask);
[[nodiscard]] int add_to_page_cache_lru(struct page *page, struct address_space *mapping,
                                        pgoff_t offset, gfp_t gfp_mask);
void __delete_from_page_cache(struct page *page);
void delete_from_page_cache(struct page *page);
int replace_page_cache_page(struct page *old_page, struct page *new_page, gfp_t gfp_mask);
int try_to_release_page(struct page *page, gfp_t gfp_mask);

// Page lock and bit waits.
void __lock_page(struct page *page);
int __lock_page_killable(struct page *page);
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
int sleep_on_page(void *word);
int sleep_on_page_killable(void *word);
void unlock_page(struct page *page);
void end_page_writeback(struct page *page);
void wait_on_page_bit(struct page *page, int bit_nr);
int wait_on_page_bit_killable(struct page *page, int bit_nr);
void add_page_wait_queue(struct page *page, wait_queue_t *waiter);
wait_queue_head_t *page_waitqueue(struct page *page);

// Writeback of ranges and latched errors.
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end,
                               int sync_mode);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_flush(struct address_space *mapping);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait(struct address_space *mapping);
int filemap_write_and_wait(struct address_space *mapping);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int filemap_check_errors(struct address_space *mapping);

// iovec helpers.
int generic_segment_checks(const struct iovec *iov, unsigned long *nr_segs, size_t *count,
                           int access_flags);
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i,
                                      unsigned long offset, size_t bytes);
size_t iov_iter_copy_from_user(struct page *page, struct iov_iter *i, unsigned long offset,
                               size_t bytes);
void iov_iter_advance(struct iov_iter *i, size_t bytes);
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
                          unsigned len, unsigned flags, struct page **pagep, void **fsdata);
int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos,
                        unsigned len, unsigned copied, struct page *page, void *fsdata);

// Buffered and direct read and write.
ssize_t generic_file_aio_read(struct kiocb *iocb, const struct iovec *iov,
                              unsigned long nr_segs, loff_t pos);
int file_read_actor(read_descriptor_t *desc, struct page *page, unsigned long offset,
                    unsigned long size);
// A file system's loop that reads pages from *ppos for one segment.
typedef void (*file_read_fn)(struct file *filp, loff_t *ppos, read_descriptor_t *desc,
                             read_actor_t actor);
ssize_t file_read_segments(struct file *filp, loff_t *ppos, const struct iovec *iov,
                           unsigned long nr_segs, size_t done, file_read_fn read);
int generic_write_checks(struct file *file, loff_t *pos, size_t *count, int isblk);
ssize_t generic_file_buffered_write(struct kiocb *iocb, const struct iovec *iov,
                                    unsigned long nr_segs, loff_t pos, loff_t *ppos,
                                    size_t count, ssize_t written);
ssize_t generic_file_direct_write(struct kiocb *iocb, const struct iovec *iov,
                                  unsigned long *nr_segs, loff_t pos, loff_t *ppos,
                                  size_t count, size_t ocount);
ssize_t __generic_file_aio_write(struct kiocb *iocb, const struct iovec *iov,
                                 unsigned long nr_segs, loff_t *ppos);
ssize_t generic_file_aio_write(struct kiocb *iocb, const struct iovec *iov,
                               unsigned long nr_segs, loff_t pos);

// Single pages through the cache.
struct page *read_cache_page_async(struct address_space *mapping, pgoff_t index,
                                   filler_t *filler, void *data);
struct page *read_cache_page(struct address_space *mapping, pgoff_t index, filler_t *filler,
                             void *data);
struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);

// File mappings.
extern const struct vm_operations_struct generic_file_vm_ops;
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);
int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf);
// A file entry for pgoff, pgoff + 1, ... in each slot of [addr, addr + size)
// of a non-linear region; 0 or -ENOMEM (earlier slots stay).
int generic_file_remap_pages(struct vm_area_struct *vma, unsigned long addr, unsigned long size,
                             pgoff_t pgoff);

// Truncation and invalidation.
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
int truncate_inode_page(struct address_space *mapping, struct page *page);
void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
void cancel_dirty_page(struct page *page, unsigned int account_size);
int generic_error_remove_page(struct address_space *mapping, struct page *page);
int invalidate_inode_page(struct page *page);
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start,
                                       pgoff_t end);
int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2(struct address_space *mapping);
}

// The key of a page in its mapping's tree: a swap-cache page is filed
// under its swap entry.
static inline pgoff_t page_index(struct page *page)
{
    if (unlikely(PageSwapCache(page)))
        return page_private(page);
    return page->index;
}

// PG_readahead shares its bit with PG_reclaim: reclaim only marks pages
// under writeback, readahead only pages that are not.
static inline int PageReadahead(const struct page *page) { return PageReclaim(page); }
static inline void SetPageReadahead(struct page *page) { SetPageReclaim(page); }
static inline void ClearPageReadahead(struct page *page) { ClearPageReclaim(page); }
static inline int TestClearPageReadahead(struct page *page) { return TestClearPageReclaim(page); }

static inline int trylock_page(struct page *page)
{
    return !test_and_set_bit_lock(PG_locked, &page->flags);
}

static inline void lock_page(struct page *page)
{
    if (!trylock_page(page))
        __lock_page(page);
}

// 0 with the lock held, or -EINTR.
static inline int lock_page_killable(struct page *page)
{
    if (!trylock_page(page))
        return __lock_page_killable(page);
    return 0;
}

// 1 with the lock held; 0 as __lock_page_or_retry tells.
static inline int lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
    return trylock_page(page) || __lock_page_or_retry(page, mm, flags);
}

static inline void wait_on_page_locked(struct page *page)
{
    if (PageLocked(page))
        wait_on_page_bit(page, PG_locked);
}

static inline void wait_on_page_writeback(struct page *page)
{
    if (PageWriteback(page))
        wait_on_page_bit(page, PG_writeback);
}

static inline struct page *grab_cache_page(struct address_space *mapping, pgoff_t index)
{
    return find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
}

// Page index of a file position and back.
static inline pgoff_t page_index_of(loff_t pos)
{
    return (pgoff_t)(pos >> PAGE_CACHE_SHIFT);
}

// File page index of a user address in a linear region.
static inline pgoff_t linear_page_index(struct vm_area_struct *vma, unsigned long address)
{
    return ((address - vma->vm_start) >> PAGE_CACHE_SHIFT) + vma->vm_pgoff;
}

static inline loff_t page_offset(struct page *page)
{
    return ((loff_t)page->index) << PAGE_CACHE_SHIFT;
}

static inline void iov_iter_init(struct iov_iter *i, const struct iovec *iov,
                                 unsigned long nr_segs, size_t count, size_t written)
{
    i->iov = iov;
    i->nr_segs = nr_segs;
    i->iov_offset = 0;
    i->count = count + written;
    iov_iter_advance(i, written);
}

static inline size_t iov_iter_count(const struct iov_iter *i)
{
    return i->count;
}

static inline void page_cache_get(struct page *page)
{
    get_page(page);
}

static inline void page_cache_release(struct page *page)
{
    put_page(page);
}
