// Lending the FPU to kernel code: one empty section, with the calling
// thread's own state live in the registers (the common case for a thread
// that computes with the FPU and then calls kernel code that uses it too).
#include <tovra/kbench.h>
#include <x86/i387.h>

KBENCH(kernel_fpu_begin_end)
{
    for (unsigned long i = 0; i < n; i++) {
        // Owns the registers again; in lazy mode through the trap, as
        // the end of the last section armed it.
        asm volatile("fnop");
        kernel_fpu_begin();
        kernel_fpu_end();
    }
}
