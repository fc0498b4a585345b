#pragma once
// The paravirtual operation tables: every privileged operation that a
// hypervisor may want to take over is reached through one of them, and
// the marked call sites are rewritten at start-up into the native
// instruction, no-ops or a direct call (arch/x86/kernel/paravirt.cpp).
#include <tovra/types.h>
#include <tovra/compiler.h>

// The kernel and its modules call through the tables; host tests and code
// that runs before paging (which must use the native_ forms) do not.
#if !defined(TOVRA_HOST) && !defined(TOVRA_NO_PARAVIRT) && !defined(__ASSEMBLER__)
#define TOVRA_PARAVIRT 1
#endif

// Registers a site lets a replacement destroy.
#define CLBR_NONE 0
#define CLBR_EAX  (1 << 0)
#define CLBR_ECX  (1 << 1)
#define CLBR_EDX  (1 << 2)
#define CLBR_EDI  (1 << 3)
// A C call destroys eax, ecx and edx only; edi is in the set so that "any"
// is one test for the patcher.
#define CLBR_ANY  ((1 << 4) - 1)
// The result registers of a callee-save routine (edx: a 64-bit result).
#define CLBR_RET_REG (CLBR_EAX | CLBR_EDX)

// Slot offsets and patch types the entry code names.
#define PV_IRQ_irq_disable          8
#define PV_IRQ_irq_enable           12
#define PV_CPU_irq_enable_sysexit   120
#define PV_CPU_iret                 132
#define PV_TYPE_irq_enable_sysexit  34
#define PV_TYPE_iret                37
#define PV_TYPE_irq_disable         43
#define PV_TYPE_irq_enable          44

#ifdef __ASSEMBLER__
// A marked site in assembly: the instructions between 771 and 772.
#define PARA_SITE(type, clobbers, insns)                                        \
    771: insns; 772: ;                                                          \
    .pushsection .parainstructions, "a"; .balign 4; .long 771b;                 \
    .byte type; .byte 772b - 771b; .short clobbers; .popsection
// The entry code keeps every register, as irq_disable and irq_enable do.
#define DISABLE_INTERRUPTS \
    PARA_SITE(PV_TYPE_irq_disable, CLBR_NONE, call *(pv_irq_ops + PV_IRQ_irq_disable))
#define ENABLE_INTERRUPTS \
    PARA_SITE(PV_TYPE_irq_enable, CLBR_NONE, call *(pv_irq_ops + PV_IRQ_irq_enable))
#define INTERRUPT_RETURN                                                        \
    PARA_SITE(PV_TYPE_iret, CLBR_NONE, jmp *(pv_cpu_ops + PV_CPU_iret))
#define ENABLE_INTERRUPTS_SYSEXIT                                               \
    PARA_SITE(PV_TYPE_irq_enable_sysexit, CLBR_NONE,                            \
              jmp *(pv_cpu_ops + PV_CPU_irq_enable_sysexit))
#endif

#ifndef __ASSEMBLER__
struct desc_ptr;
struct desc_struct;
struct thread_struct;
struct tss_struct;
struct task_struct;
struct mm_struct;
struct cpumask;
typedef struct desc_struct gate_desc;

// Every table slot takes its first three word arguments in eax, edx and
// ecx, so that a marked site is a bare indirect call.
#define PV_ABI __attribute__((regparm(3)))

// A routine that preserves every register but its result (eax, edx:eax).
// irq_disable and irq_enable have none and keep eax too, so that the flags
// saved before them stay where they are.
struct paravirt_callee_save {
    void *func;
};

struct pv_info {
    unsigned int kernel_rpl;
    int shared_kernel_pmd;
    int paravirt_enabled;
    const char *name;
};

struct pv_init_ops {
    // Rewrites one site into buf; returns the bytes it used.
    unsigned (PV_ABI *patch)(u8 type, u16 clobber, void *insnbuf, unsigned long addr,
                             unsigned len);
};

struct pv_lazy_ops {
    void (PV_ABI *enter)(void);
    void (PV_ABI *leave)(void);
    void (PV_ABI *flush)(void);
};

struct pv_time_ops {
    unsigned long long (PV_ABI *sched_clock)(void);
    unsigned long long (PV_ABI *steal_clock)(int cpu);
    unsigned long (PV_ABI *get_tsc_khz)(void);
};

struct pv_cpu_ops {
    unsigned long (PV_ABI *get_debugreg)(int regno);
    void (PV_ABI *set_debugreg)(int regno, unsigned long value);
    void (PV_ABI *clts)(void);
    unsigned long (PV_ABI *read_cr0)(void);
    void (PV_ABI *write_cr0)(unsigned long);
    unsigned long (PV_ABI *read_cr4_safe)(void);
    unsigned long (PV_ABI *read_cr4)(void);
    void (PV_ABI *write_cr4)(unsigned long);
    void (PV_ABI *load_tr_desc)(void);
    void (PV_ABI *load_gdt)(const struct desc_ptr *);
    void (PV_ABI *load_idt)(const struct desc_ptr *);
    void (PV_ABI *store_idt)(struct desc_ptr *);
    void (PV_ABI *set_ldt)(const void *desc, unsigned entries);
    unsigned long (PV_ABI *store_tr)(void);
    void (PV_ABI *load_tls)(struct thread_struct *t, unsigned int cpu);
    void (PV_ABI *write_ldt_entry)(struct desc_struct *ldt, int entrynum, const void *desc);
    void (PV_ABI *write_gdt_entry)(struct desc_struct *, int entrynum, const void *desc,
                                   int size);
    void (PV_ABI *write_idt_entry)(gate_desc *, int entrynum, const gate_desc *gate);
    void (PV_ABI *alloc_ldt)(struct desc_struct *ldt, unsigned entries);
    void (PV_ABI *free_ldt)(struct desc_struct *ldt, unsigned entries);
    void (PV_ABI *load_sp0)(struct tss_struct *tss, struct thread_struct *t);
    void (PV_ABI *set_iopl_mask)(unsigned mask);
    void (PV_ABI *wbinvd)(void);
    void (PV_ABI *io_delay)(void);
    void (PV_ABI *cpuid)(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
                         unsigned int *edx);
    // Never fault: -EIO through err, or as the result.
    u64 (PV_ABI *read_msr)(unsigned int msr, int *err);
    int (PV_ABI *write_msr)(unsigned int msr, unsigned low, unsigned high);
    u64 (PV_ABI *read_tsc)(void);
    u64 (PV_ABI *read_pmc)(int counter);
    unsigned long long (PV_ABI *read_tscp)(unsigned int *aux);
    // Jump targets of the entry code, never called.
    void *irq_enable_sysexit;
    void *usergs_sysret64;
    void *usergs_sysret32;
    void *iret;
    void (PV_ABI *swapgs)(void);
    void (PV_ABI *start_context_switch)(struct task_struct *prev);
    void (PV_ABI *end_context_switch)(struct task_struct *next);
};

// The interrupt flag: save_fl returns EFLAGS with IF (0x200) set exactly
// when interrupts are enabled.
struct pv_irq_ops {
    struct paravirt_callee_save save_fl;
    struct paravirt_callee_save restore_fl;
    struct paravirt_callee_save irq_disable;
    struct paravirt_callee_save irq_enable;
    void (PV_ABI *safe_halt)(void);
    void (PV_ABI *halt)(void);
};

struct pv_apic_ops {
    void (PV_ABI *startup_ipi_hook)(int phys_apicid, unsigned long start_eip,
                                    unsigned long start_esp);
};

// Page-table values travel as their 64-bit contents (pte_t and friends
// are one-member structures of that word).
struct pv_mmu_ops {
    unsigned long (PV_ABI *read_cr2)(void);
    void (PV_ABI *write_cr2)(unsigned long);
    unsigned long (PV_ABI *read_cr3)(void);
    void (PV_ABI *write_cr3)(unsigned long);
    void (PV_ABI *activate_mm)(struct mm_struct *prev, struct mm_struct *next);
    void (PV_ABI *dup_mmap)(struct mm_struct *oldmm, struct mm_struct *mm);
    void (PV_ABI *exit_mmap)(struct mm_struct *mm);
    void (PV_ABI *flush_tlb_user)(void);
    void (PV_ABI *flush_tlb_kernel)(void);
    void (PV_ABI *flush_tlb_single)(unsigned long addr);
    void (PV_ABI *flush_tlb_others)(const struct cpumask *cpus, struct mm_struct *mm,
                                    unsigned long start, unsigned long end);
    int (PV_ABI *pgd_alloc)(struct mm_struct *mm);
    void (PV_ABI *pgd_free)(struct mm_struct *mm, u64 *pgd);
    void (PV_ABI *alloc_pte)(struct mm_struct *mm, unsigned long pfn);
    void (PV_ABI *alloc_pmd)(struct mm_struct *mm, unsigned long pfn);
    void (PV_ABI *alloc_pud)(struct mm_struct *mm, unsigned long pfn);
    void (PV_ABI *release_pte)(unsigned long pfn);
    void (PV_ABI *release_pmd)(unsigned long pfn);
    void (PV_ABI *release_pud)(unsigned long pfn);
    void (PV_ABI *set_pte)(u64 *ptep, u64 pteval);
    void (PV_ABI *set_pte_at)(struct mm_struct *mm, unsigned long addr, u64 *ptep, u64 pteval);
    void (PV_ABI *set_pmd)(u64 *pmdp, u64 pmdval);
    void (PV_ABI *set_pmd_at)(struct mm_struct *mm, unsigned long addr, u64 *pmdp, u64 pmdval);
    void (PV_ABI *pte_update)(struct mm_struct *mm, unsigned long addr, u64 *ptep);
    void (PV_ABI *pte_update_defer)(struct mm_struct *mm, unsigned long addr, u64 *ptep);
    void (PV_ABI *pmd_update)(struct mm_struct *mm, unsigned long addr, u64 *pmdp);
    void (PV_ABI *pmd_update_defer)(struct mm_struct *mm, unsigned long addr, u64 *pmdp);
    u64 (PV_ABI *ptep_modify_prot_start)(struct mm_struct *mm, unsigned long addr, u64 *ptep);
    void (PV_ABI *ptep_modify_prot_commit)(struct mm_struct *mm, unsigned long addr, u64 *ptep,
                                           u64 pte);
    struct paravirt_callee_save pte_val;
    struct paravirt_callee_save make_pte;
    struct paravirt_callee_save pgd_val;
    struct paravirt_callee_save make_pgd;
    void (PV_ABI *set_pte_atomic)(u64 *ptep, u64 pteval);
    void (PV_ABI *pte_clear)(struct mm_struct *mm, unsigned long addr, u64 *ptep);
    void (PV_ABI *pmd_clear)(u64 *pmdp);
    void (PV_ABI *set_pud)(u64 *pudp, u64 pudval);
    struct paravirt_callee_save pmd_val;
    struct paravirt_callee_save make_pmd;
    struct pv_lazy_ops lazy_mode;
    void (PV_ABI *set_fixmap)(unsigned idx, u64 phys, u64 flags);
};

struct pv_lock_ops {
    void *lock_spinning;
    void *unlock_kick;
};

// The tables in patch-type order: an operation's type is the index of its
// pointer here.
struct paravirt_patch_template {
    struct pv_init_ops pv_init_ops;
    struct pv_time_ops pv_time_ops;
    struct pv_cpu_ops pv_cpu_ops;
    struct pv_irq_ops pv_irq_ops;
    struct pv_apic_ops pv_apic_ops;
    struct pv_mmu_ops pv_mmu_ops;
    struct pv_lock_ops pv_lock_ops;
};
static_assert(sizeof(struct pv_cpu_ops) == 37 * sizeof(void *));
static_assert(sizeof(struct pv_mmu_ops) == 43 * sizeof(void *));
static_assert(sizeof(struct paravirt_patch_template) == 93 * sizeof(void *));

#define PARAVIRT_PATCH(x) \
    (__builtin_offsetof(struct paravirt_patch_template, x) / sizeof(void *))
static_assert(PARAVIRT_PATCH(pv_cpu_ops.clts) == 6);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.read_tsc) == 31);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.iret) == 37);
static_assert(PARAVIRT_PATCH(pv_irq_ops.save_fl) == 41);
static_assert(PARAVIRT_PATCH(pv_irq_ops.irq_enable) == 44);
static_assert(PARAVIRT_PATCH(pv_apic_ops.startup_ipi_hook) == 47);
static_assert(PARAVIRT_PATCH(pv_mmu_ops.read_cr2) == 48);
static_assert(PARAVIRT_PATCH(pv_mmu_ops.write_cr3) == 51);
static_assert(PARAVIRT_PATCH(pv_mmu_ops.set_fixmap) == 90);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit) == PV_TYPE_irq_enable_sysexit &&
              PARAVIRT_PATCH(pv_cpu_ops.iret) == PV_TYPE_iret &&
              PARAVIRT_PATCH(pv_irq_ops.irq_disable) == PV_TYPE_irq_disable &&
              PARAVIRT_PATCH(pv_irq_ops.irq_enable) == PV_TYPE_irq_enable);
static_assert(__builtin_offsetof(struct pv_irq_ops, irq_disable) == PV_IRQ_irq_disable &&
              __builtin_offsetof(struct pv_irq_ops, irq_enable) == PV_IRQ_irq_enable &&
              __builtin_offsetof(struct pv_cpu_ops, irq_enable_sysexit) ==
                  PV_CPU_irq_enable_sysexit &&
              __builtin_offsetof(struct pv_cpu_ops, iret) == PV_CPU_iret);

// One patch site (.parainstructions).
struct paravirt_patch_site {
    u8 *instr;          // the site's first byte
    u8 instrtype;       // PARAVIRT_PATCH of the operation
    u8 len;             // bytes of the site
    u16 clobbers;       // CLBR_ set the replacement may destroy
};
static_assert(sizeof(struct paravirt_patch_site) == 8);
static_assert(__builtin_offsetof(struct paravirt_patch_site, instrtype) == 4);
static_assert(__builtin_offsetof(struct paravirt_patch_site, clobbers) == 6);

enum paravirt_lazy_mode {
    PARAVIRT_LAZY_NONE = 0,
    PARAVIRT_LAZY_MMU = 1,
    PARAVIRT_LAZY_CPU = 2,
};

extern "C" {
extern struct pv_info pv_info;
extern struct pv_init_ops pv_init_ops;
extern struct pv_time_ops pv_time_ops;
extern struct pv_cpu_ops pv_cpu_ops;
extern struct pv_irq_ops pv_irq_ops;
extern struct pv_apic_ops pv_apic_ops;
extern struct pv_mmu_ops pv_mmu_ops;

extern struct paravirt_patch_site __parainstructions[], __parainstructions_end[];
}

// ---- Marked sites -----------------------------------------------------------
// The record of the instructions between 771 and 772.
#define _paravirt_alt(insn_string, type, clobber)                               \
    "771:\n\t" insn_string "\n772:\n"                                           \
    ".pushsection .parainstructions,\"a?\"\n\t"                                 \
    ".balign 4\n\t"                                                             \
    ".long 771b\n\t"                                                            \
    ".byte " type "\n\t"                                                        \
    ".byte 772b-771b\n\t"                                                       \
    ".short " clobber "\n"                                                      \
    ".popsection\n"

#define paravirt_alt(insn_string) \
    _paravirt_alt(insn_string, "%c[paravirt_typenum]", "%c[paravirt_clobber]")
#define PARAVIRT_CALL "call *%c[paravirt_opptr];"

// The asm operands a site names: its type, its slot and its clobber set.
#define paravirt_type(op) \
    [paravirt_typenum] "i"(PARAVIRT_PATCH(op)), [paravirt_opptr] "i"(&(op))
#define paravirt_clobber(clobber) [paravirt_clobber] "i"(clobber)

// A site of a C routine (up to three word arguments in eax, edx, ecx).
// The routine may destroy the three call-clobbered registers, and those
// that carry no argument are outputs so that the compiler knows it.
#define __PVOP_CALL(rettype, op, ...)                                           \
    ({                                                                          \
        unsigned long __eax, __edx, __ecx;                                      \
        asm volatile(paravirt_alt(PARAVIRT_CALL)                                \
                     : "=a"(__eax), "=d"(__edx), "=c"(__ecx)                    \
                     : paravirt_type(op), paravirt_clobber(CLBR_ANY), ##__VA_ARGS__ \
                     : "memory", "cc");                                         \
        (rettype)__eax;                                                         \
    })
#define __PVOP_CALL64(op, ...)                                                  \
    ({                                                                          \
        unsigned long __eax, __edx, __ecx;                                      \
        asm volatile(paravirt_alt(PARAVIRT_CALL)                                \
                     : "=a"(__eax), "=d"(__edx), "=c"(__ecx)                    \
                     : paravirt_type(op), paravirt_clobber(CLBR_ANY), ##__VA_ARGS__ \
                     : "memory", "cc");                                         \
        ((u64)__edx << 32) | __eax;                                             \
    })
#define PVOP_CALL0(rettype, op) __PVOP_CALL(rettype, op)
#define PVOP_CALL1(rettype, op, a1) __PVOP_CALL(rettype, op, "0"((unsigned long)(a1)))
#define PVOP_CALL2(rettype, op, a1, a2)                                         \
    __PVOP_CALL(rettype, op, "0"((unsigned long)(a1)), "1"((unsigned long)(a2)))
#define PVOP_CALL3(rettype, op, a1, a2, a3)                                     \
    __PVOP_CALL(rettype, op, "0"((unsigned long)(a1)), "1"((unsigned long)(a2)), \
                "2"((unsigned long)(a3)))
#define PVOP_CALL64_0(op) __PVOP_CALL64(op)
#define PVOP_CALL64_1(op, a1) __PVOP_CALL64(op, "0"((unsigned long)(a1)))
#define PVOP_CALL64_2(op, a1, a2) \
    __PVOP_CALL64(op, "0"((unsigned long)(a1)), "1"((unsigned long)(a2)))
#define PVOP_VCALL0(op) ((void)PVOP_CALL0(unsigned long, op))
#define PVOP_VCALL1(op, a1) ((void)PVOP_CALL1(unsigned long, op, a1))
#define PVOP_VCALL2(op, a1, a2) ((void)PVOP_CALL2(unsigned long, op, a1, a2))
#define PVOP_VCALL3(op, a1, a2, a3) ((void)PVOP_CALL3(unsigned long, op, a1, a2, a3))

// A site of a callee-save routine: only eax (the argument and result) is
// lost, so the surrounding code keeps its registers. The interrupt-flag
// results are one word: edx stays untouched and is not in the set.
#define PVOP_CALLEE0(op)                                                        \
    ({                                                                          \
        unsigned long __eax;                                                    \
        asm volatile(paravirt_alt(PARAVIRT_CALL)                                \
                     : "=a"(__eax)                                              \
                     : paravirt_type(op), paravirt_clobber(CLBR_EAX)            \
                     : "memory", "cc");                                         \
        __eax;                                                                  \
    })
#define PVOP_VCALLEE0(op) ((void)PVOP_CALLEE0(op))
// A callee-save routine without a result, which keeps every register.
#define PVOP_VCALL_KEEP(op)                                                     \
    asm volatile(paravirt_alt(PARAVIRT_CALL)                                    \
                 :                                                              \
                 : paravirt_type(op), paravirt_clobber(CLBR_NONE)               \
                 : "memory", "cc")
#define PVOP_VCALLEE1(op, a1)                                                   \
    ({                                                                          \
        unsigned long __eax;                                                    \
        asm volatile(paravirt_alt(PARAVIRT_CALL)                                \
                     : "=a"(__eax)                                              \
                     : paravirt_type(op), paravirt_clobber(CLBR_EAX),           \
                       "0"((unsigned long)(a1))                                 \
                     : "memory", "cc");                                         \
    })
#endif // __ASSEMBLER__
