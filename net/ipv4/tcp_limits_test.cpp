// TCP's start-up limits: bucket locks by CPUs, the orphan, TIME-WAIT and
// backlog limits by the established hash, the memory limits and buffer
// maxima by the free memory with their floors and caps.
#include <gtest/gtest.h>
#include "tcp_limits.h"

namespace {

TEST(TcpLimits, EhashLocksByCpus)
{
    const struct {
        unsigned int cpus, locks;
    } rows[] = {
        { 1, 256 }, { 3, 256 }, { 4, 512 }, { 7, 512 }, { 8, 1024 },
        { 15, 1024 }, { 16, 2048 }, { 31, 2048 }, { 32, 4096 },
    };
    for (const auto &r : rows)
        EXPECT_EQ(tcp_ehash_lock_count(r.cpus), r.locks) << r.cpus << " CPUs";
}

TEST(TcpLimits, ByHashSizeAndMemory)
{
    const struct {
        unsigned int ehash;
        unsigned long free_pages;
        int tw, orphans, backlog;
        long mem0, mem1, mem2;
        int wmem, rmem;
    } rows[] = {
        // Little memory: the 128-page floor and the buffer floors.
        { 1024, 500, 512, 512, 128, 96, 128, 192, 65536, 87380 },
        // 256 MiB free: an eighth for TCP, a 128th per buffer.
        { 65536, 65536, 32768, 32768, 256, 6144, 8192, 12288, 2097152, 2097152 },
        // 4 GiB free: the buffer caps; the high mark is twice the low one,
        // not twice the pressure mark.
        { 524288, 1UL << 20, 262144, 262144, 2048, 98304, 131072, 196608, 4194304, 6291456 },
        // A limit not divisible by four.
        { 256, 8 * 1030, 128, 128, 128, 771, 1030, 1542, 263680, 263680 },
    };
    for (const auto &r : rows) {
        struct tcp_limits lim;
        tcp_limits_compute(r.ehash, r.free_pages, &lim);
        EXPECT_EQ(lim.max_tw_buckets, r.tw) << r.ehash;
        EXPECT_EQ(lim.max_orphans, r.orphans) << r.ehash;
        EXPECT_EQ(lim.max_syn_backlog, r.backlog) << r.ehash;
        EXPECT_EQ(lim.mem[0], r.mem0) << r.free_pages;
        EXPECT_EQ(lim.mem[1], r.mem1) << r.free_pages;
        EXPECT_EQ(lim.mem[2], r.mem2) << r.free_pages;
        EXPECT_EQ(lim.wmem_max, r.wmem) << r.free_pages;
        EXPECT_EQ(lim.rmem_max, r.rmem) << r.free_pages;
    }
}

} // namespace
