// The legacy timer line: IRQ 0 forwards each tick to the boot clock-event
// device. Also the start-up of the boot clocks and the profiler's view of
// an interrupted context.
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/clockchips.h>
#include <tovra/spinlock.h>
#include <tovra/export.h>
#include <x86/x86_init.h>
#include <x86/i8253.h>
#include <x86/hpet.h>
#include <x86/time.h>
#include <x86/tsc.h>
#include <x86/ptrace.h>

extern "C" {

// Hard-interrupt context with interrupts off: the line is never threaded.
static irqreturn_t timer_interrupt(int irq, void *dev_id)
{
    global_clock_event->event_handler(global_clock_event);
    return IRQ_HANDLED;
}

}

namespace {

// Handlers always run with interrupts off; the bit stays in the timer's
// flag word for those who read it.
constexpr unsigned int IRQ_REQ_INTERRUPTS_DISABLED = 0x20;

// A timer: never polled, never suspended, never threaded.
constexpr unsigned int IRQ0_FLAGS = IRQ_REQ_INTERRUPTS_DISABLED | IRQ_REQ_NOBALANCING |
    IRQ_REQ_IRQPOLL | IRQ_REQ_TIMER_BIT | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD;
static_assert(IRQ0_FLAGS == 0x15a20);

struct irqaction irq0 = {
    .handler = timer_interrupt,
    .flags = IRQ0_FLAGS,
    .name = "timer",
};

} // namespace

extern "C" {

void __init setup_default_timer_irq(void)
{
    setup_irq(0, &irq0);
}

void __init hpet_time_init(void)
{
    if (!hpet_enable())
        setup_pit_timer();
    setup_default_timer_irq();
}

void __init x86_late_time_init(void)
{
    x86_init.timers.timer_init();
    tsc_init();
}

void __init time_init(void)
{
    late_time_init = x86_late_time_init;
}

unsigned long profile_pc(struct pt_regs *regs)
{
    unsigned long pc = regs->ip;
    if (!user_mode_vm(regs) && in_lock_functions(pc)) {
        // A kernel frame ends at its sp slot: the interrupted stack starts
        // there. Saved EFLAGS never has bits 22-31 set, kernel text always.
        const unsigned long *sp = &regs->sp;
        if (sp[0] >> 22)
            return sp[0];
        if (sp[1] >> 22)
            return sp[1];
    }
    return pc;
}
EXPORT_SYMBOL(profile_pc);

} // extern "C"
