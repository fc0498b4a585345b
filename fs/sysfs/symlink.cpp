// sysfs links between kobject directories.
#include "sysfs.h"
#include <tovra/kobject.h>
#include <tovra/bug.h>
#include <tovra/export.h>

namespace {

} // namespace

extern "C" {

// Creates, removes and renames symbolic links from one kobject's directory to another's. The
// creation calls meet here and differ in how the parent is found and whether a duplicate name
// gives a warning. The target's sd is read under sysfs_symlink_target_lock, since the target may
// be removed at the same time; creation also takes a reference there, so that the node outlives
// the unlock.
static int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target,
                            const char *name, bool warn)
{
    BUG_ON(!name || !parent);
    struct kernfs_node *target_kn = nullptr;
    // A target being removed clears its sd under the same lock.
    spin_lock(&sysfs_symlink_target_lock);
    if (target->sd) {
        target_kn = target->sd;
        kernfs_get(target_kn);
    }
    spin_unlock(&sysfs_symlink_target_lock);
    if (!target_kn)
        return -ENOENT;

    struct kernfs_node *kn = kernfs_create_link(parent, name, target_kn);
    kernfs_put(target_kn);
    if (!IS_ERR(kn))
        return 0;
    if (warn && PTR_ERR(kn) == -EEXIST)
        sysfs_warn_dup(parent, name);
    return (int)PTR_ERR(kn);
}

} // extern "C"

namespace {

int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name,
                         bool warn)
{
    // A null kobj puts the link in the sysfs root.
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    if (!parent)
        return -EFAULT;
    return sysfs_do_create_link_sd(parent, target, name, warn);
}

} // namespace

extern "C" {

int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
    return sysfs_do_create_link_sd(kn, target, name, true);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, true);
}
EXPORT_SYMBOL_GPL(sysfs_create_link);

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, false);
}
EXPORT_SYMBOL_GPL(sysfs_create_link_nowarn);

void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
    const void *ns = nullptr;
    spin_lock(&sysfs_symlink_target_lock);
    // In a directory that separates its entries by namespace, a link is found only with its tag,
    // which is the target's. If the target has lost its directory, ns stays null.
    if (targ->sd && kernfs_ns_enabled(kobj->sd))
        ns = targ->sd->ns;
    spin_unlock(&sysfs_symlink_target_lock);
    kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    kernfs_remove_by_name(parent, name);
}
EXPORT_SYMBOL_GPL(sysfs_remove_link);

int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old_name,
                         const char *new_name, const void *new_ns)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    if (!parent)
        return -ENOENT;
    const void *old_ns = nullptr;
    spin_lock(&sysfs_symlink_target_lock);
    if (targ->sd)
        old_ns = targ->sd->ns;
    spin_unlock(&sysfs_symlink_target_lock);

    // The old tag is taken from the target, so the target must still carry the tag under which the
    // link was created.
    struct kernfs_node *kn = kernfs_find_and_get_ns(parent, old_name, old_ns);
    if (!kn)
        return -ENOENT;
    int result = -EINVAL;
    // Renames only a link that really leads to targ, recognised by the kobject stored in the
    // target directory's priv. Any other node with that name gives -EINVAL.
    if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
        result = kernfs_rename_ns(kn, parent, new_name, new_ns);
    kernfs_put(kn);
    return result;
}
EXPORT_SYMBOL_GPL(sysfs_rename_link_ns);

} // extern "C"
