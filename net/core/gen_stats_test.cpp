/*
 * Checks the statistics writer and the rate estimators on the host, without a running kernel.
 * Writer tests let the gnet_stats calls fill an sk_buff laid over a plain array, then parse the
 * bytes back into attributes and compare types, sizes and values. Estimator tests start a record,
 * move its counters by hand and call the timer function directly through host_timer_last_armed, so
 * no real time passes. The estimator lists outlive a single test, so each started record has to be
 * killed before its counters go away.
 */
#include <gtest/gtest.h>
#include <vector>
#include <tovra/gen_stats.h>
#include <tovra/netlink.h>
#include <tovra/skbuff.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/errno.h>
#include "host_doubles.h"

namespace {

constexpr int TYPE_STATS2 = 7, TYPE_STATS = 3, TYPE_XSTATS = 4;

// A message buffer with room bytes of tailroom over a canary.
struct msg {
    // Larger than a full section needs, so the bytes past room are still inside the array and an
    // overrun shows up as a changed 0xee.
    unsigned char buf[512];
    struct sk_buff skb;
    explicit msg(size_t room)
    {
        memset(buf, 0xee, sizeof(buf));
        skb = {};
        skb.head = skb.data = skb.tail = buf;
        skb.end = buf + room;
    }
    bool canary_intact(size_t room) const
    {
        for (size_t i = room; i < sizeof(buf); i++)
            if (buf[i] != 0xee)
                return false;
        return true;
    }
};

struct attr_view {
    int type;
    std::vector<unsigned char> payload;
};

// Splits a run of attributes into type and payload copies. It works on the message and again on a
// nest's payload; a non-zero rem means the lengths did not add up to len.
std::vector<attr_view> attrs_of(const void *head, int len)
{
    std::vector<attr_view> out;
    const struct nlattr *a;
    int rem;
    nla_for_each_attr(a, (const struct nlattr *)head, len, rem) {
        auto *p = (const unsigned char *)nla_data(a);
        out.push_back({nla_type(a), std::vector<unsigned char>(p, p + nla_len(a))});
    }
    EXPECT_EQ(rem, 0);
    return out;
}

// The values differ from one another, so swapped fields are noticed, and the byte count needs more
// than 32 bits, so a truncated copy is too. The queue's fourth value has no place in the old
// block.
struct fixture_counters {
    spinlock_t lock;
    gnet_stats_basic_packed b{ 0x1122334455ull, 77 };
    gnet_stats_rate_est64 r{ 1000, 9 };
    gnet_stats_queue q{ 1, 2, 3, 4, 5 };
    u32 app = 0xabcdef01;
    fixture_counters() { spin_lock_init(&lock); }
};

// Writes the full section the way a qdisc dump does; -1 at the first failing call.
int write_section(msg &m, fixture_counters &c, int tail_type)
{
    gnet_dump d;
    // The chain stops at the first failure, as it must: that call has already released the lock.
    // The null counters pointer makes the rate go out without an active estimator.
    if (gnet_stats_start_copy_compat(&m.skb, tail_type, TYPE_STATS, TYPE_XSTATS, &c.lock, &d) < 0 ||
        gnet_stats_copy_basic(&d, &c.b) < 0 || gnet_stats_copy_rate_est(&d, nullptr, &c.r) < 0 ||
        gnet_stats_copy_queue(&d, &c.q) < 0 || gnet_stats_copy_app(&d, &c.app, sizeof(c.app)) < 0)
        return -1;
    return gnet_stats_finish_copy(&d);
}

TEST(gen_stats, section_then_old_blocks_after_the_nest)
{
    msg m(512);
    fixture_counters c;
    ASSERT_EQ(write_section(m, c, TYPE_STATS2), 0);
    EXPECT_FALSE(spin_is_locked(&c.lock));

    // The old blocks must appear beside the nest, not inside it, which proves that the nest's
    // length was fixed before they were appended.
    auto top = attrs_of(m.buf, (int)m.skb.len);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].type, TYPE_STATS2);
    EXPECT_EQ(top[1].type, TYPE_STATS);
    EXPECT_EQ(top[2].type, TYPE_XSTATS);

    auto in = attrs_of(top[0].payload.data(), (int)top[0].payload.size());
    ASSERT_EQ(in.size(), 4u);   // 1000 B/s fits: no 64-bit block
    EXPECT_EQ(in[0].type, TCA_STATS_BASIC);
    ASSERT_EQ(in[0].payload.size(), 12u);
    gnet_stats_basic sb;
    memcpy(&sb, in[0].payload.data(), 12);
    EXPECT_EQ(sb.bytes, 0x1122334455ull);
    EXPECT_EQ(sb.packets, 77u);
    EXPECT_EQ(in[1].type, TCA_STATS_RATE_EST);
    ASSERT_EQ(in[1].payload.size(), 8u);
    EXPECT_EQ(in[2].type, TCA_STATS_QUEUE);
    ASSERT_EQ(in[2].payload.size(), 20u);
    EXPECT_EQ(in[3].type, TCA_STATS_APP);

    // The old block has no attribute of its own per group; its fields were gathered by the basic,
    // rate and queue calls and written at the finish.
    ASSERT_EQ(top[1].payload.size(), 36u);
    tc_stats old;
    memcpy(&old, top[1].payload.data(), 36);
    EXPECT_EQ(old.bytes, 0x1122334455ull);
    EXPECT_EQ(old.packets, 77u);
    EXPECT_EQ(old.bps, 1000u);
    EXPECT_EQ(old.pps, 9u);
    EXPECT_EQ(old.qlen, 1u);
    EXPECT_EQ(old.backlog, 2u);
    EXPECT_EQ(old.drops, 3u);
    EXPECT_EQ(old.overlimits, 5u);
    ASSERT_EQ(top[2].payload.size(), 4u);
    u32 app;
    memcpy(&app, top[2].payload.data(), 4);
    EXPECT_EQ(app, c.app);
}

TEST(gen_stats, old_blocks_only_without_a_section_type)
{
    msg m(512);
    fixture_counters c;
    // Type 0 leaves the writer without a tail, so the copy calls only collect values and the
    // finish writes the two old blocks.
    ASSERT_EQ(write_section(m, c, 0), 0);
    auto top = attrs_of(m.buf, (int)m.skb.len);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].type, TYPE_STATS);
    EXPECT_EQ(top[1].type, TYPE_XSTATS);
}

TEST(gen_stats, rate_over_32_bits_adds_the_64_bit_block)
{
    msg m(512);
    fixture_counters c;
    // Above 4294967295, the largest value of the 32-bit field.
    c.r = { 5000000000ull, 3 };
    gnet_dump d;
    // This start passes no compat types, so the nest is the only top-level attribute.
    ASSERT_EQ(gnet_stats_start_copy(&m.skb, TYPE_STATS2, &c.lock, &d), 0);
    ASSERT_EQ(gnet_stats_copy_rate_est(&d, nullptr, &c.r), 0);
    ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
    auto top = attrs_of(m.buf, (int)m.skb.len);
    ASSERT_EQ(top.size(), 1u);
    auto in = attrs_of(top[0].payload.data(), (int)top[0].payload.size());
    ASSERT_EQ(in.size(), 2u);
    gnet_stats_rate_est r32;
    memcpy(&r32, in[0].payload.data(), 8);
    EXPECT_EQ(r32.bps, 0xFFFFFFFFu);
    EXPECT_EQ(r32.pps, 3u);
    EXPECT_EQ(in[1].type, TCA_STATS_RATE_EST64);
    gnet_stats_rate_est64 r64;
    ASSERT_EQ(in[1].payload.size(), 16u);
    memcpy(&r64, in[1].payload.data(), 16);
    EXPECT_EQ(r64.bps, 5000000000ull);
}

// Every size of a too-small message: -1 with the lock released, and
// nothing written past the room.
TEST(gen_stats, full_message_fails_and_releases_the_lock)
{
    msg full(512);
    fixture_counters c;
    ASSERT_EQ(write_section(full, c, TYPE_STATS2), 0);
    // 112 bytes: a nest of 64 (its header 4, then 16, 12, 24 and 8), the old statistics at 40 and
    // the old application block at 8. Rooms from 0 to 111 therefore make each appending call fail
    // in turn.
    size_t need = full.skb.len;
    for (size_t room = 0; room < need; room++) {
        msg m(room);
        EXPECT_EQ(write_section(m, c, TYPE_STATS2), -1) << "room " << room;
        EXPECT_FALSE(spin_is_locked(&c.lock)) << "room " << room;
        EXPECT_TRUE(m.canary_intact(room)) << "room " << room;
    }
}

struct nl_rate {
    struct nlattr hdr;
    gnet_estimator est;
    // len changes only the length the header claims, so a short attribute can be tested while est
    // itself stays whole.
    explicit nl_rate(int interval, int ewma_log, int len = sizeof(gnet_estimator))
    {
        hdr.nla_len = (u16)(NLA_HDRLEN + len);
        hdr.nla_type = 5;
        est.interval = (signed char)interval;
        est.ewma_log = (unsigned char)ewma_log;
    }
};

struct estimator_case : ::testing::Test {
    spinlock_t lock;
    gnet_stats_basic_packed b{};
    gnet_stats_rate_est64 r{};
    void SetUp() override
    {
        spin_lock_init(&lock);
        // gen_estimator_active warns when the rtnl lock is not held; this makes it count as held.
        host_rtnl_depth = 1;
        jiffies = 1000;
    }
    void TearDown() override
    {
        // Also runs after a failed assertion, when a record could still point into this fixture.
        // Killing a pair that has no record does nothing.
        gen_kill_estimator(&b, &r);
        host_rtnl_depth = 0;
    }
};

TEST_F(estimator_case, refuses_bad_requests)
{
    // Intervals -2 and 3 are the accepted ends of the range, with -3 and 4 just outside. The
    // request is two bytes long, so lengths 1 and 0 are too short.
    struct { int interval, ewma_log, len, want; } cases[] = {
        { 4, 2, 2, -EINVAL }, { -3, 2, 2, -EINVAL }, { 0, 2, 1, -EINVAL },
        { 0, 2, 0, -EINVAL }, { -2, 2, 2, 0 }, { 3, 2, 2, 0 },
    };
    for (auto &k : cases) {
        nl_rate a(k.interval, k.ewma_log, k.len);
        EXPECT_EQ(gen_new_estimator(&b, &r, &lock, &a.hdr), k.want)
            << "interval " << k.interval << " len " << k.len;
        // A refused request must leave no record behind.
        EXPECT_EQ(gen_estimator_active(&b, &r), k.want == 0);
        gen_kill_estimator(&b, &r);
    }
    EXPECT_EQ(gen_new_estimator(&b, &r, &lock, nullptr), -EINVAL);
}

// The timer's period and the average: with ewma_log 0 the estimate is the
// last interval's rate; a larger one moves towards it.
TEST_F(estimator_case, average_follows_the_counters)
{
    // The byte count is what arrives in one interval: 250 in a quarter second is 1000 B/s. The
    // average starts at 0, so ewma_log 1 covers half the distance and 2 a quarter: 4000 B/s shows
    // as 1000.
    struct { int interval, ewma_log; u64 dbytes; u32 dpackets; u64 want_bps; u32 want_pps; } cases[] = {
        { 0, 0, 1000, 10, 1000, 10 },            // 1 s interval
        { -2, 0, 250, 5, 1000, 20 },             // 0.25 s: four per second
        { 3, 0, 8000, 80, 1000, 10 },            // 8 s
        { 0, 1, 1000, 10, 500, 5 },              // half-way from 0
        { 0, 2, 4000, 40, 1000, 10 },            // a quarter of the way
    };
    for (auto &k : cases) {
        b = {};
        r = {};
        nl_rate a(k.interval, k.ewma_log);
        jiffies = 1000;
        ASSERT_EQ(gen_new_estimator(&b, &r, &lock, &a.hdr), 0);
        b.bytes += k.dbytes;
        b.packets += k.dpackets;
        // Find the timer through the period it was armed with.
        struct timer_list *t = host_timer_last_armed;
        // 62 is HZ / 4 in whole jiffies; interval 0 shifts it by 2, so the expiry is 1000 + 248 =
        // 1248.
        EXPECT_EQ(t->expires, 1000ul + (62ul << (k.interval + 2)));
        t->function(t->data);
        EXPECT_EQ(r.bps, k.want_bps) << "interval " << k.interval << " ewma " << k.ewma_log;
        EXPECT_EQ(r.pps, k.want_pps) << "interval " << k.interval << " ewma " << k.ewma_log;
        EXPECT_FALSE(spin_is_locked(&lock));
        // Empties the list, so that the next case arms its timer again and host_timer_last_armed
        // is the right one. Several cases share the one-second list.
        gen_kill_estimator(&b, &r);
    }
}

TEST_F(estimator_case, kill_stops_updates_and_the_timer)
{
    gnet_stats_rate_est64 r2{};
    nl_rate a(-1, 0);
    ASSERT_EQ(gen_new_estimator(&b, &r, &lock, &a.hdr), 0);
    // Taken after the first start: the second record joins a non-empty list and arms nothing.
    struct timer_list *t = host_timer_last_armed;
    ASSERT_EQ(gen_new_estimator(&b, &r2, &lock, &a.hdr), 0);

    // Both records share b, so the kill has to pick the right one by its rate_est.
    gen_kill_estimator(&b, &r);
    EXPECT_FALSE(gen_estimator_active(&b, &r));
    EXPECT_TRUE(gen_estimator_active(&b, &r2));
    b.bytes += 500;
    // Clearing the link makes the timer look idle, so a non-null link afterwards can only come
    // from a new arming inside the function.
    t->entry.next = nullptr;
    t->function(t->data);
    EXPECT_EQ(r.bps, 0u);
    // Interval -1 is half a second, so 500 bytes make 1000 B/s.
    EXPECT_EQ(r2.bps, 1000u);
    EXPECT_NE(t->entry.next, nullptr) << "one record left: re-armed";

    gen_kill_estimator(&b, &r2);
    t->entry.next = nullptr;
    t->function(t->data);
    EXPECT_EQ(t->entry.next, nullptr) << "empty list: not re-armed";
}

// A restarted estimator continues from the last estimate.
TEST_F(estimator_case, replace_seeds_from_the_last_estimate)
{
    // The traffic below matches this rate over a one-second interval, so the average has to stay
    // put. Starting from zero with ewma_log 3, it would reach only an eighth, 400 B/s.
    r = { 3200, 64 };
    nl_rate a(0, 3);
    ASSERT_EQ(gen_replace_estimator(&b, &r, &lock, &a.hdr), 0);
    struct timer_list *t = host_timer_last_armed;
    b.bytes += 3200;
    b.packets += 64;
    t->function(t->data);
    EXPECT_EQ(r.bps, 3200u);
    EXPECT_EQ(r.pps, 64u);
}

TEST(gen_stats, rate_block_only_with_an_active_estimator)
{
    host_rtnl_depth = 1;
    msg m(512);
    fixture_counters c;
    gnet_dump d;
    ASSERT_EQ(gnet_stats_start_copy(&m.skb, TYPE_STATS2, &c.lock, &d), 0);
    // No estimator was started for these counters, so the call succeeds without writing and the
    // nest ends up as a bare header.
    ASSERT_EQ(gnet_stats_copy_rate_est(&d, &c.b, &c.r), 0);
    ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
    auto top = attrs_of(m.buf, (int)m.skb.len);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_TRUE(top[0].payload.empty());
    host_rtnl_depth = 0;
}

} // namespace
