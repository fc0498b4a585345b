// inotify's side of delivery: one record per event with the child's name,
// merged with an identical newest record, and the FSN_IGNORED record that
// ends every watch.
#include "inotify.h"
#include <tovra/fsnotify.h>
#include <tovra/fs.h>
#include <tovra/cred.h>
#include <tovra/idr.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

// Turns events on a watched inode into queued records and reports the end of each watch. The
// handler builds a record and offers it to the group's queue, where the merge callback may reject
// it as a repeat; a rejected record is freed at once. Records count as equal when mask, inode and
// name agree. Destroying a mark queues a final record and releases the descriptor, and the last
// group reference releases the user's accounting.
static bool event_compare(struct fsnotify_event *old_fsn, struct fsnotify_event *new_fsn)
{
    if (old_fsn->mask != new_fsn->mask || old_fsn->inode != new_fsn->inode)
        return false;
    struct inotify_event_info *old_event = INOTIFY_E(old_fsn);
    struct inotify_event_info *new_event = INOTIFY_E(new_fsn);
    if (old_event->name_len != new_event->name_len)
        return false;
    return !old_event->name_len || !strcmp(old_event->name, new_event->name);
}

// Only the newest record is compared; a watch's end is never merged.
static int inotify_merge(struct list_head *list, struct fsnotify_event *event)
{
    struct fsnotify_event *last = list_last_entry(list, struct fsnotify_event, list);
    if (last->mask & FSN_IGNORED)
        return 0;
    // A match returns 1, so the queue refuses the new record and the handler frees it: two
    // FSN_MODIFY records in a row for the same inode and name leave one.
    return event_compare(last, event);
}

int inotify_handle_event(struct fsnotify_group *group, struct inode *inode,
                         struct fsnotify_mark *inode_mark, struct fsnotify_mark *,
                         u32 mask, void *data, int data_is, const unsigned char *file_name,
                         u32 cookie)
{
    // The type is tested first because data is a struct path only for this kind of event.
    if (data_is == FSNOTIFY_EVENT_PATH && (inode_mark->mask & FSN_EXCL_UNLINK) &&
        d_unlinked(((struct path *)data)->dentry))
        return 0;
    auto *i_mark = container_of(inode_mark, struct inotify_inode_mark, fsn_mark);
    size_t len = file_name ? strlen((const char *)file_name) : 0;
    // The name shares the record's allocation: "abc" takes 28 + 4 = 32 bytes, an event without a
    // name just 28.
    size_t alloc_len = sizeof(struct inotify_event_info) + (len ? len + 1 : 0);
    auto *event = (struct inotify_event_info *)kmalloc(alloc_len, GFP_KERNEL);
    if (!event)
        return -ENOMEM;
    fsnotify_init_event(&event->fse, inode, mask);
    // Copied, since the record can wait in the queue after its mark is gone.
    event->wd = i_mark->wd;
    event->sync_cookie = cookie;
    event->name_len = (int)len;
    if (len)
        memcpy(event->name, file_name, len + 1);
    // Merged (1) and overflowed (2) both leave the record with us, and neither is an error to the
    // caller.
    if (fsnotify_add_notify_event(group, &event->fse, inotify_merge))
        fsnotify_destroy_event(group, &event->fse);
    // Destroyed after queueing, so the FSN_IGNORED record comes behind the event that used up the
    // watch.
    if (inode_mark->mask & FSN_ONESHOT)
        fsnotify_destroy_mark(inode_mark, group);
    return 0;
}

static void inotify_freeing_mark(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
    auto *i_mark = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark);
    auto *event = (struct inotify_event_info *)kmalloc(sizeof(struct inotify_event_info),
                                                       GFP_KERNEL);
    // Without memory the final record is skipped, but the descriptor and the watch count are still
    // released below.
    if (event) {
        fsnotify_init_event(&event->fse, nullptr, FSN_IGNORED);
        // Read before the removal from the map, because wd is -1 once the mark is outside it.
        event->wd = i_mark->wd;
        event->sync_cookie = 0;
        event->name_len = 0;
        if (fsnotify_add_notify_event(group, &event->fse, nullptr))
            fsnotify_destroy_event(group, &event->fse);
    }
    inotify_remove_from_idr(group, i_mark);
    atomic_dec(&group->inotify_data.user->inotify_watches);
}

static int idr_callback(int id, void *p, void *data)
{
    auto *fsn_mark = (struct fsnotify_mark *)p;
    WARN_ONCE(1, "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  "
              "Probably leaking memory\n", id, p, data);
    printk(KERN_WARNING "fsn_mark->group=%p inode=%p wd=%d\n", fsn_mark->group,
           fsn_mark->i.inode, container_of(fsn_mark, struct inotify_inode_mark, fsn_mark)->wd);
    // Zero keeps idr_for_each going, so every leftover entry is printed.
    return 0;
}

static void inotify_free_group_priv(struct fsnotify_group *group)
{
    struct user_struct *user = group->inotify_data.user;
    if (!user)
        return;     // never finished its set-up
    idr_for_each(&group->inotify_data.idr, idr_callback, group);
    idr_destroy(&group->inotify_data.idr);
    atomic_dec(&user->inotify_devs);
    // Dropped last, as this may free the user whose counter was just changed.
    free_uid(user);
}

static void inotify_free_event(struct fsnotify_event *fsn_event)
{
    kfree(INOTIFY_E(fsn_event));
}

const struct fsnotify_ops inotify_fsnotify_ops = {
    .handle_event = inotify_handle_event,
    .free_group_priv = inotify_free_group_priv,
    .freeing_mark = inotify_freeing_mark,
    .free_event = inotify_free_event,
};

} // extern "C"
