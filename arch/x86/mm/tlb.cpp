// TLB flushes that reach every CPU. Only the boot CPU runs so far: the
// cross-CPU calls are marked where they go.
#include <x86/tlbflush.h>
#include <x86/page.h>
#include <tovra/kernel.h>
#include <tovra/preempt.h>

extern "C" void do_flush_tlb_all(void *info)
{
    __flush_tlb_all();
    // FIXME(#13): leave_mm when this CPU is lazy.
}

extern "C" void flush_tlb_all(void)
{
    // FIXME(#13): on_each_cpu(do_flush_tlb_all, NULL, 1).
    preempt_disable();
    do_flush_tlb_all(nullptr);
    preempt_enable();
}

extern "C" {
static void do_kernel_range_flush(unsigned long start, unsigned long end)
{
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE)
        __flush_tlb_single(addr);
}
}

extern "C" void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    // Past the TLB's size a full flush is cheaper than page by page.
    if (end == ~0UL || tlb_flushall_shift == -1 ||
        (end - start) >> PAGE_SHIFT > (unsigned long)(tlb_lld_4k >> tlb_flushall_shift)) {
        flush_tlb_all();
        return;
    }
    // FIXME(#13): on_each_cpu(do_kernel_range_flush, ...).
    preempt_disable();
    do_kernel_range_flush(start & PAGE_MASK, end);
    preempt_enable();
}
