// Exponentially weighted moving averages: factor and weight are powers of
// two, so an update is shifts and one add.
#include <tovra/average.h>
#include <tovra/kernel.h>
#include <tovra/export.h>

namespace {

constexpr bool is_pow2(unsigned long n) { return n && !(n & (n - 1)); }

// Floor of log2; 0 for 0, so that a rejected argument still leaves a
// defined state.
constexpr unsigned long log2_floor(unsigned long n)
{
    return n ? 31 - __builtin_clzl(n) : 0;
}

} // namespace

extern "C" {

void ewma_init(struct ewma *avg, unsigned long factor, unsigned long weight)
{
    WARN_ON(!is_pow2(weight) || !is_pow2(factor));
    avg->weight = log2_floor(weight);
    avg->factor = log2_floor(factor);
    avg->internal = 0;
}
EXPORT_SYMBOL(ewma_init);

struct ewma *ewma_add(struct ewma *avg, unsigned long val)
{
    unsigned long internal = READ_ONCE(avg->internal);
    unsigned long scaled = val << avg->factor;
    WRITE_ONCE(avg->internal,
               internal ? ((internal << avg->weight) - internal + scaled) >> avg->weight : scaled);
    return avg;
}
EXPORT_SYMBOL(ewma_add);

} // extern "C"
