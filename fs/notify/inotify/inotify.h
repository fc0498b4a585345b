#pragma once
// inotify's records: the watch (a mark with its descriptor) and the queued
// event with the child's name.
#include <tovra/fsnotify_backend.h>

struct inotify_inode_mark {
    struct fsnotify_mark fsn_mark;
    int wd;                 // -1 while not in the group's map
};

struct inotify_event_info {
    struct fsnotify_event fse;
    int wd;
    u32 sync_cookie;
    int name_len;           // without the terminator
    char name[];
};
static_assert(sizeof(struct inotify_event_info) == 28);

static inline struct inotify_event_info *INOTIFY_E(struct fsnotify_event *fse)
{
    return container_of(fse, struct inotify_event_info, fse);
}

extern "C" {
extern const struct fsnotify_ops inotify_fsnotify_ops;
extern const struct file_operations inotify_fops;
int inotify_handle_event(struct fsnotify_group *group, struct inode *inode,
                         struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
                         u32 mask, void *data, int data_is, const unsigned char *file_name,
                         u32 cookie);
void inotify_remove_from_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark);
}
