/*
 * Checks attribute and message handling by building bytes by hand and comparing return codes,
 * pointers and buffer contents with fixed expectations. On the reading side raw_attr lays out
 * streams, including broken ones, that the validate, parse and find calls then walk. On the
 * writing side test_skb gives the put and reserve calls a small bounded buffer filled with 0xee,
 * so an overrun or an unwanted write shows as a changed byte. The nested test joins both sides by
 * parsing what it has just written. Expected byte sequences are spelled out in little-endian
 * order.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <tovra/netlink.h>
#include <tovra/errno.h>

namespace {

// A packet buffer over a fixed array with room bytes of tailroom; the bytes
// past the room are a canary.
struct test_skb {
    // First in the struct, so it shares the alignment that the pointers in skb force on the whole
    // object, and head() can cast it to an attribute header.
    unsigned char buf[512];
    struct sk_buff skb;
    // The room must not exceed sizeof(buf), or end would point outside the array. The pointers
    // refer to this object's own buf, so a copied test_skb would still write into the original.
    explicit test_skb(size_t room)
    {
        memset(buf, 0xee, sizeof(buf));
        skb = {};
        skb.head = skb.data = skb.tail = buf;
        skb.end = buf + room;
    }
    const struct nlattr *head() const { return (const struct nlattr *)buf; }
    int len() const { return (int)skb.len; }
};

// Writes one raw attribute (header claiming nla_len, then payload bytes).
size_t raw_attr(unsigned char *p, u16 nla_len, u16 type, const void *payload, size_t n)
{
    // The header fields go in by memcpy, so p may have any alignment. nla_len is written as given
    // and may disagree with n, which is how malformed attributes are made. No padding is added:
    // the returned 4 + n is a valid start for the next attribute only when n is a multiple of 4.
    memcpy(p, &nla_len, 2);
    memcpy(p + 2, &type, 2);
    memcpy(p + 4, payload, n);
    return 4 + n;
}

// Wraps each payload in a single attribute of type 1 and demands the same verdict from
// nla_validate and nla_parse.
TEST(nlattr, validation_by_policy_kind)
{
    struct {
        // plen goes into the policy's len field, whose meaning depends on the kind: an upper bound
        // for strings and binary data, a minimum size for integers. Hence a U32 accepts 8 bytes
        // when plen is 0, but refuses 4 bytes when plen is 6.
        u16 kind, plen;
        const char *payload;
        // Payload bytes handed over, counting the literal's own zero only when n is one more than
        // the text: "abc" with 3 has no terminator, with 4 it has one.
        int n;
        int want;
    } cases[] = {
        { NLA_FLAG, 0, "", 0, 0 },
        { NLA_FLAG, 0, "x", 1, -ERANGE },
        { NLA_STRING, 4, "abcd", 5, 0 },            // the trailing zero is not counted
        { NLA_STRING, 4, "abcd", 4, 0 },
        { NLA_STRING, 4, "abcde", 5, -ERANGE },
        { NLA_STRING, 0, "", 0, -ERANGE },
        { NLA_STRING, 0, "a long string without a bound", 29, 0 },
        { NLA_NUL_STRING, 0, "abc", 3, -EINVAL },
        { NLA_NUL_STRING, 0, "abc", 4, 0 },
        { NLA_NUL_STRING, 0, "", 0, -EINVAL },
        { NLA_NUL_STRING, 3, "abc", 4, 0 },
        { NLA_NUL_STRING, 3, "abcd", 5, -EINVAL },   // no zero within len + 1 bytes
        { NLA_NUL_STRING, 3, "ab\0cdefg", 8, -ERANGE }, // zero in bound, but too long
        { NLA_U32, 0, "\1\2", 2, -ERANGE },
        { NLA_U32, 0, "\1\2\3\4", 4, 0 },
        { NLA_U32, 0, "\1\2\3\4\5\6\7\10", 8, 0 },
        { NLA_U32, 6, "\1\2\3\4", 4, -ERANGE },
        { NLA_U8, 0, "", 0, -ERANGE },
        { NLA_U16, 0, "\1", 1, -ERANGE },
        { NLA_U64, 0, "1234567", 7, -ERANGE },
        { NLA_MSECS, 0, "12345678", 8, 0 },
        { NLA_S16, 0, "\1", 1, -ERANGE },
        { NLA_S64, 0, "12345678", 8, 0 },
        { NLA_BINARY, 3, "abcd", 4, -ERANGE },
        { NLA_BINARY, 3, "abc", 3, 0 },
        { NLA_BINARY, 0, "anything at all", 15, 0 },
        { NLA_UNSPEC, 0, "", 0, 0 },
        { NLA_UNSPEC, 2, "x", 1, -ERANGE },
        { NLA_NESTED, 0, "", 0, 0 },
        { NLA_NESTED, 0, "\4\0", 2, -ERANGE },
        { NLA_NESTED, 0, "\4\0\1\0", 4, 0 },
        // A 6-byte structure, then optionally a stream from offset 8.
        { NLA_NESTED_COMPAT, 6, "abcde", 5, -ERANGE },
        { NLA_NESTED_COMPAT, 6, "abcdef", 6, 0 },
        { NLA_NESTED_COMPAT, 6, "abcdefgh", 8, -ERANGE },
        { NLA_NESTED_COMPAT, 6, "abcdefgh\4\0\1\0", 12, 0 },
        { NLA_NESTED_COMPAT, 6, "abcdefgh\10\0\1\0", 12, -ERANGE },
        { NLA_NESTED_COMPAT, 6, "abcdefgh\10\0\1\0wxyz", 16, 0 },
    };
    for (const auto &c : cases) {
        unsigned char buf[64];
        // The header claims the exact 4 + c.n, while the calls below get the padded stream length.
        // A 5-byte payload gives a claimed 9 in a stream of 12. The longest row needs 36 bytes of
        // the 64.
        size_t n = raw_attr(buf, (u16)(4 + c.n), 1, c.payload, c.n);
        // A policy table is indexed by attribute type, so slot 0 is a filler and the rule under
        // test sits in slot 1.
        struct nla_policy policy[2] = { {}, { c.kind, c.plen } };
        const struct nlattr *head = (const struct nlattr *)buf;
        EXPECT_EQ(nla_validate(head, (int)NLA_ALIGN(n), 1, policy), c.want)
            << "kind " << c.kind << " len " << c.plen << " payload " << c.n;
        struct nlattr *tb[2];
        EXPECT_EQ(nla_parse(tb, 1, head, (int)NLA_ALIGN(n), policy), c.want)
            << "kind " << c.kind << " len " << c.plen << " payload " << c.n;
        // The table entry is compared only for accepted rows; it must point at the attribute in
        // place, not at a copy.
        if (c.want == 0) {
            EXPECT_EQ(tb[1], head);
        }
    }
}

TEST(nlattr, parse_and_find_by_type)
{
    unsigned char buf[128];
    // Each call writes 8 bytes, a multiple of 4, so the attributes can be chained by the returned
    // size alone. The stream ends up 40 bytes long.
    size_t off = 0;
    const u32 one = 1, two = 2, three = 3;
    off += raw_attr(buf + off, 8, 1, &one, 4);
    off += raw_attr(buf + off, 8, 0, &one, 4);                  // type 0: skipped
    off += raw_attr(buf + off, 8, 9, &one, 4);                  // above maxtype: skipped
    off += raw_attr(buf + off, 8, 2 | NLA_F_NESTED, &two, 4);   // flags masked off
    off += raw_attr(buf + off, 8, 1, &three, 4);                // replaces the first in tb
    const struct nlattr *head = (const struct nlattr *)buf;
    const struct nla_policy policy[4] = { {}, { NLA_U32, 0 }, { NLA_U32, 0 }, { NLA_U32, 0 } };

    struct nlattr *tb[4];
    // Garbage in the table beforehand makes the null checks on slots 0 and 3 meaningful: nla_parse
    // itself has to clear all maxtype + 1 entries.
    memset(tb, 0x55, sizeof(tb));
    ASSERT_EQ(nla_parse(tb, 3, head, (int)off, policy), 0);
    ASSERT_TRUE(tb[1] && tb[2]);
    EXPECT_EQ(nla_get_u32(tb[1]), 3u);
    EXPECT_EQ(nla_get_u32(tb[2]), 2u);
    EXPECT_EQ(nla_type(tb[2]), 2);
    EXPECT_EQ(tb[0], nullptr);
    EXPECT_EQ(tb[3], nullptr);
    // Without a policy the attributes are sorted into the table with no check of their payloads.
    ASSERT_EQ(nla_parse(tb, 3, head, (int)off, nullptr), 0);
    EXPECT_EQ(nla_get_u32(tb[1]), 3u);

    // nla_find stops at the first match and yields 1, whereas the table above kept the last
    // attribute of type 1 and yields 3.
    EXPECT_EQ(nla_get_u32(nla_find(head, (int)off, 1)), 1u);
    EXPECT_EQ(nla_get_u32(nla_find(head, (int)off, 2)), 2u);
    // There is no maxtype here, so type 9, which the parse skipped, is found.
    EXPECT_EQ(nla_get_u32(nla_find(head, (int)off, 9)), 1u);
    EXPECT_EQ(nla_find(head, (int)off, 5), nullptr);
    EXPECT_EQ(nla_find(head, 0, 1), nullptr);
    // A negative length counts as an empty stream.
    EXPECT_EQ(nla_find(head, -8, 1), nullptr);

    // The first bad attribute ends the parse; what came before stays.
    const struct nla_policy strict[4] = { {}, { NLA_U32, 0 }, { NLA_U64, 0 }, {} };
    // Type 2 carries 4 bytes where a U64 needs 8. The parse stops there, so slot 1 still points at
    // the first attribute and not at its later replacement, and slot 2 stays null because the
    // check comes before the store.
    EXPECT_EQ(nla_parse(tb, 3, head, (int)off, strict), -ERANGE);
    EXPECT_EQ(tb[1], head);
    EXPECT_EQ(tb[2], nullptr);
    EXPECT_EQ(nla_validate(head, (int)off, 3, strict), -ERANGE);
    // With maxtype 1 the short attribute is skipped instead of checked, so the same policy passes.
    EXPECT_EQ(nla_validate(head, (int)off, 1, strict), 0);     // type 2 above maxtype
}

// Streams that end badly are cut where the last whole attribute ends; the
// bytes after the stream lie on an inaccessible page, so any read past it
// crashes the test.
TEST(nlattr, truncated_streams_are_never_read_past)
{
    // Protection works on whole pages, so the stream is placed to end exactly where the second
    // page begins.
    long page = sysconf(_SC_PAGESIZE);
    auto *map = (unsigned char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
    unsigned char *end = map + page;
    const u32 v = 7;
    const struct nla_policy policy[4] = { {}, { NLA_U32, 0 }, { NLA_U32, 0 }, { NLA_U32, 0 } };

    struct {
        const char *what;
        size_t tail;        // bytes after one good 8-byte attribute of type 1
        // Compared with what remains, 12 is too long for the 8 bytes there, and 2 is shorter than
        // the 4-byte header; both end the walk without an error. 6 in 6 bytes is a whole attribute
        // lacking only its padding, so it must be accepted.
        u16 claimed_len;    // of a second attribute of type 2 (if tail >= 4)
        int tb2_set;
    } cases[] = {
        { "no tail", 0, 0, 0 },
        { "1 stray byte", 1, 0, 0 },
        { "3 stray bytes", 3, 0, 0 },
        { "length past the end", 8, 12, 0 },
        { "length below a header", 8, 2, 0 },
        { "unpadded last attribute", 6, 6, 1 },
    };
    for (const auto &c : cases) {
        size_t total = 8 + c.tail;
        // Counting back from the page boundary puts the last stream byte directly before the
        // inaccessible page.
        unsigned char *p = end - total;
        raw_attr(p, 8, 1, &v, 4);
        // Fewer than 4 bytes cannot hold a header, so such a tail is filled with 0xff. Otherwise
        // the claimed length goes in with only tail - 4 payload bytes.
        if (c.tail >= 4)
            raw_attr(p + 8, c.claimed_len, 2, "abcdefgh", c.tail - 4);
        else
            memset(p + 8, 0xff, c.tail);
        const struct nlattr *head = (const struct nlattr *)p;
        struct nlattr *tb[4];
        EXPECT_EQ(nla_parse(tb, 3, head, (int)total, nullptr), 0) << c.what;
        EXPECT_EQ(tb[1], head) << c.what;
        EXPECT_EQ(tb[2] != nullptr, c.tb2_set) << c.what;
        // Parsing ran without a policy and took the unpadded attribute; here its 2 payload bytes
        // fall short of a U32, hence -ERANGE. In the other rows the walk ends before a second
        // attribute, so nothing is left to object to.
        EXPECT_EQ(nla_validate(head, (int)total, 3, policy), c.tb2_set ? -ERANGE : 0) << c.what;
        // Type 3 is absent, so the search has to go through the whole stream up to its damaged
        // end.
        EXPECT_EQ(nla_find(head, (int)total, 3), nullptr) << c.what;
    }
    munmap(map, 2 * page);
}

TEST(nlattr, payload_helpers)
{
    unsigned char buf[32];
    raw_attr(buf, 4 + 6, 1, "abcdef", 6);
    const struct nlattr *s = (const struct nlattr *)buf;
    char dst[8];

    memset(dst, 'x', sizeof(dst));
    // The result is the source length, 6, whatever was copied. A size of 4 leaves room for 3
    // characters and the zero, and bytes past the size keep their 'x'.
    EXPECT_EQ(nla_strlcpy(dst, s, 4), 6u);
    EXPECT_EQ(0, memcmp(dst, "abc\0xxxx", 8));
    memset(dst, 'x', sizeof(dst));
    // Size 0 leaves no room even for the terminator, so nothing may be written.
    EXPECT_EQ(nla_strlcpy(dst, s, 0), 6u);
    EXPECT_EQ(dst[0], 'x');

    unsigned char buf2[32];
    raw_attr(buf2, 4 + 4, 1, "abc", 4);     // with its zero
    const struct nlattr *z = (const struct nlattr *)buf2;
    memset(dst, 'x', sizeof(dst));
    // A trailing zero in the payload does not count towards the length. The rest of the
    // destination, up to its size, is filled with zeros.
    EXPECT_EQ(nla_strlcpy(dst, z, sizeof(dst)), 3u);
    EXPECT_EQ(0, memcmp(dst, "abc\0\0\0\0\0", 8));
    EXPECT_EQ(nla_strcmp(z, "abc"), 0);
    // This payload has no terminator, so the comparison must be bounded by the attribute length.
    EXPECT_EQ(nla_strcmp(s, "abcdef"), 0);
    EXPECT_GT(nla_strcmp(s, "abcdee"), 0);
    EXPECT_LT(nla_strcmp(z, "abcd"), 0);
    EXPECT_EQ(nla_memcmp(s, "abcdef", 6), 0);
    // The first five bytes agree, but a size other than the payload length already counts as a
    // difference.
    EXPECT_NE(nla_memcmp(s, "abcdef", 5), 0);
    EXPECT_NE(nla_memcmp(s, "abcxef", 6), 0);

    memset(dst, 'x', sizeof(dst));
    // The result is the number of bytes copied, the smaller of payload and count; unlike
    // nla_strlcpy it leaves the remainder alone. A negative count copies nothing.
    EXPECT_EQ(nla_memcpy(dst, s, 8), 6);
    EXPECT_EQ(0, memcmp(dst, "abcdefxx", 8));
    EXPECT_EQ(nla_memcpy(dst, s, 2), 2);
    EXPECT_EQ(nla_memcpy(dst, s, -1), 0);
}

TEST(nlattr, put_checks_tailroom_and_pads_with_zeros)
{
    const char data[5] = { 1, 2, 3, 4, 5 };
    for (int room = 0; room <= 16; room++) {
        test_skb t(room);
        int err = nla_put(&t.skb, 7, 5, data);
        // Five payload bytes need 4 + 5 = 9, padded to 12. Rooms 9 to 11 would hold the data but
        // not the padding and must fail too, with length, tail and first byte unchanged.
        if (room < nla_total_size(5)) {
            EXPECT_EQ(err, -EMSGSIZE) << room;
            EXPECT_EQ(t.len(), 0);
            EXPECT_EQ(t.skb.tail, t.buf);
            EXPECT_EQ(t.buf[0], 0xee);
            continue;
        }
        ASSERT_EQ(err, 0) << room;
        ASSERT_EQ(t.len(), 12);
        // The length field says 9, without the padding, while the buffer grows by 12.
        const unsigned char want[12] = { 9, 0, 7, 0, 1, 2, 3, 4, 5, 0, 0, 0 };
        EXPECT_EQ(0, memcmp(t.buf, want, 12));
        // Byte 12 must keep its fill even when there is room for it, so no more than the padded
        // size is written.
        EXPECT_EQ(t.buf[12], 0xee);
    }

    test_skb t(64);
    EXPECT_EQ(nla_reserve(&t.skb, 1, 61), nullptr);
    // With the header added, -4 would come to a total of 0 and seem to fit, so the sign has to be
    // checked.
    EXPECT_EQ(nla_reserve(&t.skb, 1, -4), nullptr);
    EXPECT_EQ(nla_put(&t.skb, 1, -1, data), -EMSGSIZE);
    EXPECT_EQ(nla_put_nohdr(&t.skb, 65, data), -EMSGSIZE);
    EXPECT_EQ(nla_append(&t.skb, 65, data), -EMSGSIZE);
    // None of the refused calls above may have moved the tail; the offsets below rely on an empty
    // buffer.
    EXPECT_EQ(t.len(), 0);
    struct nlattr *r = nla_reserve(&t.skb, 3, 2);
    ASSERT_EQ((unsigned char *)r, t.buf);
    EXPECT_EQ(r->nla_len, 6);
    EXPECT_EQ(t.buf[6], 0);     // padding zeroed
    EXPECT_EQ(t.buf[7], 0);
    EXPECT_EQ(t.buf[4], 0xee);  // payload left to the caller
    ASSERT_EQ(nla_put_nohdr(&t.skb, 3, "xyz"), 0);
    EXPECT_EQ(0, memcmp(t.buf + 8, "xyz\0", 4));
    ASSERT_EQ(nla_append(&t.skb, 3, "pqr"), 0);
    EXPECT_EQ(t.len(), 15);     // appended without padding
    // 64 - 15 leaves 49 bytes. A request for 50 cannot fit, while 46 is rounded up to 48 and does.
    EXPECT_EQ(nla_reserve_nohdr(&t.skb, 64 - 15 + 1), nullptr);
    EXPECT_NE(nla_reserve_nohdr(&t.skb, 64 - 15 - 3), nullptr);   // aligns to 48

    // A buffer with paged data has no tailroom.
    test_skb paged(64);
    paged.skb.data_len = 100;
    EXPECT_EQ(nla_put_u8(&paged.skb, 1, 1), -EMSGSIZE);

    // The 16-bit length field limits the payload.
    static unsigned char big[70000];
    // Built by hand because test_skb holds only 512 bytes. The room exceeds 65536, so a refusal
    // here can come only from the length field: 4 + 65532 is 65536, one more than 16 bits can
    // hold.
    struct sk_buff bs = {};
    bs.head = bs.data = bs.tail = big;
    bs.end = big + sizeof(big);
    EXPECT_EQ(nla_put(&bs, 1, 65532, big), -EMSGSIZE);
    EXPECT_EQ(nla_put(&bs, 1, 65531, big), 0);
    EXPECT_EQ(((struct nlattr *)big)->nla_len, 65535);
}

TEST(nlattr, nested_attributes_round_trip)
{
    test_skb t(256);
    ASSERT_EQ(nla_put_u16(&t.skb, 1, 0xbeef), 0);
    // The flag is stored in the type field and masked off again on reading, so the parse below
    // files this attribute under type 2.
    struct nlattr *nest = nla_nest_start(&t.skb, 2 | NLA_F_NESTED);
    ASSERT_NE(nest, nullptr);
    ASSERT_EQ(nla_put_u32(&t.skb, 1, 0x11223344), 0);
    ASSERT_EQ(nla_put_string(&t.skb, 2, "eth0"), 0);
    ASSERT_EQ(nla_put_flag(&t.skb, 3), 0);
    ASSERT_EQ(nla_put_u64(&t.skb, 4, 0x0102030405060708ull), 0);
    // Closing the nest sets its length from the current tail, so it must follow the last inner
    // put. The buffer then holds 8 bytes for the U16 and 40 for the nest, 48 in all.
    EXPECT_EQ(nla_nest_end(&t.skb, nest), t.len());

    // A nest that is cancelled leaves no trace.
    int before = t.len();
    // Type 3 is above the maxtype of the later parse and would be skipped there, so leftovers show
    // only in the length and tail compared here.
    struct nlattr *dropped = nla_nest_start(&t.skb, 3);
    ASSERT_EQ(nla_put_u32(&t.skb, 1, 5), 0);
    nla_nest_cancel(&t.skb, dropped);
    EXPECT_EQ(t.len(), before);
    EXPECT_EQ(t.skb.tail, t.buf + before);

    const struct nla_policy outer[3] = { {}, { NLA_U16, 0 }, { NLA_NESTED, 0 } };
    const struct nla_policy inner[5] = { {}, { NLA_U32, 0 }, { NLA_NUL_STRING, 15 },
                                         { NLA_FLAG, 0 }, { NLA_U64, 0 } };
    // One slot more than the highest type, as the tables are indexed by type from 0.
    struct nlattr *tb[3], *in[5];
    ASSERT_EQ(nla_parse(tb, 2, t.head(), t.len(), outer), 0);
    EXPECT_EQ(nla_get_u16(tb[1]), 0xbeef);
    ASSERT_EQ(tb[2], nest);
    EXPECT_EQ(nla_validate_nested(tb[2], 4, inner), 0);
    ASSERT_EQ(nla_parse_nested(in, 4, tb[2], inner), 0);
    EXPECT_EQ(nla_get_u32(in[1]), 0x11223344u);
    EXPECT_EQ(nla_strcmp(in[2], "eth0"), 0);
    EXPECT_EQ(nla_get_flag(in[3]), 1);
    EXPECT_EQ(nla_get_u64(in[4]), 0x0102030405060708ull);
    EXPECT_EQ(nla_find_nested(tb[2], 2), in[2]);

    int count = 0, rem;
    struct nlattr *pos;
    nla_for_each_nested(pos, tb[2], rem)
        count++;
    EXPECT_EQ(count, 4);
    // Zero left over means the four attributes with their padding fill the nest exactly.
    EXPECT_EQ(rem, 0);
}

TEST(nlattr, policy_len_sizes_a_message)
{
    // Each length is header plus payload, padded: a U8 takes 4 + 1, so 8; a string of 10 takes 14,
    // so 16. Kinds without a minimum or given length add nothing, not even a header, so a message
    // that carries flags needs more than this sum.
    const struct nla_policy p[] = { { NLA_U8, 0 }, { NLA_U64, 0 }, { NLA_STRING, 10 },
                                    { NLA_FLAG, 0 }, { NLA_UNSPEC, 0 }, { NLA_NESTED, 0 } };
    // 8 + 12 + 16 + 0 + 0 + 8
    EXPECT_EQ(nla_policy_len(p, 6), 44);
    EXPECT_EQ(nla_policy_len(p, 0), 0);
}

// A message header goes in only when the whole padded message fits: the
// bytes past the room stay untouched, and the padding after the payload is
// cleared.
TEST(nlmsg, put_never_writes_past_the_buffer)
{
    struct {
        size_t room;
        int payload;
        // The two rows with room 400 are refused for their payload value, not for lack of space:
        // 0x7ffffff0 + 16 no longer fits a signed 32-bit int.
        bool fits;
    } cases[] = {
        { 36, 20, true },   // exactly the header and the payload
        { 35, 20, false },  // one byte short
        { 24, 5, true },    // 16 + 5 padded to 24
        { 23, 5, false },   // the padding must fit too
        { 15, 0, false },   // not even the header
        { 16, 0, true },
        { 400, -1, false }, // a negative payload
        { 400, 0x7ffffff0, false }, // a payload whose total overflows
    };
    for (auto &c : cases) {
        test_skb t(c.room);
        struct nlmsghdr *nlh = __nlmsg_put(&t.skb, 7, 9, 33, c.payload, NLM_F_MULTI);
        EXPECT_EQ(nlh != nullptr, c.fits) << c.room << " " << c.payload;
        // Runs for refused rows as well, before the early continue.
        for (size_t i = c.room; i < sizeof(t.buf); i++)
            ASSERT_EQ(t.buf[i], 0xee) << "byte " << i << " written, room " << c.room;
        if (!nlh) {
            EXPECT_EQ(t.skb.len, 0u);
            continue;
        }
        // The buffer grows by the padded size while nlmsg_len keeps the true one: a payload of 5
        // gives 24 against 21, and bytes 21 to 23 must be zero.
        EXPECT_EQ(t.skb.len, (unsigned)NLMSG_ALIGN(16 + c.payload));
        EXPECT_EQ(nlh->nlmsg_len, (u32)(16 + c.payload));
        EXPECT_EQ(nlh->nlmsg_type, 33);
        EXPECT_EQ(nlh->nlmsg_flags, NLM_F_MULTI);
        EXPECT_EQ(nlh->nlmsg_seq, 9u);
        EXPECT_EQ(nlh->nlmsg_pid, 7u);
        for (unsigned i = 16 + c.payload; i < t.skb.len; i++)
            EXPECT_EQ(t.buf[i], 0) << "padding byte " << i;
    }
}

// The walker helpers never accept a header that claims more than remains or
// less than itself.
TEST(nlmsg, ok_and_next)
{
    alignas(4) unsigned char buf[64] = {};
    struct nlmsghdr *a = (struct nlmsghdr *)buf;
    a->nlmsg_len = 21;  // padded to 24
    struct nlmsghdr *b = (struct nlmsghdr *)(buf + 24);
    b->nlmsg_len = 40;  // one byte more than remains
    // One less than the buffer size on purpose: after the padded 24 bytes of the first message 39
    // remain, against the 40 that b claims.
    int rem = 63;
    EXPECT_TRUE(nlmsg_ok(a, rem));
    // nlmsg_next moves by the padded length and lowers rem by the same amount, so pointer and
    // remainder stay in step.
    struct nlmsghdr *n = nlmsg_next(a, &rem);
    EXPECT_EQ(n, b);
    EXPECT_EQ(rem, 39);
    EXPECT_FALSE(nlmsg_ok(b, rem));
    b->nlmsg_len = 15;
    EXPECT_FALSE(nlmsg_ok(b, rem));
    // Fewer bytes than the 16-byte header remain, so the claimed length does not matter.
    EXPECT_FALSE(nlmsg_ok(a, 15));
}

} // namespace
