#pragma once
// What the console keyboard, screen-device, selection and ioctl suites
// share: the device nodes under a devtmpfs of their own, open terminals and
// screen devices, and calls with kernel buffers.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/vt_kern.h>
#include <tovra/fs_file.h>
#include <tovra/kbd_kern.h>
#include <tovra/printk.h>
#include <tovra/console.h>
#include <tovra/tty.h>
#include <uapi/tovra/fcntl.h>

namespace vt_ktest {

constexpr const char *DEVDIR = "/ktest_vt_dev";

// Runs the console work and waits for console n to be in front. The wait
// ends when fg_console names n, which the switch sets before the console
// driver's own switch has run; the switch holds the console lock
// throughout, so taking it once sees the switch finished.
inline bool switch_to(int n)
{
    if (set_console(n) || vt_waitactive(n + 1))
        return false;
    console_lock();
    bool in_front = fg_console == n;
    console_unlock();
    return in_front;
}

// An open node of the mounted device directory (f is null when it did not
// open; err says why).
struct node {
    struct file *f = nullptr;
    long err = 0;
    explicit node(const char *name, int flags = O_RDWR | O_NOCTTY | O_NONBLOCK)
    {
        char path[64];
        snprintf(path, sizeof(path), "%s/%s", DEVDIR, name);
        f = filp_open(path, flags, 0);
        if (IS_ERR(f)) {
            err = PTR_ERR(f);
            f = nullptr;
        }
    }
    ~node() { close(); }
    void close()
    {
        if (f)
            filp_close(f, nullptr);
        f = nullptr;
        flush_delayed_fput();
    }
    node(const node &) = delete;
    node &operator=(const node &) = delete;
    ssize_t read(void *buf, size_t n, loff_t pos)
    {
        ktest_fs::kernel_ds ds;
        return vfs_read(f, as_user_ptr((char *)buf), n, &pos);
    }
    ssize_t read(void *buf, size_t n)
    {
        ktest_fs::kernel_ds ds;
        return vfs_read(f, as_user_ptr((char *)buf), n, &f->f_pos);
    }
    ssize_t write(const void *buf, size_t n, loff_t pos)
    {
        ktest_fs::kernel_ds ds;
        return vfs_write(f, as_user_ptr((const char *)buf), n, &pos);
    }
    long ioctl(unsigned int cmd, unsigned long arg)
    {
        ktest_fs::kernel_ds ds;
        return f->f_op->unlocked_ioctl(f, cmd, arg);
    }
    long ioctl(unsigned int cmd, const void *arg) { return ioctl(cmd, (unsigned long)arg); }
    struct tty_struct *tty() { return file_tty(f); }
};

} // namespace vt_ktest
