// The backlight class over a test backlight: its sysfs files with good and
// malformed writes and the change events they send, writes to a file whose
// device went away, frame-buffer blanking, the type check, system sleep,
// managed registration, and writers on every CPU that never run the driver's
// update twice at once.
#include <tovra/atomic.h>
#include <tovra/backlight.h>
#include <tovra/completion.h>
#include <tovra/console.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/fb.h>
#include <tovra/fs.h>
#include <tovra/kobject.h>
#include <tovra/kthread.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/platform_device.h>
#include <tovra/pm.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

namespace {

// Drives the class through a pretend panel that records what update_status receives and notices
// overlapping calls. The tests register backlights on it, act through a private sysfs mount, the
// notifier callback or the class's sleep operations, and then compare the panel's counters with
// the class's record. Change events are caught by a temporary hook on the class, so only one
// capture may be active at a time. Each panel lives on its test's stack, so its backlights must be
// unregistered before the test returns.
struct test_panel {
    // The level panel_get reports. Tests also set it directly to imitate hardware that changed by
    // itself.
    int hw_level;
    atomic_t updates;
    atomic_t inside;            // update_status calls running now
    // Counts calls that began while another was still running; it stays 0 as long as the class
    // serialises them.
    atomic_t overlapped;
    // The properties as the driver saw them at the latest update, as opposed to what the record
    // holds now.
    struct backlight_properties last;
};

int panel_update(struct backlight_device *bd)
{
    auto *p = (test_panel *)bl_get_data(bd);
    // A lone caller gets 1 back; a second one entering before the first leaves gets 2 and is
    // counted.
    if (atomic_inc_return(&p->inside) > 1)
        atomic_inc(&p->overlapped);
    p->last = bd->props;
    p->hw_level = bd->props.brightness;
    atomic_inc(&p->updates);
    // Lengthens the call so that an overlap between CPUs has a real chance to show up.
    udelay(5);
    atomic_dec(&p->inside);
    return 0;
}

int panel_get(struct backlight_device *bd)
{
    return ((test_panel *)bl_get_data(bd))->hw_level;
}

// Zero means "not my frame buffer", so blank events never reach a backlight using this check.
int panel_refuses(struct backlight_device *, struct fb_info *)
{
    return 0;
}

const struct backlight_ops panel_ops = {
    .options = BL_CORE_SUSPENDRESUME,
    .update_status = panel_update,
    .get_brightness = panel_get,
};

// Has no BL_CORE_SUSPENDRESUME either, which makes it the backlight that sleep must pass by.
const struct backlight_ops other_panel_ops = {
    .update_status = panel_update,
    .get_brightness = panel_get,
    .check_fb = panel_refuses,
};

// The SOURCE= of the class's last change event.
char last_source[32];
int seen_events;
// Looks through the event's environment and keeps the text after the seven characters of
// "SOURCE=". Every event is counted, even one without a source, and returning 0 lets it go on.
int capture_source(struct device *dev, struct kobj_uevent_env *env)
{
    for (int i = 0; i < env->envp_idx; i++)
        if (!strncmp(env->envp[i], "SOURCE=", 7))
            strlcpy(last_source, env->envp[i] + 7, sizeof(last_source));
    seen_events++;
    return 0;
}

// Clears the earlier results and hooks the class for the life of the object, so it must be created
// before the action it observes. The destructor sets the hook to null rather than restoring a
// previous one.
struct event_capture {
    event_capture()
    {
        last_source[0] = 0;
        seen_events = 0;
        backlight_class->dev_uevent = capture_source;
    }
    ~event_capture() { backlight_class->dev_uevent = nullptr; }
};

// Starts at level 10 of 100. The type is a plain int so that a test can pass an invalid one.
struct backlight_device *make(const char *name, test_panel *p, const struct backlight_ops *ops,
                              int type = BACKLIGHT_PLATFORM)
{
    struct backlight_properties props = {};
    props.max_brightness = 100;
    props.brightness = 10;
    props.type = (enum backlight_type)type;
    return backlight_device_register(name, nullptr, p, ops, &props);
}

constexpr const char *SYSDIR = "/ktbl_sys";

ssize_t read_file(const char *name, const char *file, char *buf, size_t len)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/class/backlight/%s/%s", SYSDIR, name, file);
    return ktest_fs::read_text(path, buf, len);
}

// On success the result is the number of bytes written, which the tests compare with the length of
// the text.
ssize_t write_file(const char *name, const char *file, const char *text)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/class/backlight/%s/%s", SYSDIR, name, file);
    return ktest_fs::write_text(path, text);
}

KTEST(backlight, sysfs_files_and_malformed_writes)
{
    ktest_fs::mounted_fs sys(SYSDIR, "sysfs");
    KASSERT(!sys.err);
    test_panel p = {};
    // Differs from the recorded brightness of 10, so the table below shows that actual_brightness
    // asks the driver and does not repeat the record.
    p.hw_level = 42;
    struct backlight_device *bd = make("ktest_bl0", &p, &panel_ops);
    KASSERT(!IS_ERR(bd));
    struct { const char *file, *text; } shown[] = {
        { "brightness", "10\n" }, { "max_brightness", "100\n" }, { "type", "platform\n" },
        { "actual_brightness", "42\n" }, { "bl_power", "0\n" },
    };
    char buf[32];
    for (const auto &s : shown) {
        KEXPECT(read_file("ktest_bl0", s.file, buf, sizeof(buf)) > 0, "%s", s.file);
        KEXPECT(!strcmp(buf, s.text), "%s: %s", s.file, buf);
    }
    // Event is true for text that parses, even if the level is then refused: "101" fails the range
    // check after parsing, while "abc" fails in kstrtoul. "0x20" is read as hex, giving 32.
    // "99999999999" expects -ERANGE, which presumes a 32-bit unsigned long.
    struct {
        const char *text;
        ssize_t result;         // > 0: accepted, the level it sets
        bool event;
    } writes[] = {
        { "50", 50, true }, { "0x20", 32, true }, { "100\n", 100, true }, { "0", 0, true },
        { "101", -EINVAL, true }, { "4294967295", -EINVAL, true },
        { "abc", -EINVAL, false }, { "-1", -EINVAL, false }, { "\n", -EINVAL, false },
        { "12 13", -EINVAL, false }, { "99999999999", -ERANGE, false },
    };
    // Follows the last accepted level, so that each refused write is also checked to have left the
    // record alone.
    int level = 10;
    for (const auto &w : writes) {
        event_capture events;
        int updates = atomic_read(&p.updates);
        ssize_t rc = write_file("ktest_bl0", "brightness", w.text);
        // Zero belongs to the accepted side: writing "0" sets level 0, and the return value is
        // still the length, 1.
        if (w.result >= 0) {
            KEXPECT_EQ(rc, (ssize_t)strlen(w.text), "\"%s\"", w.text);
            level = w.result;
            KEXPECT_EQ(atomic_read(&p.updates), updates + 1, "\"%s\"", w.text);
        } else {
            KEXPECT_EQ(rc, w.result, "\"%s\"", w.text);
            KEXPECT_EQ(atomic_read(&p.updates), updates, "\"%s\"", w.text);
        }
        KEXPECT_EQ(bd->props.brightness, level, "\"%s\"", w.text);
        KEXPECT_EQ(seen_events, w.event ? 1 : 0, "\"%s\"", w.text);
        if (w.event)
            KEXPECT(!strcmp(last_source, "sysfs"), "\"%s\": %s", w.text, last_source);
    }
    // The last accepted text was "0", so the panel must still hold 0 after all the refused writes.
    KEXPECT_EQ(p.last.brightness, level);

    // The power file calls the driver only for a change.
    int updates = atomic_read(&p.updates);
    KEXPECT_EQ(write_file("ktest_bl0", "bl_power", "0"), 1);
    KEXPECT_EQ(atomic_read(&p.updates), updates);
    KEXPECT_EQ(write_file("ktest_bl0", "bl_power", "4"), 1);
    KEXPECT_EQ(atomic_read(&p.updates), updates + 1);
    KEXPECT_EQ(p.last.power, 4);
    KEXPECT_EQ(write_file("ktest_bl0", "bl_power", "x"), -EINVAL);
    // The attribute is read-only, so the level limit cannot be changed from user space.
    KEXPECT_EQ(write_file("ktest_bl0", "max_brightness", "5"), -EACCES);

    // A hot key changed the level behind the class's back.
    {
        event_capture events;
        p.hw_level = 77;
        // The class has to fetch 77 through panel_get, since nothing was written to it.
        backlight_force_update(bd, BACKLIGHT_UPDATE_HOTKEY);
        KEXPECT_EQ(bd->props.brightness, 77);
        KEXPECT(!strcmp(last_source, "hotkey"), "%s", last_source);
    }
    backlight_device_unregister(bd);
    KEXPECT(read_file("ktest_bl0", "brightness", buf, sizeof(buf)) < 0, "the directory went");
}

KTEST(backlight, an_open_file_outlives_its_device)
{
    ktest_fs::mounted_fs sys(SYSDIR, "sysfs");
    KASSERT(!sys.err);
    test_panel p = {};
    struct backlight_device *bd = make("ktest_bl1", &p, &panel_ops);
    KASSERT(!IS_ERR(bd));
    // Opened before the device goes, so the write below comes through a file that already exists.
    struct file *f = filp_open("/ktbl_sys/class/backlight/ktest_bl1/brightness", O_WRONLY, 0);
    KASSERT(!IS_ERR(f));
    // This extra reference keeps bd readable after unregistering; the check of bd->ops below would
    // otherwise touch freed memory.
    get_device(&bd->dev);
    backlight_device_unregister(bd);
    char text[] = "5";
    loff_t pos = 0;
    ssize_t rc;
    {
        // Lets vfs_write take a kernel buffer where it expects a user pointer.
        ktest_fs::kernel_ds ds;
        rc = vfs_write(f, as_user_ptr(text), 1, &pos);
    }
    // Refused either way: by the class (no driver) or the file (no device).
    KEXPECT(rc == -ENXIO || rc == -ENODEV, "%d", (int)rc);
    KEXPECT_EQ(atomic_read(&p.updates), 0);
    KEXPECT(!bd->ops);
    filp_close(f, nullptr);
    // Drops the reference taken above; bd must not be used after this.
    put_device(&bd->dev);
}

KTEST(backlight, follows_frame_buffer_blanking)
{
    test_panel p = {}, q = {};
    struct backlight_device *mine = make("ktest_bl2", &p, &panel_ops);
    struct backlight_device *other = make("ktest_bl3", &q, &other_panel_ops);
    KASSERT(!IS_ERR(mine) && !IS_ERR(other));
    // May be null when there is no screen. That does no harm in the made-up events, as one
    // backlight has no check_fb and the other ignores its argument.
    struct fb_info *info = registered_fb[0];
    // Each step starts from the state the one before left. The mode change carries an unblank
    // level after a blanking, so the bit would be cleared if the event type were not checked.
    struct {
        unsigned long event;
        int level;
        bool blanked;           // afterwards
        bool called;
    } steps[] = {
        { FB_EV_BLANK, FB_BLANK_POWERDOWN, true, true },
        { FB_EV_MODE_CHANGE, FB_BLANK_UNBLANK, true, false },
        { FB_EV_CONSOLE_BLANK, FB_BLANK_UNBLANK, false, true },
        { FB_EV_CONSOLE_BLANK, FB_BLANK_NORMAL, true, true },
        { FB_EV_BLANK, FB_BLANK_UNBLANK, false, true },
    };
    for (const auto &s : steps) {
        int level = s.level;
        struct fb_event ev = { info, &level };
        int before = atomic_read(&p.updates);
        // Straight to the listeners of these two: nothing else on the chain
        // is to see a made-up event.
        KEXPECT_EQ(mine->fb_notif.notifier_call(&mine->fb_notif, s.event, &ev), 0);
        KEXPECT_EQ(other->fb_notif.notifier_call(&other->fb_notif, s.event, &ev), 0);
        KEXPECT_EQ(!!(mine->props.state & BL_CORE_FBBLANK), s.blanked, "event %lu", s.event);
        KEXPECT_EQ(atomic_read(&p.updates), before + (s.called ? 1 : 0), "event %lu", s.event);
        if (s.called)
            KEXPECT_EQ(mine->props.fb_blank, s.level);
    }
    KEXPECT_EQ(atomic_read(&q.updates), 0, "its check_fb refuses every frame buffer");
    KEXPECT_EQ(other->props.state, 0u);
    // Through the frame-buffer core when there is a screen to blank.
    if (info) {
        // fb_blank is called with the console lock held, as the frame-buffer core expects.
        console_lock();
        int rc = fb_blank(info, FB_BLANK_POWERDOWN);
        console_unlock();
        // The driver may refuse to blank, so the state is checked only on success. The unblank
        // that follows is unconditional and leaves the screen on; the bit must be clear either
        // way, because the steps above ended unblanked.
        if (!rc) {
            KEXPECT(mine->props.state & BL_CORE_FBBLANK);
            KEXPECT_EQ(mine->props.fb_blank, FB_BLANK_POWERDOWN);
        }
        console_lock();
        fb_blank(info, FB_BLANK_UNBLANK);
        console_unlock();
        KEXPECT(!(mine->props.state & BL_CORE_FBBLANK));
    }
    backlight_device_unregister(mine);
    backlight_device_unregister(other);
}

KTEST(backlight, types_sleep_and_managed_registration)
{
    ktest_fs::mounted_fs sys(SYSDIR, "sysfs");
    KASSERT(!sys.err);
    test_panel p = {};
    // Assumes the machine itself has no firmware backlight registered; one would make this and the
    // later checks fail.
    KEXPECT(!backlight_device_registered(BACKLIGHT_FIRMWARE));
    struct backlight_device *fw = make("ktest_bl4", &p, &other_panel_ops, BACKLIGHT_FIRMWARE);
    KASSERT(!IS_ERR(fw));
    KEXPECT(backlight_device_registered(BACKLIGHT_FIRMWARE));
    // The two warnings are the invalid type just below and the managed unregister of an unmanaged
    // backlight further down.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    struct backlight_device *bad = make("ktest_bl5", &p, &panel_ops, 0);
    KASSERT(!IS_ERR(bad));
    char buf[32];
    KEXPECT(read_file("ktest_bl5", "type", buf, sizeof(buf)) > 0 && !strcmp(buf, "raw\n"), "%s", buf);

    // Sleep reaches the driver that asked for it, and only that one.
    const struct dev_pm_ops *pm = backlight_class->pm;
    KASSERT(pm && pm->suspend && pm->resume && pm->freeze && pm->restore);
    // Both backlights share one panel, so a single counter covers them: suspend and restore on the
    // first add 2, and freeze on the second must add nothing.
    int updates = atomic_read(&p.updates);
    KEXPECT_EQ(pm->suspend(&bad->dev), 0);
    KEXPECT(bad->props.state & BL_CORE_SUSPENDED);
    KEXPECT_EQ(p.last.state & BL_CORE_SUSPENDED, (unsigned)BL_CORE_SUSPENDED);
    KEXPECT_EQ(pm->restore(&bad->dev), 0);
    KEXPECT(!(bad->props.state & BL_CORE_SUSPENDED));
    KEXPECT_EQ(pm->freeze(&fw->dev), 0);
    KEXPECT_EQ(fw->props.state, 0u);
    KEXPECT_EQ(atomic_read(&p.updates), updates + 2);
    backlight_device_unregister(bad);
    backlight_device_unregister(fw);
    KEXPECT(!backlight_device_registered(BACKLIGHT_FIRMWARE));

    // Managed: goes with its device; unmanaged ones are refused with a warning.
    struct platform_device *owner = platform_device_register_simple("ktest-bl-owner", 0, nullptr, 0);
    KASSERT(!IS_ERR(owner));
    struct backlight_properties props = {};
    props.max_brightness = 3;
    props.type = BACKLIGHT_FIRMWARE;
    struct backlight_device *managed =
        devm_backlight_device_register(&owner->dev, "ktest_bl6", &owner->dev, &p, &panel_ops, &props);
    KASSERT(!IS_ERR(managed));
    struct backlight_device *loose = make("ktest_bl7", &p, &panel_ops);
    KASSERT(!IS_ERR(loose));
    // Finds no managed slot for this backlight, so it only warns; the plain unregister below is
    // still needed.
    devm_backlight_device_unregister(&owner->dev, loose);
    KEXPECT(read_file("ktest_bl7", "brightness", buf, sizeof(buf)) > 0, "still there");
    backlight_device_unregister(loose);
    KEXPECT(backlight_device_registered(BACKLIGHT_FIRMWARE));
    // Does what happens when a driver leaves its device: the release functions run and the managed
    // backlight goes without an explicit call.
    devres_release_all(&owner->dev);
    KEXPECT(!backlight_device_registered(BACKLIGHT_FIRMWARE));
    KEXPECT(read_file("ktest_bl6", "brightness", buf, sizeof(buf)) < 0);
    platform_device_unregister(owner);
}

// One record per thread. The thread alone changes failures, and the test reads it after done has
// been completed.
struct writer {
    const char *value;
    struct completion done;
    int failures;
};

// Writes the same level 100 times and counts each write whose result is not the full length.
int write_levels(void *arg)
{
    auto *w = (writer *)arg;
    for (int i = 0; i < 100; i++)
        if (write_file("ktest_bl8", "brightness", w->value) != (ssize_t)strlen(w->value))
            w->failures++;
    complete(&w->done);
    return 0;
}

KTEST(backlight, writers_on_every_cpu)
{
    ktest_fs::mounted_fs sys(SYSDIR, "sysfs");
    KASSERT(!sys.err);
    test_panel p = {};
    struct backlight_device *bd = make("ktest_bl8", &p, &panel_ops);
    KASSERT(!IS_ERR(bd));
    constexpr int max = 8;
    static writer ws[max];
    static const char *const values[] = { "1", "22", "33", "44", "55", "66", "77", "88" };
    int n = 0, cpu;
    for_each_online_cpu(cpu) {
        // At most eight writers, one for each value, however many CPUs are online.
        if (n == max)
            break;
        ws[n] = { values[n], {}, 0 };
        init_completion(&ws[n].done);
        struct task_struct *t = kthread_create(write_levels, &ws[n], "bl-writer-%d", n);
        KASSERT(!IS_ERR(t));
        // Binding has to come before the wake-up, while the new thread has not yet run.
        kthread_bind(t, cpu);
        wake_up_process(t);
        n++;
    }
    // Blanking from here meanwhile.
    for (int i = 0; i < 50; i++) {
        int level = i % 2 ? FB_BLANK_UNBLANK : FB_BLANK_POWERDOWN;
        // The null frame buffer is acceptable because panel_ops has no check_fb to look at it.
        struct fb_event ev = { nullptr, &level };
        bd->fb_notif.notifier_call(&bd->fb_notif, FB_EV_BLANK, &ev);
    }
    int failures = 0;
    for (int i = 0; i < n; i++) {
        wait_for_completion(&ws[i].done);
        failures += ws[i].failures;
    }
    KEXPECT_EQ(failures, 0);
    KEXPECT_EQ(atomic_read(&p.overlapped), 0, "update_status ran twice at once");
    // Each brightness write reaches the driver even when the level is unchanged, and so does each
    // of the 50 blank events. Four writers give 4 * 100 + 50 = 450.
    KEXPECT_EQ(atomic_read(&p.updates), n * 100 + 50);
    // The last write wins on the driver as in the record.
    KEXPECT_EQ(p.hw_level, bd->props.brightness);
    backlight_device_unregister(bd);
}

} // namespace
