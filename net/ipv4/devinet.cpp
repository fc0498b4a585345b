// IPv4 state of a network device: the in_device with its configuration
// copy, its addresses (primaries in falling scope order, then secondaries),
// the global address hash, address lifetimes, source-address choice, the
// address ioctls and the reaction to device events.
#include <tovra/inetdevice.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/notifier.h>
#include <tovra/workqueue.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/random.h>
#include <tovra/capability.h>
#include <tovra/uaccess.h>
#include <tovra/hash.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/neighbour.h>
#include <tovra/route.h>
#include <tovra/ip.h>
#include <tovra/ip_fib.h>
#include <tovra/igmp.h>
#include <tovra/arp.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/if_addr.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/in.h>
#include "devinet_internal.h"

// ---- Configuration copies ---------------------------------------------------

namespace {

constexpr struct ipv4_devconf devconf_initial(bool dflt)
{
    struct ipv4_devconf c{};
    c.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 1;
    c.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = dflt ? 1 : 0;
    c.data[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000;
    c.data[IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;
    return c;
}

} // namespace

extern "C" {
struct ipv4_devconf ipv4_devconf = devconf_initial(false);
struct ipv4_devconf ipv4_devconf_dflt = devconf_initial(true);
}

// ---- The address hash ------------------------------------------------------

#define IN4_ADDR_HSIZE_SHIFT 8
#define IN4_ADDR_HSIZE (1U << IN4_ADDR_HSIZE_SHIFT)

extern "C" {
// Every address of every namespace; writers hold inet_addr_hash_lock,
// readers walk under RCU.
struct hlist_head inet_addr_lst[IN4_ADDR_HSIZE];
DEFINE_SPINLOCK(inet_addr_hash_lock);
} // extern "C"

static u32 inet_addr_hash(const struct net *net, __be32 addr)
{
    u32 val = (__force u32)addr ^ (u32)((unsigned long)net >> 6);
    return hash_32(val, IN4_ADDR_HSIZE_SHIFT);
}

static void inet_hash_insert(struct net *net, struct in_ifaddr *ifa)
{
    u32 hash = inet_addr_hash(net, ifa->ifa_local);
    spin_lock(&inet_addr_hash_lock);
    hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[hash]);
    spin_unlock(&inet_addr_hash_lock);
}

static void inet_hash_remove(struct in_ifaddr *ifa)
{
    spin_lock(&inet_addr_hash_lock);
    hlist_del_init_rcu(&ifa->hash);
    spin_unlock(&inet_addr_hash_lock);
}

// ---- Objects ----------------------------------------------------------------

namespace devinet {

extern "C" {
BLOCKING_NOTIFIER_HEAD(inetaddr_chain);
}

struct in_ifaddr *inet_alloc_ifa(void)
{
    auto *ifa = (struct in_ifaddr *)kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL);
    if (ifa)
        INIT_HLIST_NODE(&ifa->hash);
    return ifa;
}

static void inet_rcu_free_ifa(struct callback_head *head)
{
    struct in_ifaddr *ifa = container_of(head, struct in_ifaddr, callback_head);
    if (ifa->ifa_dev)
        in_dev_put(ifa->ifa_dev);
    kfree(ifa);
}

void inet_free_ifa(struct in_ifaddr *ifa)
{
    call_rcu(&ifa->callback_head, inet_rcu_free_ifa);
}

} // namespace devinet

using namespace devinet;

extern "C" void in_dev_finish_destroy(struct in_device *idev)
{
    struct net_device *dev = idev->dev;
    WARN_ON(idev->ifa_list);
    WARN_ON(idev->mc_list);
    kfree(rcu_dereference_protected(idev->mc_hash, 1));
    dev_put(dev);
    if (!idev->dead)
        pr_err("Freeing alive in_device %p\n", idev);
    else
        kfree(idev);
}
EXPORT_SYMBOL(in_dev_finish_destroy);

static void in_dev_rcu_put(struct callback_head *head)
{
    in_dev_put(container_of(head, struct in_device, callback_head));
}

extern "C" {
// rtnl held. The new in_device, or NULL when memory ran out.
static struct in_device *inetdev_init(struct net_device *dev)
{
    ASSERT_RTNL();
    auto *in_dev = (struct in_device *)kzalloc(sizeof(struct in_device), GFP_KERNEL);
    if (!in_dev)
        return nullptr;
    memcpy(&in_dev->cnf, dev_net(dev)->ipv4.devconf_dflt, sizeof(in_dev->cnf));
    in_dev->cnf.sysctl = nullptr;
    in_dev->dev = dev;
    in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
    if (!in_dev->arp_parms) {
        kfree(in_dev);
        return nullptr;
    }
    if (IPV4_DEVCONF(in_dev->cnf, FORWARDING))
        dev_disable_lro(dev);
    dev_hold(dev);
    in_dev_hold(in_dev);            // the ip_ptr reference
    devinet_sysctl_register(in_dev);
    ip_mc_init_dev(in_dev);
    if (dev->flags & IFF_UP)
        ip_mc_up(in_dev);
    // Receivers use the in_device as soon as they see it.
    rcu_assign_pointer(dev->ip_ptr, in_dev);
    return in_dev;
}
} // extern "C"

static void inetdev_destroy(struct in_device *in_dev)
{
    ASSERT_RTNL();
    struct net_device *dev = in_dev->dev;
    in_dev->dead = 1;
    ip_mc_destroy_dev(in_dev);
    while (struct in_ifaddr *ifa = in_dev->ifa_list) {
        __inet_del_ifa(in_dev, &in_dev->ifa_list, 0, nullptr, 0);
        inet_free_ifa(ifa);
    }
    RCU_INIT_POINTER(dev->ip_ptr, nullptr);
    devinet_sysctl_unregister(in_dev);
    neigh_parms_release(&arp_tbl, in_dev->arp_parms);
    arp_ifdown(dev);
    call_rcu(&in_dev->callback_head, in_dev_rcu_put);
}

// ---- Lookups ------------------------------------------------------------------

extern "C" struct in_device *inetdev_by_index(struct net *net, int ifindex)
{
    struct in_device *in_dev = nullptr;
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
    if (dev)
        in_dev = rcu_dereference(dev->ip_ptr);
    rcu_read_unlock();
    return in_dev;
}
EXPORT_SYMBOL(inetdev_by_index);

extern "C" int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b)
{
    rcu_read_lock();
    for (struct in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list);
         ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = rcu_dereference(ifa->ifa_next)) {
        if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa))) {
            rcu_read_unlock();
            return 1;
        }
    }
    rcu_read_unlock();
    return 0;
}

extern "C" struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix,
                                               __be32 mask)
{
    ASSERT_RTNL();
    for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
         ifa = ifa->ifa_next) {
        if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
            return ifa;
    }
    return nullptr;
}

extern "C" struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref)
{
    u32 hash = inet_addr_hash(net, addr);
    struct net_device *result = nullptr;
    struct in_ifaddr *ifa;

    rcu_read_lock();
    hlist_for_each_entry_rcu(ifa, &inet_addr_lst[hash], hash) {
        if (ifa->ifa_local == addr) {
            struct net_device *dev = ifa->ifa_dev->dev;
            if (!net_eq(dev_net(dev), net))
                continue;
            result = dev;
            break;
        }
    }
    if (!result) {
        // An address the local table knows without an interface address
        // (a local route added by hand).
        struct flowi4 fl4 = {};
        fl4.daddr = addr;
        struct fib_result res = {};
        struct fib_table *local = fib_get_table(net, RT_TABLE_LOCAL);
        if (local && !fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) &&
            res.type == RTN_LOCAL)
            result = FIB_RES_DEV(res);
    }
    if (result && devref)
        dev_hold(result);
    rcu_read_unlock();
    return result;
}
EXPORT_SYMBOL(__ip_dev_find);

extern "C" __be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope)
{
    __be32 addr = 0;
    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (in_dev) {
        for (struct in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list);
             ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = rcu_dereference(ifa->ifa_next)) {
            if (ifa->ifa_scope > scope)
                continue;
            if (!dst || inet_ifa_match(dst, ifa)) {
                addr = ifa->ifa_local;
                break;
            }
            if (!addr)
                addr = ifa->ifa_local;
        }
    }
    if (!addr) {
        // Any address of the namespace that is not link-scoped; the
        // loopback device comes first.
        struct net_device *d;
        for_each_netdev_rcu(dev_net(dev), d) {
            in_dev = __in_dev_get_rcu(d);
            if (!in_dev)
                continue;
            for (struct in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list);
                 ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
                 ifa = rcu_dereference(ifa->ifa_next)) {
                if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    goto out;
                }
            }
        }
    }
out:
    rcu_read_unlock();
    return addr;
}
EXPORT_SYMBOL(inet_select_addr);

// One device's answer to inet_confirm_addr; under RCU.
static __be32 confirm_addr_indev(struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
    bool same = false;
    __be32 addr = 0;
    for (struct in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list); ifa;
         ifa = rcu_dereference(ifa->ifa_next)) {
        if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
            addr = ifa->ifa_local;
            if (same)
                break;
        }
        if (!same) {
            same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
            if (same && addr) {
                if (local || !dst)
                    break;
                // The address found first lies in this prefix too.
                if (inet_ifa_match(addr, ifa))
                    break;
                // No, so is this address usable as the source?
                if (ifa->ifa_scope <= scope) {
                    addr = ifa->ifa_local;
                    break;
                }
                same = false;
            }
        }
    }
    return same ? addr : 0;
}

extern "C" __be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst,
                                    __be32 local, int scope)
{
    if (in_dev)
        return confirm_addr_indev(in_dev, dst, local, scope);
    __be32 addr = 0;
    rcu_read_lock();
    struct net_device *dev;
    for_each_netdev_rcu(net, dev) {
        in_dev = __in_dev_get_rcu(dev);
        if (in_dev) {
            addr = confirm_addr_indev(in_dev, dst, local, scope);
            if (addr)
                break;
        }
    }
    rcu_read_unlock();
    return addr;
}
EXPORT_SYMBOL(inet_confirm_addr);

extern "C" int register_inetaddr_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&inetaddr_chain, nb);
}
EXPORT_SYMBOL(register_inetaddr_notifier);

extern "C" int unregister_inetaddr_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}
EXPORT_SYMBOL(unregister_inetaddr_notifier);

// ---- Adding and deleting --------------------------------------------------------

static bool same_prefix(const struct in_ifaddr *a, const struct in_ifaddr *b)
{
    return a->ifa_mask == b->ifa_mask && inet_ifa_match(a->ifa_address, b);
}

namespace devinet {

void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy,
                    struct nlmsghdr *nlh, u32 portid)
{
    ASSERT_RTNL();
    struct in_ifaddr *ifa1 = *ifap;
    struct in_ifaddr *promote = nullptr;
    struct in_ifaddr *last_prim = in_dev->ifa_list;
    struct in_ifaddr *prev_prom = nullptr;
    bool do_promote = IN_DEV_PROMOTE_SECONDARIES(in_dev);

    // The secondaries of a primary go with it, or the first takes its place.
    if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
        struct in_ifaddr **ifap1 = &ifa1->ifa_next;
        while (struct in_ifaddr *ifa = *ifap1) {
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
                last_prim = ifa;
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) || !same_prefix(ifa, ifa1)) {
                ifap1 = &ifa->ifa_next;
                prev_prom = ifa;
                continue;
            }
            if (do_promote) {
                promote = ifa;
                break;
            }
            inet_hash_remove(ifa);
            *ifap1 = ifa->ifa_next;
            rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
            blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN_ADDR, ifa);
            inet_free_ifa(ifa);
        }
    }

    // The promoted address's routes go while every address is still listed.
    for (struct in_ifaddr *ifa = promote; ifa; ifa = ifa->ifa_next) {
        if (same_prefix(ifa, ifa1))
            fib_del_ifaddr(ifa, ifa1);
    }

    *ifap = ifa1->ifa_next;
    inet_hash_remove(ifa1);
    // Listeners hear of the address before the routes go.
    rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN_ADDR, ifa1);

    if (promote) {
        struct in_ifaddr *next_sec = promote->ifa_next;
        if (prev_prom) {
            prev_prom->ifa_next = promote->ifa_next;
            if (last_prim == ifa1) {
                promote->ifa_next = in_dev->ifa_list;
                rcu_assign_pointer(in_dev->ifa_list, promote);
            } else {
                promote->ifa_next = last_prim->ifa_next;
                rcu_assign_pointer(last_prim->ifa_next, promote);
            }
        }
        promote->ifa_flags &= ~IFA_F_SECONDARY;
        rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
        blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP_ADDR, promote);
        for (struct in_ifaddr *ifa = next_sec; ifa; ifa = ifa->ifa_next) {
            if (same_prefix(ifa, ifa1))
                fib_add_ifaddr(ifa);
        }
    }
    if (destroy)
        inet_free_ifa(ifa1);
}

int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
    ASSERT_RTNL();
    struct in_device *in_dev = ifa->ifa_dev;
    if (!ifa->ifa_local) {
        inet_free_ifa(ifa);
        return 0;
    }

    ifa->ifa_flags &= ~IFA_F_SECONDARY;
    struct in_ifaddr **last_primary = &in_dev->ifa_list;
    struct in_ifaddr **ifap = &in_dev->ifa_list;
    for (struct in_ifaddr *ifa1; (ifa1 = *ifap); ifap = &ifa1->ifa_next) {
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
            last_primary = &ifa1->ifa_next;
        if (same_prefix(ifa1, ifa)) {
            if (ifa1->ifa_local == ifa->ifa_local) {
                inet_free_ifa(ifa);
                return -EEXIST;
            }
            if (ifa1->ifa_scope != ifa->ifa_scope) {
                inet_free_ifa(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
    }

    if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
        prandom_seed((__force u32)ifa->ifa_local);
        ifap = last_primary;
    }
    ifa->ifa_next = *ifap;
    rcu_assign_pointer(*ifap, ifa);
    inet_hash_insert(dev_net(in_dev->dev), ifa);
    lifetime_recheck();

    rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP_ADDR, ifa);
    return 0;
}

} // namespace devinet

extern "C" int inet_insert_ifa(struct in_ifaddr *ifa)
{
    return __inet_insert_ifa(ifa, nullptr, 0);
}

extern "C" void inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy)
{
    __inet_del_ifa(in_dev, ifap, destroy, nullptr, 0);
}

// Fills the in_device reference and label of a new address and inserts it;
// the address is freed on failure. rtnl held.
static int inet_set_ifa(struct net_device *dev, struct in_ifaddr *ifa)
{
    ASSERT_RTNL();
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev) {
        inet_free_ifa(ifa);
        return -ENOBUFS;
    }
    ipv4_devconf_setall(in_dev);
    neigh_parms_data_state_setall(in_dev->arp_parms);
    if (ifa->ifa_dev != in_dev) {
        WARN_ON(ifa->ifa_dev);
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
    }
    if (ipv4_is_loopback(ifa->ifa_local))
        ifa->ifa_scope = RT_SCOPE_HOST;
    return inet_insert_ifa(ifa);
}

// ---- Lifetimes --------------------------------------------------------------------

// The largest second count whose jiffies fit a signed 32-bit value.
#define LIFETIME_MAX_SECONDS (0x7FFFFFFFu / HZ)
#define ADDR_CHECK_FREQUENCY (120 * HZ)
#define ADDRCONF_TIMER_FUZZ_MINUS (HZ > 50 ? HZ / 50 : 1)
#define ADDRCONF_TIMER_FUZZ (HZ / 4)
#define ADDRCONF_TIMER_FUZZ_MAX HZ

extern "C" {
static void check_lifetime(struct work_struct *work);
} // extern "C"

namespace devinet {

DECLARE_DELAYED_WORK(check_lifetime_work, check_lifetime);

void lifetime_recheck(void)
{
    cancel_delayed_work(&check_lifetime_work);
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

void set_ifa_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
    ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
    if (valid_lft == INFINITY_LIFE_TIME)
        ifa->ifa_flags |= IFA_F_PERMANENT;
    else
        ifa->ifa_valid_lft = min(valid_lft, LIFETIME_MAX_SECONDS);
    if (prefered_lft != INFINITY_LIFE_TIME) {
        if (!prefered_lft)
            ifa->ifa_flags |= IFA_F_DEPRECATED;
        ifa->ifa_preferred_lft = min(prefered_lft, LIFETIME_MAX_SECONDS);
    }
    ifa->ifa_tstamp = jiffies;
    if (!ifa->ifa_cstamp)
        ifa->ifa_cstamp = ifa->ifa_tstamp;
}

} // namespace devinet

static unsigned long ifa_age(const struct in_ifaddr *ifa, unsigned long now)
{
    return (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
}

// Runs one bucket's changes under rtnl. A deletion may take other
// addresses of the bucket with it (secondaries), so the walk starts again
// after each one.
static void expire_bucket(unsigned int i, unsigned long now)
{
    rtnl_lock();
again:
    struct in_ifaddr *ifa;
    hlist_for_each_entry(ifa, &inet_addr_lst[i], hash) {
        if (ifa->ifa_flags & IFA_F_PERMANENT)
            continue;
        unsigned long age = ifa_age(ifa, now);
        if (age >= ifa->ifa_valid_lft) {
            struct in_device *in_dev = ifa->ifa_dev;
            for (struct in_ifaddr **ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
                if (*ifap == ifa) {
                    inet_del_ifa(in_dev, ifap, 1);
                    goto again;
                }
            }
        } else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME &&
                   age >= ifa->ifa_preferred_lft && !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
            ifa->ifa_flags |= IFA_F_DEPRECATED;
            rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
        }
    }
    rtnl_unlock();
}

extern "C" {
static void check_lifetime(struct work_struct *)
{
    unsigned long now = jiffies;
    unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);

    for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++) {
        bool change_needed = false;
        struct in_ifaddr *ifa;
        rcu_read_lock();
        hlist_for_each_entry_rcu(ifa, &inet_addr_lst[i], hash) {
            if (ifa->ifa_flags & IFA_F_PERMANENT)
                continue;
            unsigned long age = ifa_age(ifa, now);
            if (age >= ifa->ifa_valid_lft) {
                change_needed = true;
            } else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
                continue;
            } else if (age >= ifa->ifa_preferred_lft) {
                unsigned long end = ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ;
                if (time_before(end, next))
                    next = end;
                if (!(ifa->ifa_flags & IFA_F_DEPRECATED))
                    change_needed = true;
            } else {
                unsigned long end = ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ;
                if (time_before(end, next))
                    next = end;
            }
        }
        rcu_read_unlock();
        if (change_needed)
            expire_bucket(i, now);
    }

    unsigned long next_sec = round_jiffies_up(next);
    unsigned long next_sched = next;
    if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ))
        next_sched = next_sec;
    now = jiffies;
    if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX))
        next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}
} // extern "C"

// ---- Ioctls -------------------------------------------------------------------------

// The classful prefix length of an address, or -1.
static int inet_abc_len(__be32 addr)
{
    u32 haddr = ntohl(addr);
    if (ipv4_is_zeronet(addr))
        return 0;
    if (!(haddr & 0x80000000))
        return 8;
    if ((haddr & 0xC0000000) == 0x80000000)
        return 16;
    if ((haddr & 0xE0000000) == 0xC0000000)
        return 24;
    return -1;
}

static __be32 sin_addr_of(const struct ifreq *ifr)
{
    return ((const struct sockaddr_in *)&ifr->ifr_addr)->sin_addr.s_addr;
}

static void set_sin_addr(struct ifreq *ifr, __be32 addr)
{
    ((struct sockaddr_in *)&ifr->ifr_addr)->sin_addr.s_addr = addr;
}

// rtnl held; the request's name has its alias back.
static int devinet_ioctl_locked(struct net *net, unsigned int cmd, struct ifreq *ifr,
                                const struct sockaddr_in *sin_orig, bool match_addr,
                                char *colon)
{
    struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    if (colon)
        *colon = ':';

    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    struct in_ifaddr **ifap = nullptr;
    struct in_ifaddr *ifa = nullptr;
    if (in_dev) {
        if (match_addr) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap); ifap = &ifa->ifa_next) {
                if (!strcmp(ifr->ifr_name, ifa->ifa_label) &&
                    sin_orig->sin_addr.s_addr == ifa->ifa_local)
                    break;
            }
        }
        if (!ifa) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap); ifap = &ifa->ifa_next) {
                if (!strcmp(ifr->ifr_name, ifa->ifa_label))
                    break;
            }
        }
    }
    if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
        return -EADDRNOTAVAIL;

    __be32 value = sin_addr_of(ifr);
    switch (cmd) {
    case SIOCGIFADDR:
        set_sin_addr(ifr, ifa->ifa_local);
        return 0;
    case SIOCGIFBRDADDR:
        set_sin_addr(ifr, ifa->ifa_broadcast);
        return 0;
    case SIOCGIFDSTADDR:
        set_sin_addr(ifr, ifa->ifa_address);
        return 0;
    case SIOCGIFNETMASK:
        set_sin_addr(ifr, ifa->ifa_mask);
        return 0;

    case SIOCSIFFLAGS:
        if (colon) {
            if (!ifa)
                return -EADDRNOTAVAIL;
            if (!(ifr->ifr_flags & IFF_UP))
                inet_del_ifa(in_dev, ifap, 1);
            return 0;
        }
        return dev_change_flags(dev, (unsigned int)(int)ifr->ifr_flags);

    case SIOCSIFADDR: {
        if (inet_abc_len(value) < 0)
            return -EINVAL;
        if (!ifa) {
            ifa = inet_alloc_ifa();
            if (!ifa)
                return -ENOBUFS;
            memcpy(ifa->ifa_label, colon ? ifr->ifr_name : dev->name, IFNAMSIZ);
            ifa->ifa_label[IFNAMSIZ - 1] = '\0';
        } else {
            if (ifa->ifa_local == value)
                return 0;
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_broadcast = 0;
            ifa->ifa_scope = 0;
        }
        ifa->ifa_address = ifa->ifa_local = value;
        if (!(dev->flags & IFF_POINTOPOINT)) {
            ifa->ifa_prefixlen = (u8)inet_abc_len(value);
            ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
                ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
        } else {
            ifa->ifa_prefixlen = 32;
            ifa->ifa_mask = inet_make_mask(32);
        }
        set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        return inet_set_ifa(dev, ifa);
    }

    case SIOCSIFBRDADDR:
        if (ifa->ifa_broadcast != value) {
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_broadcast = value;
            inet_insert_ifa(ifa);
        }
        return 0;

    case SIOCSIFDSTADDR:
        if (ifa->ifa_address == value)
            return 0;
        if (inet_abc_len(value) < 0)
            return -EINVAL;
        inet_del_ifa(in_dev, ifap, 0);
        ifa->ifa_address = value;
        return inet_insert_ifa(ifa);

    case SIOCSIFNETMASK: {
        if (inet_bad_mask(value))
            return -EINVAL;
        if (ifa->ifa_mask == value)
            return 0;
        __be32 old_mask = ifa->ifa_mask;
        inet_del_ifa(in_dev, ifap, 0);
        ifa->ifa_mask = value;
        ifa->ifa_prefixlen = (u8)inet_mask_len(value);
        // A broadcast that followed the old mask follows the new one.
        if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
            ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
            ifa->ifa_broadcast = ifa->ifa_local | ~value;
        return inet_insert_ifa(ifa);
    }
    }
    return -EINVAL;
}

extern "C" int devinet_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg)
{
    struct ifreq ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';

    struct sockaddr_in sin_orig;
    memcpy(&sin_orig, &ifr.ifr_addr, sizeof(sin_orig));
    char *colon = strchr(ifr.ifr_name, ':');
    if (colon)
        *colon = '\0';
    dev_load(net, ifr.ifr_name);

    bool match_addr = false;
    bool copy_back = false;
    switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK:
        match_addr = sin_orig.sin_family == AF_INET;
        memset(&ifr.ifr_addr, 0, sizeof(ifr.ifr_addr));
        ifr.ifr_addr.sa_family = AF_INET;
        copy_back = true;
        break;
    case SIOCSIFFLAGS:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        break;
    case SIOCSIFADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFNETMASK:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if (sin_orig.sin_family != AF_INET)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    rtnl_lock();
    int ret = devinet_ioctl_locked(net, cmd, &ifr, &sin_orig, match_addr, colon);
    rtnl_unlock();
    if (!ret && copy_back && copy_to_user(arg, &ifr, sizeof(ifr)))
        ret = -EFAULT;
    return ret;
}

extern "C" {
static int inet_gifconf(struct net_device *dev, user_ptr<char> buf, int len)
{
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    int done = 0;
    if (!in_dev)
        return 0;
    for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (!buf) {
            done += (int)sizeof(struct ifreq);
            continue;
        }
        if (len < (int)sizeof(struct ifreq))
            break;
        struct ifreq ifr = {};
        strcpy(ifr.ifr_name, ifa->ifa_label);
        auto *sin = (struct sockaddr_in *)&ifr.ifr_addr;
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ifa->ifa_local;
        if (copy_to_user(buf + done, &ifr, sizeof(ifr)))
            return -EFAULT;
        done += (int)sizeof(struct ifreq);
        len -= (int)sizeof(struct ifreq);
    }
    return done;
}
} // extern "C"

// ---- Device events -------------------------------------------------------------------

// New labels after a rename: the device's name, and from the second
// address on the old alias (or ":N") within the 15 characters a label has.
static void inetdev_changename(struct net_device *dev, struct in_device *in_dev)
{
    int named = 0;
    for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        char old[IFNAMSIZ];
        memcpy(old, ifa->ifa_label, IFNAMSIZ);
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        if (named++ == 0)
            goto skip;
        {
            char *dot = strchr(old, ':');
            if (!dot) {
                snprintf(old, IFNAMSIZ, ":%d", named);
                dot = old;
            }
            size_t name_len = strlen(ifa->ifa_label);
            size_t suffix_len = strlen(dot);
            if (name_len + suffix_len < IFNAMSIZ)
                strcat(ifa->ifa_label, dot);
            else
                strcpy(ifa->ifa_label + (IFNAMSIZ - suffix_len - 1), dot);
        }
    skip:
        rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
    }
}

static bool inetdev_valid_mtu(unsigned int mtu)
{
    return mtu >= 68;
}

static void inetdev_send_gratuitous_arp(struct net_device *dev, struct in_device *in_dev)
{
    constexpr int arp_request = 1;      // the ARP operation code of a request
    for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
        arp_send(arp_request, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr,
                 dev->dev_addr, nullptr);
}

extern "C" {
static int inetdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    ASSERT_RTNL();

    if (!in_dev) {
        if (event == NETDEV_REGISTER) {
            in_dev = inetdev_init(dev);
            if (!in_dev)
                return notifier_from_errno(-ENOMEM);
            if (dev->flags & IFF_LOOPBACK) {
                IN_DEV_CONF_SET(in_dev, NOXFRM, 1);
                IN_DEV_CONF_SET(in_dev, NOPOLICY, 1);
            }
        } else if (event == NETDEV_CHANGEMTU) {
            // Back to an MTU that carries IPv4.
            if (inetdev_valid_mtu(dev->mtu))
                in_dev = inetdev_init(dev);
        }
        return NOTIFY_DONE;
    }

    switch (event) {
    case NETDEV_REGISTER:
        pr_debug("%s: bug\n", __func__);
        RCU_INIT_POINTER(dev->ip_ptr, nullptr);
        break;
    case NETDEV_UP:
        if (!inetdev_valid_mtu(dev->mtu))
            break;
        if (dev->flags & IFF_LOOPBACK) {
            struct in_ifaddr *ifa = inet_alloc_ifa();
            if (ifa) {
                ifa->ifa_local = ifa->ifa_address = htonl(INADDR_LOOPBACK);
                ifa->ifa_prefixlen = 8;
                ifa->ifa_mask = inet_make_mask(8);
                in_dev_hold(in_dev);
                ifa->ifa_dev = in_dev;
                ifa->ifa_scope = RT_SCOPE_HOST;
                memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
                set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
                ipv4_devconf_setall(in_dev);
                neigh_parms_data_state_setall(in_dev->arp_parms);
                inet_insert_ifa(ifa);
            }
        }
        ip_mc_up(in_dev);
        [[fallthrough]];
    case NETDEV_CHANGEADDR:
        if (!IN_DEV_ARP_NOTIFY(in_dev))
            break;
        [[fallthrough]];
    case NETDEV_NOTIFY_PEERS:
        inetdev_send_gratuitous_arp(dev, in_dev);
        break;
    case NETDEV_DOWN:
        ip_mc_down(in_dev);
        break;
    case NETDEV_PRE_TYPE_CHANGE:
        ip_mc_unmap(in_dev);
        break;
    case NETDEV_POST_TYPE_CHANGE:
        ip_mc_remap(in_dev);
        break;
    case NETDEV_CHANGEMTU:
        if (inetdev_valid_mtu(dev->mtu))
            break;
        [[fallthrough]];
    case NETDEV_UNREGISTER:
        inetdev_destroy(in_dev);
        break;
    case NETDEV_CHANGENAME:
        inetdev_changename(dev, in_dev);
        devinet_sysctl_unregister(in_dev);
        devinet_sysctl_register(in_dev);
        break;
    }
    return NOTIFY_DONE;
}

struct notifier_block ip_netdev_notifier = {
    .notifier_call = inetdev_event,
};
} // extern "C"

extern "C" void __init devinet_init(void)
{
    for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++)
        INIT_HLIST_HEAD(&inet_addr_lst[i]);
    devinet_sysctl_init();
    register_gifconf(PF_INET, inet_gifconf);
    register_netdevice_notifier(&ip_netdev_notifier);
    queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
    devinet_netlink_init();
}
