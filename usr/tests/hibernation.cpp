// Hibernation driven from user space through /dev/snapshot, within one
// boot: freeze, create the image, read it into a file, change a marker,
// write the image back and restore it. The creating call then returns a
// second time, reporting the restored kernel, and the marker has the value
// it had when the image was taken. Before that, the calls made out of order
// or with bad arguments and the refusals of a second user.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>

namespace {

constexpr unsigned SNAPSHOT_FREEZE = 0x3301, SNAPSHOT_UNFREEZE = 0x3302,
                   SNAPSHOT_ATOMIC_RESTORE = 0x3304, SNAPSHOT_FREE = 0x3305,
                   SNAPSHOT_FREE_SWAP_PAGES = 0x3309, SNAPSHOT_SET_SWAP_AREA = 0x400c330d,
                   SNAPSHOT_GET_IMAGE_SIZE = 0x8008330e, SNAPSHOT_CREATE_IMAGE = 0x40043311,
                   SNAPSHOT_ALLOC_SWAP_PAGE = 0x80083314, SNAPSHOT_PREF_IMAGE_SIZE = 0x3312;
constexpr char DEV[] = "/dev/snapshot";
constexpr char IMAGE[] = "/tmp/snapshot.img";

// In the image: what it holds when the image is taken comes back.
volatile int marker = 1;
char chunk[65536];

struct __attribute__((packed)) swap_area {
    unsigned long long offset;
    unsigned int dev;
};

long ioc(long fd, unsigned cmd, long arg = 0) { return u_sys(__NR_ioctl, fd, (long)cmd, arg); }

// Free memory in KiB ("MemFree:" of /proc/meminfo), or 0.
long long free_kib()
{
    static char info[2048];
    p_read_text("/proc/meminfo", info, sizeof info);
    for (const char *p = info; *p; p++)
        if ((p == info || p[-1] == '\n') && !u_memcmp(p, "MemFree:", 8)) {
            long long v = 0;
            for (p += 8; *p == ' '; p++)
                ;
            for (; *p >= '0' && *p <= '9'; p++)
                v = v * 10 + (*p - '0');
            return v;
        }
    return 0;
}

// Refusals that need no image.
void refusals()
{
    expect("read-write open", p_open(DEV, P_O_RDWR), -ENOSYS);
    long fd = p_open(DEV, P_O_RDONLY);
    check("read-only open", fd >= 0, "refused");
    if (fd < 0)
        return;
    expect("a second open", p_open(DEV, P_O_WRONLY), -EBUSY);
    expect("hibernation while the device is open", p_write_text("/sys/power/state", "disk"),
           -EBUSY);
    long in_s = -1;
    const struct {
        const char *what;
        unsigned cmd;
        long arg;
        long want;
    } cases[] = {
        { "create before freezing", SNAPSHOT_CREATE_IMAGE, (long)&in_s, -EPERM },
        { "image size before creating", SNAPSHOT_GET_IMAGE_SIZE, (long)chunk, -ENODATA },
        { "restore on a read-only open", SNAPSHOT_ATOMIC_RESTORE, 0, -EPERM },
        { "a swap slot without a swap area", SNAPSHOT_ALLOC_SWAP_PAGE, (long)chunk, -ENODEV },
        { "freeing slots without a swap area", SNAPSHOT_FREE_SWAP_PAGES, 0, -ENODEV },
        { "a swap area argument at a bad address", SNAPSHOT_SET_SWAP_AREA, 16, -EFAULT },
        { "request number past the last", 0x3315, 0, -ENOTTY },
        { "another type's request", 0x5401, 0, -ENOTTY },
        { "unfreezing when not frozen", SNAPSHOT_UNFREEZE, 0, 0 },
    };
    for (const auto &c : cases)
        expect(c.what, ioc(fd, c.cmd, c.arg), c.want);
    struct swap_area none = { 0, 0 };
    expect("swap area device 0", ioc(fd, SNAPSHOT_SET_SWAP_AREA, (long)&none), -EINVAL);
    struct swap_area absent = { 0, (7u << 8) | 200 };
    expect("swap area on a device without swap", ioc(fd, SNAPSHOT_SET_SWAP_AREA, (long)&absent),
           -ENODEV);
    expect("a read before the image", p_read((int)fd, chunk, 4096), -ENODATA);
    p_close((int)fd);
    long wfd = p_open(DEV, P_O_WRONLY);
    check("write-only open", wfd >= 0, "refused");
    if (wfd < 0)
        return;
    expect("freeze for a restore", ioc(wfd, SNAPSHOT_FREEZE), 0);
    expect("create on a write-only open", ioc(wfd, SNAPSHOT_CREATE_IMAGE, (long)&in_s), -EPERM);
    expect("restore of nothing", ioc(wfd, SNAPSHOT_ATOMIC_RESTORE), -EPERM);
    p_close((int)wfd);
    fd = p_open(DEV, P_O_RDONLY);
    check("reopened after close", fd >= 0, "refused");
    if (fd >= 0)
        p_close((int)fd);
}

// The hibernation files of /sys/power: what they take and what they refuse.
void power_files()
{
    char text[128], mode[16] = {};
    p_read_text("/sys/power/disk", text, sizeof text);
    // The current mode is the bracketed one; put back at the end.
    const char *open = text;
    while (*open && *open != '[')
        open++;
    for (int i = 0; open[0] && open[i + 1] && open[i + 1] != ']' && i < 15; i++)
        mode[i] = open[i + 1];
    check("disk names its modes", p_contains(text, "shutdown") && p_contains(text, "reboot") &&
          p_contains(text, "suspend") && mode[0], text);
    expect("an unknown mode", p_write_text("/sys/power/disk", "bogus"), -EINVAL);
    expect("a mode's prefix", p_write_text("/sys/power/disk", "reb"), -EINVAL);
    expect("a mode with its newline", p_write_text("/sys/power/disk", "reboot\n"), 7);
    p_read_text("/sys/power/disk", text, sizeof text);
    check("the new mode in brackets", p_contains(text, "[reboot] "), text);
    p_write_text("/sys/power/disk", mode);

    const char *const sizes[] = { "/sys/power/image_size", "/sys/power/reserved_size" };
    for (const char *f : sizes) {
        char old[32];
        p_read_text(f, old, sizeof old);
        expect(f, p_write_text(f, "12345"), 5);
        p_read_text(f, text, sizeof text);
        check("the size reads back", !u_memcmp(text, "12345\n", 7), text);
        expect("a size that is no number", p_write_text(f, "x"), -EINVAL);
        p_write_text(f, old);
    }

    const struct {
        const char *what, *text;
        long want;
    } resumes[] = {
        { "resume: no pair", "abc", -EINVAL },
        { "resume: a major that does not fit", "4096:0", -EINVAL },
        { "resume: a minor that does not fit", "1:1048576", -EINVAL },
        { "resume: a device that does not exist", "7:200", 5 },
    };
    for (const auto &r : resumes)
        expect(r.what, p_write_text("/sys/power/resume", r.text), r.want);
    p_read_text("/sys/power/resume", text, sizeof text);
    check("the resume device reads back", !u_memcmp(text, "7:200\n", 7), text);
    expect("resume: no device", p_write_text("/sys/power/resume", "0:0"), 3);
}

// The first pass: save the image, spoil the marker, write the image back.
// Returns only on a failure: a restore goes back into the creating call.
void save_and_restore(long fd, long long size)
{
    long out = p_open(IMAGE, P_O_WRONLY | P_O_CREAT, 0600);
    check("image file", out >= 0, "no file");
    long long total = 0;
    for (;;) {
        long n = p_read((int)fd, chunk, sizeof chunk);
        if (n <= 0) {
            expect("image read to the end", n, 0);
            break;
        }
        if (p_write((int)out, chunk, n) != n) {
            check("image stored", false, "short write");
            break;
        }
        total += n;
    }
    p_close((int)out);
    expect("image length", (long)(total >> 12), (long)(size >> 12));
    marker = 2;
    expect("free the image", ioc(fd, SNAPSHOT_FREE), 0);
    expect("thaw", ioc(fd, SNAPSHOT_UNFREEZE), 0);
    p_close((int)fd);

    long wfd = p_open(DEV, P_O_WRONLY);
    long in = p_open(IMAGE, P_O_RDONLY);
    check("opened for the restore", wfd >= 0 && in >= 0, "refused");
    expect("freeze before the restore", ioc(wfd, SNAPSHOT_FREEZE), 0);
    long long written = 0;
    for (;;) {
        long n = p_read((int)in, chunk, sizeof chunk);
        if (n <= 0)
            break;
        long w = p_write((int)wfd, chunk, n);
        long done = w;
        // The device takes at most a page per call.
        while (w > 0 && done < n) {
            w = p_write((int)wfd, chunk + done, n - done);
            done += w > 0 ? w : 0;
        }
        if (w <= 0) {
            expect("image written back", w, n);
            break;
        }
        written += n;
    }
    expect("image length written", (long)(written >> 12), (long)(size >> 12));
    if (!all_ok)
        return;
    long r = ioc(wfd, SNAPSHOT_ATOMIC_RESTORE);
    expect("the restore does not return", r, 1);
}

} // namespace

int main(int, char **, char **)
{
    u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    u_sys(__NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    power_files();
    refusals();
    long fd = p_open(DEV, P_O_RDONLY);
    check("open for the image", fd >= 0, "refused");
    if (fd < 0)
        return 1;
    expect("freeze", ioc(fd, SNAPSHOT_FREEZE), 0);
    expect("freeze again", ioc(fd, SNAPSHOT_FREEZE), 0);
    // The smallest image: it and its copy in a file must fit in memory.
    char old_size[32];
    p_read_text("/sys/power/image_size", old_size, sizeof old_size);
    expect("preferred image size", ioc(fd, SNAPSHOT_PREF_IMAGE_SIZE, 0), 0);
    int in_suspend = -1;
    expect("create", ioc(fd, SNAPSHOT_CREATE_IMAGE, (long)&in_suspend), 0);
    if (in_suspend == 1) {
        long long size = 0;
        expect("image size", ioc(fd, SNAPSHOT_GET_IMAGE_SIZE, (long)&size), 0);
        check("image size in pages", size > 4096 && !(size & 4095), "not whole pages");
        expect("create twice", ioc(fd, SNAPSHOT_CREATE_IMAGE, (long)&in_suspend), -EPERM);
        // The file takes as much memory again: the boots that run this
        // program have room for it; without, the round trip is not tested.
        bool room = free_kib() >= size / 1024 + 16384;
        check("room for the image's file", room, "too little free memory");
        if (!room) {
            expect("free the image", ioc(fd, SNAPSHOT_FREE), 0);
            expect("thaw", ioc(fd, SNAPSHOT_UNFREEZE), 0);
            p_close((int)fd);
            p_write_text("/sys/power/image_size", old_size);
            return 1;
        }
        if (all_ok)
            save_and_restore(fd, size);
        p_write_text("/sys/power/image_size", old_size);
        return 1;
    }
    // The restored kernel.
    p_write_text("/sys/power/image_size", old_size);
    expect("create returned in the restored kernel", in_suspend, 0);
    expect("the marker has its old value", marker, 1);
    expect("free the image", ioc(fd, SNAPSHOT_FREE), 0);
    expect("thaw", ioc(fd, SNAPSHOT_UNFREEZE), 0);
    p_close((int)fd);
    fd = p_open(DEV, P_O_RDONLY);
    check("the device is free again", fd >= 0, "refused");
    if (fd >= 0)
        p_close((int)fd);
    return all_ok ? 0 : 1;
}
