// Video modes: the built-in timing tables, conversions between timings and
// screen records, per-frame-buffer mode lists, mode-string lookup with its
// fallback order, and the coordinated video timing formula.
#include <tovra/fb.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

// Columns: name, refresh, xres, yres, pixclock, left, right, upper, lower,
// hsync, vsync, sync, vmode, flag.
const struct fb_videomode modedb[] = {
    { nullptr, 70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0, 0, 0 },
    { nullptr, 60, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0, 0, 0 },
    { nullptr, 56, 800, 600, 27777, 128, 24, 22, 1, 72, 2, 0, 0, 0 },
    { nullptr, 87, 1024, 768, 22271, 56, 24, 33, 8, 160, 8, 0, 1, 0 },
    { nullptr, 85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, 2, 0, 0 },
    { nullptr, 72, 640, 480, 31746, 144, 40, 30, 8, 40, 3, 0, 0, 0 },
    { nullptr, 75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0, 0, 0 },
    { nullptr, 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0, 0 },
    { nullptr, 85, 640, 480, 27777, 80, 56, 25, 1, 56, 3, 0, 0, 0 },
    { nullptr, 89, 1152, 864, 15384, 96, 16, 110, 1, 216, 10, 0, 1, 0 },
    { nullptr, 72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, 3, 0, 0 },
    { nullptr, 60, 1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0, 0, 0 },
    { nullptr, 100, 640, 480, 21834, 96, 32, 36, 8, 96, 6, 0, 0, 0 },
    { nullptr, 60, 1152, 864, 11123, 208, 64, 16, 4, 256, 8, 0, 0, 0 },
    { nullptr, 85, 800, 600, 16460, 160, 64, 36, 16, 64, 5, 0, 0, 0 },
    { nullptr, 70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6, 0, 0, 0 },
    { nullptr, 87, 1280, 1024, 12500, 56, 16, 128, 1, 216, 12, 0, 1, 0 },
    { nullptr, 100, 800, 600, 14357, 160, 64, 30, 4, 64, 6, 0, 0, 0 },
    { nullptr, 76, 1024, 768, 11764, 208, 8, 36, 16, 120, 3, 0, 0, 0 },
    { nullptr, 70, 1152, 864, 10869, 106, 56, 20, 1, 160, 10, 0, 0, 0 },
    { nullptr, 61, 1280, 1024, 9090, 200, 48, 26, 1, 184, 3, 0, 0, 0 },
    { nullptr, 60, 1400, 1050, 9259, 136, 40, 13, 1, 112, 3, 0, 0, 0 },
    { nullptr, 75, 1400, 1050, 7190, 120, 56, 23, 10, 112, 13, 3, 0, 0 },
    { nullptr, 60, 1400, 1050, 9259, 128, 40, 12, 0, 112, 3, 3, 0, 0 },
    { nullptr, 85, 1024, 768, 10111, 192, 32, 34, 14, 160, 6, 0, 0, 0 },
    { nullptr, 78, 1152, 864, 9090, 228, 88, 32, 0, 84, 12, 0, 0, 0 },
    { nullptr, 70, 1280, 1024, 7905, 224, 32, 28, 8, 160, 8, 0, 0, 0 },
    { nullptr, 60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, 3, 0, 0 },
    { nullptr, 84, 1152, 864, 7407, 184, 312, 32, 0, 128, 12, 0, 0, 0 },
    { nullptr, 74, 1280, 1024, 7407, 256, 32, 34, 3, 144, 3, 0, 0, 0 },
    { nullptr, 100, 1024, 768, 8658, 192, 32, 21, 3, 192, 10, 0, 0, 0 },
    { nullptr, 76, 1280, 1024, 7407, 248, 32, 34, 3, 104, 3, 0, 0, 0 },
    { nullptr, 70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, 0, 0, 0 },
    { nullptr, 100, 1152, 864, 7264, 224, 32, 17, 2, 128, 19, 0, 0, 0 },
    { nullptr, 85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, 3, 0, 0 },
    { nullptr, 75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, 3, 0, 0 },
    { nullptr, 60, 1680, 1050, 6848, 280, 104, 30, 3, 176, 6, 3, 0, 0 },
    { nullptr, 85, 1600, 1200, 4545, 272, 16, 37, 4, 192, 3, 3, 0, 0 },
    { nullptr, 100, 1280, 1024, 5502, 256, 32, 26, 7, 128, 15, 0, 0, 0 },
    { nullptr, 64, 1800, 1440, 4347, 304, 96, 46, 1, 192, 3, 3, 0, 0 },
    { nullptr, 70, 1800, 1440, 4000, 304, 96, 46, 1, 192, 3, 3, 0, 0 },
    { nullptr, 78, 512, 384, 49603, 48, 16, 16, 1, 64, 3, 0, 0, 0 },
    { nullptr, 85, 512, 384, 45454, 48, 16, 16, 1, 64, 3, 0, 0, 0 },
    { nullptr, 70, 320, 200, 79440, 16, 16, 20, 4, 48, 1, 0, 2, 0 },
    { nullptr, 60, 320, 240, 79440, 16, 16, 16, 5, 48, 1, 0, 2, 0 },
    { nullptr, 72, 320, 240, 63492, 16, 16, 16, 4, 48, 2, 0, 2, 0 },
    { nullptr, 56, 400, 300, 55555, 64, 16, 10, 1, 32, 1, 0, 2, 0 },
    { nullptr, 60, 400, 300, 50000, 48, 16, 11, 1, 64, 2, 0, 2, 0 },
    { nullptr, 72, 400, 300, 40000, 32, 24, 11, 19, 64, 3, 0, 2, 0 },
    { nullptr, 56, 480, 300, 46176, 80, 16, 10, 1, 40, 1, 0, 2, 0 },
    { nullptr, 60, 480, 300, 41858, 56, 16, 11, 1, 80, 2, 0, 2, 0 },
    { nullptr, 63, 480, 300, 40000, 56, 16, 11, 1, 80, 2, 0, 2, 0 },
    { nullptr, 72, 480, 300, 33386, 40, 24, 11, 19, 80, 3, 0, 2, 0 },
    { nullptr, 60, 1920, 1200, 5177, 128, 336, 1, 38, 208, 3, 3, 0, 0 },
    { nullptr, 60, 1152, 768, 14047, 158, 26, 29, 3, 136, 6, 3, 0, 0 },
    { nullptr, 60, 1366, 768, 13806, 120, 10, 14, 3, 32, 5, 0, 0, 0 },
    { nullptr, 60, 1280, 800, 12048, 200, 64, 24, 1, 136, 3, 0, 0, 0 },
    { nullptr, 50, 720, 576, 74074, 64, 16, 39, 5, 64, 5, 0, 1, 0 },
    { nullptr, 50, 800, 520, 58823, 144, 64, 72, 28, 80, 5, 0, 1, 0 },
    { nullptr, 60, 864, 480, 27777, 1, 1, 1, 1, 0, 0, 0, 0, 0 },
};
const struct fb_videomode vesa_modes[VESA_MODEDB_SIZE] = {
    { nullptr, 85, 640, 350, 31746, 96, 32, 60, 32, 64, 3, 1, 0, FB_MODE_VESA },
    { nullptr, 85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, 2, 0, FB_MODE_VESA },
    { nullptr, 85, 721, 400, 28169, 108, 36, 42, 1, 72, 3, 2, 0, FB_MODE_VESA },
    { nullptr, 60, 640, 480, 39682, 48, 16, 33, 10, 96, 2, 0, 0, FB_MODE_VESA },
    { nullptr, 72, 640, 480, 31746, 128, 24, 29, 9, 40, 2, 0, 0, FB_MODE_VESA },
    { nullptr, 75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0, 0, FB_MODE_VESA },
    { nullptr, 85, 640, 480, 27777, 80, 56, 25, 1, 56, 3, 0, 0, FB_MODE_VESA },
    { nullptr, 56, 800, 600, 27777, 128, 24, 22, 1, 72, 2, 3, 0, FB_MODE_VESA },
    { nullptr, 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0, FB_MODE_VESA },
    { nullptr, 72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, 3, 0, FB_MODE_VESA },
    { nullptr, 75, 800, 600, 20202, 160, 16, 21, 1, 80, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 85, 800, 600, 17761, 152, 32, 27, 1, 64, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 43, 1024, 768, 22271, 56, 8, 41, 0, 176, 8, 3, 1, FB_MODE_VESA },
    { nullptr, 60, 1024, 768, 15384, 160, 24, 29, 3, 136, 6, 0, 0, FB_MODE_VESA },
    { nullptr, 70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6, 0, 0, FB_MODE_VESA },
    { nullptr, 75, 1024, 768, 12690, 176, 16, 28, 1, 96, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 85, 1024, 768, 10582, 208, 48, 36, 1, 96, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 75, 1152, 864, 9259, 256, 64, 32, 1, 128, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 60, 1280, 960, 9259, 312, 96, 36, 1, 112, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 85, 1280, 960, 6734, 224, 64, 47, 1, 160, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 60, 1280, 1024, 9259, 248, 48, 38, 1, 112, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 75, 1280, 1024, 7407, 248, 16, 38, 1, 144, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 65, 1600, 1200, 5698, 304, 64, 46, 1, 192, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 85, 1600, 1200, 4357, 304, 64, 46, 1, 192, 3, 3, 0, FB_MODE_VESA },
    { nullptr, 60, 1792, 1344, 4882, 328, 128, 46, 1, 200, 3, 2, 0, FB_MODE_VESA },
    { nullptr, 75, 1792, 1344, 3831, 352, 96, 69, 1, 216, 3, 2, 0, FB_MODE_VESA },
    { nullptr, 60, 1856, 1392, 4580, 352, 96, 43, 1, 224, 3, 2, 0, FB_MODE_VESA },
    { nullptr, 75, 1856, 1392, 3472, 352, 128, 104, 1, 224, 3, 2, 0, FB_MODE_VESA },
    { nullptr, 60, 1920, 1440, 4273, 344, 128, 56, 1, 200, 3, 2, 0, FB_MODE_VESA },
    { nullptr, 75, 1920, 1440, 3367, 352, 144, 56, 1, 224, 3, 2, 0, FB_MODE_VESA },
};
const struct fb_videomode cea_modes[64] = {
    {},
    { nullptr, 60, 640, 480, 39722, 48, 16, 33, 10, 96, 2, 0, 0, 0 },  // 1
    {},
    { nullptr, 60, 720, 480, 37037, 60, 16, 30, 9, 62, 6, 0, 0, 0 },  // 3
    {},
    { nullptr, 60, 1920, 1080, 13763, 148, 88, 15, 2, 44, 5, 3, 1, 0 },  // 5
    {},
    { nullptr, 60, 1440, 480, 18554, 114, 38, 15, 4, 124, 3, 0, 1, 0 },  // 7
    {},
    { nullptr, 60, 1440, 240, 18554, 114, 38, 16, 4, 124, 3, 0, 0, 0 },  // 9
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    { nullptr, 50, 720, 576, 37037, 68, 12, 39, 5, 64, 5, 0, 0, 0 },  // 18
    { nullptr, 50, 1280, 720, 13468, 220, 440, 20, 5, 40, 5, 3, 0, 0 },  // 19
    { nullptr, 50, 1920, 1080, 13480, 148, 528, 15, 5, 528, 5, 3, 1, 0 },  // 20
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    { nullptr, 24, 1920, 1080, 13468, 148, 638, 36, 4, 44, 5, 3, 0, 0 },  // 32
    {},
    {},
    { nullptr, 60, 2880, 480, 9250, 240, 64, 30, 9, 248, 6, 0, 0, 0 },  // 35
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
};
// The mode string of a "video=" option without a driver name.
const char *fb_mode_option;
EXPORT_SYMBOL(fb_mode_option);

const unsigned int modedb_size = sizeof(modedb) / sizeof(modedb[0]);
static_assert(sizeof(modedb) / sizeof(modedb[0]) == 60);
EXPORT_SYMBOL(modedb);
EXPORT_SYMBOL(vesa_modes);
EXPORT_SYMBOL(cea_modes);

void fb_var_to_videomode(struct fb_videomode *mode, const struct fb_var_screeninfo *var)
{
    mode->name = nullptr;
    mode->xres = var->xres;
    mode->yres = var->yres;
    mode->pixclock = var->pixclock;
    mode->hsync_len = var->hsync_len;
    mode->vsync_len = var->vsync_len;
    mode->left_margin = var->left_margin;
    mode->right_margin = var->right_margin;
    mode->upper_margin = var->upper_margin;
    mode->lower_margin = var->lower_margin;
    mode->sync = var->sync;
    mode->vmode = var->vmode & FB_VMODE_MASK;
    mode->flag = FB_MODE_FROM_VAR;
    mode->refresh = 0;
    if (!var->pixclock)
        return;
    // In 64 bits: user space's margins must not wrap the totals into a
    // plausible line length.
    u64 htotal = (u64)var->xres + var->right_margin + var->hsync_len + var->left_margin;
    u64 vtotal = (u64)var->yres + var->lower_margin + var->vsync_len + var->upper_margin;
    if (var->vmode & FB_VMODE_INTERLACED)
        vtotal /= 2;
    if (var->vmode & FB_VMODE_DOUBLE)
        vtotal *= 2;
    if (!htotal || !vtotal)
        return;
    u64 hfreq = (u64)(1000000000u / var->pixclock) * 1000 / htotal;
    mode->refresh = (u32)(hfreq / vtotal);
}
EXPORT_SYMBOL(fb_var_to_videomode);

void fb_videomode_to_var(struct fb_var_screeninfo *var, const struct fb_videomode *mode)
{
    var->xres = mode->xres;
    var->yres = mode->yres;
    var->xres_virtual = mode->xres;
    var->yres_virtual = mode->yres;
    var->xoffset = 0;
    var->yoffset = 0;
    var->pixclock = mode->pixclock;
    var->left_margin = mode->left_margin;
    var->right_margin = mode->right_margin;
    var->upper_margin = mode->upper_margin;
    var->lower_margin = mode->lower_margin;
    var->hsync_len = mode->hsync_len;
    var->vsync_len = mode->vsync_len;
    var->sync = mode->sync;
    var->vmode = mode->vmode & FB_VMODE_MASK;
}
EXPORT_SYMBOL(fb_videomode_to_var);

int fb_mode_is_equal(const struct fb_videomode *m1, const struct fb_videomode *m2)
{
    return m1->xres == m2->xres && m1->yres == m2->yres && m1->pixclock == m2->pixclock &&
           m1->hsync_len == m2->hsync_len && m1->vsync_len == m2->vsync_len &&
           m1->left_margin == m2->left_margin && m1->right_margin == m2->right_margin &&
           m1->upper_margin == m2->upper_margin && m1->lower_margin == m2->lower_margin &&
           m1->sync == m2->sync && m1->vmode == m2->vmode;
}
EXPORT_SYMBOL(fb_mode_is_equal);

namespace {

u32 absdiff(u32 a, u32 b)
{
    return a > b ? a - b : b - a;
}

} // namespace

extern "C" {

static int fb_try_mode(struct fb_var_screeninfo *var, struct fb_info *info,
                const struct fb_videomode *mode, unsigned int bpp)
{
    fb_videomode_to_var(var, mode);
    var->vmode = mode->vmode;
    var->bits_per_pixel = bpp;
    var->activate |= FB_ACTIVATE_TEST;
    int err = 0;
    if (info && info->fbops && info->fbops->fb_check_var)
        err = info->fbops->fb_check_var(var, info);
    var->activate &= ~FB_ACTIVATE_TEST;
    return err;
}

} // extern "C"

namespace {

// A parsed mode string (read from its end towards its start).
struct mode_request {
    unsigned int namelen;
    unsigned int xres, yres, bpp, refresh;
    bool res_specified, yres_specified, bpp_specified, refresh_specified;
    bool cvt, rb, interlace, margins;
};

mode_request parse_mode_option(const char *name)
{
    mode_request r = {};
    r.namelen = strlen(name);
    int i;
    for (i = (int)r.namelen - 1; i >= 0; i--) {
        switch (name[i]) {
        case '@':
            r.namelen = i;
            if (r.refresh_specified || r.bpp_specified || r.yres_specified)
                return r;
            r.refresh = simple_strtoul(&name[i + 1], nullptr, 10);
            r.refresh_specified = true;
            r.cvt = false;
            break;
        case '-':
            r.namelen = i;
            if (r.bpp_specified || r.yres_specified)
                return r;
            r.bpp = simple_strtoul(&name[i + 1], nullptr, 10);
            r.bpp_specified = true;
            r.cvt = false;
            break;
        case 'x':
            if (r.yres_specified)
                return r;
            r.yres = simple_strtoul(&name[i + 1], nullptr, 10);
            r.yres_specified = true;
            break;
        case '0' ... '9':
            break;
        case 'M':
            if (!r.yres_specified)
                r.cvt = true;
            break;
        case 'R':
            if (!r.cvt)
                r.rb = true;
            break;
        case 'm':
            if (!r.cvt)
                r.margins = true;
            break;
        case 'i':
            if (!r.cvt)
                r.interlace = true;
            break;
        default:
            return r;
        }
    }
    if (r.yres_specified) {
        r.xres = simple_strtoul(name, nullptr, 10);
        r.res_specified = true;
    }
    return r;
}

} // namespace

int fb_find_mode(struct fb_var_screeninfo *var, struct fb_info *info, const char *mode_option,
                 const struct fb_videomode *db, unsigned int dbsize,
                 const struct fb_videomode *default_mode, unsigned int default_bpp)
{
    bool own_db = db;
    if (!db) {
        db = modedb;
        dbsize = modedb_size;
    }
    if (!default_mode)
        default_mode = &db[0];
    if (!default_bpp)
        default_bpp = 8;
    if (!mode_option)
        mode_option = fb_mode_option;

    if (mode_option) {
        const char *name = mode_option;
        mode_request r = parse_mode_option(name);
        unsigned int bpp = r.bpp_specified ? r.bpp : default_bpp;

        if (r.cvt && r.res_specified) {
            struct fb_videomode cvt_mode = {};
            cvt_mode.xres = r.xres;
            cvt_mode.yres = r.yres;
            cvt_mode.refresh = r.refresh_specified ? r.refresh : 60;
            cvt_mode.vmode = r.interlace ? FB_VMODE_INTERLACED : 0;
            if (!fb_find_mode_cvt(&cvt_mode, r.margins, r.rb) &&
                !fb_try_mode(var, info, &cvt_mode, bpp))
                return 1;
        }

        unsigned int aim = r.refresh;
        if (!r.refresh_specified) {
            const struct fb_monspecs *s = info ? &info->monspecs : nullptr;
            aim = (own_db && s && s->vfmin && s->vfmax && s->hfmin && s->hfmax && s->dclkmax)
                      ? 1000 : 60;
        }

        int best = -1;
        u32 best_diff = ~0u;
        for (unsigned int i = 0; i < dbsize; i++) {
            const struct fb_videomode *m = &db[i];
            bool named = m->name && strlen(m->name) == r.namelen &&
                         !strncmp(m->name, name, r.namelen);
            bool sized = r.res_specified && m->xres == r.xres && m->yres == r.yres;
            if (!named && !sized)
                continue;
            if (fb_try_mode(var, info, m, bpp))
                continue;
            if (r.refresh_specified && m->refresh == r.refresh)
                return 1;
            u32 diff = absdiff(m->refresh, aim);
            if (diff < best_diff) {
                best_diff = diff;
                best = i;
            }
        }
        if (best >= 0) {
            (void)fb_try_mode(var, info, &db[best], bpp);
            return r.refresh_specified ? 2 : 1;
        }

        if (r.res_specified) {
            // In 64 bits: the sizes come from the command line, and sums
            // of huge ones must not wrap into small distances.
            u64 best_d = 2 * ((u64)r.xres + r.yres);
            best = -1;
            for (unsigned int i = 0; i < dbsize; i++) {
                const struct fb_videomode *m = &db[i];
                if (fb_try_mode(var, info, m, bpp))
                    continue;
                u64 d = (u64)absdiff(m->xres, r.xres) + absdiff(m->yres, r.yres);
                if (m->xres < r.xres || m->yres < r.yres)
                    d += (u64)r.xres + r.yres;
                if (d < best_d) {
                    best_d = d;
                    best = i;
                }
            }
            if (best >= 0) {
                (void)fb_try_mode(var, info, &db[best], bpp);
                return 5;
            }
        }
    }

    if (!fb_try_mode(var, info, default_mode, default_bpp))
        return 3;
    for (unsigned int i = 0; i < dbsize; i++)
        if (!fb_try_mode(var, info, &db[i], default_bpp))
            return 4;
    return 0;
}
EXPORT_SYMBOL(fb_find_mode);

const struct fb_videomode *fb_match_mode(const struct fb_var_screeninfo *var, struct list_head *head)
{
    struct fb_videomode m;
    fb_var_to_videomode(&m, var);
    struct fb_modelist *e;
    list_for_each_entry(e, head, list)
        if (fb_mode_is_equal(&m, &e->mode))
            return &e->mode;
    return nullptr;
}
EXPORT_SYMBOL(fb_match_mode);

const struct fb_videomode *fb_find_best_mode(const struct fb_var_screeninfo *var,
                                             struct list_head *head)
{
    const struct fb_videomode *best = nullptr;
    u32 diff = ~0u;
    struct fb_modelist *e;
    list_for_each_entry(e, head, list) {
        const struct fb_videomode *m = &e->mode;
        if (m->xres < var->xres || m->yres < var->yres)
            continue;
        u32 d = (m->xres - var->xres) + (m->yres - var->yres);
        if (d < diff) {
            diff = d;
            best = m;
        } else if (d == diff && best && m->refresh > best->refresh) {
            best = m;
        }
    }
    return best;
}
EXPORT_SYMBOL(fb_find_best_mode);

const struct fb_videomode *fb_find_nearest_mode(const struct fb_videomode *mode,
                                                struct list_head *head)
{
    const struct fb_videomode *best = nullptr;
    u32 diff = ~0u, diff_refresh = ~0u;
    struct fb_modelist *e;
    list_for_each_entry(e, head, list) {
        const struct fb_videomode *m = &e->mode;
        u32 d = absdiff(m->xres, mode->xres) + absdiff(m->yres, mode->yres);
        u32 dr = absdiff(m->refresh, mode->refresh);
        if (d < diff || (d == diff && dr < diff_refresh)) {
            diff = d;
            diff_refresh = dr;
            best = m;
        }
    }
    return best;
}
EXPORT_SYMBOL(fb_find_nearest_mode);

const struct fb_videomode *fb_find_best_display(const struct fb_monspecs *specs,
                                                struct list_head *head)
{
    if (!head->prev || !head->next || list_empty(head))
        return nullptr;
    const struct fb_videomode *first = nullptr, *detailed = nullptr;
    struct fb_modelist *e;
    list_for_each_entry(e, head, list) {
        if (!first)
            first = &e->mode;
        if (!detailed && (e->mode.flag & FB_MODE_FIRST))
            detailed = &e->mode;
    }
    if (specs->misc & FB_MISC_PREFERRED)
        return detailed;
    if (specs->max_x && specs->max_y) {
        struct fb_var_screeninfo var = {};
        var.xres = specs->max_x * 7200 / 254;
        var.yres = specs->max_y * 7200 / 254;
        if (const struct fb_videomode *m = fb_find_best_mode(&var, head))
            return m;
    }
    return detailed ? detailed : first;
}
EXPORT_SYMBOL(fb_find_best_display);

int fb_add_videomode(const struct fb_videomode *mode, struct list_head *head)
{
    struct fb_modelist *e;
    list_for_each_entry(e, head, list)
        if (fb_mode_is_equal(&e->mode, mode))
            return 0;
    auto *n = (struct fb_modelist *)kmalloc(sizeof(struct fb_modelist), GFP_KERNEL);
    if (!n)
        return -ENOMEM;
    n->mode = *mode;
    list_add(&n->list, head);
    return 0;
}
EXPORT_SYMBOL(fb_add_videomode);

void fb_delete_videomode(const struct fb_videomode *mode, struct list_head *head)
{
    struct fb_modelist *e, *n;
    list_for_each_entry_safe(e, n, head, list) {
        if (fb_mode_is_equal(&e->mode, mode)) {
            list_del(&e->list);
            kfree(e);
        }
    }
}
EXPORT_SYMBOL(fb_delete_videomode);

void fb_destroy_modelist(struct list_head *head)
{
    if (!head->next || !head->prev)
        return;
    struct fb_modelist *e, *n;
    list_for_each_entry_safe(e, n, head, list) {
        list_del(&e->list);
        kfree(e);
    }
}
EXPORT_SYMBOL(fb_destroy_modelist);

int fb_videomode_to_modelist(const struct fb_videomode *db, int num, struct list_head *head)
{
    INIT_LIST_HEAD(head);
    for (int i = 0; i < num; i++)
        if (int err = fb_add_videomode(&db[i], head); err)
            return err;
    return 0;
}
EXPORT_SYMBOL(fb_videomode_to_modelist);
