#pragma once
// Alarm timers: high-resolution timers on the real-time or boot-time clock
// that may also wake the system from suspend through the RTC. The clocks
// CLOCK_REALTIME_ALARM and CLOCK_BOOTTIME_ALARM and timerfd use them.
#include <tovra/types.h>
#include <tovra/hrtimer.h>
#include <tovra/ktime.h>
#include <tovra/timerqueue.h>

enum alarmtimer_type {
    ALARM_REALTIME,
    ALARM_BOOTTIME,
    ALARM_NUMTYPE,
};

enum alarmtimer_restart {
    ALARMTIMER_NORESTART,
    ALARMTIMER_RESTART,
};

// Bit of alarm.state: queued on its base.
#define ALARMTIMER_STATE_ENQUEUED 0x01

struct alarm {
    struct timerqueue_node node;    // node.expires: absolute, on the base's clock
    struct hrtimer timer;
    enum alarmtimer_restart (*function)(struct alarm *, ktime_t now);
    enum alarmtimer_type type;
    int state;
    void *data;
};

struct rtc_device;
struct device;

extern "C" {
void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
                enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
int alarm_start(struct alarm *alarm, ktime_t start);
int alarm_start_relative(struct alarm *alarm, ktime_t start);
void alarm_restart(struct alarm *alarm);
// 0 not active, 1 cancelled, -1 its callback runs.
int alarm_try_to_cancel(struct alarm *alarm);
int alarm_cancel(struct alarm *alarm);
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const struct alarm *alarm);
struct rtc_device *alarmtimer_get_rtcdev(void);
// The suspend step of the platform driver "alarmtimer".
int alarmtimer_suspend(struct device *dev);
}
