// The event filter language on the host: which texts compile and with which
// report, which records each compiled filter keeps, how the tree is folded,
// and that running out of memory at any step fails cleanly.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <tovra/trace_events.h>
#include <tovra/trace_events_filter.h>
#include <tovra/errno.h>
#include "host_doubles.h"

namespace {

// The record the compiled filters read as raw bytes: the field table below finds values by offset
// and size, so a member may move freely as long as its entry is built with offsetof.
struct rec {
    u16 type;
    u8 flags;
    u8 preempt_count;
    int pid;
    int prio;
    u8 u8f;
    s8 s8f;
    u16 u16f;
    s16 s16f;
    u32 u32f;
    s64 s64f;
    u64 u64f;
    char comm[16];
    u32 dyn;                    // __data_loc
    const char *ptr;
    char data[32];
};

// The final initializer is the signedness flag, 0 here and 1 in FS. It decides how a value
// compares: 0xffffffff in u32f must count as more than 100, while 0xff in s8f must count as -1.
#define F(type, name, ft) \
    { {}, #name, type, ft, (int)offsetof(rec, name), (int)sizeof(((rec *)0)->name), 0 }
#define FS(type, name, ft) \
    { {}, #name, type, ft, (int)offsetof(rec, name), (int)sizeof(((rec *)0)->name), 1 }

// common_pid is spelled out because its name differs from the member pid. Both ip entries share
// the storage of u32f and differ in name, which is enough for parent_ip to be refused while ip
// compiles. The entry odd has a width of 3 bytes, so "odd == 1" ends in FILT_ERR_INVALID_OP.
struct ftrace_event_field fields[] = {
    { {}, "common_pid", "int", FILTER_OTHER, (int)offsetof(rec, pid), 4, 1 },
    FS("int", prio, FILTER_OTHER),
    F("u8", u8f, FILTER_OTHER),
    FS("s8", s8f, FILTER_OTHER),
    F("u16", u16f, FILTER_OTHER),
    FS("s16", s16f, FILTER_OTHER),
    F("u32", u32f, FILTER_OTHER),
    FS("s64", s64f, FILTER_OTHER),
    F("u64", u64f, FILTER_OTHER),
    FS("char[16]", comm, FILTER_STATIC_STRING),
    FS("__data_loc char[]", dyn, FILTER_DYN_STRING),
    FS("const char *", ptr, FILTER_PTR_STRING),
    { {}, "ip", "unsigned long", FILTER_TRACE_FN, (int)offsetof(rec, u32f), 4, 0 },
    { {}, "parent_ip", "unsigned long", FILTER_TRACE_FN, (int)offsetof(rec, u32f), 4, 0 },
    { {}, "odd", "u8[3]", FILTER_OTHER, (int)offsetof(rec, data), 3, 0 },
};

// Passed as a handle to create_event_filter; the lookup below ignores its call argument, so it
// needs no contents.
struct ftrace_event_call test_call;

} // namespace

// Has C linkage and sits outside the unnamed namespace so that code in other objects can link to
// it. Names must match exactly and the first match wins.
extern "C" struct ftrace_event_field *trace_find_event_field(struct ftrace_event_call *call,
                                                             const char *name)
{
    for (auto &f : fields)
        if (!strcmp(f.name, name))
            return &f;
    return nullptr;
}

namespace {

// Zeroes the record first, so fields a test does not set compare as 0 and short names end in a
// zero byte. The dyn text with its terminator must fit the 32 bytes of data, as no length is
// checked here.
rec make(int pid, int prio, const char *comm, const char *dyn, const char *ptr)
{
    rec r;
    memset(&r, 0, sizeof(r));
    r.pid = pid;
    r.prio = prio;
    // A name of 16 characters fills comm and leaves no terminator, so a string match on that
    // record has to stop at the field size.
    memcpy(r.comm, comm, strnlen(comm, sizeof(r.comm)));
    size_t len = strlen(dyn) + 1;
    memcpy(r.data, dyn, len);
    // The length goes in the upper 16 bits and the offset from the start of the record in the
    // lower 16. "kworker/0:1" has 11 characters, so its upper half is 12 with the terminator; an
    // empty text still has length 1.
    r.dyn = (u32)(len << 16) | (u32)offsetof(rec, data);
    // Stores the pointer and not the text, so the string must outlive the record; the callers pass
    // literals or nullptr.
    r.ptr = ptr;
    return r;
}

// A: pid 1; B: pid 2; C: pid 12, a name filling its whole array.
struct records {
    rec r[3];
    records()
    {
        r[0] = make(1, 120, "bash", "kworker/0:1", "hello");
        r[0].u8f = 0;
        r[0].s8f = -1;
        // 0x8000 would be negative as a signed 16-bit value, so "u16f > 0x7fff" keeps this record
        // just when the compare is unsigned.
        r[0].u16f = 0x8000;
        r[0].s16f = -2;
        r[0].u32f = 0xffffffff;
        r[0].s64f = -5;
        // Bit 40 lies outside the low 32 bits, so the mask 0x10000000000 finds it only if the
        // whole 64-bit value is used.
        r[0].u64f = 1ull << 40;
        r[1] = make(2, 10, "zsh", "ksoftirqd", nullptr);
        r[1].u8f = 200;
        r[1].s8f = 5;
        r[1].u16f = 7;
        r[1].s16f = 2;
        r[1].u32f = 5;
        r[1].s64f = 5;
        r[1].u64f = 3;
        r[2] = make(12, 99, "abcdefghijklmnop", "", "");
        r[2].u8f = 1;
    }
};

// Compiles one text and owns the result. The filter is released even after a failed compile,
// because a refused text still leaves a filter that carries the report.
struct compiled {
    struct event_filter *filter = nullptr;
    int err;
    explicit compiled(const std::string &text, bool store = true)
    {
        // create_event_filter gets a writable buffer, so it works on a private copy and the
        // caller's text stays intact for later comparison.
        std::string copy = text;
        err = create_event_filter(&test_call, copy.data(), store, &filter);
    }
    ~compiled() { free_event_filter(filter); }
    std::string text() const
    {
        return filter && filter->filter_string ? filter->filter_string : "";
    }
};

// Builds the expected report with the caret in the first column, whatever the text. For "nosuch ==
// 1" that is the text, a line with ^, then the parse_error line.
std::string report(const std::string &text, int code)
{
    return text + "\n^\nparse_error: " + err_text[code] + "\n";
}

struct error_case {
    const char *text;
    int code;
    int err;
};

TEST(TraceFilter, RefusedTextsLeaveTheirReport)
{
    std::string long_op(256, 'a');
    const error_case cases[] = {
        { "", FILT_ERR_INVALID_FILTER, -EINVAL },
        { "  \t ", FILT_ERR_INVALID_FILTER, -EINVAL },
        { "common_pid == 1 &&", FILT_ERR_INVALID_FILTER, -EINVAL },
        { "common_pid == 1 && 2", FILT_ERR_INVALID_FILTER, -EINVAL },
        { "1 == common_pid", FILT_ERR_FIELD_NOT_FOUND, -EINVAL },
        { "nosuch == 1", FILT_ERR_FIELD_NOT_FOUND, -EINVAL },
        { "common_pid = 1", FILT_ERR_INVALID_OP, -EINVAL },
        { "common_pid ! 1", FILT_ERR_INVALID_OP, -EINVAL },
        { "common_pid > = 1", FILT_ERR_INVALID_OP, -EINVAL },
        { "common_pid <", FILT_ERR_MISSING_FIELD, -EINVAL },
        { "(common_pid == 1", FILT_ERR_UNBALANCED_PAREN, -EINVAL },
        { "common_pid == 1)", FILT_ERR_UNBALANCED_PAREN, -EINVAL },
        { "((common_pid == 1) || prio == 2", FILT_ERR_UNBALANCED_PAREN, -EINVAL },
        { "comm < 5", FILT_ERR_ILLEGAL_FIELD_OP, -EINVAL },
        { "prio ~ 5", FILT_ERR_ILLEGAL_FIELD_OP, -EINVAL },
        { "common_pid == abc", FILT_ERR_ILLEGAL_INTVAL, -EINVAL },
        { "u8f == -1", FILT_ERR_ILLEGAL_INTVAL, -EINVAL },
        { "comm", FILT_ERR_INVALID_FILTER, -EINVAL },
        { "(common_pid == 1)(prio == 2)", FILT_ERR_INVALID_FILTER, -EINVAL },
        { "common_pid == (1 && prio == 2)", FILT_ERR_TOO_MANY_OPERANDS, -EINVAL },
        { "parent_ip == 1", FILT_ERR_IP_FIELD_ONLY, -EINVAL },
        { "odd == 1", FILT_ERR_INVALID_OP, -EINVAL },
        { "dyn == \"\"", FILT_ERR_MISSING_FIELD, -EINVAL },
    };
    for (const auto &c : cases) {
        int warns = host_warn_count;
        compiled f(c.text);
        EXPECT_EQ(c.err, f.err) << c.text;
        EXPECT_EQ(report(c.text, c.code), f.text()) << c.text;
        ASSERT_NE(nullptr, f.filter);
        EXPECT_EQ(nullptr, f.filter->root) << c.text;
        // The null record shows that a filter without a root answers before it reads any record
        // data.
        EXPECT_EQ(1, filter_match_preds(f.filter, nullptr)) << "a refused filter keeps all";
        EXPECT_EQ(warns, host_warn_count) << "user input warned: " << c.text;
    }
    // The operand limit: 255 characters are one operand, 256 too many.
    compiled ok("comm == " + std::string(255, 'a'));
    EXPECT_EQ(0, ok.err);
    compiled too_long("comm == " + long_op);
    EXPECT_EQ(-EINVAL, too_long.err);
    EXPECT_EQ(report("comm == " + long_op, FILT_ERR_OPERAND_TOO_LONG), too_long.text());
    // Without the stored text (triggers, performance events) no report.
    compiled quiet("(common_pid == 1", false);
    EXPECT_EQ(-EINVAL, quiet.err);
    // With store false the filter object still exists after the error; it just holds no string.
    EXPECT_EQ(nullptr, quiet.filter->filter_string);
}

struct match_case {
    const char *text;
    // In the order of the records A, B and C.
    bool keep[3];
};

TEST(TraceFilter, RecordsKeptByEachFilter)
{
    records rs;
    // Some rows rest on one value. "common_pid == 1 2" reads as 12, as do 0xc and octal 014, so C
    // is kept. 256 cut to eight bits is 0, which is u8f in A but not in C, where it is 1. "prio &
    // 2" drops A because 120 has bit 1 clear, while 10 and 99 have it set. The two rows with z*
    // differ in parentheses alone: && binds tighter than ||, so A passes the first on its pid and
    // fails the second on its name.
    const match_case cases[] = {
        { "common_pid == 1", { 1, 0, 0 } },
        { "common_pid != 1", { 0, 1, 1 } },
        { "common_pid == 1 2", { 0, 0, 1 } },   // blanks do not end an operand
        { "common_pid == 0xc", { 0, 0, 1 } },
        { "common_pid == 014", { 0, 0, 1 } },
        { "prio < 100", { 0, 1, 1 } },
        { "prio <= 99", { 0, 1, 1 } },
        { "prio > 99", { 1, 0, 0 } },
        { "prio >= 99", { 1, 0, 1 } },
        { "prio & 2", { 0, 1, 1 } },
        { "u8f == 256", { 1, 0, 0 } },          // truncated to the field's width
        { "u8f > 100", { 0, 1, 0 } },
        { "s8f < 0", { 1, 0, 0 } },
        { "u16f > 0x7fff", { 1, 0, 0 } },
        { "s16f < 0", { 1, 0, 0 } },
        { "u32f > 100", { 1, 0, 0 } },
        { "s64f < 0", { 1, 0, 0 } },
        { "u64f & 0x10000000000", { 1, 0, 0 } },
        { "u64f == 3", { 0, 1, 0 } },
        { "comm == bash", { 1, 0, 0 } },
        { "comm == ba", { 0, 0, 0 } },
        { "comm != bash", { 0, 1, 1 } },
        { "comm ~ *sh", { 1, 1, 0 } },
        { "comm ~ b*", { 1, 0, 0 } },
        { "comm ~ b*xyz", { 1, 0, 0 } },       // the rest after the star is ignored
        { "comm ~ *as*", { 1, 0, 0 } },
        { "comm ~ *", { 1, 1, 1 } },
        { "comm ~ \"!ba*\"", { 0, 1, 1 } },
        { "comm == \"ba sh\"", { 0, 0, 0 } },
        { "comm == ba sh", { 1, 0, 0 } },
        { "comm == abcdefghijklmnop", { 0, 0, 1 } },
        { "comm ~ *mnop", { 0, 0, 1 } },
        { "comm ~ abcdefghijklmnopq*", { 0, 0, 0 } },
        { "comm ~ *klmnopq*", { 0, 0, 0 } },
        { "dyn ~ k*", { 1, 1, 0 } },
        { "dyn == ksoftirqd", { 0, 1, 0 } },
        { "dyn ~ *irqd", { 0, 1, 0 } },
        { "dyn ~ *worker*", { 1, 0, 0 } },
        { "ptr == hello", { 1, 0, 0 } },
        { "ptr ~ *", { 1, 0, 1 } },             // a null pointer matches no pattern
        { "ptr != hello", { 0, 1, 1 } },
        { "ip == 5", { 0, 0, 0 } },              // accepted, never true
        { "common_pid == 1 || prio < 100 && comm ~ z*", { 1, 1, 0 } },
        { "(common_pid == 1 || prio < 100) && comm ~ z*", { 0, 1, 0 } },
        { "common_pid == 1 && prio == 120 && comm == bash", { 1, 0, 0 } },
        { "common_pid == 2 || common_pid == 12 || common_pid == 7", { 0, 1, 1 } },
        { "(prio < 100 && comm ~ a*) || (prio > 100 && dyn ~ kw*)", { 1, 0, 1 } },
        { "((common_pid == 1))", { 1, 0, 0 } },
    };
    for (const auto &c : cases) {
        compiled f(c.text);
        // Stops at a failed compile, since a filter without a root keeps every record and the
        // checks below would tell nothing.
        ASSERT_EQ(0, f.err) << c.text << ": " << f.text();
        EXPECT_EQ(std::string(c.text), f.text());
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(c.keep[i], filter_match_preds(f.filter, &rs.r[i]) != 0)
                << c.text << " on record " << i;
    }
    // No filter at all keeps the record too.
    EXPECT_EQ(1, filter_match_preds(nullptr, &rs.r[0]));
}

TEST(TraceFilter, RunsOfOneOperatorFoldIntoOneNode)
{
    compiled three("common_pid == 1 && prio == 2 && comm == x");
    ASSERT_EQ(0, three.err);
    ASSERT_NE(nullptr, three.filter->root);
    EXPECT_EQ(OP_AND, three.filter->root->op);
    ASSERT_NE(nullptr, three.filter->root->ops);
    // In a folded node val holds the number of leaves listed in ops.
    EXPECT_EQ(3u, three.filter->root->val);
    // The leaves in text order.
    const char *names[] = { "common_pid", "prio", "comm" };
    // The entries of ops are indexes into preds, not pointers.
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(names[i], three.filter->preds[three.filter->root->ops[i]].field->name);

    // a || (b && c): the root mixes operators, its right child folds.
    compiled mixed("common_pid == 1 || prio == 2 && comm == x");
    ASSERT_EQ(0, mixed.err);
    struct filter_pred *root = mixed.filter->root;
    EXPECT_EQ(OP_OR, root->op);
    // A null ops marks a node that was not folded and is still followed through its child indexes.
    EXPECT_EQ(nullptr, root->ops);
    struct filter_pred *right = &mixed.filter->preds[root->right];
    EXPECT_EQ(OP_AND, right->op);
    EXPECT_EQ(2u, right->val);
}

TEST(TraceFilter, PredicateLimit)
{
    records rs;
    std::string text = "prio == 7";
    // Together with the first comparison this gives 8192 on prio; the one on common_pid added
    // after the loop makes 8193.
    for (int i = 1; i < 8192; i++)
        text += "||prio == 7";
    text += "||common_pid == 2";            // 8193 comparisons, 8192 ||
    compiled too_many(text);
    EXPECT_EQ(-ENOSPC, too_many.err);
    EXPECT_EQ(report(text, FILT_ERR_TOO_MANY_PREDS), too_many.text());

    // One comparison fewer fits and folds into one flat node.
    text = text.substr(text.find("||") + 2);
    compiled most(text);
    ASSERT_EQ(0, most.err);
    // 8192 comparisons and 8191 operators take 16383 entries, one below MAX_FILTER_PRED. The
    // refused text above needed 8193 + 8192 = 16385.
    EXPECT_EQ(MAX_FILTER_PRED - 1, most.filter->n_preds);
    EXPECT_EQ(8192u, most.filter->root->val);
    EXPECT_EQ(0, filter_match_preds(most.filter, &rs.r[0]));
    // B has prio 10 and pid 2, so it passes on the last leaf alone, which proves the evaluation
    // reaches the end of the flat list.
    EXPECT_EQ(1, filter_match_preds(most.filter, &rs.r[1]));
}

// Each round lets one more allocation succeed before the failure, until a compile gets through
// without meeting it. The cap of 64 rounds keeps the loop finite, and the final check fails if no
// round succeeded.
TEST(TraceFilter, OutOfMemoryAtEveryStep)
{
    records rs;
    const char *text = "(common_pid == 1 || prio < 100) && comm ~ z* && dyn ~ k*";
    bool succeeded = false;
    for (int n = 0; n < 64 && !succeeded; n++) {
        host_alloc_fail_countdown = n;
        compiled f(text);
        // Switched off right after the compile, so that the checks and the next round's setup do
        // not run into the failure.
        host_alloc_fail_countdown = -1;
        if (f.err == 0) {
            succeeded = true;
            EXPECT_EQ(1, filter_match_preds(f.filter, &rs.r[1]));
            continue;
        }
        EXPECT_EQ(-ENOMEM, f.err) << "allocation " << n;
        // Depending on the step that failed there may be no filter; if there is one, it must not
        // expose a half-built tree.
        if (f.filter) {
            EXPECT_EQ(nullptr, f.filter->root);
        }
    }
    EXPECT_TRUE(succeeded);
}

TEST(TraceFilter, TypeFromTheTypeText)
{
    EXPECT_EQ(FILTER_DYN_STRING, filter_assign_type("__data_loc char[]"));
    EXPECT_EQ(FILTER_STATIC_STRING, filter_assign_type("char[16]"));
    // An array alone does not make a string; the element type has to be char.
    EXPECT_EQ(FILTER_OTHER, filter_assign_type("unsigned long[8]"));
    // A char pointer is not taken for a string from its type text, so the table above names
    // FILTER_PTR_STRING explicitly for ptr.
    EXPECT_EQ(FILTER_OTHER, filter_assign_type("const char *"));
    EXPECT_EQ(FILTER_OTHER, filter_assign_type("int"));
}

} // namespace
