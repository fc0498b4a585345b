// Bit searches over bitmaps of 32-bit words. No word at or above the one
// holding bit size - 1 is read, and bits at or above size never count.
#include <tovra/bitops.h>
#include <tovra/bitmap.h>
#include <tovra/export.h>

namespace {

// Shared by the set and clear searches: Invert is 0 or ~0UL and turns a search
// for a clear bit into a search for a set bit.
template <unsigned long Invert>
inline unsigned long find_next(const unsigned long *addr, unsigned long size, unsigned long start)
{
    if (start >= size)
        return size;
    unsigned long idx = BIT_WORD(start);
    unsigned long word = (addr[idx] ^ Invert) & BITMAP_FIRST_WORD_MASK(start);
    if (!word) {
        // Long runs of words with nothing to find are the common case (an
        // ID bitmap filled from the bottom): skip them four at a time.
        const unsigned long *p = addr + idx + 1;
        const unsigned long *end = addr + BITS_TO_LONGS(size);
        if (Invert)
            while (end - p >= 4 && (p[0] & p[1] & p[2] & p[3]) == ~0UL)
                p += 4;
        else
            while (end - p >= 4 && (p[0] | p[1] | p[2] | p[3]) == 0)
                p += 4;
        for (;; p++) {
            if (p >= end)
                return size;
            if (*p != Invert)
                break;
        }
        idx = (unsigned long)(p - addr);
        word = *p ^ Invert;
    }
    unsigned long bit = idx * BITS_PER_LONG + __ffs(word);
    return bit < size ? bit : size;
}

} // namespace

extern "C" unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
                                       unsigned long offset)
{
    return find_next<0>(addr, size, offset);
}
EXPORT_SYMBOL(find_next_bit);

extern "C" unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                            unsigned long offset)
{
    return find_next<~0UL>(addr, size, offset);
}
EXPORT_SYMBOL(find_next_zero_bit);

extern "C" unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
    return find_next<0>(addr, size, 0);
}
EXPORT_SYMBOL(find_first_bit);

extern "C" unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
    return find_next<~0UL>(addr, size, 0);
}
EXPORT_SYMBOL(find_first_zero_bit);

extern "C" unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
    if (!size)
        return size;
    unsigned long idx = BIT_WORD(size - 1);
    unsigned long word = addr[idx] & BITMAP_LAST_WORD_MASK(size);
    for (;;) {
        if (word)
            return idx * BITS_PER_LONG + __fls(word);
        if (idx-- == 0)
            return size;
        word = addr[idx];
    }
}
EXPORT_SYMBOL(find_last_bit);
