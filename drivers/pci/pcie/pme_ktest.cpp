// The native PME service: on crafted root ports (a simulated domain whose
// root status holds a queue of requests) the requester found and woken,
// conventional functions behind a PCI Express to PCI bridge, requests queued
// behind each other, suspend, a port back from runtime D3cold waking what
// is below it; on the machine's q35 root ports (which the
// firmware lets the system own) the service bound and the interrupt armed.
#include <tovra/dynamic_debug.h>
#include <tovra/irqdesc.h>
#include <tovra/printk.h>
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/pm_wakeup.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>
#include "../fake_domain_ktest.h"
#include "aspm_internal.h"
#include "pme_internal.h"
#include "portdrv.h"

namespace {

constexpr u8 EXP = 0x40;
constexpr u8 PM = 0x60;

// The root port's queue of requester IDs: the head is reported with PME
// status, more behind it set PME pending; writing the status bit pops it.
struct rt_queue {
    u16 req[4];
    int nr;
    // Whether the head was still reported when an endpoint's PMCSR was read.
    bool status_at_lookup;
} rtq;

struct fake_fn *root_fn;

// The root port's PME interrupt enable, as written in turn.
struct {
    bool on[8];
    int nr;
} rtctl_log;

// PME status of the crafted functions, write-one-to-clear.
struct pme_flag {
    struct fake_fn *f;
    bool status;
} pme_flags[4];

pme_flag *flag_of(struct fake_fn *f)
{
    for (auto &p : pme_flags)
        if (p.f == f)
            return &p;
    return nullptr;
}

void on_read(struct fake_fn *f, int where, int size, u32 *val)
{
    if (f == root_fn && where == EXP + PCI_EXP_RTSTA && size == 4) {
        *val = rtq.nr ? (PCI_EXP_RTSTA_PME | rtq.req[0]) : 0;
        if (rtq.nr > 1)
            *val |= PCI_EXP_RTSTA_PENDING;
    }
    if (pme_flag *p = flag_of(f); p && where == PM + PCI_PM_CTRL && size == 2) {
        if (p->status)
            *val |= PCI_PM_CTRL_PME_STATUS;
        rtq.status_at_lookup |= rtq.nr > 0 && p->status;
    }
}

void on_write(struct fake_fn *f, int where, int size, u32 val)
{
    if (f == root_fn && where == EXP + PCI_EXP_RTSTA && size == 4 && (val & PCI_EXP_RTSTA_PME) &&
        rtq.nr) {
        memmove(&rtq.req[0], &rtq.req[1], sizeof(rtq.req[0]) * (size_t)(rtq.nr - 1));
        rtq.nr--;
    }
    if (f == root_fn && where == EXP + PCI_EXP_RTCTL && size == 2 && rtctl_log.nr < 8)
        rtctl_log.on[rtctl_log.nr++] = val & PCI_EXP_RTCTL_PMEIE;
    if (pme_flag *p = flag_of(f); p && where == PM + PCI_PM_CTRL && size == 2) {
        if (val & PCI_PM_CTRL_PME_STATUS)
            p->status = false;
        f->cfg[where + 1] &= (u8)~(PCI_PM_CTRL_PME_STATUS >> 8);
    }
}

struct fake_fn *fn(u8 bus, u8 slot, u8 func, int type, bool pm)
{
    const bool bridge = type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_PCI_BRIDGE;
    struct fake_fn *f = add_fn(bus, slot, func, 0x1111, (u16)(0x4000 + (bus << 4) + slot),
                               bridge ? 0x060400 : 0x020000, bridge ? PCI_HEADER_TYPE_BRIDGE : 0);
    if (bridge)
        close_windows(f);
    if (type >= 0) {
        add_cap(f, EXP, PCI_CAP_ID_EXP, pm ? PM : 0);
        put16(&f->cfg[EXP + PCI_EXP_FLAGS], (u16)(2 | type << 4));
        put32(&f->cfg[EXP + PCI_EXP_DEVCAP], PCI_EXP_DEVCAP_RBER);
    }
    if (pm) {
        add_cap(f, PM, PCI_CAP_ID_PM, 0);
        put16(&f->cfg[PM + PCI_PM_PMC], 3 | 0xf800);
    }
    f->on_read = on_read;
    f->on_write = on_write;
    return f;
}

// Root port 00:01.0 with an endpoint 01:00.0; root port 00:02.0 with a
// PCI Express to PCI bridge 02:00.0 and a conventional function 03:01.0.
struct fixture {
    struct pci_bus *bus = nullptr;
    struct fake_fn *rp, *ep, *rp2, *br, *conv;
    struct pci_dev *port = nullptr;
    struct pcie_device srv{};
    struct pcie_pme_service_data *data = nullptr;
    bool dbg = false;
    int saved_loglevel = console_loglevel;

    bool setup()
    {
        if (!new_domain())
            return false;
        rtq = {};
        rtctl_log = {};
        memset(pme_flags, 0, sizeof(pme_flags));
        rp = fn(0, 1, 0, PCI_EXP_TYPE_ROOT_PORT, false);
        set_buses(rp, 0, 1, 1);
        ep = fn(1, 0, 0, PCI_EXP_TYPE_ENDPOINT, true);
        rp2 = fn(0, 2, 0, PCI_EXP_TYPE_ROOT_PORT, false);
        set_buses(rp2, 0, 2, 3);
        br = fn(2, 0, 0, PCI_EXP_TYPE_PCI_BRIDGE, false);
        set_buses(br, 2, 3, 3);
        conv = fn(3, 1, 0, -1, true);
        pme_flags[0].f = ep;
        pme_flags[1].f = conv;
        root_fn = rp;
        bus = scan_fake_domain();
        if (!bus)
            return false;
        port = fake_dev(0, 1, 0);
        // Armed: the scan disarmed PME#, and a status counts only when armed.
        ep->cfg[PM + PCI_PM_CTRL + 1] |= PCI_PM_CTRL_PME_ENABLE >> 8;
        conv->cfg[PM + PCI_PM_CTRL + 1] |= PCI_PM_CTRL_PME_ENABLE >> 8;
        data = (struct pcie_pme_service_data *)kzalloc(sizeof(*data), GFP_KERNEL);
        if (!port || !data)
            return false;
        // The service as the port driver would make it, without a vector.
        srv.irq = -1;
        srv.port = port;
        srv.service = PCIE_PORT_SERVICE_PME;
        spin_lock_init(&data->lock);
        INIT_WORK(&data->work, pcie_pme_work_fn);
        data->srv = &srv;
        set_service_data(&srv, data);
        return true;
    }
    // Reports from the handling: the debug lines of this file.
    int debug(bool on)
    {
        char q[] = "module pme +p";
        char off[] = "module pme -p";
        dbg = on;
        console_loglevel = on ? 8 : saved_loglevel;
        return ddebug_exec_queries(on ? q : off, nullptr);
    }
    ~fixture()
    {
        if (data)
            cancel_work_sync(&data->work);
        kfree(data);
        if (dbg)
            debug(false);
        if (port)
            pci_dev_put(port);
        if (bus)
            remove_fake_domain(bus);
        vfree(fd);
        fd = nullptr;
        root_fn = nullptr;
    }
    struct pci_dev *dev(int b, int slot)
    {
        struct pci_dev *d = fake_dev(b, slot, 0);
        if (d)
            pci_dev_put(d);
        return d;
    }
    bool irq_enabled()
    {
        u16 v;
        memcpy(&v, &rp->cfg[EXP + PCI_EXP_RTCTL], 2);
        return v & PCI_EXP_RTCTL_PMEIE;
    }
    // One interrupt, then the work it queued.
    irqreturn_t interrupt()
    {
        irqreturn_t r = pcie_pme_irq(0, &srv);
        flush_work(&data->work);
        return r;
    }
};

u16 rid(int bus, int slot, int func)
{
    return (u16)(bus << 8 | PCI_DEVFN(slot, func));
}

}  // namespace

// The requester ID leads to the function to wake: an endpoint by its own
// ID (the port's status cleared before the look-up), conventional functions
// behind a bridge by the bridge's bus and devfn 0 or by the port's own ID;
// an unknown function is looked for behind a bridge, then called spurious.
KTEST(pcie_pme, requester_ids_lead_to_the_function)
{
    const struct {
        const char *what;
        int port_slot;          // the root port that reports
        u16 req;
        bool ep_status, conv_status;
        bool ep_woken, conv_woken;
        const char *line;        // a debug line, or null
    } cases[] = {
        {"endpoint", 1, rid(1, 0, 0), true, true, true, false, nullptr},
        {"behind the bridge", 2, rid(3, 0, 0), true, true, false, true, nullptr},
        {"the port on behalf of below", 2, rid(0, 2, 0), false, true, false, true, nullptr},
        {"endpoint without status", 1, rid(1, 0, 0), false, false, false, false,
         "Spurious native PME interrupt!"},
        {"no such function", 1, rid(1, 1, 0), true, false, false, false,
         "PME interrupt generated for non-existent device 01:01.0"},
        {"no such function behind the bridge", 2, rid(3, 1, 2), false, true, false, true,
         "PME interrupt generated for non-existent device 03:01.2"},
        {"no such bus", 1, rid(9, 0, 0), true, true, false, false, "Spurious native PME interrupt!"},
    };
    for (const auto &c : cases) {
        fixture fx;
        KASSERT(fx.setup(), "%s", c.what);
        if (c.port_slot == 2) {
            root_fn = fx.rp2;
            fx.srv.port = fx.dev(0, 2);
        }
        KASSERT(fx.debug(true) > 0);
        pme_flags[0].status = c.ep_status;
        pme_flags[1].status = c.conv_status;
        struct pci_dev *ep = fx.dev(1, 0), *conv = fx.dev(3, 1);
        KASSERT(ep && conv);
        ep->pme_poll = conv->pme_poll = 1;
        rtq.req[0] = c.req;
        rtq.nr = 1;
        ktest_console_capture cap;
        KEXPECT_EQ(fx.interrupt(), IRQ_HANDLED, "%s", c.what);
        const char *text = cap.finish();
        KEXPECT_EQ(rtq.nr, 0, "%s", c.what);
        KEXPECT_EQ(!pme_flags[0].status, c.ep_woken || !c.ep_status, "%s", c.what);
        KEXPECT_EQ(!pme_flags[1].status, c.conv_woken || !c.conv_status, "%s", c.what);
        KEXPECT_EQ(ep->pme_poll == 0, c.ep_woken, "%s", c.what);
        KEXPECT_EQ(conv->pme_poll == 0, c.conv_woken, "%s", c.what);
        KEXPECT(!rtq.status_at_lookup, "%s: port status still set at the look-up", c.what);
        if (c.line)
            KEXPECT(strstr(text, c.line), "%s: %s", c.what, text);
        else
            KEXPECT(!strstr(text, "Spurious"), "%s", c.what);
        // The work item leaves the interrupt on.
        u16 rtctl = 0;
        pcie_capability_read_word(fx.srv.port, PCI_EXP_RTCTL, &rtctl);
        KEXPECT(rtctl & PCI_EXP_RTCTL_PMEIE, "%s", c.what);
    }
}

// A request queued behind the first is handled in the same run of the
// work item; an interrupt without PME status is another device's.
KTEST(pcie_pme, queued_requests_and_foreign_interrupts)
{
    fixture fx;
    KASSERT(fx.setup());
    pcie_pme_interrupt_enable(fx.port, true);
    KEXPECT_EQ(fx.interrupt(), IRQ_NONE);
    KEXPECT(fx.irq_enabled());

    pme_flags[0].status = pme_flags[1].status = true;
    rtq.req[0] = rid(1, 0, 0);
    rtq.req[1] = rid(3, 0, 0);
    rtq.nr = 2;
    rtctl_log = {};
    KEXPECT_EQ(fx.interrupt(), IRQ_HANDLED);
    KEXPECT_EQ(rtq.nr, 0);
    KEXPECT(!pme_flags[0].status && !pme_flags[1].status);
    // Off in the handler, on again once the work item drained both.
    KASSERT(rtctl_log.nr == 2, "%d", rtctl_log.nr);
    KEXPECT(!rtctl_log.on[0] && rtctl_log.on[1]);
    KEXPECT(fx.irq_enabled());
}

// Suspended, the service neither handles an arriving request nor turns
// the interrupt on; resume clears the status and arms it again.
KTEST(pcie_pme, suspend_holds_requests_off)
{
    fixture fx;
    KASSERT(fx.setup());
    pcie_pme_interrupt_enable(fx.port, true);
    KEXPECT_EQ(pcie_pme_suspend(&fx.srv), 0);
    KEXPECT(fx.data->noirq);
    KEXPECT(!fx.irq_enabled());

    pme_flags[0].status = true;
    rtq.req[0] = rid(1, 0, 0);
    rtq.nr = 1;
    KEXPECT_EQ(fx.interrupt(), IRQ_HANDLED);
    KEXPECT_EQ(rtq.nr, 1);
    KEXPECT(pme_flags[0].status);
    KEXPECT(!fx.irq_enabled());

    KEXPECT_EQ(pcie_pme_resume(&fx.srv), 0);
    KEXPECT(!fx.data->noirq);
    KEXPECT_EQ(rtq.nr, 0);
    KEXPECT(fx.irq_enabled());
}

// "pcie_pme=" and "pcie_aspm=" words, each on fresh switches.
KTEST(pcie_pme, boot_options)
{
    const bool pme_was = pcie_pme_msi_disabled;
    const struct {
        const char *word;
        bool nomsi;
    } pme[] = {{"nomsi", true}, {"nomsiX", true}, {"noms", false}, {"msi", false}, {"", false}};
    for (const auto &c : pme) {
        char w[16];
        strlcpy(w, c.word, sizeof(w));
        pcie_pme_msi_disabled = false;
        KEXPECT_EQ(pcie_pme_setup(w), 1);
        KEXPECT_EQ(pcie_pme_msi_disabled, c.nomsi, "'%s'", c.word);
    }
    pcie_pme_msi_disabled = pme_was;

    const int policy = aspm_policy, disabled = aspm_disabled, force = aspm_force;
    const bool support = aspm_support_enabled;
    const struct {
        const char *word;
        int disabled, force;
        bool support;
        const char *line;
    } aspm[] = {
        {"off", 1, 0, false, "PCIe ASPM is disabled"},
        {"force", 0, 1, true, "PCIe ASPM is forcibly enabled"},
        {"offx", 0, 0, true, nullptr},
        {"Force", 0, 0, true, nullptr},
        {"", 0, 0, true, nullptr},
    };
    for (const auto &c : aspm) {
        char w[16];
        strlcpy(w, c.word, sizeof(w));
        aspm_policy = POLICY_POWERSAVE;
        aspm_disabled = aspm_force = 0;
        aspm_support_enabled = true;
        ktest_console_capture cap;
        KEXPECT_EQ(pcie_aspm_disable(w), 1);
        const char *text = cap.finish();
        KEXPECT_EQ(aspm_disabled, c.disabled, "'%s'", c.word);
        KEXPECT_EQ(aspm_force, c.force, "'%s'", c.word);
        KEXPECT_EQ(aspm_support_enabled, c.support, "'%s'", c.word);
        KEXPECT_EQ(aspm_policy, c.disabled ? POLICY_DEFAULT : POLICY_POWERSAVE, "'%s'", c.word);
        KEXPECT_EQ(c.line && strstr(text, c.line), c.line != nullptr, "'%s'", c.word);
    }
    aspm_policy = policy;
    aspm_disabled = disabled;
    aspm_force = force;
    aspm_support_enabled = support;
}

namespace {

int find_pme(struct device *dev, void *data)
{
    if (dev->bus == &pcie_port_bus_type && to_pcie_device(dev)->service == PCIE_PORT_SERVICE_PME)
        *(struct pcie_device **)data = to_pcie_device(dev);
    return 0;
}

// The service's handler on its vector, under the name it asked for.
bool has_action(struct pcie_device *srv)
{
    struct irq_desc *desc = srv->irq >= 0 ? irq_to_desc((unsigned int)srv->irq) : nullptr;
    if (!desc)
        return false;
    for (struct irqaction *a = desc->action; a; a = a->next)
        if (a->dev_id == srv && !strcmp(a->name, "PCIe PME"))
            return true;
    return false;
}

int native_below(struct pci_dev *dev, void *data)
{
    if (!dev->pme_interrupt)
        ++*(int *)data;
    return 0;
}

}  // namespace

// The machine's root ports: with the firmware's grant ("pcie_ports=auto",
// q35 grants PME control once the system declares ASPM support) or
// natively, each has the service bound to "pcie_pme", its interrupt armed
// and everything below marked; suspend and resume switch the interrupt.
KTEST(pcie_pme, root_ports_serve_pme)
{
    int ports = 0;
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (pci_domain_nr(dev->bus) == FAKE_DOMAIN || !pci_is_pcie(dev) ||
            pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
            continue;
        struct pcie_device *srv = nullptr;
        device_for_each_child(&dev->dev, &srv, find_pme);
        if (!srv)
            continue;
        ports++;
        KEXPECT(srv->device.driver == &pcie_pme_driver.driver, "%s", pci_name(dev));
        if (srv->device.driver != &pcie_pme_driver.driver)
            continue;
        KEXPECT(has_action(srv), "%s", pci_name(dev));
        KEXPECT(dev->pme_interrupt, "%s", pci_name(dev));
        int unmarked = 0;
        if (dev->subordinate)
            pci_walk_bus(dev->subordinate, native_below, &unmarked);
        KEXPECT_EQ(unmarked, 0, "%s", pci_name(dev));
        // QEMU's ports never report a PME: their interrupt is not ours.
        KEXPECT_EQ(pcie_pme_irq(srv->irq, srv), IRQ_NONE, "%s", pci_name(dev));

        // QEMU keeps the enable bit read-only: the record shows the state.
        auto *data = (struct pcie_pme_service_data *)get_service_data(srv);
        KEXPECT_EQ(pcie_pme_driver.suspend(srv), 0);
        KEXPECT(data->noirq, "%s", pci_name(dev));
        KEXPECT_EQ(pcie_pme_driver.resume(srv), 0);
        KEXPECT(!data->noirq, "%s", pci_name(dev));
    }
    if (ktest_booted_with("pci_ktest_q35") || ktest_booted_with("pcie_port_ktest_ports"))
        KEXPECT(ports >= 1, "%d", ports);
}

// A function with PME# is capable of waking the system, not enabled to. A
// port whose power the platform cut at runtime waits its d3cold delay on
// the way back to D0 and then wakes the functions below it.
KTEST(pcie_pme, port_back_from_d3cold_wakes_below)
{
    fixture fx;
    KASSERT(fx.setup());
    struct pci_dev *ep = fx.dev(1, 0);
    KASSERT(ep);
    KEXPECT(device_can_wakeup(&ep->dev));
    KEXPECT(!device_may_wakeup(&ep->dev));
    KEXPECT(!device_can_wakeup(&fx.port->dev), "a port without power management");
    KASSERT(device_wakeup_enable(&ep->dev) == 0);
    const unsigned long events = ep->dev.power.wakeup->event_count;
    fx.port->current_state = PCI_D3cold;
    fx.port->runtime_d3cold = 1;
    fx.port->d3cold_delay = 40;
    const unsigned long start = jiffies;
    KEXPECT_EQ(pci_set_power_state(fx.port, PCI_D0), 0);
    KEXPECT(time_after_eq(jiffies, start + msecs_to_jiffies(40)), "waited %lu jiffies",
            jiffies - start);
    KEXPECT_EQ(fx.port->current_state, PCI_D0);
    KEXPECT_EQ(ep->dev.power.wakeup->event_count, events + 1);
    fx.port->runtime_d3cold = 0;
    device_wakeup_disable(&ep->dev);
}
