#pragma once
// ramfs: files, directories and links that live only in the caches; also
// the filler of rootfs.
#include <tovra/types.h>

struct inode;
struct super_block;
struct file_system_type;
struct inode_operations;
struct file_operations;
typedef u32 dev_t;

struct ramfs_mount_opts {
    umode_t mode;               // permission bits of the root directory
};

struct ramfs_fs_info {
    struct ramfs_mount_opts mount_opts;
};

#define RAMFS_MAGIC 0x858458f6
#define RAMFS_DEFAULT_MODE 0755

extern "C" {
extern struct file_system_type ramfs_fs_type;
extern const struct inode_operations ramfs_dir_inode_operations;
extern const struct inode_operations ramfs_file_inode_operations;
extern const struct file_operations ramfs_file_operations;

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode,
                              dev_t dev);
int ramfs_fill_super(struct super_block *sb, void *data, int silent);
int init_ramfs_fs(void);
// Registers "rootfs", the type of the first root, mountable once.
int init_rootfs(void);
}
