#pragma once
// Translation-lookaside-buffer flushes. The local forms act on this CPU
// only; the others reach every CPU that may hold the entries.
#include <x86/processor.h>
#include <x86/cpufeature.h>
#include <x86/processor-flags.h>
#include <x86/irqflags.h>
#include <tovra/types.h>

extern "C" {
// Every CPU, global entries included.
void flush_tlb_all(void);
// Kernel mappings of [start, end) on every CPU; end ~0UL means all.
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
// This CPU's part of flush_tlb_all.
void do_flush_tlb_all(void *info);

// Non-global entries of this CPU.
static inline void __native_flush_tlb(void)
{
    write_cr3(read_cr3());
}

// Global entries too: toggling CR4.PGE drops them. Interrupts stay off so
// that nothing runs between the two writes.
static inline void __native_flush_tlb_global(void)
{
    unsigned long flags = arch_local_irq_save();
    unsigned long cr4 = read_cr4();
    write_cr4(cr4 & ~X86_CR4_PGE);
    write_cr4(cr4);
    arch_local_irq_restore(flags);
}

// One page, global or not.
static inline void __native_flush_tlb_single(unsigned long addr)
{
    asm volatile("invlpg (%0)" : : "r"(addr) : "memory");
}

#define __flush_tlb()           __native_flush_tlb()
#define __flush_tlb_global()    __native_flush_tlb_global()
#define __flush_tlb_single(a)   __native_flush_tlb_single(a)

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
