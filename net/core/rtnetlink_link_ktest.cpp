// In-kernel tests of link messages: the writer's size estimate against what
// it writes (with family extensions that add or have nothing to add), a
// message that does not fit leaving nothing behind, the link-type registry,
// user-requested operational states, and the default forwarding-database
// operations on a test Ethernet device of our own; links made in another
// namespace than the sender's.
#include <tovra/ktest.h>
#include <tovra/rtnl_link.h>
#include <tovra/rtnetlink.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <uapi/tovra/neighbour.h>
#include <tovra/kernfs.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include "net_ktest.h"

namespace {

const struct net_device_ops ktest_netdev_ops = {};

void ktest_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &ktest_netdev_ops;
}

// A registered Ethernet device without a driver behind it.
struct net_device *make_dev()
{
    struct net_device *dev = alloc_netdev(0, "rtnlk%d", ktest_setup);
    if (!dev)
        return nullptr;
    static const u8 addr[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01 };
    memcpy(dev->dev_addr, addr, 6);
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    if (err) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void drop_dev(struct net_device *dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
    free_netdev(dev);
}

int af_fill_some(struct sk_buff *skb, const struct net_device *dev)
{
    return nla_put_u32(skb, 1, 0xabcd);
}
size_t af_size_some(const struct net_device *dev) { return nla_total_size(4); }
int af_fill_none(struct sk_buff *skb, const struct net_device *dev) { return -ENODATA; }

struct rtnl_af_ops af_some = {
    .list = {},
    .family = 40,
    .fill_link_af = af_fill_some,
    .get_link_af_size = af_size_some,
    .validate_link_af = nullptr,
    .set_link_af = nullptr,
};
struct rtnl_af_ops af_none = {
    .list = {},
    .family = 39,
    .fill_link_af = af_fill_none,
    .get_link_af_size = nullptr,
    .validate_link_af = nullptr,
    .set_link_af = nullptr,
};

} // namespace

KTEST(rtnl_link, estimate_holds_the_message)
{
    struct net_device *dev = make_dev();
    KASSERT(dev);
    rtnl_af_register(&af_none);
    rtnl_af_register(&af_some);
    rtnl_lock();

    size_t est = if_nlmsg_size(dev, 0);
    KEXPECT_EQ(if_nlmsg_size(dev, RTEXT_FILTER_VF), est + 4);
    struct sk_buff *skb = nlmsg_new(est, GFP_KERNEL);
    KASSERT(skb);
    int len = rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, 0, 0, 0, 0, 0);
    KEXPECT(len > 0 && len <= nlmsg_total_size((int)est), "len=%d est=%zu", len, est);

    auto *nlh = (struct nlmsghdr *)skb->data;
    struct nlattr *af = nlmsg_find_attr(nlh, sizeof(struct ifinfomsg), IFLA_AF_SPEC);
    KASSERT(af);
    struct nlattr *some = nla_find_nested(af, 40);
    KEXPECT(some && nla_len(some) == 8, "the extension's nest");
    KEXPECT(!nla_find_nested(af, 39), "no nest for the extension without data");
    KEXPECT(nlmsg_find_attr(nlh, sizeof(struct ifinfomsg), IFLA_ADDRESS));
    KEXPECT(!nlmsg_find_attr(nlh, sizeof(struct ifinfomsg), IFLA_LINK), "iflink is the index");
    struct nlattr *op = nlmsg_find_attr(nlh, sizeof(struct ifinfomsg), IFLA_OPERSTATE);
    KEXPECT(op && nla_get_u8(op) == IF_OPER_DOWN, "a stopped device reports down");
    kfree_skb(skb);

    // One byte short of the message: nothing of it stays.
    skb = nlmsg_new(est, GFP_KERNEL);
    KASSERT(skb);
    unsigned int pad = skb_tailroom(skb) - ((unsigned int)len - 1);
    skb_put(skb, pad);
    KEXPECT_EQ(rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, 0, 0, 0, 0, 0), -EMSGSIZE);
    KEXPECT_EQ(skb->len, pad);
    kfree_skb(skb);

    rtnl_unlock();
    rtnl_af_unregister(&af_some);
    rtnl_af_unregister(&af_none);
    drop_dev(dev);
}

KTEST(rtnl_link, duplicate_kind_refused)
{
    static struct rtnl_link_ops a = { .kind = "rtnlktest" };
    static struct rtnl_link_ops b = { .kind = "rtnlktest" };
    KEXPECT_EQ(rtnl_link_register(&a), 0);
    KEXPECT_EQ(rtnl_link_register(&b), -EEXIST);
    rtnl_lock();
    KEXPECT(rtnl_link_ops_get("rtnlktest") == &a, "the first stays");
    KEXPECT(a.dellink == unregister_netdevice_queue, "default dellink");
    rtnl_unlock();
    rtnl_link_unregister(&a);
    rtnl_lock();
    KEXPECT(!rtnl_link_ops_get("rtnlktest"));
    rtnl_unlock();
}

KTEST(rtnl_link, user_operstate_transitions)
{
    struct net_device *dev = make_dev();
    KASSERT(dev);
    const struct {
        u8 from;
        u8 want;
        bool dormant;
        u8 result;
    } cases[] = {
        { IF_OPER_UNKNOWN, IF_OPER_UP, false, IF_OPER_UP },
        { IF_OPER_DORMANT, IF_OPER_UP, false, IF_OPER_UP },
        { IF_OPER_DORMANT, IF_OPER_UP, true, IF_OPER_DORMANT },
        { IF_OPER_DOWN, IF_OPER_UP, false, IF_OPER_DOWN },
        { IF_OPER_UP, IF_OPER_DORMANT, false, IF_OPER_DORMANT },
        { IF_OPER_LOWERLAYERDOWN, IF_OPER_DORMANT, false, IF_OPER_LOWERLAYERDOWN },
        { IF_OPER_UP, IF_OPER_DOWN, false, IF_OPER_UP },
        { IF_OPER_UNKNOWN, IF_OPER_TESTING, false, IF_OPER_UNKNOWN },
    };
    rtnl_lock();
    for (const auto &c : cases) {
        dev->operstate = c.from;
        if (c.dormant)
            set_bit(__LINK_STATE_DORMANT, &dev->state);
        else
            clear_bit(__LINK_STATE_DORMANT, &dev->state);
        set_operstate(dev, c.want);
        KEXPECT_EQ(dev->operstate, c.result, "from %u want %u dormant %d", c.from, c.want,
                   c.dormant);
    }
    clear_bit(__LINK_STATE_DORMANT, &dev->state);
    rtnl_unlock();
    drop_dev(dev);
}

KTEST(rtnl_link, fdb_defaults_use_address_lists)
{
    struct net_device *dev = make_dev();
    KASSERT(dev);
    static const u8 uc[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
    static const u8 link_local[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e };
    static const u8 mc[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 };
    struct ndmsg ndm = {};
    ndm.ndm_family = AF_BRIDGE;
    ndm.ndm_state = NUD_PERMANENT;

    rtnl_lock();
    int uc0 = netdev_uc_count(dev), mc0 = netdev_mc_count(dev);
    KEXPECT_EQ(ndo_dflt_fdb_add(&ndm, nullptr, dev, uc, 0), 0);
    KEXPECT_EQ(ndo_dflt_fdb_add(&ndm, nullptr, dev, link_local, 0), 0);
    KEXPECT_EQ(ndo_dflt_fdb_add(&ndm, nullptr, dev, mc, 0), 0);
    KEXPECT_EQ(netdev_uc_count(dev), uc0 + 2, "unicast and link-local on the unicast list");
    KEXPECT_EQ(netdev_mc_count(dev), mc0 + 1);
    KEXPECT_EQ(ndo_dflt_fdb_add(&ndm, nullptr, dev, uc, 0), 0);
    KEXPECT_EQ(ndo_dflt_fdb_add(&ndm, nullptr, dev, uc, NLM_F_EXCL), -EEXIST);
    KEXPECT_EQ(netdev_uc_count(dev), uc0 + 2);

    ndm.ndm_state = NUD_REACHABLE;
    KEXPECT_EQ(ndo_dflt_fdb_add(&ndm, nullptr, dev, mc, 0), -EINVAL);
    KEXPECT_EQ(ndo_dflt_fdb_del(&ndm, nullptr, dev, uc), -EINVAL);
    ndm.ndm_state = NUD_PERMANENT;
    KEXPECT_EQ(ndo_dflt_fdb_del(&ndm, nullptr, dev, uc), 0);
    KEXPECT_EQ(ndo_dflt_fdb_del(&ndm, nullptr, dev, link_local), 0);
    KEXPECT_EQ(ndo_dflt_fdb_del(&ndm, nullptr, dev, mc), 0);
    KEXPECT_EQ(netdev_uc_count(dev), uc0);
    KEXPECT_EQ(netdev_mc_count(dev), mc0);
    rtnl_unlock();
    drop_dev(dev);
}

// A request of the bridge family through the handler, as the kernel socket
// of the initial namespace received it.
KTEST(rtnl_link, fdb_add_without_flags_needs_a_port)
{
    struct net_device *dev = make_dev();
    KASSERT(dev);
    struct sk_buff *skb = nlmsg_new(64, GFP_KERNEL);
    KASSERT(skb);
    skb->sk = init_net.rtnl;
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 1, RTM_NEWNEIGH, sizeof(struct ndmsg), 0);
    KASSERT(nlh);
    auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
    memset(ndm, 0, sizeof(*ndm));
    ndm->ndm_family = AF_BRIDGE;
    ndm->ndm_ifindex = dev->ifindex;
    ndm->ndm_state = NUD_PERMANENT;
    static const u8 uc[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x66 };
    KASSERT(nla_put(skb, NDA_LLADDR, 6, uc) == 0);
    nlmsg_end(skb, nlh);

    rtnl_lock();
    int uc0 = netdev_uc_count(dev);
    KEXPECT_EQ(rtnl_fdb_add(skb, nlh), -EOPNOTSUPP);
    KEXPECT_EQ(netdev_uc_count(dev), uc0, "nothing added");
    ndm->ndm_flags = NTF_SELF;
    KEXPECT_EQ(rtnl_fdb_add(skb, nlh), 0);
    KEXPECT_EQ(netdev_uc_count(dev), uc0 + 1);
    ndm->ndm_ifindex = 0;
    KEXPECT_EQ(rtnl_fdb_add(skb, nlh), -EINVAL);
    rtnl_unlock();
    skb->sk = nullptr;
    kfree_skb(skb);
    drop_dev(dev);
}

// The device's directory carries its namespace's tag, and a rename moves
// both the directory and the class link.
KTEST(rtnl_link, sysfs_entry_follows_rename)
{
    struct net_device *dev = make_dev();
    KASSERT(dev);
    KEXPECT(dev->dev.kobj.sd && dev->dev.kobj.sd->ns == dev_net(dev), "ns %p",
            dev->dev.kobj.sd ? dev->dev.kobj.sd->ns : nullptr);
    rtnl_lock();
    KEXPECT_EQ(dev_change_name(dev, "rtnlkren0"), 0);
    KEXPECT(!strcmp(kobject_name(&dev->dev.kobj), "rtnlkren0"), "%s",
            kobject_name(&dev->dev.kobj));
    rtnl_unlock();
    drop_dev(dev);
}

namespace {

void nsktest_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &ktest_netdev_ops;
}

bool dev_named(struct net *net, const char *name)
{
    rtnl_lock();
    bool found = __dev_get_by_name(net, name) != nullptr;
    rtnl_unlock();
    return found;
}

} // namespace

// A namespace's administrator may create links in it, but not in a
// namespace named by a process or a file that another user namespace owns.
KTEST(rtnl_link, creation_elsewhere_needs_that_namespace_admin)
{
    static struct rtnl_link_ops ops = { .kind = "nsktest", .setup = nsktest_setup };
    KASSERT(rtnl_link_register(&ops) == 0);
    struct cred *inside = prepare_creds();
    KASSERT(inside);
    KASSERT(create_user_ns(inside) == 0);
    struct net *a = copy_net_ns(CLONE_NEWNET, inside->user_ns, &init_net);
    KASSERT(!IS_ERR(a));
    {
        net_ktest::client c(a);
        KASSERT(c.ok());
        struct {
            const char *what, *name;
            bool as_inside;       // the sender is the new user namespace's root
            bool to_init;         // the link is for the initial namespace
            int result;
        } const cases[] = {
            {"its own namespace", "nskt0", true, false, 0},
            {"the initial namespace, by pid", "nskt1", true, true, -EPERM},
            {"the initial namespace, by its administrator", "nskt2", false, true, 0},
        };
        for (const auto &k : cases) {
            struct ifinfomsg ifm = {};
            net_ktest::message m(&ifm, sizeof(ifm));
            m.put_str(IFLA_IFNAME, k.name);
            if (k.to_init)
                m.put_u32(IFLA_NET_NS_PID, (u32)task_pid_vnr(current));
            m.begin_nest(IFLA_LINKINFO).put_str(IFLA_INFO_KIND, "nsktest").end_nest();
            const struct cred *old = k.as_inside ? override_creds(inside) : nullptr;
            int r = c.request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, m.data(), m.len());
            if (old)
                revert_creds(old);
            KEXPECT_EQ(r, k.result, "%s", k.what);
            struct net *where = k.to_init ? &init_net : a;
            KEXPECT_EQ(dev_named(where, k.name), k.result == 0, "%s", k.what);
        }
    }
    put_net(a);
    put_cred(inside);
    // Deletes the links of the kind wherever they are.
    rtnl_link_unregister(&ops);
    KEXPECT(!dev_named(&init_net, "nskt2"));
}

// The queue counts of a creation request are the sender's numbers: one the
// queue index cannot name is refused, and the kernel keeps running.
KTEST(rtnl_link, creation_refuses_queue_counts_out_of_range)
{
    static struct rtnl_link_ops ops = { .kind = "qktest", .setup = nsktest_setup };
    KASSERT(rtnl_link_register(&ops) == 0);
    {
        net_ktest::client c;
        KASSERT(c.ok());
        struct {
            const char *name;
            u32 txqs;
            int result;
        } const cases[] = {
            {"qkt0", 4, 0},
            {"qkt1", 65536, -EINVAL},
            {"qkt2", 0xffffffffu, -EINVAL},
        };
        for (const auto &k : cases) {
            struct ifinfomsg ifm = {};
            net_ktest::message m(&ifm, sizeof(ifm));
            m.put_str(IFLA_IFNAME, k.name);
            m.put_u32(IFLA_NUM_TX_QUEUES, k.txqs);
            m.begin_nest(IFLA_LINKINFO).put_str(IFLA_INFO_KIND, "qktest").end_nest();
            int r = c.request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, m.data(), m.len());
            KEXPECT_EQ(r, k.result, "%u queues", k.txqs);
            rtnl_lock();
            struct net_device *dev = __dev_get_by_name(&init_net, k.name);
            KEXPECT_EQ(dev != nullptr, k.result == 0, "%u queues", k.txqs);
            if (dev)
                KEXPECT_EQ(dev->num_tx_queues, k.txqs);
            rtnl_unlock();
        }
    }
    rtnl_link_unregister(&ops);
    KEXPECT(!dev_named(&init_net, "qkt0"));
}

// A change of every device of a group may move them to another namespace:
// the walk over the sender's devices goes on behind each one that left (it
// used to follow the moved device into the other namespace's list and never
// came back). Devices of other groups stay where they are.
KTEST(rtnl_link, group_change_moves_each_device_of_the_group)
{
    static struct rtnl_link_ops ops = { .kind = "grpktest", .setup = nsktest_setup };
    KASSERT(rtnl_link_register(&ops) == 0);
    struct net *a = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(a));
    struct {
        const char *name;
        u32 group;
        bool moves;
    } const devs[] = {
        {"grpk0", 7, true},
        {"grpk1", 0, false},
        {"grpk2", 7, true},
        {"grpk3", 7, true},
    };
    {
        net_ktest::client c(a);
        KASSERT(c.ok());
        for (const auto &d : devs) {
            struct ifinfomsg ifm = {};
            net_ktest::message m(&ifm, sizeof(ifm));
            m.put_str(IFLA_IFNAME, d.name);
            m.put_u32(IFLA_GROUP, d.group);
            m.begin_nest(IFLA_LINKINFO).put_str(IFLA_INFO_KIND, "grpktest").end_nest();
            KEXPECT_EQ(c.request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, m.data(), m.len()), 0,
                       "%s", d.name);
        }
        // No index and no name: every device of group 7, to the namespace
        // of this task.
        struct ifinfomsg ifm = {};
        net_ktest::message m(&ifm, sizeof(ifm));
        m.put_u32(IFLA_GROUP, 7);
        m.put_u32(IFLA_NET_NS_PID, (u32)task_pid_vnr(current));
        KEXPECT_EQ(c.request(RTM_NEWLINK, 0, m.data(), m.len()), 0);
    }
    for (const auto &d : devs) {
        KEXPECT_EQ(dev_named(&init_net, d.name), d.moves, "%s", d.name);
        KEXPECT_EQ(dev_named(a, d.name), !d.moves, "%s", d.name);
    }
    put_net(a);
    rtnl_link_unregister(&ops);
    KEXPECT(!dev_named(&init_net, "grpk0"));
}

// The index a creation request asks for: a free positive one is the new
// device's, 0 lets registration choose, a negative one is refused (the
// device could not be named by it afterwards).
KTEST(rtnl_link, creation_takes_only_a_positive_index)
{
    static struct rtnl_link_ops ops = { .kind = "idxktest", .setup = nsktest_setup };
    KASSERT(rtnl_link_register(&ops) == 0);
    {
        net_ktest::client c;
        KASSERT(c.ok());
        struct {
            const char *name;
            int index;
            int result;
        } const cases[] = {
            {"idxk0", 31000, 0},
            {"idxk1", 0, 0},
            {"idxk2", -1, -EINVAL},
            {"idxk3", INT_MIN, -EINVAL},
        };
        for (const auto &k : cases) {
            struct ifinfomsg ifm = {};
            ifm.ifi_index = k.index;
            net_ktest::message m(&ifm, sizeof(ifm));
            m.put_str(IFLA_IFNAME, k.name);
            m.begin_nest(IFLA_LINKINFO).put_str(IFLA_INFO_KIND, "idxktest").end_nest();
            int r = c.request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, m.data(), m.len());
            KEXPECT_EQ(r, k.result, "index %d", k.index);
            rtnl_lock();
            struct net_device *dev = __dev_get_by_name(&init_net, k.name);
            KEXPECT_EQ(dev != nullptr, k.result == 0, "index %d", k.index);
            if (dev)
                KEXPECT(k.index ? dev->ifindex == k.index : dev->ifindex > 0, "index %d: %d",
                        k.index, dev->ifindex);
            rtnl_unlock();
        }
    }
    rtnl_link_unregister(&ops);
    KEXPECT(!dev_named(&init_net, "idxk0"));
}

namespace {

const struct net_device_ops grp_addr_ops = {
    .ndo_set_mac_address = eth_mac_addr,
};

void grp_addr_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &grp_addr_ops;
}

} // namespace

// A change of a group's devices names no device, yet each device's address
// length bounds what is read of the request's address: a shorter one is
// refused before anything changes (it used to be set with the bytes that
// followed it in the message).
KTEST(rtnl_link, group_change_checks_addresses_per_device)
{
    static struct rtnl_link_ops ops = { .kind = "grpaktest", .setup = grp_addr_setup };
    KASSERT(rtnl_link_register(&ops) == 0);
    static const char *const names[] = { "grpak0", "grpak1" };
    static const u8 made[6] = { 0x02, 0, 0, 0, 0, 0x0a };
    static const u8 full[6] = { 0x02, 0, 0, 0, 0, 0x0b };
    const struct {
        const char *what;
        const u8 *addr;
        int addr_len;
        int result;
        const u8 *after;
        unsigned int mtu_after;
    } cases[] = {
        { "one byte", full, 1, -EINVAL, made, 1500 },
        { "a whole address", full, 6, 0, full, 1400 },
    };
    {
        net_ktest::client c;
        KASSERT(c.ok());
        for (const char *name : names) {
            struct ifinfomsg ifm = {};
            net_ktest::message m(&ifm, sizeof(ifm));
            m.put_str(IFLA_IFNAME, name);
            m.put(IFLA_ADDRESS, made, 6);
            m.put_u32(IFLA_GROUP, 11);
            m.begin_nest(IFLA_LINKINFO).put_str(IFLA_INFO_KIND, "grpaktest").end_nest();
            KEXPECT_EQ(c.request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, m.data(), m.len()), 0,
                       "%s", name);
        }
        for (const auto &k : cases) {
            // The MTU's attribute header follows the address: 02:00:00:00:08:00
            // when six bytes are read from a one-byte attribute.
            struct ifinfomsg ifm = {};
            net_ktest::message m(&ifm, sizeof(ifm));
            m.put(IFLA_ADDRESS, k.addr, k.addr_len);
            m.put_u32(IFLA_MTU, 1400);
            m.put_u32(IFLA_GROUP, 11);
            KEXPECT_EQ(c.request(RTM_NEWLINK, 0, m.data(), m.len()), k.result, "%s", k.what);
            rtnl_lock();
            for (const char *name : names) {
                struct net_device *dev = __dev_get_by_name(&init_net, name);
                KEXPECT(dev, "%s", name);
                if (!dev)
                    continue;
                KEXPECT(!memcmp(dev->dev_addr, k.after, 6), "%s: %s has %pM", k.what, name,
                        dev->dev_addr);
                KEXPECT_EQ(dev->mtu, k.mtu_after, "%s: %s", k.what, name);
            }
            rtnl_unlock();
        }
    }
    rtnl_link_unregister(&ops);
    KEXPECT(!dev_named(&init_net, "grpak0"));
}
