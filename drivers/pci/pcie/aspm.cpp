// Active-state power management of PCI Express links: one record per link
// below a root or downstream port, the states both ends support within
// every endpoint's acceptable latency along the path to the root, common
// clock configuration, a global policy ("pcie_aspm.policy", "pcie_aspm=")
// and the states drivers forbid.
#define MODULE_PARAM_PREFIX "pcie_aspm."
#include <tovra/bitmap.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/moduleparam.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/rwsem.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "aspm_internal.h"

extern "C" {

int aspm_policy;
// When set, policy writes fail with -EPERM and unforced requests to disable states are turned
// down. Link records are still built as long as aspm_support_enabled is true.
int aspm_disabled;
int aspm_force;
bool aspm_support_enabled = true;
// Guards the link records and link_list. Where both locks are taken, pci_bus_sem comes first and
// this mutex second; the reverse order could deadlock.
DEFINE_MUTEX(aspm_lock);
LIST_HEAD(link_list);

// Indexed by policy number and used both to parse and to print the parameter. Without extern, a
// const array would have internal linkage in C++.
extern const char *const policy_str[] = {
    [POLICY_DEFAULT] = "default",
    [POLICY_PERFORMANCE] = "performance",
    [POLICY_POWERSAVE] = "powersave",
};

}  // extern "C"

namespace {

// Callers check pci_is_pcie first, since the port type is read from the PCI Express capability.
bool is_link_port(struct pci_dev *pdev)
{
    const int type = pci_pcie_type(pdev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM;
}

// Functions without the capability read type 0: only real endpoints.
bool is_endpoint(struct pci_dev *dev)
{
    if (!pci_is_pcie(dev))
        return false;
    const int type = pci_pcie_type(dev);
    return type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END;
}

// This is only what the policy wishes for; pcie_config_aspm_link cuts it down to what the link is
// capable of and what is not forbidden.
u32 policy_to_aspm_state(struct pcie_link_state *link)
{
    switch (aspm_policy) {
    case POLICY_PERFORMANCE:
        return 0;
    case POLICY_POWERSAVE:
        return ASPM_STATE_ALL;
    default:
        return link->aspm_default;
    }
}

u32 policy_to_clkpm_state(struct pcie_link_state *link)
{
    switch (aspm_policy) {
    case POLICY_PERFORMANCE:
        return 0;
    case POLICY_POWERSAVE:
        return 1;
    default:
        return link->clkpm_default;
    }
}

// Decodes a 3-bit exit latency field into nanoseconds: encoding 3 gives 64 << 3 = 512. Encoding 7
// means "more than 4 us" with no upper bound, so 5000 stands in for it.
u32 calc_l0s_latency(u32 encoding)
{
    return encoding == 7 ? 5000 : 64u << encoding;
}

// For an endpoint's limit, encoding 7 means no limit, hence the largest u32, which no decoded
// latency exceeds.
u32 calc_l0s_acceptable(u32 encoding)
{
    return encoding == 7 ? 0xffffffffu : 64u << encoding;
}

// Nanoseconds again, from a base of 1 us: encoding 2 gives 4000. Encoding 7 is open-ended above 64
// us and becomes 65000.
u32 calc_l1_latency(u32 encoding)
{
    return encoding == 7 ? 65000 : 1000u << encoding;
}

u32 calc_l1_acceptable(u32 encoding)
{
    return encoding == 7 ? 0xffffffffu : 1000u << encoding;
}

// Writes the bit in every function on the link without looking at clkpm_capable; pcie_set_clkpm
// does that check and also skips writes that would change nothing.
void pcie_set_clkpm_nocheck(struct pcie_link_state *link, bool enable)
{
    struct pci_dev *child;
    list_for_each_entry(child, &link->pdev->subordinate->devices, bus_list)
        pcie_capability_clear_and_set_word(child, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CLKREQ_EN,
                                           enable ? PCI_EXP_LNKCTL_CLKREQ_EN : 0);
    link->clkpm_enabled = enable;
}

}  // namespace

extern "C" {

static void pcie_set_clkpm(struct pcie_link_state *link, bool enable)
{
    // A link that is not capable can still be switched off, so the request is turned into "off"
    // instead of being dropped.
    if (!link->clkpm_capable)
        enable = false;
    if (link->clkpm_enabled == enable)
        return;
    pcie_set_clkpm_nocheck(link, enable);
}

}  // extern "C"

namespace {

// Clock power management works for the link only if all functions support it, and counts as
// enabled only if it is on in all of them. One function without support settles both answers, so
// the loop stops there.
void pcie_clkpm_cap_init(struct pcie_link_state *link, bool blacklist)
{
    bool capable = true, enabled = true;
    struct pci_dev *child;
    list_for_each_entry(child, &link->pdev->subordinate->devices, bus_list) {
        u32 reg32 = 0;
        pcie_capability_read_dword(child, PCI_EXP_LNKCAP, &reg32);
        if (!(reg32 & PCI_EXP_LNKCAP_CLKPM)) {
            capable = false;
            enabled = false;
            break;
        }
        u16 reg16 = 0;
        pcie_capability_read_word(child, PCI_EXP_LNKCTL, &reg16);
        if (!(reg16 & PCI_EXP_LNKCTL_CLKREQ_EN))
            enabled = false;
    }
    // What firmware left is recorded even for a blacklisted link; clearing only the capability
    // lets pcie_set_clkpm turn it off but never on.
    link->clkpm_enabled = link->clkpm_default = enabled;
    link->clkpm_capable = blacklist ? false : capable;
}

// Both ends on the slot's reference clock, then one retrain so that the
// exit latencies read afterwards are those of the new configuration.
void pcie_aspm_configure_common_clock(struct pcie_link_state *link)
{
    struct pci_dev *parent = link->pdev;
    struct pci_bus *linkbus = parent->subordinate;
    // The bus must hold at least one device, which pcie_aspm_init_link_state checks before a
    // record is made.
    struct pci_dev *first = list_first_entry(&linkbus->devices, struct pci_dev, bus_list);
    u16 reg16 = 0, parent_reg = 0;
    // Only the clock bit changes below; what it was is kept per devfn, as
    // ARI gives a link more than eight functions and function numbers
    // alone would mix their values up.
    DECLARE_BITMAP(child_ccc, 256) = {};

    // The common clock setting is right only if both ends report using the slot's clock; the first
    // function speaks for the whole downstream end.
    pcie_capability_read_word(first, PCI_EXP_LNKSTA, &reg16);
    bool same_clock = reg16 & PCI_EXP_LNKSTA_SLC;
    pcie_capability_read_word(parent, PCI_EXP_LNKSTA, &reg16);
    if (!(reg16 & PCI_EXP_LNKSTA_SLC))
        same_clock = false;

    struct pci_dev *child;
    list_for_each_entry(child, &linkbus->devices, bus_list) {
        pcie_capability_read_word(child, PCI_EXP_LNKCTL, &reg16);
        if (reg16 & PCI_EXP_LNKCTL_CCC)
            __set_bit(child->devfn, child_ccc);
        reg16 = same_clock ? (u16)(reg16 | PCI_EXP_LNKCTL_CCC) : (u16)(reg16 & ~PCI_EXP_LNKCTL_CCC);
        pcie_capability_write_word(child, PCI_EXP_LNKCTL, reg16);
    }
    pcie_capability_read_word(parent, PCI_EXP_LNKCTL, &reg16);
    // The whole register is kept for the parent, taken before the clock and retrain bits are
    // changed, so one write can restore it.
    parent_reg = reg16;
    reg16 = same_clock ? (u16)(reg16 | PCI_EXP_LNKCTL_CCC) : (u16)(reg16 & ~PCI_EXP_LNKCTL_CCC);
    pcie_capability_write_word(parent, PCI_EXP_LNKCTL, reg16);
    // Retraining is started from the upstream end, and only after both ends carry the new clock
    // setting.
    pcie_capability_write_word(parent, PCI_EXP_LNKCTL, (u16)(reg16 | PCI_EXP_LNKCTL_RL));

    const unsigned long end = jiffies + msecs_to_jiffies(1000);
    for (;;) {
        // The status is read before the time is checked, so a sleep that overruns the deadline is
        // still followed by one last look at the link.
        pcie_capability_read_word(parent, PCI_EXP_LNKSTA, &reg16);
        if (!(reg16 & PCI_EXP_LNKSTA_LT))
            return;
        if (time_after(jiffies, end))
            break;
        msleep(1);
    }
    dev_err(&parent->dev, "ASPM: Could not configure common clock\n");
    // On a timeout only the clock bit is put back in the children; their other control bits are
    // left as they now are.
    list_for_each_entry(child, &linkbus->devices, bus_list) {
        const bool ccc = test_bit(child->devfn, child_ccc);
        pcie_capability_clear_and_set_word(child, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC,
                                           ccc ? PCI_EXP_LNKCTL_CCC : 0);
    }
    pcie_capability_write_word(parent, PCI_EXP_LNKCTL, parent_reg);
}

}  // namespace

extern "C" {

static void pcie_get_aspm_reg(struct pci_dev *pdev, struct aspm_register_info *info)
{
    u32 reg32 = 0;
    pcie_capability_read_dword(pdev, PCI_EXP_LNKCAP, &reg32);
    // The support and enable fields share one layout, one bit for L0s and one for L1, so both can
    // be tested with the PCIE_LINK_STATE_ masks.
    info->support = (reg32 & PCI_EXP_LNKCAP_ASPMS) >> 10;
    info->latency_encoding_l0s = (reg32 & PCI_EXP_LNKCAP_L0SEL) >> 12;
    info->latency_encoding_l1 = (reg32 & PCI_EXP_LNKCAP_L1EL) >> 15;
    u16 reg16 = 0;
    pcie_capability_read_word(pdev, PCI_EXP_LNKCTL, &reg16);
    info->enabled = reg16 & PCI_EXP_LNKCTL_ASPMC;
}

// Drops from every link between the endpoint and the root the states
// whose exit would take longer than the endpoint accepts; each switch on
// the way adds 1 us to an L1 exit.
static void pcie_aspm_check_latency(struct pci_dev *endpoint)
{
    // A function in a low-power state sets no limit for now; pcie_aspm_pm_state_change recomputes
    // the path when power states change.
    if (endpoint->current_state != PCI_D0 && endpoint->current_state != PCI_UNKNOWN)
        return;
    struct pcie_link_state *link = endpoint->bus->self->link_state;
    // The limits come from the endpoint's own link and stay the same while the loop climbs to the
    // links above.
    const struct aspm_latency *acceptable = &link->acceptable[PCI_FUNC(endpoint->devfn)];
    u32 l1_switch_latency = 0;
    while (link) {
        if ((link->aspm_capable & ASPM_STATE_L0S_UP) && link->latency_up.l0s > acceptable->l0s)
            link->aspm_capable &= ~ASPM_STATE_L0S_UP;
        if ((link->aspm_capable & ASPM_STATE_L0S_DW) && link->latency_dw.l0s > acceptable->l0s)
            link->aspm_capable &= ~ASPM_STATE_L0S_DW;
        // L1 covers both directions, so the slower end counts. With 4000 ns at each end and a
        // limit of 4000, the first link keeps L1 (4000 + 0), while the next one up loses it (4000
        // + 1000).
        const u32 latency = max(link->latency_up.l1, link->latency_dw.l1);
        if ((link->aspm_capable & ASPM_STATE_L1) &&
            (u64)latency + l1_switch_latency > acceptable->l1)
            link->aspm_capable &= ~ASPM_STATE_L1;
        l1_switch_latency += 1000;
        link = link->parent;
    }
}

}  // extern "C"

namespace {

void pcie_aspm_cap_init(struct pcie_link_state *link, bool blacklist)
{
    struct pci_dev *parent = link->pdev;
    struct pci_bus *linkbus = parent->subordinate;
    if (blacklist) {
        // Recorded as all on, so that the first programming turns all off.
        link->aspm_enabled = ASPM_STATE_ALL;
        link->aspm_disable = ASPM_STATE_ALL;
        return;
    }
    // Must come before the registers are read, because the advertised exit latencies depend on the
    // clock configuration.
    pcie_aspm_configure_common_clock(link);

    struct aspm_register_info upreg, dwreg;
    pcie_get_aspm_reg(parent, &upreg);
    struct pci_dev *child = list_first_entry(&linkbus->devices, struct pci_dev, bus_list);
    pcie_get_aspm_reg(child, &dwreg);

    // L0s is supported only if both ends have it, but its two directions are enabled separately
    // below.
    if (dwreg.support & upreg.support & PCIE_LINK_STATE_L0S)
        link->aspm_support |= ASPM_STATE_L0S;
    // Each end controls the direction it transmits in: the child's enable bit belongs to the
    // upstream direction, the parent's to the downstream one.
    if (dwreg.enabled & PCIE_LINK_STATE_L0S)
        link->aspm_enabled |= ASPM_STATE_L0S_UP;
    if (upreg.enabled & PCIE_LINK_STATE_L0S)
        link->aspm_enabled |= ASPM_STATE_L0S_DW;
    link->latency_up.l0s = calc_l0s_latency(upreg.latency_encoding_l0s);
    link->latency_dw.l0s = calc_l0s_latency(dwreg.latency_encoding_l0s);

    if (upreg.support & dwreg.support & PCIE_LINK_STATE_L1)
        link->aspm_support |= ASPM_STATE_L1;
    // L1 needs both ends, so it counts as enabled only when both have it on.
    if (upreg.enabled & dwreg.enabled & PCIE_LINK_STATE_L1)
        link->aspm_enabled |= ASPM_STATE_L1;
    link->latency_up.l1 = calc_l1_latency(upreg.latency_encoding_l1);
    link->latency_dw.l1 = calc_l1_latency(dwreg.latency_encoding_l1);

    // What firmware had enabled becomes the state the default policy returns to.
    link->aspm_default = link->aspm_enabled;
    // Starts from everything supported; the latency checks below only ever take states away.
    link->aspm_capable = link->aspm_support;

    // Conventional PCI below a bridge has no way to leave a link state.
    list_for_each_entry(child, &linkbus->devices, bus_list) {
        if (pci_pcie_type(child) == PCI_EXP_TYPE_PCI_BRIDGE) {
            // Forbidding the states, and not clearing aspm_support, makes this outlast
            // pcie_update_aspm_capable, which resets the capable states from the supported ones.
            link->aspm_disable = ASPM_STATE_ALL;
            break;
        }
    }
    // With ARI a link has more functions than entries: functions sharing
    // an entry keep the tightest of their limits, which bound the same
    // path, so a later recomputation still honours every one of them.
    u8 filled = 0;
    list_for_each_entry(child, &linkbus->devices, bus_list) {
        if (!is_endpoint(child))
            continue;
        u32 reg32 = 0;
        pcie_capability_read_dword(child, PCI_EXP_DEVCAP, &reg32);
        const unsigned int fn = PCI_FUNC(child->devfn);
        struct aspm_latency *acceptable = &link->acceptable[fn];
        u32 l0s = calc_l0s_acceptable((reg32 & PCI_EXP_DEVCAP_L0S) >> 6);
        u32 l1 = calc_l1_acceptable((reg32 & PCI_EXP_DEVCAP_L1) >> 9);
        // devfn 0x01 and 0x09 both have function number 1 and share an entry: with L1 limits of
        // 8000 and 2000 the entry ends at 2000. The bitmap tells an entry already filled from one
        // still zero, which min would otherwise keep at 0.
        if (filled & (1u << fn)) {
            l0s = min(l0s, acceptable->l0s);
            l1 = min(l1, acceptable->l1);
        }
        filled = (u8)(filled | 1u << fn);
        acceptable->l0s = l0s;
        acceptable->l1 = l1;
        // The entry must be filled first, as the check reads its limits from there.
        pcie_aspm_check_latency(child);
    }
}

void pcie_config_aspm_dev(struct pci_dev *pdev, u16 val)
{
    // Only the ASPM control field is replaced; the clock and other bits of the register stay.
    pcie_capability_clear_and_set_word(pdev, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPMC, val);
}

}  // namespace

extern "C" {

// The upstream end enables L1 first and disables it last.
static void pcie_config_aspm_link(struct pcie_link_state *link, u32 state)
{
    struct pci_dev *parent = link->pdev;
    // The one place where the wish meets the limits: a state is programmed only if it is capable
    // and not forbidden, whatever the policy says.
    state &= link->aspm_capable & ~link->aspm_disable;
    // Compared with the recorded state, not with the hardware, so aspm_enabled has to match what
    // was last written.
    if (link->aspm_enabled == state)
        return;
    u16 upstream = 0, dwstream = 0;
    // The upstream direction is programmed in the child and the downstream one in the parent,
    // mirroring how pcie_aspm_cap_init reads them.
    if (state & ASPM_STATE_L0S_UP)
        dwstream |= PCIE_LINK_STATE_L0S;
    if (state & ASPM_STATE_L0S_DW)
        upstream |= PCIE_LINK_STATE_L0S;
    if (state & ASPM_STATE_L1) {
        upstream |= PCIE_LINK_STATE_L1;
        dwstream |= PCIE_LINK_STATE_L1;
    }
    // When L1 is wanted the parent is written before the children, otherwise after them, so no
    // child has L1 enabled while the parent does not.
    if (state & ASPM_STATE_L1)
        pcie_config_aspm_dev(parent, upstream);
    struct pci_dev *child;
    list_for_each_entry(child, &parent->subordinate->devices, bus_list)
        pcie_config_aspm_dev(child, dwstream);
    if (!(state & ASPM_STATE_L1))
        pcie_config_aspm_dev(parent, upstream);
    link->aspm_enabled = state;
}

}  // extern "C"

namespace {

void pcie_config_aspm_path(struct pcie_link_state *link)
{
    // The links above are included because an endpoint's latency limit may have changed their
    // capable states too.
    for (; link; link = link->parent)
        pcie_config_aspm_link(link, policy_to_aspm_state(link));
}

void free_link_state(struct pcie_link_state *link)
{
    // The port's pointer is cleared before the record is freed; the caller must have taken it off
    // the lists already.
    link->pdev->link_state = nullptr;
    kfree(link);
}

// Whether the link may not be managed: a function without the PCI Express
// capability, or one older than version 1.1 unless forced.
bool pcie_aspm_blacklisted(struct pci_dev *pdev)
{
    if (!pdev->subordinate)
        return true;
    down_read(&pci_bus_sem);
    bool blacklist = false;
    struct pci_dev *child;
    list_for_each_entry(child, &pdev->subordinate->devices, bus_list) {
        if (!pci_is_pcie(child)) {
            blacklist = true;
            break;
        }
        // With ASPM control off, the age of a function no longer matters, but the loop goes on
        // looking for functions without the capability.
        if (aspm_disabled)
            continue;
        u32 reg32 = 0;
        pcie_capability_read_dword(child, PCI_EXP_DEVCAP, &reg32);
        // The role-based error reporting bit came with PCI Express 1.1, so its absence marks an
        // older device.
        if (!(reg32 & PCI_EXP_DEVCAP_RBER) && !aspm_force) {
            dev_info(&child->dev, "disabling ASPM on pre-1.1 PCIe device.  You can enable it "
                                  "with 'pcie_aspm=force'\n");
            blacklist = true;
            break;
        }
    }
    up_read(&pci_bus_sem);
    return blacklist;
}

// Under aspm_lock and pci_bus_sem.
struct pcie_link_state *alloc_pcie_link_state(struct pci_dev *pdev)
{
    auto *link = (struct pcie_link_state *)kzalloc(sizeof(struct pcie_link_state), GFP_KERNEL);
    if (!link)
        return nullptr;
    INIT_LIST_HEAD(&link->sibling);
    INIT_LIST_HEAD(&link->children);
    // The head is made to point at itself so that list_del works later even for a root port, which
    // is never added to a parent's list.
    INIT_LIST_HEAD(&link->link);
    link->pdev = pdev;
    if (pci_pcie_type(pdev) == PCI_EXP_TYPE_DOWNSTREAM) {
        // The switch's upstream port sits on the link of the port above it.
        struct pci_bus *above = pdev->bus->parent;
        struct pcie_link_state *parent =
            above && above->self ? above->self->link_state : nullptr;
        // A switch port whose upstream link has no record gets none either, as its path to the
        // root could not be followed. Nothing has been linked in yet, so freeing is enough.
        if (!parent) {
            kfree(link);
            return nullptr;
        }
        link->parent = parent;
        list_add(&link->link, &parent->children);
    }
    // Copied from the parent, so all records of one hierarchy share a root pointer and can be
    // picked out of link_list by comparing it.
    link->root = link->parent ? link->parent->root : link;
    list_add(&link->sibling, &link_list);
    pdev->link_state = link;
    return link;
}

}  // namespace

extern "C" {

// Every link under root gets its supported states back, then every
// endpoint below them limits its path again. Under aspm_lock.
static void pcie_update_aspm_capable(struct pcie_link_state *root)
{
    struct pcie_link_state *link;
    // This pass must finish before the next one begins: the checks climb to parent links, and a
    // reset after that would hand back states they had just removed.
    list_for_each_entry(link, &link_list, sibling) {
        if (link->root == root)
            link->aspm_capable = link->aspm_support;
    }
    list_for_each_entry(link, &link_list, sibling) {
        if (link->root != root)
            continue;
        struct pci_dev *child;
        list_for_each_entry(child, &link->pdev->subordinate->devices, bus_list) {
            if (is_endpoint(child))
                pcie_aspm_check_latency(child);
        }
    }
}

static void __pci_disable_link_state(struct pci_dev *pdev, int state, bool sem, bool force)
{
    if (!pci_is_pcie(pdev))
        return;
    // A port stands for the link below it, any other device for the link above it.
    struct pci_dev *parent = is_link_port(pdev) ? pdev : pdev->bus->self;
    if (!parent || !parent->link_state)
        return;
    if (aspm_disabled && !force) {
        dev_warn(&pdev->dev, "can't disable ASPM; OS doesn't have ASPM control\n");
        return;
    }
    if (sem)
        down_read(&pci_bus_sem);
    mutex_lock(&aspm_lock);
    // Read again under the lock, since the record may have gone after the unlocked test above.
    struct pcie_link_state *link = parent->link_state;
    if (link) {
        if (state & PCIE_LINK_STATE_L0S)
            link->aspm_disable |= ASPM_STATE_L0S;
        if (state & PCIE_LINK_STATE_L1)
            link->aspm_disable |= ASPM_STATE_L1;
        // The forbidden bits are stored in the record, so later policy changes leave these states
        // off as well.
        pcie_config_aspm_link(link, policy_to_aspm_state(link));
        if (state & PCIE_LINK_STATE_CLKPM) {
            // Clearing the capability makes the change lasting: pcie_set_clkpm then turns every
            // later request to enable into "off".
            link->clkpm_capable = 0;
            pcie_set_clkpm(link, false);
        }
    }
    mutex_unlock(&aspm_lock);
    if (sem)
        up_read(&pci_bus_sem);
}

void pcie_aspm_init_link_state(struct pci_dev *pdev)
{
    // Takes and releases pci_bus_sem itself, so it has to run before the lock is taken below.
    const bool blacklist = pcie_aspm_blacklisted(pdev);
    if (!aspm_support_enabled)
        return;
    // An existing record is kept, so calling this again for the same port changes nothing.
    if (!pci_is_pcie(pdev) || pdev->link_state || !is_link_port(pdev))
        return;
    // A root port below a bridge is none (one chipset's oddity).
    if (pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT && pdev->bus->self)
        return;

    down_read(&pci_bus_sem);
    if (!list_empty(&pdev->subordinate->devices)) {
        mutex_lock(&aspm_lock);
        if (struct pcie_link_state *link = alloc_pcie_link_state(pdev)) {
            pcie_aspm_cap_init(link, blacklist);
            pcie_clkpm_cap_init(link, blacklist);
            // Under powersave the states are raised as devices change
            // power state, not before their drivers ran.
            if (aspm_policy != POLICY_POWERSAVE) {
                // The whole path is programmed, as the new endpoints may have narrowed the states
                // of links further up.
                pcie_config_aspm_path(link);
                pcie_set_clkpm(link, policy_to_clkpm_state(link));
            }
        }
        mutex_unlock(&aspm_lock);
    }
    up_read(&pci_bus_sem);
}

// Called once pdev has left its bus's list: the record goes with the last
// function, however the functions were ordered.
void pcie_aspm_exit_link_state(struct pci_dev *pdev)
{
    struct pci_dev *parent = pdev->bus->self;
    if (!parent || !parent->link_state)
        return;
    down_read(&pci_bus_sem);
    mutex_lock(&aspm_lock);
    struct pcie_link_state *link = parent->link_state;
    if (link && list_empty(&parent->subordinate->devices)) {
        // Both pointers are copied out before the record is freed. For a topmost link, root is the
        // record itself, but then parent_link is null and root is not used again.
        struct pcie_link_state *root = link->root, *parent_link = link->parent;
        // The bus is empty by now, so this reaches only the upstream port and turns its states
        // off.
        pcie_config_aspm_link(link, 0);
        list_del(&link->sibling);
        list_del(&link->link);
        free_link_state(link);
        if (parent_link) {
            // With this link's endpoints gone, the links above may regain states that had been
            // dropped for their sake.
            pcie_update_aspm_capable(root);
            pcie_config_aspm_path(parent_link);
        }
    }
    mutex_unlock(&aspm_lock);
    up_read(&pci_bus_sem);
}

// An endpoint that left D0 no longer limits its path and one that came back does again, so the
// whole hierarchy is recomputed before the path is programmed.
void pcie_aspm_pm_state_change(struct pci_dev *pdev)
{
    if (aspm_disabled || !pci_is_pcie(pdev) || !pdev->link_state || !is_link_port(pdev))
        return;
    down_read(&pci_bus_sem);
    mutex_lock(&aspm_lock);
    if (struct pcie_link_state *link = pdev->link_state) {
        pcie_update_aspm_capable(link->root);
        pcie_config_aspm_path(link);
    }
    mutex_unlock(&aspm_lock);
    up_read(&pci_bus_sem);
}

// Supplies the step that pcie_aspm_init_link_state leaves out under the powersave policy. The
// capable states are taken as they stand, without recomputation.
void pcie_aspm_powersave_config_link(struct pci_dev *pdev)
{
    if (aspm_disabled || !pci_is_pcie(pdev) || !pdev->link_state || !is_link_port(pdev))
        return;
    if (aspm_policy != POLICY_POWERSAVE)
        return;
    down_read(&pci_bus_sem);
    mutex_lock(&aspm_lock);
    if (struct pcie_link_state *link = pdev->link_state) {
        pcie_config_aspm_path(link);
        pcie_set_clkpm(link, policy_to_clkpm_state(link));
    }
    mutex_unlock(&aspm_lock);
    up_read(&pci_bus_sem);
}

void pci_disable_link_state_locked(struct pci_dev *pdev, int state)
{
    __pci_disable_link_state(pdev, state, false, false);
}
EXPORT_SYMBOL(pci_disable_link_state_locked);

void pci_disable_link_state(struct pci_dev *pdev, int state)
{
    __pci_disable_link_state(pdev, state, true, false);
}
EXPORT_SYMBOL(pci_disable_link_state);

int pcie_aspm_set_policy(const char *val, const struct kernel_param *kp)
{
    if (aspm_disabled)
        return -EPERM;
    int i = 0;
    for (; i < (int)ARRAY_SIZE(policy_str); i++) {
        // Only the length of the known name is compared, so "powersave" followed by the newline a
        // sysfs write usually carries still matches.
        if (!strncmp(val, policy_str[i], strlen(policy_str[i])))
            break;
    }
    if (i >= (int)ARRAY_SIZE(policy_str))
        return -EINVAL;
    if (i == aspm_policy)
        return 0;
    down_read(&pci_bus_sem);
    mutex_lock(&aspm_lock);
    // Set under the lock and before the walk, because the two policy functions read it for each
    // link.
    aspm_policy = i;
    struct pcie_link_state *link;
    list_for_each_entry(link, &link_list, sibling) {
        pcie_config_aspm_link(link, policy_to_aspm_state(link));
        pcie_set_clkpm(link, policy_to_clkpm_state(link));
    }
    mutex_unlock(&aspm_lock);
    up_read(&pci_bus_sem);
    return 0;
}

// The active policy is put in brackets and each name is followed by a space, as in "default
// [performance] powersave ". The returned count leaves out the terminator.
int pcie_aspm_get_policy(char *buffer, const struct kernel_param *kp)
{
    int cnt = 0;
    for (int i = 0; i < (int)ARRAY_SIZE(policy_str); i++)
        cnt += sprintf(buffer + cnt, i == aspm_policy ? "[%s] " : "%s ", policy_str[i]);
    return cnt;
}

// No argument is handed to the handlers, as they work on aspm_policy directly.
static const struct kernel_param_ops pcie_aspm_policy_ops = {
    0, pcie_aspm_set_policy, pcie_aspm_get_policy, nullptr};
__module_param_call(MODULE_PARAM_PREFIX, policy, &pcie_aspm_policy_ops, nullptr, 0644, -1);

// Not discarded after start-up: the suite runs it on its own words.
int pcie_aspm_disable(char *str)
{
    if (!strcmp(str, "off")) {
        aspm_policy = POLICY_DEFAULT;
        aspm_disabled = 1;
        // Beyond what pcie_no_aspm does, this also stops link records from being created at all.
        aspm_support_enabled = false;
        printk(KERN_INFO "PCIe ASPM is disabled\n");
    } else if (!strcmp(str, "force")) {
        aspm_force = 1;
        printk(KERN_INFO "PCIe ASPM is forcibly enabled\n");
    }
    // Returning 1 marks the option as handled, even when the word is neither "off" nor "force".
    return 1;
}
__setup("pcie_aspm=", pcie_aspm_disable);

// Firmware settings that the platform keeps are neither cleared nor
// changed later: the list is walked under pci_bus_sem, which the requests
// then need not take again.
void pcie_clear_aspm(struct pci_bus *bus)
{
    if (aspm_force)
        return;
    down_read(&pci_bus_sem);
    struct pci_dev *child;
    // The last argument forces the request past the aspm_disabled test, so the states can be
    // cleared even after ASPM control was given up.
    list_for_each_entry(child, &bus->devices, bus_list)
        __pci_disable_link_state(
            child, PCIE_LINK_STATE_L0S | PCIE_LINK_STATE_L1 | PCIE_LINK_STATE_CLKPM, false, true);
    up_read(&pci_bus_sem);
}

// A forced setting from the command line takes precedence. Otherwise the policy goes back to
// default, so links follow their recorded firmware state, and aspm_support_enabled is left alone.
void pcie_no_aspm(void)
{
    if (!aspm_force) {
        aspm_policy = POLICY_DEFAULT;
        aspm_disabled = 1;
    }
}

bool pcie_aspm_support_enabled(void)
{
    return aspm_support_enabled;
}
EXPORT_SYMBOL(pcie_aspm_support_enabled);

}  // extern "C"
