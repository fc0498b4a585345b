#pragma once
// What the watchdog core and its device files share.
#include <tovra/watchdog_core.h>

namespace watchdog_detail {
int dev_register(struct watchdog_device *wdd);
int dev_unregister(struct watchdog_device *wdd);
}
