#pragma once
// Control calls on open files, and the extent-map helpers for file systems.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/ioctls.h>
#include <tovra/buffer_head.h>

struct file;
struct inode;

struct fiemap_extent_info {
    u32 fi_flags;
    u32 fi_extents_mapped;
    u32 fi_extents_max;
    user_ptr<struct fiemap_extent> fi_extents_start;
};

extern "C" {
int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int ioctl_preallocate(struct file *filp, user_ptr<struct space_resv> argp);
int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags);
int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len,
                            u32 flags);
// Extent maps of a file system whose blocks are found by get_block; the
// second holds the inode's i_mutex so the size stays put.
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start,
                           loff_t len, get_block_t *get_block);
int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start,
                         u64 len, get_block_t *get_block);
}
