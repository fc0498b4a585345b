// Direct interrupt-flag forms, copied into the marked call sites once this
// CPU's vcpu_info record sits in per-CPU memory (reached through %fs).
// Each keeps every register but EAX; the two that may call out do so
// through check_events, which saves the call-clobbered ones.

#define VCPU_pending (xen_vcpu_info + 0)
#define VCPU_mask    (xen_vcpu_info + 1)

    .text
    .globl xen_irq_enable_direct, xen_irq_enable_direct_end
xen_irq_enable_direct:
    movb $0, %fs:VCPU_mask
    // A preemption between the two is harmless: at worst a needless upcall.
    testb $0xff, %fs:VCPU_pending
    jz 1f
.Lenable_call:
    call check_events
1:
xen_irq_enable_direct_end:
    ret

    .globl xen_irq_disable_direct, xen_irq_disable_direct_end
xen_irq_disable_direct:
    movb $1, %fs:VCPU_mask
xen_irq_disable_direct_end:
    ret

// AH = 2 when events are unmasked: EAX bit 9 is the IF view.
    .globl xen_save_fl_direct, xen_save_fl_direct_end
xen_save_fl_direct:
    testb $0xff, %fs:VCPU_mask
    setz %ah
    addb %ah, %ah
xen_save_fl_direct_end:
    ret

// Mask = !(EAX bit 9); an event pending and unmasked (pair == 0x0001)
// is delivered at once.
    .globl xen_restore_fl_direct, xen_restore_fl_direct_end
xen_restore_fl_direct:
    testb $0x02, %ah
    setz %fs:VCPU_mask
    cmpw $0x0001, %fs:VCPU_pending
    jnz 1f
.Lrestore_call:
    call check_events
1:
xen_restore_fl_direct_end:
    ret

// Where each copied call's 32-bit displacement lies, from the form's start
// (kept as data: a label inside the instruction would split listings).
    .section .rodata
    .balign 4
    .globl xen_irq_enable_direct_reloc, xen_restore_fl_direct_reloc
xen_irq_enable_direct_reloc:
    .long .Lenable_call + 1 - xen_irq_enable_direct
xen_restore_fl_direct_reloc:
    .long .Lrestore_call + 1 - xen_restore_fl_direct
    .text

    .globl check_events
    .type check_events, @function
check_events:
    pushl %eax
    pushl %ecx
    pushl %edx
    call xen_force_evtchn_callback
    popl %edx
    popl %ecx
    popl %eax
    ret
    .size check_events, . - check_events

    .section .note.GNU-stack, "", @progbits
