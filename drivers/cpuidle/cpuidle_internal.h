#pragma once
// What the CPU idle framework's files share among themselves.
#include <tovra/cpuidle.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>

struct device;

extern "C" {
// Guards device registration and enabling, the governor list and the
// current governor, and the sysfs files.
extern struct mutex cpuidle_lock;
extern struct list_head cpuidle_governors;
extern struct list_head cpuidle_detected_devices;
extern struct cpuidle_governor *cpuidle_curr_governor;
extern struct cpuidle_driver *cpuidle_curr_driver;
// Guards cpuidle_curr_driver and its refcnt.
extern spinlock_t cpuidle_driver_lock;

struct cpuidle_governor *__cpuidle_find_governor(const char *str);

int cpuidle_add_interface(struct device *dev);
void cpuidle_remove_interface(struct device *dev);
int cpuidle_add_device_sysfs(struct cpuidle_device *device);
void cpuidle_remove_device_sysfs(struct cpuidle_device *device);
void cpuidle_poll_state_init(struct cpuidle_driver *drv);
int cpuidle_add_sysfs(struct cpuidle_device *dev);
void cpuidle_remove_sysfs(struct cpuidle_device *dev);
}

#include <tovra/ktime.h>
#include <tovra/kernel.h>

// Microseconds from start to end, clamped to what last_residency holds.
static inline int cpuidle_residency_us(ktime_t start, ktime_t end)
{
    s64 us = ktime_to_us(ktime_sub(end, start));
    return us > INT_MAX ? INT_MAX : (int)us;
}
