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
#include <tovra/sched.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <x86/mmu_context.h>
#include <x86/desc.h>
#include <x86/ldt.h>

extern "C" {

DEFINE_PER_CPU_SHARED_ALIGNED(struct tlb_state, cpu_tlbstate) = { &init_mm, 0 };

static inline void load_cr3(pgd_t *pgd)
{
    write_cr3(__pa(pgd));
}

// Only on the CPU that is lazy in the address space it drops: from now on
// it gets no flushes of that space, and it runs on the kernel's table.
void leave_mm(int cpu)
{
    BUG_ON(this_cpu_read(cpu_tlbstate.state) == TLBSTATE_OK);
    struct mm_struct *active_mm = this_cpu_read(cpu_tlbstate.active_mm);
    if (cpumask_test_cpu(cpu, mm_cpumask(active_mm))) {
        cpumask_clear_cpu(cpu, mm_cpumask(active_mm));
        load_cr3(swapper_pg_dir);
    }
}
EXPORT_SYMBOL_GPL(leave_mm);

void reset_lazy_tlbstate(void)
{
    this_cpu_write(cpu_tlbstate.state, 0);
    this_cpu_write(cpu_tlbstate.active_mm, &init_mm);
}

// Interrupts off or preemption disabled (the context switch). The CPU
// joins next's mask before CR3 names next, so that no flush of next is
// missed, and leaves prev's after.
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
    (void)tsk;
    int cpu = smp_processor_id();
    this_cpu_write(cpu_tlbstate.state, TLBSTATE_OK);
    if (likely(prev != next)) {
        this_cpu_write(cpu_tlbstate.active_mm, next);
        cpumask_set_cpu(cpu, mm_cpumask(next));
        load_cr3(next->pgd);
        cpumask_clear_cpu(cpu, mm_cpumask(prev));
        if (unlikely(prev->context.ldt != next->context.ldt))
            load_LDT_nolock(&next->context);
        return;
    }
    BUG_ON(this_cpu_read(cpu_tlbstate.active_mm) != next);
    // The CPU left next while lazy and missed its flushes: reload.
    if (!cpumask_test_and_set_cpu(cpu, mm_cpumask(next))) {
        load_cr3(next->pgd);
        load_LDT_nolock(&next->context);
    }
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

// Another CPU than this one may cache the space. Preemption off.
static bool other_cpus_in(struct mm_struct *mm)
{
    return cpumask_any_but(mm_cpumask(mm), (unsigned int)smp_processor_id()) < nr_cpu_ids;
}

void flush_tlb_current_task(void)
{
    struct mm_struct *mm = current->mm;
    preempt_disable();
    __flush_tlb();
    if (other_cpus_in(mm))
        flush_tlb_others(mm_cpumask(mm), mm, 0UL, TLB_FLUSH_ALL);
    preempt_enable();
}

void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
                        unsigned long vmflag)
{
    preempt_disable();
    if (current->active_mm != mm)
        goto flush_all;
    if (!current->mm) {
        leave_mm(smp_processor_id());
        goto flush_all;
    }
    if (end == TLB_FLUSH_ALL || tlb_flushall_shift == -1 || (vmflag & VM_HUGETLB)) {
        __flush_tlb();
        goto flush_all;
    }
    {
        // Page by page only while that is cheaper than refilling the TLB.
        unsigned long act_entries = (vmflag & VM_EXEC) ? tlb_lli_4k : tlb_lld_4k;
        act_entries >>= tlb_flushall_shift;
        if (act_entries > mm->total_vm)
            act_entries = mm->total_vm;
        if ((end - start) >> PAGE_SHIFT > act_entries) {
            __flush_tlb();
            goto flush_all;
        }
        flush_range_local(start, end);
        if (other_cpus_in(mm))
            flush_tlb_others(mm_cpumask(mm), mm, start, end);
        preempt_enable();
        return;
    }
flush_all:
    if (other_cpus_in(mm))
        flush_tlb_others(mm_cpumask(mm), mm, 0UL, TLB_FLUSH_ALL);
    preempt_enable();
}

void flush_tlb_page(struct vm_area_struct *vma, unsigned long start)
{
    struct mm_struct *mm = vma->vm_mm;
    preempt_disable();
    if (current->active_mm == mm) {
        if (current->mm)
            __flush_tlb_single(start);
        else
            leave_mm(smp_processor_id());
    }
    if (other_cpus_in(mm))
        flush_tlb_others(mm_cpumask(mm), mm, start, 0UL);
    preempt_enable();
}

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
