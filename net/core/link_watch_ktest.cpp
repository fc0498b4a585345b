// Link watch on test devices: carrier flaps within a second handled in one
// run after the second, stacked devices handled before pending ordinary
// events, operational states by carrier, dormancy and link mode, and an
// unregistration with an event still pending.
#include "rxdev_fixture.h"

using namespace rxtest;

extern "C" unsigned long linkwatch_nextevent;

namespace {

// State-change announcements of the watched devices, in order.
struct changes {
    struct notifier_block nb;
    struct net_device *watched[2];
    spinlock_t lock;
    wait_queue_head_t wq;
    int n;
    struct net_device *dev[32];
    unsigned long at[32];
};
struct changes *seen;

int change_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    if (event != NETDEV_CHANGE || (dev != seen->watched[0] && dev != seen->watched[1]))
        return NOTIFY_DONE;
    spin_lock(&seen->lock);
    if (seen->n < 32) {
        seen->dev[seen->n] = dev;
        seen->at[seen->n] = jiffies;
    }
    seen->n++;
    spin_unlock(&seen->lock);
    wake_up(&seen->wq);
    return NOTIFY_DONE;
}

bool wait_changes(int n)
{
    return wait_event_timeout(seen->wq, READ_ONCE(seen->n) >= n, 20 * HZ) > 0;
}

void watch(struct net_device *a, struct net_device *b)
{
    seen = (struct changes *)kzalloc(sizeof(*seen), GFP_KERNEL);
    seen->nb.notifier_call = change_event;
    seen->watched[0] = a;
    seen->watched[1] = b;
    spin_lock_init(&seen->lock);
    init_waitqueue_head(&seen->wq);
    register_netdevice_notifier(&seen->nb);
}

void unwatch()
{
    unregister_netdevice_notifier(&seen->nb);
    kfree(seen);
}

} // namespace

KTEST(link_watch, flaps_within_a_second_coalesce_into_one_run)
{
    struct net_device *dev = create("lwf%d");
    KASSERT(dev);
    watch(dev, nullptr);

    netif_carrier_off(dev);
    KASSERT(wait_changes(1));
    KEXPECT_EQ(dev->operstate, IF_OPER_DOWN);
    // Judged against the time the run set, not the jiffy of its event: a
    // host stall between the two would shorten the second.
    unsigned long held_until = READ_ONCE(linkwatch_nextevent);
    long held = (long)(held_until - seen->at[0]);
    KEXPECT(held <= HZ && held > 0, "held %ld jiffies after the event", held);
    // The run just done holds ordinary events back for a second. Ten flaps,
    // under the lock the handling takes, so that none is handled halfway;
    // a carrier that came back urgently is gone again by then.
    rtnl_lock();
    for (int i = 0; i < 10; i++) {
        if (i % 2)
            netif_carrier_off(dev);
        else
            netif_carrier_on(dev);
    }
    rtnl_unlock();
    KASSERT(wait_changes(2));
    KEXPECT(time_after_eq(seen->at[1], held_until), "%ld jiffies before the hold ended",
            (long)(held_until - seen->at[1]));
    KEXPECT_EQ(dev->operstate, IF_OPER_DOWN);
    // Nothing is left to announce.
    rtnl_lock();
    linkwatch_run_queue();
    rtnl_unlock();
    KEXPECT_EQ(seen->n, 2);

    unwatch();
    destroy(dev);
}

KTEST(link_watch, stacked_devices_go_before_waiting_ordinary_events)
{
    struct net_device *plain = create("lwp%d");
    struct net_device *stacked = create("lws%d");
    KASSERT(plain && stacked);
    // Sits on another device: its events are urgent.
    stacked->iflink = plain->ifindex;
    watch(plain, stacked);

    netif_carrier_off(plain);
    KASSERT(wait_changes(1));
    // An ordinary event waits for the second to pass; the urgent one,
    // queued after it, is handled first.
    rtnl_lock();
    linkwatch_fire_event(plain);
    netif_carrier_off(stacked);
    rtnl_unlock();
    KASSERT(wait_changes(3));
    KEXPECT(seen->dev[1] == stacked && seen->dev[2] == plain);
    KEXPECT_EQ(stacked->operstate, IF_OPER_LOWERLAYERDOWN);
    KEXPECT_EQ(plain->operstate, IF_OPER_DOWN);

    unwatch();
    destroy(stacked);
    destroy(plain);
}

KTEST(link_watch, operational_states_follow_carrier_dormancy_and_mode)
{
    struct net_device *dev = create("lwo%d");
    KASSERT(dev);
    struct {
        bool carrier;
        bool dormant;
        unsigned char link_mode;
        unsigned char want;
    } cases[] = {
        { false, false, IF_LINK_MODE_DEFAULT, IF_OPER_DOWN },
        { true, false, IF_LINK_MODE_DEFAULT, IF_OPER_UP },
        { true, true, IF_LINK_MODE_DEFAULT, IF_OPER_DORMANT },
        { true, false, IF_LINK_MODE_DORMANT, IF_OPER_DORMANT },
        { false, false, IF_LINK_MODE_DORMANT, IF_OPER_DOWN },
    };
    for (auto &c : cases) {
        dev->link_mode = c.link_mode;
        if (c.dormant)
            set_bit(__LINK_STATE_DORMANT, &dev->state);
        else
            clear_bit(__LINK_STATE_DORMANT, &dev->state);
        // A change from the other carrier state, so that an event is fired.
        if (c.carrier) {
            netif_carrier_off(dev);
            netif_carrier_on(dev);
        } else {
            netif_carrier_on(dev);
            netif_carrier_off(dev);
        }
        rtnl_lock();
        linkwatch_run_queue();
        rtnl_unlock();
        KEXPECT_EQ(dev->operstate, c.want, "carrier=%d dormant=%d mode=%d", c.carrier,
                   c.dormant, c.link_mode);
        KEXPECT(!test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state));
    }
    dev->link_mode = IF_LINK_MODE_DEFAULT;
    clear_bit(__LINK_STATE_DORMANT, &dev->state);

    // Unregistered with an event pending: handled and its reference
    // dropped before the reference wait, which therefore ends.
    linkwatch_fire_event(dev);
    destroy(dev);
}
