// The console selection: a character, word or line range of the shown
// screen, highlighted in place and copied into the selection buffer (8-bit
// or UTF-8), and its paste into a terminal's input.
#include <tovra/selection.h>
#include <tovra/consolemap.h>
#include <tovra/kbd_kern.h>
#include <tovra/vt_kern.h>
#include <tovra/console.h>
#include <tovra/errno.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/tty.h>
#include <tovra/tty_ldisc.h>
#include <tovra/tty_port.h>
#include <tovra/uaccess.h>
#include <tovra/wait.h>

namespace {

// Guarded by the console lock.
struct vc_data *sel_cons;
int sel_start = -1;     // byte offsets of the first and last selected cell
int sel_end;
} // namespace

extern "C" {

bool use_unicode;

} // extern "C"

namespace {

// The text; replaced under sel_lock (inside the console lock). A paste
// copies it under sel_lock and pastes the copy, so a new selection never
// frees what a paste reads, and no paste holds a lock the echo path needs.
DEFINE_MUTEX(sel_lock);
char *sel_buffer;
int sel_buffer_lth;

} // namespace

extern "C" {

// Which characters belong to words: digits, letters, underscore and the
// Latin-1 letters; every code above 255 counts as one too.
u32 inwordLut[8] = {
    0x00000000, 0x03ff0000, 0x87fffffe, 0x07fffffe,
    0x00000000, 0x00000000, 0xff7fffff, 0xff7fffff,
};

} // extern "C"

namespace {

bool inword(u16 c)
{
    return c > 0xff || ((inwordLut[c >> 5] >> (c & 0x1f)) & 1);
}

bool is_space(u16 c) { return c == ' '; }

u16 sel_pos(int n)
{
    return inverse_translate(sel_cons, screen_glyph(sel_cons, n), use_unicode);
}

void highlight(int s, int e)
{
    invert_screen(sel_cons, s, e - s + 2, 1);
}

void highlight_pointer(int where)
{
    if (sel_cons)
        complement_pos(sel_cons, where);
}

bool atedge(int p, int size_row)
{
    return !(p % size_row) || !((p + 2) % size_row);
}

int store_utf8(u16 c, char *p)
{
    if (c < 0x80) {
        p[0] = (char)c;
        return 1;
    }
    if (c < 0x800) {
        p[0] = (char)(0xc0 | (c >> 6));
        p[1] = (char)(0x80 | (c & 0x3f));
        return 2;
    }
    p[0] = (char)(0xe0 | (c >> 12));
    p[1] = (char)(0x80 | ((c >> 6) & 0x3f));
    p[2] = (char)(0x80 | (c & 0x3f));
    return 3;
}

} // namespace

extern "C" {

void clear_selection(void)
{
    highlight_pointer(-1);
    if (sel_start != -1) {
        highlight(sel_start, sel_end);
        sel_start = -1;
    }
}

bool vc_is_sel(struct vc_data *vc)
{
    return vc == sel_cons;
}

int sel_loadlut(user_ptr<const void> p)
{
    u32 tmp[8];
    if (copy_from_user(tmp, p, sizeof(tmp)))
        return -EFAULT;
    // A word selection reads the table under the console lock.
    console_lock();
    memcpy(inwordLut, tmp, sizeof(tmp));
    console_unlock();
    return 0;
}

int mouse_reporting(void)
{
    struct vc_data *vc = vc_cons[fg_console].d;
    return vc ? vc->vc_report_mouse : 0;
}

int set_selection_kernel(const struct tiocl_selection *v, struct tty_struct *tty)
{
    struct vc_data *vc = vc_cons[fg_console].d;
    if (!vc)
        return -ENXIO;
    poke_blanked_console();

    // Off-screen coordinates (and 0, which wraps) end at the last cell.
    unsigned int xs = v->xs - 1u, ys = v->ys - 1u, xe = v->xe - 1u, ye = v->ye - 1u;
    unsigned int maxx = vc->vc_cols - 1, maxy = vc->vc_rows - 1;
    xs = xs < maxx ? xs : maxx;
    xe = xe < maxx ? xe : maxx;
    ys = ys < maxy ? ys : maxy;
    ye = ye < maxy ? ye : maxy;
    int size_row = (int)vc->vc_size_row;
    int ps = (int)(ys * vc->vc_size_row + (xs << 1));
    int pe = (int)(ye * vc->vc_size_row + (xe << 1));
    int mode = v->sel_mode;

    if (mode == TIOCL_SELCLEAR) {
        clear_selection();
        return 0;
    }
    if ((mode & TIOCL_SELMOUSEREPORT) && mouse_reporting()) {
        mouse_report(tty, mode & TIOCL_SELBUTTONMASK, (int)xs, (int)ys);
        return 0;
    }
    if (ps > pe) {
        int tmp = ps;
        ps = pe;
        pe = tmp;
    }
    if (sel_cons != vc) {
        clear_selection();
        sel_cons = vc;
    }
    use_unicode = vt_do_kdgkbmode(fg_console) == K_UNICODE;

    int new_sel_start, new_sel_end;
    switch (mode) {
    case TIOCL_SELCHAR:
        new_sel_start = ps;
        new_sel_end = pe;
        break;
    case TIOCL_SELWORD: {
        bool spc = is_space(sel_pos(ps));
        for (new_sel_start = ps;; ps -= 2) {
            u16 c = sel_pos(ps);
            if ((spc && !is_space(c)) || (!spc && !inword(c)))
                break;
            new_sel_start = ps;
            if (!(ps % size_row))
                break;
        }
        spc = is_space(sel_pos(pe));
        for (new_sel_end = pe;; pe += 2) {
            u16 c = sel_pos(pe);
            if ((spc && !is_space(c)) || (!spc && !inword(c)))
                break;
            new_sel_end = pe;
            if (!((pe + 2) % size_row))
                break;
        }
        break;
    }
    case TIOCL_SELLINE:
        new_sel_start = ps - ps % size_row;
        new_sel_end = pe + size_row - pe % size_row - 2;
        break;
    case TIOCL_SELPOINTER:
        highlight_pointer(pe);
        return 0;
    default:
        return -EINVAL;
    }

    highlight_pointer(-1);
    // A selection ending in blanks up to the row's end takes the whole row.
    if (new_sel_end > new_sel_start && !atedge(new_sel_end, size_row) &&
        is_space(sel_pos(new_sel_end))) {
        for (pe = new_sel_end + 2;; pe += 2)
            if (!is_space(sel_pos(pe)) || atedge(pe, size_row))
                break;
        if (is_space(sel_pos(pe)))
            new_sel_end = pe;
    }

    if (sel_start == -1) {
        highlight(new_sel_start, new_sel_end);
    } else if (new_sel_start == sel_start) {
        if (new_sel_end == sel_end)
            return 0;
        if (new_sel_end > sel_end)
            highlight(sel_end + 2, new_sel_end);
        else
            highlight(new_sel_end + 2, sel_end);
    } else if (new_sel_end == sel_end) {
        if (new_sel_start < sel_start)
            highlight(new_sel_start, sel_start - 2);
        else
            highlight(sel_start, new_sel_start - 2);
    } else {
        clear_selection();
        highlight(new_sel_start, new_sel_end);
    }
    sel_start = new_sel_start;
    sel_end = new_sel_end;

    int multiplier = use_unicode ? 3 : 1;
    auto *bp = (char *)kmalloc(((sel_end - sel_start) / 2 + 1) * multiplier, GFP_KERNEL);
    if (!bp) {
        pr_warn("selection: kmalloc() failed\n");
        clear_selection();
        return -ENOMEM;
    }
    char *text = bp, *obp = bp;
    for (int i = sel_start; i <= sel_end; i += 2) {
        u16 c = sel_pos(i);
        if (use_unicode)
            bp += store_utf8(c, bp);
        else
            *bp++ = (char)c;
        if (!is_space(c))
            obp = bp;
        if (!((i + 2) % size_row)) {
            // Trailing blanks of a row become one CR.
            if (obp != bp) {
                bp = obp;
                *bp++ = '\r';
            }
            obp = bp;
        }
    }
    char *old;
    {
        mutex_guard g(&sel_lock);
        old = sel_buffer;
        sel_buffer = text;
        sel_buffer_lth = (int)(bp - text);
    }
    kfree(old);
    return 0;
}

int set_selection(user_ptr<const struct tiocl_selection> sel, struct tty_struct *tty)
{
    struct tiocl_selection v;
    if (copy_from_user(&v, sel, sizeof(v)))
        return -EFAULT;
    return set_selection_kernel(&v, tty);
}

int paste_selection(struct tty_struct *tty)
{
    auto *vc = (struct vc_data *)tty->driver_data;
    if (!vc)
        return -EIO;
    console_lock();
    poke_blanked_console();
    console_unlock();

    char *text = nullptr;
    int len;
    {
        mutex_guard g(&sel_lock);
        len = sel_buffer_lth;
        if (len) {
            text = (char *)kmalloc(len, GFP_KERNEL);
            if (!text)
                return -ENOMEM;
            memcpy(text, sel_buffer, len);
        }
    }
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld) {
        kfree(text);
        return -EIO;
    }
    tty_buffer_lock_exclusive(&vc->port);

    int ret = 0, pasted = 0;
    DECLARE_WAITQUEUE(wait, current);
    add_wait_queue(&vc->paste_wait, &wait);
    while (pasted < len) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending_flag(current)) {
            ret = -EINTR;
            break;
        }
        if (test_bit(TTY_THROTTLED, &tty->flags)) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        int count = len - pasted;
        if (ld->ops->receive_buf2) {
            count = ld->ops->receive_buf2(tty, (const unsigned char *)text + pasted, nullptr, count);
        } else if (ld->ops->receive_buf) {
            int room = (int)tty->receive_room;
            count = count < room ? count : room;
            if (count)
                ld->ops->receive_buf(tty, (const unsigned char *)text + pasted, nullptr, count);
        } else {
            break;
        }
        // A full discipline that did not throttle: wait a tick, never spin.
        if (count <= 0)
            schedule_timeout_interruptible(1);
        else
            pasted += count;
    }
    remove_wait_queue(&vc->paste_wait, &wait);
    __set_current_state(TASK_RUNNING);
    tty_buffer_unlock_exclusive(&vc->port);
    tty_ldisc_deref(ld);
    kfree(text);
    return ret;
}

} // extern "C"
