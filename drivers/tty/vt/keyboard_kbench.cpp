// A key press from the keyboard port to the reader of tty1: the byte the
// i8042 interrupt hands to serio, the AT keyboard's decoding, the input
// core, the console keyboard's maps, the flip work and N_TTY, up to a
// blocking read of the character.
#include <tovra/kbench.h>
#include <tovra/ktest_fs.h>
#include <tovra/serio.h>
#include <tovra/mutex.h>
#include <tovra/string.h>
#include <tovra/tty.h>
#include <tovra/vt_kern.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/termbits.h>

namespace {

struct serio *kbd_port()
{
    struct serio *serio, *found = nullptr;
    mutex_lock(&serio_mutex);
    list_for_each_entry(serio, &serio_list, node)
        if (!strcmp(serio->phys, "isa0060/serio0"))
            found = serio;
    mutex_unlock(&serio_mutex);
    return found;
}

} // namespace

// One operation: "a" pressed and released (scan codes 0x1e, 0x9e) and the
// "a" read back.
KBENCH(key_press_to_tty1_read)
{
    static ktest_fs::mounted_fs devfs;
    static struct file *tty1;
    struct serio *port = kbd_port();
    if (!port || !port->drv)
        return;
    if (!tty1) {
        if (devfs.mount("/kbench_vt_dev", "devtmpfs"))
            return;
        struct file *f = filp_open("/kbench_vt_dev/tty1", O_RDWR | O_NOCTTY, 0);
        if (IS_ERR(f))
            return;
        ktest_fs::kernel_ds ds;
        struct termios tio;
        if (f->f_op->unlocked_ioctl(f, TCGETS, (unsigned long)&tio))
            return;
        tio.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        if (f->f_op->unlocked_ioctl(f, TCSETS, (unsigned long)&tio))
            return;
        tty1 = f;
    }
    if (fg_console != 0)
        return;
    for (unsigned long i = 0; i < n; i++) {
        serio_interrupt(port, 0x1e, 0);
        serio_interrupt(port, 0x9e, 0);
        char c;
        loff_t pos = 0;
        ktest_fs::kernel_ds ds;
        if (vfs_read(tty1, as_user_ptr(&c), 1, &pos) != 1)
            return;
    }
}
