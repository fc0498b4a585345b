// Plug-and-play devices of the machine's ACPI namespace: which objects
// became devices and with what IDs and resources (against the objects' own
// _CRS), their companions, and the drivers bound through them: the first
// serial port, the clock, the HPET's object and the MMCONFIG reservation.
#include <acpi/acpi_bus.h>
#include <tovra/acpi_resource.h>
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/platform_device.h>
#include <tovra/serial_8250.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/pci_x86.h>
#include "../base.h"
#include "pnpacpi.h"

namespace {

const struct acpi_device_id excluded[] = {
    {"PNP0C09", 0}, {"PNP0C0F", 0}, {"PNP0000", 0}, {"PNP0100", 0}, {"", 0},
};

struct pnp_dev *pnp_of(struct acpi_device *adev)
{
    struct pnp_dev *dev;
    list_for_each_entry(dev, &pnpacpi_protocol.devices, protocol_list)
        if (dev->data == adev)
            return dev;
    return nullptr;
}

struct pnp_dev *pnp_with_id(const char *id)
{
    struct pnp_dev *dev;
    list_for_each_entry(dev, &pnpacpi_protocol.devices, protocol_list)
        if (compare_pnp_id(dev->id, id))
            return dev;
    return nullptr;
}

const char *first_pnp_id(struct acpi_device *adev)
{
    struct acpi_hardware_id *id;
    list_for_each_entry(id, &adev->pnp.ids, list)
        if (ispnpidacpi(id->id))
            return id->id;
    return nullptr;
}

struct walk {
    struct ktest *kt;
    int objects;        // objects that must be devices
};

// The next resource from `pr` on that the generic conversion also makes
// (it has no DMA channels), or none.
struct pnp_resource *next_converted(struct pnp_dev *dev, struct pnp_resource *pr)
{
    for (; &pr->list != &dev->resources; pr = list_next_entry(pr, list))
        if (!(pr->res.flags & IORESOURCE_DMA))
            return pr;
    return nullptr;
}

// The device's resources, in list order, against the generic conversion of
// the object's _CRS.
void compare_resources(struct ktest *__kt, struct acpi_device *adev, struct pnp_dev *dev)
{
    LIST_HEAD(list);
    int n = acpi_dev_get_resources(adev, &list, nullptr, nullptr);
    KEXPECT(n >= 0, "%s: _CRS %d", dev_name(&dev->dev), n);
    struct resource_list_entry *e;
    struct pnp_resource *pr =
        next_converted(dev, list_first_entry(&dev->resources, struct pnp_resource, list));
    list_for_each_entry(e, &list, node) {
        KASSERT(pr, "%s: resource %pR missing", dev_name(&dev->dev), &e->res);
        const unsigned long type = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_IRQ | IORESOURCE_BUS;
        KEXPECT_EQ(pr->res.flags & type, e->res.flags & type, "%s %pR", dev_name(&dev->dev), &e->res);
        KEXPECT_EQ(pr->res.start, e->res.start, "%s %pR", dev_name(&dev->dev), &e->res);
        KEXPECT_EQ(pr->res.end, e->res.end, "%s %pR", dev_name(&dev->dev), &e->res);
        pr = next_converted(dev, list_next_entry(pr, list));
    }
    KEXPECT(!pr, "%s: extra resource %pR", dev_name(&dev->dev), pr ? &pr->res : nullptr);
    acpi_dev_free_resource_list(&list);
}

int check_object(struct device *d, void *data)
{
    auto *w = (struct walk *)data;
    struct ktest *__kt = w->kt;
    struct acpi_device *adev = to_acpi_device(d);
    const char *id = first_pnp_id(adev);
    struct pnp_dev *dev = pnp_of(adev);
    // Objects that other physical devices (PCI functions) have are left to
    // them.
    const unsigned int others = adev->physical_node_count - (dev && ACPI_COMPANION(&dev->dev) == adev);
    const bool wanted = id && adev->status.present && acpi_has_method(adev->handle, "_CRS") &&
                        acpi_match_device_ids(adev, excluded) && !others;
    KEXPECT_EQ(dev != nullptr, wanted, "%s", dev_name(d));
    if (!dev || !wanted)
        return 0;
    w->objects++;
    // The primary ID is the first that passes the filter; every other ID
    // that passes follows it.
    KEXPECT(!strncmp(dev->id->id, id, 3) && !strcasecmp(dev->id->id + 3, id + 3), "%s: %s",
            dev->id->id, id);
    KEXPECT_EQ(dev->active, (int)adev->status.enabled);
    KEXPECT_EQ(ACPI_COMPANION(&dev->dev), adev, "%s", dev_name(&dev->dev));
    KEXPECT(dev->capabilities & PNP_READ);
    KEXPECT_EQ(!!(dev->capabilities & PNP_CONFIGURABLE), acpi_has_method(adev->handle, "_SRS"));
    KEXPECT_EQ(!!(dev->capabilities & PNP_DISABLE), acpi_has_method(adev->handle, "_DIS"));
    if (dev->active)
        compare_resources(__kt, adev, dev);
    else
        KEXPECT(list_empty(&dev->resources), "%s", dev_name(&dev->dev));
    return 0;
}

} // namespace

KTEST(pnpacpi, devices_match_the_namespace)
{
    KASSERT(pnp_platform_devices);
    struct walk w = {__kt, 0};
    bus_for_each_dev(&acpi_bus_type, nullptr, &w, check_object);
    int count = 0;
    unsigned int expect_number = 0;
    struct pnp_dev *dev;
    list_for_each_entry(dev, &pnpacpi_protocol.devices, protocol_list) {
        // Numbered in scan order from 0, named protocol:number.
        KEXPECT_EQ(dev->number, expect_number);
        char name[8];
        snprintf(name, sizeof(name), "%02x:%02x", pnpacpi_protocol.number, expect_number);
        KEXPECT_EQ(strcmp(dev_name(&dev->dev), name), 0, "%s", dev_name(&dev->dev));
        expect_number++;
        count++;
    }
    KEXPECT_EQ(count, w.objects);
    KEXPECT(count >= 5, "%d devices", count);
    // The links and the timer never become devices, though the machine
    // has them.
    for (const struct acpi_device_id *x = excluded; x->id[0]; x++)
        KEXPECT_EQ(pnp_with_id((const char *)x->id), nullptr, "%s", x->id);
}

KTEST(pnpacpi, first_serial_port_is_bound_through_its_object)
{
    struct pnp_dev *dev = pnp_with_id("PNP0501");
    KASSERT(dev);
    struct resource *io = pnp_get_resource(dev, IORESOURCE_IO, 0);
    struct resource *irq = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
    KASSERT(io && irq);
    KEXPECT_EQ(io->start, 0x3f8u);
    KEXPECT_EQ(io->end, 0x3ffu);
    KEXPECT_EQ(irq->start, 4u);
    KASSERT(dev->driver);
    KEXPECT_EQ(strcmp(dev->driver->name, "serial"), 0);
    // The driver reused the legacy slot of the same address and keeps its
    // line in the device.
    KEXPECT_EQ(serial8250_ports[0].port.dev, &dev->dev);
    KEXPECT_EQ(serial8250_ports[0].port.iobase, 0x3f8ul);
    KEXPECT_EQ(serial8250_ports[0].port.irq, 4u);
    KEXPECT_EQ((long)dev_get_drvdata(&dev->dev), 1L);
    KEXPECT(serial8250_ports[0].port.flags & UPF_SKIP_TEST);
    struct acpi_device *adev = ACPI_COMPANION(&dev->dev);
    KASSERT(adev);
    KEXPECT_EQ(adev, dev->data);
    KEXPECT(adev->physical_node_count >= 1);
}

KTEST(pnpacpi, clock_is_bound_through_its_object)
{
    struct pnp_dev *dev = pnp_with_id("PNP0b00");
    KASSERT(dev);
    KASSERT(dev->driver);
    KEXPECT_EQ(strcmp(dev->driver->name, "rtc_cmos"), 0);
    struct resource *io = pnp_get_resource(dev, IORESOURCE_IO, 0);
    KASSERT(io);
    KEXPECT_EQ(io->start, 0x70u);
    // The platform's own device stays unregistered.
    struct device *pdev = bus_find_device_by_name(&platform_bus_type, nullptr, "rtc_cmos");
    KEXPECT_EQ(pdev, nullptr);
    if (pdev)
        put_device(pdev);
}

namespace {

int find_hpet_object(struct device *d, void *data)
{
    static const struct acpi_device_id ids[] = {{"PNP0103", 0}, {"", 0}};
    if (acpi_match_device_ids(to_acpi_device(d), ids))
        return 0;
    *(struct acpi_device **)data = to_acpi_device(d);
    return 1;
}

} // namespace

// The timer block's object names the block the platform registered from
// its table: the ACPI driver leaves it alone.
KTEST(pnpacpi, hpet_object_names_the_known_block)
{
    struct acpi_device *adev = nullptr;
    bus_for_each_dev(&acpi_bus_type, nullptr, &adev, find_hpet_object);
    KASSERT(adev);
    struct device_driver *drv = driver_find("hpet", &acpi_bus_type);
    KEXPECT(drv);
    KEXPECT_EQ(adev->driver, nullptr);
    // Only the 8254's ID is excluded: the object is a device of its own.
    KEXPECT(pnp_of(adev));
}

KTEST(pnpacpi, id_filter)
{
    static const struct {
        const char *id;
        int ok;
    } cases[] = {
        {"PNP0C0A", 1}, {"ACPI0003", 0}, {"PNP0c0a", 0}, {"pnp0C0A", 0}, {"PNP0C0", 0},
        {"PNP0C0AB", 0}, {"P1P0C0A", 0}, {"PNP0G0A", 0}, {"QEMU0002", 0}, {"ABC9FAF", 1},
        {"", 0},
    };
    for (auto &c : cases)
        KEXPECT_EQ(ispnpidacpi(c.id), c.ok, "%s", c.id);
}

namespace {

acpi_status count_device(acpi_handle, u32, void *context, void **)
{
    (*(int *)context)++;
    return AE_OK;
}

} // namespace

// A MMCONFIG region counts as reserved only inside a memory range of a
// motherboard device's _CRS; QEMU's tables have no such device, so neither
// the real region of the Q35 machine nor an address nobody reserved is.
KTEST(pnpacpi, mmconfig_reservation_comes_from_motherboard_resources)
{
    int mboard = 0;
    acpi_get_devices("PNP0C01", count_device, &mboard, nullptr);
    acpi_get_devices("PNP0C02", count_device, &mboard, nullptr);
    struct pci_mmcfg_region cfg;
    struct pci_mmcfg_region *real =
        list_first_entry_or_null(&pci_mmcfg_list, struct pci_mmcfg_region, list);
    if (real && !mboard) {
        cfg = *real;
        ktest_console_capture cap;
        // Once running, the region stays in use whatever the check found.
        KEXPECT_EQ(pci_mmcfg_check_reserved(nullptr, &cfg, 0), 1);
        const char *log = cap.finish();
        KEXPECT(strstr(log, "not reserved in ACPI motherboard resources"), "%s", log);
        KEXPECT_EQ(cfg.end_bus, real->end_bus);
    }
    memset(&cfg, 0, sizeof(cfg));
    cfg.address = 0xd0000000ull;
    cfg.res.start = 0xd0000000ull;
    cfg.res.end = 0xd0000000ull + (16ull << 20) - 1;
    cfg.res.flags = IORESOURCE_MEM;
    ktest_console_capture cap;
    pci_mmcfg_check_reserved(nullptr, &cfg, 0);
    const char *log = cap.finish();
    KEXPECT(strstr(log, "not reserved in ACPI motherboard resources"), "%s", log);
}
