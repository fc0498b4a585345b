// splice, tee and vmsplice: data moves between pipes and files as page
// references in pipe buffers rather than through user memory; the pipe
// buffer kinds of spliced pages; the file kinds' splice operations.
#include <tovra/fs.h>
#include <tovra/splice.h>
#include <tovra/pagemap.h>
#include <tovra/fs_readahead.h>
#include <tovra/highmem.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/swap.h>
#include <tovra/uaccess.h>
#include <tovra/uio.h>
#include <tovra/poll.h>
#include <tovra/writeback.h>
#include <tovra/syscalls.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include "file_internal.h"

namespace {

// sendpage flags of a socket.
constexpr int MSG_MORE_FLAG = 0x8000;
// Passed by pipe_to_sendpage when another pipe buffer of the same request follows the current
// page.
constexpr int MSG_SENDPAGE_NOTLAST_FLAG = 0x20000;

// The ring slot of index i (a count from some slot, wrapped).
inline unsigned int pipe_slot(const struct pipe_inode_info *pipe, unsigned int i)
{
    // The mask wraps correctly only while the buffer count is a power of two. With 16 buffers,
    // curbuf 14 and 3 in use, the next free slot is 17 & 15 = 1.
    return i & (pipe->buffers - 1);
}

// Both pipes locked (lower address first) for the scope.
class pipe_double_guard {
public:
    // The two pipes must differ, since one pipe's lock cannot be taken twice; do_splice and
    // sys_tee refuse equal pipes before a guard is made.
    pipe_double_guard(struct pipe_inode_info *a, struct pipe_inode_info *b) : a_(a), b_(b)
    {
        pipe_double_lock(a, b);
    }
    ~pipe_double_guard()
    {
        pipe_unlock(a_);
        pipe_unlock(b_);
    }
    // A copy would unlock both pipes a second time in its destructor.
    pipe_double_guard(const pipe_double_guard &) = delete;
    pipe_double_guard &operator=(const pipe_double_guard &) = delete;
private:
    struct pipe_inode_info *a_, *b_;
};

} // namespace

extern "C" {

// ---- pipe buffers of spliced pages ---------------------------------------------------------

static int page_cache_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    // A file page may enter the pipe while its read is still running. The reader holds the page
    // lock until it is done, so taking the lock waits for it, and the state is then tested again:
    // up to date gives 0, still not up to date means the read failed.
    struct page *page = buf->page;
    if (PageUptodate(page))
        return 0;
    lock_page(page);
    int err = 0;
    if (!page->mapping)
        err = -ENODATA;             // truncated meanwhile: the drain ends quietly
    else if (!PageUptodate(page))
        err = -EIO;
    unlock_page(page);
    return err;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    put_page(buf->page);
    // The flag describes the page just given up and must not stay in the slot.
    buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// On success returns 0 with the page out of the page cache and still locked for the new owner. On
// refusal returns 1 with the page unlocked and still usable as a shared page.
static int page_cache_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    lock_page(page);
    if (struct address_space *mapping = page->mapping) {
        WARN_ON(!PageUptodate(page));
        // The page may not change hands while it is being written to disk or while the
        // filesystem's private data hangs on it, so both are dealt with before it leaves the
        // mapping.
        wait_on_page_writeback(page);
        if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL)) {
            unlock_page(page);
            return 1;
        }
        if (remove_mapping(mapping, page)) {
            buf->flags |= PIPE_BUF_FLAG_LRU;
            return 0;
        }
    }
    unlock_page(page);
    return 1;
}

static int user_page_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    // Without the gift flag the pages still belong to the process that spliced them in, so a taker
    // has to copy.
    if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
        return 1;
    buf->flags |= PIPE_BUF_FLAG_LRU;
    return generic_pipe_buf_steal(pipe, buf);
}

static int generic_pipe_buf_nosteal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    return 1;
}

} // extern "C"

namespace {

// The spliced-page tables differ only in how a buffer is confirmed,
// released and stolen; none merges writes.
constexpr struct pipe_buf_operations spliced_buf_ops(
    int (*confirm)(struct pipe_inode_info *, struct pipe_buffer *),
    void (*release)(struct pipe_inode_info *, struct pipe_buffer *),
    int (*steal)(struct pipe_inode_info *, struct pipe_buffer *))
{
    // The leading 0 is the merge field. Map, unmap and get are shared by all four tables; the
    // arguments fill the places between them in the order the structure declares.
    return { 0, generic_pipe_buf_map, generic_pipe_buf_unmap, confirm, release, steal,
             generic_pipe_buf_get };
}

} // namespace

extern "C" {

const struct pipe_buf_operations page_cache_pipe_buf_ops = spliced_buf_ops(
    page_cache_pipe_buf_confirm, page_cache_pipe_buf_release, page_cache_pipe_buf_steal);
// User pages are complete when they enter the pipe and need no waiting confirm. They share the
// page-cache release, which also clears the LRU flag that their steal sets.
const struct pipe_buf_operations user_page_pipe_buf_ops = spliced_buf_ops(
    generic_pipe_buf_confirm, page_cache_pipe_buf_release, user_page_pipe_buf_steal);
const struct pipe_buf_operations default_pipe_buf_ops = spliced_buf_ops(
    generic_pipe_buf_confirm, generic_pipe_buf_release, generic_pipe_buf_steal);
const struct pipe_buf_operations nosteal_pipe_buf_ops = spliced_buf_ops(
    generic_pipe_buf_confirm, generic_pipe_buf_release, generic_pipe_buf_nosteal);
EXPORT_SYMBOL(nosteal_pipe_buf_ops);

// ---- filling a pipe ------------------------------------------------------------------------

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
    // Kept aside because nr_pages is counted down as pages go in; the loop at the end needs the
    // original number. The descriptor must hold at least one page, since the count is tested only
    // after the first was taken.
    unsigned int spd_pages = (unsigned int)spd->nr_pages;
    unsigned int page_nr = 0;
    bool do_wakeup = false;
    ssize_t ret = 0;

    pipe_lock(pipe);
    for (;;) {
        // Checked again on each round, because the last reader can close while this task sleeps
        // for room. Bytes already queued are reported in preference to -EPIPE.
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (pipe->nrbufs < pipe->buffers) {
            // The first free slot lies nrbufs places after the oldest buffer. The page reference
            // moves from the descriptor into the slot, and the slot's release drops it later.
            struct pipe_buffer *buf = pipe->bufs + pipe_slot(pipe, pipe->curbuf + pipe->nrbufs);
            buf->page = spd->pages[page_nr];
            buf->offset = spd->partial[page_nr].offset;
            buf->len = spd->partial[page_nr].len;
            buf->private_ = spd->partial[page_nr].private_;
            buf->ops = spd->ops;
            buf->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
            pipe->nrbufs++;
            page_nr++;
            ret += buf->len;
            // A task's private pipe has no files, so there is nobody to wake.
            if (pipe->files)
                do_wakeup = true;
            if (!--spd->nr_pages)
                break;
            // A pipe that became full after at least one page ends the call with a short count
            // instead of a wait.
            if (pipe->nrbufs < pipe->buffers)
                continue;
            break;
        }
        // Reached only before the first page went in, as filling the last slot leaves the loop.
        // Any nonzero result ends the call.
        if (int err = pipe_wait_room(pipe, spd->flags & SPLICE_F_NONBLOCK, &do_wakeup); err) {
            if (!ret)
                ret = err;
            break;
        }
    }
    pipe_unlock(pipe);

    // The readers are woken after the unlock, so they do not run straight into the held lock.
    if (do_wakeup)
        wakeup_pipe_readers(pipe);
    // Pages that found no slot are given back here. With 5 pages and 3 free slots, pages 3 and 4
    // are released and the first three lengths are returned. Callers therefore own no page of the
    // descriptor after this call.
    while (page_nr < spd_pages)
        spd->spd_release(spd, page_nr++);
    return ret;
}
EXPORT_SYMBOL_GPL(splice_to_pipe);

void spd_release_page(struct splice_pipe_desc *spd, unsigned int i)
{
    put_page(spd->pages[i]);
}

// The stack arrays of 16 describe a default pipe; a bigger one gets both
// arrays sized to it.
int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
    // Read once and without the pipe lock, as the pipe can be resized at any moment. The
    // descriptor keeps this value as its capacity, and the fill loops go by it, not by the pipe.
    unsigned int buffers = READ_ONCE(pipe->buffers);
    spd->nr_pages_max = buffers;
    if (buffers <= PIPE_DEF_SPD_PAGES)
        return 0;
    spd->pages = (struct page **)kmalloc(buffers * sizeof(struct page *), GFP_KERNEL);
    spd->partial = (struct partial_page *)kmalloc(buffers * sizeof(struct partial_page),
                                                  GFP_KERNEL);
    if (spd->pages && spd->partial)
        return 0;
    // One of the two may have succeeded, and kfree accepts null. Nothing is left to shrink after
    // -ENOMEM, so callers return without calling splice_shrink_spd.
    kfree(spd->pages);
    kfree(spd->partial);
    return -ENOMEM;
}

void splice_shrink_spd(struct splice_pipe_desc *spd)
{
    // The capacity tells whether the arrays came from kmalloc: splice_grow_spd replaces the stack
    // arrays exactly when it exceeds the default.
    if (spd->nr_pages_max <= PIPE_DEF_SPD_PAGES)
        return;
    kfree(spd->pages);
    kfree(spd->partial);
}

// Cuts one page's share to the file size and returns 0 for a page or offset past it. On the last
// page *len is cut as well, so that a caller subtracting the result reaches 0 and stops.
unsigned int splice_page_bytes(struct inode *inode, pgoff_t index, unsigned int loff,
                               unsigned int this_len, size_t *len)
{
    loff_t isize = i_size_read(inode);
    if (unlikely(!isize))
        return 0;
    // For a size of 10000 the last index is 9999 >> 12 = 2. Using size - 1 keeps an exact multiple
    // such as 8192 on page 1 instead of naming an empty page 2.
    pgoff_t end_index = (pgoff_t)((isize - 1) >> PAGE_CACHE_SHIFT);
    if (unlikely(index > end_index))
        return 0;
    if (end_index == index) {
        // The bytes in use on the last page, 1 to a full page: (9999 & 4095) + 1 = 1808 for a size
        // of 10000.
        unsigned int plen = (unsigned int)(((isize - 1) & (PAGE_CACHE_SIZE - 1)) + 1);
        if (plen <= loff)
            return 0;
        this_len = min(this_len, plen - loff);
        *len = this_len;
    }
    return this_len;
}

} // extern "C"

namespace {

// A descriptor with its stack arrays; grown to the pipe's size on use.
struct spd_stack {
    struct page *pages[PIPE_DEF_SPD_PAGES];
    struct partial_page partial[PIPE_DEF_SPD_PAGES];
    struct splice_pipe_desc spd;

    // The descriptor points into this object's own arrays, so it must stay where it was built; a
    // copy would still point at the first object's arrays.
    spd_stack(const struct pipe_buf_operations *ops, unsigned int flags)
        : spd{ pages, partial, 0, PIPE_DEF_SPD_PAGES, flags, ops, spd_release_page }
    {
    }
};

} // namespace

extern "C" {

// ---- reading page-cache files into a pipe --------------------------------------------------

static ssize_t __generic_file_splice_read(struct file *in, loff_t *ppos,
                                          struct pipe_inode_info *pipe, size_t len,
                                          unsigned int flags)
{
    struct address_space *mapping = in->f_mapping;
    spd_stack st(&page_cache_pipe_buf_ops, flags);
    struct splice_pipe_desc &spd = st.spd;

    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;

    pgoff_t index = (pgoff_t)(*ppos >> PAGE_CACHE_SHIFT);
    unsigned int loff = (unsigned int)(*ppos & (PAGE_CACHE_SIZE - 1));
    // Position 5000 and length 10000 give index 1, loff 904 and (10000 + 904 + 4095) >> 12 = 3
    // pages, which are pages 1 to 3. The pipe's capacity may then lower the number.
    unsigned int req_pages = (unsigned int)((len + loff + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
    unsigned int nr_pages = min(req_pages, spd.nr_pages_max);
    int error = 0;

    // Takes a reference on each page found and stops at the first gap, so spd.pages is filled
    // without holes and index moves on to that gap.
    spd.nr_pages = (int)find_get_pages_contig(mapping, index, nr_pages, spd.pages);
    index += (pgoff_t)spd.nr_pages;
    if ((unsigned int)spd.nr_pages < nr_pages)
        page_cache_sync_readahead(mapping, &in->f_ra, in, index,
                                  req_pages - (unsigned int)spd.nr_pages);

    // Fills the remaining places one by one, whether readahead has put the page in the cache or
    // not.
    while ((unsigned int)spd.nr_pages < nr_pages) {
        struct page *page = find_get_page(mapping, index);
        if (!page) {
            page = alloc_pages(mapping_gfp_mask(mapping) | __GFP_COLD, 0);
            if (!page) {
                error = -ENOMEM;
                break;
            }
            error = add_to_page_cache_lru(page, mapping, index, mapping_gfp_mask(mapping));
            if (unlikely(error)) {
                // The page was not inserted. With -EEXIST another task added one at this index
                // first, and the next round looks that page up; other errors end the collection.
                put_page(page);
                if (error == -EEXIST)
                    continue;
                break;
            }
            // The page was inserted locked and not yet up to date. The second loop locks it again
            // to read it, so the lock is not kept across the collection of the others.
            unlock_page(page);
        }
        spd.pages[spd.nr_pages++] = page;
        index++;
    }

    // Not one page: the failure, never an end of file.
    if (!spd.nr_pages) {
        splice_shrink_spd(&spd);
        return error;
    }

    // Bring every page up to date and record its part.
    index = (pgoff_t)(*ppos >> PAGE_CACHE_SHIFT);
    unsigned int page_nr = 0;
    error = 0;
    // Pages are prepared in file order, and page_nr counts those ready. Leaving the loop early
    // keeps the pages before page_nr valid for the pipe.
    while (len && page_nr < (unsigned int)spd.nr_pages) {
        unsigned int this_len = (unsigned int)min(len, (size_t)(PAGE_CACHE_SIZE - loff));
        struct page *page = spd.pages[page_nr];

        // A marked page means the reader has come near the end of what was read ahead, so the next
        // stretch is started now.
        if (PageReadahead(page))
            page_cache_async_readahead(mapping, &in->f_ra, in, page, index, req_pages - page_nr);

        if (!PageUptodate(page)) {
            lock_page(page);
            // Truncated or invalidated meanwhile: get it afresh.
            if (!page->mapping) {
                unlock_page(page);
                page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
                if (!page) {
                    error = -ENOMEM;
                    break;
                }
                // The stale page's reference is dropped only once its replacement is in hand. If
                // that fails, the old page stays in the array and the cleanup below releases it.
                put_page(spd.pages[page_nr]);
                spd.pages[page_nr] = page;
            }
            // Another task may have finished the read while this one waited for the page lock.
            if (PageUptodate(page)) {
                unlock_page(page);
            } else if (unlikely(!mapping->a_ops->readpage)) {
                unlock_page(page);
                error = -EINVAL;
                break;
            } else {
                // Starts the read and need not wait for it; page_cache_pipe_buf_confirm waits when
                // the buffer is drained.
                error = mapping->a_ops->readpage(in, page);
                if (unlikely(error)) {
                    // This is a positive code, not an errno, and would pass for a byte count if it
                    // were returned.
                    if (error == AOP_TRUNCATED_PAGE)
                        error = 0;
                    break;
                }
            }
        }

        // The size, read after the page is there, bounds what it offers.
        this_len = splice_page_bytes(mapping->host, index, loff, this_len, &len);
        if (!this_len)
            break;
        spd.partial[page_nr].offset = loff;
        spd.partial[page_nr].len = this_len;
        spd.partial[page_nr].private_ = 0;
        len -= this_len;
        // Only the first page can begin in the middle.
        loff = 0;
        page_nr++;
        index++;
    }

    // References on pages that were collected but not prepared are dropped here; those before
    // page_nr are left for splice_to_pipe to consume.
    for (unsigned int i = page_nr; i < (unsigned int)spd.nr_pages; i++)
        put_page(spd.pages[i]);
    spd.nr_pages = (int)page_nr;
    in->f_ra.prev_pos = (loff_t)index << PAGE_CACHE_SHIFT;

    // Pages ready before a failure still go in: progress beats the error.
    ssize_t ret = error;
    // splice_to_pipe needs at least one page, so with none ready the error stands alone.
    if (page_nr)
        ret = splice_to_pipe(pipe, &spd);
    splice_shrink_spd(&spd);
    return ret;
}

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
                                 size_t len, unsigned int flags)
{
    loff_t isize = i_size_read(in->f_mapping->host);
    // The length is cut to what the file still holds: at position 9000 of 10000 a request for 4096
    // becomes 1000.
    if (unlikely(*ppos >= isize))
        return 0;
    if ((loff_t)len > isize - *ppos)
        len = (size_t)(isize - *ppos);

    ssize_t ret = __generic_file_splice_read(in, ppos, pipe, len, flags);
    // The position moves by the bytes that entered the pipe, which may be fewer than were asked
    // for.
    if (ret > 0) {
        *ppos += ret;
        if (!(in->f_flags & O_NOATIME))
            touch_atime(&in->f_path);
    }
    return ret;
}
EXPORT_SYMBOL(generic_file_splice_read);

// vfs_readv of kernel buffers.
static ssize_t kernel_readv(struct file *file, const struct iovec *vec, unsigned long vlen,
                            loff_t pos)
{
    // Lifts the user address limit for the scope, so that the vector and the buffers it names may
    // be kernel memory.
    kernel_ds_guard g;
    return vfs_readv(file, user_ptr<const struct iovec>((unsigned long)vec), vlen, &pos);
}

// The position is a by-value parameter. A caller writing several pieces has to advance its own by
// the result.
ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos)
{
    kernel_ds_guard g;
    return vfs_write(file, user_ptr<const char>((unsigned long)buf), count, &pos);
}
EXPORT_SYMBOL(kernel_write);

ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
                                 size_t len, unsigned int flags)
{
    spd_stack st(&default_pipe_buf_ops, flags);
    struct splice_pipe_desc &spd = st.spd;
    struct iovec iov_stack[PIPE_DEF_SPD_PAGES];
    struct iovec *vec = iov_stack;
    ssize_t res;

    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;
    // The vector follows the descriptor: one entry for each page the pipe can take. On failure the
    // jump passes over the page cleanup, as no page exists yet.
    if (spd.nr_pages_max > PIPE_DEF_SPD_PAGES) {
        vec = (struct iovec *)kmalloc(spd.nr_pages_max * sizeof(struct iovec), GFP_KERNEL);
        if (!vec) {
            res = -ENOMEM;
            goto shrink;
        }
    }

    {
        // The first page gets only the bytes up to the next page boundary of the file, so later
        // pages line up with it. Position 5000 and length 10000 give parts of 3192, 4096 and 2712
        // bytes.
        size_t offset = (size_t)(*ppos & ~PAGE_MASK);
        unsigned long nr_pages = min((unsigned long)((len + offset + PAGE_SIZE - 1) >> PAGE_SHIFT),
                                     (unsigned long)spd.nr_pages_max);
        for (unsigned long i = 0; i < nr_pages && len; i++) {
            struct page *page = alloc_page(GFP_USER);
            if (!page) {
                res = -ENOMEM;
                goto err;
            }
            size_t this_len = min(len, PAGE_SIZE - offset);
            vec[i].iov_base = user_ptr<void>((unsigned long)page_address(page));
            vec[i].iov_len = this_len;
            spd.pages[i] = page;
            // Counted as soon as the page is stored, so the error path frees exactly the pages
            // allocated so far.
            spd.nr_pages++;
            len -= this_len;
            offset = 0;
        }

        res = kernel_readv(in, vec, (unsigned long)spd.nr_pages, *ppos);
        // An end of file takes the same way as an error: the pages hold nothing, all are freed and
        // res is returned as it is.
        if (res <= 0)
            goto err;

        // Spreads the bytes read over the pages in order. A result of 4000 on parts of 3192, 4096
        // and 2712 keeps 3192 and 808 and frees the third page.
        size_t left = (size_t)res;
        int kept = 0;
        for (int i = 0; i < spd.nr_pages; i++) {
            size_t this_len = min(vec[i].iov_len, left);
            if (!this_len) {
                __free_page(spd.pages[i]);
                continue;
            }
            spd.pages[kept] = spd.pages[i];
            // The data starts at the beginning of each page even if the file position did not,
            // because iov_base was the page's own address.
            spd.partial[kept].offset = 0;
            spd.partial[kept].len = (unsigned int)this_len;
            spd.partial[kept].private_ = 0;
            kept++;
            left -= this_len;
        }
        spd.nr_pages = kept;

        res = splice_to_pipe(pipe, &spd);
        // Advanced by what the pipe accepted, not by what was read, so pages that found no slot
        // are read again by the next call.
        if (res > 0)
            *ppos += res;
    }
    // The pages belong to the pipe or are already released, so the loop under err must not touch
    // them.
    goto out;

err:
    for (int i = 0; i < spd.nr_pages; i++)
        put_page(spd.pages[i]);
out:
    if (vec != iov_stack)
        kfree(vec);
shrink:
    splice_shrink_spd(&spd);
    return res;
}
EXPORT_SYMBOL(default_file_splice_read);

// ---- draining a pipe -----------------------------------------------------------------------

void splice_from_pipe_begin(struct splice_desc *sd)
{
    // Resets what one drain accumulates. The order is begin, then next and feed in turn, then end,
    // with the pipe locked throughout by the caller.
    sd->num_spliced = 0;
    sd->need_wakeup = false;
}
EXPORT_SYMBOL(splice_from_pipe_begin);

// Returns 1 when a buffer is there, 0 when the drain should end, or a negative error. A signal or
// the nonblocking flag matters only while the pipe is empty.
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
    while (!pipe->nrbufs) {
        if (!pipe->writers)
            return 0;
        // Something was already moved and no writer stands ready, so the caller gets its short
        // count instead of waiting for more.
        if (!pipe->waiting_writers && sd->num_spliced)
            return 0;
        if (sd->flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending_flag(current))
            return -ERESTARTSYS;
        // Slots freed earlier have not been announced yet. Sleeping without this wakeup could
        // leave the writers waiting for room while this task waits for them.
        if (sd->need_wakeup) {
            wakeup_pipe_writers(pipe);
            sd->need_wakeup = false;
        }
        pipe_wait(pipe);
    }
    return 1;
}
EXPORT_SYMBOL(splice_from_pipe_next);

// Hands buffers to the actor until the request is met or the pipe is empty. Returns 1 if more is
// wanted and the pipe ran dry, so that the caller goes back to splice_from_pipe_next; 0 ends the
// drain.
int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd,
                          splice_actor *actor)
{
    while (pipe->nrbufs) {
        struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
        const struct pipe_buf_operations *ops = buf->ops;

        sd->len = buf->len;
        // A request of 6000 over two full pages takes 4096 and then 1904; the second buffer stays
        // with its offset moved and 2192 bytes left.
        if (sd->len > sd->total_len)
            sd->len = (unsigned int)sd->total_len;

        int ret = ops->confirm(pipe, buf);
        if (unlikely(ret)) {
            // The file page was truncated while in the pipe. This ends the drain like an end of
            // data.
            if (ret == -ENODATA)
                ret = 0;
            return ret;
        }
        // The actor returns how many bytes it took, possibly fewer than sd->len. The buffer then
        // stays at the front and is offered again from its new offset.
        ret = actor(pipe, buf, sd);
        if (ret <= 0)
            return ret;

        buf->offset += (unsigned int)ret;
        buf->len -= (unsigned int)ret;
        sd->num_spliced += (size_t)ret;
        sd->len -= (unsigned int)ret;
        sd->pos += ret;
        sd->total_len -= (size_t)ret;

        if (!buf->len) {
            // A null ops marks the slot as empty, which splice_direct_to_actor relies on when it
            // cleans up. The table was saved above because release is still called through it.
            buf->ops = nullptr;
            ops->release(pipe, buf);
            pipe->curbuf = pipe_slot(pipe, pipe->curbuf + 1);
            pipe->nrbufs--;
            if (pipe->files)
                sd->need_wakeup = true;
        }
        if (!sd->total_len)
            return 0;
    }
    return 1;
}
EXPORT_SYMBOL(splice_from_pipe_feed);

void splice_from_pipe_end(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
    // Wakes writers for slots freed since the last wakeup; those freed before a sleep were
    // announced by splice_from_pipe_next.
    if (sd->need_wakeup)
        wakeup_pipe_writers(pipe);
}
EXPORT_SYMBOL(splice_from_pipe_end);

ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd,
                           splice_actor *actor)
{
    int ret;
    splice_from_pipe_begin(sd);
    do {
        ret = splice_from_pipe_next(pipe, sd);
        if (ret > 0)
            ret = splice_from_pipe_feed(pipe, sd, actor);
    } while (ret > 0);
    splice_from_pipe_end(pipe, sd);
    // Bytes already moved hide a later error, since they have left the pipe and must be reported.
    return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}
EXPORT_SYMBOL(__splice_from_pipe);

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
                         size_t len, unsigned int flags, splice_actor *actor)
{
    struct splice_desc sd = {};
    sd.total_len = len;
    sd.flags = flags;
    // Works on a copy of the position. Advancing *ppos is left to the caller, as in
    // default_file_splice_write.
    sd.pos = *ppos;
    sd.u.file = out;

    pipe_lock(pipe);
    ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
    pipe_unlock(pipe);
    return ret;
}
EXPORT_SYMBOL(splice_from_pipe);

// ---- actors --------------------------------------------------------------------------------

int pipe_to_file(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
    struct file *file = sd->u.file;
    struct address_space *mapping = file->f_mapping;
    unsigned int offset = (unsigned int)(sd->pos & ~PAGE_CACHE_MASK);
    unsigned int this_len = sd->len;
    // One call stays within one page of the file. At position 5000 a 4096-byte buffer gives 3192
    // bytes now, and the feed loop calls again for the other 904.
    if (this_len + offset > PAGE_CACHE_SIZE)
        this_len = PAGE_CACHE_SIZE - offset;

    struct page *page;
    void *fsdata;
    int ret = pagecache_write_begin(file, mapping, sd->pos, this_len, AOP_FLAG_UNINTERRUPTIBLE,
                                    &page, &fsdata);
    if (unlikely(ret))
        return ret;
    // If the file's page is the buffer's own page, the data is already in place and copying would
    // be pointless.
    if (buf->page != page) {
        // Both mappings are atomic, so nothing between them may sleep, and they are undone in
        // reverse order.
        char *src = (char *)buf->ops->map(pipe, buf, 1);
        char *dst = (char *)kmap_atomic(page);
        memcpy(dst + offset, src + buf->offset, this_len);
        kunmap_atomic(dst);
        buf->ops->unmap(pipe, buf, src);
    }
    return pagecache_write_end(file, mapping, sd->pos, this_len, this_len, page, fsdata);
}
EXPORT_SYMBOL(pipe_to_file);

int write_pipe_buf(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
    // The feed loop advances sd->pos by the result; letting the write move it too would count the
    // bytes twice.
    loff_t tmp = sd->pos;
    // Mapped without the atomic flag, because the write below may sleep.
    char *data = (char *)buf->ops->map(pipe, buf, 0);
    ssize_t ret = __kernel_write(sd->u.file, data + buf->offset, sd->len, &tmp);
    buf->ops->unmap(pipe, buf, data);
    return (int)ret;
}

int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf,
                     struct splice_desc *sd)
{
    struct file *file = sd->u.file;
    if (!file->f_op->sendpage)
        return -EINVAL;
    loff_t pos = sd->pos;
    int more = (sd->flags & SPLICE_F_MORE) ? MSG_MORE_FLAG : 0;
    // There is more of this request than the current buffer holds, and another buffer is already
    // queued behind it.
    if (sd->len < sd->total_len && pipe->nrbufs > 1)
        more |= MSG_SENDPAGE_NOTLAST_FLAG;
    return (int)file->f_op->sendpage(file, buf->page, (int)buf->offset, sd->len, &pos, more);
}

// Copies into user memory: first through an atomic mapping, which keeps
// page faults off, then, if a user page was missing, through a sleeping one.
int pipe_to_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
    user_ptr<char> dst = user_ptr_cast<char>(sd->u.userptr);
    char *src = (char *)buf->ops->map(pipe, buf, 1);
    unsigned long left = copy_to_user(dst, src + buf->offset, sd->len);
    buf->ops->unmap(pipe, buf, src);
    if (left) {
        // copy_to_user returns the bytes it could not copy, so the second attempt resumes behind
        // the first: 1000 left of 4096 continues at 3096.
        unsigned long done = sd->len - left;
        src = (char *)buf->ops->map(pipe, buf, 0);
        left = copy_to_user(dst + (long)done, src + buf->offset + done, left);
        buf->ops->unmap(pipe, buf, src);
        if (left)
            return -EFAULT;
    }
    // The feed loop advances the file position but knows nothing of the user address, so the actor
    // moves it. After a fault it stays, and the whole buffer remains in the pipe.
    sd->u.userptr = user_ptr<void>(sd->u.userptr.addr() + sd->len);
    return (int)sd->len;
}

// ---- writing a pipe into files -------------------------------------------------------------

ssize_t generic_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
                                  size_t len, unsigned int flags)
{
    struct address_space *mapping = out->f_mapping;
    struct inode *inode = mapping->host;

    // The size limits of the file (and the end of a device) bound the
    // write as they bound write(2): no page-cache pages past them.
    ssize_t ret = generic_write_checks(out, ppos, &len, S_ISBLK(inode->i_mode));
    if (unlikely(ret))
        return ret;
    if (!len)
        return 0;

    struct splice_desc sd = {};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;

    pipe_lock(pipe);
    splice_from_pipe_begin(&sd);
    do {
        ret = splice_from_pipe_next(pipe, &sd);
        if (ret <= 0)
            break;
        // Taken for each feed and not around splice_from_pipe_next, which can sleep until a writer
        // comes; other users of the file would be shut out for that time. It nests inside the pipe
        // lock.
        mutex_lock(&inode->i_mutex);
        // The set-id bits go before any data is written, and a failure here or in the time update
        // leaves the buffers in the pipe.
        ret = file_remove_suid(out);
        if (!ret) {
            ret = file_update_time(out);
            if (!ret)
                ret = splice_from_pipe_feed(pipe, &sd, pipe_to_file);
        }
        mutex_unlock(&inode->i_mutex);
    } while (ret > 0);
    splice_from_pipe_end(pipe, &sd);
    pipe_unlock(pipe);

    if (sd.num_spliced)
        ret = (ssize_t)sd.num_spliced;
    if (ret > 0) {
        if ((out->f_flags & O_DSYNC) || IS_SYNC(inode)) {
            // The end of the range is inclusive: 100 bytes written at 4096 sync 4096 to 4195.
            // Without __O_SYNC a data-only sync is asked for.
            int err = vfs_fsync_range(out, *ppos, *ppos + ret - 1,
                                      !(out->f_flags & __O_SYNC));
            // A failed sync replaces the byte count, and the position is then not advanced.
            if (err)
                ret = err;
        }
        if (ret > 0)
            *ppos += ret;
        balance_dirty_pages_ratelimited(mapping);
    }
    return ret;
}
EXPORT_SYMBOL(generic_file_splice_write);

ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
                                  size_t len, unsigned int flags)
{
    ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
    if (ret > 0)
        *ppos += ret;
    return ret;
}

ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
                                size_t len, unsigned int flags)
{
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}
EXPORT_SYMBOL(generic_splice_sendpage);

// ---- one file and a pipe -------------------------------------------------------------------

long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                    unsigned int flags)
{
    // Makes no checks of its own. That the output is open for writing and the range is allowed has
    // been settled by do_splice and do_splice_direct.
    auto splice_write = out->f_op->splice_write ? out->f_op->splice_write
                                                : default_file_splice_write;
    return splice_write(pipe, out, ppos, len, flags);
}
EXPORT_SYMBOL(do_splice_from);

long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                  unsigned int flags)
{
    if (unlikely(!(in->f_mode & FMODE_READ)))
        return -EBADF;
    int ret = rw_verify_area(READ, in, ppos, len);
    if (unlikely(ret < 0))
        return ret;
    // The check returns the length it permits, which may be smaller than the one requested.
    len = (size_t)ret;
    auto splice_read = in->f_op->splice_read ? in->f_op->splice_read : default_file_splice_read;
    return splice_read(in, ppos, pipe, len, flags);
}
EXPORT_SYMBOL(do_splice_to);

// ---- two files through the task's private pipe ---------------------------------------------

ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd,
                               splice_direct_actor *actor)
{
    umode_t i_mode = file_inode(in)->i_mode;
    // If the output takes less than was read, the rest is thrown away with the pipe's contents and
    // read again later. Only an input that can be reread from a position allows this without
    // losing data.
    if (unlikely(!S_ISREG(i_mode) && !S_ISBLK(i_mode)))
        return -EINVAL;

    struct pipe_inode_info *pipe = current->splice_pipe;
    if (unlikely(!pipe)) {
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        // No files: its lock is not taken; a reader keeps the fill going.
        pipe->readers = 1;
        // Kept with the task and used again by later calls, so each call must leave the pipe
        // empty.
        current->splice_pipe = pipe;
    }

    ssize_t ret = 0, bytes = 0;
    size_t len = sd->total_len;
    unsigned int flags = sd->flags;
    // The output side never waits on the private pipe; the input side
    // keeps the caller's flags.
    sd->flags &= ~SPLICE_F_NONBLOCK;
    // Remembers whether the caller asked for the flag, because the loop sets and clears it for
    // each piece.
    unsigned int more = sd->flags & SPLICE_F_MORE;

    while (len) {
        loff_t pos = sd->pos, prev_pos = pos;
        ret = do_splice_to(in, &pos, pipe, len, flags);
        if (unlikely(ret <= 0))
            goto out_release;
        size_t read_len = (size_t)ret;
        // The actor is asked for exactly what this round put in, so a full success leaves the pipe
        // empty for the next.
        sd->total_len = read_len;
        // Of 100000 bytes, a first read of 65536 is flagged as having more to come. The last 34464
        // are flagged only if the caller wanted that.
        if (read_len < len)
            sd->flags |= SPLICE_F_MORE;
        else if (!more)
            sd->flags &= ~SPLICE_F_MORE;

        ret = actor(pipe, sd);
        if (unlikely(ret <= 0)) {
            // Nothing of this round reached the output, so the input position returns to where the
            // round began.
            sd->pos = prev_pos;
            goto out_release;
        }
        bytes += ret;
        len -= (size_t)ret;
        sd->pos = pos;
        if ((size_t)ret < read_len) {
            // Only the bytes the output took count as read; 1000 taken of 4096 leave the position
            // 1000 past the start of the round.
            sd->pos = prev_pos + ret;
            goto out_release;
        }
    }
done:
    // All buffers are gone by now, either drained or released below, so resetting the ring loses
    // no page.
    pipe->nrbufs = pipe->curbuf = 0;
    if (!(in->f_flags & O_NOATIME))
        touch_atime(&in->f_path);
    return bytes;

out_release:
    // Goes over every slot instead of the used range; a slot whose ops is set still holds a page.
    for (unsigned int i = 0; i < pipe->buffers; i++) {
        struct pipe_buffer *buf = pipe->bufs + i;
        if (buf->ops) {
            const struct pipe_buf_operations *ops = buf->ops;
            buf->ops = nullptr;
            ops->release(pipe, buf);
        }
    }
    // With no byte moved, the last result, an error or 0 for the end, becomes the return value.
    if (!bytes)
        bytes = ret;
    goto done;
}
EXPORT_SYMBOL(splice_direct_to_actor);

static int direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
    // Writes at the caller's output offset, which is separate from sd->pos, the input position
    // here.
    return (int)do_splice_from(pipe, sd->u.file, sd->opos, sd->total_len, sd->flags);
}

long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                      unsigned int flags)
{
    if (unlikely(!(out->f_mode & FMODE_WRITE)))
        return -EBADF;
    // The data is to go to the offset given, which an appending file would not honour.
    if (unlikely(out->f_flags & O_APPEND))
        return -EINVAL;
    int ret = rw_verify_area(WRITE, out, opos, len);
    if (unlikely(ret < 0))
        return ret;

    struct splice_desc sd = {};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;
    sd.opos = opos;
    ssize_t res = splice_direct_to_actor(in, &sd, direct_splice_actor);
    if (res > 0)
        *ppos = sd.pos;
    return res;
}
EXPORT_SYMBOL(do_splice_direct);

// ---- pipe to pipe --------------------------------------------------------------------------

// Waits for input in the pipe: 0 when a buffer is there or no writer is left.
static int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
    // A quick look without the lock. It is only a hint, and splice_pipe_to_pipe tests again under
    // both locks.
    if (READ_ONCE(pipe->nrbufs))
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (!pipe->nrbufs) {
        if (signal_pending_flag(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!pipe->writers)
            break;
        // Even a nonblocking caller waits if a writer is already waiting in the pipe, since that
        // writer is about to supply data.
        if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
            ret = -EAGAIN;
            break;
        }
        pipe_wait(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Waits for a free slot in the pipe.
static int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
    if (READ_ONCE(pipe->nrbufs) < READ_ONCE(pipe->buffers))
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    // Nothing was added to this pipe here, so there is no reader wakeup pending before the wait.
    bool no_wakeup = false;
    while (pipe->nrbufs >= pipe->buffers) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            // Assigned without looking for moved bytes, because this helper moves none.
            ret = -EPIPE;
            break;
        }
        ret = pipe_wait_room(pipe, flags & SPLICE_F_NONBLOCK, &no_wakeup);
        if (ret)
            break;
    }
    pipe_unlock(pipe);
    return ret;
}

} // extern "C"

namespace {

// Whole buffers move; a buffer longer than what is left is shared, its
// front going to the output.
long splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe,
                         size_t len, unsigned int flags)
{
    long ret = 0;
    bool input_wakeup = false;

    for (;;) {
        // Each pipe is waited for with only its own lock held. Either may change before both are
        // locked, so everything is tested again below, and again sends the loop back here.
        ret = ipipe_prep(ipipe, flags);
        if (ret)
            return ret;
        ret = opipe_prep(opipe, flags);
        if (ret)
            return ret;

        bool again = false;
        {
            pipe_double_guard g(ipipe, opipe);
            do {
                if (!opipe->readers) {
                    send_sig(SIGPIPE, current, 0);
                    if (!ret)
                        ret = -EPIPE;
                    break;
                }
                // Input empty and no writer left: the end of the data, with ret still telling what
                // was moved.
                if (!ipipe->nrbufs && !ipipe->writers)
                    break;
                // Neither side may be waited for here, as holding both locks would keep out the
                // very task that could make room or bring data.
                if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
                    if (ret)
                        break;
                    if (flags & SPLICE_F_NONBLOCK) {
                        ret = -EAGAIN;
                        break;
                    }
                    again = true;
                    break;
                }
                struct pipe_buffer *ibuf = ipipe->bufs + ipipe->curbuf;
                struct pipe_buffer *obuf =
                    opipe->bufs + pipe_slot(opipe, opipe->curbuf + opipe->nrbufs);
                if (len >= ibuf->len) {
                    *obuf = *ibuf;
                    // The page reference has moved with the copied structure. Clearing ops keeps
                    // the input slot from releasing the page a second time.
                    ibuf->ops = nullptr;
                    opipe->nrbufs++;
                    ipipe->curbuf = pipe_slot(ipipe, ipipe->curbuf + 1);
                    ipipe->nrbufs--;
                    input_wakeup = true;
                } else {
                    // Two buffers will refer to the page, so the second reference is taken before
                    // the copy exists.
                    ibuf->ops->get(ipipe, ibuf);
                    *obuf = *ibuf;
                    // The page is now shared, and a gift may be taken over whole by one owner; the
                    // copy must not offer that.
                    obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
                    obuf->len = (unsigned int)len;
                    opipe->nrbufs++;
                    // With 1000 bytes left and an input buffer at offset 100 of length 4096, the
                    // output gets 100 to 1099 and the input keeps 3096 bytes from offset 1100. len
                    // is then 0 and the loop ends.
                    ibuf->offset += obuf->len;
                    ibuf->len -= obuf->len;
                }
                ret += obuf->len;
                len -= obuf->len;
            } while (len);
        }
        if (!again)
            break;
    }

    if (ret > 0)
        wakeup_pipe_readers(opipe);
    // Set only when a whole buffer left the input; splitting one frees no slot for a writer.
    if (input_wakeup)
        wakeup_pipe_writers(ipipe);
    return ret;
}

// Duplicates the input's buffers into the output without consuming them.
long link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
               unsigned int flags)
{
    long ret = 0;
    {
        pipe_double_guard g(ipipe, opipe);
        // i walks the input from its oldest buffer while curbuf and nrbufs stay as they are, so a
        // later read still finds all the data.
        for (unsigned int i = 0; len; i++) {
            if (!opipe->readers) {
                send_sig(SIGPIPE, current, 0);
                if (!ret)
                    ret = -EPIPE;
                break;
            }
            // Stops instead of waiting; sys_tee has done its waiting in the two prep calls.
            if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers)
                break;
            struct pipe_buffer *ibuf = ipipe->bufs + pipe_slot(ipipe, ipipe->curbuf + i);
            struct pipe_buffer *obuf =
                opipe->bufs + pipe_slot(opipe, opipe->curbuf + opipe->nrbufs);
            ibuf->ops->get(ipipe, ibuf);
            *obuf = *ibuf;
            obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
            // 5000 bytes over two full pages give output buffers of 4096 and 904; the input buffer
            // keeps its full length.
            if (obuf->len > len)
                obuf->len = (unsigned int)len;
            opipe->nrbufs++;
            ret += obuf->len;
            len -= obuf->len;
        }
        // Nothing to take yet, but a writer waits to add some.
        if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
            ret = -EAGAIN;
    }
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

// The offset of a positional side: from user memory (-EFAULT), or the
// file's position.
long read_offset(struct file *file, user_ptr<loff_t> off, fmode_t need, loff_t *offset)
{
    // Without a user offset the file's own position is used, and the positional mode bit is not
    // needed.
    if (!off) {
        *offset = file->f_pos;
        return 0;
    }
    if (!(file->f_mode & need))
        return -EINVAL;
    if (copy_from_user(offset, off, sizeof(loff_t)))
        return -EFAULT;
    return 0;
}

long store_offset(struct file *file, user_ptr<loff_t> off, loff_t offset, long ret)
{
    // Mirrors read_offset: the new offset goes back to the place it came from. A failed copy turns
    // the result into -EFAULT even though data may have moved.
    if (!off)
        file->f_pos = offset;
    else if (copy_to_user(off, &offset, sizeof(loff_t)))
        ret = -EFAULT;
    return ret;
}

long do_splice(struct file *in, user_ptr<loff_t> off_in, struct file *out,
               user_ptr<loff_t> off_out, size_t len, unsigned int flags)
{
    struct pipe_inode_info *ipipe = get_pipe_info(in);
    struct pipe_inode_info *opipe = get_pipe_info(out);
    loff_t offset;
    long ret;

    if (ipipe && opipe) {
        if (off_in || off_out)
            return -ESPIPE;
        // A pipe cannot be its own target; both sides would need the same lock.
        if (ipipe == opipe)
            return -EINVAL;
        return splice_pipe_to_pipe(ipipe, opipe, len, flags);
    }
    if (ipipe) {
        if (off_in)
            return -ESPIPE;
        // ret becomes the permitted length two steps on and is passed on as such, so these checks
        // have to stay in this order.
        ret = read_offset(out, off_out, FMODE_PWRITE, &offset);
        if (ret)
            return ret;
        if (unlikely(out->f_flags & O_APPEND))
            return -EINVAL;
        ret = rw_verify_area(WRITE, out, &offset, len);
        if (unlikely(ret < 0))
            return ret;
        // The pair brackets the write so that a filesystem freeze cannot begin in the middle of
        // it.
        file_start_write(out);
        ret = do_splice_from(ipipe, out, &offset, (size_t)ret, flags);
        file_end_write(out);
        return store_offset(out, off_out, offset, ret);
    }
    if (opipe) {
        if (off_out)
            return -ESPIPE;
        ret = read_offset(in, off_in, FMODE_PREAD, &offset);
        if (ret)
            return ret;
        // No check of the range here, because do_splice_to makes it itself.
        ret = do_splice_to(in, &offset, opipe, len, flags);
        return store_offset(in, off_in, offset, ret);
    }
    return -EINVAL;
}

// ---- vmsplice ------------------------------------------------------------------------------

// Pins the pages of the user vector, up to the descriptor's capacity: the
// count pinned, or the error when none was.
int get_iovec_page_array(user_ptr<const struct iovec> iov, unsigned long nr_vecs,
                         struct splice_pipe_desc *spd)
{
    unsigned int buffers = 0;
    int error = 0;

    for (; nr_vecs; nr_vecs--, iov++) {
        struct iovec entry;
        if (copy_from_user(&entry, iov, sizeof(entry))) {
            error = -EFAULT;
            break;
        }
        unsigned long base = entry.iov_base.addr();
        size_t len = entry.iov_len;
        // An empty vector ends the walk without an error: the result is 0 if it came first,
        // otherwise the pages pinned so far.
        error = 0;
        if (unlikely(!len))
            break;
        error = -EFAULT;
        if (!__access_ok(base, len))
            break;

        unsigned long off = base & ~PAGE_MASK;
        // Counts the pages touched, not the length in pages: 200 bytes at page offset 4000 need
        // (4000 + 200 + 4095) >> 12 = 2 pages, holding 96 and 104 bytes.
        unsigned long npages = (off + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (npages > spd->nr_pages_max - buffers)
            npages = spd->nr_pages_max - buffers;
        // On success error holds the number of pages pinned, which may be smaller than npages. The
        // third argument asks for read access only, as the pipe just reads these pages.
        error = get_user_pages_fast(base, (int)npages, 0, &spd->pages[buffers]);
        if (unlikely(error <= 0))
            break;

        for (int i = 0; i < error; i++) {
            size_t plen = min(len, PAGE_SIZE - off);
            spd->partial[buffers].offset = (unsigned int)off;
            spd->partial[buffers].len = (unsigned int)plen;
            spd->partial[buffers].private_ = 0;
            // Only the first page of a vector starts inside the page.
            off = 0;
            len -= plen;
            buffers++;
        }
        // A vector not wholly pinned, a short pin or a full descriptor ends it.
        if (len || (unsigned long)error < npages || buffers == spd->nr_pages_max)
            break;
    }
    // Pages already pinned win over an error met later, and the caller must pass them on or
    // release them.
    return buffers ? (int)buffers : error;
}

} // namespace

extern "C" {

static long vmsplice_to_pipe(struct file *file, user_ptr<const struct iovec> iov,
                      unsigned long nr_segs, unsigned int flags)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    if (!pipe)
        return -EBADF;
    // The flags travel in the descriptor, so splice_to_pipe can mark each buffer as a gift when
    // the caller gave its pages away.
    spd_stack st(&user_page_pipe_buf_ops, flags);
    struct splice_pipe_desc &spd = st.spd;
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;
    long ret = get_iovec_page_array(iov, nr_segs, &spd);
    // From here splice_to_pipe consumes each pinned page, queued or not, so only the arrays remain
    // to be freed.
    if (ret > 0) {
        spd.nr_pages = (int)ret;
        ret = splice_to_pipe(pipe, &spd);
    }
    splice_shrink_spd(&spd);
    return ret;
}

static long vmsplice_to_user(struct file *file, user_ptr<const struct iovec> iov,
                      unsigned long nr_segs, unsigned int flags)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    if (!pipe)
        return -EBADF;

    long ret = 0;
    int error = 0;
    // Held over all vectors, so the data of one call is not mixed with another reader's;
    // __splice_from_pipe expects it held.
    pipe_lock(pipe);
    for (; nr_segs; nr_segs--, iov++) {
        unsigned long base;
        size_t len;
        error = get_user(base, user_ptr<const unsigned long>(iov.addr()));
        if (unlikely(error))
            break;
        // The length is the second word of the vector, 4 bytes after the base, which matches
        // 32-bit addresses.
        error = get_user(len, user_ptr<const size_t>(iov.addr() + 4));
        if (unlikely(error))
            break;
        if (unlikely(!len))
            break;
        if (unlikely(!base) || unlikely(!__access_ok(base, len))) {
            error = -EFAULT;
            break;
        }
        // A new descriptor for each vector, as the drain uses up total_len and moves the user
        // address.
        struct splice_desc sd = {};
        sd.total_len = len;
        sd.flags = flags;
        sd.u.userptr = user_ptr<void>(base);
        ssize_t size = __splice_from_pipe(pipe, &sd, pipe_to_user);
        if (size < 0) {
            if (!ret)
                ret = size;
            break;
        }
        ret += size;
        // A vector not filled means the pipe has ended or has nothing more for now, so later
        // vectors are left alone.
        if ((size_t)size < len)
            break;
    }
    pipe_unlock(pipe);
    // Bytes delivered come first; error speaks only when nothing was moved.
    return ret ? ret : error;
}

long sys_splice(int fd_in, user_ptr<loff_t> off_in, int fd_out, user_ptr<loff_t> off_out,
                size_t len, unsigned int flags)
{
    if (unlikely(!len))
        return 0;
    // Stands for a descriptor that is not open and for one opened in the wrong mode alike. Each
    // fdget that finds a file has its fdput on the way out.
    long error = -EBADF;
    struct fd in = fdget((unsigned int)fd_in);
    if (in.file) {
        if (in.file->f_mode & FMODE_READ) {
            struct fd out = fdget((unsigned int)fd_out);
            if (out.file) {
                if (out.file->f_mode & FMODE_WRITE)
                    error = do_splice(in.file, off_in, out.file, off_out, len, flags);
                fdput(out);
            }
        }
        fdput(in);
    }
    return error;
}

long sys_tee(int fdin, int fdout, size_t len, unsigned int flags)
{
    if (unlikely(!len))
        return 0;
    long error = -EBADF;
    struct fd in = fdget((unsigned int)fdin);
    if (in.file) {
        if (in.file->f_mode & FMODE_READ) {
            struct fd out = fdget((unsigned int)fdout);
            if (out.file) {
                if (out.file->f_mode & FMODE_WRITE) {
                    struct pipe_inode_info *ipipe = get_pipe_info(in.file);
                    struct pipe_inode_info *opipe = get_pipe_info(out.file);
                    error = -EINVAL;
                    // Two different pipes are required, because link_pipe locks both together.
                    if (ipipe && opipe && ipipe != opipe) {
                        // Waits first for input and then for room. With an empty input that has no
                        // writers the waits succeed, and link_pipe returns 0.
                        error = ipipe_prep(ipipe, flags);
                        if (!error) {
                            error = opipe_prep(opipe, flags);
                            if (!error)
                                error = link_pipe(ipipe, opipe, len, flags);
                        }
                    }
                }
                fdput(out);
            }
        }
        fdput(in);
    }
    return error;
}

long sys_vmsplice(int fd, user_ptr<const struct iovec> iov, unsigned long nr_segs,
                  unsigned int flags)
{
    if (unlikely(nr_segs > UIO_MAXIOV))
        return -EINVAL;
    if (unlikely(!nr_segs))
        return 0;
    long error = -EBADF;
    struct fd f = fdget((unsigned int)fd);
    if (f.file) {
        // The mode of the descriptor picks the direction: the write end takes user pages into the
        // pipe, the read end copies the pipe out to user memory.
        if (f.file->f_mode & FMODE_WRITE)
            error = vmsplice_to_pipe(f.file, iov, nr_segs, flags);
        else if (f.file->f_mode & FMODE_READ)
            error = vmsplice_to_user(f.file, iov, nr_segs, flags);
        fdput(f);
    }
    return error;
}

} // extern "C"
