#pragma once
// Hardware-monitoring class devices "hwmonN" under which sensor drivers
// hang their attribute groups.
#include <tovra/types.h>

struct attribute_group;
struct device;

extern "C" {
extern struct class_ *hwmon_class;

// The class device or an ERR_PTR.
struct device *hwmon_device_register_with_groups(struct device *dev, const char *name,
                                                 void *drvdata,
                                                 const struct attribute_group **groups);
struct device *hwmon_device_register(struct device *dev);
struct device *devm_hwmon_device_register_with_groups(struct device *dev, const char *name,
                                                      void *drvdata,
                                                      const struct attribute_group **groups);
void hwmon_device_unregister(struct device *dev);
void devm_hwmon_device_unregister(struct device *dev);
}
