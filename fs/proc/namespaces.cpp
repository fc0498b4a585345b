// /proc/<pid>/ns: one link per kind of namespace. Following a link gives a
// file that stands for the namespace itself and keeps it alive while open;
// reading it gives "kind:[number]", by which programs compare namespaces.
#include "internal.h"
#include <tovra/proc_ns.h>
#include <tovra/ptrace.h>
#include <tovra/pid.h>
#include <tovra/sched.h>
#include <tovra/dcache.h>
#include <tovra/namei.h>
#include <tovra/mount.h>
#include <tovra/file.h>
#include <tovra/libfs.h>
#include <tovra/readdir.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/time.h>

extern "C" {

// Listing order.
extern const struct proc_ns_operations *const ns_entries[] = {
    &netns_operations,
    &utsns_operations,
    &ipcns_operations,
    &pidns_operations,
    &userns_operations,
    &mntns_operations,
};

static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
    struct inode *inode = dentry->d_inode;
    const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns.ns_ops;
    return dynamic_dname(dentry, buffer, buflen, "%s:[%lu]", ns_ops->name, inode->i_ino);
}

extern const struct dentry_operations ns_dentry_operations = {
    .d_delete = always_delete_dentry,
    .d_dname = ns_dname,
};

const struct file_operations ns_file_operations = {
    .llseek = no_llseek,
};

extern const struct inode_operations ns_inode_operations = {
    .setattr = proc_setattr,
};

// The pseudo dentry of the namespace file of task's namespace of a kind.
static struct dentry *proc_ns_get_dentry(struct super_block *sb, struct task_struct *task,
                                         const struct proc_ns_operations *ns_ops)
{
    void *ns = ns_ops->get(task);
    if (!ns)
        return (struct dentry *)ERR_PTR(-ENOENT);
    struct qstr qname = {};
    qname.name = (const unsigned char *)"";
    struct dentry *dentry = d_alloc_pseudo(sb, &qname);
    if (!dentry) {
        ns_ops->put(ns);
        return (struct dentry *)ERR_PTR(-ENOMEM);
    }
    // One inode per namespace and super block, found again by number.
    struct inode *inode = iget_locked(sb, ns_ops->inum(ns));
    if (!inode) {
        dput(dentry);
        ns_ops->put(ns);
        return (struct dentry *)ERR_PTR(-ENOMEM);
    }
    if (inode->i_state & I_NEW) {
        inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
        inode->i_op = &ns_inode_operations;
        inode->i_mode = S_IFREG | S_IRUGO;
        inode->i_fop = &ns_file_operations;
        struct proc_inode *ei = PROC_I(inode);
        ei->ns.ns_ops = ns_ops;
        ei->ns.ns = ns;
        unlock_new_inode(inode);
    } else {
        ns_ops->put(ns);
    }
    d_set_d_op(dentry, &ns_dentry_operations);
    struct dentry *result = d_instantiate_unique(dentry, inode);
    if (result) {
        dput(dentry);
        dentry = result;
    }
    return dentry;
}

static void *proc_ns_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    struct inode *inode = dentry->d_inode;
    struct super_block *sb = inode->i_sb;
    struct proc_inode *ei = PROC_I(inode);
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return ERR_PTR(-EACCES);
    void *error = ERR_PTR(-EACCES);
    if (ptrace_may_access(task, PTRACE_MODE_READ)) {
        struct path ns_path;
        ns_path.dentry = proc_ns_get_dentry(sb, task, ei->ns.ns_ops);
        if (IS_ERR(ns_path.dentry)) {
            error = ns_path.dentry;
        } else {
            ns_path.mnt = mntget(nd->path.mnt);
            nd_jump_link(nd, &ns_path);
            error = nullptr;
        }
    }
    put_task_struct(task);
    return error;
}

static int proc_ns_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
    struct inode *inode = dentry->d_inode;
    const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns.ns_ops;
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -EACCES;
    int res = -EACCES;
    if (ptrace_may_access(task, PTRACE_MODE_READ)) {
        void *ns = ns_ops->get(task);
        res = -ENOENT;
        if (ns) {
            char name[50];
            int len = snprintf(name, sizeof(name), "%s:[%u]", ns_ops->name, ns_ops->inum(ns));
            if (len > buflen)
                len = buflen;
            res = copy_to_user(buffer, name, (unsigned long)len) ? -EFAULT : len;
            ns_ops->put(ns);
        }
    }
    put_task_struct(task);
    return res;
}

const struct inode_operations proc_ns_link_inode_operations = {
    .follow_link = proc_ns_follow_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_setattr,
};

static int proc_ns_instantiate(struct inode *dir, struct dentry *dentry,
                               struct task_struct *task, const void *ptr)
{
    const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)ptr;
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    struct proc_inode *ei = PROC_I(inode);
    inode->i_mode = S_IFLNK | S_IRWXUGO;
    inode->i_op = &proc_ns_link_inode_operations;
    ei->ns.ns_ops = ns_ops;
    d_set_d_op(dentry, &pid_dentry_operations);
    d_add(dentry, inode);
    return pid_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (!dir_emit_dots(file, ctx))
        goto out;
    if (ctx->pos >= 2 + (loff_t)ARRAY_SIZE(ns_entries))
        goto out;
    for (const struct proc_ns_operations *const *entry = ns_entries + (ctx->pos - 2);
         entry < ns_entries + ARRAY_SIZE(ns_entries); entry++) {
        const struct proc_ns_operations *ops = *entry;
        if (!proc_fill_cache(file, ctx, ops->name, (int)strlen(ops->name), proc_ns_instantiate,
                             task, ops))
            break;
        ctx->pos++;
    }
out:
    put_task_struct(task);
    return 0;
}

const struct file_operations proc_ns_dir_operations = {
    .read = generic_read_dir,
    .iterate = proc_ns_dir_readdir,
};

static struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry,
                                         unsigned int flags)
{
    (void)flags;
    struct task_struct *task = get_proc_task(dir);
    int error = -ENOENT;
    if (!task)
        return (struct dentry *)ERR_PTR(error);
    unsigned int len = dentry->d_name.len;
    for (const struct proc_ns_operations *ops : ns_entries) {
        if (strlen(ops->name) != len || memcmp(ops->name, dentry->d_name.name, len))
            continue;
        error = proc_ns_instantiate(dir, dentry, task, ops);
        break;
    }
    put_task_struct(task);
    return (struct dentry *)ERR_PTR(error);
}

const struct inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

struct file *proc_ns_fget(int fd)
{
    struct file *file = fget((unsigned int)fd);
    if (!file)
        return (struct file *)ERR_PTR(-EBADF);
    if (file->f_op != &ns_file_operations) {
        fput(file);
        return (struct file *)ERR_PTR(-EINVAL);
    }
    return file;
}

struct proc_ns *get_proc_ns(struct inode *inode)
{
    return &PROC_I(inode)->ns;
}

bool proc_ns_inode(struct inode *inode)
{
    return inode->i_fop == &ns_file_operations;
}

} // extern "C"
