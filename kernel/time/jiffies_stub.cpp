#include <tovra/jiffies.h>
#include <tovra/export.h>

// FIXME(#12): replaced by the tick counter that the timer interrupt
// advances.
volatile unsigned long jiffies = 0;
EXPORT_SYMBOL(jiffies);
