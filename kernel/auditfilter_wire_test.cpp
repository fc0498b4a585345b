// The wire form of audit rules: parsing and its refusals, the listed form
// of a parsed rule, rule equality, copies, string unpacking, system-call
// classes and the name helpers.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "host_doubles.h"
#include <tovra/audit.h>
#include <tovra/errno.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>
#include "audit_internal.h"

// The watch, tree and label services the parser calls, as fakes: a watch
// or tree is a heap copy of its path; a label "invalid" does not compile
// (kept), "nomem" fails the rule.
struct audit_watch {
    // Starts at 2, one reference for the creation and one for the rule; the watch is freed at 0.
    int count;
    char *path;
};
struct audit_tree {
    char *path;
};
// Live counts go up when a fake is made and down when it is freed; the fixture expects both to be
// 0 after each test, which catches a lost reference.
static int fake_watches_live;
static int fake_trees_live;

extern "C" {
// Takes ownership of path only on success, matching the parser, which frees the string itself when
// this call is refused.
int audit_to_watch(struct audit_krule *krule, char *path, int len, u32 op)
{
    if (path[0] != '/' || krule->listnr != AULIST_EXIT || op != Audit_equal || krule->watch)
        return -EINVAL;
    auto *w = new audit_watch{ 2, path };
    krule->watch = w;
    fake_watches_live++;
    return 0;
}
void audit_get_watch(struct audit_watch *w) { w->count++; }
void audit_put_watch(struct audit_watch *w)
{
    // The path goes with the last reference, since the watch took it over from the parser.
    if (--w->count)
        return;
    kfree(w->path);
    delete w;
    fake_watches_live--;
}
char *audit_watch_path(struct audit_watch *w) { return w->path; }
int audit_make_tree(struct audit_krule *rule, char *pathname, u32 op)
{
    if (pathname[0] != '/' || rule->listnr != AULIST_EXIT || op != Audit_equal)
        return -EINVAL;
    // The path is copied because the parser frees its own string right after this call.
    rule->tree = new audit_tree{ kstrdup(pathname, GFP_KERNEL) };
    fake_trees_live++;
    return 0;
}
const char *audit_tree_path(struct audit_tree *t) { return t->path; }
void audit_put_tree(struct audit_tree *t)
{
    kfree(t->path);
    delete t;
    fake_trees_live--;
}
// A refused label leaves *tsmrule untouched, so tsm_rule keeps the null it had from the zeroed
// field array.
int security_audit_rule_init(u32 field, u32 op, char *rulestr, void **tsmrule)
{
    if (!strcmp(rulestr, "invalid"))
        return -EINVAL;
    if (!strcmp(rulestr, "nomem"))
        return -ENOMEM;
    *tsmrule = kstrdup(rulestr, GFP_KERNEL);
    return 0;
}
void security_audit_rule_free(void *tsmrule) { kfree(tsmrule); }
}

namespace {

// A rule under construction, with room for its strings.
struct wire {
    // Starts as a zeroed fixed part, so anything a test does not set is 0. Copies of a wire are
    // independent, because d() looks up the address in its own vector on each call.
    std::vector<unsigned char> bytes = std::vector<unsigned char>(sizeof(audit_rule_data));
    audit_rule_data *d() { return (audit_rule_data *)bytes.data(); }
    wire(u32 list = AULIST_EXIT, u32 action = AUACT_ALWAYS)
    {
        d()->flags = list;
        d()->action = action;
    }
    // Appends at field_count and returns the wire for chaining. The arrays behind it are fixed,
    // and 64 fields is the most a test adds this way.
    wire &field(u32 type, u32 op, u32 val)
    {
        u32 n = d()->field_count++;
        d()->fields[n] = type;
        d()->fieldflags[n] = op;
        d()->values[n] = val;
        return *this;
    }
    // The field's value is the string's length, and the bytes go to the end of the message.
    // Strings must be added in field order, as the parser consumes them in that order.
    wire &str(u32 type, u32 op, const std::string &s)
    {
        field(type, op, (u32)s.size());
        // Growing the vector may move the message, so a pointer from d() must not be held across
        // this line.
        bytes.insert(bytes.end(), s.begin(), s.end());
        d()->buflen += (u32)s.size();
        return *this;
    }
    // Sets one system-call bit: call 38 is bit 6 of word 1.
    wire &call(unsigned nr)
    {
        d()->mask[nr / 32] |= 1u << (nr % 32);
        return *this;
    }
    // The true byte count is passed, so a test can alter a length in the header and have it
    // disagree with the message.
    audit_entry *parse() { return audit_data_to_entry(d(), bytes.size()); }
};

// Frees a parsed rule as a finished rule change does: the watch's creation
// reference and the tree go with it.
void release(audit_entry *e)
{
    // The count goes from 2 to 1 here and to 0 in audit_free_rule, so the watch is still alive
    // when the rule drops its own reference.
    if (e->rule.watch)
        audit_put_watch(e->rule.watch);
    // audit_free_rule does not touch the tree, so it has to be put here.
    if (e->rule.tree)
        audit_put_tree(e->rule.tree);
    audit_free_rule(e);
}

// Turns a parse result into 0 or its error code and releases an accepted rule, so a table of cases
// can mix both outcomes.
long err_of(audit_entry *e)
{
    if (!IS_ERR(e)) {
        release(e);
        return 0;
    }
    return PTR_ERR(e);
}

// Sets up what the parser needs from outside, credentials and two classes, once for the suite, and
// checks for leaks after each test.
class audit_wire : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Static because the current task keeps pointing at it after this function returns. The
        // parser maps uids and gids through its namespace.
        static struct cred c = {};
        c.user_ns = &init_user_ns;
        host_current_task->cred = &c;
        // Each list ends with ~0u. Only these two classes are registered, which leaves the others
        // free for the tests of an unregistered class.
        static const unsigned dir[] = { 38, 39, 40, ~0u };
        static const unsigned sig[] = { 37, 270, ~0u };
        audit_register_class(AUDIT_CLASS_DIR_WRITE, dir);
        audit_register_class(AUDIT_CLASS_SIGNAL, sig);
    }
    void TearDown() override
    {
        EXPECT_EQ(fake_watches_live, 0);
        EXPECT_EQ(fake_trees_live, 0);
        // Disarms the allocator again, so that a test that stopped early does not make the next
        // one fail.
        host_alloc_fail_countdown = -1;
    }
};

TEST_F(audit_wire, parses_fields_keys_and_classes)
{
    wire w;
    // The uid field gives a mapped id, and the login uid of 0xFFFFFFFF is the value the parser
    // rewrites to the login-uid-set type.
    w.call(20).field(AUFIELD_UID, AUDIT_GREATER_THAN_OR_EQUAL, 1000)
        .field(AUFIELD_LOGINUID, AUDIT_NOT_EQUAL, 0xFFFFFFFFu)
        .field(AUFIELD_ARCH, AUDIT_EQUAL, AUDIT_ARCH_I386)
        .field(AUFIELD_INODE, AUDIT_EQUAL, 77)
        .str(AUFIELD_SUBJ_TYPE, AUDIT_EQUAL, "invalid")
        .str(AUFIELD_FILTERKEY, AUDIT_EQUAL, "key-1");
    w.d()->mask[63] |= 1u << 31;            // class 0
    w.d()->mask[63] |= 1u << 30;            // class 1: not registered
    w.d()->flags |= AULIST_PREPEND;
    audit_entry *e = w.parse();
    ASSERT_FALSE(IS_ERR(e)) << PTR_ERR(e);
    audit_krule &r = e->rule;
    EXPECT_EQ(r.listnr, (u32)AULIST_EXIT);
    EXPECT_EQ(r.flags, (u32)AULIST_PREPEND);
    EXPECT_EQ(r.field_count, 6u);
    EXPECT_EQ(r.fields[0].op, (u32)Audit_ge);
    EXPECT_EQ(__kuid_val(r.fields[0].uid), 1000u);
    EXPECT_EQ(r.fields[1].type, (u32)AUFIELD_LOGINUID_SET);
    EXPECT_EQ(r.fields[1].val, 0u);
    EXPECT_EQ(r.arch_f, &r.fields[2]);
    EXPECT_EQ(r.inode_f, &r.fields[3]);
    EXPECT_STREQ(r.fields[4].tsm_str, "invalid");   // kept for a later policy
    EXPECT_EQ(r.fields[4].tsm_rule, nullptr);
    EXPECT_STREQ(r.filterkey, "key-1");
    // "invalid" is 7 bytes and "key-1" is 5; a label that did not compile still counts.
    EXPECT_EQ(r.buflen, 12u);
    EXPECT_EQ(r.mask[0], 1u << 20);
    EXPECT_EQ(r.mask[1], (1u << 6) | (1u << 7) | (1u << 8));   // 38, 39, 40
    // Both class bits are gone, including the one whose class has no bitmap.
    EXPECT_EQ(r.mask[63], 0u);
    // No watch or tree was made, so the plain free is enough.
    audit_free_rule(e);
}

// Each case runs through err_of, and the fixture's leak check then covers what the refused rules
// had built before they failed.
TEST_F(audit_wire, refuses_malformed_rules_whole)
{
    std::string k256(256, 'k'), k257(257, 'k'), p4097 = "/" + std::string(4096, 'p');
    struct bad_case {
        const char *name;
        wire w;
        long err;
    };
    std::vector<bad_case> cases;
    // Takes the wire by value: the chained calls return a reference to a temporary, which has to
    // be copied before the statement ends.
    auto add = [&](const char *name, wire w, long err) { cases.push_back({ name, w, err }); };
    add("entry list, always", wire(AULIST_ENTRY, AUACT_ALWAYS), -EINVAL);
    add("list 3", wire(3), -EINVAL);
    add("list 7", wire(7), -EINVAL);
    add("retired action", wire(AULIST_EXIT, AUACT_POSSIBLE), -EINVAL);
    add("action 5", wire(AULIST_EXIT, 5), -EINVAL);
    // The operator lookup wants an exact match, so neither this value nor 0 finds an entry.
    add("operator 0x40000001", wire().field(AUFIELD_PID, 0x40000001, 1), -EINVAL);
    add("operator 0", wire().field(AUFIELD_PID, 0, 1), -EINVAL);
    add("field type 25", wire().field(25, AUDIT_EQUAL, 1), -EINVAL);
    add("field type 204", wire().field(204, AUDIT_EQUAL, 1), -EINVAL);
    add("bit test on a gid", wire().field(AUFIELD_GID, AUDIT_BIT_TEST, 1), -EINVAL);
    add("message type on exit", wire().field(AUFIELD_MSGTYPE, AUDIT_EQUAL, 1), -EINVAL);
    add("arch with greater-than", wire().field(AUFIELD_ARCH, AUDIT_GREATER_THAN, 1), -EINVAL);
    add("login-uid-set with bit mask", wire().field(AUFIELD_LOGINUID_SET, AUDIT_BIT_MASK, 1), -EINVAL);
    add("login-uid-set 2", wire().field(AUFIELD_LOGINUID_SET, AUDIT_EQUAL, 2), -EINVAL);
    add("perm 16", wire().field(AUFIELD_PERM, AUDIT_EQUAL, 16), -EINVAL);
    add("file type 0x10000", wire().field(AUFIELD_FILETYPE, AUDIT_EQUAL, 0x10000), -EINVAL);
    add("compare 26", wire().field(AUFIELD_COMPARE, AUDIT_EQUAL, 26), -EINVAL);
    add("compare with bit mask", wire().field(AUFIELD_COMPARE, AUDIT_BIT_MASK, 1), -EINVAL);
    // 0xFFFFFFFF is the invalid id and maps to no kuid or kgid. For the login uid alone it has a
    // meaning of its own.
    add("unmappable uid", wire().field(AUFIELD_UID, AUDIT_EQUAL, 0xFFFFFFFFu), -EINVAL);
    add("unmappable gid", wire().field(AUFIELD_OBJ_GID, AUDIT_EQUAL, 0xFFFFFFFFu), -EINVAL);
    add("inode on the task list", wire(AULIST_TASK).field(AUFIELD_INODE, AUDIT_EQUAL, 1), -EINVAL);
    add("second inode", wire().field(AUFIELD_INODE, AUDIT_EQUAL, 1).field(AUFIELD_INODE, AUDIT_EQUAL, 2), -EINVAL);
    add("inode with less-than", wire().field(AUFIELD_INODE, AUDIT_LESS_THAN, 1), -EINVAL);
    add("inode after a watch", wire().str(AUFIELD_WATCH, AUDIT_EQUAL, "/a").field(AUFIELD_INODE, AUDIT_EQUAL, 1), -EINVAL);
    add("inode after a tree", wire().str(AUFIELD_DIR, AUDIT_EQUAL, "/a").field(AUFIELD_INODE, AUDIT_EQUAL, 1), -EINVAL);
    add("relative watch", wire().str(AUFIELD_WATCH, AUDIT_EQUAL, "a/b"), -EINVAL);
    add("relative tree", wire().str(AUFIELD_DIR, AUDIT_EQUAL, "a"), -EINVAL);
    // The last field fails when a watch and a key already exist, so both watch references and the
    // key have to be given back.
    add("watch then key then bad field", wire().str(AUFIELD_WATCH, AUDIT_EQUAL, "/a").str(AUFIELD_FILTERKEY, AUDIT_EQUAL, "k").field(99, AUDIT_EQUAL, 0), -EINVAL);
    add("tree then bad operator", wire().str(AUFIELD_DIR, AUDIT_EQUAL, "/a").field(AUFIELD_PID, 7, 0), -EINVAL);
    // The one case in this table that keeps its own error: running out of memory is not reported
    // as a malformed rule.
    add("label that runs out of memory", wire().str(AUFIELD_OBJ_USER, AUDIT_EQUAL, "nomem"), -ENOMEM);
    add("key of 257", wire().str(AUFIELD_FILTERKEY, AUDIT_EQUAL, k257), -EINVAL);
    add("second key", wire().str(AUFIELD_FILTERKEY, AUDIT_EQUAL, "a").str(AUFIELD_FILTERKEY, AUDIT_EQUAL, "b"), -EINVAL);
    add("empty string", wire().field(AUFIELD_FILTERKEY, AUDIT_EQUAL, 0), -EINVAL);
    // The slash and 4096 letters make 4097 bytes, one over the limit. The unpacker's -ENAMETOOLONG
    // arrives as -EINVAL.
    add("path of 4097 bytes", wire().str(AUFIELD_WATCH, AUDIT_EQUAL, p4097), -EINVAL);
    wire past;
    past.str(AUFIELD_FILTERKEY, AUDIT_EQUAL, "abc");
    // Claims 4 bytes where 3 follow.
    past.d()->values[0] = 4;
    add("string past the message", past, -EINVAL);
    wire second_past;
    second_past.str(AUFIELD_SUBJ_USER, AUDIT_EQUAL, "u").str(AUFIELD_FILTERKEY, AUDIT_EQUAL, "k");
    // Two string bytes follow the header. The label uses one, so the key's claim of 2 exceeds what
    // remains, though it would fit the whole string space.
    second_past.d()->values[1] = 2;
    add("second string past the message", second_past, -EINVAL);
    wire many;
    // Argument fields accept any value and need no string, so only the number of fields matters
    // here.
    for (int i = 0; i < 64; i++)
        many.field(AUFIELD_ARG1, AUDIT_EQUAL, (u32)i);
    // A 65th field would be read from the words after the arrays: make it
    // one that parses (buflen is ignored on input), so that only the count
    // refuses the rule.
    wire too_many = many;
    too_many.bytes.resize(sizeof(audit_rule_data) + 4);
    too_many.d()->field_count = 65;
    too_many.d()->buflen = AUDIT_EQUAL;
    add("65 fields", too_many, -EINVAL);
    // Accepted neighbours of the refusals.
    add("64 fields", many, 0);
    add("entry list, never", wire(AULIST_ENTRY, AUACT_NEVER), 0);
    add("key of 256", wire().str(AUFIELD_FILTERKEY, AUDIT_EQUAL, k256), 0);
    add("message type on exclude", wire(AULIST_EXCLUDE).field(AUFIELD_MSGTYPE, AUDIT_EQUAL, 1), 0);
    add("file type 0xF000", wire().field(AUFIELD_FILETYPE, AUDIT_EQUAL, 0xF000), 0);
    add("compare 25", wire().field(AUFIELD_COMPARE, AUDIT_EQUAL, 25), 0);
    add("watch and key", wire().str(AUFIELD_WATCH, AUDIT_EQUAL, "/a/b").str(AUFIELD_FILTERKEY, AUDIT_EQUAL, "k"), 0);
    add("tree", wire().str(AUFIELD_DIR, AUDIT_EQUAL, "/a"), 0);
    for (auto &c : cases)
        EXPECT_EQ(err_of(c.w.parse()), c.err) << c.name;

    // A message shorter than the fixed part.
    wire w;
    // One byte short of the fixed part is refused before any field is read.
    EXPECT_EQ(PTR_ERR(audit_data_to_entry(w.d(), sizeof(audit_rule_data) - 1)), -EINVAL);
}

TEST_F(audit_wire, survives_every_allocation_failure)
{
    wire w;
    w.str(AUFIELD_WATCH, AUDIT_EQUAL, "/etc/passwd").str(AUFIELD_SUBJ_ROLE, AUDIT_EQUAL, "r")
        .str(AUFIELD_FILTERKEY, AUDIT_EQUAL, "k").field(AUFIELD_UID, AUDIT_EQUAL, 5);
    // Fails a later allocation on each round and stops at the first parse that succeeds. The rule
    // holds a watch, a label and a key, so failures fall at different stages of construction.
    for (int n = 0;; n++) {
        host_alloc_fail_countdown = n;
        audit_entry *e = w.parse();
        // Disarmed before the result is checked, so that the checks and the release can allocate
        // normally.
        host_alloc_fail_countdown = -1;
        if (!IS_ERR(e)) {
            release(e);
            break;
        }
        EXPECT_EQ(PTR_ERR(e), -ENOMEM) << "failure after " << n;
        // Ends the loop if the parse keeps failing.
        ASSERT_LT(n, 50);
    }
}

TEST_F(audit_wire, lists_a_rule_as_it_parses_back)
{
    wire w;
    w.call(5).field(AUFIELD_LOGINUID, AUDIT_NOT_EQUAL, 0xFFFFFFFFu)
        .str(AUFIELD_WATCH, AUDIT_EQUAL, "/etc/shadow")
        .field(AUFIELD_PERM, AUDIT_EQUAL, AUDIT_PERM_WRITE)
        .str(AUFIELD_OBJ_TYPE, AUDIT_EQUAL, "etc_t")
        .str(AUFIELD_FILTERKEY, AUDIT_EQUAL, "shadow");
    // Class 0 is sent as a class bit and has to come back as calls 38, 39 and 40.
    w.d()->mask[63] |= 1u << 31;
    audit_entry *e = w.parse();
    ASSERT_FALSE(IS_ERR(e));
    size_t size;
    audit_rule_data *d = audit_krule_to_data(&e->rule, &size);
    ASSERT_NE(d, nullptr);
    // "/etc/shadow", "etc_t" and "shadow" take 11, 5 and 6 bytes.
    EXPECT_EQ(size, sizeof(audit_rule_data) + 11 + 5 + 6);
    EXPECT_EQ(d->flags, (u32)AULIST_EXIT);
    EXPECT_EQ(d->fields[0], (u32)AUFIELD_LOGINUID_SET);
    EXPECT_EQ(d->values[0], 0u);
    EXPECT_EQ(d->fieldflags[0], (u32)AUDIT_NOT_EQUAL);
    EXPECT_EQ(d->values[1], 11u);
    // The strings lie end to end with no terminators; the values of their fields tell them apart.
    EXPECT_EQ(std::string(d->buf, d->buflen), "/etc/shadowetc_tshadow");
    EXPECT_EQ(d->mask[1], (1u << 6) | (1u << 7) | (1u << 8));
    EXPECT_EQ(d->mask[0], 1u << 5);
    EXPECT_EQ(d->mask[63], 0u);

    // The listing is parsed as a new message, which shows that the rewritten login uid field and
    // the expanded mask are valid input too.
    audit_entry *again = audit_data_to_entry(d, size);
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(audit_compare_rule(&e->rule, &again->rule), 0);
    audit_entry *copy = audit_dupe_rule(&e->rule);
    ASSERT_FALSE(IS_ERR(copy));
    EXPECT_EQ(audit_compare_rule(&e->rule, &copy->rule), 0);
    // The copy shares the watch but must have its own key, as each rule frees its key.
    EXPECT_EQ(copy->rule.watch, e->rule.watch);
    EXPECT_NE(copy->rule.filterkey, e->rule.filterkey);
    // The copy took a single watch reference, so it gets the plain free; release would also drop a
    // creation reference it never had.
    audit_free_rule(copy);
    release(again);
    release(e);
    kfree(d);
}

// Each variant changes one part of the base rule, and must parse by itself before it is compared.
TEST_F(audit_wire, rules_differ_in_any_part)
{
    auto base = [] {
        wire w;
        w.call(1).field(AUFIELD_UID, AUDIT_EQUAL, 3).str(AUFIELD_FILTERKEY, AUDIT_EQUAL, "a");
        return w;
    };
    std::vector<std::pair<const char *, wire>> others;
    wire w = base();
    w.d()->flags |= AULIST_PREPEND;
    others.push_back({ "prepend flag", w });
    w = base(); w.d()->action = AUACT_NEVER; others.push_back({ "action", w });
    // The base has call 1, which is mask value 2; the value 4 is call 2 in its place.
    w = base(); w.d()->mask[0] = 4; others.push_back({ "mask", w });
    w = base(); w.d()->values[0] = 4; others.push_back({ "uid", w });
    w = base(); w.d()->fieldflags[0] = AUDIT_NOT_EQUAL; others.push_back({ "operator", w });
    // The key is the only string, so the last byte of the message is its text.
    w = base(); w.bytes.back() = 'b'; others.push_back({ "key text", w });
    w = base(); w.field(AUFIELD_PID, AUDIT_EQUAL, 1); others.push_back({ "field count", w });
    audit_entry *a = base().parse(), *same = base().parse();
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(same));
    EXPECT_EQ(audit_compare_rule(&a->rule, &same->rule), 0);
    for (auto &o : others) {
        audit_entry *b = o.second.parse();
        ASSERT_FALSE(IS_ERR(b)) << o.first;
        EXPECT_NE(audit_compare_rule(&a->rule, &b->rule), 0) << o.first;
        audit_free_rule(b);
    }
    audit_free_rule(a);
    audit_free_rule(same);
}

// Covers both sides of each limit. After a failure the pointer and the remaining count must be as
// they were; after success both have moved by the length.
TEST_F(audit_wire, unpacks_strings_within_the_buffer)
{
    static char big[5000];
    memset(big, 'x', sizeof(big));
    struct {
        size_t remain, len;
        long err;
    } cases[] = {
        { 10, 0, -EINVAL }, { 10, 11, -EINVAL }, { 10, 10, 0 },
        { 5000, 4096, 0 }, { 5000, 4097, -ENAMETOOLONG },
    };
    for (auto &c : cases) {
        const void *p = big;
        size_t remain = c.remain;
        char *s = audit_unpack_string(&p, &remain, c.len);
        if (c.err) {
            EXPECT_EQ(PTR_ERR(s), c.err) << c.len << " of " << c.remain;
            EXPECT_EQ(p, (const void *)big);
            EXPECT_EQ(remain, c.remain);
            continue;
        }
        ASSERT_FALSE(IS_ERR(s));
        EXPECT_EQ(strlen(s), c.len);
        EXPECT_EQ(remain, c.remain - c.len);
        EXPECT_EQ(p, (const void *)(big + c.len));
        kfree(s);
    }
    // A null buffer is refused even when the count says bytes remain.
    const void *none = nullptr;
    size_t r = 5;
    EXPECT_EQ(PTR_ERR(audit_unpack_string(&none, &r, 1)), -EINVAL);
}

TEST_F(audit_wire, classes_and_names)
{
    // Call 270 is bit 14 of word 8, so this also reaches past the first word of the bitmap.
    EXPECT_EQ(audit_match_class(AUDIT_CLASS_SIGNAL, 270), 1);
    EXPECT_EQ(audit_match_class(AUDIT_CLASS_SIGNAL, 271), 0);
    EXPECT_EQ(audit_match_class(AUDIT_CLASS_READ, 85), 0);     // not registered here
    EXPECT_EQ(audit_match_class(16, 37), 0);
    EXPECT_EQ(audit_match_class(AUDIT_CLASS_SIGNAL, 5000), 0);
    // 2032 is the lowest number reserved for class bits, and 2031 the highest a class may hold.
    // The list with 2031 is therefore refused below only for its class number.
    static const unsigned high[] = { 2032, ~0u };
    EXPECT_EQ(audit_register_class(3, high), -EINVAL);
    static const unsigned ok[] = { 2031, ~0u };
    EXPECT_EQ(audit_register_class(AUDIT_CLASS_SIGNAL, ok), -EINVAL);   // taken
    EXPECT_EQ(audit_register_class(16, ok), -EINVAL);

    // Trailing slashes belong to the last component, so "/a/b/" and "/a/b///" have the same parent
    // as "/a/b". A path without a slash has a parent of length 0.
    struct { const char *path; int len; } parents[] = {
        { "", 0 }, { "file", 0 }, { "/", 1 }, { "/a", 1 }, { "/a/b", 3 },
        { "/a/b/", 3 }, { "/a/b///", 3 }, { "a/b", 2 },
    };
    for (auto &p : parents)
        EXPECT_EQ(parent_len(p.path), p.len) << p.path;
    // The pairs with "bc" differ only in length, in both directions. With a parentlen of 1, the
    // rest of "/a/b" is "a/b" and is compared whole.
    struct { const char *dname, *path; int parentlen, want; } names[] = {
        { "b", "/a/b", -1, 0 }, { "b", "/a/bc", -1, 1 }, { "bc", "/a/b", -1, 1 },
        { "b", "/a/b/", -1, 0 }, { "a/b", "/a/b", 1, 0 }, { "x", "x", -1, 0 },
    };
    for (auto &n : names)
        EXPECT_EQ(audit_compare_dname_path(n.dname, n.path, n.parentlen), n.want)
            << n.dname << " in " << n.path;
}

} // namespace
