#pragma once
// Board information of the PC's CMOS clock for its driver "rtc_cmos".
#include <tovra/types.h>

struct device;

struct cmos_rtc_board_info {
    void (*wake_on)(struct device *dev);     // arm the alarm as a wake-up source
    void (*wake_off)(struct device *dev);
    u8 rtc_day_alarm;       // register numbers; 0 when absent
    u8 rtc_mon_alarm;
    u8 rtc_century;
};

// The alarm's wake-up path through the ACPI fixed RTC event: the event's
// handler (its context is the clock's device) and arming and disarming it.
extern "C" {
u32 rtc_handler(void *context);
void rtc_wake_on(struct device *dev);
void rtc_wake_off(struct device *dev);
}
