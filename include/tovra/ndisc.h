#pragma once
// Neighbour discovery: the IPv6 neighbour table nd_tbl, the five messages
// and their options on the wire, the option parser, and the sending and
// receiving of solicitations, advertisements and redirects.
#include <tovra/types.h>
#include <tovra/skbuff.h>
#include <tovra/neighbour.h>
#include <tovra/netdevice.h>
#include <tovra/ipv6.h>
#include <uapi/tovra/icmpv6.h>
#include <uapi/tovra/in6.h>

struct ctl_table;
struct inet6_dev;

#define NDISC_ROUTER_SOLICITATION    133
#define NDISC_ROUTER_ADVERTISEMENT   134
#define NDISC_NEIGHBOUR_SOLICITATION 135
#define NDISC_NEIGHBOUR_ADVERTISEMENT 136
#define NDISC_REDIRECT               137

// Option types; 1-5 have a slot of their own in ndisc_options.
enum {
    __ND_OPT_PREFIX_INFO_END = 0,
    ND_OPT_SOURCE_LL_ADDR = 1,
    ND_OPT_TARGET_LL_ADDR = 2,
    ND_OPT_PREFIX_INFO = 3,
    ND_OPT_REDIRECT_HDR = 4,
    ND_OPT_MTU = 5,
    __ND_OPT_ARRAY_MAX,
    ND_OPT_ROUTE_INFO = 24,
    ND_OPT_RDNSS = 25,
    ND_OPT_DNSSL = 31,
};

#define MAX_RTR_SOLICITATION_DELAY HZ
#define ND_REACHABLE_TIME (30 * HZ)
#define ND_RETRANS_TIMER  HZ

struct nd_msg {
    struct icmp6hdr icmph;
    struct in6_addr target;
    __u8 opt[0];
};
static_assert(sizeof(struct nd_msg) == 24);

struct rs_msg {
    struct icmp6hdr icmph;
    __u8 opt[0];
};
static_assert(sizeof(struct rs_msg) == 8);

struct ra_msg {
    struct icmp6hdr icmph;
    __be32 reachable_time;
    __be32 retrans_timer;
};
static_assert(sizeof(struct ra_msg) == 16);

struct rd_msg {
    struct icmp6hdr icmph;
    struct in6_addr target;
    struct in6_addr dest;
    __u8 opt[0];
};
static_assert(sizeof(struct rd_msg) == 40);

struct nd_opt_hdr {
    __u8 nd_opt_type;
    __u8 nd_opt_len;            // units of 8 bytes, never 0
} __attribute__((packed));
static_assert(sizeof(struct nd_opt_hdr) == 2);

// A parse of a message's options: pointers into the message.
struct ndisc_options {
    struct nd_opt_hdr *nd_opt_array[__ND_OPT_ARRAY_MAX];   // [0]: the last prefix option
    struct nd_opt_hdr *nd_opts_ri;
    struct nd_opt_hdr *nd_opts_ri_end;
    struct nd_opt_hdr *nd_useropts;
    struct nd_opt_hdr *nd_useropts_end;
};
#define nd_opts_src_lladdr nd_opt_array[ND_OPT_SOURCE_LL_ADDR]
#define nd_opts_tgt_lladdr nd_opt_array[ND_OPT_TARGET_LL_ADDR]
#define nd_opts_pi         nd_opt_array[ND_OPT_PREFIX_INFO]
#define nd_opts_pi_end     nd_opt_array[__ND_OPT_PREFIX_INFO_END]
#define nd_opts_rh         nd_opt_array[ND_OPT_REDIRECT_HDR]
#define nd_opts_mtu        nd_opt_array[ND_OPT_MTU]

#define NDISC_OPT_SPACE(len) (((len) + 2 + 7) & ~7)

// The mark a driver may put on a received packet (sk_buff's ndisc_nodetype).
#define NDISC_NODETYPE_UNSPEC    0
#define NDISC_NODETYPE_HOST      1
#define NDISC_NODETYPE_NODEFAULT 2     // a router not to be used as a default router

// The next option of cur's type up to end (the last of that type), or NULL;
// both point into one parsed block, whose lengths are known to be sound.
static inline struct nd_opt_hdr *ndisc_next_option(struct nd_opt_hdr *cur,
                                                   struct nd_opt_hdr *end)
{
    if (!cur || !end || cur >= end)
        return nullptr;
    int type = cur->nd_opt_type;
    do {
        cur = (struct nd_opt_hdr *)((u8 *)cur + (cur->nd_opt_len << 3));
    } while (cur < end && cur->nd_opt_type != type);
    return cur <= end && cur->nd_opt_type == type ? cur : nullptr;
}

// The next option handled by user space up to end, or NULL.
static inline struct nd_opt_hdr *ndisc_next_useropt(struct nd_opt_hdr *cur,
                                                    struct nd_opt_hdr *end)
{
    if (!cur || !end || cur >= end)
        return nullptr;
    do {
        cur = (struct nd_opt_hdr *)((u8 *)cur + (cur->nd_opt_len << 3));
    } while (cur < end && cur->nd_opt_type != ND_OPT_RDNSS && cur->nd_opt_type != ND_OPT_DNSSL);
    return cur <= end ? cur : nullptr;
}

extern "C" {
extern struct neigh_table nd_tbl;

int ndisc_init(void);
int ndisc_late_init(void);
void ndisc_cleanup(void);
void ndisc_late_cleanup(void);

// Receive hook of types 133-137; the packet stays the caller's. Returns 0.
int ndisc_rcv(struct sk_buff *skb);

// saddr NULL: a usable link-local address of dev; none sends nothing.
void ndisc_send_ns(struct net_device *dev, struct neighbour *neigh, const struct in6_addr *solicit,
                   const struct in6_addr *daddr, const struct in6_addr *saddr);
void ndisc_send_na(struct net_device *dev, struct neighbour *neigh, const struct in6_addr *daddr,
                   const struct in6_addr *solicited_addr, bool router, bool solicited,
                   bool override, bool inc_opt);
void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr,
                   const struct in6_addr *daddr);
void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target);
void ndisc_send_unsol_na(struct net_device *dev);

// Building blocks of the messages above. ndisc_alloc_skb never sleeps.
struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len);
void ndisc_fill_addr_option(struct sk_buff *skb, int type, const void *data);
void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr,
                    const struct in6_addr *saddr);

// Portable: the options [opt, opt + opt_len); NULL when they do not parse.
struct ndisc_options *ndisc_parse_options(u8 *opt, int opt_len, struct ndisc_options *ndopts);
// 0 or -EINVAL.
int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir);
int ndisc_ifinfo_sysctl_change(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                               size_t *lenp, loff_t *ppos);

// The handlers ndisc_rcv dispatches to; none frees the packet.
void ndisc_recv_ns(struct sk_buff *skb);
void ndisc_recv_na(struct sk_buff *skb);
void ndisc_recv_rs(struct sk_buff *skb);
void ndisc_router_discovery(struct sk_buff *skb);
void ndisc_redirect_rcv(struct sk_buff *skb);
}

// The link-layer address option's pad and size for dev.
static inline int ndisc_addr_option_pad(unsigned short type)
{
    return type == 32 /* InfiniBand */ ? 2 : 0;
}
static inline int ndisc_opt_addr_space(const struct net_device *dev)
{
    return NDISC_OPT_SPACE(dev->addr_len + ndisc_addr_option_pad(dev->type));
}
// The address in a received link-layer address option, or NULL when its
// size is not exactly what dev needs.
static inline u8 *ndisc_opt_addr_data(struct nd_opt_hdr *p, const struct net_device *dev)
{
    u8 *lladdr = (u8 *)(p + 1);
    int lladdrlen = p->nd_opt_len << 3;
    int prepad = ndisc_addr_option_pad(dev->type);
    if (lladdrlen != ndisc_opt_addr_space(dev))
        return nullptr;
    return lladdr + prepad;
}

static inline u32 ndisc_hashfn(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
    const u32 *p32 = (const u32 *)pkey;
    return ((p32[0] ^ (u32)(unsigned long)dev) * hash_rnd[0]) + (p32[1] * hash_rnd[1]) +
           (p32[2] * hash_rnd[2]) + (p32[3] * hash_rnd[3]);
}

// Caller in an RCU-bh read section; no reference taken.
static inline struct neighbour *__ipv6_neigh_lookup_noref(struct net_device *dev, const void *pkey)
{
    struct neigh_hash_table *nht = rcu_dereference_bh(nd_tbl.nht);
    u32 hash_val = ndisc_hashfn(pkey, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
    for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[hash_val]); n;
         n = rcu_dereference_bh(n->next)) {
        const u32 *n32 = (const u32 *)n->primary_key, *p32 = (const u32 *)pkey;
        if (n->dev == dev &&
            ((n32[0] ^ p32[0]) | (n32[1] ^ p32[1]) | (n32[2] ^ p32[2]) | (n32[3] ^ p32[3])) == 0)
            return n;
    }
    return nullptr;
}

static inline bool ipv6_addr_is_solict_mult(const struct in6_addr *addr)
{
    return ((addr->s6_addr32[0] ^ htonl(0xff020000)) | addr->s6_addr32[1] |
            (addr->s6_addr32[2] ^ htonl(0x00000001)) | (addr->s6_addr[12] ^ 0xff)) == 0;
}
static inline bool ipv6_addr_is_ll_all_nodes(const struct in6_addr *addr)
{
    return ((addr->s6_addr32[0] ^ htonl(0xff020000)) | addr->s6_addr32[1] | addr->s6_addr32[2] |
            (addr->s6_addr32[3] ^ htonl(0x00000001))) == 0;
}
