#pragma once
// What the keyboard controller's driver and its PC platform glue share:
// registers, interrupts, quirk flags and the firmware's description.
#include <tovra/i8042.h>
#include <tovra/types.h>

extern "C" {

extern int i8042_data_reg;
extern int i8042_command_reg;
extern int i8042_kbd_irq;
extern int i8042_aux_irq;

extern bool i8042_nokbd, i8042_noaux, i8042_nomux, i8042_unlock, i8042_reset, i8042_direct,
    i8042_dumbkbd, i8042_noloop, i8042_notimeout, i8042_dritek, i8042_nopnp, i8042_debug;
extern bool i8042_bypass_aux_irq_test;
extern char i8042_kbd_firmware_id[128];
extern char i8042_aux_firmware_id[128];
extern unsigned long i8042_start_time;

extern const struct dev_pm_ops i8042_pm_ops;
int i8042_platform_init(void);
void i8042_platform_exit(void);
}

#define I8042_KBD_PHYS_DESC "isa0060/serio0"
#define I8042_AUX_PHYS_DESC "isa0060/serio1"
#define I8042_MUX_PHYS_DESC "isa0060/serio%d"

#define i8042_dbg(fmt, ...)                                                          \
    do {                                                                              \
        if (i8042_debug)                                                              \
            printk(KERN_DEBUG "i8042: [%d] " fmt, (int)(jiffies - i8042_start_time), \
                   ##__VA_ARGS__);                                                    \
    } while (0)
