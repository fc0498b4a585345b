#pragma once
// The paravirtual operations' shared routines, the site patcher and the
// per-CPU lazy modes. The tables themselves: <x86/paravirt_types.h>.
#include <x86/paravirt_types.h>
#include <tovra/jump_label.h>

struct module;

extern "C" {
// Shared defaults; the patcher knows the first three by address.
PV_ABI void _paravirt_nop(void);
PV_ABI u32 _paravirt_ident_32(u32 x);
PV_ABI u64 _paravirt_ident_64(u64 x);
PV_ABI int __paravirt_pgd_alloc(struct mm_struct *mm);

// Callee-save native interrupt-flag routines (eax only).
PV_ABI unsigned long native_save_fl(void);
PV_ABI void native_restore_fl(unsigned long flags);
PV_ABI void native_irq_disable(void);
PV_ABI void native_irq_enable(void);
// Entry-code jump targets: sti; sysexit and iret.
void native_irq_enable_sysexit(void);
void native_iret(void);

// The boot option "noreplace-paravirt": sites keep their indirect calls.
extern int noreplace_paravirt;

// Rewrites every site of [start, end) for the current tables. Start-up on
// the boot CPU, or a module's table before its code runs.
void apply_paravirt(struct paravirt_patch_site *start, struct paravirt_patch_site *end);

// The patch routines; each returns the bytes it wrote into insnbuf, or
// len where the site is to stay as it is.
PV_ABI unsigned native_patch(u8 type, u16 clobbers, void *ibuf, unsigned long addr,
                             unsigned len);
unsigned paravirt_patch_default(u8 type, u16 clobbers, void *insnbuf, unsigned long addr,
                                unsigned len);
unsigned paravirt_patch_insns(void *insnbuf, unsigned len, const char *start, const char *end);
unsigned paravirt_patch_call(void *insnbuf, const void *target, u16 tgt_clobbers,
                             unsigned long addr, u16 site_clobbers, unsigned len);
unsigned paravirt_patch_jmp(void *insnbuf, const void *target, unsigned long addr, unsigned len);
unsigned paravirt_patch_nop(void);
unsigned paravirt_patch_ignore(unsigned len);
unsigned paravirt_patch_ident_32(void *insnbuf, unsigned len);
unsigned paravirt_patch_ident_64(void *insnbuf, unsigned len);

// Reserves all I/O ports for a guest without port I/O. Unused here.
int paravirt_disable_iospace(void);

// Steal time is read only while these are on.
extern struct static_key paravirt_steal_enabled;
extern struct static_key paravirt_steal_rq_enabled;

// Lazy modes (per CPU). The MMU calls need preemption off; the context
// switch ones are the scheduler's own.
void paravirt_enter_lazy_mmu(void);
void paravirt_leave_lazy_mmu(void);
void paravirt_flush_lazy_mmu(void);
void paravirt_start_context_switch(struct task_struct *prev);
void paravirt_end_context_switch(struct task_struct *next);
enum paravirt_lazy_mode paravirt_get_lazy_mode(void);
// The generic protection change of one entry (cleared meanwhile).
PV_ABI u64 __ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, u64 *ptep);
PV_ABI void __ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, u64 *ptep,
                                      u64 pte);
}

#ifdef TOVRA_PARAVIRT
// Bulk page-table updates; the table's enter/leave may batch them.
static inline void arch_enter_lazy_mmu_mode(void) { PVOP_VCALL0(pv_mmu_ops.lazy_mode.enter); }
static inline void arch_leave_lazy_mmu_mode(void) { PVOP_VCALL0(pv_mmu_ops.lazy_mode.leave); }
static inline void arch_flush_lazy_mmu_mode(void) { PVOP_VCALL0(pv_mmu_ops.lazy_mode.flush); }

// Called through the table, not from a marked site: natively they do
// nothing, and a site would still cost the switch its three registers.
static __always_inline void arch_start_context_switch(struct task_struct *prev)
{
    if (unlikely(pv_cpu_ops.start_context_switch != (void (PV_ABI *)(struct task_struct *))_paravirt_nop))
        pv_cpu_ops.start_context_switch(prev);
}
static __always_inline void arch_end_context_switch(struct task_struct *next)
{
    if (unlikely(pv_cpu_ops.end_context_switch != (void (PV_ABI *)(struct task_struct *))_paravirt_nop))
        pv_cpu_ops.end_context_switch(next);
}
static inline void paravirt_alloc_pmd(struct mm_struct *mm, unsigned long pfn)
{
    PVOP_VCALL2(pv_mmu_ops.alloc_pmd, mm, pfn);
}
static inline void slow_down_io(void) { PVOP_VCALL0(pv_cpu_ops.io_delay); }
static inline unsigned long long paravirt_steal_clock(int cpu)
{
    return PVOP_CALL64_1(pv_time_ops.steal_clock, cpu);
}
#else
static inline void arch_enter_lazy_mmu_mode(void) {}
static inline void arch_leave_lazy_mmu_mode(void) {}
static inline void arch_flush_lazy_mmu_mode(void) {}
#endif
