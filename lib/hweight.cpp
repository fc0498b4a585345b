// Software population counts. They touch nothing but their argument and
// result, so that a call site can be patched to the processor's
// population-count instruction.
#include <tovra/bitops.h>
#include <tovra/export.h>

extern "C" unsigned int __sw_hweight32(unsigned int w)
{
    w -= (w >> 1) & 0x55555555;
    w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
    w = (w + (w >> 4)) & 0x0f0f0f0f;
    return (w * 0x01010101) >> 24;
}
EXPORT_SYMBOL(__sw_hweight32);

extern "C" unsigned int __sw_hweight16(unsigned int w)
{
    unsigned int res = w - ((w >> 1) & 0x5555);
    res = (res & 0x3333) + ((res >> 2) & 0x3333);
    res = (res + (res >> 4)) & 0x0f0f;
    return (res + (res >> 8)) & 0x00ff;
}
EXPORT_SYMBOL(__sw_hweight16);

extern "C" unsigned int __sw_hweight8(unsigned int w)
{
    unsigned int res = w - ((w >> 1) & 0x55);
    res = (res & 0x33) + ((res >> 2) & 0x33);
    return (res + (res >> 4)) & 0x0f;
}
EXPORT_SYMBOL(__sw_hweight8);

extern "C" unsigned long __sw_hweight64(__u64 w)
{
    return __sw_hweight32((unsigned int)(w >> 32)) + __sw_hweight32((unsigned int)w);
}
EXPORT_SYMBOL(__sw_hweight64);
