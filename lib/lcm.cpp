// Least common multiple, divided before it is multiplied so that it does not
// overflow where the result fits.
#include <tovra/lcm.h>
#include <tovra/gcd.h>
#include <tovra/export.h>

extern "C" unsigned long lcm(unsigned long a, unsigned long b)
{
    if (a && b)
        return (a / gcd(a, b)) * b;    // divide first: a * b overflows sooner
    return b ? b : a;
}
EXPORT_SYMBOL_GPL(lcm);
