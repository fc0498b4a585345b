#include <tovra/jiffies.h>
#include <tovra/export.h>

// FIXME(#12): replaced by the tick layer's counter; until then IRQ 0's
// stand-in handler advances this one.
volatile unsigned long jiffies = 0;
EXPORT_SYMBOL(jiffies);
