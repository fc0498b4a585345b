// epoll: a set of 1,000 descriptors with one ready and one closed, level
// and edge triggers and one-shot watches, nested sets with the loop, depth
// and path checks, the per-user watch limit (which also shows that closing
// sets and watched files gives every watch back), a ping-pong between
// writers and a waiter on several CPUs where a lost wake-up hangs, threads
// that nest sets while others add, remove and close watched files, the
// temporary signal mask of epoll_pwait, fdinfo, and bad input.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/eventpoll.h>
#include <uapi/tovra/eventfd.h>

P_DEFINE_RESTORER;

namespace {

long ep_create() { return u_sys(__NR_epoll_create1, 0); }

long ep_ctl(long ep, int op, long fd, uint32_t events, uint64_t data = 0)
{
    struct epoll_event ev = { events, data };
    return u_sys(__NR_epoll_ctl, ep, op, fd, (long)&ev);
}

long ep_wait(long ep, struct epoll_event *evs, int max, int timeout)
{
    return u_sys(__NR_epoll_wait, ep, (long)evs, max, timeout);
}

long efd(unsigned count = 0, int flags = EFD_NONBLOCK) { return u_sys(__NR_eventfd2, count, flags); }

void bump(long fd, uint64_t v = 1) { p_write((int)fd, &v, 8); }

uint64_t drain(long fd)
{
    uint64_t v = 0;
    p_read((int)fd, &v, 8);
    return v;
}

// Lines of /proc/self/fdinfo/<fd> that start with "tfd:".
int fdinfo_watches(long fd, char *text, size_t size)
{
    char path[40] = "/proc/self/fdinfo/";
    char *e = u_put_decimal(path + 18, (unsigned long)fd);
    *e = 0;
    long fdi = p_open(path, P_O_RDONLY);
    if (fdi < 0)
        return -1;
    long n = 0, got;
    while ((size_t)n < size - 1 && (got = p_read((int)fdi, text + n, size - 1 - (size_t)n)) > 0)
        n += got;
    p_close((int)fdi);
    text[n] = 0;
    int lines = 0;
    for (long i = 0; i + 4 <= n; i++)
        lines += (i == 0 || text[i - 1] == '\n') && u_memcmp(text + i, "tfd:", 4) == 0;
    return lines;
}

bool contains(const char *text, const char *want)
{
    size_t n = u_strlen(text), w = u_strlen(want);
    for (size_t i = 0; i + w <= n; i++)
        if (u_memcmp(text + i, want, w) == 0)
            return true;
    return false;
}

constexpr int MANY = 1000;
long many[MANY];
char info[MANY * 64];

void thousand_descriptors()
{
    long ep = ep_create();
    check("epoll_create1", ep >= 0, "failed");
    bool ok = true;
    for (int i = 0; i < MANY; i++) {
        many[i] = efd();
        ok &= many[i] >= 0 && ep_ctl(ep, EPOLL_CTL_ADD, many[i], EPOLLIN, 0xabc00000000ULL + i) == 0;
    }
    check("1,000 eventfds watched", ok, "create or add failed");
    struct epoll_event evs[4];
    expect("none ready: timeout 0 returns 0", ep_wait(ep, evs, 4, 0), 0);
    bump(many[777]);
    expect("one of 1,000 ready", ep_wait(ep, evs, 4, 0), 1);
    expect("its mask", evs[0].events, EPOLLIN);
    check("its data unchanged", evs[0].data == 0xabc00000000ULL + 777, "data differs");
    drain(many[777]);
    expect("a drained watch is dropped: nothing ready", ep_wait(ep, evs, 4, 0), 0);

    // Closing the last descriptor of a watched file removes its watch; a
    // file kept open by a duplicate stays watched.
    long dup = u_sys(__NR_dup, many[500]);
    p_close((int)many[500]);
    p_close((int)many[10]);
    expect("closed file's watch is gone", fdinfo_watches(ep, info, sizeof(info)), MANY - 1);
    expect("delete via the closed number: EBADF", ep_ctl(ep, EPOLL_CTL_DEL, many[10], 0), -EBADF);
    bump(dup);
    expect("a file kept open by a dup still reports", ep_wait(ep, evs, 4, 0), 1);
    check("under its original data", evs[0].data == 0xabc00000000ULL + 500, "data differs");
    p_close((int)dup);
    expect("its last close removes it", fdinfo_watches(ep, info, sizeof(info)), MANY - 2);
    // "tfd: %8d events: %8x data: %16llx" for many[777].
    char line[64] = "tfd: ";
    char num[12];
    long len = u_put_decimal(num, (unsigned long)many[777]) - num;
    char *e = line + 5;
    for (long k = len; k < 8; k++)
        *e++ = ' ';
    for (long k = 0; k < len; k++)
        *e++ = num[k];
    const char *rest = " events:       19 data:      abc00000309\n";
    while (*rest)
        *e++ = *rest++;
    *e = 0;
    check("fdinfo line format", contains(info, line), info);

    // Close the set with its items in it, then the files.
    p_close((int)ep);
    for (int i = 0; i < MANY; i++)
        if (i != 10 && i != 500)
            p_close((int)many[i]);
}

// The per-user limit: a few watches above what this test already holds.
// Runs after thousand_descriptors, so it also shows that closing that set
// gave its 999 watches back.
void watch_limit()
{
    char old[32];
    const char *path = "/proc/sys/fs/epoll/max_user_watches";
    long n = p_read_text(path, old, sizeof(old));
    check("max_user_watches readable", n > 0, "read failed");
    check("lower it to 3", p_write_text(path, "3\n") > 0, "write failed");
    long ep = ep_create(), fds[4];
    for (auto &f : fds)
        f = efd();
    expect("watch 1", ep_ctl(ep, EPOLL_CTL_ADD, fds[0], EPOLLIN), 0);
    expect("watch 2", ep_ctl(ep, EPOLL_CTL_ADD, fds[1], EPOLLIN), 0);
    expect("watch 3", ep_ctl(ep, EPOLL_CTL_ADD, fds[2], EPOLLIN), 0);
    expect("watch 4 over the limit: ENOSPC", ep_ctl(ep, EPOLL_CTL_ADD, fds[3], EPOLLIN), -ENOSPC);
    expect("a delete frees one", ep_ctl(ep, EPOLL_CTL_DEL, fds[0], 0), 0);
    expect("then the add fits", ep_ctl(ep, EPOLL_CTL_ADD, fds[3], EPOLLIN), 0);
    p_close((int)fds[1]);
    expect("closing a watched file frees one", ep_ctl(ep, EPOLL_CTL_ADD, fds[0], EPOLLIN), 0);
    p_close((int)ep);
    long ep2 = ep_create();
    expect("closing the set frees all", ep_ctl(ep2, EPOLL_CTL_ADD, fds[2], EPOLLIN), 0);
    expect("...all three", ep_ctl(ep2, EPOLL_CTL_ADD, fds[3], EPOLLIN), 0);
    p_close((int)ep2);
    p_close((int)fds[0]);
    p_close((int)fds[2]);
    p_close((int)fds[3]);
    p_write_text(path, old);
}

void triggers()
{
    struct epoll_event evs[4];
    long ep = ep_create(), lt = efd(), et = efd(), os = efd();
    int pfd[2];
    p_pipe2(pfd, P_O_NONBLOCK);
    ep_ctl(ep, EPOLL_CTL_ADD, lt, EPOLLIN, 1);
    ep_ctl(ep, EPOLL_CTL_ADD, et, EPOLLIN | EPOLLET, 2);
    ep_ctl(ep, EPOLL_CTL_ADD, os, EPOLLIN | EPOLLONESHOT, 3);
    bump(lt), bump(et), bump(os);
    expect("all three ready", ep_wait(ep, evs, 4, 0), 3);
    expect("level-triggered stays ready", ep_wait(ep, evs, 4, 0), 1);
    expect("...it is the level one", (long)evs[0].data, 1);
    expect("and again", ep_wait(ep, evs, 4, 0), 1);
    drain(lt);
    bump(et);
    expect("edge-triggered after a new event", ep_wait(ep, evs, 4, 0), 1);
    expect("...it is the edge one", (long)evs[0].data, 2);
    expect("edge: no repeat without a new event", ep_wait(ep, evs, 4, 0), 0);
    bump(os);
    expect("one-shot: silent after its report", ep_wait(ep, evs, 4, 0), 0);
    expect("one-shot stays listed: EEXIST", ep_ctl(ep, EPOLL_CTL_ADD, os, EPOLLIN), -EEXIST);
    expect("modify re-arms it", ep_ctl(ep, EPOLL_CTL_MOD, os, EPOLLIN | EPOLLONESHOT, 33), 0);
    expect("...and it reports at once", ep_wait(ep, evs, 4, 0), 1);
    expect("...with the new data", (long)evs[0].data, 33);

    // maxevents 1 over two level-triggered watches takes turns.
    long a = efd(1), b = efd(1);
    long ep2 = ep_create();
    ep_ctl(ep2, EPOLL_CTL_ADD, a, EPOLLIN, 10);
    ep_ctl(ep2, EPOLL_CTL_ADD, b, EPOLLIN, 11);
    long first = (ep_wait(ep2, evs, 1, 0), (long)evs[0].data);
    long second = (ep_wait(ep2, evs, 1, 0), (long)evs[0].data);
    long third = (ep_wait(ep2, evs, 1, 0), (long)evs[0].data);
    check("maxevents 1 alternates", first != second && first == third, "same watch twice");

    // A pipe: hang-up is reported though not asked for; output edge.
    ep_ctl(ep2, EPOLL_CTL_ADD, pfd[0], EPOLLIN, 20);
    ep_ctl(ep2, EPOLL_CTL_DEL, a, 0);
    ep_ctl(ep2, EPOLL_CTL_DEL, b, 0);
    p_close(pfd[1]);
    expect("closed writer: one event", ep_wait(ep2, evs, 4, 0), 1);
    expect("POLLHUP added to the mask", evs[0].events, POLLHUP);
    const long all[] = { ep, lt, et, os, ep2, a, b };
    for (long f : all)
        p_close((int)f);
    p_close(pfd[0]);
}

void nesting()
{
    struct epoll_event evs[2];
    long a = ep_create(), b = ep_create(), f = efd();
    expect("a set watching itself: EINVAL", ep_ctl(a, EPOLL_CTL_ADD, a, EPOLLIN), -EINVAL);
    expect("b in a", ep_ctl(a, EPOLL_CTL_ADD, b, EPOLLIN, 7), 0);
    expect("a in b: ELOOP", ep_ctl(b, EPOLL_CTL_ADD, a, EPOLLIN), -ELOOP);
    expect("file in b", ep_ctl(b, EPOLL_CTL_ADD, f, EPOLLIN), 0);
    expect("inner set idle: outer idle", ep_wait(a, evs, 2, 0), 0);
    bump(f);
    expect("file ready: outer set reports the inner one", ep_wait(a, evs, 2, 0), 1);
    expect("...by its data", (long)evs[0].data, 7);
    struct pollfd p = { (int)a, POLLIN, 0 };
    expect("poll on the outer set", p_poll(&p, 1, 0), 1);
    expect("...POLLIN", p.revents, POLLIN);
    drain(f);
    expect("file drained: outer set idle", ep_wait(a, evs, 2, 0), 0);

    // A chain t -> c1 -> ... -> c4 can be added to a set; with c5 below,
    // the walk reaches a fifth level and the add is refused.
    long c[6];
    for (long &x : c)
        x = ep_create();
    long top = ep_create();
    for (int i = 0; i < 4; i++)
        ep_ctl(c[i], EPOLL_CTL_ADD, c[i + 1], EPOLLIN);
    expect("four levels below: accepted", ep_ctl(top, EPOLL_CTL_ADD, c[0], EPOLLIN), 0);
    ep_ctl(top, EPOLL_CTL_DEL, c[0], 0);
    expect("c5 under c4", ep_ctl(c[4], EPOLL_CTL_ADD, c[5], EPOLLIN), 0);
    expect("five levels below: ELOOP", ep_ctl(top, EPOLL_CTL_ADD, c[0], EPOLLIN), -ELOOP);
    for (long x : c)
        p_close((int)x);
    p_close((int)top);
    p_close((int)a);
    p_close((int)b);

    // Wake-up paths: 500 sets watching one file, each watched by one top
    // set, give 500 paths of depth 1; the 501st is refused.
    static long mid[501];
    top = ep_create();
    long err = 0;
    int i;
    for (i = 0; i < 501; i++) {
        mid[i] = ep_create();
        if ((err = ep_ctl(top, EPOLL_CTL_ADD, mid[i], EPOLLIN)) != 0)
            break;
        if ((err = ep_ctl(mid[i], EPOLL_CTL_ADD, f, EPOLLIN)) != 0)
            break;
    }
    expect("the 501st path of depth 1 is refused", i, 500);
    expect("...with EINVAL", err, -EINVAL);
    expect("the refused watch was not kept", fdinfo_watches(mid[500], info, sizeof(info)), 0);
    for (int k = 0; k <= 500 && k <= i; k++)
        p_close((int)mid[k]);
    p_close((int)top);
    p_close((int)f);
}

// Ping-pong: each writer bumps its eventfd and waits for the waiter's
// answer before the next round. Every round needs one wake-up of the
// waiter, so a lost wake-up hangs the run (the boot's time limit) and an
// epoll_wait that times out reports it.
constexpr int WRITERS = 3, ROUNDS = 2000;
struct pingpong {
    long ev[WRITERS], ack[WRITERS];
    volatile long failed;
};

struct writer_arg {
    pingpong *pp;
    int k;
};

int writer(void *arg)
{
    auto *w = (writer_arg *)arg;
    for (int r = 0; r < ROUNDS; r++) {
        bump(w->pp->ev[w->k]);
        uint64_t v;
        if (p_read((int)w->pp->ack[w->k], &v, 8) != 8)
            w->pp->failed = 1;
    }
    return 0;
}

void concurrent_writers()
{
    static pingpong pp;
    static writer_arg args[WRITERS];
    long ep = ep_create();
    for (int k = 0; k < WRITERS; k++) {
        pp.ev[k] = efd(0, EFD_NONBLOCK);
        pp.ack[k] = efd(0, 0);
        ep_ctl(ep, EPOLL_CTL_ADD, pp.ev[k], EPOLLIN | (k == 0 ? EPOLLET : 0), (uint64_t)k);
    }
    long pids[WRITERS];
    for (int k = 0; k < WRITERS; k++) {
        args[k] = { &pp, k };
        pids[k] = u_spawn(writer, &args[k], 0, nullptr);
    }
    long got[WRITERS] = {}, total = 0, timeouts = 0;
    struct epoll_event evs[WRITERS];
    while (total < WRITERS * ROUNDS) {
        long n = ep_wait(ep, evs, WRITERS, 20000);
        if (n <= 0) {
            timeouts++;
            break;
        }
        for (long i = 0; i < n; i++) {
            int k = (int)evs[i].data;
            uint64_t v = drain(pp.ev[k]);
            got[k] += (long)v;
            total += (long)v;
            if (v)
                bump(pp.ack[k], v);
        }
    }
    expect("no epoll_wait timed out", timeouts, 0);
    for (int k = 0; k < WRITERS; k++) {
        expect("every round of a writer arrived", got[k], ROUNDS);
        int status;
        u_waitpid(pids[k], &status, 0);
    }
    expect("writers saw no error", pp.failed, 0);
    for (int k = 0; k < WRITERS; k++) {
        p_close((int)pp.ev[k]);
        p_close((int)pp.ack[k]);
    }
    p_close((int)ep);
}

// Threads sharing the descriptors nest sets while others change them.
// paths: one thread puts fresh sets into a top set while another puts a
// file into each of them; whichever comes second must count the file's
// wake-up paths, so no more than 500 of depth 1 come out. An add that
// comes while the other's check is looking in the same set must not take
// the unchecked way. churn: a set is put into another and taken out again
// while two threads add, remove and close files in it, which that check
// collects and walks after dropping the set's lock.
constexpr int RACE_SETS = 700;
struct nest_race {
    long top, file, mids[RACE_SETS];
    long inner, outer;
    int rounds;
    volatile int stop;
    volatile long bad, bad_result;
    volatile char in_top[RACE_SETS], has_file[RACE_SETS];
    volatile int top_at, file_at;   // the set each adder is at
};

void nest_bad(nest_race *r, long got)
{
    r->bad_result = got;
    __atomic_add_fetch(&r->bad, 1, __ATOMIC_RELAXED);
}

int sets_into_top(void *arg)
{
    auto *r = (nest_race *)arg;
    for (int i = 0; i < RACE_SETS; i++) {
        r->top_at = i;
        while (r->file_at < i)
            u_sched_yield();
        long got = ep_ctl(r->top, EPOLL_CTL_ADD, r->mids[i], EPOLLIN);
        r->in_top[i] = got == 0;
        if (got != 0 && got != -EINVAL)
            nest_bad(r, got);
    }
    return 0;
}

int file_into_sets(void *arg)
{
    auto *r = (nest_race *)arg;
    for (int i = 0; i < RACE_SETS; i++) {
        // Both adds of a set start together, this one a little later each
        // time, so that it falls into every moment of the other's.
        r->file_at = i;
        while (r->top_at < i)
            u_sched_yield();
        for (int d = i * 97 % 20000; d > 0; d--)
            asm volatile("" ::: "memory");
        long got = ep_ctl(r->mids[i], EPOLL_CTL_ADD, r->file, EPOLLIN);
        r->has_file[i] = got == 0;
        if (got != 0 && got != -EINVAL)
            nest_bad(r, got);
    }
    return 0;
}

int nest_and_unnest(void *arg)
{
    auto *r = (nest_race *)arg;
    for (int i = 0; i < r->rounds; i++) {
        long got = ep_ctl(r->outer, EPOLL_CTL_ADD, r->inner, EPOLLIN);
        if (got != 0)
            nest_bad(r, got);
        if ((got = ep_ctl(r->outer, EPOLL_CTL_DEL, r->inner, 0)) != 0)
            nest_bad(r, got);
    }
    r->stop = 1;
    return 0;
}

int add_remove_close(void *arg)
{
    auto *r = (nest_race *)arg;
    while (!r->stop) {
        long f = efd();
        long got = ep_ctl(r->inner, EPOLL_CTL_ADD, f, EPOLLIN);
        if (got != 0)
            nest_bad(r, got);
        if ((got = ep_ctl(r->inner, EPOLL_CTL_DEL, f, 0)) != 0)
            nest_bad(r, got);
        p_close((int)f);
    }
    return 0;
}

void nesting_races()
{
    static nest_race r;
    const unsigned long share = 0x400 /* CLONE_FILES */;
    uint32_t masks[2];
    int sets = race_cpu_sets(masks);
    char name[80];
    for (int m = 0; m < sets; m++) {
        u_sched_setaffinity(0, sizeof(masks[m]), &masks[m]);
        long bad = 0, bad_result = 0, off_rounds = 0, off_paths = 500;
        for (int round = 0; round < 4; round++) {
            r.bad = 0;
            r.top_at = -1;
            r.file_at = -1;
            r.top = ep_create();
            r.file = efd();
            for (long &x : r.mids)
                x = ep_create();
            int status;
            long a = u_spawn(sets_into_top, &r, share, nullptr);
            long b = u_spawn(file_into_sets, &r, share, nullptr);
            u_waitpid(a, &status, 0);
            u_waitpid(b, &status, 0);
            long paths = 0;
            for (int i = 0; i < RACE_SETS; i++)
                paths += r.in_top[i] && r.has_file[i];
            if (paths != 500) {
                off_rounds++;
                off_paths = paths;
            }
            bad += r.bad;
            if (r.bad)
                bad_result = r.bad_result;
            for (long x : r.mids)
                p_close((int)x);
            p_close((int)r.top);
            p_close((int)r.file);
        }
        expect(on_cpus(name, "racing adds make exactly 500 paths of depth 1", masks[m]), off_paths, 500);
        if (off_rounds)
            expect(on_cpus(name, "rounds with another number", masks[m]), off_rounds, 0);

        r.bad = 0;
        r.stop = 0;
        r.rounds = 3000;
        r.inner = ep_create();
        r.outer = ep_create();
        long n = u_spawn(nest_and_unnest, &r, share, nullptr);
        long c1 = u_spawn(add_remove_close, &r, share, nullptr);
        long c2 = u_spawn(add_remove_close, &r, share, nullptr);
        int status;
        u_waitpid(n, &status, 0);
        u_waitpid(c1, &status, 0);
        u_waitpid(c2, &status, 0);
        bad += r.bad;
        if (r.bad)
            bad_result = r.bad_result;
        // Still a working pair of sets.
        long f = efd();
        struct epoll_event evs[1];
        ep_ctl(r.inner, EPOLL_CTL_ADD, f, EPOLLIN);
        ep_ctl(r.outer, EPOLL_CTL_ADD, r.inner, EPOLLIN, 9);
        bump(f);
        long ready = ep_wait(r.outer, evs, 1, 0);
        check(on_cpus(name, "after the churn the outer set reports the inner", masks[m]),
              ready == 1 && evs[0].data == 9, "not ready");
        expect(on_cpus(name, "after the churn a loop is refused", masks[m]),
               ep_ctl(r.inner, EPOLL_CTL_ADD, r.outer, EPOLLIN), -ELOOP);
        p_close((int)f);
        p_close((int)r.inner);
        p_close((int)r.outer);
        expect(on_cpus(name, "racing set changes give only their results", masks[m]), bad, 0);
        if (bad)
            expect(on_cpus(name, "the last bad result", masks[m]), bad_result, 0);
    }
}

volatile int usr1_seen;
void on_usr1(int) { usr1_seen = usr1_seen + 1; }

void pwait_mask()
{
    long ep = ep_create();
    struct epoll_event evs[1];
    uint32_t block[2] = { 1u << (SIGUSR1 - 1), 0 }, none[2] = { 0, 0 }, cur[2];
    p_handle(SIGUSR1, on_usr1);
    p_sigmask(SIG_BLOCK, block, nullptr);
    p_kill(u_getpid(), SIGUSR1);
    expect("pending blocked signal: epoll_wait times out", ep_wait(ep, evs, 1, 0), 0);
    expect("with an open mask: EINTR",
          u_sys(__NR_epoll_pwait, ep, (long)evs, 1, -1, (long)none, 8), -EINTR);
    expect("the handler ran", usr1_seen, 1);
    p_sigmask(SIG_BLOCK, nullptr, cur);
    expect("the old mask is back", cur[0], block[0]);
    expect("mask size 4: EINVAL", u_sys(__NR_epoll_pwait, ep, (long)evs, 1, 0, (long)none, 4), -EINVAL);
    expect("null mask is epoll_wait", u_sys(__NR_epoll_pwait, ep, (long)evs, 1, 0, 0, 8), 0);
    p_sigmask(SIG_UNBLOCK, block, nullptr);
    p_close((int)ep);
}

void bad_input()
{
    long ep = ep_create(), f = efd();
    struct epoll_event evs[1];
    expect("epoll_create(0): EINVAL", u_sys(__NR_epoll_create, 0), -EINVAL);
    long old = u_sys(__NR_epoll_create, 1);
    check("epoll_create(1) works", old >= 0, "failed");
    p_close((int)old);
    expect("epoll_create1 bad flag: EINVAL", u_sys(__NR_epoll_create1, P_O_NONBLOCK), -EINVAL);
    long ce = u_sys(__NR_epoll_create1, EPOLL_CLOEXEC);
    expect("EPOLL_CLOEXEC sets close-on-exec", p_fcntl((int)ce, P_F_GETFD), 1);
    p_close((int)ce);
    expect("bad op: EINVAL", ep_ctl(ep, 4, f, EPOLLIN), -EINVAL);
    expect("bad epfd: EBADF", ep_ctl(999, EPOLL_CTL_ADD, f, EPOLLIN), -EBADF);
    expect("bad fd: EBADF", ep_ctl(ep, EPOLL_CTL_ADD, 999, EPOLLIN), -EBADF);
    expect("epfd not a set: EINVAL", ep_ctl(f, EPOLL_CTL_ADD, ep, EPOLLIN), -EINVAL);
    long reg = p_open("/tmp/epoll_regular", P_O_RDWR | P_O_CREAT, 0600);
    expect("file without poll: EPERM", ep_ctl(ep, EPOLL_CTL_ADD, reg, EPOLLIN), -EPERM);
    p_close((int)reg);
    p_unlink("/tmp/epoll_regular");
    expect("delete of a missing watch: ENOENT", ep_ctl(ep, EPOLL_CTL_DEL, f, 0), -ENOENT);
    expect("modify of a missing watch: ENOENT", ep_ctl(ep, EPOLL_CTL_MOD, f, EPOLLIN), -ENOENT);
    expect("event at a bad address: EFAULT",
          u_sys(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, f, (long)P_KADDR), -EFAULT);
    expect("delete ignores the event pointer", ep_ctl(ep, EPOLL_CTL_ADD, f, EPOLLIN), 0);
    expect("...", u_sys(__NR_epoll_ctl, ep, EPOLL_CTL_DEL, f, (long)P_KADDR), 0);
    expect("maxevents 0: EINVAL", ep_wait(ep, evs, 0, 0), -EINVAL);
    expect("maxevents past the limit: EINVAL", ep_wait(ep, evs, 178956971, 0), -EINVAL);
    expect("array in kernel space: EFAULT", u_sys(__NR_epoll_wait, ep, (long)P_KADDR, 1, 0), -EFAULT);
    expect("wait on a non-set: EINVAL", ep_wait(f, evs, 1, 0), -EINVAL);
    expect("wait on a closed descriptor: EBADF", ep_wait(999, evs, 1, 0), -EBADF);
    // A fault while writing events keeps the event for the next call.
    ep_ctl(ep, EPOLL_CTL_ADD, f, EPOLLIN | EPOLLET, 5);
    bump(f);
    void *ro = u_mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    expect("events into read-only memory: EFAULT", ep_wait(ep, (struct epoll_event *)ro, 1, 0), -EFAULT);
    expect("the edge event was kept", ep_wait(ep, evs, 1, 0), 1);
    u_munmap(ro, 4096);
    // Without the block-suspend capability the wake-up bit would be
    // dropped; as root it stays.
    ep_ctl(ep, EPOLL_CTL_MOD, f, EPOLLIN | EPOLLWAKEUP, 5);
    fdinfo_watches(ep, info, sizeof(info));
    check("EPOLLWAKEUP kept for a capable caller", contains(info, "events: 20000019"), info);
    p_close((int)ep);
    p_close((int)f);
}

} // namespace

int main(int, char **, char **)
{
    // The programs run in any order: /proc may not be mounted yet.
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    thousand_descriptors();
    watch_limit();
    triggers();
    nesting();
    concurrent_writers();
    nesting_races();
    pwait_mask();
    bad_input();
    return all_ok ? 0 : 1;
}
