// The lock-debugging switch.
#include <tovra/debug_locks.h>
#include <tovra/compiler.h>
#include <tovra/export.h>
#include <tovra/panic.h>

extern "C" {

int debug_locks = 1;
EXPORT_SYMBOL_GPL(debug_locks);
int debug_locks_silent;
EXPORT_SYMBOL_GPL(debug_locks_silent);

int debug_locks_off(void)
{
    if (!__atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST))
        return 0;
    if (debug_locks_silent)
        return 0;
    // The first failing check's report must reach the consoles.
    console_verbose();
    return 1;
}
EXPORT_SYMBOL_GPL(debug_locks_off);

} // extern "C"
