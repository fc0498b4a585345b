#pragma once
// IPv6 multicast routing: the tables a routing daemon fills through its
// control socket (a raw ICMPv6 socket), and the entry points the rest of
// IPv6 calls.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/timer.h>
#include <tovra/skbuff.h>
#include <tovra/spinlock.h>
#include <tovra/pause_point.h>
#include <uapi/tovra/mroute6.h>

struct sock;
struct net;
struct net_device;
struct rtmsg;
struct flowi6;
struct netlink_callback;

#define MFC6_LINES 64
#define MFC6_UNRES_MAX  10              // unresolved entries per table
#define MFC6_UNRES_QLEN 4               // packets per unresolved entry

#define MFC6F_STATIC 1                  // installed without the control socket
#define MFC6F_NOTIFY 2

struct mif_device {
    struct net_device *dev;             // held; null when free
    unsigned long bytes_in, bytes_out;
    unsigned long pkt_in, pkt_out;
    unsigned long rate_limit;           // stored only
    unsigned char threshold;            // stored only
    unsigned short flags;               // MIF6F_*
    int link;                           // output interface index
};

struct mfc6_cache {
    struct list_head list;              // a hash line (RCU) or the unresolved queue
    struct in6_addr mf6c_mcastgrp;
    struct in6_addr mf6c_origin;
    mifi_t mf6c_parent;                 // input mif; 0xFFFF while unresolved
    int mfc_flags;                      // MFC6F_*
    union {
        struct {
            unsigned long expires;
            struct sk_buff_head unresolved;
        } unres;
        struct {
            unsigned long last_assert;
            int minvif;
            int maxvif;
            unsigned long bytes;
            unsigned long pkt;
            unsigned long wrong_if;
            unsigned char ttls[MAXMIFS];    // 255: not an output
        } res;
    } mfc_un;
    struct callback_head rcu;
};

struct mr6_table {
    struct list_head list;              // in the namespace's mr6_tables (RCU)
    struct net *net;
    u32 id;
    struct sock __rcu *mroute6_sk;      // the control socket
    struct timer_list ipmr_expire_timer;
    struct list_head mfc6_unres_queue;  // under mfc_unres_lock
    struct list_head mfc6_cache_array[MFC6_LINES];
    struct mif_device vif6_table[MAXMIFS];
    int maxvif;
    atomic_t cache_resolve_queue_len;
    bool mroute_do_assert;
    bool mroute_do_pim;
    int mroute_reg_vif_num;             // the register mif, or -1
};

extern "C" {
// Forwards an arriving multicast packet (consumed).
int ip6_mr_input(struct sk_buff *skb);
// The control socket of the table for skb's device, or null; under RCU.
struct sock *mroute6_socket(struct net *net, struct sk_buff *skb);
// The daemon's socket options (200 to 211) and counter ioctls.
int ip6_mroute_setsockopt(struct sock *sk, int optname, user_ptr<char> optval,
                          unsigned int optlen);
int ip6_mroute_getsockopt(struct sock *sk, int optname, user_ptr<char> optval,
                          user_ptr<int> optlen);
int ip6mr_ioctl(struct sock *sk, int cmd, user_ptr<void> arg);
// A raw socket closes: 0 when it controlled a table, else -EACCES.
int ip6mr_sk_done(struct sock *sk);
// The forwarding entry of a route query about a multicast group.
int ip6mr_get_route(struct net *net, struct sk_buff *skb, struct rtmsg *rtm, int nowait);
int ip6_mr_init(void);
void ip6_mr_cleanup(void);

// Under RCU or the routing-netlink mutex.
struct mr6_table *ip6mr_get_table(struct net *net, u32 id);
struct mfc6_cache *ip6mr_cache_find(struct mr6_table *mrt, const struct in6_addr *origin,
                                    const struct in6_addr *mcastgrp);
}

// Tests only: the task named calls fn(sk) once in ip6_mroute_setsockopt,
// between the first access check and the routing-netlink mutex.
extern pause_point_of<struct sock *> mroute6_option_checked_pause;
// Tests only: the task named calls fn(c) once in forwarding, between
// finding a wrong-interface report due for c and claiming its interval.
extern pause_point_of<struct mfc6_cache *> mroute6_wrong_mif_pause;
