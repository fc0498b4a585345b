// Pipes and FIFOs: a ring of page buffers between writers and readers,
// shared by anonymous pipes (on the internal "pipefs") and named FIFOs.
//
// A write of at most one page is never split: it is merged whole into the
// last buffer or put whole into a new one, so that small writes stay atomic.
// Written pages come from the direct map and are copied at once; spliced
// pages are copied through an atomic mapping with page faults off, falling
// back to a sleeping mapping when a user page is missing. A FIFO's
// read-only and write-only opens wait for a partner by watching the reader
// and writer counters, which only grow, so no wake-up is lost to a partner
// that came and went.
#include <tovra/fs.h>
#include <tovra/pipe_fs_i.h>
#include <tovra/poll.h>
#include <tovra/fs_ioctl.h>
#include <tovra/highmem.h>
#include <tovra/pagemap.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/kernel.h>
#include <tovra/auditsc.h>

#define PIPEFS_MAGIC 0x50495045

extern "C" {
unsigned int pipe_max_size = 1048576;
unsigned int pipe_min_size = PAGE_SIZE;
}

extern "C" {

// Written pages: a released page is kept as the spare when it is ours alone.
static void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    if (page_count(page) == 1 && !pipe->tmp_page)
        pipe->tmp_page = page;
    else
        put_page(page);
}

extern const struct pipe_buf_operations anon_pipe_buf_ops = {
    .can_merge = 1,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

extern const struct pipe_buf_operations packet_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

} // extern "C"

namespace {

struct vfsmount *pipe_mnt;

// A position in a user I/O vector; the vector itself stays unchanged.
struct iov_cursor {
    const struct iovec *iov;
    unsigned long nr_segs;
    unsigned long seg;
    size_t off;

    // A byte, the commonest message of a pipe (a job server's token, a
    // wake-up), when the current segment holds it: one checked access, no
    // call. false when the general loop must decide.
    bool byte_in_segment(size_t len) const
    {
        return len == 1 && seg < nr_segs && iov[seg].iov_len > off;
    }

    // Copies up to len bytes out of the vector into dst; stops at a fault.
    size_t copy_from(char *dst, size_t len)
    {
        if (byte_in_segment(len)) {
            user_ptr<const char> src = user_ptr_cast<const char>(iov[seg].iov_base) + (long)off;
            if (!access_ok(VERIFY_READ, src, 1) || __get_user(*dst, src))
                return 0;
            off++;
            return 1;
        }
        size_t done = 0;
        while (done < len && seg < nr_segs) {
            size_t avail = iov[seg].iov_len - off;
            if (!avail) {
                seg++;
                off = 0;
                continue;
            }
            size_t n = min(avail, len - done);
            user_ptr<const char> src = user_ptr_cast<const char>(iov[seg].iov_base) + (long)off;
            size_t left = copy_from_user(dst + done, src, n);
            done += n - left;
            off += n - left;
            if (left)
                break;
        }
        return done;
    }

    size_t copy_to(const char *src, size_t len)
    {
        if (byte_in_segment(len)) {
            user_ptr<char> dst = user_ptr_cast<char>(iov[seg].iov_base) + (long)off;
            if (!access_ok(VERIFY_WRITE, dst, 1) || __put_user(*src, dst))
                return 0;
            off++;
            return 1;
        }
        size_t done = 0;
        while (done < len && seg < nr_segs) {
            size_t avail = iov[seg].iov_len - off;
            if (!avail) {
                seg++;
                off = 0;
                continue;
            }
            size_t n = min(avail, len - done);
            user_ptr<char> dst = user_ptr_cast<char>(iov[seg].iov_base) + (long)off;
            size_t left = copy_to_user(dst, src + done, n);
            done += n - left;
            off += n - left;
            if (left)
                break;
        }
        return done;
    }
};

size_t iov_total(const struct iovec *iov, unsigned long nr_segs)
{
    // read(2) and write(2) pass one segment.
    if (likely(nr_segs == 1))
        return iov->iov_len;
    size_t total = 0;
    for (unsigned long i = 0; i < nr_segs; i++)
        total += iov[i].iov_len;
    return total;
}

// The page of a buffer with the generic mappings that lives in the direct
// map: its atomic and its sleeping mapping are the same address, so the
// copy goes there at once and may fault the user pages in.
inline char *direct_page_address(struct pipe_buffer *buf, const struct pipe_buf_operations *ops)
{
    // What write(2) put in: a page of its own, never of high memory.
    if (likely(ops == &anon_pipe_buf_ops || ops == &packet_pipe_buf_ops))
        return (char *)lowmem_page_address(buf->page);
    if (ops->map != generic_pipe_buf_map || ops->unmap != generic_pipe_buf_unmap ||
        PageHighMem(buf->page))
        return nullptr;
    return (char *)lowmem_page_address(buf->page);
}

// Copies between a buffer's page and the user vector: first through an
// atomic mapping, which keeps page faults off until it is undone, then, if
// a user page was missing, through a sleeping mapping that may fault it in.
// false on a real fault.
bool copy_page_from_iov(struct pipe_inode_info *pipe, struct pipe_buffer *buf,
                        const struct pipe_buf_operations *ops, size_t at, iov_cursor &from,
                        size_t chars)
{
    if (char *direct = direct_page_address(buf, ops); likely(direct))
        return from.copy_from(direct + at, chars) == chars;
    char *addr = (char *)ops->map(pipe, buf, 1);
    size_t done = from.copy_from(addr + at, chars);
    ops->unmap(pipe, buf, addr);
    if (done == chars)
        return true;
    addr = (char *)ops->map(pipe, buf, 0);
    done += from.copy_from(addr + at + done, chars - done);
    ops->unmap(pipe, buf, addr);
    return done == chars;
}

bool copy_page_to_iov(struct pipe_inode_info *pipe, struct pipe_buffer *buf,
                      const struct pipe_buf_operations *ops, iov_cursor &to, size_t chars)
{
    if (char *direct = direct_page_address(buf, ops); likely(direct))
        return to.copy_to(direct + buf->offset, chars) == chars;
    char *addr = (char *)ops->map(pipe, buf, 1);
    size_t done = to.copy_to(addr + buf->offset, chars);
    ops->unmap(pipe, buf, addr);
    if (done == chars)
        return true;
    addr = (char *)ops->map(pipe, buf, 0);
    done += to.copy_to(addr + buf->offset + done, chars - done);
    ops->unmap(pipe, buf, addr);
    return done == chars;
}

void __pipe_lock(struct pipe_inode_info *pipe)
{
    mutex_lock(&pipe->mutex);
}

void __pipe_unlock(struct pipe_inode_info *pipe)
{
    mutex_unlock(&pipe->mutex);
}

bool is_packetized(struct file *file)
{
    return (file->f_flags & O_DIRECT) != 0;
}

// Whether anyone sleeps on the pipe, after the caller's change of its
// state. A reader or writer queues itself under the pipe's mutex, a poller
// with a full barrier before it looks at the state (pipe_poll): either the
// sleeper is seen here, or it sees the change.
static inline bool pipe_has_sleeper(struct pipe_inode_info *pipe)
{
    smp_mb();
    return waitqueue_active(&pipe->wait);
}

// A reader of read(2) waits exclusively, oldest first, and only a change
// for readers (data, hang-up, error) wakes it: data written wakes the
// longest waiting reader, not every sleeper. Waking them all left the whole
// herd runnable at every pass of a token, and a reader could be woken, find
// the token taken by one of the others, and sleep again over a thousand
// times in a row. A reader that was woken and leaves data behind (or goes
// without reading it) passes the wake-up on. Writers, splice, pollers and
// the FIFO open wait are not exclusive: every wake-up reaches them.
//
// The data belongs to the woken reader until it has looked: a blocking
// reader that has not slept in this call leaves it alone while any reader
// woken for it is on its way (woken_readers). On one CPU the writer's
// wake-up does not run the woken reader at once; without this, the writer
// (or any reader that was running) read the byte back first, and the woken
// one found the pipe empty and went to the end of the line, again and again.
constexpr unsigned long PIPE_READER_KEYS = POLLIN | POLLRDNORM | POLLHUP | POLLERR;

struct pipe_reader_wait {
    wait_queue_t wait;
    struct pipe_inode_info *pipe;
    bool counted;       // this wake-up is in pipe->woken_readers
};

// Under the queue's lock, which the woken reader's finish_wait takes while
// the entry is still queued: counted and the count are set before it looks.
int pipe_reader_wake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    if (key && !((unsigned long)key & PIPE_READER_KEYS))
        return 0;
    int ret = try_to_wake_up((struct task_struct *)wait->private_, mode, sync);
    if (ret) {
        auto *w = container_of(wait, struct pipe_reader_wait, wait);
        w->counted = true;
        atomic_inc(&w->pipe->woken_readers);
        list_del_init(&wait->task_list);
    }
    return ret;
}

void pipe_wait_reader(struct pipe_inode_info *pipe)
{
    // Field by field: an aggregate initialiser had the compiler clear the
    // whole object word by word first.
    struct pipe_reader_wait w;
    w.wait.flags = 0;
    w.wait.private_ = current;
    w.wait.func = pipe_reader_wake;
    INIT_LIST_HEAD(&w.wait.task_list);
    w.pipe = pipe;
    w.counted = false;
    prepare_to_wait_exclusive(&pipe->wait, &w.wait, TASK_INTERRUPTIBLE);
    // A reader's pipe has files: its mutex without pipe_lock's test.
    __pipe_unlock(pipe);
    schedule();
    finish_wait(&pipe->wait, &w.wait);
    __pipe_lock(pipe);
    // Back under the mutex: the data is open to every reader again.
    if (w.counted)
        atomic_dec(&pipe->woken_readers);
}

// Whether a blocking reader that has not slept in this call must leave the
// pipe's data to a reader woken for it.
inline bool owed_to_woken_reader(struct pipe_inode_info *pipe, struct file *filp)
{
    return atomic_read(&pipe->woken_readers) != 0 && !(filp->f_flags & O_NONBLOCK);
}

// The next reader's turn, when data or the end of the file is left for it.
void pass_on_to_next_reader(struct pipe_inode_info *pipe)
{
    if (pipe_has_sleeper(pipe))
        wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
}

} // namespace

extern "C" {

void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
    if (pipe_has_sleeper(pipe))
        wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
    if (READ_ONCE(pipe->fasync_readers))
        kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
    if (pipe_has_sleeper(pipe))
        wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT | POLLWRNORM);
    if (READ_ONCE(pipe->fasync_writers))
        kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

} // extern "C"

namespace {

// Drops the file's claim; the last one frees the pipe.
void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
    bool kill = false;
    spin_lock(&inode->i_lock);
    if (!--pipe->files) {
        inode->i_pipe = nullptr;
        kill = true;
    }
    spin_unlock(&inode->i_lock);
    if (kill)
        free_pipe_info(pipe);
}

} // namespace

extern "C" {

static ssize_t pipe_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
    struct file *filp = iocb->ki_filp;
    auto *pipe = (struct pipe_inode_info *)filp->private_data;
    size_t total_len = iov_total(iov, nr_segs);
    if (unlikely(total_len == 0))
        return 0;
    iov_cursor to = { iov, nr_segs, 0, 0 };
    bool do_wakeup = false, woken = false;
    ssize_t ret = 0;

    __pipe_lock(pipe);
    for (;;) {
        unsigned int bufs = pipe->nrbufs;
        bool yield = bufs && !woken && owed_to_woken_reader(pipe, filp);
        if (bufs && !yield) {
            unsigned int curbuf = pipe->curbuf;
            struct pipe_buffer *buf = pipe->bufs + curbuf;
            const struct pipe_buf_operations *ops = buf->ops;
            size_t chars = min((size_t)buf->len, total_len);
            // Written pages are always there: no call to learn that.
            if (int error = ops->confirm == generic_pipe_buf_confirm ? 0 : ops->confirm(pipe, buf);
                error) {
                if (!ret)
                    ret = error;
                break;
            }
            if (!copy_page_to_iov(pipe, buf, ops, to, chars)) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += chars;
            buf->offset += chars;
            buf->len -= chars;
            // A packet is read whole or its rest is dropped.
            if (buf->flags & PIPE_BUF_FLAG_PACKET) {
                total_len = chars;
                buf->len = 0;
            }
            if (!buf->len) {
                buf->ops = nullptr;
                // Written pages: no indirect call to give the page back.
                if (ops->release == anon_pipe_buf_release)
                    anon_pipe_buf_release(pipe, buf);
                else
                    ops->release(pipe, buf);
                pipe->curbuf = (curbuf + 1) & (pipe->buffers - 1);
                pipe->nrbufs = --bufs;
                do_wakeup = true;
            }
            total_len -= chars;
            if (!total_len)
                break;
        }
        if (bufs && !yield)
            continue;
        if (yield) {
            if (ret)
                break;
        } else {
            if (!pipe->writers)
                break;
            if (!pipe->waiting_writers) {
                // A writer waiting for space is about to add data: wait for
                // it rather than return a short read.
                if (ret)
                    break;
                if (filp->f_flags & O_NONBLOCK) {
                    ret = -EAGAIN;
                    break;
                }
            }
        }
        if (signal_pending_flag(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        if (do_wakeup) {
            wakeup_pipe_writers(pipe);
            do_wakeup = false;
        }
        pipe_wait_reader(pipe);
        woken = true;
    }
    // Only a reader that slept may have taken a wake-up meant for data it
    // left behind, or for the end of the file: without writers a reader
    // that waited behind it sleeps on.
    bool pass_on = woken && (pipe->nrbufs != 0 || !pipe->writers);
    __pipe_unlock(pipe);

    if (do_wakeup)
        wakeup_pipe_writers(pipe);
    if (pass_on)
        pass_on_to_next_reader(pipe);
    if (ret > 0 && !(filp->f_flags & O_NOATIME))
        touch_atime(&filp->f_path);
    return ret;
}

static ssize_t pipe_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t ppos)
{
    struct file *filp = iocb->ki_filp;
    auto *pipe = (struct pipe_inode_info *)filp->private_data;
    size_t total_len = iov_total(iov, nr_segs);
    if (unlikely(total_len == 0))
        return 0;
    iov_cursor from = { iov, nr_segs, 0, 0 };
    bool do_wakeup = false;
    ssize_t ret = 0;

    __pipe_lock(pipe);
    if (!pipe->readers) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }

    // Small writes append to the last page when it has room.
    if (size_t chars = total_len & (PAGE_SIZE - 1); pipe->nrbufs && chars != 0) {
        unsigned int lastbuf = (pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1);
        struct pipe_buffer *buf = pipe->bufs + lastbuf;
        const struct pipe_buf_operations *ops = buf->ops;
        size_t offset = buf->offset + buf->len;
        // Only into a page this buffer holds alone: a page shared with
        // another pipe by tee or a split splice has bytes of the other
        // buffer after this one's end.
        if (ops->can_merge && offset + chars <= PAGE_SIZE && page_count(buf->page) == 1) {
            if (int error = ops->confirm(pipe, buf); error) {
                ret = error;
                goto out;
            }
            if (!copy_page_from_iov(pipe, buf, ops, offset, from, chars)) {
                ret = -EFAULT;
                goto out;
            }
            do_wakeup = true;
            buf->len += chars;
            ret = chars;
            total_len -= chars;
            if (!total_len)
                goto out;
        }
    }

    for (;;) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        unsigned int bufs = pipe->nrbufs;
        if (bufs < pipe->buffers) {
            unsigned int newbuf = (pipe->curbuf + bufs) & (pipe->buffers - 1);
            struct pipe_buffer *buf = pipe->bufs + newbuf;
            struct page *page = pipe->tmp_page;
            if (!page) {
                // From the direct map: the copies need no mapping then.
                page = alloc_page(GFP_USER);
                if (unlikely(!page)) {
                    ret = ret ? ret : -ENOMEM;
                    break;
                }
                pipe->tmp_page = page;
            }
            // The slot is not published until the copy succeeded.
            size_t chars = min(total_len, (size_t)PAGE_SIZE);
            // Our own page from the direct map: no mapping to make.
            if (from.copy_from((char *)lowmem_page_address(page), chars) != chars) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += chars;
            buf->page = page;
            buf->ops = &anon_pipe_buf_ops;
            buf->offset = 0;
            buf->len = chars;
            buf->flags = 0;
            buf->private_ = 0;
            if (is_packetized(filp)) {
                buf->ops = &packet_pipe_buf_ops;
                buf->flags = PIPE_BUF_FLAG_PACKET;
            }
            pipe->nrbufs = ++bufs;
            pipe->tmp_page = nullptr;
            do_wakeup = true;
            total_len -= chars;
            if (!total_len)
                break;
        }
        if (bufs < pipe->buffers)
            continue;
        if (int err = pipe_wait_room(pipe, filp->f_flags & O_NONBLOCK, &do_wakeup); err) {
            if (!ret)
                ret = err;
            break;
        }
    }
out:
    __pipe_unlock(pipe);
    if (do_wakeup)
        wakeup_pipe_readers(pipe);
    if (ret > 0 && file_update_time_due(filp) && sb_start_write_trylock(file_inode(filp)->i_sb)) {
        int err = file_update_time(filp);
        if (err)
            ret = err;
        sb_end_write(file_inode(filp)->i_sb);
    }
    return ret;
}

static unsigned int pipe_poll(struct file *filp, poll_table *wait)
{
    auto *pipe = (struct pipe_inode_info *)filp->private_data;
    poll_wait(filp, &pipe->wait, wait);
    // Queued before the state is read: a writer or reader that changes it
    // afterwards sees the poller (pipe_has_sleeper).
    smp_mb();

    // Without the mutex: a stale view only costs one more pass.
    unsigned int nrbufs = READ_ONCE(pipe->nrbufs);
    unsigned int mask = 0;
    if (filp->f_mode & FMODE_READ) {
        mask = nrbufs > 0 ? POLLIN | POLLRDNORM : 0;
        if (!READ_ONCE(pipe->writers) && filp->f_version != READ_ONCE(pipe->w_counter))
            mask |= POLLHUP;
    }
    if (filp->f_mode & FMODE_WRITE) {
        mask |= nrbufs < READ_ONCE(pipe->buffers) ? POLLOUT | POLLWRNORM : 0;
        if (!READ_ONCE(pipe->readers))
            mask |= POLLERR;
    }
    return mask;
}

static long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    auto *pipe = (struct pipe_inode_info *)filp->private_data;
    if (cmd != FIONREAD)
        return -ENOIOCTLCMD;
    __pipe_lock(pipe);
    int count = 0;
    unsigned int buf = pipe->curbuf;
    for (unsigned int nrbufs = pipe->nrbufs; nrbufs-- > 0;) {
        count += pipe->bufs[buf].len;
        buf = (buf + 1) & (pipe->buffers - 1);
    }
    __pipe_unlock(pipe);
    return put_user(count, user_ptr<int>(arg));
}

static int pipe_release(struct inode *inode, struct file *file)
{
    auto *pipe = (struct pipe_inode_info *)file->private_data;
    __pipe_lock(pipe);
    if (file->f_mode & FMODE_READ)
        pipe->readers--;
    if (file->f_mode & FMODE_WRITE)
        pipe->writers--;
    if (pipe->readers || pipe->writers) {
        // Every reader: each of them sees the end of file or the error.
        __wake_up(&pipe->wait, TASK_INTERRUPTIBLE, 0,
                  (void *)(unsigned long)(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM | POLLERR |
                                          POLLHUP));
        kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
        kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
    }
    __pipe_unlock(pipe);
    put_pipe_info(inode, pipe);
    return 0;
}

static int pipe_fasync(int fd, struct file *filp, int on)
{
    auto *pipe = (struct pipe_inode_info *)filp->private_data;
    int retval = 0;
    __pipe_lock(pipe);
    if (filp->f_mode & FMODE_READ)
        retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
    if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
        retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
        if (retval < 0 && (filp->f_mode & FMODE_READ))
            fasync_helper(-1, filp, 0, &pipe->fasync_readers);
    }
    __pipe_unlock(pipe);
    return retval;
}

} // extern "C"

namespace {

// Sleeps until the counter moves (a partner opened); -ERESTARTSYS on a signal.
int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
    unsigned int cur = *cnt;
    while (cur == *cnt) {
        pipe_wait(pipe);
        if (signal_pending_flag(current))
            break;
    }
    return cur == *cnt ? -ERESTARTSYS : 0;
}

void wake_up_partner(struct pipe_inode_info *pipe)
{
    wake_up_interruptible(&pipe->wait);
}

// Bytes of a ring of the pages that hold size bytes, rounded up to a power
// of two; 0 when that does not fit in 32 bits.
unsigned long round_pipe_size(unsigned long size)
{
    u64 pages = size / PAGE_SIZE + (size % PAGE_SIZE != 0);
    if (!pages)
        pages = 1;
    u64 p2 = 1;
    while (p2 < pages)
        p2 <<= 1;
    u64 bytes = p2 * PAGE_SIZE;
    return bytes > 0xffffffffULL ? 0 : (unsigned long)bytes;
}

long pipe_set_size(struct pipe_inode_info *pipe, unsigned long nr_pages)
{
    if (nr_pages < pipe->nrbufs)
        return -EBUSY;
    auto *bufs = (struct pipe_buffer *)kcalloc(nr_pages, sizeof(struct pipe_buffer),
                                               GFP_KERNEL | __GFP_NOWARN);
    if (unlikely(!bufs))
        return -ENOMEM;
    // The data buffers move to the start of the new ring, in order.
    if (pipe->nrbufs) {
        unsigned int head = pipe->buffers - pipe->curbuf;
        if (head > pipe->nrbufs)
            head = pipe->nrbufs;
        unsigned int tail = pipe->nrbufs - head;
        memcpy(bufs, pipe->bufs + pipe->curbuf, head * sizeof(struct pipe_buffer));
        if (tail)
            memcpy(bufs + head, pipe->bufs, tail * sizeof(struct pipe_buffer));
    }
    pipe->curbuf = 0;
    kfree(pipe->bufs);
    pipe->bufs = bufs;
    pipe->buffers = (unsigned int)nr_pages;
    return (long)(nr_pages * PAGE_SIZE);
}

} // namespace

extern "C" {

static char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(dentry, buffer, buflen, "pipe:[%lu]", dentry->d_inode->i_ino);
}

static const struct dentry_operations pipefs_dentry_operations = {
    .d_dname = pipefs_dname,
};

static const struct super_operations pipefs_ops = {
    .destroy_inode = free_inode_nonrcu,
    .statfs = simple_statfs,
};

static struct dentry *pipefs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                            void *data)
{
    return mount_pseudo(fs_type, "pipe:", &pipefs_ops, &pipefs_dentry_operations, PIPEFS_MAGIC);
}

static struct file_system_type pipe_fs_type = {
    .name = "pipefs",
    .mount = pipefs_mount,
    .kill_sb = kill_anon_super,
};

} // extern "C"

namespace {

struct inode *get_pipe_inode(void)
{
    // The pipe file system failed to mount at start-up: no pipes.
    if (IS_ERR_OR_NULL(pipe_mnt))
        return nullptr;
    struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    struct pipe_inode_info *pipe = alloc_pipe_info();
    if (!pipe) {
        iput(inode);
        return nullptr;
    }
    inode->i_pipe = pipe;
    pipe->files = 2;
    pipe->readers = pipe->writers = 1;
    inode->i_fop = &pipefifo_fops;
    // Dirty from the start, so it never goes on a writeback list.
    inode->i_state = I_DIRTY;
    inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
    return inode;
}

int __do_pipe_flags(int *fd, struct file **files, int flags)
{
    int error = create_pipe_files(files, flags);
    if (error)
        return error;
    int fdr = get_unused_fd_flags(flags);
    if (fdr < 0) {
        error = fdr;
        goto err_read_pipe;
    }
    {
        int fdw = get_unused_fd_flags(flags);
        if (fdw < 0) {
            error = fdw;
            goto err_fdr;
        }
        fd[0] = fdr;
        fd[1] = fdw;
    }
    return 0;
err_fdr:
    put_unused_fd(fdr);
err_read_pipe:
    fput(files[0]);
    fput(files[1]);
    return error;
}

} // namespace

extern "C" {

void *generic_pipe_buf_map(struct pipe_inode_info *pipe, struct pipe_buffer *buf, int atomic)
{
    if (atomic) {
        buf->flags |= PIPE_BUF_FLAG_ATOMIC;
        return kmap_atomic(buf->page);
    }
    return kmap(buf->page);
}
EXPORT_SYMBOL(generic_pipe_buf_map);

void generic_pipe_buf_unmap(struct pipe_inode_info *pipe, struct pipe_buffer *buf, void *map_data)
{
    if (buf->flags & PIPE_BUF_FLAG_ATOMIC) {
        buf->flags &= ~PIPE_BUF_FLAG_ATOMIC;
        kunmap_atomic(map_data);
    } else {
        kunmap(buf->page);
    }
}
EXPORT_SYMBOL(generic_pipe_buf_unmap);

int generic_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    return 0;
}
EXPORT_SYMBOL(generic_pipe_buf_confirm);

void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    put_page(buf->page);
}
EXPORT_SYMBOL(generic_pipe_buf_release);

int generic_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    if (page_count(page) == 1) {
        __lock_page(page);
        return 0;
    }
    return 1;
}
EXPORT_SYMBOL(generic_pipe_buf_steal);

void generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    get_page(buf->page);
}
EXPORT_SYMBOL(generic_pipe_buf_get);

void pipe_lock(struct pipe_inode_info *pipe)
{
    // A pipe without files is only ever seen by its creator.
    if (pipe->files)
        mutex_lock(&pipe->mutex);
}
EXPORT_SYMBOL(pipe_lock);

void pipe_unlock(struct pipe_inode_info *pipe)
{
    if (pipe->files)
        mutex_unlock(&pipe->mutex);
}
EXPORT_SYMBOL(pipe_unlock);

void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2)
{
    BUG_ON(pipe1 == pipe2);
    if (pipe1 < pipe2) {
        pipe_lock(pipe1);
        pipe_lock(pipe2);
    } else {
        pipe_lock(pipe2);
        pipe_lock(pipe1);
    }
}

int pipe_wait_room(struct pipe_inode_info *pipe, bool nonblock, bool *do_wakeup)
{
    if (nonblock)
        return -EAGAIN;
    if (signal_pending_flag(current))
        return -ERESTARTSYS;
    if (*do_wakeup) {
        wakeup_pipe_readers(pipe);
        *do_wakeup = false;
    }
    pipe->waiting_writers++;
    pipe_wait(pipe);
    pipe->waiting_writers--;
    return 0;
}

void pipe_wait(struct pipe_inode_info *pipe)
{
    DEFINE_WAIT(wait);
    // Queued before the mutex goes, so a wake-up after it is not missed.
    prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
    pipe_unlock(pipe);
    schedule();
    finish_wait(&pipe->wait, &wait);
    pipe_lock(pipe);
}

struct pipe_inode_info *alloc_pipe_info(void)
{
    auto *pipe = (struct pipe_inode_info *)kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL);
    if (!pipe)
        return nullptr;
    pipe->bufs = (struct pipe_buffer *)kcalloc(PIPE_DEF_BUFFERS, sizeof(struct pipe_buffer),
                                               GFP_KERNEL);
    if (!pipe->bufs) {
        kfree(pipe);
        return nullptr;
    }
    init_waitqueue_head(&pipe->wait);
    pipe->r_counter = pipe->w_counter = 1;
    pipe->buffers = PIPE_DEF_BUFFERS;
    mutex_init(&pipe->mutex);
    return pipe;
}

void free_pipe_info(struct pipe_inode_info *pipe)
{
    for (unsigned int i = 0; i < pipe->buffers; i++) {
        struct pipe_buffer *buf = pipe->bufs + i;
        if (buf->ops)
            buf->ops->release(pipe, buf);
    }
    if (pipe->tmp_page)
        __free_page(pipe->tmp_page);
    kfree(pipe->bufs);
    kfree(pipe);
}

struct pipe_inode_info *get_pipe_info(struct file *file)
{
    return file->f_op == &pipefifo_fops ? (struct pipe_inode_info *)file->private_data : nullptr;
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    if (!pipe)
        return -EBADF;
    long ret;
    __pipe_lock(pipe);
    switch (cmd) {
    case F_SETPIPE_SZ: {
        unsigned long size = round_pipe_size(arg);
        if (!size) {
            ret = -EINVAL;
            break;
        }
        if (size > pipe_max_size && !capable(CAP_SYS_RESOURCE)) {
            ret = -EPERM;
            break;
        }
        ret = pipe_set_size(pipe, size / PAGE_SIZE);
        break;
    }
    case F_GETPIPE_SZ:
        ret = (long)(pipe->buffers * PAGE_SIZE);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    __pipe_unlock(pipe);
    return ret;
}

int pipe_proc_fn(struct ctl_table *table, int write, user_ptr<void> buf, size_t *lenp,
                 loff_t *ppos)
{
    char text[16];
    if (!write) {
        int len = scnprintf(text, sizeof(text), "%u\n", READ_ONCE(pipe_max_size));
        if (*ppos >= len) {
            *lenp = 0;
            return 0;
        }
        size_t n = min(*lenp, (size_t)(len - *ppos));
        if (copy_to_user(buf, text + *ppos, n))
            return -EFAULT;
        *lenp = n;
        *ppos += n;
        return 0;
    }
    size_t n = *lenp;
    if (!n || n >= sizeof(text))
        return -EINVAL;
    if (copy_from_user(text, buf, n))
        return -EFAULT;
    text[n] = 0;
    unsigned int value;
    if (kstrtouint(text, 0, &value) || value < pipe_min_size)
        return -EINVAL;
    unsigned long size = round_pipe_size(value);
    if (!size)
        return -EINVAL;
    WRITE_ONCE(pipe_max_size, (unsigned int)size);
    *ppos += n;
    return 0;
}

int create_pipe_files(struct file **res, int flags)
{
    struct inode *inode = get_pipe_inode();
    if (!inode)
        return -ENFILE;
    struct qstr name = { .name = (const unsigned char *)"" };
    struct path path;
    int err = -ENOMEM;
    struct file *f;

    path.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &name);
    if (!path.dentry)
        goto err_inode;
    path.mnt = mntget(pipe_mnt);
    d_instantiate(path.dentry, inode);

    err = -ENFILE;
    f = alloc_file(&path, FMODE_WRITE, &pipefifo_fops);
    if (IS_ERR(f))
        goto err_dentry;
    f->f_flags = O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT));
    f->private_data = inode->i_pipe;

    res[0] = alloc_file(&path, FMODE_READ, &pipefifo_fops);
    if (IS_ERR(res[0]))
        goto err_file;
    path_get(&path);
    res[0]->private_data = inode->i_pipe;
    res[0]->f_flags = O_RDONLY | (flags & O_NONBLOCK);
    res[1] = f;
    return 0;

err_file:
    put_filp(f);
err_dentry:
    free_pipe_info(inode->i_pipe);
    inode->i_pipe = nullptr;
    path_put(&path);
    return err;
err_inode:
    free_pipe_info(inode->i_pipe);
    inode->i_pipe = nullptr;
    iput(inode);
    return err;
}

int do_pipe_flags(int *fd, int flags)
{
    struct file *files[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        fd_install(fd[0], files[0]);
        fd_install(fd[1], files[1]);
    }
    return error;
}

long sys_pipe2(user_ptr<int> fildes, int flags)
{
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT))
        return -EINVAL;
    struct file *files[2];
    int fd[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
            fput(files[0]);
            fput(files[1]);
            put_unused_fd(fd[0]);
            put_unused_fd(fd[1]);
            error = -EFAULT;
        } else {
            fd_install(fd[0], files[0]);
            fd_install(fd[1], files[1]);
            // Recorded once the pair exists: a call that could not hand
            // it out names no descriptors.
            audit_fd_pair(fd[0], fd[1]);
        }
    }
    return error;
}

long sys_pipe(user_ptr<int> fildes)
{
    return sys_pipe2(fildes, 0);
}

int fifo_open(struct inode *inode, struct file *filp)
{
    struct pipe_inode_info *pipe;
    bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
    int ret;

    filp->f_version = 0;

    spin_lock(&inode->i_lock);
    if (inode->i_pipe) {
        pipe = inode->i_pipe;
        pipe->files++;
        spin_unlock(&inode->i_lock);
    } else {
        spin_unlock(&inode->i_lock);
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        pipe->files = 1;
        spin_lock(&inode->i_lock);
        if (unlikely(inode->i_pipe)) {
            // Another open installed one meanwhile: use that.
            inode->i_pipe->files++;
            spin_unlock(&inode->i_lock);
            free_pipe_info(pipe);
            pipe = inode->i_pipe;
        } else {
            inode->i_pipe = pipe;
            spin_unlock(&inode->i_lock);
        }
    }
    filp->private_data = pipe;

    __pipe_lock(pipe);
    // Only the access bits: no seeking, no positional I/O.
    filp->f_mode &= (FMODE_READ | FMODE_WRITE);

    switch (filp->f_mode) {
    case FMODE_READ:
        // A writer may be on its way: O_NONBLOCK returns at once and poll
        // reports no hang-up until a writer has come and gone.
        pipe->r_counter++;
        if (pipe->readers++ == 0)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->writers) {
            if (filp->f_flags & O_NONBLOCK) {
                filp->f_version = pipe->w_counter;
            } else if (wait_for_partner(pipe, &pipe->w_counter)) {
                goto err_rd;
            }
        }
        break;
    case FMODE_WRITE:
        // With O_NONBLOCK and no reader: -ENXIO.
        ret = -ENXIO;
        if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
            goto err;
        pipe->w_counter++;
        if (!pipe->writers++)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->readers) {
            if (wait_for_partner(pipe, &pipe->r_counter))
                goto err_wr;
        }
        break;
    case FMODE_READ | FMODE_WRITE:
        // Never waits: this opener is its own partner.
        pipe->readers++;
        pipe->writers++;
        pipe->r_counter++;
        pipe->w_counter++;
        if (pipe->readers == 1 || pipe->writers == 1)
            wake_up_partner(pipe);
        break;
    default:
        ret = -EINVAL;
        goto err;
    }
    __pipe_unlock(pipe);
    return 0;

err_rd:
    if (!--pipe->readers)
        wake_up_interruptible(&pipe->wait);
    ret = -ERESTARTSYS;
    goto err;
err_wr:
    if (!--pipe->writers)
        wake_up_interruptible(&pipe->wait);
    ret = -ERESTARTSYS;
err:
    __pipe_unlock(pipe);
    put_pipe_info(inode, pipe);
    return ret;
}

const struct file_operations pipefifo_fops = {
    .llseek = no_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = pipe_read,
    .aio_write = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .fasync = pipe_fasync,
};

} // extern "C"

namespace {
int __init init_pipe_fs(void)
{
    int err = register_filesystem(&pipe_fs_type);
    if (!err) {
        pipe_mnt = kern_mount(&pipe_fs_type);
        if (IS_ERR(pipe_mnt)) {
            err = (int)PTR_ERR(pipe_mnt);
            unregister_filesystem(&pipe_fs_type);
        }
    }
    return err;
}
}
fs_initcall(init_pipe_fs);
