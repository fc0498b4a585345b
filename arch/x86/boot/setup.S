/*
 * Real-mode setup: the stand-in for a boot loader's last stage.
 *
 * The loader (QEMU's -kernel) puts this code at a segment boundary, the
 * protected-mode part of the image at `code32_start` (1 MiB), fills the
 * header's command-line, initrd and loader fields and enters at offset 0x200
 * with CS = DS + 0x20. We build the 4096-byte parameter block (the header we
 * were given, the BIOS E820 memory map, screen and memory-size reports,
 * the VESA mode that "vga=" asked for),
 * switch to 32-bit protected mode, move the kernel to its physical load
 * address 16 MiB and enter `startup_32` with ESI pointing to the block.
 * A machine the kernel cannot run on (processor, memory) is refused here,
 * with a message on the serial port and the screen, before the kernel is
 * moved.
 */
#include <x86/bootparam.h>

#define KERNEL_PHYS     0x1000000
#define BOOT_CS         0x10
#define BOOT_DS         0x18
#define SMAP            0x534d4150

        .code16
        .section ".bstext", "ax"
        .globl _start
_start:
        /* Booted from a disk by mistake: there is nothing to do but stop. */
        cli
1:      hlt
        jmp     1b

        .section ".header", "ax"
        .globl hdr
hdr:
setup_sects:    .byte 0                 /* patched by tools/build_image.py */
root_flags:     .word 0
syssize:        .long 0                 /* patched: 16-byte units */
ram_size:       .word 0
vid_mode:       .word 0xffff
root_dev:       .word 0
boot_flag:      .word 0xaa55
        /* offset 0x200: the loader's entry point */
        .byte   0xeb
        .byte   start_of_setup - 1f
1:
        .ascii  "HdrS"
        .word   0x020a                  /* protocol version */
realmode_swtch: .long 0
start_sys_seg:  .word 0x1000
kernel_version: .word 0
type_of_loader: .byte 0
loadflags:      .byte LOADED_HIGH
setup_move_size: .word 0x8000
code32_start:   .long 0x100000
ramdisk_image:  .long 0
ramdisk_size:   .long 0
bootsect_kludge: .long 0
heap_end_ptr:   .word 0
ext_loader_ver: .byte 0
ext_loader_type: .byte 0
cmd_line_ptr:   .long 0
/* The initrd must lie where the kernel maps memory directly. */
initrd_addr_max: .long 0x1fffffff
kernel_alignment: .long KERNEL_PHYS
relocatable_kernel: .byte 0
min_alignment:  .byte 12
xloadflags:     .word 0
cmdline_size:   .long 2047
hardware_subarch: .long 0
hardware_subarch_data: .quad 0
payload_offset: .long 0
payload_length: .long 0
setup_data:     .quad 0
pref_address:   .quad KERNEL_PHYS
init_size:      .long 0                 /* patched: memory the kernel needs */
handover_offset: .long 0

        /* The entry code follows the header in the same section: the short
         * jump at 0x200 must reach it. */
start_of_setup:
        cli
        cld
        /* Make CS equal DS so that our offsets are right for both. */
        pushw   %ds
        pushw   $1f
        lretw
1:
        movw    %ds, %ax
        movw    %ax, %es
        movw    %ax, %ss
        movl    $0xfff0, %esp

        /* Zero the parameter block, then copy the header we were given. */
        movw    $boot_params, %di
        xorl    %eax, %eax
        movw    $BOOT_PARAMS_SIZE/4, %cx
        rep     stosl
        movw    $hdr, %si
        movw    $boot_params + SETUP_HEADER_OFFSET, %di
        movw    $0x77, %cx
        rep     movsb

        call    detect_memory
        call    detect_video

        /* Keyboard status byte of the BIOS data area. */
        pushw   %ds
        xorw    %ax, %ax
        movw    %ax, %ds
        movb    0x417, %al
        popw    %ds
        movb    %al, boot_params + 0x1eb

        /* Physical address of this segment, for the protected-mode jump. */
        xorl    %ebx, %ebx
        movw    %ds, %bx
        shll    $4, %ebx
        leal    gdt(%ebx), %eax
        movl    %eax, gdt_desc + 2

        /* No NMIs while switching; gate A20 open the fast way. */
        movb    $0x80, %al
        outb    %al, $0x70
        inb     $0x92, %al
        orb     $0x02, %al
        andb    $0xfe, %al
        outb    %al, $0x92

        lidtl   null_idt
        lgdtl   gdt_desc
        movl    %cr0, %eax
        orb     $1, %al
        movl    %eax, %cr0
        leal    in_pm32(%ebx), %eax
        pushl   $BOOT_CS
        pushl   %eax
        lretl

/* E820 map into boot_params, plus the two legacy size reports. */
detect_memory:
        xorl    %ebx, %ebx
        movw    $boot_params + E820_MAP_OFFSET, %di
        xorw    %bp, %bp
2:
        movl    $0xe820, %eax
        movl    $SMAP, %edx
        movl    $20, %ecx
        int     $0x15
        jc      3f
        cmpl    $SMAP, %eax
        jne     3f
        incw    %bp
        addw    $20, %di
        testl   %ebx, %ebx
        jz      3f
        cmpw    $E820MAX, %bp
        jb      2b
3:
        movw    %bp, %ax
        movb    %al, boot_params + E820_ENTRIES_OFFSET

        /* 0xe801: KiB between 1 and 16 MiB in AX/CX, 64 KiB blocks above in BX/DX. */
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        movw    $0xe801, %ax
        int     $0x15
        jc      4f
        testw   %cx, %cx
        jnz     5f
        testw   %dx, %dx
        jnz     5f
        movw    %ax, %cx
        movw    %bx, %dx
5:
        movzwl  %cx, %eax
        movzwl  %dx, %edx
        shll    $6, %edx
        addl    %edx, %eax
        movl    %eax, boot_params + 0x1e0
4:
        movb    $0x88, %ah
        int     $0x15
        jc      6f
        movw    %ax, boot_params + 2
6:
        ret

/* Text-mode screen information for the early VGA console. */
detect_video:
        movb    $0x0f, %ah
        int     $0x10
        movb    %al, boot_params + 6            /* orig_video_mode */
        movb    %ah, boot_params + 7            /* orig_video_cols */
        movb    %bh, boot_params + 4            /* orig_video_page */
        movb    $0x03, %ah
        int     $0x10
        movb    %dl, boot_params + 0            /* orig_x */
        movb    %dh, boot_params + 1            /* orig_y */
        movb    $25, boot_params + 0xe          /* orig_video_lines */
        movb    $1, boot_params + 0xf           /* VGA colour text */
        movw    $16, boot_params + 0x10         /* orig_video_points */
        /* FALLTHROUGH: a VESA mode asked for replaces the text mode. */

/*
 * The loader only stores "vga=" in vid_mode; 0x200 + M asks for VESA mode
 * M, which we set with its linear frame buffer and describe in the screen
 * record. Any other value ("normal", "ask", "ext") and any mode the BIOS
 * refuses or offers without a linear frame buffer keep the text mode; the
 * kernel reports the refusal (the record still says text).
 */
set_vesa_mode:
        movw    hdr + 9, %bp                    /* vid_mode, as the loader left it */
        cmpw    $VIDEO_MODE_VESA, %bp
        jb      9f
        cmpw    $VIDEO_MODE_VESA_END, %bp
        jae     9f
        subw    $VIDEO_MODE_VESA, %bp

        /* Controller information, in its version 2 form. */
        movw    $vbe_info, %di
        movl    $0x32454256, (%di)              /* "VBE2" */
        movw    $0x4f00, %ax
        int     $0x10
        cmpw    $0x004f, %ax
        jne     9f
        cmpl    $0x41534556, vbe_info           /* "VESA" */
        jne     9f

        movw    $vbe_mode_info, %di
        movw    $256/4, %cx
        xorl    %eax, %eax
        rep     stosl
        movw    $vbe_mode_info, %di
        movw    %bp, %cx
        movw    $0x4f01, %ax
        int     $0x10
        cmpw    $0x004f, %ax
        jne     9f
        /* Supported, graphics, linear frame buffer. */
        movw    vbe_mode_info, %ax
        andw    $0x0091, %ax
        cmpw    $0x0091, %ax
        jne     9f
        /* Packed pixels or direct colour; nothing planar. */
        movb    vbe_mode_info + 0x1b, %al
        cmpb    $4, %al
        je      1f
        cmpb    $6, %al
        jne     9f
1:
        movl    vbe_mode_info + 0x28, %eax      /* PhysBasePtr */
        testl   %eax, %eax
        jz      9f

        movw    %bp, %bx
        orw     $0x4000, %bx                    /* linear frame buffer */
        movw    $0x4f02, %ax
        int     $0x10
        cmpw    $0x004f, %ax
        jne     9f

        movb    $VIDEO_TYPE_VLFB, boot_params + SI_ISVGA
        movl    vbe_mode_info + 0x28, %eax
        movl    %eax, boot_params + SI_LFB_BASE
        movw    vbe_mode_info + 0x12, %ax
        movw    %ax, boot_params + SI_LFB_WIDTH
        movw    vbe_mode_info + 0x14, %ax
        movw    %ax, boot_params + SI_LFB_HEIGHT
        movzbw  vbe_mode_info + 0x19, %ax
        movw    %ax, boot_params + SI_LFB_DEPTH
        movw    vbe_mode_info + 0x10, %ax       /* bytes per scan line */
        movw    %ax, boot_params + SI_LFB_LINELEN
        movzbw  vbe_mode_info + 0x1d, %ax       /* image pages beyond the first */
        incw    %ax
        movw    %ax, boot_params + SI_PAGES
        movw    vbe_mode_info, %ax
        movw    %ax, boot_params + SI_VESA_ATTR
        movzwl  vbe_info + 18, %eax             /* video memory, 64 KiB units */
        movl    %eax, boot_params + SI_LFB_SIZE
        movl    vbe_info + 10, %eax
        movl    %eax, boot_params + SI_CAPABILITIES
        /* The colour fields: sizes and positions of red, green, blue, reserved. */
        movl    vbe_mode_info + 0x1f, %eax      /* red size, pos, green size, pos */
        movl    %eax, boot_params + SI_RED_SIZE
        movl    vbe_mode_info + 0x23, %eax      /* blue size, pos, rsvd size, pos */
        movl    %eax, boot_params + SI_RED_SIZE + 4
        /* Packed pixels go through the 6-bit palette registers. */
        cmpb    $4, vbe_mode_info + 0x1b
        jne     9f
        cmpb    $0, boot_params + SI_RED_SIZE
        jne     9f
        movb    $6, boot_params + SI_RED_SIZE
        movb    $6, boot_params + SI_RED_SIZE + 2
        movb    $6, boot_params + SI_RED_SIZE + 4
9:
        ret

        .code32
in_pm32:
        movl    $BOOT_DS, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %fs
        movl    %eax, %gs
        movl    %eax, %ss
        leal    0xfff0(%ebx), %esp

        /* EBX stays the physical address of this segment from here on. */
        call    verify_cpu
        testl   %eax, %eax
        jz      1f
        call    verify_cpu_missing
        jmp     verify_cpu_refuse
1:
        /* The kernel needs RAM from 16 MiB to 16 MiB plus init_size. */
        movl    $KERNEL_PHYS, %eax
        movl    boot_params + BP_INIT_SIZE(%ebx), %edx
        addl    %eax, %edx
        call    ram_covers
        testl   %eax, %eax
        jnz     1f
        /* How much that is: the end of the kernel in whole MiB. */
        leal    msg_no_memory(%ebx), %esi
        call    boot_puts
        movl    boot_params + BP_INIT_SIZE(%ebx), %eax
        addl    $KERNEL_PHYS + (1 << 20) - 1, %eax
        shrl    $20, %eax
        leal    mib_digits_end(%ebx), %edi
        call    decimal_text
        call    boot_puts
        leal    msg_no_memory_tail(%ebx), %esi
        call    boot_puts
        jmp     boot_halt
1:
        call    move_initrd

        /* Move the protected-mode part to its load address. Loaded below
         * it (at 1 MiB), a part longer than the gap overlaps where it goes:
         * then it is copied from its top down. */
        movl    boot_params + SETUP_HEADER_OFFSET + 0x23(%ebx), %esi  /* code32_start */
        movl    boot_params + SETUP_HEADER_OFFSET + 3(%ebx), %ecx     /* syssize */
        shll    $2, %ecx
        movl    $KERNEL_PHYS, %edi
        cld
        cmpl    %edi, %esi
        jae     1f
        leal    -4(%esi, %ecx, 4), %esi
        leal    -4(%edi, %ecx, 4), %edi
        std
1:
        rep     movsl
        cld

        leal    boot_params(%ebx), %esi
        xorl    %ebp, %ebp
        xorl    %edi, %edi
        pushl   $0
        popfl
        movl    $KERNEL_PHYS, %eax
        jmp     *%eax

/*
 * Writes EAX in decimal, NUL-terminated, into the bytes that end at EDI;
 * ESI = its first digit. EAX and EDI are not preserved.
 */
decimal_text:
        pushl   %ecx
        pushl   %edx
        movb    $0, (%edi)
        movl    $10, %ecx
1:
        xorl    %edx, %edx
        divl    %ecx
        addb    $'0', %dl
        decl    %edi
        movb    %dl, (%edi)
        testl   %eax, %eax
        jnz     1b
        movl    %edi, %esi
        popl    %edx
        popl    %ecx
        ret

/*
 * EAX = 1 when every byte of [EAX, EDX) (below 4 GiB) is RAM in the
 * loader's memory map (touching or overlapping RAM entries chain), else 0.
 * Without an E820 map, the 0xe801 report's RAM above 1 MiB counts.
 */
ram_covers:
        pushl   %ecx
        pushl   %esi
        pushl   %edi
        pushl   %ebp
        movl    %edx, %ebp                      /* end; EAX: covered up to */
        cmpl    %ebp, %eax
        jae     .Lcovered
        movzbl  boot_params + E820_ENTRIES_OFFSET(%ebx), %ecx
        testl   %ecx, %ecx
        jz      .Llegacy
.Lrescan:
        movzbl  boot_params + E820_ENTRIES_OFFSET(%ebx), %ecx
        leal    boot_params + E820_MAP_OFFSET(%ebx), %esi
.Lentry:
        cmpl    $1, 16(%esi)                    /* usable RAM */
        jne     .Lnext
        cmpl    $0, 4(%esi)                     /* starts above 4 GiB */
        jne     .Lnext
        cmpl    %eax, (%esi)
        ja      .Lnext                          /* starts above the covered part */
        movl    (%esi), %edi
        addl    8(%esi), %edi
        movl    12(%esi), %edx
        adcl    $0, %edx
        jz      1f
        movl    $0xffffffff, %edi               /* reaches 4 GiB */
1:
        cmpl    %eax, %edi
        jbe     .Lnext
        movl    %edi, %eax
        cmpl    %ebp, %eax
        jae     .Lcovered
        jmp     .Lrescan
.Lnext:
        addl    $20, %esi
        loop    .Lentry
        jmp     .Lnot_covered
.Llegacy:
        cmpl    $0x100000, %eax
        jb      .Lnot_covered
        movl    boot_params + BP_ALT_MEM_K(%ebx), %edi
        shll    $10, %edi
        addl    $0x100000, %edi
        cmpl    %ebp, %edi
        jae     .Lcovered
.Lnot_covered:
        xorl    %eax, %eax
        jmp     1f
.Lcovered:
        movl    $1, %eax
1:
        popl    %ebp
        popl    %edi
        popl    %esi
        popl    %ecx
        ret

/*
 * A loader that put the initial RAM disk where the kernel goes (16 MiB up
 * to init_size beyond) would see it overwritten: move it just below 16 MiB
 * (above the kernel's loaded bytes, which are still to be moved) or just
 * above the kernel, or refuse when neither place is RAM.
 */
move_initrd:
        movl    boot_params + BP_RAMDISK_SIZE(%ebx), %ecx
        movl    boot_params + BP_RAMDISK_IMAGE(%ebx), %esi
        testl   %ecx, %ecx
        jz      9f
        testl   %esi, %esi
        jz      9f
        movl    boot_params + BP_INIT_SIZE(%ebx), %ebp
        addl    $KERNEL_PHYS, %ebp              /* the kernel's end */
        cmpl    %ebp, %esi
        jae     9f
        leal    (%esi, %ecx), %eax
        cmpl    $KERNEL_PHYS, %eax
        jbe     9f

        /* Below 16 MiB. */
        movl    $KERNEL_PHYS, %edi
        subl    %ecx, %edi
        jb      1f
        andl    $~0xfff, %edi
        movl    boot_params + SETUP_HEADER_OFFSET + 3(%ebx), %eax   /* syssize */
        shll    $4, %eax
        addl    boot_params + SETUP_HEADER_OFFSET + 0x23(%ebx), %eax /* code32_start */
        cmpl    %eax, %edi
        jb      1f
        movl    %edi, %eax
        leal    (%edi, %ecx), %edx
        call    ram_covers
        testl   %eax, %eax
        jnz     2f
1:
        /* Above the kernel, below the loader's limit for the disk. */
        leal    0xfff(%ebp), %edi
        andl    $~0xfff, %edi
        leal    (%edi, %ecx), %edx
        cmpl    %edi, %edx
        jb      8f                              /* wraps */
        movl    boot_params + BP_INITRD_ADDR_MAX(%ebx), %eax
        cmpl    %eax, %edx
        ja      8f
        movl    %edi, %eax
        call    ram_covers
        testl   %eax, %eax
        jz      8f
2:
        movl    %edi, boot_params + BP_RAMDISK_IMAGE(%ebx)
        cmpl    %esi, %edi
        jb      3f
        /* Upwards over itself: copy from the end. */
        leal    -1(%esi, %ecx), %esi
        leal    -1(%edi, %ecx), %edi
        std
3:
        rep     movsb
        cld
        leal    msg_initrd_moved(%ebx), %esi
        call    boot_puts
9:
        ret
8:
        leal    msg_initrd_no_room(%ebx), %esi
        call    boot_puts
        jmp     boot_halt

#include "../kernel/verify_cpu.S"

        .section ".rodata", "a"
msg_no_memory:
        .asciz  "\nTovra needs "
msg_no_memory_tail:
        .asciz  " MiB of RAM: this machine has too little memory.\nSystem halted.\n"
msg_initrd_moved:
        .asciz  "\nsetup: the initial RAM disk lay where the kernel goes at 16 MiB: moved out of its way.\n"
msg_initrd_no_room:
        .asciz  "\nThe initial RAM disk lies where the kernel goes at 16 MiB, and there is no RAM to move it to.\nSystem halted.\n"

        .balign 16
gdt:
        .quad   0
        .quad   0
        .quad   0x00cf9a000000ffff              /* 0x10: flat 32-bit code */
        .quad   0x00cf92000000ffff              /* 0x18: flat 32-bit data */
gdt_end:

        .section ".data", "aw"
        .balign 4
        .word   0
gdt_desc:
        .word   gdt_end - gdt - 1
        .long   0                               /* set at run time */
        .word   0
null_idt:
        .word   0
        .long   0

        .section ".bss", "aw", @nobits
        .balign 16
boot_params:
        .space  BOOT_PARAMS_SIZE
/* The BIOS's answers about the display controller and the mode asked for. */
vbe_info:
        .space  512
vbe_mode_info:
        .space  256
/* The figure of the memory message: up to ten digits and a NUL. */
        .space  10
mib_digits_end:
        .space  1
