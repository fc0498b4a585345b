// The double-fault task. When the processor faults while delivering an
// exception (most often because the kernel stack pointer is bad), nothing on
// the current stack can be trusted: vector 8 is a task gate, so the
// processor saves the interrupted state into the current task-state segment
// and switches to this task, on a stack of its own, which reports and stops.
#include <x86/nmi.h>
#include <x86/traps.h>
#include <x86/desc.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/thread_info.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/console.h>

extern "C" {
// 8192-aligned although it is half that size: current_thread_info() of code
// running on it finds the stack's base, untouched and zero, instead of an
// unrelated object.
unsigned long doublefault_stack[DOUBLEFAULT_STACKSIZE] __aligned(THREAD_SIZE);

#define DOUBLEFAULT_STACK_TOP ((unsigned long)(doublefault_stack + DOUBLEFAULT_STACKSIZE))

struct x86_hw_tss doublefault_tss = {
    .sp0 = DOUBLEFAULT_STACK_TOP,
    .ss0 = __KERNEL_DS,
    .__cr3 = __pa_symbol(swapper_pg_dir),
    .ip = (unsigned long)doublefault_fn,
    // Interrupts off; the sign flag (0x80) set, as this task always starts.
    .flags = 0x80 | X86_EFLAGS_FIXED,
    .sp = DOUBLEFAULT_STACK_TOP,
    .es = __USER_DS,
    .cs = __KERNEL_CS,
    .ss = __KERNEL_DS,
    .ds = __USER_DS,
    .fs = __KERNEL_PERCPU,
    .gs = 0,
    .io_bitmap_base = 0x8000,   // beyond the limit: no I/O bitmap
};
}

// Inside the direct map: safe to read even from here.
static bool ptr_ok(unsigned long p)
{
    return p >= PAGE_OFFSET && p < (unsigned long)high_memory;
}

extern "C" void doublefault_fn(void)
{
    struct desc_ptr gdt_desc = {};

    // Whatever lock the interrupted code held stays held: print anyway.
    oops_in_progress++;
    store_gdt(&gdt_desc);
    unsigned long gdt = gdt_desc.address;
    printk(KERN_EMERG "PANIC: double fault, gdt at %08lx [%d bytes]\n", gdt,
           gdt_desc.size + 1);

    if (ptr_ok(gdt)) {
        unsigned long tss = get_desc_base((const struct desc_struct *)gdt + GDT_ENTRY_TSS);
        printk(KERN_EMERG "double fault, tss at %08lx\n", tss);
        if (ptr_ok(tss)) {
            // The state the task switch saved for the interrupted code.
            const struct x86_hw_tss *t = (const struct x86_hw_tss *)tss;
            printk(KERN_EMERG "eip = %08lx, esp = %08lx\n", t->ip, t->sp);
            printk(KERN_EMERG "eax = %08lx, ebx = %08lx, ecx = %08lx, edx = %08lx\n", t->ax,
                   t->bx, t->cx, t->dx);
            printk(KERN_EMERG "esi = %08lx, edi = %08lx\n", t->si, t->di);
        }
    }
    console_flush_pending();
    for (;;)
        asm volatile("hlt");
}

extern "C" void df_debug(struct pt_regs *regs, long error_code)
{
    (void)regs;
    (void)error_code;
}
