// Integer square root without division or the FPU.
#include <tovra/kernel.h>
#include <tovra/export.h>

// Floor of the square root, one result bit per step from the top.
extern "C" unsigned long int_sqrt(unsigned long x)
{
    if (x <= 1)
        return x;

    unsigned long m = 1UL << (sizeof(unsigned long) * 8 - 2);
    unsigned long y = 0;
    while (m != 0) {
        unsigned long b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return y;
}
EXPORT_SYMBOL(int_sqrt);
