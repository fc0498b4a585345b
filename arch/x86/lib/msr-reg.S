/*
 * int rdmsr_safe_regs(u32 regs[8]) and int wrmsr_safe_regs(u32 regs[8]):
 * the MSR instruction with every general register given. regs holds EAX,
 * ECX, EDX, EBX, ESP, EBP, ESI, EDI; all but ESP are loaded before the
 * instruction and stored back after it, also when it faults. Returns 0,
 * or -EIO (-5) through the exception table. cdecl; the callee-saved
 * registers are restored.
 */

#include <x86/asm_linkage.h>

	.text

.macro op_safe_regs op
ENTRY \op\()_safe_regs
	pushl	%ebx
	pushl	%ebp
	pushl	%esi
	pushl	%edi
	pushl	$0			/* the result */
	movl	24(%esp), %eax		/* regs */
	pushl	%eax
	movl	4(%eax), %ecx
	movl	8(%eax), %edx
	movl	12(%eax), %ebx
	movl	20(%eax), %ebp
	movl	24(%eax), %esi
	movl	28(%eax), %edi
	movl	(%eax), %eax
1:	\op
2:	xchgl	%eax, (%esp)		/* the array back, EAX kept on the stack */
	movl	%ecx, 4(%eax)
	movl	%edx, 8(%eax)
	movl	%ebx, 12(%eax)
	movl	%ebp, 20(%eax)
	movl	%esi, 24(%eax)
	movl	%edi, 28(%eax)
	popl	(%eax)
	popl	%eax
	popl	%edi
	popl	%esi
	popl	%ebp
	popl	%ebx
	ret

	.section .fixup, "ax"
3:	movl	$-5, 4(%esp)
	jmp	2b
	.previous
	EXTABLE	1b, 3b
END \op\()_safe_regs
.endm

op_safe_regs rdmsr
op_safe_regs wrmsr

	.section .note.GNU-stack, "", @progbits
