// The HPET's register sequences against a model whose counter the tests
// control, and the CMOS clock's interrupt emulated on the real channel 1.
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/interrupt.h>
#include <tovra/jiffies.h>
#include <tovra/delay.h>
#include <tovra/compiler.h>
#include <x86/hpet.h>
#include <x86/rtc.h>
#include <x86/irqflags.h>
#include <tovra/kernel.h>
#include <tovra/smp.h>
#include <tovra/percpu.h>
#include <tovra/irq.h>
#include <tovra/tick.h>
#include <tovra/timer.h>
#include "hpet_seq.h"
#include <x86/io.h>

namespace {

// The register block as plain memory: the counter moves by counter_step on
// every read of it, CFG answers all ones for the first cfg_ones reads (for
// ever when negative).
struct fake_hpet {
    u32 regs[HPET_MMAP_SIZE / 4] = {};
    int cfg_ones = 0;
    u32 counter_step = 0;

    u32 read(unsigned int off)
    {
        if (off == HPET_CFG && cfg_ones) {
            if (cfg_ones > 0)
                cfg_ones--;
            return 0xffffffffu;
        }
        u32 v = regs[off / 4];
        if (off == HPET_COUNTER)
            regs[off / 4] += counter_step;
        return v;
    }
    void write(u32 v, unsigned int off) { regs[off / 4] = v; }
};

} // namespace

// A block is taken only with a readable CFG, a period whose frequency the
// clock code can hold, and at least two channels.
KTEST(hpet, check_block_refuses_unusable_blocks)
{
    constexpr u32 QEMU_ID = 0x8086a201;     // last channel 2, legacy route
    const struct {
        const char *what;
        u32 period, id;
        int cfg_ones;
        int want;
        unsigned long freq;
    } cases[] = {
        { "QEMU's block", 10000000, QEMU_ID, 0, 0, 100000000 },
        { "CFG all ones for good", 10000000, QEMU_ID, -1, -ENODEV, 0 },
        { "CFG all ones for 1000 reads", 10000000, QEMU_ID, 1000, 0, 100000000 },
        { "CFG all ones for 1001 reads", 10000000, QEMU_ID, 1001, -ENODEV, 0 },
        { "period below the minimum", 99999, QEMU_ID, 0, -ENODEV, 0 },
        { "period at the minimum, 10 GHz", 100000, QEMU_ID, 0, -ENODEV, 0 },
        { "fastest rate that fits 32 bits", 232831, QEMU_ID, 0, 0, 4294960722ul },
        { "period at the maximum", 100000000, QEMU_ID, 0, 0, 10000000 },
        { "period above the maximum", 100000001, QEMU_ID, 0, -ENODEV, 0 },
        { "one channel only", 10000000, QEMU_ID & ~HPET_ID_NUMBER, 0, -ENODEV, 0 },
        { "two channels", 10000000, (QEMU_ID & ~HPET_ID_NUMBER) | 1u << 8, 0, 0, 100000000 },
    };
    for (const auto &c : cases) {
        fake_hpet f;
        f.regs[HPET_PERIOD / 4] = c.period;
        f.regs[HPET_ID / 4] = c.id;
        f.cfg_ones = c.cfg_ones;
        hpet_seq::block_info info = {};
        KEXPECT_EQ(hpet_seq::check_block(f, &info), c.want, "%s", c.what);
        if (c.want == 0)
            KEXPECT_EQ(info.freq, c.freq, "%s", c.what);
    }
}

// The firmware's words are saved as they were, then the counter, the
// legacy route and every channel's interrupt are switched off; capability
// and routing bits stay.
KTEST(hpet, save_and_quiesce_keeps_the_firmware_state)
{
    static fake_hpet f;                 // a block's page of registers, off the stack
    const u32 cfg = HPET_CFG_ENABLE | HPET_CFG_LEGACY;
    const u32 t0 = HPET_TN_ENABLE | HPET_TN_LEVEL | HPET_TN_FSB | HPET_TN_PERIODIC_CAP |
                   (3u << HPET_TN_ROUTE_SHIFT);
    const u32 t1 = HPET_TN_ENABLE | HPET_TN_FSB_CAP | HPET_TN_32BIT;
    f.regs[HPET_CFG / 4] = cfg;
    f.regs[HPET_T0_CFG / 4] = t0;
    f.regs[HPET_T1_CFG / 4] = t1;
    u32 boot[3] = { 0xdead, 0xdead, 0xdead };
    hpet_seq::save_and_quiesce(f, 1, boot);
    KEXPECT_EQ(boot[0], cfg);
    KEXPECT_EQ(boot[1], t0);
    KEXPECT_EQ(boot[2], t1);
    KEXPECT_EQ(f.regs[HPET_CFG / 4], 0u);
    KEXPECT_EQ(f.regs[HPET_T0_CFG / 4], HPET_TN_PERIODIC_CAP | (3u << HPET_TN_ROUTE_SHIFT));
    KEXPECT_EQ(f.regs[HPET_T1_CFG / 4], HPET_TN_FSB_CAP | HPET_TN_32BIT);

    // Without room to save, the block is still quiesced.
    f.regs[HPET_CFG / 4] = cfg;
    f.regs[HPET_T1_CFG / 4] = t1;
    hpet_seq::save_and_quiesce(f, 1, nullptr);
    KEXPECT_EQ(f.regs[HPET_CFG / 4], 0u);
    KEXPECT_EQ(f.regs[HPET_T1_CFG / 4], HPET_TN_FSB_CAP | HPET_TN_32BIT);
}

// A counter that does not move within the wait disables the HPET; the
// check restarts the counter from 0 and leaves it running.
KTEST(hpet, counter_check_needs_a_moving_counter)
{
    const u32 steps[] = { 0, 1 };
    for (u32 step : steps) {
        fake_hpet f;
        f.regs[HPET_COUNTER / 4] = 0x12345;
        f.regs[(HPET_COUNTER + 4) / 4] = 0x6789;
        f.counter_step = step;
        KEXPECT_EQ(hpet_seq::counter_counts(f), step != 0, "step %u", step);
        KEXPECT_EQ(f.regs[(HPET_COUNTER + 4) / 4], 0u);
        KEXPECT(f.regs[HPET_COUNTER / 4] < 0x10, "counter %#x", f.regs[HPET_COUNTER / 4]);
        KEXPECT_EQ(f.regs[HPET_CFG / 4] & HPET_CFG_ENABLE, (u32)HPET_CFG_ENABLE);
    }
}

// A comparator that ends up less than 128 ticks ahead of the counter read
// back after the write may be missed: -ETIME, and the core retries longer.
KTEST(hpet, comparator_too_close_gives_etime)
{
    const struct {
        u32 counter, step;
        unsigned long delta;
        int want;
        u32 cmp;
    } cases[] = {
        { 1000, 0, 192, 0, 1192 },
        { 1000, 64, 192, 0, 1192 },             // exactly 128 ahead
        { 1000, 65, 192, -ETIME, 1192 },        // 127 ahead
        { 1000, 0, 127, -ETIME, 1127 },
        { 0xffffff00u, 0, 0x200, 0, 0x100 },    // across the wrap
        { 5, 0, 0x7fffffff, 0, 0x80000004u },
    };
    for (const auto &c : cases) {
        fake_hpet f;
        f.regs[HPET_COUNTER / 4] = c.counter;
        f.counter_step = c.step;
        KEXPECT_EQ(hpet_seq::program_comparator(f, 2, c.delta), c.want,
                   "counter %#x step %u delta %#lx", c.counter, c.step, c.delta);
        KEXPECT_EQ(f.regs[HPET_Tn_CMP(2) / 4], c.cmp, "counter %#x delta %#lx", c.counter, c.delta);
    }
}

// Periods of the emulated RTC interrupt that went by unserved are caught up
// in one step and counted.
KTEST(hpet, rtc_comparator_catches_up_missed_periods)
{
    const struct {
        u32 counter, cmp, delta;
        int lost;
        u32 new_cmp;
    } cases[] = {
        { 10000, 9800, 640, 0, 10440 },
        { 10000, 7760, 640, 3, 10320 },
        { 10000, 9360, 640, 1, 10640 },         // one period lands on the counter: not ahead
        { 0x100, 0xffffff00u, 0x80, 4, 0x180 },
        { 10000, 7760, 0, 0, 7760 },            // no rate: nothing armed
    };
    for (const auto &c : cases) {
        fake_hpet f;
        f.regs[HPET_COUNTER / 4] = c.counter;
        u32 cmp = c.cmp;
        KEXPECT_EQ(hpet_seq::rtc_catch_up(f, &cmp, c.delta), c.lost, "cmp %#x delta %u", c.cmp,
                   c.delta);
        KEXPECT_EQ(cmp, c.new_cmp, "cmp %#x delta %u", c.cmp, c.delta);
        if (c.delta)
            KEXPECT_EQ(f.regs[HPET_T1_CMP / 4], c.new_cmp);
    }
}

namespace {

// Saves the emulation's state and puts it back.
struct rtc_state_guard {
    unsigned long flags = hpet_rtc_flags, limit = hpet_pie_limit, count = hpet_pie_count;
    int prev = hpet_prev_update_sec;
    struct rtc_time_hms alarm = hpet_alarm_time;
    ~rtc_state_guard()
    {
        hpet_rtc_flags = flags;
        hpet_pie_limit = limit;
        hpet_pie_count = count;
        hpet_prev_update_sec = prev;
        hpet_alarm_time = alarm;
    }
};

} // namespace

// Update: on each change of second, but not for the first second seen.
// Periodic: every hpet_pie_limit-th interrupt. Alarm: on the alarm time.
KTEST(hpet, rtc_emulation_reports_update_periodic_and_alarm)
{
    rtc_state_guard saved;
    irq_guard irqs;
    hpet_rtc_flags = RTC_UF | RTC_PF | RTC_AF;
    hpet_pie_limit = 2;
    hpet_pie_count = 0;
    hpet_prev_update_sec = -1;
    hpet_alarm_time = { 56, 34, 12 };
    const struct {
        unsigned int sec, min, hour, want;
    } steps[] = {
        { 10, 0, 0, 0 },
        { 10, 0, 0, RTC_PF },
        { 11, 0, 0, RTC_UF },
        { 56, 34, 12, RTC_UF | RTC_PF | RTC_AF },
        { 56, 34, 12, RTC_AF },
        { 57, 34, 12, RTC_UF | RTC_PF },
    };
    unsigned int i = 0;
    for (const auto &s : steps) {
        KEXPECT_EQ(hpet_seq::rtc_event_bits(s.sec, s.min, s.hour), s.want, "step %u", i);
        i++;
    }
    // Only the enabled kinds are reported.
    hpet_rtc_flags = RTC_AF;
    KEXPECT_EQ(hpet_seq::rtc_event_bits(58, 34, 12), 0u);
}

namespace {

unsigned int rtc_pf_calls;
unsigned int rtc_bad_flags;

irqreturn_t count_rtc_events(int interrupt, void *)
{
    // The register-C image: the interrupt flag and one interrupt counted.
    if ((interrupt & (RTC_IRQF | 0xff00)) != (RTC_IRQF | 0x100))
        rtc_bad_flags++;
    if (interrupt & RTC_PF)
        WRITE_ONCE(rtc_pf_calls, rtc_pf_calls + 1);
    return IRQ_HANDLED;
}

irqreturn_t other_handler(int, void *)
{
    return IRQ_HANDLED;
}

// Sleeps between looks: spinning costs seconds under icount.
template <class Done>
bool wait_for(Done done, unsigned int limit_ms)
{
    const unsigned long end = jiffies + msecs_to_jiffies(limit_ms);
    while (!done() && time_before(jiffies, end))
        msleep(1);
    return done();
}

} // namespace

// While the legacy route holds IRQ 8, channel 1 delivers the CMOS clock's
// periodic interrupt at the rate asked, below and above 64 Hz.
KTEST(hpet, rtc_emulation_delivers_periodic_interrupts_on_irq8)
{
    if (!is_hpet_enabled()) {
        KEXPECT_EQ(hpet_register_irq_handler(count_rtc_events), -ENODEV);
        KEXPECT_EQ(hpet_set_rtc_irq_bit(RTC_PF), 0);
        return;
    }
    cmos_rtc_irq_aside(true);
    KASSERT(hpet_register_irq_handler(count_rtc_events) == 0);
    KEXPECT_EQ(hpet_register_irq_handler(other_handler), -EBUSY);
    int err = request_irq(8, hpet_rtc_interrupt, 0, "hpet-rtc-test", nullptr);
    KEXPECT_EQ(err, 0);
    const unsigned long freqs[] = { 16, 64, 1024 };
    for (unsigned long freq : freqs) {
        if (err)
            break;
        // An eighth of a second of periodic interrupts.
        const unsigned int want = freq / 8;
        KEXPECT_EQ(hpet_set_periodic_freq(freq), 1);
        rtc_pf_calls = 0;
        // The main counter is the time base: the tick's rate depends on
        // the emulator's handling of a periodic channel.
        u32 c0 = hpet_readl(HPET_COUNTER);
        KEXPECT_EQ(hpet_set_rtc_irq_bit(RTC_PF), 1);
        bool came = wait_for([want] { return READ_ONCE(rtc_pf_calls) >= want; }, 3000);
        u32 c1 = hpet_readl(HPET_COUNTER);
        KEXPECT_EQ(hpet_mask_rtc_irq_bit(RTC_PF), 1);
        KEXPECT(came, "%lu Hz: %u of %u interrupts", freq, rtc_pf_calls, want);
        // Channel 1 runs at 64 Hz at least: its step is a 64th of a second
        // or the period asked for above that.
        const unsigned long step = freq > DEFAULT_RTC_INT_FREQ ? hpet_pie_delta : hpet_default_delta;
        const unsigned long rate = freq > DEFAULT_RTC_INT_FREQ ? freq : DEFAULT_RTC_INT_FREQ;
        const unsigned long exact = hpet_freq / rate, slack = exact / 1000 + 1;
        KEXPECT(step + slack >= exact && step <= exact + slack,
                "%lu Hz: step %lu ticks at %lu Hz", freq, step, hpet_freq);
        u64 ms = (u64)(c1 - c0) * 1000 / hpet_freq;
        // Never early; a busy host delays the handler thread at will.
        KEXPECT(ms >= 122, "%lu Hz: %u interrupts in %llu ms", freq, want, ms);
    }
    KEXPECT_EQ(rtc_bad_flags, 0u);
    // Masked: channel 1 is off and no more events arrive.
    KEXPECT_EQ(hpet_readl(HPET_T1_CFG) & HPET_TN_ENABLE, 0u);
    unsigned int after = READ_ONCE(rtc_pf_calls);
    mdelay(50);
    KEXPECT_EQ(READ_ONCE(rtc_pf_calls), after);
    if (!err)
        free_irq(8, nullptr);
    hpet_unregister_irq_handler(count_rtc_events);
    KEXPECT_EQ(hpet_rtc_flags, 0ul);
    KEXPECT_EQ(hpet_register_irq_handler(other_handler), 0);
    hpet_unregister_irq_handler(other_handler);
    cmos_rtc_irq_aside(false);
}

// A message-capable channel outside the legacy pair and the reserved last
// channel becomes this CPU's tick device on its own interrupt; without one
// the lookup takes none.
KTEST(hpet, msi_channel_ticks_its_cpu)
{
    if (!hpet_virt_address)
        return;
    const u32 id = hpet_readl(HPET_ID);
    const unsigned int last = (id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT;
    bool capable = false;
    for (unsigned int i = id & HPET_ID_LEGSUP ? 2 : 0; i < last; i++)
        capable |= (hpet_readl(HPET_Tn_CFG(i)) & HPET_TN_FSB_CAP) != 0;
    struct hpet_dev *hdev;
    struct clock_event_device *tick;
    {
        irq_guard g;
        hdev = this_cpu_read(cpu_hpet_dev);
        tick = tick_get_device(smp_processor_id())->evtdev;
    }
    KEXPECT_EQ(hdev != nullptr, capable, "channel %d", hdev ? (int)hdev->num : -1);
    if (!hdev)
        return;
    KEXPECT(hdev->num >= 2 && hdev->num < last, "channel %u of %u", hdev->num, last);
    KEXPECT((hdev->flags & (HPET_DEV_VALID | HPET_DEV_USED)) == (HPET_DEV_VALID | HPET_DEV_USED));
    char name[10];
    snprintf(name, sizeof(name), "hpet%u", hdev->num);
    KEXPECT(!strcmp(hdev->name, name), "%s", hdev->name);
    KEXPECT(tick == &hdev->evt, "tick device %s", tick ? tick->name : "none");
    struct irq_chip *chip = irq_get_chip(hdev->irq);
    KEXPECT(chip && !strcmp(chip->name, "HPET_MSI"), "chip %s", chip ? chip->name : "none");
    KEXPECT(hpet_readl(HPET_Tn_CFG(hdev->num)) & HPET_TN_FSB);
    // Its interrupts are the ticks.
    unsigned int k0 = kstat_irqs(hdev->irq);
    unsigned long j0 = jiffies;
    mdelay(100);
    unsigned int k1 = kstat_irqs(hdev->irq);
    unsigned long j1 = jiffies;
    KEXPECT(k1 - k0 >= 20, "%u interrupts in 100 ms", k1 - k0);
    KEXPECT((long)(k1 - k0) - (long)(j1 - j0) <= 1 && (long)(j1 - j0) - (long)(k1 - k0) <= 1,
            "%u interrupts, %lu ticks", k1 - k0, j1 - j0);
}

// Physical memory nothing answers on the emulated machines: it reads 0.
// A firmware HPET there has one comparator by its capabilities, matching
// one interrupt, and a period of 0: /dev/hpet refuses the block instead of
// dividing by that period.
KTEST(hpet, chardev_refuses_a_block_that_reads_nothing)
{
    constexpr u32 SILENT_BASE = 0xd0000000;
    struct hpet_data hd = {};
    hd.hd_phys_address = SILENT_BASE;
    hd.hd_address = ioremap_nocache(SILENT_BASE, 0x400);
    KASSERT(hd.hd_address);
    u32 cap = readl(hd.hd_address), period = readl((char *)hd.hd_address + 4);
    KEXPECT(cap == 0 && period == 0, "the memory reads %#x %#x", cap, period);
    hd.hd_nirqs = 1;
    hd.hd_irq[0] = 9;
    if (cap == 0 && period == 0)
        KEXPECT_EQ(hpet_alloc(&hd), -ENODEV);
    iounmap(hd.hd_address);
}
