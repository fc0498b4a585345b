// Text of the plug-and-play sysfs files "id", "options" and "resources",
// and the commands written to "resources".
#include "base.h"
#include <tovra/bitops.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/string.h>

#define PNP_INFO_LEN 4096

extern "C" {

void pnp_printf(struct pnp_info_buffer *buffer, const char *fmt, ...)
{
    if (buffer->stop || buffer->error)
        return;
    va_list args;
    va_start(args, fmt);
    int res = vsnprintf(buffer->curr, buffer->len - buffer->size, fmt, args);
    va_end(args);
    if (res < 0 || buffer->size + (unsigned long)res >= buffer->len) {
        // A piece that does not fit is dropped whole.
        *buffer->curr = '\0';
        buffer->stop = 1;
        return;
    }
    buffer->curr += res;
    buffer->size += res;
}

static void pnp_print_port(struct pnp_info_buffer *buffer, const char *space,
                           struct pnp_port *port)
{
    pnp_printf(buffer, "%sport %#llx-%#llx, align %#llx, size %#llx, %i-bit address decoding\n",
               space, (unsigned long long)port->min, (unsigned long long)port->max,
               port->align ? (unsigned long long)port->align - 1 : 0,
               (unsigned long long)port->size,
               port->flags & IORESOURCE_IO_16BIT_ADDR ? 16 : 10);
}

static void pnp_print_irq(struct pnp_info_buffer *buffer, const char *space, struct pnp_irq *irq)
{
    int first = 1;
    pnp_printf(buffer, "%sirq ", space);
    for (int i = 0; i < PNP_IRQ_NR; i++) {
        if (!test_bit(i, irq->map.bits))
            continue;
        if (!first)
            pnp_printf(buffer, ",");
        first = 0;
        if (i == 2 || i == 9)
            pnp_printf(buffer, "2/9");
        else
            pnp_printf(buffer, "%i", i);
    }
    if (first)
        pnp_printf(buffer, "<none>");
    if (irq->flags & IORESOURCE_IRQ_HIGHEDGE)
        pnp_printf(buffer, " High-Edge");
    if (irq->flags & IORESOURCE_IRQ_LOWEDGE)
        pnp_printf(buffer, " Low-Edge");
    if (irq->flags & IORESOURCE_IRQ_HIGHLEVEL)
        pnp_printf(buffer, " High-Level");
    if (irq->flags & IORESOURCE_IRQ_LOWLEVEL)
        pnp_printf(buffer, " Low-Level");
    if (irq->flags & IORESOURCE_IRQ_OPTIONAL)
        pnp_printf(buffer, " (optional)");
    pnp_printf(buffer, "\n");
}

static void pnp_print_dma(struct pnp_info_buffer *buffer, const char *space, struct pnp_dma *dma)
{
    int first = 1;
    pnp_printf(buffer, "%sdma ", space);
    for (int i = 0; i < 8; i++) {
        if (dma->map & (1 << i)) {
            if (!first)
                pnp_printf(buffer, ",");
            first = 0;
            pnp_printf(buffer, "%i", i);
        }
    }
    if (first)
        pnp_printf(buffer, "<none>");
    static const char *const widths[] = { "8-bit", "8-bit&16-bit", "16-bit", "16-bit" };
    pnp_printf(buffer, " %s", widths[dma->flags & IORESOURCE_DMA_TYPE_MASK]);
    if (dma->flags & IORESOURCE_DMA_MASTER)
        pnp_printf(buffer, " master");
    if (dma->flags & IORESOURCE_DMA_BYTE)
        pnp_printf(buffer, " byte-count");
    if (dma->flags & IORESOURCE_DMA_WORD)
        pnp_printf(buffer, " word-count");
    static const char *const speeds[] = { "compatible", "type-A", "type-B", "type-F" };
    pnp_printf(buffer, " %s\n", speeds[(dma->flags & IORESOURCE_DMA_SPEED_MASK) >> 6]);
}

static void pnp_print_mem(struct pnp_info_buffer *buffer, const char *space, struct pnp_mem *mem)
{
    pnp_printf(buffer, "%sMemory %#llx-%#llx, align %#llx, size %#llx", space,
               (unsigned long long)mem->min, (unsigned long long)mem->max,
               (unsigned long long)mem->align, (unsigned long long)mem->size);
    if (mem->flags & IORESOURCE_MEM_WRITEABLE)
        pnp_printf(buffer, ", writeable");
    if (mem->flags & IORESOURCE_MEM_CACHEABLE)
        pnp_printf(buffer, ", cacheable");
    if (mem->flags & IORESOURCE_MEM_RANGELENGTH)
        pnp_printf(buffer, ", range-length");
    if (mem->flags & IORESOURCE_MEM_SHADOWABLE)
        pnp_printf(buffer, ", shadowable");
    if (mem->flags & IORESOURCE_MEM_EXPANSIONROM)
        pnp_printf(buffer, ", expansion ROM");
    static const char *const widths[] = { "8-bit", "16-bit", "8-bit&16-bit", "32-bit" };
    pnp_printf(buffer, ", %s\n", widths[(mem->flags & IORESOURCE_MEM_TYPE_MASK) >> 3]);
}

void pnp_print_option(struct pnp_info_buffer *buffer, const char *space,
                      struct pnp_option *option, int dep)
{
    const char *s = (dep && pnp_option_is_dependent(option)) ? "  " : "";
    char indent[8];
    scnprintf(indent, sizeof(indent), "%s%s", space, s);
    switch (option->type) {
    case IORESOURCE_IO:
        pnp_print_port(buffer, indent, &option->u.port);
        break;
    case IORESOURCE_MEM:
        pnp_print_mem(buffer, indent, &option->u.mem);
        break;
    case IORESOURCE_IRQ:
        pnp_print_irq(buffer, indent, &option->u.irq);
        break;
    case IORESOURCE_DMA:
        pnp_print_dma(buffer, indent, &option->u.dma);
        break;
    }
}

static void pnp_buffer_init(struct pnp_info_buffer *buffer, char *buf)
{
    buffer->buffer = buf;
    buffer->curr = buf;
    buffer->size = 0;
    buffer->len = PNP_INFO_LEN;
    buffer->stop = 0;
    buffer->error = 0;
    buf[0] = '\0';
}

ssize_t pnp_format_options(struct pnp_dev *dev, char *buf)
{
    struct pnp_info_buffer buffer;
    pnp_buffer_init(&buffer, buf);
    bool have_dep = false;
    unsigned int set_prev = 0;
    struct pnp_option *option;
    list_for_each_entry(option, &dev->options, list) {
        if (pnp_option_is_dependent(option)) {
            unsigned int set = pnp_option_set(option);
            if (!have_dep || set != set_prev) {
                unsigned int pri = pnp_option_priority(option);
                static const char *const names[] = { "preferred", "acceptable", "functional" };
                pnp_printf(&buffer, "Dependent: %02i - Priority %s\n", set,
                           pri <= 2 ? names[pri] : "invalid");
                have_dep = true;
                set_prev = set;
            }
        }
        pnp_print_option(&buffer, "", option, 1);
    }
    return buffer.size;
}

static const char *pnp_resource_type_name(struct resource *res)
{
    switch (res->flags & IORESOURCE_TYPE_BITS) {
    case IORESOURCE_IO:
        return "io";
    case IORESOURCE_MEM:
        return "mem";
    case IORESOURCE_IRQ:
        return "irq";
    case IORESOURCE_DMA:
        return "dma";
    case IORESOURCE_BUS:
        return "bus";
    }
    return "unknown";
}

// Under the resource mutex: a command written to the file frees and
// rebuilds the list while it is read.
ssize_t pnp_format_resources(struct pnp_dev *dev, char *buf)
{
    struct pnp_info_buffer buffer;
    pnp_buffer_init(&buffer, buf);
    mutex_guard g(&pnp_res_mutex);
    pnp_printf(&buffer, "state = %s\n", dev->active ? "active" : "disabled");
    struct pnp_resource *pnp_res;
    list_for_each_entry(pnp_res, &dev->resources, list) {
        struct resource *res = &pnp_res->res;
        pnp_printf(&buffer, "%s", pnp_resource_type_name(res));
        if (res->flags & IORESOURCE_DISABLED) {
            pnp_printf(&buffer, " disabled\n");
            continue;
        }
        switch (res->flags & IORESOURCE_TYPE_BITS) {
        case IORESOURCE_IO:
        case IORESOURCE_MEM:
        case IORESOURCE_BUS:
            pnp_printf(&buffer, " %#llx-%#llx%s\n", (unsigned long long)res->start,
                       (unsigned long long)res->end,
                       res->flags & IORESOURCE_WINDOW ? " window" : "");
            break;
        case IORESOURCE_IRQ:
        case IORESOURCE_DMA:
            pnp_printf(&buffer, " %lld\n", (long long)res->start);
            break;
        }
    }
    return buffer.size;
}

ssize_t pnp_format_ids(struct pnp_dev *dev, char *buf)
{
    char *str = buf;
    for (struct pnp_id *pos = dev->id; pos; pos = pos->next)
        str += scnprintf(str, PNP_INFO_LEN - (str - buf), "%s\n", pos->id);
    return str - buf;
}

// The keyword at buf, compared without case by its own length.
static bool keyword(const char *buf, const char *word)
{
    return strncasecmp(buf, word, strlen(word)) == 0;
}

static const char *pnp_get_resource_value(const char *buf, unsigned long type,
                                          resource_size_t *start, resource_size_t *end)
{
    char *next;
    buf = skip_spaces(buf);
    *start = simple_strtoull(buf, &next, 0);
    buf = next;
    if (end) {
        buf = skip_spaces(buf);
        if (*buf == '-') {
            buf = skip_spaces(buf + 1);
            *end = simple_strtoull(buf, &next, 0);
            buf = next;
        } else {
            *end = *start;
        }
    }
    return buf;
}

void pnp_parse_resources(struct pnp_dev *dev, const char *buf)
{
    for (;;) {
        resource_size_t start, end;
        buf = skip_spaces(buf);
        if (keyword(buf, "io")) {
            buf = pnp_get_resource_value(buf + 2, IORESOURCE_IO, &start, &end);
            pnp_add_io_resource(dev, start, end, 0);
        } else if (keyword(buf, "mem")) {
            buf = pnp_get_resource_value(buf + 3, IORESOURCE_MEM, &start, &end);
            pnp_add_mem_resource(dev, start, end, 0);
        } else if (keyword(buf, "irq")) {
            buf = pnp_get_resource_value(buf + 3, IORESOURCE_IRQ, &start, nullptr);
            pnp_add_irq_resource(dev, (int)start, 0);
        } else if (keyword(buf, "dma")) {
            buf = pnp_get_resource_value(buf + 3, IORESOURCE_DMA, &start, nullptr);
            pnp_add_dma_resource(dev, (int)start, 0);
        } else if (keyword(buf, "bus")) {
            buf = pnp_get_resource_value(buf + 3, IORESOURCE_BUS, &start, &end);
            pnp_add_bus_resource(dev, start, end);
        } else {
            break;
        }
    }
}

// The list is emptied and filled under the resource mutex: readers of the
// file and other devices' conflict checks walk it under the same mutex.
ssize_t pnp_resources_command(struct pnp_dev *dev, const char *ubuf, size_t count)
{
    if (dev->status != PNP_READY) {
        pr_info("pnp %s: in use; can't configure\n", dev_name(&dev->dev));
        return -EBUSY;
    }
    int retval = 0;
    const char *buf = skip_spaces(ubuf);
    if (keyword(buf, "disable")) {
        retval = pnp_disable_dev(dev);
    } else if (keyword(buf, "activate")) {
        retval = pnp_activate_dev(dev);
    } else if (keyword(buf, "fill")) {
        if (!dev->active)
            retval = pnp_auto_config_dev(dev);
    } else if (keyword(buf, "auto")) {
        if (!dev->active) {
            mutex_lock(&pnp_res_mutex);
            pnp_free_resources(dev);
            mutex_unlock(&pnp_res_mutex);
            retval = pnp_auto_config_dev(dev);
        }
    } else if (keyword(buf, "clear")) {
        if (!dev->active) {
            mutex_guard g(&pnp_res_mutex);
            pnp_free_resources(dev);
        }
    } else if (keyword(buf, "get")) {
        mutex_guard g(&pnp_res_mutex);
        if (pnp_can_read(dev)) {
            pnp_free_resources(dev);
            dev->protocol->get(dev);
        }
    } else if (keyword(buf, "set")) {
        if (!dev->active) {
            mutex_guard g(&pnp_res_mutex);
            pnp_free_resources(dev);
            pnp_parse_resources(dev, buf + 3);
        }
    }
    return retval < 0 ? retval : (ssize_t)count;
}

} // extern "C"
