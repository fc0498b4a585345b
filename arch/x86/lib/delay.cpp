// Busy-wait delays: a counted loop until the TSC's rate is known, then the
// TSC itself.
#include "../kernel/tsc_calc.h"
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/smp.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kbench.h>
#include <x86/tsc.h>
#include <x86/processor.h>

extern "C" {

DECLARE_PER_CPU(unsigned long, cpu_loops_per_jiffy);

// loops iterations of a two-instruction loop.
static void delay_loop(unsigned long loops)
{
    if (!loops)
        return;
    asm volatile(".p2align 4\n"
                 "1:\tdecl %0\n\t"
                 "jnz 1b"
                 : "+r"(loops)
                 :
                 : "cc");
}

// loops TSC cycles. Preemption is allowed between reads; a move to another
// CPU (whose counter may differ) restarts the count there with what is left.
static void delay_tsc(unsigned long loops)
{
    preempt_disable();
    int cpu = smp_processor_id();
    u32 bclock = (u32)rdtsc();
    for (;;) {
        u32 now = (u32)rdtsc();
        if (now - bclock >= loops)
            break;
        preempt_enable();
        cpu_relax();
        preempt_disable();
        if (unlikely(cpu != smp_processor_id())) {
            loops -= now - bclock;
            cpu = smp_processor_id();
            bclock = (u32)rdtsc();
        }
    }
    preempt_enable();
}

// The loop the delays run: delay_loop until use_tsc_delay.
void (*delay_fn)(unsigned long loops) = delay_loop;

void use_tsc_delay(void)
{
    delay_fn = delay_tsc;
}

int read_current_timer(unsigned long *timer_val)
{
    if (delay_fn != delay_tsc)
        return -1;
    *timer_val = (u32)rdtsc();
    return 0;
}

// Start-up's busy waits are accounted (<tovra/kbench.h>).
static void run_delay(unsigned long loops)
{
    if (likely(system_state != SYSTEM_BOOTING)) {
        delay_fn(loops);
        return;
    }
    u64 t0 = rdtsc();
    delay_fn(loops);
    startup_wait_since(t0);
}

void __delay(unsigned long loops)
{
    run_delay(loops);
}
EXPORT_SYMBOL(__delay);

}   // extern "C"

namespace {

// Larger waits are cut into pieces of this many microseconds (or
// thousands of nanoseconds), so that the fixed-point products never wrap.
constexpr unsigned long DELAY_CHUNK = 20000;

unsigned long this_cpu_lpj(void)
{
    unsigned long lpj = this_cpu_read(cpu_loops_per_jiffy);
    return lpj ? lpj : loops_per_jiffy;
}

} // namespace

extern "C" {

void __const_udelay(unsigned long xloops)
{
    run_delay(tsc_calc::const_udelay_loops(xloops, this_cpu_lpj(), HZ));
}
EXPORT_SYMBOL(__const_udelay);

// 0x10c7 = 2^32 / 10^6, rounded up.
void __udelay(unsigned long usecs)
{
    while (usecs > DELAY_CHUNK) {
        __const_udelay(DELAY_CHUNK * 0x10c7);
        usecs -= DELAY_CHUNK;
    }
    __const_udelay(usecs * 0x10c7);
}
EXPORT_SYMBOL(__udelay);

// 5 = 2^32 / 10^9, rounded up.
void __ndelay(unsigned long nsecs)
{
    while (nsecs > DELAY_CHUNK * 1000) {
        __const_udelay(DELAY_CHUNK * 1000 * 5);
        nsecs -= DELAY_CHUNK * 1000;
    }
    __const_udelay(nsecs * 5);
}
EXPORT_SYMBOL(__ndelay);

}   // extern "C"
