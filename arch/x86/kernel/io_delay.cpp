// The pause between accesses to slow legacy ports, and the choice of how.
#include <x86/rtc.h>
#include <x86/io.h>
#include <tovra/delay.h>
#include <tovra/dmi.h>
#include <tovra/printk.h>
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

static int dmi_io_delay_0xed_port(const struct dmi_system_id *id)
{
    if (io_delay_type == 0) {
        pr_notice("%s: using 0xed I/O delay port\n", id->ident);
        io_delay_type = 1;
    }
    return 0;
}

#define QUANTA_BOARD(ident, board) \
    { dmi_io_delay_0xed_port, ident, \
      { DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, board) } }

// Boards whose port 0x80 is taken by something else.
static const struct dmi_system_id io_delay_0xed_port_dmi_table[] = {
    QUANTA_BOARD("Compaq Presario V6000", "30B7"),
    QUANTA_BOARD("HP Pavilion dv9000z", "30B9"),
    QUANTA_BOARD("HP Pavilion dv6000", "30B8"),
    QUANTA_BOARD("HP Pavilion tx1000", "30BF"),
    QUANTA_BOARD("Presario F700", "30D3"),
    {},
};

void io_delay_init(void)
{
    if (!io_delay_override)
        dmi_check_system(io_delay_0xed_port_dmi_table);
}
}
