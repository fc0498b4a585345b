// TLB flushes that reach every CPU, and the lazy-TLB state that spares a
// CPU running a kernel thread the flushes of the address space it borrows.
#include <x86/tlbflush.h>
#include <x86/page.h>
#include <x86/pgtable_32.h>
#include <x86/hardirq.h>
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/smp.h>

extern "C" {

DEFINE_PER_CPU_SHARED_ALIGNED(struct tlb_state, cpu_tlbstate) = { nullptr, 0 };

// Only on the CPU that is lazy in the address space it drops.
void leave_mm(int cpu)
{
    (void)cpu;
    BUG_ON(this_cpu_read(cpu_tlbstate.state) == TLBSTATE_OK);
    // FIXME(#14): clear cpu from mm_cpumask(active_mm) once address spaces
    // exist; until then every CPU is in the kernel's space only.
    write_cr3(__pa(swapper_pg_dir));
}
EXPORT_SYMBOL_GPL(leave_mm);

void reset_lazy_tlbstate(void)
{
    this_cpu_write(cpu_tlbstate.state, 0);
    this_cpu_write(cpu_tlbstate.active_mm, nullptr);
}

static void flush_range_local(unsigned long start, unsigned long end)
{
    for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE)
        __flush_tlb_single(addr);
}

// Hard-irq context on each target.
static void flush_tlb_func(void *info)
{
    const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;
    inc_irq_stat(irq_tlb_count);
    if (f->flush_mm != this_cpu_read(cpu_tlbstate.active_mm))
        return;
    int state = this_cpu_read(cpu_tlbstate.state);
    if (state == TLBSTATE_LAZY) {
        leave_mm(smp_processor_id());
        return;
    }
    if (state != TLBSTATE_OK)
        return;
    if (f->flush_end == TLB_FLUSH_ALL)
        __flush_tlb();
    else if (!f->flush_end)
        __flush_tlb_single(f->flush_start);
    else
        flush_range_local(f->flush_start, f->flush_end);
}

// Preemption off: the mask's notion of "the others" must stay true.
void native_flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm,
                             unsigned long start, unsigned long end)
{
    struct flush_tlb_info info = { mm, start, end };
    smp_call_function_many(cpumask, flush_tlb_func, &info, 1);
}

// FIXME(#14): flush_tlb_mm_range, flush_tlb_page and flush_tlb_current_task
// need the address space's CPU mask and size; they arrive with
// struct mm_struct and switch_mm.

void do_flush_tlb_all(void *info)
{
    (void)info;
    __flush_tlb_all();
    if (this_cpu_read(cpu_tlbstate.state) == TLBSTATE_LAZY)
        leave_mm(smp_processor_id());
}

void flush_tlb_all(void)
{
    on_each_cpu(do_flush_tlb_all, nullptr, 1);
}
EXPORT_SYMBOL(flush_tlb_all);

static void do_kernel_range_flush(void *info)
{
    const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;
    flush_range_local(f->flush_start, f->flush_end);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    // Past the TLB's size a full flush is cheaper than page by page.
    if (end == TLB_FLUSH_ALL || tlb_flushall_shift == -1 ||
        (end - start) >> PAGE_SHIFT > (unsigned long)(tlb_lld_4k >> tlb_flushall_shift)) {
        flush_tlb_all();
        return;
    }
    struct flush_tlb_info info = { nullptr, start, end };
    on_each_cpu(do_kernel_range_flush, &info, 1);
}

} // extern "C"
