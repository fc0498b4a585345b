#pragma once
// devtmpfs: one kernel-kept file-system instance with a node for every
// registered device that has a number. All changes are made by the thread
// "kdevtmpfs"; requesters sleep until theirs is done.
struct device;

extern "C" {
// Device-model start-up, first step. 0 or the error that kept it from starting
// (then every request below is a no-op returning 0).
int devtmpfs_init(void);
// May sleep. 0 when devtmpfs is not running; -ENOMEM; else the result of the
// node's creation or removal.
int devtmpfs_create_node(struct device *dev);
int devtmpfs_delete_node(struct device *dev);
// With "devtmpfs.mount=" set: mounts the instance on mntdir (relative to the
// caller's root). 0 or the mount's error.
int devtmpfs_mount(const char *mntdir);
}
