// Tessik's file checks besides open and execute: one-path operations,
// operations with a number, device nodes and two-path operations.
#include "tessik_internal.h"
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_super.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <uapi/tovra/mount.h>
#include <tovra/path.h>
#include <tovra/slab.h>
#include <tovra/stat.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>
#include <uapi/tovra/fcntl.h>

namespace {

// Turns file operations into requests and has them matched against the access records of the
// current domain. A hook builds a path from a mount and a dentry, then calls the check for its
// kind: one path, path with a number, device node, two paths or mount. Apart from the one-path
// check, which hands over to tessik_path_permission, a check fills a tessik_request_info, runs a
// matcher over the records and lets tessik_supervisor decide, repeating while that returns 1.
// Records are matched inside a tessik_read_guard section, and the request borrows name strings
// that must outlive it.
constexpr u8 pn2mac[TESSIK_MAX_PATH_NUMBER_OPERATION] = {
    TESSIK_MAC_FILE_CREATE, TESSIK_MAC_FILE_MKDIR, TESSIK_MAC_FILE_MKFIFO, TESSIK_MAC_FILE_MKSOCK,
    TESSIK_MAC_FILE_IOCTL,  TESSIK_MAC_FILE_CHMOD, TESSIK_MAC_FILE_CHOWN,  TESSIK_MAC_FILE_CHGRP,
};
// Indexed by the operation value, as are the other tables of this kind, so the entries must stay
// in the order of the operation constants; a swapped pair would look up the mode of the wrong
// operation.
constexpr u8 pp2mac[TESSIK_MAX_PATH2_OPERATION] = {TESSIK_MAC_FILE_LINK, TESSIK_MAC_FILE_RENAME,
                                                   TESSIK_MAC_FILE_PIVOT_ROOT};
constexpr u8 pnnn2mac[TESSIK_MAX_MKDEV_OPERATION] = {TESSIK_MAC_FILE_MKBLOCK, TESSIK_MAC_FILE_MKCHAR};

// The encoded name, with "/" added when asked and missing; or none.
char *name_of(const struct path *path, bool slash)
{
    // The caller owns the returned string and frees it with kfree. The slash is appended in place,
    // so the buffer needs a spare byte beyond the name.
    char *name = tessik_realpath_from_path(path);
    if (name && slash) {
        const size_t len = strlen(name);
        // Testing the length first keeps an empty name from reading name[-1]; it becomes "/". A
        // name that already ends in a slash, such as the root, is left alone, so "/" does not turn
        // into "//".
        if (!len || name[len - 1] != '/')
            strcat(name, "/");
    }
    return name;
}

// Owns an encoded name together with the path info that matchers read. The info points into the
// string, so a pointer from info() is good only while the guard lives. Copying is deleted because
// two guards would free the same string.
class name_guard {
public:
    // Takes ownership of the string. Null is accepted and leaves the info unfilled, so callers
    // test ok() before they use info().
    explicit name_guard(char *name) : name_(name)
    {
        info_.name = name;
        if (name)
            tessik_fill_path_info(&info_);
    }
    ~name_guard() { kfree(name_); }
    name_guard(const name_guard &) = delete;
    name_guard &operator=(const name_guard &) = delete;
    bool ok() const { return name_; }
    const struct tessik_path_info *info() const { return &info_; }

private:
    char *name_;
    struct tessik_path_info info_{};
};

// Outside enforcing mode a file check never fails.
int verdict(const struct tessik_request_info &r, int error)
{
    return r.mode == TESSIK_CONFIG_ENFORCING ? error : 0;
}

// Operation n is bit n of perm, so operation 1 tests mask 0x2. The cheap bit test runs first and
// spares the name comparisons for records about other operations.
bool check_path2_acl(struct tessik_request_info *r, const struct tessik_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct tessik_path2_acl, head);
    return (acl->perm & (1 << r->path2.operation)) &&
           tessik_compare_name_union(r->path2.filename1, &acl->name1) &&
           tessik_compare_name_union(r->path2.filename2, &acl->name2);
}

bool check_path_number_acl(struct tessik_request_info *r, const struct tessik_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct tessik_path_number_acl, head);
    return (acl->perm & (1 << r->path_number.operation)) &&
           tessik_compare_number_union(r->path_number.number, &acl->number) &&
           tessik_compare_name_union(r->path_number.filename, &acl->name);
}

// All five parts must match: operation, permission bits, major, minor and name. The mode compared
// here carries no file type; the operation already tells block from character devices.
bool check_mkdev_acl(struct tessik_request_info *r, const struct tessik_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct tessik_mkdev_acl, head);
    return (acl->perm & (1 << r->mkdev.operation)) && tessik_compare_number_union(r->mkdev.mode, &acl->mode) &&
           tessik_compare_number_union(r->mkdev.major, &acl->major) &&
           tessik_compare_number_union(r->mkdev.minor, &acl->minor) &&
           tessik_compare_name_union(r->mkdev.filename, &acl->name);
}

struct tessik_domain_info *domain_now()
{
    return tessik_current_domain();
}

} // namespace

extern "C" {

// The profile's mode is looked up first, so a disabled operation costs no name encoding. Running
// out of memory refuses the operation in enforcing mode and lets it pass otherwise.
int tessik_path_perm(u8 operation, const struct path *path, const char *symlink_target)
{
    struct tessik_domain_info *domain = domain_now();
    // Several operations share one mode setting: indexes 1 to 3 all look up TESSIK_MAC_FILE_OPEN,
    // while the permission check below still gets the exact operation.
    static constexpr u8 path2mac_index[TESSIK_MAX_PATH_OPERATION] = {
        TESSIK_MAC_FILE_EXECUTE, TESSIK_MAC_FILE_OPEN,     TESSIK_MAC_FILE_OPEN,
        TESSIK_MAC_FILE_OPEN,    TESSIK_MAC_FILE_UNLINK,   TESSIK_MAC_FILE_GETATTR,
        TESSIK_MAC_FILE_RMDIR,   TESSIK_MAC_FILE_TRUNCATE, TESSIK_MAC_FILE_SYMLINK,
        TESSIK_MAC_FILE_CHROOT,  TESSIK_MAC_FILE_UMOUNT,
    };
    const int mode = tessik_get_mode(domain->ns, domain->profile, path2mac_index[operation]);
    if (mode == TESSIK_CONFIG_DISABLED)
        return 0;
    const int nomem = mode == TESSIK_CONFIG_ENFORCING ? -ENOMEM : 0;
    tessik_read_guard guard;
    // Directory names end in a slash in this policy, so the two operations here that act on
    // directories ask for one.
    name_guard name(name_of(path, operation == TESSIK_TYPE_RMDIR || operation == TESSIK_TYPE_CHROOT));
    if (!name.ok())
        return nomem;
    struct tessik_obj_info obj{};
    obj.path1 = *path;
    // Without its target the request would meet "symlink.target!=" records
    // as a link to nowhere.
    name_guard encoded(symlink_target ? tessik_encode(symlink_target) : nullptr);
    if (symlink_target) {
        if (!encoded.ok())
            return nomem;
        // obj borrows this info, so the guard for the target is declared at function level and
        // lives until the permission check has returned.
        obj.symlink_target = encoded.info();
    }
    return tessik_path_permission(domain, operation, name.info(), &obj);
}

// Checks an operation that carries one number: a mode, an ioctl command or a user or group id.
// Mode 0 means success outside enforcing, through verdict().
int tessik_path_number_perm(u8 type, const struct path *path, unsigned long number)
{
    // A path without a dentry has nothing to name and is allowed before any request is set up.
    if (!path->dentry)
        return 0;
    struct tessik_request_info r;
    if (tessik_init_request_info(&r, nullptr, pn2mac[type]) == TESSIK_CONFIG_DISABLED)
        return 0;
    tessik_read_guard guard;
    // The directory does not exist yet, so its kind cannot be read from an inode; the operation
    // itself asks for the slash.
    name_guard name(name_of(path, type == TESSIK_TYPE_MKDIR));
    if (!name.ok())
        return verdict(r, -ENOMEM);
    struct tessik_obj_info obj{};
    obj.path1 = *path;
    r.obj = &obj;
    r.param_type = TESSIK_TYPE_PATH_NUMBER_ACL;
    r.path_number.filename = name.info();
    r.path_number.number = number;
    r.path_number.operation = type;
    // The radix affects only the text given to the supervisor, while records are matched against
    // the number itself. Modes print in octal and ioctl commands in hexadecimal; owner and group
    // ids fall to the decimal default. A chmod to octal 755 would otherwise show up as 493.
    u8 radix;
    switch (type) {
    case TESSIK_TYPE_CREATE:
    case TESSIK_TYPE_MKDIR:
    case TESSIK_TYPE_MKFIFO:
    case TESSIK_TYPE_MKSOCK:
    case TESSIK_TYPE_CHMOD:
        radix = TESSIK_VALUE_TYPE_OCTAL;
        break;
    case TESSIK_TYPE_IOCTL:
        radix = TESSIK_VALUE_TYPE_HEXADECIMAL;
        break;
    default:
        radix = TESSIK_VALUE_TYPE_DECIMAL;
        break;
    }
    char text[32];
    tessik_print_ulong(text, sizeof(text), number, radix);
    int error;
    // A return of 1 asks for another round, and the records are searched again since they may have
    // changed meanwhile. Any other value ends the loop.
    do {
        tessik_check_acl(&r, check_path_number_acl);
        error = tessik_supervisor(&r, "file %s %s %s\n", tessik_path_number_keyword[type],
                                  name.info()->name, text);
    } while (error == 1);
    return verdict(r, error);
}

int tessik_mkdev_perm(u8 operation, const struct path *path, unsigned int mode, unsigned int dev)
{
    struct tessik_request_info r;
    if (tessik_init_request_info(&r, nullptr, pnnn2mac[operation]) == TESSIK_CONFIG_DISABLED)
        return 0;
    tessik_read_guard guard;
    name_guard name(name_of(path, false));
    if (!name.ok())
        return verdict(r, -ENOMEM);
    struct tessik_obj_info obj{};
    obj.path1 = *path;
    r.obj = &obj;
    r.param_type = TESSIK_TYPE_MKDEV_ACL;
    // Splits the packed device number: bits 8 to 19 are the major, bits 0 to 7 the low part of the
    // minor and bits 20 to 31 its high part. For dev 0x00100801 the major is 8 and the minor is
    // 0x01 | 0x100, that is 257.
    r.mkdev = {name.info(), mode, (dev >> 8) & 0xFFF, (dev & 0xFF) | ((dev >> 12) & 0xFFF00), operation};
    int error;
    do {
        tessik_check_acl(&r, check_mkdev_acl);
        error = tessik_supervisor(&r, "file %s %s 0%o %u %u\n", tessik_mkdev_keyword[operation], name.info()->name,
                                  mode, r.mkdev.major, r.mkdev.minor);
    } while (error == 1);
    return verdict(r, error);
}

int tessik_path2_perm(u8 operation, const struct path *path1, const struct path *path2)
{
    struct tessik_request_info r;
    if (tessik_init_request_info(&r, nullptr, pp2mac[operation]) == TESSIK_CONFIG_DISABLED)
        return 0;
    const struct inode *inode = path1->dentry->d_inode;
    // The first path decides the slash for both names, because the target of a rename may not
    // exist yet and has no inode to ask. Renaming a directory thus compares two names that end in
    // a slash. A first dentry without an inode counts as no directory.
    const bool slash = operation == TESSIK_TYPE_PIVOT_ROOT || (inode && S_ISDIR(inode->i_mode));
    tessik_read_guard guard;
    name_guard name1(name_of(path1, slash));
    name_guard name2(name_of(path2, slash));
    // Both names are tested together; if one failed, the guards still free the other.
    if (!name1.ok() || !name2.ok())
        return verdict(r, -ENOMEM);
    struct tessik_obj_info obj{};
    obj.path1 = *path1;
    obj.path2 = *path2;
    r.obj = &obj;
    r.param_type = TESSIK_TYPE_PATH2_ACL;
    r.path2 = {name1.info(), name2.info(), operation};
    int error;
    do {
        tessik_check_acl(&r, check_path2_acl);
        error = tessik_supervisor(&r, "file %s %s %s\n", tessik_path2_keyword[operation], name1.info()->name,
                                  name2.info()->name);
    } while (error == 1);
    return verdict(r, error);
}

} // extern "C"

namespace {

// The device name counts only when need_dev is nonzero, so 1 and -1 both compare it. With 0 the
// name appears in the supervisor's text but cannot make a record fail to match.
bool check_mount_acl(struct tessik_request_info *r, const struct tessik_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct tessik_mount_acl, head);
    const auto &m = r->mount;
    return tessik_compare_number_union(m.flags, &acl->flags) && tessik_compare_name_union(m.type, &acl->fs_type) &&
           tessik_compare_name_union(m.dir, &acl->dir_name) &&
           (!m.need_dev || tessik_compare_name_union(m.dev, &acl->dev_name));
}

// The names of a mount request, freed together.
struct mount_names {
    char *type = nullptr, *dir = nullptr, *dev = nullptr;
    ~mount_names()
    {
        kfree(type);
        kfree(dir);
        kfree(dev);
    }
};

// Returns its argument so that the request can be filled in one initializer. The info borrows the
// name, which mount_names keeps until the check returns.
const struct tessik_path_info *fill(struct tessik_path_info *info, const char *name)
{
    info->name = name;
    tessik_fill_path_info(info);
    return info;
}

} // namespace

extern "C" {

// Reduces a mount call to type, directory, device and remaining flags. Special requests such as
// bind or move put a "--" word in place of the file system type.
int tessik_mount_permission(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
                            void *)
{
    struct tessik_request_info r;
    if (tessik_init_request_info(&r, nullptr, TESSIK_MAC_FILE_MOUNT) == TESSIK_CONFIG_DISABLED)
        return 0;
    // Drops the upper sixteen bits when they are exactly 0xC0ED, so 0xC0ED0001 becomes 1. They
    // would otherwise stay in the value that is tested against the table and compared with
    // records.
    if ((flags & 0xFFFF0000UL) == 0xC0ED0000UL)
        flags &= 0xFFFF;
    // Searched in order, and the first flag present wins: remount together with bind becomes
    // "--remount", with MS_BIND left in the flags. A need_dev of -1 marks a source that is a path
    // to resolve, though no file system type demands it.
    static const struct {
        unsigned long flag;
        const char *word;
        int need_dev;
    } special[] = {
        {MS_REMOUNT, "--remount", 0},        {MS_BIND, "--bind", -1},
        {MS_SHARED, "--make-shared", 0},     {MS_PRIVATE, "--make-private", 0},
        {MS_SLAVE, "--make-slave", 0},       {MS_UNBINDABLE, "--make-unbindable", 0},
        {MS_MOVE, "--move", -1},
    };
    constexpr unsigned long propagation = MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE;
    const char *word = nullptr;
    int need_dev = 0;
    for (const auto &s : special) {
        if (!(flags & s.flag))
            continue;
        flags &= ~s.flag;
        // The chosen flag is already cleared, so a propagation flag still set means two were
        // given. Shared with private picks shared, finds private left over and fails with -EINVAL.
        if ((s.flag & propagation) && (flags & propagation))
            return -EINVAL;
        word = s.word;
        need_dev = s.need_dev;
        break;
    }
    struct file_system_type *fstype = nullptr;
    if (!word) {
        word = type ? type : "<NULL>";
        if (type) {
            fstype = get_fs_type(type);
            if (!fstype)
                return -ENODEV;
            // fs_flags is read before put_filesystem drops the reference that get_fs_type took;
            // fstype must not be used after that.
            if (fstype->fs_flags & FS_REQUIRES_DEV)
                need_dev = 1;
            put_filesystem(fstype);
        }
    }
    tessik_read_guard guard;
    mount_names names;
    names.type = tessik_encode(word);
    // The directory is resolved only if the type was encoded, so the single test below covers both
    // failures.
    names.dir = names.type ? tessik_realpath_from_path(path) : nullptr;
    if (!names.dir)
        return -ENOMEM;
    if (need_dev) {
        struct path dev;
        // Following symlinks makes records match the real source, not a link to it. The reference
        // taken here is dropped as soon as the name has been built.
        if (!dev_name || kern_path(dev_name, LOOKUP_FOLLOW, &dev))
            return -ENOENT;
        names.dev = tessik_realpath_from_path(&dev);
        path_put(&dev);
        if (!names.dev)
            return -ENOENT;
    } else {
        // Without a required source the string is free text and is encoded as given, not looked
        // up; a null one becomes "<NULL>".
        names.dev = tessik_encode(dev_name ? dev_name : "<NULL>");
        if (!names.dev)
            return -ENOMEM;
    }
    struct tessik_path_info type_info, dir_info, dev_info;
    r.param_type = TESSIK_TYPE_MOUNT_ACL;
    r.mount = {fill(&type_info, names.type), fill(&dir_info, names.dir), fill(&dev_info, names.dev), flags,
               need_dev};
    int error;
    do {
        tessik_check_acl(&r, check_mount_acl);
        error = tessik_supervisor(&r, "file mount %s %s %s 0x%lX\n", names.dev, names.dir, names.type, flags);
    } while (error == 1);
    return error;
}

int tessik_sb_mount(const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data)
{
    return tessik_mount_permission(dev_name, path, type, flags, data);
}

int tessik_path_unlink(struct path *dir, struct dentry *dentry)
{
    const struct path path = {dir->mnt, dentry};
    return tessik_path_perm(TESSIK_TYPE_UNLINK, &path);
}

// Masking with S_IALLUGO leaves the permission, set-id and sticky bits, so records compare modes
// without file type bits.
int tessik_path_mkdir(struct path *dir, struct dentry *dentry, umode_t mode)
{
    const struct path path = {dir->mnt, dentry};
    return tessik_path_number_perm(TESSIK_TYPE_MKDIR, &path, mode & S_IALLUGO);
}

int tessik_path_rmdir(struct path *dir, struct dentry *dentry)
{
    const struct path path = {dir->mnt, dentry};
    return tessik_path_perm(TESSIK_TYPE_RMDIR, &path);
}

// The type bits choose the check: device nodes go to the one that also compares major and minor,
// and the rest carry just the mode. Regular files and a mode with no type bits end in the default
// as a create.
int tessik_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
    const struct path path = {dir->mnt, dentry};
    const unsigned int perm = mode & S_IALLUGO;
    switch (mode & S_IFMT) {
    case S_IFCHR:
        return tessik_mkdev_perm(TESSIK_TYPE_MKCHAR, &path, perm, dev);
    case S_IFBLK:
        return tessik_mkdev_perm(TESSIK_TYPE_MKBLOCK, &path, perm, dev);
    case S_IFIFO:
        return tessik_path_number_perm(TESSIK_TYPE_MKFIFO, &path, perm);
    case S_IFSOCK:
        return tessik_path_number_perm(TESSIK_TYPE_MKSOCK, &path, perm);
    default:
        return tessik_path_number_perm(TESSIK_TYPE_CREATE, &path, perm);
    }
}

int tessik_path_truncate(struct path *path)
{
    return tessik_path_perm(TESSIK_TYPE_TRUNCATE, path);
}

int tessik_path_symlink(struct path *dir, struct dentry *dentry, const char *old_name)
{
    const struct path path = {dir->mnt, dentry};
    return tessik_path_perm(TESSIK_TYPE_SYMLINK, &path, old_name);
}

int tessik_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry)
{
    // The old name comes without a mount of its own, so the new directory's is used; a hard link
    // cannot cross mounts.
    const struct path path1 = {new_dir->mnt, old_dentry};
    const struct path path2 = {new_dir->mnt, new_dentry};
    return tessik_path2_perm(TESSIK_TYPE_LINK, &path1, &path2);
}

int tessik_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir,
                       struct dentry *new_dentry)
{
    const struct path path1 = {old_dir->mnt, old_dentry};
    const struct path path2 = {new_dir->mnt, new_dentry};
    return tessik_path2_perm(TESSIK_TYPE_RENAME, &path1, &path2);
}

int tessik_path_chmod(struct path *path, umode_t mode)
{
    return tessik_path_number_perm(TESSIK_TYPE_CHMOD, path, mode & S_IALLUGO);
}

// Owner and group are separate operations with separate records. An invalid id means that part
// stays unchanged and is skipped; a refused owner change ends the check before the group. Ids are
// translated to the initial user namespace, so records mean the same ids whichever namespace the
// caller is in.
int tessik_path_chown(struct path *path, kuid_t uid, kgid_t gid)
{
    int error = 0;
    if (uid_valid(uid))
        error = tessik_path_number_perm(TESSIK_TYPE_CHOWN, path, from_kuid(&init_user_ns, uid));
    if (!error && gid_valid(gid))
        error = tessik_path_number_perm(TESSIK_TYPE_CHGRP, path, from_kgid(&init_user_ns, gid));
    return error;
}

int tessik_path_chroot(struct path *path)
{
    return tessik_path_perm(TESSIK_TYPE_CHROOT, path);
}

int tessik_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
    const struct path path = {mnt, dentry};
    return tessik_path_perm(TESSIK_TYPE_GETATTR, &path);
}

int tessik_file_ioctl(struct file *file, unsigned int cmd, unsigned long)
{
    return tessik_path_number_perm(TESSIK_TYPE_IOCTL, &file->f_path, cmd);
}

int tessik_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    // The exclusive or leaves the append bit set only if the call would change it. Other commands,
    // and F_SETFL calls that keep append as it is, pass without a check.
    if (cmd != F_SETFL || !((arg ^ file->f_flags) & O_APPEND))
        return 0;
    // Clearing append asks for plain writes; setting it asks for appends.
    return tessik_check_open_permission(tessik_current_domain(), &file->f_path, O_WRONLY | (arg & O_APPEND));
}

int tessik_sb_umount(struct vfsmount *mnt, int)
{
    // The root of the mount stands for the whole mount, so the record names where it is attached.
    const struct path path = {mnt, mnt->mnt_root};
    return tessik_path_perm(TESSIK_TYPE_UMOUNT, &path);
}

int tessik_sb_pivotroot(struct path *old_path, struct path *new_path)
{
    // The new root goes first, so records and the supervisor's text list it before the place where
    // the old root is put.
    return tessik_path2_perm(TESSIK_TYPE_PIVOT_ROOT, new_path, old_path);
}

} // extern "C"
