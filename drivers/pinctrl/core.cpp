// The pin-control core: controllers and their pins, the mapping table,
// devices' handles and states, GPIO ranges, the map-building helpers and
// the debugfs files under "pinctrl".
#include "core_internal.h"
#include <tovra/gpio.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/debugfs.h>
#include <tovra/seq_file.h>
#include <tovra/fs.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/kernel.h>

namespace pinctrl_detail {
pause_point_of<struct pinctrl_dev *> add_range_pause;
}

extern "C" {

LIST_HEAD(pinctrldev_list);

DEFINE_MUTEX(pinctrldev_list_mutex);

} // extern "C"

namespace {
LIST_HEAD(pinctrl_maps_list);
} // namespace

extern "C" {

DEFINE_MUTEX(pinctrl_maps_mutex);

LIST_HEAD(pinctrl_list);

DEFINE_MUTEX(pinctrl_list_mutex);

bool pinctrl_dummy_state;

} // extern "C"

namespace {
struct dentry *debugfs_root;

struct pin_desc *pin_desc_get(struct pinctrl_dev *pctldev, unsigned pin)
{
    return static_cast<struct pin_desc *>(radix_tree_lookup(&pctldev->pin_desc_tree, pin));
}

const char *map_type_name(int type)
{
    switch (type) {
    case PIN_MAP_TYPE_INVALID: return "INVALID";
    case PIN_MAP_TYPE_DUMMY_STATE: return "DUMMY_STATE";
    case PIN_MAP_TYPE_MUX_GROUP: return "MUX_GROUP";
    case PIN_MAP_TYPE_CONFIGS_PIN: return "CONFIGS_PIN";
    case PIN_MAP_TYPE_CONFIGS_GROUP: return "CONFIGS_GROUP";
    default: return "UNKNOWN";
    }
}

// Under pinctrldev_list_mutex.
struct pinctrl_dev *find_pctldev_locked(const char *devname)
{
    struct pinctrl_dev *pctldev;
    if (!devname)
        return nullptr;
    list_for_each_entry(pctldev, &pinctrldev_list, node)
        if (!strcmp(dev_name(pctldev->dev), devname))
            return pctldev;
    return nullptr;
}

void pinctrl_free_pindescs(struct pinctrl_dev *pctldev, const struct pinctrl_pin_desc *pins,
                           unsigned num_pins)
{
    for (unsigned i = 0; i < num_pins; i++) {
        auto *pindesc = static_cast<struct pin_desc *>(
            radix_tree_lookup(&pctldev->pin_desc_tree, pins[i].number));
        // Only the records this controller made: a duplicate's number
        // belongs to its first registration.
        if (pindesc && pindesc->pctldev == pctldev) {
            radix_tree_delete(&pctldev->pin_desc_tree, pins[i].number);
            if (pindesc->dynamic_name)
                kfree(pindesc->name);
            kfree(pindesc);
        }
    }
}

int pinctrl_register_one_pin(struct pinctrl_dev *pctldev, unsigned number, const char *name)
{
    if (pin_desc_get(pctldev, number)) {
        pr_err("pinctrl core: pin %d already registered on %s\n", number,
               pctldev->desc->name);
        return -EINVAL;
    }
    auto *pindesc = static_cast<struct pin_desc *>(kzalloc(sizeof(struct pin_desc), GFP_KERNEL));
    if (!pindesc) {
        dev_err(pctldev->dev, "failed to alloc struct pin_desc\n");
        return -ENOMEM;
    }
    pindesc->pctldev = pctldev;
    if (name) {
        pindesc->name = name;
    } else {
        pindesc->name = kasprintf(GFP_KERNEL, "PIN%u", number);
        if (!pindesc->name) {
            kfree(pindesc);
            return -ENOMEM;
        }
        pindesc->dynamic_name = true;
    }
    int ret = radix_tree_insert(&pctldev->pin_desc_tree, number, pindesc);
    if (ret) {
        if (pindesc->dynamic_name)
            kfree(pindesc->name);
        kfree(pindesc);
        return ret;
    }
    pr_debug("pinctrl core: registered pin %d (%s) on %s\n", number, pindesc->name,
             pctldev->desc->name);
    return 0;
}

void pinctrl_free_setting(struct pinctrl_setting *setting)
{
    list_del(&setting->node);
    kfree(setting);
}

void pinctrl_free(struct pinctrl *p, bool inlist)
{
    struct pinctrl_state *state, *n1;
    struct pinctrl_setting *setting, *n2;
    list_for_each_entry_safe(state, n1, &p->states, node) {
        list_for_each_entry_safe(setting, n2, &state->settings, node)
            pinctrl_free_setting(setting);
        list_del(&state->node);
        kfree(state);
    }
    if (inlist)
        list_del(&p->node);
    kfree(p);
}

struct pinctrl_state *find_state(struct pinctrl *p, const char *name)
{
    struct pinctrl_state *state;
    list_for_each_entry(state, &p->states, node)
        if (!strcmp(state->name, name))
            return state;
    return nullptr;
}

struct pinctrl_state *create_state(struct pinctrl *p, const char *name)
{
    auto *state = static_cast<struct pinctrl_state *>(kzalloc(sizeof(struct pinctrl_state),
                                                              GFP_KERNEL));
    if (!state) {
        dev_err(p->dev, "failed to alloc struct pinctrl_state\n");
        return err_ptr<struct pinctrl_state>(-ENOMEM);
    }
    state->name = name;
    INIT_LIST_HEAD(&state->settings);
    list_add_tail(&state->node, &p->states);
    return state;
}

int add_setting(struct pinctrl *p, struct pinctrl_map const *map)
{
    struct pinctrl_state *state = find_state(p, map->name);
    if (!state)
        state = create_state(p, map->name);
    if (IS_ERR(state))
        return (int)PTR_ERR(state);
    if (map->type == PIN_MAP_TYPE_DUMMY_STATE)
        return 0;
    auto *setting = static_cast<struct pinctrl_setting *>(
        kzalloc(sizeof(struct pinctrl_setting), GFP_KERNEL));
    if (!setting) {
        dev_err(p->dev, "failed to alloc struct pinctrl_setting\n");
        return -ENOMEM;
    }
    setting->type = map->type;
    setting->pctldev = get_pinctrl_dev_from_devname(map->ctrl_dev_name);
    if (!setting->pctldev) {
        kfree(setting);
        // A controller's own entries come before it is listed.
        if (!strcmp(map->ctrl_dev_name, map->dev_name))
            return -ENODEV;
        dev_info(p->dev, "unknown pinctrl device %s in map entry, deferring probe",
                 map->ctrl_dev_name);
        return -EPROBE_DEFER;
    }
    setting->dev_name = map->dev_name;
    switch (map->type) {
    case PIN_MAP_TYPE_MUX_GROUP:
        setting->data.mux.group = map->data.mux.group;
        setting->data.mux.func = map->data.mux.function;
        break;
    case PIN_MAP_TYPE_CONFIGS_PIN:
    case PIN_MAP_TYPE_CONFIGS_GROUP:
        setting->data.configs.group_or_pin = map->data.configs.group_or_pin;
        setting->data.configs.configs = map->data.configs.configs;
        setting->data.configs.num_configs = map->data.configs.num_configs;
        break;
    default:
        kfree(setting);
        return -EINVAL;
    }
    list_add_tail(&setting->node, &state->settings);
    return 0;
}

// Under pinctrl_list_mutex.
struct pinctrl *find_pinctrl(struct device *dev)
{
    struct pinctrl *p;
    list_for_each_entry(p, &pinctrl_list, node)
        if (p->dev == dev)
            return p;
    return nullptr;
}

struct pinctrl *create_pinctrl(struct device *dev)
{
    auto *p = static_cast<struct pinctrl *>(kzalloc(sizeof(struct pinctrl), GFP_KERNEL));
    if (!p) {
        dev_err(dev, "failed to alloc struct pinctrl\n");
        return err_ptr<struct pinctrl>(-ENOMEM);
    }
    p->dev = dev;
    INIT_LIST_HEAD(&p->states);
    INIT_LIST_HEAD(&p->dt_maps);
    const char *devname = dev_name(dev);
    int ret = 0;
    {
        mutex_guard g(&pinctrl_maps_mutex);
        struct pinctrl_maps *maps_node;
        list_for_each_entry(maps_node, &pinctrl_maps_list, node) {
            for (unsigned i = 0; i < maps_node->num_maps; i++) {
                struct pinctrl_map const *map = &maps_node->maps[i];
                if (strcmp(map->dev_name, devname))
                    continue;
                ret = add_setting(p, map);
                if (ret == -EPROBE_DEFER) {
                    pinctrl_free(p, false);
                    return err_ptr<struct pinctrl>(ret);
                }
            }
        }
    }
    if (ret < 0) {
        pinctrl_free(p, false);
        return err_ptr<struct pinctrl>(ret);
    }
    kref_init(&p->users);
    list_add_tail(&p->node, &pinctrl_list);
    return p;
}

void pinctrl_release(struct kref *kref)
{
    struct pinctrl *p = container_of(kref, struct pinctrl, users);
    pinctrl_free(p, true);
}

// ---- debugfs ----

int pinctrl_devices_show(struct seq_file *s, void *)
{
    seq_puts(s, "name [pinmux] [pinconf]\n");
    mutex_guard g(&pinctrldev_list_mutex);
    struct pinctrl_dev *pctldev;
    list_for_each_entry(pctldev, &pinctrldev_list, node) {
        seq_printf(s, "%s ", pctldev->desc->name);
        seq_puts(s, pctldev->desc->pmxops ? "yes " : "no ");
        seq_puts(s, pctldev->desc->confops ? "yes" : "no");
        seq_puts(s, "\n");
    }
    return 0;
}

int pinctrl_maps_show(struct seq_file *s, void *)
{
    seq_puts(s, "Pinctrl maps:\n");
    mutex_guard g(&pinctrl_maps_mutex);
    struct pinctrl_maps *maps_node;
    list_for_each_entry(maps_node, &pinctrl_maps_list, node) {
        for (unsigned i = 0; i < maps_node->num_maps; i++) {
            struct pinctrl_map const *map = &maps_node->maps[i];
            seq_printf(s, "device %s\nstate %s\ntype %s (%d)\n", map->dev_name, map->name,
                       map_type_name(map->type), map->type);
            if (map->type != PIN_MAP_TYPE_DUMMY_STATE)
                seq_printf(s, "controlling device %s\n", map->ctrl_dev_name);
            seq_putc(s, '\n');
        }
    }
    return 0;
}

int pinctrl_show(struct seq_file *s, void *)
{
    seq_puts(s, "Requested pin control handlers their pinmux maps:\n");
    mutex_guard g(&pinctrl_list_mutex);
    struct pinctrl *p;
    list_for_each_entry(p, &pinctrl_list, node) {
        seq_printf(s, "device: %s current state: %s\n", dev_name(p->dev),
                   p->state ? p->state->name : "none");
        struct pinctrl_state *state;
        list_for_each_entry(state, &p->states, node) {
            seq_printf(s, "  state: %s\n", state->name);
            struct pinctrl_setting *setting;
            list_for_each_entry(setting, &state->settings, node)
                seq_printf(s, "    type: %s controller %s ", map_type_name(setting->type),
                           pinctrl_dev_get_name(setting->pctldev));
        }
    }
    return 0;
}

int pinctrl_pins_show(struct seq_file *s, void *)
{
    auto *pctldev = static_cast<struct pinctrl_dev *>(s->private_);
    const struct pinctrl_ops *ops = pctldev->desc->pctlops;
    seq_printf(s, "registered pins: %d\n", pctldev->desc->npins);
    mutex_guard g(&pctldev->mutex);
    for (unsigned i = 0; i < pctldev->desc->npins; i++) {
        unsigned pin = pctldev->desc->pins[i].number;
        struct pin_desc *desc = pin_desc_get(pctldev, pin);
        if (!desc || desc->pctldev != pctldev)
            continue;
        seq_printf(s, "pin %d (%s) ", pin, desc->name ? desc->name : "unnamed");
        if (ops->pin_dbg_show)
            ops->pin_dbg_show(pctldev, s, pin);
        seq_puts(s, "\n");
    }
    return 0;
}

int pinctrl_groups_show(struct seq_file *s, void *)
{
    auto *pctldev = static_cast<struct pinctrl_dev *>(s->private_);
    const struct pinctrl_ops *ops = pctldev->desc->pctlops;
    mutex_guard g(&pctldev->mutex);
    unsigned ngroups = (unsigned)ops->get_groups_count(pctldev);
    seq_puts(s, "registered pin groups:\n");
    for (unsigned selector = 0; selector < ngroups; selector++) {
        const unsigned *pins = nullptr;
        unsigned num_pins = 0;
        const char *gname = ops->get_group_name(pctldev, selector);
        int ret = ops->get_group_pins(pctldev, selector, &pins, &num_pins);
        if (ret) {
            seq_printf(s, "%s [ERROR GETTING PINS]\n", gname);
            continue;
        }
        seq_printf(s, "group: %s\n", gname);
        for (unsigned i = 0; i < num_pins; i++) {
            const char *pname = pin_get_name(pctldev, pins[i]);
            if (WARN_ON(!pname))
                return -EINVAL;
            seq_printf(s, "pin %d (%s)\n", pins[i], pname);
        }
        seq_puts(s, "\n");
    }
    return 0;
}

int pinctrl_gpioranges_show(struct seq_file *s, void *)
{
    auto *pctldev = static_cast<struct pinctrl_dev *>(s->private_);
    seq_puts(s, "GPIO ranges handled:\n");
    mutex_guard g(&pctldev->mutex);
    struct pinctrl_gpio_range *range;
    list_for_each_entry(range, &pctldev->gpio_ranges, node) {
        if (range->pins) {
            seq_printf(s, "%u: %s GPIOS [%u - %u] PINS {", range->id, range->name, range->base,
                       range->base + range->npins - 1);
            for (unsigned a = 0; a < range->npins; a++)
                seq_printf(s, a + 1 < range->npins ? "%u, " : "%u}\n", range->pins[a]);
        } else {
            seq_printf(s, "%u: %s GPIOS [%u - %u] PINS [%u - %u]\n", range->id, range->name,
                       range->base, range->base + range->npins - 1, range->pin_base,
                       range->pin_base + range->npins - 1);
        }
    }
    return 0;
}

#define PINCTRL_FOPS(name)                                                              \
    int name##_open(struct inode *inode, struct file *file)                             \
    {                                                                                   \
        return single_open(file, name##_show, inode->i_private);                        \
    }                                                                                   \
    const struct file_operations name##_ops = {                                         \
        .llseek = seq_lseek, .read = seq_read, .open = name##_open,                     \
        .release = single_release,                                                      \
    };

PINCTRL_FOPS(pinctrl_devices)
PINCTRL_FOPS(pinctrl_maps)
PINCTRL_FOPS(pinctrl)
PINCTRL_FOPS(pinctrl_pins)
PINCTRL_FOPS(pinctrl_groups)
PINCTRL_FOPS(pinctrl_gpioranges)

void pinctrl_init_device_debugfs(struct pinctrl_dev *pctldev)
{
    if (!debugfs_root)
        return;
    struct dentry *device_root = debugfs_create_dir(dev_name(pctldev->dev), debugfs_root);
    pctldev->device_root = device_root;
    if (IS_ERR_OR_NULL(device_root)) {
        pr_warn("pinctrl core: failed to create debugfs directory for %s\n",
                dev_name(pctldev->dev));
        pctldev->device_root = nullptr;
        return;
    }
    debugfs_create_file("pins", 0444, device_root, pctldev, &pinctrl_pins_ops);
    debugfs_create_file("pingroups", 0444, device_root, pctldev, &pinctrl_groups_ops);
    debugfs_create_file("gpio-ranges", 0444, device_root, pctldev, &pinctrl_gpioranges_ops);
}

int __init pinctrl_init()
{
    pr_info("pinctrl core: initialized pinctrl subsystem\n");
    debugfs_root = debugfs_create_dir("pinctrl", nullptr);
    if (IS_ERR_OR_NULL(debugfs_root)) {
        pr_warn("pinctrl core: failed to create debugfs directory\n");
        debugfs_root = nullptr;
        return 0;
    }
    debugfs_create_file("pinctrl-devices", 0444, debugfs_root, nullptr, &pinctrl_devices_ops);
    debugfs_create_file("pinctrl-maps", 0444, debugfs_root, nullptr, &pinctrl_maps_ops);
    debugfs_create_file("pinctrl-handles", 0444, debugfs_root, nullptr, &pinctrl_ops);
    return 0;
}
core_initcall(pinctrl_init);

// Under no lock: the range holding a GPIO number, and its controller.
int pinctrl_get_device_gpio_range(unsigned gpio, struct pinctrl_dev **outdev,
                                  struct pinctrl_gpio_range **outrange)
{
    mutex_guard g(&pinctrldev_list_mutex);
    struct pinctrl_dev *pctldev;
    list_for_each_entry(pctldev, &pinctrldev_list, node) {
        mutex_guard pg(&pctldev->mutex);
        struct pinctrl_gpio_range *range;
        list_for_each_entry(range, &pctldev->gpio_ranges, node) {
            if (gpio >= range->base && gpio < range->base + range->npins) {
                *outdev = pctldev;
                *outrange = range;
                return 0;
            }
        }
    }
    return -EPROBE_DEFER;
}

// Whether a range of any controller overlaps the GPIO chip of this number.
bool pinctrl_ready_for_gpio_range(unsigned gpio)
{
    struct gpio_chip *chip = gpiod_to_chip(gpio_to_desc(gpio));
    if (!chip)
        return false;
    mutex_guard g(&pinctrldev_list_mutex);
    struct pinctrl_dev *pctldev;
    list_for_each_entry(pctldev, &pinctrldev_list, node) {
        mutex_guard pg(&pctldev->mutex);
        struct pinctrl_gpio_range *range;
        list_for_each_entry(range, &pctldev->gpio_ranges, node) {
            if (range->base + range->npins - 1 < (unsigned)chip->base ||
                range->base > (unsigned)chip->base + chip->ngpio - 1)
                continue;
            return true;
        }
    }
    return false;
}

void devm_pinctrl_release(struct device *, void *res)
{
    pinctrl_put(*static_cast<struct pinctrl **>(res));
}

int devm_pinctrl_match(struct device *, void *res, void *data)
{
    struct pinctrl **p = static_cast<struct pinctrl **>(res);
    return *p == data;
}

int pinctrl_pm_select_state(struct device *dev, struct pinctrl_state *state)
{
    struct dev_pin_info *pins = dev->pins;
    if (IS_ERR(state))
        return 0;
    int ret = pinctrl_select_state(pins->p, state);
    if (ret)
        dev_err(dev, "failed to activate pinctrl state %s\n", state->name);
    return ret;
}

} // namespace

extern "C" {

const char *pinctrl_dev_get_name(struct pinctrl_dev *pctldev) { return pctldev->desc->name; }
const char *pinctrl_dev_get_devname(struct pinctrl_dev *pctldev) { return dev_name(pctldev->dev); }
void *pinctrl_dev_get_drvdata(struct pinctrl_dev *pctldev) { return pctldev->driver_data; }

void pinctrl_provide_dummies(void) { pinctrl_dummy_state = true; }

struct pinctrl_dev *get_pinctrl_dev_from_devname(const char *devname)
{
    mutex_guard g(&pinctrldev_list_mutex);
    return find_pctldev_locked(devname);
}

struct pinctrl_dev *get_pinctrl_dev_from_of_node(struct device_node *)
{
    // This system describes no controller by device tree.
    return nullptr;
}

bool pin_is_valid(struct pinctrl_dev *pctldev, int pin)
{
    if (pin < 0)
        return false;
    mutex_guard g(&pctldev->mutex);
    struct pin_desc *pindesc = pin_desc_get(pctldev, (unsigned)pin);
    return pindesc != nullptr;
}

int pin_get_from_name(struct pinctrl_dev *pctldev, const char *name)
{
    for (unsigned i = 0; i < pctldev->desc->npins; i++) {
        unsigned pin = pctldev->desc->pins[i].number;
        struct pin_desc *desc = pin_desc_get(pctldev, pin);
        if (desc && desc->name && !strcmp(name, desc->name))
            return (int)pin;
    }
    return -EINVAL;
}

const char *pin_get_name(struct pinctrl_dev *pctldev, const unsigned pin)
{
    struct pin_desc *desc = pin_desc_get(pctldev, pin);
    if (!desc) {
        dev_err(pctldev->dev, "failed to get pin(%d) name\n", pin);
        return nullptr;
    }
    return desc->name;
}

int pinctrl_get_group_selector(struct pinctrl_dev *pctldev, const char *pin_group)
{
    const struct pinctrl_ops *ops = pctldev->desc->pctlops;
    unsigned ngroups = (unsigned)ops->get_groups_count(pctldev);
    for (unsigned selector = 0; selector < ngroups; selector++) {
        const char *gname = ops->get_group_name(pctldev, selector);
        if (gname && pin_group && !strcmp(gname, pin_group)) {
            pr_debug("found group selector %u for %s\n", selector, pin_group);
            return (int)selector;
        }
    }
    dev_err(pctldev->dev, "does not have pin group %s\n", pin_group);
    return -EINVAL;
}

int pinctrl_get_group_pins(struct pinctrl_dev *pctldev, const char *pin_group,
                           const unsigned **pins, unsigned *num_pins)
{
    mutex_guard g(&pctldev->mutex);
    int gs = pinctrl_get_group_selector(pctldev, pin_group);
    if (gs < 0)
        return gs;
    return pctldev->desc->pctlops->get_group_pins(pctldev, (unsigned)gs, pins, num_pins);
}

void pinctrl_add_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range)
{
    mutex_guard g(&pctldev->mutex);
    list_add_tail(&range->node, &pctldev->gpio_ranges);
}

void pinctrl_add_gpio_ranges(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *ranges,
                             unsigned nranges)
{
    for (unsigned i = 0; i < nranges; i++)
        pinctrl_add_gpio_range(pctldev, &ranges[i]);
}

struct pinctrl_dev *pinctrl_find_and_add_gpio_range(const char *devname,
                                                    struct pinctrl_gpio_range *range)
{
    // Found and linked under the list lock: an unregistering in between
    // would free the controller under the range.
    mutex_guard g(&pinctrldev_list_mutex);
    struct pinctrl_dev *pctldev = find_pctldev_locked(devname);
    if (!pctldev)
        return err_ptr<struct pinctrl_dev>(-EPROBE_DEFER);
    pinctrl_detail::add_range_pause.reached(pctldev);
    pinctrl_add_gpio_range(pctldev, range);
    return pctldev;
}

void pinctrl_remove_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range)
{
    mutex_guard g(&pctldev->mutex);
    list_del(&range->node);
}

struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin(struct pinctrl_dev *pctldev,
                                                            unsigned int pin)
{
    mutex_guard g(&pctldev->mutex);
    struct pinctrl_gpio_range *range;
    list_for_each_entry(range, &pctldev->gpio_ranges, node) {
        if (range->pins) {
            for (unsigned a = 0; a < range->npins; a++)
                if (range->pins[a] == pin)
                    return range;
        } else if (pin >= range->pin_base && pin < range->pin_base + range->npins) {
            return range;
        }
    }
    return nullptr;
}

int pinctrl_request_gpio(unsigned gpio)
{
    struct pinctrl_dev *pctldev;
    struct pinctrl_gpio_range *range;
    int ret = pinctrl_get_device_gpio_range(gpio, &pctldev, &range);
    if (ret) {
        if (pinctrl_ready_for_gpio_range(gpio))
            ret = 0;
        return ret;
    }
    return 0;
}

void pinctrl_free_gpio(unsigned gpio)
{
    struct pinctrl_dev *pctldev;
    struct pinctrl_gpio_range *range;
    (void)pinctrl_get_device_gpio_range(gpio, &pctldev, &range);
}

int pinctrl_gpio_direction_input(unsigned gpio)
{
    struct pinctrl_dev *pctldev;
    struct pinctrl_gpio_range *range;
    return pinctrl_get_device_gpio_range(gpio, &pctldev, &range);
}

int pinctrl_gpio_direction_output(unsigned gpio)
{
    struct pinctrl_dev *pctldev;
    struct pinctrl_gpio_range *range;
    return pinctrl_get_device_gpio_range(gpio, &pctldev, &range);
}

int pinctrl_register_map(struct pinctrl_map const *maps, unsigned num_maps, bool dup, bool locked)
{
    pr_debug("pinctrl core: add %d pinmux maps\n", num_maps);
    for (unsigned i = 0; i < num_maps; i++) {
        if (!maps[i].dev_name) {
            pr_err("pinctrl core: failed to register map %s (%d): no device given\n",
                   maps[i].name, i);
            return -EINVAL;
        }
        if (!maps[i].name) {
            pr_err("pinctrl core: failed to register map %d: no map name given\n", i);
            return -EINVAL;
        }
        if (maps[i].type != PIN_MAP_TYPE_DUMMY_STATE && !maps[i].ctrl_dev_name) {
            pr_err("pinctrl core: failed to register map %s (%d): no pin control device given\n",
                   maps[i].name, i);
            return -EINVAL;
        }
        switch (maps[i].type) {
        case PIN_MAP_TYPE_DUMMY_STATE:
        case PIN_MAP_TYPE_MUX_GROUP:
        case PIN_MAP_TYPE_CONFIGS_PIN:
        case PIN_MAP_TYPE_CONFIGS_GROUP:
            break;
        default:
            pr_err("pinctrl core: failed to register map %s (%d): invalid type given\n",
                   maps[i].name, i);
            return -EINVAL;
        }
    }
    auto *maps_node = static_cast<struct pinctrl_maps *>(kzalloc(sizeof(struct pinctrl_maps),
                                                                 GFP_KERNEL));
    if (!maps_node) {
        pr_err("pinctrl core: failed to alloc struct pinctrl_maps\n");
        return -ENOMEM;
    }
    maps_node->num_maps = num_maps;
    if (dup) {
        maps_node->maps = static_cast<struct pinctrl_map *>(
            kmemdup(maps, sizeof(*maps) * num_maps, GFP_KERNEL));
        if (!maps_node->maps) {
            pr_err("pinctrl core: failed to duplicate mapping table\n");
            kfree(maps_node);
            return -ENOMEM;
        }
    } else {
        maps_node->maps = maps;
    }
    if (!locked)
        mutex_lock(&pinctrl_maps_mutex);
    list_add_tail(&maps_node->node, &pinctrl_maps_list);
    if (!locked)
        mutex_unlock(&pinctrl_maps_mutex);
    return 0;
}

int pinctrl_register_mappings(struct pinctrl_map const *maps, unsigned num_maps)
{
    return pinctrl_register_map(maps, num_maps, true, false);
}

void pinctrl_unregister_map(struct pinctrl_map const *map)
{
    mutex_guard g(&pinctrl_maps_mutex);
    struct pinctrl_maps *maps_node;
    list_for_each_entry(maps_node, &pinctrl_maps_list, node) {
        if (maps_node->maps == map) {
            list_del(&maps_node->node);
            kfree(maps_node);
            return;
        }
    }
}

struct pinctrl *pinctrl_get(struct device *dev)
{
    if (WARN_ON(!dev))
        return err_ptr<struct pinctrl>(-EINVAL);
    mutex_guard g(&pinctrl_list_mutex);
    struct pinctrl *p = find_pinctrl(dev);
    if (p) {
        dev_dbg(dev, "obtain a copy of previously claimed pinctrl\n");
        kref_get(&p->users);
        return p;
    }
    return create_pinctrl(dev);
}

void pinctrl_put(struct pinctrl *p)
{
    mutex_guard g(&pinctrl_list_mutex);
    kref_put(&p->users, pinctrl_release);
}

struct pinctrl *devm_pinctrl_get(struct device *dev)
{
    auto *ptr = static_cast<struct pinctrl **>(devres_alloc(devm_pinctrl_release,
                                                            sizeof(struct pinctrl *), GFP_KERNEL));
    if (!ptr)
        return err_ptr<struct pinctrl>(-ENOMEM);
    struct pinctrl *p = pinctrl_get(dev);
    if (IS_ERR(p)) {
        devres_free(ptr);
        return p;
    }
    *ptr = p;
    devres_add(dev, ptr);
    return p;
}

void devm_pinctrl_put(struct pinctrl *p)
{
    WARN_ON(devres_release(p->dev, devm_pinctrl_release, devm_pinctrl_match, p));
}

struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name)
{
    mutex_guard g(&pinctrl_list_mutex);
    struct pinctrl_state *state = find_state(p, name);
    if (!state) {
        if (pinctrl_dummy_state) {
            dev_dbg(p->dev, "using pinctrl dummy state (%s)\n", name);
            state = create_state(p, name);
        } else {
            state = err_ptr<struct pinctrl_state>(-ENODEV);
        }
    }
    return state;
}

int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state)
{
    if (IS_ERR_OR_NULL(p) || IS_ERR_OR_NULL(state))
        return -EINVAL;
    mutex_guard g(&pinctrl_list_mutex);
    if (p->state == state)
        return 0;
    struct pinctrl_state *old_state = p->state;
    p->state = nullptr;
    struct pinctrl_setting *setting;
    list_for_each_entry(setting, &state->settings, node) {
        switch (setting->type) {
        case PIN_MAP_TYPE_MUX_GROUP:
        case PIN_MAP_TYPE_CONFIGS_PIN:
        case PIN_MAP_TYPE_CONFIGS_GROUP:
            // Recorded only: no controller operation programs them.
            break;
        default:
            dev_err(p->dev, "Error applying setting, reverse things back\n");
            // Undoing the applied settings has no effect either; the old
            // state comes back.
            p->state = old_state;
            return -EINVAL;
        }
    }
    p->state = state;
    return 0;
}

int pinctrl_pm_select_default_state(struct device *dev)
{
    if (!dev->pins)
        return 0;
    return pinctrl_pm_select_state(dev, dev->pins->default_state);
}

int pinctrl_pm_select_sleep_state(struct device *dev)
{
    if (!dev->pins)
        return 0;
    return pinctrl_pm_select_state(dev, dev->pins->sleep_state);
}

int pinctrl_pm_select_idle_state(struct device *dev)
{
    if (!dev->pins)
        return 0;
    return pinctrl_pm_select_state(dev, dev->pins->idle_state);
}

int pinctrl_force_default(struct pinctrl_dev *pctldev)
{
    if (!IS_ERR_OR_NULL(pctldev->p) && !IS_ERR_OR_NULL(pctldev->hog_default))
        return pinctrl_select_state(pctldev->p, pctldev->hog_default);
    return 0;
}

int pinctrl_force_sleep(struct pinctrl_dev *pctldev)
{
    if (!IS_ERR_OR_NULL(pctldev->p) && !IS_ERR_OR_NULL(pctldev->hog_sleep))
        return pinctrl_select_state(pctldev->p, pctldev->hog_sleep);
    return 0;
}

struct pinctrl_dev *pinctrl_register(struct pinctrl_desc *pctldesc, struct device *dev,
                                     void *driver_data)
{
    if (!pctldesc || !pctldesc->name || !dev)
        return nullptr;
    auto *pctldev = static_cast<struct pinctrl_dev *>(kzalloc(sizeof(struct pinctrl_dev),
                                                              GFP_KERNEL));
    if (!pctldev) {
        dev_err(dev, "failed to alloc struct pinctrl_dev\n");
        return nullptr;
    }
    pctldev->owner = pctldesc->owner;
    pctldev->desc = pctldesc;
    pctldev->driver_data = driver_data;
    INIT_RADIX_TREE(&pctldev->pin_desc_tree, GFP_KERNEL);
    INIT_LIST_HEAD(&pctldev->gpio_ranges);
    pctldev->dev = dev;
    mutex_init(&pctldev->mutex);
    const struct pinctrl_ops *ops = pctldesc->pctlops;
    if (!ops || !ops->get_groups_count || !ops->get_group_name || !ops->get_group_pins ||
        (ops->dt_node_to_map && !ops->dt_free_map)) {
        dev_err(dev, "pinctrl ops lacks necessary functions\n");
        kfree(pctldev);
        return nullptr;
    }
    pr_debug("try to register %d pins ...\n", pctldesc->npins);
    for (unsigned i = 0; i < pctldesc->npins; i++) {
        int ret = pinctrl_register_one_pin(pctldev, pctldesc->pins[i].number,
                                           pctldesc->pins[i].name);
        if (ret) {
            dev_err(dev, "error during pin registration\n");
            pinctrl_free_pindescs(pctldev, pctldesc->pins, i);
            kfree(pctldev);
            return nullptr;
        }
    }
    {
        mutex_guard g(&pinctrldev_list_mutex);
        list_add_tail(&pctldev->node, &pinctrldev_list);
    }
    pctldev->p = pinctrl_get(pctldev->dev);
    if (!IS_ERR(pctldev->p)) {
        pctldev->hog_default = pinctrl_lookup_state(pctldev->p, PINCTRL_STATE_DEFAULT);
        if (IS_ERR(pctldev->hog_default)) {
            dev_dbg(dev, "failed to lookup the default state\n");
        } else if (pinctrl_select_state(pctldev->p, pctldev->hog_default)) {
            dev_err(dev, "failed to select default state\n");
        }
        pctldev->hog_sleep = pinctrl_lookup_state(pctldev->p, PINCTRL_STATE_SLEEP);
        if (IS_ERR(pctldev->hog_sleep))
            dev_dbg(dev, "failed to lookup the sleep state\n");
    }
    pinctrl_init_device_debugfs(pctldev);
    return pctldev;
}

void pinctrl_unregister(struct pinctrl_dev *pctldev)
{
    if (!pctldev)
        return;
    debugfs_remove_recursive(pctldev->device_root);
    // The handle is put before the list lock: putting takes the handle
    // list's lock, never under the controller list's.
    if (!IS_ERR_OR_NULL(pctldev->p))
        pinctrl_put(pctldev->p);
    {
        mutex_guard g(&pinctrldev_list_mutex);
        mutex_guard pg(&pctldev->mutex);
        list_del(&pctldev->node);
        pinctrl_free_pindescs(pctldev, pctldev->desc->pins, pctldev->desc->npins);
        struct pinctrl_gpio_range *range, *n;
        list_for_each_entry_safe(range, n, &pctldev->gpio_ranges, node)
            list_del(&range->node);
    }
    // Handles other devices still hold keep settings naming this controller;
    // they go with it, or the handles file would read the freed record. Off
    // the list first, so that no handle made meanwhile can name it.
    {
        mutex_guard g(&pinctrl_list_mutex);
        struct pinctrl *p;
        list_for_each_entry(p, &pinctrl_list, node) {
            struct pinctrl_state *state;
            list_for_each_entry(state, &p->states, node) {
                struct pinctrl_setting *setting, *n;
                list_for_each_entry_safe(setting, n, &state->settings, node)
                    if (setting->pctldev == pctldev)
                        pinctrl_free_setting(setting);
            }
        }
    }
    kfree(pctldev);
}

// ---- map-building helpers ----

int pinctrl_utils_reserve_map(struct pinctrl_dev *pctldev, struct pinctrl_map **map,
                              unsigned *reserved_maps, unsigned *num_maps, unsigned reserve)
{
    unsigned old_num = *reserved_maps;
    unsigned new_num = *num_maps + reserve;
    if (old_num >= new_num)
        return 0;
    auto *new_map = static_cast<struct pinctrl_map *>(
        krealloc(*map, sizeof(struct pinctrl_map) * new_num, GFP_KERNEL));
    if (!new_map) {
        dev_err(pctldev->dev, "krealloc(map) failed\n");
        return -ENOMEM;
    }
    memset(new_map + old_num, 0, (new_num - old_num) * sizeof(struct pinctrl_map));
    *map = new_map;
    *reserved_maps = new_num;
    return 0;
}

int pinctrl_utils_add_map_mux(struct pinctrl_dev *, struct pinctrl_map **map,
                              unsigned *reserved_maps, unsigned *num_maps, const char *group,
                              const char *function)
{
    if (WARN_ON(*num_maps == *reserved_maps))
        return -ENOSPC;
    (*map)[*num_maps].type = PIN_MAP_TYPE_MUX_GROUP;
    (*map)[*num_maps].data.mux.group = group;
    (*map)[*num_maps].data.mux.function = function;
    (*num_maps)++;
    return 0;
}

int pinctrl_utils_add_map_configs(struct pinctrl_dev *pctldev, struct pinctrl_map **map,
                                  unsigned *reserved_maps, unsigned *num_maps, const char *group,
                                  unsigned long *configs, unsigned num_configs,
                                  enum pinctrl_map_type type)
{
    if (WARN_ON(*num_maps == *reserved_maps))
        return -ENOSPC;
    auto *dup_configs = static_cast<unsigned long *>(
        kmemdup(configs, num_configs * sizeof(unsigned long), GFP_KERNEL));
    if (!dup_configs) {
        dev_err(pctldev->dev, "kmemdup(configs) failed\n");
        return -ENOMEM;
    }
    (*map)[*num_maps].type = type;
    (*map)[*num_maps].data.configs.group_or_pin = group;
    (*map)[*num_maps].data.configs.configs = dup_configs;
    (*map)[*num_maps].data.configs.num_configs = num_configs;
    (*num_maps)++;
    return 0;
}

int pinctrl_utils_add_config(struct pinctrl_dev *pctldev, unsigned long **configs,
                             unsigned *num_configs, unsigned long config)
{
    unsigned new_num = *num_configs + 1;
    auto *new_configs = static_cast<unsigned long *>(
        krealloc(*configs, sizeof(unsigned long) * new_num, GFP_KERNEL));
    if (!new_configs) {
        dev_err(pctldev->dev, "krealloc(configs) failed\n");
        return -ENOMEM;
    }
    new_configs[new_num - 1] = config;
    *configs = new_configs;
    *num_configs = new_num;
    return 0;
}

void pinctrl_utils_dt_free_map(struct pinctrl_dev *, struct pinctrl_map *map, unsigned num_maps)
{
    for (unsigned i = 0; i < num_maps; i++) {
        switch (map[i].type) {
        case PIN_MAP_TYPE_CONFIGS_GROUP:
        case PIN_MAP_TYPE_CONFIGS_PIN:
            kfree(map[i].data.configs.configs);
            break;
        default:
            break;
        }
    }
    kfree(map);
}

} // extern "C"
