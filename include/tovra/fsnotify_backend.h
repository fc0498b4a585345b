#pragma once
// File-change notification core: listeners (groups), their interest in one
// inode or mount (marks), and the queued event records. The back ends
// (inotify, fanotify, dnotify) embed the core's mark and event at the start
// of their own records.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/idr.h>
#include <tovra/srcu.h>

struct inode;
struct vfsmount;
struct path;
struct file;
struct fasync_struct;
struct user_struct;
struct dentry;

// Event bits; the low ones are also what inotify reports.
#define FSN_ACCESS          0x00000001u
#define FSN_MODIFY          0x00000002u
#define FSN_ATTRIB          0x00000004u
#define FSN_CLOSE_WRITE     0x00000008u
#define FSN_CLOSE_NOWRITE   0x00000010u
#define FSN_OPEN            0x00000020u
#define FSN_MOVED_FROM      0x00000040u
#define FSN_MOVED_TO        0x00000080u
#define FSN_CREATE          0x00000100u
#define FSN_DELETE          0x00000200u
#define FSN_DELETE_SELF     0x00000400u
#define FSN_MOVE_SELF       0x00000800u
#define FSN_UNMOUNT         0x00002000u
#define FSN_Q_OVERFLOW      0x00004000u
#define FSN_IGNORED         0x00008000u
#define FSN_OPEN_PERM       0x00010000u
#define FSN_ACCESS_PERM     0x00020000u
#define FSN_EXCL_UNLINK     0x04000000u
#define FSN_ON_CHILD        0x08000000u
#define FSN_DN_RENAME       0x10000000u
#define FSN_DN_MULTISHOT    0x20000000u
#define FSN_ISDIR           0x40000000u
#define FSN_ONESHOT         0x80000000u

#define FSN_CLOSE           (FSN_CLOSE_WRITE | FSN_CLOSE_NOWRITE)
#define ALL_FSNOTIFY_PERM_EVENTS (FSN_OPEN_PERM | FSN_ACCESS_PERM)
#define FS_EVENTS_POSS_ON_CHILD  (0x3ffu | ALL_FSNOTIFY_PERM_EVENTS)
static_assert(ALL_FSNOTIFY_PERM_EVENTS == 0x30000 && FS_EVENTS_POSS_ON_CHILD == 0x303ff);

// What an event's data pointer is.
#define FSNOTIFY_EVENT_NONE     0
#define FSNOTIFY_EVENT_PATH     1
#define FSNOTIFY_EVENT_INODE    2

// Mark flags.
#define MARK_FLAG_INODE                 0x01
#define MARK_FLAG_VFSMOUNT              0x02
#define MARK_FLAG_OBJECT_PINNED         0x04
#define MARK_FLAG_IGNORED_SURV_MODIFY   0x08
#define MARK_FLAG_ALIVE                 0x10

struct fsnotify_group;
struct fsnotify_mark;
struct fsnotify_event;

struct fsnotify_ops {
    int (*handle_event)(struct fsnotify_group *group, struct inode *inode,
                        struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
                        u32 mask, void *data, int data_is, const unsigned char *file_name,
                        u32 cookie);
    void (*free_group_priv)(struct fsnotify_group *group);
    void (*freeing_mark)(struct fsnotify_mark *mark, struct fsnotify_group *group);
    void (*free_event)(struct fsnotify_event *event);
};

// Queued exactly while list is linked.
struct fsnotify_event {
    struct list_head list;
    struct inode *inode;
    u32 mask;
};

struct inotify_group_private_data {
    spinlock_t idr_lock;
    struct idr idr;
    struct user_struct *user;
};

struct fanotify_group_private_data {
    unsigned int f_flags;
    unsigned int max_marks;
    struct user_struct *user;
};

struct fsnotify_group {
    atomic_t refcnt;
    const struct fsnotify_ops *ops;
    struct mutex notification_mutex;        // guards the queue below
    struct list_head notification_list;     // oldest first
    wait_queue_head_t notification_waitq;
    unsigned int q_len;
    unsigned int max_events;
    unsigned int priority;
    struct mutex mark_mutex;
    atomic_t num_marks;
    struct list_head marks_list;            // newest first
    struct fasync_struct *fsn_fa;
    struct fsnotify_event *overflow_event;
    union {
        void *private_data;
        struct inotify_group_private_data inotify_data;
        struct fanotify_group_private_data fanotify_data;
    };
};

struct fsnotify_inode_mark {
    struct inode *inode;
    struct hlist_node i_list;
    struct list_head free_i_list;
};

struct fsnotify_vfsmount_mark {
    struct vfsmount *mnt;
    struct hlist_node m_list;
    struct list_head free_m_list;
};

struct fsnotify_mark {
    u32 mask;
    atomic_t refcnt;
    struct fsnotify_group *group;           // holds a group reference while set
    struct list_head g_list;
    spinlock_t lock;                        // mask, ignored_mask, flags, object link
    union {
        struct fsnotify_inode_mark i;
        struct fsnotify_vfsmount_mark m;
    };
    u32 ignored_mask;
    unsigned int flags;
    struct list_head destroy_list;
    void (*free_mark)(struct fsnotify_mark *mark);
};

extern "C" {

extern struct srcu_struct fsnotify_mark_srcu;
// Marks on mounts anywhere: while there are none, an event on an inode
// without marks of its own reaches nobody.
extern atomic_t fsnotify_mount_marks;

// Dispatch.
int fsnotify(struct inode *to_tell, u32 mask, void *data, int data_is,
             const unsigned char *file_name, u32 cookie);
int __fsnotify_parent(struct path *path, struct dentry *dentry, u32 mask);
void __fsnotify_update_child_dentry_flags(struct inode *inode);
u32 fsnotify_get_cookie(void);
void __fsnotify_inode_delete(struct inode *inode);
void __fsnotify_vfsmount_delete(struct vfsmount *mnt);
void fsnotify_unmount_inodes(struct list_head *list);

// Groups.
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops);
void fsnotify_get_group(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
void fsnotify_destroy_group(struct fsnotify_group *group);
int fsnotify_fasync(int fd, struct file *file, int on);

// The queue. peek and remove need notification_mutex.
void fsnotify_init_event(struct fsnotify_event *event, struct inode *inode, u32 mask);
int fsnotify_add_notify_event(struct fsnotify_group *group, struct fsnotify_event *event,
                              int (*merge)(struct list_head *, struct fsnotify_event *));
bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_peek_notify_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_remove_notify_event(struct fsnotify_group *group);
void fsnotify_flush_notify(struct fsnotify_group *group);
void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event);

// Marks.
void fsnotify_init_mark(struct fsnotify_mark *mark, void (*free_mark)(struct fsnotify_mark *));
void fsnotify_get_mark(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_group *group,
                      struct inode *inode, struct vfsmount *mnt, int allow_dups);
int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group,
                             struct inode *inode, struct vfsmount *mnt, int allow_dups);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_destroy_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group);
struct fsnotify_mark *fsnotify_find_inode_mark(struct fsnotify_group *group, struct inode *inode);
struct fsnotify_mark *fsnotify_find_vfsmount_mark(struct fsnotify_group *group,
                                                  struct vfsmount *mnt);
void fsnotify_set_mark_mask_locked(struct fsnotify_mark *mark, u32 mask);
void fsnotify_set_mark_ignored_mask_locked(struct fsnotify_mark *mark, u32 mask);
void fsnotify_duplicate_mark(struct fsnotify_mark *new_mark, struct fsnotify_mark *old);
void fsnotify_recalc_inode_mask(struct inode *inode);
void fsnotify_recalc_vfsmount_mask(struct vfsmount *mnt);
void fsnotify_clear_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_marks_by_group_flags(struct fsnotify_group *group, unsigned int flags);
void fsnotify_clear_inode_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_vfsmount_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_marks_by_inode(struct inode *inode);
void fsnotify_clear_marks_by_mount(struct vfsmount *mnt);

// Back ends.
int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg);
void dnotify_flush(struct file *filp, void *id);
extern int dir_notify_enable;
extern int inotify_max_user_instances;
extern int inotify_max_user_watches;
extern int inotify_max_queued_events;

} // extern "C"
