#pragma once
// The physical function's SR-IOV record and the calls the PCI core makes
// into the SR-IOV support (iov.cpp).
#include <tovra/pci.h>
#include <tovra/mutex.h>
#include <tovra/workqueue.h>

struct pci_sriov {
    int pos;                    // capability offset
    int nres;                   // VF BARs implemented
    u32 cap;
    u16 ctrl;                   // control as last written
    u16 total_VFs;
    u16 initial_VFs;
    u16 num_VFs;                // non-zero while VFs are enabled
    u16 offset;
    u16 stride;
    u32 pgsz;                   // system page size written
    u8 link;                    // devfn of the function this one depends on
    u16 driver_max_VFs;         // 0: no driver limit
    struct pci_dev *dev;        // first physical function on the bus: its lock
    struct pci_dev *self;
    struct mutex lock;          // VF creation and removal of all functions sharing dev
    struct work_struct mtask;   // migration task
    u8 __iomem *mstate;         // migration state array, one byte per VF
};

extern "C" {

// At device addition: 0 also for a function without VFs.
int pci_iov_init(struct pci_dev *dev);
// At the last reference: a physical function's record, a virtual
// function's reference on its physical function.
void pci_iov_release(struct pci_dev *dev);
int pci_iov_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type);
resource_size_t pci_sriov_resource_alignment(struct pci_dev *dev, int resno);
void pci_restore_iov_state(struct pci_dev *dev);
// Extra bus numbers the VFs of bus's physical functions need.
int pci_iov_bus_range(struct pci_bus *bus);

} // extern "C"
