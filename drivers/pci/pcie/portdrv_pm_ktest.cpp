// Runtime PM of PCI Express root ports: held up until user space allows it
// through power/control, then suspended to D3hot once the port has been
// idle for its delay, and back in D0 when a user needs it again.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/pci.h>
#include <tovra/pm_runtime.h>
#include <tovra/jiffies.h>
#include <tovra/string.h>
#include "../../base/power/pm_ktest.h"

KTEST(pm_pci, root_ports_suspend_when_allowed_and_resume_on_use)
{
    struct pci_dev *port = nullptr;
    for (struct pci_dev *p = nullptr; (p = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, p));) {
        if (pci_is_pcie(p) && pci_pcie_type(p) == PCI_EXP_TYPE_ROOT_PORT && p->driver &&
            p->subordinate && list_empty(&p->subordinate->devices)) {
            port = pci_dev_get(p);
            pci_dev_put(p);
            break;
        }
    }
    // Only the boot that adds one has a root port.
    if (!port) {
        KEXPECT(!ktest_booted_with("pm_ktest_root_port"), "an empty root port bound to its driver");
        return;
    }
    struct device *dev = &port->dev;
    char buf[128];

    // Forbidden at first: active, and "on" in its control file.
    KEXPECT(pm_ktest::power_show(dev, "control", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "on\n"), 0, "%s", buf);
    KEXPECT(pm_ktest::power_show(dev, "runtime_status", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "active\n"), 0, "%s", buf);
    KEXPECT_EQ(port->current_state, PCI_D0);

    unsigned long allowed = jiffies;
    KEXPECT_EQ(pm_ktest::power_store(dev, "control", "auto"), 4);
    KEXPECT(sleep_until([&] { return dev->power.runtime_status == RPM_SUSPENDED; }, 10));
    KEXPECT(time_after_eq(jiffies, allowed + msecs_to_jiffies(10)));
    KEXPECT(pm_ktest::power_show(dev, "runtime_status", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "suspended\n"), 0, "%s", buf);
    // QEMU's root port has no PM capability: it stays in D0 while suspended.
    const pci_power_t low = port->pm_cap ? PCI_D3hot : PCI_D0;
    KEXPECT_EQ(port->current_state, low);

    // A user brings it back to D0 at once and holds it there.
    KEXPECT_EQ(pm_runtime_get_sync(dev), 0);
    KEXPECT_EQ(port->current_state, PCI_D0);
    KEXPECT(dev->power.runtime_status == RPM_ACTIVE);
    pm_runtime_put(dev);
    KEXPECT(sleep_until([&] { return dev->power.runtime_status == RPM_SUSPENDED; }, 10));

    // "on" again: resumed and kept up.
    KEXPECT_EQ(pm_ktest::power_store(dev, "control", "on"), 2);
    KEXPECT(dev->power.runtime_status == RPM_ACTIVE);
    KEXPECT_EQ(port->current_state, PCI_D0);
    KEXPECT(dev->power.suspended_jiffies > 0 || dev->power.active_jiffies > 0);
    pci_dev_put(port);
}
