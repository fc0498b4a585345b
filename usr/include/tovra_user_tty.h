#pragma once
// Terminal helpers for the test programs: the settings records and command
// numbers, get/set wrappers, raw mode, and a pseudo-terminal pair opened on
// mounts of the program's own (/dev and /dev/pts).
#include <tovra_user_pipes.h>
#include <uapi/tovra/termbits.h>
#include <uapi/tovra/ioctls.h>

constexpr int T_O_NOCTTY = 0400;
constexpr int T_N_TTY = 0;           // the default line discipline
constexpr unsigned T_PTY_MASTER_MAJOR = 128, T_PTY_SLAVE_MAJOR = 136;

static inline long t_ioctl(int fd, unsigned cmd, long arg = 0) { return p_ioctl(fd, cmd, arg); }
static inline long t_ioctlp(int fd, unsigned cmd, const void *arg) { return p_ioctl(fd, cmd, (long)arg); }

// The settings of fd; 0 or -errno.
static inline long t_tcgetattr(int fd, struct termios *t) { return t_ioctlp(fd, TCGETS, t); }
// when: TCSANOW, TCSADRAIN or TCSAFLUSH.
static inline long t_tcsetattr(int fd, int when, const struct termios *t)
{
    if (when < TCSANOW || when > TCSAFLUSH)
        return -EINVAL;
    return t_ioctlp(fd, TCSETS + (unsigned)when, t);
}
static inline long t_tcgetattr2(int fd, struct termios2 *t) { return t_ioctlp(fd, TCGETS2, t); }
static inline long t_tcsetattr2(int fd, const struct termios2 *t) { return t_ioctlp(fd, TCSETS2, t); }

// No line editing, echo, signals or output processing; 8-bit characters;
// reads return as soon as one byte is there.
static inline void t_cfmakeraw(struct termios *t)
{
    t->c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t->c_oflag &= ~(tcflag_t)OPOST;
    t->c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
    t->c_cflag |= CS8;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}
static inline long t_makeraw(int fd)
{
    struct termios t;
    long r = t_tcgetattr(fd, &t);
    if (r < 0)
        return r;
    t_cfmakeraw(&t);
    return t_tcsetattr(fd, TCSANOW, &t);
}

static inline speed_t t_cfgetospeed(const struct termios *t) { return t->c_cflag & CBAUD; }
static inline speed_t t_cfgetispeed(const struct termios *t)
{
    speed_t in = (t->c_cflag & CIBAUD) >> IBSHIFT;
    return in ? in : t_cfgetospeed(t);
}
// code: one of the B* values; -EINVAL for anything else.
static inline long t_cfsetospeed(struct termios *t, speed_t code)
{
    if (code & ~(speed_t)CBAUD)
        return -EINVAL;
    t->c_cflag = (t->c_cflag & ~(tcflag_t)CBAUD) | code;
    return 0;
}
static inline long t_cfsetispeed(struct termios *t, speed_t code)
{
    if (code & ~(speed_t)CBAUD)
        return -EINVAL;
    t->c_cflag = (t->c_cflag & ~(tcflag_t)CIBAUD) | (code << IBSHIFT);
    return 0;
}

static inline long t_tcdrain(int fd) { return t_ioctl(fd, TCSBRK, 1); }
static inline long t_tcflush(int fd, int selector) { return t_ioctl(fd, TCFLSH, selector); }
static inline long t_tcflow(int fd, int action) { return t_ioctl(fd, TCXONC, action); }
static inline long t_tcgetpgrp(int fd)
{
    int pgrp = 0;
    long r = t_ioctlp(fd, TIOCGPGRP, &pgrp);
    return r < 0 ? r : pgrp;
}
static inline long t_tcsetpgrp(int fd, int pgrp) { return t_ioctlp(fd, TIOCSPGRP, &pgrp); }
static inline long t_tcgetsid(int fd)
{
    int sid = 0;
    long r = t_ioctlp(fd, TIOCGSID, &sid);
    return r < 0 ? r : sid;
}
static inline long t_setctty(int fd, int steal = 0) { return t_ioctl(fd, TIOCSCTTY, steal); }
static inline long t_notty(int fd) { return t_ioctl(fd, TIOCNOTTY); }

// mkdir + mount, tolerating a directory or mount made by another program:
// 1 when this call mounted it, 0 when it was there, or -errno.
static inline long t_mount_fs_fresh(const char *dir, const char *type)
{
    long r = u_sys(__NR_mkdir, (long)dir, 0755);
    if (r < 0 && r != -EEXIST)
        return r;
    r = u_sys(__NR_mount, (long)type, (long)dir, (long)type, 0, 0);
    return r == -EBUSY ? 0 : r == 0 ? 1 : r;
}
// The same: 0 or -errno.
static inline long t_mount_fs(const char *dir, const char *type)
{
    long r = t_mount_fs_fresh(dir, type);
    return r < 0 ? r : 0;
}
// /dev (devtmpfs) and /dev/pts (devpts); 0 or the first error.
static inline long t_mount_dev()
{
    long r = t_mount_fs("/dev", "devtmpfs");
    if (r >= 0)
        r = t_mount_fs("/dev/pts", "devpts");
    return r < 0 ? r : 0;
}
static inline long t_umount(const char *dir) { return u_sys(__NR_umount2, (long)dir, 0); }

// "/dev/pts/<n>" into buf (at least 24 bytes).
static inline void t_pts_name(char *buf, unsigned n)
{
    const char *pre = "/dev/pts/";
    size_t i = 0;
    for (; pre[i]; i++)
        buf[i] = pre[i];
    char digits[12];
    int d = 0;
    do {
        digits[d++] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    while (d)
        buf[i++] = digits[--d];
    buf[i] = '\0';
}

// A pseudo-terminal pair: the master opened O_RDWR|O_NOCTTY, unlocked; the
// slave opened O_RDWR | slave_flags (add T_O_NOCTTY to keep a session
// leader from acquiring it). Mounts /dev and /dev/pts first. 0 or -errno
// (nothing left open on failure).
struct t_pty {
    int master = -1, slave = -1;
    unsigned index = 0;
    char name[24] = {};
};
// Opens /dev/ptmx, unlocks the pair and opens its slave O_RDWR | slave_flags;
// /dev/ptmx and /dev/pts must be there.
static inline long t_open_pair(t_pty *p, int slave_flags = 0)
{
    long m = p_open("/dev/ptmx", P_O_RDWR | T_O_NOCTTY);
    if (m < 0)
        return m;
    int unlock = 0;
    unsigned n = 0;
    long r = t_ioctlp((int)m, TIOCSPTLCK, &unlock);
    if (r == 0)
        r = t_ioctlp((int)m, TIOCGPTN, &n);
    if (r < 0) {
        p_close((int)m);
        return r;
    }
    t_pty q;
    q.master = (int)m;
    q.index = n;
    t_pts_name(q.name, n);
    long s = p_open(q.name, P_O_RDWR | slave_flags);
    if (s < 0) {
        p_close((int)m);
        return s;
    }
    q.slave = (int)s;
    *p = q;
    return 0;
}
static inline long t_open_pty(t_pty *p, int slave_flags = 0)
{
    long r = t_mount_dev();
    return r < 0 ? r : t_open_pair(p, slave_flags);
}
static inline void t_close_pty(t_pty *p)
{
    if (p->slave >= 0)
        p_close(p->slave);
    if (p->master >= 0)
        p_close(p->master);
    p->slave = p->master = -1;
}

// How long a test waits for what must come (a byte through a flip buffer's
// worker, an echo, a signal): the bound only guards against a hang, so that
// no machine meets it however slow or loaded it is.
constexpr int T_PATIENCE_MS = 120000;

// Reads up to n bytes, waiting at most ms milliseconds in total (polling
// the descriptor): the count read, 0 at end of file, -EAGAIN on time-out.
static inline long t_read_timeout(int fd, void *buf, size_t n, int ms)
{
    struct pollfd pfd = { fd, POLLIN, 0 };
    long r = p_poll(&pfd, 1, ms);
    if (r < 0)
        return r;
    if (r == 0)
        return -EAGAIN;
    return p_read(fd, buf, n);
}
