// The machine's PCI host bridge as the namespace scan made it: its object
// is the companion of the root bus, its bus range and windows are those of
// its _CRS, its _OSC was told what the system supports, every PCI function
// with an object is found again from that object through the root, and
// the slots the firmware numbers with _SUN are the bus's physical slots
// under /sys/bus/pci/slots.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <acpi/acrestyp.h>
#include <tovra/acpi_pci_irq.h>
#include <tovra/acpi_pci_link.h>
#include <tovra/slab.h>
#include <tovra/msi.h>
#include <tovra/pci.h>
#include <tovra/pci_acpi.h>
#include <tovra/pci_aspm.h>
#include <tovra/string.h>
#include <x86/pci_x86.h>
#include "ktest_acpi.h"
#include "ktest_aml.h"

namespace {

acpi_handle pci0()
{
    acpi_handle h = nullptr;
    if (acpi_disabled || acpi_pci_disabled || acpi_get_handle(nullptr, "\\_SB.PCI0", &h) != AE_OK)
        return nullptr;
    return h;
}

KTEST(pci_root, host_bridge_object_is_the_root_bus_companion)
{
    acpi_handle h = pci0();
    if (!h)
        return;
    struct acpi_pci_root *root = acpi_pci_find_root(h);
    KASSERT(root);
    KEXPECT(acpi_is_root_bridge(h));
    acpi_handle link;
    KASSERT(acpi_get_handle(nullptr, "\\_SB.LNKA", &link) == AE_OK);
    KEXPECT(!acpi_is_root_bridge(link));
    KEXPECT(!acpi_pci_find_root(link));
    KEXPECT_EQ(root->device->handle, h);
    KEXPECT(!strcmp(root->device->pnp.device_name, "PCI Root Bridge"));
    KEXPECT(!strcmp(root->device->pnp.device_class, "pci_bridge"));
    // QEMU's bridge: no _SEG, no _CBA, all bus numbers.
    KEXPECT_EQ(root->segment, 0);
    KEXPECT_EQ(root->mcfg_addr, 0ull);
    KEXPECT_EQ(root->secondary.start, 0ull);
    KEXPECT_EQ(root->secondary.end, 0xffull);
    KEXPECT(root->secondary.flags & IORESOURCE_BUS);
    KASSERT(root->bus);
    KEXPECT_EQ(root->bus, pci_find_bus(0, 0));
    KEXPECT_EQ(root->bus->busn_res.start, 0ull);
    KEXPECT_EQ(root->bus->busn_res.end, 0xffull);
    KEXPECT_EQ(ACPI_COMPANION(root->bus->bridge), root->device);
    // Every root bus comes from a host bridge of the namespace.
    struct pci_bus *bus;
    int roots = 0;
    list_for_each_entry(bus, &pci_root_buses, node) {
        struct acpi_device *adev = ACPI_COMPANION(bus->bridge);
        KASSERT(adev, "bus %02x", bus->number);
        struct acpi_pci_root *r = acpi_pci_find_root(adev->handle);
        KEXPECT(r && r->bus == bus, "bus %02x", bus->number);
        roots++;
    }
    KEXPECT_EQ(roots, 1);
}

struct window {
    u64 start, end;
    unsigned long type;
};

struct crs_windows {
    struct window w[16];
    int n;
};

// The namespace's view: memory and I/O ranges of _CRS with a length, as
// CPU addresses, cut to what the processor reaches.
acpi_status collect_window(struct acpi_resource *res, void *context)
{
    auto *c = (struct crs_windows *)context;
    struct acpi_resource_address64 a;
    u64 start, end;
    unsigned long type = IORESOURCE_MEM;
    if (res->type == ACPI_RESOURCE_TYPE_MEMORY32) {
        start = res->data.memory32.minimum;
        end = start + res->data.memory32.address_length - 1;
        if (!res->data.memory32.address_length)
            return AE_OK;
    } else if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) {
        start = res->data.fixed_memory32.address;
        end = start + res->data.fixed_memory32.address_length - 1;
        if (!res->data.fixed_memory32.address_length)
            return AE_OK;
    } else if (acpi_resource_to_address64(res, &a) == AE_OK && a.address_length &&
               (a.resource_type == ACPI_MEMORY_RANGE || a.resource_type == ACPI_IO_RANGE)) {
        start = a.minimum + a.translation_offset;
        end = a.maximum + a.translation_offset;
        if (a.resource_type == ACPI_IO_RANGE)
            type = IORESOURCE_IO;
    } else {
        return AE_OK;
    }
    if (end > iomem_resource.end)
        end = iomem_resource.end;
    if (start > end || c->n == (int)ARRAY_SIZE(c->w))
        return AE_OK;
    c->w[c->n++] = {start, end, type};
    return AE_OK;
}

KTEST(pci_root, root_bus_windows_are_those_of_crs)
{
    acpi_handle h = pci0();
    if (!h)
        return;
    struct acpi_pci_root *root = acpi_pci_find_root(h);
    KASSERT(root && root->bus);
    struct crs_windows c = {};
    KASSERT(acpi_walk_resources(h, "_CRS", collect_window, &c) == AE_OK);
    KEXPECT(c.n >= 3, "%d windows", c.n);
    int found = 0, bus_windows = 0;
    struct resource *res;
    unsigned int i;
    pci_bus_for_each_resource(root->bus, res, i) {
        if (!res || !(res->flags & (IORESOURCE_MEM | IORESOURCE_IO)))
            continue;
        bus_windows++;
        KEXPECT(res->parent, "%pR", res);
        KEXPECT(res->name && !strcmp(res->name, "PCI Bus 0000:00"), "%pR", res);
        for (int w = 0; w < c.n; w++)
            if (c.w[w].start == res->start && c.w[w].end == res->end &&
                (res->flags & c.w[w].type))
                found++;
    }
    // QEMU's windows neither overlap nor collide: each is the bus's.
    KEXPECT_EQ(found, c.n);
    KEXPECT_EQ(bus_windows, c.n);
}

KTEST(pci_root, osc_declared_support_and_grants_control)
{
    acpi_handle h = pci0();
    if (!h)
        return;
    struct acpi_pci_root *root = acpi_pci_find_root(h);
    KASSERT(root);
    u32 support = OSC_PCI_SEGMENT_GROUPS_SUPPORT;
    if (pci_ext_cfg_avail())
        support |= OSC_PCI_EXT_CONFIG_SUPPORT;
    if (pci_msi_enabled())
        support |= OSC_PCI_MSI_SUPPORT;
    if (pcie_aspm_support_enabled())
        support |= OSC_PCI_ASPM_SUPPORT | OSC_PCI_CLOCK_PM_SUPPORT;
    const bool has_osc = acpi_has_method(h, "_OSC");
    KEXPECT_EQ(root->osc_support_set, has_osc ? support : 0u);
    // With everything it requires supported, the system asked for control
    // at start-up: q35's method keeps native hot-plug for its own.
    const bool asked = has_osc && !pcie_ports_disabled &&
                       (support & ACPI_PCIE_REQ_SUPPORT) == ACPI_PCIE_REQ_SUPPORT;
    const u32 granted = root->osc_control_set;
    KEXPECT_EQ(granted & ~OSC_PCI_EXPRESS_AER_CONTROL, asked ? 0x14u : 0u);

    acpi_handle link;
    KASSERT(acpi_get_handle(nullptr, "\\_SB.LNKA", &link) == AE_OK);
    u32 mask = OSC_PCI_EXPRESS_PME_CONTROL;
    const struct {
        acpi_handle handle;
        u32 *mask;
        u32 req;
        acpi_status status;
    } refused[] = {
        {h, nullptr, 0, AE_BAD_PARAMETER},
        {h, &mask, OSC_PCI_EXPRESS_CAPABILITY_CONTROL, AE_TYPE},
        {link, &mask, 0, AE_NOT_EXIST},
    };
    for (const auto &r : refused)
        KEXPECT_EQ(acpi_pci_osc_control_set(r.handle, r.mask, r.req), r.status);

    mask = OSC_PCI_EXPRESS_NATIVE_HP_CONTROL | OSC_PCI_EXPRESS_PME_CONTROL |
           OSC_PCI_EXPRESS_CAPABILITY_CONTROL;
    const acpi_status status =
        acpi_pci_osc_control_set(h, &mask, OSC_PCI_EXPRESS_CAPABILITY_CONTROL);
    if (has_osc) {
        // q35's method keeps native hot-plug for its own; AER control,
        // when start-up asked for it, stays granted.
        const u32 want = 0x14u | (granted & OSC_PCI_EXPRESS_AER_CONTROL);
        KEXPECT_EQ(status, (acpi_status)AE_OK);
        KEXPECT_EQ(mask, want);
        KEXPECT_EQ(root->osc_control_set, want);
    } else {
        KEXPECT_EQ(status, (acpi_status)AE_NOT_FOUND);
        KEXPECT_EQ(root->osc_control_set, 0u);
    }
    // The port services read the grant: it stays as start-up left it.
    root->osc_control_set = granted;
}

struct companion_walk {
    int objects;        // with _ADR, below the bridge
    int resolved;       // to a function
    int wrong;
    int below_function; // below a function that is no bridge
};

acpi_status check_companion(acpi_handle h, u32, void *context, void **)
{
    auto *w = (struct companion_walk *)context;
    unsigned long long adr;
    if (acpi_evaluate_integer(h, "_ADR", nullptr, &adr) != AE_OK)
        return AE_OK;
    w->objects++;
    acpi_handle parent;
    struct pci_dev *above = nullptr;
    if (acpi_get_parent(h, &parent) == AE_OK && !acpi_is_root_bridge(parent))
        above = acpi_get_pci_dev(parent);
    struct pci_dev *dev = acpi_get_pci_dev(h);
    if (above && !above->subordinate) {
        w->below_function++;
        if (dev)
            w->wrong++;
    }
    if (dev) {
        w->resolved++;
        // The function's own companion: this object, or one of the same
        // address beside it.
        struct acpi_device *c = ACPI_COMPANION(&dev->dev);
        unsigned long long cadr = ~0ull;
        acpi_handle cparent = nullptr;
        if (!c || acpi_evaluate_integer(c->handle, "_ADR", nullptr, &cadr) != AE_OK ||
            cadr != adr || acpi_get_parent(c->handle, &cparent) != AE_OK || cparent != parent)
            w->wrong++;
        pci_dev_put(dev);
    }
    pci_dev_put(above);
    return AE_OK;
}

KTEST(pci_root, functions_are_found_through_the_root)
{
    acpi_handle h = pci0();
    if (!h)
        return;
    // From each function's companion back to the function.
    struct pci_dev *dev = nullptr;
    int with_companion = 0, behind_two_bridges = 0;
    for_each_pci_dev(dev) {
        struct acpi_device *c = ACPI_COMPANION(&dev->dev);
        if (!c)
            continue;
        with_companion++;
        if (dev->bus->self && dev->bus->parent->self)
            behind_two_bridges++;
        struct pci_dev *found = acpi_get_pci_dev(c->handle);
        KEXPECT_EQ(found, dev, "%s", pci_name(dev));
        pci_dev_put(found);
    }
    // pc's ISA bridge (00:01.0) and q35's LPC bridge (00:1f.0) have theirs.
    KEXPECT(with_companion >= 1);
    struct pci_dev *isa = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(1, 0));
    if (!isa || isa->vendor != 0x8086 || isa->device != 0x7000) {
        pci_dev_put(isa);
        isa = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0x1f, 0));
    }
    KASSERT(isa);
    KEXPECT(ACPI_COMPANION(&isa->dev));
    pci_dev_put(isa);
    printk(KERN_INFO "pci_root: %d functions with companions, %d behind two bridges\n",
           with_companion, behind_two_bridges);
    if (ktest_booted_with("pci_root_ktest_nested"))
        KEXPECT(behind_two_bridges >= 1);

    // From each object with an address back to a function, and nothing
    // below a function that is no bridge.
    struct companion_walk w = {};
    acpi_walk_namespace(ACPI_TYPE_DEVICE, h, ACPI_UINT32_MAX, check_companion, nullptr, &w, nullptr);
    printk(KERN_INFO "pci_root: %d objects with _ADR, %d resolved, %d below functions\n",
           w.objects, w.resolved, w.below_function);
    KEXPECT_EQ(w.wrong, 0);
    KEXPECT(w.resolved >= with_companion);
    KEXPECT_EQ(acpi_get_pci_dev(h), nullptr);
}

// "pci=routeirq": the host bridges' scan came first, so start-up took the
// link of every function with a pin, whether a driver wants it or not.
KTEST(pci_root, routeirq_takes_every_functions_link)
{
    if (!pci0() || acpi_noirq || !pci_routeirq)
        return;
    int links = 0;
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (!dev->pin)
            continue;
        struct acpi_prt_entry *entry = acpi_pci_irq_lookup(dev, dev->pin);
        if (!entry || !entry->link) {
            kfree(entry);
            continue;
        }
        struct acpi_pci_link *link, *found = nullptr;
        list_for_each_entry(link, &acpi_link_list, list)
            if (link->device->handle == entry->link)
                found = link;
        KEXPECT(found && found->refcnt > 0, "%s", pci_name(dev));
        links++;
        kfree(entry);
    }
    KEXPECT(links > 0);
}

struct slot_walk {
    struct pci_bus *bus;
    int sun_objects;
    u32 numbers;        // slot numbers the objects name
    int wrong;
};

// The speed names of the buses QEMU gives.
const char *speed_text(unsigned char speed)
{
    switch (speed) {
    case PCI_SPEED_33MHz:
        return "33 MHz PCI\n";
    case PCIE_SPEED_2_5GT:
        return "2.5 GT/s PCIe\n";
    case PCI_SPEED_UNKNOWN:
        return "Unknown\n";
    default:
        return nullptr;
    }
}

ssize_t read_slot_file(const char *slot, const char *file, char *buf, size_t len)
{
    char path[96];
    snprintf(path, sizeof(path), "/ktpcislotsys/bus/pci/slots/%s/%s", slot, file);
    return ktest_fs::read_text(path, buf, len);
}

acpi_status check_sun(acpi_handle h, u32, void *context, void **)
{
    auto *w = (struct slot_walk *)context;
    unsigned long long adr, sun;
    if (acpi_evaluate_integer(h, "_ADR", nullptr, &adr) != AE_OK ||
        acpi_evaluate_integer(h, "_SUN", nullptr, &sun) != AE_OK)
        return AE_OK;
    w->sun_objects++;
    const unsigned int number = (unsigned int)(adr >> 16);
    if (number < 32)
        w->numbers |= 1u << number;
    struct pci_slot *slot, *found = nullptr;
    list_for_each_entry(slot, &w->bus->slots, list)
        if (slot->number == number)
            found = slot;
    if (!found) {
        w->wrong++;
        return AE_OK;
    }
    // Named by _SUN; the same number on another bus gets a suffix.
    char name[24];
    snprintf(name, sizeof(name), "%llu", sun);
    const size_t n = strlen(name);
    const char *slot_name = pci_slot_name(found);
    if (strncmp(slot_name, name, n) || (slot_name[n] && slot_name[n] != '-'))
        w->wrong++;
    char want[24], got[24];
    snprintf(want, sizeof(want), "%04x:%02x:%02x\n", pci_domain_nr(w->bus), w->bus->number, number);
    if (read_slot_file(slot_name, "address", got, sizeof(got)) <= 0 || strcmp(got, want))
        w->wrong++;
    const char *speed = speed_text(w->bus->max_bus_speed);
    if (read_slot_file(slot_name, "max_bus_speed", got, sizeof(got)) <= 0 ||
        (speed && strcmp(got, speed)))
        w->wrong++;
    struct pci_dev *dev;
    list_for_each_entry(dev, &w->bus->devices, bus_list)
        if (PCI_SLOT(dev->devfn) == number && dev->slot != found)
            w->wrong++;
    return AE_OK;
}

KTEST(pci_root, slots_are_named_by_sun)
{
    if (!pci0())
        return;
    ktest_fs::mounted_fs mnt{"/ktpcislotsys", "sysfs"};
    int sun_objects = 0, slots = 0;
    struct pci_dev *dev = nullptr;
    struct pci_bus *buses[32];
    int nbuses = 0;
    buses[nbuses++] = pci_find_bus(0, 0);
    for_each_pci_dev(dev)
        if (dev->subordinate && nbuses < (int)ARRAY_SIZE(buses))
            buses[nbuses++] = dev->subordinate;
    for (int i = 0; i < nbuses; i++) {
        struct pci_bus *bus = buses[i];
        KASSERT(bus);
        struct acpi_device *c = bus->bridge ? ACPI_COMPANION(bus->bridge) : nullptr;
        struct pci_slot *slot;
        int n = 0;
        list_for_each_entry(slot, &bus->slots, list)
            n++;
        slots += n;
        if (!c) {
            KEXPECT_EQ(n, 0, "bus %02x", bus->number);
            continue;
        }
        struct slot_walk w = {bus, 0, 0, 0};
        acpi_walk_namespace(ACPI_TYPE_DEVICE, c->handle, 1, check_sun, nullptr, &w, nullptr);
        KEXPECT_EQ(w.wrong, 0, "bus %02x", bus->number);
        // One slot per number (the functions of a slot share it).
        KEXPECT_EQ(n, __builtin_popcount(w.numbers), "bus %02x", bus->number);
        sun_objects += w.sun_objects;
    }
    printk(KERN_INFO "pci_root: %d slots from %d _SUN objects\n", slots, sun_objects);
    if (ktest_booted_with("pci_root_ktest_slots"))
        KEXPECT(slots >= 2);
}

// The host bridge's scan handler has its hot-plug profile, enabled.
KTEST(pci_root, hotplug_profile_is_pci_root)
{
    if (!pci0())
        return;
    ktest_fs::mounted_fs mnt{"/ktpcirootsys", "sysfs"};
    char buf[8];
    KEXPECT_EQ(ktest_fs::read_text("/ktpcirootsys/firmware/acpi/hotplug/pci_root/enabled", buf,
                                   sizeof(buf)),
               2);
    KEXPECT_EQ(strcmp(buf, "1\n"), 0);
    // The scan's hot-plug handler and the root bus's wake notifier both
    // watch the object.
    struct acpi_device *adev;
    KASSERT(!acpi_bus_get_device(pci0(), &adev));
    KEXPECT(adev->wakeup.flags.notifier_present);
}

// A second host bridge that can wake at run time, outside \_SB whose
// objects other suites compare with QEMU's firmware:
// Device(\PCIW) { Name(_HID, EisaId("PNP0A03")) Name(PRES, 0x0F)
//   Method(_STA) { Return(PRES) } Method(SETP, 1) { Store(Arg0, PRES) }
//   Name(_CRS, ResourceTemplate() { WordBusNumber(bus 0xF0, length 1) })
//   Name(_PRW, Package() { 0x0F, 3 }) }
// Scope(\_GPE) { Method(_L0F) {} }: the wake GPE (one no other suite uses) is served.
u8 wake_root_table[512];

bool wake_root_loaded()
{
    static int state;  // 0 not tried, 1 loaded, -1 failed
    if (state)
        return state > 0;
    ktest_aml_writer w = ktest_aml_begin(wake_root_table, sizeof(wake_root_table));
    u32 dev = w.device("\\PCIW");
    w.name_int("_HID", 0x030AD041);
    w.name_int("PRES", 0x0F);
    u32 m = w.method("_STA", 0);
    w.put(0xA4);  // Return
    w.name("PRES");
    w.close(m);
    m = w.method("SETP", 1);
    w.bytes(0x70, 0x68);  // Store(Arg0, ...)
    w.name("PRES");
    w.close(m);
    static const u8 crs[] = { 0x88, 0x0d, 0x00, 0x02, 0x0c, 0x00, 0, 0, 0xF0, 0, 0xF0, 0,
                              0, 0, 1, 0, 0x79, 0x00 };
    w.name_buf("_CRS", crs, sizeof(crs));
    w.put(0x08);
    w.name("_PRW");
    w.put(0x12);
    u32 prw = w.open();
    w.bytes(2, 0x0A, 0x0F, 0x0A, 0x03);
    w.close(prw);
    w.close(dev);
    u32 gpe = w.scope("\\_GPE");
    m = w.method("_L0F", 0);
    w.close(m);
    w.close(gpe);
    state = -1;
    if (!w.fits())
        return false;
    ktest_aml_finish(w, "PCIWAKE");
    static const char *const paths[] = { "\\PCIW" };
    state = ktest_acpi_load_and_scan((struct acpi_table_header *)wake_root_table, paths) ? -1 : 1;
    return state > 0;
}

// The host bridge device of a root whose object wakes at run time can
// wake at run time; removing the bridge takes the ability away again.
KTEST(pci_root, run_time_wake_of_a_host_bridge_follows_its_object)
{
    if (!pci0())
        return;
    KASSERT(wake_root_loaded(), "fixture table loaded and scanned");
    acpi_handle h = handle_of("\\PCIW");
    struct acpi_device *adev = adev_of("\\PCIW");
    KASSERT(h && adev);
    KASSERT(adev->wakeup.flags.valid && adev->wakeup.flags.run_wake, "the fixture's GPE is served");
    struct acpi_pci_root *root = acpi_pci_find_root(h);
    KASSERT(root && root->bus);
    KEXPECT_EQ(root->bus->number, 0xF0);
    struct device *bridge = get_device(root->bus->bridge);
    KEXPECT(bridge->power.run_wake);
    // The machine's own bridge has no such object.
    struct acpi_pci_root *pci0_root = acpi_pci_find_root(pci0());
    KASSERT(pci0_root && pci0_root->bus);
    KEXPECT_EQ(pci0_root->bus->bridge->power.run_wake,
               (bool)pci0_root->device->wakeup.flags.run_wake);

    // Gone as a firmware's eject would take it: no object left to compare.
    KEXPECT_EQ(acpi_execute_simple_method(h, "SETP", 0), AE_OK);
    acpi_scan_lock_acquire();
    acpi_bus_trim(adev);
    acpi_scan_lock_release();
    // The object stays, absent: suites that compare every present object
    // with its devices leave it alone.
    KEXPECT_EQ(acpi_bus_get_status(adev), 0);
    KEXPECT(!adev->status.present);
    KEXPECT(!acpi_pci_find_root(h));
    KEXPECT(!bridge->power.run_wake, "cleared on removal");
    put_device(bridge);
}

}  // namespace
