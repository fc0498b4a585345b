// POSIX message queues: priorities, sizes and limits, blocking hand-over
// between processes, notification by signal and by netlink cookie, the
// mqueue file system (status line, creation and removal through a mount),
// the per-namespace queue limit for an ordinary user, and a new IPC
// namespace's own queues.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/mqueue.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/netlink.h>

namespace {

constexpr unsigned long CLONE_NEWIPC_FLAG = 0x08000000;
constexpr unsigned long CLONE_FILES_FLAG = 0x00000400;
// Octal, so 0x80. Together with P_O_CREAT it makes mq_open fail when the name already exists,
// instead of opening the queue that is there.
constexpr int EXCL = 0200;
constexpr int SIGEV_SIGNAL_ = 0, SIGEV_NONE_ = 1, SIGEV_THREAD_ = 2;

// Laid out as the kernel reads it for mq_notify. What sigev_signo and sigev_value mean depends on
// sigev_notify: a signal and its value for SIGEV_SIGNAL_, a socket descriptor and the cookie's
// address for SIGEV_THREAD_.
struct u_sigevent {
    long sigev_value;
    int sigev_signo;
    int sigev_notify;
    int pad[13];
};
// 4 + 4 + 4 + 13 * 4 = 64 holds only where long has 4 bytes, so a build with a wider long stops
// here.
static_assert(sizeof(u_sigevent) == 64);

// Like the wrappers below, hands back the raw result, a negative error number on failure, so the
// tests compare with -EEXIST and the like directly. mode and attr matter only when a queue is
// created; a null attr takes the default sizes.
long mq_open(const char *name, int oflag, int mode = 0600, const mq_attr *attr = nullptr)
{
    return u_sys(__NR_mq_open, (long)name, oflag, mode, (long)attr);
}
long mq_unlink(const char *name) { return u_sys(__NR_mq_unlink, (long)name); }
// abs is a point in time, not a duration. With null a blocking descriptor waits without end on a
// full queue, so a test that miscounts its messages hangs instead of failing.
long mq_send(long q, const char *buf, unsigned long len, unsigned prio, const p_timespec *abs = nullptr)
{
    return u_sys(__NR_mq_timedsend, q, (long)buf, (long)len, (long)prio, (long)abs);
}
long mq_receive(long q, char *buf, unsigned long len, unsigned *prio, const p_timespec *abs = nullptr)
{
    return u_sys(__NR_mq_timedreceive, q, (long)buf, (long)len, (long)prio, (long)abs);
}
// A null ev removes the caller's registration.
long mq_notify(long q, const u_sigevent *ev) { return u_sys(__NR_mq_notify, q, (long)ev); }
// A null n only reads the attributes, and a null o drops the old ones.
long mq_getsetattr(long q, const mq_attr *n, mq_attr *o) { return u_sys(__NR_mq_getsetattr, q, (long)n, (long)o); }

mq_attr attr_of(int maxmsg, int msgsize)
{
    mq_attr a = {};
    a.mq_maxmsg = maxmsg;
    a.mq_msgsize = msgsize;
    return a;
}

// Waits for the child and takes bits 8 to 15 of its wait status: an exit with 30 gives 0x1e00, and
// 0x1e00 >> 8 is 30.
int exit_status(long pid)
{
    int st = 0;
    u_wait4(pid, &st, 0, nullptr);
    return (st >> 8) & 0xff;
}

// One queue of 4 messages of at most 16 bytes serves the whole run, and each step counts on the
// number of messages the earlier ones left in it. A send or receive added in between shifts the
// later full and empty cases.
void priorities_and_limits()
{
    mq_attr a = attr_of(4, 16);
    long q = mq_open("prio", P_O_RDWR | P_O_CREAT | EXCL, 0600, &a);
    check("queue created", q >= 0, "mq_open failed");
    expect("O_EXCL on an existing queue: EEXIST", mq_open("prio", P_O_RDWR | P_O_CREAT | EXCL, 0600, &a), -EEXIST);
    expect("missing queue: ENOENT", mq_open("nosuch", P_O_RDWR), -ENOENT);
    expect("access mode 3: EINVAL", mq_open("prio", 3), -EINVAL);
    expect("name with a slash: refused", mq_open("a/b", P_O_RDWR | P_O_CREAT) < 0, 1);
    // The two messages of priority 5 differ only in their last letter, buf[5], which shows their
    // order. "nine" goes in last, so its coming out first can only be due to its priority.
    mq_send(q, "five-a", 6, 5);
    mq_send(q, "five-b", 6, 5);
    mq_send(q, "nine", 4, 9);
    char buf[32];
    unsigned prio = 0;
    expect("highest priority first", mq_receive(q, buf, 16, &prio), 4);
    expect("... priority 9", prio, 9);
    mq_receive(q, buf, 16, &prio);
    expect("then the first of priority 5", buf[5], 'a');
    mq_receive(q, buf, 16, &prio);
    expect("then the second", buf[5], 'b');
    expect("priority 32768: EINVAL", mq_send(q, "x", 1, 32768), -EINVAL);
    // This message stays queued while the next three calls are refused, so a receive with a
    // 15-byte buffer has something to take and cannot block. The receive after them empties the
    // queue again.
    expect("priority 32767 accepted", mq_send(q, "x", 1, 32767), 0);
    expect("buffer below mq_msgsize: EMSGSIZE", mq_receive(q, buf, 15, &prio), -EMSGSIZE);
    expect("message above mq_msgsize: EMSGSIZE", mq_send(q, buf, 17, 0), -EMSGSIZE);
    expect("unreadable message: EFAULT", mq_send(q, (const char *)0xc0000000, 4, 0), -EFAULT);
    mq_receive(q, buf, 16, &prio);

    mq_attr nb = {};
    nb.mq_flags = P_O_NONBLOCK;
    expect("flags other than O_NONBLOCK: EINVAL", ({ mq_attr bad = {}; bad.mq_flags = 1; mq_getsetattr(q, &bad, nullptr); }), -EINVAL);
    expect("set O_NONBLOCK", mq_getsetattr(q, &nb, nullptr), 0);
    mq_attr old;
    mq_getsetattr(q, nullptr, &old);
    expect("attributes: flags, maxmsg, msgsize", old.mq_flags == P_O_NONBLOCK && old.mq_maxmsg == 4 && old.mq_msgsize == 16, 1);
    expect("empty and non-blocking: EAGAIN", mq_receive(q, buf, 16, &prio), -EAGAIN);
    // Four messages reach mq_maxmsg, so the fifth send finds the queue full.
    for (int i = 0; i < 4; i++)
        mq_send(q, "f", 1, 0);
    expect("full and non-blocking: EAGAIN", mq_send(q, "f", 1, 0), -EAGAIN);
    mq_getsetattr(q, nullptr, &old);
    expect("mq_curmsgs", old.mq_curmsgs, 4);
    // Blocking mode has to come back first: with O_NONBLOCK set, the full queue would answer
    // -EAGAIN and the timeout would not count.
    nb.mq_flags = 0;
    mq_getsetattr(q, &nb, nullptr);
    // One second after the start of 1970, long gone, so the call that would have to wait returns
    // at once.
    p_timespec past = { 1, 0 };
    expect("full, timeout in the past: ETIMEDOUT", mq_send(q, "f", 1, 0, &past), -ETIMEDOUT);
    // Nanoseconds must stay below 1000000000, so this is the first value out of range.
    p_timespec bad = { 1, 1000000000 };
    expect("bad timeout: EINVAL", mq_send(q, "f", 1, 0, &bad), -EINVAL);
    // Takes out the four messages from the filling loop; the next receive needs an empty queue to
    // reach its timeout.
    for (int i = 0; i < 4; i++)
        mq_receive(q, buf, 16, &prio);
    expect("empty, timeout in the past: ETIMEDOUT", mq_receive(q, buf, 16, &prio, &past), -ETIMEDOUT);
    // A second descriptor for the same queue with its own access mode; q itself can still receive.
    long wo = mq_open("prio", P_O_WRONLY);
    expect("receive on a write-only descriptor: EBADF", mq_receive(wo, buf, 16, &prio), -EBADF);
    p_close((int)wo);
    expect("not a queue: EBADF", mq_send(0, "x", 1, 0), -EBADF);
    mq_attr huge = attr_of(0, 16);
    expect("maxmsg 0: EINVAL", mq_open("bad", P_O_RDWR | P_O_CREAT, 0600, &huge), -EINVAL);
    huge = attr_of(65537, 16);
    expect("above the hard limit: EINVAL", mq_open("bad", P_O_RDWR | P_O_CREAT, 0600, &huge), -EINVAL);
    p_close((int)q);
    expect("unlink", mq_unlink("prio"), 0);
    expect("unlink again: ENOENT", mq_unlink("prio"), -ENOENT);
}

// Tells the child which side to take: true receives, false sends. hand_over sets it before each
// fork.
struct hand_plan {
    bool receive;
};

// Runs in the child and opens the queue by name, so "hand" must exist before the fork. A failed
// open leaves a negative q, the following call fails too, and the child exits with 1.
int blocked(void *arg)
{
    long q = mq_open("hand", P_O_RDWR);
    char buf[16];
    unsigned prio;
    if (((hand_plan *)arg)->receive)
        return mq_receive(q, buf, 16, &prio) == 3 && buf[0] == 'h' && prio == 7 ? 0 : 1;
    return mq_send(q, "late", 4, 2) == 0 ? 0 : 1;
}

// With room for a single message, one send is enough to make the next sender block.
void hand_over()
{
    mq_attr a = attr_of(1, 16);
    long q = mq_open("hand", P_O_RDWR | P_O_CREAT, 0600, &a);
    hand_plan plan = { true };
    long pid = u_fork_child(blocked, &plan);
    // The child must already sleep in its receive. If the send came first, the message would
    // simply be queued and no waiting receiver would be served.
    u_wait_asleep(pid);
    expect("send to a waiting receiver", mq_send(q, "hey", 3, 7), 0);
    expect("receiver got it", exit_status(pid), 0);
    // Fills the only slot, so the child forked next has to wait in its send.
    mq_send(q, "full", 4, 1);
    plan.receive = false;
    pid = u_fork_child(blocked, &plan);
    u_wait_asleep(pid);
    char buf[16];
    unsigned prio;
    // "full" and "late" both have 4 bytes, so the length does not tell them apart; the priority
    // does, 1 for this message and 2 for the child's.
    expect("receive from a full queue", mq_receive(q, buf, 16, &prio), 4);
    expect("the waiting sender completes", exit_status(pid), 0);
    expect("its message took the place", mq_receive(q, buf, 16, &prio), 4);
    expect("... with its priority", prio, 2);
    p_close((int)q);
    mq_unlink("hand");
}

// The signal taken if pending (its info in *info), or 0.
int take_signal(int sig, unsigned char *info)
{
    // Signal n is bit n - 1, so signal 10 gives 1 << 9 = 0x200. Only the first word is filled,
    // which covers signals 1 to 32.
    uint32_t set[2] = { 1u << (sig - 1), 0 };
    // A zero timeout makes the wait a poll: with nothing pending the call fails at once, and that
    // error becomes 0 below.
    p_timespec ts = { 0, 0 };
    long r = u_sys(__NR_rt_sigtimedwait, (long)set, (long)info, (long)&ts, 8);
    return r > 0 ? (int)r : 0;
}

// Exits with 0 only if the queue already has a registration. The callers expect 0 while one stands
// and 1 after it has gone.
int register_elsewhere(void *)
{
    long q = mq_open("note", P_O_RDWR);
    u_sigevent ev = {};
    ev.sigev_notify = SIGEV_NONE_;
    return mq_notify(q, &ev) == -EBUSY ? 0 : 1;
}

// NOTIFY is the kind (0: signal), then the signal and our process.
int read_registered(void *)
{
    static char status[128];
    long n = p_read_text("/dev/mqueue/note", status, sizeof(status) - 1);
    // The text up to the process number is 53 characters long. The number is left-aligned in a
    // field of 6, so 123 is followed by three spaces; the newline is at index 59 and the line has
    // 60 characters.
    char want[80] = "QSIZE:0          NOTIFY:0     SIGNO:10    NOTIFY_PID:";
    char *e = u_put_decimal(want + 53, (unsigned long)u_getppid());
    while (e < want + 59)
        *e++ = ' ';
    *e++ = '\n';
    *e = 0;
    return n == 60 && u_memcmp(status, want, 60) == 0 ? 0 : 1;
}

// Socket calls go through one system call here, which takes the call's number and a pointer to its
// arguments.
long sc(int call, long a, long b = 0, long c = 0, long d = 0)
{
    long args[4] = { a, b, c, d };
    return u_sys(__NR_socketcall, call, (long)args);
}

void notification()
{
    // SIGUSR1 is blocked before anything can raise it. Unblocked, its default action would end the
    // process; blocked, it stays pending until take_signal collects it.
    uint32_t block[2] = { 1u << (SIGUSR1 - 1), 0 };
    p_sigmask(0 /* SIG_BLOCK */, block, nullptr);
    long q = mq_open("note", P_O_RDWR | P_O_CREAT, 0600);
    u_sigevent ev = {};
    ev.sigev_notify = SIGEV_SIGNAL_;
    ev.sigev_signo = SIGUSR1;
    ev.sigev_value = 0x1234;
    expect("register for SIGUSR1", mq_notify(q, &ev), 0);
    expect("a second process: EBUSY", u_fork_wait(register_elsewhere, nullptr) >> 8, 0);
    // Read by another process: a close of ours would drop the registration.
    expect("status line shows the registration", u_fork_wait(read_registered, nullptr) >> 8, 0);
    mq_send(q, "one", 3, 0);
    unsigned char info[128];
    expect("message into an empty queue: signal", take_signal(SIGUSR1, info), SIGUSR1);
    // Read as ints, the signal's info has the code at index 2, the sender's process at 3 and the
    // registered value at 5.
    int *si = (int *)info;
    expect("si_code SI_MESGQ", si[2], SI_MESGQ);
    expect("si_pid is the sender", si[3], u_getpid());
    expect("si_value as registered", si[5], 0x1234);
    // "two" and the two receives only bring the queue back to empty. "three" then meets the same
    // condition that raised the signal before, so its silence shows that the registration was used
    // up.
    mq_send(q, "two", 3, 0);
    // The queue was created with default attributes, and a receive buffer below its mq_msgsize of
    // 8192 would be refused with -EMSGSIZE.
    char buf[8192];
    unsigned prio;
    mq_receive(q, buf, sizeof(buf), &prio);
    mq_receive(q, buf, sizeof(buf), &prio);
    mq_send(q, "three", 5, 0);
    expect("fired once: no signal without a new registration", take_signal(SIGUSR1, info), 0);
    mq_receive(q, buf, sizeof(buf), &prio);

    // The cookie through a netlink socket.
    long nl = sc(1 /* SYS_SOCKET */, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    check("netlink socket", nl >= 0, "socket failed");
    static unsigned char cookie[NOTIFY_COOKIE_LEN];
    // Fills the cookie with 0xa0 to 0xbf. The kernel replaces the last byte with the event, so the
    // checks compare byte 30, 0xbe, as text and byte 31 as the code.
    for (int i = 0; i < NOTIFY_COOKIE_LEN; i++)
        cookie[i] = (unsigned char)(0xa0 + i);
    ev.sigev_notify = SIGEV_THREAD_;
    ev.sigev_signo = (int)nl;
    ev.sigev_value = (long)cookie;
    expect("register a netlink cookie", mq_notify(q, &ev), 0);
    mq_send(q, "four", 4, 0);
    unsigned char got[64] = {};
    expect("cookie delivered", sc(10 /* SYS_RECV */, nl, (long)got, sizeof(got), 0x40 /* MSG_DONTWAIT */), 32);
    expect("... its text", got[0] == 0xa0 && got[30] == 0xa0 + 30, 1);
    expect("... last byte NOTIFY_WOKENUP", got[31], NOTIFY_WOKENUP);
    mq_receive(q, buf, sizeof(buf), &prio);
    // Registers anew, because the message "four" consumed the earlier registration; without this
    // there would be nothing to remove.
    mq_notify(q, &ev);
    expect("unregister", mq_notify(q, nullptr), 0);
    sc(10, nl, (long)got, sizeof(got), 0x40);
    expect("removal is told with NOTIFY_REMOVED", got[31], NOTIFY_REMOVED);
    // No registration stands at this point, so the refusals that follow cannot come from a queue
    // that is already taken.
    ev.sigev_notify = 7;
    expect("notification kind 7: EINVAL", mq_notify(q, &ev), -EINVAL);
    ev.sigev_notify = SIGEV_SIGNAL_;
    ev.sigev_signo = 65;
    expect("signal 65: EINVAL", mq_notify(q, &ev), -EINVAL);
    ev.sigev_notify = SIGEV_THREAD_;
    ev.sigev_signo = 0;    // standard input, not a netlink socket
    check("cookie socket not netlink: refused", mq_notify(q, &ev) < 0, "accepted");
    ev.sigev_notify = SIGEV_SIGNAL_;
    ev.sigev_signo = SIGUSR1;
    mq_notify(q, &ev);
    p_close((int)q);    // closing drops our registration
    q = mq_open("note", P_O_RDWR);
    // 1 means that the child's mq_notify did not answer -EBUSY. Its own registration ends with the
    // child.
    expect("close removed the registration", u_fork_wait(register_elsewhere, nullptr) >> 8, 1);
    p_close((int)q);

    // The owner keeps its registration while a process sharing its
    // descriptor table closes the queue's last descriptor: the queue's end
    // ends the registration, told to the cookie's socket.
    q = mq_open("lost", P_O_RDWR | P_O_CREAT, 0600);
    // With the name gone, the descriptor q is all that keeps the queue alive, so closing it ends
    // the queue.
    mq_unlink("lost");
    ev.sigev_notify = SIGEV_THREAD_;
    ev.sigev_signo = (int)nl;
    ev.sigev_value = (long)cookie;
    expect("register on a queue about to end", mq_notify(q, &ev), 0);
    // Sharing the descriptor table makes the child's close act on our q. With a copied table our
    // own descriptor would remain open and the queue would live on.
    long pid = u_clone(CLONE_FILES_FLAG | 17, nullptr, nullptr, 0, nullptr);
    if (pid == 0)
        u_exit(p_close((int)q) == 0 ? 0 : 1);
    expect("closed by the other process", exit_status(pid), 0);
    // got[31] still holds NOTIFY_REMOVED from the earlier removal, so it is cleared to keep the
    // old value from passing the check.
    got[31] = 0;
    expect("the queue's end is told", sc(10, nl, (long)got, sizeof(got), 0x40), 32);
    expect("... with NOTIFY_REMOVED", got[31], NOTIFY_REMOVED);
    p_close((int)nl);
    mq_unlink("note");
    p_sigmask(1 /* SIG_UNBLOCK */, block, nullptr);
}

// Reads the directory with a single call into 2048 bytes, which is enough for a short listing. On
// an error n is negative, the loop does not run and the answer is false.
bool listed(const char *dir, const char *name)
{
    long fd = p_open(dir, P_O_RDONLY | P_O_DIRECTORY);
    static char buf[2048];
    long n = u_sys(__NR_getdents64, fd, (long)buf, sizeof(buf));
    p_close((int)fd);
    for (long off = 0; off < n;) {
        // In a directory record the record's length is at byte 16 and the name starts at byte 19.
        unsigned short reclen = *(unsigned short *)(buf + off + 16);
        // The extra byte compares the terminator too, so "fsq" does not match "fsq2".
        if (!u_memcmp(buf + off + 19, name, u_strlen(name) + 1))
            return true;
        off += reclen;
    }
    return false;
}

void file_system()
{
    long q = mq_open("fsq", P_O_RDWR | P_O_CREAT, 0640);
    mq_send(q, "hello", 5, 3);
    static char status[128];
    long n = p_read_text("/dev/mqueue/fsq", status, sizeof(status) - 1);
    status[n > 0 ? n : 0] = 0;
    // The line has 60 characters; comparing 61 includes the terminator and shows that nothing
    // follows the newline.
    check("one 5-byte message: QSIZE 29", u_memcmp(status, "QSIZE:29         NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n", 61) == 0, status);
    check("listed in the mount", listed("/dev/mqueue", "fsq"), "not listed");
    expect("removed through the mount", p_unlink("/dev/mqueue/fsq"), 0);
    expect("gone for mq_open", mq_open("fsq", P_O_RDWR), -ENOENT);
    char buf[8192];
    unsigned prio;
    expect("the open descriptor still works", mq_receive(q, buf, sizeof(buf), &prio), 5);
    p_close((int)q);
    long fd = p_open("/dev/mqueue/made", P_O_RDWR | P_O_CREAT, 0600);
    check("created through the mount", fd >= 0, "open failed");
    p_close((int)fd);
    q = mq_open("made", P_O_RDWR);
    check("... visible to mq_open", q >= 0, "not found");
    mq_getsetattr(q, nullptr, (mq_attr *)buf);
    // Puts both values into one number: 10 * 10000 + 8192 = 108192.
    expect("... with the default attributes", ((mq_attr *)buf)->mq_maxmsg * 10000 + ((mq_attr *)buf)->mq_msgsize, 108192);
    p_close((int)q);
    mq_unlink("made");

    // A creation through the mount takes the defaults as they are: 256
    // messages of 16 MiB charge 4 GiB and more, which no 32-bit count of the
    // user's bytes holds (wrapped, it was 12 KiB).
    static const struct { const char *path, *huge, *usual; } limits[] = {
        { "/proc/sys/fs/mqueue/msgsize_max", "16777216\n", "8192\n" },
        { "/proc/sys/fs/mqueue/msgsize_default", "16777216\n", "8192\n" },
        { "/proc/sys/fs/mqueue/msg_max", "256\n", "10\n" },
        { "/proc/sys/fs/mqueue/msg_default", "256\n", "10\n" },
    };
    for (auto &l : limits)
        p_write_text(l.path, l.huge);
    fd = p_open("/dev/mqueue/huge", P_O_RDWR | P_O_CREAT, 0600);
    expect("defaults charging over 4 GiB through the mount: EMFILE", fd, -EMFILE);
    // Should the creation go through after all, the queue is removed so that it does not stay
    // behind.
    if (fd >= 0) {
        p_close((int)fd);
        p_unlink("/dev/mqueue/huge");
    }
    // The usual values must return before the next queue with default attributes, "outer" in
    // namespaces_and_users, which would otherwise ask for the huge sizes.
    for (auto &l : limits)
        p_write_text(l.path, l.usual);
    expect("a directory cannot be made", p_mkdir("/dev/mqueue/d", 0700) < 0, 1);
}

// Runs in the child with the new namespace. The limit is written before the user changes, since an
// ordinary user may not write it.
int limited_user(void *)
{
    // A fresh namespace: its own count, its own limit.
    if (p_write_text("/proc/sys/fs/mqueue/queues_max", "2\n") != 2)
        return 10;
    if (u_setresuid(1000, 1000, 1000))
        return 11;
    mq_attr a = attr_of(1, 1);
    // Each failed expectation sets a bit of its own, so the exit status names it: 4 means that
    // only the third queue was not refused with -ENOSPC.
    int bad = 0;
    bad |= (mq_open("u1", P_O_RDWR | P_O_CREAT, 0600, &a) < 0) << 0;
    bad |= (mq_open("u2", P_O_RDWR | P_O_CREAT, 0600, &a) < 0) << 1;
    bad |= (mq_open("u3", P_O_RDWR | P_O_CREAT, 0600, &a) != -ENOSPC) << 2;
    // One message above the usual msg_max of 10, which an ordinary user may not exceed.
    mq_attr big = attr_of(11, 16);
    mq_unlink("u2");
    bad |= (mq_open("u4", P_O_RDWR | P_O_CREAT, 0600, &big) != -EINVAL) << 3;
    bad |= (mq_open("u1", P_O_RDWR) < 0) << 4;
    return bad;
}

void namespaces_and_users()
{
    long q = mq_open("outer", P_O_RDWR | P_O_CREAT, 0600);
    long pid = u_clone(CLONE_NEWIPC_FLAG | 17, nullptr, nullptr, 0, nullptr);
    // The child exits with 30 if the outer queue's name does not answer -ENOENT in the new
    // namespace.
    if (pid == 0)
        u_exit(mq_open("outer", P_O_RDWR) == -ENOENT ? limited_user(nullptr) : 30);
    expect("new namespace: own queues, queue limit and attribute limits", exit_status(pid), 0);
    char buf[16];
    // The child wrote 2 to the same path, so 256 here shows that its write reached only its own
    // namespace.
    long n = p_read_text("/proc/sys/fs/mqueue/queues_max", buf, sizeof(buf));
    check("our queues_max unchanged", n == 4 && u_memcmp(buf, "256\n", 4) == 0, buf);
    p_close((int)q);
    mq_unlink("outer");
}

} // namespace

int main(int, char **, char **)
{
    // /proc comes first because the limits under /proc/sys are read and written later; the status
    // lines and the removal by path need the second mount.
    t_mount_fs("/proc", "proc");
    long r = t_mount_fs("/dev/mqueue", "mqueue");
    check("mqueue mounted", r == 0, "mount failed");
    priorities_and_limits();
    hand_over();
    notification();
    file_system();
    namespaces_and_users();
    return all_ok ? 0 : 1;
}
