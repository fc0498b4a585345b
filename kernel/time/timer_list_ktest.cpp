// The timer-list report: its positions, a queued high-resolution timer's
// lines, empty bases and the tick devices.
#include <tovra/ktest.h>
#include <tovra/hrtimer.h>
#include <tovra/ktime.h>
#include <tovra/timer.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include "timer_list.h"

namespace {

struct report {
    static constexpr size_t SIZE = 16384;
    char *buf;
    struct seq_file m;
    timer_list_detail::iter it;
    report() : buf((char *)kmalloc(SIZE, GFP_KERNEL)) {}
    ~report() { kfree(buf); }
    // The text of position pos, or nullptr past the end.
    const char *at(loff_t pos)
    {
        m = { buf, SIZE, 0, 0 };
        if (!timer_list_detail::show_position(&m, &it, pos))
            return nullptr;
        buf[m.count < SIZE ? m.count : SIZE - 1] = '\0';
        return buf;
    }
};

extern "C" enum hrtimer_restart tl_hr_fn(struct hrtimer *)
{
    return HRTIMER_NORESTART;
}

} // namespace

// Header, one position per online CPU, the tick-device header, the CPUs'
// tick devices, then the end.
KTEST(timer_list, positions_cover_header_cpus_and_tick_devices)
{
    report r;
    KASSERT(r.buf);
    const char *t = r.at(0);
    KASSERT(t);
    KEXPECT(!strncmp(t, "Timer List Version: v0.7\nHRTIMER_MAX_CLOCK_BASES: 4\nnow at ", 59), "%s", t);
    unsigned int n = num_online_cpus();
    loff_t pos = 1;
    int cpu;
    for_each_online_cpu(cpu) {
        t = r.at(pos++);
        KASSERT(t);
        char want[16];
        snprintf(want, sizeof(want), "cpu: %d\n", cpu);
        KEXPECT(!strncmp(t, want, strlen(want)), "%s", t);
        KEXPECT(strstr(t, "\njiffies: "));
    }
    t = r.at(pos++);
    KASSERT(t);
    KEXPECT(!strncmp(t, "Tick Device: mode:     ", 23), "%s", t);
    KEXPECT(strstr(t, "Broadcast device\nClock Event Device: "), "%s", t);
    KEXPECT(strstr(t, "\ntick_broadcast_mask: "), "%s", t);
    KEXPECT(strstr(t, "\ntick_broadcast_oneshot_mask: "), "%s", t);
    for_each_online_cpu(cpu) {
        t = r.at(pos++);
        KASSERT(t);
        char want[40];
        snprintf(want, sizeof(want), "Per CPU device: %d\nClock Event Device: ", cpu);
        KEXPECT(strstr(t, want), "%s", t);
        KEXPECT(strstr(t, " event_handler:  "), "%s", t);
    }
    KEXPECT(r.at(pos) == nullptr, "position %lld past %u CPUs", (long long)pos, n);
}

// A queued timer is listed under its base with its function and expiry
// relative to the report's time; an empty base goes straight on.
KTEST(timer_list, queued_timer_and_empty_base)
{
    report r;
    KASSERT(r.buf);
    struct hrtimer named, anonymous;
    hrtimer_init(&named, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    named.function = tl_hr_fn;
    hrtimer_init(&anonymous, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    // Never called: it is cancelled long before it is due.
    auto *heap = kmalloc(16, GFP_KERNEL);
    KASSERT(heap);
    anonymous.function = (enum hrtimer_restart (*)(struct hrtimer *))heap;
    hrtimer_start(&named, ns_to_ktime(1000LL * NSEC_PER_SEC), HRTIMER_MODE_REL);
    hrtimer_start(&anonymous, ns_to_ktime(1001LL * NSEC_PER_SEC), HRTIMER_MODE_REL);

    KASSERT(r.at(0));
    u64 now = r.it.now;
    loff_t pos = 1 + smp_processor_id();   // this CPU's position when CPUs 0.. are online
    const char *t = r.at(pos);
    hrtimer_cancel(&named);
    hrtimer_cancel(&anonymous);
    kfree(heap);
    KASSERT(t);

    const char *line = strstr(t, ", tl_hr_fn, S:01, ");
    KEXPECT(line, "%s", t);
    KEXPECT(strstr(t, ", <"), "the anonymous function as an address: %s", t);
    if (line) {
        const char *exp = strstr(line, " # expires at ");
        KASSERT(exp);
        unsigned long long soft = 0, hard = 0;
        long long in_soft = 0, in_hard = 0;
        KASSERT(sscanf(exp, " # expires at %llu-%llu nsecs [in %lld to %lld", &soft, &hard,
                       &in_soft, &in_hard) == 4, "%s", exp);
        // Armed 1000 s ahead a moment before the report's time.
        KEXPECT(soft - now > 999ULL * NSEC_PER_SEC && soft - now <= 1000ULL * NSEC_PER_SEC, "%s", exp);
        KEXPECT_EQ(in_soft, (long long)(soft - now));
        KEXPECT_EQ(in_hard, (long long)(hard - now));
    }
    // Nothing is queued on the boot-time base.
    KEXPECT(strstr(t, " clock 2:\n") && strstr(t, "active timers:\n clock 3:\n"), "%s", t);
    KEXPECT(strstr(t, "  .hres_active    : "), "%s", t);
    KEXPECT(strstr(t, "  .idle_expires   : "), "%s", t);
}

// The console report carries the same text.
KTEST(timer_list, console_report)
{
    ktest_console_capture cap;
    sysrq_timer_list_show();
    const char *t = cap.finish();
    KEXPECT(strstr(t, "Timer List Version: v0.7\n"), "%s", t);
    KEXPECT(strstr(t, "cpu: 0\n"));
    KEXPECT(strstr(t, "Per CPU device: 0\n"));
}
