// fanotify descriptors: a privileged listener marks inodes or whole mounts
// and reads fixed 24-byte records, each carrying a new open file for the
// accessed object and the PID of the process that caused the access.
#include "fanotify.h"
#include <tovra/fsnotify.h>
#include "../read_events.h"
#include <tovra/anon_inodes.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/namei.h>
#include <tovra/pid.h>
#include <tovra/poll.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/fanotify.h>
#include <uapi/tovra/ioctls.h>
#include "../../mount.h"

extern "C" {

#define FANOTIFY_DEFAULT_MAX_EVENTS     16384
#define FANOTIFY_DEFAULT_MAX_MARKS      8192
#define FANOTIFY_DEFAULT_MAX_LISTENERS  128
// What a mark may ask for, and what a record reports.
#define FAN_ALL_EVENTS          (FAN_ACCESS | FAN_MODIFY | FAN_CLOSE | FAN_OPEN)
#define FAN_ALL_OUTGOING_EVENTS (FAN_ALL_EVENTS | FAN_Q_OVERFLOW | FAN_OPEN_PERM | FAN_ACCESS_PERM)
static_assert(FAN_ALL_EVENTS == 0x3b && FAN_ALL_OUTGOING_EVENTS == 0x3403b);
static_assert(FAN_ACCESS == FSN_ACCESS && FAN_OPEN == FSN_OPEN && FAN_ONDIR == FSN_ISDIR &&
              FAN_EVENT_ON_CHILD == FSN_ON_CHILD && FAN_Q_OVERFLOW == FSN_Q_OVERFLOW);

static struct kmem_cache *fanotify_mark_cache;
static struct kmem_cache *fanotify_response_event_cache;

// Records read so far are not reused: this one's size is all that counts.
#define FAN_EVENT_METADATA_LEN  sizeof(struct fanotify_event_metadata)

// notification_mutex held.
static struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
    if (fsnotify_notify_queue_is_empty(group))
        return nullptr;
    if (FAN_EVENT_METADATA_LEN > count)
        return (struct fsnotify_event *)ERR_PTR(-EINVAL);
    return fsnotify_remove_notify_event(group);
}

static int create_fd(struct fsnotify_group *group, struct fanotify_event_info *event,
                     struct file **file)
{
    int client_fd = get_unused_fd_flags(0);
    if (client_fd < 0)
        return client_fd;
    struct file *new_file;
    if (event->path.dentry && event->path.mnt)
        new_file = dentry_open(&event->path,
                               (int)(group->fanotify_data.f_flags | FMODE_NONOTIFY),
                               current_cred());
    else
        new_file = (struct file *)ERR_PTR(-EOVERFLOW);
    if (IS_ERR(new_file)) {
        put_unused_fd((unsigned int)client_fd);
        return (int)PTR_ERR(new_file);
    }
    *file = new_file;
    return client_fd;
}

static ssize_t copy_event_to_user(struct fsnotify_group *group, struct fsnotify_event *event,
                                  user_ptr<char> buf)
{
    struct fanotify_event_info *fa = FANOTIFY_E(event);
    struct fanotify_event_metadata metadata = {};
    metadata.event_len = FAN_EVENT_METADATA_LEN;
    metadata.metadata_len = FAN_EVENT_METADATA_LEN;
    metadata.vers = FANOTIFY_METADATA_VERSION;
    metadata.reserved = 0;
    metadata.mask = event->mask & FAN_ALL_OUTGOING_EVENTS;
    metadata.pid = pid_vnr(fa->tgid);
    struct file *f = nullptr;
    int fd = FAN_NOFD;
    if (!(event->mask & FSN_Q_OVERFLOW)) {
        fd = create_fd(group, fa, &f);
        if (fd < 0)
            return fd;
    }
    metadata.fd = fd;
    if (copy_to_user(buf, &metadata, FAN_EVENT_METADATA_LEN)) {
        if (fd != FAN_NOFD) {
            put_unused_fd((unsigned int)fd);
            fput(f);
        }
        return -EFAULT;
    }
    if (fd != FAN_NOFD)
        fd_install((unsigned int)fd, f);
    return FAN_EVENT_METADATA_LEN;
}

static unsigned int fanotify_poll(struct file *file, poll_table *wait)
{
    auto *group = (struct fsnotify_group *)file->private_data;
    poll_wait(file, &group->notification_waitq, wait);
    mutex_guard g(&group->notification_mutex);
    return fsnotify_notify_queue_is_empty(group) ? 0 : POLLIN | POLLRDNORM;
}

static ssize_t fanotify_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *)
{
    auto *group = (struct fsnotify_group *)file->private_data;
    return fsnotify_read_events(
        file, group, buf, count, [group](size_t n) { return get_one_event(group, n); },
        [group](struct fsnotify_event *e, user_ptr<char> b) { return copy_event_to_user(group, e, b); });
}

// No permission events here: nothing to answer.
static ssize_t fanotify_write(struct file *, user_ptr<const char>, size_t, loff_t *)
{
    return -EINVAL;
}

static int fanotify_release(struct inode *, struct file *file)
{
    fsnotify_destroy_group((struct fsnotify_group *)file->private_data);
    return 0;
}

static long fanotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *group = (struct fsnotify_group *)file->private_data;
    if (cmd != FIONREAD)
        return -ENOTTY;
    int send_len = 0;
    {
        mutex_guard g(&group->notification_mutex);
        struct fsnotify_event *fsn_event;
        list_for_each_entry(fsn_event, &group->notification_list, list)
            send_len += (int)FAN_EVENT_METADATA_LEN;
    }
    return put_user(send_len, user_ptr<int>(arg)) ? -EFAULT : 0;
}

int fanotify_show_fdinfo(struct seq_file *m, struct file *f);

extern const struct file_operations fanotify_fops;
const struct file_operations fanotify_fops = {
    .llseek = noop_llseek,
    .read = fanotify_read,
    .write = fanotify_write,
    .poll = fanotify_poll,
    .unlocked_ioctl = fanotify_ioctl,
    .compat_ioctl = fanotify_ioctl,
    .release = fanotify_release,
    .fasync = nullptr,
    .show_fdinfo = fanotify_show_fdinfo,
};

static void fanotify_free_mark(struct fsnotify_mark *fsn_mark)
{
    kmem_cache_free(fanotify_mark_cache, fsn_mark);
}

static int fanotify_find_path(int dfd, user_ptr<const char> filename, struct path *path,
                              unsigned int flags)
{
    int ret;
    if (!filename) {
        struct fd f = fdget((unsigned int)dfd);
        if (!f.file)
            return -EBADF;
        if ((flags & FAN_MARK_ONLYDIR) && !S_ISDIR(file_inode(f.file)->i_mode)) {
            fdput(f);
            return -ENOTDIR;
        }
        *path = f.file->f_path;
        path_get(path);
        fdput(f);
    } else {
        unsigned int lookup_flags = 0;
        if (!(flags & FAN_MARK_DONT_FOLLOW))
            lookup_flags |= LOOKUP_FOLLOW;
        if (flags & FAN_MARK_ONLYDIR)
            lookup_flags |= LOOKUP_DIRECTORY;
        ret = user_path_at(dfd, filename, lookup_flags, path);
        if (ret)
            return ret;
    }
    ret = inode_permission(path->dentry->d_inode, MAY_READ);
    if (ret)
        path_put(path);
    return ret;
}

// Mark lock taken here. The bits newly set.
static u32 fanotify_mark_add_to_mask(struct fsnotify_mark *fsn_mark, u32 mask, unsigned int flags)
{
    spin_guard g(&fsn_mark->lock);
    u32 oldmask;
    if (!(flags & FAN_MARK_IGNORED_MASK)) {
        oldmask = fsn_mark->mask;
        fsnotify_set_mark_mask_locked(fsn_mark, oldmask | mask);
    } else {
        oldmask = fsn_mark->ignored_mask;
        fsnotify_set_mark_ignored_mask_locked(fsn_mark, oldmask | mask);
        if (flags & FAN_MARK_IGNORED_SURV_MODIFY)
            fsn_mark->flags |= MARK_FLAG_IGNORED_SURV_MODIFY;
    }
    // Events on directories stay away unless asked for.
    if (!(flags & FAN_MARK_ONDIR))
        fsnotify_set_mark_ignored_mask_locked(fsn_mark, fsn_mark->ignored_mask | FSN_ISDIR);
    return mask & ~oldmask;
}

// Mark lock taken here. The bits cleared; *destroy when nothing is left.
static u32 fanotify_mark_remove_from_mask(struct fsnotify_mark *fsn_mark, u32 mask,
                                          unsigned int flags, bool *destroy)
{
    spin_guard g(&fsn_mark->lock);
    u32 oldmask;
    if (!(flags & FAN_MARK_IGNORED_MASK)) {
        oldmask = fsn_mark->mask;
        fsnotify_set_mark_mask_locked(fsn_mark, oldmask & ~mask);
    } else {
        oldmask = fsn_mark->ignored_mask;
        fsnotify_set_mark_ignored_mask_locked(fsn_mark, oldmask & ~mask);
    }
    *destroy = !(fsn_mark->mask | fsn_mark->ignored_mask);
    return mask & oldmask;
}

static struct fsnotify_mark *fanotify_add_new_mark(struct fsnotify_group *group,
                                                   struct inode *inode, struct vfsmount *mnt)
{
    if ((unsigned int)atomic_read(&group->num_marks) > group->fanotify_data.max_marks)
        return (struct fsnotify_mark *)ERR_PTR(-ENOSPC);
    auto *mark = (struct fsnotify_mark *)kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL);
    if (!mark)
        return (struct fsnotify_mark *)ERR_PTR(-ENOMEM);
    fsnotify_init_mark(mark, fanotify_free_mark);
    int ret = fsnotify_add_mark_locked(mark, group, inode, mnt, 0);
    if (ret) {
        fsnotify_put_mark(mark);
        return (struct fsnotify_mark *)ERR_PTR(ret);
    }
    return mark;
}

// One object kind's mark operations: an inode or a mount.
struct fanotify_object {
    struct inode *inode;
    struct vfsmount *mnt;

    struct fsnotify_mark *find(struct fsnotify_group *group) const
    {
        return inode ? fsnotify_find_inode_mark(group, inode)
                     : fsnotify_find_vfsmount_mark(group, mnt);
    }
    void recalc() const
    {
        if (inode)
            fsnotify_recalc_inode_mask(inode);
        else
            fsnotify_recalc_vfsmount_mask(mnt);
    }
};

static int fanotify_add_mark(struct fsnotify_group *group, const fanotify_object &obj, u32 mask,
                             unsigned int flags)
{
    // An ignore that a write would clear at once is not worth setting.
    if (obj.inode && (flags & FAN_MARK_IGNORED_MASK) && !(flags & FAN_MARK_IGNORED_SURV_MODIFY) &&
        atomic_read(&obj.inode->i_writecount) > 0)
        return 0;
    u32 added;
    struct fsnotify_mark *fsn_mark;
    {
        mutex_guard g(&group->mark_mutex);
        fsn_mark = obj.find(group);
        if (!fsn_mark) {
            fsn_mark = fanotify_add_new_mark(group, obj.inode, obj.mnt);
            if (IS_ERR(fsn_mark))
                return (int)PTR_ERR(fsn_mark);
        }
        added = fanotify_mark_add_to_mask(fsn_mark, mask, flags);
    }
    // Recomputed under the object's lock whenever the bits changed: the
    // combined mask read out here may be about to be replaced by a
    // recompute that read this mark before the change.
    if (!(flags & FAN_MARK_IGNORED_MASK) && added)
        obj.recalc();
    fsnotify_put_mark(fsn_mark);
    return 0;
}

static int fanotify_remove_mark(struct fsnotify_group *group, const fanotify_object &obj, u32 mask,
                                unsigned int flags)
{
    bool destroy_mark;
    u32 removed;
    struct fsnotify_mark *fsn_mark;
    {
        mutex_guard g(&group->mark_mutex);
        fsn_mark = obj.find(group);
        if (!fsn_mark)
            return -ENOENT;
        removed = fanotify_mark_remove_from_mask(fsn_mark, mask, flags, &destroy_mark);
        if (destroy_mark)
            fsnotify_destroy_mark_locked(fsn_mark, group);
    }
    fsnotify_put_mark(fsn_mark);
    if (!destroy_mark && !(flags & FAN_MARK_IGNORED_MASK) && removed)
        obj.recalc();
    return 0;
}

long sys_fanotify_init(unsigned int flags, unsigned int event_f_flags)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (flags & ~FAN_ALL_INIT_FLAGS)
        return -EINVAL;
    struct user_struct *user = get_uid(current_cred()->user);
    // Taken at once, as a test of the count before it: callers racing for
    // the last place must not all pass.
    if (atomic_inc_return(&user->fanotify_listeners) > FANOTIFY_DEFAULT_MAX_LISTENERS + 1) {
        atomic_dec(&user->fanotify_listeners);
        free_uid(user);
        return -EMFILE;
    }
    int f_flags = O_RDWR | (int)FMODE_NONOTIFY;
    if (flags & FAN_CLOEXEC)
        f_flags |= O_CLOEXEC;
    if (flags & FAN_NONBLOCK)
        f_flags |= O_NONBLOCK;
    struct fsnotify_group *group = fsnotify_alloc_group(&fanotify_fsnotify_ops);
    if (IS_ERR(group)) {
        atomic_dec(&user->fanotify_listeners);
        free_uid(user);
        return PTR_ERR(group);
    }
    // The group's release gives the place back from here on.
    group->fanotify_data.user = user;

    long fd;
    struct fanotify_event_info *oevent = fanotify_alloc_event(nullptr, FSN_Q_OVERFLOW, nullptr);
    if (!oevent) {
        fd = -ENOMEM;
        goto out_destroy_group;
    }
    group->overflow_event = &oevent->fse;
    group->fanotify_data.f_flags = event_f_flags;
    switch (flags & FAN_ALL_CLASS_BITS) {
    case FAN_CLASS_NOTIF:
        group->priority = 0;
        break;
    case FAN_CLASS_CONTENT:
        group->priority = 1;
        break;
    case FAN_CLASS_PRE_CONTENT:
        group->priority = 2;
        break;
    default:
        fd = -EINVAL;
        goto out_destroy_group;
    }
    group->max_events = FANOTIFY_DEFAULT_MAX_EVENTS;
    if (flags & FAN_UNLIMITED_QUEUE) {
        fd = -EPERM;
        if (!capable(CAP_SYS_ADMIN))
            goto out_destroy_group;
        group->max_events = UINT_MAX;
    }
    group->fanotify_data.max_marks = FANOTIFY_DEFAULT_MAX_MARKS;
    if (flags & FAN_UNLIMITED_MARKS) {
        fd = -EPERM;
        if (!capable(CAP_SYS_ADMIN))
            goto out_destroy_group;
        group->fanotify_data.max_marks = UINT_MAX;
    }
    fd = anon_inode_getfd("[fanotify]", &fanotify_fops, group, f_flags);
    if (fd < 0)
        goto out_destroy_group;
    return fd;

out_destroy_group:
    fsnotify_destroy_group(group);
    return fd;
}

long sys_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask, int dfd,
                       user_ptr<const char> pathname)
{
    if (mask >> 32)
        return -EINVAL;
    if (flags & ~FAN_ALL_MARK_FLAGS)
        return -EINVAL;
    switch (flags & (FAN_MARK_ADD | FAN_MARK_REMOVE | FAN_MARK_FLUSH)) {
    case FAN_MARK_ADD:
    case FAN_MARK_REMOVE:
        if (!mask)
            return -EINVAL;
        break;
    case FAN_MARK_FLUSH:
        break;
    default:
        return -EINVAL;
    }
    u32 mask32 = (u32)mask;
    if (mask32 & FAN_ONDIR) {
        flags |= FAN_MARK_ONDIR;
        mask32 &= ~(u32)FAN_ONDIR;
    }
    if (mask32 & ~(u32)(FAN_ALL_EVENTS | FAN_EVENT_ON_CHILD))
        return -EINVAL;

    struct fd f = fdget((unsigned int)fanotify_fd);
    if (unlikely(!f.file))
        return -EBADF;
    long ret = -EINVAL;
    if (unlikely(f.file->f_op != &fanotify_fops))
        goto fput_and_out;
    {
        auto *group = (struct fsnotify_group *)f.file->private_data;
        struct path path;
        ret = fanotify_find_path(dfd, pathname, &path, flags);
        if (ret)
            goto fput_and_out;
        fanotify_object obj = { nullptr, nullptr };
        if (flags & FAN_MARK_MOUNT)
            obj.mnt = path.mnt;
        else
            obj.inode = path.dentry->d_inode;
        switch (flags & (FAN_MARK_ADD | FAN_MARK_REMOVE | FAN_MARK_FLUSH)) {
        case FAN_MARK_ADD:
            ret = fanotify_add_mark(group, obj, mask32, flags);
            break;
        case FAN_MARK_REMOVE:
            ret = fanotify_remove_mark(group, obj, mask32, flags);
            break;
        case FAN_MARK_FLUSH:
            if (flags & FAN_MARK_MOUNT)
                fsnotify_clear_vfsmount_marks_by_group(group);
            else
                fsnotify_clear_inode_marks_by_group(group);
            break;
        }
        path_put(&path);
    }
fput_and_out:
    fdput(f);
    return ret;
}

// What an answer to a permission request would carry; kept for the cache.
struct fanotify_response_event {
    struct fanotify_event_info fae;
    s32 response;
};

static int __init fanotify_user_setup(void)
{
    fanotify_mark_cache = kmem_cache_create("fsnotify_mark", sizeof(struct fsnotify_mark), 0,
                                            SLAB_PANIC, nullptr);
    fanotify_response_event_cache =
        kmem_cache_create("fanotify_response_event", sizeof(struct fanotify_response_event), 0,
                          SLAB_PANIC, nullptr);
    fanotify_event_cachep = kmem_cache_create("fanotify_event_info",
                                              sizeof(struct fanotify_event_info), 0, SLAB_PANIC,
                                              nullptr);
    return 0;
}
fs_initcall(fanotify_user_setup);

} // extern "C"
