// Unregistration of devices in batches, the wait for their last
// references after the routing-netlink lock is dropped, moving devices
// between namespaces and the devices' part of namespace exit.
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/sched.h>
#include <tovra/wait.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/kobject.h>
#include "dev_internal.h"

extern "C" {
// Other parts of the device layer; absent ones are skipped.
void dev_shutdown(struct net_device *dev) __attribute__((weak));
void netdev_unregister_kobject(struct net_device *dev) __attribute__((weak));
bool netdev_has_any_upper_dev(struct net_device *dev) __attribute__((weak));
void flush_backlog(void *arg) __attribute__((weak));
void linkwatch_forget_dev(struct net_device *dev) __attribute__((weak));
void linkwatch_run_queue(void) __attribute__((weak));
}

namespace {

// How long netdev_run_todo waits between rebroadcasts and between reports.
constexpr unsigned long rebroadcast_interval = HZ;
constexpr unsigned long warning_interval = 10 * HZ;

void shutdown_queues(struct net_device *dev)
{
    if (dev_shutdown)
        dev_shutdown(dev);
}

// Out of sysfs; the object keeps a hold that netdev_run_todo drops.
void remove_device(struct net_device *dev)
{
    if (netdev_unregister_kobject)
        netdev_unregister_kobject(dev);
    else
        kobject_get(&dev->dev.kobj);
}

bool announce_del(const struct net_device *dev)
{
    return !dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED;
}

void flush_backlogs(struct net_device *dev)
{
    if (flush_backlog)
        on_each_cpu(flush_backlog, dev, 1);
}

// Waits until no reference is left, telling the holders once a second
// that the device goes and reporting every ten seconds who is waited for.
void netdev_wait_allrefs(struct net_device *dev)
{
    if (linkwatch_forget_dev)
        linkwatch_forget_dev(dev);
    unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
    int refcnt = netdev_refcnt_read(dev);
    while (refcnt != 0) {
        if (time_after(jiffies, rebroadcast_time + rebroadcast_interval)) {
            rtnl_lock();
            call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
            __rtnl_unlock();
            rcu_barrier();
            rtnl_lock();
            call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
            if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state) && linkwatch_run_queue)
                linkwatch_run_queue();
            __rtnl_unlock();
            rebroadcast_time = jiffies;
        }
        msleep(250);
        refcnt = netdev_refcnt_read(dev);
        if (time_after(jiffies, warning_time + warning_interval)) {
            pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
                     dev->name, refcnt);
            warning_time = jiffies;
        }
    }
}

} // namespace

extern "C" {

void rollback_registered_many(struct list_head *head)
{
    struct net_device *dev, *tmp;
    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();

    list_for_each_entry_safe(dev, tmp, head, unreg_list) {
        if (dev->reg_state == NETREG_UNINITIALIZED) {
            pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
            WARN_ON(1);
            list_del(&dev->unreg_list);
            continue;
        }
        dev->dismantle = true;
        BUG_ON(dev->reg_state != NETREG_REGISTERED);
    }

    LIST_HEAD(close_head);
    list_for_each_entry(dev, head, unreg_list)
        list_add_tail(&dev->close_list, &close_head);
    dev_close_many(&close_head);

    list_for_each_entry(dev, head, unreg_list) {
        unlist_netdevice(dev);
        dev->reg_state = NETREG_UNREGISTERING;
    }
    synchronize_net();

    list_for_each_entry(dev, head, unreg_list) {
        shutdown_queues(dev);
        call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
        if (announce_del(dev))
            netdev::announce_link(RTM_DELLINK, dev, ~0U, GFP_KERNEL);
        dev_uc_flush(dev);
        dev_mc_flush(dev);
        if (dev->netdev_ops->ndo_uninit)
            dev->netdev_ops->ndo_uninit(dev);
        if (netdev_has_any_upper_dev)
            WARN_ON(netdev_has_any_upper_dev(dev));
        remove_device(dev);
        netif_reset_xps_queues_gt(dev, 0);
    }
    synchronize_net();
    list_for_each_entry(dev, head, unreg_list)
        dev_put(dev);
}

void rollback_registered(struct net_device *dev)
{
    LIST_HEAD(single);
    list_add(&dev->unreg_list, &single);
    rollback_registered_many(&single);
    list_del(&single);
}

} // extern "C"

extern "C" {

void unregister_netdevice_queue(struct net_device *dev, struct list_head *head)
{
    ASSERT_RTNL();
    if (head) {
        list_move_tail(&dev->unreg_list, head);
        return;
    }
    rollback_registered(dev);
    if (dev->reg_state == NETREG_UNREGISTERING) {
        list_add_tail(&dev->todo_list, &net_todo_list);
        dev_net(dev)->dev_unreg_count++;
    }
}
EXPORT_SYMBOL(unregister_netdevice_queue);

void unregister_netdevice_many(struct list_head *head)
{
    if (list_empty(head))
        return;
    rollback_registered_many(head);
    struct net_device *dev;
    list_for_each_entry(dev, head, unreg_list) {
        list_add_tail(&dev->todo_list, &net_todo_list);
        dev_net(dev)->dev_unreg_count++;
    }
    list_del(head);
}
EXPORT_SYMBOL(unregister_netdevice_many);

void unregister_netdev(struct net_device *dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}
EXPORT_SYMBOL(unregister_netdev);

void netdev_run_todo(void)
{
    LIST_HEAD(list);
    list_replace_init(&net_todo_list, &list);
    __rtnl_unlock();
    if (!list_empty(&list))
        rcu_barrier();

    while (!list_empty(&list)) {
        struct net_device *dev = list_first_entry(&list, struct net_device, todo_list);
        list_del_init(&dev->todo_list);

        rtnl_lock();
        call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
        __rtnl_unlock();

        if (dev->reg_state != NETREG_UNREGISTERING) [[unlikely]] {
            pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
            dump_stack();
            continue;
        }
        dev->reg_state = NETREG_UNREGISTERED;
        flush_backlogs(dev);

        netdev_wait_allrefs(dev);

        BUG_ON(netdev_refcnt_read(dev));
        WARN_ON(dev->ip_ptr);
        WARN_ON(dev->ip6_ptr);
        WARN_ON(dev->dn_ptr);
        if (dev->destructor)
            dev->destructor(dev);

        rtnl_lock();
        dev_net(dev)->dev_unreg_count--;
        __rtnl_unlock();
        wake_up(&netdev_unregistering_wq);

        // Frees the device once the last holder of the object lets go.
        kobject_put(&dev->dev.kobj);
    }
}

// ---- namespace moves -----------------------------------------------------------------------

void (*dev_change_net_namespace_named_hook)(struct net_device *dev);

int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat)
{
    ASSERT_RTNL();
    if (dev->features & NETIF_F_NETNS_LOCAL)
        return -EINVAL;
    if (dev->reg_state != NETREG_REGISTERED)
        return -EINVAL;
    if (dev_net(dev) == net)
        return 0;
    char newname[IFNAMSIZ] = "";
    if (__dev_get_by_name(net, dev->name)) {
        if (!pat)
            return -EEXIST;
        if (netdev::valid_name_into(net, newname, pat) < 0)
            return -EEXIST;
    }
    if (auto hook = READ_ONCE(dev_change_net_namespace_named_hook))
        hook(dev);

    dev_close(dev);
    unlist_netdevice(dev);
    synchronize_net();
    shutdown_queues(dev);
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    rcu_barrier();
    call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
    netdev::announce_link(RTM_DELLINK, dev, ~0U, GFP_KERNEL);
    dev_uc_flush(dev);
    dev_mc_flush(dev);
    if (device_is_registered(&dev->dev))
        kobject_uevent(&dev->dev.kobj, KOBJ_REMOVE);

    // Off the old namespace's lists, and published as a rename: a reader
    // copies the old name or the new one, never a mix, and the old
    // namespace never sees a name its hash does not know.
    if (newname[0]) {
        mutex_lock(&devnet_rename_mutex);
        write_seqcount_begin(&devnet_rename_seq);
        strlcpy(dev->name, newname, IFNAMSIZ);
        write_seqcount_end(&devnet_rename_seq);
        mutex_unlock(&devnet_rename_mutex);
    }

    dev_net_set(dev, net);
    if (__dev_get_by_index(net, dev->ifindex)) {
        int iflink = dev->iflink == dev->ifindex;
        dev->ifindex = dev_new_index(net);
        if (iflink)
            dev->iflink = dev->ifindex;
    }

    if (device_is_registered(&dev->dev)) {
        kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
        int err = device_rename(&dev->dev, dev->name);
        WARN_ON(err);
    }
    list_netdevice(dev);
    call_netdevice_notifiers(NETDEV_REGISTER, dev);
    netdev::announce_link(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
    synchronize_net();
    return 0;
}
EXPORT_SYMBOL_GPL(dev_change_net_namespace);

} // extern "C"

// ---- namespace exit ---------------------------------------------------------------------------

extern "C" {

static void default_device_exit(struct net *net)
{
    rtnl_lock();
    struct net_device *dev, *aux;
    for_each_netdev_safe(net, dev, aux) {
        if (dev->features & NETIF_F_NETNS_LOCAL)
            continue;
        if (dev->rtnl_link_ops)
            continue;
        char fb_name[IFNAMSIZ];
        snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
        int err = dev_change_net_namespace(dev, &init_net, fb_name);
        if (err) {
            pr_emerg("%s: failed to move %s to init_net: %d\n", "default_device_exit",
                     dev->name, err);
            BUG();
        }
    }
    rtnl_unlock();
}

} // extern "C"

namespace {

// Takes rtnl_lock once no namespace of the batch has devices still being
// finished (their finishing needs the lock).
void rtnl_lock_unregistering(struct list_head *net_list)
{
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(&netdev_unregistering_wq, &wait, TASK_UNINTERRUPTIBLE);
        bool unregistering = false;
        rtnl_lock();
        struct net *net;
        list_for_each_entry(net, net_list, exit_list) {
            if (net->dev_unreg_count > 0) {
                unregistering = true;
                break;
            }
        }
        if (!unregistering)
            break;
        __rtnl_unlock();
        schedule();
    }
    finish_wait(&netdev_unregistering_wq, &wait);
}

} // namespace

extern "C" {

static void default_device_exit_batch(struct list_head *net_list)
{
    rtnl_lock_unregistering(net_list);
    LIST_HEAD(dev_kill_list);
    struct net *net;
    list_for_each_entry(net, net_list, exit_list) {
        struct net_device *dev, *aux;
        for_each_netdev_reverse_safe(net, dev, aux) {
            if (dev->rtnl_link_ops && dev->rtnl_link_ops->dellink)
                dev->rtnl_link_ops->dellink(dev, &dev_kill_list);
            else
                unregister_netdevice_queue(dev, &dev_kill_list);
        }
    }
    unregister_netdevice_many(&dev_kill_list);
    rtnl_unlock();
}

struct pernet_operations default_device_ops = {
    .exit = default_device_exit,
    .exit_batch = default_device_exit_batch,
};
}
