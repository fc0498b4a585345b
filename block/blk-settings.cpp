// Setting a queue's limits and DMA constraints; the limits themselves are in
// blk-limits.cpp.
#include <tovra/blk_limits.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/memblock.h>

unsigned long blk_max_low_pfn;
EXPORT_SYMBOL(blk_max_low_pfn);
unsigned long blk_max_pfn;

extern "C" int __init blk_settings_init(void)
{
    blk_max_low_pfn = max_low_pfn - 1;
    blk_max_pfn = max_pfn - 1;
    return 0;
}
subsys_initcall(blk_settings_init);
