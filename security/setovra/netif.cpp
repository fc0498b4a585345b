// The interface label cache: recent answers of the server for interfaces
// of the initial namespace by index, read under RCU, at most 1024 entries;
// an interface going down leaves it.
#include "include/avc.h"
#include "include/objsec.h"
#include "include/setovra_net.h"
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/net_namespace.h>
#include <tovra/netdevice.h>
#include <tovra/notifier.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>

extern "C" {
struct list_head stv_netif_hash[STV_NETIF_HASH_SIZE];
u32 stv_netif_total;
}

extern "C" {

DEFINE_SPINLOCK(stv_netif_lock);

} // extern "C"

namespace stv_netif_detail {
pause_point_of<struct net_device *> slow_unlocked_pause;
}

namespace {

unsigned int stv_netif_hashfn(int ifindex) { return (unsigned int)ifindex & (STV_NETIF_HASH_SIZE - 1); }

struct stv_netif *stv_netif_find(int ifindex)
{
    struct stv_netif *n;
    list_for_each_entry_rcu(n, &stv_netif_hash[stv_netif_hashfn(ifindex)], list)
        if (n->nsec.ifindex == ifindex)
            return n;
    return nullptr;
}

void stv_netif_destroy(struct stv_netif *n)
{
    list_del_rcu(&n->list);
    stv_netif_total--;
    kfree_rcu(n, callback_head);
}

int stv_netif_sid_slow(int ifindex, u32 *sid)
{
    struct net_device *dev = dev_get_by_index(&init_net, ifindex);
    if (!dev) {
        pr_warn("SETovra: failure in stv_netif_sid_slow(), invalid network interface (%d)\n", ifindex);
        return -ENOENT;
    }
    stv_netif_detail::slow_unlocked_pause.reached(dev);
    int rc = 0;
    {
        spin_guard_bh guard(&stv_netif_lock);
        if (struct stv_netif *n = stv_netif_find(ifindex)) {
            *sid = n->nsec.sid;
        } else {
            auto *e = static_cast<struct stv_netif *>(kzalloc(sizeof(struct stv_netif), GFP_ATOMIC));
            rc = e ? security_netif_sid(dev->name, sid) : -ENOMEM;
            if (!rc && stv_netif_total >= STV_NETIF_MAX)
                rc = -ENOSPC;
            if (rc || !(READ_ONCE(dev->flags) & IFF_UP)) {
                // Down (the flag is cleared before the notifier takes
                // this lock): an entry would outlive the removal and keep
                // the old name's label across a rename.
                kfree(e);
            } else {
                e->nsec.ifindex = ifindex;
                e->nsec.sid = *sid;
                list_add_rcu(&e->list, &stv_netif_hash[stv_netif_hashfn(ifindex)]);
                stv_netif_total++;
            }
        }
    }
    if (rc)
        pr_warn("SETovra: failure in stv_netif_sid_slow(), unable to determine network interface label (%d)\n",
                ifindex);
    dev_put(dev);
    return rc;
}

int stv_netif_avc_callback(u32 event)
{
    if (event != AVC_CALLBACK_RESET)
        return 0;
    {
        spin_guard_bh guard(&stv_netif_lock);
        for (auto &head : stv_netif_hash) {
            struct stv_netif *n, *tmp;
            list_for_each_entry_safe(n, tmp, &head, list)
                stv_netif_destroy(n);
        }
    }
    // A reset returns only when no packet check begun under the old
    // policy is still running.
    synchronize_net();
    return 0;
}

int stv_netif_netdev_notifier_handler(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(static_cast<struct netdev_notifier_info *>(ptr));
    if (!net_eq(dev_net(dev), &init_net) || event != NETDEV_DOWN)
        return NOTIFY_DONE;
    rcu_read_lock();
    {
        spin_guard_bh guard(&stv_netif_lock);
        if (struct stv_netif *n = stv_netif_find(dev->ifindex))
            stv_netif_destroy(n);
    }
    rcu_read_unlock();
    return NOTIFY_DONE;
}

struct notifier_block stv_netif_netdev_notifier = {
    .notifier_call = stv_netif_netdev_notifier_handler,
};

// The notifier needs the device layer, which starts after the module.
int __init stv_netif_notifier_init(void)
{
    if (setovra_enabled)
        register_netdevice_notifier(&stv_netif_netdev_notifier);
    return 0;
}
__initcall(stv_netif_notifier_init);

} // namespace

extern "C" void __init stv_netif_init(void)
{
    for (auto &head : stv_netif_hash)
        INIT_LIST_HEAD(&head);
    if (int rc = avc_add_callback(stv_netif_avc_callback, AVC_CALLBACK_RESET))
        panic("avc_add_callback() failed, error %d\n", rc);
}

extern "C" int stv_netif_sid(int ifindex, u32 *sid)
{
    rcu_read_lock();
    if (struct stv_netif *n = stv_netif_find(ifindex)) {
        *sid = n->nsec.sid;
        rcu_read_unlock();
        return 0;
    }
    rcu_read_unlock();
    return stv_netif_sid_slow(ifindex, sid);
}
