#pragma once
// IPv6 multicast memberships: a socket's groups with their source filters,
// and each interface's merged group records (one filter mode and source
// list per group, over all its users) that listener discovery reports.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/spinlock.h>
#include <tovra/rcupdate.h>
#include <tovra/timer.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/in6.h>
#include <uapi/tovra/in.h>
#include <tovra/pause_point.h>

struct sock;
struct net;
struct net_device;
struct inet6_dev;

// A socket's source list; capacity grows in blocks of IP6_SFBLOCK.
struct ip6_sf_socklist {
    unsigned int sl_max;
    unsigned int sl_count;
    struct in6_addr sl_addr[];
};
#define IP6_SFLSIZE(count) (sizeof(struct ip6_sf_socklist) + (count) * sizeof(struct in6_addr))
#define IP6_SFBLOCK 10
static_assert(IP6_SFLSIZE(0) == 8);

// One membership of one socket (newest first in ipv6_pinfo's ipv6_mc_list).
struct ipv6_mc_socklist {
    struct in6_addr addr;
    int ifindex;                            // never 0 once joined
    struct ipv6_mc_socklist __rcu *next;
    rwlock_t sflock;                        // sfmode, sflist
    unsigned int sfmode;                    // MCAST_EXCLUDE or MCAST_INCLUDE
    struct ip6_sf_socklist *sflist;         // none: an empty list
    struct rcu_head rcu;
};

// One source of a group record.
struct ip6_sf_list {
    struct ip6_sf_list *sf_next;
    struct in6_addr sf_addr;
    unsigned long sf_count[2];              // users excluding, including it
    unsigned char sf_gsresp;                // named in a pending specific query
    unsigned char sf_oldin;                 // forwarded before the change in progress
    unsigned char sf_crcount;               // change reports still to send
};

#define MAF_TIMER_RUNNING 0x01
#define MAF_LAST_REPORTER 0x02
#define MAF_LOADED        0x04
#define MAF_NOREPORT      0x08
#define MAF_GSQUERY       0x10

// A group joined on an interface (newest first in inet6_dev's mc_list).
struct ifmcaddr6 {
    struct in6_addr mca_addr;
    struct inet6_dev *idev;                 // referenced
    struct ifmcaddr6 *next;
    struct ip6_sf_list *mca_sources;        // insertion order
    struct ip6_sf_list *mca_tomb;           // deleted sources with reports to send
    unsigned int mca_sfmode;
    unsigned char mca_crcount;
    unsigned long mca_sfcount[2];           // users in exclude, include mode
    struct timer_list mca_timer;
    unsigned int mca_flags;                 // MAF_*
    int mca_users;
    atomic_t mca_refcnt;                    // the list, a running timer, a pending report
    spinlock_t mca_lock;                    // sources, flags, timer
    unsigned long mca_cstamp;
    unsigned long mca_tstamp;
};

extern "C" {

// Socket level, with the socket locked. 0 or a negative errno.
int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void ipv6_sock_mc_close(struct sock *sk);
int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr);
int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf);
int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, user_ptr<struct group_filter> optval,
                  user_ptr<int> optlen);
// Whether sk wants traffic to mc_addr from src_addr. Any context but hard interrupts.
bool inet6_mc_check(struct sock *sk, const struct in6_addr *mc_addr,
                    const struct in6_addr *src_addr);

// Interface level.
int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr);
int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr);
int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr);
// Whether dev joined group and, with a source given, lets it through.
bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group,
                         const struct in6_addr *src_addr);

// The interface state's life.
void ipv6_mc_init_dev(struct inet6_dev *idev);
void ipv6_mc_up(struct inet6_dev *idev);
void ipv6_mc_down(struct inet6_dev *idev);
void ipv6_mc_unmap(struct inet6_dev *idev);
void ipv6_mc_remap(struct inet6_dev *idev);
void ipv6_mc_destroy_dev(struct inet6_dev *idev);

// For listener discovery.
int ip6_mc_add_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
                   const struct in6_addr *psfsrc, int delta);
int ip6_mc_del_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
                   const struct in6_addr *psfsrc, int delta);
void ip6_mc_clear_src(struct ifmcaddr6 *pmc);
void ip6_mc_free_sources(struct ip6_sf_list *psf);
void ma_put(struct ifmcaddr6 *mc);

}

// Tests only: a device join of a group already joined, between dropping
// the interface's lock and counting the new user.
extern pause_point_of<struct ifmcaddr6 *> mc_inc_unlocked_pause;
