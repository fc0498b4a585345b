// IPv4 multicast routing: per-namespace tables chosen by policy rules,
// each with its virtual interfaces and forwarding entries, filled by a
// routing daemon through its control socket; packets without an entry wait
// briefly while the daemon is asked.
#define pr_fmt(fmt) fmt

#include "ipmr_internal.h"
#include "ipmr_wire.h"
#include <tovra/ip.h>
#include <tovra/route.h>
#include <tovra/raw.h>
#include <tovra/inet_sock.h>
#include <tovra/inetdevice.h>
#include <tovra/igmp.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/notifier.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/fib_rules.h>
#include <tovra/net_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/ferrowan.h>
#include <tovra/capability.h>
#include <tovra/checksum.h>
#include <tovra/uaccess.h>
#include <tovra/jiffies.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/ip.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/if_tunnel.h>
#include <uapi/tovra/igmp.h>
#include <uapi/tovra/netconf.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/fib_rules.h>

extern "C" {
// Keeps multicast forwarding tables and moves packets by them. A packet enters at ip_mr_input, a
// policy rule picks its table, and ip_mr_forward sends it out of each interface whose threshold
// its TTL exceeds. Without an entry it is queued and the daemon is told through ipmr_cache_report;
// ipmr_mfc_add later releases the queue, or a timer discards it. Configuration changes run under
// the routing-netlink mutex, while forwarding reads entries under RCU and interfaces under
// mrt_lock. ip_mr_init must come first, as it creates the cache that entries come from.
DEFINE_RWLOCK(mrt_lock);
// Guards the queue of unresolved entries in all tables. ip_mr_input takes it while holding
// mrt_lock for reading, so code holding this lock must not go on to take mrt_lock for writing.
DEFINE_SPINLOCK(mfc_unres_lock);
}

// Reached in ip_mroute_setsockopt between the unlocked access check and the mutex, the gap in
// which control of the table may pass to another socket.
pause_point_of<struct sock *> mroute_option_checked_pause;
// Reached in ip_mr_forward between reading the time of the last assert and swapping it, where
// several CPUs may have read the same old time.
pause_point_of<struct mfc_cache *> mroute_wrong_vif_pause;

namespace {

// Set by ip_mr_init; a non-null value also tells a second call that the set-up is done.
struct kmem_cache *mrt_cachep;

// Both the life of an unresolved entry and the longest wait ipmr_expire_process starts from when
// it looks for the next expiry.
constexpr unsigned long UNRES_LIFETIME = 10 * HZ;
constexpr unsigned long ASSERT_INTERVAL = 3 * HZ;
// Lies above any valid interface index, so ip_mr_forward would refuse to forward by such an entry
// instead of indexing the interface table with it.
constexpr vifi_t UNRESOLVED_PARENT = 65535;

// The condition is a constant, so nothing checks here that the routing-netlink mutex is held;
// callers must hold it.
template <typename T> T *rtnl_deref(T __rcu *const &p)
{
    return rcu_dereference_protected(p, 1);
}

// ---- Tables and their rules ---------------------------------------------------------------

struct ipmr_result {
    struct mr_table *mrt;
};

// Runs for a rule that matched. A missing table gives -EAGAIN, which lets the lookup go on to the
// next rule, whereas the other errors end it. The table is handed back through the result that
// ipmr_fib_lookup put in arg.
int ipmr_rule_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg)
{
    if (int err = fib_rule_table_action(rule); err)
        return err;
    struct mr_table *mrt = ipmr_get_table(rule->fr_net, rule->table);
    if (!mrt)
        return -EAGAIN;
    ((struct ipmr_result *)arg->result)->mrt = mrt;
    return 0;
}

// Multicast rules have no selectors of their own, so whatever passes the generic tests of the
// rules core matches.
int ipmr_rule_match(struct fib_rule *, struct flowi *, int)
{
    return 1;
}

int ipmr_rule_configure(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *, struct nlattr **)
{
    return 0;
}

// There are no extra fields in which two rules could differ, so the generic comparison decides
// alone.
int ipmr_rule_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **)
{
    return 1;
}

// The header has fields for prefixes and TOS that these rules do not use; they are zeroed so that
// a listing does not carry leftover bytes.
int ipmr_rule_fill(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *frh)
{
    frh->dst_len = 0;
    frh->src_len = 0;
    frh->tos = 0;
    return 0;
}

constexpr struct fib_rule_policy_table ipmr_rule_policy = fib_rule_generic_policy();

const struct fib_rules_ops ipmr_rules_ops_template = {
    .family = RTNL_FAMILY_IPMR,
    .rule_size = sizeof(struct fib_rule),
    .addr_size = sizeof(u32),
    .action = ipmr_rule_action,
    .match = ipmr_rule_match,
    .configure = ipmr_rule_configure,
    .compare = ipmr_rule_compare,
    .fill = ipmr_rule_fill,
    .default_pref = fib_default_rule_pref,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = ipmr_rule_policy.p,
};

// The table of a daemon's socket.
struct mr_table *sock_table(struct sock *sk)
{
    // An id of 0 stands for the default table. The table is used after the read section ends,
    // which holds because tables here are freed just when their namespace goes or fails to start.
    u32 id = raw_sk(sk)->ipmr_table;
    rcu_read_lock();
    struct mr_table *mrt = ipmr_get_table(sock_net(sk), id ? id : RT_TABLE_DEFAULT);
    rcu_read_unlock();
    return mrt;
}

// The table for a packet: locally sent ones by their output device.
int ipmr_rt_fib_lookup(struct net *net, struct sk_buff *skb, struct mr_table **mrt)
{
    struct flowi4 fl4 = {};
    fl4.daddr = ip_hdr(skb)->daddr;
    fl4.saddr = ip_hdr(skb)->saddr;
    fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
    fl4.flowi4_mark = skb->mark;
    struct rtable *rt = skb_rtable(skb);
    // A packet this host sent has an output route: it is looked up as coming from loopback and
    // leaving by its device. A received packet has just the arrival device set.
    if (rt && rt_is_output_route(rt)) {
        fl4.flowi4_oif = skb->dev->ifindex;
        fl4.flowi4_iif = LOOPBACK_IFINDEX;
    } else {
        fl4.flowi4_iif = skb->dev->ifindex;
    }
    return ipmr_fib_lookup(net, &fl4, mrt);
}

// ---- Entries --------------------------------------------------------------------------

void ipmr_cache_free_rcu(struct callback_head *head)
{
    kmem_cache_free(mrt_cachep, container_of(head, struct mfc_cache, rcu));
}

void ipmr_cache_free(struct mfc_cache *c)
{
    // Lookups walk the hash lines under RCU without a lock, so the memory may go back to the cache
    // only after readers already standing on the entry have left.
    call_rcu(&c->rcu, ipmr_cache_free_rcu);
}

struct mfc_cache *ipmr_cache_alloc(gfp_t gfp)
{
    auto *c = (struct mfc_cache *)kmem_cache_alloc(mrt_cachep, gfp | __GFP_ZERO);
    if (!c)
        return nullptr;
    INIT_LIST_HEAD(&c->list);
    // The lowest interface starts at MAXVIFS and the highest bound at 0 from the zeroed memory.
    // The range is empty, so the entry forwards nowhere until ipmr_update_thresholds fills it.
    c->mfc_un.res.minvif = MAXVIFS;
    // The first wrong-interface packet may assert at once.
    c->mfc_un.res.last_assert = jiffies - ASSERT_INTERVAL - 1;
    return c;
}

struct mfc_cache *ipmr_cache_alloc_unres()
{
    // Called with a spinlock held in the packet path, so the allocation must not sleep.
    auto *c = (struct mfc_cache *)kmem_cache_alloc(mrt_cachep, GFP_ATOMIC | __GFP_ZERO);
    if (!c)
        return nullptr;
    INIT_LIST_HEAD(&c->list);
    // The queue and expiry share a union with the counters and thresholds of a resolved entry. An
    // unresolved entry is therefore never turned into a resolved one; ipmr_mfc_add allocates a new
    // one and moves the packets over.
    skb_queue_head_init(&c->mfc_un.unres.unresolved);
    c->mfc_un.unres.expires = jiffies + UNRES_LIFETIME;
    c->mfc_parent = UNRESOLVED_PARENT;
    return c;
}

// A pending route query (its fake header has version 0) turned into a
// netlink error to the querying port.
void ipmr_query_error(struct net *net, struct sk_buff *skb, int error)
{
    // Removes the fake IP header, after which the data begins with the netlink header. The port is
    // saved before the message is rewritten as an error, and the buffer is consumed on each path.
    auto *nlh = (struct nlmsghdr *)skb_pull(skb, sizeof(struct iphdr));
    u32 portid = nlh->nlmsg_pid;
    unsigned int len = (unsigned int)nlmsg_msg_size(sizeof(struct nlmsgerr));
    // The reply begun may be shorter than the error that replaces it.
    if (skb->len < len) {
        // There is no room to lengthen the message, so the query is dropped without an answer.
        if (skb_tailroom(skb) < (int)(len - skb->len)) {
            kfree_skb(skb);
            return;
        }
        skb_put(skb, len - skb->len);
    }
    skb_trim(skb, len);
    nlh->nlmsg_type = NLMSG_ERROR;
    nlh->nlmsg_len = len;
    auto *e = (struct nlmsgerr *)nlmsg_data(nlh);
    e->error = error;
    memset(&e->msg, 0, sizeof(e->msg));
    rtnl_unicast(skb, net, portid);
}

bool is_route_query(struct sk_buff *skb)
{
    return ip_hdr(skb)->version == 0;
}

// An unresolved entry taken off its queue: answers and frees what waits.
void ipmr_destroy_unres(struct mr_table *mrt, struct mfc_cache *c)
{
    // Callers have unlinked the entry and hold mfc_unres_lock; the count has to fall along with
    // the list, since it limits how many entries may wait.
    atomic_dec(&mrt->cache_resolve_queue_len);
    struct sk_buff *skb;
    while ((skb = skb_dequeue(&c->mfc_un.unres.unresolved)) != nullptr) {
        if (is_route_query(skb))
            ipmr_query_error(mrt->net, skb, -ETIMEDOUT);
        else
            kfree_skb(skb);
    }
    ipmr_cache_free(c);
}

} // namespace

extern "C" {

static void ip_mr_forward(struct net *net, struct mr_table *mrt, struct sk_buff *skb,
                          struct mfc_cache *cache, int local);

} // extern "C"

namespace {

// The packets that waited for c's resolution, in order.
void ipmr_cache_resolve(struct net *net, struct mr_table *mrt, struct mfc_cache *uc,
                        struct mfc_cache *c)
{
    struct sk_buff *skb;
    // The unlocked dequeue is enough, because ipmr_mfc_add took the entry off the shared list
    // first and no other CPU can find it now.
    while ((skb = __skb_dequeue(&uc->mfc_un.unres.unresolved)) != nullptr) {
        if (!is_route_query(skb)) {
            rcu_read_lock();
            read_lock(&mrt_lock);
            // Passing local as 0 makes ip_mr_forward consume the packet; any local delivery was
            // done before it was queued.
            ip_mr_forward(net, mrt, skb, c, 0);
            read_unlock(&mrt_lock);
            rcu_read_unlock();
            continue;
        }
        auto *nlh = (struct nlmsghdr *)(skb->data + sizeof(struct iphdr));
        read_lock(&mrt_lock);
        int filled = __ipmr_fill_mroute(mrt, skb, c, (struct rtmsg *)nlmsg_data(nlh));
        read_unlock(&mrt_lock);
        // A positive result means the reply was filled in. The message length is then measured
        // from the netlink header to the end of the data; otherwise the querying port gets
        // -EMSGSIZE.
        if (filled > 0) {
            skb_pull(skb, sizeof(struct iphdr));
            nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (unsigned char *)nlh);
            rtnl_unicast(skb, net, nlh->nlmsg_pid);
        } else {
            ipmr_query_error(net, skb, -EMSGSIZE);
        }
    }
}

// Drops queued packets that arrived on dev: they would outlive it.
void ipmr_purge_unres_dev(struct mr_table *mrt, struct net_device *dev)
{
    // Packets are moved to a private list under the lock and freed or answered after it is
    // released, so the lock is not held while netlink messages go out.
    struct sk_buff_head doomed;
    __skb_queue_head_init(&doomed);
    spin_lock_bh(&mfc_unres_lock);
    struct mfc_cache *c;
    list_for_each_entry(c, &mrt->mfc_unres_queue, list) {
        struct sk_buff *skb, *tmp;
        skb_queue_walk_safe(&c->mfc_un.unres.unresolved, skb, tmp) {
            if (skb->dev != dev)
                continue;
            __skb_unlink(skb, &c->mfc_un.unres.unresolved);
            __skb_queue_tail(&doomed, skb);
        }
    }
    spin_unlock_bh(&mfc_unres_lock);
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&doomed)) != nullptr) {
        if (is_route_query(skb))
            ipmr_query_error(mrt->net, skb, -ENODEV);
        else
            kfree_skb(skb);
    }
}

} // namespace

extern "C" {

// Copies the usable thresholds and narrows the range that forwarding scans. Thresholds of 0 or 255
// and missing interfaces become 255, which no TTL can exceed. With interfaces 0 to 3 present and
// thresholds 0, 1, 0, 5, slots 1 and 3 are kept, minvif is 1 and maxvif is 4, one past the last.
// Once the entry is visible to forwarders, the caller must hold mrt_lock for writing.
static void ipmr_update_thresholds(struct mr_table *mrt, struct mfc_cache *cache, const unsigned char *ttls)
{
    cache->mfc_un.res.minvif = MAXVIFS;
    cache->mfc_un.res.maxvif = 0;
    memset(cache->mfc_un.res.ttls, 255, MAXVIFS);
    for (int vifi = 0; vifi < mrt->maxvif; vifi++) {
        if (VIF_EXISTS(mrt, vifi) && ttls[vifi] && ttls[vifi] < 255) {
            cache->mfc_un.res.ttls[vifi] = ttls[vifi];
            if (cache->mfc_un.res.minvif > vifi)
                cache->mfc_un.res.minvif = vifi;
            if (cache->mfc_un.res.maxvif <= vifi)
                cache->mfc_un.res.maxvif = vifi + 1;
        }
    }
}

} // extern "C"

namespace {

// The (*,*) entry that forwards to vifi.
struct mfc_cache *ipmr_cache_find_any_parent(struct mr_table *mrt, int vifi)
{
    // All (*,*) entries hash to one line, but other entries may share it, so both addresses are
    // still compared. The caller must pass an index within the threshold array.
    int line = MFC_HASH(htonl(INADDR_ANY), htonl(INADDR_ANY));
    struct mfc_cache *c;
    list_for_each_entry_rcu(c, &mrt->mfc_cache_array[line], list) {
        if (c->mfc_origin == htonl(INADDR_ANY) && c->mfc_mcastgrp == htonl(INADDR_ANY) &&
            c->mfc_un.res.ttls[vifi] < 255)
            return c;
    }
    return nullptr;
}

// ---- Devices of VIFs --------------------------------------------------------------------

void mc_forwarding_change(struct net_device *dev, struct in_device *in_dev, int delta)
{
    // This is a count and not a switch: a device may serve interfaces in more than one table, and
    // it stays in multicast forwarding until the last of them is deleted. Each +1 in vif_add is
    // paired with a -1 in vif_delete.
    IPV4_DEVCONF(in_dev->cnf, MC_FORWARDING) += delta;
    inet_netconf_notify_devconf(dev_net(dev), NETCONFA_MC_FORWARDING, dev->ifindex, &in_dev->cnf);
    ip_rt_multicast_event(in_dev);
}

void all_mc_forwarding_change(struct net *net, int delta)
{
    // Counts control sockets in the namespace: mrt_init adds one and mrtsock_destruct takes it
    // away.
    IPV4_DEVCONF_ALL(net, MC_FORWARDING) += delta;
    inet_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL,
                                net->ipv4.devconf_all);
}

// A tunnel or register device made for a VIF: explicit configuration,
// no reverse-path filter, up and held.
bool vif_dev_prepare(struct net_device *dev)
{
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return false;
    ipv4_devconf_setall(in_dev);
    IPV4_DEVCONF(in_dev->cnf, RP_FILTER) = 0;
    if (dev_open(dev))
        return false;
    // This reference belongs to the interface slot and is released by vif_delete, or by vif_add
    // when it fails later. On a failure above, none has been taken.
    dev_hold(dev);
    return true;
}

// The registration must complete before the device can go again.
void vif_dev_abandon(struct net_device *dev)
{
    // Other users of the mutex can run in this gap, so nothing checked before the call may be
    // relied on after it. Both callers return null straight away.
    rtnl_unlock();
    rtnl_lock();
    unregister_netdevice(dev);
}

int tunnel_ioctl(struct net *net, struct ip_tunnel_parm *p, int cmd)
{
    struct net_device *tunl = __dev_get_by_name(net, "tunl0");
    // The tunnel driver may be absent or have no ioctl handler, and then no tunnel can be made or
    // removed.
    if (!tunl || !tunl->netdev_ops || !tunl->netdev_ops->ndo_do_ioctl)
        return -ENODEV;
    struct ifreq ifr = {};
    strlcpy(ifr.ifr_name, tunl->name, IFNAMSIZ);
    ifr.ifr_data = p;
    // The handler expects a user pointer, but p lies in kernel memory; the guard lets the driver's
    // user copies accept it until the function returns.
    kernel_ds_guard ds;
    return tunl->netdev_ops->ndo_do_ioctl(tunl, &ifr, cmd);
}

void tunnel_parm(struct ip_tunnel_parm *p, const struct vifctl *v)
{
    memset(p, 0, sizeof(*p));
    p->iph.daddr = v->vifc_rmt_addr.s_addr;
    p->iph.saddr = v->vifc_lcl_addr.s_addr;
    p->iph.version = 4;
    p->iph.ihl = 5;
    p->iph.protocol = IPPROTO_IPIP;
    // Interface 5 becomes "dvmrp5". ipmr_del_tunnel rebuilds the same parameters from the same
    // request, so it addresses the tunnel that was added.
    snprintf(p->name, IFNAMSIZ, "dvmrp%d", v->vifc_vifi);
}

void ipmr_del_tunnel(struct net *net, const struct vifctl *v)
{
    struct ip_tunnel_parm p;
    tunnel_parm(&p, v);
    (void)tunnel_ioctl(net, &p, SIOCDELTUNNEL);
}

// "dvmrp<vifi>" made by the IP-in-IP driver's "tunl0", or null.
struct net_device *ipmr_new_tunnel(struct net *net, const struct vifctl *v)
{
    struct ip_tunnel_parm p;
    tunnel_parm(&p, v);
    if (tunnel_ioctl(net, &p, SIOCADDTUNNEL))
        return nullptr;
    // The driver may have named it: its answer is bounded here.
    p.name[IFNAMSIZ - 1] = '\0';
    struct net_device *dev = __dev_get_by_name(net, p.name);
    if (!dev)
        return nullptr;
    dev->flags |= IFF_MULTICAST;
    if (!vif_dev_prepare(dev)) {
        vif_dev_abandon(dev);
        return nullptr;
    }
    return dev;
}

} // namespace
extern "C" netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev);
namespace {

const struct net_device_ops reg_vif_netdev_ops = {
    .ndo_start_xmit = reg_vif_xmit,
};

// Sets up a device with no link-layer addressing. Its MTU of 1500 - 20 - 8 = 1472 leaves room for
// an outer IP header and 8 more bytes. The destructor frees the device once unregistering
// completes, so code that unregisters it must not free it as well.
void reg_vif_setup(struct net_device *dev)
{
    dev->type = ARPHRD_PIMREG;
    dev->mtu = ETH_DATA_LEN - sizeof(struct iphdr) - 8;
    dev->flags = IFF_NOARP;
    dev->netdev_ops = &reg_vif_netdev_ops;
    dev->destructor = free_netdev;
    // The device belongs to a table of one namespace, so moving it to another is ruled out.
    dev->features |= NETIF_F_NETNS_LOCAL;
}

struct net_device *ipmr_reg_vif(struct net *net, struct mr_table *mrt)
{
    char name[IFNAMSIZ];
    // The default table's device is "pimreg" and that of table 100 is "pimreg100", so that the
    // register devices of several tables can exist side by side in a namespace.
    if (mrt->id == RT_TABLE_DEFAULT)
        strlcpy(name, "pimreg", IFNAMSIZ);
    else
        snprintf(name, IFNAMSIZ, "pimreg%u", mrt->id);
    struct net_device *dev = alloc_netdev(0, name, reg_vif_setup);
    if (!dev)
        return nullptr;
    dev_net_set(dev, net);
    if (register_netdevice(dev)) {
        // Registration failed, so the destructor will not run and the memory is freed by hand.
        // Once registered, the device must go through vif_dev_abandon instead.
        free_netdev(dev);
        return nullptr;
    }
    if (!vif_dev_prepare(dev)) {
        vif_dev_abandon(dev);
        return nullptr;
    }
    return dev;
}

// ---- Upcalls and the unresolved queue ----------------------------------------------------

bool assert_allowed(struct mr_table *mrt, struct mfc_cache *cache, int true_vifi,
                    unsigned long last, unsigned long now)
{
    // The index test comes first because it guards the threshold lookup. With PIM on, an assert
    // may be raised for any known arrival interface; without it, just for one the entry forwards
    // to.
    return true_vifi >= 0 && mrt->mroute_do_assert &&
           (mrt->mroute_do_pim || cache->mfc_un.res.ttls[true_vifi] < 255) &&
           time_after(now, last + ASSERT_INTERVAL);
}

// Runs once the forward hook has let the packet pass. Options are rewritten here, after the output
// route was attached, since recording a route or time depends on the way out.
int ipmr_queue_xmit_finish(struct sk_buff *skb)
{
    struct ip_options *opt = &IPCB(skb)->opt;
    struct net *net = dev_net(skb_dst(skb)->dev);
    IP_INC_STATS_BH(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
    IP_ADD_STATS_BH(net, IPSTATS_MIB_OUTOCTETS, skb->len);
    if (unlikely(opt->optlen))
        ip_forward_options(skb);
    return dst_output(skb);
}

// The outer header of a tunnel VIF.
void ip_encap(struct net *net, struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
    // The old header stays readable after the push, because ipmr_queue_xmit has already made
    // headroom. It becomes the transport header, and its TTL is copied after having been lowered.
    const struct iphdr *old_iph = ip_hdr(skb);
    skb_push(skb, sizeof(struct iphdr));
    skb->transport_header = skb->network_header;
    skb_reset_network_header(skb);
    struct iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = old_iph->tos;
    iph->ttl = old_iph->ttl;
    iph->frag_off = 0;
    iph->daddr = daddr;
    iph->saddr = saddr;
    iph->protocol = IPPROTO_IPIP;
    iph->tot_len = htons((u16)skb->len);
    __ip_select_ident(iph, skb_dst(skb), 0);
    ip_send_check(iph);
    // Clears the inner packet's parsed options: the new outer header is 20 bytes long and has
    // none, and the output path would otherwise act on them.
    memset(&(IPCB(skb)->opt), 0, sizeof(IPCB(skb)->opt));
    hx_reset(skb);
}

} // namespace

extern "C" {

// Sends skb (consumed) out of VIF vifi.
static void ipmr_queue_xmit(struct net *net, struct mr_table *mrt, struct sk_buff *skb, int vifi)
{
    struct vif_device *vif = &mrt->vif_table[vifi];
    // The slot may have been emptied since the entry's thresholds were set, so a missing device
    // simply drops the packet.
    if (!vif->dev)
        goto out_free;

    if (vif->flags & VIFF_REGISTER) {
        // A register interface has no wire behind it. The daemon gets a copy of the whole packet
        // and the original is freed.
        vif->pkt_out++;
        vif->bytes_out += skb->len;
        vif->dev->stats.tx_bytes += skb->len;
        vif->dev->stats.tx_packets++;
        ipmr_cache_report(mrt, skb, (vifi_t)vifi, IGMPMSG_WHOLEPKT);
        goto out_free;
    }

    {
        const struct iphdr *iph = ip_hdr(skb);
        struct flowi4 fl4;
        struct rtable *rt;
        unsigned int encap = 0;
        if (vif->flags & VIFF_TUNNEL) {
            rt = ip_route_output_ports(net, &fl4, nullptr, vif->remote, vif->local, 0, 0,
                                       IPPROTO_IPIP, RT_TOS(iph->tos), vif->link);
            encap = sizeof(struct iphdr);
        } else {
            // The route leads to the group address itself through the interface's device; a tunnel
            // is routed to its remote end instead.
            rt = ip_route_output_ports(net, &fl4, nullptr, iph->daddr, 0, 0, 0, IPPROTO_IPIP,
                                       RT_TOS(iph->tos), vif->link);
        }
        if (IS_ERR(rt))
            goto out_free;
        struct net_device *dev = rt->dst.dev;
        // The outer header counts against the MTU: on a 1500-byte path a 1490-byte packet in a
        // tunnel needs 1510, so with DF set it is dropped. Without DF it goes on and may be
        // fragmented later.
        if (skb->len + encap > dst_mtu(&rt->dst) && (ntohs(iph->frag_off) & IP_DF)) {
            IP_INC_STATS_BH(net, IPSTATS_MIB_FRAGFAILS);
            ip_rt_put(rt);
            goto out_free;
        }
        encap += LL_RESERVED_SPACE(dev) + rt->dst.header_len;
        // Besides making headroom, this gives the packet its own header if clones share it.
        // Without that, lowering the TTL would change the copies bound for other interfaces. The
        // data may move, so the header is fetched again below.
        if (skb_cow(skb, encap)) {
            ip_rt_put(rt);
            goto out_free;
        }
        vif->pkt_out++;
        vif->bytes_out += skb->len;
        skb_dst_drop(skb);
        skb_dst_set(skb, &rt->dst);
        ip_decrease_ttl(ip_hdr(skb));
        if (vif->flags & VIFF_TUNNEL) {
            ip_encap(net, skb, vif->local, vif->remote);
            vif->dev->stats.tx_packets++;
            vif->dev->stats.tx_bytes += skb->len;
        }
        // Should this packet loop back, ip_mr_input sees the flag and delivers it locally at most,
        // which prevents a forwarding loop.
        IPCB(skb)->flags |= IPSKB_FORWARDED;
        HX_HOOK(HXPROTO_IPV4, HX_INET_FORWARD, skb, skb->dev, dev, ipmr_queue_xmit_finish);
        return;
    }

out_free:
    kfree_skb(skb);
}

// Forwards skb by cache; consumed unless local (then the caller delivers
// it). Under RCU and mrt_lock (read).
static void ip_mr_forward(struct net *net, struct mr_table *mrt, struct sk_buff *skb,
                          struct mfc_cache *cache, int local)
{
    // Negative when the arrival device is no interface of this table; each use of it as an index
    // below is guarded against that.
    int true_vifi = ipmr_find_vif(mrt, skb->dev);
    int psend = -1;
    int vif = cache->mfc_parent;
    const __be32 any = htonl(INADDR_ANY);

    cache->mfc_un.res.pkt++;
    cache->mfc_un.res.bytes += skb->len;

    if (vif >= MAXVIFS)
        goto dont_forward;

    // A wildcard-source entry may accept an arrival interface other than its parent, so this test
    // has to come before the wrong-interface check, which would reject the packet.
    if (cache->mfc_origin == any && true_vifi >= 0) {
        // A (*,G) entry takes packets from any VIF of its parent's static
        // tree: the (*,*) entry that reaches the parent, when it also
        // reaches the arrival VIF.
        struct mfc_cache *proxy = ipmr_cache_find_any_parent(mrt, vif);
        if (proxy && proxy->mfc_un.res.ttls[true_vifi] < 255)
            goto forward;
    }

    if (mrt->vif_table[vif].dev != skb->dev) {
        // A packet sent by this host is not an arrival on a wrong link, so it neither counts as
        // one nor raises an assert.
        if (rt_is_output_route(skb_rtable(skb)))
            goto dont_forward;
        cache->mfc_un.res.wrong_if++;
        // Every CPU forwards under the shared lock: the one that moves the
        // time on reports, the others keep the interval.
        unsigned long last = READ_ONCE(cache->mfc_un.res.last_assert), now = jiffies;
        if (assert_allowed(mrt, cache, true_vifi, last, now)) {
            mroute_wrong_vif_pause.reached(cache);
            if (cmpxchg(&cache->mfc_un.res.last_assert, last, now) == last)
                ipmr_cache_report(mrt, skb, (vifi_t)true_vifi, IGMPMSG_WRONGVIF);
        }
        goto dont_forward;
    }

forward:
    mrt->vif_table[vif].pkt_in++;
    mrt->vif_table[vif].bytes_in += skb->len;

    // A (*,*) entry passes traffic up to its parent and does not spread it over the other
    // interfaces. A packet that came from the parent goes nowhere.
    if (cache->mfc_origin == any && cache->mfc_mcastgrp == any) {
        // Toward the upstream only, by the entry's own threshold for it.
        if (true_vifi >= 0 && true_vifi != cache->mfc_parent &&
            ip_hdr(skb)->ttl > cache->mfc_un.res.ttls[cache->mfc_parent])
            psend = cache->mfc_parent;
    } else {
        // Sending lags one step behind, so that the last output can take the original. With
        // outputs 3, 1 and 0, finding 1 sends a clone to 3, finding 0 sends a clone to 1, and the
        // original goes to 0 below. The TTL must be strictly greater: threshold 1 needs a TTL of
        // at least 2. Wildcard-source entries skip the arrival interface.
        for (int ct = cache->mfc_un.res.maxvif - 1; ct >= cache->mfc_un.res.minvif; ct--) {
            if ((cache->mfc_origin != any || ct != true_vifi) &&
                ip_hdr(skb)->ttl > cache->mfc_un.res.ttls[ct]) {
                if (psend != -1) {
                    struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
                    if (skb2)
                        ipmr_queue_xmit(net, mrt, skb2, psend);
                }
                psend = ct;
            }
        }
    }

    if (psend != -1) {
        // The caller still has to deliver a local packet, so even the last output gets a clone. If
        // cloning fails, that output is skipped and delivery goes on.
        if (local) {
            struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
            if (skb2)
                ipmr_queue_xmit(net, mrt, skb2, psend);
        } else {
            ipmr_queue_xmit(net, mrt, skb, psend);
            return;
        }
    }

dont_forward:
    if (!local)
        kfree_skb(skb);
}

} // extern "C"

namespace {

// ---- PIM register messages ----------------------------------------------------------------

// The packet at pimlen past the transport header of a judged register
// message, received again on the register device. 0 when taken, 1 when the
// caller drops it.
int __pim_rcv(struct mr_table *mrt, struct sk_buff *skb, unsigned int pimlen)
{
    auto *encap = (struct iphdr *)(skb_transport_header(skb) + pimlen);
    struct net_device *reg_dev = nullptr;
    read_lock(&mrt_lock);
    if (mrt->mroute_reg_vif_num >= 0)
        reg_dev = mrt->vif_table[mrt->mroute_reg_vif_num].dev;
    // The reference keeps the device in existence after mrt_lock is released, when a concurrent
    // vif_delete could otherwise let it go.
    if (reg_dev)
        dev_hold(reg_dev);
    read_unlock(&mrt_lock);
    if (!reg_dev)
        return 1;

    skb->mac_header = skb->network_header;
    // Moves the start of the data to the inner IP header, dropping the outer IP and register
    // headers.
    skb_pull(skb, (unsigned int)((u8 *)encap - skb->data));
    skb_reset_network_header(skb);
    skb->protocol = htons(ETH_P_IP);
    // Any checksum result held for the packet covered the outer message, so the inner packet has
    // to be verified afresh.
    skb->ip_summed = CHECKSUM_NONE;
    bool xnet = !net_eq(dev_net(skb->dev), dev_net(reg_dev));
    skb->dev = reg_dev;
    skb_scrub_packet(skb, xnet);
    reg_dev->stats.rx_packets++;
    // Counted before netif_rx, which takes the packet; it must not be touched afterwards.
    reg_dev->stats.rx_bytes += skb->len;
    netif_rx(skb);
    dev_put(reg_dev);
    return 0;
}

unsigned int transport_len(const struct sk_buff *skb)
{
    // With 60 bytes of data and the transport header 20 past their start, this gives 40; if the
    // data already begins at the transport header, the full length.
    return skb->len - (unsigned int)(skb_transport_header(skb) - skb->data);
}

} // namespace

extern "C" {

extern const struct net_protocol pim_protocol = {
    .handler = pim_rcv,
    .netns_ok = 1,
};

} // extern "C"

namespace {

// ---- The daemon's socket options -------------------------------------------------------------

bool is_control_socket(struct mr_table *mrt, struct sock *sk)
{
    // The pointer is compared and never followed, so no read section is needed. Without the mutex
    // the answer may be out of date at once.
    return sk == rcu_access_pointer(mrt->mroute_sk);
}

// The control socket acts on its table; any other socket needs the
// capability, asked at most once. The options that change the table ask
// again under the routing-netlink mutex: the socket that passed as the
// control socket may have been replaced since, and must not then act as a
// privileged one (a static VIF or entry would outlive it).
struct access_check {
    struct sock *sk;
    // Holds -1 until the capability has been asked for, then the answer. Being the control socket
    // is tested afresh on each call, because that can change between two calls.
    int admin = -1;
    bool may_change(struct mr_table *mrt)
    {
        if (is_control_socket(mrt, sk))
            return true;
        if (admin < 0)
            admin = ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN);
        return admin;
    }
};

// The socket's table is looked up again under the mutex: a switch by
// another thread of the socket may have come in before it.
int mrt_init(struct net *net, struct sock *sk)
{
    rtnl_lock();
    struct mr_table *mrt = sock_table(sk);
    int ret = -EADDRINUSE;
    if (!mrt) {
        ret = -ENOENT;
    } else if (!rtnl_deref(mrt->mroute_sk)) {
        // The destructor is registered before the pointer is set, so a table is not left with a
        // control socket whose departure goes unnoticed. If registration fails, the table stays
        // free and its error is returned.
        ret = ip_ra_control(sk, 1, mrtsock_destruct);
        if (ret == 0) {
            rcu_assign_pointer(mrt->mroute_sk, sk);
            all_mc_forwarding_change(net, 1);
        }
    }
    rtnl_unlock();
    return ret;
}

int read_int(user_ptr<char> optval, unsigned int optlen, int *val)
{
    if (optlen != sizeof(int))
        return -EINVAL;
    if (get_user(*val, user_ptr_cast<int>(optval)))
        return -EFAULT;
    return 0;
}

} // namespace

extern "C" {

struct mr_table *ipmr_get_table(struct net *net, u32 id)
{
    // The caller must be in an RCU read section or hold the routing-netlink mutex.
    struct mr_table *mrt;
    list_for_each_entry_rcu(mrt, &net->ipv4.mr_tables, list) {
        if (mrt->id == id)
            return mrt;
    }
    return nullptr;
}

int ipmr_fib_lookup(struct net *net, struct flowi4 *flp4, struct mr_table **mrt)
{
    struct ipmr_result res = {};
    struct fib_lookup_arg arg = {};
    arg.result = &res;
    arg.flags = FIB_LOOKUP_NOREF;
    // The output is written just on success, so callers must check the result before they use the
    // table.
    int err = fib_rules_lookup(net->ipv4.mr_rules_ops, flowi4_to_flowi(flp4), 0, &arg);
    if (err < 0)
        return err;
    *mrt = res.mrt;
    return 0;
}

// Under the routing-netlink mutex; the table if it exists already.
struct mr_table *ipmr_new_table(struct net *net, u32 id)
{
    struct mr_table *mrt = ipmr_get_table(net, id);
    if (mrt)
        return mrt;
    mrt = (struct mr_table *)kzalloc(sizeof(*mrt), GFP_KERNEL);
    if (!mrt)
        return nullptr;
    mrt->net = net;
    mrt->id = id;
    INIT_LIST_HEAD(&mrt->mfc_unres_queue);
    for (struct list_head &line : mrt->mfc_cache_array)
        INIT_LIST_HEAD(&line);
    setup_timer(&mrt->ipmr_expire_timer, ipmr_expire_process, (unsigned long)mrt);
    // Interface 0 may be the register interface, so the zero left by the allocation would not mean
    // "none".
    mrt->mroute_reg_vif_num = -1;
    // Readers can find the table as soon as it is linked, so its lists, timer and register index
    // have to be set up before this.
    list_add_tail_rcu(&mrt->list, &net->ipv4.mr_tables);
    return mrt;
}

void ipmr_free_table(struct mr_table *mrt)
{
    // The handler works on this table, so it has to be stopped before the memory goes. Callers
    // unlink the table first and hold the routing-netlink mutex, which the clean-up of devices
    // needs.
    del_timer_sync(&mrt->ipmr_expire_timer);
    // Static VIFs and entries too: nothing else would ever free them.
    mroute_clean_tables(mrt, true);
    kfree(mrt);
}

int ipmr_find_vif(struct mr_table *mrt, struct net_device *dev)
{
    int ct;
    // Scans from the top, so a device used by several slots yields the highest of them, and -1
    // means none. Callers that act on the slot hold mrt_lock, without which it may change hands.
    for (ct = mrt->maxvif - 1; ct >= 0; ct--) {
        if (mrt->vif_table[ct].dev == dev)
            break;
    }
    return ct;
}

int vif_add(struct net *net, struct mr_table *mrt, struct vifctl *vifc, int mrtsock)
{
    int vifi = vifc->vifc_vifi;
    if (vifi >= MAXVIFS)
        return -ENFILE;
    struct vif_device *v = &mrt->vif_table[vifi];
    if (VIF_EXISTS(mrt, vifi))
        return -EADDRINUSE;

    struct net_device *dev;
    int err;
    // The flags are matched as a whole, so combinations are refused. Each branch that goes on
    // leaves dev with one reference and its all-multicast count raised; later failures must give
    // back both.
    switch (vifc->vifc_flags) {
    case VIFF_REGISTER:
        if (mrt->mroute_reg_vif_num >= 0)
            return -EADDRINUSE;
        dev = ipmr_reg_vif(net, mrt);
        if (!dev)
            return -ENOBUFS;
        err = dev_set_allmulti(dev, 1);
        if (err) {
            unregister_netdevice(dev);
            dev_put(dev);
            return err;
        }
        break;
    case VIFF_TUNNEL:
        dev = ipmr_new_tunnel(net, vifc);
        if (!dev)
            return -ENOBUFS;
        err = dev_set_allmulti(dev, 1);
        if (err) {
            ipmr_del_tunnel(net, vifc);
            dev_put(dev);
            return err;
        }
        break;
    case VIFF_USE_IFINDEX:
    case 0:
        if (vifc->vifc_flags == VIFF_USE_IFINDEX) {
            dev = dev_get_by_index(net, vifc->vifc_lcl_ifindex);
            // A device without IPv4 state cannot carry the forwarding setting. The reference taken
            // by the index lookup is returned here.
            if (dev && !__in_dev_get_rtnl(dev)) {
                dev_put(dev);
                return -EADDRNOTAVAIL;
            }
        } else {
            dev = ip_dev_find(net, vifc->vifc_lcl_addr.s_addr);
        }
        if (!dev)
            return -EADDRNOTAVAIL;
        err = dev_set_allmulti(dev, 1);
        if (err) {
            dev_put(dev);
            return err;
        }
        break;
    default:
        return -EINVAL;
    }

    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev) {
        // Undone whole: the count raised above, the device made for it.
        dev_set_allmulti(dev, -1);
        if (vifc->vifc_flags & (VIFF_TUNNEL | VIFF_REGISTER))
            unregister_netdevice(dev);
        dev_put(dev);
        return -EADDRNOTAVAIL;
    }
    mc_forwarding_change(dev, in_dev, 1);

    // The fields are filled in without mrt_lock, because forwarding ignores a slot whose device is
    // null. The device is therefore stored last, below.
    v->rate_limit = vifc->vifc_rate_limit;
    v->local = vifc->vifc_lcl_addr.s_addr;
    v->remote = vifc->vifc_rmt_addr.s_addr;
    v->flags = vifc->vifc_flags;
    // Interfaces added by a socket other than the control socket are static and survive the
    // daemon's exit.
    if (!mrtsock)
        v->flags |= VIFF_STATIC;
    v->threshold = vifc->vifc_threshold;
    v->bytes_in = v->bytes_out = 0;
    v->pkt_in = v->pkt_out = 0;
    v->link = dev->ifindex;
    if (v->flags & (VIFF_TUNNEL | VIFF_REGISTER))
        v->link = dev->iflink;

    // Makes the slot visible to forwarders together with the register index and the upper bound,
    // so they see no half-made state.
    write_lock_bh(&mrt_lock);
    v->dev = dev;
    if (v->flags & VIFF_REGISTER)
        mrt->mroute_reg_vif_num = vifi;
    if (vifi + 1 > mrt->maxvif)
        mrt->maxvif = vifi + 1;
    write_unlock_bh(&mrt_lock);
    return 0;
}

int vif_delete(struct mr_table *mrt, int vifi, int notify, struct list_head *head)
{
    if (vifi < 0 || vifi >= mrt->maxvif)
        return -EADDRNOTAVAIL;
    struct vif_device *v = &mrt->vif_table[vifi];

    write_lock_bh(&mrt_lock);
    // The device is taken out under the write lock. Once that is released, no forwarder is still
    // using the slot, and the slower undoing below can run without it.
    struct net_device *dev = v->dev;
    v->dev = nullptr;
    if (!dev) {
        write_unlock_bh(&mrt_lock);
        return -EADDRNOTAVAIL;
    }
    if (vifi == mrt->mroute_reg_vif_num)
        mrt->mroute_reg_vif_num = -1;
    if (vifi + 1 == mrt->maxvif) {
        int tmp;
        // Finds the highest slot still in use. With 0 and 2 present, deleting 2 passes the empty
        // slot 1, stops at 0 and sets maxvif to 1; when none is left, tmp ends at -1 and maxvif at
        // 0.
        for (tmp = vifi - 1; tmp >= 0; tmp--) {
            if (VIF_EXISTS(mrt, tmp))
                break;
        }
        mrt->maxvif = tmp + 1;
    }
    write_unlock_bh(&mrt_lock);

    dev_set_allmulti(dev, -1);
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (in_dev)
        mc_forwarding_change(dev, in_dev, -1);
    // With notify set the device is already being unregistered, and doing so again must be
    // avoided. Otherwise devices created for the interface go with it, while ordinary ones are
    // just released.
    if ((v->flags & (VIFF_TUNNEL | VIFF_REGISTER)) && !notify)
        unregister_netdevice_queue(dev, head);
    dev_put(dev);
    return 0;
}

struct mfc_cache *ipmr_cache_find(struct mr_table *mrt, __be32 origin, __be32 mcastgrp)
{
    int line = MFC_HASH(mcastgrp, origin);
    struct mfc_cache *c;
    list_for_each_entry_rcu(c, &mrt->mfc_cache_array[line], list) {
        if (c->mfc_origin == origin && c->mfc_mcastgrp == mcastgrp)
            return c;
    }
    return nullptr;
}

struct mfc_cache *ipmr_cache_find_any(struct mr_table *mrt, __be32 mcastgrp, int vifi)
{
    // Guards the threshold arrays, which are indexed by vifi below and in
    // ipmr_cache_find_any_parent.
    if (vifi < 0 || vifi >= MAXVIFS)
        return nullptr;
    if (mcastgrp != htonl(INADDR_ANY)) {
        int line = MFC_HASH(mcastgrp, htonl(INADDR_ANY));
        struct mfc_cache *c;
        list_for_each_entry_rcu(c, &mrt->mfc_cache_array[line], list) {
            if (c->mfc_origin != htonl(INADDR_ANY) || c->mfc_mcastgrp != mcastgrp)
                continue;
            if (c->mfc_un.res.ttls[vifi] < 255)
                return c;
            // The parent may be reached through the (*,*) entry.
            if (c->mfc_parent < MAXVIFS) {
                struct mfc_cache *proxy = ipmr_cache_find_any_parent(mrt, c->mfc_parent);
                if (proxy && proxy->mfc_un.res.ttls[vifi] < 255)
                    return c;
            }
        }
    }
    // A (*,G) entry is preferred; the (*,*) entry is used when none for the group covers this
    // interface.
    return ipmr_cache_find_any_parent(mrt, vifi);
}

// Builds a message for the daemon and queues it on the control socket. The caller keeps pkt in all
// cases and must free or queue it itself. Negative results mean that the daemon was not told,
// which ipmr_cache_unresolved relies on to avoid queueing packets nobody will resolve.
int ipmr_cache_report(struct mr_table *mrt, struct sk_buff *pkt, vifi_t vifi, int assert)
{
    struct sk_buff *skb;
    if (assert == IGMPMSG_WHOLEPKT)
        skb = skb_realloc_headroom(pkt, sizeof(struct iphdr));
    else
        skb = alloc_skb(128, GFP_ATOMIC);
    if (!skb)
        return -ENOBUFS;

    if (assert == IGMPMSG_WHOLEPKT) {
        // The packet whole, behind a copy of its own header as the message.
        skb_push(skb, sizeof(struct iphdr));
        skb_reset_network_header(skb);
        skb_reset_transport_header(skb);
        // The message lies over the copied IP header, so its type, zero byte and interface number
        // replace header bytes while the addresses stay readable.
        auto *msg = (struct igmpmsg *)skb_network_header(skb);
        memcpy(msg, skb_network_header(pkt), sizeof(struct iphdr));
        msg->im_msgtype = IGMPMSG_WHOLEPKT;
        msg->im_mbz = 0;
        msg->im_vif = (unsigned char)mrt->mroute_reg_vif_num;
        ip_hdr(skb)->ihl = sizeof(struct iphdr) >> 2;
        // A 100-byte packet is announced as 120, for the extra copy of the header; ihl is 5
        // because that copy carries no options.
        ip_hdr(skb)->tot_len = htons((u16)(ntohs(ip_hdr(pkt)->tot_len) + sizeof(struct iphdr)));
    } else {
        // The packet's header with its options, then an IGMP-style header.
        unsigned int ihl = ip_hdr(pkt)->ihl * 4U;
        // Bounds the copy: a header has 20 to 60 bytes, and with the 8-byte header added after it
        // the message fits the 128 bytes allocated.
        if (ihl < sizeof(struct iphdr) || ihl > 60) {
            kfree_skb(skb);
            return -EINVAL;
        }
        skb_reset_network_header(skb);
        skb_put(skb, ihl);
        memcpy(skb->data, skb_network_header(pkt), ihl);
        // Zeroes a byte the message shares with the header. The daemon can tell by it that this is
        // a notice from the kernel and no received IGMP packet.
        ip_hdr(skb)->protocol = 0;
        auto *msg = (struct igmpmsg *)skb_network_header(skb);
        msg->im_vif = (unsigned char)vifi;
        if (skb_dst(pkt))
            skb_dst_set(skb, dst_clone(skb_dst(pkt)));
        auto *igmp = (struct igmphdr *)skb_put(skb, sizeof(struct igmphdr));
        igmp->type = (u8)assert;
        msg->im_msgtype = (unsigned char)assert;
        igmp->code = 0;
        igmp->csum = 0;
        igmp->group = 0;
        ip_hdr(skb)->tot_len = htons((u16)skb->len);
        skb->transport_header = skb->network_header + ihl;
    }

    // Keeps the socket valid while the message is queued, even if the daemon is leaving at the
    // same time.
    rcu_read_lock();
    struct sock *mroute_sk = rcu_dereference(mrt->mroute_sk);
    if (!mroute_sk) {
        rcu_read_unlock();
        kfree_skb(skb);
        return -EINVAL;
    }
    int ret = sock_queue_rcv_skb(mroute_sk, skb);
    rcu_read_unlock();
    if (ret < 0) {
        net_warn_ratelimited("mroute: pending queue full, dropping entries\n");
        kfree_skb(skb);
    }
    return ret;
}

// Consumes skb on each path: it is queued, or it is freed with an error returned. Just the first
// packet of a source and group asks the daemon; later ones join the same entry until it is full.
int ipmr_cache_unresolved(struct mr_table *mrt, vifi_t vifi, struct sk_buff *skb)
{
    const struct iphdr *iph = ip_hdr(skb);
    int err;
    bool found = false;
    struct mfc_cache *c;

    // The packet may wait past the read section its route came from.
    skb_dst_force(skb);

    spin_lock_bh(&mfc_unres_lock);
    list_for_each_entry(c, &mrt->mfc_unres_queue, list) {
        if (c->mfc_mcastgrp == iph->daddr && c->mfc_origin == iph->saddr) {
            found = true;
            break;
        }
    }
    if (!found) {
        // The limit on entries keeps traffic to many unknown groups from using up memory while the
        // daemon is slow or silent.
        if (atomic_read(&mrt->cache_resolve_queue_len) >= MFC_UNRES_MAX ||
            (c = ipmr_cache_alloc_unres()) == nullptr) {
            spin_unlock_bh(&mfc_unres_lock);
            kfree_skb(skb);
            return -ENOBUFS;
        }
        c->mfc_origin = iph->saddr;
        c->mfc_mcastgrp = iph->daddr;
        // Asked before the entry is linked, so that a failed report leaves nothing to undo but the
        // entry itself.
        err = ipmr_cache_report(mrt, skb, vifi, IGMPMSG_NOCACHE);
        if (err < 0) {
            spin_unlock_bh(&mfc_unres_lock);
            ipmr_cache_free(c);
            kfree_skb(skb);
            return err;
        }
        atomic_inc(&mrt->cache_resolve_queue_len);
        list_add(&c->list, &mrt->mfc_unres_queue);
        mroute_netlink_event(mrt, c, RTM_NEWROUTE);
        // The timer is started just for the first waiting entry. Lifetimes are equal, so later
        // entries cannot expire before it, and ipmr_expire_process sets the timer again for them.
        if (atomic_read(&mrt->cache_resolve_queue_len) == 1)
            mod_timer(&mrt->ipmr_expire_timer, c->mfc_un.unres.expires);
    }

    if (skb_queue_len(&c->mfc_un.unres.unresolved) >= MFC_UNRES_QLEN) {
        kfree_skb(skb);
        err = -ENOBUFS;
    } else {
        skb_queue_tail(&c->mfc_un.unres.unresolved, skb);
        err = 0;
    }
    spin_unlock_bh(&mfc_unres_lock);
    return err;
}

void ipmr_expire_process(unsigned long arg)
{
    auto *mrt = (struct mr_table *)arg;
    // The handler does not spin on a busy lock; it tries again a tenth of a second later.
    if (!spin_trylock(&mfc_unres_lock)) {
        mod_timer(&mrt->ipmr_expire_timer, jiffies + HZ / 10);
        return;
    }
    if (!list_empty(&mrt->mfc_unres_queue)) {
        unsigned long now = jiffies;
        unsigned long expires = UNRES_LIFETIME;
        struct mfc_cache *c, *next;
        list_for_each_entry_safe(c, next, &mrt->mfc_unres_queue, list) {
            // Finds the nearest expiry among those that stay. With one entry queued at 0 s and
            // another at 4 s, the run at 10 s removes the first, since an expiry equal to now is
            // due, and sets the timer 6 s ahead for the second.
            if (time_after(c->mfc_un.unres.expires, now)) {
                unsigned long interval = c->mfc_un.unres.expires - now;
                if (interval < expires)
                    expires = interval;
                continue;
            }
            list_del(&c->list);
            mroute_netlink_event(mrt, c, RTM_DELROUTE);
            ipmr_destroy_unres(mrt, c);
        }
        if (!list_empty(&mrt->mfc_unres_queue))
            mod_timer(&mrt->ipmr_expire_timer, jiffies + expires);
    }
    spin_unlock(&mfc_unres_lock);
}

// Runs under the routing-netlink mutex, which keeps other writers off the list. A parent of -1
// matches any entry of the source and group; the proxy options pass a real one, as several
// wildcard entries may differ by parent alone.
int ipmr_mfc_delete(struct mr_table *mrt, struct mfcctl *mfc, int parent)
{
    int line = MFC_HASH(mfc->mfcc_mcastgrp.s_addr, mfc->mfcc_origin.s_addr);
    struct mfc_cache *c;
    list_for_each_entry(c, &mrt->mfc_cache_array[line], list) {
        if (c->mfc_origin == mfc->mfcc_origin.s_addr &&
            c->mfc_mcastgrp == mfc->mfcc_mcastgrp.s_addr &&
            (parent == -1 || parent == c->mfc_parent)) {
            list_del_rcu(&c->list);
            mroute_netlink_event(mrt, c, RTM_DELROUTE);
            ipmr_cache_free(c);
            return 0;
        }
    }
    return -ENOENT;
}

int ipmr_mfc_add(struct net *net, struct mr_table *mrt, struct mfcctl *mfc, int mrtsock,
                 int parent)
{
    if (mfc->mfcc_parent >= MAXVIFS)
        return -ENFILE;
    int line = MFC_HASH(mfc->mfcc_mcastgrp.s_addr, mfc->mfcc_origin.s_addr);
    struct mfc_cache *c;
    list_for_each_entry(c, &mrt->mfc_cache_array[line], list) {
        if (c->mfc_origin == mfc->mfcc_origin.s_addr &&
            c->mfc_mcastgrp == mfc->mfcc_mcastgrp.s_addr &&
            (parent == -1 || parent == c->mfc_parent)) {
            // Forwarders read the parent and thresholds under the read lock, so the write lock
            // keeps them from seeing a mixture of old and new. The entry's counters carry on.
            write_lock_bh(&mrt_lock);
            c->mfc_parent = mfc->mfcc_parent;
            ipmr_update_thresholds(mrt, c, mfc->mfcc_ttls);
            // A change by another socket makes the entry static; a later change by the daemon does
            // not take that back.
            if (!mrtsock)
                c->mfc_flags |= MFC_STATIC;
            write_unlock_bh(&mrt_lock);
            mroute_netlink_event(mrt, c, RTM_NEWROUTE);
            return 0;
        }
    }

    // Checked for new entries just here. The zero address is let through because it is the group
    // of a (*,*) entry.
    if (mfc->mfcc_mcastgrp.s_addr != htonl(INADDR_ANY) &&
        !ipv4_is_multicast(mfc->mfcc_mcastgrp.s_addr))
        return -EINVAL;
    c = ipmr_cache_alloc(GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    c->mfc_origin = mfc->mfcc_origin.s_addr;
    c->mfc_mcastgrp = mfc->mfcc_mcastgrp.s_addr;
    c->mfc_parent = mfc->mfcc_parent;
    ipmr_update_thresholds(mrt, c, mfc->mfcc_ttls);
    if (!mrtsock)
        c->mfc_flags |= MFC_STATIC;
    // Linked before the waiting packets are sought, so packets arriving from now on find the entry
    // instead of joining the queue. Its thresholds must be complete by this point.
    list_add_rcu(&c->list, &mrt->mfc_cache_array[line]);

    // The packets that waited for this entry go now.
    struct mfc_cache *uc;
    bool found = false;
    spin_lock_bh(&mfc_unres_lock);
    list_for_each_entry(uc, &mrt->mfc_unres_queue, list) {
        if (uc->mfc_origin == c->mfc_origin && uc->mfc_mcastgrp == c->mfc_mcastgrp) {
            list_del(&uc->list);
            atomic_dec(&mrt->cache_resolve_queue_len);
            found = true;
            break;
        }
    }
    // No entry is left to expire, so the timer would run for nothing.
    if (list_empty(&mrt->mfc_unres_queue))
        del_timer(&mrt->ipmr_expire_timer);
    spin_unlock_bh(&mfc_unres_lock);
    if (found) {
        // Done after mfc_unres_lock is released, because forwarding the packets takes mrt_lock and
        // may send them out at once.
        ipmr_cache_resolve(net, mrt, uc, c);
        ipmr_cache_free(uc);
    }
    mroute_netlink_event(mrt, c, RTM_NEWROUTE);
    return 0;
}

// Removes interfaces, entries and waiting packets, in that order. With all false, static
// interfaces and entries stay, but the unresolved queue is emptied regardless, since no daemon
// remains to answer. The caller holds the routing-netlink mutex.
void mroute_clean_tables(struct mr_table *mrt, bool all)
{
    LIST_HEAD(list);
    for (int i = 0; i < mrt->maxvif; i++) {
        if (!all && (mrt->vif_table[i].flags & VIFF_STATIC))
            continue;
        vif_delete(mrt, i, 0, &list);
    }
    // The devices made for interfaces were collected in the loop and are unregistered together,
    // which costs less than one at a time.
    unregister_netdevice_many(&list);

    for (struct list_head &line : mrt->mfc_cache_array) {
        struct mfc_cache *c, *next;
        list_for_each_entry_safe(c, next, &line, list) {
            if (!all && (c->mfc_flags & MFC_STATIC))
                continue;
            list_del_rcu(&c->list);
            mroute_netlink_event(mrt, c, RTM_DELROUTE);
            ipmr_cache_free(c);
        }
    }

    if (atomic_read(&mrt->cache_resolve_queue_len) != 0) {
        spin_lock_bh(&mfc_unres_lock);
        struct mfc_cache *c, *next;
        list_for_each_entry_safe(c, next, &mrt->mfc_unres_queue, list) {
            list_del(&c->list);
            mroute_netlink_event(mrt, c, RTM_DELROUTE);
            ipmr_destroy_unres(mrt, c);
        }
        spin_unlock_bh(&mfc_unres_lock);
    }
}

void mrtsock_destruct(struct sock *sk)
{
    // Runs when the control socket leaves the router-alert chain, by MRT_DONE or by closing. It
    // takes the mutex itself, so whoever triggers it must not hold it.
    struct net *net = sock_net(sk);
    rtnl_lock();
    struct mr_table *mrt;
    list_for_each_entry(mrt, &net->ipv4.mr_tables, list) {
        if (sk != rtnl_deref(mrt->mroute_sk))
            continue;
        all_mc_forwarding_change(net, -1);
        // Cleared before the clean-up, so reports no longer reach the departing socket and a later
        // mrt_init finds the table free.
        RCU_INIT_POINTER(mrt->mroute_sk, nullptr);
        mroute_clean_tables(mrt, false);
    }
    rtnl_unlock();
}

int ip_mroute_setsockopt(struct sock *sk, int optname, user_ptr<char> optval, unsigned int optlen)
{
    struct net *net = sock_net(sk);
    if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num != IPPROTO_IGMP)
        return -EOPNOTSUPP;
    struct mr_table *mrt = sock_table(sk);
    if (!mrt)
        return -ENOENT;
    access_check access = { sk };
    if (optname != MRT_INIT && !access.may_change(mrt))
        return -EACCES;
    mroute_option_checked_pause.reached(sk);

    int val, ret;
    switch (optname) {
    case MRT_INIT:
        if (optlen != sizeof(int))
            return -EINVAL;
        return mrt_init(net, sk);
    case MRT_DONE:
        if (!is_control_socket(mrt, sk))
            return -EACCES;
        // Leaving the chain runs mrtsock_destruct, which takes the mutex.
        return ip_ra_control(sk, 0, nullptr);
    case MRT_ADD_VIF:
    case MRT_DEL_VIF: {
        struct vifctl vif;
        if (optlen != sizeof(vif))
            return -EINVAL;
        if (copy_from_user(&vif, optval, sizeof(vif)))
            return -EFAULT;
        if (vif.vifc_vifi >= MAXVIFS)
            return -ENFILE;
        rtnl_lock();
        if (!access.may_change(mrt))
            ret = -EACCES;
        else if (optname == MRT_ADD_VIF)
            ret = vif_add(net, mrt, &vif, is_control_socket(mrt, sk));
        else
            ret = vif_delete(mrt, vif.vifc_vifi, 0, nullptr);
        rtnl_unlock();
        return ret;
    }
    case MRT_ADD_MFC:
    case MRT_DEL_MFC:
    case MRT_ADD_MFC_PROXY:
    case MRT_DEL_MFC_PROXY: {
        struct mfcctl mfc;
        if (optlen != sizeof(mfc))
            return -EINVAL;
        if (copy_from_user(&mfc, optval, sizeof(mfc)))
            return -EFAULT;
        int parent = -1;
        // The plain options act on the entry whatever its parent; the proxy variants also require
        // the parent to match.
        if (optname == MRT_ADD_MFC_PROXY || optname == MRT_DEL_MFC_PROXY)
            parent = mfc.mfcc_parent;
        rtnl_lock();
        if (!access.may_change(mrt))
            ret = -EACCES;
        else if (optname == MRT_DEL_MFC || optname == MRT_DEL_MFC_PROXY)
            ret = ipmr_mfc_delete(mrt, &mfc, parent);
        else
            ret = ipmr_mfc_add(net, mrt, &mfc, is_control_socket(mrt, sk), parent);
        rtnl_unlock();
        return ret;
    }
    case MRT_ASSERT:
        if ((ret = read_int(optval, optlen, &val)) != 0)
            return ret;
        // Under the mutex too, to be asked again: a socket that has lost
        // control must not turn the next daemon's asserts.
        rtnl_lock();
        ret = access.may_change(mrt) ? 0 : -EACCES;
        if (!ret)
            mrt->mroute_do_assert = val != 0;
        rtnl_unlock();
        return ret;
    case MRT_PIM:
        if ((ret = read_int(optval, optlen, &val)) != 0)
            return ret;
        rtnl_lock();
        if (!access.may_change(mrt)) {
            rtnl_unlock();
            return -EACCES;
        }
        // Asserts follow PIM just when PIM changes. If the daemon turns PIM on and then asserts
        // off, setting PIM on again leaves asserts off.
        if ((val != 0) != mrt->mroute_do_pim) {
            mrt->mroute_do_pim = val != 0;
            mrt->mroute_do_assert = val != 0;
        }
        rtnl_unlock();
        return 0;
    case MRT_TABLE: {
        if ((ret = read_int(optval, optlen, &val)) != 0)
            return ret;
        u32 id = (u32)val;
        // Keeps the register device's name within IFNAMSIZ: "pimreg" and at most 9 digits make 15
        // characters, leaving one byte for the terminator.
        if (id != RT_TABLE_DEFAULT && id >= 1000000000)
            return -EINVAL;
        rtnl_lock();
        ret = 0;
        // The table the socket names now, as for MRT_INIT.
        mrt = sock_table(sk);
        // A control socket may not move to another table, as it would then no longer be recognised
        // as the controller of the one it holds.
        if (mrt && is_control_socket(mrt, sk))
            ret = -EBUSY;
        else if (mrt && !access.may_change(mrt))
            ret = -EACCES;
        else if (id != 0 && !ipmr_new_table(net, id))
            ret = -ENOMEM;
        else
            raw_sk(sk)->ipmr_table = id;    // 0: the default table, no table 0
        rtnl_unlock();
        return ret;
    }
    default:
        return -ENOPROTOOPT;
    }
}

int ip_mroute_getsockopt(struct sock *sk, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
    if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num != IPPROTO_IGMP)
        return -EOPNOTSUPP;
    struct mr_table *mrt = sock_table(sk);
    if (!mrt)
        return -ENOENT;
    if (optname != MRT_VERSION && optname != MRT_PIM && optname != MRT_ASSERT)
        return -ENOPROTOOPT;
    int olr;
    if (get_user(olr, optlen))
        return -EFAULT;
    // Compared as unsigned, so a negative length such as -1 becomes 4 and a short buffer gets just
    // the first bytes. The length actually used is written back.
    olr = (int)min_t(unsigned int, (unsigned int)olr, sizeof(int));
    if (put_user(olr, optlen))
        return -EFAULT;
    int val;
    if (optname == MRT_VERSION)
        val = 0x0305;
    else if (optname == MRT_PIM)
        val = mrt->mroute_do_pim;
    else
        val = mrt->mroute_do_assert;
    if (copy_to_user(optval, &val, (unsigned long)olr))
        return -EFAULT;
    return 0;
}

int ipmr_ioctl(struct sock *sk, int cmd, user_ptr<void> arg)
{
    if (cmd != SIOCGETVIFCNT && cmd != SIOCGETSGCNT)
        return -ENOIOCTLCMD;
    struct mr_table *mrt = sock_table(sk);
    if (!mrt)
        return -ENOENT;

    if (cmd == SIOCGETVIFCNT) {
        struct sioc_vif_req vr;
        if (copy_from_user(&vr, arg, sizeof(vr)))
            return -EFAULT;
        // The counters are copied under the lock and passed to user space after its release, since
        // that copy may fault and sleep.
        read_lock(&mrt_lock);
        if (vr.vifi >= mrt->maxvif) {
            read_unlock(&mrt_lock);
            return -EINVAL;
        }
        struct vif_device *vif = &mrt->vif_table[vr.vifi];
        if (!VIF_EXISTS(mrt, vr.vifi)) {
            read_unlock(&mrt_lock);
            return -EADDRNOTAVAIL;
        }
        vr.icount = vif->pkt_in;
        vr.ocount = vif->pkt_out;
        vr.ibytes = vif->bytes_in;
        vr.obytes = vif->bytes_out;
        read_unlock(&mrt_lock);
        return copy_to_user(arg, &vr, sizeof(vr)) ? -EFAULT : 0;
    }

    struct sioc_sg_req sr;
    if (copy_from_user(&sr, arg, sizeof(sr)))
        return -EFAULT;
    // The entry may be freed once the read section ends, so its counters are copied out before
    // that.
    rcu_read_lock();
    struct mfc_cache *c = ipmr_cache_find(mrt, sr.src.s_addr, sr.grp.s_addr);
    if (!c) {
        rcu_read_unlock();
        return -EADDRNOTAVAIL;
    }
    sr.pktcnt = c->mfc_un.res.pkt;
    sr.bytecnt = c->mfc_un.res.bytes;
    sr.wrong_if = c->mfc_un.res.wrong_if;
    rcu_read_unlock();
    return copy_to_user(arg, &sr, sizeof(sr)) ? -EFAULT : 0;
}

// Takes the packet over on each path. A local packet is both forwarded and delivered to this host,
// so its forwarding works on clones. Errors are returned for the caller's information; the packet
// is already gone by then.
int ip_mr_input(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    int local = skb_rtable(skb)->rt_flags & ROUTE_F_LOCAL;
    struct mr_table *mrt;

    // Forwarded once already (looped back): local delivery only.
    if (IPCB(skb)->flags & IPSKB_FORWARDED) {
        if (local)
            return ip_local_deliver(skb);
        kfree_skb(skb);
        return 0;
    }

    int err = ipmr_rt_fib_lookup(net, skb, &mrt);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }

    rcu_read_lock();
    if (!local) {
        if (IPCB(skb)->opt.router_alert) {
            // A true result means that a router-alert listener has taken the packet, so it must
            // not be used again.
            if (ip_call_ra_chain(skb)) {
                rcu_read_unlock();
                return 0;
            }
        } else if (ip_hdr(skb)->protocol == IPPROTO_IGMP) {
            // The daemon hears the IGMP of the links it routes between.
            struct sock *mroute_sk = rcu_dereference(mrt->mroute_sk);
            if (mroute_sk) {
                raw_rcv(mroute_sk, skb);
                rcu_read_unlock();
                return 0;
            }
        }
    }

    // An exact source and group match comes first; wildcard entries are tried only when the packet
    // arrived on an interface of the table.
    struct mfc_cache *cache = ipmr_cache_find(mrt, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr);
    if (!cache) {
        int vif = ipmr_find_vif(mrt, skb->dev);
        if (vif >= 0)
            cache = ipmr_cache_find_any(mrt, ip_hdr(skb)->daddr, vif);
    }

    if (!cache) {
        if (local) {
            // Cloned before delivery, because delivery consumes the original. If the clone fails,
            // the host has still received the packet, but nothing is left to queue.
            struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
            ip_local_deliver(skb);
            if (!skb2) {
                rcu_read_unlock();
                return -ENOBUFS;
            }
            skb = skb2;
        }
        // The lock is held from finding the interface until the packet is queued. A device that is
        // going away is removed from its slot under the write lock, so a later
        // ipmr_purge_unres_dev sees each packet queued for it.
        read_lock(&mrt_lock);
        int vif = ipmr_find_vif(mrt, skb->dev);
        if (vif >= 0) {
            int err2 = ipmr_cache_unresolved(mrt, (vifi_t)vif, skb);
            read_unlock(&mrt_lock);
            rcu_read_unlock();
            return err2;
        }
        read_unlock(&mrt_lock);
        rcu_read_unlock();
        kfree_skb(skb);
        return -ENODEV;
    }

    read_lock(&mrt_lock);
    ip_mr_forward(net, mrt, skb, cache, local);
    read_unlock(&mrt_lock);
    rcu_read_unlock();
    if (local)
        return ip_local_deliver(skb);
    return 0;
}
EXPORT_SYMBOL(ip_mr_input);

// Hands the register message at OFF (negative: malformed) in to its
// table's register device; a version-1 message only where the table's
// daemon asked for them.
static int pim_rcv_at(struct sk_buff *skb, int off, bool v1)
{
    struct mr_table *mrt;
    // The order matters: the lookup sets mrt, which the later tests use. A message that fails any
    // test is freed here; a result of 0 from __pim_rcv means that the packet has been taken.
    if (off < 0 || ipmr_rt_fib_lookup(dev_net(skb->dev), skb, &mrt) < 0 ||
        (v1 && !mrt->mroute_do_pim) || __pim_rcv(mrt, skb, (unsigned int)off))
        kfree_skb(skb);
    return 0;
}

int pim_rcv_v1(struct sk_buff *skb)
{
    // The 8-byte message header and the 20-byte inner IP header must be in the linear data before
    // they are examined.
    if (!pskb_may_pull(skb, sizeof(struct igmphdr) + sizeof(struct iphdr))) {
        kfree_skb(skb);
        return 0;
    }
    return pim_rcv_at(skb, ipmr::pim_v1_inner(skb_transport_header(skb), transport_len(skb)),
                      true);
}

int pim_rcv(struct sk_buff *skb)
{
    // Whole, for the checksum over the message.
    if (skb_linearize(skb)) {
        kfree_skb(skb);
        return 0;
    }
    return pim_rcv_at(skb, ipmr::pim_v2_inner(skb_transport_header(skb), transport_len(skb)),
                      false);
}

int ipmr_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
    if (event != NETDEV_UNREGISTER)
        return NOTIFY_DONE;
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    struct net *net = dev_net(dev);
    struct mr_table *mrt;
    list_for_each_entry(mrt, &net->ipv4.mr_tables, list) {
        // One device may fill several slots, also in several tables, so the search does not stop
        // at the first. Each slot has to release its reference or the unregistering could not
        // finish.
        for (int ct = 0; ct < mrt->maxvif; ct++) {
            if (mrt->vif_table[ct].dev == dev)
                vif_delete(mrt, ct, 1, nullptr);
        }
        // Comes after the interfaces are removed: from then on no new packet from this device can
        // be queued, so one sweep is enough.
        ipmr_purge_unres_dev(mrt, dev);
    }
    return NOTIFY_DONE;
}

int ipmr_net_init(struct net *net)
{
    INIT_LIST_HEAD(&net->ipv4.mr_tables);
    // Each namespace gets its own rule set made from the template. The default table is created
    // next, and then the rule that sends all packets to it.
    struct fib_rules_ops *ops = fib_rules_register(&ipmr_rules_ops_template, net);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    int err = -ENOMEM;
    rtnl_lock();
    struct mr_table *mrt = ipmr_new_table(net, RT_TABLE_DEFAULT);
    rtnl_unlock();
    if (!mrt)
        goto fail_rules;
    err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
    if (err < 0)
        goto fail_table;
    // Stored only after the default rule exists, so that lookups through this pointer do not meet
    // an empty rule set.
    net->ipv4.mr_rules_ops = ops;
    err = ipmr_proc_init(net);
    if (err < 0)
        goto fail_table;
    return 0;

// Unwinds in reverse order. The table is unlinked before it is freed, and both steps need the
// routing-netlink mutex.
fail_table:
    rtnl_lock();
    list_del(&mrt->list);
    ipmr_free_table(mrt);
    rtnl_unlock();
fail_rules:
    fib_rules_unregister(ops);
    net->ipv4.mr_rules_ops = nullptr;
    return err;
}

void ipmr_net_exit(struct net *net)
{
    // The proc files go first, so that no reader is walking the tables while they are freed.
    ipmr_proc_exit(net);
    rtnl_lock();
    struct mr_table *mrt, *next;
    list_for_each_entry_safe(mrt, next, &net->ipv4.mr_tables, list) {
        list_del_rcu(&mrt->list);
        ipmr_free_table(mrt);
    }
    rtnl_unlock();
    // The rules go after the tables and outside the mutex, which was needed just for the clean-up
    // above.
    fib_rules_unregister(net->ipv4.mr_rules_ops);
    net->ipv4.mr_rules_ops = nullptr;
}

} // extern "C"

namespace {

struct pernet_operations ipmr_net_ops = {
    .init = ipmr_net_init,
    .exit = ipmr_net_exit,
};

struct notifier_block ip_mr_notifier = {
    .notifier_call = ipmr_device_event,
};

} // namespace

extern "C" netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev)
{
    struct net *net = dev_net(dev);
    struct flowi4 fl4 = {};
    fl4.flowi4_oif = dev->ifindex;
    // A packet that did not arrive on any device was sent by this host and is looked up as coming
    // from loopback.
    fl4.flowi4_iif = skb->skb_iif ? skb->skb_iif : LOOPBACK_IFINDEX;
    fl4.flowi4_mark = skb->mark;
    struct mr_table *mrt;
    if (ipmr_fib_lookup(net, &fl4, &mrt) < 0) {
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    read_lock(&mrt_lock);
    dev->stats.tx_bytes += skb->len;
    dev->stats.tx_packets++;
    // The daemon gets a copy, and the packet itself is freed below. The read lock keeps the
    // register index steady while the message is built. The transmit call reports success in any
    // case, so the packet is not offered again.
    ipmr_cache_report(mrt, skb, (vifi_t)mrt->mroute_reg_vif_num, IGMPMSG_WHOLEPKT);
    read_unlock(&mrt_lock);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

// Once; a second call finds everything in place.
extern "C" int ip_mr_init(void)
{
    if (mrt_cachep)
        return 0;
    // The cache comes first because entries may be needed as soon as a namespace is set up. The
    // later steps are undone in reverse order on failure.
    mrt_cachep = kmem_cache_create("ip_mrt_cache", sizeof(struct mfc_cache), 0,
                                   SLAB_HWCACHE_ALIGN, nullptr);
    if (!mrt_cachep)
        return -ENOMEM;
    int err = register_pernet_subsys(&ipmr_net_ops);
    if (err)
        goto fail_pernet;
    err = register_netdevice_notifier(&ip_mr_notifier);
    if (err)
        goto fail_notifier;
    if (inet_add_protocol(&pim_protocol, IPPROTO_PIM) < 0) {
        pr_err("%s: can't add PIM protocol\n", __func__);
        err = -EAGAIN;
        goto fail_proto;
    }
    rtnl_register(RTNL_FAMILY_IPMR, RTM_GETROUTE, nullptr, ipmr_rtm_dumproute, nullptr);
    return 0;

fail_proto:
    unregister_netdevice_notifier(&ip_mr_notifier);
fail_notifier:
    unregister_pernet_subsys(&ipmr_net_ops);
fail_pernet:
    kmem_cache_destroy(mrt_cachep);
    // Reset so that a later call starts the set-up again instead of taking it as done.
    mrt_cachep = nullptr;
    return err;
}
