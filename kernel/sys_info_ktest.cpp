// In-kernel tests of sysinfo's memory scaling: bytes when RAM plus swap
// fits in a long, units of pages when it does not.
#include <tovra/ktest.h>
#include <tovra/string.h>
#include "sys_info.h"

KTEST(sysinfo, memory_figures_in_bytes_only_when_they_fit)
{
    // The expected results take unsigned long as 32 bits wide. In the third case 0x7ffff + 0x80000
    // is 0xfffff pages, or 0xfffff000 bytes, which fits; one page more gives 0x100000, and twelve
    // doublings wrap that to 0.
    static const struct {
        const char *name;
        unsigned long ram, swap;
        u32 unit;
        bool bytes;
    } cases[] = {
        { "256 MiB of 4-KiB pages", 0x10000, 0, 4096, true },
        { "one page short of 4 GiB", 0xfffff, 0, 4096, true },
        { "RAM plus swap just fits", 0x7ffff, 0x80000, 4096, true },
        { "4 GiB of RAM and 4 GiB of swap", 0x100000, 0x100000, 4096, false },
        { "RAM plus swap reaches 4 GiB", 0x80000, 0x80000, 4096, false },
        { "the sum itself wraps", 0xffffffff, 1, 2, false },
        { "unit 1 is already bytes", 0xffffffff, 0, 1, true },
    };
    for (const auto &c : cases) {
        struct sysinfo si;
        memset(&si, 0, sizeof(si));
        si.totalram = c.ram;
        si.freeram = c.ram / 2;
        si.totalswap = c.swap;
        si.freeswap = c.swap;
        si.totalhigh = c.ram / 4;
        // Small fixed values that differ from each other, so a swapped or unscaled field shows
        // even in the cases without swap.
        si.freehigh = 1;
        si.sharedram = 2;
        si.bufferram = 3;
        si.mem_unit = c.unit;
        sys_info_detail::scale_to_bytes(&si);
        // The factor every figure should have grown by: 4096 for pages turned into bytes, 1 where
        // the record must come back unchanged. For a unit of 1 the two outcomes are the same.
        unsigned long k = c.bytes ? c.unit : 1;
        KEXPECT_EQ(si.mem_unit, c.bytes ? 1U : c.unit, "%s", c.name);
        KEXPECT_EQ(si.totalram, c.ram * k, "%s", c.name);
        KEXPECT_EQ(si.freeram, c.ram / 2 * k, "%s", c.name);
        KEXPECT_EQ(si.totalswap, c.swap * k, "%s", c.name);
        KEXPECT_EQ(si.freeswap, c.swap * k, "%s", c.name);
        KEXPECT_EQ(si.totalhigh, c.ram / 4 * k, "%s", c.name);
        KEXPECT_EQ(si.freehigh, 1 * k, "%s", c.name);
        KEXPECT_EQ(si.sharedram, 2 * k, "%s", c.name);
        KEXPECT_EQ(si.bufferram, 3 * k, "%s", c.name);
    }
}
