// FIXME(#10): placeholder until NMI dispatch lands.
#include <x86/traps.h>

extern "C" void do_nmi(struct pt_regs *regs, long error_code)
{
    (void)regs;
    (void)error_code;
}
