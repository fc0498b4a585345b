// The device-label _DSM's answer turned into the "label" and "acpi_index"
// texts: well-formed answers, answers of the wrong shape, and labels that
// do not end where their length says. Each label lies at the end of a
// buffer with nothing behind it that the decoder may read.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../../drivers/pci/dsm_label.h"
#include "guarded_copy.h"

namespace {

union acpi_object integer(u64 v)
{
    union acpi_object o{};
    o.integer.type = ACPI_TYPE_INTEGER;
    o.integer.value = v;
    return o;
}

// An 8-bit string of exactly `len` bytes (no NUL behind them).
union acpi_object string(const std::string &s, u32 len)
{
    union acpi_object o{};
    o.string.type = ACPI_TYPE_STRING;
    o.string.length = len;
    o.string.pointer = (char *)host_guarded_copy(s.data(), s.size());
    return o;
}

union acpi_object buffer(const std::vector<u8> &b)
{
    union acpi_object o{};
    o.buffer.type = ACPI_TYPE_BUFFER;
    o.buffer.length = (u32)b.size();
    o.buffer.pointer = (u8 *)host_guarded_copy(b.data(), b.size());
    return o;
}

union acpi_object package(std::vector<union acpi_object> &elements)
{
    union acpi_object o{};
    o.package.type = ACPI_TYPE_PACKAGE;
    o.package.count = (u32)elements.size();
    o.package.elements = elements.data();
    return o;
}

// UTF-16LE code units as bytes.
std::vector<u8> utf16(std::initializer_list<u16> units)
{
    std::vector<u8> out;
    for (u16 u : units) {
        out.push_back((u8)u);
        out.push_back((u8)(u >> 8));
    }
    return out;
}

// The text of one attribute, or "<len>" for a negative result.
std::string show(const union acpi_object *obj, enum acpi_attr_enum attr)
{
    std::vector<char> page(4097, 0);    // a page and a NUL behind it
    ssize_t n = dsm_label_format(obj, page.data(), attr);
    if (n < 0)
        return "<" + std::to_string(n) + ">";
    EXPECT_LT(n, 4096);     // sysfs refuses a full page
    EXPECT_EQ(strlen(page.data()), (size_t)n);
    return std::string(page.data(), (size_t)n);
}

TEST(DsmLabel, WellFormedAnswers)
{
    struct {
        const char *what;
        union acpi_object label;
        const char *text;
    } cases[] = {
        {"empty string (QEMU's)", string("", 0), "\n"},
        {"ASCII string, no NUL behind it", string("Onboard LAN", 11), "Onboard LAN\n"},
        {"string whose length overstates it", string(std::string("eth0\0junk", 9), 9), "eth0\n"},
        {"UTF-16 buffer", buffer(utf16({'N', 'I', 'C', 0x00e9})), "NIC\xc3\xa9\n"},
        {"UTF-16 buffer with a NUL", buffer(utf16({'A', 0, 'B'})), "A\n"},
        {"odd-length buffer: the last byte is no unit", buffer({'x', 0, 'y'}), "x\n"},
        {"surrogate pair", buffer(utf16({0xd83d, 0xde00})), "\xf0\x9f\x98\x80\n"},
        {"lone high surrogate at the end", buffer(utf16({'a', 0xd800})), "a\n"},
    };
    for (auto &c : cases) {
        std::vector<union acpi_object> el = {integer(7), c.label};
        union acpi_object pkg = package(el);
        EXPECT_EQ(show(&pkg, ACPI_ATTR_LABEL_SHOW), c.text) << c.what;
        EXPECT_EQ(show(&pkg, ACPI_ATTR_INDEX_SHOW), "7\n") << c.what;
    }
    std::vector<union acpi_object> el = {integer(~0ULL), string("x", 1)};
    union acpi_object pkg = package(el);
    EXPECT_EQ(show(&pkg, ACPI_ATTR_INDEX_SHOW), "18446744073709551615\n");
}

TEST(DsmLabel, LongLabelIsCutToThePage)
{
    std::string s(5000, 'L');
    std::vector<union acpi_object> el = {integer(1), string(s, (u32)s.size())};
    union acpi_object pkg = package(el);
    EXPECT_EQ(show(&pkg, ACPI_ATTR_LABEL_SHOW), std::string(4094, 'L') + "\n");
    std::vector<u16> units(3000, 0x20ac);   // three bytes each in UTF-8
    std::vector<u8> b;
    for (u16 u : units) {
        b.push_back((u8)u);
        b.push_back((u8)(u >> 8));
    }
    std::vector<union acpi_object> el2 = {integer(1), buffer(b)};
    union acpi_object pkg2 = package(el2);
    std::string euro;
    for (int i = 0; i < 4094 / 3; i++)
        euro += "\xe2\x82\xac";
    EXPECT_EQ(show(&pkg2, ACPI_ATTR_LABEL_SHOW), euro + "\n");
}

TEST(DsmLabel, WrongShapesAreRefused)
{
    std::vector<union acpi_object> three = {integer(1), string("a", 1), integer(2)};
    std::vector<union acpi_object> one = {integer(1)};
    std::vector<union acpi_object> swapped = {string("a", 1), integer(1)};
    std::vector<union acpi_object> two_ints = {integer(1), integer(2)};
    std::vector<union acpi_object> none;
    union acpi_object not_package = integer(5);
    struct {
        const char *what;
        union acpi_object obj;
    } cases[] = {
        {"three elements", package(three)},   {"one element", package(one)},
        {"string first", package(swapped)},   {"no string", package(two_ints)},
        {"empty package", package(none)},     {"not a package", not_package},
    };
    for (auto &c : cases)
        for (auto attr : {ACPI_ATTR_LABEL_SHOW, ACPI_ATTR_INDEX_SHOW})
            EXPECT_EQ(show(&c.obj, attr), "<-1>") << c.what << " " << attr;
    EXPECT_EQ(show(nullptr, ACPI_ATTR_LABEL_SHOW), "<-1>");
}

}  // namespace
