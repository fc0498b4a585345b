// The debug-port reset notices under the simulator: what the hypervisor is
// told about the controller, and that only the initial domain tells it.
#include "../../arch/x86/kernel/hvsim_xen_ktest.h"
#include <tovra/errno.h>
#include <x86/irqflags.h>
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/preempt.h>
#include <tovra/xen/dbgp.h>
#include <tovra/xen/interface/physdev.h>
#include <tovra/xen/interface/xen.h>
#include <tovra/xen/xen.h>

namespace {

// Runs in the simulator's dispatcher with interrupts off.
struct hv_dbgp {
    int calls;
    struct physdev_dbgp_op last;
    long rc;
};
hv_dbgp hv;

long answer_dbgp(const hvsim::xen::hcall_regs &r)
{
    if (r.a1 != PHYSDEVOP_dbgp_op)
        return hvsim::xen::PASS;
    hv.calls++;
    hv.last = *(const struct physdev_dbgp_op *)r.a2;
    return hv.rc;
}

// Plays the initial domain for one call: the HVM guest is not one, and the
// notice is the initial domain's alone. Kept short, on this CPU with
// interrupts off, so nothing else runs as that domain meanwhile.
int as_initial_domain(int (*fn)(struct device *), struct device *dev)
{
    static struct start_info si;
    si.flags = SIF_INITDOMAIN;
    unsigned long flags;
    local_irq_save(flags);
    enum xen_domain_type type = xen_domain_type;
    struct start_info *saved = xen_start_info;
    xen_domain_type = XEN_PV_DOMAIN;
    xen_start_info = &si;
    int rc = fn(dev);
    xen_start_info = saved;
    xen_domain_type = type;
    local_irq_restore(flags);
    return rc;
}

} // namespace

KTEST(hvsim_xen_pci, dbgp_reset_notices_name_the_controller)
{
    // The machine's last PCI function: its segment, bus and slot are the
    // controller's address the hypervisor is given.
    struct pci_dev *pdev = nullptr, *last = nullptr;
    for_each_pci_dev(pdev) {
        if (last)
            pci_dev_put(last);
        last = pci_dev_get(pdev);
    }
    KASSERT(last);
    static struct device plain;    // on no bus: its address is unknown
    hvsim::xen::hcall_hook old = hvsim::xen::set_hypercall_hook(__HYPERVISOR_physdev_op, answer_dbgp);
    struct {
        int (*fn)(struct device *);
        struct device *dev;
        long rc;
        u8 op, bus;
    } cases[] = {
        { xen_dbgp_reset_prep, &last->dev, 0, PHYSDEVOP_DBGP_RESET_PREPARE, PHYSDEVOP_DBGP_BUS_PCI },
        { xen_dbgp_external_startup, &last->dev, -EBUSY, PHYSDEVOP_DBGP_RESET_DONE,
          PHYSDEVOP_DBGP_BUS_PCI },
        { xen_dbgp_external_startup, &plain, 0, PHYSDEVOP_DBGP_RESET_DONE,
          PHYSDEVOP_DBGP_BUS_UNKNOWN },
    };
    int i = 0;
    for (const auto &c : cases) {
        hv = hv_dbgp{};
        hv.rc = c.rc;
        // Not the initial domain: nothing is asked.
        KEXPECT_EQ(c.fn(c.dev), 0, "case %d", i);
        KEXPECT_EQ(hv.calls, 0, "case %d", i);
        KEXPECT_EQ(as_initial_domain(c.fn, c.dev), (int)c.rc, "case %d", i);
        KEXPECT_EQ(hv.calls, 1, "case %d", i);
        KEXPECT_EQ(hv.last.op, c.op, "case %d", i);
        KEXPECT_EQ(hv.last.bus, c.bus, "case %d", i);
        if (c.bus == PHYSDEVOP_DBGP_BUS_PCI) {
            KEXPECT_EQ(hv.last.u.pci.seg, (u16)pci_domain_nr(last->bus), "case %d", i);
            KEXPECT_EQ(hv.last.u.pci.bus, last->bus->number, "case %d", i);
            KEXPECT_EQ(hv.last.u.pci.devfn, (u8)last->devfn, "case %d", i);
        }
        i++;
    }
    hvsim::xen::set_hypercall_hook(__HYPERVISOR_physdev_op, old);
    pci_dev_put(last);
}
