// Conversions between binary and packed decimal, for clock chips.
#include <tovra/bcd.h>
#include <tovra/export.h>

extern "C" {

unsigned int _bcd2bin(unsigned char val)
{
    return (val & 0x0f) + (val >> 4) * 10;
}
EXPORT_SYMBOL(_bcd2bin);

unsigned char _bin2bcd(unsigned int val)
{
    return (unsigned char)(((val / 10) << 4) + val % 10);
}
EXPORT_SYMBOL(_bin2bcd);

} // extern "C"
