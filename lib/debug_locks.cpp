// The lock-debugging switch.
#include <tovra/debug_locks.h>
#include <tovra/compiler.h>
#include <tovra/export.h>

extern "C" {

int debug_locks = 1;
EXPORT_SYMBOL_GPL(debug_locks);
int debug_locks_silent;
EXPORT_SYMBOL_GPL(debug_locks_silent);

int debug_locks_off(void)
{
    if (!__atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST))
        return 0;
    return !debug_locks_silent;
}
EXPORT_SYMBOL_GPL(debug_locks_off);

} // extern "C"
