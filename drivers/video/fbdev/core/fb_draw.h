/*
 * Turns pixel rectangles into rows of bit runs and draws them by reading, merging and writing
 * words. fillrect, copyarea and imageblit return at once unless the frame buffer is running;
 * otherwise they call sync() and step down the rows by the line length in bits. pixel_bit() gives
 * a row's first bit and locate() turns it into a word and an offset for the row helpers. The
 * template argument M supplies the word accesses, and XOR picks the combining step at compile
 * time. Nothing here clips a rectangle or takes a lock, so callers must pass rectangles that fit
 * the screen.
 */
#pragma once
// The generic drawing engine behind cfb_* (I/O memory) and sys_* (system
// RAM): fill, copy and blit on a packed-pixel bit stream at any depth,
// touching memory only in 32-bit words. The two families differ only in
// the access policy.
#include <tovra/fb.h>
#include <tovra/printk.h>
#include <x86/io.h>

namespace fb_draw {

struct io_access {
    static u32 rd(const u32 *p) { return readl(p); }
    static void wr(u32 v, u32 *p) { writel(v, p); }
};

struct sys_access {
    static u32 rd(const u32 *p) { return *p; }
    static void wr(u32 v, u32 *p) { *p = v; }
};

constexpr u32 BITS = 32;

// Bits o..31.
constexpr u32 first_mask(u32 o) { return ~0u << o; }
// Bits below e; 0 (no partial last word) when e is 0.
constexpr u32 last_mask(u32 e) { return e ? ~(~0u << e) : 0; }
// Shifting a 32-bit value by 32 is undefined, hence the separate case. low_bits(24) is 0x00ffffff.
constexpr u32 low_bits(u32 n) { return n >= 32 ? ~0u : (1u << n) - 1; }

inline bool uses_palette(const struct fb_info *info)
{
    return info->fix.visual == FB_VISUAL_TRUECOLOR || info->fix.visual == FB_VISUAL_DIRECTCOLOR;
}

// The palette of the true- and direct-colour visuals has 16 entries; a
// larger index (a colour image byte) draws black rather than reading past it.
inline u32 pixel_value(const struct fb_info *info, u32 color)
{
    if (!uses_palette(info))
        return color;
    return color < 16 ? ((const u32 *)info->pseudo_palette)[color] : 0;
}

// A bit position in screen memory: the word and the offset inside it.
struct bitpos {
    u32 *word;
    u32 off;
};

inline bitpos locate(const struct fb_info *info, u64 bit)
{
    unsigned long base = (unsigned long)info->screen_base;
    // A base that is not a multiple of 4 is rounded down and its odd bytes move into the bit
    // position, so word accesses stay aligned. With base & 3 = 2, bit 20 becomes bit 36: word 1,
    // offset 4.
    bit += (base & 3) * 8;
    return { (u32 *)(base & ~3ul) + (unsigned long)(bit / BITS), (u32)(bit % BITS) };
}

inline u64 pixel_bit(const struct fb_info *info, u32 x, u32 y)
{
    // The casts make the products 64 bits wide; 512 MiB of screen memory already has more bits
    // than a u32 can count.
    return (u64)y * info->fix.line_length * 8 + (u64)x * info->var.bits_per_pixel;
}

inline void sync(struct fb_info *info)
{
    // The hook is optional. It runs before the first screen access so that a driver can let
    // pending engine work finish.
    if (info->fbops && info->fbops->fb_sync)
        info->fbops->fb_sync(info);
}

template <class M, bool XOR>
inline void put_masked(u32 *p, u32 pat, u32 mask)
{
    // Bits outside mask go back as they were read, which keeps the neighbouring pixels in the
    // word.
    u32 old = M::rd(p);
    M::wr(XOR ? old ^ (pat & mask) : (old & ~mask) | (pat & mask), p);
}

template <class M, bool XOR>
inline void put_word(u32 *p, u32 pat)
{
    M::wr(XOR ? M::rd(p) ^ pat : pat, p);
}

// n bits from offset o of dst with a pattern repeating every word.
template <class M, bool XOR>
void bitfill_aligned(u32 *dst, u32 o, u32 pat, u32 n)
{
    if (!n)
        return;
    // Both masks are taken before n is reduced below. A run ending on a word edge gives last = 0.
    // For o = 24 and n = 16, first is 0xff000000 and last is 0xff.
    u32 first = first_mask(o), last = last_mask((o + n) % BITS);
    if (o + n <= BITS) {
        // Here last = 0 means that the run reaches bit 31, so first alone is the mask.
        put_masked<M, XOR>(dst, pat, last ? first & last : first);
        return;
    }
    if (o) {
        put_masked<M, XOR>(dst++, pat, first);
        n -= BITS - o;
    }
    u32 words = n / BITS;
    for (; words >= 8; words -= 8, dst += 8) {
        put_word<M, XOR>(dst + 0, pat);
        put_word<M, XOR>(dst + 1, pat);
        put_word<M, XOR>(dst + 2, pat);
        put_word<M, XOR>(dst + 3, pat);
        put_word<M, XOR>(dst + 4, pat);
        put_word<M, XOR>(dst + 5, pat);
        put_word<M, XOR>(dst + 6, pat);
        put_word<M, XOR>(dst + 7, pat);
    }
    while (words--)
        put_word<M, XOR>(dst++, pat);
    if (last)
        put_masked<M, XOR>(dst, pat, last);
}

// The same for depths that do not divide 32: the pattern rotates by
// (left, right) after every word so the pixel stream continues.
template <class M, bool XOR>
void bitfill_unaligned(u32 *dst, u32 o, u32 pat, u32 left, u32 right, u32 n)
{
    if (!n)
        return;
    // The shifts add up to the pixel size, not to 32; the pattern repeats every pixel, so the two
    // parts agree where they overlap. At 24 bpp, left 16 and right 8 turn 0x11332211 into
    // 0x22113322.
    auto next = [&](u32 p) { return (p << left) | (p >> right); };
    u32 first = first_mask(o), last = last_mask((o + n) % BITS);
    if (o + n <= BITS) {
        put_masked<M, XOR>(dst, pat, last ? first & last : first);
        return;
    }
    if (o) {
        put_masked<M, XOR>(dst++, pat, first);
        // The pattern advances after a partial word too, because its phase belongs to the word and
        // not to the bits drawn.
        pat = next(pat);
        n -= BITS - o;
    }
    u32 words = n / BITS;
    for (; words >= 4; words -= 4, dst += 4) {
        put_word<M, XOR>(dst + 0, pat);
        pat = next(pat);
        put_word<M, XOR>(dst + 1, pat);
        pat = next(pat);
        put_word<M, XOR>(dst + 2, pat);
        pat = next(pat);
        put_word<M, XOR>(dst + 3, pat);
        pat = next(pat);
    }
    while (words--) {
        put_word<M, XOR>(dst++, pat);
        pat = next(pat);
    }
    if (last)
        put_masked<M, XOR>(dst, pat, last);
}

// The multiplier has a one at each pixel's lowest bit, so the product repeats the pixel across the
// word. At 24 bpp the second copy is cut off at bit 31: 0x332211 gives 0x11332211.
inline u32 pixel_to_pat(u32 bpp, u32 pixel)
{
    switch (bpp) {
    case 1: return 0xffffffffu * (pixel & 1);
    case 2: return 0x55555555u * pixel;
    case 4: return 0x11111111u * pixel;
    case 8: return 0x01010101u * pixel;
    case 12: return 0x01001001u * pixel;
    case 16: return 0x00010001u * pixel;
    case 24: return 0x01000001u * pixel;
    case 32: return pixel;
    }
    WARN(1, "pixel_to_pat(): unsupported pixelformat %d\n", bpp);
    return 0;
}

template <class M>
void fillrect(struct fb_info *info, const struct fb_fillrect *rect, const char *bad_rop)
{
    if (info->state != FB_STATE_RUNNING)
        return;
    u32 bpp = info->var.bits_per_pixel;
    // A palette value wider than a pixel would spill into its neighbours.
    u32 pat = pixel_to_pat(bpp, pixel_value(info, rect->color) & low_bits(bpp));
    u64 bit = pixel_bit(info, rect->dx, rect->dy);
    u64 pitch = (u64)info->fix.line_length * 8;
    u32 n = rect->width * bpp;
    bool x = rect->rop == ROP_XOR;
    // An unknown rop is reported but does not stop the fill: x is false, so it is drawn as a plain
    // copy.
    if (rect->rop != ROP_COPY && rect->rop != ROP_XOR)
        printk("%s", bad_rop);
    sync(info);
    if (BITS % bpp == 0) {
        for (u32 h = rect->height; h--; bit += pitch) {
            bitpos p = locate(info, bit);
            if (x)
                bitfill_aligned<M, true>(p.word, p.off, pat, n);
            else
                bitfill_aligned<M, false>(p.word, p.off, pat, n);
        }
        return;
    }
    u32 left = bpp - BITS % bpp, right = BITS % bpp;
    for (u32 h = rect->height; h--; bit += pitch) {
        bitpos p = locate(info, bit);
        // Turns the pattern so that a pixel starts at p.off, which can differ from row to row. At
        // 24 bpp with p.off = 8, 0x11332211 becomes 0x33221133.
        u32 r = p.off % bpp;
        u32 rpat = r ? (pat << r) | (pat >> (bpp - r)) : pat;
        if (x)
            bitfill_unaligned<M, true>(p.word, p.off, rpat, left, right, n);
        else
            bitfill_unaligned<M, false>(p.word, p.off, rpat, left, right, n);
    }
}

// n (1..32) bits starting at bit off of src, in the low bits; reads the
// next word only when the bits run into it.
template <class M>
inline u32 extract(const u32 *src, u32 off, u32 n)
{
    u32 v = M::rd(src) >> off;
    // off is at least 1 here, which keeps the shift below 32. With off = 24 and n = 16, each word
    // gives 8 bits.
    if (off && off + n > BITS)
        v |= M::rd(src + 1) << (BITS - off);
    return v & low_bits(n);
}

// Works from low to high bits, so where the ranges overlap the destination must not start above
// the source. Each chunk is read before it is written, and later reads lie beyond the bits already
// written.
template <class M>
void copy_row_fwd(struct fb_info *info, u64 dbit, u64 sbit, u32 n)
{
    bitpos d = locate(info, dbit), s = locate(info, sbit);
    // With equal offsets the words line up, so whole words move without shifts and without reading
    // the destination.
    if (d.off == s.off) {
        u32 first = first_mask(d.off), last = last_mask((d.off + n) % BITS);
        if (d.off + n <= BITS) {
            u32 mask = last ? first & last : first;
            M::wr((M::rd(d.word) & ~mask) | (M::rd(s.word) & mask), d.word);
            return;
        }
        if (d.off) {
            M::wr((M::rd(d.word) & ~first) | (M::rd(s.word) & first), d.word);
            d.word++, s.word++;
            n -= BITS - d.off;
        }
        u32 words = n / BITS;
        for (; words >= 8; words -= 8, d.word += 8, s.word += 8)
            for (int k = 0; k < 8; k++)
                M::wr(M::rd(s.word + k), d.word + k);
        while (words--)
            M::wr(M::rd(s.word++), d.word++);
        if (last)
            M::wr((M::rd(d.word) & ~last) | (M::rd(s.word) & last), d.word);
        return;
    }
    while (n) {
        // The first chunk stops at a destination word edge, and d.off is 0 from then on. With
        // d.off = 8 and n = 50, the chunks are 24 and 26 bits.
        u32 chunk = BITS - d.off < n ? BITS - d.off : n;
        u32 v = extract<M>(s.word, s.off, chunk);
        u32 mask = low_bits(chunk) << d.off;
        M::wr((M::rd(d.word) & ~mask) | ((v << d.off) & mask), d.word);
        n -= chunk;
        s.off += chunk;
        s.word += s.off / BITS;
        s.off %= BITS;
        d.word++;
        d.off = 0;
    }
}

// Works from the end of the run down, for a destination that starts above an overlapping source.
// dend and send stay one past the last bit left to copy.
template <class M>
void copy_row_bwd(struct fb_info *info, u64 dbit, u64 sbit, u32 n)
{
    u64 dend = dbit + n, send = sbit + n;
    while (n) {
        u32 doff = (u32)((locate(info, dend).off));
        // doff = 0 means that the end lies on a word edge, so a whole word is taken. With doff = 8
        // and n = 40, the chunks are 8 and 32 bits.
        u32 chunk = doff ? doff : BITS;
        if (chunk > n)
            chunk = n;
        bitpos d = locate(info, dend - chunk), s = locate(info, send - chunk);
        u32 v = extract<M>(s.word, s.off, chunk);
        u32 mask = low_bits(chunk) << d.off;
        M::wr((M::rd(d.word) & ~mask) | ((v << d.off) & mask), d.word);
        n -= chunk;
        dend -= chunk;
        send -= chunk;
    }
}

template <class M>
void copyarea(struct fb_info *info, const struct fb_copyarea *area)
{
    if (info->state != FB_STATE_RUNNING)
        return;
    u32 bpp = info->var.bits_per_pixel;
    u32 n = area->width * bpp;
    u64 pitch = (u64)info->fix.line_length * 8;
    // A move down, or right on the same line, must start from the end, or source pixels would be
    // overwritten before they are read.
    bool backward = (area->dy == area->sy && area->dx > area->sx) || area->dy > area->sy;
    sync(info);
    if (!backward) {
        u64 d = pixel_bit(info, area->dx, area->dy), s = pixel_bit(info, area->sx, area->sy);
        for (u32 h = area->height; h--; d += pitch, s += pitch)
            copy_row_fwd<M>(info, d, s, n);
        return;
    }
    // Both positions start one row past the rectangle because the loop subtracts the pitch before
    // it copies.
    u64 d = pixel_bit(info, area->dx, area->dy + area->height);
    u64 s = pixel_bit(info, area->sx, area->sy + area->height);
    for (u32 h = area->height; h--;) {
        d -= pitch;
        s -= pitch;
        copy_row_bwd<M>(info, d, s, n);
    }
}

// Gathers pixels into words and writes each word once.
template <class M>
struct bit_writer {
    u32 *p;
    u32 off, acc;

    // The bits below the first pixel are loaded into acc because put() writes whole words without
    // reading the screen.
    bit_writer(bitpos at) : p(at.word), off(at.off), acc(at.off ? M::rd(at.word) & low_bits(at.off) : 0) {}

    void put(u32 val, u32 bpp)
    {
        acc |= val << off;
        if (off + bpp >= BITS) {
            M::wr(acc, p++);
            // The part of val that did not fit starts the next word. The test avoids a shift by 32
            // when a 32-bit pixel fills the word. At 24 bpp with off = 24, acc keeps val >> 8 and
            // off becomes 16.
            acc = off + bpp > BITS ? val >> (BITS - off) : 0;
            off = off + bpp - BITS;
        } else {
            off += bpp;
        }
    }

    // Must follow the last put() of a row, or the pixels still in acc are lost. Screen bits from
    // off upwards are kept.
    void finish()
    {
        if (off)
            M::wr((M::rd(p) & first_mask(off)) | acc, p);
    }
};

// The index is 4 bitmap bits. Its highest bit is the leftmost pixel and selects the lowest byte:
// index 8 gives 0x000000ff.
constexpr u32 cfb_tab8_le[16] = {
    0x00000000, 0xff000000, 0x00ff0000, 0xffff0000, 0x0000ff00, 0xff00ff00, 0x00ffff00, 0xffffff00,
    0x000000ff, 0xff0000ff, 0x00ff00ff, 0xffff00ff, 0x0000ffff, 0xff00ffff, 0x00ffffff, 0xffffffff,
};
constexpr u32 cfb_tab16_le[4] = { 0x00000000, 0xffff0000, 0x0000ffff, 0xffffffff };
constexpr u32 cfb_tab32[2] = { 0x00000000, 0xffffffff };

// Relies on the checks in imageblit(): each row starts on a word edge and the width is a multiple
// of ppw. fgx and bgx must already be repeated across the word.
template <class M>
void fast_imageblit(struct fb_info *info, const struct fb_image *image, u32 fgx, u32 bgx)
{
    u32 bpp = info->var.bits_per_pixel, ppw = BITS / bpp;
    const u32 *tab = bpp == 8 ? cfb_tab8_le : bpp == 16 ? cfb_tab16_le : cfb_tab32;
    u32 spitch = (image->width + 7) / 8;
    u32 shift_mask = (1u << ppw) - 1;
    u32 eorx = fgx ^ bgx;
    const u8 *src = (const u8 *)image->data;
    u64 bit = pixel_bit(info, image->dx, image->dy);
    u64 pitch = (u64)info->fix.line_length * 8;
    for (u32 row = 0; row < image->height; row++, bit += pitch, src += spitch) {
        u32 *dst = locate(info, bit).word;
        const u8 *s = src;
        int shift = 8;
        for (u32 k = image->width / ppw; k--;) {
            shift -= ppw;
            // The table word has ones where the foreground goes, and there the XOR turns bgx into
            // fgx. At 8 bpp with colours 7 and 0 and a first byte of 0xa5, the index is 10 and the
            // word is 0x00070007.
            M::wr((tab[(*s >> shift) & shift_mask] & eorx) ^ bgx, dst++);
            if (!shift) {
                shift = 8;
                s++;
            }
        }
    }
}

template <class M>
void imageblit(struct fb_info *info, const struct fb_image *image)
{
    if (info->state != FB_STATE_RUNNING)
        return;
    u32 bpp = info->var.bits_per_pixel;
    u64 bit = pixel_bit(info, image->dx, image->dy);
    u64 pitch = (u64)info->fix.line_length * 8;
    u32 pmask = low_bits(bpp);
    sync(info);
    if (image->depth == 1) {
        u32 fg = pixel_value(info, image->fg_color) & pmask;
        u32 bg = pixel_value(info, image->bg_color) & pmask;
        bitpos start = locate(info, bit);
        // The line length is tested too, since a pitch of 35 bytes would put the second row off a
        // word edge.
        if (BITS % bpp == 0 && !start.off && info->fix.line_length % 4 == 0 &&
            image->width % (BITS / bpp) == 0 && (bpp == 8 || bpp == 16 || bpp == 32)) {
            u32 fgx = fg, bgx = bg;
            // Each pass doubles the filled part: at 8 bpp, 0x07 becomes 0x0707 and then
            // 0x07070707.
            for (u32 i = bpp; i < BITS; i *= 2) {
                fgx |= fgx << i;
                bgx |= bgx << i;
            }
            fast_imageblit<M>(info, image, fgx, bgx);
            return;
        }
        u32 spitch = (image->width + 7) / 8;
        const u8 *src = (const u8 *)image->data;
        for (u32 row = 0; row < image->height; row++, bit += pitch, src += spitch) {
            bit_writer<M> w(locate(info, bit));
            for (u32 x = 0; x < image->width; x++)
                w.put((src[x / 8] & (0x80 >> (x % 8))) ? fg : bg, bpp);
            w.finish();
        }
        return;
    }
    // Colour rows are one byte per pixel without padding, so src runs straight on from row to row.
    const u8 *src = (const u8 *)image->data;
    for (u32 row = 0; row < image->height; row++, bit += pitch) {
        bit_writer<M> w(locate(info, bit));
        for (u32 x = 0; x < image->width; x++)
            w.put(pixel_value(info, *src++) & pmask, bpp);
        w.finish();
    }
}

} // namespace fb_draw
