// Resource templates of ACPI-described plug-and-play devices: _CRS into
// the device's resources, _PRS into its options, and the device's
// resources back into the records that _SRS takes.
#include "pnpacpi.h"
#include <acpi/acpi_bus.h>
#include <tovra/acpi_resource.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/pci_x86.h>

extern "C" {

// dev->data has to point at the device's acpi_device before parsing or template building starts,
// because the handle read through it names the object whose _CRS or _PRS is walked.
static acpi_handle pnpacpi_handle(struct pnp_dev *dev)
{
    return ((struct acpi_device *)dev->data)->handle;
}

// Vendor descriptor subtype and UUID of a descriptor that carries one
// memory range: 8 bytes of start, 8 of length.
static const u8 hp_ccsr_subtype = 0x02;
// A const at namespace scope is local to its file in C++ unless declared extern, so the keyword
// gives the array external linkage.
extern const u8 hp_ccsr_uuid[16] = {0xf9, 0xad, 0xe9, 0x69, 0x4f, 0x92, 0x5f, 0xab,
                                    0xf6, 0x4a, 0x24, 0xd2, 0x01, 0x37, 0x0e, 0xad};
static const u32 HP_CCSR_DATA_LEN = 16;

// Shared by the _CRS path, which stores the result in a resource, and the _PRS path, which narrows
// it to an unsigned char for an option. Type, transfer width and bus mastering occupy separate
// bits and are combined with OR. For example, type A, bus master and 8+16 bit transfers give TYPEA
// | MASTER | 8AND16BIT.
static int dma_flags(struct pnp_dev *dev, int type, int bus_master, int transfer)
{
    int flags = bus_master ? IORESOURCE_DMA_MASTER : 0;
    switch (type) {
    case ACPI_COMPATIBILITY:
        flags |= IORESOURCE_DMA_COMPATIBLE;
        break;
    case ACPI_TYPE_A:
        flags |= IORESOURCE_DMA_TYPEA;
        break;
    case ACPI_TYPE_B:
        flags |= IORESOURCE_DMA_TYPEB;
        break;
    case ACPI_TYPE_F:
        flags |= IORESOURCE_DMA_TYPEF;
        break;
    default:
        dev_err(&dev->dev, "invalid DMA type %d\n", type);
    }
    switch (transfer) {
    case ACPI_TRANSFER_8:
        flags |= IORESOURCE_DMA_8BIT;
        break;
    case ACPI_TRANSFER_8_16:
        flags |= IORESOURCE_DMA_8AND16BIT;
        break;
    case ACPI_TRANSFER_16:
        flags |= IORESOURCE_DMA_16BIT;
        break;
    // Neither unknown value fails the descriptor. An unknown type is logged and adds no type bits,
    // while an unknown transfer is logged and treated as 8 and 16 bit.
    default:
        dev_err(&dev->dev, "invalid DMA transfer type %d\n", transfer);
        flags |= IORESOURCE_DMA_8AND16BIT;
    }
    return flags;
}

static void pnpacpi_add_irqresource(struct pnp_dev *dev, struct resource *r)
{
    // Only an interrupt that is really in use is reported to the PCI code, which then steers its
    // own interrupt routing away from that line. A disabled resource has no meaningful start to
    // report, but it is still added below so that its place in the list is kept.
    if (!(r->flags & IORESOURCE_DISABLED))
        pcibios_penalize_isa_irq((int)r->start, 1);
    pnp_add_resource(dev, r);
}

// The vendor data past the subtype and UUID, or false when the descriptor
// is not of that kind. A descriptor too short for a UUID is not.
static bool vendor_resource_matches(struct pnp_dev *dev, const struct acpi_resource_vendor *v,
                                    u8 subtype, const u8 *uuid, u32 expected_len)
{
    // The length test must come first: the subtype byte and the 16 UUID bytes are read only once
    // at least 17 bytes are known to be there. A mismatch here is silent, since vendor descriptors
    // of other kinds are legitimate.
    if (v->byte_length < 1 + 16 || v->byte_data[0] != subtype || memcmp(&v->byte_data[1], uuid, 16))
        return false;
    const u32 actual_len = v->byte_length - 1 - 16;
    // The subtype and UUID already matched, so a different payload size means a malformed
    // descriptor of the right kind, and that is logged. With 8 bytes after the UUID, byte_length
    // is 25 and actual_len is 8 against the expected 16.
    if (actual_len != expected_len) {
        dev_err(&dev->dev, "wrong vendor descriptor size; expected %d, found %d bytes\n",
                (int)expected_len, (int)actual_len);
        return false;
    }
    return true;
}

static void pnpacpi_parse_allocated_vendor(struct pnp_dev *dev, const struct acpi_resource_vendor *v)
{
    if (!vendor_resource_matches(dev, v, hp_ccsr_subtype, hp_ccsr_uuid, HP_CCSR_DATA_LEN))
        return;
    u64 start, length;
    // The payload starts after 1 subtype byte and 16 UUID bytes, so start is at offset 17 and
    // length at 25. These offsets have no 8-byte alignment, hence memcpy and not a pointer cast.
    // The matched length of 16 guarantees that both reads stay inside the data.
    memcpy(&start, &v->byte_data[17], 8);
    memcpy(&length, &v->byte_data[25], 8);
    // Resource ends are inclusive: start 0xfe000000 with length 0x1000 becomes
    // 0xfe000000-0xfe000fff.
    pnp_add_mem_resource(dev, (resource_size_t)start, (resource_size_t)(start + length - 1), 0);
}

// Called by acpi_walk_resources once for each descriptor of _CRS, with the pnp_dev as data. The
// tests run from address windows to interrupts to the plain types, and a descriptor that one stage
// handles returns before the next. AE_OK continues the walk, even for a descriptor that adds
// nothing; AE_ERROR ends it.
static acpi_status pnpacpi_allocated_resource(struct acpi_resource *res, void *data)
{
    auto *dev = (struct pnp_dev *)data;
    struct resource r;
    memset(&r, 0, sizeof(r));

    if (acpi_dev_resource_address_space(res, &r) || acpi_dev_resource_ext_address_space(res, &r)) {
        pnp_add_resource(dev, &r);
        return AE_OK;
    }

    // The address-space helpers were handed r even though they did not match. Clearing the flags
    // ensures that the DISABLED test further down sees only what the interrupt helper wrote.
    r.flags = 0;
    // Index 0 doubles as the question whether this is an interrupt descriptor with at least one
    // interrupt. The loop then asks for index 1, 2 and so on until the helper refuses. For IRQ
    // {3,4}, indexes 0 and 1 succeed, index 2 fails, and i ends at 2.
    if (acpi_dev_resource_interrupt(res, 0, &r)) {
        pnpacpi_add_irqresource(dev, &r);
        int i;
        for (i = 1; acpi_dev_resource_interrupt(res, i, &r); i++)
            pnpacpi_add_irqresource(dev, &r);
        // The encoder writes one interrupt per descriptor.
        if (i > 1 && pnp_can_write(dev)) {
            // Dropping PNP_WRITE matters because pnpacpi_encode_resources pairs one descriptor
            // with one interrupt resource. Two resources from one descriptor would shift each
            // later interrupt to the wrong record.
            dev_warn(&dev->dev, "multiple interrupts in _CRS descriptor; configuration can't be changed\n");
            dev->capabilities &= ~PNP_WRITE;
        }
        return AE_OK;
    }
    // Reached when the helper refused index 0. An interrupt descriptor with an empty list leaves
    // DISABLED set in r, and a disabled placeholder is added so that the n-th interrupt resource
    // still corresponds to the n-th interrupt descriptor.
    if (r.flags & IORESOURCE_DISABLED) {
        pnp_add_irq_resource(dev, 0, IORESOURCE_DISABLED);
        return AE_OK;
    }

    switch (res->type) {
    case ACPI_RESOURCE_TYPE_MEMORY24:
    case ACPI_RESOURCE_TYPE_MEMORY32:
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
        // A descriptor the helper refuses adds no resource, yet the walk goes on with AE_OK.
        if (acpi_dev_resource_memory(res, &r))
            pnp_add_resource(dev, &r);
        break;
    case ACPI_RESOURCE_TYPE_IO:
    case ACPI_RESOURCE_TYPE_FIXED_IO:
        if (acpi_dev_resource_io(res, &r))
            pnp_add_resource(dev, &r);
        break;
    case ACPI_RESOURCE_TYPE_DMA: {
        const struct acpi_resource_dma *dma = &res->data.dma;
        // Only the first channel is taken, as a _CRS reports the one in use. An empty list or a
        // channel byte of 0xFF adds a disabled placeholder, which keeps the numbering of DMA
        // resources in step with the DMA descriptors.
        if (dma->channel_count > 0 && dma->channels[0] != 0xFF)
            pnp_add_dma_resource(dev, dma->channels[0],
                                 dma_flags(dev, dma->type, dma->bus_master, dma->transfer));
        else
            pnp_add_dma_resource(dev, 0, IORESOURCE_DISABLED);
        break;
    }
    case ACPI_RESOURCE_TYPE_VENDOR:
        pnpacpi_parse_allocated_vendor(dev, &res->data.vendor);
        break;
    // These carry no resource to record. They are listed so that they do not fall into the default
    // case, which would abort the walk.
    case ACPI_RESOURCE_TYPE_START_DEPENDENT:
    case ACPI_RESOURCE_TYPE_END_DEPENDENT:
    case ACPI_RESOURCE_TYPE_END_TAG:
    case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
        break;
    default:
        dev_warn(&dev->dev, "unknown resource type %d in _CRS\n", (int)res->type);
        return AE_ERROR;
    }
    return AE_OK;
}

// Returns 0 on success and -1 when the walk fails. Resources added before a failing descriptor
// stay on the list, because nothing here removes them again.
int pnpacpi_parse_allocated_resource(struct pnp_dev *dev)
{
    // Freeing first makes a repeated call replace the list; otherwise every read of _CRS would
    // append the same resources again.
    pnp_free_resources(dev);
    acpi_status status =
        acpi_walk_resources(pnpacpi_handle(dev), "_CRS", pnpacpi_allocated_resource, dev);
    if (ACPI_FAILURE(status)) {
        // A device without _CRS is ordinary, so that case returns -1 without a log line.
        if (status != AE_NOT_FOUND)
            dev_err(&dev->dev, "can't evaluate _CRS: %d", (int)status);
        return -1;
    }
    return 0;
}

// ---- options -------------------------------------------------------------------

struct option_context {
    // State carried from one _PRS descriptor to the next, since the walk callback sees a single
    // descriptor at a time.
    struct pnp_dev *dev;
    // Zero marks options independent of any set. A start-dependent descriptor replaces it with the
    // flags of a new set, and they apply to each option that follows until the next start or the
    // end descriptor.
    unsigned int option_flags;
};

static void pnpacpi_parse_irq_option(struct pnp_dev *dev, unsigned int option_flags,
                                     const struct acpi_resource_irq *p)
{
    struct pnp_irq_map map;
    memset(&map, 0, sizeof(map));
    // A zero entry is not put into the map. The small IRQ descriptor encodes its interrupts as a
    // 16-bit mask, so the numbers stay below 16 and fit the bitmap without the range test that the
    // extended form needs.
    for (unsigned int i = 0; i < p->interrupt_count; i++)
        if (p->interrupts[i])
            __set_bit(p->interrupts[i], map.bits);
    unsigned char flags = (unsigned char)acpi_dev_irq_flags(p->triggering, p->polarity, p->sharable);
    pnp_register_irq_resource(dev, option_flags, &map, flags);
}

static void pnpacpi_parse_ext_irq_option(struct pnp_dev *dev, unsigned int option_flags,
                                         const struct acpi_resource_extended_irq *p)
{
    struct pnp_irq_map map;
    memset(&map, 0, sizeof(map));
    for (unsigned int i = 0; i < p->interrupt_count; i++) {
        if (!p->interrupts[i])
            continue;
        // Extended descriptors hold 32-bit interrupt numbers, so each one is checked before it is
        // used as a bit index; __set_bit would otherwise write past the map. For {7, 300}, bit 7
        // is set and 300 is logged and left out, while the option is still registered with what
        // remains.
        if (p->interrupts[i] < PNP_IRQ_NR)
            __set_bit(p->interrupts[i], map.bits);
        else
            dev_err(&dev->dev, "ignoring IRQ %d option (too large for %d entry bitmap)\n",
                    (int)p->interrupts[i], PNP_IRQ_NR);
    }
    unsigned char flags = (unsigned char)acpi_dev_irq_flags(p->triggering, p->polarity, p->sharable);
    pnp_register_irq_resource(dev, option_flags, &map, flags);
}

// Builds one bit per permitted channel: channels {1,3} give 0x02 | 0x08 = 0x0a.
static void pnpacpi_parse_dma_option(struct pnp_dev *dev, unsigned int option_flags,
                                     const struct acpi_resource_dma *p)
{
    unsigned char map = 0;
    for (unsigned int i = 0; i < p->channel_count; i++)
        if (p->channels[i] < 8)     // a channel byte past the ISA eight has no bit
            map |= (unsigned char)(1u << p->channels[i]);
    unsigned char flags = (unsigned char)dma_flags(dev, p->type, p->bus_master, p->transfer);
    pnp_register_dma_resource(dev, option_flags, map, flags);
}

// Handles the 16, 32 and 64 bit address descriptors through one conversion to the 64-bit form, and
// reads the extended one directly from its own structure. Both branches fill the same four locals
// for the registration below.
static void pnpacpi_parse_address_option(struct pnp_dev *dev, unsigned int option_flags,
                                         struct acpi_resource *r)
{
    u8 resource_type, write_protect;
    u64 minimum, address_length;
    if (r->type == ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64) {
        const struct acpi_resource_extended_address64 *p = &r->data.ext_address64;
        resource_type = p->resource_type;
        write_protect = p->info.mem.write_protect;
        minimum = p->minimum;
        address_length = p->address_length;
    } else {
        struct acpi_resource_address64 addr;
        // A descriptor that cannot be converted is skipped with a warning. The callback still
        // returns AE_OK, so the remaining options are read.
        if (ACPI_FAILURE(acpi_resource_to_address64(r, &addr))) {
            dev_warn(&dev->dev, "can't convert resource type %d\n", (int)r->type);
            return;
        }
        resource_type = addr.resource_type;
        write_protect = addr.info.mem.write_protect;
        minimum = addr.minimum;
        address_length = addr.address_length;
    }
    if (resource_type == ACPI_MEMORY_RANGE) {
        unsigned char flags =
            write_protect == ACPI_READ_WRITE_MEMORY ? IORESOURCE_MEM_WRITEABLE : 0;
        // Passing minimum as both lowest and highest base, with alignment 0, offers the window at
        // exactly one position. Ranges that are neither memory nor I/O, such as bus numbers,
        // register nothing.
        pnp_register_mem_resource(dev, option_flags, minimum, minimum, 0, address_length, flags);
    } else if (resource_type == ACPI_IO_RANGE) {
        pnp_register_port_resource(dev, option_flags, minimum, minimum, 0, address_length,
                                   IORESOURCE_IO_FIXED);
    }
}

// Called once per _PRS descriptor, in template order, which matters because option_flags depends
// on the start and end descriptors already seen. As in the _CRS callback, an unknown type returns
// AE_ERROR and ends the walk.
static acpi_status pnpacpi_option_resource(struct acpi_resource *res, void *data)
{
    auto *c = (struct option_context *)data;
    struct pnp_dev *dev = c->dev;
    const union acpi_resource_data *d = &res->data;

    switch (res->type) {
    case ACPI_RESOURCE_TYPE_IRQ:
        pnpacpi_parse_irq_option(dev, c->option_flags, &d->irq);
        break;
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
        pnpacpi_parse_ext_irq_option(dev, c->option_flags, &d->extended_irq);
        break;
    case ACPI_RESOURCE_TYPE_DMA:
        pnpacpi_parse_dma_option(dev, c->option_flags, &d->dma);
        break;
    case ACPI_RESOURCE_TYPE_START_DEPENDENT: {
        int priority;
        switch (d->start_dpf.compatibility_priority) {
        case 0:
            priority = PNP_RES_PRIORITY_PREFERRED;
            break;
        case 1:
            priority = PNP_RES_PRIORITY_ACCEPTABLE;
            break;
        case 2:
            priority = PNP_RES_PRIORITY_FUNCTIONAL;
            break;
        default:
            // A priority outside 0 to 2 still opens a set of its own. Without that, its options
            // would be merged into the previous set.
            priority = PNP_RES_PRIORITY_INVALID;
            dev_warn(&dev->dev, "invalid dependent option priority %d clipped to %d",
                     PNP_RES_PRIORITY_INVALID, PNP_RES_PRIORITY_INVALID);
        }
        // A start descriptor also closes the set before it, since the old flags are simply
        // overwritten.
        c->option_flags = pnp_new_dependent_set(dev, priority);
        break;
    }
    case ACPI_RESOURCE_TYPE_END_DEPENDENT:
        // Options after this point are independent again.
        c->option_flags = 0;
        break;
    case ACPI_RESOURCE_TYPE_IO:
        // Unlike the fixed form below, this one keeps a range of possible bases: minimum 0x2e8,
        // maximum 0x3e8 and alignment 8 let the base move in steps of 8 ports.
        pnp_register_port_resource(dev, c->option_flags, d->io.minimum, d->io.maximum,
                                   d->io.alignment, d->io.address_length,
                                   d->io.io_decode == ACPI_DECODE_16 ? IORESOURCE_IO_16BIT_ADDR : 0);
        break;
    case ACPI_RESOURCE_TYPE_FIXED_IO:
        pnp_register_port_resource(dev, c->option_flags, d->fixed_io.address, d->fixed_io.address,
                                   0, d->fixed_io.address_length, IORESOURCE_IO_FIXED);
        break;
    case ACPI_RESOURCE_TYPE_MEMORY24:
        pnp_register_mem_resource(dev, c->option_flags, d->memory24.minimum, d->memory24.maximum,
                                  d->memory24.alignment, d->memory24.address_length,
                                  d->memory24.write_protect == ACPI_READ_WRITE_MEMORY
                                      ? IORESOURCE_MEM_WRITEABLE : 0);
        break;
    case ACPI_RESOURCE_TYPE_MEMORY32:
        pnp_register_mem_resource(dev, c->option_flags, d->memory32.minimum, d->memory32.maximum,
                                  d->memory32.alignment, d->memory32.address_length,
                                  d->memory32.write_protect == ACPI_READ_WRITE_MEMORY
                                      ? IORESOURCE_MEM_WRITEABLE : 0);
        break;
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
        pnp_register_mem_resource(dev, c->option_flags, d->fixed_memory32.address,
                                  d->fixed_memory32.address, 0, d->fixed_memory32.address_length,
                                  d->fixed_memory32.write_protect == ACPI_READ_WRITE_MEMORY
                                      ? IORESOURCE_MEM_WRITEABLE : 0);
        break;
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
        pnpacpi_parse_address_option(dev, c->option_flags, res);
        break;
    case ACPI_RESOURCE_TYPE_VENDOR:
    case ACPI_RESOURCE_TYPE_END_TAG:
    case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
        break;
    default:
        dev_warn(&dev->dev, "unknown resource type %d in _PRS\n", (int)res->type);
        return AE_ERROR;
    }
    return AE_OK;
}

// Returns 0, or -1 when _PRS is absent or fails; absence is not logged. The context starts with
// flags 0, so options ahead of the first start-dependent descriptor are independent. Nothing is
// freed here, so options already registered on the device remain beside the new ones.
int pnpacpi_parse_resource_option_data(struct pnp_dev *dev)
{
    struct option_context c = {dev, 0};
    acpi_status status =
        acpi_walk_resources(pnpacpi_handle(dev), "_PRS", pnpacpi_option_resource, &c);
    if (ACPI_FAILURE(status)) {
        if (status != AE_NOT_FOUND)
            dev_err(&dev->dev, "can't evaluate _PRS: %d", (int)status);
        return -1;
    }
    return 0;
}

// ---- encoding for _SRS ---------------------------------------------------------

static bool pnpacpi_supported_resource(const struct acpi_resource *res)
{
    // Both template walks use this test, so they agree on which descriptors get a record. Getting
    // a record does not mean that it can be encoded: the address types are accepted here, and
    // pnpacpi_encode_resources later refuses them with -EINVAL.
    switch (res->type) {
    case ACPI_RESOURCE_TYPE_IRQ:
    case ACPI_RESOURCE_TYPE_DMA:
    case ACPI_RESOURCE_TYPE_IO:
    case ACPI_RESOURCE_TYPE_FIXED_IO:
    case ACPI_RESOURCE_TYPE_MEMORY24:
    case ACPI_RESOURCE_TYPE_MEMORY32:
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
        return true;
    default:
        return false;
    }
}

static acpi_status pnpacpi_count_resources(struct acpi_resource *res, void *data)
{
    if (pnpacpi_supported_resource(res))
        (*(int *)data)++;
    return AE_OK;
}

// Write cursor for the second walk. next may advance up to end but not past it, which leaves the
// last record free for the end tag.
struct template_fill {
    struct acpi_resource *next;
    struct acpi_resource *end;      // the end-tag record: nothing is written there
};

static acpi_status pnpacpi_type_resources(struct acpi_resource *res, void *data)
{
    auto *f = (struct template_fill *)data;
    if (!pnpacpi_supported_resource(res))
        return AE_OK;
    // A template that changed between the two walks: the records end here.
    if (f->next == f->end)
        return AE_CTRL_TERMINATE;
    // The small IRQ descriptor exists with and without a flags byte. Its length is carried over so
    // that the conversion back to AML knows which form the firmware used.
    if (res->type == ACPI_RESOURCE_TYPE_IRQ)
        f->next->data.irq.descriptor_length = res->data.irq.descriptor_length;
    f->next->type = res->type;
    // Each record spans one whole struct acpi_resource, so the stored length and the pointer
    // increment move by the same distance.
    f->next->length = sizeof(struct acpi_resource);
    f->next++;
    return AE_OK;
}

// Copies only the types of the _CRS descriptors; pnpacpi_encode_resources fills in the values
// afterwards. On success the caller owns buffer->pointer and frees it with kfree. The failures
// before the allocation leave the buffer untouched, so a caller that frees in every case has to
// start with a null pointer.
int pnpacpi_build_resource_template(struct pnp_dev *dev, struct acpi_buffer *buffer)
{
    acpi_handle handle = pnpacpi_handle(dev);
    int res_cnt = 0;
    acpi_status status = acpi_walk_resources(handle, "_CRS", pnpacpi_count_resources, &res_cnt);
    if (ACPI_FAILURE(status)) {
        dev_err(&dev->dev, "can't evaluate _CRS: %d\n", (int)status);
        return -EINVAL;
    }
    // Without a single encodable descriptor there is nothing to hand to _SRS.
    if (!res_cnt)
        return -EINVAL;
    // One record more than was counted, for the end tag. Six encodable descriptors make 7 records,
    // and the length is 7 * sizeof(struct acpi_resource) + 1; the encoder takes that extra byte
    // off again before it divides.
    const u32 records = (u32)res_cnt + 1;
    buffer->length = (acpi_size)(sizeof(struct acpi_resource) * records + 1);
    // Zeroed memory is relied upon: fields that the encoders skip for a missing or disabled
    // resource are read as 0 later.
    buffer->pointer = kzalloc(buffer->length, GFP_KERNEL);
    if (!buffer->pointer)
        return -ENOMEM;
    auto *resource = (struct acpi_resource *)buffer->pointer;
    struct template_fill f = {resource, resource + res_cnt};
    // The early stop with AE_CTRL_TERMINATE is not a failure, as acpi_walk_resources turns it into
    // AE_OK.
    status = acpi_walk_resources(handle, "_CRS", pnpacpi_type_resources, &f);
    if (ACPI_FAILURE(status)) {
        kfree(buffer->pointer);
        buffer->pointer = nullptr;
        dev_err(&dev->dev, "can't evaluate _CRS: %d\n", (int)status);
        return -EINVAL;
    }
    // Records the second walk did not fill end the template early.
    f.next->type = ACPI_RESOURCE_TYPE_END_TAG;
    f.next->length = sizeof(struct acpi_resource);
    return 0;
}

// Turns the flag bits of an interrupt resource into the three ACPI fields. Exactly one of the four
// mode bits is expected. None, or several at once, matches no case, and the default logs it and
// falls back to edge triggered, active high, so the outputs are set on every path.
static void decode_irq_flags(struct pnp_dev *dev, unsigned long flags, u8 *triggering,
                             u8 *polarity, u8 *shareable)
{
    switch (flags & (IORESOURCE_IRQ_LOWLEVEL | IORESOURCE_IRQ_HIGHLEVEL | IORESOURCE_IRQ_LOWEDGE |
                     IORESOURCE_IRQ_HIGHEDGE)) {
    case IORESOURCE_IRQ_LOWLEVEL:
        *triggering = ACPI_LEVEL_SENSITIVE;
        *polarity = ACPI_ACTIVE_LOW;
        break;
    case IORESOURCE_IRQ_HIGHLEVEL:
        *triggering = ACPI_LEVEL_SENSITIVE;
        *polarity = ACPI_ACTIVE_HIGH;
        break;
    case IORESOURCE_IRQ_LOWEDGE:
        *triggering = ACPI_EDGE_SENSITIVE;
        *polarity = ACPI_ACTIVE_LOW;
        break;
    case IORESOURCE_IRQ_HIGHEDGE:
        *triggering = ACPI_EDGE_SENSITIVE;
        *polarity = ACPI_ACTIVE_HIGH;
        break;
    default:
        dev_err(&dev->dev, "can't encode invalid IRQ mode %#x\n", (unsigned int)(flags & 0xf));
        *triggering = ACPI_EDGE_SENSITIVE;
        *polarity = ACPI_ACTIVE_HIGH;
        break;
    }
    *shareable = (flags & IORESOURCE_IRQ_SHAREABLE) ? ACPI_SHARED : ACPI_EXCLUSIVE;
}

} // extern "C"

// Either interrupt descriptor: one interrupt with its mode, or none.
template <typename Irq>
static void encode_one_irq(struct pnp_dev *dev, Irq *irq, const struct resource *p)
{
    // Tested before the flags or start of p are read. The mode fields stay at the template's zeros
    // in this case, and a count of 0 tells the conversion that there is no interrupt.
    if (!pnp_resource_enabled(p)) {
        irq->interrupt_count = 0;
        return;
    }
    u8 triggering, polarity, shareable;
    decode_irq_flags(dev, p->flags, &triggering, &polarity, &shareable);
    irq->triggering = triggering;
    irq->polarity = polarity;
    irq->sharable = shareable;
    irq->interrupt_count = 1;
    irq->interrupts[0] = p->start;
}

extern "C" {

static void pnpacpi_encode_irq(struct pnp_dev *dev, struct acpi_resource *resource,
                               const struct resource *p)
{
    encode_one_irq(dev, &resource->data.irq, p);
}

static void pnpacpi_encode_ext_irq(struct pnp_dev *dev, struct acpi_resource *resource,
                                   const struct resource *p)
{
    // Set ahead of the shared encoder so that an empty descriptor is marked as a consumer too.
    resource->data.extended_irq.producer_consumer = ACPI_CONSUMER;
    encode_one_irq(dev, &resource->data.extended_irq, p);
}

// Reverses dma_flags for a single channel. A missing or disabled resource yields an empty channel
// list and leaves the other fields as they were.
static void pnpacpi_encode_dma(struct pnp_dev *dev, struct acpi_resource *resource,
                               const struct resource *p)
{
    struct acpi_resource_dma *dma = &resource->data.dma;
    if (!pnp_resource_enabled(p)) {
        dma->channel_count = 0;
        return;
    }
    switch (p->flags & IORESOURCE_DMA_SPEED_MASK) {
    case IORESOURCE_DMA_TYPEA:
        dma->type = ACPI_TYPE_A;
        break;
    case IORESOURCE_DMA_TYPEB:
        dma->type = ACPI_TYPE_B;
        break;
    case IORESOURCE_DMA_TYPEF:
        dma->type = ACPI_TYPE_F;
        break;
    // Compatibility mode is also the fallback when no faster type is flagged.
    default:
        dma->type = ACPI_COMPATIBILITY;
    }
    switch (p->flags & IORESOURCE_DMA_TYPE_MASK) {
    case IORESOURCE_DMA_8AND16BIT:
        dma->transfer = ACPI_TRANSFER_8_16;
        break;
    case IORESOURCE_DMA_16BIT:
    // If both width bits are set, the 16-bit transfer wins. No width bit at all means 8 bit and
    // lands in the default.
    case IORESOURCE_DMA_16BIT | IORESOURCE_DMA_8AND16BIT:
        dma->transfer = ACPI_TRANSFER_16;
        break;
    default:
        dma->transfer = ACPI_TRANSFER_8;
    }
    dma->bus_master = (p->flags & IORESOURCE_DMA_MASTER) ? ACPI_BUS_MASTER : ACPI_NOT_BUS_MASTER;
    dma->channel_count = 1;
    dma->channels[0] = (u8)p->start;
}

// The end is inclusive, so 0x3e8-0x3ef has length 8. A length of 0 is how the port and memory
// encoders express that there is no resource; p is dereferenced only after the enabled test.
static resource_size_t enabled_length(const struct resource *p)
{
    return pnp_resource_enabled(p) ? p->end - p->start + 1 : 0;
}

static void pnpacpi_encode_io(struct acpi_resource *resource, const struct resource *p)
{
    struct acpi_resource_io *io = &resource->data.io;
    // When the resource is missing or disabled, the address fields keep the zeros of the template
    // and only the length below is written.
    if (pnp_resource_enabled(p)) {
        // The record has 16-bit port numbers and an 8-bit length, hence the narrowing casts here
        // and in the fixed form.
        io->io_decode = (p->flags & IORESOURCE_IO_16BIT_ADDR) ? ACPI_DECODE_16 : ACPI_DECODE_10;
        io->minimum = (u16)p->start;
        io->maximum = (u16)p->end;
        io->alignment = 0;
    }
    io->address_length = (u8)enabled_length(p);
}

static void pnpacpi_encode_fixed_io(struct acpi_resource *resource, const struct resource *p)
{
    struct acpi_resource_fixed_io *fixed_io = &resource->data.fixed_io;
    if (pnp_resource_enabled(p))
        fixed_io->address = (u16)p->start;
    fixed_io->address_length = (u8)enabled_length(p);
}

static u8 mem_write_protect(const struct resource *p)
{
    return (p->flags & IORESOURCE_MEM_WRITEABLE) ? ACPI_READ_WRITE_MEMORY : ACPI_READ_ONLY_MEMORY;
}

// The type of the record, written by the template walk, selects the layout. Start, end and length
// are worked out once ahead of the switch, all 0 when the resource is missing or disabled, and
// such a record is marked read-only.
static void pnpacpi_encode_mem(struct acpi_resource *resource, const struct resource *p)
{
    const bool on = pnp_resource_enabled(p);
    const u32 start = on ? (u32)p->start : 0, end = on ? (u32)p->end : 0;
    const u32 length = (u32)enabled_length(p);
    switch (resource->type) {
    case ACPI_RESOURCE_TYPE_MEMORY24: {
        struct acpi_resource_memory24 *m = &resource->data.memory24;
        m->write_protect = on ? mem_write_protect(p) : ACPI_READ_ONLY_MEMORY;
        m->minimum = start;
        m->maximum = end;
        m->alignment = 0;
        m->address_length = length;
        break;
    }
    case ACPI_RESOURCE_TYPE_MEMORY32: {
        struct acpi_resource_memory32 *m = &resource->data.memory32;
        m->write_protect = on ? mem_write_protect(p) : ACPI_READ_ONLY_MEMORY;
        m->minimum = start;
        m->maximum = end;
        m->alignment = 0;
        m->address_length = length;
        break;
    }
    // The caller passes only the three memory types, so what remains here is the fixed 32-bit
    // form.
    default: {
        struct acpi_resource_fixed_memory32 *m = &resource->data.fixed_memory32;
        m->write_protect = on ? mem_write_protect(p) : ACPI_READ_ONLY_MEMORY;
        m->address = start;
        m->address_length = length;
        break;
    }
    }
}

// Pairs records with resources by position: the n-th record of a kind takes the n-th resource of
// that kind. This works because parsing _CRS appends resources in descriptor order, and the buffer
// must come from pnpacpi_build_resource_template. Returns 0, or -EINVAL at the first record that
// it cannot encode, with the earlier ones already filled in.
int pnpacpi_encode_resources(struct pnp_dev *dev, struct acpi_buffer *buffer)
{
    auto *resource = (struct acpi_resource *)buffer->pointer;
    const u32 records = (u32)((buffer->length - 1) / sizeof(struct acpi_resource));
    // One counter per kind of resource, not per descriptor type. Both IRQ forms share irq, both
    // port forms share port and the three memory forms share mem, so a fixed port following an
    // ordinary one takes the second port resource.
    unsigned int port = 0, irq = 0, dma = 0, mem = 0;
    // The end tag normally stops the loop, possibly early when the second walk filled fewer
    // records. The record count is a second bound, taken from the buffer length.
    for (u32 i = 0; i < records && resource->type != ACPI_RESOURCE_TYPE_END_TAG; i++, resource++) {
        switch (resource->type) {
        case ACPI_RESOURCE_TYPE_IRQ:
            pnpacpi_encode_irq(dev, resource, pnp_get_resource(dev, IORESOURCE_IRQ, irq));
            irq++;
            break;
        case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
            pnpacpi_encode_ext_irq(dev, resource, pnp_get_resource(dev, IORESOURCE_IRQ, irq));
            irq++;
            break;
        case ACPI_RESOURCE_TYPE_DMA:
            pnpacpi_encode_dma(dev, resource, pnp_get_resource(dev, IORESOURCE_DMA, dma));
            dma++;
            break;
        case ACPI_RESOURCE_TYPE_IO:
            pnpacpi_encode_io(resource, pnp_get_resource(dev, IORESOURCE_IO, port));
            port++;
            break;
        case ACPI_RESOURCE_TYPE_FIXED_IO:
            pnpacpi_encode_fixed_io(resource, pnp_get_resource(dev, IORESOURCE_IO, port));
            port++;
            break;
        case ACPI_RESOURCE_TYPE_MEMORY24:
        case ACPI_RESOURCE_TYPE_MEMORY32:
        case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
            pnpacpi_encode_mem(resource, pnp_get_resource(dev, IORESOURCE_MEM, mem));
            mem++;
            break;
        default:
            dev_warn(&dev->dev, "can't encode unknown resource type %d\n", (int)resource->type);
            return -EINVAL;
        }
    }
    return 0;
}

} // extern "C"
