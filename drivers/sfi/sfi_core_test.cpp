// The SFI tables on crafted firmware memory: the SYST search, the checks of
// the listed tables, lookups and the processors and IO-APICs registered.
// Every mapping is a fresh copy of the pages it covers followed by an
// inaccessible page, and mappings are counted: a read past a mapping
// faults, a mapping left behind shows.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include <tovra/sfi.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <x86/mpspec.h>
#include <x86/io_apic.h>
#include "host_doubles.h"
#include "host_log.h"

extern "C" {
extern u64 syst_pa;
extern struct sfi_table_simple *syst_va;
extern int sfi_use_ioremap;
extern struct sfi_table_header *xsdt_va;
extern int acpi_disabled;
u32 host_sfi_lapic_version = 0x14;
}

// The registrations recorded by the doubles of the MP-table tests.
namespace recorded {
struct cpu_rec {
    int apicid, version;
};
struct ioapic_rec {
    int id;
    u32 address;
    u32 gsi_base;
};
extern cpu_rec reg_cpus[64];
extern int nr_reg_cpus;
extern ioapic_rec reg_ioapics[MAX_IO_APICS];
extern int nr_reg_ioapics;
extern unsigned long reg_lapic_address;
void reset();
} // namespace recorded

namespace {

constexpr u32 PHYS = 0x400000;
std::vector<u8> phys(PHYS);
int live_maps, total_maps;

} // namespace

extern "C" void *host_sfi_map(u64 pa, u32 size, bool)
{
    if (pa >= PHYS || size > PHYS - pa)
        return nullptr;
    u64 first = pa & ~0xfffull, last = (pa + size - 1) & ~0xfffull;
    size_t pages = (last - first) / 4096 + 1;
    void *p = mmap(nullptr, (pages + 1) * 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        abort();
    u8 *base = static_cast<u8 *>(p);
    size_t avail = std::min<u64>(pages * 4096, PHYS - first);
    memcpy(base, &phys[first], avail);
    mprotect(base + pages * 4096, 4096, PROT_NONE);
    live_maps++;
    total_maps++;
    return base + (pa - first);
}

extern "C" void host_sfi_unmap(void *, u32, bool)
{
    live_maps--;
}

namespace {

struct Table {
    std::string sig;
    std::vector<u8> body;               // after the 24-byte header
    std::string oem_id = "TOVRA";
    int len = -1;                       // -1: header + body
    int csum_error = 0;
};

std::vector<u8> build(const Table &t)
{
    std::vector<u8> b(24, 0);
    memcpy(&b[0], t.sig.data(), 4);
    u32 len = t.len < 0 ? 24 + t.body.size() : (u32)t.len;
    memcpy(&b[4], &len, 4);
    b[8] = 1;
    memcpy(&b[10], t.oem_id.data(), std::min<size_t>(6, t.oem_id.size()));
    memcpy(&b[16], "TOVRATBL", 8);
    b.insert(b.end(), t.body.begin(), t.body.end());
    u8 sum = 0;
    for (size_t i = 0; i < b.size() && i < len; i++)
        sum += b[i];
    b[9] = (u8)(-sum + t.csum_error);
    return b;
}

void put(u64 pa, const std::vector<u8> &bytes)
{
    memcpy(&phys[pa], bytes.data(), bytes.size());
}

std::vector<u8> u64s(std::initializer_list<u64> v)
{
    std::vector<u8> out;
    for (u64 x : v)
        for (int i = 0; i < 8; i++)
            out.push_back((u8)(x >> (8 * i)));
    return out;
}

std::vector<u8> u32s(std::initializer_list<u32> v)
{
    std::vector<u8> out;
    for (u32 x : v)
        for (int i = 0; i < 4; i++)
            out.push_back((u8)(x >> (8 * i)));
    return out;
}

// An ACPI-style XSDT: 36-byte header, then 8-byte addresses.
std::vector<u8> xsdt(std::initializer_list<u64> tables)
{
    Table t{ "XSDT", std::vector<u8>(12, 0) };
    auto e = u64s(tables);
    t.body.insert(t.body.end(), e.begin(), e.end());
    return build(t);
}

constexpr u64 SYST = 0xe1000, CPUS = 0xe1100, APIC = 0x90000, XSDT = 0x91000, MCFG = 0x92000;

int seen_handler(struct sfi_table_header *th)
{
    return (int)th->len;
}

class Sfi : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::fill(phys.begin(), phys.end(), 0);
        sfi_disabled = 0;
        syst_pa = 0;
        syst_va = nullptr;
        sfi_use_ioremap = 0;
        xsdt_va = nullptr;
        acpi_disabled = 1;
        smp_found_config = 0;
        pic_mode = 1;
        gsi_top = 0;
        nr_ioapics = 0;
        recorded::reset();
        live_maps = total_maps = 0;
        printk("\n");
        seq_ = log_next_seq;
    }
    std::string log() const { return host_log_since(seq_); }
    bool logged(const std::string &s) const { return log().find(s) != std::string::npos; }

    // A machine with processors, an IO-APIC and an XSDT listing an MCFG.
    void install_machine(std::vector<u64> extra = {})
    {
        std::vector<u64> listed = { CPUS, APIC, XSDT };
        listed.insert(listed.end(), extra.begin(), extra.end());
        Table syst{ "SYST", {} };
        for (u64 pa : listed) {
            auto b = u64s({ pa });
            syst.body.insert(syst.body.end(), b.begin(), b.end());
        }
        put(SYST, build(syst));
        put(CPUS, build({ "CPUS", u32s({ 0x105, 1 }) }));
        put(APIC, build({ "APIC", u64s({ 0xfec00000 }) }));
        put(XSDT, xsdt({ MCFG }));
        put(MCFG, build({ "MCFG", std::vector<u8>(36, 0) }));
    }

    u64 seq_ = 0;
};

TEST_F(Sfi, MachineTablesRegisterProcessorsAndIoApics)
{
    install_machine();
    sfi_init();
    ASSERT_FALSE(sfi_disabled) << log();
    EXPECT_TRUE(logged("SFI: Simple Firmware Interface v0.81"));
    EXPECT_TRUE(logged("SFI: SYST E1000, 0030 (v1  TOVRA TOVRATBL)")) << log();
    EXPECT_TRUE(logged("SFI: CPUS E1100, 0020 (v1  TOVRA TOVRATBL)"));
    EXPECT_EQ(syst_pa, SYST);
    EXPECT_EQ(recorded::reg_lapic_address, 0xfee00000ul);
    ASSERT_EQ(recorded::nr_reg_cpus, 2);
    EXPECT_EQ(recorded::reg_cpus[0].apicid, 5);     // 0x105: the low byte
    EXPECT_EQ(recorded::reg_cpus[0].version, 0x14);
    EXPECT_EQ(recorded::reg_cpus[1].apicid, 1);
    EXPECT_TRUE(logged("SFI: registering lapic[5]"));
    EXPECT_EQ(smp_found_config, 1);
    ASSERT_EQ(recorded::nr_reg_ioapics, 1);
    EXPECT_EQ(recorded::reg_ioapics[0].address, 0xfec00000u);
    EXPECT_EQ(pic_mode, 0);
    EXPECT_TRUE(logged("SFI: pic_mod shouldn't be 1 when IOAPIC table is present"));
    // Only the SYST's page stays mapped.
    EXPECT_EQ(live_maps, 1);

    // The CPUS header is in the SYST's page: no mapping of its own.
    int before = total_maps;
    EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, seen_handler), 32);
    EXPECT_EQ(total_maps, before);
    EXPECT_EQ(sfi_table_parse("APIC", nullptr, nullptr, seen_handler), 32);
    EXPECT_EQ(total_maps, before + 1);
    EXPECT_EQ(live_maps, 1);
    EXPECT_EQ(sfi_table_parse("MCFG", nullptr, nullptr, seen_handler), -EINVAL);
    EXPECT_EQ(sfi_table_parse("CPUS", "OTHER", nullptr, seen_handler), -EINVAL);
    EXPECT_EQ(sfi_table_parse("CPUS", "TOVRA", "TOVRATBL", seen_handler), 32);
    EXPECT_EQ(sfi_table_parse(nullptr, nullptr, nullptr, seen_handler), -EINVAL);
    EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, nullptr), -EINVAL);

    // Late: the ACPI tables the XSDT lists.
    EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, seen_handler), -EINVAL);
    sfi_init_late();
    ASSERT_FALSE(sfi_disabled);
    EXPECT_EQ(sfi_use_ioremap, 1);
    ASSERT_NE(xsdt_va, nullptr);
    EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, seen_handler), 60);
    EXPECT_EQ(sfi_acpi_table_parse("HPET", nullptr, nullptr, seen_handler), -EINVAL);
    // The SYST and the XSDT stay mapped; nothing else.
    EXPECT_EQ(live_maps, 2);
}

TEST_F(Sfi, SearchPassesOverCandidatesThatDoNotFit)
{
    // 4097 bytes: passed over silently. 4096 bytes and a 64-byte table
    // across a page boundary: rejected with the crossing message.
    put(0xe0000, build({ "SYST", std::vector<u8>(4097 - 24, 0) }));
    put(0xe2000, build({ "SYST", std::vector<u8>(4096 - 24, 0) }));
    put(0xe3fe0, build({ "SYST", std::vector<u8>(40, 0) }));
    // A bad checksum: logged, rejected.
    put(0xe4000, build({ "SYST", {}, "TOVRA", -1, 1 }));
    install_machine();
    sfi_init();
    EXPECT_FALSE(sfi_disabled);
    EXPECT_EQ(syst_pa, SYST);
    EXPECT_FALSE(logged("SFI: SYST E0000"));
    // The first candidate at 0xe0000 is the 4097-byte one; the search goes on
    // and finds the real table before the others.
    SetUp();
    put(0xe0000, build({ "SYST", std::vector<u8>(4097 - 24, 0) }));
    put(0xe0010, build({ "SYST", std::vector<u8>(4096 - 24, 0) }));
    put(0xe1fe0, build({ "SYST", std::vector<u8>(40, 0) }));
    put(0xe3000, build({ "SYST", {}, "TOVRA", -1, 1 }));
    auto real = build({ "SYST", u64s({ CPUS }) });
    put(0xf0000, real);
    put(CPUS, build({ "CPUS", u32s({ 2 }) }));
    sfi_init();
    EXPECT_FALSE(sfi_disabled) << log();
    EXPECT_EQ(syst_pa, 0xf0000u);
    EXPECT_FALSE(logged("SFI: SYST E0000"));
    EXPECT_TRUE(logged("SFI: SYST 0xe0010 + 0x1000 crosses page")) << log();
    EXPECT_TRUE(logged("SFI: SYST 0xe1fe0 + 0x40 crosses page"));
    EXPECT_TRUE(logged("SFI: Checksum"));
    EXPECT_EQ(recorded::nr_reg_cpus, 1);
}

TEST_F(Sfi, BadListedTablesDisableSfi)
{
    struct Case {
        const char *what;
        Table bad;
        const char *message;
    };
    const Case cases[] = {
        { "checksum", { "OEMX", {}, "TOVRA", -1, 3 }, "SFI: Checksum" },
        { "length", { "OEMX", {}, "TOVRA", 0x100001 }, "SFI: Invalid table length 0x100001" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        install_machine({ 0x100000 });
        put(0x100000, build(c.bad));
        sfi_init();
        EXPECT_TRUE(sfi_disabled);
        EXPECT_TRUE(logged(c.message)) << log();
        EXPECT_EQ(recorded::nr_reg_cpus, 0);
        EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, seen_handler), -EINVAL);
        EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, seen_handler), -1);
        sfi_init_late();
        EXPECT_EQ(sfi_use_ioremap, 0);
    }
    // A listed table that cannot be mapped at all.
    SetUp();
    install_machine({ 0x7fffff00 });
    sfi_init();
    EXPECT_TRUE(sfi_disabled);
    // A bad table behind the XSDT disables SFI at the late start-up.
    SetUp();
    install_machine();
    put(XSDT, xsdt({ MCFG, 0x93000 }));
    put(0x93000, build({ "HPET", {}, "TOVRA", -1, 1 }));
    sfi_init();
    ASSERT_FALSE(sfi_disabled);
    sfi_init_late();
    EXPECT_TRUE(sfi_disabled);
    EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, seen_handler), -1);
}

TEST_F(Sfi, EmptyAndDuplicateTablesAndAcpiOn)
{
    // A SYST without entries: every lookup finds nothing.
    put(SYST, build({ "SYST", {} }));
    sfi_init();
    ASSERT_FALSE(sfi_disabled);
    EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, seen_handler), -EINVAL);
    EXPECT_EQ(recorded::nr_reg_cpus, 0);
    sfi_init_late();
    EXPECT_EQ(xsdt_va, nullptr);
    EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, seen_handler), -EINVAL);

    // Two tables of one signature: the first wins, unless the key's OEM ID
    // picks the second.
    SetUp();
    put(SYST, build({ "SYST", u64s({ 0x90000, 0x90100 }) }));
    put(0x90000, build({ "OEM0", u32s({ 1 }), "FIRST" }));
    put(0x90100, build({ "OEM0", u32s({ 1, 2 }), "SECOND" }));
    sfi_init();
    ASSERT_FALSE(sfi_disabled);
    EXPECT_EQ(sfi_table_parse("OEM0", nullptr, nullptr, seen_handler), 28);
    EXPECT_EQ(sfi_table_parse("OEM0", "SECOND", nullptr, seen_handler), 32);

    // With ACPI on nothing is looked at.
    SetUp();
    acpi_disabled = 0;
    install_machine();
    sfi_init();
    EXPECT_TRUE(sfi_disabled);
    EXPECT_EQ(total_maps, 0);
    EXPECT_FALSE(logged("Simple Firmware Interface"));
}

} // namespace
