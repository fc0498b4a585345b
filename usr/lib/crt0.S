/* Program entry: the kernel leaves argc, argv[], envp[] and the auxiliary
 * vector on the stack. u_start_main records the vector, runs main and exits
 * with its result. */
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
        call    u_start_main
        hlt

/* All six argument registers; cdecl, the callee-saved ones restored. */
        .macro SYSCALL6 name, enter:vararg
        .globl  \name
        .type   \name, @function
\name:
        pushl   %ebp
        pushl   %edi
        pushl   %esi
        pushl   %ebx
        movl    20(%esp), %eax
        movl    24(%esp), %ebx
        movl    28(%esp), %ecx
        movl    32(%esp), %edx
        movl    36(%esp), %esi
        movl    40(%esp), %edi
        movl    44(%esp), %ebp
        \enter
        popl    %ebx
        popl    %esi
        popl    %edi
        popl    %ebp
        ret
        .size   \name, . - \name
        .endm

        SYSCALL6 u_syscall6_int80, int $0x80
        SYSCALL6 u_syscall6_vdso, call *u_vsyscall

/* The child of vfork runs on the parent's stack: the return address is kept
 * in a register across the call, not on that stack. */
        .globl  u_vfork
        .type   u_vfork, @function
u_vfork:
        popl    %ecx
        movl    $190, %eax              /* vfork */
        int     $0x80
        pushl   %ecx
        ret
        .size   u_vfork, . - u_vfork

        .section .note.GNU-stack, "", @progbits
