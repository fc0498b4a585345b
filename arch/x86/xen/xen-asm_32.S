// The paravirtual guest's two ways back from the kernel. The kernel runs at
// privilege level 1 and events are masked by a byte, not by IF: the return
// sets the byte from the frame it returns to and must not lose an event that
// arrived while the byte was still set.
#include <x86/thread_info.h>
#include <x86/ptrace.h>
#include <x86/processor-flags.h>
#include <x86/irqflags.h>
#include <x86/asm_linkage.h>
#include <tovra/xen/interface/xen.h>

// The hypervisor's own NMI flag in a saved EFLAGS.
#define XEN_NMI_FLAG 0x80000000

    .text

// The paravirtual SYSENTER return: the frame's eax, IF set, then an
// ordinary interrupt return from the frame's eip.
    .globl xen_sysexit
    .type xen_sysexit, @function
xen_sysexit:
    movl PT_EAX(%esp), %eax
    orl $X86_EFLAGS_IF, PT_EFLAGS(%esp)
    leal PT_EIP(%esp), %esp
    jmp xen_iret
    .size xen_sysexit, . - xen_sysexit

// The stack holds eip, cs, eflags (and esp, ss to user mode). Every access
// goes through ss: ds may already hold the user's value.
    .globl xen_iret, xen_iret_start_crit, iret_restore_end, xen_iret_end_crit
    .type xen_iret, @function
xen_iret:
    // vm86 and a return out of an NMI are the hypervisor's to perform.
    testl $(X86_EFLAGS_VM | XEN_NMI_FLAG), 8(%esp)
    jnz .Liret_hypercall

    pushl %eax
    movl %esp, %eax
    andl $-THREAD_SIZE, %eax
    movl %ss:TI_cpu(%eax), %eax
    movl %ss:__per_cpu_offset(, %eax, 4), %eax
    movl %ss:xen_vcpu(%eax), %eax

    // Mask byte = !IF of the frame returned to (bit 9 is bit 1 of byte 1;
    // the frame is one word higher for the pushed eax).
    testb $(X86_EFLAGS_IF >> 8), %ss:13(%esp)
    setz %ss:1(%eax)
xen_iret_start_crit:
    // An event pending and now unmasked: mask again and take it here, on
    // this frame, instead of returning first.
    cmpw $0x0001, %ss:0(%eax)
    jne 1f
    movb $1, %ss:1(%eax)
1:  popl %eax
iret_restore_end:
    // Neither pop nor the byte store changes ZF: it is still the compare's.
    je xen_hypervisor_callback
2:  iret
xen_iret_end_crit:
    EXTABLE 2b, iret_exc

.Liret_hypercall:
    jmp hypercall_page + __HYPERVISOR_iret * 32
    .size xen_iret, . - xen_iret

// From the upcall entry when the interrupted eip (in eax) lies in the
// region above: the nested upcall is handled as if it had arrived on the
// outer frame, whose pending work is then checked again on the way out.
    .globl xen_iret_crit_fixup
    .type xen_iret_crit_fixup, @function
xen_iret_crit_fixup:
    xorl %edx, %edx
    cmpl $iret_restore_end, %eax
    setb %dl
    movl %esp, %eax
    pushl %edx
    pushl %eax
    call xen_iret_fixup_frame
    // The helper's own words lay below the old stack pointer: nothing it
    // moved overlaps them.
    movl %eax, %esp
    jmp xen_do_upcall
    .size xen_iret_crit_fixup, . - xen_iret_crit_fixup

    .section .note.GNU-stack, "", @progbits
