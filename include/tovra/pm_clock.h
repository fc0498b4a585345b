#pragma once
// A device's subsystem data, shared by reference count among the users that
// attach power-management data to it, and in it the list of the device's
// clocks that runtime suspend switches off and resume on again.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/notifier.h>

struct device;
struct bus_type;
struct clk;
struct dev_pm_domain;

extern "C" {

struct pm_subsys_data {
    spinlock_t lock;            // guards clock_list and the entries' states
    unsigned int refcount;      // under the device's power lock
    struct list_head clock_list;
};

enum pce_status {
    PCE_STATUS_NONE = 0,
    PCE_STATUS_ACQUIRED = 1,    // obtained and prepared
    PCE_STATUS_ENABLED = 2,
    PCE_STATUS_ERROR = 3,       // obtaining the clock failed
};

struct pm_clock_entry {
    struct list_head node;
    char *con_id;               // owned copy, or none
    struct clk *clk;            // the clock, or an error value
    enum pce_status status;
};

struct pm_clk_notifier_block {
    struct notifier_block nb;
    struct dev_pm_domain *pm_domain;
    const char *con_ids[];      // ended by none; empty: the default clock
};

// May sleep.
int dev_pm_get_subsys_data(struct device *dev);
// 1 when the device has no record left, 0 while references remain.
int dev_pm_put_subsys_data(struct device *dev);

void pm_clk_init(struct device *dev);
int pm_clk_create(struct device *dev);
void pm_clk_destroy(struct device *dev);
int pm_clk_add(struct device *dev, const char *con_id);
void pm_clk_remove(struct device *dev, const char *con_id);
int pm_clk_suspend(struct device *dev);
int pm_clk_resume(struct device *dev);
void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb);
int pm_clk_notify(struct notifier_block *nb, unsigned long action, void *data);

} // extern "C"
