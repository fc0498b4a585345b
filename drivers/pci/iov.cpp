// Single-root I/O virtualisation: a physical function's VF BARs reserved at
// discovery, its virtual functions made and removed as drivers ask, extra
// bus numbers where the routing IDs cross a bus, the capability put back
// after resume, and the optional VF migration protocol.
#include "iov.h"
#include <tovra/delay.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/sysfs.h>
#include <x86/io.h>
#include "iov_calc.h"
#include "pci.h"

extern "C" {

// Settle times of the capability: after a control write that turns VFs
// on, and after one that turns them off.
constexpr unsigned int VF_ENABLE_DELAY_MS = 100;
constexpr unsigned int VF_DISABLE_DELAY_MS = 1000;

static int virtfn_bus(struct pci_dev *dev, int id)
{
    struct pci_sriov *iov = dev->sriov;
    u64 bus = pci_iov::vf_bus(dev->bus->number, dev->devfn, iov->offset, iov->stride,
                              (unsigned int)id);
    // Beyond any bus number: every range check refuses it.
    return bus > 0x1ff ? 0x1ff : (int)bus;
}

static unsigned int virtfn_devfn(struct pci_dev *dev, int id)
{
    struct pci_sriov *iov = dev->sriov;
    return pci_iov::vf_devfn(dev->devfn, iov->offset, iov->stride, (unsigned int)id);
}

static struct pci_bus *virtfn_add_bus(struct pci_bus *bus, int busnr)
{
    if (bus->number == busnr)
        return bus;
    struct pci_bus *child = pci_find_bus(pci_domain_nr(bus), busnr);
    if (child)
        return child;
    child = pci_add_new_bus(bus, nullptr, busnr);
    if (!child)
        return nullptr;
    pci_bus_insert_busn_res(child, busnr, busnr);
    return child;
}

// A bus made for VFs goes with its last one.
static void virtfn_remove_bus(struct pci_bus *physbus, struct pci_bus *virtbus)
{
    if (physbus != virtbus && list_empty(&virtbus->devices))
        pci_remove_bus(virtbus);
}

static void virtfn_link_name(char *buf, size_t len, int id)
{
    snprintf(buf, len, "virtfn%u", (unsigned int)id);
}

static int virtfn_add(struct pci_dev *dev, int id, int reset)
{
    struct pci_sriov *iov = dev->sriov;
    struct pci_dev *virtfn;
    struct pci_bus *bus;
    char buf[16];
    int rc = -ENOMEM;

    mutex_lock(&iov->dev->sriov->lock);
    bus = virtfn_add_bus(dev->bus, virtfn_bus(dev, id));
    if (!bus)
        goto failed;
    virtfn = pci_alloc_dev(bus);
    if (!virtfn)
        goto failed0;
    virtfn->devfn = virtfn_devfn(dev, id);
    virtfn->vendor = dev->vendor;
    pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_DID, &virtfn->device);
    if (pci_setup_device(virtfn)) {
        pci_bus_put(virtfn->bus);
        kfree(virtfn);
        rc = -EIO;
        goto failed0;
    }
    virtfn->dev.parent = dev->dev.parent;
    virtfn->physfn = pci_dev_get(dev);
    virtfn->is_virtfn = 1;
    virtfn->multifunction = 0;

    for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
        struct resource *res = &dev->resource[PCI_IOV_RESOURCES + i];
        if (!res->parent)
            continue;
        struct resource *vres = &virtfn->resource[i];
        resource_size_t size = resource_size(res) / iov->total_VFs;
        vres->name = pci_name(virtfn);
        vres->flags = res->flags;
        vres->start = pci_iov::vf_slice_start(res->start, resource_size(res), iov->total_VFs,
                                              (unsigned int)id);
        vres->end = vres->start + size - 1;
        // Inside the physical function's BAR by construction.
        if (request_resource(res, vres))
            dev_err(&dev->dev, "VF%d BAR %d: %pR outside %pR\n", id, i, vres, res);
    }

    if (reset)
        __pci_reset_function(virtfn);
    pci_device_add(virtfn, virtfn->bus);
    mutex_unlock(&iov->dev->sriov->lock);

    pci_bus_add_device(virtfn);
    virtfn_link_name(buf, sizeof(buf), id);
    rc = sysfs_create_link(&dev->dev.kobj, &virtfn->dev.kobj, buf);
    if (rc)
        goto failed1;
    rc = sysfs_create_link(&virtfn->dev.kobj, &dev->dev.kobj, "physfn");
    if (rc)
        goto failed2;
    kobject_uevent(&virtfn->dev.kobj, KOBJ_CHANGE);
    return 0;

failed2:
    sysfs_remove_link(&dev->dev.kobj, buf);
failed1:
    // The reference on the physical function goes with the VF's release.
    mutex_lock(&iov->dev->sriov->lock);
    pci_stop_and_remove_bus_device(virtfn);
failed0:
    virtfn_remove_bus(dev->bus, bus);
failed:
    mutex_unlock(&iov->dev->sriov->lock);
    return rc;
}

static void virtfn_remove(struct pci_dev *dev, int id, int reset)
{
    struct pci_sriov *iov = dev->sriov;
    struct pci_dev *virtfn = pci_get_domain_bus_and_slot(
        pci_domain_nr(dev->bus), (unsigned int)virtfn_bus(dev, id), virtfn_devfn(dev, id));
    if (!virtfn)
        return;
    if (reset) {
        device_release_driver(&virtfn->dev);
        __pci_reset_function(virtfn);
    }
    char buf[16];
    virtfn_link_name(buf, sizeof(buf), id);
    sysfs_remove_link(&dev->dev.kobj, buf);
    // A surprise removal may have taken the VF's directory already.
    if (virtfn->dev.kobj.sd)
        sysfs_remove_link(&virtfn->dev.kobj, "physfn");

    mutex_lock(&iov->dev->sriov->lock);
    struct pci_bus *bus = virtfn->bus;
    pci_stop_and_remove_bus_device(virtfn);
    virtfn_remove_bus(dev->bus, bus);
    mutex_unlock(&iov->dev->sriov->lock);
    pci_dev_put(virtfn);
}

static void sriov_migration_task(struct work_struct *work)
{
    struct pci_sriov *iov = container_of(work, struct pci_sriov, mtask);
    // Once disabling has switched migration off the state array may be
    // gone and the VFs are being removed: only the request is answered.
    const bool on = READ_ONCE(iov->ctrl) & PCI_SRIOV_CTRL_VFM;
    for (int i = iov->initial_VFs; on && i < iov->num_VFs; i++) {
        u8 state = readb(iov->mstate + i);
        if (state == PCI_SRIOV_VFM_MI) {
            writeb(PCI_SRIOV_VFM_AV, iov->mstate + i);
            if (readb(iov->mstate + i) == PCI_SRIOV_VFM_AV)
                virtfn_add(iov->self, i, 1);
        } else if (state == PCI_SRIOV_VFM_MO) {
            virtfn_remove(iov->self, i, 1);
            writeb(PCI_SRIOV_VFM_UA, iov->mstate + i);
            if (readb(iov->mstate + i) == PCI_SRIOV_VFM_AV)
                virtfn_add(iov->self, i, 0);
        }
    }
    pci_write_config_word(iov->self, iov->pos + PCI_SRIOV_STATUS, PCI_SRIOV_STATUS_VFM);
}

static int sriov_enable_migration(struct pci_dev *dev, int nr_virtfn)
{
    struct pci_sriov *iov = dev->sriov;
    if (nr_virtfn <= iov->initial_VFs)
        return 0;
    u32 table;
    pci_read_config_dword(dev, iov->pos + PCI_SRIOV_VFM, &table);
    unsigned int bir = PCI_SRIOV_VFM_BIR(table);
    if (bir > PCI_STD_RESOURCE_END)
        return -EIO;
    // Only a placed memory BAR holds the array: an I/O BAR's port numbers
    // would be mapped as whatever memory has those addresses.
    const unsigned long flags = dev->resource[bir].flags;
    if (!(flags & IORESOURCE_MEM) || (flags & IORESOURCE_UNSET))
        return -EIO;
    u64 offset = PCI_SRIOV_VFM_OFFSET(table);
    if (offset + (u64)nr_virtfn > pci_resource_len(dev, bir))
        return -EIO;
    resource_size_t pa = pci_resource_start(dev, bir) + offset;
    iov->mstate = (u8 __iomem *)ioremap_nocache(pa, (unsigned long)nr_virtfn);
    if (!iov->mstate)
        return -ENOMEM;
    iov->ctrl |= PCI_SRIOV_CTRL_VFM | PCI_SRIOV_CTRL_INTR;
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
    return 0;
}

static void sriov_disable_migration(struct pci_dev *dev)
{
    struct pci_sriov *iov = dev->sriov;
    if (!iov->mstate)
        return;
    WRITE_ONCE(iov->ctrl, iov->ctrl & (u16) ~(PCI_SRIOV_CTRL_VFM | PCI_SRIOV_CTRL_INTR));
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
    flush_work(&iov->mtask);
    iounmap(iov->mstate);
    iov->mstate = nullptr;
}

// A control write that switches VFs on or off, with the function's
// configuration access held off until they settle.
static void sriov_write_ctrl_settled(struct pci_dev *dev, unsigned int delay_ms)
{
    struct pci_sriov *iov = dev->sriov;
    pci_cfg_access_lock(dev);
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
    msleep(delay_ms);
    pci_cfg_access_unlock(dev);
}

static int sriov_enable(struct pci_dev *dev, int nr_virtfn)
{
    struct pci_sriov *iov = dev->sriov;
    struct pci_dev *pdev = nullptr;
    u16 initial, offset, stride;
    int rc, i, nres;

    if (!nr_virtfn)
        return 0;
    if (iov->num_VFs)
        return -EINVAL;

    pci_read_config_word(dev, iov->pos + PCI_SRIOV_INITIAL_VF, &initial);
    if (initial > iov->total_VFs ||
        (!(iov->cap & PCI_SRIOV_CAP_VFM) && initial != iov->total_VFs))
        return -EIO;
    if (nr_virtfn < 0 || nr_virtfn > iov->total_VFs ||
        (!(iov->cap & PCI_SRIOV_CAP_VFM) && nr_virtfn > initial))
        return -EINVAL;

    pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_OFFSET, &offset);
    pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_STRIDE, &stride);
    if (!pci_iov::placement_ok(offset, stride, (unsigned int)nr_virtfn))
        return -EIO;

    nres = 0;
    for (i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++)
        if (dev->resource[i].parent)
            nres++;
    if (nres != iov->nres) {
        dev_err(&dev->dev, "not enough MMIO resources for SR-IOV\n");
        return -ENOMEM;
    }
    iov->offset = offset;
    iov->stride = stride;

    if (virtfn_bus(dev, nr_virtfn - 1) > (int)dev->bus->busn_res.end) {
        dev_err(&dev->dev, "SR-IOV: bus number out of range\n");
        return -ENOMEM;
    }

    int mask = 0;
    for (i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++)
        mask |= 1 << i;
    if (pci_enable_resources(dev, mask)) {
        dev_err(&dev->dev, "SR-IOV: IOV BARS not allocated\n");
        return -ENOMEM;
    }

    if (iov->link != dev->devfn) {
        pdev = pci_get_slot(dev->bus, iov->link);
        if (!pdev)
            return -ENODEV;
        bool physfn = pdev->is_physfn;
        rc = physfn ? sysfs_create_link(&dev->dev.kobj, &pdev->dev.kobj, "dep_link") : -ENOSYS;
        pci_dev_put(pdev);
        if (rc)
            return rc;
    }

    pci_write_config_word(dev, iov->pos + PCI_SRIOV_NUM_VF, (u16)nr_virtfn);
    iov->ctrl |= PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE;
    sriov_write_ctrl_settled(dev, VF_ENABLE_DELAY_MS);

    iov->initial_VFs = initial;
    if (nr_virtfn < initial)
        initial = (u16)nr_virtfn;
    for (i = 0; i < initial; i++) {
        rc = virtfn_add(dev, i, 0);
        if (rc)
            goto failed;
    }

    if (iov->cap & PCI_SRIOV_CAP_VFM) {
        rc = sriov_enable_migration(dev, nr_virtfn);
        if (rc)
            goto failed;
    }

    kobject_uevent(&dev->dev.kobj, KOBJ_CHANGE);
    iov->num_VFs = (u16)nr_virtfn;
    return 0;

failed:
    while (i--)
        virtfn_remove(dev, i, 0);
    iov->ctrl &= (u16) ~(PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
    pci_cfg_access_lock(dev);
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_NUM_VF, 0);
    msleep(VF_DISABLE_DELAY_MS);
    pci_cfg_access_unlock(dev);
    if (iov->link != dev->devfn)
        sysfs_remove_link(&dev->dev.kobj, "dep_link");
    return rc;
}

static void sriov_disable(struct pci_dev *dev)
{
    struct pci_sriov *iov = dev->sriov;
    if (!iov->num_VFs)
        return;
    if (iov->cap & PCI_SRIOV_CAP_VFM)
        sriov_disable_migration(dev);
    for (int i = 0; i < iov->num_VFs; i++)
        virtfn_remove(dev, i, 0);
    iov->ctrl &= (u16) ~(PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
    sriov_write_ctrl_settled(dev, VF_DISABLE_DELAY_MS);
    if (iov->link != dev->devfn)
        sysfs_remove_link(&dev->dev.kobj, "dep_link");
    iov->num_VFs = 0;
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_NUM_VF, 0);
}

static int sriov_init(struct pci_dev *dev, int pos)
{
    struct pci_dev *pdev = nullptr;
    struct pci_sriov *iov;
    u16 ctrl, total, offset, stride;
    u32 pgsz;
    int rc, nres;

    pci_read_config_word(dev, pos + PCI_SRIOV_CTRL, &ctrl);
    if (ctrl & PCI_SRIOV_CTRL_VFE) {
        pci_write_config_word(dev, pos + PCI_SRIOV_CTRL, 0);
        msleep(VF_DISABLE_DELAY_MS);
    }

    pci_read_config_word(dev, pos + PCI_SRIOV_TOTAL_VF, &total);
    if (!total)
        return 0;

    ctrl = 0;
    {
        struct pci_dev *d;
        down_read(&pci_bus_sem);
        list_for_each_entry(d, &dev->bus->devices, bus_list) {
            if (d->is_physfn) {
                pdev = d;
                break;
            }
        }
        up_read(&pci_bus_sem);
    }
    if (!pdev && dev->bus->self && dev->bus->self->ari_enabled)
        ctrl |= PCI_SRIOV_CTRL_ARI;
    pci_write_config_word(dev, pos + PCI_SRIOV_CTRL, ctrl);
    pci_write_config_word(dev, pos + PCI_SRIOV_NUM_VF, 0);

    pci_read_config_word(dev, pos + PCI_SRIOV_VF_OFFSET, &offset);
    pci_read_config_word(dev, pos + PCI_SRIOV_VF_STRIDE, &stride);
    if (!pci_iov::placement_ok(offset, stride, total))
        return -EIO;

    pci_read_config_dword(dev, pos + PCI_SRIOV_SUP_PGSIZE, &pgsz);
    pgsz = pci_iov::system_page_size(pgsz);
    if (!pgsz)
        return -EIO;
    pci_write_config_dword(dev, pos + PCI_SRIOV_SYS_PGSIZE, pgsz);

    nres = 0;
    for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
        struct resource *res = &dev->resource[PCI_IOV_RESOURCES + i];
        int reg = pos + PCI_SRIOV_BAR + 4 * i;
        i += __pci_read_base(dev, pci_bar_unknown, res, (unsigned int)reg);
        if (!res->flags)
            continue;
        u64 whole = pci_iov::vf_bar_total(resource_size(res), total);
        // Overflowing lengths are refused like unaligned ones.
        if (!whole || res->start + (whole - 1) < res->start) {
            rc = -EIO;
            goto failed;
        }
        res->end = res->start + whole - 1;
        nres++;
    }

    iov = (struct pci_sriov *)kzalloc(sizeof(*iov), GFP_KERNEL);
    if (!iov) {
        rc = -ENOMEM;
        goto failed;
    }
    iov->pos = pos;
    iov->nres = nres;
    iov->ctrl = ctrl;
    iov->total_VFs = total;
    iov->offset = offset;
    iov->stride = stride;
    iov->pgsz = pgsz;
    iov->self = dev;
    pci_read_config_dword(dev, pos + PCI_SRIOV_CAP, &iov->cap);
    pci_read_config_byte(dev, pos + PCI_SRIOV_FUNC_LINK, &iov->link);
    if (pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END)
        iov->link = (u8)PCI_DEVFN(PCI_SLOT(dev->devfn), iov->link);
    iov->dev = pdev ? pci_dev_get(pdev) : dev;
    mutex_init(&iov->lock);
    INIT_WORK(&iov->mtask, sriov_migration_task);
    dev->sriov = iov;
    dev->is_physfn = 1;
    return 0;

failed:
    for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++)
        dev->resource[i].flags = 0;
    return rc;
}

int pci_iov_init(struct pci_dev *dev)
{
    if (!pci_is_pcie(dev))
        return -ENODEV;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_SRIOV);
    if (!pos)
        return -ENODEV;
    int type = pci_pcie_type(dev);
    if (type != PCI_EXP_TYPE_ENDPOINT && type != PCI_EXP_TYPE_RC_END)
        return -ENODEV;
    return sriov_init(dev, pos);
}

void pci_iov_release(struct pci_dev *dev)
{
    if (dev->is_virtfn) {
        pci_dev_put(dev->physfn);
        dev->physfn = nullptr;
        dev->is_virtfn = 0;
        return;
    }
    if (!dev->is_physfn)
        return;
    struct pci_sriov *iov = dev->sriov;
    // Only a caller that took the VFs away behind the record's back.
    if (iov->num_VFs)
        dev_err(&dev->dev, "released with %u VFs still enabled\n", iov->num_VFs);
    // A migration request may have queued the task after disabling.
    cancel_work_sync(&iov->mtask);
    if (iov->dev != dev)
        pci_dev_put(iov->dev);
    mutex_destroy(&iov->lock);
    kfree(iov);
    dev->sriov = nullptr;
    dev->is_physfn = 0;
}

int pci_iov_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type)
{
    if (resno < PCI_IOV_RESOURCES || resno > PCI_IOV_RESOURCE_END || !dev->is_physfn)
        return 0;
    *type = pci_bar_unknown;
    return dev->sriov->pos + PCI_SRIOV_BAR + 4 * (resno - PCI_IOV_RESOURCES);
}

resource_size_t pci_sriov_resource_alignment(struct pci_dev *dev, int resno)
{
    enum pci_bar_type type;
    int reg = pci_iov_resource_bar(dev, resno, &type);
    if (!reg)
        return 0;
    struct resource tmp = {};
    __pci_read_base(dev, type, &tmp, (unsigned int)reg);
    return resource_alignment(&tmp);
}

void pci_restore_iov_state(struct pci_dev *dev)
{
    if (!dev->is_physfn)
        return;
    struct pci_sriov *iov = dev->sriov;
    u16 ctrl;
    pci_read_config_word(dev, iov->pos + PCI_SRIOV_CTRL, &ctrl);
    if (ctrl & PCI_SRIOV_CTRL_VFE)
        return;
    for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++)
        pci_update_resource(dev, i);
    pci_write_config_dword(dev, iov->pos + PCI_SRIOV_SYS_PGSIZE, iov->pgsz);
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_NUM_VF, iov->num_VFs);
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
    if (iov->ctrl & PCI_SRIOV_CTRL_VFE)
        msleep(VF_ENABLE_DELAY_MS);
}

int pci_iov_bus_range(struct pci_bus *bus)
{
    int max = 0;
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!dev->is_physfn)
            continue;
        int busnr = virtfn_bus(dev, dev->sriov->total_VFs - 1);
        if (busnr > max)
            max = busnr;
    }
    // Never more numbers than a bus can have.
    if (max > 0xff)
        max = 0xff;
    return max ? max - bus->number : 0;
}

int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn)
{
    if (!dev->is_physfn)
        return -ENOSYS;
    return sriov_enable(dev, nr_virtfn);
}
EXPORT_SYMBOL_GPL(pci_enable_sriov);

void pci_disable_sriov(struct pci_dev *dev)
{
    if (!dev->is_physfn)
        return;
    sriov_disable(dev);
}
EXPORT_SYMBOL_GPL(pci_disable_sriov);

int pci_sriov_migration(struct pci_dev *dev)
{
    if (!dev->is_physfn)
        return 0;
    struct pci_sriov *iov = dev->sriov;
    // Only while migration is switched on: within the initial VFs a
    // capable device has no state array for the task to read.
    if (!iov->num_VFs || !(READ_ONCE(iov->ctrl) & PCI_SRIOV_CTRL_VFM))
        return 0;
    u16 status;
    pci_read_config_word(dev, iov->pos + PCI_SRIOV_STATUS, &status);
    if (!(status & PCI_SRIOV_STATUS_VFM))
        return 0;
    schedule_work(&iov->mtask);
    return 1;
}
EXPORT_SYMBOL_GPL(pci_sriov_migration);

int pci_num_vf(struct pci_dev *dev)
{
    return dev->is_physfn ? dev->sriov->num_VFs : 0;
}
EXPORT_SYMBOL_GPL(pci_num_vf);

int pci_vfs_assigned(struct pci_dev *dev)
{
    if (!dev->is_physfn)
        return 0;
    u16 dev_id;
    pci_read_config_word(dev, dev->sriov->pos + PCI_SRIOV_VF_DID, &dev_id);
    int assigned = 0;
    struct pci_dev *vfdev = nullptr;
    // pci_get_device drops the previous match's reference.
    while ((vfdev = pci_get_device(dev->vendor, dev_id, vfdev)) != nullptr) {
        if (vfdev->is_virtfn && vfdev->physfn == dev &&
            (vfdev->dev_flags & PCI_DEV_FLAGS_ASSIGNED))
            assigned++;
    }
    return assigned;
}
EXPORT_SYMBOL_GPL(pci_vfs_assigned);

int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs)
{
    if (!dev->is_physfn)
        return -ENOSYS;
    if (numvfs > dev->sriov->total_VFs)
        return -EINVAL;
    if (dev->sriov->ctrl & PCI_SRIOV_CTRL_VFE)
        return -EBUSY;
    dev->sriov->driver_max_VFs = numvfs;
    return 0;
}
EXPORT_SYMBOL_GPL(pci_sriov_set_totalvfs);

int pci_sriov_get_totalvfs(struct pci_dev *dev)
{
    if (!dev->is_physfn)
        return 0;
    return dev->sriov->driver_max_VFs ? dev->sriov->driver_max_VFs : dev->sriov->total_VFs;
}
EXPORT_SYMBOL_GPL(pci_sriov_get_totalvfs);

} // extern "C"
