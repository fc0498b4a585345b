#include <tovra/jiffies.h>
#include <tovra/export.h>

// FIXME(#12): integration only until the wheel's definition arrives: jiffies
// is the low word of jiffies_64.
extern "C" {
u64 jiffies_64 __attribute__((aligned(8))) = INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));
}
EXPORT_SYMBOL(jiffies);
EXPORT_SYMBOL(jiffies_64);
