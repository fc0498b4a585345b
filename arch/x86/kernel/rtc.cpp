// The CMOS clock: locked register access and the wall-clock read and write.
#include <x86/rtc.h>
#include <x86/x86_init.h>
#include <tovra/timekeeping.h>
#include <x86/rtc_seq.h>
#include <tovra/rtc_time.h>
#include <x86/io.h>
#include <x86/irqflags.h>
#include <tovra/atomic.h>
#include <tovra/bcd.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/platform_device.h>
#include <tovra/pnp.h>
#include <tovra/smp.h>
#include <acpi/acpi.h>
#include <acpi/actbl.h>

extern "C" {
DEFINE_SPINLOCK(rtc_lock);
EXPORT_SYMBOL(rtc_lock);
unsigned long cmos_lock;
}

namespace {

unsigned char fadt_century(void)
{
    struct cmos_fadt f;
    cmos_read_fadt(&f);
    return f.century;
}

} // namespace

extern "C" {

void cmos_read_fadt(struct cmos_fadt *f)
{
    *f = {};
    struct acpi_table_header *t;
    acpi_size size;
    if (acpi_disabled || acpi_get_table_with_size(ACPI_SIG_FADT, 0, &t, &size) != AE_OK)
        return;
    const auto *fadt = (const struct acpi_table_fadt *)t;
    auto has = [t](size_t end) { return t->length >= end; };
    if (has(__builtin_offsetof(struct acpi_table_fadt, century))) {
        f->day_alarm = fadt->day_alarm;
        f->month_alarm = fadt->month_alarm;
    }
    // The century register is trusted from revision 3 on.
    if (t->revision >= 3 && has(__builtin_offsetof(struct acpi_table_fadt, century) + 1))
        f->century = fadt->century;
    if (t->revision >= 2 && has(__builtin_offsetof(struct acpi_table_fadt, boot_flags) + 2))
        f->no_cmos_rtc = fadt->boot_flags & ACPI_FADT_NO_CMOS_RTC;
    if (has(__builtin_offsetof(struct acpi_table_fadt, flags) + 4))
        f->s4_rtc_wake = fadt->flags & ACPI_FADT_S4_RTC_WAKE;
    early_acpi_os_unmap_memory(t, size);
}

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
    rtc_seq::cmos_ports ports;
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
    struct rtc_time check;
    rtc_time_to_tm(nowtime, &check);
    if (rtc_valid_tm(&check)) {
        pr_err("%s: Invalid RTC value: write of %lx to RTC failed\n", __func__, nowtime);
        return -EINVAL;
    }
    rtc_seq::cmos_tm tm;
    rtc_seq::seconds_to_tm(nowtime, &tm);
    if (tm.year - 1900 > rtc_seq::last_year) {
        pr_err("%s: RTC write failed with error %d\n", __func__, -EINVAL);
        return -EINVAL;
    }
    rtc_seq::cmos_ports ports;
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

static struct resource rtc_resources[] = {
    { .start = RTC_PORT(0), .end = RTC_PORT(1), .flags = IORESOURCE_IO },
    { .start = RTC_IRQ, .end = RTC_IRQ, .flags = IORESOURCE_IRQ },
};

struct platform_device rtc_device = {
    .name = "rtc_cmos",
    .id = -1,
    .num_resources = ARRAY_SIZE(rtc_resources),
    .resource = rtc_resources,
};

// The firmware's plug-and-play description of the clock, when there is
// one, brings its own device.
static __init int add_rtc_cmos(void)
{
    static const char *const ids[] = {"PNP0b00", "PNP0b01", "PNP0b02"};
    struct pnp_dev *dev;
    pnp_for_each_dev(dev) {
        for (const char *id : ids)
            if (compare_pnp_id(dev->id, id))
                return 0;
    }
    struct cmos_fadt f;
    cmos_read_fadt(&f);
    if (f.no_cmos_rtc) {
        pr_info("ACPI: not registering RTC platform device\n");
        return -ENODEV;
    }
    int err = platform_device_register(&rtc_device);
    if (err)
        return err;
    dev_info(&rtc_device.dev, "registered platform RTC device (no PNP device found)\n");
    return 0;
}
device_initcall(add_rtc_cmos);

} // extern "C"
