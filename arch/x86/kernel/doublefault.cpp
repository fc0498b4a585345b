// FIXME(#10): placeholder until the double-fault task lands.
#include <x86/traps.h>

extern "C" void doublefault_fn(void)
{
    for (;;)
        asm volatile("cli; hlt");
}
