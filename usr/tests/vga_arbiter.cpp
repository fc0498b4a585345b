// /dev/vga_arbiter from a process: the status line, the commands' refusals
// (bad words, addresses that name no VGA device, unlocks without a lock),
// locking and trylocking, decodes, and a closed file's locks released to a
// waiting locker. With QEMU's Cirrus card behind a bridge beside the
// standard card (the status line counts two), a lock moves the legacy
// resources from one card to the other: the command bits and the bridge's
// VGA forwarding read back from the devices' configuration space.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/poll.h>

namespace {

long sys_open(const char *p, int flags) { return u_sys(__NR_open, (long)p, flags, 0); }
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_read(long fd, void *b, unsigned long n) { return u_sys(__NR_read, fd, (long)b, (long)n); }
long sys_pread(long fd, void *b, unsigned long n, long pos)
{
    return u_sys(__NR_pread64, fd, (long)b, (long)n, pos, 0);
}

constexpr const char std_vga[] = "0000:00:02.0";
constexpr const char bridge[] = "0000:00:05.0";

bool contains(const char *s, const char *w)
{
    size_t n = u_strlen(w);
    for (; *s; s++)
        if (!u_memcmp(s, w, n))
            return true;
    return false;
}

long cmd(long fd, const char *text)
{
    return u_sys(__NR_write, fd, (long)text, (long)u_strlen(text));
}

// The status line, NUL-terminated.
const char *status(long fd)
{
    static char line[160];
    long n = sys_read(fd, line, sizeof(line) - 1);
    line[n > 0 ? n : 0] = 0;
    return line;
}

void expect_status(const char *name, long fd, const char *want)
{
    const char *got = status(fd);
    check(name, contains(got, want), got);
}

// A 16-bit register of a device's configuration space, or -1.
long config_word(const char *dev, long offset)
{
    char path[64] = "/sys/bus/pci/devices/";
    size_t n = u_strlen(path);
    for (const char *c = dev; *c; c++)
        path[n++] = *c;
    const char tail[] = "/config";
    for (const char *c = tail; *c; c++)
        path[n++] = *c;
    path[n] = 0;
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    unsigned char b[2];
    long got = sys_pread(fd, b, 2, offset);
    sys_close(fd);
    return got == 2 ? (long)(b[0] | b[1] << 8) : -1;
}

constexpr long PCI_COMMAND = 0x04, IO_MEM = 0x3, BRIDGE_CONTROL = 0x3e, BRIDGE_VGA = 0x8;

void bad_commands(long fd)
{
    struct { const char *text; long err; } cases[] = {
        { "", -EPROTO }, { "frobnicate io", -EPROTO }, { "lock", -EPROTO },
        { "lock none", -EPROTO }, { "lock bogus", -EPROTO }, { "unlock xyz", -EPROTO },
        { "trylock what", -EPROTO }, { "decodes junk", -EPROTO }, { "target nothing", -EPROTO },
        { "target PCI:zz", -EPROTO }, { "target PCI:0:0:2", -EPROTO },
        { "target PCI:0:0:2.", -EPROTO }, { "target PCI:10000:0:2.0", -EPROTO },
        { "target PCI:0:0:1f.0", -ENODEV },           // nothing there
        { "target PCI:0:0:20.0", -ENODEV },           // no such slot
        { "target PCI:0:0:1.0", -ENODEV },            // a device, not a VGA one
        { "unlock io", -EINVAL }, { "unlock all", -EINVAL },
    };
    for (const auto &c : cases) {
        char name[64] = "refused: ";
        size_t n = u_strlen(name);
        for (const char *p = c.text; *p && n < sizeof(name) - 1; p++)
            name[n++] = *p;
        name[n] = 0;
        expect(name, cmd(fd, c.text), c.err);
    }
}

long lock_child_fd, lock_holder_fd;
int lock_child(void *)
{
    // The holder's file is the parent's alone; the lock waits until it goes.
    sys_close(lock_holder_fd);
    return cmd(lock_child_fd, "lock io+mem") == 11 ? 0 : 1;
}

// Whether the process sleeps uninterruptibly (its /proc stat says 'D').
bool waiting(long pid)
{
    char path[32] = "/proc/";
    char *p = u_put_decimal(path + 6, (unsigned long)pid);
    const char tail[] = "/stat";
    for (const char *c = tail; *c; c++)
        *p++ = *c;
    *p = 0;
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return false;
    char buf[256];
    long n = sys_read(fd, buf, sizeof(buf) - 1);
    sys_close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    const char *close_paren = nullptr;
    for (const char *c = buf; *c; c++)
        if (*c == ')')
            close_paren = c;
    return close_paren && close_paren[1] == ' ' && close_paren[2] == 'D';
}

// fd_a's target is one card; a file targeting the other card waits for
// fd_a's lock and gets it when fd_a is closed.
void close_releases(long fd_a, const char *target)
{
    char t[48] = "target PCI:";
    size_t n = u_strlen(t);
    for (const char *c = target; *c; c++)
        t[n++] = *c;
    t[n] = 0;
    long fd_c = sys_open("/dev/vga_arbiter", O_RDWR);
    expect("third file", fd_c >= 0, 1);
    expect("third file's target", cmd(fd_c, t), (long)n);
    expect("lock held by the first file", cmd(fd_a, "lock io"), 7);
    expect("another file cannot take it", cmd(fd_c, "trylock io+mem"), -EBUSY);
    lock_child_fd = fd_c;
    lock_holder_fd = fd_a;
    long pid = u_fork_child(lock_child, nullptr);
    // The child's lock waits: for its sleep, not for a time.
    while (!waiting(pid))
        u_sched_yield();
    sys_close(fd_a);
    expect("closing the file hands the lock to the waiter", u_reap(pid), 0);
    expect_status("the waiter's lock is counted", fd_c, "locks=io+mem(1:1)");
    expect("the waiter unlocks", cmd(fd_c, "unlock all"), 10);
    sys_close(fd_c);
}

} // namespace

int main(int, char **, char **)
{
    long r = u_sys(__NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    check("mount devtmpfs on /dev", r == 0 || r == -EBUSY, "expected 0 or -EBUSY");
    long a = sys_open("/dev/vga_arbiter", O_RDWR);
    long b = sys_open("/dev/vga_arbiter", O_RDWR);
    if (a < 0 || b < 0) {
        check("open /dev/vga_arbiter", false, "no device");
        return 1;
    }
    const char *line = status(a);
    check("status names the default device", contains(line, "PCI:0000:00:02.0,decodes=io+mem"),
          line);
    check("status line ends in the lock counts", contains(line, "locks=none(0:0)\n"), line);
    bool two = contains(line, "count:2,");
    check("count of decoding devices", two || contains(line, "count:1,"), line);

    // A short read takes the start of the line, and so does the next one.
    char head[6] = {};
    expect("short read", sys_read(a, head, 5), 5);
    expect("short read again", sys_read(a, head, 5), 5);
    check("short reads start at the line's start", !u_memcmp(head, "count", 5), head);

    struct pollfd pfd = { (int)a, POLLIN, 0 };
    expect("always readable", u_sys(__NR_poll, (long)&pfd, 1, 0), 1);
    expect("poll events", pfd.revents & POLLIN, POLLIN);

    bad_commands(a);

    expect("trylock none succeeds", cmd(a, "trylock none"), 12);
    expect_status("and counts nothing", a, "locks=none(0:0)");
    expect("lock io", cmd(a, "lock io"), 7);
    expect_status("user locks cover both kinds", a, "owns=io+mem,locks=io+mem(1:1)");
    expect("lock mem nests", cmd(a, "lock mem"), 8);
    expect_status("twice", a, "locks=io+mem(2:2)");
    expect("unlock io+mem", cmd(a, "unlock io+mem"), 13);
    expect("unlock all", cmd(a, "unlock all"), 10);
    expect_status("unlocked", a, "locks=none(0:0)");
    expect("a third unlock has nothing to release", cmd(a, "unlock all"), -EINVAL);
    // Trailing text past the grammar is ignored.
    expect("target default, with a newline", cmd(a, "target default\n"), 15);

    if (two) {
        long std_cmd = config_word(std_vga, PCI_COMMAND);
        check("the standard card decodes first", (std_cmd & IO_MEM) == IO_MEM, "command bits");
        expect("target the second card", cmd(a, "target PCI:0000:01:01.0"), 23);
        expect_status("its status", a, "PCI:0000:01:01.0,decodes=io+mem,owns=none");
        expect("lock it", cmd(a, "lock io"), 7);
        expect_status("it owns the legacy resources", a, "owns=io+mem,locks=io+mem(1:1)");
        expect("the standard card lost its command bits", config_word(std_vga, PCI_COMMAND) & IO_MEM, 0);
        expect("the bridge forwards VGA", config_word(bridge, BRIDGE_CONTROL) & BRIDGE_VGA, BRIDGE_VGA);
        expect_status("the other file's default card owns nothing", b, "owns=none,locks=none");
        expect("trylock on the standard card is refused", cmd(b, "trylock io"), -EBUSY);
        expect("unlock the second card", cmd(a, "unlock io"), 9);
        expect("now the trylock works", cmd(b, "trylock io"), 10);
        expect("the standard card has its command bits again",
               config_word(std_vga, PCI_COMMAND) & IO_MEM, IO_MEM);
        expect("the bridge forwards VGA no more", config_word(bridge, BRIDGE_CONTROL) & BRIDGE_VGA, 0);
        expect_status("the second card owns nothing", a, "owns=none,locks=none(0:0)");
        expect("unlock the standard card", cmd(b, "unlock io"), 9);
        // Ownership stays where the last lock left it.
        expect_status("ownership stays", b, "owns=io+mem,locks=none(0:0)");

        // The second card stops decoding: fewer devices decode.
        expect("decodes none", cmd(a, "decodes none"), 12);
        expect_status("count falls", a, "count:1,PCI:0000:01:01.0,decodes=none");
        expect("decodes io+mem", cmd(a, "decodes io+mem"), 14);
        expect_status("count rises", a, "count:2,PCI:0000:01:01.0,decodes=io+mem");

        close_releases(a, std_vga);
    } else {
        sys_close(a);
    }
    sys_close(b);
    return all_ok ? 0 : 1;
}
