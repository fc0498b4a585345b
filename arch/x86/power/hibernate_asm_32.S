/*
 * The register half of a hibernation image: swsusp_arch_suspend keeps the
 * callee-saved registers and returns what swsusp_save made of the copy;
 * restore_image copies the saved pages home and returns, on the saved
 * stack, from that same call a second time with 0.
 */
#define PAGE_OFFSET_ASM         0xC0000000
#define CR4_PGE                 0x00000080
#define PBE_ADDRESS             0
#define PBE_ORIG_ADDRESS        4
#define PBE_NEXT                8
/* The GDT pointer inside the packed saved_context. */
#define SAVED_CONTEXT_GDT_DESC  33

        .text
        .globl swsusp_arch_suspend
        .type swsusp_arch_suspend, @function
swsusp_arch_suspend:
        movl    %esp, saved_context_esp
        movl    %ebx, saved_context_ebx
        movl    %ebp, saved_context_ebp
        movl    %esi, saved_context_esi
        movl    %edi, saved_context_edi
        pushfl
        popl    saved_context_eflags
        call    swsusp_save
        ret
        .size swsusp_arch_suspend, . - swsusp_arch_suspend

/*
 * Runs on page tables of safe pages. Nothing but registers may be used
 * while pages are copied: the stack and every variable are overwritten.
 */
        .globl restore_image
        .type restore_image, @function
restore_image:
        movl    mmu_cr4_features, %ecx
        movl    resume_pg_dir, %eax
        subl    $PAGE_OFFSET_ASM, %eax
        movl    %eax, %cr3
        jecxz   1f
        andl    $~CR4_PGE, %ecx
        movl    %ecx, %cr4
        movl    %cr3, %eax
        movl    %eax, %cr3
1:
        movl    restore_pblist, %edx
        cld
copy_loop:
        testl   %edx, %edx
        jz      done
        movl    PBE_ADDRESS(%edx), %esi
        movl    PBE_ORIG_ADDRESS(%edx), %edi
        movl    $1024, %ecx
        rep movsl
        movl    PBE_NEXT(%edx), %edx
        jmp     copy_loop
done:
        /* From here on the variables hold the image's values. */
        movl    $swapper_pg_dir - PAGE_OFFSET_ASM, %eax
        movl    %eax, %cr3
        movl    mmu_cr4_features, %ecx
        jecxz   2f
        movl    %ecx, %cr4
2:
        movl    saved_context_esp, %esp
        movl    saved_context_ebp, %ebp
        movl    saved_context_ebx, %ebx
        movl    saved_context_esi, %esi
        movl    saved_context_edi, %edi
        pushl   saved_context_eflags
        popfl
        lgdt    saved_context + SAVED_CONTEXT_GDT_DESC
        xorl    %eax, %eax
        ret
        .size restore_image, . - restore_image
