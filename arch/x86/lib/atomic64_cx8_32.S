/*
 * 64-bit atomic operations on the 8-byte compare-and-exchange instruction.
 *
 * Private register contract (callers are the inline wrappers in
 * x86/atomic64_32.h only; these are not C functions):
 *   %esi      the counter's address, in every routine; preserved.
 *   %edx:%eax 64-bit operand in (delta) and 64-bit result out.
 *   %ecx:%ebx new value for set and xchg (high:low).
 *   %edi:%ecx the excluded value of add_unless (high:low).
 * Registers a routine changes besides its result are listed above it and
 * declared as clobbered by its wrapper. The flags are always clobbered.
 */

#include <x86/asm_linkage.h>

	.text

/*
 * Loads the counter into %edx:%eax atomically: a locked compare-and-exchange
 * whose expected and new values are the same (%ebx:%ecx copied to %eax:%edx)
 * either rewrites the value it found or fails and returns it.
 */
.macro read64 reg
	movl	%ebx, %eax
	movl	%ecx, %edx
	lock cmpxchg8b (\reg)
.endm

/* Out: %edx:%eax. */
ENTRY atomic64_read_cx8
	read64	%esi
	ret
END atomic64_read_cx8

/* In: %ecx:%ebx. Clobbers %eax, %edx. No lock: the store is atomic by
 * itself; the loop only finds the expected value. */
ENTRY atomic64_set_cx8
1:	cmpxchg8b (%esi)
	jne	1b
	ret
END atomic64_set_cx8

/* In: %ecx:%ebx. Out: the old value in %edx:%eax. */
ENTRY atomic64_xchg_cx8
	movl	%ebx, %eax
	movl	%ecx, %edx
1:	lock cmpxchg8b (%esi)
	jne	1b
	ret
END atomic64_xchg_cx8

/* In: delta in %edx:%eax. Out: new value. Clobbers %ebx, %ecx. */
ENTRY atomic64_add_return_cx8
	pushl	%edx
	pushl	%eax
	read64	%esi
1:	movl	%eax, %ebx
	movl	%edx, %ecx
	addl	(%esp), %ebx
	adcl	4(%esp), %ecx
	lock cmpxchg8b (%esi)
	jne	1b
	movl	%ebx, %eax
	movl	%ecx, %edx
	addl	$8, %esp
	ret
END atomic64_add_return_cx8

/* In: delta in %edx:%eax. Out: new value. Clobbers %ebx, %ecx. */
ENTRY atomic64_sub_return_cx8
	negl	%eax
	adcl	$0, %edx
	negl	%edx
	jmp	atomic64_add_return_cx8
END atomic64_sub_return_cx8

/* Out: new value. Clobbers %ebx, %ecx. */
ENTRY atomic64_inc_return_cx8
	read64	%esi
1:	movl	%eax, %ebx
	movl	%edx, %ecx
	addl	$1, %ebx
	adcl	$0, %ecx
	lock cmpxchg8b (%esi)
	jne	1b
	movl	%ebx, %eax
	movl	%ecx, %edx
	ret
END atomic64_inc_return_cx8

/* Out: new value. Clobbers %ebx, %ecx. */
ENTRY atomic64_dec_return_cx8
	read64	%esi
1:	movl	%eax, %ebx
	movl	%edx, %ecx
	subl	$1, %ebx
	sbbl	$0, %ecx
	lock cmpxchg8b (%esi)
	jne	1b
	movl	%ebx, %eax
	movl	%ecx, %edx
	ret
END atomic64_dec_return_cx8

/* Out: old value minus 1, stored only when not negative. Clobbers %ebx, %ecx. */
ENTRY atomic64_dec_if_positive_cx8
	read64	%esi
1:	movl	%eax, %ebx
	movl	%edx, %ecx
	subl	$1, %ebx
	sbbl	$0, %ecx
	js	2f
	lock cmpxchg8b (%esi)
	jne	1b
2:	movl	%ebx, %eax
	movl	%ecx, %edx
	ret
END atomic64_dec_if_positive_cx8

/* In: delta in %edx:%eax, excluded value in %edi:%ecx. Out: %eax 1 when
 * added, 0 when the counter held the excluded value. Clobbers %ebx, %ecx,
 * %edx. */
ENTRY atomic64_add_unless_cx8
	pushl	%edx			/* 12(%esp): delta high */
	pushl	%eax			/*  8(%esp): delta low */
	pushl	%edi			/*  4(%esp): excluded high */
	pushl	%ecx			/*  0(%esp): excluded low */
	read64	%esi
1:	cmpl	(%esp), %eax
	jne	2f
	cmpl	4(%esp), %edx
	je	3f
2:	movl	%eax, %ebx
	movl	%edx, %ecx
	addl	8(%esp), %ebx
	adcl	12(%esp), %ecx
	lock cmpxchg8b (%esi)
	jne	1b
	movl	$1, %eax
	addl	$16, %esp
	ret
3:	xorl	%eax, %eax
	addl	$16, %esp
	ret
END atomic64_add_unless_cx8

/* Out: %eax 1 when incremented, 0 when the counter was 0. Clobbers %ebx,
 * %ecx, %edx. */
ENTRY atomic64_inc_not_zero_cx8
	read64	%esi
1:	movl	%eax, %ecx
	orl	%edx, %ecx
	jz	3f
	movl	%eax, %ebx
	movl	%edx, %ecx
	addl	$1, %ebx
	adcl	$0, %ecx
	lock cmpxchg8b (%esi)
	jne	1b
	movl	$1, %eax
	ret
3:	xorl	%eax, %eax
	ret
END atomic64_inc_not_zero_cx8

	.section .note.GNU-stack, "", @progbits
