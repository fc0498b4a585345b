#pragma once
// The control-group file system (kernel/cgroup_fs.cpp): what the core
// (kernel/cgroup.cpp) calls when it creates, binds and frees cgroups.
#include <tovra/cgroup.h>

#define CGROUP_SUPER_MAGIC 0x27e0eb

struct cgroupfs_root;
struct work_struct;

// Parsed mount options.
struct cgroup_sb_opts {
    unsigned long subsys_mask;
    unsigned long flags;                // CGRP_ROOT_*
    char *release_agent;                // allocated, or null
    bool cpuset_clone_children;
    char *name;                         // allocated, or null
    bool none;                          // "none": no controller at all
    struct cgroupfs_root *new_root;     // prepared for a new super block
};

extern "C" {
extern struct file_system_type cgroup_fs_type;
extern const struct super_operations cgroup_ops;
extern const struct inode_operations cgroup_dir_inode_operations;
extern const struct inode_operations cgroup_file_inode_operations;
extern const struct file_operations cgroup_file_operations;
extern const struct dentry_operations cgroup_dops;
// The core's files of every cgroup.
extern struct cftype cgroup_base_files[];

// Caller holds cgroup_mutex. 0 or -EINVAL, -ENOENT, -ENOMEM; the texts in
// opts are allocated either way (kfree both).
int parse_cgroupfs_options(char *data, struct cgroup_sb_opts *opts);
// The inode of a new cgroup directory or control file. A directory comes
// back with its i_mutex held. -ENOENT, -EEXIST or -ENOMEM.
int cgroup_create_file(struct dentry *dentry, umode_t mode, struct super_block *sb);
// Ends every task-id list of a cgroup being freed; may sleep.
void cgroup_pidlist_destroy_all(struct cgroup *cgrp);
// The release-agent work item's function (system work queue).
void cgroup_release_agent(struct work_struct *work);
}
