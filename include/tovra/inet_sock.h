#pragma once
// The IPv4 socket (struct inet_sock, which TCP, UDP, raw and ping sockets
// extend), its IP options and datagram cork, and the protocol switch that
// maps a socket type and protocol to a transport.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/sock.h>
#include <tovra/flow.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/ip.h>

struct dst_entry;
struct ip_mc_socklist;
struct ipcm_cookie;
struct ipv6_pinfo;
struct proto_ops;

// IP options of one header: offsets count from the start of the IP header.
struct ip_options {
    __be32 faddr;               // first hop of a user source route
    __be32 nexthop;             // next hop of a received source route
    unsigned char optlen;
    unsigned char srr;
    unsigned char rr;
    unsigned char ts;
    unsigned char is_strictroute : 1,
                  srr_is_hit : 1,
                  is_changed : 1,
                  rr_needaddr : 1,
                  ts_needtime : 1,
                  ts_needaddr : 1;
    unsigned char router_alert;
    unsigned char cipso;
    unsigned char __pad2;
    unsigned char __data[0];    // option bytes when not inside a header
};
static_assert(sizeof(struct ip_options) == 16);

struct ip_options_rcu {
    struct callback_head rcu;
    struct ip_options opt;
};

// Reply options on the stack.
struct ip_options_data {
    struct ip_options_rcu opt;
    char data[40];
};

// cmsg_flags bits: the control messages delivered with received data.
#define IP_CMSG_PKTINFO     (1 << 0)
#define IP_CMSG_TTL         (1 << 1)
#define IP_CMSG_TOS         (1 << 2)
#define IP_CMSG_RECVOPTS    (1 << 3)
#define IP_CMSG_RETOPTS     (1 << 4)
#define IP_CMSG_PASSSEC     (1 << 5)
#define IP_CMSG_ORIGDSTADDR (1 << 6)

// inet_cork flags.
#define IPCORK_OPT          1   // the cork owns an options copy

// A datagram being assembled (the socket's, or one on the stack).
struct inet_cork {
    unsigned int flags;
    __be32 addr;                // final destination for source-route options
    struct ip_options *opt;     // allocated once and reused
    unsigned int fragsize;      // the MTU in force
    int length;                 // bytes appended, transport header included
    struct dst_entry *dst;      // referenced
    u8 tx_flags;
    __u8 ttl;
    __s16 tos;                  // -1: the socket's
    __u32 priority;
};

struct inet_cork_full {
    struct inet_cork base;
    struct flowi fl;
};

struct inet_sock {
    struct sock sk;             // first: a sock pointer is an inet_sock pointer
#define inet_daddr      sk.__sk_common.skc_daddr
#define inet_rcv_saddr  sk.__sk_common.skc_rcv_saddr
#define inet_dport      sk.__sk_common.skc_dport
#define inet_num        sk.__sk_common.skc_num
    struct ipv6_pinfo *pinet6;
    __be32 inet_saddr;
    __s16 uc_ttl;               // -1: from the route
    __u16 cmsg_flags;
    __be16 inet_sport;
    __u16 inet_id;
    struct ip_options_rcu __rcu *inet_opt;
    int rx_dst_ifindex;
    __u8 tos;
    __u8 min_ttl;
    __u8 mc_ttl;
    __u8 pmtudisc;              // IP_PMTUDISC_*
    __u8 recverr : 1,
         is_icsk : 1,
         freebind : 1,
         hdrincl : 1,
         mc_loop : 1,
         transparent : 1,
         mc_all : 1,
         nodefrag : 1;
    __u8 rcv_tos;
    int uc_index;
    int mc_index;
    __be32 mc_addr;
    struct ip_mc_socklist __rcu *mc_list;
    struct inet_cork_full cork;
};

static inline struct inet_sock *inet_sk(const struct sock *sk)
{
    return (struct inet_sock *)sk;
}

// Flow flags of a socket's output lookups: a transparent or header-including
// socket may send from any address.
// Where a connected socket's datagrams go first: the first hop of its
// source route when OPT has one, else its peer.
static inline __be32 inet_sk_first_hop(const struct inet_sock *inet,
                                       const struct ip_options_rcu *opt)
{
    return opt && opt->opt.srr ? opt->opt.faddr : inet->inet_daddr;
}

// One step of a lookup's score: a socket's optional binding (an address,
// port or device; 0 for any) adds 4 where it is WANT and ends the match
// (-1) where it is not; a score already -1 stays so.
template <typename T>
inline int inet_score_bound(int score, T bound, T want)
{
    if (score < 0 || !bound)
        return score;
    return bound == want ? score + 4 : -1;
}

static inline __u8 inet_sk_flowi_flags(const struct sock *sk)
{
    const struct inet_sock *inet = inet_sk(sk);
    return (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
}

// The routing TOS of a connection: its TOS bits, and bit 0 for sockets that
// reach only directly attached destinations.
#define RT_CONN_FLAGS(sk) \
    ((u8)(((inet_sk(sk)->tos) & IPTOS_TOS_MASK) | (sock_flag((sk), SOCK_LOCALROUTE) ? 1 : 0)))

// One entry of the protocol switch.
struct inet_protosw {
    struct list_head list;      // in inetsw[type]
    unsigned short type;        // socket type
    unsigned short protocol;    // 0: any
    struct proto *prot;
    const struct proto_ops *ops;
    char no_check;              // checksum-disable bits copied into the socket
    unsigned char flags;        // INET_PROTOSW_*
};
#define INET_PROTOSW_REUSE      0x01    // new sockets may reuse addresses
#define INET_PROTOSW_PERMANENT  0x02    // cannot be overridden or removed
#define INET_PROTOSW_ICSK       0x04    // a connection socket

extern "C" {
void inet_register_protosw(struct inet_protosw *p);
void inet_unregister_protosw(struct inet_protosw *p);
// The socket kind of kinds[type] for *protocol (0 adopts the kind's own
// protocol), asking the module loader for family's module twice on a miss.
// On success the caller holds the RCU read lock that keeps the kind; null
// with *err (-ESOCKTNOSUPPORT, -EPROTONOSUPPORT) otherwise. May sleep.
struct inet_protosw *inet_protosw_find(struct list_head *kinds, int family, int type,
                                       int *protocol, int *err);

// The operation tables of the family's datagram and raw sockets.
extern const struct proto_ops inet_stream_ops;
extern const struct proto_ops inet_dgram_ops;
extern const struct proto_ops inet_sockraw_ops;
// 65536 bits: ports automatic binding never chooses.
extern unsigned long *sysctl_local_reserved_ports;

int inet_release(struct socket *sock);
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
// A bind that got its port: the locks the caller's choices make, the
// source port, no peer, no cached route.
void inet_bind_finish(struct sock *sk, unsigned short snum);
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
// The second is called with the sock owned (and drops it while waiting).
int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_accept(struct socket *sock, struct socket *newsock, int flags);
int inet_listen(struct socket *sock, int backlog);
int inet_shutdown(struct socket *sock, int how);
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size);
int inet_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size,
                 int flags);
ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
// 0, or -EAGAIN when no port is free.
int inet_autobind(struct sock *sk);
void inet_sock_destruct(struct sock *sk);
// Routes the sock again when its cached route is gone (TCP's
// rebuild_header): 0, or the error, also kept as the soft error.
int inet_sk_rebuild_header(struct sock *sk);
// A kernel socket of net that only sends (ICMP and TCP replies).
int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type,
                         unsigned char protocol, struct net *net);

// The automatic port range of net, read consistently.
void inet_get_local_port_range(struct net *net, int *low, int *high);

// For a datagram send (UDP, raw, ping): a send whose control messages gave
// no options takes a copy of the socket's, made in *copy; one without an
// output device takes the socket's multicast device (and source, when none
// is set) for a group, its unicast device otherwise. The second says
// whether daddr is a group.
void ip4_datagram_sock_opts(struct sock *sk, struct ipcm_cookie *ipc,
                            struct ip_options_data *copy);
bool ip4_datagram_default_oif(struct sock *sk, __be32 daddr, struct ipcm_cookie *ipc,
                              __be32 *saddr);
// Forgets the bound and source addresses of a disconnecting socket; an
// IPv6 socket's IPv6 names too, or its next connect keeps the old ones.
void inet_reset_saddr(struct sock *sk);
}

static inline bool inet_is_reserved_local_port(int port)
{
    return test_bit(port, sysctl_local_reserved_ports);
}


