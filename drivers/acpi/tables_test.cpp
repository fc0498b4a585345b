// The ACPI table manager and the MADT entry walker over the tables QEMU's
// PC firmware really provides (dumped from a 256 MiB guest), and over
// hand-corrupted copies of them.
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/bug.h>
#include <tovra/console.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <x86/irqflags.h>
#include "host_doubles.h"
#include "host_log.h"
#include "ktest_aml.h"


// The platform switch lives in the architecture's code, which the host does
// not build.
extern "C" int acpi_disabled;
int acpi_disabled;

namespace {

// clang-format off
// Root pointer at 0xf59d0 (version 1, 20 bytes).
const u8 qemu_rsdp[] = {
    0x52, 0x53, 0x44, 0x20, 0x50, 0x54, 0x52, 0x20, 0x53, 0x42, 0x4f, 0x43,
    0x48, 0x53, 0x20, 0x00, 0xd8, 0x1a, 0xfe, 0x0f,
};
// FACP, APIC, HPET, WAET and RSDT from 0x0ffe198c, back to back.
const u8 qemu_tables[] = {
    0x46, 0x41, 0x43, 0x50, 0x74, 0x00, 0x00, 0x00, 0x01, 0xe1, 0x42, 0x4f,
    0x43, 0x48, 0x53, 0x20, 0x42, 0x58, 0x50, 0x43, 0x20, 0x20, 0x20, 0x20,
    0x01, 0x00, 0x00, 0x00, 0x42, 0x58, 0x50, 0x43, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xfe, 0x0f, 0x40, 0x00, 0xfe, 0x0f, 0x01, 0x00, 0x09, 0x00,
    0xb2, 0x00, 0x00, 0x00, 0xf1, 0xf0, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x04, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x08, 0x06, 0x00, 0x00, 0xe0, 0xaf, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x04, 0x02, 0x00, 0x04, 0x04, 0x00, 0x00, 0x00,
    0xff, 0x0f, 0xff, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x32, 0x00, 0x00, 0x00, 0xa5, 0x80, 0x00, 0x00, 0x41, 0x50, 0x49, 0x43,
    0x78, 0x00, 0x00, 0x00, 0x01, 0x8a, 0x42, 0x4f, 0x43, 0x48, 0x53, 0x20,
    0x42, 0x58, 0x50, 0x43, 0x20, 0x20, 0x20, 0x20, 0x01, 0x00, 0x00, 0x00,
    0x42, 0x58, 0x50, 0x43, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0xfe,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x01, 0x0c, 0x00, 0x00, 0x00, 0x00, 0xc0, 0xfe, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x0a, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x0a,
    0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x02, 0x0a, 0x00, 0x09,
    0x09, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x02, 0x0a, 0x00, 0x0a, 0x0a, 0x00,
    0x00, 0x00, 0x0d, 0x00, 0x02, 0x0a, 0x00, 0x0b, 0x0b, 0x00, 0x00, 0x00,
    0x0d, 0x00, 0x04, 0x06, 0xff, 0x00, 0x00, 0x01, 0x48, 0x50, 0x45, 0x54,
    0x38, 0x00, 0x00, 0x00, 0x01, 0xb4, 0x42, 0x4f, 0x43, 0x48, 0x53, 0x20,
    0x42, 0x58, 0x50, 0x43, 0x20, 0x20, 0x20, 0x20, 0x01, 0x00, 0x00, 0x00,
    0x42, 0x58, 0x50, 0x43, 0x01, 0x00, 0x00, 0x00, 0x01, 0xa2, 0x86, 0x80,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xd0, 0xfe, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x57, 0x41, 0x45, 0x54, 0x28, 0x00, 0x00, 0x00,
    0x01, 0x39, 0x42, 0x4f, 0x43, 0x48, 0x53, 0x20, 0x42, 0x58, 0x50, 0x43,
    0x20, 0x20, 0x20, 0x20, 0x01, 0x00, 0x00, 0x00, 0x42, 0x58, 0x50, 0x43,
    0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x52, 0x53, 0x44, 0x54,
    0x34, 0x00, 0x00, 0x00, 0x01, 0xd4, 0x42, 0x4f, 0x43, 0x48, 0x53, 0x20,
    0x42, 0x58, 0x50, 0x43, 0x20, 0x20, 0x20, 0x20, 0x01, 0x00, 0x00, 0x00,
    0x42, 0x58, 0x50, 0x43, 0x01, 0x00, 0x00, 0x00, 0x8c, 0x19, 0xfe, 0x0f,
    0x00, 0x1a, 0xfe, 0x0f, 0x78, 0x1a, 0xfe, 0x0f, 0xb0, 0x1a, 0xfe, 0x0f,
};
// FACS at 0x0ffe0000.
const u8 qemu_facs[] = {
    0x46, 0x41, 0x43, 0x53, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
};
// The DSDT's header at 0x0ffe0040 (its 6476 bytes of AML are not kept).
const u8 qemu_dsdt_header[] = {
    0x44, 0x53, 0x44, 0x54, 0x4c, 0x19, 0x00, 0x00, 0x01, 0x28, 0x42, 0x4f,
    0x43, 0x48, 0x53, 0x20, 0x42, 0x58, 0x50, 0x43, 0x20, 0x20, 0x20, 0x20,
    0x01, 0x00, 0x00, 0x00, 0x42, 0x58, 0x50, 0x43, 0x01, 0x00, 0x00, 0x00,
};
// clang-format on

constexpr u32 RSDP_ADDR = 0xf59d0, TABLES_BASE = 0x0ffe0000, FACS_ADDR = 0x0ffe0000,
              DSDT_ADDR = 0x0ffe0040, DSDT_LEN = 0x194c, FACP_ADDR = 0x0ffe198c,
              MADT_ADDR = 0x0ffe1a00, HPET_ADDR = 0x0ffe1a78, WAET_ADDR = 0x0ffe1ab0,
              RSDT_ADDR = 0x0ffe1ad8, TABLES_END = 0x0ffe1b0c, EBDA_ADDR = 0x9fc00;

// Physical memory as the guest had it: a few regions; anything outside them
// cannot be mapped, so a length running past a region is a length beyond
// its mapping.
struct region {
    u32 base;
    std::vector<u8> bytes;
};
std::vector<region> phys;
// Mappings handed out and not yet given back, by virtual address.
std::map<void *, u32> live_maps;

u8 *at(u32 pa, u32 len = 1)
{
    for (auto &r : phys)
        if (pa >= r.base && (u64)pa + len <= (u64)r.base + r.bytes.size())
            return r.bytes.data() + (pa - r.base);
    return nullptr;
}

void put(u32 pa, const u8 *src, u32 len) { memcpy(at(pa, len), src, len); }
template <typename T> void poke(u32 pa, T v) { memcpy(at(pa, sizeof(T)), &v, sizeof(T)); }

// Makes the table at pa sum to zero again after an edit.
void fix_checksum(u32 pa)
{
    u32 len;
    memcpy(&len, at(pa + 4, 4), 4);
    u8 *t = at(pa, len);
    t[9] = 0;
    t[9] = (u8)-acpi_tb_checksum(t, len);
}

std::string console_text;
void capture_write(struct console *, const char *text, unsigned len) { console_text.append(text, len); }
struct console capture_console;

bool logged(const std::string &s) { return console_text.find(s) != std::string::npos; }

}  // namespace

extern "C" void *__acpi_map_table(unsigned long pa, unsigned long size)
{
    u8 *p = size ? at((u32)pa, (u32)size) : nullptr;
    if (p)
        live_maps[p]++;
    return p;
}

extern "C" void __acpi_unmap_table(void *map, unsigned long size)
{
    auto it = live_maps.find(map);
    ASSERT_NE(it, live_maps.end()) << "unmapping what was never mapped";
    if (--it->second == 0)
        live_maps.erase(it);
}

namespace {

// The OS layer's mapping cache once mappings are permanent: entries by
// virtual address, a covering entry handed out again with one more
// reference. Physical addresses in cache_refuses cannot be mapped (as
// ordinary RAM longer than a page).
struct cached {
    u32 pa, len;
    unsigned long refs;
};
std::map<u8 *, cached> cache;
std::set<u32> cache_refuses;

cached *cache_entry_at(u32 pa)
{
    for (auto &e : cache)
        if (e.second.pa <= pa && pa < e.second.pa + e.second.len)
            return &e.second;
    return nullptr;
}

}  // namespace

extern "C" void *acpi_os_map_iomem(acpi_physical_address pa, acpi_size size)
{
    if (cache_refuses.count(pa))
        return nullptr;
    for (auto &e : cache)
        if (e.second.pa <= pa && (u64)pa + size <= (u64)e.second.pa + e.second.len) {
            e.second.refs++;
            return e.first + (pa - e.second.pa);
        }
    u8 *p = size ? at(pa, size) : nullptr;
    if (p)
        cache[p] = { pa, size, 1 };
    return p;
}

extern "C" bool acpi_os_drop_iomem(void *virt, acpi_size size)
{
    for (auto it = cache.begin(); it != cache.end(); ++it)
        if (it->first <= (u8 *)virt && (u8 *)virt + size <= it->first + it->second.len) {
            if (!--it->second.refs)
                cache.erase(it);
            return true;
        }
    return false;
}

extern "C" void acpi_os_unmap_iomem(void *virt, acpi_size size)
{
    EXPECT_TRUE(acpi_os_drop_iomem(virt, size)) << "unmapping what the cache never mapped";
}

namespace {

class acpi_tables_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        phys.clear();
        phys.push_back({ 0, std::vector<u8>(0x600) });
        phys.push_back({ EBDA_ADDR, std::vector<u8>(ACPI_EBDA_WINDOW_SIZE) });
        phys.push_back({ ACPI_HI_RSDP_WINDOW_BASE, std::vector<u8>(ACPI_HI_RSDP_WINDOW_SIZE) });
        phys.push_back({ TABLES_BASE, std::vector<u8>(TABLES_END - TABLES_BASE) });
        poke<u16>(ACPI_EBDA_PTR_LOCATION, EBDA_ADDR >> 4);
        put(RSDP_ADDR, qemu_rsdp, sizeof(qemu_rsdp));
        put(FACS_ADDR, qemu_facs, sizeof(qemu_facs));
        // The AML body is zeros here; only the header and the sum are real.
        put(DSDT_ADDR, qemu_dsdt_header, sizeof(qemu_dsdt_header));
        fix_checksum(DSDT_ADDR);
        put(FACP_ADDR, qemu_tables, sizeof(qemu_tables));
        live_maps.clear();
        cache.clear();
        cache_refuses.clear();
        acpi_gbl_permanent_mmap = 0;
        acpi_disabled = 0;
        acpi_rsdp = 0;
        acpi_apic_instance = 0;
        acpi_gbl_do_not_use_xsdt = 0;
        acpi_tables_addr = 0;
        all_tables_size = 0;

        set_cpu_online(0, true);
        tovra_host_eflags = 0x200;
        console_loglevel = 8;
        memset(&capture_console, 0, sizeof(capture_console));
        snprintf(capture_console.name, sizeof(capture_console.name), "acpit");
        capture_console.write = capture_write;
        capture_console.index = 0;
        capture_console.flags = CON_ENABLED;
        register_console(&capture_console);
        console_text.clear();
    }
    void TearDown() override
    {
        unregister_console(&capture_console);
        EXPECT_TRUE(live_maps.empty()) << live_maps.size() << " mappings left";
    }
    std::vector<std::string> listed()
    {
        std::vector<std::string> v;
        for (u32 i = 0; i < acpi_gbl_root_table_list.current_table_count; i++)
            v.emplace_back(acpi_gbl_root_table_list.tables[i].signature, 4);
        return v;
    }
};

using sigs = std::vector<std::string>;

TEST_F(acpi_tables_test, qemu_tables_are_listed_and_found)
{
    ASSERT_EQ(acpi_table_init(), 0);
    EXPECT_EQ(listed(), (sigs{ "FACP", "APIC", "HPET", "WAET", "DSDT", "FACS" }));
    EXPECT_TRUE(logged("ACPI: RSDP 0x000f59d0 000014 (v00 BOCHS )\n")) << console_text;
    EXPECT_TRUE(logged("ACPI: RSDT 0x0ffe1ad8 000034 (v01 BOCHS  BXPC     00000001 BXPC 00000001)\n"));
    EXPECT_TRUE(logged("ACPI: APIC 0x0ffe1a00 000078 (v01 BOCHS  BXPC     00000001 BXPC 00000001)\n"));
    EXPECT_TRUE(logged("ACPI: FACS 0x0ffe0000 000040\n"));

    struct acpi_table_header *t = nullptr;
    acpi_size size = 0;
    ASSERT_EQ(acpi_get_table_with_size("APIC", 0, &t, &size), (acpi_status)AE_OK);
    EXPECT_EQ(t, (void *)at(MADT_ADDR));
    EXPECT_EQ(size, 0x78u);
    early_acpi_os_unmap_memory(t, size);
    // Instances count from one; 0 is the first as well.
    ASSERT_EQ(acpi_get_table_with_size("APIC", 1, &t, &size), (acpi_status)AE_OK);
    early_acpi_os_unmap_memory(t, size);
    EXPECT_EQ(acpi_get_table_with_size("APIC", 2, &t, &size), (acpi_status)AE_NOT_FOUND);
    EXPECT_EQ(acpi_get_table("SSDT", 0, &t), (acpi_status)AE_NOT_FOUND);
    EXPECT_EQ(acpi_get_table(nullptr, 0, &t), (acpi_status)AE_BAD_PARAMETER);

    struct acpi_table_header h;
    ASSERT_EQ(acpi_get_table_header("HPET", 0, &h), (acpi_status)AE_OK);
    EXPECT_EQ(h.length, 0x38u);
    EXPECT_EQ(memcmp(h.oem_table_id, "BXPC    ", 8), 0);
    ASSERT_EQ(acpi_get_table_header("FACS", 0, &h), (acpi_status)AE_OK);
    EXPECT_EQ(h.length, 0x40u);

    ASSERT_EQ(acpi_get_table_by_index(4, &t), (acpi_status)AE_OK);
    EXPECT_EQ(memcmp(t->signature, "DSDT", 4), 0);
    acpi_os_unmap_memory(t, t->length);
    EXPECT_EQ(acpi_get_table_by_index(6, &t), (acpi_status)AE_BAD_PARAMETER);
}

// A copy of QEMU's HPET with another OEM revision, summing to zero.
std::vector<u8> hpet_with_revision(u32 rev)
{
    std::vector<u8> t(at(HPET_ADDR), at(HPET_ADDR) + 0x38);
    memcpy(&t[24], &rev, 4);
    t[9] = 0;
    t[9] = (u8)-acpi_tb_checksum(t.data(), (u32)t.size());
    return t;
}

// An initial RAM disk's tables copied to an area of their own.
void put_override_area(u32 base, const std::vector<std::vector<u8>> &tables)
{
    std::vector<u8> area;
    for (const auto &t : tables)
        area.insert(area.end(), t.begin(), t.end());
    phys.push_back({ base, area });
    acpi_tables_addr = base;
    all_tables_size = (u32)area.size();
}

// A table of the initial RAM disk takes the place of the firmware table
// with its signature and OEM table ID, the first of two such winning; the
// kernel is tainted. Others are left alone.
TEST_F(acpi_tables_test, initrd_tables_replace_firmware_tables)
{
    constexpr u32 AREA = 0x01000000;
    std::vector<u8> ssdt(36);
    memcpy(&ssdt[0], "SSDT", 4);
    ssdt[4] = 36;
    memcpy(&ssdt[10], "TOVRA OVERRIDE", 14);
    ssdt[9] = (u8)-acpi_tb_checksum(ssdt.data(), 36);
    put_override_area(AREA, { ssdt, hpet_with_revision(0x1234), hpet_with_revision(0x5678) });
    host_taints = 0;
    ASSERT_EQ(acpi_table_init(), 0);
    EXPECT_EQ(listed(), (sigs{ "FACP", "APIC", "HPET", "WAET", "DSDT", "FACS" }));
    struct acpi_table_header h;
    ASSERT_EQ(acpi_get_table_header("HPET", 0, &h), (acpi_status)AE_OK);
    EXPECT_EQ(h.oem_revision, 0x1234u);
    EXPECT_EQ(acpi_gbl_root_table_list.tables[2].address, AREA + 36);
    EXPECT_EQ(acpi_gbl_root_table_list.tables[3].address, WAET_ADDR);
    EXPECT_TRUE(logged("ACPI: Override [HPET-BXPC    ], this is unsafe: tainting kernel\n")) << console_text;
    EXPECT_TRUE(logged("ACPI: HPET 0x01000024 000038 (v01 BOCHS  BXPC     00001234 BXPC 00000001)\n"))
        << console_text;
    EXPECT_EQ(host_taints, 1UL << TAINT_OVERRIDDEN_ACPI_TABLE);
    acpi_tables_addr = 0;
    all_tables_size = 0;
}

// An area whose table runs past its end (changed since it was filled) is a
// warning and overrides nothing.
TEST_F(acpi_tables_test, initrd_table_past_the_area_is_not_used)
{
    constexpr u32 AREA = 0x01000000;
    std::vector<u8> hpet = hpet_with_revision(0x1234);
    put_override_area(AREA, { hpet });
    all_tables_size = 0x30;    // shorter than the table
    // Room for the header walk, whatever the size says.
    phys.back().bytes.resize(0x100);
    int warns = host_warn_count;
    host_taints = 0;
    ASSERT_EQ(acpi_table_init(), 0);
    struct acpi_table_header h;
    ASSERT_EQ(acpi_get_table_header("HPET", 0, &h), (acpi_status)AE_OK);
    EXPECT_EQ(h.oem_revision, 1u);
    // Asked once for each table but the FACS, and warned each time.
    EXPECT_EQ(host_warn_count, warns + 5);
    EXPECT_EQ(host_taints, 0UL);
    acpi_tables_addr = 0;
    all_tables_size = 0;
}

// The checks a table file of the initial RAM disk passes before it is used.
TEST(acpi_initrd_tables, files_checked_before_use)
{
    std::vector<u8> good(36);
    memcpy(&good[0], "SSDT", 4);
    good[4] = 36;
    good[9] = (u8)-acpi_tb_checksum(good.data(), 36);
    struct {
        const char *what;
        std::vector<u8> file;
        const char *message;
    } cases[] = {
        { "a good table", good, nullptr },
        { "shorter than a header", std::vector<u8>(good.begin(), good.begin() + 35),
          "ACPI OVERRIDE: Table smaller than ACPI header [kernel/firmware/acpi/t.aml]" },
        { "unknown signature", good, "ACPI OVERRIDE: Unknown signature [kernel/firmware/acpi/t.aml]" },
        { "longer file", good, "ACPI OVERRIDE: File length does not match table length [kernel/firmware/acpi/t.aml]" },
        { "bad checksum", good, "ACPI OVERRIDE: Bad table checksum [kernel/firmware/acpi/t.aml]" },
    };
    memcpy(&cases[2].file[0], "SSDX", 4);
    cases[3].file.push_back(0);
    cases[4].file[20] ^= 1;
    // Read from the log itself: a console of the test's own gets nothing
    // when no other test set the consoles up before.
    for (auto &c : cases) {
        u64 since = log_next_seq;
        int r = acpi_initrd_table_check("kernel/firmware/acpi/", "t.aml", c.file.data(), c.file.size());
        EXPECT_EQ(r, c.message ? -EINVAL : 0) << c.what;
        std::string log = host_log_since(since);
        if (c.message)
            EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        else
            EXPECT_EQ(log, "") << c.what;
    }
}

TEST_F(acpi_tables_test, root_pointer_search_and_override)
{
    acpi_physical_address pa = 0;
    ASSERT_EQ(acpi_find_root_pointer(&pa), (acpi_status)AE_OK);
    EXPECT_EQ(pa, RSDP_ADDR);
    // The extended BIOS data area is searched first; an unaligned copy is
    // never found, nor one whose signature differs after its first word
    // (its checksum still right).
    put(EBDA_ADDR + 0x10, qemu_rsdp, sizeof(qemu_rsdp));
    at(EBDA_ADDR + 0x10)[6]++;
    at(EBDA_ADDR + 0x10)[8]--;
    put(EBDA_ADDR + 0x20, qemu_rsdp, sizeof(qemu_rsdp));
    put(EBDA_ADDR + 0x48 + 4, qemu_rsdp, sizeof(qemu_rsdp));
    ASSERT_EQ(acpi_find_root_pointer(&pa), (acpi_status)AE_OK);
    EXPECT_EQ(pa, EBDA_ADDR + 0x20u);
    memset(at(EBDA_ADDR + 0x20, 20), 0, 20);
    ASSERT_EQ(acpi_find_root_pointer(&pa), (acpi_status)AE_OK);
    EXPECT_EQ(pa, RSDP_ADDR);
    // A version-2 pointer must pass its extended checksum too.
    at(RSDP_ADDR)[15] = 2;
    at(RSDP_ADDR)[8] -= 2;
    at(RSDP_ADDR)[32] = 1;
    EXPECT_EQ(acpi_find_root_pointer(&pa), (acpi_status)AE_NOT_FOUND);
    EXPECT_TRUE(logged("ACPI: A valid RSDP was not found\n"));
    // "acpi_rsdp=" skips the search.
    acpi_rsdp = EBDA_ADDR + 0x100;
    put(EBDA_ADDR + 0x100, qemu_rsdp, sizeof(qemu_rsdp));
    EXPECT_EQ(acpi_os_get_root_pointer(), EBDA_ADDR + 0x100u);
    ASSERT_EQ(acpi_table_init(), 0);
    EXPECT_EQ(listed().size(), 6u);
}

// A version-2 root pointer with an XSDT of 64-bit entries built from QEMU's
// RSDT: the XSDT is walked unless "acpi=rsdt" asks for the RSDT; an entry
// above 4 GiB is skipped.
TEST_F(acpi_tables_test, xsdt_preferred_unless_rsdt_asked)
{
    constexpr u32 XSDT_ADDR = 0x0ffe3000, RSDP2_ADDR = EBDA_ADDR + 0x40;
    phys.push_back({ XSDT_ADDR, std::vector<u8>(36 + 5 * 8) });
    put(XSDT_ADDR, at(RSDT_ADDR, 36), 36);
    memcpy(at(XSDT_ADDR, 4), "XSDT", 4);
    poke<u32>(XSDT_ADDR + 4, 36 + 5 * 8);
    for (u32 i = 0; i < 4; i++) {
        u32 a;
        memcpy(&a, at(RSDT_ADDR + 36 + 4 * i, 4), 4);
        poke<u64>(XSDT_ADDR + 36 + 8 * i, a);
    }
    poke<u64>(XSDT_ADDR + 36 + 32, 0x100000000ULL);
    fix_checksum(XSDT_ADDR);
    struct acpi_table_rsdp r;
    memcpy(&r, qemu_rsdp, sizeof(qemu_rsdp));
    r.revision = 2;
    r.length = sizeof(r);
    r.xsdt_physical_address = XSDT_ADDR;
    memset(r.reserved, 0, sizeof(r.reserved));
    r.checksum = 0;
    r.checksum = (u8)-acpi_tb_checksum((const u8 *)&r, ACPI_RSDP_CHECKSUM_LENGTH);
    r.extended_checksum = 0;
    r.extended_checksum = (u8)-acpi_tb_checksum((const u8 *)&r, sizeof(r));
    put(RSDP2_ADDR, (const u8 *)&r, sizeof(r));

    ASSERT_EQ(acpi_table_init(), 0);
    EXPECT_TRUE(logged("ACPI: RSDP 0x0009fc40 000024 (v02 BOCHS )\n")) << console_text;
    EXPECT_TRUE(logged("ACPI: XSDT 0x0ffe3000 00004C"));
    EXPECT_TRUE(logged("ACPI: Table address 0x100000000 above 4 GiB ignored\n"));
    EXPECT_EQ(listed(), (sigs{ "FACP", "APIC", "HPET", "WAET", "DSDT", "FACS" }));

    console_text.clear();
    acpi_gbl_do_not_use_xsdt = 1;
    ASSERT_EQ(acpi_table_init(), 0);
    EXPECT_TRUE(logged("ACPI: RSDT 0x0ffe1ad8")) << console_text;
    EXPECT_FALSE(logged("XSDT"));
    EXPECT_EQ(listed().size(), 6u);
}

// Each corruption is made to the firmware's bytes before the tables are
// read; the damaged table is refused with its message, the rest stay.
TEST_F(acpi_tables_test, corrupted_tables_are_refused)
{
    struct {
        const char *what;
        void (*corrupt)();
        int init;
        sigs tables;
        const char *message;
    } cases[] = {
        { "madt checksum", [] { at(MADT_ADDR)[44] ^= 0x10; }, 0,
          { "FACP", "HPET", "WAET", "DSDT", "FACS" },
          "ACPI: Incorrect checksum in table [APIC] - 0x8A, should be 0x7A\n" },
        { "length beyond the mapping", [] { poke<u32>(WAET_ADDR + 4, 0x1000); }, 0,
          { "FACP", "APIC", "HPET", "DSDT", "FACS" },
          "ACPI: Could not map table at 0x0ffe1ab0, length 0x1000\n" },
        { "length below a header", [] { poke<u32>(HPET_ADDR + 4, 8); }, 0,
          { "FACP", "APIC", "WAET", "DSDT", "FACS" },
          "ACPI: Invalid table length 0x8 at 0x0ffe1a78\n" },
        { "zero length", [] { poke<u32>(HPET_ADDR + 4, 0); }, 0,
          { "FACP", "APIC", "WAET", "DSDT", "FACS" },
          "ACPI: Could not map table header at 0x0ffe1a78\n" },
        { "entry outside memory", [] { poke<u32>(RSDT_ADDR + 44, 0x12345678); fix_checksum(RSDT_ADDR); }, 0,
          { "FACP", "APIC", "WAET", "DSDT", "FACS" },
          "ACPI: Could not map table header at 0x12345678\n" },
        { "rsdt checksum", [] { at(RSDT_ADDR)[40] ^= 1; }, -EINVAL, {},
          "ACPI: Incorrect checksum in table [RSDT]" },
        { "rsdt longer than memory", [] { poke<u32>(RSDT_ADDR + 4, 0x40); }, -EINVAL, {},
          "ACPI: Could not map table at 0x0ffe1ad8, length 0x40\n" },
        { "rsdp checksum", [] { at(RSDP_ADDR)[16] ^= 1; }, -EINVAL, {},
          "ACPI: A valid RSDP was not found\n" },
        { "facs signature", [] { at(FACS_ADDR)[0] = 'X'; }, 0,
          { "FACP", "APIC", "HPET", "WAET", "DSDT" },
          "ACPI: Invalid signature 0x53434158 for FACS at 0x0ffe0000\n" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.corrupt();
        EXPECT_EQ(acpi_table_init(), c.init);
        if (!c.init) {
            EXPECT_EQ(listed(), c.tables);
        }
        EXPECT_TRUE(logged(c.message)) << console_text;
    }
}

// What the handlers saw, checked against the table's bounds as they go.
struct seen_entry {
    u8 type, length;
    u32 offset;
};
std::vector<seen_entry> seen;
int handler_result;
u32 madt_addr = MADT_ADDR;

int record_entry(struct acpi_subtable_header *h, const unsigned long end)
{
    auto *madt = (const u8 *)at(madt_addr);
    EXPECT_GE((const u8 *)h, madt + sizeof(struct acpi_table_madt));
    EXPECT_LE((unsigned long)h + h->length, end);
    EXPECT_EQ(end, (unsigned long)madt + ((struct acpi_table_header *)madt)->length);
    seen.push_back({ h->type, h->length, (u32)((const u8 *)h - madt) });
    acpi_table_print_madt_entry(h);
    return handler_result;
}

// A handler as the platform code writes it: short entries are refused.
int checked_lapic(struct acpi_subtable_header *h, const unsigned long end)
{
    auto *p = (struct acpi_madt_local_apic *)h;
    if (bad_madt_entry(p, end))
        return -EINVAL;
    return record_entry(h, end);
}

class acpi_madt_test : public acpi_tables_test {
protected:
    void SetUp() override
    {
        acpi_tables_test::SetUp();
        seen.clear();
        handler_result = 0;
        madt_addr = MADT_ADDR;
    }
    int parse(int type, unsigned int max, acpi_tbl_entry_handler h = record_entry)
    {
        EXPECT_EQ(acpi_table_init(), 0);
        seen.clear();
        console_text.clear();
        return acpi_table_parse_madt((enum acpi_madt_type)type, h, max);
    }
};

TEST_F(acpi_madt_test, qemu_madt_entries)
{
    EXPECT_EQ(parse(ACPI_MADT_TYPE_LOCAL_APIC, 256), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].offset, 44u);
    EXPECT_TRUE(logged("ACPI: LAPIC (acpi_id[0x00] lapic_id[0x00] enabled)\n")) << console_text;

    EXPECT_EQ(parse(ACPI_MADT_TYPE_IO_APIC, 64), 1);
    EXPECT_TRUE(logged("ACPI: IOAPIC (id[0x00] address[0xfec00000] gsi_base[0])\n")) << console_text;

    EXPECT_EQ(parse(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 16), 5);
    EXPECT_TRUE(logged("ACPI: INT_SRC_OVR (bus 0 bus_irq 0 global_irq 2 dfl dfl)\n")) << console_text;
    EXPECT_TRUE(logged("ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 high level)\n"));

    EXPECT_EQ(parse(ACPI_MADT_TYPE_LOCAL_APIC_NMI, 0), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(logged("ACPI: LAPIC_NMI (acpi_id[0xff] dfl dfl lint[0x1])\n")) << console_text;
    EXPECT_EQ(parse(ACPI_MADT_TYPE_LOCAL_X2APIC, 0), 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(acpi_madt_test, max_entries_and_handler_failure)
{
    // Two of five handled, all five counted and the excess reported.
    EXPECT_EQ(parse(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 2), 5);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(logged("ACPI: [APIC:0x02] ignored 3 entries of 5 found\n")) << console_text;
    // Without a limit every entry is handled and nothing is counted.
    EXPECT_EQ(parse(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 0), 0);
    EXPECT_EQ(seen.size(), 5u);
    handler_result = 1;
    EXPECT_EQ(parse(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 0), -EINVAL);
    EXPECT_EQ(seen.size(), 1u);
}

// Offsets of the entries in QEMU's MADT: LAPIC 44, IOAPIC 52, five
// overrides 64..104, LAPIC_NMI 114 (6 bytes, to the end at 120).
TEST_F(acpi_madt_test, malformed_entries_are_refused)
{
    struct {
        const char *what;
        u32 offset;
        u8 length;
        int type;
        int result;
        size_t handled;
        const char *message;
    } cases[] = {
        { "zero length", 52, 0, ACPI_MADT_TYPE_LOCAL_APIC, -EINVAL, 1,
          "ACPI: [APIC:0x00] Invalid zero length\n" },
        { "zero length, other type", 84, 0, ACPI_MADT_TYPE_IO_APIC, -EINVAL, 1,
          "ACPI: [APIC:0x01] Invalid zero length\n" },
        { "runs past the end", 114, 7, ACPI_MADT_TYPE_LOCAL_APIC_NMI, -EINVAL, 0,
          "ACPI: [APIC:0x04] Entry of length 0x7 runs past the table end\n" },
        { "far past the end", 104, 0xff, ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, -EINVAL, 4,
          "ACPI: [APIC:0x02] Entry of length 0xff runs past the table end\n" },
        // The NMI entry cut to 4 bytes leaves a 2-byte "LAPIC" of length 1
        // at the very end: the walker hands it over, the handler refuses it.
        { "short entry", 114, 4, ACPI_MADT_TYPE_LOCAL_APIC, -EINVAL, 1, "" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        at(MADT_ADDR + c.offset)[1] = c.length;
        fix_checksum(MADT_ADDR);
        acpi_tbl_entry_handler h = c.type == ACPI_MADT_TYPE_LOCAL_APIC ? checked_lapic : record_entry;
        EXPECT_EQ(parse(c.type, 0, h), c.result);
        EXPECT_EQ(seen.size(), c.handled);
        EXPECT_TRUE(logged(c.message)) << console_text;
    }
}

TEST_F(acpi_madt_test, short_entry_is_not_printed_past_its_length)
{
    ASSERT_EQ(acpi_table_init(), 0);
    u8 lapic[8] = { 0, 6, 1, 2, 1, 0, 0, 0 };
    acpi_table_print_madt_entry((struct acpi_subtable_header *)lapic);
    EXPECT_TRUE(logged("ACPI: [APIC:0x00] Invalid length 0x6\n")) << console_text;
    EXPECT_FALSE(logged("LAPIC ("));
}

TEST_F(acpi_madt_test, walkers_refuse_when_off_absent_or_misused)
{
    ASSERT_EQ(acpi_table_init(), 0);
    EXPECT_EQ(acpi_table_parse_entries("APIC", 44, 0, nullptr, 0), -EINVAL);
    EXPECT_EQ(acpi_table_parse_entries("SRAT", 48, 0, record_entry, 0), -ENODEV);
    EXPECT_TRUE(logged("ACPI: SRAT not present\n"));
    // A header size past the table's end walks nothing.
    EXPECT_EQ(acpi_table_parse_entries("APIC", 0x1000, 0, record_entry, 8), 0);
    int calls = 0;
    static int *pcalls;
    pcalls = &calls;
    auto table_handler = [](struct acpi_table_header *t) { ++*pcalls; return 5; };
    EXPECT_EQ(acpi_table_parse("HPET", table_handler), 0);
    EXPECT_EQ(acpi_table_parse("SSDT", table_handler), -ENODEV);
    EXPECT_EQ(acpi_table_parse(nullptr, table_handler), -EINVAL);
    EXPECT_EQ(calls, 1);
    acpi_disabled = 1;
    EXPECT_EQ(acpi_table_parse("HPET", table_handler), -ENODEV);
    EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, record_entry, 0), -ENODEV);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(seen.empty());
}

// A second MADT (the WAET slot of the RSDT pointed at a copy) is reported;
// "acpi_apic_instance=2" makes the walkers use it.
TEST_F(acpi_madt_test, second_madt)
{
    phys.push_back({ 0x0ffe2000, std::vector<u8>(0x78) });
    put(0x0ffe2000, at(MADT_ADDR, 0x78), 0x78);
    at(0x0ffe2000)[44 + 3] = 7;   // the LAPIC's ID
    fix_checksum(0x0ffe2000);
    poke<u32>(RSDT_ADDR + 48, 0x0ffe2000);
    fix_checksum(RSDT_ADDR);
    acpi_apic_instance = 2;
    ASSERT_EQ(acpi_table_init(), 0);
    EXPECT_TRUE(logged("ACPI: BIOS bug: multiple APIC/MADT found, using 2\n")) << console_text;
    EXPECT_EQ(acpi_apic_instance, 2);
    madt_addr = 0x0ffe2000;
    EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, record_entry, 0), 0);
    EXPECT_TRUE(logged("lapic_id[0x07]"));
    // With one MADT the instance falls back to the first.
    TearDown();
    SetUp();
    acpi_apic_instance = 2;
    ASSERT_EQ(acpi_table_init(), 0);
    EXPECT_EQ(acpi_apic_instance, 0);
}

}  // namespace

namespace {

// Start-up up to the interpreter: the list read through early mappings,
// then mappings permanent and the list moved over.
class acpi_permanent_tables_test : public acpi_tables_test {
protected:
    void reallocate()
    {
        ASSERT_EQ(acpi_table_init(), 0);
        acpi_gbl_permanent_mmap = 1;
        ASSERT_EQ(acpi_reallocate_root_table(), (acpi_status)AE_OK);
    }
    void TearDown() override
    {
        acpi_terminate();
        acpi_tables_test::TearDown();
    }
};

struct table_event {
    u32 event;
    std::vector<u8> bytes;
    void *table;
};
std::vector<table_event> table_events;

acpi_status record_table_event(u32 event, void *table, void *context)
{
    auto *h = (struct acpi_table_header *)table;
    table_events.push_back({ event, std::vector<u8>((u8 *)h, (u8 *)h + h->length), table });
    return context == &table_events ? AE_OK : AE_ERROR;
}

// An SSDT with Name(\NAME, value), checksum included.
std::vector<u8> ssdt_with_name(const char *name, u32 value)
{
    std::vector<u8> t(128);
    ktest_aml_writer w = ktest_aml_begin(t.data(), (u32)t.size());
    w.name_int(name, value);
    ktest_aml_finish(w, "DYNAMIC");
    t.resize(w.n);
    return t;
}

u64 eval_integer(const char *path)
{
    union acpi_object o;
    struct acpi_buffer b = { sizeof(o), &o };
    if (acpi_evaluate_object(nullptr, path, nullptr, &b) || o.type != ACPI_TYPE_INTEGER)
        return ~0ULL;
    return o.integer.value;
}

}  // namespace

// The tables read through the early windows are held through the mapping
// cache afterwards, one reference each, and every early mapping is given
// back. A look-up takes one more reference of the list's mapping, which
// the unmap gives back; an address neither cached nor the list's warns.
TEST_F(acpi_permanent_tables_test, tables_move_to_permanent_mappings)
{
    EXPECT_EQ(acpi_reallocate_root_table(), (acpi_status)AE_ERROR) << "before mappings are permanent";
    reallocate();
    EXPECT_TRUE(live_maps.empty()) << live_maps.size() << " early mappings held";
    struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    ASSERT_EQ(list.current_table_count, 6u);
    EXPECT_EQ(list.flags, ACPI_ROOT_ORIGIN_ALLOCATED | ACPI_ROOT_ALLOW_RESIZE);
    for (u32 i = 0; i < list.current_table_count; i++) {
        const struct acpi_table_desc &d = list.tables[i];
        EXPECT_EQ((u8 *)d.pointer, at(d.address)) << d.signature;
        cached *c = cache_entry_at(d.address);
        ASSERT_TRUE(c) << d.signature;
        EXPECT_EQ(c->refs, 1u) << d.signature;
    }
    struct acpi_table_header *t = nullptr;
    acpi_size size = 0;
    ASSERT_EQ(acpi_get_table_with_size("APIC", 0, &t, &size), (acpi_status)AE_OK);
    EXPECT_EQ((u8 *)t, at(MADT_ADDR));
    EXPECT_EQ(cache_entry_at(MADT_ADDR)->refs, 2u);
    acpi_os_unmap_memory(t, size);
    EXPECT_EQ(cache_entry_at(MADT_ADDR)->refs, 1u);
    // Early users' unmapping is a no-op now: the list's mapping stays.
    ASSERT_EQ(acpi_get_table_by_index(4, &t), (acpi_status)AE_OK);
    early_acpi_os_unmap_memory(t, t->length);
    EXPECT_EQ(cache_entry_at(DSDT_ADDR)->refs, 2u);
    struct acpi_table_header h;
    ASSERT_EQ(acpi_get_table_header("HPET", 0, &h), (acpi_status)AE_OK);
    EXPECT_EQ(h.length, 0x38u);
    EXPECT_TRUE(live_maps.empty());

    int warns = host_warn_count;
    acpi_os_unmap_memory(at(RSDP_ADDR), 4);
    EXPECT_EQ(host_warn_count, warns + 1);
    EXPECT_EQ(acpi_reallocate_root_table(), (acpi_status)AE_SUPPORT) << "a second time";

    // The DSDT copied into kernel memory: the list gives its reference
    // back, a user's outlives it; users get the copy from then on.
    struct acpi_table_header *copy = acpi_tb_copy_table(4);
    ASSERT_TRUE(copy);
    EXPECT_NE((u8 *)copy, at(DSDT_ADDR));
    EXPECT_EQ(memcmp(copy, at(DSDT_ADDR), DSDT_LEN), 0);
    EXPECT_TRUE(logged("ACPI: Forced DSDT copy: length 0x0194C copied locally, original unmapped\n"))
        << console_text;
    EXPECT_EQ(cache_entry_at(DSDT_ADDR)->refs, 1u);
    EXPECT_EQ(acpi_tb_copy_table(4), copy) << "copied once";
    ASSERT_EQ(acpi_get_table("DSDT", 0, &t), (acpi_status)AE_OK);
    EXPECT_EQ(t, copy);
    acpi_os_unmap_memory(t, t->length);
    EXPECT_EQ(host_warn_count, warns + 1);
    ASSERT_EQ(acpi_get_table_by_index(4, &t), (acpi_status)AE_OK);
    EXPECT_EQ(t, copy);
}

// A table the cache cannot map is copied through the early mapper while it
// may still be used; its users get the copy and give nothing back. A table
// changed since it was listed is refused; the others stay.
TEST_F(acpi_permanent_tables_test, unmappable_table_copied_changed_one_refused)
{
    cache_refuses.insert(HPET_ADDR);
    ASSERT_EQ(acpi_table_init(), 0);
    poke<u32>(WAET_ADDR + 4, 0x30);  // longer than listed
    acpi_gbl_permanent_mmap = 1;
    ASSERT_EQ(acpi_reallocate_root_table(), (acpi_status)AE_OK);
    EXPECT_TRUE(live_maps.empty());
    EXPECT_TRUE(logged("ACPI: Could not map table [WAET] at 0x0ffe1ab0\n")) << console_text;
    const struct acpi_table_desc &hpet = acpi_gbl_root_table_list.tables[2];
    EXPECT_EQ(hpet.flags & ACPI_TABLE_ORIGIN_ALLOCATED, ACPI_TABLE_ORIGIN_ALLOCATED);
    EXPECT_NE((u8 *)hpet.pointer, at(HPET_ADDR));
    EXPECT_EQ(cache_entry_at(HPET_ADDR), nullptr);
    struct acpi_table_header *t = nullptr;
    ASSERT_EQ(acpi_get_table("HPET", 0, &t), (acpi_status)AE_OK);
    EXPECT_EQ(t, hpet.pointer);
    EXPECT_EQ(memcmp(t, at(HPET_ADDR), 0x38), 0);
    int warns = host_warn_count;
    acpi_os_unmap_memory(t, t->length);
    EXPECT_EQ(host_warn_count, warns);
    EXPECT_EQ(acpi_get_table("WAET", 0, &t), (acpi_status)AE_INVALID_TABLE_LENGTH);
    ASSERT_EQ(acpi_get_table("APIC", 0, &t), (acpi_status)AE_OK);
    acpi_os_unmap_memory(t, t->length);
}

// A definition block loaded at run time is checked like a firmware table,
// listed as the list's own copy (growing the list past its room), loaded
// into the namespace and reported to the handler; the same table twice,
// another signature, a bad checksum are refused.
TEST_F(acpi_permanent_tables_test, run_time_tables_listed_loaded_and_reported)
{
    std::vector<u8> first = ssdt_with_name("\\DYN0", 0x1234);
    ASSERT_EQ(acpi_table_init(), 0);
    EXPECT_EQ(acpi_tb_install_and_load_table((struct acpi_table_header *)first.data()),
              (acpi_status)AE_SUPPORT) << "before the list is the table manager's";
    acpi_gbl_permanent_mmap = 1;
    ASSERT_EQ(acpi_reallocate_root_table(), (acpi_status)AE_OK);
    static bool installed;
    if (!installed) {
        EXPECT_EQ(acpi_install_table_handler(nullptr, nullptr), (acpi_status)AE_BAD_PARAMETER);
        ASSERT_EQ(acpi_install_table_handler(record_table_event, &table_events), (acpi_status)AE_OK);
        installed = true;
    }
    EXPECT_EQ(acpi_install_table_handler(record_table_event, nullptr), (acpi_status)AE_ALREADY_EXISTS);
    table_events.clear();
    struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    u32 room = list.max_table_count - list.current_table_count;

    ASSERT_EQ(acpi_tb_install_and_load_table((struct acpi_table_header *)first.data()),
              (acpi_status)AE_OK);
    EXPECT_EQ(eval_integer("\\DYN0"), 0x1234u);
    ASSERT_EQ(table_events.size(), 1u);
    EXPECT_EQ(table_events[0].event, (u32)ACPI_TABLE_EVENT_LOAD);
    EXPECT_EQ(table_events[0].bytes, first);
    EXPECT_NE(table_events[0].table, (void *)first.data()) << "the caller's buffer is not kept";
    EXPECT_TRUE(logged("ACPI: SSDT 0x00000000 00002F (v02 TOVRA  DYNAMIC  00000000"
                       "      00000000)\n")) << console_text;
    struct acpi_table_header *t = nullptr;
    ASSERT_EQ(acpi_get_table("SSDT", 1, &t), (acpi_status)AE_OK);
    EXPECT_EQ((void *)t, table_events[0].table);
    int warns = host_warn_count;
    acpi_os_unmap_memory(t, t->length);
    EXPECT_EQ(host_warn_count, warns);

    std::vector<u8> wrong_sig = ssdt_with_name("\\DYNX", 1), bad_sum = ssdt_with_name("\\DYNY", 2);
    memcpy(wrong_sig.data(), "APIC", 4);
    wrong_sig[9] += 'S' - 'A' + 'S' - 'P' + 'D' - 'I' + 'T' - 'C';
    bad_sum[bad_sum.size() - 1] ^= 1;
    struct {
        const char *what;
        const std::vector<u8> &table;
        acpi_status st;
        const char *message;
    } refused[] = {
        { "the same table again", first, AE_ALREADY_EXISTS, nullptr },
        { "not a definition block", wrong_sig, AE_BAD_SIGNATURE,
          "ACPI: Table has invalid signature [APIC], must be SSDT, PSDT or OEMx\n" },
        { "bad checksum", bad_sum, AE_BAD_CHECKSUM, "ACPI: Incorrect checksum in table [SSDT] - " },
    };
    u32 count = list.current_table_count;
    for (auto &c : refused) {
        console_text.clear();
        EXPECT_EQ(acpi_tb_install_and_load_table((const struct acpi_table_header *)c.table.data()),
                  c.st) << c.what;
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.what << ": " << console_text;
        }
    }
    EXPECT_EQ(list.current_table_count, count);
    EXPECT_EQ(table_events.size(), 1u);
    EXPECT_EQ(eval_integer("\\DYNY"), ~0ULL);

    // Past the list's room: it grows, and every table is still found.
    char name[] = "\\DYN1";
    for (u32 i = 1; i <= room + 1; i++) {
        name[4] = (char)('0' + i);
        std::vector<u8> more = ssdt_with_name(name, i);
        ASSERT_EQ(acpi_tb_install_and_load_table((struct acpi_table_header *)more.data()),
                  (acpi_status)AE_OK) << i;
        EXPECT_EQ(eval_integer(name), i);
    }
    EXPECT_GT(list.max_table_count, count + room);
    EXPECT_EQ(table_events.size(), room + 2);
    for (u32 i = 0; i < table_events.size(); i++) {
        ASSERT_EQ(acpi_get_table("SSDT", i + 1, &t), (acpi_status)AE_OK);
        EXPECT_EQ(std::vector<u8>((u8 *)t, (u8 *)t + t->length), table_events[i].bytes) << i;
    }
    EXPECT_EQ(acpi_get_table("APIC", 0, &t), (acpi_status)AE_OK);
    acpi_os_unmap_memory(t, t->length);
    EXPECT_EQ(cache_entry_at(MADT_ADDR)->refs, 1u);
}
