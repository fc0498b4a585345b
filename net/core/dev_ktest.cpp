// The device registry and state changes: name rules and expansion,
// registration with its events in order, lookups, renaming, MTU and
// hardware-address refusals that change nothing, notifier replay, address
// lists, the bounded wait for a reference held across unregistration,
// concurrent registration, renaming and unregistration on several CPUs,
// the no-I/O mark of a registered device's runtime power management, and a
// registration failed at the queues directory that holds nothing.
#include <tovra/ktest.h>
#include <tovra/if_inet6.h>
#include <tovra/netdevice.h>
#include <tovra/device.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/atomic.h>
#include <tovra/byteorder.h>
#include <tovra/vmalloc.h>
#include <tovra/ktest_audit.h>

namespace {

// ---- a test device ------------------------------------------------------------------

struct tdev_priv {
    int inits, uninits, opens, stops;
    int init_result;
};

int tdev_init(struct net_device *dev)
{
    auto *p = (tdev_priv *)netdev_priv(dev);
    p->inits++;
    return p->init_result;
}

void tdev_uninit(struct net_device *dev)
{
    ((tdev_priv *)netdev_priv(dev))->uninits++;
}

int tdev_open(struct net_device *dev)
{
    ((tdev_priv *)netdev_priv(dev))->opens++;
    return 0;
}

int tdev_stop(struct net_device *dev)
{
    ((tdev_priv *)netdev_priv(dev))->stops++;
    return 0;
}

netdev_tx_t tdev_xmit(struct sk_buff *skb, struct net_device *dev)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops tdev_ops = {
    .ndo_init = tdev_init,
    .ndo_uninit = tdev_uninit,
    .ndo_open = tdev_open,
    .ndo_stop = tdev_stop,
    .ndo_start_xmit = tdev_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = eth_change_mtu,
};

void tdev_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &tdev_ops;
    dev->destructor = free_netdev;
}

const u8 tdev_mac[ETH_ALEN] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};

struct net_device *tdev_alloc(const char *name)
{
    struct net_device *dev = alloc_netdev(sizeof(tdev_priv), name, tdev_setup);
    if (dev)
        memcpy(dev->dev_addr, tdev_mac, ETH_ALEN);
    return dev;
}

tdev_priv *priv(struct net_device *dev)
{
    return (tdev_priv *)netdev_priv(dev);
}

// ---- an event recorder --------------------------------------------------------------

struct recorder {
    struct notifier_block nb;
    struct net_device *only;            // events of this device only, when set
    unsigned long events[32];
    int n;
    unsigned long veto_event;           // answered with veto_err
    struct net_device *veto_dev;        // ... for this device only, when set
    int veto_err;
    int register_seen;                  // NETDEV_REGISTER for any device
};

int recorder_call(struct notifier_block *nb, unsigned long event, void *ptr)
{
    auto *r = container_of(nb, recorder, nb);
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    if (event == NETDEV_REGISTER)
        r->register_seen++;
    bool veto = event == r->veto_event && (!r->veto_dev || r->veto_dev == dev);
    if (!r->only || dev == r->only) {
        if (r->n < 32)
            r->events[r->n++] = event;
    }
    return veto ? notifier_from_errno(r->veto_err) : NOTIFY_DONE;
}

void recorder_start(recorder *r, struct net_device *only)
{
    memset(r, 0, sizeof(*r));
    r->nb.notifier_call = recorder_call;
    r->only = only;
}

template <size_t N>
bool events_are(const recorder *r, const unsigned long (&want)[N])
{
    if ((size_t)r->n != N)
        return false;
    for (size_t i = 0; i < N; i++)
        if (r->events[i] != want[i])
            return false;
    return true;
}

// A registered test device whose events a recorder sees from now on.
struct watched {
    struct net_device *dev;
    recorder r;
};

bool watch(watched *w, const char *name)
{
    w->dev = tdev_alloc(name);
    if (!w->dev || register_netdev(w->dev))
        return false;
    recorder_start(&w->r, w->dev);
    if (register_netdevice_notifier(&w->r.nb))
        return false;
    w->r.n = 0;     // the replay of the registration
    return true;
}

void unwatch(watched *w)
{
    unregister_netdevice_notifier(&w->r.nb);
    unregister_netdev(w->dev);
}

} // namespace

// ---- names --------------------------------------------------------------------------------

KTEST(netdev, name_rules)
{
    static const struct {
        const char *name;
        bool valid;
    } cases[] = {
        {"eth0", true},
        {"abcdefghijklmno", true},      // 15 characters
        {"abcdefghijklmnop", false},    // 16
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a/b", false},
        {"a b", false},
        {"a\tb", false},
        {"eth%d", true},
    };
    for (const auto &c : cases)
        KEXPECT_EQ(dev_valid_name(c.name), c.valid, "name \"%s\"", c.name);
}

KTEST(netdev, name_patterns_pick_the_first_free_unit)
{
    struct net *net = &init_net;
    static const char *const present[] = {"kt0", "kt2", "kt10", "kt01"};
    struct net_device *devs[4] = {};
    rtnl_lock();
    for (int i = 0; i < 4; i++) {
        devs[i] = tdev_alloc(present[i]);
        KASSERT(devs[i]);
        KEXPECT_EQ(register_netdevice(devs[i]), 0);
    }
    char buf[IFNAMSIZ];
    // kt01 does not hold unit 1: printing 1 gives kt1.
    KEXPECT_EQ(__dev_alloc_name(net, "kt%d", buf), 1);
    KEXPECT(!strcmp(buf, "kt1"), "%s", buf);
    KEXPECT_EQ(__dev_alloc_name(net, "kt%d%d", buf), -EINVAL);
    KEXPECT_EQ(__dev_alloc_name(net, "kt%s", buf), -EINVAL);
    KEXPECT_EQ(__dev_alloc_name(net, "kt2", buf), -ENFILE);
    KEXPECT_EQ(__dev_alloc_name(net, "kt3", buf), 0);

    struct net_device *dev = tdev_alloc("kt0");
    KASSERT(dev);
    // A plain name that is taken; a pattern expands.
    KEXPECT_EQ(dev_get_valid_name(net, dev, "kt2"), -EEXIST);
    KEXPECT_EQ(dev_get_valid_name(net, dev, "k t"), -EINVAL);
    KEXPECT_EQ(dev_get_valid_name(net, dev, "kt%d"), 0);
    KEXPECT(!strcmp(dev->name, "kt1"), "%s", dev->name);
    free_netdev(dev);
    for (auto *d : devs)
        if (d)
            unregister_netdevice(d);
    rtnl_unlock();
}

// ---- registration and lookups -------------------------------------------------------------

KTEST(netdev, register_open_close_unregister_events_in_order)
{
    struct net_device *dev = tdev_alloc("ktev%d");
    KASSERT(dev);
    recorder r;
    recorder_start(&r, dev);
    KASSERT(register_netdevice_notifier(&r.nb) == 0);

    rtnl_lock();
    KEXPECT_EQ(register_netdevice(dev), 0);
    KEXPECT_EQ(dev->reg_state, NETREG_REGISTERED);
    KEXPECT(!strcmp(dev->name, "ktev0"), "%s", dev->name);
    KEXPECT(dev->ifindex > 0);
    KEXPECT_EQ(dev->iflink, dev->ifindex);
    KEXPECT_EQ(priv(dev)->inits, 1);
    KEXPECT(!memcmp(dev->perm_addr, tdev_mac, ETH_ALEN));
    // GRO is on; GSO is offered but needs scatter-gather, which this device lacks.
    KEXPECT((dev->hw_features & NETIF_F_SOFT_FEATURES) == NETIF_F_SOFT_FEATURES);
    KEXPECT((dev->features & NETIF_F_SOFT_FEATURES) == NETIF_F_GRO);
    KEXPECT(__dev_get_by_name(&init_net, "ktev0") == dev);
    KEXPECT(__dev_get_by_index(&init_net, dev->ifindex) == dev);
    KEXPECT(events_are(&r, {NETDEV_POST_INIT, NETDEV_REGISTER}));

    r.n = 0;
    KEXPECT_EQ(dev_open(dev), 0);
    KEXPECT_EQ(dev_open(dev), 0);       // up already: nothing
    KEXPECT(netif_running(dev));
    KEXPECT_EQ(priv(dev)->opens, 1);
    KEXPECT(events_are(&r, {NETDEV_PRE_UP, NETDEV_UP}));

    r.n = 0;
    KEXPECT_EQ(dev_close(dev), 0);
    KEXPECT(!netif_running(dev) && !(dev->flags & IFF_UP));
    KEXPECT_EQ(priv(dev)->stops, 1);
    KEXPECT(events_are(&r, {NETDEV_GOING_DOWN, NETDEV_DOWN}));

    KEXPECT_EQ(dev_open(dev), 0);
    r.n = 0;
    int ifindex = dev->ifindex;
    unregister_netdevice(dev);
    KEXPECT(!__dev_get_by_index(&init_net, ifindex));
    rtnl_unlock();                      // finishes and frees the device
    KEXPECT(events_are(&r, {NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER,
                            NETDEV_UNREGISTER_FINAL}),
            "%d events", r.n);
    KEXPECT(!dev_get_by_index(&init_net, ifindex));
    unregister_netdevice_notifier(&r.nb);
}

// A registered device and the device it hangs from resume without I/O
// allocations; unregistering gives the parent back its plain allocations.
KTEST(netdev, registered_devices_resume_without_io_allocations)
{
    struct device *parent = root_device_register("ktnoio");
    KASSERT(!IS_ERR_OR_NULL(parent));
    struct net_device *dev = tdev_alloc("ktnoio%d");
    KASSERT(dev);
    SET_NETDEV_DEV(dev, parent);
    KEXPECT(!parent->power.memalloc_noio);
    KEXPECT_EQ(register_netdev(dev), 0);
    KEXPECT(dev->dev.power.memalloc_noio);
    KEXPECT(parent->power.memalloc_noio);
    unregister_netdev(dev);
    KEXPECT(!parent->power.memalloc_noio);
    root_device_unregister(parent);
}

KTEST(netdev, registration_failures_change_nothing)
{
    rtnl_lock();
    struct net_device *a = tdev_alloc("ktfa");
    KASSERT(a);
    KASSERT(register_netdevice(a) == 0);

    // A caller-chosen index in use.
    struct net_device *b = tdev_alloc("ktfb");
    KASSERT(b);
    b->ifindex = a->ifindex;
    KEXPECT_EQ(register_netdevice(b), -EBUSY);
    KEXPECT_EQ(priv(b)->uninits, 1);
    KEXPECT(!__dev_get_by_name(&init_net, "ktfb"));
    KEXPECT_EQ(b->reg_state, NETREG_UNINITIALIZED);

    // A taken name; ndo_init is not reached.
    b->ifindex = 0;
    strcpy(b->name, "ktfa");
    KEXPECT_EQ(register_netdevice(b), -EEXIST);
    KEXPECT_EQ(priv(b)->inits, 1);

    // ndo_init's positive answer becomes -EIO.
    strcpy(b->name, "ktfb");
    priv(b)->init_result = 7;
    KEXPECT_EQ(register_netdevice(b), -EIO);

    // A NETDEV_REGISTER veto unregisters the device again.
    priv(b)->init_result = 0;
    recorder r;
    recorder_start(&r, b);
    r.veto_event = NETDEV_REGISTER;
    r.veto_dev = b;
    r.veto_err = -ENOSPC;
    rtnl_unlock();
    KASSERT(register_netdevice_notifier(&r.nb) == 0);
    rtnl_lock();
    KEXPECT_EQ(register_netdevice(b), -ENOSPC);
    KEXPECT_EQ(b->reg_state, NETREG_UNREGISTERED);
    KEXPECT(!__dev_get_by_name(&init_net, "ktfb"));
    KEXPECT_EQ(priv(b)->uninits, 2);
    rtnl_unlock();
    unregister_netdevice_notifier(&r.nb);
    free_netdev(b);
    unregister_netdev(a);
}

// A driver's receive-queue file that clashes with the queue's own fails
// the registration at the queues directory, which goes again with the
// rest: nothing of it keeps a reference on the device object.
KTEST(netdev, failed_queue_directory_holds_nothing)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);     // sysfs names the duplicate file
    static struct attribute clash = { .name = "rps_cpus", .mode = 0444 };
    static struct attribute *clash_attrs[] = { &clash, nullptr };
    static const struct attribute_group clash_group = { .name = nullptr, .is_visible = nullptr,
                                                        .attrs = clash_attrs,
                                                        .bin_attrs = nullptr };
    struct net_device *dev = tdev_alloc("ktqdir");
    KASSERT(dev);
    dev->sysfs_rx_queue_group = &clash_group;
    rtnl_lock();
    KEXPECT_EQ(register_netdevice(dev), -EEXIST);
    KEXPECT(!__dev_get_by_name(&init_net, "ktqdir"));
    rtnl_unlock();
    KEXPECT_EQ(dev->reg_state, NETREG_UNINITIALIZED);
    KEXPECT_EQ(priv(dev)->uninits, 1);
    KEXPECT_EQ(kref_read(&dev->dev.kobj.kref), 1u, "only the device's own reference");
    free_netdev(dev);
}

KTEST(netdev, references_and_lookups)
{
    struct net_device *dev = tdev_alloc("ktref");
    KASSERT(dev);
    KASSERT(register_netdev(dev) == 0);
    int base = netdev_refcnt_read(dev);
    // The registry's own, one per queue directory of the "net" class,
    // IPv4's (its in_device and that one's ARP parameter block) and IPv6's
    // (its inet6_dev and that one's neighbour-discovery parameter block).
    int ipv4 = dev->ip_ptr ? 2 : 0;
    int ipv6 = dev->ip6_ptr ? (dev->ip6_ptr->nd_parms ? 2 : 1) : 0;
    KEXPECT_EQ(base, 1 + (int)dev->real_num_rx_queues + (int)dev->real_num_tx_queues + ipv4 + ipv6);
    struct net_device *got = dev_get_by_name(&init_net, "ktref");
    KEXPECT(got == dev);
    KEXPECT_EQ(netdev_refcnt_read(dev), base + 1);
    if (got)
        dev_put(got);
    got = dev_get_by_index(&init_net, dev->ifindex);
    KEXPECT(got == dev);
    if (got)
        dev_put(got);
    KEXPECT(!dev_get_by_name(&init_net, "ktnone"));
    rcu_read_lock();
    KEXPECT(dev_getbyhwaddr_rcu(&init_net, ARPHRD_ETHER, (const char *)tdev_mac) != nullptr);
    rcu_read_unlock();
    char name[IFNAMSIZ];
    KEXPECT_EQ(netdev_get_name(&init_net, name, dev->ifindex), 0);
    KEXPECT(!strcmp(name, "ktref"));
    KEXPECT_EQ(netdev_get_name(&init_net, name, 0x7ffffff0), -ENODEV);
    KEXPECT_EQ(netdev_refcnt_read(dev), base);
    unregister_netdev(dev);
}

// ---- renaming ---------------------------------------------------------------------------------

namespace {

struct name_reader {
    int ifindex;
    char name[IFNAMSIZ];
    int result;
    atomic_t started;
    struct completion done;
};

int name_reader_fn(void *arg)
{
    auto *r = (name_reader *)arg;
    atomic_set(&r->started, 1);
    r->result = netdev_get_name(&init_net, r->name, r->ifindex);
    complete(&r->done);
    return 0;
}

} // namespace

// A reader of a name that meets a rename in progress waits for the renamer
// asleep on its mutex (lending it its priority) instead of spinning while
// the renamer may be preempted; it reads the name once the rename is over.
KTEST(netdev, name_reader_sleeps_behind_a_rename)
{
    struct net_device *lo = dev_get_by_name(&init_net, "lo");
    KASSERT(lo);
    static name_reader r;
    r.ifindex = lo->ifindex;
    r.result = 1;
    atomic_set(&r.started, 0);
    init_completion(&r.done);
    // This thread is the renamer, inside its write section.
    mutex_lock(&devnet_rename_mutex);
    write_seqcount_begin(&devnet_rename_seq);
    struct task_struct *t = kthread_run(name_reader_fn, &r, "ktname");
    bool slept = false;
    if (!IS_ERR(t)) {
        get_task_struct(t);
        unsigned long start = jiffies;
        while (!atomic_read(&r.started) && time_before(jiffies, start + 30 * HZ))
            msleep(1);
        // The only sleep on its way is the one on the mutex.
        while (!(slept = READ_ONCE(t->state) != TASK_RUNNING) &&
               time_before(jiffies, start + 30 * HZ))
            msleep(1);
    }
    write_seqcount_end(&devnet_rename_seq);
    mutex_unlock(&devnet_rename_mutex);
    KASSERT(!IS_ERR(t));
    KEXPECT(slept, "the reader spun behind the rename");
    wait_for_completion(&r.done);
    put_task_struct(t);
    KEXPECT_EQ(r.result, 0);
    KEXPECT(!strcmp(r.name, "lo"), "%s", r.name);
    dev_put(lo);
}

KTEST(netdev, rename_rules_and_rollback)
{
    static watched w;
    KASSERT(watch(&w, "ktrn"));
    struct net_device *dev = w.dev;
    recorder &r = w.r;

    rtnl_lock();
    KEXPECT_EQ(dev_change_name(dev, "ktrn"), 0);
    KEXPECT_EQ(r.n, 0);
    KEXPECT_EQ(dev_change_name(dev, "a/b"), -EINVAL);
    KEXPECT_EQ(dev_change_name(dev, "ktrn%d"), 0);
    KEXPECT(!strcmp(dev->name, "ktrn0"), "%s", dev->name);
    KEXPECT(__dev_get_by_name(&init_net, "ktrn0") == dev);
    KEXPECT(!__dev_get_by_name(&init_net, "ktrn"));
    KEXPECT(events_are(&r, {NETDEV_CHANGENAME}));

    // A veto renames back and tells the chain again.
    r.n = 0;
    r.veto_event = NETDEV_CHANGENAME;
    r.veto_err = -EPERM;
    KEXPECT_EQ(dev_change_name(dev, "ktrnx"), -EPERM);
    KEXPECT(!strcmp(dev->name, "ktrn0"), "%s", dev->name);
    KEXPECT(__dev_get_by_name(&init_net, "ktrn0") == dev);
    KEXPECT(!__dev_get_by_name(&init_net, "ktrnx"));
    r.veto_event = 0;

    // A pattern reports the unit it took; the device's own name holds unit 0.
    KEXPECT_EQ(dev_change_name(dev, "ktrn%d"), 1);
    KEXPECT(!strcmp(dev->name, "ktrn1"), "%s", dev->name);

    KEXPECT_EQ(dev_open(dev), 0);
    KEXPECT_EQ(dev_change_name(dev, "ktrny"), -EBUSY);
    rtnl_unlock();
    unwatch(&w);
}

// ---- settings refused without change ----------------------------------------------------

KTEST(netdev, mtu_refusals_change_nothing)
{
    static watched w;
    KASSERT(watch(&w, "ktmtu"));
    struct net_device *dev = w.dev;
    recorder &r = w.r;
    rtnl_lock();
    static const struct {
        int mtu;
        int err;
    } cases[] = {{67, -EINVAL}, {1501, -EINVAL}, {-1, -EINVAL}, {1500, 0}};
    for (const auto &c : cases) {
        KEXPECT_EQ(dev_set_mtu(dev, c.mtu), c.err, "mtu %d", c.mtu);
        KEXPECT_EQ(dev->mtu, 1500u, "mtu %d", c.mtu);
    }
    // A refusal that reaches the driver is told before; nothing after.
    KEXPECT(events_are(&r, {NETDEV_PRECHANGEMTU, NETDEV_PRECHANGEMTU}), "%d events", r.n);
    r.n = 0;
    KEXPECT_EQ(dev_set_mtu(dev, 68), 0);
    KEXPECT_EQ(dev->mtu, 68u);
    KEXPECT(events_are(&r, {NETDEV_PRECHANGEMTU, NETDEV_CHANGEMTU}));
    // A veto after the change puts the old MTU back.
    r.veto_event = NETDEV_CHANGEMTU;
    r.veto_err = -EBUSY;
    KEXPECT_EQ(dev_set_mtu(dev, 1000), -EBUSY);
    KEXPECT_EQ(dev->mtu, 68u);
    r.veto_event = NETDEV_PRECHANGEMTU;
    KEXPECT_EQ(dev_set_mtu(dev, 1000), -EBUSY);
    KEXPECT_EQ(dev->mtu, 68u);
    rtnl_unlock();
    unwatch(&w);
}

KTEST(netdev, mac_address_refusals_change_nothing)
{
    struct net_device *dev = tdev_alloc("ktmac");
    KASSERT(dev);
    KASSERT(register_netdev(dev) == 0);
    static const struct {
        u16 family;
        u8 addr[ETH_ALEN];
        int err;
    } cases[] = {
        {ARPHRD_ETHER, {0x01, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
        {ARPHRD_ETHER, {0x03, 0x11, 0x22, 0x33, 0x44, 0x55}, -EADDRNOTAVAIL},
        {ARPHRD_ETHER, {0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
        {ARPHRD_LOOPBACK, {0x02, 1, 2, 3, 4, 5}, -EINVAL},
    };
    rtnl_lock();
    for (const auto &c : cases) {
        struct sockaddr sa = {};
        sa.sa_family = c.family;
        memcpy(sa.sa_data, c.addr, ETH_ALEN);
        KEXPECT_EQ(dev_set_mac_address(dev, &sa), c.err, "%pM", c.addr);
        KEXPECT(!memcmp(dev->dev_addr, tdev_mac, ETH_ALEN), "%pM", dev->dev_addr);
        KEXPECT_EQ(dev->addr_assign_type, NET_ADDR_PERM);
    }
    struct sockaddr sa = {};
    sa.sa_family = ARPHRD_ETHER;
    static const u8 next[ETH_ALEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(sa.sa_data, next, ETH_ALEN);
    KEXPECT_EQ(dev_set_mac_address(dev, &sa), 0);
    KEXPECT(!memcmp(dev->dev_addr, next, ETH_ALEN));
    KEXPECT_EQ(dev->addr_assign_type, NET_ADDR_SET);
    // Up, without live address changes.
    KEXPECT_EQ(dev_open(dev), 0);
    memcpy(sa.sa_data, tdev_mac, ETH_ALEN);
    KEXPECT_EQ(dev_set_mac_address(dev, &sa), -EBUSY);
    KEXPECT(!memcmp(dev->dev_addr, next, ETH_ALEN));
    rtnl_unlock();
    unregister_netdev(dev);
}

KTEST(netdev, promiscuity_counts_and_user_requests)
{
    struct net_device *dev = tdev_alloc("ktpr");
    KASSERT(dev);
    KASSERT(register_netdev(dev) == 0);
    rtnl_lock();
    unsigned int flags = dev_get_flags(dev);
    KEXPECT_EQ(dev_change_flags(dev, flags | IFF_PROMISC), 0);
    KEXPECT_EQ(dev_change_flags(dev, flags | IFF_PROMISC), 0);
    KEXPECT_EQ(dev->promiscuity, 1u);
    KEXPECT(dev->flags & IFF_PROMISC);
    KEXPECT(dev_get_flags(dev) & IFF_PROMISC);
    KEXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
    KEXPECT_EQ(dev_change_flags(dev, flags & ~IFF_PROMISC), 0);
    KEXPECT_EQ(dev->promiscuity, 1u);
    KEXPECT(dev->flags & IFF_PROMISC);
    KEXPECT(!(dev_get_flags(dev) & IFF_PROMISC));
    KEXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
    KEXPECT(!(dev->flags & IFF_PROMISC));
    // At the roof: refused, flags unchanged.
    dev->promiscuity = ~0u;
    dev->flags |= IFF_PROMISC;
    KEXPECT_EQ(dev_set_promiscuity(dev, 1), -EOVERFLOW);
    KEXPECT_EQ(dev->promiscuity, ~0u);
    KEXPECT(dev->flags & IFF_PROMISC);
    dev->promiscuity = 0;
    dev->flags &= ~IFF_PROMISC;
    // Up and a secondary unicast address without a unicast filter: promiscuous.
    KEXPECT_EQ(dev_open(dev), 0);
    static const u8 uc[ETH_ALEN] = {0x02, 9, 9, 9, 9, 9};
    KEXPECT_EQ(dev_uc_add(dev, uc), 0);
    KEXPECT(dev->uc_promisc && dev->promiscuity == 1);
    KEXPECT_EQ(dev_uc_del(dev, uc), 0);
    KEXPECT(!dev->uc_promisc && dev->promiscuity == 0);
    rtnl_unlock();
    unregister_netdev(dev);
}

// Entering and leaving promiscuous mode leaves an audit record naming the
// device, both states and who asked; a change of the count alone does not.
KTEST(netdev, promiscuity_changes_are_audited)
{
    struct net_device *dev = tdev_alloc("ktpra");
    KASSERT(dev);
    KASSERT(register_netdev(dev) == 0);
    const u32 was_enabled = audit_enabled;
    {
        audit_collect records;
        rtnl_lock();
        static const struct {
            u32 enabled;
            int inc;
            const char *what;   // the record's start, or null for none
        } cases[] = {
            {1, 1, "dev=ktpra prom=256 old_prom=0 auid=4294967295 uid=0 gid=0 ses=4294967295"},
            {1, 1, nullptr},
            {1, -1, nullptr},
            {1, -1, "dev=ktpra prom=0 old_prom=256 "},
            {0, 1, nullptr},
            {0, -1, nullptr},
        };
        for (const auto &c : cases) {
            audit_enabled = c.enabled;
            int before = records.count(AUREC_PROMISCUOUS, "dev=ktpra ");
            KEXPECT_EQ(dev_set_promiscuity(dev, c.inc), 0, "%+d audit %u", c.inc, c.enabled);
            KEXPECT_EQ(records.count(AUREC_PROMISCUOUS, "dev=ktpra "), before + (c.what ? 1 : 0),
                       "%+d audit %u", c.inc, c.enabled);
            if (c.what)
                KEXPECT_EQ(records.count(AUREC_PROMISCUOUS, c.what), 1, "%s", c.what);
        }
        // The user's own request through the flags is recorded the same way.
        audit_enabled = 1;
        KEXPECT_EQ(dev_change_flags(dev, dev_get_flags(dev) | IFF_PROMISC), 0);
        KEXPECT_EQ(records.count(AUREC_PROMISCUOUS, "dev=ktpra prom=256 old_prom=0 "), 2);
        KEXPECT_EQ(dev_change_flags(dev, dev_get_flags(dev) & ~IFF_PROMISC), 0);
        KEXPECT_EQ(records.count(AUREC_PROMISCUOUS, "dev=ktpra prom=0 old_prom=256 "), 2);
        audit_enabled = was_enabled;
        rtnl_unlock();
    }
    unregister_netdev(dev);
}

// The alias: up to 255 bytes, cleared by an empty one, and never read past
// the length it is given (a netlink attribute need not end in a NUL).
KTEST(netdev, alias_length_rules)
{
    struct net_device *dev = tdev_alloc("ktals");
    KASSERT(dev);
    KASSERT(register_netdev(dev) == 0);
    // The text ends where the mapping ends: the next page is a guard page.
    auto *page = (char *)vmalloc(PAGE_SIZE);
    KASSERT(page);
    memset(page, 'a', PAGE_SIZE);
    memcpy(page + PAGE_SIZE - 3, "lan", 3);
    static const struct {
        size_t off, len;
        int ret;
        const char *alias;      // null: none
    } cases[] = {
        {PAGE_SIZE - 3, 3, 3, "lan"},
        {PAGE_SIZE - 255, 255, 255, nullptr},
        {PAGE_SIZE - 256, 256, -EINVAL, nullptr},
        {0, 0, 0, nullptr},
        {PAGE_SIZE - 2, 2, 2, "an"},
    };
    rtnl_lock();
    for (const auto &c : cases) {
        KEXPECT_EQ(dev_set_alias(dev, page + c.off, c.len), c.ret, "len %zu", c.len);
        if (c.ret == 255)
            KEXPECT(dev->ifalias && strlen(dev->ifalias) == 255 &&
                    !memcmp(dev->ifalias, page + c.off, 255));
        else if (c.ret >= 0)
            KEXPECT(c.alias ? dev->ifalias && !strcmp(dev->ifalias, c.alias) : !dev->ifalias,
                    "len %zu: %s", c.len, dev->ifalias ? dev->ifalias : "(none)");
    }
    // A NUL inside the given length ends the alias there.
    KEXPECT_EQ(dev_set_alias(dev, "ab\0cd", 5), 5);
    KEXPECT(dev->ifalias && !strcmp(dev->ifalias, "ab"));
    rtnl_unlock();
    vfree(page);
    unregister_netdev(dev);
}

// ---- notifier replay -------------------------------------------------------------------------

KTEST(netdev, notifier_replay_and_rollback)
{
    struct net_device *a = tdev_alloc("ktrpa");
    struct net_device *b = tdev_alloc("ktrpb");
    KASSERT(a && b);
    KASSERT(register_netdev(a) == 0);
    KASSERT(register_netdev(b) == 0);
    rtnl_lock();
    KEXPECT_EQ(dev_open(a), 0);
    rtnl_unlock();

    recorder r;
    recorder_start(&r, a);
    KASSERT(register_netdevice_notifier(&r.nb) == 0);
    KEXPECT(events_are(&r, {NETDEV_REGISTER, NETDEV_UP}));
    r.n = 0;
    KEXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);
    KEXPECT(events_are(&r, {NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER}));

    // A veto at b: only the devices before b are rolled back.
    recorder_start(&r, a);
    r.veto_event = NETDEV_REGISTER;
    r.veto_dev = b;
    r.veto_err = -ENOMEM;
    KEXPECT_EQ(register_netdevice_notifier(&r.nb), -ENOMEM);
    KEXPECT(events_are(&r, {NETDEV_REGISTER, NETDEV_UP, NETDEV_GOING_DOWN, NETDEV_DOWN,
                            NETDEV_UNREGISTER}),
            "%d events", r.n);
    // The block is off the chain.
    int seen = r.register_seen;
    struct net_device *c = tdev_alloc("ktrpc");
    KASSERT(c);
    KASSERT(register_netdev(c) == 0);
    KEXPECT_EQ(r.register_seen, seen);
    unregister_netdev(c);
    unregister_netdev(b);
    unregister_netdev(a);
}

// ---- address lists ---------------------------------------------------------------------------

KTEST(netdev, address_lists_count_references)
{
    struct net_device *up = tdev_alloc("ktalu");
    struct net_device *low = tdev_alloc("ktall");
    KASSERT(up && low);
    KASSERT(register_netdev(up) == 0);
    KASSERT(register_netdev(low) == 0);
    // IPv6 loads its own groups' addresses (ff02::1) at registration.
    const int base = netdev_mc_count(up);
    static const u8 mc[ETH_ALEN] = {0x01, 0x00, 0x5e, 0, 0, 1};
    static const u8 uc1[ETH_ALEN] = {0x02, 1, 1, 1, 1, 1};
    static const u8 uc2[ETH_ALEN] = {0x02, 2, 2, 2, 2, 2};

    KEXPECT_EQ(dev_mc_add(up, mc), 0);
    KEXPECT_EQ(dev_mc_add(up, mc), 0);
    KEXPECT_EQ(netdev_mc_count(up), base + 1);
    KEXPECT_EQ(dev_mc_del(up, mc), 0);
    KEXPECT_EQ(netdev_mc_count(up), base + 1);
    KEXPECT_EQ(dev_mc_del(up, mc), 0);
    KEXPECT_EQ(netdev_mc_count(up), base);
    KEXPECT_EQ(dev_mc_del(up, mc), -ENOENT);

    KEXPECT_EQ(dev_mc_add_global(up, mc), 0);
    KEXPECT_EQ(dev_mc_add_global(up, mc), 0);
    KEXPECT_EQ(dev_mc_del_global(up, mc), 0);
    KEXPECT_EQ(netdev_mc_count(up), base);
    KEXPECT_EQ(dev_mc_del_global(up, mc), -ENOENT);
    KEXPECT_EQ(dev_mc_add_excl(up, mc), 0);
    KEXPECT_EQ(dev_mc_add_excl(up, mc), -EEXIST);
    dev_mc_flush(up);
    KEXPECT_EQ(netdev_mc_count(up), 0);

    // Pushing the upper list twice adds each address once; a deletion above
    // is carried down by the next push.
    KEXPECT_EQ(dev_uc_add(up, uc1), 0);
    KEXPECT_EQ(dev_uc_add(up, uc2), 0);
    spin_lock_bh(&up->addr_list_lock);
    KEXPECT_EQ(dev_uc_sync(low, up), 0);
    KEXPECT_EQ(dev_uc_sync(low, up), 0);
    spin_unlock_bh(&up->addr_list_lock);
    KEXPECT_EQ(netdev_uc_count(low), 2);
    KEXPECT_EQ(dev_uc_del(up, uc1), 0);
    spin_lock_bh(&up->addr_list_lock);
    KEXPECT_EQ(dev_uc_sync(low, up), 0);
    spin_unlock_bh(&up->addr_list_lock);
    KEXPECT_EQ(netdev_uc_count(low), 1);
    KEXPECT_EQ(netdev_uc_count(up), 1);
    dev_uc_unsync(low, up);
    KEXPECT_EQ(netdev_uc_count(low), 0);
    KEXPECT_EQ(netdev_uc_count(up), 1);
    dev_uc_flush(up);

    // Own addresses: the only one stays; too long is refused.
    rtnl_lock();
    KEXPECT_EQ(dev_addr_del(up, up->dev_addr, NETDEV_HW_ADDR_T_LAN), -ENOENT);
    KEXPECT(up->dev_addr != nullptr);
    KEXPECT_EQ(dev_addr_add(up, uc2, NETDEV_HW_ADDR_T_SAN), 0);
    KEXPECT_EQ(dev_addr_del(up, uc2, NETDEV_HW_ADDR_T_SAN), 0);
    rtnl_unlock();
    u8 longaddr[MAX_ADDR_LEN + 1] = {};
    up->addr_len = MAX_ADDR_LEN + 1;
    KEXPECT_EQ(dev_mc_add(up, longaddr), -EINVAL);
    up->addr_len = ETH_ALEN;
    unregister_netdev(low);
    unregister_netdev(up);
}

// ---- unregistration ---------------------------------------------------------------------------

namespace {

struct late_holder {
    struct net_device *dev;
    ktest_console_capture *cap;
    const recorder *r;
    struct completion done;
};

int unregister_events(const recorder *r)
{
    int n = 0;
    for (int i = 0; i < READ_ONCE(r->n); i++)
        n += r->events[i] == NETDEV_UNREGISTER;
    return n;
}

int late_holder_fn(void *arg)
{
    auto *h = (late_holder *)arg;
    // Lets go only after the wait has said whom it waits for and has then
    // told the holders twice more, so that a report repeated more often
    // than its bound would show.
    while (!h->cap->contains("waiting for ktheld to become free"))
        msleep(50);
    int seen = unregister_events(h->r);
    while (unregister_events(h->r) < seen + 2)
        msleep(50);
    dev_put(h->dev);
    complete(&h->done);
    return 0;
}

int count_lines(const char *text, const char *what)
{
    int n = 0;
    for (const char *p = text; (p = strstr(p, what)); p += strlen(what))
        n++;
    return n;
}

} // namespace

KTEST(netdev, reference_held_across_unregister_is_reported_and_waited_for)
{
    static watched w;
    KASSERT(watch(&w, "ktheld"));
    struct net_device *dev = w.dev;
    recorder &r = w.r;
    dev_hold(dev);

    late_holder h = {dev, nullptr, &r, {}};
    init_completion(&h.done);
    ktest_console_capture cap;
    h.cap = &cap;
    struct task_struct *t = kthread_run(late_holder_fn, &h, "ktheld");
    KASSERT(!IS_ERR(t));
    // Returns when the holder has let go.
    unregister_netdev(dev);
    wait_for_completion(&h.done);
    const char *text = cap.finish();
    KEXPECT_EQ(count_lines(text, "waiting for ktheld to become free. Usage count = 1"), 1);
    // Rebroadcast about once a second while waiting, never a flood.
    int unreg = unregister_events(&r);
    KEXPECT(unreg >= 3 && unreg <= 16, "%d NETDEV_UNREGISTER", unreg);
    unregister_netdevice_notifier(&r.nb);
}

KTEST(netdev, batch_skips_a_device_never_registered)
{
    struct net_device *a = tdev_alloc("ktba");
    struct net_device *never = tdev_alloc("ktbn");
    struct net_device *b = tdev_alloc("ktbb");
    KASSERT(a && never && b);
    KASSERT(register_netdev(a) == 0);
    KASSERT(register_netdev(b) == 0);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    rtnl_lock();
    LIST_HEAD(kill);
    unregister_netdevice_queue(a, &kill);
    unregister_netdevice_queue(never, &kill);
    unregister_netdevice_queue(b, &kill);
    unregister_netdevice_many(&kill);
    KEXPECT(!__dev_get_by_name(&init_net, "ktba"));
    KEXPECT(!__dev_get_by_name(&init_net, "ktbb"));
    KEXPECT_EQ(never->reg_state, NETREG_UNINITIALIZED);
    rtnl_unlock();
    free_netdev(never);
}

// ---- concurrency ------------------------------------------------------------------------------

namespace {

constexpr int RACERS = 4;
constexpr int ROUNDS = 40;

struct racer {
    int id;
    int errors;
    struct completion done;
};

int racer_fn(void *arg)
{
    auto *r = (racer *)arg;
    char name[IFNAMSIZ], other[IFNAMSIZ];
    for (int i = 0; i < ROUNDS; i++) {
        snprintf(name, sizeof(name), "ktr%d_%%d", r->id);
        struct net_device *dev = tdev_alloc(name);
        if (!dev) {
            r->errors++;
            continue;
        }
        if (register_netdev(dev)) {
            r->errors++;
            free_netdev(dev);
            continue;
        }
        int ifindex = dev->ifindex;
        snprintf(other, sizeof(other), "ktq%d_%d", r->id, i);
        rtnl_lock();
        if (dev_change_name(dev, other) != 0)
            r->errors++;
        if (dev_open(dev) != 0)
            r->errors++;
        rtnl_unlock();
        rcu_read_lock();
        struct net_device *seen = dev_get_by_index_rcu(&init_net, ifindex);
        if (seen != dev || strcmp(seen->name, other))
            r->errors++;
        rcu_read_unlock();
        unregister_netdev(dev);
        if (dev_get_by_index(&init_net, ifindex))
            r->errors++;
    }
    complete(&r->done);
    return 0;
}

// Lookups by name and index while the others change the registry.
int reader_fn(void *arg)
{
    auto *stop = (atomic_t *)arg;
    while (!atomic_read(stop)) {
        rcu_read_lock();
        struct net_device *dev;
        for_each_netdev_rcu(&init_net, dev) {
            struct net_device *by_index = dev_get_by_index_rcu(&init_net, dev->ifindex);
            if (by_index && by_index->ifindex != dev->ifindex)
                atomic_set(stop, 2);
        }
        rcu_read_unlock();
        cond_resched();
    }
    return 0;
}

} // namespace

KTEST(netdev, concurrent_register_rename_unregister)
{
    static racer racers[RACERS];
    static atomic_t stop;
    atomic_set(&stop, 0);
    struct task_struct *reader = kthread_run(reader_fn, &stop, "ktrd");
    KASSERT(!IS_ERR(reader));
    for (int i = 0; i < RACERS; i++) {
        racers[i].id = i;
        racers[i].errors = 0;
        init_completion(&racers[i].done);
        struct task_struct *t = kthread_run(racer_fn, &racers[i], "ktrace%d", i);
        KASSERT(!IS_ERR(t));
    }
    for (int i = 0; i < RACERS; i++) {
        wait_for_completion(&racers[i].done);
        KEXPECT_EQ(racers[i].errors, 0, "racer %d", i);
    }
    KEXPECT_EQ(atomic_read(&stop), 0);
    atomic_set(&stop, 1);
    kthread_stop(reader);
    // Nothing of theirs is left.
    rtnl_lock();
    struct net_device *dev;
    for_each_netdev(&init_net, dev)
        KEXPECT(strncmp(dev->name, "ktq", 3) && strncmp(dev->name, "ktr", 3), "%s", dev->name);
    rtnl_unlock();
}

// ---- Ethernet helpers -------------------------------------------------------------------------

KTEST(netdev, ethernet_defaults_and_header)
{
    struct net_device *dev = tdev_alloc("kteth");
    KASSERT(dev);
    KEXPECT_EQ(dev->type, ARPHRD_ETHER);
    KEXPECT_EQ(dev->mtu, 1500u);
    KEXPECT_EQ(dev->hard_header_len, ETH_HLEN);
    KEXPECT_EQ(dev->flags, (unsigned)(IFF_BROADCAST | IFF_MULTICAST));
    KEXPECT(is_broadcast_ether_addr(dev->broadcast));
    KEXPECT(dev->priv_flags & IFF_XMIT_DST_RELEASE);
    KEXPECT(dev->priv_flags & IFF_TX_SKB_SHARING);
    KEXPECT(dev->ethtool_ops == &default_ethtool_ops);
    KEXPECT_EQ((unsigned long)dev & (NETDEV_ALIGN - 1), 0ul);
    KEXPECT_EQ((unsigned long)netdev_priv(dev) & (NETDEV_ALIGN - 1), 0ul);

    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    skb_reserve(skb, 32);
    // Without a destination: -14 on an ordinary device, zeroed on a no-ARP one.
    KEXPECT_EQ(dev_hard_header(skb, dev, ETH_P_IP, nullptr, nullptr, 0), -ETH_HLEN);
    skb_pull(skb, ETH_HLEN);
    dev->flags |= IFF_NOARP;
    KEXPECT_EQ(dev_hard_header(skb, dev, ETH_P_802_3, nullptr, nullptr, 46), ETH_HLEN);
    auto *eth = (struct ethhdr *)skb->data;
    KEXPECT(is_zero_ether_addr(eth->h_dest));
    KEXPECT_EQ(ntohs(eth->h_proto), 46);
    KEXPECT(!memcmp(eth->h_source, tdev_mac, ETH_ALEN));
    kfree_skb(skb);
    free_netdev(dev);
}
