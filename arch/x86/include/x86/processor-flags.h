#pragma once
#define X86_EFLAGS_CF   0x00000001
#define X86_EFLAGS_FIXED 0x00000002     // always 1
#define X86_EFLAGS_TF   0x00000100
#define X86_EFLAGS_DF   0x00000400
#define X86_EFLAGS_NT   0x00004000     // nested task
#define X86_EFLAGS_VM   0x00020000     // virtual-8086 mode
#define X86_EFLAGS_AC   0x00040000
#define X86_EFLAGS_VIF  0x00080000     // virtual interrupt flag
#define X86_EFLAGS_VIP  0x00100000     // virtual interrupt pending
#define X86_EFLAGS_ID   0x00200000
#define X86_CR0_PE      0x00000001
#define X86_CR0_MP      0x00000002
#define X86_CR0_EM      0x00000004
#define X86_CR0_TS      0x00000008
#define X86_CR0_ET      0x00000010
#define X86_CR0_NE      0x00000020
#define X86_CR0_WP      0x00010000
#define X86_CR0_AM      0x00040000
#define X86_CR0_NW      0x20000000
#define X86_CR0_CD      0x40000000
#define X86_CR0_PG      0x80000000
#define X86_CR4_VME     0x00000001     // virtual-8086 mode extensions
#define X86_CR4_PVI     0x00000002     // protected-mode virtual interrupts
#define X86_CR4_TSD     0x00000004     // RDTSC faults in user mode
#define X86_CR4_DE      0x00000008     // debugging extensions
#define X86_CR4_PSE     0x00000010
#define X86_CR4_PAE     0x00000020
#define X86_CR4_MCE     0x00000040     // machine-check exception enabled
#define X86_CR4_PGE     0x00000080
#define X86_CR4_PCE     0x00000100     // RDPMC allowed in user mode
#define X86_CR4_SMEP    0x00100000     // no kernel execution of user pages
#define X86_CR4_SMAP    0x00200000     // no kernel access to user pages unless EFLAGS.AC
#define X86_CR4_OSFXSR  0x00000200     // FXSAVE/FXRSTOR and SSE enabled
#define X86_CR4_OSXMMEXCPT 0x00000400  // unmasked SIMD exceptions raise #XM
#define X86_CR4_OSXSAVE 0x00040000     // XSAVE and XCR0 enabled
#define MSR_EFER        0xc0000080
#define EFER_NX_BIT     11
#define MSR_IA32_MISC_ENABLE 0x000001a0
#define MSR_IA32_DEBUGCTLMSR 0x000001d9
#define DEBUGCTLMSR_BTF (1UL << 1)      // single-step on branches
