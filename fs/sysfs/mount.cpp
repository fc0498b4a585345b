// The "sysfs" file system: one kernfs hierarchy, mounted per network
// namespace tag.
#include "sysfs.h"
#include <tovra/kobject.h>
#include <tovra/fs.h>
#include <tovra/mount.h>
#include <tovra/capability.h>
#include <tovra/init.h>

namespace {

} // namespace

extern "C" {

// Mounts the single sysfs hierarchy, tagged with the caller's network namespace, after permission
// checks that kernel-internal mounts skip. sysfs_init must build the root first, as mounts and
// directory creation use it. A tag reference grabbed at mount time passes to a new super block and
// is dropped in sysfs_kill_sb; in other cases the mount call drops it.
static struct dentry *sysfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                           void *data)
{
    if (!(flags & MS_KERNMOUNT)) {
        if (!capable(CAP_SYS_ADMIN) && !fs_fully_visible(fs_type))
            return (struct dentry *)ERR_PTR(-EPERM);
        if (!kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
            return (struct dentry *)ERR_PTR(-EPERM);
    }
    void *ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
    bool new_sb = false;
    struct dentry *root = kernfs_mount_ns(fs_type, flags, sysfs_root, &new_sb, ns);
    // A new super block keeps the tag's reference until it is killed.
    if (IS_ERR(root) || !new_sb)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
    return root;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

static void sysfs_kill_sb(struct super_block *sb)
{
    // The tag has to be read before kernfs_kill_sb, which frees the super block's data, and
    // dropped only once that has finished using it.
    void *ns = (void *)kernfs_super_ns(sb);
    kernfs_kill_sb(sb);
    kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

} // extern "C"

namespace {

struct file_system_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = sysfs_mount,
    .kill_sb = sysfs_kill_sb,
};

} // namespace

extern "C" {

struct kernfs_root *sysfs_root;
struct kernfs_node *sysfs_root_kn;

int __init sysfs_init(void)
{
    // The root comes before registration because a mount can arrive as soon as the type is
    // registered.
    sysfs_root = kernfs_create_root(nullptr, nullptr);
    if (IS_ERR(sysfs_root))
        return (int)PTR_ERR(sysfs_root);
    sysfs_root_kn = sysfs_root->kn;
    int err = register_filesystem(&sysfs_fs_type);
    if (err) {
        kernfs_destroy_root(sysfs_root);
        return err;
    }
    return 0;
}

} // extern "C"
