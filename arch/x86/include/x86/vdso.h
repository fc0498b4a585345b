#pragma once
// The vDSO: one page of kernel-provided code mapped into every process,
// with the system-call entry and the signal-return trampolines, and the
// SYSENTER set-up of each CPU.
#include <tovra/types.h>

// Offsets in the image (linked at 0), the same in both variants.
#define VDSO32_PRELINK          0
#define VDSO32_sigreturn        0x400
#define VDSO32_rt_sigreturn     0x40c
#define VDSO32_vsyscall         0x414
#define VDSO32_SYSENTER_RETURN  0x424

#define MSR_IA32_SYSENTER_CS    0x174
#define MSR_IA32_SYSENTER_ESP   0x175
#define MSR_IA32_SYSENTER_EIP   0x176

// vdso_enabled values ("vdso=", "vdso32=").
#define VDSO_DISABLED   0
#define VDSO_ENABLED    1
#define VDSO_COMPAT     2

#ifndef __ASSEMBLER__
struct mm_struct;
struct vm_area_struct;
struct tovra_binprm;
struct page;

extern "C" {
extern unsigned int vdso_enabled;
// The page holding the image chosen at boot.
extern struct page *vdso32_pages[1];
// The fixed high page of the compatibility mode, as a pseudo-mapping.
extern struct vm_area_struct gate_vma;

// The two images as built, between these symbols.
extern const char vdso32_sysenter_start[], vdso32_sysenter_end[];
extern const char vdso32_int80_start[], vdso32_int80_end[];

int sysenter_setup(void);
// Moves an image linked at 0 to `base`; false if it is not an i386 ELF image.
bool relocate_vdso(void *image, unsigned long size, unsigned long base);
void enable_sep_cpu(void);
int arch_setup_additional_pages(struct tovra_binprm *bprm, int uses_interp);
const char *arch_vma_name(struct vm_area_struct *vma);
struct vm_area_struct *get_gate_vma(struct mm_struct *mm);
int in_gate_area(struct mm_struct *mm, unsigned long addr);
int in_gate_area_no_mm(unsigned long addr);
}

// Where a process's vDSO symbols are, from its vDSO base.
static inline unsigned long vdso_sym(unsigned long base, unsigned long offset)
{
    return base + offset;
}
#endif
