// The time-stamp counter: calibration at start-up (model-specific registers,
// else the PIT cross-checked with the HPET or the PM timer), the per-CPU
// cycles-to-nanoseconds scales, the scheduler clock, the clock source "tsc"
// with its refined calibration, and marking the counter unstable.
#include "tsc_calc.h"
#include <tovra/acpi_pmtmr.h>
#include <tovra/clocksource.h>
#include <tovra/cpufreq.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kthread.h>
#include <tovra/mutex.h>
#include <tovra/notifier.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/sched_clock.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/apic.h>
#include <x86/cpufeature.h>
#include <x86/hpet.h>
#include <x86/i8253.h>
#include <x86/io.h>
#include <x86/irqflags.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <x86/topology.h>
#include <x86/tsc.h>
#include <tovra/workqueue.h>
#include <x86/x86_init.h>
#include <tovra/kbench.h>

namespace {

constexpr unsigned int MSR_FSB_FREQ = 0xcd;
constexpr unsigned int MSR_PLATFORM_INFO = 0xce;
constexpr unsigned int MSR_IA32_PERF_STATUS = 0x198;

// Port 0x61: bit 0 gates PIT channel 2, bit 1 drives the speaker, bit 5
// reads channel 2's output.
constexpr u16 PORT_B = 0x61;

// The slow calibration: 10 ms rounds, 50 ms once the PIT gave nothing.
constexpr unsigned long CAL_MS = 10;
constexpr unsigned long CAL_LATCH = PIT_TICK_RATE / (1000 / CAL_MS);
constexpr unsigned long CAL_PIT_LOOPS = 1000;
constexpr unsigned long CAL2_MS = 50;
constexpr unsigned long CAL2_LATCH = PIT_TICK_RATE / (1000 / CAL2_MS);
constexpr unsigned long CAL2_PIT_LOOPS = 5000;
// A read of the PIT output that never goes high (no PIT) ends the round
// after this many reads instead of hanging start-up.
constexpr unsigned long PIT_MAX_READS = 2000000;

// The quick calibration: at most 50 ms, steps of 256 PIT ticks.
constexpr unsigned int MAX_QUICK_PIT_MS = 50;
constexpr unsigned int MAX_QUICK_PIT_ITERATIONS = MAX_QUICK_PIT_MS * PIT_TICK_RATE / 1000 / 256;
static_assert(MAX_QUICK_PIT_ITERATIONS == 233);

// A reference read that took longer than this was disturbed (SMI).
constexpr u64 SMI_TRESHOLD = 50000;
constexpr int MAX_RETRIES = 5;

constexpr u64 JIFFY_NS = 1000000000ULL / HZ;

u64 jiffies_clock_ns(void)
{
    return (jiffies_64 - INITIAL_JIFFIES) * JIFFY_NS;
}

bool boot_has(unsigned int bit)
{
    return cpu_has(&boot_cpu_data, bit);
}

} // namespace

extern "C" {

unsigned long cpu_khz;
EXPORT_SYMBOL(cpu_khz);
unsigned long tsc_khz;
EXPORT_SYMBOL(tsc_khz);
int tsc_disabled = -1;
int tsc_unstable;
int tsc_clocksource_reliable;
int no_sched_irq_time;
struct static_key __use_tsc = STATIC_KEY_INIT_FALSE;
u64 cyc2ns_suspend;
DEFINE_PER_CPU_SHARED_ALIGNED(struct cyc2ns, cyc2ns);
DECLARE_PER_CPU(unsigned long, cpu_loops_per_jiffy);

extern const struct freq_desc freq_desc_tables[5];
const struct freq_desc freq_desc_tables[5] = {
    { 6, 0x27, 0, { 0, 0, 0, 0, 0, 99840, 0, 83200 } },
    { 6, 0x35, 0, { 0, 133200, 0, 0, 0, 99840, 0, 83200 } },
    { 6, 0x4a, 1, { 0, 99840, 133200, 0, 0, 0, 0, 0 } },
    { 6, 0x37, 1, { 83200, 99840, 133200, 166400, 0, 0, 0, 0 } },
    { 6, 0x5a, 1, { 83200, 99840, 133200, 99840, 0, 0, 0, 0 } },
};

unsigned long long native_read_tsc(void)
{
    return native_rdtsc();
}

u64 trace_clock_x86_tsc(void)
{
    return rdtsc_ordered();
}

// ---------------------------------------------------------------------------
// Cycles to nanoseconds.

static void cyc2ns_data_init(struct cyc2ns_data *data)
{
    data->cyc2ns_mul = 0;
    data->cyc2ns_shift = CYC2NS_SCALE_FACTOR;
    data->cyc2ns_offset = 0;
    data->__count = 0;
}

static void cyc2ns_init(int cpu)
{
    struct cyc2ns *c2n = &per_cpu(cyc2ns, cpu);
    cyc2ns_data_init(&c2n->data[0]);
    cyc2ns_data_init(&c2n->data[1]);
    c2n->head = c2n->data;
    c2n->tail = c2n->data;
}

struct cyc2ns_data *cyc2ns_read_begin(void)
{
    preempt_disable_notrace();
    struct cyc2ns_data *head = this_cpu_read(cyc2ns.head);
    head->__count++;
    barrier();
    return head;
}

void cyc2ns_read_end(struct cyc2ns_data *head)
{
    barrier();
    // The outermost reader of this entry lets writers reuse the other one.
    if (!--head->__count)
        this_cpu_write(cyc2ns.tail, head);
    preempt_enable_notrace();
}

static inline u64 cycles_2_ns(u64 cyc)
{
    preempt_disable_notrace();
    u64 ns = __cycles_2_ns(cyc);
    preempt_enable_notrace();
    return ns;
}

// From task context only: a reader on the local CPU runs with preemption
// off, so none is in progress here, and a CPU that is not online has none.
void set_cyc2ns_scale(unsigned long khz, int cpu)
{
    unsigned long flags;
    local_irq_save(flags);
    sched_clock_idle_sleep_event();
    if (khz) {
        struct cyc2ns *c2n = &per_cpu(cyc2ns, cpu);
        struct cyc2ns_data *cur = READ_ONCE(c2n->head);
        struct cyc2ns_data *data = cur == &c2n->data[0] ? &c2n->data[1] : &c2n->data[0];
        if (cpu == smp_processor_id() || !cpu_online(cpu))
            WRITE_ONCE(c2n->tail, cur);
        while (READ_ONCE(c2n->tail) == data)
            cpu_relax();

        u64 tsc_now = rdtsc();
        u64 ns_now = cur->cyc2ns_offset + tsc_calc::mul_shr(tsc_now, cur->cyc2ns_mul);
        data->cyc2ns_mul = tsc_calc::cyc2ns_mul(khz);
        data->cyc2ns_shift = CYC2NS_SCALE_FACTOR;
        data->cyc2ns_offset = ns_now - tsc_calc::mul_shr(tsc_now, data->cyc2ns_mul);
        smp_wmb();
        WRITE_ONCE(c2n->head, data);
    }
    sched_clock_idle_wakeup_event(0);
    local_irq_restore(flags);
}

unsigned long long native_sched_clock(void)
{
    if (!static_key_false(&__use_tsc))
        return jiffies_clock_ns();
    return cycles_2_ns(rdtsc());
}

unsigned long long sched_clock(void)
{
    return native_sched_clock();
}

unsigned long long __sched_clock(void)
{
    if (!static_key_false(&__use_tsc))
        return jiffies_clock_ns();
    return __cycles_2_ns(rdtsc());
}

// ---------------------------------------------------------------------------
// Trust.

int check_tsc_unstable(void)
{
    return READ_ONCE(tsc_unstable);
}
EXPORT_SYMBOL_GPL(check_tsc_unstable);

int check_tsc_disabled(void)
{
    return tsc_disabled;
}
EXPORT_SYMBOL_GPL(check_tsc_disabled);

int recalibrate_cpu_khz(void)
{
    return -ENODEV;
}
EXPORT_SYMBOL(recalibrate_cpu_khz);

void mark_tsc_unstable(const char *reason)
{
    if (__atomic_exchange_n(&tsc_unstable, 1, __ATOMIC_SEQ_CST))
        return;
    clear_sched_clock_stable();
    printk(KERN_INFO "tsc: Marking TSC unstable due to %s\n", reason);
    // Before registration the flags are all there is to change.
    if (clocksource_tsc.mult) {
        clocksource_mark_unstable(&clocksource_tsc);
    } else {
        clocksource_tsc.flags |= CLOCK_SOURCE_UNSTABLE;
        clocksource_tsc.rating = 0;
    }
}
EXPORT_SYMBOL_GPL(mark_tsc_unstable);

int unsynchronized_tsc(void)
{
    if (!boot_has(X86_FEATURE_TSC) || check_tsc_unstable())
        return 1;
    if (boot_has(X86_FEATURE_CONSTANT_TSC) || tsc_clocksource_reliable)
        return 0;
    if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL)
        return 0;
    return num_possible_cpus() > 1;
}

static int __init notsc_setup(char *)
{
    printk(KERN_WARNING "tsc: Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely\n");
    tsc_disabled = 1;
    return 1;
}
__setup("notsc", notsc_setup);

static int __init tsc_setup(char *str)
{
    if (!strcmp(str, "reliable"))
        tsc_clocksource_reliable = 1;
    if (!strncmp(str, "noirqtime", 9))
        no_sched_irq_time = 1;
    return 1;
}
__setup("tsc=", tsc_setup);

// ---------------------------------------------------------------------------
// Calibration.

// A register that faults on this processor reads as absent: false.
static bool read_msr(unsigned int msr, u64 *v)
{
    return rdmsrl_safe(msr, v) == 0;
}

unsigned long try_msr_calibrate_tsc(void)
{
    const struct freq_desc *row = nullptr;
    for (const struct freq_desc &d : freq_desc_tables)
        if (d.x86_family == boot_cpu_data.x86 && d.x86_model == boot_cpu_data.x86_model)
            row = &d;
    if (!row)
        return 0;

    u64 v;
    u32 ratio = 0, freq = 0, id = 0;
    if (read_msr(row->msr_plat ? MSR_PLATFORM_INFO : MSR_IA32_PERF_STATUS, &v))
        ratio = tsc_calc::msr_ratio(row->msr_plat, v);
    printk(KERN_INFO "Maximum core-clock to bus-clock ratio: 0x%x\n", ratio);
    if (ratio && read_msr(MSR_FSB_FREQ, &v)) {
        id = (u32)v & 0x7;
        freq = row->freqs[id];
        printk(KERN_INFO "Resolved frequency ID: %u, frequency: %u KHz\n", id, freq);
    }
    if (!freq) {
        printk(KERN_WARNING "Fast TSC calibration using MSR failed\n");
        return 0;
    }
    unsigned long res = (unsigned long)freq * ratio;
    printk(KERN_INFO "TSC runs at %lu KHz\n", res);
    lapic_timer_frequency = (freq * 1000) / HZ;
    printk(KERN_INFO "lapic_timer_frequency = %d\n", lapic_timer_frequency);
    return res;
}

// Gate of channel 2 high, speaker off; mode 0, count as given. The TSC
// just before the last byte, which starts the count, goes to *armed.
static void pit_ch2_start(u8 lo, u8 hi, u64 *armed = nullptr)
{
    outb((u8)((inb(PORT_B) & ~0x02) | 0x01), PORT_B);
    outb(0xb0, PIT_MODE);
    outb(lo, PIT_CH2);
    if (armed)
        *armed = rdtsc();
    outb(hi, PIT_CH2);
}

// kHz from counting the TSC while channel 2 counts `latch` down; NO_KHZ
// when too few reads fit or the machine was stopped meanwhile.
static unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, unsigned long loopmin)
{
    u64 armed = 0;
    pit_ch2_start((u8)latch, (u8)(latch >> 8), &armed);
    tsc_calc::pit_window w(armed);
    while (!(inb(PORT_B) & 0x20)) {
        if (w.reads() >= PIT_MAX_READS)
            return tsc_calc::NO_KHZ;
        w.read(rdtsc());
    }
    return w.khz(rdtsc(), ms, loopmin);
}

// Channel 2's high byte (the low byte is read and dropped), and the TSC.
struct pit_ch2_ports {
    u8 msb()
    {
        inb(PIT_CH2);
        return inb(PIT_CH2);
    }
    u64 tsc() { return rdtsc(); }
};

// Channel 2's high byte still is `val`.
static bool pit_verify_msb(u8 val)
{
    pit_ch2_ports ports;
    return ports.msb() == val;
}

static bool pit_expect_msb(u8 val, u64 *tscp, u64 *deltap)
{
    pit_ch2_ports ports;
    return tsc_calc::expect_msb(ports, val, tscp, deltap);
}

struct quick_pit_steps {
    bool expect_msb(u8 val, u64 *tscp, u64 *deltap) { return pit_expect_msb(val, tscp, deltap); }
    bool verify_msb(u8 val) { return pit_verify_msb(val); }
};

static unsigned long quick_pit_calibrate(void)
{
    pit_ch2_start(0xff, 0xff);
    pit_verify_msb(0);      // lets the counter start
    quick_pit_steps steps;
    unsigned long khz = tsc_calc::quick_pit_run(steps, MAX_QUICK_PIT_ITERATIONS);
    if (khz) {
        printk(KERN_INFO "tsc: Fast TSC calibration using PIT\n");
        return khz;
    }
    printk(KERN_ERR "tsc: Fast TSC calibration failed\n");
    return 0;
}

// The TSC right after reading the reference (the HPET counter, else the PM
// timer, 0 without one) into *p; all ones when every try was disturbed.
static u64 tsc_read_refs(u64 *p, int hpet)
{
    for (int i = 0; i < MAX_RETRIES; i++) {
        u64 t1 = rdtsc();
        if (hpet)
            *p = hpet_readl(HPET_COUNTER);
        else
            *p = acpi_pm_read_verified() & ACPI_PM_MASK;
        u64 t2 = rdtsc();
        if (t2 - t1 < SMI_TRESHOLD)
            return t2;
    }
    return tsc_calc::NO_VALUE;
}

static unsigned long ref_khz(int hpet, u64 deltatsc, u64 ref1, u64 ref2)
{
    if (hpet)
        return tsc_calc::calc_hpet_ref(deltatsc, ref1, ref2, hpet_readl(HPET_PERIOD));
    return tsc_calc::calc_pmtimer_ref(deltatsc, ref1, ref2);
}

unsigned long native_calibrate_tsc(void)
{
    unsigned long flags, khz;
    int hpet = is_hpet_enabled();

    local_irq_save(flags);
    khz = try_msr_calibrate_tsc();
    local_irq_restore(flags);
    if (khz)
        return khz;

    local_irq_save(flags);
    khz = quick_pit_calibrate();
    local_irq_restore(flags);
    if (khz)
        return khz;

    unsigned long tsc_pit_min = tsc_calc::NO_KHZ, tsc_ref_min = tsc_calc::NO_KHZ;
    unsigned long latch = CAL_LATCH, ms = CAL_MS, loopmin = CAL_PIT_LOOPS;
    u64 ref1 = 0, ref2 = 0;
    const char *name = hpet ? "HPET" : "PMTIMER";
    for (int i = 0; i < 3; i++) {
        // The PIT gave nothing in two rounds: a longer third one.
        if (i == 2 && tsc_pit_min == tsc_calc::NO_KHZ) {
            latch = CAL2_LATCH;
            ms = CAL2_MS;
            loopmin = CAL2_PIT_LOOPS;
        }
        local_irq_save(flags);
        u64 tsc1 = tsc_read_refs(&ref1, hpet);
        unsigned long pit_khz = pit_calibrate_tsc((u32)latch, ms, loopmin);
        u64 tsc2 = tsc_read_refs(&ref2, hpet);
        local_irq_restore(flags);

        if (pit_khz < tsc_pit_min)
            tsc_pit_min = pit_khz;
        if (ref1 == ref2 || tsc1 == tsc_calc::NO_VALUE || tsc2 == tsc_calc::NO_VALUE)
            continue;
        unsigned long r = ref_khz(hpet, tsc2 - tsc1, ref1, ref2);
        if (r < tsc_ref_min)
            tsc_ref_min = r;
        if (tsc_calc::pit_matches_ref(tsc_pit_min, tsc_ref_min)) {
            printk(KERN_INFO "tsc: PIT calibration matches %s. %d loops\n", name, i + 1);
            return tsc_ref_min;
        }
    }

    bool no_ref = !hpet && !ref1 && !ref2;
    tsc_calc::verdict v = tsc_calc::final_verdict(tsc_pit_min, tsc_ref_min, no_ref);
    if (tsc_pit_min == tsc_calc::NO_KHZ)
        printk(KERN_WARNING "tsc: Unable to calibrate against PIT\n");
    switch (v) {
    case tsc_calc::verdict::no_pit_no_ref:
        printk(KERN_NOTICE "tsc: No reference (HPET/PMTIMER) available\n");
        break;
    case tsc_calc::verdict::no_pit_ref_failed:
        printk(KERN_WARNING "tsc: HPET/PMTIMER calibration failed\n");
        break;
    case tsc_calc::verdict::no_pit_use_ref:
        printk(KERN_INFO "tsc: using %s reference calibration\n", name);
        break;
    case tsc_calc::verdict::pit_no_ref:
        printk(KERN_INFO "tsc: Using PIT calibration value\n");
        break;
    case tsc_calc::verdict::pit_ref_failed:
        printk(KERN_WARNING "tsc: HPET/PMTIMER calibration failed. Using PIT calibration.\n");
        break;
    case tsc_calc::verdict::pit_deviates:
        printk(KERN_WARNING "tsc: PIT calibration deviates from %s: %lu %lu\n", name,
               tsc_pit_min, tsc_ref_min);
        printk(KERN_INFO "tsc: Using PIT calibration value\n");
        break;
    }
    return tsc_calc::verdict_khz(v, tsc_pit_min, tsc_ref_min);
}

// ---------------------------------------------------------------------------
// Start-up.

void __init tsc_init(void)
{
    x86_init.timers.tsc_pre_init();
    if (!boot_has(X86_FEATURE_TSC))
        return;

    u64 t0 = rdtsc();
    cpu_khz = x86_platform.calibrate_tsc();
    startup_wait_since(t0);
    tsc_khz = cpu_khz;
    if (!tsc_khz) {
        mark_tsc_unstable("could not calculate TSC khz");
        return;
    }
    printk(KERN_INFO "tsc: Detected %lu.%03lu MHz processor\n", cpu_khz / 1000, cpu_khz % 1000);

    // The scales continue the jiffies clock the scheduler clock gave so far,
    // so that it never runs backwards when it switches to the counter.
    u64 now = jiffies_clock_ns();
    int cpu;
    for_each_possible_cpu(cpu) {
        cyc2ns_init(cpu);
        per_cpu(cyc2ns, cpu).data[0].cyc2ns_offset = now;
        set_cyc2ns_scale(cpu_khz, cpu);
    }
    if (tsc_disabled > 0)
        return;

    tsc_disabled = 0;
    static_key_slow_inc(&__use_tsc);
    lpj_fine = tsc_calc::lpj_of_khz(tsc_khz, HZ);
    use_tsc_delay();
    if (unsynchronized_tsc())
        mark_tsc_unstable("TSCs unsynchronized");
    if (boot_has(X86_FEATURE_TSC_RELIABLE))
        tsc_clocksource_reliable = 1;
}

// By package ID: a starting CPU calibrates before its sibling maps are
// built, so its core mask holds no online CPU yet.
unsigned long calibrate_delay_is_known(void)
{
    int cpu = smp_processor_id();
    if (!tsc_disabled && !cpu_has(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC))
        return 0;
    unsigned int i;
    for_each_online_cpu(i)
        if (cpu_data(i).phys_proc_id == cpu_data(cpu).phys_proc_id)
            return per_cpu(cpu_loops_per_jiffy, i);
    return 0;
}

// ---------------------------------------------------------------------------
// Frequency changes.

// Policies change concurrently.
static DEFINE_MUTEX(tsc_freq_mutex);
} // extern "C"
// Outside the file only for the tests, which put it back as they found it.
tsc_calc::freq_refs tsc_freq_refs;
extern "C" {

int time_cpufreq_notifier(struct notifier_block *, unsigned long val, void *data)
{
    auto *freq = static_cast<struct cpufreq_freqs *>(data);
    if (cpu_has(&cpu_data(freq->cpu), X86_FEATURE_CONSTANT_TSC))
        return 0;
    // With constant loops one figure serves every CPU: the boot CPU's (0).
    unsigned long *lpj = &per_cpu(cpu_loops_per_jiffy,
                                  (freq->flags & CPUFREQ_CONST_LOOPS) ? 0 : freq->cpu);
    mutex_guard guard(&tsc_freq_mutex);
    tsc_calc::freq_refs &ref = tsc_freq_refs;
    if (!ref.freq) {
        // Nothing to scale from, nor to: a zero would divide or stop the clock.
        if (!freq->old || !freq->new_)
            return 0;
        ref = { freq->old, *lpj, tsc_khz };
    }
    if (!freq->new_ || !tsc_calc::freq_change_acts(val, freq->old, freq->new_))
        return 0;
    *lpj = tsc_calc::freq_scale(ref.lpj, ref.freq, freq->new_);
    tsc_khz = tsc_calc::freq_scale(ref.tsc_khz, ref.freq, freq->new_);
    if (!(freq->flags & CPUFREQ_CONST_LOOPS))
        mark_tsc_unstable("cpufreq changes");
    set_cyc2ns_scale(tsc_khz, (int)freq->cpu);
    return 0;
}

static struct notifier_block time_cpufreq_notifier_block = {
    .notifier_call = time_cpufreq_notifier,
    .next = nullptr,
    .priority = 0,
};

static int __init cpufreq_tsc(void)
{
    if (!boot_has(X86_FEATURE_TSC) || boot_has(X86_FEATURE_CONSTANT_TSC))
        return 0;
    cpufreq_register_notifier(&time_cpufreq_notifier_block, CPUFREQ_TRANSITION_NOTIFIER);
    return 0;
}
core_initcall(cpufreq_tsc);

// ---------------------------------------------------------------------------
// Suspend.

void tsc_save_sched_clock_state(void)
{
    if (!sched_clock_stable())
        return;
    cyc2ns_suspend = sched_clock();
}

// The clock continues from the value saved at suspend on every CPU.
void tsc_restore_sched_clock_state(void)
{
    if (!sched_clock_stable())
        return;
    unsigned long flags;
    local_irq_save(flags);
    this_cpu_write(cyc2ns.data[0].cyc2ns_offset, 0);
    this_cpu_write(cyc2ns.data[1].cyc2ns_offset, 0);
    u64 offset = cyc2ns_suspend - sched_clock();
    int cpu;
    for_each_possible_cpu(cpu) {
        per_cpu(cyc2ns, cpu).data[0].cyc2ns_offset = offset;
        per_cpu(cyc2ns, cpu).data[1].cyc2ns_offset = offset;
    }
    local_irq_restore(flags);
}

// ---------------------------------------------------------------------------
// The clock source.

// TSCs of different CPUs may lag slightly: never behind the timekeeper's
// last value.
static cycle_t read_tsc(struct clocksource *)
{
    cycle_t ret = rdtsc();
    cycle_t last = clocksource_tsc.cycle_last;
    return ret >= last ? ret : last;
}

static void resume_tsc(struct clocksource *)
{
    if (!boot_has(X86_FEATURE_NONSTOP_TSC_S3))
        clocksource_tsc.cycle_last = 0;
}

struct clocksource clocksource_tsc = {
    .read = read_tsc,
    .mask = CLOCKSOURCE_MASK(64),
    .name = "tsc",
    .rating = 300,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
    .resume = resume_tsc,
};

void tsc_refine_calibration_work(struct work_struct *work);
DECLARE_DELAYED_WORK(tsc_irqwork, tsc_refine_calibration_work);

// Refines tsc_khz against the HPET or PM timer over one second, then
// registers the clock source.
void tsc_refine_calibration_work(struct work_struct *)
{
    static u64 tsc_start = tsc_calc::NO_VALUE, ref_start;
    static int hpet;

    if (check_tsc_unstable())
        goto out;
    if (tsc_start == tsc_calc::NO_VALUE) {
        hpet = is_hpet_enabled();
        schedule_delayed_work(&tsc_irqwork, HZ);
        tsc_start = tsc_read_refs(&ref_start, hpet);
        return;
    }
    {
        u64 ref_stop;
        u64 tsc_stop = tsc_read_refs(&ref_stop, hpet);
        if (ref_start != ref_stop && tsc_start != tsc_calc::NO_VALUE &&
            tsc_stop != tsc_calc::NO_VALUE) {
            unsigned long freq = ref_khz(hpet, tsc_stop - tsc_start, ref_start, ref_stop);
            if (freq != tsc_calc::NO_KHZ && tsc_calc::refined_acceptable(tsc_khz, freq)) {
                tsc_khz = freq;
                printk(KERN_INFO "tsc: Refined TSC clocksource calibration: %lu.%03lu MHz\n",
                       tsc_khz / 1000, tsc_khz % 1000);
            }
        }
    }
out:
    __clocksource_register_scale(&clocksource_tsc, 1000, (u32)tsc_khz);
}

static int __init init_tsc_clocksource(void)
{
    if (!boot_has(X86_FEATURE_TSC) || tsc_disabled > 0 || !tsc_khz)
        return 0;
    if (tsc_clocksource_reliable)
        clocksource_tsc.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
    if (check_tsc_unstable()) {
        clocksource_tsc.rating = 0;
        clocksource_tsc.flags &= ~CLOCK_SOURCE_IS_CONTINUOUS;
    }
    if (boot_has(X86_FEATURE_NONSTOP_TSC_S3))
        clocksource_tsc.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;
    if (boot_has(X86_FEATURE_TSC_RELIABLE)) {
        __clocksource_register_scale(&clocksource_tsc, 1000, (u32)tsc_khz);
        return 0;
    }
    schedule_delayed_work(&tsc_irqwork, 0);
    return 0;
}
device_initcall(init_tsc_clocksource);

} // extern "C"
