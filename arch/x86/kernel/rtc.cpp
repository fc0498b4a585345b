// The CMOS clock: locked register access and the wall-clock read and write.
#include <x86/rtc.h>
#include <x86/x86_init.h>
#include <tovra/timekeeping.h>
#include "rtc_seq.h"
#include <x86/io.h>
#include <x86/irqflags.h>
#include <tovra/atomic.h>
#include <tovra/bcd.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <acpi/acpi.h>
#include <acpi/actbl.h>

extern "C" {
DEFINE_SPINLOCK(rtc_lock);
EXPORT_SYMBOL(rtc_lock);
unsigned long cmos_lock;
}

namespace {

// The locked port accessors, for the register sequences.
struct cmos_ports {
    unsigned char read(unsigned char addr) { return rtc_cmos_read(addr); }
    void write(unsigned char val, unsigned char addr) { rtc_cmos_write(val, addr); }
};

// The FADT's century register index, 0 when there is none (revision 3 on).
unsigned char fadt_century(void)
{
    struct acpi_table_header *t;
    acpi_size size;
    if (acpi_disabled || acpi_get_table_with_size(ACPI_SIG_FADT, 0, &t, &size) != AE_OK)
        return 0;
    unsigned char century = 0;
    if (t->revision >= 3 && t->length > __builtin_offsetof(struct acpi_table_fadt, century))
        century = ((const struct acpi_table_fadt *)t)->century;
    early_acpi_os_unmap_memory(t, size);
    return century;
}

} // namespace

extern "C" {

unsigned char rtc_cmos_read(unsigned char addr)
{
    irq_guard irqs;
    lock_cmos(addr);
    outb(addr, RTC_PORT(0));
    unsigned char val = inb(RTC_PORT(1));
    unlock_cmos();
    return val;
}
EXPORT_SYMBOL(rtc_cmos_read);

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
    irq_guard irqs;
    lock_cmos(addr);
    outb(addr, RTC_PORT(0));
    outb(val, RTC_PORT(1));
    unlock_cmos();
}
EXPORT_SYMBOL(rtc_cmos_write);

unsigned long mach_get_cmos_time(void)
{
    const unsigned char century_reg = fadt_century();
    cmos_ports ports;
    rtc_seq::raw_time raw;
    {
        spin_guard g(&rtc_lock);
        raw = rtc_seq::read_raw_locked(ports, century_reg);
    }
    WARN_ONCE(raw.reg_b & RTC_DM_BINARY, "CMOS clock in binary mode\n");
    return rtc_seq::decode(raw);
}

int mach_set_rtc_mmss(unsigned long nowtime)
{
    rtc_seq::cmos_tm tm;
    rtc_seq::seconds_to_tm(nowtime, &tm);
    if (tm.year - 1900 > rtc_seq::last_year) {
        pr_err("%s: RTC write failed with error %d\n", __func__, -EINVAL);
        return -EINVAL;
    }
    cmos_ports ports;
    spin_guard g(&rtc_lock);
    rtc_seq::write_locked(ports, tm);
    return 0;
}

// The time core's persistent clock: whole seconds, through the platform's
// wall-clock hooks.
void read_persistent_clock(struct timespec *ts)
{
    ts->tv_sec = (time_t)x86_platform.get_wallclock();
    ts->tv_nsec = 0;
}

int update_persistent_clock(struct timespec now)
{
    return x86_platform.set_wallclock((unsigned long)now.tv_sec);
}

} // extern "C"
