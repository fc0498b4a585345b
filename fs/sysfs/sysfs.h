#pragma once
// Shared between the sysfs files.
#include <tovra/sysfs.h>
#include <tovra/kernfs.h>
#include <tovra/spinlock.h>
#include <tovra/stat.h>

extern "C" {
extern struct kernfs_root *sysfs_root;
// Orders reading a target object's sd against its removal.
extern spinlock_t sysfs_symlink_target_lock;

// Test-only: called by sysfs_notify once it has the object's directory.
extern void (*sysfs_notify_dir_hook)(struct kobject *kobj);

// Warns about an existing name, with the parent's full path.
void sysfs_warn_dup(struct kernfs_node *parent, const char *name);
}
