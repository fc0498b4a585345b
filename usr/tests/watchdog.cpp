// /dev/watchdog and /sys/class/power_supply from a process, over the test
// watchdog and battery BAT0 that suite uprog_devfw registers around this
// program: a single opener, the ioctls with refused time-outs and a bad
// pointer, keep-alives, a close without the magic 'V' that leaves the
// watchdog running and one with it that stops it; the battery's files.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/watchdog.h>

namespace {

long sys_open(const char *p, int flags) { return u_sys(__NR_open, (long)p, flags, 0); }
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_ioctl(long fd, unsigned long cmd, void *arg) { return u_sys(__NR_ioctl, fd, (long)cmd, (long)arg); }
long sys_read(long fd, void *b, unsigned long n) { return u_sys(__NR_read, fd, (long)b, (long)n); }
long sys_write(long fd, const void *b, unsigned long n)
{
    return u_sys(__NR_write, fd, (long)b, (long)n);
}

bool same(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

bool contains(const char *s, const char *w)
{
    for (; *s; s++) {
        const char *p = s, *q = w;
        while (*q && *p == *q)
            p++, q++;
        if (!*q)
            return true;
    }
    return false;
}

// The whole text of a file, NUL-terminated: its length or an error.
long read_file(const char *path, char *buf, unsigned long size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read(fd, buf, size - 1);
    sys_close(fd);
    buf[n > 0 ? n : 0] = '\0';
    return n;
}

long write_file(const char *path, const char *text, unsigned long n)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write(fd, text, n);
    sys_close(fd);
    return r;
}

void watchdog_file()
{
    long fd = sys_open("/dev/watchdog", O_WRONLY);
    if (fd < 0) {
        expect("open /dev/watchdog", fd, 0);
        return;
    }
    expect("a second opener", sys_open("/dev/watchdog", O_WRONLY), -EBUSY);

    struct watchdog_info info = {};
    expect("GET_SUPPORT", sys_ioctl(fd, WATCHDOG_GET_SUPPORT, &info), 0);
    check("identity", same((const char *)info.identity, "ktest-uwdt"), (const char *)info.identity);
    check("options", (info.options & (WATCHDOG_MAGIC_CLOSE | WATCHDOG_CAN_SET_TIMEOUT |
                                      WATCHDOG_KEEPALIVE_PING)) ==
                         (WATCHDOG_MAGIC_CLOSE | WATCHDOG_CAN_SET_TIMEOUT | WATCHDOG_KEEPALIVE_PING),
          "capabilities missing");

    unsigned int v = 0;
    expect("GET_TIMEOUT", sys_ioctl(fd, WATCHDOG_GET_TIMEOUT, &v), 0);
    expect("the first time-out", v, 30);
    struct {
        const char *what;
        unsigned int t;
        long ret;
    } const timeouts[] = {
        { "SET_TIMEOUT 0", 0, -EINVAL },
        { "SET_TIMEOUT past the maximum", 121, -EINVAL },
        { "SET_TIMEOUT huge", 0xffffffffu, -EINVAL },
        { "SET_TIMEOUT 10", 10, 0 },
    };
    for (auto &t : timeouts) {
        v = t.t;
        expect(t.what, sys_ioctl(fd, WATCHDOG_SET_TIMEOUT, &v), t.ret);
    }
    expect("the accepted time-out is written back", v, 10);
    v = 0;
    expect("GET_TIMEOUT after the refusals", sys_ioctl(fd, WATCHDOG_GET_TIMEOUT, &v), 0);
    expect("the time-out kept", v, 10);
    expect("SET_TIMEOUT from a bad pointer", sys_ioctl(fd, WATCHDOG_SET_TIMEOUT, (void *)16), -EFAULT);
    expect("GET_STATUS into a bad pointer", sys_ioctl(fd, WATCHDOG_GET_STATUS, (void *)16), -EFAULT);
    expect("an unknown ioctl", sys_ioctl(fd, 0x80045799u, &v), -ENOTTY);

    expect("KEEP_ALIVE", sys_ioctl(fd, WATCHDOG_KEEP_ALIVE, nullptr), 0);
    expect("a keep-alive write", sys_write(fd, "x", 1), 1);
    expect("GET_STATUS", sys_ioctl(fd, WATCHDOG_GET_STATUS, &v), 0);
    expect("running", v, 1);
    expect("GET_BOOT_STATUS", sys_ioctl(fd, WATCHDOG_GET_BOOT_STATUS, &v), 0);
    expect("the boot status", v, 0x20);

    // A 'V' counts only until the next write.
    expect("a V", sys_write(fd, "Vx", 2), 2);
    expect("write without the magic", sys_write(fd, "x", 1), 1);
    expect("close without the magic", sys_close(fd), 0);

    fd = sys_open("/dev/watchdog", O_WRONLY);
    expect("reopen", fd < 0 ? fd : 0, 0);
    if (fd < 0)
        return;
    expect("still running after that close", sys_ioctl(fd, WATCHDOG_GET_STATUS, &v), 0);
    expect("status", v, 1);
    v = WATCHDOG_OPT_DISABLE;
    expect("SET_OPTIONS disable", sys_ioctl(fd, WATCHDOG_SET_OPTIONS, &v), 0);
    expect("GET_STATUS stopped", sys_ioctl(fd, WATCHDOG_GET_STATUS, &v), 0);
    expect("stopped", v, 0);
    v = WATCHDOG_OPT_ENABLE;
    expect("SET_OPTIONS enable", sys_ioctl(fd, WATCHDOG_SET_OPTIONS, &v), 0);
    expect("the magic close", sys_write(fd, "xV", 2), 2);
    expect("close", sys_close(fd), 0);
}

void power_supply_files()
{
    char buf[512];
    struct {
        const char *file;
        long ret;
        const char *text;
    } const reads[] = {
        { "type", 8, "Battery\n" },
        { "status", 12, "Discharging\n" },
        { "capacity", 3, "64\n" },
        { "health", -ENODATA, nullptr },
        { "voltage_now", -ENOENT, nullptr },
    };
    for (auto &r : reads) {
        char path[64] = "/sys/class/power_supply/BAT0/";
        unsigned long n = 0;
        while (path[n])
            n++;
        for (const char *s = r.file; *s && n < sizeof(path) - 1; s++)
            path[n++] = *s;
        path[n] = '\0';
        expect(path, read_file(path, buf, sizeof(buf)), r.ret);
        if (r.text)
            check(r.file, same(buf, r.text), buf);
    }
    long n = read_file("/sys/class/power_supply/BAT0/uevent", buf, sizeof(buf));
    check("uevent", n > 0 && contains(buf, "POWER_SUPPLY_NAME=BAT0\n") &&
                        contains(buf, "POWER_SUPPLY_CAPACITY=64\n"),
          buf);
    check("capacity is read-only", write_file("/sys/class/power_supply/BAT0/capacity", "5", 1) < 0,
          "written");
    expect("temp out of the cell's range", write_file("/sys/class/power_supply/BAT0/temp", "9999", 4),
           -EINVAL);
    expect("temp not a number", write_file("/sys/class/power_supply/BAT0/temp", "warm", 4), -EINVAL);
    expect("temp", write_file("/sys/class/power_supply/BAT0/temp", "215\n", 4), 4);
    read_file("/sys/class/power_supply/BAT0/temp", buf, sizeof(buf));
    check("temp read back", same(buf, "215\n"), buf);
}

} // namespace

int main(int, char **, char **)
{
    long r = u_sys(__NR_mkdir, (long)"/dev", 0755);
    check("mkdir /dev", r == 0 || r == -17, "expected 0 or -EEXIST");
    r = u_sys(__NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    check("mount devtmpfs on /dev", r == 0 || r == -16, "expected 0 or -EBUSY");
    r = u_sys(__NR_mkdir, (long)"/sys", 0755);
    check("mkdir /sys", r == 0 || r == -17, "expected 0 or -EEXIST");
    r = u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    check("mount sysfs on /sys", r == 0 || r == -16, "expected 0 or -EBUSY");
    watchdog_file();
    power_supply_files();
    return all_ok ? 0 : 1;
}
