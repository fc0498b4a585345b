// Line disciplines from a process, over a pseudo-terminal pair: the
// discipline number (TIOCGETD/TIOCSETD) with numbers outside the registry
// and bad pointers, /proc/tty/ldiscs, and a flood of input that must arrive
// complete and in order however the flip buffers split it.
#include <tovra_user_tty.h>

P_DEFINE_RESTORER;

namespace {

constexpr int F_SETFL = 4;

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

void check_true(const char *name, bool ok, const char *detail)
{
    u_report(name, ok, detail);
    all_ok &= ok;
}

long getd(int fd)
{
    int d = -1;
    long r = t_ioctlp(fd, TIOCGETD, &d);
    return r < 0 ? r : d;
}

long setd(int fd, int d) { return t_ioctlp(fd, TIOCSETD, &d); }

void discipline_numbers()
{
    t_pty p;
    long r = t_open_pty(&p, T_O_NOCTTY);
    check("open a pty pair", r, 0);
    if (r < 0)
        return;
    check("a new terminal has N_TTY", getd(p.slave), 0);
    check("so has the master", getd(p.master), 0);

    static const struct {
        const char *name;
        int disc;
        long want;
    } cases[] = {
        { "TIOCSETD 30 (past the table)", 30, -EINVAL },
        { "TIOCSETD -1", -1, -EINVAL },
        { "TIOCSETD 0x10000", 0x10000, -EINVAL },
        { "TIOCSETD 29 (nothing registered)", 29, -EINVAL },
        { "TIOCSETD 0 (the current one)", 0, 0 },
    };
    for (const auto &c : cases)
        check(c.name, setd(p.slave, c.disc), c.want);
    check("TIOCSETD from kernel memory", t_ioctl(p.slave, TIOCSETD, P_KADDR), -EFAULT);
    check("TIOCSETD from an unmapped page", t_ioctl(p.slave, TIOCSETD, 0x1000), -EFAULT);
    check("TIOCGETD into kernel memory", t_ioctl(p.slave, TIOCGETD, P_KADDR), -EFAULT);
    check("still N_TTY", getd(p.slave), 0);

    // Input queued before a switch to the same kind is not lost.
    check("master writes a line", p_write(p.master, "abc\n", 4), 4);
    check("TIOCSETD 0 with input queued", setd(p.slave, 0), 0);
    char buf[16] = {};
    check("the line is read", t_read_timeout(p.slave, buf, sizeof(buf), T_PATIENCE_MS), 4);
    check_true("the line is intact", !u_memcmp(buf, "abc\n", 4), "data");
    t_close_pty(&p);
}

void proc_list()
{
    check("mount proc", t_mount_fs("/proc", "proc"), 0);
    long fd = p_open("/proc/tty/ldiscs", P_O_RDONLY);
    check("open /proc/tty/ldiscs", fd < 0 ? fd : 0, 0);
    if (fd < 0)
        return;
    char buf[512] = {};
    long n = p_read((int)fd, buf, sizeof(buf) - 1);
    p_close((int)fd);
    check_true("first line is N_TTY in columns", n >= 14 && !u_memcmp(buf, "n_tty       0\n", 14),
               buf);
}

// A pattern that shows a lost, doubled or moved byte.
unsigned char pattern(unsigned long i) { return (unsigned char)(i * 131 + (i >> 8)); }

unsigned char wbuf[8192], rbuf[8192];

void flood()
{
    t_pty p;
    long r = t_open_pty(&p, T_O_NOCTTY);
    check("open a pty pair for the flood", r, 0);
    if (r < 0)
        return;
    check("raw slave", t_makeraw(p.slave), 0);
    check("non-blocking master", p_fcntl(p.master, F_SETFL, P_O_NONBLOCK), 0);
    check("non-blocking slave", p_fcntl(p.slave, F_SETFL, P_O_NONBLOCK), 0);

    // Write until the pair is full without reading: the writer is told to wait.
    unsigned long written = 0;
    long last = 0;
    while (written < (1ul << 20)) {
        for (unsigned i = 0; i < sizeof(wbuf); i++)
            wbuf[i] = pattern(written + i);
        last = p_write(p.master, wbuf, sizeof(wbuf));
        if (last <= 0)
            break;
        written += (unsigned long)last;
    }
    check("a full pair says EAGAIN", last, -EAGAIN);
    check_true("it took some input first", written >= 4096, "written");

    // Everything written is there, in order; then the pair drains and refills.
    unsigned long got = 0;
    bool in_order = true;
    while (got < written) {
        // As the reader makes room, the buffer's worker hands on the rest.
        long n = t_read_timeout(p.slave, rbuf, sizeof(rbuf), T_PATIENCE_MS);
        if (n <= 0)
            break;
        for (long i = 0; i < n; i++)
            in_order &= rbuf[i] == pattern(got + (unsigned long)i);
        got += (unsigned long)n;
    }
    check("every written byte is read", (long)got, (long)written);
    check_true("bytes in order", in_order, "pattern");
    check("then the slave is empty", p_read(p.slave, rbuf, sizeof(rbuf)), -EAGAIN);
    t_close_pty(&p);
}

// Mounts made here are undone at the end: programs after this one expect
// the initramfs's own /dev.
bool mount_own(const char *dir, const char *type)
{
    u_sys(__NR_mkdir, (long)dir, 0755);
    return u_sys(__NR_mount, (long)type, (long)dir, (long)type, 0, 0) == 0;
}

} // namespace

int main(int, char **, char **)
{
    bool own_dev = mount_own("/dev", "devtmpfs");
    bool own_pts = mount_own("/dev/pts", "devpts");
    bool own_proc = mount_own("/proc", "proc");
    discipline_numbers();
    proc_list();
    flood();
    if (own_proc)
        u_sys(__NR_umount2, (long)"/proc", 0);
    if (own_pts)
        u_sys(__NR_umount2, (long)"/dev/pts", 0);
    if (own_dev)
        u_sys(__NR_umount2, (long)"/dev", 0);
    return all_ok ? 0 : 1;
}
