// Hardware-address lists of devices: the device's own addresses, the
// unicast filter list and the multicast list, with reference counts and the
// synchronisation of an upper device's lists to its lower devices.
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/bottom_half.h>

namespace {

struct netdev_hw_addr *hw_addr_create(struct netdev_hw_addr_list *list, const unsigned char *addr,
                                      int addr_len, unsigned char addr_type, bool global,
                                      bool sync)
{
    // At least a cache line: entries are read from packet paths.
    size_t alloc_size = sizeof(struct netdev_hw_addr) < 64 ? 64 : sizeof(struct netdev_hw_addr);
    auto *ha = (struct netdev_hw_addr *)kmalloc(alloc_size, GFP_ATOMIC);
    if (!ha)
        return nullptr;
    memcpy(ha->addr, addr, addr_len);
    ha->type = addr_type;
    ha->refcount = 1;
    ha->global_use = global;
    ha->synced = sync ? 1 : 0;
    ha->sync_cnt = 0;
    list_add_tail_rcu(&ha->list, &list->list);
    list->count++;
    return ha;
}

int hw_addr_add_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
                   unsigned char addr_type, bool global, bool sync, int sync_count)
{
    if (addr_len > MAX_ADDR_LEN)
        return -EINVAL;
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (!memcmp(ha->addr, addr, addr_len) && ha->type == addr_type) {
            if (global) {
                // One global reference per entry.
                if (ha->global_use)
                    return 0;
                ha->global_use = true;
            }
            if (sync) {
                if (ha->synced && sync_count)
                    return -EEXIST;
                ha->synced++;
            }
            ha->refcount++;
            return 0;
        }
    }
    return hw_addr_create(list, addr, addr_len, addr_type, global, sync) ? 0 : -ENOMEM;
}

int hw_addr_add(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
                unsigned char addr_type)
{
    return hw_addr_add_ex(list, addr, addr_len, addr_type, false, false, 0);
}

int hw_addr_del_entry(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha, bool global,
                      bool sync)
{
    if (global && !ha->global_use)
        return -ENOENT;
    if (sync && !ha->synced)
        return -ENOENT;
    if (global)
        ha->global_use = false;
    if (sync)
        ha->synced--;
    if (--ha->refcount)
        return 0;
    list_del_rcu(&ha->list);
    kfree_rcu(ha, callback_head);
    list->count--;
    return 0;
}

int hw_addr_del_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
                   unsigned char addr_type, bool global, bool sync)
{
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (!memcmp(ha->addr, addr, addr_len) && (ha->type == addr_type || !addr_type))
            return hw_addr_del_entry(list, ha, global, sync);
    }
    return -ENOENT;
}

int hw_addr_del(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
                unsigned char addr_type)
{
    return hw_addr_del_ex(list, addr, addr_len, addr_type, false, false);
}

int hw_addr_sync_one(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr *ha, int addr_len)
{
    int err = hw_addr_add_ex(to_list, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt);
    if (err && err != -EEXIST)
        return err;
    if (!err) {
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}

void hw_addr_unsync_one(struct netdev_hw_addr_list *to_list,
                        struct netdev_hw_addr_list *from_list, struct netdev_hw_addr *ha,
                        int addr_len)
{
    if (hw_addr_del_ex(to_list, ha->addr, addr_len, ha->type, false, true))
        return;
    ha->sync_cnt--;
    // The reference taken by the push.
    hw_addr_del_entry(from_list, ha, false, false);
}

int hw_addr_sync_multiple(struct netdev_hw_addr_list *to_list,
                          struct netdev_hw_addr_list *from_list, int addr_len)
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
        if (ha->sync_cnt == ha->refcount) {
            hw_addr_unsync_one(to_list, from_list, ha, addr_len);
        } else if (int err = hw_addr_sync_one(to_list, ha, addr_len); err) {
            return err;
        }
    }
    return 0;
}

// Lower's lock nests inside the upper's, which the caller holds.
template <typename Fn>
int with_lower_locked(struct net_device *to, Fn fn)
{
    if (to->netdev_ops->ndo_get_lock_subclass)
        (void)to->netdev_ops->ndo_get_lock_subclass(to);
    spin_lock(&to->addr_list_lock);
    int err = fn();
    if (!err)
        __dev_set_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    return err;
}

void unsync_lists(struct net_device *to, struct net_device *from,
                  struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list)
{
    if (to->addr_len != from->addr_len)
        return;
    spin_lock_bh(&from->addr_list_lock);
    spin_lock(&to->addr_list_lock);
    __hw_addr_unsync(to_list, from_list, to->addr_len);
    __dev_set_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    spin_unlock_bh(&from->addr_list_lock);
}

// Unicast and multicast changes: under the list lock, then the filter.
template <typename Fn>
int change_list(struct net_device *dev, Fn fn)
{
    spin_lock_bh(&dev->addr_list_lock);
    int err = fn();
    if (!err)
        __dev_set_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}

int add_excl(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
             unsigned char type)
{
    return change_list(dev, [&] {
        struct netdev_hw_addr *ha;
        list_for_each_entry(ha, &list->list, list)
            if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type)
                return -EEXIST;
        return hw_addr_create(list, addr, dev->addr_len, type, true, false) ? 0 : -ENOMEM;
    });
}

} // namespace

extern "C" {

void __hw_addr_init(struct netdev_hw_addr_list *list)
{
    INIT_LIST_HEAD(&list->list);
    list->count = 0;
}
EXPORT_SYMBOL(__hw_addr_init);

int __hw_addr_sync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
                   int addr_len)
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
        if (!ha->sync_cnt) {
            if (int err = hw_addr_sync_one(to_list, ha, addr_len); err)
                return err;
        } else if (ha->refcount == 1) {
            hw_addr_unsync_one(to_list, from_list, ha, addr_len);
        }
    }
    return 0;
}
EXPORT_SYMBOL(__hw_addr_sync);

void __hw_addr_unsync(struct netdev_hw_addr_list *to_list,
                      struct netdev_hw_addr_list *from_list, int addr_len)
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list)
        if (ha->sync_cnt)
            hw_addr_unsync_one(to_list, from_list, ha, addr_len);
}
EXPORT_SYMBOL(__hw_addr_unsync);

void __hw_addr_flush(struct netdev_hw_addr_list *list)
{
    struct netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        list_del_rcu(&ha->list);
        kfree_rcu(ha, callback_head);
    }
    list->count = 0;
}
EXPORT_SYMBOL(__hw_addr_flush);

// ---- the device's own addresses ---------------------------------------------------------

void dev_addr_flush(struct net_device *dev)
{
    __hw_addr_flush(&dev->dev_addrs);
    dev->dev_addr = nullptr;
}
EXPORT_SYMBOL(dev_addr_flush);

int dev_addr_init(struct net_device *dev)
{
    unsigned char addr[MAX_ADDR_LEN] = {};
    __hw_addr_init(&dev->dev_addrs);
    int err = hw_addr_add(&dev->dev_addrs, addr, sizeof(addr), NETDEV_HW_ADDR_T_LAN);
    if (!err) {
        auto *ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
        dev->dev_addr = ha->addr;
    }
    return err;
}
EXPORT_SYMBOL(dev_addr_init);

int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
    ASSERT_RTNL();
    int err = hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, addr_type);
    if (!err)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}
EXPORT_SYMBOL(dev_addr_add);

int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
    ASSERT_RTNL();
    // The first entry (dev_addr) stays while it holds its only reference.
    auto *ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
    if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == addr_type && ha->refcount == 1)
        return -ENOENT;
    int err = hw_addr_del(&dev->dev_addrs, addr, dev->addr_len, addr_type);
    if (!err)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}
EXPORT_SYMBOL(dev_addr_del);

// ---- unicast -----------------------------------------------------------------------------

int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr)
{
    return add_excl(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST);
}
EXPORT_SYMBOL(dev_uc_add_excl);

int dev_uc_add(struct net_device *dev, const unsigned char *addr)
{
    return change_list(dev, [&] {
        return hw_addr_add(&dev->uc, addr, dev->addr_len, NETDEV_HW_ADDR_T_UNICAST);
    });
}
EXPORT_SYMBOL(dev_uc_add);

int dev_uc_del(struct net_device *dev, const unsigned char *addr)
{
    return change_list(dev, [&] {
        return hw_addr_del(&dev->uc, addr, dev->addr_len, NETDEV_HW_ADDR_T_UNICAST);
    });
}
EXPORT_SYMBOL(dev_uc_del);

int dev_uc_sync(struct net_device *to, struct net_device *from)
{
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    return with_lower_locked(to, [&] { return __hw_addr_sync(&to->uc, &from->uc, to->addr_len); });
}
EXPORT_SYMBOL(dev_uc_sync);

int dev_uc_sync_multiple(struct net_device *to, struct net_device *from)
{
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    return with_lower_locked(
        to, [&] { return hw_addr_sync_multiple(&to->uc, &from->uc, to->addr_len); });
}
EXPORT_SYMBOL(dev_uc_sync_multiple);

void dev_uc_unsync(struct net_device *to, struct net_device *from)
{
    unsync_lists(to, from, &to->uc, &from->uc);
}
EXPORT_SYMBOL(dev_uc_unsync);

void dev_uc_flush(struct net_device *dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __hw_addr_flush(&dev->uc);
    spin_unlock_bh(&dev->addr_list_lock);
}
EXPORT_SYMBOL(dev_uc_flush);

void dev_uc_init(struct net_device *dev)
{
    __hw_addr_init(&dev->uc);
}
EXPORT_SYMBOL(dev_uc_init);

// ---- multicast --------------------------------------------------------------------------

int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr)
{
    return add_excl(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST);
}
EXPORT_SYMBOL(dev_mc_add_excl);

int dev_mc_add(struct net_device *dev, const unsigned char *addr)
{
    return change_list(dev, [&] {
        return hw_addr_add_ex(&dev->mc, addr, dev->addr_len, NETDEV_HW_ADDR_T_MULTICAST, false,
                              false, 0);
    });
}
EXPORT_SYMBOL(dev_mc_add);

int dev_mc_add_global(struct net_device *dev, const unsigned char *addr)
{
    return change_list(dev, [&] {
        return hw_addr_add_ex(&dev->mc, addr, dev->addr_len, NETDEV_HW_ADDR_T_MULTICAST, true,
                              false, 0);
    });
}
EXPORT_SYMBOL(dev_mc_add_global);

int dev_mc_del(struct net_device *dev, const unsigned char *addr)
{
    return change_list(dev, [&] {
        return hw_addr_del_ex(&dev->mc, addr, dev->addr_len, NETDEV_HW_ADDR_T_MULTICAST, false,
                              false);
    });
}
EXPORT_SYMBOL(dev_mc_del);

int dev_mc_del_global(struct net_device *dev, const unsigned char *addr)
{
    return change_list(dev, [&] {
        return hw_addr_del_ex(&dev->mc, addr, dev->addr_len, NETDEV_HW_ADDR_T_MULTICAST, true,
                              false);
    });
}
EXPORT_SYMBOL(dev_mc_del_global);

int dev_mc_sync(struct net_device *to, struct net_device *from)
{
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    return with_lower_locked(to, [&] { return __hw_addr_sync(&to->mc, &from->mc, to->addr_len); });
}
EXPORT_SYMBOL(dev_mc_sync);

int dev_mc_sync_multiple(struct net_device *to, struct net_device *from)
{
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    return with_lower_locked(
        to, [&] { return hw_addr_sync_multiple(&to->mc, &from->mc, to->addr_len); });
}
EXPORT_SYMBOL(dev_mc_sync_multiple);

void dev_mc_unsync(struct net_device *to, struct net_device *from)
{
    unsync_lists(to, from, &to->mc, &from->mc);
}
EXPORT_SYMBOL(dev_mc_unsync);

void dev_mc_flush(struct net_device *dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __hw_addr_flush(&dev->mc);
    spin_unlock_bh(&dev->addr_list_lock);
}
EXPORT_SYMBOL(dev_mc_flush);

void dev_mc_init(struct net_device *dev)
{
    __hw_addr_init(&dev->mc);
}
EXPORT_SYMBOL(dev_mc_init);

} // extern "C"
