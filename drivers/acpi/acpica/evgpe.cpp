// The kit's general-purpose events of the FADT's two GPE blocks: enabling
// with a reference count, wake masks, handlers installed by drivers, the
// _Lxx/_Exx methods under \_GPE, and the detection and dispatch in the SCI
// path (methods run later on the general ACPI queue).
#include <acpi/acpi.h>
#include <acpi/achware.h>
#include <acpi/acpixf.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/types.h>
#include "hw_internal.h"

extern "C" {
u32 acpi_current_gpe_count;
}

namespace {

enum class gpe_dispatch : u8 { none, handler, method };

struct gpe_event_info {
    acpi_gpe_handler handler;
    void *context;
    acpi_handle method;  // its _Lxx or _Exx under \_GPE, or NULL
    gpe_dispatch dispatch;
    u8 level;           // of the dispatch in force: cleared after it ran
    u8 method_level;    // _Lxx rather than _Exx
    u8 can_wake;
    u8 runtime_count;   // enable references
};

// One status/enable register pair of eight GPEs.
struct gpe_register_info {
    struct acpi_generic_address status_address;
    struct acpi_generic_address enable_address;
    u32 base_gpe_number;
    u8 enable_for_run;
    u8 enable_for_wake;
    u8 masked;  // held off while being handled, whatever the references say
};

struct gpe_block {
    gpe_register_info *registers;
    gpe_event_info *events;
    u32 register_count;
    u32 block_base_number;
};

// Guards the event and register records and every enable-register write;
// the SCI path takes it with interrupts off.
DEFINE_RAW_SPINLOCK(gpe_lock);
gpe_block blocks[2];
// Set once start-up enabled the method GPEs: a method found later (a table
// loaded at run time) is enabled as it is matched.
bool all_gpes_initialized;

gpe_event_info *gpe_lookup(u32 gpe_number, gpe_register_info **reg = nullptr)
{
    for (gpe_block &b : blocks) {
        if (!b.events || gpe_number < b.block_base_number)
            continue;
        u32 i = gpe_number - b.block_base_number;
        if (i >= b.register_count * 8)
            continue;
        if (reg)
            *reg = &b.registers[i / 8];
        return &b.events[i];
    }
    return nullptr;
}

// The FADT's blocks have no device: a GPE of another block is none of ours.
gpe_event_info *gpe_lookup_on(acpi_handle gpe_device, u32 gpe_number,
                              gpe_register_info **reg = nullptr)
{
    return gpe_device ? nullptr : gpe_lookup(gpe_number, reg);
}

u8 bit_of(u32 gpe_number, const gpe_register_info *reg)
{
    return (u8)(1u << (gpe_number - reg->base_gpe_number));
}

// The run-time enables less the GPEs being handled.
acpi_status write_run_enable(gpe_register_info *reg)
{
    return acpi_write(reg->enable_for_run & ~reg->masked, &reg->enable_address);
}

acpi_status create_block(gpe_block &b, const struct acpi_generic_address &gas, u8 length,
                         u32 base)
{
    if (!gas.address || length < 2)
        return AE_OK;
    u32 count = length / 2;
    b.registers = (gpe_register_info *)kcalloc(count, sizeof(gpe_register_info), GFP_KERNEL);
    b.events = (gpe_event_info *)kcalloc(count * 8, sizeof(gpe_event_info), GFP_KERNEL);
    if (!b.registers || !b.events) {
        kfree(b.registers);
        kfree(b.events);
        b.registers = nullptr;
        b.events = nullptr;
        return AE_NO_MEMORY;
    }
    b.register_count = count;
    b.block_base_number = base;
    for (u32 i = 0; i < count; i++) {
        gpe_register_info &r = b.registers[i];
        r.base_gpe_number = base + i * 8;
        r.status_address = gas;
        r.status_address.bit_width = 8;
        r.status_address.address = gas.address + i;
        r.enable_address = r.status_address;
        r.enable_address.address = gas.address + count + i;
        // Nothing may fire before someone asks for it.
        acpi_write(0, &r.enable_address);
        acpi_write(0xff, &r.status_address);
    }
    acpi_current_gpe_count += count * 8;
    return AE_OK;
}

// Under gpe_lock.
acpi_status enable_locked(u32 gpe_number)
{
    gpe_register_info *reg;
    gpe_event_info *ev = gpe_lookup(gpe_number, &reg);
    if (!ev)
        return AE_BAD_PARAMETER;
    if (ev->runtime_count == 0xff)
        return AE_LIMIT;
    if (ev->runtime_count++)
        return AE_OK;
    reg->enable_for_run |= bit_of(gpe_number, reg);
    return write_run_enable(reg);
}

// Under gpe_lock; holds the GPE off without touching its references.
// Held off for a method in flight, it stays off whatever else is enabled
// meanwhile; for a handler, until its register is written again.
void mask_locked(u32 gpe_number, bool hold)
{
    gpe_register_info *reg;
    if (gpe_lookup(gpe_number, &reg)) {
        u8 bit = bit_of(gpe_number, reg);
        if (hold)
            reg->masked |= bit;
        acpi_write((reg->enable_for_run & ~reg->masked) & ~bit, &reg->enable_address);
    }
}

// Under gpe_lock; the GPE's own enable bit as its references say.
void unmask_locked(u32 gpe_number)
{
    gpe_register_info *reg;
    if (gpe_lookup(gpe_number, &reg)) {
        reg->masked &= ~bit_of(gpe_number, reg);
        write_run_enable(reg);
    }
}

acpi_status clear_locked(u32 gpe_number)
{
    gpe_register_info *reg;
    if (!gpe_lookup(gpe_number, &reg))
        return AE_BAD_PARAMETER;
    return acpi_write(bit_of(gpe_number, reg), &reg->status_address);
}

// The deferred half of a method GPE, on the general ACPI queue: a level
// GPE runs its method, then is cleared and enabled again; an edge GPE was
// cleared before its method was queued and is enabled again after it.
void run_gpe_method(void *context)
{
    u32 gpe_number = (u32)(uintptr_t)context;
    acpi_handle method = nullptr;
    {
        raw_spin_guard_irqsave g(&gpe_lock);
        gpe_event_info *e = gpe_lookup(gpe_number);
        if (!e)
            return;
        // A handler installed meanwhile serves the next event.
        if (e->dispatch == gpe_dispatch::method)
            method = e->method;
    }
    acpi_status st = method ? acpi_evaluate_object(method, nullptr, nullptr, nullptr) : AE_OK;
    raw_spin_guard_irqsave g(&gpe_lock);
    gpe_register_info *reg;
    gpe_event_info *e = gpe_lookup(gpe_number, &reg);
    if (ACPI_FAILURE(st)) {
        // The interpreter stopped the method (a loop, a fault): run again it
        // would fail again, and a level source it did not quiet would fire
        // forever. The event stays off until it is enabled anew.
        pr_err("ACPI: GPE %02X method failed (%s), disabling event\n", gpe_number,
               acpi_format_exception(st));
        e->runtime_count = 0;
        reg->enable_for_run &= ~bit_of(gpe_number, reg);
        reg->masked &= ~bit_of(gpe_number, reg);
        write_run_enable(reg);
        clear_locked(gpe_number);
        return;
    }
    if (e->level)
        clear_locked(gpe_number);
    unmask_locked(gpe_number);
}

u32 dispatch(u32 gpe_number)
{
    acpi_ev_report_event(ACPI_EVENT_TYPE_GPE, gpe_number);
    gpe_event_info ev;
    {
        raw_spin_guard_irqsave g(&gpe_lock);
        gpe_event_info *e = gpe_lookup(gpe_number);
        if (!e)
            return ACPI_INTERRUPT_NOT_HANDLED;
        // Masked while it is handled; an edge is cleared at once, a level
        // only when its source is quiet again.
        mask_locked(gpe_number, e->dispatch == gpe_dispatch::method);
        if (!e->level)
            clear_locked(gpe_number);
        ev = *e;
    }
    switch (ev.dispatch) {
    case gpe_dispatch::handler: {
        u32 r = ev.handler(nullptr, gpe_number, ev.context);
        if (r & ACPI_REENABLE_GPE) {
            raw_spin_guard_irqsave g(&gpe_lock);
            if (ev.level)
                clear_locked(gpe_number);
            unmask_locked(gpe_number);
        }
        return ACPI_INTERRUPT_HANDLED;
    }
    case gpe_dispatch::method:
        // Methods may sleep: they run on the general queue, the GPE held
        // off until they are done.
        if (ACPI_FAILURE(acpi_os_execute(OSL_GPE_HANDLER, run_gpe_method,
                                         (void *)(uintptr_t)gpe_number)))
            pr_err("ACPI: Unable to queue handler for GPE %02X - event disabled\n", gpe_number);
        return ACPI_INTERRUPT_HANDLED;
    case gpe_dispatch::none:
        break;
    }
    pr_err("ACPI: No handler or method for GPE %02X, disabling event\n", gpe_number);
    // Masked stays masked: an event nobody serves would fire forever.
    return ACPI_INTERRUPT_HANDLED;
}

enum class enable_mask : u8 { none, run, wake };

// Every enable register at once; with none the status bits are cleared too.
void write_all_enables(enable_mask which)
{
    raw_spin_guard_irqsave g(&gpe_lock);
    for (gpe_block &b : blocks)
        for (u32 i = 0; i < b.register_count; i++) {
            gpe_register_info &r = b.registers[i];
            switch (which) {
            case enable_mask::none:
                acpi_write(0, &r.enable_address);
                acpi_write(0xff, &r.status_address);
                break;
            case enable_mask::run:
                write_run_enable(&r);
                break;
            case enable_mask::wake:
                acpi_write(r.enable_for_wake, &r.enable_address);
                break;
            }
        }
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One method under \_GPE: _Lxx (level) or _Exx (edge) for GPE xx, upper-case
// hexadecimal. The first method found for a GPE keeps it.
acpi_status match_gpe_method(acpi_handle method, u32, void *, void **)
{
    char name[ACPI_NAME_SIZE + 1];
    struct acpi_buffer buf = {sizeof(name), name};
    if (ACPI_FAILURE(acpi_get_name(method, ACPI_SINGLE_NAME, &buf)))
        return AE_OK;
    if (name[0] != '_' || (name[1] != 'L' && name[1] != 'E'))
        return AE_OK;
    int hi = hex_digit(name[2]), lo = hex_digit(name[3]);
    if (hi < 0 || lo < 0)
        return AE_OK;
    u32 gpe_number = (u32)(hi << 4 | lo);
    raw_spin_guard_irqsave g(&gpe_lock);
    gpe_event_info *ev = gpe_lookup(gpe_number);
    if (!ev) {
        pr_info("ACPI: GPE method [%4.4s] names no GPE of the blocks, ignored\n", name);
        return AE_OK;
    }
    if (ev->method)
        return AE_OK;
    ev->method = method;
    ev->method_level = name[1] == 'L';
    if (ev->dispatch == gpe_dispatch::none) {
        ev->dispatch = gpe_dispatch::method;
        ev->level = ev->method_level;
        if (all_gpes_initialized && !ev->can_wake && !ev->runtime_count)
            enable_locked(gpe_number);
    }
    return AE_OK;
}

bool have_blocks()
{
    return blocks[0].events || blocks[1].events;
}

}  // namespace

extern "C" {

acpi_status acpi_ev_update_gpes(void)
{
    acpi_handle gpe_scope;
    if (!have_blocks() || ACPI_FAILURE(acpi_get_handle(nullptr, "\\_GPE", &gpe_scope)))
        return AE_OK;
    return acpi_walk_namespace(ACPI_TYPE_METHOD, gpe_scope, 1, match_gpe_method, nullptr, nullptr,
                               nullptr);
}

void acpi_ev_delete_gpe_blocks(void)
{
    raw_spin_guard_irqsave g(&gpe_lock);
    for (gpe_block &b : blocks) {
        kfree(b.registers);
        kfree(b.events);
        b = {};
    }
    acpi_current_gpe_count = 0;
    all_gpes_initialized = false;
}

acpi_status acpi_ev_gpe_initialize(void)
{
    const struct acpi_table_fadt &f = acpi_gbl_FADT;
    u32 gpe0_count = f.gpe0_block_length / 2 * 8;
    acpi_status st = create_block(blocks[0], f.xgpe0_block, f.gpe0_block_length, 0);
    if (ACPI_FAILURE(st))
        return st;
    if (f.xgpe1_block.address && f.gpe1_block_length) {
        // The second block must begin past the first.
        if (f.xgpe0_block.address && f.gpe1_base < gpe0_count) {
            pr_err("ACPI: GPE0 block (GPE 0 to %u) overlaps the GPE1 block (GPE %u to %u), "
                   "ignoring GPE1\n", gpe0_count - 1, f.gpe1_base,
                   f.gpe1_base + f.gpe1_block_length / 2 * 8 - 1);
        } else {
            st = create_block(blocks[1], f.xgpe1_block, f.gpe1_block_length, f.gpe1_base);
        }
    }
    if (ACPI_SUCCESS(st))
        acpi_ev_update_gpes();
    return st;
}

u32 acpi_ev_gpe_detect(void)
{
    u32 handled = ACPI_INTERRUPT_NOT_HANDLED;
    for (gpe_block &b : blocks) {
        for (u32 i = 0; i < b.register_count; i++) {
            gpe_register_info &r = b.registers[i];
            u64 status = 0, enable = 0;
            {
                raw_spin_guard_irqsave g(&gpe_lock);
                if (ACPI_FAILURE(acpi_read(&status, &r.status_address)) ||
                    ACPI_FAILURE(acpi_read(&enable, &r.enable_address)))
                    continue;
            }
            u8 pending = (u8)(status & enable);
            for (u32 bit = 0; bit < 8; bit++)
                if (pending & (1u << bit))
                    handled |= dispatch(r.base_gpe_number + bit);
        }
    }
    return handled;
}

acpi_status acpi_hw_clear_gpe_status(void)
{
    raw_spin_guard_irqsave g(&gpe_lock);
    for (gpe_block &b : blocks)
        for (u32 i = 0; i < b.register_count; i++)
            acpi_write(0xff, &b.registers[i].status_address);
    return AE_OK;
}

acpi_status acpi_install_gpe_handler(acpi_handle gpe_device, u32 gpe_number, u32 type,
                                     acpi_gpe_handler address, void *context)
{
    if (!address || type > ACPI_GPE_LEVEL_TRIGGERED)
        return AE_BAD_PARAMETER;
    raw_spin_guard_irqsave g(&gpe_lock);
    gpe_event_info *ev = gpe_lookup_on(gpe_device, gpe_number);
    if (!ev)
        return AE_BAD_PARAMETER;
    if (ev->dispatch == gpe_dispatch::handler)
        return AE_ALREADY_EXISTS;
    ev->handler = address;
    ev->context = context;
    ev->level = (u8)type;
    ev->dispatch = gpe_dispatch::handler;
    return AE_OK;
}

acpi_status acpi_remove_gpe_handler(acpi_handle gpe_device, u32 gpe_number,
                                    acpi_gpe_handler address)
{
    if (!address)
        return AE_BAD_PARAMETER;
    raw_spin_guard_irqsave g(&gpe_lock);
    gpe_event_info *ev = gpe_lookup_on(gpe_device, gpe_number);
    if (!ev)
        return AE_BAD_PARAMETER;
    if (ev->dispatch != gpe_dispatch::handler)
        return AE_NOT_EXIST;
    if (ev->handler != address)
        return AE_BAD_PARAMETER;
    ev->handler = nullptr;
    ev->context = nullptr;
    ev->dispatch = ev->method ? gpe_dispatch::method : gpe_dispatch::none;
    ev->level = ev->method_level;
    return AE_OK;
}

acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 gpe_number)
{
    raw_spin_guard_irqsave g(&gpe_lock);
    gpe_event_info *ev = gpe_lookup_on(gpe_device, gpe_number);
    if (!ev)
        return AE_BAD_PARAMETER;
    // An event nobody serves stays off.
    if (ev->dispatch == gpe_dispatch::none)
        return AE_NO_HANDLER;
    return enable_locked(gpe_number);
}

acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 gpe_number)
{
    raw_spin_guard_irqsave g(&gpe_lock);
    gpe_register_info *reg;
    gpe_event_info *ev = gpe_lookup_on(gpe_device, gpe_number, &reg);
    if (!ev)
        return AE_BAD_PARAMETER;
    if (!ev->runtime_count)
        return AE_LIMIT;
    if (--ev->runtime_count)
        return AE_OK;
    reg->enable_for_run &= ~bit_of(gpe_number, reg);
    return write_run_enable(reg);
}

acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 gpe_number)
{
    if (gpe_device)
        return AE_BAD_PARAMETER;
    raw_spin_guard_irqsave g(&gpe_lock);
    return clear_locked(gpe_number);
}

acpi_status acpi_get_gpe_status(acpi_handle gpe_device, u32 gpe_number,
                                acpi_event_status *event_status)
{
    if (!event_status)
        return AE_BAD_PARAMETER;
    raw_spin_guard_irqsave g(&gpe_lock);
    gpe_register_info *reg;
    gpe_event_info *ev = gpe_lookup_on(gpe_device, gpe_number, &reg);
    if (!ev)
        return AE_BAD_PARAMETER;
    u8 bit = bit_of(gpe_number, reg);
    acpi_event_status s = 0;
    if (reg->enable_for_run & bit)
        s |= ACPI_EVENT_FLAG_ENABLED;
    if (reg->enable_for_wake & bit)
        s |= ACPI_EVENT_FLAG_WAKE_ENABLED;
    if (ev->dispatch != gpe_dispatch::none)
        s |= ACPI_EVENT_FLAG_HAS_HANDLER;
    u64 status = 0;
    acpi_status st = acpi_read(&status, &reg->status_address);
    if (ACPI_FAILURE(st))
        return st;
    if (status & bit)
        s |= ACPI_EVENT_FLAG_SET;
    *event_status = s;
    return AE_OK;
}

acpi_status acpi_get_gpe_device(u32 index, acpi_handle *gpe_device)
{
    if (!gpe_device)
        return AE_BAD_PARAMETER;
    if (index >= acpi_current_gpe_count)
        return AE_NOT_EXIST;
    // The FADT's blocks have no namespace device.
    *gpe_device = nullptr;
    return AE_OK;
}

acpi_status acpi_setup_gpe_for_wake(acpi_handle wake_device, acpi_handle gpe_device,
                                    u32 gpe_number)
{
    if (!wake_device || gpe_device)
        return AE_BAD_PARAMETER;
    raw_spin_guard_irqsave g(&gpe_lock);
    gpe_event_info *ev = gpe_lookup(gpe_number);
    if (!ev)
        return AE_BAD_PARAMETER;
    ev->can_wake = 1;
    return AE_OK;
}

acpi_status acpi_set_gpe_wake_mask(acpi_handle gpe_device, u32 gpe_number, u8 action)
{
    raw_spin_guard_irqsave g(&gpe_lock);
    gpe_register_info *reg;
    gpe_event_info *ev = gpe_lookup_on(gpe_device, gpe_number, &reg);
    if (!ev)
        return AE_BAD_PARAMETER;
    if (!ev->can_wake)
        return AE_TYPE;
    u8 bit = bit_of(gpe_number, reg);
    switch (action) {
    case ACPI_GPE_ENABLE:
        reg->enable_for_wake |= bit;
        return AE_OK;
    case ACPI_GPE_DISABLE:
        reg->enable_for_wake &= (u8)~bit;
        return AE_OK;
    default:
        return AE_BAD_PARAMETER;
    }
}

acpi_status acpi_update_all_gpes(void)
{
    // GPEs with a method that do not wake the machine run from start-up on.
    raw_spin_guard_irqsave g(&gpe_lock);
    if (all_gpes_initialized)
        return AE_OK;
    all_gpes_initialized = true;
    for (gpe_block &b : blocks)
        for (u32 i = 0; i < b.register_count * 8; i++) {
            gpe_event_info &ev = b.events[i];
            if (ev.dispatch == gpe_dispatch::method && !ev.can_wake && !ev.runtime_count)
                enable_locked(b.block_base_number + i);
        }
    return AE_OK;
}

acpi_status acpi_disable_all_gpes(void)
{
    write_all_enables(enable_mask::none);
    return AE_OK;
}

acpi_status acpi_enable_all_runtime_gpes(void)
{
    write_all_enables(enable_mask::run);
    return AE_OK;
}

acpi_status acpi_enable_all_wakeup_gpes(void)
{
    write_all_enables(enable_mask::wake);
    return AE_OK;
}

}  // extern "C"
