#pragma once
// IPv4 multicast memberships of sockets and devices, with source filters,
// and the host side of IGMP versions 1 to 3.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/spinlock.h>
#include <tovra/timer.h>
#include <tovra/rcupdate.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/igmp.h>

struct sock;
struct sk_buff;
struct in_device;

#define MCAST_MODE_EXCLUDE  0
#define MCAST_MODE_INCLUDE  1

#define IGMP_MC_HASH_SZ_LOG 9   // 512 buckets, made from the fourth group on

// Socket side: the sources one membership names.
struct ip_sf_socklist {
    unsigned int sl_max;        // capacity
    unsigned int sl_count;      // used
    struct callback_head rcu;
    __be32 sl_addr[];
};
static_assert(sizeof(struct ip_sf_socklist) == 16);
#define IP_SFLSIZE(count) (sizeof(struct ip_sf_socklist) + (count) * sizeof(__be32))
#define IP_SFBLOCK 10           // growth step of a source list

// One membership of a socket, in the list headed by inet_sock's mc_list.
struct ip_mc_socklist {
    struct ip_mc_socklist __rcu *next_rcu;
    struct ip_mreqn multi;
    unsigned int sfmode;        // MCAST_INCLUDE or MCAST_EXCLUDE
    struct ip_sf_socklist __rcu *sflist;
    struct callback_head rcu;
};
static_assert(sizeof(struct ip_mc_socklist) == 32);

// One source of a device's group.
struct ip_sf_list {
    struct ip_sf_list *sf_next;
    __be32 sf_inaddr;
    unsigned long sf_count[2];  // sockets naming it in exclude, include mode
    unsigned char sf_gsresp;    // named in a pending source-specific query
    unsigned char sf_oldin;     // included before the current change
    unsigned char sf_crcount;   // state-change reports still to carry it
};

// One group on a device (and, on mc_tomb, a group being announced gone).
struct ip_mc_list {
    struct in_device *interface;        // referenced
    __be32 multiaddr;
    unsigned int sfmode;
    struct ip_sf_list *sources;
    struct ip_sf_list *tomb;
    unsigned long sfcount[2];           // sockets in exclude, include mode
    union {
        struct ip_mc_list *next;
        struct ip_mc_list __rcu *next_rcu;
    };
    struct ip_mc_list __rcu *next_hash;
    struct timer_list timer;
    int users;
    atomic_t refcnt;
    spinlock_t lock;                    // every field below, and the source lists
    char tm_running;
    char reporter;
    char unsolicit_count;
    char loaded;
    unsigned char gsquery;
    unsigned char crcount;
    struct callback_head rcu;
};

extern "C" {
// Limits of the net.ipv4 table.
extern int sysctl_igmp_max_memberships;
extern int sysctl_igmp_max_msf;

// Socket side; each takes the routing-netlink mutex.
int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex);
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex);
int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, user_ptr<struct ip_msfilter> optval,
                 user_ptr<int> optlen);
int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, user_ptr<struct group_filter> optval,
                 user_ptr<int> optlen);
// Whether sk takes a datagram from rmt_addr to loc_addr arriving on dif.
int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif);
void ip_mc_drop_socket(struct sock *sk);

// Device side, rtnl held. The state is made with the in_device, brought up
// and down with the device, gone with the in_device; unmap and remap drop
// and add the groups' link-layer addresses around a change of hardware type.
void ip_mc_inc_group(struct in_device *in_dev, __be32 addr);
void ip_mc_dec_group(struct in_device *in_dev, __be32 addr);
void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
void ip_mc_unmap(struct in_device *in_dev);
void ip_mc_remap(struct in_device *in_dev);

// Under RCU: whether this host is a member of mc_addr on in_dev for a
// packet from src_addr of protocol proto (1) or not (0).
int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u16 proto);

// Receive entry of protocol 2; consumes skb, 0.
int igmp_rcv(struct sk_buff *skb);
int igmp_mc_init(void);
}
