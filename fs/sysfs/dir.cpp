// sysfs directories: one kernfs directory per kobject added with a name.
#include "sysfs.h"
#include <tovra/kobject.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/namei.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" {

// Ties a kobject to its kernfs directory through kobj->sd: creation sets the pointer, removal
// clears it, and rename and move act on the node it points to. The spinlock orders removal against
// other readers of sd: notification and link creation take their node reference inside it, so the
// node cannot be freed under them.
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_dup(struct kernfs_node *parent, const char *name)
{
    char *buf = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
    if (buf) {
        kernfs_path(parent, buf, PATH_MAX);
        strlcat(buf, "/", PATH_MAX);
        strlcat(buf, name, PATH_MAX);
    }
    // Without memory for the full path the bare name is printed, and kfree accepts the null
    // buffer.
    WARN(1, "sysfs: cannot create duplicate filename '%s'\n", buf ? buf : name);
    kfree(buf);
}

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
    BUG_ON(!kobj);
    struct kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
    if (!parent)
        return -ENOENT;
    struct kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj),
                                                  S_IRWXU | S_IRUGO | S_IXUGO, kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, kobject_name(kobj));
        return (int)PTR_ERR(kn);
    }
    kobj->sd = kn;
    return 0;
}

// Waits for running show and store calls of the removed files.
void sysfs_remove_dir(struct kobject *kobj)
{
    struct kernfs_node *kn;
    spin_lock(&sysfs_symlink_target_lock);
    kn = kobj->sd;
    kobj->sd = nullptr;
    spin_unlock(&sysfs_symlink_target_lock);
    // The node is detached under the spinlock but removed outside it, because kernfs_remove can
    // sleep. A repeated call finds null and does nothing.
    if (kn) {
        WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
        kernfs_remove(kn);
    }
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
    struct kernfs_node *parent = kobj->sd->parent;
    return kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj,
                      const void *new_ns)
{
    struct kernfs_node *kn = kobj->sd;
    BUG_ON(!kn->parent);
    // With no new parent, or one that has no directory, the object moves to the sysfs root.
    struct kernfs_node *new_parent =
        new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
    return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

} // extern "C"
