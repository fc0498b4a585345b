/* Assembler macros shared by the .S files: function symbols and
 * exception-table entries. Assembly only. */
#pragma once
#ifndef __ASSEMBLER__
#error "assembly only"
#endif

/* A global function symbol, aligned, with its type. */
.macro ENTRY name
	.globl	\name
	.type	\name, @function
	.p2align 4
\name:
.endm

/* The function symbol's size, for symbol tables and call traces. */
.macro END name
	.size	\name, . - \name
.endm

/* An exception-table entry: a fault at `from` continues at `to`. */
.macro EXTABLE from, to
	.pushsection "__ex_table", "a"
	.balign 4
	.long	\from - .
	.long	\to - .
	.popsection
.endm
