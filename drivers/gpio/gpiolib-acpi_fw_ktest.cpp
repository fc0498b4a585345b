// ACPI GPIO from a table the firmware itself provides (the boot adds it
// to the emulator's, see tools/mkgpiossdt.cpp): the boot's namespace scan
// made its devices, a consumer's connections resolve to the test chip's
// lines, and the chip's _AEI events run their methods, which write their
// names to the firmware debug port for the host to see.
#include <tovra/ktest.h>
#include <tovra/ktest_irq.h>
#include "gpiolib-acpi_ktest_aml.h"
#include "gpiolib-acpi_ktest_chip.h"

namespace fw = acpi_gpio_aml::fw;
using acpi_gpio_ktest::acpi_chip;
using acpi_gpio_ktest::aml_int;

KTEST(acpi_gpio_fw, the_boot_scan_made_the_devices_and_connections_resolve)
{
    KASSERT(!acpi_disabled);
    // Nothing loaded or scanned here: both come from the boot.
    KASSERT(adev_of(fw::CHIP) && adev_of(fw::USER));
    acpi_chip chip(fw::CHIP, 20, fw::NGPIO);
    KASSERT(chip.ok);
    KASSERT(chip.add() == 0);
    struct platform_device_info info = {};
    info.acpi_node = adev_of(fw::USER);
    info.name = "kt-acpi-gpio-fw-user";
    info.id = -1;
    struct platform_device *user = platform_device_register_full(&info);
    KASSERT(!IS_ERR(user));
    const struct {
        int index;
        int gpio;  // or the error
        bool gpioint;
    } cases[] = {
        {0, chip.gc.base + fw::PIN_USER_IO, false},
        {1, chip.gc.base + fw::PIN_USER_INT, true},
        {2, -ENOENT, false},
    };
    for (const auto &c : cases) {
        struct acpi_gpio_info gi = {};
        struct gpio_desc *d = acpi_get_gpiod_by_index(&user->dev, c.index, &gi);
        if (c.gpio < 0) {
            KEXPECT_EQ(PTR_ERR(d), c.gpio, "index %d", c.index);
            continue;
        }
        KEXPECT(!IS_ERR(d) && desc_to_gpio(d) == c.gpio, "index %d: %ld", c.index, PTR_ERR(d));
        KEXPECT_EQ(gi.gpioint, c.gpioint, "index %d", c.index);
    }
    platform_device_unregister(user);
    KEXPECT_EQ(chip.remove(), 0);
}

KTEST(acpi_gpio_fw, edge_level_and_evt_events_run_the_firmware_methods)
{
    KASSERT(!acpi_disabled);
    acpi_chip chip(fw::CHIP, 21, fw::NGPIO, 1u << fw::PIN_LEVEL);
    KASSERT(chip.ok);
    KASSERT(chip.add() == 0);
    for (unsigned pin = 0; pin < fw::NGPIO; pin++)
        KEXPECT_EQ(chip.events_on(pin),
                   pin == fw::PIN_EDGE || pin == fw::PIN_LEVEL || pin == fw::PIN_EVT ? 1 : 0, "pin %u", pin);
    const struct {
        unsigned pin;
        unsigned long long last;  // what the method stored
        bool level;
    } fires[] = {
        {fw::PIN_EDGE, fw::CODE_EDGE, false},
        {fw::PIN_LEVEL, fw::CODE_LEVEL, true},
        {fw::PIN_EVT, fw::PIN_EVT, false},  // _EVT gets the pin
    };
    unsigned long long hits = aml_int(fw::CHIP, "HITS");
    KASSERT(hits != ~0ull);
    for (const auto &f : fires) {
        const int unmasks = chip.unmasks;
        ktest_irq::fire_sync(chip.irq(f.pin));
        // A level line stays masked until its method ran.
        if (f.level)
            KEXPECT_EQ(chip.unmasks, unmasks + 1, "pin %u", f.pin);
        KEXPECT_EQ(chip.masked, 0u, "pin %u", f.pin);
        KEXPECT_EQ(aml_int(fw::CHIP, "LAST"), f.last, "pin %u", f.pin);
        KEXPECT_EQ(aml_int(fw::CHIP, "HITS"), ++hits, "pin %u", f.pin);
    }
    KEXPECT_EQ(chip.remove(), 0);
    for (const auto &f : fires)
        KEXPECT_EQ(chip.events_on(f.pin), 0, "pin %u", f.pin);
}
