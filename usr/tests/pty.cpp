// Pseudo-terminal pairs and the devpts file system: /dev/ptmx, the slave's
// lock and node, data both ways, the closing of either end, packet mode,
// signals through the master, the limits and the mount options.
#include <tovra_user.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/stat.h>

// Main runs the groups of checks in a fixed order, and a failed check is noted without stopping
// the run, so one pass reports on everything it can reach. Each group opens its own pairs and
// gives them back, because later groups compare indices and the pair count with what they find at
// their start. The groups that need a second process fork a child, which never calls check itself
// but answers through its exit status or the signal that ends it. The order matters in one place:
// limits mounts /proc, and churn and mount_options then read it.
P_DEFINE_RESTORER;

namespace {

// Starts true and is only ever cleared, so one failure anywhere decides the exit status.
bool all_ok = true;

// The compound assignment does not short-circuit: u_expect is called for each check even after an
// earlier one has failed.
void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

constexpr int SIG_HUP = 1, SIG_USR1 = 10, SIG_WINCH = 28;
constexpr unsigned PTMX_MAJOR_NR = 5;

// Returns a descriptor or a negative error. The path is a parameter so that limits can open the
// ptmx node of a private instance.
long open_ptmx(const char *path = "/dev/ptmx")
{
    return p_open(path, P_O_RDWR | T_O_NOCTTY);
}

// The index and a negative error share one return value, so a caller can compare the result with
// an index directly.
long ptn(int master)
{
    unsigned n = 0;
    long r = t_ioctlp(master, TIOCGPTN, &n);
    return r < 0 ? r : (long)n;
}

long unlock(int master)
{
    // TIOCSPTLCK takes a pointer to the new state, and zero clears the lock.
    int zero = 0;
    return t_ioctlp(master, TIOCSPTLCK, &zero);
}

long lock_state(int master)
{
    // Starting at -1 tells a call that succeeds without storing anything from a real answer of 0
    // or 1.
    int v = -1;
    long r = t_ioctlp(master, TIOCGPTLCK, &v);
    return r < 0 ? r : v;
}

long stat_path(const char *path, struct stat64 *st)
{
    return u_sys(__NR_stat64, (long)path, (long)st);
}

// Waits for what must come and reads what is there; a read is the whole
// reply as the pair delivers it in one piece here.
long read_some(int fd, char *buf, size_t n)
{
    // The time limit turns a reply that never comes into a failed check instead of a test that
    // hangs.
    return t_read_timeout(fd, buf, n, T_PATIENCE_MS);
}

// Reads until `want`'s length has come or nothing more comes: the other
// end's discipline may hand one write over in pieces (output processing
// sends the text and the translated newline apart), and a reader woken by
// the first piece would see only that.
long read_expect(int fd, char *buf, size_t n, const char *want)
{
    size_t len = u_strlen(want), got = 0;
    while (got < len && got < n) {
        // Asks for all the room left, not just for the missing bytes, so surplus output is
        // returned too and fails the length comparison in same. For "abc\r\n" a first piece "abc"
        // gives got = 3, and "\r\n" then brings it to 5 and ends the loop.
        long r = read_some(fd, buf + got, n - got);
        // An error or end of file after some bytes yields the partial count; the error itself is
        // returned only when nothing came at all.
        if (r <= 0)
            return got ? (long)got : r;
        got += (size_t)r;
    }
    return (long)got;
}

// Takes a read's result as alen. The lengths are compared first, so a negative error or a short
// read fails before any bytes are looked at.
bool same(const char *a, long alen, const char *b)
{
    long blen = (long)u_strlen(b);
    return alen == blen && u_memcmp(a, b, (size_t)blen) == 0;
}

// Returns the number at the start of the file, or a negative error. An empty file and a failed
// read both become -EIO.
long read_int_file(const char *path)
{
    long fd = p_open(path, P_O_RDONLY);
    if (fd < 0)
        return fd;
    char buf[32];
    long n = p_read((int)fd, buf, sizeof buf - 1);
    p_close((int)fd);
    if (n <= 0)
        return -EIO;
    long v = 0;
    // Stops at the first character that is not a digit, normally the newline: "4096\n" gives 4096.
    // Text that does not begin with a digit gives 0.
    for (long i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++)
        v = v * 10 + (buf[i] - '0');
    return v;
}

// Expects v to be zero or positive and to have at most 15 digits. Returns 0 or a negative error.
long write_int_file(const char *path, long v)
{
    char buf[16];
    int i = 15;
    buf[i] = '\n';
    // Digits are stored backwards from the newline in buf[15]. For 4096 they fill buf[14] down to
    // buf[11], so i ends at 11 and 16 - 11 = 5 bytes are written. The do loop runs at least once,
    // which makes 0 come out as "0\n".
    do {
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    long fd = p_open(path, P_O_WRONLY);
    if (fd < 0)
        return fd;
    long r = p_write((int)fd, buf + i, (size_t)(16 - i));
    p_close((int)fd);
    return r < 0 ? r : 0;
}

// /dev/pts and /dev/ptmx in whatever /dev is there: a devtmpfs mount over
// /dev would hide the archive's /dev/console from the programs after this one.
long setup_dev()
{
    long r = t_mount_fs("/dev/pts", "devpts");
    if (r < 0)
        return r;
    // 0020666 is a character node with mode 0666, and the device number is (5 << 8) | 2 = 0x502.
    r = p_mknod("/dev/ptmx", 0020666, (PTMX_MAJOR_NR << 8) | 2);
    // A node left in /dev by someone else serves as well, so -EEXIST counts as success.
    return r == -EEXIST ? 0 : r;
}

// A pair with the slave unlocked and opened O_RDWR | slave_flags.
long open_pair(t_pty *p, int slave_flags)
{
    // The groups check this result but decide whether to go on by looking at p->master, which is
    // negative if there is no usable pair.
    return t_open_pair(p, slave_flags);
}

// Whether the text of a (small) file contains needle.
bool file_has(const char *path, const char *needle)
{
    // Static to keep 8 KiB off the stack; each call overwrites it. At most 8191 bytes are read,
    // and text beyond them is not searched.
    static char text[8192];
    long fd = p_open(path, P_O_RDONLY);
    if (fd < 0)
        return false;
    long n = 0, r;
    // One read may return only part of a file, so this repeats until end of file, an error or a
    // full buffer.
    while (n < (long)sizeof text - 1 && (r = p_read((int)fd, text + n, sizeof text - 1 - (size_t)n)) > 0)
        n += r;
    p_close((int)fd);
    size_t len = u_strlen(needle);
    // The bound keeps each comparison within the bytes read, so no terminator is needed and a file
    // shorter than the needle gives false.
    for (long i = 0; i + (long)len <= n; i++)
        if (u_memcmp(text + i, needle, len) == 0)
            return true;
    return false;
}

void create_and_unlock()
{
    long m = open_ptmx();
    check("open /dev/ptmx", m >= 0, 1);
    if (m < 0)
        return;
    long n = ptn((int)m);
    check("TIOCGPTN gives an index", n >= 0, 1);
    char name[24];
    t_pts_name(name, (unsigned)n);
    struct stat64 st = {};
    check("/dev/pts/N exists", stat_path(name, &st), 0);
    check("  a character node", S_ISCHR(st.st_mode), 1);
    // The minor number is split around the major: its low 8 bits stay at the bottom and the rest
    // moves up by 12. Index 300 (0x12c) would give 0x2c at the bottom and 0x100000 above the
    // major.
    check("  of the slave's numbers", (long)st.st_rdev, (long)(((T_PTY_SLAVE_MAJOR & 0xfff) << 8) |
                                                         ((unsigned)n & 0xff) | (((unsigned)n & ~0xffu) << 12)));
    check("  mode 0600 by default", st.st_mode & 07777, 0600);
    check("  owned by the opener", st.st_uid, u_getuid());
    check("  its group the opener's", st.st_gid, u_getgid());
    check("locked at first", lock_state((int)m), 1);
    // Has to come before the unlock; the same open must succeed afterwards, which shows that the
    // lock alone was in the way.
    check("slave open while locked", p_open(name, P_O_RDWR | T_O_NOCTTY), -EIO);
    check("unlock", unlock((int)m), 0);
    check("unlocked", lock_state((int)m), 0);
    long s = p_open(name, P_O_RDWR | T_O_NOCTTY);
    check("slave open after unlock", s >= 0, 1);
    long s2 = p_open(name, P_O_RDWR | T_O_NOCTTY);
    check("  and a second time", s2 >= 0, 1);
    // Making a node with a master's numbers is allowed; it is the open below that must fail, since
    // a master comes into being only through ptmx.
    check("a master is not opened by number", p_mknod("/tmp/ptm0", 0020600,
                                                      (T_PTY_MASTER_MAJOR << 8) | 0), 0);
    check("  its node refuses", p_open("/tmp/ptm0", P_O_RDWR | T_O_NOCTTY), -EIO);
    p_unlink("/tmp/ptm0");

    const struct {
        const char *name;
        unsigned cmd;
    } faults[] = {
        { "TIOCGPTN to a bad address", TIOCGPTN },   { "TIOCSPTLCK from a bad address", TIOCSPTLCK },
        { "TIOCGPTLCK to a bad address", TIOCGPTLCK }, { "TIOCPKT from a bad address", TIOCPKT },
        { "TIOCGPKT to a bad address", TIOCGPKT },
    };
    // All five commands go to the master while it is still open, so the bad pointer is the one
    // thing wrong with each call.
    for (auto &f : faults)
        check(f.name, t_ioctl((int)m, f.cmd, (long)P_KADDR), -EFAULT);
    if (s2 >= 0)
        p_close((int)s2);
    if (s >= 0)
        p_close((int)s);
    p_close((int)m);
}

void data_both_ways()
{
    t_pty p;
    check("pair", open_pair(&p, T_O_NOCTTY), 0);
    if (p.master < 0)
        return;
    char buf[64];
    check("master writes a line", p_write(p.master, "abc\n", 4), 4);
    // The slave is still in line mode, so the newline is what makes the text available to this
    // read.
    long n = read_expect(p.slave, buf, sizeof buf, "abc\n");
    check("  the slave reads it through its discipline", same(buf, n, "abc\n"), 1);
    // Four bytes went in and five come back, as the echoed newline becomes "\r\n". The echo must
    // be drained here, or it would precede the "xy" output read from the master below.
    n = read_expect(p.master, buf, sizeof buf, "abc\r\n");
    check("  and the slave's echo reaches the master", same(buf, n, "abc\r\n"), 1);

    check("slave writes", p_write(p.slave, "xy\n", 3), 3);
    n = read_expect(p.master, buf, sizeof buf, "xy\r\n");
    check("  the master reads it with the slave's output processing", same(buf, n, "xy\r\n"), 1);

    check("write of nothing on the master", p_write(p.master, buf, 0), 0);
    check("write of nothing on the slave", p_write(p.slave, buf, 0), 0);

    // A stopped end hands nothing over until it is started again.
    long s_nb = p_open(p.name, P_O_RDWR | T_O_NOCTTY | P_O_NONBLOCK);
    // A second descriptor is needed because a write through the blocking p.slave would wait for
    // the restart, which this same process has yet to make.
    check("slave opened without blocking", s_nb >= 0, 1);
    check("slave output stopped", t_tcflow(p.slave, TCOOFF), 0);
    check("  a write to the stopped end", p_write((int)s_nb, "s", 1), -EAGAIN);
    // The short wait of 200 ms is used where silence is the right answer, since success then costs
    // the whole wait.
    check("  the master sees nothing", t_read_timeout(p.master, buf, sizeof buf, 200), -EAGAIN);
    check("slave output started", t_tcflow(p.slave, TCOON), 0);
    check("  the write goes through", p_write((int)s_nb, "s", 1), 1);
    // A result of exactly 1 also shows that the refused write left no byte behind: only the
    // repeated "s" arrives.
    check("  the master reads it", read_some(p.master, buf, sizeof buf), 1);
    p_close((int)s_nb);

    // The master neither echoes nor translates: nothing comes back to the slave.
    check("  nothing echoed to the slave", t_read_timeout(p.slave, buf, sizeof buf, 200), -EAGAIN);

    struct termios t;
    // Whatever is asked, the pair keeps 8-bit characters, receiver on, no parity.
    check("slave settings", t_tcgetattr(p.slave, &t), 0);
    // 0xbf is B38400 (0x0f), CS8 (0x30) and CREAD (0x80) together, with PARENB absent.
    check("  38400, 8 bits, receiver on", t.c_cflag & (CBAUD | CSIZE | CREAD | PARENB), 0xbf);
    // The character size is a field of several bits, so it is cleared before CS7 is put in.
    t.c_cflag = (t.c_cflag & ~(tcflag_t)(CSIZE | CREAD)) | CS7 | PARENB;
    // The call reports success even though these changes are not taken up, which is why the
    // settings are read back.
    check("  ask for 7 bits with parity, receiver off", t_tcsetattr(p.slave, TCSANOW, &t), 0);
    check("  read back", t_tcgetattr(p.slave, &t), 0);
    check("  8 bits, receiver on, no parity", t.c_cflag & (CSIZE | CREAD | PARENB), CS8 | CREAD);

    // The master's size reaches the slave.
    struct winsize ws = { 24, 80, 0, 0 }, got = {};
    check("master sets the size", t_ioctlp(p.master, TIOCSWINSZ, &ws), 0);
    check("slave sees it", t_ioctlp(p.slave, TIOCGWINSZ, &got), 0);
    // Packs both values into one number: 24 * 1000 + 80 = 24080.
    check("  rows and columns", got.ws_row * 1000 + got.ws_col, 24080);
    t_close_pty(&p);
}

void closing()
{
    t_pty p;
    check("pair", open_pair(&p, T_O_NOCTTY), 0);
    if (p.master < 0)
        return;
    char buf[16];
    // The slave's last close shows on the master's side.
    p_close(p.slave);
    p.slave = -1;
    // This error is not final: opening the slave again below makes the same master usable once
    // more.
    check("master read after the slave closed", read_some(p.master, buf, sizeof buf), -EIO);
    long s = p_open(p.name, P_O_RDWR | T_O_NOCTTY);
    check("slave opened again", s >= 0, 1);
    check("  data flows again", p_write((int)s, "k", 1), 1);
    check("  master reads it", read_some(p.master, buf, sizeof buf), 1);

    // The master's close removes the node and hangs the slave up.
    unsigned idx = p.index;
    p_close(p.master);
    p.master = -1;
    struct stat64 st;
    check("node gone after the master closed", stat_path(p.name, &st), -ENOENT);
    // After the hangup the still open descriptor reads as end of file, while a write through it is
    // an error.
    check("slave read is end of file", read_some((int)s, buf, sizeof buf), 0);
    check("slave write fails", p_write((int)s, "z", 1), -EIO);

    // The index returns only once both ends are released.
    long m2 = open_ptmx();
    check("another pair while the old slave is open", m2 >= 0, 1);
    // The open slave still holds the old index although its node has gone; reusing it now would
    // give two pairs the same number.
    check("  gets another index", ptn((int)m2) != (long)idx, 1);
    p_close((int)s);
    long m3 = open_ptmx();
    check("after both ends are released", m3 >= 0, 1);
    // New pairs take the lowest free index. The first pair had the lowest one, so closing its
    // slave makes that number the next to be given out, while m2 keeps its own.
    check("  the index is free again", ptn((int)m3), (long)idx);
    p_close((int)m3);
    p_close((int)m2);
}

// Filled in before the fork, so parent and child each have a copy and each must close its own
// inherited descriptors.
struct child_args {
    t_pty p;
    int ready[2];
};

// In a session of its own, makes the slave its controlling terminal (a
// session leader's first terminal open) and tells the parent.
int take_slave(child_args *a)
{
    p_close(a->p.slave);
    // The child's copy of the master has to go: while it stayed open, the parent's close would not
    // be the last one and no hangup would follow.
    p_close(a->p.master);
    p_close(a->ready[0]);
    if (u_setsid() < 0)
        return -1;
    // T_O_NOCTTY is left out on purpose, as this open is what gives the new session its terminal.
    long s = p_open(a->p.name, P_O_RDWR);
    if (s < 0)
        return -1;
    // Sent only after the open has succeeded, so the parent cannot close the master or send
    // signals too early.
    p_write(a->ready[1], "r", 1);
    return 0;
}

// Returns only on failure: 11 if the slave could not be taken, 12 if no hangup came in time.
// Success is death by the signal's default action.
int hup_child(void *arg)
{
    if (take_slave(static_cast<child_args *>(arg)) < 0)
        return 11;
    // The hangup ends this wait.
    for (int i = 0; i < T_PATIENCE_MS / 10; i++)
        p_sleep_ms(10);
    return 12;
}

void master_close_hangs_up_session()
{
    child_args a;
    check("pair", open_pair(&a.p, T_O_NOCTTY), 0);
    if (a.p.master < 0)
        return;
    check("pipe", p_pipe(a.ready), 0);
    long pid = u_fork();
    if (pid == 0)
        u_exit(hup_child(&a));
    // With the parent's write end closed, a child that fails early leaves the pipe at end of file,
    // and the read below returns 0 instead of waiting forever.
    p_close(a.ready[1]);
    char c;
    check("child holds the slave as its terminal", p_read(a.ready[0], &c, 1), 1);
    p_close(a.p.slave);
    // The last copy of the master. The child still has the slave open, so this close is what
    // raises the hangup.
    p_close(a.p.master);
    int status = 0;
    check("reap", u_wait4(pid, &status, 0, nullptr), pid);
    // The low seven bits hold the terminating signal. An ordinary exit with 12 gives a status of
    // 0xc00, whose low bits are 0, and so fails here.
    check("  ended by SIGHUP", status & 0x7f, SIG_HUP);
    p_close(a.ready[0]);
}

// Volatile because the handlers set them while the loop in signal_child polls them.
volatile int got_usr1, got_winch;
void on_usr1(int) { got_usr1 = 1; }
void on_winch(int) { got_winch = 1; }

// Becomes the foreground group of the slave, then counts what arrives.
int signal_child(void *arg)
{
    // The handlers go in before take_slave reports readiness. The parent sends SIGUSR1 soon after
    // that, and the default action would kill the child.
    p_handle(SIG_USR1, on_usr1);
    p_handle(SIG_WINCH, on_winch);
    if (take_slave(static_cast<child_args *>(arg)) < 0)
        return 11;
    for (int i = 0; i < T_PATIENCE_MS / 10 && !(got_usr1 && got_winch); i++)
        p_sleep_ms(10);
    // Exits with 0 only when both signals arrived; one alone is a failure.
    return got_usr1 && got_winch ? 0 : 12;
}

void signals_through_master()
{
    child_args a;
    check("pair", open_pair(&a.p, T_O_NOCTTY), 0);
    if (a.p.master < 0)
        return;
    // Signal numbers run from 1 to 64, so 0 and 65 lie just outside each end.
    const int bad[] = { 0, 65, -1 };
    for (int sig : bad)
        check("TIOCSIG with a bad number", t_ioctl(a.p.master, TIOCSIG, sig), -EINVAL);
    // Must run before the fork, while no session has this slave as its terminal: the call succeeds
    // and the signal reaches nobody.
    check("TIOCSIG without a foreground group", t_ioctl(a.p.master, TIOCSIG, SIG_USR1), 0);

    check("pipe", p_pipe(a.ready), 0);
    long pid = u_fork();
    if (pid == 0)
        u_exit(signal_child(&a));
    p_close(a.ready[1]);
    char c;
    check("child holds the slave as its terminal", p_read(a.ready[0], &c, 1), 1);
    check("TIOCSIG SIGUSR1", t_ioctl(a.p.master, TIOCSIG, SIG_USR1), 0);
    // SIGWINCH comes from a change of size, so these values must differ from the ones the pair
    // already has.
    struct winsize ws = { 30, 100, 0, 0 };
    check("master changes the size", t_ioctlp(a.p.master, TIOCSWINSZ, &ws), 0);
    // Starts at a value other than 0 so that a failed wait cannot pass for a clean exit.
    int status = -1;
    check("reap", u_wait4(pid, &status, 0, nullptr), pid);
    check("  the child's group got both signals", status, 0);
    p_close(a.ready[0]);
    t_close_pty(&a.p);
}

void packet_mode()
{
    t_pty p;
    check("pair", open_pair(&p, T_O_NOCTTY), 0);
    if (p.master < 0)
        return;
    // Raw mode switches off echo and output translation, so the byte counts below include only the
    // packet byte and the data itself.
    check("raw slave", t_makeraw(p.slave), 0);
    int on = 1, off = 0, v = -1;
    check("packet mode on", t_ioctlp(p.master, TIOCPKT, &on), 0);
    check("  TIOCGPKT", t_ioctlp(p.master, TIOCGPKT, &v), 0);
    check("  is on", v, 1);
    char buf[16];
    check("slave writes", p_write(p.slave, "hi", 2), 2);
    long n = read_some(p.master, buf, sizeof buf);
    // Two bytes written arrive as three: TIOCPKT_DATA, 'h' and 'i'.
    check("  data comes after a zero byte", n == 3 && buf[0] == TIOCPKT_DATA && buf[1] == 'h', 1);

    check("slave flushes its output", t_tcflush(p.slave, TCOFLUSH), 0);
    n = read_some(p.master, buf, sizeof buf);
    // An event is delivered alone, as a read of one byte. The flag is tested with a mask, since
    // the byte may carry other event bits too.
    check("  the master reads the flush-write event", n == 1 && (buf[0] & TIOCPKT_FLUSHWRITE), 1);

    // Switching on again keeps a pending event; off and on again drops it.
    check("flush again", t_tcflush(p.slave, TCOFLUSH), 0);
    // The event from the flush is deliberately left unread until after this call.
    check("packet mode on again", t_ioctlp(p.master, TIOCPKT, &on), 0);
    n = read_some(p.master, buf, sizeof buf);
    check("  the event is still there", n == 1 && (buf[0] & TIOCPKT_FLUSHWRITE), 1);
    check("flush once more", t_tcflush(p.slave, TCOFLUSH), 0);
    check("packet mode off", t_ioctlp(p.master, TIOCPKT, &off), 0);
    check("  TIOCGPKT", t_ioctlp(p.master, TIOCGPKT, &v), 0);
    check("  is off", v, 0);
    check("packet mode on", t_ioctlp(p.master, TIOCPKT, &on), 0);
    check("  nothing pending", t_read_timeout(p.master, buf, sizeof buf, 200), -EAGAIN);
    t_close_pty(&p);
}

// The global limit, the reserve left to the initial instance, and the
// per-instance max of a private mount.
void limits()
{
    check("mount /proc", t_mount_fs("/proc", "proc"), 0);
    // Later counts are taken relative to this one, so pairs that already exist elsewhere do not
    // upset the checks.
    long nr0 = read_int_file("/proc/sys/kernel/pty/nr");
    check("kernel.pty.nr readable", nr0 >= 0, 1);
    check("kernel.pty.max default", read_int_file("/proc/sys/kernel/pty/max"), 4096);
    check("kernel.pty.reserve default", read_int_file("/proc/sys/kernel/pty/reserve"), 1024);
    check("kernel.pty.nr is read-only", p_open("/proc/sys/kernel/pty/nr", P_O_WRONLY), -EACCES);

    p_mkdir("/tmp/pts2", 0755);
    check("mount a private instance with max=2",
          u_sys(__NR_mount, (long)"devpts", (long)"/tmp/pts2", (long)"devpts", 0,
                (long)"newinstance,ptmxmode=0666,mode=620,gid=5,max=2"), 0);
    // The options appear in a fixed order, not the order given to mount, and modes are shown
    // without the leading zero.
    check("  its options shown", file_has("/proc/self/mounts", ",gid=5,mode=620,ptmxmode=666,max=2"), 1);
    struct stat64 st = {};
    check("its ptmx node", stat_path("/tmp/pts2/ptmx", &st), 0);
    check("  mode from ptmxmode", st.st_mode & 07777, 0666);
    // Each instance numbers its pairs from 0. The declarations are evaluated in order, so a is the
    // pair with index 0.
    long a = open_ptmx("/tmp/pts2/ptmx"), b = open_ptmx("/tmp/pts2/ptmx");
    check("index 0 in the instance", ptn((int)a), 0);
    check("index 1 in the instance", ptn((int)b), 1);
    check("max=2 reached", open_ptmx("/tmp/pts2/ptmx"), -ENOSPC);
    check("nr counts every instance", read_int_file("/proc/sys/kernel/pty/nr"), nr0 + 2);
    check("slave node of the instance", stat_path("/tmp/pts2/0", &st), 0);
    check("  mode from mode=620", st.st_mode & 07777, 0620);
    check("  group from gid=5", st.st_gid, 5);
    // No slave was opened on this pair, so closing the master alone frees index 0 and makes room
    // under max=2.
    p_close((int)a);
    long c = open_ptmx("/tmp/pts2/ptmx");
    check("a freed index is the next one", ptn((int)c), 0);

    // With c alone in use: one more pair in all, and that one is the reserve.
    p_close((int)b);
    // Only c remains, so nr is nr0 + 1. With nr0 = 0, max is 2 and the reserve 1, which leaves
    // private instances 2 - 1 = 1 pair, already taken by c.
    check("kernel.pty.max = nr + 1", write_int_file("/proc/sys/kernel/pty/max", nr0 + 2), 0);
    check("kernel.pty.reserve = 1", write_int_file("/proc/sys/kernel/pty/reserve", 1), 0);
    // The instance's own max of 2 is not reached here, so this refusal can come only from the
    // reserve.
    check("a private instance leaves the reserve alone", open_ptmx("/tmp/pts2/ptmx"), -ENOSPC);
    long d = open_ptmx();
    check("the initial instance may use it", d >= 0, 1);
    check("  then the limit holds", open_ptmx(), -ENOSPC);
    check("  nr", read_int_file("/proc/sys/kernel/pty/nr"), nr0 + 2);
    // The limits apply to the whole system and must be put back, as churn needs several pairs at
    // once.
    check("restore max", write_int_file("/proc/sys/kernel/pty/max", 4096), 0);
    check("restore reserve", write_int_file("/proc/sys/kernel/pty/reserve", 1024), 0);
    p_close((int)d);
    p_close((int)c);
    check("every pair given back", read_int_file("/proc/sys/kernel/pty/nr"), nr0);
    // Possible only after c is closed, because an open file keeps the mount busy.
    check("unmount the instance", u_sys(__NR_umount2, (long)"/tmp/pts2", 0), 0);
}

void mount_options()
{
    const struct {
        const char *opts;
        long want;
    } cases[] = {
        { "newinstance,bogus", -EINVAL },
        { "newinstance,mode=9", -EINVAL },
        { "newinstance,ptmxmode=x", -EINVAL },
        { "newinstance,uid=abc", -EINVAL },
        { "newinstance,max=-1", -EINVAL },
        { "newinstance,max=1048577", -EINVAL },
        { "newinstance,max=1048576,,mode=600", 0 },
    };
    p_mkdir("/tmp/pts3", 0755);
    for (auto &c : cases) {
        long r = u_sys(__NR_mount, (long)"devpts", (long)"/tmp/pts3", (long)"devpts", 0,
                       (long)c.opts);
        // The option string doubles as the name of the check. 1048576 is the largest max accepted
        // and 1048577 is one too many; the last case also shows that an empty option between
        // commas is skipped.
        check(c.opts, r, c.want);
        // A mount that succeeds is removed again so that nothing is left on /tmp/pts3.
        if (r == 0)
            u_sys(__NR_umount2, (long)"/tmp/pts3", 0);
    }

    // The initial instance: a second ordinary mount changes the options of all
    // its mounts; a remount without options brings the defaults back.
    check("default options shown", file_has("/proc/self/mounts", ",mode=600,ptmxmode=000"), 1);
    p_mkdir("/tmp/pts4", 0755);
    // Without newinstance this is the same instance as /dev/pts, so its options affect the nodes
    // made there as well.
    check("mount the initial instance again", u_sys(__NR_mount, (long)"devpts", (long)"/tmp/pts4",
                                                    (long)"devpts", 0, (long)"mode=620,gid=5"), 0);
    long m = open_ptmx();
    char name[24];
    t_pts_name(name, (unsigned)ptn((int)m));
    struct stat64 st = {};
    check("a new slave node", stat_path(name, &st), 0);
    check("  takes the new mode", st.st_mode & 07777, 0620);
    check("  and group", st.st_gid, 5);
    p_close((int)m);
    check("the same node seen through the second mount", file_has("/proc/self/mounts",
                                                                  ",gid=5,mode=620,ptmxmode=000"), 1);
    constexpr long MS_REMOUNT_FLAG = 32;
    // The null data argument means no options at all. Going through /dev/pts resets the instance
    // that /tmp/pts4 shares.
    check("remount without options", u_sys(__NR_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts",
                                           MS_REMOUNT_FLAG, 0), 0);
    m = open_ptmx();
    t_pts_name(name, (unsigned)ptn((int)m));
    // The pair is a fresh one, made after the remount, so its node is created under the restored
    // defaults.
    check("a new slave node", stat_path(name, &st), 0);
    check("  mode 0600 again", st.st_mode & 07777, 0600);
    check("  the opener's group", st.st_gid, u_getgid());
    p_close((int)m);
    check("unmount the second mount", u_sys(__NR_umount2, (long)"/tmp/pts4", 0), 0);
}

// Several processes make and drop pairs at once, closing the ends in either
// order: every index and node must come back.
int churn_child(void *arg)
{
    // The pointer argument carries a small number, not an address.
    long seed = (long)arg;
    for (int i = 0; i < 100; i++) {
        long m = open_ptmx();
        // Each step has its own exit code, so the status of a failed child tells which step went
        // wrong.
        if (m < 0)
            return 1;
        long n = ptn((int)m);
        char name[24];
        t_pts_name(name, (unsigned)n);
        if (unlock((int)m) < 0)
            return 2;
        long s = p_open(name, P_O_RDWR | T_O_NOCTTY);
        if (s < 0)
            return 3;
        // The line and its echo are never read, so the ends are closed with data still waiting in
        // them.
        if (p_write((int)m, "q\n", 2) != 2)
            return 4;
        // The order alternates with i. Children with even and odd seeds start on opposite orders:
        // seed 0 closes the slave first at i = 0, seed 1 the master.
        if ((i + seed) & 1) {
            p_close((int)m);
            p_close((int)s);
        } else {
            p_close((int)s);
            p_close((int)m);
        }
    }
    return 0;
}

void churn()
{
    long nr0 = read_int_file("/proc/sys/kernel/pty/nr");
    long pids[4];
    for (long i = 0; i < 4; i++) {
        pids[i] = u_fork();
        // The child leaves here, so it never goes on to fork children of its own.
        if (pids[i] == 0)
            u_exit(churn_child((void *)i));
    }
    // All the children are reaped before the count is read, as a running one could still hold a
    // pair.
    for (long pid : pids) {
        int status = -1;
        u_wait4(pid, &status, 0, nullptr);
        check("a churning process", status, 0);
    }
    check("every pair given back", read_int_file("/proc/sys/kernel/pty/nr"), nr0);
    struct stat64 st;
    check("  and its node", stat_path("/dev/pts/4", &st), -ENOENT);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    check("/dev/pts and /dev/ptmx", setup_dev(), 0);
    create_and_unlock();
    data_both_ways();
    closing();
    master_close_hangs_up_session();
    signals_through_master();
    packet_mode();
    limits();
    churn();
    mount_options();
    return all_ok ? 0 : 1;
}
