// The iBFT search over a copy of the first MiB.
#include <gtest/gtest.h>
#include <vector>
#include <tovra/iscsi_ibft.h>
#include <tovra/efi.h>
#include <tovra/string.h>

namespace {
// Stands in for the first MiB of memory, so find_ibft_region can be run on the host against tables
// placed at chosen addresses. Index and physical address are the same number. The test clears the
// buffer for each case, writes the tables, and checks the returned place, the page-rounded size
// and ibft_addr.
std::vector<u8> low(0x100000);
}

// The search reads memory through this hook, so ibft_addr ends up pointing into the vector.
extern "C" const u8 *host_ibft_low_memory(void) { return low.data(); }

namespace {

// Writes just the signature and length, the only fields the search reads. The length is copied in
// host order, which must be little-endian to match the reader.
void put_table(unsigned long pos, const char *sig, u32 len)
{
    memcpy(&low[pos], sig, 4);
    memcpy(&low[pos + 4], &len, 4);
}

TEST(IbftFind, FirstWholeTableInTheSearchedRanges)
{
    struct Case {
        const char *what;
        // Place, signature and length of each table to write.
        std::vector<std::tuple<unsigned long, const char *, u32>> tables;
        // found is 0 when nothing should be found; size is the length rounded up to whole pages,
        // so 0x1001 becomes 8192.
        unsigned long found, size;
    };
    // A length may reach at most 0xfffff minus the place. At 0xf0000 that is 0xffff, so 0x10000
    // fails, while at 0xf0010 a length of 0xffef just fits.
    const Case cases[] = {
        { "none", {}, 0, 0 },
        { "first paragraph", { { 0x80000, "iBFT", 0x30 } }, 0x80000, 4096 },
        { "other signature, two pages", { { 0x9fff0, "BIFT", 0x1001 } }, 0x9fff0, 8192 },
        { "video memory is skipped", { { 0xa0000, "iBFT", 0x30 }, { 0xbfff0, "iBFT", 0x30 } }, 0, 0 },
        { "after the hole comes 0xc0000", { { 0xa0010, "iBFT", 0x30 }, { 0xc0000, "iBFT", 0x30 } },
          0xc0000, 4096 },
        { "a table past 0xfffff is passed over", { { 0xf0000, "iBFT", 0x10000 }, { 0xf0010, "iBFT", 0xffef } },
          0xf0010, 0x10000 },
        { "the last paragraph, ending at 0xfffff", { { 0xffff0, "iBFT", 0xf } }, 0xffff0, 4096 },
        { "below the range", { { 0x7fff0, "iBFT", 0x30 } }, 0, 0 },
        { "not on a paragraph", { { 0x80008, "iBFT", 0x30 } }, 0, 0 },
        { "length that wraps", { { 0x80000, "iBFT", 0xffffffff } }, 0, 0 },
        { "signatures one letter off", { { 0x80000, "iBFt", 0x30 }, { 0x80010, "bIFT", 0x30 } }, 0, 0 },
        // Every place of a 64-byte group, and groups holding more than one
        // candidate: the first whole table in memory order wins.
        { "second place of a group", { { 0x80050, "iBFT", 0x30 } }, 0x80050, 4096 },
        { "third place of a group", { { 0x800a0, "BIFT", 0x30 } }, 0x800a0, 4096 },
        { "fourth place of a group", { { 0xc00f0, "iBFT", 0x30 } }, 0xc00f0, 4096 },
        { "two in a group", { { 0x80060, "BIFT", 0x30 }, { 0x80070, "iBFT", 0x30 } }, 0x80060, 4096 },
        { "a false one before a whole one in a group",
          { { 0x80040, "xxFT", 0x30 }, { 0x80050, "iBFT", 0xffffffff }, { 0x80070, "iBFT", 0x30 } },
          0x80070, 4096 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a table left by an earlier case could be found first.
        std::fill(low.begin(), low.end(), 0);
        for (const auto &t : c.tables)
            put_table(std::get<0>(t), std::get<1>(t), std::get<2>(t));
        // Starts nonzero so that a failed search has to write the 0 itself.
        unsigned long size = 1;
        EXPECT_EQ(find_ibft_region(&size), c.found);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ((const u8 *)ibft_addr, c.found ? low.data() + c.found : nullptr);
    }
    // Booted through EFI: no search.
    put_table(0x80000, "iBFT", 0x30);
    // A valid table is in place, so the 0 expected next can come only from the EFI flag.
    x86_efi_facility = 1ul << EFI_BOOT;
    unsigned long size = 1;
    EXPECT_EQ(find_ibft_region(&size), 0ul);
    EXPECT_EQ(size, 0ul);
    // Clears the global for later tests; the same table is then found, which confirms that the
    // flag alone had hidden it.
    x86_efi_facility = 0;
    EXPECT_EQ(find_ibft_region(&size), 0x80000ul);
}

} // namespace
