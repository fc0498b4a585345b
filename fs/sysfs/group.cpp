// sysfs attribute groups: a set of attributes, optionally in a named
// subdirectory, with per-attribute visibility.
#include "sysfs.h"
#include <tovra/kobject.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/export.h>

namespace {

// Text attributes live in the group's directory; binary ones in the
// object's own directory.
void remove_files(struct kernfs_node *parent, struct kernfs_node *obj_dir,
                  const struct attribute_group *grp)
{
    if (grp->attrs)
        for (struct attribute *const *attr = grp->attrs; *attr; attr++)
            kernfs_remove_by_name(parent, (*attr)->name);
    if (grp->bin_attrs)
        for (struct bin_attribute *const *battr = grp->bin_attrs; *battr; battr++)
            kernfs_remove_by_name(obj_dir, (*battr)->attr.name);
}

// Creates the group's text files in parent and its binary files in obj_dir. With update set, each
// name is removed before it is created again, so that a changed mode or visibility takes effect.
int create_files(struct kernfs_node *parent, struct kernfs_node *obj_dir, struct kobject *kobj,
                 const struct attribute_group *grp, bool update)
{
    int error = 0;
    if (grp->attrs) {
        int i = 0;
        // i advances on hidden attributes as well, so is_visible gets the attribute's position in
        // attrs, not a count of files created.
        for (struct attribute *const *attr = grp->attrs; *attr && !error; i++, attr++) {
            umode_t mode = 0;
            // In update mode the file may be gone or its mode may change.
            if (update)
                kernfs_remove_by_name(parent, (*attr)->name);
            // Returning 0 hides the attribute. In an update its old file has already been removed
            // at this point, so hiding it makes it disappear.
            if (grp->is_visible) {
                mode = grp->is_visible(kobj, *attr, i);
                if (!mode)
                    continue;
            }
            // The bits from is_visible are added to the attribute's own and cannot take any away:
            // 0444 with a returned 0200 gives 0644.
            error = sysfs_add_file_mode_ns(parent, *attr, false,
                                           (umode_t)((*attr)->mode | mode), nullptr);
        }
    }
    // is_visible is not asked about binary attributes; each one listed is created.
    if (!error && grp->bin_attrs) {
        for (struct bin_attribute *const *battr = grp->bin_attrs; *battr && !error; battr++) {
            if (update)
                kernfs_remove_by_name(obj_dir, (*battr)->attr.name);
            error = sysfs_add_file(obj_dir, &(*battr)->attr, true);
        }
    }
    // Takes back the whole group by name, text and binary files alike.
    if (error)
        remove_files(parent, obj_dir, grp);
    return error;
}

// A named group's directory, or an error pointer.
struct kernfs_node *group_dir(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *kn =
        kernfs_create_dir(kobj->sd, grp->name, S_IRWXU | S_IRUGO | S_IXUGO, kobj);
    if (IS_ERR(kn) && PTR_ERR(kn) == -EEXIST)
        sysfs_warn_dup(kobj->sd, grp->name);
    return kn;
}

} // namespace

extern "C" {

// Common path of create and update: finds or makes the directory, fills it through create_files,
// and removes a directory it made if that fails.
static int internal_create_group(struct kobject *kobj, bool update, const struct attribute_group *grp)
{
    // Creating a group on an object without a directory is a programming error and stops the
    // kernel, whereas an update that comes too early only gets -EINVAL.
    BUG_ON(!kobj || (!update && !kobj->sd));
    if (update && !kobj->sd)
        return -EINVAL;
    if (!grp->attrs && !grp->bin_attrs) {
        WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n",
             kobject_name(kobj), grp->name ? grp->name : "");
        return -EINVAL;
    }
    struct kernfs_node *kn;
    if (grp->name) {
        kn = group_dir(kobj, grp);
        if (IS_ERR(kn))
            return (int)PTR_ERR(kn);
    } else {
        kn = kobj->sd;
    }
    // Keeps the node valid through kernfs_remove in the error path, until the matching put.
    kernfs_get(kn);
    int error = create_files(kn, kobj->sd, kobj, grp, update);
    if (error && grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
    return error;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
    return internal_create_group(kobj, false, grp);
}
EXPORT_SYMBOL_GPL(sysfs_create_group);

// Creates all groups of a null-terminated array or none; a null array counts as success.
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
    if (!groups)
        return 0;
    for (int i = 0; groups[i]; i++) {
        int error = sysfs_create_group(kobj, groups[i]);
        if (error) {
            // If groups[2] fails, groups[1] and then groups[0] are removed. The failed group has
            // already cleaned up after itself.
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            return error;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(sysfs_create_groups);

int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
    return internal_create_group(kobj, true, grp);
}
EXPORT_SYMBOL_GPL(sysfs_update_group);

// Removes the group's files and, for a named group, its directory. An unnamed group shares the
// object's directory, which stays.
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *parent = kobj->sd;
    struct kernfs_node *kn;
    if (grp->name) {
        kn = kernfs_find_and_get(parent, grp->name);
        if (!kn) {
            // A missing directory means that create and remove calls do not match, hence the
            // warning.
            WARN(1, "sysfs group %p not found for kobject '%s'\n", (const void *)grp,
                 kobject_name(kobj));
            return;
        }
    } else {
        kn = parent;
        kernfs_get(kn);
    }
    // Needed even though a named directory is removed next, because the group's binary files are
    // in the object's own directory.
    remove_files(kn, parent, grp);
    if (grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
}
EXPORT_SYMBOL_GPL(sysfs_remove_group);

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
    if (!groups)
        return;
    for (int i = 0; groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}
EXPORT_SYMBOL_GPL(sysfs_remove_groups);

// Creates only the group's directory and registers fill to supply its contents later. The name is
// mandatory, since an unnamed group has no directory of its own to attach fill to.
int sysfs_create_group_deferred(struct kobject *kobj, const struct attribute_group *grp,
                                void (*fill)(struct kernfs_node *kn))
{
    BUG_ON(!kobj || !kobj->sd || !grp->name);
    struct kernfs_node *kn = group_dir(kobj, grp);
    if (IS_ERR(kn))
        return (int)PTR_ERR(kn);
    kernfs_set_fill(kn, fill);
    return 0;
}
EXPORT_SYMBOL_GPL(sysfs_create_group_deferred);

// Creates the files for a directory made by sysfs_create_group_deferred, whose priv is the
// kobject. On failure the files are taken back, but the directory remains.
int sysfs_fill_group(struct kernfs_node *kn, const struct attribute_group *grp)
{
    auto *kobj = (struct kobject *)kn->priv;
    return create_files(kn, kobj->sd, kobj, grp, false);
}
EXPORT_SYMBOL_GPL(sysfs_fill_group);

// Adds the text attributes of grp to a named group that already exists, using their own modes.
// is_visible and bin_attrs are not looked at.
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (!parent)
        return -ENOENT;
    int error = 0;
    struct attribute *const *attr;
    int i;
    for (i = 0, attr = grp->attrs; attr && *attr && !error; i++, attr++)
        error = sysfs_add_file(parent, *attr, false);
    // With a failure at attrs[2], i is 3 and removal starts at index 1.
    if (error) {
        // attrs[i - 1] failed and may have existed before: keep it.
        for (i -= 2; i >= 0; i--)
            kernfs_remove_by_name(parent, grp->attrs[i]->name);
    }
    kernfs_put(parent);
    return error;
}
EXPORT_SYMBOL_GPL(sysfs_merge_group);

// Undoes sysfs_merge_group: only the listed files go, and the directory with its other files
// stays.
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (!parent)
        return;
    if (grp->attrs)
        for (struct attribute *const *attr = grp->attrs; *attr; attr++)
            kernfs_remove_by_name(parent, (*attr)->name);
    kernfs_put(parent);
}
EXPORT_SYMBOL_GPL(sysfs_unmerge_group);

int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name,
                            struct kobject *target, const char *link_name)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
    if (!parent)
        return -ENOENT;
    // The reference from the lookup keeps the group's directory valid while the link is created in
    // it.
    int error = sysfs_create_link_sd(parent, target, link_name);
    kernfs_put(parent);
    return error;
}
EXPORT_SYMBOL_GPL(sysfs_add_link_to_group);

void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name,
                                  const char *link_name)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
    if (parent) {
        kernfs_remove_by_name(parent, link_name);
        kernfs_put(parent);
    }
}
EXPORT_SYMBOL_GPL(sysfs_remove_link_from_group);

} // extern "C"
