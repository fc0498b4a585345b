// Threads racing on one socket's state, many rounds, each round checked.
// In each round a helper thread may first hold the lock a change takes
// (it sleeps in a grace period with the lock held), so that the two
// racing calls both make their tests before either takes the lock: two
// joins of one packet socket to a fanout group (one must be refused with
// -EALREADY; a socket linked twice stays in the group after its close), a
// join against a bind (never a member bound away from its group), a
// transmit ring set up while PACKET_VERSION goes to V3 (never a V3
// transmit ring), a virtio header turned on while a receive ring is set
// up (not both), a transmit ring removed while sends run, and two netlink
// receive rings set up at once (one must be refused). Meant for
// boots with several CPUs; "sockrace_case=K" and "sockrace_rounds=N" on
// the kernel's command line run one case, or more rounds.
#include <tovra_user_check.h>
#include <tovra_user_packet.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/filter.h>
#include <uapi/tovra/futex.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/netlink.h>
#include <uapi/tovra/socket.h>

namespace {

constexpr uint16_t test_proto = 0x88b5;     // local experimental Ethernet type
constexpr uint16_t eth_p_all = 0x0003;
int lo_index;
long tx_fd;                                 // a sender on the loopback
volatile int held_running;                  // the helper's call holds its lock without sleeping

void lo_up()
{
    struct ifreq ifr = {};
    expect("SIOCGIFINDEX lo", p_ifreq("lo", SIOCGIFINDEX, &ifr), 0);
    lo_index = ifr.ifr_ifru.ifru_ivalue;
    expect("SIOCGIFFLAGS lo", p_ifreq("lo", SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_ifru.ifru_flags |= IFF_UP;
    expect("SIOCSIFFLAGS lo up", p_ifreq("lo", SIOCSIFFLAGS, &ifr), 0);
}

long send_frame(long fd, int flags, uint16_t type = test_proto)
{
    unsigned char f[60] = {};
    f[12] = (unsigned char)(type >> 8);
    f[13] = (unsigned char)type;
    return sc(SYS_SENDTO, fd, (long)f, sizeof(f), flags, 0, 0);
}

// The state of one round, shared by the threads.
struct round_state {
    long fd;
    long held;                      // the helper's socket
    int round;
    long h, a, b;                   // the helper's and the two calls' results
    long extra;                     // what the second thread saw besides
};

// One case: set-up, the helper's call that holds a lock (or none), the two
// racing calls, the check (a fault text or null, closing what set-up
// opened).
struct race_case {
    const char *what;
    int rounds;
    bool (*setup)(round_state &);
    long (*hold)(round_state &);
    long (*op_a)(round_state &);
    long (*op_b)(round_state &);
    const char *(*check)(round_state &);
};

long nothing(round_state &) { return 0; }

// ---- Fanout: two joins of one socket ----

// The helper closes the last member of a group of its own: the group goes
// with fanout_mutex held across a grace period.
bool fanout_setup(round_state &s)
{
    s.fd = p_socket(SOCK_RAW, eth_p_all);
    s.held = p_socket(SOCK_RAW, eth_p_all);
    const int lone = 0x2000 + (s.round & 0x1fff);
    return s.fd >= 0 && s.held >= 0 &&
           p_setint((int)s.held, PACKET_FANOUT, lone | (PACKET_FANOUT_HASH << 16)) == 0;
}
long close_held(round_state &s) { return p_close((int)s.held); }
long fanout_join(round_state &s)
{
    const int id = 0x4000 + (s.round & 0x3fff);
    return p_setint((int)s.fd, PACKET_FANOUT, id | (PACKET_FANOUT_HASH << 16));
}
const char *fanout_check(round_state &s)
{
    bool one_each = (s.a == 0 && s.b == -EALREADY) || (s.a == -EALREADY && s.b == 0);
    p_close((int)s.fd);
    // A group that kept the closed socket would hand it this frame.
    send_frame(tx_fd, 0);
    return one_each ? nullptr : "not one join and one -EALREADY";
}

// ---- A fanout join against a bind ----

// The helper holds the socket's lock while it reads back a long filter
// into pages it touches first (a ring request would
// take the hook away, and the join would be refused): the bind makes its
// test and waits for the lock while the join, which does not take it,
// goes through.
constexpr uint16_t other_proto = 0x88b6;
constexpr int filter_insns = 1200;    // within the socket's option memory
bool filtered_setup(round_state &s)
{
    static struct sock_filter prog[filter_insns];
    for (int i = 0; i < filter_insns - 1; i++)
        prog[i] = { 0x00, 0, 0, 0 };                   // A = 0
    prog[filter_insns - 1] = { 0x06, 0, 0, 0xffff };    // accept
    struct sock_fprog f = { (unsigned short)filter_insns, prog };
    s.fd = p_socket(SOCK_RAW, test_proto);
    return s.fd >= 0 &&
           sc(SYS_SETSOCKOPT, s.fd, SOL_SOCKET, SO_ATTACH_FILTER, (long)&f, sizeof(f)) == 0;
}
long read_filter(round_state &s)
{
    const size_t bytes = filter_insns * sizeof(struct sock_filter);
    void *buf = u_mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    int len = filter_insns;
    __atomic_store_n(&held_running, 1, __ATOMIC_RELEASE);
    long r = sc(SYS_GETSOCKOPT, s.fd, SOL_SOCKET, SO_GET_FILTER, (long)buf, (long)&len);
    u_munmap(buf, bytes);
    return r;
}
long bind_other(round_state &s) { return p_bind(s.fd, lo_index, other_proto); }
const char *join_bind_check(round_state &s)
{
    const char *fault = nullptr;
    // Both done: the bind came first and the group was made for its
    // protocol, so a frame of it arrives.
    if (s.a == 0 && s.b == 0) {
        send_frame(tx_fd, 0, other_proto);
        if (!p_readable(s.fd, 5000))
            fault = "a member bound away from its group's protocol";
    }
    p_close((int)s.fd);
    return fault;
}

// ---- A transmit ring against PACKET_VERSION ----

// The helper removes a receive ring the socket does not have: the socket's
// lock is held across a grace period, and both calls wait for it.
bool plain_setup(round_state &s)
{
    s.fd = p_socket(SOCK_RAW, test_proto);
    return s.fd >= 0;
}
long no_rx_ring(round_state &s)
{
    struct tpacket_req req = {};
    return p_setsockopt((int)s.fd, PACKET_RX_RING, &req, sizeof(req));
}
long tx_ring_up(round_state &s)
{
    struct tpacket_req req = { 4096, 1, 2048, 2 };
    return p_setsockopt((int)s.fd, PACKET_TX_RING, &req, sizeof(req));
}
long version_v3(round_state &s) { return p_setint((int)s.fd, PACKET_VERSION, TPACKET_V3); }
const char *tx_version_check(round_state &s)
{
    int v = -1, len = sizeof(v);
    p_getsockopt((int)s.fd, PACKET_VERSION, &v, &len);
    const char *fault = (s.a == 0) == (s.b == 0)    ? "not exactly one of ring and version"
                        : s.a == 0 && v == TPACKET_V3 ? "a V3 transmit ring"
                                                      : nullptr;
    p_close((int)s.fd);
    return fault;
}

// ---- A virtio header against a receive ring ----

// The helper sets up the ring (the socket's lock held across a grace
// period); the header is turned on meanwhile.
long rx_ring_up(round_state &s)
{
    struct tpacket_req req = { 4096, 1, 2048, 2 };
    return p_setsockopt((int)s.fd, PACKET_RX_RING, &req, sizeof(req));
}
long vnet_on(round_state &s) { return p_setint((int)s.fd, PACKET_VNET_HDR, 1); }
const char *ring_or_vnet_check(round_state &s)
{
    const char *fault = s.h == 0 && s.a == 0 ? "both a ring and a virtio header" : nullptr;
    p_close((int)s.fd);
    return fault;
}

// ---- A transmit ring removed while sends run ----

volatile int removing_done;

bool tx_ring_setup(round_state &s)
{
    removing_done = 0;
    s.fd = p_socket(SOCK_RAW, test_proto);
    return s.fd >= 0 && p_bind(s.fd, lo_index, test_proto) == 0 &&
           p_setint((int)s.fd, PACKET_VERSION, TPACKET_V2) == 0 && tx_ring_up(s) == 0;
}
long tx_ring_down(round_state &s)
{
    struct tpacket_req req = {};
    long r = p_setsockopt((int)s.fd, PACKET_TX_RING, &req, sizeof(req));
    __atomic_store_n(&removing_done, 1, __ATOMIC_RELEASE);
    return r;
}
long sends(round_state &s)
{
    // Until the removal is done. A ring send with nothing to send gives 0,
    // an ordinary one the frame.
    for (int i = 0; i < 1000000 && !__atomic_load_n(&removing_done, __ATOMIC_ACQUIRE); i++) {
        long r = send_frame(s.fd, MSG_DONTWAIT);
        if (r != 0 && r != 60 && r != -ENOBUFS && r != -EAGAIN) {
            s.extra = r;
            return r;
        }
    }
    return 0;
}
const char *tx_down_check(round_state &s)
{
    const char *fault = s.a != 0 ? "the removal failed" : s.b ? "a send failed" : nullptr;
    p_close((int)s.fd);
    return fault;
}

// ---- Two netlink receive rings at once ----

bool nl_setup(round_state &s)
{
    s.fd = nl_socket(SOCK_RAW, NETLINK_ROUTE);
    return s.fd >= 0;
}
long nl_rx_ring(round_state &s)
{
    // Many blocks: the set-up spends a while between its test and its lock.
    struct nl_mmap_req req = { 4096, 64, 2048, 128 };
    return nl_setsockopt((int)s.fd, SOL_NETLINK, NETLINK_RX_RING, &req, sizeof(req));
}
const char *nl_ring_check(round_state &s)
{
    bool one_each = (s.a == 0 && s.b == -EBUSY) || (s.a == -EBUSY && s.b == 0);
    p_close((int)s.fd);
    return one_each ? nullptr : "not one ring and one -EBUSY";
}

const race_case cases[] = {
    { "fanout: two joins of one socket", 30, fanout_setup, close_held, fanout_join, fanout_join,
      fanout_check },
    { "fanout join against a bind", 30, filtered_setup, read_filter, fanout_join, bind_other,
      join_bind_check },
    { "transmit ring against PACKET_VERSION V3", 30, plain_setup, no_rx_ring, tx_ring_up,
      version_v3, tx_version_check },
    { "virtio header against a receive ring", 30, plain_setup, rx_ring_up, vnet_on, nothing,
      ring_or_vnet_check },
    { "transmit ring removed while sends run", 300, tx_ring_setup, nullptr, tx_ring_down, sends,
      tx_down_check },
    { "netlink: two receive rings at once", 100, nl_setup, nullptr, nl_rx_ring, nl_rx_ring,
      nl_ring_check },
};

// The second thread: runs op_b of each round as the first runs op_a.
round_state state;
const race_case *current;
volatile int start_gen, ready_gen, done_gen, quit;

void spin_until(volatile int *v, int want)
{
    for (unsigned spins = 1; __atomic_load_n(v, __ATOMIC_ACQUIRE) != want; spins++) {
        if (spins % 4096 == 0)
            u_sched_yield();    // the helper may want this CPU
        __builtin_ia32_pause();
    }
}

// Each thread on a CPU of its own, or the two calls would mostly run one
// after the other; the helper anywhere.
void pin(unsigned long mask) { u_sched_setaffinity(0, sizeof(mask), &mask); }

// Wakes the second thread if it sleeps for the next round (or the end).
void wake_racer() { u_futex((volatile uint32_t *)&start_gen, FUTEX_WAKE, 1); }

int racer(void *)
{
    pin(2);
    for (int gen = 1;; gen++) {
        for (unsigned spins = 1; __atomic_load_n(&start_gen, __ATOMIC_ACQUIRE) < gen; spins++) {
            if (__atomic_load_n(&quit, __ATOMIC_ACQUIRE))
                return 0;
            // Between rounds the first thread sets up, checks and closes,
            // across grace periods: sleep rather than spin through them
            // (a spinning CPU is one the host cannot give the others). It
            // wakes this thread once the round starts, and this thread
            // then says it is ready as it did after a spin.
            if (spins % 4096 == 0)
                u_futex((volatile uint32_t *)&start_gen, FUTEX_WAIT, (uint32_t)(gen - 1));
            __builtin_ia32_pause();
        }
        if (__atomic_load_n(&quit, __ATOMIC_ACQUIRE))
            return 0;
        __atomic_store_n(&ready_gen, gen, __ATOMIC_RELEASE);
        long r = current->op_b(state);
        state.b = r;
        __atomic_store_n(&done_gen, gen, __ATOMIC_RELEASE);
    }
}

volatile int held_done;

int holder(void *)
{
    pin(~0UL);
    state.h = current->hold(state);
    __atomic_store_n(&held_done, 1, __ATOMIC_RELEASE);
    return 0;
}

// Until the helper sleeps (in the grace period, its lock held), is about
// to make a call that holds the lock without sleeping, or is done.
void wait_held(long pid)
{
    while (!__atomic_load_n(&held_done, __ATOMIC_ACQUIRE)) {
        if (__atomic_load_n(&held_running, __ATOMIC_ACQUIRE))
            return;
        char st = u_task_state(pid);
        if (st == 'S' || st == 'D')
            return;
        u_sched_yield();
    }
}

void run_case(const race_case &c, int &gen)
{
    current = &c;
    const char *fault = nullptr;
    int bad_round = -1;
    for (int r = 0; r < c.rounds && !fault; r++) {
        state = {};
        state.round = r;
        if (!c.setup(state)) {
            fault = "set-up failed";
            bad_round = r;
            break;
        }
        long helper = 0;
        if (c.hold) {
            held_done = 0;
            held_running = 0;
            helper = u_spawn(holder, nullptr, 0x400 /* CLONE_FILES */, nullptr);
            if (helper <= 0) {
                fault = "no helper";
                bad_round = r;
                break;
            }
            wait_held(helper);
        }
        gen++;
        __atomic_store_n(&start_gen, gen, __ATOMIC_RELEASE);
        wake_racer();
        spin_until(&ready_gen, gen);
        state.a = c.op_a(state);
        spin_until(&done_gen, gen);
        if (helper > 0) {
            int status = 0;
            u_waitpid(helper, &status, 0);
        }
        fault = c.check(state);
        if (fault)
            bad_round = r;
    }
    if (fault) {
        u_puts(c.what);
        u_puts(": FAIL (");
        u_puts(fault);
        u_puts(" in round ");
        u_putnum(bad_round);
        u_puts(": ");
        u_putnum(state.h);
        u_puts(", ");
        u_putnum(state.a);
        u_puts(", ");
        u_putnum(state.b);
        u_puts(")\n");
        all_ok = false;
    } else {
        u_puts(c.what);
        u_puts(": PASS\n");
    }
}

} // namespace

// "sockrace_case=K" on the kernel's command line runs case K alone,
// "sockrace_rounds=N" N rounds of each: for long runs and for trying one
// fault.
long cmdline_number(const char *text, const char *key)
{
    for (const char *p = text; *p; p++) {
        const char *k = key, *q = p;
        while (*k && *q == *k)
            k++, q++;
        if (*k || (p != text && p[-1] != ' '))
            continue;
        long v = 0;
        while (*q >= '0' && *q <= '9')
            v = v * 10 + (*q++ - '0');
        return v;
    }
    return -1;
}

int main(int, char **, char **)
{
    static char cmdline[1024];
    long n = p_read_text("/proc/cmdline", cmdline, sizeof(cmdline));
    if (n < 0)
        cmdline[0] = 0;
    const long only = cmdline_number(cmdline, "sockrace_case=");
    const long rounds = cmdline_number(cmdline, "sockrace_rounds=");
    lo_up();
    tx_fd = p_socket(SOCK_RAW, test_proto);
    expect("sender bound to lo", p_bind(tx_fd, lo_index, test_proto), 0);
    pin(1);
    long pid = u_spawn(racer, nullptr, 0x400 /* CLONE_FILES */, nullptr);
    check("racing thread started", pid > 0, "");
    if (pid <= 0)
        return 1;
    int gen = 0;
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        if (only >= 0 && (unsigned long)only != i)
            continue;
        race_case c = cases[i];
        if (rounds > 0)
            c.rounds = (int)rounds;
        run_case(c, gen);
    }
    // The generation moves too: a thread about to sleep for the next round
    // does not miss the end.
    __atomic_store_n(&quit, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&start_gen, gen + 1, __ATOMIC_RELEASE);
    wake_racer();
    int status = 0;
    u_waitpid(pid, &status, 0);
    p_close((int)tx_fd);
    return all_ok ? 0 : 1;
}
