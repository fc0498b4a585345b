/*
 * verify_cpu: 0 in EAX when this processor can run the kernel (CPUID with
 * FPU, PAE, CX8 and CMOV, and an extended CPUID range), 1 otherwise. On
 * newer Intel processors it also clears the XD-disable bit so that
 * execute-disable can be used. Callable with paging on or off: it touches
 * no memory but the stack.
 */
#define REQUIRED_FEATURES 0x8141        /* FPU, PAE, CX8, CMOV */

        .section ".head.text", "ax"
        .globl verify_cpu
verify_cpu:
        pushl   %ebx
        pushl   %ecx
        pushl   %edx
        pushfl
        /* CPUID exists when the ID flag can be changed. */
        pushfl
        popl    %eax
        movl    %eax, %ecx
        xorl    $0x200000, %eax
        pushl   %eax
        popfl
        pushfl
        popl    %eax
        xorl    %ecx, %eax
        testl   $0x200000, %eax
        jz      .Lbad

        xorl    %eax, %eax
        cpuid
        cmpl    $1, %eax
        jb      .Lbad
        /* "GenuineIntel", family > 6 or family 6 model >= 13: XD may be
         * disabled by the firmware. */
        cmpl    $0x756e6547, %ebx
        jne     .Lcheck
        cmpl    $0x49656e69, %edx
        jne     .Lcheck
        cmpl    $0x6c65746e, %ecx
        jne     .Lcheck
        movl    $1, %eax
        cpuid
        movl    %eax, %ebx
        shrl    $8, %ebx
        andl    $0x0f, %ebx
        cmpl    $6, %ebx
        ja      .Lclear_xd
        jb      .Lcheck
        shrl    $4, %eax
        andl    $0x0f, %eax
        cmpl    $13, %eax
        jb      .Lcheck
.Lclear_xd:
        movl    $0x1a0, %ecx
        rdmsr
        btrl    $2, %edx                        /* bit 34 */
        jnc     .Lcheck
        wrmsr
.Lcheck:
        movl    $1, %eax
        cpuid
        andl    $REQUIRED_FEATURES, %edx
        cmpl    $REQUIRED_FEATURES, %edx
        jne     .Lbad
        movl    $0x80000000, %eax
        cpuid
        cmpl    $0x80000001, %eax
        jb      .Lbad
        xorl    %eax, %eax
        jmp     .Lout
.Lbad:
        movl    $1, %eax
.Lout:
        popfl
        popl    %edx
        popl    %ecx
        popl    %ebx
        ret
