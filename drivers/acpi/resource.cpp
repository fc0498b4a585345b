// Conversion of a device's decoded ACPI resources into `struct resource`
// records. Unusable values never fail a conversion: they come back marked
// disabled, so a driver sees the resource exists but must not use it.
#include <acpi/acpi_bus.h>
#include <tovra/acpi_resource.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/acpi.h>
#include <x86/io_apic.h>

namespace {

void fill_memory(struct resource *res, u64 start, u64 len, u8 write_protect)
{
    res->start = start;
    res->end = start + len - 1;
    res->flags = IORESOURCE_MEM;
    if (write_protect == ACPI_READ_WRITE_MEMORY)
        res->flags |= IORESOURCE_MEM_WRITEABLE;
    if (len == 0)
        res->flags |= IORESOURCE_DISABLED;
}

// I/O ports end at 0xFFFF; the few bytes past it are tolerated as the
// firmware's rounding, anything further is not decodable.
void fill_io(struct resource *res, u64 start, u64 len, u8 io_decode)
{
    res->start = start;
    res->end = start + len - 1;
    res->flags = IORESOURCE_IO;
    if (io_decode == ACPI_DECODE_16)
        res->flags |= IORESOURCE_IO_16BIT_ADDR;
    if (res->start > res->end || res->end >= 0x10003)
        res->flags |= IORESOURCE_DISABLED;
}

void fill_address(struct resource *res, const struct acpi_resource_address *a, u64 min, u64 max,
                  u64 granularity)
{
    res->start = min;
    res->end = max;
    switch (a->resource_type) {
    case ACPI_MEMORY_RANGE:
        fill_memory(res, min, max - min + 1, a->info.mem.write_protect);
        break;
    case ACPI_IO_RANGE:
        fill_io(res, min, max - min + 1, granularity == 0xFFF ? ACPI_DECODE_10 : ACPI_DECODE_16);
        break;
    case ACPI_BUS_NUMBER_RANGE:
        res->flags = IORESOURCE_BUS;
        return;
    default:
        res->flags = 0;
        return;
    }
    if (a->producer_consumer == ACPI_PRODUCER)
        res->flags |= IORESOURCE_WINDOW;
}

void disabled_irq(struct resource *res, u32 gsi)
{
    res->start = gsi;
    res->end = gsi;
    res->flags = IORESOURCE_IRQ | IORESOURCE_DISABLED;
}

// GSIs 0 and 2 are the timer and the cascade: never a device's. The
// platform's interrupt source override wins over a legacy descriptor.
void irq_resource(struct resource *res, u32 gsi, u8 triggering, u8 polarity, u8 shareable,
                  bool legacy)
{
    if (gsi == 0 || gsi == 2) {
        disabled_irq(res, gsi);
        return;
    }
    int t, p;
    if (legacy && acpi_get_override_irq(gsi, &t, &p) == 0) {
        const u8 trig = t ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE;
        const u8 pol = p ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH;
        if (triggering != trig || polarity != pol) {
            pr_warn("ACPI: IRQ %d override to %s, %s\n", gsi, t ? "level" : "edge",
                    p ? "low" : "high");
            triggering = trig;
            polarity = pol;
        }
    }
    res->flags = acpi_dev_irq_flags(triggering, polarity, shareable);
    const int irq = acpi_register_gsi(nullptr, gsi, triggering, polarity);
    if (irq < 0) {
        disabled_irq(res, gsi);
        return;
    }
    res->start = (resource_size_t)irq;
    res->end = (resource_size_t)irq;
}

acpi_status new_entry(const struct resource *r, struct res_proc_context *c)
{
    auto *e = (struct resource_list_entry *)kzalloc(sizeof(struct resource_list_entry), GFP_KERNEL);
    if (!e) {
        c->error = -ENOMEM;
        return AE_NO_MEMORY;
    }
    e->res = *r;
    list_add_tail(&e->node, c->list);
    c->count++;
    return AE_OK;
}

}  // namespace

extern "C" {

bool acpi_dev_resource_memory(struct acpi_resource *ares, struct resource *res)
{
    u64 base, len;
    u8 wp;
    switch (ares->type) {
    case ACPI_RESOURCE_TYPE_MEMORY24:
        base = ares->data.memory24.minimum;
        len = ares->data.memory24.address_length;
        wp = ares->data.memory24.write_protect;
        break;
    case ACPI_RESOURCE_TYPE_MEMORY32:
        base = ares->data.memory32.minimum;
        len = ares->data.memory32.address_length;
        wp = ares->data.memory32.write_protect;
        break;
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
        base = ares->data.fixed_memory32.address;
        len = ares->data.fixed_memory32.address_length;
        wp = ares->data.fixed_memory32.write_protect;
        break;
    default:
        return false;
    }
    if (!base && !len)
        return false;
    fill_memory(res, base, len, wp);
    return true;
}

bool acpi_dev_resource_io(struct acpi_resource *ares, struct resource *res)
{
    u64 base, len;
    u8 decode;
    switch (ares->type) {
    case ACPI_RESOURCE_TYPE_IO:
        base = ares->data.io.minimum;
        len = ares->data.io.address_length;
        decode = ares->data.io.io_decode;
        break;
    case ACPI_RESOURCE_TYPE_FIXED_IO:
        base = ares->data.fixed_io.address;
        len = ares->data.fixed_io.address_length;
        decode = ACPI_DECODE_10;
        break;
    default:
        return false;
    }
    if (!base && !len)
        return false;
    fill_io(res, base, len, decode);
    return true;
}

bool acpi_dev_resource_address_space(struct acpi_resource *ares, struct resource *res)
{
    switch (ares->type) {
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
        break;
    default:
        return false;
    }
    struct acpi_resource_address64 a;
    if (acpi_resource_to_address64(ares, &a) != AE_OK)
        return true;
    fill_address(res, (const struct acpi_resource_address *)&a, a.minimum, a.maximum, a.granularity);
    return true;
}

bool acpi_dev_resource_ext_address_space(struct acpi_resource *ares, struct resource *res)
{
    if (ares->type != ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64)
        return false;
    const struct acpi_resource_extended_address64 *a = &ares->data.ext_address64;
    fill_address(res, &ares->data.address, a->minimum, a->maximum, a->granularity);
    return true;
}

unsigned long acpi_dev_irq_flags(u8 triggering, u8 polarity, u8 shareable)
{
    unsigned long flags;
    if (triggering == ACPI_LEVEL_SENSITIVE)
        flags = polarity == ACPI_ACTIVE_LOW ? IORESOURCE_IRQ_LOWLEVEL : IORESOURCE_IRQ_HIGHLEVEL;
    else
        flags = polarity == ACPI_ACTIVE_LOW ? IORESOURCE_IRQ_LOWEDGE : IORESOURCE_IRQ_HIGHEDGE;
    if (shareable == ACPI_SHARED)
        flags |= IORESOURCE_IRQ_SHAREABLE;
    return flags | IORESOURCE_IRQ;
}

bool acpi_dev_resource_interrupt(struct acpi_resource *ares, int index, struct resource *res)
{
    switch (ares->type) {
    case ACPI_RESOURCE_TYPE_IRQ: {
        const struct acpi_resource_irq *irq = &ares->data.irq;
        if (index < 0 || index >= irq->interrupt_count) {
            disabled_irq(res, 0);
            return false;
        }
        irq_resource(res, irq->interrupts[index], irq->triggering, irq->polarity, irq->sharable,
                     true);
        return true;
    }
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
        const struct acpi_resource_extended_irq *ext = &ares->data.extended_irq;
        if (index < 0 || index >= ext->interrupt_count) {
            disabled_irq(res, 0);
            return false;
        }
        irq_resource(res, ext->interrupts[index], ext->triggering, ext->polarity, ext->sharable,
                     false);
        return true;
    }
    default:
        return false;
    }
}

acpi_status acpi_dev_process_resource(struct acpi_resource *ares, void *context)
{
    auto *c = (struct res_proc_context *)context;
    if (c->preproc) {
        const int ret = c->preproc(ares, c->preproc_data);
        if (ret < 0) {
            c->error = ret;
            return AE_CTRL_TERMINATE;
        }
        if (ret > 0)
            return AE_OK;
    }
    struct resource r;
    memset(&r, 0, sizeof(r));
    if (acpi_dev_resource_memory(ares, &r) || acpi_dev_resource_io(ares, &r) ||
        acpi_dev_resource_address_space(ares, &r) || acpi_dev_resource_ext_address_space(ares, &r))
        return new_entry(&r, c);
    for (int i = 0; acpi_dev_resource_interrupt(ares, i, &r); i++) {
        const acpi_status status = new_entry(&r, c);
        if (status != AE_OK)
            return status;
    }
    return AE_OK;
}

// A filter's refusal ends the walk as a success: the error it left decides.
int acpi_dev_get_resources(struct acpi_device *adev, struct list_head *list,
                           int (*preproc)(struct acpi_resource *, void *), void *preproc_data)
{
    if (!adev || !adev->handle || !list_empty(list))
        return -EINVAL;
    if (!acpi_has_method(adev->handle, "_CRS"))
        return 0;
    struct res_proc_context c = {list, preproc, preproc_data, 0, 0};
    const acpi_status status =
        acpi_walk_resources(adev->handle, "_CRS", acpi_dev_process_resource, &c);
    if (ACPI_FAILURE(status) || c.error) {
        acpi_dev_free_resource_list(list);
        return c.error ? c.error : -EIO;
    }
    return c.count;
}

void acpi_dev_free_resource_list(struct list_head *list)
{
    struct resource_list_entry *e, *tmp;
    list_for_each_entry_safe(e, tmp, list, node) {
        list_del(&e->node);
        kfree(e);
    }
}

}  // extern "C"
