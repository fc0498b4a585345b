// Signal descriptors: blocked signals read as records and consumed, the
// record fields of kill, queued real-time and child-exit signals, several
// records per read, a set change that wakes a blocked reader, SIGKILL and
// SIGSTOP dropped from the set, fdinfo, epoll on a signalfd, bad input, and
// one descriptor's set changed by other processes while it is polled and
// read.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/signalfd.h>
#include <uapi/tovra/eventpoll.h>

namespace {

constexpr uint32_t bit(int sig) { return 1u << (sig - 1); }
constexpr int SIGRT1 = 35;

long sfd(long fd, uint32_t lo, uint32_t hi, int flags)
{
    uint32_t set[2] = { lo, hi };
    return u_sys(__NR_signalfd4, fd, (long)set, 8, flags);
}

void block(uint32_t lo, uint32_t hi)
{
    uint32_t set[2] = { lo, hi };
    p_sigmask(SIG_BLOCK, set, nullptr);
}

uint32_t pending_lo()
{
    uint32_t set[2] = { 0, 0 };
    u_sys(__NR_rt_sigpending, (long)set, 8);
    return set[0];
}

bool contains(const char *text, const char *want)
{
    size_t n = u_strlen(text), w = u_strlen(want);
    for (size_t i = 0; i + w <= n; i++)
        if (u_memcmp(text + i, want, w) == 0)
            return true;
    return false;
}

void read_and_consume()
{
    signalfd_siginfo r[3];
    block(bit(SIGUSR1) | bit(SIGUSR2) | bit(SIGCHLD), bit(SIGRT1 - 32));
    long fd = sfd(-1, bit(SIGUSR1) | bit(SIGUSR2), bit(SIGRT1 - 32), SFD_NONBLOCK);
    check("signalfd created", fd >= 0, "signalfd4 failed");
    expect("nothing pending: EAGAIN", p_read((int)fd, r, sizeof(r)), -EAGAIN);
    struct pollfd p = { (int)fd, POLLIN, 0 };
    expect("nothing pending: poll 0", p_poll(&p, 1, 0), 0);

    p_kill(u_getpid(), SIGUSR1);
    p_kill(u_getpid(), SIGUSR2);
    expect("pending: POLLIN", p_poll(&p, 1, 0), 1);
    expect("127 bytes: EINVAL", p_read((int)fd, r, 127), -EINVAL);
    expect("two pending, 256 bytes: both", p_read((int)fd, r, 256), 256);
    expect("first record", r[0].ssi_signo, SIGUSR1);
    expect("second record", r[1].ssi_signo, SIGUSR2);
    expect("kill: code SI_USER", r[0].ssi_code, 0);
    expect("kill: sender's pid", r[0].ssi_pid, u_getpid());
    expect("kill: sender's uid", r[0].ssi_uid, 0);
    expect("trapno never written", r[0].ssi_trapno, 0);
    expect("they are consumed", pending_lo() & (bit(SIGUSR1) | bit(SIGUSR2)), 0);
    expect("and gone for the next read", p_read((int)fd, r, sizeof(r)), -EAGAIN);

    // A queued real-time signal carries its value.
    unsigned char info[128] = {};
    int *w = (int *)info;
    w[0] = SIGRT1;
    w[2] = -1;                  // SI_QUEUE
    w[3] = (int)u_getpid();
    w[5] = 0x1234;              // si_value
    expect("rt_sigqueueinfo", u_sys(__NR_rt_sigqueueinfo, u_getpid(), SIGRT1, (long)info), 0);
    p_kill(u_getpid(), SIGUSR1);
    p_kill(u_getpid(), SIGUSR2);
    expect("three pending, 300 bytes: two records", p_read((int)fd, r, 300), 256);
    expect("the third in the next read", p_read((int)fd, r + 2, 128), 128);
    const signalfd_siginfo *rt = nullptr;
    for (auto &x : r)
        if (x.ssi_signo == SIGRT1)
            rt = &x;
    check("the real-time signal was read", rt != nullptr, "missing");
    if (rt) {
        expect("queued: ssi_code", rt->ssi_code, -1);
        expect("queued: ssi_int", rt->ssi_int, 0x1234);
        expect("queued: ssi_ptr", (long)rt->ssi_ptr, 0x1234);
    }

    // A child's exit: pid, uid, status.
    long cfd = sfd(-1, bit(SIGCHLD), 0, 0);
    long pid = u_fork();
    if (pid == 0)
        u_exit(7);
    expect("child exit: one record", p_read((int)cfd, r, 128), 128);
    expect("SIGCHLD", r[0].ssi_signo, SIGCHLD);
    expect("CLD_EXITED", r[0].ssi_code, 1);
    expect("the child's pid", r[0].ssi_pid, pid);
    expect("its exit status", r[0].ssi_status, 7);
    int st;
    u_waitpid(pid, &st, 0);

    // epoll sees it too.
    long ep = u_sys(__NR_epoll_create1, 0);
    struct epoll_event ev = { EPOLLIN, 5 }, out;
    u_sys(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, fd, (long)&ev);
    expect("epoll: idle", u_sys(__NR_epoll_wait, ep, (long)&out, 1, 0), 0);
    p_kill(u_getpid(), SIGUSR2);
    expect("epoll: a pending signal", u_sys(__NR_epoll_wait, ep, (long)&out, 1, 0), 1);
    p_read((int)fd, r, 128);
    p_close((int)ep);
    p_close((int)cfd);
    p_close((int)fd);
}

struct changer_arg {
    long fd;
    long parent;
    volatile long result;
};

int change_set(void *a)
{
    auto *c = (changer_arg *)a;
    if (!u_wait_asleep(c->parent))
        return 1;
    // Pending in the parent, blocked, but not in the reader's set yet.
    p_kill(c->parent, SIGUSR1);
    if (!u_wait_asleep(c->parent))
        return 2;
    c->result = sfd(c->fd, bit(SIGUSR1), 0, 0);
    return 0;
}

void set_change_wakes_reader()
{
    block(bit(SIGUSR1) | bit(SIGUSR2), 0);
    long fd = sfd(-1, bit(SIGUSR2), 0, 0);
    static changer_arg c;
    c = { fd, u_getpid(), -1 };
    // Shared descriptors and signal handlers: the set change reaches the
    // queue this process sleeps on.
    long pid = u_spawn(change_set, &c, 0x400 /* CLONE_FILES */ | 0x800 /* CLONE_SIGHAND */, nullptr);
    signalfd_siginfo r;
    expect("blocked reader returns after the set change", p_read((int)fd, &r, sizeof(r)), 128);
    expect("with the newly wanted signal", r.ssi_signo, SIGUSR1);
    int st;
    u_waitpid(pid, &st, 0);
    expect("changer ok", st, 0);
    expect("the change returns the same descriptor", c.result, fd);
    p_close((int)fd);
}

void bad_input_and_fdinfo()
{
    long fd = sfd(-1, bit(SIGUSR1) | bit(SIGKILL) | bit(SIGSTOP), 0, SFD_CLOEXEC);
    expect("SFD_CLOEXEC", p_fcntl((int)fd, P_F_GETFD), 1);
    char path[40] = "/proc/self/fdinfo/", text[256];
    *u_put_decimal(path + 18, (unsigned long)fd) = 0;
    p_read_text(path, text, sizeof(text));
    check("fdinfo: the set, SIGKILL and SIGSTOP dropped", contains(text, "sigmask:\t0000000000000200\n"),
               text);
    uint32_t set[2] = { bit(SIGUSR1), 0 };
    expect("mask size 4: EINVAL", u_sys(__NR_signalfd4, -1, (long)set, 4, 0), -EINVAL);
    expect("mask at a bad address: EINVAL", u_sys(__NR_signalfd4, -1, (long)P_KADDR, 8, 0), -EINVAL);
    expect("bad flag: EINVAL", u_sys(__NR_signalfd4, -1, (long)set, 8, 1), -EINVAL);
    expect("closed descriptor: EBADF", u_sys(__NR_signalfd4, 999, (long)set, 8, 0), -EBADF);
    int pfd[2];
    p_pipe(pfd);
    expect("not a signalfd: EINVAL", u_sys(__NR_signalfd4, pfd[0], (long)set, 8, 0), -EINVAL);
    p_close(pfd[0]);
    p_close(pfd[1]);
    long old = u_sys(__NR_signalfd, -1, (long)set, 8);
    check("signalfd (old call)", old >= 0, "failed");
    block(bit(SIGUSR2), 0);
    p_kill(u_getpid(), SIGUSR2);
    signalfd_siginfo r;
    expect("read into a bad address: EFAULT", p_read((int)sfd(old, bit(SIGUSR2), 0, 0), (void *)P_KADDR, 128),
          -EFAULT);
    p_close((int)old);
    p_close((int)fd);
    (void)r;
}

// Processes that share the descriptor but not the signal handlers (and so
// not the lock their change takes) switch its set between {SIGUSR1} and
// {SIGRT2} while the owner, both pending, polls and reads it: each look
// sees one of the two sets, so there is always a signal to report. A set
// read half before and half after a change would be empty.
constexpr int SIGRT2 = 40;

struct set_race {
    long fd;
    volatile int stop;
    volatile long changes;
    uint32_t cpu;               // the changer's CPU, as an affinity mask
};

int set_changer(void *a)
{
    auto *r = (set_race *)a;
    u_sched_setaffinity(0, sizeof(r->cpu), &r->cpu);
    while (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE)) {
        sfd(r->fd, bit(SIGUSR1), 0, 0);
        sfd(r->fd, 0, bit(SIGRT2 - 32), 0);
        __atomic_add_fetch(&r->changes, 2, __ATOMIC_RELAXED);
    }
    return 0;
}

void set_changed_by_others_while_polled()
{
    uint32_t mine = 0, masks[2];
    u_sched_getaffinity(0, sizeof(mine), &mine);
    int sets = race_cpu_sets(masks);
    block(bit(SIGUSR1), bit(SIGRT2 - 32));
    for (int m = 0; m < sets; m++) {
        // The owner on the first CPU of the set, a changer on each other.
        uint32_t first = masks[m] & -masks[m];
        u_sched_setaffinity(0, sizeof(first), &first);
        static set_race r;
        r = {};
        r.fd = sfd(-1, bit(SIGUSR1), 0, SFD_NONBLOCK);
        p_kill(u_getpid(), SIGUSR1);
        p_kill(u_getpid(), SIGRT2);
        long pids[32];
        int n = 0;
        for (uint32_t rest = masks[m] & ~first; rest || !n; rest &= rest - 1) {
            // One CPU: the changer shares it.
            r.cpu = rest ? rest & -rest : first;
            pids[n] = u_spawn(set_changer, &r, 0x400 /* CLONE_FILES */, nullptr);
            if (pids[n] <= 0)
                break;
            n++;
            while (__atomic_load_n(&r.changes, __ATOMIC_RELAXED) < 2 * n)
                u_sched_yield();
        }
        long empty_polls = 0, empty_reads = 0, wrong = 0;
        for (int i = 0; i < 100000; i++) {
            struct pollfd p = { (int)r.fd, POLLIN, 0 };
            if (p_poll(&p, 1, 0) != 1)
                empty_polls++;
            if (i % 8)
                continue;
            signalfd_siginfo info;
            if (p_read((int)r.fd, &info, sizeof(info)) != sizeof(info)) {
                empty_reads++;
                continue;
            }
            if (info.ssi_signo != SIGUSR1 && info.ssi_signo != SIGRT2)
                wrong++;
            else
                p_kill(u_getpid(), (int)info.ssi_signo);
        }
        long changes = __atomic_load_n(&r.changes, __ATOMIC_RELAXED);
        __atomic_store_n(&r.stop, 1, __ATOMIC_RELEASE);
        for (int i = 0; i < n; i++) {
            int st;
            u_waitpid(pids[i], &st, 0);
        }
        char name[80];
        check(on_cpus(name, "set changers started", masks[m]), n > 0, "spawn failed");
        expect(on_cpus(name, "racing set changes: every poll sees a signal", masks[m]), empty_polls, 0);
        expect(on_cpus(name, "racing set changes: every read gets one", masks[m]), empty_reads, 0);
        expect(on_cpus(name, "racing set changes: only the two signals", masks[m]), wrong, 0);
        check(on_cpus(name, "the set changed during the polls", masks[m]), changes > 2L * n + 1000,
              "too few changes");
        // Both signals consumed again for the next set of CPUs.
        sfd(r.fd, bit(SIGUSR1), bit(SIGRT2 - 32), 0);
        signalfd_siginfo left[2];
        p_read((int)r.fd, left, sizeof(left));
        p_close((int)r.fd);
    }
    u_sched_setaffinity(0, sizeof(mine), &mine);
}

} // namespace

int main(int, char **, char **)
{
    // The programs run in any order: /proc may not be mounted yet.
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    read_and_consume();
    set_change_wakes_reader();
    bad_input_and_fdinfo();
    set_changed_by_others_while_polled();
    return all_ok ? 0 : 1;
}
