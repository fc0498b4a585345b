// Zeroing a whole page, the fault path's largest single cost: sixteen bytes a
// store through an SSE register when the FPU is free to lend, four bytes a
// store (rep stosl) otherwise.
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/preempt.h>
#include <x86/irqflags.h>
#include <tovra/mm.h>
#include <x86/fpu-internal.h>

// The registers are free when the section cannot be an interrupt's or nest
// in another FPU section (both keep preemption off), nobody's state is live
// in them (lazy switching, and the task does not own them), and the
// processor saves and restores SSE state.
static inline bool clear_page_sse_usable(void)
{
    return cpu_has(&boot_cpu_data, X86_FEATURE_XMM) && use_fxsr() && !use_eager_fpu() &&
           preemptible() && !__thread_has_fpu(current);
}

extern "C" void clear_page(void *page)
{
    if (!clear_page_sse_usable()) {
        memset(page, 0, PAGE_SIZE);
        return;
    }
    preempt_disable();
    __kernel_fpu_begin();
    void *p = page;
    unsigned long n = PAGE_SIZE / 2048;
    asm volatile("xorps %%xmm0, %%xmm0\n"
                 "1:\n"
                 ".set .Lclear_off, 0\n"
                 ".rept 128\n"
                 "movaps %%xmm0, .Lclear_off(%0)\n"
                 ".set .Lclear_off, .Lclear_off + 16\n"
                 ".endr\n"
                 "addl $2048, %0\n"
                 "decl %1\n"
                 "jnz 1b\n"
                 : "+r"(p), "+r"(n)
                 :
                 : "memory");
    __kernel_fpu_end();
    preempt_enable();
}
EXPORT_SYMBOL(clear_page);
