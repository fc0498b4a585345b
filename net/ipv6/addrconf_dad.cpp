// Duplicate-address detection: a new address stays tentative while
// solicitations for it go to its solicited-node group; silence makes it
// usable, an answer (seen by neighbour discovery) fails it. Then, for the
// first usable link-local address, router solicitations until a router
// answers or the allowed number is sent. Every pending work item holds a
// reference on its address, every pending timer one on its interface.
#include <tovra/mld.h>
#include <tovra/addrconf_dad.h>
#include <tovra/addrconf.h>
#include <tovra/if_inet6.h>
#include <tovra/ndisc.h>
#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/neighbour.h>
#include <tovra/rtnetlink.h>
#include <tovra/netdevice.h>
#include <tovra/random.h>
#include <tovra/net_utils.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include "addrconf_internal.h"

namespace {

constexpr u16 IFA_LINK = ADDR6_LINKLOCAL;

extern "C" {
// 0 when the state was DAD (now POSTDAD), else -ENOENT.
static int addrconf_dad_end(struct inet6_ifaddr *ifp)
{
    int err = -ENOENT;
    spin_lock_bh(&ifp->state_lock);
    if (ifp->state == INET6_IFADDR_STATE_DAD) {
        ifp->state = INET6_IFADDR_STATE_POSTDAD;
        err = 0;
    }
    spin_unlock_bh(&ifp->state_lock);
    return err;
}

// Consumes one reference of the caller.
static void addrconf_dad_stop(struct inet6_ifaddr *ifp, int dad_failed)
{
    if (ifp->flags & IFA6F_PERMANENT) {
        // Stays configured, never used as a source.
        spin_lock_bh(&ifp->lock);
        addrconf_del_dad_work(ifp);
        ifp->flags |= IFA6F_TENTATIVE;
        if (dad_failed)
            ifp->flags |= IFA6F_DADFAILED;
        spin_unlock_bh(&ifp->lock);
        if (dad_failed)
            ipv6_ifa_notify(0, ifp);
        in6_ifa_put(ifp);
        return;
    }
    if (ifp->flags & IFA6F_TEMPORARY) {
        spin_lock_bh(&ifp->lock);
        struct inet6_ifaddr *ifpub = ifp->ifpub;
        if (ifpub)
            in6_ifa_hold(ifpub);
        spin_unlock_bh(&ifp->lock);
        // A duplicate identifier: the public address gets a fresh one.
        if (ifpub) {
            ipv6_create_tempaddr(ifpub, ifp);
            in6_ifa_put(ifpub);
        }
    }
    ipv6_del_addr(ifp);
}
}

// No other usable permanent link-local address exists on the interface.
// Interface lock held.
bool ipv6_lonely_lladdr(struct inet6_ifaddr *ifp)
{
    struct inet6_dev *idev = ifp->idev;
    struct inet6_ifaddr *it;
    list_for_each_entry_reverse(it, &idev->addr_list, if_list) {
        if (it->scope > IFA_LINK)
            break;
        if (ifp != it && it->scope == IFA_LINK &&
            (it->flags & (IFA6F_PERMANENT | IFA6F_TENTATIVE | IFA6F_OPTIMISTIC |
                          IFA6F_DADFAILED)) == IFA6F_PERMANENT)
            return false;
    }
    return true;
}

extern "C" {
static void addrconf_dad_completed(struct inet6_ifaddr *ifp)
{
    struct inet6_dev *idev = ifp->idev;
    struct net_device *dev = idev->dev;

    addrconf_del_dad_work(ifp);
    ipv6_ifa_notify(RTM_NEWADDR, ifp);

    read_lock_bh(&idev->lock);
    bool lonely = ifp->scope == IFA_LINK && ipv6_lonely_lladdr(ifp);
    bool send_rs = lonely && ipv6_accept_ra(idev) && idev->cnf.rtr_solicits > 0 &&
                   !(dev->flags & IFF_LOOPBACK);
    read_unlock_bh(&idev->lock);

    // The first usable link-local source: the reports go out again from it.
    if (lonely)
        ipv6_mc_dad_complete(idev);
    if (!send_rs)
        return;
    struct in6_addr lladdr;
    if (ipv6_get_lladdr(dev, &lladdr, IFA6F_TENTATIVE))
        return;
    ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
    write_lock_bh(&idev->lock);
    spin_lock(&ifp->lock);
    idev->rs_probes = 1;
    idev->if_flags |= IF6_RS_SENT;
    addrconf_mod_rs_timer(idev, (unsigned long)idev->cnf.rtr_solicit_interval);
    spin_unlock(&ifp->lock);
    write_unlock_bh(&idev->lock);
}
}

void addrconf_dad_begin(struct inet6_ifaddr *ifp)
{
    struct inet6_dev *idev = ifp->idev;
    struct net_device *dev = idev->dev;

    addrconf_join_solict(dev, &ifp->addr);
    prandom_seed((__force u32)ifp->addr.s6_addr32[3]);

    read_lock_bh(&idev->lock);
    spin_lock(&ifp->lock);
    if (ifp->state == INET6_IFADDR_STATE_DEAD)
        goto out;

    if ((dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || idev->cnf.accept_dad < 1 ||
        !(ifp->flags & IFA6F_TENTATIVE) || (ifp->flags & IFA6F_NODAD)) {
        ifp->flags &= ~(IFA6F_TENTATIVE | IFA6F_OPTIMISTIC | IFA6F_DADFAILED);
        spin_unlock(&ifp->lock);
        read_unlock_bh(&idev->lock);
        addrconf_dad_completed(ifp);
        return;
    }
    if (!(idev->if_flags & IF6_READY)) {
        // A permanent address waits for the link; the others go.
        spin_unlock(&ifp->lock);
        read_unlock_bh(&idev->lock);
        in6_ifa_hold(ifp);
        addrconf_dad_stop(ifp, 0);
        return;
    }
    // An optimistic address may be used while it is probed.
    if ((ifp->flags & IFA6F_OPTIMISTIC) && ifp->rt)
        ip6_ins_rt(ifp->rt);
    addrconf_dad_kick(ifp);
out:
    spin_unlock(&ifp->lock);
    read_unlock_bh(&idev->lock);
}

} // namespace

extern "C" {

bool ipv6_accept_ra(struct inet6_dev *idev)
{
    // A router takes advertisements only when told so with 2.
    return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}
EXPORT_SYMBOL(ipv6_accept_ra);

void addrconf_dad_kick(struct inet6_ifaddr *ifp)
{
    struct inet6_dev *idev = ifp->idev;
    unsigned long rand_num = 0;
    // The first probe waits a random part of the solicitation delay so
    // that hosts started together do not probe together.
    if (!(ifp->flags & IFA6F_OPTIMISTIC) && idev->cnf.rtr_solicit_delay > 0)
        rand_num = prandom_u32() % (u32)idev->cnf.rtr_solicit_delay;
    ifp->dad_probes = (u8)idev->cnf.dad_transmits;
    addrconf_mod_dad_work(ifp, rand_num);
}

void addrconf_mod_dad_work(struct inet6_ifaddr *ifp, unsigned long delay)
{
    // The reference is taken first, so that a run finishing in between
    // cannot drop the last one.
    in6_ifa_hold(ifp);
    if (mod_delayed_work(addrconf_wq, &ifp->dad_work, delay))
        in6_ifa_put(ifp);
}

void addrconf_del_dad_work(struct inet6_ifaddr *ifp)
{
    if (cancel_delayed_work(&ifp->dad_work))
        in6_ifa_put(ifp);
}

void addrconf_mod_rs_timer(struct inet6_dev *idev, unsigned long when)
{
    in6_dev_hold(idev);
    if (mod_timer(&idev->rs_timer, jiffies + when))
        in6_dev_put(idev);
}

void addrconf_dad_start(struct inet6_ifaddr *ifp)
{
    bool begin_dad = false;
    spin_lock_bh(&ifp->state_lock);
    if (ifp->state != INET6_IFADDR_STATE_DEAD) {
        ifp->state = INET6_IFADDR_STATE_PREDAD;
        begin_dad = true;
    }
    spin_unlock_bh(&ifp->state_lock);
    if (begin_dad)
        addrconf_mod_dad_work(ifp, 0);
}
EXPORT_SYMBOL(addrconf_dad_start);

void addrconf_dad_work(struct work_struct *w)
{
    auto *ifp = container_of(to_delayed_work(w), struct inet6_ifaddr, dad_work);
    struct inet6_dev *idev = ifp->idev;
    enum class dad_action : u8 { process, begin, abort } action = dad_action::process;

    rtnl_lock();
    spin_lock_bh(&ifp->state_lock);
    if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
        action = dad_action::begin;
        ifp->state = INET6_IFADDR_STATE_DAD;
    } else if (ifp->state == INET6_IFADDR_STATE_ERRDAD) {
        action = dad_action::abort;
        ifp->state = INET6_IFADDR_STATE_POSTDAD;
    }
    spin_unlock_bh(&ifp->state_lock);

    switch (action) {
    case dad_action::begin:
        addrconf_dad_begin(ifp);
        goto out;
    case dad_action::abort:
        in6_ifa_hold(ifp);
        addrconf_dad_stop(ifp, 1);
        goto out;
    case dad_action::process:
        break;
    }

    if (!ifp->dad_probes && addrconf_dad_end(ifp))
        goto out;

    write_lock_bh(&idev->lock);
    if (idev->dead || !(idev->if_flags & IF6_READY)) {
        write_unlock_bh(&idev->lock);
        goto out;
    }
    spin_lock(&ifp->lock);
    if (ifp->state == INET6_IFADDR_STATE_DEAD) {
        spin_unlock(&ifp->lock);
        write_unlock_bh(&idev->lock);
        goto out;
    }
    if (ifp->dad_probes == 0) {
        // The last wait passed in silence: the address is ours.
        ifp->flags &= ~(IFA6F_TENTATIVE | IFA6F_OPTIMISTIC | IFA6F_DADFAILED);
        spin_unlock(&ifp->lock);
        write_unlock_bh(&idev->lock);
        addrconf_dad_completed(ifp);
        goto out;
    }
    ifp->dad_probes--;
    addrconf_mod_dad_work(ifp, (unsigned long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME));
    spin_unlock(&ifp->lock);
    write_unlock_bh(&idev->lock);
    {
        struct in6_addr mcaddr;
        addrconf_addr_solict_mult(&ifp->addr, &mcaddr);
        ndisc_send_ns(idev->dev, nullptr, &ifp->addr, &mcaddr, &in6addr_any);
    }
out:
    in6_ifa_put(ifp);
    rtnl_unlock();
}

void addrconf_dad_failure(struct inet6_ifaddr *ifp)
{
    struct inet6_dev *idev = ifp->idev;
    // Seen after detection ended, or a second time: nothing to do.
    if (addrconf_dad_end(ifp)) {
        in6_ifa_put(ifp);
        return;
    }
    net_info_ratelimited("IPv6: %s: IPv6 duplicate address %pI6c detected!\n", idev->dev->name,
                         &ifp->addr);

    if (idev->cnf.accept_dad > 1 && !idev->cnf.disable_ipv6) {
        struct in6_addr addr = {};
        addr.s6_addr32[0] = htonl(0xfe800000);
        if (!ipv6_generate_eui64(addr.s6_addr + 8, idev->dev) &&
            ipv6_addr_equal(&ifp->addr, &addr)) {
            // The hardware address itself is taken: IPv6 would only collide.
            idev->cnf.disable_ipv6 = 1;
            pr_info("IPv6: %s: IPv6 being disabled!\n", idev->dev->name);
        }
    }

    addrconf::dad_failure_pause.reached(ifp);
    // Removed meanwhile (this runs without the rtnl lock): the removal did
    // all there is to do, and a second one would drop the list's reference
    // again.
    spin_lock_bh(&ifp->state_lock);
    bool failed = ifp->state == INET6_IFADDR_STATE_POSTDAD;
    if (failed)
        ifp->state = INET6_IFADDR_STATE_ERRDAD;
    spin_unlock_bh(&ifp->state_lock);
    if (failed)
        addrconf_mod_dad_work(ifp, 0);
    in6_ifa_put(ifp);
}
EXPORT_SYMBOL(addrconf_dad_failure);

void addrconf_rs_timer(unsigned long data)
{
    auto *idev = (struct inet6_dev *)data;
    struct net_device *dev = idev->dev;
    struct in6_addr lladdr;

    write_lock_bh(&idev->lock);
    if (idev->dead || !(idev->if_flags & IF6_READY) || !ipv6_accept_ra(idev) ||
        (idev->if_flags & IF6_RA_RCVD))
        goto out;
    if (idev->rs_probes++ < idev->cnf.rtr_solicits) {
        write_unlock_bh(&idev->lock);
        if (ipv6_get_lladdr(dev, &lladdr, IFA6F_TENTATIVE))
            goto put;
        ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
        write_lock_bh(&idev->lock);
        // After the last one, a shorter wait for a late answer.
        addrconf_mod_rs_timer(idev, (unsigned long)(idev->rs_probes == idev->cnf.rtr_solicits
                                                        ? idev->cnf.rtr_solicit_delay
                                                        : idev->cnf.rtr_solicit_interval));
    } else {
        pr_debug("IPv6: %s: no IPv6 routers present\n", dev->name);
    }
out:
    write_unlock_bh(&idev->lock);
put:
    in6_dev_put(idev);
}

} // extern "C"

namespace addrconf {
pause_point_of<struct inet6_ifaddr *> dad_failure_pause;
}
