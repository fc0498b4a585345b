/*
 * The 32-bit boot head: entered at physical 0x1000000 with paging off, a flat
 * code segment and ESI pointing to the loader's parameter block. Everything
 * is linked at virtual = physical + 0xc0000000, so until paging is on every
 * symbol is used through pa().
 */
#include <x86/segment.h>
#include <x86/page_types.h>
#include <x86/processor-flags.h>
#include <x86/processor.h>
#include <x86/bootparam.h>

#define pa(x)           ((x) - __PAGE_OFFSET)
#define PTE_IDENT_ATTR  0x003           /* present, writable */
#define PDE_IDENT_ATTR  0x067           /* present, writable, user, accessed, dirty */
#define PGD_IDENT_ATTR  0x001           /* a PAE top-level entry may only be present */
#define KPMDS           1               /* middle directories for the kernel's 1 GiB */
/* Room to map the page tables of all low memory beyond the image. */
#define LOWMEM_PAGES    ((0x100000000 - __PAGE_OFFSET) >> PAGE_SHIFT)
#define MAPPING_BEYOND_END (((LOWMEM_PAGES + 511) / 512) << PAGE_SHIFT)
/* Vectors for which the processor pushes an error code. */
#define EXCEPTION_ERRCODE_MASK 0x00027d00

        .section ".head.text", "ax"
        .globl startup_32
startup_32:
        /* Keep the loader's segments only if it asks us to. */
        testb   $KEEP_SEGMENTS, BP_LOADFLAGS(%esi)
        jnz     2f
        lgdt    pa(boot_gdt_descr)
        movl    $(__BOOT_DS), %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %fs
        movl    %eax, %gs
        movl    %eax, %ss
2:
        movl    pa(stack_start), %ecx
        leal    -__PAGE_OFFSET(%ecx), %esp

        cld
        xorl    %eax, %eax
        movl    $pa(__bss_start), %edi
        movl    $pa(__bss_stop), %ecx
        subl    %edi, %ecx
        shrl    $2, %ecx
        rep     stosl

        /* Copy the parameter block and the command line before anything
         * can overwrite them. */
        movl    $pa(boot_params), %edi
        movl    $(BOOT_PARAMS_SIZE / 4), %ecx
        rep     movsl
        movl    pa(boot_params) + BP_CMD_LINE_PTR, %esi
        andl    %esi, %esi
        jz      1f
        movl    $pa(boot_command_line), %edi
        movl    $(2048 / 4), %ecx
        rep     movsl
1:
        /* Microcode before anything else runs on this processor. */
        pushal
        call    load_ucode_bsp
        popal

        /* Early page tables: one middle directory shared by the identity
         * mapping and the mapping at 0xc0000000, page tables taken from
         * the start of the brk area. */
        movl    $pa(__brk_base), %edi
        movl    $pa(initial_pg_pmd), %edx
        movl    $PTE_IDENT_ATTR, %eax
        xorl    %ebx, %ebx
10:
        leal    PDE_IDENT_ATTR(%edi), %ecx
        movl    %ecx, (%edx)
        movl    $0, 4(%edx)
        addl    $8, %edx
        movl    $512, %ecx
11:
        stosl
        xchgl   %eax, %ebx
        stosl
        xchgl   %eax, %ebx
        addl    $0x1000, %eax
        loop    11b
        movl    $pa(_end) + MAPPING_BEYOND_END + PTE_IDENT_ATTR, %ebp
        cmpl    %ebp, %eax
        jb      10b
        addl    $__PAGE_OFFSET, %edi
        movl    %edi, pa(_brk_end)
        shrl    $12, %eax
        movl    %eax, pa(max_pfn_mapped)
        movl    $pa(initial_pg_fixmap) + PDE_IDENT_ATTR, %eax
        movl    %eax, pa(initial_pg_pmd + 0x1000 * KPMDS - 8)

        /* Which hardware sub-architecture the loader says we run on. */
        cmpw    $0x207, pa(boot_params) + BP_VERSION
        jb      default_entry
        movl    pa(boot_params) + BP_HARDWARE_SUBARCH, %eax
        cmpl    $num_subarch_entries, %eax
        jae     bad_subarch
        movl    pa(subarch_entries)(, %eax, 4), %eax
        subl    $__PAGE_OFFSET, %eax
        jmp     *%eax

/* No native entry for it. Without an interrupt table an invalid opcode
 * would reset the machine, and the loader would start us again: say why
 * and stop instead. */
bad_subarch:
        movl    $pa(msg_bad_subarch), %esi
        call    boot_puts
        jmp     boot_halt

/* Secondary processors arrive here from the real-mode trampoline. */
        .globl startup_32_smp
startup_32_smp:
        cld
        movl    $(__BOOT_DS), %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %fs
        movl    %eax, %gs
        movl    pa(stack_start), %ecx
        movl    %eax, %ss
        leal    -__PAGE_OFFSET(%ecx), %esp
        pushal
        call    load_ucode_ap
        popal

default_entry:
        movl    $(X86_CR0_PE | X86_CR0_MP | X86_CR0_ET | X86_CR0_NE | X86_CR0_WP | X86_CR0_AM), %eax
        movl    %eax, %cr0
        pushl   $0
        popfl

        /* PAE paging and the compiled code need features older processors
         * lack: refuse those before anything uses them. This also clears
         * the XD-disable bit where the firmware set it. */
        call    verify_cpu
        testl   %eax, %eax
        jz      1f
        call    verify_cpu_missing
        jmp     verify_cpu_refuse
1:
        /* The benchmark image's start-up row counts from here, on the
         * first processor only (the time-stamp counter is there now). */
        cmpl    $0, pa(kbench_boot_tsc)
        jne     1f
        rdtsc
        movl    %eax, pa(kbench_boot_tsc)
        movl    %edx, pa(kbench_boot_tsc) + 4
1:

        movl    $-1, pa(new_cpu_data) + CPUINFO_cpuid_level
        pushfl
        popl    %eax
        movl    %eax, %ecx
        xorl    $X86_EFLAGS_ID, %eax
        pushl   %eax
        popfl
        pushfl
        popl    %eax
        xorl    %ecx, %eax
        testl   $X86_EFLAGS_ID, %eax
        jz      6f                              /* no CPUID */

        xorl    %eax, %eax
        cpuid
        movl    %eax, pa(new_cpu_data) + CPUINFO_cpuid_level
        movl    $1, %eax
        cpuid
        andl    $~1, %edx                       /* anything but the FPU? */
        jz      6f

        movl    pa(mmu_cr4_features), %eax
        movl    %eax, %cr4
        testb   $X86_CR4_PAE, %al
        jz      6f

        movl    $0x80000000, %eax
        cpuid
        cmpl    $0x80000000, %eax
        jbe     6f
        cmpl    $0x8000ffff, %eax
        ja      6f
        movl    $0x80000001, %eax
        cpuid
        btl     $20, %edx
        jnc     6f
        movl    $MSR_EFER, %ecx
        rdmsr
        btsl    $EFER_NX_BIT, %eax
        wrmsr
6:
        movl    $pa(initial_page_table), %eax
        movl    %eax, %cr3
        movl    $(X86_CR0_PG | X86_CR0_PE | X86_CR0_MP | X86_CR0_ET | X86_CR0_NE | X86_CR0_WP | X86_CR0_AM), %eax
        movl    %eax, %cr0
        ljmp    $__BOOT_CS, $1f
1:
        addl    $__PAGE_OFFSET, %esp

        /* The interrupt table is filled once, by the boot processor. */
        movl    setup_once_ref, %eax
        andl    %eax, %eax
        jz      1f
        call    *%eax
        movl    $0, setup_once_ref
1:
        /* Identify the processor for the C code. */
        movb    $4, new_cpu_data + CPUINFO_x86
        cmpl    $-1, new_cpu_data + CPUINFO_cpuid_level
        je      is486
        xorl    %eax, %eax
        cpuid
        movl    %eax, new_cpu_data + CPUINFO_cpuid_level
        movl    %ebx, new_cpu_data + CPUINFO_x86_vendor_id
        movl    %edx, new_cpu_data + CPUINFO_x86_vendor_id + 4
        movl    %ecx, new_cpu_data + CPUINFO_x86_vendor_id + 8
        orl     %eax, %eax
        jz      is486
        movl    $1, %eax
        cpuid
        movl    %edx, new_cpu_data + CPUINFO_x86_capability
        movl    %eax, %ecx
        andb    $0x0f, %al                      /* stepping */
        movb    %al, new_cpu_data + CPUINFO_x86_mask
        movl    %ecx, %eax
        shrl    $4, %eax
        andb    $0x0f, %al
        movb    %al, new_cpu_data + CPUINFO_x86_model
        movl    %ecx, %eax
        shrl    $8, %eax
        andb    $0x0f, %al
        movb    %al, new_cpu_data + CPUINFO_x86
is486:
        movl    %cr0, %eax
        andl    $0x80000011, %eax               /* keep PG, PE and ET */
        orl     $0x50022, %eax                  /* set AM, WP, NE and MP */
        movl    %eax, %cr0

        lgdt    early_gdt_descr
        lidt    idt_descr
        ljmp    $(__KERNEL_CS), $1f
1:
        movl    $(__KERNEL_DS), %eax
        movl    %eax, %ss
        movl    $(__USER_DS), %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    $(__KERNEL_PERCPU), %eax
        movl    %eax, %fs
        xorl    %eax, %eax
        movl    %eax, %gs
        lldt    %ax
        pushl   $0                              /* no return address */
        jmp     *(initial_code)

/* Restart of processor 0 after it was taken offline. */
        .globl start_cpu0
start_cpu0:
        movl    stack_start, %ecx
        movl    %ecx, %esp
        jmp     *(initial_code)

        .section ".init.text", "ax"
/* Fill the 256 gates: 0-31 to the early handlers, the rest to ignore_int. */
setup_once:
        movl    $idt_table, %edi
        movl    $early_idt_handlers, %eax
        movl    $32, %ecx
        movl    $(__KERNEL_CS << 16), %ebx
1:
        movl    %eax, %edx
        andl    $0xffff0000, %edx
        orl     $0x8e00, %edx                   /* present interrupt gate, DPL 0 */
        movw    %ax, %bx
        movl    %ebx, (%edi)
        movl    %edx, 4(%edi)
        addl    $8, %edi
        addl    $9, %eax
        loop    1b

        movl    $256 - 32, %ecx
        movl    $ignore_int, %eax
        movl    %eax, %edx
        andl    $0xffff0000, %edx
        orl     $0x8e00, %edx
        movw    %ax, %bx
2:
        movl    %ebx, (%edi)
        movl    %edx, 4(%edi)
        addl    $8, %edi
        loop    2b
        ret

/* 32 stubs of 9 bytes: error code (a dummy one where the processor pushes
 * none), vector, jump. */
        .globl early_idt_handlers
early_idt_handlers:
        i = 0
        .rept 32
        .if ((EXCEPTION_ERRCODE_MASK >> i) & 1) == 0
        pushl   $0
        .endif
        pushl   $i
        jmp     early_idt_handler
        i = i + 1
        .fill   early_idt_handlers + i * 9 - ., 1, 0xcc
        .endr

/* Stack on entry: vector, error code, eip, cs, eflags. */
early_idt_handler:
        cld
        cmpl    $2, (%esp)                      /* NMI: return at once */
        je      is_nmi
        cmpl    $2, %ss:early_recursion_flag
        je      hlt_loop
        incl    %ss:early_recursion_flag

        pushal                                  /* eax..edi: 32 bytes */
        pushl   %ds
        pushl   %es
        movl    $(__KERNEL_DS), %eax
        movl    %eax, %ds
        movl    %eax, %es
        cmpw    $(__KERNEL_CS), 52(%esp)        /* saved cs */
        jne     10f
        leal    48(%esp), %eax                  /* the saved eip */
        pushl   %eax
        call    early_fixup_exception
        addl    $4, %esp
        andl    %eax, %eax
        jnz     ex_entry
10:
        pushl   %esp                            /* struct early_idt_frame * */
        call    early_idt_report
hlt_loop:
        hlt
        jmp     hlt_loop

ex_entry:
        popl    %es
        popl    %ds
        popal
        decl    %ss:early_recursion_flag
is_nmi:
        addl    $8, %esp                        /* vector and error code */
        iret

/* Every other vector before the trap table exists: report and return. */
ignore_int:
        cld
        cmpl    $2, %ss:early_recursion_flag
        je      hlt_loop
        incl    %ss:early_recursion_flag
        pushal
        pushl   %ds
        pushl   %es
        movl    $(__KERNEL_DS), %eax
        movl    %eax, %ds
        movl    %eax, %es
        leal    40(%esp), %eax                  /* eip, cs, eflags */
        pushl   %eax
        call    ignore_int_report
        addl    $4, %esp
        popl    %es
        popl    %ds
        popal
        decl    %ss:early_recursion_flag
        iret

        .section ".rodata", "a"
        .balign 4
/* Entry per hardware sub-architecture: 0 PC, 1 and 2 paravirtualised
 * (not supported), 3 the embedded PC variant. */
subarch_entries:
        .long   default_entry                   /* 0 */
        .long   bad_subarch                     /* 1 */
        .long   bad_subarch                     /* 2 */
        .long   default_entry                   /* 3 */
num_subarch_entries = (. - subarch_entries) / 4
msg_bad_subarch:
        .asciz  "\nTovra: the loader names a hardware sub-architecture without an entry here.\nSystem halted.\n"

        .data
        .balign 4
        .globl initial_code
initial_code:
        .long   i386_start_kernel
        .globl stack_start
stack_start:
        .long   init_thread_union + THREAD_SIZE
setup_once_ref:
        .long   setup_once
early_recursion_flag:
        .long   0
        .globl mmu_cr4_features
mmu_cr4_features:
        .long   X86_CR4_PAE
        .globl max_pfn_mapped
max_pfn_mapped:
        .long   0
        .globl _brk_start
_brk_start:
        .long   __brk_base
        .globl _brk_end
_brk_end:
        .long   __brk_base

        .balign 64
        .globl new_cpu_data
new_cpu_data:
        /* Family, vendor, model, stepping; wp_works_ok -1: not yet tested. */
        .byte   0, 0, 0, 0, 0xff
        .fill   256 - CPUINFO_wp_works_ok - 1, 1, 0

        .balign 4
        .word   0
        .globl boot_gdt_descr
boot_gdt_descr:
        .word   __BOOT_DS + 7
        .long   boot_gdt - __PAGE_OFFSET

        .word   0
        .globl idt_descr
idt_descr:
        .word   256 * 8 - 1
        .long   idt_table

        .word   0
        .globl early_gdt_descr
early_gdt_descr:
        .word   GDT_ENTRIES * 8 - 1
        .long   gdt_page

        .balign 8
        .globl boot_gdt
boot_gdt:
        .fill   GDT_ENTRY_BOOT_CS, 8, 0
        .quad   0x00cf9a000000ffff              /* kernel 4 GiB code at 0 */
        .quad   0x00cf92000000ffff              /* kernel 4 GiB data at 0 */

/* The top-level table: entries 0 and 3 (0xc0000000) share one middle
 * directory. */
        .section ".data..page_aligned", "aw"
        .balign 4096
        .globl initial_page_table
initial_page_table:
        .long   pa(initial_pg_pmd) + PGD_IDENT_ATTR, 0
        .long   0, 0
        .long   0, 0
        .long   pa(initial_pg_pmd) + PGD_IDENT_ATTR, 0

        .section ".bss..page_aligned", "aw", @nobits
        .balign 4096
        .globl initial_pg_pmd
initial_pg_pmd:
        .fill   1024 * KPMDS, 4, 0
        .globl initial_pg_fixmap
initial_pg_fixmap:
        .fill   1024, 4, 0
        .globl idt_table
idt_table:
        .fill   256, 8, 0
        .globl swapper_pg_dir
swapper_pg_dir:
        .fill   1024, 4, 0
        .globl empty_zero_page
empty_zero_page:
        .fill   4096, 1, 0

