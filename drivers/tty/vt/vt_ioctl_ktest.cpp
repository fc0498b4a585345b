// In-kernel tests of the console ioctls through a real terminal: bad
// indexes, sizes and console numbers, font set and get with derived
// heights, modes and tones, and freeing a console whose record a closing
// terminal still holds.
#include "vt_ktest_fixture.h"
#include <tovra/consolemap.h>
#include <tovra/keyboard.h>
#include <tovra/tty_port.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/vt.h>

using namespace vt_ktest;

namespace {

struct tty2 {
    ktest_fs::mounted_fs devfs{ DEVDIR, "devtmpfs" };
    node t{ "tty2" };
    bool ok() const { return !devfs.err && t.f; }
};

} // namespace

KTEST(vt_ioctl, bad_indexes_sizes_and_console_numbers_are_refused)
{
    tty2 c;
    KASSERT(c.ok(), "tty2: %ld", c.t.err);
    KASSERT(c.t.ioctl(KDSKBMODE, K_XLATE) == 0);
    struct Case {
        unsigned int cmd;
        unsigned long arg;
        long rc;
    };
    const Case cases[] = {
        { VT_ACTIVATE, 0, -ENXIO }, { VT_ACTIVATE, 64, -ENXIO }, { VT_ACTIVATE, ~0ul, -ENXIO },
        { VT_WAITACTIVE, 0, -ENXIO }, { VT_WAITACTIVE, 64, -ENXIO },
        { VT_DISALLOCATE, 64, -ENXIO }, { VT_DISALLOCATE, 1, 0 },
        { KDSETMODE, 4, -EINVAL }, { KDSETMODE, 0x100, -EINVAL },
        { KDSKBMODE, 5, -EINVAL }, { KDSKBMETA, 2, -EINVAL },
        { KDSKBLED, 0x08, -EINVAL }, { KDSKBLED, 0x80, -EINVAL },
        { KDADDIO, 0x3b3, -EINVAL }, { KDADDIO, 0x3e0, -EINVAL }, { KDDELIO, 0x80, -EINVAL },
        { KDMAPDISP, 0, -EINVAL }, { KDUNMAPDISP, 0, -EINVAL },
        { PIO_FONTRESET, 0, -ENOSYS }, { KDSIGACCEPT, 9, -EINVAL }, { KDSIGACCEPT, 65, -EINVAL },
        { KDSIGACCEPT, 0, -EINVAL },
        { 0x4bff, 0, -ENOTTY },                   // no one's command
    };
    for (const Case &k : cases)
        KEXPECT_EQ(c.t.ioctl(k.cmd, k.arg), k.rc, "cmd %#x arg %#lx", k.cmd, k.arg);
    KEXPECT(vc_cons_allocated(0), "console 1 is kept");

    // Records the kernel must not trust.
    struct kbentry bad_entries[] = {
        { 0, 1, (u16)K(KT_SPEC, 200) }, { 0, 1, (u16)K(KT_CUR, 4) }, { 5, 1, (u16)K(KT_LOCK, 9) },
        { 0, 1, (u16)U(0x263a) },       // Unicode outside Unicode mode
    };
    for (auto &e : bad_entries)
        KEXPECT_EQ(c.t.ioctl(KDSKBENT, &e), -EINVAL, "table %u value %#x", e.kb_table, e.kb_value);
    KEXPECT_EQ(c.t.ioctl(KDSKBENT, (unsigned long)0x1000), -EFAULT);
    KEXPECT_EQ(c.t.ioctl(KDGKBSENT, (unsigned long)0x1000), -EFAULT);
    static struct kbdiacrsuc acc;
    acc.kb_cnt = 256;
    KEXPECT_EQ(c.t.ioctl(KDSKBDIACRUC, &acc), -EINVAL);
    acc.kb_cnt = 0xffffffffu;
    KEXPECT_EQ(c.t.ioctl(KDSKBDIACRUC, &acc), -EINVAL);
    KEXPECT_EQ(accent_table_size, 68u);
    // A function string longer than the record ends at the record.
    static struct kbsentry s;
    s.kb_func = 27;
    memset(s.kb_string, 'q', sizeof(s.kb_string));
    KEXPECT_EQ(c.t.ioctl(KDSKBSENT, &s), 0);
    memset(&s, 0, sizeof(s));
    s.kb_func = 27;
    KEXPECT_EQ(c.t.ioctl(KDGKBSENT, &s), 0);
    KEXPECT_EQ(strlen((const char *)s.kb_string), 511u);
    s.kb_string[0] = 0;
    KEXPECT_EQ(c.t.ioctl(KDSKBSENT, &s), 0);

    struct vt_consize vc = { 24, 0, 400, 16, 0, 0 };
    KEXPECT_EQ(c.t.ioctl(VT_RESIZEX, &vc), -EINVAL, "400 / 16 is 25 rows");
    vc = { 0, 0, 400, 33, 0, 0 };
    KEXPECT_EQ(c.t.ioctl(VT_RESIZEX, &vc), -EINVAL, "font height 33");
    struct vt_setactivate sa = { 0, { VT_AUTO, 0, 0, 0, 0 } };
    KEXPECT_EQ(c.t.ioctl(VT_SETACTIVATE, &sa), -ENXIO);
    sa.console = 64;
    KEXPECT_EQ(c.t.ioctl(VT_SETACTIVATE, &sa), -ENXIO);
    struct vt_mode m = { 2, 0, 0, 0, 0 };
    KEXPECT_EQ(c.t.ioctl(VT_SETMODE, &m), -EINVAL);

    // The multiplexer: its sub-commands and the ones that do not exist.
    char sub[16] = { 12 };
    KEXPECT_EQ(c.t.ioctl(TIOCTOVRA, sub), fg_console);
    const char bad_subs[] = { 0, 1, 8, 9, 16, 18, 100 };
    for (char b : bad_subs) {
        sub[0] = b;
        KEXPECT_EQ(c.t.ioctl(TIOCTOVRA, sub), -EINVAL, "sub-command %d", b);
    }
    KEXPECT_EQ(c.t.ioctl(TIOCTOVRA, (unsigned long)0x1000), -EFAULT);
}

KTEST(vt_ioctl, modes_state_and_tones)
{
    tty2 c;
    KASSERT(c.ok());
    int mode = -1;
    KEXPECT_EQ(c.t.ioctl(KDSETMODE, 3), 0);
    KEXPECT_EQ(c.t.ioctl(KDGETMODE, &mode), 0);
    KEXPECT_EQ(mode, KD_TEXT, "mode 3 is text");
    unsigned char type = 0;
    KEXPECT_EQ(c.t.ioctl(KDGKBTYPE, &type), 0);
    KEXPECT_EQ(type, KB_101);
    KEXPECT_EQ(c.t.ioctl(KDMKTONE, 0x00640190ul), 0);
    KEXPECT_EQ(c.t.ioctl(KDMKTONE, 0x00030190ul), 0);
    KEXPECT_EQ(c.t.ioctl(KIOCSOUND, 0ul), 0);
    // Console 2 (tty2) is open: bit 2; nothing above console 15 is told.
    struct vt_stat st = {};
    KEXPECT_EQ(c.t.ioctl(VT_GETSTATE, &st), 0);
    KEXPECT_EQ(st.v_active, (unsigned)fg_console + 1);
    KEXPECT(st.v_state & (1 << 2), "state %#x", st.v_state);
    KEXPECT(st.v_state & 1);
    int first = 0;
    KEXPECT_EQ(c.t.ioctl(VT_OPENQRY, &first), 0);
    KEXPECT(first >= 1 && first != 2, "first free %d", first);
    int kbmode = -1;
    KEXPECT_EQ(c.t.ioctl(KDGKBMODE, &kbmode), 0);
    KEXPECT(kbmode == K_XLATE || kbmode == K_UNICODE, "%d", kbmode);
}

// Clearing a shared map needs a new one: when none can be made the command
// says so and the console keeps its map. (The screen driver's consoles may
// share one map slot: the case only pretends the map is shared.)
KTEST(vt_ioctl, unimap_clear_reports_a_failure)
{
    tty2 c;
    KASSERT(c.ok());
    struct vc_data *vc = vc_cons[1].d;
    console_lock();
    auto *map = (struct uni_pagedir *)*vc->vc_uni_pagedir_loc;
    if (map)
        map->refcount++;
    console_unlock();
    struct unimapinit ui = {};
    WRITE_ONCE(consolemap_detail::new_map_fails_for, current);
    KEXPECT_EQ(c.t.ioctl(PIO_UNIMAPCLR, &ui), -ENOMEM);
    WRITE_ONCE(consolemap_detail::new_map_fails_for, nullptr);
    console_lock();
    KEXPECT_EQ((struct uni_pagedir *)*vc->vc_uni_pagedir_loc, map, "kept");
    if (map)
        map->refcount--;
    console_unlock();
}

KTEST(vt_ioctl, fonts_set_get_and_refuse_bad_shapes)
{
    tty2 c;
    KASSERT(c.ok());
    static unsigned char saved[8192], font[8192];
    KASSERT(c.t.ioctl(GIO_FONT, saved) == 0, "the VGA font reads");
    struct console_font_op op = { KD_FONT_OP_GET, 0, 32, 32, 512, nullptr };
    KEXPECT_EQ(c.t.ioctl(KDFONTOP, &op), 0);
    KEXPECT_EQ(op.width, 8u);
    KEXPECT_EQ(op.charcount, 256u);
    unsigned int height = op.height;
    KEXPECT(height >= 8 && height <= 32, "height %u", height);

    struct Case {
        struct console_font_op op;
        long rc;
    };
    const Case cases[] = {
        { { KD_FONT_OP_SET, 0, 8, 16, 513, font }, -EINVAL },
        { { KD_FONT_OP_SET, 0, 0, 16, 256, font }, -EINVAL },
        { { KD_FONT_OP_SET, 0, 33, 16, 256, font }, -EINVAL },
        { { KD_FONT_OP_SET, 0, 8, 33, 256, font }, -EINVAL },
        { { KD_FONT_OP_SET, 0, 8, 0, 256, font }, -EINVAL },       // derived only for old style
        { { KD_FONT_OP_SET, 0, 8, 16, 256, nullptr }, -EINVAL },
        { { KD_FONT_OP_SET, 0, 8, 16, 256, (unsigned char *)0x1000 }, -EFAULT },
        { { KD_FONT_OP_GET, 0, 8, 32, 128, font }, -ENOSPC },      // 256 glyphs do not fit
        { { KD_FONT_OP_GET, 0, 4, 32, 256, font }, -ENOSPC },      // nor 8 pixels in 4
        { { KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 8, 4, 256, font }, -ENOSPC },
        { { KD_FONT_OP_COPY, 0, 0, 63, 0, nullptr }, -ENOTTY },
        { { KD_FONT_OP_COPY, 0, 0, 40, 0, nullptr }, -ENOTTY },   // not allocated
        { { KD_FONT_OP_COPY, 0, 0, 1, 0, nullptr }, 0 },          // itself
        { { 7, 0, 0, 0, 0, nullptr }, -ENOSYS },
    };
    for (const Case &k : cases) {
        struct console_font_op o = k.op;
        KEXPECT_EQ(c.t.ioctl(KDFONTOP, &o), k.rc, "op %u %ux%u x%u", o.op, k.op.width, k.op.height,
                   k.op.charcount);
    }
    struct consolefontdesc d = { 128, 16, (char *)font };
    KEXPECT_EQ(c.t.ioctl(GIO_FONTX, &d), -ENOSPC);

    // An old-style font says its height by its last row in use.
    memset(font, 0, sizeof(font));
    for (int g = 0; g < 256; g++) {
        font[32 * g] = (unsigned char)g;
        font[32 * g + 14] = 0x81;
    }
    op = { KD_FONT_OP_SET, KD_FONT_FLAG_OLD, 8, 0, 256, font };
    KEXPECT_EQ(c.t.ioctl(KDFONTOP, &op), 0);
    KEXPECT_EQ(op.height, 15u, "last row in use is row 14");
    op = { KD_FONT_OP_GET, 0, 32, 32, 512, nullptr };
    KEXPECT_EQ(c.t.ioctl(KDFONTOP, &op), 0);
    KEXPECT_EQ(op.height, 15u, "the driver took it");
    // PIO_FONT keeps the screen's size; the glyphs change all the same.
    KEXPECT_EQ(c.t.ioctl(PIO_FONT, font), 0);
    static unsigned char back[8192];
    KEXPECT_EQ(c.t.ioctl(GIO_FONT, back), 0);
    KEXPECT_EQ(back[32 * 'A'], 'A');
    KEXPECT_EQ(back[32 * 'A' + 14], 0x81);
    memset(back, 0, sizeof(back));
    KEXPECT_EQ(c.t.ioctl(PIO_FONT, back), -EINVAL, "an empty font has no height");

    // The saved font back, with its own height.
    op = { KD_FONT_OP_SET, KD_FONT_FLAG_OLD, 8, height, 256, saved };
    KEXPECT_EQ(c.t.ioctl(KDFONTOP, &op), 0);
    op = { KD_FONT_OP_GET, 0, 32, 32, 512, nullptr };
    KEXPECT_EQ(c.t.ioctl(KDFONTOP, &op), 0);
    KEXPECT_EQ(op.height, height);
}

KTEST(vt_ioctl, disallocate_leaves_the_record_to_a_closing_terminal)
{
    tty2 c;
    KASSERT(c.ok());
    node t6("tty6");
    KASSERT(t6.f, "tty6: %ld", t6.err);
    struct vc_data *vc = vc_cons[5].d;
    KASSERT(vc);
    KEXPECT_EQ(c.t.ioctl(VT_DISALLOCATE, 6), -EBUSY, "open");
    // As a terminal that is closing: the console's terminal pointer is
    // gone, its reference to the record is not yet.
    tty_port_get(&vc->port);
    t6.close();
    KASSERT(sleep_until([&] { return !READ_ONCE(vc->port.tty); }, 10));
    KEXPECT_EQ(c.t.ioctl(VT_DISALLOCATE, 6), 0);
    KEXPECT(!vc_cons_allocated(5));
    // The record is still whole for its last holder.
    KEXPECT_EQ(vc->vc_num, 5u);
    // The terminal's own reference goes with its release work.
    KEXPECT(sleep_until([&] { return kref_read(&vc->port.kref) == 1; }, 10),
            "references %u", kref_read(&vc->port.kref));
    tty_port_put(&vc->port);
    KEXPECT_EQ(c.t.ioctl(VT_DISALLOCATE, 6), 0, "already free");
    // Allocated again by the next open.
    node again("tty6");
    KEXPECT(again.f && vc_cons_allocated(5));
}
