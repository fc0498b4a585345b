#include <gtest/gtest.h>
#include <x86/amd_nb.h>
#include <tovra/pci.h>

namespace {

TEST(amd_nb_ids, misc_functions_are_recognised_by_their_id_dword)
{
    struct {
        u32 dword;          // device << 16 | vendor
        bool is_nb;
    } cases[] = {
        { 0x11031022, true },   // family 0fh
        { 0x12031022, true },   // 10h
        { 0x16031022, true },   // 15h
        { 0x14031022, true },   // 15h models 10h-1fh
        { 0x141d1022, true },   // 15h models 30h-3fh
        { 0x15331022, true },   // 16h
        { 0x16041022, false },  // a link function, not misc
        { 0x11001022, false },  // the routing function 0
        { 0x12038086, false },  // right device, wrong vendor
        { 0x10221103, false },  // halves swapped
        { 0xffffffff, false },  // nothing at that slot
        { 0x00000000, false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(early_is_amd_nb(c.dword), c.is_nb) << std::hex << c.dword;
}

TEST(amd_nb_ids, link_table_pairs_with_the_misc_table)
{
    // Each link function's ID follows its misc function's by one.
    for (const struct pci_device_id *id = amd_nb_link_ids; id->vendor; id++) {
        EXPECT_EQ(id->vendor, 0x1022u);
        bool has_misc = false;
        for (const struct pci_device_id *m = amd_nb_misc_ids; m->vendor; m++)
            has_misc |= m->device + 1 == id->device;
        EXPECT_TRUE(has_misc) << std::hex << id->device;
    }
}

} // namespace
