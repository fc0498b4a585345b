#pragma once
// IPv4 multicast routing: the tables a routing daemon fills through its
// control socket, and the entry points the rest of IPv4 calls.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/timer.h>
#include <tovra/rcupdate.h>
#include <tovra/skbuff.h>
#include <uapi/tovra/mroute.h>

struct sk_buff;
struct sock;
struct net;
struct net_device;
struct rtmsg;

#define MFC_LINES 64
// The hash line of (origin, group), both as stored (network order).
#define MFC_HASH(grp, origin) \
    ((((u32)(grp)) ^ (((u32)(origin)) >> 2)) & (MFC_LINES - 1))

#define MFC_STATIC  0x1                 // installed without the control socket
#define MFC_NOTIFY  0x2

// At most this many unresolved entries per table, and packets per entry.
#define MFC_UNRES_MAX       10
#define MFC_UNRES_QLEN      4

struct vif_device {
    struct net_device *dev;             // counted; null when free
    unsigned long bytes_in, bytes_out;
    unsigned long pkt_in, pkt_out;
    unsigned long rate_limit;
    unsigned char threshold;            // a packet's TTL must exceed it
    unsigned short flags;               // VIFF_*
    __be32 local, remote;
    int link;                           // output interface index
};

struct mfc_cache {
    struct list_head list;              // a hash line (RCU) or the unresolved queue
    __be32 mfc_mcastgrp;
    __be32 mfc_origin;
    vifi_t mfc_parent;                  // input VIF; 65535 while unresolved
    int mfc_flags;                      // MFC_*
    union {
        struct {
            unsigned long expires;
            struct sk_buff_head unresolved;     // packets waiting for the daemon
        } unres;
        struct {
            unsigned long last_assert;
            int minvif;
            int maxvif;
            unsigned long bytes;
            unsigned long pkt;
            unsigned long wrong_if;
            unsigned char ttls[MAXVIFS];        // 255: not an output
        } res;
    } mfc_un;
    struct callback_head rcu;
};

struct mr_table {
    struct list_head list;              // in the namespace's mr_tables (RCU)
    struct net *net;
    u32 id;
    struct sock __rcu *mroute_sk;       // the control socket
    struct timer_list ipmr_expire_timer;
    struct list_head mfc_unres_queue;   // under mfc_unres_lock
    struct list_head mfc_cache_array[MFC_LINES];
    struct vif_device vif_table[MAXVIFS];
    int maxvif;                         // one above the highest VIF in use
    atomic_t cache_resolve_queue_len;
    bool mroute_do_assert;
    bool mroute_do_pim;
    int mroute_reg_vif_num;             // the register VIF, or -1
};

extern "C" {
// Input handler of multicast routes that are forwarded; consumes skb.
int ip_mr_input(struct sk_buff *skb);
// Fills the multicast part of a route reply about (saddr, daddr) into skb
// (a netlink message whose header rtm is in): a positive value when filled,
// 0 when the reply will be sent once the daemon answered, or a negative error.
int ipmr_get_route(struct net *net, struct sk_buff *skb, __be32 saddr, __be32 daddr,
                   struct rtmsg *rtm, int nowait);
// The routing daemon's socket options (200 to 211).
int ip_mroute_setsockopt(struct sock *sk, int optname, user_ptr<char> optval,
                         unsigned int optlen);
int ip_mroute_getsockopt(struct sock *sk, int optname, user_ptr<char> optval,
                         user_ptr<int> optlen);
// The counter requests of raw sockets; -ENOIOCTLCMD for any other command.
int ipmr_ioctl(struct sock *sk, int cmd, user_ptr<void> arg);
// PIM register messages: version 2 (its own protocol) and version 1 (from
// IGMP); both consume skb.
int pim_rcv(struct sk_buff *skb);
int pim_rcv_v1(struct sk_buff *skb);
// Start-up: the entry cache, the namespaces' tables, the PIM protocol.
int ip_mr_init(void);

// The table id of a namespace, or null; under RCU or the routing-netlink mutex.
struct mr_table *ipmr_get_table(struct net *net, u32 id);
}
