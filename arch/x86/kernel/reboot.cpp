// The PC's restart without firmware help: the keyboard controller's reset
// line, then a triple fault.
// FIXME(#38): the ACPI, BIOS, EFI and 0xcf9 methods, "reboot=" and
// the orderly restart, halt and power-off.
#include <tovra/reboot.h>
#include <tovra/types.h>
#include <x86/io.h>
#include <x86/page.h>
#include <x86/irqflags.h>
#include <x86/desc.h>

namespace {

void udelay_io(unsigned us)
{
    // One port write to 0x80 takes about a microsecond on a PC.
    while (us--)
        io_delay();
}

// Waits until the controller's input buffer is empty, or gives up.
void kb_wait()
{
    for (int i = 0; i < 0x10000; i++) {
        if ((inb(0x64) & 0x02) == 0)
            break;
        udelay_io(2);
    }
}

} // namespace

extern "C" void machine_emergency_restart(void)
{
    local_irq_disable();
    // A cold restart: the firmware tests memory again.
    *(volatile u16 *)__va(0x472) = 0;
    for (;;) {
        for (int i = 0; i < 10; i++) {
            kb_wait();
            udelay_io(50);
            outb(0xfe, 0x64);               // pulse the reset line
            udelay_io(50);
        }
        // An empty interrupt table turns the next trap into a triple fault.
        const struct desc_ptr no_idt = { 0, 0 };
        load_idt(&no_idt);
        asm volatile("int3");
    }
}
