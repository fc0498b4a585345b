// The device controller's rules come from user space: the parser must
// refuse every malformed text, and the lists must give the whitelist's
// answers, including when a denial travels down to a child.
#include <gtest/gtest.h>
#include "host_doubles.h"
#include <tovra/errno.h>
#include <tovra/list.h>
#include "../security/device_cgroup_internal.h"

using namespace devcg_detail;

namespace {

// One row of the parser test: the rule text, the return value wanted and the parsed result. Type,
// major, minor and access count only when want is 0 and whole is false; in the other rows they are
// filler zeros.
struct parse_case {
    const char *text;
    int want;
    bool whole;
    short type;
    u32 major, minor;
    short access;
};

// Several rows pin down edges that are easy to break. At most three access letters are read, so
// "rwmx" passes with its x unread and "mmmw" gives ACC_MKNOD without the w, while "rx" meets its x
// in second place and is refused. A newline ends the letters early. "c 1:3 " passes with access 0,
// but without the final space it is refused. Numbers are plain decimal within 32 bits: 4294967294
// passes, 4294967296 does not.
const parse_case parse_cases[] = {
    { "a", 0, true, 0, 0, 0, 0 },
    { "a garbage after it", 0, true, 0, 0, 0, 0 },
    { "c 1:3 r", 0, false, DEV_CHAR, 1, 3, ACC_READ },
    { "b 8:* w", 0, false, DEV_BLOCK, 8, DEVCG_ANY, ACC_WRITE },
    { "c *:* m", 0, false, DEV_CHAR, DEVCG_ANY, DEVCG_ANY, ACC_MKNOD },
    { "c 1:3 rwmx", 0, false, DEV_CHAR, 1, 3, ACC_MASK },
    { "c 1:3 mmmw", 0, false, DEV_CHAR, 1, 3, ACC_MKNOD },
    { "c 1:3 r\nw", 0, false, DEV_CHAR, 1, 3, ACC_READ },
    { "c\t1:3\twr", 0, false, DEV_CHAR, 1, 3, ACC_READ | ACC_WRITE },
    { "c 1:3 ", 0, false, DEV_CHAR, 1, 3, 0 },
    { "c 00000000001:4294967294 r", 0, false, DEV_CHAR, 1, 4294967294u, ACC_READ },
    { "c 1:3 x", -EINVAL, false, 0, 0, 0, 0 },
    { "c 1:3 rx", -EINVAL, false, 0, 0, 0, 0 },
    { "c 1 3 r", -EINVAL, false, 0, 0, 0, 0 },
    { "c 1:3", -EINVAL, false, 0, 0, 0, 0 },
    { "c 1:3r", -EINVAL, false, 0, 0, 0, 0 },
    { "c1:3 r", -EINVAL, false, 0, 0, 0, 0 },
    { "c", -EINVAL, false, 0, 0, 0, 0 },
    { "", -EINVAL, false, 0, 0, 0, 0 },
    { "x 1:3 r", -EINVAL, false, 0, 0, 0, 0 },
    { "C 1:3 r", -EINVAL, false, 0, 0, 0, 0 },
    { "c :3 r", -EINVAL, false, 0, 0, 0, 0 },
    { "c 1: r", -EINVAL, false, 0, 0, 0, 0 },
    { "c -1:3 r", -EINVAL, false, 0, 0, 0, 0 },
    { "c 1:-3 r", -EINVAL, false, 0, 0, 0, 0 },
    { "c **:3 r", -EINVAL, false, 0, 0, 0, 0 },
    { "c 4294967296:3 r", -EINVAL, false, 0, 0, 0, 0 },
    { "c 1:99999999999 r", -EINVAL, false, 0, 0, 0, 0 },
    { "c 123456789012:3 r", -EINVAL, false, 0, 0, 0, 0 },
    { "c 0x10:3 r", -EINVAL, false, 0, 0, 0, 0 },
};

TEST(devcg_rules, parses_good_rules_and_refuses_bad_ones)
{
    for (const auto &c : parse_cases) {
        SCOPED_TRACE(c.text);
        struct dev_exception_item ex;
        bool whole = false;
        // Fatal, because after a wrong return value the fields of ex may never have been written;
        // the EXPECT checks below record a failure and go on.
        ASSERT_EQ(parse_rule(c.text, &ex, &whole), c.want);
        if (c.want)
            continue;
        EXPECT_EQ(whole, c.whole);
        if (c.whole)
            continue;
        EXPECT_EQ(ex.type, c.type);
        EXPECT_EQ(ex.major, c.major);
        EXPECT_EQ(ex.minor, c.minor);
        EXPECT_EQ(ex.access, c.access);
    }
}

// A list built from rule texts, freed at the end.
struct rules {
    // The first and last items point back at this address, so a rules object has to stay where it
    // was built.
    struct list_head head;
    rules(std::initializer_list<const char *> texts)
    {
        INIT_LIST_HEAD(&head);
        for (const char *t : texts)
            add(t);
    }
    ~rules() { exceptions_clean(&head); }
    // The fatal assertions need a void function, which a constructor is not. A failure ends only
    // this call, and the test goes on with a shorter list, marked as failed. The value of whole is
    // not looked at, so the text must name a device and not be "a".
    void add(const char *t)
    {
        struct dev_exception_item ex;
        bool whole;
        ASSERT_EQ(parse_rule(t, &ex, &whole), 0) << t;
        // ex dies when this call returns, so the list has to keep a copy of its own.
        ASSERT_EQ(exception_add(&head, &ex), 0);
    }
    // Takes away only the access bits named in the text. Nothing is checked after the removal
    // itself, so tests compare listing() to see what it did.
    void rm(const char *t)
    {
        struct dev_exception_item ex;
        bool whole;
        ASSERT_EQ(parse_rule(t, &ex, &whole), 0) << t;
        exception_rm(&head, &ex);
    }
    // Follows list order, so a comparison also checks position: a merged item keeps its place and
    // a new one goes to the tail.
    std::string listing() const
    {
        std::string s;
        struct dev_exception_item *ex;
        list_for_each_entry(ex, &head, list) {
            // The longest line, two ten-digit numbers with rwm, takes 28 characters and the
            // terminator.
            char line[32];
            format_exception(line, sizeof(line), ex);
            s += line;
        }
        return s;
    }
};

struct dev_exception_item item(const char *t)
{
    struct dev_exception_item ex;
    bool whole;
    // Not fatal, since the function returns a value; after a failure the returned item may hold
    // unset fields.
    EXPECT_EQ(parse_rule(t, &ex, &whole), 0) << t;
    return ex;
}

TEST(devcg_rules, full_and_partial_matches)
{
    rules l{ "c 1:3 rw", "b 8:* w", "c *:* m" };
    struct req {
        short type;
        u32 major, minor;
        short access;
        bool full, partial;
    } reqs[] = {
        { DEV_CHAR, 1, 3, ACC_READ, true, true },
        { DEV_CHAR, 1, 3, ACC_READ | ACC_WRITE, true, true },
        { DEV_CHAR, 1, 3, ACC_READ | ACC_MKNOD, false, true },    // two items, not one
        { DEV_CHAR, 1, 5, ACC_READ, false, false },
        { DEV_CHAR, 1, 5, ACC_MKNOD, true, true },
        { DEV_CHAR, DEVCG_ANY, 3, ACC_READ, false, true },         // any in the request
        { DEV_BLOCK, 8, 1, ACC_WRITE, true, true },
        { DEV_BLOCK, 8, 1, ACC_READ, false, false },
        { DEV_BLOCK, 1, 3, ACC_READ, false, false },              // the type counts
        { DEV_BLOCK, 9, DEVCG_ANY, ACC_WRITE, false, false },
        { DEV_BLOCK, DEVCG_ANY, DEVCG_ANY, ACC_WRITE, false, true },
    };
    for (const auto &r : reqs) {
        SCOPED_TRACE(testing::Message() << r.type << " " << r.major << ":" << r.minor << " " << r.access);
        // A full match needs a single item that covers the whole request. Reading plus making 1:3
        // fails: the first item lacks m and the third has nothing but m, and their bits are not
        // added up.
        EXPECT_EQ(match_exception(&l.head, r.type, r.major, r.minor, r.access), r.full);
        // A partial match needs only an overlap in numbers and one shared access bit. A request
        // for any major with minor 3 takes in 1:3, so it matches partially, though no item grants
        // reading on every such major.
        EXPECT_EQ(match_exception_partial(&l.head, r.type, r.major, r.minor, r.access), r.partial);
    }
}

TEST(devcg_rules, checks_under_each_behaviour)
{
    rules l{ "c 1:3 r" };
    // Allowing by default, the item is a denial of reading only.
    EXPECT_FALSE(rules_allow(DEVCG_DEFAULT_ALLOW, &l.head, DEV_CHAR, 1, 3, ACC_READ));
    // One denied bit refuses the whole request: the item shares r with it, and the harmless w does
    // not help.
    EXPECT_FALSE(rules_allow(DEVCG_DEFAULT_ALLOW, &l.head, DEV_CHAR, 1, 3, ACC_READ | ACC_WRITE));
    EXPECT_TRUE(rules_allow(DEVCG_DEFAULT_ALLOW, &l.head, DEV_CHAR, 1, 3, ACC_WRITE));
    EXPECT_TRUE(rules_allow(DEVCG_DEFAULT_ALLOW, &l.head, DEV_CHAR, 1, 5, ACC_READ));
    // Denying by default, the same item is the only grant.
    EXPECT_TRUE(rules_allow(DEVCG_DEFAULT_DENY, &l.head, DEV_CHAR, 1, 3, ACC_READ));
    // With denial as the default, each requested bit must be granted, and the item holds only r.
    EXPECT_FALSE(rules_allow(DEVCG_DEFAULT_DENY, &l.head, DEV_CHAR, 1, 3, ACC_WRITE));
    EXPECT_FALSE(rules_allow(DEVCG_DEFAULT_DENY, &l.head, DEV_BLOCK, 1, 3, ACC_READ));
    // Not on line: nothing.
    EXPECT_FALSE(rules_allow(DEVCG_DEFAULT_NONE, &l.head, DEV_CHAR, 1, 5, ACC_READ));
    // Making any character node but opening none.
    rules m{ "c *:* m" };
    EXPECT_TRUE(rules_allow(DEVCG_DEFAULT_DENY, &m.head, DEV_CHAR, 4, 64, ACC_MKNOD));
    EXPECT_FALSE(rules_allow(DEVCG_DEFAULT_DENY, &m.head, DEV_CHAR, 4, 64, ACC_READ));
    EXPECT_FALSE(rules_allow(DEVCG_DEFAULT_DENY, &m.head, DEV_BLOCK, 8, 0, ACC_MKNOD));
}

TEST(devcg_rules, adding_merges_and_removing_clears_bits)
{
    rules l{ "c 1:3 r", "b 8:* w" };
    // Same type and numbers as the first item, so w joins it there instead of making a second
    // entry.
    l.add("c 1:3 w");
    l.add("c 1:5 m");
    EXPECT_EQ(l.listing(), "c 1:3 rw\nb 8:* w\nc 1:5 m\n");
    l.rm("c 1:3 r");
    l.rm("b 8:1 w");     // another minor: not the same item
    EXPECT_EQ(l.listing(), "c 1:3 w\nb 8:* w\nc 1:5 m\n");
    // Only w is left in the item by now. Clearing r and w leaves no bits, and an item without bits
    // is dropped from the list.
    l.rm("c 1:3 rw");
    l.rm("c 1:5 m");
    EXPECT_EQ(l.listing(), "b 8:* w\n");
    // The parser reports a whole-list rule through its flag, so an item of type DEV_ALL is made by
    // hand to test its printed form.
    struct dev_exception_item all = item("c *:4294967295 rwm");
    all.type = DEV_ALL;
    char line[32];
    format_exception(line, sizeof(line), &all);
    EXPECT_STREQ(line, "a *:* rwm\n");
}

TEST(devcg_rules, allocation_failure_changes_nothing)
{
    rules src{ "c 1:3 r", "c 1:5 w", "b 8:0 m" };
    struct list_head dst;
    INIT_LIST_HEAD(&dst);
    // Lets two allocations through and fails the third, so two of the three items are already
    // copied when the error comes and must be freed again.
    host_alloc_fail_countdown = 2;
    EXPECT_EQ(exceptions_copy(&dst, &src.head), -ENOMEM);
    host_alloc_fail_countdown = -1;
    EXPECT_TRUE(list_empty(&dst));
    host_alloc_fail_countdown = 0;
    struct dev_exception_item ex = item("c 4:1 r");
    EXPECT_EQ(exception_add(&src.head, &ex), -ENOMEM);
    // Merging into an item needs no memory.
    ex = item("c 1:3 w");
    EXPECT_EQ(exception_add(&src.head, &ex), 0);
    host_alloc_fail_countdown = -1;
    EXPECT_EQ(src.listing(), "c 1:3 rw\nc 1:5 w\nb 8:0 m\n");
    ASSERT_EQ(exceptions_copy(&dst, &src.head), 0);
    // dst is a bare list head with no destructor behind it, so its items are freed by hand.
    exceptions_clean(&dst);
}

TEST(devcg_rules, a_child_never_holds_more_than_its_parent)
{
    rules grant{ "c 1:3 rw" };
    struct dev_exception_item r13 = item("c 1:3 r"), r15 = item("c 1:5 r"),
                              rwm13 = item("c 1:3 rwm");
    // Under a parent that denies by default, only what it grants.
    EXPECT_TRUE(may_hold(DEVCG_DEFAULT_DENY, &grant.head, DEVCG_DEFAULT_DENY, &r13));
    EXPECT_FALSE(may_hold(DEVCG_DEFAULT_DENY, &grant.head, DEVCG_DEFAULT_DENY, &r15));
    // The grant covers r and w but not m, and one missing bit is enough to refuse the whole item.
    EXPECT_FALSE(may_hold(DEVCG_DEFAULT_DENY, &grant.head, DEVCG_DEFAULT_DENY, &rwm13));
    // Under a parent that allows by default, a grant must not touch its denials.
    rules deny{ "c 1:3 w" };
    EXPECT_TRUE(may_hold(DEVCG_DEFAULT_ALLOW, &deny.head, DEVCG_DEFAULT_DENY, &r13));
    EXPECT_FALSE(may_hold(DEVCG_DEFAULT_ALLOW, &deny.head, DEVCG_DEFAULT_DENY, &rwm13));
    // A child that allows by default only restricts.
    EXPECT_TRUE(may_hold(DEVCG_DEFAULT_ALLOW, &deny.head, DEVCG_DEFAULT_ALLOW, &rwm13));
    // The grant would cover r, but a parent that is not on line has nothing to pass on.
    EXPECT_FALSE(may_hold(DEVCG_DEFAULT_NONE, &grant.head, DEVCG_DEFAULT_DENY, &r13));
}

TEST(devcg_rules, a_denial_travels_to_children)
{
    // The parent allows by default and now denies writing to block major 8.
    rules parent{ "b 8:* w" };
    struct dev_exception_item ex = item("b 8:* w");
    rules allow_child{ "c 1:3 r" };
    ASSERT_EQ(propagate_denial(DEVCG_DEFAULT_ALLOW, DEVCG_DEFAULT_ALLOW, &parent.head, DEVCG_DEFAULT_ALLOW,
                               &allow_child.head, &ex), 0);
    EXPECT_EQ(allow_child.listing(), "c 1:3 r\nb 8:* w\n");
    EXPECT_FALSE(rules_allow(DEVCG_DEFAULT_ALLOW, &allow_child.head, DEV_BLOCK, 8, 1, ACC_WRITE));
    // A child that denies by default loses the grants the denial touches.
    rules deny_child{ "b 8:1 rw", "b 8:* w", "b 9:1 rw", "c 1:3 rw" };
    ASSERT_EQ(propagate_denial(DEVCG_DEFAULT_ALLOW, DEVCG_DEFAULT_ALLOW, &parent.head, DEVCG_DEFAULT_DENY,
                               &deny_child.head, &ex), 0);
    // An overlapping grant goes as a whole: "b 8:1 rw" loses its r too, though only w was denied.
    // Major 9 and the character device do not overlap and stay.
    EXPECT_EQ(deny_child.listing(), "b 9:1 rw\nc 1:3 rw\n");
    // Under a parent that denies by default, a removed grant goes from the child.
    rules dparent{ "c 1:3 r" };
    struct dev_exception_item w = item("c 1:3 w");
    rules dchild{ "c 1:3 rw", "c 1:5 r" };
    ASSERT_EQ(propagate_denial(DEVCG_DEFAULT_DENY, DEVCG_DEFAULT_DENY, &dparent.head, DEVCG_DEFAULT_DENY,
                               &dchild.head, &w), 0);
    // The first item loses w, and the remaining r is still covered by the parent. "c 1:5 r" goes
    // as well, although the removed rule never named it, because the parent has no grant for 1:5.
    EXPECT_EQ(dchild.listing(), "c 1:3 r\n");
    // Out of memory while adding: reported, the child keeps what it had.
    rules child2{ "c 1:3 r" };
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(propagate_denial(DEVCG_DEFAULT_ALLOW, DEVCG_DEFAULT_ALLOW, &parent.head, DEVCG_DEFAULT_ALLOW,
                               &child2.head, &ex), -ENOMEM);
    // Switched off again by hand, as the countdown is global and would otherwise reach later
    // allocations.
    host_alloc_fail_countdown = -1;
    EXPECT_EQ(child2.listing(), "c 1:3 r\n");
}

} // namespace
