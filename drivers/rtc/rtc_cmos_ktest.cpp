// The CMOS clock's wake-up path through the ACPI fixed RTC event: the
// driver's handler holds the event, arming and disarming set and clear the
// event's enable bit in PM1 enable, and the handler takes a wake-up event
// and disarms. The emulator raises the event's status only on waking from
// sleep, so the handler is called as the event's dispatch calls it.
#include <tovra/ktest.h>
#include <tovra/device.h>
#include <tovra/mc146818rtc.h>
#include <tovra/rtc.h>
#include <tovra/string.h>
#include <acpi/acpi.h>
#include <acpi/achware.h>

namespace {

u32 other_handler(void *) { return ACPI_INTERRUPT_HANDLED; }

// The enable bit as the register holds it; a failed read counts as on.
bool rtc_event_enabled()
{
    u32 v = ~0u;
    acpi_hw_register_read(ACPI_REGISTER_PM1_ENABLE, &v);
    return v & ACPI_BITMASK_RT_CLOCK_STATUS;
}

}  // namespace

KTEST(rtc_cmos, acpi_rtc_event_is_the_alarms_wake_up_path)
{
    KASSERT(!acpi_disabled && !acpi_gbl_reduced_hardware, "ACPI with fixed events");
    struct rtc_device *rtc = rtc_class_open("rtc0");
    KASSERT(rtc, "the CMOS clock is rtc0");
    struct device *dev = rtc->dev.parent;
    KASSERT(dev && dev->driver && !strcmp(dev->driver->name, "rtc_cmos"), "bound to rtc_cmos");
    auto *info = (struct cmos_rtc_board_info *)dev->platform_data;
    KASSERT(info, "the firmware's board information");
    KEXPECT(info->wake_on == rtc_wake_on && info->wake_off == rtc_wake_off);

    // Held by the driver's handler, and off until armed.
    acpi_event_status st = 0;
    KEXPECT_EQ(acpi_get_event_status(ACPI_EVENT_RTC, &st), AE_OK);
    KEXPECT_EQ(st & (ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER),
               ACPI_EVENT_FLAG_HAS_HANDLER);
    KEXPECT(!rtc_event_enabled());
    KEXPECT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_RTC, other_handler, nullptr),
               AE_ALREADY_EXISTS);
    KEXPECT_EQ(acpi_remove_fixed_event_handler(ACPI_EVENT_RTC, other_handler), AE_BAD_PARAMETER);

    info->wake_on(dev);
    KEXPECT(rtc_event_enabled(), "armed");
    info->wake_off(dev);
    KEXPECT(!rtc_event_enabled(), "disarmed");

    // A wake-up by the alarm: handled, and the event disarmed again.
    info->wake_on(dev);
    KEXPECT_EQ(rtc_handler(dev), (u32)ACPI_INTERRUPT_HANDLED);
    KEXPECT(!rtc_event_enabled(), "disarmed by the handler");
    KEXPECT_EQ(acpi_get_event_status(ACPI_EVENT_RTC, &st), AE_OK);
    KEXPECT_EQ(st & ACPI_EVENT_FLAG_SET, 0u);

    // The handler in place is the driver's: removal names it.
    KEXPECT_EQ(acpi_remove_fixed_event_handler(ACPI_EVENT_RTC, rtc_handler), AE_OK);
    KEXPECT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_RTC, rtc_handler, dev), AE_OK);
    KEXPECT_EQ(acpi_disable_event(ACPI_EVENT_RTC, 0), AE_OK);
    rtc_class_close(rtc);
}
