// fanotify's side of delivery: path events on regular files and
// directories, filtered by the marks' event and ignored masks, merged per
// object and process.
#include "fanotify.h"
#include <tovra/fsnotify.h>
#include <tovra/cred.h>
#include <tovra/fs.h>
#include <tovra/pid.h>
#include <tovra/sched.h>
#include <tovra/slab.h>

extern "C" {

struct kmem_cache *fanotify_event_cachep;

static bool should_merge(struct fsnotify_event *old_fsn, struct fsnotify_event *new_fsn)
{
    if (old_fsn->inode != new_fsn->inode)
        return false;
    struct fanotify_event_info *old_event = FANOTIFY_E(old_fsn);
    struct fanotify_event_info *new_event = FANOTIFY_E(new_fsn);
    return old_event->tgid == new_event->tgid &&
           old_event->path.mnt == new_event->path.mnt &&
           old_event->path.dentry == new_event->path.dentry;
}

static int fanotify_merge(struct list_head *list, struct fsnotify_event *event)
{
    struct fsnotify_event *test_event;
    list_for_each_entry_reverse(test_event, list, list) {
        if (should_merge(test_event, event)) {
            test_event->mask |= event->mask;
            return 1;
        }
    }
    return 0;
}

static bool fanotify_should_send_event(struct fsnotify_mark *inode_mark,
                                       struct fsnotify_mark *vfsmount_mark, u32 event_mask,
                                       void *data, int data_is)
{
    if (data_is != FSNOTIFY_EVENT_PATH)
        return false;
    struct inode *inode = ((struct path *)data)->dentry->d_inode;
    if (!inode || (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode)))
        return false;
    u32 marks_mask, marks_ignored_mask;
    if (inode_mark && vfsmount_mark) {
        marks_mask = inode_mark->mask | vfsmount_mark->mask;
        marks_ignored_mask = inode_mark->ignored_mask | vfsmount_mark->ignored_mask;
    } else if (inode_mark) {
        // A directory's mark reports its children only when asked to.
        if ((event_mask & FSN_ON_CHILD) && !(inode_mark->mask & FSN_ON_CHILD))
            return false;
        marks_mask = inode_mark->mask;
        marks_ignored_mask = inode_mark->ignored_mask;
    } else {
        marks_mask = vfsmount_mark->mask;
        marks_ignored_mask = vfsmount_mark->ignored_mask;
    }
    if (S_ISDIR(inode->i_mode) && (marks_ignored_mask & FSN_ISDIR))
        return false;
    return (event_mask & marks_mask & ~marks_ignored_mask) != 0;
}

struct fanotify_event_info *fanotify_alloc_event(struct inode *inode, u32 mask, struct path *path)
{
    auto *event = (struct fanotify_event_info *)kmem_cache_alloc(fanotify_event_cachep,
                                                                 GFP_KERNEL);
    if (!event)
        return nullptr;
    fsnotify_init_event(&event->fse, inode, mask);
    event->tgid = get_pid(task_tgid(current));
    if (path) {
        event->path = *path;
        path_get(&event->path);
    } else {
        event->path.mnt = nullptr;
        event->path.dentry = nullptr;
    }
    return event;
}

static int fanotify_handle_event(struct fsnotify_group *group, struct inode *inode,
                                 struct fsnotify_mark *inode_mark,
                                 struct fsnotify_mark *vfsmount_mark, u32 mask, void *data,
                                 int data_is, const unsigned char *, u32)
{
    if (!fanotify_should_send_event(inode_mark, vfsmount_mark, mask, data, data_is))
        return 0;
    struct fanotify_event_info *event = fanotify_alloc_event(inode, mask, (struct path *)data);
    if (!event)
        return -ENOMEM;
    if (fsnotify_add_notify_event(group, &event->fse, fanotify_merge))
        fsnotify_destroy_event(group, &event->fse);
    return 0;
}

static void fanotify_free_group_priv(struct fsnotify_group *group)
{
    struct user_struct *user = group->fanotify_data.user;
    if (!user)
        return;
    atomic_dec(&user->fanotify_listeners);
    free_uid(user);
}

static void fanotify_free_event(struct fsnotify_event *fsn_event)
{
    struct fanotify_event_info *event = FANOTIFY_E(fsn_event);
    if (event->path.mnt)
        path_put(&event->path);
    put_pid(event->tgid);
    kmem_cache_free(fanotify_event_cachep, event);
}

const struct fsnotify_ops fanotify_fsnotify_ops = {
    .handle_event = fanotify_handle_event,
    .free_group_priv = fanotify_free_group_priv,
    .freeing_mark = nullptr,
    .free_event = fanotify_free_event,
};

} // extern "C"
