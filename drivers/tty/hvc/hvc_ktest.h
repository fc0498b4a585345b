#pragma once
// A terminal of a hypervisor console opened by the in-kernel suites:
// non-blocking, not the controlling terminal, read and written through the
// kernel's own buffers.
#include <tovra/ktest_fs.h>
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/tty.h>
#include <tovra/errno.h>

namespace hvc_ktest {

struct tty_file {
    struct file *f = nullptr;
    int error = 0;
    // `dir` is where the suite mounted the device file system.
    tty_file(const char *dir, const char *node)
    {
        char path[64];
        snprintf(path, sizeof(path), "%s/%s", dir, node);
        f = filp_open(path, O_RDWR | O_NONBLOCK | O_NOCTTY, 0);
        if (IS_ERR(f)) {
            error = (int)PTR_ERR(f);
            f = nullptr;
        }
    }
    tty_file(const tty_file &) = delete;
    tty_file &operator=(const tty_file &) = delete;
    ~tty_file() { close(); }
    void close()
    {
        if (f)
            filp_close(f, nullptr);
        f = nullptr;
        flush_delayed_fput();
    }
    ssize_t read(char *buf, size_t n)
    {
        loff_t pos = 0;
        ktest_fs::kernel_ds ds;
        return vfs_read(f, as_user_ptr(buf), n, &pos);
    }
    ssize_t write(const char *buf, size_t n)
    {
        loff_t pos = 0;
        ktest_fs::kernel_ds ds;
        return vfs_write(f, as_user_ptr(buf), n, &pos);
    }
    // Raw: bytes go through untouched both ways.
    int raw()
    {
        struct tty_struct *tty = file_tty(f);
        struct ktermios kt = tty->termios;
        kt.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        kt.c_iflag &= ~(ICRNL | IXON);
        kt.c_oflag &= ~OPOST;
        return tty_set_termios(tty, &kt);
    }
};

} // namespace hvc_ktest
