#pragma once
// Bitmaps: caller-owned arrays of 32-bit words with an explicit bit count.
// Bits above the count in the last word are undefined on input; whole-word
// operations may write them, the counting and comparing ones ignore them.
// Nothing here locks: whole-word operations are not atomic with respect to
// concurrent single-bit updates.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/bitops.h>

#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) % BITS_PER_LONG))
#define BITMAP_LAST_WORD_MASK(nbits) \
    (((nbits) % BITS_PER_LONG) ? (1UL << ((nbits) % BITS_PER_LONG)) - 1 : ~0UL)

extern "C" {
int __bitmap_empty(const unsigned long *bitmap, unsigned int bits);
int __bitmap_full(const unsigned long *bitmap, unsigned int bits);
int __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int bits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                          unsigned int bits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                         unsigned int bits);
int __bitmap_and(unsigned long *dst, const unsigned long *bitmap1,
                 const unsigned long *bitmap2, unsigned int bits);
void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1,
                 const unsigned long *bitmap2, unsigned int bits);
void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1,
                  const unsigned long *bitmap2, unsigned int bits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1,
                    const unsigned long *bitmap2, unsigned int bits);
int __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2,
                        unsigned int bits);
int __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2,
                    unsigned int bits);
int __bitmap_weight(const unsigned long *bitmap, unsigned int bits);

void bitmap_set(unsigned long *map, unsigned int start, int len);
void bitmap_clear(unsigned long *map, unsigned int start, int len);
// First index >= start, aligned to align_mask + 1, with nr clear bits below
// size; a value greater than size when there is none.
unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
                                         unsigned long start, unsigned int nr,
                                         unsigned long align_mask);

// Text forms. The print functions return the characters stored (without the
// NUL), never more than fits. The parsers clear the whole bitmap first and
// return 0 or a negative errno (-EINVAL, -EOVERFLOW, -ERANGE, -EFAULT).
int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits);
int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *maskp,
                         int nmaskbits);
// is_user: buf is a user address, read a character at a time.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                   int nmaskbits);
int bitmap_parse_user(user_ptr<const char> ubuf, unsigned int ulen, unsigned long *maskp,
                      int nmaskbits);
int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user,
                       unsigned long *maskp, int nmaskbits);
// Kernel string, up to the first newline or the end.
int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits);
int bitmap_parselist_user(user_ptr<const char> ubuf, unsigned int ulen, unsigned long *maskp,
                          int nmaskbits);

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *new_map, int bits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int bits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 int bits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, int sz, int bits);
int bitmap_ord_to_pos(const unsigned long *buf, int ord, int bits);
int bitmap_pos_to_ord(const unsigned long *buf, int pos, int bits);

// Regions: aligned blocks of 2^order bits.
int bitmap_find_free_region(unsigned long *bitmap, int bits, int order);
void bitmap_release_region(unsigned long *bitmap, int pos, int order);
int bitmap_allocate_region(unsigned long *bitmap, int pos, int order);
void bitmap_copy_le(void *dst, const unsigned long *src, int nbits);

size_t memweight(const void *ptr, size_t bytes);
}

static inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
    __builtin_memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
static inline void bitmap_fill(unsigned long *dst, unsigned int nbits)
{
    unsigned int n = BITS_TO_LONGS(nbits);
    if (n > 1)
        __builtin_memset(dst, 0xff, (n - 1) * sizeof(unsigned long));
    if (n)
        dst[n - 1] = BITMAP_LAST_WORD_MASK(nbits);
}
static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    __builtin_memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
static inline int bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                             unsigned int nbits)
{
    return __bitmap_and(dst, a, b, nbits);
}
static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                             unsigned int nbits)
{
    __bitmap_or(dst, a, b, nbits);
}
static inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                              unsigned int nbits)
{
    __bitmap_xor(dst, a, b, nbits);
}
static inline int bitmap_andnot(unsigned long *dst, const unsigned long *a,
                                const unsigned long *b, unsigned int nbits)
{
    return __bitmap_andnot(dst, a, b, nbits);
}
static inline void bitmap_complement(unsigned long *dst, const unsigned long *src,
                                     unsigned int nbits)
{
    __bitmap_complement(dst, src, nbits);
}
static inline int bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    return __bitmap_equal(a, b, nbits);
}
static inline int bitmap_intersects(const unsigned long *a, const unsigned long *b,
                                    unsigned int nbits)
{
    return __bitmap_intersects(a, b, nbits);
}
static inline int bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    return __bitmap_subset(a, b, nbits);
}
static inline int bitmap_empty(const unsigned long *src, unsigned int nbits)
{
    return __bitmap_empty(src, nbits);
}
static inline int bitmap_full(const unsigned long *src, unsigned int nbits)
{
    return __bitmap_full(src, nbits);
}
static inline int bitmap_weight(const unsigned long *src, unsigned int nbits)
{
    return __bitmap_weight(src, nbits);
}
static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src,
                                      unsigned int n, unsigned int nbits)
{
    __bitmap_shift_right(dst, src, n, nbits);
}
static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src,
                                     unsigned int n, unsigned int nbits)
{
    __bitmap_shift_left(dst, src, n, nbits);
}
// Kernel string of buflen bytes (it need not be NUL-terminated).
static inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp,
                               int nmaskbits)
{
    return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
