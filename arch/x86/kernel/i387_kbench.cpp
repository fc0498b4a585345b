// Lending the FPU to kernel code: one empty section, with the calling
// thread's own state live in the registers (the common case for a thread
// that computes with the FPU and then calls kernel code that uses it too).
#include <tovra/kbench.h>
#include <x86/i387.h>

KBENCH(kernel_fpu_begin_end)
{
    for (unsigned long i = 0; i < n; i++) {
        asm volatile("fnop");   // owns the registers again (lazy: traps once)
        kernel_fpu_begin();
        kernel_fpu_end();
    }
}
