// EDID parsing on QEMU's real block (standard VGA at 1280x800, read from
// its second BAR, with its CEA extension) and on damaged copies; the
// generalised timing formula and the check of a mode against limits.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "host_doubles.h"
#include "host_log.h"
#include <tovra/fb.h>
#include <tovra/string.h>

namespace {

// Feeds the parser a 256-byte capture, with the base block first and the extension from byte 128,
// and compares limits, modes and messages with fixed expectations. Tests copy 128 bytes into a
// block, alter some, and set the checksum again where the change has to get past that check. A
// specs object receives the parsed data and frees its mode list at the end of its scope. The tests
// of validation and of the timing formula take their limits from the parsed base block, handed
// over in a static fb_info.
const unsigned char qemu_edid[256] = {
    0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x49, 0x14, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00,
    0x2a, 0x18, 0x01, 0x04, 0xa5, 0x20, 0x14, 0x78, 0x06, 0xee, 0x91, 0xa3, 0x54, 0x4c, 0x99, 0x26,
    0x0f, 0x50, 0x54, 0x21, 0x08, 0x00, 0xe1, 0xc0, 0xd1, 0xc0, 0xd1, 0x00, 0xa9, 0x40, 0xb3, 0x00,
    0x95, 0x00, 0x81, 0x80, 0x81, 0x40, 0xea, 0x29, 0x00, 0xc0, 0x51, 0x20, 0x1c, 0x30, 0x40, 0x26,
    0x44, 0x40, 0x45, 0xcb, 0x10, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0xf7, 0x00, 0x0a, 0x00, 0x40,
    0x82, 0x00, 0x28, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xfd, 0x00, 0x32,
    0x7d, 0x1e, 0xa0, 0xff, 0x01, 0x0a, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0xfc,
    0x00, 0x51, 0x45, 0x4d, 0x55, 0x20, 0x4d, 0x6f, 0x6e, 0x69, 0x74, 0x6f, 0x72, 0x0a, 0x01, 0x3a,
    0x02, 0x03, 0x0b, 0x00, 0x46, 0x7d, 0x65, 0x60, 0x59, 0x1f, 0x61, 0x00, 0x00, 0x00, 0x10, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2f,
};

// A private, writable copy, needed because the parser may repair a block in place. from must offer
// 128 bytes; qemu_edid + 128 selects the extension.
struct block {
    unsigned char b[128];
    explicit block(const unsigned char *from = qemu_edid) { memcpy(b, from, 128); }
    // Applies the rule the parser checks, a sum of 0 modulo 256 over all 128 bytes. Call it after
    // the last change that is meant to pass the checksum.
    void fix_checksum()
    {
        unsigned char s = 0;
        for (int i = 0; i < 127; i++)
            s += b[i];
        b[127] = (unsigned char)(0 - s);
    }
};

// Starts zeroed, so the destructor is harmless when no list was ever stored. A test that
// overwrites s has to leave modedb null or pointing to an allocated list.
struct specs {
    struct fb_monspecs s;
    specs() { memset(&s, 0, sizeof(s)); }
    ~specs() { fb_destroy_modedb(s.modedb); }
};

// The flag is printed in hexadecimal: /11 is a detailed timing that is also marked first, /4 an
// established one, /6 a standard timing found in the VESA table and /0 a standard timing that was
// calculated.
std::string mode_text(const struct fb_videomode &m)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%ux%u@%u/%x", m.xres, m.yres, m.refresh, m.flag);
    return buf;
}

TEST(fbmon, qemu_block_gives_identity_limits_and_modes)
{
    block e;
    specs sp;
    fb_edid_to_monspecs(e.b, &sp.s);
    const struct fb_monspecs &s = sp.s;
    EXPECT_STREQ((const char *)s.manufacturer, "RHT");
    EXPECT_EQ(s.model, 0x1234u);
    EXPECT_EQ(s.year, 2014u);
    EXPECT_EQ(s.week, 42u);
    EXPECT_EQ(s.version, 1);
    EXPECT_EQ(s.revision, 4);
    EXPECT_STREQ((const char *)s.monitor, "QEMU Monitor");
    // Byte 20 is 0xa5 with the digital bit set; byte 24 is 0x06, whose type bits are 0, which
    // selects the mono entry.
    EXPECT_EQ(s.input, FB_INPUT_DIGITAL | FB_INPUT_MONO);
    EXPECT_EQ(s.max_x, 32);
    EXPECT_EQ(s.max_y, 20);
    EXPECT_EQ(s.gamma, 220);
    EXPECT_EQ(s.misc, FB_MISC_SRGB | FB_MISC_PREFERRED);
    // The limits descriptor sits at byte 90 and supplies these values directly, so no range is
    // derived from the modes.
    EXPECT_EQ(s.hfmin, 30000u);
    EXPECT_EQ(s.hfmax, 160000u);
    EXPECT_EQ(s.vfmin, 50);
    EXPECT_EQ(s.vfmax, 125);
    EXPECT_EQ(s.dclkmax, 2550000000u);
    // Comes from the limits descriptor: the GTF bit of byte 24 is clear in this block.
    EXPECT_EQ(s.gtf, 1);
    EXPECT_EQ(s.chroma.redx, 640u) << "0xa3 and the top bits of 0xee: 655 of 1024";

    // One detailed timing, three established, eight standard.
    std::vector<std::string> got;
    for (u32 i = 0; i < s.modedb_len; i++)
        got.push_back(mode_text(s.modedb[i]));
    // The order is part of the expectation: detailed, established, then standard timings as
    // stored. The first standard pair, 0xe1 0xc0, is (225 + 31) * 8 = 2048 wide and 2048 * 9 / 16
    // = 1152 high.
    const std::vector<std::string> want = {
        "1280x800@74/11", "640x480@60/4", "800x600@60/4", "1024x768@60/4",
        "2048x1152@60/0", "1920x1080@60/0", "1920x1200@60/0", "1600x1200@60/6",
        "1680x1050@60/0", "1440x900@60/0", "1280x1024@60/6", "1280x960@60/6",
    };
    EXPECT_EQ(got, want);
    const struct fb_videomode &d = s.modedb[0];
    EXPECT_EQ(d.pixclock, 1000000000u / 107300);
    EXPECT_EQ(d.right_margin, 320u);
    // 448 is the whole horizontal blank, so the margin left after offset and sync is 90.
    EXPECT_EQ(d.left_margin, 448u - 320 - 38);
    EXPECT_EQ(d.hsync_len, 38u);
    EXPECT_EQ(d.lower_margin, 4u);
    EXPECT_EQ(d.vsync_len, 4u);
    EXPECT_EQ(d.upper_margin, 28u - 4 - 4);
    // A calculated standard mode has GTF timings of its refresh rate.
    const struct fb_videomode &g = s.modedb[5];
    u32 htotal = g.xres + g.left_margin + g.right_margin + g.hsync_len;
    u32 vtotal = g.yres + g.upper_margin + g.lower_margin + g.vsync_len;
    // 10^12 over a period in picoseconds is the clock in Hz. The divisions truncate, so 59 is
    // accepted beside 60.
    u64 hz = (u64)1000000000000ull / g.pixclock / htotal / vtotal;
    EXPECT_TRUE(hz >= 59 && hz <= 60) << hz;

    struct fb_var_screeninfo var = {};
    EXPECT_EQ(fb_parse_edid(e.b, &var), 0);
    EXPECT_EQ(var.xres, 1280u);
    EXPECT_EQ(var.yres_virtual, 800u);
    EXPECT_EQ(var.pixclock, 1000000000u / 107300);
    // fb_parse_edid works from the same descriptor, so it has to agree with the first mode of the
    // list: 320 to the right and 28 - 4 - 4 = 20 above.
    EXPECT_EQ(var.right_margin, 320u);
    EXPECT_EQ(var.upper_margin, 20u);
}

TEST(fbmon, damaged_blocks_are_refused_and_leave_specs_alone)
{
    // fix_sum decides which check a change meets: without it the checksum is wrong, with it only
    // the later checks can refuse the block.
    struct damage {
        const char *what;
        int at;            // byte changed, -1: all zero
        unsigned char to;
        bool fix_sum;
        bool parses;
    };
    // The all-zero block has a valid sum of 0 and is refused for being empty. The extension count
    // enters nothing but the checksum, so 255 does no harm once the sum is right again.
    const damage damages[] = {
        { "checksum byte", 127, 0x3b, false, false },
        { "a data byte", 60, 0x00, false, false },
        { "the header", 3, 0x00, true, false },
        { "all zero", -1, 0, false, false },
        { "extension count 255", 126, 0xff, true, true },
        { "no detailed timing", 54, 0x00, true, true },
    };
    for (const damage &d : damages) {
        block e;
        if (d.at < 0)
            memset(e.b, 0, sizeof(e.b));
        else
            e.b[d.at] = d.to;
        if (d.fix_sum)
            e.fix_checksum();
        specs sp;
        // The pattern shows whether the parser wrote anything: after a refusal the first
        // manufacturer byte must still be 0x5a.
        memset(&sp.s, 0x5a, sizeof(sp.s));
        // The destructor frees this pointer, so the fill pattern must not stay in it.
        sp.s.modedb = nullptr;
        fb_edid_to_monspecs(e.b, &sp.s);
        EXPECT_EQ(sp.s.manufacturer[0] != 0x5a, d.parses) << d.what;
        struct fb_var_screeninfo var = {};
        // The first descriptor with data is the detailed timing or, without
        // it, the next one that is not empty.
        int r = fb_parse_edid(e.b, &var);
        EXPECT_EQ(r, d.parses ? 0 : 1) << d.what;
    }
}

TEST(fbmon, known_broken_block_is_repaired)
{
    block e;
    e.b[8] = 0x10;    // "DEC"
    e.b[9] = 0xa3;
    e.b[10] = 0x3a;
    e.b[11] = 0x07;
    // The checksum has to be set before the header is damaged. The repair restores byte 0 without
    // touching byte 127, so the sum is right again only in this order.
    e.fix_checksum();
    e.b[0] = 0x12;    // header damaged, the checksum that of the good header
    // Marks the log position, so that the search below sees only messages from this call.
    u64 since = log_next_seq;
    specs sp;
    fb_edid_to_monspecs(e.b, &sp.s);
    std::string log = host_log_since(since);
    EXPECT_STREQ((const char *)sp.s.manufacturer, "DEC");
    EXPECT_NE(log.find("fbmon: The EDID Block of Manufacturer: DEC Model: 0x73a is known to be "
                       "broken,"), std::string::npos) << log;
    EXPECT_NE(log.find("fbmon: trying a header reconstruct"), std::string::npos);
    // The same number as for the unaltered block: the new maker and model bytes have no effect on
    // the modes.
    EXPECT_EQ(sp.s.modedb_len, 12u);
}

TEST(fbmon, standard_timings_by_version_and_overflowing_descriptors)
{
    // b0 and b1 are one standard timing, and version and revision decide how its aspect code 0 is
    // read.
    struct row {
        unsigned char b0, b1, version, revision;
        const char *mode;    // none: no mode
    };
    const row rows[] = {
        { 0x01, 0x01, 1, 4, nullptr },             // empty entry
        { 0xd1, 0xc0, 1, 4, "1920x1080@60/0" },
        { 0xd1, 0x00, 1, 3, "1920x1200@60/0" },    // 16:10 from 1.3 on
        { 0x81, 0x00, 1, 2, "1280x1280@60/0" },    // square before 1.3
        { 0x61, 0x4f, 1, 4, "1024x768@75/6" },     // a VESA row
    };
    for (const row &r : rows) {
        block e;
        // Clears the other sources of modes, so that the list holds at most the pair under test.
        // The remaining three descriptors have a zero clock and tags other than 0xfa, so they add
        // none.
        memset(e.b + 35, 0, 3);        // no established timings
        memset(e.b + 38, 0x01, 16);    // no standard ones
        memset(e.b + 54, 0, 18);       // no detailed timing
        // A tag the parser does not act on keeps the cleared descriptor empty.
        e.b[54 + 3] = 0x10;
        e.b[38] = r.b0;
        e.b[39] = r.b1;
        e.b[18] = r.version;
        e.b[19] = r.revision;
        e.fix_checksum();
        specs sp;
        fb_edid_to_monspecs(e.b, &sp.s);
        if (!r.mode) {
            EXPECT_EQ(sp.s.modedb_len, 0u);
            // An empty result has to be a null pointer, not an allocation of size 0.
            EXPECT_EQ(sp.s.modedb, nullptr);
            continue;
        }
        ASSERT_EQ(sp.s.modedb_len, 1u) << r.mode;
        EXPECT_EQ(mode_text(sp.s.modedb[0]), r.mode);
        EXPECT_EQ(sp.s.misc & FB_MISC_PREFERRED, 0) << "no detailed timing to prefer";
    }

    // Every timing slot filled: 17 established, 8 standard, 4 x 6 more.
    block e;
    // Sixteen bits here and the top bit of byte 37 select all 17 established timings.
    memset(e.b + 35, 0xff, 2);
    e.b[37] = 0x80;
    memset(e.b + 38, 0x81, 16);
    // Turns all four descriptors into lists of six standard timings. The widths start at (0x31 +
    // 31) * 8 = 640 and grow by 8, each with a 4:3 height at 60 Hz. With the limits descriptor
    // gone, the parser derives the limits from these modes as well.
    for (int d = 0; d < 4; d++) {
        unsigned char *p = e.b + 54 + 18 * d;
        memset(p, 0, 18);
        p[3] = 0xfa;
        for (int j = 0; j < 6; j++) {
            p[5 + 2 * j] = (unsigned char)(0x31 + j);
            p[6 + 2 * j] = 0x40;
        }
    }
    e.fix_checksum();
    specs sp;
    fb_edid_to_monspecs(e.b, &sp.s);
    // 49 modes, one less than the scratch array holds.
    EXPECT_EQ(sp.s.modedb_len, 17u + 8 + 24);
}

TEST(fbmon, cea_extension_adds_detailed_timings_and_video_codes)
{
    // QEMU's own extension: only codes above 63 and one unlisted code.
    {
        specs sp;
        block base;
        fb_edid_to_monspecs(base.b, &sp.s);
        block ext(qemu_edid + 128);
        u64 since = log_next_seq;
        fb_edid_add_monspecs(ext.b, &sp.s);
        std::string log = host_log_since(since);
        // The first data byte, 0x46, announces six video codes. Each gets an entry although none
        // has a mode to copy, and the extension has no detailed timing to add.
        EXPECT_EQ(sp.s.modedb_len, 12u + 6);
        EXPECT_NE(log.find("Reserved SVD code 125"), std::string::npos) << log;
        EXPECT_NE(log.find("Unimplemented SVD code 31"), std::string::npos) << log;
        // Index 12 is the first entry behind the twelve modes of the base block.
        EXPECT_EQ(sp.s.modedb[12].xres, 0u) << "zeroed entries for codes we lack";
        EXPECT_EQ(mode_text(sp.s.modedb[0]), "1280x800@74/11") << "the old modes stay first";
    }
    // d goes into byte 2, the start of the detailed timings. added is the length of a list that
    // starts out empty.
    struct row {
        const char *what;
        unsigned char d;
        std::vector<unsigned char> data;   // from byte 4
        int detailed_at;                   // a detailed timing at this offset, or 0
        unsigned int added;
    };
    // 0x43 announces three codes, and 0x81 is code 1 with its top bit set. 0x5f claims 31 codes,
    // but the timings start at byte 6, so only the code in byte 5 counts and the timing makes two.
    // A start of 111 would need 129 bytes.
    const row rows[] = {
        { "codes 1, 19 and 5", 8, { 0x43, 0x81, 19, 5 }, 0, 3 },
        { "no data blocks, one timing", 4, {}, 4, 1 },
        { "a block claiming to run past the timings", 6, { 0x5f, 3 }, 6, 2 },
        { "offset past the last place for a timing", 111, { 0x41, 1 }, 0, 0 },
        { "offset below the data blocks", 3, { 0x41, 1 }, 0, 0 },
    };
    for (const row &r : rows) {
        block ext(qemu_edid + 128);
        // Also wipes the checksum byte, which is set again once the data is in place.
        memset(ext.b + 4, 0, 124);
        ext.b[2] = r.d;
        for (size_t i = 0; i < r.data.size(); i++)
            ext.b[4 + i] = r.data[i];
        if (r.detailed_at)
            memcpy(ext.b + r.detailed_at, qemu_edid + 54, 18);
        ext.fix_checksum();
        specs sp;
        fb_edid_add_monspecs(ext.b, &sp.s);
        EXPECT_EQ(sp.s.modedb_len, r.added) << r.what;
        if (r.detailed_at && sp.s.modedb_len) {
            // The first timing of an extension is marked first as well, so the text equals that of
            // the base block.
            EXPECT_EQ(mode_text(sp.s.modedb[0]), "1280x800@74/11") << r.what;
        }
    }
    // A checksum error: nothing added.
    specs sp;
    block ext(qemu_edid + 128);
    // Flips one bit and leaves the checksum alone, so only the sum can give the damage away.
    ext.b[5] ^= 1;
    fb_edid_add_monspecs(ext.b, &sp.s);
    EXPECT_EQ(sp.s.modedb_len, 0u);
    // Codes 1, 19, 5: the table's rows.
    block good(qemu_edid + 128);
    memset(good.b + 4, 0, 124);
    good.b[2] = 8;
    good.b[4] = 0x43;
    good.b[5] = 0x81;
    good.b[6] = 19;
    good.b[7] = 5;
    good.fix_checksum();
    // Reuses sp, which is still empty because the damaged extension added nothing; hence exactly
    // three modes.
    fb_edid_add_monspecs(good.b, &sp.s);
    ASSERT_EQ(sp.s.modedb_len, 3u);
    EXPECT_EQ(mode_text(sp.s.modedb[0]), "640x480@60/0");
    EXPECT_EQ(mode_text(sp.s.modedb[1]), "1280x720@50/0");
    EXPECT_EQ(sp.s.modedb[2].vmode, (u32)FB_VMODE_INTERLACED);
}

// Returns one static object, so each call overwrites what an earlier result points to. The mode
// list is detached, because it belongs to the specs object that frees it.
struct fb_info *info_with_limits(const struct fb_monspecs &s)
{
    static struct fb_info info;
    memset(&info, 0, sizeof(info));
    info.monspecs = s;
    info.monspecs.modedb = nullptr;
    return &info;
}

TEST(fbmon, mode_validation_against_limits)
{
    // The row that the established timings use for 640x480 at 60 Hz.
    const struct fb_videomode &m640 = vesa_modes[3];
    struct fb_var_screeninfo var = {};
    fb_videomode_to_var(&var, &m640);
    EXPECT_EQ(fb_validate_mode(&var, nullptr), -EINVAL) << "25.2 MHz above the default 25 MHz";
    specs sp;
    block e;
    fb_edid_to_monspecs(e.b, &sp.s);
    struct fb_info *info = info_with_limits(sp.s);
    EXPECT_EQ(fb_validate_mode(&var, info), 0);
    var.pixclock = 0;
    EXPECT_EQ(fb_validate_mode(&var, info), -EINVAL);
    // Only the period is set, so the function gets past its pixclock test and reaches the one for
    // empty totals.
    struct fb_var_screeninfo zero = {};
    zero.pixclock = 10000;
    EXPECT_EQ(fb_validate_mode(&zero, info), -EINVAL) << "no totals: no division by zero";
    // 1920x1200 at 60 Hz within the monitor's limits, 160 Hz beyond them.
    fb_videomode_to_var(&var, &modedb[53]);
    EXPECT_EQ(fb_validate_mode(&var, info), 0);
    // A third of the period is three times the clock, which carries line frequency and refresh up
    // with it.
    var.pixclock /= 3;
    EXPECT_EQ(fb_validate_mode(&var, info), -EINVAL);

    // A caller's 2 ps is 500 THz, not what 500 THz wraps to in 32 bits
    // (1.78 GHz, which this monitor's limits would take at 111 kHz, 60 Hz).
    struct fb_monspecs wide = {};
    wide.hfmin = 30000;
    wide.hfmax = 255000;
    wide.vfmin = 50;
    wide.vfmax = 120;
    wide.dclkmax = 2550000000u;
    struct fb_var_screeninfo fast = {};
    fast.pixclock = 2;
    fast.xres = 15000;
    fast.left_margin = 500;
    fast.right_margin = 300;
    fast.hsync_len = 200;
    fast.yres = 1800;
    fast.upper_margin = 30;
    fast.lower_margin = 10;
    fast.vsync_len = 10;
    EXPECT_EQ(fb_validate_mode(&fast, info_with_limits(wide)), -EINVAL);
    // Totals that wrap in 32 bits are not small ones.
    fast.pixclock = 10000;
    // With the 1000 pixels of margins and sync the line total would wrap to 599 in 32 bits. At 100
    // MHz that would look like 167 kHz and 90 Hz, both within the limits above; the real total
    // gives a line frequency of 0.
    fast.xres = 0xffffffffu - 400;
    EXPECT_EQ(fb_validate_mode(&fast, info_with_limits(wide)), -EINVAL);
}

TEST(fbmon, gtf_timings_from_each_input)
{
    // val is in Hz for refresh and line frequency and in picoseconds for the clock; FB_GTF_MAX
    // ignores it. Without limits the function gets a null fb_info and falls back on its narrow
    // default.
    struct row {
        int flags;
        u32 val, xres, yres;
        bool limits;
        int result;
        u32 refresh;    // of the result within 1 Hz, 0: do not check
    };
    // The first row fits even that default: 480 lines at 60 Hz need 29844 Hz, between 29 and 30
    // kHz. In the fourth, 768 lines gain a blank of 27 at 48 kHz, and 48000 / 795 is 60 Hz.
    const row rows[] = {
        { FB_GTF_VFREQ, 60, 640, 480, false, 0, 60 },
        { FB_GTF_VFREQ | FB_GTF_NOLIMITS, 75, 1024, 768, false, 0, 75 },
        { FB_GTF_VFREQ, 75, 1024, 768, false, -EINVAL, 0 },   // above the default limits
        { FB_GTF_HFREQ | FB_GTF_NOLIMITS, 48000, 1024, 768, false, 0, 60 },
        { FB_GTF_DCLK | FB_GTF_NOLIMITS, 15384, 1024, 768, false, 0, 0 },
        { FB_GTF_MAX, 0, 1280, 800, true, 0, 124 },   // held to the monitor's 125 Hz
        { FB_GTF_VFREQ | FB_GTF_NOLIMITS, 0, 640, 480, false, -EINVAL, 0 },
        { FB_GTF_HFREQ | FB_GTF_NOLIMITS, 0, 640, 480, false, -EINVAL, 0 },
        { FB_GTF_DCLK | FB_GTF_NOLIMITS, 0, 640, 480, false, -EINVAL, 0 },
        // 200 ps is 5 GHz, not the 705 MHz it wraps to in 32 bits.
        { FB_GTF_DCLK | FB_GTF_NOLIMITS, 200, 640, 480, false, -EINVAL, 0 },
        { FB_GTF_DCLK | FB_GTF_NOLIMITS, 233, 640, 480, false, 0, 0 },
        { FB_GTF_VFREQ | FB_GTF_NOLIMITS, 5000, 640, 480, false, -EINVAL, 0 },
        { 7, 60, 640, 480, false, -EINVAL, 0 },
        // A caller's height whose total with the 18-line blank at 30 kHz
        // wraps to 0: refused, no division by it.
        { FB_GTF_HFREQ | FB_GTF_NOLIMITS, 30000, 640, 0xffffffeeu, false, -EINVAL, 0 },
    };
    specs sp;
    block e;
    fb_edid_to_monspecs(e.b, &sp.s);
    struct fb_info *info = info_with_limits(sp.s);
    for (const row &r : rows) {
        struct fb_var_screeninfo var = {};
        var.xres = r.xres;
        var.yres = r.yres;
        int got = fb_get_mode(r.flags, r.val, &var, r.limits ? info : nullptr);
        EXPECT_EQ(got, r.result) << r.flags << " " << r.val;
        if (got)
            continue;
        struct fb_videomode m;
        // The refresh is worked out again from the rounded period and margins, so it may differ
        // from the request by 1 Hz.
        fb_var_to_videomode(&m, &var);
        if (r.refresh) {
            EXPECT_TRUE(m.refresh + 1 >= r.refresh && m.refresh <= r.refresh + 1)
                << r.flags << " " << r.val << ": " << m.refresh;
        }
        u32 htotal = var.xres + var.left_margin + var.right_margin + var.hsync_len;
        EXPECT_EQ(var.hsync_len, htotal * 8 / 100) << "8% of the line is sync";
        // These fixed counts hold because vmode is 0 in each row; interlace or doublescan would
        // scale them.
        EXPECT_EQ(var.vsync_len, 3u);
        EXPECT_EQ(var.lower_margin, 1u);
    }
}

} // namespace
