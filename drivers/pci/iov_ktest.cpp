// SR-IOV on crafted physical functions whose capability answers like the
// silicon (VFs appear in configuration space while VF enable is set), and
// on the emulator's NVMe controller behind a root port, whose VFs are real.
#include <tovra/ktest.h>
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <tovra/kthread.h>
#include <tovra/rtmutex.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/pci_acpi.h>
#include <acpi/acpi_bus.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <x86/io.h>
#include "fake_domain_ktest.h"
#include "iov.h"
#include "iov_calc.h"

namespace {

constexpr int SRIOV_AT = 0x100;
constexpr u16 VF_DID = 0x5556;
constexpr u32 VF_BAR0_SIZE = 0x4000;                // per VF, 32-bit
constexpr u32 VF_BAR2_SIZE = 0x1000;                // per VF, 64-bit (slots 2 and 3)
constexpr const char *SYS = "/ktpciiov";

u16 get16(const struct fake_fn *f, int at)
{
    return (u16)(f->cfg[at] | f->cfg[at + 1] << 8);
}

u32 get32(const struct fake_fn *f, int at)
{
    return (u32)get16(f, at) | (u32)get16(f, at + 2) << 16;
}

// The writable address bits of each VF BAR register and its fixed type bits.
struct vf_bars {
    u32 mask[6];
    u32 type[6];
};
vf_bars vfb[MAX_FNS];

// A VF's header: the emulated functions answer with this one.
u8 vf_cfg[64];

void sriov_write(struct fake_fn *f, int where, int size, u32 val)
{
    int bar = (where - SRIOV_AT - PCI_SRIOV_BAR) / 4;
    if (size == 4 && where >= SRIOV_AT + PCI_SRIOV_BAR && bar < 6 && !(where & 3)) {
        const vf_bars &b = vfb[f - fd->fns];
        put32(&f->cfg[where], (val & b.mask[bar]) | b.type[bar]);
    }
    if (where == SRIOV_AT + PCI_SRIOV_STATUS && size == 2)
        put16(&f->cfg[where], 0);          // write one to clear: one bit only
}

// Is (bus, devfn) one of the enabled VFs of a crafted physical function?
bool vf_present(unsigned int busnr, unsigned int devfn)
{
    for (int i = 0; i < fd->nr; i++) {
        const struct fake_fn *f = &fd->fns[i];
        if (f->on_write != sriov_write || !(get16(f, SRIOV_AT + PCI_SRIOV_CTRL) & PCI_SRIOV_CTRL_VFE))
            continue;
        u16 off = get16(f, SRIOV_AT + PCI_SRIOV_VF_OFFSET);
        u16 stride = get16(f, SRIOV_AT + PCI_SRIOV_VF_STRIDE);
        unsigned int n = get16(f, SRIOV_AT + PCI_SRIOV_NUM_VF);
        for (unsigned int id = 0; id < n; id++)
            if (pci_iov::vf_bus(f->bus, f->devfn, off, stride, id) == busnr &&
                pci_iov::vf_devfn(f->devfn, off, stride, id) == devfn)
                return true;
    }
    return false;
}

int iov_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    if (!find_fn(bus->number, devfn) && vf_present(bus->number, devfn)) {
        u32 v = 0;
        for (int i = 0; i < size; i++)
            v |= where + i < (int)sizeof(vf_cfg) ? (u32)vf_cfg[where + i] << (8 * i) : 0;
        *val = v;
        return 0;
    }
    return fake_read(bus, devfn, where, size, val);
}

struct pf_shape {
    u16 total = 65, initial = 65;
    u16 offset = 0x80, stride = 2;
    u32 cap = 0;
    u32 sup_pgsz = 0x553;
    u32 bar0_size = VF_BAR0_SIZE;
    u8 link_fn = 0xff;          // 0xff: itself
    u8 pcie_type = PCI_EXP_TYPE_ENDPOINT;
};

// A physical function at bus:slot.0 with VF BAR 0 (32-bit, at bar0_at) and
// VF BAR 2 (64-bit, at bar2_at).
struct fake_fn *add_pf(u8 bus, u8 slot, const pf_shape &s, u32 bar0_at, u32 bar2_at)
{
    struct fake_fn *f = add_fn(bus, slot, 0, 0x1111, 0x5555, 0x020000, 0);
    add_cap(f, 0x40, PCI_CAP_ID_EXP, 0);
    put16(&f->cfg[0x42], (u16)(s.pcie_type << 4 | 2));
    put32(&f->cfg[SRIOV_AT], PCI_EXT_CAP_ID_SRIOV | 1u << 16);
    put32(&f->cfg[SRIOV_AT + PCI_SRIOV_CAP], s.cap);
    put16(&f->cfg[SRIOV_AT + PCI_SRIOV_INITIAL_VF], s.initial);
    put16(&f->cfg[SRIOV_AT + PCI_SRIOV_TOTAL_VF], s.total);
    f->cfg[SRIOV_AT + PCI_SRIOV_FUNC_LINK] = s.link_fn == 0xff ? f->devfn : s.link_fn;
    put16(&f->cfg[SRIOV_AT + PCI_SRIOV_VF_OFFSET], s.offset);
    put16(&f->cfg[SRIOV_AT + PCI_SRIOV_VF_STRIDE], s.stride);
    put16(&f->cfg[SRIOV_AT + PCI_SRIOV_VF_DID], VF_DID);
    put32(&f->cfg[SRIOV_AT + PCI_SRIOV_SUP_PGSIZE], s.sup_pgsz);
    vf_bars &b = vfb[f - fd->fns];
    b = {};
    b.mask[0] = ~(s.bar0_size - 1) & ~0xfu;
    put32(&f->cfg[SRIOV_AT + PCI_SRIOV_BAR], bar0_at);
    b.type[2] = PCI_BASE_ADDRESS_MEM_TYPE_64;
    b.mask[2] = ~(VF_BAR2_SIZE - 1) & ~0xfu;
    b.mask[3] = ~0u;
    put32(&f->cfg[SRIOV_AT + PCI_SRIOV_BAR + 8], bar2_at | PCI_BASE_ADDRESS_MEM_TYPE_64);
    f->on_write = sriov_write;
    return f;
}

struct iov_domain {
    struct pci_bus *bus = nullptr;

    bool setup()
    {
        if (!new_domain())
            return false;
        fake_ops.read = iov_read;
        memset(vf_cfg, 0, sizeof(vf_cfg));
        put16(&vf_cfg[PCI_VENDOR_ID], 0xffff);   // VFs answer all ones here
        put16(&vf_cfg[PCI_DEVICE_ID], 0xffff);
        put32(&vf_cfg[PCI_CLASS_REVISION], 0x020000u << 8);
        return true;
    }

    bool scan()
    {
        bus = scan_fake_domain();
        return bus != nullptr;
    }

    ~iov_domain()
    {
        if (bus)
            remove_fake_domain(bus);
        fake_ops.read = fake_read;
        vfree(fd);
        fd = nullptr;
    }
};

// The VF BARs placed in the resource tree, as the assignment would.
bool claim_vf_bars(struct pci_dev *pf)
{
    for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++)
        if (pf->resource[i].flags && !pf->resource[i].parent && pci_claim_resource(pf, i))
            return false;
    return true;
}

ssize_t sysfs_write(struct pci_dev *dev, const char *file, const char *text)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/%s", SYS, pci_name(dev), file);
    return ktest_fs::path_io(path, O_WRONLY, const_cast<char *>(text), strlen(text));
}

bool sysfs_says(struct pci_dev *dev, const char *file, const char *want)
{
    char path[128], buf[64];
    snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/%s", SYS, pci_name(dev), file);
    ssize_t r = ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1);
    if (r < 0 || r >= (ssize_t)sizeof(buf))
        return false;
    buf[r] = '\0';
    return !strcmp(buf, want);
}

} // namespace

// 65 VFs at offset 0x80, stride 2: VF 63 is the bus's last function, VF 64
// needs bus 1, which the scan keeps free (the bridge behind the physical
// function gets bus 2) and enabling creates; each VF gets its slice of
// both VF BARs, its links, and disabling takes all of it away again.
KTEST(pci_iov, enable_makes_vfs_across_buses_and_disable_removes_them)
{
    iov_domain d;
    KASSERT(d.setup());
    pf_shape s;
    struct fake_fn *f = add_pf(0, 0, s, 0x80100000, 0x80400000);
    struct fake_fn *br = add_fn(0, 1, 0, 0x1111, 0x20, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(br, 0, 0, 0);
    KASSERT(d.scan());

    struct pci_dev *pf = fake_dev(0, 0, 0);
    KASSERT(pf);
    KASSERT(pf->is_physfn && pf->sriov);
    struct pci_sriov *iov = pf->sriov;
    KEXPECT_EQ(iov->pos, SRIOV_AT);
    KEXPECT_EQ(iov->total_VFs, 65);
    KEXPECT_EQ(iov->nres, 2);
    KEXPECT(iov->dev == pf && iov->self == pf, "the first physical function on its bus");
    KEXPECT_EQ(get32(f, SRIOV_AT + PCI_SRIOV_SYS_PGSIZE), 1u, "the smallest supported page");
    KEXPECT_EQ(get16(f, SRIOV_AT + PCI_SRIOV_CTRL), 0);
    KEXPECT_EQ(resource_size(&pf->resource[7]), (resource_size_t)VF_BAR0_SIZE * 65);
    KEXPECT_EQ(pf->resource[7].start, 0x80100000ull);
    KEXPECT_EQ(resource_size(&pf->resource[9]), (resource_size_t)VF_BAR2_SIZE * 65);
    KEXPECT(pf->resource[9].flags & IORESOURCE_MEM_64);
    KEXPECT_EQ(pf->resource[8].flags | pf->resource[10].flags, 0ul);
    KEXPECT_EQ(pci_sriov_resource_alignment(pf, 7), (resource_size_t)VF_BAR0_SIZE);
    KEXPECT_EQ(pci_sriov_resource_alignment(pf, 6), 0ull);
    enum pci_bar_type type;
    KEXPECT_EQ(pci_iov_resource_bar(pf, 9, &type), SRIOV_AT + PCI_SRIOV_BAR + 8);
    KEXPECT_EQ(pci_iov_resource_bar(pf, 13, &type), 0);

    KEXPECT_EQ(pci_iov_bus_range(d.bus), 1);
    struct pci_dev *bridge = fake_dev(0, 1, 0);
    KASSERT(bridge && bridge->subordinate);
    KEXPECT_EQ(bridge->subordinate->number, 2, "bus 1 stays for the VFs");
    pci_dev_put(bridge);

    KASSERT(claim_vf_bars(pf));
    int before = pci_device_count();
    KEXPECT_EQ(pci_enable_sriov(pf, 0), 0);
    KEXPECT_EQ(pci_num_vf(pf), 0, "0 VFs: nothing done");
    KEXPECT_EQ(get16(f, SRIOV_AT + PCI_SRIOV_CTRL), 0);

    KASSERT(pci_enable_sriov(pf, 65) == 0);
    KEXPECT_EQ(pci_num_vf(pf), 65);
    KEXPECT_EQ(pci_device_count(), before + 65);
    KEXPECT_EQ(get16(f, SRIOV_AT + PCI_SRIOV_CTRL), PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
    KEXPECT_EQ(get16(f, SRIOV_AT + PCI_SRIOV_NUM_VF), 65);
    KEXPECT(get16(f, PCI_COMMAND) & PCI_COMMAND_MEMORY, "the VF BARs decode");
    KEXPECT(pci_find_bus(FAKE_DOMAIN, 1) != nullptr, "a bus for VF 64");

    struct {
        int id, bus;
        unsigned int devfn;
    } where[] = { { 0, 0, 0x80 }, { 1, 0, 0x82 }, { 63, 0, 0xfe }, { 64, 1, 0x00 } };
    for (auto &w : where) {
        struct pci_dev *vf = pci_get_domain_bus_and_slot(FAKE_DOMAIN, (unsigned int)w.bus, w.devfn);
        KEXPECT(vf != nullptr, "VF %d at %02x:%02x", w.id, w.bus, w.devfn);
        if (!vf)
            continue;
        KEXPECT(vf->is_virtfn && vf->physfn == pf, "VF %d", w.id);
        KEXPECT_EQ(vf->vendor, 0x1111, "VF %d: the physical function's vendor", w.id);
        KEXPECT_EQ(vf->device, VF_DID, "VF %d", w.id);
        KEXPECT(!vf->multifunction);
        KEXPECT_EQ(vf->resource[0].start, 0x80100000ull + (u64)VF_BAR0_SIZE * w.id, "VF %d", w.id);
        KEXPECT_EQ(resource_size(&vf->resource[0]), (resource_size_t)VF_BAR0_SIZE);
        KEXPECT(vf->resource[0].parent == &pf->resource[7], "VF %d: inside the VF BAR", w.id);
        KEXPECT_EQ(vf->resource[2].start, 0x80400000ull + (u64)VF_BAR2_SIZE * w.id, "VF %d", w.id);
        KEXPECT(vf->resource[2].flags & IORESOURCE_MEM_64);
        KEXPECT_EQ(vf->resource[1].flags, 0ul);
        pci_dev_put(vf);
    }

    {
        ktest_fs::mounted_fs m{SYS, "sysfs"};
        KASSERT(m.ok(), "mount: %d", m.err);
        KEXPECT(sysfs_says(pf, "sriov_totalvfs", "65\n"));
        KEXPECT(sysfs_says(pf, "sriov_numvfs", "65\n"));
        KEXPECT(sysfs_says(pf, "virtfn64/device", "0x5556\n"), "virtfn64 leads to the VF");
        KEXPECT(sysfs_says(pf, "virtfn0/physfn/device", "0x5555\n"), "and physfn back");
        // No driver to configure VFs through the file.
        KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "3"), (ssize_t)-ENOSYS);
        KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "66"), (ssize_t)-ERANGE);
        KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "65"), 2, "the current count: nothing to do");
        KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "x"), (ssize_t)-EINVAL);
    }

    KEXPECT_EQ(pci_enable_sriov(pf, 1), -EINVAL, "already enabled");
    KEXPECT_EQ(pci_sriov_set_totalvfs(pf, 10), -EBUSY);

    struct pci_dev *vf3 = pci_get_domain_bus_and_slot(FAKE_DOMAIN, 0, 0x86);
    struct pci_dev *vf64 = pci_get_domain_bus_and_slot(FAKE_DOMAIN, 1, 0);
    KASSERT(vf3 && vf64);
    KEXPECT_EQ(pci_vfs_assigned(pf), 0);
    vf3->dev_flags |= PCI_DEV_FLAGS_ASSIGNED;
    vf64->dev_flags |= PCI_DEV_FLAGS_ASSIGNED;
    KEXPECT_EQ(pci_vfs_assigned(pf), 2);
    KEXPECT_EQ(pci_vfs_assigned(vf3), 0, "a VF has none");
    KEXPECT_EQ(pci_num_vf(vf3), 0);
    KEXPECT_EQ(pci_enable_sriov(vf3, 1), -ENOSYS);
    vf3->dev_flags &= (pci_dev_flags_t)~PCI_DEV_FLAGS_ASSIGNED;
    vf64->dev_flags &= (pci_dev_flags_t)~PCI_DEV_FLAGS_ASSIGNED;
    // The bus made for VF 64 has no bridge: the way to the root for
    // runtime wake-up goes past it to the host bridge.
    KEXPECT(vf64->bus->parent && !vf64->bus->self);
    struct device *host = d.bus->bridge;
    KASSERT(host);
    const bool host_run_wake = host->power.run_wake;
    vf64->pme_support = 1 << PCI_D3hot;
    host->power.run_wake = false;
    KEXPECT(!pci_dev_run_wake(vf64));
    host->power.run_wake = true;
    KEXPECT(pci_dev_run_wake(vf64));
    host->power.run_wake = host_run_wake;
    vf64->pme_support = 0;
    // Nor does the interrupt pin's way up, should a VF claim a pin.
    vf64->pin = 2;
    struct pci_dev *at = nullptr;
    KEXPECT_EQ(pci_get_interrupt_pin(vf64, &at), 2);
    KEXPECT(at == vf64);
    u8 pin = 3;
    KEXPECT_EQ(pci_common_swizzle(vf64, &pin), 0);
    KEXPECT_EQ(pin, 3);
    vf64->pin = 0;
    pci_dev_put(vf3);
    pci_dev_put(vf64);

    pci_disable_sriov(pf);
    KEXPECT_EQ(pci_num_vf(pf), 0);
    KEXPECT_EQ(pci_device_count(), before);
    KEXPECT(pci_find_bus(FAKE_DOMAIN, 1) == nullptr, "the VFs' bus went with them");
    KEXPECT(fake_dev(0, 0x10, 0) == nullptr);
    KEXPECT_EQ(get16(f, SRIOV_AT + PCI_SRIOV_CTRL), 0);
    KEXPECT_EQ(get16(f, SRIOV_AT + PCI_SRIOV_NUM_VF), 0);

    // The driver's limit: only while VFs are off, never above the total.
    KEXPECT_EQ(pci_sriov_set_totalvfs(pf, 66), -EINVAL);
    KEXPECT_EQ(pci_sriov_set_totalvfs(pf, 10), 0);
    KEXPECT_EQ(pci_sriov_get_totalvfs(pf), 10);
    KEXPECT_EQ(pci_sriov_set_totalvfs(pf, 0), 0);
    KEXPECT_EQ(pci_sriov_get_totalvfs(pf), 65);
    pci_dev_put(pf);
}

// Capabilities that discovery refuses: the function stays an ordinary one
// without VF BARs. One with no VFs at all is quietly ordinary too.
KTEST(pci_iov, discovery_refuses_bad_capabilities)
{
    iov_domain d;
    KASSERT(d.setup());
    struct {
        const char *what;
        pf_shape s;
    } cases[] = {
        { "offset 0", [] { pf_shape s; s.offset = 0; return s; }() },
        { "stride 0 with two VFs", [] { pf_shape s; s.total = s.initial = 2; s.stride = 0; return s; }() },
        { "no VFs", [] { pf_shape s; s.total = s.initial = 0; return s; }() },
        { "no page size", [] { pf_shape s; s.sup_pgsz = 0; return s; }() },
        { "VF BAR of half a page", [] { pf_shape s; s.bar0_size = 0x800; return s; }() },
        { "a root port", [] { pf_shape s; s.pcie_type = PCI_EXP_TYPE_ROOT_PORT; return s; }() },
    };
    for (int i = 0; i < (int)ARRAY_SIZE(cases); i++)
        add_pf(0, (u8)(i + 1), cases[i].s, 0, 0);
    pf_shape one;
    one.total = one.initial = 1;
    one.stride = 0;
    struct fake_fn *left_on = add_pf(0, 8, one, 0x80100000, 0x80400000);
    // Firmware left its VFs on: discovery turns them off first.
    put16(&left_on->cfg[SRIOV_AT + PCI_SRIOV_CTRL], PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
    put16(&left_on->cfg[SRIOV_AT + PCI_SRIOV_NUM_VF], 1);
    // Behind a root port that forwards ARI, for a function with ARI: the
    // first physical function there marks its hierarchy ARI capable.
    struct fake_fn *rp = add_fn(0, 9, 0, 0x1111, 0x70, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(rp, 0, 2, 2);
    add_cap(rp, 0x40, PCI_CAP_ID_EXP, 0);
    put16(&rp->cfg[0x42], PCI_EXP_TYPE_ROOT_PORT << 4 | 2);
    put32(&rp->cfg[0x40 + PCI_EXP_DEVCAP2], PCI_EXP_DEVCAP2_ARI);
    struct fake_fn *ari = add_pf(2, 0, one, 0, 0);
    put32(&ari->cfg[SRIOV_AT], PCI_EXT_CAP_ID_SRIOV | 1u << 16 | 0x180u << 20);
    put32(&ari->cfg[0x180], PCI_EXT_CAP_ID_ARI | 1u << 16);
    KASSERT(d.scan());
    KEXPECT_EQ(pci_iov_bus_range(d.bus), 0, "no physical function needs another bus");

    for (int i = 0; i < (int)ARRAY_SIZE(cases); i++) {
        struct pci_dev *dev = fake_dev(0, i + 1, 0);
        KEXPECT(dev != nullptr, "%s", cases[i].what);
        if (!dev)
            continue;
        KEXPECT(!dev->is_physfn && !dev->sriov, "%s", cases[i].what);
        for (int r = PCI_IOV_RESOURCES; r <= PCI_IOV_RESOURCE_END; r++)
            KEXPECT_EQ(dev->resource[r].flags, 0ul, "%s: resource %d", cases[i].what, r);
        KEXPECT_EQ(pci_enable_sriov(dev, 1), -ENOSYS, "%s", cases[i].what);
        KEXPECT_EQ(pci_sriov_get_totalvfs(dev), 0);
        KEXPECT_EQ(pci_sriov_set_totalvfs(dev, 1), -ENOSYS);
        pci_dev_put(dev);
    }
    struct pci_dev *dev = fake_dev(0, 8, 0);
    KASSERT(dev);
    KEXPECT(dev->is_physfn, "one VF needs no stride");
    KEXPECT(dev->sriov && dev->sriov->dev == dev, "first physical function on the bus");
    KEXPECT_EQ(dev->sriov->ctrl, 0, "a root bus: no ARI forwarding");
    KEXPECT_EQ(get16(left_on, SRIOV_AT + PCI_SRIOV_CTRL), 0, "VFs left on by firmware are off");
    KEXPECT_EQ(get16(left_on, SRIOV_AT + PCI_SRIOV_NUM_VF), 0);
    KEXPECT(fake_dev(0, 0x18, 0) == nullptr, "no VF object for them");
    pci_dev_put(dev);
    dev = fake_dev(2, 0, 0);
    KASSERT(dev && dev->is_physfn);
    KEXPECT(dev->bus->self->ari_enabled);
    KEXPECT_EQ(dev->sriov->ctrl, PCI_SRIOV_CTRL_ARI);
    KEXPECT_EQ(get16(ari, SRIOV_AT + PCI_SRIOV_CTRL), PCI_SRIOV_CTRL_ARI);
    pci_dev_put(dev);
}

// What enabling refuses, each leaving the capability off and no VF behind.
KTEST(pci_iov, enable_refuses_and_cleans_up)
{
    iov_domain d;
    KASSERT(d.setup());
    // Behind a bridge numbered [1-1] by firmware: VF 64 would need bus 2.
    struct fake_fn *br = add_fn(0, 1, 0, 0x1111, 0x20, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(br, 0, 1, 1);
    put16(&br->cfg[PCI_MEMORY_BASE], 0x8000);     // window [0x80000000-0x80ffffff]
    put16(&br->cfg[PCI_MEMORY_LIMIT], 0x80f0);
    pf_shape s;
    struct fake_fn *f = add_pf(1, 0, s, 0x80100000, 0x80400000);
    // Migration capable, 4 of 8 VFs available at first, state array
    // locator pointing at BAR indicator 7.
    pf_shape m;
    m.total = 8;
    m.initial = 4;
    m.offset = 1;
    m.stride = 1;
    m.cap = PCI_SRIOV_CAP_VFM;
    struct fake_fn *mf = add_pf(0, 2, m, 0x80200000, 0x80500000);
    put32(&mf->cfg[SRIOV_AT + PCI_SRIOV_VFM], 0x1000 | 7);
    set_bar(mf, 0, 0, 0x1000, 0x80800000);        // unbacked: the state bytes read idle
    set_bar(mf, 1, PCI_BASE_ADDRESS_SPACE_IO, 0x100, 0x1000);
    // Depends on 00:02.0 (a physical function), then on absent 00:05.0.
    pf_shape l;
    l.total = l.initial = 2;
    l.offset = 0x30;
    l.stride = 1;
    l.link_fn = PCI_DEVFN(2, 0);
    struct fake_fn *lf = add_pf(0, 3, l, 0x80300000, 0x80600000);
    // Initial VFs below the total without migration: a broken capability.
    pf_shape bad_initial;
    bad_initial.total = 4;
    bad_initial.initial = 2;
    bad_initial.offset = 0x40;
    bad_initial.stride = 1;
    add_pf(0, 4, bad_initial, 0, 0);
    add_fn(0, 5, 0, 0x1111, 0x77, 0x020000, 0);
    KASSERT(d.scan());

    struct pci_dev *pf = fake_dev(1, 0, 0), *mpf = fake_dev(0, 2, 0), *lpf = fake_dev(0, 3, 0),
                   *ipf = fake_dev(0, 4, 0), *plain = fake_dev(0, 5, 0);
    KASSERT(pf && mpf && lpf && ipf && plain);
    KASSERT(pf->is_physfn && mpf->is_physfn && lpf->is_physfn && ipf->is_physfn);
    KEXPECT(mpf->sriov->dev == mpf && lpf->sriov->dev == mpf,
            "the bus's first physical function serialises the others");
    int before = pci_device_count();

    {
        ktest_console_capture cap;
        KEXPECT_EQ(pci_enable_sriov(pf, 2), -ENOMEM, "VF BARs not placed");
        KEXPECT(cap.contains("not enough MMIO resources for SR-IOV"));
    }
    KASSERT(claim_vf_bars(pf) && claim_vf_bars(mpf) && claim_vf_bars(lpf));
    KEXPECT_EQ(pci_enable_sriov(pf, -1), -EINVAL);
    KEXPECT_EQ(pci_enable_sriov(pf, 66), -EINVAL);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(pci_enable_sriov(pf, 65), -ENOMEM);
        KEXPECT(cap.contains("SR-IOV: bus number out of range"));
    }
    KEXPECT_EQ(pci_enable_sriov(ipf, 2), -EIO, "initial below total without migration");
    KEXPECT_EQ(pci_enable_sriov(mpf, 5), -EIO, "no state array behind BAR indicator 7");
    KEXPECT_EQ(pci_device_count(), before, "the VFs made before the failure are gone");
    KEXPECT_EQ(get16(mf, SRIOV_AT + PCI_SRIOV_CTRL), 0);
    KEXPECT_EQ(get16(mf, SRIOV_AT + PCI_SRIOV_NUM_VF), 0);
    KEXPECT_EQ(pci_num_vf(mpf), 0);
    // BAR 0 is a page: 5 state bytes at 0xffc run past its end.
    put32(&mf->cfg[SRIOV_AT + PCI_SRIOV_VFM], 0xffc | 0);
    KEXPECT_EQ(pci_enable_sriov(mpf, 5), -EIO, "state array beyond BAR 0");
    KEXPECT_EQ(pci_device_count(), before);
    // Port numbers are no memory: a state array in the I/O BAR 1 is refused.
    put32(&mf->cfg[SRIOV_AT + PCI_SRIOV_VFM], 0x10 | 1);
    KEXPECT(mpf->resource[1].flags & IORESOURCE_IO);
    KEXPECT_EQ(pci_enable_sriov(mpf, 5), -EIO, "state array in an I/O BAR");
    KEXPECT(!mpf->sriov->mstate);
    KEXPECT_EQ(pci_num_vf(mpf), 0);
    if (pci_num_vf(mpf))
        pci_disable_sriov(mpf);
    KEXPECT_EQ(pci_device_count(), before);
    // Offset and stride are read again: a function that now says 0 is refused.
    put16(&f->cfg[SRIOV_AT + PCI_SRIOV_VF_STRIDE], 0);
    KEXPECT_EQ(pci_enable_sriov(pf, 2), -EIO);
    put16(&f->cfg[SRIOV_AT + PCI_SRIOV_VF_STRIDE], 2);
    KEXPECT_EQ(get16(f, SRIOV_AT + PCI_SRIOV_CTRL), 0, "nothing enabled by any refusal");

    // A dependency on an absent function, then on one that is no PF.
    lf->cfg[SRIOV_AT + PCI_SRIOV_FUNC_LINK] = PCI_DEVFN(5, 0);
    lpf->sriov->link = PCI_DEVFN(5, 0);
    KEXPECT_EQ(pci_enable_sriov(lpf, 2), -ENOSYS, "00:05.0 is no physical function");
    lpf->sriov->link = PCI_DEVFN(6, 0);
    KEXPECT_EQ(pci_enable_sriov(lpf, 2), -ENODEV, "00:06.0 is absent");
    lpf->sriov->link = PCI_DEVFN(2, 0);

    // 64 VFs fit on bus 1; migration capable within the initial count maps nothing.
    KEXPECT_EQ(pci_enable_sriov(pf, 64), 0);
    KEXPECT_EQ(pci_device_count(), before + 64);
    KEXPECT_EQ(pci_enable_sriov(mpf, 4), 0);
    KEXPECT(!mpf->sriov->mstate, "within the initial VFs: no migration");
    KEXPECT_EQ(pci_sriov_migration(mpf), 0);
    // A request the device raises anyway finds no migration switched on.
    put16(&mf->cfg[SRIOV_AT + PCI_SRIOV_STATUS], PCI_SRIOV_STATUS_VFM);
    KEXPECT_EQ(pci_sriov_migration(mpf), 0, "a request without migration on");
    put16(&mf->cfg[SRIOV_AT + PCI_SRIOV_STATUS], 0);
    pci_disable_sriov(mpf);
    // Beyond them: the state array at 0xff8 of BAR 0 fits; VFs 0-3 exist,
    // 4 waits for the device to migrate it in. A migration request queues
    // the task, which clears the request; disabling waits for it.
    put32(&mf->cfg[SRIOV_AT + PCI_SRIOV_VFM], 0xff8 | 0);
    KEXPECT_EQ(pci_enable_sriov(mpf, 5), 0);
    KEXPECT(mpf->sriov->mstate != nullptr);
    KEXPECT_EQ(get16(mf, SRIOV_AT + PCI_SRIOV_CTRL),
               PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE | PCI_SRIOV_CTRL_VFM | PCI_SRIOV_CTRL_INTR);
    KEXPECT_EQ(pci_num_vf(mpf), 5);
    KEXPECT_EQ(pci_device_count(), before + 4 + 64);
    KEXPECT_EQ(pci_sriov_migration(mpf), 0, "no request");
    put16(&mf->cfg[SRIOV_AT + PCI_SRIOV_STATUS], PCI_SRIOV_STATUS_VFM);
    KEXPECT_EQ(pci_sriov_migration(mpf), 1);
    KEXPECT_EQ(pci_sriov_migration(pf), 0, "not migration capable");
    pci_disable_sriov(mpf);
    KEXPECT_EQ(get16(mf, SRIOV_AT + PCI_SRIOV_STATUS), 0, "the task answered the request");
    KEXPECT(!mpf->sriov->mstate);
    KEXPECT_EQ(get16(mf, SRIOV_AT + PCI_SRIOV_CTRL), 0);
    KEXPECT_EQ(pci_enable_sriov(mpf, 4), 0);
    KEXPECT_EQ(pci_enable_sriov(lpf, 2), 0);
    {
        ktest_fs::mounted_fs mnt{SYS, "sysfs"};
        KASSERT(mnt.ok(), "mount: %d", mnt.err);
        KEXPECT(sysfs_says(lpf, "dep_link/device", "0x5555\n"), "the dependency's link");
    }
    KEXPECT_EQ(pci_device_count(), before + 70);
    pci_disable_sriov(lpf);
    pci_disable_sriov(mpf);
    pci_disable_sriov(pf);
    KEXPECT_EQ(pci_device_count(), before);
    struct pci_dev *all[] = { pf, mpf, lpf, ipf, plain };
    for (struct pci_dev *x : all)
        pci_dev_put(x);
}

// VF BARs behind a bridge are sized as optional space, but the assignment
// leaves a function of no class alone: its entries are never placed, and
// each sweep that sized them ends with them unplaced at their whole size.
KTEST(pci_iov, vf_bars_of_a_function_the_assignment_skips)
{
    struct {
        const char *how;
        void (*assign)(struct pci_bus *root, struct pci_dev *bridge);
    } ways[] = {
        { "rescan", [](struct pci_bus *root, struct pci_dev *) {
              pci_assign_unassigned_bus_resources(root); } },
        { "root bus", [](struct pci_bus *root, struct pci_dev *) {
              pci_assign_unassigned_root_bus_resources(root); } },
        { "bridge", [](struct pci_bus *, struct pci_dev *bridge) {
              pci_assign_unassigned_bridge_resources(bridge); } },
    };
    struct {
        int resno;
        resource_size_t size;
    } want[] = { { PCI_IOV_RESOURCES, VF_BAR0_SIZE }, { PCI_IOV_RESOURCES + 2, VF_BAR2_SIZE } };
    for (auto &way : ways) {
        iov_domain d;
        KASSERT(d.setup());
        struct fake_fn *br = add_fn(0, 1, 0, 0x1111, 0x20, 0x060400, PCI_HEADER_TYPE_BRIDGE);
        set_buses(br, 0, 1, 1);
        close_windows(br);
        pf_shape one;
        one.total = one.initial = 1;
        one.stride = 0;
        // Addresses from firmware, so that a single try takes the
        // optional sizes; nothing claims them.
        struct fake_fn *f = add_pf(1, 0, one, 0x80100000, 0x80400000);
        put32(&f->cfg[PCI_CLASS_REVISION], 0);
        KASSERT(d.scan());
        struct pci_dev *pf = fake_dev(1, 0, 0);
        KASSERT(pf && pf->is_physfn);
        KEXPECT_EQ(pf->class_, 0u);

        pci_lock_rescan_remove();
        way.assign(d.bus, pf->bus->self);
        pci_unlock_rescan_remove();
        for (auto &w : want) {
            const struct resource *r = &pf->resource[w.resno];
            KEXPECT(r->flags && !r->parent, "%s: resource %d", way.how, w.resno);
            KEXPECT_EQ(resource_size(r), w.size, "%s: resource %d", way.how, w.resno);
        }
        pci_dev_put(pf);
    }
}

// After a reset that cleared the capability, the saved state puts back the
// VF BARs, page size, VF count and control; a capability that still has
// VF enable set is left alone.
KTEST(pci_iov, restore_puts_the_capability_back)
{
    iov_domain d;
    KASSERT(d.setup());
    pf_shape s;
    s.total = s.initial = 4;
    s.offset = 1;
    s.stride = 1;
    struct fake_fn *f = add_pf(0, 0, s, 0x80100000, 0x80400000);
    KASSERT(d.scan());
    struct pci_dev *pf = fake_dev(0, 0, 0);
    KASSERT(pf && pf->is_physfn);
    KASSERT(claim_vf_bars(pf));
    KASSERT(pci_enable_sriov(pf, 3) == 0);
    KASSERT(pci_save_state(pf) == 0);

    auto wipe = [&] {
        for (int at = PCI_SRIOV_CTRL; at < PCI_SRIOV_VFM; at += 2)
            if (at != PCI_SRIOV_TOTAL_VF && at != PCI_SRIOV_INITIAL_VF && at != PCI_SRIOV_VF_OFFSET &&
                at != PCI_SRIOV_VF_STRIDE && at != PCI_SRIOV_VF_DID && at != PCI_SRIOV_SUP_PGSIZE &&
                at != PCI_SRIOV_SUP_PGSIZE + 2)
                put16(&f->cfg[SRIOV_AT + at], 0);
    };
    wipe();
    pci_restore_state(pf);
    KEXPECT_EQ(get16(f, SRIOV_AT + PCI_SRIOV_CTRL), PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
    KEXPECT_EQ(get16(f, SRIOV_AT + PCI_SRIOV_NUM_VF), 3);
    KEXPECT_EQ(get32(f, SRIOV_AT + PCI_SRIOV_SYS_PGSIZE), 1u);
    KEXPECT_EQ(get32(f, SRIOV_AT + PCI_SRIOV_BAR), 0x80100000u);
    KEXPECT_EQ(get32(f, SRIOV_AT + PCI_SRIOV_BAR + 8), 0x80400000u | PCI_BASE_ADDRESS_MEM_TYPE_64);

    // VF enable already on: not a word written.
    put32(&f->cfg[SRIOV_AT + PCI_SRIOV_BAR], 0x80180000);
    put16(&f->cfg[SRIOV_AT + PCI_SRIOV_NUM_VF], 1);
    pci_restore_iov_state(pf);
    KEXPECT_EQ(get32(f, SRIOV_AT + PCI_SRIOV_BAR), 0x80180000u);
    KEXPECT_EQ(get16(f, SRIOV_AT + PCI_SRIOV_NUM_VF), 1);
    put16(&f->cfg[SRIOV_AT + PCI_SRIOV_NUM_VF], 3);

    pci_disable_sriov(pf);
    // Idle: what is restored is VFs off.
    wipe();
    pci_restore_iov_state(pf);
    KEXPECT_EQ(get16(f, SRIOV_AT + PCI_SRIOV_CTRL), 0);
    KEXPECT_EQ(get32(f, SRIOV_AT + PCI_SRIOV_BAR), 0x80100000u);
    pci_dev_put(pf);
}

namespace {

// A driver for the emulated NVMe controller that only configures VFs
// through "sriov_numvfs"; it binds the VFs too (same IDs) and does nothing.
int nvme_probe(struct pci_dev *, const struct pci_device_id *)
{
    return 0;
}

// Set while a case holds the physical function's device lock, as an
// unbinding driver would; a configuration seen then ran unlocked.
bool pf_lock_held, configured_under_held_lock;

int nvme_sriov_configure(struct pci_dev *dev, int n)
{
    if (READ_ONCE(pf_lock_held))
        configured_under_held_lock = true;
    if (!n) {
        pci_disable_sriov(dev);
        return 0;
    }
    int rc = pci_enable_sriov(dev, n);
    return rc ? rc : n;
}

const struct pci_device_id nvme_ids[] = {
    { PCI_DEVICE(0x1b36, 0x0010) },
    {},
};

struct pci_driver nvme_sriov_driver = {
    .name = "ktest_sriov",
    .id_table = nvme_ids,
    .probe = nvme_probe,
    .sriov_configure = nvme_sriov_configure,
};

u32 bus_cfg32(struct pci_bus *bus, unsigned int devfn, int where)
{
    u32 v = 0;
    pci_bus_read_config_dword(bus, devfn, where, &v);
    return v;
}

struct numvfs_writer {
    struct pci_dev *pf;
    const char *text;
    ssize_t rc;
    struct completion done;
    atomic_t finished;
};

int write_numvfs(void *arg)
{
    auto *w = (numvfs_writer *)arg;
    w->rc = sysfs_write(w->pf, "sriov_numvfs", w->text);
    atomic_set(&w->finished, 1);
    complete(&w->done);
    return 0;
}

} // namespace

// The emulator's NVMe controller with four VFs behind a root port: its VF
// BAR placed by the boot's assignment, VFs that the emulator really makes
// at the routing IDs we compute (their own class code answers), configured
// by a driver through "sriov_numvfs", and gone again on disable.
KTEST(pci_iov, emulated_nvme_vfs_behind_root_port)
{
    struct pci_dev *pf = nullptr;
    while ((pf = pci_get_device(0x1b36, 0x0010, pf)) != nullptr)
        if (pf->is_physfn)
            break;
    if (!pf) {
        KEXPECT(!ktest_booted_with("pci_iov_ktest_nvme"), "no NVMe physical function");
        return;
    }
    KEXPECT(pf->bus->self && pci_pcie_type(pf->bus->self) == PCI_EXP_TYPE_ROOT_PORT);
    KEXPECT_EQ(pci_sriov_get_totalvfs(pf), 4);
    KEXPECT_EQ(pf->sriov->offset, 1);
    KEXPECT_EQ(pf->sriov->stride, 1);
    KEXPECT_EQ(pci_iov_bus_range(pf->bus), 0);
    KASSERT(pf->resource[PCI_IOV_RESOURCES].parent, "VF BAR 0 %pR placed",
            &pf->resource[PCI_IOV_RESOURCES]);
    struct resource *win = pf->resource[PCI_IOV_RESOURCES].parent;
    KEXPECT(win == &pf->bus->self->resource[PCI_BRIDGE_RESOURCES + 1] ||
                win == &pf->bus->self->resource[PCI_BRIDGE_RESOURCES + 2],
            "inside the root port's window: %pR", win);
    unsigned int pf_class = bus_cfg32(pf->bus, pf->devfn, PCI_CLASS_REVISION) >> 8;
    KEXPECT_EQ(bus_cfg32(pf->bus, pf->devfn + 1, PCI_VENDOR_ID), ~0u, "no VF before enabling");

    KASSERT(pci_register_driver(&nvme_sriov_driver) == 0);
    KEXPECT(pf->driver == &nvme_sriov_driver);
    {
        ktest_fs::mounted_fs m{SYS, "sysfs"};
        KASSERT(m.ok(), "mount: %d", m.err);
        KEXPECT(sysfs_says(pf, "sriov_totalvfs", "4\n"));
        KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "5"), (ssize_t)-ERANGE);
        KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "3\n"), 2);
        KEXPECT(sysfs_says(pf, "sriov_numvfs", "3\n"));
        KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "2"), (ssize_t)-EBUSY);

        resource_size_t slice = resource_size(&pf->resource[PCI_IOV_RESOURCES]) / 4;
        for (int id = 0; id < 3; id++) {
            struct pci_dev *vf = pci_get_slot(pf->bus, pf->devfn + 1 + (unsigned int)id);
            KEXPECT(vf != nullptr, "VF %d", id);
            if (!vf)
                continue;
            KEXPECT(vf->is_virtfn && vf->physfn == pf);
            KEXPECT_EQ(vf->class_, pf_class, "VF %d: the emulator's VF answers", id);
            KEXPECT(vf->driver == &nvme_sriov_driver, "VF %d bound", id);
            KEXPECT_EQ(vf->resource[0].start,
                       pf->resource[PCI_IOV_RESOURCES].start + slice * (resource_size_t)id);
            KEXPECT_EQ(resource_size(&vf->resource[0]), slice);
            char link[16];
            snprintf(link, sizeof(link), "virtfn%d/class", id);
            KEXPECT(sysfs_says(pf, link, "0x010802\n"), "VF %d: link", id);
            pci_dev_put(vf);
        }
        KEXPECT_EQ(bus_cfg32(pf->bus, pf->devfn + 4, PCI_VENDOR_ID), ~0u, "only three VFs");

        KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "0"), 1);
        KEXPECT(sysfs_says(pf, "sriov_numvfs", "0\n"));

        // With the function's device lock held, as while its driver is
        // unbound, a writer waits before it asks the driver.
        numvfs_writer w{pf, "1", 0, {}, ATOMIC_INIT(0)};
        init_completion(&w.done);
        device_lock(&pf->dev);
        WRITE_ONCE(pf_lock_held, true);
        configured_under_held_lock = false;
        struct task_struct *t = kthread_run(write_numvfs, &w, "ktest_numvfs");
        KASSERT(!IS_ERR(t));
        // Hang guard only: the writer either waits for the lock or, unlocked, is done.
        for (int i = 0; i < 10000 && !completion_done(&w.done) &&
                        !rt_mutex_has_waiters(&pf->dev.mutex.lock);
             i++)
            msleep(1);
        WRITE_ONCE(pf_lock_held, false);
        device_unlock(&pf->dev);
        wait_for_completion(&w.done);
        KEXPECT(!configured_under_held_lock, "the driver was asked while its lock was held");
        KEXPECT_EQ(w.rc, 1);
        KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "0"), 1);

        // A limit the driver sets while a writer waits for its lock is the
        // limit that writer is held to.
        numvfs_writer lim{pf, "4", 0, {}, ATOMIC_INIT(0)};
        init_completion(&lim.done);
        device_lock(&pf->dev);
        t = kthread_create(write_numvfs, &lim, "ktest_numvfs");
        KASSERT(!IS_ERR(t));
        get_task_struct(t);
        wake_up_process(t);
        locking_ktest::wait_until_blocked_on_or_done(t, &pf->dev.mutex.lock, &lim.finished);
        put_task_struct(t);
        KEXPECT_EQ(pci_sriov_set_totalvfs(pf, 2), 0);
        device_unlock(&pf->dev);
        wait_for_completion(&lim.done);
        KEXPECT_EQ(lim.rc, (ssize_t)-ERANGE);
        KEXPECT_EQ(pci_num_vf(pf), 0, "VFs beyond the driver's limit");
        if (pci_num_vf(pf))
            sysfs_write(pf, "sriov_numvfs", "0");
        KEXPECT_EQ(pci_sriov_set_totalvfs(pf, 0), 0);
    }
    KEXPECT_EQ(pci_num_vf(pf), 0);
    KEXPECT_EQ(bus_cfg32(pf->bus, pf->devfn + 1, PCI_VENDOR_ID), ~0u, "the emulator's VFs gone");
    struct pci_dev *vf = pci_get_slot(pf->bus, pf->devfn + 1);
    KEXPECT(vf == nullptr);
    pci_dev_put(vf);
    pci_unregister_driver(&nvme_sriov_driver);
    pci_dev_put(pf);
}

namespace {

// Hot-plug checks of a bridge, back to back until told to stop.
struct bridge_checker {
    acpi_handle bridge;
    bool stop;
    int checks;
    struct completion done;
};

int check_bridge_until_stopped(void *p)
{
    auto *c = (bridge_checker *)p;
    while (!READ_ONCE(c->stop)) {
        acpiphp_check_host_bridge(c->bridge);
        c->checks++;
        msleep(1);
    }
    complete(&c->done);
    return 0;
}

struct pci_dev *nvme_pf()
{
    struct pci_dev *pf = nullptr;
    while ((pf = pci_get_device(0x1b36, 0x0010, pf)) != nullptr)
        if (pf->is_physfn)
            return pf;
    return nullptr;
}

int vfs_present(struct pci_dev *pf)
{
    int n = 0;
    for (unsigned int id = 0; id < 4; id++) {
        struct pci_dev *vf = pci_get_slot(pf->bus, pf->devfn + 1 + id);
        n += vf != nullptr;
        pci_dev_put(vf);
    }
    return n;
}

} // namespace

// A hot-plug check of the root port leaves live VFs alone, also while they
// come and go beside it.
KTEST(pci_iov, hotplug_check_while_vfs_come_and_go)
{
    struct pci_dev *pf = nvme_pf();
    if (!pf) {
        KEXPECT(!ktest_booted_with("pci_iov_ktest_nvme"), "no NVMe physical function");
        return;
    }
    acpi_handle port = pf->bus->self ? ACPI_HANDLE(&pf->bus->self->dev) : nullptr;
    KASSERT(port, "the root port has a namespace object");
    KASSERT(pci_register_driver(&nvme_sriov_driver) == 0);
    {
        ktest_fs::mounted_fs m{SYS, "sysfs"};
        KASSERT(m.ok(), "mount: %d", m.err);
        KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "3"), 1);
        KEXPECT_EQ(bus_cfg32(pf->bus, pf->devfn + 1, PCI_VENDOR_ID), ~0u, "a VF's vendor ID");
        acpiphp_check_host_bridge(port);
        KEXPECT_EQ(vfs_present(pf), 3, "a check keeps the VFs");
        KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "0"), 1);

        bridge_checker c{port, false, 0, {}};
        init_completion(&c.done);
        struct task_struct *t = kthread_run(check_bridge_until_stopped, &c, "ktest_hpcheck");
        KASSERT(!IS_ERR(t));
        for (int round = 0; round < 4; round++) {
            KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "3"), 1, "round %d", round);
            KEXPECT_EQ(vfs_present(pf), 3, "round %d: enabled", round);
            KEXPECT_EQ(sysfs_write(pf, "sriov_numvfs", "0"), 1, "round %d", round);
            KEXPECT_EQ(vfs_present(pf), 0, "round %d: disabled", round);
        }
        WRITE_ONCE(c.stop, true);
        wait_for_completion(&c.done);
        KEXPECT(c.checks > 0);
    }
    KEXPECT_EQ(pci_num_vf(pf), 0);
    pci_unregister_driver(&nvme_sriov_driver);
    pci_dev_put(pf);
}
