// DMA engine core: controller registration with the class "dma", channel
// references shared by general clients through a per-CPU table of the best
// channel for each operation, exclusive requests by capability and filter,
// memcpy helpers with pooled unmap records, synchronous waits.
#include <tovra/dmaengine.h>
#include <tovra/dma-mapping.h>
#include <acpi/acpi_bus.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/idr.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/mempool.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <x86/page.h>

extern "C" {

// Hands out DMA channels in two ways from one list of controllers. General clients call
// dmaengine_get, which references the channels of public controllers, and then pick one without a
// lock through dma_find_channel. An exclusive user gets a channel from __dma_request_channel,
// which makes the controller private until dma_release_channel. The list, the client counts and
// the table change under dma_list_mutex, while dma_issue_pending_all walks the list under RCU. The
// memcpy helpers keep their mappings in reference-counted unmap records, and the wait functions
// poll for completion.
LIST_HEAD(dma_device_list);
DEFINE_MUTEX(dma_list_mutex);
DEFINE_IDR(dma_idr);
// General clients at present: dmaengine_get calls not yet matched by dmaengine_put. Guarded by
// dma_list_mutex.
int dmaengine_ref_count;

struct dma_chan_tbl_ent {
    struct dma_chan *chan;
};

// Indexed by operation. The private-only types get no table, so a null entry is normal and has to
// be checked for.
struct dma_chan_tbl_ent __percpu *channel_table[DMA_TX_TYPE_END];

// The types general clients share: all but the private-only ones.
static constexpr bool dma_type_public(int t)
{
    return t != DMA_INTERRUPT && t != DMA_PRIVATE && t != DMA_SLAVE;
}

static struct module *dma_chan_to_owner(struct dma_chan *chan)
{
    // A device without a driver yields nullptr, which the module reference calls accept as
    // built-in code.
    struct device *dev = chan->device->dev;
    return dev->driver ? dev->driver->owner : nullptr;
}

static bool dma_device_private(struct dma_device *device)
{
    return dma_has_cap(DMA_PRIVATE, device->cap_mask);
}

// --- the class "dma" ---

static struct dma_chan *dev_to_dma_chan(struct device *dev)
{
    // The result turns nullptr once dma_chan_unregister has run, though the sysfs device may live
    // on; callers hold dma_list_mutex and check it.
    return container_of(dev, struct dma_chan_dev, device)->chan;
}

// Sums a statistic over every possible CPU; a channel that went answers
// -ENODEV.
static ssize_t dma_chan_stat_show(struct device *dev, char *buf, bool bytes)
{
    mutex_guard g(&dma_list_mutex);
    struct dma_chan *chan = dev_to_dma_chan(dev);
    if (!chan)
        return -ENODEV;
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct dma_chan_percpu *p = per_cpu_ptr(chan->local, cpu);
        sum += bytes ? p->bytes_transferred : p->memcpy_count;
    }
    return sprintf(buf, "%lu\n", sum);
}

static ssize_t memcpy_count_show(struct device *dev, struct device_attribute *, char *buf)
{
    return dma_chan_stat_show(dev, buf, false);
}

static ssize_t bytes_transferred_show(struct device *dev, struct device_attribute *, char *buf)
{
    return dma_chan_stat_show(dev, buf, true);
}

static ssize_t in_use_show(struct device *dev, struct device_attribute *, char *buf)
{
    mutex_guard g(&dma_list_mutex);
    struct dma_chan *chan = dev_to_dma_chan(dev);
    if (!chan)
        return -ENODEV;
    return sprintf(buf, "%d\n", chan->client_count);
}

static DEVICE_ATTR_RO(memcpy_count);
static DEVICE_ATTR_RO(bytes_transferred);
static DEVICE_ATTR_RO(in_use);

static struct attribute *dma_dev_attrs[] = {
    &dev_attr_memcpy_count.attr,
    &dev_attr_bytes_transferred.attr,
    &dev_attr_in_use.attr,
    nullptr,
};
ATTRIBUTE_GROUPS(dma_dev);

// The last channel device of a controller gives its number back.
static void chan_dev_release(struct device *dev)
{
    struct dma_chan_dev *chan_dev = container_of(dev, struct dma_chan_dev, device);
    if (atomic_dec_and_test(chan_dev->idr_ref)) {
        // The release takes the mutex itself, so the last reference to a channel device must not
        // be dropped with dma_list_mutex held.
        mutex_lock(&dma_list_mutex);
        idr_remove(&dma_idr, chan_dev->dev_id);
        mutex_unlock(&dma_list_mutex);
        kfree(chan_dev->idr_ref);
    }
    kfree(chan_dev);
}

static struct class_ dma_devclass = {
    .name = "dma",
    .dev_groups = dma_dev_groups,
    .dev_release = chan_dev_release,
};

// --- channel references ---

// Raises a public channel's count to one reference per general client.
static void balance_ref_count(struct dma_chan *chan)
{
    struct module *owner = dma_chan_to_owner(chan);
    // The channel already pins its module here, so __module_get is enough. With three clients and
    // a count of 1 from dma_chan_get, this adds two references.
    while (chan->client_count < dmaengine_ref_count) {
        __module_get(owner);
        chan->client_count++;
    }
}

// Only the first reference can fail: it pins the module, with -ENODEV if that is being unloaded,
// and has the driver allocate the channel's resources. Later ones just raise the module's count
// and the channel's together.
static int dma_chan_get(struct dma_chan *chan)
{
    lockdep_assert_held(&dma_list_mutex);
    struct module *owner = dma_chan_to_owner(chan);
    if (chan->client_count) {
        __module_get(owner);
        chan->client_count++;
        return 0;
    }
    if (!try_module_get(owner))
        return -ENODEV;
    int ret = chan->device->device_alloc_chan_resources(chan);
    if (ret < 0) {
        module_put(owner);
        return ret;
    }
    chan->client_count++;
    // A public channel that comes into use late owes one reference to each client already counted,
    // or their dmaengine_put calls would drop too many. __dma_request_channel sets DMA_PRIVATE
    // beforehand to stay out of this.
    if (!dma_device_private(chan->device))
        balance_ref_count(chan);
    return 0;
}

static void dma_chan_put(struct dma_chan *chan)
{
    lockdep_assert_held(&dma_list_mutex);
    // Zero is a legal count here: dmaengine_put also visits channels whose dma_chan_get failed.
    if (!chan->client_count)
        return;
    chan->client_count--;
    module_put(dma_chan_to_owner(chan));
    if (!chan->client_count)
        chan->device->device_free_chan_resources(chan);
}

// --- the per-CPU table ---

// Among the referenced channels of public controllers with `cap`, the one
// in the fewest table slots (the first on ties).
static struct dma_chan *min_chan(enum dma_transaction_type cap)
{
    struct dma_chan *min = nullptr;
    struct dma_device *device;
    list_for_each_entry(device, &dma_device_list, global_node) {
        if (!dma_has_cap(cap, device->cap_mask) || dma_device_private(device))
            continue;
        struct dma_chan *chan;
        list_for_each_entry(chan, &device->channels, device_node) {
            // Without a reference the channel has no resources, so it must not reach the table.
            if (!chan->client_count)
                continue;
            if (!min || chan->table_count < min->table_count)
                min = chan;
        }
    }
    // Charged at once, so that the next call sees it: for channels A and B and four CPUs, one
    // operation gets A, B, A, B. The counts run on into the next operation, which spreads the load
    // across operations too.
    if (min)
        min->table_count++;
    return min;
}

// Rebuilds the whole table from nothing. Readers take no lock, so every slot changes by a single
// write, and a reader that comes in between may find nullptr.
static void dma_channel_rebalance(void)
{
    lockdep_assert_held(&dma_list_mutex);
    int cpu;
    // Clears the slots of all possible CPUs, while only online ones are filled below; an offline
    // CPU thus keeps nullptr and no stale channel.
    for (int cap = 0; cap < DMA_TX_TYPE_END; cap++)
        if (channel_table[cap])
            for_each_possible_cpu(cpu)
                WRITE_ONCE(per_cpu_ptr(channel_table[cap], cpu)->chan, nullptr);
    struct dma_device *device;
    list_for_each_entry(device, &dma_device_list, global_node) {
        if (dma_device_private(device))
            continue;
        struct dma_chan *chan;
        list_for_each_entry(chan, &device->channels, device_node)
            chan->table_count = 0;
    }
    if (!dmaengine_ref_count)
        return;
    for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
        if (!channel_table[cap])
            continue;
        for_each_online_cpu(cpu) {
            struct dma_chan *chan = min_chan((enum dma_transaction_type)cap);
            WRITE_ONCE(per_cpu_ptr(channel_table[cap], cpu)->chan, chan);
        }
    }
}

// Returns nullptr when no channel suits or no client is counted, so callers need a way to do
// without. The caller should hold a dmaengine_get reference while it uses the channel, since that
// keeps the resources allocated.
struct dma_chan *dma_find_channel(enum dma_transaction_type tx_type)
{
    if ((unsigned)tx_type >= DMA_TX_TYPE_END || !channel_table[tx_type])
        return nullptr;
    // The caller may move to another CPU right after this; that CPU's slot would merely have named
    // another choice, so the raw access is enough.
    return READ_ONCE(raw_cpu_ptr(channel_table[tx_type])->chan);
}
EXPORT_SYMBOL(dma_find_channel);

struct dma_chan *net_dma_find_channel(void)
{
    struct dma_chan *chan = dma_find_channel(DMA_MEMCPY);
    // A controller that asks for aligned copies is refused. The search is not repeated, so the
    // answer is nullptr even if another channel would do.
    if (chan && chan->device->copy_align)
        return nullptr;
    return chan;
}
EXPORT_SYMBOL(net_dma_find_channel);

void dma_issue_pending_all(void)
{
    // Runs without the mutex, so device_issue_pending is called inside an RCU read section and
    // must not sleep. dma_async_device_unregister waits for such readers before it takes the
    // channels apart.
    rcu_read_lock();
    struct dma_device *device;
    list_for_each_entry_rcu(device, &dma_device_list, global_node) {
        if (dma_device_private(device))
            continue;
        struct dma_chan *chan;
        list_for_each_entry(chan, &device->channels, device_node)
            if (READ_ONCE(chan->client_count))
                device->device_issue_pending(chan);
    }
    rcu_read_unlock();
}
EXPORT_SYMBOL(dma_issue_pending_all);

// --- general clients ---

void dmaengine_get(void)
{
    mutex_guard g(&dma_list_mutex);
    // Raised before the walk, because balance_ref_count lifts a newly used channel to this number
    // and the new client has to be included.
    dmaengine_ref_count++;
    struct dma_device *device, *tmp;
    // The safe form is needed as the body may unlink the current controller.
    list_for_each_entry_safe(device, tmp, &dma_device_list, global_node) {
        if (dma_device_private(device))
            continue;
        struct dma_chan *chan;
        list_for_each_entry(chan, &device->channels, device_node) {
            int err = dma_chan_get(chan);
            if (err == -ENODEV) {
                // Its module is going: nobody may take its channels.
                list_del_rcu(&device->global_node);
                break;
            }
            // Any other error leaves this channel unreferenced, and min_chan passes over it.
            if (err)
                pr_debug("dmaengine: %s: failed to get %s: (%d)\n", __func__,
                         dma_chan_name(chan), err);
        }
    }
    // Without clients the table was empty; for a second or later client it is already filled.
    if (dmaengine_ref_count == 1)
        dma_channel_rebalance();
}
EXPORT_SYMBOL(dmaengine_get);

void dmaengine_put(void)
{
    mutex_guard g(&dma_list_mutex);
    BUG_ON(dmaengine_ref_count <= 0);
    dmaengine_ref_count--;
    struct dma_device *device;
    list_for_each_entry(device, &dma_device_list, global_node) {
        if (dma_device_private(device))
            continue;
        struct dma_chan *chan;
        list_for_each_entry(chan, &device->channels, device_node)
            dma_chan_put(chan);
    }
    // Without clients the table would name channels without resources.
    if (!dmaengine_ref_count)
        dma_channel_rebalance();
}
EXPORT_SYMBOL(dmaengine_put);

// --- controllers ---

static bool dma_device_consistent(const struct dma_device *d)
{
    // Pairs each capability with the callback that serves it. The registration treats a claimed
    // capability without its callback as a driver bug and stops at BUG_ON.
    struct { int cap; const void *op; } const need[] = {
        { DMA_MEMCPY, (const void *)d->device_prep_dma_memcpy },
        { DMA_XOR, (const void *)d->device_prep_dma_xor },
        { DMA_XOR_VAL, (const void *)d->device_prep_dma_xor_val },
        { DMA_PQ, (const void *)d->device_prep_dma_pq },
        { DMA_PQ_VAL, (const void *)d->device_prep_dma_pq_val },
        { DMA_INTERRUPT, (const void *)d->device_prep_dma_interrupt },
        { DMA_SG, (const void *)d->device_prep_dma_sg },
        { DMA_CYCLIC, (const void *)d->device_prep_dma_cyclic },
        { DMA_SLAVE, (const void *)d->device_control },
        { DMA_INTERLEAVE, (const void *)d->device_prep_interleaved_dma },
    };
    for (auto &n : need)
        if (dma_has_cap(n.cap, d->cap_mask) && !n.op)
            return false;
    return d->device_alloc_chan_resources && d->device_free_chan_resources &&
           d->device_tx_status && d->device_issue_pending && d->dev;
}

// Takes a registered channel's device out of sight and frees its statistics.
static void dma_chan_unregister(struct dma_chan *chan)
{
    // Clearing the pointer under the mutex makes attribute reads answer -ENODEV before the
    // statistics are freed. The mutex has to be dropped before device_unregister, which waits for
    // running attribute reads and may end in chan_dev_release; both take it.
    mutex_lock(&dma_list_mutex);
    chan->dev->chan = nullptr;
    mutex_unlock(&dma_list_mutex);
    device_unregister(&chan->dev->device);
    free_percpu(chan->local);
    chan->local = nullptr;
}

// Expects the channels on device->channels already. It gives each one its statistics and sysfs
// device, then takes the references of the present clients, and only then publishes the
// controller; a failure undoes the finished steps. Returns 0 or a negative error.
int dma_async_device_register(struct dma_device *device)
{
    if (!device)
        return -ENODEV;
    BUG_ON(!dma_device_consistent(device));

    constexpr int async_tx_caps[] = { DMA_INTERRUPT, DMA_MEMCPY, DMA_XOR, DMA_XOR_VAL,
                                      DMA_PQ, DMA_PQ_VAL };
    // DMA_ASYNC_TX is a summary: one missing operation, say DMA_PQ_VAL, leaves it unset.
    bool all = true;
    for (int c : async_tx_caps)
        all = all && dma_has_cap(c, device->cap_mask);
    if (all)
        dma_cap_set(DMA_ASYNC_TX, device->cap_mask);

    atomic_t *idr_ref = (atomic_t *)kmalloc(sizeof(*idr_ref), GFP_KERNEL);
    if (!idr_ref)
        return -ENOMEM;
    mutex_lock(&dma_list_mutex);
    // Only the number matters, so nullptr is stored with it; an end of 0 sets no upper limit.
    int id = idr_alloc(&dma_idr, nullptr, 0, 0, GFP_KERNEL);
    mutex_unlock(&dma_list_mutex);
    if (id < 0) {
        kfree(idr_ref);
        return id;
    }
    device->dev_id = id;
    // One count for the registration itself, dropped at its end: the
    // channel devices' releases may run before, during or after it.
    atomic_set(idr_ref, 1);

    int chancnt = 0, rc = 0;
    struct dma_chan *chan;
    // A failure part-way undoes only the channels that got this far.
    list_for_each_entry(chan, &device->channels, device_node)
        chan->local = nullptr;
    list_for_each_entry(chan, &device->channels, device_node) {
        chan->device = device;
        chan->dev = nullptr;
        chan->local = alloc_percpu(struct dma_chan_percpu);
        if (!chan->local) {
            rc = -ENOMEM;
            break;
        }
        chan->dev = (struct dma_chan_dev *)kzalloc(sizeof(*chan->dev), GFP_KERNEL);
        if (!chan->dev) {
            free_percpu(chan->local);
            chan->local = nullptr;
            rc = -ENOMEM;
            break;
        }
        chan->chan_id = chancnt++;
        chan->dev->chan = chan;
        chan->dev->idr_ref = idr_ref;
        chan->dev->dev_id = device->dev_id;
        // Counted before device_initialize: from there on the record may be freed only through
        // put_device, whose release drops this count.
        atomic_inc(idr_ref);
        struct device *cdev = &chan->dev->device;
        device_initialize(cdev);
        cdev->class_ = &dma_devclass;
        cdev->parent = device->dev;
        // The third channel of controller 0 becomes dma0chan2.
        rc = dev_set_name(cdev, "dma%dchan%d", device->dev_id, chan->chan_id);
        if (!rc)
            rc = device_add(cdev);
        if (rc) {
            // Its release frees the record and drops its count.
            free_percpu(chan->local);
            chan->local = nullptr;
            chan->dev = nullptr;
            put_device(cdev);
            chancnt--;
            break;
        }
        chan->client_count = 0;
        chan->table_count = 0;
    }
    // After a failure this counts just the channels that were fully added.
    device->chancnt = (unsigned int)chancnt;

    if (!rc) {
        mutex_lock(&dma_list_mutex);
        if (dmaengine_ref_count && !dma_device_private(device)) {
            list_for_each_entry(chan, &device->channels, device_node) {
                // Clients are only counted once every channel has one.
                if (dma_chan_get(chan) == -ENODEV) {
                    rc = -ENODEV;
                    break;
                }
            }
            if (rc) {
                // A channel took one reference per client, all of them ours.
                list_for_each_entry(chan, &device->channels, device_node)
                    while (chan->client_count)
                        dma_chan_put(chan);
            }
        }
        if (!rc) {
            // Published last, when every channel has its device and statistics and the present
            // clients' references have been taken.
            list_add_tail_rcu(&device->global_node, &dma_device_list);
            // This count belongs to the registration. A __dma_request_channel and its
            // dma_release_channel move it from 1 to 2 and back, so DMA_PRIVATE stays set on a
            // controller that came with it.
            if (dma_device_private(device))
                device->privatecnt++;
            dma_channel_rebalance();
        }
        mutex_unlock(&dma_list_mutex);
    }
    if (rc) {
        // A non-null local marks a channel that was fully added; the one that failed and those not
        // reached have nullptr.
        list_for_each_entry(chan, &device->channels, device_node)
            if (chan->local)
                dma_chan_unregister(chan);
    }
    // After a success the channel devices hold counts of their own, so the number normally stays
    // taken. It goes back here if there are no channels or if all their devices have been
    // released.
    if (atomic_dec_and_test(idr_ref)) {
        mutex_lock(&dma_list_mutex);
        idr_remove(&dma_idr, device->dev_id);
        mutex_unlock(&dma_list_mutex);
        kfree(idr_ref);
    }
    return rc;
}
EXPORT_SYMBOL(dma_async_device_register);

void dma_async_device_unregister(struct dma_device *device)
{
    mutex_lock(&dma_list_mutex);
    // A controller whose module went may have left the list already.
    if (device->global_node.prev != LIST_POISON2)
        list_del_rcu(&device->global_node);
    // Rebuilt without this controller, so that dma_find_channel stops naming its channels before
    // they are torn down.
    dma_channel_rebalance();
    mutex_unlock(&dma_list_mutex);
    // dma_issue_pending_all may still walk past it.
    synchronize_rcu();

    struct dma_chan *chan;
    list_for_each_entry(chan, &device->channels, device_node) {
        // The warning does not hold up the teardown, so a driver has to see that its clients are
        // gone before it calls this.
        WARN_ONCE(chan->client_count, "%s called while %d clients hold a reference\n",
                  __func__, chan->client_count);
        if (chan->local)
            dma_chan_unregister(chan);
    }
}
EXPORT_SYMBOL(dma_async_device_unregister);

// --- exclusive users ---

// The first free channel of `dev` the filter accepts.
static struct dma_chan *private_candidate(const dma_cap_mask_t *mask, struct dma_device *dev,
                                          dma_filter_fn fn, void *fn_param)
{
    // Each wanted capability must be there; extra ones do not matter, and an empty mask fits every
    // controller.
    for (int t = 0; t < DMA_TX_TYPE_END; t++) {
        if (test_bit(t, mask->bits) && !dma_has_cap(t, dev->cap_mask)) {
            pr_debug("dmaengine: %s: wrong capabilities\n", __func__);
            return nullptr;
        }
    }
    // A public controller's channels may be shared: none is given away
    // while one of them is in general use.
    struct dma_chan *chan;
    // A single channel needs no such test, as the busy check below covers it.
    if (!dma_device_private(dev) && dev->chancnt > 1)
        list_for_each_entry(chan, &dev->channels, device_node)
            if (chan->client_count)
                return nullptr;
    list_for_each_entry(chan, &dev->channels, device_node) {
        if (chan->client_count) {
            pr_debug("dmaengine: %s: %s busy\n", __func__, dma_chan_name(chan));
            continue;
        }
        // The filter runs with dma_list_mutex held, so it must not call anything that takes the
        // mutex again. Without a filter the first free channel wins.
        if (fn && !fn(chan, fn_param)) {
            pr_debug("dmaengine: %s: %s filter said false\n", __func__, dma_chan_name(chan));
            continue;
        }
        return chan;
    }
    return nullptr;
}

struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param)
{
    struct dma_chan *chan = nullptr;
    mutex_lock(&dma_list_mutex);
    struct dma_device *device, *tmp;
    list_for_each_entry_safe(device, tmp, &dma_device_list, global_node) {
        chan = private_candidate(mask, device, fn, fn_param);
        if (!chan)
            continue;
        // Set before dma_chan_get, which would otherwise add the general clients' references to an
        // exclusive channel. From here on dmaengine_get and the table pass over this controller as
        // well.
        dma_cap_set(DMA_PRIVATE, device->cap_mask);
        device->privatecnt++;
        int err = dma_chan_get(chan);
        if (!err)
            break;
        if (err == -ENODEV) {
            pr_debug("dmaengine: %s: %s module removed\n", __func__, dma_chan_name(chan));
            list_del_rcu(&device->global_node);
        } else {
            pr_debug("dmaengine: %s: failed to get %s: (%d)\n", __func__,
                     dma_chan_name(chan), err);
        }
        // Takes back the two steps above. The bit is cleared only when neither another exclusive
        // channel nor the registration is counted.
        if (--device->privatecnt == 0)
            dma_cap_clear(DMA_PRIVATE, device->cap_mask);
        chan = nullptr;
    }
    mutex_unlock(&dma_list_mutex);
    pr_debug("dmaengine: %s: %s (%s)\n", __func__, chan ? "success" : "fail",
             chan ? dma_chan_name(chan) : "none");
    return chan;
}
EXPORT_SYMBOL_GPL(__dma_request_channel);

void dma_release_channel(struct dma_chan *chan)
{
    mutex_guard g(&dma_list_mutex);
    WARN_ONCE(chan->client_count != 1, "chan reference count %d != 1\n", chan->client_count);
    // A second release has nothing left to drop.
    if (!chan->client_count)
        return;
    dma_chan_put(chan);
    // When the last counted exclusive use ends, the controller becomes public again and its
    // channels are open to general clients.
    if (chan->device->privatecnt && --chan->device->privatecnt == 0)
        dma_cap_clear(DMA_PRIVATE, chan->device->cap_mask);
}
EXPORT_SYMBOL_GPL(dma_release_channel);

// A free channel taken for its one user, under dma_list_mutex; nullptr
// when it is in use or its reference cannot be had.
static struct dma_chan *take_slave_channel(struct dma_chan *chan, const char *who)
{
    // A busy channel is refused here because dma_chan_get would simply share it.
    if (!chan || chan->client_count)
        return nullptr;
    int err = dma_chan_get(chan);
    if (err) {
        pr_debug("dmaengine: %s: failed to get %s: (%d)\n", who, dma_chan_name(chan), err);
        return nullptr;
    }
    return chan;
}

// For a caller that already knows its channel: neither capabilities nor a filter are checked.
struct dma_chan *dma_get_slave_channel(struct dma_chan *chan)
{
    mutex_guard g(&dma_list_mutex);
    return take_slave_channel(chan, __func__);
}
EXPORT_SYMBOL_GPL(dma_get_slave_channel);

struct dma_chan *dma_get_any_slave_channel(struct dma_device *device)
{
    dma_cap_mask_t mask;
    dma_cap_zero(mask);
    dma_cap_set(DMA_SLAVE, mask);
    mutex_guard g(&dma_list_mutex);
    // Search and taking happen under one hold of the mutex, so nobody can get the channel in
    // between.
    return take_slave_channel(private_candidate(&mask, device, nullptr, nullptr), __func__);
}
EXPORT_SYMBOL_GPL(dma_get_any_slave_channel);

// Has three kinds of result: nullptr for a device with an of_node, a channel, or ERR_PTR(-ENODEV).
// A caller has to check for nullptr and for an error pointer.
struct dma_chan *dma_request_slave_channel_reason(struct device *dev, const char *name)
{
    if (dev->of_node)
        return nullptr;
    if (ACPI_COMPANION(dev)) {
        struct dma_chan *chan = acpi_dma_request_slave_chan_by_name(dev, name);
        return chan ? chan : (struct dma_chan *)ERR_PTR(-ENODEV);
    }
    return (struct dma_chan *)ERR_PTR(-ENODEV);
}
EXPORT_SYMBOL_GPL(dma_request_slave_channel_reason);

// Folds the error pointers into nullptr, for callers that need only a plain null check.
struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name)
{
    struct dma_chan *ch = dma_request_slave_channel_reason(dev, name);
    return IS_ERR(ch) ? nullptr : ch;
}
EXPORT_SYMBOL_GPL(dma_request_slave_channel);

// --- unmap records ---

struct dmaengine_unmap_pool {
    struct kmem_cache *cache;
    const char *name;
    mempool_t *pool;
    // The most addresses that a record of this pool can hold.
    int size;
};

// Must stay in ascending order, as __get_unmap_pool takes the first that fits: 2 addresses use the
// first pool, 3 the second, 129 the last.
static struct dmaengine_unmap_pool unmap_pool[] = {
    { nullptr, "dmaengine-unmap-2", nullptr, 2 },
    { nullptr, "dmaengine-unmap-16", nullptr, 16 },
    { nullptr, "dmaengine-unmap-128", nullptr, 128 },
    { nullptr, "dmaengine-unmap-256", nullptr, 256 },
};

static struct dmaengine_unmap_pool *__get_unmap_pool(int nr)
{
    for (auto &p : unmap_pool)
        if (nr <= p.size)
            return &p;
    BUG();
}

// Runs when the last reference goes. The addresses lie without gaps as sources, destinations, then
// bidirectional ones, and i runs on through all three: with to_cnt 1 and from_cnt 1, addr[0] is
// unmapped as the source and addr[1] as the destination.
static void dmaengine_unmap(struct kref *kref)
{
    struct dmaengine_unmap_data *unmap = container_of(kref, struct dmaengine_unmap_data, kref);
    struct device *dev = unmap->dev;
    int cnt = unmap->to_cnt, i;
    for (i = 0; i < cnt; i++)
        dma_unmap_page(dev, unmap->addr[i], unmap->len, DMA_TO_DEVICE);
    cnt += unmap->from_cnt;
    for (; i < cnt; i++)
        dma_unmap_page(dev, unmap->addr[i], unmap->len, DMA_FROM_DEVICE);
    cnt += unmap->bidi_cnt;
    for (; i < cnt; i++) {
        // In this last part an address of 0 stands for a slot with nothing mapped.
        if (unmap->addr[i] == 0)
            continue;
        dma_unmap_page(dev, unmap->addr[i], unmap->len, DMA_BIDIRECTIONAL);
    }
    // map_cnt is the number asked for, not the number mapped, so the record returns to the pool it
    // came from.
    mempool_free(unmap, __get_unmap_pool(unmap->map_cnt)->pool);
}

void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap)
{
    if (unmap)
        kref_put(&unmap->kref, dmaengine_unmap);
}
EXPORT_SYMBOL_GPL(dmaengine_unmap_put);

struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags)
{
    // The upper limit is the size of the largest pool.
    BUG_ON(nr < 0 || nr > 256);
    auto *unmap = (struct dmaengine_unmap_data *)mempool_alloc(__get_unmap_pool(nr)->pool, flags);
    if (!unmap)
        return nullptr;
    // Clears the header but not the addresses behind it. With the three counts at 0 no old address
    // is read.
    memset(unmap, 0, sizeof(*unmap));
    kref_init(&unmap->kref);
    unmap->dev = dev;
    unmap->map_cnt = (u16)nr;
    return unmap;
}
EXPORT_SYMBOL(dmaengine_get_unmap_data);

static void dmaengine_destroy_unmap_pool(void)
{
    for (auto &p : unmap_pool) {
        // The pool goes before its cache, since its reserved elements return there. The null
        // checks let this also clean up after a start-up that stopped half-way.
        if (p.pool)
            mempool_destroy(p.pool);
        p.pool = nullptr;
        if (p.cache)
            kmem_cache_destroy(p.cache);
        p.cache = nullptr;
    }
}

static int dmaengine_init_unmap_pool(void)
{
    for (auto &p : unmap_pool) {
        // Room for the header and the addresses that follow it in the same allocation.
        const size_t size = sizeof(struct dmaengine_unmap_data) + sizeof(dma_addr_t) * p.size;
        p.cache = kmem_cache_create(p.name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!p.cache)
            break;
        p.pool = mempool_create_slab_pool(1, p.cache);
        if (!p.pool)
            break;
    }
    // The loop stops at the first failure, so the last pool exists only if all the others do.
    if (unmap_pool[ARRAY_SIZE(unmap_pool) - 1].pool)
        return 0;
    dmaengine_destroy_unmap_pool();
    return -ENOMEM;
}

// --- copies and waits ---

dma_cookie_t dma_async_memcpy_pg_to_pg(struct dma_chan *chan, struct page *dest_pg,
                                       unsigned int dest_off, struct page *src_pg,
                                       unsigned int src_off, size_t len)
{
    struct dma_device *dev = chan->device;
    if (!dev->device_prep_dma_memcpy)
        return -ENXIO;
    // GFP_NOWAIT keeps the allocation from sleeping; a shortage becomes -ENOMEM, and the caller
    // can copy by other means.
    struct dmaengine_unmap_data *unmap = dmaengine_get_unmap_data(dev->dev, 2, GFP_NOWAIT);
    if (!unmap)
        return -ENOMEM;
    unmap->len = len;
    unmap->addr[0] = dma_map_page(dev->dev, src_pg, src_off, len, DMA_TO_DEVICE);
    if (dma_mapping_error(dev->dev, unmap->addr[0])) {
        dmaengine_unmap_put(unmap);
        return -ENOMEM;
    }
    // Raised only after the mapping has succeeded, because the final put unmaps exactly what the
    // counts say: if the destination fails next, only the source is unmapped.
    unmap->to_cnt = 1;
    unmap->addr[1] = dma_map_page(dev->dev, dest_pg, dest_off, len, DMA_FROM_DEVICE);
    if (dma_mapping_error(dev->dev, unmap->addr[1])) {
        dmaengine_unmap_put(unmap);
        return -ENOMEM;
    }
    unmap->from_cnt = 1;

    struct dma_async_tx_descriptor *tx =
        dev->device_prep_dma_memcpy(chan, unmap->addr[1], unmap->addr[0], len, DMA_CTRL_ACK);
    if (!tx) {
        dmaengine_unmap_put(unmap);
        return -ENOMEM;
    }
    // The descriptor takes a reference of its own, so the mappings outlast the local one dropped
    // after submission and stay until the driver has finished with them.
    dma_set_unmap(tx, unmap);
    dma_cookie_t cookie = tx->tx_submit(tx);
    dmaengine_unmap_put(unmap);

    // Each CPU adds to its own counters without a lock; dma_chan_stat_show sums them when the
    // attribute is read.
    this_cpu_add(chan->local->bytes_transferred, len);
    this_cpu_inc(chan->local->memcpy_count);
    return cookie;
}
EXPORT_SYMBOL(dma_async_memcpy_pg_to_pg);

dma_cookie_t dma_async_memcpy_buf_to_pg(struct dma_chan *chan, struct page *page,
                                        unsigned int offset, void *kdata, size_t len)
{
    // virt_to_page needs an address in the kernel's direct mapping, so kdata must not come from
    // vmalloc, and the length must stay within physically contiguous memory.
    return dma_async_memcpy_pg_to_pg(chan, page, offset, virt_to_page(kdata),
                                     (unsigned int)offset_in_page(kdata), len);
}
EXPORT_SYMBOL(dma_async_memcpy_buf_to_pg);

dma_cookie_t dma_async_memcpy_buf_to_buf(struct dma_chan *chan, void *dest, void *src, size_t len)
{
    return dma_async_memcpy_pg_to_pg(chan, virt_to_page(dest), (unsigned int)offset_in_page(dest),
                                     virt_to_page(src), (unsigned int)offset_in_page(src), len);
}
EXPORT_SYMBOL(dma_async_memcpy_buf_to_buf);

void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan)
{
    tx->chan = chan;
}
EXPORT_SYMBOL(dma_async_tx_descriptor_init);

void dma_run_dependencies(struct dma_async_tx_descriptor *)
{
}
EXPORT_SYMBOL_GPL(dma_run_dependencies);

static constexpr unsigned int dma_wait_ms = 5000;

// Polls until the transfer leaves DMA_IN_PROGRESS or five seconds have passed. It may reschedule,
// so it is not for atomic context.
enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie)
{
    const unsigned long deadline = jiffies + msecs_to_jiffies(dma_wait_ms);
    // Submitted work may still sit in the driver's queue; without this push the loop could wait
    // for a transfer that was never started.
    chan->device->device_issue_pending(chan);
    for (;;) {
        // Read before the deadline is tested, so a transfer that finished late is still reported
        // with its real status.
        enum dma_status status = chan->device->device_tx_status(chan, cookie, nullptr);
        if (status != DMA_IN_PROGRESS)
            return status;
        // Only the wait ends here. The transfer is not cancelled, so the hardware may still be
        // using the buffers after DMA_ERROR.
        if (time_after_eq(jiffies, deadline)) {
            pr_err("dmaengine: %s: timeout!\n", __func__);
            return DMA_ERROR;
        }
        // The completion may come from a thread on this CPU.
        cond_resched();
        cpu_relax();
    }
}
EXPORT_SYMBOL(dma_sync_wait);

enum dma_status dma_wait_for_async_tx(struct dma_async_tx_descriptor *tx)
{
    if (!tx)
        return DMA_COMPLETE;
    const unsigned long deadline = jiffies + msecs_to_jiffies(dma_wait_ms);
    // A cookie of -EBUSY means not submitted yet, which some other context has to change.
    // dma_sync_wait then starts a deadline of its own, so both waits together can last about ten
    // seconds.
    while (READ_ONCE(tx->cookie) == -EBUSY) {
        if (time_after_eq(jiffies, deadline)) {
            pr_err("dmaengine: %s timeout waiting for descriptor submission\n", __func__);
            return DMA_ERROR;
        }
        cond_resched();
        cpu_relax();
    }
    return dma_sync_wait(tx->chan, tx->cookie);
}
EXPORT_SYMBOL_GPL(dma_wait_for_async_tx);

// --- start-up ---

static int __init dma_channel_table_init(void)
{
    int err = 0;
    for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
        if (!dma_type_public(cap))
            continue;
        channel_table[cap] = alloc_percpu(struct dma_chan_tbl_ent);
        if (!channel_table[cap]) {
            err = -ENOMEM;
            break;
        }
    }
    if (err) {
        pr_err("dmaengine: initialization failure\n");
        // Takes down the tables made so far and resets the entries, so that dma_find_channel
        // answers nullptr for every operation.
        for (auto &t : channel_table) {
            if (t)
                free_percpu(t);
            t = nullptr;
        }
    }
    return err;
}
arch_initcall(dma_channel_table_init);

static int __init dma_bus_init(void)
{
    int err = dmaengine_init_unmap_pool();
    if (err)
        return err;
    err = class_register(&dma_devclass);
    // The pools were built first, so a failed class registration has to take them down again.
    if (err)
        dmaengine_destroy_unmap_pool();
    return err;
}
arch_initcall(dma_bus_init);

} // extern "C"
