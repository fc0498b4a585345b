// AER's decoding and its firmware-first decisions on the host: status bits
// to names, layer and agent; a device's error and a firmware snapshot
// printed in the exact texts; whether firmware owns a function's errors,
// from crafted and hostile error-source tables.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <acpi/apei.h>
#include <acpi/cper.h>
#include <tovra/aer.h>
#include <tovra/pci.h>
#include <tovra/string.h>
#include "../../../pnp/dev_log_test.h"
#include "aerdrv.h"
#include "host_log.h"

namespace {

// A function on a bus of a domain, enough for the printing and the
// table's matching.
struct fake_function {
    int domain = 0;
    struct pci_bus bus {};
    struct pci_dev dev {};
    // A negative type builds a conventional PCI function: pcie_cap stays 0 and the type field is
    // 0. With any other type the capability offset is nonzero, which marks the function as PCI
    // Express.
    fake_function(int dom, u8 busnr, u8 devfn, int type, u32 class_, u16 vendor = 0x8086,
                  u16 device = 0x1234)
    {
        domain = dom;
        bus.number = busnr;
        // sysdata and dev.bus point into this same object, so it has to stay where it was built. A
        // copy would still refer to the domain and bus of the object it was copied from.
        bus.sysdata = &domain;
        dev.bus = &bus;
        dev.devfn = devfn;
        dev.vendor = vendor;
        dev.device = device;
        dev.class_ = class_;
        dev.pcie_cap = type < 0 ? 0 : 0x40;
        // The low four bits hold the capability version, 2, and the next four the port type. A
        // root port, type 4, gives 0x42.
        dev.pcie_flags_reg = (u16)(2 | (type < 0 ? 0 : type) << 4);
    }
};

class Aer : public ::testing::Test {
protected:
    u64 log_start = 0;
    // Two logs are watched. pnp_dev_log is a string that tests compare whole, so it must start
    // empty; the host log is read from a sequence number, so only its position is noted.
    void SetUp() override
    {
        pnp_dev_log.clear();
        log_start = log_next_seq;
    }
    // hest_tab points into a vector local to the test body, which is gone by now. Leaving it set
    // would hand the next test a dangling table.
    void TearDown() override { hest_tab = nullptr; }
    std::string log_now() const { return host_log_since(log_start); }
};

TEST_F(Aer, LayerAgentAndNamesOfStatusBits)
{
    struct {
        int severity;
        unsigned int status;
        // Layers are 0 physical, 1 data link, 2 transaction. Agents are 0 receiver, 1 requester, 2
        // completer, 3 transmitter.
        int layer, agent;
    } cases[] = {
        {AER_CORRECTABLE, 0x41, 0, 0},          // receiver error wins: physical
        {AER_CORRECTABLE, 0x40, 1, 0},
        {AER_CORRECTABLE, 0x100, 1, 3},         // rollover: data link, transmitter
        {AER_CORRECTABLE, 0x1000, 1, 3},
        {AER_CORRECTABLE, 0x2000, 2, 0},        // advisory: transaction
        {AER_NONFATAL, 0x100000, 2, 1},         // unsupported request
        {AER_NONFATAL, 0x4000, 2, 1},           // completion timeout
        {AER_FATAL, 0x8000, 2, 2},              // completer abort
        {AER_FATAL, 0x108000, 2, 2},            // completer beats requester
        {AER_FATAL, 0x10, 1, 0},                // data link protocol
        {AER_NONFATAL, 0x40000, 2, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(aer_get_layer_error(c.severity, c.status), c.layer)
            << c.severity << " " << std::hex << c.status;
        EXPECT_EQ(aer_get_agent_error(c.severity, c.status), c.agent)
            << c.severity << " " << std::hex << c.status;
    }
    EXPECT_STREQ(aer_error_bit_name(AER_CORRECTABLE, 0), "Receiver Error");
    EXPECT_STREQ(aer_error_bit_name(AER_CORRECTABLE, 13), "Advisory Non-Fatal");
    // A reserved bit inside the table's range has no name and gives null, so a caller has to
    // supply its own text for it.
    EXPECT_EQ(aer_error_bit_name(AER_CORRECTABLE, 3), nullptr);
    EXPECT_EQ(aer_error_bit_name(AER_CORRECTABLE, 14), nullptr) << "past the table";
    EXPECT_STREQ(aer_error_bit_name(AER_FATAL, 20), "Unsupported Request");
    EXPECT_STREQ(aer_error_bit_name(AER_NONFATAL, 4), "Data Link Protocol");
    EXPECT_EQ(aer_error_bit_name(AER_NONFATAL, 21), nullptr);
    EXPECT_EQ(aer_error_bit_name(AER_NONFATAL, 31), nullptr);
    // A negative bit number must be refused before it is used as an index.
    EXPECT_EQ(aer_error_bit_name(AER_NONFATAL, -1), nullptr);
}

TEST_F(Aer, DeviceErrorsInTheExactTexts)
{
    // The id in the expected texts is bus << 8 | devfn. Device 2 function 1 is devfn 0x11, so bus
    // 3 gives 0311.
    fake_function f(0, 3, PCI_DEVFN(2, 1), PCI_EXP_TYPE_ENDPOINT, 0x020000, 0x8086, 0x10d3);
    struct aer_err_info info = {};
    info.severity = AER_CORRECTABLE;
    info.status = 0x49;         // bits 0, 3 (no name) and 6
    info.mask = 0;
    info.first_error = 0;       // the uncorrectable pointer: no "(First)" here
    aer_print_error(&f.dev, &info);
    EXPECT_EQ(pnp_dev_log,
              "PCIe Bus Error: severity=Corrected, type=Physical Layer, id=0311(Receiver ID)\n"
              "  device [8086:10d3] error status/mask=00000049/00000000\n"
              "   [ 0] Receiver Error        \n"
              "   [ 3] Unknown Error Bit\n"
              "   [ 6] Bad TLP               \n");

    pnp_dev_log.clear();
    info = {};
    info.severity = AER_NONFATAL;
    // Bits 12, 20 and 31. The status line shows the raw value, while the list below it leaves out
    // masked bit 12 and still prints nameless bit 31.
    info.status = 0x00101000 | 0x80000000;
    info.mask = 0x1000;         // poisoned TLP masked
    // This is a bit number, not a mask: the entry for bit 20 gets the "(First)" mark.
    info.first_error = 20;
    info.tlp_header_valid = 1;
    info.tlp = {0x4a000001, 0x0100000f, 0xfee00000, 0x00000000};
    // The id equals the function's own and more than one device reported, which brings the closing
    // "reported first" line. In the case before, both fields were 0 and the line is absent.
    info.id = 0x0311;
    info.error_dev_num = 2;
    aer_print_error(&f.dev, &info);
    EXPECT_EQ(pnp_dev_log,
              "PCIe Bus Error: severity=Uncorrected (Non-Fatal), type=Transaction Layer, "
              "id=0311(Requester ID)\n"
              "  device [8086:10d3] error status/mask=80101000/00001000\n"
              "   [20] Unsupported Request    (First)\n"
              "   [31] Unknown Error Bit\n"
              "  TLP Header: 4a000001 0100000f fee00000 00000000\n"
              "  Error of this Agent(0311) is reported first\n");

    // A fatal error of an endpoint is not read: no registers, no names.
    pnp_dev_log.clear();
    info = {};
    // The status stays 0 and the text ends after one line. The id printed is still 0311, taken
    // from the function, since info.id is 0.
    info.severity = AER_FATAL;
    aer_print_error(&f.dev, &info);
    EXPECT_EQ(pnp_dev_log, "PCIe Bus Error: severity=Uncorrected (Fatal), type=Unaccessible, "
                           "id=0311(Unregistered Agent ID)\n");

    pnp_dev_log.clear();
    info = {};
    info.severity = AER_CORRECTABLE;
    info.multi_error_valid = 1;
    // The port message prints this id from the error source, not the port's own 0311.
    info.id = 0x0500;
    aer_print_port_info(&f.dev, &info);
    // The log is not cleared between the two calls, so the expected text holds both lines; only
    // the first has "Multiple".
    info.multi_error_valid = 0;
    info.severity = AER_FATAL;
    aer_print_port_info(&f.dev, &info);
    EXPECT_EQ(pnp_dev_log, "AER: Multiple Corrected error received: id=0500\n"
                           "AER: Uncorrected (Fatal) error received: id=0500\n");
}

TEST_F(Aer, FirmwareSnapshotsAndSeverities)
{
    EXPECT_EQ(cper_severity_to_aer(CPER_SEV_RECOVERABLE), AER_NONFATAL);
    EXPECT_EQ(cper_severity_to_aer(CPER_SEV_FATAL), AER_FATAL);
    EXPECT_EQ(cper_severity_to_aer(CPER_SEV_CORRECTED), AER_CORRECTABLE);
    EXPECT_EQ(cper_severity_to_aer(CPER_SEV_INFORMATIONAL), AER_CORRECTABLE);
    // A value outside the CPER severities falls to the mildest class.
    EXPECT_EQ(cper_severity_to_aer(-7), AER_CORRECTABLE);

    fake_function f(1, 0x20, PCI_DEVFN(0, 0), PCI_EXP_TYPE_ENDPOINT, 0x010802);
    struct aer_capability_regs regs = {};
    regs.uncor_status = 0x00148000;     // unsupported request, malformed TLP, completer abort
    // Malformed TLP, bit 18, is masked here and yet expected among the names below: the snapshot
    // decodes the whole status, unlike aer_print_error, which drops masked bits.
    regs.uncor_mask = 0x00040000;
    regs.uncor_severity = 0x00062030;
    // Both status registers are filled, so the severity argument alone decides which pair is
    // printed in each of the two calls.
    regs.cor_status = 0x41;
    regs.header_log = {0x01020304, 0xa0b0c0d0, 0, 0xffffffff};
    cper_print_aer(&f.dev, CPER_SEV_RECOVERABLE, &regs);
    EXPECT_EQ(pnp_dev_log, "aer_status: 0x00148000, aer_mask: 0x00040000\n"
                           "aer_layer=Transaction Layer, aer_agent=Completer ID\n"
                           "aer_uncor_severity: 0x00062030\n"
                           "  TLP Header: 01020304 a0b0c0d0 00000000 ffffffff\n");
    // The names go to the host log, in rising bit order 15, 18, 20. A search is enough because
    // other text may surround them.
    EXPECT_NE(log_now().find("Completer Abort, Malformed TLP, Unsupported Request"), std::string::npos)
        << log_now();

    // Corrected: the correctable registers and names, no severity, no header.
    pnp_dev_log.clear();
    // Moves the start past the first snapshot, so log_now() returns only what the next call
    // writes.
    log_start = log_next_seq;
    cper_print_aer(&f.dev, CPER_SEV_CORRECTED, &regs);
    EXPECT_EQ(pnp_dev_log, "aer_status: 0x00000041, aer_mask: 0x00000000\n"
                           "aer_layer=Physical Layer, aer_agent=Receiver ID\n");
    EXPECT_NE(log_now().find("Receiver Error, Bad TLP"), std::string::npos) << log_now();
}

// ---- firmware first ----

struct hest_table {
    // The table header followed by the records back to back. Adding a record may move the storage,
    // so finish() has to be called after the last one and its pointer used before the next.
    std::vector<u8> bytes = std::vector<u8>(sizeof(struct acpi_table_hest), 0);
    u32 count = 0;
    // One AER source of `type` (6, 7 or 8) with its flags and address.
    void aer(u16 type, u8 flags, u16 segment = 0, u8 bus = 0, u16 device = 0, u16 function = 0)
    {
        // The record size follows from the type alone, so the walker has to know each type to find
        // the next record.
        const size_t len = type == ACPI_HEST_TYPE_AER_ROOT_PORT ? 48
                           : type == ACPI_HEST_TYPE_AER_ENDPOINT ? 44 : 56;
        // The old size is the new record's offset. Pointers are taken after the resize, which may
        // reallocate.
        const size_t at = bytes.size();
        bytes.resize(at + len, 0);
        auto *h = (struct acpi_hest_header *)&bytes[at];
        h->type = type;
        h->source_id = (u16)count++;
        auto *p = (struct acpi_hest_aer_common *)(h + 1);
        p->flags = flags;
        p->enabled = 1;
        // The segment sits above the eight bus bits: segment 2, bus 5 is stored as 0x205.
        p->bus = (u32)segment << 8 | bus;
        p->device = device;
        p->function = function;
    }
    // length_cut lowers only the stated length; the bytes stay in the buffer. The header is
    // rewritten at each call, so a later call without a cut restores the full length.
    struct acpi_table_hest *finish(u32 length_cut = 0)
    {
        auto *t = (struct acpi_table_hest *)bytes.data();
        memcpy(t->header.signature, "HEST", 4);
        t->header.length = (u32)bytes.size() - length_cut;
        t->error_source_count = count;
        return t;
    }
};

// The firmware-first flag, not the byte 0xff.
constexpr u8 FF = ACPI_HEST_FIRMWARE_FIRST;
constexpr u8 GLOBAL = ACPI_HEST_GLOBAL;

TEST_F(Aer, FirmwareFirstFromTheLastRecordThatApplies)
{
    hest_table t;
    t.aer(ACPI_HEST_TYPE_AER_ENDPOINT, FF | GLOBAL);              // every endpoint
    // Order matters: for 0002:05:03.1 the global record first sets 1, then this one matches and
    // sets 0. Swapped, the global record would win.
    t.aer(ACPI_HEST_TYPE_AER_ENDPOINT, 0, 2, 5, 3, 1);            // but 0002:05:03.1
    t.aer(ACPI_HEST_TYPE_AER_ROOT_PORT, FF, 0, 0, 0x1c, 0);       // one root port
    t.aer(ACPI_HEST_TYPE_AER_BRIDGE, FF | GLOBAL);                // every bridge class
    t.aer(ACPI_HEST_TYPE_AER_BRIDGE, 0, 0, 0, 0x1e, 0);           // but 00:1e.0
    hest_tab = t.finish();
    hest_disable = false;

    struct {
        const char *what;
        int domain;
        u8 bus, devfn;
        int type;                   // -1: not PCI Express
        u32 class_;
        int want;
    } cases[] = {
        {"endpoint", 0, 1, PCI_DEVFN(0, 0), PCI_EXP_TYPE_ENDPOINT, 0x020000, 1},
        {"the endpoint a later record clears", 2, 5, PCI_DEVFN(3, 1), PCI_EXP_TYPE_ENDPOINT,
         0x020000, 0},
        {"same address in another segment", 0, 5, PCI_DEVFN(3, 1), PCI_EXP_TYPE_ENDPOINT,
         0x020000, 1},
        {"the named root port", 0, 0, PCI_DEVFN(0x1c, 0), PCI_EXP_TYPE_ROOT_PORT, 0x060400, 1},
        // Not named, but of the bridge class the global bridge record claims.
        {"another root port", 0, 0, PCI_DEVFN(0x1c, 1), PCI_EXP_TYPE_ROOT_PORT, 0x060400, 1},
        {"a bridge cleared by address", 0, 0, PCI_DEVFN(0x1e, 0), PCI_EXP_TYPE_PCI_BRIDGE,
         0x060401, 0},
        {"an upstream port (bridge class)", 0, 2, PCI_DEVFN(0, 0), PCI_EXP_TYPE_UPSTREAM,
         0x060400, 1},
        {"a legacy endpoint", 0, 1, PCI_DEVFN(0, 0), PCI_EXP_TYPE_LEG_END, 0x030000, 0},
        {"conventional PCI", 0, 1, PCI_DEVFN(0, 0), -1, 0x020000, 0},
    };
    for (const auto &c : cases) {
        // A new function for each case, because the answer is stored in the device itself.
        fake_function f(c.domain, c.bus, c.devfn, c.type, c.class_);
        EXPECT_EQ(pcie_aer_get_firmware_first(&f.dev), c.want) << c.what;
        // Only a PCI Express function has its answer marked as valid; for conventional PCI the
        // mark stays 0.
        EXPECT_EQ(f.dev.__aer_firmware_first_valid, c.type < 0 ? 0u : 1u) << c.what;
        // The answer is kept: a changed table does not change it.
        hest_tab = nullptr;
        EXPECT_EQ(pcie_aer_get_firmware_first(&f.dev), c.want) << c.what;
        // Puts the table back for the next case.
        hest_tab = t.finish();
    }
}

TEST_F(Aer, HostileOrMissingTablesLeaveAerToTheSystem)
{
    hest_table good;
    good.aer(ACPI_HEST_TYPE_AER_ENDPOINT, FF | GLOBAL);
    // A good record after a type the walker does not know is never reached.
    hest_table unknown;
    // Sixteen zeroed bytes stand as the first record. With an unknown type its length is unknown
    // too, so the walk has to end there rather than guess where the next begins.
    unknown.bytes.resize(unknown.bytes.size() + 16, 0);
    ((struct acpi_hest_header *)&unknown.bytes[sizeof(struct acpi_table_hest)])->type = 10;
    // Counted by hand, so the source count covers both records and cannot be what ends the walk
    // early.
    unknown.count++;
    unknown.aer(ACPI_HEST_TYPE_AER_ENDPOINT, FF | GLOBAL);
    struct {
        const char *what;
        hest_table *table;
        u32 length_cut;
        bool disabled;
    } cases[] = {
        {"the record runs past the table's length", &good, 4, false},
        {"\"hest_disable\"", &good, 0, true},
        {"no table", nullptr, 0, false},
        {"an unknown type first", &unknown, 0, false},
    };
    u8 devfn = 0;
    for (const auto &c : cases) {
        fake_function ep(0, 1, devfn++, PCI_EXP_TYPE_ENDPOINT, 0x020000);
        // Cutting 4 bytes leaves 40 of the 44-byte endpoint record inside the stated length. The
        // next case calls finish() on the same table with no cut, so only the disable switch is
        // tested there.
        hest_tab = c.table ? c.table->finish(c.length_cut) : nullptr;
        hest_disable = c.disabled;
        EXPECT_EQ(pcie_aer_get_firmware_first(&ep.dev), 0) << c.what;
    }
    hest_disable = false;
    // The control: the same record, whole and enabled, gives 1, so the zeros above come from each
    // case's condition and not from a record that fails to match.
    fake_function ep(0, 1, devfn, PCI_EXP_TYPE_ENDPOINT, 0x020000);
    hest_tab = good.finish();
    EXPECT_EQ(pcie_aer_get_firmware_first(&ep.dev), 1) << "the same record in a sound table";
}

// Computed once: the global answer of the first call stays.
TEST_F(Aer, GlobalFirmwareFirstIsAnyRecordsAndKept)
{
    hest_table t;
    t.aer(ACPI_HEST_TYPE_AER_ROOT_PORT, 0);
    // Only the middle record has the flag, and it names one address. The global answer is true if
    // any record has it; taking the last record's word would give false.
    t.aer(ACPI_HEST_TYPE_AER_BRIDGE, FF, 0, 4, 0, 0);
    t.aer(ACPI_HEST_TYPE_AER_ENDPOINT, 0);
    hest_tab = t.finish();
    hest_disable = false;
    // The first call in the process fixes the answer, so it has to come while this table is
    // installed.
    EXPECT_TRUE(aer_acpi_firmware_first());
    // With no table left, a second true can only be the kept answer.
    hest_tab = nullptr;
    EXPECT_TRUE(aer_acpi_firmware_first());
}

} // namespace
