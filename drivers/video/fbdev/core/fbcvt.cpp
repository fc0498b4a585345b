// The coordinated video timing formula, with and without reduced
// blanking, in integer arithmetic.
#include <tovra/fb.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>

namespace {

constexpr u32 CVT_CELLSIZE = 8;
constexpr u32 CVT_C_PRIME = 7680;        // c' and m' of the blanking formula, scaled by 256
constexpr u32 CVT_M_PRIME = 76800;
constexpr u32 CVT_MIN_VSYNC_BP = 550;    // us
constexpr u32 CVT_MIN_V_PORCH = 3;
constexpr u32 CVT_MIN_BPORCH = 6;
constexpr u32 CVT_RB_MIN_VBLANK = 460;   // us
constexpr u32 CVT_RB_HBLANK = 160;
constexpr u32 CVT_RB_V_FPORCH = 3;

enum aspect { ASPECT_4_3, ASPECT_16_9, ASPECT_16_10, ASPECT_5_4, ASPECT_15_9, ASPECT_CUSTOM };

struct fb_cvt_data {
    u32 xres, yres, refresh, f_refresh;
    u32 pixclock, hperiod;
    u32 hblank, hfreq, htotal, vtotal, vsync, hsync;
    u32 h_front_porch, h_back_porch, v_front_porch, v_back_porch;
    u32 h_margin, v_margin, interlace;
    aspect aspect_ratio;
    bool nonstandard, margins, rb;
};

bool ratio(u32 x, u32 y, u32 a, u32 b)
{
    return (y * a) % b == 0 && x == y * a / b;
}

aspect cvt_aspect(fb_cvt_data &c)
{
    u32 x = c.xres, y = c.yres;
    if (ratio(x, y, 4, 3))
        return ASPECT_4_3;
    if (ratio(x, y, 16, 9))
        return ASPECT_16_9;
    if (ratio(x, y, 16, 10))
        return ASPECT_16_10;
    if (ratio(x, y, 5, 4))
        return ASPECT_5_4;
    if (ratio(x, y, 15, 9))
        return ASPECT_15_9;
    pr_info("fbcvt: Aspect ratio not CVT standard\n");
    c.nonstandard = true;
    return ASPECT_CUSTOM;
}

u32 cvt_vsync(aspect a)
{
    static constexpr u32 len[] = { 4, 5, 6, 7, 7, 10 };
    return len[a];
}

void cvt_print_name(const fb_cvt_data &c)
{
    char *buf = (char *)kzalloc(256, GFP_KERNEL);
    if (!buf)
        return;
    u32 pixels = c.xres * (c.yres / c.interlace);
    u32 mp = pixels / 1000000, frac = (pixels % 1000000) / 1000;
    int n = snprintf(buf, 256, "fbcvt: %dx%d@%d: CVT Name - ", c.xres, c.yres, c.refresh);
    if (c.nonstandard) {
        snprintf(buf + n, 256 - n, "Not a CVT standard - %d.%03d Mega Pixel Image\n", mp, frac);
    } else {
        if (mp)
            n += snprintf(buf + n, 256 - n, "%d", mp);
        n += snprintf(buf + n, 256 - n, ".%03dM", frac);
        static constexpr const char *letter[] = { "3", "9", "A", "4", "9", "" };
        n += snprintf(buf + n, 256 - n, "%s%s\n", letter[c.aspect_ratio], c.rb ? "-R" : "");
    }
    printk(KERN_INFO "%s", buf);
    kfree(buf);
}

} // namespace

int fb_find_mode_cvt(struct fb_videomode *mode, int margins, int rb)
{
    fb_cvt_data c = {};
    c.margins = margins;
    c.rb = rb;
    c.interlace = (mode->vmode & FB_VMODE_INTERLACED) ? 2 : 1;
    c.xres = mode->xres;
    c.yres = mode->yres;
    c.refresh = mode->refresh;
    c.f_refresh = c.refresh * c.interlace;

    if (!c.xres || !c.yres || !c.refresh || c.yres / c.interlace == 0) {
        pr_info("fbcvt: Invalid input parameters\n");
        return 1;
    }
    // Rates past 1 kHz make the period formulas divide by nothing; the
    // bound is on the frame rate so that doubling it for interlace cannot
    // wrap to 0.
    if (c.refresh > 1000 / c.interlace || c.xres > 65535 || c.yres > 65535) {
        pr_info("fbcvt: Invalid input parameters\n");
        return 1;
    }
    if (c.refresh != 50 && c.refresh != 60 && c.refresh != 70 && c.refresh != 85) {
        pr_info("fbcvt: Refresh rate not CVT standard\n");
        c.nonstandard = true;
    }
    if (c.rb && c.refresh != 60) {
        pr_info("fbcvt: 60Hz refresh rate advised for reduced blanking\n");
        c.nonstandard = true;
    }
    c.xres &= ~(CVT_CELLSIZE - 1);
    if (c.margins) {
        c.h_margin = (c.xres * 18 / 1000) & ~(CVT_CELLSIZE - 1);
        c.v_margin = (c.yres / c.interlace) * 18 / 1000;
    }
    c.aspect_ratio = cvt_aspect(c);
    c.vsync = cvt_vsync(c.aspect_ratio);
    u32 active = c.xres + 2 * c.h_margin;
    u32 lines = c.yres / c.interlace + 2 * c.v_margin;

    u32 frame = 1000000000 / c.f_refresh;
    u32 blank_ns = (c.rb ? CVT_RB_MIN_VBLANK : CVT_MIN_VSYNC_BP) * 1000;
    if (frame <= blank_ns) {
        pr_info("fbcvt: Invalid input parameters\n");
        return 1;
    }
    if (c.rb)
        c.hperiod = 2 * ((frame - blank_ns) / (2 * lines));
    else
        c.hperiod = 2 * ((frame - blank_ns) / (2 * (lines + CVT_MIN_V_PORCH + c.interlace / 2)));
    if (!c.hperiod) {
        pr_info("fbcvt: Invalid input parameters\n");
        return 1;
    }

    u32 vblank;
    if (c.rb)
        vblank = max(blank_ns / c.hperiod + 1, CVT_RB_V_FPORCH + c.vsync + CVT_MIN_BPORCH);
    else
        vblank = max(blank_ns / c.hperiod + 1 + CVT_MIN_V_PORCH,
                     c.vsync + CVT_MIN_BPORCH + CVT_MIN_V_PORCH);
    c.vtotal = (lines + c.interlace / 2 + vblank) | (c.interlace / 2);

    if (c.rb) {
        c.hblank = CVT_RB_HBLANK;
    } else {
        // Long line periods (few lines, low rates) overflow 32 bits here
        // and can make the ideal duty cycle negative: both mean the 20%
        // floor.
        s64 duty = ((s64)CVT_C_PRIME * 1000 - (s64)CVT_M_PRIME * c.hperiod / 1000) / 256;
        if (duty < 20000)
            c.hblank = (u32)((u64)active * 20000 / 80000);
        else
            c.hblank = (u32)((u64)active * (u64)duty / (u64)(100000 - duty));
        c.hblank &= ~15u;
    }
    c.htotal = active + c.hblank;
    c.hsync = c.rb ? 32 : (8 * c.htotal / 100) & ~(CVT_CELLSIZE - 1);
    c.h_back_porch = c.hblank / 2 + c.h_margin;
    c.h_front_porch = c.hblank - c.hsync - c.h_back_porch + 2 * c.h_margin;

    u64 khz = c.rb ? (u64)c.f_refresh * c.htotal * c.vtotal / 1000
                   : (u64)c.htotal * 1000000 / c.hperiod;
    khz -= khz % 250;
    // Past 10^9 kHz the period is below one picosecond: a pixclock of 0
    // would stand for no clock at all.
    if (!khz || khz > 1000000000) {
        pr_info("fbcvt: Invalid input parameters\n");
        return 1;
    }
    c.pixclock = (u32)khz;   // kHz; the Hz figure is khz * 1000
    cvt_print_name(c);

    mode->refresh = c.f_refresh;
    mode->pixclock = (u32)(1000000000 / khz);
    mode->left_margin = c.h_back_porch;
    mode->right_margin = c.h_front_porch;
    mode->hsync_len = c.hsync;
    mode->upper_margin = CVT_MIN_V_PORCH + c.v_margin;
    mode->lower_margin = c.vtotal - c.yres / c.interlace - (CVT_MIN_V_PORCH + c.v_margin) - c.vsync;
    mode->vsync_len = c.vsync;
    mode->sync &= ~(FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT);
    mode->sync |= c.rb ? FB_SYNC_HOR_HIGH_ACT : FB_SYNC_VERT_HIGH_ACT;
    return 0;
}
EXPORT_SYMBOL(fb_find_mode_cvt);
