// FIXME(#10): placeholder until the oops report lands.
#include <tovra/kernel.h>
#include <x86/kdebug.h>

extern "C" void die(const char *str, struct pt_regs *regs, long err)
{
    (void)regs;
    panic("%s: %04lx", str, err & 0xffff);
}

extern "C" void show_regs(struct pt_regs *regs)
{
    (void)regs;
}
