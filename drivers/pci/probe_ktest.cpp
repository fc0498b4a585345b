// The scan against the emulator's own view of its buses ("info pci" through
// the runner), configuration reads of functions that are not there, the
// bus tree's numbering, and a driver bound to and unbound from QEMU's
// pci-testdev, whose BAR writes the device counts.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/pci.h>
#include <tovra/delay.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <tovra/vmalloc.h>
#include <x86/io.h>
#include <x86/pci_x86.h>
#include "pci_ktest.h"

namespace {

// The scratch register of the first serial port: the runner writes its
// verdict there, the console never touches it.
constexpr u16 VERDICT_PORT = 0x3ff;
constexpr u8 VERDICT_MATCH = 0x5a;

// "pci_ktest_full": the boot carries the devices the cases below need.
bool full_machine;

int __init pci_ktest_full_setup(char *)
{
    full_machine = true;
    return 1;
}
__setup("pci_ktest_full", pci_ktest_full_setup);

void list_function(struct pci_dev *dev)
{
    char buf[320];
    size_t n = (size_t)snprintf(buf, sizeof(buf), "%02x:%02x.%d %04x:%04x", dev->bus->number,
                                PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn), dev->vendor,
                                dev->device);
    if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL)
        n += (size_t)snprintf(buf + n, sizeof(buf) - n, " sub=%04x:%04x", dev->subsystem_vendor,
                              dev->subsystem_device);
    if (dev->pin)
        n += (size_t)snprintf(buf + n, sizeof(buf) - n, " pin=%c", 'A' + dev->pin - 1);
    if (dev->subordinate)
        n += (size_t)snprintf(buf + n, sizeof(buf) - n, " bus=%02x-%02x",
                              dev->subordinate->number,
                              (unsigned int)dev->subordinate->busn_res.end);
    // The emulator shows a BAR as mapped only while its decoding is on.
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
        const struct resource *r = &dev->resource[i];
        // Legacy IDE ports are fixed resources, not BARs the emulator lists.
        if (!r->flags || (r->flags & (IORESOURCE_UNSET | IORESOURCE_PCI_FIXED)))
            continue;
        const char *kind;
        if (r->flags & IORESOURCE_IO) {
            if (!(cmd & PCI_COMMAND_IO))
                continue;
            kind = "io";
        } else {
            if (!(cmd & PCI_COMMAND_MEMORY))
                continue;
            if (r->flags & IORESOURCE_MEM_64)
                kind = (r->flags & IORESOURCE_PREFETCH) ? "mem64p" : "mem64";
            else
                kind = (r->flags & IORESOURCE_PREFETCH) ? "mem32p" : "mem32";
        }
        n += (size_t)snprintf(buf + n, sizeof(buf) - n, " bar%d=%s:%#llx-%#llx", i, kind,
                              (unsigned long long)r->start, (unsigned long long)r->end);
    }
    printk(KERN_INFO "KTEST PCI-DEV %s\n", buf);
}

int count_devices(struct device *dev, void *data)
{
    ++*(int *)data;
    return 0;
}

struct walk_state {
    int visited;
    int out_of_order;           // a function seen before the bridge above it
    struct pci_dev *seen[64];
};

int walk_note(struct pci_dev *dev, void *data)
{
    auto *w = (struct walk_state *)data;
    if (dev->bus->self) {
        bool bridge_seen = false;
        for (int i = 0; i < w->visited && i < 64; i++)
            bridge_seen |= w->seen[i] == dev->bus->self;
        if (!bridge_seen)
            w->out_of_order++;
    }
    if (w->visited < 64)
        w->seen[w->visited] = dev;
    w->visited++;
    return 0;
}

// ---- a test driver for QEMU's pci-testdev ----

constexpr unsigned int TESTDEV_VENDOR = 0x1b36;
constexpr unsigned int TESTDEV_DEVICE = 0x0005;

// The device's header: write a test number at 0, read back where to write
// and what, and how many writes it has counted.
constexpr int TESTDEV_TEST = 0, TESTDEV_WIDTH = 1, TESTDEV_OFFSET = 4, TESTDEV_DATA = 8,
              TESTDEV_COUNT = 12;

struct testdev_state {
    int probes;
    int removes;
    unsigned long driver_data;
    u32 counted;                // writes the device counted during probe
    u32 port_counted;           // the same through the I/O-port BAR
    int probe_result;           // what probe returns
} tstate;

// Test numbers count within the BAR written: 0 is the first of its kind.
constexpr u8 TESTDEV_FIRST_TEST = 0;

// Runs one test through a cookie of either kind, writing three times where
// the device says; the writes it counted (0 without a cookie).
u32 testdev_run_writes(void __iomem *cookie, u8 test)
{
    if (!cookie)
        return 0;
    auto *base = (u8 __iomem *)cookie;
    iowrite8(test, base + TESTDEV_TEST);
    u32 before = ioread32(base + TESTDEV_COUNT);
    u32 offset = ioread32(base + TESTDEV_OFFSET);
    u8 width = ioread8(base + TESTDEV_WIDTH);
    u32 data = ioread32(base + TESTDEV_DATA);
    for (int i = 0; i < 3; i++) {
        if (width == 4)
            iowrite32(data, base + offset);
        else if (width == 2)
            iowrite16((u16)data, base + offset);
        else
            iowrite8((u8)data, base + offset);
    }
    return ioread32(base + TESTDEV_COUNT) - before;
}

// The same, then unmaps the cookie.
u32 testdev_count_writes(struct pci_dev *dev, void __iomem *cookie, u8 test)
{
    u32 counted = testdev_run_writes(cookie, test);
    if (cookie)
        pci_iounmap(dev, cookie);
    return counted;
}

const struct pci_device_id testdev_ids[] = {
    { PCI_DEVICE(TESTDEV_VENDOR, TESTDEV_DEVICE), .driver_data = 7 },
    {},
};

int testdev_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
    tstate.probes++;
    tstate.driver_data = id->driver_data;
    if (tstate.probe_result)
        return tstate.probe_result;
    int err = pci_enable_device(dev);
    if (err)
        return err;
    err = pci_request_regions(dev, "pci_ktest");
    if (err) {
        pci_disable_device(dev);
        return err;
    }
    pci_set_master(dev);
    tstate.counted = testdev_count_writes(dev, pci_iomap(dev, 0, 0), TESTDEV_FIRST_TEST);
    tstate.port_counted = testdev_count_writes(dev, pci_iomap(dev, 1, 0), TESTDEV_FIRST_TEST);
    return 0;
}

void testdev_remove(struct pci_dev *dev)
{
    tstate.removes++;
    pci_release_regions(dev);
    pci_disable_device(dev);
}

struct pci_driver testdev_driver = {
    .name = "pci_ktest_testdev",
    .id_table = testdev_ids,
    .probe = testdev_probe,
    .remove = testdev_remove,
};

struct pci_dev *find_testdev(void)
{
    return pci_get_device(TESTDEV_VENDOR, TESTDEV_DEVICE, nullptr);
}

} // namespace

KTEST(pci, scan_matches_the_emulator)
{
    outb(0, VERDICT_PORT);
    int listed = 0;
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (pci_domain_nr(dev->bus) != 0)
            continue;
        list_function(dev);
        listed++;
    }
    KEXPECT(listed > 0, "no PCI function found");
    printk(KERN_INFO "KTEST PCI-CHECK %#x\n", VERDICT_PORT);
    // The runner answers after reading the emulator's tree; the limit only
    // guards a runner that never answers.
    u8 verdict = 0;
    for (int waited = 0; waited < 60000 && !(verdict = inb(VERDICT_PORT)); waited += 10)
        msleep(10);
    KEXPECT_EQ(verdict, VERDICT_MATCH, "the runner's comparison with info pci failed");
}

KTEST(pci, absent_functions_read_all_ones)
{
    struct pci_bus *bus = pci_find_bus(0, 0);
    KASSERT(bus);
    unsigned int devfn;
    for (devfn = 0x100 - 8; devfn > 0; devfn -= 8) {
        struct pci_dev *dev = pci_get_slot(bus, devfn);
        if (!dev)
            break;
        pci_dev_put(dev);
    }
    KASSERT(devfn > 0, "bus 0 has no free device number");

    struct { int where; int size; u32 want; } reads[] = {
        { PCI_VENDOR_ID, 1, 0xff }, { PCI_VENDOR_ID, 2, 0xffff }, { PCI_VENDOR_ID, 4, ~0u },
        { PCI_CLASS_REVISION, 4, ~0u }, { PCI_INTERRUPT_PIN, 1, 0xff },
    };
    for (auto &r : reads) {
        u32 v = 0x1234;
        int rc;
        if (r.size == 1) {
            u8 b;
            rc = pci_bus_read_config_byte(bus, devfn, r.where, &b);
            v = b;
        } else if (r.size == 2) {
            u16 w;
            rc = pci_bus_read_config_word(bus, devfn, r.where, &w);
            v = w;
        } else {
            rc = pci_bus_read_config_dword(bus, devfn, r.where, &v);
        }
        KEXPECT_EQ(rc, 0, "devfn %#x reg %#x size %d", devfn, r.where, r.size);
        KEXPECT_EQ(v, r.want, "devfn %#x reg %#x size %d", devfn, r.where, r.size);
    }

    // A bus that no bridge leads to, and registers past the end.
    u32 v = 0;
    KEXPECT_EQ(raw_pci_read(0, 0xfe, 0, PCI_VENDOR_ID, 4, &v), 0);
    KEXPECT_EQ(v, ~0u);
    v = 0;
    KEXPECT_EQ(pci_direct_conf1.read(0, 0, 0, 4096, 4, &v), -EINVAL);
    KEXPECT_EQ(v, ~0u);
    v = 0;
    KEXPECT_EQ(pci_direct_conf1.read(1, 0, 0, 0, 4, &v), -EINVAL, "segment 1");
    KEXPECT_EQ(v, ~0u);
    KEXPECT_EQ(pci_device_is_present(pci_get_domain_bus_and_slot(0, 0, 0)) ? 1 : 0, 1);
    pci_dev_put(pci_get_domain_bus_and_slot(0, 0, 0));
}

KTEST(pci, misaligned_access_is_refused_untouched)
{
    struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, 0);
    KASSERT(host);
    u32 d = 0x12345678;
    u16 w = 0x1234;
    KEXPECT_EQ(pci_bus_read_config_dword(host->bus, 0, 2, &d), PCIBIOS_BAD_REGISTER_NUMBER);
    KEXPECT_EQ(d, 0x12345678u);
    KEXPECT_EQ(pci_bus_read_config_word(host->bus, 0, 1, &w), PCIBIOS_BAD_REGISTER_NUMBER);
    KEXPECT_EQ(w, 0x1234);
    KEXPECT_EQ(pci_bus_write_config_dword(host->bus, 0, 6, 0), PCIBIOS_BAD_REGISTER_NUMBER);
    KEXPECT_EQ(pci_user_read_config_dword(host, 2, &d), -EINVAL);
    KEXPECT_EQ(pci_user_write_config_word(host, 3, 0), -EINVAL);
    // The vendor read through every road agrees.
    u32 raw = 0, user = 0, bus = 0;
    KEXPECT_EQ(raw_pci_read(0, 0, 0, PCI_VENDOR_ID, 4, &raw), 0);
    KEXPECT_EQ(pci_user_read_config_dword(host, PCI_VENDOR_ID, &user), 0);
    KEXPECT_EQ(pci_read_config_dword(host, PCI_VENDOR_ID, &bus), 0);
    KEXPECT_EQ(raw, user);
    KEXPECT_EQ(raw, bus);
    KEXPECT_EQ(raw & 0xffff, host->vendor);
    pci_dev_put(host);
}

KTEST(pci, user_access_waits_while_blocked)
{
    struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, 0);
    KASSERT(host);
    KEXPECT(pci_cfg_access_trylock(host));
    KEXPECT(!pci_cfg_access_trylock(host), "a second block must fail");
    // Kernel reads go on while user reads would wait.
    u16 v = 0;
    KEXPECT_EQ(pci_read_config_word(host, PCI_VENDOR_ID, &v), 0);
    KEXPECT_EQ(v, host->vendor);
    pci_cfg_access_unlock(host);
    KEXPECT(pci_cfg_access_trylock(host), "unblocked again");
    pci_cfg_access_unlock(host);
    pci_dev_put(host);
}

KTEST(pci, bus_tree_is_consistent)
{
    int devices = 0;
    bus_for_each_dev(&pci_bus_type, nullptr, &devices, count_devices);
    struct walk_state w = {};
    int roots = 0;
    for (struct pci_bus *b = pci_find_next_bus(nullptr); b; b = pci_find_next_bus(b)) {
        roots++;
        pci_walk_bus(b, walk_note, &w);
    }
    KEXPECT(roots >= 1);
    KEXPECT_EQ(w.visited, devices, "the walk must visit every function once");
    KEXPECT_EQ(w.out_of_order, 0, "a bridge comes before what is behind it");

    // Every child bus lies inside its bridge's range and is found by number.
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        struct pci_bus *child = dev->subordinate;
        if (!child)
            continue;
        KEXPECT_EQ(pci_find_bus(0, child->number), child, "bus %02x", child->number);
        KEXPECT(child->busn_res.start == child->number && child->busn_res.end >= child->number,
                "bus %02x range %llx-%llx", child->number,
                (unsigned long long)child->busn_res.start,
                (unsigned long long)child->busn_res.end);
        struct pci_bus *parent = child->parent;
        KEXPECT(child->number > parent->number && child->busn_res.end <= parent->busn_res.end,
                "bus %02x [%02llx] under %02x [%02llx]", child->number,
                (unsigned long long)child->busn_res.end, parent->number,
                (unsigned long long)parent->busn_res.end);
        u32 buses;
        pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
        KEXPECT_EQ(buses & 0xffffff, (u32)parent->number | ((u32)child->number << 8) |
                                         ((u32)child->busn_res.end << 16),
                   "bridge %s", pci_name(dev));
    }
    KEXPECT(pci_find_bus(1, 0) == nullptr, "no domain 1");
}

KTEST(pci, driver_binds_by_id_and_unbinds)
{
    struct pci_dev *dev = find_testdev();
    if (!dev) {
        KEXPECT(!full_machine, "pci-testdev missing");
        return;
    }
    pci_ktest_claim_bars(dev);
    tstate = {};
    KASSERT(pci_register_driver(&testdev_driver) == 0);
    KEXPECT_EQ(tstate.probes, 1);
    KEXPECT_EQ(tstate.driver_data, 7ul);
    KEXPECT(dev->driver == &testdev_driver);
    KEXPECT_EQ(tstate.counted, 3u, "the device counts each BAR write");
    KEXPECT_EQ(tstate.port_counted, 3u, "and each write through the port BAR's cookie");
    KEXPECT(pci_is_enabled(dev));
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KEXPECT(cmd & PCI_COMMAND_MASTER, "bus mastering on: %#x", cmd);
    KEXPECT(cmd & PCI_COMMAND_MEMORY, "memory decoding on: %#x", cmd);

    device_release_driver(&dev->dev);
    KEXPECT_EQ(tstate.removes, 1);
    KEXPECT(dev->driver == nullptr);
    KEXPECT(!pci_is_enabled(dev));
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KEXPECT(!(cmd & PCI_COMMAND_MASTER), "bus mastering off after the last disable: %#x", cmd);

    // A probe that refuses leaves the function unbound; a dynamic ID wins
    // over the static entry and its driver_data is what probe sees.
    tstate.probe_result = -ENODEV;
    KEXPECT_EQ(device_attach(&dev->dev), 0);
    KEXPECT(dev->driver == nullptr);
    tstate.probe_result = 0;
    KEXPECT_EQ(pci_add_dynid(&testdev_driver, TESTDEV_VENDOR, TESTDEV_DEVICE, PCI_ANY_ID,
                             PCI_ANY_ID, 0, 0, 9),
               0);
    KEXPECT(dev->driver == &testdev_driver);
    KEXPECT_EQ(tstate.driver_data, 9ul);

    pci_unregister_driver(&testdev_driver);
    KEXPECT(dev->driver == nullptr);
    KEXPECT_EQ(tstate.removes, 2);
    pci_dev_put(dev);
}

// The edu device's memory BAR is 1 MiB and its identification register
// reads 0x010000ed; it has no second BAR.
KTEST(pci, iomap_caps_the_length)
{
    struct pci_dev *dev = pci_get_device(0x1234, 0x11e8, nullptr);
    if (!dev) {
        KEXPECT(!full_machine, "edu missing");
        return;
    }
    KASSERT(pci_resource_len(dev, 0) == 0x100000);
    KASSERT(pci_enable_device(dev) == 0);
    struct {
        unsigned long maxlen;
        unsigned long mapped;
    } cases[] = { { 0, 0x100000 }, { 4096, 4096 }, { 0x200000, 0x100000 } };
    for (auto &c : cases) {
        void __iomem *cookie = pci_iomap(dev, 0, c.maxlen);
        KASSERT(cookie, "maxlen %#lx", c.maxlen);
        struct vm_struct *area = find_vm_area((void *)((unsigned long)cookie & PAGE_MASK));
        KEXPECT(area && area->size - PAGE_SIZE == c.mapped, "maxlen %#lx: %#lx mapped", c.maxlen,
                area ? area->size - PAGE_SIZE : 0);
        KEXPECT_EQ(ioread32(cookie) & 0xff, 0xedu);
        pci_iounmap(dev, cookie);
    }
    KEXPECT(pci_iomap(dev, 1, 0) == nullptr, "an empty BAR has no cookie");
    pci_disable_device(dev);
    pci_dev_put(dev);
}

KTEST(pci, enables_count_and_intx_toggles)
{
    struct pci_dev *dev = find_testdev();
    if (!dev) {
        KEXPECT(!full_machine, "pci-testdev missing");
        return;
    }
    pci_ktest_claim_bars(dev);
    KASSERT(pci_enable_device(dev) == 0);
    KASSERT(pci_enable_device(dev) == 0);
    pci_set_master(dev);
    u16 cmd;
    pci_disable_device(dev);
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KEXPECT(cmd & PCI_COMMAND_MASTER, "one enable left: %#x", cmd);
    pci_disable_device(dev);
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KEXPECT(!(cmd & PCI_COMMAND_MASTER), "both disables done: %#x", cmd);
    KEXPECT(!dev->is_busmaster);

    pci_intx(dev, 0);
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KEXPECT(cmd & PCI_COMMAND_INTX_DISABLE);
    pci_intx(dev, 1);
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KEXPECT(!(cmd & PCI_COMMAND_INTX_DISABLE));
    KEXPECT(pci_intx_mask_supported(dev));
    // Nothing is pending, so masking is refused and unmasking allowed.
    KEXPECT(!pci_check_and_mask_intx(dev));
    KEXPECT(pci_check_and_unmask_intx(dev));
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KEXPECT(!(cmd & PCI_COMMAND_INTX_DISABLE));
    pci_dev_put(dev);
}

KTEST(pci, extended_space_follows_the_method)
{
    struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, 0);
    KASSERT(host);
    bool q35 = host->vendor == PCI_VENDOR_ID_INTEL && host->device == PCI_DEVICE_ID_INTEL_Q35_MCH;
    pci_dev_put(host);
    // The Q35 machine's MCFG table gives memory-mapped access unless
    // "pci=nommconf" took it away.
    if (q35)
        KEXPECT_EQ(pci_ext_cfg_avail(), (pci_probe & PCI_PROBE_MMCONF) != 0);
    struct pci_dev *dev = nullptr;
    int express = 0;
    for_each_pci_dev(dev) {
        if (!pci_is_pcie(dev))
            continue;
        express++;
        int want = pci_ext_cfg_avail() ? PCI_CFG_SPACE_EXP_SIZE : PCI_CFG_SPACE_SIZE;
        KEXPECT_EQ(dev->cfg_size, want, "%s", pci_name(dev));
        // Past the end of what the method reaches, nothing answers.
        u32 v = 0;
        int rc = pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &v);
        if (pci_ext_cfg_avail())
            KEXPECT(rc == 0 && v != ~0u, "%s: extended header %#x rc %d", pci_name(dev), v, rc);
        else
            KEXPECT(rc != 0, "%s: extended read without a method succeeded", pci_name(dev));
    }
    KEXPECT(!q35 || !full_machine || express > 0, "no PCI Express function on Q35");
}

namespace {

const struct pci_device_id sysfs_ids[] = {
    { PCI_DEVICE(TESTDEV_VENDOR, 0xdead), .driver_data = 7 },
    {},
};

struct pci_driver sysfs_driver = {
    .name = "pci_ktest_sysfs",
    .id_table = sysfs_ids,
    .probe = testdev_probe,
    .remove = testdev_remove,
};

} // namespace

KTEST(pci, sysfs_ids_and_binding)
{
    struct pci_dev *dev = find_testdev();
    if (!dev) {
        KEXPECT(!full_machine, "pci-testdev missing");
        return;
    }
    pci_ktest_claim_bars(dev);
    ktest_fs::mounted_fs sys("/kpci_sys", "sysfs");
    tstate = {};
    KASSERT(pci_register_driver(&sysfs_driver) == 0);
    KEXPECT(dev->driver == nullptr, "the static table does not match");

    const char *new_id = "/kpci_sys/bus/pci/drivers/pci_ktest_sysfs/new_id";
    const char *remove_id = "/kpci_sys/bus/pci/drivers/pci_ktest_sysfs/remove_id";
    struct { const char *text; ssize_t want; } refused[] = {
        { "1b36", -EINVAL },                                // one field
        { "1b36 0005 ffffffff ffffffff 0 0 5", -EINVAL },   // driver_data the table lacks
        { "1b36 0005", -EINVAL },                           // driver_data 0, same
        { "zz", -EINVAL },
    };
    for (auto &r : refused)
        KEXPECT_EQ(ktest_fs::write_text(new_id, r.text), r.want, "new_id \"%s\"", r.text);
    KEXPECT(dev->driver == nullptr);

    const char *good = "1b36 0005 ffffffff ffffffff 0 0 7";
    KEXPECT_EQ(ktest_fs::write_text(new_id, good), (ssize_t)strlen(good));
    KEXPECT(dev->driver == &sysfs_driver, "bound through the written ID");
    KEXPECT_EQ(tstate.driver_data, 7ul);

    char name[32];
    strlcpy(name, pci_name(dev), sizeof(name));
    KEXPECT_EQ(ktest_fs::write_text("/kpci_sys/bus/pci/drivers/pci_ktest_sysfs/unbind", name),
               (ssize_t)strlen(name));
    KEXPECT(dev->driver == nullptr);
    KEXPECT_EQ(tstate.removes, 1);
    KEXPECT_EQ(ktest_fs::write_text("/kpci_sys/bus/pci/drivers/pci_ktest_sysfs/bind", name),
               (ssize_t)strlen(name));
    KEXPECT(dev->driver == &sysfs_driver);

    // The device's event variables, as hot-plug helpers see them.
    char path[96], text[512] = "";
    snprintf(path, sizeof(path), "/kpci_sys/bus/pci/devices/%s/uevent", name);
    KEXPECT(ktest_fs::path_io(path, O_RDONLY, text, sizeof(text) - 1) > 0, "%s", path);
    char want[64];
    snprintf(want, sizeof(want), "PCI_SLOT_NAME=%s\n", name);
    KEXPECT(strstr(text, want), "%s", text);
    KEXPECT(strstr(text, "PCI_ID=1B36:0005\n"), "%s", text);
    KEXPECT(strstr(text, "MODALIAS=pci:v00001B36d00000005sv"), "%s", text);

    KEXPECT_EQ(ktest_fs::write_text(remove_id, "1b36 0005"), 9);
    KEXPECT_EQ(ktest_fs::write_text(remove_id, "1b36 0005"), -ENODEV, "already removed");
    pci_unregister_driver(&sysfs_driver);
    KEXPECT(dev->driver == nullptr);
    pci_dev_put(dev);
}

namespace {

int managed_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
    int err = pcim_enable_device(dev);
    if (err)
        return err;
    // Only the first change records the state to put back.
    pci_intx(dev, 0);
    pci_intx(dev, 1);
    pci_intx(dev, 0);
    return pci_request_region(dev, 0, "pci_ktest_managed");
}

struct pci_driver managed_driver = {
    .name = "pci_ktest_managed",
    .id_table = testdev_ids,
    .probe = managed_probe,
};

bool region_free(const struct resource *r)
{
    struct resource *got = (r->flags & IORESOURCE_IO)
                               ? request_region(r->start, resource_size(r), "probe")
                               : request_mem_region(r->start, resource_size(r), "probe");
    if (!got)
        return false;
    if (r->flags & IORESOURCE_IO)
        release_region(r->start, resource_size(r));
    else
        release_mem_region(r->start, resource_size(r));
    return true;
}

} // namespace

KTEST(pci, regions_roll_back_and_managed_state_is_undone)
{
    struct pci_dev *dev = find_testdev();
    if (!dev) {
        KEXPECT(!full_machine, "pci-testdev missing");
        return;
    }
    pci_ktest_claim_bars(dev);
    struct resource *bar0 = &dev->resource[0], *bar1 = &dev->resource[1];
    KASSERT((bar0->flags & IORESOURCE_MEM) && (bar1->flags & IORESOURCE_IO));

    // BAR 1 is taken: the claim of BARs 0-2 fails and gives BAR 0 back.
    struct resource *blocker = request_region(bar1->start, resource_size(bar1), "blocker");
    KASSERT(blocker);
    KEXPECT_EQ(pci_request_selected_regions(dev, 0x7, "pci_ktest"), -EBUSY);
    KEXPECT(region_free(bar0), "BAR 0 was released again");
    release_region(bar1->start, resource_size(bar1));
    // A BAR of length zero claims nothing and succeeds.
    KEXPECT_EQ(dev->resource[2].flags, 0ul);
    KEXPECT_EQ(pci_request_region(dev, 2, "pci_ktest"), 0);
    KEXPECT_EQ(pci_request_regions(dev, "pci_ktest"), 0);
    KEXPECT(!region_free(bar0) && !region_free(bar1), "both claimed");
    pci_release_regions(dev);
    KEXPECT(region_free(bar0) && region_free(bar1), "both released");

    // The managed driver leaves INTx off; unbinding puts back the state
    // from before its first change, and releases its region.
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KASSERT(!(cmd & PCI_COMMAND_INTX_DISABLE));
    KASSERT(pci_register_driver(&managed_driver) == 0);
    KEXPECT(dev->driver == &managed_driver);
    KEXPECT(pci_is_enabled(dev) && pci_is_managed(dev));
    KEXPECT(!region_free(bar0), "claimed by the driver");
    pci_unregister_driver(&managed_driver);
    KEXPECT(!pci_is_enabled(dev), "the managed enable is undone");
    KEXPECT(region_free(bar0), "the managed region is released");
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KEXPECT(!(cmd & PCI_COMMAND_INTX_DISABLE), "INTx back as the driver found it: %#x", cmd);
    pci_dev_put(dev);
}

namespace {

// Pins the managed enable, or (pin_after_disable) asks for the pin while
// the managed enable is undone and enables again afterwards.
bool pin_after_disable;

int pin_probe(struct pci_dev *dev, const struct pci_device_id *)
{
    int err = pcim_enable_device(dev);
    if (err || !pin_after_disable) {
        if (!err)
            pcim_pin_device(dev);
        return err;
    }
    pci_disable_device(dev);
    pcim_pin_device(dev);
    return pcim_enable_device(dev);
}

struct pci_driver pin_driver = {
    .name = "pci_ktest_pin",
    .id_table = testdev_ids,
    .probe = pin_probe,
};

} // namespace

// A pinned managed enable outlives the driver; a pin asked for while the
// managed enable was undone is refused with a warning and pins nothing
// that a later enable would bring.
KTEST(pci, managed_pin_needs_the_managed_enable)
{
    struct pci_dev *dev = find_testdev();
    if (!dev) {
        KEXPECT(!full_machine, "pci-testdev missing");
        return;
    }
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KASSERT(!pci_is_enabled(dev));
    for (int after_disable = 0; after_disable < 2; after_disable++) {
        pin_after_disable = after_disable;
        KASSERT(pci_register_driver(&pin_driver) == 0);
        KEXPECT(dev->driver == &pin_driver, "%d", after_disable);
        pci_unregister_driver(&pin_driver);
        KEXPECT_EQ(pci_is_enabled(dev), !after_disable, "%d", after_disable);
        if (pci_is_enabled(dev))
            pci_disable_device(dev);
    }
    pci_dev_put(dev);
}

namespace {

int iomap_probe(struct pci_dev *dev, const struct pci_device_id *)
{
    return pcim_enable_device(dev);
}

struct pci_driver iomap_driver = {
    .name = "pci_ktest_iomap",
    .id_table = testdev_ids,
    .probe = iomap_probe,
};

// The BAR's mapping is still in the vmalloc range.
bool still_mapped(const void __iomem *addr, const struct resource *bar)
{
    struct vm_struct *area = find_vm_area((const void *)((unsigned long)addr & PAGE_MASK));
    return area && area->phys_addr == (bar->start & PAGE_MASK);
}

} // namespace

// The managed BAR table over pci-testdev (BAR 0 memory, BAR 1 ports, BAR 2
// absent): failures undo the lower BARs, the table refuses a second
// mapping, and the driver's detach unmaps and releases what it left.
KTEST(pci, managed_bar_mappings_undo_and_detach)
{
    struct pci_dev *dev = find_testdev();
    if (!dev) {
        KEXPECT(!full_machine, "pci-testdev missing");
        return;
    }
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    pci_ktest_claim_bars(dev);
    struct resource *bar0 = &dev->resource[0], *bar1 = &dev->resource[1];
    KASSERT((bar0->flags & IORESOURCE_MEM) && (bar1->flags & IORESOURCE_IO));
    KASSERT(dev->resource[2].flags == 0 && dev->resource[PCI_ROM_RESOURCE].flags == 0);
    KASSERT(pci_register_driver(&iomap_driver) == 0);
    KASSERT(dev->driver == &iomap_driver);
    void __iomem *const *table = pcim_iomap_table(dev);
    KASSERT(table);
    KEXPECT(pcim_iomap_table(dev) == table, "one table per function");

    // Each failure leaves nothing mapped or claimed.
    struct {
        const char *what;
        int mask;
        bool block_bar1;
        int want;
    } failures[] = {
        { "BAR 2 has no length", 0x7, false, -EINVAL },
        { "BAR 1 taken by another", 0x3, true, -EBUSY },
        { "the ROM has no table entry", 0x1 | (1 << PCI_ROM_RESOURCE), false, -EINVAL },
        { "nor has a bridge window", 0x1 | (1 << 7), false, -EINVAL },
    };
    for (auto &f : failures) {
        struct resource *blocker =
            f.block_bar1 ? request_region(bar1->start, resource_size(bar1), "blocker") : nullptr;
        KEXPECT_EQ(pcim_iomap_regions(dev, f.mask, "pci_ktest"), f.want, "%s", f.what);
        if (blocker)
            release_region(bar1->start, resource_size(bar1));
        KEXPECT(!table[0] && !table[1], "%s: unmapped", f.what);
        KEXPECT(region_free(bar0) && region_free(bar1), "%s: released", f.what);
    }

    KASSERT(pcim_iomap_regions(dev, 0x3, "pci_ktest") == 0);
    KASSERT(table[0] && table[1]);
    KEXPECT_EQ(testdev_run_writes(table[0], TESTDEV_FIRST_TEST), 3u, "BAR 0 reaches the device");
    KEXPECT_EQ(testdev_run_writes(table[1], TESTDEV_FIRST_TEST), 3u, "BAR 1 reaches the device");
    KEXPECT(!region_free(bar0) && !region_free(bar1));
    KEXPECT(pcim_iomap(dev, 0, 0) == nullptr, "already in the table");
    void __iomem *map0 = table[0];
    KEXPECT(still_mapped(map0, bar0));

    // An address the table does not hold: a warning, nothing unmapped.
    pcim_iounmap(dev, (u8 __iomem *)map0 + 4);
    KEXPECT(table[0] == map0 && still_mapped(map0, bar0));

    pcim_iounmap_regions(dev, 0x2);
    KEXPECT(table[0] && !table[1]);
    KEXPECT(!region_free(bar0) && region_free(bar1));
    pcim_iounmap_regions(dev, 0x1);
    KEXPECT(!table[0] && region_free(bar0));
    KEXPECT(!still_mapped(map0, bar0));

    // BAR 0 mapped, BAR 1 only claimed; the detach undoes both.
    KASSERT(pcim_iomap_regions_request_all(dev, 0x1, "pci_ktest") == 0);
    KEXPECT(table[0] && !table[1]);
    KEXPECT(!region_free(bar0) && !region_free(bar1));
    map0 = table[0];
    KEXPECT(still_mapped(map0, bar0));
    pci_unregister_driver(&iomap_driver);
    KEXPECT(dev->driver == nullptr);
    KEXPECT(!still_mapped(map0, bar0), "unmapped on detach");
    KEXPECT(region_free(bar0) && region_free(bar1), "released on detach");
    pci_dev_put(dev);
}

KTEST(pci, mmconfig_regions_hot_added_and_deleted)
{
    if (raw_pci_ext_ops != &pci_mmcfg) {
        KEXPECT(!full_machine || !(pci_probe & PCI_PROBE_MMCONF) ||
                    !pci_mmconfig_lookup(0, 0),
                "a region without the method");
        return;
    }
    struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, 0);
    KASSERT(host);
    struct pci_mmcfg_region *cfg = pci_mmconfig_lookup(0, 0);
    KASSERT(cfg);
    u64 base = cfg->address;
    struct {
        u16 seg;
        u8 start, end;
        u64 addr;
        int want;
    } refused[] = {
        { 0, 0, 0x10, base, -EEXIST },         // bus 0 of segment 0 is covered
        { 1, 5, 2, base, -EINVAL },            // start above end
        { 1, 0, 0, 0, -EINVAL },               // no address
    };
    for (auto &c : refused)
        KEXPECT_EQ(pci_mmconfig_insert(&host->dev, c.seg, c.start, c.end, c.addr), c.want,
                   "segment %u [bus %02x-%02x] at %#llx", c.seg, c.start, c.end,
                   (unsigned long long)c.addr);
    KEXPECT(pci_mmconfig_lookup(1, 0) == nullptr, "nothing was added");

    // Segment 1's bus 0 on the same window: its reads are segment 0's.
    KEXPECT_EQ(pci_mmconfig_insert(&host->dev, 1, 0, 0, base), 0);
    u32 id = 0;
    KEXPECT_EQ(raw_pci_read(1, 0, 0, PCI_VENDOR_ID, 4, &id), 0);
    KEXPECT_EQ(id, (u32)host->vendor | ((u32)host->device << 16));
    KEXPECT_EQ(raw_pci_read(1, 1, 0, PCI_VENDOR_ID, 4, &id), -EINVAL, "bus 1 of segment 1");
    KEXPECT_EQ(id, ~0u);
    // Accesses stay inside the function's page: one that runs past its
    // end is refused, whatever its width.
    struct {
        int reg, len, want;
    } const reach[] = {
        { 4092, 4, 0 }, { 4094, 2, 0 }, { 4095, 1, 0 },
        { 4093, 4, -EINVAL }, { 4094, 4, -EINVAL }, { 4095, 2, -EINVAL }, { 4096, 1, -EINVAL },
    };
    for (auto &r : reach) {
        id = 0x5a5a5a5a;
        KEXPECT_EQ(raw_pci_read(1, 0, 0, r.reg, r.len, &id), r.want, "read %d bytes at %#x",
                   r.len, r.reg);
        if (!r.want)
            continue;
        KEXPECT_EQ(id, ~0u, "at %#x", r.reg);
        KEXPECT_EQ(raw_pci_write(1, 0, 0, r.reg, r.len, 0), -EINVAL, "write %d bytes at %#x",
                   r.len, r.reg);
    }
    // A region of a later bus whose base is that of its bus 0, 1 MiB below
    // the window: bus 1 of segment 2 is the host bridge's page again.
    KEXPECT_EQ(pci_mmconfig_insert(&host->dev, 2, 1, 1, base - (1ull << 20)), 0);
    id = 0;
    KEXPECT_EQ(raw_pci_read(2, 1, 0, PCI_VENDOR_ID, 4, &id), 0);
    KEXPECT_EQ(id, (u32)host->vendor | ((u32)host->device << 16), "bus 1 of segment 2");
    KEXPECT_EQ(pci_mmconfig_delete(2, 1, 1), 0);
    KEXPECT_EQ(pci_mmconfig_delete(1, 0, 0), 0);
    KEXPECT_EQ(pci_mmconfig_delete(1, 0, 0), -ENOENT);
    KEXPECT(pci_mmconfig_lookup(1, 0) == nullptr);
    KEXPECT_EQ(raw_pci_read(1, 0, 0, PCI_VENDOR_ID, 4, &id), -EINVAL, "gone");
    pci_dev_put(host);
}

KTEST(pci, early_access_and_register_dump)
{
    struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, 0);
    KASSERT(host);
    // Both machines decode mechanism 1 whichever method the core chose.
    struct { u8 off; int size; } regs[] = {
        { PCI_VENDOR_ID, 4 }, { PCI_DEVICE_ID, 2 }, { PCI_CLASS_DEVICE, 2 },
        { PCI_HEADER_TYPE, 1 }, { PCI_CLASS_PROG, 1 }, { PCI_SUBSYSTEM_ID, 2 },
    };
    for (auto &r : regs) {
        u32 core = 0, early;
        pci_bus_read_config_dword(host->bus, 0, r.off & ~3, &core);
        core >>= 8 * (r.off & 3);
        {
            // The early accessors take no lock: keep other CPUs' cycles out.
            raw_spin_guard_irqsave g(&pci_config_lock);
            early = r.size == 4 ? read_pci_config(0, 0, 0, r.off)
                    : r.size == 2 ? read_pci_config_16(0, 0, 0, r.off)
                                  : read_pci_config_byte(0, 0, 0, r.off);
        }
        u32 mask = r.size == 4 ? ~0u : (1u << (8 * r.size)) - 1;
        KEXPECT_EQ(early, core & mask, "offset %#x size %d", r.off, r.size);
    }

    char want[64];
    snprintf(want, sizeof(want), "  00: %02x %02x %02x %02x", host->vendor & 0xff,
             host->vendor >> 8, host->device & 0xff, host->device >> 8);
    ktest_console_capture cap;
    early_dump_pci_device(0, 0, 0);
    const char *text = cap.finish();
    KEXPECT(strstr(text, "pci 0000:00:00.0 config space:"), "%s", text);
    KEXPECT(strstr(text, want), "want \"%s\" in %s", want, text);
    KEXPECT(strstr(text, "  f0:"), "all 256 bytes, 16 a line");
    pci_dev_put(host);
}
