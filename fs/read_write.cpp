// The data path of open files: read and write in their plain, positional,
// vector and positional-vector forms, sendfile, and seeking.
#include <tovra/fs.h>
#include <tovra/fsnotify.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/splice.h>
#include "file_internal.h"
#include <tovra/aio.h>

namespace {

// Carries the system calls on open files down to each file's own operations. An entry point
// resolves the descriptor, takes a local copy of the position and passes it to a vfs_ function,
// which checks the open mode and the requested range before calling the operation. The sequential
// calls store the advanced copy back in f_pos unless the call failed; the positional ones work on
// the caller's offset and do not store it there. Operations that take vectors are run through a
// synchronous request built in do_sync_readv_writev. Successful transfers are reported to fsnotify
// and added to the current task's I/O counters.
inline void add_rchar(struct task_struct *tsk, ssize_t amt) { tsk->ioac.rchar += (u64)amt; }
inline void add_wchar(struct task_struct *tsk, ssize_t amt) { tsk->ioac.wchar += (u64)amt; }
inline void inc_syscr(struct task_struct *tsk) { tsk->ioac.syscr++; }
inline void inc_syscw(struct task_struct *tsk) { tsk->ioac.syscw++; }

// Files with this mode use the whole 64-bit range, so a negative loff_t stands for a large offset
// and its sign alone is no error.
inline bool unsigned_offsets(struct file *file)
{
    return file->f_mode & FMODE_UNSIGNED_OFFSET;
}


// Joins two 32-bit halves: high 1 and low 0x10 give 0x100000010. The widening comes first because
// shifting a 32-bit long by 32 is undefined. A high half with bit 31 set gives a negative
// position.
inline loff_t pos_from_hilo(unsigned long high, unsigned long low)
{
    return (loff_t)(((u64)high << 32) | low);
}

} // namespace

extern "C" {

// ---- Seeking ---------------------------------------------------------------------

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
    if (offset < 0 && !unsigned_offsets(file))
        return -EINVAL;
    // An offset equal to maxsize is accepted. The comparison is signed, so a negative offset on an
    // unsigned-offset file passes it.
    if (offset > maxsize)
        return -EINVAL;
    if (offset != file->f_pos) {
        // Clearing f_version makes code that remembers having validated the position, such as a
        // directory reader, validate it again. An unchanged position leaves it alone.
        file->f_pos = offset;
        file->f_version = 0;
    }
    return offset;
}
EXPORT_SYMBOL(vfs_setpos);

// SEEK_SET has no case, as its offset goes to vfs_setpos unchanged. With eof 100, SEEK_END and -10
// give 90, SEEK_DATA at 40 stays at 40, and SEEK_HOLE at 40 gives 100; SEEK_DATA and SEEK_HOLE at
// 100 fail with -ENXIO.
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
                                loff_t eof)
{
    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        // A position query takes no lock.
        if (offset == 0)
            return file->f_pos;
        {
            // Reading the old position and storing the sum must be one step, or two relative seeks
            // at once could lose one of the moves. The other modes do not depend on the old
            // position.
            spin_guard g(&file->f_lock);
            return vfs_setpos(file, file->f_pos + offset, maxsize);
        }
    case SEEK_DATA:
        if (offset >= eof)
            return -ENXIO;
        break;
    case SEEK_HOLE:
        if (offset >= eof)
            return -ENXIO;
        offset = eof;
        break;
    }
    return vfs_setpos(file, offset, maxsize);
}
EXPORT_SYMBOL(generic_file_llseek_size);

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
    // Uses the mapping's inode, which for a block device is not the inode of the opened node, so
    // the size is that of the data.
    struct inode *inode = file->f_mapping->host;
    return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes,
                                    i_size_read(inode));
}
EXPORT_SYMBOL(generic_file_llseek);

// Size serves as both the limit and the end: with size 512, SEEK_END and 0 give 512, while
// SEEK_END and 1 fail with -EINVAL. SEEK_DATA and SEEK_HOLE are refused.
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
        return generic_file_llseek_size(file, offset, whence, size, size);
    default:
        return -EINVAL;
    }
}
EXPORT_SYMBOL(fixed_size_llseek);

// Lets a seek succeed without moving anything, whatever the arguments.
loff_t noop_llseek(struct file *file, loff_t offset, int whence)
{
    return file->f_pos;
}
EXPORT_SYMBOL(noop_llseek);

loff_t no_llseek(struct file *file, loff_t offset, int whence)
{
    return -ESPIPE;
}
EXPORT_SYMBOL(no_llseek);

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file_inode(file);
    loff_t retval;

    // Held until return, so the size, the old position and the update belong together. Unlike
    // generic_file_llseek_size, even a position query takes the lock.
    mutex_guard g(&inode->i_mutex);
    switch (whence) {
    case SEEK_END:
        offset += i_size_read(inode);
        break;
    case SEEK_CUR:
        if (offset == 0)
            return file->f_pos;
        offset += file->f_pos;
        break;
    case SEEK_DATA:
        // The whole file is data.
        if (offset >= i_size_read(inode))
            return -ENXIO;
        break;
    case SEEK_HOLE:
        // The only hole is at the end.
        {
            loff_t size = i_size_read(inode);
            if (offset >= size)
                return -ENXIO;
            offset = size;
        }
        break;
    }
    retval = -EINVAL;
    // No upper limit is applied here, in contrast to vfs_setpos.
    if (offset >= 0 || unsigned_offsets(file)) {
        if (offset != file->f_pos) {
            file->f_pos = offset;
            file->f_version = 0;
        }
        retval = offset;
    }
    return retval;
}
EXPORT_SYMBOL(default_llseek);

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
    // Stays at no_llseek, and so yields -ESPIPE, unless the file is both marked seekable and has
    // an operation.
    loff_t (*fn)(struct file *, loff_t, int) = no_llseek;
    if ((file->f_mode & FMODE_LSEEK) && file->f_op->llseek)
        fn = file->f_op->llseek;
    return fn(file, offset, whence);
}
EXPORT_SYMBOL(vfs_llseek);

long sys_lseek(unsigned int fd, long offset, unsigned int whence)
{
    struct fd f = fdget_pos(fd);
    if (!f.file)
        return -EBADF;

    long retval = -EINVAL;
    // Checked here because generic_file_llseek_size and default_llseek would treat an unknown
    // whence like SEEK_SET.
    if (whence <= SEEK_MAX) {
        loff_t res = vfs_llseek(f.file, offset, (int)whence);
        // Where long has 32 bits, position 0x100000000 narrows to 0, and the comparison below
        // notices the difference.
        retval = (long)res;
        // The position has moved, but the call cannot report it.
        if (res != (loff_t)retval)
            retval = -EOVERFLOW;
    }
    fdput_pos(f);
    return retval;
}

// Delivers the 64-bit position through result, since a long may be too narrow for it; the return
// value is only 0 or an error.
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
                user_ptr<loff_t> result, unsigned int whence)
{
    struct fd f = fdget_pos(fd);
    if (!f.file)
        return -EBADF;

    long retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        loff_t offset = vfs_llseek(f.file, pos_from_hilo(offset_high, offset_low), (int)whence);
        retval = (long)offset;
        // A negative value is taken as an error code and returned without touching result. If the
        // copy fails, the caller gets -EFAULT although the position has already moved.
        if (offset >= 0) {
            retval = -EFAULT;
            if (!copy_to_user(result, &offset, sizeof(offset)))
                retval = 0;
        }
    }
    fdput_pos(f);
    return retval;
}

// ---- Checks ----------------------------------------------------------------------------

} // extern "C"

namespace {

// rw_verify_area's body, inline in the plain read and write paths.
__always_inline int verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
    loff_t pos = *ppos;

    // Transfer sizes are returned as signed values, so a count beyond the signed range could not
    // be told from an error.
    if (unlikely((ssize_t)count < 0))
        return -EINVAL;
    // A negative position is a distance below the top of the unsigned range: at -16 a count of 15
    // passes, while 16 reaches zero and gives -EOVERFLOW.
    if (unlikely(pos < 0)) {
        if (!unsigned_offsets(file))
            return -EINVAL;
        // The range would wrap past zero.
        if ((u64)count >= (u64)-pos)
            return -EOVERFLOW;
    } else if (unlikely((u64)pos + count > (u64)LLONG_MAX)) {
        if (!unsigned_offsets(file))
            return -EINVAL;
    }

    struct inode *inode = file_inode(file);
    // The lock list is tested first, so a file without locks skips the mandatory-lock check.
    if (unlikely(inode->i_flock && mandatory_lock(inode))) {
        int err = locks_mandatory_area(read_write == READ ? FLOCK_VERIFY_READ : FLOCK_VERIFY_WRITE,
                                       inode, file, pos, count);
        if (err < 0)
            return err;
    }

    // Without a registered module the hook's answer is the notification
    // layer's alone: no call for every read and write.
    int mask = read_write == READ ? MAY_READ : MAY_WRITE;
    int retval = likely(security_ops == &default_security_ops) ? fsnotify_perm(file, mask)
                                                               : security_file_permission(file, mask);
    if (retval)
        return retval;
    // Callers have to continue with this value as their count: a larger request is cut to
    // MAX_RW_COUNT, which makes it a short transfer rather than an error and keeps the result
    // within an int.
    return count > MAX_RW_COUNT ? MAX_RW_COUNT : (int)count;
}

} // namespace

extern "C" {

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
    return verify_area(read_write, file, ppos, count);
}

// Copies the user's vector in, validates it and returns the total length, or an error. The caller
// must free *ret_pointer when it differs from fast_pointer, on errors too, since the copy or a
// check can fail after the allocation. A negative type skips the address checks.
ssize_t rw_copy_check_uvector(int type, user_ptr<const struct iovec> uvector,
                              unsigned long nr_segs, unsigned long fast_segs,
                              struct iovec *fast_pointer, struct iovec **ret_pointer)
{
    struct iovec *iov = fast_pointer;
    ssize_t ret = 0;

    *ret_pointer = fast_pointer;
    if (nr_segs == 0)
        return 0;
    // Bounds the allocation below.
    if (nr_segs > UIO_MAXIOV)
        return -EINVAL;
    if (nr_segs > fast_segs) {
        iov = (struct iovec *)kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL);
        if (!iov)
            return -ENOMEM;
        *ret_pointer = iov;
    }
    if (copy_array_from_user(iov, uvector, nr_segs))
        return -EFAULT;

    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        user_ptr<void> buf = iov[seg].iov_base;
        ssize_t len = (ssize_t)iov[seg].iov_len;

        if (len < 0)
            return -EINVAL;
        // The direction is reversed: a file read writes to the user's buffer, and a file write
        // reads from it.
        if (type >= 0 &&
            unlikely(!access_ok(type == READ ? VERIFY_WRITE : VERIFY_READ, buf, (size_t)len)))
            return -EFAULT;
        // Comparing with the remaining room avoids overflowing the sum. If 10 bytes remain and the
        // segment has 50, it is cut to 10 and those after it become 0, yet they are still
        // validated.
        if (len > MAX_RW_COUNT - ret) {
            len = MAX_RW_COUNT - ret;
            iov[seg].iov_len = (size_t)len;
        }
        ret += len;
    }
    return ret;
}

// Trims the vector to at most "to" bytes and returns how many segments remain in use. Lengths 100,
// 200, 300 with 250 become 100, 150, and the result is 2. If "to" exceeds the total, nothing
// changes and nr_segs is returned.
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to)
{
    unsigned long seg = 0;
    size_t len = 0;

    while (seg < nr_segs) {
        seg++;
        if (len + iov->iov_len >= to) {
            iov->iov_len = to - len;
            break;
        }
        len += iov->iov_len;
        iov++;
    }
    return seg;
}
EXPORT_SYMBOL(iov_shorten);

// ---- Synchronous adapters over the vector operations --------------------------------

typedef ssize_t (*iov_fn_t)(struct kiocb *, const struct iovec *, unsigned long, loff_t);

static __always_inline ssize_t do_sync_readv_writev(struct file *filp, const struct iovec *iov,
                                    unsigned long nr_segs, size_t len, loff_t *ppos, iov_fn_t fn)
{
    // Field by field: an aggregate initialiser had the compiler clear the
    // whole request first and then store the set fields again.
    struct kiocb kiocb;
    kiocb.ki_filp = filp;
    // A null context marks the request as synchronous, which decides how its completion is
    // signalled.
    kiocb.ki_ctx = nullptr;
    kiocb.ki_cancel = nullptr;
    kiocb.private_ = nullptr;
    // The task to wake when a queued request completes.
    kiocb.ki_obj.tsk = current;
    kiocb.ki_user_data = 0;
    kiocb.ki_pos = *ppos;
    kiocb.ki_nbytes = len;
    kiocb.ki_list.next = kiocb.ki_list.prev = nullptr;
    kiocb.ki_eventfd = nullptr;
    static_assert(sizeof(kiocb) == 4 * sizeof(void *) + sizeof(kiocb.ki_obj) + 2 * sizeof(u64) +
                                       sizeof(size_t) + sizeof(struct list_head) + sizeof(void *),
                  "a new request field needs its initial value here");

    ssize_t ret = fn(&kiocb, iov, nr_segs, kiocb.ki_pos);
    // The request lives on this stack frame, so the function must not return while the operation
    // may still complete it.
    if (ret == -EIOCBQUEUED)
        ret = wait_on_sync_kiocb(&kiocb);
    *ppos = kiocb.ki_pos;
    return ret;
}

} // extern "C"

namespace {

// The adapters' bodies, inline where vfs_read and vfs_write would call them
// as the file's read or write operation.
__always_inline ssize_t sync_read(struct file *filp, user_ptr<char> buf, size_t len, loff_t *ppos)
{
    // Wraps the buffer as a vector of one element, which only has to live until the synchronous
    // call returns.
    struct iovec iov = { .iov_base = buf, .iov_len = len };
    return do_sync_readv_writev(filp, &iov, 1, len, ppos, filp->f_op->aio_read);
}

__always_inline ssize_t sync_write(struct file *filp, user_ptr<const char> buf, size_t len,
                                   loff_t *ppos)
{
    // The vector element has no const form, so the address is rewrapped; the write direction only
    // reads from it.
    struct iovec iov = { .iov_base = user_ptr<void>(buf.addr()), .iov_len = len };
    return do_sync_readv_writev(filp, &iov, 1, len, ppos, filp->f_op->aio_write);
}

} // namespace

extern "C" {

// Files install this as their read operation, and vfs_read compares against its address to call
// the inline body directly.
ssize_t do_sync_read(struct file *filp, user_ptr<char> buf, size_t len, loff_t *ppos)
{
    return sync_read(filp, buf, len, ppos);
}
EXPORT_SYMBOL(do_sync_read);

ssize_t do_sync_write(struct file *filp, user_ptr<const char> buf, size_t len, loff_t *ppos)
{
    return sync_write(filp, buf, len, ppos);
}
EXPORT_SYMBOL(do_sync_write);

// ---- Single buffers -------------------------------------------------------------------

ssize_t vfs_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
    ssize_t ret;

    // The first test concerns how the file was opened and gives -EBADF; the second concerns what
    // the file supports and gives -EINVAL.
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!file->f_op->read && !file->f_op->aio_read)
        return -EINVAL;
    if (unlikely(!access_ok(VERIFY_WRITE, buf, count)))
        return -EFAULT;

    ret = verify_area(READ, file, pos, count);
    if (ret >= 0) {
        // From here on count is the capped length, so a huge request ends as a short read.
        count = (size_t)ret;
        auto read = file->f_op->read;
        // A file without a read operation, or with the standard adapter, goes straight to its
        // aio_read; the indirect call remains for a custom read.
        if (read && read != do_sync_read)
            ret = read(file, buf, count, pos);
        else
            ret = sync_read(file, buf, count, pos);
        if (ret > 0) {
            fsnotify_access(file);
            add_rchar(current, ret);
        }
        // Counts the attempt even if the operation failed, but not if one of the checks above
        // refused it.
        inc_syscr(current);
    }
    return ret;
}
EXPORT_SYMBOL(vfs_read);

ssize_t vfs_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
    ssize_t ret;

    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!file->f_op->write && !file->f_op->aio_write)
        return -EINVAL;
    if (unlikely(!access_ok(VERIFY_READ, buf, count)))
        return -EFAULT;

    ret = verify_area(WRITE, file, pos, count);
    if (ret >= 0) {
        count = (size_t)ret;
        // Holds off a freeze of the file system during the write. It is taken after the checks so
        // that their error returns have nothing to release, and it must be paired with
        // file_end_write on the way out.
        file_start_write(file);
        auto write = file->f_op->write;
        if (write && write != do_sync_write)
            ret = write(file, buf, count, pos);
        else
            ret = sync_write(file, buf, count, pos);
        if (ret > 0) {
            fsnotify_modify(file);
            add_wchar(current, ret);
        }
        inc_syscw(current);
        file_end_write(file);
    }
    return ret;
}
EXPORT_SYMBOL(vfs_write);

// Writes from a kernel buffer. The open mode, the range and locks are not checked here, and no
// freeze protection is taken, so these are left to the caller.
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    ssize_t ret;

    if (!file->f_op->write && !file->f_op->aio_write)
        return -EINVAL;
    {
        // Raises the address limit so that the operation accepts a kernel address as a user
        // pointer; the guard restores it at the end of this block, before the notification.
        kernel_ds_guard g;
        user_ptr<const char> p((unsigned long)buf);
        // Applies the cap that the other paths get from rw_verify_area.
        if (count > MAX_RW_COUNT)
            count = MAX_RW_COUNT;
        if (file->f_op->write)
            ret = file->f_op->write(file, p, count, pos);
        else
            ret = do_sync_write(file, p, count, pos);
    }
    if (ret > 0) {
        fsnotify_modify(file);
        add_wchar(current, ret);
    }
    inc_syscw(current);
    return ret;
}

static inline loff_t file_pos_read(struct file *file)
{
    return file->f_pos;
}

static inline void file_pos_write(struct file *file, loff_t pos)
{
    file->f_pos = pos;
}

long sys_read(unsigned int fd, user_ptr<char> buf, size_t count)
{
    struct fd f = __to_fd(fdget_pos_light(fd));
    ssize_t ret = -EBADF;

    if (f.file) {
        // The operation advances a copy, so a failed read leaves the file's position where it was.
        loff_t pos = file_pos_read(f.file);
        ret = vfs_read(f.file, buf, count, &pos);
        if (ret >= 0)
            file_pos_write(f.file, pos);
        fdput_pos(f);
    }
    return ret;
}

long sys_write(unsigned int fd, user_ptr<const char> buf, size_t count)
{
    struct fd f = __to_fd(fdget_pos_light(fd));
    ssize_t ret = -EBADF;

    if (f.file) {
        loff_t pos = file_pos_read(f.file);
        ret = vfs_write(f.file, buf, count, &pos);
        if (ret >= 0)
            file_pos_write(f.file, pos);
        // Only after the position is stored, since fdput_pos gives up the position lock that a
        // shared file may hold.
        fdput_pos(f);
    }
    return ret;
}

long sys_pread64(unsigned int fd, user_ptr<char> buf, size_t count, loff_t pos)
{
    // Refuses negative offsets even for files that use unsigned ones.
    if (pos < 0)
        return -EINVAL;

    // f_pos is not used, so plain fdget is enough and calls on a shared file need not wait for
    // each other.
    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        // Stays in place for a file that does not allow positional reads, such as a pipe.
        ret = -ESPIPE;
        if (f.file->f_mode & FMODE_PREAD)
            ret = vfs_read(f.file, buf, count, &pos);
        fdput(f);
    }
    return ret;
}

long sys_pwrite64(unsigned int fd, user_ptr<const char> buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;

    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        ret = -ESPIPE;
        // vfs_write advances the by-value parameter, and the result is dropped on return.
        if (f.file->f_mode & FMODE_PWRITE)
            ret = vfs_write(f.file, buf, count, &pos);
        fdput(f);
    }
    return ret;
}

// ---- Vectors ------------------------------------------------------------------------------

// One call per element: stops after a short transfer; an error is returned
// only when nothing was transferred before it.
static ssize_t do_loop_readv_writev(struct file *filp, struct iovec *iov, unsigned long nr_segs,
                                    loff_t *ppos, int type)
{
    ssize_t ret = 0;

    while (nr_segs > 0) {
        user_ptr<void> base = iov->iov_base;
        size_t len = iov->iov_len;
        ssize_t nr;

        if (type == READ)
            nr = filp->f_op->read(filp, user_ptr<char>(base.addr()), len, ppos);
        else
            nr = filp->f_op->write(filp, user_ptr<const char>(base.addr()), len, ppos);

        if (nr < 0) {
            // With bytes already moved, the error is held back and the partial count returned; the
            // caller sees it if the next call fails again.
            if (!ret)
                ret = nr;
            break;
        }
        ret += nr;
        // Going on after a partly used buffer would leave a gap in the middle of the data. With
        // two buffers of 100 and transfers of 100 and 30, the result is 130.
        if (nr != (ssize_t)len)
            break;
        iov++;
        nr_segs--;
    }
    return ret;
}

// Common part of vfs_readv and vfs_writev, which have already checked that a scalar or a vector
// operation exists. Up to UIO_FASTIOV segments use the stack array, so small vectors need no
// allocation.
static ssize_t do_readv_writev(int type, struct file *file, user_ptr<const struct iovec> uvector,
                               unsigned long nr_segs, loff_t *pos)
{
    struct iovec iovstack[UIO_FASTIOV];
    struct iovec *iov = iovstack;
    size_t tot_len;
    ssize_t ret;
    iov_fn_t fnv;

    ret = rw_copy_check_uvector(type, uvector, nr_segs, UIO_FASTIOV, iovstack, &iov);
    // Zero leaves here as well: an empty vector, or one with only empty segments, never reaches
    // the file's operation.
    if (ret <= 0)
        goto out;

    tot_len = (size_t)ret;
    ret = rw_verify_area(type, file, pos, tot_len);
    // Only the sign matters, because tot_len was already limited to MAX_RW_COUNT when the vector
    // was copied.
    if (ret < 0)
        goto out;

    if (type == READ) {
        fnv = file->f_op->aio_read;
    } else {
        fnv = file->f_op->aio_write;
        file_start_write(file);
    }
    // The vector operation is preferred as it gets all segments in one call; the loop makes a
    // separate call for each.
    if (fnv)
        ret = do_sync_readv_writev(file, iov, nr_segs, tot_len, pos, fnv);
    else
        ret = do_loop_readv_writev(file, iov, nr_segs, pos, type);
    if (type != READ)
        file_end_write(file);

out:
    // Reached on errors too; the pointer differs from the stack array only after an allocation.
    if (iov != iovstack)
        kfree(iov);
    // The added 1 makes a read count from 0 upward and a write from 1: a read of 0 bytes is
    // reported, a write of 0 bytes is not. A result of -1 sums to 0 for a read and stays silent.
    if ((ret + (type == READ)) > 0) {
        if (type == READ)
            fsnotify_access(file);
        else
            fsnotify_modify(file);
    }
    return ret;
}

ssize_t vfs_readv(struct file *file, user_ptr<const struct iovec> vec, unsigned long vlen,
                  loff_t *pos)
{
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!file->f_op->aio_read && !file->f_op->read)
        return -EINVAL;
    return do_readv_writev(READ, file, vec, vlen, pos);
}
EXPORT_SYMBOL(vfs_readv);

ssize_t vfs_writev(struct file *file, user_ptr<const struct iovec> vec, unsigned long vlen,
                   loff_t *pos)
{
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!file->f_op->aio_write && !file->f_op->write)
        return -EINVAL;
    return do_readv_writev(WRITE, file, vec, vlen, pos);
}
EXPORT_SYMBOL(vfs_writev);

long sys_readv(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen)
{
    struct fd f = fdget_pos((unsigned int)fd);
    ssize_t ret = -EBADF;

    if (f.file) {
        loff_t pos = file_pos_read(f.file);
        ret = vfs_readv(f.file, vec, vlen, &pos);
        if (ret >= 0)
            file_pos_write(f.file, pos);
        fdput_pos(f);
    }
    // The vector paths are accounted here and not in do_readv_writev; the call is counted even for
    // a bad descriptor, unlike in sys_read.
    if (ret > 0)
        add_rchar(current, ret);
    inc_syscr(current);
    return ret;
}

long sys_writev(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen)
{
    struct fd f = fdget_pos((unsigned int)fd);
    ssize_t ret = -EBADF;

    if (f.file) {
        loff_t pos = file_pos_read(f.file);
        ret = vfs_writev(f.file, vec, vlen, &pos);
        if (ret >= 0)
            file_pos_write(f.file, pos);
        fdput_pos(f);
    }
    if (ret > 0)
        add_wchar(current, ret);
    inc_syscw(current);
    return ret;
}

long sys_preadv(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen,
                unsigned long pos_l, unsigned long pos_h)
{
    loff_t pos = pos_from_hilo(pos_h, pos_l);
    // Returns before the accounting below, so a negative offset is not counted as a call.
    if (pos < 0)
        return -EINVAL;

    struct fd f = fdget((unsigned int)fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        ret = -ESPIPE;
        if (f.file->f_mode & FMODE_PREAD)
            ret = vfs_readv(f.file, vec, vlen, &pos);
        fdput(f);
    }
    if (ret > 0)
        add_rchar(current, ret);
    inc_syscr(current);
    return ret;
}

long sys_pwritev(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen,
                 unsigned long pos_l, unsigned long pos_h)
{
    // As in sys_preadv, the two halves form a local position that is advanced and then discarded.
    loff_t pos = pos_from_hilo(pos_h, pos_l);
    if (pos < 0)
        return -EINVAL;

    struct fd f = fdget((unsigned int)fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        ret = -ESPIPE;
        if (f.file->f_mode & FMODE_PWRITE)
            ret = vfs_writev(f.file, vec, vlen, &pos);
        fdput(f);
    }
    if (ret > 0)
        add_wchar(current, ret);
    inc_syscw(current);
    return ret;
}

// ---- sendfile -------------------------------------------------------------------------------

static ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
    // Moves data between two files without a user buffer. A null ppos uses and advances the input
    // file's own position; otherwise *ppos is used and that position stays put. The output goes to
    // the output file's current position. A max of 0 selects the limits of the two file systems.
    struct inode *in_inode, *out_inode;
    loff_t pos, out_pos;
    ssize_t retval;

    retval = -EBADF;
    struct fd in = fdget((unsigned int)in_fd);
    if (!in.file)
        goto out;
    if (!(in.file->f_mode & FMODE_READ))
        goto fput_in;
    retval = -ESPIPE;
    if (!ppos) {
        pos = in.file->f_pos;
    } else {
        pos = *ppos;
        if (!(in.file->f_mode & FMODE_PREAD))
            goto fput_in;
    }
    retval = rw_verify_area(READ, in.file, &pos, count);
    if (retval < 0)
        goto fput_in;
    // Cut once by the input check and possibly again by the output check, so count ends as what
    // both files allow.
    count = (size_t)retval;

    {
        retval = -EBADF;
        struct fd out = fdget((unsigned int)out_fd);
        if (!out.file)
            goto fput_in;
        if (!(out.file->f_mode & FMODE_WRITE))
            goto fput_out;
        in_inode = file_inode(in.file);
        out_inode = file_inode(out.file);
        out_pos = out.file->f_pos;
        retval = rw_verify_area(WRITE, out.file, &out_pos, count);
        if (retval < 0)
            goto fput_out;
        count = (size_t)retval;

        if (!max)
            max = min(in_inode->i_sb->s_maxbytes, out_inode->i_sb->s_maxbytes);
        // Shortens a request that crosses the limit and fails only if it starts at or beyond it.
        // With max 2147483647 and pos 2147483600, a count of 100 becomes 47.
        if (unlikely(pos + (loff_t)count > max)) {
            retval = -EOVERFLOW;
            if (pos >= max)
                goto fput_out;
            count = (size_t)(max - pos);
        }

        file_start_write(out.file);
        retval = do_splice_direct(in.file, &pos, out.file, &out_pos, count, 0);
        file_end_write(out.file);

        // Positions are stored only if something was moved, so an error or an empty transfer
        // leaves both files and *ppos unchanged.
        if (retval > 0) {
            add_rchar(current, retval);
            add_wchar(current, retval);
            fsnotify_access(in.file);
            fsnotify_modify(out.file);
            out.file->f_pos = out_pos;
            if (ppos)
                *ppos = pos;
            else
                in.file->f_pos = pos;
        }
        inc_syscr(current);
        inc_syscw(current);
        if (pos > max)
            retval = -EOVERFLOW;
// The labels release in reverse order of acquisition, and each failure jumps to the one matching
// what it holds.
fput_out:
        fdput(out);
    }
fput_in:
    fdput(in);
out:
    return retval;
}

long sys_sendfile(int out_fd, int in_fd, user_ptr<long> offset, size_t count)
{
    if (offset) {
        long off;
        if (get_user(off, offset))
            return -EFAULT;
        loff_t pos = off;
        // The limit is the largest 32-bit signed value, so the resulting position can be stored
        // back through a 32-bit long.
        ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0x7fffffff);
        // Runs after a failed transfer too, writing back the offset that was read. If this store
        // fails, -EFAULT replaces the byte count although data may have moved.
        if (put_user((long)pos, offset))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

long sys_sendfile64(int out_fd, int in_fd, user_ptr<loff_t> offset, size_t count)
{
    if (offset) {
        loff_t pos;
        if (copy_from_user(&pos, offset, sizeof(loff_t)))
            return -EFAULT;
        // The 64-bit offset needs no fixed limit, so 0 leaves it to the file systems' maximum
        // sizes.
        ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
        if (put_user(pos, offset))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

} // extern "C"
