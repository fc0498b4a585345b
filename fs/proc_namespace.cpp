// The mount tables of /proc/<pid>: mounts, mountinfo and mountstats show
// the mounts of the process's namespace as seen from its root.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/nsproxy.h>
#include <tovra/sched.h>
#include <tovra/fs_struct.h>
#include <tovra/seq_file.h>
#include <tovra/security.h>
#include <tovra/poll.h>
#include <tovra/rwsem.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <uapi/tovra/mount.h>
#include "pnode.h"
#include "proc/internal.h"

extern "C" {

extern struct rw_semaphore namespace_sem;

struct proc_mounts {
    struct seq_file m;
    struct mnt_namespace *ns;
    struct path root;
    int (*show)(struct seq_file *, struct vfsmount *);
};

static struct proc_mounts *proc_mounts_of(struct seq_file *m)
{
    return container_of(m, struct proc_mounts, m);
}

static unsigned int mounts_poll(struct file *file, poll_table *wait)
{
    struct seq_file *m = (struct seq_file *)file->private_data;
    struct proc_mounts *p = proc_mounts_of(m);
    struct mnt_namespace *ns = p->ns;
    unsigned int res = POLLIN | POLLRDNORM;
    poll_wait(file, &p->ns->poll, wait);
    int event = READ_ONCE(ns->event);
    if (m->poll_event != event) {
        m->poll_event = event;
        res |= POLLERR | POLLPRI;
    }
    return res;
}

struct proc_fs_info {
    int flag;
    const char *str;
};

static int show_sb_opts(struct seq_file *m, struct super_block *sb)
{
    static const struct proc_fs_info fs_info[] = {
        {MS_SYNCHRONOUS, ",sync"}, {MS_DIRSYNC, ",dirsync"}, {MS_MANDLOCK, ",mand"},
    };
    for (const auto &fs : fs_info)
        if (sb->s_flags & (unsigned long)fs.flag)
            seq_puts(m, fs.str);
    return security_sb_show_options(m, sb);
}

static void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
    static const struct proc_fs_info mnt_info[] = {
        {MNT_NOSUID, ",nosuid"},     {MNT_NODEV, ",nodev"},
        {MNT_NOEXEC, ",noexec"},     {MNT_NOATIME, ",noatime"},
        {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
    };
    for (const auto &fs : mnt_info)
        if (mnt->mnt_flags & fs.flag)
            seq_puts(m, fs.str);
}

static inline void mangle(struct seq_file *m, const char *s)
{
    seq_escape(m, s, " \t\n\\");
}

static void show_type(struct seq_file *m, struct super_block *sb)
{
    mangle(m, sb->s_type->name);
    if (sb->s_subtype && sb->s_subtype[0]) {
        seq_putc(m, '.');
        mangle(m, sb->s_subtype);
    }
}

static int show_devname(struct seq_file *m, struct mount *r, struct super_block *sb,
                        const char *none)
{
    if (sb->s_op->show_devname)
        return sb->s_op->show_devname(m, r->mnt.mnt_root);
    mangle(m, r->mnt_devname ? r->mnt_devname : none);
    return 0;
}

static int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
    struct proc_mounts *p = proc_mounts_of(m);
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = {mnt, mnt->mnt_root};
    int err = show_devname(m, r, sb, "none");
    if (err)
        return err;
    seq_putc(m, ' ');
    // Outside the reader's root the mount point has no name: the line goes,
    // as in mountinfo (an empty field would shift the others).
    err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
    if (err)
        return err;
    seq_putc(m, ' ');
    show_type(m, sb);
    seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
    err = show_sb_opts(m, sb);
    if (err)
        return err;
    show_mnt_opts(m, mnt);
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt->mnt_root);
    seq_puts(m, " 0 0\n");
    return err;
}

static int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
    struct proc_mounts *p = proc_mounts_of(m);
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = {mnt, mnt->mnt_root};
    int err;

    seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev),
               MINOR(sb->s_dev));
    if (sb->s_op->show_path) {
        err = sb->s_op->show_path(m, mnt->mnt_root);
        if (err)
            return err;
    } else {
        seq_dentry(m, mnt->mnt_root, " \t\n\\");
    }
    seq_putc(m, ' ');
    // A mount point outside the reader's root: the whole line goes.
    err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
    if (err)
        return err;
    seq_puts(m, (mnt->mnt_flags & MNT_READONLY) ? " ro" : " rw");
    show_mnt_opts(m, mnt);

    if (IS_MNT_SHARED(r))
        seq_printf(m, " shared:%i", r->mnt_group_id);
    if (IS_MNT_SLAVE(r)) {
        int master = r->mnt_master->mnt_group_id;
        int dom = get_dominating_id(r, &p->root);
        seq_printf(m, " master:%i", master);
        if (dom && dom != master)
            seq_printf(m, " propagate_from:%i", dom);
    }
    if (IS_MNT_UNBINDABLE(r))
        seq_puts(m, " unbindable");

    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    err = show_devname(m, r, sb, "none");
    if (err)
        return err;
    seq_puts(m, (sb->s_flags & MS_RDONLY) ? " ro" : " rw");
    err = show_sb_opts(m, sb);
    if (err)
        return err;
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt->mnt_root);
    seq_putc(m, '\n');
    return err;
}

static int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
    struct proc_mounts *p = proc_mounts_of(m);
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = {mnt, mnt->mnt_root};
    int err = 0;

    seq_puts(m, "device ");
    if (sb->s_op->show_devname)
        err = sb->s_op->show_devname(m, mnt->mnt_root);
    else if (r->mnt_devname)
        mangle(m, r->mnt_devname);
    else
        seq_puts(m, "no device");

    seq_puts(m, " mounted on ");
    // A mount point outside the reader's root: no line, as in the others.
    int path_err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
    if (path_err)
        return path_err;
    seq_putc(m, ' ');
    seq_puts(m, "with fstype ");
    show_type(m, sb);
    if (sb->s_op->show_stats) {
        seq_putc(m, ' ');
        if (!err)
            err = sb->s_op->show_stats(m, mnt->mnt_root);
    }
    seq_putc(m, '\n');
    return err;
}

static void *m_start(struct seq_file *m, loff_t *pos)
{
    struct proc_mounts *p = proc_mounts_of(m);
    down_read(&namespace_sem);
    return seq_list_start(&p->ns->list, *pos);
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
    struct proc_mounts *p = proc_mounts_of(m);
    return seq_list_next(v, &p->ns->list, pos);
}

static void m_stop(struct seq_file *m, void *v)
{
    (void)m;
    (void)v;
    up_read(&namespace_sem);
}

static int m_show(struct seq_file *m, void *v)
{
    struct proc_mounts *p = proc_mounts_of(m);
    struct mount *r = list_entry((struct list_head *)v, struct mount, mnt_list);
    return p->show(m, &r->mnt);
}

extern const struct seq_operations mounts_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

static int mounts_open_common(struct inode *inode, struct file *file,
                              int (*show)(struct seq_file *, struct vfsmount *))
{
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -EINVAL;
    struct nsproxy *nsp;
    struct mnt_namespace *ns = nullptr;
    struct path root;
    struct proc_mounts *p;
    int ret = -EINVAL;

    rcu_read_lock();
    task_lock(task);
    nsp = task->nsproxy;
    if (!nsp || !nsp->mnt_ns) {
        task_unlock(task);
        rcu_read_unlock();
        put_task_struct(task);
        return ret;
    }
    ns = nsp->mnt_ns;
    get_mnt_ns(ns);
    task_unlock(task);
    rcu_read_unlock();

    task_lock(task);
    if (!task->fs) {
        task_unlock(task);
        put_task_struct(task);
        ret = -ENOENT;
        goto err_put_ns;
    }
    get_fs_root(task->fs, &root);
    task_unlock(task);
    put_task_struct(task);

    ret = -ENOMEM;
    p = (struct proc_mounts *)kzalloc(sizeof(struct proc_mounts), GFP_KERNEL);
    if (!p)
        goto err_put_path;

    // The seq_file lives inside the record: open it in place.
    file->private_data = &p->m;
    ret = seq_open(file, &mounts_op);
    if (ret)
        goto err_free;

    p->ns = ns;
    p->root = root;
    p->m.poll_event = ns->event;
    p->show = show;
    return 0;

err_free:
    file->private_data = nullptr;
    kfree(p);
err_put_path:
    path_put(&root);
err_put_ns:
    put_mnt_ns(ns);
    return ret;
}

static int mounts_release(struct inode *inode, struct file *file)
{
    struct seq_file *m = (struct seq_file *)file->private_data;
    struct proc_mounts *p = proc_mounts_of(m);
    path_put(&p->root);
    put_mnt_ns(p->ns);
    return seq_release(inode, file);
}

static int mounts_open(struct inode *inode, struct file *file)
{
    return mounts_open_common(inode, file, show_vfsmnt);
}

static int mountinfo_open(struct inode *inode, struct file *file)
{
    return mounts_open_common(inode, file, show_mountinfo);
}

static int mountstats_open(struct inode *inode, struct file *file)
{
    return mounts_open_common(inode, file, show_vfsstat);
}

const struct file_operations proc_mounts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mounts_open,
    .release = mounts_release,
};

const struct file_operations proc_mountinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mountinfo_open,
    .release = mounts_release,
};

const struct file_operations proc_mountstats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mountstats_open,
    .release = mounts_release,
};

} // extern "C"
