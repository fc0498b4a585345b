#pragma once
// Translation-lookaside-buffer flushes. The local forms act on this CPU
// only; the others reach every CPU that may hold the entries.
#include <x86/processor.h>
#include <x86/cpufeature.h>
#include <x86/processor-flags.h>
#include <x86/irqflags.h>
#include <tovra/types.h>
#include <tovra/percpu-defs.h>
#include <tovra/cpumask.h>

struct mm_struct;
struct vm_area_struct;

// cpu_tlbstate.state: the CPU runs a task of active_mm, or a kernel thread
// borrows active_mm and need not receive flushes for it.
#define TLBSTATE_OK     1
#define TLBSTATE_LAZY   2

// A flush_end of TLB_FLUSH_ALL covers the whole address space; 0 means
// the single page at flush_start.
#define TLB_FLUSH_ALL   (~0UL)

extern "C" {
// Per CPU: the address space whose table is in CR3, and whether this CPU
// really uses it. Written by its own CPU (context switch, flush handler);
// other CPUs never touch it.
struct tlb_state {
    struct mm_struct *active_mm;
    int state;
};
DECLARE_PER_CPU_SHARED_ALIGNED(struct tlb_state, cpu_tlbstate);

// The request a remote flush carries, on the sender's stack.
struct flush_tlb_info {
    struct mm_struct *flush_mm;
    unsigned long flush_start;
    unsigned long flush_end;
};

// Every CPU, global entries included. Not with interrupts off.
void flush_tlb_all(void);
// Kernel mappings of [start, end) on every CPU; end ~0UL means all. Not
// with interrupts off.
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
// This CPU's part of flush_tlb_all.
void do_flush_tlb_all(void *info);

// User address spaces: [start, end) of mm on every CPU that may cache it.
// vmflag is the region's vm_flags (0 with a whole-space flush).
void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
                        unsigned long vmflag);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long start);
void flush_tlb_current_task(void);
// Runs the flush on every CPU of cpumask and waits; preemption off.
void native_flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm,
                             unsigned long start, unsigned long end);
// Drops a lazy CPU out of its borrowed address space (this CPU only).
void leave_mm(int cpu);
// A dying or newly started CPU: not lazy, the kernel's address space.
void reset_lazy_tlbstate(void);

// Non-global entries of this CPU.
static inline void __native_flush_tlb(void)
{
    native_write_cr3(native_read_cr3());
}

// Global entries too: toggling CR4.PGE drops them. Interrupts stay off so
// that nothing runs between the two writes.
static inline void __native_flush_tlb_global(void)
{
    unsigned long flags = arch_local_irq_save();
    unsigned long cr4 = native_read_cr4();
    native_write_cr4(cr4 & ~X86_CR4_PGE);
    native_write_cr4(cr4);
    arch_local_irq_restore(flags);
}

// One page, global or not.
static inline void __native_flush_tlb_single(unsigned long addr)
{
    asm volatile("invlpg (%0)" : : "r"(addr) : "memory");
}

#ifdef TOVRA_PARAVIRT
static inline void __flush_tlb(void) { PVOP_VCALL0(pv_mmu_ops.flush_tlb_user); }
static inline void __flush_tlb_global(void) { PVOP_VCALL0(pv_mmu_ops.flush_tlb_kernel); }
static inline void __flush_tlb_single(unsigned long addr)
{
    PVOP_VCALL1(pv_mmu_ops.flush_tlb_single, addr);
}
static inline void flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm,
                                    unsigned long start, unsigned long end)
{
    pv_mmu_ops.flush_tlb_others(cpumask, mm, start, end);
}
#else
#define __flush_tlb()           __native_flush_tlb()
#define __flush_tlb_global()    __native_flush_tlb_global()
#define __flush_tlb_single(a)   __native_flush_tlb_single(a)
#define flush_tlb_others(mask, mm, start, end) native_flush_tlb_others(mask, mm, start, end)
#endif
#define flush_tlb_mm(mm)        flush_tlb_mm_range(mm, 0UL, TLB_FLUSH_ALL, 0UL)
// ---- Address spaces ----
// [start, end) of a region, on every CPU that may cache its space.
#define flush_tlb_range(vma, start, end) \
    flush_tlb_mm_range((vma)->vm_mm, (start), (end), (vma)->vm_flags)
#define flush_tlb()             flush_tlb_current_task()
#define local_flush_tlb()       __flush_tlb()

// Everything this CPU caches: with global pages enabled the CR4 toggle,
// else a CR3 reload.
static inline void __flush_tlb_all(void)
{
    if (read_cr4() & X86_CR4_PGE)
        __flush_tlb_global();
    else
        __flush_tlb();
}

static inline void __flush_tlb_one(unsigned long addr)
{
    __flush_tlb_single(addr);
}
}
