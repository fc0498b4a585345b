// The legacy timer line's set-up and the profiler's charging of lock
// functions to their callers.
#include <tovra/ktest.h>
#include <tovra/interrupt.h>
#include <tovra/irqdesc.h>
#include <tovra/clockchips.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <x86/i8253.h>
#include <x86/hpet.h>
#include <x86/time.h>
#include <x86/tsc.h>
#include <x86/msr.h>
#include <tovra/math64.h>
#include <x86/x86_init.h>
#include <x86/ptrace.h>
#include <x86/segment.h>
#include <x86/io.h>
#include <x86/irqflags.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>

// The HPET on its legacy route is the boot tick device, or else the PIT;
// either way IRQ 0 has the timer action, once, hard and unthreaded.
KTEST(x86_time, boot_tick_device_drives_irq0_through_one_timer_action)
{
    struct clock_event_device *want = is_hpet_enabled() ? &hpet_clockevent : &i8253_clockevent;
    KEXPECT(global_clock_event == want, "%s", global_clock_event ? global_clock_event->name : "none");
    KEXPECT(hpet_clockevent.cpumask || is_hpet_enabled() == 0, "the HPET tick serves no CPU");
    KEXPECT(!is_hpet_enabled() || i8253_clockevent.mode == CLOCK_EVT_MODE_UNUSED,
            "the PIT was set up beside the HPET");
    struct irq_desc *desc = irq_to_desc(0);
    KASSERT(desc);
    struct irqaction *act = desc->action;
    KASSERT(act);
    KEXPECT(!strcmp(act->name, "timer"), "name %s", act->name);
    KEXPECT_EQ(act->flags, 0x15a20u);
    KEXPECT(act->next == nullptr, "IRQ 0 has a second action %s", act->next ? act->next->name : "");
    KEXPECT(act->thread == nullptr && act->thread_fn == nullptr);
}

KTEST(x86_time, profile_pc_charges_lock_functions_to_their_caller)
{
    const unsigned long in_lock = (unsigned long)_raw_spin_unlock_bh;
    const unsigned long caller = (unsigned long)profile_pc;     // any kernel text
    const unsigned long eflags = X86_EFLAGS_IF | 0x2;
    KASSERT(in_lock_functions(in_lock));
    KASSERT(!in_lock_functions(caller));
    struct {
        const char *what;
        unsigned long cs, flags, ip, word0, word1, want;
    } cases[] = {
        { "kernel, outside the lock functions", __KERNEL_CS, eflags, caller, caller, caller, caller },
        { "kernel lock function, return address on top", __KERNEL_CS, eflags, in_lock, caller, 0, caller },
        { "kernel lock function, saved flags on top", __KERNEL_CS, eflags, in_lock, eflags, caller, caller },
        { "kernel lock function, no address on the stack", __KERNEL_CS, eflags, in_lock, eflags, 0x1234, in_lock },
        { "user mode", __USER_CS, eflags, in_lock, caller, caller, in_lock },
        { "virtual-8086 mode", 0, eflags | X86_EFLAGS_VM, in_lock, caller, caller, in_lock },
    };
    for (const auto &c : cases) {
        // From kernel mode no sp/ss are pushed: their slots are the first
        // two words of the interrupted stack.
        struct pt_regs regs = {};
        regs.cs = c.cs;
        regs.flags = c.flags;
        regs.ip = c.ip;
        regs.sp = c.word0;
        regs.ss = c.word1;
        KEXPECT_EQ(profile_pc(&regs), c.want, "%s", c.what);
    }
}

KTEST(x86_time, isa_hole_is_untracked)
{
    struct {
        u64 start, end;
        bool isa;
    } cases[] = {
        { 0xa0000, 0x100000, true },
        { 0xc0000, 0xc8000, true },
        { 0x9f000, 0xa1000, false },
        { 0xf0000, 0x100001, false },
        { 0x100000, 0x200000, false },
    };
    for (const auto &c : cases)
        KEXPECT_EQ(x86_platform.is_untracked_pat_range(c.start, c.end), c.isa,
                   "[%#llx, %#llx)", c.start, c.end);
}

namespace {

// Channel 0 counts down from PIT_LATCH once per tick; its latched count.
unsigned int pit_ch0_count()
{
    raw_spin_guard_irqsave g(&i8253_lock);
    outb(0x00, PIT_MODE);
    unsigned int lo = inb(PIT_CH0);
    return lo | inb(PIT_CH0) << 8;
}

} // namespace

// The delays wait real time, measured on the HPET's counter, or without an
// HPET on the PIT's channel 0: at least the time asked for.
KTEST(x86_time, delays_wait_real_time)
{
    if (is_hpet_enabled()) {
        const u32 want = hpet_freq / 1000;      // 1 ms
        irq_guard g;
        u32 c0 = hpet_readl(HPET_COUNTER);
        udelay(1000);
        u32 elapsed = hpet_readl(HPET_COUNTER) - c0;
        KEXPECT(elapsed >= want, "udelay(1000) took %u HPET ticks of %u", elapsed, want);
    } else {
        constexpr unsigned int WANT_TICKS = (PIT_TICK_RATE + 999) / 1000;   // 1 ms
        // Less than a channel-0 period passes, unless the emulator itself
        // stalls: one more try then.
        unsigned int elapsed = 0;
        for (int attempt = 0; attempt < 3 && elapsed < WANT_TICKS; attempt++) {
            irq_guard g;
            unsigned int c0 = pit_ch0_count();
            udelay(1000);
            unsigned int c1 = pit_ch0_count();
            elapsed = (c0 + PIT_LATCH - c1) % PIT_LATCH;
        }
        KEXPECT(elapsed >= WANT_TICKS - 2, "udelay(1000) took %u PIT ticks", elapsed);
    }

    // Ticks never come much faster than real time, which the time-stamp
    // counter measures: a busy host stretches the wait for both alike.
    // The slack covers a tick the host held back before the start and
    // delivers inside the wait; twice the rate would still show.
    u64 c0 = rdtsc();
    unsigned long j0 = jiffies;
    mdelay(100);
    unsigned long ticks = jiffies - j0;
    u64 real = div64_u64((rdtsc() - c0) * HZ, (u64)tsc_khz * 1000);
    KEXPECT(ticks <= real * 3 / 2 + 10, "mdelay(100) saw %lu ticks in %llu ticks of real time", ticks,
            (unsigned long long)real);
}
