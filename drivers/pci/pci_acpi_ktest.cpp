// PCI functions with ACPI companions: crafted functions of a fake domain
// bound to objects of a loaded table, powered through _PSx, woken through
// the wake notification, and the I/O APIC driver's probe against _GSB.
#include <tovra/ktest.h>
#include <acpi/acpi_bus.h>
#include <tovra/ioport.h>
#include <tovra/pci.h>
#include <tovra/pci_acpi.h>
#include <tovra/pm_wakeup.h>
#include "../acpi/ktest_aml.h"
#include "../acpi/ktest_acpi.h"
#include "fake_domain_ktest.h"

extern "C" int ioapic_probe(struct pci_dev *dev, const struct pci_device_id *id);

namespace {

// \PGPS: the last _PSx run. \PGP0 has _PS0, _PS3 and _PRW, \PGP1 _PS0,
// _PS3 and _EJ0, \PGIO a _GSB and \PGI1 none. PGNT(code) notifies \PGP0.
alignas(4) u8 fixture_table[1024];

void store_ps(ktest_aml_writer &w, const char *method, u32 v)
{
    u32 m = w.method(method, 0);
    w.put(0x70);    // Store(v, \PGPS)
    w.integer(v);
    w.name("\\PGPS");
    w.close(m);
}

void powered_device(ktest_aml_writer &w, const char *name, bool ejectable)
{
    u32 at = w.device(name);
    if (!ejectable) {
        // Name(_PRW, Package(2) {0x0E, 3}): a GPE no other suite uses.
        w.put(0x08);
        w.name("_PRW");
        w.put(0x12);
        u32 prw = w.open();
        w.bytes(2, 0x0A, 0x0E, 0x0A, 0x03);
        w.close(prw);
    }
    store_ps(w, "_PS0", 0);
    store_ps(w, "_PS3", 3);
    if (ejectable) {
        u32 m = w.method("_EJ0", 1);
        w.close(m);
    }
    w.close(at);
}

struct acpi_table_header *build_fixture()
{
    ktest_aml_writer w = ktest_aml_begin(fixture_table, sizeof(fixture_table));
    w.name_int("PGPS", 0xff);
    powered_device(w, "PGP0", false);
    powered_device(w, "PGP1", true);
    u32 at = w.device("PGIO");
    w.name_int("_GSB", 0x18);
    w.close(at);
    at = w.device("PGI1");
    w.name_int("_UID", 1);
    w.close(at);
    u32 m = w.method("PGNT", 1);
    w.put(0x86);    // Notify(\PGP0, Arg0)
    w.name("\\PGP0");
    w.put(0x68);
    w.close(m);
    if (!w.fits())
        return nullptr;
    ktest_aml_finish(w, "PGPCIPM");
    return (struct acpi_table_header *)fixture_table;
}

// Loads and scans the table once per boot: 0 or what failed.
int fixture()
{
    static int state = 1;
    static const char *const scanned[] = {"\\PGP0", "\\PGP1", "\\PGIO", "\\PGI1"};
    if (state == 1)
        state = ktest_acpi_load_and_scan(build_fixture(), scanned);
    return state;
}

u64 last_ps()
{
    unsigned long long v = 0;
    acpi_evaluate_integer(nullptr, "\\PGPS", nullptr, &v);
    return v;
}

// PM capability at 0x40: version 3, PME# from D3hot if asked.
void add_pm(struct fake_fn *f, bool pme)
{
    add_cap(f, 0x40, PCI_CAP_ID_PM, 0);
    put16(&f->cfg[0x40 + PCI_PM_PMC], (u16)(3 | (pme ? 0x4000 : 0)));
}

u16 pmcsr(const struct fake_fn *f)
{
    return (u16)(f->cfg[0x40 + PCI_PM_CTRL] | f->cfg[0x40 + PCI_PM_CTRL + 1] << 8);
}

// The command register's bits as ever written, for the probe's trail.
u16 cmd_ever;
int cmd_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    if (where == PCI_COMMAND)
        cmd_ever |= (u16)val;
    return fake_write(bus, devfn, where, size, val);
}
struct pci_ops cmd_ops = {
    .read = fake_read,
    .write = cmd_write,
};

// Slots 1-3: functions with the PM capability (slot 3 with PME# from
// D3hot); slot 4 an I/O APIC with a 4 KiB BAR 0. Companions bound by the
// cases are unbound again before the domain goes.
struct acpi_domain {
    struct pci_bus *bus = nullptr;
    struct fake_fn *fn[5] = {};
    struct pci_dev *dev[5] = {};

    bool setup()
    {
        if (!new_domain())
            return false;
        for (u8 s = 1; s <= 3; s++) {
            fn[s] = add_fn(0, s, 0, 0x1111, (u16)(0x7000 + s), 0xff0000, 0);
            add_pm(fn[s], s == 3);
        }
        fn[4] = add_fn(0, 4, 0, 0x1111, 0x7004, 0x080010, 0);
        set_bar(fn[4], 0, PCI_BASE_ADDRESS_SPACE_MEMORY, 0x1000, 0x80001000);
        bus = scan_fake_domain();
        if (!bus)
            return false;
        for (int s = 1; s <= 4; s++)
            if (!(dev[s] = fake_dev(0, s, 0)))
                return false;
        // Found in an unknown state: in D0 before the cases move them.
        for (int s = 1; s <= 3; s++)
            pci_set_power_state(dev[s], PCI_D0);
        return !pci_claim_resource(dev[4], 0);
    }

    bool bind(int s, const char *path)
    {
        struct acpi_device *adev = adev_of(path);
        return adev && !acpi_bind_one(&dev[s]->dev, adev);
    }

    ~acpi_domain()
    {
        for (struct pci_dev *d : dev) {
            if (d) {
                acpi_unbind_one(&d->dev);
                pci_dev_put(d);
            }
        }
        if (bus) {
            bus->ops = &fake_ops;
            remove_fake_domain(bus);
        }
        vfree(fd);
        fd = nullptr;
    }
};

}  // namespace

KTEST(pci_acpi, power_through_the_companion)
{
    KASSERT(fixture() == 0);
    acpi_domain d;
    KASSERT(d.setup());
    KASSERT(d.bind(1, "\\PGP0") && d.bind(2, "\\PGP1"));
    struct acpi_device *adev = ACPI_COMPANION(&d.dev[1]->dev);
    KEXPECT(acpi_pci_power_manageable(d.dev[1]));
    KEXPECT(!acpi_pci_power_manageable(d.dev[3]));
    KEXPECT_EQ(acpi_pci_set_power_state(d.dev[3], PCI_D3hot), -ENODEV);

    // PCI D3hot asks ACPI for D3cold; ACPI states come back one to one.
    struct {
        pci_power_t pci;
        int acpi;
        u64 ps;
    } cases[] = {{PCI_D3hot, ACPI_STATE_D3_COLD, 3}, {PCI_D0, ACPI_STATE_D0, 0},
                 {PCI_D3cold, ACPI_STATE_D3_COLD, 3}, {PCI_D0, ACPI_STATE_D0, 0}};
    for (const auto &c : cases) {
        KEXPECT_EQ(acpi_pci_set_power_state(d.dev[1], c.pci), 0, "D%d", c.pci);
        KEXPECT_EQ(adev->power.state, c.acpi, "D%d", c.pci);
        KEXPECT_EQ(last_ps(), c.ps, "D%d", c.pci);
    }
    KEXPECT_EQ(acpi_pci_set_power_state(d.dev[1], PCI_UNKNOWN), -EINVAL);
    KEXPECT_EQ(acpi_pci_choose_state(d.dev[1]), PCI_D3cold);
    d.dev[1]->no_d3cold = 1;
    KEXPECT_EQ(acpi_pci_choose_state(d.dev[1]), PCI_D0);
    d.dev[1]->no_d3cold = 0;

    // Through the core: the platform takes D3cold after the native D3hot,
    // and D0 before the native step back.
    KEXPECT_EQ(pci_target_state(d.dev[1]), PCI_D3cold);
    KEXPECT_EQ(pci_set_power_state(d.dev[1], PCI_D3cold), 0);
    KEXPECT_EQ(d.dev[1]->current_state, PCI_D3cold);
    KEXPECT_EQ(pmcsr(d.fn[1]) & PCI_PM_CTRL_STATE_MASK, PCI_D3hot);
    KEXPECT_EQ(last_ps(), 3);
    KEXPECT_EQ(pci_set_power_state(d.dev[1], PCI_D0), 0);
    KEXPECT_EQ(d.dev[1]->current_state, PCI_D0);
    KEXPECT_EQ(last_ps(), 0);

    // An ejectable companion is left alone; the native path still works.
    KEXPECT(acpi_pci_power_manageable(d.dev[2]));
    KEXPECT_EQ(acpi_pci_set_power_state(d.dev[2], PCI_D3hot), -ENODEV);
    KEXPECT_EQ(last_ps(), 0);
    KEXPECT_EQ(pci_set_power_state(d.dev[2], PCI_D3hot), 0);
    KEXPECT_EQ(d.dev[2]->current_state, PCI_D3hot);
    KEXPECT_EQ(last_ps(), 0);
    KEXPECT_EQ(pci_set_power_state(d.dev[2], PCI_D0), 0);

    // A table without sleep_wake is refused and the ACPI one stays.
    struct pci_platform_pm_ops partial = {
        .is_manageable = acpi_pci_power_manageable,
        .set_state = acpi_pci_set_power_state,
        .choose_state = acpi_pci_choose_state,
    };
    KEXPECT_EQ(pci_set_platform_pm(&partial), -EINVAL);
    KEXPECT_EQ(pci_target_state(d.dev[1]), PCI_D3cold);
}

KTEST(pci_acpi, wake_notifications)
{
    KASSERT(fixture() == 0);
    acpi_domain d;
    KASSERT(d.setup());
    struct pci_dev *dev = d.dev[3];
    struct fake_fn *f = d.fn[3];
    const u16 armed = PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE | PCI_D3hot;
    KASSERT(dev->pme_support && dev->pme_poll);

    // Other codes and a missing context change nothing.
    put16(&f->cfg[0x40 + PCI_PM_CTRL], armed);
    pci_acpi_wake_dev(nullptr, ACPI_NOTIFY_DEVICE_CHECK, dev);
    pci_acpi_wake_dev(nullptr, ACPI_NOTIFY_DEVICE_WAKE, nullptr);
    KEXPECT(dev->pme_poll);
    KEXPECT_EQ(pmcsr(f), armed);

    // Without power the function is not read or written.
    dev->current_state = PCI_D3cold;
    pci_acpi_wake_dev(nullptr, ACPI_NOTIFY_DEVICE_WAKE, dev);
    KEXPECT(!dev->pme_poll);
    KEXPECT_EQ(pmcsr(f), armed);

    // With power its event is taken: PME_En goes off with the status.
    dev->current_state = PCI_D3hot;
    dev->pme_poll = 1;
    pci_acpi_wake_dev(nullptr, ACPI_NOTIFY_DEVICE_WAKE, dev);
    KEXPECT(!dev->pme_poll);
    KEXPECT_EQ(pmcsr(f) & PCI_PM_CTRL_PME_ENABLE, 0);

    // A root bus's notification reaches every function below it.
    dev->pme_poll = 1;
    put16(&f->cfg[0x40 + PCI_PM_CTRL], armed);
    pci_acpi_wake_bus(nullptr, ACPI_NOTIFY_DEVICE_WAKE, d.bus);
    KEXPECT(!dev->pme_poll);
    KEXPECT_EQ(pmcsr(f) & PCI_PM_CTRL_PME_ENABLE, 0);

    // Its own PME# made the function capable of waking the system when it
    // was found; from here on only the companion decides.
    KEXPECT(device_can_wakeup(&dev->dev));
    device_set_wakeup_capable(&dev->dev, false);

    // Bound to an object without wake-up data, the notifier is there but
    // the function cannot wake the system.
    KASSERT(d.bind(3, "\\PGP1"));
    pci_acpi_setup(&dev->dev);
    KEXPECT(ACPI_COMPANION(&dev->dev)->wakeup.flags.notifier_present);
    KEXPECT(!device_can_wakeup(&dev->dev));
    pci_acpi_cleanup(&dev->dev);
    KEXPECT(!ACPI_COMPANION(&dev->dev)->wakeup.flags.notifier_present);
    acpi_unbind_one(&dev->dev);

    // Bound to one with _PRW, the function can wake the system and gets
    // the companion's notifications: AML's Notify reaches the handler.
    KASSERT(d.bind(3, "\\PGP0"));
    struct acpi_device *adev = ACPI_COMPANION(&dev->dev);
    KASSERT(adev->wakeup.flags.valid);
    pci_acpi_setup(&dev->dev);
    KEXPECT(adev->wakeup.flags.notifier_present);
    KEXPECT(device_can_wakeup(&dev->dev));
    dev->pme_poll = 1;
    put16(&f->cfg[0x40 + PCI_PM_CTRL], armed);
    union acpi_object arg;
    arg.integer.type = ACPI_TYPE_INTEGER;
    arg.integer.value = ACPI_NOTIFY_DEVICE_WAKE;
    struct acpi_object_list args = {1, &arg};
    KEXPECT_EQ(acpi_evaluate_object(nullptr, "\\PGNT", &args, nullptr), AE_OK);
    acpi_os_wait_events_complete();
    KEXPECT(!dev->pme_poll);
    KEXPECT_EQ(pmcsr(f) & PCI_PM_CTRL_PME_ENABLE, 0);
    pci_acpi_cleanup(&dev->dev);
    KEXPECT(!adev->wakeup.flags.notifier_present);
    KEXPECT(!device_can_wakeup(&dev->dev));
    dev->pme_poll = 1;
    acpi_evaluate_object(nullptr, "\\PGNT", &args, nullptr);
    acpi_os_wait_events_complete();
    KEXPECT(dev->pme_poll);
}

KTEST(pci_acpi, ioapic_functions_need_gsb_and_registration)
{
    KASSERT(fixture() == 0);
    KEXPECT(driver_find("ioapic", &pci_bus_type));
    acpi_domain d;
    KASSERT(d.setup());
    struct pci_dev *dev = d.dev[4];
    struct resource *bar = &dev->resource[0];
    KASSERT(bar->flags & IORESOURCE_MEM);
    // Found without a companion: the driver's probe refused it.
    KEXPECT(!dev->dev.driver && !pci_is_enabled(dev));
    d.bus->ops = &cmd_ops;

    cmd_ever = 0;
    KASSERT(d.bind(4, "\\PGI1"));
    KEXPECT_EQ(ioapic_probe(dev, nullptr), -EINVAL);
    KEXPECT(!pci_is_enabled(dev) && !cmd_ever);
    acpi_unbind_one(&dev->dev);

    // With _GSB the function is enabled as bus master and its BAR claimed,
    // then the architecture refuses the I/O APIC: everything undone.
    KASSERT(d.bind(4, "\\PGIO"));
    KEXPECT_EQ(ioapic_probe(dev, nullptr), -ENODEV);
    KEXPECT_EQ(cmd_ever & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER),
               PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    KEXPECT(!pci_is_enabled(dev));
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KEXPECT_EQ(cmd & PCI_COMMAND_MASTER, 0);
    KEXPECT(!bar->child, "BAR 0 still claimed");
}
