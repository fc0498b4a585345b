/* Program entry: the kernel leaves argc, argv[] and envp[] on the stack. */
        .text
        .globl _start
_start:
        xorl    %ebp, %ebp
        movl    (%esp), %eax            /* argc */
        leal    4(%esp), %ecx           /* argv */
        leal    8(%esp,%eax,4), %edx    /* envp */
        andl    $-16, %esp
        subl    $4, %esp
        pushl   %edx
        pushl   %ecx
        pushl   %eax
        call    main
        movl    %eax, %ebx
        movl    $252, %eax              /* exit_group */
        int     $0x80
        hlt

        .section .note.GNU-stack, "", @progbits
