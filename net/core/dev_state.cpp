// Device state changes: open and close, interface flags, promiscuous and
// all-multicast counts, the receive filter, MTU, hardware address, alias,
// features and statistics.
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/random.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/bottom_half.h>
#include <tovra/dynamic_debug.h>
#include <tovra/audit.h>
#include <tovra/auditsc.h>
#include <tovra/cred.h>
#include <tovra/uidgid.h>
#include <tovra/user_namespace.h>
#include "dev_internal.h"

extern "C" {
// Other parts of the device layer; absent ones are skipped.
void dev_activate(struct net_device *dev) __attribute__((weak));
void dev_deactivate_many(struct list_head *head) __attribute__((weak));
void netpoll_rx_disable(struct net_device *dev) __attribute__((weak));
void netpoll_rx_enable(struct net_device *dev) __attribute__((weak));
void netif_carrier_on(struct net_device *dev) __attribute__((weak));
void netif_carrier_off(struct net_device *dev) __attribute__((weak));
void __netif_schedule(struct Qdisc *q) __attribute__((weak));
void dev_watchdog_up(struct net_device *dev) __attribute__((weak));
void linkwatch_fire_event(struct net_device *dev) __attribute__((weak));
extern struct Qdisc noop_qdisc __attribute__((weak));
struct net_device *vlan_dev_real_dev(const struct net_device *dev) __attribute__((weak));
struct net_device *macvlan_dev_real_dev(const struct net_device *dev) __attribute__((weak));
}

namespace {

// The declarations above are weak, so a function that is not linked in has a null address; testing
// the name before the call turns it into a no-op. Each call here must be paired with rx_enable on
// every exit path.
void rx_disable(struct net_device *dev)
{
    if (netpoll_rx_disable)
        netpoll_rx_disable(dev);
}

void rx_enable(struct net_device *dev)
{
    if (netpoll_rx_enable)
        netpoll_rx_enable(dev);
}

} // namespace

extern "C" {

// Brings the device up without announcing it: dev_open sends the link message and NETDEV_UP
// itself, while dev_change_flags leaves both to __dev_notify_flags. The caller holds the RTNL
// lock.
static int __dev_open(struct net_device *dev)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    ASSERT_RTNL();
    if (!netif_device_present(dev))
        return -ENODEV;

    // No netpoll receive while the driver's open runs.
    rx_disable(dev);
    // Listeners can veto the open here, before any state bit is set, so undoing it takes no more
    // than re-enabling netpoll receive.
    int ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRE_UP, dev));
    if (ret) {
        rx_enable(dev);
        return ret;
    }
    // Set before ndo_open so that netif_running() is already true while the driver starts its
    // queues and interrupts. A refused address or a failed open clears it again below.
    set_bit(__LINK_STATE_START, &dev->state);
    if (ops->ndo_validate_addr)
        ret = ops->ndo_validate_addr(dev);
    if (!ret && ops->ndo_open)
        ret = ops->ndo_open(dev);
    rx_enable(dev);
    if (ret) {
        clear_bit(__LINK_STATE_START, &dev->state);
        return ret;
    }
    // IFF_UP has to be set before dev_set_rx_mode, because __dev_set_rx_mode returns at once for a
    // device that is not up and the filter would not be programmed.
    dev->flags |= IFF_UP;
    dev_set_rx_mode(dev);
    if (dev_activate)
        dev_activate(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

// Takes down all devices linked through close_list, in two passes: every device is first marked as
// not running, then the transmit side is deactivated for the whole batch, and then each driver is
// stopped. The list is left linked for the caller, which also sends any NETDEV_DOWN.
static int __dev_close_many(struct list_head *head)
{
    struct net_device *dev;
    ASSERT_RTNL();
    list_for_each_entry(dev, head, close_list) {
        call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
        clear_bit(__LINK_STATE_START, &dev->state);
        // Transmit paths must see the bit before the disciplines go.
        smp_mb__after_atomic();
    }
    if (dev_deactivate_many)
        dev_deactivate_many(head);
    list_for_each_entry(dev, head, close_list) {
        const struct net_device_ops *ops = dev->netdev_ops;
        if (ops->ndo_stop)
            ops->ndo_stop(dev);
        // Cleared after ndo_stop, so the NETDEV_GOING_DOWN listeners and the driver's stop routine
        // still see IFF_UP set.
        dev->flags &= ~IFF_UP;
    }
    return 0;
}

// Promiscuity is a reference count, with IFF_PROMISC set while it is nonzero: going from 2 to 1
// changes no flag, going from 1 to 0 clears it. __dev_set_rx_mode calls this with addr_list_lock
// held, so it must not sleep, hence GFP_ATOMIC below, and must not call dev_set_rx_mode, which
// takes that lock. Callers that do not hold the lock refresh the filter themselves when the flag
// changes.
static int __dev_set_promiscuity(struct net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags;
    ASSERT_RTNL();
    dev->flags |= IFF_PROMISC;
    dev->promiscuity += inc;
    // A count of zero after a decrement means the last user has gone. Zero after an increment
    // means the counter wrapped, as when 1 is added to its highest value.
    if (dev->promiscuity == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_PROMISC;
        } else {
            // Restores count and flags as they were before the call, so a refused increment needs
            // no matching decrement.
            dev->promiscuity -= inc;
            dev->flags = old_flags;
            pr_warn("%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n",
                    dev->name);
            return -EOVERFLOW;
        }
    }
    // Drivers, the kernel log and the audit trail hear of the first user and the last one, not of
    // those in between.
    if (dev->flags != old_flags) {
        pr_info("device %s %s promiscuous mode\n", dev->name,
                dev->flags & IFF_PROMISC ? "entered" : "left");
        // A device that starts or stops seeing other hosts' traffic is an
        // anomaly the audit trail records, with who asked.
        if (audit_enabled)
            audit_log(current->audit_context, GFP_ATOMIC, AUREC_PROMISCUOUS,
                      "dev=%s prom=%d old_prom=%d auid=%u uid=%u gid=%u ses=%u", dev->name,
                      (int)(dev->flags & IFF_PROMISC), (int)(old_flags & IFF_PROMISC),
                      from_kuid(&init_user_ns, audit_get_loginuid(current)),
                      from_kuid(&init_user_ns, current_uid()),
                      from_kgid(&init_user_ns, current_gid()), audit_get_sessionid(current));
        if (dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
    }
    if (notify)
        __dev_notify_flags(dev, old_flags, IFF_PROMISC);
    return 0;
}

// The same reference counting as for promiscuity, but this one calls dev_set_rx_mode itself when
// the flag flips, so it must not be entered with addr_list_lock held.
static int __dev_set_allmulti(struct net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    ASSERT_RTNL();
    dev->flags |= IFF_ALLMULTI;
    dev->allmulti += inc;
    if (dev->allmulti == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_ALLMULTI;
        } else {
            // The increment wrapped to zero; count and flags go back to their earlier values
            // before the error is returned.
            dev->allmulti -= inc;
            dev->flags = old_flags;
            pr_warn("%s: allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n",
                    dev->name);
            return -EOVERFLOW;
        }
    }
    if (dev->flags ^ old_flags) {
        if (dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
        dev_set_rx_mode(dev);
        if (notify)
            __dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags);
    }
    return 0;
}

// With a driver hook, storing dev->mtu is left to the driver; without one, the value is written
// directly. dev_set_mtu has already rejected negative values, so the cast keeps the number.
static int set_mtu(struct net_device *dev, int new_mtu)
{
    if (dev->netdev_ops->ndo_change_mtu)
        return dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
    dev->mtu = (unsigned int)new_mtu;
    return 0;
}

// ---- open and close -----------------------------------------------------------------------

int dev_open(struct net_device *dev)
{
    // Opening a device that is already up succeeds without a second link message or NETDEV_UP.
    if (dev->flags & IFF_UP)
        return 0;
    int ret = __dev_open(dev);
    if (ret < 0)
        return ret;
    // Sent after __dev_open has succeeded, so user space and the NETDEV_UP listeners find the
    // device with IFF_UP already set.
    netdev::announce_link(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
    call_netdevice_notifiers(NETDEV_UP, dev);
    return ret;
}
EXPORT_SYMBOL(dev_open);

// Closes one device through the batch code without announcing it, for use by __dev_change_flags,
// whose caller reports the change.
int __dev_close(struct net_device *dev)
{
    LIST_HEAD(single);
    rx_disable(dev);
    list_add(&dev->close_list, &single);
    int ret = __dev_close_many(&single);
    // __dev_close_many leaves the device linked to this list head, which lives on the stack.
    // Unlinking the head keeps close_list from pointing into a dead stack frame.
    list_del(&single);
    rx_enable(dev);
    return ret;
}

// Closes and announces a batch. Devices that are already down are dropped from the list first, so
// they get neither a stop call nor a NETDEV_DOWN. The list is empty on return. Netpoll receive is
// not paused here; dev_close does that around its call.
int dev_close_many(struct list_head *head)
{
    struct net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, head, close_list)
        if (!(dev->flags & IFF_UP))
            list_del_init(&dev->close_list);
    __dev_close_many(head);
    // The _safe iterator is needed because each entry is unlinked inside the loop.
    list_for_each_entry_safe(dev, tmp, head, close_list) {
        netdev::announce_link(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
        call_netdevice_notifiers(NETDEV_DOWN, dev);
        list_del_init(&dev->close_list);
    }
    return 0;
}
EXPORT_SYMBOL(dev_close_many);

int dev_close(struct net_device *dev)
{
    if (dev->flags & IFF_UP) {
        LIST_HEAD(single);
        rx_disable(dev);
        list_add(&dev->close_list, &single);
        dev_close_many(&single);
        list_del(&single);
        rx_enable(dev);
    }
    return 0;
}
EXPORT_SYMBOL(dev_close);

// ---- flags -------------------------------------------------------------------------------

unsigned int dev_get_flags(const struct net_device *dev)
{
    // Reports flags as user space should see them. The promiscuous and all-multicast bits come
    // from gflags, which records what was asked for through __dev_change_flags, so a device made
    // promiscuous by dev_set_promiscuity alone does not show IFF_PROMISC here. The running,
    // lower-up and dormant bits are worked out from the current link state and stay clear while
    // the device is not running.
    unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING |
                                         IFF_LOWER_UP | IFF_DORMANT)) |
                         (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
    if (netif_running(dev)) {
        if (netif_oper_up(dev))
            flags |= IFF_RUNNING;
        if (netif_carrier_ok(dev))
            flags |= IFF_LOWER_UP;
        if (netif_dormant(dev))
            flags |= IFF_DORMANT;
    }
    return flags;
}
EXPORT_SYMBOL(dev_get_flags);

// Applies a requested flag word in stages: plain bits are copied, then IFF_UP, IFF_PROMISC and
// IFF_ALLMULTI go through their own routines. It sends no link message and no NETDEV_UP or
// NETDEV_DOWN; dev_change_flags does that by comparing flags before and after.
int __dev_change_flags(struct net_device *dev, unsigned int flags)
{
    unsigned int old_flags = dev->flags;
    ASSERT_RTNL();
    // Bits from the second group keep their present value whatever the caller passed. IFF_UP,
    // IFF_PROMISC and IFF_ALLMULTI carry side effects or counts and are dealt with below.
    dev->flags = (flags & (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC |
                           IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA)) |
                 (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));

    if ((old_flags ^ flags) & IFF_MULTICAST)
        if (dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);
    dev_set_rx_mode(dev);

    int ret = 0;
    if ((old_flags ^ flags) & IFF_UP) {
        // The bit differs from the request, so the old value alone decides: it was up, so close;
        // it was down, so open.
        ret = (old_flags & IFF_UP) ? __dev_close(dev) : __dev_open(dev);
        if (!ret)
            dev_set_rx_mode(dev);
    }
    // The comparison is with gflags, not flags, so a request through this path holds at most one
    // reference however often it is repeated. If a kernel user already holds one, turning the flag
    // on takes the count from 1 to 2 and turning it off returns it to 1, leaving the device
    // promiscuous.
    if ((flags ^ dev->gflags) & IFF_PROMISC) {
        int inc = (flags & IFF_PROMISC) ? 1 : -1;
        unsigned int before = dev->flags;
        dev->gflags ^= IFF_PROMISC;
        // __dev_set_promiscuity does not reprogram the filter, so that is done here, and just when
        // the effective flags changed.
        if (__dev_set_promiscuity(dev, inc, false) >= 0 && dev->flags != before)
            dev_set_rx_mode(dev);
    }
    if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
        int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
        dev->gflags ^= IFF_ALLMULTI;
        // No filter refresh is needed after this call, since __dev_set_allmulti does its own.
        __dev_set_allmulti(dev, inc, false);
    }
    return ret;
}

// Tells the rest of the system about a completed change. old_flags is the value from before it;
// gchanges is the set of bits to name in the link message, and zero suppresses that message.
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges)
{
    unsigned int changes = dev->flags ^ old_flags;
    if (gchanges)
        netdev::announce_link(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC);
    if (changes & IFF_UP) {
        if (dev->flags & IFF_UP)
            call_netdevice_notifiers(NETDEV_UP, dev);
        else
            call_netdevice_notifiers(NETDEV_DOWN, dev);
    }
    // NETDEV_CHANGE is for other flags on a device that is up. Toggling IFF_MULTICAST on such a
    // device raises it; a change of IFF_UP alone raises NETDEV_UP or NETDEV_DOWN instead, and
    // promiscuity raises no notifier here.
    if ((dev->flags & IFF_UP) &&
        (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE))) {
        struct netdev_notifier_change_info info = {};
        info.flags_changed = changes;
        call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &info.info);
    }
}

int dev_change_flags(struct net_device *dev, unsigned int flags)
{
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    int ret = __dev_change_flags(dev, flags);
    if (ret < 0)
        return ret;
    // The gflags difference is included because a request can change gflags alone: asking for
    // promiscuous mode on a device that is already promiscuous leaves flags as they were but still
    // produces a link message.
    __dev_notify_flags(dev, old_flags, (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags));
    return ret;
}
EXPORT_SYMBOL(dev_change_flags);

// A positive inc takes references and a negative one releases them, so each user must give back
// just what it took. On -EOVERFLOW nothing was taken.
int dev_set_promiscuity(struct net_device *dev, int inc)
{
    unsigned int old_flags = dev->flags;
    int err = __dev_set_promiscuity(dev, inc, true);
    if (err < 0)
        return err;
    if (dev->flags != old_flags)
        dev_set_rx_mode(dev);
    return err;
}
EXPORT_SYMBOL(dev_set_promiscuity);

int dev_set_allmulti(struct net_device *dev, int inc)
{
    return __dev_set_allmulti(dev, inc, true);
}
EXPORT_SYMBOL(dev_set_allmulti);

// ---- receive filter --------------------------------------------------------------------

void __dev_set_rx_mode(struct net_device *dev)
{
    // The caller holds addr_list_lock, which keeps the address lists and uc_promisc steady while
    // the filter is chosen. A device that is down or absent is skipped; __dev_open runs this again
    // once the device is up.
    const struct net_device_ops *ops = dev->netdev_ops;
    if (!(dev->flags & IFF_UP))
        return;
    if (!netif_device_present(dev))
        return;
    if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
        // Without a unicast filter, secondary unicast addresses need promiscuity.
        if (!netdev_uc_empty(dev) && !dev->uc_promisc) {
            // uc_promisc remembers that this function holds one promiscuity reference. Without it,
            // each further call with addresses on the list would take another, and the single
            // release below would not balance them.
            __dev_set_promiscuity(dev, 1, false);
            dev->uc_promisc = true;
        } else if (netdev_uc_empty(dev) && dev->uc_promisc) {
            __dev_set_promiscuity(dev, -1, false);
            dev->uc_promisc = false;
        }
    }
    if (ops->ndo_set_rx_mode)
        ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(struct net_device *dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __dev_set_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
}

// ---- other settings ---------------------------------------------------------------------

int dev_set_mtu(struct net_device *dev, int new_mtu)
{
    // An unchanged MTU returns before the notifiers run, so listeners are not told of a change
    // that did not happen.
    if (new_mtu == (int)dev->mtu)
        return 0;
    if (new_mtu < 0)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    // Listeners can refuse here while nothing has been changed yet. The second notifier, after the
    // change, can also refuse, and that is what calls for a rollback.
    int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRECHANGEMTU, dev));
    if (err)
        return err;
    // Read before the driver is called, because the hook may overwrite dev->mtu. Going from 1500
    // to 9000 with a listener objecting, the device is set to 1500 again and the caller gets the
    // listener's error.
    int orig_mtu = (int)dev->mtu;
    err = set_mtu(dev, new_mtu);
    if (err)
        return err;
    err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGEMTU, dev));
    if (err) {
        // Roll back and tell everyone again.
        set_mtu(dev, orig_mtu);
        call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
    }
    return err;
}
EXPORT_SYMBOL(dev_set_mtu);

void dev_set_group(struct net_device *dev, int new_group)
{
    dev->group = new_group;
}
EXPORT_SYMBOL(dev_set_group);

int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (!ops->ndo_set_mac_address)
        return -EOPNOTSUPP;
    // For a hardware address, sa_family carries the device's link type, so an address of another
    // kind is turned away before the driver sees it.
    if (sa->sa_family != dev->type)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    int err = ops->ndo_set_mac_address(dev, sa);
    if (err)
        return err;
    // Marks the address as explicitly set, and just after the driver has accepted it. The
    // listeners and the randomness pool then work with the address the driver installed.
    dev->addr_assign_type = NET_ADDR_SET;
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}
EXPORT_SYMBOL(dev_set_mac_address);

int dev_change_carrier(struct net_device *dev, bool new_carrier)
{
    if (!dev->netdev_ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return dev->netdev_ops->ndo_change_carrier(dev, new_carrier);
}
EXPORT_SYMBOL(dev_change_carrier);

int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_port_id *ppid)
{
    if (!dev->netdev_ops->ndo_get_phys_port_id)
        return -EOPNOTSUPP;
    return dev->netdev_ops->ndo_get_phys_port_id(dev, ppid);
}
EXPORT_SYMBOL(dev_get_phys_port_id);

// Returns len on success and 0 when an empty alias clears the old one, so callers should test for
// a negative value, not for nonzero. The RTNL lock guards ifalias.
int dev_set_alias(struct net_device *dev, const char *alias, size_t len)
{
    ASSERT_RTNL();
    if (len >= IFALIASZ)
        return -EINVAL;
    if (!len) {
        kfree(dev->ifalias);
        dev->ifalias = nullptr;
        return 0;
    }
    // The result goes into a separate pointer because krealloc leaves the old block alone on
    // failure; the device then keeps its previous alias. Since len is below IFALIASZ, the
    // terminator fits within IFALIASZ bytes.
    char *p = (char *)krealloc(dev->ifalias, len + 1, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    dev->ifalias = p;
    // A netlink attribute need not end in a NUL: nothing past len is read.
    size_t n = strnlen(alias, len);
    // Copying stops at the first NUL: for len 6 and the bytes e, t, h, NUL, x, x, n is 3 and the
    // stored alias is "eth", while the return value is still 6.
    memcpy(p, alias, n);
    p[n] = '\0';
    return (int)len;
}

// Announces a state change other than a flag change, so flags_changed stays zero. A device that is
// down is not reported.
void netdev_state_change(struct net_device *dev)
{
    if (dev->flags & IFF_UP) {
        struct netdev_notifier_change_info info = {};
        call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &info.info);
        netdev::announce_link(RTM_NEWLINK, dev, 0, GFP_KERNEL);
    }
}
EXPORT_SYMBOL(netdev_state_change);

void netdev_features_change(struct net_device *dev)
{
    call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev);
}
EXPORT_SYMBOL(netdev_features_change);

// Takes the RTNL lock itself. That lock is not recursive, so a caller already holding it would
// deadlock.
void netdev_notify_peers(struct net_device *dev)
{
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
    rtnl_unlock();
}
EXPORT_SYMBOL(netdev_notify_peers);

// ---- features ---------------------------------------------------------------------------

} // extern "C"

namespace {

// Removes offloads whose prerequisites are absent. Order matters: checksum bits are settled first,
// because the segmentation tests below depend on them. With SG, TSO, TSO_ECN, TSO6 and IPV6_CSUM
// set, TSO and TSO_ECN go for want of an IPv4 checksum, while TSO6 stays.
netdev_features_t netdev_fix_features(struct net_device *dev, netdev_features_t features)
{
    // HW_CSUM already covers both protocols, so the specific bits are redundant beside it. The
    // later tests accept HW_CSUM in place of either one.
    if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
        netdev_warn(dev, "mixed HW and IP checksum settings.\n");
        features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    }
    if ((features & NETIF_F_ALL_TSO) && !(features & NETIF_F_SG)) {
        netdev_dbg(dev, "Dropping TSO features since no SG feature.\n");
        features &= ~NETIF_F_ALL_TSO;
    }
    if ((features & NETIF_F_TSO) && !(features & NETIF_F_HW_CSUM) &&
        !(features & NETIF_F_IP_CSUM)) {
        netdev_dbg(dev, "Dropping TSO features since no CSUM feature.\n");
        features &= ~(NETIF_F_TSO | NETIF_F_TSO_ECN);
    }
    if ((features & NETIF_F_TSO6) && !(features & NETIF_F_HW_CSUM) &&
        !(features & NETIF_F_IPV6_CSUM)) {
        netdev_dbg(dev, "Dropping TSO6 features since no CSUM feature.\n");
        features &= ~NETIF_F_TSO6;
    }
    // TSO_ECN means nothing on its own.
    if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN)
        features &= ~NETIF_F_TSO_ECN;
    if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG)) {
        netdev_dbg(dev, "Dropping NETIF_F_GSO since no SG feature.\n");
        features &= ~NETIF_F_GSO;
    }
    // UFO needs scatter-gather, plus either HW_CSUM or both protocol checksums; just one of
    // IP_CSUM and IPV6_CSUM is not enough.
    if (features & NETIF_F_UFO) {
        if (!(features & NETIF_F_HW_CSUM) &&
            ((features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) !=
             (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
            netdev_dbg(dev, "Dropping NETIF_F_UFO since no checksum offload features.\n");
            features &= ~NETIF_F_UFO;
        }
        if (!(features & NETIF_F_SG)) {
            netdev_dbg(dev, "Dropping NETIF_F_UFO since no NETIF_F_SG feature.\n");
            features &= ~NETIF_F_UFO;
        }
    }
    return features;
}

} // namespace

extern "C" {

// Returns 0 if nothing needed changing, 1 after a change and -1 if the driver failed. It does not
// notify listeners; the two wrappers below do that.
int __netdev_update_features(struct net_device *dev)
{
    ASSERT_RTNL();
    // Bits outside hw_features cannot be switched and keep their present value; the rest come from
    // wanted_features. With features 0xE, hw_features 0x6 and wanted_features 0x2, the result is
    // 0x8 | 0x2 = 0xA. The driver may then adjust it, and netdev_fix_features has the last word.
    netdev_features_t features = (dev->features & ~dev->hw_features) | dev->wanted_features;
    if (dev->netdev_ops->ndo_fix_features)
        features = dev->netdev_ops->ndo_fix_features(dev, features);
    features = netdev_fix_features(dev, features);
    if (dev->features == features)
        return 0;
    netdev_dbg(dev, "Features changed: %pNF -> %pNF\n", &dev->features, &features);
    int err = 0;
    if (dev->netdev_ops->ndo_set_features)
        err = dev->netdev_ops->ndo_set_features(dev, features);
    if (err < 0) {
        netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features,
                   &dev->features);
        return -1;
    }
    // A positive result from the driver also counts as a change, but dev->features is not written
    // here; storing it is then the driver's business.
    if (!err)
        dev->features = features;
    return 1;
}

void netdev_update_features(struct net_device *dev)
{
    if (__netdev_update_features(dev))
        netdev_features_change(dev);
}
EXPORT_SYMBOL(netdev_update_features);

// Unlike netdev_update_features, this notifies even when the recomputed set is the same.
void netdev_change_features(struct net_device *dev)
{
    __netdev_update_features(dev);
    netdev_features_change(dev);
}
EXPORT_SYMBOL(netdev_change_features);

// Folds the features of one lower device into the running set for a device stacked on several;
// call it once per lower device, passing the previous result as all.
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one,
                                            netdev_features_t mask)
{
    // A mask that allows HW_CSUM is widened to all checksum bits, so a lower device with just a
    // protocol checksum can still contribute.
    if (mask & NETIF_F_HW_CSUM)
        mask |= NETIF_F_ALL_CSUM;
    mask |= NETIF_F_VLAN_CHALLENGED;
    // Bits in this group are gained if a single device has them. The next step does the reverse
    // for the all-for-all group, where one device lacking a bit clears it.
    all |= one & (NETIF_F_ONE_FOR_ALL | NETIF_F_ALL_CSUM) & mask;
    all &= one | ~NETIF_F_ALL_FOR_ALL;
    // The generic bit replaces the specific ones: all with IP_CSUM joined by a device with HW_CSUM
    // ends with HW_CSUM alone, provided the mask allows it.
    if (all & NETIF_F_HW_CSUM)
        all &= ~(NETIF_F_ALL_CSUM & ~NETIF_F_HW_CSUM);
    return all;
}
EXPORT_SYMBOL(netdev_increment_features);

void dev_disable_lro(struct net_device *dev)
{
    // LRO is switched off on the underlying device. The second test looks at the dev replaced by
    // the first, so a VLAN on top of a macvlan goes through both steps.
    if ((dev->priv_flags & IFF_802_1Q_VLAN) && vlan_dev_real_dev)
        dev = vlan_dev_real_dev(dev);
    if ((dev->priv_flags & IFF_MACVLAN) && macvlan_dev_real_dev)
        dev = macvlan_dev_real_dev(dev);
    dev->wanted_features &= ~NETIF_F_LRO;
    netdev_update_features(dev);
    // LRO can survive the update, for instance when it is not in hw_features, since such bits are
    // carried over whatever wanted_features says.
    if (dev->features & NETIF_F_LRO) [[unlikely]]
        WARN(1, "netdevice: %s\nfailed to disable LRO!\n", netdev_name(dev));
}
EXPORT_SYMBOL(dev_disable_lro);

// ---- statistics --------------------------------------------------------------------------

void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64,
                             const struct net_device_stats *netdev_stats)
{
    // The structures are copied by position, counter by counter, so both must list the same fields
    // in the same order. The assertion catches a differing number of counters, not a differing
    // order.
    static_assert(sizeof(*stats64) / sizeof(u64) == sizeof(*netdev_stats) / sizeof(unsigned long));
    const unsigned long *src = (const unsigned long *)netdev_stats;
    u64 *dst = (u64 *)stats64;
    for (size_t i = 0; i < sizeof(*netdev_stats) / sizeof(unsigned long); i++)
        dst[i] = src[i];
}
EXPORT_SYMBOL(netdev_stats_to_stats64);

// Fills storage from the first source available: the 64-bit hook, the older hook, or the counters
// in the device itself. The caller owns storage, and the same pointer is returned.
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev,
                                        struct rtnl_link_stats64 *storage)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (ops->ndo_get_stats64) {
        // Cleared first so that counters the driver does not fill in read as zero instead of old
        // memory contents.
        memset(storage, 0, sizeof(*storage));
        ops->ndo_get_stats64(dev, storage);
    } else if (ops->ndo_get_stats) {
        netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
    } else {
        netdev_stats_to_stats64(storage, &dev->stats);
    }
    // These drops are counted apart from the driver's figures, so they are added whichever source
    // was used. The cast to unsigned long prevents sign extension when a 32-bit counter has passed
    // its signed range.
    storage->rx_dropped += (unsigned long)atomic_long_read(&dev->rx_dropped);
    return storage;
}
EXPORT_SYMBOL(dev_get_stats);

// ---- stacking, detach and attach, ingress ------------------------------------------------

void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev)
{
    // Copies dormancy and carrier from the lower device to the one stacked on it. The test-and-set
    // forms report whether the bit really flipped, so a link event fires on a transition and not
    // on each call.
    if (rootdev->operstate == IF_OPER_DORMANT) {
        if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state) && linkwatch_fire_event)
            linkwatch_fire_event(dev);
    } else {
        if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state) && linkwatch_fire_event)
            linkwatch_fire_event(dev);
    }
    if (netif_carrier_ok(rootdev)) {
        if (!netif_carrier_ok(dev) && netif_carrier_on)
            netif_carrier_on(dev);
    } else {
        if (netif_carrier_ok(dev) && netif_carrier_off)
            netif_carrier_off(dev);
    }
}
EXPORT_SYMBOL(netif_stacked_transfer_operstate);

void netif_device_detach(struct net_device *dev)
{
    // Once the present bit is clear, opening, MTU and address changes return -ENODEV and the
    // receive filter is left alone. Testing and clearing in one atomic step makes a repeated
    // detach do nothing.
    if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
        if (WARN_ON(!dev->_tx)) {
            pr_info("netif_stop_queue() cannot be called before register_netdev()\n");
            return;
        }
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
    }
}
EXPORT_SYMBOL(netif_device_detach);

void netif_device_attach(struct net_device *dev)
{
    // The counterpart of netif_device_detach: it acts just on the change from absent to present,
    // and restarts queues if the device was running.
    if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
            struct netdev_queue *q = netdev_get_tx_queue(dev, i);
            // A queue that was not stopped needs no kick. For one that was, its discipline is
            // scheduled so that packets queued in the meantime get sent without waiting for a new
            // one to arrive.
            if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state) && __netif_schedule) {
                rcu_read_lock();
                struct Qdisc *qd = rcu_dereference(q->qdisc);
                if (qd)
                    __netif_schedule(qd);
                rcu_read_unlock();
            }
        }
        if (dev_watchdog_up)
            dev_watchdog_up(dev);
    }
}
EXPORT_SYMBOL(netif_device_attach);

// Returns the existing ingress queue or builds one, and null when memory runs out. No lock is
// taken here, so callers have to serialise the first creation.
struct netdev_queue *dev_ingress_queue_create(struct net_device *dev)
{
    struct netdev_queue *queue = dev_ingress_queue(dev);
    if (queue)
        return queue;
    queue = (struct netdev_queue *)kzalloc(sizeof(*queue), GFP_KERNEL);
    if (!queue)
        return nullptr;
    spin_lock_init(&queue->_xmit_lock);
    queue->dev = dev;
    // -1 means that no CPU holds the lock; the zero left by kzalloc would name CPU 0.
    queue->xmit_lock_owner = -1;
    dql_init(&queue->dql, HZ);
    // noop_qdisc is a weak symbol, so its address is null when it is not linked in, and the queue
    // then starts without a discipline.
    struct Qdisc *noop = &noop_qdisc ? &noop_qdisc : nullptr;
    queue->qdisc = noop;
    queue->qdisc_sleeping = noop;
    // Publishing comes last: rcu_assign_pointer orders the earlier writes before the pointer, so
    // an RCU reader that sees the queue sees it fully set up.
    rcu_assign_pointer(dev->ingress_queue, queue);
    return queue;
}

} // extern "C"
