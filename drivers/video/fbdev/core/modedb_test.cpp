// The mode database: mode strings and the lookup's fallback order,
// conversions between modes and screen records, mode lists, and the
// coordinated video timing formula with and without reduced blanking.
#include <gtest/gtest.h>
#include <string>
#include "host_doubles.h"
#include "host_log.h"
#include <tovra/fb.h>
#include <tovra/string.h>

namespace {

// A driver that accepts every mode, or none.
int accept_all(struct fb_var_screeninfo *, struct fb_info *)
{
    return 0;
}
int refuse_all(struct fb_var_screeninfo *, struct fb_info *)
{
    return -EINVAL;
}
// Only modes up to 1024 wide.
int up_to_1024(struct fb_var_screeninfo *var, struct fb_info *)
{
    return var->xres > 1024 ? -EINVAL : 0;
}

struct driver {
    struct fb_ops ops = {};
    struct fb_info info;
    explicit driver(int (*check)(struct fb_var_screeninfo *, struct fb_info *))
    {
        memset(&info, 0, sizeof(info));
        ops.fb_check_var = check;
        info.fbops = &ops;
    }
};

bool same_timing(const struct fb_var_screeninfo &v, const struct fb_videomode &m)
{
    struct fb_videomode got;
    fb_var_to_videomode(&got, &v);
    return fb_mode_is_equal(&got, &m);
}

TEST(modedb, mode_strings_pick_rows_in_the_fallback_order)
{
    struct row {
        const char *option;
        int result;
        int db_row;      // the row set, -1: none of the database (CVT)
        u32 bpp;
    };
    const row rows[] = {
        { "1024x768-16@60", 1, 11, 16 },
        { "1024x768", 1, 11, 8 },              // closest to 60 Hz
        { "1024x768@75", 2, 18, 8 },           // 76 Hz is nearest
        { "1024x768@76", 1, 18, 8 },
        { "1280x720", 5, 56, 8 },              // 1280x800: the least larger
        { "640x480-32", 1, 1, 32 },
        { "bogus", 3, 0, 8 },                  // the default mode
        { "1920x1080M@60", 1, -1, 8 },
        { "1920x1080M-24@60", 1, -1, 24 },     // CVT at 24 bits per pixel
    };
    driver d(accept_all);
    for (const row &r : rows) {
        struct fb_var_screeninfo var = {};
        EXPECT_EQ(fb_find_mode(&var, &d.info, r.option, nullptr, 0, nullptr, 0), r.result)
            << r.option;
        EXPECT_EQ(var.bits_per_pixel, r.bpp) << r.option;
        if (r.db_row >= 0 && r.result != 5) {
            EXPECT_TRUE(same_timing(var, modedb[r.db_row])) << r.option;
        }
        if (r.result == 5) {
            EXPECT_TRUE(var.xres == 1280 && var.yres == 800) << r.option;
        }
        if (r.db_row < 0) {
            EXPECT_TRUE(var.xres == 1920 && var.pixclock == 1000000000u / 173000) << r.option;
        }
    }

    // A size too wide for any row: the widest is the nearest, however
    // large the sums grow.
    {
        struct fb_var_screeninfo var = {};
        EXPECT_EQ(fb_find_mode(&var, &d.info, "2147483968x0", nullptr, 0, nullptr, 0), 5);
        EXPECT_TRUE(var.xres == 1920 && var.yres == 1200) << var.xres << "x" << var.yres;
    }

    // The driver's limits: a named mode it refuses falls to the best fit it takes.
    driver narrow(up_to_1024);
    struct fb_var_screeninfo var = {};
    EXPECT_EQ(fb_find_mode(&var, &narrow.info, "1280x1024@60", nullptr, 0, nullptr, 0), 5);
    EXPECT_LE(var.xres, 1024u);
    // Nothing accepted: 0, also with an empty database.
    driver none(refuse_all);
    EXPECT_EQ(fb_find_mode(&var, &none.info, "1024x768", nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(fb_find_mode(&var, &none.info, nullptr, modedb, 0, nullptr, 8), 0);
    // The first working row when the default is refused.
    EXPECT_EQ(fb_find_mode(&var, &narrow.info, nullptr, vesa_modes, VESA_MODEDB_SIZE,
                           &vesa_modes[33], 16), 4);
    EXPECT_TRUE(same_timing(var, vesa_modes[0]));
    // The global option applies without one of the caller's.
    fb_mode_option = "800x600@72";
    EXPECT_EQ(fb_find_mode(&var, &d.info, nullptr, nullptr, 0, nullptr, 0), 1);
    EXPECT_TRUE(same_timing(var, modedb[10]));
    fb_mode_option = nullptr;
}

TEST(modedb, malformed_mode_strings_draw_no_conclusions)
{
    // Each is either a name (no row has one) or stops the scan: the default mode.
    const char *const bad[] = {
        "", "x", "-", "@", "x768", "1024x", "1024xx768", "1024x768--16", "1024x768@@60",
        "1024x768-16-16", "99999999999999999999x1", "1024 x768", "\xff\xfe", "M", "1024x768R@",
        "1024x768M@2147483648i",
    };
    driver d(accept_all);
    for (const char *s : bad) {
        struct fb_var_screeninfo var = {};
        int r = fb_find_mode(&var, &d.info, s, nullptr, 0, nullptr, 0);
        EXPECT_TRUE(r == 3 || r == 5 || r == 1 || r == 2) << '"' << s << "\": " << r;
        EXPECT_NE(var.xres, 0u) << s;
    }
}

TEST(modedb, var_and_mode_conversions)
{
    struct fb_var_screeninfo var = {};
    fb_videomode_to_var(&var, &modedb[11]);
    EXPECT_EQ(var.xres_virtual, 1024u);
    struct fb_videomode m;
    fb_var_to_videomode(&m, &var);
    EXPECT_EQ(m.refresh, 60u);
    EXPECT_EQ(m.flag, (u32)FB_MODE_FROM_VAR);
    EXPECT_TRUE(fb_mode_is_equal(&m, &modedb[11]));
    var.vmode = FB_VMODE_INTERLACED | FB_VMODE_YWRAP;
    fb_var_to_videomode(&m, &var);
    EXPECT_EQ(m.vmode, (u32)FB_VMODE_INTERLACED) << "the wrap bit is no timing";
    EXPECT_EQ(m.refresh, 120u) << "half the lines per field";
    // Margins from user space whose sums wrap in 32 bits back to the row's
    // totals: the lines are 2^32 pixels longer, far below 1 Hz.
    var.vmode = 0;
    var.left_margin += 0x80000000u;
    var.right_margin += 0x80000000u;
    var.upper_margin += 0x80000000u;
    var.lower_margin += 0x80000000u;
    fb_var_to_videomode(&m, &var);
    EXPECT_EQ(m.refresh, 0u);
    var.pixclock = 0;
    fb_var_to_videomode(&m, &var);
    EXPECT_EQ(m.refresh, 0u);
    struct fb_var_screeninfo empty = {};
    empty.pixclock = 1000;
    fb_var_to_videomode(&m, &empty);
    EXPECT_EQ(m.refresh, 0u) << "no totals, no division";
}

TEST(modedb, mode_lists)
{
    LIST_HEAD(list);
    EXPECT_EQ(fb_videomode_to_modelist(modedb, 12, &list), 0);
    EXPECT_EQ(fb_add_videomode(&modedb[3], &list), 0);
    int n = 0;
    struct fb_modelist *e;
    list_for_each_entry(e, &list, list)
        n++;
    EXPECT_EQ(n, 12) << "an equal mode is not added twice";

    struct fb_var_screeninfo var = {};
    fb_videomode_to_var(&var, &modedb[7]);
    EXPECT_TRUE(fb_match_mode(&var, &list) && fb_mode_is_equal(fb_match_mode(&var, &list), &modedb[7]));
    var.xres = 1000;
    var.yres = 700;
    const struct fb_videomode *best = fb_find_best_mode(&var, &list);
    ASSERT_TRUE(best);
    EXPECT_TRUE(best->xres == 1024 && best->yres == 768 && best->refresh == 87)
        << "of the equally near ones the highest refresh: " << best->refresh;
    var.xres = 2000;
    EXPECT_EQ(fb_find_best_mode(&var, &list), nullptr);
    struct fb_videomode want = modedb[0];
    want.xres = 1150;
    want.yres = 860;
    want.refresh = 88;
    const struct fb_videomode *near = fb_find_nearest_mode(&want, &list);
    ASSERT_TRUE(near);
    EXPECT_TRUE(near->xres == 1152 && near->refresh == 89);

    struct fb_monspecs specs = {};
    specs.max_x = 36;    // cm: 1020 x 765 at 72 dots per inch
    specs.max_y = 27;
    const struct fb_videomode *disp = fb_find_best_display(&specs, &list);
    ASSERT_TRUE(disp);
    EXPECT_EQ(disp->xres, 1024u);
    specs.misc = FB_MISC_PREFERRED;
    EXPECT_EQ(fb_find_best_display(&specs, &list), nullptr) << "preferred, but none detailed";

    fb_delete_videomode(&modedb[3], &list);
    fb_videomode_to_var(&var, &modedb[3]);
    EXPECT_EQ(fb_match_mode(&var, &list), nullptr);
    fb_destroy_modelist(&list);

    host_alloc_fail_countdown = 3;
    LIST_HEAD(failing);
    EXPECT_EQ(fb_videomode_to_modelist(modedb, 12, &failing), -ENOMEM);
    host_alloc_fail_countdown = -1;
    fb_destroy_modelist(&failing);
}

struct cvt_case {
    u32 xres, yres, refresh;
    int margins, rb, interlace;
    u32 pixclock, left, right, hsync, upper, lower, vsync, sync;
    const char *name;
};

TEST(modedb, coordinated_video_timings)
{
    // Standard timings of the formula, and its naming line.
    const cvt_case cases[] = {
        { 1920, 1080, 60, 0, 0, 0, 1000000000 / 173000, 328, 128, 200, 3, 32, 5,
          FB_SYNC_VERT_HIGH_ACT, "fbcvt: 1920x1080@60: CVT Name - 2.073M9\n" },
        { 1920, 1080, 60, 0, 1, 0, 1000000000 / 138500, 80, 48, 32, 3, 23, 5,
          FB_SYNC_HOR_HIGH_ACT, "fbcvt: 1920x1080@60: CVT Name - 2.073M9-R\n" },
        { 1024, 768, 60, 0, 0, 0, 1000000000 / 63500, 152, 48, 104, 3, 23, 4,
          FB_SYNC_VERT_HIGH_ACT, "fbcvt: 1024x768@60: CVT Name - .786M3\n" },
        { 1280, 1024, 60, 0, 0, 0, 1000000000 / 109000, 216, 80, 136, 3, 29, 7,
          FB_SYNC_VERT_HIGH_ACT, "fbcvt: 1280x1024@60: CVT Name - 1.310M4\n" },
        // Long line periods, where the blanking takes its 20% floor (the
        // last with an ideal duty cycle below zero).
        { 320, 240, 60, 0, 0, 0, 1000000000 / 6000, 40, 8, 32, 3, 6, 4,
          FB_SYNC_VERT_HIGH_ACT, "fbcvt: 320x240@60: CVT Name - .076M3\n" },
        { 1280, 720, 24, 0, 0, 0, 1000000000 / 28000, 160, 32, 128, 3, 6, 5, FB_SYNC_VERT_HIGH_ACT,
          "fbcvt: 1280x720@24: CVT Name - Not a CVT standard - 0.921 Mega Pixel Image\n" },
        { 320, 120, 60, 0, 0, 0, 1000000000 / 3000, 40, 8, 32, 3, 6, 10, FB_SYNC_VERT_HIGH_ACT,
          "fbcvt: 320x120@60: CVT Name - Not a CVT standard - 0.038 Mega Pixel Image\n" },
    };
    for (const cvt_case &c : cases) {
        struct fb_videomode m = {};
        m.xres = c.xres;
        m.yres = c.yres;
        m.refresh = c.refresh;
        u64 since = log_next_seq;
        ASSERT_EQ(fb_find_mode_cvt(&m, c.margins, c.rb), 0);
        std::string log = host_log_since(since);
        EXPECT_EQ(m.pixclock, c.pixclock) << c.name;
        EXPECT_EQ(m.left_margin, c.left) << c.name;
        EXPECT_EQ(m.right_margin, c.right) << c.name;
        EXPECT_EQ(m.hsync_len, c.hsync) << c.name;
        EXPECT_EQ(m.upper_margin, c.upper) << c.name;
        EXPECT_EQ(m.lower_margin, c.lower) << c.name;
        EXPECT_EQ(m.vsync_len, c.vsync) << c.name;
        EXPECT_EQ(m.sync, c.sync) << c.name;
        EXPECT_EQ(m.refresh, c.refresh);
        EXPECT_NE(log.find(c.name), std::string::npos) << log;
    }

    // Outside the standard: a warning and still a timing.
    struct fb_videomode m = {};
    m.xres = 1366;
    m.yres = 768;
    m.refresh = 60;
    u64 since = log_next_seq;
    EXPECT_EQ(fb_find_mode_cvt(&m, 0, 0), 0);
    std::string log = host_log_since(since);
    EXPECT_NE(log.find("fbcvt: Aspect ratio not CVT standard"), std::string::npos);
    EXPECT_NE(log.find("Not a CVT standard - 1.044 Mega Pixel Image"), std::string::npos) << log;
    EXPECT_NE(m.pixclock, 0u);
    m = {};
    m.xres = 1024;
    m.yres = 768;
    m.refresh = 75;
    since = log_next_seq;
    EXPECT_EQ(fb_find_mode_cvt(&m, 0, 1), 0);
    log = host_log_since(since);
    EXPECT_NE(log.find("fbcvt: Refresh rate not CVT standard"), std::string::npos);
    EXPECT_NE(log.find("fbcvt: 60Hz refresh rate advised for reduced blanking"), std::string::npos);

    // Input it cannot work with.
    // Columns: xres, yres, refresh, interlaced.
    const u32 bad[][4] = { { 0, 768, 60, 0 },         { 1024, 0, 60, 0 }, { 1024, 768, 0, 0 },
                           { 1024, 768, 2000, 0 },    { 1024, 1, 60, 1 },
                           { 1024, 768, 0x80000000u, 1 },     // field rate wraps to 0
                           { 65535, 65535, 1000, 0 } };       // a clock too fast for picoseconds
    for (const auto &b : bad) {
        m = {};
        m.xres = b[0];
        m.yres = b[1];
        m.refresh = b[2];
        m.vmode = b[3] ? FB_VMODE_INTERLACED : 0;
        since = log_next_seq;
        EXPECT_EQ(fb_find_mode_cvt(&m, 0, 0), 1) << b[0] << "x" << b[1] << "@" << b[2];
        EXPECT_NE(host_log_since(since).find("fbcvt: Invalid input parameters"), std::string::npos);
    }

    // "1024x768RM": M is read first, so R is not applied.
    driver d(accept_all);
    struct fb_var_screeninfo var = {};
    EXPECT_EQ(fb_find_mode(&var, &d.info, "1024x768RM", nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(var.pixclock, 1000000000u / 63500) << "normal blanking";
    EXPECT_EQ(fb_find_mode(&var, &d.info, "1024x768MR", nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(var.hsync_len, 32u) << "reduced blanking";
}

} // namespace
