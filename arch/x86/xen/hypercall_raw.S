// long xen_hypercall_raw(op, a1, a2, a3, a4, a5): hypercall op is a near
// call to the hypercall page plus 32 * op, with the five arguments in
// EBX, ECX, EDX, ESI and EDI and the result in EAX.
    .text
    .globl xen_hypercall_raw
    .type xen_hypercall_raw, @function
xen_hypercall_raw:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %eax
    cmpl $128, %eax
    jae 1f
    shll $5, %eax
    addl $hypercall_page, %eax
    movl 24(%esp), %ebx
    movl 28(%esp), %ecx
    movl 32(%esp), %edx
    movl 36(%esp), %esi
    movl 40(%esp), %edi
    call *%eax
    jmp 2f
1:  movl $-38, %eax
2:  popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size xen_hypercall_raw, . - xen_hypercall_raw
