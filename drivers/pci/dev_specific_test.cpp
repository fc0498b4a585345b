/*
 * Checks the device-specific tables without the kernel handlers behind them. The table macros are
 * expanded again with handler names as strings, and the kernel's own pci_dev_table_next searches
 * the result, so row order and wildcard matching are tested on the real rows. The ACS answer for
 * the AMD south bridges is a plain function of its flags and is called directly.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "dev_specific_tables.h"

namespace {

// The kernel's rows, with the handler's name in place of the handler.
struct row {
    u16 vendor;
    u16 device;
    const char *handler;
};
#define NAME_ROW(vendor, device, handler) { vendor, device, #handler },
// The closing row with a null handler is required: the search has no length and stops only there.
constexpr row reset_rows[] = { PCI_DEV_RESET_METHODS(NAME_ROW) { 0, 0, nullptr } };
constexpr row dma_rows[] = { PCI_DEV_DMA_SOURCE(NAME_ROW) { 0, 0, nullptr } };
constexpr row acs_rows[] = { PCI_DEV_ACS_ENABLED(NAME_ROW) { 0, 0, nullptr } };
#undef NAME_ROW

// Every matching handler in search order, joined by spaces.
std::string matches(const row *table, u16 vendor, u16 device)
{
    std::string out;
    // Restarting at r + 1 stays inside the table, because the loop ends as soon as r is the
    // closing row.
    for (const row *r = pci_dev_table_next(table, &row::handler, vendor, device); r->handler;
         r = pci_dev_table_next(r + 1, &row::handler, vendor, device))
        out += (out.empty() ? "" : " ") + std::string(r->handler);
    return out;
}

TEST(pci_dev_specific, reset_rows_in_search_order)
{
    struct {
        u16 vendor, device;
        const char *want;
    } cases[] = {
        // The virtual function's own row comes before the vendor-wide one.
        { 0x8086, 0x10ed, "reset_intel_82599_sfp_virtfn reset_intel_generic_dev" },
        { 0x8086, 0x0156, "reset_ivb_igd reset_intel_generic_dev" },
        { 0x8086, 0x0166, "reset_ivb_igd reset_intel_generic_dev" },
        { 0x8086, 0x0157, "reset_intel_generic_dev" },
        { 0x8086, 0xffff, "reset_intel_generic_dev" },
        { 0x1425, 0x4001, "reset_chelsio_generic_dev" },
        { 0x1425, 0x5001, "reset_chelsio_generic_dev" },
        { 0x1426, 0x4001, "" },
        { 0x10ed, 0x8086, "" },
        { 0x0000, 0x0000, "" },
    };
    // Only a row can hold the wildcard: asking for device 0xffff finds just the vendor-wide row.
    // Asking for 0:0 finds nothing, because the closing row ends the search before its IDs are
    // compared.
    for (const auto &c : cases)
        EXPECT_EQ(matches(reset_rows, c.vendor, c.device), c.want)
            << std::hex << c.vendor << ":" << c.device;
}

TEST(pci_dev_specific, dma_source_and_acs_rows)
{
    for (u16 d : { 0xe822, 0xe230, 0xe832, 0xe476 })
        EXPECT_EQ(matches(dma_rows, 0x1180, d), "pci_func_0_dma_source") << std::hex << d;
    // Near misses, including IDs that share only their low byte with a real row.
    for (u16 d : { 0xe823, 0x0832, 0x0476, 0xffff })
        EXPECT_EQ(matches(dma_rows, 0x1180, d), "") << std::hex << d;
    EXPECT_EQ(matches(dma_rows, 0x1181, 0xe822), "");
    for (u16 d : { 0x4385, 0x439c, 0x4383, 0x439d, 0x4384, 0x4399 })
        EXPECT_EQ(matches(acs_rows, 0x1002, d), "pci_quirk_amd_sb_acs") << std::hex << d;
    for (u16 d : { 0x4386, 0x4390, 0xffff })
        EXPECT_EQ(matches(acs_rows, 0x1002, d), "") << std::hex << d;
    EXPECT_EQ(matches(acs_rows, 0x1022, 0x4385), "");
}

TEST(pci_dev_specific, amd_south_bridge_acs_answer)
{
    struct {
        u16 flags;
        int want;
    } cases[] = {
        { PCI_ACS_RR, 1 },
        { PCI_ACS_CR, 1 },
        { PCI_ACS_RR | PCI_ACS_CR, 1 },
        { PCI_ACS_EC, 0 },
        { PCI_ACS_DT, 0 },
        { PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC, 0 },
        { PCI_ACS_RR | PCI_ACS_DT, 0 },
        { PCI_ACS_SV, 1 },                      // not considered
        { PCI_ACS_TB | PCI_ACS_UF, 1 },
        { 0, 1 },
    };
    // EC or DT alone is enough for 0, whatever else is asked. Flags outside the four considered
    // are masked off, so they answer 1 just like an empty request.
    for (const auto &c : cases)
        EXPECT_EQ(pci_amd_sb_acs_answer(c.flags), c.want) << std::hex << c.flags;
}

} // namespace
