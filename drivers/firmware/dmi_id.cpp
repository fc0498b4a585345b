// /sys/class/dmi/id: one read-only file per identity string the firmware
// gave, and the module alias built from them.
#include <tovra/dmi.h>
#include <tovra/device.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/errno.h>

namespace {

struct dmi_device_attribute {
    struct device_attribute dev_attr;
    int field;
};

ssize_t sys_dmi_field_show(struct device *, struct device_attribute *attr, char *page)
{
    int field = container_of(attr, struct dmi_device_attribute, dev_attr)->field;
    return scnprintf(page, PAGE_SIZE, "%s\n", dmi_get_system_info(field));
}

#define DMI_ATTR(_name, _mode, _field) \
    { .dev_attr = { .attr = { .name = #_name, .mode = _mode }, \
                    .show = sys_dmi_field_show, .store = nullptr }, \
      .field = _field }

dmi_device_attribute sys_dmi_attrs[] = {
    DMI_ATTR(bios_vendor, 0444, DMI_BIOS_VENDOR),
    DMI_ATTR(bios_version, 0444, DMI_BIOS_VERSION),
    DMI_ATTR(bios_date, 0444, DMI_BIOS_DATE),
    DMI_ATTR(sys_vendor, 0444, DMI_SYS_VENDOR),
    DMI_ATTR(product_name, 0444, DMI_PRODUCT_NAME),
    DMI_ATTR(product_version, 0444, DMI_PRODUCT_VERSION),
    DMI_ATTR(product_serial, 0400, DMI_PRODUCT_SERIAL),
    DMI_ATTR(product_uuid, 0400, DMI_PRODUCT_UUID),
    DMI_ATTR(board_vendor, 0444, DMI_BOARD_VENDOR),
    DMI_ATTR(board_name, 0444, DMI_BOARD_NAME),
    DMI_ATTR(board_version, 0444, DMI_BOARD_VERSION),
    DMI_ATTR(board_serial, 0400, DMI_BOARD_SERIAL),
    DMI_ATTR(board_asset_tag, 0444, DMI_BOARD_ASSET_TAG),
    DMI_ATTR(chassis_vendor, 0444, DMI_CHASSIS_VENDOR),
    DMI_ATTR(chassis_type, 0444, DMI_CHASSIS_TYPE),
    DMI_ATTR(chassis_version, 0444, DMI_CHASSIS_VERSION),
    DMI_ATTR(chassis_serial, 0400, DMI_CHASSIS_SERIAL),
    DMI_ATTR(chassis_asset_tag, 0444, DMI_CHASSIS_ASSET_TAG),
};
static_assert(ARRAY_SIZE(sys_dmi_attrs) == DMI_CHASSIS_ASSET_TAG - DMI_BIOS_VENDOR + 1);

// Keeps "!".."~" but ":", the alias's separator.
size_t ascii_filter(char *d, const char *s)
{
    char *start = d;
    for (; *s; s++) {
        if (*s > ' ' && *s < 127 && *s != ':')
            *d++ = *s;
    }
    *d = '\0';
    return d - start;
}

ssize_t get_modalias(char *buffer, size_t buffer_size)
{
    static const struct {
        int field;
        const char *prefix;
    } fields[] = {
        { DMI_BIOS_VENDOR, "bvn" },     { DMI_BIOS_VERSION, "bvr" },
        { DMI_BIOS_DATE, "bd" },        { DMI_SYS_VENDOR, "svn" },
        { DMI_PRODUCT_NAME, "pn" },     { DMI_PRODUCT_VERSION, "pvr" },
        { DMI_BOARD_VENDOR, "rvn" },    { DMI_BOARD_NAME, "rn" },
        { DMI_BOARD_VERSION, "rvr" },   { DMI_CHASSIS_VENDOR, "cvn" },
        { DMI_CHASSIS_TYPE, "ct" },     { DMI_CHASSIS_VERSION, "cvr" },
    };
    // The last byte stays for the closing ":".
    char *p = buffer;
    ssize_t l, left = buffer_size - 1;
    l = scnprintf(p, left, "dmi");
    p += l;
    left -= l;
    for (const auto &f : fields) {
        const char *attr = dmi_get_system_info(f.field);
        if (!attr)
            continue;
        char *t = static_cast<char *>(kmalloc(strlen(attr) + 1, GFP_KERNEL));
        if (!t)
            break;
        ascii_filter(t, attr);
        l = scnprintf(p, left, ":%s%s", f.prefix, t);
        kfree(t);
        p += l;
        left -= l;
    }
    p[0] = ':';
    p[1] = '\0';
    return p - buffer + 1;
}

ssize_t sys_dmi_modalias_show(struct device *, struct device_attribute *, char *page)
{
    ssize_t r = get_modalias(page, PAGE_SIZE - 1);
    page[r] = '\n';
    page[r + 1] = '\0';
    return r + 1;
}

struct device_attribute sys_dmi_modalias_attr = {
    .attr = { .name = "modalias", .mode = 0444 },
    .show = sys_dmi_modalias_show,
    .store = nullptr,
};

// The present fields and "modalias", with room for the terminator.
struct attribute *sys_dmi_attributes[ARRAY_SIZE(sys_dmi_attrs) + 2];

struct attribute_group sys_dmi_attribute_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = sys_dmi_attributes,
    .bin_attrs = nullptr,
};

const struct attribute_group *sys_dmi_attribute_groups[] = {
    &sys_dmi_attribute_group,
    nullptr,
};

int dmi_dev_uevent(struct device *, struct kobj_uevent_env *env)
{
    if (add_uevent_var(env, "MODALIAS="))
        return -ENOMEM;
    char *alias = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!alias)
        return -ENOMEM;
    // Appended in place of the variable's terminator.
    ssize_t len = get_modalias(alias, PAGE_SIZE - 1);
    ssize_t room = sizeof(env->buf) - env->buflen + 1;
    if (len + 1 > room) {
        kfree(alias);
        return -ENOMEM;
    }
    memcpy(&env->buf[env->buflen - 1], alias, len + 1);
    env->buflen += len;
    kfree(alias);
    return 0;
}

struct class_ dmi_class = {
    .name = "dmi",
    .dev_uevent = dmi_dev_uevent,
    .dev_release = [](struct device *dev) { kfree(dev); },
};

struct device *dmi_dev;

void dmi_id_init_attr_table()
{
    int i = 0;
    for (auto &a : sys_dmi_attrs) {
        if (dmi_get_system_info(a.field))
            sys_dmi_attributes[i++] = &a.dev_attr.attr;
    }
    sys_dmi_attributes[i++] = &sys_dmi_modalias_attr.attr;
    sys_dmi_attributes[i] = nullptr;
}

} // namespace

extern "C" int __init dmi_id_init(void)
{
    if (!dmi_available)
        return -ENODEV;
    dmi_id_init_attr_table();
    int ret = class_register(&dmi_class);
    if (ret)
        return ret;
    dmi_dev = static_cast<struct device *>(kzalloc(sizeof(*dmi_dev), GFP_KERNEL));
    if (!dmi_dev) {
        class_unregister(&dmi_class);
        return -ENOMEM;
    }
    dmi_dev->class_ = &dmi_class;
    dev_set_name(dmi_dev, "id");
    dmi_dev->groups = sys_dmi_attribute_groups;
    ret = device_register(dmi_dev);
    if (ret) {
        put_device(dmi_dev);
        class_unregister(&dmi_class);
        return ret;
    }
    return 0;
}
arch_initcall(dmi_id_init);
