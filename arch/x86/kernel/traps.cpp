// FIXME(#10): placeholder until the trap table lands.
#include <tovra/init.h>
#include <x86/traps.h>
#include <x86/i387.h>

extern "C" void __init early_trap_init(void)
{
}

extern "C" void __init trap_init(void)
{
    // cpu_init's FPU set-up of the boot CPU.
    fpu_init();
}
