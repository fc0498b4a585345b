#pragma once
// What the files of drivers/base/power share with each other and with the
// device core.
#include <tovra/device.h>
#include <tovra/pm.h>
#include <tovra/mutex.h>
#include <tovra/pause_point.h>

extern "C" {
extern struct mutex dev_pm_qos_mtx;
extern struct mutex dev_pm_qos_sysfs_mtx;
extern const char power_group_name[];

int dpm_sysfs_add(struct device *dev);
void dpm_sysfs_remove(struct device *dev);
void rpm_sysfs_remove(struct device *dev);
int wakeup_sysfs_add(struct device *dev);
void wakeup_sysfs_remove(struct device *dev);
int pm_qos_sysfs_add_latency(struct device *dev);
void pm_qos_sysfs_remove_latency(struct device *dev);
int pm_qos_sysfs_add_flags(struct device *dev);
void pm_qos_sysfs_remove_flags(struct device *dev);

void device_pm_init(struct device *dev);
void device_pm_add(struct device *dev);
void device_pm_remove(struct device *dev);
void device_pm_move_before(struct device *deva, struct device *devb);
void device_pm_move_after(struct device *deva, struct device *devb);
void device_pm_move_last(struct device *dev);
void device_pm_lock(void);
void device_pm_unlock(void);
void device_wakeup_drop(struct device *dev);

// Tests only: called by the expose calls once their request is added,
// before they take the sysfs mutex.
extern void (*dev_pm_qos_expose_added_hook)(struct device *dev);
}

// Tests only: in dpm_save_failed_dev, between the copy of a name into its
// slot and the step of the ring to the next.
extern pause_point_of<> dpm_failed_dev_pause;
