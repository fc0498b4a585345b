// Device adjacency: every device keeps its direct upper and lower neighbours
// and the closure of both directions, so that loops are refused and whole
// stacks are walked without recursion. Lists change under rtnl_lock with
// RCU-safe insertion; entries are freed after a grace period.
#include <tovra/netdev_adjacent.h>
#include <tovra/rtnetlink.h>
#include <tovra/sysfs.h>
#include <tovra/slab.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/bug.h>

namespace {

struct netdev_adjacent *adjacent_find(struct net_device *adj_dev, struct list_head *adj_list)
{
    struct netdev_adjacent *adj;
    list_for_each_entry(adj, adj_list, list)
        if (adj->dev == adj_dev)
            return adj;
    return nullptr;
}

bool is_neigh_list(struct net_device *dev, struct list_head *dev_list)
{
    return dev_list == &dev->adj_list.upper || dev_list == &dev->adj_list.lower;
}

// Links live in the device's sysfs directory; a device without one (not in
// the class) has none.
bool has_sysfs_dir(struct net_device *dev)
{
    return dev->dev.kobj.sd != nullptr;
}

void adj_link_name(char *buf, size_t size, struct net_device *dev, struct net_device *adj_dev,
                   struct list_head *dev_list)
{
    const char *prefix = dev_list == &dev->adj_list.upper ? "upper" : "lower";
    snprintf(buf, size, "%s_%s", prefix, adj_dev->name);
}

int adjacent_sysfs_add(struct net_device *dev, struct net_device *adj_dev,
                       struct list_head *dev_list)
{
    if (!has_sysfs_dir(dev) || !has_sysfs_dir(adj_dev))
        return 0;
    char linkname[IFNAMSIZ + 7];
    adj_link_name(linkname, sizeof(linkname), dev, adj_dev, dev_list);
    return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, linkname);
}

void adjacent_sysfs_del(struct net_device *dev, const char *name, struct list_head *dev_list)
{
    if (!has_sysfs_dir(dev))
        return;
    char linkname[IFNAMSIZ + 7];
    const char *prefix = dev_list == &dev->adj_list.upper ? "upper" : "lower";
    snprintf(linkname, sizeof(linkname), "%s_%s", prefix, name);
    sysfs_remove_link(&dev->dev.kobj, linkname);
}

void adjacent_free_rcu(struct rcu_head *head)
{
    kfree(container_of(head, struct netdev_adjacent, rcu));
}

} // namespace

extern "C" {

static int __netdev_adjacent_dev_insert(struct net_device *dev, struct net_device *adj_dev,
                                        struct list_head *dev_list, void *private_, bool master)
{
    struct netdev_adjacent *adj = adjacent_find(adj_dev, dev_list);
    if (adj) {
        adj->ref_nr++;
        return 0;
    }

    adj = (struct netdev_adjacent *)kmalloc(sizeof(*adj), GFP_KERNEL);
    if (!adj)
        return -ENOMEM;
    adj->dev = adj_dev;
    adj->master = master;
    adj->ref_nr = 1;
    adj->private_ = private_;
    dev_hold(adj_dev);
    pr_debug("dev_hold for %s, because of link added from %s to %s\n", adj_dev->name,
             dev->name, adj_dev->name);

    int ret;
    if (is_neigh_list(dev, dev_list)) {
        ret = adjacent_sysfs_add(dev, adj_dev, dev_list);
        if (ret)
            goto free_adj;
    }
    if (master) {
        if (has_sysfs_dir(dev) && has_sysfs_dir(adj_dev)) {
            ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
            if (ret)
                goto remove_symlinks;
        }
        list_add_rcu(&adj->list, dev_list);
    } else {
        list_add_tail_rcu(&adj->list, dev_list);
    }
    return 0;

remove_symlinks:
    if (is_neigh_list(dev, dev_list))
        adjacent_sysfs_del(dev, adj_dev->name, dev_list);
free_adj:
    kfree(adj);
    dev_put(adj_dev);
    return ret;
}

static void __netdev_adjacent_dev_remove(struct net_device *dev, struct net_device *adj_dev,
                                         struct list_head *dev_list)
{
    struct netdev_adjacent *adj = adjacent_find(adj_dev, dev_list);
    if (!adj) {
        pr_err("tried to remove device %s from %s\n", dev->name, adj_dev->name);
        BUG();
    }
    if (adj->ref_nr > 1) {
        pr_debug("%s to %s ref_nr-- = %d\n", dev->name, adj_dev->name, adj->ref_nr - 1);
        adj->ref_nr--;
        return;
    }
    if (adj->master && has_sysfs_dir(dev))
        sysfs_remove_link(&dev->dev.kobj, "master");
    if (is_neigh_list(dev, dev_list))
        adjacent_sysfs_del(dev, adj_dev->name, dev_list);
    list_del_rcu(&adj->list);
    pr_debug("dev_put for %s, because link removed from %s to %s\n", adj_dev->name, dev->name,
             adj_dev->name);
    dev_put(adj_dev);
    call_rcu(&adj->rcu, adjacent_free_rcu);
}

static int __netdev_adjacent_dev_link_lists(struct net_device *dev, struct net_device *upper_dev,
                                            struct list_head *up_list,
                                            struct list_head *down_list, void *private_,
                                            bool master)
{
    int ret = __netdev_adjacent_dev_insert(dev, upper_dev, up_list, private_, master);
    if (ret)
        return ret;
    ret = __netdev_adjacent_dev_insert(upper_dev, dev, down_list, private_, false);
    if (ret) {
        __netdev_adjacent_dev_remove(dev, upper_dev, up_list);
        return ret;
    }
    return 0;
}

static void __netdev_adjacent_dev_unlink_lists(struct net_device *dev,
                                               struct net_device *upper_dev,
                                               struct list_head *up_list,
                                               struct list_head *down_list)
{
    __netdev_adjacent_dev_remove(dev, upper_dev, up_list);
    __netdev_adjacent_dev_remove(upper_dev, dev, down_list);
}

static int __netdev_adjacent_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
    return __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->all_adj_list.upper,
                                            &upper_dev->all_adj_list.lower, nullptr, false);
}

static void __netdev_adjacent_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
    __netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->all_adj_list.upper,
                                       &upper_dev->all_adj_list.lower);
}

static int __netdev_adjacent_dev_link_neighbour(struct net_device *dev,
                                                struct net_device *upper_dev, void *private_,
                                                bool master)
{
    int ret = __netdev_adjacent_dev_link(dev, upper_dev);
    if (ret)
        return ret;
    ret = __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->adj_list.upper,
                                           &upper_dev->adj_list.lower, private_, master);
    if (ret) {
        __netdev_adjacent_dev_unlink(dev, upper_dev);
        return ret;
    }
    return 0;
}

static void __netdev_adjacent_dev_unlink_neighbour(struct net_device *dev,
                                                   struct net_device *upper_dev)
{
    __netdev_adjacent_dev_unlink(dev, upper_dev);
    __netdev_adjacent_dev_unlink_lists(dev, upper_dev, &dev->adj_list.upper,
                                       &upper_dev->adj_list.lower);
}

static int __netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev,
                                   bool master, void *private_)
{
    struct netdev_adjacent *i, *j, *to_i, *to_j;
    int ret;

    ASSERT_RTNL();
    if (dev == upper_dev)
        return -EBUSY;
    // A loop: dev is already above upper_dev.
    if (adjacent_find(dev, &upper_dev->all_adj_list.upper))
        return -EBUSY;
    if (adjacent_find(upper_dev, &dev->all_adj_list.upper))
        return -EEXIST;
    if (master && netdev_master_upper_dev_get(dev))
        return -EBUSY;

    ret = __netdev_adjacent_dev_link_neighbour(dev, upper_dev, private_, master);
    if (ret)
        return ret;

    // The closure: everything below dev with everything above upper_dev.
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) {
            pr_debug("Interlinking %s with %s, non-neighbour\n", i->dev->name, j->dev->name);
            ret = __netdev_adjacent_dev_link(i->dev, j->dev);
            if (ret)
                goto rollback_mesh;
        }
    }
    list_for_each_entry(i, &upper_dev->all_adj_list.upper, list) {
        pr_debug("linking %s's upper device %s with %s\n", upper_dev->name, i->dev->name,
                 dev->name);
        ret = __netdev_adjacent_dev_link(dev, i->dev);
        if (ret)
            goto rollback_upper_mesh;
    }
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        pr_debug("linking %s's lower device %s with %s\n", dev->name, i->dev->name,
                 upper_dev->name);
        ret = __netdev_adjacent_dev_link(i->dev, upper_dev);
        if (ret)
            goto rollback_lower_mesh;
    }

    call_netdevice_notifiers(NETDEV_CHANGEUPPER, dev);
    return 0;

rollback_lower_mesh:
    to_i = i;
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        if (i == to_i)
            break;
        __netdev_adjacent_dev_unlink(i->dev, upper_dev);
    }
    i = nullptr;

rollback_upper_mesh:
    to_i = i;
    list_for_each_entry(i, &upper_dev->all_adj_list.upper, list) {
        if (i == to_i)
            break;
        __netdev_adjacent_dev_unlink(dev, i->dev);
    }
    i = j = nullptr;

rollback_mesh:
    to_i = i;
    to_j = j;
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) {
            if (i == to_i && j == to_j)
                break;
            __netdev_adjacent_dev_unlink(i->dev, j->dev);
        }
        if (i == to_i)
            break;
    }

    __netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
    return ret;
}

int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
    return __netdev_upper_dev_link(dev, upper_dev, false, nullptr);
}
EXPORT_SYMBOL(netdev_upper_dev_link);

int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
    return __netdev_upper_dev_link(dev, upper_dev, true, nullptr);
}
EXPORT_SYMBOL(netdev_master_upper_dev_link);

int netdev_master_upper_dev_link_private(struct net_device *dev, struct net_device *upper_dev,
                                         void *upper_priv)
{
    return __netdev_upper_dev_link(dev, upper_dev, true, upper_priv);
}
EXPORT_SYMBOL(netdev_master_upper_dev_link_private);

void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
    struct netdev_adjacent *i, *j;

    ASSERT_RTNL();
    __netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);

    list_for_each_entry(i, &dev->all_adj_list.lower, list)
        list_for_each_entry(j, &upper_dev->all_adj_list.upper, list)
            __netdev_adjacent_dev_unlink(i->dev, j->dev);
    list_for_each_entry(i, &dev->all_adj_list.lower, list)
        __netdev_adjacent_dev_unlink(i->dev, upper_dev);
    list_for_each_entry(i, &upper_dev->all_adj_list.upper, list)
        __netdev_adjacent_dev_unlink(dev, i->dev);

    call_netdevice_notifiers(NETDEV_CHANGEUPPER, dev);
}
EXPORT_SYMBOL(netdev_upper_dev_unlink);

bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev)
{
    ASSERT_RTNL();
    return adjacent_find(upper_dev, &dev->all_adj_list.upper) != nullptr;
}
EXPORT_SYMBOL(netdev_has_upper_dev);

bool netdev_has_any_upper_dev(struct net_device *dev)
{
    ASSERT_RTNL();
    return !list_empty(&dev->all_adj_list.upper);
}
EXPORT_SYMBOL(netdev_has_any_upper_dev);

struct net_device *netdev_master_upper_dev_get(struct net_device *dev)
{
    ASSERT_RTNL();
    if (list_empty(&dev->adj_list.upper))
        return nullptr;
    // The master is always first.
    struct netdev_adjacent *upper =
        list_first_entry(&dev->adj_list.upper, struct netdev_adjacent, list);
    return upper->master ? upper->dev : nullptr;
}
EXPORT_SYMBOL(netdev_master_upper_dev_get);

struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev)
{
    struct list_head *first = rcu_dereference(dev->adj_list.upper.next);
    if (first == &dev->adj_list.upper)
        return nullptr;
    struct netdev_adjacent *upper = list_entry(first, struct netdev_adjacent, list);
    return upper->master ? upper->dev : nullptr;
}
EXPORT_SYMBOL(netdev_master_upper_dev_get_rcu);

struct net_device *netdev_all_upper_get_next_dev_rcu(struct net_device *dev,
                                                     struct list_head **iter)
{
    struct list_head *next = rcu_dereference((*iter)->next);
    if (next == &dev->all_adj_list.upper)
        return nullptr;
    *iter = next;
    return list_entry(next, struct netdev_adjacent, list)->dev;
}
EXPORT_SYMBOL(netdev_all_upper_get_next_dev_rcu);

void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter)
{
    struct netdev_adjacent *lower = list_entry(*iter, struct netdev_adjacent, list);
    if (&lower->list == &dev->adj_list.lower)
        return nullptr;
    *iter = lower->list.next;
    return lower->private_;
}
EXPORT_SYMBOL(netdev_lower_get_next_private);

void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter)
{
    struct netdev_adjacent *lower = list_entry(*iter, struct netdev_adjacent, list);
    if (&lower->list == &dev->adj_list.lower)
        return nullptr;
    *iter = rcu_dereference(lower->list.next);
    return lower->private_;
}
EXPORT_SYMBOL(netdev_lower_get_next_private_rcu);

void *netdev_lower_get_next(struct net_device *dev, struct list_head **iter)
{
    struct netdev_adjacent *lower = list_entry(*iter, struct netdev_adjacent, list);
    if (&lower->list == &dev->adj_list.lower)
        return nullptr;
    *iter = lower->list.next;
    return lower->dev;
}
EXPORT_SYMBOL(netdev_lower_get_next);

void *netdev_lower_get_first_private_rcu(struct net_device *dev)
{
    struct list_head *first = rcu_dereference(dev->adj_list.lower.next);
    if (first == &dev->adj_list.lower)
        return nullptr;
    return list_entry(first, struct netdev_adjacent, list)->private_;
}
EXPORT_SYMBOL(netdev_lower_get_first_private_rcu);

void *netdev_adjacent_get_private(struct list_head *adj_list)
{
    return list_entry(adj_list, struct netdev_adjacent, list)->private_;
}
EXPORT_SYMBOL(netdev_adjacent_get_private);

void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev)
{
    if (!lower_dev)
        return nullptr;
    struct netdev_adjacent *lower = adjacent_find(lower_dev, &dev->adj_list.lower);
    return lower ? lower->private_ : nullptr;
}
EXPORT_SYMBOL(netdev_lower_dev_get_private);

int dev_get_nest_level(struct net_device *dev, bool (*type_check)(struct net_device *dev))
{
    ASSERT_RTNL();
    int max_nest = -1;
    struct netdev_adjacent *lower;
    list_for_each_entry(lower, &dev->adj_list.lower, list) {
        int nest = dev_get_nest_level(lower->dev, type_check);
        if (max_nest < nest)
            max_nest = nest;
    }
    if (type_check(dev))
        max_nest++;
    return max_nest;
}
EXPORT_SYMBOL(dev_get_nest_level);

void netdev_adjacent_rename_links(struct net_device *dev, char *oldname)
{
    struct netdev_adjacent *iter;
    list_for_each_entry(iter, &dev->adj_list.upper, list) {
        adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.lower);
        (void)adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.lower);
    }
    list_for_each_entry(iter, &dev->adj_list.lower, list) {
        adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.upper);
        (void)adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.upper);
    }
}

} // extern "C"
