// The per-CPU interrupt stacks and the switch onto them.
#include <tovra/init.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/irqdesc.h>
#include <x86/hw_irq.h>
#include <x86/ptrace.h>
#include <x86/thread_info.h>

extern "C" {
DEFINE_PER_CPU(union irq_ctx *, hardirq_ctx);
DEFINE_PER_CPU(union irq_ctx *, softirq_ctx);
}

namespace {

irq_flow_handler_t test_flow;

// A number without a descriptor goes to a test's flow handler while one is
// set; the machine's own interrupts keep theirs while a test runs.
irq_flow_handler_t irq_flow_of(unsigned int irq, struct irq_desc **desc)
{
    *desc = irq_to_desc(irq);
    if (likely(*desc))
        return (*desc)->handle_irq;
    return (int)irq >= 0 ? test_flow : nullptr;
}

unsigned long current_stack_pointer(void)
{
    unsigned long sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}

// False when already on this CPU's interrupt stack (a nested interrupt) or
// before the CPU has one: the caller then runs the handler where it is.
bool execute_on_irq_stack(irq_flow_handler_t flow, struct irq_desc *desc, unsigned int irq)
{
    union irq_ctx *curctx = (union irq_ctx *)current_thread_info();
    union irq_ctx *irqctx = this_cpu_read(hardirq_ctx);
    if (unlikely(curctx == irqctx || !irqctx))
        return false;

    irqctx->tinfo.task = curctx->tinfo.task;
    irqctx->tinfo.previous_esp = current_stack_pointer();

    // The arguments go onto the new stack; ebx keeps the old stack pointer
    // across the call (the callee preserves it).
    u32 *isp = (u32 *)(irqctx + 1);
    unsigned long a, d;
    asm volatile("xchgl %%ebx, %%esp\n\t"
                 "pushl %%edx\n\t"
                 "pushl %%eax\n\t"
                 "call *%%edi\n\t"
                 "movl %%ebx, %%esp"
                 : "=a"(a), "=d"(d), "+b"(isp)
                 : "0"(irq), "1"(desc), "D"(flow)
                 : "memory", "cc", "ecx");
    return true;
}

union irq_ctx *alloc_irq_stack(int cpu)
{
    // One memory node: the CPU's pages are anyone's.
    struct page *page = alloc_pages_node(0, GFP_KERNEL, THREAD_SIZE_ORDER);
    if (!page)
        return nullptr;
    union irq_ctx *ctx = (union irq_ctx *)page_address(page);
    memset(&ctx->tinfo, 0, sizeof(ctx->tinfo));
    ctx->tinfo.cpu = cpu;
    ctx->tinfo.addr_limit = KERNEL_DS;
    return ctx;
}

} // namespace

void irq_detail::set_test_flow(irq_flow_handler_t flow)
{
    irq_guard g;
    test_flow = flow;
}

extern "C" {

void irq_ctx_init(int cpu)
{
    if (per_cpu(hardirq_ctx, cpu))
        return;
    union irq_ctx *hard = alloc_irq_stack(cpu);
    union irq_ctx *soft = hard ? alloc_irq_stack(cpu) : nullptr;
    if (!soft) {
        // Interrupts then run on the interrupted thread's stack.
        if (hard)
            free_pages((unsigned long)hard, THREAD_SIZE_ORDER);
        printk(KERN_ERR "CPU %u: no memory for irqstacks\n", cpu);
        return;
    }
    per_cpu(hardirq_ctx, cpu) = hard;
    per_cpu(softirq_ctx, cpu) = soft;
    printk(KERN_DEBUG "CPU %u irqstacks, hard=%p soft=%p\n", cpu, hard, soft);
}

bool handle_irq(unsigned int irq, struct pt_regs *regs)
{
    struct irq_desc *desc;
    irq_flow_handler_t flow = irq_flow_of(irq, &desc);
    if (unlikely(!flow))
        return false;
    // From user or vm86 mode the thread's stack is nearly empty.
    if (user_mode_vm(regs) || !execute_on_irq_stack(flow, desc, irq))
        flow(irq, desc);
    return true;
}

}
