#pragma once
// Wake-up sources: things that need the system to stay awake while they
// are active, their statistics, the combined event count behind the
// wake-up count protocol, and the per-device wake-up switch.
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/ktime.h>
#include <tovra/timer.h>
#include <tovra/spinlock.h>
#include <tovra/list.h>

struct wakeup_source {
    const char *name;
    struct list_head entry;         // in wakeup_sources, under events_lock
    spinlock_t lock;                // guards everything below
    struct timer_list timer;
    unsigned long timer_expires;    // 0: no timeout armed
    ktime_t total_time;
    ktime_t max_time;
    ktime_t last_time;
    ktime_t start_prevent_time;
    ktime_t prevent_sleep_time;
    unsigned long event_count;
    unsigned long active_count;
    unsigned long relax_count;
    unsigned long expire_count;
    unsigned long wakeup_count;
    bool active : 1;
    bool autosleep_enabled : 1;
};

extern "C" {
void wakeup_source_prepare(struct wakeup_source *ws, const char *name);
struct wakeup_source *wakeup_source_create(const char *name);
void wakeup_source_drop(struct wakeup_source *ws);
void wakeup_source_destroy(struct wakeup_source *ws);
void wakeup_source_add(struct wakeup_source *ws);
void wakeup_source_remove(struct wakeup_source *ws);
struct wakeup_source *wakeup_source_register(const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);
void __pm_stay_awake(struct wakeup_source *ws);
void __pm_relax(struct wakeup_source *ws);
void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec);
void pm_stay_awake(struct device *dev);
void pm_relax(struct device *dev);
void pm_wakeup_event(struct device *dev, unsigned int msec);

int device_wakeup_enable(struct device *dev);
int device_wakeup_disable(struct device *dev);
void device_set_wakeup_capable(struct device *dev, bool capable);
int device_init_wakeup(struct device *dev, bool enable);
int device_set_wakeup_enable(struct device *dev, bool enable);

bool pm_get_wakeup_count(unsigned int *count, bool block);
bool pm_save_wakeup_count(unsigned int count);
bool pm_wakeup_pending(void);
void pm_print_active_wakeup_sources(void);
extern bool events_check_enabled;
}

static inline bool device_can_wakeup(const struct device *dev)
{
    return dev->power.can_wakeup;
}

// Capable and holding a wake-up source.
static inline bool device_may_wakeup(const struct device *dev)
{
    return dev->power.can_wakeup && dev->power.wakeup;
}
