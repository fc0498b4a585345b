#pragma once
// fanotify's queued record: the object's path and the process that caused
// the event, both referenced until the record is read or dropped.
#include <tovra/fsnotify_backend.h>
#include <tovra/path.h>

struct pid;

struct fanotify_event_info {
    struct fsnotify_event fse;
    struct path path;
    struct pid *tgid;
};

static inline struct fanotify_event_info *FANOTIFY_E(struct fsnotify_event *fse)
{
    return container_of(fse, struct fanotify_event_info, fse);
}

extern "C" {
extern struct kmem_cache *fanotify_event_cachep;
extern const struct fsnotify_ops fanotify_fsnotify_ops;
struct fanotify_event_info *fanotify_alloc_event(struct inode *inode, u32 mask,
                                                 struct path *path);
}
