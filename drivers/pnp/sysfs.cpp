// The plug-and-play device files "resources", "options" and "id".
#include "base.h"
#include <tovra/errno.h>
#include <tovra/sysfs.h>

extern "C" {

static ssize_t options_show(struct device *dmdev, struct device_attribute *attr, char *buf)
{
    return pnp_format_options(to_pnp_dev(dmdev), buf);
}
static DEVICE_ATTR_RO(options);

static ssize_t resources_show(struct device *dmdev, struct device_attribute *attr, char *buf)
{
    if (!dmdev)
        return -EINVAL;
    return pnp_format_resources(to_pnp_dev(dmdev), buf);
}

// Under the device lock: a driver binding in between would otherwise find
// its device disabled or reconfigured by a command that saw it free.
static ssize_t resources_store(struct device *dmdev, struct device_attribute *attr,
                               const char *buf, size_t count)
{
    device_lock(dmdev);
    ssize_t ret = pnp_resources_command(to_pnp_dev(dmdev), buf, count);
    device_unlock(dmdev);
    return ret;
}
static DEVICE_ATTR_RW(resources);

static ssize_t id_show(struct device *dmdev, struct device_attribute *attr, char *buf)
{
    return pnp_format_ids(to_pnp_dev(dmdev), buf);
}
static DEVICE_ATTR_RO(id);

static struct attribute *pnp_dev_attrs[] = {
    &dev_attr_resources.attr,
    &dev_attr_options.attr,
    &dev_attr_id.attr,
    nullptr,
};

static const struct attribute_group pnp_dev_group = {
    .attrs = pnp_dev_attrs,
};

const struct attribute_group *pnp_dev_groups[] = {
    &pnp_dev_group,
    nullptr,
};

} // extern "C"
