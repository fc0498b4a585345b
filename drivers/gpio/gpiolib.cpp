// The GPIO library: the global number space and its descriptors, chip
// registration with dynamic bases, requests by number and by lookup table,
// directions and levels with active-low and open-drain/open-source
// emulation, interrupt marking, device-managed requests and the debugfs
// "gpio" file.
#include "gpiolib_internal.h"
#include <trace/events/gpio.h>
#include <tovra/gpio.h>
#include <tovra/acpi_gpio.h>
#include <acpi/acpi_bus.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/debugfs.h>
#include <tovra/seq_file.h>
#include <tovra/fs.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/bitops.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/slab.h>

extern "C" {
struct gpio_desc gpio_desc[ARCH_NR_GPIOS];
}

extern "C" {

DEFINE_SPINLOCK(gpio_lock);

LIST_HEAD(gpio_chips);

LIST_HEAD(gpio_lookup_list);

DEFINE_MUTEX(gpio_lookup_lock);

} // extern "C"

namespace {

struct lock_guard {
    lock_guard() { spin_lock(&gpio_lock); }
    ~lock_guard() { spin_unlock(&gpio_lock); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

int gpio_chip_hwgpio(const struct gpio_desc *desc)
{
    return (int)(desc - desc->chip->desc);
}

const char *label_of(const struct gpio_desc *d) { return d->label ? d->label : "?"; }

bool flag(const struct gpio_desc *d, int bit) { return test_bit(bit, &d->flags); }

void desc_set_label(struct gpio_desc *d, const char *label) { d->label = label; }

// The line's chip and offset for messages.
#define gpiod_err(desc, fmt, ...)                                                      \
    pr_err("gpio-%d (%s): " fmt, desc_to_gpio(desc), label_of(desc), ##__VA_ARGS__)
#define gpiod_warn(desc, fmt, ...)                                                     \
    pr_warn("gpio-%d (%s): " fmt, desc_to_gpio(desc), label_of(desc), ##__VA_ARGS__)
#define gpiod_dbg(desc, fmt, ...)                                                      \
    pr_debug("gpio-%d (%s): " fmt, desc_to_gpio(desc), label_of(desc), ##__VA_ARGS__)

// Under gpio_lock: a dynamic base below the chips from the top down.
int gpiochip_find_base(int ngpio)
{
    int base = ARCH_NR_GPIOS - ngpio;
    struct gpio_chip *chip;
    list_for_each_entry_reverse(chip, &gpio_chips, list) {
        if (chip->base + chip->ngpio <= base)
            break;
        base = chip->base - ngpio;
    }
    if (gpio_is_valid(base)) {
        pr_debug("%s: found new base at %d\n", __func__, base);
        return base;
    }
    pr_err("%s: cannot find free range\n", __func__);
    return -ENOSPC;
}

// Under gpio_lock: sorted by base, refused when it overlaps a neighbour.
int gpiochip_add_to_list(struct gpio_chip *chip)
{
    struct list_head *pos = &gpio_chips;
    struct gpio_chip *iterator, *previous = nullptr;
    list_for_each(pos, &gpio_chips) {
        iterator = list_entry(pos, struct gpio_chip, list);
        if (iterator->base >= chip->base + chip->ngpio)
            break;
    }
    // pos is the first chip at or above the new end, or the list head.
    if (pos->prev != &gpio_chips)
        previous = list_entry(pos->prev, struct gpio_chip, list);
    bool clash = previous && previous->base + previous->ngpio > chip->base;
    if (pos != &gpio_chips) {
        iterator = list_entry(pos, struct gpio_chip, list);
        clash |= iterator->base < chip->base + chip->ngpio;
    }
    if (clash) {
        if (chip->dev)
            dev_err(chip->dev, "GPIO integer space overlap, cannot add chip\n");
        else
            pr_err("GPIO integer space overlap, cannot add chip\n");
        return -EBUSY;
    }
    list_add_tail(&chip->list, pos);
    return 0;
}

} // namespace

namespace gpio_detail {
pause_point_of<struct gpio_desc *> autorequest_pause;
}

namespace {

// Auto-request of a line nobody requested (legacy callers), whose chip the
// caller read without gpio_lock; the chip's request runs with the lock
// released when asked.
int gpiod_autorequest(struct gpio_desc *desc, struct gpio_chip *chip, bool call_request,
                      const char *func)
{
    gpio_detail::autorequest_pause.reached(desc);
    lock_guard g;
    // Nothing held the line: its chip may have gone, or another taken its
    // numbers, since the caller looked.
    if (desc->chip != chip) {
        pr_warn("%s: invalid GPIO\n", func);
        return -EINVAL;
    }
    if (test_and_set_bit(GPIO_DESC_REQUESTED, &desc->flags))
        return 0;
    desc_set_label(desc, "[auto]");
    pr_warn("autorequest GPIO-%d\n", desc_to_gpio(desc));
    if (chip->owner && !try_module_get(chip->owner)) {
        gpiod_err(desc, "%s: module can't be gotten\n", func);
        clear_bit(GPIO_DESC_REQUESTED, &desc->flags);
        return -EIO;
    }
    if (call_request && chip->request) {
        spin_unlock(&gpio_lock);
        int status = chip->request(chip, (unsigned)gpio_chip_hwgpio(desc));
        spin_lock(&gpio_lock);
        if (status < 0) {
            gpiod_dbg(desc, "%s: chip request fail, %d\n", func, status);
            module_put(chip->owner);
            desc_set_label(desc, nullptr);
            clear_bit(GPIO_DESC_REQUESTED, &desc->flags);
            return status;
        }
    }
    return 0;
}

} // namespace

extern "C" {

static int _gpiod_get_raw_value(const struct gpio_desc *desc)
{
    struct gpio_chip *chip = desc->chip;
    int value = chip->get ? chip->get(chip, (unsigned)gpio_chip_hwgpio(desc)) : 0;
    trace_gpio_value((unsigned)desc_to_gpio(desc), 1, value);
    return value;
}

} // extern "C"

namespace {

void _gpio_set_open_drain_value(struct gpio_desc *desc, int value)
{
    struct gpio_chip *chip = desc->chip;
    unsigned offset = (unsigned)gpio_chip_hwgpio(desc);
    int err;
    if (value) {
        err = chip->direction_input(chip, offset);
        if (!err)
            clear_bit(GPIO_DESC_IS_OUT, &desc->flags);
    } else {
        err = chip->direction_output(chip, offset, 0);
        if (!err)
            set_bit(GPIO_DESC_IS_OUT, &desc->flags);
    }
    trace_gpio_direction((unsigned)desc_to_gpio(desc), value, err);
    if (err < 0)
        gpiod_err(desc, "%s: Error in set_value for open drain err %d\n", __func__, err);
}

void _gpio_set_open_source_value(struct gpio_desc *desc, int value)
{
    struct gpio_chip *chip = desc->chip;
    unsigned offset = (unsigned)gpio_chip_hwgpio(desc);
    int err;
    if (value) {
        err = chip->direction_output(chip, offset, 1);
        if (!err)
            set_bit(GPIO_DESC_IS_OUT, &desc->flags);
    } else {
        err = chip->direction_input(chip, offset);
        if (!err)
            clear_bit(GPIO_DESC_IS_OUT, &desc->flags);
    }
    trace_gpio_direction((unsigned)desc_to_gpio(desc), !value, err);
    if (err < 0)
        gpiod_err(desc, "%s: Error in set_value for open source err %d\n", __func__, err);
}

} // namespace

extern "C" {

static void _gpiod_set_raw_value(struct gpio_desc *desc, int value)
{
    struct gpio_chip *chip = desc->chip;
    trace_gpio_value((unsigned)desc_to_gpio(desc), 0, value);
    if (flag(desc, GPIO_DESC_OPEN_DRAIN) && chip->direction_input && chip->direction_output)
        _gpio_set_open_drain_value(desc, value);
    else if (flag(desc, GPIO_DESC_OPEN_SOURCE) && chip->direction_input && chip->direction_output)
        _gpio_set_open_source_value(desc, value);
    else if (chip->set)
        chip->set(chip, (unsigned)gpio_chip_hwgpio(desc), value);
}

} // extern "C"

namespace {

// The lookup-table search: the line for (dev, con_id, idx) or an error.
struct gpio_desc *gpiod_find(struct device *dev, const char *con_id, unsigned int idx,
                             enum gpio_lookup_flags *flags)
{
    const char *dev_id = dev ? dev_name(dev) : nullptr;
    struct gpiod_lookup_table *table = nullptr, *t;
    mutex_lock(&gpio_lookup_lock);
    list_for_each_entry(t, &gpio_lookup_list, list) {
        if (t->dev_id && dev_id) {
            if (!strcmp(t->dev_id, dev_id)) {
                table = t;
                break;
            }
        } else if (!t->dev_id && !dev_id) {
            table = t;
            break;
        }
    }
    mutex_unlock(&gpio_lookup_lock);
    if (!table)
        return static_cast<struct gpio_desc *>(ERR_PTR(-ENOENT));
    for (struct gpiod_lookup *p = &table->table[0]; p->chip_label; p++) {
        if (p->idx != idx)
            continue;
        if (p->con_id && (!con_id || strcmp(p->con_id, con_id)))
            continue;
        struct gpio_chip *chip = gpiochip_find(const_cast<char *>(p->chip_label),
                                               [](struct gpio_chip *gc, void *data) -> int {
                                                   return gc->label &&
                                                          !strcmp(gc->label,
                                                                  static_cast<char *>(data));
                                               });
        if (!chip) {
            if (dev)
                dev_err(dev, "cannot find GPIO chip %s\n", p->chip_label);
            else
                pr_err("cannot find GPIO chip %s\n", p->chip_label);
            return static_cast<struct gpio_desc *>(ERR_PTR(-ENODEV));
        }
        if (chip->ngpio <= p->chip_hwnum) {
            pr_err("requested GPIO %d is out of range [0..%d] for chip %s\n", idx, chip->ngpio,
                   chip->label);
            return static_cast<struct gpio_desc *>(ERR_PTR(-EINVAL));
        }
        *flags = p->flags;
        return &chip->desc[p->chip_hwnum];
    }
    return static_cast<struct gpio_desc *>(ERR_PTR(-ENOENT));
}

// ---- debugfs ----

void gpiolib_dbg_show(struct seq_file *s, struct gpio_chip *chip)
{
    unsigned gpio = (unsigned)chip->base;
    struct gpio_desc *gdesc = &chip->desc[0];
    for (unsigned i = 0; i < chip->ngpio; i++, gpio++, gdesc++) {
        if (!flag(gdesc, GPIO_DESC_REQUESTED))
            continue;
        gpiod_get_direction(gdesc);
        bool is_out = flag(gdesc, GPIO_DESC_IS_OUT);
        const char *level = chip->get ? (chip->get(chip, i) ? "hi" : "lo") : "?  ";
        seq_printf(s, " gpio-%-3d (%-20.20s) %s %s %s", gpio, gdesc->label ? gdesc->label : "",
                   is_out ? "out" : "in ", level, flag(gdesc, GPIO_DESC_USED_AS_IRQ) ? "IRQ" : "   ");
        seq_putc(s, '\n');
    }
}

int gpiolib_show(struct seq_file *s, void *)
{
    // The whole walk holds the lock (it sleeps, so chips' listings may too):
    // no chip leaves while it is printed.
    lock_guard g;
    struct gpio_chip *chip;
    bool first = true;
    list_for_each_entry(chip, &gpio_chips, list) {
        seq_printf(s, "%sGPIOs %d-%d", first ? "" : "\n", chip->base,
                   chip->base + chip->ngpio - 1);
        first = false;
        if (chip->dev)
            seq_printf(s, ", %s/%s", chip->dev->bus ? chip->dev->bus->name : "no-bus",
                       dev_name(chip->dev));
        if (chip->label)
            seq_printf(s, ", %s", chip->label);
        if (chip->can_sleep)
            seq_puts(s, ", can sleep");
        seq_puts(s, ":\n");
        if (chip->dbg_show)
            chip->dbg_show(s, chip);
        else
            gpiolib_dbg_show(s, chip);
    }
    return 0;
}

int gpiolib_open(struct inode *, struct file *file)
{
    return single_open(file, gpiolib_show, nullptr);
}

const struct file_operations gpiolib_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = gpiolib_open, .release = single_release,
};

int __init gpiolib_debugfs_init()
{
    debugfs_create_file("gpio", 0444, nullptr, nullptr, &gpiolib_operations);
    return 0;
}
subsys_initcall(gpiolib_debugfs_init);

void devm_gpio_release(struct device *, void *res)
{
    gpio_free(*static_cast<unsigned *>(res));
}

int devm_gpio_match(struct device *, void *res, void *data)
{
    return *static_cast<unsigned *>(res) == *static_cast<unsigned *>(data);
}

void devm_gpiod_release(struct device *, void *res)
{
    gpiod_put(*static_cast<struct gpio_desc **>(res));
}

int devm_gpiod_match(struct device *, void *res, void *data)
{
    return *static_cast<struct gpio_desc **>(res) == data;
}

void remove_pin_ranges_locked(struct gpio_chip *chip)
{
    struct gpio_pin_range *pin_range, *tmp;
    list_for_each_entry_safe(pin_range, tmp, &chip->pin_ranges, node) {
        list_del(&pin_range->node);
        pinctrl_remove_gpio_range(pin_range->pctldev, &pin_range->range);
        kfree(pin_range);
    }
}

struct gpio_pin_range *new_pin_range(struct gpio_chip *chip, unsigned int gpio_offset)
{
    auto *pin_range = static_cast<struct gpio_pin_range *>(kzalloc(sizeof(struct gpio_pin_range),
                                                                   GFP_KERNEL));
    if (!pin_range) {
        pr_err("GPIO chip %s: failed to allocate pin ranges\n", chip->label);
        return nullptr;
    }
    pin_range->range.id = gpio_offset;
    pin_range->range.gc = chip;
    pin_range->range.name = chip->label;
    pin_range->range.base = (unsigned)chip->base + gpio_offset;
    return pin_range;
}

} // namespace

extern "C" {

int gpiochip_add_pin_range(struct gpio_chip *chip, const char *pinctl_name,
                           unsigned int gpio_offset, unsigned int pin_offset, unsigned int npins)
{
    // Lines past the chip cannot be tied to pins.
    if (gpio_offset >= chip->ngpio || npins > chip->ngpio - gpio_offset)
        return -EINVAL;
    struct gpio_pin_range *pin_range = new_pin_range(chip, gpio_offset);
    if (!pin_range)
        return -ENOMEM;
    pin_range->range.pin_base = pin_offset;
    pin_range->range.npins = npins;
    pin_range->pctldev = pinctrl_find_and_add_gpio_range(pinctl_name, &pin_range->range);
    if (IS_ERR(pin_range->pctldev)) {
        int ret = (int)PTR_ERR(pin_range->pctldev);
        pr_err("GPIO chip %s: could not create pin range\n", chip->label);
        kfree(pin_range);
        return ret;
    }
    pr_debug("GPIO chip %s: created GPIO range %d->%d ==> %s PIN %d->%d\n", chip->label,
             gpio_offset, gpio_offset + npins - 1, pinctl_name, pin_offset, pin_offset + npins - 1);
    lock_guard g;
    list_add_tail(&pin_range->node, &chip->pin_ranges);
    return 0;
}

int gpiochip_add_pingroup_range(struct gpio_chip *chip, struct pinctrl_dev *pctldev,
                                unsigned int gpio_offset, const char *pin_group)
{
    struct gpio_pin_range *pin_range = new_pin_range(chip, gpio_offset);
    if (!pin_range)
        return -ENOMEM;
    pin_range->pctldev = pctldev;
    int ret = pinctrl_get_group_pins(pctldev, pin_group, &pin_range->range.pins,
                                     &pin_range->range.npins);
    if (ret < 0 || gpio_offset >= chip->ngpio ||
        pin_range->range.npins > chip->ngpio - gpio_offset) {
        kfree(pin_range);
        return ret < 0 ? ret : -EINVAL;
    }
    pinctrl_add_gpio_range(pctldev, &pin_range->range);
    pr_debug("GPIO chip %s: created GPIO range %d->%d ==> %s PINGRP %s\n", chip->label,
             gpio_offset, gpio_offset + pin_range->range.npins - 1, pinctrl_dev_get_devname(pctldev),
             pin_group);
    lock_guard g;
    list_add_tail(&pin_range->node, &chip->pin_ranges);
    return 0;
}

void gpiochip_remove_pin_ranges(struct gpio_chip *chip)
{
    lock_guard g;
    remove_pin_ranges_locked(chip);
}

struct gpio_desc *gpio_to_desc(unsigned gpio)
{
    if (WARN(!gpio_is_valid((int)gpio), "invalid GPIO %d\n", gpio))
        return nullptr;
    return &gpio_desc[gpio];
}

int desc_to_gpio(const struct gpio_desc *desc)
{
    return (int)(desc - &gpio_desc[0]);
}

struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc)
{
    return desc ? desc->chip : nullptr;
}

int gpiochip_add(struct gpio_chip *chip)
{
    int base = chip->base;
    int status = 0;
    if ((!gpio_is_valid(base) || !gpio_is_valid(base + chip->ngpio - 1)) && base >= 0) {
        status = -EINVAL;
        goto fail;
    }
    // A chip without lines covers no range.
    if (!chip->ngpio) {
        status = -EINVAL;
        goto fail;
    }
    {
        lock_guard g;
        if (base < 0) {
            base = gpiochip_find_base(chip->ngpio);
            if (base < 0) {
                status = base;
                goto fail;
            }
            chip->base = base;
        }
        status = gpiochip_add_to_list(chip);
        if (status)
            goto fail;
        for (unsigned id = 0; id < chip->ngpio; id++) {
            struct gpio_desc *desc = &gpio_desc[base + id];
            desc->chip = chip;
            desc->flags = !chip->direction_input ? (1UL << GPIO_DESC_IS_OUT) : 0;
            desc->label = nullptr;
        }
        chip->desc = &gpio_desc[chip->base];
    }
    INIT_LIST_HEAD(&chip->pin_ranges);
    acpi_gpiochip_add(chip);
    pr_debug("%s: registered GPIOs %d to %d on device: %s\n", __func__, chip->base,
             chip->base + chip->ngpio - 1, chip->label ? chip->label : "generic");
    return 0;
fail:
    pr_err("%s: GPIOs %d..%d (%s) failed to register\n", __func__, chip->base,
           chip->base + chip->ngpio - 1, chip->label ? chip->label : "generic");
    return status;
}

int gpiochip_remove(struct gpio_chip *chip)
{
    // A requested line keeps the whole chip: the check comes before any
    // teardown, so a refused removal changes nothing.
    {
        lock_guard g;
        for (unsigned id = 0; id < chip->ngpio; id++)
            if (flag(&chip->desc[id], GPIO_DESC_REQUESTED))
                return -EBUSY;
    }
    // Outside the lock: it waits for running event methods, whose AML may
    // use the chip's lines.
    acpi_gpiochip_remove(chip);
    lock_guard g;
    // A line requested meanwhile still keeps the chip, without its events.
    for (unsigned id = 0; id < chip->ngpio; id++)
        if (flag(&chip->desc[id], GPIO_DESC_REQUESTED))
            return -EBUSY;
    remove_pin_ranges_locked(chip);
    for (unsigned id = 0; id < chip->ngpio; id++)
        chip->desc[id].chip = nullptr;
    list_del(&chip->list);
    return 0;
}

struct gpio_chip *gpiochip_find(void *data, int (*match)(struct gpio_chip *chip, void *data))
{
    lock_guard g;
    struct gpio_chip *chip;
    list_for_each_entry(chip, &gpio_chips, list)
        if (match(chip, data))
            return chip;
    return nullptr;
}

const char *gpiochip_is_requested(struct gpio_chip *chip, unsigned offset)
{
    if (offset >= chip->ngpio)
        return nullptr;
    struct gpio_desc *desc = &chip->desc[offset];
    if (!flag(desc, GPIO_DESC_REQUESTED))
        return nullptr;
    return desc->label;
}

int gpiod_request(struct gpio_desc *desc, const char *label)
{
    if (!desc) {
        pr_warn("%s: invalid GPIO\n", __func__);
        return -EINVAL;
    }
    int status = -EPROBE_DEFER;
    spin_lock(&gpio_lock);
    struct gpio_chip *chip = desc->chip;
    if (!chip || (chip->owner && !try_module_get(chip->owner)))
        goto done;
    if (test_and_set_bit(GPIO_DESC_REQUESTED, &desc->flags)) {
        module_put(chip->owner);
        status = -EBUSY;
        goto done;
    }
    desc_set_label(desc, label ? label : "?");
    status = 0;
    if (chip->request) {
        spin_unlock(&gpio_lock);
        status = chip->request(chip, (unsigned)gpio_chip_hwgpio(desc));
        spin_lock(&gpio_lock);
        if (status < 0) {
            desc_set_label(desc, nullptr);
            module_put(chip->owner);
            clear_bit(GPIO_DESC_REQUESTED, &desc->flags);
            goto done;
        }
    }
    if (chip->get_direction) {
        spin_unlock(&gpio_lock);
        gpiod_get_direction(desc);
        spin_lock(&gpio_lock);
    }
    status = 0;
done:
    if (status)
        pr_debug("gpio-%d (%s): %s: status %d\n", desc_to_gpio(desc), label ? label : "?",
                 __func__, status);
    spin_unlock(&gpio_lock);
    return status;
}

void gpiod_free(struct gpio_desc *desc)
{
    if (!desc)
        return;
    spin_lock(&gpio_lock);
    struct gpio_chip *chip = desc->chip;
    if (chip && flag(desc, GPIO_DESC_REQUESTED)) {
        if (chip->free) {
            spin_unlock(&gpio_lock);
            chip->free(chip, (unsigned)gpio_chip_hwgpio(desc));
            spin_lock(&gpio_lock);
        }
        desc_set_label(desc, nullptr);
        module_put(chip->owner);
        clear_bit(GPIO_DESC_ACTIVE_LOW, &desc->flags);
        clear_bit(GPIO_DESC_OPEN_DRAIN, &desc->flags);
        clear_bit(GPIO_DESC_OPEN_SOURCE, &desc->flags);
        clear_bit(GPIO_DESC_REQUESTED, &desc->flags);
    }
    spin_unlock(&gpio_lock);
}

int gpio_request(unsigned gpio, const char *label)
{
    // A number past the space is refused, not a wild descriptor.
    if (!gpio_is_valid((int)gpio))
        return -EINVAL;
    return gpiod_request(gpio_to_desc(gpio), label);
}

void gpio_free(unsigned gpio)
{
    if (gpio_is_valid((int)gpio))
        gpiod_free(gpio_to_desc(gpio));
}

int gpio_request_one(unsigned gpio, unsigned long flags, const char *label)
{
    int err = gpio_request(gpio, label);
    if (err)
        return err;
    struct gpio_desc *desc = gpio_to_desc(gpio);
    if (flags & GPIO_REQ_OPEN_DRAIN)
        set_bit(GPIO_DESC_OPEN_DRAIN, &desc->flags);
    if (flags & GPIO_REQ_OPEN_SOURCE)
        set_bit(GPIO_DESC_OPEN_SOURCE, &desc->flags);
    if (flags & GPIO_REQ_INPUT)
        err = gpiod_direction_input(desc);
    else
        err = gpiod_direction_output(desc, (flags & GPIO_REQ_INIT_HIGH) ? 1 : 0);
    if (!err && (flags & GPIO_REQ_EXPORT))
        err = -ENOSYS;
    if (err)
        gpiod_free(desc);
    return err;
}

int gpio_request_array(const struct gpio *array, size_t num)
{
    for (size_t i = 0; i < num; i++) {
        int err = gpio_request_one(array[i].gpio, array[i].flags, array[i].label);
        if (err) {
            while (i--)
                gpio_free(array[i].gpio);
            return err;
        }
    }
    return 0;
}

void gpio_free_array(const struct gpio *array, size_t num)
{
    while (num--)
        gpio_free((array++)->gpio);
}

void gpiod_add_lookup_table(struct gpiod_lookup_table *table)
{
    mutex_lock(&gpio_lookup_lock);
    list_add_tail(&table->list, &gpio_lookup_list);
    mutex_unlock(&gpio_lookup_lock);
}

struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx)
{
    enum gpio_lookup_flags flags = GPIO_ACTIVE_HIGH;
    pr_debug("GPIO lookup for consumer %s\n", con_id);
    struct gpio_desc *desc = static_cast<struct gpio_desc *>(ERR_PTR(-ENOENT));
    if (dev && ACPI_HANDLE(dev)) {
        pr_debug("using ACPI for GPIO lookup\n");
        struct acpi_gpio_info info = {};
        desc = acpi_get_gpiod_by_index(dev, (int)idx, &info);
        if (!IS_ERR(desc) && info.gpioint && info.active_low)
            flags = GPIO_ACTIVE_LOW;
    }
    if (PTR_ERR(desc) == -ENOENT) {
        pr_debug("using lookup tables for GPIO lookup");
        desc = gpiod_find(dev, con_id, idx, &flags);
    }
    if (IS_ERR(desc)) {
        pr_debug("lookup for GPIO %s failed\n", con_id);
        return desc;
    }
    int status = gpiod_request(desc, con_id);
    if (status < 0)
        return static_cast<struct gpio_desc *>(ERR_PTR(status));
    if (flags & GPIO_ACTIVE_LOW)
        set_bit(GPIO_DESC_ACTIVE_LOW, &desc->flags);
    if (flags & GPIO_OPEN_DRAIN)
        set_bit(GPIO_DESC_OPEN_DRAIN, &desc->flags);
    if (flags & GPIO_OPEN_SOURCE)
        set_bit(GPIO_DESC_OPEN_SOURCE, &desc->flags);
    return desc;
}

struct gpio_desc *gpiod_get(struct device *dev, const char *con_id)
{
    return gpiod_get_index(dev, con_id, 0);
}

void gpiod_put(struct gpio_desc *desc)
{
    gpiod_free(desc);
}

int gpiod_direction_input(struct gpio_desc *desc)
{
    if (!desc || !desc->chip) {
        pr_warn("%s: invalid GPIO\n", __func__);
        return -EINVAL;
    }
    struct gpio_chip *chip = desc->chip;
    if (!chip->get || !chip->direction_input) {
        WARN(1, "gpio-%d (%s): %s: missing get() or direction_input() operations\n",
             desc_to_gpio(desc), label_of(desc), __func__);
        return -EIO;
    }
    int status = gpiod_autorequest(desc, chip, true, __func__);
    if (status)
        return status;
    status = chip->direction_input(chip, (unsigned)gpio_chip_hwgpio(desc));
    if (status == 0)
        clear_bit(GPIO_DESC_IS_OUT, &desc->flags);
    trace_gpio_direction((unsigned)desc_to_gpio(desc), 1, status);
    return status;
}

int gpiod_direction_output(struct gpio_desc *desc, int value)
{
    if (!desc || !desc->chip) {
        pr_warn("%s: invalid GPIO\n", __func__);
        return -EINVAL;
    }
    if (flag(desc, GPIO_DESC_USED_AS_IRQ)) {
        gpiod_err(desc, "%s: tried to set a GPIO tied to an IRQ as output\n", __func__);
        return -EIO;
    }
    if (value && flag(desc, GPIO_DESC_OPEN_DRAIN))
        return gpiod_direction_input(desc);
    if (!value && flag(desc, GPIO_DESC_OPEN_SOURCE))
        return gpiod_direction_input(desc);
    struct gpio_chip *chip = desc->chip;
    if (!chip->set || !chip->direction_output) {
        WARN(1, "gpio-%d (%s): %s: missing set() or direction_output() operations\n",
             desc_to_gpio(desc), label_of(desc), __func__);
        return -EIO;
    }
    int status = gpiod_autorequest(desc, chip, true, __func__);
    if (status)
        return status;
    status = chip->direction_output(chip, (unsigned)gpio_chip_hwgpio(desc), value);
    if (status == 0)
        set_bit(GPIO_DESC_IS_OUT, &desc->flags);
    trace_gpio_direction((unsigned)desc_to_gpio(desc), 0, status);
    trace_gpio_value((unsigned)desc_to_gpio(desc), 0, value);
    return status;
}

int gpiod_get_direction(const struct gpio_desc *cdesc)
{
    if (!cdesc || !cdesc->chip)
        return -EINVAL;
    struct gpio_desc *desc = const_cast<struct gpio_desc *>(cdesc);
    struct gpio_chip *chip = desc->chip;
    if (!chip->get_direction)
        return -EINVAL;
    int status = chip->get_direction(chip, (unsigned)gpio_chip_hwgpio(desc));
    if (status > 0) {
        status = 1;
        clear_bit(GPIO_DESC_IS_OUT, &desc->flags);
    }
    if (status == 0)
        set_bit(GPIO_DESC_IS_OUT, &desc->flags);
    return status;
}

int gpiod_set_debounce(struct gpio_desc *desc, unsigned debounce)
{
    if (!desc || !desc->chip) {
        pr_warn("%s: invalid GPIO\n", __func__);
        return -EINVAL;
    }
    struct gpio_chip *chip = desc->chip;
    if (!chip->set || !chip->set_debounce) {
        gpiod_dbg(desc, "%s: missing set() or set_debounce() operations\n", __func__);
        return -ENOTSUPP;
    }
    int status = gpiod_autorequest(desc, chip, false, __func__);
    if (status)
        return status;
    return chip->set_debounce(chip, (unsigned)gpio_chip_hwgpio(desc), debounce);
}

int gpiod_is_active_low(const struct gpio_desc *desc)
{
    return desc && flag(desc, GPIO_DESC_ACTIVE_LOW);
}

int gpiod_get_raw_value(const struct gpio_desc *desc)
{
    if (!desc || !desc->chip)
        return 0;
    WARN_ON(desc->chip->can_sleep);
    return _gpiod_get_raw_value(desc);
}

int gpiod_get_value(const struct gpio_desc *desc)
{
    if (!desc || !desc->chip)
        return 0;
    WARN_ON(desc->chip->can_sleep);
    int value = _gpiod_get_raw_value(desc);
    return flag(desc, GPIO_DESC_ACTIVE_LOW) ? !value : value;
}

void gpiod_set_raw_value(struct gpio_desc *desc, int value)
{
    if (!desc || !desc->chip)
        return;
    WARN_ON(desc->chip->can_sleep);
    _gpiod_set_raw_value(desc, value);
}

void gpiod_set_value(struct gpio_desc *desc, int value)
{
    if (!desc || !desc->chip)
        return;
    WARN_ON(desc->chip->can_sleep);
    if (flag(desc, GPIO_DESC_ACTIVE_LOW))
        value = !value;
    _gpiod_set_raw_value(desc, value);
}

int gpiod_get_raw_value_cansleep(const struct gpio_desc *desc)
{
    if (!desc || !desc->chip)
        return 0;
    return _gpiod_get_raw_value(desc);
}

int gpiod_get_value_cansleep(const struct gpio_desc *desc)
{
    if (!desc || !desc->chip)
        return 0;
    int value = _gpiod_get_raw_value(desc);
    return flag(desc, GPIO_DESC_ACTIVE_LOW) ? !value : value;
}

void gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value)
{
    if (!desc || !desc->chip)
        return;
    _gpiod_set_raw_value(desc, value);
}

void gpiod_set_value_cansleep(struct gpio_desc *desc, int value)
{
    if (!desc || !desc->chip)
        return;
    if (flag(desc, GPIO_DESC_ACTIVE_LOW))
        value = !value;
    _gpiod_set_raw_value(desc, value);
}

int gpiod_cansleep(const struct gpio_desc *desc)
{
    if (!desc || !desc->chip)
        return 0;
    return desc->chip->can_sleep;
}

int gpiod_to_irq(const struct gpio_desc *desc)
{
    if (!desc || !desc->chip)
        return -EINVAL;
    struct gpio_chip *chip = desc->chip;
    return chip->to_irq ? chip->to_irq(chip, (unsigned)gpio_chip_hwgpio(desc)) : -ENXIO;
}

int gpiod_lock_as_irq(struct gpio_desc *desc)
{
    if (!desc || !desc->chip)
        return -EINVAL;
    if (flag(desc, GPIO_DESC_IS_OUT)) {
        gpiod_err(desc, "%s: tried to flag a GPIO set as output for IRQ\n", __func__);
        return -EIO;
    }
    set_bit(GPIO_DESC_USED_AS_IRQ, &desc->flags);
    return 0;
}

void gpiod_unlock_as_irq(struct gpio_desc *desc)
{
    if (!desc)
        return;
    clear_bit(GPIO_DESC_USED_AS_IRQ, &desc->flags);
}

int gpio_lock_as_irq(struct gpio_chip *chip, unsigned int offset)
{
    if (offset >= chip->ngpio)
        return -EINVAL;
    return gpiod_lock_as_irq(&chip->desc[offset]);
}

void gpio_unlock_as_irq(struct gpio_chip *chip, unsigned int offset)
{
    if (offset >= chip->ngpio)
        return;
    gpiod_unlock_as_irq(&chip->desc[offset]);
}

int devm_gpio_request(struct device *dev, unsigned gpio, const char *label)
{
    auto *dr = static_cast<unsigned *>(devres_alloc(devm_gpio_release, sizeof(unsigned),
                                                    GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int rc = gpio_request(gpio, label);
    if (rc) {
        devres_free(dr);
        return rc;
    }
    *dr = gpio;
    devres_add(dev, dr);
    return 0;
}

int devm_gpio_request_one(struct device *dev, unsigned gpio, unsigned long flags,
                          const char *label)
{
    auto *dr = static_cast<unsigned *>(devres_alloc(devm_gpio_release, sizeof(unsigned),
                                                    GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int rc = gpio_request_one(gpio, flags, label);
    if (rc) {
        devres_free(dr);
        return rc;
    }
    *dr = gpio;
    devres_add(dev, dr);
    return 0;
}

void devm_gpio_free(struct device *dev, unsigned int gpio)
{
    WARN_ON(devres_release(dev, devm_gpio_release, devm_gpio_match, &gpio));
}

struct gpio_desc *devm_gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx)
{
    auto *dr = static_cast<struct gpio_desc **>(devres_alloc(devm_gpiod_release,
                                                             sizeof(struct gpio_desc *),
                                                             GFP_KERNEL));
    if (!dr)
        return static_cast<struct gpio_desc *>(ERR_PTR(-ENOMEM));
    struct gpio_desc *desc = gpiod_get_index(dev, con_id, idx);
    if (IS_ERR(desc)) {
        devres_free(dr);
        return desc;
    }
    *dr = desc;
    devres_add(dev, dr);
    return desc;
}

struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id)
{
    return devm_gpiod_get_index(dev, con_id, 0);
}

void devm_gpiod_put(struct device *dev, struct gpio_desc *desc)
{
    WARN_ON(devres_release(dev, devm_gpiod_release, devm_gpiod_match, desc));
}

} // extern "C"
