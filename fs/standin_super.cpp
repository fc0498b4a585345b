// STANDIN(16): weak stand-ins for functions of the other file helpers that
// the super-block, mount and ramfs code calls, until their owners' code is
// on `vfs`. Each does the least that keeps the caller sound.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/seq_file.h>
#include <tovra/standin_super.h>

extern "C" {

// STANDIN(16): namei (the page-cache symbolic-link operations).
__attribute__((weak)) extern const struct inode_operations page_symlink_inode_operations = {
    .follow_link = page_follow_link_light,
    .readlink = generic_readlink,
    .put_link = page_put_link,
};

// STANDIN(16): pagecache (backing devices, page-cache reads and writes).
__attribute__((weak)) struct backing_dev_info default_backing_dev_info = {};
__attribute__((weak)) struct backing_dev_info noop_backing_dev_info = {};
__attribute__((weak)) int bdi_init(struct backing_dev_info *bdi)
{
    return 0;
}
__attribute__((weak)) void bdi_destroy(struct backing_dev_info *bdi) {}
__attribute__((weak)) int __set_page_dirty_no_writeback(struct page *page)
{
    return 0;
}
__attribute__((weak)) int set_page_dirty(struct page *page)
{
    return 0;
}
__attribute__((weak)) int filemap_write_and_wait_range(struct address_space *mapping,
                                                       loff_t lstart, loff_t lend)
{
    return 0;
}
__attribute__((weak)) ssize_t generic_file_aio_read(struct kiocb *iocb, const struct iovec *iov,
                                                    unsigned long nr_segs, loff_t pos)
{
    return -ENOSYS;
}
__attribute__((weak)) ssize_t generic_file_aio_write(struct kiocb *iocb, const struct iovec *iov,
                                                     unsigned long nr_segs, loff_t pos)
{
    return -ENOSYS;
}
__attribute__((weak)) int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    return -ENODEV;
}
__attribute__((weak)) struct page *grab_cache_page_write_begin(struct address_space *mapping,
                                                               pgoff_t index, unsigned flags)
{
    return nullptr;
}
__attribute__((weak)) void truncate_setsize(struct inode *inode, loff_t newsize)
{
    i_size_write(inode, newsize);
}
__attribute__((weak)) void unlock_page(struct page *page) {}

// STANDIN(16): pipe (sequential-file escapes).
__attribute__((weak)) int seq_escape(struct seq_file *m, const char *s, const char *esc)
{
    return 0;
}

} // extern "C"
