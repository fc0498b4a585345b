// poll, select, pselect6 and ppoll on pipes: readiness and hang-up, waking
// on data, timeouts and the time left, signals interrupting and restarting,
// many watched queues, descriptor-table bounds, and bad input.
#include <tovra_user_pipes.h>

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

constexpr long long MS = 1000000;

long p_select(int n, uint32_t *in, uint32_t *out, uint32_t *ex, p_timeval *tv)
{
    return u_sys(__NR__newselect, n, (long)in, (long)out, (long)ex, (long)tv);
}

void readiness()
{
    int fd[2];
    p_pipe(fd);
    struct pollfd p[2] = { { fd[0], POLLIN | POLLOUT, 0 }, { fd[1], POLLIN | POLLOUT, 0 } };
    check("empty pipe: only the write end is ready", p_poll(p, 2, 0), 1);
    check("read end revents", p[0].revents, 0);
    check("write end revents", p[1].revents, POLLOUT);
    p_write(fd[1], "x", 1);
    check("with data: both ready", p_poll(p, 2, 0), 2);
    check("read end has POLLIN", p[0].revents, POLLIN);
    p_close(fd[1]);
    p[1].fd = -1;
    check("writers gone: read end ready", p_poll(p, 2, 0), 1);
    check("data and hang-up", p[0].revents, POLLIN | POLLHUP);
    check("negative fd: revents 0", p[1].revents, 0);
    p_close(fd[0]);

    p_pipe(fd);
    p_close(fd[0]);
    struct pollfd w = { fd[1], POLLOUT, 0 };
    check("readers gone: write end", p_poll(&w, 1, 0), 1);
    check("POLLERR is reported though not asked", w.revents, POLLOUT | POLLERR);
    p_close(fd[1]);
    check("closed descriptor counts", p_poll(&w, 1, 0), 1);
    check("closed descriptor is POLLNVAL", w.revents, POLLNVAL);

    // select: both pipe ends in both sets; each end is ready one way only.
    int rw[2];
    p_pipe(rw);
    p_write(rw[1], "y", 1);
    uint32_t in = 1u << rw[0] | 1u << rw[1], out = in;
    p_timeval tv = { 0, 0 };
    check("select: each pipe end reports in one set", p_select(rw[1] + 1, &in, &out, nullptr, &tv), 2);
    check("select read set", in, 1u << rw[0]);
    check("select write set", out, 1u << rw[1]);
    // A FIFO open for both with data is ready both ways: it counts once per set.
    const char fifo[] = "/poll_fifo";
    check("mknod a FIFO", p_mknod(fifo, P_S_IFIFO | 0600), 0);
    long both = p_open(fifo, P_O_RDWR);
    check_true("open it for both", both >= 0, "open failed");
    p_write((int)both, "y", 1);
    in = out = 1u << both;
    check("select counts each set", p_select((int)both + 1, &in, &out, nullptr, &tv), 2);
    check("in the read set", in, 1u << both);
    check("and in the write set", out, 1u << both);
    p_close((int)both);
    p_unlink(fifo);
    uint32_t bad = 1u << rw[0] | 1u << (rw[1] + 1);
    check("select naming a closed descriptor", p_select(rw[1] + 2, &bad, nullptr, nullptr, &tv), -EBADF);

    // n far above the table: only the table's words are read and written.
    uint32_t sets[32];
    for (auto &s : sets)
        s = 0xa5a5a5a5u;
    sets[0] = 1u << rw[0];
    check("select with n = 1024", p_select(1024, sets, nullptr, nullptr, &tv), 1);
    bool untouched = true;
    for (int i = 1; i < 32; i++)
        untouched &= sets[i] == 0xa5a5a5a5u;
    check_true("words past the descriptor table untouched", untouched, "select wrote past max_fds");
    p_close(rw[0]);
    p_close(rw[1]);
}

struct late_writer {
    int fd;
    long delay_ms;
};

int write_later(void *arg)
{
    auto *w = (late_writer *)arg;
    p_sleep_ms(w->delay_ms);
    p_write(w->fd, "z", 1);
    return 0;
}

void waking_and_timeouts()
{
    int fd[2];
    p_pipe(fd);
    static late_writer lw;
    lw = { fd[1], 50 };
    long pid = u_spawn(write_later, &lw, 0, nullptr);
    struct pollfd p = { fd[0], POLLIN, 0 };
    long long t0 = p_now_ns();
    check("poll without limit wakes on data", p_poll(&p, 1, -1), 1);
    check_true("after the writer's delay", p_now_ns() - t0 >= 30 * MS, "returned too early");
    int st;
    u_wait4(pid, &st, 0, nullptr);
    char c;
    p_read(fd[0], &c, 1);

    t0 = p_now_ns();
    check("poll times out", p_poll(&p, 1, 60), 0);
    long long took = p_now_ns() - t0;
    check_true("after at least the timeout", took >= 60 * MS, "woke early");
    t0 = p_now_ns();
    check("poll of no descriptors is a sleep", p_poll(nullptr, 0, 40), 0);
    check_true("that slept", p_now_ns() - t0 >= 40 * MS, "woke early");

    // select writes the time left back.
    lw = { fd[1], 30 };
    pid = u_spawn(write_later, &lw, 0, nullptr);
    uint32_t in = 1u << fd[0];
    p_timeval tv = { 5, 0 };
    t0 = p_now_ns();
    check("select wakes on data", p_select(fd[0] + 1, &in, nullptr, nullptr, &tv), 1);
    // No more left than 5 s less the time the call took, however long that was.
    long long left = (long long)tv.sec * 1000 * MS + tv.usec * 1000LL;
    check_true("time left written back", left < 5000 * MS && left >= 5000 * MS - (p_now_ns() - t0) - MS,
               "timeval not updated");
    u_wait4(pid, &st, 0, nullptr);
    p_read(fd[0], &c, 1);
    // tv_usec beyond a second adds whole seconds; a negative one is invalid.
    tv = { 0, 1100000 };
    in = 1u << fd[0];
    t0 = p_now_ns();
    check("select with tv_usec 1.1 s", p_select(fd[0] + 1, &in, nullptr, nullptr, &tv), 0);
    check_true("waited 1.1 s", p_now_ns() - t0 >= 1100 * MS, "woke early");
    tv = { 1, -1 };
    check("select with tv_usec -1", p_select(fd[0] + 1, &in, nullptr, nullptr, &tv), -EINVAL);
    // Seconds carried out of tv_usec past the range of tv_sec: a very long
    // wait stays valid (here the write end is ready at once), a very
    // negative one stays invalid; neither wraps to the other sign.
    struct { p_timeval tv; long want; } carries[] = {
        { { 0x7fffffff, 999999999 }, 1 },
        { { (long)-0x7fffffff - 1, -1000000 }, -EINVAL },
    };
    for (auto &k : carries) {
        uint32_t out = 1u << fd[1];
        check("select with seconds carried past tv_sec's range",
              p_select(fd[1] + 1, nullptr, &out, nullptr, &k.tv), k.want);
    }

    // The sticky-timeouts personality leaves the timeval alone.
    long old = u_sys(__NR_personality, 0xffffffff);
    check_true("personality query", old >= 0, "refused");
    u_sys(__NR_personality, old | 0x4000000);
    tv = { 0, 20000 };
    in = 1u << fd[0];
    check("sticky: select times out", p_select(fd[0] + 1, &in, nullptr, nullptr, &tv), 0);
    check_true("sticky: timeval unchanged", tv.sec == 0 && tv.usec == 20000, "timeval written");
    u_sys(__NR_personality, old);
    p_close(fd[0]);
    p_close(fd[1]);
}

volatile int usr1_seen;
void on_usr1(int) { usr1_seen = usr1_seen + 1; }

struct poll_child {
    int fd;
    volatile long result;
    volatile long long took;
    volatile long long start;
};

int poll_forever(void *arg)
{
    auto *c = (poll_child *)arg;
    struct pollfd p = { c->fd, POLLIN, 0 };
    long long t0 = p_now_ns();
    c->start = t0;
    c->result = p_poll(&p, 1, -1);
    c->took = p_now_ns() - t0;
    return 0;
}

int poll_1s(void *arg)
{
    auto *c = (poll_child *)arg;
    struct pollfd p = { c->fd, POLLIN, 0 };
    long long t0 = p_now_ns();
    c->start = t0;
    c->result = p_poll(&p, 1, 1000);
    c->took = p_now_ns() - t0;
    return 0;
}

void signals()
{
    int fd[2];
    p_pipe(fd);
    p_handle(SIGUSR1, on_usr1);
    static poll_child pc;
    pc = { fd[0], 1, 0, 0 };
    long pid = u_spawn(poll_forever, &pc, 0, nullptr);
    // In the call before the signal: one that came earlier would run the
    // handler first and leave poll waiting for ever.
    for (int i = 0; i < 20000 && !pc.start; i++)
        p_sleep_ms(1);
    u_wait_asleep(pid);
    p_kill(pid, SIGUSR1);
    int st;
    u_wait4(pid, &st, 0, nullptr);
    check("a handled signal interrupts poll", pc.result, -EINTR);

    // Stopped past its deadline and continued: no handler runs, the call
    // restarts with the first call's deadline and ends at once, where a
    // renewed one would run a whole second more.
    pc = { fd[0], 1, 0, 0 };
    pid = u_spawn(poll_1s, &pc, 0, nullptr);
    for (int i = 0; i < 20000 && !pc.start; i++)
        p_sleep_ms(1);
    u_wait_asleep(pid);
    p_kill(pid, SIGSTOP);
    while (p_now_ns() < pc.start + 1100 * MS)
        p_sleep_ms(10);
    long long cont = p_now_ns();
    p_kill(pid, SIGCONT);
    u_wait4(pid, &st, 0, nullptr);
    check("restarted poll times out", pc.result, 0);
    check_true("with the first deadline", pc.took >= 1000 * MS && pc.start + pc.took < cont + 1000 * MS,
               "deadline renewed");

    // ppoll with a mask that lets SIGUSR1 in; the old mask is back afterwards.
    uint32_t block[2] = { 1u << (SIGUSR1 - 1), 0 }, old[2], now[2];
    p_sigmask(SIG_BLOCK, block, old);
    p_kill(u_getpid(), SIGUSR1);
    usr1_seen = 0;
    uint32_t open_mask[2] = { 0, 0 };
    struct pollfd p = { fd[0], POLLIN, 0 };
    check("ppoll with a mask opening a pending signal",
          u_sys(__NR_ppoll, (long)&p, 1, 0, (long)open_mask, 8), -EINTR);
    check("the handler ran", usr1_seen, 1);
    p_sigmask(SIG_BLOCK, nullptr, now);
    check("the blocked mask is back", now[0] & (1u << (SIGUSR1 - 1)), 1u << (SIGUSR1 - 1));
    check("ppoll with a 4-byte mask", u_sys(__NR_ppoll, (long)&p, 1, 0, (long)open_mask, 4), -EINVAL);
    // pselect6's pair: pointer and size.
    struct {
        uint32_t *mask;
        unsigned size;
    } pair = { open_mask, 8 };
    p_kill(u_getpid(), SIGUSR1);
    usr1_seen = 0;
    uint32_t in = 1u << fd[0];
    check("pselect6 with a mask opening a pending signal",
          u_sys(__NR_pselect6, fd[0] + 1, (long)&in, 0, 0, 0, (long)&pair), -EINTR);
    check("its handler ran", usr1_seen, 1);
    p_sigmask(SIG_SETMASK, old, nullptr);
    p_close(fd[0]);
    p_close(fd[1]);
}

// More watched queues than fit inline or in one page: all are unhooked and every file
// reference is dropped on return, so closing the write ends gives EOF.
void many_queues()
{
    // 18 inline entries, then a page of 127, then a second page.
    constexpr int N = 160;
    int rd[N], wr[N];
    struct pollfd p[N];
    for (int i = 0; i < N; i++) {
        int fd[2];
        p_pipe2(fd, P_O_NONBLOCK);
        rd[i] = fd[0];
        wr[i] = fd[1];
        p[i] = { rd[i], POLLIN, 0 };
    }
    check("poll 160 empty pipes times out", p_poll(p, N, 20), 0);
    p_write(wr[N - 1], "q", 1);
    check("the last of 160 reports", p_poll(p, N, 1000), 1);
    check("its revents", p[N - 1].revents, POLLIN);
    for (int i = 0; i < N; i++)
        p_close(wr[i]);
    int eof = 0;
    char c;
    for (int i = 0; i < N; i++) {
        long r = p_read(rd[i], &c, 1);
        if (i == N - 1 && r == 1)
            r = p_read(rd[i], &c, 1);
        eof += r == 0;
        p_close(rd[i]);
    }
    check("every pipe sees end of file", eof, N);
}

void bad_input()
{
    int fd[2];
    p_pipe(fd);
    check("poll of a kernel address", p_poll((struct pollfd *)P_KADDR, 1, 0), -EFAULT);
    check("poll of an unmapped page", p_poll((struct pollfd *)0x1000, 1, 0), -EFAULT);
    struct {
        unsigned long cur, max;
    } lim;
    u_sys(__NR_ugetrlimit, 7 /* RLIMIT_NOFILE */, (long)&lim);
    check("poll of more descriptors than the limit", p_poll(nullptr, (unsigned)lim.cur + 1, 0), -EINVAL);
    uint32_t in = 1u << fd[0];
    p_timeval tv = { 0, 0 };
    check("select with a bad read set", p_select(fd[0] + 1, (uint32_t *)P_KADDR, nullptr, nullptr, &tv), -EFAULT);
    check("select with a bad timeval", p_select(fd[0] + 1, &in, nullptr, nullptr, (p_timeval *)P_KADDR), -EFAULT);
    check("select with negative n", p_select(-1, &in, nullptr, nullptr, &tv), -EINVAL);
    check("pselect6 with a bad mask pair",
          u_sys(__NR_pselect6, fd[0] + 1, (long)&in, 0, 0, 0, (long)P_KADDR), -EFAULT);
    check("ppoll with a bad timespec", u_sys(__NR_ppoll, 0, 0, (long)P_KADDR, 0, 8), -EFAULT);
    p_timespec bad_ts = { 0, 1000000000 };
    check("ppoll with 10^9 ns", u_sys(__NR_ppoll, 0, 0, (long)&bad_ts, 0, 8), -EINVAL);
    struct {
        int fd, args[4];
    } old = { fd[0] + 1, { (int)(long)&in, 0, 0, (int)(long)&tv } };
    check("old select through its argument block", u_sys(__NR_select, (long)&old), 0);
    check("old select with a bad block", u_sys(__NR_select, (long)P_KADDR), -EFAULT);
    p_close(fd[0]);
    p_close(fd[1]);
}

} // namespace

int main(int, char **, char **)
{
    readiness();
    waking_and_timeouts();
    signals();
    many_queues();
    bad_input();
    return all_ok ? 0 : 1;
}
