// Small helpers of the processor library: the decimal width of an int, which
// start-up messages use to line their columns up.
#include <x86/misc.h>

// The bound grows in 64 bits, so every int is counted (the 32-bit bound
// would overflow past 1,000,000,000).
extern "C" int num_digits(int val)
{
    u32 mag = val < 0 ? -(u32)val : (u32)val;
    u64 m = 10;
    int d = val < 0 ? 2 : 1;

    while (mag >= m) {
        m *= 10;
        d++;
    }
    return d;
}
