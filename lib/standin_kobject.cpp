// STANDIN(17): weak stand-ins for the calls the kobject area makes into
// kernfs/sysfs (no directories exist: every call succeeds and nothing is
// shown) and sysctl, until their owners' definitions are on the branch.
#include <tovra/kernfs.h>
#include <tovra/sysfs.h>
#include <tovra/sysctl.h>
#include <tovra/errno.h>
#include <tovra/compiler.h>

extern "C" {
__weak int sysfs_create_dir_ns(struct kobject *, const void *) { return 0; }
__weak void sysfs_remove_dir(struct kobject *) {}
__weak int sysfs_rename_dir_ns(struct kobject *, const char *, const void *) { return 0; }
__weak int sysfs_move_dir_ns(struct kobject *, struct kobject *, const void *) { return 0; }
__weak int sysfs_create_file_ns(struct kobject *, const struct attribute *, const void *) { return 0; }
__weak void sysfs_remove_file_ns(struct kobject *, const struct attribute *, const void *) {}
__weak int sysfs_create_bin_file(struct kobject *, const struct bin_attribute *) { return 0; }
__weak void sysfs_remove_bin_file(struct kobject *, const struct bin_attribute *) {}
__weak int sysfs_create_group(struct kobject *, const struct attribute_group *) { return 0; }
__weak void sysfs_remove_group(struct kobject *, const struct attribute_group *) {}
__weak void kernfs_enable_ns(struct kernfs_node *) {}
__weak void kernfs_get(struct kernfs_node *) {}
__weak void kernfs_put(struct kernfs_node *) {}
__weak struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *, const char *, const void *)
{
    return nullptr;
}
}
