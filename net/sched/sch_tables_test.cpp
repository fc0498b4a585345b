/*
 * Checks the size tables, rate tables and rate conversion on the host, with netlink attributes
 * assembled by hand and an allocation failure made on demand. Most table tests go through the get
 * functions and compare results, errors and reference counts; the packet length test lays its
 * table out on the stack instead. Tables sit in lists shared by the whole process, so each test
 * puts back what it got, and the checks for an empty size table list depend on that.
 */
#include <gtest/gtest.h>
#include <tovra/pkt_sched.h>
#include <tovra/netlink.h>
#include <tovra/errno.h>
#include "host_doubles.h"

namespace {

// A nested attribute built by hand: the outer header, then the members.
struct nest {
    alignas(4) unsigned char buf[4096];
    size_t len = NLA_HDRLEN;
    nest() { memset(buf, 0, sizeof(buf)); }
    // The length field leaves out the padding, while len moves on by the padded size: 6 bytes of
    // data give length 10 and advance len by 12. All members together must fit in buf.
    nest &add(u16 type, const void *p, size_t n)
    {
        u16 l = (u16)(NLA_HDRLEN + n);
        memcpy(buf + len, &l, 2);
        memcpy(buf + len + 2, &type, 2);
        memcpy(buf + len + NLA_HDRLEN, p, n);
        len += NLA_ALIGN(l);
        return *this;
    }
    // Writes the outer header last, when len is final. The result points into buf, so the nest
    // must outlive its use.
    struct nlattr *attr()
    {
        u16 l = (u16)len, type = 8;
        memcpy(buf, &l, 2);
        memcpy(buf + 2, &type, 2);
        return (struct nlattr *)buf;
    }
};

struct tc_sizespec spec(unsigned int tsize, int overhead = 0, u8 cell_log = 0, u8 size_log = 0,
                        short cell_align = 0)
{
    struct tc_sizespec s = {};
    s.cell_log = cell_log;
    s.size_log = size_log;
    s.cell_align = cell_align;
    s.overhead = overhead;
    s.tsize = tsize;
    return s;
}

// At 125000000 bytes/s the first quotient is 8, and 28 doublings take it to 2^31, where bit 31
// stops the loop. At 1000 it is 1000000, and 12 doublings give 4096000000. A rate of 0 skips the
// loop, leaving mult 1 and shift 0.
TEST(sch_tables, ratecfg_multiplier_and_shift)
{
    struct {
        u32 rate;
        u64 rate64;
        u32 mult;
        u8 shift;
    } cases[] = {
        { 0, 0, 1, 0 },
        { 125000000, 0, 2147483648U, 28 },
        { 1000, 0, 4096000000U, 12 },
        { 1, 0, 4000000000U, 2 },
        { 1, 125000000, 2147483648U, 28 },       // the larger of the two rates
    };
    for (auto &c : cases) {
        struct tc_ratespec r = {};
        r.rate = c.rate;
        r.overhead = 24;
        r.linklayer = 0xF2;
        struct psched_ratecfg cfg;
        // Garbage beforehand shows that precompute itself sets the fields checked below.
        memset(&cfg, 0xee, sizeof(cfg));
        psched_ratecfg_precompute(&cfg, &r, c.rate64);
        EXPECT_EQ(cfg.mult, c.mult) << c.rate;
        EXPECT_EQ(cfg.shift, c.shift) << c.rate;
        EXPECT_EQ(cfg.overhead, 24);
        EXPECT_EQ(cfg.linklayer, TC_LINKLAYER_ATM);
        EXPECT_EQ(cfg.rate_bytes_ps, c.rate64 > c.rate ? c.rate64 : c.rate);
    }
    // 1500 bytes at 125 MB/s take 12 us.
    struct tc_ratespec r = {};
    r.rate = 125000000;
    struct psched_ratecfg cfg;
    psched_ratecfg_precompute(&cfg, &r, 0);
    EXPECT_EQ(psched_l2t_ns(&cfg, 1500), 12000u);
}

TEST(sch_tables, size_table_refusals)
{
    u16 data[4] = { 1, 2, 3, 4 };
    struct tc_sizespec s4 = spec(4);
    struct {
        const char *what;
        nest n;
    } cases[4];
    cases[0].what = "no base";
    cases[0].n.add(TCA_STAB_DATA, data, sizeof(data));
    cases[1].what = "short base";
    cases[1].n.add(TCA_STAB_BASE, &s4, 20).add(TCA_STAB_DATA, data, sizeof(data));
    cases[2].what = "tsize 4 with 6 bytes of data";
    cases[2].n.add(TCA_STAB_BASE, &s4, sizeof(s4)).add(TCA_STAB_DATA, data, 6);
    cases[3].what = "tsize 4 without data";
    cases[3].n.add(TCA_STAB_BASE, &s4, sizeof(s4));
    for (auto &c : cases) {
        struct qdisc_size_table *t = qdisc_get_stab(c.n.attr());
        EXPECT_EQ(PTR_ERR(t), -EINVAL) << c.what;
    }
    // A size that overflows 32 bits when doubled is no match for any data.
    struct tc_sizespec huge = spec(0x80000002U);
    nest n;
    n.add(TCA_STAB_BASE, &huge, sizeof(huge)).add(TCA_STAB_DATA, data, 4);
    EXPECT_EQ(PTR_ERR(qdisc_get_stab(n.attr())), -EINVAL);
    EXPECT_TRUE(list_empty(&qdisc_stab_list));

    // A tsize of 0 needs no data attribute, so this nest passes validation and fails only at the
    // allocation.
    struct tc_sizespec s0 = spec(0);
    nest ok;
    ok.add(TCA_STAB_BASE, &s0, sizeof(s0));
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(PTR_ERR(qdisc_get_stab(ok.attr())), -ENOMEM);
    host_alloc_fail_countdown = -1;
    EXPECT_TRUE(list_empty(&qdisc_stab_list));
}

TEST(sch_tables, identical_size_tables_are_shared)
{
    // d2 differs in its last entry only, so telling the two apart takes a compare of the whole
    // table.
    u16 d1[4] = { 1, 2, 3, 4 }, d2[4] = { 1, 2, 3, 5 };
    struct tc_sizespec s = spec(4);
    nest a, b, c;
    a.add(TCA_STAB_BASE, &s, sizeof(s)).add(TCA_STAB_DATA, d1, sizeof(d1));
    b.add(TCA_STAB_BASE, &s, sizeof(s)).add(TCA_STAB_DATA, d1, sizeof(d1));
    c.add(TCA_STAB_BASE, &s, sizeof(s)).add(TCA_STAB_DATA, d2, sizeof(d2));
    struct qdisc_size_table *ta = qdisc_get_stab(a.attr());
    struct qdisc_size_table *tb = qdisc_get_stab(b.attr());
    struct qdisc_size_table *tc = qdisc_get_stab(c.attr());
    ASSERT_FALSE(IS_ERR(ta));
    ASSERT_FALSE(IS_ERR(tc));
    EXPECT_EQ(ta, tb);
    EXPECT_NE(ta, tc);
    EXPECT_EQ(ta->refcnt, 2);
    EXPECT_EQ(tc->data[3], 5);
    // ta and tb are one table with two references; neither pointer may be used after the second
    // put.
    qdisc_put_stab(ta);
    EXPECT_FALSE(list_empty(&qdisc_stab_list));
    qdisc_put_stab(tb);
    qdisc_put_stab(tc);
    qdisc_put_stab(nullptr);
    EXPECT_TRUE(list_empty(&qdisc_stab_list));
}

TEST(sch_tables, packet_length_through_a_size_table)
{
    // 16 * 9 bytes shifted by 4 is slot 9, which over 4 entries is 2 rounds and remainder 1, so
    // 100. With size_log 31 only lengths up to 1 survive the shift, so 30 becomes the maximum.
    // Overhead 0x7fffffff gives slot 0x8000003b, whose 536870926 rounds of 40 pass 32 bits;
    // without a table the same sum fits and is kept.
    struct case_ {
        struct tc_sizespec s;
        unsigned int len;
        unsigned int want;
    } cases[] = {
        { spec(0, -100), 60, 1 },               // below 1 becomes 1
        { spec(0, 24), 60, 84 },
        { spec(4, 0, 4), 33, 30 },              // slot 2
        { spec(4, 0, 4, 2), 33, 120 },          // shifted by size_log
        { spec(4, 0, 4), 16 * 9, 40 * 2 + 20 }, // slot 9: 2 full rounds, then slot 1
        { spec(4, -1000, 4), 60, 10 },          // negative slot counts as 0
        { spec(4, 0, 40), 1500, 10 },           // a huge cell_log: slot 0
        // Past 32 bits the largest length, not what wraps: a huge size_log,
        // a shift that carries out, rounds of the last entry, an overhead.
        { spec(4, 0, 0, 40), 2, 0xffffffffu },
        { spec(4, 0, 0, 31), 2, 0xffffffffu },
        { spec(4, 0x7fffffff), 60, 0xffffffffu },
        { spec(0, 0x7fffffff), 60, 0x8000003bu },
    };
    u16 data[4] = { 10, 20, 30, 40 };
    for (auto &c : cases) {
        alignas(8) unsigned char mem[sizeof(struct qdisc_size_table) + sizeof(data)];
        auto *t = (struct qdisc_size_table *)mem;
        t->szopts = c.s;
        memcpy(t->data, data, sizeof(data));
        struct sk_buff skb = {};
        skb.len = c.len;
        __qdisc_calculate_pkt_len(&skb, t);
        EXPECT_EQ(qdisc_pkt_len(&skb), c.want) << c.len;
    }
}

TEST(sch_tables, rate_tables_and_link_layer_detection)
{
    alignas(4) unsigned char attr[NLA_HDRLEN + TC_RTAB_SIZE];
    auto *nla = (struct nlattr *)attr;
    u32 *data = (u32 *)(attr + NLA_HDRLEN);
    nla->nla_type = 1;
    nla->nla_len = sizeof(attr);
    // Costs rise with the index, so the cells compared for mpu 0, numbers 0 and 5, hold 100 and
    // 105.
    for (int i = 0; i < 256; i++)
        data[i] = 100 + (u32)i;

    struct tc_ratespec r = {};
    r.rate = 1000;
    r.cell_log = 3;
    // Refused: no rate, no cell_log, a short table, no table.
    struct tc_ratespec bad = r;
    bad.rate = 0;
    EXPECT_EQ(qdisc_get_rtab(&bad, nla), nullptr);
    bad = r;
    bad.cell_log = 0;
    EXPECT_EQ(qdisc_get_rtab(&bad, nla), nullptr);
    nla->nla_len = sizeof(attr) - 4;
    EXPECT_EQ(qdisc_get_rtab(&r, nla), nullptr);
    nla->nla_len = sizeof(attr);
    EXPECT_EQ(qdisc_get_rtab(&r, nullptr), nullptr);

    // Distinct costs per cell: Ethernet, stored into the caller's spec.
    struct qdisc_rate_table *eth = qdisc_get_rtab(&r, nla);
    ASSERT_NE(eth, nullptr);
    EXPECT_EQ(r.linklayer, TC_LINKLAYER_ETHERNET);
    // The stored copy is made before detection and keeps the value the caller passed in, which a
    // later identical request is compared with.
    EXPECT_EQ(eth->rate.linklayer, TC_LINKLAYER_UNAWARE);

    // Equal cost across one 48-byte cell: ATM. With mpu 1 the cell is bytes
    // 48-95 (table cells 6 and 11 at cell_log 3), with mpu 0 bytes 0-47.
    data[11] = data[6];
    struct tc_ratespec atm = {};
    atm.rate = 1000;
    atm.cell_log = 3;
    atm.mpu = 1;
    struct qdisc_rate_table *t = qdisc_get_rtab(&atm, nla);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(atm.linklayer, TC_LINKLAYER_ATM);
    qdisc_put_rtab(t);
    atm.linklayer = TC_LINKLAYER_UNAWARE;
    atm.mpu = 0;
    // This spec now equals the one stored in eth, but entry 11 differs, so a new table is made and
    // eth is not shared.
    t = qdisc_get_rtab(&atm, nla);
    EXPECT_EQ(atm.linklayer, TC_LINKLAYER_ETHERNET);
    qdisc_put_rtab(t);

    data[5] = data[0] = 7;
    atm.linklayer = TC_LINKLAYER_UNAWARE;
    t = qdisc_get_rtab(&atm, nla);
    EXPECT_EQ(atm.linklayer, TC_LINKLAYER_ATM);
    // The same spec and data again: shared.
    struct tc_ratespec again = atm;
    // Without the reset the spec would differ from the stored one and not match. A shared hit
    // returns before detection, so this field then stays unaware.
    again.linklayer = TC_LINKLAYER_UNAWARE;
    EXPECT_EQ(qdisc_get_rtab(&again, nla), t);
    EXPECT_EQ(t->refcnt, 2);
    qdisc_put_rtab(t);
    qdisc_put_rtab(t);

    // A first entry of 0 or a rate above 100 Mbit/s: Ethernet.
    data[0] = 0;
    struct tc_ratespec z = {};
    z.rate = 1000;
    z.cell_log = 3;
    t = qdisc_get_rtab(&z, nla);
    EXPECT_EQ(z.linklayer, TC_LINKLAYER_ETHERNET);
    qdisc_put_rtab(t);
    // Nonzero and equal to entry 5 again, so that only the rate, one above the limit, can rule out
    // ATM.
    data[0] = data[5];
    struct tc_ratespec fast = {};
    fast.rate = 12500001;
    fast.cell_log = 3;
    t = qdisc_get_rtab(&fast, nla);
    EXPECT_EQ(fast.linklayer, TC_LINKLAYER_ETHERNET);
    qdisc_put_rtab(t);
    // A cell_log past the table's reach gives up on ATM too.
    struct tc_ratespec wide = {};
    wide.rate = 1000;
    // A shift of 32 or more gives 0, so the low cell is 0 and the high one -1, and the order check
    // refuses before the two entries are compared.
    wide.cell_log = 200;
    t = qdisc_get_rtab(&wide, nla);
    EXPECT_EQ(wide.linklayer, TC_LINKLAYER_ETHERNET);
    qdisc_put_rtab(t);
    qdisc_put_rtab(eth);
    qdisc_put_rtab(nullptr);
}

} // namespace
