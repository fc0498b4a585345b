// The virtual consoles: allocation and freeing, the terminal driver "tty"
// (lines 4:1-63) and /dev/tty0, the kernel-message console, start-up and the
// palette ioctls.
#include "vt_internal.h"
#include <tovra/cdev.h>
#include <tovra/consolemap.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kbd_kern.h>
#include <tovra/moduleparam.h>
#include <tovra/pid.h>
#include <tovra/printk.h>
#include <tovra/selection.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/tty.h>
#include <tovra/tty_driver.h>
#include <tovra/tty_flip.h>
#include <tovra/uaccess.h>
#include <tovra/vt_buffer.h>
#include <tovra/vt_ioctl.h>

#undef MODULE_PARAM_PREFIX
// Keeps the table vc_cons of virtual consoles and connects it to the terminal layer and to printk.
// con_init runs first and builds console 0 by hand, then vty_init registers the terminal driver,
// whose con_install allocates further consoles on demand. Terminal output goes through
// do_con_write under the console lock, while kernel messages enter through vt_console_print with a
// try-lock of their own. A console record is reference counted through its tty_port, so it can
// outlive its slot in the table while a terminal still holds it.
#define MODULE_PARAM_PREFIX "vt."

// vc_init copies the three colour arrays into the palette of each console it sets up, and
// con_set_cmap overwrites the same arrays.
module_param_array(default_red, int, nullptr, 0644);
module_param_array(default_grn, int, nullptr, 0644);
module_param_array(default_blu, int, nullptr, 0644);
module_param_named(color, default_color, int, 0644);
module_param_named(italic, default_italic_color, int, 0644);
module_param_named(underline, default_underline_color, int, 0644);
module_param(default_utf8, int, 0644);
module_param(global_cursor_default, int, 0644);
module_param(cur_default, int, 0644);

extern "C" {
struct tty_driver *console_driver;
// One-based number of the console that takes kernel messages; 0 leaves them on the foreground one.
int kmsg_con;
}

namespace {

// The tty0 device, whose "active" file names the foreground console.
struct device *tty0dev;
struct cdev vc0_cdev;

// Runs when the last port reference is dropped. The port is embedded in the console record, so
// this frees the whole record, and nothing else may kfree it once the port is set up.
void vc_port_destruct(struct tty_port *port)
{
    kfree(vc_from_port(port));
}

const struct tty_port_operations vc_port_ops = {
    .destruct = vc_port_destruct,
};

} // namespace

extern "C" {

// Needs the screen buffer allocated and the row and column counts known, as visual_init leaves
// them.
static void vc_init(struct vc_data *vc, unsigned int rows, unsigned int cols, int do_clear)
{
    vc->vc_cols = cols;
    vc->vc_rows = rows;
    // Two bytes per cell: 80 columns make a row of 160 bytes, and 25 such rows a buffer of 4000.
    vc->vc_size_row = cols << 1;
    vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
    set_origin(vc);
    vc->vc_pos = vc->vc_origin;
    reset_vc(vc);
    // The palette holds 16 red, green, blue triples in a row, 48 bytes; colour 2 sits at bytes 6
    // to 8.
    for (int j = 0, k = 0; j < 16; j++) {
        vc->vc_palette[k++] = default_red[j];
        vc->vc_palette[k++] = default_grn[j];
        vc->vc_palette[k++] = default_blu[j];
    }
    vc->vc_def_color = default_color;
    vc->vc_ulcolor = default_underline_color;
    vc->vc_itcolor = default_italic_color;
    vc->vc_halfcolor = 0x08;
    init_waitqueue_head(&vc->paste_wait);
    reset_terminal(vc, do_clear);
}

} // extern "C"

namespace {

// Shared by vc_allocate and con_init. The port starts with one reference, which belongs to the
// table slot.
void vc_port_setup(struct vc_data *vc, unsigned int num)
{
    tty_port_init(&vc->port);
    vc->port.ops = &vc_port_ops;
    INIT_WORK(&vc_cons[num].SAK_work, vc_SAK);
}

// The printing lock of kernel messages: taken with try-lock only.
DEFINE_SPINLOCK(printing_lock);

} // namespace

extern "C" {

static void vt_console_print(struct console *co, const char *b, unsigned count)
{
    struct vc_data *vc = vc_cons[fg_console].d;
    // Stays zero until con_init has finished the first console, so earlier messages are not drawn
    // here.
    if (!printable)
        return;
    // Messages can come from any context, even from code that is already printing; spinning here
    // could deadlock, so the message is left off the screen instead.
    if (!spin_trylock(&printing_lock))
        return;
    if (kmsg_con && vc_cons_allocated(kmsg_con - 1))
        vc = vc_cons[kmsg_con - 1].d;
    // A console in graphics mode is left alone unless output is forced.
    if (!vc_cons_allocated(fg_console) ||
        (vc->vc_mode != KD_TEXT && !vt::forced_output(vc))) {
        spin_unlock(&printing_lock);
        return;
    }
    if (vc->vc_num == fg_console)
        hide_cursor(vc);
    // Characters are stored in the screen memory in either case; this decides only whether the
    // driver draws them too.
    const bool draw = vt::drawable(vc);
    u16 *start = vt::cell(vc->vc_pos);
    // start, myx and cnt describe a run of characters stored but not yet drawn. Each control
    // character or wrap draws the run and starts a new one at the new cursor.
    unsigned int cnt = 0, myx = vc->vc_x;
    auto flush = [&] {
        if (cnt && draw)
            vc->vc_sw->con_putcs(vc, start, cnt, vc->vc_y, myx);
        cnt = 0;
    };
    for (; count; count--, b++) {
        unsigned char c = *b;
        // A pending wrap is carried out here, just before the next character. An ordinary
        // character then falls through and is stored on the new line, while a line feed or
        // carriage return is used up.
        if (c == 10 || c == 13 || c == 8 || vc->vc_need_wrap) {
            flush();
            if (c == 8) {
                vt::bs(vc);
                start = vt::cell(vc->vc_pos);
                myx = vc->vc_x;
                continue;
            }
            // A carriage return alone goes back to column 0 of the same row; a line feed does both
            // steps, so messages need no CR of their own.
            if (c != 13)
                vt::lf(vc);
            vt::cr(vc);
            start = vt::cell(vc->vc_pos);
            myx = vc->vc_x;
            if (c == 10 || c == 13)
                continue;
        }
        // The attribute forms the high byte: attribute 0x07 with 'A' (0x41) stores 0x0741.
        scr_writew((vc->vc_attr << 8) + c, vt::cell(vc->vc_pos));
        vt::notify_write(vc, c);
        cnt++;
        // On 80 columns a run that began at column 70 reaches 70 + 10 = 80 with its tenth
        // character. The cursor stays on column 79, and the wrap waits for another character, so a
        // full last line does not scroll early.
        if (myx + cnt == vc->vc_cols) {
            vc->vc_need_wrap = 1;
        } else {
            vc->vc_pos += 2;
            vc->vc_x++;
        }
    }
    flush();
    set_cursor(vc);
    vt::notify_update(vc);
    spin_unlock(&printing_lock);
}

static struct tty_driver *vt_console_device(struct console *c, int *index)
{
    *index = c->index ? c->index - 1 : fg_console;
    return console_driver;
}

// CON_PRINTBUFFER makes registration replay the messages logged so far; index -1 leaves the choice
// of number to register_console.
struct console vt_console_driver = {
    .name = "tty",
    .write = vt_console_print,
    .device = vt_console_device,
    .unblank = unblank_screen,
    .flags = CON_PRINTBUFFER,
    .index = -1,
};

// ---- The terminal driver ----------------------------------------------------

static int con_install(struct tty_driver *driver, struct tty_struct *tty)
{
    unsigned int currcons = tty->index;
    console_lock();
    int ret = vc_allocate(currcons);
    if (ret) {
        console_unlock();
        return ret;
    }
    struct vc_data *vc = vc_cons[currcons].d;
    // The previous terminal has not gone through con_shutdown yet, so the open has to be started
    // again.
    if (vc->port.tty) {
        console_unlock();
        return -ERESTARTSYS;
    }
    ret = tty_port_install(&vc->port, driver, tty);
    if (ret) {
        console_unlock();
        return ret;
    }
    // The terminal keeps the record alive until its cleanup.
    kref_get(&vc->port.kref);
    tty->driver_data = vc;
    vc->port.tty = tty;
    // Filled in only when both sizes are zero, so a size already set on the terminal is kept.
    if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
        tty->winsize.ws_row = vc->vc_rows;
        tty->winsize.ws_col = vc->vc_cols;
    }
    // The line discipline's UTF-8 flag has to match the console's present mode, or erasing a
    // multi-byte character would go wrong.
    if (vc->vc_utf)
        tty->termios.c_iflag |= IUTF8;
    else
        tty->termios.c_iflag &= ~IUTF8;
    console_unlock();
    return 0;
}

static int con_open(struct tty_struct *, struct file *) { return 0; }
static void con_close(struct tty_struct *, struct file *) {}

// Frees the port for a new con_install. The record's reference is kept until con_cleanup, so
// driver_data stays valid in between.
static void con_shutdown(struct tty_struct *tty)
{
    struct vc_data *vc = (struct vc_data *)tty->driver_data;
    console_lock();
    vc->port.tty = nullptr;
    console_unlock();
}

} // extern "C"

namespace {

// Gives back the reference from con_install. If the console was deallocated in the meantime and no
// one else holds it, this frees the record.
void con_cleanup(struct tty_struct *tty)
{
    struct vc_data *vc = (struct vc_data *)tty->driver_data;
    tty->driver_data = nullptr;
    tty_port_put(&vc->port);
}

} // namespace

extern "C" {

static int con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    // Output from interrupt context is dropped but reported as written, so the caller does not try
    // again; the console lock may sleep.
    if (in_interrupt())
        return count;
    int retval = do_con_write(tty, buf, count);
    if (!in_interrupt()) {
        console_lock();
        // do_con_write has released the lock, so driver_data is tested again under a new hold.
        if (tty->driver_data)
            set_cursor((struct vc_data *)tty->driver_data);
        console_unlock();
    }
    return retval;
}

// Leaves the cursor where it was drawn; con_flush_chars updates it once after a batch of
// characters.
static int con_put_char(struct tty_struct *tty, unsigned char ch)
{
    if (in_interrupt())
        return 0;
    return do_con_write(tty, &ch, 1);
}

static void con_flush_chars(struct tty_struct *tty)
{
    if (in_interrupt())
        return;
    console_lock();
    if (tty->driver_data)
        set_cursor((struct vc_data *)tty->driver_data);
    console_unlock();
}

static int con_write_room(struct tty_struct *tty)
{
    // Output is handled at once and not queued, so the room is a constant, or zero while the
    // terminal is stopped.
    return tty->stopped ? 0 : 32768;
}

static int con_chars_in_buffer(struct tty_struct *) { return 0; }
static void con_throttle(struct tty_struct *) {}

// Lets sleepers on paste_wait, the queue vc_init sets up, go on once the line takes input again.
static void con_unthrottle(struct tty_struct *tty)
{
    struct vc_data *vc = (struct vc_data *)tty->driver_data;
    wake_up_interruptible(&vc->paste_wait);
}

static void con_stop(struct tty_struct *tty)
{
    if (vc_cons_allocated(tty->index))
        vt_kbd_con_stop(tty->index);
}

static void con_start(struct tty_struct *tty)
{
    if (vc_cons_allocated(tty->index))
        vt_kbd_con_start(tty->index);
}

extern const struct tty_operations con_ops = {
    .install = con_install,
    .open = con_open,
    .close = con_close,
    .shutdown = con_shutdown,
    .cleanup = con_cleanup,
    .write = con_write,
    .put_char = con_put_char,
    .flush_chars = con_flush_chars,
    .write_room = con_write_room,
    .chars_in_buffer = con_chars_in_buffer,
    .ioctl = vt_ioctl,
    .throttle = con_throttle,
    .unthrottle = con_unthrottle,
    .stop = con_stop,
    .start = con_start,
    .resize = vt_resize,
};

} // extern "C"

namespace {

ssize_t show_tty_active(struct device *, struct device_attribute *, char *buf)
{
    // Counts from one for the reader: fg_console 0 shows as "tty1".
    return sprintf(buf, "tty%d\n", fg_console + 1);
}
DEVICE_ATTR(active, 0444, show_tty_active, nullptr);

} // namespace

namespace vt {

extern "C" {

// Binds a console to its display driver, both for a new record and on a later rebind. The console
// holds one reference on the driver's module, so the old one is dropped before the new one is
// taken.
void visual_init(struct vc_data *vc, int num, int init)
{
    if (vc->vc_sw)
        module_put(vc->vc_sw->owner);
    // A driver bound to this console number wins over the system default.
    vc->vc_sw = con_driver_map[num] ? con_driver_map[num] : conswitchp;
    __module_get(vc->vc_sw->owner);
    vc->vc_num = num;
    vc->vc_display_fg = &master_display_fg;
    // A console bound again lets go of the map it held, rather than losing
    // the pointer to it.
    if (vc->vc_uni_pagedir_loc == &vc->vc_uni_pagedir)
        con_free_unimap(vc);
    vc->vc_uni_pagedir_loc = &vc->vc_uni_pagedir;
    vc->vc_uni_pagedir = 0;
    vc->vc_hi_font_mask = 0;
    vc->vc_complement_mask = 0;
    vc->vc_can_do_color = 0;
    vc->vc_panic_force_write = false;
    // A new record has no size until the driver's con_init sets its rows and columns, so the
    // buffer sizes are worked out after this call.
    vc->vc_sw->con_init(vc, init);
    // A mask the driver has set itself is kept; zero means it chose none.
    if (!vc->vc_complement_mask)
        vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
    vc->vc_s_complement_mask = vc->vc_complement_mask;
    vc->vc_size_row = vc->vc_cols << 1;
    vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
}

} // extern "C"

void switch_notify_active()
{
    // The device is null before vty_init has made it and also if making it failed.
    if (tty0dev)
        sysfs_notify(&tty0dev->kobj, nullptr, "active");
}

void switch_done(struct vc_data *vc)
{
    // Packs three lock states into bits 0 to 2: scroll lock off with num lock and caps lock on
    // gives 0 | 2 | 4 = 6.
    vt_set_led_state(vc->vc_num, vt_get_leds(vc->vc_num, VC_SCROLLOCK) |
                                     (vt_get_leds(vc->vc_num, VC_NUMLOCK) << 1) |
                                     (vt_get_leds(vc->vc_num, VC_CAPSLOCK) << 2));
    compute_shiftstate();
    notify_update(vc);
}

} // namespace vt

extern "C" {

// Needs the console lock. Allocating an existing console succeeds and changes nothing, so
// con_install can call it on every open.
int vc_allocate(unsigned int currcons)
{
    WARN_CONSOLE_UNLOCKED();
    if (currcons >= MAX_NR_CONSOLES)
        return -ENXIO;
    if (vc_cons[currcons].d)
        return 0;
    struct vc_data *vc = (struct vc_data *)kzalloc(sizeof(*vc), GFP_KERNEL);
    if (!vc)
        return -ENOMEM;
    vc_cons[currcons].d = vc;
    vc_port_setup(vc, currcons);
    vt::visual_init(vc, currcons, 1);
    // The driver's con_init may already have supplied a character map; the default fills in only
    // when there is none.
    if (!*vc->vc_uni_pagedir_loc)
        con_set_default_unimap(vc);
    vc->vc_screenbuf = (unsigned short *)kzalloc(vc->vc_screenbuf_size, GFP_KERNEL);
    // Undoes the steps so far. The port holds the only reference, so the final put also frees the
    // record, and the slot must be cleared before that.
    if (!vc->vc_screenbuf) {
        if (vc->vc_sw->con_deinit)
            vc->vc_sw->con_deinit(vc);
        module_put(vc->vc_sw->owner);
        con_free_unimap(vc);
        vc_cons[currcons].d = nullptr;
        tty_port_put(&vc->port);
        return -ENOMEM;
    }
    // -1 means that no one has set the parameter; the first allocation here settles it as 1.
    if (global_cursor_default == -1)
        global_cursor_default = 1;
    vc_init(vc, vc->vc_rows, vc->vc_cols, 1);
    vcs_make_sysfs(currcons);
    // Sent last, so listeners find a console that is fully set up.
    struct vt_notifier_param param = { .vc = vc, .c = 0 };
    atomic_notifier_call_chain(&vt_notifier_list, VT_ALLOCATE, &param);
    return 0;
}

// Empties the slot but does not free the record: it is returned with the slot's port reference for
// the caller to drop. An open terminal may still hold another one.
struct vc_data *vc_deallocate(unsigned int currcons)
{
    WARN_CONSOLE_UNLOCKED();
    if (!vc_cons_allocated(currcons))
        return nullptr;
    struct vc_data *vc = vc_cons[currcons].d;
    // Listeners are told first, while the record and its buffer are still whole.
    struct vt_notifier_param param = { .vc = vc, .c = 0 };
    atomic_notifier_call_chain(&vt_notifier_list, VT_DEALLOCATE, &param);
    vcs_remove_sysfs(currcons);
    vc->vc_sw->con_deinit(vc);
    // Its reference to a character map goes with it, or the map (a private
    // one, or the default map's count) would outlive every user.
    con_free_unimap(vc);
    put_pid(vc->vt_pid);
    vc->vt_pid = nullptr;
    // Comes after con_deinit, because that function may live in the module being released.
    module_put(vc->vc_sw->owner);
    kfree(vc->vc_screenbuf);
    vc->vc_screenbuf = nullptr;
    vc_cons[currcons].d = nullptr;
    return vc;
}

int vt_resize(struct tty_struct *tty, struct winsize *ws)
{
    console_lock();
    // The columns are passed before the rows, the reverse of their order in struct winsize.
    int ret = vc_do_resize(tty, (struct vc_data *)tty->driver_data, ws->ws_col, ws->ws_row);
    console_unlock();
    return ret;
}

int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    static bool warned;
    if (in_interrupt())
        return count;
    console_lock();
    struct vc_data *vc = (struct vc_data *)tty->driver_data;
    if (!vc) {
        printk(KERN_ERR "vt: argh, driver_data is NULL !\n");
        console_unlock();
        return 0;
    }
    // A terminal's reference can keep the record alive after vc_deallocate has emptied the slot or
    // another console has filled it. Writing then would use a freed screen buffer, so the slot
    // must still hold this very record.
    if (!vc_cons_allocated(vc->vc_num) || vc_cons[vc->vc_num].d != vc) {
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "con_write: tty %d not allocated\n", vc->vc_num + 1);
        }
        console_unlock();
        return 0;
    }
    int n = vt::con_write_locked(tty, vc, buf, count);
    // Lets a waiting task run between long writes, before the lock is released.
    console_conditional_schedule();
    console_unlock();
    // Runs without the lock; the terminal's reference keeps vc valid.
    vt::notify_update(vc);
    return n;
}

// Feeds the text into the terminal's input as if it had been typed. The flip at the end hands the
// whole answer over at once.
void respond_string(const char *p, struct tty_port *port)
{
    while (*p)
        tty_insert_flip_char(port, *p++, 0);
    tty_schedule_flip(port);
}

void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry)
{
    char buf[8];
    // Coordinates count from zero and go out with 33 added: button 0 at column 4, row 2 sends a
    // space, '%' and '#'. The six characters and the terminating zero fit in the buffer.
    snprintf(buf, sizeof(buf), "\033[M%c%c%c", (char)(' ' + butt), (char)('!' + mrx),
             (char)('!' + mry));
    respond_string(buf, tty->port);
}

// The copy comes first and outside the lock, so a bad address leaves all palettes as they were.
int con_set_cmap(unsigned char *arg)
{
    unsigned char colormap[3 * 16];
    if (copy_from_user(colormap, user_ptr<const unsigned char>((unsigned long)arg), sizeof(colormap)))
        return -EFAULT;
    console_lock();
    for (int i = 0, k = 0; i < 16; i++) {
        default_red[i] = colormap[k++];
        default_grn[i] = colormap[k++];
        default_blu[i] = colormap[k++];
    }
    // Reaches every allocated console, so one ioctl also replaces palettes that differed between
    // consoles.
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        struct vc_data *vc = vc_cons[i].d;
        if (!vc)
            continue;
        for (int j = 0, k = 0; j < 16; j++) {
            vc->vc_palette[k++] = default_red[j];
            vc->vc_palette[k++] = default_grn[j];
            vc->vc_palette[k++] = default_blu[j];
        }
        set_palette(vc);
    }
    console_unlock();
    return 0;
}

// Reports the default colours, not the palette of a particular console. They are gathered under
// the lock and copied out after it, as the copy may sleep.
int con_get_cmap(unsigned char *arg)
{
    unsigned char colormap[3 * 16];
    console_lock();
    for (int i = 0, k = 0; i < 16; i++) {
        colormap[k++] = default_red[i];
        colormap[k++] = default_grn[i];
        colormap[k++] = default_blu[i];
    }
    console_unlock();
    if (copy_to_user(user_ptr<unsigned char>((unsigned long)arg), colormap, sizeof(colormap)))
        return -EFAULT;
    return 0;
}

// The debugger's view: text mode, unblanked, on the console it entered on.
static int saved_fg_console, saved_last_console, saved_want_console, saved_vc_mode,
    saved_console_blanked;

// There is one set of saved values, so each enter needs its leave before the next enter.
int con_debug_enter(struct vc_data *vc)
{
    saved_fg_console = fg_console;
    saved_last_console = last_console;
    saved_want_console = want_console;
    saved_vc_mode = vc->vc_mode;
    saved_console_blanked = console_blanked;
    vc->vc_mode = KD_TEXT;
    console_blanked = 0;
    if (vc->vc_sw->con_debug_enter)
        return vc->vc_sw->con_debug_enter(vc);
    return 0;
}

int con_debug_leave(void)
{
    // Restored first, because fg_console picks the record that gets its mode back below.
    fg_console = saved_fg_console;
    last_console = saved_last_console;
    want_console = saved_want_console;
    console_blanked = saved_console_blanked;
    struct vc_data *vc = vc_cons[fg_console].d;
    if (!vc)
        return 0;
    vc->vc_mode = saved_vc_mode;
    if (vc->vc_sw->con_debug_leave)
        return vc->vc_sw->con_debug_leave(vc);
    return 0;
}

// Console init call: the default driver and console 0, before the terminals.
static int __init con_init(void)
{
    console_lock();
    const char *display_desc = conswitchp ? conswitchp->con_startup() : nullptr;
    // Without a working display driver no console is made and nothing is registered with printk;
    // printable stays zero.
    if (!display_desc) {
        fg_console = 0;
        console_unlock();
        return 0;
    }
    vt::register_system_driver(conswitchp, display_desc);
    vt::blank_timer_init();
    // Built by hand instead of through vc_allocate: this early in boot an allocation must not
    // sleep, and the device class does not exist yet. Failure is fatal.
    struct vc_data *vc = (struct vc_data *)kzalloc(sizeof(*vc), GFP_NOWAIT);
    if (!vc)
        panic("Couldn't allocate the first console\n");
    vc_cons[0].d = vc;
    vc_port_setup(vc, 0);
    vt::visual_init(vc, 0, 1);
    vc->vc_screenbuf = (unsigned short *)kzalloc(vc->vc_screenbuf_size, GFP_NOWAIT);
    if (!vc->vc_screenbuf)
        panic("Couldn't allocate the first console's screen\n");
    // A driver that can save its screen gets no clearing here, so text already on the display
    // survives for save_screen below.
    vc_init(vc, vc->vc_rows, vc->vc_cols, !vc->vc_sw->con_save_screen);
    master_display_fg = vc;
    fg_console = 0;
    set_origin(vc);
    save_screen(vc);
    gotoxy(vc, vc->vc_x, vc->vc_y);
    csi_J(vc, 0);
    redraw_screen(vc, 0);
    pr_info("Console: %s %s %dx%d\n", vc->vc_can_do_color ? "colour" : "mono", display_desc,
            vc->vc_cols, vc->vc_rows);
    // Must be set before register_console, which replays the log through vt_console_print; with
    // printable still zero those messages would not reach the screen. The console lock is released
    // first because registration takes it itself.
    printable = 1;
    console_unlock();
    register_console(&vt_console_driver);
    return 0;
}
// The pointer placed in this section makes the boot code call con_init among the console init
// calls; __used keeps it, as no code refers to it by name.
static initcall_t __con_initcall_vt __used __section(".con_initcall.init") = con_init;

int __init vty_init(const struct file_operations *console_fops)
{
    cdev_init(&vc0_cdev, console_fops);
    // Claims minor 0 alone for the foreground device; the terminal driver below begins at minor 1.
    if (cdev_add(&vc0_cdev, MKDEV(TTY_MAJOR, 0), 1) ||
        register_chrdev_region(MKDEV(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
        panic("Couldn't register /dev/tty0 driver\n");
    tty0dev = device_create(tty_class, nullptr, MKDEV(TTY_MAJOR, 0), nullptr, "tty0");
    // Turned into null because switch_notify_active tests for null only.
    if (IS_ERR(tty0dev))
        tty0dev = nullptr;
    else
        WARN_ON(device_create_file(tty0dev, &dev_attr_active) < 0);
    vcs_init();
    console_driver = alloc_tty_driver(MAX_NR_CONSOLES);
    if (!console_driver)
        panic("Couldn't allocate console driver\n");
    console_driver->name = "tty";
    console_driver->name_base = 1;
    console_driver->major = TTY_MAJOR;
    console_driver->minor_start = 1;
    console_driver->type = TTY_DRIVER_TYPE_CONSOLE;
    console_driver->init_termios = tty_std_termios;
    if (default_utf8)
        console_driver->init_termios.c_iflag |= IUTF8;
    console_driver->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
    // The operations and flags must be in place before registration, since a terminal can be
    // opened from then on.
    tty_set_operations(console_driver, &con_ops);
    if (tty_register_driver(console_driver))
        panic("Couldn't register console driver\n");
    kbd_init();
    console_map_init();
    return 0;
}

} // extern "C"
