// The ioctl call: commands the file layer answers for every file, those for
// regular files, and the rest handed to the file's own unlocked_ioctl.
#include <tovra/fs.h>
#include <tovra/fs_ioctl.h>
#include <tovra/pagemap.h>
#include <tovra/security.h>
#include <tovra/capability.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/export.h>
#include <tovra/file.h>
#include <tovra/mutex.h>
#include <tovra/sched.h>

namespace {

// Answers ioctl requests in layers: sys_ioctl pins the file and asks the security hook,
// do_vfs_ioctl handles the common commands, file_ioctl adds those of regular files, and vfs_ioctl
// hands what is left to the file's unlocked_ioctl. The other half reports extents: ioctl_fiemap
// checks the request and calls the inode's fiemap operation, for which generic_block_fiemap offers
// a walk over get_block that writes its records with fiemap_fill_next_extent. Those steps share
// one fiemap_extent_info, holding the flags, the count so far and the place of the caller's array.
int ioctl_fibmap(struct file *filp, user_ptr<int> p)
{
    struct address_space *mapping = filp->f_mapping;
    if (!mapping->a_ops->bmap)
        return -EINVAL;
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    int block;
    if (int res = get_user(block, p); res)
        return res;
    int res = (int)mapping->a_ops->bmap(mapping, (sector_t)block);
    return put_user(res, p);
}

int ioctl_fionbio(struct file *filp, user_ptr<int> argp)
{
    int on;
    if (int error = get_user(on, argp); error)
        return error;
    // f_lock makes the read-modify-write of f_flags one step, so a change to another flag made
    // under the same lock is not lost.
    spin_lock(&filp->f_lock);
    if (on)
        filp->f_flags |= O_NONBLOCK;
    else
        filp->f_flags &= ~O_NONBLOCK;
    spin_unlock(&filp->f_lock);
    return 0;
}

// Does not set FASYNC in f_flags itself. A file without a fasync method gets -ENOTTY for a real
// change, but asking for the state it already has succeeds.
int ioctl_fioasync(unsigned int fd, struct file *filp, user_ptr<int> argp)
{
    int on;
    int error = get_user(on, argp);
    if (error)
        return error;
    unsigned int flag = on ? FASYNC : 0;
    // Only a change reaches the file's fasync.
    if ((flag ^ filp->f_flags) & FASYNC) {
        if (filp->f_op->fasync)
            error = filp->f_op->fasync((int)fd, filp, on);
        else
            error = -ENOTTY;
    }
    return error < 0 ? error : 0;
}

int ioctl_fsfreeze(struct file *filp)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (sb->s_op->freeze_fs == nullptr)
        return -EOPNOTSUPP;
    return freeze_super(sb);
}

int ioctl_fsthaw(struct file *filp)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return thaw_super(sb);
}

// Clamps the range to the file system's largest file size.
int fiemap_check_ranges(struct super_block *sb, u64 start, u64 len, u64 *new_len)
{
    u64 maxbytes = (u64)sb->s_maxbytes;
    *new_len = len;
    if (len == 0)
        return -EINVAL;
    // A start equal to maxbytes passes and is then cut to length 0.
    if (start > maxbytes)
        return -EFBIG;
    // Compares by subtraction because start + len could wrap. With maxbytes 1000, start 900 and
    // len 200, 800 < 900 holds and the length becomes 100. The first test keeps maxbytes - len
    // from going below zero.
    if (len > maxbytes || (maxbytes - len) < start)
        *new_len = maxbytes - start;
    return 0;
}

int ioctl_fiemap(struct file *filp, unsigned long arg)
{
    struct inode *inode = file_inode(filp);
    struct super_block *sb = inode->i_sb;
    user_ptr<struct fiemap> ufiemap(arg);
    if (!inode->i_op->fiemap)
        return -EOPNOTSUPP;
    struct fiemap fiemap;
    if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
        return -EFAULT;
    // The cap comes first so that the product of count and record size below stays bounded.
    if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
        return -EINVAL;
    u64 len;
    if (int error = fiemap_check_ranges(sb, fiemap.fm_start, fiemap.fm_length, &len); error)
        return error;
    struct fiemap_extent_info fieinfo = {
        .fi_flags = fiemap.fm_flags,
        .fi_extents_mapped = 0,
        .fi_extents_max = fiemap.fm_extent_count,
        .fi_extents_start = user_ptr<struct fiemap_extent>(arg + sizeof(struct fiemap)),
    };
    // A count of 0 only asks how many extents there are, so no array has to be present.
    if (fiemap.fm_extent_count != 0 &&
        !access_ok(VERIFY_WRITE, fieinfo.fi_extents_start,
                   fieinfo.fi_extents_max * sizeof(struct fiemap_extent)))
        return -EFAULT;
    if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC)
        filemap_write_and_wait(inode->i_mapping);
    int error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, len);
    // Copied back even when the operation failed: with -EBADR, fi_flags holds the refused bits
    // that fiemap_check_flags left there, and the caller learns them this way.
    fiemap.fm_flags = fieinfo.fi_flags;
    fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
    if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
        error = -EFAULT;
    return error;
}

// Commands of regular files, before the file's own handler.
int file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    user_ptr<int> p(arg);
    switch (cmd) {
    case FIBMAP:
        return ioctl_fibmap(filp, p);
    case FIONREAD: {
        // Past the end this is negative, as the caller's position says.
        loff_t n = i_size_read(file_inode(filp)) - filp->f_pos;
        return put_user((int)n, p);
    }
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
        return ioctl_preallocate(filp, user_ptr<struct space_resv>(arg));
    }
    return (int)vfs_ioctl(filp, cmd, arg);
}

} // namespace

extern "C" {

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    if (!filp->f_op->unlocked_ioctl)
        return -ENOTTY;
    long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
    // -ENOIOCTLCMD is a code for use inside the kernel; user space is told -ENOTTY for an unknown
    // command.
    if (error == -ENOIOCTLCMD)
        error = -ENOTTY;
    return error;
}

// Turns the offset into an absolute one in the local copy, then reserves space without changing
// the file size. With SEEK_END, a size of 4096 and l_start 100, the reservation starts at 4196.
int ioctl_preallocate(struct file *filp, user_ptr<struct space_resv> argp)
{
    struct inode *inode = file_inode(filp);
    struct space_resv sr;
    if (copy_from_user(&sr, argp, sizeof(sr)))
        return -EFAULT;
    switch (sr.l_whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        sr.l_start += filp->f_pos;
        break;
    case SEEK_END:
        sr.l_start += i_size_read(inode);
        break;
    default:
        return -EINVAL;
    }
    return do_fallocate(filp, FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

// A flag passes only if it is in both FIEMAP_FLAGS_COMPAT and fs_flags. On refusal fi_flags is
// overwritten with just the offending bits, so the original request is no longer there.
int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags)
{
    u32 incompat_flags = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
    if (incompat_flags) {
        fieinfo->fi_flags = incompat_flags;
        return -EBADR;
    }
    return 0;
}
EXPORT_SYMBOL(fiemap_check_flags);

// Returns 0 to go on, 1 when the walk should stop (array full or last extent) and -EFAULT when the
// record cannot be written, in which case the count does not move.
int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len,
                            u32 flags)
{
    // Only counting.
    if (fieinfo->fi_extents_max == 0) {
        fieinfo->fi_extents_mapped++;
        return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
    }
    if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
        return 1;
    // From here on, specific flags bring in the general one they imply, so a caller that knows
    // only the general flag still treats the extent with care.
    if (flags & FIEMAP_EXTENT_DELALLOC)
        flags |= FIEMAP_EXTENT_UNKNOWN;
    if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
        flags |= FIEMAP_EXTENT_ENCODED;
    if (flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL))
        flags |= FIEMAP_EXTENT_NOT_ALIGNED;

    // Zeroed first so that fields not set below reach user space as 0 and not as old stack
    // contents.
    struct fiemap_extent extent = {};
    extent.fe_logical = logical;
    extent.fe_physical = phys;
    extent.fe_length = len;
    extent.fe_flags = flags;
    user_ptr<struct fiemap_extent> dest = fieinfo->fi_extents_start + (long)fieinfo->fi_extents_mapped;
    if (copy_to_user(dest, &extent, sizeof(extent)))
        return -EFAULT;
    fieinfo->fi_extents_mapped++;
    // Filling the last slot already says stop: with room for 3, the third record returns 1 even
    // without FIEMAP_EXTENT_LAST.
    if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
        return 1;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}
EXPORT_SYMBOL(fiemap_fill_next_extent);

// Takes no lock itself; generic_block_fiemap is the form that holds i_mutex. FIEMAP_FLAG_SYNC is
// the one request flag accepted, and get_block is called with create 0, so a hole is reported as
// unmapped and not filled.
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start,
                           loff_t len, get_block_t *get_block)
{
    if (int ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC); ret)
        return ret;
    const unsigned blkbits = inode->i_blkbits;
    const loff_t isize = i_size_read(inode);
    bool whole_file = false;
    // A request reaching the file size is cut to it but remembered, so the walk may pass last_blk
    // to learn which extent is the last.
    if (len >= isize) {
        whole_file = true;
        len = isize;
    }
    // At least one block is looked at; an empty file would otherwise give length 0 and a last
    // block before the first.
    if (len < ((loff_t)1 << blkbits))
        len = (loff_t)1 << blkbits;
    // With 4096-byte blocks, start 5000 and len 10000, the walk covers blocks 1 to 3, as 14999 >>
    // 12 is 3.
    sector_t start_blk = (sector_t)(start >> blkbits);
    const sector_t last_blk = (sector_t)((start + len - 1) >> blkbits);

    // The pending extent: emitted once the next one (or a hole) is seen, so
    // that the last one can carry its flag.
    u64 logical = 0, phys = 0, size = 0;
    u32 flags = FIEMAP_EXTENT_MERGED;
    bool past_eof = false;
    int ret = 0;
    for (;;) {
        struct buffer_head map_bh = {};
        // The rest of the range in whole blocks that b_size can hold; a
        // whole-file walk goes on past the range one block at a time. A
        // request of 0 bytes may map nothing and the walk would not move.
        sector_t left = start_blk <= last_blk ? last_blk - start_blk + 1 : 1;
        // For blocks 1 to 3 of 4096 bytes this asks for 12288. The min keeps the shift from
        // overflowing size_t.
        map_bh.b_size = (size_t)min(left, (sector_t)(~(size_t)0 >> blkbits)) << blkbits;
        ret = get_block(inode, start_blk, &map_bh, 0);
        if (ret)
            break;
        if (!buffer_mapped(&map_bh)) {
            start_blk++;
            if (!past_eof && ((loff_t)start_blk << blkbits) >= isize)
                past_eof = true;
            // A hole at or past the end of the file means nothing follows the pending extent, so
            // it can be marked as the last one.
            if (past_eof && size) {
                flags = FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST;
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
            } else if (size) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                size = 0;
            }
            if (start_blk > last_blk || past_eof || ret)
                break;
        } else {
            // Mapped data beyond the requested range: the pending extent goes out without the last
            // flag, because the file continues after it.
            if (start_blk > last_blk && !whole_file) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                break;
            }
            if (size) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                if (ret)
                    break;
            }
            logical = (u64)start_blk << blkbits;
            phys = (u64)map_bh.b_blocknr << blkbits;
            // A mapping covers at least the block asked for, or the walk
            // would stand still.
            size = max(map_bh.b_size, (size_t)1 << blkbits);
            flags = FIEMAP_EXTENT_MERGED;
            start_blk += (sector_t)(size >> blkbits);
            // Remembered until the next step: if a hole follows, the extent just stored is emitted
            // as the last.
            if (!past_eof && logical + size >= (u64)isize)
                past_eof = true;
        }
        cond_resched();
    }
    // A full array or the last extent written is success.
    return ret == 1 ? 0 : ret;
}
EXPORT_SYMBOL(__generic_block_fiemap);

// Holds i_mutex over the whole walk, so the size read at its start and the mappings found later
// cannot be changed in between by others that take that mutex.
int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start,
                         u64 len, get_block_t *get_block)
{
    mutex_guard g(&inode->i_mutex);
    return __generic_block_fiemap(inode, fieinfo, (loff_t)start, (loff_t)len, get_block);
}
EXPORT_SYMBOL(generic_block_fiemap);

int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
    int error = 0;
    user_ptr<int> argp(arg);
    struct inode *inode = file_inode(filp);

    switch (cmd) {
    case FIOCLEX:
        // Close-on-exec belongs to the descriptor and not to the open file, hence fd and not filp.
        set_close_on_exec(fd, 1);
        break;
    case FIONCLEX:
        set_close_on_exec(fd, 0);
        break;
    case FIONBIO:
        error = ioctl_fionbio(filp, argp);
        break;
    case FIOASYNC:
        error = ioctl_fioasync(fd, filp, argp);
        break;
    case FIOQSIZE:
        // Reports the bytes allocated to the inode, which for a sparse file can be less than its
        // size.
        if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
            loff_t res = inode_get_bytes(inode);
            error = copy_to_user(user_ptr<loff_t>(arg), &res, sizeof(res)) ? -EFAULT : 0;
        } else {
            error = -ENOTTY;
        }
        break;
    case FIFREEZE:
        error = ioctl_fsfreeze(filp);
        break;
    case FITHAW:
        error = ioctl_fsthaw(filp);
        break;
    case FS_IOC_FIEMAP:
        return ioctl_fiemap(filp, arg);
    case FIGETBSZ:
        return put_user((int)inode->i_sb->s_blocksize, argp);
    default:
        if (S_ISREG(inode->i_mode))
            error = file_ioctl(filp, cmd, arg);
        else
            error = (int)vfs_ioctl(filp, cmd, arg);
        break;
    }
    return error;
}

// The security hook runs before any command is looked at, and its refusal is returned as it is.
// fdput is reached on success and on error alike, to balance fdget.
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    int error = security_file_ioctl(f.file, cmd, arg);
    if (!error)
        error = do_vfs_ioctl(f.file, fd, cmd, arg);
    fdput(f);
    return error;
}

} // extern "C"
