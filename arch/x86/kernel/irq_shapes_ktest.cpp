// Real interrupts in the machine's shape of the run: the default machine
// (local APIC and IO-APIC found through the MADT), "acpi=off" (the MP
// table) and "noapic" (the 8259 pair only). The PIT's IRQ 0 and the RTC's
// periodic interrupt on IRQ 8 are the sources.
#include <tovra/ktest.h>
#include <x86/rtc.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/clockchips.h>
#include <tovra/delay.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/sched.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <x86/io.h>
#include <x86/i8253.h>
#include <x86/hpet.h>
#include <tovra/tick.h>
#include <tovra/hrtimer.h>
#include <tovra/smp.h>
#include <x86/irqflags.h>

namespace {

// Busy-waits up to about limit_ms milliseconds of real time for done();
// interrupts and preemption stay possible meanwhile. The limits only guard
// against a hang: a loaded host may hold the interrupts back for seconds.
constexpr unsigned int HANG_MS = 60000;
template <class Done>
bool wait_for(Done done, unsigned int limit_ms)
{
    for (unsigned int i = 0; i < limit_ms && !done(); i++)
        mdelay(1);
    return done();
}

struct tick_probe {
    unsigned int runs;
    unsigned int wrong_context;
    void (*original)(struct clock_event_device *);
} ticks;

void counting_tick(struct clock_event_device *dev)
{
    if (!in_irq() || !irqs_disabled())
        ticks.wrong_context++;
    ticks.runs++;
    ticks.original(dev);
}

} // namespace

// The line's chip tells which controller delivers it.
KTEST(irq_shapes, legacy_lines_use_the_controller_of_the_shape)
{
    const char *want = ktest_booted_with("noapic") ? "XT-PIC" : "IO-APIC";
    const unsigned int lines[] = { 0, 8 };
    for (unsigned int irq : lines) {
        struct irq_chip *chip = irq_get_chip(irq);
        KASSERT(chip && chip->name);
        // Start-up's timer check judges the timer's route from 40 ms of real
        // time; on a stalled host it may rightly settle on the local APIC's
        // virtual wire.
        bool fell_back = irq == 0 && !strcmp(want, "IO-APIC") && !strcmp(chip->name, "local-APIC");
        KEXPECT(!strcmp(chip->name, want) || fell_back, "irq %u: chip %s, want %s", irq,
                chip->name, want);
    }
}

// Every tick runs this CPU's tick device's handler once, in hard-interrupt
// context with interrupts off, and advances jiffies once; when that device
// is the one on IRQ 0 (no local APIC timer), each tick is one IRQ 0.
KTEST(irq_shapes, timer_irq_runs_the_tick_handler_per_interrupt)
{
    constexpr unsigned int WANT = 20;
    struct clock_event_device *evt;
    {
        irq_guard g;
        evt = tick_get_device(smp_processor_id())->evtdev;
    }
    KASSERT(evt);
    const bool on_irq0 = evt == global_clock_event;
    unsigned long j0, j1;
    unsigned int k0, k1;
    {
        irq_guard g;
        ticks = { 0, 0, evt->event_handler };
        evt->event_handler = counting_tick;
        j0 = jiffies;
        k0 = kstat_irqs(0);
    }
    bool came = wait_for([] { return READ_ONCE(ticks.runs) >= WANT; }, HANG_MS);
    {
        irq_guard g;
        evt->event_handler = ticks.original;
        j1 = jiffies;
        k1 = kstat_irqs(0);
    }
    KEXPECT(came, "%u ticks in %u s", ticks.runs, HANG_MS / 1000);
    KEXPECT_EQ(ticks.wrong_context, 0u);
    // A tickless CPU also catches jiffies up on interrupt entry, without a
    // tick of its own: never fewer jiffies than ticks. In high-resolution
    // mode the device fires for every timer due, the tick among them (more
    // of them on a busy host), so only time's moving is certain there.
    if (ticks.original != hrtimer_interrupt)
        KEXPECT(j1 - j0 >= ticks.runs, "%lu jiffies in %u ticks", j1 - j0, ticks.runs);
    else
        KEXPECT(j1 != j0, "jiffies stood still over %u timer events", ticks.runs);
    if (on_irq0)
        KEXPECT_EQ(k1 - k0, ticks.runs);
}

namespace {

// The CMOS index and data ports; the index write and the data access must
// not be split by another user.
constexpr u16 CMOS_INDEX = 0x70, CMOS_DATA = 0x71;
constexpr u8 RTC_RATE_128HZ = 0x09;
DEFINE_RAW_SPINLOCK(cmos_test_lock);

u8 cmos_read(u8 reg)
{
    raw_spin_guard_irqsave g(&cmos_test_lock);
    outb(reg, CMOS_INDEX);
    return inb(CMOS_DATA);
}

void cmos_write(u8 reg, u8 value)
{
    raw_spin_guard_irqsave g(&cmos_test_lock);
    outb(reg, CMOS_INDEX);
    outb(value, CMOS_DATA);
}

struct rtc_probe {
    unsigned int runs;
    unsigned int wrong_context;     // not in its "irq/8-" thread at FIFO 50
} probe_a, probe_b;
unsigned int tasklet_runs;

void note_run(struct rtc_probe *p)
{
    struct task_struct *t = current;
    if (in_irq() || t->policy != SCHED_FIFO || t->rt_priority != 50 ||
        strncmp(t->comm, "irq/8-", 6))
        p->wrong_context++;
    p->runs++;
}

void probe_tasklet_fn(unsigned long)
{
    tasklet_runs++;
}
DECLARE_TASKLET(probe_tasklet, probe_tasklet_fn, 0);

// Reading register C acknowledges the RTC, which then interrupts again.
// While the HPET's legacy route holds IRQ 8, its channel 1 stands in for
// the RTC and is re-armed here, as the RTC driver does.
irqreturn_t rtc_first(int irq, void *dev_id)
{
    if (is_hpet_enabled()) {
        hpet_rtc_interrupt(irq, nullptr);
        note_run((struct rtc_probe *)dev_id);
        tasklet_schedule(&probe_tasklet);
        return IRQ_HANDLED;
    }
    u8 c = cmos_read(RTC_REG_C);
    note_run((struct rtc_probe *)dev_id);
    if (!(c & RTC_PF))
        return IRQ_NONE;
    tasklet_schedule(&probe_tasklet);
    return IRQ_HANDLED;
}

// The other sharer: its device never interrupts.
irqreturn_t rtc_second(int irq, void *dev_id)
{
    note_run((struct rtc_probe *)dev_id);
    return IRQ_NONE;
}

} // namespace

// The RTC's periodic interrupt reaches both sharers of IRQ 8, each in its
// own handler thread at real-time priority 50, and a tasklet scheduled by
// a handler runs.
KTEST(irq_shapes, rtc_interrupt_reaches_shared_threaded_handlers)
{
    constexpr unsigned int WANT = 8;
    probe_a = {};
    probe_b = {};
    tasklet_runs = 0;
    u8 a = cmos_read(RTC_REG_A);
    u8 b = cmos_read(RTC_REG_B);
    KASSERT(!(b & RTC_PIE), "the RTC's periodic interrupt is already on");

    cmos_rtc_irq_aside(true);
    int err = request_irq(8, rtc_first, IRQ_REQ_SHARED, "rtc-probe-a", &probe_a);
    KASSERT(err == 0, "request_irq: %d", err);
    err = request_irq(8, rtc_second, IRQ_REQ_SHARED, "rtc-probe-b", &probe_b);
    KEXPECT(err == 0, "second request_irq: %d", err);

    const bool hpet = is_hpet_enabled();
    if (hpet) {
        hpet_set_periodic_freq(128);
        hpet_set_rtc_irq_bit(RTC_PIE);
    } else {
        cmos_write(RTC_REG_A, (a & 0xf0) | RTC_RATE_128HZ);
        (void)cmos_read(RTC_REG_C);
        cmos_write(RTC_REG_B, b | RTC_PIE);
    }
    bool came = wait_for([] {
        return READ_ONCE(probe_a.runs) >= WANT && READ_ONCE(probe_b.runs) >= WANT &&
               READ_ONCE(tasklet_runs) > 0;
    }, HANG_MS);
    if (hpet) {
        hpet_mask_rtc_irq_bit(RTC_PIE);
    } else {
        cmos_write(RTC_REG_B, b);
        (void)cmos_read(RTC_REG_C);
        cmos_write(RTC_REG_A, a);
    }

    if (err == 0)
        free_irq(8, &probe_b);
    free_irq(8, &probe_a);
    tasklet_kill(&probe_tasklet);
    cmos_rtc_irq_aside(false);

    KEXPECT(came, "runs %u/%u, tasklet %u", probe_a.runs, probe_b.runs, tasklet_runs);
    KEXPECT_EQ(probe_a.wrong_context, 0u);
    KEXPECT_EQ(probe_b.wrong_context, 0u);
}
