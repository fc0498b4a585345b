// The configuration-table parser on crafted 32- and 64-bit tables. Each
// mapping is a copy that ends right before an inaccessible page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <string>
#include <vector>

#include <tovra/efi.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include "host_log.h"
#include "guarded_copy.h"

namespace {

constexpr u32 PHYS = 0x100000;
std::vector<u8> phys(PHYS);

} // namespace

extern "C" void *host_efi_map(u64 pa, unsigned long size)
{
    if (pa >= PHYS || size > PHYS - pa)
        return nullptr;
    return host_guarded_copy(&phys[pa], size);
}

namespace {

const efi_guid_t ACPI20 = EFI_GUID(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
const efi_guid_t SMBIOS = EFI_GUID(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
const efi_guid_t MPS = EFI_GUID(0xeb9d2d2f, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
const efi_guid_t OTHER = EFI_GUID(0x12345678, 0x1234, 0x5678, 1, 2, 3, 4, 5, 6, 7, 8);

unsigned long arch_field = EFI_INVALID_TABLE_ADDR;
const struct efi_config_table_type arch_tables[] = {
    { EFI_GUID(0x12345678, 0x1234, 0x5678, 1, 2, 3, 4, 5, 6, 7, 8), "ARCH", &arch_field },
    { {}, nullptr, nullptr },
};

struct Entry {
    efi_guid_t guid;
    u64 table;
};

class EfiConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::fill(phys.begin(), phys.end(), 0);
        efi.acpi20 = efi.smbios = efi.mps = efi.acpi = EFI_INVALID_TABLE_ADDR;
        arch_field = EFI_INVALID_TABLE_ADDR;
        x86_efi_facility = 1ul << EFI_BOOT;
        memset(&systab_, 0, sizeof(systab_));
        efi.systab = &systab_;
        printk("\n");
        seq_ = log_next_seq;
    }
    void TearDown() override
    {
        efi.systab = nullptr;
        x86_efi_facility = 0;
    }

    void install(const std::vector<Entry> &entries, bool wide, u32 at = 0x80000)
    {
        size_t sz = wide ? 24 : 20;
        for (size_t i = 0; i < entries.size(); i++) {
            memcpy(&phys[at + i * sz], &entries[i].guid, 16);
            memcpy(&phys[at + i * sz + 16], &entries[i].table, wide ? 8 : 4);
        }
        systab_.tables = at;
        systab_.nr_tables = (u32)entries.size();
        if (wide)
            x86_efi_facility |= 1ul << EFI_64BIT;
    }
    std::string log() const { return host_log_since(seq_); }

    efi_system_table_32 systab_;
    u64 seq_ = 0;
};

TEST_F(EfiConfig, KnownTablesFillTheirFields)
{
    for (bool wide : { false, true }) {
        SCOPED_TRACE(wide ? "64-bit firmware" : "32-bit firmware");
        SetUp();
        install({ { ACPI20, 0xe0000 }, { OTHER, 0x1234 }, { SMBIOS, 0xf0000 }, { MPS, 0x9fc00 } }, wide);
        EXPECT_EQ(efi_config_init(arch_tables), 0);
        EXPECT_EQ(efi.acpi20, 0xe0000ul);
        EXPECT_EQ(efi.smbios, 0xf0000ul);
        EXPECT_EQ(efi.mps, 0x9fc00ul);
        EXPECT_EQ(efi.acpi, EFI_INVALID_TABLE_ADDR);
        EXPECT_EQ(arch_field, 0x1234ul);
        EXPECT_NE(log().find(" ACPI 2.0=0xe0000 "), std::string::npos) << log();
        EXPECT_NE(log().find(" SMBIOS=0xf0000 "), std::string::npos);
    }
    // Without the architecture's list the unknown GUID is passed over.
    SetUp();
    install({ { OTHER, 0x1234 }, { SMBIOS, 0xf0000 } }, false);
    EXPECT_EQ(efi_config_init(nullptr), 0);
    EXPECT_EQ(arch_field, EFI_INVALID_TABLE_ADDR);
    EXPECT_EQ(efi.smbios, 0xf0000ul);
}

TEST_F(EfiConfig, RefusedTables)
{
    install({ { ACPI20, 0xe0000 }, { SMBIOS, 0x1'0000'0000ull } }, true);
    EXPECT_EQ(efi_config_init(nullptr), -EINVAL);
    EXPECT_NE(log().find("efi: Table located above 4GB, disabling EFI."), std::string::npos);

    // A table where nothing can be mapped, and a count that cannot fit.
    for (u32 nr : { 2u, 0x20000000u }) {
        SetUp();
        install({ { SMBIOS, 0xf0000 } }, false, 0xffff0);
        systab_.nr_tables = nr;
        EXPECT_EQ(efi_config_init(nullptr), -ENOMEM);
        EXPECT_NE(log().find("efi: Could not map Configuration table!"), std::string::npos);
        EXPECT_EQ(efi.smbios, EFI_INVALID_TABLE_ADDR);
    }
}

} // namespace
