// The SMBIOS reader on crafted tables: a well-formed one shaped like QEMU's,
// and copies damaged one way each. Every table the reader maps is handed
// out so that it ends right before an inaccessible page: a read past what
// it was allowed to map faults the test.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <string>
#include <vector>

#include <tovra/dmi.h>
#include <tovra/efi.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include "host_doubles.h"
#include "guarded_copy.h"
#include "host_log.h"

namespace {

// One megabyte of pretend physical memory, enough to hold the table, the EFI-named entry point and
// the searched BIOS area from 0xf0000 up.
constexpr u32 PHYS_SIZE = 0x100000;
constexpr u32 TABLE_PHYS = 0x80000;
// Inside the searched area and on a 16-byte boundary. The "_DMI_" half then lies at 0xf5a10, the
// paragraph at which the search has to stop.
constexpr u32 EP_PHYS = 0xf5a00;

std::vector<u8> phys(PHYS_SIZE);
bool table_unmappable;
int alloc_budget = -1;   // -1: unlimited

// Byte sum modulo 256, the same arithmetic as the reader's checksum. Storing its negative in a
// zeroed checksum byte brings the total to 0.
u8 sum(const u8 *p, unsigned n)
{
    u8 s = 0;
    while (n--)
        s += *p++;
    return s;
}

} // namespace

extern "C" void *host_dmi_map(phys_addr_t addr, unsigned long size)
{
    // Compares size with the room left instead of adding it to addr, so a huge size cannot wrap
    // around and pass.
    if (addr >= PHYS_SIZE || size > PHYS_SIZE - addr)
        return nullptr;
    // Only the table's address is refused, so the entry point is still found and the failure
    // strikes at the walk.
    if (table_unmappable && addr == TABLE_PHYS)
        return nullptr;
    return host_guarded_copy(phys.data() + addr, size);
}

extern "C" void *host_dmi_alloc(size_t size)
{
    // Once the budget reaches 0 it stays there, and later requests fail until SetUp restores -1.
    if (alloc_budget == 0)
        return nullptr;
    if (alloc_budget > 0)
        alloc_budget--;
    // calloc matches the zeroed memory that the reader's own allocator promises.
    return calloc(1, size);
}

namespace {

// One structure: formatted area after the header, then its strings.
struct Structure {
    u8 type;
    std::vector<u8> fields;             // bytes from offset 4 on
    std::vector<std::string> strings;
    u16 handle = 0;
};

std::vector<u8> encode(const Structure &s)
{
    // The length byte covers the four header bytes and the fields, not the strings; the handle is
    // stored low byte first.
    std::vector<u8> out{ s.type, (u8)(4 + s.fields.size()), (u8)s.handle, (u8)(s.handle >> 8) };
    out.insert(out.end(), s.fields.begin(), s.fields.end());
    for (const auto &str : s.strings) {
        out.insert(out.end(), str.begin(), str.end());
        out.push_back(0);
    }
    // A structure without strings still ends in two zeros. With strings, the last one's terminator
    // serves as the first of the pair.
    if (s.strings.empty())
        out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<u8> encode_all(const std::vector<Structure> &v)
{
    std::vector<u8> t;
    for (const auto &s : v) {
        auto e = encode(s);
        t.insert(t.end(), e.begin(), e.end());
    }
    return t;
}

const u8 uuid_bytes[16] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                            0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe };

// Gives a 25-byte structure: string numbers 1 to 4 at offsets 4 to 7, then the UUID at offset 8,
// where the decoder looks for it.
std::vector<u8> sys_fields(const u8 *uuid = uuid_bytes)
{
    std::vector<u8> f{ 1, 2, 3, 4 };
    f.insert(f.end(), uuid, uuid + 16);
    f.push_back(6);     // wake-up type
    return f;
}

// A table shaped like the one QEMU's PC firmware builds.
std::vector<Structure> qemu_like()
{
    // In the type 17 entries the two string numbers sit at offsets 0x10 and 0x11, after twelve
    // other field bytes. The second of them names string 0, so its bank must read as "".
    return {
        { 0, { 1, 2, 0, 0xe8, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
          { "SeaBIOS", "1.16.2", "04/01/2014" }, 0 },
        { 1, sys_fields(), { "QEMU", "Standard PC (i440FX + PIIX, 1996)", "pc-i440fx-8.2", "SN-7" }, 0x100 },
        { 3, { 1, 0x81, 2, 0, 0, 3, 3, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0 }, { "QEMU", "pc-i440fx-8.2" }, 0x300 },
        { 4, { 1, 3, 1 }, { "CPU 0" }, 0x400 },
        { 17, { 0, 0x10, 0xfe, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 7 }, { "DIMM 0", "BANK 0" }, 0x1100 },
        { 17, { 0, 0x10, 0xfe, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7 }, { "DIMM 1" }, 0x1101 },
        { 32, { 0, 0, 0, 0, 0, 0, 0 }, {}, 0x2000 },
        { 127, {}, {}, 0x7f00 },
    };
}

// An SMBIOS entry point naming `len` bytes at TABLE_PHYS, `num` structures.
std::vector<u8> entry_point(u16 len, u16 num, u8 major = 2, u8 minor = 8, bool smbios = true)
{
    std::vector<u8> ep(32, 0);
    memcpy(&ep[16], "_DMI_", 5);
    ep[22] = len;
    ep[23] = len >> 8;
    u32 base = TABLE_PHYS;
    memcpy(&ep[24], &base, 4);
    ep[28] = num;
    ep[29] = num >> 8;
    ep[30] = (u8)(major << 4 | minor);
    // Byte 21 is still zero when the 15 bytes are summed, so its negative completes the half to a
    // zero sum.
    ep[21] = -sum(&ep[16], 15);
    if (smbios) {
        memcpy(&ep[0], "_SM_", 4);
        ep[5] = 0x1f;
        ep[6] = major;
        ep[7] = minor;
        // Has to come last: these 31 bytes include the "_DMI_" half, so a later change there would
        // break this sum as well.
        ep[4] = -sum(&ep[0], 0x1f);
    }
    return ep;
}

class DmiScan : public ::testing::Test {
protected:
    // The reader keeps its results in globals, so they are put back by hand. Tests with several
    // cases call this again before each scan. dmi_memdev_filled needs no reset, since
    // dmi_memdev_walk zeroes it before use.
    void SetUp() override
    {
        std::fill(phys.begin(), phys.end(), 0);
        table_unmappable = false;
        alloc_budget = -1;
        memset(dmi_ident, 0, sizeof(dmi_ident));
        INIT_LIST_HEAD(&dmi_devices);
        dmi_base = 0;
        dmi_len = dmi_num = dmi_ver = 0;
        dmi_available = dmi_initialized = 0;
        dmi_ids_string[0] = '\0';
        dmi_memdev = nullptr;
        dmi_memdev_nr = 0;
        printk("\n");
        // Taken after the reset, so that log() returns messages of the coming scan and not those
        // of an earlier case.
        seq_ = log_next_seq;
    }

    std::string log() const { return host_log_since(seq_); }
    bool logged(const std::string &s) const { return log().find(s) != std::string::npos; }

    // Installs the table bytes and an entry point for them, then scans.
    void scan(const std::vector<u8> &table, int num, std::vector<u8> ep = {}, u32 ep_phys = EP_PHYS)
    {
        memcpy(&phys[TABLE_PHYS], table.data(), table.size());
        if (ep.empty())
            ep = entry_point((u16)table.size(), (u16)num);
        memcpy(&phys[ep_phys], ep.data(), ep.size());
        dmi_scan_machine();
        // Must follow the scan, because it returns at once unless dmi_available is set.
        dmi_memdev_walk();
    }

    static std::string field(int f)
    {
        const char *s = dmi_get_system_info(f);
        // Keeps an absent field apart from one that is present but empty.
        return s ? s : "(absent)";
    }

    u64 seq_ = 0;
};

TEST_F(DmiScan, QemuShapedTableGivesIdentityDevicesAndMemory)
{
    auto t = qemu_like();
    // The second string starts with eight spaces, so it counts as blank in spite of the text
    // behind it, and no device is made for it.
    t.push_back({ 11, { 3 }, { "oem-one", "        spaced", "oem-three" }, 0xb00 });
    // Four pairs: video enabled, Ethernet with its enable bit clear, Ethernet enabled, and the
    // first pair once more. Two devices should remain.
    t.push_back({ 10, { 0x83, 1, 0x05, 2, 0x85, 3, 0x83, 1 }, { "Onboard VGA", "Off NIC", "NIC" }, 0xa00 });
    // Exactly 11 bytes long, the shortest form the decoder accepts. The segment bytes 0x34, 0x12
    // must read as 0x1234.
    t.push_back({ 41, { 1, 0x85, 2, 0x34, 0x12, 3, 0x18 }, { "eth0" }, 0x2900 });
    t.push_back({ 38, { 1, 0x20, 0xa2, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, {}, 0x2600 });
    auto bytes = encode_all(t);
    scan(bytes, (int)t.size());

    ASSERT_TRUE(dmi_available);
    EXPECT_TRUE(dmi_initialized);
    EXPECT_TRUE(logged("SMBIOS 2.8 present."));
    EXPECT_TRUE(logged("DMI: QEMU Standard PC (i440FX + PIIX, 1996), BIOS 1.16.2 04/01/2014"));
    EXPECT_STREQ(dmi_ids_string, "QEMU Standard PC (i440FX + PIIX, 1996), BIOS 1.16.2 04/01/2014");
    EXPECT_EQ(field(DMI_BIOS_VENDOR), "SeaBIOS");
    EXPECT_EQ(field(DMI_BIOS_VERSION), "1.16.2");
    EXPECT_EQ(field(DMI_BIOS_DATE), "04/01/2014");
    EXPECT_EQ(field(DMI_SYS_VENDOR), "QEMU");
    EXPECT_EQ(field(DMI_PRODUCT_NAME), "Standard PC (i440FX + PIIX, 1996)");
    EXPECT_EQ(field(DMI_PRODUCT_VERSION), "pc-i440fx-8.2");
    EXPECT_EQ(field(DMI_PRODUCT_SERIAL), "SN-7");
    // 2.6 and later: the first three fields are little-endian.
    EXPECT_EQ(field(DMI_PRODUCT_UUID), "67452301-AB89-EFCD-1032-547698BADCFE");
    EXPECT_EQ(field(DMI_BOARD_NAME), "(absent)");
    EXPECT_EQ(field(DMI_CHASSIS_VENDOR), "QEMU");
    EXPECT_EQ(field(DMI_CHASSIS_TYPE), "1");     // the lock bit is not part of it
    EXPECT_EQ(field(DMI_CHASSIS_VERSION), "pc-i440fx-8.2");
    EXPECT_EQ(field(DMI_CHASSIS_SERIAL), "");    // string number 0: present, empty
    EXPECT_EQ(dmi_ver, 0x0208);
    EXPECT_EQ(dmi_num, t.size());
    EXPECT_EQ(dmi_len, bytes.size());

    // Memory devices in table order; an unknown handle leaves the outputs.
    ASSERT_EQ(dmi_memdev_nr, 2);
    const char *bank = "keep", *dev = "keep";
    // Looked up out of table order, which shows that the handle selects the record and not its
    // position.
    dmi_memdev_name(0x1101, &bank, &dev);
    EXPECT_STREQ(dev, "DIMM 1");
    EXPECT_STREQ(bank, "");
    dmi_memdev_name(0x1100, &bank, &dev);
    EXPECT_STREQ(dev, "DIMM 0");
    EXPECT_STREQ(bank, "BANK 0");
    bank = dev = "keep";
    dmi_memdev_name(0x1234, &bank, &dev);
    EXPECT_STREQ(dev, "keep");

    // The device list, newest first: enabled on-board devices once each
    // (not the duplicate nor the disabled one), OEM strings but the blank
    // one, the extended device as its record and as a plain device; the
    // IPMI controller goes last.
    std::vector<std::pair<int, std::string>> seen;
    // Feeding each result back as the starting point lists the whole chain and ends with nullptr.
    for (const struct dmi_device *d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, nullptr); d;
         d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, d))
        seen.push_back({ d->type, d->name });
    std::vector<std::pair<int, std::string>> want = {
        { DMI_DEV_TYPE_ETHERNET, "eth0" },
        { DMI_DEV_TYPE_DEV_ONBOARD, "eth0" },
        { DMI_DEV_TYPE_ETHERNET, "NIC" },
        { DMI_DEV_TYPE_VIDEO, "Onboard VGA" },
        { DMI_DEV_TYPE_OEM_STRING, "oem-three" },
        { DMI_DEV_TYPE_OEM_STRING, "oem-one" },
        { DMI_DEV_TYPE_IPMI, "IPMI controller" },
    };
    EXPECT_EQ(seen, want);
    const struct dmi_device *od = dmi_find_device(DMI_DEV_TYPE_DEV_ONBOARD, "eth0", nullptr);
    ASSERT_NE(od, nullptr);
    auto *onboard = static_cast<const struct dmi_dev_onboard *>(od->device_data);
    // The record's device_data must point back at the record that contains the device found.
    EXPECT_EQ(&onboard->dev, od);
    EXPECT_EQ(onboard->instance, 2);
    EXPECT_EQ(onboard->segment, 0x1234);
    EXPECT_EQ(onboard->bus, 3);
    EXPECT_EQ(onboard->devfn, 0x18);
    const struct dmi_device *ipmi = dmi_find_device(DMI_DEV_TYPE_IPMI, nullptr, nullptr);
    ASSERT_NE(ipmi, nullptr);
    auto *raw = static_cast<const u8 *>(ipmi->device_data);
    EXPECT_EQ(raw[0], 38);
    // 16 is the 4 header bytes plus 12 fields. The copy begins with the header, so raw[5] is the
    // second field byte.
    EXPECT_EQ(raw[1], 16);
    EXPECT_EQ(raw[5], 0x20);

    // The late walk sees every structure the table has.
    int visited = 0;
    EXPECT_EQ(dmi_walk([](const struct dmi_header *, void *n) { ++*static_cast<int *>(n); },
                       &visited), 0);
    EXPECT_EQ(visited, (int)t.size());
}

// Tables damaged one way each: what is decoded, and what is not.
TEST_F(DmiScan, HostileTablesDecodeOnlyWhatIsWhole)
{
    // vendor and product come from the second structure and bios_vendor from the first, so the
    // expectations show how far the walk got.
    struct Case {
        const char *what;
        std::vector<u8> table;
        int num;
        std::string vendor, product, bios_vendor;
    };
    auto bios = encode({ 0, { 1, 2, 0, 0, 3 }, { "BiosCo", "v1", "01/02/03" } });
    auto sys = encode({ 1, sys_fields(), { "SysCo", "Box", "1", "2" } });
    auto cat = [](std::vector<u8> a, const std::vector<u8> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The last structure's strings are not ended before the table ends.
    auto unterminated = cat(bios, sys);
    // Drops the last zero of the pair, so the scan for a double zero runs out of bytes and the
    // system structure is not decoded.
    unterminated.resize(unterminated.size() - 1);
    // A formatted length reaching past the table.
    auto long_area = cat(bios, sys);
    // Changes the second structure's length byte from 25 to 240. Its strings would then start far
    // beyond the 69 bytes of table.
    long_area[bios.size() + 1] = 0xf0;
    // A header claiming fewer bytes than itself.
    auto short_header = cat(bios, sys);
    // This is the first structure, so the walk stops before decoding anything, including the
    // intact one behind it.
    short_header[1] = 2;
    // A string set without its second zero.
    auto no_double_zero = bios;
    // Removes one zero and overwrites the other, which leaves the last string with no terminator
    // at all.
    no_double_zero.pop_back();
    no_double_zero.back() = 'x';
    std::vector<Case> cases = {
        { "unterminated last strings", unterminated, 2, "(absent)", "(absent)", "BiosCo" },
        { "count larger than the table", cat(bios, sys), 200, "SysCo", "Box", "BiosCo" },
        { "count smaller than the table", cat(bios, sys), 1, "(absent)", "(absent)", "BiosCo" },
        { "formatted area past the end", long_area, 2, "(absent)", "(absent)", "BiosCo" },
        { "header shorter than a header", short_header, 2, "(absent)", "(absent)", "(absent)" },
        { "no end of strings at all", no_double_zero, 1, "(absent)", "(absent)", "(absent)" },
        { "three bytes of table", { 0, 4, 0 }, 1, "(absent)", "(absent)", "(absent)" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        scan(c.table, c.num);
        // The entry point is intact in these cases, so the scan counts as successful even when no
        // structure could be decoded.
        EXPECT_TRUE(dmi_available);
        EXPECT_EQ(field(DMI_SYS_VENDOR), c.vendor);
        EXPECT_EQ(field(DMI_PRODUCT_NAME), c.product);
        EXPECT_EQ(field(DMI_BIOS_VENDOR), c.bios_vendor);
        int visited = 0;
        // dmi_walk reports success for a damaged table too; it stops early instead of failing. The
        // guarded mapping catches it if it reads too far.
        EXPECT_EQ(dmi_walk([](const struct dmi_header *, void *n) { ++*static_cast<int *>(n); },
                           &visited), 0);
    }
}

// Structures shorter than the fields the decoder wants, and lying counts.
TEST_F(DmiScan, ShortStructuresAndLyingCountsAreBounded)
{
    std::vector<Structure> t = {
        // System structure without serial number and UUID.
        { 1, { 1, 2, 0 }, { "Short", "Sys" } },
        // OEM strings claiming 200 where 2 exist.
        { 11, { 200 }, { "a", "b" } },
        // OEM strings structure with no count byte.
        { 11, {}, { "lost" } },
        // On-board devices with an odd byte out; a string number past the set.
        { 10, { 0x85, 9, 0x83 }, { "x" } },
        // Extended device structure too short for its bus and function.
        { 41, { 1, 0x85, 0 }, { "cut" } },
        // A memory device too short for its locators.
        { 17, { 0, 0, 0 }, {}, 0x1700 },
    };
    scan(encode_all(t), (int)t.size());
    ASSERT_TRUE(dmi_available);
    EXPECT_EQ(field(DMI_SYS_VENDOR), "Short");
    EXPECT_EQ(field(DMI_PRODUCT_NAME), "Sys");
    // The field exists but names string 0, so it is empty; the serial number at offset 7 lies
    // beyond the 7-byte structure and is absent.
    EXPECT_EQ(field(DMI_PRODUCT_VERSION), "");
    EXPECT_EQ(field(DMI_PRODUCT_SERIAL), "(absent)");
    EXPECT_EQ(field(DMI_PRODUCT_UUID), "(absent)");
    int oem = 0, ether = 0, onboard = 0;
    for (const struct dmi_device *d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, nullptr); d;
         d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, d)) {
        oem += d->type == DMI_DEV_TYPE_OEM_STRING;
        ether += d->type == DMI_DEV_TYPE_ETHERNET;
        onboard += d->type == DMI_DEV_TYPE_DEV_ONBOARD;
    }
    // Both come from the structure that claims 200 strings; the one without a count byte adds
    // nothing.
    EXPECT_EQ(oem, 2);
    EXPECT_EQ(ether, 1);        // its name: the string past the set reads as ""
    EXPECT_EQ(onboard, 0);
    ASSERT_EQ(dmi_memdev_nr, 1);
    const char *bank = nullptr, *dev = nullptr;
    dmi_memdev_name(0x1700, &bank, &dev);
    // The 7-byte structure ends before the locators at 0x10 and 0x11, so they default to string 0.
    // The record is still kept under its handle.
    EXPECT_STREQ(dev, "");
    EXPECT_STREQ(bank, "");
}

TEST_F(DmiScan, FirstStructureWinsAndBlankStringsAreShared)
{
    // Two system structures, neither with a usable UUID. The second one's strings must not replace
    // those of the first.
    u8 ff[16], zero[16] = {};
    memset(ff, 0xff, sizeof(ff));
    std::vector<Structure> t = {
        { 1, sys_fields(ff), { "          ", "First", "v", "s" } },
        { 1, sys_fields(zero), { "Second", "Later", "v", "s" } },
        { 2, { 1, 2, 3, 4, 5 }, { "Board\x01" "Co", "B1", "bv", "bs", "tag" } },
        { 11, { 2 }, { "         ", "kept" } },
    };
    scan(encode_all(t), (int)t.size());
    ASSERT_TRUE(dmi_available);
    // Eight spaces or more: the shared blank string, as it is.
    EXPECT_EQ(dmi_get_system_info(DMI_SYS_VENDOR), dmi_empty_string);
    EXPECT_EQ(field(DMI_PRODUCT_NAME), "First");
    // All 0xff or all zero: no UUID.
    EXPECT_EQ(field(DMI_PRODUCT_UUID), "(absent)");
    EXPECT_EQ(field(DMI_BOARD_VENDOR), "Board\x01" "Co");
    EXPECT_EQ(field(DMI_BOARD_ASSET_TAG), "tag");
    // Unprintable bytes are escaped in the one-line description.
    EXPECT_STREQ(dmi_ids_string, "         First/B1, BIOS  ");
    const struct dmi_device *d = dmi_find_device(DMI_DEV_TYPE_OEM_STRING, nullptr, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "kept");
    EXPECT_EQ(dmi_find_device(DMI_DEV_TYPE_OEM_STRING, nullptr, d), nullptr);

    SetUp();
    // String numbers 3 and 4 now point past a set of two, which reads as "" and leaves the
    // decoding of this structure undisturbed.
    t[0] = { 1, sys_fields(zero), { "Null", "Uuid" } };
    t[1] = { 1, sys_fields(), { "Second", "Later" } };
    t[2] = { 2, { 0, 1 }, { "Brd\x7f" } };
    scan(encode_all(t), (int)t.size());
    // A structure that supplied none leaves the field to the next one.
    EXPECT_EQ(field(DMI_PRODUCT_UUID), "67452301-AB89-EFCD-1032-547698BADCFE");
    EXPECT_STREQ(dmi_ids_string, "Null Uuid/Brd\\x7f, BIOS  ");
}

// Entry-point forms: version repairs, the legacy form, the byte order of
// the UUID before 2.6, and the places the search must reach.
TEST_F(DmiScan, EntryPointsAndVersions)
{
    struct Case {
        const char *what;
        std::vector<u8> ep;
        u32 at;
        const char *message;
        u16 ver;
        const char *uuid;
    };
    auto t = encode_all(qemu_like());
    u16 len = (u16)t.size(), num = (u16)qemu_like().size();
    const char *le = "67452301-AB89-EFCD-1032-547698BADCFE";
    const char *be = "01234567-89AB-CDEF-1032-547698BADCFE";
    auto full = entry_point(len, num, 2, 1, false);
    // Only the "_DMI_" half, with zeros before it in memory, so the reader has to fall back to the
    // packed version byte.
    std::vector<u8> legacy(full.begin() + 16, full.end());
    // Version 2.5 is the last with the UUID in stored order, as the reader switches above 0x0205.
    // The two repairs to 2.3 keep that order, while 2.51 becomes 2.6 and swaps. The paragraph at
    // 0xffff0 is the last one the search visits.
    std::vector<Case> cases = {
        { "2.51 is 2.6", entry_point(len, num, 2, 0x33), EP_PHYS, "SMBIOS 2.6 present.", 0x0206, le },
        { "2.31 is 2.3", entry_point(len, num, 2, 0x1f), EP_PHYS, "SMBIOS 2.3 present.", 0x0203, be },
        { "2.33 is 2.3", entry_point(len, num, 2, 0x21), EP_PHYS, "SMBIOS 2.3 present.", 0x0203, be },
        { "2.5 big-endian", entry_point(len, num, 2, 5), EP_PHYS, "SMBIOS 2.5 present.", 0x0205, be },
        { "legacy only", legacy, EP_PHYS + 16, "Legacy DMI 2.1 present.", 0x0201, be },
        { "last paragraph", legacy, 0xffff0, "Legacy DMI 2.1 present.", 0x0201, be },
        { "first paragraph", entry_point(len, num), 0xf0000, "SMBIOS 2.8 present.", 0x0208, le },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        scan(t, num, c.ep, c.at);
        ASSERT_TRUE(dmi_available);
        EXPECT_TRUE(logged(c.message)) << log();
        EXPECT_EQ(dmi_ver, c.ver);
        EXPECT_EQ(field(DMI_PRODUCT_UUID), c.uuid);
    }
}

// Booted through EFI: the entry point the firmware names, no search.
TEST_F(DmiScan, EfiNamesTheEntryPoint)
{
    auto t = encode_all(qemu_like());
    u16 len = (u16)t.size(), num = (u16)qemu_like().size();
    struct Case {
        const char *what;
        unsigned long smbios;
        bool found;
    };
    // 0x9f000 lies below the searched area, so it can be reached only through the EFI address. At
    // 0x9f010 the window opens on the "_DMI_" half, leaving zeros where that half is expected.
    const Case cases[] = {
        { "named", 0x9f000, true },
        { "not named", EFI_INVALID_TABLE_ADDR, false },
        { "named wrongly", 0x9f010, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        memcpy(&phys[0x9f000], entry_point(len, num).data(), 32);
        x86_efi_facility = 1ul << EFI_BOOT | 1ul << EFI_CONFIG_TABLES;
        efi.smbios = c.smbios;
        // A legacy entry point that only a search would find.
        scan(t, num);
        // SetUp does not reset these two, so they are restored here, before the checks, to keep
        // later scans on the searching path.
        x86_efi_facility = 0;
        efi.smbios = EFI_INVALID_TABLE_ADDR;
        EXPECT_EQ(dmi_available, c.found);
        EXPECT_EQ(logged("DMI not present or invalid."), !c.found);
    }
}

TEST_F(DmiScan, RefusedEntryPointsLeaveNothing)
{
    auto t = encode_all(qemu_like());
    u16 len = (u16)t.size(), num = (u16)qemu_like().size();
    auto bad_dmi_sum = entry_point(len, num);
    // Byte 21 is the checksum of the "_DMI_" half, without which an entry point is refused.
    bad_dmi_sum[21]++;
    auto misaligned = entry_point(len, num);
    struct Case {
        const char *what;
        std::vector<u8> ep;
        u32 at;
        bool unmappable;
    };
    // The second and third cases use an intact entry point in the wrong place: off a 16-byte
    // boundary, or with "_DMI_" at 0xefff0, one paragraph before the search begins.
    std::vector<Case> cases = {
        { "DMI half checksum", bad_dmi_sum, EP_PHYS, false },
        { "not on a paragraph", misaligned, EP_PHYS + 8, false },
        { "below the area", misaligned, 0xeffe0, false },
        { "table cannot be mapped", entry_point(len, num), EP_PHYS, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Has to follow SetUp, which clears this flag.
        table_unmappable = c.unmappable;
        scan(t, num, c.ep, c.at);
        EXPECT_FALSE(dmi_available);
        EXPECT_TRUE(dmi_initialized);
        EXPECT_TRUE(logged("DMI not present or invalid.")) << log();
        EXPECT_EQ(dmi_get_system_info(DMI_BIOS_VENDOR), nullptr);
        EXPECT_EQ(dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, nullptr), nullptr);
        // In the unmappable case the table's address and length were already stored, so this shows
        // that dmi_available is what holds the walk back.
        EXPECT_EQ(dmi_walk([](const struct dmi_header *, void *) {}, nullptr), -1);
        int y = 1, m = 1, d = 1;
        EXPECT_FALSE(dmi_get_date(DMI_BIOS_DATE, &y, &m, &d));
        // For an absent field the outputs are overwritten with 0, not left at their old 1.
        EXPECT_EQ(y + m + d, 0);
        EXPECT_FALSE(dmi_name_in_vendors("QEMU"));
        EXPECT_EQ(dmi_memdev_nr, 0);
    }
    // A bad SMBIOS half still leaves the DMI half usable, as legacy.
    SetUp();
    auto bad_sm = entry_point(len, num);
    // Byte 4 belongs to the first half alone, so the second half's checksum still holds. The
    // version then comes from its packed byte, 0x28.
    bad_sm[4]++;
    scan(t, num, bad_sm);
    EXPECT_TRUE(dmi_available);
    EXPECT_TRUE(logged("Legacy DMI 2.8 present."));
}

// Allocation failures drop single strings or records; the scan goes on.
TEST_F(DmiScan, AllocationFailureDropsOnlyWhatFailed)
{
    auto t = qemu_like();
    t.push_back({ 11, { 2 }, { "o1", "o2" } });
    // The single allocation goes to the BIOS vendor, the first string decoded. The IPMI-free
    // table's devices and the memory array all come after it and fail.
    alloc_budget = 1;
    scan(encode_all(t), (int)t.size());
    EXPECT_TRUE(dmi_available);
    EXPECT_EQ(field(DMI_BIOS_VENDOR), "SeaBIOS");
    EXPECT_EQ(field(DMI_BIOS_VERSION), "(absent)");
    EXPECT_EQ(field(DMI_SYS_VENDOR), "(absent)");
    EXPECT_EQ(dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, nullptr), nullptr);
    EXPECT_EQ(dmi_memdev_nr, 0);
}

TEST_F(DmiScan, DatesParseAsFirmwareWritesThem)
{
    struct Case {
        const char *date;
        int y, m, d;
    };
    // Year, month and day fail separately: "13/01/2005" keeps its year, "02/32/96" loses just the
    // day. February 30 passes because the day is checked against 31 alone. 4294967297 is 2^32 + 1
    // and 18446744073709551617 is 2^64 + 1, so both would look like 1 after wrapping.
    const Case cases[] = {
        { "12/31/99", 1999, 12, 31 },  { "01/02/03", 2003, 1, 2 },
        { "13/01/2005", 2005, 0, 0 },  { "20050101", 0, 0, 0 },
        { "04/01/2014", 2014, 4, 1 },  { "1/2/1996", 1996, 1, 2 },
        { "02/30/95", 2095, 2, 30 },   { "02/32/96", 1996, 2, 0 },
        { "00/10/96", 1996, 0, 0 },    { "12/2005", 2005, 12, 0 },
        { "ab/cd/", 0, 0, 0 },         { "07/04/123456", 0, 7, 4 },
        { "07x04/10", 2010, 0, 0 },    { "/", 0, 0, 0 },
        // Numbers that wrap to small values in 32 or 64 bits are out of range.
        { "12/31/4294967297", 0, 12, 31 },
        { "4294967297/01/2005", 2005, 0, 0 },
        { "01/4294967297/2005", 2005, 1, 0 },
        { "01/02/18446744073709551617", 0, 1, 2 },
    };
    // The date's string number, 2, sits at offset 8; the 0 at offset 5 leaves the BIOS version
    // empty.
    std::vector<Structure> t = { { 0, { 1, 0, 0, 0, 2 }, { "V", "" } } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.date);
        SetUp();
        t[0].strings[1] = c.date;
        scan(encode_all(t), 1);
        int y = -1, m = -1, d = -1;
        EXPECT_TRUE(dmi_get_date(DMI_BIOS_DATE, &y, &m, &d));
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
        EXPECT_TRUE(dmi_get_date(DMI_BIOS_DATE, nullptr, nullptr, nullptr));
    }
}

int callback_calls[8];

// driver_data serves as the counter index, and a nonzero return, which ends dmi_check_system, is
// given for entry 4 alone.
int record_callback(const struct dmi_system_id *d)
{
    callback_calls[(long)d->driver_data]++;
    return (long)d->driver_data == 4;
}

TEST_F(DmiScan, QuirkTablesMatchInOrderAndStopOnCallback)
{
    std::vector<Structure> t = {
        { 0, { 1, 2, 0, 0, 3 }, { "BiosCo", "P44-2.1", "01/02/2003" } },
        { 1, sys_fields(), { "HP Compaq", "ProLiant DL760 G2", "1", "CZ123" } },
        { 2, { 1, 2 }, { "Board Maker", "Board1" } },
    };
    scan(encode_all(t), (int)t.size());
    ASSERT_TRUE(dmi_available);
    // Entry 2 asks for "" in an absent field: an empty substring is found in any string, so it
    // fails purely because the field is missing. Entry 3 fills its four conditions and has no
    // callback.
    const struct dmi_system_id table[] = {
        { record_callback, "substrings", { DMI_MATCH(DMI_SYS_VENDOR, "HP"),
                                           DMI_MATCH(DMI_PRODUCT_NAME, "DL760") }, (void *)0 },
        { record_callback, "exact miss", { DMI_EXACT_MATCH(DMI_SYS_VENDOR, "HP") }, (void *)1 },
        { record_callback, "absent field", { DMI_MATCH(DMI_BOARD_SERIAL, "") }, (void *)2 },
        { nullptr, "four matches, no terminator",
          { DMI_EXACT_MATCH(DMI_SYS_VENDOR, "HP Compaq"), DMI_MATCH(DMI_BIOS_VERSION, "P44-"),
            DMI_MATCH(DMI_BOARD_NAME, "Board"), DMI_MATCH(DMI_PRODUCT_SERIAL, "CZ") },
          (void *)3 },
        { record_callback, "stops the walk", { DMI_MATCH(DMI_BIOS_VENDOR, "Bios") }, (void *)4 },
        { record_callback, "never reached", { DMI_MATCH(DMI_BIOS_VENDOR, "") }, (void *)5 },
        {},
    };
    memset(callback_calls, 0, sizeof(callback_calls));
    // Entries 0, 3 and 4 match. Entry 3 counts without a callback, and entry 4 counts although it
    // ends the walk before entry 5.
    EXPECT_EQ(dmi_check_system(table), 3);
    EXPECT_EQ(callback_calls[0], 1);
    EXPECT_EQ(callback_calls[1], 0);
    EXPECT_EQ(callback_calls[2], 0);
    EXPECT_EQ(callback_calls[4], 1);
    EXPECT_EQ(callback_calls[5], 0);
    EXPECT_EQ(dmi_first_match(table), &table[0]);
    // Starting at entry 1, the exact comparison of "HP" with "HP Compaq" fails and entry 2 lacks
    // its field, so entry 3 is the first match.
    EXPECT_EQ(dmi_first_match(table + 1), &table[3]);
    EXPECT_EQ(dmi_first_match(table + 6), nullptr);

    // The fourth match alone decides: a miss there fails the entry.
    struct dmi_system_id last_miss[2] = { table[3], {} };
    strcpy(last_miss[0].matches[3].substr, "XX");
    EXPECT_EQ(dmi_check_system(last_miss), 0);
    // A slot beyond the identity array matches nothing.
    struct dmi_system_id wild[2] = { { nullptr, "wild", { { .slot = 100, .exact_match = 0, .substr = "" } } }, {} };
    EXPECT_EQ(dmi_check_system(wild), 0);

    EXPECT_TRUE(dmi_name_in_vendors("Compaq"));
    EXPECT_TRUE(dmi_name_in_vendors("Maker"));
    // The BIOS vendor is not among the fields searched; those are the system and board vendors.
    EXPECT_FALSE(dmi_name_in_vendors("BiosCo"));
    EXPECT_TRUE(dmi_name_in_serial("Z12"));
    EXPECT_FALSE(dmi_name_in_serial("HP"));
    EXPECT_TRUE(dmi_match(DMI_BOARD_NAME, "Board1"));
    EXPECT_FALSE(dmi_match(DMI_BOARD_NAME, "Board"));
    // An absent field equals a NULL string; the next two lines cover a NULL on one side only,
    // which does not match.
    EXPECT_TRUE(dmi_match(DMI_CHASSIS_VENDOR, nullptr));
    EXPECT_FALSE(dmi_match(DMI_BOARD_NAME, nullptr));
    EXPECT_FALSE(dmi_match(DMI_CHASSIS_VENDOR, "x"));
    EXPECT_EQ(dmi_get_system_info(DMI_STRING_MAX), nullptr);
    EXPECT_EQ(dmi_get_system_info(-1), nullptr);
    int y, m, d;
    EXPECT_TRUE(dmi_get_date(DMI_BIOS_DATE, &y, &m, &d));
    // Folds the three parts into one number, so 2003-01-02 must give 20030102.
    EXPECT_EQ(y * 10000 + m * 100 + d, 20030102);
}

} // namespace
