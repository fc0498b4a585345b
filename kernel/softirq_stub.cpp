// FIXME(#11): the softirq layer replaces this. Until it exists entering and
// leaving hard-interrupt context only moves the nesting count, so that
// in_irq() holds inside handlers; there is no time accounting, and no
// softirq work to run on the way out.
#include <tovra/hardirq.h>
#include <tovra/export.h>

extern "C" void irq_enter(void)
{
    preempt_count_add(HARDIRQ_OFFSET);
}
EXPORT_SYMBOL(irq_enter);

extern "C" void irq_exit(void)
{
    preempt_count_sub(HARDIRQ_OFFSET);
}
EXPORT_SYMBOL(irq_exit);
