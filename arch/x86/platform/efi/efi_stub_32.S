// A call into the firmware with paging off. The saved words are single
// globals: one physical call at a time, during start-up only.
#include <x86/page_types.h>

        .text
        .globl efi_call_phys
efi_call_phys:
        movl    $1f, %edx
        subl    $__PAGE_OFFSET, %edx
        jmp     *%edx
1:
        popl    %edx
        movl    %edx, saved_return_addr - __PAGE_OFFSET
        popl    %ecx
        movl    %ecx, efi_rt_function_ptr - __PAGE_OFFSET
        movl    $2f, %edx
        subl    $__PAGE_OFFSET, %edx
        pushl   %edx
        movl    %cr0, %edx
        andl    $0x7fffffff, %edx
        movl    %edx, %cr0
        jmp     1f
1:
        subl    $__PAGE_OFFSET, %esp
        jmp     *%ecx
2:
        addl    $__PAGE_OFFSET, %esp
        movl    %cr0, %edx
        orl     $0x80000000, %edx
        movl    %edx, %cr0
        jmp     1f
1:
        movl    $2f, %edx
        jmp     *%edx
2:
        movl    efi_rt_function_ptr, %edx
        pushl   %edx
        movl    saved_return_addr, %edx
        pushl   %edx
        ret

        .data
saved_return_addr:
        .long 0
efi_rt_function_ptr:
        .long 0
