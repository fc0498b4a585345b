#pragma once
// GPIO lines that ACPI firmware describes: a device's GPIO connections in
// its current resources resolved to descriptors, and the GPIO-signaled
// events of a chip's "_AEI" run as its "_Exx"/"_Lxx" or "_EVT" methods.
#include <tovra/types.h>
#include <tovra/list.h>
#include <acpi/actbl.h>

struct device;
struct gpio_chip;
struct gpio_desc;

extern "C" {

// What a lookup found besides the line.
struct acpi_gpio_info {
    bool gpioint;     // an interrupt connection
    bool active_low;  // of active-low polarity
};

// One event of a chip: the interrupt of `pin` runs `evt_handle` (with the
// pin as its argument when it is the chip's "_EVT").
struct acpi_gpio_evt_pin {
    struct list_head node;  // in the chip's event list
    acpi_handle evt_handle;
    unsigned int pin;
    unsigned int irq;
    bool evt;               // "_EVT": takes the pin number
};

// The line of the device's GPIO connection number `index` (GPIO resources
// only, from 0), or ERR_PTR: -EINVAL without a device, -ENODEV without an
// ACPI node or with a source that names no registered chip, -EINVAL for a
// pin past the chip, -ENOENT without such a connection. May sleep.
struct gpio_desc *acpi_get_gpiod_by_index(struct device *dev, int index, struct acpi_gpio_info *info);
// Called by the GPIO library after a chip was added and before it goes;
// may sleep (the removal waits for running event methods).
void acpi_gpiochip_add(struct gpio_chip *chip);
void acpi_gpiochip_remove(struct gpio_chip *chip);

}  // extern "C"
