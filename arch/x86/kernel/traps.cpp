// FIXME(#10): placeholder until the trap table lands.
#include <tovra/init.h>
#include <x86/traps.h>

extern "C" void __init early_trap_init(void)
{
}

extern "C" void __init trap_init(void)
{
}
