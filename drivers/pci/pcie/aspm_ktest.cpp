// ASPM on crafted links (a root port, two switches and an endpoint in a
// simulated domain): the latency limits along the path, pre-1.1 devices,
// common clock, the policy parameter, driver requests, removal and power
// changes; and on the machine's own links (q35 root ports) the records and
// the policy file.
#include <tovra/fs.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/pci.h>
#include <tovra/pci_acpi.h>
#include <tovra/string.h>
#include "../fake_domain_ktest.h"
#include "aspm_internal.h"

namespace {

constexpr u8 EXP = 0x40;
constexpr u8 PM = 0x60;
constexpr u16 ASPM_BOTH = PCI_EXP_LNKCTL_ASPMC;

u32 lnkcap(u32 l0s_exit, u32 l1_exit, u32 support = 3, bool clkpm = false)
{
    return support << 10 | l0s_exit << 12 | l1_exit << 15 | (clkpm ? PCI_EXP_LNKCAP_CLKPM : 0);
}

u32 devcap(u32 l0s_acc, u32 l1_acc, bool rber = true)
{
    return l0s_acc << 6 | l1_acc << 9 | (rber ? PCI_EXP_DEVCAP_RBER : 0);
}

// The order of link-control writes, as bus << 8 | devfn.
struct write_log {
    u16 who[32];
    u16 val[32];
    int nr;
} wlog;

bool training_stuck;

void log_lnkctl(struct fake_fn *f, int where, int size, u32 val)
{
    if (where == EXP + PCI_EXP_LNKCTL && size == 2 && wlog.nr < 32) {
        wlog.who[wlog.nr] = (u16)(f->bus << 8 | f->devfn);
        wlog.val[wlog.nr++] = (u16)val;
    }
}

void link_training(struct fake_fn *f, int where, int size, u32 *val)
{
    if (training_stuck && where == EXP + PCI_EXP_LNKSTA && size == 2)
        *val |= PCI_EXP_LNKSTA_LT;
}

struct fake_fn *express(u8 bus, u8 slot, u8 fn, int type, u32 dcap, u32 lcap, u16 lctl,
                        u16 lsta = 0)
{
    const bool bridge = type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM ||
                        type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCI_BRIDGE;
    struct fake_fn *f = add_fn(bus, slot, fn, 0x1111, (u16)(0x3000 + (bus << 4) + slot * 2 + fn),
                               bridge ? 0x060400 : 0x020000,
                               bridge ? PCI_HEADER_TYPE_BRIDGE : 0);
    if (bridge)
        close_windows(f);
    add_cap(f, EXP, PCI_CAP_ID_EXP, 0);
    put16(&f->cfg[EXP + PCI_EXP_FLAGS], (u16)(2 | type << 4));
    put32(&f->cfg[EXP + PCI_EXP_DEVCAP], dcap);
    put32(&f->cfg[EXP + PCI_EXP_LNKCAP], lcap);
    put16(&f->cfg[EXP + PCI_EXP_LNKCTL], lctl);
    put16(&f->cfg[EXP + PCI_EXP_LNKSTA], lsta);
    f->on_write = log_lnkctl;
    f->on_read = link_training;
    return f;
}

u16 lnkctl_of(struct fake_fn *f)
{
    u16 v;
    memcpy(&v, &f->cfg[EXP + PCI_EXP_LNKCTL], 2);
    return v;
}

// A root port 00:01.0, switch 1 (01:00.0 up, 02:00.0 down), switch 2
// (03:00.0 up, 04:00.0 down) and the endpoint 05:00.0: three links, each
// with both ends' exit latencies given by one encoding pair.
struct chain {
    struct fake_fn *rp, *up1, *dn1, *up2, *dn2, *ep;
};

struct link_lat {
    u32 l0s, l1;
};

chain make_chain(link_lat root, link_lat mid, link_lat bottom, u32 ep_devcap, u16 lctl = ASPM_BOTH,
                 u16 lsta = 0, link_lat ep_own = {99, 99})
{
    const u32 any = devcap(7, 7);
    chain c;
    c.rp = express(0, 1, 0, PCI_EXP_TYPE_ROOT_PORT, any, lnkcap(root.l0s, root.l1), lctl, lsta);
    set_buses(c.rp, 0, 1, 5);
    c.up1 = express(1, 0, 0, PCI_EXP_TYPE_UPSTREAM, any, lnkcap(root.l0s, root.l1), lctl, lsta);
    set_buses(c.up1, 1, 2, 5);
    c.dn1 = express(2, 0, 0, PCI_EXP_TYPE_DOWNSTREAM, any, lnkcap(mid.l0s, mid.l1), lctl, lsta);
    set_buses(c.dn1, 2, 3, 5);
    c.up2 = express(3, 0, 0, PCI_EXP_TYPE_UPSTREAM, any, lnkcap(mid.l0s, mid.l1), lctl, lsta);
    set_buses(c.up2, 3, 4, 5);
    c.dn2 = express(4, 0, 0, PCI_EXP_TYPE_DOWNSTREAM, any, lnkcap(bottom.l0s, bottom.l1), lctl,
                    lsta);
    set_buses(c.dn2, 4, 5, 5);
    const link_lat e = ep_own.l0s == 99 ? bottom : ep_own;
    c.ep = express(5, 0, 0, PCI_EXP_TYPE_ENDPOINT, ep_devcap, lnkcap(e.l0s, e.l1), lctl, lsta);
    return c;
}

struct domain {
    struct pci_bus *bus = nullptr;
    int old_policy = aspm_policy, old_force = aspm_force, old_disabled = aspm_disabled;
    // The system owns ASPM here, whatever the machine's firmware said.
    domain()
    {
        wlog = {};
        training_stuck = false;
        aspm_disabled = aspm_force = 0;
        aspm_policy = POLICY_DEFAULT;
    }
    bool scan()
    {
        bus = scan_fake_domain();
        return bus != nullptr;
    }
    ~domain()
    {
        if (bus)
            remove_fake_domain(bus);
        vfree(fd);
        fd = nullptr;
        aspm_force = old_force;
        aspm_disabled = old_disabled;
        // The machine's own links follow the policy back.
        static const char *const names[] = {"default", "performance", "powersave"};
        if (aspm_disabled || pcie_aspm_set_policy(names[old_policy], nullptr))
            aspm_policy = old_policy;
    }
};

struct pcie_link_state *link_of(int bus, int slot)
{
    struct pci_dev *dev = fake_dev(bus, slot, 0);
    if (!dev)
        return nullptr;
    struct pcie_link_state *link = dev->link_state;
    pci_dev_put(dev);
    return link;
}

// The link-control value each end of a link gets for a state set.
u16 upstream_bits(u32 state)
{
    return (u16)(((state & ASPM_STATE_L0S_DW) ? 1 : 0) | ((state & ASPM_STATE_L1) ? 2 : 0));
}
u16 downstream_bits(u32 state)
{
    return (u16)(((state & ASPM_STATE_L0S_UP) ? 1 : 0) | ((state & ASPM_STATE_L1) ? 2 : 0));
}

}  // namespace

// Each endpoint bounds every link up to the root: an L1 exit may take the
// link's slower end plus 1 us per switch passed; L0s is judged per
// direction, with no allowance.
KTEST(pcie_aspm, latency_limits_along_the_path)
{
    constexpr u32 L1 = ASPM_STATE_L1, DW = ASPM_STATE_L0S_DW,
                  ALL = ASPM_STATE_ALL;
    const struct {
        link_lat root, mid, bottom, ep_own;
        u32 l0s_acc, l1_acc;
        u32 want[3];            // capable sets: root, middle, bottom link
    } cases[] = {
        // 2 us exits against 4 us: 2+0, 2+1, 2+2 all within (the root's at the edge).
        {{1, 1}, {1, 1}, {1, 1}, {99, 99}, 7, 2, {ALL, ALL, ALL}},
        // A 4 us exit at the root: 4+2 > 4.
        {{1, 2}, {1, 1}, {1, 1}, {99, 99}, 7, 2, {ALL & ~L1, ALL, ALL}},
        {{1, 1}, {1, 2}, {1, 1}, {99, 99}, 7, 2, {ALL, ALL & ~L1, ALL}},
        {{1, 1}, {1, 1}, {1, 3}, {99, 99}, 7, 2, {ALL, ALL, ALL & ~L1}},
        // Encoding 7: 65 us exits, and no limit at all.
        {{7, 7}, {7, 7}, {7, 7}, {99, 99}, 7, 7, {ALL, ALL, ALL}},
        {{1, 7}, {1, 1}, {1, 1}, {99, 99}, 7, 6, {ALL & ~L1, ALL, ALL}},
        // L0s: 128 ns exits against 64 ns, every link in both directions.
        {{1, 1}, {1, 1}, {1, 1}, {99, 99}, 0, 7, {L1, L1, L1}},
        {{1, 1}, {1, 1}, {1, 1}, {99, 99}, 1, 7, {ALL, ALL, ALL}},
        // The endpoint's own exit is slow: only the downstream direction of
        // its link (enabled at the port) is lost.
        {{1, 1}, {1, 1}, {1, 1}, {2, 1}, 1, 7, {ALL, ALL, ALL & ~DW}},
    };
    for (const auto &c : cases) {
        KASSERT(new_domain());
        domain d;
        chain ch = make_chain(c.root, c.mid, c.bottom, devcap(c.l0s_acc, c.l1_acc), ASPM_BOTH, 0,
                              c.ep_own);
        KASSERT(d.scan());
        struct pcie_link_state *links[3] = {link_of(0, 1), link_of(2, 0), link_of(4, 0)};
        struct fake_fn *ends[3][2] = {{ch.rp, ch.up1}, {ch.dn1, ch.up2}, {ch.dn2, ch.ep}};
        for (int i = 0; i < 3; i++) {
            KASSERT(links[i], "link %d", i);
            KEXPECT_EQ(links[i]->aspm_support, ALL, "link %d", i);
            KEXPECT_EQ(links[i]->aspm_capable, c.want[i], "link %d l1 %u/%u/%u acc %u/%u", i,
                       c.root.l1, c.mid.l1, c.bottom.l1, c.l0s_acc, c.l1_acc);
            // Firmware enabled everything; the default policy keeps what
            // the latencies allow.
            KEXPECT_EQ(links[i]->aspm_enabled, c.want[i], "link %d", i);
            KEXPECT_EQ(lnkctl_of(ends[i][0]) & ASPM_BOTH, upstream_bits(c.want[i]), "link %d", i);
            KEXPECT_EQ(lnkctl_of(ends[i][1]) & ASPM_BOTH, downstream_bits(c.want[i]), "link %d",
                       i);
        }
        KEXPECT_EQ(links[0]->root, links[0]);
        KEXPECT_EQ(links[1]->parent, links[0]);
        KEXPECT_EQ(links[2]->parent, links[1]);
        KEXPECT_EQ(links[2]->root, links[0]);
        // Switch-internal buses carry no link of their own.
        KEXPECT(!link_of(1, 0) && !link_of(3, 0));
    }
}

// A function older than 1.1 (no role-based error reporting) keeps ASPM
// off on its link, unless "pcie_aspm=force"; a conventional function too,
// force or not.
KTEST(pcie_aspm, pre_1_1_devices_switch_their_link_off)
{
    const struct {
        int force;
        bool rber;
        bool express;
        bool managed;
    } cases[] = {
        {0, false, true, false},
        {1, false, true, true},
        {0, true, true, true},
        {1, true, false, false},
    };
    for (const auto &c : cases) {
        KASSERT(new_domain());
        domain d;
        aspm_force = c.force;
        struct fake_fn *rp = express(0, 1, 0, PCI_EXP_TYPE_ROOT_PORT, devcap(7, 7),
                                     lnkcap(1, 1), ASPM_BOTH);
        set_buses(rp, 0, 1, 1);
        struct fake_fn *ep;
        if (c.express) {
            ep = express(1, 0, 0, PCI_EXP_TYPE_ENDPOINT, devcap(7, 7, c.rber), lnkcap(1, 1),
                         ASPM_BOTH);
        } else {
            ep = add_fn(1, 0, 0, 0x1111, 0x3333, 0x020000, 0);
            ep->on_write = log_lnkctl;
        }
        ktest_console_capture cap;
        KASSERT(d.scan());
        const char *text = cap.finish();
        const bool told = strstr(text, "disabling ASPM on pre-1.1 PCIe device.  You can enable "
                                       "it with 'pcie_aspm=force'") != nullptr;
        KEXPECT_EQ(told, c.express && !c.rber && !c.force, "force %d", c.force);
        struct pcie_link_state *link = link_of(0, 1);
        KASSERT(link);
        if (c.managed) {
            KEXPECT_EQ(link->aspm_disable, 0u, "force %d rber %d", c.force, c.rber);
            KEXPECT_EQ(link->aspm_enabled, (u32)ASPM_STATE_ALL);
            KEXPECT_EQ(lnkctl_of(rp) & ASPM_BOTH, ASPM_BOTH);
        } else {
            // Recorded as all on, so the first programming switched it off.
            KEXPECT_EQ(link->aspm_disable, (u32)ASPM_STATE_ALL, "force %d rber %d", c.force,
                       c.rber);
            KEXPECT_EQ(link->aspm_enabled, 0u);
            KEXPECT_EQ(lnkctl_of(rp) & ASPM_BOTH, 0);
            if (c.express)
                KEXPECT_EQ(lnkctl_of(ep) & ASPM_BOTH, 0);
        }
    }
}

// Both ends on the slot clock: common clock set on both and the link
// retrained once; a link that never finishes training gets its old
// settings back after a second.
KTEST(pcie_aspm, common_clock_and_retraining)
{
    const struct {
        u16 up_sta, dw_sta;
        bool stuck;
        bool ccc;
    } cases[] = {
        {PCI_EXP_LNKSTA_SLC, PCI_EXP_LNKSTA_SLC, false, true},
        {PCI_EXP_LNKSTA_SLC, 0, false, false},
        {0, PCI_EXP_LNKSTA_SLC, false, false},
        {PCI_EXP_LNKSTA_SLC, PCI_EXP_LNKSTA_SLC, true, false},
    };
    for (const auto &c : cases) {
        KASSERT(new_domain());
        domain d;
        struct fake_fn *rp = express(0, 1, 0, PCI_EXP_TYPE_ROOT_PORT, devcap(7, 7),
                                     lnkcap(1, 1), 0, c.up_sta);
        set_buses(rp, 0, 1, 1);
        struct fake_fn *ep = express(1, 0, 0, PCI_EXP_TYPE_ENDPOINT, devcap(7, 7), lnkcap(1, 1),
                                     0, c.dw_sta);
        training_stuck = c.stuck;
        ktest_console_capture cap;
        KASSERT(d.scan());
        const char *text = cap.finish();
        KEXPECT_EQ(strstr(text, "ASPM: Could not configure common clock") != nullptr, c.stuck);
        KEXPECT_EQ((bool)(lnkctl_of(rp) & PCI_EXP_LNKCTL_CCC), c.ccc, "sta %#x/%#x", c.up_sta,
                   c.dw_sta);
        KEXPECT_EQ((bool)(lnkctl_of(ep) & PCI_EXP_LNKCTL_CCC), c.ccc, "sta %#x/%#x", c.up_sta,
                   c.dw_sta);
        // One retrain, at the port, after both ends were set.
        int retrains = 0, last_ep = -1, retrain_at = -1;
        for (int i = 0; i < wlog.nr; i++) {
            if (wlog.who[i] == (0 << 8 | PCI_DEVFN(1, 0)) && (wlog.val[i] & PCI_EXP_LNKCTL_RL)) {
                retrains++;
                retrain_at = i;
            }
            if (wlog.who[i] == (1 << 8 | 0) && retrain_at < 0)
                last_ep = i;
        }
        KEXPECT_EQ(retrains, 1);
        KEXPECT(last_ep >= 0 && last_ep < retrain_at);
    }

    // A failed retrain gives each function its own clock bit back, also
    // with ARI, where functions 0 and 8 share a function number mod 8.
    KASSERT(new_domain());
    domain d;
    struct fake_fn *rp = express(0, 1, 0, PCI_EXP_TYPE_ROOT_PORT, devcap(7, 7), lnkcap(1, 1), 0,
                                 PCI_EXP_LNKSTA_SLC);
    set_buses(rp, 0, 1, 1);
    put32(&rp->cfg[EXP + PCI_EXP_DEVCAP2], PCI_EXP_DEVCAP2_ARI);
    struct fake_fn *f0 = express(1, 0, 0, PCI_EXP_TYPE_ENDPOINT, devcap(7, 7), lnkcap(1, 1), 0,
                                 PCI_EXP_LNKSTA_SLC);
    struct fake_fn *f8 = express(1, 1, 0, PCI_EXP_TYPE_ENDPOINT, devcap(7, 7), lnkcap(1, 1),
                                 PCI_EXP_LNKCTL_CCC, PCI_EXP_LNKSTA_SLC);
    constexpr u16 ARI = 0x100;
    put32(&f0->cfg[ARI], PCI_EXT_CAP_ID_ARI | 1u << 16);
    put16(&f0->cfg[ARI + PCI_ARI_CAP], 8 << 8);
    put32(&f8->cfg[ARI], PCI_EXT_CAP_ID_ARI | 1u << 16);
    training_stuck = true;
    ktest_console_capture cap;
    KASSERT(d.scan());
    KEXPECT(strstr(cap.finish(), "ASPM: Could not configure common clock"));
    struct pci_dev *dev8 = fake_dev(1, 1, 0);
    KEXPECT(dev8, "function 8 found through ARI");
    pci_dev_put(dev8);
    KEXPECT_EQ(lnkctl_of(f0) & PCI_EXP_LNKCTL_CCC, 0);
    KEXPECT_EQ(lnkctl_of(f8) & PCI_EXP_LNKCTL_CCC, PCI_EXP_LNKCTL_CCC);
}

// With ARI, functions 0 and 8 share an entry of acceptable latencies: a
// recomputation (here after a power-state change) still honours the
// tighter limit of function 0 (1 us) against the link's 4 us L1 exit.
KTEST(pcie_aspm, ari_functions_keep_their_latency_limits)
{
    KASSERT(new_domain());
    domain d;
    struct fake_fn *rp = express(0, 1, 0, PCI_EXP_TYPE_ROOT_PORT, devcap(7, 7), lnkcap(1, 2),
                                 ASPM_BOTH);
    set_buses(rp, 0, 1, 1);
    put32(&rp->cfg[EXP + PCI_EXP_DEVCAP2], PCI_EXP_DEVCAP2_ARI);
    struct fake_fn *f0 = express(1, 0, 0, PCI_EXP_TYPE_ENDPOINT, devcap(7, 0), lnkcap(1, 2),
                                 ASPM_BOTH);
    struct fake_fn *f8 = express(1, 1, 0, PCI_EXP_TYPE_ENDPOINT, devcap(7, 7), lnkcap(1, 2),
                                 ASPM_BOTH);
    constexpr u16 ARI = 0x100;
    put32(&f0->cfg[ARI], PCI_EXT_CAP_ID_ARI | 1u << 16);
    put16(&f0->cfg[ARI + PCI_ARI_CAP], 8 << 8);
    put32(&f8->cfg[ARI], PCI_EXT_CAP_ID_ARI | 1u << 16);
    KASSERT(d.scan());
    struct pci_dev *dev8 = fake_dev(1, 1, 0);
    KEXPECT(dev8, "function 8 found through ARI");
    pci_dev_put(dev8);
    struct pcie_link_state *link = link_of(0, 1);
    KASSERT(link);
    KEXPECT_EQ(link->aspm_capable & ASPM_STATE_L1, 0u);
    struct pci_dev *port = fake_dev(0, 1, 0);
    KASSERT(port);
    pcie_aspm_pm_state_change(port);
    pci_dev_put(port);
    KEXPECT_EQ(link->aspm_capable & ASPM_STATE_L1, 0u, "function 8's limit replaced function 0's");
    KEXPECT_EQ(lnkctl_of(rp) & PCIE_LINK_STATE_L1, 0);
}

// The policy file: names matched over their own length, -EPERM when the
// platform keeps ASPM; a change reprograms every link at once.
KTEST(pcie_aspm, policy_parameter)
{
    KASSERT(new_domain());
    domain d;
    aspm_policy = POLICY_DEFAULT;
    // Firmware left L1 only; both states are supported.
    chain ch = make_chain({1, 1}, {1, 1}, {1, 1}, devcap(7, 7), 2);
    KASSERT(d.scan());
    struct fake_fn *all[] = {ch.rp, ch.up1, ch.dn1, ch.up2, ch.dn2, ch.ep};

    const struct {
        const char *val;
        int ret;
        int policy;
        u16 lnkctl;             // on every function afterwards
    } cases[] = {
        {"performance", 0, POLICY_PERFORMANCE, 0},
        {"powersave\n", 0, POLICY_POWERSAVE, ASPM_BOTH},
        {"power", -EINVAL, POLICY_POWERSAVE, ASPM_BOTH},
        {"", -EINVAL, POLICY_POWERSAVE, ASPM_BOTH},
        {"Default", -EINVAL, POLICY_POWERSAVE, ASPM_BOTH},
        {"defaults", 0, POLICY_DEFAULT, 2},
        {"default", 0, POLICY_DEFAULT, 2},
        {"performancex", 0, POLICY_PERFORMANCE, 0},
    };
    for (const auto &c : cases) {
        KEXPECT_EQ(pcie_aspm_set_policy(c.val, nullptr), c.ret, "'%s'", c.val);
        KEXPECT_EQ(aspm_policy, c.policy, "'%s'", c.val);
        for (struct fake_fn *f : all)
            KEXPECT_EQ(lnkctl_of(f) & ASPM_BOTH, c.lnkctl, "'%s' %02x:%02x", c.val, f->bus,
                       f->devfn);
    }
    char buf[64];
    const struct {
        int policy;
        const char *text;
    } shown[] = {
        {POLICY_DEFAULT, "[default] performance powersave "},
        {POLICY_PERFORMANCE, "default [performance] powersave "},
        {POLICY_POWERSAVE, "default performance [powersave] "},
    };
    for (const auto &s : shown) {
        aspm_policy = s.policy;
        KEXPECT_EQ(pcie_aspm_get_policy(buf, nullptr), (int)strlen(s.text));
        KEXPECT(!strcmp(buf, s.text), "%s", buf);
    }
    aspm_policy = POLICY_DEFAULT;
    aspm_disabled = 1;
    KEXPECT_EQ(pcie_aspm_set_policy("performance", nullptr), -EPERM);
    KEXPECT_EQ(aspm_policy, POLICY_DEFAULT);
}

// A driver forbids L0s: both ends lose bit 0, the functions below before
// the port (L1 stays, so nothing is enabled); the set only grows.
KTEST(pcie_aspm, driver_forbids_states)
{
    KASSERT(new_domain());
    domain d;
    aspm_policy = POLICY_DEFAULT;
    struct fake_fn *rp = express(0, 1, 0, PCI_EXP_TYPE_ROOT_PORT, devcap(7, 7), lnkcap(1, 1, 3, true),
                                 ASPM_BOTH | PCI_EXP_LNKCTL_CLKREQ_EN);
    set_buses(rp, 0, 1, 1);
    struct fake_fn *f0 = express(1, 0, 0, PCI_EXP_TYPE_ENDPOINT, devcap(7, 7),
                                 lnkcap(1, 1, 3, true), ASPM_BOTH | PCI_EXP_LNKCTL_CLKREQ_EN);
    f0->cfg[PCI_HEADER_TYPE] = 0x80;
    struct fake_fn *f1 = express(1, 0, 1, PCI_EXP_TYPE_ENDPOINT, devcap(7, 7),
                                 lnkcap(1, 1, 3, true), ASPM_BOTH | PCI_EXP_LNKCTL_CLKREQ_EN);
    KASSERT(d.scan());
    struct pci_dev *ep = fake_dev(1, 0, 1);
    KASSERT(ep);
    struct pcie_link_state *link = link_of(0, 1);
    KASSERT(link);
    KEXPECT(link->clkpm_capable && link->clkpm_enabled);

    wlog = {};
    pci_disable_link_state(ep, PCIE_LINK_STATE_L0S);
    KEXPECT_EQ(link->aspm_disable, (u32)ASPM_STATE_L0S);
    KEXPECT_EQ(link->aspm_enabled, (u32)ASPM_STATE_L1);
    struct fake_fn *fns[] = {rp, f0, f1};
    for (struct fake_fn *f : fns)
        KEXPECT_EQ(lnkctl_of(f) & ASPM_BOTH, 2, "%02x:%02x", f->bus, f->devfn);
    KASSERT(wlog.nr == 3, "%d writes", wlog.nr);
    // L1 remains enabled, so the port is written first.
    KEXPECT_EQ(wlog.who[0], PCI_DEVFN(1, 0));

    // Switching every state off: the functions below first, the port last.
    wlog = {};
    pci_disable_link_state(ep, PCIE_LINK_STATE_L1 | PCIE_LINK_STATE_CLKPM);
    KEXPECT_EQ(link->aspm_enabled, 0u);
    KEXPECT(!link->clkpm_capable && !link->clkpm_enabled);
    KASSERT(wlog.nr >= 3, "%d writes", wlog.nr);
    KEXPECT_EQ(wlog.who[0], 1 << 8 | PCI_DEVFN(0, 0));
    KEXPECT_EQ(wlog.who[1], 1 << 8 | PCI_DEVFN(0, 1));
    KEXPECT_EQ(wlog.who[2], PCI_DEVFN(1, 0));
    KEXPECT(!(lnkctl_of(f0) & PCI_EXP_LNKCTL_CLKREQ_EN) && !(lnkctl_of(f1) & PCI_EXP_LNKCTL_CLKREQ_EN));
    // The policy cannot bring them back.
    KEXPECT_EQ(pcie_aspm_set_policy("powersave", nullptr), 0);
    KEXPECT_EQ(link->aspm_enabled, 0u);
    KEXPECT(!link->clkpm_enabled);

    // Without ASPM control, requests are refused with a warning only.
    aspm_disabled = 1;
    const u32 before = link->aspm_disable;
    link->aspm_disable = 0;
    pci_disable_link_state(ep, PCIE_LINK_STATE_L0S);
    KEXPECT_EQ(link->aspm_disable, 0u);
    link->aspm_disable = before;
    pci_dev_put(ep);
}

// A firmware that says ASPM is unsupported: every state of the links
// right below the bus is forbidden, though the system does not own ASPM;
// "pcie_aspm=force" keeps them.
KTEST(pcie_aspm, platform_clears_the_bus)
{
    const int forces[] = {0, 1};
    for (int force : forces) {
        KASSERT(new_domain());
        domain d;
        chain ch = make_chain({1, 1}, {1, 1}, {1, 1}, devcap(7, 7));
        KASSERT(d.scan());
        aspm_disabled = 1;
        aspm_force = force;
        pcie_clear_aspm(d.bus);
        struct pcie_link_state *root = link_of(0, 1), *mid = link_of(2, 0);
        KASSERT(root && mid);
        KEXPECT_EQ(root->aspm_disable, force ? 0u : (u32)ASPM_STATE_ALL, "force %d", force);
        KEXPECT_EQ(lnkctl_of(ch.rp) & ASPM_BOTH, force ? ASPM_BOTH : 0, "force %d", force);
        KEXPECT_EQ(lnkctl_of(ch.up1) & ASPM_BOTH, force ? ASPM_BOTH : 0, "force %d", force);
        // Only the bus's own ports.
        KEXPECT_EQ(mid->aspm_disable, 0u);
        KEXPECT_EQ(lnkctl_of(ch.dn1) & ASPM_BOTH, ASPM_BOTH);
    }
}

// The record stays while any function is left on its bus; when it goes,
// the links above are judged again without its endpoints.
KTEST(pcie_aspm, removal_keeps_the_record_until_the_last_function)
{
    KASSERT(new_domain());
    domain d;
    aspm_policy = POLICY_DEFAULT;
    // The root link's 4 us exit is too slow for the endpoints (4 us with
    // two switches), fine with none below.
    chain ch = make_chain({1, 2}, {1, 1}, {1, 1}, devcap(7, 2));
    ch.ep->cfg[PCI_HEADER_TYPE] = 0x80;
    express(5, 0, 1, PCI_EXP_TYPE_ENDPOINT, devcap(7, 2), lnkcap(1, 1), ASPM_BOTH);
    KASSERT(d.scan());
    struct pcie_link_state *root = link_of(0, 1);
    KASSERT(root && link_of(4, 0));
    KEXPECT_EQ(root->aspm_capable, (u32)(ASPM_STATE_ALL & ~ASPM_STATE_L1));

    // The second function first, then the first.
    const int order[] = {1, 0};
    for (int fn : order) {
        struct pci_dev *dev = fake_dev(5, 0, fn);
        KASSERT(dev);
        pci_stop_and_remove_bus_device_locked(dev);
        pci_dev_put(dev);
        if (fn == 1)
            KEXPECT(link_of(4, 0), "record gone with a function left");
    }
    KEXPECT(!link_of(4, 0));
    KEXPECT_EQ(lnkctl_of(ch.dn2) & ASPM_BOTH, 0);
    // Nothing below limits the root link now: firmware's L1 comes back.
    KEXPECT_EQ(root->aspm_capable, (u32)ASPM_STATE_ALL);
    KEXPECT_EQ(lnkctl_of(ch.rp) & ASPM_BOTH, ASPM_BOTH);
    struct pcie_link_state *link;
    int in_list = 0;
    mutex_lock(&aspm_lock);
    list_for_each_entry(link, &link_list, sibling)
        in_list += link->pdev->bus->number == 4 && pci_domain_nr(link->pdev->bus) == FAKE_DOMAIN;
    mutex_unlock(&aspm_lock);
    KEXPECT_EQ(in_list, 0);
}

// An endpoint out of D0 no longer limits its path: its port's power
// change judges the links again.
KTEST(pcie_aspm, power_state_changes_rejudge_the_path)
{
    KASSERT(new_domain());
    domain d;
    aspm_policy = POLICY_DEFAULT;
    chain ch = make_chain({1, 2}, {1, 1}, {1, 1}, devcap(7, 2));
    add_cap(ch.ep, PM, PCI_CAP_ID_PM, 0);
    ch.ep->cfg[EXP + 1] = PM;
    put16(&ch.ep->cfg[PM + PCI_PM_PMC], 3);
    KASSERT(d.scan());
    struct pci_dev *ep = fake_dev(5, 0, 0);
    KASSERT(ep && ep->pm_cap);
    struct pcie_link_state *root = link_of(0, 1);
    KASSERT(root);
    ep->current_state = PCI_D0;
    const struct {
        pci_power_t state;
        u32 root_capable;
    } steps[] = {
        {PCI_D3hot, ASPM_STATE_ALL},
        {PCI_D0, ASPM_STATE_ALL & ~ASPM_STATE_L1},
    };
    for (const auto &s : steps) {
        KEXPECT_EQ(pci_set_power_state(ep, s.state), 0);
        KEXPECT_EQ(root->aspm_capable, s.root_capable, "D%d", s.state);
        KEXPECT_EQ(lnkctl_of(ch.rp) & 2, s.root_capable & ASPM_STATE_L1 ? 2 : 0, "D%d", s.state);
    }
    pci_dev_put(ep);
}

namespace {

u32 aspms(struct pci_dev *dev)
{
    u32 lcap = 0;
    pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lcap);
    return (lcap & PCI_EXP_LNKCAP_ASPMS) >> 10;
}

// What the registers of a link's two ends and its functions promise.
struct expected_link {
    u32 support;
    bool blacklisted;
};

expected_link expect_link(struct pci_dev *port)
{
    struct pci_dev *first =
        list_first_entry(&port->subordinate->devices, struct pci_dev, bus_list);
    const u32 both = aspms(port) & aspms(first);
    expected_link e{(both & 1 ? (u32)ASPM_STATE_L0S : 0) | (both & 2 ? (u32)ASPM_STATE_L1 : 0),
                    false};
    struct pci_dev *child;
    list_for_each_entry(child, &port->subordinate->devices, bus_list) {
        u32 dcap = 0;
        pcie_capability_read_dword(child, PCI_EXP_DEVCAP, &dcap);
        if (!pci_is_pcie(child) || !(dcap & PCI_EXP_DEVCAP_RBER))
            e.blacklisted = true;
    }
    return e;
}

// The file's text, NUL-terminated.
bool policy_read(const char *path, char *buf, size_t len)
{
    memset(buf, 0, len);
    return ktest_fs::path_io(path, O_RDONLY, buf, len - 1) > 0;
}

bool osc_failed()
{
    if (acpi_pci_disabled)
        return false;
    bool failed = false;
    down_read(&pci_bus_sem);
    struct pci_bus *bus;
    list_for_each_entry(bus, &pci_root_buses, node) {
        struct acpi_device *adev = bus->bridge ? ACPI_COMPANION(bus->bridge) : nullptr;
        struct acpi_pci_root *root = adev ? acpi_pci_find_root(adev->handle) : nullptr;
        if (root && !root->osc_support_set)
            failed = true;
    }
    up_read(&pci_bus_sem);
    return failed;
}

int policy_write(const char *path, const char *val)
{
    char buf[32];
    strlcpy(buf, val, sizeof(buf));
    return (int)ktest_fs::path_io(path, O_WRONLY, buf, strlen(buf));
}

}  // namespace

// The machine's root and downstream ports: one record per port with
// functions below, states from both ends' registers (QEMU's offer L0s),
// conventional functions keeping a link off, and the policy file moving
// every record.
KTEST(pcie_aspm, machine_links_and_the_policy_file)
{
    ktest_fs::mounted_fs mnt{"/ktaspm", "sysfs"};
    const char *file = "/ktaspm/module/pcie_aspm/parameters/policy";
    char text[64];
    KASSERT(policy_read(file, text, sizeof(text)));
    KEXPECT(!strncmp(text, "[default] performance powersave ", 32), "%s", text);
    // A host bridge without a working _OSC (the PC machine's) leaves ASPM
    // to the firmware, and the policy stays; q35's lets the system own it.
    KEXPECT_EQ((bool)aspm_disabled, osc_failed());
    if (aspm_disabled) {
        KEXPECT_EQ(policy_write(file, "powersave\n"), -EPERM);
        KEXPECT_EQ(aspm_policy, POLICY_DEFAULT);
    }

    int links = 0, blacklisted = 0, l0s = 0;
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (pci_domain_nr(dev->bus) == FAKE_DOMAIN || !pci_is_pcie(dev))
            continue;
        const int type = pci_pcie_type(dev);
        const bool port = type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM;
        const bool below = dev->subordinate && !list_empty(&dev->subordinate->devices);
        KEXPECT_EQ(dev->link_state != nullptr, port && below, "%s", pci_name(dev));
        struct pcie_link_state *link = dev->link_state;
        if (!link)
            continue;
        links++;
        const expected_link e = expect_link(dev);
        KEXPECT_EQ(link->aspm_support, e.blacklisted ? 0u : e.support, "%s", pci_name(dev));
        KEXPECT_EQ(link->aspm_disable, e.blacklisted ? (u32)ASPM_STATE_ALL : 0u, "%s",
                   pci_name(dev));
        blacklisted += e.blacklisted;
        l0s += !e.blacklisted && (e.support & ASPM_STATE_L0S) == ASPM_STATE_L0S;
        KEXPECT_EQ(link->root->parent, nullptr, "%s", pci_name(dev));
        KEXPECT_EQ(link->parent != nullptr, type == PCI_EXP_TYPE_DOWNSTREAM, "%s", pci_name(dev));
    }
    // ktest-pci-q35-smp4: a conventional e1000 behind the switch, the
    // virtio function behind a root port.
    if (ktest_booted_with("pci_ktest_q35")) {
        KEXPECT(links >= 3, "%d", links);
        KEXPECT(blacklisted >= 1 && l0s >= 1, "%d %d", blacklisted, l0s);
    }

    const struct {
        const char *val;
        int ret;
        int policy;
    } writes[] = {
        {"powersave\n", 10, POLICY_POWERSAVE},
        {"perf\n", -EINVAL, POLICY_POWERSAVE},
        {"performance\n", 12, POLICY_PERFORMANCE},
        {"default\n", 8, POLICY_DEFAULT},
    };
    for (const auto &w : writes) {
        if (aspm_disabled)
            break;
        KEXPECT_EQ(policy_write(file, w.val), w.ret, "%s", w.val);
        KEXPECT_EQ(aspm_policy, w.policy, "%s", w.val);
        mutex_lock(&aspm_lock);
        struct pcie_link_state *link;
        list_for_each_entry(link, &link_list, sibling) {
            const u32 allowed = link->aspm_capable & ~link->aspm_disable;
            const u32 want = w.policy == POLICY_POWERSAVE     ? allowed
                             : w.policy == POLICY_PERFORMANCE ? 0
                                                              : link->aspm_default & allowed;
            KEXPECT_EQ(link->aspm_enabled, want, "%s %s", w.val, pci_name(link->pdev));
        }
        mutex_unlock(&aspm_lock);
    }
    KASSERT(policy_read(file, text, sizeof(text)));
    KEXPECT(!strncmp(text, "[default] performance powersave ", 32), "%s", text);
}
