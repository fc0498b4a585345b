#pragma once
// Traffic-control actions: kinds (modules) register a tc_action_ops; each
// kind keeps its instances in a table addressed by index, shared between
// the filters that bind them and the stand-alone action messages.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/rcupdate.h>
#include <tovra/gen_stats.h>
#include <tovra/pkt_cls.h>

struct netlink_callback;
struct nlmsghdr;

struct tcf_t {
    u64 install;
    u64 lastuse;
    u64 expires;
};

// The head of every action instance.
struct tcf_common {
    struct hlist_node tcfc_head;      // in its kind's table, under hinfo->lock
    u32 tcfc_index;
    int tcfc_refcnt;
    int tcfc_bindcnt;                 // references held by filters
    u32 tcfc_capab;
    int tcfc_action;                  // the verdict the kind returns
    struct tcf_t tcfc_tm;
    struct gnet_stats_basic_packed tcfc_bstats;
    struct gnet_stats_queue tcfc_qstats;
    struct gnet_stats_rate_est64 tcfc_rate_est;
    spinlock_t tcfc_lock;             // guards the counters above
    struct callback_head tcfc_rcu;
};

// A kind's instance table; bucket = index & hmask.
struct tcf_hashinfo {
    struct hlist_head *htab;
    unsigned int hmask;
    spinlock_t lock;                  // taken with bottom halves off
    u32 index;                        // last automatic index
};

struct tc_action_ops;

// One use of an instance in an action list.
struct tc_action {
    void *priv;                       // the instance (struct tcf_common first)
    const struct tc_action_ops *ops;
    u32 type;                         // TCA_OLD_COMPAT for an old policer
    u32 order;                        // 1 .. TCA_ACT_MAX_PRIO
    struct list_head list;
};

struct tc_action_ops {
    struct list_head head;
    struct tcf_hashinfo *hinfo;
    char kind[16];
    u32 type;
    struct module *owner;
    int (*act)(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *res);
    int (*dump)(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
    int (*cleanup)(struct tc_action *a, int bind);                  // 1: instance freed
    int (*lookup)(struct tc_action *a, u32 index);
    int (*init)(struct net *net, struct nlattr *nla, struct nlattr *est, struct tc_action *a,
                int ovr, int bind);                                  // 1: new instance
    int (*walk)(struct sk_buff *skb, struct netlink_callback *cb, int type, struct tc_action *a);
};

extern "C" {
int tcf_register_action(struct tc_action_ops *ops);
int tcf_unregister_action(struct tc_action_ops *ops);

int tcf_action_exec(struct sk_buff *skb, const struct list_head *actions, struct tcf_result *res);
// The caller holds the routing-netlink lock; loading a kind's module drops
// it and returns -EAGAIN so that the whole request is replayed.
struct tc_action *tcf_action_init_1(struct net *net, struct nlattr *nla, struct nlattr *est,
                                    const char *name, int ovr, int bind);
int tcf_action_init(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name,
                    int ovr, int bind, struct list_head *actions);
void tcf_action_destroy(struct list_head *actions, int bind);
int tcf_action_dump(struct sk_buff *skb, struct list_head *actions, int bind, int ref);
int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
int tcf_action_dump_old(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
int tcf_action_copy_stats(struct sk_buff *skb, struct tc_action *a, int compat_mode);

struct tcf_common *tcf_hash_lookup(u32 index, struct tcf_hashinfo *hinfo);
struct tcf_common *tcf_hash_check(u32 index, struct tc_action *a, int bind);
int tcf_hash_search(struct tc_action *a, u32 index);
u32 tcf_hash_new_index(struct tcf_hashinfo *hinfo);
// An error pointer on failure.
struct tcf_common *tcf_hash_create(u32 index, struct nlattr *est, struct tc_action *a,
                                   int size, int bind);
void tcf_hash_insert(struct tcf_common *p, struct tc_action *a);
// 1 when the instance was destroyed.
int tcf_hash_release(struct tcf_common *p, int bind, struct tcf_hashinfo *hinfo);
void tcf_hash_destroy(struct tcf_common *p, struct tcf_hashinfo *hinfo);
int tcf_generic_walker(struct sk_buff *skb, struct netlink_callback *cb, int type,
                       struct tc_action *a);

int tc_ctl_action(struct sk_buff *skb, struct nlmsghdr *n);
int tc_dump_action(struct sk_buff *skb, struct netlink_callback *cb);
}

// A kind's table of 2^n buckets; 0 or -ENOMEM.
int tcf_hashinfo_init(struct tcf_hashinfo *hf, unsigned int mask);
void tcf_hashinfo_destroy(struct tcf_hashinfo *hf);
