/*
 * __wsum csum_partial_copy_generic(const void *src, void *dst, int len,
 *                                  __wsum sum, int *src_err_ptr,
 *                                  int *dst_err_ptr)
 *
 * Copies len bytes and returns sum plus their partial checksum, in one pass.
 * Either side may be user memory: every load from src and every store to dst
 * has an exception-table entry. A source fault stores -EFAULT through
 * src_err_ptr and zeroes all of dst; a destination fault stores -EFAULT
 * through dst_err_ptr. No alignment handling: the processor takes unaligned
 * words, and folding makes the word boundaries irrelevant. cdecl.
 */

#include <x86/asm_linkage.h>

#define EFAULT	14

/* Argument offsets once %esi and %edi are saved. */
#define A_SRC	12
#define A_DST	16
#define A_LEN	20
#define A_SUM	24
#define A_SRC_ERR	28
#define A_DST_ERR	32

	.text

/* An access to the source or the destination, with its fix-up. */
.macro SRC insn:vararg
9998:	\insn
	EXTABLE	9998b, .Lsrc_fault
.endm
.macro DST insn:vararg
9999:	\insn
	EXTABLE	9999b, .Ldst_fault
.endm

/*
 * One word of a 64-byte block. The base registers point 128 bytes past the
 * block's start, so that every displacement has the one-byte form and every
 * unit the same length, which the computed entry relies on. The flags carry
 * the chain of adds from unit to unit and block to block.
 */
#define UNIT_SIZE 8
.macro unit i
	SRC movl (\i * 4 - 128)(%esi), %edx
	DST movl %edx, (\i * 4 - 128)(%edi)
	adcl	%edx, %eax
.endm

ENTRY csum_partial_copy_generic
	pushl	%esi
	pushl	%edi
	movl	A_SUM(%esp), %eax
	movl	A_LEN(%esp), %ecx
	testl	%ecx, %ecx
	jle	.Lout
	movl	A_SRC(%esp), %esi
	movl	A_DST(%esp), %edi

	/*
	 * The words that do not fill a whole block come first: enter the block
	 * that many units before its end, with the bases set back so that its
	 * last unit reads the last of them.
	 */
	movl	%ecx, %edx
	shrl	$6, %ecx		/* whole blocks after the first */
	andl	$0x3c, %edx		/* bytes of words in the first */
	leal	64(%esi,%edx), %esi
	leal	64(%edi,%edx), %edi
	negl	%edx
	leal	.Lblock_end(,%edx,UNIT_SIZE / 4), %edx
	clc
	jmp	*%edx

	.p2align 4
.Lblock:
	/* Start the fill of both source cache lines before using the first. */
	SRC movl -128(%esi), %edx
	SRC movl -96(%esi), %edx
.Lunits:
	.irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
	unit \i
	.endr
.Lblock_end:
	/* lea and dec leave the carry alone. */
	leal	64(%esi), %esi
	leal	64(%edi), %edi
	decl	%ecx
	jns	.Lblock
	adcl	$0, %eax
	leal	-128(%esi), %esi
	leal	-128(%edi), %edi

	.if .Lblock_end - .Lunits != 16 * UNIT_SIZE
	.error "checksum copy units differ in length"
	.endif

	/*
	 * The last 1 to 3 bytes, %esi and %edi at them: a word first for 2 or
	 * 3; for 3 the word lies in the high half, which folds alike.
	 */
	movl	A_LEN(%esp), %ecx
	andl	$3, %ecx
	jz	.Lout
	cmpl	$2, %ecx
	jb	.Lbyte
	SRC movzwl (%esi), %edx
	DST movw %dx, (%edi)
	je	.Ladd
	SRC movzbl 2(%esi), %ecx
	DST movb %cl, 2(%edi)
	shll	$16, %edx
	orl	%ecx, %edx
	jmp	.Ladd
.Lbyte:
	SRC movzbl (%esi), %edx
	DST movb %dl, (%edi)
.Ladd:
	addl	%edx, %eax
	adcl	$0, %eax
.Lout:
	popl	%edi
	popl	%esi
	ret

	/*
	 * The fix-ups. The sum is meaningless after a fault. Zeroing the whole
	 * destination keeps no stale or partial data behind; should the
	 * destination fault meanwhile, that fault is reported too.
	 */
.Lsrc_fault:
	movl	A_SRC_ERR(%esp), %edx
	testl	%edx, %edx
	jz	1f
	movl	$-EFAULT, (%edx)
1:	movl	A_DST(%esp), %edi
	movl	A_LEN(%esp), %ecx
	xorl	%eax, %eax
	cld
	DST rep stosb
	jmp	.Lout
.Ldst_fault:
	movl	A_DST_ERR(%esp), %edx
	testl	%edx, %edx
	jz	.Lout
	movl	$-EFAULT, (%edx)
	jmp	.Lout
END csum_partial_copy_generic

	.section .note.GNU-stack, "", @progbits
