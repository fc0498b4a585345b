// The generic drawing operations at depths 1 to 32, both families, against
// a pixel-by-pixel model of the screen: every byte of screen memory must
// match after each operation, including the bytes around the rectangles
// and past the end of each line.
#include <tovra/ktest.h>
#include <tovra/fb.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>
#include "fb_ktest.h"

using namespace fb_ktest;

namespace {

// The pixel stream as the hardware reads it: bit k of the screen is bit
// k % 8 of byte k / 8, a pixel's lowest bit first.
u32 get_px(const u8 *mem, u32 pitch, u32 bpp, u32 x, u32 y)
{
    // Going bit by bit shares none of the word and mask logic under test, so a mistake there
    // cannot be repeated in the model.
    u64 bit = (u64)y * pitch * 8 + (u64)x * bpp;
    u32 v = 0;
    for (u32 i = 0; i < bpp; i++, bit++)
        v |= (u32)((mem[bit / 8] >> (bit % 8)) & 1) << i;
    return v;
}

// Changes exactly bpp bits; higher bits of v are ignored.
void set_px(u8 *mem, u32 pitch, u32 bpp, u32 x, u32 y, u32 v)
{
    u64 bit = (u64)y * pitch * 8 + (u64)x * bpp;
    for (u32 i = 0; i < bpp; i++, bit++) {
        u8 m = (u8)(1u << (bit % 8));
        mem[bit / 8] = (v >> i) & 1 ? mem[bit / 8] | m : mem[bit / 8] & ~m;
    }
}

struct lcg {
    u32 s;
    // The low 8 bits of the state are dropped because the lowest bits of such a generator repeat
    // after short cycles.
    u32 next() { return s = s * 1103515245u + 12345u, s >> 8; }
    // Gives 0 to n - 1; n must not be 0.
    u32 below(u32 n) { return next() % n; }
};

struct family {
    const char *name;
    void (*fill)(struct fb_info *, const struct fb_fillrect *);
    void (*copy)(struct fb_info *, const struct fb_copyarea *);
    void (*blit)(struct fb_info *, const struct fb_image *);
};

const family families[] = {
    { "sys", sys_fillrect, sys_copyarea, sys_imageblit },
    { "cfb", cfb_fillrect, cfb_copyarea, cfb_imageblit },
};

// The screen and its model side by side.
struct scene {
    struct fb_info *info;
    u8 *model;
    u32 w, h, bpp, pitch, size;

    // The pixel that a colour index should produce, cut to the depth. 32 bpp is a case of its own
    // because 1u << 32 is undefined. At 16 bpp, index 7 finds palette entry 0x08080808 and gives
    // 0x0808.
    u32 value(u32 index) const
    {
        // Testing for true colour is enough, as create() sets that visual from 16 bpp up and
        // pseudo-colour below.
        bool pal = info->fix.visual == FB_VISUAL_TRUECOLOR;
        u32 v = pal ? (index < 16 ? ((u32 *)info->pseudo_palette)[index] : 0) : index;
        return bpp == 32 ? v : v & ((1u << bpp) - 1);
    }

    void fill(const struct fb_fillrect &r)
    {
        for (u32 y = r.dy; y < r.dy + r.height; y++)
            for (u32 x = r.dx; x < r.dx + r.width; x++) {
                u32 v = value(r.color);
                if (r.rop == ROP_XOR)
                    v ^= get_px(model, pitch, bpp, x, y);
                set_px(model, pitch, bpp, x, y, v);
            }
    }

    // The whole source is read into tmp before the first write, so any overlap comes out right
    // without choosing a direction. tmp must hold width * height entries.
    void copy(const struct fb_copyarea &a, u32 *tmp)
    {
        for (u32 y = 0; y < a.height; y++)
            for (u32 x = 0; x < a.width; x++)
                tmp[y * a.width + x] = get_px(model, pitch, bpp, a.sx + x, a.sy + y);
        for (u32 y = 0; y < a.height; y++)
            for (u32 x = 0; x < a.width; x++)
                set_px(model, pitch, bpp, a.dx + x, a.dy + y, tmp[y * a.width + x]);
    }

    void blit(const struct fb_image &im)
    {
        const u8 *src = (const u8 *)im.data;
        // Bitmap rows are padded to whole bytes, so 9 pixels take 2; colour rows below have no
        // padding.
        u32 spitch = (im.width + 7) / 8;
        for (u32 y = 0; y < im.height; y++)
            for (u32 x = 0; x < im.width; x++) {
                u32 v;
                if (im.depth == 1)
                    v = value(src[y * spitch + x / 8] & (0x80 >> (x % 8)) ? im.fg_color : im.bg_color);
                else
                    v = value(src[y * im.width + x]);
                set_px(model, pitch, bpp, im.dx + x, im.dy + y, v);
            }
    }

    // The first byte that differs, or -1.
    long mismatch() const
    {
        for (u32 i = 0; i < size; i++)
            if (model[i] != ((u8 *)info->screen_base)[i])
                return i;
        return -1;
    }
};

struct rect {
    u32 x, y, w, h;
};

// Gives at least one pixel, inside w x h. With w = 77 and x = 70, the width is 1 to 7.
rect random_rect(lcg &r, u32 w, u32 h)
{
    rect a;
    a.x = r.below(w);
    a.y = r.below(h);
    a.w = 1 + r.below(w - a.x);
    a.h = 1 + r.below(h - a.y);
    return a;
}

} // namespace

KTEST(fb_draw, every_operation_at_every_depth_matches_the_model)
{
    struct shape {
        u32 bpp, w, h, pitch;   // pitch 0: packed, rounded up to 4 bytes
    };
    // The odd widths make packed rows end inside a word below 32 bpp. At 24 bpp, a pitch of 65 is
    // 63 bytes of pixels and 2 of padding, so each row starts one byte further into a word.
    static const shape shapes[] = {
        { 1, 77, 19, 0 }, { 2, 45, 17, 0 }, { 4, 41, 17, 0 }, { 8, 37, 23, 0 },
        { 8, 33, 21, 35 },          // lines not a multiple of 4 bytes
        { 16, 29, 21, 0 }, { 24, 27, 19, 0 }, { 24, 21, 17, 65 }, { 32, 23, 19, 0 },
    };
    constexpr u32 OPS = 150;
    // 2000 entries cover the largest shape, 77 x 19 = 1463 pixels. A bigger shape needs larger
    // buffers here and longer loops where bits is filled.
    u32 *tmp = (u32 *)vmalloc(80 * 25 * sizeof(u32));
    u8 *bits = (u8 *)kmalloc(80 * 25, GFP_KERNEL);
    KASSERT(tmp && bits);
    for (const family &fam : families) {
        for (const shape &s : shapes) {
            test_fb fb(s.w, s.h, s.bpp, s.pitch);
            KASSERT(fb);
            scene sc = { fb.info, nullptr, s.w, s.h, s.bpp, fb.info->fix.line_length,
                         fb.info->fix.smem_len };
            sc.model = (u8 *)vmalloc(sc.size);
            KASSERT(sc.model);
            // The seed depends on the shape alone, so both families get the same screen contents
            // and operations, and a failure can be repeated.
            lcg r = { s.bpp * 1000 + s.w };
            // Random contents rather than zeros make wrongly cleared bits show up.
            for (u32 i = 0; i < sc.size; i++)
                sc.model[i] = fb.mem()[i] = (u8)r.next();
            long bad = -1;
            u32 op = 0;
            const char *what = "";
            // Stops at the first mismatch, as later operations would start from a screen that
            // already differs. op is raised once more before the loop ends, so the message counts
            // from 1.
            for (; op < OPS && bad < 0; op++) {
                switch (r.below(4)) {
                case 0: {
                    rect a = random_rect(r, s.w, s.h);
                    // Colours 16 to 19 lie past the palette and must come out black in true
                    // colour.
                    struct fb_fillrect f = { a.x, a.y, a.w, a.h, r.below(20), r.below(2) };
                    what = f.rop ? "xor fill" : "fill";
                    fam.fill(fb.info, &f);
                    sc.fill(f);
                    break;
                }
                case 1: {
                    rect a = random_rect(r, s.w, s.h);
                    // Near the source half the time: overlapping copies.
                    u32 dx = r.below(2) ? r.below(s.w - a.w + 1)
                                        : min(a.x + r.below(3), s.w - a.w);
                    // A small step right or down makes source and destination overlap in the
                    // direction that needs the backward copy.
                    u32 dy = r.below(2) ? r.below(s.h - a.h + 1)
                                        : min(a.y + r.below(2), s.h - a.h);
                    // Half the time the choice above is replaced by a move of 0 to 2 pixels left
                    // on the same line, which runs the forward copy over an overlap. The test on
                    // a.x keeps the unsigned subtraction from wrapping.
                    if (r.below(2)) {
                        dx = a.x > 2 ? a.x - r.below(3) : a.x;
                        dy = a.y;
                    }
                    struct fb_copyarea c = { dx, dy, a.w, a.h, a.x, a.y };
                    what = "copy";
                    fam.copy(fb.info, &c);
                    sc.copy(c, tmp);
                    break;
                }
                case 2: {
                    rect a = random_rect(r, s.w, s.h);
                    if (r.below(2) && s.w >= 8) {
                        // A glyph-sized, word-aligned blit: the fast path where it exists.
                        a.x = r.below(s.w / 8) * 8;
                        // Eight pixels fill whole words at 8, 16 and 32 bpp. With a pitch of 35
                        // the same blit still takes the general path.
                        a.w = 8;
                        a.h = min(a.h, s.h - a.y);
                    }
                    for (u32 i = 0; i < 80 * 25; i++)
                        bits[i] = (u8)r.next();
                    struct fb_image im = {};
                    im.dx = a.x;
                    im.dy = a.y;
                    im.width = a.w;
                    im.height = a.h;
                    im.fg_color = r.below(16);
                    im.bg_color = r.below(16);
                    im.depth = 1;
                    im.data = (const char *)bits;
                    what = "bitmap blit";
                    fam.blit(fb.info, &im);
                    sc.blit(im);
                    break;
                }
                case 3: {
                    rect a = random_rect(r, s.w, s.h);
                    for (u32 i = 0; i < 80 * 25; i++)
                        bits[i] = (u8)r.below(24);   // some past the 16-entry palette
                    struct fb_image im = {};
                    im.dx = a.x;
                    im.dy = a.y;
                    im.width = a.w;
                    im.height = a.h;
                    // This is the depth of the image, not of the screen: each byte is a colour
                    // index whatever the screen's bpp.
                    im.depth = 8;
                    im.data = (const char *)bits;
                    what = "colour blit";
                    fam.blit(fb.info, &im);
                    sc.blit(im);
                    break;
                }
                }
                bad = sc.mismatch();
            }
            KEXPECT_EQ(bad, -1, "%s %u bpp %ux%u pitch %u: op %u (%s) byte %ld", fam.name, s.bpp,
                       s.w, s.h, sc.pitch, op, what, bad);
            vfree(sc.model);
        }
    }
    kfree(bits);
    vfree(tmp);
}

KTEST(fb_draw, fixed_cases_byte_exact)
{
    // A fill of width 1 at 8 bpp at x = 3 changes only byte 3.
    {
        test_fb fb(16, 2, 8);
        KASSERT(fb);
        struct fb_fillrect f = { 3, 0, 1, 1, 0xab, ROP_COPY };
        // The run is 8 bits from offset 24 and ends on the word edge, so last is 0 and the mask is
        // 0xff000000.
        sys_fillrect(fb.info, &f);
        static const u8 want[8] = { 0, 0, 0, 0xab, 0, 0, 0, 0 };
        KEXPECT(!memcmp(fb.mem(), want, 8) && !fb.mem()[16]);
    }
    // A 24-bit fill of 4 pixels: 3 words, colour bytes in pixel order.
    {
        test_fb fb(8, 1, 24);
        KASSERT(fb);
        // In true colour, 0x332211 would be taken as an index past the palette and drawn black.
        fb.info->fix.visual = FB_VISUAL_PSEUDOCOLOR;
        memset(fb.mem(), 0x5a, 24);
        struct fb_fillrect f = { 0, 0, 4, 1, 0x332211, ROP_COPY };
        // The three words written are 0x11332211, 0x22113322 and 0x33221133. Byte 12 must keep its
        // 0x5a.
        cfb_fillrect(fb.info, &f);
        static const u8 want[13] = { 0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33,
                                     0x11, 0x22, 0x33, 0x5a };
        KEXPECT(!memcmp(fb.mem(), want, sizeof(want)));
    }
    // An XOR fill twice restores the screen; nothing is drawn while suspended.
    {
        test_fb fb(32, 8, 16);
        KASSERT(fb);
        for (u32 i = 0; i < fb.info->fix.smem_len; i++)
            fb.mem()[i] = (u8)(i * 13);
        // Each row is 320 bits from offset 16: half a word, 9 whole words and another half. That
        // runs both edge masks, the unrolled loop and the single-word loop.
        struct fb_fillrect f = { 3, 1, 20, 5, 7, ROP_XOR };
        sys_fillrect(fb.info, &f);
        KEXPECT_NE(fb.mem()[1 * 64 + 6], (u8)((64 + 6) * 13));
        sys_fillrect(fb.info, &f);
        bool same = true;
        for (u32 i = 0; i < fb.info->fix.smem_len; i++)
            same &= fb.mem()[i] == (u8)(i * 13);
        KEXPECT(same);
        fb.info->state = FB_STATE_SUSPENDED;
        f.rop = ROP_COPY;
        sys_fillrect(fb.info, &f);
        // Source and destination hold different bytes, so a copy that ran while suspended would
        // show.
        struct fb_copyarea c = { 0, 0, 8, 2, 4, 4 };
        sys_copyarea(fb.info, &c);
        static const u8 glyph[2] = { 0xff, 0xff };
        struct fb_image im = { 0, 0, 8, 2, 1, 0, 1, (const char *)glyph, {} };
        cfb_imageblit(fb.info, &im);
        same = true;
        for (u32 i = 0; i < fb.info->fix.smem_len; i++)
            same &= fb.mem()[i] == (u8)(i * 13);
        KEXPECT(same, "suspended: untouched");
        fb.info->state = FB_STATE_RUNNING;
    }
}
