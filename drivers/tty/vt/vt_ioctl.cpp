// The virtual-console terminal's ioctls: display mode, sound, I/O ports,
// fonts, maps, keyboard settings, process-controlled switching, allocation
// and sizes, console events, and the console multiplexer.
#include <tovra/vt_ioctl.h>
#include <uapi/tovra/ioctls.h>
#include <tovra/consolemap.h>
#include <tovra/kbd_kern.h>
#include <tovra/keyboard.h>
#include <tovra/selection.h>
#include <tovra/vt_kern.h>
#include <tovra/capability.h>
#include <tovra/console.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/pid.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/tty.h>
#include <tovra/tty_ldisc.h>
#include <tovra/uaccess.h>
#include <x86/i8253.h>

extern "C" {
// The process that asked, by KDSIGACCEPT, to be signalled when a console is wanted. The lock
// guards `pid` and `sig` together; `pid` owns a reference, and null means nobody is registered.
struct vt_spawn_console vt_spawn_con = {
    .lock = __SPIN_LOCK_UNLOCKED(vt_spawn_con.lock),
    .pid = nullptr,
    .sig = 0,
};

void vt_spawn_con_signal(void)
{
    spin_guard g(&vt_spawn_con.lock);
    // A nonzero result of kill_pid means the signal could not be sent, for instance because the
    // process is gone; the registration and its reference are then dropped. After a success it
    // stays for the next time. Holding the lock throughout keeps KDSIGACCEPT from replacing the
    // pid between the kill and the put.
    if (vt_spawn_con.pid && kill_pid(vt_spawn_con.pid, vt_spawn_con.sig, 1)) {
        put_pid(vt_spawn_con.pid);
        vt_spawn_con.pid = nullptr;
    }
}
}

namespace {

// The VGA registers a console program may be given.
constexpr unsigned long GPFIRST = 0x3b4, GPLAST = 0x3df, GPNUM = GPLAST - GPFIRST + 1;
// Fits the largest font that con_font_set accepts: 32 pixels are 4 bytes a row, times 32 rows and
// 512 characters, makes exactly 65536.
constexpr unsigned int MAX_FONT_BYTES = 65536;

// Under the console lock: vc is still the record of its console. The
// font calls on the console in front copy from and to user memory before
// they take the lock, and a switch and VT_DISALLOCATE may free that console
// meanwhile; its port reference keeps the record, not the console.
bool vc_still_allocated(const struct vc_data *vc)
{
    return vc_cons[vc->vc_num].d == vc;
}

// The console in front with a reference to its port (tty_port_put after),
// or null.
struct vc_data *fg_console_get()
{
    // The lock covers both finding the console and taking the reference; otherwise the record
    // could be freed between the two.
    console_lock();
    struct vc_data *vc = vc_cons[fg_console].d;
    if (vc)
        tty_port_get(&vc->port);
    console_unlock();
    return vc;
}

// A font operation on the console in front.
int fg_console_font_op(struct console_font_op *op)
{
    // The reference is held across the whole operation, including its copies from and to user
    // memory, and is put back on failure as well.
    struct vc_data *vc = fg_console_get();
    if (!vc)
        return -ENXIO;
    int rc = con_font_op(vc, op);
    tty_port_put(&vc->port);
    return rc;
}

// Loads a font in two stages: the request is checked and copied into kernel memory without the
// lock, then the console is checked again under the lock and the driver called. `op->data` is a
// user address and is only read through copy_from_user.
int con_font_set(struct vc_data *vc, struct console_font_op *op)
{
    // An early refusal only: the mode can change before the lock is taken, so the test is made
    // again there.
    if (vc->vc_mode != KD_TEXT)
        return -EINVAL;
    if (!op->data)
        return -EINVAL;
    if (op->charcount > 512)
        return -EINVAL;
    if (op->width < 1 || op->width > 32 || op->height > 32)
        return -EINVAL;
    // Glyphs are passed with 32 rows each whatever their real height, and a row is rounded up to
    // whole bytes: 256 characters 8 wide take 8192 bytes, and 9 wide take 16384.
    unsigned int size = (op->width + 7) / 8 * 32 * op->charcount;
    if (size > MAX_FONT_BYTES)
        return -ENOSPC;
    auto *data = (unsigned char *)kmalloc(size ? size : 1, GFP_KERNEL);
    if (!data)
        return -ENOMEM;
    if (copy_from_user(data, user_ptr<const void>((unsigned long)op->data), size)) {
        kfree(data);
        return -EFAULT;
    }
    if (!op->height) {
        // Only an old-style font says its height by its last used row.
        int h = 0;
        if (op->flags & KD_FONT_FLAG_OLD) {
            // Searches from the bottom row up for one that some glyph uses. With one byte a row,
            // glyph i starts at 32 * i, so h = 16 looks at byte 32 * i + 15; if any glyph has a
            // pixel there and none below, the height is 16.
            for (h = 32; h > 0; h--) {
                bool used = false;
                for (unsigned int i = 0; i < op->charcount && !used; i++)
                    used = data[32 * i + h - 1] != 0;
                if (used)
                    break;
            }
        }
        // Reached with h = 0 by a font without a single pixel and by a caller who gave neither a
        // height nor the old-style flag.
        if (!h) {
            kfree(data);
            return -EINVAL;
        }
        // Stored in the request too, so KDFONTOP reports the height found back to its caller.
        op->height = h;
    }
    struct console_font font = { op->width, op->height, op->charcount, data };
    int rc;
    console_lock();
    if (!vc_still_allocated(vc))
        rc = -ENXIO;
    else if (vc->vc_mode != KD_TEXT)
        rc = -EINVAL;
    else if (vc->vc_sw->con_font_set)
        rc = vc->vc_sw->con_font_set(vc, &font, op->flags);
    else
        rc = -ENOSYS;
    console_unlock();
    kfree(data);
    return rc;
}

// On entry the fields of `op` are the caller's limits, on success they become the font's real
// measures. A null `op->data` asks for the measures alone: no buffer is allocated and nothing is
// copied out.
int con_font_get(struct vc_data *vc, struct console_font_op *op)
{
    struct console_font font = {};
    if (op->data) {
        // The font's size is known only once the driver has answered, so the buffer has the
        // maximum size from the start. It is allocated before the lock is taken.
        font.data = (unsigned char *)kmalloc(MAX_FONT_BYTES, GFP_KERNEL);
        if (!font.data)
            return -ENOMEM;
    }
    int rc;
    console_lock();
    if (!vc_still_allocated(vc))
        rc = -ENXIO;
    else if (vc->vc_mode != KD_TEXT)
        rc = -EINVAL;
    else if (vc->vc_sw->con_font_get)
        rc = vc->vc_sw->con_font_get(vc, &font);
    else
        rc = -ENOSYS;
    console_unlock();
    if (!rc) {
        // The font must fit what the caller said it has room for. The character count matters only
        // when data is wanted; the height and width limits hold for a measures-only request too.
        if (op->data && font.charcount > op->charcount)
            rc = -ENOSPC;
        else if (!(op->flags & KD_FONT_FLAG_OLD)) {
            if (font.width > op->width || font.height > op->height)
                rc = -ENOSPC;
        } else if (font.width != 8) {
            // An old-style caller lays out its buffer for glyphs one byte wide, so a font of
            // another width is refused instead of copied.
            rc = -EIO;
        } else if ((op->height && font.height > op->height) || font.height > 32) {
            rc = -ENOSPC;
        }
    }
    if (!rc) {
        op->height = font.height;
        op->width = font.width;
        op->charcount = font.charcount;
        // The same layout as in con_font_set, 32 rows a glyph. The size test stands before the
        // copy so that no more than the kernel buffer is read. All this happens after the unlock,
        // as a user copy may fault and sleep.
        unsigned int c = (font.width + 7) / 8 * 32 * font.charcount;
        if (op->data && (c > MAX_FONT_BYTES ||
                         copy_to_user(user_ptr<void>((unsigned long)op->data), font.data, c)))
            rc = -EFAULT;
    }
    kfree(font.data);
    return rc;
}

int con_font_default(struct vc_data *vc, struct console_font_op *op)
{
    char name[32];
    char *s = nullptr;
    if (op->data) {
        // At most 31 characters of the name; a shorter one ends at its NUL.
        unsigned int n = 0;
        // The name is fetched byte by byte because its length is unknown: reading a fixed 32 bytes
        // could fail on a short name that ends just before an unmapped page.
        for (; n < sizeof(name) - 1; n++) {
            char c;
            if (get_user(c, user_ptr<const char>((unsigned long)op->data + n)))
                return -EFAULT;
            name[n] = c;
            if (!c)
                break;
        }
        // Ends the name on both ways out of the loop: n is the place of the NUL, or 31 when none
        // was found. `s` stays null when the caller gave no name.
        name[n] = 0;
        s = name;
    }
    struct console_font font = {};
    int rc;
    console_lock();
    if (!vc_still_allocated(vc))
        rc = -ENXIO;
    else if (vc->vc_mode != KD_TEXT)
        rc = -EINVAL;
    else if (vc->vc_sw->con_font_default)
        rc = vc->vc_sw->con_font_default(vc, &font, s);
    else
        rc = -ENOSYS;
    console_unlock();
    if (!rc) {
        op->width = font.width;
        op->height = font.height;
    }
    return rc;
}

int con_font_copy(struct vc_data *vc, struct console_font_op *op)
{
    // For this operation `height` carries the number of the other console, counted from 0. Being
    // unsigned, one comparison is enough to keep it inside the table.
    unsigned int con = op->height;
    if (con >= MAX_NR_CONSOLES)
        return -ENOTTY;
    if (con == vc->vc_num)
        return 0;
    int rc;
    console_lock();
    if (!vc_still_allocated(vc))
        rc = -ENXIO;
    else if (vc->vc_mode != KD_TEXT)
        rc = -EINVAL;
    else if (!vc_cons_allocated(con))
        rc = -ENOTTY;
    else if (vc->vc_sw->con_font_copy)
        rc = vc->vc_sw->con_font_copy(vc, (int)con);
    else
        rc = -ENOSYS;
    console_unlock();
    return rc;
}

// An allocated console that no terminal has open counts as free, so VT_OPENQRY can offer it again.
bool vt_in_use(unsigned int i)
{
    struct vc_data *vc = vc_cons[i].d;
    return vc && vc->port.tty;
}

// Called with the console lock held, which keeps mode and pid matching. The caller becomes the
// process that controls the switching, and `frsig` is cleared whatever was passed in. Old and new
// pid may be the same: the running task's own reference keeps it alive between the put and the
// get.
void take_switch_mode(struct vc_data *vc, const struct vt_mode *mode)
{
    vc->vt_mode = *mode;
    vc->vt_mode.frsig = 0;
    put_pid(vc->vt_pid);
    vc->vt_pid = get_pid(task_pid(current));
}

int do_fontx_ioctl(unsigned int cmd, user_ptr<struct consolefontdesc> user_cfd, int perm)
{
    struct consolefontdesc cfdarg;
    if (copy_from_user(&cfdarg, user_cfd, sizeof(cfdarg)))
        return -EFAULT;
    struct console_font_op op = {};
    op.flags = KD_FONT_FLAG_OLD;
    op.width = 8;
    op.height = cfdarg.charheight;
    op.charcount = cfdarg.charcount;
    // Still a user address, only stored in a kernel pointer type; the font functions turn it back
    // into a user_ptr before use.
    op.data = (unsigned char *)cfdarg.chardata;
    if (cmd == PIO_FONTX) {
        if (!perm)
            return -EPERM;
        op.op = KD_FONT_OP_SET;
        return fg_console_font_op(&op);
    }
    op.op = KD_FONT_OP_GET;
    // The descriptor is written back only after a successful read, so a failed one leaves the
    // caller's copy untouched.
    if (int i = fg_console_font_op(&op))
        return i;
    cfdarg.charheight = (u16)op.height;
    cfdarg.charcount = (u16)op.charcount;
    return copy_to_user(user_cfd, &cfdarg, sizeof(cfdarg)) ? -EFAULT : 0;
}

int do_unimap_ioctl(unsigned int cmd, user_ptr<struct unimapdesc> user_ud, int perm,
                    struct vc_data *vc)
{
    struct unimapdesc tmp;
    if (copy_from_user(&tmp, user_ud, sizeof(tmp)))
        return -EFAULT;
    user_ptr<struct unipair> entries((unsigned long)tmp.entries);
    if (!access_ok(VERIFY_WRITE, entries, tmp.entry_ct * sizeof(struct unipair)))
        return -EFAULT;
    if (cmd == PIO_UNIMAP) {
        if (!perm)
            return -EPERM;
        return con_set_unimap(vc, tmp.entry_ct, entries);
    }
    // Without the permission a map can still be read, but only that of the console in front.
    if (!perm && fg_console != vc->vc_num)
        return -EPERM;
    // The address of the count inside the caller's own descriptor, given to con_get_unimap along
    // with the entry array.
    user_ptr<u16> ct(user_ud.addr() + __builtin_offsetof(struct unimapdesc, entry_ct));
    return con_get_unimap(vc, tmp.entry_ct, ct, entries);
}

// Works out rows and columns from pixel sizes, then applies them to every allocated console. A
// size given directly must agree: 400 lines with cells 16 high make 25 rows, so a `v_rows` of 0
// becomes 25, 25 passes, and 30 is refused.
int vt_resizex(struct vc_data *vc, user_ptr<struct vt_consize> cs)
{
    struct vt_consize v;
    if (copy_from_user(&v, cs, sizeof(v)))
        return -EFAULT;
    if (!v.v_vlin)
        v.v_vlin = (u16)vc->vc_scan_lines;
    if (v.v_clin) {
        unsigned int rows = v.v_vlin / v.v_clin;
        if (v.v_rows != rows) {
            if (v.v_rows)
                return -EINVAL;
            v.v_rows = (u16)rows;
        }
    }
    // Both values must be nonzero, which also keeps the division from a zero divisor; otherwise
    // `v_cols` stays as given, and 0 keeps the present width.
    if (v.v_vcol && v.v_ccol) {
        unsigned int cols = v.v_vcol / v.v_ccol;
        if (v.v_cols != cols) {
            if (v.v_cols)
                return -EINVAL;
            v.v_cols = (u16)cols;
        }
    }
    if (v.v_clin > 32)
        return -EINVAL;
    // The request has passed its checks by now, so a refused one changes no console. The lock is
    // taken anew for each console, which lets others in between, and the table entry is therefore
    // read under it each time.
    for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
        console_lock();
        if (struct vc_data *vcp = vc_cons[i].d) {
            if (v.v_vlin)
                vcp->vc_scan_lines = v.v_vlin;
            if (v.v_clin)
                vcp->vc_font.height = v.v_clin;
            vcp->vc_resize_user = 1;
            vc_resize(vcp, v.v_cols, v.v_rows);
        }
        console_unlock();
    }
    return 0;
}

// The controlling process answers a switch request here. `vt_newvt` holds the console waiting to
// come to the front, or -1 when none does. With a request pending, 0 refuses it and any other
// value lets it go on; with none, only VT_ACKACQ is accepted.
int vt_reldisp(struct vc_data *vc, unsigned long arg)
{
    int ret = 0;
    console_lock();
    if (vc->vt_mode.mode != VT_PROCESS) {
        ret = -EINVAL;
    } else if (vc->vt_newvt >= 0) {
        if (arg == 0) {
            vc->vt_newvt = -1;          // the switch is refused
        } else {
            int newvt = vc->vt_newvt;
            // Cleared before the allocation, so the request counts as answered even when
            // vc_allocate fails, and a second answer cannot start the same switch again.
            vc->vt_newvt = -1;
            ret = vc_allocate(newvt);
            if (!ret)
                complete_change_console(vc_cons[newvt].d);
        }
    } else if (arg != VT_ACKACQ) {
        ret = -EINVAL;
    }
    console_unlock();
    return ret;
}

// The record of a freed console lives on while a closing terminal holds
// its port: it goes with the port's last reference, after the lock. A
// switch request without a lock (set_console) may still read it as the
// console that was in front: the reference goes once those readers left.
int vt_disallocate(unsigned int vc_num)
{
    struct vc_data *vc = nullptr;
    int ret = 0;
    console_lock();
    // The busy test and the removal share one hold of the lock, so the console cannot change state
    // between them.
    if (vt_busy(vc_num))
        ret = -EBUSY;
    else
        vc = vc_deallocate(vc_num);
    console_unlock();
    if (vc) {
        // Waiting can take long, which is why it comes after the unlock. When the console was busy
        // or there was nothing to free, `vc` is null and the wait is skipped.
        synchronize_rcu();
        tty_port_put(&vc->port);
    }
    return ret;
}

} // namespace

extern "C" {

int con_font_op(struct vc_data *vc, struct console_font_op *op)
{
    switch (op->op) {
    case KD_FONT_OP_SET: return con_font_set(vc, op);
    case KD_FONT_OP_GET: return con_font_get(vc, op);
    case KD_FONT_OP_SET_DEFAULT: return con_font_default(vc, op);
    case KD_FONT_OP_COPY: return con_font_copy(vc, op);
    default: return -ENOSYS;
    }
}

int tioctovra(struct tty_struct *tty, unsigned long arg)
{
    // A process may do this on its own controlling terminal; for any other it needs CAP_SYS_ADMIN.
    if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    user_ptr<char> p(arg);
    char type;
    // The first byte at `arg` picks the operation and its operands follow in the same block: at
    // offset 1 for bytes and the selection, at offset 4 for the lookup table and the 32-bit line
    // count.
    if (get_user(type, p))
        return -EFAULT;
    int ret = 0;
    switch (type) {
    case TIOCL_SETSEL:
        console_lock();
        ret = set_selection(user_ptr<const struct tiocl_selection>(arg + 1), tty);
        console_unlock();
        return ret;
    case TIOCL_PASTESEL:
        return paste_selection(tty);
    case TIOCL_UNBLANKSCREEN:
        console_lock();
        unblank_screen();
        console_unlock();
        return 0;
    case TIOCL_SELLOADLUT:
        return sel_loadlut(user_ptr<const void>(arg + 4));
    case TIOCL_GETSHIFTSTATE:
        // The answer overwrites the operation byte, so a caller must set that byte again before
        // reusing the block.
        return put_user((char)vt_get_shift_state(), p);
    case TIOCL_GETMOUSEREPORTING: {
        console_lock();
        char data = (char)mouse_reporting();
        console_unlock();
        return put_user(data, p);
    }
    case TIOCL_SETVESABLANK: {
        unsigned char data;
        if (get_user(data, user_ptr<const unsigned char>(arg + 1)))
            return -EFAULT;
        console_lock();
        // Only the modes 0 to 3 exist here; a larger value falls back to 0 instead of giving an
        // error.
        vesa_blank_mode = data < 4 ? data : 0;
        console_unlock();
        return 0;
    }
    case TIOCL_GETKMSGREDIRECT:
        return put_user((char)vt_kmsg_redirect(-1), p);
    case TIOCL_SETKMSGREDIRECT: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        // Read signed: 255 asks for the current value and changes nothing.
        signed char data;
        if (get_user(data, user_ptr<const signed char>(arg + 1)))
            return -EFAULT;
        vt_kmsg_redirect(data);
        return 0;
    }
    case TIOCL_GETFGCONSOLE:
        // The answer is the return value itself, counted from 0, whereas VT_GETSTATE reports the
        // same console counted from 1.
        return fg_console;
    case TIOCL_SCROLLCONSOLE: {
        s32 lines;
        if (get_user(lines, user_ptr<const s32>(arg + 4)))
            return -EFAULT;
        // The console in front is the one scrolled, while it is in front.
        console_lock();
        scrollfront(vc_cons[fg_console].d, lines);
        console_unlock();
        return 0;
    }
    case TIOCL_BLANKSCREEN:
        console_lock();
        ignore_poke = true;
        do_blank_screen(0);
        console_unlock();
        return 0;
    case TIOCL_BLANKEDSCREEN:
        return console_blanked;
    default:
        return -EINVAL;
    }
}

int vt_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    auto *vc = (struct vc_data *)tty->driver_data;
    // -ENOIOCTLCMD, here and for unknown commands at the end, says that this layer doesn't handle
    // the request, as opposed to a failed one.
    if (!vc || !vc_cons_allocated(vc->vc_num))
        return -ENOIOCTLCMD;
    int console = vc->vc_num;
    // True for the caller's own controlling terminal or with CAP_SYS_TTY_CONFIG. Most commands
    // that change something demand it, while many that only read don't look at it.
    int perm = current->signal->tty == tty || capable(CAP_SYS_TTY_CONFIG);
    user_ptr<void> up(arg);

    switch (cmd) {
    case TIOCTOVRA:
        return tioctovra(tty, arg);
    case KIOCSOUND:
        if (!perm)
            return -EPERM;
        // The argument is a divisor of the PIT clock, not a frequency: 1193 gives about 1000 Hz. 0
        // must be caught before the division and asks for silence.
        kd_mksound(arg ? (unsigned int)(PIT_TICK_RATE / arg) : 0, 0);
        return 0;
    case KDMKTONE: {
        if (!perm)
            return -EPERM;
        // The upper 16 bits are milliseconds, the lower 16 a PIT divisor. With an HZ of 250, 125
        // ms become 31 ticks. A time too short for one tick gives 0, and the divisor is then
        // dropped too, since a tone with no duration would otherwise go on sounding.
        unsigned int ticks = (unsigned int)(HZ * ((arg >> 16) & 0xffff) / 1000);
        unsigned int count = ticks ? (arg & 0xffff) : 0;
        if (count)
            count = (unsigned int)(PIT_TICK_RATE / count);
        kd_mksound(count, ticks);
        return 0;
    }
    case KDGKBTYPE:
        return put_user((unsigned char)KB_101, user_ptr<unsigned char>(arg));
    case KDADDIO:
    case KDDELIO:
        if (arg < GPFIRST || arg > GPLAST)
            return -EINVAL;
        // Whatever error sys_ioperm gives, the caller sees -ENXIO.
        return sys_ioperm(arg, 1, cmd == KDADDIO) ? -ENXIO : 0;
    case KDENABIO:
    case KDDISABIO:
        return sys_ioperm(GPFIRST, GPNUM, cmd == KDENABIO) ? -ENXIO : 0;
    case KDSETMODE: {
        if (!perm)
            return -EPERM;
        // The older text values are folded into KD_TEXT, because the rest of the code, such as the
        // font functions, compares the mode with KD_TEXT alone.
        unsigned char mode;
        switch (arg) {
        case KD_GRAPHICS: mode = KD_GRAPHICS; break;
        case KD_TEXT0:
        case KD_TEXT1:
        case KD_TEXT: mode = KD_TEXT; break;
        default: return -EINVAL;
        }
        console_lock();
        // Setting the mode it already has does nothing. For a console not in front only the mode
        // is recorded, as the screen shows another one.
        if (vc->vc_mode != mode) {
            vc->vc_mode = mode;
            if (console == fg_console) {
                if (mode == KD_TEXT)
                    do_unblank_screen(1);
                else
                    do_blank_screen(1);
            }
        }
        console_unlock();
        return 0;
    }
    case KDGETMODE:
        return put_user((int)vc->vc_mode, user_ptr<int>(arg));
    case KDMAPDISP:
    case KDUNMAPDISP:
        return -EINVAL;
    case KDSKBMODE: {
        if (!perm)
            return -EPERM;
        int ret = vt_do_kdskbmode(console, (unsigned int)arg);
        // Input already queued was made under the old keyboard mode and would be misread under the
        // new one, so it is thrown away.
        if (!ret)
            tty_ldisc_flush(tty);
        return ret;
    }
    case KDGKBMODE:
        return put_user(vt_do_kdgkbmode(console), user_ptr<int>(arg));
    case KDSKBMETA:
        return vt_do_kdskbmeta(console, (unsigned int)arg);
    case KDGKBMETA:
        return put_user(vt_do_kdgkbmeta(console), user_ptr<int>(arg));
    case KDGETKEYCODE:
    case KDSETKEYCODE:
        // Having the terminal as one's own is not enough here, since key codes belong to the
        // keyboard and not to one console. The helper gets the lowered permission and decides by
        // command.
        if (!capable(CAP_SYS_TTY_CONFIG))
            perm = 0;
        return vt_do_kbkeycode_ioctl(cmd, user_ptr<struct kbkeycode>(arg), perm);
    case KDGKBENT:
    case KDSKBENT:
        return vt_do_kdsk_ioctl(cmd, user_ptr<struct kbentry>(arg), perm, console);
    case KDGKBSENT:
    case KDSKBSENT:
        return vt_do_kdgkb_ioctl(cmd, user_ptr<struct kbsentry>(arg), perm);
    case KDGKBDIACR:
    case KDGKBDIACRUC:
    case KDSKBDIACR:
    case KDSKBDIACRUC:
        return vt_do_diacrit(cmd, up, perm);
    case KDGKBLED:
    case KDSKBLED:
    case KDGETLED:
    case KDSETLED:
        return vt_do_kdskled(console, cmd, arg, perm);
    case KDSIGACCEPT: {
        if (!perm || !capable(CAP_KILL))
            return -EPERM;
        // Signal numbers run from 1 to 64. SIGKILL is refused because a process cannot catch it as
        // a notice.
        if (arg < 1 || arg > 64 || arg == SIGKILL)
            return -EINVAL;
        spin_guard g(&vt_spawn_con.lock);
        // There is one registration for the whole system: a new one replaces the last, whose
        // reference is dropped here.
        put_pid(vt_spawn_con.pid);
        vt_spawn_con.pid = get_pid(task_pid(current));
        vt_spawn_con.sig = (int)arg;
        return 0;
    }
    case KDKBDREP: {
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        struct kbd_repeat kbrep;
        user_ptr<struct kbd_repeat> p(arg);
        if (copy_from_user(&kbrep, p, sizeof(kbrep)))
            return -EFAULT;
        if (int err = kbd_rate(&kbrep))
            return err;
        // The structure goes back after kbd_rate has had it, so the caller sees the values as that
        // call left them.
        return copy_to_user(p, &kbrep, sizeof(kbrep)) ? -EFAULT : 0;
    }
    case VT_SETMODE: {
        if (!perm)
            return -EPERM;
        struct vt_mode tmp;
        if (copy_from_user(&tmp, user_ptr<const struct vt_mode>(arg), sizeof(tmp)))
            return -EFAULT;
        if (tmp.mode != VT_AUTO && tmp.mode != VT_PROCESS)
            return -EINVAL;
        console_lock();
        take_switch_mode(vc, &tmp);
        vc->vt_newvt = -1;   // a pending target is forgotten
        console_unlock();
        return 0;
    }
    case VT_GETMODE: {
        console_lock();
        // A copy is taken under the lock so that the fields belong together, and is handed to user
        // memory after the unlock, where a fault may sleep.
        struct vt_mode tmp = vc->vt_mode;
        console_unlock();
        return copy_to_user(user_ptr<struct vt_mode>(arg), &tmp, sizeof(tmp)) ? -EFAULT : 0;
    }
    case VT_GETSTATE: {
        user_ptr<struct vt_stat> vtstat(arg);
        // Console i, counted from 0, has bit i + 1, and bit 0 is set in every answer: consoles 0
        // and 2 in use give 1 + 2 + 8 = 11. The mask is 16 bits wide and shifts out to 0 after 15
        // consoles, which ends the loop.
        unsigned short state = 1, mask = 2;
        for (unsigned int i = 0; i < MAX_NR_CONSOLES && mask; i++, mask <<= 1)
            if (vt_in_use(i))
                state |= mask;
        if (put_user((unsigned short)(fg_console + 1),
                     user_ptr<unsigned short>(arg + __builtin_offsetof(struct vt_stat, v_active))))
            return -EFAULT;
        return put_user(state, user_ptr<unsigned short>(vtstat.addr() + __builtin_offsetof(struct vt_stat, v_state)));
    }
    case VT_OPENQRY: {
        unsigned int i;
        for (i = 0; i < MAX_NR_CONSOLES; i++)
            if (!vt_in_use(i))
                break;
        // The number reported counts from 1, and -1 says that every console is in use.
        return put_user(i < MAX_NR_CONSOLES ? (int)(i + 1) : -1, user_ptr<int>(arg));
    }
    case VT_ACTIVATE: {
        if (!perm)
            return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES)
            return -ENXIO;
        console_lock();
        // The target must exist before the switch is asked for. set_console is called after the
        // unlock and only if the allocation worked.
        int ret = vc_allocate(arg - 1);
        console_unlock();
        if (ret)
            return ret;
        set_console((int)arg - 1);
        return 0;
    }
    case VT_SETACTIVATE: {
        if (!perm)
            return -EPERM;
        struct vt_setactivate vsa;
        if (copy_from_user(&vsa, user_ptr<const struct vt_setactivate>(arg), sizeof(vsa)))
            return -EFAULT;
        if (vsa.console == 0 || vsa.console > MAX_NR_CONSOLES)
            return -ENXIO;
        vsa.console--;
        console_lock();
        int ret = vc_allocate(vsa.console);
        // Allocation and the new switch mode share one hold of the lock, so the console cannot be
        // freed in between and its table entry is valid here.
        if (!ret)
            take_switch_mode(vc_cons[vsa.console].d, &vsa.mode);
        console_unlock();
        if (ret)
            return ret;
        set_console((int)vsa.console);
        return 0;
    }
    case VT_WAITACTIVE:
        if (!perm)
            return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES)
            return -ENXIO;
        return vt_waitactive((int)arg);
    case VT_RELDISP:
        if (!perm)
            return -EPERM;
        return vt_reldisp(vc, arg);
    case VT_DISALLOCATE:
        if (arg > MAX_NR_CONSOLES)
            return -ENXIO;
        // Arguments count from 1 and 0 stands for all consoles, so vt_disallocate gets the number
        // less one: 5 frees table entry 4.
        if (arg == 0) {
            vt_disallocate_all();
            return 0;
        }
        if (arg == 1)
            return 0;   // the first console stays
        return vt_disallocate((unsigned int)arg - 1);
    case VT_RESIZE: {
        if (!perm)
            return -EPERM;
        struct vt_sizes vs;
        if (copy_from_user(&vs, user_ptr<const struct vt_sizes>(arg), sizeof(vs)))
            return -EFAULT;
        // Each console is looked up and resized under its own hold of the lock, as in vt_resizex.
        for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
            console_lock();
            if (struct vc_data *vcp = vc_cons[i].d) {
                vcp->vc_resize_user = 1;
                vc_resize(vcp, vs.v_cols, vs.v_rows);
            }
            console_unlock();
        }
        return 0;
    }
    case VT_RESIZEX:
        if (!perm)
            return -EPERM;
        return vt_resizex(vc, user_ptr<struct vt_consize>(arg));
    case VT_LOCKSWITCH:
    case VT_UNLOCKSWITCH:
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        vt_dont_switch = cmd == VT_LOCKSWITCH;
        return 0;
    case VT_GETHIFONTMASK:
        return put_user(vc->vc_hi_font_mask, user_ptr<unsigned short>(arg));
    case VT_WAITEVENT:
        return vt_event_wait_ioctl((struct vt_event *)arg);
    case GIO_FONT: {
        // This old call has no descriptor, so its limits are fixed: 8 wide, up to 32 high, 256
        // characters, hence a user buffer of 8192 bytes. A font of 512 characters in front gives
        // -ENOSPC.
        struct console_font_op op = { KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 8, 32, 256, (unsigned char *)arg };
        return fg_console_font_op(&op);
    }
    case PIO_FONT: {
        if (!perm)
            return -EPERM;
        // The height of 0 makes con_font_set find it from the lowest row in use, as this call has
        // no way to state one.
        struct console_font_op op = { KD_FONT_OP_SET, KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC,
                                      8, 0, 256, (unsigned char *)arg };
        return fg_console_font_op(&op);
    }
    case GIO_FONTX:
    case PIO_FONTX:
        return do_fontx_ioctl(cmd, user_ptr<struct consolefontdesc>(arg), perm);
    case PIO_FONTRESET:
        if (!perm)
            return -EPERM;
        return -ENOSYS;
    case KDFONTOP: {
        struct console_font_op op;
        user_ptr<struct console_font_op> p(arg);
        if (copy_from_user(&op, p, sizeof(op)))
            return -EFAULT;
        // Reading a font is open to everyone; setting, resetting and copying need the permission.
        if (!perm && op.op != KD_FONT_OP_GET)
            return -EPERM;
        // Acts on this terminal's own console, unlike GIO_FONT, PIO_FONT and the FONTX pair, which
        // take the one in front.
        if (int ret = con_font_op(vc, &op))
            return ret;
        return copy_to_user(p, &op, sizeof(op)) ? -EFAULT : 0;
    }
    case GIO_CMAP:
        return con_get_cmap((unsigned char *)arg);
    case PIO_CMAP:
        if (!perm)
            return -EPERM;
        return con_set_cmap((unsigned char *)arg);
    case GIO_SCRNMAP:
        return con_get_trans_old(user_ptr<unsigned char>(arg));
    case PIO_SCRNMAP:
        if (!perm)
            return -EPERM;
        return con_set_trans_old(user_ptr<unsigned char>(arg));
    case GIO_UNISCRNMAP:
        return con_get_trans_new(user_ptr<unsigned short>(arg));
    case PIO_UNISCRNMAP:
        if (!perm)
            return -EPERM;
        return con_set_trans_new(user_ptr<unsigned short>(arg));
    case PIO_UNIMAPCLR: {
        if (!perm)
            return -EPERM;
        struct unimapinit ui;
        if (copy_from_user(&ui, user_ptr<const struct unimapinit>(arg), sizeof(ui)))
            return -EFAULT;
        return con_clear_unimap(vc);
    }
    case GIO_UNIMAP:
    case PIO_UNIMAP:
        return do_unimap_ioctl(cmd, user_ptr<struct unimapdesc>(arg), perm, vc);
    default:
        return -ENOIOCTLCMD;
    }
}

} // extern "C"
