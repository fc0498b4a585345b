#pragma once
// Mounts as the rest of the kernel sees them, and the calls on them.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/user_ptr.h>

struct dentry;
struct super_block;
struct file_system_type;
struct path;
struct file;
struct mnt_namespace;
struct user_namespace;
struct fs_struct;
struct seq_file;

// mnt_flags
#define MNT_NOSUID          0x1
#define MNT_NODEV           0x2
#define MNT_NOEXEC          0x4
#define MNT_NOATIME         0x8
#define MNT_NODIRATIME      0x10
#define MNT_RELATIME        0x20
#define MNT_READONLY        0x40
#define MNT_SHRINKABLE      0x100
#define MNT_WRITE_HOLD      0x200
#define MNT_SHARED          0x1000
#define MNT_UNBINDABLE      0x2000
#define MNT_INTERNAL        0x4000
// Set on a copy for a less privileged namespace where the original had the
// matching restriction: a remount there may not lift it.
#define MNT_LOCK_NOEXEC     0x80000
#define MNT_LOCK_NOSUID     0x100000
#define MNT_LOCK_NODEV      0x200000
#define MNT_LOCK_READONLY   0x400000
#define MNT_LOCKED          0x800000
#define MNT_DOOMED          0x1000000
#define MNT_SYNC_UMOUNT     0x2000000
#define MNT_MARKED          0x4000000

// Kept by remount.
#define MNT_SHARED_MASK     (MNT_UNBINDABLE)
#define MNT_PROPAGATION_MASK (MNT_SHARED | MNT_UNBINDABLE)
// Never accepted from a caller.
#define MNT_INTERNAL_FLAGS  (MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | \
                             MNT_SYNC_UMOUNT | MNT_MARKED)

struct vfsmount {
    struct dentry *mnt_root;        // root of the mounted tree
    struct super_block *mnt_sb;     // holds one active reference
    int mnt_flags;                  // MNT_*
};

extern "C" {
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
void mnt_pin(struct vfsmount *mnt);
void mnt_unpin(struct vfsmount *mnt);

// A detached mount of a new or found instance, or an error pointer.
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name,
                                void *data);
struct vfsmount *kern_mount_data(struct file_system_type *type, void *data);
void kern_unmount(struct vfsmount *mnt);
struct dentry *mount_subtree(struct vfsmount *mnt, const char *name);

// Write access: 0 or -EROFS.
int __mnt_want_write(struct vfsmount *mnt);
void __mnt_drop_write(struct vfsmount *mnt);
int mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
int mnt_clone_write(struct vfsmount *mnt);
int __mnt_want_write_file(struct file *file);
int mnt_want_write_file(struct file *file);
void __mnt_drop_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);
bool __mnt_is_readonly(struct vfsmount *mnt);

// The mount on exactly this place, referenced, or NULL.
struct vfsmount *lookup_mnt(struct path *path);
bool path_is_under(struct path *path1, struct path *path2);

bool may_umount_tree(struct vfsmount *mnt);
bool may_umount(struct vfsmount *mnt);
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);
struct vfsmount *collect_mounts(struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
int iterate_mounts(int (*f)(struct vfsmount *mnt, void *arg), void *arg,
                   struct vfsmount *root);
int finish_automount(struct vfsmount *mnt, struct path *path);

int generic_show_options(struct seq_file *m, struct dentry *root);
void save_mount_options(struct super_block *sb, char *options);
void replace_mount_options(struct super_block *sb, char *options);

// Mount namespaces.
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
                                  struct user_namespace *user_ns, struct fs_struct *new_fs);
void put_mnt_ns(struct mnt_namespace *ns);
bool current_chrooted(void);
bool fs_fully_visible(struct file_system_type *type);

// mount(2) with every string already in kernel memory (start-up code).
long do_mount(const char *dev_name, const char *dir_name, const char *type_page,
              unsigned long flags, void *data_page);
int copy_mount_options(user_ptr<const void> data, unsigned long *where);
int copy_mount_string(user_ptr<const void> data, char **where);

// Start-up: the mount cache, the hashes, rootfs and the first namespace.
void mnt_init(void);
}

static inline struct vfsmount *kern_mount(struct file_system_type *type)
{
    return kern_mount_data(type, nullptr);
}
