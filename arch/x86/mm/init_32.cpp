// Low and high memory on the 32-bit kernel: how much is directly mapped, and
// the report of the split.
#include <asm/page.h>
#include <asm/processor.h>
#include <tovra/memblock.h>
#include <tovra/kernel.h>
#include <tovra/init.h>

extern "C" {
void *high_memory;
unsigned long highstart_pfn, highend_pfn;
}

// Pages of high memory asked for with "highmem="; -1 when not given.
static long highmem_pages __initdata = -1;

static unsigned long pages_to_mb(unsigned long pages)
{
    return pages >> (20 - PAGE_SHIFT);
}

static int __init parse_highmem(char *arg)
{
    if (!arg)
        return -EINVAL;
    unsigned long long pages = memparse(arg, &arg) >> PAGE_SHIFT;
    highmem_pages = pages > (unsigned long long)LONG_MAX ? LONG_MAX : (long)pages;
    return 0;
}
early_param("highmem", parse_highmem);

// All memory fits the direct map; "highmem=" may still ask for some.
static void __init lowmem_pfn_init(void)
{
    max_low_pfn = max_pfn;
    if (highmem_pages == -1)
        highmem_pages = 0;
    if ((unsigned long)highmem_pages >= max_pfn) {
        printk(KERN_ERR "highmem size (%luMB) is bigger than pages available (%luMB)!\n",
               pages_to_mb(highmem_pages), pages_to_mb(max_pfn));
        highmem_pages = 0;
    }
    if (highmem_pages) {
        if (max_low_pfn - highmem_pages < (64UL << 20) >> PAGE_SHIFT) {
            printk(KERN_ERR "highmem size (%luMB) results in <64MB lowmem, ignoring it!\n",
                   pages_to_mb(highmem_pages));
            highmem_pages = 0;
        }
        max_low_pfn -= highmem_pages;
    }
}

// More memory than the direct map holds: the rest is high memory.
static void __init highmem_pfn_init(void)
{
    max_low_pfn = MAXMEM_PFN;
    if (highmem_pages == -1)
        highmem_pages = max_pfn - MAXMEM_PFN;
    if (highmem_pages + MAXMEM_PFN < max_pfn)
        max_pfn = MAXMEM_PFN + highmem_pages;
    if (highmem_pages + MAXMEM_PFN > max_pfn) {
        printk(KERN_WARNING "only %luMB highmem pages available, ignoring highmem size of %luMB!\n",
               pages_to_mb(max_pfn - MAXMEM_PFN), pages_to_mb(highmem_pages));
        highmem_pages = 0;
    }
}

extern "C" void __init find_low_pfn_range(void)
{
    if (max_pfn <= MAXMEM_PFN)
        lowmem_pfn_init();
    else
        highmem_pfn_init();
}

extern "C" void __init initmem_init(void)
{
    highstart_pfn = highend_pfn = max_pfn;
    if (max_pfn > max_low_pfn)
        highstart_pfn = max_low_pfn;
    printk(KERN_NOTICE "%ldMB HIGHMEM available.\n", (long)pages_to_mb(highend_pfn - highstart_pfn));
    high_memory = (char *)__va(highstart_pfn * PAGE_SIZE - 1) + 1;
    memblock_set_node(0, ~(phys_addr_t)0, 0);
    // FIXME(page-allocator issue): register the present memory sections,
    // set max_mapnr = highend_pfn and record that the vmalloc start is set.
    printk(KERN_NOTICE "%ldMB LOWMEM available.\n", (long)pages_to_mb(max_low_pfn));
    printk(KERN_INFO "  mapped low ram: 0 - %08lx\n", max_pfn_mapped << PAGE_SHIFT);
    printk(KERN_INFO "  low ram: 0 - %08lx\n", max_low_pfn << PAGE_SHIFT);
}

namespace init32_detail {
void reset_highmem_option(void) { highmem_pages = -1; }
} // namespace init32_detail
