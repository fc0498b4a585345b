// Rate limits of messages: a burst per interval, the rest counted and reported
// as suppressed. The state's lock is raw and only tried, so a limited message
// from an interrupt that hit a holder is dropped instead of deadlocking.
#include <tovra/ratelimit.h>
#include <tovra/printk.h>
#include <tovra/export.h>

extern "C" int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
    if (!rs->interval)
        return 1;

    // A holder of the lock is busy with this state already (possibly the
    // code we interrupted): drop the event rather than wait for it.
    unsigned long flags;
    if (!raw_spin_trylock_irqsave(&rs->lock, flags))
        return 0;

    if (!rs->begin)
        rs->begin = jiffies;
    if (time_is_before_jiffies(rs->begin + rs->interval)) {
        if (rs->missed)
            printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
        rs->begin = 0;
        rs->printed = 0;
        rs->missed = 0;
    }

    int ret;
    if (rs->burst && rs->burst > rs->printed) {
        rs->printed++;
        ret = 1;
    } else {
        rs->missed++;
        ret = 0;
    }
    raw_spin_unlock_irqrestore(&rs->lock, flags);
    return ret;
}
EXPORT_SYMBOL(___ratelimit);
