// ATS, PRI and PASID on crafted PCI Express functions (the registers and
// the sharing between a physical function and its virtual ones), and ATS
// on the emulator's own capability where a function has it ("ats=on").
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/pci_ats.h>
#include "fake_domain_ktest.h"
#include "iov.h"

namespace {

constexpr int ATS_AT = 0x100, PRI_AT = 0x110, PASID_AT = 0x120;

void put_ext(struct fake_fn *f, int at, u16 id, int next)
{
    put32(&f->cfg[at], (u32)id | 1u << 16 | (u32)next << 20);
}

// An endpoint with ATS (queue depth field 0), PRI (stopped, capacity 0x20)
// and PASID (width 20, execute permission only).
struct fake_fn *add_endpoint(u8 slot)
{
    struct fake_fn *f = add_fn(0, slot, 0, 0x1111, 0x3333, 0xff0000, 0);
    add_cap(f, 0x40, PCI_CAP_ID_EXP, 0);
    put16(&f->cfg[0x42], 2);
    put_ext(f, ATS_AT, PCI_EXT_CAP_ID_ATS, PRI_AT);
    put_ext(f, PRI_AT, PCI_EXT_CAP_ID_PRI, PASID_AT);
    put16(&f->cfg[PRI_AT + PCI_PRI_STATUS], PCI_PRI_STATUS_STOPPED);
    put32(&f->cfg[PRI_AT + PCI_PRI_MAX_REQ], 0x20);
    put_ext(f, PASID_AT, PCI_EXT_CAP_ID_PASID, 0);
    put16(&f->cfg[PASID_AT + PCI_PASID_CAP], 20 << 8 | PCI_PASID_CAP_EXEC);
    return f;
}

u16 get16(const struct fake_fn *f, int at)
{
    return (u16)(f->cfg[at] | f->cfg[at + 1] << 8);
}

u32 get32(const struct fake_fn *f, int at)
{
    return (u32)get16(f, at) | (u32)get16(f, at + 2) << 16;
}

// Slots 1 and 2 are endpoints with every capability, slot 3 a plain
// PCI Express function.
struct ats_domain {
    struct pci_bus *bus = nullptr;
    struct fake_fn *fn[4] = {};
    struct pci_dev *dev[4] = {};

    bool setup()
    {
        if (!new_domain())
            return false;
        fn[1] = add_endpoint(1);
        fn[2] = add_endpoint(2);
        fn[3] = add_fn(0, 3, 0, 0x1111, 0x4444, 0xff0000, 0);
        add_cap(fn[3], 0x40, PCI_CAP_ID_EXP, 0);
        put16(&fn[3]->cfg[0x42], 2);
        bus = scan_fake_domain();
        if (!bus)
            return false;
        for (int i = 1; i < 4; i++)
            if (!(dev[i] = fake_dev(0, i, 0)))
                return false;
        return true;
    }

    ~ats_domain()
    {
        for (struct pci_dev *d : dev) {
            if (d) {
                d->is_physfn = d->is_virtfn = 0;
                d->physfn = nullptr;
                pci_dev_put(d);
            }
        }
        if (bus)
            remove_fake_domain(bus);
        vfree(fd);
        fd = nullptr;
    }
};

}  // namespace

KTEST(pci_ats, enable_disable_and_restore)
{
    ats_domain d;
    KASSERT(d.setup());
    struct pci_dev *dev = d.dev[1];
    struct fake_fn *f = d.fn[1];
    // Queue depth 0 in the capability means 32, before and after enabling.
    KEXPECT_EQ(pci_ats_queue_depth(dev), 32);
    KEXPECT_EQ(pci_ats_queue_depth(d.dev[3]), -ENODEV);
    KEXPECT_EQ(pci_enable_ats(d.dev[3], 12), -ENODEV);
    KEXPECT(!d.dev[3]->ats);
    KEXPECT_EQ(pci_enable_ats(dev, 11), -EINVAL);
    KEXPECT(!dev->ats);

    KASSERT(pci_enable_ats(dev, 12) == 0);
    KEXPECT_EQ(get16(f, ATS_AT + PCI_ATS_CTRL), PCI_ATS_CTRL_ENABLE);
    KEXPECT(pci_ats_enabled(dev) && dev->ats->pos == ATS_AT && dev->ats->qdep == 32);
    KEXPECT_EQ(pci_ats_queue_depth(dev), 32);
    pci_disable_ats(dev);
    KEXPECT_EQ(get16(f, ATS_AT + PCI_ATS_CTRL), 0);
    KEXPECT(!dev->ats);

    // 8 KiB pages: STU field 1. A reset clears Control; the saved state
    // puts it back.
    KASSERT(pci_enable_ats(dev, 13) == 0);
    KEXPECT_EQ(get16(f, ATS_AT + PCI_ATS_CTRL), PCI_ATS_CTRL_ENABLE | 1);
    KASSERT(pci_save_state(dev) == 0);
    put16(&f->cfg[ATS_AT + PCI_ATS_CTRL], 0);
    pci_restore_state(dev);
    KEXPECT_EQ(get16(f, ATS_AT + PCI_ATS_CTRL), PCI_ATS_CTRL_ENABLE | 1);
    // Disabling clears Enable alone; nothing to restore afterwards.
    pci_disable_ats(dev);
    KEXPECT_EQ(get16(f, ATS_AT + PCI_ATS_CTRL), 1);
    put16(&f->cfg[ATS_AT + PCI_ATS_CTRL], 0);
    KASSERT(pci_save_state(dev) == 0);
    pci_restore_state(dev);
    KEXPECT_EQ(get16(f, ATS_AT + PCI_ATS_CTRL), 0);
}

// Slot 1 plays a physical function, slot 2 one of its virtual functions.
KTEST(pci_ats, virtual_functions_share_the_physical_record)
{
    ats_domain d;
    KASSERT(d.setup());
    struct pci_dev *pf = d.dev[1], *vf = d.dev[2];
    // Only the record's lock is used: it serialises the shared ATS record.
    struct pci_sriov iov = {};
    mutex_init(&iov.lock);
    pf->sriov = &iov;
    pf->is_physfn = 1;
    vf->is_virtfn = 1;
    vf->physfn = pf;

    KASSERT(pci_enable_ats(pf, 13) == 0);
    KASSERT(pf->ats);
    KEXPECT_EQ(pf->ats->ref_cnt, 1);
    KEXPECT_EQ(get16(d.fn[1], ATS_AT + PCI_ATS_CTRL), PCI_ATS_CTRL_ENABLE | 1);
    // Another page size than the physical function's is refused.
    KEXPECT_EQ(pci_enable_ats(vf, 12), -EINVAL);
    KEXPECT_EQ(pf->ats->ref_cnt, 1);
    KEXPECT(!vf->ats);
    // The same is taken, without an STU of the virtual function's own.
    KASSERT(pci_enable_ats(vf, 13) == 0);
    KEXPECT_EQ(pf->ats->ref_cnt, 2);
    KEXPECT(vf->ats && vf->ats != pf->ats);
    KEXPECT_EQ(get16(d.fn[2], ATS_AT + PCI_ATS_CTRL), PCI_ATS_CTRL_ENABLE);
    KEXPECT_EQ(pci_ats_queue_depth(vf), 0);
    // The physical function's record lives until its last user leaves.
    pci_disable_ats(pf);
    KEXPECT(pf->ats && pf->ats->ref_cnt == 1 && !pf->ats->is_enabled);
    KEXPECT_EQ(get16(d.fn[1], ATS_AT + PCI_ATS_CTRL), PCI_ATS_CTRL_STU(1));
    pci_disable_ats(vf);
    KEXPECT(!pf->ats && !vf->ats);
    KEXPECT_EQ(get16(d.fn[2], ATS_AT + PCI_ATS_CTRL), 0);
}

KTEST(pci_ats, page_requests)
{
    ats_domain d;
    KASSERT(d.setup());
    struct pci_dev *dev = d.dev[1];
    struct fake_fn *f = d.fn[1];
    KEXPECT_EQ(pci_enable_pri(d.dev[3], 8), -EINVAL);
    KEXPECT_EQ(pci_reset_pri(d.dev[3]), -EINVAL);
    pci_disable_pri(d.dev[3]);

    // The allocation is capped by the capacity.
    KASSERT(pci_enable_pri(dev, 0x100) == 0);
    KEXPECT_EQ(get32(f, PRI_AT + PCI_PRI_ALLOC_REQ), 0x20);
    KEXPECT_EQ(get16(f, PRI_AT + PCI_PRI_CTRL), PCI_PRI_CTRL_ENABLE);
    KEXPECT_EQ(pci_enable_pri(dev, 8), -EBUSY);
    KEXPECT_EQ(pci_reset_pri(dev), -EBUSY);
    pci_disable_pri(dev);
    KEXPECT_EQ(get16(f, PRI_AT + PCI_PRI_CTRL), 0);
    KEXPECT_EQ(pci_reset_pri(dev), 0);
    KEXPECT_EQ(get16(f, PRI_AT + PCI_PRI_CTRL), PCI_PRI_CTRL_RESET);

    // A smaller request is taken as it is; a function still running its
    // page requests (not Stopped) is busy.
    put16(&f->cfg[PRI_AT + PCI_PRI_CTRL], 0);
    KASSERT(pci_enable_pri(dev, 8) == 0);
    KEXPECT_EQ(get32(f, PRI_AT + PCI_PRI_ALLOC_REQ), 8);
    pci_disable_pri(dev);
    put16(&f->cfg[PRI_AT + PCI_PRI_STATUS], 0);
    put32(&f->cfg[PRI_AT + PCI_PRI_ALLOC_REQ], 0);
    KEXPECT_EQ(pci_enable_pri(dev, 8), -EBUSY);
    KEXPECT_EQ(get16(f, PRI_AT + PCI_PRI_CTRL), 0);
    KEXPECT_EQ(get32(f, PRI_AT + PCI_PRI_ALLOC_REQ), 0);
}

KTEST(pci_ats, process_address_space_ids)
{
    ats_domain d;
    KASSERT(d.setup());
    struct pci_dev *dev = d.dev[1];
    struct fake_fn *f = d.fn[1];
    KEXPECT_EQ(pci_max_pasids(dev), 1048576);
    KEXPECT_EQ(pci_pasid_features(dev), PCI_PASID_CAP_EXEC);
    KEXPECT_EQ(pci_max_pasids(d.dev[3]), -EINVAL);
    KEXPECT_EQ(pci_pasid_features(d.dev[3]), -EINVAL);
    KEXPECT_EQ(pci_enable_pasid(d.dev[3], 0), -EINVAL);

    // Privileged mode is not supported.
    KEXPECT_EQ(pci_enable_pasid(dev, PCI_PASID_CAP_PRIV), -EINVAL);
    KEXPECT_EQ(pci_enable_pasid(dev, PCI_PASID_CAP_EXEC | PCI_PASID_CAP_PRIV), -EINVAL);
    KEXPECT_EQ(get16(f, PASID_AT + PCI_PASID_CTRL), 0);
    KASSERT(pci_enable_pasid(dev, PCI_PASID_CAP_EXEC) == 0);
    KEXPECT_EQ(get16(f, PASID_AT + PCI_PASID_CTRL), PCI_PASID_CTRL_ENABLE | PCI_PASID_CTRL_EXEC);
    KEXPECT_EQ(pci_enable_pasid(dev, 0), -EINVAL);
    pci_disable_pasid(dev);
    KEXPECT_EQ(get16(f, PASID_AT + PCI_PASID_CTRL), 0);

    // Widths past what PCI Express defines do not overflow.
    put16(&f->cfg[PASID_AT + PCI_PASID_CAP], 31 << 8);
    KEXPECT_EQ(pci_max_pasids(dev), 1048576);
    put16(&f->cfg[PASID_AT + PCI_PASID_CAP], 5 << 8 | PCI_PASID_CAP_PRIV);
    KEXPECT_EQ(pci_max_pasids(dev), 32);
    KEXPECT_EQ(pci_pasid_features(dev), PCI_PASID_CAP_PRIV);
}

// The emulator gives a virtio function behind a root port the ATS
// capability with "ats=on" (the Q35 boot has one).
KTEST(pci_ats, emulator_capability)
{
    struct pci_dev *dev = nullptr, *found = nullptr;
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
        if (pci_domain_nr(dev->bus) != FAKE_DOMAIN && pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS)) {
            found = pci_dev_get(dev);
            pci_dev_put(dev);
            break;
        }
    }
    if (!found) {
        KEXPECT(!ktest_booted_with("pci_ktest_q35"), "no function with ATS");
        return;
    }
    int pos = pci_find_ext_capability(found, PCI_EXT_CAP_ID_ATS);
    int qdep = pci_ats_queue_depth(found);
    KEXPECT(qdep >= 1 && qdep <= 32, "%d", qdep);
    KASSERT(!pci_ats_enabled(found));
    KASSERT(pci_enable_ats(found, 12) == 0);
    u16 ctrl;
    pci_read_config_word(found, pos + PCI_ATS_CTRL, &ctrl);
    KEXPECT_EQ(ctrl & (PCI_ATS_CTRL_ENABLE | 0x1f), PCI_ATS_CTRL_ENABLE);
    KEXPECT_EQ(pci_ats_queue_depth(found), qdep);
    // Back after a function-level loss of Control.
    KEXPECT_EQ(pci_save_state(found), 0);
    pci_write_config_word(found, pos + PCI_ATS_CTRL, 0);
    pci_restore_state(found);
    pci_read_config_word(found, pos + PCI_ATS_CTRL, &ctrl);
    KEXPECT(ctrl & PCI_ATS_CTRL_ENABLE);
    pci_disable_ats(found);
    pci_read_config_word(found, pos + PCI_ATS_CTRL, &ctrl);
    KEXPECT_EQ(ctrl & PCI_ATS_CTRL_ENABLE, 0);
    pci_dev_put(found);
}
