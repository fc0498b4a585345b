// FIXME(#11): the 8259 driver replaces this. The firmware leaves the
// controllers delivering at vectors 8-15, where the timer would arrive as a
// double fault; masking every line lets the kernel run with interrupts
// enabled until the interrupt controllers are set up.
#include <x86/io.h>

extern "C" void i8259_mask_all_stub(void)
{
    outb(0xff, 0xa1);
    outb(0xff, 0x21);
}
