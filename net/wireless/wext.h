#pragma once
// Shared by the wireless-extension files.
#include <tovra/iw_handler.h>

extern "C" {
// The driver's statistics: from the device's own table, else from the
// configuration layer's; null when neither has any.
struct iw_statistics *get_wireless_stats(struct net_device *dev);
}
