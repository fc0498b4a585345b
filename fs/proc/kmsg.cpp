// /proc/kmsg: the shared syslog reader as a file. The right to read is
// checked once, at open.
#include <tovra/kernel.h>
#include <tovra/syslog.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/poll.h>
#include <tovra/init.h>
#include <uapi/tovra/fcntl.h>

extern "C" {

static int kmsg_open(struct inode *inode, struct file *file)
{
    return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC);
}

static int kmsg_release(struct inode *inode, struct file *file)
{
    (void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
    return 0;
}

static ssize_t kmsg_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    if ((file->f_flags & O_NONBLOCK) &&
        !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return -EAGAIN;
    // The action takes an int length.
    return do_syslog(SYSLOG_ACTION_READ, buf, (int)min(count, (size_t)INT_MAX), SYSLOG_FROM_PROC);
}

static unsigned int kmsg_poll(struct file *file, poll_table *wait)
{
    poll_wait(file, &log_wait, wait);
    if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return POLLIN | POLLRDNORM;
    return 0;
}

extern const struct file_operations proc_kmsg_operations = {
    .llseek = generic_file_llseek,
    .read = kmsg_read,
    .poll = kmsg_poll,
    .open = kmsg_open,
    .release = kmsg_release,
};

static int __init proc_kmsg_init(void)
{
    proc_create("kmsg", S_IRUSR, nullptr, &proc_kmsg_operations);
    return 0;
}
fs_initcall(proc_kmsg_init);

} // extern "C"
