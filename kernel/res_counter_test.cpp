#include <gtest/gtest.h>
#include "host_doubles.h"
#include <tovra/res_counter.h>
#include <tovra/uaccess.h>

namespace {

struct chain {
    res_counter root{}, mid{}, leaf{};
    chain(unsigned long long root_limit, unsigned long long mid_limit,
          unsigned long long leaf_limit)
    {
        res_counter_init(&root, nullptr);
        res_counter_init(&mid, &root);
        res_counter_init(&leaf, &mid);
        root.limit = root_limit;
        mid.limit = mid_limit;
        leaf.limit = leaf_limit;
    }
};

TEST(res_counter, init_is_unlimited_and_remembers_the_parent)
{
    chain c(RES_COUNTER_MAX, RES_COUNTER_MAX, RES_COUNTER_MAX);
    EXPECT_EQ(res_counter_read_u64(&c.leaf, RES_LIMIT), RES_COUNTER_MAX);
    EXPECT_EQ(res_counter_read_u64(&c.leaf, RES_SOFT_LIMIT), RES_COUNTER_MAX);
    EXPECT_EQ(c.leaf.parent, &c.mid);
    EXPECT_EQ(c.root.parent, nullptr);
}

// Reaching the limit exactly succeeds; one more byte fails in the refusing
// counter only, and nothing below it keeps a charge.
TEST(res_counter, charge_stops_at_the_first_refusing_ancestor)
{
    struct {
        unsigned long long root, mid, leaf;
        res_counter chain::*refuser;
    } cases[] = {
        {100, 1000, 1000, &chain::root},
        {1000, 100, 1000, &chain::mid},
        {1000, 1000, 100, &chain::leaf},
    };
    for (auto &k : cases) {
        chain c(k.root, k.mid, k.leaf);
        res_counter *fail = nullptr;
        ASSERT_EQ(res_counter_charge(&c.leaf, 60, &fail), 0);
        EXPECT_EQ(fail, nullptr);
        ASSERT_EQ(res_counter_charge(&c.leaf, 40, &fail), 0);      // exactly the limit
        EXPECT_EQ(res_counter_charge(&c.leaf, 1, &fail), -ENOMEM);
        EXPECT_EQ(fail, &(c.*k.refuser));
        for (res_counter *r : {&c.root, &c.mid, &c.leaf}) {
            EXPECT_EQ(r->usage, 100u);
            EXPECT_EQ(r->failcnt, r == fail ? 1u : 0u);
        }
    }
}

TEST(res_counter, nofail_charge_keeps_every_charge_and_reports_the_first_refusal)
{
    chain c(1000, 50, 10);
    res_counter *fail = nullptr;
    EXPECT_EQ(res_counter_charge_nofail(&c.leaf, 100, &fail), -ENOMEM);
    EXPECT_EQ(fail, &c.leaf);
    EXPECT_EQ(c.leaf.usage, 100u);
    EXPECT_EQ(c.mid.usage, 100u);
    EXPECT_EQ(c.root.usage, 100u);
    EXPECT_EQ(c.leaf.failcnt, 1u);
    EXPECT_EQ(c.mid.failcnt, 1u);
    EXPECT_EQ(c.root.failcnt, 0u);
    EXPECT_EQ(res_counter_charge_nofail(&c.root, 1, &fail), 0);
    EXPECT_EQ(fail, nullptr);
}

TEST(res_counter, uncharge_until_leaves_the_top_and_overdraft_warns)
{
    chain c(RES_COUNTER_MAX, RES_COUNTER_MAX, RES_COUNTER_MAX);
    res_counter *fail;
    ASSERT_EQ(res_counter_charge(&c.leaf, 300, &fail), 0);
    EXPECT_EQ(res_counter_uncharge_until(&c.leaf, &c.mid, 100), 200u);
    EXPECT_EQ(c.mid.usage, 300u);
    EXPECT_EQ(c.root.usage, 300u);
    EXPECT_EQ(res_counter_uncharge(&c.mid, 300), 0u);
    EXPECT_EQ(c.root.usage, 0u);

    int warns = host_warn_count;
    EXPECT_EQ(res_counter_uncharge_until(&c.leaf, &c.mid, 500), 0u);
    EXPECT_EQ(host_warn_count, warns + 1);
    EXPECT_EQ(c.leaf.usage, 0u);
    EXPECT_EQ(c.leaf.max_usage, 300u);
}

TEST(res_counter, limit_text_parses_or_is_refused)
{
    struct {
        const char *text;
        int err;
        unsigned long long value;
    } cases[] = {
        {"-1", 0, RES_COUNTER_MAX},
        {"1", 0, 4096},
        {"4096", 0, 4096},
        {"4097", 0, 8192},
        {"0", 0, 0},
        {"12k", 0, 12288},
        {"3M", 0, 3ULL << 20},
        {"2G", 0, 2ULL << 30},
        {"0x1000", 0, 4096},
        {"18446744073709551615", 0, RES_COUNTER_MAX},     // too close to the top to round
        {"18446744073709551616", -EINVAL, 0},               // does not fit 64 bits
        {"17179869184G", -EINVAL, 0},                       // the suffix overflows
        {"-2", -EINVAL, 0},
        {"-1a", -EINVAL, 0},
        {"-01", -EINVAL, 0},
        {"-", -EINVAL, 0},
        {"", -EINVAL, 0},
        {"abc", -EINVAL, 0},
        {"12x", -EINVAL, 0},
        {"1M2", -EINVAL, 0},
        {"k", -EINVAL, 0},
    };
    for (auto &k : cases) {
        unsigned long long v = 77;
        EXPECT_EQ(res_counter_memparse_write_strategy(k.text, &v), k.err) << k.text;
        EXPECT_EQ(v, k.err ? 77 : k.value) << k.text;
    }
}

static int hex_strategy(unsigned long long val, char *s)
{
    return snprintf(s, 64, "%llx", val);
}

TEST(res_counter, read_formats_the_member_at_the_file_position)
{
    res_counter c{};
    res_counter_init(&c, nullptr);
    c.usage = 123456;
    c.failcnt = 7;
    char buf[64] = {};
    loff_t pos = 0;
    EXPECT_EQ(res_counter_read(&c, RES_USAGE, as_user_ptr(buf), sizeof(buf), &pos, nullptr), 7);
    EXPECT_STREQ(buf, "123456\n");
    EXPECT_EQ(res_counter_read(&c, RES_USAGE, as_user_ptr(buf), sizeof(buf), &pos, nullptr), 0);
    pos = 3;
    char part[64] = {};
    EXPECT_EQ(res_counter_read(&c, RES_USAGE, as_user_ptr(part), sizeof(part), &pos, nullptr), 4);
    EXPECT_STREQ(part, "456\n");
    pos = 0;
    char hex[64] = {};
    EXPECT_EQ(res_counter_read(&c, RES_FAILCNT, as_user_ptr(hex), sizeof(hex), &pos,
                               hex_strategy), 1);
    EXPECT_STREQ(hex, "7");
}

} // namespace
