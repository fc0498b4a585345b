// The file capability attribute comes from disks: every size and revision
// the decoder may meet.
#include <gtest/gtest.h>
#include "host_doubles.h"
#include <tovra/errno.h>
#include "../security/commoncap_internal.h"

namespace {

struct vfs_caps_case {
    const char *what;
    std::initializer_list<u32> words;   // little-endian words as stored
    int size;                           // bytes offered (may cut the last word)
    int want;
    // Expected sets: all zero when the decoder refuses, and perm1 and inh1 zero for revision 1,
    // which stores one word per set.
    u32 perm0, perm1, inh0, inh1;
};

// The one-byte-short rows pair a known revision with 11 bytes for 12 or 19 for 20, so just the
// exact size check can refuse them.
const vfs_caps_case cases[] = {
    { "revision 1, 12 bytes", { 0x01000001, 0x000000ff, 0x00000f00 }, 12, 0, 0xff, 0, 0xf00, 0 },
    { "revision 2, 20 bytes", { 0x02000000, 0x1, 0x2, 0x10, 0x1f }, 20, 0, 0x1, 0x10, 0x2, 0x1f },
    { "revision 2 of 12 bytes", { 0x02000000, 0x1, 0x2 }, 12, -EINVAL, 0, 0, 0, 0 },
    { "revision 1 of 20 bytes", { 0x01000000, 0x1, 0x2, 0x3, 0x4 }, 20, -EINVAL, 0, 0, 0, 0 },
    { "revision 1 one byte short", { 0x01000000, 0x1, 0x2 }, 11, -EINVAL, 0, 0, 0, 0 },
    { "revision 2 one byte short", { 0x02000000, 0x1, 0x2, 0x3, 0x4 }, 19, -EINVAL, 0, 0, 0, 0 },
    { "unknown revision 3", { 0x03000000, 0x1, 0x2, 0x3, 0x4 }, 20, -EINVAL, 0, 0, 0, 0 },
    { "revision 0", { 0x00000001, 0x1, 0x2 }, 12, -EINVAL, 0, 0, 0, 0 },
    { "shorter than the magic", { 0x01000000 }, 3, -EINVAL, 0, 0, 0, 0 },
    { "empty", { 0 }, 0, -EINVAL, 0, 0, 0, 0 },
};

TEST(vfs_caps, decodes_each_revision_and_refuses_bad_sizes)
{
    for (const auto &c : cases) {
        // Holds the longest row, five words or 20 bytes; c.size, not the words written, tells the
        // decoder where the data ends.
        u8 buf[24] = {};
        int i = 0;
        for (u32 w : c.words) {
            // Lowest byte first whatever the host's order: 0x00000f00 is stored as 00 0f 00 00.
            for (int b = 0; b < 4; b++)
                buf[4 * i + b] = (u8)(w >> (8 * b));
            i++;
        }
        struct cpu_vfs_cap_data caps;
        // Nonzero filling makes the zero expectations below meaningful: they hold only if the
        // decoder clears the sets itself, even when it returns -EINVAL.
        caps.magic_etc = 0x5a5a5a5a;
        caps.permitted = caps.inheritable = CAP_FULL_SET;
        EXPECT_EQ(security_detail::decode_vfs_caps(buf, c.size, &caps), c.want) << c.what;
        EXPECT_EQ(caps.permitted.cap[0], c.perm0) << c.what;
        EXPECT_EQ(caps.permitted.cap[1], c.perm1) << c.what;
        EXPECT_EQ(caps.inheritable.cap[0], c.inh0) << c.what;
        EXPECT_EQ(caps.inheritable.cap[1], c.inh1) << c.what;
        // Success keeps the whole first word, flag bit included: 0x01000001 in the first row.
        if (c.want == 0) {
            EXPECT_EQ(caps.magic_etc, *c.words.begin()) << c.what;
        }
    }
}

// The stored order is little-endian whatever the reader: bytes, not words.
TEST(vfs_caps, reads_the_stored_byte_order)
{
    // Written byte by byte, so the result does not rest on the shifts of the test above. The first
    // four bytes give 0x01000001, revision 1 with the effective flag; 78 56 34 12 must read as
    // 0x12345678.
    const u8 buf[12] = { 0x01, 0x00, 0x00, 0x01, 0x78, 0x56, 0x34, 0x12, 0x01, 0x02, 0x03, 0x04 };
    struct cpu_vfs_cap_data caps;
    ASSERT_EQ(security_detail::decode_vfs_caps(buf, sizeof(buf), &caps), 0);
    EXPECT_EQ(caps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE, 1U);
    EXPECT_EQ(caps.permitted.cap[0], 0x12345678U);
    EXPECT_EQ(caps.inheritable.cap[0], 0x04030201U);
}

} // namespace
