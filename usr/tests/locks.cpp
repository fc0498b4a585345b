// Record locks and flock from processes: range merging and splitting (a
// table of cases read back from /proc/locks and probed with F_GETLK),
// contention between processes with deadlock detection, waiters woken by
// an unlock, waits cut short by signals or restarted, release on close and
// exit, a lock given back when another thread closed its descriptor during
// the wait, flock sharing, conversion and release with the last
// descriptor, bad requests, and the waiter lines of /proc/locks. Run with
// four CPUs too.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/file_lock.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>

P_DEFINE_RESTORER;

namespace {

const char *const PATH = "/tmp/locks_test";
const char *const PATH2 = "/tmp/locks_count";

constexpr long long EOF_END = -1;       // a range to the end of the file

long lk64(int fd, int cmd, short type, long long start, long long len, short whence = SEEK_SET)
{
    struct flock64 fl = {};
    fl.l_type = type;
    fl.l_whence = whence;
    fl.l_start = start;
    fl.l_len = len;
    return u_sys(__NR_fcntl64, fd, cmd, (long)&fl);
}

long setlk(int fd, short type, long long start, long long len, short whence = SEEK_SET)
{
    return lk64(fd, F_SETLK64, type, start, len, whence);
}

long setlkw(int fd, short type, long long start, long long len)
{
    return lk64(fd, F_SETLKW64, type, start, len);
}

long flock_call(int fd, unsigned cmd) { return u_sys(__NR_flock, fd, (long)cmd); }

unsigned long file_ino(int fd)
{
    struct stat64 st;
    if (u_sys(__NR_fstat64, fd, (long)&st))
        return 0;
    return (unsigned long)st.st_ino;
}

// ---- /proc/locks ------------------------------------------------------------------

char locks_text[16384];

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The next word of *p (at most n - 1 bytes); false at the end of the line.
bool next_word(const char **p, char *out, size_t n)
{
    const char *s = *p;
    while (is_space(*s))
        s++;
    if (*s == '\n' || *s == 0)
        return false;
    size_t i = 0;
    while (*s && !is_space(*s) && *s != '\n') {
        if (i + 1 < n)
            out[i++] = *s;
        s++;
    }
    out[i] = 0;
    *p = s;
    return true;
}

long long to_num(const char *s)
{
    bool neg = *s == '-';
    if (neg)
        s++;
    long long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return neg ? -v : v;
}

// The inode number ending "maj:min:ino".
unsigned long ino_of(const char *dev)
{
    const char *last = dev;
    for (const char *s = dev; *s; s++)
        if (*s == ':')
            last = s + 1;
    return (unsigned long)to_num(last);
}

struct lock_line {
    long long id;
    bool waiter;
    char kind[12], mode[12], type[8];
    long pid;
    unsigned long ino;
    long long start, end;       // end EOF_END for "EOF"
};

// The lines of /proc/locks about inode ino, in file order.
int read_locks(unsigned long ino, lock_line *out, int max)
{
    if (p_read_text("/proc/locks", locks_text, sizeof(locks_text)) < 0)
        return -1;
    int n = 0;
    const char *p = locks_text;
    while (*p) {
        lock_line l = {};
        char w[32];
        const char *q = p;
        bool ok = next_word(&q, w, sizeof(w));
        if (ok) {
            l.id = to_num(w);
            ok = next_word(&q, w, sizeof(w));
        }
        if (ok && w[0] == '-' && w[1] == '>') {
            l.waiter = true;
            ok = next_word(&q, w, sizeof(w));
        }
        if (ok) {
            for (int i = 0; i < 11 && w[i]; i++)
                l.kind[i] = w[i];
            ok = next_word(&q, l.mode, sizeof(l.mode)) && next_word(&q, l.type, sizeof(l.type)) &&
                 next_word(&q, w, sizeof(w));
        }
        if (ok) {
            l.pid = (long)to_num(w);
            ok = next_word(&q, w, sizeof(w));
        }
        if (ok) {
            l.ino = ino_of(w);
            ok = next_word(&q, w, sizeof(w));
        }
        if (ok) {
            l.start = to_num(w);
            ok = next_word(&q, w, sizeof(w));
        }
        if (ok) {
            l.end = w[0] == 'E' ? EOF_END : to_num(w);
            if (l.ino == ino && n < max)
                out[n++] = l;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return n;
}

// The POSIX locks of pid on ino as "R0-4 W10-EOF", sorted by start.
void posix_ranges(unsigned long ino, long pid, char *out, size_t size)
{
    lock_line l[32];
    int n = read_locks(ino, l, 32);
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && l[j].start < l[j - 1].start; j--) {
            lock_line t = l[j];
            l[j] = l[j - 1];
            l[j - 1] = t;
        }
    size_t o = 0;
    auto put = [&](const char *s) {
        while (*s && o + 1 < size)
            out[o++] = *s++;
    };
    for (int i = 0; i < n; i++) {
        if (l[i].waiter || l[i].pid != pid || u_memcmp(l[i].kind, "POSIX", 6))
            continue;
        char num[24];
        if (o)
            put(" ");
        put(l[i].type[0] == 'W' ? "W" : "R");
        *u_put_decimal(num, (unsigned long)l[i].start) = 0;
        put(num);
        put("-");
        if (l[i].end == EOF_END) {
            put("EOF");
        } else {
            *u_put_decimal(num, (unsigned long)l[i].end) = 0;
            put(num);
        }
    }
    out[o] = 0;
}

bool str_eq(const char *a, const char *b)
{
    size_t n = u_strlen(a);
    return n == u_strlen(b) && !u_memcmp(a, b, n);
}

// ---- Ranges -----------------------------------------------------------------------

struct lock_op {
    short type;
    long long start, len;
    short whence;
};

struct range_case {
    const char *name;
    lock_op ops[4];
    int nops;
    const char *want;
};

constexpr short R = F_RDLCK, W = F_WRLCK, U = F_UNLCK;

const range_case range_cases[] = {
    { "two adjacent read locks merge", { { R, 0, 10, 0 }, { R, 10, 10, 0 } }, 2, "R0-19" },
    { "an unlock in the middle splits", { { R, 0, 10, 0 }, { R, 10, 10, 0 }, { U, 5, 10, 0 } }, 3,
      "R0-4 R15-19" },
    { "a read lock inside a write lock to EOF", { { W, 0, 0, 0 }, { R, 10, 10, 0 } }, 2,
      "W0-9 R10-19 W20-EOF" },
    { "a read lock over a read and a write lock", { { R, 0, 10, 0 }, { W, 20, 10, 0 }, { R, 5, 21, 0 } },
      3, "R0-25 W26-29" },
    { "a write lock bridges two", { { W, 0, 10, 0 }, { W, 20, 10, 0 }, { W, 10, 10, 0 } }, 3, "W0-29" },
    { "unlock of everything", { { W, 10, 10, 0 }, { U, 0, 0, 0 } }, 2, "" },
    { "unlock inside a lock to EOF", { { R, 0, 0, 0 }, { U, 100, 100, 0 } }, 2, "R0-99 R200-EOF" },
    { "conversion in place", { { W, 0, 10, 0 }, { R, 0, 10, 0 } }, 2, "R0-9" },
    { "a negative length ends before the start", { { W, 10, -5, 0 } }, 1, "W5-9" },
    { "from the current position", { { W, -10, 5, SEEK_CUR } }, 1, "W90-94" },
    { "from the end of the file", { { W, -10, 0, SEEK_END } }, 1, "W40-EOF" },
    { "a gap, then the byte that fills it", { { R, 0, 5, 0 }, { R, 6, 4, 0 }, { R, 5, 1, 0 } }, 3,
      "R0-9" },
    { "different types do not merge", { { R, 0, 10, 0 }, { W, 10, 10, 0 } }, 2, "R0-9 W10-19" },
    { "two holes", { { W, 0, 100, 0 }, { U, 10, 10, 0 }, { U, 30, 10, 0 } }, 3, "W0-9 W20-29 W40-99" },
    { "a write over several locks of both types",
      { { R, 0, 5, 0 }, { W, 10, 5, 0 }, { R, 20, 5, 0 }, { W, 2, 20, 0 } }, 4, "R0-1 W2-21 R22-24" },
};

struct probe_args {
    int fd;
    long parent;
};

// A child's view of the parent's locks after the split case: F_GETLK
// reports the first conflicting lock in both record sizes.
int probe_child(void *arg)
{
    auto *a = (probe_args *)arg;
    int bad = 0;
    struct flock64 fl = { F_WRLCK, SEEK_SET, 0, 0, 0 };
    if (u_sys(__NR_fcntl64, a->fd, F_GETLK64, (long)&fl) || fl.l_type != F_RDLCK || fl.l_start != 0 ||
        fl.l_len != 5 || fl.l_pid != a->parent || fl.l_whence != SEEK_SET)
        bad |= 1;
    fl = { F_RDLCK, SEEK_SET, 0, 0, 0 };
    if (u_sys(__NR_fcntl64, a->fd, F_GETLK64, (long)&fl) || fl.l_type != F_UNLCK)
        bad |= 2;
    fl = { F_WRLCK, SEEK_SET, 5, 10, 0 };
    if (u_sys(__NR_fcntl64, a->fd, F_GETLK64, (long)&fl) || fl.l_type != F_UNLCK)
        bad |= 4;
    struct flock f32 = { F_WRLCK, SEEK_SET, 10, 0, 0 };
    if (u_sys(__NR_fcntl64, a->fd, F_GETLK, (long)&f32) || f32.l_type != F_RDLCK || f32.l_start != 15 ||
        f32.l_len != 5 || f32.l_pid != a->parent)
        bad |= 8;
    // A lock the child may take between the parent's two.
    if (setlk(a->fd, F_WRLCK, 5, 10))
        bad |= 16;
    return bad;
}

// A child that takes the locks, says so and holds them until end_child.
int child_go_fd[64];

long hold_in_child(int fd, const lock_op *ops, int n)
{
    int ready[2], go[2];
    p_pipe(ready);
    p_pipe(go);
    long pid = u_fork();
    if (pid == 0) {
        for (int i = 0; i < n; i++)
            setlk(fd, ops[i].type, ops[i].start, ops[i].len, ops[i].whence);
        p_write(ready[1], "r", 1);
        char c;
        p_read(go[0], &c, 1);
        u_exit(0);
    }
    char c;
    p_read(ready[0], &c, 1);
    p_close(ready[0]);
    p_close(ready[1]);
    p_close(go[0]);
    child_go_fd[pid % 64] = go[1];
    return pid;
}

void end_child(long pid)
{
    int go = child_go_fd[pid % 64];
    p_write(go, "g", 1);
    p_close(go);
    u_reap(pid);
}

void ranges()
{
    int fd = (int)p_open(PATH, P_O_RDWR | P_O_CREAT, 0644);
    unsigned long ino = file_ino(fd);
    long me = u_getpid();
    char got[256];
    for (const range_case &c : range_cases) {
        setlk(fd, F_UNLCK, 0, 0);
        u_sys(__NR_ftruncate, fd, 50);
        p_lseek(fd, 100, SEEK_SET);
        bool ok = true;
        for (int i = 0; i < c.nops; i++)
            ok &= setlk(fd, c.ops[i].type, c.ops[i].start, c.ops[i].len, c.ops[i].whence) == 0;
        posix_ranges(ino, me, got, sizeof(got));
        check(c.name, ok && str_eq(got, c.want), got);
    }

    // The split case again, probed by another process.
    setlk(fd, F_UNLCK, 0, 0);
    setlk(fd, F_RDLCK, 0, 20);
    setlk(fd, F_UNLCK, 5, 10);
    probe_args a = { fd, me };
    expect("another process sees the split with F_GETLK", u_reap(u_fork_child(probe_child, &a)), 0);

    // Reports the 32-bit record cannot hold, from another process's locks.
    setlk(fd, F_UNLCK, 0, 0);
    static const lock_op high[] = { { R, 100, 0, 0 }, { W, 0x80000000LL, 10, 0 } };
    long child = hold_in_child(fd, high, 2);
    struct flock f32 = { F_RDLCK, SEEK_SET, 0, 0, 0 };
    expect("32-bit F_GETLK of a lock at 0x80000000", u_sys(__NR_fcntl64, fd, F_GETLK, (long)&f32),
           -EOVERFLOW);
    struct flock64 f64 = { F_RDLCK, SEEK_SET, 0, 0, 0 };
    long r = u_sys(__NR_fcntl64, fd, F_GETLK64, (long)&f64);
    check("64-bit F_GETLK reports it", r == 0 && f64.l_type == F_WRLCK && f64.l_start == 0x80000000LL &&
          f64.l_len == 10 && f64.l_pid == child, "record");
    f64 = { F_WRLCK, SEEK_SET, 0x90000000LL, 1, 0 };
    r = u_sys(__NR_fcntl64, fd, F_GETLK64, (long)&f64);
    check("a lock to EOF is reported with length 0", r == 0 && f64.l_type == F_RDLCK &&
          f64.l_start == 0x8000000aLL && f64.l_len == 0, "record");
    end_child(child);
    lock_line l[8];
    check("the child's locks went with it", read_locks(ino, l, 8) == 0, locks_text);

    static const lock_op to_eof[] = { { R, 100, 0, 0 } };
    child = hold_in_child(fd, to_eof, 1);
    struct flock f32b = { F_WRLCK, SEEK_SET, 200, 10, 0 };
    r = u_sys(__NR_fcntl64, fd, F_GETLK, (long)&f32b);
    check("32-bit F_GETLK of a lock to EOF has length 0",
          r == 0 && f32b.l_type == F_RDLCK && f32b.l_start == 100 && f32b.l_len == 0, "record");
    end_child(child);
    static const lock_op two_gib[] = { { W, 0, 0x80000000LL, 0 } };
    child = hold_in_child(fd, two_gib, 1);
    struct flock f32c = { F_RDLCK, SEEK_SET, 0, 1, 0 };
    expect("32-bit F_GETLK of 0 to 0x7fffffff: the length does not fit",
           u_sys(__NR_fcntl64, fd, F_GETLK, (long)&f32c), -EOVERFLOW);
    end_child(child);
    p_close(fd);
}

// ---- Bad requests -------------------------------------------------------------------

struct bad_case {
    const char *name;
    int cmd;
    short type, whence;
    long long start, len;
    bool readonly;
    long want;
};

const bad_case bad_cases[] = {
    { "whence 3", F_SETLK64, F_WRLCK, 3, 0, 1, false, -EINVAL },
    { "type 3", F_SETLK64, 3, SEEK_SET, 0, 1, false, -EINVAL },
    { "type -1", F_SETLK64, -1, SEEK_SET, 0, 1, false, -EINVAL },
    { "negative start", F_SETLK64, F_WRLCK, SEEK_SET, -1, 1, false, -EINVAL },
    { "negative length before 0", F_SETLK64, F_WRLCK, SEEK_SET, 5, -6, false, -EINVAL },
    { "64-bit end past the largest offset", F_SETLK64, F_WRLCK, SEEK_SET, 0x7fffffffffffffffLL, 2, false,
      -EOVERFLOW },
    { "64-bit start wrapping", F_SETLK64, F_WRLCK, SEEK_END, 0x7fffffffffffffffLL, 1, false, -EINVAL },
    { "32-bit end past 2^31", F_SETLK, F_WRLCK, SEEK_SET, 0x7fffffff, 2, false, -EOVERFLOW },
    { "write lock on a read-only descriptor", F_SETLK64, F_WRLCK, SEEK_SET, 0, 1, true, -EBADF },
    { "F_GETLK asking for unlock", F_GETLK64, F_UNLCK, SEEK_SET, 0, 1, false, -EINVAL },
    { "F_GETLK with a bad type", F_GETLK, 7, SEEK_SET, 0, 1, false, -EINVAL },
};

void bad_requests()
{
    int rw = (int)p_open(PATH, P_O_RDWR | P_O_CREAT, 0644);
    int ro = (int)p_open(PATH, P_O_RDONLY);
    int wo = (int)p_open(PATH, P_O_WRONLY);
    u_sys(__NR_ftruncate, rw, 10);
    for (const bad_case &c : bad_cases) {
        int fd = c.readonly ? ro : rw;
        long r;
        if (c.cmd == F_SETLK || c.cmd == F_GETLK) {
            struct flock fl = { c.type, c.whence, (int)c.start, (int)c.len, 0 };
            r = u_sys(__NR_fcntl64, fd, c.cmd, (long)&fl);
        } else {
            r = lk64(fd, c.cmd, c.type, c.start, c.len, c.whence);
        }
        expect(c.name, r, c.want);
    }
    expect("read lock on a write-only descriptor", setlk(wo, F_RDLCK, 0, 1), -EBADF);
    expect("unlock on a write-only descriptor", setlk(wo, F_UNLCK, 0, 1), 0);
    expect("F_GETLK64 through the 32-bit call", u_sys(__NR_fcntl, rw, F_GETLK64, 0), -EINVAL);
    expect("F_SETLK with a bad pointer", u_sys(__NR_fcntl64, rw, F_SETLK, (long)P_KADDR), -EFAULT);
    expect("F_GETLK64 with a bad pointer", u_sys(__NR_fcntl64, rw, F_GETLK64, 8), -EFAULT);
    expect("F_SETLK on a bad descriptor", setlk(999, F_WRLCK, 0, 1), -EBADF);
    int path = (int)p_open(PATH, 010000000 /* O_PATH */);
    expect("F_SETLK on a path-only descriptor", setlk(path, F_WRLCK, 0, 1), -EBADF);
    expect("flock on a path-only descriptor", flock_call(path, LOCK_EX), -EBADF);
    expect("flock with an unknown command", flock_call(rw, 3), -EINVAL);
    expect("flock with no command", flock_call(rw, LOCK_NB), -EINVAL);
    expect("flock on a bad descriptor", flock_call(999, LOCK_EX), -EBADF);
    expect("nothing was locked", setlk(rw, F_UNLCK, 0, 0), 0);
    p_close(path);
    p_close(wo);
    p_close(ro);
    p_close(rw);
}

// ---- Contention and deadlocks -----------------------------------------------------

// A child holding byte `hold` that then waits for byte `want`.
struct holder {
    int fd, ready_wr, go_rd;
    long long hold, want;
};

int hold_then_wait(void *arg)
{
    auto *h = (holder *)arg;
    if (setlk(h->fd, F_WRLCK, h->hold, 1))
        return 10;
    p_write(h->ready_wr, "r", 1);
    char c;
    p_read(h->go_rd, &c, 1);
    long r = setlkw(h->fd, F_WRLCK, h->want, 1);
    // The parent learns the result from the exit code: 0 got it, 35 deadlock.
    return r == 0 ? 0 : r == -EDEADLK ? 35 : 20;
}

void deadlock()
{
    int fd = (int)p_open(PATH, P_O_RDWR | P_O_CREAT, 0644);
    int ready[2], goa[2], gob[2];
    p_pipe(ready);
    p_pipe(goa);
    p_pipe(gob);
    holder a = { fd, ready[1], goa[0], 0, 1 };
    holder b = { fd, ready[1], gob[0], 1, 0 };
    long pa = u_fork_child(hold_then_wait, &a);
    long pb = u_fork_child(hold_then_wait, &b);
    char c;
    p_read(ready[0], &c, 1);
    p_read(ready[0], &c, 1);
    // A waits for B's byte; B then asks for A's: the second closes the cycle.
    p_write(goa[1], "g", 1);
    check("A sleeps waiting for B's byte", u_wait_asleep(pa), "A did not block");
    p_write(gob[1], "g", 1);
    int rb = u_reap(pb);
    expect("B gets EDEADLK and exits", rb, 35);
    // B's exit released its byte: A's wait ends with the lock.
    expect("A is woken by B's exit and gets the byte", u_reap(pa), 0);

    // Three processes in a ring: the third request is the one refused.
    holder c1 = { fd, ready[1], goa[0], 10, 11 };
    holder c2 = { fd, ready[1], gob[0], 11, 12 };
    int goc[2];
    p_pipe(goc);
    holder c3 = { fd, ready[1], goc[0], 12, 10 };
    long p1 = u_fork_child(hold_then_wait, &c1);
    long p2 = u_fork_child(hold_then_wait, &c2);
    long p3 = u_fork_child(hold_then_wait, &c3);
    for (int i = 0; i < 3; i++)
        p_read(ready[0], &c, 1);
    p_write(goa[1], "g", 1);
    u_wait_asleep(p1);
    p_write(gob[1], "g", 1);
    u_wait_asleep(p2);
    p_write(goc[1], "g", 1);
    expect("a cycle of three: the closing request gets EDEADLK", u_reap(p3), 35);
    expect("then the second gets its byte", u_reap(p2), 0);
    expect("then the first", u_reap(p1), 0);
    const int fds[] = { ready[0], ready[1], goa[0], goa[1], gob[0], gob[1], goc[0], goc[1] };
    for (int f : fds)
        p_close(f);
    p_close(fd);
}

// F_SETLKW woken by an unlock, and the waiter's line under its blocker.
int wait_for_range(void *arg)
{
    int fd = *(int *)arg;
    return setlkw(fd, F_RDLCK, 50, 10) == 0 ? 0 : 1;
}

void wake_on_unlock()
{
    int fd = (int)p_open(PATH, P_O_RDWR | P_O_CREAT, 0644);
    unsigned long ino = file_ino(fd);
    setlk(fd, F_WRLCK, 0, 100);
    long pid = u_fork_child(wait_for_range, &fd);
    check("the waiter sleeps", u_wait_asleep(pid), "did not block");
    lock_line l[8];
    int n = read_locks(ino, l, 8);
    bool listed = n == 2 && !l[0].waiter && l[1].waiter && l[0].id == l[1].id && l[1].pid == pid &&
                  l[1].start == 50 && l[1].end == 59 && l[1].type[0] == 'R';
    check("/proc/locks lists the waiter below its blocker with \" ->\"", listed, locks_text);
    // An unlock of a part the waiter does not need keeps it waiting; the
    // shrunk lock still blocks it.
    // The shrink wakes it; it finds the rest still locked and queues again.
    setlk(fd, F_UNLCK, 0, 10);
    bool again = false;
    for (int i = 0; i < 100000 && !again; i++) {
        again = read_locks(ino, l, 8) == 2 && l[1].waiter && l[0].start == 10;
        if (!again)
            u_sched_yield();
    }
    check("still waiting after an unlock of bytes it does not need", again, locks_text);
    setlk(fd, F_RDLCK, 40, 30);
    expect("a conversion to read lets the reader in", u_reap(pid), 0);
    setlk(fd, F_UNLCK, 0, 0);
    p_close(fd);
}

// ---- Signals --------------------------------------------------------------------------

volatile int signals_seen;
int handler_pipe = -1;
void on_usr1(int)
{
    signals_seen = signals_seen + 1;
    if (handler_pipe >= 0)
        p_write(handler_pipe, "h", 1);
}

struct sig_args {
    int fd;
    bool restart;
    int pipe_wr;
};

int interrupted_wait(void *arg)
{
    auto *a = (sig_args *)arg;
    handler_pipe = a->pipe_wr;
    p_handle(SIGUSR1, on_usr1, a->restart ? P_SA_RESTART : 0);
    long r = setlkw(a->fd, F_WRLCK, 0, 1);
    if (!a->restart)
        return r == -EINTR && signals_seen == 1 ? 0 : 1;
    return r == 0 && signals_seen == 1 ? 0 : 2;
}

void signals()
{
    int fd = (int)p_open(PATH, P_O_RDWR | P_O_CREAT, 0644);
    unsigned long ino = file_ino(fd);
    int hp[2];
    p_pipe(hp);
    setlk(fd, F_WRLCK, 0, 1);
    lock_line l[8];

    sig_args a = { fd, false, hp[1] };
    long pid = u_fork_child(interrupted_wait, &a);
    u_wait_asleep(pid);
    p_kill(pid, SIGUSR1);
    expect("a signal without SA_RESTART ends F_SETLKW with EINTR", u_reap(pid), 0);
    check("the interrupted request left no waiter", read_locks(ino, l, 8) == 1, locks_text);
    char c;
    p_read(hp[0], &c, 1);

    a.restart = true;
    pid = u_fork_child(interrupted_wait, &a);
    u_wait_asleep(pid);
    p_kill(pid, SIGUSR1);
    // The handler ran (its waiter was taken off before); the restarted
    // call queues again.
    p_read(hp[0], &c, 1);
    bool waiting = false;
    for (int i = 0; i < 100000 && !waiting; i++) {
        waiting = read_locks(ino, l, 8) == 2 && l[1].waiter && l[1].pid == pid;
        if (!waiting)
            u_sched_yield();
    }
    check("with SA_RESTART the wait resumes after the handler", waiting, locks_text);
    setlk(fd, F_UNLCK, 0, 1);
    expect("and ends with the lock once it is free", u_reap(pid), 0);
    p_close(hp[0]);
    p_close(hp[1]);
    p_close(fd);
}

// ---- Release on close and exit --------------------------------------------------------

int probe_byte_free(void *arg)
{
    int fd = *(int *)arg;
    struct flock64 fl = { F_WRLCK, SEEK_SET, 0, 1, 0 };
    if (u_sys(__NR_fcntl64, fd, F_GETLK64, (long)&fl))
        return 2;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

void release_on_close()
{
    int fd = (int)p_open(PATH, P_O_RDWR | P_O_CREAT, 0644);
    unsigned long ino = file_ino(fd);
    setlk(fd, F_WRLCK, 0, 1);
    expect("a child does not own its parent's lock", u_reap(u_fork_child(probe_byte_free, &fd)), 1);
    int dup = (int)u_sys(__NR_dup, fd);
    p_close(dup);
    // Any close of the file by the owner drops its locks, even through
    // another descriptor or another open of it.
    expect("closing a duplicate drops the lock", u_reap(u_fork_child(probe_byte_free, &fd)), 0);
    setlk(fd, F_WRLCK, 0, 1);
    int other = (int)p_open(PATH, P_O_RDONLY);
    p_close(other);
    expect("closing another open of the file drops it too", u_reap(u_fork_child(probe_byte_free, &fd)), 0);
    lock_line l[4];
    check("nothing left in /proc/locks", read_locks(ino, l, 4) == 0, locks_text);

    // Threads share the owner: a task sharing the descriptor table takes
    // the same bytes without waiting.
    setlk(fd, F_WRLCK, 0, 1);
    static int shared_fd;
    shared_fd = fd;
    long tid = u_spawn([](void *arg) -> int { return setlk(*(int *)arg, F_WRLCK, 0, 1) == 0 ? 0 : 1; },
                       &shared_fd, 0x400 /* CLONE_FILES */, nullptr);
    expect("a task sharing the descriptor table is the same owner", u_reap(tid), 0);
    p_close(fd);
}

// ---- A lock set while another thread closes its descriptor -------------------------

struct racing_lock {
    int fd;
};

int lock_to_end(void *arg)
{
    auto *a = (racing_lock *)arg;
    // Ten bytes from the end of the file: 100-109 while it is 100 long.
    return (int)-lk64(a->fd, F_SETLKW64, F_WRLCK, 0, 10, SEEK_END);
}

// The descriptor goes while the request waits; the lock it then gets is
// taken back over the bytes it locked, though the end it was measured
// from has moved meanwhile. A process that keeps the open file alive
// keeps the file's locks from going with it.
void close_while_waiting()
{
    int fd = (int)p_open(PATH, P_O_RDWR | P_O_CREAT, 0644);
    u_sys(__NR_ftruncate, fd, 100);
    int fd2 = (int)p_open(PATH, P_O_RDWR);
    unsigned long ino = file_ino(fd);
    long keeper = hold_in_child(fd, nullptr, 0);
    static const lock_op blocking[] = { { W, 100, 10, 0 } };
    long blocker = hold_in_child(fd, blocking, 1);
    static racing_lock a;
    a.fd = fd;
    long tid = u_spawn(lock_to_end, &a, 0x400 /* CLONE_FILES */, nullptr);
    check("the request waits for the child's bytes", u_wait_asleep(tid), "did not block");
    p_close(fd);
    u_sys(__NR_ftruncate, fd2, 200);
    end_child(blocker);
    expect("the waiter gets the bytes and gives them back", u_reap(tid), 0);
    // Another process sees the bytes free; /proc/locks lists nothing.
    long probe = u_fork();
    if (probe == 0) {
        struct flock64 fl = { F_WRLCK, SEEK_SET, 100, 10, 0 };
        long r = u_sys(__NR_fcntl64, fd2, F_GETLK64, (long)&fl);
        u_exit(r == 0 && fl.l_type == F_UNLCK ? 0 : 1);
    }
    expect("another process finds the bytes free", u_reap(probe), 0);
    lock_line l[4];
    check("no lock is left of the closed descriptor", read_locks(ino, l, 4) == 0, locks_text);
    end_child(keeper);
    p_close(fd2);
}

// ---- Mutual exclusion under load -----------------------------------------------------

constexpr int WORKERS = 4, ROUNDS = 200;

// Read, increment and write a counter under the lock: a lost update
// shows a hand-over that let two in.
int count_worker(void *)
{
    int fd = (int)p_open(PATH2, P_O_RDWR);
    if (fd < 0)
        return 3;
    for (int i = 0; i < ROUNDS; i++) {
        if (setlkw(fd, F_WRLCK, 0, 0))
            return 1;
        unsigned v = 0;
        p_pread(fd, &v, sizeof(v), 0);
        u_sched_yield();
        v++;
        p_pwrite(fd, &v, sizeof(v), 0);
        if (setlk(fd, F_UNLCK, 0, 0))
            return 2;
    }
    return 0;
}

void mutual_exclusion()
{
    int fd = (int)p_open(PATH2, P_O_RDWR | P_O_CREAT, 0644);
    unsigned zero = 0;
    p_pwrite(fd, &zero, sizeof(zero), 0);
    long pids[WORKERS];
    for (long &p : pids)
        p = u_fork_child(count_worker, nullptr);
    int bad = 0;
    for (long p : pids)
        bad |= u_reap(p);
    unsigned v = 0;
    p_pread(fd, &v, sizeof(v), 0);
    expect("every worker ends cleanly", bad, 0);
    expect("no update was lost under the lock", v, WORKERS * ROUNDS);
    p_close(fd);
    p_unlink(PATH2);
}

// ---- flock ------------------------------------------------------------------------------

int try_flock(void *arg)
{
    auto *cmd = (unsigned *)arg;
    int fd = (int)p_open(PATH, P_O_RDONLY);
    long r = flock_call(fd, *cmd);
    return r == 0 ? 0 : r == -EAGAIN ? 11 : 1;
}

// Drops the inherited descriptors first: they would hold the parent's
// open files, and with them its lock.
int flock_wait_ex(void *arg)
{
    for (const int *fd = (const int *)arg; *fd >= 0; fd++)
        p_close(*fd);
    int fd = (int)p_open(PATH, P_O_RDONLY);
    return flock_call(fd, LOCK_EX) == 0 ? 0 : 1;
}

void flocks()
{
    int a = (int)p_open(PATH, P_O_RDONLY | P_O_CREAT, 0644);
    int b = (int)p_open(PATH, P_O_RDONLY);
    unsigned long ino = file_ino(a);
    unsigned sh_nb = LOCK_SH | LOCK_NB, ex_nb = LOCK_EX | LOCK_NB;

    expect("shared through one open", flock_call(a, LOCK_SH), 0);
    expect("shared through another open", flock_call(b, sh_nb), 0);
    expect("exclusive refused while shared elsewhere", flock_call(b, ex_nb), -EAGAIN);
    // b's conversion dropped its shared lock first: not atomic.
    lock_line l[8];
    int n = read_locks(ino, l, 8);
    check("a refused conversion leaves only a's lock", n == 1 && !u_memcmp(l[0].kind, "FLOCK", 6), locks_text);
    expect("a converts to exclusive", flock_call(a, ex_nb), 0);
    expect("the same lock again is no change", flock_call(a, LOCK_EX), 0);
    expect("another process's shared request fails", u_reap(u_fork_child(try_flock, &sh_nb)), 11);
    // The same open file in a child: the lock is the open file's.
    long pid = u_fork();
    if (pid == 0)
        u_exit(flock_call(a, ex_nb) == 0 ? 0 : 1);
    expect("a child through the inherited open shares the lock", u_reap(pid), 0);

    // A waiter gets the lock once the last descriptor of the holder goes.
    int d = (int)u_sys(__NR_dup, a);
    const int inherited[] = { a, b, d, -1 };
    pid = u_fork_child(flock_wait_ex, (void *)inherited);
    check("the exclusive waiter sleeps", u_wait_asleep(pid), "did not block");
    p_close(a);
    n = read_locks(ino, l, 8);
    check("closing one of two descriptors keeps the lock", n == 2 && l[1].waiter, locks_text);
    p_close(d);
    expect("closing the last wakes the waiter with the lock", u_reap(pid), 0);
    check("its exit released it", read_locks(ino, l, 8) == 0, locks_text);

    expect("LOCK_UN without a lock", flock_call(b, LOCK_UN), 0);
    expect("shared again", flock_call(b, LOCK_SH), 0);
    expect("unlock", flock_call(b, LOCK_UN), 0);
    expect("exclusive by another process now", u_reap(u_fork_child(try_flock, &ex_nb)), 0);
    // flock and POSIX locks do not see each other.
    int rw = (int)p_open(PATH, P_O_RDWR);
    flock_call(b, LOCK_EX);
    expect("a POSIX lock beside an flock lock", setlk(rw, F_WRLCK, 0, 0), 0);
    p_close(rw);
    p_close(b);
    check("all released", read_locks(ino, l, 8) == 0, locks_text);
}


// ---- Mandatory locking -------------------------------------------------------------------

const char *const MAND_DIR = "/tmp/mand";
const char *const MAND_FILE = "/tmp/mand/f";

int mand_child(void *arg)
{
    (void)arg;
    int fd = (int)p_open(MAND_FILE, P_O_RDWR | P_O_NONBLOCK);
    char buf[4] = {};
    int bad = 0;
    if (p_pwrite(fd, "x", 1, 0) != -EAGAIN)
        bad |= 1;
    if (p_pread(fd, buf, 1, 5) != -EAGAIN)
        bad |= 2;
    if (p_pread(fd, buf, 1, 20) != 1)
        bad |= 4;
    if (u_sys(__NR_ftruncate, fd, 5) != -EAGAIN)
        bad |= 8;
    if (u_mmap2(0, 4096, 3, 1 /* MAP_SHARED */, fd, 0) != -EAGAIN)
        bad |= 16;
    // Without O_NONBLOCK a read waits for the lock.
    int wait_fd = (int)p_open(MAND_FILE, P_O_RDONLY);
    if (p_pread(wait_fd, buf, 1, 5) != 1)
        bad |= 32;
    return bad;
}

void mandatory()
{
    p_mkdir(MAND_DIR, 0755);
    if (u_sys(__NR_mount, (long)"none", (long)MAND_DIR, (long)"tmpfs", 0x40 /* MS_MANDLOCK */, 0)) {
        check("tmpfs mounted with mandatory locking", false, "mount");
        return;
    }
    int fd = (int)p_open(MAND_FILE, P_O_RDWR | P_O_CREAT, 0644);
    p_write(fd, "0123456789abcdefghijklmnopqrstuvwxyz", 36);
    u_sys(__NR_fchmod, fd, 02644);     // set-group-ID without group execute
    unsigned long ino = file_ino(fd);
    expect("write lock on bytes 0-9", setlk(fd, F_WRLCK, 0, 10), 0);
    lock_line l[4];
    check("/proc/locks calls it mandatory", read_locks(ino, l, 4) == 1 && !u_memcmp(l[0].mode, "MANDATORY", 10),
          locks_text);
    expect("the owner writes inside its lock", p_pwrite(fd, "Z", 1, 3), 1);
    long pid = u_fork_child(mand_child, nullptr);
    check("a reader without O_NONBLOCK waits", u_wait_asleep(pid), "did not block");
    setlk(fd, F_UNLCK, 0, 0);
    expect("others are held off while the lock lasts, and let in after", u_reap(pid), 0);
    p_close(fd);
    p_unlink(MAND_FILE);
    u_sys(__NR_umount2, (long)MAND_DIR, 0);
    p_rmdir(MAND_DIR);
}

} // namespace

int main(int, char **, char **)
{
    ranges();
    bad_requests();
    deadlock();
    wake_on_unlock();
    signals();
    release_on_close();
    close_while_waiting();
    mutual_exclusion();
    flocks();
    mandatory();
    p_unlink(PATH);
    return all_ok ? 0 : 1;
}
