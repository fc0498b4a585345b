// The delay-loop calibration: how many iterations of __delay fit into one
// tick on this CPU. Runs once per CPU with interrupts on and the tick
// running; the first CPU's result is printed.
#include "calibrate_calc.h"
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/export.h>
#include <tovra/compiler.h>

namespace {

constexpr unsigned int DELAY_CALIBRATION_TICKS = 2;
constexpr unsigned int LPS_PREC = 8;
constexpr unsigned long LPJ_STEP = 4096;

// Reads the counter until the tick after `from` begins: *before is the
// last reading in the old tick, *after the first in the new one.
void read_until_tick(unsigned long from, unsigned long *before, unsigned long *after)
{
    unsigned long v = *after;
    *before = 0;
    while (time_before_eq(jiffies, from)) {
        *before = v;
        read_current_timer(&v);
    }
    *after = v;
}

void report_drop(bool min, int idx, unsigned long val)
{
    if (min)
        printk(KERN_NOTICE "calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n", idx, val);
    else
        printk(KERN_NOTICE "calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n", idx, val);
}

// Waits for the start of a tick and returns its jiffies value.
unsigned long tick_edge(void)
{
    unsigned long j = jiffies;
    while (j == jiffies)
        cpu_relax();
    return jiffies;
}

} // namespace

extern "C" {

// Until calibrated: enough loops for a tick of a 4 GHz processor, so that
// early delays wait at least as long as asked.
unsigned long loops_per_jiffy = 1UL << 24;
EXPORT_SYMBOL(loops_per_jiffy);
unsigned long preset_lpj;
unsigned long lpj_fine;
DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
// The result line went out (first calibration only).
bool printed;

// Decimal: a leading zero is no octal prefix here.
static int __init lpj_setup(char *str)
{
    unsigned long v;
    if (kstrtoul(str, 10, &v) == 0)
        preset_lpj = v;
    return 1;
}
__setup("lpj=", lpj_setup);

// Counter ticks per jiffy measured directly against the counter the delays
// run on; 0 without such a counter or without two consistent measurements.
unsigned long calibrate_delay_direct(void)
{
    unsigned long probe;
    if (read_current_timer(&probe) < 0)
        return 0;

    unsigned long rates[calibrate_calc::DIRECT_TRIES];
    for (int i = 0; i < calibrate_calc::DIRECT_TRIES; i++) {
        calibrate_calc::direct_sample s = {};
        read_current_timer(&s.start);
        unsigned long j0 = jiffies;
        read_until_tick(j0, &s.pre_start, &s.start);
        read_current_timer(&s.post_start);
        s.end = s.post_start;
        read_until_tick(j0 + DELAY_CALIBRATION_TICKS, &s.pre_end, &s.end);
        read_current_timer(&s.post_end);

        bool wrapped;
        rates[i] = calibrate_calc::direct_rate(s, DELAY_CALIBRATION_TICKS, &wrapped);
        if (wrapped)
            printk(KERN_NOTICE "calibrate_delay_direct() ignoring timer_rate as we had a TSC "
                               "wrap around start=%lu >=post_end=%lu\n",
                   s.start, s.post_end);
    }
    unsigned long est = calibrate_calc::direct_estimate(rates, report_drop);
    if (!est)
        printk(KERN_NOTICE "calibrate_delay_direct() failed to get a good estimate for "
                           "loops_per_jiffy.\nProbably due to long platform interrupts. "
                           "Consider using \"lpj=\" boot option.\n");
    return est;
}

// Loops per jiffy by trial: a coarse count of delay steps within one tick,
// then a binary refinement to LPS_PREC bits.
unsigned long calibrate_delay_converge(void)
{
    unsigned long trials = 0, band = 0, trial_in_band = 0;
    unsigned long j = tick_edge();
    while (j == jiffies) {
        if (++trial_in_band == (1UL << band)) {
            band++;
            trial_in_band = 0;
        }
        __delay(LPJ_STEP * band);
        trials += band;
    }
    // The last delay overran the tick: it does not count.
    trials -= band;

    unsigned long lpj_base = LPJ_STEP * trials;
    unsigned long loopadd_base = LPJ_STEP * band;
    unsigned long lpj, loopadd;
    for (;;) {
        lpj = lpj_base;
        loopadd = loopadd_base;
        while (loopadd > (lpj >> LPS_PREC)) {
            lpj += loopadd;
            j = tick_edge();
            __delay(lpj);
            if (jiffies != j)
                lpj -= loopadd;
            loopadd >>= 1;
        }
        // Every step was kept: the start was far too low.
        if (lpj + loopadd * 2 != lpj_base + loopadd_base * 2)
            return lpj;
        lpj_base = lpj;
        loopadd_base <<= 2;
    }
}

void calibrate_delay(void)
{
    unsigned long lpj;
    int this_cpu = smp_processor_id();

    if (per_cpu(cpu_loops_per_jiffy, this_cpu)) {
        lpj = per_cpu(cpu_loops_per_jiffy, this_cpu);
        if (!printed)
            printk(KERN_INFO "Calibrating delay loop (skipped) already calibrated this CPU");
    } else if (preset_lpj) {
        lpj = preset_lpj;
        if (!printed)
            printk(KERN_INFO "Calibrating delay loop (skipped) preset value.. ");
    } else if (!printed && lpj_fine) {
        lpj = lpj_fine;
        printk(KERN_INFO "Calibrating delay loop (skipped), value calculated using timer "
                         "frequency.. ");
    } else if ((lpj = calibrate_delay_is_known())) {
        ;
    } else if ((lpj = calibrate_delay_direct()) != 0) {
        if (!printed)
            printk(KERN_INFO "Calibrating delay using timer specific routine.. ");
    } else {
        if (!printed)
            printk(KERN_INFO "Calibrating delay loop... ");
        lpj = calibrate_delay_converge();
    }
    per_cpu(cpu_loops_per_jiffy, this_cpu) = lpj;
    if (!printed)
        pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", calibrate_calc::bogomips_whole(lpj, HZ),
                calibrate_calc::bogomips_hundredths(lpj, HZ), lpj);
    loops_per_jiffy = lpj;
    printed = true;
}

} // extern "C"
