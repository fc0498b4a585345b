// The embedded controller ("PNP0C09"): byte transactions as a small state
// machine that the GPE and polling both drive, the EC address space for
// AML, query events dispatched to _Qxx methods or callbacks, GPE storms
// that switch to polling, and the boot EC an ECDT describes.
#define MODULE_PARAM_PREFIX "acpi."
#include <acpi/achware.h>
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acrestyp.h>
#include <tovra/acpi_ec.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/delay.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/ktime.h>
#include <tovra/moduleparam.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/timer.h>
#include <x86/io.h>
#include <x86/irqflags.h>

#define ACPI_EC_CLASS "embedded_controller"
#define ACPI_EC_DEVICE_NAME "Embedded Controller"
#define ACPI_EC_MSI_UDELAY 550      // wait before each step with EC_FLAGS_MSI
#define ACPI_EC_CLEAR_MAX 100       // stale events drained at most
#define ACPI_EC_GLOBAL_LOCK_TIMEOUT 1000
#define ACPI_EC_POLL_ROUNDS 5

extern "C" {

struct acpi_ec *first_ec;
struct acpi_ec *boot_ec;
int EC_FLAGS_MSI;
int EC_FLAGS_VALIDATE_ECDT;
int EC_FLAGS_SKIP_DSDT_SCAN;
int EC_FLAGS_CLEAR_ON_RESUME;
const struct acpi_ec_io_ops *acpi_ec_io;

unsigned int ec_delay = 500;
module_param(ec_delay, uint, 0644);
unsigned int ec_storm_threshold = 8;
module_param(ec_storm_threshold, uint, 0644);

// --- Ports ---------------------------------------------------------------

static u8 ec_inb(unsigned long port)
{
    const struct acpi_ec_io_ops *io = READ_ONCE(acpi_ec_io);
    return unlikely(io) ? io->read(port) : inb((u16)port);
}

static void ec_outb(unsigned long port, u8 value)
{
    const struct acpi_ec_io_ops *io = READ_ONCE(acpi_ec_io);
    if (unlikely(io))
        io->write(port, value);
    else
        outb(value, (u16)port);
}

static u8 acpi_ec_read_status(struct acpi_ec *ec)
{
    return ec_inb(ec->command_addr);
}

// --- Transactions ----------------------------------------------------------

static bool ec_transaction_completed(struct acpi_ec *ec)
{
    raw_spin_guard_irqsave g(&ec->lock);
    return ec->curr && (ec->curr->flags & ACPI_EC_COMMAND_COMPLETE);
}

// One step of the current transaction, under ec->lock; from_gpe: the GPE
// handler's step, which counts a GPE that moved nothing and carried no
// event. Returns whether waiters must be woken.
static bool advance_transaction(struct acpi_ec *ec, bool from_gpe)
{
    struct transaction *t = ec->curr;
    u8 status = acpi_ec_read_status(ec);
    if (!t)
        return false;
    if (!(t->flags & ACPI_EC_COMMAND_POLL)) {
        if (!(status & ACPI_EC_FLAG_IBF)) {
            ec_outb(ec->command_addr, t->command);
            t->flags |= ACPI_EC_COMMAND_POLL;
            return false;
        }
    } else if (t->wi < t->wlen) {
        if (!(status & ACPI_EC_FLAG_IBF)) {
            ec_outb(ec->data_addr, t->wdata[t->wi++]);
            return false;
        }
    } else if (t->ri < t->rlen) {
        // An answer comes only once the controller took our last byte: a
        // byte still in its output buffer before that is stale.
        if ((status & (ACPI_EC_FLAG_OBF | ACPI_EC_FLAG_IBF)) == ACPI_EC_FLAG_OBF) {
            t->rdata[t->ri++] = ec_inb(ec->data_addr);
            if (t->ri < t->rlen)
                return false;
            t->flags |= ACPI_EC_COMMAND_COMPLETE;
            return true;
        }
    } else if (!(status & ACPI_EC_FLAG_IBF)) {
        t->flags |= ACPI_EC_COMMAND_COMPLETE;
        return true;
    }
    if (from_gpe && !(status & ACPI_EC_FLAG_SCI) && t->irq_count < 0xffff)
        t->irq_count++;
    return false;
}

// Under ec->lock: the transaction from its first byte.
static void start_transaction(struct acpi_ec *ec)
{
    struct transaction *t = ec->curr;
    t->irq_count = 0;
    t->wi = 0;
    t->ri = 0;
    t->flags = 0;
    (void)advance_transaction(ec, false);
}

// Without interrupts nothing moves jiffies on this CPU: the deadline is
// read from the clock source.
static int ec_poll(struct acpi_ec *ec)
{
    for (int round = 0; round < ACPI_EC_POLL_ROUNDS; round++) {
        const ktime_t deadline = ktime_add_us(ktime_get(), (u64)READ_ONCE(ec_delay) * 1000);
        do {
            if (EC_FLAGS_MSI || irqs_disabled()) {
                udelay(ACPI_EC_MSI_UDELAY);
                if (ec_transaction_completed(ec))
                    return 0;
            } else if (wait_event_timeout(ec->wait, ec_transaction_completed(ec),
                                          msecs_to_jiffies(1))) {
                return 0;
            }
            bool wake;
            {
                raw_spin_guard_irqsave g(&ec->lock);
                wake = advance_transaction(ec, false);
            }
            if (wake)
                return 0;
        } while (ktime_before(ktime_get(), deadline));
        pr_debug("ACPI : EC: controller reset, restart transaction\n");
        raw_spin_guard_irqsave g(&ec->lock);
        start_transaction(ec);
    }
    return -ETIME;
}

// With ec->mutex held.
static int acpi_ec_transaction_unlocked(struct acpi_ec *ec, struct transaction *t)
{
    if (EC_FLAGS_MSI)
        udelay(ACPI_EC_MSI_UDELAY);
    {
        raw_spin_guard_irqsave g(&ec->lock);
        ec->curr = t;
        start_transaction(ec);
        if (t->command == ACPI_EC_COMMAND_QUERY)
            clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
    }
    int ret = ec_poll(ec);
    raw_spin_guard_irqsave g(&ec->lock);
    ec->curr = nullptr;
    return ret;
}

static int acpi_ec_sync_query(struct acpi_ec *ec, u8 *data);

static int acpi_ec_transaction(struct acpi_ec *ec, struct transaction *t)
{
    if (!ec || !t || (t->wlen && !t->wdata) || (t->rlen && !t->rdata))
        return -EINVAL;
    if (t->rdata)
        memset(t->rdata, 0, t->rlen);
    mutex_guard m(&ec->mutex);
    if (test_bit(EC_FLAGS_BLOCKED, &ec->flags))
        return -EINVAL;
    u32 glk = 0;
    if (ec->global_lock &&
        ACPI_FAILURE(acpi_acquire_global_lock(ACPI_EC_GLOBAL_LOCK_TIMEOUT, &glk)))
        return -ENODEV;
    const bool storm = test_bit(EC_FLAGS_GPE_STORM, &ec->flags);
    if (storm)
        acpi_disable_gpe(nullptr, ec->gpe);
    int status = acpi_ec_transaction_unlocked(ec, t);
    // An event that came up meanwhile is fetched now: its GPE may be gone.
    if ((acpi_ec_read_status(ec) & ACPI_EC_FLAG_SCI) &&
        !test_and_set_bit(EC_FLAGS_QUERY_PENDING, &ec->flags))
        acpi_ec_sync_query(ec, nullptr);
    if (storm) {
        msleep(1);
        acpi_enable_gpe(nullptr, ec->gpe);
    } else if (t->irq_count > ec_storm_threshold) {
        pr_info("ACPI : EC: GPE storm detected(%d GPEs), transactions will use polling mode\n",
                t->irq_count);
        set_bit(EC_FLAGS_GPE_STORM, &ec->flags);
    }
    if (ec->global_lock)
        acpi_release_global_lock(glk);
    return status;
}

static int acpi_ec_burst_enable(struct acpi_ec *ec)
{
    u8 d;
    struct transaction t = {.wdata = nullptr, .rdata = &d, .irq_count = 0,
                            .command = ACPI_EC_BURST_ENABLE, .wi = 0, .ri = 0,
                            .wlen = 0, .rlen = 1, .flags = 0};
    return acpi_ec_transaction(ec, &t);
}

static int acpi_ec_burst_disable(struct acpi_ec *ec)
{
    struct transaction t = {.wdata = nullptr, .rdata = nullptr, .irq_count = 0,
                            .command = ACPI_EC_BURST_DISABLE, .wi = 0, .ri = 0,
                            .wlen = 0, .rlen = 0, .flags = 0};
    return (acpi_ec_read_status(ec) & ACPI_EC_FLAG_BURST) ? acpi_ec_transaction(ec, &t) : 0;
}

static int acpi_ec_read(struct acpi_ec *ec, u8 address, u8 *data)
{
    u8 d;
    struct transaction t = {.wdata = &address, .rdata = &d, .irq_count = 0,
                            .command = ACPI_EC_COMMAND_READ, .wi = 0, .ri = 0,
                            .wlen = 1, .rlen = 1, .flags = 0};
    int result = acpi_ec_transaction(ec, &t);
    *data = d;
    return result;
}

static int acpi_ec_write(struct acpi_ec *ec, u8 address, u8 data)
{
    u8 wdata[2] = {address, data};
    struct transaction t = {.wdata = wdata, .rdata = nullptr, .irq_count = 0,
                            .command = ACPI_EC_COMMAND_WRITE, .wi = 0, .ri = 0,
                            .wlen = 2, .rlen = 0, .flags = 0};
    return acpi_ec_transaction(ec, &t);
}

int ec_read(u8 addr, u8 *val)
{
    if (!first_ec)
        return -ENODEV;
    u8 temp = 0;
    int err = acpi_ec_read(first_ec, addr, &temp);
    if (!err)
        *val = temp;
    return err;
}
EXPORT_SYMBOL(ec_read);

int ec_write(u8 addr, u8 val)
{
    if (!first_ec)
        return -ENODEV;
    return acpi_ec_write(first_ec, addr, val);
}
EXPORT_SYMBOL(ec_write);

int ec_transaction(u8 command, const u8 *wdata, unsigned wdata_len, u8 *rdata, unsigned rdata_len)
{
    if (!first_ec)
        return -ENODEV;
    // The counters are bytes.
    if (wdata_len > 0xff || rdata_len > 0xff)
        return -EINVAL;
    struct transaction t = {.wdata = wdata, .rdata = rdata, .irq_count = 0, .command = command,
                            .wi = 0, .ri = 0, .wlen = (u8)wdata_len, .rlen = (u8)rdata_len,
                            .flags = 0};
    return acpi_ec_transaction(first_ec, &t);
}
EXPORT_SYMBOL(ec_transaction);

acpi_handle ec_get_handle(void)
{
    return first_ec ? first_ec->handle : nullptr;
}
EXPORT_SYMBOL(ec_get_handle);

// --- System sleep ----------------------------------------------------------

void acpi_ec_block_transactions(void)
{
    struct acpi_ec *ec = first_ec;
    if (!ec)
        return;
    mutex_guard m(&ec->mutex);
    set_bit(EC_FLAGS_BLOCKED, &ec->flags);
}

static void acpi_ec_clear(struct acpi_ec *ec);

void acpi_ec_unblock_transactions(void)
{
    struct acpi_ec *ec = first_ec;
    if (!ec)
        return;
    mutex_guard m(&ec->mutex);
    clear_bit(EC_FLAGS_BLOCKED, &ec->flags);
    if (EC_FLAGS_CLEAR_ON_RESUME)
        acpi_ec_clear(ec);
}

void acpi_ec_unblock_transactions_early(void)
{
    if (first_ec)
        clear_bit(EC_FLAGS_BLOCKED, &first_ec->flags);
}

// --- Query events -----------------------------------------------------------

int acpi_ec_add_query_handler(struct acpi_ec *ec, u8 query_bit, acpi_handle handle,
                              acpi_ec_query_func func, void *data)
{
    auto *handler = (struct acpi_ec_query_handler *)kzalloc(sizeof(struct acpi_ec_query_handler), GFP_KERNEL);
    if (!handler)
        return -ENOMEM;
    handler->query_bit = query_bit;
    handler->handle = handle;
    handler->func = func;
    handler->data = data;
    mutex_guard m(&ec->mutex);
    list_add(&handler->node, &ec->list);
    return 0;
}
EXPORT_SYMBOL_GPL(acpi_ec_add_query_handler);

void acpi_ec_remove_query_handler(struct acpi_ec *ec, u8 query_bit)
{
    struct acpi_ec_query_handler *handler, *tmp;
    mutex_guard m(&ec->mutex);
    list_for_each_entry_safe(handler, tmp, &ec->list, node) {
        if (query_bit == handler->query_bit) {
            list_del(&handler->node);
            kfree(handler);
        }
    }
}
EXPORT_SYMBOL_GPL(acpi_ec_remove_query_handler);

static void acpi_ec_run(void *cxt)
{
    auto *handler = (struct acpi_ec_query_handler *)cxt;
    if (handler->func)
        handler->func(handler->data);
    else if (handler->handle)
        acpi_evaluate_object(handler->handle, nullptr, nullptr, nullptr);
    kfree(handler);
}

// With ec->mutex held: asks for the event number and queues the first
// handler of that number (a copy: the list may change meanwhile).
static int acpi_ec_sync_query(struct acpi_ec *ec, u8 *data)
{
    u8 value = 0;
    struct transaction t = {.wdata = nullptr, .rdata = &value, .irq_count = 0,
                            .command = ACPI_EC_COMMAND_QUERY, .wi = 0, .ri = 0,
                            .wlen = 0, .rlen = 1, .flags = 0};
    int status = acpi_ec_transaction_unlocked(ec, &t);
    if (status)
        return status;
    if (!value)
        return -ENODATA;
    if (data)
        *data = value;
    struct acpi_ec_query_handler *handler;
    list_for_each_entry(handler, &ec->list, node) {
        if (value != handler->query_bit)
            continue;
        auto *copy = (struct acpi_ec_query_handler *)kmemdup(handler, sizeof(*handler), GFP_KERNEL);
        if (!copy)
            return -ENOMEM;
        if (ACPI_FAILURE(acpi_os_execute(copy->func ? OSL_NOTIFY_HANDLER : OSL_GPE_HANDLER,
                                         acpi_ec_run, copy))) {
            kfree(copy);
            return -ENOMEM;
        }
        return 0;
    }
    return 0;
}

static void acpi_ec_gpe_query(void *ec_cxt)
{
    auto *ec = (struct acpi_ec *)ec_cxt;
    if (!ec)
        return;
    mutex_guard m(&ec->mutex);
    acpi_ec_sync_query(ec, nullptr);
}

u32 acpi_ec_gpe_handler(acpi_handle gpe_device, u32 gpe_number, void *data)
{
    auto *ec = (struct acpi_ec *)data;
    bool wake;
    {
        raw_spin_guard_irqsave g(&ec->lock);
        wake = advance_transaction(ec, true);
    }
    if (wake)
        wake_up(&ec->wait);
    if ((acpi_ec_read_status(ec) & ACPI_EC_FLAG_SCI) &&
        !test_and_set_bit(EC_FLAGS_QUERY_PENDING, &ec->flags)) {
        pr_debug("ACPI : EC: push gpe query to the queue\n");
        // Not queued: a later GPE may try again.
        if (ACPI_FAILURE(acpi_os_execute(OSL_NOTIFY_HANDLER, acpi_ec_gpe_query, ec)))
            clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
    }
    return ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE;
}

// With ec->mutex held.
static void acpi_ec_clear(struct acpi_ec *ec)
{
    int i;
    u8 value = 0;
    for (i = 0; i < ACPI_EC_CLEAR_MAX; i++)
        if (acpi_ec_sync_query(ec, &value) || !value)
            break;
    if (i == ACPI_EC_CLEAR_MAX)
        pr_warn("ACPI : EC: Warning: Maximum of %d stale EC events cleared\n", i);
    else
        pr_info("ACPI : EC: %d stale EC events cleared\n", i);
}

// --- The EC address space ----------------------------------------------------

acpi_status acpi_ec_space_handler(u32 function, acpi_physical_address address, u32 bits,
                                  u64 *value64, void *handler_context, void *region_context)
{
    auto *ec = (struct acpi_ec *)handler_context;
    const u32 bytes = bits / 8;
    // The last byte must be inside the 256 bytes too: the address does not
    // wrap.
    if (address > 0xFF || !value64 || !ec || address + (bytes ? bytes - 1 : 0) > 0xFF)
        return AE_BAD_PARAMETER;
    if (function != ACPI_READ && function != ACPI_WRITE)
        return AE_BAD_PARAMETER;
    const bool burst = EC_FLAGS_MSI || bits > 8;
    if (burst)
        acpi_ec_burst_enable(ec);
    u8 *value = (u8 *)value64;  // low byte first
    int result = 0;
    // A failed byte ends the access: a dead EC is not asked again.
    for (u32 i = 0; i < bytes && !result; i++, address++, value++)
        result = function == ACPI_READ ? acpi_ec_read(ec, (u8)address, value)
                                       : acpi_ec_write(ec, (u8)address, *value);
    if (burst)
        acpi_ec_burst_disable(ec);
    switch (result) {
    case -EINVAL:
        return AE_BAD_PARAMETER;
    case -ENODEV:
        return AE_NOT_FOUND;
    case -ETIME:
        return AE_TIME;
    default:
        return AE_OK;
    }
}

// --- Finding and setting up the EC ----------------------------------------

static struct acpi_ec *make_acpi_ec(void)
{
    auto *ec = (struct acpi_ec *)kzalloc(sizeof(struct acpi_ec), GFP_KERNEL);
    if (!ec)
        return nullptr;
    // Queries wait until the device add has finished.
    ec->flags = 1ul << EC_FLAGS_QUERY_PENDING;
    mutex_init(&ec->mutex);
    init_waitqueue_head(&ec->wait);
    INIT_LIST_HEAD(&ec->list);
    raw_spin_lock_init(&ec->lock);
    return ec;
}

static acpi_status acpi_ec_register_query_methods(acpi_handle handle, u32 level, void *context,
                                                  void **return_value)
{
    auto *ec = (struct acpi_ec *)context;
    char node_name[5];
    struct acpi_buffer buffer = {sizeof(node_name), node_name};
    unsigned int value = 0;
    if (ACPI_SUCCESS(acpi_get_name(handle, ACPI_SINGLE_NAME, &buffer)) &&
        sscanf(node_name, "_Q%x", &value) == 1)
        acpi_ec_add_query_handler(ec, (u8)value, handle, nullptr, nullptr);
    return AE_OK;
}

struct ec_ports {
    unsigned long data_addr, command_addr;
};

// The first I/O resource is the data port, the second the command port.
static acpi_status ec_parse_io_ports(struct acpi_resource *resource, void *context)
{
    auto *io = (struct ec_ports *)context;
    if (resource->type != ACPI_RESOURCE_TYPE_IO)
        return AE_OK;
    if (io->data_addr == 0)
        io->data_addr = resource->data.io.minimum;
    else if (io->command_addr == 0)
        io->command_addr = resource->data.io.minimum;
    else
        return AE_CTRL_TERMINATE;
    return AE_OK;
}

// AE_CTRL_TERMINATE when the device gave its ports and GPE. The record may
// be the boot EC serving AML right now: it changes only when the whole
// description was read.
static acpi_status ec_parse_device(acpi_handle handle, u32 level, void *context, void **retval)
{
    auto *ec = (struct acpi_ec *)context;
    struct ec_ports io = {0, 0};
    acpi_status status = acpi_walk_resources(handle, "_CRS", ec_parse_io_ports, &io);
    if (ACPI_FAILURE(status))
        return status;
    // Without both ports there is nothing to talk to.
    if (!io.data_addr || !io.command_addr)
        return AE_NOT_FOUND;
    unsigned long long gpe = 0, glk = 0;
    status = acpi_evaluate_integer(handle, "_GPE", nullptr, &gpe);
    if (ACPI_FAILURE(status))
        return status;
    acpi_evaluate_integer(handle, "_GLK", nullptr, &glk);
    mutex_guard m(&ec->mutex);
    ec->data_addr = io.data_addr;
    ec->command_addr = io.command_addr;
    ec->gpe = (unsigned long)gpe;
    ec->global_lock = (unsigned long)glk;
    ec->handle = handle;
    return AE_CTRL_TERMINATE;
}

static bool ec_device_has_id(acpi_handle handle, const char *id)
{
    struct acpi_device_info *info;
    if (ACPI_FAILURE(acpi_get_object_info(handle, &info)))
        return false;
    bool found = (info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id.string, id);
    if (info->valid & ACPI_VALID_CID)
        for (u32 i = 0; i < info->compatible_id_list.count && !found; i++)
            found = !strcmp(info->compatible_id_list.ids[i].string, id);
    ACPI_FREE(info);
    return found;
}

struct ec_search {
    struct acpi_ec *ec;
    bool found;
};

static acpi_status ec_find_device(acpi_handle handle, u32 level, void *context, void **retval)
{
    auto *s = (struct ec_search *)context;
    if (!ec_device_has_id(handle, "PNP0C09"))
        return AE_OK;
    // The first EC device decides.
    s->found = ec_parse_device(handle, level, s->ec, retval) == AE_CTRL_TERMINATE;
    return AE_CTRL_TERMINATE;
}

static int ec_install_handlers(struct acpi_ec *ec)
{
    if (test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags))
        return 0;
    if (ACPI_FAILURE(acpi_install_gpe_handler(nullptr, ec->gpe, ACPI_GPE_EDGE_TRIGGERED,
                                              acpi_ec_gpe_handler, ec)))
        return -ENODEV;
    acpi_enable_gpe(nullptr, ec->gpe);
    acpi_status status = acpi_install_address_space_handler(ec->handle, ACPI_ADR_SPACE_EC,
                                                            acpi_ec_space_handler, nullptr, ec);
    if (ACPI_FAILURE(status)) {
        if (status == AE_NOT_FOUND) {
            // The firmware's _REG could not run; the space works all the same.
            pr_err("ACPI : EC: Fail in evaluating the _REG object of EC device. Broken bios is "
                   "suspected.\n");
        } else {
            acpi_disable_gpe(nullptr, ec->gpe);
            acpi_remove_gpe_handler(nullptr, ec->gpe, acpi_ec_gpe_handler);
            return -ENODEV;
        }
    }
    set_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags);
    return 0;
}

static void ec_remove_handlers(struct acpi_ec *ec)
{
    acpi_disable_gpe(nullptr, ec->gpe);
    if (ACPI_FAILURE(acpi_remove_address_space_handler(ec->handle, ACPI_ADR_SPACE_EC,
                                                       acpi_ec_space_handler)))
        pr_err("ACPI : EC: failed to remove space handler\n");
    if (ACPI_FAILURE(acpi_remove_gpe_handler(nullptr, ec->gpe, acpi_ec_gpe_handler)))
        pr_err("ACPI : EC: failed to remove gpe handler\n");
    clear_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags);
    // Queries queued by its GPE run before the record goes.
    acpi_os_wait_events_complete();
}

// What the device add took: query handlers, ports, the record.
static void ec_release(struct acpi_device *device, struct acpi_ec *ec)
{
    {
        mutex_guard m(&ec->mutex);
        struct acpi_ec_query_handler *handler, *tmp;
        list_for_each_entry_safe(handler, tmp, &ec->list, node) {
            list_del(&handler->node);
            kfree(handler);
        }
    }
    // Only ports it got: another driver's stay with it.
    if (ec->data_region)
        release_region(ec->data_addr, 1);
    if (ec->command_region)
        release_region(ec->command_addr, 1);
    device->driver_data = nullptr;
    if (ec == first_ec)
        first_ec = nullptr;
    kfree(ec);
}

static int acpi_ec_add(struct acpi_device *device)
{
    strcpy(device->pnp.device_name, ACPI_EC_DEVICE_NAME);
    strcpy(device->pnp.device_class, ACPI_EC_CLASS);
    struct acpi_ec *ec;
    bool was_boot = false;
    if (boot_ec && (boot_ec->handle == device->handle || boot_ec->handle == ACPI_ROOT_OBJECT)) {
        ec = boot_ec;
        boot_ec = nullptr;
        was_boot = true;
    } else {
        ec = make_acpi_ec();
        if (!ec)
            return -ENOMEM;
    }
    if (ec_parse_device(device->handle, 0, ec, nullptr) != AE_CTRL_TERMINATE) {
        // A boot EC still serving as first_ec stays: AML may be using it.
        if (ec != first_ec)
            kfree(ec);
        else if (was_boot)
            boot_ec = ec;
        return -EINVAL;
    }
    acpi_walk_namespace(ACPI_TYPE_METHOD, ec->handle, 1, acpi_ec_register_query_methods, nullptr,
                        ec, nullptr);
    if (!first_ec)
        first_ec = ec;
    device->driver_data = ec;
    ec->data_region = request_region(ec->data_addr, 1, "EC data") != nullptr;
    WARN(!ec->data_region, "Could not request EC data io port 0x%lx", ec->data_addr);
    ec->command_region = request_region(ec->command_addr, 1, "EC cmd") != nullptr;
    WARN(!ec->command_region, "Could not request EC cmd io port 0x%lx", ec->command_addr);
    pr_info("ACPI : EC: GPE = 0x%lx, I/O: command/status = 0x%lx, data = 0x%lx\n", ec->gpe,
            ec->command_addr, ec->data_addr);
    int ret = ec_install_handlers(ec);
    if (ret) {
        // The driver will not be bound: nothing would ever free it.
        ec_release(device, ec);
        return ret;
    }
    clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
    if (EC_FLAGS_CLEAR_ON_RESUME) {
        mutex_guard m(&ec->mutex);
        acpi_ec_clear(ec);
    }
    return ret;
}

static int acpi_ec_remove(struct acpi_device *device)
{
    if (!device)
        return -EINVAL;
    auto *ec = (struct acpi_ec *)device->driver_data;
    if (!ec)
        return -EINVAL;
    ec_remove_handlers(ec);
    ec_release(device, ec);
    return 0;
}

// --- Boot EC -----------------------------------------------------------------

static int ec_flag_msi(const struct dmi_system_id *id)
{
    pr_debug("ACPI : EC: Detected MSI hardware, enabling workarounds.\n");
    EC_FLAGS_MSI = 1;
    EC_FLAGS_VALIDATE_ECDT = 1;
    return 0;
}

static int ec_validate_ecdt(const struct dmi_system_id *id)
{
    EC_FLAGS_VALIDATE_ECDT = 1;
    return 0;
}

static int ec_skip_dsdt_scan(const struct dmi_system_id *id)
{
    EC_FLAGS_SKIP_DSDT_SCAN = 1;
    return 0;
}

static int ec_enlarge_storm_threshold(const struct dmi_system_id *id)
{
    pr_debug("ACPI : EC: Setting the EC GPE storm threshold to 20\n");
    ec_storm_threshold = 20;
    return 0;
}

static int ec_clear_on_resume(const struct dmi_system_id *id)
{
    pr_debug("ACPI : EC: Detected system needing EC poll on resume.\n");
    EC_FLAGS_CLEAR_ON_RESUME = 1;
    return 0;
}

#define EC_DMI(cb, name, ...) {cb, name, {__VA_ARGS__}, nullptr}
extern const struct dmi_system_id ec_dmi_table[] = {
    EC_DMI(ec_skip_dsdt_scan, "Compal JFL92", DMI_MATCH(DMI_BIOS_VENDOR, "COMPAL"),
           DMI_MATCH(DMI_BOARD_NAME, "JFL92")),
    EC_DMI(ec_flag_msi, "MSI hardware", DMI_MATCH(DMI_BIOS_VENDOR, "Micro-Star")),
    EC_DMI(ec_flag_msi, "MSI hardware", DMI_MATCH(DMI_SYS_VENDOR, "Micro-Star")),
    EC_DMI(ec_flag_msi, "MSI hardware", DMI_MATCH(DMI_CHASSIS_VENDOR, "MICRO-Star")),
    EC_DMI(ec_flag_msi, "MSI hardware", DMI_MATCH(DMI_CHASSIS_VENDOR, "MICRO-STAR")),
    EC_DMI(ec_flag_msi, "Quanta hardware", DMI_MATCH(DMI_SYS_VENDOR, "Quanta"),
           DMI_MATCH(DMI_PRODUCT_NAME, "TW8/SW8/DW8")),
    EC_DMI(ec_flag_msi, "Quanta hardware", DMI_MATCH(DMI_SYS_VENDOR, "Quanta"),
           DMI_MATCH(DMI_PRODUCT_NAME, "TW9/SW9")),
    EC_DMI(ec_validate_ecdt, "ASUS hardware", DMI_MATCH(DMI_BIOS_VENDOR, "ASUS")),
    EC_DMI(ec_validate_ecdt, "ASUS hardware", DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer Inc.")),
    EC_DMI(ec_validate_ecdt, "ASUS hardware", DMI_MATCH(DMI_SYS_VENDOR, "ASUSTek Computer Inc."),
           DMI_MATCH(DMI_PRODUCT_NAME, "L4R")),
    EC_DMI(ec_enlarge_storm_threshold, "CLEVO hardware", DMI_MATCH(DMI_SYS_VENDOR, "CLEVO Co."),
           DMI_MATCH(DMI_PRODUCT_NAME, "M720T/M730T")),
    EC_DMI(ec_skip_dsdt_scan, "HP Folio 13", DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"),
           DMI_MATCH(DMI_PRODUCT_NAME, "HP Folio 13")),
    EC_DMI(ec_clear_on_resume, "Samsung hardware",
           DMI_MATCH(DMI_SYS_VENDOR, "SAMSUNG ELECTRONICS CO., LTD.")),
    {},
};

static void ec_drop_boot_ec(void)
{
    kfree(boot_ec);
    boot_ec = nullptr;
}

int acpi_ec_probe_ecdt_table(const struct acpi_table_ecdt *ecdt)
{
    boot_ec = make_acpi_ec();
    if (!boot_ec)
        return -ENOMEM;
    dmi_check_system(ec_dmi_table);
    // A table too short for its own path is no description.
    if (ecdt && ecdt->header.length < sizeof(struct acpi_table_ecdt))
        ecdt = nullptr;
    struct acpi_ec *saved_ec = nullptr;
    if (ecdt) {
        pr_info("ACPI : EC: EC description table is found, configuring boot EC\n");
        boot_ec->command_addr = (unsigned long)ecdt->control.address;
        boot_ec->data_addr = (unsigned long)ecdt->data.address;
        boot_ec->gpe = ecdt->gpe;
        boot_ec->handle = ACPI_ROOT_OBJECT;
        // The path is read within the table only.
        char path[64];
        size_t room = ecdt->header.length - offsetof(struct acpi_table_ecdt, id);
        size_t n = strnlen(ecdt->id, room < sizeof(path) ? room : sizeof(path));
        if (n < sizeof(path) && n < room) {
            memcpy(path, ecdt->id, n + 1);
            acpi_handle h;
            if (ACPI_SUCCESS(acpi_get_handle(nullptr, path, &h)))
                boot_ec->handle = h;
        }
        if (!EC_FLAGS_VALIDATE_ECDT)
            goto install;
        saved_ec = (struct acpi_ec *)kmemdup(boot_ec, sizeof(struct acpi_ec), GFP_KERNEL);
        if (!saved_ec)
            return -ENOMEM;
    }
    if (EC_FLAGS_SKIP_DSDT_SCAN) {
        kfree(saved_ec);
        return -ENODEV;
    }
    {
        struct ec_search s = {boot_ec, false};
        acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, ec_find_device,
                            nullptr, &s, nullptr);
        if (!s.found || !boot_ec->handle) {
            kfree(saved_ec);
            goto error;
        }
    }
    if (saved_ec) {
        if (saved_ec->gpe != boot_ec->gpe || saved_ec->handle != boot_ec->handle ||
            saved_ec->command_addr != boot_ec->command_addr ||
            saved_ec->data_addr != boot_ec->data_addr)
            pr_info("ACPI : EC: ASUSTek keeps feeding us with broken ECDT tables, which are very "
                    "hard to workaround. Trying to use DSDT EC info instead. Please report this "
                    "table with the machine's firmware identity to the kernel's maintainers.\n");
        kfree(saved_ec);
        saved_ec = nullptr;
    } else {
        // Without a table the early EC is a quirk of one vendor's firmware.
        if (!dmi_name_in_vendors("ASUS") || !acpi_has_method(boot_ec->handle, "_INI"))
            return -ENODEV;
    }
install:
    if (!ec_install_handlers(boot_ec)) {
        first_ec = boot_ec;
        return 0;
    }
error:
    ec_drop_boot_ec();
    return -ENODEV;
}

int __init acpi_ec_ecdt_probe(void)
{
    struct acpi_table_header *t = nullptr;
    acpi_size len = 0;
    if (ACPI_FAILURE(acpi_get_table_with_size(ACPI_SIG_ECDT, 1, &t, &len)))
        t = nullptr;
    // The probe copies what it keeps.
    int ret = acpi_ec_probe_ecdt_table((const struct acpi_table_ecdt *)t);
    if (t)
        acpi_os_unmap_memory(t, len);
    return ret;
}

int __init acpi_boot_ec_enable(void)
{
    // A record that neither the ECDT nor the namespace filled in has no EC.
    if (!boot_ec || !boot_ec->handle || test_bit(EC_FLAGS_HANDLERS_INSTALLED, &boot_ec->flags))
        return 0;
    if (ec_install_handlers(boot_ec))
        return -EFAULT;
    first_ec = boot_ec;
    return 0;
}

static const struct acpi_device_id ec_device_ids[] = {
    {"PNP0C09", 0},
    {"", 0},
};

static struct acpi_driver acpi_ec_driver = {
    .name = "ec",
    .class_name = ACPI_EC_CLASS,
    .ids = ec_device_ids,
    .flags = 0,
    .ops = {.add = acpi_ec_add, .remove = acpi_ec_remove, .notify = nullptr},
    .drv = {},
    .owner = nullptr,
};

int __init acpi_ec_init(void)
{
    if (acpi_bus_register_driver(&acpi_ec_driver) < 0)
        return -ENODEV;
    return 0;
}

}  // extern "C"
