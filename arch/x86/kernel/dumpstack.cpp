// FIXME(#10): placeholder until the oops report lands.
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/sched.h>
#include <tovra/preempt.h>
#include <tovra/notifier.h>
#include <tovra/signal.h>
#include <x86/kdebug.h>
#include <x86/traps.h>
#include <x86/irqflags.h>

extern "C" unsigned long oops_begin(void)
{
    unsigned long flags;
    local_irq_save(flags);
    return flags;
}

extern "C" int __die(const char *str, struct pt_regs *regs, long err)
{
    printk(KERN_DEFAULT "%s: %04lx\n", str, err & 0xffff);
    return notify_die(DIE_OOPS, str, regs, err, current->thread.trap_nr, SIGSEGV) == NOTIFY_STOP;
}

extern "C" void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
    (void)regs;
    add_taint(7, LOCKDEP_NOW_UNRELIABLE);
    local_irq_restore(flags);
    if (!signr)
        return;
    if (in_interrupt())
        panic("Fatal exception in interrupt");
    do_exit(signr);
}

extern "C" void die(const char *str, struct pt_regs *regs, long err)
{
    unsigned long flags = oops_begin();
    int sig = SIGSEGV;
    if (__die(str, regs, err))
        sig = 0;
    oops_end(flags, regs, sig);
}

extern "C" int oops_may_print(void)
{
    return 1;
}

extern "C" void printk_address(unsigned long address)
{
    printk(" [<%08lx>] %pS\n", address, (void *)address);
}

extern "C" void show_regs(struct pt_regs *regs)
{
    (void)regs;
}
