// The port driver on the machine's PCI Express ports and on crafted ones:
// which service devices each port gets under each "pcie_ports=" mode, the
// vectors they share, service drivers binding by service and port type,
// the port's error and power callbacks fanned out to them, and a port
// whose capabilities promise what it cannot deliver.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/msi.h>
#include <tovra/pci.h>
#include <tovra/pci_acpi.h>
#include <tovra/string.h>
#include "../fake_domain_ktest.h"
#include "../pci_ktest.h"
#include "portdrv.h"

extern "C" struct pcie_port_service_driver hpdriver_portdrv;

namespace {

constexpr const char *MNT = "/ktpcieport";

// The native hot-plug driver holds the hot-plug services; the cases that
// bind their own drivers to them send it away meanwhile.
struct pciehp_away {
    const bool registered = hpdriver_portdrv.driver.bus != nullptr;
    pciehp_away()
    {
        if (registered)
            pcie_port_service_unregister(&hpdriver_portdrv);
    }
    ~pciehp_away()
    {
        if (registered && pcie_port_service_register(&hpdriver_portdrv))
            printk(KERN_ERR "pcie_port: pciehp did not come back\n");
    }
};

bool is_port(struct pci_dev *dev)
{
    if (!pci_is_pcie(dev))
        return false;
    int t = pci_pcie_type(dev);
    return t == PCI_EXP_TYPE_ROOT_PORT || t == PCI_EXP_TYPE_UPSTREAM ||
           t == PCI_EXP_TYPE_DOWNSTREAM;
}

bool bound_to_port_driver(struct pci_dev *dev)
{
    return dev->driver && !strcmp(dev->driver->name, "pcieport");
}

// The services a port should get, read from its registers apart from the
// driver's own walk.
int expected_services(struct pci_dev *dev)
{
    if (pcie_ports_disabled)
        return 0;
    int allowed = PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC;
    if (pci_aer_available())
        allowed |= PCIE_PORT_SERVICE_AER;
    if (pcie_ports_auto && !acpi_pci_disabled) {
        struct pci_bus *b = dev->bus;
        while (b->parent)
            b = b->parent;
        struct acpi_device *adev = b->bridge ? ACPI_COMPANION(b->bridge) : nullptr;
        struct acpi_pci_root *root = adev ? acpi_pci_find_root(adev->handle) : nullptr;
        if (!root)
            return 0;
        u32 granted = root->osc_control_set;
        allowed = PCIE_PORT_SERVICE_VC;
        if (granted & OSC_PCI_EXPRESS_NATIVE_HP_CONTROL)
            allowed |= PCIE_PORT_SERVICE_HP;
        if (granted & OSC_PCI_EXPRESS_PME_CONTROL)
            allowed |= PCIE_PORT_SERVICE_PME;
        if (granted & OSC_PCI_EXPRESS_AER_CONTROL)
            allowed |= PCIE_PORT_SERVICE_AER;
    }
    int services = 0;
    u16 flags = 0;
    u32 sltcap = 0;
    pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_FLAGS, &flags);
    pci_read_config_dword(dev, dev->pcie_cap + PCI_EXP_SLTCAP, &sltcap);
    if ((flags & PCI_EXP_FLAGS_SLOT) && (sltcap & PCI_EXP_SLTCAP_HPC))
        services |= PCIE_PORT_SERVICE_HP & allowed;
    if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR))
        services |= PCIE_PORT_SERVICE_AER & allowed;
    if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VC))
        services |= PCIE_PORT_SERVICE_VC;
    if (pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT)
        services |= PCIE_PORT_SERVICE_PME & allowed;
    return services;
}

// Whether PME or hot-plug keep the port to its legacy interrupt.
bool legacy_only(int services)
{
    return ((services & PCIE_PORT_SERVICE_HP) && pciehp_msi_disabled) ||
           ((services & PCIE_PORT_SERVICE_PME) && pcie_pme_msi_disabled);
}

struct child_list {
    struct pcie_device *dev[8];
    int nr;
};

int collect_child(struct device *dev, void *data)
{
    auto *l = (child_list *)data;
    if (dev->bus == &pcie_port_bus_type && l->nr < 8)
        l->dev[l->nr++] = to_pcie_device(dev);
    return 0;
}

child_list services_of(struct pci_dev *port)
{
    child_list l{};
    device_for_each_child(&port->dev, &l, collect_child);
    return l;
}

struct pcie_device *service_of(struct pci_dev *port, u32 service)
{
    child_list l = services_of(port);
    for (int i = 0; i < l.nr; i++) {
        if (l.dev[i]->service == service)
            return l.dev[i];
    }
    return nullptr;
}

bool sysfs_has(const char *name)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/bus/pci_express/devices/%s", MNT, name);
    struct file *f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return false;
    filp_close(f, nullptr);
    return true;
}

KTEST(pcie_port, ports_get_one_device_per_service)
{
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    struct pci_dev *dev = nullptr;
    int ports = 0, all = 0;
    for_each_pci_dev(dev) {
        if (!is_port(dev) || pci_domain_nr(dev->bus) == FAKE_DOMAIN)
            continue;
        ports++;
        int want = expected_services(dev);
        // Without a vector only VC stays; with nothing left the port is
        // given up (QEMU's downstream ports have no legacy interrupt).
        const bool no_vector = legacy_only(want) && !dev->irq;
        const bool bound = !(no_vector && !(want & PCIE_PORT_SERVICE_VC) && want);
        if (no_vector)
            want &= PCIE_PORT_SERVICE_VC;
        KEXPECT_EQ(bound_to_port_driver(dev), bound, "%s", pci_name(dev));
        child_list l = services_of(dev);
        int got = 0;
        for (int i = 0; i < l.nr; i++) {
            struct pcie_device *s = l.dev[i];
            got |= (int)s->service;
            KEXPECT_EQ(s->port, dev);
            char name[48];
            snprintf(name, sizeof(name), "%s:pcie%02x", pci_name(dev),
                     (pci_pcie_type(dev) - PCI_EXP_TYPE_ROOT_PORT) << 4 | (int)s->service);
            KEXPECT(!strcmp(dev_name(&s->device), name), "%s", dev_name(&s->device));
            KEXPECT(sysfs_has(name), "%s", name);
            // One vector for PME, AER and hot-plug: the port's MSI or its
            // legacy interrupt; VC needs none.
            if (s->service == PCIE_PORT_SERVICE_VC)
                KEXPECT_EQ(s->irq, -1);
            else if (!dev->msix_enabled)
                KEXPECT_EQ(s->irq, (int)dev->irq, "%s", name);
        }
        KEXPECT_EQ(got, want, "%s", pci_name(dev));
        all |= got;
        KEXPECT_EQ(l.nr, __builtin_popcount((unsigned int)want), "%s", pci_name(dev));
        // QEMU's ports offer MSI: with services, the port uses it unless
        // PME or hot-plug must not ("pcie_hp=nomsi", the firmware table).
        if ((want & ~PCIE_PORT_SERVICE_VC) && !legacy_only(want))
            KEXPECT(dev->msi_enabled || dev->msix_enabled, "%s", pci_name(dev));
        else
            KEXPECT(!dev->msi_enabled && !dev->msix_enabled, "%s", pci_name(dev));
    }
    // The boots with ports say so (the all-suites boot has none).
    if (!ktest_booted_with("pcie_port_ktest_ports") && !ktest_booted_with("pci_ktest_q35"))
        return;
    KEXPECT(ports > 0);
    // QEMU's ports: PME and hot-plug on the root ports, AER with MSI.
    if (!pcie_ports_disabled && !pcie_ports_auto)
        KEXPECT_EQ(all & (PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP),
                   PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP);
}

// ---- service drivers ----

struct probe_log {
    int probes, removes, suspends, resumes;
    struct pcie_device *last;
};

probe_log hp_log, dn_log;

int hp_probe(struct pcie_device *dev)
{
    hp_log.probes++;
    hp_log.last = dev;
    set_service_data(dev, &hp_log);
    return 0;
}
void hp_remove(struct pcie_device *dev)
{
    if (get_service_data(dev) == &hp_log)
        hp_log.removes++;
}
int hp_suspend(struct pcie_device *) { hp_log.suspends++; return 0; }
int hp_resume(struct pcie_device *) { hp_log.resumes++; return 0; }
int dn_probe(struct pcie_device *dev)
{
    dn_log.probes++;
    return pci_pcie_type(dev->port) == PCI_EXP_TYPE_DOWNSTREAM ? 0 : -EINVAL;
}
void dn_remove(struct pcie_device *) { dn_log.removes++; }

struct pcie_port_service_driver hp_driver = {
    .name = "ktest_hp_root",
    .probe = hp_probe,
    .remove = hp_remove,
    .suspend = hp_suspend,
    .resume = hp_resume,
    .port_type = PCI_EXP_TYPE_ROOT_PORT,
    .service = PCIE_PORT_SERVICE_HP,
};

struct pcie_port_service_driver dn_driver = {
    .name = "ktest_hp_down",
    .probe = dn_probe,
    .remove = dn_remove,
    .port_type = PCI_EXP_TYPE_DOWNSTREAM,
    .service = PCIE_PORT_SERVICE_HP,
};

// How many of the machine's ports of a type (or any, -1) have a service.
int ports_with(int type, u32 service)
{
    struct pci_dev *dev = nullptr;
    int n = 0;
    for_each_pci_dev(dev) {
        if (is_port(dev) && (type < 0 || pci_pcie_type(dev) == type) && service_of(dev, service))
            n++;
    }
    return n;
}

KTEST(pcie_port, service_drivers_bind_by_service_and_port_type)
{
    if (pcie_ports_disabled) {
        KEXPECT_EQ(pcie_port_service_register(&hp_driver), -ENODEV);
        return;
    }
    pciehp_away away;
    hp_log = {};
    dn_log = {};
    KASSERT(!pcie_port_service_register(&hp_driver));
    KASSERT(!pcie_port_service_register(&dn_driver));
    const int roots = ports_with(PCI_EXP_TYPE_ROOT_PORT, PCIE_PORT_SERVICE_HP);
    const int downs = ports_with(PCI_EXP_TYPE_DOWNSTREAM, PCIE_PORT_SERVICE_HP);
    KEXPECT_EQ(hp_log.probes, roots);
    KEXPECT_EQ(dn_log.probes, downs);
    if (hp_log.last) {
        KEXPECT_EQ(pci_pcie_type(hp_log.last->port), PCI_EXP_TYPE_ROOT_PORT);
        KEXPECT_EQ(hp_log.last->service, (u32)PCIE_PORT_SERVICE_HP);
        KEXPECT_EQ(hp_log.last->device.driver, &hp_driver.driver);
    }

    // The port's power callbacks reach the bound services.
    if (hp_log.last) {
        struct pci_dev *port = hp_log.last->port;
        const struct dev_pm_ops *pm = port->dev.driver->pm;
        KASSERT(pm && pm->suspend && pm->resume);
        KEXPECT_EQ(pm->suspend(&port->dev), 0);
        KEXPECT_EQ(pm->resume(&port->dev), 0);
        KEXPECT_EQ(hp_log.suspends, 1);
        KEXPECT_EQ(hp_log.resumes, 1);
    }

    pcie_port_service_unregister(&dn_driver);
    pcie_port_service_unregister(&hp_driver);
    KEXPECT_EQ(hp_log.removes, roots);
    KEXPECT_EQ(dn_log.removes, downs);
}

// A driver without remove still gives back the reference its binding took.
int bare_probe(struct pcie_device *) { return 0; }
struct pcie_port_service_driver bare_driver = {
    .name = "ktest_bare",
    .probe = bare_probe,
    .port_type = PCIE_ANY_PORT,
    .service = PCIE_PORT_SERVICE_HP,
};

KTEST(pcie_port, binding_reference_goes_with_the_driver)
{
    struct pcie_device *s = nullptr;
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (is_port(dev) && (s = service_of(dev, PCIE_PORT_SERVICE_HP))) {
            pci_dev_put(dev);
            break;
        }
    }
    if (!s)
        return;
    pciehp_away away;
    const unsigned int before = kref_read(&s->device.kobj.kref);
    KASSERT(!pcie_port_service_register(&bare_driver));
    KEXPECT_EQ(s->device.driver, &bare_driver.driver);
    KEXPECT_EQ(kref_read(&s->device.kobj.kref), before + 1);
    pcie_port_service_unregister(&bare_driver);
    KEXPECT_EQ(kref_read(&s->device.kobj.kref), before);
}

// ---- error recovery ----

pci_ers_result_t pme_answer, aer_answer;
int err_resumes;

pci_ers_result_t pme_detected(struct pci_dev *, pci_channel_state_t) { return pme_answer; }
pci_ers_result_t aer_detected(struct pci_dev *, pci_channel_state_t) { return aer_answer; }
pci_ers_result_t pme_mmio(struct pci_dev *) { return pme_answer; }
pci_ers_result_t aer_mmio(struct pci_dev *) { return aer_answer; }
void count_resume(struct pci_dev *) { err_resumes++; }

const struct pci_error_handlers pme_eh = {
    .error_detected = pme_detected,
    .mmio_enabled = pme_mmio,
    .slot_reset = pme_mmio,
    .resume = count_resume,
};
const struct pci_error_handlers aer_eh = {
    .error_detected = aer_detected,
    .mmio_enabled = aer_mmio,
    .slot_reset = aer_mmio,
    .resume = count_resume,
};
int any_probe(struct pcie_device *) { return 0; }
struct pcie_port_service_driver pme_err_driver = {
    .name = "ktest_pme_err",
    .probe = any_probe,
    .err_handler = &pme_eh,
    .port_type = PCIE_ANY_PORT,
    .service = PCIE_PORT_SERVICE_PME,
};
struct pcie_port_service_driver aer_err_driver = {
    .name = "ktest_aer_err",
    .probe = any_probe,
    .err_handler = &aer_eh,
    .port_type = PCIE_ANY_PORT,
    .service = PCIE_PORT_SERVICE_AER,
};

struct detect_caller {
    struct pci_dev *port;
    pci_ers_result_t result;
    atomic_t done;
};

int call_error_detected(void *arg)
{
    auto *c = (struct detect_caller *)arg;
    c->result = c->port->driver->err_handler->error_detected(c->port, pci_channel_io_normal);
    atomic_set(&c->done, 1);
    return locking_ktest::wait_for_stop();
}

KTEST(pcie_port, error_answers_of_services_merge)
{
    struct pci_dev *port = nullptr;
    for_each_pci_dev(port) {
        if (is_port(port) && service_of(port, PCIE_PORT_SERVICE_PME) &&
            service_of(port, PCIE_PORT_SERVICE_AER)) {
            pci_dev_put(port);
            break;
        }
    }
    if (!port)
        return;
    // The services' own drivers step aside for the test's, and come back.
    struct pcie_device *own[] = {service_of(port, PCIE_PORT_SERVICE_PME),
                                 service_of(port, PCIE_PORT_SERVICE_AER)};
    for (struct pcie_device *s : own)
        device_release_driver(&s->device);
    KASSERT(!pcie_port_service_register(&pme_err_driver));
    KASSERT(!pcie_port_service_register(&aer_err_driver));
    const struct pci_error_handlers *eh = port->driver->err_handler;
    KASSERT(eh);
    constexpr pci_ers_result_t NONE = PCI_ERS_RESULT_NONE, CAN = PCI_ERS_RESULT_CAN_RECOVER,
                               RESET = PCI_ERS_RESULT_NEED_RESET,
                               DISC = PCI_ERS_RESULT_DISCONNECT, REC = PCI_ERS_RESULT_RECOVERED,
                               NOAER = PCI_ERS_RESULT_NO_AER_DRIVER;
    struct {
        pci_ers_result_t pme, aer, detected, mmio;
    } cases[] = {
        {DISC, RESET, RESET, RESET},
        {RESET, DISC, RESET, RESET},
        {NONE, NONE, CAN, REC},
        {NONE, DISC, DISC, DISC},
        {DISC, NONE, DISC, DISC},
        {NOAER, CAN, NOAER, NOAER},
        {CAN, NOAER, NOAER, NOAER},
        {REC, CAN, CAN, CAN},
        {DISC, REC, DISC, DISC},
        {RESET, REC, RESET, RESET},
    };
    for (const auto &c : cases) {
        pme_answer = c.pme;
        aer_answer = c.aer;
        KEXPECT_EQ(eh->error_detected(port, pci_channel_io_normal), c.detected, "%u %u", c.pme,
                   c.aer);
        KEXPECT_EQ(eh->mmio_enabled(port), c.mmio, "%u %u", c.pme, c.aer);
        KEXPECT_EQ(eh->slot_reset(port), c.mmio, "%u %u", c.pme, c.aer);
    }
    err_resumes = 0;
    eh->resume(port);
    KEXPECT_EQ(err_resumes, 2);

    // A service whose device lock is held (its driver being unbound) is
    // asked only once the lock is free.
    {
        struct device *svc = &own[1]->device;
        detect_caller c = {port, PCI_ERS_RESULT_NONE, ATOMIC_INIT(0)};
        pme_answer = PCI_ERS_RESULT_NONE;
        aer_answer = PCI_ERS_RESULT_NEED_RESET;
        device_lock(svc);
        struct task_struct *t = kthread_run(call_error_detected, &c, "ktest_port_err");
        KASSERT(!IS_ERR(t));
        locking_ktest::wait_until_blocked_on_or_done(t, &svc->mutex.lock, &c.done);
        KEXPECT(!atomic_read(&c.done), "the service was asked while its lock was held");
        device_unlock(svc);
        kthread_stop(t);
        KEXPECT_EQ(c.result, PCI_ERS_RESULT_NEED_RESET);
    }

    // After a fatal error the port's saved configuration comes back and it
    // reports errors again before its services are asked.
    constexpr u16 reporting = PCI_EXP_DEVCTL_CERE | PCI_EXP_DEVCTL_NFERE | PCI_EXP_DEVCTL_FERE |
                              PCI_EXP_DEVCTL_URRE;
    u16 cmd = 0, devctl = 0;
    pci_read_config_word(port, PCI_COMMAND, &cmd);
    pci_write_config_word(port, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
    pcie_capability_clear_and_set_word(port, PCI_EXP_DEVCTL, reporting, 0);
    pme_answer = aer_answer = PCI_ERS_RESULT_NONE;
    port->error_state = pci_channel_io_frozen;
    KEXPECT_EQ(eh->slot_reset(port), PCI_ERS_RESULT_RECOVERED);
    port->error_state = pci_channel_io_normal;
    pcie_capability_read_word(port, PCI_EXP_DEVCTL, &devctl);
    KEXPECT_EQ(devctl & reporting, reporting);
    u16 after = 0;
    pci_read_config_word(port, PCI_COMMAND, &after);
    KEXPECT(after & PCI_COMMAND_MASTER);
    // The recovery enabled the port once more.
    pci_disable_device(port);
    pcie_capability_clear_and_set_word(port, PCI_EXP_DEVCTL, reporting, 0);
    pcie_port_service_unregister(&aer_err_driver);
    pcie_port_service_unregister(&pme_err_driver);
    for (struct pcie_device *s : own)
        KEXPECT(device_attach(&s->device) >= 0);
}

// A port may go to D3cold only when all below it may, and waits as long
// as the slowest of them; it never suspends straight from idle.
KTEST(pcie_port, runtime_suspend_takes_the_d3cold_limits_below)
{
    struct pci_dev *port = nullptr, *below = nullptr;
    for_each_pci_dev(port) {
        if (is_port(port) && bound_to_port_driver(port) && port->subordinate &&
            !list_empty(&port->subordinate->devices)) {
            below = list_first_entry(&port->subordinate->devices, struct pci_dev, bus_list);
            break;
        }
    }
    if (!port)
        return;
    const struct dev_pm_ops *pm = port->dev.driver->pm;
    KASSERT(pm && pm->runtime_suspend && pm->runtime_idle);
    const unsigned int old_delay = below->d3cold_delay, port_delay = port->d3cold_delay;
    const bool old_no = below->no_d3cold, port_no = port->no_d3cold;
    struct {
        unsigned int delay;
        bool no;
        unsigned int want_delay;
    } cases[] = {{0, false, 10}, {50, true, 50}, {3, false, 10}};
    for (const auto &c : cases) {
        below->d3cold_delay = c.delay;
        below->no_d3cold = c.no;
        KEXPECT_EQ(pm->runtime_suspend(&port->dev), 0);
        KEXPECT_EQ(port->d3cold_delay, c.want_delay, "%u", c.delay);
        KEXPECT_EQ((bool)port->no_d3cold, c.no, "%u", c.delay);
    }
    KEXPECT_EQ(pm->runtime_idle(&port->dev), -EBUSY);
    below->d3cold_delay = old_delay;
    below->no_d3cold = old_no;
    port->d3cold_delay = port_delay;
    port->no_d3cold = port_no;
    pci_dev_put(port);
}

// Unbinding a port takes its services away before its vectors and its
// enable; binding it again brings them back to their drivers.
KTEST(pcie_port, unbinding_a_port_removes_its_services)
{
    if (pcie_ports_disabled)
        return;
    struct pci_dev *port = nullptr;
    for_each_pci_dev(port) {
        if (is_port(port) && service_of(port, PCIE_PORT_SERVICE_HP))
            break;
    }
    if (!port)
        return;
    const int want = expected_services(port);
    pciehp_away away;
    hp_log = {};
    KASSERT(!pcie_port_service_register(&hp_driver));
    const int bound = hp_log.probes;
    device_release_driver(&port->dev);
    KEXPECT(!port->driver);
    KEXPECT_EQ(services_of(port).nr, 0);
    KEXPECT_EQ(hp_log.removes, pci_pcie_type(port) == PCI_EXP_TYPE_ROOT_PORT ? 1 : 0);
    KEXPECT(!port->msi_enabled && !port->msix_enabled);
    KEXPECT(!pci_is_enabled(port));

    KEXPECT_EQ(device_attach(&port->dev), 1);
    KEXPECT(bound_to_port_driver(port));
    int got = 0;
    child_list l = services_of(port);
    for (int i = 0; i < l.nr; i++)
        got |= (int)l.dev[i]->service;
    KEXPECT_EQ(got, want);
    KEXPECT_EQ(hp_log.probes, bound + (pci_pcie_type(port) == PCI_EXP_TYPE_ROOT_PORT ? 1 : 0));
    pcie_port_service_unregister(&hp_driver);
    pci_dev_put(port);
}

// ---- crafted ports ----

// A root port at 00:slot.0 with a PCI Express capability at 0x40 whose
// flags say `type` and a slot, a hot-plug capable slot, and optionally a
// VC extended capability; no MSI, no interrupt pin.
struct fake_fn *add_port(u8 slot, u8 bus_below, int type, bool vc)
{
    struct fake_fn *f = add_fn(0, slot, 0, 0x1111, (u16)(0x100 + slot), 0x060400,
                               PCI_HEADER_TYPE_BRIDGE);
    set_buses(f, 0, bus_below, bus_below);
    close_windows(f);
    add_cap(f, 0x40, PCI_CAP_ID_EXP, 0);
    put16(&f->cfg[0x40 + PCI_EXP_FLAGS], (u16)(2 | type << 4 | PCI_EXP_FLAGS_SLOT));
    put32(&f->cfg[0x40 + PCI_EXP_SLTCAP], PCI_EXP_SLTCAP_HPC);
    put16(&f->cfg[0x40 + PCI_EXP_SLTCTL], PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE);
    if (vc)
        put32(&f->cfg[0x100], PCI_EXT_CAP_ID_VC | 1 << 16);
    else
        put32(&f->cfg[0x100], 0);
    return f;
}

KTEST(pcie_port, crafted_ports_without_interrupts)
{
    // Native mode only: crafted buses have no firmware to grant anything.
    if (pcie_ports_disabled || pcie_ports_auto)
        return;
    KASSERT(new_domain());
    struct fake_fn *vc_port = add_port(1, 1, PCI_EXP_TYPE_ROOT_PORT, true);
    struct fake_fn *bare_port = add_port(2, 2, PCI_EXP_TYPE_ROOT_PORT, false);
    // A bridge of the port class whose capability calls it an endpoint.
    add_port(3, 3, PCI_EXP_TYPE_ENDPOINT, true);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);

    // No vector anywhere: only VC, which needs none, stays.
    struct pci_dev *dev = fake_dev(0, 1, 0);
    KASSERT(dev);
    KEXPECT(bound_to_port_driver(dev));
    child_list l = services_of(dev);
    KEXPECT_EQ(l.nr, 1);
    if (l.nr == 1) {
        KEXPECT_EQ(l.dev[0]->service, (u32)PCIE_PORT_SERVICE_VC);
        KEXPECT_EQ(l.dev[0]->irq, -1);
        KEXPECT(!strcmp(dev_name(&l.dev[0]->device), "0007:00:01.0:pcie08"), "%s",
                dev_name(&l.dev[0]->device));
    }
    // The hot-plug interrupts stay off for the hot-plug driver to set.
    KEXPECT_EQ(vc_port->cfg[0x40 + PCI_EXP_SLTCTL] & (PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE), 0);
    pci_dev_put(dev);

    // Nothing at all left: the port is given up and disabled.
    dev = fake_dev(0, 2, 0);
    KASSERT(dev);
    KEXPECT(!dev->driver);
    KEXPECT(!pci_is_enabled(dev));
    KEXPECT_EQ(services_of(dev).nr, 0);
    (void)bare_port;
    pci_dev_put(dev);

    dev = fake_dev(0, 3, 0);
    KASSERT(dev);
    KEXPECT(!dev->driver);
    KEXPECT_EQ(services_of(dev).nr, 0);
    pci_dev_put(dev);

    remove_fake_domain(b);
    vfree(fd);
}

// A root port with PME, hot-plug and AER, an MSI-X table of `table`
// entries in BAR 0 and an MSI capability to fall back on; the flags report
// `pme_hp` and the AER root status `aer` as message numbers.
struct fake_fn *add_msix_port(u8 slot, int table, unsigned int pme_hp, unsigned int aer)
{
    struct fake_fn *f = add_port(slot, slot, PCI_EXP_TYPE_ROOT_PORT, false);
    f->cfg[0x41] = 0x80;
    put16(&f->cfg[0x40 + PCI_EXP_FLAGS],
          (u16)(2 | PCI_EXP_TYPE_ROOT_PORT << 4 | PCI_EXP_FLAGS_SLOT | pme_hp << 9));
    add_cap(f, 0x80, PCI_CAP_ID_MSIX, 0x90);
    put16(&f->cfg[0x80 + PCI_MSI_FLAGS], (u16)(table - 1));
    put32(&f->cfg[0x80 + PCI_MSIX_TABLE], 0);          // BAR 0, offset 0
    put32(&f->cfg[0x80 + 8], 0x800);                     // pending bits: BAR 0
    add_cap(f, 0x90, PCI_CAP_ID_MSI, 0);
    set_bar(f, 0, 0, 0x1000, 0x80000000u + slot * 0x1000u);
    put32(&f->cfg[0x100], PCI_EXT_CAP_ID_ERR | 2 << 16);
    put32(&f->cfg[0x100 + PCI_ERR_ROOT_STATUS], aer << 27);
    return f;
}

int nr_msi_descs(struct pci_dev *dev)
{
    int n = 0;
    struct list_head *pos;
    list_for_each(pos, &dev->msi_list)
        n++;
    return n;
}

KTEST(pcie_port, msix_entries_follow_the_reported_message_numbers)
{
    if (pcie_ports_disabled || pcie_ports_auto || !pci_msi_enabled() ||
        legacy_only(PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP))
        return;
    KASSERT(new_domain());
    struct {
        int table;
        unsigned int pme_hp, aer;
        bool msix;
        int vectors;            // MSI-X entries left enabled
    } cases[] = {
        // All on entry 0 of 4: the table shrinks to that one entry.
        {4, 0, 0, true, 1},
        // Two numbers on a table of two: the whole table stays.
        {2, 1, 0, true, 2},
        // Numbers apart on a larger table: just those two.
        {8, 5, 2, true, 2},
        // An AER number past the table: MSI instead.
        {4, 0, 6, false, 0},
        // A PME/hot-plug number past the table: MSI instead.
        {1, 3, 0, false, 0},
    };
    const int n = (int)ARRAY_SIZE(cases);
    for (int i = 0; i < n; i++)
        add_msix_port((u8)(i + 1), cases[i].table, cases[i].pme_hp, cases[i].aer);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    for (int i = 0; i < n; i++) {
        const auto &c = cases[i];
        struct pci_dev *dev = fake_dev(0, i + 1, 0);
        KASSERT(dev);
        // The BAR holding the table is claimed here, then the port bound.
        if (!dev->driver) {
            pci_ktest_claim_bars(dev);
            KEXPECT_EQ(device_attach(&dev->dev), 1, "case %d", i);
        }
        KEXPECT(bound_to_port_driver(dev), "case %d", i);
        KEXPECT_EQ((bool)dev->msix_enabled, c.msix, "case %d", i);
        KEXPECT_EQ((bool)dev->msi_enabled, !c.msix, "case %d", i);
        if (c.msix)
            KEXPECT_EQ(nr_msi_descs(dev), c.vectors, "case %d", i);
        struct pcie_device *pme = service_of(dev, PCIE_PORT_SERVICE_PME);
        struct pcie_device *hp = service_of(dev, PCIE_PORT_SERVICE_HP);
        struct pcie_device *aer = service_of(dev, PCIE_PORT_SERVICE_AER);
        if (!pme || !hp || !aer) {
            KEXPECT(false, "case %d: %d services", i, services_of(dev).nr);
            pci_dev_put(dev);
            continue;
        }
        KEXPECT(pme->irq > 0, "case %d", i);
        KEXPECT_EQ(hp->irq, pme->irq, "case %d", i);
        // Services on one number share its vector; on two, they differ.
        if (c.msix && c.pme_hp != c.aer)
            KEXPECT_NE(aer->irq, pme->irq, "case %d", i);
        else
            KEXPECT_EQ(aer->irq, pme->irq, "case %d", i);
        if (!c.msix)
            KEXPECT_EQ(pme->irq, (int)dev->irq, "case %d", i);
        pci_dev_put(dev);
    }
    remove_fake_domain(b);
    vfree(fd);
}

}  // namespace
