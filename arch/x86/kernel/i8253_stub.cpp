// FIXME(#12): the calibrated delay loop replaces this. Until then the
// busy-wait delays count PIT channel 2, which runs at its fixed rate
// whatever the processor's speed.
#include <tovra/delay.h>
#include <tovra/spinlock.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <x86/i8253.h>
#include <x86/io.h>
#include <x86/processor.h>

namespace {

// Port 0x61, system control port B: bit 0 gates channel 2, bit 1 drives
// the speaker from it.
constexpr u16 PORT_B = 0x61;
constexpr u8 PORT_B_GATE2 = 0x01;
constexpr u8 PORT_B_SPEAKER = 0x02;

// Channel 2 runs free as a rate generator over the whole 16-bit count
// once the first delay started it; nothing else uses it until the time
// core does.
bool ch2_running;

u16 pit_ch2_read(void)
{
    raw_spin_guard_irqsave g(&i8253_lock);
    if (unlikely(!ch2_running)) {
        outb((inb(PORT_B) & ~PORT_B_SPEAKER) | PORT_B_GATE2, PORT_B);
        outb(0xb4, PIT_MODE);       // channel 2, low then high byte, rate generator
        outb(0, PIT_CH2);           // count 0: a period of 65536
        outb(0, PIT_CH2);
        ch2_running = true;
    }
    outb(0x80, PIT_MODE);           // latch channel 2
    unsigned int lo = inb(PIT_CH2);
    return lo | inb(PIT_CH2) << 8;
}

// Counts channel 2 down for at least ticks ticks. Interrupts stay as the
// caller had them; a stall longer than a period (55 ms) only makes the
// wait longer.
void pit_wait(u64 ticks)
{
    u16 prev = pit_ch2_read();
    u64 done = 0;
    while (done < ticks) {
        // Port reads are slow under an emulator and hold up its timers:
        // a few microseconds apart is precise enough.
        for (int i = 0; i < 64; i++)
            cpu_relax();
        u16 now = pit_ch2_read();
        done += (u16)(prev - now);
        prev = now;
    }
}

// Channel-2 ticks for usecs microseconds, rounded up: 78197 / 65536 is
// just above the PIT's rate in MHz.
u64 usecs_to_pit_ticks(unsigned long usecs)
{
    return ((u64)usecs * 78197 + 65535) >> 16;
}

} // namespace

extern "C" {

void __udelay(unsigned long usecs)
{
    pit_wait(usecs_to_pit_ticks(usecs));
}
EXPORT_SYMBOL(__udelay);

void __const_udelay(unsigned long xloops)
{
    __udelay(xloops / 4295 + (xloops % 4295 != 0));
}
EXPORT_SYMBOL(__const_udelay);

void __ndelay(unsigned long nsecs)
{
    __udelay(nsecs / 1000 + (nsecs % 1000 != 0));
}
EXPORT_SYMBOL(__ndelay);

}
