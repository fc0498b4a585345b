// Device adjacency on test devices: the closure of a bond under a bridge,
// the refusals (a relation that exists, a loop, a second master), unlinking
// that takes the indirect relations along, private pointers and the nesting
// level of stacked VLANs.
#include "rxdev_fixture.h"
#include <tovra/netdev_adjacent.h>
#include <tovra/if_vlan.h>

using namespace rxtest;

namespace {

bool in_all_upper(struct net_device *dev, struct net_device *upper)
{
    struct list_head *iter;
    struct net_device *d;
    bool found = false;
    rcu_read_lock();
    netdev_for_each_all_upper_dev_rcu(dev, d, iter)
        found |= d == upper;
    rcu_read_unlock();
    return found;
}

bool in_all_lower(struct net_device *dev, struct net_device *lower)
{
    struct netdev_adjacent *adj;
    list_for_each_entry(adj, &dev->all_adj_list.lower, list)
        if (adj->dev == lower)
            return true;
    return false;
}

bool vlan_type(struct net_device *dev) { return is_vlan_dev(dev); }

} // namespace

KTEST(dev_adjacent, closure_refusals_and_unlinking)
{
    struct net_device *eth = create("ade%d");
    struct net_device *bond = create("adb%d");
    struct net_device *br = create("adr%d");
    struct net_device *other = create("ado%d");
    KASSERT(eth && bond && br && other);
    int marker;

    rtnl_lock();
    KEXPECT_EQ(netdev_master_upper_dev_link_private(eth, bond, &marker), 0);
    KEXPECT_EQ(netdev_master_upper_dev_link(bond, br), 0);
    KEXPECT(netdev_has_upper_dev(eth, br));
    KEXPECT(in_all_upper(eth, br));
    KEXPECT(in_all_lower(br, eth));
    KEXPECT(netdev_master_upper_dev_get(eth) == bond);
    KEXPECT(netdev_lower_dev_get_private(bond, eth) == &marker);
    KEXPECT(netdev_lower_dev_get_private(bond, nullptr) == nullptr);
    rcu_read_lock();
    KEXPECT(netdev_master_upper_dev_get_rcu(eth) == bond);
    KEXPECT(netdev_lower_get_first_private_rcu(bond) == &marker);
    rcu_read_unlock();

    KEXPECT_EQ(netdev_upper_dev_link(eth, br), -EEXIST);
    KEXPECT_EQ(netdev_upper_dev_link(br, eth), -EBUSY);      // a loop
    KEXPECT_EQ(netdev_upper_dev_link(eth, eth), -EBUSY);
    KEXPECT_EQ(netdev_master_upper_dev_link(eth, other), -EBUSY);
    // A second, non-master upper device is fine; the master stays first.
    KEXPECT_EQ(netdev_upper_dev_link(eth, other), 0);
    KEXPECT(netdev_master_upper_dev_get(eth) == bond);
    struct list_head *iter;
    struct net_device *lower;
    int lowers = 0;
    netdev_for_each_lower_dev(bond, lower, iter)
        lowers += lower == eth;
    KEXPECT_EQ(lowers, 1);

    netdev_upper_dev_unlink(eth, bond);
    KEXPECT(!netdev_has_upper_dev(eth, br));
    KEXPECT(!in_all_lower(br, eth));
    KEXPECT(in_all_lower(br, bond));
    KEXPECT(netdev_master_upper_dev_get(eth) == nullptr);
    KEXPECT(netdev_has_upper_dev(eth, other));
    netdev_upper_dev_unlink(eth, other);
    netdev_upper_dev_unlink(bond, br);
    KEXPECT(!netdev_has_any_upper_dev(eth) && !netdev_has_any_upper_dev(bond));
    KEXPECT(list_empty(&br->all_adj_list.lower));
    rtnl_unlock();

    // Every reference the relations took is back: the devices go.
    destroy(other);
    destroy(br);
    destroy(bond);
    destroy(eth);
}

KTEST(dev_adjacent, nest_level_counts_stacked_vlans)
{
    auto vlan_setup = [](struct net_device *dev) {
        test_setup(dev);
        dev->priv_flags |= IFF_802_1Q_VLAN;
    };
    struct net_device *eth = create("adn%d");
    struct net_device *v1 = create("adv%d", sizeof(struct vlan_dev_priv), vlan_setup);
    struct net_device *v2 = create("adv%d", sizeof(struct vlan_dev_priv), vlan_setup);
    KASSERT(eth && v1 && v2);

    rtnl_lock();
    KEXPECT_EQ(netdev_upper_dev_link(eth, v1), 0);
    KEXPECT_EQ(netdev_upper_dev_link(v1, v2), 0);
    KEXPECT_EQ(dev_get_nest_level(v2, vlan_type), 1);
    KEXPECT_EQ(dev_get_nest_level(v1, vlan_type), 0);
    KEXPECT_EQ(dev_get_nest_level(eth, vlan_type), -1);
    KEXPECT(in_all_upper(eth, v2));
    netdev_upper_dev_unlink(v1, v2);
    netdev_upper_dev_unlink(eth, v1);
    rtnl_unlock();

    destroy(v2);
    destroy(v1);
    destroy(eth);
}
