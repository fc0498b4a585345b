#pragma once
// The real-time-clock class: battery-backed clocks registered by their
// drivers, one alarm each multiplexed into any number of RTC timers, the
// device files /dev/rtcN, /proc/driver/rtc and the class's sysfs files.
#include <tovra/rtc_time.h>
#include <tovra/types.h>
#include <tovra/cdev.h>
#include <tovra/device.h>
#include <tovra/hrtimer.h>
#include <tovra/ktime.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/timerqueue.h>
#include <tovra/wait.h>
#include <tovra/workqueue.h>
#include <tovra/pause_point.h>

struct module;
struct seq_file;
struct fasync_struct;

// A driver's operations; `dev` is the driver's own (parent) device.
struct rtc_class_ops {
    int (*open)(struct device *dev);
    void (*release)(struct device *dev);
    int (*ioctl)(struct device *dev, unsigned int cmd, unsigned long arg);
    int (*read_time)(struct device *dev, struct rtc_time *tm);
    int (*set_time)(struct device *dev, struct rtc_time *tm);
    int (*read_alarm)(struct device *dev, struct rtc_wkalrm *alrm);
    int (*set_alarm)(struct device *dev, struct rtc_wkalrm *alrm);
    int (*proc)(struct device *dev, struct seq_file *seq);
    int (*set_mmss)(struct device *dev, unsigned long secs);
    int (*read_callback)(struct device *dev, int data);
    int (*alarm_irq_enable)(struct device *dev, unsigned int enabled);
};

struct rtc_task {
    void (*func)(void *private_data);
    void *private_data;
};

// Queued (enabled) or not; node.expires in nanoseconds since 1970.
struct rtc_timer {
    struct rtc_task task;
    struct timerqueue_node node;
    ktime_t period;             // 0: one-shot
    int enabled;
};

#define RTC_DEVICE_NAME_SIZE    20
// Bit of rtc_device.flags: the device file is open.
#define RTC_DEV_BUSY            0
// Device files: minors 0..RTC_DEV_MAX - 1.
#define RTC_DEV_MAX             16
#define RTC_MAX_FREQ            8192

struct rtc_device {
    struct device dev;
    struct module *owner;
    int id;
    char name[RTC_DEVICE_NAME_SIZE];
    const struct rtc_class_ops *ops;    // NULL once unregistered
    struct mutex ops_lock;              // serialises the driver and the timer queue
    struct cdev char_dev;
    unsigned long flags;
    unsigned long irq_data;             // events not yet read; irq_lock
    spinlock_t irq_lock;
    wait_queue_head_t irq_queue;
    struct fasync_struct *async_queue;
    struct rtc_task *irq_task;          // irq_task_lock, as are irq_freq and pie_enabled
    spinlock_t irq_task_lock;
    int irq_freq;
    int max_user_freq;
    struct timerqueue_head timerqueue;
    struct rtc_timer aie_timer;
    struct rtc_timer uie_rtctimer;
    struct hrtimer pie_timer;
    int pie_enabled;
    struct work_struct irqwork;
    int uie_unsupported;
};

static inline struct rtc_device *to_rtc_device(struct device *d)
{
    return container_of(d, struct rtc_device, dev);
}

extern "C" {
extern struct class_ *rtc_class;
extern int rtc_hctosys_ret;

// Registry.
struct rtc_device *rtc_device_register(const char *name, struct device *dev,
                                       const struct rtc_class_ops *ops, struct module *owner);
void rtc_device_unregister(struct rtc_device *rtc);
struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name,
                                            const struct rtc_class_ops *ops, struct module *owner);
void devm_rtc_device_unregister(struct device *dev, struct rtc_device *rtc);
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);
int rtc_set_ntp_time(struct timespec now);

// Operations.
int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_mmss(struct rtc_device *rtc, unsigned long secs);
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled);
void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events);
int rtc_irq_register(struct rtc_device *rtc, struct rtc_task *task);
void rtc_irq_unregister(struct rtc_device *rtc, struct rtc_task *task);
int rtc_irq_set_state(struct rtc_device *rtc, struct rtc_task *task, int enabled);
int rtc_irq_set_freq(struct rtc_device *rtc, struct rtc_task *task, int freq);
void rtc_handle_legacy_irq(struct rtc_device *rtc, int num, int mode);
void rtc_aie_update_irq(void *private_data);
void rtc_uie_update_irq(void *private_data);
enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer);
void rtc_timer_do_work(struct work_struct *work);
void rtc_timer_init(struct rtc_timer *timer, void (*f)(void *p), void *data);
int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires,
                    ktime_t period);
int rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer);

// Device files, /proc and sysfs (called by the registry).
void rtc_dev_init(void);
void rtc_dev_prepare(struct rtc_device *rtc);
void rtc_dev_add_device(struct rtc_device *rtc);
void rtc_dev_del_device(struct rtc_device *rtc);
void rtc_proc_add_device(struct rtc_device *rtc);
void rtc_proc_del_device(struct rtc_device *rtc);
void rtc_sysfs_init(struct class_ *rtc);
void rtc_sysfs_add_device(struct rtc_device *rtc);
void rtc_sysfs_del_device(struct rtc_device *rtc);
}

namespace rtc_detail {
// Tests only: the task named calls fn(rtc) once while it waits, without
// irq_task_lock, for a running periodic callback; the point then clears
// itself.
extern pause_point_of<struct rtc_device *> pie_callback_wait_pause;
// Tests only: the next periodic callback calls it once as it ends.
extern void (*pie_expired_hook)(struct rtc_device *rtc);
}
