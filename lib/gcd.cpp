// Greatest common divisor.
#include <tovra/gcd.h>
#include <tovra/export.h>

// Euclid's algorithm by remainders.
extern "C" unsigned long gcd(unsigned long a, unsigned long b)
{
    if (a < b) {
        unsigned long t = a;
        a = b;
        b = t;
    }
    // The smaller operand is now in b. Zero would break the % below, and gcd(n, 0) is n.
    if (!b)
        return a;
    // 18 and 12 leave 6, then 0, so 6 is returned.
    for (unsigned long r; (r = a % b) != 0;) {
        a = b;
        b = r;
    }
    return b;
}
EXPORT_SYMBOL_GPL(gcd);
