// check_signature over plain memory standing in for I/O memory.
#include <gtest/gtest.h>
#include <x86/io.h>

TEST(check_signature, compares_the_given_length_only)
{
    const unsigned char rom[] = {0x55, 0xaa, 0x40, 0xcb};
    const struct {
        const unsigned char sig[4];
        int length;
        int want;
    } cases[] = {
        {{0x55, 0xaa}, 2, 1},
        {{0x55, 0xab}, 2, 0},
        {{0x55, 0xaa, 0x40, 0xcb}, 4, 1},
        {{0x55, 0xaa, 0x41}, 3, 0},
        {{0x00}, 0, 1},  // nothing to compare
        {{0xaa}, 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_signature(rom, c.sig, c.length), c.want) << c.length;
}
