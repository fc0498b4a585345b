// The watchdog core over a test watchdog that counts its operations:
// registration rules and time-out limits, the magic close, the ioctls with
// refused time-outs, a legacy owner of the misc minor, an open watchdog
// that was removed, an open of "/dev/watchdog" while the first watchdog
// goes, and opens racing from every CPU. Suite
// fatal_watchdog_expiry lets the test watchdog expire: its expiry resets
// the machine, and the boot after the reset finds the mark it left.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <tovra/device.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kthread.h>
#include <tovra/miscdevice.h>
#include <tovra/module.h>
#include <tovra/percpu.h>
#include <tovra/reboot.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <tovra/time.h>
#include <tovra/jiffies.h>
#include <tovra/watchdog_core.h>
#include <tovra/workqueue.h>
#include <tovra/fs_file.h>
#include <uapi/tovra/fcntl.h>
#include <x86/e820.h>
#include <x86/io.h>

namespace {

// The core sees just the embedded wdd; the callbacks climb back to the outer struct through
// to_test. The timer, the test threads and the core hold pointers into it, so the instances are
// static.
struct test_wdt {
    struct watchdog_device wdd;
    struct watchdog_info info;
    atomic_t starts, stops, pings, refs;
    unsigned int last_timeout;
    bool expires;                      // the expiry suite: a timer resets the machine
    // Initialised by setup even for tests that never let it run, because t_stop deletes it without
    // looking at expires.
    struct timer_list expiry;
};

test_wdt *to_test(struct watchdog_device *wdd)
{
    return container_of(wdd, test_wdt, wdd);
}

// Pushes the expiry a full time-out into the future, counted from now: a time-out of 1 second
// becomes 1000 ms. mod_timer moves a timer that is already pending, so a start or a ping postpones
// the reset instead of adding a second one.
void arm(test_wdt *t)
{
    if (t->expires)
        mod_timer(&t->expiry, jiffies + msecs_to_jiffies(t->wdd.timeout * 1000));
}

int t_start(struct watchdog_device *wdd)
{
    atomic_inc(&to_test(wdd)->starts);
    arm(to_test(wdd));
    return 0;
}
int t_stop(struct watchdog_device *wdd)
{
    atomic_inc(&to_test(wdd)->stops);
    // Waits for a handler that is running on another CPU, so expiry_fired is no longer executing
    // when the stop returns. On a timer that was never armed it does nothing.
    del_timer_sync(&to_test(wdd)->expiry);
    return 0;
}
int t_ping(struct watchdog_device *wdd)
{
    atomic_inc(&to_test(wdd)->pings);
    arm(to_test(wdd));
    return 0;
}
// Takes any value without a range check, so a refusal with -EINVAL in the tests comes from the
// core. last_timeout records that the call reached the driver, apart from wdd->timeout, which the
// core may touch too.
int t_set_timeout(struct watchdog_device *wdd, unsigned int s)
{
    to_test(wdd)->last_timeout = s;
    wdd->timeout = s;
    return 0;
}
unsigned int t_status(struct watchdog_device *) { return 0x5a; }
// The pair must balance: the tests expect refs to be 1 while a file is open and 0 once it is
// closed.
void t_ref(struct watchdog_device *wdd) { atomic_inc(&to_test(wdd)->refs); }
void t_unref(struct watchdog_device *wdd) { atomic_dec(&to_test(wdd)->refs); }

// The null get_timeleft is what makes WATCHDOG_GET_TIME_LEFT answer -EOPNOTSUPP. Tests that need a
// different driver copy this table and change the copy, which must outlive the registration that
// uses it.
const struct watchdog_ops full_ops = {
    .owner = nullptr,
    .start = t_start,
    .stop = t_stop,
    .ping = t_ping,
    .status = t_status,
    .set_timeout = t_set_timeout,
    .get_timeleft = nullptr,
    .ref = t_ref,
    .unref = t_unref,
    .ioctl = nullptr,
};

void setup(test_wdt *t, unsigned int options, const struct watchdog_ops *ops = &full_ops)
{
    // Clears the counters, the core's status bits and the timer along with the rest. Call it only
    // while the device is unregistered and its timer is idle, and set anything special, such as
    // nowayout or bootstatus, afterwards.
    memset(t, 0, sizeof(*t));
    t->info.options = options;
    strlcpy((char *)t->info.identity, "ktest watchdog", sizeof(t->info.identity));
    t->wdd.info = &t->info;
    t->wdd.ops = ops;
    t->wdd.timeout = 10;
    t->wdd.min_timeout = 1;
    t->wdd.max_timeout = 60;
    // A harmless handler by default; the expiry suite initialises the timer again with
    // expiry_fired before it registers the device.
    setup_timer(&t->expiry, [](unsigned long) {}, 0);
}

constexpr unsigned int ALL_OPTIONS = WATCHDOG_MAGIC_CLOSE | WATCHDOG_CAN_SET_TIMEOUT | WATCHDOG_KEEPALIVE_PING;

// An open watchdog file through devtmpfs.
struct wdt_file {
    // Null when the open failed and again after close. write and ioctl dereference it unchecked,
    // so a test asserts it first; err then holds the negative errno of a failed open.
    struct file *f = nullptr;
    long err = 0;
    explicit wdt_file(const char *node)
    {
        char path[64];
        // Relies on devtmpfs being mounted at this directory. Declare the mount before the
        // wdt_file, so that destruction in reverse order closes the file before the unmount.
        snprintf(path, sizeof(path), "/ktwdog/%s", node);
        f = filp_open(path, O_WRONLY, 0);
        if (IS_ERR(f)) {
            err = PTR_ERR(f);
            f = nullptr;
        }
    }
    ~wdt_file() { close(); }
    void close()
    {
        // The null check makes a second call harmless: tests close explicitly to look at the
        // result, and the destructor calls close again.
        if (f) {
            filp_close(f, nullptr);
            // A final fput from a kernel thread is deferred to a work item. Flushing it here makes
            // the release run before close returns; without it the checks on state, pings and refs
            // right after a close would race with the release.
            flush_delayed_fput();
            f = nullptr;
        }
    }
    ssize_t write(const char *text)
    {
        // Lifts the user address limit for this scope, so that the kernel buffer is accepted where
        // a user pointer is expected.
        ktest_fs::kernel_ds ds;
        loff_t pos = 0;
        return vfs_write(f, as_user_ptr(text), strlen(text), &pos);
    }
    long ioctl(unsigned int cmd, void *arg)
    {
        ktest_fs::kernel_ds ds;
        // Calls the handler directly, past the system call layer, so the tests see the watchdog
        // core's own return value.
        return f->f_op->unlocked_ioctl(f, cmd, (unsigned long)arg);
    }
};

bool active(test_wdt *t)
{
    return test_bit(WATCHDOG_STATE_ACTIVE, &t->wdd.status);
}

test_wdt wdt_a, wdt_b;

} // namespace

KTEST(watchdog_dev, registration_rules_and_time_out_limits)
{
    struct watchdog_ops no_stop = full_ops;
    no_stop.stop = nullptr;
    test_wdt *t = &wdt_a;
    // A refused registration must leave nothing behind, since the same struct is wiped and reused
    // at once.
    setup(t, ALL_OPTIONS, &no_stop);
    KEXPECT_EQ(watchdog_register_device(&t->wdd), -EINVAL, "no stop");
    setup(t, ALL_OPTIONS);
    t->wdd.info = nullptr;
    KEXPECT_EQ(watchdog_register_device(&t->wdd), -EINVAL, "no info");
    KEXPECT_EQ(watchdog_register_device(nullptr), -EINVAL);

    // Rows start from a time-out of 10, so a refused value shows as 10 unchanged. In the row 5..60
    // with 4, 4 is below the minimum and gives -EINVAL. In the row 70..60 the minimum exceeds the
    // maximum, both limits are dropped, and 100 is then accepted.
    struct {
        unsigned int min, max, parm;
        int ret;
        unsigned int timeout;
    } cases[] = {
        { 1, 60, 30, 0, 30 },
        { 1, 60, 0, 0, 10 },          // zero leaves the time-out
        { 1, 60, 61, -EINVAL, 10 },
        { 5, 60, 4, -EINVAL, 10 },
        { 0, 0, 0xffffffffu, 0, 0xffffffffu },   // no limits
        { 70, 60, 100, 0, 100 },      // limits reset to none
    };
    for (auto &c : cases) {
        setup(t, ALL_OPTIONS);
        t->wdd.min_timeout = c.min;
        t->wdd.max_timeout = c.max;
        KEXPECT_EQ(watchdog_init_timeout(&t->wdd, c.parm, nullptr), c.ret, "%u..%u %u", c.min, c.max, c.parm);
        KEXPECT_EQ(t->wdd.timeout, c.timeout, "%u..%u %u", c.min, c.max, c.parm);
    }
    // Looks at what the last row left in t: its minimum of 70 must have become 0. Keep the row
    // with the crossed limits last, or this check loses its meaning.
    KEXPECT_EQ(t->wdd.min_timeout, 0u);

    setup(t, ALL_OPTIONS);
    KASSERT(watchdog_register_device(&t->wdd) == 0);
    // Expects the first id to be free, so no other watchdog may be registered while this test
    // runs. The second device then gets 1.
    KEXPECT_EQ(t->wdd.id, 0);
    KEXPECT(t->wdd.dev && !strcmp(dev_name(t->wdd.dev), "watchdog0"));
    setup(&wdt_b, ALL_OPTIONS);
    KASSERT(watchdog_register_device(&wdt_b.wdd) == 0);
    KEXPECT_EQ(wdt_b.wdd.id, 1);
    KEXPECT_EQ(atomic_read(&t->starts), 0, "registering starts nothing");
    watchdog_unregister_device(&wdt_b.wdd);
    watchdog_unregister_device(&t->wdd);
    KEXPECT(t->wdd.dev == nullptr);
}

KTEST(watchdog_dev, magic_close)
{
    ktest_fs::mounted_fs dev{"/ktwdog", "devtmpfs"};
    // The writes are made in order and null entries are skipped; stopped is the state expected
    // after the close. The last row has no WATCHDOG_MAGIC_CLOSE, so a plain close stops the
    // watchdog without a 'V'.
    struct {
        const char *node;
        unsigned int options;
        bool nowayout;
        const char *writes[2];
        bool stopped;
    } cases[] = {
        { "watchdog", ALL_OPTIONS, false, { "V", nullptr }, true },
        { "watchdog0", ALL_OPTIONS, false, { nullptr, nullptr }, false },
        { "watchdog", ALL_OPTIONS, false, { "abcVxyz", nullptr }, true },
        { "watchdog", ALL_OPTIONS, false, { "V", "x" }, false },     // disarmed again
        { "watchdog", ALL_OPTIONS, false, { "x", "" }, false },      // an empty write changes nothing
        { "watchdog0", ALL_OPTIONS, true, { "V", nullptr }, false }, // no way out
        { "watchdog", WATCHDOG_KEEPALIVE_PING, false, { nullptr, nullptr }, true },
    };
    for (auto &c : cases) {
        test_wdt *t = &wdt_a;
        setup(t, c.options);
        // Has to come after setup, which would wipe the flag, and before the open that starts the
        // watchdog.
        watchdog_set_nowayout(&t->wdd, c.nowayout);
        KASSERT(watchdog_register_device(&t->wdd) == 0);
        {
            wdt_file w(c.node);
            KASSERT(w.f, "%s: %ld", c.node, w.err);
            KEXPECT(active(t));
            KEXPECT_EQ(atomic_read(&t->starts), 1);
            KEXPECT_EQ(atomic_read(&t->refs), 1);
            int pings = 0;
            for (const char *text : c.writes) {
                if (!text)
                    continue;
                KEXPECT_EQ(w.write(text), (ssize_t)strlen(text), "%s", text);
                // An empty string writes no bytes and must not ping, so the row with "x" and ""
                // counts one ping, not two.
                pings += *text != 0;
            }
            KEXPECT_EQ(atomic_read(&t->pings), pings);
            // Captures just the close, so that the messages looked for below can only come from
            // the release. The capture is finished before it is searched.
            ktest_console_capture cap;
            w.close();
            cap.finish();
            KEXPECT_EQ(!active(t), c.stopped, "%s %s", c.writes[0] ? c.writes[0] : "-", c.node);
            KEXPECT_EQ(cap.contains("watchdog did not stop!"), !c.stopped);
            KEXPECT_EQ(cap.contains("nowayout prevents watchdog being stopped!"), c.nowayout);
            // Left running, it was pinged once more on the way out.
            KEXPECT_EQ(atomic_read(&t->pings), pings + !c.stopped);
            KEXPECT_EQ(atomic_read(&t->refs), 0);
        }
        watchdog_unregister_device(&t->wdd);
    }

    // A 'V' written in a session that stopped the watchdog itself does not
    // arm the close of the next session.
    test_wdt *t = &wdt_a;
    setup(t, ALL_OPTIONS);
    KASSERT(watchdog_register_device(&t->wdd) == 0);
    {
        wdt_file w("watchdog");
        KASSERT(w.f);
        KEXPECT_EQ(w.write("V"), 1);
        unsigned int v = WATCHDOG_OPT_DISABLE;
        KEXPECT_EQ(w.ioctl(WATCHDOG_SET_OPTIONS, &v), 0);
    }
    // The destructor has closed the first file by now. That close met a watchdog that was already
    // stopped, so it had no use for the 'V'.
    KEXPECT(!active(t));
    {
        wdt_file w("watchdog0");
        KASSERT(w.f);
        // The open started the watchdog again. If the old 'V' were still remembered, the close
        // below would stop it and the next check would fail.
        KEXPECT(active(t));
        ktest_console_capture cap;
        w.close();
        cap.finish();
        KEXPECT(active(t), "closed without the magic character");
        KEXPECT(cap.contains("watchdog did not stop!"));
    }
    watchdog_unregister_device(&t->wdd);
}

namespace {

// A driver from a module: what its unref sees of the module's references
// and of the open bit.
struct module owning_module;
unsigned long refs_at_unref;
bool open_at_unref;
// Takes its samples inside the callback, because the references are dropped by the time close
// returns to the test. It stands in for t_unref, so refs is not counted down in this test.
void counting_unref(struct watchdog_device *wdd)
{
    refs_at_unref = module_refcount(&owning_module);
    open_at_unref = test_bit(WATCHDOG_STATE_OPEN, &wdd->status);
}

} // namespace

// Closing the last file keeps the driver's module pinned until its unref
// has run: "/dev/watchdog" holds the module by the open's reference alone.
KTEST(watchdog_dev, a_closing_file_keeps_the_driver_module_until_unref)
{
    ktest_fs::mounted_fs dev{"/ktwdog", "devtmpfs"};
    // This module never went through the loader, so its per-CPU reference counters must be
    // allocated by hand before anything counts references on it. They are kept for a later run of
    // the test.
    if (!owning_module.refptr)
        owning_module.refptr = alloc_percpu(struct module_ref);
    KASSERT(owning_module.refptr);
    // A reference can be taken on a live module; on one that is going away try_module_get fails,
    // and the open with it.
    owning_module.state = MODULE_STATE_LIVE;
    struct watchdog_ops ops = full_ops;
    ops.owner = &owning_module;
    ops.unref = counting_unref;
    // The two nodes reach the same watchdog by different open paths, the misc device and its own
    // character device, so the order of the release is checked for both.
    static const char *const nodes[] = { "watchdog", "watchdog0" };
    for (const char *node : nodes) {
        test_wdt *t = &wdt_a;
        setup(t, ALL_OPTIONS, &ops);
        KASSERT(watchdog_register_device(&t->wdd) == 0);
        // Sampled after registration, so that references held by the registration itself belong to
        // the baseline.
        unsigned long before = module_refcount(&owning_module);
        // If unref never ran, this 0 could not exceed the baseline and the check below would fail.
        refs_at_unref = 0;
        {
            wdt_file w(node);
            KASSERT(w.f, "%s: %ld", node, w.err);
            KEXPECT_EQ(w.write("V"), 1);
        }
        KEXPECT(refs_at_unref > before, "%s: %lu references while unref ran", node, refs_at_unref);
        // A driver may free its device in unref, so the core must have cleared the open bit before
        // the call.
        KEXPECT(!open_at_unref, "%s", node);
        KEXPECT_EQ(module_refcount(&owning_module), before, "%s", node);
        KEXPECT(!active(t), "%s", node);
        watchdog_unregister_device(&t->wdd);
    }
}

KTEST(watchdog_dev, ioctls_and_refused_time_outs)
{
    ktest_fs::mounted_fs dev{"/ktwdog", "devtmpfs"};
    test_wdt *t = &wdt_a;
    setup(t, ALL_OPTIONS);
    t->wdd.bootstatus = 0x20;
    KASSERT(watchdog_register_device(&t->wdd) == 0);
    {
        wdt_file w("watchdog");
        KASSERT(w.f);
        // Opened through the other node on purpose: both share one open bit, so the second opener
        // is turned away whichever name it uses.
        wdt_file again("watchdog0");
        KEXPECT_EQ(again.err, -EBUSY, "one opener at a time");

        struct watchdog_info info = {};
        KEXPECT_EQ(w.ioctl(WATCHDOG_GET_SUPPORT, &info), 0);
        KEXPECT_EQ(info.options, ALL_OPTIONS);
        KEXPECT(!strcmp((const char *)info.identity, "ktest watchdog"));
        unsigned int v = 0;
        KEXPECT_EQ(w.ioctl(WATCHDOG_GET_STATUS, &v), 0);
        KEXPECT_EQ(v, 0x5au);
        KEXPECT_EQ(w.ioctl(WATCHDOG_GET_BOOT_STATUS, &v), 0);
        KEXPECT_EQ(v, 0x20u);
        KEXPECT_EQ(w.ioctl(WATCHDOG_GET_TIME_LEFT, &v), -EOPNOTSUPP);
        KEXPECT_EQ(w.ioctl(0x80045799u, &v), -ENOTTY);
        // Address 8 lies in the unmapped first page, so the copy of the answer faults.
        KEXPECT_EQ(w.ioctl(WATCHDOG_GET_BOOT_STATUS, (void *)8), -EFAULT);
        int pings = atomic_read(&t->pings);
        KEXPECT_EQ(w.ioctl(WATCHDOG_KEEP_ALIVE, nullptr), 0);
        KEXPECT_EQ(atomic_read(&t->pings), pings + 1);

        struct {
            unsigned int value;
            long ret;
            unsigned int timeout;
        } timeouts[] = {
            { 30, 0, 30 }, { 0, -EINVAL, 30 }, { 61, -EINVAL, 30 }, { 0xffffffffu, -EINVAL, 30 }, { 1, 0, 1 },
        };
        // Rows share one running device, so the expected time-out carries over: 30 is accepted,
        // then 0, 61 and 0xffffffff are refused and leave 30, and 1, exactly the minimum, is
        // accepted.
        for (auto &c : timeouts) {
            v = c.value;
            KEXPECT_EQ(w.ioctl(WATCHDOG_SET_TIMEOUT, &v), c.ret, "%u", c.value);
            KEXPECT_EQ(t->wdd.timeout, c.timeout, "%u", c.value);
            if (!c.ret)
                KEXPECT_EQ(v, c.timeout, "the answer is the new time-out");
        }
        // Without limits the driver judges: 0 it takes, and then has none.
        t->wdd.max_timeout = 0;
        t->wdd.min_timeout = 0;
        v = 0;
        KEXPECT_EQ(w.ioctl(WATCHDOG_SET_TIMEOUT, &v), -EOPNOTSUPP);
        // The last row above left 1 here, so a 0 shows that the request did reach the driver. The
        // -EOPNOTSUPP came afterwards, when the core had no time-out to report back.
        KEXPECT_EQ(t->last_timeout, 0u);
        KEXPECT_EQ(w.ioctl(WATCHDOG_GET_TIMEOUT, &v), -EOPNOTSUPP);

        v = WATCHDOG_OPT_DISABLE;
        KEXPECT_EQ(w.ioctl(WATCHDOG_SET_OPTIONS, &v), 0);
        KEXPECT(!active(t));
        v = WATCHDOG_OPT_ENABLE;
        KEXPECT_EQ(w.ioctl(WATCHDOG_SET_OPTIONS, &v), 0);
        KEXPECT(active(t));
        // The watchdog was enabled again just above, so the 'V' is needed for the close at the end
        // of this block to stop it.
        KEXPECT_EQ(w.write("V"), 1);
    }
    KEXPECT(!active(t));
    // Without the keep-alive capability or a settable time-out.
    watchdog_unregister_device(&t->wdd);
    // The ops table still has ping and set_timeout. The refusals below therefore depend on the
    // option bits, not on missing callbacks.
    setup(t, WATCHDOG_MAGIC_CLOSE);
    KASSERT(watchdog_register_device(&t->wdd) == 0);
    {
        wdt_file w("watchdog");
        KASSERT(w.f);
        unsigned int v = 20;
        KEXPECT_EQ(w.ioctl(WATCHDOG_KEEP_ALIVE, nullptr), -EOPNOTSUPP);
        KEXPECT_EQ(w.ioctl(WATCHDOG_SET_TIMEOUT, &v), -EOPNOTSUPP);
        KEXPECT_EQ(w.ioctl(WATCHDOG_GET_TIMEOUT, &v), 0);
        KEXPECT_EQ(v, 10u);
        KEXPECT_EQ(w.write("V"), 1);
    }
    watchdog_unregister_device(&t->wdd);
}

KTEST(watchdog_dev, a_legacy_owner_of_the_minor_and_a_removed_open_watchdog)
{
    ktest_fs::mounted_fs dev{"/ktwdog", "devtmpfs"};
    static const struct file_operations legacy_fops = {};
    struct miscdevice legacy = { WATCHDOG_MINOR, "ktest-legacy-wdt", &legacy_fops };
    // Must be registered first: with the misc minor taken, the core cannot set up id 0, which owns
    // "/dev/watchdog", and falls back to id 1.
    KASSERT(misc_register(&legacy) == 0);
    test_wdt *t = &wdt_a;
    setup(t, ALL_OPTIONS);
    {
        ktest_console_capture cap;
        KASSERT(watchdog_register_device(&t->wdd) == 0);
        cap.finish();
        KEXPECT(cap.contains("a legacy watchdog module is probably present."));
    }
    KEXPECT_EQ(t->wdd.id, 1);
    KEXPECT(!strcmp(dev_name(t->wdd.dev), "watchdog1"));
    watchdog_unregister_device(&t->wdd);
    // Frees the minor again; the second half of the test needs "/dev/watchdog" to belong to the
    // watchdog.
    KEXPECT_EQ(misc_deregister(&legacy), 0);

    setup(t, ALL_OPTIONS);
    KASSERT(watchdog_register_device(&t->wdd) == 0);
    wdt_file w("watchdog");
    KASSERT(w.f);
    // Returns although the file is still open. From here on the file must answer -ENODEV without
    // calling the driver.
    watchdog_unregister_device(&t->wdd);
    unsigned int v = 0;
    KEXPECT_EQ(w.write("V"), -ENODEV);
    KEXPECT_EQ(w.ioctl(WATCHDOG_KEEP_ALIVE, nullptr), -ENODEV);
    KEXPECT_EQ(w.ioctl(WATCHDOG_GET_STATUS, &v), -ENODEV);
    // The requests that only read what the driver registered, too: its
    // records may be gone with it.
    struct watchdog_info info;
    unsigned int ten = 10, disable = WATCHDOG_OPT_DISABLE;
    struct {
        unsigned int cmd;
        void *arg;
    } reads[] = {
        { WATCHDOG_GET_SUPPORT, &info }, { WATCHDOG_GET_BOOT_STATUS, &v },
        { WATCHDOG_GET_TIMEOUT, &v },    { WATCHDOG_SET_TIMEOUT, &ten },
        { WATCHDOG_SET_OPTIONS, &disable }, { WATCHDOG_GET_TIME_LEFT, &v },
    };
    for (auto &r : reads)
        KEXPECT_EQ(w.ioctl(r.cmd, r.arg), -ENODEV, "%#x", r.cmd);
    ktest_console_capture cap;
    w.close();
    cap.finish();
    // The watchdog was running and its 'V' was refused, so the same close on a registered device
    // would have printed this message.
    KEXPECT(!cap.contains("watchdog did not stop!"), "a removed watchdog says nothing");
    // The reference taken at open outlives the unregistration and is given back by the last close.
    KEXPECT_EQ(atomic_read(&t->refs), 0);
    wdt_file gone("watchdog");
    KEXPECT_EQ(gone.err, -ENOENT, "its node went with it");
}

namespace {

// An open of "/dev/watchdog" against the removal of watchdog 0 while a
// third misc open holds the misc lock: the removal waits for that lock,
// the open (of higher priority) gets it first and must still get through.
struct removal_race {
    struct completion blocker_in, blocker_go, blocker_done, remover_done, opener_done;
    struct task_struct *remover, *opener;
    long opened;
} rrace;

// Runs with the misc lock held by the open path. Sleeping here keeps that lock taken until the
// test completes blocker_go, which lets the remover and the opener queue up behind it.
int blocker_open(struct inode *, struct file *)
{
    complete(&rrace.blocker_in);
    wait_for_completion(&rrace.blocker_go);
    return 0;
}

const struct file_operations blocker_fops = { .open = blocker_open };
struct miscdevice blocker_dev = { MISC_DYNAMIC_MINOR, "ktest-wdt-blocker", &blocker_fops };

int blocker_fn(void *)
{
    wdt_file b("ktest-wdt-blocker");
    b.close();
    // Signalled after the close, so that the test does not deregister blocker_dev while its file
    // is open.
    complete(&rrace.blocker_done);
    return 0;
}

int remover_fn(void *)
{
    watchdog_unregister_device(&wdt_a.wdd);
    complete(&rrace.remover_done);
    return 0;
}

int removed_opener_fn(void *)
{
    wdt_file w("watchdog");
    rrace.opened = w.f ? 0 : w.err;
    // Closed before the completion; left to the destructor, the close could still be running while
    // the test checks the open bit.
    w.close();
    complete(&rrace.opener_done);
    return 0;
}

} // namespace

KTEST(watchdog_dev, dev_watchdog_opened_while_watchdog_0_goes)
{
    ktest_fs::mounted_fs dev{"/ktwdog", "devtmpfs"};
    test_wdt *t = &wdt_a;
    setup(t, ALL_OPTIONS);
    KASSERT(watchdog_register_device(&t->wdd) == 0);
    KASSERT(t->wdd.id == 0);
    KASSERT(misc_register(&blocker_dev) == 0);
    init_completion(&rrace.blocker_in);
    init_completion(&rrace.blocker_go);
    init_completion(&rrace.blocker_done);
    init_completion(&rrace.remover_done);
    init_completion(&rrace.opener_done);
    // A value the opener never stores, as it writes 0 or a negative errno.
    rrace.opened = 1;

    KASSERT(!IS_ERR(kthread_run(blocker_fn, nullptr, "ktwdt-block")));
    // The lock is certain to be held from here, so the remover started next cannot slip through
    // before the opener arrives.
    wait_for_completion(&rrace.blocker_in);
    rrace.remover = kthread_run(remover_fn, nullptr, "ktwdt-remove");
    KASSERT(!IS_ERR(rrace.remover));
    // Its first wait is for the misc lock, once the device is marked gone.
    locking_ktest::wait_until_blocked(rrace.remover);
    KEXPECT(test_bit(WATCHDOG_STATE_UNREGISTERED, &t->wdd.status));
    // Created without being started, so that the real-time priority is in place before the thread
    // first waits for the lock. That priority puts it ahead of the remover, which queued earlier.
    rrace.opener = kthread_create(removed_opener_fn, nullptr, "ktwdt-open");
    KASSERT(!IS_ERR(rrace.opener));
    locking_ktest::make_fifo(rrace.opener, 10);
    wake_up_process(rrace.opener);
    locking_ktest::wait_until_blocked(rrace.opener);
    complete(&rrace.blocker_go);

    const unsigned long bound = msecs_to_jiffies(30000);    // a hang, not a slow host
    // Zero means the time ran out. The bounded waits turn a deadlock between open and removal into
    // a failed test.
    KASSERT(wait_for_completion_timeout(&rrace.opener_done, bound), "the open never returned");
    KASSERT(wait_for_completion_timeout(&rrace.remover_done, bound), "the removal never returned");
    wait_for_completion(&rrace.blocker_done);
    KEXPECT_EQ(rrace.opened, (long)-ENODEV, "the open found the watchdog going");
    KEXPECT(!test_bit(WATCHDOG_STATE_OPEN, &t->wdd.status));
    // The open was refused before the start callback. There is no unregister call at the end
    // because the remover thread has already done it.
    KEXPECT_EQ(atomic_read(&t->starts), 0);
    KEXPECT_EQ(misc_deregister(&blocker_dev), 0);
}

namespace {

// Also the count that releases the threads: all_tried fires at the last one, so fewer running
// threads would wait for ever.
constexpr int OPENERS = 8;
struct open_race {
    atomic_t opened, tried;
    struct completion all_tried, done[OPENERS];
} orace;

int opener(void *arg)
{
    int id = (int)(unsigned long)arg;
    {
        // Odd ids use the misc node and even ids the numbered one, so the race crosses both open
        // paths.
        wdt_file w((id & 1) ? "watchdog" : "watchdog0");
        if (w.f) {
            atomic_inc(&orace.opened);
            w.write("V");
        }
        // atomic_inc_return gives the value 8 to exactly one thread. complete_all also lets
        // through threads that reach the wait later, where a plain complete would release a single
        // one.
        if (atomic_inc_return(&orace.tried) == OPENERS)
            complete_all(&orace.all_tried);
        // Everyone tries while the winner holds it open.
        wait_for_completion(&orace.all_tried);
    }
    complete(&orace.done[id]);
    return 0;
}

} // namespace

KTEST(watchdog_dev, opens_racing_from_every_cpu)
{
    ktest_fs::mounted_fs dev{"/ktwdog", "devtmpfs"};
    test_wdt *t = &wdt_a;
    setup(t, ALL_OPTIONS);
    KASSERT(watchdog_register_device(&t->wdd) == 0);
    atomic_set(&orace.opened, 0);
    atomic_set(&orace.tried, 0);
    init_completion(&orace.all_tried);
    struct task_struct *tasks[OPENERS];
    // The lambda prepares done[i] before thread i exists. The threads are created asleep and bound
    // to CPUs, then woken together, so that their opens overlap.
    int n = locking_ktest::make_bound_per_cpu(tasks, OPENERS, OPENERS, [&](int i, int) {
        init_completion(&orace.done[i]);
        return kthread_create(opener, (void *)(unsigned long)i, "ktwdt/%d", i);
    });
    KASSERT(n == OPENERS);
    locking_ktest::wake_all(tasks, n);
    for (int i = 0; i < n; i++)
        wait_for_completion(&orace.done[i]);
    // The winner holds the file until the others have tried, so a second success would mean that
    // two openers got in at once.
    KEXPECT_EQ(atomic_read(&orace.opened), 1);
    KEXPECT_EQ(atomic_read(&t->starts), 1);
    KEXPECT(!active(t), "the winner closed it with the magic character");
    KEXPECT(!test_bit(WATCHDOG_STATE_OPEN, &t->wdd.status));
    watchdog_unregister_device(&t->wdd);
}

// ---- expiry: the boot with "ktest_wdt_mark=ADDR memmap=4K$ADDR" ----

namespace {

constexpr u32 MARK_ARMED = 0x77647431;    // "wdt1": the first boot armed it
constexpr u32 MARK_EXPIRED = 0x77647478;  // the expiry ran and reset
// Stays 0 when the parameter is absent or malformed, and the test then stops at its first
// assertion.
u64 mark_phys;

int __init mark_setup(char *str)
{
    char *end;
    u64 addr = memparse(str, &end);
    // Accepts the address only if something was parsed, nothing follows it and it is page aligned.
    // With 4K pages 0x1000000 passes, while 0x1000800 is dropped for its low bits 0x800.
    if (end != str && !*end && !(addr & ~PAGE_MASK))
        mark_phys = addr;
    return 1;
}
__setup("ktest_wdt_mark=", mark_setup);

// Must be mapped before the watchdog starts, because expiry_reset writes through it.
volatile u32 *mark;

// What the board's reset line does, from a context that may sleep.
void expiry_reset(struct work_struct *)
{
    // Written before the restart, as nothing after that call would run. The ioremap mapping is
    // uncached, so the value does not linger in a CPU cache when the machine resets.
    writel(MARK_EXPIRED, mark);
    kernel_restart(nullptr);
}
DECLARE_WORK(expiry_work, expiry_reset);

// Timer handlers run in atomic context, while kernel_restart may sleep, so the reset is handed to
// a workqueue.
void expiry_fired(unsigned long)
{
    schedule_work(&expiry_work);
}

} // namespace

KTEST(fatal_watchdog_expiry, an_unpinged_watchdog_resets_the_machine)
{
    KASSERT(mark_phys, "needs ktest_wdt_mark=ADDR");
    // A reserved page is kept out of the page allocator, so neither this boot nor the next
    // overwrites the mark with other data.
    KASSERT(e820_all_mapped(mark_phys, mark_phys + PAGE_SIZE, E820_RESERVED),
            "the mark must be reserved (memmap=4K$ADDR)");
    mark = (volatile u32 *)ioremap(mark_phys, PAGE_SIZE);
    KASSERT(mark);
    u32 seen = readl(mark);
    // Neither value present means this is the arming boot. On the boot after, either value skips
    // this block: MARK_EXPIRED passes, while MARK_ARMED means the machine reset without the expiry
    // and fails the check at the end, rather than arming and resetting again.
    if (seen != MARK_ARMED && seen != MARK_EXPIRED) {
        ktest_fs::mounted_fs dev{"/ktwdog", "devtmpfs"};
        test_wdt *t = &wdt_a;
        setup(t, ALL_OPTIONS);
        t->expires = true;
        setup_timer(&t->expiry, expiry_fired, 0);
        t->wdd.timeout = 1;
        KASSERT(watchdog_register_device(&t->wdd) == 0);
        // Goes in before the open, which starts the 1 second timer; written later, it could
        // overwrite MARK_EXPIRED.
        writel(MARK_ARMED, mark);
        wdt_file w("watchdog");
        KASSERT(w.f);
        // Pinged, then closed without the magic character: it keeps running.
        KEXPECT_EQ(w.write("x"), 1);
        w.close();
        KEXPECT(active(t));
        pr_info("watchdog ktest: left running, waiting for the reset\n");
        // Keeps the test from returning, so that the boot ends by the reset and not by the rest of
        // the test run.
        for (;;)
            msleep(1000);
    }
    // Clears the result so that a later boot arms afresh; the value judged below was saved in
    // seen.
    writel(0, mark);
    KEXPECT_EQ(seen, MARK_EXPIRED, "the reset came from the expiry");
}
