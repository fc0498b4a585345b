// The pause between accesses to slow legacy ports, and the choice of how.
#include <x86/rtc.h>
#include <x86/io.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/string.h>

extern "C" {
int io_delay_type;
int io_delay_override;

void native_io_delay(void)
{
    switch (io_delay_type) {
    case 1:
        asm volatile("outb %%al,$0xed" : : : "memory");
        break;
    case 2:
        udelay(2);
        break;
    case 3:
        break;
    default:
        asm volatile("outb %%al,$0x80" : : : "memory");
        break;
    }
}
EXPORT_SYMBOL(native_io_delay);

// The boot option "io_delay="; kept after start-up for its test.
int io_delay_param(char *s)
{
    static const char *const names[] = { "0x80", "0xed", "udelay", "none" };
    if (!s)
        return -EINVAL;
    for (int i = 0; i < 4; i++) {
        if (!strcmp(s, names[i])) {
            io_delay_type = i;
            io_delay_override = 1;
            return 0;
        }
    }
    return -EINVAL;
}
early_param("io_delay", io_delay_param);

void __init io_delay_init(void)
{
    // FIXME(#40): the boards that want port 0xed are matched by their
    // firmware identity once the identity tables are read.
    if (io_delay_override)
        return;
}
}
