// The SysRq keys: the help line, the mask rules, key registration,
// /proc/sysrq-trigger and kernel.sysrq, the log-level keys, the keyboard
// filter on a test device (swallowing, the held key's release, the
// reinjection), the reset sequence with a recorder in place of the restart,
// and actions run from every CPU at once.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/sysrq.h>
#include <tovra/input.h>
#include <tovra/delay.h>
#include <tovra/moduleparam.h>
#include <tovra/new.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "sysrq_internal.h"

namespace {

constexpr __u16 SR_VENDOR = 0x5e51;
constexpr unsigned int SR_MAXREC = 256;
constexpr unsigned int SR_FAR_KEY = 300;    // past the translation table

// A fake action on a slot that is empty at start.
struct sr_fake {
    atomic_t runs;
    int last_key;
};
sr_fake sr_fakes[2];

void sr_fake_handler0(int key)
{
    sr_fakes[0].last_key = key;
    atomic_inc(&sr_fakes[0].runs);
}
void sr_fake_handler1(int key)
{
    sr_fakes[1].last_key = key;
    atomic_inc(&sr_fakes[1].runs);
}

// An action registered on key for the guard's life (the slot's old entry
// is put back).
struct sr_op_guard {
    int key;
    struct sysrq_key_op op;
    struct sysrq_key_op *old;
    int error;
    sr_op_guard(int k, int mask, int which = 0)
        : key(k), op{ which ? sr_fake_handler1 : sr_fake_handler0, "fake(?)", "Fake action", mask }
    {
        sr_fakes[which] = {};
        old = __sysrq_get_key_op(key);
        if (old)
            unregister_sysrq_key(key, old);
        error = register_sysrq_key(key, &op);
    }
    ~sr_op_guard()
    {
        unregister_sysrq_key(key, &op);
        if (old)
            register_sysrq_key(key, old);
    }
};

// The mask and always-enabled as a case sets them, put back at its end.
struct sr_mask_guard {
    int saved_mask = sysrq_enabled;
    bool saved_always = sysrq_always_enabled;
    int saved_level = console_loglevel;
    ~sr_mask_guard()
    {
        sysrq_always_enabled = saved_always;
        sysrq_toggle_support(saved_mask);
        console_loglevel = saved_level;
    }
};

// What handlers after the filter see of the test device.
struct sr_rec {
    struct input_handle handle;
    struct input_value v[SR_MAXREC];
    unsigned int n;
    // Set (under the event lock) to hold a reinjection of st until this
    // task waits for the event lock: its key then meets the reinjection
    // whether or not the host runs both CPUs at once.
    struct task_struct *hold_for;
    struct sysrq_state *hold_st;
};

struct sr_handler {
    struct input_handler h;
    struct sr_rec *rec;
};

void sr_events(struct input_handle *handle, const struct input_value *vals, unsigned int count)
{
    auto *r = container_of(handle, struct sr_rec, handle);
    for (unsigned int i = 0; i < count; i++)
        if (r->n < SR_MAXREC)
            r->v[r->n++] = vals[i];
    struct task_struct *t = r->hold_for;
    if (!t || !READ_ONCE(r->hold_st->reinjecting))
        return;
    r->hold_for = nullptr;
    // Inside the reinjection, which holds the event lock. The bound only
    // guards a hang.
    const struct rt_mutex *lock = &handle->dev->event_lock.lock;
    const u64 start = sched_clock();
    for (;;) {
        struct rt_mutex_waiter *w = READ_ONCE(t->pi_blocked_on);
        if (rt_mutex_real_waiter(w) && READ_ONCE(w->lock) == lock)
            break;
        if (sched_clock() - start > 30ULL * NSEC_PER_SEC)
            break;
        cpu_relax();
    }
}

int sr_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    auto *sh = container_of(handler, struct sr_handler, h);
    auto *r = (struct sr_rec *)kzalloc(sizeof(struct sr_rec), GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    r->handle.dev = dev;
    r->handle.handler = handler;
    r->handle.name = handler->name;
    int error = input_register_handle(&r->handle);
    if (!error && (error = input_open_device(&r->handle)))
        input_unregister_handle(&r->handle);
    if (error) {
        kfree(r);
        return error;
    }
    sh->rec = r;
    return 0;
}

void sr_disconnect(struct input_handle *handle)
{
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(container_of(handle, struct sr_rec, handle));
}

const struct input_device_id sr_ids[] = {
    { .flags = INPUT_DEVICE_ID_MATCH_VENDOR, .vendor = SR_VENDOR },
    {},
};

// A keyboard (keys 1..127 and one far code, relative X), the recording
// handler and the filter's state of it.
struct sr_kbd {
    struct sr_handler sh = {};
    struct input_dev *dev = nullptr;
    bool handler_ok = false;
    explicit sr_kbd(int product = 1, bool record = true)
    {
        if (record) {
            sh.h.events = sr_events;
            sh.h.connect = sr_connect;
            sh.h.disconnect = sr_disconnect;
            sh.h.name = "sr-record";
            sh.h.id_table = sr_ids;
            if (input_register_handler(&sh.h))
                return;
            handler_ok = true;
        }
        dev = input_allocate_device();
        if (!dev)
            return;
        dev->name = "sysrq test keyboard";
        dev->id.bustype = BUS_VIRTUAL;
        dev->id.vendor = SR_VENDOR;
        dev->id.product = (__u16)product;
        for (unsigned int k = 1; k < 128; k++)
            input_set_capability(dev, EV_KEY, k);
        input_set_capability(dev, EV_KEY, SR_FAR_KEY);
        input_set_capability(dev, EV_REL, REL_X);
        dev->rep[REP_DELAY] = 250;  // no repeat by the core
        if (input_register_device(dev)) {
            input_free_device(dev);
            dev = nullptr;
        }
    }
    ~sr_kbd()
    {
        if (dev)
            input_unregister_device(dev);
        if (handler_ok)
            input_unregister_handler(&sh.h);
    }
    struct sr_rec *rec() { return sh.rec; }
    struct sysrq_state *state()
    {
        struct input_handle *handle;
        list_for_each_entry(handle, &dev->h_list, d_node)
            if (handle->handler == &sysrq_handler)
                return (struct sysrq_state *)handle->private_;
        return nullptr;
    }
    void key(unsigned int code, int value)
    {
        input_event(dev, EV_KEY, code, value);
        input_sync(dev);
    }
    // The keys seen after the filter, as "code:value" words.
    void seen(char *buf, size_t len, bool keys_only = true)
    {
        buf[0] = 0;
        size_t off = 0;
        for (unsigned int i = 0; i < rec()->n && off + 16 < len; i++) {
            const struct input_value &v = rec()->v[i];
            if (v.type == EV_SYN)
                continue;
            if (keys_only && v.type != EV_KEY)
                continue;
            off += (size_t)snprintf(buf + off, len - off, "%s%s%u:%d", off ? " " : "",
                                    v.type == EV_REL ? "rel" : "", v.code, v.value);
        }
    }
};

// The reset recorder in place of the sync and restart.
atomic_t sr_resets;
void sr_fake_reset(void)
{
    atomic_inc(&sr_resets);
}

struct sr_reset_guard {
    void (*saved)(void) = sysrq_reset_fn;
    int saved_ms = sysrq_reset_downtime_ms;
    sr_reset_guard()
    {
        atomic_set(&sr_resets, 0);
        sysrq_reset_fn = sr_fake_reset;
    }
    ~sr_reset_guard()
    {
        sysrq_reset_downtime_ms = saved_ms;
        sysrq_reset_seq_len = 0;
        __atomic_add_fetch(&sysrq_reset_seq_version, 1, __ATOMIC_SEQ_CST);
        sysrq_reset_fn = saved;
    }
};

// Sets the reset sequence through its parameter, as the sysfs file or the
// command line do.
int sr_set_reset_seq(const char *val)
{
    for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
        if (strcmp(kp->name, "sysrq.reset_seq"))
            continue;
        char buf[64];
        strlcpy(buf, val, sizeof(buf));
        __kernel_param_lock();
        int r = kp->ops->set(buf, kp);
        __kernel_param_unlock();
        return r;
    }
    return -ENOENT;
}

const char sr_help_line[] =
    "SysRq : HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) "
    "memory-full-oom-kill(f) kill-all-tasks(i) thaw-filesystems(j) sak(k) "
    "show-backtrace-all-active-cpus(l) show-memory-usage(m) nice-all-RT-tasks(n) "
    "poweroff(o) show-registers(p) show-all-timers(q) unraw(r) sync(s) show-task-states(t) unmount(u) "
    "show-blocked-tasks(w) dump-ftrace-buffer(z) \n";

} // namespace

KTEST(sysrq, keys_without_an_action_print_each_help_text_once_in_table_order)
{
    sr_mask_guard m;
    console_loglevel = 1;   // the help shows whatever the level
    static const int keys[] = { 'h', 'x', 'A', '!', 0, 0x81, -5, 1000 };
    for (int key : keys) {
        ktest_console_capture cap;
        __handle_sysrq(key, true);
        const char *text = cap.finish();
        KEXPECT(strstr(text, sr_help_line), "key %d: %s", key, text);
        KEXPECT_EQ(console_loglevel, 1, "key %d", key);
    }
}

KTEST(sysrq, the_mask_decides_which_actions_run)
{
    sr_mask_guard m;
    sr_op_guard g('x', 0);
    KASSERT(!g.error);
    struct row {
        int mask;
        bool always;
        int op_mask;
        int via;        // 0 handle_sysrq, 1 __handle_sysrq checked, 2 unchecked
        bool runs;
        const char *text;   // expected on the console, or null for nothing
    };
    static const row rows[] = {
        { 0x1b6, false, SYSRQ_ENABLE_DUMP, 0, false, "This sysrq operation is disabled." },
        { 0x1b6, false, SYSRQ_ENABLE_LOG, 0, true, "SysRq : Fake action" },
        { 0x1b6, false, SYSRQ_ENABLE_DUMP, 2, true, "SysRq : Fake action" },
        { 0x1b6, false, 0, 1, false, "This sysrq operation is disabled." },
        { 1, false, 0, 0, true, "SysRq : Fake action" },
        { 1, false, SYSRQ_ENABLE_BOOT, 0, true, "SysRq : Fake action" },
        { 0x1b6, true, 0, 0, true, "SysRq : Fake action" },
        { SYSRQ_ENABLE_SIGNAL, false, SYSRQ_ENABLE_SIGNAL | SYSRQ_ENABLE_DUMP, 0, true, nullptr },
        { 0, false, SYSRQ_ENABLE_LOG, 0, false, nullptr },
        { 0, false, SYSRQ_ENABLE_LOG, 1, false, "This sysrq operation is disabled." },
        { 0, true, SYSRQ_ENABLE_LOG, 0, true, "SysRq : Fake action" },
        { 0, false, 0, 2, true, "SysRq : Fake action" },
    };
    for (const row &r : rows) {
        unsigned int i = (unsigned int)(&r - rows);
        sysrq_always_enabled = r.always;
        sysrq_toggle_support(r.mask);
        g.op.enable_mask = r.op_mask;
        atomic_set(&sr_fakes[0].runs, 0);
        console_loglevel = 3;
        ktest_console_capture cap;
        if (r.via == 0)
            handle_sysrq('x');
        else
            __handle_sysrq('x', r.via == 1);
        const char *text = cap.finish();
        KEXPECT_EQ(atomic_read(&sr_fakes[0].runs), r.runs ? 1 : 0, "row %u", i);
        if (r.text)
            KEXPECT(strstr(text, r.text), "row %u: %s", i, text);
        else if (!r.runs)
            KEXPECT(!strstr(text, "SysRq"), "row %u: %s", i, text);
        KEXPECT_EQ(console_loglevel, 3, "row %u", i);
    }
}

KTEST(sysrq, keys_register_only_on_their_expected_old_entry)
{
    static struct sysrq_key_op a = { sr_fake_handler0, "a(x)", "A", 0 };
    static struct sysrq_key_op b = { sr_fake_handler1, "b(x)", "B", 0 };
    KASSERT(!__sysrq_get_key_op('x'), "x is empty at start");
    struct row {
        const char *what;
        int (*fn)(int, struct sysrq_key_op *);
        int key;
        struct sysrq_key_op *op;
        int result;
        struct sysrq_key_op *after;     // the slot of 'x' afterwards
    };
    const row rows[] = {
        { "register on an empty slot", register_sysrq_key, 'x', &a, 0, &a },
        { "register on a taken slot", register_sysrq_key, 'x', &b, -1, &a },
        { "unregister another entry", unregister_sysrq_key, 'x', &b, -1, &a },
        { "unregister nothing", unregister_sysrq_key, 'x', nullptr, -1, &a },
        { "unregister its own", unregister_sysrq_key, 'x', &a, 0, nullptr },
        { "unregister again", unregister_sysrq_key, 'x', &a, -1, nullptr },
        { "register on an upper-case key", register_sysrq_key, 'X', &a, -1, nullptr },
        { "register on a symbol", register_sysrq_key, '@', &a, -1, nullptr },
        { "register on a byte past ASCII", register_sysrq_key, 0xf8, &a, -1, nullptr },
        { "register on a digit's slot", register_sysrq_key, '5', &a, -1, nullptr },
    };
    for (const row &r : rows) {
        KEXPECT_EQ(r.fn(r.key, r.op), r.result, "%s", r.what);
        KEXPECT(__sysrq_get_key_op('x') == r.after, "%s", r.what);
    }
    KEXPECT(__sysrq_get_key_op('5') && __sysrq_get_key_op('5') == __sysrq_get_key_op('0'),
            "the digits keep their entry");
    // An entry registered on two slots is named once in the help, at the first.
    KASSERT(!register_sysrq_key('x', &a) && !register_sysrq_key('y', &a));
    ktest_console_capture cap;
    __handle_sysrq('h', false);
    const char *text = cap.finish();
    const char *first = strstr(text, "a(x) ");
    KEXPECT(first && !strstr(first + 1, "a(x)"), "%s", text);
    KEXPECT(first && strstr(text, "show-blocked-tasks(w) a(x) dump-ftrace-buffer(z) \n"), "%s", text);
    unregister_sysrq_key('x', &a);
    unregister_sysrq_key('y', &a);
}

KTEST(sysrq, the_trigger_file_runs_its_first_byte_without_the_mask)
{
    sr_mask_guard m;
    sr_op_guard g('x', SYSRQ_ENABLE_DUMP);
    KASSERT(!g.error);
    sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);
    ktest_fs::mounted_fs proc("/ktest_sysrq_proc", "proc");
    KASSERT(proc.ok(), "%d", proc.err);

    // The first byte only, whatever follows; not masked.
    KEXPECT_EQ(ktest_fs::write_text("/ktest_sysrq_proc/sysrq-trigger", "xb\n"), 3);
    KEXPECT_EQ(atomic_read(&sr_fakes[0].runs), 1);
    KEXPECT_EQ(sr_fakes[0].last_key, 'x');
    // Even with SysRq off altogether.
    sysrq_toggle_support(0);
    KEXPECT_EQ(ktest_fs::write_text("/ktest_sysrq_proc/sysrq-trigger", "x"), 1);
    KEXPECT_EQ(atomic_read(&sr_fakes[0].runs), 2);
    sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);

    struct file *f = filp_open("/ktest_sysrq_proc/sysrq-trigger", O_WRONLY, 0);
    KASSERT(!IS_ERR(f));
    loff_t pos = 0;
    {
        ktest_fs::kernel_ds ds;
        char c = 'x';
        KEXPECT_EQ(vfs_write(f, as_user_ptr(&c), 0, &pos), 0, "an empty write");
    }
    KEXPECT_EQ(atomic_read(&sr_fakes[0].runs), 2, "the empty write ran nothing");
    // A user address with nothing behind it (this thread has no user memory).
    KEXPECT_EQ(vfs_write(f, user_ptr<const char>(0x1000UL), 4, &pos), -EFAULT);
    KEXPECT_EQ(vfs_write(f, user_ptr<const char>(0xfffff000UL), 1, &pos), -EFAULT,
               "an address of the kernel");
    KEXPECT_EQ(atomic_read(&sr_fakes[0].runs), 2);
    filp_close(f, nullptr);
    flush_delayed_fput();
}

KTEST(sysrq, kernel_sysrq_registers_the_filter_as_it_turns_on_and_off)
{
    sr_mask_guard m;
    sysrq_always_enabled = false;
    sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);
    ktest_fs::mounted_fs proc("/ktest_sysrq_proc", "proc");
    KASSERT(proc.ok(), "%d", proc.err);
    const char *file = "/ktest_sysrq_proc/sys/kernel/sysrq";
    char buf[32];
    KEXPECT(ktest_fs::read_text(file, buf, sizeof(buf)) > 0 && !strcmp(buf, "438\n"), "%s", buf);
    KEXPECT(sysrq_handler_registered);

    struct row {
        const char *write;
        bool always;
        int mask;
        bool registered;
    };
    static const row rows[] = {
        { "0", false, 0, false },
        { "0", false, 0, false },       // no change: nothing unregistered twice
        { "8", false, 8, true },
        { "1", false, 1, true },
        { "0", true, 0, true },         // always-enabled keeps it
    };
    for (const row &r : rows) {
        sysrq_always_enabled = r.always;
        KEXPECT(ktest_fs::write_text(file, r.write) > 0, "%s", r.write);
        KEXPECT_EQ(sysrq_enabled, r.mask, "%s", r.write);
        KEXPECT_EQ(sysrq_handler_registered, r.registered, "%s", r.write);
    }
    // The filter reaches keyboards again once it comes back.
    sysrq_always_enabled = false;
    KEXPECT(ktest_fs::write_text(file, "0") > 0);
    KEXPECT(!sysrq_handler_registered);
    sr_kbd k;
    KASSERT(k.dev && k.rec());
    KEXPECT(!k.state(), "no filter on the keyboard");
    KEXPECT(ktest_fs::write_text(file, "438") > 0);
    KEXPECT(sysrq_handler_registered);
    KEXPECT(k.state(), "the filter connected");
}

KTEST(sysrq, loglevel_keys_set_the_console_level_and_say_so)
{
    sr_mask_guard m;
    sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);
    static const struct {
        int start;
        int key;
        int after;
        const char *text;
    } rows[] = {
        { 4, '3', 3, "Loglevel set to 3" },
        { 1, '9', 9, "Loglevel set to 9" },
        { 7, '0', 0, "Loglevel set to 0" },
        // A refused action leaves the level alone, and says so at any level.
        { 2, 't', 2, "This sysrq operation is disabled." },
    };
    for (const auto &r : rows) {
        console_loglevel = r.start;
        ktest_console_capture cap;
        handle_sysrq(r.key);
        const char *text = cap.finish();
        KEXPECT(strstr(text, r.text), "%c: %s", r.key, text);
        if (r.key != 't')
            KEXPECT(strstr(text, "SysRq : Changing Loglevel"), "%c: %s", r.key, text);
        KEXPECT_EQ(console_loglevel, r.after, "%c", r.key);
    }
    // The new level is the console's: an information line is not shown at 3.
    console_loglevel = 5;
    handle_sysrq('3');
    ktest_console_capture cap;
    printk(KERN_INFO "sysrq-ktest: hidden\n");
    printk(KERN_CRIT "sysrq-ktest: shown\n");
    const char *text = cap.finish();
    KEXPECT(!strstr(text, "hidden") && strstr(text, "shown"), "%s", text);
}

// The filter's cases: SysRq on, x's action a counted fake, a keyboard.
struct sr_filter_fixture {
    sr_mask_guard m;
    int toggled = sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);
    sr_op_guard g{ 'x', SYSRQ_ENABLE_LOG };
    sr_kbd k;
    bool ok() { return !g.error && k.dev && k.rec() && k.state(); }
};

KTEST(sysrq, the_filter_runs_alt_sysrq_keys_and_swallows_the_mode)
{
    sr_filter_fixture fx;
    KASSERT(fx.ok());
    sr_kbd &k = fx.k;
    char seen[512];

    // Alt + SysRq + x: the action runs once (a repeat does not run it);
    // only the Alt's press and release get through, and nothing is
    // reinjected after the mode.
    k.key(KEY_LEFTALT, 1);
    k.key(KEY_SYSRQ, 1);
    k.key(KEY_X, 1);
    k.key(KEY_X, 2);
    k.key(KEY_X, 0);
    input_event(k.dev, EV_REL, REL_X, 5);
    input_sync(k.dev);
    k.key(KEY_SYSRQ, 0);
    k.key(KEY_LEFTALT, 0);
    flush_scheduled_work();
    KEXPECT_EQ(atomic_read(&sr_fakes[0].runs), 1);
    KEXPECT_EQ(sr_fakes[0].last_key, 'x');
    k.seen(seen, sizeof(seen), false);
    KEXPECT(!strcmp(seen, "56:1 56:0"), "%s", seen);
    KEXPECT(!test_bit(KEY_SYSRQ, k.dev->key), "the swallowed SysRq is not down");
    KEXPECT(!k.state()->active);

    // Right Alt starts the mode; a left Alt's release does not end it. A
    // key held before the mode has its release passed; a key past the
    // translation table prints the help.
    k.rec()->n = 0;
    k.key(KEY_A, 1);
    k.key(KEY_RIGHTALT, 1);
    k.key(KEY_SYSRQ, 1);
    k.key(KEY_LEFTALT, 1);
    k.key(KEY_LEFTALT, 0);
    KEXPECT(k.state()->active, "the other Alt's release");
    k.key(KEY_A, 0);
    ktest_console_capture cap;
    k.key(SR_FAR_KEY, 1);
    const char *text = cap.finish();
    KEXPECT(strstr(text, "SysRq : HELP : loglevel(0-9) "), "%s", text);
    k.key(SR_FAR_KEY, 0);
    k.key(KEY_X, 1);
    k.key(KEY_X, 0);
    k.key(KEY_RIGHTALT, 0);
    flush_scheduled_work();
    KEXPECT_EQ(atomic_read(&sr_fakes[0].runs), 2);
    k.seen(seen, sizeof(seen));
    KEXPECT(!strcmp(seen, "30:1 100:1 30:0 100:0"), "%s", seen);

    // SysRq without Alt is an ordinary key.
    k.rec()->n = 0;
    k.key(KEY_SYSRQ, 1);
    k.key(KEY_X, 1);
    k.key(KEY_X, 0);
    k.key(KEY_SYSRQ, 0);
    flush_scheduled_work();
    KEXPECT_EQ(atomic_read(&sr_fakes[0].runs), 2);
    k.seen(seen, sizeof(seen));
    KEXPECT(!strcmp(seen, "99:1 45:1 45:0 99:0"), "%s", seen);
    for (unsigned int c = 0; c < KEY_CNT; c++)
        KEXPECT(!test_bit(c, k.dev->key), "key %u left down", c);
}

KTEST(sysrq, alt_sysrq_alone_is_sent_again_after_the_mode)
{
    sr_mask_guard m;
    sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);
    sr_kbd k;
    KASSERT(k.dev && k.rec() && k.state());
    char seen[512];
    k.key(KEY_LEFTALT, 1);
    k.key(KEY_SYSRQ, 1);
    k.key(KEY_SYSRQ, 0);
    k.key(KEY_LEFTALT, 0);
    flush_scheduled_work();
    k.seen(seen, sizeof(seen));
    KEXPECT(!strcmp(seen, "56:1 56:0 56:1 99:1 99:0 56:0"), "%s", seen);
    // The reinjected report ends in a marker, after the Alt's release.
    struct sr_rec *r = k.rec();
    KEXPECT(r->n >= 2 && r->v[r->n - 1].type == EV_SYN && r->v[r->n - 2].code == KEY_LEFTALT,
            "%u values", r->n);
    KEXPECT(!k.state()->reinjecting && !k.state()->active);
    for (unsigned int c = 0; c < KEY_CNT; c++)
        KEXPECT(!test_bit(c, k.dev->key), "key %u left down", c);
}

// The reinjection is work: it may run at any later moment, here called at the
// two worst ones, into the keyboard's events that came after the mode.
KTEST(sysrq, a_late_reinjection_never_mixes_with_the_keys_that_came_after_it)
{
    sr_filter_fixture fx;
    KASSERT(fx.ok());
    sr_kbd &k = fx.k;
    struct sysrq_state *st = k.state();
    char seen[512];

    // In the middle of a new mode: nothing is injected, and the mode still
    // ends with its Alt's release.
    k.key(KEY_LEFTALT, 1);
    k.key(KEY_SYSRQ, 1);
    k.key(KEY_LEFTALT, 0);
    flush_work(&st->reinject_work);
    k.key(KEY_LEFTALT, 1);
    k.key(KEY_SYSRQ, 1);
    st->reinject_work.func(&st->reinject_work);
    k.key(KEY_X, 1);
    k.key(KEY_X, 0);
    k.key(KEY_SYSRQ, 0);
    k.key(KEY_LEFTALT, 0);
    flush_work(&st->reinject_work);
    KEXPECT_EQ(atomic_read(&sr_fakes[0].runs), 1);
    KEXPECT(!st->active, "the mode ended");
    k.seen(seen, sizeof(seen));
    KEXPECT(!strcmp(seen, "56:1 56:0 56:1 99:1 99:0 56:0 56:1 56:0"), "%s", seen);

    // Between a key of the keyboard and its report's marker: that key goes
    // through the filter (an Alt press that starts the next mode). Whether
    // the first mode's reinjection already ran is the scheduler's choice;
    // the action runs either way.
    k.key(KEY_LEFTALT, 1);
    k.key(KEY_SYSRQ, 1);
    k.key(KEY_LEFTALT, 0);
    cancel_work_sync(&st->reinject_work);
    input_event(k.dev, EV_KEY, KEY_LEFTALT, 1);
    st->reinject_work.func(&st->reinject_work);
    input_sync(k.dev);
    k.key(KEY_SYSRQ, 1);
    k.key(KEY_X, 1);
    k.key(KEY_X, 0);
    k.key(KEY_SYSRQ, 0);
    k.key(KEY_LEFTALT, 0);
    flush_work(&st->reinject_work);
    KEXPECT_EQ(atomic_read(&sr_fakes[0].runs), 2, "the press after the late work");
    KEXPECT(!st->active && !st->reinjecting);
    for (unsigned int c = 0; c < KEY_CNT; c++)
        KEXPECT(!test_bit(c, k.dev->key), "key %u left down", c);
}

namespace {

// A key from another CPU, pressed as soon as it sees a reinjection under
// way: it must wait for all six of its events, and then meet the filter.
struct sr_intruder {
    struct sysrq_state *st;
    struct input_dev *dev;
    atomic_t round;         // the round under way; -round once it is over
    atomic_t pressed;       // the round in which the key went in
    atomic_t ack;           // the last round it saw end
    bool stop;
};

int sr_intruder_fn(void *p)
{
    auto *in = static_cast<sr_intruder *>(p);
    int done = 0;
    while (!READ_ONCE(in->stop)) {
        int round = atomic_read(&in->round);
        if (round < 0) {
            // Round -round is over: say so, whether the key went in or not.
            atomic_set(&in->ack, -round);
        } else if (round && round != done && READ_ONCE(in->st->reinjecting)) {
            input_event(in->dev, EV_KEY, KEY_F2, 1);
            input_sync(in->dev);
            done = round;
            atomic_set(&in->pressed, round);
            continue;
        }
        cpu_relax();
    }
    return wait_for_stop();
}

} // namespace

// The reinjection's six events arrive as one run while another CPU presses
// a key the moment it sees the work inject: the key comes after them,
// through the filter (which notes it held down). The recorder holds each
// reinjection until that key waits for the event lock.
KTEST(sysrq, a_key_from_another_cpu_waits_for_the_reinjection_and_meets_the_filter)
{
    if (num_online_cpus() < 2)
        return;
    sr_filter_fixture fx;
    KASSERT(fx.ok());
    sr_kbd &k = fx.k;
    struct sysrq_state *st = k.state();
    struct sr_rec *r = k.rec();
    static sr_intruder in;
    in.st = st;
    in.dev = k.dev;
    atomic_set(&in.round, 0);
    atomic_set(&in.pressed, 0);
    atomic_set(&in.ack, 0);
    in.stop = false;
    // The case, and so the work it queues, on this CPU; the other key on
    // another, where it spins: on one CPU the two could never overlap.
    cpumask_t saved = current->cpus_allowed;
    KASSERT(set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())) == 0);
    unsigned int here = raw_smp_processor_id();
    struct task_struct *t = kthread_create(sr_intruder_fn, &in, "sr-intruder");
    if (IS_ERR(t))
        set_cpus_allowed_ptr(current, &saved);
    KASSERT(!IS_ERR(t));
    kthread_bind(t, cpumask_any_but(cpu_online_mask, here));
    get_task_struct(t);
    wake_up_process(t);

    // Rounds until enough overlapped; a minute without one only guards a
    // hang.
    const int want = 10;
    int overlapped = 0, rounds = 0;
    unsigned long last_overlap = jiffies;
    static struct input_value v[SR_MAXREC];
    for (int round = 1; overlapped < want && time_before(jiffies, last_overlap + 60 * HZ);
         round++) {
        rounds = round;
        unsigned long flags;
        spin_lock_irqsave(&k.dev->event_lock, flags);
        r->n = 0;
        r->hold_st = st;
        r->hold_for = t;
        spin_unlock_irqrestore(&k.dev->event_lock, flags);
        atomic_set(&in.round, round);
        k.key(KEY_LEFTALT, 1);
        k.key(KEY_SYSRQ, 1);
        k.key(KEY_SYSRQ, 0);
        k.key(KEY_LEFTALT, 0);
        flush_work(&st->reinject_work);
        atomic_set(&in.round, -round);
        // The key is in by now or was never sent this round.
        if (!spin_until([&] { return atomic_read(&in.ack) == round; }, 60))
            break;
        unsigned int n;
        spin_lock_irqsave(&k.dev->event_lock, flags);
        bool pressed = atomic_read(&in.pressed) == round;
        n = r->n;
        memcpy(v, r->v, n * sizeof(v[0]));
        bool held = test_bit(KEY_F2, st->key_down);
        spin_unlock_irqrestore(&k.dev->event_lock, flags);
        if (!pressed)
            continue;
        overlapped++;
        last_overlap = jiffies;
        k.key(KEY_F2, 0);
        // The six: Alt, SysRq, marker, SysRq up, Alt up, marker.
        unsigned int i = 0;
        while (i < n && !(v[i].type == EV_KEY && v[i].code == KEY_SYSRQ && v[i].value == 1))
            i++;
        bool run = i >= 1 && i + 4 < n && v[i - 1].type == EV_KEY && v[i - 1].code == KEY_LEFTALT &&
                   v[i + 1].type == EV_SYN && v[i + 2].type == EV_KEY &&
                   v[i + 2].code == KEY_SYSRQ && v[i + 3].type == EV_KEY &&
                   v[i + 3].code == KEY_LEFTALT && v[i + 4].type == EV_SYN;
        KEXPECT(run, "round %d: the reinjection not one run (%u values, SysRq at %u)", round, n, i);
        KEXPECT(held, "round %d: the other CPU's key passed by the filter", round);
        if (!run || !held)
            break;
    }
    {
        unsigned long flags;
        spin_lock_irqsave(&k.dev->event_lock, flags);
        r->hold_for = nullptr;
        spin_unlock_irqrestore(&k.dev->event_lock, flags);
    }
    WRITE_ONCE(in.stop, true);
    kthread_stop(t);
    put_task_struct(t);
    set_cpus_allowed_ptr(current, &saved);
    KEXPECT(overlapped >= want, "%d of %d rounds overlapped", overlapped, rounds);
    for (unsigned int c = 0; c < KEY_CNT; c++)
        KEXPECT(!test_bit(c, k.dev->key), "key %u left down", c);
}

KTEST(sysrq, the_reset_sequence_restarts_unless_another_key_came_between)
{
    sr_mask_guard m;
    sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);
    sr_reset_guard rg;
    // A reset requested once makes the next one run "b" first.
    sr_op_guard b('b', SYSRQ_ENABLE_BOOT, 1);
    KASSERT(!b.error);
    sysrq_reset_downtime_ms = 0;
    KASSERT(!sr_set_reset_seq("2,3,4"));
    sr_kbd k;
    KASSERT(k.dev && k.rec() && k.state());

    struct step {
        unsigned int code;
        int value;
        int resets;     // the recorder's count afterwards
    };
    static const step steps[] = {
        { 2, 1, 0 }, { 3, 1, 0 }, { 3, 2, 0 }, { 4, 1, 1 },     // all three held
        { 4, 0, 1 }, { 4, 1, 2 },                               // the last one again
        { 2, 0, 2 }, { 3, 0, 2 }, { 4, 0, 2 },
        { 2, 1, 2 }, { KEY_Q, 1, 2 }, { KEY_Q, 0, 2 },          // another key between
        { 3, 1, 2 }, { 4, 1, 2 },                               // cancelled
        { 4, 0, 2 }, { 3, 0, 2 }, { 2, 0, 2 },                  // all up: lifted
        { 3, 1, 2 }, { 4, 1, 2 }, { 2, 1, 3 },                  // any order
        { 2, 0, 3 }, { 3, 0, 3 }, { 4, 0, 3 },
    };
    for (const step &s : steps) {
        unsigned int i = (unsigned int)(&s - steps);
        k.key(s.code, s.value);
        KEXPECT_EQ(atomic_read(&sr_resets), s.resets, "step %u", i);
    }
    KEXPECT_EQ(atomic_read(&sr_fakes[1].runs), 2, "b before each reset after the first");
    KEXPECT(k.state()->reset_requested);

    // A new sequence is exactly its own keys.
    atomic_set(&sr_resets, 0);
    KASSERT(!sr_set_reset_seq("5,6"));
    k.key(2, 1);
    k.key(3, 1);
    k.key(4, 1);
    KEXPECT_EQ(atomic_read(&sr_resets), 0, "the old sequence");
    k.key(2, 0);
    k.key(3, 0);
    k.key(4, 0);
    k.key(5, 1);
    k.key(6, 1);
    KEXPECT_EQ(atomic_read(&sr_resets), 1, "the new sequence");
    k.key(5, 0);
    k.key(6, 0);

    // Keys already held when the sequence changes cancel it until released.
    k.key(7, 1);
    KASSERT(!sr_set_reset_seq("7,8"));
    k.key(8, 1);
    KEXPECT_EQ(atomic_read(&sr_resets), 1, "held across the change");
    k.key(7, 0);
    k.key(8, 0);
    k.key(7, 1);
    k.key(8, 1);
    KEXPECT_EQ(atomic_read(&sr_resets), 2);
    k.key(7, 0);
    k.key(8, 0);

    // A sequence key pressed in SysRq mode was never counted: its release
    // after the mode leaves the count of the other key held.
    {
        sr_op_guard a('a', SYSRQ_ENABLE_LOG);
        KASSERT(!a.error);
        KASSERT(!sr_set_reset_seq("30,31"));
        atomic_set(&sr_resets, 0);
        k.key(KEY_LEFTALT, 1);
        k.key(KEY_SYSRQ, 1);
        k.key(KEY_A, 1);            // 30: runs "a"
        k.key(KEY_SYSRQ, 0);
        k.key(KEY_LEFTALT, 0);
        KEXPECT_EQ(atomic_read(&sr_fakes[0].runs), 1);
        k.key(KEY_S, 1);            // 31, with 30 still down but uncounted
        k.key(KEY_A, 0);
        k.key(KEY_A, 1);
        KEXPECT_EQ(atomic_read(&sr_resets), 1, "both held");
        k.key(KEY_A, 0);
        k.key(KEY_S, 0);
        flush_scheduled_work();
        KASSERT(!sr_set_reset_seq("7,8"));
    }

    // Codes past the key space are refused; a 0 ends the sequence.
    static const struct {
        const char *val;
        int result;
    } params[] = {
        { "768", -EINVAL }, { "2,768", -EINVAL }, { "70000", -EINVAL }, { "-1", -EINVAL },
        { "x", -EINVAL }, { "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21", -EINVAL },
        { "767", 0 }, { "9,0,10", 0 },
    };
    for (const auto &p : params) {
        KEXPECT_EQ(sr_set_reset_seq(p.val), p.result, "%s", p.val);
        if (p.result)
            KEXPECT(sysrq_reset_seq_len == 2 && sysrq_reset_seq[0] == 7 &&
                        sysrq_reset_seq[1] == 8,
                    "%s: the sequence stays", p.val);
    }
    atomic_set(&sr_resets, 0);
    k.key(9, 1);
    KEXPECT_EQ(atomic_read(&sr_resets), 1, "9 alone is the sequence");
    k.key(9, 0);
}

KTEST(sysrq, a_downtime_waits_for_the_keys_to_stay_down)
{
    sr_mask_guard m;
    sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);
    sr_reset_guard rg;
    KASSERT(!sr_set_reset_seq("2,3"));
    sr_kbd k;
    KASSERT(k.dev && k.rec() && k.state());
    struct sysrq_state *st = k.state();

    // Released before the time: no reset.
    sysrq_reset_downtime_ms = 600000;
    k.key(2, 1);
    k.key(3, 1);
    KEXPECT(timer_pending(&st->keyreset_timer));
    KEXPECT_EQ(atomic_read(&sr_resets), 0);
    k.key(3, 0);
    KEXPECT(!timer_pending(&st->keyreset_timer), "a release stops the wait");
    k.key(3, 1);
    KEXPECT(timer_pending(&st->keyreset_timer));
    k.key(KEY_Q, 1);
    KEXPECT(!timer_pending(&st->keyreset_timer), "another key stops the wait");
    k.key(KEY_Q, 0);
    k.key(2, 0);
    k.key(3, 0);
    KEXPECT_EQ(atomic_read(&sr_resets), 0);

    // Held for the time: the reset comes from the timer's work.
    sysrq_reset_downtime_ms = 1;
    k.key(2, 1);
    k.key(3, 1);
    KEXPECT(yield_until([] { return atomic_read(&sr_resets) == 1; }, 30));
    KEXPECT(st->reset_requested);
    k.key(2, 0);
    k.key(3, 0);
}

namespace {

struct sr_storm {
    atomic_t done;
    int rounds;
    atomic_t ready;
    int n;
};

// Each CPU its own keyboard, Alt + SysRq + x over and over.
int sr_storm_fn(void *p)
{
    auto *s = (sr_storm *)p;
    void *mem = kmalloc(sizeof(sr_kbd), GFP_KERNEL);
    auto *k = mem ? new (mem) sr_kbd(2 + (int)raw_smp_processor_id(), false) : nullptr;
    // Every keyboard starts at once, so that the sequences interleave.
    atomic_inc(&s->ready);
    while (atomic_read(&s->ready) < s->n)
        cpu_relax();
    if (k && k->dev && k->state()) {
        for (int i = 0; i < s->rounds; i++) {
            k->key(KEY_LEFTALT, 1);
            k->key(KEY_SYSRQ, 1);
            k->key(KEY_X, 1);
            k->key(KEY_X, 0);
            k->key(KEY_SYSRQ, 0);
            k->key(KEY_LEFTALT, 0);
        }
    }
    if (k)
        k->~sr_kbd();
    kfree(mem);
    atomic_inc(&s->done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

} // namespace

KTEST(sysrq, actions_run_from_every_cpu_while_keys_come_and_go)
{
    sr_mask_guard m;
    sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);
    sr_op_guard g('x', SYSRQ_ENABLE_LOG);
    KASSERT(!g.error);
    console_loglevel = 1;   // keep the console quiet; the log still holds it
    sr_storm s = { ATOMIC_INIT(0), 200, ATOMIC_INIT(0), 0 };
    struct task_struct *tasks[8];
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 1, [&](int, int cpu) {
        return kthread_create(sr_storm_fn, &s, "kt-sysrq/%d", cpu);
    });
    KASSERT(n > 0);
    s.n = n;
    locking_ktest::wake_all(tasks, n);
    // Meanwhile another slot changes hands under the table lock.
    static struct sysrq_key_op y = { sr_fake_handler1, "y(y)", "Y", 0 };
    int churn = 0;
    while (atomic_read(&s.done) < n) {
        KEXPECT_EQ(register_sysrq_key('y', &y), 0);
        __handle_sysrq('y', false);
        KEXPECT_EQ(unregister_sysrq_key('y', &y), 0);
        churn++;
        cond_resched();
    }
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    // The verdicts at the level the case found, so that a failure is seen.
    console_loglevel = m.saved_level;
    KEXPECT_EQ(atomic_read(&sr_fakes[0].runs), n * s.rounds, "each press once, on %d CPUs", n);
    KEXPECT(churn > 0);
}
