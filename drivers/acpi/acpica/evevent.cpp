// The kit's SCI handler and its fixed events (PM timer, global lock, power
// and sleep buttons, real-time clock), with the global event handler that
// sees every dispatched event.
#include <acpi/acpi.h>
#include <acpi/achware.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include "hw_internal.h"

using namespace acpi_hw;

namespace {

// Routes fixed hardware events from the interrupt to the one handler installed for each. The
// interrupt entry polls the PM1 registers, and each event both raised and enabled is reported to
// the global handler, acknowledged, then passed to its slot in fixed_handlers. Installing fills
// the slot and then enables the event; removing disables it and then empties the slot. Slots and
// the global handler are read and written under event_lock, but handlers are called after it is
// dropped. Initialization comes first, as it turns every event off.
struct fixed_event_info {
    // The two ids name single bits for the bit-register calls; the masks below pick the same bits
    // out of whole PM1 register reads.
    u8 status_bit_id;
    u8 enable_bit_id;
    u16 status_mask;
    u16 enable_mask;
    const char *name;
};

// Indexed by the ACPI_EVENT_ numbers.
constexpr fixed_event_info fixed_events[ACPI_NUM_FIXED_EVENTS] = {
    { ACPI_BITREG_TIMER_STATUS, ACPI_BITREG_TIMER_ENABLE, ACPI_BITMASK_TIMER_STATUS,
      ACPI_BITMASK_TIMER_STATUS, "PM_Timer" },
    { ACPI_BITREG_GLOBAL_LOCK_STATUS, ACPI_BITREG_GLOBAL_LOCK_ENABLE,
      ACPI_BITMASK_GLOBAL_LOCK_STATUS, ACPI_BITMASK_GLOBAL_LOCK_STATUS, "GlobalLock" },
    { ACPI_BITREG_POWER_BUTTON_STATUS, ACPI_BITREG_POWER_BUTTON_ENABLE,
      ACPI_BITMASK_POWER_BUTTON_STATUS, ACPI_BITMASK_POWER_BUTTON_STATUS, "PowerButton" },
    { ACPI_BITREG_SLEEP_BUTTON_STATUS, ACPI_BITREG_SLEEP_BUTTON_ENABLE,
      ACPI_BITMASK_SLEEP_BUTTON_STATUS, ACPI_BITMASK_SLEEP_BUTTON_STATUS, "SleepButton" },
    { ACPI_BITREG_RT_CLOCK_STATUS, ACPI_BITREG_RT_CLOCK_ENABLE, ACPI_BITMASK_RT_CLOCK_STATUS,
      ACPI_BITMASK_RT_CLOCK_STATUS, "RealTimeClock" },
};

struct fixed_event_handler {
    acpi_event_handler handler;
    void *context;
};

// Guards the handler slots and the global handler; raw, as the SCI thread
// reads them with interrupts off.
DEFINE_RAW_SPINLOCK(event_lock);
// A null handler marks a free slot.
fixed_event_handler fixed_handlers[ACPI_NUM_FIXED_EVENTS];
acpi_gbl_event_handler global_handler;
void *global_context;
// Set only after both the fixed and the general purpose events came up, so a failed start is tried
// again by the next call.
bool events_initialized;

acpi_status fixed_event_initialize()
{
    // Every fixed event starts disabled; a handler enables its own.
    for (u32 i = 0; i < ACPI_NUM_FIXED_EVENTS; i++) {
        acpi_status st = acpi_write_bit_register(fixed_events[i].enable_bit_id, 0);
        if (ACPI_FAILURE(st))
            return st;
    }
    return AE_OK;
}

u32 fixed_event_dispatch(u32 event)
{
    acpi_ev_report_event(ACPI_EVENT_TYPE_FIXED, event);
    // Clear first: a press during the handler is a new event.
    acpi_write_bit_register(fixed_events[event].status_bit_id, 1);
    // A copy, so the handler runs without event_lock and may itself call functions here that take
    // it.
    fixed_event_handler h;
    {
        raw_spin_guard_irqsave g(&event_lock);
        h = fixed_handlers[event];
    }
    if (!h.handler) {
        // With nobody to serve it, an event left enabled could keep raising the interrupt.
        acpi_write_bit_register(fixed_events[event].enable_bit_id, 0);
        pr_err("ACPI: No installed handler for fixed event - %s (%u), disabling\n",
               fixed_events[event].name, event);
        return ACPI_INTERRUPT_NOT_HANDLED;
    }
    return h.handler(h.context);
}

// Sets the event's enable bit and reads it back: a bit hard-wired to its
// other value means the event does not exist.
acpi_status set_event_enable(u32 event, u32 on)
{
    // ACPI_EVENT_MAX is the last valid index, so 0 to 4 pass and 5 is refused before the table is
    // read.
    if (event > ACPI_EVENT_MAX)
        return AE_BAD_PARAMETER;
    acpi_status st = acpi_write_bit_register(fixed_events[event].enable_bit_id, on);
    if (ACPI_FAILURE(st))
        return st;
    u32 v = 0;
    st = acpi_read_bit_register(fixed_events[event].enable_bit_id, &v);
    if (ACPI_FAILURE(st))
        return st;
    if (v != on) {
        pr_err("ACPI: Could not %s %s event\n", on ? "enable" : "disable", fixed_events[event].name);
        return AE_NO_HARDWARE_RESPONSE;
    }
    return AE_OK;
}

}  // namespace

extern "C" {

// Handler and context are read under one lock hold, so they belong together even if an install
// runs meanwhile. The GPE code reports through here too.
void acpi_ev_report_event(u32 event_type, u32 event_number)
{
    acpi_gbl_event_handler h;
    void *ctx;
    {
        raw_spin_guard_irqsave g(&event_lock);
        h = global_handler;
        ctx = global_context;
    }
    if (h)
        h(event_type, nullptr, event_number, ctx);
}

u32 acpi_ev_fixed_event_detect(void)
{
    // Both registers are read once, before any dispatch; a register that can't be read means
    // nothing is dispatched.
    u32 status = 0, enable = 0;
    if (ACPI_FAILURE(acpi_hw_register_read(ACPI_REGISTER_PM1_STATUS, &status)) ||
        ACPI_FAILURE(acpi_hw_register_read(ACPI_REGISTER_PM1_ENABLE, &enable)))
        return ACPI_INTERRUPT_NOT_HANDLED;
    u32 handled = ACPI_INTERRUPT_NOT_HANDLED;
    for (u32 i = 0; i < ACPI_NUM_FIXED_EVENTS; i++) {
        // A raised status bit alone is not enough. With status 0x0101 and enable 0x0100, the timer
        // is skipped and only the power button, index 2, is dispatched.
        if ((status & fixed_events[i].status_mask) && (enable & fixed_events[i].enable_mask))
            handled |= fixed_event_dispatch(i);
    }
    return handled;
}

u32 acpi_ev_sci_xrupt_handler(void *)
{
    // A bitwise or, not a logical one: the GPEs are looked at even when a fixed event was already
    // handled, as both can share one interrupt.
    return acpi_ev_fixed_event_detect() | acpi_ev_gpe_detect();
}

acpi_status acpi_ev_initialize_events(void)
{
    // Reduced hardware has no PM1 event registers or GPE blocks, so there is nothing to set up and
    // that counts as success.
    if (acpi_gbl_reduced_hardware)
        return AE_OK;
    if (events_initialized)
        return AE_OK;
    acpi_status st = fixed_event_initialize();
    if (ACPI_FAILURE(st)) {
        pr_err("ACPI: Unable to initialize fixed events\n");
        return st;
    }
    st = acpi_ev_gpe_initialize();
    if (ACPI_FAILURE(st)) {
        pr_err("ACPI: Unable to initialize general purpose events\n");
        return st;
    }
    events_initialized = true;
    return AE_OK;
}

acpi_status acpi_ev_install_xrupt_handlers(void)
{
    if (acpi_gbl_reduced_hardware)
        return AE_OK;
    acpi_status st = acpi_os_install_interrupt_handler(acpi_gbl_FADT.sci_interrupt,
                                                       acpi_ev_sci_xrupt_handler, nullptr);
    if (ACPI_FAILURE(st))
        pr_err("ACPI: Unable to install System Control Interrupt handler\n");
    return st;
}

acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context)
{
    if (event > ACPI_EVENT_MAX || !handler)
        return AE_BAD_PARAMETER;
    {
        raw_spin_guard_irqsave g(&event_lock);
        // One handler per event; a second install fails and leaves the first in place.
        if (fixed_handlers[event].handler)
            return AE_ALREADY_EXISTS;
        fixed_handlers[event] = { handler, context };
    }
    // The slot is filled by now, so an event that fires as soon as it is enabled finds its
    // handler. Clearing before enabling drops a stale status bit, which would otherwise be
    // delivered at once as a new event.
    acpi_status st = acpi_clear_event(event);
    if (ACPI_SUCCESS(st))
        st = acpi_enable_event(event, 0);
    if (ACPI_FAILURE(st)) {
        // The event could not be turned on: the slot is freed again so that a later install isn't
        // refused.
        raw_spin_guard_irqsave g(&event_lock);
        fixed_handlers[event] = {};
    }
    return st;
}

acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler)
{
    if (event > ACPI_EVENT_MAX || !handler)
        return AE_BAD_PARAMETER;
    // A caller naming the wrong handler leaves the event as it was.
    {
        raw_spin_guard_irqsave g(&event_lock);
        if (fixed_handlers[event].handler != handler)
            return AE_BAD_PARAMETER;
    }
    // Disabled while the slot is still filled, so that an event arriving in between is still
    // served and not logged as having no handler.
    acpi_status st = acpi_disable_event(event, 0);
    raw_spin_guard_irqsave g(&event_lock);
    // The lock was dropped for the register writes, so the slot is checked again before it is
    // emptied. That happens even if disabling failed, and the caller gets that status.
    if (fixed_handlers[event].handler == handler)
        fixed_handlers[event] = {};
    return st;
}

// The second argument, the flags, is ignored.
acpi_status acpi_enable_event(u32 event, u32)
{
    return set_event_enable(event, 1);
}

acpi_status acpi_disable_event(u32 event, u32)
{
    return set_event_enable(event, 0);
}

acpi_status acpi_clear_event(u32 event)
{
    if (event > ACPI_EVENT_MAX)
        return AE_BAD_PARAMETER;
    // Status bits are cleared by writing 1 to them; writing 0 has no effect.
    return acpi_write_bit_register(fixed_events[event].status_bit_id, 1);
}

acpi_status acpi_get_event_status(u32 event, acpi_event_status *event_status)
{
    if (event > ACPI_EVENT_MAX || !event_status)
        return AE_BAD_PARAMETER;
    u32 enabled = 0, set = 0;
    acpi_status st = acpi_read_bit_register(fixed_events[event].enable_bit_id, &enabled);
    if (ACPI_FAILURE(st))
        return st;
    st = acpi_read_bit_register(fixed_events[event].status_bit_id, &set);
    if (ACPI_FAILURE(st))
        return st;
    // Built up locally, so the caller's value is written only on success. An enabled event with a
    // handler but nothing pending gives ENABLED and HAS_HANDLER.
    acpi_event_status s = 0;
    if (enabled)
        s |= ACPI_EVENT_FLAG_ENABLED;
    if (set)
        s |= ACPI_EVENT_FLAG_SET;
    raw_spin_guard_irqsave g(&event_lock);
    if (fixed_handlers[event].handler)
        s |= ACPI_EVENT_FLAG_HAS_HANDLER;
    *event_status = s;
    return AE_OK;
}

acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context)
{
    if (!handler)
        return AE_BAD_PARAMETER;
    raw_spin_guard_irqsave g(&event_lock);
    // The first global handler stays; a later one is refused, not chained.
    if (global_handler)
        return AE_ALREADY_EXISTS;
    global_handler = handler;
    global_context = context;
    return AE_OK;
}

}  // extern "C"
