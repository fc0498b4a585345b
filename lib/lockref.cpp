// Lock-protected reference counts.
#include <tovra/lockref.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" void lockref_get(struct lockref *lr)
{
    spin_guard g(&lr->lock);
    lr->count++;
}
EXPORT_SYMBOL(lockref_get);

extern "C" int lockref_get_not_zero(struct lockref *lr)
{
    spin_guard g(&lr->lock);
    if (!lr->count)
        return 0;
    lr->count++;
    return 1;
}
EXPORT_SYMBOL(lockref_get_not_zero);

extern "C" int lockref_get_not_dead(struct lockref *lr)
{
    spin_guard g(&lr->lock);
    if ((int)lr->count < 0)
        return 0;
    lr->count++;
    return 1;
}
EXPORT_SYMBOL(lockref_get_not_dead);

extern "C" int lockref_get_or_lock(struct lockref *lr)
{
    spin_lock(&lr->lock);
    if (!lr->count)
        return 0;
    lr->count++;
    spin_unlock(&lr->lock);
    return 1;
}
EXPORT_SYMBOL(lockref_get_or_lock);

extern "C" int lockref_put_or_lock(struct lockref *lr)
{
    spin_lock(&lr->lock);
    if (lr->count <= 1)
        return 0;
    lr->count--;
    spin_unlock(&lr->lock);
    return 1;
}
EXPORT_SYMBOL(lockref_put_or_lock);

extern "C" void lockref_mark_dead(struct lockref *lr)
{
    BUG_ON(!spin_is_locked(&lr->lock));
    lr->count = LOCKREF_DEAD;
}
EXPORT_SYMBOL(lockref_mark_dead);
