// ISA bus: only the candidates the driver's match accepts stay, a driver
// without match takes all, and one that refuses all is unregistered.
#include <tovra/ktest.h>
#include <tovra/isa.h>
#include <tovra/string.h>

namespace {

// Registers three drivers in turn and checks which candidates end up bound, under what name, and
// that a driver with no accepted candidate is gone again. The callbacks run inside
// isa_register_driver, so these shared variables must be set before each call.
unsigned int accept_only;
int probed_mask;

int match_one(struct device *dev, unsigned int id)
{
    return id == accept_only;
}

int probe_note(struct device *dev, unsigned int id)
{
    probed_mask |= 1 << id;
    return 0;
}

struct count {
    struct device_driver *drv;
    int n;
    char name[32];
};

int count_one(struct device *dev, void *data)
{
    auto *c = (struct count *)data;
    // Other drivers' devices may sit on the same bus, so only those bound to this driver count;
    // the first one's name is kept.
    if (dev->driver == c->drv) {
        if (c->n++ == 0)
            strlcpy(c->name, dev_name(dev), sizeof(c->name));
    }
    return 0;
}

int bound_devices(struct isa_driver *drv, char *name = nullptr)
{
    struct count c = { &drv->driver, 0, "" };
    bus_for_each_dev(&isa_bus_type, nullptr, &c, count_one);
    // A caller's buffer must hold 32 bytes, the size of count's own; it gets an empty string when
    // nothing is bound.
    if (name)
        strlcpy(name, c.name, 32);
    return c.n;
}

} // namespace

KTEST(isa, match_decides_which_candidates_stay)
{
    struct isa_driver drv = {};
    drv.match = match_one;
    drv.probe = probe_note;
    drv.driver.name = "ktest-isa";
    accept_only = 1;
    probed_mask = 0;
    KASSERT(isa_register_driver(&drv, 3) == 0);
    char name[32];
    KEXPECT_EQ(bound_devices(&drv, name), 1);
    KEXPECT(!strcmp(name, "ktest-isa.1"), "%s", name);
    // Ids 0 and 2 are refused before probe, so only bit 1 is set.
    KEXPECT_EQ(probed_mask, 1 << 1);
    isa_unregister_driver(&drv);
    KEXPECT_EQ(bound_devices(&drv), 0);

    struct isa_driver all = {};
    all.probe = probe_note;
    all.driver.name = "ktest-isa-all";
    probed_mask = 0;
    KASSERT(isa_register_driver(&all, 3) == 0);
    KEXPECT_EQ(bound_devices(&all), 3, "no match: every candidate");
    // Ids 0, 1 and 2 give 1 + 2 + 4.
    KEXPECT_EQ(probed_mask, 7);
    isa_unregister_driver(&all);

    struct isa_driver none = {};
    none.match = match_one;
    none.driver.name = "ktest-isa-none";
    // Only ids 0 and 1 are offered, so 99 matches neither.
    accept_only = 99;
    KEXPECT_EQ(isa_register_driver(&none, 2), -ENODEV);
    KEXPECT(driver_find("ktest-isa-none", &isa_bus_type) == nullptr, "unregistered again");
}
