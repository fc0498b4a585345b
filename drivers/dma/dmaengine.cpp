// DMA engine: controllers and their channels, taken privately by slave
// drivers through a capability mask and a filter.
#include <tovra/dmaengine.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {

static LIST_HEAD(dma_device_list);
static DEFINE_MUTEX(dma_list_mutex);

int dma_async_device_register(struct dma_device *device)
{
    if (!device || !device->dev || !device->device_alloc_chan_resources ||
        !device->device_free_chan_resources || !device->device_tx_status ||
        !device->device_issue_pending ||
        (dma_has_cap(DMA_SLAVE, device->cap_mask) &&
         (!device->device_control || !device->device_prep_slave_sg)))
        return -ENODEV;
    mutex_guard g(&dma_list_mutex);
    int chancnt = 0;
    struct dma_chan *chan;
    list_for_each_entry(chan, &device->channels, device_node) {
        chan->device = device;
        chan->chan_id = chancnt++;
        chan->client_count = 0;
    }
    device->chancnt = (unsigned int)chancnt;
    list_add_tail(&device->global_node, &dma_device_list);
    if (dma_has_cap(DMA_PRIVATE, device->cap_mask))
        device->privatecnt++;
    return 0;
}
EXPORT_SYMBOL(dma_async_device_register);

void dma_async_device_unregister(struct dma_device *device)
{
    mutex_guard g(&dma_list_mutex);
    list_del(&device->global_node);
    struct dma_chan *chan;
    list_for_each_entry(chan, &device->channels, device_node)
        WARN_ONCE(chan->client_count, "%s called while %d clients hold a reference\n", __func__,
                  chan->client_count);
}
EXPORT_SYMBOL(dma_async_device_unregister);

// The first free channel of `device` the filter accepts.
static struct dma_chan *private_candidate(const dma_cap_mask_t *mask, struct dma_device *dev,
                                          dma_filter_fn fn, void *fn_param)
{
    for (int t = 0; t < DMA_TX_TYPE_END; t++) {
        if (test_bit(t, mask->bits) && !dma_has_cap(t, dev->cap_mask)) {
            pr_debug("dmaengine: %s: wrong capabilities\n", __func__);
            return nullptr;
        }
    }
    // A public controller's channels may be shared: none is given away
    // while one of them has clients.
    struct dma_chan *chan;
    if (!dma_has_cap(DMA_PRIVATE, dev->cap_mask) && dev->chancnt > 1)
        list_for_each_entry(chan, &dev->channels, device_node)
            if (chan->client_count)
                return nullptr;
    list_for_each_entry(chan, &dev->channels, device_node) {
        if (chan->client_count)
            continue;
        if (fn && !fn(chan, fn_param))
            continue;
        return chan;
    }
    return nullptr;
}

struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param)
{
    mutex_guard g(&dma_list_mutex);
    struct dma_device *device;
    list_for_each_entry(device, &dma_device_list, global_node) {
        struct dma_chan *chan = private_candidate(mask, device, fn, fn_param);
        if (!chan)
            continue;
        const bool was_private = dma_has_cap(DMA_PRIVATE, device->cap_mask);
        dma_cap_set(DMA_PRIVATE, device->cap_mask);
        device->privatecnt++;
        chan->client_count = 1;
        int err = device->device_alloc_chan_resources(chan);
        if (err >= 0)
            return chan;
        pr_debug("dmaengine: %s: failed to get %d: (%d)\n", __func__, chan->chan_id, err);
        chan->client_count = 0;
        if (--device->privatecnt == 0 && !was_private)
            __clear_bit(DMA_PRIVATE, device->cap_mask.bits);
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(__dma_request_channel);

void dma_release_channel(struct dma_chan *chan)
{
    mutex_guard g(&dma_list_mutex);
    if (WARN_ONCE(chan->client_count != 1, "chan reference count %d != 1\n", chan->client_count))
        return;
    chan->client_count = 0;
    chan->device->device_free_chan_resources(chan);
    if (--chan->device->privatecnt == 0)
        __clear_bit(DMA_PRIVATE, chan->device->cap_mask.bits);
}
EXPORT_SYMBOL_GPL(dma_release_channel);

// FIXME(#77): the channels of the firmware's ACPI DMA descriptions;
// there are none to name yet.
struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name)
{
    return nullptr;
}
EXPORT_SYMBOL_GPL(dma_request_slave_channel);

void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan)
{
    tx->chan = chan;
}
EXPORT_SYMBOL(dma_async_tx_descriptor_init);

} // extern "C"
