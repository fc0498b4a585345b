// FIXME(#10): placeholder until code patching lands.
#include <x86/traps.h>

extern "C" int poke_int3_handler(struct pt_regs *regs)
{
    (void)regs;
    return 0;
}
