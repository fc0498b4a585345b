// Function, slot and bus resets and the device-specific tables, on crafted
// functions whose registers act like hardware (an FLR or a bus reset loses
// the BARs; a pending-transaction bit that never clears), and on the
// emulator's virtio function behind a PCI Express root port, through the
// calls and through its sysfs "reset" file.
#include <acpi/acpi.h>
#include <tovra/completion.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/kthread.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/pci.h>
#include <tovra/pci_hotplug.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>
#include "pci.h"

#include "fake_domain_ktest.h"

namespace {

constexpr u8 PM_AT = 0x40, EXP_AT = 0x50, AF_AT = 0x70, VNDR_AT = 0x80, MSIX_AT = 0x90;
constexpr u32 BAR0 = 0x80000000u;

// What a function saw; written from the accessors with pci_lock held.
struct fn_state {
    int flr, af_flr, d3hot, d0_from_d3, vndr_reset;
    int devsta_reads;
    bool tp_stuck;
    u8 pm_state;
    // At the FLR: the command and MSI-X control words then.
    u16 cmd_at_flr, msix_at_flr;
    // Bridges: the secondary bus reset.
    int sbr_assert, sbr_deassert;
    unsigned long assert_j, deassert_j;
    // Lock state of the functions below while the bus reset was asserted.
    bool below_locked;
} st[MAX_FNS];

// Writes of each function's command register (kept apart: cases copy st).
int cmd_writes[MAX_FNS];

struct pci_dev *watched[4];     // functions whose locks a bus reset must hold

fn_state &state_of(struct fake_fn *f) { return st[f - fd->fns]; }

// The domain, for the cases (whose scope sees another fd).
struct fake_domain *dom() { return fd; }

u16 get16(const struct fake_fn *f, int where)
{
    u16 v;
    memcpy(&v, &f->cfg[where], 2);
    return v;
}

bool dev_locked(struct pci_dev *dev)
{
    return dev->block_cfg_access && mutex_is_locked(&dev->dev.mutex);
}

// The power-on state: decoding off, BAR 0 and the interrupt line forgotten,
// MSI-X off.
void power_on_state(struct fake_fn *f)
{
    put16(&f->cfg[PCI_COMMAND], 0);
    u32 bar;
    memcpy(&bar, &f->cfg[PCI_BASE_ADDRESS_0], 4);
    put32(&f->cfg[PCI_BASE_ADDRESS_0], bar & ~f->bar_mask[0]);
    f->cfg[PCI_INTERRUPT_LINE] = 0;
    if (f->cfg[MSIX_AT] == PCI_CAP_ID_MSIX)
        put16(&f->cfg[MSIX_AT + PCI_MSIX_FLAGS], get16(f, MSIX_AT + PCI_MSIX_FLAGS) & 0x07ff);
}

void on_read(struct fake_fn *f, int where, int size, u32 *val)
{
    if (f->cfg[EXP_AT] == PCI_CAP_ID_EXP && where == EXP_AT + PCI_EXP_DEVSTA) {
        state_of(f).devsta_reads++;
        if (state_of(f).tp_stuck)
            *val |= PCI_EXP_DEVSTA_TRPND;
    }
}

void on_write(struct fake_fn *f, int where, int size, u32 val)
{
    fn_state &s = state_of(f);
    if (where == PCI_COMMAND)
        cmd_writes[f - fd->fns]++;
    if (f->cfg[EXP_AT] == PCI_CAP_ID_EXP && where == EXP_AT + PCI_EXP_DEVCTL &&
        (val & PCI_EXP_DEVCTL_BCR_FLR)) {
        s.flr++;
        s.cmd_at_flr = get16(f, PCI_COMMAND);
        s.msix_at_flr = get16(f, MSIX_AT + PCI_MSIX_FLAGS);
        put16(&f->cfg[where], (u16)(val & ~PCI_EXP_DEVCTL_BCR_FLR));
        power_on_state(f);
    }
    if (f->cfg[AF_AT] == PCI_CAP_ID_AF && where == AF_AT + PCI_AF_CTRL && (val & PCI_AF_CTRL_FLR)) {
        s.af_flr++;
        f->cfg[where] = 0;
        power_on_state(f);
    }
    if (f->cfg[PM_AT] == PCI_CAP_ID_PM && where == PM_AT + PCI_PM_CTRL) {
        u8 to = val & PCI_PM_CTRL_STATE_MASK;
        if (to == 3)
            s.d3hot++;
        if (to == 0 && s.pm_state == 3 && !(val & PCI_PM_CTRL_NO_SOFT_RESET)) {
            s.d0_from_d3++;
            power_on_state(f);
        }
        s.pm_state = to;
    }
    if (f->cfg[VNDR_AT] == PCI_CAP_ID_VNDR && where == VNDR_AT + 4 && size == 1 && val == 1)
        s.vndr_reset++;
    if ((f->cfg[PCI_HEADER_TYPE] & 0x7f) == PCI_HEADER_TYPE_BRIDGE &&
        where == PCI_BRIDGE_CONTROL) {
        bool on = val & PCI_BRIDGE_CTL_BUS_RESET;
        if (on && s.sbr_assert == s.sbr_deassert) {
            s.sbr_assert++;
            s.assert_j = jiffies;
            s.below_locked = true;
            for (struct pci_dev *w : watched)
                if (w && !dev_locked(w))
                    s.below_locked = false;
            for (int i = 0; i < fd->nr; i++)
                if (fd->fns[i].bus == f->cfg[PCI_SECONDARY_BUS])
                    power_on_state(&fd->fns[i]);
        } else if (!on && s.sbr_assert != s.sbr_deassert) {
            s.sbr_deassert++;
            s.deassert_j = jiffies;
        }
    }
}

struct fake_fn *add(u8 bus, u8 slot, u8 fn, u16 vendor, u16 device, u32 class_, u8 hdr)
{
    struct fake_fn *f = add_fn(bus, slot, fn, vendor, device, class_, hdr);
    f->on_read = on_read;
    f->on_write = on_write;
    if ((hdr & 0x7f) == 0)
        set_bar(f, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, 0x1000,
                BAR0 + 0x10000u * bus + 0x1000u * (slot * 8 + fn));
    f->cfg[PCI_INTERRUPT_LINE] = 11;
    put16(&f->cfg[PCI_COMMAND], PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    return f;
}

struct fake_fn *add_bridge(u8 slot, u8 secondary)
{
    struct fake_fn *f = add(0, slot, 0, 0x1111, 0x0400 + slot, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(f, 0, secondary, secondary);
    return f;
}

// Capabilities in a fixed chain PM, Express, AF, vendor, MSI-X; the ones a
// function has are linked in that order.
void caps(struct fake_fn *f, bool pm, u32 devcap, bool af, u8 af_cap, bool vndr, bool msix)
{
    struct { bool on; u8 at, id; } list[] = {
        { pm, PM_AT, PCI_CAP_ID_PM }, { devcap != 0, EXP_AT, PCI_CAP_ID_EXP },
        { af, AF_AT, PCI_CAP_ID_AF }, { vndr, VNDR_AT, PCI_CAP_ID_VNDR },
        { msix, MSIX_AT, PCI_CAP_ID_MSIX },
    };
    u8 *link = nullptr;
    for (auto &c : list) {
        if (!c.on)
            continue;
        add_cap(f, c.at, c.id, 0);
        if (link)
            *link = c.at;
        link = &f->cfg[c.at + 1];
    }
    if (pm)
        put16(&f->cfg[PM_AT + PCI_PM_PMC], 3);
    if (devcap) {
        // An endpoint; devcap 1 stands for "Express, nothing offered".
        put16(&f->cfg[EXP_AT + PCI_EXP_FLAGS], (PCI_EXP_TYPE_ENDPOINT << 4) | 2);
        put32(&f->cfg[EXP_AT + PCI_EXP_DEVCAP], devcap & ~1u);
    }
    if (af) {
        f->cfg[AF_AT + 2] = 6;
        f->cfg[AF_AT + PCI_AF_CAP] = af_cap;
    }
    if (vndr)
        f->cfg[VNDR_AT + 2] = 8;
    if (msix)
        put16(&f->cfg[MSIX_AT + PCI_MSIX_FLAGS], 3);
}

u32 cfg32(struct pci_dev *dev, int where)
{
    u32 v;
    pci_read_config_dword(dev, where, &v);
    return v;
}

u16 cfg16(struct pci_dev *dev, int where)
{
    u16 v;
    pci_read_config_word(dev, where, &v);
    return v;
}

struct domain {
    struct pci_bus *bus = nullptr;
    bool ok() const { return bus != nullptr; }
    domain()
    {
        memset(st, 0, sizeof(st));
        memset(cmd_writes, 0, sizeof(cmd_writes));
        memset(watched, 0, sizeof(watched));
    }
    void scan() { bus = scan_fake_domain(); }
    ~domain()
    {
        if (bus)
            remove_fake_domain(bus);
        vfree(fd);
        fd = nullptr;
    }
};

// The header after a reset through pci_reset_function: what the function
// had before.
bool header_back(struct pci_dev *dev, struct fake_fn *f)
{
    return cfg32(dev, PCI_BASE_ADDRESS_0) == (u32)(dev->resource[0].start) &&
           cfg16(dev, PCI_COMMAND) == (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER) &&
           f->cfg[PCI_INTERRUPT_LINE] == 11;
}

} // namespace

// The generic methods in their order, each taken only where it applies:
// FLR before AF FLR before the D3hot round trip before the parent bus; a
// function with a sibling is never reset through the bus; the header comes
// back after each.
KTEST(pci_reset, generic_methods_in_order)
{
    KASSERT(new_domain());
    domain d;
    add_bridge(0, 1);
    struct fake_fn *alone = add(1, 0, 0, 0x1111, 0x0101, 0x020000, 0);
    add_bridge(1, 2);
    struct fake_fn *sib0 = add(2, 0, 0, 0x1111, 0x0201, 0x020000, 0x80);
    struct fake_fn *sib1 = add(2, 0, 1, 0x1111, 0x0202, 0x020000, 0);
    caps(sib1, true, 0, false, 0, false, false);
    struct fake_fn *flr = add(0, 2, 0, 0x1111, 0x0003, 0x020000, 0);
    caps(flr, true, PCI_EXP_DEVCAP_FLR, false, 0, false, false);
    struct fake_fn *af = add(0, 4, 0, 0x1111, 0x0004, 0x020000, 0);
    caps(af, true, 0, true, PCI_AF_CAP_TP | PCI_AF_CAP_FLR, false, false);
    struct fake_fn *none = add(0, 5, 0, 0x1111, 0x0005, 0x020000, 0);
    caps(none, true, 1, true, PCI_AF_CAP_FLR, false, false);     // AF without TP; Express without FLR
    put16(&none->cfg[PM_AT + PCI_PM_CTRL], PCI_PM_CTRL_NO_SOFT_RESET);
    d.scan();
    KASSERT(d.ok());

    struct {
        struct fake_fn *f;
        int rc;
        int fn_state::*counter;     // the one method that must have run
        struct fake_fn *counted_on;
    } cases[] = {
        { alone, 0, &fn_state::sbr_assert, &dom()->fns[0] },
        { sib0, -ENOTTY, nullptr, nullptr },
        { sib1, 0, &fn_state::d0_from_d3, sib1 },
        { flr, 0, &fn_state::flr, flr },
        { af, 0, &fn_state::af_flr, af },
        { none, -ENOTTY, nullptr, nullptr },
    };
    for (auto &c : cases) {
        struct pci_dev *dev = fake_dev(c.f->bus, PCI_SLOT(c.f->devfn), PCI_FUNC(c.f->devfn));
        KASSERT(dev);
        const unsigned int id = dev->device;
        KEXPECT_EQ(pci_probe_reset_function(dev), c.rc, "%04x", id);
        KEXPECT_EQ(dev->reset_fn, c.rc == 0 ? 1u : 0u, "%04x: the sysfs file follows the probe", id);
        fn_state before[MAX_FNS];
        memcpy(before, st, sizeof(st));
        KEXPECT_EQ(pci_reset_function(dev), c.rc, "%04x", id);
        for (int i = 0; i < dom()->nr; i++) {
            const fn_state &b = before[i], &a = st[i];
            int ran = (a.flr - b.flr) + (a.af_flr - b.af_flr) + (a.d0_from_d3 - b.d0_from_d3) +
                      (a.sbr_assert - b.sbr_assert);
            bool want = c.counter && &dom()->fns[i] == c.counted_on;
            KEXPECT_EQ(ran, want ? 1 : 0, "%04x: resets seen by function %d", id, i);
            if (want)
                KEXPECT_EQ(a.*c.counter - b.*c.counter, 1, "%04x: the expected method", id);
        }
        KEXPECT(header_back(dev, c.f), "%04x: header restored", id);
        pci_dev_put(dev);
    }
    // The D3hot round trip only from D0.
    struct pci_dev *dev = fake_dev(2, 0, 1);
    KASSERT(dev);
    dev->current_state = PCI_D3hot;
    KEXPECT_EQ(__pci_reset_function(dev), -EINVAL);
    dev->current_state = PCI_D0;
    KEXPECT_EQ(state_of(sib1).d3hot, 1, "only the earlier reset went to D3hot");
    pci_dev_put(dev);
}

// A pending-transaction bit that never clears: four reads of the status
// over 700 ms, one message, and the FLR happens anyway.
KTEST(pci_reset, stuck_transactions_delay_but_do_not_stop_flr)
{
    KASSERT(new_domain());
    domain d;
    struct fake_fn *f = add(0, 0, 0, 0x1111, 0x0010, 0x020000, 0);
    caps(f, false, PCI_EXP_DEVCAP_FLR, false, 0, false, false);
    d.scan();
    KASSERT(d.ok());
    struct pci_dev *dev = fake_dev(0, 0, 0);
    KASSERT(dev);
    state_of(f).tp_stuck = true;
    unsigned long start = jiffies;
    int rc;
    {
        ktest_console_capture cap;
        rc = pci_reset_function(dev);
        KEXPECT(cap.contains("transaction is not cleared; proceeding with reset anyway"));
    }
    KEXPECT_EQ(rc, 0);
    KEXPECT_EQ(state_of(f).devsta_reads, 4);
    KEXPECT_EQ(state_of(f).flr, 1);
    KEXPECT(time_after_eq(jiffies, start + msecs_to_jiffies(700 + 100)),
            "waited 100 + 200 + 400 ms, then 100 ms after the FLR");
    KEXPECT(header_back(dev, f));
    // Drained: one read, no message.
    state_of(f).tp_stuck = false;
    {
        ktest_console_capture cap;
        KEXPECT_EQ(pci_reset_function(dev), 0);
        KEXPECT(!cap.contains("transaction is not cleared"));
    }
    KEXPECT_EQ(state_of(f).devsta_reads, 5);
    KEXPECT_EQ(state_of(f).flr, 2);
    pci_dev_put(dev);
}

namespace {

struct fake_hotplug {
    struct hotplug_slot hp;
    struct hotplug_slot_ops ops;
    int probes, resets;
    bool locked_during;         // every function of the slot locked during the reset
    struct pci_dev *members[3];
};

int fake_reset_slot(struct hotplug_slot *hp, int probe)
{
    auto *fh = container_of(hp, struct fake_hotplug, hp);
    if (probe) {
        fh->probes++;
        return 0;
    }
    fh->resets++;
    fh->locked_during = true;
    for (struct pci_dev *m : fh->members)
        if (m && !dev_locked(m))
            fh->locked_during = false;
    for (int i = 0; i < fd->nr; i++)
        for (struct pci_dev *m : fh->members)
            if (m && fd->fns[i].bus == m->bus->number && fd->fns[i].devfn == m->devfn)
                power_on_state(&fd->fns[i]);
    return 0;
}

} // namespace

// Slots: a function alone in its slot is reset through the slot's hot-plug
// driver, two functions sharing a slot are not (and not through the bus
// either); the whole slot is reset with every function locked and its
// header back afterwards; the try form gives up on a busy function and
// leaves every lock as it found it.
KTEST(pci_reset, slot_resets_and_their_locks)
{
    KASSERT(new_domain());
    domain d;
    add_bridge(0, 1);
    struct fake_fn *a0 = add(1, 0, 0, 0x1111, 0x0500, 0x020000, 0x80);
    struct fake_fn *a1 = add(1, 0, 1, 0x1111, 0x0501, 0x020000, 0);
    struct fake_fn *b = add(1, 1, 0, 0x1111, 0x0510, 0x020000, 0);
    d.scan();
    KASSERT(d.ok());
    struct pci_dev *d_a0 = fake_dev(1, 0, 0), *d_a1 = fake_dev(1, 0, 1), *d_b = fake_dev(1, 1, 0);
    KASSERT(d_a0 && d_a1 && d_b);

    static fake_hotplug hp_a, hp_b, hp_none;
    memset(&hp_a, 0, sizeof(hp_a));
    memset(&hp_b, 0, sizeof(hp_b));
    memset(&hp_none, 0, sizeof(hp_none));
    fake_hotplug *resetting[] = { &hp_a, &hp_b };
    for (fake_hotplug *h : resetting) {
        h->ops.reset_slot = fake_reset_slot;
        h->hp.ops = &h->ops;
    }
    hp_none.hp.ops = &hp_none.ops;              // a driver without reset_slot
    hp_a.members[0] = d_a0;
    hp_a.members[1] = d_a1;
    hp_b.members[0] = d_b;
    struct pci_slot *slot_a = pci_create_slot(d_a0->bus, 0, "ktreset-a", &hp_a.hp);
    struct pci_slot *slot_b = pci_create_slot(d_a0->bus, 1, "ktreset-b", &hp_b.hp);
    KASSERT(!IS_ERR(slot_a) && !IS_ERR(slot_b));
    KEXPECT(d_a0->slot == slot_a && d_a1->slot == slot_a && d_b->slot == slot_b);

    // Function resets: b through its slot; a0 and a1 share theirs and the
    // bus, so nothing resets them alone.
    KEXPECT_EQ(pci_reset_function(d_b), 0);
    KEXPECT_EQ(hp_b.resets, 1);
    KEXPECT(hp_b.locked_during);
    KEXPECT(header_back(d_b, b));
    KEXPECT_EQ(pci_probe_reset_function(d_a0), -ENOTTY);
    KEXPECT_EQ(pci_reset_function(d_a1), -ENOTTY);
    KEXPECT_EQ(hp_a.resets, 0);
    KEXPECT_EQ(state_of(&dom()->fns[0]).sbr_assert, 0, "never the parent bus");

    // The whole slot: both functions locked, both headers back, slot b untouched.
    KEXPECT_EQ(pci_probe_reset_slot(slot_a), 0);
    KEXPECT_EQ(pci_reset_slot(slot_a), 0);
    KEXPECT_EQ(hp_a.resets, 1);
    KEXPECT(hp_a.locked_during);
    KEXPECT(header_back(d_a0, a0) && header_back(d_a1, a1));
    KEXPECT_EQ(hp_b.resets, 1);
    KEXPECT(!dev_locked(d_a0) && !dev_locked(d_a1) && !dev_locked(d_b), "all unlocked");

    // Try: the second function is busy; the first, locked on the way, is
    // let go again; nothing is reset and the headers are as they were.
    device_lock(&d_a1->dev);
    KEXPECT_EQ(pci_try_reset_slot(slot_a), -EAGAIN);
    KEXPECT(!d_a0->block_cfg_access && !mutex_is_locked(&d_a0->dev.mutex));
    KEXPECT(!d_a1->block_cfg_access, "its user access is open again");
    device_unlock(&d_a1->dev);
    KEXPECT_EQ(hp_a.resets, 1);
    KEXPECT(header_back(d_a0, a0) && header_back(d_a1, a1));
    KEXPECT_EQ(pci_try_reset_slot(slot_a), 0);
    KEXPECT_EQ(hp_a.resets, 2);

    // No slot, or a driver that cannot reset one.
    KEXPECT_EQ(pci_probe_reset_slot(nullptr), -ENOTTY);
    slot_b->hotplug = &hp_none.hp;
    KEXPECT_EQ(pci_probe_reset_slot(slot_b), -ENOTTY);
    KEXPECT_EQ(pci_reset_slot(slot_b), -ENOTTY);
    KEXPECT_EQ(pci_probe_reset_function(d_b), -ENOTTY, "slot and bus both unusable");
    slot_b->hotplug = nullptr;
    KEXPECT_EQ(pci_probe_reset_slot(slot_b), -ENOTTY);

    pci_destroy_slot(slot_a);
    pci_destroy_slot(slot_b);
    pci_dev_put(d_a0);
    pci_dev_put(d_a1);
    pci_dev_put(d_b);
}

// A bus reset: every function below locked while the bridge holds the
// reset for at least 2 ms, a second's wait after it, the headers back; the
// try form on a busy function resets nothing; a root bus has no bridge.
KTEST(pci_reset, bus_reset_holds_and_waits)
{
    KASSERT(new_domain());
    domain d;
    struct fake_fn *br = add_bridge(0, 1);
    struct fake_fn *f0 = add(1, 0, 0, 0x1111, 0x0600, 0x020000, 0x80);
    struct fake_fn *f1 = add(1, 0, 1, 0x1111, 0x0601, 0x020000, 0);
    d.scan();
    KASSERT(d.ok());
    struct pci_dev *d0 = fake_dev(1, 0, 0), *d1 = fake_dev(1, 0, 1);
    KASSERT(d0 && d1);
    watched[0] = d0;
    watched[1] = d1;

    KEXPECT_EQ(pci_probe_reset_bus(d.bus), -ENOTTY, "a root bus");
    KEXPECT_EQ(pci_probe_reset_bus(d0->bus), 0);
    unsigned long start = jiffies;
    KEXPECT_EQ(pci_reset_bus(d0->bus), 0);
    fn_state &s = state_of(br);
    KEXPECT_EQ(s.sbr_assert, 1);
    KEXPECT_EQ(s.sbr_deassert, 1);
    KEXPECT(s.below_locked, "every function below locked");
    KEXPECT(time_after_eq(s.deassert_j, s.assert_j + msecs_to_jiffies(2)), "held 2 ms");
    KEXPECT(time_after_eq(jiffies, start + msecs_to_jiffies(1000)), "a second to settle");
    KEXPECT(header_back(d0, f0) && header_back(d1, f1));
    KEXPECT(!dev_locked(d0) && !dev_locked(d1));

    // Busy: -EAGAIN, no reset, the header as it was.
    device_lock(&d1->dev);
    KEXPECT_EQ(pci_try_reset_bus(d0->bus), -EAGAIN);
    KEXPECT(!d0->block_cfg_access && !mutex_is_locked(&d0->dev.mutex), "unlocked on the way back");
    KEXPECT_EQ(pci_try_reset_function(d1), -ENOTTY, "a sibling: no method");
    device_unlock(&d1->dev);
    KEXPECT_EQ(s.sbr_assert, 1);
    KEXPECT(header_back(d0, f0) && header_back(d1, f1));
    KEXPECT_EQ(pci_try_reset_bus(d0->bus), 0);
    KEXPECT_EQ(s.sbr_assert, 2);
    KEXPECT(header_back(d0, f0) && header_back(d1, f1));
    pci_dev_put(d0);
    pci_dev_put(d1);
}

// The function-level try form while the device lock is taken (as by a
// probing driver): -EAGAIN and the configuration untouched.
KTEST(pci_reset, try_reset_of_a_busy_function)
{
    KASSERT(new_domain());
    domain d;
    struct fake_fn *f = add(0, 0, 0, 0x1111, 0x0700, 0x020000, 0);
    caps(f, false, PCI_EXP_DEVCAP_FLR, false, 0, false, false);
    d.scan();
    KASSERT(d.ok());
    struct pci_dev *dev = fake_dev(0, 0, 0);
    KASSERT(dev);
    device_lock(&dev->dev);
    const int writes = cmd_writes[f - dom()->fns];
    KEXPECT_EQ(pci_try_reset_function(dev), -EAGAIN);
    KEXPECT_EQ(cmd_writes[f - dom()->fns], writes, "the probing driver's command left alone");
    KEXPECT(!dev->block_cfg_access, "user access open again");
    device_unlock(&dev->dev);
    KEXPECT_EQ(state_of(f).flr, 0);
    KEXPECT(header_back(dev, f));
    KEXPECT_EQ(pci_try_reset_function(dev), 0);
    KEXPECT_EQ(state_of(f).flr, 1);
    KEXPECT(header_back(dev, f));
    KEXPECT_EQ(pci_set_pcie_reset_state(dev, pcie_warm_reset), -EINVAL);
    pci_dev_put(dev);
}

namespace {

struct resetter {
    struct pci_dev *dev;
    int rc;
    struct completion done;
};

int reset_in_thread(void *arg)
{
    auto *r = (resetter *)arg;
    r->rc = pci_reset_function(r->dev);
    complete(&r->done);
    return 0;
}

} // namespace

// Two resets of one function (two writers of its "reset" file): the second
// starts while the first is inside its FLR. Each must restore the header
// the function had, not the disabled or reset one the other left behind.
KTEST(pci_reset, racing_resets_restore_the_header)
{
    KASSERT(new_domain());
    domain d;
    struct fake_fn *f = add(0, 0, 0, 0x1111, 0x0701, 0x020000, 0);
    caps(f, false, PCI_EXP_DEVCAP_FLR, false, 0, false, false);
    d.scan();
    KASSERT(d.ok());
    struct pci_dev *dev = fake_dev(0, 0, 0);
    KASSERT(dev);
    resetter r{dev, 1, {}};
    init_completion(&r.done);
    struct task_struct *t = kthread_run(reset_in_thread, &r, "ktest_reset");
    KASSERT(!IS_ERR(t));
    // Hang guard only: the FLR write comes from the thread.
    for (int i = 0; i < 10000 && !READ_ONCE(state_of(f).flr); i++)
        msleep(1);
    KEXPECT_EQ(READ_ONCE(state_of(f).flr), 1, "the first reset is inside its FLR");
    KEXPECT_EQ(pci_reset_function(dev), 0);
    wait_for_completion(&r.done);
    KEXPECT_EQ(r.rc, 0);
    KEXPECT_EQ(state_of(f).flr, 2);
    KEXPECT(header_back(dev, f), "header restored after both");
    KEXPECT_EQ(state_of(f).cmd_at_flr, PCI_COMMAND_INTX_DISABLE, "decoding off at the second FLR");
    pci_dev_put(dev);
}

namespace {

bool have_ivrs()
{
    struct acpi_table_header h;
    return ACPI_SUCCESS(acpi_get_table_header("IVRS", 0, &h));
}

} // namespace

// The device-specific table: the first matching row decides, whatever it
// answers; its resets replace the generic ones; the DMA source and ACS
// tables.
KTEST(pci_reset, device_specific_tables)
{
    KASSERT(new_domain());
    domain d;
    struct fake_fn *vf = add(0, 0, 0, 0x8086, 0x10ed, 0x020000, 0);
    caps(vf, false, 1, false, 0, false, false);                    // no FLR offered
    struct fake_fn *nic = add(0, 1, 0, 0x8086, 0x1234, 0x020000, 0);
    caps(nic, false, PCI_EXP_DEVCAP_FLR, false, 0, false, false);
    struct fake_fn *usb = add(0, 2, 0, 0x8086, 0x2345, 0x0c0380, 0);
    caps(usb, false, PCI_EXP_DEVCAP_FLR, false, 0, true, false);
    struct fake_fn *t4 = add(0, 3, 0, 0x1425, 0x4001, 0x020000, 0);
    caps(t4, false, PCI_EXP_DEVCAP_FLR, false, 0, false, true);
    struct fake_fn *t5 = add(0, 4, 0, 0x1425, 0x5001, 0x020000, 0);
    caps(t5, false, PCI_EXP_DEVCAP_FLR, false, 0, false, false);
    add(0, 5, 0, 0x8086, 0x0156, 0x038000, 0);                      // a 4 KiB BAR 0: too small
    add(0, 6, 0, 0x1180, 0xe230, 0x088000, 0x80);
    add(0, 6, 1, 0x1180, 0xe230, 0x088000, 0);
    add(0, 7, 0, 0x1180, 0x1234, 0x088000, 0x80);
    add(0, 7, 1, 0x1180, 0x1234, 0x088000, 0);
    add(0, 8, 0, 0x1002, 0x4385, 0x0c0500, 0x80);
    add(0, 8, 1, 0x1002, 0x4385, 0x0c0500, 0);
    add_bridge(9, 1);
    add(1, 0, 0, 0x1002, 0x4385, 0x0c0500, 0x80);
    add(1, 0, 1, 0x1002, 0x4385, 0x0c0500, 0);
    d.scan();
    KASSERT(d.ok());

    struct {
        int slot;
        int probe;              // pci_dev_specific_reset(dev, 1)
        int reset;              // pci_reset_function
        int fn_state::*counter;
    } cases[] = {
        { 0, 0, 0, &fn_state::flr },                    // the VF's FLR, unadvertised
        { 1, -ENOTTY, 0, &fn_state::flr },              // 8086:any declines; generic FLR
        { 2, 0, 0, &fn_state::vndr_reset },             // USB: the vendor register, no FLR
        { 3, 0, 0, &fn_state::flr },                    // T4
        { 4, -ENOTTY, 0, &fn_state::flr },              // not T4: generic FLR
        { 5, 0, -ENOMEM, nullptr },                     // the display's registers do not fit
    };
    for (auto &c : cases) {
        struct pci_dev *dev = fake_dev(0, c.slot, 0);
        KASSERT(dev);
        struct fake_fn *f = find_fn(0, PCI_DEVFN(c.slot, 0));
        KEXPECT_EQ(pci_dev_specific_reset(dev, 1), c.probe, "%04x:%04x", dev->vendor, dev->device);
        fn_state before = state_of(f);
        KEXPECT_EQ(pci_reset_function(dev), c.reset, "%04x:%04x", dev->vendor, dev->device);
        fn_state &after = state_of(f);
        int resets = (after.flr - before.flr) + (after.vndr_reset - before.vndr_reset);
        KEXPECT_EQ(resets, c.counter ? 1 : 0, "%04x:%04x: one reset", dev->vendor, dev->device);
        if (c.counter)
            KEXPECT_EQ(after.*c.counter - before.*c.counter, 1, "%04x:%04x", dev->vendor,
                       dev->device);
        KEXPECT(header_back(dev, f), "%04x:%04x: header restored", dev->vendor, dev->device);
        pci_dev_put(dev);
    }
    // The T4 was reset mastering, with MSI-X enabled and masked.
    KEXPECT_EQ(state_of(t4).cmd_at_flr & PCI_COMMAND_MASTER, PCI_COMMAND_MASTER);
    KEXPECT_EQ(state_of(t4).msix_at_flr & (PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL),
               PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);

    // DMA sources: Ricoh's function 1 is function 0; others are themselves.
    struct {
        int slot, fn, src_fn;
    } dma[] = { { 6, 1, 0 }, { 6, 0, 0 }, { 7, 1, 1 }, { 8, 1, 1 } };
    for (auto &c : dma) {
        struct pci_dev *dev = fake_dev(0, c.slot, c.fn);
        KASSERT(dev);
        int refs = (int)kref_read(&dev->dev.kobj.kref);
        struct pci_dev *src = pci_get_dma_source(dev);
        KEXPECT(src && src->devfn == PCI_DEVFN(c.slot, c.src_fn), "%02x.%d", c.slot, c.fn);
        if (src == dev)
            KEXPECT_EQ((int)kref_read(&dev->dev.kobj.kref), refs + 1, "referenced");
        pci_dev_put(src);
        pci_dev_put(dev);
    }

    // ACS: the AMD south bridge answers only on a root bus and only with
    // the AMD IOMMU's table; without it the generic answer stands.
    struct pci_dev *root_sb = fake_dev(0, 8, 0), *deep_sb = fake_dev(1, 0, 0);
    KASSERT(root_sb && deep_sb);
    KEXPECT_EQ(pci_dev_specific_acs_enabled(deep_sb, PCI_ACS_RR), -ENOTTY);
    if (have_ivrs()) {
        KEXPECT_EQ(pci_dev_specific_acs_enabled(root_sb, PCI_ACS_RR | PCI_ACS_CR), 1);
        KEXPECT_EQ(pci_dev_specific_acs_enabled(root_sb, PCI_ACS_RR | PCI_ACS_EC), 0);
        KEXPECT_EQ(pci_dev_specific_acs_enabled(root_sb, PCI_ACS_DT), 0);
        KEXPECT_EQ(pci_dev_specific_acs_enabled(root_sb, PCI_ACS_SV), 1, "other flags ignored");
        KEXPECT(pci_acs_enabled(root_sb, PCI_ACS_RR | PCI_ACS_CR), "the quirk answers first");
        KEXPECT(!pci_acs_enabled(root_sb, PCI_ACS_EC));
    } else {
        KEXPECT(!ktest_booted_with("pci_reset_ktest_ivrs"), "no IVRS table");
        KEXPECT_EQ(pci_dev_specific_acs_enabled(root_sb, PCI_ACS_RR), -ENOTTY);
        KEXPECT(!pci_acs_enabled(root_sb, PCI_ACS_RR), "a conventional function: no ACS");
    }
    pci_dev_put(root_sb);
    pci_dev_put(deep_sb);
}

namespace {

constexpr const char *SYS = "/ktpcireset";

// The virtio function alone behind a PCI Express root port.
struct pci_dev *find_virtio_behind_port()
{
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (dev->vendor == 0x1af4 && pci_is_pcie(dev) && dev->bus->self &&
            pci_pcie_type(dev->bus->self) == PCI_EXP_TYPE_ROOT_PORT && dev->msix_cap)
            return dev;
    }
    return nullptr;
}

// The MSI-X function mask: nothing restores it while MSI-X is off, so its
// loss shows that the function really was reset.
void set_mark(struct pci_dev *dev)
{
    u16 v = cfg16(dev, dev->msix_cap + PCI_MSIX_FLAGS);
    pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, v | PCI_MSIX_FLAGS_MASKALL);
}

bool mark_kept(struct pci_dev *dev)
{
    return cfg16(dev, dev->msix_cap + PCI_MSIX_FLAGS) & PCI_MSIX_FLAGS_MASKALL;
}

ssize_t write_reset(struct pci_dev *dev, const char *text)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/bus/pci/devices/%s/reset", SYS, pci_name(dev));
    return ktest_fs::path_io(path, O_WRONLY, const_cast<char *>(text), strlen(text));
}

} // namespace

// The emulator's virtio function behind a root port: FLR through the call
// and through sysfs, then its parent bus; each time the function loses
// what it was given and gets its header back; garbage written to the file
// is refused.
KTEST(pci_reset, express_function_behind_root_port)
{
    struct pci_dev *dev = find_virtio_behind_port();
    if (!dev) {
        KEXPECT(!ktest_booted_with("pci_ktest_q35"), "no virtio function behind a root port");
        return;
    }
    u32 devcap;
    pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &devcap);
    KEXPECT(devcap & PCI_EXP_DEVCAP_FLR, "the emulated function offers FLR");
    KEXPECT(dev->reset_fn, "the sysfs file exists");
    u32 bars[6];
    for (int i = 0; i < 6; i++)
        bars[i] = cfg32(dev, PCI_BASE_ADDRESS_0 + 4 * i);
    u16 cmd = cfg16(dev, PCI_COMMAND);
    auto header_same = [&] {
        for (int i = 0; i < 6; i++)
            if (cfg32(dev, PCI_BASE_ADDRESS_0 + 4 * i) != bars[i])
                return false;
        return cfg16(dev, PCI_COMMAND) == cmd;
    };

    set_mark(dev);
    KASSERT(mark_kept(dev));
    KEXPECT_EQ(pci_reset_function(dev), 0);
    KEXPECT(!mark_kept(dev), "FLR reset the function");
    KEXPECT(header_same(), "header restored after FLR");

    ktest_fs::mounted_fs m{SYS, "sysfs"};
    KASSERT(m.ok(), "mount: %d", m.err);
    set_mark(dev);
    const char *bad[] = { "2\n", "0", "garbage", "-1"};
    for (const char *b : bad)
        KEXPECT_EQ(write_reset(dev, b), (ssize_t)-EINVAL, "\"%s\"", b);
    KEXPECT(mark_kept(dev), "refused writes reset nothing");
    KEXPECT_EQ(write_reset(dev, "1\n"), 2);
    KEXPECT(!mark_kept(dev), "reset through sysfs");
    KEXPECT(header_same());

    set_mark(dev);
    KEXPECT_EQ(pci_probe_reset_bus(dev->bus), 0);
    KEXPECT_EQ(pci_reset_bus(dev->bus), 0);
    KEXPECT(!mark_kept(dev), "the bus reset reached the function");
    KEXPECT(header_same(), "header restored after the bus reset");
    pci_dev_put(dev);
}
