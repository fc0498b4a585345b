// The congestion-control registry (names, the default at the head, who may
// choose what, loading on demand) and Reno's window arithmetic.
#include <gtest/gtest.h>
#define blkcnt_t tovra_blkcnt_t
#include <tovra/tcp.h>
#include <tovra/net_namespace.h>
#include <tovra/string.h>
#include <tovra/net.h>
#include <tovra/jiffies.h>
#undef blkcnt_t
#include "host_doubles.h"
#include <string.h>
#include <string>

namespace {

// A zeroed TCP socket in a namespace of its own.
struct test_sock {
    alignas(8) unsigned char mem[sizeof(struct tcp_sock)];
    struct net net;
    test_sock()
    {
        memset(mem, 0, sizeof(mem));
        memset(&net, 0, sizeof(net));
        sk()->sk_net = &net;
        sk()->sk_state = TCP_ESTABLISHED;
        tp()->snd_cwnd_clamp = ~0U;
        inet_csk(sk())->icsk_ca_ops = &tcp_init_congestion_ops;
    }
    struct sock *sk() { return (struct sock *)mem; }
    struct tcp_sock *tp() { return (struct tcp_sock *)mem; }
};

TEST(tcp_reno, slow_start_stops_past_the_threshold)
{
    const struct {
        u32 cwnd, ssthresh, clamp, acked;
        u32 want_cwnd;
        int left;
    } cases[] = {
        { 10, 12, ~0U, 5, 13, 2 },      // one past the threshold, two ACKs left over
        { 10, 100, ~0U, 5, 15, 0 },
        { 10, 10, ~0U, 1, 11, 0 },
        { 10, 100, 12, 5, 12, 0 },      // the clamp holds it, the ACKs count as used
        { 1, TCP_INFINITE_SSTHRESH, ~0U, 0, 1, 0 },
    };
    for (const auto &c : cases) {
        test_sock s;
        s.tp()->snd_cwnd = c.cwnd;
        s.tp()->snd_ssthresh = c.ssthresh;
        s.tp()->snd_cwnd_clamp = c.clamp;
        EXPECT_EQ(tcp_slow_start(s.tp(), c.acked), c.left) << c.cwnd << " " << c.ssthresh;
        EXPECT_EQ(s.tp()->snd_cwnd, c.want_cwnd) << c.cwnd << " " << c.ssthresh;
    }
}

TEST(tcp_reno, additive_increase_one_segment_per_window)
{
    test_sock s;
    s.tp()->snd_cwnd = 20;
    s.tp()->snd_ssthresh = 10;
    // Reno in congestion avoidance: 21 ACKs for one more segment (the count
    // reaches the window, then the next ACK grows it).
    int acks = 0;
    while (s.tp()->snd_cwnd == 20 && acks < 100) {
        tcp_reno_cong_avoid(s.sk(), 0, 1, 20);
        acks++;
    }
    EXPECT_EQ(acks, 21);
    EXPECT_EQ(s.tp()->snd_cwnd, 21u);
    EXPECT_EQ(s.tp()->snd_cwnd_cnt, 0u);
    // At the clamp the count still resets, the window stays.
    s.tp()->snd_cwnd_clamp = 21;
    s.tp()->snd_cwnd_cnt = 21;
    tcp_cong_avoid_ai(s.tp(), 21);
    EXPECT_EQ(s.tp()->snd_cwnd, 21u);
    EXPECT_EQ(s.tp()->snd_cwnd_cnt, 0u);
    // A sender far below its window does not grow it.
    tcp_reno_cong_avoid(s.sk(), 0, 1, 5);
    EXPECT_EQ(s.tp()->snd_cwnd_cnt, 0u);
}

TEST(tcp_reno, thresholds)
{
    const struct {
        u32 cwnd, ssthresh_after_loss;
    } cases[] = { { 0, 2 }, { 1, 2 }, { 3, 2 }, { 4, 2 }, { 5, 2 }, { 6, 3 }, { 100, 50 } };
    for (const auto &c : cases) {
        test_sock s;
        s.tp()->snd_cwnd = c.cwnd;
        EXPECT_EQ(tcp_reno_ssthresh(s.sk()), c.ssthresh_after_loss) << c.cwnd;
    }
    test_sock s;
    s.tp()->snd_ssthresh = 41;
    EXPECT_EQ(tcp_reno_min_cwnd(s.sk()), 20u);
}

TEST(tcp_reno, cwnd_limited_leaves_room_for_deferred_segments)
{
    const struct {
        u32 cwnd, in_flight;
        bool limited;
    } cases[] = {
        { 10, 10, true }, { 10, 12, true }, { 10, 7, true },   // 3 left: deferral
        { 10, 6, false }, { 10, 0, false }, { 2, 0, true },
    };
    for (const auto &c : cases) {
        test_sock s;
        s.tp()->snd_cwnd = c.cwnd;
        EXPECT_EQ(tcp_is_cwnd_limited(s.sk(), c.in_flight), c.limited)
            << c.cwnd << " " << c.in_flight;
    }
}

// The offload share is left x divisor segments in full, however large the
// divisor written to the sysctl: 4 x 2^30 is far above a window of 10.
TEST(tcp_reno, cwnd_limited_share_does_not_wrap)
{
    const struct {
        int divisor;
        bool limited;
    } cases[] = { { 2, true }, { 3, false }, { 0x40000000, false }, { -1, false } };
    const int saved = sysctl_tcp_tso_win_divisor;
    for (const auto &c : cases) {
        test_sock s;
        s.tp()->snd_cwnd = 10;
        s.tp()->xmit_size_goal_segs = 64;
        sysctl_tcp_tso_win_divisor = c.divisor;
        EXPECT_EQ(tcp_is_cwnd_limited(s.sk(), 6), c.limited) << c.divisor;
    }
    sysctl_tcp_tso_win_divisor = saved;
}

// A sender the application held back: the unused window decays halfway to
// what was used (at least the initial window), the threshold keeps three
// quarters of it; a sender waiting for buffer space or in recovery keeps it.
TEST(tcp_reno, application_limited_window_decays)
{
    const struct {
        u8 ca_state;
        bool nospace;
        u32 cwnd, used, ssthresh;
        u32 want_cwnd, want_ssthresh;
    } cases[] = {
        { TCP_CA_Open, false, 40, 4, 8, 25, 30 },      // used below the initial 10
        { TCP_CA_Open, false, 40, 20, 35, 30, 35 },
        { TCP_CA_Open, false, 12, 20, 5, 12, 5 },      // all of it was used
        { TCP_CA_Open, true, 40, 4, 8, 40, 8 },
        { TCP_CA_Recovery, false, 40, 4, 8, 40, 8 },
    };
    unsigned long saved = jiffies;
    jiffies = 7777;
    for (const auto &c : cases) {
        test_sock s;
        struct socket sock;
        memset(&sock, 0, sizeof(sock));
        if (c.nospace)
            sock.flags |= 1UL << SOCK_NOSPACE;
        s.sk()->sk_socket = &sock;
        inet_csk(s.sk())->icsk_ca_state = c.ca_state;
        s.tp()->snd_cwnd = c.cwnd;
        s.tp()->snd_cwnd_used = c.used;
        s.tp()->snd_ssthresh = c.ssthresh;
        tcp_cwnd_application_limited(s.sk());
        EXPECT_EQ(s.tp()->snd_cwnd, c.want_cwnd) << c.cwnd << " " << c.used;
        EXPECT_EQ(s.tp()->snd_ssthresh, c.want_ssthresh) << c.cwnd << " " << c.used;
        EXPECT_EQ(s.tp()->snd_cwnd_stamp, 7777u);
    }
    jiffies = saved;
}

// ---- The registry ----

int init_calls, release_calls;
void counting_init(struct sock *) { init_calls++; }
void counting_release(struct sock *) { release_calls++; }
int dummy_module;

struct tcp_congestion_ops make_ops(const char *name, unsigned long flags = 0)
{
    struct tcp_congestion_ops ops = {};
    ops.flags = flags;
    ops.init = counting_init;
    ops.release = counting_release;
    ops.ssthresh = tcp_reno_ssthresh;
    ops.cong_avoid = tcp_reno_cong_avoid;
    strncpy(ops.name, name, sizeof(ops.name) - 1);
    ops.owner = (struct module *)&dummy_module;
    return ops;
}

struct tcp_congestion_ops alpha = make_ops("alpha");
struct tcp_congestion_ops beta_ops = make_ops("beta");
struct tcp_congestion_ops loaded = make_ops("loaded");

std::string available()
{
    char buf[TCP_CA_BUF_MAX];
    tcp_get_available_congestion_control(buf, sizeof(buf));
    return buf;
}

std::string allowed()
{
    char buf[TCP_CA_BUF_MAX];
    tcp_get_allowed_congestion_control(buf, sizeof(buf));
    return buf;
}

std::string default_name()
{
    char name[TCP_CA_NAME_MAX];
    tcp_get_default_congestion_control(name);
    return name;
}

// Reno first, then alpha and beta; every case leaves the list that way.
class tcp_cong_registry : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!tcp_ca_find("reno")) {
            ASSERT_EQ(tcp_register_congestion_control(&tcp_reno), 0);
        }
    }
    void SetUp() override
    {
        ASSERT_EQ(tcp_register_congestion_control(&alpha), 0);
        ASSERT_EQ(tcp_register_congestion_control(&beta_ops), 0);
        ASSERT_EQ(tcp_set_default_congestion_control("reno"), 0);
        char all[] = "reno";
        ASSERT_EQ(tcp_set_allowed_congestion_control(all), 0);
        init_calls = release_calls = 0;
        host_may_net_admin = true;
        host_request_module_count = 0;
        host_request_module_hook = nullptr;
    }
    void TearDown() override
    {
        tcp_unregister_congestion_control(&alpha);
        tcp_unregister_congestion_control(&beta_ops);
        if (tcp_ca_find("loaded"))
            tcp_unregister_congestion_control(&loaded);
        tcp_set_default_congestion_control("reno");
        host_may_net_admin = true;
        host_request_module_hook = nullptr;
    }
};

TEST_F(tcp_cong_registry, registration_needs_both_operations_and_a_new_name)
{
    struct tcp_congestion_ops no_avoid = make_ops("noavoid");
    no_avoid.cong_avoid = nullptr;
    struct tcp_congestion_ops no_ssthresh = make_ops("nossthresh");
    no_ssthresh.ssthresh = nullptr;
    EXPECT_EQ(tcp_register_congestion_control(&no_avoid), -EINVAL);
    EXPECT_EQ(tcp_register_congestion_control(&no_ssthresh), -EINVAL);
    EXPECT_EQ(tcp_register_congestion_control(&tcp_reno), -EEXIST);
    struct tcp_congestion_ops alpha_again = make_ops("alpha");
    EXPECT_EQ(tcp_register_congestion_control(&alpha_again), -EEXIST);
    EXPECT_EQ(available(), "reno alpha beta");
    EXPECT_EQ(tcp_ca_find("noavoid"), nullptr);
}

TEST_F(tcp_cong_registry, the_default_moves_to_the_head_and_is_allowed)
{
    EXPECT_EQ(tcp_set_default_congestion_control("beta"), 0);
    EXPECT_EQ(default_name(), "beta");
    EXPECT_EQ(available(), "beta reno alpha");
    EXPECT_EQ(allowed(), "beta reno");
    // A new socket takes the head, with a reference on its module.
    test_sock s;
    int refs = host_module_refs;
    tcp_init_congestion_control(s.sk());
    EXPECT_EQ(inet_csk(s.sk())->icsk_ca_ops, &beta_ops);
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(host_module_refs, refs + 1);
    tcp_cleanup_congestion_control(s.sk());
    EXPECT_EQ(release_calls, 1);
    EXPECT_EQ(host_module_refs, refs);
}

TEST_F(tcp_cong_registry, unknown_names_load_a_module_only_with_privilege)
{
    host_may_net_admin = false;
    EXPECT_EQ(tcp_set_default_congestion_control("loaded"), -ENOENT);
    EXPECT_EQ(host_request_module_count, 0);
    EXPECT_EQ(default_name(), "reno");

    // The loader registers the algorithm while the lock is dropped.
    host_may_net_admin = true;
    host_request_module_hook = [](const char *name) {
        EXPECT_STREQ(name, "tcp_loaded");
        return tcp_register_congestion_control(&loaded);
    };
    EXPECT_EQ(tcp_set_default_congestion_control("loaded"), 0);
    EXPECT_EQ(host_request_module_count, 1);
    EXPECT_EQ(default_name(), "loaded");
    host_request_module_hook = nullptr;
    EXPECT_EQ(tcp_set_default_congestion_control("absent"), -ENOENT);
    EXPECT_STREQ(host_request_module_name, "tcp_absent");
    EXPECT_EQ(default_name(), "loaded");
}

TEST_F(tcp_cong_registry, allowed_list_is_all_or_nothing)
{
    char both[] = "alpha beta";
    EXPECT_EQ(tcp_set_allowed_congestion_control(both), 0);
    EXPECT_EQ(allowed(), "alpha beta");
    // A missing name changes nothing.
    char missing[] = "reno nosuch";
    EXPECT_EQ(tcp_set_allowed_congestion_control(missing), -ENOENT);
    EXPECT_EQ(allowed(), "alpha beta");
    // The list ends at the first empty name.
    const struct {
        const char *list;
        const char *want;
    } cases[] = {
        { "reno  alpha", "reno" },
        { "beta ", "beta" },
        { " alpha", "" },
        { "", "" },
        { "reno alpha beta", "reno alpha beta" },
    };
    for (const auto &c : cases) {
        char buf[64];
        strcpy(buf, c.list);
        EXPECT_EQ(tcp_set_allowed_congestion_control(buf), 0) << c.list;
        EXPECT_EQ(allowed(), c.want) << '"' << c.list << '"';
    }
}

TEST_F(tcp_cong_registry, a_socket_chooses_what_it_may)
{
    test_sock s;
    tcp_init_congestion_control(s.sk());
    ASSERT_EQ(inet_csk(s.sk())->icsk_ca_ops, &tcp_reno);

    EXPECT_EQ(tcp_set_congestion_control(s.sk(), "reno"), 0);     // already in use
    EXPECT_EQ(init_calls, 0);
    host_may_net_admin = false;
    EXPECT_EQ(tcp_set_congestion_control(s.sk(), "alpha"), -EPERM);
    EXPECT_EQ(tcp_set_congestion_control(s.sk(), "nosuch"), -ENOENT);
    EXPECT_EQ(host_request_module_count, 0);
    EXPECT_EQ(inet_csk(s.sk())->icsk_ca_ops, &tcp_reno);
    char both[] = "reno alpha";
    ASSERT_EQ(tcp_set_allowed_congestion_control(both), 0);
    int refs = host_module_refs;
    EXPECT_EQ(tcp_set_congestion_control(s.sk(), "alpha"), 0);
    EXPECT_EQ(inet_csk(s.sk())->icsk_ca_ops, &alpha);
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(host_module_refs, refs + 1);
    EXPECT_EQ(tcp_set_congestion_control(s.sk(), "alpha"), 0);
    EXPECT_EQ(init_calls, 1);

    // A closed socket is not initialised; the old algorithm is released.
    // (The namespace-privilege double of this program grants no CAP_NET_ADMIN.)
    host_may_net_admin = true;
    char three[] = "reno alpha beta";
    ASSERT_EQ(tcp_set_allowed_congestion_control(three), 0);
    s.sk()->sk_state = TCP_CLOSE;
    EXPECT_EQ(tcp_set_congestion_control(s.sk(), "beta"), 0);
    EXPECT_EQ(release_calls, 1);
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(host_module_refs, refs + 1);
    tcp_cleanup_congestion_control(s.sk());
    EXPECT_EQ(host_module_refs, refs);
}

// The lists never run past the buffer they are given.
TEST_F(tcp_cong_registry, lists_stop_at_the_buffer_end)
{
    char buf[32];
    for (size_t len : { (size_t)1, (size_t)4, (size_t)5, (size_t)8, (size_t)15 }) {
        memset(buf, 0x5a, sizeof(buf));
        tcp_get_available_congestion_control(buf, len);
        size_t want = len - 1 < strlen("reno alpha beta") ? len - 1 : strlen("reno alpha beta");
        EXPECT_EQ(strnlen(buf, len), want) << len;
        for (size_t i = len; i < sizeof(buf); i++)
            ASSERT_EQ(buf[i], 0x5a) << "byte " << i << " of a " << len << "-byte buffer";
        memset(buf, 0x5a, sizeof(buf));
        tcp_get_allowed_congestion_control(buf, len);
        for (size_t i = len; i < sizeof(buf); i++)
            ASSERT_EQ(buf[i], 0x5a) << "byte " << i << " of a " << len << "-byte buffer";
    }
}

} // namespace
