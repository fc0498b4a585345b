#pragma once
// The device controller's checks: which device nodes the current task's
// group may open and create.
#include <tovra/types.h>
#include <tovra/fs.h>

extern "C" {
// 0 or -EPERM for opening a block or character device inode with mask's
// MAY_READ and MAY_WRITE.
int __devcgroup_inode_permission(struct inode *inode, int mask);
// 0 or -EPERM for creating a node of this mode and device number.
int devcgroup_inode_mknod(int mode, dev_t dev);
// 0 or -EPERM: type 1 block, 2 character; access 1 mknod, 2 read, 4 write.
int __devcgroup_check_permission(short type, u32 major, u32 minor, short access);
}

// Only device nodes with a device number are the controller's business.
static inline int devcgroup_inode_permission(struct inode *inode, int mask)
{
    if (likely(!inode->i_rdev))
        return 0;
    if (!S_ISBLK(inode->i_mode) && !S_ISCHR(inode->i_mode))
        return 0;
    return __devcgroup_inode_permission(inode, mask);
}
