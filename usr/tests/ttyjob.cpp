// Controlling terminals and job control over pseudo-terminal pairs, and the
// settings commands: a session leader acquiring, stealing and giving up its
// terminal, the foreground group and its errors, signal characters reaching
// the foreground group only, background reads and writes stopped, hangup
// signalling the session, the leader's exit, the three settings formats,
// locked bits, speeds, flow control and flushing, and bad arguments.
// Every scenario runs in a child of its own, usually a new session.
#include <tovra_user_tty.h>
#include <uapi/tovra/wait.h>
#include <uapi/tovra/prctl.h>

// Runs job control and terminal settings scenarios, each in a forked child, and folds their exit
// codes into one result. A scenario usually calls session_with_pty to become a session leader
// owning a fresh pair, then forks helpers into groups of their own and watches them through
// wait_state. Helpers get what they need by fork, from globals set just before, and answer by exit
// status, by stopping or dying, or through a pipe. The leader's exit is tested last and from the
// main process, which must first become a subreaper to collect the member left behind.
P_DEFINE_RESTORER;

namespace {

// Each process has its own copy after a fork, so a failure in a child reaches the parent only
// through the exit status.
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

// A number taken to belong to no process, used to draw -ESRCH from TIOCSPGRP.
constexpr long NO_PID = 999999;
constexpr int CTRL_C = 0x03, CTRL_BACKSLASH = 0x1c, CTRL_Z = 0x1a;

// Volatile because count_signal changes them behind the main flow. Forked children count in copies
// of their own, so the leader's numbers show only signals the leader received.
volatile int got_hup, got_cont;

void count_signal(int sig)
{
    if (sig == SIGHUP)
        got_hup = got_hup + 1;
    else if (sig == SIGCONT)
        got_cont = got_cont + 1;
}

long set_action(int sig, unsigned long handler)
{
    // Zero flags and restorer are enough here, since SIG_IGN and SIG_DFL run no handler; real
    // handlers are installed with p_handle. The 8 in the call below is the size of the signal mask
    // in bytes.
    p_sigaction act = { handler, 0, 0, { 0, 0 } };
    return u_sys(__NR_rt_sigaction, sig, (long)&act, 0, 8);
}
long ignore(int sig) { return set_action(sig, SIG_IGN); }
long default_action(int sig) { return set_action(sig, SIG_DFL); }

[[noreturn]] void sleep_forever()
{
    for (;;)
        p_sleep_ms(1000);
}

// A child in a process group of its own that sleeps until killed; the
// parent puts it in the group too, so that there is no race.
long sleeper()
{
    long pid = u_fork();
    if (pid == 0) {
        u_setpgid(0, 0);
        sleep_forever();
    }
    if (pid > 0)
        u_setpgid(pid, pid);
    return pid;
}

// Waits for something that must come: the bound only guards against a hang.
constexpr int PATIENCE_MS = T_PATIENCE_MS;

// The wait status once the child stopped or ended, or -1 after ms.
int wait_state(long pid, int ms)
{
    // Polls every 10 ms. WUNTRACED is what makes a stopped child visible at all. A child that
    // ended is reaped by this call, while a stopped one still exists and has to go through
    // kill_and_reap. A failing wait gives -2, and both negative results are turned down by
    // stopped_by and killed_by.
    for (int waited = 0; waited <= ms; waited += 10) {
        int status = 0;
        long r = u_wait4(pid, &status, WNOHANG | WUNTRACED, nullptr);
        if (r == pid)
            return status;
        if (r < 0)
            return -2;
        p_sleep_ms(10);
    }
    return -1;
}

// A stopped child has 0x7f in the low byte and the signal above it: a stop by SIGTSTP, number 20,
// reads 0x147f.
bool stopped_by(int status, int sig) { return status >= 0 && (status & 0xff) == 0x7f && ((status >> 8) & 0xff) == sig; }
// The low seven bits hold the signal and bit 7 says that a core was dumped, so SIGQUIT matches as
// 0x03 and as 0x83.
bool killed_by(int status, int sig) { return status >= 0 && (status & 0x7f) == sig && (status & 0xff) != 0x7f; }

void kill_and_reap(long pid)
{
    // SIGKILL also ends a stopped process, so the wait below cannot hang on a child that SIGTSTP,
    // SIGTTIN or SIGTTOU has halted.
    p_kill(pid, SIGKILL);
    int status;
    u_wait4(pid, &status, 0, nullptr);
}

long open_dev_tty(int flags = P_O_RDWR) { return p_open("/dev/tty", flags); }

// Waits until fd has n bytes to read (FIONREAD); the bound only guards
// against a hang.
long wait_readable(int fd, int n)
{
    // Gives back the last count seen, which may be more than n, or less when time runs out, or the
    // error from FIONREAD. With n = 0 the first answer is returned at once, so the callers that
    // expect an empty queue see any byte left in it.
    int have = -1;
    for (int i = 0; i < PATIENCE_MS / 10; i++) {
        long r = t_ioctlp(fd, FIONREAD, &have);
        if (r < 0)
            return r;
        if (have >= n)
            break;
        p_sleep_ms(10);
    }
    return have;
}

// A new session whose controlling terminal is the slave of a new pair.
// SIGHUP is ignored: closing the master at the end hangs the slave up.
bool session_with_pty(t_pty *p)
{
    // setsid returns the new session's id, which is the caller's pid. It fails for a group leader,
    // so this needs a freshly forked process.
    if (u_setsid() != u_getpid())
        return false;
    ignore(SIGHUP);
    // Flags of 0 leave out O_NOCTTY, and that is what makes the slave the controlling terminal as
    // it is opened.
    return t_open_pty(p, 0) == 0;
}

int end_child() { return all_ok ? 0 : 1; }

// Fields 7 and 8 of /proc/self/stat: the terminal's device number and its
// foreground group.
bool stat_tty(long *tty_nr, long *tpgid)
{
    if (t_mount_fs("/proc", "proc") < 0)
        return false;
    char buf[512];
    long fd = p_open("/proc/self/stat", P_O_RDONLY);
    if (fd < 0)
        return false;
    // One byte is held back for the terminating zero that the parser relies on to stop.
    long n = p_read((int)fd, buf, sizeof(buf) - 1);
    p_close((int)fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    // Searched from the end, because the command name in field 2 may itself contain spaces and
    // closing parentheses.
    const char *p = buf + n;
    while (p > buf && *p != ')')
        p--;
    // ") S ppid pgrp session tty_nr tpgid"
    long v[5];
    p += 2;
    // The round with i = -1 skips the state letter; the others fill v. From ") S 1 42 42 34816 42"
    // come ppid 1, group 42, session 42, then v[3] = 34816 for the device and v[4] = 42 for the
    // foreground group. The sign is handled because the group is -1 when there is no terminal.
    for (int i = -1; i < 5; i++) {
        while (*p == ' ')
            p++;
        bool neg = *p == '-';
        if (neg)
            p++;
        long x = 0;
        while (*p >= '0' && *p <= '9')
            x = x * 10 + (*p++ - '0');
        if (i < 0) {
            while (*p && *p != ' ')
                p++;
            continue;
        }
        v[i] = neg ? -x : x;
    }
    *tty_nr = v[3];
    *tpgid = v[4];
    return true;
}

int setsid_drops_ctty(void *)
{
    // The forked child belongs to the session but leads no group, so its setsid succeeds and cuts
    // it off from the terminal its parent still holds.
    bool ok = u_expect("a member's setsid", u_setsid(), u_getpid());
    ok &= u_expect("  leaves it without a terminal", open_dev_tty(), -ENXIO);
    return ok ? 0 : 1;
}

// --- acquiring the terminal -------------------------------------------------

int no_ctty_then_tiocsctty(void *)
{
    long me = u_getpid();
    check("setsid", u_setsid(), me);
    check("/dev/tty without a controlling terminal", open_dev_tty(), -ENXIO);
    t_pty p;
    check("pair with an O_NOCTTY slave", t_open_pty(&p, T_O_NOCTTY), 0);
    check("  O_NOCTTY leaves /dev/tty absent", open_dev_tty(), -ENXIO);
    check("FASYNC on a terminal without a foreground group", p_fcntl(p.slave, 4 /* F_SETFL */, P_O_RDWR | P_FASYNC), 0);
    // A positive owner is a process. With no foreground group to name, it is the caller;
    // ctty_by_open shows the other case, where the number is negative.
    check("  the owner is the caller", p_fcntl(p.slave, 9 /* F_GETOWN */), me);
    // Switched off again, since terminal activity would otherwise send SIGIO, whose default action
    // ends the process.
    p_fcntl(p.slave, 4 /* F_SETFL */, P_O_RDWR);
    // The calls run in the order written, while the table is being filled, and the loop merely
    // compares the stored results. TIOCSCTTY has to stay last: once it has acquired the terminal,
    // the entries before it would no longer get -ENOTTY.
    struct {
        const char *name;
        long got, want;
    } before[] = {
        { "TIOCGSID of a terminal that is not ours", t_tcgetsid(p.slave), -ENOTTY },
        { "TIOCGSID on a master without a session", t_tcgetsid(p.master), -ENOTTY },
        { "TIOCGPGRP of a terminal that is not ours", t_tcgetpgrp(p.slave), -ENOTTY },
        { "TIOCSPGRP on a terminal that is not ours", t_tcsetpgrp(p.slave, (int)me), -ENOTTY },
        { "TIOCNOTTY on a terminal that is not ours", t_notty(p.slave), -ENOTTY },
        { "TIOCSCTTY on the master's line", t_setctty(p.slave), 0 },
    };
    for (auto &c : before)
        check(c.name, c.got, c.want);
    long fd = open_dev_tty();
    check_true("  then /dev/tty opens", fd >= 0, "open failed");
    check("  TIOCGSID names our session", t_tcgetsid(p.slave), me);
    check("  the master sees the slave's session", t_tcgetsid(p.master), me);
    check("  and its foreground group", t_tcgetpgrp(p.master), me);
    // Asking again for the terminal the session already has is no error, while asking for a
    // different one, below, is refused.
    check("TIOCSCTTY again on our own terminal", t_setctty(p.slave), 0);
    t_pty q;
    check("a second pair", t_open_pty(&q, T_O_NOCTTY), 0);
    check("TIOCSCTTY while we have one", t_setctty(q.slave), -EPERM);
    t_close_pty(&q);
    if (fd >= 0)
        p_close((int)fd);
    return end_child();
}

int non_leader_open(void *)
{
    // A forked child stays in its parent's session without leading it, so neither the open nor
    // TIOCSCTTY may give it a terminal.
    t_pty q;
    bool ok = u_expect("a non-leader opens a pair", t_open_pty(&q, 0), 0);
    ok &= u_expect("  and does not acquire it", t_tcgetsid(q.slave), -ENOTTY);
    ok &= u_expect("  TIOCSCTTY by a non-leader", t_setctty(q.slave), -EPERM);
    return ok ? 0 : 1;
}

int ctty_by_open(void *)
{
    t_pty p;
    check_true("a leader opens a slave without O_NOCTTY", session_with_pty(&p), "setsid or open");
    long me = u_getpid();
    check("  it is our controlling terminal", t_tcgetsid(p.slave), me);
    long fd = open_dev_tty();
    check_true("  /dev/tty opens", fd >= 0, "open failed");
    check("  /dev/tty keeps our flags (no O_NONBLOCK)", p_fcntl((int)fd, P_F_GETFL) & P_O_NONBLOCK, 0);
    check("  write through /dev/tty", p_write((int)fd, "x", 1), 1);
    char c = 0;
    check("  reaches the master", t_read_timeout(p.master, &c, 1, PATIENCE_MS), 1);
    check("  as written", c, 'x');
    t_pty q;
    check("a second pair while we have one", t_open_pty(&q, 0), 0);
    check("  is not acquired", t_tcgetsid(q.slave), -ENOTTY);
    t_close_pty(&q);
    check("a non-leader child", u_fork_wait(non_leader_open, nullptr), 0);
    check("a child starting its own session", u_fork_wait(setsid_drops_ctty, nullptr), 0);

    long tty_nr = -1, tpgid = -1;
    check_true("/proc/self/stat", stat_tty(&tty_nr, &tpgid), "read or parse");
    // The low byte of the index sits below the major and the remaining bits go 12 places up: index
    // 256 leaves 0 in the low byte and adds 0x100000.
    check("  names the terminal's device", tty_nr, (long)((T_PTY_SLAVE_MAJOR << 8) | (p.index & 0xff) |
                                                         ((p.index & ~0xffu) << 12)));
    check("  and its foreground group", tpgid, me);

    // Asynchronous notification goes to the foreground group.
    check("FASYNC on", p_fcntl(p.slave, 4 /* F_SETFL */, P_O_RDWR | P_FASYNC), 0);
    // A negative owner stands for a process group: when our group is 42, F_GETOWN gives -42.
    check("  the owner is the foreground group", p_fcntl(p.slave, 9 /* F_GETOWN */), -me);
    p_fcntl(p.slave, 4 /* F_SETFL */, P_O_RDWR);
    p_close((int)fd);
    t_close_pty(&p);
    return end_child();
}

// --- stealing ----------------------------------------------------------------

const char *victim_name;

int steal_unprivileged(void *)
{
    u_setsid();
    long fd = p_open(victim_name, P_O_RDWR | T_O_NOCTTY);
    bool ok = u_expect("other session opens the slave", fd >= 0, 1);
    // Privilege is dropped after the open, so that -EPERM can only come from TIOCSCTTY.
    ok &= u_expect("unprivileged", u_setresuid(1000, 1000, 1000), 0);
    ok &= u_expect("  TIOCSCTTY 1 without privilege", t_setctty((int)fd, 1), -EPERM);
    return ok ? 0 : 1;
}

int steal_privileged(void *)
{
    long me = u_getpid();
    u_setsid();
    long fd = p_open(victim_name, P_O_RDWR | T_O_NOCTTY);
    bool ok = u_expect("other session opens the slave", fd >= 0, 1);
    // The polite request has to come before the theft. Even root is refused with 0, but once the
    // terminal is stolen it would be the caller's own and the same call would succeed.
    ok &= u_expect("  TIOCSCTTY 0 on another session's terminal", t_setctty((int)fd, 0), -EPERM);
    ok &= u_expect("  TIOCSCTTY 1 with privilege steals it", t_setctty((int)fd, 1), 0);
    ok &= u_expect("  it names the thief's session", t_tcgetsid((int)fd), me);
    ok &= u_expect("  and the thief's group", t_tcgetpgrp((int)fd), me);
    return ok ? 0 : 1;
}

int steal(void *)
{
    t_pty p;
    check_true("victim session with a terminal", session_with_pty(&p), "setsid or open");
    // The thieves are forked after this and find the name in their copy of memory. It points into
    // p, which lives until this function returns.
    victim_name = p.name;
    ignore(SIGHUP);
    check("unprivileged thief", u_fork_wait(steal_unprivileged, nullptr), 0);
    check("  victim keeps it", t_tcgetsid(p.slave), u_getpid());
    check("privileged thief", u_fork_wait(steal_privileged, nullptr), 0);
    // The thief has exited by now, and the terminal does not fall back to the session that lost
    // it.
    check("  victim lost /dev/tty", open_dev_tty(), -ENXIO);
    check("  TIOCGSID is no longer ours", t_tcgetsid(p.slave), -ENOTTY);
    t_close_pty(&p);
    return end_child();
}

// --- giving up ---------------------------------------------------------------

int member_notty(void *arg)
{
    // The descriptor travels inside the pointer argument and needs no storage of its own. It is
    // valid here because fork copies open files.
    int slave = (int)(long)arg;
    long fd = open_dev_tty();
    bool ok = u_expect("a member inherited the terminal", fd >= 0, 1);
    p_close((int)fd);
    ok &= u_expect("a member gives up the terminal", t_notty(slave), 0);
    ok &= u_expect("  its /dev/tty is gone", open_dev_tty(), -ENXIO);
    ok &= u_expect("  a second TIOCNOTTY", t_notty(slave), -ENOTTY);
    return ok ? 0 : 1;
}

int notty(void *)
{
    t_pty p;
    check_true("session with a terminal", session_with_pty(&p), "setsid or open");
    // These replace the SIG_IGN that session_with_pty installed; with SIGHUP ignored there would
    // be nothing to count.
    p_handle(SIGHUP, count_signal);
    p_handle(SIGCONT, count_signal);
    check("member child", u_fork_wait(member_notty, (void *)(long)p.slave), 0);
    check("  the leader keeps it", t_tcgetsid(p.slave), u_getpid());
    // The leader is in the foreground group, so it would have been hit if a member's TIOCNOTTY
    // signalled that group as the leader's own does below.
    check("  no signal for a member's TIOCNOTTY", got_hup + got_cont, 0);
    check("the leader gives it up", t_notty(p.slave), 0);
    check("  the foreground group got SIGHUP", got_hup, 1);
    check("  and SIGCONT", got_cont, 1);
    check("  /dev/tty is gone", open_dev_tty(), -ENXIO);
    check("  TIOCNOTTY again", t_notty(p.slave), -ENOTTY);
    t_close_pty(&p);
    return end_child();
}

// --- foreground group --------------------------------------------------------

int pgrp(void *)
{
    t_pty p;
    check_true("session with a terminal", session_with_pty(&p), "setsid or open");
    long me = u_getpid();
    check("the leader's group is in the foreground", t_tcgetpgrp(p.slave), me);
    long g = sleeper();
    // The test program: another session (a process, which counts as a group).
    long foreign = u_getppid();
    // Filled from top to bottom, with the calls made on the way. The refused ones come first,
    // while our group is still in the foreground; the change to the child's group must precede the
    // two entries that read it back.
    struct {
        const char *name;
        long got, want;
    } cases[] = {
        { "TIOCSPGRP negative", t_tcsetpgrp(p.slave, -1), -EINVAL },
        { "TIOCSPGRP of no process", t_tcsetpgrp(p.slave, (int)NO_PID), -ESRCH },
        { "TIOCSPGRP of another session's group", t_tcsetpgrp(p.slave, (int)foreign), -EPERM },
        { "TIOCSPGRP from a bad pointer", t_ioctl(p.slave, TIOCSPGRP, (long)P_KADDR), -EFAULT },
        { "TIOCGPGRP to a bad pointer", t_ioctl(p.slave, TIOCGPGRP, (long)P_KADDR), -EFAULT },
        { "TIOCGSID to a bad pointer", t_ioctl(p.slave, TIOCGSID, (long)P_KADDR), -EFAULT },
        { "TIOCSPGRP of our child's group", t_tcsetpgrp(p.slave, (int)g), 0 },
        { "  TIOCGPGRP", t_tcgetpgrp(p.slave), g },
        { "  seen from the master", t_tcgetpgrp(p.master), g },
    };
    for (auto &c : cases)
        check(c.name, c.got, c.want);
    // Now in the background: what a shell does to take the terminal back.
    ignore(SIGTTOU);
    // With SIGTTOU at its default, a change of the foreground group from the background would be
    // held up instead of carried out.
    check("a background leader ignoring SIGTTOU takes it back", t_tcsetpgrp(p.slave, (int)me), 0);
    check("  TIOCGPGRP", t_tcgetpgrp(p.slave), me);
    default_action(SIGTTOU);
    kill_and_reap(g);
    t_close_pty(&p);
    return end_child();
}

// --- signal characters -------------------------------------------------------

int signal_chars(void *)
{
    t_pty p;
    check_true("session with a terminal", session_with_pty(&p), "setsid or open");
    // Our own group is orphaned (the parent is in another session): once
    // in the background we could not change the foreground without this.
    ignore(SIGTTOU);
    // One bystander serves all three cases. It is in the same session but outside the foreground,
    // so any signal that reached it would show as a change of state.
    long bg = sleeper();
    struct {
        const char *name;
        char ch;
        int sig;
        bool stops;
    } cases[] = {
        { "INTR kills the foreground group with SIGINT", CTRL_C, SIGINT, false },
        { "QUIT kills the foreground group with SIGQUIT", CTRL_BACKSLASH, SIGQUIT, false },
        { "SUSP stops the foreground group with SIGTSTP", CTRL_Z, SIGTSTP, true },
    };
    for (auto &c : cases) {
        long fg = sleeper();
        check("  foreground", t_tcsetpgrp(p.slave, (int)fg), 0);
        // Typed on the master, the character is turned into a signal by the slave's line
        // discipline and goes to the group just put in the foreground.
        check("  the character", p_write(p.master, &c.ch, 1), 1);
        int st = wait_state(fg, PATIENCE_MS);
        check_true(c.name, c.stops ? stopped_by(st, c.sig) : killed_by(st, c.sig), "wrong state");
        // A child that was killed as expected has already been reaped by wait_state. Only one that
        // is stopped, or whose state never came, is still there to be cleaned up.
        if (st < 0 || c.stops)
            kill_and_reap(fg);
        int bst = 0;
        // With WNOHANG a result of 0 means that the child exists and has nothing to report; its
        // pid would mean it stopped or died.
        check("  the background group is untouched", u_wait4(bg, &bst, WNOHANG | WUNTRACED, nullptr), 0);
        // The leader's own group is in the background too: still here.
    }
    kill_and_reap(bg);
    t_close_pty(&p);
    return end_child();
}

// --- background reads and writes ----------------------------------------------

int bg_slave;

// As in sleeper, both sides set the group so that it holds whichever runs first. The function's
// result becomes the exit status: 0 reads as wait status 0, and 1 as 256.
long bg_child(int (*fn)(void *))
{
    long pid = u_fork();
    if (pid == 0) {
        u_setpgid(0, 0);
        u_exit(fn(nullptr));
    }
    if (pid > 0)
        u_setpgid(pid, pid);
    return pid;
}

int bg_read(void *)
{
    char c;
    // The result is not looked at, because the process should stop inside the call. Should the
    // read return, the child exits with 0 and stopped_by rejects that.
    p_read(bg_slave, &c, 1);
    return 0;
}
int bg_write(void *)
{
    return p_write(bg_slave, "w", 1) == 1 ? 0 : 1;
}
int bg_write_ignoring(void *)
{
    ignore(SIGTTOU);
    return p_write(bg_slave, "w", 1) == 1 ? 0 : 1;
}
int bg_setattr(void *)
{
    // Writes back the settings it has just read, since what matters is the attempt to set them and
    // not a change.
    struct termios t;
    t_tcgetattr(bg_slave, &t);
    return t_tcsetattr(bg_slave, TCSANOW, &t) == 0 ? 0 : 1;
}
int bg_setattr_ignoring(void *)
{
    ignore(SIGTTOU);
    return bg_setattr(nullptr);
}

// Carries the answer of a process whose parent has gone, so that no exit status of its own can
// reach the test.
int orphan_pipe[2];

// The parent leaves at once: once it is gone, this group has no parent in
// the session.
int orphan_setattr(void *)
{
    long parent = u_getpid();
    long pid = u_fork();
    if (pid != 0)
        return 0;
    // A group apart from the parent's, so that once the parent is gone nothing in it has a parent
    // elsewhere in the session.
    u_setpgid(0, 0);
    // A new parent pid is the sign that the old parent has exited. Until then the group is not
    // orphaned and the settings change would stop it with SIGTTOU.
    for (int i = 0; i < PATIENCE_MS / 10 && u_getppid() == parent; i++)
        p_sleep_ms(10);
    struct termios t;
    t_tcgetattr(bg_slave, &t);
    long r = t_tcsetattr(bg_slave, TCSANOW, &t);
    // The raw result goes through the pipe, because the test wants to see -EIO itself and an exit
    // status could not hold it.
    p_write(orphan_pipe[1], &r, sizeof(r));
    u_exit(0);
}

int background_io(void *)
{
    t_pty p;
    check_true("session with a terminal", session_with_pty(&p), "setsid or open");
    bg_slave = p.slave;
    long fg = sleeper();
    // From here on the leader and the helpers made by bg_child are all in the background. The
    // helpers' groups are not orphaned, since the leader is their parent in the same session, so
    // they can be stopped.
    check("a child group in the foreground", t_tcsetpgrp(p.slave, (int)fg), 0);

    long pid = bg_child(bg_read);
    check_true("a background read stops with SIGTTIN", stopped_by(wait_state(pid, PATIENCE_MS), SIGTTIN),
               "not stopped");
    kill_and_reap(pid);

    pid = bg_child(bg_write);
    check("a background write without TOSTOP goes through", wait_state(pid, PATIENCE_MS), 0);
    char buf[8];
    // Takes the byte off the master so that it does not mix with what later helpers write.
    check("  the master reads it", t_read_timeout(p.master, buf, sizeof(buf), PATIENCE_MS), 1);

    // The leader is in the background as well: it changes the settings
    // with SIGTTOU ignored, as shells do.
    ignore(SIGTTOU);
    struct termios t;
    t_tcgetattr(p.slave, &t);
    t.c_lflag |= TOSTOP;
    check("TOSTOP set from the background while ignoring SIGTTOU", t_tcsetattr(p.slave, TCSANOW, &t), 0);
    // Must be undone before the helpers are forked: they inherit the disposition, and with SIGTTOU
    // ignored the cases that should stop would go through.
    default_action(SIGTTOU);

    struct {
        const char *name;
        int (*fn)(void *);
        bool stops;
    } cases[] = {
        { "a background write with TOSTOP stops with SIGTTOU", bg_write, true },
        { "  unless SIGTTOU is ignored", bg_write_ignoring, false },
        { "a background settings change stops with SIGTTOU", bg_setattr, true },
        { "  unless SIGTTOU is ignored", bg_setattr_ignoring, false },
    };
    for (auto &c : cases) {
        pid = bg_child(c.fn);
        int st = wait_state(pid, PATIENCE_MS);
        if (c.stops) {
            check_true(c.name, stopped_by(st, SIGTTOU), "not stopped by SIGTTOU");
            kill_and_reap(pid);
        } else {
            check(c.name, st, 0);
        }
    }
    // Clears away the byte from the helper that ignored SIGTTOU, the one write in the table that
    // gets through.
    t_read_timeout(p.master, buf, sizeof(buf), 200);

    check("pipe", p_pipe(orphan_pipe), 0);
    pid = bg_child(orphan_setattr);
    wait_state(pid, PATIENCE_MS);
    // Starts at a value other than -EIO, so a missing answer fails the check below as well.
    long r = 0;
    check("  orphan's answer", t_read_timeout(orphan_pipe[0], &r, sizeof(r), PATIENCE_MS), (long)sizeof(r));
    check("a settings change from an orphaned group", r, -EIO);

    kill_and_reap(fg);
    t_close_pty(&p);
    return end_child();
}

// --- hangup ------------------------------------------------------------------

int hangup(void *)
{
    t_pty p;
    check_true("session with a terminal", session_with_pty(&p), "setsid or open");
    p_handle(SIGHUP, count_signal);
    p_handle(SIGCONT, count_signal);
    // A second open file on the same terminal, to show that a hangup cuts off files opened through
    // /dev/tty and not just those opened by the slave's name.
    long dev_tty = open_dev_tty();
    check_true("/dev/tty opens", dev_tty >= 0, "open failed");
    check("TIOCVHANGUP", t_ioctl(p.slave, TIOCVHANGUP), 0);
    check("  the leader got SIGHUP", got_hup, 1);
    check("  and SIGCONT", got_cont, 1);
    char c;
    struct termios t;
    int pg = 0;
    // POLLHUP is not asked for and needs no asking: poll reports it in revents whenever it
    // applies.
    struct pollfd pfd = { p.slave, POLLIN | POLLOUT, 0 };
    struct {
        const char *name;
        long got, want;
    } after[] = {
        { "  read of the old file: end of file", p_read(p.slave, &c, 1), 0 },
        { "  write of the old file", p_write(p.slave, "x", 1), -EIO },
        { "  read of the /dev/tty file: end of file", p_read((int)dev_tty, &c, 1), 0 },
        { "  TIOCSPGRP on the old file", t_ioctlp(p.slave, TIOCSPGRP, &pg), -ENOTTY },
        { "  TCGETS on the old file", t_tcgetattr(p.slave, &t), -EIO },
        { "  poll of the old file", p_poll(&pfd, 1, 0), 1 },
        { "  /dev/tty after the hangup", open_dev_tty(), -ENXIO },
    };
    for (auto &a : after)
        check(a.name, a.got, a.want);
    check("  poll says hung up", pfd.revents & POLLHUP, POLLHUP);
    // The hangup killed the open files and not the line. The leader lost its terminal with it, so
    // an open without O_NOCTTY acquires the line afresh.
    long again = p_open(p.name, P_O_RDWR);
    check_true("the line opens again", again >= 0, "open failed");
    check("  settings work on the new file", t_tcgetattr((int)again, &t), 0);
    check("  the leader acquires it again", t_tcgetsid((int)again), u_getpid());
    // vhangup takes no descriptor and acts on the caller's controlling terminal, the one just
    // reopened, so the count goes from 1 to 2.
    check("vhangup of the controlling terminal", u_sys(__NR_vhangup), 0);
    check("  SIGHUP again", got_hup, 2);
    check("  /dev/tty is gone", open_dev_tty(), -ENXIO);
    p_close((int)again);
    p_close((int)dev_tty);
    t_close_pty(&p);
    return end_child();
}

// --- the leader's exit -------------------------------------------------------

int exit_pipe[2];
// Set before the fork. When true, the group member still holds the master after the leader is
// gone, so the hangup can only come from the leader's exit; when false, the last master closes
// with the leader.
bool fg_keeps_pair;

int leader_exits(void *)
{
    t_pty p;
    int ready[2];
    if (!session_with_pty(&p) || p_pipe(ready) < 0)
        return 1;
    long pid = u_fork();
    if (pid == 0) {
        u_setpgid(0, 0);
        // The SIG_IGN set in session_with_pty was inherited through fork. Left in place, the
        // member would sleep through the hangup and keep its pipe end open.
        default_action(SIGHUP);
        p_close(exit_pipe[0]);
        if (!fg_keeps_pair)
            t_close_pty(&p);
        // Tells the leader that the preparations are done. If the leader left earlier, the hangup
        // could arrive while SIGHUP was still ignored.
        p_write(ready[1], "r", 1);
        sleep_forever();
    }
    u_setpgid(pid, pid);
    // Done while the leader's own group is still in the foreground, so SIGTTOU plays no part here.
    t_tcsetpgrp(p.slave, (int)pid);
    p_close(exit_pipe[1]);
    // The foreground group outlives us only until our exit reaches it.
    char c;
    return t_read_timeout(ready[0], &c, 1, PATIENCE_MS) == 1 ? 0 : 1;
}

void leader_exit()
{
    const bool variants[] = { true, false };
    for (bool keep : variants) {
        fg_keeps_pair = keep;
        check("pipe", p_pipe(exit_pipe), 0);
        check("leader exits", u_fork_wait(leader_exits, nullptr), 0);
        // With the leader gone and this copy closed, the member holds the last write end. While
        // any other copy was open, its death would give no end of file.
        p_close(exit_pipe[1]);
        char c;
        // Nothing is ever written to this pipe. A result of 0 is the end of file caused by the
        // member's death; a member that survived would let the wait run out.
        check(keep ? "the leader's exit hangs up the foreground group (pair still open)"
                   : "the leader's exit hangs up the foreground group (pair closed)",
              t_read_timeout(exit_pipe[0], &c, 1, PATIENCE_MS), 0);
        p_close(exit_pipe[0]);
        // The orphaned group member comes back to us (a subreaper): once
        // reaped it holds no terminal, and /dev/pts can be unmounted. Its
        // pipe end may close before its terminal does.
        int status;
        // Waits for any child, as the member's pid was known only to the leader that has exited.
        check_true("the hung-up member reaped", u_wait4(-1, &status, 0, nullptr) > 0, "no child");
    }
}

// --- settings ----------------------------------------------------------------

int lock_unprivileged(void *arg)
{
    int fd = (int)(long)arg;
    struct termios lk = {};
    bool ok = u_expect("unprivileged", u_setresuid(1000, 1000, 1000), 0);
    // The descriptor was opened by the privileged parent, so what is refused is the command and
    // not access to the terminal.
    ok &= u_expect("  TIOCSLCKTRMIOS without privilege", t_ioctlp(fd, TIOCSLCKTRMIOS, &lk), -EPERM);
    return ok ? 0 : 1;
}

int settings(void *)
{
    t_pty p;
    check("pair", t_open_pty(&p, T_O_NOCTTY), 0);
    struct termios s, m;
    check("TCGETS", t_tcgetattr(p.slave, &s), 0);
    check("  canonical with echo and signals", s.c_lflag & (ICANON | ECHO | ISIG), ICANON | ECHO | ISIG);
    check("  38400", t_cfgetospeed(&s), B38400);
    check("  INTR is ^C", s.c_cc[VINTR], 3);
    check("TCGETS on the master", t_tcgetattr(p.master, &m), 0);
    check("  gives the slave's", u_memcmp(&s, &m, sizeof(s)), 0);

    // The 18-byte form replaces the low halves only.
    s.c_cflag = (s.c_cflag & ~(tcflag_t)CIBAUD) | ((tcflag_t)B9600 << IBSHIFT);
    check("TCSETS with an input speed", t_ioctlp(p.slave, TCSETS, &s), 0);
    struct termio o;
    check("TCGETA", t_ioctlp(p.slave, TCGETA, &o), 0);
    check("  low half of c_lflag", o.c_lflag, (long)(s.c_lflag & 0xffff));
    o.c_lflag &= (unsigned short)~ECHO;
    o.c_cc[VERASE] = 0x08;
    check("TCSETA", t_ioctlp(p.slave, TCSETA, &o), 0);
    struct termios after;
    t_tcgetattr(p.slave, &after);
    check("  keeps the high half of c_cflag", after.c_cflag & CIBAUD, (long)B9600 << IBSHIFT);
    check("  takes ECHO off", after.c_lflag & ECHO, 0);
    check("  takes ERASE", after.c_cc[VERASE], 0x08);
    // The short form has room for eight control characters. VERASE is among them and changes;
    // VEOL2 lies beyond them and must keep its value.
    check("  leaves characters past the eighth", after.c_cc[VEOL2], s.c_cc[VEOL2]);
    check("  input speed decoded", t_cfgetispeed(&after), B9600);

    // Exact speeds in the 44-byte form.
    struct termios2 t2;
    check("TCGETS2", t_tcgetattr2(p.slave, &t2), 0);
    check("  input speed", t2.c_ispeed, 9600);
    check("  output speed", t2.c_ospeed, 38400);
    // BOTHER in a speed field means that the rate is the plain number in c_ospeed or c_ispeed.
    // 100000 has no code of its own, so it can only come back if the number itself was stored.
    t2.c_cflag = (t2.c_cflag & ~(tcflag_t)(CBAUD | CIBAUD)) | BOTHER | ((tcflag_t)BOTHER << IBSHIFT);
    t2.c_ispeed = t2.c_ospeed = 100000;
    check("TCSETS2 with an exact rate", t_tcsetattr2(p.slave, &t2), 0);
    struct termios2 r2;
    t_tcgetattr2(p.slave, &r2);
    check("  c_ospeed", r2.c_ospeed, 100000);
    check("  c_ispeed", r2.c_ispeed, 100000);
    check("  the field says exact", r2.c_cflag & CBAUD, BOTHER);
    struct termios s36;
    t_tcgetattr(p.slave, &s36);
    // This form has the BOTHER code but no place for a rate, so the kernel has to keep the 100000
    // it already knows.
    check("TCSETS (36 bytes) with the exact field", t_ioctlp(p.slave, TCSETS, &s36), 0);
    t_tcgetattr2(p.slave, &r2);
    check("  keeps the exact rate", r2.c_ospeed, 100000);
    t_cfsetospeed(&s36, B115200);
    // B0 as input speed stands for the same speed as the output, hence 115200 for both below.
    t_cfsetispeed(&s36, B0);
    check("TCSETS with 115200", t_ioctlp(p.slave, TCSETS, &s36), 0);
    t_tcgetattr2(p.slave, &r2);
    check("  c_ospeed follows the code", r2.c_ospeed, 115200);
    check("  c_ispeed follows the output", r2.c_ispeed, 115200);

    // Locked bits and characters.
    struct termios lk = {};
    lk.c_lflag = ECHO;
    lk.c_cc[VINTR] = 1;
    struct termios cur;
    t_tcgetattr(p.slave, &cur);
    cur.c_lflag |= ECHO;
    // ECHO is turned on first, since TCSETA switched it off above. A lock freezes a bit at its
    // present value and does not set it.
    t_tcsetattr(p.slave, TCSANOW, &cur);
    check("TIOCSLCKTRMIOS", t_ioctlp(p.slave, TIOCSLCKTRMIOS, &lk), 0);
    struct termios got_lk;
    check("TIOCGLCKTRMIOS", t_ioctlp(p.slave, TIOCGLCKTRMIOS, &got_lk), 0);
    check("  reads the lock back", u_memcmp(&got_lk, &lk, sizeof(lk)), 0);
    check("unprivileged child", u_fork_wait(lock_unprivileged, (void *)(long)p.slave), 0);
    // One locked and one unlocked item of each kind change in a single call. The call reports
    // success and quietly leaves the locked ones as they were: INTR stays 3 while QUIT becomes 6.
    cur.c_lflag &= ~(tcflag_t)(ECHO | ECHOK);
    cur.c_cc[VINTR] = 5;
    cur.c_cc[VQUIT] = 6;
    check("TCSETS against the lock", t_tcsetattr(p.slave, TCSANOW, &cur), 0);
    t_tcgetattr(p.slave, &after);
    check("  a locked bit survives", after.c_lflag & ECHO, ECHO);
    check("  an unlocked bit changes", after.c_lflag & ECHOK, 0);
    check("  a locked character survives", after.c_cc[VINTR], 3);
    check("  an unlocked character changes", after.c_cc[VQUIT], 6);
    lk = {};
    check("unlock", t_ioctlp(p.slave, TIOCSLCKTRMIOS, &lk), 0);

    int on = 1, val = -1;
    check("TIOCSSOFTCAR on", t_ioctlp(p.slave, TIOCSSOFTCAR, &on), 0);
    check("  TIOCGSOFTCAR", t_ioctlp(p.slave, TIOCGSOFTCAR, &val), 0);
    check("  is on", val, 1);
    on = 0;
    check("TIOCSSOFTCAR off", t_ioctlp(p.slave, TIOCSSOFTCAR, &on), 0);
    t_ioctlp(p.slave, TIOCGSOFTCAR, &val);
    check("  is off", val, 0);
    struct termiox x;
    check("TCGETX without extended settings", t_ioctlp(p.slave, TCGETX, &x), -EINVAL);
    check("TCSETX without extended settings", t_ioctlp(p.slave, TCSETX, &x), -EINVAL);

    struct {
        const char *name;
        unsigned cmd;
    } faults[] = {
        { "TCGETS", TCGETS }, { "TCSETS", TCSETS }, { "TCSETSW", TCSETSW },
        { "TCSETSF", TCSETSF }, { "TCGETA", TCGETA }, { "TCSETA", TCSETA },
        { "TCGETS2", TCGETS2 }, { "TCSETS2", TCSETS2 }, { "TIOCGLCKTRMIOS", TIOCGLCKTRMIOS },
        { "TIOCSLCKTRMIOS", TIOCSLCKTRMIOS }, { "TIOCGSOFTCAR", TIOCGSOFTCAR },
        { "TIOCSSOFTCAR", TIOCSSOFTCAR },
    };
    for (auto &f : faults) {
        // The command's name goes out first and the name given to check completes it.
        u_puts(f.name);
        check(" with kernel memory on the slave", t_ioctl(p.slave, f.cmd, (long)P_KADDR), -EFAULT);
        u_puts(f.name);
        // Settings commands on the master act on the slave's settings, so this side has to cope
        // with a bad pointer too.
        check(" with kernel memory on the master", t_ioctl(p.master, f.cmd, (long)P_KADDR), -EFAULT);
    }
    t_close_pty(&p);
    return end_child();
}

// --- flow control and flushing --------------------------------------------------

int flow_and_flush(void *)
{
    t_pty p;
    check("pair", t_open_pty(&p, T_O_NOCTTY), 0);
    struct {
        const char *name;
        unsigned cmd;
        long arg, want;
    } bad[] = {
        { "TCFLSH 3", TCFLSH, 3, -EINVAL },   { "TCFLSH -1", TCFLSH, -1, -EINVAL },
        { "TCXONC 4", TCXONC, 4, -EINVAL },   { "TCXONC -1", TCXONC, -1, -EINVAL },
        { "TCSBRK 1 drains", TCSBRK, 1, 0 },  { "TCSBRK 0 without a break", TCSBRK, 0, 0 },
        { "TCFLSH output", TCFLSH, TCOFLUSH, 0 },
    };
    for (auto &b : bad)
        check(b.name, t_ioctl(p.slave, b.cmd, b.arg), b.want);

    char buf[16];
    // TCIOFF asks the other side to pause by sending it the STOP character, which is why it turns
    // up as data on the master.
    check("TCIOFF", t_tcflow(p.slave, TCIOFF), 0);
    check("  the master reads STOP", t_read_timeout(p.master, buf, sizeof(buf), PATIENCE_MS), 1);
    check("  0x13", buf[0], 0x13);
    check("TCION", t_tcflow(p.slave, TCION), 0);
    check("  the master reads START", t_read_timeout(p.master, buf, sizeof(buf), PATIENCE_MS), 1);
    check("  0x11", buf[0], 0x11);
    struct termios t;
    t_tcgetattr(p.slave, &t);
    // A control character of 0 is switched off, so TCIOFF still succeeds but has nothing to send.
    t.c_cc[VSTOP] = 0;
    t_tcsetattr(p.slave, TCSANOW, &t);
    check("TCIOFF with STOP disabled", t_tcflow(p.slave, TCIOFF), 0);
    check("  sends nothing", t_read_timeout(p.master, buf, sizeof(buf), 200), -EAGAIN);
    t.c_cc[VSTOP] = 0x13;
    t.c_oflag &= ~(tcflag_t)OPOST;
    // Input without echo, byte by byte: a byte typed after STOP shows when
    // the STOP has been seen.
    t.c_lflag &= ~(tcflag_t)(ECHO | ICANON);
    t_tcsetattr(p.slave, TCSANOW, &t);

    // Output stopped twice by command restarts with one TCOON.
    long fl = p_fcntl(p.slave, P_F_GETFL);
    // A blocking write to stopped output could wait forever, as the same process has to restart
    // it.
    p_fcntl(p.slave, 4 /* F_SETFL */, fl | P_O_NONBLOCK);
    check("TCOOFF", t_tcflow(p.slave, TCOOFF), 0);
    // The stop is a state and not a count: two stops need a single TCOON.
    check("TCOOFF again", t_tcflow(p.slave, TCOOFF), 0);
    long w = p_write(p.slave, "ab", 2);
    check("  a write gets nothing to the master", t_read_timeout(p.master, buf, sizeof(buf), 300), -EAGAIN);
    check("TCOON", t_tcflow(p.slave, TCOON), 0);
    // While stopped, the write may have been refused or taken and held back. It is repeated only
    // if refused, so exactly two bytes arrive in both cases.
    if (w < 0)
        p_write(p.slave, "ab", 2);
    check("  output flows again", t_read_timeout(p.master, buf, sizeof(buf), PATIENCE_MS), 2);
    // Output stopped by the STOP character is not restarted by TCOON.
    check("STOP typed", p_write(p.master, "\x13x", 2), 2);
    check("  seen", wait_readable(p.slave, 1), 1);
    // Just one byte is there to read, because the STOP itself was consumed by flow control.
    check("  the byte after it", p_read(p.slave, buf, sizeof(buf)), 1);
    // The command succeeds but lifts only a stop made by TCOOFF. Output held by the STOP character
    // waits for START.
    check("TCOON after STOP typed", t_tcflow(p.slave, TCOON), 0);
    w = p_write(p.slave, "cd", 2);
    check("  still stopped", t_read_timeout(p.master, buf, sizeof(buf), 300), -EAGAIN);
    check("START typed", p_write(p.master, "\x11y", 2), 2);
    check("  seen", wait_readable(p.slave, 1), 1);
    check("  the byte after it", p_read(p.slave, buf, sizeof(buf)), 1);
    if (w < 0)
        p_write(p.slave, "cd", 2);
    check("  output flows again", t_read_timeout(p.master, buf, sizeof(buf), PATIENCE_MS), 2);
    p_fcntl(p.slave, 4 /* F_SETFL */, fl);

    // Input flushes.
    check("raw mode", t_makeraw(p.slave), 0);
    check("typed", p_write(p.master, "abc", 3), 3);
    // All three bytes must have arrived before the flush. One still on its way would land
    // afterwards and make the empty check fail.
    check("  readable", wait_readable(p.slave, 3), 3);
    check("TCFLSH input", t_tcflush(p.slave, TCIFLUSH), 0);
    check("  empty", wait_readable(p.slave, 0), 0);
    check("typed", p_write(p.master, "abc", 3), 3);
    check("  readable", wait_readable(p.slave, 3), 3);
    t_tcgetattr(p.slave, &t);
    // The settings were read a line earlier and go back unchanged, so the input disappears because
    // of the flush alone.
    check("TCSETSF", t_ioctlp(p.slave, TCSETSF, &t), 0);
    check("  empty", wait_readable(p.slave, 0), 0);
    check("typed", p_write(p.master, "abc", 3), 3);
    check("  readable", wait_readable(p.slave, 3), 3);
    // TCSETSW waits for output to drain and, unlike TCSETSF, leaves unread input in place.
    check("TCSETSW keeps input", t_ioctlp(p.slave, TCSETSW, &t), 0);
    check("  still readable", wait_readable(p.slave, 3), 3);
    t_close_pty(&p);
    return end_child();
}

// Children judge themselves alone: they start with a clean verdict.
int run_scenario(void *fn)
{
    all_ok = true;
    // u_fork_wait passes on a single pointer, so the scenario's function travels in it and is cast
    // back here.
    return ((int (*)(void *))fn)(nullptr);
}

} // namespace

int main(int, char **, char **)
{
    // Mounted here are unmounted at the end: later programs see the tree
    // they always saw.
    long dev = t_mount_fs_fresh("/dev", "devtmpfs");
    // Comes after /dev, because its mount point lies inside that tree.
    long pts = t_mount_fs_fresh("/dev/pts", "devpts");
    long proc = t_mount_fs_fresh("/proc", "proc");
    check_true("/dev, /dev/pts and /proc mounted", dev >= 0 && pts >= 0 && proc >= 0, "mount failed");
    struct {
        const char *name;
        int (*fn)(void *);
    } scenarios[] = {
        { "no controlling terminal, then TIOCSCTTY", no_ctty_then_tiocsctty },
        { "controlling terminal by open", ctty_by_open },
        { "stealing", steal },
        { "TIOCNOTTY", notty },
        { "foreground group", pgrp },
        { "signal characters", signal_chars },
        { "background reads and writes", background_io },
        { "hangup", hangup },
        { "settings", settings },
        { "flow control and flushing", flow_and_flush },
    };
    for (auto &s : scenarios)
        check(s.name, u_fork_wait(run_scenario, (void *)s.fn), 0);
    // Set after the scenarios, so the orphan from background_io is not handed to this process.
    // Otherwise the wait for any child in leader_exit might collect the wrong one.
    check("subreaper", u_sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1), 0);
    leader_exit();
    // A result of 1 marks a mount made here; one that was already present is left alone. /dev/pts
    // is removed before /dev, since a tree with a mount inside it is busy.
    if (proc == 1)
        check("unmount /proc", t_umount("/proc"), 0);
    if (pts == 1)
        check("unmount /dev/pts", t_umount("/dev/pts"), 0);
    if (dev == 1)
        check("unmount /dev", t_umount("/dev"), 0);
    return all_ok ? 0 : 1;
}
