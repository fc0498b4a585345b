/*
 * Checks the font table, the two lookups and the glyph data against fixed expectations. Name
 * lookup has to return the very descriptor held in the table, and the default choice is tested
 * through its scoring, ties included. The last test reads the bitmaps row by row, with characters
 * whose shape is known acting as probes for tables that are shifted or out of order.
 */
#include <gtest/gtest.h>
#include <tovra/font.h>

TEST(font, lookup_by_name)
{
    ASSERT_EQ(num_fonts, 2u);
    EXPECT_EQ(fonts[0], &font_vga_8x8);
    EXPECT_EQ(fonts[1], &font_vga_8x16);
    EXPECT_EQ(find_font("VGA8x16"), fonts[1]);
    EXPECT_EQ(find_font("VGA8x8"), fonts[0]);
    // Only an exact match counts: other case, a shortened name, a longer one, an empty one and
    // null all find nothing.
    for (const char *bad : { "vga8x16", "VGA8x1", "VGA8x160", "", (const char *)nullptr })
        EXPECT_EQ(find_font(bad), nullptr) << (bad ? bad : "(null)");
}

TEST(font, default_font_for_screen)
{
    // Bit n - 1 stands for a size of n pixels, so 1u << 7 allows 8 and 1u << 15 allows 16.
    const u32 all = ~0u, w8 = 1u << 7, h8 = 1u << 7, h16 = 1u << 15;
    struct {
        int xres, yres;
        u32 w, h;
        const struct font_desc *want;
    } cases[] = {
        { 640, 480, all, all, &font_vga_8x16 },
        { 640, 350, all, all, &font_vga_8x8 },
        { 640, 400, all, all, &font_vga_8x16 },     // 400 rows is no longer small
        { 640, 480, w8, h8, &font_vga_8x8 },        // tie: the earlier font
        { 640, 350, w8, h16, &font_vga_8x8 },       // tie again
        { 640, 350, 0, 0, &font_vga_8x8 },
        { 640, 480, 0, 0, &font_vga_8x16 },
        { 640, 350, w8, h16 | (1u << 6), &font_vga_8x8 },  // each scores once: tie
        { 640, 480, w8, h16, &font_vga_8x16 },
    };
    // Screen fit and size fit are worth 1000 each. At 640x350 with w8 and h16, the 8x8 font scores
    // for the screen and the 8x16 font for its size, and the tie goes to the earlier entry. At 480
    // rows the 8x16 font earns both and wins.
    for (auto &c : cases)
        EXPECT_EQ(get_default_font(c.xres, c.yres, c.w, c.h), c.want)
            << c.xres << "x" << c.yres << " w " << c.w << " h " << c.h;
}

// The generated tables are in code-page-437 order: probe glyphs whose shape
// is fixed by the code page.
TEST(font, glyphs_follow_code_page_437)
{
    for (const struct font_desc *f : { &font_vga_8x8, &font_vga_8x16 }) {
        // One byte per row holds as long as the width is 8, which is checked below.
        auto glyph = [f](int c) { return (const u8 *)f->data + c * f->height; };
        auto rows_set = [&](int c) {
            int n = 0;
            for (int r = 0; r < f->height; r++)
                n += glyph(c)[r] != 0;
            return n;
        };
        EXPECT_EQ(f->width, 8);
        EXPECT_EQ(rows_set(0x00), 0) << f->name;
        EXPECT_EQ(rows_set(' '), 0) << f->name;
        EXPECT_EQ(rows_set(0xff), 0) << f->name;       // no-break space
        for (int r = 0; r < f->height; r++) {
            EXPECT_EQ(glyph(0xdb)[r], 0xff) << f->name << " full block row " << r;
            // Each row must equal row 0, so the line has no gaps; the check after the loop rules
            // out an all-blank glyph.
            EXPECT_EQ(glyph(0xb3)[r], glyph(0xb3)[0]) << f->name << " vertical line row " << r;
            EXPECT_EQ(glyph(0xba)[r], glyph(0xba)[0]) << f->name << " double vertical row " << r;
        }
        EXPECT_NE(glyph(0xb3)[0], 0) << f->name;
        EXPECT_EQ(rows_set(0xc4), 1) << f->name << " horizontal line";
        EXPECT_EQ(rows_set(0xcd), 2) << f->name << " double horizontal line";
        // The characters that the 8x8 table takes from a second font.
        for (int c : { 0x9b, 0x9d, 0xaf })
            EXPECT_GT(rows_set(c), 2) << f->name << " " << c;
        EXPECT_GT(rows_set('A'), 4) << f->name;
    }
}
