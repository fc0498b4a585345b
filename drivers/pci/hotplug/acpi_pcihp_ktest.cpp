// The firmware's hot-plug settings applied to devices: crafted functions
// of a fake domain whose host bridge and bridges have objects of a loaded
// table with _HPX and _HPP, and functions of the machine, whose firmware
// has neither. Also ejectable objects and the OSHP request.
#include <tovra/ktest.h>
#include <acpi/acpi_bus.h>
#include <tovra/pci.h>
#include <tovra/pci_acpi.h>
#include <tovra/pci_hotplug.h>
#include <tovra/pci_ids.h>
#include "../../acpi/ktest_acpi.h"
#include "../../acpi/ktest_aml.h"
#include "../fake_domain_ktest.h"

namespace {

alignas(4) u8 fixture_table[1024];

template <size_t N>
void int_package(ktest_aml_writer &w, const u32 (&values)[N])
{
    w.put(0x12);
    u32 at = w.open();
    w.put((u8)N);
    for (u32 v : values)
        w.integer(v);
    w.close(at);
}

template <size_t N>
void name_package(ktest_aml_writer &w, const char *name, const u32 (&values)[N])
{
    w.put(0x08);
    w.name(name);
    int_package(w, values);
}

// Name(_HPX, Package { records })
template <typename... R>
void name_hpx(ktest_aml_writer &w, const R &...records)
{
    w.put(0x08);
    w.name("_HPX");
    w.put(0x12);
    u32 at = w.open();
    w.put((u8)sizeof...(records));
    (int_package(w, records), ...);
    w.close(at);
}

void ejectable(ktest_aml_writer &w, const char *name, bool adr)
{
    u32 at = w.device(name);
    if (adr)
        w.name_int("_ADR", 0);
    u32 m = w.method("_EJ0", 1);
    w.close(m);
    w.close(at);
}

constexpr u32 HPRT_TYPE0[] = {0, 1, 0x10, 0x30, 1, 0};
constexpr u32 HPB1_HPP[] = {0x0c, 0x28, 0, 1};
constexpr u32 HPX4_TYPE0[] = {0, 1, 4, 0x10, 0, 1};
constexpr u32 HPX4_TYPE3[] = {3, 1};
constexpr u32 HPX4_HPP[] = {0x02, 0x18, 0, 1};
// Type 2 of \HPRT: each register's and/or pair.
constexpr u32 HPRT_TYPE2[] = {2, 1,
    0xffffffff, 0x00400000,     // uncorrectable mask
    0xffffffef, 0x00000001,     // uncorrectable severity
    0x00000000, 0x00000001,     // correctable mask
    0x000000ff, 0x00000100,     // capabilities and control
    0xfffe, 0x0006,             // device control
    0xfffc, 0x0040,             // link control
    0, 0, 0, 0};

// \HPRT (the fake domain's host bridge): _HPX with types 0 and 2; below
// it by _ADR: HPB1 (0:01.0, _HPP and OSHP) with HPB2 (1:00.0, nothing;
// its child EJX is ejectable), RP02 (0:02.0; child RPS0 ejectable), HPX4
// (0:04.0: an _HPX with a type-3 record, and _HPP), RMV1 and RMV0 (_RMV
// 1 and 0), NADR (_EJ0 without _ADR).
struct acpi_table_header *build_fixture()
{
    ktest_aml_writer w = ktest_aml_begin(fixture_table, sizeof(fixture_table));
    w.name_int("HPOS", 0);
    u32 root = w.device("HPRT");
    name_hpx(w, HPRT_TYPE0, HPRT_TYPE2);
    u32 b1 = w.device("HPB1");
    w.name_int("_ADR", 0x00010000);
    name_package(w, "_HPP", HPB1_HPP);
    u32 m = w.method("OSHP", 0);
    w.put(0x70);    // Store(One, \HPOS)
    w.integer(1);
    w.name("\\HPOS");
    w.close(m);
    u32 b2 = w.device("HPB2");
    w.name_int("_ADR", 0);
    ejectable(w, "EJX", true);
    w.close(b2);
    w.close(b1);
    u32 rp = w.device("RP02");
    w.name_int("_ADR", 0x00020000);
    ejectable(w, "RPS0", true);
    w.close(rp);
    u32 x4 = w.device("HPX4");
    w.name_int("_ADR", 0x00040000);
    name_hpx(w, HPX4_TYPE0, HPX4_TYPE3);
    name_package(w, "_HPP", HPX4_HPP);
    w.close(x4);
    u32 r1 = w.device("RMV1");
    w.name_int("_ADR", 0x00060000);
    w.name_int("_RMV", 1);
    w.close(r1);
    u32 r0 = w.device("RMV0");
    w.name_int("_ADR", 0x00070000);
    w.name_int("_RMV", 0);
    w.close(r0);
    ejectable(w, "NADR", false);
    w.close(root);
    if (!w.fits())
        return nullptr;
    ktest_aml_finish(w, "HPPARAMS");
    return (struct acpi_table_header *)fixture_table;
}

// Loads and scans the table once per boot: 0 or what failed.
int fixture()
{
    static const char *const scanned[] = {"\\HPRT"};
    static int state = 1;
    if (state == 1)
        state = ktest_acpi_load_and_scan(build_fixture(), scanned);
    return state;
}

constexpr int AER = 0x100;
// Away from the numbers the CardBus bridge is given.
constexpr u8 RP_BUS = 0x20, B04_BUS = 0x21;
constexpr u8 CARDBUS_CLS = 0x77;

// A 1.1 function whose link supports L0s and L1: ASPM keeps the firmware's
// link control as it is.
void add_pcie(struct fake_fn *f, u8 type, u16 devctl, u16 lnkctl)
{
    add_cap(f, 0x40, PCI_CAP_ID_EXP, 0);
    put16(&f->cfg[0x40 + PCI_EXP_FLAGS], (u16)(2 | type << 4));
    put32(&f->cfg[0x40 + PCI_EXP_DEVCAP], PCI_EXP_DEVCAP_RBER);
    put32(&f->cfg[0x40 + PCI_EXP_LNKCAP], PCI_EXP_LNKCAP_ASPMS);
    put16(&f->cfg[0x40 + PCI_EXP_DEVCTL], devctl);
    put16(&f->cfg[0x40 + PCI_EXP_LNKCTL], lnkctl);
}

struct fake_fn *add_bridge(u8 bus, u8 slot, u8 secondary, u8 subordinate)
{
    struct fake_fn *f = add_fn(bus, slot, 0, 0x1111, (u16)(0x7100 + slot), 0x060400, 1);
    set_buses(f, bus, secondary, subordinate);
    return f;
}

struct fake_fn *add_device(u8 bus, u8 slot)
{
    struct fake_fn *f = add_fn(bus, slot, 0, 0x1111, (u16)(0x7200 + bus), 0xff0000, 0);
    put16(&f->cfg[PCI_COMMAND], PCI_COMMAND_SERR | PCI_COMMAND_PARITY);
    return f;
}

u32 get32(const struct fake_fn *f, int where)
{
    u32 v;
    memcpy(&v, &f->cfg[where], 4);
    return v;
}

u16 get16(const struct fake_fn *f, int where)
{
    u16 v;
    memcpy(&v, &f->cfg[where], 2);
    return v;
}

// The fake domain described above, with its host bridge on \HPRT.
struct hp_domain {
    struct pci_bus *bus = nullptr;
    struct fake_fn *b01, *b100, *d200, *cardbus, *rp, *ep, *b04, *d400, *d05;

    bool setup()
    {
        if (!new_domain())
            return false;
        b01 = add_bridge(0, 1, 1, 5);
        b100 = add_bridge(1, 0, 2, 2);
        d200 = add_device(2, 0);
        cardbus = add_fn(1, 1, 0, 0x1111, 0x7300, 0x060700, 2);
        cardbus->cfg[PCI_CACHE_LINE_SIZE] = CARDBUS_CLS;
        set_buses(cardbus, 1, 5, 5);
        rp = add_bridge(0, 2, RP_BUS, RP_BUS);
        add_pcie(rp, 4, 0x0001, 0x0003);
        ep = add_device(RP_BUS, 0);
        add_pcie(ep, 0, 0x0001, 0x0003);
        put32(&ep->cfg[AER], 0x00010001);
        put32(&ep->cfg[AER + 0x08], 0x00000000);
        put32(&ep->cfg[AER + 0x0c], 0x00062030);
        put32(&ep->cfg[AER + 0x14], 0x00002000);
        put32(&ep->cfg[AER + 0x18], 0x000000a0);
        b04 = add_bridge(0, 4, B04_BUS, B04_BUS);
        d400 = add_device(B04_BUS, 0);
        d05 = add_device(0, 5);
        fd->sysdata.companion = adev_of("\\HPRT");
        bus = scan_fake_domain();
        return bus != nullptr;
    }

    void configure(u8 b, u8 slot)
    {
        struct pci_dev *dev = fake_dev(b, slot, 0);
        if (!dev)
            return;
        pci_lock_rescan_remove();
        pci_configure_slot(dev);
        pci_unlock_rescan_remove();
        pci_dev_put(dev);
    }

    ~hp_domain()
    {
        if (bus)
            remove_fake_domain(bus);
        vfree(fd);
        fd = nullptr;
    }
};

}  // namespace

KTEST(pci_hp_params, settings_from_the_nearest_firmware_object)
{
    KASSERT(fixture() == 0);
    hp_domain d;
    KASSERT(d.setup());
    static const u8 root_slots[] = {1, 2, 4, 5};
    for (u8 slot : root_slots)
        d.configure(0, slot);

    static const struct {
        const char *what;
        struct fake_fn *hp_domain::*fn;
        u8 cls, lat;
        bool serr, perr;
    } cases[] = {
        {"0:01.0, host bridge's _HPX", &hp_domain::b01, 0x10, 0x30, true, false},
        {"1:00.0, HPB1's _HPP", &hp_domain::b100, 0x0c, 0x28, false, true},
        {"2:00.0, the upper bridge's _HPP", &hp_domain::d200, 0x0c, 0x28, false, true},
        {"0:02.0, host bridge's _HPX", &hp_domain::rp, 0x10, 0x30, true, false},
        {"20:00.0, host bridge's _HPX", &hp_domain::ep, 0x10, 0x30, true, false},
        {"21:00.0, _HPP past a bad _HPX", &hp_domain::d400, 0x02, 0x18, false, true},
        {"0:05.0, host bridge's _HPX", &hp_domain::d05, 0x10, 0x30, true, false},
    };
    for (const auto &c : cases) {
        const struct fake_fn *f = d.*c.fn;
        KEXPECT_EQ(f->cfg[PCI_CACHE_LINE_SIZE], c.cls, "%s", c.what);
        KEXPECT_EQ(f->cfg[PCI_LATENCY_TIMER], c.lat, "%s", c.what);
        u16 cmd = get16(f, PCI_COMMAND);
        KEXPECT_EQ(!!(cmd & PCI_COMMAND_SERR), c.serr, "%s: %#x", c.what, cmd);
        KEXPECT_EQ(!!(cmd & PCI_COMMAND_PARITY), c.perr, "%s: %#x", c.what, cmd);
        if ((f->cfg[PCI_HEADER_TYPE] & 0x7f) == PCI_HEADER_TYPE_BRIDGE) {
            KEXPECT_EQ(f->cfg[PCI_SEC_LATENCY_TIMER], c.lat, "%s", c.what);
            u16 ctl = get16(f, PCI_BRIDGE_CONTROL);
            KEXPECT_EQ(!!(ctl & PCI_BRIDGE_CTL_SERR), c.serr, "%s: %#x", c.what, ctl);
            KEXPECT_EQ(!!(ctl & PCI_BRIDGE_CTL_PARITY), c.perr, "%s: %#x", c.what, ctl);
        }
    }
    // A CardBus bridge is left alone.
    KEXPECT_EQ(d.cardbus->cfg[PCI_CACHE_LINE_SIZE], CARDBUS_CLS);
    KEXPECT_EQ(d.cardbus->cfg[PCI_LATENCY_TIMER], 0);

    // PCI Express: device control of both, link control of the port only
    // (the payload bits belong to the bus settings), the error registers
    // of the endpoint's AER capability; the secondary pairs nowhere.
    KEXPECT_EQ(get16(d.rp, 0x40 + PCI_EXP_DEVCTL) & 0xf, 0x6);
    KEXPECT_EQ(get16(d.ep, 0x40 + PCI_EXP_DEVCTL) & 0xf, 0x6);
    // (Retrain reads 0 on real ports; the crafted space keeps the one
    // ASPM's common-clock set-up wrote.)
    KEXPECT_EQ(get16(d.rp, 0x40 + PCI_EXP_LNKCTL) & ~PCI_EXP_LNKCTL_RL, 0x0040);
    KEXPECT_EQ(get16(d.ep, 0x40 + PCI_EXP_LNKCTL), 0x0003);
    KEXPECT_EQ(get32(d.ep, AER + 0x08), 0x00400000u);
    KEXPECT_EQ(get32(d.ep, AER + 0x0c), 0x00062021u);
    KEXPECT_EQ(get32(d.ep, AER + 0x14), 0x00000001u);
    KEXPECT_EQ(get32(d.ep, AER + 0x18), 0x000001a0u);

    // The records as read.
    struct pci_dev *dev = fake_dev(RP_BUS, 0, 0);
    KASSERT(dev);
    struct hotplug_params p;
    KEXPECT_EQ(pci_get_hp_params(dev, &p), 0);
    KEXPECT(p.t0 && p.t2 && !p.t1);
    if (p.t2)
        KEXPECT_EQ(p.t2->pci_exp_lnkctl_or, 0x40);
    pci_dev_put(dev);
}

KTEST(pci_hp_params, ejectable_objects)
{
    KASSERT(fixture() == 0);
    static const struct {
        const char *path;
        int ejectable, below;
    } objects[] = {
        {"\\HPRT", 0, 1},                {"\\HPRT.HPB1", 0, 0},         {"\\HPRT.HPB1.HPB2", 0, 1},
        {"\\HPRT.HPB1.HPB2.EJX", 1, 0},  {"\\HPRT.RP02.RPS0", 1, 0},    {"\\HPRT.RMV1", 1, 0},
        {"\\HPRT.RMV0", 0, 0},           {"\\HPRT.NADR", 0, 0},
    };
    for (const auto &o : objects) {
        acpi_handle h = handle_of(o.path);
        KASSERT(h, "%s", o.path);
        KEXPECT_EQ(pcihp_is_ejectable(h), o.ejectable, "%s", o.path);
        KEXPECT_EQ(acpi_pci_detect_ejectable(h), o.below, "%s", o.path);
    }
    KEXPECT_EQ(acpi_pci_detect_ejectable(nullptr), 0);

    hp_domain d;
    KASSERT(d.setup());
    struct pci_dev *b100 = fake_dev(1, 0, 0);
    struct pci_dev *rp = fake_dev(0, 2, 0);
    KASSERT(b100 && b100->subordinate && rp && rp->subordinate);
    // Ejectable and right below the bus's bridge.
    KEXPECT_EQ(acpi_pci_check_ejectable(d.bus, handle_of("\\HPRT.RMV1")), 1);
    KEXPECT_EQ(acpi_pci_check_ejectable(d.bus, handle_of("\\HPRT.RMV0")), 0);
    KEXPECT_EQ(acpi_pci_check_ejectable(d.bus, handle_of("\\HPRT.HPB1.HPB2.EJX")), 0);
    KEXPECT_EQ(acpi_pci_check_ejectable(b100->subordinate, handle_of("\\HPRT.HPB1.HPB2.EJX")), 1);
    KEXPECT_EQ(acpi_pci_check_ejectable(rp->subordinate, handle_of("\\HPRT.RP02.RPS0")), 1);
    pci_dev_put(b100);
    pci_dev_put(rp);
}

KTEST(pci_hp_params, oshp_is_asked_on_the_way_up)
{
    KASSERT(fixture() == 0);
    hp_domain d;
    KASSERT(d.setup());
    struct pci_dev *d200 = fake_dev(2, 0, 0), *d400 = fake_dev(B04_BUS, 0, 0);
    KASSERT(d200 && d400);
    // Only the SHPC control bit is a request.
    KEXPECT_EQ(acpi_get_hp_hw_control_from_firmware(d200, 0), -EINVAL);
    KEXPECT_EQ(acpi_get_hp_hw_control_from_firmware(d200, OSC_PCI_EXPRESS_NATIVE_HP_CONTROL), -EINVAL);
    unsigned long long asked = 0;
    KEXPECT_EQ(acpi_get_hp_hw_control_from_firmware(d400, OSC_PCI_SHPC_NATIVE_HP_CONTROL), -ENODEV);
    acpi_evaluate_integer(nullptr, "\\HPOS", nullptr, &asked);
    KEXPECT_EQ(asked, 0ull);
    // Two levels up from 2:00.0's object: HPB1's OSHP.
    KEXPECT_EQ(acpi_get_hp_hw_control_from_firmware(d200, OSC_PCI_SHPC_NATIVE_HP_CONTROL), 0);
    acpi_evaluate_integer(nullptr, "\\HPOS", nullptr, &asked);
    KEXPECT_EQ(asked, 1ull);
    pci_dev_put(d200);
    pci_dev_put(d400);
}

// Functions whose cache line size register holds what is written (not
// virtual functions, for one).
bool cls_writable(struct pci_dev *dev)
{
    u8 old, v;
    pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &old);
    pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, 0x20);
    pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &v);
    pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, old);
    return v == 0x20;
}

// The machine's firmware has no settings: a conventional function gets
// the defaults, a PCI Express function keeps what it has.
KTEST(pci_hp_params, machine_functions_without_settings)
{
    if (!ktest_booted_with("pci_ktest_q35"))
        return;
    struct pci_dev *dev = nullptr;
    struct pci_dev *conventional = nullptr, *express = nullptr;
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
        if (pci_domain_nr(dev->bus) || dev->hdr_type != PCI_HEADER_TYPE_NORMAL || !dev->bus->self ||
            !cls_writable(dev))
            continue;
        if (pci_is_pcie(dev) && !express)
            express = pci_dev_get(dev);
        if (!pci_is_pcie(dev) && !conventional)
            conventional = pci_dev_get(dev);
    }
    KASSERT(conventional && express);
    struct hotplug_params p;
    KEXPECT_EQ(pci_get_hp_params(conventional, &p), -ENODEV, "%s", pci_name(conventional));
    KEXPECT_EQ(pci_get_hp_params(express, &p), -ENODEV, "%s", pci_name(express));
    // The emulator's host bridge grants SHPC control through _OSC; the
    // record of the grant is put back for the suites that check it.
    struct pci_host_bridge *host = pci_find_host_bridge(express->bus);
    struct acpi_pci_root *root = host ? acpi_pci_find_root(ACPI_HANDLE(&host->dev)) : nullptr;
    KASSERT(root);
    const u32 granted = root->osc_control_set;
    KEXPECT_EQ(acpi_get_hp_hw_control_from_firmware(express, OSC_PCI_SHPC_NATIVE_HP_CONTROL), 0);
    KEXPECT_EQ(root->osc_control_set, granted | OSC_PCI_SHPC_NATIVE_HP_CONTROL);
    root->osc_control_set = granted;

    u8 cls[2], lat[2];
    u16 cmd[2];
    struct pci_dev *both[2] = {conventional, express};
    for (int i = 0; i < 2; i++) {
        pci_read_config_byte(both[i], PCI_CACHE_LINE_SIZE, &cls[i]);
        pci_read_config_byte(both[i], PCI_LATENCY_TIMER, &lat[i]);
        pci_read_config_word(both[i], PCI_COMMAND, &cmd[i]);
        // Something the defaults would change.
        pci_write_config_byte(both[i], PCI_CACHE_LINE_SIZE, 0x20);
        pci_write_config_word(both[i], PCI_COMMAND, cmd[i] | PCI_COMMAND_SERR);
    }
    pci_lock_rescan_remove();
    for (struct pci_dev *d : both)
        pci_configure_slot(d);
    pci_unlock_rescan_remove();
    u8 v;
    u16 c;
    pci_read_config_byte(conventional, PCI_CACHE_LINE_SIZE, &v);
    pci_read_config_word(conventional, PCI_COMMAND, &c);
    KEXPECT_EQ(v, 8, "%s", pci_name(conventional));
    KEXPECT(!(c & PCI_COMMAND_SERR), "%s: %#x", pci_name(conventional), c);
    pci_read_config_byte(express, PCI_CACHE_LINE_SIZE, &v);
    pci_read_config_word(express, PCI_COMMAND, &c);
    KEXPECT_EQ(v, 0x20, "%s", pci_name(express));
    KEXPECT(c & PCI_COMMAND_SERR, "%s: %#x", pci_name(express), c);
    for (int i = 0; i < 2; i++) {
        pci_write_config_byte(both[i], PCI_CACHE_LINE_SIZE, cls[i]);
        pci_write_config_byte(both[i], PCI_LATENCY_TIMER, lat[i]);
        pci_write_config_word(both[i], PCI_COMMAND, cmd[i]);
        pci_dev_put(both[i]);
    }
}

// Booted with "pciehp.pciehp_detect_mode=acpi": a port is left to native
// hot-plug only when its companion has an ejectable object right below it.
KTEST(pci_hp_params, acpi_slot_detection)
{
    if (!ktest_booted_with("pciehp.pciehp_detect_mode=acpi"))
        return;
    KASSERT(fixture() == 0);
    KEXPECT_EQ(pciehp_acpi_slot_detection_init(), 0);
    hp_domain d;
    KASSERT(d.setup());
    static const struct {
        u8 slot;
        int result;
    } ports[] = {{2, 0}, {1, -ENODEV}, {4, -ENODEV}};
    for (const auto &p : ports) {
        struct pci_dev *port = fake_dev(0, p.slot, 0);
        KASSERT(port, "0:%02x.0", p.slot);
        KEXPECT_EQ(pciehp_acpi_slot_detection_check(port), p.result, "0:%02x.0", p.slot);
        pci_dev_put(port);
    }
}
