// FIXME(#10): placeholder until interrupt entry lands.
#include <tovra/init.h>
#include <x86/hw_irq.h>

extern "C" void __init init_IRQ(void)
{
}
