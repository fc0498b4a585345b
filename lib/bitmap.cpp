// Out-of-line bitmap operations, region allocation and the text forms of
// bitmaps (hexadecimal word lists and bit lists such as "0-3,8").
#include <tovra/bitmap.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

// ---- Whole-bitmap operations --------------------------------------------------

extern "C" int __bitmap_empty(const unsigned long *bitmap, unsigned int bits)
{
    // lim counts only complete words, so after the loop k is the index of the partial last word,
    // if there is one. With bits = 40 the loop checks word 0 and the tail step the low 8 bits of
    // word 1. With bits = 0 no word is read and the map counts as empty.
    unsigned int k, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; ++k)
        if (bitmap[k])
            return 0;
    // Bits above the size may hold anything and are masked off. The remainder test also avoids
    // reading one word past the end when bits is a multiple of the word size.
    if (bits % BITS_PER_LONG)
        if (bitmap[k] & BITMAP_LAST_WORD_MASK(bits))
            return 0;
    return 1;
}
EXPORT_SYMBOL(__bitmap_empty);

extern "C" int __bitmap_full(const unsigned long *bitmap, unsigned int bits)
{
    // Inverting a word turns a clear bit into a nonzero result. A map of zero bits counts as full,
    // just as it counts as empty.
    unsigned int k, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; ++k)
        if (~bitmap[k])
            return 0;
    if (bits % BITS_PER_LONG)
        if (~bitmap[k] & BITMAP_LAST_WORD_MASK(bits))
            return 0;
    return 1;
}
EXPORT_SYMBOL(__bitmap_full);

extern "C" int __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2,
                              unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; ++k)
        if (bitmap1[k] != bitmap2[k])
            return 0;
    if (bits % BITS_PER_LONG)
        if ((bitmap1[k] ^ bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
            return 0;
    return 1;
}
EXPORT_SYMBOL(__bitmap_equal);

extern "C" void __bitmap_complement(unsigned long *dst, const unsigned long *src,
                                    unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; ++k)
        dst[k] = ~src[k];
    // Inversion would turn clear bits above the size into set ones, so the tail is stored masked.
    if (bits % BITS_PER_LONG)
        dst[k] = ~src[k] & BITMAP_LAST_WORD_MASK(bits);
}
EXPORT_SYMBOL(__bitmap_complement);

// Ascending order: every word is read before it can be overwritten, so dst may
// be src.
extern "C" void __bitmap_shift_right(unsigned long *dst, const unsigned long *src,
                                     unsigned int shift, unsigned int bits)
{
    unsigned int lim = BITS_TO_LONGS(bits);
    unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    // Applied to the last source word before it is shifted, since stray bits above the size would
    // otherwise move down into the map. It is used without a remainder check, so it must be all
    // ones when bits is a multiple of the word size.
    unsigned long mask = BITMAP_LAST_WORD_MASK(bits);
    // A shift past the whole map leaves only zeros. The clamp makes the loop run zero times and
    // keeps the memset below inside dst.
    if (off > lim)
        off = lim;
    // Each result word joins the high part of one source word with the low part of the next. For
    // bits = 40 and shift = 35, off is 1 and rem is 3: dst[0] takes the low 8 bits of src[1]
    // shifted down by 3, so bit 35 lands at bit 0, and dst[1] is zeroed.
    for (unsigned int k = 0; off + k < lim; ++k) {
        unsigned long upper = 0, lower;
        // With rem = 0 there is nothing to borrow, and the shift by BITS_PER_LONG - rem would be
        // by a full word, which is undefined in C++.
        if (rem && off + k + 1 < lim) {
            upper = src[off + k + 1];
            if (off + k + 1 == lim - 1)
                upper &= mask;
            upper <<= BITS_PER_LONG - rem;
        }
        lower = src[off + k];
        if (off + k == lim - 1)
            lower &= mask;
        lower >>= rem;
        dst[k] = lower | upper;
    }
    if (off)
        memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}
EXPORT_SYMBOL(__bitmap_shift_right);

// Descending order, for the same reason as above.
extern "C" void __bitmap_shift_left(unsigned long *dst, const unsigned long *src,
                                    unsigned int shift, unsigned int bits)
{
    unsigned int lim = BITS_TO_LONGS(bits);
    unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    if (off > lim)
        off = lim;
    // k is signed so that the loop can end below zero, and does not start at all when off equals
    // lim. Bits shifted in from the word below need rem to be nonzero, for the same reason as in
    // the right shift.
    for (int k = (int)(lim - off) - 1; k >= 0; --k) {
        unsigned long lower = 0;
        if (rem && k > 0)
            lower = src[k - 1] >> (BITS_PER_LONG - rem);
        dst[k + off] = (src[k] << rem) | lower;
    }
    if (off)
        memset(dst, 0, off * sizeof(unsigned long));
    // Here masking the result is enough: stray source bits above the size only move further up.
    // The mask must come last, after the words have been shifted and the vacated low words
    // cleared.
    if (bits % BITS_PER_LONG)
        dst[lim - 1] &= BITMAP_LAST_WORD_MASK(bits);
}
EXPORT_SYMBOL(__bitmap_shift_left);

extern "C" int __bitmap_and(unsigned long *dst, const unsigned long *bitmap1,
                            const unsigned long *bitmap2, unsigned int bits)
{
    // There is no early exit because dst has to be written in full; result collects the stored
    // words to tell whether one of them is nonzero. Whole words are stored, so dst needs
    // BITS_TO_LONGS(bits) words, and its bits above the size are not cleared.
    unsigned long result = 0;
    for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
        result |= (dst[k] = bitmap1[k] & bitmap2[k]);
    return result != 0;
}
EXPORT_SYMBOL(__bitmap_and);

extern "C" void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1,
                            const unsigned long *bitmap2, unsigned int bits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = bitmap1[k] | bitmap2[k];
}
EXPORT_SYMBOL(__bitmap_or);

extern "C" void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1,
                             const unsigned long *bitmap2, unsigned int bits)
{
    for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = bitmap1[k] ^ bitmap2[k];
}
EXPORT_SYMBOL(__bitmap_xor);

extern "C" int __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1,
                               const unsigned long *bitmap2, unsigned int bits)
{
    unsigned long result = 0;
    for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
        result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
    return result != 0;
}
EXPORT_SYMBOL(__bitmap_andnot);

extern "C" int __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2,
                                   unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; ++k)
        if (bitmap1[k] & bitmap2[k])
            return 1;
    if (bits % BITS_PER_LONG)
        if ((bitmap1[k] & bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
            return 1;
    return 0;
}
EXPORT_SYMBOL(__bitmap_intersects);

extern "C" int __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2,
                               unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    // One bit set in bitmap1 but clear in bitmap2 disproves the subset. An empty bitmap1 is
    // therefore a subset of any map.
    for (k = 0; k < lim; ++k)
        if (bitmap1[k] & ~bitmap2[k])
            return 0;
    if (bits % BITS_PER_LONG)
        if ((bitmap1[k] & ~bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits))
            return 0;
    return 1;
}
EXPORT_SYMBOL(__bitmap_subset);

extern "C" int __bitmap_weight(const unsigned long *bitmap, unsigned int bits)
{
    // Counts bits below an arbitrary position as well as whole maps: bitmap_pos_to_ord passes a
    // bit position as the size.
    unsigned int k, lim = bits / BITS_PER_LONG;
    int w = 0;
    for (k = 0; k < lim; k++)
        w += hweight_long(bitmap[k]);
    if (bits % BITS_PER_LONG)
        w += hweight_long(bitmap[k] & BITMAP_LAST_WORD_MASK(bits));
    return w;
}
EXPORT_SYMBOL(__bitmap_weight);

// Sets or clears bits [start, start + len): whole words in the middle,
// masked words at the ends.
template <bool Set>
static void bitmap_change_range(unsigned long *map, unsigned int start, int len)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned int size = start + len;
    // Number of bits from start to the end of its word. For start = 30 and len = 5 it is 2: the
    // loop changes bits 30 and 31 of word 0, and the tail step changes the remaining 3 bits, mask
    // 0x7, in word 1.
    int bits_in_word = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
    auto apply = [](unsigned long *w, unsigned long m) {
        if (Set)
            *w |= m;
        else
            *w &= ~m;
    };

    while (len - bits_in_word >= 0) {
        apply(p, mask);
        len -= bits_in_word;
        bits_in_word = BITS_PER_LONG;
        mask = ~0UL;
        p++;
    }
    // A range that starts and ends in the same word skips the loop, so mask still holds the
    // first-word mask and the two masks together select the range. When the range ends on a word
    // boundary, len is 0 here and p, which may point past the map, is not touched.
    if (len > 0)
        apply(p, mask & BITMAP_LAST_WORD_MASK(size));
}

extern "C" void bitmap_set(unsigned long *map, unsigned int start, int len)
{
    bitmap_change_range<true>(map, start, len);
}
EXPORT_SYMBOL(bitmap_set);

extern "C" void bitmap_clear(unsigned long *map, unsigned int start, int len)
{
    bitmap_change_range<false>(map, start, len);
}
EXPORT_SYMBOL(bitmap_clear);

extern "C" unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
                                                    unsigned long start, unsigned int nr,
                                                    unsigned long align_mask)
{
    // align_mask is the alignment minus one, for a power-of-two alignment. With bits 2 and 5 set,
    // nr = 4 and align_mask = 3, index 0 is blocked by bit 2, index 4 is blocked by bit 5, and
    // index 8 is returned.
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        index = (index + align_mask) & ~align_mask;
        unsigned long end = index + nr;
        // Failure is reported as a value greater than size, so callers compare the result with
        // size. A sum that wrapped around would look small, hence ULONG_MAX.
        if (end > size || end < index)
            return end < index ? ULONG_MAX : end;
        unsigned long i = find_next_bit(map, end, index);
        if (i >= end)
            return index;
        // No area containing bit i can work, so the search resumes just behind it. That makes
        // start grow on each pass and the loop end.
        start = i + 1;
    }
}
EXPORT_SYMBOL(bitmap_find_next_zero_area);

// ---- Text output ----------------------------------------------------------------

extern "C" int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *maskp,
                                int nmaskbits)
{
    if (buflen)
        buf[0] = '\0';
    if (nmaskbits <= 0)
        return 0;
    // The highest chunk is printed first and may be partial. For 40 bits it has 8 bits and is
    // printed as 2 digits, followed by a full chunk of 8 digits; the widths depend on nmaskbits,
    // not on the value.
    int chunksz = nmaskbits % BITS_PER_LONG;
    if (!chunksz)
        chunksz = BITS_PER_LONG;
    int len = 0;
    const char *sep = "";
    for (int i = ALIGN(nmaskbits, BITS_PER_LONG) - BITS_PER_LONG; i >= 0; i -= BITS_PER_LONG) {
        unsigned long chunkmask = chunksz == BITS_PER_LONG ? ~0UL : (1UL << chunksz) - 1;
        unsigned long val = maskp[i / BITS_PER_LONG] & chunkmask;
        // scnprintf returns the number of characters really stored, so len cannot run past buflen
        // and truncated output stays terminated.
        len += scnprintf(buf + len, buflen - len, "%s%0*lx", sep, (chunksz + 3) / 4, val);
        chunksz = BITS_PER_LONG;
        sep = ",";
    }
    return len;
}
EXPORT_SYMBOL(bitmap_scnprintf);

namespace {

// Appends one element and returns the new length. A nonzero len means that an element came before,
// which is what decides on the comma.
int emit_range(char *buf, unsigned int buflen, int len, int rbot, int rtop)
{
    if (len > 0)
        len += scnprintf(buf + len, buflen - len, ",");
    if (rbot == rtop)
        len += scnprintf(buf + len, buflen - len, "%d", rbot);
    else
        len += scnprintf(buf + len, buflen - len, "%d-%d", rbot, rtop);
    return len;
}

} // namespace

extern "C" int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *maskp,
                                    int nmaskbits)
{
    if (buflen == 0)
        return 0;
    buf[0] = '\0';
    if (nmaskbits <= 0)
        return 0;
    int len = 0;
    unsigned long nbits = nmaskbits;
    // rbot is the first bit of the current run and cur the next set bit. For bits 0-3 and 8, the
    // jump from 3 to 8 emits "0-3" and moves rbot to 8; reaching nbits then emits "8".
    unsigned long cur = find_first_bit(maskp, nbits), rbot = cur;
    while (cur < nbits) {
        unsigned long rtop = cur;
        cur = find_next_bit(maskp, nbits, cur + 1);
        if (cur >= nbits || cur > rtop + 1) {
            len = emit_range(buf, buflen, len, (int)rbot, (int)rtop);
            rbot = cur;
        }
    }
    return len;
}
EXPORT_SYMBOL(bitmap_scnlistprintf);

// ---- Text input -----------------------------------------------------------------

namespace {

// One character from a kernel or user buffer. The user range as a whole was
// checked by the caller; a fault on the way is still possible. The C
// interface carries a user address in a char pointer when is_user is set.
class text_reader {
public:
    // Just one of the two pointers is in use, chosen by is_user; the other stays null.
    text_reader(const char *buf, unsigned int len, bool is_user)
        : kbuf_(is_user ? nullptr : buf), ubuf_(is_user ? (unsigned long)buf : 0), left_(len),
          is_user_(is_user) {}
    bool empty() const { return left_ == 0; }
    // Returns -EFAULT on a fault, else the character.
    int next()
    {
        char c;
        if (is_user_) {
            // Reading one character at a time lets a parser stop at the failing byte and pass on
            // the error. left_ is not reduced on a fault.
            if (copy_from_user(&c, ubuf_++, 1))
                return -EFAULT;
        } else {
            c = *kbuf_++;
        }
        left_--;
        // The cast keeps bytes of 0x80 and above positive. Without it the parsers, which treat a
        // negative value as an error code, would mistake such a character for a fault.
        return (unsigned char)c;
    }

private:
    const char *kbuf_;
    user_ptr<const char> ubuf_;
    unsigned int left_;
    bool is_user_;
};

// Expects a character that already passed isxdigit; others would give a meaningless value. 'A' and
// 'a' both give 10.
int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = _tolower((char)c);
    return c - 'a' + 10;
}

int parse_hex(text_reader &in, unsigned long *maskp, unsigned int nmaskbits)
{
    int c = 0, totaldigits = 0, nchunks = 0;
    unsigned int nbits = 0;
    do {
        u32 chunk = 0;
        int ndigits = totaldigits;
        while (!in.empty()) {
            // c lives outside both loops, so the character before a chunk is remembered too. A
            // space after a comma is thus also rejected once digits were seen: "1, 1" fails at the
            // second 1.
            int old_c = c;
            c = in.next();
            if (c < 0)
                return c;
            if (isspace(c))
                continue;
            // Spaces may only lead or trail.
            if (totaldigits && c && isspace(old_c))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            if (!isxdigit(c))
                return -EINVAL;
            // The top four bits are already occupied, so one more digit would push them out.
            // Leading zeros do not count towards this limit.
            if (chunk & 0xf0000000u)
                return -EOVERFLOW;
            chunk = (chunk << 4) | hex_digit(c);
            totaldigits++;
        }
        // No digit was added since the chunk began, as with empty text, ",1" or "1,,1".
        if (ndigits == totaldigits)
            return -EINVAL;
        // Leading zero chunks take no space, so "00000000,00000001" fits into 32 bits. In a
        // do-while, continue goes to the loop condition, so the next chunk is still read.
        if (nchunks == 0 && chunk == 0)
            continue;
        // Moves the earlier chunks up one word and leaves the lowest word clear for the new chunk.
        __bitmap_shift_left(maskp, maskp, BITS_PER_LONG, nmaskbits);
        nchunks++;
        // The first counted chunk needs only its significant bits, later ones a full word:
        // "1,00000000" needs 1 + 32 = 33 bits. The check stands before the write to *maskp, so a
        // mask of zero bits is not written to.
        nbits += nchunks == 1 ? (unsigned int)fls((int)chunk) : BITS_PER_LONG;
        if (nbits > nmaskbits)
            return -EOVERFLOW;
        *maskp |= chunk;
    } while (!in.empty() && c == ',');
    return 0;
}

int parse_list(text_reader &in, unsigned long *maskp, unsigned int nmaskbits)
{
    int c = 0, totaldigits = 0;
    do {
        // exp_digit is true while a number must still follow, at the start of an element and after
        // a dash. in_range allows a single dash per element. Together they reject "-3", "1--3" and
        // "1-3-5".
        bool exp_digit = true, in_range = false;
        u64 a = 0, b = 0;
        while (!in.empty()) {
            int old_c = c;
            c = in.next();
            if (c < 0)
                return c;
            if (isspace(c))
                continue;
            if (totaldigits && c && isspace(old_c))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            if (c == '-') {
                if (exp_digit || in_range)
                    return -EINVAL;
                b = 0;
                in_range = true;
                exp_digit = true;
                continue;
            }
            if (!isdigit(c))
                return -EINVAL;
            // Saturate: any number past the bitmap is out of range anyway,
            // and must not wrap around to a small one.
            b = b > nmaskbits ? b : b * 10 + (c - '0');
            // Until a dash is seen both ends follow the same number, so "8" becomes the range 8-8.
            // After it only b changes.
            if (!in_range)
                a = b;
            exp_digit = false;
            totaldigits++;
        }
        // A text without any element is the empty list: an empty mask, not
        // bit 0. An empty element inside a list is an error.
        if (!totaldigits && c != ',')
            return 0;
        if (exp_digit)
            return -EINVAL;
        // Order is checked before range: "40-5" in a 32-bit map gives -EINVAL, not -ERANGE.
        if (a > b)
            return -EINVAL;
        if (b >= nmaskbits)
            return -ERANGE;
        // b is below nmaskbits here, so the writes stay inside the map and the counter cannot
        // wrap.
        for (unsigned int bit = (unsigned int)a; bit <= (unsigned int)b; bit++)
            set_bit(bit, maskp);
    } while (!in.empty() && c == ',');
    return 0;
}

// Both parsers leave a clear bitmap behind on failure, never a partial one.
template <typename Parser>
int parse_into(Parser parse, const char *buf, unsigned int buflen, int is_user,
               unsigned long *maskp, int nmaskbits)
{
    // A negative size is refused before the bitmap is touched, as it would become a huge unsigned
    // number in the parsers.
    if (nmaskbits < 0)
        return -EINVAL;
    bitmap_zero(maskp, nmaskbits);
    text_reader in(buf, buflen, is_user);
    int err = parse(in, maskp, (unsigned int)nmaskbits);
    if (err)
        bitmap_zero(maskp, nmaskbits);
    return err;
}

} // namespace

extern "C" int __bitmap_parse(const char *buf, unsigned int buflen, int is_user,
                              unsigned long *maskp, int nmaskbits)
{
    return parse_into(parse_hex, buf, buflen, is_user, maskp, nmaskbits);
}
EXPORT_SYMBOL(__bitmap_parse);

extern "C" int bitmap_parse_user(user_ptr<const char> ubuf, unsigned int ulen,
                                 unsigned long *maskp, int nmaskbits)
{
    // Checks the whole range once, because text_reader relies on its caller for that. Callers that
    // pass is_user directly to __bitmap_parse must do the same check first.
    if (!access_ok(VERIFY_READ, ubuf, ulen))
        return -EFAULT;
    return __bitmap_parse((const char *)ubuf.addr(), ulen, 1, maskp, nmaskbits);
}
EXPORT_SYMBOL(bitmap_parse_user);

extern "C" int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user,
                                  unsigned long *maskp, int nmaskbits)
{
    return parse_into(parse_list, buf, buflen, is_user, maskp, nmaskbits);
}
EXPORT_SYMBOL(__bitmap_parselist);

extern "C" int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits)
{
    // The text must end in a NUL or a newline, since nothing else stops the scan. What follows a
    // newline is ignored.
    unsigned int len = 0;
    while (bp[len] && bp[len] != '\n')
        len++;
    return __bitmap_parselist(bp, len, 0, maskp, nmaskbits);
}
EXPORT_SYMBOL(bitmap_parselist);

extern "C" int bitmap_parselist_user(user_ptr<const char> ubuf, unsigned int ulen,
                                     unsigned long *maskp, int nmaskbits)
{
    if (!access_ok(VERIFY_READ, ubuf, ulen))
        return -EFAULT;
    return __bitmap_parselist((const char *)ubuf.addr(), ulen, 1, maskp, nmaskbits);
}
EXPORT_SYMBOL(bitmap_parselist_user);

// ---- Ordinals and remapping -----------------------------------------------------

extern "C" int bitmap_pos_to_ord(const unsigned long *buf, int pos, int bits)
{
    // The ordinal of a set bit is the number of set bits below it: in {2, 5, 9}, bit 5 has ordinal
    // 1. A clear or out-of-range position has none.
    if (pos < 0 || pos >= bits || !test_bit(pos, buf))
        return -1;
    return __bitmap_weight(buf, pos);
}
EXPORT_SYMBOL(bitmap_pos_to_ord);

extern "C" int bitmap_ord_to_pos(const unsigned long *buf, int ord, int bits)
{
    // 0 stands both for a missing ordinal and for a real bit 0. Callers that must tell them apart
    // keep ord below the weight of the map, as the n % w in bitmap_remap does.
    if (ord < 0 || ord >= bits)
        return 0;
    unsigned long pos = find_first_bit(buf, bits);
    while (pos < (unsigned long)bits && ord-- > 0)
        pos = find_next_bit(buf, bits, pos + 1);
    return pos < (unsigned long)bits ? (int)pos : 0;
}
EXPORT_SYMBOL(bitmap_ord_to_pos);

extern "C" void bitmap_remap(unsigned long *dst, const unsigned long *src,
                             const unsigned long *old, const unsigned long *new_map, int bits)
{
    // dst is cleared before the inputs are read, so it cannot be src, and old and new_map must not
    // share its memory either.
    if (dst == src || bits <= 0)
        return;
    bitmap_zero(dst, bits);
    int w = bitmap_weight(new_map, bits);
    unsigned long oldbit;
    for_each_set_bit(oldbit, src, (unsigned long)bits) {
        int n = bitmap_pos_to_ord(old, (int)oldbit, bits);
        // Bits outside old keep their position. The w == 0 test must come before the modulo, which
        // would otherwise divide by zero.
        if (n < 0 || w == 0)
            set_bit(oldbit, dst);
        else
            set_bit(bitmap_ord_to_pos(new_map, n % w, bits), dst);
    }
}
EXPORT_SYMBOL(bitmap_remap);

extern "C" int bitmap_bitremap(int oldbit, const unsigned long *old,
                               const unsigned long *new_map, int bits)
{
    // bitmap_weight takes an unsigned size, so a negative one is turned into 0. bitmap_pos_to_ord
    // then returns -1 and oldbit comes back unchanged.
    int w = bitmap_weight(new_map, bits > 0 ? bits : 0);
    int n = bitmap_pos_to_ord(old, oldbit, bits);
    if (n < 0 || w == 0)
        return oldbit;
    return bitmap_ord_to_pos(new_map, n % w, bits);
}
EXPORT_SYMBOL(bitmap_bitremap);

extern "C" void bitmap_onto(unsigned long *dst, const unsigned long *orig,
                            const unsigned long *relmap, int bits)
{
    if (dst == orig || bits <= 0)
        return;
    bitmap_zero(dst, bits);
    // m is the ordinal of n within relmap. With orig {0, 2} and relmap {4, 6, 8}, bit 0 goes to 4,
    // the clear bit 1 leaves 6 clear, and bit 2 goes to 8.
    unsigned long m = 0, n;
    for_each_set_bit(n, relmap, (unsigned long)bits) {
        if (test_bit(m, orig))
            set_bit(n, dst);
        m++;
    }
}
EXPORT_SYMBOL(bitmap_onto);

// A fold size of 0 or less has no target bits: nothing is written.
extern "C" void bitmap_fold(unsigned long *dst, const unsigned long *orig, int sz, int bits)
{
    if (dst == orig || sz <= 0 || bits < 0)
        return;
    bitmap_zero(dst, sz);
    unsigned long oldbit;
    // Several source bits may land on one target: with sz = 8, bits 1 and 9 both set bit 1.
    for_each_set_bit(oldbit, orig, (unsigned long)bits)
        set_bit(oldbit % sz, dst);
}
EXPORT_SYMBOL(bitmap_fold);

// ---- Regions --------------------------------------------------------------------

namespace {

// Selects what region_op does with a block; only is_free leaves the map unchanged and gives an
// answer about its content.
enum class reg_op : u8 { is_free, alloc, release };

// Orders past this cannot describe a block inside any bitmap an int can size.
constexpr unsigned int max_region_order = 30;

// A block of at most 32 bits lies in one word (it is aligned to its size);
// a larger one covers whole words.
bool region_op(unsigned long *bitmap, unsigned int pos, unsigned int order, reg_op op)
{
    // Checked before the shift, which is undefined for orders of 32 and more. A negative order
    // passed as int arrives as a large unsigned value and is refused here too.
    if (order > max_region_order)
        return false;
    unsigned int nbits_reg = 1u << order;
    unsigned int index = pos / BITS_PER_LONG;
    unsigned int offset = pos % BITS_PER_LONG;
    unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
    unsigned int nbitsinlong = nbits_reg < BITS_PER_LONG ? nbits_reg : BITS_PER_LONG;
    // One mask serves each word of the block: a part of a word for small blocks, all ones for
    // larger ones. pos must be a multiple of the block size, or the shift by offset would drop
    // bits. The map size is unknown here, so the caller must keep the block inside it.
    unsigned long mask = nbitsinlong == BITS_PER_LONG ? ~0UL : ((1UL << nbitsinlong) - 1);
    mask <<= offset;

    switch (op) {
    case reg_op::is_free:
        for (unsigned int i = 0; i < nlongs_reg; i++)
            if (bitmap[index + i] & mask)
                return false;
        return true;
    case reg_op::alloc:
        for (unsigned int i = 0; i < nlongs_reg; i++)
            bitmap[index + i] |= mask;
        return true;
    case reg_op::release:
        for (unsigned int i = 0; i < nlongs_reg; i++)
            bitmap[index + i] &= ~mask;
        return true;
    }
    return false;
}

} // namespace

extern "C" int bitmap_find_free_region(unsigned long *bitmap, int bits, int order)
{
    if (order < 0 || (unsigned int)order > max_region_order || bits <= 0)
        return -ENOMEM;
    unsigned int size = 1u << order;
    // Tries only positions aligned to the block size. With 10 bits and order 2 these are 0 and 4;
    // a block at 8 would end at 12, past the map.
    for (unsigned int pos = 0; pos + size <= (unsigned int)bits; pos += size) {
        if (!region_op(bitmap, pos, order, reg_op::is_free))
            continue;
        // The test and the update are separate plain accesses, so the caller must keep others from
        // changing the map in between.
        region_op(bitmap, pos, order, reg_op::alloc);
        return (int)pos;
    }
    return -ENOMEM;
}
EXPORT_SYMBOL(bitmap_find_free_region);

extern "C" void bitmap_release_region(unsigned long *bitmap, int pos, int order)
{
    region_op(bitmap, pos, order, reg_op::release);
}
EXPORT_SYMBOL(bitmap_release_region);

extern "C" int bitmap_allocate_region(unsigned long *bitmap, int pos, int order)
{
    // A refused order also ends up as -EBUSY, since region_op returns false for it.
    if (!region_op(bitmap, pos, order, reg_op::is_free))
        return -EBUSY;
    region_op(bitmap, pos, order, reg_op::alloc);
    return 0;
}
EXPORT_SYMBOL(bitmap_allocate_region);

// Little-endian machine: the words are stored as they are.
extern "C" void bitmap_copy_le(void *dst, const unsigned long *src, int nbits)
{
    __le32 *d = (__le32 *)dst;
    for (int i = 0; i < nbits / BITS_PER_LONG; i++)
        d[i] = (__le32)src[i];
}
EXPORT_SYMBOL(bitmap_copy_le);

extern "C" size_t memweight(const void *ptr, size_t bytes)
{
    size_t ret = 0;
    const unsigned char *bitmap = (const unsigned char *)ptr;

    // Counts single bytes until the pointer is aligned, so that the middle part can be read as
    // words.
    for (; bytes > 0 && ((unsigned long)bitmap) % sizeof(long); bytes--, bitmap++)
        ret += hweight8(*bitmap);

    size_t longs = bytes / sizeof(long);
    if (longs) {
        // Keeps the bit count passed to __bitmap_weight, and the int it returns, within range.
        BUG_ON(longs >= INT_MAX / BITS_PER_LONG);
        ret += __bitmap_weight((const unsigned long *)bitmap, longs * BITS_PER_LONG);
        bytes -= longs * sizeof(long);
        bitmap += longs * sizeof(long);
    }
    for (; bytes > 0; bytes--, bitmap++)
        ret += hweight8(*bitmap);
    return ret;
}
EXPORT_SYMBOL(memweight);
