#pragma once
// IPv6 anycast addresses: each interface's records with their user counts,
// each socket's joined addresses, the queries neighbour discovery and
// ICMPv6 make, and the per-namespace file that lists them.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/spinlock.h>
#include <uapi/tovra/in6.h>

struct sock;
struct net;
struct net_device;
struct inet6_dev;
struct rt6_info;

// One anycast address of an interface (newest first from inet6_dev's ac_list).
struct ifacaddr6 {
    struct in6_addr aca_addr;
    struct inet6_dev *aca_idev;             // referenced
    struct rt6_info *aca_rt;                // its local route
    struct ifacaddr6 *aca_next;
    int aca_users;                          // joins
    atomic_t aca_refcnt;
    spinlock_t aca_lock;
    unsigned long aca_cstamp;               // jiffies
    unsigned long aca_tstamp;
};

// One membership of one socket (newest first from ipv6_pinfo's ipv6_ac_list).
struct ipv6_ac_socklist {
    struct in6_addr acl_addr;
    int acl_ifindex;
    struct ipv6_ac_socklist *acl_next;
};
static_assert(sizeof(struct ipv6_ac_socklist) == 24);

extern "C" {
// Socket level: 0 or a negative errno.
int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void ipv6_sock_ac_close(struct sock *sk);

// Interface level: 0 or a negative errno.
int ipv6_dev_ac_inc(struct net_device *dev, const struct in6_addr *addr);
int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr);
// Unregistration: every record of the interface goes.
void ipv6_ac_destroy_dev(struct inet6_dev *idev);

// Lock-free for the caller. dev NULL: any device of net.
bool ipv6_chk_acast_dev(struct net_device *dev, const struct in6_addr *addr);
bool ipv6_chk_acast_addr(struct net *net, struct net_device *dev, const struct in6_addr *addr);
// Only dev for a link-local addr, every device of net otherwise.
bool ipv6_chk_acast_addr_src(struct net *net, struct net_device *dev, const struct in6_addr *addr);

// Guards every socket's ipv6_ac_list.
extern spinlock_t ipv6_sk_ac_lock;
void aca_put(struct ifacaddr6 *ac);

// /proc/net/anycast6: 0 or -ENOMEM.
int ac6_proc_init(struct net *net);
void ac6_proc_exit(struct net *net);
}
