// Platform bus: automatic and fixed instance names, resource claims and
// their failure, resource lookups, ID-table matching, one-shot probing, and
// managed resources released on unbind and on probe failure.
#include <tovra/ktest.h>
#include <tovra/platform_device.h>
#include <tovra/ioport.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include "../../mm/slab.h"

namespace {

// Test devices and drivers use names no real driver takes.
constexpr const char *NAME = "ktest-plat";

// Tags in the order their records were released. Tests reset devm_n before each phase; tags beyond
// the eighth are dropped.
int devm_log[8];
int devm_n;
void devm_tag_release(struct device *dev, void *res)
{
    if (devm_n < 8)
        devm_log[devm_n++] = *(int *)res;
}
// Attaches a managed record to the device. When the driver core releases it, devm_tag_release logs
// the tag, which makes the order of release visible.
void devm_tag(struct device *dev, int tag)
{
    auto *p = (int *)devres_alloc(devm_tag_release, sizeof(int), GFP_KERNEL);
    *p = tag;
    devres_add(dev, p);
}

int probe_result;
int probes;
// Records three tags before returning probe_result, so a test can make the probe fail with managed
// resources already in place.
int probe_tagging(struct platform_device *pdev)
{
    probes++;
    devm_tag(&pdev->dev, 1);
    devm_tag(&pdev->dev, 2);
    devm_tag(&pdev->dev, 3);
    return probe_result;
}
int remove_nothing(struct platform_device *pdev) { return 0; }

} // namespace

// The numbers come from one pool shared by all automatic devices, so the expected 0 and 1 hold
// only while no other such device is registered.
KTEST(platform, automatic_and_fixed_ids)
{
    struct platform_device *a = platform_device_alloc(NAME, PLATFORM_DEVID_AUTO);
    struct platform_device *b = platform_device_alloc(NAME, PLATFORM_DEVID_AUTO);
    struct platform_device *only = platform_device_alloc("ktest-only", PLATFORM_DEVID_NONE);
    struct platform_device *seven = platform_device_alloc(NAME, 7);
    KASSERT(a && b && only && seven);
    KASSERT(platform_device_add(a) == 0);
    KASSERT(platform_device_add(b) == 0);
    KEXPECT(!strcmp(dev_name(&a->dev), "ktest-plat.0.auto"), "%s", dev_name(&a->dev));
    KEXPECT(!strcmp(dev_name(&b->dev), "ktest-plat.1.auto"), "%s", dev_name(&b->dev));
    KEXPECT(a->id_auto && a->id == 0);
    KEXPECT(a->dev.parent == &platform_bus);

    KEXPECT_EQ(platform_device_add(only), 0);
    KEXPECT(!strcmp(dev_name(&only->dev), "ktest-only"), "%s", dev_name(&only->dev));
    KEXPECT_EQ(platform_device_add(seven), 0);
    KEXPECT(!strcmp(dev_name(&seven->dev), "ktest-plat.7"), "%s", dev_name(&seven->dev));

    // Frees number 0 while b still holds 1, so the next automatic device has to get 0 and not 2.
    platform_device_unregister(a);
    struct platform_device *c = platform_device_alloc(NAME, PLATFORM_DEVID_AUTO);
    KASSERT(c);
    KEXPECT_EQ(platform_device_add(c), 0);
    KEXPECT(!strcmp(dev_name(&c->dev), "ktest-plat.0.auto"), "the freed number is taken again: %s",
            dev_name(&c->dev));
    platform_device_unregister(c);
    platform_device_unregister(b);
    platform_device_unregister(only);
    platform_device_unregister(seven);
}

KTEST(platform, overlapping_resource_fails_and_returns_the_id)
{
    // Two I/O ranges far from real devices; the second overlaps the first
    // partly.
    struct resource r1[] = {
        { 0xe100, 0xe10f, nullptr, IORESOURCE_IO, nullptr, nullptr, nullptr },
        { 0xd0000000, 0xd0000fff, "ktest-mem", IORESOURCE_MEM, nullptr, nullptr, nullptr },
        { 5, 5, nullptr, IORESOURCE_IRQ, nullptr, nullptr, nullptr },
    };
    // Shares only 0xe108-0xe10f with the first range. Neither range contains the other, which
    // matters because insert_resource can nest a range that lies wholly inside another.
    struct resource r2[] = {
        { 0xe108, 0xe117, nullptr, IORESOURCE_IO, nullptr, nullptr, nullptr },
    };
    struct platform_device *a = platform_device_alloc(NAME, PLATFORM_DEVID_AUTO);
    struct platform_device *b = platform_device_alloc(NAME, PLATFORM_DEVID_AUTO);
    KASSERT(a && b);
    KASSERT(platform_device_add_resources(a, r1, ARRAY_SIZE(r1)) == 0);
    KASSERT(platform_device_add_resources(b, r2, ARRAY_SIZE(r2)) == 0);
    KASSERT(platform_device_add(a) == 0);
    // In the port tree (inside a host bridge's window when the firmware
    // gives one).
    const struct resource *up = &a->resource[0];
    // Climbs from the claimed entry to the one directly below the root, as the claim may sit
    // several levels down.
    while (up->parent && up->parent != &ioport_resource)
        up = up->parent;
    KEXPECT(up->parent == &ioport_resource, "claimed in the port tree");
    KEXPECT(!strcmp(a->resource[0].name, dev_name(&a->dev)), "unnamed takes the device's name");
    KEXPECT(a->resource[2].parent == nullptr, "interrupts are not claimed");

    {
        // Captures the console so that the expected error message can be checked.
        ktest_console_capture cap;
        KEXPECT_EQ(platform_device_add(b), -EBUSY);
        KEXPECT(cap.contains("failed to claim resource 0"));
    }
    KEXPECT_EQ(b->id, PLATFORM_DEVID_AUTO, "the automatic id was given back");
    KEXPECT(!b->id_auto);

    // Lookups.
    KEXPECT(platform_get_resource(a, IORESOURCE_MEM, 0) == &a->resource[1]);
    // The table has a single memory entry, so number 1 must give null and not move on to the
    // interrupt.
    KEXPECT(platform_get_resource(a, IORESOURCE_MEM, 1) == nullptr);
    KEXPECT_EQ(platform_get_irq(a, 0), 5);
    KEXPECT_EQ(platform_get_irq(a, 1), -ENXIO);
    KEXPECT(platform_get_resource_byname(a, IORESOURCE_MEM, "ktest-mem") == &a->resource[1]);
    KEXPECT_EQ(platform_get_irq_byname(a, "none"), -ENXIO);

    platform_device_unregister(a);
    // Adds the same object that failed above, which works only if the failed add gave back its id
    // and left the device reusable.
    KEXPECT_EQ(platform_device_add(b), 0, "free once the first device left");
    platform_device_unregister(b);
}

// A resource the caller gave a parent of its own is claimed there whatever
// its type, and must leave that tree with the device, on removal and when a
// later resource fails the add: else the tree keeps a pointer into the freed
// device.
KTEST(platform, preset_parent_claims_leave_with_the_device)
{
    // A private root outside the global trees: root.child shows directly whether the device's
    // claim is present.
    struct resource root = { 0, 0xff, "ktest-bus-root", IORESOURCE_BUS, nullptr, nullptr, nullptr };
    struct resource blocker = { 0xe200, 0xe20f, "ktest-blocker", IORESOURCE_IO, nullptr, nullptr,
                                nullptr };
    KASSERT(insert_resource(&ioport_resource, &blocker) == 0);
    const struct {
        const char *what;
        // 0xe300 is clear of the blocker, while 0xe208-0xe217 crosses its end at 0xe20f. The
        // failure thus comes at the second entry, after the preset one has been claimed.
        unsigned long second_start;     // an I/O range after the preset one
        int add_result;
    } cases[] = {
        { "removed after a good add", 0xe300, 0 },
        { "a later claim fails", 0xe208, -EBUSY },
    };
    for (const auto &c : cases) {
        // The bus type has no tree of its own in resource_parent, so the first entry is claimed
        // only through its preset parent.
        struct resource res[] = {
            { 0x10, 0x1f, nullptr, IORESOURCE_BUS, &root, nullptr, nullptr },
            { c.second_start, c.second_start + 0xf, nullptr, IORESOURCE_IO, nullptr, nullptr,
              nullptr },
        };
        struct platform_device *pdev = platform_device_alloc(NAME, PLATFORM_DEVID_AUTO);
        KASSERT(pdev);
        KASSERT(platform_device_add_resources(pdev, res, ARRAY_SIZE(res)) == 0);
        int ret;
        {
            ktest_console_capture cap;
            ret = platform_device_add(pdev);
        }
        KEXPECT_EQ(ret, c.add_result, "%s", c.what);
        if (!ret) {
            // Compared with the device's own table and not with res, since the add helper made a
            // copy and the tree must point at that.
            KEXPECT(root.child == &pdev->resource[0], "%s: claimed under its own parent", c.what);
            platform_device_unregister(pdev);
        } else {
            // A failed add has undone its claims, so only the reference is left to drop.
            platform_device_put(pdev);
        }
        KEXPECT(root.child == nullptr, "%s: the claim left with the device", c.what);
        root.child = nullptr;   // never follow a stale entry into the next case
    }
    // The blocker is on this stack frame and must leave the port tree before the function returns.
    release_resource(&blocker);
}

namespace {
const struct platform_device_id ktest_ids[] = {
    { "ktest-other", 0 },
    { "ktest-plat", 42 },
    { "", 0 },
};
}

KTEST(platform, id_table_match_records_the_entry)
{
    // The driver's name differs from the device's on purpose, so the match can only come from the
    // table's second entry.
    struct platform_driver by_table = {};
    by_table.driver.name = "ktest-other";
    by_table.id_table = ktest_ids;
    struct platform_device *pdev = platform_device_alloc(NAME, 3);
    struct platform_device *named = platform_device_alloc("ktest-other", 4);
    KASSERT(pdev && named);

    KEXPECT(platform_match(&pdev->dev, &by_table.driver));
    KEXPECT(pdev->id_entry == &ktest_ids[1]);
    KEXPECT_EQ(pdev->id_entry->driver_data, 42u);

    struct platform_device *stranger = platform_device_alloc("ktest-none", 1);
    KEXPECT(!platform_match(&stranger->dev, &by_table.driver));

    struct platform_driver by_name = {};
    by_name.driver.name = "ktest-plat";
    KEXPECT(platform_match(&pdev->dev, &by_name.driver), "without a table, by name");
    // These devices were never added, so dropping the reference is all the cleanup they need.
    platform_device_put(pdev);
    platform_device_put(named);
    platform_device_put(stranger);
}

KTEST(platform, managed_resources_go_on_probe_failure_and_unbind)
{
    struct platform_driver drv = {};
    drv.probe = probe_tagging;
    drv.remove = remove_nothing;
    drv.driver.name = "ktest-devm";
    // Registered before any device exists, so each add below runs the probe at once.
    KASSERT(platform_driver_register(&drv) == 0);

    // A failing probe: everything it recorded is released, newest first.
    probe_result = -EIO;
    devm_n = 0;
    probes = 0;
    struct platform_device *bad = platform_device_alloc("ktest-devm", 1);
    // The add still returns 0: a failing probe leaves the device registered but without a driver.
    KASSERT(platform_device_add(bad) == 0);
    KEXPECT_EQ(probes, 1);
    KEXPECT(bad->dev.driver == nullptr);
    KEXPECT_EQ(devm_n, 3);
    KEXPECT(devm_log[0] == 3 && devm_log[1] == 2 && devm_log[2] == 1);

    // A bound device keeps them until it unbinds.
    probe_result = 0;
    devm_n = 0;
    struct platform_device *good = platform_device_alloc("ktest-devm", 2);
    KASSERT(platform_device_add(good) == 0);
    KEXPECT(good->dev.driver == &drv.driver);
    KEXPECT_EQ(devm_n, 0);
    // Only del, so that the log is checked after the unbind while the test still holds its
    // reference, which the put below drops.
    platform_device_del(good);
    KEXPECT_EQ(devm_n, 3);
    KEXPECT(devm_log[0] == 3 && devm_log[1] == 2 && devm_log[2] == 1);

    platform_device_put(good);
    platform_device_unregister(bad);
    // Comes last, as drv lives on this stack and must be off the bus before the function returns.
    platform_driver_unregister(&drv);
}

KTEST(platform, one_shot_probe_refuses_later_devices)
{
    struct platform_driver drv = {};
    drv.driver.name = "ktest-once";
    probe_result = 0;
    probes = 0;

    // No device yet: -ENODEV and the driver is gone again.
    KEXPECT_EQ(platform_driver_probe(&drv, probe_tagging), -ENODEV);

    struct platform_device *first = platform_device_alloc("ktest-once", 1);
    KASSERT(platform_device_add(first) == 0);
    // Passes in the driver that was refused above; platform_driver_probe sets the cleared probe
    // pointer anew, so it can register again.
    KEXPECT_EQ(platform_driver_probe(&drv, probe_tagging), 0);
    KEXPECT(first->dev.driver == &drv.driver);
    KEXPECT(drv.driver.suppress_bind_attrs, "no bind/unbind files");

    struct platform_device *late = platform_device_alloc("ktest-once", 2);
    KASSERT(platform_device_add(late) == 0);
    KEXPECT(late->dev.driver == nullptr, "a later device is refused");
    // A probe on another CPU that had picked the wrapper just before the
    // registration ended reaches it now.
    device_lock(&late->dev);
    // Imitates the driver core in the middle of a probe: platform_drv_probe finds its driver
    // through this pointer. It is cleared again below, so that the device is not taken for a bound
    // one.
    late->dev.driver = &drv.driver;
    KEXPECT_EQ(platform_drv_probe(&late->dev), -ENXIO);
    late->dev.driver = nullptr;
    device_unlock(&late->dev);
    // Only the first device ever reached probe_tagging; both attempts on the late one stopped
    // earlier.
    KEXPECT_EQ(probes, 1);

    platform_device_unregister(late);
    platform_device_unregister(first);
    platform_driver_unregister(&drv);
}

KTEST(platform, register_full_and_bundle)
{
    struct platform_device_info info = {};
    info.name = NAME;
    info.id = 9;
    int data = 1234;
    info.data = &data;
    info.size_data = sizeof(data);
    info.dma_mask = 0xffffffffULL;
    struct platform_device *pdev = platform_device_register_full(&info);
    KASSERT(!IS_ERR(pdev));
    KEXPECT(pdev->dev.dma_mask && *pdev->dev.dma_mask == 0xffffffffULL);
    KEXPECT_EQ(pdev->dev.coherent_dma_mask, 0xffffffffULL);
    KEXPECT(dev_get_platdata(&pdev->dev) != &data && *(int *)dev_get_platdata(&pdev->dev) == 1234,
            "the data is a copy");
    platform_device_unregister(pdev);

    struct platform_driver drv = {};
    drv.driver.name = "ktest-bundle";
    probes = 0;
    probe_result = 0;
    // With no resources and no data, this tests the pairing alone: the device takes the driver's
    // name and is bound by the time the call returns.
    struct platform_device *b = platform_create_bundle(&drv, probe_tagging, nullptr, 0, nullptr, 0);
    KASSERT(!IS_ERR(b));
    KEXPECT(!strcmp(dev_name(&b->dev), "ktest-bundle"));
    KEXPECT(b->dev.driver == &drv.driver);
    platform_device_unregister(b);
    platform_driver_unregister(&drv);
}

// A device registered with a DMA mask keeps nothing behind once it is gone.
// Counted in the cache a mask word would come from: a word per device left
// would grow it by the number of rounds, against a little noise from others.
KTEST(platform, register_full_leaves_nothing_of_its_mask)
{
    // A word left per device would add at least 256 objects, and the check below fails from 128
    // on, which leaves room for other users of the cache.
    constexpr int ROUNDS = 256;
    struct kmem_cache *words = kmalloc_slab(sizeof(u64), GFP_KERNEL);
    KASSERT(words);
    struct platform_device_info info = {};
    info.name = NAME;
    info.id = 11;
    info.dma_mask = 0xffffffULL;
    // Shrunk before both counts, so that they are taken in the same state.
    kmem_cache_shrink(words);
    long before = (long)slab_objects_in_use(words);
    for (int i = 0; i < ROUNDS; i++) {
        struct platform_device *pdev = platform_device_register_full(&info);
        KASSERT(!IS_ERR(pdev));
        KASSERT(*pdev->dev.dma_mask == 0xffffffULL);
        platform_device_unregister(pdev);
    }
    kmem_cache_shrink(words);
    long grown = (long)slab_objects_in_use(words) - before;
    KEXPECT(grown < ROUNDS / 2, "%ld more objects of %s after %d devices", grown, words->name, ROUNDS);
}
