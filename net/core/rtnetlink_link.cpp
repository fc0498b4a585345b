// Routing-netlink link messages: the writer and its size estimate, link
// notifications, get and dump, the registries of link types and of
// per-family extensions. Every handler runs with rtnl_mutex held.
#include "rtnl_link_internal.h"
#include <tovra/rtnetlink.h>
#include <tovra/netdevice.h>
#include <tovra/sch_generic.h>
#include <tovra/net_namespace.h>
#include <tovra/netlink.h>
#include <tovra/sock.h>
#include <tovra/pci.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/mutex.h>
#include <tovra/wait.h>
#include <tovra/sched.h>
#include <uapi/tovra/rtnetlink.h>

static_assert(sizeof(struct ifinfomsg) == 16);
static_assert(sizeof(struct rtnl_link_ifmap) == 28);
static_assert(sizeof(struct rtnl_link_stats) == 92);
static_assert(sizeof(struct rtnl_link_stats64) == 184);
static_assert(sizeof(struct ifla_vf_mac) == 36);

extern "C" {

const struct nla_policy ifla_policy[IFLA_MAX + 1] = {
    [IFLA_UNSPEC] = {},
    [IFLA_ADDRESS] = { .type = NLA_BINARY, .len = MAX_ADDR_LEN },
    [IFLA_BROADCAST] = { .type = NLA_BINARY, .len = MAX_ADDR_LEN },
    [IFLA_IFNAME] = { .type = NLA_STRING, .len = IFNAMSIZ - 1 },
    [IFLA_MTU] = { .type = NLA_U32 },
    [IFLA_LINK] = { .type = NLA_U32 },
    [IFLA_QDISC] = {},
    [IFLA_STATS] = {},
    [IFLA_COST] = {},
    [IFLA_PRIORITY] = {},
    [IFLA_MASTER] = { .type = NLA_U32 },
    [IFLA_WIRELESS] = {},
    [IFLA_PROTINFO] = {},
    [IFLA_TXQLEN] = { .type = NLA_U32 },
    [IFLA_MAP] = { .type = NLA_UNSPEC, .len = sizeof(struct rtnl_link_ifmap) },
    [IFLA_WEIGHT] = { .type = NLA_U32 },
    [IFLA_OPERSTATE] = { .type = NLA_U8 },
    [IFLA_LINKMODE] = { .type = NLA_U8 },
    [IFLA_LINKINFO] = { .type = NLA_NESTED },
    [IFLA_NET_NS_PID] = { .type = NLA_U32 },
    [IFLA_IFALIAS] = { .type = NLA_STRING, .len = IFALIASZ - 1 },
    [IFLA_NUM_VF] = {},
    [IFLA_VFINFO_LIST] = { .type = NLA_NESTED },
    [IFLA_STATS64] = {},
    [IFLA_VF_PORTS] = { .type = NLA_NESTED },
    [IFLA_PORT_SELF] = { .type = NLA_NESTED },
    [IFLA_AF_SPEC] = { .type = NLA_NESTED },
    [IFLA_GROUP] = { .type = NLA_U32 },
    [IFLA_NET_NS_FD] = { .type = NLA_U32 },
    [IFLA_EXT_MASK] = { .type = NLA_U32 },
    [IFLA_PROMISCUITY] = { .type = NLA_U32 },
    [IFLA_NUM_TX_QUEUES] = { .type = NLA_U32 },
    [IFLA_NUM_RX_QUEUES] = { .type = NLA_U32 },
    [IFLA_CARRIER] = { .type = NLA_U8 },
    [IFLA_PHYS_PORT_ID] = { .type = NLA_BINARY, .len = MAX_PHYS_PORT_ID_LEN },
};

const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
    [IFLA_INFO_UNSPEC] = {},
    [IFLA_INFO_KIND] = { .type = NLA_STRING },
    [IFLA_INFO_DATA] = { .type = NLA_NESTED },
    [IFLA_INFO_XSTATS] = {},
    [IFLA_INFO_SLAVE_KIND] = { .type = NLA_STRING },
    [IFLA_INFO_SLAVE_DATA] = { .type = NLA_NESTED },
};

const struct nla_policy ifla_port_policy[IFLA_PORT_MAX + 1] = {
    [IFLA_PORT_UNSPEC] = {},
    [IFLA_PORT_VF] = { .type = NLA_U32 },
    [IFLA_PORT_PROFILE] = { .type = NLA_STRING, .len = PORT_PROFILE_MAX },
    [IFLA_PORT_VSI_TYPE] = { .type = NLA_BINARY, .len = sizeof(struct ifla_port_vsi) },
    [IFLA_PORT_INSTANCE_UUID] = { .type = NLA_BINARY, .len = PORT_UUID_MAX },
    [IFLA_PORT_HOST_UUID] = { .type = NLA_STRING, .len = PORT_UUID_MAX },
    [IFLA_PORT_REQUEST] = { .type = NLA_U8 },
    [IFLA_PORT_RESPONSE] = { .type = NLA_U16 },
};

// Minimum payloads of the virtual-function settings: the walk of a
// request's list reads each structure whole.
const struct nla_policy ifla_vf_policy[IFLA_VF_MAX + 1] = {
    [IFLA_VF_UNSPEC] = {},
    [IFLA_VF_MAC] = { .type = NLA_UNSPEC, .len = sizeof(struct ifla_vf_mac) },
    [IFLA_VF_VLAN] = { .type = NLA_UNSPEC, .len = sizeof(struct ifla_vf_vlan) },
    [IFLA_VF_TX_RATE] = { .type = NLA_UNSPEC, .len = sizeof(struct ifla_vf_tx_rate) },
    [IFLA_VF_SPOOFCHK] = { .type = NLA_UNSPEC, .len = sizeof(struct ifla_vf_spoofchk) },
    [IFLA_VF_LINK_STATE] = { .type = NLA_UNSPEC, .len = sizeof(struct ifla_vf_link_state) },
};

} // extern "C"

int rtnl_detail::parse_link_request(const struct nlmsghdr *nlh, struct nlattr **tb, char *ifname)
{
    int err = nlmsg_parse(nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, ifla_policy);
    if (err < 0)
        return err;
    if (tb[IFLA_IFNAME])
        nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    else
        ifname[0] = '\0';
    return 0;
}

struct net_device *rtnl_detail::parse_and_find(const struct sk_buff *skb,
                                               const struct nlmsghdr *nlh, struct nlattr **tb,
                                               char *ifname, int *err)
{
    *err = parse_link_request(nlh, tb, ifname);
    if (*err < 0)
        return nullptr;
    return request_dev(sock_net(skb->sk), (const struct ifinfomsg *)nlmsg_data(nlh), tb, ifname,
                       err);
}

struct net_device *rtnl_detail::request_dev(struct net *net, const struct ifinfomsg *ifm,
                                            struct nlattr **tb, const char *ifname, int *err)
{
    struct net_device *dev;
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(net, ifm->ifi_index);
    else if (tb[IFLA_IFNAME])
        dev = __dev_get_by_name(net, ifname);
    else {
        *err = -EINVAL;
        return nullptr;
    }
    *err = dev ? 0 : -ENODEV;
    return dev;
}

// A nest of type filled by fill(); removed again when fill fails.
namespace {

template <typename Fill>
int put_nest(struct sk_buff *skb, int type, Fill fill)
{
    struct nlattr *nest = nla_nest_start(skb, type);
    if (!nest)
        return -EMSGSIZE;
    if (int err = fill(); err < 0) {
        nla_nest_cancel(skb, nest);
        return err;
    }
    nla_nest_end(skb, nest);
    return 0;
}

} // namespace

extern "C" {

LIST_HEAD(link_ops);
LIST_HEAD(rtnl_af_ops);

// The request's filter mask, when its payload holds IFLA_EXT_MASK.
static u32 ext_filter_of(const struct nlmsghdr *nlh)
{
    struct nlattr *tb[IFLA_MAX + 1];
    // A short payload is the one-byte family header of a plain dump request.
    int hdrlen = nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg) ? (int)sizeof(struct rtgenmsg)
                                                                   : (int)sizeof(struct ifinfomsg);
    if (nlmsg_parse(nlh, hdrlen, tb, IFLA_MAX, ifla_policy) >= 0 && tb[IFLA_EXT_MASK])
        return nla_get_u32(tb[IFLA_EXT_MASK]);
    return 0;
}

static size_t rtnl_vfinfo_size(const struct net_device *dev, u32 ext_filter_mask)
{
    struct device *parent = dev->dev.parent;
    if (!parent || !parent->bus || !dev_is_pci(parent) || !(ext_filter_mask & RTEXT_FILTER_VF))
        return 0;
    size_t num_vfs = (size_t)pci_num_vf(to_pci_dev(parent));
    // The list's header with room to spare, then per function its nest
    // header and the five settings.
    size_t per_vf = nla_total_size(0) + nla_total_size(sizeof(struct ifla_vf_mac)) +
                    nla_total_size(sizeof(struct ifla_vf_vlan)) +
                    nla_total_size(sizeof(struct ifla_vf_tx_rate)) +
                    nla_total_size(sizeof(struct ifla_vf_spoofchk)) +
                    nla_total_size(sizeof(struct ifla_vf_link_state));
    return 12 + per_vf * num_vfs;
}

static size_t rtnl_port_size(const struct net_device *dev, u32 ext_filter_mask)
{
    size_t port_size = nla_total_size(4)                 // PORT_VF
                       + nla_total_size(PORT_PROFILE_MAX) // PORT_PROFILE
                       + nla_total_size(sizeof(struct ifla_port_vsi))
                       + nla_total_size(PORT_UUID_MAX)    // PORT_INSTANCE_UUID
                       + nla_total_size(PORT_UUID_MAX)    // PORT_HOST_UUID
                       + nla_total_size(1)                // PROT_VDP_REQUEST
                       + nla_total_size(2);               // PORT_VDP_RESPONSE
    size_t vf_ports_size = nla_total_size(sizeof(struct nlattr));
    size_t vf_port_size = nla_total_size(sizeof(struct nlattr)) + port_size;
    size_t port_self_size = nla_total_size(sizeof(struct nlattr)) + port_size;

    if (!dev->netdev_ops->ndo_get_vf_port || !dev->dev.parent ||
        !(ext_filter_mask & RTEXT_FILTER_VF))
        return 0;
    int num_vfs = dev_num_vf(dev->dev.parent);
    if (num_vfs)
        return port_self_size + vf_ports_size + vf_port_size * num_vfs;
    return port_self_size;
}

static bool rtnl_have_link_slave_info(const struct net_device *dev)
{
    struct net_device *master_dev = netdev_master_upper_dev_get((struct net_device *)dev);
    return master_dev && master_dev->rtnl_link_ops;
}

static size_t rtnl_link_get_slave_info_data_size(const struct net_device *dev)
{
    struct net_device *master_dev = netdev_master_upper_dev_get((struct net_device *)dev);
    if (!master_dev)
        return 0;
    const struct rtnl_link_ops *ops = master_dev->rtnl_link_ops;
    if (!ops)
        return 0;
    size_t size = nla_total_size(strlen(ops->kind) + 1);   // IFLA_INFO_SLAVE_KIND
    if (ops->get_slave_size)
        size += nla_total_size(sizeof(struct nlattr)) + ops->get_slave_size(master_dev, dev);
    return size;
}

static size_t rtnl_link_get_size(const struct net_device *dev)
{
    const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
    size_t size = nla_total_size(sizeof(struct nlattr));   // IFLA_LINKINFO
    if (ops) {
        size += nla_total_size(strlen(ops->kind) + 1);       // IFLA_INFO_KIND
        if (ops->get_size)
            size += nla_total_size(sizeof(struct nlattr)) + ops->get_size(dev);
        if (ops->get_xstats_size)
            size += nla_total_size(ops->get_xstats_size(dev));
    }
    size_t slave = rtnl_link_get_slave_info_data_size(dev);
    if (!ops && !slave)
        return 0;
    return size + slave;
}

static size_t rtnl_link_get_af_size(const struct net_device *dev)
{
    size_t size = nla_total_size(sizeof(struct nlattr));   // IFLA_AF_SPEC
    struct rtnl_af_ops *af_ops;
    list_for_each_entry(af_ops, &rtnl_af_ops, list) {
        if (af_ops->get_link_af_size)
            size += nla_total_size(sizeof(struct nlattr)) + af_ops->get_link_af_size(dev);
    }
    return size;
}

static int rtnl_link_info_fill(struct sk_buff *skb, const struct net_device *dev)
{
    const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
    if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0)
        return -EMSGSIZE;
    if (ops->fill_xstats) {
        if (int err = ops->fill_xstats(skb, dev); err < 0)
            return err;
    }
    if (ops->fill_info)
        return put_nest(skb, IFLA_INFO_DATA, [&] { return ops->fill_info(skb, dev); });
    return 0;
}

static int rtnl_link_slave_info_fill(struct sk_buff *skb, const struct net_device *dev)
{
    struct net_device *master_dev = netdev_master_upper_dev_get((struct net_device *)dev);
    if (!master_dev)
        return 0;
    const struct rtnl_link_ops *ops = master_dev->rtnl_link_ops;
    if (!ops)
        return 0;
    if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, ops->kind) < 0)
        return -EMSGSIZE;
    if (ops->fill_slave_info)
        return put_nest(skb, IFLA_INFO_SLAVE_DATA,
                        [&] { return ops->fill_slave_info(skb, master_dev, dev); });
    return 0;
}

static int rtnl_link_fill(struct sk_buff *skb, const struct net_device *dev)
{
    return put_nest(skb, IFLA_LINKINFO, [&] {
        int err = 0;
        if (dev->rtnl_link_ops)
            err = rtnl_link_info_fill(skb, dev);
        if (err >= 0)
            err = rtnl_link_slave_info_fill(skb, dev);
        return err;
    });
}

static void copy_rtnl_link_stats(struct rtnl_link_stats *a, const struct rtnl_link_stats64 *b)
{
    // Both list the same counters in the same order.
    const u64 *src = (const u64 *)b;
    u32 *dst = (u32 *)a;
    for (size_t i = 0; i < sizeof(*a) / sizeof(u32); i++)
        dst[i] = (u32)src[i];
}

static int rtnl_port_self_fill(struct sk_buff *skb, struct net_device *dev)
{
    int err = put_nest(skb, IFLA_PORT_SELF,
                       [&] { return dev->netdev_ops->ndo_get_vf_port(dev, PORT_SELF_VF, skb); });
    // A driver error other than a full buffer only removes the nest.
    return err == -EMSGSIZE ? err : 0;
}

static int rtnl_vf_ports_fill(struct sk_buff *skb, struct net_device *dev)
{
    struct nlattr *vf_ports = nla_nest_start(skb, IFLA_VF_PORTS);
    if (!vf_ports)
        return -EMSGSIZE;
    for (int vf = 0; vf < dev_num_vf(dev->dev.parent); vf++) {
        struct nlattr *vf_port = nla_nest_start(skb, IFLA_VF_PORT);
        if (!vf_port)
            goto nla_put_failure;
        if (nla_put_u32(skb, IFLA_PORT_VF, (u32)vf))
            goto nla_put_failure;
        if (int err = dev->netdev_ops->ndo_get_vf_port(dev, vf, skb); err) {
            if (err == -EMSGSIZE)
                goto nla_put_failure;
            nla_nest_cancel(skb, vf_port);
            continue;
        }
        nla_nest_end(skb, vf_port);
    }
    nla_nest_end(skb, vf_ports);
    return 0;

nla_put_failure:
    nla_nest_cancel(skb, vf_ports);
    return -EMSGSIZE;
}

static int rtnl_port_fill(struct sk_buff *skb, struct net_device *dev, u32 ext_filter_mask)
{
    if (!dev->netdev_ops->ndo_get_vf_port || !dev->dev.parent ||
        !(ext_filter_mask & RTEXT_FILTER_VF))
        return 0;
    if (int err = rtnl_port_self_fill(skb, dev); err)
        return err;
    if (dev_num_vf(dev->dev.parent)) {
        if (int err = rtnl_vf_ports_fill(skb, dev); err)
            return err;
    }
    return 0;
}

static int rtnl_vfinfo_fill(struct sk_buff *skb, struct net_device *dev, u32 ext_filter_mask)
{
    if (!dev->netdev_ops->ndo_get_vf_config || !dev->dev.parent ||
        !(ext_filter_mask & RTEXT_FILTER_VF))
        return 0;
    int num_vfs = dev_num_vf(dev->dev.parent);
    struct nlattr *vfinfo = nla_nest_start(skb, IFLA_VFINFO_LIST);
    if (!vfinfo)
        return -EMSGSIZE;
    for (int i = 0; i < num_vfs; i++) {
        // Whole: what a driver leaves unset must not carry stack bytes out.
        struct ifla_vf_info ivi = {};
        ivi.spoofchk = ~0U;     // not reported by the driver
        ivi.linkstate = 0;      // automatic
        if (dev->netdev_ops->ndo_get_vf_config(dev, i, &ivi))
            break;
        struct ifla_vf_mac vf_mac = { .vf = ivi.vf, .mac = {} };
        struct ifla_vf_vlan vf_vlan = { .vf = ivi.vf, .vlan = ivi.vlan, .qos = ivi.qos };
        struct ifla_vf_tx_rate vf_tx_rate = { .vf = ivi.vf, .rate = ivi.tx_rate };
        struct ifla_vf_spoofchk vf_spoofchk = { .vf = ivi.vf, .setting = ivi.spoofchk };
        struct ifla_vf_link_state vf_linkstate = { .vf = ivi.vf, .link_state = ivi.linkstate };
        memcpy(vf_mac.mac, ivi.mac, sizeof(ivi.mac));
        struct nlattr *vf = nla_nest_start(skb, IFLA_VF_INFO);
        if (!vf) {
            nla_nest_cancel(skb, vfinfo);
            return -EMSGSIZE;
        }
        if (nla_put(skb, IFLA_VF_MAC, sizeof(vf_mac), &vf_mac) ||
            nla_put(skb, IFLA_VF_VLAN, sizeof(vf_vlan), &vf_vlan) ||
            nla_put(skb, IFLA_VF_TX_RATE, sizeof(vf_tx_rate), &vf_tx_rate) ||
            nla_put(skb, IFLA_VF_SPOOFCHK, sizeof(vf_spoofchk), &vf_spoofchk) ||
            nla_put(skb, IFLA_VF_LINK_STATE, sizeof(vf_linkstate), &vf_linkstate)) {
            nla_nest_cancel(skb, vfinfo);
            return -EMSGSIZE;
        }
        nla_nest_end(skb, vf);
    }
    nla_nest_end(skb, vfinfo);
    return 0;
}

static int rtnl_af_fill(struct sk_buff *skb, const struct net_device *dev)
{
    struct nlattr *af_spec = nla_nest_start(skb, IFLA_AF_SPEC);
    if (!af_spec)
        return -EMSGSIZE;
    struct rtnl_af_ops *af_ops;
    list_for_each_entry(af_ops, &rtnl_af_ops, list) {
        if (!af_ops->fill_link_af)
            continue;
        struct nlattr *af = nla_nest_start(skb, af_ops->family);
        if (!af)
            return -EMSGSIZE;
        int err = af_ops->fill_link_af(skb, dev);
        // Nothing to say for this device: the family's nest goes again.
        if (err == -ENODATA) {
            nla_nest_cancel(skb, af);
            continue;
        }
        if (err < 0)
            return err;
        nla_nest_end(skb, af);
    }
    nla_nest_end(skb, af_spec);
    return 0;
}

} // extern "C"

extern "C" {

int dev_num_vf(struct device *parent)
{
    if (parent->bus && dev_is_pci(parent))
        return pci_num_vf(to_pci_dev(parent));
    return 0;
}

size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask)
{
    return NLMSG_ALIGN(sizeof(struct ifinfomsg))
           + nla_total_size(IFNAMSIZ)                        // IFLA_IFNAME
           + nla_total_size(IFALIASZ)                        // IFLA_IFALIAS
           + nla_total_size(IFNAMSIZ)                        // IFLA_QDISC
           + nla_total_size(sizeof(struct rtnl_link_ifmap))
           + nla_total_size(sizeof(struct rtnl_link_stats))
           + nla_total_size(sizeof(struct rtnl_link_stats64))
           + nla_total_size(MAX_ADDR_LEN)                    // IFLA_ADDRESS
           + nla_total_size(MAX_ADDR_LEN)                    // IFLA_BROADCAST
           + nla_total_size(4)                               // IFLA_TXQLEN
           + nla_total_size(4)                               // IFLA_WEIGHT
           + nla_total_size(4)                               // IFLA_MTU
           + nla_total_size(4)                               // IFLA_LINK
           + nla_total_size(4)                               // IFLA_MASTER
           + nla_total_size(1)                               // IFLA_CARRIER
           + nla_total_size(4)                               // IFLA_PROMISCUITY
           + nla_total_size(4)                               // IFLA_NUM_TX_QUEUES
           + nla_total_size(4)                               // IFLA_NUM_RX_QUEUES
           + nla_total_size(1)                               // IFLA_OPERSTATE
           + nla_total_size(1)                               // IFLA_LINKMODE
           + nla_total_size(ext_filter_mask & RTEXT_FILTER_VF ? 4 : 0)  // IFLA_NUM_VF
           + rtnl_vfinfo_size(dev, ext_filter_mask)
           + rtnl_port_size(dev, ext_filter_mask)
           + rtnl_link_get_size(dev)
           + rtnl_link_get_af_size(dev)
           + nla_total_size(MAX_PHYS_PORT_ID_LEN);           // IFLA_PHYS_PORT_ID
}
EXPORT_SYMBOL(if_nlmsg_size);

int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq,
                     u32 change, unsigned int flags, u32 ext_filter_mask)
{
    ASSERT_RTNL();
    struct net_device *upper_dev = netdev_master_upper_dev_get(dev);

    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ifinfomsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;

    auto *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
    ifm->ifi_family = AF_UNSPEC;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = change;

    {
        struct rtnl_link_stats64 temp;
        const struct rtnl_link_stats64 *stats;
        struct nlattr *attr;
        struct netdev_phys_port_id ppid;
        int err;

        if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
            nla_put_u32(skb, IFLA_TXQLEN, (u32)dev->tx_queue_len) ||
            nla_put_u8(skb, IFLA_OPERSTATE,
                       netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN) ||
            nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
            nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
            nla_put_u32(skb, IFLA_GROUP, dev->group) ||
            nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
            nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
            nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues))
            goto nla_put_failure;
        if (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, (u32)dev->iflink))
            goto nla_put_failure;
        if (upper_dev && nla_put_u32(skb, IFLA_MASTER, (u32)upper_dev->ifindex))
            goto nla_put_failure;
        if (nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)))
            goto nla_put_failure;
        if (dev->qdisc && nla_put_string(skb, IFLA_QDISC, dev->qdisc->ops->id))
            goto nla_put_failure;
        if (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias))
            goto nla_put_failure;

        {
            struct rtnl_link_ifmap map;
            memset(&map, 0, sizeof(map));
            map.mem_start = dev->mem_start;
            map.mem_end = dev->mem_end;
            map.base_addr = dev->base_addr;
            map.irq = (u16)dev->irq;
            map.dma = dev->dma;
            map.port = dev->if_port;
            if (nla_put(skb, IFLA_MAP, sizeof(map), &map))
                goto nla_put_failure;
        }

        if (dev->addr_len) {
            if (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
                nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast))
                goto nla_put_failure;
        }

        err = dev_get_phys_port_id(dev, &ppid);
        if (!err) {
            if (nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id))
                goto nla_put_failure;
        } else if (err != -EOPNOTSUPP) {
            goto nla_put_failure;
        }

        attr = nla_reserve(skb, IFLA_STATS, sizeof(struct rtnl_link_stats));
        if (!attr)
            goto nla_put_failure;
        stats = dev_get_stats(dev, &temp);
        copy_rtnl_link_stats((struct rtnl_link_stats *)nla_data(attr), stats);
        attr = nla_reserve(skb, IFLA_STATS64, sizeof(struct rtnl_link_stats64));
        if (!attr)
            goto nla_put_failure;
        memcpy(nla_data(attr), stats, sizeof(*stats));

        if (dev->dev.parent && (ext_filter_mask & RTEXT_FILTER_VF) &&
            nla_put_u32(skb, IFLA_NUM_VF, (u32)dev_num_vf(dev->dev.parent)))
            goto nla_put_failure;

        if (rtnl_vfinfo_fill(skb, dev, ext_filter_mask))
            goto nla_put_failure;
        if (rtnl_port_fill(skb, dev, ext_filter_mask))
            goto nla_put_failure;

        if (dev->rtnl_link_ops || rtnl_have_link_slave_info(dev)) {
            if (rtnl_link_fill(skb, dev) < 0)
                goto nla_put_failure;
        }

        if (rtnl_af_fill(skb, dev))
            goto nla_put_failure;
    }

    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}
EXPORT_SYMBOL(rtnl_fill_ifinfo);

void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags)
{
    struct net *net = dev_net(dev);
    int err = -ENOBUFS;
    size_t if_info_size = if_nlmsg_size(dev, 0);

    struct sk_buff *skb = nlmsg_new(if_info_size, flags);
    if (!skb)
        goto errout;
    err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0, 0);
    if (err < 0) {
        // The estimate is too small: a fault in if_nlmsg_size.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, flags);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}
EXPORT_SYMBOL(rtmsg_ifinfo);

int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[IFLA_MAX + 1];
    char ifname[IFNAMSIZ];
    int err;
    struct net_device *dev = rtnl_detail::parse_and_find(skb, nlh, tb, ifname, &err);
    if (!dev)
        return err;
    u32 ext_filter_mask = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;

    struct sk_buff *nskb = nlmsg_new(if_nlmsg_size(dev, ext_filter_mask), GFP_KERNEL);
    if (!nskb)
        return -ENOBUFS;
    err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
                           ext_filter_mask);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(nskb);
        return err;
    }
    return rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
}

int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int s_h = (int)cb->args[0];
    int s_idx = (int)cb->args[1];
    int h, idx = 0;

    rcu_read_lock();
    cb->seq = net->dev_base_seq;
    u32 ext_filter_mask = ext_filter_of(cb->nlh);

    for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        struct hlist_head *head = &net->dev_index_head[h];
        struct net_device *dev;
        hlist_for_each_entry_rcu(dev, head, index_hlist) {
            if (idx < s_idx)
                goto cont;
            {
                int err = rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).portid,
                                           cb->nlh->nlmsg_seq, 0, NLM_F_MULTI, ext_filter_mask);
                // A record that an empty buffer cannot hold ends the dump
                // instead of stalling it for ever.
                WARN_ON(err == -EMSGSIZE && skb->len == 0);
                if (err < 0)
                    goto out;
            }
            nl_dump_check_consistent(cb, (struct nlmsghdr *)skb->data);
cont:
            idx++;
        }
    }
out:
    rcu_read_unlock();
    cb->args[1] = idx;
    cb->args[0] = h;
    return (int)skb->len;
}

u16 rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    u32 ext_filter_mask = ext_filter_of(nlh);
    if (!ext_filter_mask)
        return NLMSG_GOODSIZE;

    u16 min_ifinfo_dump_size = 0;
    struct net_device *dev;
    // The devices are walked under rtnl_mutex (the caller holds it).
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        min_ifinfo_dump_size = max_t(u16, min_ifinfo_dump_size,
                                     (u16)if_nlmsg_size(dev, ext_filter_mask));
    }
    return min_ifinfo_dump_size;
}

// ---- Registries ----

int __rtnl_link_register(struct rtnl_link_ops *ops)
{
    if (rtnl_link_ops_get(ops->kind))
        return -EEXIST;
    if (!ops->dellink)
        ops->dellink = unregister_netdevice_queue;
    list_add_tail(&ops->list, &link_ops);
    return 0;
}
EXPORT_SYMBOL_GPL(__rtnl_link_register);

int rtnl_link_register(struct rtnl_link_ops *ops)
{
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}
EXPORT_SYMBOL_GPL(rtnl_link_register);

static void __rtnl_kill_links(struct net *net, struct rtnl_link_ops *ops)
{
    LIST_HEAD(list_kill);
    struct net_device *dev, *n;
    for_each_netdev_safe(net, dev, n) {
        if (dev->rtnl_link_ops == ops)
            ops->dellink(dev, &list_kill);
    }
    unregister_netdevice_many(&list_kill);
}

void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
    struct net *net;
    for_each_net(net)
        __rtnl_kill_links(net, ops);
    list_del(&ops->list);
}
EXPORT_SYMBOL_GPL(__rtnl_link_unregister);

// Waits, with net_mutex held, until no namespace has devices whose
// unregistration is still running, and returns with rtnl_mutex held. The
// count drops under rtnl_mutex and the wake-up follows: the waiter is
// queued before it lets the lock go, so no wake-up is lost.
static void rtnl_lock_unregistering_all(void)
{
    DEFINE_WAIT(wait);
    for (;;) {
        bool unregistering = false;
        rtnl_lock();
        struct net *net;
        for_each_net(net) {
            if (net->dev_unreg_count > 0) {
                unregistering = true;
                break;
            }
        }
        if (!unregistering)
            break;
        prepare_to_wait(&netdev_unregistering_wq, &wait, TASK_UNINTERRUPTIBLE);
        __rtnl_unlock();
        schedule();
        finish_wait(&netdev_unregistering_wq, &wait);
    }
}

void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
    // No namespace comes or goes meanwhile.
    mutex_lock(&net_mutex);
    rtnl_lock_unregistering_all();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    mutex_unlock(&net_mutex);
}
EXPORT_SYMBOL_GPL(rtnl_link_unregister);

const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
    const struct rtnl_link_ops *ops;
    list_for_each_entry(ops, &link_ops, list) {
        if (!strcmp(ops->kind, kind))
            return ops;
    }
    return nullptr;
}

const struct rtnl_af_ops *rtnl_af_lookup(int family)
{
    const struct rtnl_af_ops *ops;
    list_for_each_entry(ops, &rtnl_af_ops, list) {
        if (ops->family == family)
            return ops;
    }
    return nullptr;
}

void rtnl_af_register(struct rtnl_af_ops *ops)
{
    rtnl_lock();
    list_add_tail(&ops->list, &rtnl_af_ops);
    rtnl_unlock();
}
EXPORT_SYMBOL_GPL(rtnl_af_register);

void __rtnl_af_unregister(struct rtnl_af_ops *ops)
{
    list_del(&ops->list);
}
EXPORT_SYMBOL_GPL(__rtnl_af_unregister);

void rtnl_af_unregister(struct rtnl_af_ops *ops)
{
    rtnl_lock();
    __rtnl_af_unregister(ops);
    rtnl_unlock();
}
EXPORT_SYMBOL_GPL(rtnl_af_unregister);

} // extern "C"
