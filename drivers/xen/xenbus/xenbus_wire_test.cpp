#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "host_doubles.h"
#include "host_log.h"
#include "xenbus_wire.h"
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/xen/xenbus.h>

using namespace xenbus;

TEST(xenbus_wire, ring_spans_never_cross_the_end_and_refuse_corrupt_indexes)
{
    struct rcase {
        u32 prod, cons;
        int rv;
        u32 req_off, req_len;   // room to write at prod
        u32 rsp_off, rsp_len;   // bytes to read at cons
    };
    const rcase cases[] = {
        { 0, 0, 0, 0, 1024, 0, 0 },
        { 1000, 0, 0, 1000, 24, 0, 1000 },
        { 1030, 10, 0, 6, 4, 10, 1014 },
        { 1024, 0, 0, 0, 0, 0, 1024 },              // full
        { 5, 0xfffffff0u, 0, 5, 1003, 1008, 16 },   // indexes wrapped past 2^32
        { 1025, 0, -EIO, 0, 0, 0, 0 },              // more than a ring apart
        { 0, 1, -EIO, 0, 0, 0, 0 },                 // consumer ahead of producer
    };
    for (const auto &c : cases) {
        ring_span w{}, r{};
        EXPECT_EQ(req_space(c.prod, c.cons, &w), c.rv) << c.prod << ":" << c.cons;
        EXPECT_EQ(rsp_avail(c.prod, c.cons, &r), c.rv) << c.prod << ":" << c.cons;
        if (c.rv)
            continue;
        EXPECT_EQ(w.off, c.req_off) << c.prod << ":" << c.cons;
        EXPECT_EQ(w.len, c.req_len) << c.prod << ":" << c.cons;
        EXPECT_EQ(r.off, c.rsp_off) << c.prod << ":" << c.cons;
        EXPECT_EQ(r.len, c.rsp_len) << c.prod << ":" << c.cons;
        EXPECT_LE(w.off + w.len, 1024u);
        EXPECT_LE(r.off + r.len, 1024u);
    }
}

TEST(xenbus_wire, error_names_map_and_unknown_ones_warn)
{
    EXPECT_EQ(error_errno("ENOENT"), -ENOENT);
    EXPECT_EQ(error_errno("EAGAIN"), -EAGAIN);
    EXPECT_EQ(error_errno("EISCONN"), -106);
    u64 since = log_next_seq;
    EXPECT_EQ(error_errno("EWHATEVER"), -EINVAL);
    EXPECT_EQ(error_errno(""), -EINVAL);
    EXPECT_EQ(host_log_since(since),
              "xenbus: xen store gave: unknown error EWHATEVER\n"
              "xenbus: xen store gave: unknown error \n");
}

TEST(xenbus_wire, tokens_are_opaque_numbers_and_parse_strictly)
{
    char buf[token_len];
    format_token(buf, 0xdeadbeef);
    EXPECT_STREQ(buf, "DEADBEEF");
    format_token(buf, 7);
    EXPECT_STREQ(buf, "7");
    struct tcase {
        const char *s;
        bool ok;
        u32 id;
    };
    const tcase cases[] = {
        { "7", true, 7 }, { "DEADBEEF", true, 0xdeadbeef }, { "0", true, 0 },
        { "", false, 0 }, { "deadbeef", false, 0 }, { "123456789", false, 0 },
        { "0x1", false, 0 }, { "1 ", false, 0 }, { "-1", false, 0 },
    };
    for (const auto &c : cases) {
        u32 id = 0x5a5a;
        EXPECT_EQ(parse_token(c.s, &id), c.ok) << '"' << c.s << '"';
        EXPECT_EQ(id, c.ok ? c.id : 0x5a5a) << '"' << c.s << '"';
    }
}

// The reader appends one NUL after the body the other end sent.
static std::vector<std::string> split(const std::string &wire)
{
    std::string body = wire + '\0';
    unsigned int n = count_strings(body.data(), wire.size());
    std::vector<const char *> vec(n);
    split_strings(body.data(), wire.size(), vec.data(), n);
    std::vector<std::string> out;
    for (const char *s : vec) {
        EXPECT_GE(s, body.data());
        EXPECT_LE(s + strlen(s), body.data() + wire.size());
        out.push_back(s);
    }
    return out;
}

TEST(xenbus_wire, event_bodies_split_within_their_length)
{
    using sv = std::vector<std::string>;
    EXPECT_EQ(split(std::string("device/vif\0001A\0", 14)), (sv{ "device/vif", "1A" }));
    EXPECT_EQ(split(std::string("a\0b\0c\0", 6)), (sv{ "a", "b", "c" }));
    // The other end left the last string unterminated: it ends at the added NUL.
    EXPECT_EQ(split(std::string("a\0tok", 5)), (sv{ "a", "tok" }));
    EXPECT_EQ(split(std::string("lonely", 6)), (sv{ "lonely" }));
    EXPECT_EQ(split(std::string("")), sv{});
    EXPECT_EQ(split(std::string("\0\0", 2)), (sv{ "", "" }));
}

// A directory reply laid out in exactly the bytes it asks for: every name
// ends inside them, the last one too when the store left it unterminated.
TEST(xenbus_wire, directory_replies_fit_their_allocation)
{
    using sv = std::vector<std::string>;
    struct dcase {
        std::string body;
        sv names;
    };
    const dcase cases[] = {
        { std::string("backend\0device\0", 15), { "backend", "device" } },
        { std::string("vbd\0vif", 7), { "vbd", "vif" } },
        { std::string("0", 1), { "0" } },
        { std::string("a\0\0b", 4), { "a", "", "b" } },
        { std::string(""), {} },
    };
    for (const auto &c : cases) {
        // As the reader stores a body: its bytes and an added NUL.
        std::string body = c.body + '\0';
        u32 len = (u32)c.body.size();
        unsigned int num = 0;
        size_t size = directory_size(body.data(), len, &num);
        ASSERT_EQ(num, c.names.size()) << c.body;
        // Bytes past the allocation hold no NUL: a name reaching them shows.
        std::vector<char> mem(size + 16, 'X');
        auto **out = (char **)mem.data();
        directory_fill(out, body.data(), len, num);
        for (unsigned int i = 0; i < num; i++) {
            const char *end = (const char *)memchr(out[i], 0, mem.data() + size - out[i]);
            ASSERT_NE(end, nullptr) << c.body << ": name " << i << " runs past the allocation";
            EXPECT_EQ(std::string(out[i]), c.names[i]) << c.body;
        }
    }
}

TEST(xenbus_wire, user_watch_bodies_need_both_strings)
{
    struct wcase {
        std::string body;
        int rv;
    };
    const wcase cases[] = {
        { std::string("p\0t\0", 4), 0 },
        { std::string("p\0t\0extra", 9), 0 },
        { std::string("p\0t", 3), -EILSEQ },
        { std::string("p\0", 2), -EILSEQ },
        { std::string("p", 1), -EILSEQ },
        { std::string(""), -EILSEQ },
    };
    for (const auto &c : cases) {
        // Bytes beyond len are NULs the parser must not count.
        std::string buf = c.body + std::string(8, '\0');
        const char *path = nullptr, *token = nullptr;
        EXPECT_EQ(parse_watch_body(buf.data(), c.body.size(), &path, &token), c.rv)
            << testing::PrintToString(c.body);
        if (!c.rv) {
            EXPECT_STREQ(path, "p");
            EXPECT_STREQ(token, "t");
        }
    }
}

static int feed(msg_buffer *mb, const void *data, size_t n, msg_state *st)
{
    if (int err = msg_reserve(mb, n); err < 0)
        return err;
    memcpy(mb->u.buffer + mb->len, data, n);
    mb->len += n;
    return msg_check(mb, st);
}

TEST(xenbus_wire, user_messages_assemble_from_pieces)
{
    static msg_buffer mb;
    mb.len = 0;
    char wire[16 + 5];
    struct xsd_sockmsg h = { XS_READ, 0, 0, 5 };
    memcpy(wire, &h, 16);
    memcpy(wire + 16, "a/b/c", 5);
    msg_state st;
    EXPECT_EQ(feed(&mb, wire, 12, &st), 0);
    EXPECT_EQ(st, msg_state::incomplete);
    EXPECT_EQ(feed(&mb, wire + 12, 4, &st), 0);
    EXPECT_EQ(st, msg_state::incomplete);
    EXPECT_EQ(feed(&mb, wire + 16, 5, &st), 0);
    EXPECT_EQ(st, msg_state::complete);
    EXPECT_EQ(mb.len, 21u);

    // A header announcing more than the buffer holds restarts it empty.
    mb.len = 0;
    h.len = 5000;
    EXPECT_EQ(feed(&mb, &h, 16, &st), -E2BIG);
    EXPECT_EQ(mb.len, 0u);
    h.len = 4096 - 16;
    EXPECT_EQ(feed(&mb, &h, 16, &st), 0);
    EXPECT_EQ(st, msg_state::incomplete);

    // More bytes than the buffer has room for: refused, buffer emptied.
    static char big[4096];
    EXPECT_EQ(feed(&mb, big, 4096 - 15, &st), -EINVAL);
    EXPECT_EQ(mb.len, 0u);
}

TEST(xenbus_wire, bus_ids_of_both_buses)
{
    struct fcase {
        const char *node;
        int rv;
        const char *name;
    };
    const fcase front[] = {
        { "device/vif/0", 0, "vif-0" },
        { "device/vif", -EINVAL, nullptr },
        { "device", -EINVAL, nullptr },
        { "device/abcdefghijklmnopq/0", 0, "abcdefghijklmnopq-0" },      // 19 characters
        { "device/abcdefghijklmnopqr/0", -EINVAL, nullptr },           // 20
    };
    for (const auto &c : front) {
        char id[bus_id_size];
        EXPECT_EQ(frontend_name(id, c.node), c.rv) << c.node;
        if (!c.rv) {
            EXPECT_STREQ(id, c.name) << c.node;
        }
    }
    struct bcase {
        const char *node;
        int domid;
        int rv;
        const char *name;
    };
    const bcase back[] = {
        { "backend/vbd/3/51712", 3, 0, "vbd-3-51712" },
        { "backend/vbd/32767/517129999", 32767, 0, "vbd-32767-517129999" },
        { "backend/vbd/32767/5171299999", 32767, -ENOSPC, nullptr },
        { "backend//3/1", 3, -EINVAL, nullptr },
        { "backend/vbd", 3, -EINVAL, nullptr },
    };
    for (const auto &c : back) {
        char id[bus_id_size];
        EXPECT_EQ(backend_name(id, c.node, c.domid), c.rv) << c.node;
        if (!c.rv) {
            EXPECT_STREQ(id, c.name) << c.node;
        }
    }
}

TEST(xenbus_wire, state_names)
{
    EXPECT_STREQ(xenbus_strstate(XenbusStateInitWait), "InitWait");
    EXPECT_STREQ(xenbus_strstate(XenbusStateReconfigured), "Reconfigured");
    EXPECT_STREQ(xenbus_strstate((enum xenbus_state)9), "INVALID");
    EXPECT_STREQ(xenbus_strstate((enum xenbus_state)-1), "INVALID");
}
