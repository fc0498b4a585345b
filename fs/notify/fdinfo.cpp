// /proc/PID/fdinfo lines of inotify and fanotify descriptors: one line per
// mark with its masks and a file handle of the watched inode, enough for a
// checkpointing tool to set every watch up again.
#include <tovra/fsnotify.h>
#include <tovra/exportfs.h>
#include <tovra/fs.h>
#include <tovra/printk.h>
#include <tovra/seq_file.h>
#include <uapi/tovra/fanotify.h>
#include "inotify/inotify.h"
#include "../mount.h"

extern "C" {

static int show_mark_fhandle(struct seq_file *m, struct inode *inode)
{
    u32 fid[16];
    int size = (int)(sizeof(fid) / sizeof(u32));
    int ret = exportfs_encode_inode_fh(inode, (struct fid *)fid, &size, nullptr);
    if (ret == FILEID_INVALID || ret == -ENOSPC) {
        static atomic_t warned;
        if (!atomic_xchg(&warned, 1))
            printk(KERN_WARNING "Can't encode file handler for inotify: %d\n", ret);
        return 0;
    }
    int bytes = size * (int)sizeof(u32);
    ret = seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", (unsigned)bytes,
                     (unsigned)ret);
    const auto *b = (const unsigned char *)fid;
    for (int i = 0; !ret && i < bytes; i++)
        ret = seq_printf(m, "%02x", b[i]);
    return ret;
}

static int show_fdinfo(struct seq_file *m, struct file *f,
                       int (*show)(struct seq_file *m, struct fsnotify_mark *mark))
{
    auto *group = (struct fsnotify_group *)f->private_data;
    mutex_guard g(&group->mark_mutex);
    struct fsnotify_mark *mark;
    list_for_each_entry(mark, &group->marks_list, g_list) {
        int ret = show(m, mark);
        if (ret)
            return ret;
    }
    return 0;
}

// Alive inode marks keep their inode while mark_mutex is held.
static struct inode *grab_mark_inode(struct fsnotify_mark *mark)
{
    if (!(mark->flags & MARK_FLAG_ALIVE) || !(mark->flags & MARK_FLAG_INODE))
        return nullptr;
    return igrab(mark->i.inode);
}

static int inotify_fdinfo(struct seq_file *m, struct fsnotify_mark *mark)
{
    struct inode *inode = grab_mark_inode(mark);
    if (!inode)
        return 0;
    auto *inode_mark = container_of(mark, struct inotify_inode_mark, fsn_mark);
    int ret = seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x ",
                         (unsigned)inode_mark->wd, inode->i_ino, (unsigned)inode->i_sb->s_dev,
                         mark->mask, mark->ignored_mask);
    if (!ret)
        ret = show_mark_fhandle(m, inode);
    if (!ret)
        ret = seq_putc(m, '\n');
    iput(inode);
    return ret;
}

int inotify_show_fdinfo(struct seq_file *m, struct file *f)
{
    return show_fdinfo(m, f, inotify_fdinfo);
}

static int fanotify_fdinfo(struct seq_file *m, struct fsnotify_mark *mark)
{
    unsigned int mflags = (mark->flags & MARK_FLAG_IGNORED_SURV_MODIFY)
                              ? FAN_MARK_IGNORED_SURV_MODIFY : 0;
    if (mark->flags & MARK_FLAG_INODE) {
        struct inode *inode = grab_mark_inode(mark);
        if (!inode)
            return 0;
        int ret = seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ",
                             inode->i_ino, (unsigned)inode->i_sb->s_dev, mflags, mark->mask,
                             mark->ignored_mask);
        if (!ret)
            ret = show_mark_fhandle(m, inode);
        if (!ret)
            ret = seq_putc(m, '\n');
        iput(inode);
        return ret;
    }
    if ((mark->flags & MARK_FLAG_ALIVE) && (mark->flags & MARK_FLAG_VFSMOUNT) && mark->m.mnt)
        return seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n",
                          (unsigned)real_mount(mark->m.mnt)->mnt_id, mflags, mark->mask,
                          mark->ignored_mask);
    return 0;
}

int fanotify_show_fdinfo(struct seq_file *m, struct file *f)
{
    auto *group = (struct fsnotify_group *)f->private_data;
    unsigned int flags = 0;
    if (group->priority == 1)
        flags |= FAN_CLASS_CONTENT;
    else if (group->priority == 2)
        flags |= FAN_CLASS_PRE_CONTENT;
    if (group->max_events == UINT_MAX)
        flags |= FAN_UNLIMITED_QUEUE;
    if (group->fanotify_data.max_marks == UINT_MAX)
        flags |= FAN_UNLIMITED_MARKS;
    int ret = seq_printf(m, "fanotify flags:%x event-flags:%x\n", flags,
                         group->fanotify_data.f_flags);
    if (ret)
        return ret;
    return show_fdinfo(m, f, fanotify_fdinfo);
}

} // extern "C"
