// Serial-line settings on ttyS1 (the console line ttyS0 is left alone): the
// settings record's values, what an unprivileged caller may change, the
// privileged checks, re-probing a shared line, bad pointers, and the
// /proc/tty/driver/serial report. Works with or without a chip on ttyS1.
#include <tovra_user_tty.h>
#include <uapi/tovra/serial.h>

namespace {

// Starts true and can only turn false, so one failed check anywhere decides main's exit status
// even if later checks pass.
bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

// A devtmpfs of our own: the shared /dev stays as the archive made it.
const char *line_path = "/serial-dev/ttyS1";

long get(int fd, struct serial_struct *s)
{
    return t_ioctlp(fd, TIOCGSERIAL, s);
}

long set(int fd, const struct serial_struct *s)
{
    return t_ioctlp(fd, TIOCSSERIAL, s);
}

bool contains(const char *hay, const char *needle)
{
    size_t n = u_strlen(needle);
    for (; *hay; hay++)
        if (u_memcmp(hay, needle, n) == 0)
            return true;
    return false;
}

// What a caller without privilege may and may not change.
int unprivileged(void *arg)
{
    // The descriptor was opened by main before the privilege is dropped here, so the refusals
    // below concern the settings and not the right to open the line.
    int fd = *(int *)arg;
    struct serial_struct s, t;
    // Results gather in a local flag and leave as the exit status, which main checks for 0. The
    // uid changes in the forked child only; main stays privileged for its own changes later.
    bool ok = u_expect("drop privilege", u_setresuid(1000, 1000, 1000), 0);
    ok &= u_expect("get settings", get(fd, &s), 0);

    t = s;
    // XOR makes this a real change whichever way the flag stood; setting it could be a no-op.
    t.flags ^= ASYNC_LOW_LATENCY;
    ok &= u_expect("toggle low latency", set(fd, &t), 0);
    struct serial_struct back;
    get(fd, &back);
    ok &= u_expect("  taken", back.flags & ASYNC_LOW_LATENCY, t.flags & ASYNC_LOW_LATENCY);
    // Puts the flag back, so that s again matches the line and each case below differs from it in
    // one field only.
    ok &= u_expect("  and back", set(fd, &s), 0);

    struct {
        const char *name;
        void (*edit)(struct serial_struct *);
    } const refused[] = {
        {"change the interrupt", [](struct serial_struct *x) { x->irq = 5; }},
        {"change the address", [](struct serial_struct *x) { x->port += 8; }},
        {"change the base rate", [](struct serial_struct *x) { x->baud_base /= 2; }},
        {"change the close delay", [](struct serial_struct *x) { x->close_delay += 10; }},
        {"change the closing wait", [](struct serial_struct *x) { x->closing_wait = 100; }},
        {"change the FIFO size", [](struct serial_struct *x) { x->xmit_fifo_size += 1; }},
        {"change a privileged flag", [](struct serial_struct *x) { x->flags ^= ASYNC_SKIP_TEST; }},
    };
    for (const auto &r : refused) {
        // A fresh copy each round keeps the edits from adding up, so -EPERM can be put down to the
        // one field just edited.
        t = s;
        r.edit(&t);
        ok &= u_expect(r.name, set(fd, &t), -EPERM);
    }
    t = s;
    t.xmit_fifo_size = 0;
    ok &= u_expect("FIFO size 0 means unchanged", set(fd, &t), 0);
    ok &= u_expect("re-probe", t_ioctl(fd, TIOCSERCONFIG), -EPERM);
    return ok ? 0 : 1;
}

void proc_report(bool known)
{
    t_mount_fs("/serial-proc", "proc");
    long fd = p_open("/serial-proc/tty/driver/serial", 0);
    check("open /proc/tty/driver/serial", fd >= 0, 1);
    if (fd < 0)
        return;
    static char text[4096];
    long n = 0, r;
    // One read may return only part of the report, so this goes on until end of file, an error or
    // 4095 bytes, leaving room for the terminator.
    while (n < (long)sizeof(text) - 1 && (r = p_read(fd, text + n, sizeof(text) - 1 - n)) > 0)
        n += r;
    text[n > 0 ? n : 0] = '\0';
    p_close(fd);
    check("first line", u_memcmp(text, "serinfo:1.0 driver revision:\n", 29), 0);
    // With a chip the line goes on with counters that vary, so the match stops at "tx:"; without
    // one the line must end right after the interrupt.
    check("line 1 with its address and interrupt",
          contains(text, known ? "1: uart:16550A port:000002F8 irq:3 tx:"
                               : "1: uart:unknown port:000002F8 irq:3\n"), 1);
    check("line 0 listed", contains(text, "\n0: uart:"), 1);
}

} // namespace

int main(int, char **, char **)
{
    check("mount devtmpfs", t_mount_fs("/serial-dev", "devtmpfs"), 0);
    long fd = p_open(line_path, P_O_RDWR | T_O_NOCTTY | P_O_NONBLOCK);
    check("open ttyS1", fd >= 0, 1);
    if (fd < 0)
        return 1;

    struct serial_struct s;
    check("get settings", get((int)fd, &s), 0);
    // s is the baseline for the rest of main: every edit starts from a copy of it, and it is
    // written back at the end.
    bool known = s.type != PORT_UNKNOWN;
    check("line", s.line, 1);
    check("address", s.port, 0x2f8);
    check("interrupt", s.irq, 3);
    check("base rate", s.baud_base, 115200);
    check("access by I/O ports", s.io_type, SERIAL_IO_PORT);
    // 50 hundredths are half a second, and the 3000 below are 30 seconds.
    check("close delay in hundredths", s.close_delay, 50);
    check("closing wait in hundredths", s.closing_wait, 3000);
    if (known)
        check("a 16550A with its FIFO", s.xmit_fifo_size, 16);

    // Address 4 lies in the unmapped first page without being null.
    check("get to a bad address", get((int)fd, (struct serial_struct *)4), -EFAULT);
    check("set from a bad address", set((int)fd, (struct serial_struct *)4), -EFAULT);
    struct serial_icounter_struct ic;
    check("counters to a bad address", t_ioctl((int)fd, TIOCGICOUNT, 4), -EFAULT);
    check("counters", t_ioctlp((int)fd, TIOCGICOUNT, &ic), 0);

    int arg = (int)fd;
    check("unprivileged settings", u_fork_wait(unprivileged, &arg), 0);

    // Privileged: the checks that guard the hardware.
    struct serial_struct t = s;
    t.baud_base = 4800;
    check("base rate below 9600", set((int)fd, &t), -EINVAL);
    t = s;
    t.irq = 100000;
    check("interrupt out of range", set((int)fd, &t), -EINVAL);
    t = s;
    t.irq = -1;
    check("negative interrupt", set((int)fd, &t), -EINVAL);
    t = s;
    t.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    check("closing wait: none", set((int)fd, &t), 0);
    struct serial_struct back;
    get((int)fd, &back);
    check("  reads back as none", back.closing_wait, ASYNC_CLOSING_WAIT_NONE);

    // A second opener: moving the port or re-probing it is refused.
    long fd2 = p_open(line_path, P_O_RDWR | T_O_NOCTTY | P_O_NONBLOCK);
    check("second open", fd2 >= 0, 1);
    check("re-probe of a shared line", t_ioctl((int)fd, TIOCSERCONFIG), -EBUSY);
    t = s;
    // Must differ from the current 3, or there would be no change to refuse.
    t.irq = 4;
    check("new interrupt on a shared line", set((int)fd, &t), -EBUSY);
    // Has to close before the next change of interrupt, which would otherwise meet -EBUSY too.
    p_close((int)fd2);

    // Alone again: interrupt 2 is stored as 9; then back.
    t = s;
    t.irq = 2;
    check("interrupt 2", set((int)fd, &t), 0);
    get((int)fd, &back);
    // On a PC, interrupt 2 is the cascade to the second controller, and its devices arrive as 9.
    check("  stored as 9", back.irq, 9);
    check("restore", set((int)fd, &s), 0);
    get((int)fd, &back);
    check("  restored", back.irq, 3);
    check("  closing wait restored", back.closing_wait, 3000);

    if (known) {
        // Zeroed so that a call that stores nothing fails the comparison below.
        unsigned int lsr = 0;
        check("line status", t_ioctlp((int)fd, TIOCSERGETLSR, &lsr), 0);
        check("  transmitter empty", lsr, TIOCSER_TEMT);
    }

    // Comes after the restore, because the report is expected to show irq:3.
    proc_report(known);
    p_close((int)fd);
    return all_ok ? 0 : 1;
}
