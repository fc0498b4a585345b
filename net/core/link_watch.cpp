// Link watch: carrier and dormant changes reported from any context are
// handled later, under rtnl_lock, in a work item that recomputes the
// operational state, (de)activates the disciplines and announces the change.
// Ordinary events run at most once a second, so a flapping link cannot
// flood user space; urgent ones run at once.
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/workqueue.h>
#include <tovra/jiffies.h>
#include <tovra/export.h>

extern "C" {
// The queueing disciplines (their own Part): switched with the carrier.
void dev_activate(struct net_device *dev) __attribute__((weak));
void dev_deactivate(struct net_device *dev) __attribute__((weak));
void __netdev_watchdog_up(struct net_device *dev) __attribute__((weak));
}

extern "C" {

enum { LW_URGENT = 0 };

unsigned long linkwatch_flags;
// Earliest time of the next ordinary run.
unsigned long linkwatch_nextevent;

static void linkwatch_event(struct work_struct *dummy);
DECLARE_DELAYED_WORK(linkwatch_work, linkwatch_event);

// Devices with a pending event, each holding a reference; guarded by
// lweventlist_lock.
LIST_HEAD(lweventlist);
DEFINE_SPINLOCK(lweventlist_lock);

static unsigned char default_operstate(const struct net_device *dev)
{
    if (!netif_carrier_ok(dev))
        return dev->ifindex != dev->iflink ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
    if (netif_dormant(dev))
        return IF_OPER_DORMANT;
    return IF_OPER_UP;
}

static void rfc2863_policy(struct net_device *dev)
{
    unsigned char operstate = default_operstate(dev);
    if (operstate == dev->operstate)
        return;
    write_lock_bh(&dev_base_lock);
    if (dev->link_mode == IF_LINK_MODE_DORMANT && operstate == IF_OPER_UP)
        operstate = IF_OPER_DORMANT;
    dev->operstate = operstate;
    write_unlock_bh(&dev_base_lock);
}

void linkwatch_init_dev(struct net_device *dev)
{
    // Changes made before registration.
    if (!netif_carrier_ok(dev) || netif_dormant(dev))
        rfc2863_policy(dev);
}

// Some transmit queue still has its sleeping discipline to activate.
static bool qdisc_tx_changing(const struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        const struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
        if (txq->qdisc != txq->qdisc_sleeping)
            return true;
    }
    return false;
}

static bool linkwatch_urgent_event(struct net_device *dev)
{
    if (!netif_running(dev))
        return false;
    if (dev->ifindex != dev->iflink)
        return true;
    if (dev->priv_flags & IFF_TEAM_PORT)
        return true;
    return netif_carrier_ok(dev) && qdisc_tx_changing(dev);
}

static void linkwatch_add_event(struct net_device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&lweventlist_lock, flags);
    if (list_empty(&dev->link_watch_list)) {
        list_add_tail(&dev->link_watch_list, &lweventlist);
        dev_hold(dev);
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
}

static void linkwatch_schedule_work(int urgent)
{
    unsigned long delay = linkwatch_nextevent - jiffies;

    if (test_bit(LW_URGENT, &linkwatch_flags))
        return;
    if (urgent) {
        if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
            return;
        delay = 0;
    }
    // More than a second means the time wrapped.
    if (delay > HZ)
        delay = 0;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        mod_delayed_work(system_wq, &linkwatch_work, 0);
    else
        schedule_delayed_work(&linkwatch_work, delay);     // a queued run keeps its time
}

static void linkwatch_do_dev(struct net_device *dev)
{
    // A new event may queue the device again from here on.
    smp_mb__before_atomic();
    clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);

    rfc2863_policy(dev);
    if (dev->flags & IFF_UP) {
        if (netif_carrier_ok(dev)) {
            if (dev_activate)
                dev_activate(dev);
        } else if (dev_deactivate) {
            dev_deactivate(dev);
        }
        netdev_state_change(dev);
    }
    dev_put(dev);
}

// rtnl_lock held.
static void __linkwatch_run_queue(int urgent_only)
{
    LIST_HEAD(wrk);

    if (!urgent_only)
        linkwatch_nextevent = jiffies + HZ;
    else if (time_after(linkwatch_nextevent, jiffies + HZ))
        linkwatch_nextevent = jiffies;      // bounds a wrapped time

    clear_bit(LW_URGENT, &linkwatch_flags);

    spin_lock_irq(&lweventlist_lock);
    list_splice_init(&lweventlist, &wrk);
    while (!list_empty(&wrk)) {
        struct net_device *dev = list_first_entry(&wrk, struct net_device, link_watch_list);
        list_del_init(&dev->link_watch_list);
        if (urgent_only && !linkwatch_urgent_event(dev)) {
            list_add_tail(&dev->link_watch_list, &lweventlist);
            continue;
        }
        spin_unlock_irq(&lweventlist_lock);
        linkwatch_do_dev(dev);
        spin_lock_irq(&lweventlist_lock);
    }
    if (!list_empty(&lweventlist))
        linkwatch_schedule_work(0);
    spin_unlock_irq(&lweventlist_lock);
}

void linkwatch_forget_dev(struct net_device *dev)
{
    unsigned long flags;
    bool clean = false;

    spin_lock_irqsave(&lweventlist_lock, flags);
    if (!list_empty(&dev->link_watch_list)) {
        list_del_init(&dev->link_watch_list);
        clean = true;
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
    if (clean)
        linkwatch_do_dev(dev);
}

void linkwatch_run_queue(void)
{
    __linkwatch_run_queue(0);
}

static void linkwatch_event(struct work_struct *)
{
    rtnl_lock();
    __linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
    rtnl_unlock();
}

void linkwatch_fire_event(struct net_device *dev)
{
    bool urgent = linkwatch_urgent_event(dev);

    if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
        linkwatch_add_event(dev);
    else if (!urgent)
        return;     // merged into the pending event
    linkwatch_schedule_work(urgent);
}
EXPORT_SYMBOL(linkwatch_fire_event);

void netif_carrier_on(struct net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        linkwatch_fire_event(dev);
        if (netif_running(dev) && __netdev_watchdog_up)
            __netdev_watchdog_up(dev);
    }
}
EXPORT_SYMBOL(netif_carrier_on);

void netif_carrier_off(struct net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        linkwatch_fire_event(dev);
    }
}
EXPORT_SYMBOL(netif_carrier_off);

} // extern "C"
