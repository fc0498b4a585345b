#pragma once
// The name-space code's own view of mounts: the full mount object, mount
// points, namespaces and the locks path lookup samples.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/seqlock.h>
#include <tovra/wait.h>
#include <tovra/rcupdate.h>
#include <tovra/errno.h>
#include <tovra/path.h>
#include <tovra/mount.h>

struct user_namespace;

struct mnt_namespace {
    atomic_t count;
    unsigned int proc_inum;         // inode number of its /proc namespace file
    struct mount *root;
    struct list_head list;          // every mount, through mnt_list
    struct user_namespace *user_ns; // owner, referenced
    u64 seq;                        // creation order; 0 is never valid
    wait_queue_head_t poll;         // woken when the table changes
    int event;                      // the global event count at the last change
};

struct mnt_pcp {
    int mnt_count;
    int mnt_writers;
};

// One directory that mounts are attached at.
struct mountpoint {
    struct hlist_node m_hash;
    struct dentry *m_dentry;
    int m_count;                    // mounts attached here, under namespace_sem
};

struct mount {
    struct hlist_node mnt_hash;     // mount hash; also unmount work lists
    struct mount *mnt_parent;       // itself when not attached
    struct dentry *mnt_mountpoint;  // its own root when not attached
    struct vfsmount mnt;
    struct callback_head mnt_rcu;
    struct mnt_pcp *mnt_pcp;        // per-CPU reference and writer counts
    struct list_head mnt_mounts;    // children, through mnt_child
    struct list_head mnt_child;
    struct list_head mnt_instance;  // on mnt_sb->s_mounts
    const char *mnt_devname;
    struct list_head mnt_list;      // on the namespace's list
    struct list_head mnt_expire;
    struct list_head mnt_share;     // ring of peers
    struct list_head mnt_slave_list;
    struct list_head mnt_slave;
    struct mount *mnt_master;
    struct mnt_namespace *mnt_ns;   // NULL: none; ERR_PTR(-EINVAL): internal
    struct mountpoint *mnt_mp;
    struct hlist_head mnt_fsnotify_marks;
    __u32 mnt_fsnotify_mask;
    int mnt_id;
    int mnt_group_id;               // 0 when not shared
    int mnt_expiry_mark;
    int mnt_pinned;
    struct path mnt_ex_mountpoint;  // former mount point of a detached mount
};

#define MNT_NS_INTERNAL ERR_PTR(-EINVAL)

// Clone flags of clone_mnt and copy_tree.
#define CL_EXPIRE           0x01
#define CL_SLAVE            0x02
#define CL_COPY_UNBINDABLE  0x04
#define CL_MAKE_SHARED      0x08
#define CL_PRIVATE          0x10
#define CL_SHARED_TO_SLAVE  0x20
#define CL_UNPRIVILEGED     0x40
#define CL_COPY_MNT_NS_FILE 0x80
#define CL_COPY_ALL         (CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE)

static inline struct mount *real_mount(struct vfsmount *mnt)
{
    return container_of(mnt, struct mount, mnt);
}

static inline bool mnt_has_parent(struct mount *mnt)
{
    return mnt != mnt->mnt_parent;
}

static inline bool is_mounted(struct vfsmount *mnt)
{
    // Neither NULL nor the internal marker.
    return !IS_ERR_OR_NULL(real_mount(mnt)->mnt_ns);
}

extern "C" {
// Writers change the hash, the parent links, s_mounts and the flags lock-free
// readers test; path lookup samples the count.
extern seqlock_t mount_lock;

struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry);
bool legitimize_mnt(struct vfsmount *mnt, unsigned seq);
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
int mnt_get_count(struct mount *mnt);
// 0, or -EBUSY while a mount of the instance is being written through.
int sb_prepare_remount_readonly(struct super_block *sb);
// Tests only: called by umount between its checks and the unmount.
extern void (*umount_checked_hook)(struct vfsmount *mnt);
}

static inline void lock_mount_hash(void)
{
    write_seqlock(&mount_lock);
}
static inline void unlock_mount_hash(void)
{
    write_sequnlock(&mount_lock);
}
static inline void get_mnt_ns(struct mnt_namespace *ns)
{
    atomic_inc(&ns->count);
}
