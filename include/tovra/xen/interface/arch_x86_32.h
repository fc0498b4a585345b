#pragma once
// The 32-bit x86 records of the vCPU interface: the register frame and the
// start context VCPUOP_initialise takes for a new vCPU.
#include <tovra/types.h>
#include <tovra/xen/interface/xen.h>

// The context starts in kernel mode.
#define VGCF_in_kernel (1 << 2)

#ifndef __ASSEMBLER__
extern "C" {

struct cpu_user_regs {
    u32 ebx;
    u32 ecx;
    u32 edx;
    u32 esi;
    u32 edi;
    u32 ebp;
    u32 eax;
    u16 error_code;
    u16 entry_vector;
    u32 eip;
    u16 cs;
    u8 saved_upcall_mask;
    u8 _pad0;
    u32 eflags;
    u32 esp;
    u16 ss, _pad1;
    u16 es, _pad2;
    u16 ds, _pad3;
    u16 fs, _pad4;
    u16 gs, _pad5;
};
static_assert(sizeof(struct cpu_user_regs) == 68);
static_assert(__builtin_offsetof(struct cpu_user_regs, eip) == 32);
static_assert(__builtin_offsetof(struct cpu_user_regs, eflags) == 40);
static_assert(__builtin_offsetof(struct cpu_user_regs, ss) == 48);
static_assert(__builtin_offsetof(struct cpu_user_regs, gs) == 64);

struct vcpu_guest_context {
    struct { u8 x[512]; } fpu_ctxt;     // the FXSAVE image
    u32 flags;
    struct cpu_user_regs user_regs;
    struct trap_info trap_ctxt[256];
    u32 ldt_base, ldt_ents;
    u32 gdt_frames[16], gdt_ents;       // GDT frames (MFNs) and entries
    u32 kernel_ss, kernel_sp;           // the stack a trap from user mode switches to
    u32 ctrlreg[8];
    u32 debugreg[8];
    u32 event_callback_cs;
    u32 event_callback_eip;
    u32 failsafe_callback_cs;
    u32 failsafe_callback_eip;
    u32 vm_assist;
};
static_assert(sizeof(struct vcpu_guest_context) == 2800);
static_assert(__builtin_offsetof(struct vcpu_guest_context, flags) == 512);
static_assert(__builtin_offsetof(struct vcpu_guest_context, user_regs) == 516);
static_assert(__builtin_offsetof(struct vcpu_guest_context, trap_ctxt) == 584);
static_assert(__builtin_offsetof(struct vcpu_guest_context, ldt_ents) == 2636);
static_assert(__builtin_offsetof(struct vcpu_guest_context, gdt_frames) == 2640);
static_assert(__builtin_offsetof(struct vcpu_guest_context, gdt_ents) == 2704);
static_assert(__builtin_offsetof(struct vcpu_guest_context, kernel_ss) == 2708);
static_assert(__builtin_offsetof(struct vcpu_guest_context, ctrlreg) == 2716);
static_assert(__builtin_offsetof(struct vcpu_guest_context, event_callback_cs) == 2780);
static_assert(__builtin_offsetof(struct vcpu_guest_context, failsafe_callback_eip) == 2792);

// The PAE form of a CR3 the hypervisor takes: the frame number rotated so
// that frames above 4 GiB fit in 32 bits.
static inline u32 xen_pfn_to_cr3(u32 pfn)
{
    return (pfn << 12) | (pfn >> 20);
}

} // extern "C"
#endif
