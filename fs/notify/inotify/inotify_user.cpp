// inotify descriptors: each is a notification group with inode marks
// (watches) numbered by a cyclic identifier map; read hands out the queued
// records in the 16-byte header plus padded name form.
#include "inotify.h"
#include <tovra/fsnotify.h>
#include "../read_events.h"
#include <tovra/anon_inodes.h>
#include <tovra/cred.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/idr.h>
#include <tovra/init.h>
#include <tovra/namei.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/inotify.h>
#include <uapi/tovra/ioctls.h>

extern "C" {

// Implements the inotify system calls and the file operations behind the descriptor they return.
// The descriptor's private_data is its notification group, through which add, remove, read, poll
// and ioctl reach their shared state. Adding a watch resolves the path, then under mark_mutex
// either changes the mark the group already has on that inode or creates one and numbers it in the
// group's idr. Events leave through a queue guarded by notification_mutex, whole records at a
// time. The idr holds its own reference on each mark, so a number found under idr_lock leads to a
// live object.
static struct kmem_cache *inotify_inode_mark_cachep;

// Everything an add-watch mask may hold.
#define ALL_INOTIFY_BITS 0xe700efffu
// The bits a record reports.
#define INOTIFY_REPORTED_BITS 0x4000efffu
// Ties the literal to the flag names: a changed flag value stops the build instead of quietly
// changing which masks sys_inotify_add_watch accepts.
static_assert((IN_ALL_EVENTS | IN_UNMOUNT | IN_Q_OVERFLOW | IN_IGNORED | IN_ONLYDIR |
               IN_DONT_FOLLOW | IN_EXCL_UNLINK | IN_MASK_ADD | IN_ISDIR | IN_ONESHOT) ==
              ALL_INOTIFY_BITS);

// Padded length of the name field, zero for a nameless event. The extra byte guarantees a
// terminating zero, and rounding to the header size keeps the next header aligned. A 5-byte name
// gives (5 + 1 + 15) & ~15 = 16, a 15-byte one still 16, a 16-byte one 32.
static unsigned int round_event_name_len(struct fsnotify_event *fsn_event)
{
    struct inotify_event_info *event = INOTIFY_E(fsn_event);
    if (!event->name_len)
        return 0;
    return ((unsigned int)event->name_len + 1 + sizeof(struct inotify_event) - 1) &
           ~(unsigned int)(sizeof(struct inotify_event) - 1);
}

static unsigned int inotify_poll(struct file *file, poll_table *wait)
{
    auto *group = (struct fsnotify_group *)file->private_data;
    // Registers on the wait queue before looking at the list, so an event queued between the two
    // steps still wakes the poller.
    poll_wait(file, &group->notification_waitq, wait);
    mutex_guard g(&group->notification_mutex);
    return fsnotify_notify_queue_is_empty(group) ? 0 : POLLIN | POLLRDNORM;
}

// notification_mutex held. The head record if it fits count.
static struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
    if (fsnotify_notify_queue_is_empty(group))
        return nullptr;
    struct fsnotify_event *event = fsnotify_peek_notify_event(group);
    size_t event_size = sizeof(struct inotify_event) + round_event_name_len(event);
    // The event stays queued, so a read with a larger buffer can still take it. A head event with
    // a 5-byte name needs 32 bytes; a count of 31 gives -EINVAL, which the read loop replaces by
    // the byte total if earlier records were copied.
    if (event_size > count)
        return (struct fsnotify_event *)ERR_PTR(-EINVAL);
    return fsnotify_remove_notify_event(group);
}

// Returns the full record size, by which the read loop advances buf. It runs after
// notification_mutex is dropped, with the event already off the queue; the loop destroys the event
// even when the copy fails.
static ssize_t copy_event_to_user(struct fsnotify_event *fsn_event, user_ptr<char> buf)
{
    struct inotify_event_info *event = INOTIFY_E(fsn_event);
    unsigned int pad_name_len = round_event_name_len(fsn_event);
    struct inotify_event inotify_event;
    inotify_event.wd = event->wd;
    inotify_event.mask = fsn_event->mask & INOTIFY_REPORTED_BITS;
    inotify_event.cookie = event->sync_cookie;
    inotify_event.len = pad_name_len;
    if (copy_to_user(buf, &inotify_event, sizeof(inotify_event)))
        return -EFAULT;
    if (!pad_name_len)
        return sizeof(inotify_event);
    buf += sizeof(inotify_event);
    size_t name_len = (size_t)event->name_len;
    if (copy_to_user(buf, event->name, name_len))
        return -EFAULT;
    // The padding is 1 to 16 bytes, so this one block covers it: a 5-byte name takes 11 zeros, a
    // 16-byte name takes 16.
    static const char zeros[sizeof(struct inotify_event)] = {};
    if (copy_to_user(buf + name_len, zeros, pad_name_len - name_len))
        return -EFAULT;
    return (ssize_t)(sizeof(inotify_event) + pad_name_len);
}

static ssize_t inotify_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *)
{
    auto *group = (struct fsnotify_group *)file->private_data;
    return fsnotify_read_events(
        file, group, buf, count, [group](size_t n) { return get_one_event(group, n); },
        [group](struct fsnotify_event *e, user_ptr<char> b) { return copy_event_to_user(e, b); });
}

static int inotify_release(struct inode *, struct file *file)
{
    // Runs when the last reference to the open file goes, so no read or ioctl on it can still be
    // using the group.
    fsnotify_destroy_group((struct fsnotify_group *)file->private_data);
    return 0;
}

// Answers FIONREAD with the bytes needed to read the whole queue, using the same rounding as the
// read path. One nameless event and one with a 5-byte name give 16 + 32 = 48.
static long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *group = (struct fsnotify_group *)file->private_data;
    if (cmd != FIONREAD)
        return -ENOTTY;
    int send_len = 0;
    {
        mutex_guard g(&group->notification_mutex);
        struct fsnotify_event *fsn_event;
        list_for_each_entry(fsn_event, &group->notification_list, list)
            send_len += (int)(sizeof(struct inotify_event) + round_event_name_len(fsn_event));
    }
    return put_user(send_len, user_ptr<int>(arg)) ? -EFAULT : 0;
}

int inotify_show_fdinfo(struct seq_file *m, struct file *f);

// The add and remove calls compare f_op with this table's address to recognise an inotify
// descriptor.
const struct file_operations inotify_fops = {
    .llseek = noop_llseek,
    .read = inotify_read,
    .poll = inotify_poll,
    .unlocked_ioctl = inotify_ioctl,
    .compat_ioctl = inotify_ioctl,
    .release = inotify_release,
    .fasync = fsnotify_fasync,
    .show_fdinfo = inotify_show_fdinfo,
};

// Requires read permission on the inode. On success the caller owns a path reference and must drop
// it; on failure nothing is held.
static int inotify_find_inode(user_ptr<const char> dirname, struct path *path, unsigned int flags)
{
    int error = user_path_at(AT_FDCWD, dirname, flags, path);
    if (error)
        return error;
    error = inode_permission(path->dentry->d_inode, MAY_READ);
    if (error)
        path_put(path);
    return error;
}

static int inotify_add_to_idr(struct idr *idr, spinlock_t *idr_lock,
                              struct inotify_inode_mark *i_mark)
{
    // Memory is set aside here, where sleeping is allowed; under the spinlock the allocation has
    // to use GFP_NOWAIT.
    idr_preload(GFP_KERNEL);
    spin_lock(idr_lock);
    // Numbers start at 1, and an end of 0 sets no limit of its own. Cyclic allocation moves on
    // from the last number given out, so the number of a watch just removed is not reused at once.
    int ret = idr_alloc_cyclic(idr, i_mark, 1, 0, GFP_NOWAIT);
    if (ret >= 0) {
        i_mark->wd = ret;
        fsnotify_get_mark(&i_mark->fsn_mark);   // the map's
    }
    spin_unlock(idr_lock);
    idr_preload_end();
    return ret < 0 ? ret : 0;
}

// idr_lock held. The reference is taken before the lock is dropped, since the map's own may go
// right after; the caller must put it.
static struct inotify_inode_mark *inotify_idr_find_locked(struct fsnotify_group *group, int wd)
{
    auto *i_mark = (struct inotify_inode_mark *)idr_find(&group->inotify_data.idr, wd);
    if (i_mark)
        fsnotify_get_mark(&i_mark->fsn_mark);
    return i_mark;
}

static struct inotify_inode_mark *inotify_idr_find(struct fsnotify_group *group, int wd)
{
    if (wd < 0)
        return nullptr;
    spin_guard g(&group->inotify_data.idr_lock);
    return inotify_idr_find_locked(group, wd);
}

#define INOTIFY_IDR_FMT "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p\n"

// Sets wd to -1 whenever it returns. The caller must hold its own reference, as the map's is
// dropped here. A wd of -1, a number absent from the map or one that belongs to another mark
// raises a warning and leaves the map unchanged.
void inotify_remove_from_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark)
{
    spin_lock(&group->inotify_data.idr_lock);
    int wd = i_mark->wd;
    if (wd == -1) {
        WARN_ONCE(1, INOTIFY_IDR_FMT, __func__, i_mark, i_mark->wd, i_mark->fsn_mark.group,
                  i_mark->fsn_mark.i.inode);
        goto out;
    }
    {
        struct inotify_inode_mark *found = inotify_idr_find_locked(group, wd);
        if (!found) {
            WARN_ONCE(1, INOTIFY_IDR_FMT, __func__, i_mark, i_mark->wd, i_mark->fsn_mark.group,
                      i_mark->fsn_mark.i.inode);
            goto out;
        }
        if (found != i_mark) {
            WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p "
                      "found_i_mark=%p found_i_mark->wd=%d found_i_mark->group=%p "
                      "found_i_mark->inode=%p\n", __func__, i_mark, i_mark->wd,
                      i_mark->fsn_mark.group, i_mark->fsn_mark.i.inode, found, found->wd,
                      found->fsn_mark.group, found->fsn_mark.i.inode);
            fsnotify_put_mark(&found->fsn_mark);
            goto out;
        }
        // The caller's, the map's and our lookup's: fewer is a lost reference.
        if (unlikely(atomic_read(&i_mark->fsn_mark.refcnt) < 3)) {
            printk(KERN_ERR INOTIFY_IDR_FMT, __func__, i_mark, i_mark->wd, i_mark->fsn_mark.group,
                   i_mark->fsn_mark.i.inode);
            BUG();
        }
        idr_remove(&group->inotify_data.idr, wd);
        fsnotify_put_mark(&i_mark->fsn_mark);   // the map's
        fsnotify_put_mark(&i_mark->fsn_mark);   // the lookup's
    }
out:
    i_mark->wd = -1;
    spin_unlock(&group->inotify_data.idr_lock);
}

// Called through free_mark after the last put. container_of recovers the address the cache handed
// out from the embedded mark.
static void inotify_free_mark(struct fsnotify_mark *fsn_mark)
{
    kmem_cache_free(inotify_inode_mark_cachep,
                    container_of(fsn_mark, struct inotify_inode_mark, fsn_mark));
}

// Mixing IN_ and FSN_ names relies on their bits having equal values. Flags that steer just the
// call, such as IN_ONLYDIR, IN_DONT_FOLLOW and IN_MASK_ADD, are not stored.
static u32 inotify_arg_to_mask(u32 arg)
{
    // Child, removal and unmount events are always wanted.
    return FSN_ON_CHILD | FSN_IGNORED | FSN_UNMOUNT |
           (arg & (IN_ALL_EVENTS | FSN_EXCL_UNLINK | FSN_ONESHOT));
}

// mark_mutex held. Returns the watch's number, or -ENOENT if the group has no mark on the inode,
// which inotify_update_watch takes as the cue to create one.
static int inotify_update_existing_watch(struct fsnotify_group *group, struct inode *inode,
                                         u32 arg)
{
    u32 new_mask = inotify_arg_to_mask(arg);
    struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(group, inode);
    if (!fsn_mark)
        return -ENOENT;
    spin_lock(&fsn_mark->lock);
    u32 old_mask = fsn_mark->mask;
    // Without IN_MASK_ADD the new mask replaces the old: a watch for IN_MODIFY updated with
    // IN_CREATE alone stops reporting IN_MODIFY.
    if (arg & IN_MASK_ADD)
        new_mask |= old_mask;
    fsnotify_set_mark_mask_locked(fsn_mark, new_mask);
    spin_unlock(&fsn_mark->lock);
    // Every change is recomputed under the inode's lock: the combined mask
    // read out here may be about to be replaced by a recompute that read
    // this mark before the change.
    if (old_mask != new_mask)
        fsnotify_recalc_inode_mask(inode);
    int ret = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark)->wd;
    fsnotify_put_mark(fsn_mark);
    return ret;
}

// mark_mutex held. Reserves a place in the user's watch count, numbers the mark, then attaches it
// to the inode; a failure undoes the earlier steps.
static int inotify_new_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
    auto *tmp_i_mark = (struct inotify_inode_mark *)kmem_cache_alloc(inotify_inode_mark_cachep,
                                                                     GFP_KERNEL);
    if (!tmp_i_mark)
        return -ENOMEM;
    fsnotify_init_mark(&tmp_i_mark->fsn_mark, inotify_free_mark);
    tmp_i_mark->fsn_mark.mask = inotify_arg_to_mask(arg);
    // The cache does not clear memory and fsnotify_init_mark covers just the embedded mark, so wd
    // needs its own start value.
    tmp_i_mark->wd = -1;
    struct user_struct *user = group->inotify_data.user;
    // Taken before the watch exists: adders in the user's other groups
    // must not all pass the test for the last one.
    int ret = -ENOSPC;
    // With a limit of 8192, the 8192nd watch passes; the next raises the count to 8193, fails and
    // gives its place back.
    if (atomic_inc_return(&user->inotify_watches) > inotify_max_user_watches)
        goto out_unreserve;
    // Numbered before it is attached, because a mark on the inode's list can already receive
    // events and these need a valid wd.
    ret = inotify_add_to_idr(&group->inotify_data.idr, &group->inotify_data.idr_lock, tmp_i_mark);
    if (ret)
        goto out_unreserve;
    ret = fsnotify_add_mark_locked(&tmp_i_mark->fsn_mark, group, inode, nullptr, 0);
    if (ret) {
        inotify_remove_from_idr(group, tmp_i_mark);
        goto out_unreserve;
    }
    ret = tmp_i_mark->wd;
    goto out;
out_unreserve:
    atomic_dec(&user->inotify_watches);
out:
    // Drops the creator's reference on success and failure alike. After success the map and the
    // lists keep the mark alive.
    fsnotify_put_mark(&tmp_i_mark->fsn_mark);
    return ret;
}

// The mutex spans lookup and creation, so two threads adding the same inode cannot both miss it
// and create two marks.
static int inotify_update_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
    mutex_guard g(&group->mark_mutex);
    int ret = inotify_update_existing_watch(group, inode, arg);
    if (ret == -ENOENT)
        ret = inotify_new_watch(group, inode, arg);
    return ret;
}

static struct fsnotify_group *inotify_new_group(unsigned int max_events)
{
    struct fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops);
    if (IS_ERR(group))
        return group;
    auto *oevent = (struct inotify_event_info *)kmalloc(sizeof(struct inotify_event_info),
                                                        GFP_KERNEL);
    if (!oevent) {
        fsnotify_destroy_group(group);
        return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
    }
    group->overflow_event = &oevent->fse;
    // Allocated up front, so a full queue can be reported without finding memory at that moment.
    // It belongs to no watch, hence wd -1, and without a name it reads as a bare 16-byte header.
    fsnotify_init_event(group->overflow_event, nullptr, FSN_Q_OVERFLOW);
    oevent->wd = -1;
    oevent->sync_cookie = 0;
    oevent->name_len = 0;
    group->max_events = max_events;
    spin_lock_init(&group->inotify_data.idr_lock);
    idr_init(&group->inotify_data.idr);
    group->inotify_data.user = get_uid(current_cred()->user);
    // Counting before testing keeps concurrent callers from sharing the last slot. With a limit of
    // 128, the 129th instance gets -EMFILE.
    if (atomic_inc_return(&group->inotify_data.user->inotify_devs) > inotify_max_user_instances) {
        fsnotify_destroy_group(group);
        return (struct fsnotify_group *)ERR_PTR(-EMFILE);
    }
    return group;
}

long sys_inotify_init1(int flags)
{
    if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
        return -EINVAL;
    struct fsnotify_group *group = inotify_new_group((unsigned int)inotify_max_queued_events);
    if (IS_ERR(group))
        return PTR_ERR(group);
    int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
    // No file owns the group yet, so inotify_release will not run and the group must be destroyed
    // here.
    if (ret < 0)
        fsnotify_destroy_group(group);
    return ret;
}

long sys_inotify_init()
{
    return sys_inotify_init1(0);
}

long sys_inotify_add_watch(int fd, user_ptr<const char> pathname, u32 mask)
{
    // Rejects a mask without a single known bit. Unknown bits beside a known one pass and are
    // dropped by inotify_arg_to_mask.
    if (unlikely(!(mask & ALL_INOTIFY_BITS)))
        return -EINVAL;
    struct fd f = fdget((unsigned int)fd);
    if (unlikely(!f.file))
        return -EBADF;
    long ret = -EINVAL;
    // The caller can pass any descriptor; private_data may be taken for a group only after this
    // test.
    if (unlikely(f.file->f_op != &inotify_fops))
        goto fput_and_out;
    {
        unsigned int flags = 0;
        if (!(mask & IN_DONT_FOLLOW))
            flags |= LOOKUP_FOLLOW;
        if (mask & IN_ONLYDIR)
            flags |= LOOKUP_DIRECTORY;
        struct path path;
        ret = inotify_find_inode(pathname, &path, flags);
        if (ret)
            goto fput_and_out;
        ret = inotify_update_watch((struct fsnotify_group *)f.file->private_data,
                                   path.dentry->d_inode, mask);
        // The path kept the inode in memory during the call. From here on the mark's own pin does,
        // taken in fsnotify_set_mark_mask_locked.
        path_put(&path);
    }
fput_and_out:
    fdput(f);
    return ret;
}

long sys_inotify_rm_watch(int fd, s32 wd)
{
    struct fd f = fdget((unsigned int)fd);
    if (unlikely(!f.file))
        return -EBADF;
    long ret = -EINVAL;
    if (unlikely(f.file->f_op != &inotify_fops))
        goto out;
    {
        auto *group = (struct fsnotify_group *)f.file->private_data;
        struct inotify_inode_mark *i_mark = inotify_idr_find(group, wd);
        if (!i_mark)
            goto out;
        ret = 0;
        // The lookup's reference keeps the mark alive through this call. If another thread
        // destroyed the mark first, nothing more happens and the result is still 0.
        fsnotify_destroy_mark(&i_mark->fsn_mark, group);
        fsnotify_put_mark(&i_mark->fsn_mark);
    }
out:
    fdput(f);
    return ret;
}

static int __init inotify_user_setup(void)
{
    // SLAB_PANIC stops the boot if the cache cannot be created, so the pointer needs no null
    // check.
    inotify_inode_mark_cachep = kmem_cache_create("inotify_inode_mark",
                                                  sizeof(struct inotify_inode_mark), 0,
                                                  SLAB_PANIC, nullptr);
    // A group copies the queue limit when it is created, so a later change reaches new groups
    // only; the other two limits are read at each attempt.
    inotify_max_queued_events = 16384;
    inotify_max_user_instances = 128;
    inotify_max_user_watches = 8192;
    return 0;
}
fs_initcall(inotify_user_setup);

} // extern "C"
