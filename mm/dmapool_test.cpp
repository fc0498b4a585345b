#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <vector>
#include "host_doubles.h"
#include <tovra/dmapool.h>
#include <tovra/string.h>

namespace {

TEST(dmapool, shapes_and_refusals)
{
    struct {
        size_t size, align, boundary;
        bool ok;
        size_t want_size, want_allocation, want_boundary;
    } cases[] = {
        { 48, 0, 0, true, 48, 4096, 4096 },
        { 2, 0, 0, true, 4, 4096, 4096 },           // room for the free-list link
        { 100, 8, 0, true, 104, 4096, 4096 },
        { 64, 64, 1024, true, 64, 4096, 1024 },
        { 8192, 0, 0, true, 8192, 8192, 8192 },
        { 48, 3, 0, false },                        // alignment not a power of two
        { 0, 0, 0, false },
        { 64, 0, 32, false },                       // boundary below the size
        { 64, 0, 96, false },                       // boundary not a power of two
        { 100, 8, 100, false },
        { SIZE_MAX - 2, 8, 0, false },              // rounding overflows
    };
    for (const auto &c : cases) {
        dmapool::shape s{};
        bool ok = dmapool::make_shape(c.size, c.align, c.boundary, &s);
        EXPECT_EQ(ok, c.ok) << c.size << "/" << c.align << "/" << c.boundary;
        if (!ok || !c.ok)
            continue;
        EXPECT_EQ(s.size, c.want_size) << c.size;
        EXPECT_EQ(s.allocation, c.want_allocation) << c.size;
        EXPECT_EQ(s.boundary, c.want_boundary) << c.size;
    }
}

// Walks a fresh chunk's free list as the allocator would hand it out.
std::vector<uint32_t> blocks_of(const dmapool::shape &s)
{
    std::vector<unsigned char> chunk(s.allocation + 8, 0xaa);
    dmapool::carve(chunk.data(), s);
    std::vector<uint32_t> out;
    for (uint32_t off = 0; off < s.allocation;) {
        out.push_back(off);
        uint32_t next;
        memcpy(&next, chunk.data() + off, sizeof(next));
        EXPECT_GT(next, off);
        off = next;
        if (out.size() > s.allocation)
            break;
    }
    return out;
}

TEST(dmapool, blocks_never_reach_a_boundary)
{
    struct {
        size_t size, boundary;
        size_t count, last;
    } cases[] = {
        { 48, 0, 85, 4032 },        // 4080 would end at the chunk's end
        { 64, 1024, 60, 3968 },     // 15 per 1 KiB window
        { 4, 0, 1023, 4088 },
        { 4096, 0, 1, 0 },
        { 1000, 2048, 4, 3048 },   // 2000 would pass the first boundary
    };
    for (const auto &c : cases) {
        dmapool::shape s{};
        ASSERT_TRUE(dmapool::make_shape(c.size, 0, c.boundary, &s)) << c.size;
        std::vector<uint32_t> got = blocks_of(s);
        EXPECT_EQ(got.size(), c.count) << "size " << c.size;
        if (!got.empty()) {
            EXPECT_EQ(got.back(), c.last) << "size " << c.size;
        }
        for (uint32_t off : got) {
            EXPECT_LE(off + s.size, s.allocation) << "size " << c.size << " at " << off;
            EXPECT_EQ(off / s.boundary, (off + s.size - 1) / s.boundary)
                << "size " << c.size << " at " << off;
            EXPECT_EQ((off % s.boundary) % s.size, 0u) << "size " << c.size << " at " << off;
        }
    }
}

} // namespace
