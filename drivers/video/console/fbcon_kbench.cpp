// The frame-buffer console's write path on a 1024x768x32 screen in system
// memory: a screen full of text moved up one line at a time, and a 4 KiB
// text of 80-byte lines.
#include "fbcon.h"
#include "../fbdev/core/fb_ktest.h"
#include <tovra/kbench.h>
#include <tovra/tty.h>
#include <tovra/vt_kern.h>

namespace {

struct fb_info *bench_fb;

// Registered by the first call of a case, shown by the console until the
// case is measured.
bool bench_screen(struct tty_struct *tty)
{
    if (!bench_fb) {
        struct fb_info *info = fb_ktest::create(1024, 768, 32);
        if (!info)
            return false;
        info->var.red = { 16, 8, 0 };
        info->var.green = { 8, 8, 0 };
        info->var.blue = { 0, 8, 0 };
        // System memory reads fast: the console scrolls by copying.
        info->flags |= FBI_READS_FAST;
        if (register_framebuffer(info)) {
            fb_ktest::destroy(info);
            return false;
        }
        bench_fb = info;
    }
    tty->driver_data = vc_cons[fg_console].d;
    return tty->driver_data && vc_cons[fg_console].d->vc_sw == &fb_con;
}

// The console goes back to the text screen: a later row that switches
// consoles (suspend to idle) would redraw the whole frame buffer each time.
void release_screen()
{
    if (bench_fb && unregister_framebuffer(bench_fb) == 0)
        bench_fb = nullptr;
}

void put(struct tty_struct *tty, const char *s, int len)
{
    do_con_write(tty, reinterpret_cast<const unsigned char *>(s), len);
}

} // namespace

// One operation: a 128-column line written on the last row and the newline
// that moves the screen (128x48 cells of 8x16) up by one line.
KBENCH_THEN(fbcon_scroll_line_1024x768x32, release_screen)
{
    static struct tty_struct tty;
    static char line[130];
    if (!bench_screen(&tty))
        return;
    for (int i = 0; i < 128; i++)
        line[i] = static_cast<char>('!' + i % 94);
    line[128] = '\r';
    line[129] = '\n';
    put(&tty, "\033[?25l\033[48;1H", 13);
    for (unsigned long i = 0; i < n; i++) {
        // A different line each time, so that every row differs from the next.
        line[i % 128] ^= 1;
        put(&tty, line, sizeof(line));
    }
}

// One operation is one byte: n bytes go in 4 KiB writes of 80-byte lines.
KBENCH_THEN(fbcon_write_4k_per_byte, release_screen)
{
    static struct tty_struct tty;
    static char text[4096];
    if (!bench_screen(&tty))
        return;
    if (!text[0]) {
        for (unsigned int i = 0; i < sizeof(text); i++)
            text[i] = i % 80 == 78 ? '\r' : i % 80 == 79 ? '\n' : static_cast<char>('!' + i % 80 % 94);
    }
    for (unsigned long done = 0; done < n; done += sizeof(text)) {
        unsigned long len = n - done < sizeof(text) ? n - done : sizeof(text);
        put(&tty, text, static_cast<int>(len));
    }
}
