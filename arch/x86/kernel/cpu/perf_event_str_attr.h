#pragma once
// Read-only sysfs files of a PMU device whose text is fixed ("format" and
// "events" entries), for the vendor PMU drivers.
#include <tovra/device.h>
#include <tovra/kernel.h>
#include <tovra/sysfs.h>

struct pmu_str_attr {
    struct device_attribute attr;
    const char *str;
};

inline ssize_t pmu_str_attr_show(struct device *, struct device_attribute *attr, char *buf)
{
    auto *a = container_of(attr, struct pmu_str_attr, attr);
    return snprintf(buf, PAGE_SIZE, "%s", a->str);
}

#define PMU_STR_ATTR(_var, _file, _text)                                                  \
    pmu_str_attr _var = { .attr = { .attr = { .name = _file, .mode = 0444 },             \
                                    .show = pmu_str_attr_show, .store = nullptr },        \
                          .str = _text }
