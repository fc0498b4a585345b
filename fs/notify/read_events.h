#pragma once
// The read loop of the listener files (inotify and fanotify): whole events
// while they fit; without one yet, wait unless the file is non-blocking.
#include <tovra/fsnotify_backend.h>
#include <tovra/fs_file.h>
#include <tovra/sched.h>
#include <tovra/wait.h>
#include <uapi/tovra/fcntl.h>

// get(count): the next event that fits in count bytes, an error pointer,
// or null; copy(event, buf): the bytes written or an error.
template <typename Get, typename Copy>
ssize_t fsnotify_read_events(struct file *file, struct fsnotify_group *group, user_ptr<char> buf,
                             size_t count, Get get, Copy copy)
{
    user_ptr<char> start = buf;
    ssize_t ret = 0;
    for (;;) {
        mutex_lock(&group->notification_mutex);
        struct fsnotify_event *kevent = get(count);
        mutex_unlock(&group->notification_mutex);
        if (kevent) {
            if (IS_ERR(kevent)) {
                ret = PTR_ERR(kevent);
                break;
            }
            ret = copy(kevent, buf);
            fsnotify_destroy_event(group, kevent);
            if (ret < 0)
                break;
            buf += ret;
            count -= (size_t)ret;
            continue;
        }
        ret = -EAGAIN;
        if (file->f_flags & O_NONBLOCK)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending_flag(current))
            break;
        if (buf != start)
            break;
        if (wait_event_interruptible(group->notification_waitq,
                                     !list_empty(&group->notification_list)))
            break;
    }
    if (buf != start && ret != -EFAULT)
        ret = buf - start;
    return ret;
}
