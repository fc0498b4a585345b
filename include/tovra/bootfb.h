#pragma once
// What the VESA and EFI boot frame-buffer drivers share, and what their
// tests reach: the settings their options give, the palette entry of a
// true-colour mode, the placeholder timings of a mode nobody programs.
#include <tovra/fb.h>
#include <tovra/types.h>

struct screen_info;

struct vesafb_settings {
    int ypan;               // 0 redraw, 1 pan, 2 wrap
    bool pmi_setpal;
    bool inverse;           // recorded only
    int mtrr;               // 0 none, 1 uncached, 2 write-back, 3 write-combining, 4 write-through
    unsigned int vram_total;    // MiB, 0: from the boot record
    unsigned int vram_remap;    // MiB, 0: twice the visible screen
    bool vga_palette_only;  // "vgapal"
};

// Applies "vesafb:" option words to s; other words are ignored.
void vesafb_parse_options(const char *options, struct vesafb_settings *s);
// Applies "efifb:" option words (base, stride in pixels, width, height) to
// the record; other words are ignored.
void efifb_parse_options(const char *options, struct screen_info *si);

// Each channel's top 8 bits at its field: the console's 16 colours in a
// true-colour mode.
static inline u32 bootfb_truecolor(unsigned red, unsigned green, unsigned blue,
                                   const struct fb_var_screeninfo *var)
{
    return (red >> 8) << var->red.offset | (green >> 8) << var->green.offset |
           (blue >> 8) << var->blue.offset;
}

// Timings for a mode that the firmware set and no driver programs.
static inline void bootfb_placeholder_timings(struct fb_var_screeninfo *var)
{
    var->pixclock = 10000000 / var->xres * 1000 / var->yres;
    var->left_margin = (var->xres / 8) & 0xf8;
    var->hsync_len = (var->xres / 8) & 0xf8;
}

// Splits an option text at commas into words of at most len - 1 bytes,
// without changing the text (it is the boot option's own copy).
template <typename F>
inline void bootfb_for_each_word(const char *options, F f)
{
    if (!options)
        return;
    char word[32];
    while (*options) {
        size_t n = 0;
        while (options[n] && options[n] != ',')
            n++;
        if (n && n < sizeof(word)) {
            for (size_t i = 0; i < n; i++)
                word[i] = options[i];
            word[n] = 0;
            f(word);
        }
        options += n;
        if (*options == ',')
            options++;
    }
}
