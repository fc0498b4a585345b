// The terminal core from a process, over a pseudo-terminal pair: /dev/tty
// with and without a controlling terminal, FIONREAD, the window size and
// SIGWINCH, TIOCSTI permission, the device number, /proc/tty/drivers,
// console redirection, and bad pointers everywhere a command or a transfer
// takes one.
#include <tovra_user_tty.h>

// Exercises terminal commands and transfers on pseudo-terminal pairs and turns the results into
// one exit status. Checks made in the main process add up in all_ok; tests that change session or
// credentials run through in_child, in a forked process that returns its own verdict as exit code.
// Order matters: basics puts the first pair's slave in raw mode, and bad_pointers needs that to
// have input readable without a newline. The redirection test holds its results back until the
// console is itself again, and the controlling terminal test gets a pair no one else has used.
P_DEFINE_RESTORER;

namespace {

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

// The cast to long lets the same address serve as a plain ioctl argument and, cast back, as a
// buffer for read and write.
constexpr long BAD = (long)P_KADDR;
constexpr int SIGWINCH_ = 28;
constexpr long NOBODY = 65534;

// Returns the raw wait status. It starts at -1, so a wait that fails and stores nothing cannot
// pass for a clean exit.
int reap(long pid)
{
    int status = -1;
    u_wait4(pid, &status, 0, nullptr);
    return status;
}

// Runs fn in a child and checks that it exited with 0.
void in_child(const char *name, int (*fn)(t_pty *), t_pty *p)
{
    long pid = u_fork();
    if (pid == 0)
        u_exit(fn(p));
    // The whole status is compared, so a bad exit code and a death by signal both fail: u_exit(1)
    // shows up as 256, a SIGSEGV as 11.
    check(name, reap(pid), 0);
}

int no_ctty(t_pty *)
{
    // setsid fails for a process group leader, which is why this runs in a fresh child. The new
    // session starts with no controlling terminal, whatever the parent had.
    bool ok = u_expect("new session", u_setsid() > 0, 1);
    ok &= u_expect("/dev/tty without a controlling terminal", p_open("/dev/tty", P_O_RDWR), -ENXIO);
    return ok ? 0 : 1;
}

// Volatile, because the handler changes it between two reads that the compiler would otherwise be
// free to merge.
volatile int winch_count;
void on_winch(int)
{
    winch_count = winch_count + 1;
}

// A session leader that takes the slave as its controlling terminal.
int winsize_and_ctty(t_pty *p)
{
    bool ok = u_expect("new session", u_setsid() > 0, 1);
    // Without O_NOCTTY, a session leader that has no terminal acquires the one it opens, as long
    // as no other session holds it.
    long fd = p_open(p->name, P_O_RDWR);
    ok &= u_expect("slave opened as controlling terminal", fd >= 0, 1);
    long tty = p_open("/dev/tty", P_O_RDWR);
    ok &= u_expect("/dev/tty opens", tty >= 0, 1);
    int pg = 0;
    ok &= u_expect("foreground group through /dev/tty", t_ioctlp((int)tty, TIOCGPGRP, &pg), 0);
    ok &= u_expect("  it is ours", pg, u_getpgrp());

    p_handle(SIGWINCH_, on_winch);
    struct winsize ws = { 30, 100, 0, 0 }, got = {};
    ok &= u_expect("TIOCSWINSZ", t_ioctlp((int)fd, TIOCSWINSZ, &ws), 0);
    // The count is read straight after the ioctl, with no wait: the process signals its own group,
    // so the handler has run by the time the call is back in user code.
    ok &= u_expect("SIGWINCH to the foreground group", winch_count, 1);
    ok &= u_expect("TIOCGWINSZ through /dev/tty", t_ioctlp((int)tty, TIOCGWINSZ, &got), 0);
    ok &= u_expect("  rows", got.ws_row, 30);
    ok &= u_expect("  columns", got.ws_col, 100);
    ok &= u_expect("the same size again", t_ioctlp((int)fd, TIOCSWINSZ, &ws), 0);
    ok &= u_expect("  sends no SIGWINCH", winch_count, 1);
    // A resize is judged on the whole record. Rows and columns stay at 30 and 100 here, and xpixel
    // going from 0 to 1 is enough for a second signal.
    ws.ws_xpixel = 1;
    t_ioctlp((int)fd, TIOCSWINSZ, &ws);
    ok &= u_expect("a change in the pixel size signals", winch_count, 2);

    // Input inserted by the terminal's own session needs no privilege.
    ok &= u_expect("drop to nobody", u_setresuid(NOBODY, NOBODY, NOBODY), 0);
    char c = 'q';
    // This comes last because all three user ids are gone by now and root cannot be regained. What
    // allows the command is that fd is the caller's controlling terminal; compare
    // sti_unprivileged, where it is not.
    ok &= u_expect("TIOCSTI on the controlling terminal", t_ioctlp((int)fd, TIOCSTI, &c), 0);
    return ok ? 0 : 1;
}

int sti_unprivileged(t_pty *p)
{
    // The slave was opened by the parent as root and inherited, so the refusals below come from
    // the commands themselves and not from an open.
    bool ok = u_expect("drop to nobody", u_setresuid(NOBODY, NOBODY, NOBODY), 0);
    char c = 'x';
    ok &= u_expect("TIOCSTI on another terminal", t_ioctlp(p->slave, TIOCSTI, &c), -EPERM);
    ok &= u_expect("TIOCCONS unprivileged", t_ioctl(p->slave, TIOCCONS), -EPERM);
    ok &= u_expect("TIOCVHANGUP unprivileged", t_ioctl(p->slave, TIOCVHANGUP), -EPERM);
    return ok ? 0 : 1;
}

void basics(t_pty *p)
{
    check("raw slave", t_makeraw(p->slave), 0);
    check("write 5 on the master", p_write(p->master, "hello", 5), 5);
    struct pollfd pfd = { p->slave, POLLIN, 0 };
    check("slave readable", p_poll(&pfd, 1, T_PATIENCE_MS), 1);
    // Starts at a value that is no valid count, so a FIONREAD that keeps failing ends the loop
    // with -1 and fails the check after it.
    int n = -1;
    // Bytes may still be on their way through the flip buffer.
    for (int i = 0; i < T_PATIENCE_MS / 10 && n != 5; i++) {
        t_ioctlp(p->slave, FIONREAD, &n);
        if (n != 5)
            p_sleep_ms(10);
    }
    check("FIONREAD", n, 5);
    char buf[16];
    check("read them", p_read(p->slave, buf, sizeof(buf)), 5);
    check_true("  in order", !u_memcmp(buf, "hello", 5), "data");
    check("FIONREAD when empty", t_ioctlp(p->slave, FIONREAD, &n), 0);
    check("  is 0", n, 0);

    // The master's window-size commands act on the slave.
    struct winsize ws = { 11, 22, 33, 44 }, got = {};
    check("TIOCSWINSZ on the master", t_ioctlp(p->master, TIOCSWINSZ, &ws), 0);
    check("TIOCGWINSZ on the slave", t_ioctlp(p->slave, TIOCGWINSZ, &got), 0);
    // Four different numbers in the record make a swapped or dropped field show up in the byte
    // comparison.
    check_true("  the same record", !u_memcmp(&got, &ws, sizeof(ws)), "winsize");

    unsigned dev = 0;
    check("TIOCGDEV", t_ioctlp(p->slave, TIOCGDEV, &dev), 0);
    // The low eight bits of the minor stay at the bottom, the major starts at bit 8, and the rest
    // of the minor moves up by 12. Index 300 is 0x12c: 0x2c stays in the low byte and 0x100
    // becomes 0x100000.
    unsigned want = (p->index & 0xff) | (T_PTY_SLAVE_MAJOR << 8) | ((p->index & ~0xffu) << 12);
    check("  slave major and index", dev, want);

    int excl = -1;
    check("TIOCEXCL", t_ioctl(p->slave, TIOCEXCL), 0);
    check("TIOCGEXCL", t_ioctlp(p->slave, TIOCGEXCL, &excl), 0);
    check("  set", excl, 1);
    check("TIOCNXCL", t_ioctl(p->slave, TIOCNXCL), 0);
    // The result needs no check of its own: if the call failed, excl would still hold 1 from
    // before and the next line would report it.
    t_ioctlp(p->slave, TIOCGEXCL, &excl);
    check("  cleared", excl, 0);

    check("unknown command", t_ioctl(p->slave, 0x54FE), -ENOTTY);
    unsigned bits = TIOCM_DTR;
    check("TIOCMBIS without modem lines", t_ioctlp(p->slave, TIOCMBIS, &bits), -EINVAL);
    check("TIOCGPGRP of a terminal that is not ours", t_ioctlp(p->slave, TIOCGPGRP, &n), -ENOTTY);
    check("TIOCNOTTY of a terminal that is not ours", t_ioctl(p->slave, TIOCNOTTY), -ENOTTY);

    // Privileged input insertion reaches the reader.
    char c = 'z';
    // The byte enters as if typed, and raw mode makes it readable at once without a newline.
    check("TIOCSTI as root", t_ioctlp(p->slave, TIOCSTI, &c), 0);
    check("  read back", t_read_timeout(p->slave, buf, sizeof(buf), T_PATIENCE_MS), 1);
    check("  the byte", buf[0], 'z');
}

void bad_pointers(t_pty *p)
{
    struct {
        const char *name;
        unsigned cmd;
    } const cmds[] = {
        { "TIOCGWINSZ to a kernel address", TIOCGWINSZ },
        { "TIOCSWINSZ from a kernel address", TIOCSWINSZ },
        { "TIOCSTI from a kernel address", TIOCSTI },
        { "FIONBIO from a kernel address", FIONBIO },
        { "TIOCGDEV to a kernel address", TIOCGDEV },
        { "TIOCGEXCL to a kernel address", TIOCGEXCL },
        { "TIOCGETD to a kernel address", TIOCGETD },
        { "TIOCSETD from a kernel address", TIOCSETD },
        { "FIONREAD to a kernel address", FIONREAD },
    };
    // This runs as root, so TIOCSTI and the other commands get as far as their pointer; an
    // unprivileged caller would see -EPERM from TIOCSTI instead.
    for (auto &c : cmds)
        check(c.name, t_ioctl(p->slave, c.cmd, BAD), -EFAULT);
    check("write from a kernel address", p_write(p->slave, (const void *)BAD, 4), -EFAULT);
    // Unlike BAD, 16 is a user address with nothing mapped there. It passes a check of the address
    // range and has to fail in the copy itself.
    check("write from an unmapped address", p_write(p->slave, (const void *)16, 4), -EFAULT);
    // The read needs input waiting, since on an empty slave it would block before touching the
    // buffer. The poll gives the two bytes time to arrive.
    p_write(p->master, "ab", 2);
    struct pollfd pfd = { p->slave, POLLIN, 0 };
    p_poll(&pfd, 1, T_PATIENCE_MS);
    check("read to a kernel address", p_read(p->slave, (void *)BAD, 2), -EFAULT);
    int n = 0;
    // In C++ an assignment yields the variable itself, so this stores 99 in n and passes the
    // address of n.
    check("TIOCSETD with a number outside the registry", t_ioctlp(p->slave, TIOCSETD, &(n = 99)),
          -EINVAL);
    check("TIOCSETD negative", t_ioctlp(p->slave, TIOCSETD, &(n = -1)), -EINVAL);
    check("TIOCGETD", t_ioctlp(p->slave, TIOCGETD, &n), 0);
    check("  still N_TTY", n, T_N_TTY);
}

bool contains(const char *s, long n, const char *t)
{
    // A search by length, because the buffer has no terminating zero. The bound i + tl <= n keeps
    // the comparison inside the data; with n = 4 and tl = 6 the loop does not run and the answer
    // is false.
    long tl = (long)u_strlen(t);
    for (long i = 0; i + tl <= n; i++)
        if (!u_memcmp(s + i, t, tl))
            return true;
    return false;
}

// /proc/tty/drivers: the fixed lines first, then every driver's range.
void proc_tty()
{
    long r = t_mount_fs("/proc", "proc");
    check("mount /proc", r, 0);
    static char buf[4096];
    long fd = p_open("/proc/tty/drivers", P_O_RDONLY);
    check("open /proc/tty/drivers", fd >= 0, 1);
    if (fd < 0)
        return;
    // The file may come in several pieces, so reading goes on until end of file, an error or a
    // full buffer. Text beyond 4096 bytes is cut off, and a wanted line there would count as
    // missing.
    long n = 0, got;
    while (n < (long)sizeof(buf) && (got = p_read((int)fd, buf + n, sizeof(buf) - n)) > 0)
        n += got;
    p_close((int)fd);
    // The two pty entries are matched by their endings alone, so the numbers in front of them are
    // not checked.
    static const char *const want[] = {
        "/dev/tty             /dev/tty        5       0 system:/dev/tty\n",
        "/dev/console         /dev/console    5       1 system:console\n",
        "/dev/ptmx            /dev/ptmx       5       2 system\n",
        "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n",
        " pty:slave\n",
        " pty:master\n",
    };
    for (const char *w : want)
        check_true("/proc/tty/drivers line", contains(buf, n, w), w);
    check_true("  the fixed lines come first", n > 0 && !u_memcmp(buf, "/dev/tty ", 9), "order");
    long dir = p_open("/proc/tty/driver", P_O_RDONLY | 0200000);
    check("/proc/tty/driver is a directory", dir >= 0, 1);
    if (dir >= 0)
        p_close((int)dir);
}

// /dev/console writes go to the redirection while one is set. Our own
// report lines go to /dev/console too: nothing is printed until the
// redirection is gone.
void redirection(t_pty *p, t_pty *q)
{
    long con = p_open("/dev/console", P_O_WRONLY | T_O_NOCTTY);
    check("open /dev/console", con >= 0, 1);
    if (con < 0)
        return;
    char buf[64];
    long on_master = t_ioctl(p->master, TIOCCONS);
    long set = t_ioctl(p->slave, TIOCCONS);
    long second = t_ioctl(q->slave, TIOCCONS);
    long wrote = p_write((int)con, "redir", 5);
    long got = t_read_timeout(p->master, buf, sizeof(buf), T_PATIENCE_MS);
    // Compared now and kept, because buf is used again for the stray read below.
    bool same = got == 5 && !u_memcmp(buf, "redir", 5);
    long cleared = t_ioctl((int)con, TIOCCONS);
    long other = t_ioctl(q->slave, TIOCCONS);
    long cleared2 = t_ioctl((int)con, TIOCCONS);
    // A result line of its own: the harness reads what reaches the console.
    static const char line[] = "console write after the redirection: PASS\n";
    long wrote2 = p_write((int)con, line, sizeof(line) - 1);
    // Here silence is the pass, so the full wait is spent on each good run and is kept short. The
    // other slave was the last target, so a redirection that outlived its clearing would show on
    // its master.
    long stray = t_read_timeout(q->master, buf, sizeof(buf), 200);

    check("TIOCCONS on a master", on_master, -EINVAL);
    check("TIOCCONS on the slave", set, 0);
    check("a second redirection", second, -EBUSY);
    check("write to /dev/console", wrote, 5);
    check("  arrives on the master", got, 5);
    check_true("  the bytes", same, "data");
    check("TIOCCONS on /dev/console clears it", cleared, 0);
    check("TIOCCONS on the other slave now", other, 0);
    check("clear again", cleared2, 0);
    check("write to /dev/console", wrote2, (long)sizeof(line) - 1);
    check("  does not reach the old target", stray, -EAGAIN);
    p_close((int)con);
}

} // namespace

int main(int, char **, char **)
{
    t_pty p, q;
    long r = t_open_pty(&p, T_O_NOCTTY);
    check("pty pair", r, 0);
    // All later tests use this pair, so there is no point in going on without it.
    if (r < 0)
        return 1;
    check("second pty pair", t_open_pty(&q, T_O_NOCTTY), 0);

    in_child("no controlling terminal", no_ctty, &p);
    basics(&p);
    bad_pointers(&p);
    in_child("unprivileged commands", sti_unprivileged, &p);
    proc_tty();
    redirection(&p, &q);
    t_close_pty(&q);

    // The child takes a pair of its own as controlling terminal.
    t_pty c;
    check("third pty pair", t_open_pty(&c, T_O_NOCTTY), 0);
    // The child opens the slave by name to acquire it. Setting the field to -1 keeps t_close_pty
    // from closing a descriptor number that may have been reused since.
    p_close(c.slave);
    c.slave = -1;
    in_child("window size and the controlling terminal", winsize_and_ctty, &c);
    t_close_pty(&c);
    t_close_pty(&p);
    return all_ok ? 0 : 1;
}
