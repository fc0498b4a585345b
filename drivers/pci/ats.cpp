// Address Translation Services, Page Request Interface and Process Address
// Space IDs: the capability registers driven for IOMMU drivers, and ATS
// state put back after a reset or resume.
#include <tovra/pci_ats.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include "iov.h"

extern "C" {

// Creates the record without touching the Control register. ps is the page shift, kept so that
// Control can be rebuilt later; is_enabled starts at 0 through kzalloc.
static int ats_alloc_one(struct pci_dev *dev, int ps)
{
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS);
    if (!pos)
        return -ENODEV;
    auto *ats = (struct pci_ats *)kzalloc(sizeof(struct pci_ats), GFP_KERNEL);
    if (!ats)
        return -ENOMEM;
    ats->pos = pos;
    ats->stu = ps;
    u16 cap;
    pci_read_config_word(dev, pos + PCI_ATS_CAP, &cap);
    // A depth field of 0 stands for the maximum, 32.
    ats->qdep = PCI_ATS_CAP_QDEP(cap) ? PCI_ATS_CAP_QDEP(cap) : PCI_ATS_MAX_QDEP;
    dev->ats = ats;
    return 0;
}

static void ats_free_one(struct pci_dev *dev)
{
    kfree(dev->ats);
    dev->ats = nullptr;
}

// Returns the function whose record is shared: a physical function itself, or the physical
// function behind a virtual one. Null means a plain function, which needs no sharing or lock.
static struct pci_dev *ats_pf(struct pci_dev *dev)
{
    return dev->is_physfn || dev->is_virtfn ? pci_physfn(dev) : nullptr;
}

// A virtual function shares its physical function's translation unit.
static void ats_write_ctrl(struct pci_dev *dev)
{
    u16 ctrl = PCI_ATS_CTRL_ENABLE;
    // The field counts from the smallest unit, 4 KiB: a shift of 12 gives 0 and 13 gives 1.
    if (!dev->is_virtfn)
        ctrl |= (u16)PCI_ATS_CTRL_STU(dev->ats->stu - PCI_ATS_MIN_STU);
    pci_write_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, ctrl);
}

// A physical function uses the shared record as its own, while a virtual function holds a second
// one. The shared record is counted once per enabled function and may exist before the physical
// function itself is enabled.
int pci_enable_ats(struct pci_dev *dev, int ps)
{
    BUG_ON(dev->ats && dev->ats->is_enabled);
    if (ps < PCI_ATS_MIN_STU)
        return -EINVAL;
    struct pci_dev *pdev = ats_pf(dev);
    if (pdev) {
        mutex_guard g(&pdev->sriov->lock);
        if (pdev->ats) {
            // All sharers must use one page size; a different one is refused before the count
            // changes.
            if (pdev->ats->stu != ps)
                return -EINVAL;
        } else if (int rc = ats_alloc_one(pdev, ps); rc) {
            return rc;
        }
        pdev->ats->ref_cnt++;
    }
    if (!dev->is_physfn) {
        if (int rc = ats_alloc_one(dev, ps); rc) {
            // The physical function's user count taken above goes back.
            if (pdev) {
                mutex_guard g(&pdev->sriov->lock);
                // If this virtual function was the first user, the count returns from 1 to 0 and
                // the record just made is freed.
                if (!--pdev->ats->ref_cnt)
                    ats_free_one(pdev);
            }
            return rc;
        }
    }
    ats_write_ctrl(dev);
    dev->ats->is_enabled = 1;
    return 0;
}
EXPORT_SYMBOL_GPL(pci_enable_ats);

// The hardware is switched off first, since the record that holds the register position may be
// freed below. Clearing Enable alone leaves the STU field as it was.
void pci_disable_ats(struct pci_dev *dev)
{
    BUG_ON(!pci_ats_enabled(dev));
    u16 ctrl;
    pci_read_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, &ctrl);
    ctrl &= (u16)~PCI_ATS_CTRL_ENABLE;
    pci_write_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, ctrl);
    dev->ats->is_enabled = 0;
    if (struct pci_dev *pdev = ats_pf(dev)) {
        mutex_guard g(&pdev->sriov->lock);
        // A physical function's record stays while virtual functions still use it, with is_enabled
        // already 0.
        if (!--pdev->ats->ref_cnt)
            ats_free_one(pdev);
    }
    if (!dev->is_physfn)
        ats_free_one(dev);
}
EXPORT_SYMBOL_GPL(pci_disable_ats);

// Control is rebuilt from the record and not from a saved register value, so it works after a
// reset has cleared the register.
void pci_restore_ats_state(struct pci_dev *dev)
{
    if (!pci_ats_enabled(dev))
        return;
    BUG_ON(!pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS));
    ats_write_ctrl(dev);
}
EXPORT_SYMBOL_GPL(pci_restore_ats_state);

// A virtual function reports 0 because it shares the physical function's queue. Otherwise the
// depth is cached while ATS is enabled and read from the capability when not.
int pci_ats_queue_depth(struct pci_dev *dev)
{
    if (dev->is_virtfn)
        return 0;
    if (pci_ats_enabled(dev))
        return dev->ats->qdep;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS);
    if (!pos)
        return -ENODEV;
    u16 cap;
    pci_read_config_word(dev, pos + PCI_ATS_CAP, &cap);
    return PCI_ATS_CAP_QDEP(cap) ? PCI_ATS_CAP_QDEP(cap) : PCI_ATS_MAX_QDEP;
}
EXPORT_SYMBOL_GPL(pci_ats_queue_depth);

int pci_enable_pri(struct pci_dev *pdev, u32 reqs)
{
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
    if (!pos)
        return -EINVAL;
    u16 control, status;
    pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
    pci_read_config_word(pdev, pos + PCI_PRI_STATUS, &status);
    // Page requests must be disabled and fully stopped; otherwise nothing is written.
    if ((control & PCI_PRI_CTRL_ENABLE) || !(status & PCI_PRI_STATUS_STOPPED))
        return -EBUSY;
    u32 max_requests;
    pci_read_config_dword(pdev, pos + PCI_PRI_MAX_REQ, &max_requests);
    // The allocation is set before Enable and capped by the capacity: a request for 0x100 with a
    // capacity of 0x20 gets 0x20.
    pci_write_config_dword(pdev, pos + PCI_PRI_ALLOC_REQ, min(max_requests, reqs));
    control |= PCI_PRI_CTRL_ENABLE;
    pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control);
    return 0;
}
EXPORT_SYMBOL_GPL(pci_enable_pri);

void pci_disable_pri(struct pci_dev *pdev)
{
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
    if (!pos)
        return;
    u16 control;
    pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
    control &= (u16)~PCI_PRI_CTRL_ENABLE;
    pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control);
}
EXPORT_SYMBOL_GPL(pci_disable_pri);

// Allowed only while the interface is disabled; an enabled one gives -EBUSY and is left alone.
int pci_reset_pri(struct pci_dev *pdev)
{
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
    if (!pos)
        return -EINVAL;
    u16 control;
    pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
    if (control & PCI_PRI_CTRL_ENABLE)
        return -EBUSY;
    control |= PCI_PRI_CTRL_RESET;
    pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control);
    return 0;
}
EXPORT_SYMBOL_GPL(pci_reset_pri);

static constexpr u16 PASID_FEATURES = PCI_PASID_CAP_EXEC | PCI_PASID_CAP_PRIV;

int pci_enable_pasid(struct pci_dev *pdev, int features)
{
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
    if (!pos)
        return -EINVAL;
    u16 control, supported;
    pci_read_config_word(pdev, pos + PCI_PASID_CTRL, &control);
    pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
    if (control & PCI_PASID_CTRL_ENABLE)
        return -EINVAL;
    // Drops the width bits, so they cannot pass for features in the test below. With execute alone
    // supported, asking for execute and privileged leaves the privileged bit over and is refused.
    supported &= PASID_FEATURES;
    if ((features & ~(int)supported) != 0)
        return -EINVAL;
    // The feature bits have the same positions in the capability and Control registers, so they go
    // in unshifted.
    pci_write_config_word(pdev, pos + PCI_PASID_CTRL, (u16)(PCI_PASID_CTRL_ENABLE | features));
    return 0;
}
EXPORT_SYMBOL_GPL(pci_enable_pasid);

void pci_disable_pasid(struct pci_dev *pdev)
{
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
    if (!pos)
        return;
    // Writing 0 clears the chosen features together with Enable.
    pci_write_config_word(pdev, pos + PCI_PASID_CTRL, 0);
}
EXPORT_SYMBOL_GPL(pci_disable_pasid);

int pci_pasid_features(struct pci_dev *pdev)
{
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
    if (!pos)
        return -EINVAL;
    u16 supported;
    pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
    return supported & PASID_FEATURES;
}
EXPORT_SYMBOL_GPL(pci_pasid_features);

// The width sits in bits 8 to 12 of the capability: a width of 5 gives 32 IDs, 20 gives 1048576,
// and 31 is cut to 20.
int pci_max_pasids(struct pci_dev *pdev)
{
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
    if (!pos)
        return -EINVAL;
    u16 supported;
    pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
    // PCI Express defines widths up to 20; a larger one would overflow.
    return 1 << min((supported >> 8) & 0x1f, 20);
}
EXPORT_SYMBOL_GPL(pci_max_pasids);

}  // extern "C"
