// The MSI-X entries a port's services share: the PME and hot-plug
// services signal on the message number of the PCI Express flags, AER on
// the one of its root error status.
#include <tovra/errno.h>
#include "portdrv.h"

int pcie_port_plan_msix(int nr_entries, int mask, unsigned int pme_hp_entry,
                        unsigned int aer_entry, struct pcie_port_msix_plan *plan)
{
    plan->nr_needed = 0;
    for (int &s : plan->slot)
        s = -1;
    auto need = [&](unsigned int entry) -> int {
        if (entry >= (unsigned int)nr_entries)
            return -EIO;
        for (int i = 0; i < plan->nr_needed; i++) {
            if (plan->needed[i] == entry)
                return i;
        }
        plan->needed[plan->nr_needed] = (u16)entry;
        return plan->nr_needed++;
    };
    if (mask & (PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP)) {
        int idx = need(pme_hp_entry);
        if (idx < 0)
            return idx;
        if (mask & PCIE_PORT_SERVICE_PME)
            plan->slot[PCIE_PORT_SERVICE_PME_SHIFT] = idx;
        if (mask & PCIE_PORT_SERVICE_HP)
            plan->slot[PCIE_PORT_SERVICE_HP_SHIFT] = idx;
    }
    if (mask & PCIE_PORT_SERVICE_AER) {
        int idx = need(aer_entry);
        if (idx < 0)
            return idx;
        plan->slot[PCIE_PORT_SERVICE_AER_SHIFT] = idx;
    }
    return 0;
}
