// The boot flag in CMOS RAM: tells the firmware that the previous start
// completed under a plug-and-play system, so it may skip its diagnostics.
#include <x86/acpi.h>
#include <x86/bootflag.h>
#include <x86/rtc.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>

#define SBF_RESERVED    0x78
#define SBF_PNPOS       0x01
#define SBF_BOOTING     0x02
#define SBF_DIAG        0x04
#define SBF_PARITY      0x80

extern "C" {

static bool parity(u8 v)
{
    return __builtin_parity(v);
}

bool sbf_value_valid(u8 v)
{
    return !(v & SBF_RESERVED) && parity(v);
}

u8 sbf_read(int port)
{
    spin_guard g(&rtc_lock);
    return CMOS_READ(port);
}

void sbf_write(int port, u8 v)
{
    v &= ~SBF_PARITY;
    if (!parity(v))
        v |= SBF_PARITY;
    printk(KERN_INFO "Simple Boot Flag at 0x%x set to 0x%x\n", port, v);
    spin_guard g(&rtc_lock);
    CMOS_WRITE(v, port);
}

// The firmware's index must name a byte of CMOS RAM proper: the first 14
// are the clock's own registers, and an index of 0x80 or more sets the
// index port's NMI mask bit and leaves it set.
static bool sbf_port_valid(int port)
{
    return port >= 0x0E && port <= 0x7F;
}

void sbf_update(int port)
{
    if (!sbf_port_valid(port)) {
        printk(KERN_WARNING "Simple Boot Flag index 0x%x is not a byte of CMOS RAM, left alone\n", port);
        return;
    }
    u8 v = sbf_read(port);
    if (!sbf_value_valid(v))
        printk(KERN_WARNING "Simple Boot Flag value 0x%x read from CMOS RAM was invalid\n", v);
    v &= ~(SBF_RESERVED | SBF_BOOTING | SBF_DIAG);
    v |= SBF_PNPOS;
    sbf_write(port, v);
}

static int __init sbf_init(void)
{
    if (sbf_port == -1)
        return 0;
    sbf_update(sbf_port);
    return 0;
}
device_initcall(sbf_init);

} // extern "C"
