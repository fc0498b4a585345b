// The proc file system: one super block per PID namespace, its options
// (hidepid=, gid=), the root directory that merges the registered entries
// with the process directories, the self link, and the start-up of /proc.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/parser.h>
#include <tovra/pid_namespace.h>
#include <tovra/user_namespace.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/seq_file.h>
#include <tovra/namei.h>
#include <tovra/sysctl.h>
#include <tovra/timekeeping.h>
#include "internal.h"

extern "C" {

unsigned int self_inum;

struct proc_dir_entry proc_root = {
    .low_ino = PROC_ROOT_INO,
    .mode = S_IFDIR | S_IRUGO | S_IXUGO,
    .nlink = 2,
    .proc_iops = &proc_root_inode_operations,
    .proc_fops = &proc_root_operations,
    .parent = &proc_root,
    .count = ATOMIC_INIT(1),
    .pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
    .pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.pde_unload_lock),
    .namelen = 5,
    .name = "/proc",
};

} // extern "C"

namespace {

enum { Opt_gid, Opt_hidepid, Opt_err };

const match_table_t tokens __local_c_name(tokens) = {
    {Opt_hidepid, "hidepid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_err, nullptr},
};

int proc_test_super(struct super_block *sb, void *data)
{
    return sb->s_fs_info == data;
}

int proc_set_super(struct super_block *sb, void *data)
{
    int err = set_anon_super(sb, nullptr);
    if (!err)
        sb->s_fs_info = get_pid_ns((struct pid_namespace *)data);
    return err;
}

// Whether the option piece p is name (ending in '=') followed by a value.
bool value_given(const char *p, const char *name)
{
    size_t n = strlen(name);
    return !strncmp(p, name, n) && p[n];
}

// The caller's thread-group ID in the super block's namespace; 0 if it is
// not visible there.
pid_t self_tgid(struct dentry *dentry)
{
    auto *ns = (struct pid_namespace *)dentry->d_sb->s_fs_info;
    return task_tgid_nr_ns(current, ns);
}

} // namespace

extern "C" {

bool proc_parse_options(char *options, struct pid_namespace *pid)
{
    if (!options)
        return true;
    char *p;
    substring_t args[MAX_OPT_ARGS];
    int option;
    while ((p = strsep(&options, ",")) != nullptr) {
        if (!*p)
            continue;
        args[0].to = args[0].from = nullptr;
        int token = match_token(p, tokens, args);
        switch (token) {
        case Opt_gid:
            if (match_int(&args[0], &option))
                return false;
            pid->pid_gid = make_kgid(current_user_ns(), (gid_t)option);
            break;
        case Opt_hidepid:
            if (match_int(&args[0], &option))
                return false;
            if (option < 0 || option > 2) {
                pr_err("proc: hidepid value must be between 0 and 2.\n");
                return false;
            }
            pid->hide_pid = option;
            break;
        default:
            // A known option whose value is there but no number is refused
            // without a message; an empty value is a missing one.
            if (value_given(p, "gid=") || value_given(p, "hidepid="))
                return false;
            pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
            return false;
        }
    }
    return true;
}

int proc_remount(struct super_block *sb, int *flags, char *data)
{
    auto *pid = (struct pid_namespace *)sb->s_fs_info;
    return proc_parse_options(data, pid) ? 0 : -EINVAL;
}

int proc_show_options(struct seq_file *seq, struct dentry *root)
{
    auto *pid = (struct pid_namespace *)root->d_sb->s_fs_info;
    if (!gid_eq(pid->pid_gid, GLOBAL_ROOT_GID))
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, pid->pid_gid));
    if (pid->hide_pid != 0)
        seq_printf(seq, ",hidepid=%u", pid->hide_pid);
    return 0;
}

static int proc_self_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
    pid_t tgid = self_tgid(dentry);
    if (!tgid)
        return -ENOENT;
    char tmp[12];
    snprintf(tmp, sizeof(tmp), "%d", tgid);
    return vfs_readlink(dentry, buffer, buflen, tmp);
}

static void *proc_self_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    pid_t tgid = self_tgid(dentry);
    char *name = (char *)ERR_PTR(-ENOENT);
    if (tgid) {
        name = (char *)kmalloc(12, GFP_KERNEL);
        if (!name)
            name = (char *)ERR_PTR(-ENOMEM);
        else
            snprintf(name, 12, "%d", tgid);
    }
    nd_set_link(nd, name);
    return nullptr;
}

const struct inode_operations proc_self_inode_operations = {
    .follow_link = proc_self_follow_link,
    .readlink = proc_self_readlink,
    .put_link = kfree_put_link,
};

int proc_setup_self(struct super_block *sb)
{
    struct inode *root_inode = sb->s_root->d_inode;
    auto *ns = (struct pid_namespace *)sb->s_fs_info;
    struct dentry *self;
    mutex_lock(&root_inode->i_mutex);
    self = d_alloc_name(sb->s_root, "self");
    if (self) {
        struct inode *inode = new_inode_pseudo(sb);
        if (inode) {
            inode->i_ino = self_inum;
            inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
            inode->i_mode = S_IFLNK | S_IRWXUGO;
            inode->i_uid = GLOBAL_ROOT_UID;
            inode->i_gid = GLOBAL_ROOT_GID;
            inode->i_op = &proc_self_inode_operations;
            d_add(self, inode);
        } else {
            dput(self);
            self = (struct dentry *)ERR_PTR(-ENOMEM);
        }
    } else {
        self = (struct dentry *)ERR_PTR(-ENOMEM);
    }
    mutex_unlock(&root_inode->i_mutex);
    if (IS_ERR(self)) {
        pr_err("proc_fill_super: can't allocate /proc/self\n");
        return (int)PTR_ERR(self);
    }
    ns->proc_self = self;
    return 0;
}

int proc_fill_super(struct super_block *s)
{
    s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = PROC_SUPER_MAGIC;
    s->s_op = &proc_sops;
    s->s_time_gran = 1;

    pde_get(&proc_root);
    struct inode *root_inode = proc_get_inode(s, &proc_root);
    if (!root_inode) {
        pr_err("proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }
    s->s_root = d_make_root(root_inode);
    if (!s->s_root) {
        pr_err("proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }
    return proc_setup_self(s);
}

struct dentry *proc_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                          void *data)
{
    struct pid_namespace *ns;
    char *options;
    if (flags & MS_KERNMOUNT) {
        ns = (struct pid_namespace *)data;
        options = nullptr;
    } else {
        ns = task_active_pid_ns(current);
        options = (char *)data;
        if (!capable(CAP_SYS_ADMIN) && !fs_fully_visible(fs_type))
            return (struct dentry *)ERR_PTR(-EPERM);
        if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
            return (struct dentry *)ERR_PTR(-EPERM);
    }

    struct super_block *sb = sget(fs_type, proc_test_super, proc_set_super, flags, ns);
    if (IS_ERR(sb))
        return (struct dentry *)sb;

    if (!proc_parse_options(options, ns)) {
        deactivate_locked_super(sb);
        return (struct dentry *)ERR_PTR(-EINVAL);
    }
    if (!sb->s_root) {
        int err = proc_fill_super(sb);
        if (err) {
            deactivate_locked_super(sb);
            return (struct dentry *)ERR_PTR(err);
        }
        sb->s_flags |= MS_ACTIVE;
    }
    return dget(sb->s_root);
}

void proc_kill_sb(struct super_block *sb)
{
    auto *ns = (struct pid_namespace *)sb->s_fs_info;
    if (ns->proc_self) {
        dput(ns->proc_self);
        ns->proc_self = nullptr;
    }
    kill_anon_super(sb);
    put_pid_ns(ns);
}

struct file_system_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = proc_mount,
    .kill_sb = proc_kill_sb,
};

int proc_root_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    generic_fillattr(dentry->d_inode, stat);
    stat->nlink = proc_root.nlink + (unsigned int)nr_processes();
    return 0;
}

struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    if (!proc_lookup(dir, dentry, flags))
        return nullptr;
    return proc_pid_lookup(dir, dentry);
}

int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos < 256) {
        int error = proc_readdir(file, ctx);
        if (error <= 0)
            return error;
        ctx->pos = 256;
    }
    return proc_pid_readdir(file, ctx);
}

const struct file_operations proc_root_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_root_readdir,
};

const struct inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

int pid_ns_prepare_proc(struct pid_namespace *ns)
{
    struct vfsmount *mnt = kern_mount_data(&proc_fs_type, ns);
    if (IS_ERR(mnt))
        return (int)PTR_ERR(mnt);
    ns->proc_mnt = mnt;
    return 0;
}

void pid_ns_release_proc(struct pid_namespace *ns)
{
    kern_unmount(ns->proc_mnt);
    ns->proc_mnt = nullptr;
}

void __init proc_root_init(void)
{
    proc_init_inodecache();
    if (register_filesystem(&proc_fs_type))
        return;
    if (proc_alloc_inum(&self_inum))
        pr_err("proc: no inode number for self\n");

    proc_symlink("mounts", nullptr, "self/mounts");
    proc_net_init();
    proc_mkdir("sysvipc", nullptr);
    proc_mkdir("fs", nullptr);
    proc_mkdir("driver", nullptr);
    proc_mkdir("fs/nfsd", nullptr);
    proc_tty_init();
    proc_mkdir("bus", nullptr);
    proc_sys_init();
}

} // extern "C"
