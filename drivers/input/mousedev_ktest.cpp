// PS/2 mouse emulation fed by test-board pointing devices: a long motion
// split into packets, the IntelliMouse magic sequences and the commands'
// replies, absolute pointers on the virtual screen, a touchpad tap, and a
// device unplugged under an open file.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/fs.h>
#include <tovra/input.h>
#include <tovra/poll.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {
extern unsigned int tap_time;
extern struct input_handler mousedev_handler;
}

namespace {

constexpr const char *DEVDIR = "/ktest_mice_dev";

struct md_dev {
    struct input_dev *dev = nullptr;
    int error = -ENOMEM;
    enum kind { MOUSE, TABLET, TOUCHPAD };
    explicit md_dev(kind k) : md_dev(k, 0, k == TABLET ? 4095 : 1023) {}
    // min and max: the x and y axes of a tablet or touchpad.
    md_dev(kind k, int min, int max)
    {
        dev = input_allocate_device();
        if (!dev)
            return;
        dev->name = "ktest pointer";
        dev->id.vendor = 0x7e59;
        input_set_capability(dev, EV_KEY, 0x110);
        switch (k) {
        case MOUSE:
            input_set_capability(dev, EV_REL, REL_X);
            input_set_capability(dev, EV_REL, REL_Y);
            input_set_capability(dev, EV_REL, REL_WHEEL);
            break;
        case TABLET:
            input_set_abs_params(dev, ABS_X, min, max, 0, 0);
            input_set_abs_params(dev, ABS_Y, min, max, 0, 0);
            __set_bit(EV_ABS, dev->evbit);
            break;
        case TOUCHPAD:
            input_set_capability(dev, EV_KEY, BTN_TOUCH);
            input_set_capability(dev, EV_KEY, BTN_TOOL_FINGER);
            input_set_abs_params(dev, ABS_X, min, max, 0, 0);
            input_set_abs_params(dev, ABS_Y, min, max, 0, 0);
            input_set_abs_params(dev, ABS_PRESSURE, 0, 255, 0, 0);
            input_set_abs_params(dev, 0x1c, 0, 15, 0, 0);
            __set_bit(EV_ABS, dev->evbit);
            break;
        }
        error = input_register_device(dev);
        if (error) {
            input_free_device(dev);
            dev = nullptr;
        }
    }
    void unplug()
    {
        if (dev)
            input_unregister_device(dev);
        dev = nullptr;
    }
    ~md_dev() { unplug(); }
    // The name of the device's own mouse node, "mouseN".
    const char *node()
    {
        struct input_handle *h;
        list_for_each_entry(h, &dev->h_list, d_node)
            if (h->handler == &mousedev_handler)
                return h->name;
        return nullptr;
    }
};

// An open file on a node of the mounted device directory.
struct md_file {
    struct file *f = nullptr;
    explicit md_file(const char *node)
    {
        char path[64];
        snprintf(path, sizeof(path), "%s/input/%s", DEVDIR, node);
        f = filp_open(path, O_RDWR | O_NONBLOCK, 0);
        if (IS_ERR(f))
            f = nullptr;
    }
    ~md_file()
    {
        if (f)
            filp_close(f, nullptr);
        flush_delayed_fput();
    }
    ssize_t read(void *buf, size_t n)
    {
        loff_t pos = 0;
        ktest_fs::kernel_ds ds;
        return vfs_read(f, as_user_ptr((char *)buf), n, &pos);
    }
    // All queued motion, summed over the packets it comes out as.
    void drain(int *dx, int *dy)
    {
        signed char p[3];
        *dx = *dy = 0;
        for (int i = 0; i < 100000 && read(p, 3) == 3; i++) {
            *dx += p[1];
            *dy += p[2];
        }
    }
    ssize_t write(const void *buf, size_t n)
    {
        loff_t pos = 0;
        ktest_fs::kernel_ds ds;
        return vfs_write(f, as_user_ptr((const char *)buf), n, &pos);
    }
};

} // namespace

KTEST(mousedev, motion_becomes_ps2_packets_and_commands_get_their_replies)
{
    ktest_fs::mounted_fs devfs(DEVDIR, "devtmpfs");
    KASSERT(devfs.ok());
    md_dev m(md_dev::MOUSE);
    KASSERT(m.dev && m.node(), "a mouse node for the device");
    md_file mice("mice");
    KASSERT(mice.f, "the multiplexer opens");
    md_file own(m.node());
    KASSERT(own.f);

    input_report_rel(m.dev, REL_X, 300);
    input_sync(m.dev);
    signed char p[4];
    const signed char expect[3][3] = { { 0x08, 127, 0 }, { 0x08, 127, 0 }, { 0x08, 46, 0 } };
    for (int i = 0; i < 3; i++) {
        KEXPECT_EQ(mice.read(p, 3), 3, "packet %d", i);
        KEXPECT(!memcmp(p, expect[i], 3), "packet %d: %d %d %d", i, p[0], p[1], p[2]);
    }
    KEXPECT_EQ(mice.read(p, 3), -EAGAIN, "nothing more");
    KEXPECT_EQ(own.read(p, 3), 3, "the device's own node saw it too");

    // Buttons and y: up is positive, the sign bit in byte 0.
    input_report_key(m.dev, 0x110, 1);
    input_report_rel(m.dev, REL_Y, 5);
    input_sync(m.dev);
    KEXPECT_EQ(mice.read(p, 3), 3);
    KEXPECT(p[0] == (0x08 | 0x20 | 0x01) && p[1] == 0 && p[2] == -5, "%x %d %d", p[0], p[1], p[2]);
    input_report_key(m.dev, 0x110, 0);
    input_sync(m.dev);
    KEXPECT_EQ(mice.read(p, 3), 3);
    KEXPECT(p[0] == 0x08, "released: %x", p[0]);

    struct seq {
        const char *what;
        unsigned char bytes[8];
        size_t n;
        unsigned char id;
    };
    static const seq seqs[] = {
        { "a broken sequence stays PS/2", { 0xf3, 0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2 }, 8, 0x00 },
        { "IntelliMouse", { 0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2 }, 7, 0x03 },
        { "Explorer", { 0xf3, 200, 0xf3, 200, 0xf3, 80, 0xf2 }, 7, 0x04 },
    };
    for (const seq &s : seqs) {
        unsigned char reset = 0xff, r[3];
        KEXPECT_EQ(mice.write(&reset, 1), 1);
        KEXPECT_EQ(mice.read(r, 3), 3, "%s: reset reply", s.what);
        KEXPECT(r[0] == 0xfa && r[1] == 0xaa && r[2] == 0x00, "%s", s.what);
        KEXPECT_EQ(mice.write(s.bytes, s.n), (ssize_t)s.n);
        KEXPECT_EQ(mice.read(r, 3), 2, "%s: only the last command's reply", s.what);
        KEXPECT(r[0] == 0xfa && r[1] == s.id, "%s: id %02x", s.what, r[1]);
    }
    // Explorer packets: 4 bytes, the wheel in the low nibble of byte 3.
    input_report_rel(m.dev, REL_WHEEL, 2);
    input_sync(m.dev);
    KEXPECT_EQ(mice.read(p, 4), 4);
    KEXPECT(p[0] == 0x08 && (p[3] & 0x0f) == 0x0e, "wheel -2: %x", p[3]);
}

KTEST(mousedev, absolute_pointers_and_touchpad_taps)
{
    ktest_fs::mounted_fs devfs(DEVDIR, "devtmpfs");
    KASSERT(devfs.ok());
    {
        md_dev t(md_dev::TABLET);
        KASSERT(t.dev && t.node());
        md_file f(t.node());
        KASSERT(f.f);
        // From the centre (512, 384) to the right edge at the top (y = 0
        // changes nothing at first: the axis starts there).
        input_report_abs(t.dev, ABS_X, 4095);
        input_report_abs(t.dev, ABS_Y, 1);
        input_sync(t.dev);
        input_report_abs(t.dev, ABS_Y, 0);
        input_sync(t.dev);
        int dx = 0, dy = 0;
        signed char p[3];
        while (f.read(p, 3) == 3) {
            dx += p[1];
            dy += p[2];
        }
        KEXPECT(dx == 512 && dy == 384, "moved %d %d", dx, dy);
    }
    {
        unsigned int saved = tap_time;
        tap_time = 60000;       // any touch of the test is a tap, however slow the host
        md_dev tp(md_dev::TOUCHPAD);
        KASSERT(tp.dev && tp.node());
        md_file f(tp.node());
        KASSERT(f.f);
        input_report_key(tp.dev, BTN_TOUCH, 1);
        input_report_abs(tp.dev, ABS_X, 100);
        input_sync(tp.dev);
        input_report_key(tp.dev, BTN_TOUCH, 0);
        input_sync(tp.dev);
        signed char p[3];
        KEXPECT_EQ(f.read(p, 3), 3);
        KEXPECT(p[0] == 0x09 && p[1] == 0 && p[2] == 0, "the tap: %x %d %d", p[0], p[1], p[2]);
        KEXPECT_EQ(f.read(p, 3), 3);
        KEXPECT(p[0] == 0x08, "then the release: %x", p[0]);
        tap_time = saved;
    }
}

KTEST(mousedev, an_unplugged_device_ends_its_readers)
{
    ktest_fs::mounted_fs devfs(DEVDIR, "devtmpfs");
    KASSERT(devfs.ok());
    md_dev m(md_dev::MOUSE);
    KASSERT(m.dev && m.node());
    md_file f(m.node());
    KASSERT(f.f);
    m.unplug();
    signed char p[3];
    f.f->f_flags &= ~O_NONBLOCK;
    KEXPECT_EQ(f.read(p, 3), -ENODEV, "at once, even blocking");
    unsigned int mask = f.f->f_op->poll(f.f, nullptr);
    KEXPECT((mask & POLLHUP) && (mask & POLLERR) && !(mask & POLLOUT), "poll %x", mask);
}

// The device reports its axes and positions: a wide axis, one spanning the
// whole int range or an inverted one moves the pointer the way the finger
// or pen went, and never traps.
KTEST(mousedev, axes_the_device_reports_scale_without_wrapping)
{
    ktest_fs::mounted_fs devfs(DEVDIR, "devtmpfs");
    KASSERT(devfs.ok());
    static const struct {
        md_dev::kind kind;
        int min, max;
        int x[3];       // touchpad: three reports of x; tablet: x then y
        int want_dx, want_dy;
    } cases[] = {
        // 20 units of a 1023-wide pad: 20 * 256 / 1023 steps.
        { md_dev::TOUCHPAD, 0, 1023, { 100, 110, 120 }, 5, 0 },
        // 100000 units of a 1000000-wide pad: the product passes 2^31.
        { md_dev::TOUCHPAD, 0, 1000000, { 1, 50000, 100001 }, 25, 0 },
        // An inverted axis has no width: the default one of 512 is used.
        { md_dev::TOUCHPAD, 1, 0, { 65536, 1, 0 }, -32768, 0 },
        // The right edge and the middle height of the whole int range,
        // from the centre of the screen.
        { md_dev::TABLET, INT_MIN, INT_MAX, { INT_MAX, 1, 0 }, 512, 0 },
    };
    for (const auto &c : cases) {
        md_dev d(c.kind, c.min, c.max);
        KASSERT(d.dev && d.node());
        md_file f(d.node());
        KASSERT(f.f);
        if (c.kind == md_dev::TOUCHPAD) {
            input_report_key(d.dev, BTN_TOUCH, 1);
            for (int x : c.x) {
                input_report_abs(d.dev, ABS_X, x);
                input_sync(d.dev);
            }
        } else {
            input_report_abs(d.dev, ABS_X, c.x[0]);
            input_report_abs(d.dev, ABS_Y, c.x[1]);
            input_sync(d.dev);
        }
        int dx, dy;
        f.drain(&dx, &dy);
        KEXPECT(dx == c.want_dx && dy == c.want_dy, "axis %d..%d: moved %d %d, want %d %d",
                c.min, c.max, dx, dy, c.want_dx, c.want_dy);
    }
}

// Relative motion is the driver's (or its wire's) numbers: sums of wild
// values saturate, within one report, across unread reports and for an
// upward motion of INT_MIN, instead of wrapping into motion the other way.
KTEST(mousedev, wild_relative_motion_saturates)
{
    ktest_fs::mounted_fs devfs(DEVDIR, "devtmpfs");
    KASSERT(devfs.ok());
    md_dev m(md_dev::MOUSE);
    KASSERT(m.dev && m.node());
    static const struct {
        const char *what;
        unsigned int code;
        int value;
        int values_per_report, reports;
        signed char want_x, want_y;
    } cases[] = {
        { "two INT_MAX in one report", REL_X, INT_MAX, 2, 1, 127, 0 },
        { "two unread reports of INT_MAX", REL_X, INT_MAX, 1, 2, 127, 0 },
        { "INT_MIN down is up", REL_Y, INT_MIN, 1, 1, 0, 127 },
    };
    for (const auto &c : cases) {
        md_file f(m.node());    // a fresh client: the motion before is never drained
        KASSERT(f.f);
        for (int r = 0; r < c.reports; r++) {
            for (int v = 0; v < c.values_per_report; v++)
                input_report_rel(m.dev, c.code, c.value);
            input_sync(m.dev);
        }
        signed char p[3];
        KEXPECT_EQ(f.read(p, 3), 3, "%s", c.what);
        KEXPECT(p[0] == 0x08 && p[1] == c.want_x && p[2] == c.want_y, "%s: %x %d %d", c.what, p[0],
                p[1], p[2]);
    }
}
