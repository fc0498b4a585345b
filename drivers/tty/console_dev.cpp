// /dev/console (5:1) before the terminal layer: writes go to the kernel
// log's consoles, reads see end of file. The test harness taps the bytes
// to check what its programs printed.
// FIXME(#18): the terminal layer's console device (line discipline,
// input, job control) replaces this one.
#include <tovra/fs.h>
#include <tovra/console_dev.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/rwsem.h>
#include <tovra/uaccess.h>
#include <tovra/sched.h>

namespace {

// Held for reading by writers while they call the tap, for writing by
// whoever changes it, so that a removed tap is never called again.
DECLARE_RWSEM(tap_sem);
console_dev_tap_t tap;

ssize_t console_dev_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return 0;
}

ssize_t console_dev_write(struct file *file, user_ptr<const char> buf, size_t count,
                          loff_t *ppos)
{
    char chunk[256];
    size_t done = 0;
    while (done < count) {
        size_t n = min(count - done, sizeof(chunk));
        size_t left = copy_from_user(chunk, buf + (long)done, n);
        n -= left;
        if (n) {
            printk(KERN_CONT "%.*s", (int)n, chunk);
            down_read(&tap_sem);
            if (tap)
                tap(chunk, n);
            up_read(&tap_sem);
        }
        done += n;
        if (left)
            return done ? (ssize_t)done : -EFAULT;
        if (signal_pending_flag(current) && __fatal_signal_pending(current))
            break;
    }
    return (ssize_t)done;
}

const struct file_operations console_dev_fops = {
    .llseek = noop_llseek,
    .read = console_dev_read,
    .write = console_dev_write,
};

struct cdev console_cdev;

int __init console_dev_init(void)
{
    dev_t dev = MKDEV(5, 1);
    cdev_init(&console_cdev, &console_dev_fops);
    if (cdev_add(&console_cdev, dev, 1) || register_chrdev_region(dev, 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    return 0;
}

} // namespace

extern "C" void console_dev_set_tap(console_dev_tap_t t)
{
    down_write(&tap_sem);
    tap = t;
    up_write(&tap_sem);
}

fs_initcall(console_dev_init);
