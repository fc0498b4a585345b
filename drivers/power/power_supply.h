#pragma once
// What the power-supply core, its files and its LED triggers share.
#include <tovra/power_supply.h>
#include <tovra/wait.h>

struct device;
struct device_type;
struct kobj_uevent_env;

extern "C" {
extern struct device_type power_supply_dev_type;
int power_supply_uevent(struct device *dev, struct kobj_uevent_env *env);
}

namespace psy_detail {
// The file's text of one property into buf (a page): its length or an error.
ssize_t show_property(struct device *dev, int index, char *buf);
int create_triggers(struct power_supply *psy);
void remove_triggers(struct power_supply *psy);
void update_leds(struct power_supply *psy);
// Woken when the last call into an unregistering supply's driver ends.
extern wait_queue_head_t users_gone;
}
