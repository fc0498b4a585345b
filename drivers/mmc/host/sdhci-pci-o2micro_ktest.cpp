// The O2Micro set-up sequences over a crafted controller in the fake PCI
// domain: every write of each device family's probe, in order, against a
// model of the configuration space; failing reads at the points where the
// sequences stop; resume; the slot probe's quirk and register from a host
// register block in memory.
#include <tovra/ktest.h>
#include <tovra/mmc/sdhci-pci.h>
#include <tovra/pci_ids.h>
#include <tovra/slab.h>
#include "../../pci/fake_domain_ktest.h"

namespace {

// Checks the driver by comparing its configuration writes with a model. A rig builds a fake domain
// with one controller and hooks log_write, which fills wlog. The test seeds a model from the same
// bytes, applies the expected steps, runs the driver and lets differs compare writes and final
// bytes. wlog, fail_where and the fake domain are shared globals, so one rig must be gone before
// the next is built.
struct cfg_write {
    int where;
    int size;
    u32 val;
};

struct write_log {
    cfg_write w[64];
    int n;
    bool overflow;
};

write_log wlog;
int fail_where = -1;  // a read of this register (any size) fails

// A write past the 64 entries sets a flag instead of running off the array, and differs reports
// that flag first. The longest expected sequence, the Fujin2's, has 17 writes: 5 from the 8420
// steps, 11 of its own and the lock.
void log_write(struct fake_fn *, int where, int size, u32 val)
{
    if (wlog.n == (int)ARRAY_SIZE(wlog.w)) {
        wlog.overflow = true;
        return;
    }
    wlog.w[wlog.n++] = {where, size, val};
}

int failing_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    // Only the starting offset is compared, so a dword read at 0xDC does not fail when fail_where
    // is 0xDF. The initial -1 matches no register.
    if (where == fail_where) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    return fake_read(bus, devfn, where, size, val);
}

// Writes still go to the fake, so the steps ahead of a failing read are logged as usual.
struct pci_ops failing_ops = {
    .read = failing_read,
    .write = fake_write,
};

// One step of a sequence: the register becomes (old & keep) | set.
struct step {
    int size;
    int where;
    u32 keep;
    u32 set;
};

constexpr step UNLOCK = {1, 0xD3, 0x7F, 0}, LOCK = {1, 0xD3, 0xFF, 0x80};

// These lists spell out the driver's sequences a second time, with the masks as plain numbers. A
// deliberate change to a sequence in the driver has to be made here as well.
const step seq_8220[] = {
    UNLOCK, {1, 0xEE, 0, 0x08}, {1, 0xEC, 0xFF, 0x20}, {1, 0xE0, 0xFF, 0x01}, {1, 0xE0, 0, 0x73},
    {1, 0xE2, 0, 0x39}, {1, 0xE7, 0, 0x08}, {1, 0xF1, 0xFF, 0x08}, LOCK,
};

const step seq_8420[] = {
    UNLOCK, {4, 0x328, 0xFFFF00FF, 0x07E0C800}, {4, 0xEC, ~0u, 0x3},
    {4, 0x304, 0xE0C0F8F1, 0x18270106}, {4, 0x330, 0xFFFFFF1F, 0}, LOCK,
};

const step seq_fujin2[] = {
    {4, 0x88, 0xFFFF8FFF, 0},
    {4, 0x64, 0xFFF7F7FF, 0x400},
    {4, 0xD4, ~0u, 0x10},
    {4, 0x350, 0, 0x2492},
    {4, 0x68, 0xFFFFCFFF, 0},
    {4, 0x334, 0xFFFFFE01, 0xCC},
    {4, 0x300, 0xFFFFFF00, 0x66},
    {4, 0x35C, 0xFFFFFF03, 0x84},
    {4, 0x3E0, 0xBFDFFFFF, 0x30000000},
    {4, 0xE0, 0x0FFFFFFF, 0x30000000},
    {4, 0xFC, 0xFFF0FFFF, 0x00080000},
};

// Little-endian, as configuration space is: for a dword at 0xDC, byte 0xDF lands in bits 24 to 31.
u32 get(const u8 *cfg, int where, int size)
{
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)cfg[where + i] << (8 * i);
    return v;
}

void put(u8 *cfg, int where, int size, u32 v)
{
    for (int i = 0; i < size; i++)
        cfg[where + i] = (u8)(v >> (8 * i));
}

// The expected writes and configuration space after them.
struct model {
    u8 cfg[4096];
    cfg_write w[64];
    int n = 0;
    // Each value is computed from the model's current bytes and stored back, so a later step on
    // the same register sees the earlier one's result. There is no bounds check on w: a sequence
    // must fit in 64 entries.
    void apply(const step &s)
    {
        const u32 v = (get(cfg, s.where, s.size) & s.keep) | s.set;
        put(cfg, s.where, s.size, v);
        w[n++] = {s.where, s.size, v};
    }
    template <size_t N> void apply(const step (&steps)[N], size_t count = N)
    {
        for (size_t i = 0; i < count; i++)
            apply(steps[i]);
    }
};

// A controller with `device` in a fake domain of its own; vendor registers
// hold a pattern and the write protection is on.
struct rig {
    struct pci_bus *bus = nullptr;
    struct pci_dev *pdev = nullptr;
    struct fake_fn *fn = nullptr;

    explicit rig(u16 device, u8 dc_top = 0x02)
    {
        if (!new_domain())
            return;
        fn = add_fn(0, 3, 0, PCI_VENDOR_ID_O2, device, 0x080501, 0);
        // Filling starts at 0x40 to leave the standard header as add_fn made it. The varied bytes
        // make a wrong keep mask show up as a wrong value.
        for (int i = 0x40; i < 4096; i++)
            fn->cfg[i] = (u8)(i * 37 + 11);
        fn->cfg[0xD3] |= 0x80;
        // This is the top byte of the dword at 0xDC, which the 8620 family branches on.
        fn->cfg[0xDF] = dc_top;
        bus = scan_fake_domain();
        if (bus)
            pdev = fake_dev(0, 3, 0);
        // Hooked after the scan and followed by an empty log, so writes made while enumerating are
        // not counted as the driver's.
        fn->on_write = log_write;
        wlog = {};
        fail_where = -1;
    }
    ~rig()
    {
        // The normal ops go back first, through pdev while its reference is still held; the bus is
        // then removed, and the domain's memory is freed last.
        if (pdev) {
            pdev->bus->ops = &fake_ops;
            pci_dev_put(pdev);
        }
        if (bus)
            remove_fake_domain(bus);
        vfree(fd);
        fd = nullptr;
    }
    bool ok() const { return pdev != nullptr; }
    void fail_reads_of(int where)
    {
        fail_where = where;
        pdev->bus->ops = &failing_ops;
    }
    // The log and the space as the model has them: a description of the
    // first difference, or nullptr.
    const char *differs(const model &m) const
    {
        // Static so the returned text outlives the call; the next mismatch overwrites it.
        static char why[96];
        if (wlog.overflow)
            return "more writes than the log holds";
        // Runs to the longer of the two lists, so a differing write is reported before a
        // difference in length.
        for (int i = 0; i < wlog.n || i < m.n; i++) {
            if (i >= wlog.n || i >= m.n) {
                snprintf(why, sizeof(why), "%d writes, want %d", wlog.n, m.n);
                return why;
            }
            const cfg_write &a = wlog.w[i], &b = m.w[i];
            if (a.where != b.where || a.size != b.size || a.val != b.val) {
                snprintf(why, sizeof(why), "write %d: %d@%#x=%#x, want %d@%#x=%#x", i, a.size,
                         a.where, a.val, b.size, b.where, b.val);
                return why;
            }
        }
        // Matching logs do not prove the bytes agree, so the whole space is compared too.
        for (int i = 0; i < 4096; i++) {
            if (fn->cfg[i] != m.cfg[i]) {
                snprintf(why, sizeof(why), "byte %#x is %#x, want %#x", i, fn->cfg[i], m.cfg[i]);
                return why;
            }
        }
        return nullptr;
    }
    // The model starts from the space as it is now.
    void start(model &m) const
    {
        memcpy(m.cfg, fn->cfg, sizeof(m.cfg));
        m.n = 0;
    }
};

}  // namespace

namespace {

// The writes each device family is due, onto the model.
void expected(model &m, u16 device)
{
    switch (device) {
    case 0x8220: case 0x8221: case 0x8320: case 0x8321:
        m.apply(seq_8220);
        break;
    case 0x8420: case 0x8421:
        m.apply(seq_8420);
        break;
    case 0x8520:
        // Drops the final LOCK, because the Fujin2 steps run while the registers are still
        // unlocked; the lock is added after them.
        m.apply(seq_8420, ARRAY_SIZE(seq_8420) - 1);
        m.apply(seq_fujin2);
        m.apply(LOCK);
        break;
    case 0x8620: case 0x8621: {
        // With the rig's fill and a top byte of 0x02 this is 0x0221FCD7, so 0x304 is expected to
        // become 0x2C28FCD7.
        const u32 dc = get(m.cfg, 0xDC, 4);
        m.apply(UNLOCK);
        if ((dc >> 24) == 0x01) {
            m.apply({4, 0x304, 0, (dc & 0xFFFF) | 0x1F340000});
        } else {
            m.apply({4, 0x304, 0, (dc & 0xFFFF) | 0x2C280000});
            m.apply({4, 0x3E4, ~0u, 0x00400000});
        }
        m.apply(LOCK);
        break;
    }
    default:
        break;  // not a controller the sequences know: untouched
    }
}

}  // namespace

KTEST(sdhci_o2, each_device_gets_its_sequence)
{
    const struct {
        u16 device;
        u8 dc_top;
    } cases[] = {
        {0x8220, 0}, {0x8221, 0}, {0x8320, 0}, {0x8321, 0}, {0x8420, 0}, {0x8421, 0},
        {0x8520, 0}, {0x8620, 0x01}, {0x8620, 0x02}, {0x8621, 0x01}, {0x8120, 0}, {0x8222, 0},
    };
    for (const auto &c : cases) {
        rig r(c.device, c.dc_top);
        KASSERT(r.ok(), "%#x", c.device);
        // Each model takes nearly 5 KB, too much to put two on a kernel stack. Being static they
        // keep their contents between cases, so start has to reset them.
        static model m, again;
        r.start(m);
        expected(m, c.device);
        struct sdhci_pci_chip chip = {};
        chip.pdev = r.pdev;
        KEXPECT_EQ(sdhci_pci_o2_probe(&chip), 0, "%#x", c.device);
        const char *why = r.differs(m);
        KEXPECT(!why, "%#x (0xDC top %#x): %s", c.device, c.dc_top, why);
        // Resume runs it again over what the probe left.
        wlog = {};
        // Seeded afresh, since the second run reads registers the probe has already changed.
        r.start(again);
        expected(again, c.device);
        KEXPECT_EQ(sdhci_pci_o2_resume(&chip), 0, "%#x", c.device);
        why = r.differs(again);
        KEXPECT(!why, "%#x resume: %s", c.device, why);
    }
}

KTEST(sdhci_o2, failing_reads_stop_where_the_sequence_says)
{
    const struct {
        u16 device;
        int fail;
        int ret;
        // Counts the unlock as a step: for 0xEC failing on an 8221, the unlock and the write to
        // 0xEE make 2.
        size_t writes;   // of the family's steps, in order
        bool fujin2;     // then Fujin2's steps up to the failing one, and the lock
    } cases[] = {
        {0x8220, 0xD3, PCIBIOS_DEVICE_NOT_FOUND, 0, false},  // the unlock's read
        {0x8221, 0xEC, PCIBIOS_DEVICE_NOT_FOUND, 2, false},  // left unlocked
        {0x8320, 0xF1, PCIBIOS_DEVICE_NOT_FOUND, 7, false},
        {0x8420, 0x304, PCIBIOS_DEVICE_NOT_FOUND, 3, false},
        {0x8421, 0x330, PCIBIOS_DEVICE_NOT_FOUND, 4, false},
        {0x8520, 0x68, 0, 5, true},                          // Fujin2 stops silently
        {0x8520, 0x88, 0, 5, true},
    };
    for (const auto &c : cases) {
        rig r(c.device);
        KASSERT(r.ok(), "%#x", c.device);
        static model m;
        r.start(m);
        const bool f8220 = c.device < 0x8420;
        for (size_t i = 0; i < c.writes; i++)
            m.apply(f8220 ? seq_8220[i] : seq_8420[i]);
        // The Fujin2 part ends without an error, so the probe still locks and returns 0. With 0x68
        // failing, four of its steps are expected before the lock; with 0x88 failing, none.
        if (c.fujin2) {
            for (const step &s : seq_fujin2) {
                if (s.where == c.fail)
                    break;
                m.apply(s);
            }
            m.apply(LOCK);
        }
        r.fail_reads_of(c.fail);
        struct sdhci_pci_chip chip = {};
        chip.pdev = r.pdev;
        KEXPECT_EQ(sdhci_pci_o2_probe(&chip), c.ret, "%#x fail %#x", c.device, c.fail);
        const char *why = r.differs(m);
        KEXPECT(!why, "%#x fail %#x: %s", c.device, c.fail, why);
        KEXPECT_EQ(sdhci_pci_o2_resume(&chip), 0, "resume hides it: %#x", c.device);
    }
}

KTEST(sdhci_o2, slot_probe_reads_the_host_registers)
{
    const u16 devices[] = {0x8220, 0x8321, 0x8420, 0x8421, 0x8520, 0x8620, 0x8621, 0x8120};
    // 0x200 bytes cover the highest register used, the dword at 0x1C8.
    u32 *regs = (u32 *)kzalloc(0x200, GFP_KERNEL);
    KASSERT(regs);
    for (u16 device : devices) {
        // The last value has every bit except bit 0 set, to show that no other bit raises the
        // quirk.
        const u32 caps_values[] = {0u, 1u, 0xFFFFFFFEu};
        for (u32 caps : caps_values) {
            rig r(device);
            KASSERT(r.ok(), "%#x", device);
            // Refilled on every pass because the Fujin2 case modifies 0x1C8 in this block.
            memset(regs, 0xA5, 0x200);
            regs[0x110 / 4] = caps;
            struct sdhci_host host = {};
            // Two bits set beforehand reveal an assignment where an OR is needed: the result must
            // be 0x10000003.
            host.quirks = 0x3;
            host.ioaddr = regs;
            struct sdhci_pci_chip chip = {};
            chip.pdev = r.pdev;
            struct sdhci_pci_slot slot = {};
            slot.chip = &chip;
            slot.host = &host;
            KEXPECT_EQ(sdhci_pci_o2_probe_slot(&slot), 0);
            const bool known = device >= 0x8420 && device != 0x8120;
            KEXPECT_EQ(host.quirks, known && (caps & 1) ? 0x10000003u : 0x3u, "%#x caps %#x", device,
                       caps);
            // Bit 12 is clear in the 0xA5 pattern, so setting it turns 0xA5A5A5A5 into 0xA5A5B5A5;
            // on other devices the register must stay untouched.
            KEXPECT_EQ(regs[0x1C8 / 4], device == 0x8520 ? 0xA5A5B5A5u : 0xA5A5A5A5u,
                       "%#x caps %#x", device, caps);
            KEXPECT_EQ(regs[0x110 / 4], caps, "read only");
            KEXPECT_EQ(wlog.n, 0, "%#x: no configuration write", device);
        }
    }
    kfree(regs);
}
