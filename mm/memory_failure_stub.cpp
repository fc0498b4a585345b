// FIXME(#34): nothing poisons pages until memory-failure
// handling exists; the count it will keep is here for the reports.
#include <tovra/mm.h>
#include <tovra/export.h>

extern "C" {
atomic_long_t num_poisoned_pages = ATOMIC_INIT(0);
EXPORT_SYMBOL(num_poisoned_pages);
}
