// IPv6 anycast addresses: the per-interface records (local route,
// solicited-node group, user count), the per-socket memberships behind the
// anycast socket options, the queries of neighbour discovery and ICMPv6,
// and /proc/net/anycast6.
#include <tovra/anycast6.h>
#include <tovra/addrconf.h>
#include <tovra/if_inet6.h>
#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/sock.h>
#include <tovra/capability.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/export.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/rculist.h>
#include <tovra/rtnetlink.h>

extern "C" {

DEFINE_SPINLOCK(ipv6_sk_ac_lock);

// The last reference frees the record with its route and interface references.
void aca_put(struct ifacaddr6 *ac)
{
    if (atomic_dec_and_test(&ac->aca_refcnt)) {
        in6_dev_put(ac->aca_idev);
        dst_release(&ac->aca_rt->dst);
        kfree(ac);
    }
}

} // extern "C"

namespace {

// After the record left ac_list: its group and route go, then the list's reference.
void aca_unlink_done(struct inet6_dev *idev, struct ifacaddr6 *aca)
{
    addrconf_leave_solict(idev, &aca->aca_addr);
    if (aca->aca_rt->rt6i_node) {
        dst_hold(&aca->aca_rt->dst);
        ip6_del_rt(aca->aca_rt);
    }
    aca_put(aca);
}

// Leave on the device of ifindex, when it still has IPv6.
void ac_leave_index(struct net *net, int ifindex, const struct in6_addr *addr)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
    struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
    if (idev)
        in6_dev_hold(idev);
    rcu_read_unlock();
    // Outside RCU: leaving deletes a route and a group.
    if (idev) {
        __ipv6_dev_ac_dec(idev, addr);
        in6_dev_put(idev);
    }
}

} // namespace

extern "C" {

int ipv6_dev_ac_inc(struct net_device *dev, const struct in6_addr *addr)
{
    // The record's route and solicited-node group change with the rest of
    // the interface's configuration: without the lock, a device going away
    // between the record and its route keeps the route.
    lockdep_assert_held(&rtnl_mutex);
    struct inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return -EINVAL;
    int err = 0;
    write_lock_bh(&idev->lock);
    if (idev->dead) {
        err = -ENODEV;
        goto out;
    }
    for (struct ifacaddr6 *aca = idev->ac_list; aca; aca = aca->aca_next) {
        if (ipv6_addr_equal(&aca->aca_addr, addr)) {
            aca->aca_users++;
            goto out;
        }
    }
    {
        auto *aca = (struct ifacaddr6 *)kzalloc(sizeof(struct ifacaddr6), GFP_ATOMIC);
        if (!aca) {
            err = -ENOMEM;
            goto out;
        }
        struct rt6_info *rt = addrconf_dst_alloc(idev, addr, true);
        if (IS_ERR(rt)) {
            kfree(aca);
            err = (int)PTR_ERR(rt);
            goto out;
        }
        aca->aca_addr = *addr;
        aca->aca_idev = idev;           // keeps the reference taken above
        aca->aca_rt = rt;
        aca->aca_users = 1;
        atomic_set(&aca->aca_refcnt, 2); // the list's and ours until the route is in
        spin_lock_init(&aca->aca_lock);
        aca->aca_cstamp = aca->aca_tstamp = jiffies;
        aca->aca_next = idev->ac_list;
        idev->ac_list = aca;
        write_unlock_bh(&idev->lock);

        ip6_ins_rt(rt);
        addrconf_join_solict(dev, &aca->aca_addr);
        aca_put(aca);
        return 0;
    }
out:
    write_unlock_bh(&idev->lock);
    in6_dev_put(idev);
    return err;
}
EXPORT_SYMBOL(ipv6_dev_ac_inc);

int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
    lockdep_assert_held(&rtnl_mutex);
    write_lock_bh(&idev->lock);
    struct ifacaddr6 *prev = nullptr, *aca;
    for (aca = idev->ac_list; aca; prev = aca, aca = aca->aca_next) {
        if (ipv6_addr_equal(&aca->aca_addr, addr))
            break;
    }
    if (!aca) {
        write_unlock_bh(&idev->lock);
        return -ENOENT;
    }
    if (--aca->aca_users > 0) {
        write_unlock_bh(&idev->lock);
        return 0;
    }
    if (prev)
        prev->aca_next = aca->aca_next;
    else
        idev->ac_list = aca->aca_next;
    write_unlock_bh(&idev->lock);
    aca_unlink_done(idev, aca);
    return 0;
}
EXPORT_SYMBOL(__ipv6_dev_ac_dec);

// The interface goes: every record goes with it, whoever joined.
void ipv6_ac_destroy_dev(struct inet6_dev *idev)
{
    write_lock_bh(&idev->lock);
    while (struct ifacaddr6 *aca = idev->ac_list) {
        idev->ac_list = aca->aca_next;
        write_unlock_bh(&idev->lock);
        aca_unlink_done(idev, aca);
        write_lock_bh(&idev->lock);
    }
    write_unlock_bh(&idev->lock);
}

int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (ipv6_addr_is_multicast(addr))
        return -EINVAL;
    if (ipv6_chk_addr(net, addr, nullptr, 0))
        return -EINVAL;
    auto *pac = (struct ipv6_ac_socklist *)sock_kmalloc(sk, sizeof(struct ipv6_ac_socklist),
                                                          GFP_KERNEL);
    if (!pac)
        return -ENOMEM;
    pac->acl_next = nullptr;
    pac->acl_addr = *addr;

    int err = 0;
    struct net_device *dev = nullptr;
    rtnl_lock();
    rcu_read_lock();
    if (ifindex == 0) {
        struct rt6_info *rt = rt6_lookup(net, addr, nullptr, 0, 0);
        if (rt) {
            // A local route (an anycast address joined before) leaves
            // through the loopback device; its interface is the one meant.
            dev = rt->rt6i_idev ? rt->rt6i_idev->dev : rt->dst.dev;
            dst_release(&rt->dst);
        } else if (net->ipv6.devconf_all->forwarding == 0) {
            err = -EADDRNOTAVAIL;
        } else {
            dev = dev_get_by_flags_rcu(net, IFF_UP, IFF_UP | IFF_LOOPBACK);
        }
    } else {
        dev = dev_get_by_index_rcu(net, ifindex);
    }
    if (!err && !dev)
        err = -ENODEV;
    struct inet6_dev *idev = (!err) ? __in6_dev_get(dev) : nullptr;
    if (!err && !idev)
        err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
    // A host answers only inside its own prefixes; a router for anything.
    if (!err && !idev->cnf.forwarding && !ipv6_chk_prefix(addr, dev))
        err = -EADDRNOTAVAIL;
    if (!err)
        dev_hold(dev);
    rcu_read_unlock();
    if (!err) {
        // Outside RCU: the join inserts a route and joins a group.
        err = ipv6_dev_ac_inc(dev, addr);
        if (!err) {
            pac->acl_ifindex = dev->ifindex;
            spin_lock_bh(&ipv6_sk_ac_lock);
            pac->acl_next = np->ipv6_ac_list;
            np->ipv6_ac_list = pac;
            spin_unlock_bh(&ipv6_sk_ac_lock);
            pac = nullptr;
        }
        dev_put(dev);
    }
    rtnl_unlock();
    if (pac)
        sock_kfree_s(sk, pac, sizeof(*pac));
    return err;
}

int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    rtnl_lock();
    spin_lock_bh(&ipv6_sk_ac_lock);
    struct ipv6_ac_socklist *prev = nullptr, *pac;
    for (pac = np->ipv6_ac_list; pac; prev = pac, pac = pac->acl_next) {
        if ((ifindex == 0 || pac->acl_ifindex == ifindex) &&
            ipv6_addr_equal(&pac->acl_addr, addr))
            break;
    }
    if (!pac) {
        spin_unlock_bh(&ipv6_sk_ac_lock);
        rtnl_unlock();
        return -ENOENT;
    }
    if (prev)
        prev->acl_next = pac->acl_next;
    else
        np->ipv6_ac_list = pac->acl_next;
    spin_unlock_bh(&ipv6_sk_ac_lock);

    ac_leave_index(net, pac->acl_ifindex, &pac->acl_addr);
    rtnl_unlock();
    sock_kfree_s(sk, pac, sizeof(*pac));
    return 0;
}

void ipv6_sock_ac_close(struct sock *sk)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    if (!np->ipv6_ac_list)
        return;
    rtnl_lock();
    spin_lock_bh(&ipv6_sk_ac_lock);
    struct ipv6_ac_socklist *pac = np->ipv6_ac_list;
    np->ipv6_ac_list = nullptr;
    spin_unlock_bh(&ipv6_sk_ac_lock);

    while (pac) {
        struct ipv6_ac_socklist *next = pac->acl_next;
        ac_leave_index(net, pac->acl_ifindex, &pac->acl_addr);
        sock_kfree_s(sk, pac, sizeof(*pac));
        pac = next;
    }
    rtnl_unlock();
}

bool ipv6_chk_acast_dev(struct net_device *dev, const struct in6_addr *addr)
{
    bool found = false;
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev) {
        read_lock_bh(&idev->lock);
        for (struct ifacaddr6 *aca = idev->ac_list; aca; aca = aca->aca_next) {
            if (ipv6_addr_equal(&aca->aca_addr, addr)) {
                found = true;
                break;
            }
        }
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return found;
}
EXPORT_SYMBOL(ipv6_chk_acast_dev);

bool ipv6_chk_acast_addr(struct net *net, struct net_device *dev, const struct in6_addr *addr)
{
    if (dev)
        return ipv6_chk_acast_dev(dev, addr);
    bool found = false;
    rcu_read_lock();
    for_each_netdev_rcu(net, dev) {
        if (ipv6_chk_acast_dev(dev, addr)) {
            found = true;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}
EXPORT_SYMBOL(ipv6_chk_acast_addr);

bool ipv6_chk_acast_addr_src(struct net *net, struct net_device *dev, const struct in6_addr *addr)
{
    return ipv6_chk_acast_addr(net, (ipv6_addr_type(addr) & ADDR6_LINKLOCAL) ? dev : nullptr,
                               addr);
}
EXPORT_SYMBOL(ipv6_chk_acast_addr_src);

} // extern "C"

// ---- /proc/net/anycast6 ----------------------------------------------------------------------

namespace {

// Between start and stop the current device's interface lock is held for reading.
struct ac6_iter_state {
    struct seq_net_private p;
    struct net_device *dev;
    struct inet6_dev *idev;
};

// The first record from dev on (dev included); RCU held.
struct ifacaddr6 *ac6_first_from(struct seq_file *seq, struct net_device *dev)
{
    auto *state = (struct ac6_iter_state *)seq->private_;
    struct net *net = seq_file_net(seq);
    state->idev = nullptr;
    for (; dev; ) {
        struct inet6_dev *idev = __in6_dev_get(dev);
        if (idev) {
            read_lock_bh(&idev->lock);
            if (idev->ac_list) {
                state->dev = dev;
                state->idev = idev;
                return idev->ac_list;
            }
            read_unlock_bh(&idev->lock);
        }
        struct list_head *n = rcu_dereference_raw(dev->dev_list.next);
        dev = n == &net->dev_base_head ? nullptr : list_entry(n, struct net_device, dev_list);
    }
    return nullptr;
}

struct ifacaddr6 *ac6_next(struct seq_file *seq, struct ifacaddr6 *aca)
{
    auto *state = (struct ac6_iter_state *)seq->private_;
    if (aca->aca_next)
        return aca->aca_next;
    read_unlock_bh(&state->idev->lock);
    state->idev = nullptr;
    struct net *net = seq_file_net(seq);
    struct list_head *n = rcu_dereference_raw(state->dev->dev_list.next);
    if (n == &net->dev_base_head)
        return nullptr;
    return ac6_first_from(seq, list_entry(n, struct net_device, dev_list));
}

void *ac6_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    struct net *net = seq_file_net(seq);
    struct list_head *n = rcu_dereference_raw(net->dev_base_head.next);
    struct ifacaddr6 *aca = n == &net->dev_base_head
                                ? nullptr
                                : ac6_first_from(seq, list_entry(n, struct net_device, dev_list));
    for (loff_t i = 0; aca && i < *pos; i++)
        aca = ac6_next(seq, aca);
    return aca;
}

void *ac6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return ac6_next(seq, (struct ifacaddr6 *)v);
}

void ac6_seq_stop(struct seq_file *seq, void *)
{
    auto *state = (struct ac6_iter_state *)seq->private_;
    if (state->idev) {
        read_unlock_bh(&state->idev->lock);
        state->idev = nullptr;
    }
    rcu_read_unlock();
}

int ac6_seq_show(struct seq_file *seq, void *v)
{
    auto *aca = (struct ifacaddr6 *)v;
    auto *state = (struct ac6_iter_state *)seq->private_;
    seq_printf(seq, "%-4d %-15s %pi6 %5d\n", state->dev->ifindex, state->dev->name,
               &aca->aca_addr, aca->aca_users);
    return 0;
}

const struct seq_operations ac6_seq_ops = {
    .start = ac6_seq_start,
    .stop = ac6_seq_stop,
    .next = ac6_seq_next,
    .show = ac6_seq_show,
};

int ac6_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ac6_seq_ops, sizeof(struct ac6_iter_state));
}

const struct file_operations ac6_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ac6_seq_open,
    .release = seq_release_net,
};

} // namespace

extern "C" int ac6_proc_init(struct net *net)
{
    if (!proc_create("anycast6", 0444, net->proc_net, &ac6_seq_fops))
        return -ENOMEM;
    return 0;
}

extern "C" void ac6_proc_exit(struct net *net)
{
    remove_proc_entry("anycast6", net->proc_net);
}
