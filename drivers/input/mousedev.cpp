// PS/2 mouse emulation: every pointing device as a PS/2 mouse byte stream
// on /dev/input/mouseN, and all of them together on /dev/input/mice (and
// /dev/psaux), with the IntelliMouse modes a program selects by writing
// the usual sample-rate sequences. Absolute devices move a pointer on a
// virtual screen; touchpads move by finger motion and a tap clicks.
#define pr_fmt(fmt) "mousedev: " fmt
// Set ahead of the includes so that the parameter macros pick it up; xres then appears as
// mousedev.xres.
#define MODULE_PARAM_PREFIX "mousedev."
#include <tovra/input.h>
#include <tovra/cdev.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kdev_t.h>
#include <tovra/miscdevice.h>
#include <tovra/moduleparam.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/random.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/wait.h>

extern "C" {

// Legacy minors run from 32 to 62, and 63 is kept for the combined device.
#define MOUSEDEV_MINOR_BASE 32
#define MOUSEDEV_MINORS     31
#define MOUSEDEV_MIX        63

// These can be changed at run time, so the code reads them afresh through mousedev_screen instead
// of keeping the size per device.
unsigned int xres = 1024;
unsigned int yres = 768;
unsigned int tap_time = 200;
module_param(xres, uint, 0644);
module_param(yres, uint, 0644);
module_param(tap_time, uint, 0644);

// What a device has reported since its last SYN_REPORT. Motion and abs_event are cleared after
// each report; buttons is a state and carries over.
struct mousedev_hw_data {
    int dx, dy, dz;
    int x, y;
    // Tells that x or y was set in this report; without it the position is left over from an
    // earlier one and is ignored.
    int abs_event;
    unsigned long buttons;
};

// One exists per pointing device, plus one for "mice" whose handle has no input device. The
// reference count in dev governs its lifetime: creation, each open file and membership in the mix
// list hold one reference apiece.
struct mousedev {
    // Counts users under mutex; the input device is opened on the step from 0 to 1 and closed on
    // the way back.
    int open;
    struct input_handle handle;
    wait_queue_head_t wait;
    struct list_head client_list;
    // Serialises changes to client_list. Event delivery walks the list under RCU without taking
    // it.
    spinlock_t client_lock;
    struct mutex mutex;
    struct device dev;
    struct cdev *cdev;      // its own object: open files may outlive the mousedev
    // Cleared under mutex when the device goes. From then on opening fails, and closing no longer
    // touches the input device.
    bool exist;
    struct list_head mixdev_node;
    // Marks that one of the counts in open belongs to "mice", so it is given back exactly once.
    bool opened_by_mixdev;
    struct mousedev_hw_data packet;
    // Reports seen during the current touch; it also selects the slot used in old_x and old_y.
    unsigned int pkt_count;
    int old_x[4], old_y[4];
    // Motion smaller than one step, in 1/128 units, kept so that slow finger movement adds up.
    int frac_dx, frac_dy;
    // The jiffies value at which the finger came down, or 0 while there is no touch.
    unsigned long touch;
    // A single device opens itself, while "mice" opens the devices on its list; the file
    // operations call through these and need not know which it is.
    int (*open_device)(struct mousedev *mousedev);
    void (*close_device)(struct mousedev *mousedev);
};

enum mousedev_emul {
    MOUSEDEV_EMUL_PS2 = 0,
    MOUSEDEV_EMUL_IMPS = 1,
    MOUSEDEV_EMUL_EXPS = 2,
};

struct mousedev_motion {
    int dx, dy, dz;
    unsigned long buttons;
};

#define PACKET_QUEUE_LEN 16

// The state of one open file: its own queue of motion, its own pointer position and its own
// protocol mode, so readers of the same device do not disturb one another.
struct mousedev_client {
    struct fasync_struct *fasync;
    struct mousedev *mousedev;
    struct list_head node;
    struct mousedev_motion packets[PACKET_QUEUE_LEN];
    // Events go into the slot at head and reads take from tail. When both are equal one slot is
    // still in use, so ready, not the indexes, tells whether there is something to read.
    unsigned int head, tail;
    spinlock_t packet_lock;
    int pos_x, pos_y;
    signed char ps2[6];
    // bufsiz is the length of the reply in ps2 and buffer the number of its bytes not yet read.
    unsigned char ready, buffer, bufsiz;
    // How many bytes of each mode sequence have matched so far.
    unsigned char imexseq, impsseq;
    enum mousedev_emul mode;
    // The buttons the reader knew when its queue last ran empty; a difference from them is worth a
    // packet even without motion.
    unsigned long last_buttons;
};

#define MOUSEDEV_SEQ_LEN 6

// A const object has internal linkage in C++ unless declared extern first, which these lines do.
// They also let code above the definition of mousedev_fops refer to it.
extern const unsigned char mousedev_imps_seq[MOUSEDEV_SEQ_LEN];
extern const unsigned char mousedev_imex_seq[MOUSEDEV_SEQ_LEN];
extern const struct file_operations mousedev_fops;

// Both sequences begin with 0xf3, 200, 0xf3 and part at the fourth byte, which is why
// mousedev_write follows them with two separate counters.
const unsigned char mousedev_imps_seq[MOUSEDEV_SEQ_LEN] = { 0xf3, 200, 0xf3, 100, 0xf3, 80 };
const unsigned char mousedev_imex_seq[MOUSEDEV_SEQ_LEN] = { 0xf3, 200, 0xf3, 200, 0xf3, 80 };

// Must be set before the input handler is registered, since button events write to it without a
// check.
struct mousedev *mousedev_mix;
// Guarded by the mutex of mousedev_mix.
LIST_HEAD(mousedev_mix_list);

// The mousedev of each minor, for opening: a file takes a reference on it
// under the mutex, so a device that goes meanwhile is never opened.
static struct mousedev *mousedev_table[INPUT_MAX_CHAR_DEVICES];
static DEFINE_MUTEX(mousedev_table_mutex);

// Motion the device reports is summed saturating: values from the driver
// (or the wire behind it) must not wrap into motion the other way.
static int mousedev_add(int sum, long long value)
{
    // The sum is formed in 64 bits and then clamped: INT_MAX plus 1 stays INT_MAX.
    return (int)clamp_t(long long, (long long)sum + value, INT_MIN, INT_MAX);
}

// The virtual screen's size as written to the parameter, at most INT_MAX
// so that positions and their differences stay in an int.
static int mousedev_screen(unsigned int res)
{
    return res > (unsigned int)INT_MAX ? INT_MAX : (int)res;
}

// Position i reports back, in a ring of four; both macros expect a local variable named mousedev.
// The mask also covers unsigned wrap: pkt_count 1 with i 2 selects slot 3.
#define fx(i) (mousedev->old_x[(mousedev->pkt_count - (i)) & 03])
#define fy(i) (mousedev->old_y[(mousedev->pkt_count - (i)) & 03])

// --- Events ------------------------------------------------------------------------------

// The width of the touchpad's x axis, which scales both axes so that motion
// is square; a device without a usable width gets a default one.
static long long mousedev_touchpad_size(struct input_dev *dev)
{
    // Widened before subtracting, as the span of an extreme axis does not fit in an int.
    long long size = dev->absinfo ? (long long)dev->absinfo[ABS_X].maximum -
                                        dev->absinfo[ABS_X].minimum
                                  : 0;
    // An inverted axis is no width: dividing by it could trap.
    return size > 0 ? size : 256 * 2;
}

// Motion from the finger's travel over two reports, in 1/128 steps. The
// device reports the positions: the product is taken in 64 bits, so a wide
// axis or a wild value does not wrap into motion the other way.
static int mousedev_touchpad_delta(struct input_dev *dev, int value, int old, int *frac)
{
    enum { FRACTION_DENOM = 128 };
    // With a width of 512, a travel of 1 gives 64, which is no step yet and stays in frac. The
    // next travel of 1 brings the total to 128 and yields one step.
    long long t = ((long long)value - old) * 256 * FRACTION_DENOM / mousedev_touchpad_size(dev);
    t = clamp_t(long long, t + *frac, -(long long)INT_MAX, (long long)INT_MAX);
    // Division truncates toward zero and the remainder keeps its sign: -200 gives a step of -1 and
    // leaves -72.
    int delta = (int)(t / FRACTION_DENOM);
    *frac = (int)(t - (long long)delta * FRACTION_DENOM);
    return delta;
}

static void mousedev_touchpad_event(struct input_dev *dev, struct mousedev *mousedev,
                                    unsigned int code, int value)
{
    switch (code) {
    case ABS_X:
        fx(0) = value;
        // Motion spans two reports, so it needs two earlier positions of this touch; before that,
        // fx(2) would hold one from an older touch. The result is assigned, not added, because it
        // already covers the whole distance.
        if (mousedev->touch && mousedev->pkt_count >= 2)
            mousedev->packet.dx = mousedev_touchpad_delta(dev, value, fx(2), &mousedev->frac_dx);
        break;
    case ABS_Y:
        fy(0) = value;
        // Upward on the pad is upward on the screen.
        if (mousedev->touch && mousedev->pkt_count >= 2)
            mousedev->packet.dy = mousedev_touchpad_delta(dev, fy(2), value, &mousedev->frac_dy);
        break;
    }
}

// A position on an axis of the device scaled to 0..res; 64-bit throughout, so
// an axis spanning the whole int range neither wraps nor traps.
static int mousedev_scale_abs(struct input_dev *dev, unsigned int code, int value, int res)
{
    long long min = 0, max = 0;
    if (dev->absinfo) {
        min = dev->absinfo[code].minimum;
        max = dev->absinfo[code].maximum;
    }
    long long size = max - min;
    // Keeps the divisor positive for an axis with no usable span. The clamping below then puts the
    // value at min, so the result is 0.
    if (size <= 0)
        size = res ? res : 1;
    long long v = value > max ? max : value;
    if (v < min)
        v = min;    // also for an inverted axis: its minimum is the origin
    // On an axis of 0 to 32767, the value 16384 with res 1024 gives 512. The product fits, being
    // below 2^32 times 2^31.
    return (int)((v - min) * res / size);
}

static void mousedev_abs_event(struct input_dev *dev, struct mousedev *mousedev, unsigned int code,
                               int value)
{
    switch (code) {
    case ABS_X:
        mousedev->packet.x = mousedev_scale_abs(dev, ABS_X, value, mousedev_screen(xres));
        mousedev->packet.abs_event = 1;
        break;
    case ABS_Y: {
        // The screen's y grows upward.
        int ymax = mousedev_screen(yres);
        // A device's y of 0 at the top edge becomes ymax, for example 768.
        mousedev->packet.y = ymax - mousedev_scale_abs(dev, ABS_Y, value, ymax);
        mousedev->packet.abs_event = 1;
        break;
    }
    }
}

// Sums motion until the next SYN_REPORT. Y and wheel change sign for the PS/2 stream, widened
// first because negating INT_MIN would overflow an int.
static void mousedev_rel_event(struct mousedev *mousedev, unsigned int code, int value)
{
    switch (code) {
    case REL_X:
        mousedev->packet.dx = mousedev_add(mousedev->packet.dx, value);
        break;
    case REL_Y:
        mousedev->packet.dy = mousedev_add(mousedev->packet.dy, -(long long)value);
        break;
    case REL_WHEEL:
        mousedev->packet.dz = mousedev_add(mousedev->packet.dz, -(long long)value);
        break;
    }
}

// Maps several families of button codes to bits 0 to 4, the numbering mousedev_packet works with;
// other codes are ignored.
static void mousedev_key_event(struct mousedev *mousedev, unsigned int code, int value)
{
    int index;
    switch (code) {
    case 0x100: case 0x110: case BTN_TOUCH:
        index = 0;
        break;
    case 0x101: case 0x111: case 0x14b:
        index = 1;
        break;
    case 0x102: case 0x112: case 0x115: case 0x14c:
        index = 2;
        break;
    case 0x103: case 0x113: case 0x116:
        index = 3;
        break;
    case 0x104: case 0x114:
        index = 4;
        break;
    default:
        return;
    }
    if (value) {
        // Atomic bit operations are used as the mix's word is shared by the devices, whose events
        // may arrive at the same time.
        set_bit(index, &mousedev->packet.buttons);
        set_bit(index, &mousedev_mix->packet.buttons);
    } else {
        clear_bit(index, &mousedev->packet.buttons);
        clear_bit(index, &mousedev_mix->packet.buttons);
    }
}

// Adds one report to the queue of each client of mousedev. Buttons come from mousedev and motion
// from packet, which differ when a device's report is passed on to the readers of "mice".
static void mousedev_notify_readers(struct mousedev *mousedev, const struct mousedev_hw_data *packet)
{
    bool wake_readers = false;
    int xmax = mousedev_screen(xres), ymax = mousedev_screen(yres);
    rcu_read_lock();
    struct mousedev_client *client;
    list_for_each_entry_rcu(client, &mousedev->client_list, node) {
        spin_lock(&client->packet_lock);
        struct mousedev_motion *p = &client->packets[client->head];
        // A new slot is needed just when unread data carries other buttons. That way a press and a
        // release between two reads both reach the reader, while plain motion keeps adding up in
        // one slot.
        if (client->ready && p->buttons != mousedev->packet.buttons) {
            unsigned int new_head = (client->head + 1) % PACKET_QUEUE_LEN;
            // A button change starts a packet; a full ring merges into its last slot.
            if (new_head != client->tail) {
                p = &client->packets[client->head = new_head];
                memset(p, 0, sizeof(struct mousedev_motion));
            }
        }
        // An absolute position becomes motion relative to where this client's pointer stands: from
        // 512 to 600 is a dx of 88.
        if (packet->abs_event) {
            p->dx = mousedev_add(p->dx, (long long)packet->x - client->pos_x);
            p->dy = mousedev_add(p->dy, (long long)packet->y - client->pos_y);
            client->pos_x = packet->x;
            client->pos_y = packet->y;
        }
        // Relative motion moves the remembered position too, held within the screen, so a later
        // absolute report starts from the right place. The motion passed to the reader is not
        // clamped to the screen.
        client->pos_x = (int)clamp_t(long long, (long long)client->pos_x + packet->dx, 0, xmax);
        client->pos_y = (int)clamp_t(long long, (long long)client->pos_y + packet->dy, 0, ymax);
        p->dx = mousedev_add(p->dx, packet->dx);
        p->dy = mousedev_add(p->dy, packet->dy);
        p->dz = mousedev_add(p->dz, packet->dz);
        p->buttons = mousedev->packet.buttons;
        // This side can set ready but does not clear it; that happens in mousedev_packet once the
        // queue is drained.
        if (p->dx || p->dy || p->dz || p->buttons != client->last_buttons)
            client->ready = 1;
        spin_unlock(&client->packet_lock);
        if (client->ready) {
            kill_fasync(&client->fasync, SIGIO, POLL_IN);
            wake_readers = true;
        }
    }
    rcu_read_unlock();
    if (wake_readers)
        wake_up_interruptible(&mousedev->wait);
}

static void mousedev_touchpad_touch(struct mousedev *mousedev, int value)
{
    if (!value) {
        // With tap_time 200, a finger lifted 150 ms after it came down clicks, and one lifted
        // after 300 ms does not.
        if (mousedev->touch && time_before(jiffies, mousedev->touch + msecs_to_jiffies(tap_time))) {
            // A short touch is a tap: a click without motion.
            set_bit(0, &mousedev->packet.buttons);
            set_bit(0, &mousedev_mix->packet.buttons);
            // The press is queued at once, with the mix's packet because that one carries buttons
            // but no motion. The bits are cleared right after, so the release goes out with the
            // next SYN_REPORT.
            mousedev_notify_readers(mousedev, &mousedev_mix->packet);
            mousedev_notify_readers(mousedev_mix, &mousedev_mix->packet);
            clear_bit(0, &mousedev->packet.buttons);
            clear_bit(0, &mousedev_mix->packet.buttons);
        }
        // Forgetting the count keeps the next touch from being measured against the place where
        // this one ended.
        mousedev->touch = mousedev->pkt_count = 0;
        mousedev->frac_dx = 0;
        mousedev->frac_dy = 0;
    } else if (!mousedev->touch) {
        mousedev->touch = jiffies;
    }
}

static void mousedev_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
    auto *mousedev = (struct mousedev *)handle->private_;
    switch (type) {
    case EV_ABS:
        // Joysticks are no mice.
        if (test_bit(0x120, handle->dev->keybit))
            return;
        if (test_bit(BTN_TOOL_FINGER, handle->dev->keybit))
            mousedev_touchpad_event(handle->dev, mousedev, code, value);
        else
            mousedev_abs_event(handle->dev, mousedev, code, value);
        break;
    case EV_REL:
        mousedev_rel_event(mousedev, code, value);
        break;
    case EV_KEY:
        // Value 2 is autorepeat, which changes no button.
        if (value != 2) {
            // On a touchpad BTN_TOUCH starts or ends a finger's touch; on other devices it acts as
            // the left button in mousedev_key_event.
            if (code == BTN_TOUCH && test_bit(BTN_TOOL_FINGER, handle->dev->keybit))
                mousedev_touchpad_touch(mousedev, value);
            else
                mousedev_key_event(mousedev, code, value);
        }
        break;
    case EV_SYN:
        if (code == SYN_REPORT) {
            // The slot moves on before the readers are told. After the increment, fx(1) is the
            // position just reported, and it is copied forward in case the next report leaves an
            // axis out.
            if (mousedev->touch) {
                mousedev->pkt_count++;
                // The core drops repeated values: the last position still counts.
                fx(0) = fx(1);
                fy(0) = fy(1);
            }
            // The device's own readers come first, then those of "mice", both from the same
            // packet; it may be cleared only after both calls.
            mousedev_notify_readers(mousedev, &mousedev->packet);
            mousedev_notify_readers(mousedev_mix, &mousedev->packet);
            mousedev->packet.dx = mousedev->packet.dy = mousedev->packet.dz = 0;
            mousedev->packet.abs_event = 0;
        }
        break;
    }
}

// --- Opening and closing ------------------------------------------------------------------

static int mousedev_open_device(struct mousedev *mousedev)
{
    int retval = mutex_lock_interruptible(&mousedev->mutex);
    if (retval)
        return retval;
    // Checked under the mutex that mousedev_destroy takes to clear it, so the input device cannot
    // be opened after that point.
    if (!mousedev->exist) {
        retval = -ENODEV;
    } else if (!mousedev->open++) {
        // If this fails the count is taken back, and the next opener tries again.
        retval = input_open_device(&mousedev->handle);
        if (retval)
            mousedev->open--;
    }
    mutex_unlock(&mousedev->mutex);
    return retval;
}

static void mousedev_close_device(struct mousedev *mousedev)
{
    mutex_lock(&mousedev->mutex);
    // Once exist is false the input device is closed by mousedev_destroy, and late closers leave
    // the count alone.
    if (mousedev->exist && !--mousedev->open)
        input_close_device(&mousedev->handle);
    mutex_unlock(&mousedev->mutex);
}

// The first opener of "mice" opens every device; failures are skipped.
static int mixdev_open_devices(struct mousedev *mixdev)
{
    // The mix's mutex is taken before that of a single device, here and wherever both are held.
    // Keep to that order to avoid a deadlock.
    int error = mutex_lock_interruptible(&mixdev->mutex);
    if (error)
        return error;
    if (!mixdev->open++) {
        struct mousedev *mousedev;
        list_for_each_entry(mousedev, &mousedev_mix_list, mixdev_node) {
            if (!mousedev->opened_by_mixdev) {
                // A skipped device keeps opened_by_mixdev false, so closing "mice" does not give
                // back a count it never took.
                if (mousedev_open_device(mousedev))
                    continue;
                mousedev->opened_by_mixdev = true;
            }
        }
    }
    mutex_unlock(&mixdev->mutex);
    return 0;
}

static void mixdev_close_devices(struct mousedev *mixdev)
{
    mutex_lock(&mixdev->mutex);
    if (!--mixdev->open) {
        struct mousedev *mousedev;
        list_for_each_entry(mousedev, &mousedev_mix_list, mixdev_node) {
            if (mousedev->opened_by_mixdev) {
                mousedev->opened_by_mixdev = false;
                mousedev_close_device(mousedev);
            }
        }
    }
    mutex_unlock(&mixdev->mutex);
}

// The spinlock keeps two openers or closers apart; the RCU form of the insertion lets events walk
// the list meanwhile.
static void mousedev_attach_client(struct mousedev *mousedev, struct mousedev_client *client)
{
    spin_lock(&mousedev->client_lock);
    list_add_tail_rcu(&client->node, &mousedev->client_list);
    spin_unlock(&mousedev->client_lock);
}

static void mousedev_detach_client(struct mousedev *mousedev, struct mousedev_client *client)
{
    spin_lock(&mousedev->client_lock);
    list_del_rcu(&client->node);
    spin_unlock(&mousedev->client_lock);
    // Waits until no event delivery can still be looking at the client, so the caller may free it
    // on return.
    synchronize_rcu();
}

// The order matters: the client leaves the list before it is freed, and the reference is dropped
// last because that may free mousedev itself.
static int mousedev_release(struct inode *, struct file *file)
{
    auto *client = (struct mousedev_client *)file->private_data;
    struct mousedev *mousedev = client->mousedev;
    mousedev_detach_client(mousedev, client);
    kfree(client);
    mousedev->close_device(mousedev);
    put_device(&mousedev->dev);
    return 0;
}

static int mousedev_open(struct inode *inode, struct file *file)
{
    struct mousedev *mousedev;
    mutex_lock(&mousedev_table_mutex);
    // A file of the misc major is /dev/psaux, which has no minor in the table and stands for
    // "mice".
    if (MAJOR(inode->i_rdev) == MISC_MAJOR)
        mousedev = mousedev_mix;
    else
        mousedev = mousedev_table[MINOR(inode->i_rdev) % INPUT_MAX_CHAR_DEVICES];
    // Taken while the table mutex is held. mousedev_destroy clears the slot under the same mutex
    // before dropping its reference, so a device found here still exists.
    if (mousedev)
        get_device(&mousedev->dev);
    mutex_unlock(&mousedev_table_mutex);
    if (!mousedev)
        return -ENODEV;
    auto *client = (struct mousedev_client *)kzalloc(sizeof(struct mousedev_client), GFP_KERNEL);
    if (!client) {
        put_device(&mousedev->dev);
        return -ENOMEM;
    }
    spin_lock_init(&client->packet_lock);
    // The pointer starts at the centre, 512 and 384 with the default size.
    client->pos_x = mousedev_screen(xres) / 2;
    client->pos_y = mousedev_screen(yres) / 2;
    client->mousedev = mousedev;
    // The client is listed before the device is opened, so its first events are already delivered
    // to it; a failed open has to take it off again.
    mousedev_attach_client(mousedev, client);
    int error = mousedev->open_device(mousedev);
    if (error) {
        mousedev_detach_client(mousedev, client);
        kfree(client);
        put_device(&mousedev->dev);
        return error;
    }
    file->private_data = client;
    nonseekable_open(inode, file);
    return 0;
}

static int mousedev_fasync(int fd, struct file *file, int on)
{
    auto *client = (struct mousedev_client *)file->private_data;
    return fasync_helper(fd, file, on, &client->fasync);
}

// --- Reading and writing --------------------------------------------------------------------

static int mousedev_limit_delta(int delta, int limit)
{
    return delta > limit ? limit : (delta < -limit ? -limit : delta);
}

// packet_lock held.
static void mousedev_packet(struct mousedev_client *client, signed char *ps2_data)
{
    struct mousedev_motion *p = &client->packets[client->tail];
    // The low three bits are the first three buttons, bits 4 and 5 the signs of dx and dy; the
    // signs are taken before the motion is limited.
    ps2_data[0] = (signed char)(0x08 | ((p->dx < 0) << 4) | ((p->dy < 0) << 5) | (p->buttons & 0x07));
    ps2_data[1] = (signed char)mousedev_limit_delta(p->dx, 127);
    ps2_data[2] = (signed char)mousedev_limit_delta(p->dy, 127);
    p->dx -= ps2_data[1];
    p->dy -= ps2_data[2];
    int dz;
    switch (client->mode) {
    case MOUSEDEV_EMUL_EXPS:
        dz = mousedev_limit_delta(p->dz, 7);
        // The wheel has four bits here, hence the limit of 7. Buttons 3 and 4 move up by one into
        // bits 4 and 5 of the same byte.
        ps2_data[3] = (signed char)((dz & 0x0f) | ((p->buttons & 0x18) << 1));
        p->dz -= dz;
        client->bufsiz = 4;
        break;
    case MOUSEDEV_EMUL_IMPS:
        // This mode has no bits for the two extra buttons, so bit 4 is shown as bit 1 and bit 3 as
        // bit 2.
        ps2_data[0] |= (signed char)(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
        dz = mousedev_limit_delta(p->dz, 127);
        ps2_data[3] = (signed char)dz;
        p->dz -= dz;
        client->bufsiz = 4;
        break;
    case MOUSEDEV_EMUL_PS2:
    default:
        ps2_data[0] |= (signed char)(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
        // Wheel motion cannot be sent in three bytes. It is dropped, as otherwise the slot would
        // never count as empty below.
        p->dz = 0;
        client->bufsiz = 3;
        break;
    }
    // The slot is left behind when its motion is used up. If it was the last one, head and tail
    // stay on it, ready is cleared and its buttons become the state the reader knows.
    if (!p->dx && !p->dy && !p->dz) {
        if (client->tail == client->head) {
            client->ready = 0;
            client->last_buttons = p->buttons;
        } else {
            client->tail = (client->tail + 1) % PACKET_QUEUE_LEN;
        }
    }
}

// Answers one written byte, with packet_lock held by mousedev_write. The longest answer is an
// acknowledgement and a four-byte packet, five of the six bytes in ps2.
static void mousedev_generate_response(struct mousedev_client *client, int command)
{
    client->ps2[0] = (signed char)0xfa;     // acknowledge
    switch (command) {
    case 0xeb:      // read data
        mousedev_packet(client, &client->ps2[1]);
        client->bufsiz++;                   // the acknowledgement
        break;
    // The number returned shows a program which mode its sequence has selected.
    case 0xf2:      // get ID
        switch (client->mode) {
        case MOUSEDEV_EMUL_PS2: client->ps2[1] = 0; break;
        case MOUSEDEV_EMUL_IMPS: client->ps2[1] = 3; break;
        case MOUSEDEV_EMUL_EXPS: client->ps2[1] = 4; break;
        }
        client->bufsiz = 2;
        break;
    case 0xe9:      // status request
        client->ps2[1] = 0x60;
        client->ps2[2] = 3;
        client->ps2[3] = (signed char)200;
        client->bufsiz = 4;
        break;
    // Returns to the plain three-byte mode and also forgets half-matched sequences.
    case 0xff:      // reset
        client->impsseq = client->imexseq = 0;
        client->mode = MOUSEDEV_EMUL_PS2;
        client->ps2[1] = (signed char)0xaa;
        client->ps2[2] = 0x00;
        client->bufsiz = 3;
        break;
    // Other bytes, sample rates among them, are just acknowledged; the rate is not stored.
    default:
        client->bufsiz = 1;
        break;
    }
    // Makes the whole answer unread, in place of whatever was left of an earlier one.
    client->buffer = client->bufsiz;
}

static ssize_t mousedev_write(struct file *file, user_ptr<const char> buffer, size_t count, loff_t *)
{
    auto *client = (struct mousedev_client *)file->private_data;
    for (size_t i = 0; i < count; i++) {
        char ch;
        // Fetched before the spinlock is taken, since access to user memory may fault and sleep.
        if (get_user(ch, buffer + (long)i))
            return -EFAULT;
        unsigned char c = (unsigned char)ch;
        spin_lock_irq(&client->packet_lock);
        // Each byte is offered to both matchers. For 0xf3, 200, 0xf3, 200, 0xf3, 80 the other one
        // drops out at the second 200, and this one completes and selects the mode.
        if (c == mousedev_imex_seq[client->imexseq]) {
            if (++client->imexseq == MOUSEDEV_SEQ_LEN) {
                client->imexseq = 0;
                client->mode = MOUSEDEV_EMUL_EXPS;
            }
        } else {
            client->imexseq = 0;
        }
        if (c == mousedev_imps_seq[client->impsseq]) {
            if (++client->impsseq == MOUSEDEV_SEQ_LEN) {
                client->impsseq = 0;
                client->mode = MOUSEDEV_EMUL_IMPS;
            }
        } else {
            client->impsseq = 0;
        }
        mousedev_generate_response(client, c);
        spin_unlock_irq(&client->packet_lock);
    }
    // The answers make the file readable, so sleeping readers and signal users are told just as
    // for motion.
    kill_fasync(&client->fasync, SIGIO, POLL_IN);
    wake_up_interruptible(&client->mousedev->wait);
    return (ssize_t)count;
}

// Returns bytes of at most one packet or answer per call; a short count leaves the rest for the
// next read. Once the device is gone the result is -ENODEV, even with data waiting.
static ssize_t mousedev_read(struct file *file, user_ptr<char> buffer, size_t count, loff_t *)
{
    auto *client = (struct mousedev_client *)file->private_data;
    struct mousedev *mousedev = client->mousedev;
    if (!client->ready && !client->buffer) {
        if (!mousedev->exist)
            return -ENODEV;
        if (file->f_flags & O_NONBLOCK)
            return -EAGAIN;
        int retval = wait_event_interruptible(mousedev->wait,
                                              !mousedev->exist || client->ready || client->buffer);
        if (retval)
            return retval;
    }
    if (!mousedev->exist)
        return -ENODEV;
    // Filled under the spinlock and copied out after it is released, because copy_to_user may
    // sleep.
    signed char data[sizeof(client->ps2)];
    spin_lock_irq(&client->packet_lock);
    // A new packet is built just when the last one has been read to its end, so short reads never
    // mix the bytes of two.
    if (!client->buffer && client->ready) {
        mousedev_packet(client, client->ps2);
        client->buffer = client->bufsiz;
    }
    if (count > client->buffer)
        count = client->buffer;
    // bufsiz minus buffer is the number of bytes already read: with a length of 4 and 3 unread,
    // copying starts at byte 1.
    memcpy(data, client->ps2 + client->bufsiz - client->buffer, count);
    client->buffer = (unsigned char)(client->buffer - count);
    spin_unlock_irq(&client->packet_lock);
    if (copy_to_user(buffer, data, count))
        return -EFAULT;
    return (ssize_t)count;
}

static unsigned int mousedev_poll(struct file *file, poll_table *wait)
{
    auto *client = (struct mousedev_client *)file->private_data;
    struct mousedev *mousedev = client->mousedev;
    poll_wait(file, &mousedev->wait, wait);
    // Writing never waits, so an existing device is always writable; a vanished one reports
    // hang-up and error instead.
    unsigned int mask = mousedev->exist ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
    if (client->ready || client->buffer)
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

const struct file_operations mousedev_fops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = mousedev_read,
    .write = mousedev_write,
    .poll = mousedev_poll,
    .open = mousedev_open,
    .release = mousedev_release,
    .fasync = mousedev_fasync,
};

// --- Creating and destroying ------------------------------------------------------------------

static void mousedev_free(struct device *dev)
{
    // Runs when the last reference is dropped, which may be long after the device went if a file
    // was still open.
    struct mousedev *mousedev = container_of(dev, struct mousedev, dev);
    input_put_device(mousedev->handle.dev);
    kfree(mousedev);
}

static int mixdev_open(struct mousedev *mousedev)
{
    return mixdev_open_devices(mousedev);
}

// Builds either the entry for one input device or, with mixdev set, the one for "mice", which has
// no handle to register. Returns an ERR_PTR on failure, with the steps already taken undone.
static struct mousedev *mousedev_create(struct input_dev *dev, struct input_handler *handler,
                                        bool mixdev)
{
    // "mice" insists on its one minor, whereas devices may get a dynamic one when the 31 legacy
    // minors are used up.
    int minor = mixdev ? input_get_new_minor(MOUSEDEV_MIX, 1, false)
                       : input_get_new_minor(MOUSEDEV_MINOR_BASE, MOUSEDEV_MINORS, true);
    if (minor < 0) {
        if (mixdev)
            pr_err("failed to reserve mixdev minor: %d\n", minor);
        else
            pr_err("failed to reserve new minor: %d\n", minor);
        return (struct mousedev *)ERR_PTR(minor);
    }
    auto *mousedev = (struct mousedev *)kzalloc(sizeof(struct mousedev), GFP_KERNEL);
    int error = -ENOMEM;
    if (!mousedev)
        goto err_free_minor;
    INIT_LIST_HEAD(&mousedev->client_list);
    INIT_LIST_HEAD(&mousedev->mixdev_node);
    spin_lock_init(&mousedev->client_lock);
    mutex_init(&mousedev->mutex);
    init_waitqueue_head(&mousedev->wait);
    if (mixdev) {
        dev_set_name(&mousedev->dev, "mice");
        mousedev->open_device = mixdev_open;
        mousedev->close_device = mixdev_close_devices;
    } else {
        int dev_no = minor;
        // Legacy minors are numbered from 0.
        if (dev_no < MOUSEDEV_MINOR_BASE + MOUSEDEV_MINORS)
            dev_no -= MOUSEDEV_MINOR_BASE;
        dev_set_name(&mousedev->dev, "mouse%d", dev_no);
        mousedev->open_device = mousedev_open_device;
        mousedev->close_device = mousedev_close_device;
    }
    mousedev->exist = true;
    if (!mixdev) {
        mousedev->handle.dev = input_get_device(dev);
        mousedev->handle.name = dev_name(&mousedev->dev);
        mousedev->handle.handler = handler;
        mousedev->handle.private_ = mousedev;
        mousedev->dev.parent = &dev->dev;
    }
    mousedev->dev.class_ = &input_class;
    mousedev->dev.devt = MKDEV(INPUT_MAJOR, minor);
    mousedev->dev.release = mousedev_free;
    // From here on the structure is freed through put_device and mousedev_free, not by a direct
    // kfree; the error path below relies on that.
    device_initialize(&mousedev->dev);
    if (!mixdev) {
        error = input_register_handle(&mousedev->handle);
        if (error)
            goto err_free_mousedev;
    }
    mousedev->cdev = cdev_alloc();
    error = -ENOMEM;
    if (!mousedev->cdev)
        goto err_unregister_handle;
    mousedev->cdev->ops = &mousedev_fops;
    mousedev->cdev->owner = THIS_MODULE;
    error = cdev_add(mousedev->cdev, mousedev->dev.devt, 1);
    // The cdev was allocated on its own, so it needs cdev_del even when adding it failed.
    if (error)
        goto err_cdev_del;
    error = device_add(&mousedev->dev);
    if (error)
        goto err_cdev_del;
    // Entered in the table last, so an open that comes earlier finds no device instead of a
    // half-built one.
    mutex_lock(&mousedev_table_mutex);
    mousedev_table[minor] = mousedev;
    mutex_unlock(&mousedev_table_mutex);
    return mousedev;

// The labels undo the steps in reverse order. After put_device the structure may be gone, so the
// minor is freed from the local variable.
err_cdev_del:
    cdev_del(mousedev->cdev);
err_unregister_handle:
    if (!mixdev)
        input_unregister_handle(&mousedev->handle);
err_free_mousedev:
    put_device(&mousedev->dev);
err_free_minor:
    input_free_minor((unsigned int)minor);
    return (struct mousedev *)ERR_PTR(error);
}

// Takes the device out of use while files may still be open on it. New opens are stopped first,
// then exist is cleared, then sleepers are woken to see it; the memory remains until the last file
// is released.
static void mousedev_destroy(struct mousedev *mousedev)
{
    mutex_lock(&mousedev_table_mutex);
    mousedev_table[MINOR(mousedev->dev.devt)] = nullptr;
    mutex_unlock(&mousedev_table_mutex);
    device_del(&mousedev->dev);
    mutex_lock(&mousedev->mutex);
    mousedev->exist = false;
    mutex_unlock(&mousedev->mutex);
    // Readers and pollers learn the device is gone.
    spin_lock(&mousedev->client_lock);
    struct mousedev_client *client;
    list_for_each_entry(client, &mousedev->client_list, node)
        kill_fasync(&client->fasync, SIGIO, POLL_HUP);
    spin_unlock(&mousedev->client_lock);
    wake_up_interruptible(&mousedev->wait);
    cdev_del(mousedev->cdev);
    mutex_lock(&mousedev->mutex);
    // Closes the input device on behalf of files that are still open, as their own close no longer
    // does so. The mix has no input device and is passed over.
    if (mousedev->open && mousedev->handle.dev)
        input_close_device(&mousedev->handle);
    mutex_unlock(&mousedev->mutex);
    input_free_minor(MINOR(mousedev->dev.devt));
    if (mousedev != mousedev_mix)
        input_unregister_handle(&mousedev->handle);
    // Drops the reference from creation; files still open hold their own.
    put_device(&mousedev->dev);
}

// If "mice" is already open, a newly plugged device is opened for it at once, so its readers get
// the events without reopening.
static int mixdev_add_device(struct mousedev *mousedev)
{
    int retval = mutex_lock_interruptible(&mousedev_mix->mutex);
    if (retval)
        return retval;
    if (mousedev_mix->open) {
        retval = mousedev_open_device(mousedev);
        if (retval)
            goto out;
        mousedev->opened_by_mixdev = true;
    }
    // The list holds its own reference, returned in mixdev_remove_device.
    get_device(&mousedev->dev);
    list_add_tail(&mousedev->mixdev_node, &mousedev_mix_list);
out:
    mutex_unlock(&mousedev_mix->mutex);
    return retval;
}

static void mixdev_remove_device(struct mousedev *mousedev)
{
    mutex_lock(&mousedev_mix->mutex);
    if (mousedev->opened_by_mixdev) {
        mousedev->opened_by_mixdev = false;
        mousedev_close_device(mousedev);
    }
    list_del_init(&mousedev->mixdev_node);
    mutex_unlock(&mousedev_mix->mutex);
    put_device(&mousedev->dev);
}

static int mousedev_connect(struct input_handler *handler, struct input_dev *dev,
                            const struct input_device_id *)
{
    struct mousedev *mousedev = mousedev_create(dev, handler, false);
    if (IS_ERR(mousedev))
        return (int)PTR_ERR(mousedev);
    // A device that cannot join the mix is not kept on its own either: it is destroyed and the
    // connection fails.
    int error = mixdev_add_device(mousedev);
    if (error) {
        mousedev_destroy(mousedev);
        return error;
    }
    return 0;
}

static void mousedev_disconnect(struct input_handle *handle)
{
    auto *mousedev = (struct mousedev *)handle->private_;
    // Leaves the mix while exist is still true, since mousedev_close_device would otherwise not
    // give back the count held for "mice".
    mixdev_remove_device(mousedev);
    mousedev_destroy(mousedev);
}

// Matched by capabilities only; the table is filled at start-up.
struct input_device_id mousedev_ids[6];

// Fills five of the six entries; the last stays zero and ends the table. An entry matches a device
// that has all the capability bits set in it.
static void mousedev_fill_ids(void)
{
    struct input_device_id *id = mousedev_ids;
    // Mice: a left button and x, y motion.
    id->flags = INPUT_DEVICE_ID_MATCH_EVBIT;
    id->evbit[0] = BIT_MASK(EV_KEY) | BIT_MASK(EV_REL);
    __set_bit(0x110, id->keybit);
    id->relbit[0] = BIT_MASK(REL_X) | BIT_MASK(REL_Y);
    // Mice with a wheel.
    id++;
    id->flags = INPUT_DEVICE_ID_MATCH_EVBIT;
    id->evbit[0] = BIT_MASK(EV_KEY) | BIT_MASK(EV_REL);
    // No button or axis is demanded here, so a device with keys and just a wheel is taken as well.
    id->relbit[0] = BIT_MASK(REL_WHEEL);
    // Tablets and touch screens.
    id++;
    id->flags = INPUT_DEVICE_ID_MATCH_EVBIT;
    id->evbit[0] = BIT_MASK(EV_KEY) | BIT_MASK(EV_ABS);
    __set_bit(BTN_TOUCH, id->keybit);
    id->absbit[0] = BIT_MASK(ABS_X) | BIT_MASK(ABS_Y);
    // Touchpads.
    id++;
    id->flags = INPUT_DEVICE_ID_MATCH_EVBIT;
    id->evbit[0] = BIT_MASK(EV_KEY) | BIT_MASK(EV_ABS);
    __set_bit(BTN_TOOL_FINGER, id->keybit);
    id->absbit[0] = BIT_MASK(ABS_X) | BIT_MASK(ABS_Y) | BIT_MASK(ABS_PRESSURE) | BIT_MASK(0x1c);
    // Absolute pointers with a left button.
    id++;
    id->flags = INPUT_DEVICE_ID_MATCH_EVBIT;
    id->evbit[0] = BIT_MASK(EV_KEY) | BIT_MASK(EV_ABS);
    __set_bit(0x110, id->keybit);
    id->absbit[0] = BIT_MASK(ABS_X) | BIT_MASK(ABS_Y);
}

struct input_handler mousedev_handler = {
    .event = mousedev_event,
    .connect = mousedev_connect,
    .disconnect = mousedev_disconnect,
    .legacy_minors = true,
    .minor = MOUSEDEV_MINOR_BASE,
    .name = "mousedev",
    .id_table = mousedev_ids,
};

// Shares the file operations of the mouse devices; mousedev_open recognises it by the misc major.
struct miscdevice psaux_mouse = {
    .minor = 1,     // PSMOUSE_MINOR
    .name = "psaux",
    .fops = &mousedev_fops,
};
static bool psaux_registered;

static int __init mousedev_init(void)
{
    // The table and the mix must be ready before the handler is registered, because registration
    // can connect devices already present.
    mousedev_fill_ids();
    mousedev_mix = mousedev_create(nullptr, &mousedev_handler, true);
    if (IS_ERR(mousedev_mix)) {
        int error = (int)PTR_ERR(mousedev_mix);
        // An error pointer must not stay behind, as mousedev_open tests this variable for null
        // alone.
        mousedev_mix = nullptr;
        return error;
    }
    int error = input_register_handler(&mousedev_handler);
    if (error) {
        mousedev_destroy(mousedev_mix);
        mousedev_mix = nullptr;
        return error;
    }
    // Failure here is not fatal: the same stream is still available as "mice".
    error = misc_register(&psaux_mouse);
    if (error)
        pr_warn("could not register psaux device, error: %d\n", error);
    else
        psaux_registered = true;
    pr_info("PS/2 mouse device common for all mice\n");
    return 0;
}
module_init(mousedev_init);

}
