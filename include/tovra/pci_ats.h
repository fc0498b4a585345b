#pragma once
// Address Translation Services, Page Request Interface and Process Address
// Space IDs of PCI Express functions, for IOMMU drivers.
#include <tovra/pci.h>
#include <tovra/types.h>

extern "C" {

// A function's ATS state; a physical function's record is shared by its
// virtual functions (ref_cnt counts them and the function itself).
struct pci_ats {
    int pos;                        // capability offset
    int stu;                        // smallest translation unit, log2 of bytes
    int qdep;                       // invalidate queue depth
    int ref_cnt;
    unsigned int is_enabled : 1;
};

int pci_enable_ats(struct pci_dev *dev, int ps);
void pci_disable_ats(struct pci_dev *dev);
void pci_restore_ats_state(struct pci_dev *dev);
int pci_ats_queue_depth(struct pci_dev *dev);

int pci_enable_pri(struct pci_dev *pdev, u32 reqs);
void pci_disable_pri(struct pci_dev *pdev);
int pci_reset_pri(struct pci_dev *pdev);

int pci_enable_pasid(struct pci_dev *pdev, int features);
void pci_disable_pasid(struct pci_dev *pdev);
int pci_pasid_features(struct pci_dev *pdev);
int pci_max_pasids(struct pci_dev *pdev);

}  // extern "C"

static inline bool pci_ats_enabled(struct pci_dev *dev)
{
    return dev->ats && dev->ats->is_enabled;
}
