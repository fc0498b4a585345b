// Directory listing: iterate_dir runs a file system's iterate under the
// directory's i_mutex; the three listing calls pack entries into user
// buffers in their record formats.
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/readdir.h>
#include <tovra/security.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/export.h>
#include <tovra/file.h>

namespace {

// Every actor's state starts with its dir_context: the actor gets it back.
struct readdir_callback {
    struct dir_context ctx;
    user_ptr<struct old_tovra_dirent> dirent;
    // 0 until an entry arrives, 1 once one is being stored, a negative errno after a failure.
    // sys_old_readdir returns any nonzero value here in place of iterate_dir's result.
    int result;
};

struct getdents_callback {
    struct dir_context ctx;
    user_ptr<char> current_dir;
    user_ptr<struct tovra_dirent> previous;     // null before the first record
    // Bytes still free behind current_dir; the syscall subtracts this from the size it was given
    // to get the bytes written.
    int count;
    // Provisional: filldir sets -EINVAL on entry and leaves it there after a success too, so it is
    // read as the outcome only when no record was written.
    int error;
};

struct getdents_callback64 {
    struct dir_context ctx;
    user_ptr<char> current_dir;
    user_ptr<struct tovra_dirent64> previous;
    int count;
    int error;
};

// Typed user pointer to the member at byte offset off of a record; it only computes the address
// and leaves checking to the copy that uses it.
template <typename T>
user_ptr<T> field(user_ptr<void> rec, size_t off)
{
    return user_ptr<T>(rec.addr() + off);
}

// Name and its terminating 0 byte.
bool put_name(user_ptr<char> to, const char *name, int namlen)
{
    return !copy_to_user(to, name, namlen) && !put_user((char)0, to + namlen);
}

} // namespace

extern "C" {

static int fillonedir(void *__buf, const char *name, int namlen, loff_t offset, u64 ino,
               unsigned int d_type)
{
    auto *buf = (struct readdir_callback *)__buf;
    // One entry per call: the file system stops at the next and keeps f_pos there.
    if (buf->result)
        return -EINVAL;
    // The record holds an unsigned long. Where that is 32 bits, inode 0x100000001 would become 1,
    // so a number the cast changes is refused instead of being reported as another file's.
    unsigned long d_ino = (unsigned long)ino;
    if (d_ino != ino) {
        buf->result = -EOVERFLOW;
        return -EOVERFLOW;
    }
    buf->result++;
    user_ptr<struct old_tovra_dirent> dirent = buf->dirent;
    user_ptr<void> rec = dirent;
    // The range ends after the name's terminator: for a 3-byte name it is the offset of d_name
    // plus 4.
    if (!access_ok(VERIFY_WRITE, dirent, offsetof(struct old_tovra_dirent, d_name) + namlen + 1))
        goto efault;
    if (put_user(d_ino, field<unsigned long>(rec, offsetof(struct old_tovra_dirent, d_ino))) ||
        put_user((unsigned long)offset, field<unsigned long>(rec, offsetof(struct old_tovra_dirent, d_offset))) ||
        put_user((unsigned short)namlen, field<unsigned short>(rec, offsetof(struct old_tovra_dirent, d_namlen))) ||
        !put_name(field<char>(rec, offsetof(struct old_tovra_dirent, d_name)), name, namlen))
        goto efault;
    return 0;
efault:
    buf->result = -EFAULT;
    return -EFAULT;
}

// Appends one record at current_dir. The offset argument goes into the previous record's d_off,
// because a record's d_off tells where the entry after it starts; the last record gets its value
// from sys_getdents.
static int filldir(void *__buf, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type)
{
    auto *buf = (struct getdents_callback *)__buf;
    // The 2 extra bytes are the name's terminator and the type, which sits in the record's last
    // byte, behind any padding. With d_name at offset 10 and 4-byte longs, "abc" needs 15, rounded
    // to 16: terminator at 13, type at 15.
    int reclen = ALIGN(offsetof(struct tovra_dirent, d_name) + namlen + 2, sizeof(long));
    buf->error = -EINVAL;       // the entry does not fit
    if (reclen > buf->count)
        return -EINVAL;
    unsigned long d_ino = (unsigned long)ino;
    if (d_ino != ino) {
        buf->error = -EOVERFLOW;
        return -EOVERFLOW;
    }
    user_ptr<void> rec;
    if (buf->previous) {
        rec = buf->previous;
        if (put_user((unsigned long)offset, field<unsigned long>(rec, offsetof(struct tovra_dirent, d_off))))
            goto efault;
    }
    rec = buf->current_dir;
    if (put_user(d_ino, field<unsigned long>(rec, offsetof(struct tovra_dirent, d_ino))) ||
        put_user((unsigned short)reclen, field<unsigned short>(rec, offsetof(struct tovra_dirent, d_reclen))) ||
        !put_name(field<char>(rec, offsetof(struct tovra_dirent, d_name)), name, namlen) ||
        put_user((char)d_type, field<char>(rec, reclen - 1)))
        goto efault;
    // The cursor moves only after all writes of the record succeeded, so a record that faulted
    // halfway is not counted in the bytes returned.
    buf->previous = user_ptr_cast<struct tovra_dirent>(rec);
    buf->current_dir += reclen;
    buf->count -= reclen;
    return 0;
efault:
    buf->error = -EFAULT;
    return -EFAULT;
}

// Same scheme as filldir, but the inode number is stored as 64 bits and needs no overflow check,
// and the type is part of the fixed head.
static int filldir64(void *__buf, const char *name, int namlen, loff_t offset, u64 ino,
              unsigned int d_type)
{
    auto *buf = (struct getdents_callback64 *)__buf;
    // d_name starts at 19, so a 3-byte name needs 23 bytes and takes 24, while a 5-byte name needs
    // 25 and takes 32.
    int reclen = ALIGN(offsetof(struct tovra_dirent64, d_name) + namlen + 1, sizeof(u64));
    buf->error = -EINVAL;
    if (reclen > buf->count)
        return -EINVAL;
    user_ptr<void> rec;
    if (buf->previous) {
        rec = buf->previous;
        if (put_user((s64)offset, field<s64>(rec, offsetof(struct tovra_dirent64, d_off))))
            goto efault;
    }
    rec = buf->current_dir;
    {
        // The fixed part in one copy.
        struct {
            u64 d_ino;
            s64 d_off;
            unsigned short d_reclen;
            unsigned char d_type;
        } __attribute__((packed)) head = { ino, 0, (unsigned short)reclen, (unsigned char)d_type };
        // 8 + 8 + 2 + 1 bytes without padding; a gap before d_name would shift the name or copy
        // stray bytes.
        static_assert(sizeof(head) == offsetof(struct tovra_dirent64, d_name));
        if (copy_to_user(rec, &head, sizeof(head)) ||
            !put_name(field<char>(rec, offsetof(struct tovra_dirent64, d_name)), name, namlen))
            goto efault;
    }
    buf->previous = user_ptr_cast<struct tovra_dirent64>(rec);
    buf->current_dir += reclen;
    buf->count -= reclen;
    return 0;
efault:
    buf->error = -EFAULT;
    return -EFAULT;
}

// Positions 0 and 1 stand for the two dot entries. The position advances only after an entry was
// accepted, so when the buffer is full the next call offers the same entry again. False tells the
// caller to stop.
bool dir_emit_dots(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        // The reference keeps the parent in place while its inode number is read; it is dropped
        // before the actor runs.
        struct dentry *parent = dget_parent(file->f_path.dentry);
        unsigned long ino = parent->d_inode->i_ino;
        dput(parent);
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}
EXPORT_SYMBOL(dir_emit_dots);

int iterate_dir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    if (!file->f_op->iterate)
        return -ENOTDIR;
    int res = security_file_permission(file, MAY_READ);
    if (res)
        return res;
    // A fatal signal can end the wait; the error then returns before the position is touched.
    res = mutex_lock_killable(&inode->i_mutex);
    if (res)
        return res;
    res = -ENOENT;
    // Tested under i_mutex. A removed directory gives -ENOENT and leaves both f_pos and the access
    // time alone.
    if (!IS_DEADDIR(inode)) {
        // Loaded and stored back under the mutex, so two calls sharing one open file do not list
        // from the same position. It is stored back even when iterate fails.
        ctx->pos = file->f_pos;
        res = file->f_op->iterate(file, ctx);
        file->f_pos = ctx->pos;
        if (!(file->f_flags & O_NOATIME))
            touch_atime(&file->f_path);
    }
    mutex_unlock(&inode->i_mutex);
    return res;
}
EXPORT_SYMBOL(iterate_dir);

long sys_old_readdir(unsigned int fd, user_ptr<struct old_tovra_dirent> dirent, unsigned int count)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    struct readdir_callback buf = { .ctx = { .actor = fillonedir, .pos = 0 }, .dirent = dirent,
                                    .result = 0 };
    int error = iterate_dir(f.file, &buf.ctx);
    if (buf.result)
        error = buf.result;
    fdput(f);
    return error;
}

long sys_getdents(unsigned int fd, user_ptr<struct tovra_dirent> dirent, unsigned int count)
{
    if (!access_ok(VERIFY_WRITE, dirent, count))
        return -EFAULT;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    // Bounded so the byte arithmetic stays in an int.
    if (count > INT_MAX)
        count = INT_MAX;
    struct getdents_callback buf = { .ctx = { .actor = filldir, .pos = 0 },
                                     .current_dir = user_ptr_cast<char>(dirent),
                                     .previous = user_ptr<struct tovra_dirent>(nullptr),
                                     .count = (int)count, .error = 0 };
    long error = iterate_dir(f.file, &buf.ctx);
    // A negative result from iterate wins even if records were already packed.
    if (error >= 0) {
        error = buf.error;
        // Once a record exists, buf.error is dropped: a full buffer is then normal. With no
        // record, -EINVAL means the first entry did not fit and 0 means the directory had no more.
        if (buf.previous) {
            user_ptr<void> rec = buf.previous;
            // The position where the next call resumes completes the last record. With a count of
            // 4096 and 4000 bytes left, the result is 96.
            if (put_user((unsigned long)buf.ctx.pos, field<unsigned long>(rec, offsetof(struct tovra_dirent, d_off))))
                error = -EFAULT;
            else
                error = (long)count - buf.count;
        }
    }
    fdput(f);
    return error;
}

// Same flow as sys_getdents; d_off is written as 64 bits, so the position is not cut to a long.
long sys_getdents64(unsigned int fd, user_ptr<struct tovra_dirent64> dirent, unsigned int count)
{
    if (!access_ok(VERIFY_WRITE, dirent, count))
        return -EFAULT;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    if (count > INT_MAX)
        count = INT_MAX;
    struct getdents_callback64 buf = { .ctx = { .actor = filldir64, .pos = 0 },
                                       .current_dir = user_ptr_cast<char>(dirent),
                                       .previous = user_ptr<struct tovra_dirent64>(nullptr),
                                       .count = (int)count, .error = 0 };
    long error = iterate_dir(f.file, &buf.ctx);
    if (error >= 0) {
        error = buf.error;
        if (buf.previous) {
            user_ptr<void> rec = buf.previous;
            if (put_user((s64)buf.ctx.pos, field<s64>(rec, offsetof(struct tovra_dirent64, d_off))))
                error = -EFAULT;
            else
                error = (long)count - buf.count;
        }
    }
    fdput(f);
    return error;
}

} // extern "C"
