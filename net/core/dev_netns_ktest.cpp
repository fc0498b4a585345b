// Devices and network namespaces: a move into another namespace (the
// refusals change nothing), and the fate of each kind of device when its
// namespace exits: a plain device comes back to the initial namespace
// (as dev<index> when its name is taken there), one made by a link type is
// deleted through its dellink, a namespace-local one is unregistered.
#include "rxdev_fixture.h"
#include "dev_internal.h"
#include <tovra/net_namespace.h>
#include <tovra/nsproxy.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include <tovra/workqueue.h>
#include <tovra/errno.h>

using namespace rxtest;

namespace {

atomic_t destroyed, dellinks;

void count_destructor(struct net_device *dev)
{
    atomic_inc(&destroyed);
    free_netdev(dev);
}

void counted_dellink(struct net_device *dev, struct list_head *head)
{
    atomic_inc(&dellinks);
    unregister_netdevice_queue(dev, head);
}

const struct rtnl_link_ops nstest_link_ops = {
    .kind = "nstest",
    .dellink = counted_dellink,
};

// A device registered and up in net, freed by its destructor when
// unregistered; the setup changes it before registration.
struct net_device *make_in(struct net *net, const char *name, void (*tweak)(struct net_device *))
{
    struct net_device *dev = alloc_netdev(0, name, test_setup);
    if (!dev)
        return nullptr;
    eth_hw_addr_random(dev);
    dev_net_set(dev, net);
    dev->destructor = count_destructor;
    if (tweak)
        tweak(dev);
    rtnl_lock();
    int err = register_netdevice(dev);
    if (!err)
        err = dev_open(dev);
    rtnl_unlock();
    if (err) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

struct net_device *lookup(struct net *net, const char *name)
{
    rtnl_lock();
    struct net_device *dev = __dev_get_by_name(net, name);
    rtnl_unlock();
    return dev;
}

int move(struct net_device *dev, struct net *net, const char *pat)
{
    rtnl_lock();
    int err = dev_change_net_namespace(dev, net, pat);
    rtnl_unlock();
    return err;
}

} // namespace

KTEST(netdev_ns, moves_and_refusals)
{
    struct net *a = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(a));
    atomic_set(&destroyed, 0);
    struct net_device *dev = make_in(&init_net, "nsmv%d", nullptr);
    KASSERT(dev);
    char name[IFNAMSIZ];
    strlcpy(name, dev->name, IFNAMSIZ);
    int ifindex = dev->ifindex;

    // Namespace-local devices stay: the loopback device of each namespace.
    KEXPECT_EQ(move(init_net.loopback_dev, a, nullptr), -EINVAL);
    KEXPECT(dev_net(init_net.loopback_dev) == &init_net);
    // Already there: nothing to do.
    KEXPECT_EQ(move(dev, &init_net, nullptr), 0);

    KEXPECT_EQ(move(dev, a, nullptr), 0);
    KEXPECT(dev_net(dev) == a);
    KEXPECT(!lookup(&init_net, name));
    KEXPECT(lookup(a, name) == dev);
    // Down after the move, as every moved device.
    KEXPECT(!(dev->flags & IFF_UP));

    // Back into the initial namespace, where its name is now taken: only
    // a pattern lets it in.
    struct net_device *twin = make_in(&init_net, name, nullptr);
    KASSERT(twin);
    KEXPECT_EQ(move(dev, &init_net, nullptr), -EEXIST);
    KEXPECT(dev_net(dev) == a && !strcmp(dev->name, name));
    KEXPECT_EQ(move(dev, &init_net, "nsback%d"), 0);
    KEXPECT(dev_net(dev) == &init_net);
    KEXPECT(!strncmp(dev->name, "nsback", 6), "%s", dev->name);
    KEXPECT_EQ(dev->ifindex, ifindex);
    KEXPECT(lookup(&init_net, dev->name) == dev);

    rtnl_lock();
    unregister_netdevice(dev);
    unregister_netdevice(twin);
    rtnl_unlock();
    KEXPECT_EQ(atomic_read(&destroyed), 2);
    put_net(a);
    flush_workqueue(netns_wq);
}

namespace {

// What a reader of the source namespace sees while a move that renames
// the device is under way.
struct {
    struct net *from;
    int get_name_err;
    char name[IFNAMSIZ];
    bool found_by_that_name;
} mid_move;

void look_mid_move(struct net_device *dev)
{
    mid_move.get_name_err = netdev_get_name(mid_move.from, mid_move.name, dev->ifindex);
    rcu_read_lock();
    mid_move.found_by_that_name = dev_get_by_name_rcu(mid_move.from, mid_move.name) == dev;
    rcu_read_unlock();
}

} // namespace

KTEST(netdev_ns, a_new_name_comes_only_with_the_move)
{
    struct net *a = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(a));
    atomic_set(&destroyed, 0);
    struct net_device *dev = make_in(a, "nsnm%d", nullptr);
    KASSERT(dev);
    char old[IFNAMSIZ];
    strlcpy(old, dev->name, IFNAMSIZ);
    struct net_device *twin = make_in(&init_net, old, nullptr);
    KASSERT(twin);

    mid_move = {};
    mid_move.from = a;
    mid_move.get_name_err = 1;
    WRITE_ONCE(dev_change_net_namespace_named_hook, look_mid_move);
    int err = move(dev, &init_net, "nsnb%d");
    WRITE_ONCE(dev_change_net_namespace_named_hook, nullptr);
    KEXPECT_EQ(err, 0);
    KEXPECT_EQ(mid_move.get_name_err, 0);
    KEXPECT(!strcmp(mid_move.name, old), "read %s while still %s", mid_move.name, old);
    KEXPECT(mid_move.found_by_that_name);
    KEXPECT(dev_net(dev) == &init_net && !strncmp(dev->name, "nsnb", 4), "%s", dev->name);

    rtnl_lock();
    unregister_netdevice(dev);
    unregister_netdevice(twin);
    rtnl_unlock();
    KEXPECT_EQ(atomic_read(&destroyed), 2);
    put_net(a);
    flush_workqueue(netns_wq);
}

namespace {

void link_made(struct net_device *dev)
{
    dev->rtnl_link_ops = &nstest_link_ops;
}

void netns_local(struct net_device *dev)
{
    dev->features |= NETIF_F_NETNS_LOCAL;
}

} // namespace

KTEST(netdev_ns, exit_moves_plain_devices_back_and_deletes_the_rest)
{
    struct net *a = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(a));
    atomic_set(&destroyed, 0);
    atomic_set(&dellinks, 0);

    // A plain device whose name the initial namespace has by then, one
    // with a free name, one made by a link type, one namespace-local.
    struct net_device *plain = make_in(&init_net, "nsex%d", nullptr);
    KASSERT(plain);
    char taken[IFNAMSIZ];
    strlcpy(taken, plain->name, IFNAMSIZ);
    KASSERT(move(plain, a, nullptr) == 0);
    struct net_device *twin = make_in(&init_net, taken, nullptr);
    KASSERT(twin);
    struct net_device *free_name = make_in(a, "nsfree%d", nullptr);
    struct net_device *linked = make_in(a, "nslink%d", link_made);
    struct net_device *local = make_in(a, "nslocal%d", netns_local);
    KASSERT(free_name && linked && local);
    char free_copy[IFNAMSIZ];
    strlcpy(free_copy, free_name->name, IFNAMSIZ);
    int plain_index = plain->ifindex;

    put_net(a);
    flush_workqueue(netns_wq);

    // The plain devices are back, the taken name replaced by dev<index>.
    KEXPECT(dev_net(plain) == &init_net);
    char want[IFNAMSIZ];
    snprintf(want, IFNAMSIZ, "dev%d", plain->ifindex);
    KEXPECT(!strcmp(plain->name, want), "%s, not %s", plain->name, want);
    KEXPECT_EQ(plain->ifindex, plain_index);
    KEXPECT(lookup(&init_net, want) == plain);
    KEXPECT(dev_net(free_name) == &init_net);
    KEXPECT(lookup(&init_net, free_copy) == free_name);
    // The other two are gone, the linked one through its link type.
    KEXPECT_EQ(atomic_read(&dellinks), 1);
    KEXPECT_EQ(atomic_read(&destroyed), 2);

    rtnl_lock();
    unregister_netdevice(plain);
    unregister_netdevice(free_name);
    unregister_netdevice(twin);
    rtnl_unlock();
    KEXPECT_EQ(atomic_read(&destroyed), 5);
}

// ---- a loopback device refused at registration -----------------------------------------

#include "../../mm/percpu_internal.h"

extern "C" {
extern spinlock_t pcpu_lock;
extern void *pcpu_base_addr;
extern char __per_cpu_start[];
}

namespace {

// Whether the per-CPU area at ptr is still allocated: the area map of the
// chunk that holds it has an allocated entry starting there.
bool percpu_area_allocated(void *ptr)
{
    unsigned long addr = (unsigned long)ptr + (unsigned long)pcpu_base_addr -
                         (unsigned long)__per_cpu_start;
    spin_guard g(&pcpu_lock);
    for (int slot = 0; slot < pcpu_nr_slots; slot++) {
        struct pcpu_chunk *chunk;
        list_for_each_entry(chunk, &pcpu_slot[slot], list) {
            unsigned long off = addr - (unsigned long)chunk->base_addr;
            if (off >= (unsigned long)pcpu_unit_size)
                continue;
            int at = 0;
            for (int i = 0; i < chunk->map_used; at += abs(chunk->map[i++]))
                if (at == (int)off)
                    return chunk->map[i] < 0;
            return false;
        }
    }
    return false;
}

struct lo_refusal {
    struct notifier_block nb;
    unsigned long event;
    void *lstats;       // the refused device's counters
};
lo_refusal lo_refuse;

int refuse_new_loopback(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    if (event != lo_refuse.event || dev_net(dev) == &init_net || strcmp(dev->name, "lo"))
        return NOTIFY_DONE;
    lo_refuse.lstats = dev->lstats;
    return notifier_from_errno(-ENOMEM);
}

} // namespace

KTEST(netdev_ns, a_loopback_refused_at_registration_fails_the_namespace_and_frees_its_counters)
{
    u64 *probe = alloc_percpu(u64);
    KASSERT(probe);
    KEXPECT(percpu_area_allocated(probe));
    free_percpu(probe);
    KEXPECT(!percpu_area_allocated(probe));

    // Refused after its own set-up, before and after it was listed.
    const unsigned long events[] = { NETDEV_POST_INIT, NETDEV_REGISTER };
    for (unsigned long event : events) {
        lo_refuse = {};
        lo_refuse.nb.notifier_call = refuse_new_loopback;
        lo_refuse.event = event;
        KASSERT(register_netdevice_notifier(&lo_refuse.nb) == 0);
        struct net *n = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
        unregister_netdevice_notifier(&lo_refuse.nb);
        KEXPECT(n == ERR_PTR(-ENOMEM), "event %lu: %p", event, n);
        if (!IS_ERR(n))
            put_net(n);
        KEXPECT(lo_refuse.lstats != nullptr, "event %lu", event);
        if (lo_refuse.lstats)
            KEXPECT(!percpu_area_allocated(lo_refuse.lstats), "event %lu: counters kept", event);
    }
    flush_workqueue(netns_wq);
}
