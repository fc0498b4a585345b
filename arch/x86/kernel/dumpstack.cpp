// Oops reports and the stack walker shared by oops reports, stack dumps and
// saved stack traces.
#include <tovra/watchdog.h>
#include <tovra/kexec.h>
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/init.h>
#include <tovra/console.h>
#include <tovra/spinlock.h>
#include <tovra/notifier.h>
#include <tovra/export.h>
#include <tovra/kallsyms.h>
#include <tovra/signal.h>
#include <x86/kdebug.h>
#include <x86/stacktrace.h>
#include <x86/irqflags.h>
#include <x86/extable.h>
#include <x86/page.h>
#include "dumpstack.h"

extern "C" {
// Stack words printed by show_stack_log_lvl ("kstack=").
int kstack_depth_to_print = 3 * STACKSLOTS_PER_LINE;
// Code bytes printed around the faulting instruction ("code_bytes=").
unsigned int code_bytes = 64;
arch_spinlock_t die_lock = __ARCH_SPIN_LOCK_UNLOCKED;
int die_owner = -1;
unsigned int die_nest_count;
int die_counter;
}

extern "C" {

void printk_address(unsigned long address)
{
    printk(" [<%p>] %pS\n", (void *)address, (void *)address);
}

// A word pointer inside the thread's stack area, or within the THREAD_SIZE
// bytes below `end` when the walk is on another stack.
static bool valid_stack_ptr(struct thread_info *tinfo, void *p, unsigned int size, void *end)
{
    char *t = (char *)tinfo;
    if (end)
        return p < end && (char *)p >= (char *)end - THREAD_SIZE;
    return (char *)p > t && (char *)p < t + THREAD_SIZE - size;
}

unsigned long print_context_stack(struct thread_info *tinfo, unsigned long *stack,
                                  unsigned long bp, const struct stacktrace_ops *ops,
                                  void *data, unsigned long *end, int *graph)
{
    (void)graph;
    while (valid_stack_ptr(tinfo, stack, sizeof(*stack), end)) {
        unsigned long addr = *stack;
        if (__kernel_text_address(addr)) {
            // A return address right above a saved frame pointer is part of
            // the frame chain; anything else may be a stale value.
            if ((unsigned long)stack == bp + sizeof(long)) {
                ops->address(data, addr, 1);
                bp = (unsigned long)((struct stack_frame *)bp)->next_frame;
            } else {
                ops->address(data, addr, 0);
            }
        }
        stack++;
    }
    return bp;
}
EXPORT_SYMBOL_GPL(print_context_stack);

unsigned long print_context_stack_bp(struct thread_info *tinfo, unsigned long *stack,
                                     unsigned long bp, const struct stacktrace_ops *ops,
                                     void *data, unsigned long *end, int *graph)
{
    (void)stack;
    (void)graph;
    struct stack_frame *frame = (struct stack_frame *)bp;
    unsigned long *ret_addr = &frame->return_address;

    while (valid_stack_ptr(tinfo, ret_addr, sizeof(*ret_addr), end)) {
        unsigned long addr = *ret_addr;
        if (!__kernel_text_address(addr))
            break;
        ops->address(data, addr, 1);
        frame = frame->next_frame;
        ret_addr = &frame->return_address;
    }
    return (unsigned long)frame;
}
EXPORT_SYMBOL_GPL(print_context_stack_bp);

static int print_trace_stack(void *data, const char *name)
{
    printk("%s <%s> ", (const char *)data, name);
    return 0;
}

static int print_trace_address(void *data, unsigned long addr, int reliable)
{
    touch_nmi_watchdog();
    printk("%s [<%p>] %s%pB\n", (const char *)data, (void *)addr, reliable ? "" : "? ",
           (void *)addr);
    return 0;
}

extern const struct stacktrace_ops print_trace_ops = {
    .address = print_trace_address,
    .stack = print_trace_stack,
    .walk_stack = print_context_stack,
};

void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
                        unsigned long bp, const char *log_lvl)
{
    printk("%sCall Trace:\n", log_lvl);
    dump_trace(task, regs, stack, bp, &print_trace_ops, (void *)log_lvl);
}

void show_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
                unsigned long bp)
{
    show_trace_log_lvl(task, regs, stack, bp, "");
}

void show_stack(struct task_struct *task, unsigned long *sp)
{
    unsigned long bp = 0;
    unsigned long stack;

    // The current stack, from this frame on.
    if (!sp && (!task || task == current)) {
        sp = &stack;
        bp = stack_frame_pointer();
    }
    show_stack_log_lvl(task, nullptr, sp, bp, "");
}

// --- The oops report ----------------------------------------------------------

unsigned long oops_begin(void)
{
    unsigned long flags;

    oops_enter();
    local_irq_save(flags);
    int cpu = raw_smp_processor_id();
    // A nested oops on the owning CPU goes on: waiting would never end.
    if (!arch_spin_trylock(&die_lock) && cpu != READ_ONCE(die_owner))
        arch_spin_lock(&die_lock);
    die_nest_count++;
    die_owner = cpu;
    console_verbose();
    bust_spinlocks(1);
    return flags;
}

// The report of this CPU's outer, interrupted oopses ends with the task:
// their oops_end never runs, so give up their lock and console state here.
static void oops_abandon_outer_reports(void)
{
    if (!die_nest_count)
        return;
    while (die_nest_count) {
        die_nest_count--;
        bust_spinlocks(0);
    }
    die_owner = -1;
    arch_spin_unlock(&die_lock);
}

void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
    // A crash kernel, if loaded, takes over from a context that cannot go on.
    if (regs && kexec_should_crash(current))
        crash_kexec(regs);
    bust_spinlocks(0);
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    // A nested oops that ends returns into the outer one, which still owns
    // the lock: this CPU stays its owner, or the outer report's next fault
    // would wait for the lock held below it.
    die_nest_count--;
    if (!die_nest_count) {
        die_owner = -1;
        arch_spin_unlock(&die_lock);
    }
    local_irq_restore(flags);
    oops_exit();

    if (!signr)
        return;
    if (in_interrupt())
        panic("Fatal exception in interrupt");
    if (panic_on_oops)
        panic("Fatal exception");

    local_irq_disable();
    oops_abandon_outer_reports();
    oops_release_console();
    // The task may have died inside an atomic section; its end must not
    // look like scheduling while atomic.
    if (in_atomic()) {
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", current->comm,
               current->pid, preempt_count());
        preempt_count_set(PREEMPT_ENABLED);
    }
    local_irq_enable();
    do_exit(signr);
}

int __die(const char *str, struct pt_regs *regs, long err)
{
    // One printk per line, so that other CPUs' output cannot split it.
    printk(KERN_DEFAULT "%s: %04lx [#%d] PREEMPT SMP \n", str, err & 0xffff, ++die_counter);
    if (notify_die(DIE_OOPS, str, regs, err, (int)current->thread.trap_nr, SIGSEGV) ==
        NOTIFY_STOP)
        return 1;

    print_modules();
    show_regs(regs);

    unsigned long sp;
    unsigned short ss;
    dumpstack_detail::trap_stack(regs, &sp, &ss);
    char sym[KSYM_SYMBOL_LEN];
    sprint_symbol(sym, regs->ip);
    printk(KERN_EMERG "EIP: [<%08lx>] %s SS:ESP %04x:%08lx\n", regs->ip, sym, ss, sp);
    return 0;
}

// A kernel-mode trap at a warning's ud2 reports it and resumes after the
// instruction; anything else is an oops that kills the current task (or
// panics where that is the rule).
void die(const char *str, struct pt_regs *regs, long err)
{
    if (!user_mode_vm(regs) && is_valid_bugaddr(regs->ip)) {
        const struct bug_entry *bug = find_bug(regs->ip);
        if (bug && (bug->flags & BUGFLAG_WARNING)) {
            report_bug(regs->ip, regs);
            regs->ip += 2;
            return;
        }
    }

    unsigned long flags = oops_begin();
    int sig = SIGSEGV;

    if (!user_mode_vm(regs))
        report_bug(regs->ip, regs);
    if (__die(str, regs, err))
        sig = 0;
    oops_end(flags, regs, sig);
}

// --- Options and the panic notifier -------------------------------------------

static int __init kstack_setup(char *s)
{
    if (!s)
        return -EINVAL;
    int depth;
    if (kstrtoint(s, 0, &depth) || depth < 0)
        return -EINVAL;
    kstack_depth_to_print = depth;
    return 0;
}
early_param("kstack", kstack_setup);

static int __init code_bytes_setup(char *s)
{
    unsigned long val;
    if (!s || kstrtoul(s, 10, &val))
        return 0;
    code_bytes = (unsigned int)min(val, 8192UL);
    return 1;
}
__setup("code_bytes=", code_bytes_setup);

extern char _text[];

static int dump_kernel_offset(struct notifier_block *, unsigned long, void *)
{
    printk(KERN_EMERG "Kernel Offset: 0x%lx from 0x%lx (relocation range: 0x%lx-0x%lx)\n", 0UL,
           (unsigned long)_text, (unsigned long)PAGE_OFFSET, (unsigned long)high_memory + 0x7fffff);
    return 0;
}

static struct notifier_block kernel_offset_notifier = {
    .notifier_call = dump_kernel_offset,
    .next = nullptr,
    .priority = 0,
};

static int __init register_kernel_offset_dumper(void)
{
    atomic_notifier_chain_register(&panic_notifier_list, &kernel_offset_notifier);
    return 0;
}
early_initcall(register_kernel_offset_dumper);

} // extern "C"
