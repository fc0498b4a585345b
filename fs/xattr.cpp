// Extended attributes: the twelve system calls, the checked VFS entry
// points, the rules of each name space, the dispatch of names to a super
// block's handlers, and the in-memory list of tmpfs and kernfs.
#include <tovra/xattr.h>
#include <tovra/fsnotify.h>
#include <tovra/posix_acl_xattr.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/file.h>
#include <tovra/mount.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/fcntl.h>

namespace {

// Implements extended attributes from the system calls down to an in-memory store. A call resolves
// its path or descriptor through on_path or on_fd, copies name and value through kernel buffers,
// and enters a vfs_ function that applies the name space rules and the security hooks before
// calling the inode's operation. File systems may point those operations at the generic_
// functions, which pick a handler by name prefix. The simple_xattr functions keep named values on
// a list guarded by a spinlock, so allocation and freeing are done outside that lock.
bool has_prefix(const char *name, const char *prefix, size_t len)
{
    // With len equal to the prefix length, the prefix's own NUL is not compared, so anything may
    // follow it.
    return !strncmp(name, prefix, len);
}

// Values of these names carry user and group IDs.
bool is_acl_name(const char *name)
{
    return !strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) ||
           !strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT);
}

// Values and lists up to 64 KiB: the normal allocator when it has the
// pages at hand, else virtually contiguous memory.
void *xattr_buf_alloc(size_t size)
{
    // NORETRY and NOWARN let a large request fail quickly and silently, because vzalloc can still
    // serve it from scattered pages. Both allocators return zeroed memory.
    void *p = kzalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);
    return p ? p : vzalloc(size);
}

// The buffer may come from either allocator, so its address decides how it is freed.
void xattr_buf_free(void *p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

} // namespace

extern "C" {

// ---- Checked entry points ------------------------------------------------------------

int xattr_permission(struct inode *inode, const char *name, int mask)
{
    // Applies the rules that depend on the prefix of the name, and returns 0 or a negative error.
    // A refused write gives -EPERM, while a refused read of a trusted or user name gives -ENODATA,
    // as if the attribute did not exist.
    bool write = mask & MAY_WRITE;
    if (write && (IS_IMMUTABLE(inode) || IS_APPEND(inode)))
        return -EPERM;
    // The security module and the file system decide these.
    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
        has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
        return 0;
    if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
        if (!capable(CAP_SYS_ADMIN))
            return write ? -EPERM : -ENODATA;
        return 0;
    }
    // User attributes belong to the data of files and directories only;
    // on a sticky directory only its owner adds them.
    if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
        if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
            return write ? -EPERM : -ENODATA;
        if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && write &&
            !inode_owner_or_capable(inode))
            return -EPERM;
    }
    // Reached by user names that passed the tests above and by names with none of the known
    // prefixes; the ordinary mode check decides.
    return inode_permission(inode, mask);
}

// Sets the value with no permission check of its own. vfs_setxattr calls it after its checks and
// with i_mutex held.
int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value,
                          size_t size, int flags)
{
    struct inode *inode = dentry->d_inode;
    bool security = has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);
    // S_NOSEC caches that the inode has no security attributes to deal with on a write. It is
    // cleared before the attempt, so a failed set costs only a new look later.
    if (security)
        inode->i_flags &= ~S_NOSEC;
    if (inode->i_op->setxattr) {
        int error = inode->i_op->setxattr(dentry, name, value, size, flags);
        if (!error) {
            fsnotify_xattr(dentry);
            security_inode_post_setxattr(dentry, name, value, size, flags);
        }
        return error;
    }
    // Without a setxattr operation, only security names can still be stored, by the security
    // module, which takes the name without its prefix: "security.foo" is passed as "foo".
    if (!security)
        return -EOPNOTSUPP;
    int error = security_inode_setsecurity(inode, name + XATTR_SECURITY_PREFIX_LEN, value, size,
                                           flags);
    if (!error)
        fsnotify_xattr(dentry);
    return error;
}

int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
                 int flags)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(inode, name, MAY_WRITE);
    if (error)
        return error;
    // The guard holds the mutex across both the security hook and the change, so no other holder
    // of the mutex can come between them.
    mutex_guard g(&inode->i_mutex);
    error = security_inode_setxattr(dentry, name, value, size, flags);
    if (error)
        return error;
    return __vfs_setxattr_noperm(dentry, name, value, size, flags);
}
EXPORT_SYMBOL_GPL(vfs_setxattr);

// Takes the name without the "security." prefix. With no value pointer or a size of 0 it only
// reports the length; otherwise the module allocates a buffer, which is copied and released here.
ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size)
{
    void *buffer = nullptr;
    if (!value || !size)
        return security_inode_getsecurity(inode, name, &buffer, false);
    int len = security_inode_getsecurity(inode, name, &buffer, true);
    if (len < 0)
        return len;
    ssize_t ret = len;
    // A value that does not fit is not cut short: with 10 bytes stored and room for 8, the caller
    // gets -ERANGE and nothing is copied. The module's buffer is released in both cases.
    if (size < (size_t)len)
        ret = -ERANGE;
    else
        memcpy(value, buffer, (size_t)len);
    security_release_secctx((char *)buffer, (u32)len);
    return ret;
}
EXPORT_SYMBOL_GPL(xattr_getsecurity);

ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(inode, name, MAY_READ);
    if (error)
        return error;
    error = security_inode_getxattr(dentry, name);
    if (error)
        return error;
    // The security module is asked first. Only -EOPNOTSUPP falls through to the file system; any
    // other error, like a length, is the final answer.
    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
        ssize_t ret = xattr_getsecurity(inode, name + XATTR_SECURITY_PREFIX_LEN, value, size);
        if (ret != -EOPNOTSUPP)
            return ret;
    }
    if (!inode->i_op->getxattr)
        return -EOPNOTSUPP;
    return inode->i_op->getxattr(dentry, name, value, size);
}
EXPORT_SYMBOL_GPL(vfs_getxattr);

// Returns the number of bytes of the list, or a negative error. The inode's own operation has
// precedence; without one, only the security module's names are listed.
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
    struct inode *inode = dentry->d_inode;
    int error = security_inode_listxattr(dentry);
    if (error)
        return error;
    if (inode->i_op->listxattr)
        return inode->i_op->listxattr(dentry, list, size);
    ssize_t ret = security_inode_listsecurity(inode, list, size);
    // The module may report more than the buffer holds. A size of 0 is a question for the length,
    // so it is exempt.
    if (size && ret > (ssize_t)size)
        return -ERANGE;
    return ret;
}
EXPORT_SYMBOL_GPL(vfs_listxattr);

// A missing operation is reported before permission is checked, so the caller gets -EOPNOTSUPP
// even where it would also have been refused.
int vfs_removexattr(struct dentry *dentry, const char *name)
{
    struct inode *inode = dentry->d_inode;
    if (!inode->i_op->removexattr)
        return -EOPNOTSUPP;
    int error = xattr_permission(inode, name, MAY_WRITE);
    if (error)
        return error;
    {
        mutex_guard g(&inode->i_mutex);
        error = security_inode_removexattr(dentry, name);
        if (error)
            return error;
        error = inode->i_op->removexattr(dentry, name);
    }
    // The notification is sent after the mutex has been released, and only for a removal that
    // succeeded.
    if (!error)
        fsnotify_xattr(dentry);
    return error;
}
EXPORT_SYMBOL_GPL(vfs_removexattr);

// Reads a value into *buffer, growing it with krealloc when needed. The first call to getxattr
// asks for the length, the second fetches the data. *buffer must be null or come from kmalloc, and
// size is the room the caller says it has. *buffer is updated even when the second read fails,
// because krealloc may have moved it, and the caller frees it. The security module's read hook is
// not called.
ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **buffer, size_t size,
                           gfp_t gfp)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(inode, name, MAY_READ);
    if (error)
        return error;
    if (!inode->i_op->getxattr)
        return -EOPNOTSUPP;
    ssize_t len = inode->i_op->getxattr(dentry, name, nullptr, 0);
    if (len < 0)
        return len;
    char *value = *buffer;
    // A value of 14 bytes with a size of 8 takes this branch and gets 15 zeroed bytes, so a NUL
    // follows the data. A reused buffer is not cleared and has no such promise.
    if (!value || (size_t)len > size) {
        value = (char *)krealloc(*buffer, (size_t)len + 1, gfp);
        if (!value)
            return -ENOMEM;
        memset(value, 0, (size_t)len + 1);
    }
    // A value grown since is -ERANGE here, never an overrun.
    len = inode->i_op->getxattr(dentry, name, value, (size_t)len);
    *buffer = value;
    return len;
}

// Returns 0 when the stored value equals the given one, -EINVAL when it differs, or the error of
// the read.
int vfs_xattr_cmp(struct dentry *dentry, const char *name, const char *value, size_t size,
                  gfp_t gfp)
{
    char *stored = nullptr;
    ssize_t len = vfs_getxattr_alloc(dentry, name, &stored, 0, gfp);
    if (len < 0)
        return (int)len;
    // The lengths are compared first, so memcmp runs only when both sides have size bytes, and a
    // mere prefix does not match.
    int ret = ((size_t)len == size && !memcmp(stored, value, size)) ? 0 : -EINVAL;
    kfree(stored);
    return ret;
}

// ---- Handler dispatch ----------------------------------------------------------------

const struct xattr_handler *xattr_resolve_name(const struct xattr_handler **handlers,
                                               const char **name)
{
    // Finds the first handler in the null-terminated table whose prefix starts the name, and moves
    // *name past that prefix. Order in the table matters when one prefix begins another. If
    // nothing matches, *name is left as it was.
    if (!*name || !handlers)
        return nullptr;
    for (; *handlers; handlers++) {
        const struct xattr_handler *h = *handlers;
        size_t len = strlen(h->prefix);
        // For a handler with prefix "user.", the name "user.color" matches and *name then points
        // at "color". A handler whose prefix is a full name leaves an empty string.
        if (!strncmp(*name, h->prefix, len)) {
            *name += len;
            return h;
        }
    }
    return nullptr;
}

ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
    const struct xattr_handler *h = xattr_resolve_name(dentry->d_sb->s_xattr, &name);
    if (!h)
        return -EOPNOTSUPP;
    // By now name is the part after the prefix. h->flags lets one function serve several handlers.
    return h->get(dentry, name, buffer, size, h->flags);
}
EXPORT_SYMBOL(generic_getxattr);

// Joins the lists of all handlers. A null buffer turns the same loop into a sum of lengths; a
// super block without handlers has an empty list.
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
    const struct xattr_handler **handlers = dentry->d_sb->s_xattr;
    if (!handlers)
        return 0;
    size_t used = 0;
    for (; *handlers; handlers++) {
        const struct xattr_handler *h = *handlers;
        size_t len = h->list(dentry, buffer ? buffer + used : nullptr, buffer ? buffer_size - used : 0,
                             nullptr, 0, h->flags);
        // used never exceeds buffer_size, because this test comes before the addition, so the
        // subtraction cannot wrap. With 27 bytes of room and 24 used, an entry of 25 is -ERANGE.
        if (buffer && len > buffer_size - used)
            return -ERANGE;
        used += len;
    }
    return (ssize_t)used;
}
EXPORT_SYMBOL(generic_listxattr);

int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
                     int flags)
{
    // An empty value, not a removal.
    if (!size)
        value = "";
    const struct xattr_handler *h = xattr_resolve_name(dentry->d_sb->s_xattr, &name);
    if (!h)
        return -EOPNOTSUPP;
    return h->set(dentry, name, value, size, flags, h->flags);
}
EXPORT_SYMBOL(generic_setxattr);

int generic_removexattr(struct dentry *dentry, const char *name)
{
    const struct xattr_handler *h = xattr_resolve_name(dentry->d_sb->s_xattr, &name);
    if (!h)
        return -EOPNOTSUPP;
    // The handlers have no remove function: a null value asks set for removal. XATTR_REPLACE
    // requires the attribute to exist.
    return h->set(dentry, name, nullptr, 0, XATTR_REPLACE, h->flags);
}
EXPORT_SYMBOL(generic_removexattr);

// ---- System calls --------------------------------------------------------------------

// The name copied in: -ERANGE when empty or without a NUL in 256 bytes.
static int copy_xattr_name(char (&kname)[XATTR_NAME_MAX + 1], user_ptr<const char> name)
{
    // A return equal to the size of the array means that no NUL was found within it. Negative
    // values, such as a fault, are passed on as they are.
    long len = strncpy_from_user(kname, name, sizeof(kname));
    if (len == 0 || len == (long)sizeof(kname))
        return -ERANGE;
    return len < 0 ? (int)len : 0;
}

// Copies the name and value in and calls vfs_setxattr. The flags are checked before anything is
// copied, and the value's size before anything is allocated for it.
static long setxattr(struct dentry *d, user_ptr<const char> name, user_ptr<const void> value,
                     size_t size, int flags)
{
    if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
        return -EINVAL;
    char kname[XATTR_NAME_MAX + 1];
    int error = copy_xattr_name(kname, name);
    if (error)
        return error;
    void *kvalue = nullptr;
    // For a size of 0 the user pointer is not touched and kvalue stays null.
    if (size) {
        if (size > XATTR_SIZE_MAX)
            return -E2BIG;
        kvalue = xattr_buf_alloc(size);
        if (!kvalue)
            return -ENOMEM;
        if (copy_from_user(kvalue, value, size)) {
            xattr_buf_free(kvalue);
            return -EFAULT;
        }
        // The IDs in an ACL value are those of the caller's user namespace, so they are translated
        // in the kernel copy before anything below sees them.
        if (is_acl_name(kname))
            posix_acl_fix_xattr_from_user(kvalue, size);
    }
    error = vfs_setxattr(d, kname, kvalue, size, flags);
    if (kvalue)
        xattr_buf_free(kvalue);
    return error;
}

// A kernel buffer for a read of size bytes, capped at limit; NULL for size 0.
static long read_buf(size_t *size, size_t limit, void **kbuf)
{
    *kbuf = nullptr;
    // A size of 0 asks only for the length, so no buffer is needed and the null pointer is passed
    // down.
    if (!*size)
        return 0;
    // A larger request is cut down rather than refused. read_done relies on the changed size: a
    // request of 1 MiB arrives there as exactly limit.
    if (*size > limit)
        *size = limit;
    *kbuf = xattr_buf_alloc(*size);
    return *kbuf ? 0 : -ENOMEM;
}

// Copies a read's result out and frees the buffer. -ERANGE with the
// largest buffer means the value or list is past the limit.
static long read_done(ssize_t ret, user_ptr<void> out, void *kbuf, size_t size, size_t limit)
{
    if (ret > 0) {
        // With size 0, ret is a length and there is no buffer to copy from; it goes straight back
        // to the caller.
        if (size && copy_to_user(out, kbuf, (size_t)ret))
            ret = -EFAULT;
    } else if (ret == -ERANGE && size >= limit) {
        // At the limit a larger buffer would not help, so the caller is told "too big" instead of
        // "try again with more room".
        ret = -E2BIG;
    }
    if (kbuf)
        xattr_buf_free(kbuf);
    return ret;
}

// read_buf may lower size, but this is a copy private to the call, so a retry in on_path starts
// again from the caller's value.
static long getxattr(struct dentry *d, user_ptr<const char> name, user_ptr<void> value,
                     size_t size)
{
    char kname[XATTR_NAME_MAX + 1];
    int error = copy_xattr_name(kname, name);
    if (error)
        return error;
    void *kvalue;
    if (long err = read_buf(&size, XATTR_SIZE_MAX, &kvalue); err)
        return err;
    ssize_t ret = vfs_getxattr(d, kname, kvalue, size);
    // Translates the IDs for the caller before the copy out. A pure length query has no buffer and
    // is skipped.
    if (ret > 0 && size && is_acl_name(kname))
        posix_acl_fix_xattr_to_user(kvalue, (size_t)ret);
    return read_done(ret, value, kvalue, size, XATTR_SIZE_MAX);
}

static long listxattr(struct dentry *d, user_ptr<char> list, size_t size)
{
    void *klist;
    if (long err = read_buf(&size, XATTR_LIST_MAX, &klist); err)
        return err;
    ssize_t ret = vfs_listxattr(d, (char *)klist, size);
    return read_done(ret, list, klist, size, XATTR_LIST_MAX);
}

static long removexattr(struct dentry *d, user_ptr<const char> name)
{
    char kname[XATTR_NAME_MAX + 1];
    int error = copy_xattr_name(kname, name);
    if (error)
        return error;
    return vfs_removexattr(d, kname);
}

} // extern "C"

namespace {

// The path forms: the operation on the resolved path, with write access
// to its mount when it changes something, once more with revalidation
// after -ESTALE.
template <bool Write, class Op>
long on_path(user_ptr<const char> pathname, unsigned int lookup_flags, Op op)
{
    // Each round looks the path up afresh and drops its reference before deciding on a retry. The
    // whole operation runs again, including its copies from user space. LOOKUP_REVAL, once set,
    // ends the loop after the second round.
    for (;;) {
        struct path path;
        long error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
        if (error)
            return error;
        if (Write)
            error = mnt_want_write(path.mnt);
        // The write access is dropped only where it was obtained; a failure to get it skips the
        // operation but still reaches path_put.
        if (!error) {
            error = op(path.dentry);
            if (Write)
                mnt_drop_write(path.mnt);
        }
        path_put(&path);
        if (error != -ESTALE || (lookup_flags & LOOKUP_REVAL))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

// The descriptor forms have no path to look up again, so -ESTALE is returned directly. The file
// reference from fdget keeps the dentry alive while op runs.
template <bool Write, class Op>
long on_fd(int fd, Op op)
{
    struct fd f = fdget((unsigned int)fd);
    if (!f.file)
        return -EBADF;
    long error = Write ? mnt_want_write_file(f.file) : 0;
    if (!error) {
        error = op(f.file->f_path.dentry);
        if (Write)
            mnt_drop_write_file(f.file);
    }
    fdput(f);
    return error;
}

} // namespace

extern "C" {

long sys_setxattr(user_ptr<const char> pathname, user_ptr<const char> name,
                  user_ptr<const void> value, size_t size, int flags)
{
    return on_path<true>(pathname, LOOKUP_FOLLOW, [&](struct dentry *d) {
        return setxattr(d, name, value, size, flags);
    });
}

long sys_lsetxattr(user_ptr<const char> pathname, user_ptr<const char> name,
                   user_ptr<const void> value, size_t size, int flags)
{
    // Without LOOKUP_FOLLOW a symbolic link at the end of the path is itself the target. The other
    // calls whose names start with l pass 0 in the same way.
    return on_path<true>(pathname, 0, [&](struct dentry *d) {
        return setxattr(d, name, value, size, flags);
    });
}

long sys_fsetxattr(int fd, user_ptr<const char> name, user_ptr<const void> value, size_t size,
                   int flags)
{
    return on_fd<true>(fd, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

long sys_getxattr(user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<void> value,
                  size_t size)
{
    return on_path<false>(pathname, LOOKUP_FOLLOW, [&](struct dentry *d) {
        return getxattr(d, name, value, size);
    });
}

long sys_lgetxattr(user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<void> value,
                   size_t size)
{
    return on_path<false>(pathname, 0, [&](struct dentry *d) {
        return getxattr(d, name, value, size);
    });
}

long sys_fgetxattr(int fd, user_ptr<const char> name, user_ptr<void> value, size_t size)
{
    return on_fd<false>(fd, [&](struct dentry *d) { return getxattr(d, name, value, size); });
}

long sys_listxattr(user_ptr<const char> pathname, user_ptr<char> list, size_t size)
{
    return on_path<false>(pathname, LOOKUP_FOLLOW,
                          [&](struct dentry *d) { return listxattr(d, list, size); });
}

long sys_llistxattr(user_ptr<const char> pathname, user_ptr<char> list, size_t size)
{
    return on_path<false>(pathname, 0, [&](struct dentry *d) { return listxattr(d, list, size); });
}

long sys_flistxattr(int fd, user_ptr<char> list, size_t size)
{
    return on_fd<false>(fd, [&](struct dentry *d) { return listxattr(d, list, size); });
}

long sys_removexattr(user_ptr<const char> pathname, user_ptr<const char> name)
{
    return on_path<true>(pathname, LOOKUP_FOLLOW,
                         [&](struct dentry *d) { return removexattr(d, name); });
}

long sys_lremovexattr(user_ptr<const char> pathname, user_ptr<const char> name)
{
    return on_path<true>(pathname, 0, [&](struct dentry *d) { return removexattr(d, name); });
}

long sys_fremovexattr(int fd, user_ptr<const char> name)
{
    return on_fd<true>(fd, [&](struct dentry *d) { return removexattr(d, name); });
}

// ---- The in-memory list --------------------------------------------------------------

// A record for size bytes of value, 0 included; NULL on overflow or failure.
static struct simple_xattr *xattr_record(const void *value, size_t size)
{
    size_t len = sizeof(struct simple_xattr) + size;
    // The sum wraps for a size close to the maximum and then comes out smaller than size. Without
    // this test a tiny block would be allocated and overrun by the memcpy.
    if (len < size)
        return nullptr;
    auto *x = (struct simple_xattr *)kmalloc(len, GFP_KERNEL);
    if (!x)
        return nullptr;
    // The name starts as null, so xattr_record_free can be used on a record that has not been
    // named.
    x->name = nullptr;
    x->size = size;
    memcpy(x->value, value, size);
    return x;
}

static void xattr_record_free(struct simple_xattr *x)
{
    kfree(x->name);
    kfree(x);
}

// Returns null for an empty value as well as for a failed allocation. The caller has to set the
// name before the record goes on a list, because searches compare it with strcmp.
struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
    return size ? xattr_record(value, size) : nullptr;
}

// Called with the list's lock held; the returned record is only protected for as long as the lock
// is.
static struct simple_xattr *xattr_find(struct simple_xattrs *xattrs, const char *name)
{
    struct simple_xattr *x;
    list_for_each_entry(x, &xattrs->head, list)
        if (!strcmp(name, x->name))
            return x;
    return nullptr;
}

int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
{
    // The lock stays held through the copy, since a concurrent set could otherwise replace and
    // free the record. A null buffer returns just the size.
    spin_guard g(&xattrs->lock);
    struct simple_xattr *x = xattr_find(xattrs, name);
    if (!x)
        return -ENODATA;
    if (buffer) {
        if (size < x->size)
            return -ERANGE;
        memcpy(buffer, x->value, x->size);
    }
    return (int)x->size;
}

// Without a value: removal.
static int __simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
                              size_t size, int flags)
{
    struct simple_xattr *fresh = nullptr;
    // The new record is completed before the lock is taken, because GFP_KERNEL allocations may
    // sleep and a spinlock holder must not.
    if (value) {
        // Zero-length values are kept: an empty value is not a removal.
        fresh = xattr_record(value, size);
        if (!fresh)
            return -ENOMEM;
        fresh->name = kstrdup(name, GFP_KERNEL);
        if (!fresh->name) {
            kfree(fresh);
            return -ENOMEM;
        }
    }
    // Whichever record is not on the list at the end: the old one after a replacement or removal,
    // the new one after an error, or null after a plain insertion.
    struct simple_xattr *leftover;
    int err = 0;
    {
        spin_guard g(&xattrs->lock);
        struct simple_xattr *old = xattr_find(xattrs, name);
        if (old) {
            // The name exists although the caller demanded a new one; the list stays unchanged and
            // the new record is thrown away.
            if (flags & XATTR_CREATE) {
                leftover = fresh;
                err = -EEXIST;
            } else {
                // A replacement takes over the old record's place in the list, so readers holding
                // the lock see either the old value or the new one.
                if (fresh)
                    list_replace(&old->list, &fresh->list);
                else
                    list_del(&old->list);
                leftover = old;
            }
        } else if ((flags & XATTR_REPLACE) || !fresh) {
            // Nothing to replace or nothing to remove. In the removal case leftover is null and
            // nothing is freed.
            leftover = fresh;
            err = -ENODATA;
        } else {
            list_add(&fresh->list, &xattrs->head);
            leftover = nullptr;
        }
    }
    if (leftover)
        xattr_record_free(leftover);
    return err;
}

int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
                     size_t size, int flags)
{
    // A null value would mean removal further down, so an empty value gets a non-null pointer
    // here.
    if (!size)
        value = "";
    return __simple_xattr_set(xattrs, name, value, size, flags);
}

int simple_xattr_remove(struct simple_xattrs *xattrs, const char *name)
{
    return __simple_xattr_set(xattrs, name, nullptr, 0, XATTR_REPLACE);
}

ssize_t simple_xattr_list(struct simple_xattrs *xattrs, char *buffer, size_t size)
{
    // Asked outside the lock: the check may sleep.
    bool trusted = capable(CAP_SYS_ADMIN);
    size_t used = 0;
    spin_guard g(&xattrs->lock);
    struct simple_xattr *x;
    list_for_each_entry(x, &xattrs->head, list) {
        // Callers without the capability do not see trusted names, and these do not count towards
        // the length either.
        if (!trusted && has_prefix(x->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
            continue;
        size_t len = strlen(x->name) + 1;
        if (buffer) {
            // used is at most size here, so the subtraction cannot wrap. On -ERANGE the buffer may
            // already hold the earlier names. Each name is stored with its NUL, so "user.a" takes
            // 7 bytes.
            if (size - used < len)
                return -ERANGE;
            memcpy(buffer + used, x->name, len);
        }
        used += len;
    }
    return (ssize_t)used;
}

// The list takes over the record, which is freed later with the list or on replacement. No search
// for an existing entry of the same name is made; the caller must ensure there is none.
void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr)
{
    spin_guard g(&xattrs->lock);
    list_add(&new_xattr->list, &xattrs->head);
}

// Takes no lock, so nobody else may be using the list any more. The safe iterator fetches the next
// entry before the current one is freed.
void simple_xattrs_free(struct simple_xattrs *xattrs)
{
    struct simple_xattr *x, *n;
    list_for_each_entry_safe(x, n, &xattrs->head, list)
        xattr_record_free(x);
    // Leaves a valid empty list in place of links to freed records.
    INIT_LIST_HEAD(&xattrs->head);
}

} // extern "C"
