// devpts: the nodes of pseudo-terminal slaves. One shared initial instance
// (the kernel's own mount and every ordinary mount) and any number of private
// ones made with "newinstance", each with its own index space and "ptmx" node.
#include <tovra/devpts_fs.h>
#include <tovra/fsnotify.h>
#include <tovra/kernel.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/libfs.h>
#include <tovra/mount.h>
#include <tovra/mutex.h>
#include <tovra/parser.h>
#include <tovra/printk.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/stat.h>
#include <tovra/string.h>
#include <tovra/sysctl.h>
#include <tovra/time.h>
#include <tovra/user_namespace.h>

#define PTMX_INO 2
#define PTS_FIRST_INO 3

extern "C" {

struct vfsmount *devpts_mnt;
// Guards every instance's allocator and pty_count.
extern "C" { DEFINE_MUTEX(allocated_ptys_lock); }

int pty_limit = NR_UNIX98_PTY_DEFAULT;
int pty_reserve = NR_UNIX98_PTY_RESERVE;
int pty_count;

} // extern "C"

namespace {

int pty_limit_min = 0;
int pty_limit_max = INT_MAX;
int pty_reserve_min = 0;
int pty_reserve_max = INT_MAX;

struct ctl_table pty_table[] = {
    {
        .procname = "max",
        .data = &pty_limit,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &pty_limit_min,
        .extra2 = &pty_limit_max,
    },
    {
        .procname = "reserve",
        .data = &pty_reserve,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &pty_reserve_min,
        .extra2 = &pty_reserve_max,
    },
    {
        .procname = "nr",
        .data = &pty_count,
        .maxlen = sizeof(int),
        .mode = 0444,
        .proc_handler = proc_dointvec,
    },
    {},
};

struct ctl_table_header *pty_table_header;

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max, Opt_err };

const match_table_t tokens __local_c_name(tokens) = {
    { Opt_uid, "uid=%u" },
    { Opt_gid, "gid=%u" },
    { Opt_mode, "mode=%o" },
    { Opt_ptmxmode, "ptmxmode=%o" },
    { Opt_newinstance, "newinstance" },
    { Opt_max, "max=%d" },
    { Opt_err, nullptr },
};

enum class parse_for : u8 { mount, remount };

inline struct pts_fs_info *DEVPTS_SB(struct super_block *sb)
{
    return static_cast<struct pts_fs_info *>(sb->s_fs_info);
}

// A ptmx node outside devpts (such as /dev/ptmx) stands for the initial instance.
struct super_block *pts_sb_from_inode(struct inode *inode)
{
    if (inode && inode->i_sb->s_magic == DEVPTS_SUPER_MAGIC)
        return inode->i_sb;
    return devpts_mnt ? devpts_mnt->mnt_sb : nullptr;
}

} // namespace

extern "C" {

static int parse_mount_options(char *data, parse_for op, struct pts_mount_opts *opts)
{
    opts->setuid = 0;
    opts->setgid = 0;
    opts->uid = GLOBAL_ROOT_UID;
    opts->gid = GLOBAL_ROOT_GID;
    opts->mode = DEVPTS_DEFAULT_MODE;
    opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    opts->max = NR_UNIX98_PTY_MAX;
    // A remount never turns a shared instance private or back.
    if (op == parse_for::mount)
        opts->newinstance = 0;

    substring_t args[MAX_OPT_ARGS];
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
            opts->setuid = 1;
            break;
        }
        case Opt_gid: {
            if (match_int(&args[0], &option))
                return -EINVAL;
            kgid_t gid = make_kgid(current_user_ns(), (gid_t)option);
            if (!gid_valid(gid))
                return -EINVAL;
            opts->gid = gid;
            opts->setgid = 1;
            break;
        }
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->mode = (umode_t)(option & S_IALLUGO);
            break;
        case Opt_ptmxmode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->ptmxmode = (umode_t)(option & S_IALLUGO);
            break;
        case Opt_newinstance:
            if (op == parse_for::mount)
                opts->newinstance = 1;
            break;
        case Opt_max:
            if (match_int(&args[0], &option) || option < 0 || option > NR_UNIX98_PTY_MAX)
                return -EINVAL;
            opts->max = option;
            break;
        default:
            pr_err("devpts: called with bogus options\n");
            return -EINVAL;
        }
    }
    return 0;
}

} // extern "C"

namespace {

// Makes the instance's "ptmx" node (5:2) owned by the mounter's root.
int mknod_ptmx(struct super_block *sb)
{
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    struct dentry *root = sb->s_root;
    kuid_t root_uid = make_kuid(current_user_ns(), 0);
    kgid_t root_gid = make_kgid(current_user_ns(), 0);
    if (!uid_valid(root_uid) || !gid_valid(root_gid))
        return -EINVAL;

    mutex_guard g(&root->d_inode->i_mutex);
    if (fsi->ptmx_dentry)
        return 0;
    struct dentry *dentry = d_alloc_name(root, "ptmx");
    if (!dentry) {
        pr_notice("Unable to alloc dentry for ptmx node\n");
        return -ENOMEM;
    }
    struct inode *inode = new_inode(sb);
    if (!inode) {
        pr_err("Unable to alloc inode for ptmx node\n");
        dput(dentry);
        return -ENOMEM;
    }
    inode->i_ino = PTMX_INO;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
    umode_t mode = S_IFCHR | fsi->mount_opts.ptmxmode;
    init_special_inode(inode, mode, MKDEV(PTMX_MAJOR, PTMX_MINOR));
    inode->i_uid = root_uid;
    inode->i_gid = root_gid;
    // The dentry keeps its allocation reference until the instance ends.
    d_add(dentry, inode);
    fsi->ptmx_dentry = dentry;
    return 0;
}

void update_ptmx_mode(struct pts_fs_info *fsi)
{
    if (fsi->ptmx_dentry) {
        struct inode *inode = fsi->ptmx_dentry->d_inode;
        inode->i_mode = S_IFCHR | fsi->mount_opts.ptmxmode;
    }
}

} // namespace

extern "C" {

static int devpts_remount(struct super_block *sb, int *flags, char *data)
{
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    int err = parse_mount_options(data, parse_for::remount, &fsi->mount_opts);
    // The mode is applied even when a later option was bad.
    update_ptmx_mode(fsi);
    return err;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
    struct pts_mount_opts *opts = &DEVPTS_SB(root->d_sb)->mount_opts;
    if (opts->setuid)
        seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
    if (opts->setgid)
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
    seq_printf(seq, ",mode=%03o", opts->mode);
    seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
    if (opts->max < NR_UNIX98_PTY_MAX)
        seq_printf(seq, ",max=%d", opts->max);
    return 0;
}

} // extern "C"

namespace {

const struct super_operations devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount,
    .show_options = devpts_show_options,
};

struct pts_fs_info *new_pts_fs_info(void)
{
    auto *fsi = static_cast<struct pts_fs_info *>(kzalloc(sizeof(struct pts_fs_info), GFP_KERNEL));
    if (!fsi)
        return nullptr;
    ida_init(&fsi->allocated_ptys);
    fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
    fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    fsi->mount_opts.max = NR_UNIX98_PTY_MAX;
    return fsi;
}

int devpts_fill_super(struct super_block *s, void *data, int silent)
{
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = DEVPTS_SUPER_MAGIC;
    s->s_op = &devpts_sops;
    s->s_time_gran = 1;

    s->s_fs_info = new_pts_fs_info();
    if (!s->s_fs_info)
        return -ENOMEM;

    struct inode *inode = new_inode(s);
    if (!inode)
        return -ENOMEM;
    inode->i_ino = 1;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(s);
    inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    set_nlink(inode, 2);

    s->s_root = d_make_root(inode);
    if (!s->s_root) {
        pr_err("devpts: get root dentry failed\n");
        return -ENOMEM;
    }
    return 0;
}

// Matches only the initial instance (none before the kernel's own mount).
int compare_init_pts_sb(struct super_block *s, void *p)
{
    return devpts_mnt && devpts_mnt->mnt_sb == s;
}

} // namespace

extern "C" {

static struct dentry *devpts_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                            void *data)
{
    struct pts_mount_opts opts = {};
    int error = parse_mount_options(static_cast<char *>(data), parse_for::mount, &opts);
    if (error)
        return static_cast<struct dentry *>(ERR_PTR(error));

    // Only the initial user namespace may share the initial instance.
    if (current_user_ns() != &init_user_ns && !opts.newinstance)
        return static_cast<struct dentry *>(ERR_PTR(-EINVAL));

    struct super_block *s = sget(fs_type, opts.newinstance ? nullptr : compare_init_pts_sb,
                                 set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return reinterpret_cast<struct dentry *>(s);

    if (!s->s_root) {
        error = devpts_fill_super(s, data, flags & MS_SILENT ? 1 : 0);
        if (error)
            goto out_undo_sget;
        s->s_flags |= MS_ACTIVE;
    }

    memcpy(&DEVPTS_SB(s)->mount_opts, &opts, sizeof(opts));
    error = mknod_ptmx(s);
    if (error)
        goto out_undo_sget;
    // An ordinary mount of the initial instance replaces its options.
    update_ptmx_mode(DEVPTS_SB(s));
    return dget(s->s_root);

out_undo_sget:
    deactivate_locked_super(s);
    return static_cast<struct dentry *>(ERR_PTR(error));
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static void devpts_kill_sb(struct super_block *sb)
{
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    // The slave nodes and "ptmx" keep their creation references until here.
    kill_litter_super(sb);
    if (fsi) {
        ida_destroy(&fsi->allocated_ptys);
        kfree(fsi);
    }
}

} // extern "C"

namespace {

// The file-system side of an index: the instance's super block is kept alive
// by every pair it numbers, and a ptmx node outside devpts by its inode.
void pin_instance(struct inode *ptmx_inode, struct super_block *sb)
{
    if (ptmx_inode->i_sb == sb)
        atomic_inc(&sb->s_active);
    else
        ihold(ptmx_inode);
}

void unpin_instance(struct inode *ptmx_inode, struct super_block *sb)
{
    if (ptmx_inode->i_sb == sb)
        deactivate_super(sb);
    else
        iput(ptmx_inode);
}

} // namespace

extern "C" {

struct file_system_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = FS_USERNS_MOUNT | FS_USERNS_DEV_MOUNT,
    .mount = devpts_mount,
    .kill_sb = devpts_kill_sb,
};

int devpts_new_index(struct inode *ptmx_inode)
{
    struct super_block *sb = pts_sb_from_inode(ptmx_inode);
    if (!sb)
        return -ENODEV;
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    int index;
    for (;;) {
        if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL))
            return -ENOMEM;
        mutex_guard g(&allocated_ptys_lock);
        // A private instance leaves the reserve to the initial one.
        if (pty_count >= pty_limit - (fsi->mount_opts.newinstance ? pty_reserve : 0))
            return -ENOSPC;
        int ret = ida_get_new(&fsi->allocated_ptys, &index);
        if (ret == -EAGAIN)
            continue;
        if (ret < 0)
            return -EIO;
        if (index >= fsi->mount_opts.max) {
            ida_remove(&fsi->allocated_ptys, index);
            return -ENOSPC;
        }
        pty_count++;
        break;
    }
    pin_instance(ptmx_inode, sb);
    return index;
}
EXPORT_SYMBOL_GPL(devpts_new_index);

void devpts_kill_index(struct inode *ptmx_inode, int idx)
{
    struct super_block *sb = pts_sb_from_inode(ptmx_inode);
    if (WARN_ON_ONCE(!sb))
        return;
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    {
        mutex_guard g(&allocated_ptys_lock);
        ida_remove(&fsi->allocated_ptys, idx);
        pty_count--;
    }
    unpin_instance(ptmx_inode, sb);
}
EXPORT_SYMBOL_GPL(devpts_kill_index);

struct inode *devpts_pty_new(struct inode *ptmx_inode, dev_t device, int index, void *priv)
{
    struct super_block *sb = pts_sb_from_inode(ptmx_inode);
    if (!sb)
        return static_cast<struct inode *>(ERR_PTR(-ENODEV));
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    struct pts_mount_opts *opts = &fsi->mount_opts;
    struct dentry *root = sb->s_root;

    struct inode *inode = new_inode(sb);
    if (!inode)
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    inode->i_ino = (unsigned long)index + PTS_FIRST_INO;
    inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
    inode->i_gid = opts->setgid ? opts->gid : current_fsgid();
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
    init_special_inode(inode, S_IFCHR | opts->mode, device);
    inode->i_private = priv;

    char name[12];
    snprintf(name, sizeof(name), "%d", index);

    mutex_guard g(&root->d_inode->i_mutex);
    struct dentry *dentry = d_alloc_name(root, name);
    if (!dentry) {
        iput(inode);
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    }
    // The allocation reference stays with the node until devpts_pty_kill.
    d_add(dentry, inode);
    fsnotify_create(root->d_inode, dentry);
    return inode;
}
EXPORT_SYMBOL_GPL(devpts_pty_new);

void *devpts_get_priv(struct inode *pts_inode)
{
    // The multiplexer node has no pair behind it: a caller's mistake, refused.
    if (WARN_ON_ONCE(pts_inode->i_rdev == MKDEV(PTMX_MAJOR, PTMX_MINOR)))
        return nullptr;
    if (pts_inode->i_sb->s_magic != DEVPTS_SUPER_MAGIC)
        return nullptr;
    struct dentry *dentry = d_find_alias(pts_inode);
    if (!dentry)
        return nullptr;
    void *priv = pts_inode->i_private;
    dput(dentry);
    return priv;
}
EXPORT_SYMBOL_GPL(devpts_get_priv);

void devpts_pty_kill(struct inode *inode)
{
    if (WARN_ON_ONCE(inode->i_rdev == MKDEV(PTMX_MAJOR, PTMX_MINOR)))
        return;
    if (inode->i_sb->s_magic != DEVPTS_SUPER_MAGIC)
        return;
    struct super_block *sb = inode->i_sb;
    struct dentry *root = sb->s_root;

    mutex_guard g(&root->d_inode->i_mutex);
    struct dentry *dentry = d_find_alias(inode);
    if (!dentry)
        return;
    drop_nlink(inode);
    d_delete(dentry);
    dput(dentry);   // the lookup above
    dput(dentry);   // the one held since creation
}
EXPORT_SYMBOL_GPL(devpts_pty_kill);

int init_devpts_fs(void)
{
    int err = register_filesystem(&devpts_fs_type);
    if (err)
        return err;
    pty_table_header = register_sysctl("kernel/pty", pty_table);
    devpts_mnt = kern_mount(&devpts_fs_type);
    if (IS_ERR(devpts_mnt)) {
        err = (int)PTR_ERR(devpts_mnt);
        devpts_mnt = nullptr;
        if (pty_table_header)
            unregister_sysctl_table(pty_table_header);
        pty_table_header = nullptr;
        unregister_filesystem(&devpts_fs_type);
    }
    return err;
}
device_initcall(init_devpts_fs);

} // extern "C"
