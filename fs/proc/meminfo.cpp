// /proc/meminfo: memory and swap totals, the LRU lists, the page counters
// and the derived estimate of memory available without swapping.
#include <tovra/hugetlb.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/swap.h>
#include <tovra/mman.h>
#include <tovra/mmzone.h>
#include <tovra/vmstat.h>
#include <tovra/vmalloc.h>
#include <tovra/percpu_counter.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <uapi/tovra/sysinfo.h>
#include <x86/pgtable.h>
#include <x86/thread_info.h>
#include <x86/cacheflush.h>
#include "../../mm/page_alloc_report.h"

namespace {

unsigned long k(unsigned long pages)
{
    return pages << (PAGE_SHIFT - 10);
}

unsigned long min_ul(unsigned long a, unsigned long b)
{
    return a < b ? a : b;
}

} // namespace

extern "C" {

static int meminfo_proc_show(struct seq_file *m, void *v)
{
    struct sysinfo i;
    si_meminfo(&i);
    si_swapinfo(&i);
    unsigned long swapcache = total_swapcache_pages();
    long committed = (long)percpu_counter_read_positive(&vm_committed_as);

    unsigned long pages[NR_LRU_LISTS];
    for (int lru = 0; lru < NR_LRU_LISTS; lru++)
        pages[lru] = global_page_state((enum zone_stat_item)(NR_LRU_BASE + lru));

    unsigned long wmark_low = 0;
    struct zone *zone;
    for_each_zone(zone)
        wmark_low += low_wmark_pages(zone);

    long cached = (long)global_page_state(NR_FILE_PAGES) - (long)swapcache - (long)i.bufferram;
    if (cached < 0)
        cached = 0;

    // Free memory above the low watermarks, plus what reclaim could get
    // back from the page cache and reclaimable slab without going below
    // them.
    long available = (long)i.freeram - (long)wmark_low;
    unsigned long pagecache = pages[LRU_ACTIVE_FILE] + pages[LRU_INACTIVE_FILE];
    pagecache -= min_ul(pagecache / 2, wmark_low);
    available += (long)pagecache;
    unsigned long slab_rec = global_page_state(NR_SLAB_RECLAIMABLE);
    available += (long)(slab_rec - min_ul(slab_rec / 2, wmark_low));
    if (available < 0)
        available = 0;

    struct vmalloc_info vmi;
    get_vmalloc_info(&vmi);

    seq_printf(m,
               "MemTotal:       %8lu kB\n"
               "MemFree:        %8lu kB\n"
               "MemAvailable:   %8lu kB\n"
               "Buffers:        %8lu kB\n"
               "Cached:         %8lu kB\n"
               "SwapCached:     %8lu kB\n"
               "Active:         %8lu kB\n"
               "Inactive:       %8lu kB\n"
               "Active(anon):   %8lu kB\n"
               "Inactive(anon): %8lu kB\n"
               "Active(file):   %8lu kB\n"
               "Inactive(file): %8lu kB\n"
               "Unevictable:    %8lu kB\n"
               "Mlocked:        %8lu kB\n"
               "HighTotal:      %8lu kB\n"
               "HighFree:       %8lu kB\n"
               "LowTotal:       %8lu kB\n"
               "LowFree:        %8lu kB\n"
               "SwapTotal:      %8lu kB\n"
               "SwapFree:       %8lu kB\n"
               "Dirty:          %8lu kB\n"
               "Writeback:      %8lu kB\n"
               "AnonPages:      %8lu kB\n"
               "Mapped:         %8lu kB\n"
               "Shmem:          %8lu kB\n"
               "Slab:           %8lu kB\n"
               "SReclaimable:   %8lu kB\n"
               "SUnreclaim:     %8lu kB\n"
               "KernelStack:    %8lu kB\n"
               "PageTables:     %8lu kB\n"
               "NFS_Unstable:   %8lu kB\n"
               "Bounce:         %8lu kB\n"
               "WritebackTmp:   %8lu kB\n"
               "CommitLimit:    %8lu kB\n"
               "Committed_AS:   %8lu kB\n"
               "VmallocTotal:   %8lu kB\n"
               "VmallocUsed:    %8lu kB\n"
               "VmallocChunk:   %8lu kB\n"
               "HardwareCorrupted: %5lu kB\n",
               k(i.totalram), k(i.freeram), k((unsigned long)available), k(i.bufferram),
               k((unsigned long)cached), k(swapcache),
               k(pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]),
               k(pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]), k(pages[LRU_ACTIVE_ANON]),
               k(pages[LRU_INACTIVE_ANON]), k(pages[LRU_ACTIVE_FILE]),
               k(pages[LRU_INACTIVE_FILE]), k(pages[LRU_UNEVICTABLE]),
               k(global_page_state(NR_MLOCK)), k(i.totalhigh), k(i.freehigh),
               k(i.totalram - i.totalhigh), k(i.freeram - i.freehigh), k(i.totalswap),
               k(i.freeswap), k(global_page_state(NR_FILE_DIRTY)),
               k(global_page_state(NR_WRITEBACK)), k(global_page_state(NR_ANON_PAGES)),
               k(global_page_state(NR_FILE_MAPPED)), k(global_page_state(NR_SHMEM)),
               k(global_page_state(NR_SLAB_RECLAIMABLE) + global_page_state(NR_SLAB_UNRECLAIMABLE)),
               k(global_page_state(NR_SLAB_RECLAIMABLE)),
               k(global_page_state(NR_SLAB_UNRECLAIMABLE)),
               global_page_state(NR_KERNEL_STACK) * (THREAD_SIZE / 1024),
               k(global_page_state(NR_PAGETABLE)), k(global_page_state(NR_UNSTABLE_NFS)),
               k(global_page_state(NR_BOUNCE)), k(global_page_state(NR_WRITEBACK_TEMP)),
               k(vm_commit_limit()), k((unsigned long)committed),
               (unsigned long)(VMALLOC_END - VMALLOC_START) >> 10, vmi.used >> 10,
               vmi.largest_chunk >> 10,
               k((unsigned long)atomic_long_read(&num_poisoned_pages)));
    hugetlb_report_meminfo(m);
    arch_report_meminfo(m);
    return 0;
}

static int meminfo_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, meminfo_proc_show, nullptr);
}

extern const struct file_operations meminfo_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = meminfo_proc_open,
    .release = single_release,
};

static int __init proc_meminfo_init(void)
{
    proc_create("meminfo", 0, nullptr, &meminfo_proc_fops);
    return 0;
}

} // extern "C"

fs_initcall(proc_meminfo_init);
