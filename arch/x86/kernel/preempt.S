/*
 * The enable path's call into the scheduler: it saves the registers a C call
 * may clobber, so that the inline preempt_enable costs the caller nothing.
 */
        .text
        .globl ___preempt_schedule
        .type ___preempt_schedule, @function
___preempt_schedule:
        pushl   %eax
        pushl   %ecx
        pushl   %edx
        call    preempt_schedule
        popl    %edx
        popl    %ecx
        popl    %eax
        ret
        .size ___preempt_schedule, . - ___preempt_schedule
