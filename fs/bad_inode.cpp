// The bad inode: what an inode becomes when its file system cannot read it.
// Every operation fails with -EIO.
#include <tovra/fs.h>
#include <tovra/poll.h>

namespace {

// Each use names the exact return and argument types of its slot, so the tables need no function
// pointer casts. The arguments are ignored, and -EIO is converted to the slot's return type.
template <typename R, typename... A>
R bad_io(A...)
{
    return (R)-EIO;
}

// Needs its own function because a lookup reports errors as an encoded pointer; a null return
// would mean success.
struct dentry *bad_inode_lookup(struct inode *, struct dentry *, unsigned int)
{
    return (struct dentry *)ERR_PTR(-EIO);
}

// Poll returns a mask of events, not an error number; -EIO cast to a mask would set many unrelated
// bits.
unsigned int bad_file_poll(struct file *, struct poll_table_struct *)
{
    return POLLERR;
}

} // namespace

extern "C" {

// For get_unmapped_area, the converted -EIO is a value at the very top of the address range, which
// callers recognise as an error and not an address.
const struct file_operations bad_file_ops = {
    .llseek = bad_io<loff_t, struct file *, loff_t, int>,
    .read = bad_io<ssize_t, struct file *, user_ptr<char>, size_t, loff_t *>,
    .write = bad_io<ssize_t, struct file *, user_ptr<const char>, size_t, loff_t *>,
    .aio_read = bad_io<ssize_t, struct kiocb *, const struct iovec *, unsigned long, loff_t>,
    .aio_write = bad_io<ssize_t, struct kiocb *, const struct iovec *, unsigned long, loff_t>,
    .iterate = bad_io<int, struct file *, struct dir_context *>,
    .poll = bad_file_poll,
    .unlocked_ioctl = bad_io<long, struct file *, unsigned int, unsigned long>,
    .compat_ioctl = bad_io<long, struct file *, unsigned int, unsigned long>,
    .mmap = bad_io<int, struct file *, struct vm_area_struct *>,
    .open = bad_io<int, struct inode *, struct file *>,
    .flush = bad_io<int, struct file *, fl_owner_t>,
    .release = bad_io<int, struct inode *, struct file *>,
    .fsync = bad_io<int, struct file *, loff_t, loff_t, int>,
    .aio_fsync = bad_io<int, struct kiocb *, int>,
    .fasync = bad_io<int, int, struct file *, int>,
    .lock = bad_io<int, struct file *, int, struct file_lock *>,
    .sendpage = bad_io<ssize_t, struct file *, struct page *, int, size_t, loff_t *, int>,
    .get_unmapped_area = bad_io<unsigned long, struct file *, unsigned long, unsigned long,
                                unsigned long, unsigned long>,
    .check_flags = bad_io<int, int>,
    .flock = bad_io<int, struct file *, int, struct file_lock *>,
    .splice_write = bad_io<ssize_t, struct pipe_inode_info *, struct file *, loff_t *, size_t,
                           unsigned int>,
    .splice_read = bad_io<ssize_t, struct file *, loff_t *, struct pipe_inode_info *, size_t,
                          unsigned int>,
};

// The address of this table is also the mark of a bad inode, as is_bad_inode compares against it.
// An inode given a copy of the table would not be recognised.
const struct inode_operations bad_inode_ops = {
    .lookup = bad_inode_lookup,
    .permission = bad_io<int, struct inode *, int>,
    .readlink = bad_io<int, struct dentry *, user_ptr<char>, int>,
    .create = bad_io<int, struct inode *, struct dentry *, umode_t, bool>,
    .link = bad_io<int, struct dentry *, struct inode *, struct dentry *>,
    .unlink = bad_io<int, struct inode *, struct dentry *>,
    .symlink = bad_io<int, struct inode *, struct dentry *, const char *>,
    .mkdir = bad_io<int, struct inode *, struct dentry *, umode_t>,
    .rmdir = bad_io<int, struct inode *, struct dentry *>,
    .mknod = bad_io<int, struct inode *, struct dentry *, umode_t, dev_t>,
    .rename = bad_io<int, struct inode *, struct dentry *, struct inode *, struct dentry *>,
    .setattr = bad_io<int, struct dentry *, struct iattr *>,
    .getattr = bad_io<int, struct vfsmount *, struct dentry *, struct kstat *>,
    .setxattr = bad_io<int, struct dentry *, const char *, const void *, size_t, int>,
    .getxattr = bad_io<ssize_t, struct dentry *, const char *, void *, size_t>,
    .listxattr = bad_io<ssize_t, struct dentry *, char *, size_t>,
    .removexattr = bad_io<int, struct dentry *, const char *>,
};

// Unhashing comes first, so that later lookups by number do not find this inode and can try a
// fresh read. The mode becomes a plain file without permission bits, so nothing goes on treating
// it as a directory or device. The caller's reference is kept.
void make_bad_inode(struct inode *inode)
{
    remove_inode_hash(inode);
    inode->i_mode = S_IFREG;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
    inode->i_op = &bad_inode_ops;
    inode->i_fop = &bad_file_ops;
}

// Holds for an inode that went through make_bad_inode, for as long as i_op is not replaced.
int is_bad_inode(struct inode *inode)
{
    return inode->i_op == &bad_inode_ops;
}

// For a new inode, still locked, whose read failed. It is made bad before the unlock, because
// tasks waiting for it wake then and must find the failing operations, not a half-filled inode.
// The caller's reference is dropped last, so the inode must not be used after this call.
void iget_failed(struct inode *inode)
{
    make_bad_inode(inode);
    unlock_new_inode(inode);
    iput(inode);
}

} // extern "C"
