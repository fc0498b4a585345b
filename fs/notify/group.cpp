// Notification groups (one per listener) and their event queue: records
// are appended under notification_mutex, a full queue gets the group's one
// preallocated overflow record, and readers are woken after the mutex is
// released.
#include <tovra/fsnotify.h>
#include <tovra/fs.h>
#include <tovra/export.h>
#include <tovra/slab.h>
#include <tovra/signal.h>
#include <tovra/errno.h>

extern "C" {

// Creates notification groups, runs their event queues and takes them down again. A backend
// supplies the callbacks in ops, which free its events and private data. A new group holds one
// reference for its creator, and fsnotify_destroy_group gives that one up. Peek, remove and the
// empty test take no lock themselves, so a caller holds notification_mutex from the test through
// the removal.
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops)
{
    auto *group = (struct fsnotify_group *)kzalloc(sizeof(struct fsnotify_group), GFP_KERNEL);
    if (!group)
        return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
    atomic_set(&group->refcnt, 1);
    atomic_set(&group->num_marks, 0);
    mutex_init(&group->notification_mutex);
    INIT_LIST_HEAD(&group->notification_list);
    init_waitqueue_head(&group->notification_waitq);
    group->max_events = UINT_MAX;
    mutex_init(&group->mark_mutex);
    INIT_LIST_HEAD(&group->marks_list);
    group->ops = ops;
    return group;
}
EXPORT_SYMBOL_GPL(fsnotify_alloc_group);

void fsnotify_get_group(struct fsnotify_group *group)
{
    atomic_inc(&group->refcnt);
}

void fsnotify_put_group(struct fsnotify_group *group)
{
    if (!atomic_dec_and_test(&group->refcnt))
        return;
    // The callback is optional and runs while the group's memory is still valid, since it reads
    // its private part from there.
    if (group->ops->free_group_priv)
        group->ops->free_group_priv(group);
    kfree(group);
}
EXPORT_SYMBOL_GPL(fsnotify_put_group);

void fsnotify_destroy_group(struct fsnotify_group *group)
{
    // Marks go first so that they bring in no new events, then the SRCU wait lets dispatchers
    // already walking them finish. Flushing earlier could leave a late record behind.
    fsnotify_clear_marks_by_group(group);
    synchronize_srcu(&fsnotify_mark_srcu);
    fsnotify_flush_notify(group);
    // Flushing only unlinks this record, because fsnotify_destroy_event skips it, so it is freed
    // here directly.
    if (group->overflow_event)
        group->ops->free_event(group->overflow_event);
    fsnotify_put_group(group);
}
EXPORT_SYMBOL_GPL(fsnotify_destroy_group);

int fsnotify_fasync(int fd, struct file *file, int on)
{
    auto *group = (struct fsnotify_group *)file->private_data;
    // A positive result from fasync_helper means the list changed and becomes 0; a negative one
    // becomes -EIO.
    return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

void fsnotify_init_event(struct fsnotify_event *event, struct inode *inode, u32 mask)
{
    // A self-linked node reads as not queued, which the overflow test and the check before freeing
    // rely on.
    INIT_LIST_HEAD(&event->list);
    event->inode = inode;
    event->mask = mask;
}
EXPORT_SYMBOL_GPL(fsnotify_init_event);

void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
    // The overflow record belongs to the group.
    if (!event || event->mask == FSN_Q_OVERFLOW)
        return;
    WARN_ON(!list_empty(&event->list));
    group->ops->free_event(event);
}
EXPORT_SYMBOL_GPL(fsnotify_destroy_event);

// Zero means the event was queued; otherwise it stays the caller's to destroy. With max_events 2,
// the third add returns 2 and queues the overflow record, making q_len 3; the fourth returns 2 and
// changes nothing.
int fsnotify_add_notify_event(struct fsnotify_group *group, struct fsnotify_event *event,
                              int (*merge)(struct list_head *, struct fsnotify_event *))
{
    struct list_head *list = &group->notification_list;
    int ret = 0;
    mutex_lock(&group->notification_mutex);
    if (group->q_len >= group->max_events) {
        ret = 2;
        if (!group->overflow_event || !list_empty(&group->overflow_event->list)) {
            mutex_unlock(&group->notification_mutex);
            return ret;
        }
        event = group->overflow_event;
    } else if (merge && !list_empty(list)) {
        // Merge callbacks may take the last entry unchecked, as the list is not empty here.
        ret = merge(list, event);
        if (ret) {
            mutex_unlock(&group->notification_mutex);
            return ret;
        }
    }
    group->q_len++;
    list_add_tail(&event->list, list);
    mutex_unlock(&group->notification_mutex);
    // A reader may already have freed the event, so only the group is used from here on.
    wake_up(&group->notification_waitq);
    kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
    return ret;
}
EXPORT_SYMBOL_GPL(fsnotify_add_notify_event);

bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group)
{
    return list_empty(&group->notification_list);
}

struct fsnotify_event *fsnotify_peek_notify_event(struct fsnotify_group *group)
{
    return list_first_entry(&group->notification_list, struct fsnotify_event, list);
}

struct fsnotify_event *fsnotify_remove_notify_event(struct fsnotify_group *group)
{
    struct fsnotify_event *event =
        list_first_entry(&group->notification_list, struct fsnotify_event, list);
    // An empty link: the overflow record can be queued again.
    list_del_init(&event->list);
    group->q_len--;
    return event;
}

void fsnotify_flush_notify(struct fsnotify_group *group)
{
    mutex_lock(&group->notification_mutex);
    while (!fsnotify_notify_queue_is_empty(group)) {
        struct fsnotify_event *event = fsnotify_remove_notify_event(group);
        fsnotify_destroy_event(group, event);
    }
    mutex_unlock(&group->notification_mutex);
}

} // extern "C"
