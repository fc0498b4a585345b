#pragma once
// The native PME service's record of a root port, for the suite that
// drives it on crafted ports.
#include <tovra/interrupt.h>
#include <tovra/pcieport_if.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>

extern "C" {

// One per root port's PME service, its priv_data.
struct pcie_pme_service_data {
    spinlock_t lock;            // orders the handler, the work's register accesses, suspend
    struct pcie_device *srv;
    struct work_struct work;    // pcie_pme_work_fn, on the system queue
    bool noirq;                 // suspended: the interrupt stays off
};

extern struct pcie_port_service_driver pcie_pme_driver;
irqreturn_t pcie_pme_irq(int irq, void *context);
void pcie_pme_work_fn(struct work_struct *work);
// "pcie_pme="
int pcie_pme_setup(char *str);
int pcie_pme_probe(struct pcie_device *srv);
void pcie_pme_remove(struct pcie_device *srv);
int pcie_pme_suspend(struct pcie_device *srv);
int pcie_pme_resume(struct pcie_device *srv);

}  // extern "C"
