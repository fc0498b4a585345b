// The 32-bit stack walk (thread stack, then the interrupted stack behind an
// interrupt stack) and the register report.
#include <tovra/watchdog.h>
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/kallsyms.h>
#include <tovra/export.h>
#include <x86/kdebug.h>
#include <x86/stacktrace.h>
#include <x86/processor.h>
#include <x86/page.h>
#include <x86/debugreg.h>
#include <x86/nofault.h>
#include "dumpstack.h"


namespace {

// The frame pointer to start a walk from: the frame's, the sleeping task's
// saved one (the switch pushes it last), or the caller's.
unsigned long start_frame(struct task_struct *task, struct pt_regs *regs, unsigned long own_bp)
{
    if (regs)
        return regs->bp;
    if (task == current)
        return own_bp;
    return *(unsigned long *)task->thread.sp;
}

// The word after the last one of the stack area.
bool kstack_end(void *addr)
{
    return !(((unsigned long)addr + sizeof(void *) - 1) & (THREAD_SIZE - sizeof(void *)));
}

constexpr unsigned long DR7_IDLE = 0x400;

} // namespace

extern "C" {

void dump_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
                unsigned long bp, const struct stacktrace_ops *ops, void *data)
{
    int graph = 0;
    unsigned long dummy;

    if (!task)
        task = current;
    if (!stack) {
        stack = &dummy;
        if (task != current)
            stack = (unsigned long *)task->thread.sp;
    }
    if (!bp)
        bp = start_frame(task, regs, (unsigned long)__builtin_frame_address(0));

    for (;;) {
        struct thread_info *context =
            (struct thread_info *)((unsigned long)stack & ~(unsigned long)(THREAD_SIZE - 1));
        bp = ops->walk_stack(context, stack, bp, ops, data, nullptr, &graph);
        // An interrupt stack remembers the stack it interrupted.
        stack = (unsigned long *)context->previous_esp;
        if (!stack)
            break;
        if (ops->stack(data, "IRQ") < 0)
            break;
        touch_nmi_watchdog();
    }
}
EXPORT_SYMBOL(dump_trace);

void show_stack_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *sp,
                        unsigned long bp, const char *log_lvl)
{
    if (!sp) {
        if (task && task != current)
            sp = (unsigned long *)task->thread.sp;
        else
            sp = (unsigned long *)&sp;
    }

    // One printk per line, so that other CPUs' output cannot split it.
    unsigned long *stack = sp;
    char line[STACKSLOTS_PER_LINE * 9 + 1];
    size_t len = 0;
    for (int i = 0; i < kstack_depth_to_print; i++) {
        if (kstack_end(stack))
            break;
        if (i && (i % STACKSLOTS_PER_LINE) == 0) {
            printk("%s\n", line);
            len = 0;
        }
        len += scnprintf(line + len, sizeof(line) - len, " %08lx", *stack++);
    }
    printk("%s\n", len ? line : "");
    show_trace_log_lvl(task, regs, sp, bp, log_lvl);
}

void __show_regs(struct pt_regs *regs, int all)
{
    unsigned long sp;
    unsigned short ss, gs;

    asm("movw %%gs, %0" : "=r"(gs));
    dumpstack_detail::trap_stack(regs, &sp, &ss);

    printk(KERN_DEFAULT "EIP: %04x:[<%08lx>] EFLAGS: %08lx CPU: %d\n", (u16)regs->cs, regs->ip,
           regs->flags, raw_smp_processor_id());
    printk(KERN_DEFAULT "EIP is at %pS\n", (void *)regs->ip);
    printk(KERN_DEFAULT "EAX: %08lx EBX: %08lx ECX: %08lx EDX: %08lx\n", regs->ax, regs->bx,
           regs->cx, regs->dx);
    printk(KERN_DEFAULT "ESI: %08lx EDI: %08lx EBP: %08lx ESP: %08lx\n", regs->si, regs->di,
           regs->bp, sp);
    printk(KERN_DEFAULT " DS: %04x ES: %04x FS: %04x GS: %04x SS: %04x\n", (u16)regs->ds,
           (u16)regs->es, (u16)regs->fs, gs, ss);

    if (!all)
        return;

    printk(KERN_DEFAULT "CR0: %08lx CR2: %08lx CR3: %08lx CR4: %08lx\n", read_cr0(), read_cr2(),
           read_cr3(), read_cr4());

    unsigned long d0, d1, d2, d3, d6, d7;
    get_debugreg(d0, 0);
    get_debugreg(d1, 1);
    get_debugreg(d2, 2);
    get_debugreg(d3, 3);
    get_debugreg(d6, 6);
    get_debugreg(d7, 7);
    // Only debug registers that differ from their idle values are news.
    if (!d0 && !d1 && !d2 && !d3 && d6 == DR6_RESERVED && d7 == DR7_IDLE)
        return;
    printk(KERN_DEFAULT "DR0: %08lx DR1: %08lx DR2: %08lx DR3: %08lx\n", d0, d1, d2, d3);
    printk(KERN_DEFAULT "DR6: %08lx DR7: %08lx\n", d6, d7);
}

void show_regs(struct pt_regs *regs)
{
    bool kernel = !user_mode_vm(regs);

    show_regs_print_info(KERN_EMERG);
    __show_regs(regs, kernel);
    if (kernel) {
        unsigned int code_prologue = code_bytes * 43 / 64;
        unsigned int code_len = code_bytes;
        u8 c;

        printk(KERN_EMERG "Stack:\n");
        show_stack_log_lvl(nullptr, regs, &regs->sp, 0, KERN_EMERG);

        // The line is built first, so that other CPUs' output cannot split
        // it; only a "code_bytes=" beyond the buffer goes out in parts.
        static constexpr char bad[] = " Bad EIP value.";
        char line[5 + 64 * 5 + sizeof(bad)];
        size_t len = scnprintf(line, sizeof(line), "Code:");
        bool first = true;
        unsigned long ip = regs->ip - code_prologue;
        if (ip < PAGE_OFFSET || !read_byte_nofault(ip, &c)) {
            // The bytes before the fault are out of reach: start at it.
            ip = regs->ip;
            code_len = code_len - code_prologue + 1;
        }
        for (unsigned int i = 0; i < code_len; i++, ip++) {
            if (ip < PAGE_OFFSET || !read_byte_nofault(ip, &c)) {
                len += scnprintf(line + len, sizeof(line) - len, "%s", bad);
                break;
            }
            if (len + 5 >= sizeof(line) - sizeof(bad)) {
                if (first)
                    printk(KERN_EMERG "%s", line);
                else
                    printk(KERN_CONT "%s", line);
                first = false;
                len = 0;
            }
            if (ip == regs->ip)
                len += scnprintf(line + len, sizeof(line) - len, " <%02x>", c);
            else
                len += scnprintf(line + len, sizeof(line) - len, " %02x", c);
        }
        if (first)
            printk(KERN_EMERG "%s\n", line);
        else
            printk(KERN_CONT "%s\n", line);
        return;
    }
    printk(KERN_CONT "\n");
}

int is_valid_bugaddr(unsigned long ip)
{
    u8 b0, b1;
    if (ip < PAGE_OFFSET)
        return 0;
    if (!read_byte_nofault(ip, &b0) || !read_byte_nofault(ip + 1, &b1))
        return 0;
    return b0 == 0x0f && b1 == 0x0b;
}

} // extern "C"
