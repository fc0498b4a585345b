// ARP: the IPv4 instance of the neighbour tables. The entry constructor
// picks each entry's operations by device, the solicitation sends the
// requests, the receive side answers for local and proxied addresses and
// learns senders, and the old ioctls and /proc/net/arp show and set entries.
#include <tovra/arp.h>
#include <tovra/inetdevice.h>
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/ip.h>
#include <tovra/snmp.h>
#include <tovra/ferrowan.h>
#include <tovra/rtnetlink.h>
#include <tovra/capability.h>
#include <tovra/uaccess.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file_net.h>
#include <tovra/net_namespace.h>
#include <tovra/init.h>
#include <tovra/fs.h>
#include <tovra/module.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/if_ether.h>
#include "arp_internal.h"

extern "C" {

static u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
    u32 key;
    __builtin_memcpy(&key, pkey, sizeof(key));
    return (key ^ (u32)(unsigned long)dev) * hash_rnd[0];
}

static int arp_constructor(struct neighbour *neigh);

static void parp_redo(struct sk_buff *skb);

struct neigh_table arp_tbl = {
    .family = AF_INET,
    .key_len = 4,
    .hash = arp_hash,
    .constructor = arp_constructor,
    .proxy_redo = parp_redo,
    .id = "arp_cache",
    .parms = {
        .reachable_time = 30 * HZ,
        // In the order of the NEIGH_VAR_ indices.
        .data = {
            3,                  // multicast probes
            3,                  // unicast probes
            0,                  // application probes
            1 * HZ,             // retransmit time
            30 * HZ,            // base reachable time
            5 * HZ,             // delay-probe time
            60 * HZ,            // garbage-collection stale time
            64 * 1024,          // queue length in bytes
            64,                 // proxy queue length
            1 * HZ,             // anycast delay
            (8 * HZ) / 10,      // proxy delay
            1 * HZ,             // lock time
        },
    },
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

EXPORT_SYMBOL(arp_tbl);

// Counted as a lookup and a hit, as neigh_lookup counts them; a miss here
// is counted by the lookup that follows.
struct neighbour *__ipv4_neigh_lookup_noref(struct net_device *dev, __be32 key)
{
    struct neigh_hash_table *nht = rcu_dereference_bh(arp_tbl.nht);
    const u32 hash = arp_hash(&key, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
    for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[hash]); n;
         n = rcu_dereference_bh(n->next)) {
        __be32 k;
        __builtin_memcpy(&k, n->primary_key, sizeof(k));
        if (k != key || n->dev != dev)
            continue;
        if (!(READ_ONCE(n->nud_state) & NUD_CONNECTED) || READ_ONCE(n->dead) ||
            !atomic_read(&n->refcnt))
            return nullptr;
        NEIGH_CACHE_STAT_INC(&arp_tbl, lookups);
        NEIGH_CACHE_STAT_INC(&arp_tbl, hits);
        return n;
    }
    return nullptr;
}
EXPORT_SYMBOL(__ipv4_neigh_lookup_noref);

static void arp_solicit(struct neighbour *neigh, struct sk_buff *skb);

static void arp_error_report(struct neighbour *neigh, struct sk_buff *skb);

extern const struct neigh_ops arp_generic_ops = {
    .family = AF_INET,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

extern const struct neigh_ops arp_hh_ops = {
    .family = AF_INET,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};

extern const struct neigh_ops arp_direct_ops = {
    .family = AF_INET,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

extern const struct neigh_ops arp_broken_ops = {
    .family = AF_INET,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_compat_output,
    .connected_output = neigh_compat_output,
};

} // extern "C"

namespace {

// A link-scope flag in a lookup's type of service.
constexpr u8 ARP_RTO_ONLINK = 0x01;

struct rtable *arp_route_output(struct net *net, __be32 daddr, __be32 saddr, u8 tos)
{
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.flowi4_tos = tos;
    return ip_route_output_key(net, &fl4);
}

__be32 neigh_key(const struct neighbour *n)
{
    __be32 addr;
    memcpy(&addr, n->primary_key, sizeof(addr));
    return addr;
}

} // namespace

extern "C" {

static int arp_constructor(struct neighbour *neigh)
{
    __be32 addr = neigh_key(neigh);
    struct net_device *dev = neigh->dev;

    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return -EINVAL;
    }
    neigh->type = (u8)inet_addr_type(dev_net(dev), addr);
    // The entry follows the device's parameters from now on; the table's
    // default block it started with is never freed by this drop.
    struct neigh_parms *old = neigh->parms;
    atomic_inc(&in_dev->arp_parms->refcnt);
    neigh->parms = in_dev->arp_parms;
    atomic_dec(&old->refcnt);
    rcu_read_unlock();

    if (!dev->header_ops) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &arp_direct_ops;
        neigh->output = neigh_direct_output;
        return 0;
    }
    if (dev->type == ARPHRD_NETROM || dev->type == ARPHRD_AX25 || dev->type == ARPHRD_ROSE) {
        neigh->ops = &arp_broken_ops;
        neigh->output = neigh->ops->output;
        return 0;
    }
    if (neigh->type == RTN_MULTICAST) {
        neigh->nud_state = NUD_NOARP;
        arp_mc_map(addr, neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
    } else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len);
    }
    neigh->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
    neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output
                                                   : neigh->ops->output;
    return 0;
}

static void arp_error_report(struct neighbour *, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (dst && dst->ops->link_failure)
        dst->ops->link_failure(skb);
    kfree_skb(skb);
}

} // extern "C"

namespace {

// The source address of a request: the waiting packet's when the device's
// announce level allows it, else one of the device's.
__be32 solicit_source(struct neighbour *neigh, struct sk_buff *skb, bool *have_in_dev)
{
    struct net_device *dev = neigh->dev;
    __be32 target = neigh_key(neigh);
    __be32 saddr = 0;

    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    *have_in_dev = in_dev != nullptr;
    if (!in_dev) {
        rcu_read_unlock();
        return 0;
    }
    struct net *net = dev_net(dev);
    switch (IN_DEV_MAXCONF(in_dev, ARP_ANNOUNCE)) {
    default:
    case 0:
        if (skb && inet_addr_type(net, ip_hdr(skb)->saddr) == RTN_LOCAL)
            saddr = ip_hdr(skb)->saddr;
        break;
    case 1:
        if (skb && inet_addr_type(net, ip_hdr(skb)->saddr) == RTN_LOCAL &&
            inet_addr_onlink(in_dev, target, ip_hdr(skb)->saddr))
            saddr = ip_hdr(skb)->saddr;
        break;
    case 2:
        break;
    }
    rcu_read_unlock();
    if (!saddr)
        saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
    return saddr;
}

} // namespace

extern "C" {

static void arp_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
    struct net_device *dev = neigh->dev;
    __be32 target = neigh_key(neigh);
    bool have_in_dev;
    __be32 saddr = solicit_source(neigh, skb, &have_in_dev);
    if (!have_in_dev)
        return;

    u8 dst_ha[MAX_ADDR_LEN];
    const u8 *dst_hw = nullptr;
    int probes = atomic_read(&neigh->probes) - NEIGH_VAR(neigh->parms, UCAST_PROBES);
    if (probes < 0) {
        if (!(neigh->nud_state & NUD_VALID))
            pr_debug("arp: trying to ucast probe in NUD_INVALID\n");
        neigh_ha_snapshot((char *)dst_ha, neigh, dev);
        dst_hw = dst_ha;
    } else if (probes - NEIGH_VAR(neigh->parms, APP_PROBES) < 0) {
        neigh_app_ns(neigh);
        return;
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr);
}

// Whether the level of arp_ignore keeps a request for tip from sip
// unanswered.
static bool arp_ignore(struct in_device *in_dev, __be32 sip, __be32 tip)
{
    struct net *net = dev_net(in_dev->dev);
    int scope;
    switch (IN_DEV_MAXCONF(in_dev, ARP_IGNORE)) {
    case 1:
        // Only for an address of the receiving device.
        sip = 0;
        scope = RT_SCOPE_HOST;
        break;
    case 2:
        // ... and with the sender in that address's prefix.
        scope = RT_SCOPE_HOST;
        break;
    case 3:
        // Any device's address, but no host-scope one.
        sip = 0;
        scope = RT_SCOPE_LINK;
        in_dev = nullptr;
        break;
    case 8:
        return true;
    default:
        return false;
    }
    return !inet_confirm_addr(net, in_dev, sip, tip, scope);
}

} // extern "C"

namespace {

// arp_filter: the reply must leave by the device the request came in on.
bool arp_filter(__be32 sip, __be32 tip, struct net_device *dev)
{
    struct net *net = dev_net(dev);
    struct rtable *rt = arp_route_output(net, sip, tip, 0);
    if (IS_ERR(rt))
        return true;
    bool refuse = false;
    if (rt->dst.dev != dev) {
        NET_INC_STATS_BH(net, NET_MIB_ARPFILTER);
        refuse = true;
    }
    ip_rt_put(rt);
    return refuse;
}

// Proxying towards another device, as the media identifiers allow.
bool arp_fwd_proxy(struct in_device *in_dev, struct net_device *dev, struct rtable *rt)
{
    if (rt->dst.dev == dev || !IN_DEV_ORCONF(in_dev, PROXY_ARP))
        return false;
    int imi = IN_DEV_CONF_GET(in_dev, MEDIUM_ID);
    if (imi == 0)
        return true;
    if (imi == -1)
        return false;
    struct in_device *out_dev = __in_dev_get_rcu(rt->dst.dev);
    if (!out_dev)
        return false;
    int omi = IN_DEV_CONF_GET(out_dev, MEDIUM_ID);
    return omi != imi && omi != -1;
}

// Private-VLAN proxying: hosts of one segment that may not talk directly.
bool arp_fwd_pvlan(struct in_device *in_dev, struct net_device *dev, struct rtable *rt,
                   __be32 sip, __be32 tip)
{
    return rt->dst.dev == dev && sip != tip && IN_DEV_CONF_GET(in_dev, PROXY_ARP_PVLAN);
}

void arp_reply(struct net_device *dev, __be32 sip, __be32 tip, const u8 *sha)
{
    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
}

enum class outcome : u8 { done, kept };

// A request that may be ours or proxied: done when it was handled here
// (answered or not), kept when the proxy queue took the packet.
outcome arp_request_routed(struct sk_buff *skb, struct in_device *in_dev, const u8 *sha,
                           __be32 sip, __be32 tip, bool *handled)
{
    struct net_device *dev = skb->dev;
    struct net *net = dev_net(dev);
    *handled = false;
    if (ip_route_input_noref(skb, tip, sip, 0, dev))
        return outcome::done;
    struct rtable *rt = skb_rtable(skb);
    if (rt->rt_type == RTN_LOCAL) {
        *handled = true;
        bool refuse = arp_ignore(in_dev, sip, tip);
        if (!refuse && IN_DEV_ORCONF(in_dev, ARPFILTER))
            refuse = arp_filter(sip, tip, dev);
        if (refuse)
            return outcome::done;
        struct neighbour *n = neigh_event_ns(&arp_tbl, const_cast<u8 *>(sha), &sip, dev);
        if (n) {
            arp_reply(dev, sip, tip, sha);
            neigh_release(n);
        }
        return outcome::done;
    }
    if (!IN_DEV_FORWARD(in_dev) || rt->rt_type != RTN_UNICAST)
        return outcome::done;
    if (!arp_fwd_proxy(in_dev, dev, rt) && !arp_fwd_pvlan(in_dev, dev, rt, sip, tip) &&
        !(rt->dst.dev != dev && pneigh_lookup(&arp_tbl, net, &tip, dev, 0)))
        return outcome::done;

    *handled = true;
    struct neighbour *n = neigh_event_ns(&arp_tbl, const_cast<u8 *>(sha), &sip, dev);
    if (n)
        neigh_release(n);
    if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->pkt_type == PACKET_HOST ||
        NEIGH_VAR(in_dev->arp_parms, PROXY_DELAY) == 0) {
        arp_reply(dev, sip, tip, sha);
        return outcome::done;
    }
    // The route was taken without a reference: it must not wait with the
    // packet. The queue routes it again when it comes back.
    skb_dst_drop(skb);
    pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
    return outcome::kept;
}

// Updates (or creates) the sender's entry from a packet no proxy rule took.
void arp_learn(struct sk_buff *skb, struct in_device *in_dev, const arp::packet_view &v,
               const u8 *sha)
{
    struct net_device *dev = skb->dev;
    struct neighbour *n = neigh_lookup(&arp_tbl, &v.sip, dev);
    arp::learn_input in = {};
    in.op = v.op;
    in.tip_is_sip = v.tip == v.sip;
    in.accept = IN_DEV_ORCONF(in_dev, ARP_ACCEPT);
    in.sip_unicast = in.accept && inet_addr_type(dev_net(dev), v.sip) == RTN_UNICAST;
    in.have_entry = n != nullptr;
    in.to_host = skb->pkt_type == PACKET_HOST;
    arp::learn_result r = arp::learn(in);
    if (r.create) {
        n = __neigh_create(&arp_tbl, &v.sip, dev, true);
        if (IS_ERR(n))
            return;
    }
    if (!n)
        return;
    in.have_entry = true;
    in.lock_expired = time_after(jiffies, n->updated + NEIGH_VAR(n->parms, LOCKTIME));
    r = arp::learn(in);
    neigh_update(n, sha, r.state, r.override ? NEIGH_UPDATE_F_OVERRIDE : 0);
    neigh_release(n);
}

} // namespace

extern "C" {

static int arp_process(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    struct net *net = dev_net(dev);

    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    arp::packet_view v;
    if (!in_dev ||
        arp::parse(skb_network_header(skb), dev->type, dev->addr_len,
                   IN_DEV_ORCONF(in_dev, ROUTE_LOCALNET), &v) != arp::verdict::ok) {
        rcu_read_unlock();
        kfree_skb(skb);
        return 0;
    }
    // Frame Relay carries no sender address worth keeping.
    const u8 *sha = dev->type == ARPHRD_DLCI ? dev->broadcast : v.sha;

    if (!v.sip) {
        // A duplicate-address probe: answered for our own addresses only.
        if (v.op == ARPOP_REQUEST && inet_addr_type(net, v.tip) == RTN_LOCAL &&
            !arp_ignore(in_dev, v.sip, v.tip))
            arp_reply(dev, v.sip, v.tip, sha);
    } else {
        bool handled = false;
        if (v.op == ARPOP_REQUEST &&
            arp_request_routed(skb, in_dev, sha, v.sip, v.tip, &handled) == outcome::kept) {
            rcu_read_unlock();
            return 0;
        }
        if (!handled)
            arp_learn(skb, in_dev, v, sha);
    }
    rcu_read_unlock();
    kfree_skb(skb);
    return 0;
}

static void parp_redo(struct sk_buff *skb)
{
    arp_process(skb);
}

} // extern "C"

namespace {

unsigned int arp_state_to_flags(const struct neighbour *n)
{
    if (n->nud_state & NUD_PERMANENT)
        return ATF_PERM | ATF_COM;
    if (n->nud_state & NUD_VALID)
        return ATF_COM;
    return 0;
}

} // namespace

extern "C" {

struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev,
                           __be32 src_ip, const unsigned char *dest_hw,
                           const unsigned char *src_hw, const unsigned char *target_hw)
{
    unsigned int hlen = LL_RESERVED_SPACE(dev);
    unsigned int tlen = dev->needed_tailroom;
    unsigned int size = arp_hdr_len(dev->type, dev->addr_len);
    struct sk_buff *skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)hlen);
    skb_reset_network_header(skb);
    auto *arp = (struct arphdr *)skb_put(skb, size);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_ARP);
    if (!src_hw)
        src_hw = dev->dev_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;
    if (dev_hard_header(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }

    switch (dev->type) {
    case ARPHRD_AX25:
    case ARPHRD_NETROM:
        arp->ar_hrd = htons(dev->type);
        arp->ar_pro = htons(0x00CC);
        break;
    case ARPHRD_FDDI:
        arp->ar_hrd = htons(ARPHRD_ETHER);
        arp->ar_pro = htons(ETH_P_IP);
        break;
    default:
        arp->ar_hrd = htons(dev->type);
        arp->ar_pro = htons(ETH_P_IP);
        break;
    }
    arp->ar_hln = (u8)dev->addr_len;
    arp->ar_pln = 4;
    arp->ar_op = htons((u16)type);

    u8 *p = (u8 *)(arp + 1);
    memcpy(p, src_hw, dev->addr_len);
    p += dev->addr_len;
    memcpy(p, &src_ip, 4);
    p += 4;
    if (dev->type != ARPHRD_IEEE1394) {
        if (target_hw)
            memcpy(p, target_hw, dev->addr_len);
        else
            memset(p, 0, dev->addr_len);
        p += dev->addr_len;
    }
    memcpy(p, &dest_ip, 4);
    return skb;
}
EXPORT_SYMBOL(arp_create);

void arp_xmit(struct sk_buff *skb)
{
    HX_HOOK(HXPROTO_ARP, HX_ARP_OUT, skb, nullptr, skb->dev, dev_queue_xmit);
}
EXPORT_SYMBOL(arp_xmit);

void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
              const unsigned char *dest_hw, const unsigned char *src_hw,
              const unsigned char *target_hw)
{
    if (dev->flags & IFF_NOARP)
        return;
    struct sk_buff *skb =
        arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (skb)
        arp_xmit(skb);
}
EXPORT_SYMBOL(arp_send);

int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir)
{
    return arp::mc_map(addr, haddr, dev->type, dev->broadcast, dev->addr_len, dir);
}
EXPORT_SYMBOL(arp_mc_map);

int arp_find(unsigned char *haddr, struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    if (!skb_dst(skb)) {
        pr_debug("arp: arp_find is called with dst==NULL\n");
        kfree_skb(skb);
        return 1;
    }
    struct rtable *rt = skb_rtable(skb);
    __be32 paddr = rt_nexthop(rt, ip_hdr(skb)->daddr);
    struct net *net = dev_net(dev);
    switch (inet_addr_type(net, paddr)) {
    case RTN_LOCAL:
        pr_debug("arp: arp called for own IP address\n");
        memcpy(haddr, dev->dev_addr, dev->addr_len);
        return 0;
    case RTN_MULTICAST:
        arp_mc_map(paddr, haddr, dev, 1);
        return 0;
    case RTN_BROADCAST:
        memcpy(haddr, dev->broadcast, dev->addr_len);
        return 0;
    default:
        break;
    }

    struct neighbour *n = __neigh_create(&arp_tbl, &paddr, dev, true);
    if (IS_ERR(n)) {
        kfree_skb(skb);
        return 1;
    }
    n->used = jiffies;
    int ret = 0;
    if (!neigh_event_send(n, skb))
        neigh_ha_snapshot((char *)haddr, n, dev);
    else
        ret = 1;
    neigh_release(n);
    return ret;
}
EXPORT_SYMBOL(arp_find);

void arp_ifdown(struct net_device *dev)
{
    neigh_ifdown(&arp_tbl, dev);
}

} // extern "C"

// ---- The ARP ioctls --------------------------------------------------------------------

namespace {

static_assert(MAX_ADDR_LEN <= sizeof(struct arpreq) - offsetof(struct arpreq, arp_ha.sa_data),
              "a hardware address stays inside the request");

__be32 req_addr(const struct sockaddr *sa)
{
    return ((const struct sockaddr_in *)sa)->sin_addr.s_addr;
}

// proxy_arp of the device, or of "all" without one.
int arp_req_set_proxy(struct net *net, struct net_device *dev, int on)
{
    if (!dev) {
        IPV4_DEVCONF_ALL(net, PROXY_ARP) = on;
        return 0;
    }
    if (struct in_device *in_dev = __in_dev_get_rtnl(dev)) {
        IN_DEV_CONF_SET(in_dev, PROXY_ARP, on);
        return 0;
    }
    return -ENXIO;
}

int arp_req_set_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
    __be32 ip = req_addr(&r->arp_pa);
    __be32 mask = req_addr(&r->arp_netmask);
    if (mask && mask != htonl(0xFFFFFFFF))
        return -EINVAL;
    if (!dev && (r->arp_flags & ATF_COM)) {
        dev = dev_getbyhwaddr_rcu(net, r->arp_ha.sa_family, r->arp_ha.sa_data);
        if (!dev)
            return -ENODEV;
    }
    if (mask)
        return pneigh_lookup(&arp_tbl, net, &ip, dev, 1) ? 0 : -ENOBUFS;
    return arp_req_set_proxy(net, dev, 1);
}

// The device of an on-link route to ip, for requests that name none.
int arp_req_route_dev(struct net *net, __be32 ip, struct net_device **devp)
{
    struct rtable *rt = arp_route_output(net, ip, 0, ARP_RTO_ONLINK);
    if (IS_ERR(rt))
        return PTR_ERR(rt);
    *devp = rt->dst.dev;
    ip_rt_put(rt);
    return *devp ? 0 : -EINVAL;
}

int arp_req_set(struct net *net, struct arpreq *r, struct net_device *dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_set_public(net, r, dev);
    __be32 ip = req_addr(&r->arp_pa);
    if (r->arp_flags & ATF_PERM)
        r->arp_flags |= ATF_COM;
    if (!dev) {
        if (int err = arp_req_route_dev(net, ip, &dev); err)
            return err;
    }
    if (dev->type == ARPHRD_FDDI) {
        if (r->arp_ha.sa_family != ARPHRD_FDDI && r->arp_ha.sa_family != ARPHRD_ETHER &&
            r->arp_ha.sa_family != ARPHRD_IEEE802)
            return -EINVAL;
    } else if (r->arp_ha.sa_family != dev->type) {
        return -EINVAL;
    }
    struct neighbour *n = arp_neigh_get(&ip, dev);
    if (IS_ERR(n))
        return PTR_ERR(n);
    u8 state = (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
    int err = neigh_update(n, (r->arp_flags & ATF_COM) ? (const u8 *)r->arp_ha.sa_data : nullptr,
                           state, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    return err;
}

int arp_req_get(struct arpreq *r, struct net_device *dev)
{
    __be32 ip = req_addr(&r->arp_pa);
    struct neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n)
        return -ENXIO;
    read_lock_bh(&n->lock);
    memcpy(r->arp_ha.sa_data, n->ha, dev->addr_len);
    r->arp_flags = (int)arp_state_to_flags(n);
    read_unlock_bh(&n->lock);
    r->arp_ha.sa_family = dev->type;
    strlcpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
    neigh_release(n);
    return 0;
}

int arp_req_delete_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
    __be32 ip = req_addr(&r->arp_pa);
    __be32 mask = req_addr(&r->arp_netmask);
    if (mask == htonl(0xFFFFFFFF))
        return pneigh_delete(&arp_tbl, net, &ip, dev);
    if (mask)
        return -EINVAL;
    return arp_req_set_proxy(net, dev, 0);
}

int arp_req_delete(struct net *net, struct arpreq *r, struct net_device *dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_delete_public(net, r, dev);
    __be32 ip = req_addr(&r->arp_pa);
    if (!dev) {
        if (int err = arp_req_route_dev(net, ip, &dev); err)
            return err;
    }
    struct neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n)
        return -ENXIO;
    int err = -ENXIO;
    if (n->nud_state & ~NUD_NOARP)
        err = neigh_update(n, nullptr, NUD_FAILED,
                           NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    return err;
}

} // namespace

extern "C" int arp_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg)
{
    struct arpreq r;
    switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case SIOCGARP:
        if (copy_from_user(&r, arg, sizeof(r)))
            return -EFAULT;
        break;
    default:
        return -EINVAL;
    }
    if (r.arp_pa.sa_family != AF_INET)
        return -EPFNOSUPPORT;
    if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
        return -EINVAL;
    if (!(r.arp_flags & ATF_NETMASK))
        ((struct sockaddr_in *)&r.arp_netmask)->sin_addr.s_addr = htonl(0xFFFFFFFF);

    int err = 0;
    struct net_device *dev = nullptr;
    rtnl_lock();
    if (r.arp_dev[0]) {
        // The name comes from user space: it ends inside the field.
        r.arp_dev[sizeof(r.arp_dev) - 1] = '\0';
        dev = __dev_get_by_name(net, r.arp_dev);
        if (!dev)
            err = -ENODEV;
        else if (!r.arp_ha.sa_family)
            r.arp_ha.sa_family = dev->type;
        if (dev && (r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
            err = -EINVAL;
    } else if (cmd == SIOCGARP) {
        err = -ENODEV;
    }
    if (!err) {
        switch (cmd) {
        case SIOCDARP:
            err = arp_req_delete(net, &r, dev);
            break;
        case SIOCSARP:
            err = arp_req_set(net, &r, dev);
            break;
        case SIOCGARP:
            err = arp_req_get(&r, dev);
            break;
        }
    }
    rtnl_unlock();
    if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
        err = -EFAULT;
    return err;
}
EXPORT_SYMBOL(arp_ioctl);

// ---- Receiving ----------------------------------------------------------------------------

extern "C" int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *,
                       struct net_device *)
{
    if ((dev->flags & IFF_NOARP) || skb->pkt_type == PACKET_OTHERHOST ||
        skb->pkt_type == PACKET_LOOPBACK) {
        kfree_skb(skb);
        return 0;
    }
    skb = skb_share_check(skb, GFP_ATOMIC);
    if (!skb)
        return 0;
    if (!pskb_may_pull(skb, arp_hdr_len(dev->type, dev->addr_len)) ||
        arp::rcv_check(skb->data, skb_headlen(skb), dev->type, dev->addr_len) !=
            arp::verdict::ok) {
        kfree_skb(skb);
        return 0;
    }
    skb_reset_network_header(skb);
    memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));
    HX_HOOK(HXPROTO_ARP, HX_ARP_IN, skb, dev, nullptr, arp_process);
    return 0;
}

// ---- /proc/net/arp --------------------------------------------------------------------------

namespace {

constexpr const char *ARP_LINE = "%-16s 0x%-10x0x%-10x%s     *        %s\n";

void arp_format_neigh_entry(struct seq_file *seq, struct neighbour *n)
{
    struct net_device *dev = n->dev;
    char hbuffer[3 * 9 + 1];
    char tbuf[16];
    read_lock(&n->lock);
    arp::format_hw(hbuffer, sizeof(hbuffer), n->ha, dev->addr_len, dev->type);
    snprintf(tbuf, sizeof(tbuf), "%pI4", n->primary_key);
    seq_printf(seq, ARP_LINE, tbuf, dev->type, arp_state_to_flags(n), hbuffer, dev->name);
    read_unlock(&n->lock);
}

void arp_format_pneigh_entry(struct seq_file *seq, struct pneigh_entry *n)
{
    struct net_device *dev = n->dev;
    char tbuf[16];
    snprintf(tbuf, sizeof(tbuf), "%pI4", n->key);
    seq_printf(seq, ARP_LINE, tbuf, dev ? dev->type : 0, ATF_PUBL | ATF_PERM,
               "00:00:00:00:00:00", dev ? dev->name : "*");
}

int arp_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
        return 0;
    }
    auto *state = (struct neigh_seq_state *)seq->private_;
    if (state->flags & NEIGH_SEQ_IS_PNEIGH)
        arp_format_pneigh_entry(seq, (struct pneigh_entry *)v);
    else
        arp_format_neigh_entry(seq, (struct neighbour *)v);
    return 0;
}

void *arp_seq_start(struct seq_file *seq, loff_t *pos)
{
    return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

const struct seq_operations arp_seq_ops = {
    .start = arp_seq_start,
    .stop = neigh_seq_stop,
    .next = neigh_seq_next,
    .show = arp_seq_show,
};

int arp_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &arp_seq_ops, sizeof(struct neigh_seq_state));
}

const struct file_operations arp_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = arp_seq_open,
    .release = seq_release_net,
};

int arp_net_init(struct net *net)
{
    if (!proc_create("arp", 0444, net->proc_net, &arp_seq_fops))
        return -ENOMEM;
    return 0;
}

void arp_net_exit(struct net *net)
{
    remove_proc_entry("arp", net->proc_net);
}

} // namespace

extern "C" {

struct pernet_operations arp_net_ops = {
    .init = arp_net_init,
    .exit = arp_net_exit,
};

} // extern "C"

namespace {

// ---- Device events and start-up ---------------------------------------------------------

} // namespace

extern "C" {

static int arp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    switch (event) {
    case NETDEV_CHANGEADDR:
        neigh_changeaddr(&arp_tbl, dev);
        rt_cache_flush(dev_net(dev));
        break;
    case NETDEV_CHANGE: {
        auto *change = (struct netdev_notifier_change_info *)ptr;
        if (change->flags_changed & IFF_NOARP)
            neigh_changeaddr(&arp_tbl, dev);
        break;
    }
    default:
        break;
    }
    return NOTIFY_DONE;
}

} // extern "C"

namespace {

struct notifier_block arp_netdev_notifier = {
    .notifier_call = arp_netdev_event,
};

} // namespace

extern "C" {

struct packet_type arp_packet_type = {
    .type = htons(ETH_P_ARP),
    .func = arp_rcv,
};

} // extern "C"

extern "C" void arp_init(void)
{
    neigh_table_init(&arp_tbl);
    dev_add_pack(&arp_packet_type);
    register_pernet_subsys(&arp_net_ops);
    neigh_sysctl_register(nullptr, &arp_tbl.parms, nullptr);
    register_netdevice_notifier(&arp_netdev_notifier);
}
