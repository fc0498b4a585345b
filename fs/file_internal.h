#pragma once
// Helpers shared by the open-file code (file_table, file, open, read_write,
// fcntl, splice, core dumps); not an interface.
#include <tovra/fs.h>
#include <tovra/fdtable.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/sched.h>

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

// A table nobody else uses cannot lose the file during this call: no
// reference is taken then. Packed as __fdget returns it; mask is FMODE_PATH
// (refused) or 0.
static __always_inline unsigned long fget_light(unsigned int fd, fmode_t mask)
{
    struct files_struct *files = current->files;
    if (atomic_read(&files->count) == 1) {
        struct file *file = fcheck_files(files, fd);
        if (!file || (file->f_mode & mask))
            return 0;
        return (unsigned long)file;
    }
    struct file *file = mask ? fget(fd) : fget_raw(fd);
    if (!file)
        return 0;
    return FDPUT_FPUT | (unsigned long)file;
}

// __fdget_pos's body, inline in read and write: a file whose position is
// shared with another holder takes its position lock.
static __always_inline unsigned long fdget_pos_light(unsigned int fd)
{
    unsigned long v = fget_light(fd, FMODE_PATH);
    struct file *file = (struct file *)(v & ~3UL);
    if (file && (file->f_mode & FMODE_ATOMIC_POS) && file_count(file) > 1) {
        v |= FDPUT_POS_UNLOCK;
        mutex_lock(&file->f_pos_lock);
    }
    return v;
}

namespace fasync_detail {
// Tests only: the next fasync entry this task allocates fails as if memory
// had run out (one failure, then the hook clears itself).
extern struct task_struct *alloc_fails_for;
}
