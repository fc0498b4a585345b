#pragma once
// Netlink: building, finding, validating and parsing attribute streams and
// message headers (in place; nothing is allocated), and the socket-side
// interface of the netlink family that kernel subsystems talk through.
#include <tovra/types.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/skbuff.h>
#include <uapi/tovra/netlink.h>

// Attribute kinds of a policy entry.
enum {
    NLA_UNSPEC,
    NLA_U8,
    NLA_U16,
    NLA_U32,
    NLA_U64,
    NLA_STRING,
    NLA_FLAG,
    NLA_MSECS,
    NLA_NESTED,
    NLA_NESTED_COMPAT,
    NLA_NUL_STRING,
    NLA_BINARY,
    NLA_S8,
    NLA_S16,
    NLA_S32,
    NLA_S64,
    __NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

// One entry per attribute type. len is a minimum payload length for the
// fixed-size kinds (0: the kind's own), a maximum for strings and binary
// data (0: none), and the fixed structure's size for NLA_NESTED_COMPAT.
struct nla_policy {
    u16 type;
    u16 len;
};
static_assert(sizeof(struct nla_policy) == 4);

extern "C" {
extern const u16 nla_attr_minlen[NLA_TYPE_MAX + 1];

// 0, or the first -ERANGE/-EINVAL of an attribute that breaks the policy.
int nla_validate(const struct nlattr *head, int len, int maxtype,
                 const struct nla_policy *policy);
// Fills tb[0..maxtype] with the last attribute of each type; attributes of
// type 0 or above maxtype are skipped. 0, or the first validation error.
int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
              const struct nla_policy *policy);
int nla_policy_len(const struct nla_policy *p, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

// The checked forms return NULL or -EMSGSIZE, the buffer unchanged, when the
// tailroom is short; the __ forms need room the caller checked.
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
// Appends exactly attrlen bytes, unpadded.
int nla_append(struct sk_buff *skb, int attrlen, const void *data);

static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
static inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }

// Whether an attribute lies wholly within the remaining bytes; its header is
// read only when it fits.
static inline bool nla_ok(const struct nlattr *nla, int remaining)
{
    return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) &&
           nla->nla_len <= remaining;
}

// The remainder may go negative after an attribute whose padding is missing.
static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
    int totlen = NLA_ALIGN(nla->nla_len);
    *remaining -= totlen;
    return (struct nlattr *)((char *)nla + totlen);
}

#define nla_for_each_attr(pos, head, len, rem) \
    for (pos = (head), rem = (len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

#define nla_for_each_nested(pos, nla, rem) \
    nla_for_each_attr(pos, (struct nlattr *)nla_data(nla), nla_len(nla), rem)

static inline struct nlattr *nla_find_nested(const struct nlattr *nla, int attrtype)
{
    return nla_find((const struct nlattr *)nla_data(nla), nla_len(nla), attrtype);
}

static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
                                   const struct nla_policy *policy)
{
    return nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy);
}

static inline int nla_validate_nested(const struct nlattr *start, int maxtype,
                                      const struct nla_policy *policy)
{
    return nla_validate((const struct nlattr *)nla_data(start), nla_len(start), maxtype, policy);
}

static inline int nla_put_u8(struct sk_buff *skb, int attrtype, u8 value)
{
    return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_u16(struct sk_buff *skb, int attrtype, u16 value)
{
    return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_u32(struct sk_buff *skb, int attrtype, u32 value)
{
    return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_u64(struct sk_buff *skb, int attrtype, u64 value)
{
    return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_s8(struct sk_buff *skb, int attrtype, s8 value)
{
    return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_s16(struct sk_buff *skb, int attrtype, s16 value)
{
    return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_s32(struct sk_buff *skb, int attrtype, s32 value)
{
    return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_s64(struct sk_buff *skb, int attrtype, s64 value)
{
    return nla_put(skb, attrtype, sizeof(value), &value);
}
// The value is already in network byte order.
static inline int nla_put_be16(struct sk_buff *skb, int attrtype, __be16 value)
{
    return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_be32(struct sk_buff *skb, int attrtype, __be32 value)
{
    return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_be64(struct sk_buff *skb, int attrtype, __be64 value)
{
    return nla_put(skb, attrtype, sizeof(value), &value);
}
// The string is written with its terminating zero.
static inline int nla_put_string(struct sk_buff *skb, int attrtype, const char *str)
{
    return nla_put(skb, attrtype, (int)strlen(str) + 1, str);
}
static inline int nla_put_flag(struct sk_buff *skb, int attrtype)
{
    return nla_put(skb, attrtype, 0, nullptr);
}

}

// Readers of validated attributes: the payload holds at least the value.
template <typename T>
static inline T __nla_get(const struct nlattr *nla)
{
    T v;
    __builtin_memcpy(&v, nla_data(nla), sizeof(v));
    return v;
}

extern "C" {
static inline u8 nla_get_u8(const struct nlattr *nla) { return __nla_get<u8>(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla) { return __nla_get<u16>(nla); }
static inline u32 nla_get_u32(const struct nlattr *nla) { return __nla_get<u32>(nla); }
static inline u64 nla_get_u64(const struct nlattr *nla) { return __nla_get<u64>(nla); }
static inline s8 nla_get_s8(const struct nlattr *nla) { return __nla_get<s8>(nla); }
static inline s16 nla_get_s16(const struct nlattr *nla) { return __nla_get<s16>(nla); }
static inline s32 nla_get_s32(const struct nlattr *nla) { return __nla_get<s32>(nla); }
static inline s64 nla_get_s64(const struct nlattr *nla) { return __nla_get<s64>(nla); }
static inline __be16 nla_get_be16(const struct nlattr *nla) { return __nla_get<__be16>(nla); }
static inline __be32 nla_get_be32(const struct nlattr *nla) { return __nla_get<__be32>(nla); }
static inline __be64 nla_get_be64(const struct nlattr *nla) { return __nla_get<__be64>(nla); }
static inline int nla_get_flag(const struct nlattr *nla) { return !!nla; }

// A nest is an attribute whose payload is the attributes appended after
// nla_nest_start; nla_nest_end sets its length, nla_nest_cancel drops it.
static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype)
{
    struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);
    if (nla_put(skb, attrtype, 0, nullptr) < 0)
        return nullptr;
    return start;
}

static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
    start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
    return (int)skb->len;
}

static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start)
{
    if (start)
        skb_trim(skb, (unsigned int)((unsigned char *)start - skb->data));
}
}

// ---- Messages ----
extern "C" {

static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return (int)NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline int nlmsg_padlen(int payload) { return nlmsg_total_size(payload) - nlmsg_msg_size(payload); }
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const struct nlmsghdr *nlh) { return (int)nlh->nlmsg_len - NLMSG_HDRLEN; }

static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen)
{
    return (struct nlattr *)((unsigned char *)nlmsg_data(nlh) + NLMSG_ALIGN(hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen)
{
    return nlmsg_len(nlh) - (int)NLMSG_ALIGN(hdrlen);
}

// Whether a message lies wholly within the remaining bytes; its header is
// read only when it fits.
static inline bool nlmsg_ok(const struct nlmsghdr *nlh, int remaining)
{
    return remaining >= (int)sizeof(struct nlmsghdr) && nlh->nlmsg_len >= sizeof(*nlh) &&
           nlh->nlmsg_len <= (u32)remaining;
}
static inline struct nlmsghdr *nlmsg_next(const struct nlmsghdr *nlh, int *remaining)
{
    int totlen = (int)NLMSG_ALIGN(nlh->nlmsg_len);
    *remaining -= totlen;
    return (struct nlmsghdr *)((unsigned char *)nlh + totlen);
}

#define nlmsg_for_each_msg(pos, head, len, rem) \
    for (pos = (head), rem = (len); nlmsg_ok(pos, rem); pos = nlmsg_next(pos, &(rem)))
#define nlmsg_for_each_attr(pos, nlh, hdrlen, rem) \
    nla_for_each_attr(pos, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), rem)

// The attributes after a family header of hdrlen bytes; -EINVAL when the
// message is too short to hold that header.
static inline int nlmsg_parse(const struct nlmsghdr *nlh, int hdrlen, struct nlattr **tb,
                              int maxtype, const struct nla_policy *policy)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
        return -EINVAL;
    return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}
static inline int nlmsg_validate(const struct nlmsghdr *nlh, int hdrlen, int maxtype,
                                 const struct nla_policy *policy)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
        return -EINVAL;
    return nla_validate(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), maxtype, policy);
}
static inline struct nlattr *nlmsg_find_attr(const struct nlmsghdr *nlh, int hdrlen, int attrtype)
{
    return nla_find(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), attrtype);
}

// Appends a header for a payload of len bytes and clears the padding after
// the payload. Null, the buffer unchanged, when the tailroom cannot hold the
// whole message: the header is never written past the buffer.
struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len,
                             int flags);

static inline struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type,
                                         int payload, int flags)
{
    return __nlmsg_put(skb, portid, seq, type, payload, flags);
}

// Sets the length of a message built by appending attributes after nlmsg_put.
static inline int nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (unsigned char *)nlh);
    return (int)skb->len;
}
static inline void *nlmsg_get_pos(struct sk_buff *skb) { return skb_tail_pointer(skb); }
static inline void nlmsg_trim(struct sk_buff *skb, const void *mark)
{
    if (mark)
        skb_trim(skb, (unsigned int)((const unsigned char *)mark - skb->data));
}
static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh) { nlmsg_trim(skb, nlh); }

}

// ---- Sockets ----
#ifndef TOVRA_HOST
#include <tovra/scm.h>
#include <tovra/notifier.h>
#include <tovra/list.h>

struct sock;
struct net;
struct module;
struct mutex;
struct file;
struct user_namespace;

#define NLMSG_GOODSIZE 3904         // one page less the packet buffer's trailer
#define NLMSG_DEFAULT_SIZE (NLMSG_GOODSIZE - NLMSG_HDRLEN)

// Sender metadata in the control block of every netlink packet buffer.
struct netlink_skb_parms {
    struct scm_creds creds;
    u32 portid;                     // sender's port id, 0 from the kernel
    u32 dst_group;
    u32 flags;                      // NETLINK_SKB_*
    struct sock *sk;                // sender (kernel input) or ring owner (frames)
};

#define NETLINK_SKB_MMAPED    0x1   // data lies in a ring frame
#define NETLINK_SKB_TX        0x2   // of a transmit ring
#define NETLINK_SKB_DELIVERED 0x4   // receive frame handed to the reader
#define NETLINK_SKB_DST       0x8   // the sender named the destination

#define NETLINK_CB(skb)    (*(struct netlink_skb_parms *)&((skb)->cb))
#define NETLINK_CREDS(skb) (&NETLINK_CB((skb)).creds)
static_assert(sizeof(struct netlink_skb_parms) <= sizeof(((struct sk_buff *)nullptr)->cb));

// Dump state of a socket, guarded by its cb_mutex.
struct netlink_callback {
    struct sk_buff *skb;            // the request, held for the whole dump
    const struct nlmsghdr *nlh;
    int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
    int (*done)(struct netlink_callback *cb);
    void *data;
    struct module *module;
    u16 family;
    u16 min_dump_alloc;
    unsigned int prev_seq, seq;
    long args[6];                   // the dump function's cursor
};

struct netlink_dump_control {
    int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
    int (*done)(struct netlink_callback *cb);
    void *data;
    struct module *module;
    u16 min_dump_alloc;
};

// A monitoring device that gets a copy of every delivered message.
struct netlink_tap {
    struct net_device *dev;
    struct module *module;
    struct list_head list;
};

extern "C" int netlink_add_tap(struct netlink_tap *nt);
extern "C" int netlink_remove_tap(struct netlink_tap *nt);

// Table flags of a protocol.
#define NL_CFG_F_NONROOT_RECV 0x1   // joining groups needs no capability
#define NL_CFG_F_NONROOT_SEND 0x2   // sending to groups or ports needs none

struct netlink_kernel_cfg {
    unsigned int groups;
    unsigned int flags;
    void (*input)(struct sk_buff *skb);
    struct mutex *cb_mutex;
    void (*bind)(int group);
    bool (*compare)(struct net *net, struct sock *sk);
};

// Payload of NETLINK_URELEASE on netlink_chain.
struct netlink_notify {
    struct net *net;
    u32 portid;
    int protocol;
};
#define NETLINK_URELEASE 0x0001

extern "C" {
struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
                                     struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
int netlink_has_listeners(struct sock *sk, unsigned int group);
int __netlink_change_ngroups(struct sock *sk, unsigned int groups);
int netlink_change_ngroups(struct sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group);
int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);

// Delivery; every one consumes the buffer.
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
                      gfp_t allocation);
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
                               gfp_t allocation,
                               int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
                               void *filter_data);
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code);
struct sk_buff *netlink_alloc_skb(struct sock *ssk, unsigned int size, u32 dst_portid,
                                  gfp_t gfp_mask);
struct sock *netlink_getsockbyfilp(struct file *filp);
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk);
int netlink_sendskb(struct sock *sk, struct sk_buff *skb);
void netlink_detachskb(struct sock *sk, struct sk_buff *skb);

// Requests, acknowledgements, dumps and notifications.
int netlink_rcv_skb(struct sk_buff *skb,
                    int (*cb)(struct sk_buff *skb, struct nlmsghdr *nlh));
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err);
int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
                         struct netlink_dump_control *control);
int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group,
                 int report, gfp_t flags);

bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *user_ns,
                          int cap);
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *user_ns, int cap);
bool netlink_capable(const struct sk_buff *skb, int cap);
bool netlink_net_capable(const struct sk_buff *skb, int cap);
}

static inline struct sock *netlink_kernel_create(struct net *net, int unit,
                                                 struct netlink_kernel_cfg *cfg)
{
    return __netlink_kernel_create(net, unit, nullptr, cfg);
}

static inline int netlink_dump_start(struct sock *ssk, struct sk_buff *skb,
                                     const struct nlmsghdr *nlh,
                                     struct netlink_dump_control *control)
{
    return __netlink_dump_start(ssk, skb, nlh, control);
}

// A buffer for a message with a payload of payload bytes.
static inline struct sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
    return alloc_skb((unsigned int)nlmsg_total_size((int)payload), flags);
}
static inline void nlmsg_free(struct sk_buff *skb) { kfree_skb(skb); }

static inline int nlmsg_unicast(struct sock *sk, struct sk_buff *skb, u32 portid)
{
    int err = netlink_unicast(sk, skb, portid, 0x40 /* don't wait */);
    return err > 0 ? 0 : err;
}

static inline int nlmsg_multicast(struct sock *sk, struct sk_buff *skb, u32 portid,
                                  unsigned int group, gfp_t flags)
{
    NETLINK_CB(skb).dst_group = group;
    int err = netlink_broadcast(sk, skb, portid, group, flags);
    return err > 0 ? 0 : err;
}

// Dump functions set cb->seq to the generation of the data they walk; a
// message written after it changed carries NLM_F_DUMP_INTR.
static inline void nl_dump_check_consistent(struct netlink_callback *cb, struct nlmsghdr *nlh)
{
    if (cb->prev_seq && cb->seq != cb->prev_seq)
        nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
}
#endif
