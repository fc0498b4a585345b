#pragma once
// What the input core's files share among themselves.
#include <tovra/input.h>
#include <tovra/idr.h>
#include <tovra/pm.h>
#include <tovra/pause_point.h>

struct proc_dir_entry;

extern "C" {
// Bumps input_devices_state and wakes the pollers of /proc/bus/input/devices.
void input_wakeup_procfs_readers(void);
int input_proc_init(void);
void input_proc_exit(void);
extern const struct device_type input_dev_type;
extern const struct dev_pm_ops input_dev_pm_ops;
extern struct ida input_ida;
extern struct proc_dir_entry *proc_bus_input_dir;
}

namespace input_detail {
// Tests only: the task named calls fn(dev) once on the event path, the
// event lock held, between finding the batch buffer and appending to it.
extern pause_point_of<struct input_dev *> batch_append_pause;
}
