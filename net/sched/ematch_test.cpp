/*
 * Drives tcf_em_tree_validate, tcf_em_tree_match, tcf_em_tree_dump and tcf_em_tree_destroy with
 * netlink requests built by hand. Lists of match_spec go through tree_attr, which lays out the
 * bytes with attr_writer, and validation turns them into a tree to evaluate or dump. The fake
 * kinds registered for the suite log their evaluations in evaluated and count set-up matches in
 * configured, so tests can compare order, results and leftovers. SetUp resets this shared state,
 * and a tree that validated must be destroyed before the counts balance again.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <tovra/pkt_cls.h>
#include <tovra/netlink.h>
#include <tovra/skbuff.h>
#include <tovra/errno.h>
#include "host_doubles.h"
#include "host_log.h"

namespace {

// Netlink attributes written into a byte vector; nests are closed by end().
struct attr_writer {
    std::vector<unsigned char> b;
    // Start offsets of the nests still open, innermost last. Offsets rather than pointers, because
    // b may move when it grows.
    std::vector<size_t> open;
    // The length field leaves out the padding, the buffer includes it: 3 bytes of data give length
    // 7 but take up 8, the last one zero from resize.
    void put(u16 type, const void *data, size_t n, int claim_extra = 0)
    {
        u16 len = (u16)(4 + n + claim_extra);
        size_t at = b.size();
        b.resize(at + NLA_ALIGN(4 + n));
        memcpy(&b[at], &len, 2);
        memcpy(&b[at + 2], &type, 2);
        // begin() passes a null pointer with n = 0. memcpy must not get one even for zero bytes,
        // and b[at + 4] would lie past the end.
        if (n)
            memcpy(&b[at + 4], data, n);
    }
    void begin(u16 type)
    {
        open.push_back(b.size());
        put(type, nullptr, 0);
    }
    // Patches the length of the innermost open nest, counting its own 4-byte header and the
    // padding inside. A nest around one attribute with 4 data bytes ends up with length 12. Each
    // begin() needs its end(), innermost first.
    void end()
    {
        size_t at = open.back();
        open.pop_back();
        u16 len = (u16)(b.size() - at);
        memcpy(&b[at], &len, 2);
    }
    struct nlattr *nla() { return (struct nlattr *)b.data(); }
};

// conf is what follows the tcf_ematch_hdr: a u32 for simple values and container targets,
// otherwise the kind's own bytes.
struct match_spec {
    u16 kind;
    u16 flags;
    std::vector<unsigned char> conf;
    u16 number = 0;              // attribute number, 0: position + 1
};

std::vector<unsigned char> u32_bytes(u32 v)
{
    std::vector<unsigned char> out(4);
    memcpy(out.data(), &v, 4);
    return out;
}

// nmatches and hdr_len are written as given, whatever ms holds, so a request can contradict
// itself. Match i gets matchid 100 + i, from which the match functions recover its index. The
// outer type 7 is also what the dump test passes to tcf_em_tree_dump, so the two byte strings can
// be compared.
attr_writer tree_attr(u16 nmatches, const std::vector<match_spec> &ms, size_t hdr_len = 4)
{
    attr_writer w;
    w.begin(7);
    tcf_ematch_tree_hdr th{ nmatches, 0x55 };
    // Larger than the 4-byte header, so that a header announced as 5 bytes is still read from
    // inside the array.
    unsigned char hb[8] = {};
    memcpy(hb, &th, 4);
    w.put(TCA_EMATCH_TREE_HDR, hb, hdr_len);
    w.begin(TCA_EMATCH_TREE_LIST);
    for (size_t i = 0; i < ms.size(); i++) {
        tcf_ematch_hdr h{ (u16)(100 + i), ms[i].kind, ms[i].flags, 0 };
        std::vector<unsigned char> payload(sizeof(h));
        memcpy(payload.data(), &h, sizeof(h));
        payload.insert(payload.end(), ms[i].conf.begin(), ms[i].conf.end());
        w.put(ms[i].number ? ms[i].number : (u16)(i + 1), payload.data(), payload.size());
    }
    w.end();
    w.end();
    return w;
}

// A non-null owner, so that references taken on a kind show up in host_module_refs.
struct module *const fake_owner = (struct module *)0x1234;

// Kind 1 answers the simple value it was given; kind 2 copies its
// configuration (no change), needs 2 bytes; kind 3 has change/destroy.
std::vector<int> evaluated;
// Bit 0 of the data is the answer: val(9, 0) is true, val(0, 0) false. conf_ops uses this function
// too, and the 0x77 stored by conf_change is odd, so such a match is true.
int value_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *)
{
    evaluated.push_back(m->matchid - 100);
    return (int)(m->data & 1);
}
int bytes_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *)
{
    evaluated.push_back(m->matchid - 100);
    return ((unsigned char *)m->data)[0] & 1;
}
int configured = 0;
// A first byte of 0xff is refused before configured goes up, so a refused match leaves nothing for
// conf_destroy to take back. An empty configuration is accepted.
int conf_change(struct tcf_proto *, void *data, int len, struct tcf_ematch *m)
{
    if (len >= 1 && ((unsigned char *)data)[0] == 0xff)
        return -ERANGE;
    configured++;
    m->data = 0x77;
    return 0;
}
void conf_destroy(struct tcf_proto *, struct tcf_ematch *) { configured--; }
int conf_dump(struct sk_buff *skb, struct tcf_ematch *) { return nla_put_nohdr(skb, 2, "ok"); }

struct tcf_ematch_ops value_ops = { .kind = 1, .datalen = 0, .change = nullptr, .match = value_match,
                                    .destroy = nullptr, .dump = nullptr, .owner = fake_owner, .link = {} };
struct tcf_ematch_ops bytes_ops = { .kind = 2, .datalen = 2, .change = nullptr, .match = bytes_match,
                                    .destroy = nullptr, .dump = nullptr, .owner = fake_owner, .link = {} };
struct tcf_ematch_ops conf_ops = { .kind = 3, .datalen = 0, .change = conf_change, .match = value_match,
                                   .destroy = conf_destroy, .dump = conf_dump, .owner = fake_owner, .link = {} };
// Left out of SetUpTestSuite so that kind 9 is unknown until a test registers it.
struct tcf_ematch_ops late_ops = { .kind = 9, .datalen = 0, .change = nullptr, .match = value_match,
                                   .destroy = nullptr, .dump = nullptr, .owner = fake_owner, .link = {} };

struct ematch : ::testing::Test {
    static void SetUpTestSuite()
    {
        ASSERT_EQ(tcf_em_register(&value_ops), 0);
        ASSERT_EQ(tcf_em_register(&bytes_ops), 0);
        ASSERT_EQ(tcf_em_register(&conf_ops), 0);
    }
    static void TearDownTestSuite()
    {
        tcf_em_unregister(&value_ops);
        tcf_em_unregister(&bytes_ops);
        tcf_em_unregister(&conf_ops);
    }
    void SetUp() override
    {
        // Stands for the caller holding the routing-netlink lock. TearDown expects the same depth
        // again, so an unlock without its lock, or the reverse, is noticed.
        host_rtnl_depth = 1;
        host_module_refs = 0;
        configured = 0;
        evaluated.clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(host_rtnl_depth, 1);
        host_rtnl_depth = 0;
    }
};

match_spec val(int v, u16 rel, bool invert = false)
{
    return { 1, (u16)(rel | TCF_EM_SIMPLE | (invert ? TCF_EM_INVERT : 0)), u32_bytes((u32)v) };
}
match_spec container(u32 target, u16 rel) { return { TCF_EM_CONTAINER, rel, u32_bytes(target) }; }

TEST_F(ematch, registry_refuses_duplicates_and_kinds_without_match)
{
    struct tcf_ematch_ops dup = value_ops, nomatch = late_ops;
    // The copy carries value_ops' list links, which are in use; it needs its own empty ones.
    dup.link = {};
    nomatch.match = nullptr;
    EXPECT_EQ(tcf_em_register(&dup), -EEXIST);
    EXPECT_EQ(tcf_em_register(&nomatch), -EINVAL);
}

// Malformed trees: refused, nothing held afterwards, the tree left empty.
TEST_F(ematch, malformed_trees_are_refused)
{
    std::vector<unsigned char> short_conf = { 1 };
    struct {
        const char *what;
        u16 nmatches;
        std::vector<match_spec> ms;
        size_t hdr_len;
        int want;
    } cases[] = {
        { "second attribute numbered 3", 2, { val(1, TCF_EM_REL_AND), { 1, TCF_EM_SIMPLE, u32_bytes(1), 3 } }, 4, -EINVAL },
        { "more matches than announced", 1, { val(1, TCF_EM_REL_AND), val(1, 0) }, 4, -EINVAL },
        { "fewer matches than announced", 3, { val(1, TCF_EM_REL_AND), val(1, 0) }, 4, -EINVAL },
        { "relation 3", 1, { { 1, 3 | TCF_EM_SIMPLE, u32_bytes(1) } }, 4, -EINVAL },
        { "container to itself", 2, { container(0, 0), val(1, 0) }, 4, -EINVAL },
        { "container backwards", 3, { val(1, TCF_EM_REL_AND), container(0, 0), val(1, 0) }, 4, -EINVAL },
        { "container past the end", 2, { container(2, 0), val(1, 0) }, 4, -EINVAL },
        { "container without a target", 2, { { TCF_EM_CONTAINER, 0, short_conf }, val(1, 0) }, 4, -EINVAL },
        { "simple value of one byte", 1, { { 1, TCF_EM_SIMPLE, short_conf } }, 4, -EINVAL },
        { "configuration below the kind's minimum", 1, { { 2, 0, short_conf } }, 4, -EINVAL },
        { "the kind's change refuses", 2, { { 3, TCF_EM_REL_AND, {} }, { 3, 0, { 0xff } } }, 4, -ERANGE },
        { "header of 3 bytes", 1, { val(1, 0) }, 3, -ERANGE },
        { "header of 5 bytes", 1, { val(1, 0) }, 5, -EINVAL },
    };
    // In the case with -ERANGE from change, the first match has already been configured when the
    // second is refused. configured being 0 afterwards shows that the first was destroyed again.
    for (auto &k : cases) {
        attr_writer w = tree_attr(k.nmatches, k.ms, k.hdr_len);
        // Left uninitialised: the checks below hold only if validation itself clears the tree when
        // it fails.
        struct tcf_ematch_tree tree;
        EXPECT_EQ(tcf_em_tree_validate(nullptr, w.nla(), &tree), k.want) << k.what;
        EXPECT_EQ(tree.matches, nullptr) << k.what;
        EXPECT_EQ(tree.hdr.nmatches, 0) << k.what;
        EXPECT_EQ(host_module_refs, 0) << k.what;
        EXPECT_EQ(configured, 0) << k.what;
    }
}

TEST_F(ematch, attributes_missing_or_past_the_end_are_refused)
{
    struct tcf_ematch_tree tree;
    attr_writer no_list;
    no_list.begin(7);
    tcf_ematch_tree_hdr th{ 0, 0 };
    no_list.put(TCA_EMATCH_TREE_HDR, &th, 4);
    no_list.end();
    EXPECT_EQ(tcf_em_tree_validate(nullptr, no_list.nla(), &tree), -EINVAL);

    attr_writer no_hdr;
    no_hdr.begin(7);
    no_hdr.begin(TCA_EMATCH_TREE_LIST);
    no_hdr.end();
    no_hdr.end();
    EXPECT_EQ(tcf_em_tree_validate(nullptr, no_hdr.nla(), &tree), -EINVAL);

    // A match attribute claiming more bytes than its list holds ends the
    // walk (never read past); the count then falls short.
    attr_writer w = tree_attr(1, { val(1, 0) });
    // The list's own header is at 12, so the match's length field is at 16. The match really takes
    // 16 bytes (4 + 8 + 4); 200 reaches far beyond the list.
    size_t list_at = 4 + 8;      // tree header, then the 4+4 byte HDR attribute
    size_t match_at = list_at + 4;
    u16 bogus = 200;
    memcpy(&w.b[match_at], &bogus, 2);
    EXPECT_EQ(tcf_em_tree_validate(nullptr, w.nla(), &tree), -EINVAL);
    EXPECT_EQ(host_module_refs, 0);

    EXPECT_EQ(tcf_em_tree_validate(nullptr, nullptr, &tree), 0);
    EXPECT_EQ(tree.hdr.nmatches, 0);
    EXPECT_EQ(tcf_em_tree_match(nullptr, &tree, nullptr), 1) << "an empty tree matches";
}

TEST_F(ematch, unknown_kind_loads_a_module_and_replays)
{
    attr_writer w = tree_attr(1, { { 9, TCF_EM_SIMPLE, u32_bytes(1) } });
    struct tcf_ematch_tree tree;
    // SetUp does not reset these two counters, so the test compares against their values at the
    // start.
    int requests = host_request_module_count, drops = host_rtnl_drops;
    EXPECT_EQ(tcf_em_tree_validate(nullptr, w.nla(), &tree), -ENOENT);
    EXPECT_EQ(host_request_module_count, requests + 1);
    EXPECT_STREQ(host_request_module_name, "ematch-kind-9");
    EXPECT_EQ(host_rtnl_drops, drops + 1) << "the lock is dropped around the load";

    // The hook plays the module that registers its kind while loading. Even then the first answer
    // is -EAGAIN, and only the repeated call builds the tree.
    host_request_module_hook = [](const char *) { return tcf_em_register(&late_ops); };
    EXPECT_EQ(tcf_em_tree_validate(nullptr, w.nla(), &tree), -EAGAIN);
    host_request_module_hook = nullptr;
    EXPECT_EQ(host_module_refs, 0) << "no reference kept for the replay";
    EXPECT_EQ(tcf_em_tree_validate(nullptr, w.nla(), &tree), 0);
    EXPECT_EQ(host_module_refs, 1);
    tcf_em_tree_destroy(nullptr, &tree);
    EXPECT_EQ(host_module_refs, 0);
    // Other tests share the registry, so kind 9 must be unknown again afterwards.
    tcf_em_unregister(&late_ops);
}

struct eval_case {
    const char *what;
    std::vector<match_spec> ms;
    int want;
    std::vector<int> order;      // indices of the matches evaluated
};

TEST_F(ematch, evaluation_order_and_results)
{
    // Containers do not show in order, since they call no match function. In "A AND (B OR C)",
    // match 0 is true, the container at 1 jumps to 3, which is false, and 4 then makes it true.
    // Match 2 is not reached because the container ends its sequence, hence 0, 3, 4.
    eval_case cases[] = {
        { "A AND B, A false: B skipped", { val(0, TCF_EM_REL_AND), val(1, 0) }, 0, { 0 } },
        { "A AND B, both true", { val(1, TCF_EM_REL_AND), val(1, 0) }, 1, { 0, 1 } },
        { "A OR B, A true: B skipped", { val(1, TCF_EM_REL_OR), val(0, 0) }, 1, { 0 } },
        { "A OR B, A false", { val(0, TCF_EM_REL_OR), val(1, 0) }, 1, { 0, 1 } },
        { "NOT A", { val(1, 0, true) }, 0, { 0 } },
        { "A AND (B OR C), sub-expression after the end",
          { val(1, TCF_EM_REL_AND), container(3, 0), val(9, 0), val(0, TCF_EM_REL_OR), val(1, 0) }, 1, { 0, 3, 4 } },
        { "(B AND C) OR D: container false goes on",
          { container(2, TCF_EM_REL_OR), val(0, 0), val(0, TCF_EM_REL_AND), val(1, 0) }, 0, { 2, 1 } },
        { "(B) OR D with B true ends at the container",
          { container(2, TCF_EM_REL_OR), val(0, 0), val(1, 0) }, 1, { 2 } },
        { "container's invert flag has no effect",
          { { TCF_EM_CONTAINER, TCF_EM_INVERT, u32_bytes(1) }, val(1, 0) }, 1, { 1 } },
    };
    for (auto &k : cases) {
        attr_writer w = tree_attr((u16)k.ms.size(), k.ms);
        struct tcf_ematch_tree tree;
        ASSERT_EQ(tcf_em_tree_validate(nullptr, w.nla(), &tree), 0) << k.what;
        evaluated.clear();
        EXPECT_EQ(tcf_em_tree_match(nullptr, &tree, nullptr), k.want) << k.what;
        EXPECT_EQ(evaluated, k.order) << k.what;
        tcf_em_tree_destroy(nullptr, &tree);
    }
}

TEST_F(ematch, nesting_beyond_the_stack_evaluates_to_minus_one)
{
    // Container i points at i + 1, so each one opens another level. With 32 levels the final value
    // is still reached and gives 1; the 33rd no longer fits, which gives -1 and the warning.
    for (int depth : { 32, 33 }) {
        std::vector<match_spec> ms;
        for (int i = 0; i < depth; i++)
            ms.push_back(container((u32)i + 1, 0));
        ms.push_back(val(1, 0));
        attr_writer w = tree_attr((u16)ms.size(), ms);
        struct tcf_ematch_tree tree;
        ASSERT_EQ(tcf_em_tree_validate(nullptr, w.nla(), &tree), 0);
        // Only log lines written from here on count, so a warning from the round before cannot
        // satisfy the check.
        u64 seq = log_next_seq;
        EXPECT_EQ(__tcf_em_tree_match(nullptr, &tree, nullptr), depth > 32 ? -1 : 1) << depth;
        bool warned = host_log_since(seq).find("local stack overflow, increase NET_EMATCH_STACK") != std::string::npos;
        EXPECT_EQ(warned, depth > 32);
        tcf_em_tree_destroy(nullptr, &tree);
    }
}

// Each container re-entering the sequence of the next doubles the work;
// the step budget ends such a tree instead of spinning 2^30 times.
TEST_F(ematch, shared_sub_expressions_are_bounded)
{
    std::vector<match_spec> ms;
    for (int i = 0; i < 30; i++)
        ms.push_back(container((u32)i + 1, TCF_EM_REL_AND));
    ms.push_back(val(1, TCF_EM_REL_AND));
    ms.push_back(val(1, 0));
    attr_writer w = tree_attr((u16)ms.size(), ms);
    struct tcf_ematch_tree tree;
    ASSERT_EQ(tcf_em_tree_validate(nullptr, w.nla(), &tree), 0);
    EXPECT_EQ(__tcf_em_tree_match(nullptr, &tree, nullptr), -1);
    // There are 32 matches here, 30 containers and 2 values, so the bound is 32 times
    // NET_EMATCH_STACK instead of about 2^30.
    EXPECT_LE(evaluated.size(), ms.size() * NET_EMATCH_STACK);
    tcf_em_tree_destroy(nullptr, &tree);
}

TEST_F(ematch, dump_gives_back_what_was_configured)
{
    std::vector<match_spec> ms = {
        val(1, TCF_EM_REL_AND), container(3, TCF_EM_REL_OR), { 2, 0, { 1, 2, 3 } }, { 3, 0, {} },
    };
    attr_writer w = tree_attr((u16)ms.size(), ms);
    struct tcf_ematch_tree tree;
    ASSERT_EQ(tcf_em_tree_validate(nullptr, w.nla(), &tree), 0);
    // Of the four matches only the one of kind 3 has a change function.
    EXPECT_EQ(configured, 1);

    unsigned char buf[256];
    struct sk_buff skb = {};
    skb.head = skb.data = skb.tail = buf;
    skb.end = buf + sizeof(buf);
    ASSERT_EQ(tcf_em_tree_dump(&skb, &tree, 7), 0);

    // The dump of a configuration without change is the request itself,
    // except for the kind with its own dump; a match's length covers its
    // padding.
    attr_writer back = tree_attr((u16)ms.size(), {
        val(1, TCF_EM_REL_AND), container(3, TCF_EM_REL_OR), { 2, 0, { 1, 2, 3, 0 } }, { 3, 0, { 'o', 'k', 0, 0 } } });
    ASSERT_EQ(skb.len, back.b.size());
    EXPECT_EQ(0, memcmp(buf, back.b.data(), skb.len));

    // Too small a message: -1 and nothing left behind.
    for (size_t room = 0; room < back.b.size(); room++) {
        // Each size from 0 to one byte short of the full dump is tried, so the failure strikes at
        // each stage of writing, and each time the message must be cut back to empty.
        skb.data = skb.tail = buf;
        skb.len = 0;
        skb.end = buf + room;
        EXPECT_EQ(tcf_em_tree_dump(&skb, &tree, 7), -1) << room;
        EXPECT_EQ(skb.len, 0u) << room;
    }
    tcf_em_tree_destroy(nullptr, &tree);
    EXPECT_EQ(configured, 0);
    EXPECT_EQ(host_module_refs, 0);
}

} // namespace
