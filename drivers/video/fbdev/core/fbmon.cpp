// Monitor data: EDID checking, repair of known-broken blocks, parsing into
// monitor limits and a mode database, CEA extensions, the generalised
// timing formula, and the check of a mode against a monitor's limits.
#include <tovra/fb.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

// Turns a 128-byte EDID block into monitor limits, a mode list or one screen setup, and calculates
// or checks timings against limits. A block goes through edid_ok first, which may repair it in
// place, so the memory must be writable. fb_edid_to_monspecs fills fb_monspecs and an allocated
// mode list; fb_edid_add_monspecs swaps that list for a longer one, and fb_destroy_modedb releases
// it. Listed modes without a table row get their timings from fb_get_mode. That function and
// fb_validate_mode both take their limits from monitor_limits.
constexpr unsigned char edid_v1_header[8] = { 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00 };
// Four descriptors of 18 bytes fill bytes 54 to 125, ahead of the extension count in byte 126 and
// the checksum in byte 127.
constexpr unsigned int DESCRIPTOR = 54, DESCRIPTOR_LEN = 18;
constexpr unsigned int MODEDB_SCRATCH = 50;

enum class fixup { header, input, timings };

struct broken_edid {
    char manufacturer[4];
    u32 model;
    fixup fix;
};

} // namespace

extern "C" {

// Without extern a constexpr object at namespace scope would have internal linkage. Maker and
// model must both match, and the first matching entry ends the search.
extern constexpr broken_edid brokendb[] = {
    { "DEC", 0x073a, fixup::header },
    { "VSC", 0x5a44, fixup::input },
    { "SHP", 0x138e, fixup::timings },
};

} // extern "C"

namespace {

// Unpacks three 5-bit letters in which 1 stands for 'A', hence the added '@'. Bytes 0x49 0x14 give
// 18, 8 and 20, so "RHT". The output needs four bytes.
void copy_manufacturer(const unsigned char *block, char *out)
{
    out[0] = ((block[8] & 0x7c) >> 2) + '@';
    out[1] = ((block[8] & 0x03) << 3) + ((block[9] & 0xe0) >> 5) + '@';
    out[2] = (block[9] & 0x1f) + '@';
    out[3] = 0;
}

// Text and limits descriptors have zeros in these four bytes and their tag in byte 3, which is why
// byte 3 is left out of the test.
bool is_detailed(const unsigned char *d)
{
    return d[0] || d[1] || d[2] || d[4];
}

// Sets the last byte so that all 128 add up to 0 modulo 256. If the first 127 sum to 0xc6, it
// becomes 0x3a.
void fix_checksum(unsigned char *edid)
{
    unsigned char csum = 0;
    for (unsigned int i = 0; i < EDID_LENGTH - 1; i++)
        csum += edid[i];
    edid[EDID_LENGTH - 1] = (unsigned char)(0 - csum);
}

// Edits the caller's block if its model is listed and the listed damage is really present. Both
// edid_checksum and edid_check_header call this; a repaired header or input byte no longer meets
// its condition, so the second run leaves it alone.
void fix_broken_edid(unsigned char *edid)
{
    char manufacturer[4];
    copy_manufacturer(edid, manufacturer);
    u32 model = edid[10] | (edid[11] << 8);
    for (const broken_edid &b : brokendb) {
        if (strncmp(manufacturer, b.manufacturer, 4) || model != b.model)
            continue;
        bool applies = false;
        unsigned char *d = edid + DESCRIPTOR;
        switch (b.fix) {
        case fixup::header:
            applies = memcmp(edid, edid_v1_header, 8);
            break;
        case fixup::input:
            applies = (edid[24] & 1) && (edid[20] & 0x80);
            break;
        case fixup::timings:
            // Damage is assumed until a limits descriptor, tag 0xfd, turns up in one of the four
            // places.
            applies = true;
            for (unsigned int i = 0; i < 4; i++, d += DESCRIPTOR_LEN)
                if (!d[0] && !d[1] && !d[2] && d[3] == 0xfd && !d[4])
                    applies = false;
            break;
        }
        if (!applies)
            return;
        printk("fbmon: The EDID Block of Manufacturer: %s Model: 0x%x is known to be broken,\n",
               manufacturer, model);
        switch (b.fix) {
        case fixup::header:
            printk("fbmon: trying a header reconstruct\n");
            // The checksum byte is left as it is, so the block passes only if that byte already
            // suited the intact header.
            memcpy(edid, edid_v1_header, 8);
            break;
        case fixup::input:
            printk("fbmon: trying to fix input type\n");
            // Clearing bit 7 lowers the sum by 0x80 and the checksum byte gains 0x80, so the total
            // modulo 256 does not change.
            edid[20] &= ~0x80;
            edid[127] += 0x80;
            break;
        case fixup::timings:
            printk("fbmon: trying to fix monitor timings\n");
            d = edid + DESCRIPTOR;
            for (unsigned int i = 0; i < 4; i++, d += DESCRIPTOR_LEN) {
                // Timings, serial number, text and monitor name are kept; the first descriptor
                // that is none of these is overwritten.
                if (is_detailed(d) || d[3] == 0xff || d[3] == 0xfe || d[3] == 0xfc)
                    continue;
                // get_monspecs reads these bytes as 60 Hz, 30 to 75 kHz, a clock limit of 170 MHz
                // and no GTF.
                static constexpr unsigned char limits[] = { 0, 0, 0, 0xfd, 0, 60, 60, 30, 75, 17, 0 };
                memcpy(d, limits, sizeof(limits));
                break;
            }
            fix_checksum(edid);
            break;
        }
        return;
    }
}

bool edid_checksum(unsigned char *edid)
{
    fix_broken_edid(edid);
    unsigned char csum = 0, all_null = 0;
    for (unsigned int i = 0; i < EDID_LENGTH; i++) {
        csum += edid[i];
        // A block of zeros also sums to 0, so the bytes are ORed together to tell it apart.
        all_null |= edid[i];
    }
    return csum == 0 && all_null;
}

bool edid_check_header(unsigned char *edid)
{
    fix_broken_edid(edid);
    return !memcmp(edid, edid_v1_header, 8);
}

bool edid_ok(unsigned char *edid)
{
    return edid && edid_checksum(edid) && edid_check_header(edid);
}

// A detailed timing descriptor as a mode.
void get_detailed_timing(const unsigned char *b, struct fb_videomode *mode)
{
    *mode = {};
    // The clock is stored in units of 10 kHz: bytes 0xea 0x29 are 10730, so 107300 kHz and a
    // pixclock of 9319 ps.
    u32 clock_khz = (b[1] * 256 + b[0]) * 10;
    u32 hactive = (b[4] >> 4) * 256 + b[2], hblank = (b[4] & 0x0f) * 256 + b[3];
    u32 vactive = (b[7] >> 4) * 256 + b[5], vblank = (b[7] & 0x0f) * 256 + b[6];
    // Byte 11 holds the two upper bits of each of the four sync values. With 0x40 in both byte 8
    // and byte 11, the offset is 256 + 64 = 320.
    u32 hoff = (b[11] >> 6) * 256 + b[8], hwidth = ((b[11] & 0x30) << 4) + b[9];
    u32 voff = ((b[11] & 0x0c) << 2) + (b[10] >> 4), vwidth = ((b[11] & 0x03) << 4) + (b[10] & 0x0f);
    mode->xres = hactive;
    mode->yres = vactive;
    mode->pixclock = clock_khz ? 1000000000 / clock_khz : 0;
    mode->right_margin = hoff;
    // Damaged descriptors may claim sync pulses wider than the blanking.
    mode->left_margin = hblank > hoff + hwidth ? hblank - hoff - hwidth : 0;
    mode->hsync_len = hwidth;
    mode->lower_margin = voff;
    mode->upper_margin = vblank > voff + vwidth ? vblank - voff - vwidth : 0;
    mode->vsync_len = vwidth;
    if (b[17] & 0x04)
        mode->sync |= FB_SYNC_HOR_HIGH_ACT;
    if (b[17] & 0x02)
        mode->sync |= FB_SYNC_VERT_HIGH_ACT;
    // Taken before the interlace doubling below, so the refresh of an interlaced mode counts
    // fields. 107300 kHz over 1728 x 828 is 74.99, cut to 74.
    u32 total = (hactive + hblank) * (vactive + vblank);
    mode->refresh = total ? (u32)((u64)clock_khz * 1000 / total) : 0;
    if (b[17] & 0x80) {
        mode->yres *= 2;
        mode->upper_margin *= 2;
        mode->lower_margin *= 2;
        mode->vsync_len *= 2;
        mode->vmode |= FB_VMODE_INTERLACED;
    }
    mode->flag = FB_MODE_DETAILED;
}

// Uses the formula without limits. If fb_get_mode refuses, the mode stays all zero, and
// get_monspecs skips it for its pixclock of 0.
void calc_mode_timings(u32 xres, u32 yres, u32 refresh, struct fb_videomode *mode)
{
    struct fb_var_screeninfo var = {};
    var.xres = xres;
    var.yres = yres;
    *mode = {};
    if (fb_get_mode(FB_GTF_VFREQ | FB_GTF_NOLIMITS, refresh, &var, nullptr))
        return;
    mode->xres = xres;
    mode->yres = yres;
    mode->pixclock = var.pixclock;
    mode->refresh = refresh;
    mode->left_margin = var.left_margin;
    mode->right_margin = var.right_margin;
    mode->upper_margin = var.upper_margin;
    mode->lower_margin = var.lower_margin;
    mode->hsync_len = var.hsync_len;
    mode->vsync_len = var.vsync_len;
}

// One standard timing (b0, b1); 0 modes for an empty entry.
int get_std_timing(const unsigned char *b, int ver, int rev, struct fb_videomode *mode)
{
    if (b[0] < 2)
        return 0;
    // Widths run in steps of 8: 0xd1 is (209 + 31) * 8 = 1920. With 0xc0 in byte 1 the height is
    // 1920 * 9 / 16 = 1080 and the refresh 60.
    u32 xres = (b[0] + 31) * 8, yres;
    switch ((b[1] & 0xc0) >> 6) {
    case 1: yres = xres * 3 / 4; break;
    case 2: yres = xres * 4 / 5; break;
    case 3: yres = xres * 9 / 16; break;
    default: yres = (ver > 1 || (ver == 1 && rev >= 3)) ? xres * 10 / 16 : xres; break;
    }
    u32 refresh = (b[1] & 0x3f) + 60;
    // A table row replaces the formula only if width, height and refresh all match exactly.
    for (unsigned int i = 0; i < VESA_MODEDB_SIZE; i++) {
        if (vesa_modes[i].xres == xres && vesa_modes[i].yres == yres &&
            vesa_modes[i].refresh == refresh) {
            *mode = vesa_modes[i];
            mode->flag |= FB_MODE_STANDARD;
            return 1;
        }
    }
    calc_mode_timings(xres, yres, refresh, mode);
    return 1;
}

struct established {
    u32 xres, yres, refresh;
    int vesa;           // row of vesa_modes, or -1 for a calculated mode
};

// Bytes 35-37 from the highest bit of byte 35 down.
constexpr established established_timings[17] = {
    { 720, 400, 70, -1 }, { 720, 400, 88, -1 }, { 640, 480, 60, 3 }, { 640, 480, 67, -1 },
    { 640, 480, 72, 4 }, { 640, 480, 75, 5 }, { 800, 600, 56, 7 }, { 800, 600, 60, 8 },
    { 800, 600, 72, 9 }, { 800, 600, 75, 10 }, { 832, 624, 75, -1 }, { 1024, 768, 87, 12 },
    { 1024, 768, 60, 13 }, { 1024, 768, 70, 14 }, { 1024, 768, 75, 15 }, { 1280, 1024, 75, 21 },
    { 1152, 864, 75, 17 },
};

// Lists detailed timings first, then established, standard and those of 0xfa descriptors. The
// caller owns the list. A refused block, a failed first allocation or a block without modes gives
// null and a size of 0.
struct fb_videomode *fb_create_modedb(unsigned char *edid, int *dbsize)
{
    *dbsize = 0;
    if (!edid_ok(edid))
        return nullptr;
    auto *mode = (struct fb_videomode *)kzalloc(MODEDB_SCRATCH * sizeof(struct fb_videomode),
                                                GFP_KERNEL);
    if (!mode)
        return nullptr;
    // At most 49 modes: four descriptors, 17 established, 8 + 4 x 6 standard.
    int num = 0;
    // A descriptor yields either one detailed timing or up to six standard ones, never both, so
    // the most is 17 + 8 + 24.
    auto room = [&] { return num < (int)MODEDB_SCRATCH; };

    bool first = true;
    unsigned char *d = edid + DESCRIPTOR;
    for (unsigned int i = 0; i < 4 && room(); i++, d += DESCRIPTOR_LEN) {
        if (!d[0] && !d[1])
            continue;
        get_detailed_timing(d, &mode[num]);
        if (first) {
            mode[num].flag |= FB_MODE_FIRST;
            first = false;
        }
        num++;
    }

    // i = 0 tests the top bit of byte 35 and i = 16 that of byte 37. Bytes 0x21 0x08 0x00 select
    // rows 2, 7 and 12: 640x480, 800x600 and 1024x768, all at 60 Hz.
    u32 bits = (edid[35] << 16) | (edid[36] << 8) | edid[37];
    for (unsigned int i = 0; i < 17 && room(); i++) {
        if (!(bits & (0x800000u >> i)))
            continue;
        const established &e = established_timings[i];
        if (e.vesa >= 0) {
            mode[num] = vesa_modes[e.vesa];
        } else {
            calc_mode_timings(e.xres, e.yres, e.refresh, &mode[num]);
            // Set after the call, which clears the whole mode.
            mode[num].flag = FB_MODE_CALCULATED;
        }
        num++;
    }

    int ver = edid[18], rev = edid[19];
    for (unsigned int i = 0; i < 8 && room(); i++)
        num += get_std_timing(edid + 38 + 2 * i, ver, rev, &mode[num]);

    d = edid + DESCRIPTOR;
    for (unsigned int i = 0; i < 4; i++, d += DESCRIPTOR_LEN) {
        if (d[0] || d[1] || d[3] != 0xfa)
            continue;
        for (unsigned int j = 0; j < 6 && room(); j++)
            num += get_std_timing(d + 5 + 2 * j, ver, rev, &mode[num]);
    }

    if (!num) {
        kfree(mode);
        return nullptr;
    }
    *dbsize = num;
    // Copies the modes into a block of the exact size. If that allocation fails, the scratch array
    // is returned instead, larger but with the same modes.
    auto *m = (struct fb_videomode *)kmalloc(num * sizeof(struct fb_videomode), GFP_KERNEL);
    if (!m)
        return mode;
    memcpy(m, mode, num * sizeof(struct fb_videomode));
    kfree(mode);
    return m;
}

// The target needs 14 bytes: without a line feed, 13 characters are copied and the terminator
// lands at index 13.
void copy_string(const unsigned char *c, unsigned char *s)
{
    int i;
    for (i = 0; i < 13 && c[i] != 0x0a; i++)
        s[i] = c[i];
    s[i] = 0;
    // The old value of i is tested, so an empty or all-space string stops the loop before s[-1] is
    // read.
    while (i-- && s[i] == 0x20)
        s[i] = 0;
}

// Zero means not set yet, so the first value becomes both ends of the range.
void widen(u32 &lo, u32 &hi, u32 v)
{
    if (!lo || v < lo)
        lo = v;
    if (!hi || v > hi)
        hi = v;
}

// Reads the limits descriptor if there is one and returns; otherwise the limits are the range the
// block's own modes span. specs must arrive zeroed, as widen takes 0 for unset.
void get_monspecs(unsigned char *edid, struct fb_monspecs *specs)
{
    unsigned char *d = edid + DESCRIPTOR;
    for (unsigned int i = 0; i < 4; i++, d += DESCRIPTOR_LEN) {
        if (!d[0] && !d[1] && !d[2] && !d[4] && d[3] == 0xfd) {
            specs->hfmin = d[7] * 1000;
            specs->hfmax = d[8] * 1000;
            specs->vfmin = d[5];
            specs->vfmax = d[6];
            specs->dclkmax = d[9] * 10000000u;  // up to 2.55 GHz: past a signed int
            specs->gtf = d[10] ? 1 : 0;
            return;
        }
    }
    int num = 0;
    struct fb_videomode *modes = fb_create_modedb(edid, &num);
    u32 vfmin = 0, vfmax = 0;
    for (int i = 0; i < num; i++) {
        const struct fb_videomode &m = modes[i];
        if (!m.pixclock)
            continue;
        u32 clock = (1000000000 / m.pixclock) * 1000;
        u32 htotal = m.xres + m.left_margin + m.right_margin + m.hsync_len;
        u32 vtotal = m.yres + m.upper_margin + m.lower_margin + m.vsync_len;
        if (m.vmode & FB_VMODE_INTERLACED)
            vtotal /= 2;
        if (m.vmode & FB_VMODE_DOUBLE)
            vtotal *= 2;
        if (!htotal || !vtotal)
            continue;
        // Rounds to a whole kHz and takes the refresh from the rounded value. For 1280x800,
        // 107307000 / 1728 is 62099, rounded to 62000; over 828 lines that gives 75 Hz.
        u32 hfreq = ((clock + htotal / 2) / htotal + 500) / 1000 * 1000;
        u32 vfreq = (hfreq + vtotal / 2) / vtotal;
        widen(specs->dclkmin, specs->dclkmax, clock);
        widen(specs->hfmin, specs->hfmax, hfreq);
        widen(vfmin, vfmax, vfreq);
    }
    specs->vfmin = (u16)vfmin;
    specs->vfmax = (u16)vfmax;
    fb_destroy_modedb(modes);
}

// A 10-bit chromaticity coordinate in thousandths.
u32 chroma(const unsigned char *edid, unsigned int hi, unsigned int lo_byte, unsigned int shift)
{
    // 0xa3 with the top two bits of 0xee makes 655, and (655 * 1000 + 512) / 1024 is 640.
    u32 v = (edid[hi] << 2) | ((edid[lo_byte] >> shift) & 3);
    return (v * 1000 + 512) / 1024;
}

} // namespace

// specs is written only once the block has passed, and is then cleared whole, which get_monspecs
// relies on. The caller owns specs->modedb afterwards.
void fb_edid_to_monspecs(unsigned char *edid, struct fb_monspecs *specs)
{
    if (!edid || !specs || !edid_ok(edid))
        return;
    *specs = {};
    specs->version = edid[18];
    specs->revision = edid[19];
    copy_manufacturer(edid, (char *)specs->manufacturer);
    specs->model = edid[10] | (edid[11] << 8);
    // The cast keeps a top byte of 0x80 or more out of the sign bit of an int.
    specs->serial = edid[12] | (edid[13] << 8) | (edid[14] << 16) | ((u32)edid[15] << 24);
    specs->week = edid[16];
    specs->year = edid[17] + 1990;

    unsigned char *d = edid + DESCRIPTOR;
    for (unsigned int i = 0; i < 4; i++, d += DESCRIPTOR_LEN) {
        if (d[0] || d[1] || d[2] || d[4])
            continue;
        if (d[3] == 0xff)
            copy_string(d + 5, specs->serial_no);
        else if (d[3] == 0xfe)
            copy_string(d + 5, specs->ascii);
        else if (d[3] == 0xfc)
            copy_string(d + 5, specs->monitor);
    }
    get_monspecs(edid, specs);

    u8 in = edid[20];
    if (in & 0x80) {
        specs->input |= FB_INPUT_DIGITAL;
    } else {
        static constexpr u16 levels[] = { FB_INPUT_700_300, FB_INPUT_714_286, FB_INPUT_1000_400,
                                          FB_INPUT_700_000 };
        specs->input |= levels[(in >> 5) & 3];
    }
    if (in & 0x08)
        specs->signal |= FB_SIGNAL_SEPARATE;
    if (in & 0x04)
        specs->signal |= FB_SIGNAL_COMPOSITE;
    if (in & 0x02)
        specs->signal |= FB_SIGNAL_ON_GREEN;
    if (in & 0x01)
        specs->signal |= FB_SIGNAL_SERRATION;
    specs->max_x = edid[21];
    specs->max_y = edid[22];
    specs->gamma = edid[23] + 100;

    u8 f = edid[24];
    if (f & 0x20)
        specs->dpms |= FB_DPMS_OFF;
    if (f & 0x40)
        specs->dpms |= FB_DPMS_SUSPEND;
    if (f & 0x80)
        specs->dpms |= FB_DPMS_STANDBY;
    static constexpr u16 types[] = { FB_INPUT_MONO, FB_INPUT_RGB, FB_INPUT_MULTI, FB_INPUT_UNKNOWN };
    specs->input |= types[(f >> 3) & 3];
    if (f & 0x04)
        specs->misc |= FB_MISC_SRGB;
    if (f & 0x02)
        specs->misc |= FB_MISC_PREFERRED;
    // GTF support can also come from the limits descriptor. This bit only sets the flag, so either
    // source is enough.
    if (f & 0x01) {
        printk("      Display is GTF capable\n");
        specs->gtf = 1;
    }

    specs->chroma.redx = chroma(edid, 27, 25, 6);
    specs->chroma.redy = chroma(edid, 28, 25, 4);
    specs->chroma.greenx = chroma(edid, 29, 25, 2);
    specs->chroma.greeny = chroma(edid, 30, 25, 0);
    specs->chroma.bluex = chroma(edid, 31, 26, 6);
    specs->chroma.bluey = chroma(edid, 32, 26, 4);
    specs->chroma.whitex = chroma(edid, 33, 26, 2);
    specs->chroma.whitey = chroma(edid, 34, 26, 0);

    int num = 0;
    specs->modedb = fb_create_modedb(edid, &num);
    specs->modedb_len = num;
    bool detailed = false;
    for (int i = 0; i < num; i++)
        if (specs->modedb[i].flag & FB_MODE_DETAILED)
            detailed = true;
    // The flag prefers a detailed timing, so it is dropped if the list has none.
    if (!detailed)
        specs->misc &= ~FB_MISC_PREFERRED;
}
EXPORT_SYMBOL(fb_edid_to_monspecs);

// Appends an extension's modes to the list in specs. If it returns early, specs is unchanged; on
// success the old list is freed, so pointers into it become invalid.
void fb_edid_add_monspecs(unsigned char *edid, struct fb_monspecs *specs)
{
    if (!edid || !specs || !edid_checksum(edid) || edid[0] != 0x02)
        return;
    // Byte 2 says where the detailed timings start. Below 4 it would point into the extension's
    // header, and 110 is the last offset at which 18 bytes still end within 128.
    unsigned int d = edid[2];
    if (d < 4 || d > 110)
        return;

    u8 svd[64];
    int svd_n = 0;
    // A block that claims to run past the detailed timings ends there.
    for (unsigned int p = 4; p < d;) {
        // The top three bits are the type, the low five the length: 0x46 is type 2, video codes,
        // with six bytes following. A length of 0 still moves p on by one, so the loop ends.
        u8 h = edid[p];
        unsigned int n = h & 0x1f;
        if ((h >> 5) == 2) {
            for (unsigned int i = p + 1; i <= p + n && i < d; i++)
                if (svd_n < 64)
                    svd[svd_n++] = edid[i] & 0x7f;
        }
        p += n + 1;
    }

    struct fb_videomode timings[6];
    int nt = 0;
    for (unsigned int off = d; off + DESCRIPTOR_LEN <= EDID_LENGTH && nt < 6;
         off += DESCRIPTOR_LEN) {
        if (edid[off] || edid[off + 1])
            get_detailed_timing(edid + off, &timings[nt++]);
    }
    if (!nt && !svd_n)
        return;

    // Each stored code gets an entry. For an unknown one only a warning is logged and the entry
    // keeps the zeros of kzalloc.
    unsigned int total = specs->modedb_len + nt + svd_n;
    auto *m = (struct fb_videomode *)kzalloc(total * sizeof(struct fb_videomode), GFP_KERNEL);
    if (!m)
        return;
    if (specs->modedb_len)
        memcpy(m, specs->modedb, specs->modedb_len * sizeof(struct fb_videomode));
    unsigned int k = specs->modedb_len;
    for (int i = 0; i < nt; i++) {
        m[k] = timings[i];
        if (!i)
            m[k].flag |= FB_MODE_FIRST;
        k++;
    }
    for (int i = 0; i < svd_n; i++, k++) {
        u8 code = svd[i];
        // The range is tested first because the code indexes cea_modes, where an xres of 0 marks a
        // row without a mode.
        if (!code || code > 63)
            pr_warn("Reserved SVD code %d\n", code);
        else if (!cea_modes[code].xres)
            pr_warn("Unimplemented SVD code %d\n", code);
        else
            m[k] = cea_modes[code];
    }
    fb_destroy_modedb(specs->modedb);
    specs->modedb = m;
    specs->modedb_len = total;
}
EXPORT_SYMBOL(fb_edid_add_monspecs);

// Returns 0 after filling var from the first detailed timing, otherwise 1. Fields not assigned
// here, vmode among them, keep the caller's values.
int fb_parse_edid(unsigned char *edid, struct fb_var_screeninfo *var)
{
    if (!edid || !var || !edid_ok(edid))
        return 1;
    unsigned char *b = edid + DESCRIPTOR;
    for (unsigned int i = 0; i < 4; i++, b += DESCRIPTOR_LEN) {
        if (!is_detailed(b))
            continue;
        struct fb_videomode mode;
        get_detailed_timing(b, &mode);
        u32 raw = b[1] * 256 + b[0];
        var->xres = var->xres_virtual = (b[4] >> 4) * 256 + b[2];
        var->yres = var->yres_virtual = (b[7] >> 4) * 256 + b[5];
        var->height = var->width = 0;
        var->right_margin = mode.right_margin;
        var->left_margin = mode.left_margin;
        var->hsync_len = mode.hsync_len;
        // Vertical values are read from the raw bytes again, because get_detailed_timing doubles
        // them for interlaced modes.
        var->lower_margin = ((b[11] & 0x0c) << 2) + (b[10] >> 4);
        var->vsync_len = ((b[11] & 0x03) << 4) + (b[10] & 0x0f);
        u32 vblank = (b[7] & 0x0f) * 256 + b[6];
        var->upper_margin = vblank > var->lower_margin + var->vsync_len
                                ? vblank - var->lower_margin - var->vsync_len : 0;
        var->sync = mode.sync;
        var->pixclock = raw ? 1000000000 / (raw * 10) : 0;
        return 0;
    }
    return 1;
}
EXPORT_SYMBOL(fb_parse_edid);

namespace {

struct gtf_limits {
    u32 hfmin, hfmax, vfmin, vfmax, dclkmin, dclkmax;
};

// The monitor's limits count only if all three maxima are set and none is below its minimum.
// Otherwise a narrow default applies: 29 to 30 kHz, 60 Hz, at most 25 MHz.
gtf_limits monitor_limits(const struct fb_info *info)
{
    if (info) {
        const struct fb_monspecs &s = info->monspecs;
        if (s.hfmax && s.vfmax && s.dclkmax && s.hfmax >= s.hfmin && s.vfmax >= s.vfmin &&
            s.dclkmax >= s.dclkmin)
            return { s.hfmin, s.hfmax, s.vfmin, s.vfmax, s.dclkmin, s.dclkmax };
    }
    return { 29000, 30000, 60, 60, 0, 25000000 };
}

// Frequencies are in Hz. Each from_ function needs hactive, vactive and the one frequency it
// starts from, and derives the other values.
struct timings {
    u32 dclk, hfreq, vfreq, hactive, vactive, hblank, vblank, htotal, vtotal;
};

// The lines that pass in 550 microseconds, rounded, plus one. At 30 kHz 16.5 rounds to 17, which
// makes 18.
u32 gtf_vblank(u32 hfreq)
{
    return (u32)(((u64)hfreq * 550 / 1000 + 500) / 1000 + 1);
}

// duty is the blank's share of a line in thousandths of a percent. At 48 kHz it is 30000 - 6250 =
// 23750, so 1024 pixels get 1024 * 23750 / 76250 = 318. At 10 kHz and below no blank is left.
// hfreq must not be 0.
u32 gtf_hblank_by_hfreq(u32 hfreq, u32 xres)
{
    long long duty = 30000 - 300000000ll / hfreq;
    if (duty <= 0)
        return 0;
    return (u32)(xres * duty / (100000 - duty));
}

// Applies the same duty rule, but has to solve for the line period first, hence the square root.
// For 1024 pixels at 65002 kHz the root is 8240, the period 2066 (20.66 microseconds) and the duty
// 23802. The resulting 319 pixels are rounded to the nearest multiple of 16, 320.
u32 gtf_hblank_by_dclk(u32 dclk, u32 xres)
{
    u64 k = dclk / 1000;
    if (!k)
        return 0;
    u64 h = (4900 + 600000ull * xres / (5 * k)) * 10000;
    long long period = ((long long)int_sqrt((unsigned long)(h > 0xffffffffull ? 0xffffffffull : h)) -
                        7000) * 1000 / 600;
    long long duty = 30000 - 3 * period;
    if (duty <= 0)
        return 0;
    return (u32)(((u64)xres * duty / (100000 - duty) + 8) & ~15ull);
}

// A total of an absurd size wraps to a small one (zero among them): it is
// refused like any divisor of zero.
bool set_total(u32 &total, u32 active, u32 blank)
{
    total = active + blank;
    return total >= active && total;
}

// Each step fails (false) rather than divide by zero on absurd input.
bool from_hfreq(timings &t)
{
    if (!t.hfreq)
        return false;
    t.vblank = gtf_vblank(t.hfreq);
    if (!set_total(t.vtotal, t.vactive, t.vblank))
        return false;
    t.vfreq = t.hfreq / t.vtotal;
    t.hblank = gtf_hblank_by_hfreq(t.hfreq, t.hactive);
    if (!set_total(t.htotal, t.hactive, t.hblank))
        return false;
    t.dclk = (u32)((u64)t.htotal * t.hfreq);
    return true;
}

bool from_vfreq(timings &t)
{
    if (!t.vfreq || (u64)t.vfreq * 550 >= 1000000)
        return false;
    // For 480 lines at 60 Hz this is 481 * 60 * 1000 / 967 = 29844 Hz. t.vfreq keeps the requested
    // value.
    u64 hf = ((u64)t.vactive + 1) * t.vfreq * 1000 / ((1000000 - t.vfreq * 550) / 1000);
    if (!hf || hf > 0xffffffffull)
        return false;
    t.hfreq = (u32)hf;
    t.vblank = gtf_vblank(t.hfreq);
    t.hblank = gtf_hblank_by_hfreq(t.hfreq, t.hactive);
    if (!set_total(t.vtotal, t.vactive, t.vblank) || !set_total(t.htotal, t.hactive, t.hblank))
        return false;
    t.dclk = (u32)((u64)t.htotal * t.hfreq);
    return true;
}

// The horizontal blank has to come first: only with the line total does the clock give a line
// frequency, on which the vertical blank depends.
bool from_dclk(timings &t)
{
    t.hblank = gtf_hblank_by_dclk(t.dclk, t.hactive);
    if (!set_total(t.htotal, t.hactive, t.hblank))
        return false;
    t.hfreq = t.dclk / t.htotal;
    t.vblank = gtf_vblank(t.hfreq);
    if (!set_total(t.vtotal, t.vactive, t.vblank))
        return false;
    t.vfreq = t.hfreq / t.vtotal;
    return true;
}

} // namespace

// flags name the known quantity: a refresh or line frequency in Hz, a pixel period in picoseconds,
// or the most the limits allow. var is written only after the last check, so -EINVAL leaves it
// unchanged. FB_GTF_NOLIMITS skips the final comparison, not the limits FB_GTF_MAX starts from.
int fb_get_mode(int flags, u32 val, struct fb_var_screeninfo *var, struct fb_info *info)
{
    gtf_limits lim = monitor_limits(info);
    timings t = {};
    u32 interlace = 1, scan = 1;
    t.hactive = var->xres;
    t.vactive = var->yres;
    // The formula counts lines as scanned: half per interlaced field, twice as many with
    // doublescan. The same factors convert the results back at the end.
    if (var->vmode & FB_VMODE_INTERLACED) {
        t.vactive /= 2;
        interlace = 2;
    }
    if (var->vmode & FB_VMODE_DOUBLE) {
        if (t.vactive > 0x7fffffff)
            return -EINVAL;
        t.vactive *= 2;
        scan = 2;
    }

    bool ok;
    switch (flags & ~FB_GTF_NOLIMITS) {
    case FB_GTF_MAX:
        // Starts from the highest line frequency and steps back where another limit is exceeded.
        // At 160 kHz 800 lines would refresh at 179 Hz; held to 125 Hz, the line frequency drops
        // to 107545 Hz.
        t.hfreq = lim.hfmax;
        ok = from_hfreq(t);
        if (ok && t.vfreq > lim.vfmax) {
            t.vfreq = lim.vfmax;
            ok = from_vfreq(t);
        }
        if (ok && t.dclk > lim.dclkmax) {
            t.dclk = lim.dclkmax;
            ok = from_dclk(t);
        }
        break;
    case FB_GTF_VFREQ:
        t.vfreq = val;
        ok = from_vfreq(t);
        break;
    case FB_GTF_HFREQ:
        t.hfreq = val;
        ok = from_hfreq(t);
        break;
    case FB_GTF_DCLK:
        // A period below 233 ps is a clock past what 32 bits hold.
        if (!val || (u64)(1000000000 / val) * 1000 > 0xffffffffull)
            return -EINVAL;
        t.dclk = (1000000000 / val) * 1000;
        ok = from_dclk(t);
        break;
    default:
        return -EINVAL;
    }
    // Below 1000 Hz the divisor t.dclk / 1000 further down would be 0.
    if (!ok || t.dclk < 1000)
        return -EINVAL;
    if (!(flags & FB_GTF_NOLIMITS)) {
        if (t.vfreq < lim.vfmin || t.vfreq > lim.vfmax || t.hfreq < lim.hfmin ||
            t.hfreq > lim.hfmax || t.dclk < lim.dclkmin || t.dclk > lim.dclkmax)
            return -EINVAL;
    }
    var->pixclock = 1000000000 / (t.dclk / 1000);
    // The sync pulse takes 8 % of the line and ends in the middle of the blank. For a blank of 159
    // in 799 pixels: sync 63, right margin 79 - 63 = 16, left margin 80.
    var->hsync_len = (u32)((u64)t.htotal * 8 / 100);
    u32 half = t.hblank / 2;
    var->right_margin = half > var->hsync_len ? half - var->hsync_len : 0;
    var->left_margin = t.hblank - var->right_margin - var->hsync_len;
    // Counted in lines of var->yres: sync and lower margin are 3 and 1, when interlaced 6 and 2,
    // and with doublescan alone 1 and 0.
    var->vsync_len = 3 * interlace / scan;
    var->lower_margin = interlace / scan;
    u32 vb = t.vblank * interlace / scan;
    var->upper_margin = vb > var->vsync_len + var->lower_margin
                            ? vb - var->vsync_len - var->lower_margin : 0;
    return 0;
}
EXPORT_SYMBOL(fb_get_mode);

int fb_validate_mode(const struct fb_var_screeninfo *var, struct fb_info *info)
{
    gtf_limits lim = monitor_limits(info);
    if (!var->pixclock)
        return -EINVAL;
    // The caller's values: sums and products as wide as they may grow, so
    // that none wraps into the limits.
    u64 clock = (u64)(1000000000 / var->pixclock) * 1000;
    u64 htotal = (u64)var->xres + var->left_margin + var->right_margin + var->hsync_len;
    u64 vtotal = (u64)var->yres + var->upper_margin + var->lower_margin + var->vsync_len;
    if (var->vmode & FB_VMODE_INTERLACED)
        vtotal /= 2;
    if (var->vmode & FB_VMODE_DOUBLE)
        vtotal *= 2;
    // Halving turns a one-line interlaced total into 0, so this test must follow the adjustments.
    if (!htotal || !vtotal)
        return -EINVAL;
    // Because of the rounding, a limit of 160 kHz still admits 160.4 kHz.
    u64 hfreq = (clock / htotal + 500) / 1000 * 1000;
    u64 vfreq = hfreq / vtotal;
    if (vfreq < lim.vfmin || vfreq > lim.vfmax || hfreq < lim.hfmin || hfreq > lim.hfmax ||
        clock < lim.dclkmin || clock > lim.dclkmax)
        return -EINVAL;
    return 0;
}
EXPORT_SYMBOL(fb_validate_mode);

// Null is accepted, as kfree ignores it.
void fb_destroy_modedb(struct fb_videomode *modedb)
{
    kfree(modedb);
}
EXPORT_SYMBOL(fb_destroy_modedb);
