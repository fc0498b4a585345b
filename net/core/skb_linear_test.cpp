#include <gtest/gtest.h>
#include <tovra/skbuff.h>

namespace {

// A buffer over a fixed array: headroom bytes in front of data, room bytes
// behind it.
struct test_skb {
    unsigned char buf[256];
    struct sk_buff skb;
    test_skb(unsigned int headroom, unsigned int room)
    {
        memset(buf, 0, sizeof(buf));
        skb = {};
        skb.head = buf;
        skb.data = skb.tail = buf + headroom;
        skb.end = skb.tail + room;
    }
};

TEST(skb_linear, boundaries_move_and_report)
{
    test_skb t(16, 64);
    struct sk_buff *skb = &t.skb;
    EXPECT_EQ(skb_put(skb, 64), t.buf + 16);
    EXPECT_EQ(skb->len, 64u);
    EXPECT_EQ(skb_tailroom(skb), 0);
    EXPECT_EQ(skb_push(skb, 16), t.buf);
    EXPECT_EQ(skb->len, 80u);
    EXPECT_EQ(skb_headroom(skb), 0u);
    // One byte more than the packet: nothing changes.
    EXPECT_EQ(skb_pull(skb, 81), nullptr);
    EXPECT_EQ(skb->len, 80u);
    EXPECT_EQ(skb->data, t.buf);
    EXPECT_EQ(skb_pull(skb, 80), t.buf + 80);
    EXPECT_EQ(skb->len, 0u);
    skb_trim(skb, 5);
    EXPECT_EQ(skb->len, 0u);
}

TEST(skb_linear, overruns_stop_with_the_report)
{
    GTEST_FLAG_SET(death_test_style, "fast");     // no re-exec under the 32-bit emulator
    test_skb t(8, 32);
    EXPECT_DEATH(skb_put(&t.skb, 33), "BUG");
    EXPECT_DEATH(skb_push(&t.skb, 9), "BUG");
    t.skb.data_len = 1;
    t.skb.len = 1;
    // Paged data: even a put that would fit stops.
    EXPECT_DEATH(skb_put(&t.skb, 1), "BUG");
    t.skb.data_len = t.skb.len = 0;
    EXPECT_EQ(skb_put(&t.skb, 32), t.buf + 8);
    EXPECT_EQ(skb_push(&t.skb, 8), t.buf);
}

TEST(skb_linear, put_on_the_last_member_grows_the_packet)
{
    test_skb head(0, 16), last(0, 16);
    EXPECT_EQ(pskb_put(&head.skb, &last.skb, 10), last.buf);
    EXPECT_EQ(head.skb.len, 10u);
    EXPECT_EQ(head.skb.data_len, 10u);
    EXPECT_EQ(last.skb.len, 10u);
    EXPECT_EQ(pskb_put(&last.skb, &last.skb, 6), last.buf + 10);
    EXPECT_EQ(last.skb.len, 16u);
    EXPECT_EQ(last.skb.data_len, 0u);
}

} // namespace
