// Translation between the user's segment requests and hardware descriptors.
#include <gtest/gtest.h>
#include <string.h>
#include <x86/ldt.h>
#include <tovra/string.h>

namespace {

struct user_desc make(unsigned base, unsigned limit, unsigned seg_32bit, unsigned contents,
                      unsigned read_exec_only, unsigned limit_in_pages, unsigned seg_not_present,
                      unsigned useable)
{
    struct user_desc d = {};
    d.entry_number = 7;
    d.base_addr = base;
    d.limit = limit;
    d.seg_32bit = seg_32bit;
    d.contents = contents;
    d.read_exec_only = read_exec_only;
    d.limit_in_pages = limit_in_pages;
    d.seg_not_present = seg_not_present;
    d.useable = useable;
    return d;
}

struct encoding {
    const char *what;
    struct user_desc info;
    u32 a, b;
};

const encoding encodings[] = {
    { "flat 32-bit data", make(0, 0xfffff, 1, 0, 0, 1, 0, 0), 0x0000ffff, 0x00cff200 },
    { "flat 32-bit code", make(0, 0xfffff, 1, 2, 0, 1, 0, 0), 0x0000ffff, 0x00cffa00 },
    { "every base and limit bit in place, available bit",
      make(0x12345678, 0xfffff, 1, 0, 0, 1, 0, 1), 0x5678ffff, 0x12dff234 },
    { "read-only expand-down, 16-bit, byte limit, not present",
      make(0, 0x1234, 0, 1, 1, 0, 1, 0), 0x00001234, 0x00007400 },
    { "limit above 20 bits is cut", make(0, 0xfff00123, 0, 0, 0, 0, 0, 0), 0x00000123, 0x0000f200 },
    { "conforming code placeholder", make(0x1000, 0xff, 1, 3, 1, 0, 1, 0), 0x100000ff, 0x00407c00 },
};

TEST(ldt_encoding, user_requests_become_dpl3_system_descriptors)
{
    for (const auto &e : encodings) {
        struct desc_struct d = fill_ldt(&e.info);
        EXPECT_EQ(d.a, e.a) << e.what;
        EXPECT_EQ(d.b, e.b) << e.what;
        // s = 1, dpl = 3, l = 0 whatever the request.
        EXPECT_EQ(d.b & (1u << 12), 1u << 12) << e.what;
        EXPECT_EQ((d.b >> 13) & 3, 3u) << e.what;
        EXPECT_EQ(d.b & (1u << 21), 0u) << e.what;
    }
}

TEST(ldt_encoding, descriptors_read_back_as_the_request)
{
    for (const auto &e : encodings) {
        struct desc_struct d = fill_ldt(&e.info);
        struct user_desc back = fill_user_desc(e.info.entry_number, &d);
        EXPECT_EQ(back.entry_number, e.info.entry_number) << e.what;
        EXPECT_EQ(back.base_addr, e.info.base_addr) << e.what;
        EXPECT_EQ(back.limit, e.info.limit & 0xfffff) << e.what;
        EXPECT_EQ(back.seg_32bit, e.info.seg_32bit) << e.what;
        EXPECT_EQ(back.contents, e.info.contents) << e.what;
        EXPECT_EQ(back.read_exec_only, e.info.read_exec_only) << e.what;
        EXPECT_EQ(back.limit_in_pages, e.info.limit_in_pages) << e.what;
        EXPECT_EQ(back.seg_not_present, e.info.seg_not_present) << e.what;
        EXPECT_EQ(back.useable, e.info.useable) << e.what;
    }
}

TEST(ldt_encoding, only_the_exact_empty_request_is_empty)
{
    struct {
        const char *what;
        struct user_desc info;
        bool empty, zero;
    } cases[] = {
        { "the empty request", make(0, 0, 0, 0, 1, 0, 1, 0), true, true },
        { "writable", make(0, 0, 0, 0, 0, 0, 1, 0), false, true },
        { "present", make(0, 0, 0, 0, 1, 0, 0, 0), false, true },
        { "32-bit", make(0, 0, 1, 0, 1, 0, 1, 0), false, true },
        { "page limit", make(0, 0, 0, 0, 1, 1, 1, 0), false, true },
        { "available bit", make(0, 0, 0, 0, 1, 0, 1, 1), false, true },
        { "code", make(0, 0, 0, 2, 1, 0, 1, 0), false, true },
        { "a base", make(0x1000, 0, 0, 0, 1, 0, 1, 0), false, false },
        { "a limit", make(0, 1, 0, 0, 1, 0, 1, 0), false, false },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(LDT_empty(&c.info), c.empty) << c.what;
        EXPECT_EQ(LDT_zero(&c.info), c.zero) << c.what;
    }
    // The request's flag word as user space writes it.
    struct user_desc e = make(0, 0, 0, 0, 1, 0, 1, 0);
    unsigned word;
    memcpy(&word, (const char *)&e + 12, 4);
    EXPECT_EQ(word & 0x7f, 0x28u);
}

TEST(ldt_encoding, an_empty_slot_is_eight_zero_bytes)
{
    struct desc_struct zero = { 0, 0 }, one = { 0, 0x100 };
    EXPECT_TRUE(desc_empty(&zero));
    EXPECT_FALSE(desc_empty(&one));
}

} // namespace
