// The two ISA DMA controllers after system sleep: the firmware may have
// left them programmed, so every channel is cleared and the cascade
// channel that links them is unmasked again.
#include <x86/early_quirks.h>
#include <x86/io.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/syscore_ops.h>

extern "C" {

// One CPU, interrupts off (the system-core resume).
void i8237A_resume(void)
{
    static const u8 page_port[8] = {0x87, 0x83, 0x81, 0x82, 0, 0x8b, 0x89, 0x8a};
    unsigned long flags = claim_dma_lock();
    outb(0, 0x0d);  // master clear of the first controller
    outb(0, 0xda);  // and of the second
    for (unsigned int ch = 0; ch < 8; ch++) {
        const u16 addr = ch < 4 ? (u16)(2 * ch) : (u16)(0xc0 + 4 * (ch - 4));
        const u16 count = ch < 4 ? (u16)(2 * ch + 1) : (u16)(0xc2 + 4 * (ch - 4));
        // The cascade channel has no page register.
        if (ch != 4)
            outb(0, page_port[ch]);
        // The master clear reset the flip-flops: low byte, then high.
        outb(0, addr);
        outb(0, addr);
        outb(0, count);
        outb(0, count);
    }
    outb(0, 0xd4);  // unmask channel 4, the cascade
    release_dma_lock(flags);
}

struct syscore_ops i8237_syscore_ops = {
    .node = {nullptr, nullptr},
    .suspend = nullptr,
    .resume = i8237A_resume,
    .shutdown = nullptr,
};

int __init i8237A_init_ops(void)
{
    register_syscore_ops(&i8237_syscore_ops);
    return 0;
}

}  // extern "C"

device_initcall(i8237A_init_ops);
