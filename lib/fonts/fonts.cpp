// The built-in console fonts and their lookup. The glyphs are generated data
// (cmake/fonts.cmake); this file only describes and chooses them.
#include <tovra/font.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/export.h>

extern "C" {

const struct font_desc font_vga_8x8 = {
    .idx = VGA8x8_IDX,
    .name = "VGA8x8",
    .width = 8,
    .height = 8,
    .data = fontdata_8x8,
    .pref = 0,
};

const struct font_desc font_vga_8x16 = {
    .idx = VGA8x16_IDX,
    .name = "VGA8x16",
    .width = 8,
    .height = 16,
    .data = fontdata_8x16,
    .pref = 0,
};

const struct font_desc *const fonts[] = {
    &font_vga_8x8,
    &font_vga_8x16,
};
const unsigned int num_fonts = ARRAY_SIZE(fonts);

const struct font_desc *find_font(const char *name)
{
    if (!name)
        return nullptr;
    for (const struct font_desc *f : fonts)
        if (!strcmp(f->name, name))
            return f;
    return nullptr;
}
EXPORT_SYMBOL(find_font);

const struct font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h)
{
    const struct font_desc *best = nullptr;
    int best_score = -10000;

    for (const struct font_desc *f : fonts) {
        int score = f->pref;
        // Small screens want small glyphs, tall screens tall ones.
        if ((yres < 400) == (f->height <= 8))
            score += 1000;
        bool w_ok = f->width >= 1 && f->width <= 32 && (font_w & (1u << (f->width - 1)));
        bool h_ok = f->height >= 1 && f->height <= 32 && (font_h & (1u << (f->height - 1)));
        if (w_ok && h_ok)
            score += 1000;
        if (score > best_score) {
            best_score = score;
            best = f;
        }
    }
    return best;
}
EXPORT_SYMBOL(get_default_font);

} // extern "C"
