// The AML interpreter over QEMU's real DSDTs (drivers/acpi/testdata) with
// simulated ports, memory and PCI configuration space, and over hostile
// byte streams.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include <stdio.h>

#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <acpi/acpi_bus.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "host_doubles.h"
#include "acpi_namespace.h"
#include "../ktest_aml.h"

// Deferred work the interpreter hands over: acpi_os_execute appends a callback with its context,
// and a test drains the list by calling first(second) on each entry. It sits outside the unnamed
// namespace, so it has external linkage. The Namespace constructor empties it, so entries do not
// carry over to the next table.
std::vector<std::pair<acpi_osd_exec_callback, void *>> acpi_host_queued;

namespace {

// Simulated hardware seen by the operation regions.
std::map<u64, u32> ports;
// An address that was not written reads as 0 through memory_handler, while an unset port reads as
// 0xFF.
std::map<u32, u32> mem32;  // 32-bit registers by address
// One entry for each write access, holding the port and the whole value before port_handler splits
// it into bytes. The order is the order of the writes, which the CPU hot-plug tests rely on when
// they look at entry 0.
std::vector<std::pair<u64, u32>> port_writes;
// A byte that was not set reads as 0, because the accessors use operator[], which also creates the
// entry.
std::map<u32, u8> pci_cfg;  // (bus << 16 | devfn << 8 | reg) -> byte
// Short name for the external queue; clearing or reading it acts on the same vector that
// acpi_os_execute fills.
auto &queued = acpi_host_queued;
// Calls seen by record_notify and other_notify, in call order. The second member is the notify
// value ORed with a tag that tells which registration was called.
std::vector<std::pair<acpi_handle, u32>> notified;

}  // namespace

extern "C" {

// Packs a configuration address into one map key. Bus 0, device 1, function 0, register 0x60 gives
// devfn 1 << 3 | 0 = 8, then 8 << 8 | 0x60 = 0x000860, the key PcLinksFollowThePirqRegisters sets
// by hand. The register is not masked, so it has to stay below 0x100 or it would spill into the
// devfn bits.
static u32 pci_key(struct acpi_pci_id *id, u32 reg)
{
    return (u32)id->bus << 16 | ((id->device << 3 | id->function) & 0xFF) << 8 | reg;
}

acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *id, u32 reg, u64 *value, u32 width)
{
    u64 v = 0;
    // The width is in bits and the bytes are joined little-endian: a 16-bit read of 0x34 at reg
    // and 0x12 at reg + 1 gives 0x1234.
    for (u32 i = 0; i < width / 8; i++)
        v |= (u64)pci_cfg[pci_key(id, reg + i)] << (8 * i);
    *value = v;
    return AE_OK;
}

acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *id, u32 reg, u64 value, u32 width)
{
    // Splits the value the same way the read joins it, so a write of one width can be read back in
    // another.
    for (u32 i = 0; i < width / 8; i++)
        pci_cfg[pci_key(id, reg + i)] = (u8)(value >> (8 * i));
    return AE_OK;
}

// Stands in for the deferred work of a real system: it stores the call and reports success without
// running it. This lets a test look at the state between the queuing and the run. The context has
// to stay valid until the test drains the queue, and the execute type plays no part.
acpi_status acpi_os_execute(acpi_execute_type type, acpi_osd_exec_callback function, void *context)
{
    queued.push_back({function, context});
    return AE_OK;
}

acpi_status acpi_os_terminate(void) { return AE_OK; }
// The cases run the queue themselves.
void acpi_os_wait_events_complete(void) {}
// Sleep and stall return at once, so AML that waits costs the tests no time.
void acpi_os_sleep(u64 ms) {}
void acpi_os_stall(u32 us) {}
// The clock stands still, so any time span measured through it is 0.
u64 acpi_os_get_timer(void) { return 0; }

}  // extern "C"

namespace {

// The simulated memory and ports, through the interpreter's region
// handlers.
acpi_status memory_handler(u32 function, acpi_physical_address address, u32 bits, u64 *value,
                           void *, void *)
{
    // The store models whole 32-bit registers, so any other width is refused instead of being
    // split. AML under test therefore has to reach system memory by dword access.
    if (bits != 32)
        return AE_BAD_ADDRESS;
    if (function == ACPI_WRITE) {
        mem32[address] = (u32)*value;
    } else {
        // Uses find so that a read does not add an entry to the map.
        auto it = mem32.find(address);
        *value = it == mem32.end() ? 0 : it->second;
    }
    return AE_OK;
}

// Ports are stored byte by byte, so accesses of different widths to the same range agree. A 16-bit
// write of 0x0103 to port 0x80 stores 0x03 at 0x80 and 0x01 at 0x81, and adds a single entry to
// port_writes.
acpi_status port_handler(u32 function, acpi_physical_address port, u32 bits, u64 *value, void *, void *)
{
    if (function == ACPI_WRITE) {
        // Logged whole, before the split, so a test can compare the value the AML wrote and not
        // its bytes.
        port_writes.push_back({port, (u32)*value});
        for (u32 i = 0; i < bits / 8; i++)
            ports[port + i] = (u32)(*value >> (8 * i)) & 0xFF;
        return AE_OK;
    }
    u32 v = 0;
    for (u32 i = 0; i < bits / 8; i++) {
        // A byte nobody set reads as 0xFF, like a port with no device behind it. If only the first
        // byte is set to 0x01, a 32-bit read gives 0xFFFFFF01.
        auto it = ports.find(port + i);
        v |= (it == ports.end() ? 0xFFu : (it->second & 0xFF)) << (8 * i);
    }
    *value = v;
    return AE_OK;
}

// Brings the interpreter up for one table and takes it down again at the end of the scope. The
// interpreter and the simulated hardware are global state, so two of these must not be alive at
// once; tests that use several tables give each its own block or loop pass. The struct keeps its
// own copy of the table because load passes a pointer into it.
struct Namespace {
    std::vector<u8> table;

    explicit Namespace(const std::vector<u8> &t) : table(t)
    {
        // Every simulated device starts empty, so a test has to set its registers after
        // constructing the Namespace; values set earlier would be lost here.
        ports.clear();
        mem32.clear();
        port_writes.clear();
        pci_cfg.clear();
        queued.clear();
        notified.clear();
        // EXPECT and not ASSERT, because a fatal gtest assertion returns from the function, which
        // a constructor does not allow.
        EXPECT_EQ(acpi_initialize_subsystem(), (acpi_status)AE_OK);
        // Both handlers are in place before any table is loaded, so AML that touches a region
        // finds the simulated hardware and not the real one.
        EXPECT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY,
                                                     memory_handler, nullptr, nullptr),
                  (acpi_status)AE_OK);
        EXPECT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_IO,
                                                     port_handler, nullptr, nullptr),
                  (acpi_status)AE_OK);
    }
    // Undoes the constructor in order: the handlers go while the subsystem is still up, then the
    // subsystem itself. The table member is destroyed after this body, so its bytes outlive
    // acpi_terminate.
    ~Namespace()
    {
        acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY, memory_handler);
        acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_IO, port_handler);
        acpi_terminate();
    }

    // Kept apart from the constructor so that a test can assert on the status, or ignore it as
    // BrokenTablesLoadTheirGoodPart does.
    acpi_status load() { return acpi_load_table((struct acpi_table_header *)table.data()); }
};

// Evaluates a path that should give an integer. On any failure *v keeps the caller's value, which
// is why several tests start it at 0xEE: an expected 0 then cannot pass by accident. With a null
// scope the path has to be absolute.
acpi_status eval_int(const char *path, u64 *v, acpi_handle scope = nullptr)
{
    // ACPI_ALLOCATE_BUFFER asks the interpreter to allocate the result, which then belongs to this
    // function and is released with ACPI_FREE.
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status st = acpi_evaluate_object(scope, path, nullptr, &buf);
    if (st)
        return st;
    auto *o = (union acpi_object *)buf.pointer;
    // The pointer starts out null, so an object that evaluates without giving a value is reported
    // as AE_TYPE, like a value of the wrong type.
    if (!o || o->type != ACPI_TYPE_INTEGER)
        st = AE_TYPE;
    else
        *v = o->integer.value;
    ACPI_FREE(buf.pointer);
    return st;
}

// Gives the full path with each name segment padded to four characters, so the links appear as
// \_SB_.LNKA. Comparisons have to use the padded form. A handle with no name gives "?", which
// keeps the helper usable inside failure messages.
std::string path_of(acpi_handle h)
{
    char buf[256];
    struct acpi_buffer b = {sizeof(buf), buf};
    if (acpi_get_name(h, ACPI_FULL_PATHNAME, &b))
        return "?";
    return buf;
}

// The tables that the tests over all machines go through; tests tied to one machine name their
// table themselves.
const char *const fixtures[] = {"pc-dsdt.aml", "pc-smp4-dsdt.aml", "pc-bridge-dsdt.aml",
                                "q35-dsdt.aml", "q35-smp4-dsdt.aml", "q35-ports-dsdt.aml"};

// A failed lookup is recorded as a test failure but the null handle is still returned, since a
// fatal assertion cannot be used in a function that returns a value.
acpi_handle handle(const char *path)
{
    acpi_handle h = nullptr;
    EXPECT_EQ(acpi_get_handle(nullptr, path, &h), (acpi_status)AE_OK) << path;
    return h;
}

// Copies the result out so that the interpreter's allocation can be freed here. A failed
// evaluation or a result of another type gives an empty vector as well as a recorded failure.
std::vector<u8> eval_buffer(const char *path)
{
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    std::vector<u8> v;
    acpi_status st = acpi_evaluate_object(nullptr, path, nullptr, &buf);
    EXPECT_EQ(st, (acpi_status)AE_OK) << path;
    if (st)
        return v;
    auto *o = (union acpi_object *)buf.pointer;
    EXPECT_EQ(o->type, (u32)ACPI_TYPE_BUFFER) << path;
    if (o->type == ACPI_TYPE_BUFFER)
        v.assign(o->buffer.pointer, o->buffer.pointer + o->buffer.length);
    ACPI_FREE(buf.pointer);
    return v;
}

// QEMU writes each sleep state as Package(4){a, b, 0, 0}: S3 {1, 1}, S4
// {2, 2}, S5 {0, 0}; there is no S1 or S2.
TEST(AmlFixtures, SleepTypesAsTheTablesSay)
{
    // Each pass builds and tears down a whole interpreter, so no table sees the objects of the one
    // before it.
    for (const char *name : fixtures) {
        SCOPED_TRACE(name);
        Namespace ns(acpi_testdata(name));
        ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
        // S5 is expected to give 0 for both values, so they start at 0xEE; starting at 0 would
        // hide a call that reports success without writing them.
        u8 a = 0xEE, b = 0xEE;
        EXPECT_EQ(acpi_get_sleep_type_data(5, &a, &b), (acpi_status)AE_OK);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 0);
        EXPECT_EQ(acpi_get_sleep_type_data(3, &a, &b), (acpi_status)AE_OK);
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 1);
        EXPECT_EQ(acpi_get_sleep_type_data(4, &a, &b), (acpi_status)AE_OK);
        EXPECT_EQ(a, 2);
        EXPECT_EQ(b, 2);
        // The two kinds of refusal differ: S1 and S2 are valid states that the table does not
        // declare, while 6 lies outside the range of sleep states and is rejected as a parameter.
        EXPECT_EQ(acpi_get_sleep_type_data(1, &a, &b), (acpi_status)AE_NOT_FOUND);
        EXPECT_EQ(acpi_get_sleep_type_data(2, &a, &b), (acpi_status)AE_NOT_FOUND);
        EXPECT_EQ(acpi_get_sleep_type_data(6, &a, &b), (acpi_status)AE_BAD_PARAMETER);
    }
}

// Expected identifiers of one device. A nullptr in uid or cid is itself a claim: check_ids then
// demands that the device has none.
struct IdCase {
    const char *path;
    const char *hid;
    const char *uid;   // nullptr: none
    const char *cid;   // nullptr: none
};

// Compares a device's identifiers with the expected ones. Its fatal assertions leave this function
// only, so the calling loop still goes on to the next device.
void check_ids(const IdCase &c)
{
    SCOPED_TRACE(c.path);
    struct acpi_device_info *info = nullptr;
    ASSERT_EQ(acpi_get_object_info(handle(c.path), &info), (acpi_status)AE_OK);
    ASSERT_TRUE(info->valid & ACPI_VALID_HID);
    EXPECT_STREQ(info->hardware_id.string, c.hid);
    // The length counts the terminating zero: "PNP0303" has 7 characters and a length of 8.
    EXPECT_EQ(info->hardware_id.length, strlen(c.hid) + 1);
    // The double negation turns the masked flag bit into a bool, so that presence can be compared
    // with whether an identifier is expected.
    EXPECT_EQ(!!(info->valid & ACPI_VALID_UID), c.uid != nullptr);
    // The string is read only if the valid bit says it is there; a missing one has already been
    // reported by the line before.
    if (c.uid && (info->valid & ACPI_VALID_UID)) {
        EXPECT_STREQ(info->unique_id.string, c.uid);
    }
    EXPECT_EQ(!!(info->valid & ACPI_VALID_CID), c.cid != nullptr);
    if (c.cid && (info->valid & ACPI_VALID_CID)) {
        // Fatal, because the next line reads entry 0 of the list.
        ASSERT_EQ(info->compatible_id_list.count, 1u);
        EXPECT_STREQ(info->compatible_id_list.ids[0].string, c.cid);
    }
    ACPI_FREE(info);
}

TEST(AmlFixtures, IdentifiersAsTheTablesSay)
{
    // Read from the Name(_HID ...) / _UID / _CID terms of each table.
    const IdCase q35[] = {
        {"\\_SB.PCI0", "PNP0A08", "0", "PNP0A03"},
        {"\\_SB.PCI0.SF8.KBD", "PNP0303", nullptr, nullptr},
        {"\\_SB.PCI0.SF8.RTC", "PNP0B00", nullptr, nullptr},
        {"\\_SB.LNKA", "PNP0C0F", "0", nullptr},
        {"\\_SB.LNKD", "PNP0C0F", "3", nullptr},
        {"\\_SB.GSIA", "PNP0C0F", "16", nullptr},
        {"\\_SB.GSIH", "PNP0C0F", "23", nullptr},
        {"\\_SB.HPET", "PNP0103", "0", nullptr},
        {"\\_SB.CPUS", "ACPI0010", nullptr, "PNP0A05"},
        {"\\_SB.PCI0.PRES", "PNP0A06", "CPU Hotplug resources", nullptr},
        {"\\_SB.PCI0.GPE0", "PNP0A06", "GPE0 resources", nullptr},
        {"\\_SB.PCI0.FWCF", "QEMU0002", nullptr, nullptr},
    };
    // On this machine the host bridge carries PNP0A03 as its _HID and has no _CID, while on q35
    // the same identifier is the _CID beside PNP0A08.
    const IdCase pc[] = {
        {"\\_SB.PCI0", "PNP0A03", "0", nullptr},
        {"\\_SB.PCI0.S08.FDC0", "PNP0700", nullptr, nullptr},
        {"\\_SB.LNKS", "PNP0C0F", "4", nullptr},
        {"\\_SB.CPUS", "ACPI0010", nullptr, "PNP0A05"},
    };
    {
        // The braces end the first Namespace before the second one is built, which the shared
        // interpreter state requires.
        Namespace ns(acpi_testdata("q35-dsdt.aml"));
        ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
        for (const auto &c : q35)
            check_ids(c);
    }
    {
        Namespace ns(acpi_testdata("pc-dsdt.aml"));
        ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
        for (const auto &c : pc)
            check_ids(c);
    }
}

// The pc machine's interrupt links: _STA and _CRS read the PIIX3's
// routing byte for their PIRQ in PCI configuration space (bus 0, device 1,
// register 0x60 + n); bit 7 means disabled.
TEST(AmlFixtures, PcLinksFollowThePirqRegisters)
{
    Namespace ns(acpi_testdata("pc-dsdt.aml"));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    // Set after the Namespace is built, because its constructor clears the configuration space.
    pci_cfg[0x000860] = 0x0B;  // bus 0, devfn 0x08, reg 0x60: PIRQA -> 11
    pci_cfg[0x000861] = 0x80;  // PIRQB disabled
    u64 v = 0;
    ASSERT_EQ(eval_int("\\_SB.LNKA._STA", &v), (acpi_status)AE_OK);
    // 0x0B has bits 0, 1 and 3 set. For the disabled LNKB the expected 0x09 lacks just bit 1, the
    // enabled bit: the link is still present and working but routes nothing.
    EXPECT_EQ(v, 0x0Bu);
    ASSERT_EQ(eval_int("\\_SB.LNKB._STA", &v), (acpi_status)AE_OK);
    EXPECT_EQ(v, 0x09u);
    // IQCR's template: Interrupt(Consumer, Level, ActiveHigh, Shared) with
    // the routed IRQ filled in through CreateDWordField, 0 when disabled.
    EXPECT_EQ(eval_buffer("\\_SB.LNKA._CRS"),
              (std::vector<u8>{0x89, 0x06, 0x00, 0x09, 0x01, 0x0B, 0, 0, 0, 0x79, 0x00}));
    // Differs from LNKA's template only at byte 5, where the low byte of the IRQ goes: 0x0B there,
    // 0 here.
    EXPECT_EQ(eval_buffer("\\_SB.LNKB._CRS"),
              (std::vector<u8>{0x89, 0x06, 0x00, 0x09, 0x01, 0x00, 0, 0, 0, 0x79, 0x00}));
    // Twice: the method's own Name is gone after the first run.
    EXPECT_EQ(eval_buffer("\\_SB.LNKA._CRS")[5], 0x0B);
    // LNKS is the SCI link: always IRQ 9.
    ASSERT_EQ(eval_int("\\_SB.LNKS._STA", &v), (acpi_status)AE_OK);
    // No routing byte was set up for this link; its status and IRQ 9 do not depend on the two
    // registers written above.
    EXPECT_EQ(v, 0x0Bu);
    EXPECT_EQ(eval_buffer("\\_SB.LNKS._CRS"),
              (std::vector<u8>{0x89, 0x06, 0x00, 0x09, 0x01, 0x09, 0, 0, 0, 0x79, 0x00}));
}

// LNKA offers a choice of three IRQs, 5, 10 and 11, each stored as a little-endian dword. GSIC
// offers just one, 0x12 = 18, which fits the _UID values 16 for GSIA and 23 for GSIH in the
// identifier test.
TEST(AmlFixtures, Q35LinkPossibleResources)
{
    Namespace ns(acpi_testdata("q35-dsdt.aml"));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    EXPECT_EQ(eval_buffer("\\_SB.LNKA._PRS"),
              (std::vector<u8>{0x89, 0x0E, 0x00, 0x09, 0x03, 5, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0, 0x79, 0x00}));
    EXPECT_EQ(eval_buffer("\\_SB.GSIC._PRS"),
              (std::vector<u8>{0x89, 0x06, 0x00, 0x09, 0x01, 0x12, 0, 0, 0, 0x79, 0x00}));
}

// pc's _PRT is built by a While loop: entry i is slot i / 4, pin i % 4,
// link (i + slot) % 4 of LNKD, LNKA, LNKB, LNKC, with LNKS for slot 1
// pin 0 (the PIIX4 power-management function's SCI).
TEST(AmlFixtures, PcRoutingTableFromItsLoop)
{
    Namespace ns(acpi_testdata("pc-dsdt.aml"));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    // The name is looked up relative to the bridge's handle, so it is a single segment and not a
    // full path.
    ASSERT_EQ(acpi_evaluate_object(handle("\\_SB.PCI0"), "_PRT", nullptr, &buf), (acpi_status)AE_OK);
    auto *prt = (union acpi_object *)buf.pointer;
    ASSERT_EQ(prt->type, (u32)ACPI_TYPE_PACKAGE);
    // 32 slots with 4 pins each make 128 entries.
    ASSERT_EQ(prt->package.count, 128u);
    const char *links[] = {"\\_SB_.LNKD", "\\_SB_.LNKA", "\\_SB_.LNKB", "\\_SB_.LNKC"};
    for (u32 i = 0; i < 128; i++) {
        SCOPED_TRACE(i);
        union acpi_object *e = &prt->package.elements[i];
        ASSERT_EQ(e->type, (u32)ACPI_TYPE_PACKAGE);
        ASSERT_EQ(e->package.count, 4u);
        union acpi_object *f = e->package.elements;
        // The type is asserted before the value is read, since the members of the union share
        // storage.
        ASSERT_EQ(f[0].type, (u32)ACPI_TYPE_INTEGER);
        // The slot goes in the upper half and 0xFFFF in the lower: entry 4 is slot 1, which gives
        // 0x0001FFFF.
        EXPECT_EQ(f[0].integer.value, (u64)((i / 4) << 16 | 0xFFFF));
        EXPECT_EQ(f[1].integer.value, (u64)(i % 4));
        ASSERT_EQ(f[2].type, (u32)ACPI_TYPE_LOCAL_REFERENCE);
        // Entry 5 is slot 1, pin 1: (5 + 1) % 4 = 2 picks LNKB. Entry 4 would pick index (4 + 1) %
        // 4 = 1, LNKA, by the same rule, but it is the one exception and names LNKS.
        std::string want = i == 4 ? "\\_SB_.LNKS" : links[(i + i / 4) % 4];
        EXPECT_EQ(path_of(f[2].reference.handle), want);
        EXPECT_EQ(f[3].integer.value, 0u);
    }
    // Freed last, because e and f point into the result.
    ACPI_FREE(buf.pointer);
}

// q35's routing table is a Name: a package of packages naming the links.
TEST(AmlFixtures, Q35RoutingTableNamesItsLinks)
{
    Namespace ns(acpi_testdata("q35-dsdt.aml"));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_evaluate_object(handle("\\_SB.PCI0"), "_PRT", nullptr, &buf), (acpi_status)AE_OK);
    auto *prt = (union acpi_object *)buf.pointer;
    ASSERT_EQ(prt->type, (u32)ACPI_TYPE_PACKAGE);
    // Without this an empty package would skip the loop and pass with nothing checked.
    ASSERT_GT(prt->package.count, 0u);
    for (u32 i = 0; i < prt->package.count; i++) {
        union acpi_object *f = prt->package.elements[i].package.elements;
        ASSERT_EQ(f[2].type, (u32)ACPI_TYPE_LOCAL_REFERENCE);
        // The link names inside the package have to be resolved to handles by the time the caller
        // gets it.
        ASSERT_NE(f[2].reference.handle, nullptr);
        std::string p = path_of(f[2].reference.handle);
        // rfind with position 0 can match only at the start of the string, so this is a prefix
        // test. It accepts both families of links, LNK and GSI.
        EXPECT_TRUE(p.rfind("\\_SB_.LNK", 0) == 0 || p.rfind("\\_SB_.GSI", 0) == 0) << p;
    }
    ACPI_FREE(buf.pointer);
}

// HPET._STA reads the timer's id and period registers through a
// SystemMemory region at 0xFED00000.
TEST(AmlFixtures, HpetStatusFromItsRegisters)
{
    for (const char *name : {"pc-dsdt.aml", "q35-dsdt.aml"}) {
        SCOPED_TRACE(name);
        Namespace ns(acpi_testdata(name));
        ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
        struct {
            u32 vend, period;
            u64 sta;
        } cases[] = {
            {0x8086A201, 10000000, 0x0F},
            {0x0000A201, 10000000, 0},   // no vendor
            {0xFFFFA201, 10000000, 0},   // nothing there
            {0x8086A201, 0, 0},          // no period
            {0x8086A201, 100000001, 0},  // period too long
        };
        // All cases run against one loaded table, so _STA has to read the registers again on each
        // evaluation. The vendor is the upper half of the first register, and the cases show a
        // period of 10000000 accepted while 0 and 100000001 are refused.
        for (const auto &c : cases) {
            mem32[0xFED00000] = c.vend;
            mem32[0xFED00004] = c.period;
            // Four of the five cases expect 0, so the start value has to be something else.
            u64 v = 0xEE;
            ASSERT_EQ(eval_int("\\_SB.HPET._STA", &v), (acpi_status)AE_OK);
            EXPECT_EQ(v, c.sta) << std::hex << c.vend << " " << std::dec << c.period;
        }
    }
}

// A processor's _STA selects it in the CPU hotplug block (CSEL, a dword at
// the block's base) under the block's mutex and reads its enabled bit.
TEST(AmlFixtures, ProcessorStatusThroughTheHotplugBlock)
{
    // The number of processors decides both which objects have to exist and which one must not:
    // with 4, C000 to C003 are evaluated and C004 has to be missing.
    struct {
        const char *name;
        u32 base;
        u32 cpus;
    } machines[] = {{"pc-dsdt.aml", 0xAF00, 1}, {"pc-smp4-dsdt.aml", 0xAF00, 4},
                    {"q35-dsdt.aml", 0x0CD8, 1}, {"q35-smp4-dsdt.aml", 0x0CD8, 4}};
    for (const auto &m : machines) {
        SCOPED_TRACE(m.name);
        Namespace ns(acpi_testdata(m.name));
        ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
        for (u32 cpu = 0; cpu < m.cpus; cpu++) {
            char path[32];
            // The processor's number is written as three upper-case hexadecimal digits, so number
            // 3 becomes C003.
            snprintf(path, sizeof(path), "\\_SB.CPUS.C%03X._STA", cpu);
            for (u32 enabled = 0; enabled < 2; enabled++) {
                // Sets a single byte of the block, four bytes past the selector; bit 0 is the
                // enabled bit. The same value is served whatever processor is selected, so the
                // selection is checked through the write log below.
                ports[m.base + 4] = enabled;
                // Cleared for each evaluation so that entry 0 below is the first write of this
                // one.
                port_writes.clear();
                u64 v = 0xEE;
                ASSERT_EQ(eval_int(path, &v), (acpi_status)AE_OK) << path;
                EXPECT_EQ(v, enabled ? 0x0Fu : 0u);
                // Fatal, because the next lines read entry 0. That first write has to be the
                // selector at the base of the block, holding the processor's number.
                ASSERT_FALSE(port_writes.empty());
                EXPECT_EQ(port_writes[0].first, m.base);
                EXPECT_EQ(port_writes[0].second, cpu);
            }
        }
        acpi_handle h;
        char extra[32];
        snprintf(extra, sizeof(extra), "\\_SB.CPUS.C%03X", m.cpus);
        EXPECT_EQ(acpi_get_handle(nullptr, extra, &h), (acpi_status)AE_NOT_FOUND);
    }
}

// Builds an integer argument by value, with the type tag that tells the interpreter which member
// of the union to read.
union acpi_object int_arg(u64 v)
{
    union acpi_object o;
    o.integer.type = ACPI_TYPE_INTEGER;
    o.integer.value = v;
    return o;
}

// q35's host bridge _OSC: the PCI Express UUID, revision 1; the control
// word is masked to bits 1-4 and a masked request sets bit 4 in word 1.
TEST(AmlFixtures, Q35HostBridgeOsc)
{
    Namespace ns(acpi_testdata("q35-dsdt.aml"));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    static const u8 pcie_uuid[16] = {0x5b, 0x4d, 0xdb, 0x33, 0xf7, 0x1f, 0x1c, 0x40,
                                     0x96, 0x57, 0x74, 0x41, 0xc0, 0x3d, 0xd7, 0x66};
    // In the first case the request 0x1F loses bit 0 and becomes 0x1E; because something was
    // masked, 0x10 is added to the 1 already in word 1, giving 0x11. The request 0x1E passes
    // unchanged. An unknown revision gives 0x08 in word 1 and an unknown UUID 0x04, and with the
    // UUID the control word comes back unmasked as 0x1F.
    struct {
        u8 uuid_byte0;
        u64 rev;
        u32 in[3];
        u32 out[3];
    } cases[] = {
        {0x5b, 1, {1, 0x1F, 0x1F}, {0x11, 0x1F, 0x1E}},
        {0x5b, 1, {0, 0, 0x1E}, {0, 0, 0x1E}},
        {0x5b, 2, {0, 0, 0x1E}, {0x08, 0, 0x1E}},
        {0x5c, 1, {0, 0, 0x1F}, {0x04, 0, 0x1F}},  // unknown UUID
    };
    for (const auto &c : cases) {
        u8 uuid[16];
        memcpy(uuid, pcie_uuid, 16);
        // Changing one byte is enough to make the UUID unknown; for the other cases this writes
        // back the same value.
        uuid[0] = c.uuid_byte0;
        u32 caps[3] = {c.in[0], c.in[1], c.in[2]};
        union acpi_object args[4];
        args[0].buffer.type = ACPI_TYPE_BUFFER;
        args[0].buffer.length = 16;
        args[0].buffer.pointer = uuid;
        args[1] = int_arg(c.rev);
        // The third argument counts dwords, so 3 here goes with the length of 12 bytes in the
        // fourth.
        args[2] = int_arg(3);
        args[3].buffer.type = ACPI_TYPE_BUFFER;
        args[3].buffer.length = 12;
        args[3].buffer.pointer = (u8 *)caps;
        struct acpi_object_list list = {4, args};
        struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
        ASSERT_EQ(acpi_evaluate_object(handle("\\_SB.PCI0"), "_OSC", &list, &buf), (acpi_status)AE_OK);
        auto *o = (union acpi_object *)buf.pointer;
        ASSERT_EQ(o->type, (u32)ACPI_TYPE_BUFFER);
        ASSERT_EQ(o->buffer.length, 12u);
        u32 out[3];
        // Copied into an array of words, so nothing depends on how the byte buffer is aligned.
        memcpy(out, o->buffer.pointer, 12);
        EXPECT_EQ(out[0], c.out[0]);
        EXPECT_EQ(out[1], c.out[1]);
        EXPECT_EQ(out[2], c.out[2]);
        // The caller's buffer is the method's argument, not the result.
        EXPECT_EQ(caps[0], c.in[0]);
        ACPI_FREE(buf.pointer);
    }
    // The method belongs to the host bridge alone in this table; there is none for the whole
    // platform.
    acpi_handle h;
    EXPECT_EQ(acpi_get_handle(nullptr, "\\_SB._OSC", &h), (acpi_status)AE_NOT_FOUND);
}

// Every device's _STA, where it has one, evaluates to an integer.
acpi_status sta_cb(acpi_handle h, u32, void *ctx, void **)
{
    acpi_handle m;
    // An object without _STA is skipped, and AE_OK keeps the walk going.
    if (acpi_get_handle(h, "_STA", &m))
        return AE_OK;
    u64 v;
    EXPECT_EQ(eval_int("_STA", &v, h), (acpi_status)AE_OK) << path_of(h);
    (*(int *)ctx)++;
    // AE_OK is returned even after a failed evaluation, so one bad object does not hide the ones
    // behind it.
    return AE_OK;
}

TEST(AmlFixtures, EveryStatusEvaluates)
{
    for (const char *name : fixtures) {
        SCOPED_TRACE(name);
        Namespace ns(acpi_testdata(name));
        ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
        int count = 0;
        ASSERT_EQ(acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, sta_cb,
                                      nullptr, &count, nullptr),
                  (acpi_status)AE_OK);
        // A lower bound on the objects evaluated, so that a walk that finds little or nothing
        // cannot pass.
        EXPECT_GE(count, 8);
    }
}

// Hostile byte code ----------------------------------------------------------

std::vector<u8> method(const char *name, u8 flags, const std::vector<u8> &body)
{
    std::vector<u8> m;
    u32 len = (u32)(4 + 1 + body.size());
    m.push_back(0x14);
    if (len + 1 < 0x40) {
        m.push_back((u8)(len + 1));
    } else {
        // The length now includes its own two bytes; the low 4 bits go in the first byte and the
        // rest in the second. nested_adds(40) has a 122-byte body, so 4 + 1 + 122 + 2 = 129 = 0x81
        // is written as 0x41, 0x08.
        len += 2;
        m.push_back((u8)(0x40 | (len & 0x0F)));
        m.push_back((u8)(len >> 4));
    }
    m.insert(m.end(), name, name + 4);
    m.push_back(flags);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Builds a Return of Add terms nested in their first operand. The opcodes all come first, then the
// innermost operand, then a second operand and an empty target for each level. Depth 2 gives A4 72
// 72 01 01 00 01 00. The parser thus has to go down every level before it can finish one.
std::vector<u8> nested_adds(int depth)
{
    std::vector<u8> b = {0xA4};
    for (int i = 0; i < depth; i++)
        b.push_back(0x72);
    b.push_back(0x01);
    for (int i = 0; i < depth; i++) {
        b.push_back(0x01);
        b.push_back(0x00);
    }
    return b;
}

// Each case puts a faulty body in M000, the name the recursion case calls, and expects an exact
// status. The interpreter has to stop by itself in every case, including the endless ones.
TEST(AmlHostile, BadByteCodeStopsWithAStatus)
{
    struct {
        const char *what;
        std::vector<u8> body;
        acpi_status status;
    } cases[] = {
        {"While (One) {}", {0xA2, 0x02, 0x01}, AE_AML_INFINITE_LOOP},
        {"endless recursion", {0x4D, 0x30, 0x30, 0x30}, AE_AML_METHOD_LIMIT},
        {"Divide by zero", {0x78, 0x01, 0x00, 0x60, 0x61}, AE_AML_DIVIDE_BY_ZERO},
        {"Mod by zero", {0x85, 0x01, 0x00, 0x60}, AE_AML_DIVIDE_BY_ZERO},
        {"Index past a buffer", {0x70, 0x88, 0x11, 0x05, 0x0A, 0x02, 0x01, 0x02, 0x0A, 0x05, 0x00, 0x60},
         AE_AML_BUFFER_LIMIT},
        {"Index past a package", {0x70, 0x88, 0x12, 0x04, 0x02, 0x01, 0x01, 0x0A, 0x02, 0x00, 0x60},
         AE_AML_PACKAGE_LIMIT},
        {"Index past a string", {0x70, 0x88, 0x0D, 'a', 0x00, 0x01, 0x00, 0x60}, AE_AML_STRING_LIMIT},
        {"CreateDWordField past a buffer", {0x8A, 0x11, 0x03, 0x0A, 0x02, 0x0A, 0x00, 'F', 'L', 'D', '0'},
         AE_AML_BUFFER_LIMIT},
        {"Store into One", {0x70, 0x0A, 0x05, 0x01}, AE_AML_OPERAND_TYPE},
        {"Store into a byte constant", {0x70, 0x01, 0x0A, 0x05}, AE_AML_OPERAND_TYPE},
        {"Return a missing name", {0xA4, 'N', 'O', 'P', 'E'}, AE_NOT_FOUND},
        {"Notify a missing device", {0x86, 'N', 'O', 'P', 'E', 0x01}, AE_NOT_FOUND},
        {"Uninitialised local", {0xA4, 0x60}, AE_AML_UNINITIALIZED_LOCAL},
        {"Uninitialised argument", {0xA4, 0x69}, AE_AML_UNINITIALIZED_ARG},
        {"Release without Acquire", {0x5B, 0x27, 'M', 'T', 'X', '0'}, AE_AML_MUTEX_NOT_ACQUIRED},
        {"truncated operand", {0x70, 0x0B, 0x01}, AE_AML_NO_OPERAND},
        {"unknown opcode", {0x02}, AE_AML_BAD_OPCODE},
        {"package length past the method", {0xA0, 0x3F, 0x01}, AE_AML_NO_OPERAND},
        {"Break outside While", {0xA5}, AE_AML_NO_WHILE},
        {"nesting too deep", nested_adds(40), AE_STACK_OVERFLOW},
        {"Load", {0x5B, 0x20, 0x60, 0x61}, AE_SUPPORT},
        // Two nested loops of 0xFFFF each: within the iteration limit of
        // each loop, but not within the evaluation's budget.
        {"nested long loops",
         {0x70, 0x00, 0x60, 0xA2, 0x14, 0x95, 0x60, 0x0B, 0xFF, 0xFF, 0x75, 0x60, 0x70, 0x00, 0x61,
          0xA2, 0x08, 0x95, 0x61, 0x0B, 0xFF, 0xFF, 0x75, 0x61},
         AE_AML_INFINITE_LOOP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every table starts with the mutex MTX0, which the Release case needs: the name has to
        // resolve for the missing Acquire to be the fault found.
        std::vector<u8> aml = {0x5B, 0x01, 'M', 'T', 'X', '0', 0x00};
        std::vector<u8> m = method("M000", 0, c.body);
        aml.insert(aml.end(), m.begin(), m.end());
        Namespace ns(acpi_ssdt(aml));
        // Loading has to succeed even with a faulty body, since the bytes of a method are run when
        // it is evaluated and not when it is declared.
        ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
        struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
        // The second evaluation, which turns the status into readable text, happens only when the
        // comparison fails, because gtest evaluates the streamed message on failure alone.
        EXPECT_EQ(acpi_evaluate_object(nullptr, "\\M000", nullptr, &buf), c.status)
            << acpi_format_exception(acpi_evaluate_object(nullptr, "\\M000", nullptr, &buf));
        // The namespace still answers afterwards.
        acpi_handle h;
        EXPECT_EQ(acpi_get_handle(nullptr, "\\M000", &h), (acpi_status)AE_OK);
    }
}

// A table that is cut off or names garbage loads what comes before the
// fault and reports the rest; nothing reads past its end.
TEST(AmlHostile, BrokenTablesLoadTheirGoodPart)
{
    // Declares AAAA with the value 7 ahead of every broken tail; finding it afterwards shows that
    // the good part was kept.
    std::vector<u8> good = {0x08, 'A', 'A', 'A', 'A', 0x0A, 0x07};
    struct {
        const char *what;
        std::vector<u8> tail;
    } cases[] = {
        {"Scope longer than the table", {0x10, 0x3F, '_', 'S', 'B', '_'}},
        {"Name cut off", {0x08, 'B', 'B'}},
        {"lower-case name", {0x08, 'b', 'b', 'b', 'b', 0x00}},
        {"Device in a missing scope", {0x5B, 0x82, 0x0A, 0x2E, 'X', 'X', 'X', 'X', 'Y', 'Y', 'Y', 'Y'}},
        {"Field of a missing region", {0x5B, 0x81, 0x0B, 'R', 'E', 'G', '0', 0x01, 'F', 'L', 'D', '0', 0x08}},
        {"duplicate name", {0x08, 'A', 'A', 'A', 'A', 0x00}},
        {"package count past its body", {0x08, 'P', 'K', 'G', '0', 0x12, 0x02, 0xFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> aml = good;
        aml.insert(aml.end(), c.tail.begin(), c.tail.end());
        Namespace ns(acpi_ssdt(aml));
        // The status is deliberately not compared; the claim tested is about what remains usable
        // afterwards.
        ns.load();
        u64 v = 0;
        EXPECT_EQ(eval_int("\\AAAA", &v), (acpi_status)AE_OK);
        // In the duplicate case the tail declares AAAA again with 0, so 7 also shows that the
        // first declaration wins.
        EXPECT_EQ(v, 7u);
    }
}

// Integers are 32 bits wide in a revision-1 table, 64 in a later one.
TEST(AmlSemantics, IntegerWidthFollowsTheTableRevision)
{
    // Method(M000) { Return(LEqual(Add(0xFFFFFFFF, One), Zero)) }: the sum
    // wraps to zero only in 32 bits.
    std::vector<u8> aml = method("M000", 0, {0xA4, 0x93, 0x72, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00});
    // In revision 1 the sum is 0, the comparison is true and true is all ones in 32 bits,
    // 0xFFFFFFFF. In revision 2 the sum is 0x100000000, so the comparison gives 0.
    for (u8 rev : {1, 2}) {
        Namespace ns(acpi_ssdt(aml, rev));
        ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
        u64 v;
        ASSERT_EQ(eval_int("\\M000", &v), (acpi_status)AE_OK);
        EXPECT_EQ(v, rev == 1 ? 0xFFFFFFFFull : 0u);
        // A caller that does not want the result may pass no buffer at all.
        ASSERT_EQ(acpi_evaluate_object(nullptr, "\\M000", nullptr, nullptr), (acpi_status)AE_OK);
    }
    // Method(M001) { Return(Ones) }
    aml = method("M001", 0, {0xA4, 0xFF});
    for (u8 rev : {1, 2}) {
        Namespace ns(acpi_ssdt(aml, rev));
        ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
        u64 v;
        ASSERT_EQ(eval_int("\\M001", &v), (acpi_status)AE_OK);
        // The Ones constant follows the same width rule as arithmetic does.
        EXPECT_EQ(v, rev == 1 ? 0xFFFFFFFFull : ~0ull);
    }
}

// A power resource and a processor evaluated from outside give their
// declarations; a package naming the resource refers to it.
TEST(AmlSemantics, PowerResourceAndProcessorGiveTheirDeclarations)
{
    // PowerResource(PRA_, 3, 0x0102) { Method(_STA) { Return(One) } }
    // Processor(CPU0, 5, 0x00000810, 6) {}
    // Device(DEV0) { Name(_PR0, Package(1) { PRA_ }) }
    std::vector<u8> aml = {0x5B, 0x84, 0x11, 'P', 'R', 'A', '_', 0x03, 0x02, 0x01,
                           0x14, 0x08, '_', 'S', 'T', 'A', 0x00, 0xA4, 0x01,
                           0x5B, 0x83, 0x0B, 'C', 'P', 'U', '0', 0x05, 0x10, 0x08, 0x00, 0x00, 0x06,
                           0x5B, 0x82, 0x11, 'D', 'E', 'V', '0',
                           0x08, '_', 'P', 'R', '0', 0x12, 0x06, 0x01, 'P', 'R', 'A', '_'};
    Namespace ns(acpi_ssdt(aml));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    acpi_object_type type;
    ASSERT_EQ(acpi_get_type(handle("\\PRA_"), &type), (acpi_status)AE_OK);
    EXPECT_EQ(type, (acpi_object_type)ACPI_TYPE_POWER);
    // The caller's one object is room enough.
    union acpi_object o;
    // The caller supplies the storage here, exactly one object in size, so there is nothing to
    // free afterwards.
    struct acpi_buffer b = {sizeof(o), &o};
    // With a null path the handle itself is evaluated.
    ASSERT_EQ(acpi_evaluate_object(handle("\\PRA_"), nullptr, nullptr, &b), (acpi_status)AE_OK);
    EXPECT_EQ(o.type, (acpi_object_type)ACPI_TYPE_POWER);
    EXPECT_EQ(o.power_resource.system_level, 3u);
    EXPECT_EQ(o.power_resource.resource_order, 0x0102u);
    // The buffer is set up again before reuse, since its length is an output as well as an input.
    b = {sizeof(o), &o};
    ASSERT_EQ(acpi_evaluate_object(handle("\\CPU0"), nullptr, nullptr, &b), (acpi_status)AE_OK);
    EXPECT_EQ(o.type, (acpi_object_type)ACPI_TYPE_PROCESSOR);
    EXPECT_EQ(o.processor.proc_id, 5u);
    // Multi-byte fields are little-endian in the table: 10 08 00 00 is 0x810, just as 02 01 is the
    // order 0x0102 above.
    EXPECT_EQ(o.processor.pblk_address, 0x810u);
    EXPECT_EQ(o.processor.pblk_length, 6u);
    u64 v = 0;
    ASSERT_EQ(eval_int("\\PRA_._STA", &v), (acpi_status)AE_OK);
    EXPECT_EQ(v, 1u);
    struct acpi_buffer pb = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_evaluate_object(nullptr, "\\DEV0._PR0", nullptr, &pb), (acpi_status)AE_OK);
    auto *p = (union acpi_object *)pb.pointer;
    ASSERT_EQ(p->type, (acpi_object_type)ACPI_TYPE_PACKAGE);
    ASSERT_EQ(p->package.count, 1u);
    const union acpi_object &e = p->package.elements[0];
    ASSERT_EQ(e.type, (acpi_object_type)ACPI_TYPE_LOCAL_REFERENCE);
    // The element has to lead to the very same namespace node that a lookup by path finds, and it
    // carries that node's type along.
    EXPECT_EQ(e.reference.handle, handle("\\PRA_"));
    EXPECT_EQ(e.reference.actual_type, (acpi_object_type)ACPI_TYPE_POWER);
    ACPI_FREE(pb.pointer);
}

// Notify queues the call: handlers run from the deferred work, the
// global one first; a value of 0x80 and up goes to device handlers.
void record_notify(acpi_handle h, u32 value, void *ctx)
{
    notified.push_back({h, value | (u32)(uintptr_t)ctx});
}

TEST(AmlSemantics, NotifyIsQueuedToHandlers)
{
    // Device(DEV0) {} Method(M000) { Notify(DEV0, 1) Notify(DEV0, 0x80) }
    std::vector<u8> aml = {0x5B, 0x82, 0x05, 'D', 'E', 'V', '0'};
    std::vector<u8> m = method("M000", 0, {0x86, 'D', 'E', 'V', '0', 0x01, 0x86, 'D', 'E', 'V', '0', 0x0A, 0x80});
    aml.insert(aml.end(), m.begin(), m.end());
    Namespace ns(acpi_ssdt(aml));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    acpi_handle dev = handle("\\DEV0");
    ASSERT_EQ(acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY, record_notify,
                                          (void *)(uintptr_t)0x1000),
              (acpi_status)AE_OK);
    ASSERT_EQ(acpi_install_notify_handler(dev, ACPI_DEVICE_NOTIFY, record_notify, (void *)(uintptr_t)0x2000),
              (acpi_status)AE_OK);
    // The same function for the same object and kind is refused even though the context differs.
    EXPECT_EQ(acpi_install_notify_handler(dev, ACPI_DEVICE_NOTIFY, record_notify, nullptr),
              (acpi_status)AE_ALREADY_EXISTS);
    ASSERT_EQ(acpi_evaluate_object(nullptr, "\\M000", nullptr, nullptr), (acpi_status)AE_OK);
    // Evaluating the method only queues the work; no handler may have run by now.
    EXPECT_TRUE(notified.empty());
    ASSERT_EQ(queued.size(), 2u);
    // Plays the part of the deferred worker and runs the calls in the order they were queued.
    for (auto &q : queued)
        q.first(q.second);
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_EQ(notified[0].first, dev);
    // Value 1 went to the global handler (0x1000) and 0x80 to the device's own (0x2000), each to
    // one handler only.
    EXPECT_EQ(notified[0].second, 0x1001u);
    EXPECT_EQ(notified[1].second, 0x2080u);
    EXPECT_EQ(acpi_remove_notify_handler(dev, ACPI_DEVICE_NOTIFY, record_notify), (acpi_status)AE_OK);
    EXPECT_EQ(acpi_remove_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY, record_notify),
              (acpi_status)AE_OK);
}

// Two functions watch one object: both are called for each notification,
// in installation order, and each goes alone. The same function twice is
// refused; a handler that is gone is not called for a notification queued
// after its removal.
void other_notify(acpi_handle h, u32 value, void *ctx)
{
    notified.push_back({h, value | 0x100 | (u32)(uintptr_t)ctx});
}

TEST(AmlSemantics, SeveralNotifyHandlersShareAnObject)
{
    // Device(DEV0) {} Method(M000) { Notify(DEV0, 1) }
    std::vector<u8> aml = {0x5B, 0x82, 0x05, 'D', 'E', 'V', '0'};
    std::vector<u8> m = method("M000", 0, {0x86, 'D', 'E', 'V', '0', 0x01});
    aml.insert(aml.end(), m.begin(), m.end());
    Namespace ns(acpi_ssdt(aml));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    acpi_handle dev = handle("\\DEV0");
    // Empties both lists first, so the counts after each call belong to that one notification. A
    // failed ASSERT inside leaves the lambda only, not the test.
    auto notify_and_run = [&] {
        notified.clear();
        queued.clear();
        ASSERT_EQ(acpi_evaluate_object(nullptr, "\\M000", nullptr, nullptr), (acpi_status)AE_OK);
        for (auto &q : queued)
            q.first(q.second);
    };
    ASSERT_EQ(acpi_install_notify_handler(dev, ACPI_SYSTEM_NOTIFY, record_notify, (void *)(uintptr_t)0x1000),
              (acpi_status)AE_OK);
    // ACPI_ALL_NOTIFY covers system and device notifications in one call, which is why installing
    // other_notify again for the system kind alone is refused just below.
    ASSERT_EQ(acpi_install_notify_handler(dev, ACPI_ALL_NOTIFY, other_notify, (void *)(uintptr_t)0x2000),
              (acpi_status)AE_OK);
    EXPECT_EQ(acpi_install_notify_handler(dev, ACPI_SYSTEM_NOTIFY, other_notify, nullptr),
              (acpi_status)AE_ALREADY_EXISTS);
    notify_and_run();
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_EQ(notified[0].second, 0x1001u);
    EXPECT_EQ(notified[1].second, 0x2101u);

    // The first one goes; the second stays and is still called.
    EXPECT_EQ(acpi_remove_notify_handler(dev, ACPI_SYSTEM_NOTIFY, record_notify), (acpi_status)AE_OK);
    // The first removal took effect, so removing the same handler again finds nothing and is an
    // error.
    EXPECT_EQ(acpi_remove_notify_handler(dev, ACPI_SYSTEM_NOTIFY, record_notify),
              (acpi_status)AE_BAD_PARAMETER);
    notify_and_run();
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].second, 0x2101u);

    // Back in, now after the other; the other goes alone from both kinds.
    ASSERT_EQ(acpi_install_notify_handler(dev, ACPI_SYSTEM_NOTIFY, record_notify, (void *)(uintptr_t)0x3000),
              (acpi_status)AE_OK);
    // A handler that comes back joins the end of the order: the context 0x3000 now appears second,
    // after other_notify.
    notify_and_run();
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_EQ(notified[0].second, 0x2101u);
    EXPECT_EQ(notified[1].second, 0x3001u);
    EXPECT_EQ(acpi_remove_notify_handler(dev, ACPI_ALL_NOTIFY, other_notify), (acpi_status)AE_OK);
    notify_and_run();
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].second, 0x3001u);
    EXPECT_EQ(acpi_remove_notify_handler(dev, ACPI_SYSTEM_NOTIFY, record_notify), (acpi_status)AE_OK);
    // None left: the notification is not queued.
    notify_and_run();
    // An empty queue is a stronger claim than no calls: with nobody to tell, no work is scheduled
    // at all.
    EXPECT_TRUE(queued.empty());
    EXPECT_TRUE(notified.empty());
}

// _OSI answers from the interface list and its handler.
TEST(AmlSemantics, OsiAnswersFromTheList)
{
    // Method(M000, 1) { Return(\_OSI(Arg0)) }
    std::vector<u8> aml = method("M000", 1, {0xA4, 0x5C, '_', 'O', 'S', 'I', 0x68});
    Namespace ns(acpi_ssdt(aml));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    // Passes the string to M000 and returns its answer: all ones for a known interface and 0 for
    // any other. The expected ~0ull is 64 bits wide, so it also depends on the table being of a
    // revision later than 1. The string is only pointed to, so it has to live through the call.
    auto ask = [](const char *s) {
        union acpi_object a;
        a.string.type = ACPI_TYPE_STRING;
        a.string.length = (u32)strlen(s);
        a.string.pointer = (char *)s;
        struct acpi_object_list l = {1, &a};
        struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
        EXPECT_EQ(acpi_evaluate_object(nullptr, "\\M000", &l, &b), (acpi_status)AE_OK);
        u64 v = ((union acpi_object *)b.pointer)->integer.value;
        ACPI_FREE(b.pointer);
        return v;
    };
    // Known without having been installed here, unlike the name added and removed below.
    EXPECT_EQ(ask("Module Device"), ~0ull);
    EXPECT_EQ(ask("Nothing Of The Sort"), 0u);
    EXPECT_EQ(acpi_install_interface("Tovra"), (acpi_status)AE_OK);
    EXPECT_EQ(ask("Tovra"), ~0ull);
    EXPECT_EQ(acpi_remove_interface("Tovra"), (acpi_status)AE_OK);
    EXPECT_EQ(ask("Tovra"), 0u);
}

// The walk visits in creation order, skips below AE_CTRL_DEPTH and stops
// at the depth given.
acpi_status walk_rec(acpi_handle h, u32 level, void *ctx, void **)
{
    auto *v = (std::vector<std::string> *)ctx;
    // Four characters of a name segment and the terminating zero.
    char name[5];
    struct acpi_buffer b = {sizeof(name), name};
    acpi_get_name(h, ACPI_SINGLE_NAME, &b);
    v->push_back(std::string(name) + ":" + std::to_string(level));
    return std::string(name) == "SKIP" ? AE_CTRL_DEPTH : AE_OK;
}

TEST(AmlSemantics, WalkOrderAndDepth)
{
    // Device(A000){ Device(B000){ Device(C000){} } } Device(SKIP){ Device(D000){} }
    std::vector<u8> aml = {0x5B, 0x82, 0x13, 'A', '0', '0', '0', 0x5B, 0x82, 0x0C, 'B', '0', '0', '0',
                           0x5B, 0x82, 0x05, 'C', '0', '0', '0', 0x5B, 0x82, 0x0C, 'S', 'K', 'I', 'P',
                           0x5B, 0x82, 0x05, 'D', '0', '0', '0'};
    Namespace ns(acpi_ssdt(aml));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    std::vector<std::string> v;
    ASSERT_EQ(acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, walk_rec, nullptr,
                                  &v, nullptr),
              (acpi_status)AE_OK);
    // _SB_ comes first although this table does not declare it, so it exists before the table is
    // loaded. D000 is missing because it lies below SKIP.
    EXPECT_EQ(v, (std::vector<std::string>{"_SB_:1", "A000:1", "B000:2", "C000:3", "SKIP:1"}));
    v.clear();
    // The starting object is not visited itself and levels count from it, so B000 is now at level
    // 1; the depth limit of 1 leaves out C000.
    ASSERT_EQ(acpi_walk_namespace(ACPI_TYPE_DEVICE, handle("\\A000"), 1, walk_rec, nullptr, &v, nullptr),
              (acpi_status)AE_OK);
    EXPECT_EQ(v, (std::vector<std::string>{"B000:1"}));
}

// The bus core's helpers over the q35 table.
TEST(AcpiUtils, HelpersOverQ35)
{
    Namespace ns(acpi_testdata("q35-dsdt.aml"));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    acpi_handle pci0 = handle("\\_SB.PCI0");
    unsigned long long v = 0;
    // No _STA: present, enabled, shown, functioning.
    EXPECT_EQ(acpi_bus_get_status_handle(pci0, &v), (acpi_status)AE_OK);
    EXPECT_EQ(v, 0x0Fu);
    // The object exists but is a package, which is told apart from a missing name (AE_NOT_FOUND)
    // and from a missing result pointer (AE_BAD_PARAMETER).
    EXPECT_EQ(acpi_evaluate_integer(pci0, "_PRT", nullptr, &v), (acpi_status)AE_BAD_DATA);
    EXPECT_EQ(acpi_evaluate_integer(pci0, "_UID", nullptr, nullptr), (acpi_status)AE_BAD_PARAMETER);
    EXPECT_EQ(acpi_evaluate_integer(pci0, "_XYZ", nullptr, &v), (acpi_status)AE_NOT_FOUND);
    EXPECT_TRUE(acpi_has_method(pci0, "_OSC"));
    EXPECT_FALSE(acpi_has_method(pci0, "_DSM"));

    u8 uuid[16];
    // The first three groups of the text are stored with their bytes reversed, 33DB4D5B as 5b 4d
    // db 33, and the last two in the order they are written.
    ASSERT_EQ(acpi_str_to_uuid("33DB4D5B-1FF7-401C-9657-7441C03DD766", uuid), (acpi_status)AE_OK);
    const u8 want[16] = {0x5b, 0x4d, 0xdb, 0x33, 0xf7, 0x1f, 0x1c, 0x40,
                         0x96, 0x57, 0x74, 0x41, 0xc0, 0x3d, 0xd7, 0x66};
    EXPECT_EQ(memcmp(uuid, want, 16), 0);
    // One digit short, and then a wrong separator: both the length and the places of the dashes
    // are checked.
    EXPECT_EQ(acpi_str_to_uuid("33DB4D5B-1FF7-401C-9657-7441C03DD76", uuid), (acpi_status)AE_BAD_PARAMETER);
    EXPECT_EQ(acpi_str_to_uuid("33DB4D5B+1FF7-401C-9657-7441C03DD766", uuid), (acpi_status)AE_BAD_PARAMETER);

    // The firmware masks the control word to 0x1E: a query still gets the
    // words back, a request gets AE_SUPPORT.
    char uuid_str[] = "33DB4D5B-1FF7-401C-9657-7441C03DD766";
    // The array is shared with the context by pointer, so changing caps later changes the next
    // request without building a new context.
    u32 caps[3] = {OSC_QUERY_ENABLE, 0x1F, 0x1F};
    struct acpi_osc_context ctx = {uuid_str, 1, {sizeof(caps), caps}, {0, nullptr}};
    ASSERT_EQ(acpi_run_osc(pci0, &ctx), (acpi_status)AE_OK);
    ASSERT_EQ(ctx.ret.length, 12u);
    EXPECT_EQ(((u32 *)ctx.ret.pointer)[2], 0x1Eu);
    // A successful run leaves an allocated result that the caller has to free with kfree.
    kfree(ctx.ret.pointer);
    // Without the query flag the same request becomes a real one, and losing bit 0 of the control
    // word now counts as a failure.
    caps[0] = 0;
    EXPECT_EQ(acpi_run_osc(pci0, &ctx), (acpi_status)AE_SUPPORT);
    // A failed run leaves no result to free; this also shows that the pointer freed above has been
    // replaced.
    EXPECT_EQ(ctx.ret.pointer, nullptr);
    // 0x1E lies wholly within the mask, so nothing is taken away and the request is granted.
    caps[2] = 0x1E;
    EXPECT_EQ(acpi_run_osc(pci0, &ctx), (acpi_status)AE_OK);
    kfree(ctx.ret.pointer);
    // A revision the firmware does not know.
    ctx.rev = 2;
    EXPECT_EQ(acpi_run_osc(pci0, &ctx), (acpi_status)AE_ERROR);
    // The result must be as long as the request.
    ctx.rev = 1;
    ctx.cap.length = 8;
    // Any failure will do here; the test does not fix which status a short request gets.
    EXPECT_NE(acpi_run_osc(pci0, &ctx), (acpi_status)AE_OK);
    EXPECT_EQ(acpi_run_osc(pci0, nullptr), (acpi_status)AE_ERROR);
}

TEST(AcpiUtils, ReferenceLists)
{
    // Device(D000){} Method(REF1){ Return(Package(1){D000}) }
    // Method(REF0){ Return(Package(0){}) } Method(REFB){ Return(Package(11){D000,...}) }
    // Method(REFI){ Return(Package(1){One}) } Method(REFX){ Return(Package(1){NOPE}) }
    std::vector<u8> aml = {0x5B, 0x82, 0x05, 'D', '0', '0', '0'};
    // Appends one method without arguments to the table under construction, so the order of the
    // calls is the order in the table.
    auto add = [&](const char *name, std::vector<u8> body) {
        std::vector<u8> m = method(name, 0, body);
        aml.insert(aml.end(), m.begin(), m.end());
    };
    add("REF1", {0xA4, 0x12, 0x06, 0x01, 'D', '0', '0', '0'});
    add("REF0", {0xA4, 0x12, 0x02, 0x00});
    // The package length 0x2E is 46: itself, the count byte and 11 names of 4 bytes, 1 + 1 + 44.
    std::vector<u8> big = {0xA4, 0x12, 0x2E, 0x0B};
    for (int i = 0; i < 11; i++)
        big.insert(big.end(), {'D', '0', '0', '0'});
    add("REFB", big);
    add("REFI", {0xA4, 0x12, 0x03, 0x01, 0x01});
    add("REFX", {0xA4, 0x12, 0x06, 0x01, 'N', 'O', 'P', 'E'});
    Namespace ns(acpi_ssdt(aml));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    struct acpi_handle_list list;
    ASSERT_EQ(acpi_evaluate_reference(nullptr, "\\REF1", nullptr, &list), (acpi_status)AE_OK);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.handles[0], handle("\\D000"));
    EXPECT_EQ(acpi_evaluate_reference(nullptr, "\\REF0", nullptr, &list), (acpi_status)AE_BAD_DATA);
    // Eleven references are more than the list accepts. The list held one handle after REF1, so
    // the count of 0 shows that a failure does not leave old or partial entries behind.
    EXPECT_EQ(acpi_evaluate_reference(nullptr, "\\REFB", nullptr, &list), (acpi_status)AE_NO_MEMORY);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(acpi_evaluate_reference(nullptr, "\\REFI", nullptr, &list), (acpi_status)AE_BAD_DATA);
    // The method itself can return a package with an unresolved name; the fault shows up when the
    // helper finds no handle in the element.
    EXPECT_EQ(acpi_evaluate_reference(nullptr, "\\REFX", nullptr, &list), (acpi_status)AE_NULL_ENTRY);
    EXPECT_EQ(acpi_evaluate_reference(nullptr, "\\REF1", nullptr, nullptr), (acpi_status)AE_BAD_PARAMETER);
}

// q35's hot-plug blocks are SystemIO regions: 0x0CC0 (8 bytes), 0x0CC8 (4),
// 0x0CD0 (8), 0x0CD8 (12); 0x0CCC-0x0CCF and 0x0CE4 are free. A driver
// claiming ports in a region is refused when resources are enforced,
// allowed when lax or unchecked.
TEST(AcpiUtils, ResourceConflictsWithRegions)
{
    Namespace ns(acpi_testdata("q35-dsdt.aml"));
    ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
    // The setting is global, so it is put back at the end. Only EXPECT is used in between, because
    // a fatal assertion would return before the restore.
    int saved = acpi_enforce_resources;
    struct {
        int enforce;
        resource_size_t start, n;
        int result;
    } cases[] = {
        {2, 0x0CE0, 4, -EBUSY}, {2, 0x0CCC, 4, 0}, {2, 0x0CE4, 1, 0},
        {1, 0x0CE0, 4, 0}, {0, 0x0CE0, 4, 0}, {2, 0x0CCC, 5, -EBUSY},
    };
    // The region at 0x0CD8 is 12 ports long and ends at 0x0CE3, so 0x0CE0 conflicts and 0x0CE4
    // does not. Four ports from 0x0CCC just fit the gap, while five reach 0x0CD0 and the next
    // region. The setting 2 enforces, 1 is lax and 0 does no check.
    for (const auto &c : cases) {
        acpi_enforce_resources = c.enforce;
        EXPECT_EQ(acpi_check_region(c.start, c.n, "test"), c.result)
            << c.enforce << " " << std::hex << c.start << "+" << c.n;
    }
    acpi_enforce_resources = 2;
    EXPECT_TRUE(acpi_resources_are_enforced());
    acpi_enforce_resources = saved;
}

}  // namespace

namespace {

// Or(\name, bit, \name)
void or_into(ktest_aml_writer &w, const char *name, u32 bit)
{
    w.put(0x7D);
    w.name(name);
    w.integer(bit);
    w.name(name);
}

// Add(\name, One, \name)
void count_into(ktest_aml_writer &w, const char *name)
{
    w.put(0x72);
    w.name(name);
    w.put(0x01);
    w.name(name);
}

// Device(path) { [Method(_STA) { Return(sta) }] Method(_INI) { Or(\LOG, bit, \LOG) }
// Device(child) { Method(_INI) { Or(\LOG, child_bit, \LOG) } } }
void device_with_child(ktest_aml_writer &w, const char *path, int sta, u32 bit, const char *child,
                       u32 child_bit)
{
    u32 d = w.device(path);
    if (sta >= 0) {
        u32 m = w.method("_STA", 0);
        w.put(0xA4);
        w.integer((u32)sta);
        w.close(m);
    }
    u32 m = w.method("_INI", 0);
    or_into(w, "\\LOG", bit);
    w.close(m);
    u32 c = w.device(child);
    m = w.method("_INI", 0);
    or_into(w, "\\LOG", child_bit);
    w.close(m);
    // Packages are closed from the inside out: the child's before its parent's.
    w.close(c);
    w.close(d);
}

}  // namespace

// The objects brought up after loading: \_SB._INI once, then the _INI of
// present objects; an object neither present nor functioning hides its
// children, one functioning but absent runs only its children's. _REG runs
// once per default space an object's regions use, never for other spaces.
TEST(AmlSemantics, ObjectInitialisationRunsRegAndIni)
{
    std::vector<u8> t(1024);
    ktest_aml_writer w = ktest_aml_begin(t.data(), (u32)t.size());
    w.name_int("\\LOG", 0);
    w.name_int("\\SBCN", 0);
    w.name_int("\\RGCN", 0);
    w.name_int("\\RGSP", 0);
    u32 s = w.scope("\\_SB");
    u32 m = w.method("_INI", 0);
    count_into(w, "\\SBCN");
    w.close(m);
    w.close(s);
    // D1 has no _STA and counts as present, so 0x01 and 0x02 are set. D2 returns 0 and hides its
    // child too. D3 returns 0x08, functioning but not present, so only its child's 0x20 is set.
    // Together that is 0x23.
    device_with_child(w, "\\_SB.D1", -1, 0x01, "C1", 0x02);
    device_with_child(w, "\\_SB.D2", 0x00, 0x04, "C2", 0x08);
    device_with_child(w, "\\_SB.D3", 0x08, 0x10, "C3", 0x20);
    u32 d = w.device("\\_SB.D4");
    // Two memory regions and one port region: _REG has to run once for each space and not for each
    // region, which makes two calls and not three.
    w.byte_region("R0", ACPI_ADR_SPACE_SYSTEM_MEMORY, 0x1000, "F0");
    w.byte_region("R1", ACPI_ADR_SPACE_SYSTEM_MEMORY, 0x2000, "F1");
    w.byte_region("R2", ACPI_ADR_SPACE_SYSTEM_IO, 0x80, "F2");
    w.byte_region("R3", 3, 0x10, "F3");  // embedded controller: no handler yet
    m = w.method("_REG", 2);
    // RGCN counts the calls, and RGSP collects a bit for the space number passed as the first
    // argument. Spaces 0 and 1 give 0x3; a call for space 3 would show up as 0x8.
    count_into(w, "\\RGCN");
    // Or(\RGSP, ShiftLeft(One, Arg0), \RGSP)
    w.put(0x7D);
    w.name("\\RGSP");
    w.bytes(0x79, 0x01, 0x68, 0x00);
    w.name("\\RGSP");
    w.close(m);
    w.close(d);
    ktest_aml_finish(w, "INIT");
    // Checked before the buffer is cut to the bytes written; a table that outgrew its 1024 bytes
    // must not be loaded.
    ASSERT_TRUE(w.fits());
    t.resize(w.n);

    // The two flags are independent: ACPI_NO_DEVICE_INIT drops the _INI methods but still runs
    // _REG, and ACPI_NO_OBJECT_INIT does the reverse.
    struct {
        u32 flags;
        u64 log, sb, reg_calls, reg_spaces;
    } cases[] = {
        {ACPI_FULL_INITIALIZATION, 0x01 | 0x02 | 0x20, 1, 2, 0x3},
        {ACPI_NO_DEVICE_INIT, 0, 0, 2, 0x3},
        {ACPI_NO_OBJECT_INIT, 0x01 | 0x02 | 0x20, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        // The counters live in the loaded table, so each case loads it afresh to start them at 0.
        Namespace ns(t);
        ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
        ASSERT_EQ(acpi_initialize_objects(c.flags), (acpi_status)AE_OK);
        u64 v = ~0ull;
        ASSERT_EQ(eval_int("\\LOG", &v), (acpi_status)AE_OK);
        EXPECT_EQ(v, c.log);
        ASSERT_EQ(eval_int("\\SBCN", &v), (acpi_status)AE_OK);
        EXPECT_EQ(v, c.sb);
        ASSERT_EQ(eval_int("\\RGCN", &v), (acpi_status)AE_OK);
        EXPECT_EQ(v, c.reg_calls);
        ASSERT_EQ(eval_int("\\RGSP", &v), (acpi_status)AE_OK);
        EXPECT_EQ(v, c.reg_spaces);
    }
}

// QEMU's CPU hot-plug block is reset by its _INI: the selector written 0
// before any processor's status is read.
TEST(AmlFixtures, InitialisationResetsTheCpuSelector)
{
    struct {
        const char *name;
        u32 base;
    } machines[] = {{"pc-smp4-dsdt.aml", 0xAF00}, {"q35-smp4-dsdt.aml", 0x0CD8}};
    for (const auto &m : machines) {
        SCOPED_TRACE(m.name);
        Namespace ns(acpi_testdata(m.name));
        ASSERT_EQ(ns.load(), (acpi_status)AE_OK);
        // Without device initialisation no _INI runs, so the empty write log shows that loading
        // and the remaining steps do not touch the block.
        ASSERT_EQ(acpi_initialize_objects(ACPI_NO_DEVICE_INIT), (acpi_status)AE_OK);
        EXPECT_TRUE(port_writes.empty());
        // Leaves processor 3 selected, as earlier use might have done. The second initialisation
        // on the same namespace still has to run the _INI, and its first port write has to be 0 to
        // the selector.
        ports[m.base] = 3;
        ASSERT_EQ(acpi_initialize_objects(ACPI_FULL_INITIALIZATION), (acpi_status)AE_OK);
        ASSERT_FALSE(port_writes.empty());
        EXPECT_EQ(port_writes[0], (std::pair<u64, u32>{m.base, 0}));
    }
}
