// The property files of a power supply and its uevent variables.
#include "power_supply.h"
#include <tovra/ctype.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

namespace {

// Indexed by psy->type, so the order must follow the type enum; show_property refuses a value past
// the end.
constexpr const char *type_text[] = { "Unknown", "Battery", "UPS", "Mains",
                                      "USB", "USB_DCP", "USB_CDP", "USB_ACA" };
constexpr const char *status_text[] = { "Unknown", "Charging", "Discharging", "Not charging",
                                        "Full" };
constexpr const char *charge_type_text[] = { "Unknown", "N/A", "Trickle", "Fast" };
constexpr const char *health_text[] = { "Unknown", "Good", "Overheat", "Dead", "Over voltage",
                                        "Unspecified failure", "Cold", "Watchdog timer expire",
                                        "Safety timer expire" };
constexpr const char *technology_text[] = { "Unknown", "NiMH", "Li-ion", "Li-poly",
                                            "LiFe", "NiCd", "LiMn" };
constexpr const char *capacity_level_text[] = { "Unknown", "Critical", "Low", "Normal",
                                                "High", "Full" };
constexpr const char *scope_text[] = { "Unknown", "System", "Device" };

// A table and its length. With count 0 names is null, so test count first.
struct enum_text {
    const char *const *names;
    int count;
};

// N is deduced from the array, so a text added to a table raises its bound by itself: status_text
// gives count 5.
template <size_t N>
constexpr enum_text texts(const char *const (&a)[N])
{
    return { a, (int)N };
}

// The text table of an enumerated property; count 0 for the others.
enum_text property_texts(int index)
{
    switch (index) {
    case POWER_SUPPLY_PROP_STATUS: return texts(status_text);
    case POWER_SUPPLY_PROP_CHARGE_TYPE: return texts(charge_type_text);
    case POWER_SUPPLY_PROP_HEALTH: return texts(health_text);
    case POWER_SUPPLY_PROP_TECHNOLOGY: return texts(technology_text);
    case POWER_SUPPLY_PROP_CAPACITY_LEVEL: return texts(capacity_level_text);
    case POWER_SUPPLY_PROP_SCOPE: return texts(scope_text);
    default: return { nullptr, 0 };
    }
}

// This list and psy_attrs both expand from POWER_SUPPLY_PROPS, so one property number selects the
// matching name and file.
#define PSY_FILE_NAME(up, low) #low,
constexpr const char *prop_names[] = { POWER_SUPPLY_PROPS(PSY_FILE_NAME) };
#undef PSY_FILE_NAME
static_assert(sizeof(prop_names) / sizeof(prop_names[0]) == POWER_SUPPLY_PROP_COUNT);

// Declared ahead because psy_show and psy_store call it, while the array it measures against needs
// their addresses.
int attr_index(const struct device_attribute *attr);

struct power_supply *to_psy(struct device *dev)
{
    return static_cast<struct power_supply *>(dev_get_drvdata(dev));
}

ssize_t psy_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return psy_detail::show_property(dev, attr_index(attr), buf);
}

// Passes a decimal number to the driver's set_property. With a 64-bit long, 4294967297 would turn
// into 1 as an int, so the comparison fails and the write gives -ERANGE.
ssize_t psy_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    struct power_supply *psy = to_psy(dev);
    long value;
    if (int err = kstrtol(buf, 10, &value); err)
        return err;
    // An int property: values past its range are refused, not truncated.
    if (value != (long)(int)value)
        return -ERANGE;
    if (!psy->set_property)
        return -EPERM;
    union power_supply_propval val;
    val.intval = (int)value;
    if (int err = psy->set_property(psy, (enum power_supply_property)attr_index(attr), &val); err < 0)
        return err;
    return (ssize_t)count;
}

// The mode here is a default; psy_attr_visible decides the real one for each device.
#define PSY_ATTR(up, low) { .attr = { .name = #low, .mode = 0444 }, .show = psy_show, .store = psy_store },
struct device_attribute psy_attrs[] = { POWER_SUPPLY_PROPS(PSY_ATTR) };
#undef PSY_ATTR

// Pointer subtraction gives the property number, which holds only for attributes that are elements
// of psy_attrs.
int attr_index(const struct device_attribute *attr)
{
    return (int)(attr - psy_attrs);
}

// One slot more than there are properties: the last stays null and ends the list.
struct attribute *psy_attr_ptrs[POWER_SUPPLY_PROP_COUNT + 1];

// The index is the position in psy_attr_ptrs, which equals the property number because
// power_supply_init_attrs fills the slots in order.
umode_t psy_attr_visible(struct kobject *kobj, struct attribute *, int index)
{
    struct device *dev = container_of(kobj, struct device, kobj);
    struct power_supply *psy = to_psy(dev);
    // The type comes from the structure and not from the driver, so its file exists even when
    // properties does not list it.
    if (index == POWER_SUPPLY_PROP_TYPE)
        return 0444;
    for (size_t i = 0; i < psy->num_properties; i++) {
        if ((int)psy->properties[i] != index)
            continue;
        // An error from property_is_writeable is negative and so leaves the file read-only.
        if (psy->property_is_writeable && psy->property_is_writeable(psy, psy->properties[i]) > 0)
            return 0644;
        return 0444;
    }
    // Mode 0 hides the file of a property this supply does not list.
    return 0;
}

const struct attribute_group psy_group = { .is_visible = psy_attr_visible, .attrs = psy_attr_ptrs };
const struct attribute_group *psy_groups[] = { &psy_group, nullptr };

} // namespace

namespace psy_detail {

// Formats one property as text with a newline and returns its length or a negative error. Both the
// sysfs files and the uevent go through here, so a change of format reaches both.
ssize_t show_property(struct device *dev, int index, char *buf)
{
    struct power_supply *psy = to_psy(dev);
    if (index == POWER_SUPPLY_PROP_TYPE) {
        // The unsigned cast turns a negative type into a huge one, so one comparison covers both
        // ends.
        if ((unsigned int)psy->type >= sizeof(type_text) / sizeof(type_text[0]))
            return -EINVAL;
        return sprintf(buf, "%s\n", type_text[psy->type]);
    }
    union power_supply_propval val;
    int ret = psy->get_property(psy, (enum power_supply_property)index, &val);
    // val may be unset after a failure, so it is not looked at. Missing data is logged at debug
    // level, -ENODEV not at all, the rest as errors.
    if (ret < 0) {
        if (ret == -ENODATA)
            dev_dbg(dev, "driver has no data for `%s' property\n", prop_names[index]);
        else if (ret != -ENODEV)
            dev_err(dev, "driver failed to report `%s' property: %zd\n", prop_names[index],
                    (ssize_t)ret);
        return ret;
    }
    enum_text t = property_texts(index);
    if (t.count) {
        // A driver's value past the table would index out of it.
        if (val.intval < 0 || val.intval >= t.count) {
            dev_err(dev, "driver failed to report `%s' property: %zd\n", prop_names[index],
                    (ssize_t)-EINVAL);
            return -EINVAL;
        }
        return sprintf(buf, "%s\n", t.names[val.intval]);
    }
    // Relies on the enum order: the string properties must come last, from MODEL_NAME on. An
    // integer property added after it would be read as a pointer.
    if (index >= POWER_SUPPLY_PROP_MODEL_NAME)
        return scnprintf(buf, PAGE_SIZE, "%s\n", val.strval ? val.strval : "");
    return sprintf(buf, "%d\n", val.intval);
}

} // namespace psy_detail

extern "C" {

struct device_type power_supply_dev_type = {
    .name = nullptr,
    .groups = psy_groups,
};

// Has to run before a device of this type is registered: until then the first slot is null and the
// group looks empty.
void power_supply_init_attrs(void)
{
    for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++)
        psy_attr_ptrs[i] = &psy_attrs[i].attr;
}

int power_supply_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    struct power_supply *psy = to_psy(dev);
    // An event can come before the supply is set up; returning 0 lets it go out without these
    // variables.
    if (!psy || !psy->dev) {
        dev_dbg(dev, "No power supply yet\n");
        return 0;
    }
    if (int err = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->name); err)
        return err;
    char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    int ret = 0;
    for (size_t i = 0; i < psy->num_properties; i++) {
        int index = (int)psy->properties[i];
        // The number indexes prop_names, so one out of range is skipped.
        if (index < 0 || index >= POWER_SUPPLY_PROP_COUNT)
            continue;
        ssize_t n = psy_detail::show_property(dev, index, page);
        // A property without data just now is left out, and the others still go into the event.
        if (n == -ENODATA || n == -ENODEV)
            continue;
        if (n < 0) {
            ret = (int)n;
            break;
        }
        // The newline suits a file but not a variable: "Full\n" has n = 5, so page[4] becomes the
        // terminator.
        if (n > 0 && page[n - 1] == '\n')
            page[n - 1] = '\0';
        // strlcpy cuts a name to 39 characters. The copy is needed since prop_names is constant.
        char upper[40];
        strlcpy(upper, prop_names[index], sizeof(upper));
        for (char *c = upper; *c; c++)
            *c = (char)toupper(*c);
        ret = add_uevent_var(env, "POWER_SUPPLY_%s=%s", upper, page);
        if (ret)
            break;
    }
    kfree(page);
    return ret;
}

} // extern "C"
