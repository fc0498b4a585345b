#pragma once
// The ACPI GPIO suites' test chip: lines as bits in memory, interrupts on
// software lines of a masking test controller, on a platform device whose
// ACPI companion is a namespace node.
#include <tovra/acpi_gpio.h>
#include <tovra/gpio.h>
#include <tovra/platform_device.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/string.h>
#include "../acpi/ktest_acpi.h"

namespace acpi_gpio_ktest {

// An integer of the node at dev, or ~0 when it cannot be read.
inline unsigned long long aml_int(const char *dev, const char *name)
{
    unsigned long long v = ~0ull;
    if (acpi_evaluate_integer(handle_of(dev), name, nullptr, &v) != AE_OK)
        return ~0ull;
    return v;
}

// The interrupt controller masks in hardware (not safe for thread-only
// requests without one-shot).
struct acpi_chip {
    struct gpio_chip gc = {};
    struct platform_device *pdev = nullptr;
    int irq_base = -1;
    bool to_irq_past_chip = false;
    bool ok = false;
    u32 masked = 0;
    int unmasks = 0;

    static acpi_chip *of(struct gpio_chip *gc) { return container_of(gc, acpi_chip, gc); }
    static int to_irq(struct gpio_chip *gc, unsigned off)
    {
        acpi_chip *c = of(gc);
        if (off >= gc->ngpio) {
            c->to_irq_past_chip = true;
            return -ENXIO;
        }
        return c->irq_base + (int)off;
    }
    static acpi_chip *of(struct irq_data *d) { return (acpi_chip *)irq_data_get_irq_chip_data(d); }
    static void mask(struct irq_data *d)
    {
        of(d)->masked |= 1u << (d->irq - (unsigned)of(d)->irq_base);
    }
    static void unmask(struct irq_data *d)
    {
        of(d)->masked &= ~(1u << (d->irq - (unsigned)of(d)->irq_base));
        of(d)->unmasks++;
    }
    static void noop_ack(struct irq_data *) {}
    static int get(struct gpio_chip *, unsigned) { return 0; }
    static int input(struct gpio_chip *, unsigned) { return 0; }
    static struct irq_chip *irq_ops()
    {
        static struct irq_chip ops = {
            .name = "kt-acpi-gpio",
            .irq_ack = noop_ack,
            .irq_mask = mask,
            .irq_unmask = unmask,
        };
        return &ops;
    }

    // `level` lists the pins on the level flow; the others are edge.
    acpi_chip(const char *path, int id, u16 ngpio, u32 level = 0)
    {
        struct acpi_device *adev = adev_of(path);
        if (!adev)
            return;
        irq_base = irq_alloc_descs(-1, 0, ngpio, 0);
        if (irq_base < 0)
            return;
        for (unsigned i = 0; i < ngpio; i++) {
            irq_set_chip_and_handler((unsigned)irq_base + i, irq_ops(),
                                     level & (1u << i) ? handle_level_irq : handle_edge_irq);
            irq_set_chip_data((unsigned)irq_base + i, this);
        }
        struct platform_device_info info = {};
        info.acpi_node = adev;
        info.name = "kt-acpi-gpio";
        info.id = id;
        pdev = platform_device_register_full(&info);
        if (IS_ERR(pdev)) {
            pdev = nullptr;
            return;
        }
        gc.label = path;
        gc.dev = &pdev->dev;
        gc.base = -1;
        gc.ngpio = ngpio;
        gc.get = get;
        gc.direction_input = input;
        gc.to_irq = to_irq;
        ok = true;
    }
    int add() { return gpiochip_add(&gc); }
    int remove() { return gpiochip_remove(&gc); }
    ~acpi_chip()
    {
        if (pdev)
            platform_device_unregister(pdev);
        if (irq_base >= 0)
            irq_free_descs((unsigned)irq_base, gc.ngpio ? gc.ngpio : 0);
    }
    unsigned irq(unsigned pin) const { return (unsigned)irq_base + pin; }
    // The names of the actions on pin's line: 0 none, 1 one event handler,
    // -1 anything else.
    int events_on(unsigned pin) const
    {
        struct irqaction *a = irq_to_desc(irq(pin))->action;
        if (!a)
            return 0;
        return !a->next && !strcmp(a->name, "GPIO-signaled-ACPI-event") ? 1 : -1;
    }
};

}  // namespace acpi_gpio_ktest
