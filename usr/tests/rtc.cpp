// The CMOS clock through /dev/rtc0: reading and setting the time (bad
// times refused), update, alarm and periodic interrupt events read from the
// device, the single-opener rule, privileges, /proc/driver/rtc, the
// class's sysfs files and the battery-backed RAM.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <tovra_user_timers.h>
#include <uapi/tovra/rtc.h>

namespace {

constexpr char DEV[] = "/dev/rtc0";
constexpr char SYS[] = "/sys/class/rtc/rtc0/";
// Guards against a hang only: every wait ends with an event long before.
constexpr int EVENT_WAIT_MS = 15000;

bool contains(const char *s, const char *w)
{
    size_t n = u_strlen(w);
    for (; *s; s++)
        if (!u_memcmp(s, w, n))
            return true;
    return false;
}

long ioc(long fd, unsigned cmd, const void *arg) { return p_ioctl((int)fd, cmd, (long)arg); }

// mktime for the checks, days from the civil calendar.
long long secs_of(const rtc_time &t)
{
    int y = t.tm_year + 1900, m = t.tm_mon + 1;
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = (long long)era * 146097 + doe - 719468;
    return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

constexpr rtc_time tm_of(int y, int mon, int d, int h, int mi, int s)
{
    rtc_time t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

rtc_time tm_from(long long secs)
{
    long long days = secs / 86400;
    long rem = (long)(secs % 86400);
    // Civil from days.
    long long z = days + 719468;
    long era = (long)((z >= 0 ? z : z - 146096) / 146097);
    long doe = (long)(z - (long long)era * 146097);
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    long d = doy - (153 * mp + 2) / 5 + 1;
    long m = mp < 10 ? mp + 3 : mp - 9;
    return tm_of((int)(y + (m <= 2)), (int)m, (int)d, (int)(rem / 3600), (int)(rem % 3600 / 60),
                 (int)(rem % 60));
}

long long rtc_now(long fd)
{
    rtc_time t = {};
    ioc(fd, RTC_RD_TIME, &t);
    return secs_of(t);
}

// The next event word, or 0 when none came within the guard.
unsigned long next_event(long fd)
{
    struct pollfd p = { (int)fd, POLLIN, 0 };
    if (p_poll(&p, 1, EVENT_WAIT_MS) != 1)
        return 0;
    unsigned int v = 0;
    return p_read((int)fd, &v, 8) == 4 ? v : 0;
}

void time_read_and_set(long fd)
{
    rtc_time t = {};
    expect("RTC_RD_TIME", ioc(fd, RTC_RD_TIME, &t), 0);
    check("a plausible date", t.tm_year >= 120 && t.tm_year < 170 && t.tm_mon >= 0 &&
              t.tm_mon < 12 && t.tm_mday >= 1 && t.tm_mday <= 31, "out of range");
    long long saved = secs_of(t), m0 = now(CLK_MONOTONIC);

    rtc_time set = tm_of(2031, 5, 6, 7, 8, 9);
    expect("RTC_SET_TIME", ioc(fd, RTC_SET_TIME, &set), 0);
    long long back = rtc_now(fd);
    check("reads back what was set", back >= secs_of(set) && back <= secs_of(set) + 2,
          "time not taken");
    // The chip's two-digit year: the last year it holds, then a leap day.
    set = tm_of(2069, 12, 31, 23, 59, 58);
    expect("2069-12-31 is the last year", ioc(fd, RTC_SET_TIME, &set), 0);
    back = rtc_now(fd);
    check("2069 reads back as 2069", back >= secs_of(set) && back <= secs_of(set) + 3, "wrong");
    set = tm_of(2024, 2, 29, 12, 0, 0);
    expect("a leap day", ioc(fd, RTC_SET_TIME, &set), 0);
    back = rtc_now(fd);
    check("2024-02-29 reads back", back >= secs_of(set) && back <= secs_of(set) + 2, "wrong");

    static const struct {
        const char *name;
        rtc_time t;
    } bad[] = {
        { "1969-12-31", tm_of(1969, 12, 31, 0, 0, 0) },
        { "February 29 of 2100", tm_of(2100, 2, 29, 0, 0, 0) },
        { "24:00:00", tm_of(2030, 1, 1, 24, 0, 0) },
        { "month 12", tm_of(2030, 13, 1, 0, 0, 0) },
        { "day 0", tm_of(2030, 1, 0, 0, 0, 0) },
        { "second 60", tm_of(2030, 1, 1, 0, 0, 60) },
        { "2070, past the chip's years", tm_of(2070, 1, 1, 0, 0, 0) },
    };
    for (const auto &c : bad)
        expect(c.name, ioc(fd, RTC_SET_TIME, &c.t), -EINVAL);
    check("refused times left the clock alone", rtc_now(fd) - secs_of(set) <= 2, "moved");

    expect("RTC_RD_TIME to a bad address", ioc(fd, RTC_RD_TIME, (void *)P_KADDR), -EFAULT);
    expect("RTC_SET_TIME from a bad address", ioc(fd, RTC_SET_TIME, (void *)P_KADDR), -EFAULT);
    expect("unknown request", ioc(fd, 0x7099, nullptr), -ENOTTY);

    rtc_time restore = tm_from(saved + (now(CLK_MONOTONIC) - m0) / SEC);
    expect("restore the clock", ioc(fd, RTC_SET_TIME, &restore), 0);
}

void update_events(long fd)
{
    unsigned int v;
    expect("nothing pending: non-blocking read EAGAIN",
           (p_fcntl((int)fd, 4 /* F_SETFL */, P_O_NONBLOCK), p_read((int)fd, &v, 4)), -EAGAIN);
    p_fcntl((int)fd, 4, 0);
    expect("a 2-byte read: EINVAL", p_read((int)fd, &v, 2), -EINVAL);

    expect("RTC_UIE_ON", ioc(fd, RTC_UIE_ON, nullptr), 0);
    unsigned long e1 = next_event(fd);
    long long t1 = rtc_now(fd);
    unsigned long e2 = next_event(fd);
    // A stall between the first event and reading t1 leaves the next
    // second's update pending, so e2 may belong to t1's second; the one
    // after it cannot.
    unsigned long e3 = next_event(fd);
    long long t3 = rtc_now(fd);
    expect("update event word", (long)(e1 & 0xff), RTC_IRQF | RTC_UF);
    check("one update per read", (e1 >> 8) >= 1 && (e2 >> 8) >= 1 && (e3 >> 8) >= 1, "no count");
    expect("next update event", (long)(e2 & 0xff), RTC_IRQF | RTC_UF);
    check("each update is a new second", t3 > t1, "same second");
    expect("RTC_UIE_OFF", ioc(fd, RTC_UIE_OFF, nullptr), 0);
    // Whatever came before the switch-off is taken; then nothing more.
    p_fcntl((int)fd, 4, P_O_NONBLOCK);
    p_read((int)fd, &v, 4);
    p_sleep_ms(1500);
    expect("no update after RTC_UIE_OFF", p_read((int)fd, &v, 4), -EAGAIN);
    p_fcntl((int)fd, 4, 0);
}

void alarm_events(long fd)
{
    // A wake alarm two seconds ahead fires once and is then off.
    rtc_wkalrm w = {};
    w.enabled = 1;
    w.time = tm_from(rtc_now(fd) + 2);
    expect("RTC_WKALM_SET 2 s ahead", ioc(fd, RTC_WKALM_SET, &w), 0);
    rtc_wkalrm r = {};
    expect("RTC_WKALM_RD", ioc(fd, RTC_WKALM_RD, &r), 0);
    check("reads back enabled at its time", r.enabled == 1 && secs_of(r.time) == secs_of(w.time),
          "differs");
    expect("one alarm event", (long)next_event(fd), 0x100 | RTC_IRQF | RTC_AF);
    check("not before its second", rtc_now(fd) >= secs_of(w.time), "early");
    expect("RTC_WKALM_RD after it", ioc(fd, RTC_WKALM_RD, &r), 0);
    expect("a fired alarm is off", r.enabled, 0);

    // The time-of-day form, enabled separately.
    rtc_time tod = tm_from(rtc_now(fd) + 2);
    expect("RTC_ALM_SET", ioc(fd, RTC_ALM_SET, &tod), 0);
    rtc_time a = {};
    expect("RTC_ALM_READ", ioc(fd, RTC_ALM_READ, &a), 0);
    check("same time of day", a.tm_hour == tod.tm_hour && a.tm_min == tod.tm_min &&
              a.tm_sec == tod.tm_sec, "differs");
    expect("RTC_ALM_SET does not enable", (ioc(fd, RTC_WKALM_RD, &r), r.enabled), 0);
    expect("RTC_AIE_ON", ioc(fd, RTC_AIE_ON, nullptr), 0);
    expect("its alarm event", (long)next_event(fd), 0x100 | RTC_IRQF | RTC_AF);

    // A time of day already past today means tomorrow.
    tod = tm_from(rtc_now(fd) - 3600);
    expect("RTC_ALM_SET an hour ago", ioc(fd, RTC_ALM_SET, &tod), 0);
    ioc(fd, RTC_WKALM_RD, &r);
    long long ahead = secs_of(r.time) - rtc_now(fd);
    check("lands tomorrow", ahead > 22 * 3600 && ahead <= 23 * 3600, "not the next day");

    // An alarm in the past is due at once.
    w.time = tm_from(rtc_now(fd) - 1);
    expect("RTC_WKALM_SET 1 s ago", ioc(fd, RTC_WKALM_SET, &w), 0);
    expect("fires at once", (long)next_event(fd), 0x100 | RTC_IRQF | RTC_AF);
    expect("and is off", (ioc(fd, RTC_WKALM_RD, &r), r.enabled), 0);

    w.time = tm_of(2030, 13, 1, 0, 0, 0);
    expect("alarm in month 12: EINVAL", ioc(fd, RTC_WKALM_SET, &w), -EINVAL);
    rtc_time badtod = tm_of(2030, 1, 1, 25, 0, 0);
    expect("alarm at 25:00: EINVAL", ioc(fd, RTC_ALM_SET, &badtod), -EINVAL);
    expect("RTC_WKALM_SET from a bad address", ioc(fd, RTC_WKALM_SET, (void *)P_KADDR), -EFAULT);
}

void periodic_events(long fd)
{
    unsigned int f = 0;
    expect("RTC_IRQP_READ", ioc(fd, RTC_IRQP_READ, &f), 0);
    expect("the driver's rate", f, 1024);
    expect("RTC_IRQP_SET 8193: EINVAL", p_ioctl((int)fd, RTC_IRQP_SET, 8193), -EINVAL);
    expect("RTC_IRQP_SET 0: EINVAL", p_ioctl((int)fd, RTC_IRQP_SET, 0), -EINVAL);
    expect("RTC_IRQP_SET 64", p_ioctl((int)fd, RTC_IRQP_SET, 64), 0);
    expect("RTC_PIE_ON", ioc(fd, RTC_PIE_ON, nullptr), 0);
    unsigned long e = next_event(fd);
    check("periodic events", (e & 0xff) == (RTC_IRQF | RTC_PF) && (e >> 8) >= 1, "none");
    expect("RTC_PIE_OFF", ioc(fd, RTC_PIE_OFF, nullptr), 0);
}

int unprivileged(void *arg)
{
    long fd = (long)arg;
    u_setresuid(65534, 65534, 65534);
    rtc_time t = tm_of(2030, 1, 1, 0, 0, 0);
    expect("RTC_SET_TIME unprivileged: EACCES", ioc(fd, RTC_SET_TIME, &t), -EACCES);
    expect("RTC_IRQP_SET 128 over max_user_freq: EACCES", p_ioctl((int)fd, RTC_IRQP_SET, 128),
           -EACCES);
    expect("RTC_IRQP_SET 64 within it", p_ioctl((int)fd, RTC_IRQP_SET, 64), 0);
    expect("RTC_EPOCH_SET unprivileged: EACCES", p_ioctl((int)fd, RTC_EPOCH_SET, 1900), -EACCES);
    return all_ok ? 0 : 1;
}

int unprivileged_after_raise(void *arg)
{
    long fd = (long)arg;
    u_setresuid(65534, 65534, 65534);
    expect("RTC_IRQP_SET 128 once max_user_freq is 128", p_ioctl((int)fd, RTC_IRQP_SET, 128), 0);
    return all_ok ? 0 : 1;
}

void privileges(long fd)
{
    expect("unprivileged requests", u_fork_wait(unprivileged, (void *)fd), 0);
    char path[64];
    char *p = path;
    for (const char *s = SYS; *s; s++)
        *p++ = *s;
    const char *leaf = "max_user_freq";
    for (const char *s = leaf; *s; s++)
        *p++ = *s;
    *p = 0;
    expect("max_user_freq 0: EINVAL", p_write_text(path, "0"), -EINVAL);
    expect("max_user_freq 4096: EINVAL", p_write_text(path, "4096"), -EINVAL);
    expect("max_user_freq 128", p_write_text(path, "0x80\n"), 5);
    expect("raised limit", u_fork_wait(unprivileged_after_raise, (void *)fd), 0);
    p_write_text(path, "64");
    expect("RTC_EPOCH_SET has no meaning here: ENOTTY", p_ioctl((int)fd, RTC_EPOCH_SET, 1900),
           -ENOTTY);
}

void text_files(long fd)
{
    char buf[1024];
    long n = p_read_text("/proc/driver/rtc", buf, sizeof buf);
    check("/proc/driver/rtc reads", n > 0, "empty");
    static const struct {
        const char *name, *line;
    } lines[] = {
        { "/proc: rtc_time", "\nrtc_time\t: " },
        { "/proc: rtc_date", "\nrtc_date\t: 20" },
        { "/proc: alrm_time", "\nalrm_time\t: " },
        { "/proc: alarm_IRQ", "\nalarm_IRQ\t: no\n" },
        { "/proc: update IRQ", "\nupdate IRQ enabled\t: no\n" },
        { "/proc: periodic IRQ", "\nperiodic IRQ enabled\t: no\n" },
        { "/proc: 24hr", "\n24hr\t\t: yes\n" },
        { "/proc: the driver's periodic_IRQ", "\nperiodic_IRQ\t: no\n" },
        { "/proc: the driver's batt_status", "\nbatt_status\t: okay\n" },
        { "/proc: max user IRQ frequency", "\nmax user IRQ frequency\t: 64\n" },
    };
    // The first line has no newline before it.
    char text_nl[1030] = "\n";
    for (long i = 0; i < n && i < 1024; i++)
        text_nl[i + 1] = buf[i];
    for (const auto &l : lines)
        check(l.name, contains(text_nl, l.line), "missing");

    char file[80], text[64];
    auto sys = [&](const char *leaf) {
        char *p = file;
        for (const char *s = SYS; *s; s++)
            *p++ = *s;
        for (const char *s = leaf; *s; s++)
            *p++ = *s;
        *p = 0;
        return p_read_text(file, text, sizeof text);
    };
    sys("name");
    check("name", !u_memcmp(text, "rtc_cmos\n", 10), text);
    sys("hctosys");
    check("hctosys: the system clock came from rtc0", !u_memcmp(text, "1\n", 3), text);
    rtc_time t = {};
    ioc(fd, RTC_RD_TIME, &t);
    sys("date");
    check("date form", u_strlen(text) == 11 && text[4] == '-' && text[7] == '-', text);
    sys("time");
    check("time form", u_strlen(text) == 9 && text[2] == ':' && text[5] == ':', text);
    sys("since_epoch");
    long long se = 0;
    for (const char *s = text; *s >= '0' && *s <= '9'; s++)
        se = se * 10 + (*s - '0');
    check("since_epoch agrees with RTC_RD_TIME", se >= secs_of(t) && se <= secs_of(t) + 2, text);

    // The wake alarm file.
    sys("wakealarm");
    char *p = file;
    while (*p)
        p++;
    expect("+=60 with no alarm: EINVAL", p_write_text(file, "+=60"), -EINVAL);
    expect("+60", p_write_text(file, "+60"), 3);
    sys("wakealarm");
    long long wa = 0;
    for (const char *s = text; *s >= '0' && *s <= '9'; s++)
        wa = wa * 10 + (*s - '0');
    long long d = wa - rtc_now(fd);
    check("a minute ahead", d >= 58 && d <= 60, text);
    expect("a second alarm: EBUSY", p_write_text(file, "+60"), -EBUSY);
    expect("+=60 extends", p_write_text(file, "+=60"), 4);
    sys("wakealarm");
    long long wb = 0;
    for (const char *s = text; *s >= '0' && *s <= '9'; s++)
        wb = wb * 10 + (*s - '0');
    expect("by a minute", (long)(wb - wa), 60);
    // Sums past the last second the clock holds.
    expect("+= past the end: EINVAL", p_write_text(file, "+=0xffffffff"), -EINVAL);
    expect("+ past the end: EINVAL", p_write_text(file, "+4294967295"), -EINVAL);
    sys("wakealarm");
    long long wc = 0;
    for (const char *s = text; *s >= '0' && *s <= '9'; s++)
        wc = wc * 10 + (*s - '0');
    expect("the alarm stays", (long)(wc - wb), 0);
    expect("0 disables", p_write_text(file, "0"), 1);
    expect("then it reads empty", sys("wakealarm"), 0);
}

// The battery-backed RAM after the clock's registers: 114 bytes through
// ports 0x70/0x71, or 242 when the firmware's device spans the second
// bank's ports too (QEMU's does, though its chip answers only the first);
// written and read back in the first bank, nothing past its end.
void nvram()
{
    long fd = p_open("/sys/class/rtc/rtc0/device/nvram", P_O_RDWR);
    check("open nvram", fd >= 0, "no file");
    if (fd < 0)
        return;
    unsigned char all[256] = {};
    const long size = p_pread((int)fd, all, sizeof all, 0);
    check("reads 114 or 242 bytes", size == 114 || size == 242, "other size");
    // The first bank's last bytes, clear of the registers the firmware may claim.
    unsigned char saved[4], pattern[4] = { 0xa5, 0x5a, 0x00, 0xff }, back[4] = {};
    p_pread((int)fd, saved, 4, 110);
    expect("write 4 bytes at 110", p_pwrite((int)fd, pattern, 4, 110), 4);
    expect("read them back", p_pread((int)fd, back, 4, 110), 4);
    check("same bytes", !u_memcmp(back, pattern, 4), "differ");
    expect("a write crossing the end is cut", p_pwrite((int)fd, pattern, 4, size - 2), 2);
    expect("a write at the end writes nothing", p_pwrite((int)fd, pattern, 1, size), 0);
    expect("a read at the end: 0", p_pread((int)fd, back, 1, size), 0);
    p_pwrite((int)fd, saved, 4, 110);
    p_close((int)fd);
}

void single_opener(long fd)
{
    expect("second open: EBUSY", p_open(DEV, P_O_RDONLY), -EBUSY);
    // An alarm set through a file stays after its close.
    rtc_wkalrm w = {};
    w.enabled = 1;
    w.time = tm_from(rtc_now(fd) + 3600);
    ioc(fd, RTC_WKALM_SET, &w);
    p_close((int)fd);
    long fd2 = p_open(DEV, P_O_RDONLY);
    check("open after close", fd2 >= 0, "refused");
    rtc_wkalrm r = {};
    ioc(fd2, RTC_WKALM_RD, &r);
    expect("the alarm outlived the close", r.enabled, 1);
    w.enabled = 0;
    ioc(fd2, RTC_WKALM_SET, &w);
    p_close((int)fd2);
}

} // namespace

int main(int, char **, char **)
{
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    u_sys(__NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    long fd = p_open(DEV, P_O_RDONLY);
    check("open /dev/rtc0", fd >= 0, "no device");
    if (fd < 0)
        return 1;
    time_read_and_set(fd);
    update_events(fd);
    alarm_events(fd);
    periodic_events(fd);
    privileges(fd);
    text_files(fd);
    nvram();
    single_opener(fd);
    return all_ok ? 0 : 1;
}
