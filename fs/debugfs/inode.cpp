// debugfs: one shared super block, mounted inside the kernel while any
// entry exists, where kernel code makes files and directories at will.
#include <tovra/debugfs.h>
#include <tovra/kernel.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/fsnotify.h>
#include <tovra/init.h>
#include <tovra/kobject.h>
#include <tovra/libfs.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/parser.h>
#include <tovra/printk.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/stat.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>

#define DEBUGFS_DEFAULT_MODE 0700
#define DEBUGFS_MAGIC 0x64626720

namespace {

struct debugfs_mount_opts {
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
};

struct debugfs_fs_info {
    struct debugfs_mount_opts mount_opts;
};

} // namespace

extern "C" {

struct vfsmount *debugfs_mount;


int debugfs_mount_count;


bool debugfs_registered;

} // extern "C"

namespace {

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

const match_table_t tokens __local_c_name(tokens) = {
    { Opt_uid, "uid=%u" },
    { Opt_gid, "gid=%u" },
    { Opt_mode, "mode=%o" },
    { Opt_err, nullptr },
};

ssize_t default_read_file(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return 0;
}

ssize_t default_write_file(struct file *file, user_ptr<const char> buf, size_t count,
                           loff_t *ppos)
{
    return (ssize_t)count;
}

const struct file_operations debugfs_file_operations = {
    .llseek = noop_llseek,
    .read = default_read_file,
    .write = default_write_file,
    .open = simple_open,
};

void *debugfs_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    nd_set_link(nd, static_cast<char *>(dentry->d_inode->i_private));
    return nullptr;
}

const struct inode_operations debugfs_link_operations = {
    .follow_link = debugfs_follow_link,
    .readlink = generic_readlink,
};

} // namespace

extern "C" {

static int debugfs_parse_options(char *data, struct debugfs_mount_opts *opts)
{
    substring_t args[MAX_OPT_ARGS];
    opts->mode = DEBUGFS_DEFAULT_MODE;
    char *p;
    while ((p = strsep(&data, ",")) != nullptr) {
        if (!*p)
            continue;
        int option;
        switch (match_token(p, tokens, args)) {
        case Opt_uid: {
            if (match_int(&args[0], &option))
                return -EINVAL;
            kuid_t uid = make_kuid(current_user_ns(), (uid_t)option);
            if (!uid_valid(uid))
                return -EINVAL;
            opts->uid = uid;
            break;
        }
        case Opt_gid: {
            if (match_int(&args[0], &option))
                return -EINVAL;
            kgid_t gid = make_kgid(current_user_ns(), (gid_t)option);
            if (!gid_valid(gid))
                return -EINVAL;
            opts->gid = gid;
            break;
        }
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->mode = (umode_t)(option & S_IALLUGO);
            break;
        default:
            // Other options are ignored; ours must carry a number.
            if (!strncmp(p, "uid=", 4) || !strncmp(p, "gid=", 4) || !strncmp(p, "mode=", 5))
                return -EINVAL;
            break;
        }
    }
    return 0;
}

} // extern "C"

namespace {

void debugfs_apply_options(struct super_block *sb)
{
    auto *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
    struct inode *inode = sb->s_root->d_inode;
    struct debugfs_mount_opts *opts = &fsi->mount_opts;
    inode->i_mode &= ~S_IALLUGO;
    inode->i_mode |= opts->mode;
    inode->i_uid = opts->uid;
    inode->i_gid = opts->gid;
}

int debugfs_remount(struct super_block *sb, int *flags, char *data)
{
    auto *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
    int err = debugfs_parse_options(data, &fsi->mount_opts);
    if (err)
        return err;
    debugfs_apply_options(sb);
    return 0;
}

int debugfs_show_options(struct seq_file *m, struct dentry *root)
{
    auto *fsi = static_cast<struct debugfs_fs_info *>(root->d_sb->s_fs_info);
    struct debugfs_mount_opts *opts = &fsi->mount_opts;
    if (!uid_eq(opts->uid, GLOBAL_ROOT_UID))
        seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
    if (!gid_eq(opts->gid, GLOBAL_ROOT_GID))
        seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
    if (opts->mode != DEBUGFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", opts->mode);
    return 0;
}

void debugfs_put_super(struct super_block *sb)
{
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

const struct super_operations debugfs_super_operations = {
    .put_super = debugfs_put_super,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount,
    .show_options = debugfs_show_options,
};

int debug_fill_super(struct super_block *sb, void *data, int silent)
{
    static const struct tree_descr debug_files[] = { { "" } };
    save_mount_options(sb, static_cast<char *>(data));
    auto *fsi = static_cast<struct debugfs_fs_info *>(
        kzalloc(sizeof(struct debugfs_fs_info), GFP_KERNEL));
    sb->s_fs_info = fsi;
    if (!fsi)
        return -ENOMEM;
    int err = debugfs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
    if (!err)
        err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
    if (err) {
        kfree(fsi);
        sb->s_fs_info = nullptr;
        return err;
    }
    sb->s_op = &debugfs_super_operations;
    debugfs_apply_options(sb);
    return 0;
}

} // namespace

extern "C" {

static struct dentry *debug_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                           void *data)
{
    return mount_single(fs_type, flags, data, debug_fill_super);
}

} // extern "C"

namespace {

struct file_system_type debug_fs_type = {
    .name = "debugfs",
    .mount = debug_mount,
    .kill_sb = kill_litter_super,
};

struct inode *debugfs_get_inode(struct super_block *sb)
{
    struct inode *inode = new_inode(sb);
    if (inode) {
        inode->i_ino = get_next_ino();
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
    }
    return inode;
}

// The parent locked (by the caller already when held) and the name looked
// up: a negative dentry to fill, or an error pointer with the pin released.
struct dentry *start_creating(const char *name, struct dentry *parent, bool held = false)
{
    pr_debug("debugfs: creating file '%s'\n", name);
    int error = simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
    if (error)
        return static_cast<struct dentry *>(ERR_PTR(error));
    if (!parent)
        parent = debugfs_mount->mnt_root;
    if (!held)
        mutex_lock(&parent->d_inode->i_mutex);
    struct dentry *dentry = lookup_one_len(name, parent, (int)strlen(name));
    if (!IS_ERR(dentry) && dentry->d_inode) {
        dput(dentry);
        dentry = static_cast<struct dentry *>(ERR_PTR(-EEXIST));
    }
    if (IS_ERR(dentry)) {
        if (!held)
            mutex_unlock(&parent->d_inode->i_mutex);
        simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    }
    return dentry;
}

struct dentry *failed_creating(struct dentry *dentry, bool held = false)
{
    if (!held)
        mutex_unlock(&dentry->d_parent->d_inode->i_mutex);
    dput(dentry);
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    return nullptr;
}

struct dentry *end_creating(struct dentry *dentry)
{
    mutex_unlock(&dentry->d_parent->d_inode->i_mutex);
    return dentry;
}

// The regular file's inode for a negative dentry from start_creating: the
// dentry, or NULL with what start_creating took given back.
struct dentry *make_file(struct dentry *dentry, umode_t mode, void *data,
                         const struct file_operations *fops, bool held)
{
    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (unlikely(!inode))
        return failed_creating(dentry, held);
    inode->i_mode = S_IFREG | (mode & 07777);
    inode->i_fop = fops ? fops : &debugfs_file_operations;
    inode->i_private = data;
    d_instantiate(dentry, inode);
    fsnotify_create(dentry->d_parent->d_inode, dentry);
    return dentry;
}

} // namespace

extern "C" {

// The dentry keeps the reference of its lookup: entries stay until removed.
static struct dentry *__create_file(const char *name, umode_t mode, struct dentry *parent,
                                    void *data, const struct file_operations *fops)
{
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry))
        return nullptr;
    dentry = make_file(dentry, mode, data, fops, false);
    return dentry ? end_creating(dentry) : nullptr;
}

} // extern "C"

namespace {

int debugfs_positive(struct dentry *dentry)
{
    return dentry->d_inode && !d_unhashed(dentry);
}

// Under the parent's i_mutex. 0, or the error that kept the entry.
int __debugfs_remove(struct dentry *dentry, struct dentry *parent)
{
    int ret = 0;
    if (!debugfs_positive(dentry))
        return 0;
    dget(dentry);
    if (d_is_dir(dentry)) {
        ret = simple_rmdir(parent->d_inode, dentry);
    } else {
        if (S_ISLNK(dentry->d_inode->i_mode))
            kfree(dentry->d_inode->i_private);
        simple_unlink(parent->d_inode, dentry);
    }
    if (!ret)
        d_delete(dentry);
    dput(dentry);
    return ret;
}

} // namespace

extern "C" {

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
                                   void *data, const struct file_operations *fops)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
    case 0:
        break;
    default:
        BUG();
    }
    return __create_file(name, mode, parent, data, fops);
}
EXPORT_SYMBOL_GPL(debugfs_create_file);

struct dentry *debugfs_create_file_locked(const char *name, umode_t mode, struct dentry *parent,
                                          void *data, const struct file_operations *fops)
{
    if (WARN_ON_ONCE(!parent))
        return nullptr;
    struct dentry *dentry = start_creating(name, parent, true);
    return IS_ERR(dentry) ? nullptr : make_file(dentry, mode, data, fops, true);
}
EXPORT_SYMBOL_GPL(debugfs_create_file_locked);

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry))
        return nullptr;
    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (unlikely(!inode))
        return failed_creating(dentry);
    inode->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    // Directories start with two links, and the parent gains one.
    inc_nlink(inode);
    d_instantiate(dentry, inode);
    inc_nlink(dentry->d_parent->d_inode);
    fsnotify_mkdir(dentry->d_parent->d_inode, dentry);
    return end_creating(dentry);
}
EXPORT_SYMBOL_GPL(debugfs_create_dir);

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent,
                                      const char *target)
{
    char *link = kstrdup(target, GFP_KERNEL);
    if (!link)
        return nullptr;
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry)) {
        kfree(link);
        return nullptr;
    }
    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (unlikely(!inode)) {
        kfree(link);
        return failed_creating(dentry);
    }
    inode->i_mode = S_IFLNK | S_IRWXUGO;
    inode->i_op = &debugfs_link_operations;
    inode->i_private = link;
    d_instantiate(dentry, inode);
    fsnotify_create(dentry->d_parent->d_inode, dentry);
    return end_creating(dentry);
}
EXPORT_SYMBOL_GPL(debugfs_create_symlink);

void debugfs_remove(struct dentry *dentry)
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    struct dentry *parent = dentry->d_parent;
    if (!parent || !parent->d_inode)
        return;
    int ret;
    {
        mutex_guard g(&parent->d_inode->i_mutex);
        ret = __debugfs_remove(dentry, parent);
    }
    if (!ret)
        simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}
EXPORT_SYMBOL_GPL(debugfs_remove);

void debugfs_remove_recursive(struct dentry *dentry)
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    struct dentry *parent = dentry->d_parent;
    if (!parent || !parent->d_inode)
        return;

    parent = dentry;
down:
    mutex_lock(&parent->d_inode->i_mutex);
loop:
    // The children list changes only under this directory's i_mutex, held here.
    {
        struct dentry *child;
        spin_lock(&parent->d_lock);
        list_for_each_entry(child, &parent->d_subdirs, d_u.d_child) {
            if (!debugfs_positive(child))
                continue;
            // A child with children of its own: go down first.
            if (!list_empty(&child->d_subdirs)) {
                spin_unlock(&parent->d_lock);
                mutex_unlock(&parent->d_inode->i_mutex);
                parent = child;
                goto down;
            }
            spin_unlock(&parent->d_lock);
            if (!__debugfs_remove(child, parent))
                simple_release_fs(&debugfs_mount, &debugfs_mount_count);
            // The list may have changed while unlocked: start over.
            goto loop;
        }
        spin_unlock(&parent->d_lock);
    }
    mutex_unlock(&parent->d_inode->i_mutex);
    {
        // This directory is empty now: climb back, remove it and go on
        // with its siblings, until the starting entry itself is gone.
        struct dentry *child = parent;
        parent = parent->d_parent;
        mutex_lock(&parent->d_inode->i_mutex);
        if (!__debugfs_remove(child, parent))
            simple_release_fs(&debugfs_mount, &debugfs_mount_count);
        if (child != dentry)
            goto loop;
    }
    mutex_unlock(&parent->d_inode->i_mutex);
}
EXPORT_SYMBOL_GPL(debugfs_remove_recursive);

struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry,
                              struct dentry *new_dir, const char *new_name)
{
    // The old name, for watchers of the old directory.
    char *old_name = kstrdup((const char *)old_dentry->d_name.name, GFP_KERNEL);
    if (!old_name)
        return nullptr;
    struct dentry *trap = lock_rename(new_dir, old_dir);
    struct dentry *dentry = nullptr;
    // The source must still be where the caller thinks it is.
    if (!old_dir->d_inode || !new_dir->d_inode)
        goto exit;
    if (!old_dentry->d_inode || old_dentry == trap || d_mountpoint(old_dentry) ||
        old_dentry->d_parent != old_dir)
        goto exit;
    dentry = lookup_one_len(new_name, new_dir, (int)strlen(new_name));
    if (IS_ERR(dentry) || dentry == trap || dentry->d_inode)
        goto exit;
    if (simple_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, dentry))
        goto exit;
    d_move(old_dentry, dentry);
    fsnotify_move(old_dir->d_inode, new_dir->d_inode, (const unsigned char *)old_name,
                  d_is_dir(old_dentry), nullptr, old_dentry);
    unlock_rename(new_dir, old_dir);
    dput(dentry);
    kfree(old_name);
    return old_dentry;
exit:
    if (dentry && !IS_ERR(dentry))
        dput(dentry);
    unlock_rename(new_dir, old_dir);
    kfree(old_name);
    return nullptr;
}
EXPORT_SYMBOL_GPL(debugfs_rename);

bool debugfs_initialized(void)
{
    return READ_ONCE(debugfs_registered);
}
EXPORT_SYMBOL_GPL(debugfs_initialized);

static struct kobject *debug_kobj;

// After the core level: /sys/kernel (kernel_kobj) is made at that level by
// a file linked after this one.
static int __init debugfs_init(void)
{
    debug_kobj = kobject_create_and_add("debug", kernel_kobj);
    if (!debug_kobj)
        return -EINVAL;
    int retval = register_filesystem(&debug_fs_type);
    if (retval)
        kobject_put(debug_kobj);
    else
        WRITE_ONCE(debugfs_registered, true);
    return retval;
}
postcore_initcall(debugfs_init);

} // extern "C"
