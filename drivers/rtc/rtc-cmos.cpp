// The PC's battery-backed clock (an MC146818 behind ports 0x70/0x71) as the
// RTC device "rtc_cmos": time, a one-shot alarm with its interrupt on IRQ 8
// (taken through the HPET's emulation while the HPET holds that line), the
// /proc lines, and the free battery-backed RAM as the sysfs file "nvram".
#include <tovra/rtc.h>
#include <tovra/bcd.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/ioport.h>
#include <tovra/mc146818rtc.h>
#include <tovra/module.h>
#include <tovra/platform_device.h>
#include <tovra/pnp.h>
#include <tovra/dmi.h>
#include <tovra/pm_wakeup.h>
#include <tovra/printk.h>
#include <tovra/seq_file.h>
#include <tovra/sysfs.h>
#include <x86/hpet.h>
#include <x86/io.h>
#include <x86/rtc.h>
#include <x86/rtc_seq.h>
#include <acpi/acpi.h>
#include <acpi/achware.h>

namespace {

// An alarm field the chip matches against any value.
constexpr unsigned char CMOS_DONT_CARE = 0xff;
// The enable bits in register B sit at the same positions as the matching flags in register C, so
// one mask serves for both.
constexpr unsigned char RTC_IRQ_BITS = RTC_PIE | RTC_AIE | RTC_UIE;
// The RAM after register D.
constexpr int NVRAM_OFFSET = RTC_REG_D + 1;

// Zero and negative numbers both mean that the clock has no interrupt line: cmos_pnp_probe passes
// -1, and a failed platform lookup gives an error code. The alarm functions then refuse to work.
bool is_valid_irq(int n)
{
    return n > 0;
}

} // namespace

extern "C" {

// State of the one clock a PC has. A single static instance is shared by probe, interrupt handler
// and sleep code, and the register numbers in it come from the firmware's tables.
struct cmos_rtc {
    struct rtc_device *rtc;
    // Also tells whether the clock is claimed: cmos_do_probe refuses a second device while it is
    // set.
    struct device *dev;
    int irq;
    struct resource *iomem;
    // Set as a pair or not at all; without them, sleep falls back on the interrupt line's own wake
    // setting.
    void (*wake_on)(struct device *dev);
    void (*wake_off)(struct device *dev);
    // Remembers that cmos_suspend armed a wake-up, so that cmos_resume disarms exactly what was
    // armed.
    u8 enabled_wake;
    // Register B as it was before sleep, or zero outside of sleep. While it is nonzero, the
    // interrupt handler judges events by it.
    u8 suspend_ctrl;
    // Register numbers of the day and month alarm, and below them the century; zero means the chip
    // has none. The month is used only together with the day.
    u8 day_alrm;
    u8 mon_alrm;
    u8 century;
};

struct cmos_rtc cmos_rtc;
// Has static storage because the device's platform_data keeps pointing at it after cmos_wake_setup
// returns.
struct cmos_rtc_board_info acpi_rtc_info;
u8 pnp_driver_registered;
u8 platform_driver_registered;
u8 alarm_disable_quirk;

// Register C read (and so cleared); reports what was both pending and
// enabled in `rtc_control`. rtc_lock held.
static void cmos_checkintr(struct cmos_rtc *cmos, unsigned char rtc_control)
{
    unsigned char rtc_intr = CMOS_READ(RTC_INTR_FLAGS);
    // The flags are cleared by the read above in either case. With the HPET active, events are
    // delivered through its emulation, so nothing is reported from here.
    if (is_hpet_enabled())
        return;
    // Flags are raised even for sources that are switched off, so only enabled ones are kept. The
    // interrupt flag together with at least one source makes a real event.
    rtc_intr &= (rtc_control & RTC_IRQ_BITS) | RTC_IRQF;
    if (rtc_intr & RTC_IRQMASK && rtc_intr & RTC_IRQF)
        rtc_update_irq(cmos->rtc, 1, rtc_intr);
}

// rtc_lock held.
static void cmos_irq_enable(struct cmos_rtc *cmos, unsigned char mask)
{
    unsigned char rtc_control = CMOS_READ(RTC_REG_B);
    // Old flags are cleared and judged by the old mask, so an alarm match from before the enabling
    // is not reported as new. The second check, with the new mask, picks up an event that came in
    // between.
    cmos_checkintr(cmos, rtc_control);
    rtc_control |= mask;
    CMOS_WRITE(rtc_control, RTC_REG_B);
    hpet_set_rtc_irq_bit(mask);
    cmos_checkintr(cmos, rtc_control);
}

// rtc_lock held.
static void cmos_irq_disable(struct cmos_rtc *cmos, unsigned char mask)
{
    unsigned char rtc_control = CMOS_READ(RTC_REG_B);
    // The source is switched off before the flags are read, so what remains pending for it is
    // cleared unreported, while an event of another enabled source still goes through.
    rtc_control &= (unsigned char)~mask;
    CMOS_WRITE(rtc_control, RTC_REG_B);
    hpet_mask_rtc_irq_bit(mask);
    cmos_checkintr(cmos, rtc_control);
}

static int cmos_read_time(struct device *dev, struct rtc_time *t)
{
    // An update takes at most 2 ms; reading through one gives torn values.
    if (rtc_cmos_read(RTC_REG_A) & RTC_UIP)
        for (int i = 0; i < 20; i++)
            mdelay(1);
    // The clock's one register sequence (read again whole when the seconds
    // changed under it).
    rtc_seq::raw_time raw;
    {
        // The lock covers the register sequence alone, not the wait of up to 20 ms above.
        rtc_seq::cmos_ports ports;
        spin_guard g(&rtc_lock);
        raw = rtc_seq::read_raw_locked(ports, 0);
    }
    t->tm_sec = bcd2bin(raw.sec);
    t->tm_min = bcd2bin(raw.min);
    t->tm_hour = bcd2bin(raw.hour);
    t->tm_mday = bcd2bin(raw.mday);
    // The chip counts months from 1, struct rtc_time from 0.
    t->tm_mon = bcd2bin(raw.mon) - 1;
    t->tm_year = bcd2bin(raw.year);
    // The chip's two digits stand for 1970 to 2069: 85 stays 85 and means 1985, while 24 becomes
    // 124 and means 2024.
    if (t->tm_year <= 69)
        t->tm_year += 100;
    return 0;
}

static int cmos_set_time(struct device *dev, struct rtc_time *t)
{
    // The cast turns a year before 1900 into a huge number, which the range check rejects.
    unsigned int yrs = (unsigned int)t->tm_year;
    if (yrs > 255)
        return -EINVAL;
    spin_guard g(&rtc_lock);
    // Two digits hold 1970..2069.
    if (yrs > 169)
        return -EINVAL;
    // The reverse of the reading side: 124 is stored as 24, and 169, the last year allowed, as 69.
    if (yrs >= 100)
        yrs -= 100;
    unsigned char sec = bin2bcd(t->tm_sec), min = bin2bcd(t->tm_min);
    unsigned char hrs = bin2bcd(t->tm_hour), day = bin2bcd(t->tm_mday);
    unsigned char mon = bin2bcd(t->tm_mon + 1), year = bin2bcd(yrs);
    unsigned char save_control = CMOS_READ(RTC_REG_B);
    // Updates are halted and the divider is held in reset while the fields are written, so the
    // clock cannot tick over a half-written date. Both registers get their saved values back at
    // the end, which keeps the interrupt enables and the periodic rate and lets the clock run
    // again.
    CMOS_WRITE(save_control | RTC_SET, RTC_REG_B);
    unsigned char save_freq_select = CMOS_READ(RTC_REG_A);
    CMOS_WRITE(save_freq_select | RTC_DIV_RESET2, RTC_REG_A);
    CMOS_WRITE(year, RTC_YEAR);
    CMOS_WRITE(mon, RTC_MONTH);
    CMOS_WRITE(day, RTC_DAY_OF_MONTH);
    CMOS_WRITE(hrs, RTC_HOURS);
    CMOS_WRITE(min, RTC_MINUTES);
    CMOS_WRITE(sec, RTC_SECONDS);
    CMOS_WRITE(save_control, RTC_REG_B);
    CMOS_WRITE(save_freq_select, RTC_REG_A);
    return 0;
}

// Decodes an alarm field, with the limit itself given in BCD: for seconds, 0x45 is below 0x60 and
// gives 45, while the match-any value 0xff gives -1, the mark for a missing field.
static int bcd_field(unsigned char v, unsigned char limit)
{
    return v < limit ? bcd2bin(v) : -1;
}

static int cmos_read_alarm(struct device *dev, struct rtc_wkalrm *t)
{
    struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
    // An alarm without an interrupt line could never be reported, so it is treated as not there.
    if (!is_valid_irq(cmos->irq))
        return -EIO;
    unsigned char sec, min, hour, mday = 0, mon = 0, control;
    bool has_day = false, has_mon = false;
    {
        spin_guard g(&rtc_lock);
        sec = CMOS_READ(RTC_SECONDS_ALARM);
        min = CMOS_READ(RTC_MINUTES_ALARM);
        hour = CMOS_READ(RTC_HOURS_ALARM);
        if (cmos->day_alrm) {
            has_day = true;
            // The top two bits are not part of the day. A match-any 0xff becomes 0x3f, which is
            // above the limit of 0x32 and so still reads as missing.
            mday = CMOS_READ(cmos->day_alrm) & 0x3f;
            if (cmos->mon_alrm) {
                has_mon = true;
                mon = CMOS_READ(cmos->mon_alrm);
            }
        }
        control = CMOS_READ(RTC_REG_B);
    }
    t->time.tm_sec = bcd_field(sec, 0x60);
    t->time.tm_min = bcd_field(min, 0x60);
    t->time.tm_hour = bcd_field(hour, 0x24);
    // A day of zero is an alarm register nobody has set and counts as missing, as does a missing
    // register.
    t->time.tm_mday = has_day && mday ? bcd_field(mday, 0x32) : -1;
    t->time.tm_mon = -1;
    if (has_mon && mon && mon <= 0x12)
        t->time.tm_mon = bcd2bin(mon) - 1;
    // The chip has no alarm year; __rtc_read_alarm supplies it from the clock.
    t->time.tm_year = -1;
    t->enabled = !!(control & RTC_AIE);
    t->pending = 0;
    return 0;
}

static int cmos_set_alarm(struct device *dev, struct rtc_wkalrm *t)
{
    struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
    if (!is_valid_irq(cmos->irq))
        return -EIO;
    // A field outside its range is written as match-any, so the chip compares the remaining fields
    // alone.
    unsigned char mon = (unsigned int)(t->time.tm_mon + 1) <= 12 && t->time.tm_mon >= 0
                            ? bin2bcd(t->time.tm_mon + 1) : CMOS_DONT_CARE;
    unsigned char mday = t->time.tm_mday >= 1 && t->time.tm_mday <= 31
                             ? bin2bcd(t->time.tm_mday) : CMOS_DONT_CARE;
    unsigned char hrs = (unsigned int)t->time.tm_hour < 24 ? bin2bcd(t->time.tm_hour)
                                                           : CMOS_DONT_CARE;
    unsigned char min = (unsigned int)t->time.tm_min < 60 ? bin2bcd(t->time.tm_min)
                                                          : CMOS_DONT_CARE;
    unsigned char sec = (unsigned int)t->time.tm_sec < 60 ? bin2bcd(t->time.tm_sec)
                                                          : CMOS_DONT_CARE;
    spin_guard g(&rtc_lock);
    // A pending interrupt of the old alarm is not taken for the new one.
    cmos_irq_disable(cmos, RTC_AIE);
    // Written with the alarm interrupt off, so a mix of old and new fields cannot raise an alarm.
    CMOS_WRITE(hrs, RTC_HOURS_ALARM);
    CMOS_WRITE(min, RTC_MINUTES_ALARM);
    CMOS_WRITE(sec, RTC_SECONDS_ALARM);
    // Without these registers the chip matches the time of day alone. An alarm set on Wednesday
    // for Friday 07:00 interrupts on Thursday too; rtc_timer_do_work then finds nothing due and
    // programs the same alarm again.
    if (cmos->day_alrm) {
        CMOS_WRITE(mday, cmos->day_alrm);
        if (cmos->mon_alrm)
            CMOS_WRITE(mon, cmos->mon_alrm);
    }
    // The HPET's emulation keeps its own copy of the alarm, in plain binary and not in BCD.
    hpet_set_alarm_time((unsigned char)t->time.tm_hour, (unsigned char)t->time.tm_min,
                        (unsigned char)t->time.tm_sec);
    // Switched on last, when all fields are in place.
    if (t->enabled)
        cmos_irq_enable(cmos, RTC_AIE);
    return 0;
}

static int cmos_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
    struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
    if (!is_valid_irq(cmos->irq))
        return -EINVAL;
    // On these machines the interrupt stays as cmos_set_alarm left it. Success is returned so that
    // rtc_alarm_irq_enable does not fail.
    if (alarm_disable_quirk)
        return 0;
    spin_guard g(&rtc_lock);
    if (enabled)
        cmos_irq_enable(cmos, RTC_AIE);
    else
        cmos_irq_disable(cmos, RTC_AIE);
    return 0;
}

static const char *yes_no(bool v)
{
    return v ? "yes" : "no";
}

static int cmos_procfs(struct device *dev, struct seq_file *seq)
{
    struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
    unsigned char rtc_control, valid;
    {
        // Both registers are copied under the lock and formatted after it is released, which keeps
        // the time with interrupts held up short.
        spin_guard g(&rtc_lock);
        rtc_control = CMOS_READ(RTC_REG_B);
        valid = CMOS_READ(RTC_VALID);
    }
    return seq_printf(seq,
                      "periodic_IRQ\t: %s\nupdate_IRQ\t: %s\nHPET_emulated\t: %s\n"
                      "BCD\t\t: %s\nDST_enable\t: %s\nperiodic_freq\t: %d\n"
                      "batt_status\t: %s\n",
                      yes_no(rtc_control & RTC_PIE), yes_no(rtc_control & RTC_UIE),
                      yes_no(is_hpet_enabled()), yes_no(!(rtc_control & RTC_DM_BINARY)),
                      yes_no(rtc_control & RTC_DST_EN), cmos->rtc->irq_freq,
                      (valid & RTC_VRT) ? "okay" : "dead");
}

// A const object has internal linkage in C++ unless declared extern. There is no set_mmss here, so
// rtc_set_mmss goes through read_time and set_time.
extern const struct rtc_class_ops cmos_rtc_ops = {
    .read_time = cmos_read_time,
    .set_time = cmos_set_time,
    .read_alarm = cmos_read_alarm,
    .set_alarm = cmos_set_alarm,
    .proc = cmos_procfs,
    .alarm_irq_enable = cmos_alarm_irq_enable,
};

// ---- nvram ----

// A byte of the RAM; registers from 128 on are bank 2. rtc_lock held.
static unsigned char cmos_ram_read(int addr)
{
    if (addr < 128)
        return CMOS_READ((unsigned char)addr);
    // The second bank has its own index and data ports. Selecting and reading are two steps, so
    // without rtc_lock another user could change the index in between.
    outb((unsigned char)addr, RTC_PORT(2));
    return inb(RTC_PORT(3));
}

static void cmos_ram_write(unsigned char val, int addr)
{
    if (addr < 128) {
        CMOS_WRITE(val, (unsigned char)addr);
        return;
    }
    outb((unsigned char)addr, RTC_PORT(2));
    outb(val, RTC_PORT(3));
}

static ssize_t cmos_nvram_read(struct file *filp, struct kobject *kobj, struct bin_attribute *attr,
                               char *buf, loff_t off, size_t count)
{
    if (off < 0)
        return -EINVAL;
    // Reading at or past the end is an ordinary end of file, whereas cmos_nvram_write answers the
    // same offset with an error.
    if (off >= (loff_t)attr->size)
        return 0;
    if (count > attr->size - (size_t)off)
        count = attr->size - (size_t)off;
    // The file begins after the clock's own registers: offset 0 is register 14.
    int addr = (int)off + NVRAM_OFFSET;
    spin_guard g(&rtc_lock);
    for (size_t i = 0; i < count; i++)
        buf[i] = (char)cmos_ram_read(addr + (int)i);
    return (ssize_t)count;
}

static ssize_t cmos_nvram_write(struct file *filp, struct kobject *kobj,
                                struct bin_attribute *attr, char *buf, loff_t off, size_t count)
{
    struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(kobj_to_dev(kobj));
    if (off < 0)
        return -EINVAL;
    if (off >= (loff_t)attr->size)
        return -EFBIG;
    // A write running over the end is shortened, and the returned count tells the caller how much
    // was taken.
    if (count > attr->size - (size_t)off)
        count = attr->size - (size_t)off;
    int addr = (int)off + NVRAM_OFFSET;
    spin_guard g(&rtc_lock);
    for (size_t i = 0; i < count; i++) {
        // Skipped bytes still count as written, so a writer copying the whole file does not get
        // stuck on them. An unset register number is 0 and matches nothing, as reg starts at 14.
        int reg = addr + (int)i;
        // The firmware's clock registers stay the clock's.
        if (reg == cmos->day_alrm || reg == cmos->mon_alrm || reg == cmos->century)
            continue;
        cmos_ram_write((unsigned char)buf[i], reg);
    }
    return (ssize_t)count;
}

// The size depends on the number of ports and is filled in by cmos_do_probe before the file is
// created.
static struct bin_attribute nvram = {
    .attr = { .name = "nvram", .mode = 0644 },
    .read = cmos_nvram_read,
    .write = cmos_nvram_write,
};

// ---- interrupt ----

static irqreturn_t cmos_interrupt(int irq, void *p)
{
    unsigned char irqstat;
    {
        spin_guard g(&rtc_lock);
        // Reading register C clears the flags and releases the interrupt line, so it is done on
        // every entry; without it the chip would raise no further interrupt.
        irqstat = CMOS_READ(RTC_INTR_FLAGS);
        unsigned char rtc_control = CMOS_READ(RTC_REG_B);
        // The HPET's emulation hands the flags over as the number.
        if (is_hpet_enabled())
            irqstat = (unsigned char)((unsigned long)irq & 0xF0);
        // During sleep cmos_suspend has switched sources off in register B, so the saved value
        // decides what counts as enabled.
        if (cmos_rtc.suspend_ctrl)
            rtc_control = cmos_rtc.suspend_ctrl;
        irqstat &= (rtc_control & RTC_IRQMASK) | RTC_IRQF;
        // The alarm is one-shot.
        if (irqstat & RTC_AIE) {
            // Taken out of the saved copy too; otherwise cmos_resume would switch the alarm that
            // has just fired back on.
            cmos_rtc.suspend_ctrl &= (u8)~RTC_AIE;
            rtc_control = CMOS_READ(RTC_REG_B) & (unsigned char)~RTC_AIE;
            CMOS_WRITE(rtc_control, RTC_REG_B);
            hpet_mask_rtc_irq_bit(RTC_AIE);
            (void)CMOS_READ(RTC_INTR_FLAGS);
        }
    }
    // Reported after rtc_lock is released. With no enabled source pending, the interrupt is not
    // the clock's and IRQ_NONE says so.
    if (irqstat & RTC_IRQF && irqstat & RTC_IRQMASK) {
        rtc_update_irq((struct rtc_device *)p, 1, irqstat);
        return IRQ_HANDLED;
    }
    return IRQ_NONE;
}

// While the HPET holds the line, its handler is installed on it and passes events on to
// cmos_interrupt, which is registered with the HPET separately.
static irq_handler_t cmos_line_handler(void)
{
    return is_hpet_enabled() ? hpet_rtc_interrupt : cmos_interrupt;
}

// Gives the interrupt line up and takes it back, so calls must come in pairs, true first. Without
// a claimed clock or an interrupt line it does nothing.
void cmos_rtc_irq_aside(bool aside)
{
    if (!cmos_rtc.dev || !is_valid_irq(cmos_rtc.irq))
        return;
    if (aside) {
        // The pointer must be the one given to request_irq, since it identifies the handler to be
        // removed.
        free_irq((unsigned int)cmos_rtc.irq, cmos_rtc.rtc);
        hpet_unregister_irq_handler(cmos_interrupt);
        return;
    }
    // The HPET has to know the handler before its interrupt can arrive on the line requested next.
    if (is_hpet_enabled())
        WARN_ON(hpet_register_irq_handler(cmos_interrupt));
    WARN_ON(request_irq((unsigned int)cmos_rtc.irq, cmos_line_handler(), 0,
                        dev_name(&cmos_rtc.rtc->dev), cmos_rtc.rtc));
}

// ---- probe ----

static int cmos_do_probe(struct device *dev, struct resource *ports, int rtc_irq)
{
    // Both the PNP and the platform driver end up here; the first device to get this far keeps the
    // clock.
    if (cmos_rtc.dev)
        return -EBUSY;
    if (!ports)
        return -ENODEV;
    // The end is inclusive: ports 0x70 to 0x71 make 2 and give 128 registers, while 0x70 to 0x77
    // make 8 and give 256, because the second bank's ports are then included.
    resource_size_t nports = ports->end + 1 - ports->start;
    // From here on, ports is the claimed region and not the firmware's resource; the error path
    // releases it by its start and size.
    ports = request_region(ports->start, nports, "rtc_cmos");
    if (!ports) {
        dev_dbg(dev, "i/o registers already in use\n");
        return -EBUSY;
    }
    cmos_rtc.irq = rtc_irq;
    cmos_rtc.iomem = ports;
    int address_space = nports > 2 ? 256 : 128;

    auto *info = (struct cmos_rtc_board_info *)dev->platform_data;
    if (info) {
        // These registers are accessed through the first port pair, which reaches numbers below
        // 128. Anything else is ignored, and zero keeps meaning that there is none.
        if (info->rtc_day_alarm && info->rtc_day_alarm < 128)
            cmos_rtc.day_alrm = info->rtc_day_alarm;
        if (info->rtc_mon_alarm && info->rtc_mon_alarm < 128)
            cmos_rtc.mon_alrm = info->rtc_mon_alarm;
        if (info->rtc_century && info->rtc_century < 128)
            cmos_rtc.century = info->rtc_century;
        if (info->wake_on && info->wake_off) {
            cmos_rtc.wake_on = info->wake_on;
            cmos_rtc.wake_off = info->wake_off;
        }
    }

    // Device and driver data are set before registration, because the operations fetch cmos_rtc
    // from the device and can be called as soon as it is registered.
    cmos_rtc.dev = dev;
    dev_set_drvdata(dev, &cmos_rtc);
    cmos_rtc.rtc = rtc_device_register("rtc_cmos", dev, &cmos_rtc_ops, THIS_MODULE);
    int retval;
    if (IS_ERR(cmos_rtc.rtc)) {
        retval = (int)PTR_ERR(cmos_rtc.rtc);
        goto cleanup0;
    }
    ports->name = dev_name(&cmos_rtc.rtc->dev);

    unsigned char rtc_control;
    {
        spin_guard g(&rtc_lock);
        // The periodic rate is kept in three places, the RTC device, the HPET's emulation and
        // register A, and all three start at 1024 Hz.
        cmos_rtc.rtc->irq_freq = 1024;
        hpet_set_periodic_freq(cmos_rtc.rtc->irq_freq);
        CMOS_WRITE(RTC_REF_CLCK_32KHZ | RTC_RATE_1024HZ, RTC_REG_A);
        // Firmware may have left sources enabled. They are switched off before a handler exists,
        // and register B is read back afterwards for the check of the hour format.
        cmos_irq_disable(&cmos_rtc, RTC_IRQ_BITS);
        rtc_control = CMOS_READ(RTC_REG_B);
    }

    if (is_valid_irq(rtc_irq)) {
        // Alarm hours are written as 0 to 23, which a chip in 12-hour mode would not match. A
        // clock without an interrupt is not refused, as it offers no alarms.
        if (!(rtc_control & RTC_24H)) {
            dev_warn(dev, "only 24-hr supported\n");
            retval = -ENXIO;
            goto cleanup1;
        }
        if (is_hpet_enabled()) {
            // Registered before the line is requested, so that the first interrupt already finds
            // its handler.
            retval = hpet_register_irq_handler(cmos_interrupt);
            if (retval) {
                dev_warn(dev, "hpet_register_irq_handler  failed in rtc_init().");
                goto cleanup1;
            }
        }
        retval = request_irq((unsigned int)rtc_irq, cmos_line_handler(), 0,
                             dev_name(&cmos_rtc.rtc->dev), cmos_rtc.rtc);
        if (retval < 0) {
            dev_dbg(dev, "IRQ %d is already in use\n", rtc_irq);
            hpet_unregister_irq_handler(cmos_interrupt);
            goto cleanup1;
        }
    }
    hpet_rtc_timer_init();

    // With 14 registers taken by the clock this gives 114 bytes, or 242 with the second bank.
    nvram.size = (size_t)(address_space - NVRAM_OFFSET);
    retval = sysfs_create_bin_file(&dev->kobj, &nvram);
    if (retval) {
        dev_dbg(dev, "can't create nvram file? %d\n", retval);
        goto cleanup2;
    }

    dev_info(dev, "%s%s, %zd bytes nvram%s\n",
             !is_valid_irq(rtc_irq) ? "no alarms"
             : cmos_rtc.mon_alrm    ? "alarms up to one year"
             : cmos_rtc.day_alrm    ? "alarms up to one month"
                                    : "alarms up to one day",
             cmos_rtc.century ? ", y3k" : "", (ssize_t)nvram.size,
             is_hpet_enabled() ? ", hpet irqs" : "");
    return 0;

// Undoes the steps in reverse order: the line is freed while the RTC device it points to still
// exists, and the ports are released last. Clearing dev lets another device claim the clock.
cleanup2:
    if (is_valid_irq(rtc_irq)) {
        free_irq((unsigned int)rtc_irq, cmos_rtc.rtc);
        hpet_unregister_irq_handler(cmos_interrupt);
    }
cleanup1:
    cmos_rtc.dev = nullptr;
    rtc_device_unregister(cmos_rtc.rtc);
cleanup0:
    release_region(ports->start, nports);
    cmos_rtc.dev = nullptr;
    return retval;
}

// The fixed RTC event wakes the system at the alarm: it is armed only for
// sleep, and a wake-up by it is reported once.
u32 rtc_handler(void *context)
{
    // The context is the device that cmos_wake_setup installed, so the wake-up is credited to the
    // clock.
    pm_wakeup_event((struct device *)context, 0);
    acpi_clear_event(ACPI_EVENT_RTC);
    acpi_disable_event(ACPI_EVENT_RTC, 0);
    return ACPI_INTERRUPT_HANDLED;
}

void rtc_wake_on(struct device *)
{
    // A status left from an earlier alarm is cleared first; enabled as it was, it would wake the
    // machine at once.
    acpi_clear_event(ACPI_EVENT_RTC);
    acpi_enable_event(ACPI_EVENT_RTC, 0);
}

void rtc_wake_off(struct device *)
{
    acpi_disable_event(ACPI_EVENT_RTC, 0);
}

// The event's handler, the wake-up pair and the firmware's register numbers
// for the wider alarms and the century.
static void cmos_wake_setup(struct device *dev)
{
    // Without ACPI there is no platform_data from here, hence no wake pair and no wider alarm
    // registers.
    if (acpi_disabled)
        return;
    // A device whose probe failed may have left the handler with itself as
    // context: the device probed now takes its place.
    if (acpi_install_fixed_event_handler(ACPI_EVENT_RTC, rtc_handler, dev) == AE_ALREADY_EXISTS &&
        ACPI_SUCCESS(acpi_remove_fixed_event_handler(ACPI_EVENT_RTC, rtc_handler)))
        acpi_install_fixed_event_handler(ACPI_EVENT_RTC, rtc_handler, dev);
    // The event starts out disabled and is enabled by rtc_wake_on when the machine goes to sleep.
    acpi_clear_event(ACPI_EVENT_RTC);
    acpi_disable_event(ACPI_EVENT_RTC, 0);
    acpi_rtc_info.wake_on = rtc_wake_on;
    acpi_rtc_info.wake_off = rtc_wake_off;
    struct cmos_fadt f;
    cmos_read_fadt(&f);
    acpi_rtc_info.rtc_day_alarm = f.day_alarm;
    // A month register makes sense only as an extension of the day register; the alarm code looks
    // at it just when there is a day.
    if (f.month_alarm && !f.day_alarm) {
        dev_dbg(dev, "bogus FADT month_alarm (%d)\n", f.month_alarm);
        f.month_alarm = 0;
    }
    acpi_rtc_info.rtc_mon_alarm = f.month_alarm;
    acpi_rtc_info.rtc_century = f.century;
    if (f.s4_rtc_wake)
        dev_info(dev, "RTC can wake from S4\n");
    // Has to be set before cmos_do_probe, which copies the register numbers and the wake pair from
    // it.
    dev->platform_data = &acpi_rtc_info;
    device_init_wakeup(dev, 1);
}

static void cmos_do_shutdown(void)
{
    spin_guard g(&rtc_lock);
    cmos_irq_disable(&cmos_rtc, RTC_IRQ_BITS);
}

static int cmos_platform_probe(struct platform_device *pdev)
{
    cmos_wake_setup(&pdev->dev);
    return cmos_do_probe(&pdev->dev, platform_get_resource(pdev, IORESOURCE_IO, 0),
                         platform_get_irq(pdev, 0));
}

// Across sleep only the alarm stays on, and only where it may wake the
// machine; the periodic and update interrupts would wake it for nothing.
static int cmos_suspend(struct device *dev)
{
    struct cmos_rtc *cmos = &cmos_rtc;
    unsigned char tmp;
    {
        spin_guard g(&rtc_lock);
        // The full value is saved before anything is switched off, for cmos_resume to restore and
        // for the handler to use in the meantime.
        cmos->suspend_ctrl = tmp = CMOS_READ(RTC_REG_B);
        if (tmp & (RTC_PIE | RTC_AIE | RTC_UIE)) {
            unsigned char mask = device_may_wakeup(dev) ? (RTC_PIE | RTC_UIE)
                                                        : (RTC_PIE | RTC_AIE | RTC_UIE);
            tmp &= (unsigned char)~mask;
            CMOS_WRITE(tmp, RTC_REG_B);
            hpet_mask_rtc_irq_bit(mask);
            // Clears what was pending and reports events of the sources that stay on.
            cmos_checkintr(cmos, tmp);
        }
    }
    // The bit survives only if the alarm was on and the device may wake the machine, so no wake-up
    // is armed otherwise. The firmware's wake pair goes before the plain interrupt line.
    if (tmp & RTC_AIE) {
        cmos->enabled_wake = 1;
        if (cmos->wake_on)
            cmos->wake_on(dev);
        else if (is_valid_irq(cmos->irq))
            irq_set_irq_wake((unsigned int)cmos->irq, 1);
    }
    dev_dbg(dev, "suspend%s, ctrl %02x\n", (tmp & RTC_AIE) ? ", alarm may wake" : "", tmp);
    return 0;
}

static int cmos_resume(struct device *dev)
{
    struct cmos_rtc *cmos = &cmos_rtc;
    // The wake-up source is disarmed before the chip's interrupts are restored.
    if (cmos->enabled_wake) {
        if (cmos->wake_off)
            cmos->wake_off(dev);
        else if (is_valid_irq(cmos->irq))
            irq_set_irq_wake((unsigned int)cmos->irq, 0);
        cmos->enabled_wake = 0;
    }
    unsigned char tmp;
    {
        spin_guard g(&rtc_lock);
        // Saved value and reset are handled under one lock, so from then on the handler judges by
        // register B again.
        tmp = cmos->suspend_ctrl;
        cmos->suspend_ctrl = 0;
        if (tmp & RTC_IRQMASK) {
            // The HPET's emulation is started again before its interrupt bits are set in the loop
            // below.
            if (device_may_wakeup(dev))
                hpet_rtc_timer_init();
            // A bounded retry: an alarm that fired while the machine slept
            // is reported once and taken out of the saved mask.
            for (int tries = 0; tries < 4; tries++) {
                CMOS_WRITE(tmp, RTC_REG_B);
                hpet_set_rtc_irq_bit(tmp & RTC_IRQMASK);
                unsigned char mask = CMOS_READ(RTC_INTR_FLAGS);
                mask &= (tmp & RTC_IRQMASK) | RTC_IRQF;
                // Without the HPET one pass is enough, since register B is restored and the flags
                // are cleared. With it, the loop also ends as soon as no interrupt is pending.
                if (!is_hpet_enabled() || !(mask & RTC_IRQF))
                    break;
                rtc_update_irq(cmos->rtc, 1, mask);
                tmp &= (unsigned char)~RTC_AIE;
                hpet_mask_rtc_irq_bit(RTC_AIE);
                // After a reported alarm the loop goes round once more, so that register B is
                // written again without the alarm bit.
                if (!(mask & RTC_AIE))
                    break;
            }
        }
    }
    dev_dbg(dev, "resume, ctrl %02x\n", tmp);
    return 0;
}

// Hibernation uses the same pair as ordinary sleep, and both drivers share the table.
static const struct dev_pm_ops cmos_pm_ops = {
    .suspend = cmos_suspend,
    .resume = cmos_resume,
    .freeze = cmos_suspend,
    .thaw = cmos_resume,
    .poweroff = cmos_suspend,
    .restore = cmos_resume,
};

static void cmos_platform_shutdown(struct platform_device *pdev)
{
    // A device that was probed but did not get the clock must not switch off the interrupts of the
    // one that did.
    if (cmos_rtc.dev == &pdev->dev)
        cmos_do_shutdown();
}

// No probe function is listed because cmos_init hands it to platform_driver_probe.
static struct platform_driver cmos_platform_driver = {
    .shutdown = cmos_platform_shutdown,
    .driver = { .name = "rtc_cmos", .owner = THIS_MODULE, .pm = &cmos_pm_ops },
};

// The firmware's device for the clock: the platform's wake-up set-up, then
// its ports; the firmware may leave out the interrupt of the standard chip.
static int cmos_pnp_probe(struct pnp_dev *pnp, const struct pnp_device_id *id)
{
    cmos_wake_setup(&pnp->dev);
    struct resource *ports = pnp_get_resource(pnp, IORESOURCE_IO, 0);
    struct resource *irq = pnp_get_resource(pnp, IORESOURCE_IRQ, 0);
    int rtc_irq;
    // With ports starting at 0x70 and no interrupt listed, IRQ 8 is assumed. At another address a
    // missing interrupt gives -1, and the clock works without alarms.
    if (ports && ports->start == RTC_PORT(0) && !irq)
        rtc_irq = RTC_IRQ;
    else
        rtc_irq = pnp_resource_enabled(irq) ? (int)irq->start : -1;
    return cmos_do_probe(&pnp->dev, ports, rtc_irq);
}

static void cmos_pnp_shutdown(struct pnp_dev *pnp)
{
    if (cmos_rtc.dev == &pnp->dev)
        cmos_do_shutdown();
}

static const struct pnp_device_id rtc_ids[] = {
    {"PNP0b00", 0},
    {"PNP0b01", 0},
    {"PNP0b02", 0},
    {"", 0},
};

static struct pnp_driver cmos_pnp_driver = {
    .name = "rtc_cmos",
    .id_table = rtc_ids,
    // Firmware placed the clock; its ports are never moved.
    .flags = PNP_DRIVER_RES_DO_NOT_CHANGE,
    .probe = cmos_pnp_probe,
    .remove = nullptr,
    .shutdown = cmos_pnp_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = { .pm = &cmos_pm_ops },
};

// Machines whose firmware mishandles the alarm.
static int set_alarm_disable_quirk(const struct dmi_system_id *id)
{
    alarm_disable_quirk = 1;
    pr_info("rtc-cmos: BIOS has alarm-disable quirk. ");
    pr_info("RTC alarms disabled\n");
    // Zero lets the DMI scan go on to further entries.
    return 0;
}

static const struct dmi_system_id rtc_quirks[] = {
    {.callback = set_alarm_disable_quirk, .ident = "IBM Truman",
     .matches = {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_NAME, "4852570")}},
    {.callback = set_alarm_disable_quirk, .ident = "Gigabyte GA-990XA-UD3",
     .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Gigabyte Technology Co., Ltd."),
                 DMI_MATCH(DMI_PRODUCT_NAME, "GA-990XA-UD3")}},
    {.callback = set_alarm_disable_quirk, .ident = "Toshiba Satellite L300",
     .matches = {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_NAME, "Satellite L300")}},
    {},
};

// The firmware's PNP device comes first. Only when it left the clock unclaimed is a platform
// device tried, and its result then decides whether the module loads.
static int __init cmos_init(void)
{
    int retval = pnp_register_driver(&cmos_pnp_driver);
    if (retval == 0)
        pnp_driver_registered = 1;
    if (!cmos_rtc.dev) {
        retval = platform_driver_probe(&cmos_platform_driver, cmos_platform_probe);
        if (retval == 0)
            platform_driver_registered = 1;
    }
    dmi_check_system(rtc_quirks);
    if (retval == 0)
        return 0;
    // Neither way produced a clock, so a registered PNP driver is withdrawn before the error is
    // returned.
    if (pnp_driver_registered)
        pnp_unregister_driver(&cmos_pnp_driver);
    return retval;
}
module_init(cmos_init);

} // extern "C"
