// The class "hwmon": numbered class devices for sensor drivers.
#include <tovra/hwmon.h>
#include <tovra/bug.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/idr.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/sysfs.h>

namespace {

struct hwmon_device {
    const char *name;
    struct device dev;
};

hwmon_device *to_hwmon(struct device *dev)
{
    return container_of(dev, hwmon_device, dev);
}

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", to_hwmon(dev)->name);
}
DEVICE_ATTR_RO(name);

struct attribute *hwmon_dev_attrs[] = { &dev_attr_name.attr, nullptr };

umode_t hwmon_dev_name_is_visible(struct kobject *kobj, struct attribute *attr, int)
{
    struct device *dev = container_of(kobj, struct device, kobj);
    return to_hwmon(dev)->name ? attr->mode : 0;
}

const struct attribute_group hwmon_dev_attr_group = {
    .is_visible = hwmon_dev_name_is_visible,
    .attrs = hwmon_dev_attrs,
};
const struct attribute_group *hwmon_dev_attr_groups[] = { &hwmon_dev_attr_group, nullptr };

void hwmon_dev_release(struct device *dev)
{
    kfree(to_hwmon(dev));
}

} // namespace

extern "C" {

DEFINE_IDA(hwmon_ida);

} // extern "C"

namespace {

void devm_hwmon_release(struct device *, void *res)
{
    hwmon_device_unregister(*static_cast<struct device **>(res));
}

int devm_hwmon_match(struct device *, void *res, void *data)
{
    return *static_cast<struct device **>(res) == data;
}

} // namespace

extern "C" {

struct class_ *hwmon_class;
EXPORT_SYMBOL_GPL(hwmon_class);

struct device *hwmon_device_register_with_groups(struct device *dev, const char *name,
                                                 void *drvdata,
                                                 const struct attribute_group **groups)
{
    if (!hwmon_class)
        return (struct device *)ERR_PTR(-ENODEV);
    int id = ida_simple_get(&hwmon_ida, 0, 0, GFP_KERNEL);
    if (id < 0)
        return (struct device *)ERR_PTR(id);
    hwmon_device *hw = static_cast<hwmon_device *>(kzalloc(sizeof(*hw), GFP_KERNEL));
    if (!hw) {
        ida_simple_remove(&hwmon_ida, id);
        return (struct device *)ERR_PTR(-ENOMEM);
    }
    hw->name = name;
    device_initialize(&hw->dev);
    hw->dev.class_ = hwmon_class;
    hw->dev.parent = dev;
    hw->dev.groups = groups;
    hw->dev.release = hwmon_dev_release;
    if (dev) {
        hw->dev.of_node = dev->of_node;
        hw->dev.acpi_node = dev->acpi_node;
    }
    dev_set_drvdata(&hw->dev, drvdata);
    int err = dev_set_name(&hw->dev, "hwmon%d", id);
    if (!err)
        err = device_add(&hw->dev);
    if (err) {
        put_device(&hw->dev);
        ida_simple_remove(&hwmon_ida, id);
        return (struct device *)ERR_PTR(err);
    }
    return &hw->dev;
}
EXPORT_SYMBOL_GPL(hwmon_device_register_with_groups);

struct device *hwmon_device_register(struct device *dev)
{
    return hwmon_device_register_with_groups(dev, nullptr, nullptr, nullptr);
}
EXPORT_SYMBOL_GPL(hwmon_device_register);

void hwmon_device_unregister(struct device *dev)
{
    int id;
    if (sscanf(dev_name(dev), "hwmon%d", &id) != 1) {
        dev_dbg(dev->parent, "hwmon_device_unregister() failed: bad class ID!\n");
        return;
    }
    device_unregister(dev);
    ida_simple_remove(&hwmon_ida, id);
}
EXPORT_SYMBOL_GPL(hwmon_device_unregister);

struct device *devm_hwmon_device_register_with_groups(struct device *dev, const char *name,
                                                      void *drvdata,
                                                      const struct attribute_group **groups)
{
    if (!dev)
        return (struct device *)ERR_PTR(-EINVAL);
    auto **slot = static_cast<struct device **>(devres_alloc(devm_hwmon_release, sizeof(struct device *),
                                                             GFP_KERNEL));
    if (!slot)
        return (struct device *)ERR_PTR(-ENOMEM);
    struct device *hwdev = hwmon_device_register_with_groups(dev, name, drvdata, groups);
    if (IS_ERR(hwdev)) {
        devres_free(slot);
        return hwdev;
    }
    *slot = hwdev;
    devres_add(dev, slot);
    return hwdev;
}
EXPORT_SYMBOL_GPL(devm_hwmon_device_register_with_groups);

void devm_hwmon_device_unregister(struct device *dev)
{
    WARN_ON(devres_release(dev->parent, devm_hwmon_release, devm_hwmon_match, dev));
}
EXPORT_SYMBOL_GPL(devm_hwmon_device_unregister);

// One board's BIOS leaves the sensor chip's port range closed.
static void hwmon_pci_quirks(void)
{
    struct pci_dev *sb = pci_get_subsys(0x1002, 0x436c, 0x1462, 0x0031, nullptr);
    if (!sb)
        return;
    u16 base;
    u8 enable;
    if (!pci_read_config_word(sb, 0x64, &base) && !pci_read_config_byte(sb, 0x48, &enable) &&
        base == 0 && !(enable & (1 << 2))) {
        dev_info(&sb->dev, "Opening wide generic port at 0x295\n");
        (void)pci_write_config_word(sb, 0x64, 0x295);
        (void)pci_write_config_byte(sb, 0x48, enable | (1 << 2));
    }
    pci_dev_put(sb);
}

static int __init hwmon_init(void)
{
    hwmon_pci_quirks();
    struct class_ *cls = class_create(THIS_MODULE, "hwmon");
    if (IS_ERR(cls)) {
        pr_err("hwmon: couldn't register hwmon sysfs class\n");
        return (int)PTR_ERR(cls);
    }
    cls->dev_groups = hwmon_dev_attr_groups;
    hwmon_class = cls;
    return 0;
}
subsys_initcall(hwmon_init);

} // extern "C"
