#pragma once
// The IPv6 core: the per-packet control block, the per-socket IPv6 state,
// the next-header dispatch tables and socket-type registry, the extension
// headers a socket sends, the statistics blocks with their adders, the
// address helpers, and the entry points of input, output, forwarding,
// corking, fragmentation and reassembly.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/rcupdate.h>
#include <tovra/skbuff.h>
#include <tovra/snmp.h>
#include <tovra/jhash.h>
#include <tovra/inet_frag.h>
#include <tovra/byteorder.h>
#include <uapi/tovra/in6.h>
#include <uapi/tovra/ipv6.h>
#include <tovra/if_inet6.h>
#include <tovra/inet_sock.h>
#include <tovra/user_ptr.h>

struct sock;
struct socket;
struct proto;
struct proto_ops;
struct net;
struct net_device;
struct packet_type;
struct dst_entry;
struct rt6_info;
struct flowi6;
struct msghdr;
struct net_offload;
struct neigh_table;
struct inet6_ifaddr;

#define IPV6_MIN_MTU    1280
#define IPV6_MAXPLEN    65535
#define IPV6_DEFAULT_HOPLIMIT 64
// 40 + the largest payload: the ceiling of an unfragmented packet.
#define IPV6_MAX_PKT    (IPV6_MAXPLEN + (int)sizeof(struct ipv6hdr))

// The IPv6 control block (skb->cb), zeroed as a packet enters ipv6_rcv.
// Offsets count from the network header.
struct inet6_skb_parm {
    int iif;
    __be16 ra;
    __u16 hop;
    __u16 dst0;
    __u16 srcrt;
    __u16 dst1;
    __u16 lastopt;
    __u16 nhoff;
    __u16 flags;
    __u16 dsthao;
    __u16 frag_max_size;
};
static_assert(sizeof(struct inet6_skb_parm) <= sizeof(((struct sk_buff *)0)->cb));
#define IP6CB(skb) ((struct inet6_skb_parm *)((skb)->cb))

// inet6_skb_parm flags.
#define IP6SKB_XFRM_TRANSFORMED 1
#define IP6SKB_FORWARDED        2
#define IP6SKB_REROUTED         4
#define IP6SKB_ROUTERALERT      8
#define IP6SKB_FRAGMENTED       16

// Per-fragment control block of reassembly.
struct ip6frag_skb_cb {
    struct inet6_skb_parm h;
    int offset;
};
#define FRAG6_CB(skb) ((struct ip6frag_skb_cb *)((skb)->cb))
static_assert(sizeof(struct ip6frag_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

// Extension headers a socket sends: one allocation, the structure followed
// by the header copies the pointers reach.
struct ipv6_txoptions {
    atomic_t refcnt;                // readers outside the socket lock (txopt_get)
    int tot_len;                    // bytes of the block, charged to the socket's option memory
    __u16 opt_flen;                 // headers in every fragment (dst1opt)
    __u16 opt_nflen;                // headers before the fragment header
    struct ipv6_opt_hdr *hopopt;
    struct ipv6_opt_hdr *dst0opt;   // sent only together with srcrt
    struct ipv6_rt_hdr *srcrt;
    struct ipv6_opt_hdr *dst1opt;
    struct rcu_head rcu;
};

// A receiver handler of one TLV option; false when it consumed the packet.
struct tlvtype_proc {
    int type;
    bool (*func)(struct sk_buff *skb, int offset);
};

// The router-alert chain (socket option of datagram sockets).
struct ip6_ra_chain {
    struct ip6_ra_chain *next;
    struct sock *sk;
    int sel;
    void (*destructor)(struct sock *);
};

// The per-socket IPv6 state: the last member of every IPv6 transport
// socket, reached through inet_sk(sk)->pinet6.
struct ipv6_pinfo {
    struct in6_addr saddr;
    struct in6_pktinfo sticky_pktinfo;
    const struct in6_addr *daddr_cache;
    const struct in6_addr *saddr_cache;
    __be32 flow_label;
    __u32 frag_size;
    __s16 hop_limit : 9;
    __u16 mc_loop : 1;
    __s16 mcast_hops : 9;
    int ucast_oif;
    int mcast_oif;
    union {
        struct {
            __u16 srcrt : 1,
                  osrcrt : 1,
                  rxinfo : 1,
                  rxoinfo : 1,
                  rxhlim : 1,
                  rxohlim : 1,
                  hopopts : 1,
                  ohopopts : 1,
                  dstopts : 1,
                  odstopts : 1,
                  rxflow : 1,
                  rxtclass : 1,
                  rxpmtu : 1,
                  rxorigdstaddr : 1;
        } bits;
        __u16 all;
    } rxopt;
    __u16 recverr : 1,
          sndflow : 1,
          repflow : 1,
          pmtudisc : 3,
          ipv6only : 1,
          srcprefs : 3,
          dontfrag : 1;
    __u8 min_hopcount;
    __u8 tclass;
    __be32 rcv_flowinfo;
    __u32 dst_cookie;
    __u32 rx_dst_cookie;
    struct ipv6_mc_socklist __rcu *ipv6_mc_list;
    struct ipv6_ac_socklist *ipv6_ac_list;
    struct ipv6_fl_socklist __rcu *ipv6_fl_list;
    struct ipv6_txoptions __rcu *opt;
    struct sk_buff *pktoptions;
    struct sk_buff *rxpmtu;
    struct {
        struct ipv6_txoptions *opt;
        u8 hop_limit;
        u8 tclass;
        u8 dontfrag;            // the first send's, for the whole datagram
    } cork;
};

// pmtudisc values are IPV6_PMTUDISC_* of uapi/tovra/in6.h.

// Receive handler of one next-header value. handler: > 0 the packet goes on
// at the next header (nhoff and the transport header advanced), 0 delivered,
// < 0 consumed.
struct inet6_protocol {
    void (*early_demux)(struct sk_buff *skb);
    int (*handler)(struct sk_buff *skb);
    void (*err_handler)(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code,
                        int offset, __be32 info);
    unsigned int flags;
};
#define INET6_PROTO_NOPOLICY 0x1
#define INET6_PROTO_FINAL    0x2

// Socket kinds are struct inet_protosw (inet_sock.h) in inetsw6.
#define SOCK_MAX_INET6 11

// IPv6 services for code outside the core; null until start-up published it.
struct ipv6_stub {
    int (*ipv6_sock_mc_join)(struct sock *sk, int ifindex, const struct in6_addr *addr);
    int (*ipv6_sock_mc_drop)(struct sock *sk, int ifindex, const struct in6_addr *addr);
    int (*ipv6_dst_lookup)(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6);
    void (*udpv6_encap_enable)(void);
    void (*ndisc_send_na)(struct net_device *dev, struct neighbour *neigh,
                          const struct in6_addr *daddr, const struct in6_addr *solicited_addr,
                          bool router, bool solicited, bool override, bool inc_opt);
    struct neigh_table *nd_tbl;
};

// Boot-line parameters "ipv6.disable_ipv6" and "ipv6.autoconf".
struct ipv6_params {
    __s32 disable_ipv6;
    __s32 autoconf;
};

// Reassembly: one datagram's queue and its lookup key.
struct frag_queue {
    struct inet_frag_queue q;
    __be32 id;
    u32 user;
    struct in6_addr saddr;
    struct in6_addr daddr;
    int iif;
    unsigned int csum;
    __u16 nhoffset;
    u8 ecn;
};
struct ip6_create_arg {
    __be32 id;
    u32 user;
    const struct in6_addr *src;
    const struct in6_addr *dst;
    u8 ecn;
};
enum ip6_defrag_users {
    IP6_DEFRAG_LOCAL_DELIVER = 0,
    IP6_DEFRAG_CONNTRACK_IN = 1,
    IP6_DEFRAG_CONNTRACK_OUT = 0x10000,
    IP6_DEFRAG_CONNTRACK_BRIDGE_IN = 0x20000,
};

// ICMPv6 counters (Icmp6* lines).
enum {
    ICMP6_MIB_NUM = 0,
    ICMP6_MIB_INMSGS,
    ICMP6_MIB_INERRORS,
    ICMP6_MIB_OUTMSGS,
    ICMP6_MIB_OUTERRORS,
    ICMP6_MIB_CSUMERRORS,
    __ICMP6_MIB_MAX
};
static_assert(__ICMP6_MIB_MAX == 6);
#define ICMP6MSG_MIB_MAX 512

struct icmpv6_mib {
    unsigned long mibs[__ICMP6_MIB_MAX];
};
struct icmpv6_mib_device {
    atomic_long_t mibs[__ICMP6_MIB_MAX];
};
struct icmpv6msg_mib {
    atomic_long_t mibs[ICMP6MSG_MIB_MAX];
};
struct icmpv6msg_mib_device {
    atomic_long_t mibs[ICMP6MSG_MIB_MAX];
};

// Address classification (__ipv6_addr_type): type bits and, in bits 16-19,
// the scope.
#define ADDR6_ANY         0x0000U
#define ADDR6_UNICAST     0x0001U
#define ADDR6_MULTICAST   0x0002U
#define ADDR6_LOOPBACK    0x0010U
#define ADDR6_LINKLOCAL   0x0020U
#define ADDR6_SITELOCAL   0x0040U
#define ADDR6_COMPATV4    0x0080U
#define ADDR6_SCOPE_MASK  0x00f0U
#define ADDR6_MAPPED      0x1000U
#define ADDR6_RESERVED    0x2000U   // reserved unicast space (not ::)

#define IPV6_ADDR_SCOPE_NODELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL 0x02
#define IPV6_ADDR_SCOPE_SITELOCAL 0x05
#define IPV6_ADDR_SCOPE_ORGLOCAL  0x08
#define IPV6_ADDR_SCOPE_GLOBAL    0x0e
#define IPV6_ADDR_SCOPE_TYPE(scope) ((scope) << 16)

// Multicast scope nibble (second byte's low half).
#define IPV6_ADDR_MC_SCOPE(a) ((a)->s6_addr[1] & 0x0f)

extern "C" {
extern const struct in6_addr in6addr_any;
extern const struct in6_addr in6addr_loopback;

// The type word of an address; pure, any context.
int __ipv6_addr_type(const struct in6_addr *addr);

// Dispatch tables and registries.
extern const struct inet6_protocol __rcu *inet6_protos[256];
extern const struct net_offload __rcu *inet6_offloads[256];
extern struct list_head inetsw6[SOCK_MAX_INET6];
extern const struct ipv6_stub *ipv6_stub;
extern struct ipv6_params ipv6_defaults;
extern const struct proto_ops inet6_stream_ops;
extern const struct proto_ops inet6_dgram_ops;
extern struct packet_type ipv6_packet_type;
extern struct inet_frags ip6_frags;
extern int sysctl_mld_max_msf;

// 0, or -1 when the slot was taken (add) or held another entry (delete).
// The deletes wait for a grace period.
int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char num);
int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char num);
int inet6_add_offload(const struct net_offload *off, unsigned char num);
int inet6_del_offload(const struct net_offload *off, unsigned char num);
int inet6_register_protosw(struct inet_protosw *p);
void inet6_unregister_protosw(struct inet_protosw *p);

// Socket family operations.
int inet6_create(struct net *net, struct socket *sock, int protocol, int kern);
int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet6_release(struct socket *sock);
void inet6_destroy_sock(struct sock *sk);
int inet6_sk_rebuild_header(struct sock *sk);
bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb);
int inet6_init(void);

// Input.
int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
             struct net_device *orig_dev);
int ip6_rcv_finish(struct sk_buff *skb);
int ip6_input(struct sk_buff *skb);
int ip6_mc_input(struct sk_buff *skb);
int ip6_input_finish(struct sk_buff *skb);

// Extension headers. Receive handlers: 1 go on, -1 consumed.
int ipv6_parse_hopopts(struct sk_buff *skb);
int ipv6_destopt_rcv(struct sk_buff *skb);
int ipv6_rthdr_rcv(struct sk_buff *skb);
bool ipv6_ext_hdr(u8 nexthdr);
int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, __be16 *frag_offp);
int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type);
int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target,
                  unsigned short *fragoff, int *flags);
struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt,
                                struct in6_addr *orig);
void ipv6_push_nfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto,
                          struct in6_addr **daddr);
void ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto);
struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt);
struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt,
                                          int newtype, user_ptr<struct ipv6_opt_hdr> newopt,
                                          int newoptlen);
struct ipv6_txoptions *ipv6_fixup_options(struct ipv6_txoptions *opt_space,
                                          struct ipv6_txoptions *opt);
int ipv6_exthdrs_init(void);
void ipv6_exthdrs_exit(void);

// Output and forwarding.
int ip6_xmit(struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6,
             struct ipv6_txoptions *opt, int tclass);
int __ip6_local_out(struct sk_buff *skb);
int ip6_local_out(struct sk_buff *skb);
int ip6_output(struct sk_buff *skb);
int ip6_finish_output(struct sk_buff *skb);
int ip6_finish_output2(struct sk_buff *skb);
int ip6_forward(struct sk_buff *skb);
int ip6_forward_finish(struct sk_buff *skb);
int ip6_dst_hoplimit(struct dst_entry *dst);
int ip6_dst_lookup(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6);
struct dst_entry *ip6_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6,
                                      const struct in6_addr *final_dst);
struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6,
                                         const struct in6_addr *final_dst);
void ip6_copy_metadata(struct sk_buff *to, struct sk_buff *from);
extern struct ip6_ra_chain *ip6_ra_chain;
extern rwlock_t ip6_ra_lock;

// Corked datagrams; the socket owner lock held.
int ip6_append_data(struct sock *sk,
                    int getfrag(void *from, char *to, int offset, int len, int odd,
                                struct sk_buff *skb),
                    void *from, int length, int transhdrlen, int hlimit, int tclass,
                    struct ipv6_txoptions *opt, struct flowi6 *fl6, struct rt6_info *rt,
                    unsigned int flags, int dontfrag);
int ip6_push_pending_frames(struct sock *sk);
void ip6_flush_pending_frames(struct sock *sk);

// Fragmentation.
int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr);
void ipv6_select_ident(struct frag_hdr *fhdr, struct rt6_info *rt);
int ip6_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *));

// Reassembly.
int ipv6_frag_rcv(struct sk_buff *skb);
void ip6_expire_frag_queue(struct net *net, struct frag_queue *fq, struct inet_frags *frags);
void ip6_frag_expire(unsigned long data);
bool ip6_frag_match(struct inet_frag_queue *q, void *a);
void ip6_frag_init(struct inet_frag_queue *q, void *a);
unsigned int inet6_hash_frag(__be32 id, const struct in6_addr *saddr,
                             const struct in6_addr *daddr);
int ipv6_frag_init(void);
void ipv6_frag_exit(void);

// Datagram sockets: connect, control messages, the error queue.
// Connect and send run with the socket owner lock held.
int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len);
// Tests only: called by a dual socket's connect to an IPv4 peer between the
// IPv4 connect and the IPv6 names, with the socket owned.
extern void (*ip6_datagram_connect_v4_hook)(struct sock *sk);
// Fills fl6, opt (zeroed by the caller; it then points into msg's control
// area) and the three integers; 0 or a negative error.
int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg,
                          struct flowi6 *fl6, struct ipv6_txoptions *opt, int *hlimit,
                          int *tclass, int *dontfrag);
void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ip6_datagram_recv_common_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ip6_datagram_recv_specific_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
// skb is the received ICMPv6 error, payload the offset the user sees from.
void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info,
                     u8 *payload);
void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info);
void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu);
// Bytes copied or a negative error (-EAGAIN when nothing is queued).
int ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
int ipv6_recv_rxpmtu(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
void ip6_dgram_sock_seq_show(struct seq_file *seq, struct sock *sp, __u16 srcp, __u16 destp,
                             int bucket);

// Keeps dst as the socket's route; daddr and saddr (the socket's own
// fields, or null) let later sends to the same addresses reuse it.
void ip6_dst_store(struct sock *sk, struct dst_entry *dst, const struct in6_addr *daddr,
                   const struct in6_addr *saddr);

// Level-41 socket options.
int ipv6_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                    unsigned int optlen);
int ipv6_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                    user_ptr<int> optlen);
int ip6_ra_control(struct sock *sk, int sel);
// Installs opt and returns the old block, which the caller releases with
// ipv6_txoptions_release.
struct ipv6_txoptions *ipv6_update_options(struct sock *sk, struct ipv6_txoptions *opt);
// A sticky option block outlives its replacement by a grace period: readers
// without the socket lock take it under RCU with a reference.
struct ipv6_txoptions *txopt_get(const struct ipv6_pinfo *np);
void txopt_put(struct ipv6_txoptions *opt);
void ipv6_txoptions_release(struct sock *sk, struct ipv6_txoptions *opt);

// Statistics files and settings.
int snmp6_register_dev(struct inet6_dev *idev);
int snmp6_unregister_dev(struct inet6_dev *idev);
int ipv6_misc_proc_init(void);
void ipv6_misc_proc_exit(void);
int ipv6_sysctl_register(void);
void ipv6_sysctl_unregister(void);
// The namespace's IPv6 statistics blocks; 0 or -ENOMEM (nothing kept).
int ipv6_init_mibs(struct net *net);
void ipv6_cleanup_mibs(struct net *net);
}

static inline struct ipv6hdr *ipv6_hdr(const struct sk_buff *skb)
{
    return (struct ipv6hdr *)skb_network_header(skb);
}

static inline struct ipv6_pinfo *inet6_sk(const struct sock *sk)
{
    return inet_sk(sk)->pinet6;
}
static inline struct in6_addr *sk_v6_daddr(struct sock *sk)
{
    return (struct in6_addr *)sk->__sk_common.skc_v6_daddr;
}
static inline struct in6_addr *sk_v6_rcv_saddr(struct sock *sk)
{
    return (struct in6_addr *)sk->__sk_common.skc_v6_rcv_saddr;
}

// Address helpers; all pure.
static inline bool ipv6_addr_equal(const struct in6_addr *a1, const struct in6_addr *a2)
{
    return ((a1->s6_addr32[0] ^ a2->s6_addr32[0]) | (a1->s6_addr32[1] ^ a2->s6_addr32[1]) |
            (a1->s6_addr32[2] ^ a2->s6_addr32[2]) | (a1->s6_addr32[3] ^ a2->s6_addr32[3])) == 0;
}
static inline bool ipv6_addr_any(const struct in6_addr *a)
{
    return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}
static inline bool ipv6_addr_loopback(const struct in6_addr *a)
{
    return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | (a->s6_addr32[3] ^ htonl(1))) == 0;
}
static inline bool ipv6_addr_v4mapped(const struct in6_addr *a)
{
    return (a->s6_addr32[0] | a->s6_addr32[1] | (a->s6_addr32[2] ^ htonl(0x0000ffff))) == 0;
}
static inline bool ipv6_addr_is_multicast(const struct in6_addr *a)
{
    return a->s6_addr[0] == 0xff;
}
static inline int ipv6_addr_type(const struct in6_addr *a)
{
    return __ipv6_addr_type(a) & 0xffff;
}
static inline int ipv6_addr_scope(const struct in6_addr *a)
{
    return __ipv6_addr_type(a) & ADDR6_SCOPE_MASK;
}
// The source scope: bits 16-19 of the type word, -1 for ::.
static inline int ipv6_addr_src_scope(int type)
{
    return type == (int)ADDR6_ANY ? -1 : (type >> 16);
}
static inline void ipv6_addr_set(struct in6_addr *a, __be32 w1, __be32 w2, __be32 w3, __be32 w4)
{
    a->s6_addr32[0] = w1;
    a->s6_addr32[1] = w2;
    a->s6_addr32[2] = w3;
    a->s6_addr32[3] = w4;
}
static inline void ipv6_addr_set_v4mapped(__be32 addr, struct in6_addr *v4mapped)
{
    ipv6_addr_set(v4mapped, 0, 0, htonl(0x0000ffff), addr);
}
// Whether the first plen bits agree.
static inline bool ipv6_prefix_equal(const struct in6_addr *a1, const struct in6_addr *a2,
                                     unsigned int plen)
{
    unsigned int words = plen >> 5, bits = plen & 31;
    for (unsigned int i = 0; i < words; i++)
        if (a1->s6_addr32[i] != a2->s6_addr32[i])
            return false;
    if (bits && ((a1->s6_addr32[words] ^ a2->s6_addr32[words]) & htonl(~0U << (32 - bits))))
        return false;
    return true;
}
static inline void ipv6_addr_prefix(struct in6_addr *pfx, const struct in6_addr *addr, int plen)
{
    int o = plen >> 3, b = plen & 7;
    *pfx = {};
    for (int i = 0; i < o; i++)
        pfx->s6_addr[i] = addr->s6_addr[i];
    if (b)
        pfx->s6_addr[o] = (u8)(addr->s6_addr[o] & (0xff00 >> b));
}
static inline u32 ipv6_addr_hash(const struct in6_addr *a)
{
    return (__force u32)(a->s6_addr32[0] ^ a->s6_addr32[1] ^ a->s6_addr32[2] ^ a->s6_addr32[3]);
}
// Link-local unicast, or multicast of interface- or link-local scope: the
// addresses that mean nothing without an interface.
static inline bool ipv6_addr_needs_scope_id(int type)
{
    return (type & ADDR6_LINKLOCAL) ||
           ((type & ADDR6_MULTICAST) && (type & (ADDR6_LOOPBACK | ADDR6_LINKLOCAL)));
}

// The traffic class and the flow information of a header.
static inline u8 ipv6_get_dsfield(const struct ipv6hdr *h)
{
    return (u8)(ntohs(*(const __be16 *)h) >> 4);
}
static inline __be32 ip6_flowinfo(const struct ipv6hdr *h)
{
    return *(const __be32 *)h & htonl(0x0FFFFFFF);
}
static inline __be32 ip6_flowlabel(const struct ipv6hdr *h)
{
    return *(const __be32 *)h & htonl(0x000FFFFF);
}
static inline void ip6_flow_hdr(struct ipv6hdr *h, unsigned int tclass, __be32 flowlabel)
{
    *(__be32 *)h = htonl(0x60000000 | (tclass << 20)) | (flowlabel & htonl(0x000FFFFF));
}

// Counting: the interface's block (when the interface has IPv6 state) and
// the namespace's. Callable from any context but hard interrupts.
#define IP6_INC_STATS(net, idev, field) ip6_stats_add((net), (idev), (field), 1)
#define IP6_INC_STATS_BH(net, idev, field) ip6_stats_add((net), (idev), (field), 1)
#define IP6_ADD_STATS(net, idev, field, val) ip6_stats_add((net), (idev), (field), (val))
#define IP6_ADD_STATS_BH(net, idev, field, val) ip6_stats_add((net), (idev), (field), (val))
#define IP6_UPD_PO_STATS(net, idev, field, val) \
    ip6_stats_upd_po((net), (idev), field##PKTS, field##OCTETS, (val))
#define IP6_UPD_PO_STATS_BH(net, idev, field, val) IP6_UPD_PO_STATS(net, idev, field, val)

extern "C" {
void ip6_stats_add(struct net *net, struct inet6_dev *idev, int field, u64 val);
void ip6_stats_upd_po(struct net *net, struct inet6_dev *idev, int pkts, int octets, u64 len);
// ICMPv6 output counting of one message of type (interface and namespace).
void icmp6_out_stats(struct net *net, struct inet6_dev *idev, u8 type);
}

// ipv6_find_hdr flags.
#define IP6_FH_F_FRAG    (1 << 0)
#define IP6_FH_F_AUTH    (1 << 1)
#define IP6_FH_F_SKIP_RH (1 << 2)
