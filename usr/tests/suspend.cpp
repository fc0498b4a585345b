// System sleep from user space: the /sys/power files and their refusals,
// suspend to RAM woken by the monitor and by the CMOS clock's alarm, and
// suspend to idle woken by an alarm timer; after each the clocks (boot
// time counts the sleep, monotonic time does not), timers, interrupts, the
// other CPUs, a breakpoint bound to CPU 0 and a busy child process carry
// on, and the power button is the wake-up source of a wake by the
// monitor; the statistics in debugfs.
// With "sysrq-o", one suspend to RAM and then SysRq 'o' powering off.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <tovra_user_timers.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/perf_event.h>
#include <uapi/tovra/hw_breakpoint.h>

P_DEFINE_RESTORER;

namespace {

constexpr int CLK_BOOTTIME = 7, CLK_BT_ALARM = 9;
constexpr const char *STATE = "/sys/power/state";
char text[4096];

bool has(const char *hay, const char *needle)
{
    size_t n = u_strlen(needle);
    for (const char *p = hay; *p; p++)
        if (!u_memcmp(p, needle, n))
            return true;
    return false;
}

long read_file(const char *path)
{
    text[0] = 0;
    return p_read_text(path, text, sizeof text);
}

bool reads(const char *path, const char *want)
{
    read_file(path);
    return !u_memcmp(text, want, u_strlen(want) + 1);
}

// Interrupts taken so far on every CPU and line.
long long interrupts()
{
    read_file("/proc/interrupts");
    long long sum = 0;
    const char *p = text;
    while (*p && *p != '\n')
        p++;
    while (*p) {
        while (*p && *p != ':')
            p++;
        if (!*p)
            break;
        p++;
        for (;;) {
            while (*p == ' ')
                p++;
            if (*p < '0' || *p > '9')
                break;
            long long v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            sum += v;
        }
        while (*p && *p != '\n')
            p++;
    }
    return sum;
}

void files()
{
    check("state lists what QEMU's PC offers", reads(STATE, "freeze mem disk\n"), text);
    expect("a state is named exactly: Mem", p_write_text(STATE, "Mem"), -EINVAL);
    expect("an unknown state", p_write_text(STATE, "bogus\n"), -EINVAL);
    expect("standby without S1", p_write_text(STATE, "standby"), -ENODEV);
    const char *pm_test = "/sys/power/pm_test";
    check("pm_test: none in brackets", reads(pm_test, "[none] core processors platform devices freezer\n"), text);
    expect("pm_test: an unknown level", p_write_text(pm_test, "Core"), -EINVAL);
    expect("pm_test: devices", p_write_text(pm_test, "devices\n"), 8);
    check("pm_test: devices in brackets", reads(pm_test, "none core processors platform [devices] freezer\n"), text);
    expect("pm_test: back to none", p_write_text(pm_test, "none"), 4);
    const char *async = "/sys/power/pm_async";
    check("pm_async on", reads(async, "1\n"), text);
    expect("pm_async: 2", p_write_text(async, "2"), -EINVAL);
    expect("pm_async: 0", p_write_text(async, "0"), 1);
    check("pm_async off", reads(async, "0\n"), text);
    expect("pm_async: 1", p_write_text(async, "1\n"), 2);
    expect("pm_print_times: 2", p_write_text("/sys/power/pm_print_times", "2"), -EINVAL);
    check("pm_freeze_timeout", reads("/sys/power/pm_freeze_timeout", "20000\n"), text);
    const char *wc = "/sys/power/wakeup_count";
    long n = read_file(wc);
    check("wakeup_count reads a count", n > 1 && text[n - 1] == '\n', text);
    text[n - 1] = 0;
    char count[32];
    for (long i = 0; i < n; i++)
        count[i] = text[i];
    expect("wakeup_count: the current count", p_write_text(wc, count), n - 1);
    // A stale count is refused, and disarms the check again.
    count[0] = count[0] == '9' ? '8' : (char)(count[0] + 1);
    expect("wakeup_count: a stale count", p_write_text(wc, count), -EINVAL);
    expect("wakeup_count: not a number", p_write_text(wc, "x"), -EINVAL);
}

// A child that writes a byte every 10 ms, on the last CPU.
struct worker {
    int fds[2];
    long pid;

    void start(int cpus)
    {
        p_pipe(fds);
        pid = u_fork();
        if (pid == 0) {
            unsigned long mask = 1ul << (cpus - 1);
            u_sched_setaffinity(0, sizeof mask, &mask);
            for (;;) {
                p_write(fds[1], "w", 1);
                p_sleep_ms(10);
            }
        }
    }

    // Whether it wrote three bytes more within the guard.
    bool alive()
    {
        char buf[64];
        for (int got = 0; got < 3;) {
            struct pollfd p = { fds[0], POLLIN, 0 };
            if (p_poll(&p, 1, 10000) != 1)
                return false;
            long r = p_read(fds[0], buf, 1);
            if (r != 1)
                return false;
            got++;
        }
        // What piled up meanwhile.
        int fl = (int)p_fcntl(fds[0], 3 /* F_GETFL */);
        p_fcntl(fds[0], 4 /* F_SETFL */, fl | 04000 /* O_NONBLOCK */);
        while (p_read(fds[0], buf, sizeof buf) > 0)
            ;
        p_fcntl(fds[0], 4, fl);
        return true;
    }

    void stop()
    {
        p_kill(pid, 9);
        int st;
        u_waitpid(pid, &st, 0);
    }
};

struct clocks {
    long long mono, boot;
    void take()
    {
        mono = now(CLK_MONOTONIC);
        boot = now(CLK_BOOTTIME);
    }
};

// A write breakpoint of CPU 0, the CPU that sleeps: bound to the CPU, not
// to a task, nothing but the resume puts it back into the debug registers.
volatile uint32_t cpu0_word __attribute__((aligned(4)));
long cpu0_watch = -1;

long open_cpu0_watch()
{
    struct perf_event_attr attr = {};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof(attr);
    attr.bp_type = HW_BREAKPOINT_W;
    attr.bp_addr = (unsigned long)&cpu0_word;
    attr.bp_len = 4;
    attr.pinned = 1;
    attr.exclude_kernel = 1;
    return cpu0_watch = u_sys(__NR_perf_event_open, (long)&attr, -1, 0, -1, 0);
}

long cpu0_count()
{
    uint64_t v = ~0ull;
    if (u_sys(__NR_read, cpu0_watch, (long)&v, sizeof(v)) != sizeof(v))
        return -1;
    return (long)v;
}

// Whether a write on CPU 0 is counted (another program's writes to the same
// address there may be counted too, so more is fine).
bool cpu0_write_counted()
{
    uint32_t cpu0 = 1, any = ~0u;
    long before = cpu0_count();
    u_sched_setaffinity(0, sizeof(cpu0), &cpu0);
    cpu0_word = cpu0_word + 1;
    u_sched_setaffinity(0, sizeof(any), &any);
    return before >= 0 && cpu0_count() > before;
}

// What must hold after every sleep.
void carried_on(worker &w, const char *online)
{
    check("  a breakpoint of CPU 0 still fires", cpu0_write_counted(), "the write went uncounted");
    check("  the child process runs", w.alive(), "no bytes from it");
    check("  the CPUs are online again", reads("/sys/devices/system/cpu/online", online), text);
    long long before = interrupts(), t0 = now(CLK_MONOTONIC);
    p_sleep_ms(50);
    long long slept = now(CLK_MONOTONIC) - t0;
    check("  a timer fires", slept >= 50 * MS && slept < 5 * SEC, "nanosleep");
    check("  interrupts are taken", interrupts() > before, "no interrupt counted");
    // Time keeping counts the sleep itself: rtc0 keeps its start-up word.
    check("  rtc0 still set the system clock", reads("/sys/class/rtc/rtc0/hctosys", "1\n"), text);
}

// The event count of the first wake-up source whose name holds part, -1
// without one.
long source_events(const char *part)
{
    read_file("/sys/kernel/debug/wakeup_sources");
    size_t n = u_strlen(part);
    for (const char *line = text; *line;) {
        const char *name_end = line;
        while (*name_end && *name_end != '\t' && *name_end != ' ' && *name_end != '\n')
            name_end++;
        bool match = false;
        for (const char *p = line; p + n <= name_end && !match; p++)
            match = !u_memcmp(p, part, n);
        const char *p = name_end;
        if (match) {
            // name, active_count, event_count
            long v = -1;
            for (int field = 0; field < 2; field++) {
                while (*p == '\t' || *p == ' ')
                    p++;
                v = 0;
                while (*p >= '0' && *p <= '9')
                    v = v * 10 + (*p++ - '0');
            }
            return v;
        }
        while (*p && *p != '\n')
            p++;
        line = *p ? p + 1 : p;
    }
    return -1;
}

// Suspend to RAM; the sleep shows in boot time and not in monotonic time.
void to_ram(const char *what, worker &w, const char *online, bool by_monitor)
{
    u_puts("-- ");
    u_puts(what);
    u_puts("\n");
    clocks a, b;
    long button = source_events("PWRBN");
    a.take();
    if (by_monitor) {
        u_puts("KTEST MONITOR-WHEN-SUSPENDED 3 system_wakeup\n");
        // The whole line out before the kernel's own lines: printed into
        // the middle of it, they spoil the request and nothing wakes the guest.
        u_sys(__NR_ioctl, 1, TCSBRK, 1);
    } else
        expect("wakealarm in 3 s", p_write_text("/sys/class/rtc/rtc0/wakealarm", "+3"), 2);
    expect(what, p_write_text(STATE, "mem\n"), 4);
    b.take();
    long long slept = (b.boot - a.boot) - (b.mono - a.mono);
    check("  boot time counts the sleep", slept >= SEC, "less than a second");
    check("  monotonic time does not", b.mono - a.mono < b.boot - a.boot - SEC, "counted it");
    // QEMU marks a wake-up by the monitor as the power button's, the
    // alarm's as the clock's: the button's wake-up source tells them apart.
    long after = source_events("PWRBN");
    check("  the power button has a wake-up source", button >= 0, text);
    check(by_monitor ? "  the power button woke the machine" : "  the power button did not",
          after == button + (by_monitor ? 1 : 0), text);
    carried_on(w, online);
}

// Suspend to idle until a boot-time alarm timer 4 s ahead expires (one
// due within 2 s refuses the suspend).
void to_idle(worker &w, const char *online)
{
    u_puts("-- freeze, woken by an alarm timer\n");
    uint32_t set[2] = { 1u << (SIGUSR1 - 1), 0 };
    p_sigmask(0 /* SIG_BLOCK */, set, nullptr);
    usigevent ev = {};
    ev.signo = SIGUSR1;
    ev.notify = SIGEV_SIGNAL_;
    int id = -1;
    expect("an alarm timer", timer_create(CLK_BT_ALARM, &ev, &id), 0);
    uitimerspec t = { { 0, 0 }, { 4, 0 } };
    expect("armed 4 s ahead", u_sys(__NR_timer_settime, id, 0, (long)&t, 0), 0);
    long long t0 = now(CLK_MONOTONIC);
    expect("freeze", p_write_text(STATE, "freeze"), 6);
    long long idle = now(CLK_MONOTONIC) - t0;
    uts zero = { 0, 0 };
    expect("  woken by the alarm", u_sys(__NR_rt_sigtimedwait, (long)set, 0, (long)&zero, 8), SIGUSR1);
    check("  slept until it", idle >= 3 * SEC, "woke early");
    timer_delete(id);
    carried_on(w, online);
}

void statistics()
{
    read_file("/sys/kernel/debug/suspend_stats");
    check("success: 3", has(text, "\nsuccess: 3\n") || !u_memcmp(text, "success: 3\n", 11), text);
    check("fail: 1 (standby)", has(text, "\nfail: 1\n"), text);
    check("the last error", has(text, "  last_failed_errno:\t-19\n"), text);
    check("the failure list", has(text, "failures:\n  last_failed_dev:\t"), text);
}

} // namespace

// "sysrq-o": one suspend to RAM (the boot sets the wake-up code's video
// and beep flags), then SysRq 'o' ends the run by powering the machine off.
[[noreturn]] void then_power_off(worker &w, const char *online)
{
    to_ram("mem with the real-mode flags, woken by the monitor", w, online, true);
    w.stop();
    u_puts(all_ok ? "suspend: all passed, SysRq o next\n" : "suspend: FAILED\n");
    u_sys(__NR_ioctl, 1, TCSBRK, 1);
    if (all_ok)
        p_write_text("/proc/sysrq-trigger", "o");
    for (;;)
        u_sys(__NR_pause);
}

int main(int argc, char **argv, char **)
{
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    u_sys(__NR_mount, (long)"debugfs", (long)"/sys/kernel/debug", (long)"debugfs", 0, 0);
    files();
    read_file("/sys/devices/system/cpu/online");
    static char online[32];
    for (int i = 0; i < 31 && text[i]; i++)
        online[i] = text[i];
    int cpus = online[0] == '0' && online[1] == '-' ? online[2] - '0' + 1 : 1;
    check("a breakpoint of CPU 0 opens", open_cpu0_watch() >= 0, "perf_event_open failed");
    check("a breakpoint of CPU 0 fires", cpu0_write_counted(), "the write went uncounted");
    worker w;
    w.start(cpus);
    check("the child runs", w.alive(), "no bytes from it");
    if (argc > 1 && !u_memcmp(argv[1], "sysrq-o", 8))
        then_power_off(w, online);
    to_ram("mem, woken by the monitor", w, online, true);
    to_ram("mem, woken by the clock's alarm", w, online, false);
    to_idle(w, online);
    statistics();
    w.stop();
    return all_ok ? 0 : 1;
}
