// ACPI GPIO: a device's GPIO connections (the GPIO resources of its _CRS,
// in firmware order) resolved to the lines of registered chips, and the
// events of a chip's "_AEI": each interrupt connection runs the chip's
// "_Exx"/"_Lxx" method for its pin, or "_EVT" with the pin number, from an
// interrupt thread.
#include <tovra/acpi_gpio.h>
#include <tovra/acpi_resource.h>
#include <tovra/gpio.h>
#include <tovra/device.h>
#include <tovra/interrupt.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acrestyp.h>

namespace {

int match_handle(struct gpio_chip *chip, void *data)
{
    return chip->dev && ACPI_HANDLE(chip->dev) == data;
}

// The line `pin` of the registered chip whose device's node `path` names.
struct gpio_desc *acpi_get_gpiod(acpi_handle from, const char *path, unsigned int pin)
{
    acpi_handle handle;
    if (!path || ACPI_FAILURE(acpi_get_handle(from, path, &handle)))
        return static_cast<struct gpio_desc *>(ERR_PTR(-ENODEV));
    struct gpio_chip *chip = gpiochip_find(handle, match_handle);
    if (!chip)
        return static_cast<struct gpio_desc *>(ERR_PTR(-ENODEV));
    if (pin >= chip->ngpio)
        return static_cast<struct gpio_desc *>(ERR_PTR(-EINVAL));
    return gpio_to_desc((unsigned int)(chip->base + (int)pin));
}

struct lookup {
    acpi_handle from;
    int index;
    int n;
    struct gpio_desc *desc;  // set at the asked connection
    struct acpi_gpio_info info;
};

// Takes every GPIO resource out of the conversion into resources.
int find_gpio(struct acpi_resource *ares, void *data)
{
    auto *l = (lookup *)data;
    if (ares->type != ACPI_RESOURCE_TYPE_GPIO)
        return 1;
    if (l->n++ != l->index || l->desc)
        return 1;
    const struct acpi_resource_gpio *g = &ares->data.gpio;
    if (!g->pin_table_length) {
        l->desc = static_cast<struct gpio_desc *>(ERR_PTR(-EINVAL));
        return 1;
    }
    l->desc = acpi_get_gpiod(l->from, g->resource_source.string_ptr, g->pin_table[0]);
    l->info.gpioint = g->connection_type == ACPI_RESOURCE_GPIO_TYPE_INT;
    l->info.active_low = g->polarity == ACPI_ACTIVE_LOW;
    return 1;
}

// The chip's events, attached to its node as data so that removal finds
// them; `chip` tells a second chip of the same node it owns none.
struct chip_events {
    struct gpio_chip *chip;
    struct list_head pins;
};

void events_data_handler(acpi_handle, void *) {}

irqreturn_t event_thread(int, void *data)
{
    auto *ev = (struct acpi_gpio_evt_pin *)data;
    if (ev->evt)
        acpi_execute_simple_method(ev->evt_handle, nullptr, ev->pin);
    else
        acpi_evaluate_object(ev->evt_handle, nullptr, nullptr, nullptr);
    return IRQ_HANDLED;
}

struct aei_walk {
    struct gpio_chip *chip;
    acpi_handle handle;
    acpi_handle evt;      // the chip's "_EVT", or null
    struct list_head *pins;
    int error;
};

// One _AEI descriptor: an interrupt connection becomes a planned event.
acpi_status plan_event(struct acpi_resource *ares, void *context)
{
    auto *w = (aei_walk *)context;
    if (ares->type == ACPI_RESOURCE_TYPE_END_TAG)
        return AE_CTRL_TERMINATE;
    if (ares->type != ACPI_RESOURCE_TYPE_GPIO ||
        ares->data.gpio.connection_type != ACPI_RESOURCE_GPIO_TYPE_INT ||
        !ares->data.gpio.pin_table_length)
        return AE_OK;
    const struct acpi_resource_gpio *g = &ares->data.gpio;
    struct gpio_chip *chip = w->chip;
    const unsigned int pin = g->pin_table[0];
    if (pin >= chip->ngpio)
        return AE_OK;
    struct acpi_gpio_evt_pin *ev;
    list_for_each_entry(ev, w->pins, node) {
        if (ev->pin == pin) {
            // Its interrupt is the first one's: the second could only fail
            // half-way.
            dev_err(chip->dev, "GPIO pin %u listed twice in _AEI, the second ignored\n", pin);
            return AE_OK;
        }
    }
    const int irq = chip->to_irq(chip, pin);
    if (irq < 0)
        return AE_OK;
    acpi_handle method = nullptr;
    bool evt = false;
    if (pin <= 255) {
        char name[5];
        snprintf(name, sizeof(name), "_%c%02X",
                 g->triggering == ACPI_EDGE_SENSITIVE ? 'E' : 'L', pin);
        if (ACPI_FAILURE(acpi_get_handle(w->handle, name, &method)))
            method = nullptr;
    }
    if (!method && w->evt) {
        method = w->evt;
        evt = true;
    }
    if (!method)
        return AE_OK;
    ev = (struct acpi_gpio_evt_pin *)kzalloc(sizeof(*ev), GFP_KERNEL);
    if (!ev) {
        w->error = -ENOMEM;
        return AE_CTRL_TERMINATE;
    }
    ev->evt_handle = method;
    ev->pin = pin;
    ev->irq = (unsigned int)irq;
    ev->evt = evt;
    list_add_tail(&ev->node, w->pins);
    return AE_OK;
}

void free_planned(struct list_head *pins)
{
    struct acpi_gpio_evt_pin *ev, *tmp;
    list_for_each_entry_safe(ev, tmp, pins, node) {
        list_del(&ev->node);
        kfree(ev);
    }
}

}  // namespace

extern "C" {

struct gpio_desc *acpi_get_gpiod_by_index(struct device *dev, int index, struct acpi_gpio_info *info)
{
    if (!dev)
        return static_cast<struct gpio_desc *>(ERR_PTR(-EINVAL));
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev || !adev->handle)
        return static_cast<struct gpio_desc *>(ERR_PTR(-ENODEV));
    lookup l = {adev->handle, index, 0, nullptr, {}};
    LIST_HEAD(resources);
    const int ret = acpi_dev_get_resources(adev, &resources, find_gpio, &l);
    if (ret < 0)
        return static_cast<struct gpio_desc *>(ERR_PTR(ret));
    acpi_dev_free_resource_list(&resources);
    if (!l.desc)
        return static_cast<struct gpio_desc *>(ERR_PTR(-ENOENT));
    if (!IS_ERR(l.desc) && info)
        *info = l.info;
    return l.desc;
}

void acpi_gpiochip_add(struct gpio_chip *chip)
{
    if (!chip || !chip->dev || !chip->to_irq)
        return;
    acpi_handle handle = ACPI_HANDLE(chip->dev);
    if (!handle || !acpi_has_method(handle, "_AEI"))
        return;
    auto *events = (chip_events *)kzalloc(sizeof(chip_events), GFP_KERNEL);
    if (!events)
        return;
    events->chip = chip;
    INIT_LIST_HEAD(&events->pins);
    aei_walk w = {chip, handle, nullptr, &events->pins, 0};
    if (ACPI_FAILURE(acpi_get_handle(handle, "_EVT", &w.evt)))
        w.evt = nullptr;
    // The whole table is read before anything is requested: one that does
    // not parse registers nothing.
    const acpi_status status = acpi_walk_resources(handle, "_AEI", plan_event, &w);
    if (ACPI_FAILURE(status) || w.error) {
        if (ACPI_FAILURE(status))
            dev_err(chip->dev, "Failed to read _AEI: %s\n", acpi_format_exception(status));
        free_planned(&events->pins);
        kfree(events);
        return;
    }
    if (list_empty(&events->pins) ||
        ACPI_FAILURE(acpi_attach_data(handle, events_data_handler, events))) {
        free_planned(&events->pins);
        kfree(events);
        return;
    }
    // A pin whose request fails leaves no record behind: removal frees
    // only what was requested. The trigger type is the firmware's; forced
    // threading makes the thread-only request one-shot.
    struct acpi_gpio_evt_pin *ev, *tmp;
    list_for_each_entry_safe(ev, tmp, &events->pins, node) {
        const int ret = devm_request_threaded_irq(chip->dev, ev->irq, nullptr, event_thread,
                                                  0, "GPIO-signaled-ACPI-event", ev);
        if (ret) {
            dev_err(chip->dev, "Failed to request IRQ %d ACPI event handler\n", (int)ev->irq);
            list_del(&ev->node);
            kfree(ev);
        }
    }
}

void acpi_gpiochip_remove(struct gpio_chip *chip)
{
    if (!chip || !chip->dev)
        return;
    acpi_handle handle = ACPI_HANDLE(chip->dev);
    void *data = nullptr;
    if (!handle || ACPI_FAILURE(acpi_get_data(handle, events_data_handler, &data)))
        return;
    auto *events = (chip_events *)data;
    if (events->chip != chip)
        return;
    // Waits for a running method; the record goes after its interrupt.
    struct acpi_gpio_evt_pin *ev, *tmp;
    list_for_each_entry_safe(ev, tmp, &events->pins, node) {
        devm_free_irq(chip->dev, ev->irq, ev);
        list_del(&ev->node);
        kfree(ev);
    }
    acpi_detach_data(handle, events_data_handler);
    kfree(events);
}

}  // extern "C"
