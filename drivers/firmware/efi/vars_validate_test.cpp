// Contents checks of well-known variables on crafted names and data.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <tovra/efi.h>
#include <tovra/string.h>

namespace {

// Runs efivar_validate over a table of names, data and expected verdicts. load_option and
// two_nodes build well-formed boot entries, which single rows then spoil in one respect, while
// short variables are spelled out as bytes. For each row the test copies the name into a zeroed
// efi_variable and compares the verdict, printing the row's text on a mismatch.
struct Case {
    const char *what;
    std::u16string name;
    std::vector<u8> data;
    bool valid;
};

// Lays out attributes, path length, description with terminator, and path. claimed_path_len writes
// a false length without changing the path itself; -1 means the real size. "Tovra" with END gives
// 4 + 2 + 12 + 4 = 22 bytes, of which a claim of 40 overruns the end.
std::vector<u8> load_option(const std::u16string &desc, std::vector<u8> path, int claimed_path_len = -1)
{
    std::vector<u8> v = { 1, 0, 0, 0 };
    unsigned len = claimed_path_len < 0 ? (unsigned)path.size() : (unsigned)claimed_path_len;
    v.push_back(len & 0xff);
    v.push_back(len >> 8);
    for (char16_t c : desc) {
        // Low byte first, the order in which the validator reads its 16-bit values.
        v.push_back(c & 0xff);
        v.push_back(c >> 8);
    }
    v.push_back(0);
    v.push_back(0);
    v.insert(v.end(), path.begin(), path.end());
    return v;
}

// Type 0x7f, sub-type 0xff and a length of 4, which is the bare header.
const std::vector<u8> END = { 0x7f, 0xff, 0x04, 0x00 };
// A hard-drive node of 42 bytes, then the end node.
std::vector<u8> two_nodes()
{
    std::vector<u8> v = { 0x04, 0x01, 42, 0 };
    // Fills the node with zeros up to the 42 bytes its header claims, so the walk lands exactly on
    // END at offset 42 of 46.
    v.resize(42);
    v.insert(v.end(), END.begin(), END.end());
    return v;
}

// Holds no state; it only ties the table to the test body.
class EfiVarValidate : public ::testing::TestWithParam<Case> {};

TEST_P(EfiVarValidate, Contents)
{
    const Case &c = GetParam();
    struct efi_variable var;
    // The name is copied without a terminator, so the zeros behind it supply one.
    memset(&var, 0, sizeof(var));
    // Strictly less, so that at least one zero unit remains after the longest name.
    ASSERT_LT(c.name.size(), ARRAY_SIZE(var.VariableName));
    for (size_t i = 0; i < c.name.size(); i++)
        var.VariableName[i] = c.name[i];
    // The data ends where its buffer ends, so a read past it is caught.
    std::vector<u8> data = c.data;
    // The validator takes a writable pointer and the parameter is const, hence the copy.
    EXPECT_EQ(efivar_validate(&var, data.data(), data.size()), c.valid) << c.what;
}

// Rows for names that should match no pattern carry one byte, { 1 }, which a device path check
// would refuse. A true verdict there shows that no such check ran. "BootCurrent" works the same
// way with three bytes, too few for a load option. When adding a pattern, add a row on each side
// of its limit.
INSTANTIATE_TEST_SUITE_P(
    Table, EfiVarValidate,
    ::testing::Values(
        Case{ "boot entry whose description overruns", u"Boot0001", load_option(u"Tovra", END, 40), false },
        Case{ "boot entry with a valid option", u"BootFFFF", load_option(u"Disk", two_nodes()), true },
        Case{ "boot entry with lower-case hex", u"Boot00ab", load_option(u"Disk", END), true },
        Case{ "name longer than prefix and four digits", u"Boot0001X", load_option(u"Disk", END), false },
        Case{ "BootCurrent is no load option", u"BootCurrent", { 1, 2, 3 }, true },
        Case{ "boot entry shorter than 8 bytes", u"Boot0002", { 1, 0, 0, 0, 4, 0, 0 }, false },
        Case{ "description without terminator", u"Boot0003", { 1, 0, 0, 0, 4, 0, 'A', 0, 'B', 0 }, false },
        Case{ "path list shorter than a node", u"Driver0001", load_option(u"D", { 0x7f, 0xff }), false },
        Case{ "path without an end node", u"Driver0001", load_option(u"D", { 0x04, 0x01, 4, 0 }), false },
        Case{ "driver entry with a valid option", u"Driver0001", load_option(u"D", END), true },
        Case{ "ConOut of 3 bytes", u"ConOut", { 0x7f, 0xff, 0x04 }, false },
        Case{ "ConOut of one end node", u"ConOut", END, true },
        Case{ "ErrOut end node of type 0xff", u"ErrOut", { 0xff, 0xff, 4, 0 }, true },
        Case{ "node claims more than the data", u"ConIn", { 0x01, 0x01, 0x40, 0x00, 0x7f, 0xff, 4, 0 }, false },
        Case{ "node of length 0 would loop", u"ConInDev", { 0x01, 0x01, 0x00, 0x00, 0x7f, 0xff, 4, 0 }, false },
        Case{ "nodes after the end are not read", u"ConOutDev", { 0x7f, 0xff, 4, 0, 0xde, 0xad }, true },
        Case{ "BootNext of 2 bytes", u"BootNext", { 1, 0 }, true },
        Case{ "BootNext of 3 bytes", u"BootNext", { 1, 0, 0 }, false },
        Case{ "BootOrder of odd size", u"BootOrder", { 1, 0, 2 }, false },
        Case{ "DriverOrder of even size", u"DriverOrder", { 1, 0, 2, 0 }, true },
        Case{ "Timeout of 4 bytes", u"Timeout", { 5, 0, 0, 0 }, false },
        Case{ "Lang without a NUL", u"Lang", { 'e', 'n', 'g' }, false },
        Case{ "Lang with a NUL", u"Lang", { 'e', 'n', 'g', 0 }, true },
        Case{ "PlatformLang with a high byte first", u"PlatformLang", { 'e', 0xc3, 0 }, false },
        Case{ "patterns compare case-sensitively", u"conout", { 1 }, true },
        Case{ "a non-ASCII name is accepted at once", u"Boot\u00e90001", { 1 }, true },
        Case{ "a prefix of a pattern is no match", u"Con", { 1 }, true },
        Case{ "unknown names are accepted", u"MyVendorVar", {}, true }));

} // namespace
