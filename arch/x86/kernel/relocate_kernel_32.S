/*
 * The last code of a kernel that starts another: copied to the start of
 * the image's control page and called there as
 *   relocate_kernel(head, page_list, start, has_pae, preserve_context).
 * It switches to page tables that map the control page both at its kernel
 * address and at its physical address, turns paging off, moves the new
 * image's pages into place by walking the entry list, and jumps to its
 * start with every general register cleared.
 */
#define PL_PA_CONTROL_PAGE      0
#define PL_VA_CONTROL_PAGE      4
#define PL_PA_PGD               8
#define PL_PA_SWAP_PAGE         12

/* The control page's data words, after the code. */
#define CP_ESP                  0x800
#define CP_CR0                  0x804
#define CP_CR3                  0x808
#define CP_CR4                  0x80c
#define CP_VA_CONTROL_PAGE      0x810
#define CP_PA_PGD               0x814
#define CP_PA_SWAP_PAGE         0x818
#define CP_HEAD                 0x81c

#define IND_DESTINATION_BIT     0
#define IND_INDIRECTION_BIT     1
#define IND_DONE_BIT            2
#define IND_SOURCE_BIT          3

/* CR0 bits that must be off with paging off: PG, AM, WP, TS, EM. */
#define CR0_KEEP_MASK           0x7ffafff3
#define CR0_PE                  0x00000001

        .text
        .globl relocate_kernel
        .type relocate_kernel, @function
relocate_kernel:
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   %ebp
        pushfl

        /* Arguments past the five saved words and the return address. */
        movl    28(%esp), %ebp                  /* page_list */
        movl    PL_VA_CONTROL_PAGE(%ebp), %edi
        movl    %esp, CP_ESP(%edi)
        movl    %cr0, %eax
        movl    %eax, CP_CR0(%edi)
        movl    %cr3, %eax
        movl    %eax, CP_CR3(%edi)
        movl    %cr4, %eax
        movl    %eax, CP_CR4(%edi)

        movl    24(%esp), %ebx                  /* head */
        movl    32(%esp), %edx                  /* start */
        movl    36(%esp), %ecx                  /* has_pae */
        movl    40(%esp), %esi                  /* preserve_context (unused) */

        pushl   $0
        popfl

        movl    %edi, CP_VA_CONTROL_PAGE(%edi)
        movl    PL_PA_PGD(%ebp), %eax
        movl    %eax, CP_PA_PGD(%edi)
        movl    PL_PA_SWAP_PAGE(%ebp), %eax
        movl    %eax, CP_PA_SWAP_PAGE(%edi)
        movl    %ebx, CP_HEAD(%edi)

        /* The page tables that map this page at both addresses. */
        movl    PL_PA_CONTROL_PAGE(%ebp), %edi
        movl    PL_PA_PGD(%ebp), %eax
        movl    %eax, %cr3

        /* On at the physical copy, with the stack at the page's top. */
        leal    4096(%edi), %esp
        leal    (identity_mapped - relocate_kernel)(%edi), %eax
        jmp     *%eax

identity_mapped:
        /* EDI: the control page; EBX: head; EDX: start; ECX: has_pae. */
        pushl   $0                              /* the new kernel's return address */
        pushl   %edx                            /* where the ret below goes */

        movl    %cr0, %eax
        andl    $CR0_KEEP_MASK, %eax
        orl     $CR0_PE, %eax
        movl    %eax, %cr0
        jmp     1f
1:
        testl   %ecx, %ecx
        jz      1f
        xorl    %eax, %eax
        movl    %eax, %cr4
1:
        /* Flush the TLB. */
        xorl    %eax, %eax
        movl    %eax, %cr3

        movl    CP_PA_SWAP_PAGE(%edi), %edx
        call    swap_pages

        /* Serialise before the new kernel runs. */
        xorl    %eax, %eax
        movl    %eax, %cr3

        xorl    %eax, %eax
        xorl    %ebx, %ebx
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %esi, %esi
        xorl    %edi, %edi
        xorl    %ebp, %ebp
        ret

/*
 * Walks the entry list from EBX (the head entry itself) and exchanges each
 * source page with its destination through the swap page (EDX).
 */
swap_pages:
        cld
        movl    %ebx, %ecx                      /* the current entry */
        xorl    %edi, %edi                      /* the current destination */
        jmp     2f
0:
        movl    (%ebx), %ecx
        addl    $4, %ebx
2:
        btl     $IND_DESTINATION_BIT, %ecx
        jnc     3f
        movl    %ecx, %edi
        andl    $0xfffff000, %edi
        jmp     0b
3:
        btl     $IND_INDIRECTION_BIT, %ecx
        jnc     3f
        movl    %ecx, %ebx
        andl    $0xfffff000, %ebx
        jmp     0b
3:
        btl     $IND_DONE_BIT, %ecx
        jc      9f
        btl     $IND_SOURCE_BIT, %ecx
        jnc     0b

        andl    $0xfffff000, %ecx
        movl    %ecx, %ebp                      /* source */
        movl    %edi, %eax                      /* destination */
        /* source to swap */
        movl    %ebp, %esi
        movl    %edx, %edi
        movl    $1024, %ecx
        rep     movsl
        /* destination to source */
        movl    %eax, %esi
        movl    %ebp, %edi
        movl    $1024, %ecx
        rep     movsl
        /* swap to destination; EDI ends on the next destination page */
        movl    %edx, %esi
        movl    %eax, %edi
        movl    $1024, %ecx
        rep     movsl
        jmp     0b
9:
        ret

        .globl relocate_kernel_end
relocate_kernel_end:
        .size relocate_kernel, . - relocate_kernel
