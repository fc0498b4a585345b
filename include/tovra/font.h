#pragma once
#include <tovra/types.h>

// The built-in console fonts: 256 glyphs of `height` bytes each, one byte
// per row, most significant bit leftmost.
struct font_desc {
    int idx;
    const char *name;
    int width, height;
    const void *data;
    int pref;           // preference when several fonts fit a screen
};

#define VGA8x8_IDX  0
#define VGA8x16_IDX 1

extern "C" {
// The glyph tables, generated at build time (tools/gen_font.py).
extern const unsigned char fontdata_8x8[256 * 8];
extern const unsigned char fontdata_8x16[256 * 16];

extern const struct font_desc font_vga_8x8, font_vga_8x16;
// Every built-in font, in preference order for ties.
extern const struct font_desc *const fonts[];
extern const unsigned int num_fonts;

// The font named name, or NULL.
const struct font_desc *find_font(const char *name);
// The best font for an xres x yres screen; font_w and font_h are masks of
// acceptable sizes (bit n - 1 set accepts n pixels).
const struct font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h);
}
