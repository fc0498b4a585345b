// The CMOS clock as the emulator models it.
#include <tovra/ktest.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <x86/rtc.h>
#include <x86/x86_init.h>
#include <acpi/acpi.h>
#include <acpi/actbl.h>

namespace {
constexpr unsigned long base_2020_01_02_030405 = 1577934245;

// A machine started with "-rtc base=2020-01-02T03:04:05" (the boot option
// "rtc_test_base" says so) reads that time, a few seconds on.
bool started_at_fixed_base() { return strstr(saved_command_line, "rtc_test_base") != nullptr; }
}

KTEST(rtc_cmos, reads_the_time_the_machine_started_with)
{
    unsigned long t = x86_platform.get_wallclock();
    if (started_at_fixed_base()) {
        KEXPECT(t >= base_2020_01_02_030405 && t < base_2020_01_02_030405 + 60, "read %lu", t);
    } else {
        KEXPECT(t > 1577836800ul, "read %lu, before 2020", t);   // any host clock is later
    }
    KEXPECT_EQ(cmos_lock, 0ul);
}

// Each read looks up the firmware's century register and gives back the
// table's mapping: many reads leave the tables reachable.
KTEST(rtc_cmos, reads_release_the_firmware_table)
{
    for (int i = 0; i < 64; i++)
        mach_get_cmos_time();
    if (acpi_disabled)
        return;
    struct acpi_table_header *t = nullptr;
    acpi_size size = 0;
    KASSERT(acpi_get_table_with_size(ACPI_SIG_FADT, 0, &t, &size) == AE_OK);
    early_acpi_os_unmap_memory(t, size);
}

// Written times read back, across leap days, centuries and the two-digit
// year's last value; 2070 on is refused and leaves the clock alone.
KTEST(rtc_cmos, set_then_read_back)
{
    static const struct { unsigned long t; int ret; } cases[] = {
        { 946684800, 0 },      // 2000-01-01 00:00:00
        { 951782400, 0 },      // 2000-02-29 00:00:00
        { 1709251199, 0 },     // 2024-02-29 23:59:59
        { 3155759999, 0 },     // 2069-12-31 23:59:59
        { 3155760000, -EINVAL },  // 2070-01-01 00:00:00
        { 4102444800, -EINVAL },  // 2100-01-01
    };
    unsigned long saved = mach_get_cmos_time();
    for (const auto &c : cases) {
        KEXPECT_EQ(x86_platform.set_wallclock(c.t), c.ret, "t=%lu", c.t);
        unsigned long back = mach_get_cmos_time();
        if (c.ret == 0)
            KEXPECT(back >= c.t && back <= c.t + 2, "wrote %lu read %lu", c.t, back);
        else
            KEXPECT(back < 3155760000ul, "refused %lu yet read %lu", c.t, back);
    }
    // 2000-2069 are stored as two-digit years.
    KEXPECT_EQ(mach_set_rtc_mmss(3155759990ul), 0);
    KEXPECT_EQ(rtc_cmos_read(RTC_YEAR), 0x69);
    KEXPECT_EQ(mach_set_rtc_mmss(951782400ul), 0);
    KEXPECT_EQ(rtc_cmos_read(RTC_YEAR), 0x00);
    KEXPECT_EQ(rtc_cmos_read(RTC_MONTH), 0x02);
    KEXPECT_EQ(rtc_cmos_read(RTC_DAY_OF_MONTH), 0x29);
    // Updates run again and the divider is back.
    KEXPECT_EQ(rtc_cmos_read(RTC_REG_B) & RTC_SET, 0);
    KEXPECT_EQ(rtc_cmos_read(RTC_REG_A) & RTC_DIV_RESET2, 0x20);
    KEXPECT_EQ(mach_set_rtc_mmss(saved), 0);
}

// After a write the clock runs again: the next second comes, with every
// field rolled over together. The clock is put back whatever happened.
KTEST(rtc_cmos, clock_runs_on_across_a_rollover)
{
    unsigned long saved = mach_get_cmos_time();
    KEXPECT_EQ(mach_set_rtc_mmss(978307199ul), 0);   // 2000-12-31 23:59:59
    unsigned long t = 978307199ul;
    int waited_ms = 0;
    for (; waited_ms < 3000 && t == 978307199ul; waited_ms += 10) {
        mdelay(10);
        t = mach_get_cmos_time();
    }
    // 2001-01-01 00:00:00, or a second on when this CPU was held up.
    KEXPECT(t == 978307200ul || t == 978307201ul, "read %lu", t);
    KEXPECT_EQ(mach_set_rtc_mmss(saved + 1 + waited_ms / 1000), 0);
}

// "io_delay=none" at boot leaves the choice made: nothing later overrides it.
KTEST(rtc_cmos, io_delay_boot_option_holds)
{
    if (!strstr(saved_command_line, "io_delay=none"))
        return;
    KEXPECT_EQ(io_delay_type, 3);
    KEXPECT_EQ(io_delay_override, 1);
}

KTEST(rtc_cmos, io_delay_option)
{
    static const struct { const char *arg; int ret, type; } cases[] = {
        { "0xed", 0, 1 }, { "udelay", 0, 2 }, { "none", 0, 3 }, { "0x80", 0, 0 },
        { "0x81", -EINVAL, 0 }, { "", -EINVAL, 0 }, { nullptr, -EINVAL, 0 },
    };
    int saved_type = io_delay_type, saved_override = io_delay_override;
    for (const auto &c : cases) {
        io_delay_type = 0;
        io_delay_override = 0;
        char buf[16] = "";
        if (c.arg)
            strcpy(buf, c.arg);
        KEXPECT_EQ(io_delay_param(c.arg ? buf : nullptr), c.ret, "%s", c.arg ? c.arg : "(none)");
        KEXPECT_EQ(io_delay_type, c.type, "%s", c.arg ? c.arg : "(none)");
        KEXPECT_EQ(io_delay_override, c.ret == 0, "%s", c.arg ? c.arg : "(none)");
        native_io_delay();
    }
    io_delay_type = saved_type;
    io_delay_override = saved_override;
}
