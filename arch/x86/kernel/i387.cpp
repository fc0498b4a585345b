// FIXME(#10): placeholder until FPU state handling lands.
#include <x86/traps.h>

extern "C" void math_state_restore(void)
{
}
