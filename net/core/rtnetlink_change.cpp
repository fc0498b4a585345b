// Routing-netlink requests that change, create and delete interfaces:
// RTM_SETLINK, RTM_NEWLINK and RTM_DELLINK of family 0, with the change
// engine do_setlink and the building blocks of link types. Every handler
// runs with rtnl_mutex held, after the core's permission check.
#include "rtnl_link_internal.h"
#include <tovra/rtnetlink.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/netlink.h>
#include <tovra/sock.h>
#include <tovra/net_utils.h>
#include <tovra/kmod.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/capability.h>
#include <tovra/printk.h>
#include <tovra/socket.h>
#include <tovra/export.h>
#include <uapi/tovra/rtnetlink.h>

extern "C" {

// Bounds of the link-type data tables parsed on the stack.
constexpr int RTNL_MAX_TYPE = 48;
constexpr int RTNL_SLAVE_MAX_TYPE = 36;

// The device's flags with the promiscuous and all-multicast bits as user
// space asked for them.
static unsigned int rtnl_dev_get_flags(const struct net_device *dev)
{
    return (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) |
           (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
}

// The flags a request asks for: all of ifi_flags when ifi_change is 0, else
// the changed bits of ifi_flags over the device's own (with the
// promiscuous and all-multicast bits as user space asked for them).
static unsigned int rtnl_dev_combine_flags(const struct net_device *dev, const struct ifinfomsg *ifm)
{
    unsigned int flags = ifm->ifi_flags;
    if (ifm->ifi_change)
        flags = (flags & ifm->ifi_change) |
                (rtnl_dev_get_flags(dev) & ~ifm->ifi_change);
    return flags;
}

static int validate_linkmsg(struct net_device *dev, struct nlattr *tb[])
{
    if (dev) {
        if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
            return -EINVAL;
        if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
            return -EINVAL;
    }
    if (tb[IFLA_AF_SPEC]) {
        struct nlattr *af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));
            if (!af_ops)
                return -EAFNOSUPPORT;
            if (!af_ops->set_link_af)
                return -EOPNOTSUPP;
            if (af_ops->validate_link_af) {
                if (int err = af_ops->validate_link_af(dev, af); err < 0)
                    return err;
            }
        }
    }
    return 0;
}

// One IFLA_VF_INFO nest. Every setting in it is read whole, so a short one
// is refused before the driver sees it; an empty nest is -EINVAL.
static int do_setvfinfo(struct net_device *dev, struct nlattr *vf_info)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (nla_validate_nested(vf_info, IFLA_VF_MAX, ifla_vf_policy) < 0)
        return -EINVAL;

    int err = -EINVAL;
    struct nlattr *a;
    int rem;
    nla_for_each_nested(a, vf_info, rem) {
        switch (nla_type(a)) {
        case IFLA_VF_MAC: {
            auto *ivm = (struct ifla_vf_mac *)nla_data(a);
            err = ops->ndo_set_vf_mac ? ops->ndo_set_vf_mac(dev, (int)ivm->vf, ivm->mac)
                                      : -EOPNOTSUPP;
            break;
        }
        case IFLA_VF_VLAN: {
            auto *ivv = (struct ifla_vf_vlan *)nla_data(a);
            err = ops->ndo_set_vf_vlan
                      ? ops->ndo_set_vf_vlan(dev, (int)ivv->vf, (u16)ivv->vlan, (u8)ivv->qos)
                      : -EOPNOTSUPP;
            break;
        }
        case IFLA_VF_TX_RATE: {
            auto *ivt = (struct ifla_vf_tx_rate *)nla_data(a);
            err = ops->ndo_set_vf_tx_rate
                      ? ops->ndo_set_vf_tx_rate(dev, (int)ivt->vf, (int)ivt->rate)
                      : -EOPNOTSUPP;
            break;
        }
        case IFLA_VF_SPOOFCHK: {
            auto *ivs = (struct ifla_vf_spoofchk *)nla_data(a);
            err = ops->ndo_set_vf_spoofchk
                      ? ops->ndo_set_vf_spoofchk(dev, (int)ivs->vf, ivs->setting != 0)
                      : -EOPNOTSUPP;
            break;
        }
        case IFLA_VF_LINK_STATE: {
            auto *ivl = (struct ifla_vf_link_state *)nla_data(a);
            err = ops->ndo_set_vf_link_state
                      ? ops->ndo_set_vf_link_state(dev, (int)ivl->vf, (int)ivl->link_state)
                      : -EOPNOTSUPP;
            break;
        }
        default:
            err = -EINVAL;
            break;
        }
        if (err)
            break;
    }
    return err;
}

static int do_set_master(struct net_device *dev, int ifindex)
{
    struct net_device *upper_dev = netdev_master_upper_dev_get(dev);
    if (upper_dev) {
        if (upper_dev->ifindex == ifindex)
            return 0;
        const struct net_device_ops *ops = upper_dev->netdev_ops;
        if (!ops->ndo_del_slave)
            return -EOPNOTSUPP;
        if (int err = ops->ndo_del_slave(upper_dev, dev); err)
            return err;
    }
    if (ifindex) {
        upper_dev = __dev_get_by_index(dev_net(dev), ifindex);
        if (!upper_dev)
            return -EINVAL;
        const struct net_device_ops *ops = upper_dev->netdev_ops;
        if (!ops->ndo_add_slave)
            return -EOPNOTSUPP;
        if (int err = ops->ndo_add_slave(upper_dev, dev); err)
            return err;
    }
    return 0;
}

static int do_setlink(const struct sk_buff *skb, struct net_device *dev, struct ifinfomsg *ifm,
               struct nlattr **tb, char *ifname, bool modified)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    int err;

    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
        struct net *net = rtnl_link_get_net(dev_net(dev), tb);
        if (IS_ERR(net)) {
            err = (int)PTR_ERR(net);
            goto errout;
        }
        if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) {
            put_net(net);
            err = -EPERM;
            goto errout;
        }
        err = dev_change_net_namespace(dev, net, ifname);
        put_net(net);
        if (err)
            goto errout;
        modified = true;
    }

    if (tb[IFLA_MAP]) {
        if (!ops->ndo_set_config) {
            err = -EOPNOTSUPP;
            goto errout;
        }
        if (!netif_device_present(dev)) {
            err = -ENODEV;
            goto errout;
        }
        auto *u_map = (struct rtnl_link_ifmap *)nla_data(tb[IFLA_MAP]);
        struct ifmap k_map;
        k_map.mem_start = (unsigned long)u_map->mem_start;
        k_map.mem_end = (unsigned long)u_map->mem_end;
        k_map.base_addr = (unsigned short)u_map->base_addr;
        k_map.irq = (unsigned char)u_map->irq;
        k_map.dma = u_map->dma;
        k_map.port = u_map->port;
        err = ops->ndo_set_config(dev, &k_map);
        if (err < 0)
            goto errout;
        modified = true;
    }

    if (tb[IFLA_ADDRESS]) {
        size_t len = sizeof(sa_family_t) + dev->addr_len;
        auto *sa = (struct sockaddr *)kmalloc(max_t(size_t, len, sizeof(struct sockaddr)),
                                              GFP_KERNEL);
        if (!sa) {
            err = -ENOMEM;
            goto errout;
        }
        sa->sa_family = dev->type;
        memcpy((char *)sa + sizeof(sa_family_t), nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = dev_set_mac_address(dev, sa);
        kfree(sa);
        if (err)
            goto errout;
        modified = true;
    }

    if (tb[IFLA_MTU]) {
        err = dev_set_mtu(dev, (int)nla_get_u32(tb[IFLA_MTU]));
        if (err < 0)
            goto errout;
        modified = true;
    }

    if (tb[IFLA_GROUP]) {
        dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
        modified = true;
    }

    // A name selects the device unless an index did; then it renames it.
    if (ifm->ifi_index > 0 && ifname[0]) {
        err = dev_change_name(dev, ifname);
        if (err < 0)
            goto errout;
        modified = true;
    }

    if (tb[IFLA_IFALIAS]) {
        err = dev_set_alias(dev, (const char *)nla_data(tb[IFLA_IFALIAS]),
                            (size_t)nla_len(tb[IFLA_IFALIAS]));
        if (err < 0)
            goto errout;
        modified = true;
    }

    if (tb[IFLA_BROADCAST]) {
        nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    }

    if (ifm->ifi_flags || ifm->ifi_change) {
        err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
        if (err < 0)
            goto errout;
    }

    if (tb[IFLA_MASTER]) {
        err = do_set_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]));
        if (err)
            goto errout;
        modified = true;
    }

    if (tb[IFLA_CARRIER]) {
        err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]) != 0);
        if (err)
            goto errout;
        modified = true;
    }

    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);

    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));

    if (tb[IFLA_LINKMODE]) {
        write_lock_bh(&dev_base_lock);
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
        write_unlock_bh(&dev_base_lock);
    }

    if (tb[IFLA_VFINFO_LIST]) {
        struct nlattr *attr;
        int rem;
        nla_for_each_nested(attr, tb[IFLA_VFINFO_LIST], rem) {
            if (nla_type(attr) != IFLA_VF_INFO) {
                err = -EINVAL;
                goto errout;
            }
            err = do_setvfinfo(dev, attr);
            if (err < 0)
                goto errout;
            modified = true;
        }
    }
    err = 0;

    if (tb[IFLA_VF_PORTS]) {
        struct nlattr *port[IFLA_PORT_MAX + 1];
        struct nlattr *attr;
        int rem;
        err = -EOPNOTSUPP;
        if (!ops->ndo_set_vf_port)
            goto errout;
        nla_for_each_nested(attr, tb[IFLA_VF_PORTS], rem) {
            if (nla_type(attr) != IFLA_VF_PORT)
                continue;
            err = nla_parse_nested(port, IFLA_PORT_MAX, attr, ifla_port_policy);
            if (err < 0)
                goto errout;
            if (!port[IFLA_PORT_VF]) {
                err = -EOPNOTSUPP;
                goto errout;
            }
            int vf = (int)nla_get_u32(port[IFLA_PORT_VF]);
            err = ops->ndo_set_vf_port(dev, vf, port);
            if (err < 0)
                goto errout;
            modified = true;
        }
    }
    err = 0;

    if (tb[IFLA_PORT_SELF]) {
        struct nlattr *port[IFLA_PORT_MAX + 1];
        err = nla_parse_nested(port, IFLA_PORT_MAX, tb[IFLA_PORT_SELF], ifla_port_policy);
        if (err < 0)
            goto errout;
        err = -EOPNOTSUPP;
        if (ops->ndo_set_vf_port)
            err = ops->ndo_set_vf_port(dev, PORT_SELF_VF, port);
        if (err < 0)
            goto errout;
        modified = true;
    }

    if (tb[IFLA_AF_SPEC]) {
        struct nlattr *af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            // validate_linkmsg made sure the family is registered and
            // can be set.
            const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));
            if (!af_ops)
                BUG();
            err = af_ops->set_link_af(dev, af);
            if (err < 0)
                goto errout;
            modified = true;
        }
    }
    err = 0;

errout:
    if (err < 0 && modified)
        if (net_ratelimit())
            pr_warn("A link change request failed with some changes committed already. "
                    "Interface %s may have been left with an inconsistent configuration, "
                    "please check.\n",
                    dev->name);
    return err;
}

static int rtnl_group_changelink(const struct sk_buff *skb, struct net *net, int group,
                          struct ifinfomsg *ifm, struct nlattr **tb)
{
    // The request named no device, so its addresses were not checked
    // against one: each device of the group is checked before any changes
    // (do_setlink copies addr_len bytes of the address attribute).
    struct net_device *dev, *aux;
    for_each_netdev(net, dev) {
        if (dev->group == group) {
            if (int err = validate_linkmsg(dev, tb); err < 0)
                return err;
        }
    }
    // A change may move the device to another namespace: the walk goes on
    // from the device behind it, taken before the change.
    for_each_netdev_safe(net, dev, aux) {
        if (dev->group == group) {
            char none[1] = "";
            if (int err = do_setlink(skb, dev, ifm, tb, none, false); err < 0)
                return err;
        }
    }
    return 0;
}

} // extern "C"

extern "C" {

void set_operstate(struct net_device *dev, unsigned char transition)
{
    unsigned char operstate = dev->operstate;
    switch (transition) {
    case IF_OPER_UP:
        if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) &&
            !netif_dormant(dev))
            operstate = IF_OPER_UP;
        break;
    case IF_OPER_DORMANT:
        if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
            operstate = IF_OPER_DORMANT;
        break;
    }
    if (dev->operstate != operstate) {
        write_lock_bh(&dev_base_lock);
        dev->operstate = operstate;
        write_unlock_bh(&dev_base_lock);
        netdev_state_change(dev);
    }
}

struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[])
{
    // Either names a namespace through a process or an open file; the
    // lookups take a reference.
    if (tb[IFLA_NET_NS_PID])
        return get_net_ns_by_pid((pid_t)nla_get_u32(tb[IFLA_NET_NS_PID]));
    if (tb[IFLA_NET_NS_FD])
        return get_net_ns_by_fd((int)nla_get_u32(tb[IFLA_NET_NS_FD]));
    return get_net(src_net);
}
EXPORT_SYMBOL(rtnl_link_get_net);

int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm)
{
    unsigned int old_flags = dev->flags;
    if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
        int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
        if (err < 0)
            return err;
    }
    dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
    __dev_notify_flags(dev, old_flags, ~0U);
    return 0;
}
EXPORT_SYMBOL(rtnl_configure_link);

struct net_device *rtnl_create_link(struct net *net, const char *ifname,
                                    const struct rtnl_link_ops *ops, struct nlattr *tb[])
{
    unsigned int num_tx_queues = 1, num_rx_queues = 1;
    if (tb[IFLA_NUM_TX_QUEUES])
        num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
    else if (ops->get_num_tx_queues)
        num_tx_queues = ops->get_num_tx_queues();
    if (tb[IFLA_NUM_RX_QUEUES])
        num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
    else if (ops->get_num_rx_queues)
        num_rx_queues = ops->get_num_rx_queues();
    // The allocator takes a transmit count above the 16-bit queue index
    // for a driver's bug and stops the kernel: a request's is refused.
    if (num_tx_queues > 65535)
        return (struct net_device *)ERR_PTR(-EINVAL);

    struct net_device *dev = alloc_netdev_mqs((int)ops->priv_size, ifname, ops->setup,
                                              num_tx_queues, num_rx_queues);
    if (!dev)
        return (struct net_device *)ERR_PTR(-ENOMEM);

    dev_net_set(dev, net);
    dev->rtnl_link_ops = ops;
    dev->rtnl_link_state = RTNL_LINK_INITIALIZING;

    if (tb[IFLA_MTU])
        dev->mtu = nla_get_u32(tb[IFLA_MTU]);
    if (tb[IFLA_ADDRESS]) {
        memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), (size_t)nla_len(tb[IFLA_ADDRESS]));
        dev->addr_assign_type = NET_ADDR_SET;
    }
    if (tb[IFLA_BROADCAST])
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]),
               (size_t)nla_len(tb[IFLA_BROADCAST]));
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE])
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    if (tb[IFLA_GROUP])
        dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
    return dev;
}
EXPORT_SYMBOL(rtnl_create_link);

int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct nlattr *tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    int err;
    struct net_device *dev = rtnl_detail::parse_and_find(skb, nlh, tb, ifname, &err);
    if (!dev)
        return err;
    err = validate_linkmsg(dev, tb);
    if (err < 0)
        return err;
    return do_setlink(skb, dev, (struct ifinfomsg *)nlmsg_data(nlh), tb, ifname, false);
}

int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct nlattr *tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    int err;
    struct net_device *dev = rtnl_detail::parse_and_find(skb, nlh, tb, ifname, &err);
    if (!dev)
        return err;
    // Devices that drivers made go with their driver.
    const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
    if (!ops)
        return -EOPNOTSUPP;
    LIST_HEAD(list_kill);
    ops->dellink(dev, &list_kill);
    unregister_netdevice_many(&list_kill);
    return 0;
}

int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    char ifname[IFNAMSIZ];
    char kind[MODULE_NAME_LEN];
    struct nlattr *tb[IFLA_MAX + 1];
    struct nlattr *linkinfo[IFLA_INFO_MAX + 1];
    int err;

replay:
    err = rtnl_detail::parse_link_request(nlh, tb, ifname);
    if (err < 0)
        return err;

    {
        auto *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
        struct net_device *dev;
        if (ifm->ifi_index > 0)
            dev = __dev_get_by_index(net, ifm->ifi_index);
        else if (ifname[0])
            dev = __dev_get_by_name(net, ifname);
        else
            dev = nullptr;

        struct net_device *master_dev = nullptr;
        const struct rtnl_link_ops *m_ops = nullptr;
        if (dev) {
            master_dev = netdev_master_upper_dev_get(dev);
            if (master_dev)
                m_ops = master_dev->rtnl_link_ops;
        }

        err = validate_linkmsg(dev, tb);
        if (err < 0)
            return err;

        if (tb[IFLA_LINKINFO]) {
            err = nla_parse_nested(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy);
            if (err < 0)
                return err;
        } else {
            memset(linkinfo, 0, sizeof(linkinfo));
        }

        const struct rtnl_link_ops *ops;
        if (linkinfo[IFLA_INFO_KIND]) {
            nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
            ops = rtnl_link_ops_get(kind);
        } else {
            kind[0] = '\0';
            ops = nullptr;
        }

        // The type's data and the master's data about this slave, parsed
        // with their own policies; they live on the stack of this call.
        struct nlattr *attr[RTNL_MAX_TYPE + 1];
        struct nlattr *slave_attr[RTNL_SLAVE_MAX_TYPE + 1];
        struct nlattr **data = nullptr;
        struct nlattr **slave_data = nullptr;

        if (ops) {
            if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
                if (ops->maxtype > RTNL_MAX_TYPE)
                    return -EINVAL;
                err = nla_parse_nested(attr, ops->maxtype, linkinfo[IFLA_INFO_DATA], ops->policy);
                if (err < 0)
                    return err;
                data = attr;
            }
            if (ops->validate) {
                err = ops->validate(tb, data);
                if (err < 0)
                    return err;
            }
        }
        if (m_ops) {
            if (m_ops->slave_maxtype && linkinfo[IFLA_INFO_SLAVE_DATA]) {
                if (m_ops->slave_maxtype > RTNL_SLAVE_MAX_TYPE)
                    return -EINVAL;
                err = nla_parse_nested(slave_attr, m_ops->slave_maxtype,
                                       linkinfo[IFLA_INFO_SLAVE_DATA], m_ops->slave_policy);
                if (err < 0)
                    return err;
                slave_data = slave_attr;
            }
            if (m_ops->slave_validate) {
                err = m_ops->slave_validate(tb, slave_data);
                if (err < 0)
                    return err;
            }
        }

        if (dev) {
            bool modified = false;
            if (nlh->nlmsg_flags & NLM_F_EXCL)
                return -EEXIST;
            if (nlh->nlmsg_flags & NLM_F_REPLACE)
                return -EOPNOTSUPP;
            if (linkinfo[IFLA_INFO_DATA]) {
                if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
                    return -EOPNOTSUPP;
                err = ops->changelink(dev, tb, data);
                if (err < 0)
                    return err;
                modified = true;
            }
            if (linkinfo[IFLA_INFO_SLAVE_DATA]) {
                if (!m_ops || !m_ops->slave_changelink)
                    return -EOPNOTSUPP;
                err = m_ops->slave_changelink(master_dev, dev, tb, slave_data);
                if (err < 0)
                    return err;
                modified = true;
            }
            return do_setlink(skb, dev, ifm, tb, ifname, modified);
        }

        if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
            if (ifm->ifi_index == 0 && tb[IFLA_GROUP])
                return rtnl_group_changelink(skb, net, (int)nla_get_u32(tb[IFLA_GROUP]), ifm,
                                             tb);
            return -ENODEV;
        }

        if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
            return -EOPNOTSUPP;
        // An index names a device only when positive (0 lets registration
        // choose): a device made with another could not be named by it.
        if (ifm->ifi_index < 0)
            return -EINVAL;

        if (!ops) {
            if (kind[0]) {
                // The loader may sleep and take other locks.
                __rtnl_unlock();
                request_module("rtnl-link-%s", kind);
                rtnl_lock();
                if (rtnl_link_ops_get(kind))
                    goto replay;
            }
            return -EOPNOTSUPP;
        }

        if (!ifname[0])
            snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);

        struct net *dest_net = rtnl_link_get_net(net, tb);
        if (IS_ERR(dest_net))
            return (int)PTR_ERR(dest_net);
        // The request was allowed for the sender's own namespace only: a
        // device made in another one needs its administrator, as a move does.
        if (dest_net != net && !netlink_ns_capable(skb, dest_net->user_ns, CAP_NET_ADMIN)) {
            err = -EPERM;
            goto out;
        }

        dev = rtnl_create_link(dest_net, ifname, ops, tb);
        if (IS_ERR(dev)) {
            err = (int)PTR_ERR(dev);
            goto out;
        }
        dev->ifindex = ifm->ifi_index;

        if (ops->newlink) {
            // The type releases the device when it fails.
            err = ops->newlink(net, dev, tb, data);
        } else {
            err = register_netdevice(dev);
            if (err < 0)
                free_netdev(dev);
        }
        if (err < 0)
            goto out;

        err = rtnl_configure_link(dev, ifm);
        if (err < 0)
            unregister_netdevice(dev);
out:
        put_net(dest_net);
        return err;
    }
}

} // extern "C"
