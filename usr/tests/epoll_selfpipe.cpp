// An event loop's self-pipe: the owner of an epoll set waits on one end of
// a unix socket pair while another thread writes a byte to the other end,
// timed to land at every point of the owner's way into the wait (before it,
// while it checks the ready list, while it goes to sleep, after). A lost
// wake-up leaves the owner asleep with the byte unread until the wait's
// time-out, which a write microseconds after the wait began never needs.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/eventpoll.h>

namespace {

constexpr int ROUNDS = 4000;
constexpr int HANG_MS = 10000;

long sc(int call, long a = 0, long b = 0, long c = 0, long d = 0)
{
    long args[6] = { a, b, c, d, 0, 0 };
    return u_sys(__NR_socketcall, call, (long)args);
}

struct selfpipe {
    int sv[2];
    volatile int armed;         // the round the owner is about to wait in
    volatile int written;       // the last round the writer wrote
    volatile long failed;
};

// Owner and writer on CPUs of their own: on one CPU the writer would run
// only once its owner slept, and no write could land on the way in.
void pin(unsigned cpu)
{
    uint32_t mask[1] = { 1u << cpu };
    u_sched_setaffinity(0, sizeof(mask), mask);
}

int writer(void *arg)
{
    auto *p = (selfpipe *)arg;
    pin(1);
    for (int r = 1; r <= ROUNDS; r++) {
        while (p->armed != r) {
            if (p->armed > ROUNDS)
                return 0;           // the owner gave up
            __builtin_ia32_pause();
        }
        // From no delay up to well past the owner's entry into the wait,
        // in steps of a few instructions.
        for (int spin = (r * 37) % 16384; spin > 0; spin--)
            asm volatile("");
        char b = (char)r;
        if (sc(SYS_SEND, p->sv[1], (long)&b, 1, 0) != 1)
            p->failed = r;
        p->written = r;
    }
    return 0;
}

struct variant {
    const char *name;
    int type;
    uint32_t events;
};

void run(const variant &v)
{
    static selfpipe p;
    p = {};
    if (sc(SYS_SOCKETPAIR, AF_UNIX, v.type | SOCK_NONBLOCK, 0, (long)p.sv) != 0) {
        check(v.name, false, "socketpair failed");
        return;
    }
    long ep = u_sys(__NR_epoll_create1, 0);
    struct epoll_event ev = { v.events, 7 };
    u_sys(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, p.sv[0], (long)&ev);
    pin(0);
    long pid = u_spawn(writer, &p, 0, nullptr);
    int lost = 0, r;
    for (r = 1; r <= ROUNDS; r++) {
        p.armed = r;
        struct epoll_event got[2];
        long long t0 = p_now_ns();
        long n = u_sys(__NR_epoll_wait, ep, (long)got, 2, HANG_MS);
        // The wait's time-out, not the write, ended a wait whose wake-up
        // was lost: the event is there by then.
        bool woken = p_now_ns() - t0 < HANG_MS * 1000000LL;
        if (!woken || n != 1 || got[0].data != 7 || !(got[0].events & EPOLLIN)) {
            lost = r;
            break;
        }
        char b;
        if (sc(SYS_RECV, p.sv[0], (long)&b, 1, 0) != 1 || b != (char)r) {
            lost = r;
            break;
        }
    }
    if (lost)
        p.armed = ROUNDS + 1;       // lets the writer go its way
    int status;
    u_waitpid(pid, &status, 0);
    check(v.name, !lost && !p.failed, lost ? "a round's wake-up never came" : "a send failed");
    p_close(p.sv[0]);
    p_close(p.sv[1]);
    p_close((int)ep);
}

} // namespace

int main(int, char **, char **)
{
    const variant variants[] = {
        { "every write to a stream pair woke its owner", SOCK_STREAM, EPOLLIN },
        { "every write to a stream pair woke its edge-triggered owner", SOCK_STREAM,
          EPOLLIN | EPOLLET },
        { "every write to a datagram pair woke its owner", SOCK_DGRAM, EPOLLIN },
    };
    for (const variant &v : variants)
        run(v);
    return all_ok ? 0 : 1;
}
