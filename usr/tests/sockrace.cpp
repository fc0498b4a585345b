// Threads racing on one socket's state: two calls at once on a fresh
// socket, many rounds, each round checked. Two joins of one packet socket
// to a fanout group (one must be refused with -EALREADY; a socket linked
// twice stays in the group after its close), a transmit ring set up while
// PACKET_VERSION goes to V3, a virtio header turned on while a receive
// ring is set up, a transmit ring removed while sends run, and two
// netlink options set at once (neither may undo the other). Meant for
// boots with several CPUs.
#include <tovra_user_check.h>
#include <tovra_user_packet.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/netlink.h>

namespace {

constexpr uint16_t test_proto = 0x88b5;     // local experimental Ethernet type
constexpr uint16_t eth_p_all = 0x0003;
int lo_index;
long tx_fd;                                 // a sender on the loopback

void lo_up()
{
    struct ifreq ifr = {};
    expect("SIOCGIFINDEX lo", p_ifreq("lo", SIOCGIFINDEX, &ifr), 0);
    lo_index = ifr.ifr_ifru.ifru_ivalue;
    expect("SIOCGIFFLAGS lo", p_ifreq("lo", SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_ifru.ifru_flags |= IFF_UP;
    expect("SIOCSIFFLAGS lo up", p_ifreq("lo", SIOCSIFFLAGS, &ifr), 0);
}

long send_frame(long fd, int flags)
{
    unsigned char f[60] = {};
    f[12] = (unsigned char)(test_proto >> 8);
    f[13] = (unsigned char)test_proto;
    return sc(SYS_SENDTO, fd, (long)f, sizeof(f), flags, 0, 0);
}

// The state of one round, shared by the two threads.
struct round_state {
    long fd;
    int round;
    long a, b;                      // the two calls' results
    long extra;                     // what the second thread saw besides
};

// One case: set-up, the two racing calls, the check (a fault text or null)
// and the tear-down.
struct race_case {
    const char *what;
    int rounds;
    bool (*setup)(round_state &);
    long (*op_a)(round_state &);
    long (*op_b)(round_state &);
    const char *(*check)(round_state &);
};

// ---- Fanout: two joins of one socket ----

bool fanout_setup(round_state &s)
{
    s.fd = p_socket(SOCK_RAW, eth_p_all);
    return s.fd >= 0 && p_bind(s.fd, lo_index, eth_p_all) == 0;
}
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

// ---- A transmit ring against PACKET_VERSION ----

bool plain_setup(round_state &s)
{
    s.fd = p_socket(SOCK_RAW, test_proto);
    return s.fd >= 0;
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

long rx_ring_up(round_state &s)
{
    struct tpacket_req req = { 4096, 1, 2048, 2 };
    return p_setsockopt((int)s.fd, PACKET_RX_RING, &req, sizeof(req));
}
long vnet_on(round_state &s) { return p_setint((int)s.fd, PACKET_VNET_HDR, 1); }
const char *one_of_two_check(round_state &s)
{
    const char *fault = (s.a == 0) == (s.b == 0) ? "not exactly one succeeded" : nullptr;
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
    // A ring send with nothing to send gives 0, an ordinary one the frame.
    for (int i = 0; i < 1000 && !__atomic_load_n(&removing_done, __ATOMIC_ACQUIRE); i++) {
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

// ---- Two netlink options set at once ----

constexpr int nl_turns = 40;

bool nl_setup(round_state &s)
{
    s.fd = nl_socket(SOCK_RAW, NETLINK_ROUTE);
    return s.fd >= 0;
}
long nl_pktinfo(round_state &s)
{
    for (int i = 0; i < nl_turns; i++) {
        int on = 1;
        nl_setsockopt((int)s.fd, SOL_NETLINK, NETLINK_PKTINFO, &on, sizeof(on));
    }
    return 0;
}
long nl_broadcast_error(round_state &s)
{
    long lost = 0;
    for (int i = 0; i < nl_turns; i++) {
        int want = i & 1, got = -1, len = sizeof(got);
        nl_setsockopt((int)s.fd, SOL_NETLINK, NETLINK_BROADCAST_ERROR, &want, sizeof(want));
        nl_getsockopt((int)s.fd, SOL_NETLINK, NETLINK_BROADCAST_ERROR, &got, &len);
        lost += got != want;
    }
    return lost;
}
const char *nl_check(round_state &s)
{
    int got = -1, len = sizeof(got);
    nl_getsockopt((int)s.fd, SOL_NETLINK, NETLINK_PKTINFO, &got, &len);
    const char *fault = s.b ? "one option undid the other" : got != 1 ? "PKTINFO lost" : nullptr;
    p_close((int)s.fd);
    return fault;
}

const race_case cases[] = {
    { "fanout: two joins of one socket", 3000, fanout_setup, fanout_join, fanout_join, fanout_check },
    { "transmit ring against PACKET_VERSION V3", 3000, plain_setup, tx_ring_up, version_v3,
      tx_version_check },
    { "virtio header against a receive ring", 3000, plain_setup, rx_ring_up, vnet_on,
      one_of_two_check },
    { "transmit ring removed while sends run", 1000, tx_ring_setup, tx_ring_down, sends,
      tx_down_check },
    { "netlink: two options set at once", 500, nl_setup, nl_pktinfo, nl_broadcast_error, nl_check },
};

// The second thread: runs op_b of each round as the first runs op_a.
round_state state;
const race_case *current;
volatile int start_gen, ready_gen, done_gen, quit;

void spin_until(volatile int *v, int want)
{
    while (__atomic_load_n(v, __ATOMIC_ACQUIRE) != want)
        __builtin_ia32_pause();
}

int racer(void *)
{
    for (int gen = 1;; gen++) {
        while (__atomic_load_n(&start_gen, __ATOMIC_ACQUIRE) < gen) {
            if (__atomic_load_n(&quit, __ATOMIC_ACQUIRE))
                return 0;
            __builtin_ia32_pause();
        }
        __atomic_store_n(&ready_gen, gen, __ATOMIC_RELEASE);
        long r = current->op_b(state);
        state.b = r;
        __atomic_store_n(&done_gen, gen, __ATOMIC_RELEASE);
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
        gen++;
        __atomic_store_n(&start_gen, gen, __ATOMIC_RELEASE);
        spin_until(&ready_gen, gen);
        state.a = c.op_a(state);
        spin_until(&done_gen, gen);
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

int main(int, char **, char **)
{
    lo_up();
    tx_fd = p_socket(SOCK_RAW, test_proto);
    expect("sender bound to lo", p_bind(tx_fd, lo_index, test_proto), 0);
    long pid = u_spawn(racer, nullptr, 0x400 /* CLONE_FILES */, nullptr);
    check("racing thread started", pid > 0, "");
    if (pid <= 0)
        return 1;
    int gen = 0;
    for (const auto &c : cases)
        run_case(c, gen);
    __atomic_store_n(&quit, 1, __ATOMIC_RELEASE);
    int status = 0;
    u_waitpid(pid, &status, 0);
    p_close((int)tx_fd);
    return all_ok ? 0 : 1;
}
