#pragma once
// The PC's side of kexec: the registers saved at a crash.
#include <tovra/types.h>
#include <tovra/string.h>
#include <x86/ptrace.h>

// The registers a crash note records: those of the trapped context when
// there is one, else this point's own.
static inline void crash_setup_regs(struct pt_regs *newregs, const struct pt_regs *oldregs)
{
    if (oldregs) {
        memcpy(newregs, oldregs, sizeof(*newregs));
        return;
    }
    asm volatile("movl %%ebx,%0" : "=m"(newregs->bx));
    asm volatile("movl %%ecx,%0" : "=m"(newregs->cx));
    asm volatile("movl %%edx,%0" : "=m"(newregs->dx));
    asm volatile("movl %%esi,%0" : "=m"(newregs->si));
    asm volatile("movl %%edi,%0" : "=m"(newregs->di));
    asm volatile("movl %%ebp,%0" : "=m"(newregs->bp));
    asm volatile("movl %%eax,%0" : "=m"(newregs->ax));
    asm volatile("movl %%esp,%0" : "=m"(newregs->sp));
    asm volatile("movl %%ss, %%eax; movl %%eax,%0" : "=m"(newregs->ss) : : "eax");
    asm volatile("movl %%cs, %%eax; movl %%eax,%0" : "=m"(newregs->cs) : : "eax");
    asm volatile("movl %%ds, %%eax; movl %%eax,%0" : "=m"(newregs->ds) : : "eax");
    asm volatile("movl %%es, %%eax; movl %%eax,%0" : "=m"(newregs->es) : : "eax");
    asm volatile("movl %%fs, %%eax; movl %%eax,%0" : "=m"(newregs->fs) : : "eax");
    asm volatile("pushfl; popl %0" : "=m"(newregs->flags));
    newregs->gs = 0;
    newregs->orig_ax = 0;
    unsigned long ip;
    asm volatile("call 1f\n1: popl %0" : "=r"(ip));
    newregs->ip = ip;
}
