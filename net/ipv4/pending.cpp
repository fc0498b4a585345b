// Stand-ins for IPv4 functions whose code has not come yet, each giving
// the sound "not available" answer. Sorted by the part of IPv4 that owns
// them; whoever lands the real function deletes its stand-in here.
#include <tovra/init.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/neighbour.h>
#include <tovra/inetdevice.h>
#include <tovra/inetpeer.h>
#include <tovra/ip.h>
#include <tovra/ip_fib.h>
#include <tovra/route.h>
#include <tovra/arp.h>
#include <tovra/igmp.h>
#include <tovra/mroute.h>
#include <tovra/errno.h>

// ---- The FIB (trie, route information, front end) -------------------------------------

// FIXME(#44): without the FIB no route is known and no address gets routes.
extern "C" {
int fib_lookup(struct net *, struct flowi4 *, struct fib_result *)
{
    return -ENETUNREACH;
}

struct fib_table *fib_get_table(struct net *, u32)
{
    return nullptr;
}

int fib_table_lookup(struct fib_table *, const struct flowi4 *, struct fib_result *, int)
{
    return 1;
}

int fib_validate_source(struct sk_buff *, __be32, __be32, u8, int, struct net_device *,
                        struct in_device *, u32 *itag)
{
    *itag = 0;
    return 0;
}

unsigned int inet_addr_type(struct net *, __be32 addr)
{
    if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
        return RTN_BROADCAST;
    if (ipv4_is_multicast(addr))
        return RTN_MULTICAST;
    return RTN_UNICAST;
}

void fib_add_ifaddr(struct in_ifaddr *)
{
}

void fib_del_ifaddr(struct in_ifaddr *, struct in_ifaddr *)
{
}

void fib_select_multipath(struct fib_result *)
{
}

void fib_select_default(struct fib_result *)
{
}

__be32 fib_info_update_nh_saddr(struct net *, struct fib_nh *)
{
    return 0;
}

int ip_fib_check_default(__be32, struct net_device *)
{
    return -1;
}

void ip_fib_init(void)
{
}
}

// ---- The inet peer store --------------------------------------------------------------

// FIXME(#44): without peers, rate limits allow and identifications come
// from the keyed hash.
extern "C" {
void inet_peer_base_init(struct inet_peer_base *base)
{
    memset(base, 0, sizeof(*base));
}

struct inet_peer *inet_getpeer(struct inet_peer_base *, const struct inetpeer_addr *, int)
{
    return nullptr;
}

void inet_putpeer(struct inet_peer *)
{
}

void inetpeer_invalidate_tree(struct inet_peer_base *)
{
}
}

// ---- Receive, output, forwarding ---------------------------------------------------------

// FIXME(#44): without the IPv4 paths a routed packet is dropped.
extern "C" {
int ip_local_deliver(struct sk_buff *skb)
{
    kfree_skb(skb);
    return NET_RX_DROP;
}

int ip_forward(struct sk_buff *skb)
{
    kfree_skb(skb);
    return NET_RX_DROP;
}

int ip_output(struct sk_buff *skb)
{
    kfree_skb(skb);
    return -ENETUNREACH;
}

int ip_mc_output(struct sk_buff *skb)
{
    kfree_skb(skb);
    return -ENETUNREACH;
}

int __ip_local_out(struct sk_buff *skb)
{
    kfree_skb(skb);
    return -ENETUNREACH;
}
}

// ---- The AF_INET family's start-up ------------------------------------------------------

// FIXME(#44): routing and interface addresses start here until inet_init
// starts them (through ip_init); delete this with inet_init's landing.
static int __init ipv4_routing_standin_init(void)
{
    ip_static_sysctl_init();
    return ip_rt_init();
}
fs_initcall(ipv4_routing_standin_init);

// ---- ICMP and ARP --------------------------------------------------------------------------

// FIXME(#44): no ICMP is sent and no ARP packet either; the ARP table
// exists with its defaults so that devices get their parameter blocks.
extern "C" {
void icmp_send(struct sk_buff *, int, int, __be32)
{
}

void arp_send(int, int, __be32, struct net_device *, __be32, const unsigned char *,
              const unsigned char *, const unsigned char *)
{
}

void arp_ifdown(struct net_device *)
{
}

struct neigh_table arp_tbl;
}

static u32 arp_standin_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
    return (*(const u32 *)pkey ^ (u32)(unsigned long)dev) * hash_rnd[0];
}

// No entry is made without ARP.
static int arp_standin_constructor(struct neighbour *)
{
    return -EINVAL;
}

static int __init arp_standin_init(void)
{
    arp_tbl.family = AF_INET;
    arp_tbl.key_len = 4;
    arp_tbl.hash = arp_standin_hash;
    arp_tbl.constructor = arp_standin_constructor;
    arp_tbl.id = "arp_cache";
    struct neigh_parms *p = &arp_tbl.parms;
    NEIGH_VAR(p, MCAST_PROBES) = 3;
    NEIGH_VAR(p, UCAST_PROBES) = 3;
    NEIGH_VAR(p, RETRANS_TIME) = HZ;
    NEIGH_VAR(p, BASE_REACHABLE_TIME) = 30 * HZ;
    NEIGH_VAR(p, DELAY_PROBE_TIME) = 5 * HZ;
    NEIGH_VAR(p, GC_STALETIME) = 60 * HZ;
    NEIGH_VAR(p, QUEUE_LEN_BYTES) = 64 * 1024;
    NEIGH_VAR(p, PROXY_QLEN) = 64;
    NEIGH_VAR(p, ANYCAST_DELAY) = HZ;
    NEIGH_VAR(p, PROXY_DELAY) = HZ * 8 / 10;
    NEIGH_VAR(p, LOCKTIME) = HZ;
    arp_tbl.gc_interval = 30 * HZ;
    arp_tbl.gc_thresh1 = 128;
    arp_tbl.gc_thresh2 = 512;
    arp_tbl.gc_thresh3 = 1024;
    neigh_table_init(&arp_tbl);
    return 0;
}
subsys_initcall(arp_standin_init);

// ---- IGMP and multicast routing -----------------------------------------------------------

// FIXME(#44): no device has multicast memberships; nothing is routed as
// multicast.
extern "C" {
void ip_mc_init_dev(struct in_device *)
{
}

void ip_mc_up(struct in_device *)
{
}

void ip_mc_down(struct in_device *)
{
}

void ip_mc_destroy_dev(struct in_device *)
{
}

void ip_mc_unmap(struct in_device *)
{
}

void ip_mc_remap(struct in_device *)
{
}

int ip_check_mc_rcu(struct in_device *, __be32, __be32, u16)
{
    return 0;
}

int ip_mr_input(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}
}
