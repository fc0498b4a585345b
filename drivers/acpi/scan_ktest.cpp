// The namespace of the machine the kernel booted on, read by the
// interpreter at start-up, and the device objects made from it: QEMU's
// registers answer the methods (HPET and processor _STA, the PIIX's or
// ICH9's interrupt links), and every device and processor of the
// namespace has its object with the identity the namespace gives it.
#include <tovra/ktest.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <acpi/acpi_bus.h>
#include <tovra/pci.h>
#include <tovra/slab.h>
#include "internal.h"

namespace {

bool namespace_there()
{
    acpi_handle h;
    return !acpi_disabled && acpi_get_handle(nullptr, "\\_SB.PCI0", &h) == AE_OK;
}

KTEST(acpi_scan, methods_read_the_machine)
{
    if (!namespace_there())
        return;
    u8 a = 0xEE, b = 0xEE;
    KEXPECT_EQ(acpi_get_sleep_type_data(ACPI_STATE_S5, &a, &b), (acpi_status)AE_OK);
    KEXPECT_EQ(a, 0);
    KEXPECT_EQ(b, 0);
    unsigned long long sta = 0;
    // The HPET's id and period registers through a SystemMemory region.
    KEXPECT_EQ(acpi_evaluate_integer(nullptr, "\\_SB.HPET._STA", nullptr, &sta), (acpi_status)AE_OK);
    KEXPECT_EQ(sta, 0x0Full);
    // Each processor through the CPU hot-plug block's I/O ports and mutex.
    unsigned int cpu;
    for_each_present_cpu(cpu) {
        char path[24];
        snprintf(path, sizeof(path), "\\_SB.CPUS.C%03X._STA", cpu);
        sta = 0;
        KEXPECT_EQ(acpi_evaluate_integer(nullptr, path, nullptr, &sta), (acpi_status)AE_OK, "%s", path);
        KEXPECT_EQ(sta, 0x0Full, "%s", path);
    }
    // The routing table names links that exist.
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    KASSERT(acpi_evaluate_object(nullptr, "\\_SB.PCI0._PRT", nullptr, &buf) == AE_OK);
    auto *prt = (union acpi_object *)buf.pointer;
    KEXPECT_EQ(prt->type, (u32)ACPI_TYPE_PACKAGE);
    KEXPECT(prt->package.count >= 32);
    for (u32 i = 0; i < prt->package.count; i++) {
        union acpi_object *e = &prt->package.elements[i];
        KEXPECT(e->type == ACPI_TYPE_PACKAGE && e->package.count == 4 &&
                e->package.elements[2].type == ACPI_TYPE_LOCAL_REFERENCE &&
                e->package.elements[2].reference.handle, "entry %u", i);
    }
    ACPI_FREE(buf.pointer);
    // A link's current resource is one interrupt descriptor and an end tag.
    buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    KASSERT(acpi_evaluate_object(nullptr, "\\_SB.LNKA._CRS", nullptr, &buf) == AE_OK);
    auto *crs = (union acpi_object *)buf.pointer;
    KEXPECT_EQ(crs->type, (u32)ACPI_TYPE_BUFFER);
    KEXPECT(crs->buffer.length >= 11 && crs->buffer.pointer[0] == 0x89);
    ACPI_FREE(buf.pointer);
}

struct walk_state {
    int devices;
    int missing;
    int wrong;
};

acpi_status check_object(acpi_handle h, u32, void *ctx, void **)
{
    auto *w = (struct walk_state *)ctx;
    acpi_object_type type;
    if (acpi_get_type(h, &type) != AE_OK || (type != ACPI_TYPE_DEVICE && type != ACPI_TYPE_PROCESSOR))
        return AE_OK;
    w->devices++;
    struct acpi_device *adev;
    if (acpi_bus_get_device(h, &adev)) {
        w->missing++;
        return AE_OK;
    }
    char name[5];
    struct acpi_buffer b = {sizeof(name), name};
    acpi_get_name(h, ACPI_SINGLE_NAME, &b);
    // The bus identity is the name without trailing underscores.
    char want[5];
    strcpy(want, name);
    if (want[3] == '_') {
        want[3] = '\0';
        if (want[2] == '_')
            want[2] = '\0';
    }
    // A processor that maps to a CPU is named after it ("CPU%X").
    bool cpu_name = !strncmp(adev->pnp.bus_id, "CPU", 3) &&
                    (type == ACPI_TYPE_PROCESSOR || !strcmp(acpi_device_hid(adev), "ACPI0007"));
    bool ok = adev->handle == h && (cpu_name || !strcmp(adev->pnp.bus_id, want));
    // The parent object is the nearest ancestor's.
    acpi_handle parent;
    struct acpi_device *pdev = nullptr;
    acpi_get_parent(h, &parent);
    while (acpi_bus_get_device(parent, &pdev) && acpi_get_parent(parent, &parent) == AE_OK)
        ;
    ok = ok && adev->parent == pdev;
    // The first ID is _HID's (or the processor's made-up one).
    struct acpi_device_info *info;
    if (acpi_get_object_info(h, &info) == AE_OK) {
        if (type == ACPI_TYPE_PROCESSOR)
            ok = ok && !strcmp(acpi_device_hid(adev), "TWQCPU");
        else if (info->valid & ACPI_VALID_HID)
            ok = ok && !strcmp(acpi_device_hid(adev), info->hardware_id.string);
        if (info->valid & ACPI_VALID_ADR)
            ok = ok && adev->pnp.type.bus_address && adev->pnp.bus_address == info->address;
        ACPI_FREE(info);
    }
    // The device name is the first ID and an instance number.
    const char *dn = dev_name(&adev->dev);
    size_t hl = strlen(acpi_device_hid(adev));
    ok = ok && !strncmp(dn, acpi_device_hid(adev), hl) && dn[hl] == ':' && strlen(dn + hl + 1) >= 2;
    if (!ok) {
        w->wrong++;
        pr_info("acpi_scan: %s (%s) does not match its namespace object\n", dn, name);
    }
    return AE_OK;
}

KTEST(acpi_scan, every_device_has_its_object)
{
    if (!namespace_there())
        return;
    KASSERT(acpi_root);
    KEXPECT_EQ(strcmp(acpi_device_hid(acpi_root), "TWQSYSTM"), 0);
    KEXPECT_EQ(strcmp(dev_name(&acpi_root->dev), "TWQSYSTM:00"), 0);
    struct walk_state w = {};
    KASSERT(acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, check_object, nullptr,
                                &w, nullptr) == AE_OK);
    // \_SB, the host bridge, its functions, the links, HPET and a
    // processor at least.
    KEXPECT(w.devices >= 10, "%d devices", w.devices);
    KEXPECT_EQ(w.missing, 0);
    KEXPECT_EQ(w.wrong, 0);
    // One processor object per possible CPU, named by the made-up ID.
    struct acpi_device *adev;
    acpi_handle h;
    KASSERT(acpi_get_handle(nullptr, "\\_SB.CPUS.C000", &h) == AE_OK);
    KASSERT(acpi_bus_get_device(h, &adev) == 0);
    KEXPECT_EQ(strcmp(dev_name(&adev->dev), "TWQCPU:00"), 0);
    KEXPECT(adev->status.present && adev->status.functional);
    // Matching needs a present device and one of its IDs.
    KASSERT(acpi_get_handle(nullptr, "\\_SB.HPET", &h) == AE_OK);
    KASSERT(acpi_bus_get_device(h, &adev) == 0);
    static const struct acpi_device_id hpet_ids[] = {{"PNP0103", 0}, {"", 0}};
    static const struct acpi_device_id other_ids[] = {{"PNP0C0F", 0}, {"", 0}};
    KEXPECT_EQ(acpi_match_device_ids(adev, hpet_ids), 0);
    KEXPECT_EQ(acpi_match_device_ids(adev, other_ids), -ENOENT);
    KEXPECT_EQ(acpi_bus_get_device(h, nullptr), -EINVAL);
}

}  // namespace

namespace {

// Every PCI function of the root bus that the namespace describes (a
// child of the host bridge with its _ADR) has that object as companion;
// the others have none.
KTEST(acpi_scan, pci_functions_have_their_companions)
{
    if (!namespace_there())
        return;
    acpi_handle pci0;
    struct acpi_device *root;
    KASSERT(acpi_get_handle(nullptr, "\\_SB.PCI0", &pci0) == AE_OK);
    KASSERT(acpi_bus_get_device(pci0, &root) == 0);
    int bound = 0;
    struct pci_dev *pdev = nullptr;
    for_each_pci_dev(pdev) {
        if (pdev->bus->number || pdev->bus->self)
            continue;
        u64 adr = (u64)(PCI_SLOT(pdev->devfn) << 16 | PCI_FUNC(pdev->devfn));
        struct acpi_device *want = nullptr, *child;
        list_for_each_entry(child, &root->children, node)
            if (child->pnp.type.bus_address && child->pnp.bus_address == adr)
                want = child;
        KEXPECT(ACPI_COMPANION(&pdev->dev) == want, "%s", dev_name(&pdev->dev));
        if (want) {
            bound++;
            KEXPECT(want->physical_node_count >= 1, "%s", dev_name(&want->dev));
        }
    }
    // The host bridge and the ISA/LPC bridge at least.
    KEXPECT(bound >= 2, "%d bound", bound);
}

}  // namespace

namespace {

int released;

void count_release(struct device *dev)
{
    struct acpi_device *adev = to_acpi_device(dev);
    acpi_free_pnp_ids(&adev->pnp);
    kfree(adev);
    released++;
}

}  // namespace

// An object that cannot be added (its namespace object has one already,
// so the data cannot be attached) is freed by the caller's put_device
// through the release function it was given.
KTEST(acpi_scan, object_refused_at_add_is_released_by_its_put)
{
    if (!namespace_there())
        return;
    acpi_handle h;
    struct acpi_device *owner;
    KASSERT(acpi_get_handle(nullptr, "\\_SB.HPET", &h) == AE_OK);
    KASSERT(acpi_bus_get_device(h, &owner) == 0);
    auto *adev = (struct acpi_device *)kzalloc(sizeof(struct acpi_device), GFP_KERNEL);
    KASSERT(adev);
    acpi_init_device_object(adev, h, ACPI_BUS_TYPE_DEVICE, ACPI_STA_DEFAULT);
    released = 0;
    {
        ktest_console_capture cap;
        KEXPECT_EQ(acpi_device_add(adev, count_release), -ENODEV);
        KEXPECT(cap.contains("Unable to attach device data"));
    }
    put_device(&adev->dev);
    KEXPECT_EQ(released, 1);
    // The namespace object keeps the object it had.
    struct acpi_device *now = nullptr;
    KEXPECT(acpi_bus_get_device(h, &now) == 0 && now == owner);
}

namespace {

// An object without a namespace object below the root, with one ID.
struct acpi_device *object_with_id(const char *id)
{
    auto *adev = (struct acpi_device *)kzalloc(sizeof(struct acpi_device), GFP_KERNEL);
    if (!adev)
        return nullptr;
    acpi_init_device_object(adev, nullptr, ACPI_BUS_TYPE_POWER_BUTTON, ACPI_STA_DEFAULT);
    acpi_free_pnp_ids(&adev->pnp);
    INIT_LIST_HEAD(&adev->pnp.ids);
    auto *hwid = (struct acpi_hardware_id *)kmalloc(sizeof(struct acpi_hardware_id), GFP_KERNEL);
    if (hwid)
        hwid->id = kstrdup(id, GFP_KERNEL);
    if (!hwid || !hwid->id) {
        kfree(hwid);
        kfree(adev);
        return nullptr;
    }
    list_add_tail(&hwid->list, &adev->pnp.ids);
    return adev;
}

void remove_object(struct acpi_device *adev)
{
    mutex_lock(&acpi_device_lock);
    list_del(&adev->node);
    list_del(&adev->wakeup_list);
    mutex_unlock(&acpi_device_lock);
    device_del(&adev->dev);
    put_device(&adev->dev);
}

}  // namespace

// Objects whose first ID is longer than the bus-ID entry keeps are counted
// by the part kept: the second one is the next instance, not a second
// object of the first one's name.
KTEST(acpi_scan, long_ids_share_one_instance_count)
{
    if (!namespace_there())
        return;
    KASSERT(acpi_root);
    struct acpi_device *a = object_with_id("KTLONGHARDWAREID1");
    struct acpi_device *b = object_with_id("KTLONGHARDWAREID2");
    KASSERT(a && b);
    released = 0;
    KEXPECT_EQ(acpi_device_add(a, count_release), 0);
    int rb = acpi_device_add(b, count_release);
    KEXPECT_EQ(rb, 0);
    KEXPECT_EQ(strcmp(dev_name(&a->dev), "KTLONGHARDWARE:00"), 0, "%s", dev_name(&a->dev));
    if (!rb)
        KEXPECT_EQ(strcmp(dev_name(&b->dev), "KTLONGHARDWARE:01"), 0, "%s", dev_name(&b->dev));
    remove_object(a);
    if (!rb)
        remove_object(b);
    else
        put_device(&b->dev);
    KEXPECT_EQ(released, 2);
}
