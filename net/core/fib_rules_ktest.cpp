// In-kernel tests of policy-routing rules through rule types of the test's
// own (families 40 and 41, with the type-of-service byte as their key):
// order, goto resolution, interface names following devices, marks,
// refusals, default preferences and dumps over several buffers.
#include <tovra/ktest.h>
#include <tovra/fib_rules.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/net_namespace.h>
#include <uapi/tovra/rtnetlink.h>
#include "net_ktest.h"

namespace {

constexpr int FR_FAMILY = 40, FR_FAMILY2 = 41;
constexpr u32 FR_PASS = 999;        // a table whose action says "next rule"

// The common part has to stay the first member: the callbacks below cast a fib_rule pointer
// straight to fr_rule, and rule_size in fr_template tells the core to leave room for the byte
// behind it.
struct fr_rule {
    struct fib_rule common;
    u8 tos;
};

// Turns a matched rule into a verdict. -EAGAIN sends the lookup on to the next rule, while another
// error ends it, so a rule that is not a table rule makes the lookup fail with -EACCES.
int fr_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg)
{
    if (rule->action != FR_ACT_TO_TBL)
        return -EACCES;
    if (rule->table == FR_PASS)
        return -EAGAIN;
    // The result pointer carries the table number itself and points at nothing; fixture::lookup
    // casts it back and must not dereference it.
    arg->result = (void *)(unsigned long)rule->table;
    return 0;
}

// A rule with tos 0 is a wildcard. One with tos 0x10 takes a flow of 0x10 and leaves flows of 0 or
// 0x20 to later rules.
int fr_match(struct fib_rule *rule, struct flowi *fl, int)
{
    u8 tos = ((struct fr_rule *)rule)->tos;
    return !tos || tos == fl->flowi_tos;
}

int fr_configure(struct fib_rule *rule, struct sk_buff *, struct fib_rule_hdr *frh,
                 struct nlattr **)
{
    ((struct fr_rule *)rule)->tos = frh->tos;
    return 0;
}

// Here the zero is on the request's side: a deletion that names no tos fits a rule with any tos,
// otherwise both bytes must be equal.
int fr_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **)
{
    return !frh->tos || frh->tos == ((struct fr_rule *)rule)->tos;
}

int fr_fill(struct fib_rule *rule, struct sk_buff *, struct fib_rule_hdr *frh)
{
    frh->tos = ((struct fr_rule *)rule)->tos;
    return 0;
}

// Needs static storage, since fr_template stores a pointer into it and the registered families go
// on using that pointer after the template is gone.
constexpr struct fib_rule_policy_table fr_policy = fib_rule_generic_policy();

// Builds a complete, valid description of a family, so a test can spoil one field and know which
// one caused the refusal. The address size of 4 bytes is what limits prefixes to 32 bits in
// requests_refused.
struct fib_rules_ops fr_template(int family)
{
    struct fib_rules_ops t = {};
    t.family = family;
    t.rule_size = sizeof(struct fr_rule);
    t.addr_size = 4;
    t.action = fr_action;
    t.match = fr_match;
    t.configure = fr_configure;
    t.compare = fr_compare;
    t.fill = fr_fill;
    t.default_pref = fib_default_rule_pref;
    t.nlgroup = RTNLGRP_IPV4_RULE;
    t.policy = fr_policy.p;
    return t;
}

// Registers both test families for the length of one test and owns them. The constructor cannot
// report failure, so each test has to check ok() before it uses ops, ops2 or the client.
struct fixture {
    struct fib_rules_ops *ops = nullptr;
    struct fib_rules_ops *ops2 = nullptr;
    net_ktest::client c;

    fixture()
    {
        // The templates are locals that end with the constructor; from here on the tests work with
        // the pointers that registration returned, which may also be error pointers.
        struct fib_rules_ops t = fr_template(FR_FAMILY), t2 = fr_template(FR_FAMILY2);
        ops = fib_rules_register(&t, &init_net);
        ops2 = fib_rules_register(&t2, &init_net);
    }
    ~fixture()
    {
        if (!IS_ERR_OR_NULL(ops))
            fib_rules_unregister(ops);
        if (!IS_ERR_OR_NULL(ops2))
            fib_rules_unregister(ops2);
        // Waits for RCU callbacks that are still queued, so that rules freed by this fixture are
        // gone before the next test registers the same families again.
        rcu_barrier();
    }
    bool ok() const { return !IS_ERR_OR_NULL(ops) && !IS_ERR_OR_NULL(ops2) && c.ok(); }

    static net_ktest::message hdr(u8 action, u32 flags = 0, int family = FR_FAMILY, u8 tos = 0)
    {
        struct fib_rule_hdr h = {};
        h.family = (u8)family;
        h.action = action;
        h.flags = flags;
        h.tos = tos;
        return net_ktest::message(&h, sizeof(h));
    }
    int add(const net_ktest::message &m) { return c.request(RTM_NEWRULE, NLM_F_CREATE, m.data(), m.len()); }
    int del(const net_ktest::message &m) { return c.request(RTM_DELRULE, 0, m.data(), m.len()); }
    // The preference is sent even when it is 0, which differs from leaving the attribute out:
    // without it the kernel picks a preference through default_pref.
    int add_table(u32 pref, u32 table)
    {
        return add(hdr(FR_ACT_TO_TBL).put_u32(FRA_PRIORITY, pref).put_u32(FRA_TABLE, table));
    }

    // One dumped rule reduced to what the tests compare. An attribute missing from the message
    // reads as 0, so a table of 0 can also mean that no table was sent.
    struct seen_rule {
        u32 pref, table, flags, target;
    };
    // The dumped rules of family, in order; the count, or an error.
    int dump(int family, seen_rule *out, int max)
    {
        struct rtgenmsg g = { (u8)family };
        int n = 0;
        int r = c.dump(RTM_GETRULE, &g, sizeof(g), [&](struct nlmsghdr *nlh) {
            auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
            if (family && frh->family != family)
                return;
            // Rules beyond max are dropped without an error, so the count stops at max. A test
            // that wants to notice surplus rules must pass more room than it expects to fill, as
            // with 8 slots for 4 rules.
            if (n >= max)
                return;
            struct nlattr *p = net_ktest::find_attr(nlh, sizeof(*frh), FRA_PRIORITY);
            struct nlattr *t = net_ktest::find_attr(nlh, sizeof(*frh), FRA_TABLE);
            struct nlattr *g2 = net_ktest::find_attr(nlh, sizeof(*frh), FRA_GOTO);
            out[n++] = { p ? nla_get_u32(p) : 0, t ? nla_get_u32(t) : 0, frh->flags,
                         g2 ? nla_get_u32(g2) : 0 };
        });
        // The client's own return value serves as an error check; the count comes from n, which
        // leaves out messages of other families.
        return r < 0 ? r : n;
    }

    // The table the lookup decides on, or a negative error.
    long lookup(u8 tos = 0, int iif = 0, u32 mark = 0)
    {
        struct flowi fl = {};
        fl.flowi_tos = tos;
        fl.flowi_iif = iif;
        fl.flowi_mark = mark;
        struct fib_lookup_arg arg = {};
        // Asks the lookup not to take a reference on the rule it finds, so there is none to drop
        // afterwards. Only the number in arg.result is used once it returns.
        arg.flags = FIB_LOOKUP_NOREF;
        int err = fib_rules_lookup(ops, &fl, 0, &arg);
        return err ? err : (long)(unsigned long)arg.result;
    }
};

} // namespace

KTEST(fib_rules, register_refusals)
{
    fixture f;
    KASSERT(f.ok());
    struct fib_rules_ops t = fr_template(FR_FAMILY);
    KEXPECT_EQ(PTR_ERR(fib_rules_register(&t, &init_net)), -EEXIST);
    // Family 42 is not registered, so the next two refusals cannot come from the duplicate check.
    // The size is one byte too small to hold even the common part.
    t.family = 42;
    t.rule_size = sizeof(struct fib_rule) - 1;
    KEXPECT_EQ(PTR_ERR(fib_rules_register(&t, &init_net)), -EINVAL);
    // Starting again from the template restores a valid rule_size, which leaves the missing match
    // callback as the one reason for -EINVAL.
    t = fr_template(42);
    t.match = nullptr;
    KEXPECT_EQ(PTR_ERR(fib_rules_register(&t, &init_net)), -EINVAL);
}

KTEST(fib_rules, add_delete_dump_order_and_lookup)
{
    fixture f;
    KASSERT(f.ok());
    KEXPECT_EQ(f.add_table(100, 1), 0);
    KEXPECT_EQ(f.add_table(50, 2), 0);
    KEXPECT_EQ(f.add_table(100, 3), 0);
    KEXPECT_EQ(f.add_table(200, 4), 0);
    fixture::seen_rule r[8];
    KASSERT(f.dump(FR_FAMILY, r, 8) == 4);
    // Sorted by preference; the two rules at 100 keep the order in which they were added, table 1
    // before table 3.
    const u32 want[][2] = { { 50, 2 }, { 100, 1 }, { 100, 3 }, { 200, 4 } };
    for (int i = 0; i < 4; i++)
        KEXPECT(r[i].pref == want[i][0] && r[i].table == want[i][1], "rule %d: %u %u", i,
                r[i].pref, r[i].table);
    KEXPECT_EQ(f.lookup(), 2);

    // Deleting by preference takes the first of equal ones.
    KEXPECT_EQ(f.del(f.hdr(0).put_u32(FRA_PRIORITY, 100)), 0);
    KASSERT(f.dump(FR_FAMILY, r, 8) == 3);
    KEXPECT(r[1].pref == 100 && r[1].table == 3);
    KEXPECT_EQ(f.del(f.hdr(0).put_u32(FRA_PRIORITY, 77)), -ENOENT);

    // A rule that passes goes on to the next.
    KEXPECT_EQ(f.del(f.hdr(0).put_u32(FRA_PRIORITY, 50)), 0);
    // The rules are now 60 (pass), 100 (table 3) and 200 (table 4). The first one answers -EAGAIN,
    // so the lookup ends at table 3.
    KEXPECT_EQ(f.add_table(60, FR_PASS), 0);
    KEXPECT_EQ(f.lookup(), 3);
    // A family key: only flows of that type of service.
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL, 0, FR_FAMILY, 0x10).put_u32(FRA_PRIORITY, 55)
                         .put_u32(FRA_TABLE, 8)), 0);
    KEXPECT_EQ(f.lookup(0x10), 8);
    KEXPECT_EQ(f.lookup(0x20), 3);
    // No deciding rule.
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_UNREACHABLE).put_u32(FRA_PRIORITY, 1)), 0);
    KEXPECT_EQ(f.lookup(), -EACCES);
    KEXPECT_EQ(f.del(f.hdr(FR_ACT_UNREACHABLE)), 0);
    KEXPECT_EQ(f.del(f.hdr(0).put_u32(FRA_TABLE, 3)), 0);
    KEXPECT_EQ(f.del(f.hdr(0).put_u32(FRA_TABLE, 4)), 0);
    // What remains is the rule at 55 for tos 0x10 and the passing rule at 60. A flow with tos 0
    // misses the first and passes the second, so the list runs out and the result is -ESRCH.
    KEXPECT_EQ(f.lookup(), -ESRCH);
}

KTEST(fib_rules, goto_resolution)
{
    fixture f;
    KASSERT(f.ok());
    auto go = [&](u32 pref, u32 target) {
        return f.add(f.hdr(FR_ACT_GOTO).put_u32(FRA_PRIORITY, pref).put_u32(FRA_GOTO, target));
    };
    // A target must lie strictly after the rule's own preference. That keeps a lookup moving
    // forward, so chains of jumps cannot loop.
    KEXPECT_EQ(go(10, 10), -EINVAL, "a jump to itself");
    KEXPECT_EQ(go(10, 5), -EINVAL, "a jump backwards");
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_GOTO).put_u32(FRA_PRIORITY, 10)), -EINVAL, "no target");
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL).put_u32(FRA_PRIORITY, 10).put_u32(FRA_GOTO, 30)),
               -EINVAL, "a target for another action");

    // A forward target that does not exist yet is accepted: the rule is stored and marked
    // unresolved until a rule with preference 300 appears.
    KEXPECT_EQ(go(10, 300), 0);
    KEXPECT_EQ(f.add_table(20, 7), 0);
    fixture::seen_rule r[4];
    KASSERT(f.dump(FR_FAMILY, r, 4) == 2);
    KEXPECT(r[0].flags & FIB_RULE_UNRESOLVED);
    KEXPECT_EQ(r[0].target, 300U);
    KEXPECT_EQ(f.lookup(), 7, "an unresolved goto is skipped");

    KEXPECT_EQ(f.add_table(300, 9), 0);
    KASSERT(f.dump(FR_FAMILY, r, 4) == 3);
    KEXPECT(!(r[0].flags & FIB_RULE_UNRESOLVED));
    KEXPECT_EQ(f.lookup(), 9, "the goto jumps over the rule between");
    KEXPECT_EQ(f.ops->unresolved_rules, 0);

    // Deleting the target must detach the goto again; if it kept pointing at the removed rule, the
    // next lookup would follow a stale pointer. The counter returns to 1 and table 7 is reached
    // once more.
    KEXPECT_EQ(f.del(f.hdr(0).put_u32(FRA_PRIORITY, 300)), 0);
    KASSERT(f.dump(FR_FAMILY, r, 4) == 2);
    KEXPECT(r[0].flags & FIB_RULE_UNRESOLVED);
    KEXPECT_EQ(f.lookup(), 7);
    KEXPECT_EQ(f.ops->unresolved_rules, 1);
    // Removing a goto that is still unresolved has to lower both counters, the one for unresolved
    // rules and the one for all gotos.
    KEXPECT_EQ(f.del(f.hdr(FR_ACT_GOTO)), 0);
    KEXPECT_EQ(f.ops->unresolved_rules, 0);
    KEXPECT_EQ(f.ops->nr_goto_rules, 0);
}

KTEST(fib_rules, interface_names_follow_devices)
{
    fixture f;
    KASSERT(f.ok());
    // The rule names a device that does not exist yet. It is stored with its name and marked
    // detached, and the rule at 20 catches the flows it cannot match.
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL).put_u32(FRA_PRIORITY, 10).put_u32(FRA_TABLE, 5)
                         .put_str(FRA_IIFNAME, "frtst0")), 0);
    KEXPECT_EQ(f.add_table(20, 6), 0);
    fixture::seen_rule r[4];
    KASSERT(f.dump(FR_FAMILY, r, 4) == 2);
    KEXPECT(r[0].flags & FIB_RULE_IIF_DETACHED);
    KEXPECT_EQ(f.lookup(0, 1), 6, "an absent interface matches no flow");

    net_ktest::test_netdev netdev("frtst0");
    struct net_device *dev = netdev.dev;
    KASSERT(dev);
    KASSERT(f.dump(FR_FAMILY, r, 4) == 2);
    KEXPECT(!(r[0].flags & FIB_RULE_IIF_DETACHED), "attached at registration");
    KEXPECT_EQ(f.lookup(0, dev->ifindex), 5);

    // dev_change_name must be called with the rtnl lock held. The device keeps its ifindex through
    // the rename, so the change from table 5 to table 6 shows that the rule follows the name.
    rtnl_lock();
    int err = dev_change_name(dev, "frtst1");
    rtnl_unlock();
    KEXPECT_EQ(err, 0);
    KASSERT(f.dump(FR_FAMILY, r, 4) == 2);
    KEXPECT(r[0].flags & FIB_RULE_IIF_DETACHED, "renamed away");
    KEXPECT_EQ(f.lookup(0, dev->ifindex), 6);

    rtnl_lock();
    err = dev_change_name(dev, "frtst0");
    rtnl_unlock();
    KEXPECT_EQ(f.lookup(0, dev->ifindex), 5, "renamed back");
    // unregister_netdev takes the rtnl lock itself, so it is called without it.
    unregister_netdev(dev);
    KASSERT(f.dump(FR_FAMILY, r, 4) == 2);
    KEXPECT(r[0].flags & FIB_RULE_IIF_DETACHED, "detached at unregistration");
    free_netdev(dev);
    // The device has just been freed by hand; clearing the pointer keeps the netdev object from
    // holding a stale one when it goes out of scope.
    netdev.dev = nullptr;
}

KTEST(fib_rules, marks_and_permanent_rules)
{
    fixture f;
    KASSERT(f.ok());
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL).put_u32(FRA_PRIORITY, 10).put_u32(FRA_TABLE, 11)
                         .put_u32(FRA_FWMARK, 5)), 0);
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL).put_u32(FRA_PRIORITY, 15).put_u32(FRA_TABLE, 12)
                         .put_u32(FRA_FWMARK, 0x10).put_u32(FRA_FWMASK, 0xf0)), 0);
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL).put_u32(FRA_PRIORITY, 20).put_u32(FRA_TABLE, 13)
                         .put_u32(FRA_FWMARK, 0).put_u32(FRA_FWMASK, 0)), 0);
    struct mark_case {
        u32 mark;
        long table;
    } cases[] = { { 5, 11 }, { 0x105, 13 }, { 0x13, 12 }, { 0x23, 13 }, { 0, 13 } };
    for (const auto &c : cases)
        KEXPECT_EQ(f.lookup(0, 0, c.mark), c.table, "mark %#x", c.mark);

    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL, FIB_RULE_PERMANENT).put_u32(FRA_PRIORITY, 30)
                         .put_u32(FRA_TABLE, 14)), 0);
    KEXPECT_EQ(f.del(f.hdr(0).put_u32(FRA_PRIORITY, 30)), -EPERM);
    // Inverted: applies to the flows it does not match.
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL, FIB_RULE_INVERT).put_u32(FRA_PRIORITY, 1)
                         .put_u32(FRA_TABLE, 15).put_u32(FRA_FWMARK, 5)), 0);
    KEXPECT_EQ(f.lookup(0, 0, 5), 11);
    KEXPECT_EQ(f.lookup(0, 0, 6), 15);
}

KTEST(fib_rules, state_flags_of_a_request_are_not_kept)
{
    fixture f;
    KASSERT(f.ok());
    // A request that echoes a dumped rule carries these; kept, they would
    // describe that rule wrongly for ever.
    const u32 state = FIB_RULE_UNRESOLVED | FIB_RULE_IIF_DETACHED | FIB_RULE_OIF_DETACHED;
    // The target at 30 is added before the goto at 20, so the goto resolves at once and an
    // unresolved flag in the dump could only have come from the request. FIB_RULE_INVERT is a
    // setting, not state, and must survive.
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL, state | FIB_RULE_INVERT).put_u32(FRA_PRIORITY, 30)
                         .put_u32(FRA_TABLE, 5)), 0);
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_GOTO, state).put_u32(FRA_PRIORITY, 20)
                         .put_u32(FRA_GOTO, 30)), 0);
    fixture::seen_rule r[2];
    KASSERT(f.dump(FR_FAMILY, r, 2) == 2);
    KEXPECT_EQ(r[0].flags, 0U, "a resolved goto without interfaces");
    KEXPECT_EQ(r[1].flags, (u32)FIB_RULE_INVERT);
}

KTEST(fib_rules, requests_refused)
{
    fixture f;
    KASSERT(f.ok());
    struct fib_rule_hdr h = {};
    h.family = FR_FAMILY;
    KEXPECT_EQ(f.c.request(RTM_NEWRULE, NLM_F_CREATE, &h, 8), -EINVAL, "short header");
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL, 0, 43)), -EAFNOSUPPORT);
    KEXPECT_EQ(f.del(f.hdr(FR_ACT_TO_TBL, 0, 43)), -EAFNOSUPPORT);
    // Sends an add request with a source prefix whose length, address and address size are chosen
    // separately; a null src leaves the address attribute out altogether.
    auto with_src = [&](u8 src_len, const void *src, int len) {
        struct fib_rule_hdr s = {};
        s.family = FR_FAMILY;
        s.action = FR_ACT_TO_TBL;
        s.src_len = src_len;
        net_ktest::message m(&s, sizeof(s));
        if (src)
            m.put(FRA_SRC, src, len);
        return f.add(m);
    };
    u32 addr = 0x0a000000;
    KEXPECT_EQ(with_src(8, nullptr, 0), -EINVAL, "prefix without address");
    KEXPECT_EQ(with_src(33, &addr, 4), -EINVAL, "prefix longer than the address");
    KEXPECT_EQ(with_src(8, &addr, 3), -EINVAL, "address of the wrong size");
    // The name has 19 characters, more than an interface name can hold, and the preference after
    // it is sent as 2 bytes instead of 4. Both are refused with -ERANGE.
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL).put_str(FRA_IIFNAME, "a-name-far-too-long")), -ERANGE);
    u16 half = 1;
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL).put(FRA_PRIORITY, &half, 2)), -ERANGE);
    fixture::seen_rule r[2];
    KEXPECT_EQ(f.dump(FR_FAMILY, r, 2), 0, "nothing was added");
    // The same helper with a matching prefix, address and size succeeds, which shows that the
    // refusals above came from the altered argument.
    KEXPECT_EQ(with_src(8, &addr, 4), 0);
    struct rtgenmsg g = { 43 };
    KEXPECT_EQ(f.c.dump(RTM_GETRULE, &g, sizeof(g), [](struct nlmsghdr *) {}), -EAFNOSUPPORT);
}

KTEST(fib_rules, default_preferences)
{
    fixture f;
    KASSERT(f.ok());
    KEXPECT_EQ(fib_default_rule_pref(f.ops), 0U);
    KEXPECT_EQ(f.add_table(0, 255), 0);
    KEXPECT_EQ(fib_default_rule_pref(f.ops), 0U, "one rule");
    // The default is one less than the preference of the second rule, here 32766 - 1 = 32765, so a
    // rule added without a preference lands between the first two. With fewer than two rules it is
    // 0.
    KEXPECT_EQ(f.add_table(32766, 254), 0);
    KEXPECT_EQ(fib_default_rule_pref(f.ops), 32765U);
    KEXPECT_EQ(f.add(f.hdr(FR_ACT_TO_TBL).put_u32(FRA_TABLE, 20)), 0);
    fixture::seen_rule r[4];
    KASSERT(f.dump(FR_FAMILY, r, 4) == 3);
    KEXPECT(r[1].pref == 32765 && r[1].table == 20);
    KEXPECT_EQ(fib_default_rule_add(f.ops2, 100, 1, 0), 0);
    KEXPECT_EQ(f.dump(FR_FAMILY2, r, 4), 1);
}

KTEST(fib_rules, dump_of_all_families_lists_each_rule_once)
{
    fixture f;
    KASSERT(f.ok());
    constexpr int PER_FAMILY = 120;     // several of the kernel's dump buffers
    for (int i = 0; i < PER_FAMILY; i++) {
        KASSERT(f.add_table(1000 + i, 1 + i) == 0);
        KASSERT(f.add(f.hdr(FR_ACT_TO_TBL, 0, FR_FAMILY2).put_u32(FRA_PRIORITY, 1000 + i)
                          .put_u32(FRA_TABLE, 1 + i)) == 0);
    }
    // Static data keeps its contents if the test runs again in the same kernel, hence the explicit
    // clearing.
    static u8 seen[2][PER_FAMILY];
    memset(seen, 0, sizeof(seen));
    int dup = 0;
    struct rtgenmsg g = { 0 };
    int n = f.c.dump(RTM_GETRULE, &g, sizeof(g), [&](struct nlmsghdr *nlh) {
        auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
        int fam = frh->family == FR_FAMILY ? 0 : frh->family == FR_FAMILY2 ? 1 : -1;
        struct nlattr *p = net_ktest::find_attr(nlh, sizeof(*frh), FRA_PRIORITY);
        if (fam < 0 || !p)
            return;
        // Unsigned on purpose: a preference below 1000 wraps to a huge index and fails the range
        // check, as does one of 1120 or more.
        u32 i = nla_get_u32(p) - 1000;
        if (i < (u32)PER_FAMILY && seen[fam][i]++)
            dup++;
    });
    // A lower bound, because a dump of family 0 may also list rules of families that do not belong
    // to this test.
    KEXPECT(n >= 2 * PER_FAMILY, "%d", n);
    // Without a second pass the dump would not have had to resume, and the checks for repeated or
    // missing rules would prove nothing about resuming.
    KEXPECT(f.c.passes >= 2, "%d passes", f.c.passes);
    KEXPECT_EQ(dup, 0);
    int missing = 0;
    for (int fam = 0; fam < 2; fam++)
        for (int i = 0; i < PER_FAMILY; i++)
            missing += !seen[fam][i];
    KEXPECT_EQ(missing, 0);
}
