#pragma once
// Helpers shared by the open-file code (file_table, file, open, read_write,
// fcntl, splice, core dumps); not an interface.
#include <tovra/fs.h>
#include <tovra/module.h>

// Devices, FIFOs and sockets take no inode writer count or mount write
// access when opened for writing.
static inline bool special_file(umode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// The inode writer count of a writable file (negative while denied for a
// running program; the take side is get_write_access).
static inline void drop_write_count(struct inode *inode)
{
    atomic_dec(&inode->i_writecount);
}

// alloc_file's writer count: never refused.
static inline void file_take_write(struct file *f)
{
    atomic_inc(&f->f_inode->i_writecount);
}

// The open flags' access mode as f_mode bits (3 gives neither).
#define OPEN_FMODE(flag) ((fmode_t)(((flag) + 1) & O_ACCMODE))

// The table with a reference on its module; NULL for none or a module
// going away.
static inline const struct file_operations *fops_get(const struct file_operations *fops)
{
    if (fops && !try_module_get(fops->owner))
        return nullptr;
    return fops;
}

// Freeze protection of regular files around writes.
static inline void file_start_write(struct file *file)
{
    if (S_ISREG(file_inode(file)->i_mode))
        __sb_start_write(file_inode(file)->i_sb, SB_FREEZE_WRITE, true);
}

static inline void file_end_write(struct file *file)
{
    if (S_ISREG(file_inode(file)->i_mode))
        __sb_end_write(file_inode(file)->i_sb, SB_FREEZE_WRITE);
}
