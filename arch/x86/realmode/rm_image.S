/*
 * The real-mode image: copied below 1 MiB by setup_real_mode, which patches
 * the places listed in real_mode_relocs. A secondary CPU woken by a STARTUP
 * IPI enters trampoline_start in real mode with CS = the page's segment and
 * IP = 0, and leaves in 32-bit protected mode at startup_32_smp (paging
 * off, flat boot GDT). The restart goes the other way, from protected mode
 * back to real mode and into the BIOS.
 *
 * Offsets in the image are relative to real_mode_blob; after the far jump
 * CS = DS = the copy's segment, so they address the copy directly.
 */
#include <x86/realmode.h>
#include <x86/segment.h>
#include <x86/page_types.h>
#include <x86/processor-flags.h>
#include <x86/suspend.h>

#define OFF(x)  ((x) - real_mode_blob)

        .section ".rodata.realmode", "a"
        .balign PAGE_SIZE
        .globl real_mode_blob
real_mode_blob:
/* struct real_mode_header: offsets, made physical by 32-bit relocations. */
rm_header:
r32_0:  .long   OFF(text_start)
r32_1:  .long   OFF(ro_end)
r32_2:  .long   OFF(trampoline_start)
r32_3:  .long   OFF(trampoline_status)
r32_4:  .long   OFF(trampoline_header)
r32_5:  .long   OFF(wakeup_start)
r32_6:  .long   OFF(wakeup_header)
r32_7:  .long   OFF(machine_real_restart_asm)

/* Descriptor-table pointers: the trampoline's empty IDT, the real-mode
 * vector table and the restart's own GDT (whose null entry is its pointer). */
        .balign 4
tr_idt: .word   0
        .long   0
        .balign 4
machine_real_restart_idt:
        .word   0xffff
        .long   0
        .balign 8
        .globl machine_real_restart_gdt
machine_real_restart_gdt:
        .word   0xffff
r32_8:  .long   OFF(machine_real_restart_gdt)
        .word   0
        /* 16-bit code, base = the copy (setup_real_mode fills it in) */
        .quad   0x00009b000000ffff
        /* 16-bit data at 0x100 */
        .quad   0x000093000100ffff

/* The code: page aligned, since a STARTUP IPI names a page. */
        .balign PAGE_SIZE
text_start:
        .code16
trampoline_start:
        cli
        wbinvd
        /* ljmpw $segment, $OFF(1f): CS becomes the copy's segment. */
        .byte   0xea
        .word   OFF(1f)
r16_0:  .word   0
1:
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss

        movl    OFF(trampoline_header) + TH_start, %eax
        movl    $0xA5A5A5A5, OFF(trampoline_status)

        lidtl   OFF(tr_idt)
        lgdtl   OFF(trampoline_header) + TH_gdt_limit

        movw    $1, %dx                 /* protection enable */
        lmsw    %dx

        /* ljmpl $__BOOT_CS, $linear(startup_32_stub) */
        .byte   0x66, 0xea
r32_9:  .long   OFF(startup_32_stub)
        .word   __BOOT_CS

        .code32
        .balign 4
startup_32_stub:
        jmpl    *%eax

/*
 * The restart: called as machine_real_restart_asm(type) in 32-bit
 * protected mode with interrupts off, on a page table that maps this copy
 * at its physical address. Back to real mode, then the BIOS reset entry;
 * a non-zero type asks the APM BIOS to power the machine off first.
 */
        .code32
        .balign 4
machine_real_restart_asm:
        movl    4(%esp), %edx                   /* type, kept to the end */
        movl    $OFF(real_mode_blob), %ebx      /* the copy's physical address */
r32_10 = . - 4
        lidtl   OFF(machine_real_restart_idt)(%ebx)
        lgdtl   OFF(machine_real_restart_gdt)(%ebx)
        /* Segments with 64 KiB limits, which real mode keeps. */
        movl    $0x10, %ecx
        movl    %ecx, %ds
        movl    %ecx, %es
        movl    %ecx, %fs
        movl    %ecx, %gs
        movl    %ecx, %ss
        ljmpl   $0x8, $OFF(machine_real_restart_16)

        .code16
machine_real_restart_16:
        /* Paging off and the caches disabled; only PE and ET stay. */
        movl    %cr0, %eax
        andl    $(X86_CR0_PE | X86_CR0_ET), %eax
        orl     $(X86_CR0_CD | X86_CR0_NW), %eax
        movl    %eax, %cr0
        xorl    %ecx, %ecx
        movl    %ecx, %cr3
        /* A processor without CD keeps it clear: nothing to write back. */
        movl    %cr0, %ecx
        testl   $(X86_CR0_CD | X86_CR0_NW), %ecx
        jz      1f
        wbinvd
1:
        andl    $(X86_CR0_ET | X86_CR0_CD | X86_CR0_NW), %eax
        movl    %eax, %cr0
        /* ljmpw $segment, $OFF(2f): real mode from here. */
        .byte   0xea
        .word   OFF(2f)
r16_1:  .word   0
2:
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        testl   %edx, %edx
        jz      3f
        movw    $0x1000, %ax
        movw    %ax, %ss
        movw    $0xf000, %sp
        movw    $0x5307, %ax                    /* APM: set power state */
        movw    $0x0001, %bx                    /* of all devices */
        movw    $0x0003, %cx                    /* to off */
        int     $0x15
3:
        ljmpw   $0xf000, $0xfff0

/*
 * The wake-up from S3: the firmware enters here in real mode through the
 * waking vector, with the machine reset and memory kept. Back to the
 * kernel's own control state as the wake-up header records it, paging on
 * the boot head's table (which maps this copy at its physical address as
 * well as the kernel), then wakeup_pmode_return in the kernel. A header
 * that is not ours or no suspend in flight stops the CPU here.
 */
/* Back to the copy's segments and stack, after a firmware call. */
        .macro own_segments
        cli
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movw    $OFF(wakeup_stack_end), %sp
        .endm

        .code16
        .balign 16
wakeup_start:
        cli
        cld
        /* ljmpw $segment, $OFF(5f): the vector's CS:IP split is the firmware's. */
        .byte   0xea
        .word   OFF(5f)
r16_2:  .word   0
5:
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        cmpl    $WAKEUP_HEADER_SIGNATURE, OFF(wakeup_header) + WAKEUP_HEADER_signature
        jne     wakeup_stop
        cmpl    $WAKEUP_RESUME_MAGIC, OFF(wakeup_header) + WAKEUP_HEADER_real_magic
        jne     wakeup_stop
        movw    $OFF(wakeup_stack_end), %sp

        testl   $WAKEUP_REALMODE_S3_BEEP, OFF(wakeup_header) + WAKEUP_HEADER_realmode_flags
        jz      1f
        call    wakeup_beep
1:
        /* The firmware's wake-up leaves the video card as the reset left
         * it: its ROM sets it up again, if there is one at C000:0. */
        testl   $WAKEUP_REALMODE_S3_BIOS, OFF(wakeup_header) + WAKEUP_HEADER_realmode_flags
        jz      1f
        movw    $0xc000, %ax
        movw    %ax, %fs
        cmpw    $0xaa55, %fs:0
        jne     1f
        orl     $WAKEUP_REALMODE_ROM_CALLED, OFF(wakeup_header) + WAKEUP_HEADER_realmode_flags
        lcallw  $0xc000, $3
        own_segments
1:
        testl   $WAKEUP_REALMODE_S3_MODE, OFF(wakeup_header) + WAKEUP_HEADER_realmode_flags
        jz      1f
        call    wakeup_video_mode
        own_segments
1:

        /* A20 on: the kernel lies above 1 MiB. */
        inb     $0x92, %al
        orb     $0x02, %al
        andb    $0xfe, %al
        outb    %al, $0x92

        lidtl   OFF(tr_idt)
        lgdtl   OFF(wakeup_header) + WAKEUP_HEADER_pmode_gdt

        testl   $(1 << WAKEUP_BEHAVIOR_RESTORE_MISC_ENABLE), OFF(wakeup_header) + WAKEUP_HEADER_pmode_behavior
        jz      1f
        movl    $MSR_IA32_MISC_ENABLE, %ecx
        movl    OFF(wakeup_header) + WAKEUP_HEADER_pmode_misc_en_low, %eax
        movl    OFF(wakeup_header) + WAKEUP_HEADER_pmode_misc_en_high, %edx
        wrmsr
1:
        /* EFER before paging: the tables' no-execute bits need NXE. */
        testl   $(1 << WAKEUP_BEHAVIOR_RESTORE_EFER), OFF(wakeup_header) + WAKEUP_HEADER_pmode_behavior
        jz      1f
        movl    $MSR_EFER, %ecx
        movl    OFF(wakeup_header) + WAKEUP_HEADER_pmode_efer_low, %eax
        movl    OFF(wakeup_header) + WAKEUP_HEADER_pmode_efer_high, %edx
        wrmsr
1:
        testl   $(1 << WAKEUP_BEHAVIOR_RESTORE_CR4), OFF(wakeup_header) + WAKEUP_HEADER_pmode_behavior
        jz      1f
        movl    OFF(wakeup_header) + WAKEUP_HEADER_pmode_cr4, %eax
        movl    %eax, %cr4
1:
        movl    OFF(wakeup_header) + WAKEUP_HEADER_pmode_cr3, %eax
        movl    %eax, %cr3
        movl    OFF(wakeup_header) + WAKEUP_HEADER_pmode_cr0, %eax
        movl    %eax, %cr0
        /* Protected mode with paging: on to pmode_entry:pmode_cs. */
        ljmpl   *(OFF(wakeup_header) + WAKEUP_HEADER_pmode_entry)

wakeup_stop:
        cli
4:      hlt
        jmp     4b

/* The boot's video mode again, through the video BIOS: a BIOS mode
 * (0x100-0x1ff) or a VESA one (0x200-0x3ff) as the boot loader gave it,
 * anything else the standard 80x25 text mode. */
wakeup_video_mode:
        movw    OFF(wakeup_header) + WAKEUP_HEADER_video_mode, %bx
        movw    %bx, %ax
        subw    $0x100, %ax
        cmpw    $0x100, %ax
        jae     1f
        xorb    %ah, %ah                /* set mode AL */
        int     $0x10
        ret
1:
        movw    %bx, %ax
        subw    $0x200, %ax
        cmpw    $0x200, %ax
        jae     2f
        movw    %ax, %bx
        movw    $0x4f02, %ax            /* VESA: set mode BX */
        int     $0x10
        ret
2:
        movw    $0x0003, %ax
        int     $0x10
        ret

/* About a tenth of a second of 1 kHz from the speaker, timed by the
 * PIT's channel 2 output itself. */
wakeup_beep:
        movb    $0xb6, %al              /* channel 2, square wave */
        outb    %al, $0x43
        movw    $1193, %ax
        outb    %al, $0x42
        movb    %ah, %al
        outb    %al, $0x42
        inb     $0x61, %al
        orb     $0x03, %al
        outb    %al, $0x61
        /* 100 periods: count rising edges of the output (port 0x61 bit
         * 5); a port that never changes ends each wait after 64 Ki reads. */
        movw    $100, %cx
1:      xorw    %dx, %dx
2:      inb     $0x61, %al
        testb   $0x20, %al
        jz      3f
        decw    %dx
        jnz     2b
        jmp     5f
3:      inb     $0x61, %al
        testb   $0x20, %al
        jnz     4f
        decw    %dx
        jnz     3b
        jmp     5f
4:      loop    1b
5:      inb     $0x61, %al
        andb    $0xfc, %al
        outb    %al, $0x61
        ret

        .balign PAGE_SIZE
ro_end:
/* Written by the kernel and by the woken CPU. */
        .balign 4
trampoline_status:
        .long   0
        .balign 8
trampoline_header:
        .long   0               /* start */
        .word   0               /* gdt_pad */
        .word   0               /* gdt_limit */
        .long   0               /* gdt_base */
        .balign 4
wakeup_header:
        .fill   WAKEUP_HEADER_signature, 1, 0
        .long   WAKEUP_HEADER_SIGNATURE
        .fill   64 - WAKEUP_HEADER_SIZE, 1, 0
/* The wake-up code's stack for the firmware calls. */
        .balign 16
        .fill   2048, 1, 0
wakeup_stack_end:
        .balign 16
        .globl real_mode_blob_end
real_mode_blob_end:

/* The places setup_real_mode patches: 16-bit segment fields, then 32-bit
 * linear ones. */
        .balign 4
        .globl real_mode_relocs
real_mode_relocs:
        .long   3
        .long   OFF(r16_0), OFF(r16_1), OFF(r16_2)
        .long   11
        .long   OFF(r32_0), OFF(r32_1), OFF(r32_2), OFF(r32_3), OFF(r32_4)
        .long   OFF(r32_5), OFF(r32_6), OFF(r32_7), OFF(r32_8), OFF(r32_9)
        .long   OFF(r32_10)

        .code32
