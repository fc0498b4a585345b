// IPv6 address configuration: the interface state (inet6_dev), the global
// table of configured addresses with its queries and notifier chain, the
// routes and groups that go with an address, the reaction to device events
// (link-local and loopback addresses), manual addresses and their ioctls,
// and the removal of IPv6 from a device.
#include <tovra/addrconf.h>
#include <tovra/addrconf_dad.h>
#include <tovra/ndisc.h>
#include <tovra/if_inet6.h>
#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/mcast6.h>
#include <tovra/anycast6.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/notifier.h>
#include <tovra/workqueue.h>
#include <tovra/slab.h>
#include <tovra/percpu.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/capability.h>
#include <tovra/uaccess.h>
#include <tovra/jiffies.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/string.h>
#include <tovra/sch_generic.h>
#include <tovra/net_namespace.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/ipv6_route.h>
#include "addrconf_internal.h"
#include "route6_internal.h"

namespace addrconf {

extern "C" {
// Keeps each device's IPv6 state and addresses in step with routes, groups, timers and listeners.
// Device events enter at addrconf_notify, which creates state, configures addresses or calls
// addrconf_ifdown; manual changes enter at inet6_addr_add, inet6_addr_modify and inet6_addr_del.
// An address is linked in this hash, written under addrconf_hash_lock and searched under RCU, and
// in its device's list, guarded by idev->lock. Reference counts decide when a record goes, and its
// memory then waits for RCU readers.
struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
DEFINE_SPINLOCK(addrconf_hash_lock);
}

u32 inet6_addr_hash(const struct in6_addr *addr)
{
    // The multiplication carries low input bits upward, so the top bits of the 32-bit product are
    // the best mixed ones. With a shift of 4 the product moves right by 28 and leaves an index
    // from 0 to 15.
    return (ipv6_addr_hash(addr) * 0x9E370001U) >> (32 - IN6_ADDR_HSIZE_SHIFT);
}

pause_point_of<struct inet6_dev *> add_addr_pause;

} // namespace addrconf

using namespace addrconf;

extern "C" {
struct workqueue_struct *addrconf_wq;
}

// The infinite value is a mark, not a number of seconds, and passes unchanged. Other values are
// cut at ADDRCONF_MAX_LFT, which bounds the later multiplication by HZ.
u32 addrconf::lifetime_cap(u32 lft)
{
    return lft == LIFETIME6_INFINITE ? lft : (lft > ADDRCONF_MAX_LFT ? ADDRCONF_MAX_LFT : lft);
}

// An infinite lifetime would be multiplied like a number, so it has to be sorted out beforehand,
// as check_cleanup_prefix_route does. With HZ at 100, 30 seconds give 3000 ticks.
unsigned long addrconf::lifetime_ticks(u32 lft)
{
    return (unsigned long)lifetime_cap(lft) * HZ;
}

extern "C" {

ATOMIC_NOTIFIER_HEAD(inet6addr_chain);

} // extern "C"

namespace {

bool addrconf_qdisc_ok(const struct net_device *dev)
{
    // While the noop discipline is installed, what is sent is dropped, and a detection probe would
    // go unheard. addrconf_notify therefore configures nothing until this holds.
    return !qdisc_tx_is_noop(dev);
}

bool is_tunnel_type(unsigned short type)
{
    return type == ARPHRD_TUNNEL || type == ARPHRD_TUNNEL6 || type == ARPHRD_SIT ||
           type == ARPHRD_NONE;
}

// Runs after a grace period, when no reader that found the state under RCU can still be using it
// or its counters.
void in6_dev_free_rcu(struct callback_head *head)
{
    struct inet6_dev *idev = container_of(head, struct inet6_dev, rcu);
    kfree(idev->stats.icmpv6msgdev);
    kfree(idev->stats.icmpv6dev);
    free_percpu(idev->stats.ipv6);
    kfree(idev);
}

int snmp6_alloc_dev(struct inet6_dev *idev)
{
    idev->stats.ipv6 = alloc_percpu(struct ipstats_mib);
    if (!idev->stats.ipv6)
        return -ENOMEM;
    int cpu;
    // Covers possible CPUs, not just those online, since one that comes up later counts here too.
    for_each_possible_cpu(cpu)
        u64_stats_init(&per_cpu_ptr(idev->stats.ipv6, cpu)->syncp);
    idev->stats.icmpv6dev =
        (struct icmpv6_mib_device *)kzalloc(sizeof(struct icmpv6_mib_device), GFP_KERNEL);
    idev->stats.icmpv6msgdev =
        (struct icmpv6msg_mib_device *)kzalloc(sizeof(struct icmpv6msg_mib_device), GFP_KERNEL);
    // Both results are checked together, as kfree accepts null for the one that failed. Clearing
    // stats leaves no pointer to freed memory behind.
    if (!idev->stats.icmpv6dev || !idev->stats.icmpv6msgdev) {
        kfree(idev->stats.icmpv6msgdev);
        kfree(idev->stats.icmpv6dev);
        free_percpu(idev->stats.ipv6);
        idev->stats = {};
        return -ENOMEM;
    }
    return 0;
}

} // namespace

// ---- Interface state ---------------------------------------------------------------

extern "C" void in6_dev_finish_destroy(struct inet6_dev *idev)
{
    // Expects addresses, groups and the solicitation timer to be gone already. The device
    // reference from ipv6_add_dev is dropped in either case, but a state not marked dead is only
    // reported and stays allocated, since something may still point at it.
    struct net_device *dev = idev->dev;
    WARN_ON(!list_empty(&idev->addr_list));
    WARN_ON(idev->mc_list);
    WARN_ON(timer_pending(&idev->rs_timer));
    dev_put(dev);
    if (!idev->dead) {
        pr_warn("Freeing alive inet6 device %p\n", idev);
        return;
    }
    call_rcu(&idev->rcu, in6_dev_free_rcu);
}
EXPORT_SYMBOL(in6_dev_finish_destroy);

// Returns the state, or null when the MTU is too small or a step fails; each failure undoes what
// the earlier steps took. The caller gets no reference of its own: the one held here belongs to
// dev->ip6_ptr and is dropped by addrconf_ifdown. Needs the rtnl lock, which keeps two callers
// from creating state for one device.
extern "C" struct inet6_dev *ipv6_add_dev(struct net_device *dev)
{
    ASSERT_RTNL();
    // No settings to copy: IPv6 never started in this namespace.
    if (dev->mtu < IPV6_MIN_MTU || !dev_net(dev)->ipv6.devconf_dflt)
        return nullptr;
    auto *ndev = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
    if (!ndev)
        return nullptr;
    rwlock_init(&ndev->lock);
    spin_lock_init(&ndev->mc_lock);
    ndev->dev = dev;
    INIT_LIST_HEAD(&ndev->addr_list);
    INIT_LIST_HEAD(&ndev->tempaddr_list);
    setup_timer(&ndev->rs_timer, addrconf_rs_timer, (unsigned long)ndev);
    setup_timer(&ndev->regen_timer, ipv6_regen_rndid, (unsigned long)ndev);
    memcpy(&ndev->cnf, dev_net(dev)->ipv6.devconf_dflt, sizeof(ndev->cnf));
    ndev->cnf.mtu6 = (int)dev->mtu;
    // The memcpy brought along the pointer to the defaults' own sysctl table; this device must not
    // be taken for its owner.
    ndev->cnf.sysctl = nullptr;
    ndev->nd_parms = neigh_parms_alloc(dev, &nd_tbl);
    if (!ndev->nd_parms) {
        kfree(ndev);
        return nullptr;
    }
    if (ndev->cnf.forwarding)
        dev_disable_lro(dev);
    dev_hold(dev);
    if (snmp6_alloc_dev(ndev) < 0) {
        neigh_parms_release(&nd_tbl, ndev->nd_parms);
        dev_put(dev);
        kfree(ndev);
        return nullptr;
    }
    if (snmp6_register_dev(ndev) < 0) {
        neigh_parms_release(&nd_tbl, ndev->nd_parms);
        // Without the mark, in6_dev_finish_destroy would only warn and keep the memory. It also
        // drops the device reference, so no dev_put stands here, unlike in the failure above.
        ndev->dead = 1;
        in6_dev_finish_destroy(ndev);
        return nullptr;
    }
    in6_dev_hold(ndev);                 // the ip6_ptr reference

    // Duplicate detection asks neighbours, and such a device has none that would answer.
    if (dev->flags & (IFF_NOARP | IFF_LOOPBACK))
        ndev->cnf.accept_dad = -1;
    if (dev->type == ARPHRD_SIT && (dev->priv_flags & IFF_ISATAP)) {
        pr_info("IPv6: %s: Disabled Multicast RS\n", dev->name);
        ndev->cnf.rtr_solicits = 0;
    }
    if ((dev->flags & IFF_LOOPBACK) || is_tunnel_type(dev->type)) {
        ndev->cnf.use_tempaddr = -1;
    } else {
        in6_dev_hold(ndev);             // the one the timer's first run lets go
        ipv6_regen_rndid((unsigned long)ndev);
    }
    if (netif_running(dev) && addrconf_qdisc_ok(dev))
        ndev->if_flags |= IF6_READY;
    ipv6_mc_init_dev(ndev);
    ndev->tstamp = jiffies;
    addrconf_sysctl_register(ndev);
    // Published once the fields, timers and sysctl are set up, because RCU readers can use the
    // state from this line on. The group joins come after it: they are given the device and have
    // to find the state through it.
    rcu_assign_pointer(dev->ip6_ptr, ndev);
    ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allnodes);
    ipv6_dev_mc_inc(dev, &in6addr_linklocal_allnodes);
    if (ndev->cnf.forwarding && (dev->flags & IFF_MULTICAST))
        ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
    if (dev->flags & IFF_LOOPBACK)
        route6::error_routes_set_dev(dev_net(dev), dev);
    return ndev;
}
EXPORT_SYMBOL(ipv6_add_dev);

// Returns the existing state or makes one; null means that it could not be made. On a device that
// is up, the multicast side is brought up on each call, also for state that existed before.
extern "C" struct inet6_dev *ipv6_find_idev(struct net_device *dev)
{
    ASSERT_RTNL();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev) {
        idev = ipv6_add_dev(dev);
        if (!idev)
            return nullptr;
    }
    if (dev->flags & IFF_UP)
        ipv6_mc_up(idev);
    return idev;
}

// Never returns null, unlike ipv6_find_idev: failures come as error pointers. -ENOBUFS also covers
// an MTU too small for IPv6, and -EACCES means that IPv6 is disabled on the device, whose state
// exists all the same.
extern "C" struct inet6_dev *addrconf_add_dev(struct net_device *dev)
{
    ASSERT_RTNL();
    struct inet6_dev *idev = ipv6_find_idev(dev);
    if (!idev)
        return (struct inet6_dev *)ERR_PTR(-ENOBUFS);
    if (idev->cnf.disable_ipv6)
        return (struct inet6_dev *)ERR_PTR(-EACCES);
    if (!(dev->flags & IFF_LOOPBACK))
        addrconf_add_mroute(dev);
    return idev;
}

// ---- The address notifier chain ----------------------------------------------------------

extern "C" int register_inet6addr_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&inet6addr_chain, nb);
}
EXPORT_SYMBOL(register_inet6addr_notifier);

extern "C" int unregister_inet6addr_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}
EXPORT_SYMBOL(unregister_inet6addr_notifier);

extern "C" int inet6addr_notifier_call_chain(unsigned long val, void *v)
{
    return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}
EXPORT_SYMBOL(inet6addr_notifier_call_chain);

// ---- Address records -----------------------------------------------------------------------

namespace {

void inet6_ifa_free_rcu(struct callback_head *head)
{
    kfree(container_of(head, struct inet6_ifaddr, rcu));
}

// Whether a hashed address of net on dev is addr.
bool ipv6_chk_same_addr(struct net *net, const struct in6_addr *addr, struct net_device *dev)
{
    struct inet6_ifaddr *ifp;
    // A plain walk is enough, since ipv6_add_addr holds the hash lock around the call. A null dev
    // accepts a match on whichever device has it.
    hlist_for_each_entry(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
        if (!net_eq(dev_net(ifp->idev->dev), net))
            continue;
        if (ipv6_addr_equal(&ifp->addr, addr) && (!dev || ifp->idev->dev == dev))
            return true;
    }
    return false;
}

// Before the first entry of smaller or equal source scope.
void ipv6_link_dev_addr(struct inet6_dev *idev, struct inet6_ifaddr *ifp)
{
    int scope = __ipv6_addr_src_scope(__ipv6_addr_type(&ifp->addr));
    struct list_head *p;
    list_for_each(p, &idev->addr_list) {
        struct inet6_ifaddr *ifa = list_entry(p, struct inet6_ifaddr, if_list);
        // With global (14) and link (2) entries in the list, a site address (5) passes the global
        // ones and stops at the first link one. A new entry goes ahead of older ones of equal
        // scope.
        if (scope >= __ipv6_addr_src_scope(__ipv6_addr_type(&ifa->addr)))
            break;
    }
    // Adding at the tail of p puts the entry just before it. If the loop ran out, or the list was
    // empty, p is the list head and the entry goes to the end.
    list_add_tail(&ifp->if_list, p);
}

} // namespace

extern "C" void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp)
{
    WARN_ON(!hlist_unhashed(&ifp->addr_lst));
    in6_dev_put(ifp->idev);
    // Scheduled work holds a reference, which whoever cancels it must drop. Work still pending
    // when the last reference goes therefore means that the count went wrong.
    if (cancel_delayed_work(&ifp->dad_work))
        pr_notice("IPv6: delayed DAD work was pending while freeing ifa=%p\n", ifp);
    if (ifp->state != INET6_IFADDR_STATE_DEAD) {
        pr_warn("IPv6: Freeing alive inet6 address %p\n", ifp);
        return;
    }
    if (ifp->rt)
        dst_release(&ifp->rt->dst);
    // A reader may still stand on this record in its walk of the hash, so the memory waits for a
    // grace period.
    call_rcu(&ifp->rcu, inet6_ifa_free_rcu);
}
EXPORT_SYMBOL(inet6_ifa_finish_destroy);

// Returns the new address with one reference for the caller, or an error pointer, never null. It
// starts out tentative whatever flags says, so ipv6_chk_addr does not see it until detection, or
// add_addr, clears that. A second copy on the same device gives -EEXIST, while another device of
// the namespace may carry the same address. Loopback addresses are accepted on loopback devices
// only.
extern "C" struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, const struct in6_addr *addr,
                                              const struct in6_addr *peer_addr, int pfxlen,
                                              int scope, u32 flags, u32 valid_lft,
                                              u32 prefered_lft)
{
    int addr_type = ipv6_addr_type(addr);
    if (addr_type == (int)ADDR6_ANY || (addr_type & ADDR6_MULTICAST) ||
        (!(idev->dev->flags & IFF_LOOPBACK) && (addr_type & ADDR6_LOOPBACK)))
        return (struct inet6_ifaddr *)ERR_PTR(-EADDRNOTAVAIL);
    if (pfxlen < 0 || pfxlen > 128)
        return (struct inet6_ifaddr *)ERR_PTR(-EINVAL);

    rcu_read_lock_bh();
    if (idev->dead) {
        rcu_read_unlock_bh();
        return (struct inet6_ifaddr *)ERR_PTR(-ENODEV);
    }
    if (idev->cnf.disable_ipv6) {
        rcu_read_unlock_bh();
        return (struct inet6_ifaddr *)ERR_PTR(-EACCES);
    }

    struct inet6_ifaddr *ifa = nullptr;
    struct rt6_info *rt = nullptr;
    int err = 0;
    // The search for a duplicate and the insertion share one hold of the lock, or two additions at
    // once could both find the address free. What is allocated in between must not sleep, hence
    // GFP_ATOMIC.
    spin_lock(&addrconf_hash_lock);
    if (ipv6_chk_same_addr(dev_net(idev->dev), addr, idev->dev)) {
        err = -EEXIST;
        goto out;
    }
    ifa = (struct inet6_ifaddr *)kzalloc(sizeof(*ifa), GFP_ATOMIC);
    if (!ifa) {
        err = -ENOBUFS;
        goto out;
    }
    rt = addrconf_dst_alloc(idev, addr, false);
    if (IS_ERR(rt)) {
        err = (int)PTR_ERR(rt);
        rt = nullptr;
        goto out;
    }
    neigh_parms_data_state_setall(idev->nd_parms);

    ifa->addr = *addr;
    if (peer_addr)
        ifa->peer_addr = *peer_addr;
    spin_lock_init(&ifa->lock);
    spin_lock_init(&ifa->state_lock);
    INIT_DELAYED_WORK(&ifa->dad_work, addrconf_dad_work);
    INIT_HLIST_NODE(&ifa->addr_lst);
    INIT_LIST_HEAD(&ifa->tmp_list);
    ifa->scope = (u16)scope;
    ifa->prefix_len = (u32)pfxlen;
    ifa->flags = flags | IFA6F_TENTATIVE;
    ifa->valid_lft = valid_lft;
    ifa->prefered_lft = prefered_lft;
    ifa->cstamp = ifa->tstamp = jiffies;
    ifa->tokenized = false;
    ifa->rt = rt;
    ifa->idev = idev;
    in6_dev_hold(idev);
    atomic_set(&ifa->refcnt, 1);        // the caller's
    // Readers can find the record from here on, so its fields and count are set before. The hash
    // holds no reference of its own; that is why ipv6_get_ifaddr takes one only if the count is
    // not zero.
    hlist_add_head_rcu(&ifa->addr_lst, &inet6_addr_lst[inet6_addr_hash(addr)]);
    spin_unlock(&addrconf_hash_lock);

    // The hash lock is released and the interface lock not yet taken: in this window the device's
    // state can be marked dead.
    add_addr_pause.reached(idev);
    write_lock(&idev->lock);
    // The interface may have gone since the first look (addresses from
    // advertisements come without the rtnl lock). Its removal marks it
    // under this lock before it empties the hash and the lists, so a record
    // linked before the mark goes with the others and none is linked after.
    if (idev->dead) {
        write_unlock(&idev->lock);
        spin_lock(&addrconf_hash_lock);
        hlist_del_init_rcu(&ifa->addr_lst);
        spin_unlock(&addrconf_hash_lock);
        spin_lock(&ifa->state_lock);
        // inet6_ifa_finish_destroy frees only records marked dead, so the mark has to come before
        // the last put.
        ifa->state = INET6_IFADDR_STATE_DEAD;
        spin_unlock(&ifa->state_lock);
        rcu_read_unlock_bh();
        // Its route was never inserted: freed once the record lets go of it.
        dst_free(&ifa->rt->dst);
        // A reader may have found it in the hash meanwhile: the last put frees it.
        in6_ifa_put(ifa);
        return (struct inet6_ifaddr *)ERR_PTR(-ENODEV);
    }
    ipv6_link_dev_addr(idev, ifa);
    // A temporary address sits in two lists of the device and carries a reference for each.
    // ipv6_del_addr and addrconf_ifdown drop them separately.
    if (ifa->flags & IFA6F_TEMPORARY) {
        list_add(&ifa->tmp_list, &idev->tempaddr_list);
        in6_ifa_hold(ifa);
    }
    in6_ifa_hold(ifa);                  // the list's
    write_unlock(&idev->lock);
    rcu_read_unlock_bh();

    // Listeners run with both locks released, and the caller's reference keeps the address alive
    // meanwhile.
    atomic_notifier_call_chain(&inet6addr_chain, INET6_ADDR_UP, ifa);
    return ifa;

out:
    spin_unlock(&addrconf_hash_lock);
    rcu_read_unlock_bh();
    if (rt)
        dst_release(&rt->dst);
    kfree(ifa);
    return (struct inet6_ifaddr *)ERR_PTR(err);
}
EXPORT_SYMBOL(ipv6_add_addr);

// ---- Prefix routes of removed addresses ------------------------------------------------------

extern "C" {

// Interface lock held. What the prefix route of ifp becomes when ifp goes.
static enum cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *ifp,
                                                           unsigned long *expires)
{
    // If no other address shares the prefix and its length, the route goes. If those left all run
    // out, it stays until the last of them does: with 60 and 90 seconds remaining, it gets 90. One
    // permanent address among them, or one that manages its own prefix route, leaves the route
    // untouched.
    enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_DEL;
    *expires = jiffies;
    struct inet6_ifaddr *ifa;
    list_for_each_entry(ifa, &ifp->idev->addr_list, if_list) {
        if (ifa == ifp || ifa->prefix_len != ifp->prefix_len ||
            !ipv6_prefix_equal(&ifa->addr, &ifp->addr, ifp->prefix_len))
            continue;
        if (ifa->flags & (IFA6F_PERMANENT | IFA6F_NOPREFIXROUTE))
            return CLEANUP_PREFIX_RT_NOP;
        // Another address of the prefix that never expires keeps the route as it is.
        if (ifa->valid_lft == LIFETIME6_INFINITE)
            return CLEANUP_PREFIX_RT_NOP;
        action = CLEANUP_PREFIX_RT_EXPIRE;
        unsigned long lifetime = lifetime_ticks(ifa->valid_lft);
        // The wrap-safe comparison keeps the later of the two times, also when jiffies overflows
        // in between.
        if (time_before(*expires, ifa->tstamp + lifetime))
            *expires = ifa->tstamp + lifetime;
    }
    return action;
}

} // extern "C"

// Finds a route for exactly pfx/plen on dev in the main table; null if there is none. All bits of
// flags must be set on it and none of noflags; a flags of 0 asks for nothing. The reference is
// taken under the table lock, so the route cannot be freed before the caller has it.
extern "C" struct rt6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen,
                                                      const struct net_device *dev, u32 flags,
                                                      u32 noflags)
{
    struct fib6_table *table = fib6_get_table(dev_net(dev), RT_TABLE_MAIN);
    if (!table)
        return nullptr;
    struct rt6_info *found = nullptr;
    read_lock_bh(&table->tb6_lock);
    struct fib6_node *fn = fib6_locate(&table->tb6_root, pfx, plen, nullptr, 0);
    if (fn) {
        for (struct rt6_info *rt = fn->leaf; rt; rt = rt->dst.rt6_next) {
            if (rt->dst.dev != dev || (flags && (rt->rt6i_flags & flags) != flags) ||
                (rt->rt6i_flags & noflags))
                continue;
            dst_hold(&rt->dst);
            found = rt;
            break;
        }
    }
    read_unlock_bh(&table->tb6_lock);
    return found;
}

extern "C" {

// Routes through a gateway and default routes are left out, since they do not belong to the
// address's prefix. ip6_del_rt uses up the reference from the lookup, so only the other path
// releases it. A route that already has an expiry keeps it.
static void cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long expires, bool del_rt)
{
    struct in6_addr pfx;
    ipv6_addr_prefix(&pfx, &ifp->addr, (int)ifp->prefix_len);
    struct rt6_info *rt = addrconf_get_prefix_route(&pfx, (int)ifp->prefix_len, ifp->idev->dev,
                                                    0, RT6F_GATEWAY | RT6F_DEFAULT);
    if (!rt)
        return;
    if (del_rt) {
        ip6_del_rt(rt);
        return;
    }
    if (!(rt->rt6i_flags & RT6F_EXPIRES))
        rt6_set_expires(rt, expires);
    dst_release(&rt->dst);
}

} // extern "C"

// Uses up one reference of the caller's, whatever happens. The state decides who does the work:
// the call that turns it to dead unlinks and reports the address, and a later one for the same
// address merely drops its reference.
extern "C" void ipv6_del_addr(struct inet6_ifaddr *ifp)
{
    ASSERT_RTNL();
    spin_lock_bh(&ifp->state_lock);
    int state = ifp->state;
    ifp->state = INET6_IFADDR_STATE_DEAD;
    spin_unlock_bh(&ifp->state_lock);
    if (state == INET6_IFADDR_STATE_DEAD)
        goto out;

    spin_lock_bh(&addrconf_hash_lock);
    hlist_del_init_rcu(&ifp->addr_lst);
    spin_unlock_bh(&addrconf_hash_lock);

    {
        enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_NOP;
        unsigned long expires = 0;
        struct inet6_dev *idev = ifp->idev;
        write_lock_bh(&idev->lock);
        if (ifp->flags & IFA6F_TEMPORARY) {
            list_del(&ifp->tmp_list);
            if (ifp->ifpub) {
                in6_ifa_put(ifp->ifpub);
                ifp->ifpub = nullptr;
            }
            in6_ifa_put(ifp);
        }
        // Decided under the interface lock, while the list of remaining addresses cannot change.
        // The route itself is touched only after the lock is released.
        if ((ifp->flags & IFA6F_PERMANENT) && !(ifp->flags & IFA6F_NOPREFIXROUTE))
            action = check_cleanup_prefix_route(ifp, &expires);
        list_del_init(&ifp->if_list);
        in6_ifa_put(ifp);               // the list's; the caller's remains
        write_unlock_bh(&idev->lock);

        // Work cancelled before it ran can no longer drop the reference it was scheduled with, so
        // that is done here. The caller's own reference keeps ifp valid up to the end.
        if (cancel_delayed_work(&ifp->dad_work))
            in6_ifa_put(ifp);
        ipv6_ifa_notify(RTM_DELADDR, ifp);
        atomic_notifier_call_chain(&inet6addr_chain, INET6_ADDR_DOWN, ifp);
        if (action != CLEANUP_PREFIX_RT_NOP)
            cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL);
        // Routes may still name the address as their preferred source, which the host no longer
        // has.
        rt6_remove_prefsrc(ifp);
    }
out:
    in6_ifa_put(ifp);
}
EXPORT_SYMBOL(ipv6_del_addr);

// ---- Reporting an address change -----------------------------------------------------------

extern "C" {

// Event 0, which inet6_addr_modify uses, tells listeners of a changed address as RTM_NEWADDR but
// leaves routes and groups alone. It is the one event accepted without the rtnl lock.
static void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
    if (event)
        ASSERT_RTNL();
    struct net *net = dev_net(ifp->idev->dev);
    inet6_ifa_notify(event ? event : RTM_NEWADDR, ifp);
    switch (event) {
    case RTM_NEWADDR:
        // An optimistic address has its route already. The tree holds the
        // route by its own count; the address keeps the one reference.
        if (ifp->rt && !ifp->rt->rt6i_node)
            ip6_ins_rt(ifp->rt);
        if (ifp->idev->cnf.forwarding)
            addrconf_join_anycast(ifp);
        // The peer of a point-to-point address gets a host route, which the RTM_DELADDR case takes
        // out again.
        if (!ipv6_addr_any(&ifp->peer_addr))
            addrconf_prefix_route(&ifp->peer_addr, 128, ifp->idev->dev, 0, 0);
        break;
    case RTM_DELADDR:
        if (ifp->idev->cnf.forwarding)
            addrconf_leave_anycast(ifp);
        addrconf_leave_solict(ifp->idev, &ifp->addr);
        if (!ipv6_addr_any(&ifp->peer_addr)) {
            // The lookup returns the best match, which may be a wider route. Only a /128 for the
            // peer on this very device is deleted; otherwise a default route could go with the
            // address. Deletion uses up the lookup's reference, and the other branch releases it.
            struct rt6_info *rt = rt6_lookup(net, &ifp->peer_addr, nullptr,
                                             ifp->idev->dev->ifindex, 1);
            if (rt && rt->dst.dev == ifp->idev->dev &&
                ipv6_addr_equal(&rt->rt6i_dst.addr, &ifp->peer_addr) && rt->rt6i_dst.plen == 128)
                ip6_del_rt(rt);
            else if (rt)
                dst_release(&rt->dst);
        }
        if (ifp->rt && ifp->rt->rt6i_node) {
            // Deletion uses up a reference, while the address keeps its own until
            // inet6_ifa_finish_destroy, so an extra one is taken.
            dst_hold(&ifp->rt->dst);
            ip6_del_rt(ifp->rt);
        } else if (ifp->rt) {
            // Never inserted (its detection failed or was cut short): freed
            // once the address lets go of it, or it would hold the device.
            dst_free(&ifp->rt->dst);
        }
        break;
    }
    // Both counters move on each event, 0 included, so that results cached before the change can
    // be told from newer ones.
    atomic_inc(&net->ipv6.dev_addr_genid);
    atomic_inc(&net->ipv6.rt_genid);
}

} // extern "C"

// Silent once the device's state is dead. addrconf_ifdown, which sets that mark, reports the
// remaining addresses through the inner function itself.
extern "C" void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
    rcu_read_lock_bh();
    if (!ifp->idev->dead)
        __ipv6_ifa_notify(event, ifp);
    rcu_read_unlock_bh();
}
EXPORT_SYMBOL(ipv6_ifa_notify);

// ---- Queries -----------------------------------------------------------------------------------

namespace {

// Whether ifp, an address of net, answers for dev under strict.
bool ifa_matches_dev(const struct inet6_ifaddr *ifp, const struct net_device *dev, int strict)
{
    if (!dev || ifp->idev->dev == dev)
        return true;
    // Without strict, an address of wider scope answers on whichever device is asked about.
    // Link-local and loopback addresses stay tied to their own device, as the same one may exist
    // on several.
    return !strict && !(ifp->scope & (ADDR6_LINKLOCAL | ADDR6_LOOPBACK));
}

} // namespace

// Tentative addresses do not count, since another node may turn out to own them. No reference is
// taken, so the answer can be out of date as soon as it is returned.
extern "C" int ipv6_chk_addr(struct net *net, const struct in6_addr *addr,
                             const struct net_device *dev, int strict)
{
    struct inet6_ifaddr *ifp;
    rcu_read_lock_bh();
    hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
        if (!net_eq(dev_net(ifp->idev->dev), net))
            continue;
        if (ipv6_addr_equal(&ifp->addr, addr) && !(READ_ONCE(ifp->flags) & IFA6F_TENTATIVE) &&
            ifa_matches_dev(ifp, dev, strict)) {
            rcu_read_unlock_bh();
            return 1;
        }
    }
    rcu_read_unlock_bh();
    return 0;
}
EXPORT_SYMBOL(ipv6_chk_addr);

// Also finds tentative addresses, unlike ipv6_chk_addr. The result carries a reference that the
// caller must put; null means no match.
extern "C" struct inet6_ifaddr *ipv6_get_ifaddr(struct net *net, const struct in6_addr *addr,
                                                struct net_device *dev, int strict)
{
    struct inet6_ifaddr *ifp, *result = nullptr;
    rcu_read_lock_bh();
    hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
        if (!net_eq(dev_net(ifp->idev->dev), net))
            continue;
        // A record on its way out has no reference left to take.
        if (ipv6_addr_equal(&ifp->addr, addr) && ifa_matches_dev(ifp, dev, strict) &&
            atomic_inc_not_zero(&ifp->refcnt)) {
            result = ifp;
            break;
        }
    }
    rcu_read_unlock_bh();
    return result;
}
EXPORT_SYMBOL(ipv6_get_ifaddr);

// The walk matches on each device of the namespace and does not leave out tentative addresses.
extern "C" int ipv6_chk_home_addr(struct net *net, const struct in6_addr *addr)
{
    struct inet6_ifaddr *ifp;
    int ret = 0;
    rcu_read_lock_bh();
    hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
        if (net_eq(dev_net(ifp->idev->dev), net) && ipv6_addr_equal(&ifp->addr, addr) &&
            (ifp->flags & IFA6F_HOMEADDRESS)) {
            ret = 1;
            break;
        }
    }
    rcu_read_unlock_bh();
    return ret;
}

extern "C" bool ipv6_chk_custom_prefix(const struct in6_addr *addr, const unsigned int prefix_len,
                                       struct net_device *dev)
{
    bool ret = false;
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev) {
        read_lock_bh(&idev->lock);
        struct inet6_ifaddr *ifa;
        list_for_each_entry(ifa, &idev->addr_list, if_list) {
            // A length above 128 counts as 128, which demands the whole address. A length of 0
            // compares no bits, so one address on the device is enough for a match.
            if (ipv6_prefix_equal(addr, &ifa->addr, prefix_len > 128 ? 128 : prefix_len)) {
                ret = true;
                break;
            }
        }
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return ret;
}

// Each address is compared over its own prefix length: with 2001:db8:1::5/64 on the device,
// 2001:db8:1::9 matches and 2001:db8:2::9 does not.
extern "C" int ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev)
{
    int ret = 0;
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev) {
        read_lock_bh(&idev->lock);
        struct inet6_ifaddr *ifa;
        list_for_each_entry(ifa, &idev->addr_list, if_list) {
            if (ipv6_prefix_equal(addr, &ifa->addr, ifa->prefix_len)) {
                ret = 1;
                break;
            }
        }
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return ret;
}

// The caller holds the interface lock. banned_flags leaves out addresses that have one of those
// flags, such as tentative ones. *addr is written only on success.
extern "C" int __ipv6_get_lladdr(struct inet6_dev *idev, struct in6_addr *addr, u32 banned_flags)
{
    struct inet6_ifaddr *ifp;
    // The list falls by source scope, so link scope ends the walk; the
    // scope codes are not ordered (site 0x40 comes before link 0x20), so
    // the walk skips, rather than stops at, the entries of wider scope.
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
        if (__ipv6_addr_src_scope(__ipv6_addr_type(&ifp->addr)) < IPV6_ADDR_SCOPE_LINKLOCAL)
            break;
        if (ifp->scope == ADDR6_LINKLOCAL && !(ifp->flags & banned_flags)) {
            *addr = ifp->addr;
            return 0;
        }
    }
    return -EADDRNOTAVAIL;
}

// -EADDRNOTAVAIL stands both for a device without IPv6 state and for one with no suitable address.
// RCU keeps the state in place, and the interface lock keeps its list steady.
extern "C" int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags)
{
    int err = -EADDRNOTAVAIL;
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev) {
        read_lock_bh(&idev->lock);
        err = __ipv6_get_lladdr(idev, addr, banned_flags);
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(ipv6_get_lladdr);

// ---- Routes and groups of addresses ------------------------------------------------------------

extern "C" void addrconf_prefix_route(struct in6_addr *pfx, int plen, struct net_device *dev,
                                      unsigned long expires, u32 flags)
{
    struct fib6_config cfg = {};
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
    cfg.fc_ifindex = dev->ifindex;
    // Counted in user-space clock ticks, which is why the callers convert from jiffies. For a
    // lasting route they pass 0 and leave RT6F_EXPIRES out of flags.
    cfg.fc_expires = expires;
    cfg.fc_dst_len = plen;
    cfg.fc_flags = RT6F_UP | flags;
    cfg.fc_nlinfo.nl_net = dev_net(dev);
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_dst = *pfx;
    if (dev->type == ARPHRD_SIT && (dev->flags & IFF_POINTOPOINT))
        cfg.fc_flags |= RT6F_NONEXTHOP;
    (void)ip6_route_add(&cfg);
}

extern "C" void addrconf_add_mroute(struct net_device *dev)
{
    struct fib6_config cfg = {};
    cfg.fc_table = RT_TABLE_LOCAL;
    cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_dst_len = 8;
    cfg.fc_flags = RT6F_UP;
    cfg.fc_nlinfo.nl_net = dev_net(dev);
    // With the length of 8, only the leading 0xFF byte counts, so the route covers the whole
    // multicast range on this device.
    ipv6_addr_set(&cfg.fc_dst, htonl(0xFF000000), 0, 0, 0);
    (void)ip6_route_add(&cfg);
}

// The group is made from the low 24 bits of the address, so addresses that share those share the
// group. Memberships are counted, and each join has to be matched by one leave. Devices that do no
// neighbour discovery are skipped in both functions by the same flags, or the counts would drift
// apart.
extern "C" void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr)
{
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
        return;
    struct in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    ipv6_dev_mc_inc(dev, &maddr);
}

// Takes the state instead of the device because addrconf_ifdown has already cleared dev->ip6_ptr
// when it removes the addresses, and a lookup by device would find nothing.
extern "C" void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr)
{
    if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))
        return;
    struct in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    __ipv6_dev_mc_dec(idev, &maddr);
}

namespace {

// The subnet-router anycast address of an address: its prefix, when one
// exists (not for /127 and /128, not all zero).
bool subnet_router_anycast(const struct inet6_ifaddr *ifp, struct in6_addr *addr)
{
    if (ifp->prefix_len >= 127)
        return false;
    // Clears the host bits: 2001:db8::5/64 gives 2001:db8::.
    ipv6_addr_prefix(addr, &ifp->addr, (int)ifp->prefix_len);
    return !ipv6_addr_any(addr);
}

} // namespace

extern "C" void addrconf_join_anycast(struct inet6_ifaddr *ifp)
{
    struct in6_addr addr;
    if (!subnet_router_anycast(ifp, &addr))
        return;
    ipv6_dev_ac_inc(ifp->idev->dev, &addr);
}

extern "C" void addrconf_leave_anycast(struct inet6_ifaddr *ifp)
{
    struct in6_addr addr;
    if (!subnet_router_anycast(ifp, &addr))
        return;
    // Works on the state for the same reason as addrconf_leave_solict: the device may no longer
    // point to it.
    __ipv6_dev_ac_dec(ifp->idev, &addr);
}

// ---- Interface identifiers ---------------------------------------------------------------------

extern "C" int __ipv6_isatap_ifid(u8 *eui, __be32 addr)
{
    // A zero address gives no identifier, and eui is left unwritten.
    if (!addr)
        return -1;
    u32 a = ntohl(addr);
    struct {
        u32 net, mask;
    } const priv[] = {
        { 0x00000000, 0xff000000 }, { 0x0a000000, 0xff000000 }, { 0x7f000000, 0xff000000 },
        { 0xa9fe0000, 0xffff0000 }, { 0xac100000, 0xfff00000 }, { 0xc0000200, 0xffffff00 },
        { 0xc0586300, 0xffffff00 }, { 0xc0a80000, 0xffff0000 }, { 0xc6120000, 0xfffe0000 },
        { 0xe0000000, 0xf0000000 }, { 0xffffffff, 0xffffffff },
    };
    eui[0] = 0x02;
    // The first byte stays 0x02 unless the address falls into one of the listed ranges. 0x0a000001
    // masked with 0xff000000 is 0x0a000000, the second entry, so the result is 00 00 5E FE 0A 00
    // 00 01. The address is copied in network order.
    for (const auto &p : priv)
        if ((a & p.mask) == p.net)
            eui[0] = 0x00;
    eui[1] = 0;
    eui[2] = 0x5E;
    eui[3] = 0xFE;
    memcpy(eui + 4, &addr, 4);
    return 0;
}
EXPORT_SYMBOL(__ipv6_isatap_ifid);

namespace {

// The six bytes are split around a two-byte filler. 00:11:22:33:44:55 without a dev_id becomes 02
// 11 22 FF FE 33 44 55, with the universal/local bit flipped. With dev_id 1 it becomes 00 11 22 00
// 01 33 44 55, and that bit is left as it is.
int addrconf_ifid_eui48(u8 *eui, const u8 *hw, unsigned int len, unsigned short dev_id)
{
    if (len != 6)
        return -1;
    memcpy(eui, hw, 3);
    memcpy(eui + 5, hw + 3, 3);
    if (dev_id) {
        // The device's own identifier keeps cards sharing one address apart.
        eui[3] = (u8)(dev_id >> 8);
        eui[4] = (u8)dev_id;
    } else {
        eui[3] = 0xFF;
        eui[4] = 0xFE;
        eui[0] ^= 2;
    }
    return 0;
}

} // namespace

// Writes eight bytes at eui and returns 0, or returns -1 with nothing written when the device type
// or its address length does not fit. Callers pass the lower half of an address whose upper half
// is the prefix.
extern "C" int ipv6_generate_eui64(u8 *eui, struct net_device *dev)
{
    const u8 *hw = dev->dev_addr;
    unsigned int len = dev->addr_len;
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
        return addrconf_ifid_eui48(eui, hw, len, dev->dev_id);
    case ARPHRD_ARCNET:
        if (len != 1)
            return -1;
        memset(eui, 0, 7);
        eui[7] = hw[0];
        return 0;
    case ARPHRD_INFINIBAND:
        if (len != 20)
            return -1;
        // The last 8 of the 20 bytes make the identifier. The bit is set here, not flipped as for
        // the other types, so one that is already set stays set.
        memcpy(eui, hw + 12, 8);
        eui[0] |= 2;
        return 0;
    case ARPHRD_IEEE1394:
        if (len != 16)
            return -1;
        memcpy(eui, hw, 8);
        eui[0] ^= 2;
        return 0;
    case ARPHRD_IEEE802154:
    case ARPHRD_6LOWPAN:
        if (len != 8)
            return -1;
        memcpy(eui, hw, 8);
        eui[0] ^= 2;
        return 0;
    case ARPHRD_TUNNEL6:
        // Built from the permanent address, with its length taken as 6 and no dev_id, whatever
        // addr_len says.
        return addrconf_ifid_eui48(eui, dev->perm_addr, 6, 0);
    case ARPHRD_SIT:
        if (!(dev->priv_flags & IFF_ISATAP) || len < 4)
            return -1;
        return __ipv6_isatap_ifid(eui, *(const __be32 *)hw);
    case ARPHRD_IPGRE:
        if (len < 4)
            return -1;
        return __ipv6_isatap_ifid(eui, *(const __be32 *)hw);
    }
    return -1;
}
EXPORT_SYMBOL(ipv6_generate_eui64);

// ---- Device configuration ----------------------------------------------------------------------

extern "C" void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr)
{
    u32 flags = IFA6F_PERMANENT;
    struct net *net = dev_net(idev->dev);
    // An address used before its detection has finished is allowed only while the namespace does
    // not forward.
    if (idev->cnf.optimistic_dad && !net->ipv6.devconf_all->forwarding)
        flags |= IFA6F_OPTIMISTIC;
    struct inet6_ifaddr *ifp = ipv6_add_addr(idev, addr, nullptr, 64, ADDR6_LINKLOCAL, flags,
                                             LIFETIME6_INFINITE, LIFETIME6_INFINITE);
    if (IS_ERR(ifp))
        return;
    // The prefix route is in place before detection starts; the zeros mean that it does not
    // expire. The reference from ipv6_add_addr keeps ifp valid until both are done.
    addrconf_prefix_route(&ifp->addr, (int)ifp->prefix_len, idev->dev, 0, 0);
    addrconf_dad_start(ifp);
    in6_ifa_put(ifp);
}

namespace {

// A fixed address that needs no detection.
void add_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope)
{
    struct inet6_ifaddr *ifp = ipv6_add_addr(idev, addr, nullptr, plen, scope, IFA6F_PERMANENT,
                                             LIFETIME6_INFINITE, LIFETIME6_INFINITE);
    if (IS_ERR(ifp))
        return;
    // Since no detection will run, its outcome is set by hand: the flag under the address lock,
    // the state under the state lock. The state moves only from its first value, so an address
    // marked dead meanwhile stays dead. The notification then inserts the host route.
    spin_lock_bh(&ifp->lock);
    ifp->flags &= ~IFA6F_TENTATIVE;
    spin_unlock_bh(&ifp->lock);
    spin_lock_bh(&ifp->state_lock);
    if (ifp->state == INET6_IFADDR_STATE_PREDAD)
        ifp->state = INET6_IFADDR_STATE_POSTDAD;
    spin_unlock_bh(&ifp->state_lock);
    ipv6_ifa_notify(RTM_NEWADDR, ifp);
    in6_ifa_put(ifp);
}

void init_loopback(struct net_device *dev)
{
    ASSERT_RTNL();
    struct inet6_dev *idev = ipv6_find_idev(dev);
    if (!idev) {
        pr_debug("IPv6: %s: add_dev failed\n", "init_loopback");
        return;
    }
    add_addr(idev, &in6addr_loopback, 128, ADDR6_LOOPBACK);

    // Other devices' host routes were dropped with the loopback device's.
    struct net_device *sp_dev;
    for_each_netdev(dev_net(dev), sp_dev) {
        if (sp_dev == dev)
            continue;
        struct inet6_dev *sp_idev = __in6_dev_get(sp_dev);
        if (!sp_idev)
            continue;
        read_lock_bh(&sp_idev->lock);
        struct inet6_ifaddr *sp_ifa;
        list_for_each_entry(sp_ifa, &sp_idev->addr_list, if_list) {
            // Addresses that failed detection or are still in it have no working route to restore.
            if (sp_ifa->flags & (IFA6F_DADFAILED | IFA6F_TENTATIVE))
                continue;
            // A route that is still in the tree survived and must not be doubled.
            if (sp_ifa->rt && sp_ifa->rt->rt6i_node)
                continue;
            // addrconf_dst_alloc takes no sleeping allocation.
            struct rt6_info *sp_rt = addrconf_dst_alloc(sp_idev, &sp_ifa->addr, false);
            if (IS_ERR(sp_rt))
                continue;
            // The address gives up its reference to the lost route before its pointer moves to the
            // new one, or the old route would never be freed.
            if (sp_ifa->rt)
                dst_release(&sp_ifa->rt->dst);
            sp_ifa->rt = sp_rt;
            ip6_ins_rt(sp_rt);
        }
        read_unlock_bh(&sp_idev->lock);
    }
}

void addrconf_dev_config(struct net_device *dev)
{
    ASSERT_RTNL();
    struct inet6_dev *idev = addrconf_add_dev(dev);
    if (IS_ERR(idev))
        return;
    struct in6_addr addr;
    // The upper eight bytes are fe80::/64, and the identifier goes into the lower eight. Without
    // one the device gets no link-local address, but its state and multicast route remain.
    ipv6_addr_set(&addr, htonl(0xFE800000), 0, 0, 0);
    if (ipv6_generate_eui64(addr.s6_addr + 8, dev) == 0)
        addrconf_add_linklocal(idev, &addr);
}

void addrconf_gre_config(struct net_device *dev)
{
    ASSERT_RTNL();
    struct inet6_dev *idev = ipv6_find_idev(dev);
    if (!idev) {
        pr_debug("IPv6: %s: add_dev failed\n", "addrconf_gre_config");
        return;
    }
    struct in6_addr addr;
    ipv6_addr_set(&addr, htonl(0xFE800000), 0, 0, 0);
    // Unlike addrconf_dev_config, a failure here still leaves the link-local prefix route, so that
    // an address set by hand has it.
    if (ipv6_generate_eui64(addr.s6_addr + 8, dev) == 0)
        addrconf_add_linklocal(idev, &addr);
    else
        addrconf_prefix_route(&addr, 64, dev, 0, 0);
}

// Detection of the addresses that waited for the link.
void addrconf_dad_run(struct inet6_dev *idev)
{
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
        spin_lock(&ifp->lock);
        // Picks the addresses whose detection has begun but not ended. Those that are finished,
        // failed or dead are passed over.
        if ((ifp->flags & IFA6F_TENTATIVE) && ifp->state == INET6_IFADDR_STATE_DAD)
            addrconf_dad_kick(ifp);
        spin_unlock(&ifp->lock);
    }
    read_unlock_bh(&idev->lock);
}

} // namespace

namespace addrconf {

// Called by addrconf_notify once the link is ready and IPv6 is not disabled. Types that are not
// listed get no automatic address.
void addrconf_dev_up(struct net_device *dev)
{
    switch (dev->type) {
    case ARPHRD_SIT:
        // IPv6-in-IPv4 tunnels come with their driver, which this system
        // does not have: the state exists, nothing is configured.
        break;
    case ARPHRD_IPGRE:
        addrconf_gre_config(dev);
        break;
    case ARPHRD_LOOPBACK:
        init_loopback(dev);
        break;
    case ARPHRD_ETHER:
    case ARPHRD_ARCNET:
    case ARPHRD_IEEE1394:
    case ARPHRD_INFINIBAND:
    case ARPHRD_TUNNEL6:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802154:
    case ARPHRD_6LOWPAN:
        addrconf_dev_config(dev);
        break;
    default:
        break;
    }
}

} // namespace addrconf

// Returns NOTIFY_OK for events it does not handle too. Only failures on registration and renaming
// are handed back as an errno, so that whoever raised the event learns of them.
extern "C" int addrconf_notify(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    struct inet6_dev *idev = __in6_dev_get(dev);
    bool run_pending = false;

    switch (event) {
    case NETDEV_REGISTER:
        if (!idev && dev->mtu >= IPV6_MIN_MTU) {
            idev = ipv6_add_dev(dev);
            if (!idev)
                return notifier_from_errno(-ENOMEM);
        }
        break;

    case NETDEV_UP:
    case NETDEV_CHANGE:
        if (dev->flags & IFF_SLAVE)
            break;
        if (event == NETDEV_UP) {
            // A device that comes up without a usable link stops here. The later NETDEV_CHANGE,
            // once the link is there, does the rest.
            if (!addrconf_qdisc_ok(dev)) {
                pr_info("IPv6: ADDRCONF(NETDEV_UP): %s: link is not ready\n", dev->name);
                break;
            }
            if (!idev && dev->mtu >= IPV6_MIN_MTU)
                idev = ipv6_add_dev(dev);
            if (idev) {
                idev->if_flags |= IF6_READY;
                run_pending = true;
            }
        } else {
            if (!addrconf_qdisc_ok(dev))
                break;
            if (idev) {
                // The link was already known to be ready. Without this test each further change
                // event would configure the device and start detection over again.
                if (idev->if_flags & IF6_READY)
                    break;
                idev->if_flags |= IF6_READY;
            }
            pr_info("IPv6: ADDRCONF(NETDEV_CHANGE): %s: link becomes ready\n", dev->name);
            run_pending = true;
        }
        // A device whose IPv6 is disabled gets no addresses until it is enabled.
        if (idev && idev->cnf.disable_ipv6)
            break;
        addrconf_dev_up(dev);
        // addrconf_dev_up may have created the state through ipv6_find_idev, so the pointer is
        // fetched again.
        if (!idev && dev->mtu >= IPV6_MIN_MTU)
            idev = __in6_dev_get(dev);
        if (idev) {
            if (run_pending)
                addrconf_dad_run(idev);
            // Catches up with an MTU that differs from the recorded one. One below the minimum is
            // not recorded: the state is removed a few lines on instead.
            if (idev->cnf.mtu6 != (int)dev->mtu && dev->mtu >= IPV6_MIN_MTU) {
                rt6_mtu_change(dev, dev->mtu);
                idev->cnf.mtu6 = (int)dev->mtu;
            }
            idev->tstamp = jiffies;
            inet6_ifinfo_notify(RTM_NEWLINK, idev);
            if (dev->mtu < IPV6_MIN_MTU)
                addrconf_ifdown(dev, 1);
        }
        break;

    case NETDEV_CHANGEMTU:
        if (idev && dev->mtu >= IPV6_MIN_MTU) {
            rt6_mtu_change(dev, dev->mtu);
            idev->cnf.mtu6 = (int)dev->mtu;
            break;
        }
        // With the minimum of 1280, raising the MTU from 1000 to 1500 creates the state here.
        // Lowering it from 1500 to 1000 skips both tests and ends in the removal below.
        if (!idev && dev->mtu >= IPV6_MIN_MTU) {
            idev = ipv6_add_dev(dev);
            if (idev)
                break;
        }
        // Too small for IPv6 (or its state could not be made).
        addrconf_ifdown(dev, 1);
        break;

    case NETDEV_DOWN:
    case NETDEV_UNREGISTER:
        // Going down passes 0 and keeps the state for the next start; unregistering passes 1 and
        // gives it up.
        addrconf_ifdown(dev, event != NETDEV_DOWN);
        break;

    case NETDEV_CHANGENAME:
        if (idev) {
            // The statistics and sysctl entries are filed under the device's name, so they are
            // taken out and entered again under the new one.
            snmp6_unregister_dev(idev);
            addrconf_sysctl_unregister(idev);
            addrconf_sysctl_register(idev);
            int err = snmp6_register_dev(idev);
            if (err)
                return notifier_from_errno(err);
        }
        break;

    case NETDEV_PRE_TYPE_CHANGE:
    case NETDEV_POST_TYPE_CHANGE:
        if (idev) {
            if (event == NETDEV_PRE_TYPE_CHANGE)
                ipv6_mc_unmap(idev);
            else
                ipv6_mc_remap(idev);
        }
        break;
    }
    return NOTIFY_OK;
}

// ---- Removing IPv6 from a device -------------------------------------------------------------

extern "C" int addrconf_ifdown(struct net_device *dev, int how)
{
    ASSERT_RTNL();
    struct net *net = dev_net(dev);
    // Routes and neighbours are flushed even when the device has no IPv6 state and -ENODEV
    // follows. With how 0 the addresses go but the inet6_dev stays; otherwise it is marked dead
    // and the device's reference to it is dropped at the end.
    rt6_ifdown(net, dev);
    neigh_ifdown(&nd_tbl, dev);
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -ENODEV;

    if (how) {
        // Under the lock that an address addition links under: see ipv6_add_addr.
        write_lock_bh(&idev->lock);
        idev->dead = 1;
        write_unlock_bh(&idev->lock);
        // New lookups find no state from here on. The local pointer stays good through the
        // reference that ip6_ptr held, which is put only at the very end.
        RCU_INIT_POINTER(dev->ip6_ptr, nullptr);
        snmp6_unregister_dev(idev);
    }

    for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++) {
        spin_lock_bh(&addrconf_hash_lock);
        struct inet6_ifaddr *ifa;
        struct hlist_node *n;
        // The safe walk remembers the next entry, because the current one may be unlinked.
        // Cancelled detection work can no longer drop its reference, so that happens here.
        hlist_for_each_entry_safe(ifa, n, &inet6_addr_lst[i], addr_lst) {
            if (ifa->idev == idev) {
                hlist_del_init_rcu(&ifa->addr_lst);
                if (cancel_delayed_work(&ifa->dad_work))
                    in6_ifa_put(ifa);
            }
        }
        spin_unlock_bh(&addrconf_hash_lock);
    }

    write_lock_bh(&idev->lock);
    // A timer that was still pending holds a reference which its handler will now never drop.
    if (del_timer(&idev->rs_timer))
        in6_dev_put(idev);
    if (how) {
        if (del_timer(&idev->regen_timer))
            in6_dev_put(idev);
    } else {
        // With the ready flag cleared, the next sign of a working link counts as new and
        // configures the device again.
        idev->if_flags &= ~(IF6_RS_SENT | IF6_RA_RCVD | IF6_READY);
    }

    // The interface lock is released while the address lock is taken and references are put. Other
    // code may change the list meanwhile, so each round starts again from the head.
    while (!list_empty(&idev->tempaddr_list)) {
        struct inet6_ifaddr *ifa =
            list_first_entry(&idev->tempaddr_list, struct inet6_ifaddr, tmp_list);
        list_del_init(&ifa->tmp_list);
        write_unlock_bh(&idev->lock);
        spin_lock_bh(&ifa->lock);
        // The link to the public address is cleared under the lock and put outside it, so that
        // only one side drops that reference.
        struct inet6_ifaddr *pub = ifa->ifpub;
        ifa->ifpub = nullptr;
        spin_unlock_bh(&ifa->lock);
        if (pub)
            in6_ifa_put(pub);
        in6_ifa_put(ifa);
        write_lock_bh(&idev->lock);
    }

    while (!list_empty(&idev->addr_list)) {
        struct inet6_ifaddr *ifa =
            list_first_entry(&idev->addr_list, struct inet6_ifaddr, if_list);
        // Detection may have been scheduled again after the pass over the hash.
        if (cancel_delayed_work(&ifa->dad_work))
            in6_ifa_put(ifa);
        list_del_init(&ifa->if_list);
        write_unlock_bh(&idev->lock);

        // Whoever turns the state to dead sends the reports. An address that is already dead was
        // reported elsewhere and only loses the list's reference here.
        spin_lock_bh(&ifa->state_lock);
        int state = ifa->state;
        ifa->state = INET6_IFADDR_STATE_DEAD;
        spin_unlock_bh(&ifa->state_lock);
        if (state != INET6_IFADDR_STATE_DEAD) {
            // Called directly because the outer ipv6_ifa_notify does nothing once the state is
            // marked dead, as it is by now when how is set.
            __ipv6_ifa_notify(RTM_DELADDR, ifa);
            atomic_notifier_call_chain(&inet6addr_chain, INET6_ADDR_DOWN, ifa);
        }
        in6_ifa_put(ifa);
        write_lock_bh(&idev->lock);
    }
    write_unlock_bh(&idev->lock);

    // The groups come after the addresses, whose removal above still leaves solicited-node groups
    // and anycast addresses.
    if (how) {
        ipv6_ac_destroy_dev(idev);
        ipv6_mc_destroy_dev(idev);
    }
    else
        ipv6_mc_down(idev);
    idev->tstamp = jiffies;

    if (how) {
        addrconf_sysctl_unregister(idev);
        neigh_parms_release(&nd_tbl, idev->nd_parms);
        // Neighbour entries made since the first flush are removed as well.
        neigh_ifdown(&nd_tbl, dev);
        route6::error_routes_put_idev(net, idev);
        // Drops the reference of dev->ip6_ptr. The state may be freed by this, so nothing may
        // touch idev afterwards.
        in6_dev_put(idev);
    }
    return 0;
}

// ---- Manual configuration ------------------------------------------------------------------------

extern "C" int inet6_addr_add(struct net *net, int ifindex, const struct in6_addr *pfx,
                              const struct in6_addr *peer_pfx, unsigned int plen, __u32 ifa_flags,
                              __u32 prefered_lft, __u32 valid_lft)
{
    ASSERT_RTNL();
    // A valid lifetime of 0 would mean an address that is over at once. As the infinite value is
    // the largest one, an infinite preferred lifetime with a finite valid one is refused too.
    if (plen > 128 || !valid_lft || prefered_lft > valid_lft)
        return -EINVAL;
    // Temporary addresses replace the lower 64 bits, so they can only be derived from a /64.
    if ((ifa_flags & IFA6F_MANAGETEMPADDR) && plen != 64)
        return -EINVAL;
    struct net_device *dev = __dev_get_by_index(net, ifindex);
    if (!dev)
        return -ENODEV;
    struct inet6_dev *idev = addrconf_add_dev(dev);
    if (IS_ERR(idev))
        return (int)PTR_ERR(idev);

    unsigned long timeout = 0;
    u32 flags = 0;
    // With HZ at 100, 3600 seconds give a timeout of 360000 ticks and a route that expires. An
    // infinite lifetime leaves timeout and flags at 0 and makes the address permanent.
    if (valid_lft == LIFETIME6_INFINITE) {
        ifa_flags |= IFA6F_PERMANENT;
    } else {
        valid_lft = lifetime_cap(valid_lft);
        timeout = (unsigned long)valid_lft * HZ;
        flags = RT6F_EXPIRES;
    }
    prefered_lft = lifetime_cap(prefered_lft);
    // An address that is valid but never preferred starts out deprecated.
    if (!prefered_lft)
        ifa_flags |= IFA6F_DEPRECATED;

    struct inet6_ifaddr *ifp = ipv6_add_addr(idev, pfx, peer_pfx, (int)plen, ipv6_addr_scope(pfx),
                                             ifa_flags, valid_lft, prefered_lft);
    if (IS_ERR(ifp))
        return (int)PTR_ERR(ifp);
    if (!(ifa_flags & IFA6F_NOPREFIXROUTE))
        addrconf_prefix_route(&ifp->addr, (int)ifp->prefix_len, dev,
                              (unsigned long)jiffies_to_clock_t(timeout), flags);
    // Comes after the prefix route, which is thus in place when the first probes go out. Our
    // reference is held until the temporary addresses have been derived from ifp.
    addrconf_dad_start(ifp);
    if (ifa_flags & IFA6F_MANAGETEMPADDR)
        manage_tempaddrs(idev, ifp, valid_lft, prefered_lft, true, jiffies);
    in6_ifa_put(ifp);
    // Looks at the lifetimes right away, so that the new address is taken into account without
    // waiting for the next check.
    addrconf_verify_rtnl();
    return 0;
}

extern "C" int inet6_addr_modify(struct inet6_ifaddr *ifp, u32 ifa_flags, u32 prefered_lft,
                                 u32 valid_lft)
{
    ASSERT_RTNL();
    // Checked before anything is changed: a refused request leaves the address as it was.
    if (!valid_lft || prefered_lft > valid_lft)
        return -EINVAL;
    if ((ifa_flags & IFA6F_MANAGETEMPADDR) &&
        ((ifp->flags & IFA6F_TEMPORARY) || ifp->prefix_len != 64))
        return -EINVAL;

    unsigned long timeout = 0;
    u32 flags = 0;
    if (valid_lft == LIFETIME6_INFINITE) {
        ifa_flags |= IFA6F_PERMANENT;
    } else {
        valid_lft = lifetime_cap(valid_lft);
        timeout = (unsigned long)valid_lft * HZ;
        flags = RT6F_EXPIRES;
    }
    prefered_lft = lifetime_cap(prefered_lft);
    if (!prefered_lft)
        ifa_flags |= IFA6F_DEPRECATED;

    spin_lock_bh(&ifp->lock);
    // The old settings are read before the flags are replaced; the steps after the lock need to
    // know what the address had before.
    bool had_prefixroute =
        (ifp->flags & IFA6F_PERMANENT) && !(ifp->flags & IFA6F_NOPREFIXROUTE);
    bool was_managetempaddr = ifp->flags & IFA6F_MANAGETEMPADDR;
    // Only the flags listed here are taken from the request. Others, such as the tentative and
    // temporary ones, keep their value, so a change does not cut short a running detection.
    ifp->flags &= ~(IFA6F_DEPRECATED | IFA6F_PERMANENT | IFA6F_NODAD | IFA6F_HOMEADDRESS |
                    IFA6F_MANAGETEMPADDR | IFA6F_NOPREFIXROUTE);
    ifp->flags |= ifa_flags;
    ifp->tstamp = jiffies;
    ifp->valid_lft = valid_lft;
    ifp->prefered_lft = prefered_lft;
    bool tentative = ifp->flags & IFA6F_TENTATIVE;
    spin_unlock_bh(&ifp->lock);
    // An address still in detection has not been announced yet, so its change is not reported
    // either.
    if (!tentative)
        ipv6_ifa_notify(0, ifp);

    if (!(ifa_flags & IFA6F_NOPREFIXROUTE)) {
        addrconf_prefix_route(&ifp->addr, (int)ifp->prefix_len, ifp->idev->dev,
                              (unsigned long)jiffies_to_clock_t(timeout), flags);
    } else if (had_prefixroute) {
        unsigned long expires;
        write_lock_bh(&ifp->idev->lock);
        // The address is still in the list, but the check passes over ifp itself, so the outcome
        // is the same as if it had gone.
        enum cleanup_prefix_rt_t action = check_cleanup_prefix_route(ifp, &expires);
        write_unlock_bh(&ifp->idev->lock);
        if (action != CLEANUP_PREFIX_RT_NOP)
            cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL);
    }
    if (was_managetempaddr || (ifp->flags & IFA6F_MANAGETEMPADDR)) {
        // Dropping the flag lets the temporary addresses run out at once.
        if (was_managetempaddr && !(ifp->flags & IFA6F_MANAGETEMPADDR))
            valid_lft = prefered_lft = 0;
        // New temporary addresses are asked for only when the flag was not set before; otherwise
        // just the lifetimes of the existing ones are adjusted.
        manage_tempaddrs(ifp->idev, ifp, valid_lft, prefered_lft,
                         !was_managetempaddr, jiffies);
    }
    addrconf_verify_rtnl();
    return 0;
}

extern "C" int inet6_addr_del(struct net *net, int ifindex, const struct in6_addr *pfx,
                              unsigned int plen)
{
    ASSERT_RTNL();
    if (plen > 128)
        return -EINVAL;
    struct net_device *dev = __dev_get_by_index(net, ifindex);
    if (!dev)
        return -ENODEV;
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -ENXIO;
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
        // Length and address must both fit: a request for the address with /64 does not remove the
        // same one configured as /128.
        if (ifp->prefix_len == plen && ipv6_addr_equal(pfx, &ifp->addr)) {
            // The reference is taken before the lock is released, or the address could vanish in
            // between. ipv6_del_addr takes the same lock for writing and uses up this reference,
            // so there is no put here, and the walk cannot go on.
            in6_ifa_hold(ifp);
            read_unlock_bh(&idev->lock);
            ipv6_del_addr(ifp);
            return 0;
        }
    }
    read_unlock_bh(&idev->lock);
    return -EADDRNOTAVAIL;
}

namespace {

int ifaddr_ioctl(struct net *net, user_ptr<void> arg, bool add)
{
    // Asks for the capability in the user namespace that owns net, so the administrator of a
    // container can configure its own network.
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    struct in6_ifreq ireq;
    // The copy may fault and sleep, so it is made before the rtnl lock is taken.
    if (copy_from_user(&ireq, arg, sizeof(ireq)))
        return -EFAULT;
    rtnl_lock();
    // Addresses added this way are permanent, with infinite lifetimes and no peer.
    int err = add ? inet6_addr_add(net, ireq.ifr6_ifindex, &ireq.ifr6_addr, nullptr,
                                   ireq.ifr6_prefixlen, IFA6F_PERMANENT, LIFETIME6_INFINITE,
                                   LIFETIME6_INFINITE)
                  : inet6_addr_del(net, ireq.ifr6_ifindex, &ireq.ifr6_addr, ireq.ifr6_prefixlen);
    rtnl_unlock();
    return err;
}

} // namespace

extern "C" int addrconf_add_ifaddr(struct net *net, user_ptr<void> arg)
{
    return ifaddr_ioctl(net, arg, true);
}

extern "C" int addrconf_del_ifaddr(struct net *net, user_ptr<void> arg)
{
    return ifaddr_ioctl(net, arg, false);
}

// Never succeeds. An unknown device or one of another type gives -ENODEV, a SIT device -EOPNOTSUPP
// for an IPv4-compatible address and -EADDRNOTAVAIL for others.
extern "C" int addrconf_set_dstaddr(struct net *net, user_ptr<void> arg)
{
    struct in6_ifreq ireq;
    if (copy_from_user(&ireq, arg, sizeof(ireq)))
        return -EFAULT;
    rtnl_lock();
    int err = -ENODEV;
    struct net_device *dev = __dev_get_by_index(net, ireq.ifr6_ifindex);
    if (dev && dev->type == ARPHRD_SIT) {
        err = -EADDRNOTAVAIL;
        if (ipv6_addr_type(&ireq.ifr6_addr) & ADDR6_COMPATV4)
            // The tunnel driver that would make the tunnel is not part of
            // this system.
            err = -EOPNOTSUPP;
    }
    rtnl_unlock();
    return err;
}
