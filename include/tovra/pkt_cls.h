#pragma once
// Classifiers (filters attached to a qdisc or class, kept in priority
// order), their extensions (actions), and extended-match trees.
//
// Chains and extensions change under the routing-netlink lock, and only
// under the tree's root lock for the moment of linking, because packets are
// classified concurrently under that root lock.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/kmod.h>
#include <uapi/tovra/pkt_cls.h>

struct sk_buff;
struct task_struct;
struct nlattr;
struct net;
struct Qdisc;
struct module;
struct tcmsg;
struct tcf_proto;

struct tcf_result {
    unsigned long class_;        // class reference bound by the qdisc
    u32 classid;
};

struct tcf_walker {
    int stop;                    // set when fn returned a negative value
    int skip;                    // elements to pass over before calling fn
    int count;                   // elements visited
    int (*fn)(struct tcf_proto *tp, unsigned long arg, struct tcf_walker *w);
};

// A classifier kind.
struct tcf_proto_ops {
    struct list_head head;
    char kind[16];
    int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
    int (*init)(struct tcf_proto *tp);
    void (*destroy)(struct tcf_proto *tp);
    unsigned long (*get)(struct tcf_proto *tp, u32 handle);
    void (*put)(struct tcf_proto *tp, unsigned long fh);
    int (*change)(struct net *net, struct sk_buff *in_skb, struct tcf_proto *tp,
                  unsigned long base, u32 handle, struct nlattr **tca, unsigned long *arg);
    int (*delete_)(struct tcf_proto *tp, unsigned long fh);
    void (*walk)(struct tcf_proto *tp, struct tcf_walker *w);
    int (*dump)(struct net *net, struct tcf_proto *tp, unsigned long fh, struct sk_buff *skb,
                struct tcmsg *t);
    struct module *owner;
};

// One classifier instance in a chain.
struct tcf_proto {
    struct tcf_proto *next;
    void *root;
    int (*classify)(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
    __be16 protocol;             // ETH_P_ALL (0x0003) matches every packet
    u32 prio;                    // upper 16 bits used; the chain ascends
    u32 classid;                 // the parent the filter was attached at
    struct Qdisc *q;
    void *data;
    const struct tcf_proto_ops *ops;
};

// Actions or the old policer a filter element carries.
struct tcf_exts {
    u32 type;                    // TCA_OLD_COMPAT for the old policer form
    struct list_head actions;    // of struct tc_action
    int action;                  // attribute number of the actions, 0 if none
    int police;                  // attribute number of the old policer, 0 if none
};

static inline void tcf_exts_init(struct tcf_exts *exts, int action, int police)
{
    exts->type = 0;
    INIT_LIST_HEAD(&exts->actions);
    exts->action = action;
    exts->police = police;
}
static inline bool tcf_exts_is_predicative(const struct tcf_exts *exts)
{
    return !list_empty(&exts->actions);
}

// The packet's traffic-control state word (skb->tc_verd): munge bits, the
// reclassify count (bits 2-5), do not classify, the ingress redirect count
// (bits 9-11) and where the packet is (bits 12-13).
#define TC_MUNGED        (1u << 0)
#define TC_OK2MUNGE      (1u << 1)
#define TC_NCLS          (1u << 8)
#define TC_VERD_RTTL_SHIFT 2
#define TC_VERD_RTTL_MASK  (0xFu << TC_VERD_RTTL_SHIFT)
#define G_TC_RTTL(v)     (((v) & TC_VERD_RTTL_MASK) >> TC_VERD_RTTL_SHIFT)
#define SET_TC_RTTL(v, n) (((v) & ~TC_VERD_RTTL_MASK) | (((n) << TC_VERD_RTTL_SHIFT) & TC_VERD_RTTL_MASK))
#define MAX_REC_LOOP     4
#define TC_VERD_REDIR_SHIFT 9
#define TC_VERD_REDIR_MASK  (0x7u << TC_VERD_REDIR_SHIFT)
#define G_TC_REDIR(v)    (((v) & TC_VERD_REDIR_MASK) >> TC_VERD_REDIR_SHIFT)
#define SET_TC_REDIR(v, n) (((v) & ~TC_VERD_REDIR_MASK) | (((n) << TC_VERD_REDIR_SHIFT) & TC_VERD_REDIR_MASK))
#define MAX_RED_LOOP     4
#define TC_AT_INGRESS    1
#define TC_AT_EGRESS     2
#define SET_TC_AT(verd, at) (((verd) & ~(3u << 12)) | (((at) & 3u) << 12))

// An enqueue result (low 4 bits) for a packet a classifier's action took.
#define TC_VERDICT_STOLEN 4

// Extended matches.
struct tcf_ematch;
struct tcf_pkt_info {
    unsigned char *ptr;
    int nexthdr;
};

struct tcf_ematch_ops {
    int kind;
    int datalen;                 // minimum configuration length
    int (*change)(struct tcf_proto *tp, void *data, int len, struct tcf_ematch *m);
    int (*match)(struct sk_buff *skb, struct tcf_ematch *m, struct tcf_pkt_info *info);
    void (*destroy)(struct tcf_proto *tp, struct tcf_ematch *m);
    int (*dump)(struct sk_buff *skb, struct tcf_ematch *m);
    struct module *owner;
    struct list_head link;       // in ematch_ops
};

struct tcf_ematch {
    struct tcf_ematch_ops *ops;  // null for a container
    unsigned long data;          // pointer, inline value, or a container's target
    unsigned int datalen;
    u16 matchid;
    u16 flags;
};

struct tcf_ematch_tree {
    struct tcf_ematch_tree_hdr hdr;
    struct tcf_ematch *matches;
};

// Depth of the evaluation stack: deeper nesting evaluates to -1.
#define NET_EMATCH_STACK 32

// Kinds kept in modules. Loading one drops the routing-netlink lock, and a
// step deep in a request (creating a classifier, an action, a match) holds
// objects that another request could destroy meanwhile: the qdisc, its
// class, the filter being changed, the actions made so far. So inside a
// request that its handler started, such a step only names the module it
// misses and fails with -EAGAIN; the handler unwinds, loads the module with
// nothing of the request held, and replays the request from the start.
struct tc_module_request {
    struct task_struct *owner;       // the handler's task
    char missing[MODULE_NAME_LEN];   // the module this pass stopped for
    char loaded[MODULE_NAME_LEN];    // the module loaded before this pass
};

extern "C" {
// Around one pass of a request, with the routing-netlink lock held.
void tc_module_request_start(struct tc_module_request *mr);
void tc_module_request_end(void);
// The kind of a step is missing: -EAGAIN (the handler loads the module),
// -ENOENT (it was loaded for this pass and the kind is still missing); or,
// outside a started request, 1 after loading it here (the routing-netlink
// lock dropped meanwhile): the caller looks the kind up again.
int tc_module_missing(const char *fmt, ...) __printf(1, 2);
// After a pass that failed with -EAGAIN: loads the module it stopped for,
// dropping the routing-netlink lock meanwhile; then the request replays.
void tc_module_load(struct tc_module_request *mr);

int register_tcf_proto_ops(struct tcf_proto_ops *ops);
int unregister_tcf_proto_ops(struct tcf_proto_ops *ops);
int tc_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
int tc_classify_compat(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
void tcf_destroy(struct tcf_proto *tp);
void tcf_destroy_chain(struct tcf_proto **fl);

int tcf_exts_validate(struct net *net, struct tcf_proto *tp, struct nlattr **tb,
                      struct nlattr *rate_tlv, struct tcf_exts *exts);
void tcf_exts_change(struct tcf_proto *tp, struct tcf_exts *dst, struct tcf_exts *src);
void tcf_exts_destroy(struct tcf_proto *tp, struct tcf_exts *exts);
int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts);
int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts);

int tcf_em_register(struct tcf_ematch_ops *ops);
void tcf_em_unregister(struct tcf_ematch_ops *ops);
// The caller holds the routing-netlink lock; a missing match kind is
// loaded as tc_module_missing says, and -EAGAIN asks for a replay.
int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree);
void tcf_em_tree_destroy(struct tcf_proto *tp, struct tcf_ematch_tree *tree);
int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv);
int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info);
}

// An empty tree matches everything.
static inline int tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree,
                                    struct tcf_pkt_info *info)
{
    if (tree->hdr.nmatches)
        return __tcf_em_tree_match(skb, tree, info);
    return 1;
}
