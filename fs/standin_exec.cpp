// STANDIN(16): weak stand-ins for the files, descriptor tables and
// character devices the exec path calls, until their owners' code is on
// the integration branch. Each fails the way a missing file would.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/errno.h>

extern "C" {

// STANDIN(16): file's.
__attribute__((weak)) ssize_t vfs_read(struct file *file, user_ptr<char> buf, size_t count,
                                       loff_t *pos)
{
    return -EBADF;
}
__attribute__((weak)) void do_close_on_exec(struct files_struct *files) {}
__attribute__((weak)) void put_files_struct(struct files_struct *files) {}
__attribute__((weak)) void reset_files_struct(struct files_struct *files) {}
__attribute__((weak)) void cdev_init(struct cdev *cdev, const struct file_operations *fops) {}
__attribute__((weak)) int cdev_add(struct cdev *p, dev_t dev, unsigned int count) { return 0; }
__attribute__((weak)) int register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
    return 0;
}
__attribute__((weak)) loff_t noop_llseek(struct file *file, loff_t offset, int whence)
{
    return file->f_pos;
}
__attribute__((weak)) void flush_delayed_fput(void) {}

} // extern "C"
