// DMA controllers described by ACPI: their records (with the request-line
// range of their CSRT resource group) and the lookup of a device's FixedDMA
// channels through the controllers' translation functions.
#include "dmaengine_internal.h"
#include <tovra/dmaengine.h>
#include <tovra/acpi_resource.h>
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/actbl.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

// Keeps a record for every registration of a DMA controller and turns a client device's FixedDMA
// resource into a channel. Registration reads the CSRT to learn which request lines the controller
// serves, then links the record into the list. A request picks the wanted descriptor from the
// client's ACPI resources, walks the list and lets the controllers' translation functions produce
// the channel. The mutex is held through the walk and the translation, so a record cannot be freed
// while its callback runs.
LIST_HEAD(acpi_dma_list);
DEFINE_MUTEX(acpi_dma_lock);

// A CSRT resource group and the shared information of a DMA group.
struct csrt_group {
    // Covers this header, the shared information and whatever follows them, so it is also the step
    // to the next group.
    u32 length;
    u32 vendor_id;
    u32 subvendor_id;
    u16 device_id;
    u16 subdevice_id;
    u16 revision;
    u16 reserved;
    u32 shared_info_length;
} __attribute__((packed));
// The structs are copied straight out of the firmware table; padding would shift the later fields.
static_assert(sizeof(csrt_group) == 24);

struct csrt_shared_info {
    u16 major_version;
    u16 minor_version;
    u32 mmio_base_low;
    // A group matches only while this is 0, so a controller is recognised by a base below 4 GiB.
    u32 mmio_base_high;
    u32 gsi_interrupt;
    u8 interrupt_polarity;
    u8 interrupt_mode;
    u8 num_channels;
    u8 dma_address_width;
    u16 base_request_line;
    u16 num_handshake_signals;
    u32 max_block_size;
} __attribute__((packed));
static_assert(sizeof(csrt_shared_info) == 28);

// The start of the device's last memory range and its last interrupt.
static bool acpi_dma_device_ident(struct acpi_device *adev, resource_size_t *mem, int *irq)
{
    struct list_head list;
    INIT_LIST_HEAD(&list);
    if (acpi_dev_get_resources(adev, &list, nullptr, nullptr) <= 0)
        return false;
    bool have_mem = false, have_irq = false;
    struct resource_list_entry *rentry;
    list_for_each_entry(rentry, &list, node) {
        if (resource_type(&rentry->res) == IORESOURCE_MEM) {
            *mem = rentry->res.start;
            have_mem = true;
        } else if (resource_type(&rentry->res) == IORESOURCE_IRQ) {
            *irq = (int)rentry->res.start;
            have_irq = true;
        }
    }
    // The entries were allocated by acpi_dev_get_resources; only the copied numbers outlive this
    // call.
    acpi_dev_free_resource_list(&list);
    // One of the two is enough. The missing one keeps the caller's preset, 0 or -1, and still
    // takes part in the comparison with the groups.
    return have_mem || have_irq;
}

// Every group lies inside the table: a firmware length that runs past it
// or cannot hold its own header ends the walk.
void acpi_dma_parse_csrt_groups(struct acpi_dma *adma, const u8 *table, u32 table_len,
                                resource_size_t mem, int irq)
{
    u32 off = sizeof(struct acpi_table_header);
    while (off < table_len) {
        // The tests use the bytes left, which cannot wrap since off < table_len; off plus a huge
        // firmware length could.
        if (table_len - off < sizeof(csrt_group)) {
            dev_warn(adma->dev, "error in parsing resource group\n");
            return;
        }
        csrt_group grp;
        // Copied because a group may start at any offset, aligned or not.
        memcpy(&grp, table + off, sizeof(grp));
        if (grp.shared_info_length != sizeof(csrt_shared_info) ||
            grp.length < sizeof(grp) + sizeof(csrt_shared_info) || grp.length > table_len - off) {
            dev_warn(adma->dev, "error in parsing resource group\n");
            return;
        }
        csrt_shared_info si;
        memcpy(&si, table + off + sizeof(grp), sizeof(si));
        // Advanced before the match tests, so that each continue below goes on with the next
        // group. An accepted length is at least 24 + 28 = 52, so the walk always moves forward.
        off += grp.length;
        if (si.mmio_base_low != mem || si.mmio_base_high != 0 || (int)si.gsi_interrupt != irq)
            continue;
        dev_dbg(adma->dev, "matches with %.4s%04X (rev %u)\n", (const char *)&grp.vendor_id,
                grp.device_id, grp.revision);
        if (si.base_request_line == 0 && si.num_handshake_signals == 0)
            continue;
        // The range is inclusive: base 0x10 with 8 signals gives 0x10 to 0x17. A later matching
        // group overwrites an earlier one.
        adma->base_request_line = si.base_request_line;
        adma->end_request_line = (u16)(si.base_request_line + si.num_handshake_signals - 1);
        dev_dbg(adma->dev, "request line base: 0x%04x end: 0x%04x\n", adma->base_request_line,
                adma->end_request_line);
    }
}

static void acpi_dma_parse_csrt(struct acpi_device *adev, struct acpi_dma *adma)
{
    struct acpi_table_header *csrt;
    acpi_status status = acpi_get_table("CSRT", 0, &csrt);
    if (ACPI_FAILURE(status)) {
        // A missing CSRT is no error: the record keeps its zeroed range, which
        // acpi_dma_lookup_spec takes as no range known.
        if (status != AE_NOT_FOUND)
            dev_warn(adma->dev, "failed to get the CSRT table\n");
        return;
    }
    resource_size_t mem = 0;
    int irq = -1;
    // A device with neither resource matches no group.
    if (!acpi_dma_device_ident(adev, &mem, &irq))
        return;
    acpi_dma_parse_csrt_groups(adma, (const u8 *)csrt, csrt->length, mem, irq);
}

int acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn acpi_dma_xlate, void *data)
{
    if (!dev || !acpi_dma_xlate)
        return -EINVAL;
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return -EINVAL;
    auto *adma = (struct acpi_dma *)kzalloc(sizeof(struct acpi_dma), GFP_KERNEL);
    if (!adma)
        return -ENOMEM;
    adma->dev = dev;
    adma->acpi_dma_xlate = acpi_dma_xlate;
    adma->data = data;
    // Done before the mutex is taken: the record is not on the list yet, so no lookup sees it half
    // filled.
    acpi_dma_parse_csrt(adev, adma);
    mutex_guard g(&acpi_dma_lock);
    list_add_tail(&adma->dma_controllers, &acpi_dma_list);
    return 0;
}
EXPORT_SYMBOL_GPL(acpi_dma_controller_register);

// Removes the first record of the device only. It waits for a running lookup, so a translation
// function must not call it.
int acpi_dma_controller_free(struct device *dev)
{
    if (!dev)
        return -EINVAL;
    mutex_guard g(&acpi_dma_lock);
    struct acpi_dma *adma;
    list_for_each_entry(adma, &acpi_dma_list, dma_controllers) {
        if (adma->dev == dev) {
            list_del(&adma->dma_controllers);
            kfree(adma);
            return 0;
        }
    }
    return -ENODEV;
}
EXPORT_SYMBOL_GPL(acpi_dma_controller_free);

static void devm_acpi_dma_release(struct device *dev, void *)
{
    acpi_dma_controller_free(dev);
}

int devm_acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn acpi_dma_xlate,
                                      void *data)
{
    // The entry carries no data, as the release needs only the device. Allocating it first leaves
    // nothing that can fail after the registration.
    void *res = devres_alloc(devm_acpi_dma_release, 0, GFP_KERNEL);
    if (!res)
        return -ENOMEM;
    int ret = acpi_dma_controller_register(dev, acpi_dma_xlate, data);
    if (ret) {
        devres_free(res);
        return ret;
    }
    devres_add(dev, res);
    return 0;
}
EXPORT_SYMBOL_GPL(devm_acpi_dma_controller_register);

void devm_acpi_dma_controller_free(struct device *dev)
{
    WARN_ON(devres_release(dev, devm_acpi_dma_release, nullptr, nullptr));
}
EXPORT_SYMBOL_GPL(devm_acpi_dma_controller_free);

struct dma_chan *acpi_dma_lookup_spec(struct acpi_dma_spec *dma_spec)
{
    mutex_guard g(&acpi_dma_lock);
    struct acpi_dma *adma;
    list_for_each_entry(adma, &acpi_dma_list, dma_controllers) {
        struct acpi_dma_spec spec = *dma_spec;
        spec.dev = adma->dev;
        bool in_range = false;
        if (adma->base_request_line || adma->end_request_line) {
            if (spec.slave_id < adma->base_request_line || spec.slave_id > adma->end_request_line)
                continue;
            spec.slave_id -= adma->base_request_line;
            in_range = true;
        }
        struct dma_chan *chan = adma->acpi_dma_xlate(&spec, adma);
        // A range match is final even without a channel, while a controller without a range may
        // only pass the request on.
        if (chan || in_range)
            return chan;
    }
    return nullptr;
}

// Counts FixedDMA descriptors, keeping the one at the wanted index; every
// descriptor is skipped, so nothing is converted.
static int acpi_dma_parse_fixed_dma(struct acpi_resource *res, void *data)
{
    auto *pdata = (struct acpi_dma_parser_data *)data;
    if (res->type == ACPI_RESOURCE_TYPE_FIXED_DMA) {
        // Counting goes on past the wanted index, as the caller compares the total: for index 1
        // the second descriptor is stored and n ends at 2 or more.
        if (pdata->n++ == pdata->index) {
            pdata->dma_spec.chan_id = res->data.fixed_dma.channels;
            pdata->dma_spec.slave_id = res->data.fixed_dma.request_lines;
        }
    }
    return 1;
}

struct dma_chan *acpi_dma_request_slave_chan_by_index(struct device *dev, size_t index)
{
    struct acpi_device *adev = dev ? ACPI_COMPANION(dev) : nullptr;
    if (!adev)
        return nullptr;
    struct acpi_dma_parser_data pdata = {};
    pdata.index = index;
    struct list_head list;
    INIT_LIST_HEAD(&list);
    if (acpi_dev_get_resources(adev, &list, acpi_dma_parse_fixed_dma, &pdata) < 0)
        return nullptr;
    acpi_dev_free_resource_list(&list);
    if (pdata.n <= index)
        return nullptr;
    return acpi_dma_lookup_spec(&pdata.dma_spec);
}
EXPORT_SYMBOL_GPL(acpi_dma_request_slave_chan_by_index);

struct dma_chan *acpi_dma_request_slave_chan_by_name(struct device *dev, const char *name)
{
    if (!name)
        return nullptr;
    if (!strcmp(name, "tx"))
        return acpi_dma_request_slave_chan_by_index(dev, 0);
    if (!strcmp(name, "rx"))
        return acpi_dma_request_slave_chan_by_index(dev, 1);
    return nullptr;
}
EXPORT_SYMBOL_GPL(acpi_dma_request_slave_chan_by_name);

// Expects the data given at registration to be an acpi_dma_filter_info; the spec becomes the
// filter's parameter. Under acpi_dma_lookup_spec this takes dma_list_mutex inside acpi_dma_lock,
// so the reverse order would deadlock.
struct dma_chan *acpi_dma_simple_xlate(struct acpi_dma_spec *dma_spec, struct acpi_dma *adma)
{
    auto *info = (struct acpi_dma_filter_info *)adma->data;
    if (!info || !info->filter_fn)
        return nullptr;
    return __dma_request_channel(&info->dma_cap, info->filter_fn, dma_spec);
}
EXPORT_SYMBOL_GPL(acpi_dma_simple_xlate);

} // extern "C"
