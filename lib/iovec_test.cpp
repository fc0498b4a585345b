// Copies at an offset into a vector that stays unchanged, and page counts.
#include <gtest/gtest.h>
#include <string.h>
#include "host_doubles.h"
#include <tovra/uio.h>
#include <tovra/socket.h>
#include <tovra/errno.h>
#include <tovra/string.h>

namespace {

TEST(iovecend, copies_at_an_offset_and_leave_the_vector)
{
    char a[3], b[5], c[7];
    unsigned char data[15];
    for (int i = 0; i < 15; i++)
        data[i] = (unsigned char)(i + 1);
    const struct iovec iov[4] = { { as_user_ptr(a), 3 }, { as_user_ptr(a), 0 },
                                  { as_user_ptr(b), 5 }, { as_user_ptr(c), 7 } };
    // Offsets that start inside the first segment, at a boundary, inside a
    // later one, and past an empty one.
    struct { int offset, len; } cases[] = { { 0, 15 }, { 1, 9 }, { 3, 5 }, { 4, 11 }, { 8, 7 } };
    for (auto cs : cases) {
        memset(a, 0, 3); memset(b, 0, 5); memset(c, 0, 7);
        ASSERT_EQ(memcpy_toiovecend(iov, data, cs.offset, cs.len), 0) << cs.offset;
        char flat[15] = {};
        memcpy(flat, a, 3); memcpy(flat + 3, b, 5); memcpy(flat + 8, c, 7);
        for (int i = 0; i < 15; i++) {
            bool inside = i >= cs.offset && i < cs.offset + cs.len;
            EXPECT_EQ(flat[i], inside ? data[i - cs.offset] : 0) << cs.offset << " byte " << i;
        }
        unsigned char back[15] = {};
        ASSERT_EQ(memcpy_fromiovecend(back, iov, cs.offset, cs.len), 0);
        EXPECT_EQ(memcmp(back, data, cs.len), 0) << cs.offset;
    }
    EXPECT_EQ(iov[2].iov_base, as_user_ptr(b));
    EXPECT_EQ(iov[2].iov_len, 5u);

    unsigned char out[15];
    host_user_fault_countdown = 1;
    EXPECT_EQ(memcpy_fromiovecend(out, iov, 1, 10), -EFAULT);
    host_user_fault_countdown = 1;
    EXPECT_EQ(memcpy_toiovecend(iov, data, 1, 10), -EFAULT);
    host_user_fault_countdown = -1;
}

TEST(iovecend, page_counts_start_at_the_offset)
{
    auto at = [](unsigned long addr) { return user_ptr<void>(addr); };
    const struct iovec iov[3] = { { at(0x10000), 4096 }, { at(0x20ffe), 4 }, { at(0x30000), 1 } };
    EXPECT_EQ(iov_pages(iov, 0, 3), 1u + 2u + 1u);
    // An offset within the first segment: its page is still spanned.
    EXPECT_EQ(iov_pages(iov, 100, 3), 4u);
    // Past the first segment, and into the second (its second page only).
    EXPECT_EQ(iov_pages(iov, 4096, 3), 3u);
    EXPECT_EQ(iov_pages(iov, 4098, 3), 2u);
    EXPECT_EQ(iov_pages(iov, 5000, 3), 0u);
}

} // namespace
