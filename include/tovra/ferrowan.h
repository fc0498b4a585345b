#pragma once
// Ferrowan, the packet-filter hook framework: protocol code calls the hooks
// registered at fixed points of a packet's path, in priority order; each
// returns a verdict. Also the queueing of packets to a handler outside the
// kernel's path, the socket-option ranges of filter modules and the logger
// registry.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/jump_label.h>
#include <tovra/mutex.h>
#include <tovra/rcupdate.h>
#include <tovra/skbuff.h>
#include <tovra/spinlock.h>
#include <tovra/percpu.h>
#include <tovra/user_ptr.h>
#include <tovra/net_namespace.h>

struct net;
struct net_device;
struct sock;
struct module;
struct dst_entry;
struct flowi;
struct proc_dir_entry;
struct ctl_table_header;

// Protocol families of the hook tables.
#define HXPROTO_UNSPEC   0
#define HXPROTO_INET     1
#define HXPROTO_IPV4     2
#define HXPROTO_ARP      3
#define HXPROTO_BRIDGE   7
#define HXPROTO_IPV6     10
#define HXPROTO_DECNET   12
#define HXPROTO_NUMPROTO 13

// Hook points of the Internet families.
#define HX_INET_PRE_ROUTING  0
#define HX_INET_LOCAL_IN     1
#define HX_INET_FORWARD      2
#define HX_INET_LOCAL_OUT    3
#define HX_INET_POST_ROUTING 4
#define HX_INET_NUMHOOKS     5
#define HX_MAX_HOOKS         8

// Conventional IPv4 priorities: lower runs first.
#define HX_IP_PRI_FIRST             INT_MIN
#define HX_IP_PRI_CONNTRACK_DEFRAG  (-400)
#define HX_IP_PRI_RAW               (-300)
#define HX_IP_PRI_SETOVRA_FIRST     (-225)
#define HX_IP_PRI_CONNTRACK         (-200)
#define HX_IP_PRI_MANGLE            (-150)
#define HX_IP_PRI_NAT_DST           (-100)
#define HX_IP_PRI_FILTER            0
#define HX_IP_PRI_SECURITY          50
#define HX_IP_PRI_NAT_SRC           100
#define HX_IP_PRI_SETOVRA_LAST      225
#define HX_IP_PRI_CONNTRACK_HELPER  300
#define HX_IP_PRI_CONNTRACK_CONFIRM INT_MAX
#define HX_IP_PRI_LAST              INT_MAX

// Verdicts: code in the low 8 bits, a parameter in bits 16-31, bit 15 the
// queue bypass flag.
#define HX_DROP   0
#define HX_ACCEPT 1
#define HX_STOLEN 2
#define HX_QUEUE  3
#define HX_REPEAT 4
#define HX_STOP   5
#define HX_MAX_VERDICT HX_STOP

#define HX_VERDICT_MASK              0x000000ffu
#define HX_VERDICT_FLAG_QUEUE_BYPASS 0x00008000u
#define HX_VERDICT_QMASK             0xffff0000u
#define HX_VERDICT_QBITS             16

#define HX_QUEUE_NR(x)  ((((unsigned int)(x) << HX_VERDICT_QBITS) & HX_VERDICT_QMASK) | HX_QUEUE)
#define HX_DROP_ERR(x)  (((unsigned int)(-(x))) << HX_VERDICT_QBITS)

struct hx_hook_ops;
typedef int (*hx_okfn_t)(struct sk_buff *skb);
typedef unsigned int hx_hookfn(const struct hx_hook_ops *ops, struct sk_buff *skb,
                               const struct net_device *in, const struct net_device *out,
                               hx_okfn_t okfn);

// One registration at one hook point.
struct hx_hook_ops {
    struct list_head list;              // in hx_hooks[pf][hooknum], RCU
    hx_hookfn *hook;
    struct module *owner;
    void *priv;
    u8 pf;
    unsigned int hooknum;
    int priority;                       // lower runs first; equal keeps registration order
};

struct hx_queue_entry;

// Helpers of one protocol family, registered by its glue code.
struct hx_afinfo {
    unsigned short family;
    __sum16 (*checksum)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                        u8 protocol);
    __sum16 (*checksum_partial)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                                unsigned int len, u8 protocol);
    int (*route)(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
    void (*saveroute)(const struct sk_buff *skb, struct hx_queue_entry *entry);
    int (*reroute)(struct sk_buff *skb, const struct hx_queue_entry *entry);
    int route_key_size;
};

// A packet handed to the queue handler; the family's route key follows.
struct hx_queue_entry {
    struct list_head list;
    struct sk_buff *skb;
    unsigned int id;                    // the handler's
    struct hx_hook_ops *elem;           // the hook that queued it
    u8 pf;
    u16 size;                           // this structure plus the route key
    unsigned int hook;
    struct net_device *indev;
    struct net_device *outdev;
    hx_okfn_t okfn;
};

#define hx_queue_entry_reroute(x) ((void *)((char *)(x) + sizeof(struct hx_queue_entry)))

struct hx_queue_handler {
    // Owns entry from a result >= 0 on and calls hx_reinject once.
    int (*outfn)(struct hx_queue_entry *entry, unsigned int queuenum);
};

// A range of socket options a filter module serves: [min, max).
struct hx_sockopt_ops {
    struct list_head list;              // in hx_sockopts, under hx_sockopt_mutex
    u8 pf;
    int set_optmin;
    int set_optmax;
    int (*set)(struct sock *sk, int optval, user_ptr<char> user, unsigned int len);
    int get_optmin;
    int get_optmax;
    int (*get)(struct sock *sk, int optval, user_ptr<char> user, int *len);
    struct module *owner;
};

// The tracking object a packet may carry; connection tracking frees it.
struct hx_conntrack {
    atomic_t use;
};

// Logger backends.
#define HX_LOG_TYPE_LOG  0x01
#define HX_LOG_TYPE_ULOG 0x02
#define HX_LOG_PREFIXLEN 128

struct hx_loginfo {
    u8 type;
    union {
        struct {
            u32 copy_len;
            u16 group;
            u16 qthreshold;
        } ulog;
        struct {
            u8 level;
            u8 logflags;
        } log;
    } u;
};

typedef void hx_logfn(struct net *net, u8 pf, unsigned int hooknum,
                      const struct sk_buff *skb, const struct net_device *in,
                      const struct net_device *out, const struct hx_loginfo *li,
                      const char *prefix);

struct hx_logger {
    struct module *me;
    hx_logfn *logfn;
    const char *name;
    struct list_head list[HXPROTO_NUMPROTO];    // one node per family, in hx_loggers_l
};

static_assert(sizeof(((struct netns_hx *)nullptr)->hx_loggers) / sizeof(void *) ==
              HXPROTO_NUMPROTO);

extern "C" {
extern struct list_head hx_hooks[HXPROTO_NUMPROTO][HX_MAX_HOOKS];
extern struct static_key hx_hooks_needed[HXPROTO_NUMPROTO][HX_MAX_HOOKS];
extern struct mutex hx_hook_mutex;
extern const struct hx_afinfo __rcu *hx_afinfo[HXPROTO_NUMPROTO];

// 0, or -EINTR when a signal interrupted the wait for the registry. May sleep.
int hx_register_hook(struct hx_hook_ops *reg);
// Returns after no CPU can still be running reg. May sleep.
void hx_unregister_hook(struct hx_hook_ops *reg);
// All or none: on a failure the ones done are unregistered again.
int hx_register_hooks(struct hx_hook_ops *reg, unsigned int n);
void hx_unregister_hooks(struct hx_hook_ops *reg, unsigned int n);

// Runs the hooks of (pf, hook) from priority thresh on: 1 when the caller
// must continue with okfn itself; otherwise the packet was consumed and the
// result (0 or a negative errno) is the caller's. Any context; never sleeps.
int hx_hook_slow(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
                 struct net_device *outdev, hx_okfn_t okfn, int thresh);

int hx_register_afinfo(const struct hx_afinfo *afinfo);
void hx_unregister_afinfo(const struct hx_afinfo *afinfo);

void hx_register_queue_handler(const struct hx_queue_handler *qh);
void hx_unregister_queue_handler(void);
// The handler's verdict on a queued packet; frees entry. Any context.
void hx_reinject(struct hx_queue_entry *entry, unsigned int verdict);

// 0, -EINTR, or -EBUSY when a range of the same family overlaps.
int hx_register_sockopt(struct hx_sockopt_ops *reg);
void hx_unregister_sockopt(struct hx_sockopt_ops *reg);
// -ENOPROTOOPT when no range serves the option. May sleep.
int hx_setsockopt(struct sock *sk, u8 pf, int optval, user_ptr<char> opt, unsigned int len);
int hx_getsockopt(struct sock *sk, u8 pf, int optval, user_ptr<char> opt, user_ptr<int> len);

// Connection-tracking and other filter modules' hooks; null when absent.
extern void (*ip_ct_attach)(struct sk_buff *, struct sk_buff *) __rcu;
extern void (*hx_ct_destroy)(struct hx_conntrack *) __rcu;
extern void (*hx_nat_decode_session_hook)(struct sk_buff *, struct flowi *) __rcu;
extern void *hxq_ct_hook __rcu;
extern void *hxq_ct_nat_hook __rcu;
extern const void *hx_ipv6_ops __rcu;
struct xt_write_lock_t { unsigned int readers; };
DECLARE_PER_CPU(struct xt_write_lock_t, xt_write_lock);

void hx_ct_attach(struct sk_buff *to, const struct sk_buff *from);
void hx_conntrack_destroy(struct hx_conntrack *nfct);

// 1 when the first len bytes are private and linear, 0 otherwise (also
// when len exceeds the packet, which is then unchanged). Any context.
int skb_make_writable(struct sk_buff *skb, unsigned int len);

// Logger registry.
int hx_log_register(u8 pf, struct hx_logger *logger);
void hx_log_unregister(struct hx_logger *logger);
int hx_log_bind_pf(struct net *net, u8 pf, const struct hx_logger *logger);
void hx_log_unbind_pf(struct net *net, u8 pf);
void hx_log_set(struct net *net, u8 pf, const struct hx_logger *logger);
void hx_log_unset(struct net *net, const struct hx_logger *logger);
__printf(8, 9) void hx_log_packet(struct net *net, u8 pf, unsigned int hooknum,
                                  const struct sk_buff *skb, const struct net_device *in,
                                  const struct net_device *out, const struct hx_loginfo *li,
                                  const char *fmt, ...);
int hx_log_init(void);

// Start-up, the socket layer's last step.
int ferrowan_init(void);
}

// A hook point for protocol code: free while nothing is registered there.
// 1 means continue with okfn; else the packet is gone and the value is the
// caller's result.
static inline int hx_hook_thresh(u8 pf, unsigned int hook, struct sk_buff *skb,
                                 struct net_device *in, struct net_device *out, hx_okfn_t okfn,
                                 int thresh)
{
    if (static_key_false(&hx_hooks_needed[pf][hook]))
        return hx_hook_slow(pf, hook, skb, in, out, okfn, thresh);
    return 1;
}

static inline int HX_HOOK(u8 pf, unsigned int hook, struct sk_buff *skb,
                          struct net_device *in, struct net_device *out, hx_okfn_t okfn)
{
    int ret = hx_hook_thresh(pf, hook, skb, in, out, okfn, INT_MIN);
    if (ret == 1)
        ret = okfn(skb);
    return ret;
}

static inline void hx_conntrack_put(struct hx_conntrack *nfct)
{
    if (nfct && atomic_dec_and_test(&nfct->use))
        hx_conntrack_destroy(nfct);
}

static inline void hx_conntrack_get(struct hx_conntrack *nfct)
{
    if (nfct)
        atomic_inc(&nfct->use);
}

// Drops the packet's connection-tracking reference.
static inline void hx_reset(struct sk_buff *skb)
{
    hx_conntrack_put(skb->hxct);
    skb->hxct = nullptr;
}
