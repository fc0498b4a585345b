// The connector's registry of callbacks. An entry stays allocated while a
// callback on it runs, even after it was removed.
#include <tovra/connector.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/timer.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/bottom_half.h>

extern "C" {

// Keeps a list of callback entries keyed by identifier, guarded by queue_lock. Two counts carry
// the lifetimes: an entry's refcnt starts at 1 for its registration and is raised while a message
// is being handed to its callback, and the device's refcnt counts entries allocated but not yet
// freed. Removal unlinks under the lock and then drops the registration's reference. Freeing the
// device does this for the whole list and then sleeps until the device count is zero.
static struct cn_callback_entry *
cn_queue_alloc_callback_entry(struct cn_queue_dev *dev, const char *name, struct cb_id *id,
                              void (*callback)(struct cn_msg *, struct netlink_skb_parms *))
{
    auto *cbq = (struct cn_callback_entry *)kzalloc(sizeof(struct cn_callback_entry), GFP_KERNEL);
    if (!cbq) {
        pr_err("Failed to create new callback queue.\n");
        return nullptr;
    }
    atomic_set(&cbq->refcnt, 1);
    atomic_inc(&dev->refcnt);
    cbq->pdev = dev;
    strlcpy((char *)cbq->id.name, name, sizeof(cbq->id.name));
    cbq->id.id = *id;
    cbq->callback = callback;
    return cbq;
}

// Whoever drops the last reference frees the entry, be it the remover or a sender whose callback
// outlasted the removal. The device count goes down through cbq->pdev, so that step has to come
// before the kfree.
void cn_queue_release_callback(struct cn_callback_entry *cbq)
{
    if (!atomic_dec_and_test(&cbq->refcnt))
        return;
    atomic_dec(&cbq->pdev->refcnt);
    kfree(cbq);
}

int cn_queue_add_callback(struct cn_queue_dev *dev, const char *name, struct cb_id *id,
                          void (*callback)(struct cn_msg *, struct netlink_skb_parms *))
{
    // Allocated before queue_lock is taken, because GFP_KERNEL may sleep and a spinlock holder
    // must not.
    struct cn_callback_entry *cbq = cn_queue_alloc_callback_entry(dev, name, id, callback);
    if (!cbq)
        return -ENOMEM;
    // Set before the entry is visible: a sender walking the list reads them.
    cbq->seq = 0;
    cbq->group = cbq->id.id.idx;
    bool found = false;
    spin_lock_bh(&dev->queue_lock);
    struct cn_callback_entry *pos;
    list_for_each_entry(pos, &dev->queue_list, callback_entry) {
        if (cn_cb_equal(&pos->id.id, id)) {
            found = true;
            break;
        }
    }
    if (!found)
        list_add_tail(&cbq->callback_entry, &dev->queue_list);
    spin_unlock_bh(&dev->queue_lock);
    if (found) {
        // The duplicate was never linked, so dropping its initial reference frees it at once and
        // takes the device count back down.
        cn_queue_release_callback(cbq);
        return -EINVAL;
    }
    return 0;
}

void cn_queue_del_callback(struct cn_queue_dev *dev, struct cb_id *id)
{
    struct cn_callback_entry *cbq, *n;
    bool found = false;
    spin_lock_bh(&dev->queue_lock);
    list_for_each_entry_safe(cbq, n, &dev->queue_list, callback_entry) {
        if (cn_cb_equal(&cbq->id.id, id)) {
            list_del(&cbq->callback_entry);
            found = true;
            break;
        }
    }
    spin_unlock_bh(&dev->queue_lock);
    if (found)
        cn_queue_release_callback(cbq);
}

struct cn_queue_dev *cn_queue_alloc_dev(const char *name, struct sock *nls)
{
    auto *dev = (struct cn_queue_dev *)kzalloc(sizeof(struct cn_queue_dev), GFP_KERNEL);
    if (!dev)
        return nullptr;
    snprintf((char *)dev->name, sizeof(dev->name), "%s", name);
    atomic_set(&dev->refcnt, 0);
    INIT_LIST_HEAD(&dev->queue_list);
    spin_lock_init(&dev->queue_lock);
    dev->nls = nls;
    return dev;
}

// Unlinked entries give up their registration reference here: services
// built in never remove theirs, and the wait below would never end.
void cn_queue_free_dev(struct cn_queue_dev *dev)
{
    struct cn_callback_entry *cbq, *n;
    LIST_HEAD(gone);
    spin_lock_bh(&dev->queue_lock);
    // Moving the list to a local head empties the registry in one step, so the entries can be
    // released without the lock.
    list_splice_init(&dev->queue_list, &gone);
    spin_unlock_bh(&dev->queue_lock);
    list_for_each_entry_safe(cbq, n, &gone, callback_entry) {
        list_del(&cbq->callback_entry);
        cn_queue_release_callback(cbq);
    }
    // What still counts here are entries whose callbacks are running; each leaves when its sender
    // releases it.
    while (atomic_read(&dev->refcnt)) {
        pr_info("Waiting for %s to become free: refcnt=%d.\n", dev->name,
                atomic_read(&dev->refcnt));
        msleep(1000);
    }
    kfree(dev);
}

} // extern "C"
