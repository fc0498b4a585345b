// An event loop left alone: its clients (threads of their own on the other
// CPUs) talk to it over unix socket pairs and exit, and then its only
// thread waits in epoll_wait with a time-out on a CPU that has nothing else
// to do and idles with its tick stopped. The time-out must wake it: a timer
// the idle CPU never programs, or a wake-up it never takes, leaves the loop
// asleep for good (the boot's silence fails it), and no wait may end
// before its time-out. Many rounds, the loop on each CPU in turn.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/eventpoll.h>

namespace {

constexpr int ROUNDS = 48;
constexpr int CLIENTS = 3;
constexpr int MESSAGES = 20;

long sc(int call, long a = 0, long b = 0, long c = 0, long d = 0)
{
    long args[6] = { a, b, c, d, 0, 0 };
    return u_sys(__NR_socketcall, call, (long)args);
}

int ncpus;

char *put(char *d, const char *s)
{
    while (*s)
        *d++ = *s++;
    *d = 0;
    return d;
}

void pin(int cpu)
{
    uint32_t mask[1] = { 1u << cpu };
    u_sched_setaffinity(0, sizeof(mask), mask);
}

struct client {
    int sv[2];
    int cpu;
    volatile int failed;
};

// Ping-pong with the loop, then gone.
int client_fn(void *arg)
{
    auto *c = (client *)arg;
    pin(c->cpu);
    for (int i = 0; i < MESSAGES; i++) {
        char b = (char)i;
        if (sc(SYS_SEND, c->sv[1], (long)&b, 1, 0) != 1) {
            c->failed = 1;
            break;
        }
        char r = 0;
        if (sc(SYS_RECV, c->sv[1], (long)&r, 1, 0) != 1 || r != (char)(i + 1)) {
            c->failed = 2;
            break;
        }
    }
    p_close(c->sv[1]);
    return 0;
}

// Serves the clients until every one hung up; false on a protocol fault.
bool serve(long ep, client *cl)
{
    int open = CLIENTS;
    while (open) {
        struct epoll_event got[CLIENTS];
        long n = u_sys(__NR_epoll_wait, ep, (long)got, CLIENTS, -1);
        if (n <= 0)
            return false;
        for (long i = 0; i < n; i++) {
            client &c = cl[got[i].data];
            char b;
            long r = sc(SYS_RECV, c.sv[0], (long)&b, 1, 0);
            if (r == 1) {
                b++;
                sc(SYS_SEND, c.sv[0], (long)&b, 1, 0);
            } else if (r == 0) {
                u_sys(__NR_epoll_ctl, ep, EPOLL_CTL_DEL, c.sv[0], 0);
                open--;
            } else if (r != -EAGAIN) {
                return false;
            }
        }
    }
    return true;
}

struct round_result {
    bool served;
    long n;             // the time-out wait's result
    long long waited_ns;
    long long timeout_ns;
};

round_result one_round(int r)
{
    round_result res = {};
    int loop_cpu = r % ncpus;
    pin(loop_cpu);
    static client cl[CLIENTS];
    long ep = u_sys(__NR_epoll_create1, 0);
    long pids[CLIENTS];
    for (int i = 0; i < CLIENTS; i++) {
        cl[i] = {};
        sc(SYS_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (long)cl[i].sv);
        p_fcntl(cl[i].sv[0], 4 /* F_SETFL */, P_O_NONBLOCK);
        struct epoll_event ev = { EPOLLIN, (uint64_t)i };
        u_sys(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, cl[i].sv[0], (long)&ev);
        // The clients on the other CPUs, so that the loop's CPU is left
        // with nothing once they are gone.
        cl[i].cpu = ncpus > 1 ? (loop_cpu + 1 + i % (ncpus - 1)) % ncpus : 0;
        pids[i] = u_spawn(client_fn, &cl[i], 0, nullptr);
        // The client's copy is the last: its exit hangs up.
        p_close(cl[i].sv[1]);
    }
    res.served = serve(ep, cl);
    for (int i = 0; i < CLIENTS; i++) {
        int status;
        u_waitpid(pids[i], &status, 0);
        res.served = res.served && !cl[i].failed;
        p_close(cl[i].sv[0]);
    }
    // Nothing is left to wake the loop but its time-out: 4 to 190 ms.
    int timeout_ms = 4 + (r * 37) % 187;
    struct epoll_event got[1];
    long long t0 = p_now_ns();
    res.n = u_sys(__NR_epoll_wait, ep, (long)got, 1, timeout_ms);
    res.waited_ns = p_now_ns() - t0;
    res.timeout_ns = timeout_ms * 1000000LL;
    p_close((int)ep);
    return res;
}

} // namespace

int main(int, char **, char **)
{
    uint32_t mask[1] = {};
    u_sched_getaffinity(0, sizeof(mask), mask);
    ncpus = __builtin_popcount(mask[0]);
    bool served = true, timed_out = true, not_early = true;
    char detail[64] = "";
    for (int r = 0; r < ROUNDS; r++) {
        round_result res = one_round(r);
        served = served && res.served;
        if (res.n != 0 && timed_out) {
            timed_out = false;
            put(u_put_decimal(put(detail, "round "), (unsigned long)r), ": an event");
        }
        if (res.n == 0 && res.waited_ns < res.timeout_ns && not_early) {
            not_early = false;
            put(u_put_decimal(put(detail, "round "), (unsigned long)r), ": woke before its time-out");
        }
    }
    check("the loop served every client until it left", served, "a message went wrong");
    check("the lone loop's wait ended by its time-out", timed_out, detail);
    check("no time-out came early", not_early, detail);
    return all_ok ? 0 : 1;
}
