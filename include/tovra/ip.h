#pragma once
// IPv4: the header accessors, the per-packet control block, the transport
// dispatch tables, the entry points of receive, output, corking, options,
// reassembly and forwarding, and the namespace counters' adders.
#include <tovra/types.h>
#include <tovra/skbuff.h>
#include <tovra/byteorder.h>
#include <tovra/checksum.h>
#include <tovra/gro.h>
#include <tovra/uio.h>
#include <tovra/net_namespace.h>
#include <tovra/snmp.h>
#include <tovra/dst.h>
#include <tovra/netdevice.h>
#include <tovra/inet_sock.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/ip.h>

struct net_device;
struct packet_type;
struct rtable;
struct sock;
struct msghdr;
struct iovec;
struct flowi4;
struct kvec;

static inline struct iphdr *ip_hdr(const struct sk_buff *skb)
{
    return (struct iphdr *)skb_network_header(skb);
}

static inline struct iphdr *ipip_hdr(const struct sk_buff *skb)
{
    return (struct iphdr *)skb_transport_header(skb);
}

static inline unsigned int ip_hdrlen(const struct sk_buff *skb)
{
    return ip_hdr(skb)->ihl * 4;
}

// MF set or a non-zero offset.
static inline bool ip_is_fragment(const struct iphdr *iph)
{
    return (iph->frag_off & htons(IP_MF | IP_OFFSET)) != 0;
}

// Per-packet IPv4 state in the packet's control block; ip_rcv clears it.
struct inet_skb_parm {
    struct ip_options opt;
    u16 flags;                  // IPSKB_*
    u16 frag_max_size;          // largest fragment seen in reassembly
};
static_assert(sizeof(struct inet_skb_parm) <= sizeof(((struct sk_buff *)0)->cb));
#define IPSKB_FORWARDED         (1 << 0)
#define IPSKB_XFRM_TUNNEL_SIZE  (1 << 1)
#define IPSKB_XFRM_TRANSFORMED  (1 << 2)
#define IPSKB_FRAG_COMPLETE     (1 << 3)
#define IPSKB_REROUTED          (1 << 4)

#define IPCB(skb) ((struct inet_skb_parm *)((skb)->cb))

// The packet info ipv4_pktinfo_prepare keeps for a queued datagram. It
// overlays the options' first hop and next hop, which delivery no longer
// needs; ipi_addr is never stored, so the option length stays intact.
#define PKTINFO_SKB_CB(skb) ((struct in_pktinfo *)((skb)->cb))
static_assert(__builtin_offsetof(struct in_pktinfo, ipi_addr) ==
              __builtin_offsetof(struct inet_skb_parm, opt.optlen));

// Per-send parameters from the caller and its control messages.
struct ipcm_cookie {
    __be32 addr;
    int oif;
    struct ip_options_rcu *opt;
    __u8 tx_flags;
    __u8 ttl;                   // 0: default
    __s16 tos;                  // -1: default
    char priority;
};

// A reply built by ip_send_unicast_reply.
struct ip_reply_arg {
    struct kvec iov[1];
    int flags;                  // IP_REPLY_ARG_NOSRCCHECK
    __wsum csum;                // partial checksum of the pseudo header
    int csumoffset;             // in 16-bit words from the transport header; < 0: none
    int bound_dev_if;
    u8 tos;
};
#define IP_REPLY_ARG_NOSRCCHECK 1

// One socket on the router-alert chain.
struct ip_ra_chain {
    struct ip_ra_chain __rcu *next;
    struct sock *sk;
    union {
        void (*destructor)(struct sock *sk);
        struct sock *saved_sk;  // kept for its delayed release
    };
    struct callback_head rcu;
};

// A registered transport protocol.
struct net_protocol {
    void (*early_demux)(struct sk_buff *skb);
    // 0 or positive when done; a negative protocol number resubmits as it.
    int (*handler)(struct sk_buff *skb);
    void (*err_handler)(struct sk_buff *skb, u32 info);
    unsigned int no_policy : 1,
                 netns_ok : 1,
                 icmp_strict_tag_validation : 1;
};

// The GSO and GRO callbacks of a transport protocol.
struct net_offload {
    struct offload_callbacks callbacks;
    unsigned int flags;
};
#define INET_PROTO_GSO_EXTHDR 0x1

#define MAX_INET_PROTOS 256

// Who asked for reassembly.
enum ip_defrag_users {
    IP_DEFRAG_LOCAL_DELIVER,
    IP_DEFRAG_CALL_RA_CHAIN,
    IP_DEFRAG_CONNTRACK_IN,
    __IP_DEFRAG_CONNTRACK_IN_END = IP_DEFRAG_CONNTRACK_IN + 65535,
    IP_DEFRAG_CONNTRACK_OUT,
    __IP_DEFRAG_CONNTRACK_OUT_END = IP_DEFRAG_CONNTRACK_OUT + 65535,
    IP_DEFRAG_CONNTRACK_BRIDGE_IN,
    __IP_DEFRAG_CONNTRACK_BRIDGE_IN = IP_DEFRAG_CONNTRACK_BRIDGE_IN + 65535,
    IP_DEFRAG_VS_IN,
    IP_DEFRAG_VS_OUT,
    IP_DEFRAG_VS_FWD,
    IP_DEFRAG_AF_PACKET,
    IP_DEFRAG_MACVLAN,
};
static_assert(IP_DEFRAG_MACVLAN == 196614);

// The copy callback of corked output.
typedef int (*ip_getfrag_t)(void *from, char *to, int offset, int len, int odd,
                            struct sk_buff *skb);

extern "C" {
// Read under RCU; written by compare-and-exchange only.
extern const struct net_protocol __rcu *inet_protos[MAX_INET_PROTOS];
extern const struct net_offload __rcu *inet_offloads[MAX_INET_PROTOS];
extern struct ip_ra_chain __rcu *ip_ra_chain;
extern int sysctl_ip_default_ttl;
extern int sysctl_ip_nonlocal_bind;
extern int sysctl_ip_dynaddr;
extern int sysctl_ip_early_demux;

// 0, or -1 when the slot is taken / did not hold prot.
int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol);
int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol);
int inet_add_offload(const struct net_offload *prot, unsigned char protocol);
int inet_del_offload(const struct net_offload *prot, unsigned char protocol);

// Start-up of routing and the IPv4 layer, and of reassembly.
void ip_init(void);
void ipfrag_init(void);

// Receive: 0 delivered or queued, 1 dropped; the packet is consumed.
int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
           struct net_device *orig_dev);
int ip_rcv_finish(struct sk_buff *skb);
int ip_local_deliver(struct sk_buff *skb);
int ip_local_deliver_finish(struct sk_buff *skb);
int ip_call_ra_chain(struct sk_buff *skb);
// The device-layer receive type of 0x0800; inet_init registers it last.
extern struct packet_type ip_packet_type;

// Output: 0, a positive queueing code (2 counts as success) or a negative error.
int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, __be32 saddr, __be32 daddr,
                          struct ip_options_rcu *opt);
int __ip_local_out(struct sk_buff *skb);
int ip_local_out(struct sk_buff *skb);
int ip_output(struct sk_buff *skb);
int ip_mc_output(struct sk_buff *skb);
// Whether a group packet from sk (IPv4 or IPv6, or none) loops back here.
bool sk_mc_loop(const struct sock *sk);
int ip_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *skb));
void ip_send_check(struct iphdr *iph);
void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from);

// Corked datagram output.
// Appends *copy bytes of the sender's data (from offset on) to skb, the
// last buffer of a cork: to its linear area, or with scatter-gather (sg),
// or when the linear area cannot take them in order, to the socket's page
// fragment pfrag, taking fewer when the page has less room. 0 with *copy the bytes taken, or -EFAULT, -ENOMEM, or -EMSGSIZE
// when no fragment slot is left. The socket owner lock held.
int ip_append_to_skb(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag,
                     ip_getfrag_t getfrag, void *from, int offset, int *copy, bool sg);
int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from,
                   int length, int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp,
                   unsigned int flags);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
ssize_t ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page, int offset,
                       size_t size, int flags);
struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
                              struct inet_cork *cork);
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag,
                            void *from, int length, int transhdrlen, struct ipcm_cookie *ipc,
                            struct rtable **rtp, unsigned int flags);
int ip_send_skb(struct net *net, struct sk_buff *skb);
int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4);
void ip_flush_pending_frames(struct sock *sk);
void ip_send_unicast_reply(struct net *net, struct sk_buff *skb, __be32 daddr, __be32 saddr,
                           const struct ip_reply_arg *arg, unsigned int len);

// Options.
int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb);
int ip_options_rcv_srr(struct sk_buff *skb);
int ip_options_echo(struct ip_options *dopt, struct sk_buff *skb);
void ip_options_build(struct sk_buff *skb, struct ip_options *opt, __be32 daddr,
                      struct rtable *rt, int is_frag);
void ip_options_fragment(struct sk_buff *skb);
void ip_options_undo(struct ip_options *opt);
int ip_options_get(struct net *net, struct ip_options_rcu **optp, unsigned char *data,
                   int optlen);
int ip_options_get_from_user(struct net *net, struct ip_options_rcu **optp,
                             user_ptr<unsigned char> data, int optlen);
void ip_forward_options(struct sk_buff *skb);
// Milliseconds since midnight UT in network order, as timestamp options
// and ICMP timestamps carry the time.
__be32 inet_current_timestamp(void);

// Reassembly: 0 when skb now is the whole datagram, else negative (consumed).
int ip_defrag(struct sk_buff *skb, u32 user);
struct sk_buff *ip_check_defrag(struct sk_buff *skb, u32 user);
int ip_frag_mem(struct net *net);
int ip_frag_nqueues(struct net *net);
// From the AF_INET start-up: the hash, the sysctls, the namespace queues.
void ipfrag_init(void);

// Forwarding: 0 taken, 1 dropped.
int ip_forward(struct sk_buff *skb);
int ip_forward_finish(struct sk_buff *skb);

// Socket options, control messages, the error queue.
int ip_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                  unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                  user_ptr<int> optlen);
void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb);
// On failure ipc->opt is left NULL, whatever the messages before set.
int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc);
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb);
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info,
                   u8 *payload);
void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 dport, u32 info);
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);

// The corked datagram of sk, built from its write queue.
static inline struct sk_buff *ip_finish_skb(struct sock *sk, struct flowi4 *fl4)
{
    return __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
}

// Datagram connect.
int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
// The same with the socket already owned by the caller.
int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock *sk);
// Tests only: called by ip4_datagram_connect once it owns the socket,
// before it routes.
extern void (*ip4_datagram_connect_locked_hook)(struct sock *sk);

// The statistics files' per-namespace registration (start-up).
int ip_misc_proc_init(void);

// ICMP: the one way IPv4 reports an error to a packet's sender.
void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info);
// Counts one sent ICMP message of type.
void icmp_out_count(struct net *net, unsigned char type);

}

// The type of service as routing keys it.
#define RT_TOS(tos) ((tos) & IPTOS_TOS_MASK)

// The largest datagram IPv4 can describe.
#define IP_MAX_MTU 0xFFFFU

// The MTU a packet on dst is held to: a forwarded packet follows the
// device unless the namespace trusts learned path MTUs or the route's MTU
// is locked.
static inline unsigned int ip_dst_mtu_maybe_forward(const struct dst_entry *dst, bool forwarding)
{
    struct net *net = dev_net(dst->dev);
    if (net->ipv4.sysctl_ip_fwd_use_pmtu || dst_metric_locked(dst, RTAX_MTU) || !forwarding)
        return dst_mtu(dst);
    return min_t(unsigned int, dst->dev->mtu, IP_MAX_MTU);
}

// The route's hop limit, or the namespace default when it sets none.
static inline int ip4_dst_hoplimit(const struct dst_entry *dst)
{
    int hoplimit = (int)dst_metric_raw(dst, RTAX_HOPLIMIT);
    return hoplimit ? hoplimit : sysctl_ip_default_ttl;
}

static inline int ip_select_ttl(const struct inet_sock *inet, const struct dst_entry *dst)
{
    int ttl = inet->uc_ttl;
    return ttl < 0 ? ip4_dst_hoplimit(dst) : ttl;
}

// Packets of a socket below "do" path-MTU discovery may be cut locally.
static inline bool ip_sk_local_df(const struct sock *sk)
{
    return inet_sk(sk)->pmtudisc < IP_PMTUDISC_DO;
}

// DF is set with "do", and with "want" unless the route's MTU is locked.
static inline bool ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst)
{
    u8 pmtudisc = inet_sk(sk)->pmtudisc;
    return pmtudisc == IP_PMTUDISC_DO ||
           (pmtudisc == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU));
}

static inline int ip_decrease_ttl(struct iphdr *iph)
{
    u32 check = (u32)iph->check;
    check += (u32)htons(0x0100);
    iph->check = (__sum16)(check + (check >= 0xFFFF));
    return --iph->ttl;
}

// Address classes, on addresses in network order.
static inline bool ipv4_is_loopback(__be32 addr)
{
    return (addr & htonl(0xff000000)) == htonl(0x7f000000);
}
static inline bool ipv4_is_multicast(__be32 addr)
{
    return (addr & htonl(0xf0000000)) == htonl(0xe0000000);
}
static inline bool ipv4_is_local_multicast(__be32 addr)
{
    return (addr & htonl(0xffffff00)) == htonl(0xe0000000);
}
static inline bool ipv4_is_lbcast(__be32 addr)
{
    return addr == htonl(INADDR_BROADCAST);
}
static inline bool ipv4_is_zeronet(__be32 addr)
{
    return (addr & htonl(0xff000000)) == htonl(0x00000000);
}
static inline bool ipv4_is_linklocal_169(__be32 addr)
{
    return (addr & htonl(0xffff0000)) == htonl(0xa9fe0000);
}
static inline bool ipv4_is_anycast_6to4(__be32 addr)
{
    return (addr & htonl(0xffffff00)) == htonl(0xc0586300);
}
static inline bool ipv4_is_test_192(__be32 addr)
{
    return (addr & htonl(0xffffff00)) == htonl(0xc0000200);
}
static inline bool ipv4_is_test_198(__be32 addr)
{
    return (addr & htonl(0xfffe0000)) == htonl(0xc6120000);
}

// The namespace counters. The _BH forms are for receive and timer code;
// here they are the same adders (see snmp.h).
#define IP_INC_STATS(net, field)        SNMP_INC_STATS64((net)->mib.ip_statistics, field)
#define IP_INC_STATS_BH(net, field)     SNMP_INC_STATS64((net)->mib.ip_statistics, field)
#define IP_ADD_STATS(net, field, val)   SNMP_ADD_STATS64((net)->mib.ip_statistics, field, val)
#define IP_ADD_STATS_BH(net, field, val) SNMP_ADD_STATS64((net)->mib.ip_statistics, field, val)
#define IP_UPD_PO_STATS(net, field, val) SNMP_UPD_PO_STATS64((net)->mib.ip_statistics, field, val)
#define IP_UPD_PO_STATS_BH(net, field, val) \
    SNMP_UPD_PO_STATS64((net)->mib.ip_statistics, field, val)
#define NET_INC_STATS(net, field)       SNMP_INC_STATS((net)->mib.net_statistics, field)
#define NET_INC_STATS_BH(net, field)    SNMP_INC_STATS_BH((net)->mib.net_statistics, field)
#define NET_INC_STATS_USER(net, field)  SNMP_INC_STATS_USER((net)->mib.net_statistics, field)
#define NET_ADD_STATS_BH(net, field, adnd) SNMP_ADD_STATS_BH((net)->mib.net_statistics, field, adnd)
#define NET_ADD_STATS_USER(net, field, adnd) \
    SNMP_ADD_STATS_USER((net)->mib.net_statistics, field, adnd)
#define ICMP_INC_STATS(net, field)      SNMP_INC_STATS((net)->mib.icmp_statistics, field)
#define ICMP_INC_STATS_BH(net, field)   SNMP_INC_STATS_BH((net)->mib.icmp_statistics, field)
#define ICMPMSGOUT_INC_STATS(net, type) \
    atomic_long_inc(&(net)->mib.icmpmsg_statistics->mibs[ICMPMSG_OUT_BASE + (u8)(type)])
#define ICMPMSGIN_INC_STATS_BH(net, type) \
    atomic_long_inc(&(net)->mib.icmpmsg_statistics->mibs[(u8)(type)])
#define TCP_INC_STATS(net, field)       SNMP_INC_STATS((net)->mib.tcp_statistics, field)
#define TCP_INC_STATS_BH(net, field)    SNMP_INC_STATS_BH((net)->mib.tcp_statistics, field)
#define TCP_DEC_STATS(net, field)       SNMP_DEC_STATS((net)->mib.tcp_statistics, field)
#define TCP_ADD_STATS_USER(net, field, val) SNMP_ADD_STATS_USER((net)->mib.tcp_statistics, field, val)
#define TCP_ADD_STATS(net, field, val)  SNMP_ADD_STATS((net)->mib.tcp_statistics, field, val)
