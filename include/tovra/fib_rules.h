#pragma once
// Policy-routing rules: the family-independent rule list of each address
// family and namespace, its lookup, and the routing-netlink messages that
// change and list it. Families register a fib_rules_ops per namespace.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/netlink.h>
#include <tovra/flow.h>
#include <uapi/tovra/fib_rules.h>
#include <uapi/tovra/errno.h>
#include <uapi/tovra/if.h>

struct net;
struct module;
struct sk_buff;
struct nlmsghdr;

struct fib_rule {
    struct list_head list;              // in rules_list, RCU
    int iifindex;                       // 0 any, -1 named but absent
    int oifindex;
    u32 mark;
    u32 mark_mask;
    u32 flags;
    u32 table;
    u8 action;
    u32 target;                         // goto: preference to continue at
    struct fib_rule __rcu *ctarget;     // resolved goto target, or null
    struct net *fr_net;
    atomic_t refcnt;
    u32 pref;
    int suppress_ifgroup;               // -1 unset
    int suppress_prefixlen;             // -1 unset
    char iifname[IFNAMSIZ];
    char oifname[IFNAMSIZ];
    struct callback_head rcu;
};

struct fib_lookup_arg {
    void *lookup_ptr;
    void *result;
    struct fib_rule *rule;              // the deciding rule
    int flags;
#define FIB_LOOKUP_NOREF 1              // no reference on the rule
};

struct fib_rules_ops {
    int family;
    struct list_head list;              // in the namespace's rules_ops
    int rule_size;
    int addr_size;
    int unresolved_rules;
    int nr_goto_rules;

    int (*action)(struct fib_rule *rule, struct flowi *flp, int flags,
                  struct fib_lookup_arg *arg);
    bool (*suppress)(struct fib_rule *rule, struct fib_lookup_arg *arg);
    int (*match)(struct fib_rule *rule, struct flowi *flp, int flags);
    int (*configure)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *hdr,
                     struct nlattr **tb);
    void (*delete_)(struct fib_rule *rule);
    int (*compare)(struct fib_rule *rule, struct fib_rule_hdr *hdr, struct nlattr **tb);
    int (*fill)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *hdr);
    u32 (*default_pref)(struct fib_rules_ops *ops);
    size_t (*nlmsg_payload)(struct fib_rule *rule);
    void (*flush_cache)(struct fib_rules_ops *ops);

    int nlgroup;
    const struct nla_policy *policy;
    struct list_head rules_list;        // ascending preference; changed under rtnl_lock
    struct module *owner;
    struct net *fro_net;
    struct callback_head rcu;
};

// The attributes every family's policy must accept; a family adds its own
// entries to a copy (array designators out of order are not C++).
struct fib_rule_policy_table {
    struct nla_policy p[FRA_MAX + 1];
};

constexpr struct fib_rule_policy_table fib_rule_generic_policy()
{
    struct fib_rule_policy_table t = {};
    t.p[FRA_IIFNAME] = { NLA_STRING, IFNAMSIZ - 1 };
    t.p[FRA_OIFNAME] = { NLA_STRING, IFNAMSIZ - 1 };
    t.p[FRA_PRIORITY] = { NLA_U32, 0 };
    t.p[FRA_FWMARK] = { NLA_U32, 0 };
    t.p[FRA_FWMASK] = { NLA_U32, 0 };
    t.p[FRA_TABLE] = { NLA_U32, 0 };
    t.p[FRA_SUPPRESS_PREFIXLEN] = { NLA_U32, 0 };
    t.p[FRA_SUPPRESS_IFGROUP] = { NLA_U32, 0 };
    t.p[FRA_GOTO] = { NLA_U32, 0 };
    return t;
}

static inline void fib_rule_get(struct fib_rule *rule)
{
    atomic_inc(&rule->refcnt);
}

extern "C" void fib_rule_put_rcu(struct callback_head *head);

static inline void fib_rule_put(struct fib_rule *rule)
{
    if (atomic_dec_and_test(&rule->refcnt))
        call_rcu(&rule->rcu, fib_rule_put_rcu);
}

// 0 when the rule sends the lookup on to its table; otherwise what the
// lookup answers with at this rule.
static inline int fib_rule_table_action(const struct fib_rule *rule)
{
    switch (rule->action) {
    case FR_ACT_TO_TBL:
        return 0;
    case FR_ACT_UNREACHABLE:
        return -ENETUNREACH;
    case FR_ACT_PROHIBIT:
        return -EACCES;
    default:
        return -EINVAL;
    }
}

static inline u32 frh_get_table(const struct fib_rule_hdr *frh, struct nlattr **nla)
{
    if (nla[FRA_TABLE])
        return nla_get_u32(nla[FRA_TABLE]);
    return frh->table;
}

extern "C" {
// An error pointer (-ENOMEM, -EINVAL, -EEXIST) or the namespace's copy.
struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net);
void fib_rules_unregister(struct fib_rules_ops *ops);
// Only while the list is not yet visible to others.
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
u32 fib_default_rule_pref(struct fib_rules_ops *ops);
// Under RCU: the deciding action's result, or -ESRCH.
int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags,
                     struct fib_lookup_arg *arg);
}
