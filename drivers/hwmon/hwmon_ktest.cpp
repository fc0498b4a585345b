// Hardware-monitoring class devices over a test sensor: numbering and its
// reuse, the "name" file only with a name, the driver's groups and data,
// the managed variant released with its device, and refused removals.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/hwmon.h>
#include <tovra/kernel.h>
#include <tovra/platform_device.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <uapi/tovra/fcntl.h>

namespace {

struct test_sensor {
    int millidegrees;
};

ssize_t temp1_input_show(struct device *dev, struct device_attribute *, char *buf)
{
    auto *s = static_cast<test_sensor *>(dev_get_drvdata(dev));
    return sprintf(buf, "%d\n", s->millidegrees);
}
DEVICE_ATTR_RO(temp1_input);
struct attribute *sensor_attrs[] = { &dev_attr_temp1_input.attr, nullptr };
const struct attribute_group sensor_group = { .attrs = sensor_attrs };
const struct attribute_group *sensor_groups[] = { &sensor_group, nullptr };

int hwmon_number(struct device *dev)
{
    int n = -1;
    return sscanf(dev_name(dev), "hwmon%d", &n) == 1 ? n : -1;
}

ssize_t read_attr(struct device *dev, const char *file, char *buf, size_t len)
{
    char path[80];
    snprintf(path, sizeof(path), "/kthwmon/class/hwmon/%s/%s", dev_name(dev), file);
    return ktest_fs::read_text(path, buf, len);
}

} // namespace

KTEST(hwmon, numbering_files_and_driver_data)
{
    ktest_fs::mounted_fs sys{"/kthwmon", "sysfs"};
    test_sensor s = { 41500 };
    struct device *a = hwmon_device_register_with_groups(nullptr, "ktest_sensor", &s, sensor_groups);
    KASSERT(!IS_ERR(a), "%ld", PTR_ERR(a));
    struct device *b = hwmon_device_register(nullptr);
    KASSERT(!IS_ERR(b));
    int na = hwmon_number(a), nb = hwmon_number(b);
    KEXPECT(na >= 0 && nb > na, "%d %d", na, nb);

    char buf[64];
    KEXPECT_EQ(read_attr(a, "name", buf, sizeof(buf)), 13);
    KEXPECT(!strcmp(buf, "ktest_sensor\n"), "%s", buf);
    KEXPECT_EQ(read_attr(a, "temp1_input", buf, sizeof(buf)), 6);
    KEXPECT(!strcmp(buf, "41500\n"), "%s", buf);
    KEXPECT_EQ(read_attr(b, "name", buf, sizeof(buf)), -ENOENT, "no name, no file");
    KEXPECT(dev_get_drvdata(b) == nullptr);

    // The lowest free number is handed out again.
    hwmon_device_unregister(a);
    struct device *c = hwmon_device_register_with_groups(nullptr, "ktest_c", nullptr, nullptr);
    KASSERT(!IS_ERR(c));
    KEXPECT_EQ(hwmon_number(c), na);
    hwmon_device_unregister(c);
    hwmon_device_unregister(b);
}

KTEST(hwmon, managed_devices_and_refused_removals)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);     // the managed removal of an unmanaged one
    KEXPECT_EQ(PTR_ERR(devm_hwmon_device_register_with_groups(nullptr, "x", nullptr, nullptr)),
               (long)-EINVAL);
    struct platform_device *pdev = platform_device_register_simple("ktest-hwmon", -1, nullptr, 0);
    KASSERT(!IS_ERR(pdev));
    struct device *hw = devm_hwmon_device_register_with_groups(&pdev->dev, "ktest_m", nullptr, nullptr);
    KASSERT(!IS_ERR(hw));
    int n = hwmon_number(hw);
    KEXPECT(hw->parent == &pdev->dev);
    devm_hwmon_device_unregister(hw);
    // Its number is free again; a second managed removal finds no record.
    struct device *again = devm_hwmon_device_register_with_groups(&pdev->dev, "ktest_m2", nullptr,
                                                                  nullptr);
    KASSERT(!IS_ERR(again));
    KEXPECT_EQ(hwmon_number(again), n);
    {
        struct device *plain = hwmon_device_register(&pdev->dev);
        KASSERT(!IS_ERR(plain));
        devm_hwmon_device_unregister(plain);
        hwmon_device_unregister(plain);
    }
    // A device that is not a hwmon device is left alone.
    hwmon_device_unregister(&pdev->dev);
    KEXPECT(device_is_registered(&pdev->dev));
    // The managed one goes when its device's resources do (as a driver's
    // unbinding releases them).
    devres_release_all(&pdev->dev);
    platform_device_unregister(pdev);
    struct device *probe = hwmon_device_register(nullptr);
    KASSERT(!IS_ERR(probe));
    KEXPECT_EQ(hwmon_number(probe), n);
    hwmon_device_unregister(probe);
}
