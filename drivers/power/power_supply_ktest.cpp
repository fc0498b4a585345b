// Power supplies over a test battery "BAT0" and a test mains supply: the
// property files and refused writes, uevent variables, the LED triggers
// following the status, supplier relations, and change reports from every
// CPU with the wakeup reference held until the last one is delivered.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/wait.h>
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/kthread.h>
#include <tovra/leds.h>
#include <tovra/pm_wakeup.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <uapi/tovra/fcntl.h>
#include "power_supply.h"

namespace {

struct test_battery {
    struct power_supply psy = {};
    int status = POWER_SUPPLY_STATUS_DISCHARGING;
    int capacity = 87;
    int temp = 200;
    int capacity_error = 0;
    atomic_t external_changes = {};
    atomic_t charged = {};
};

constexpr enum power_supply_property battery_props[] = {
    POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_HEALTH, POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_TEMP, POWER_SUPPLY_PROP_MODEL_NAME,
};

int battery_get(struct power_supply *psy, enum power_supply_property p, union power_supply_propval *val)
{
    test_battery *b = container_of(psy, test_battery, psy);
    switch (p) {
    case POWER_SUPPLY_PROP_STATUS: val->intval = b->status; return 0;
    case POWER_SUPPLY_PROP_HEALTH: return -ENODATA;
    case POWER_SUPPLY_PROP_CAPACITY:
        val->intval = b->capacity;
        return b->capacity_error;
    case POWER_SUPPLY_PROP_TEMP: val->intval = b->temp; return 0;
    case POWER_SUPPLY_PROP_MODEL_NAME: val->strval = "ktest-cell"; return 0;
    default: return -EINVAL;
    }
}

// Tenths of a degree; the cell refuses what it cannot be.
int battery_set(struct power_supply *psy, enum power_supply_property p,
                const union power_supply_propval *val)
{
    if (p != POWER_SUPPLY_PROP_TEMP || val->intval < -400 || val->intval > 1000)
        return -EINVAL;
    container_of(psy, test_battery, psy)->temp = val->intval;
    return 0;
}

int battery_writeable(struct power_supply *, enum power_supply_property p)
{
    return p == POWER_SUPPLY_PROP_TEMP;
}

void battery_external(struct power_supply *psy)
{
    atomic_inc(&container_of(psy, test_battery, psy)->external_changes);
}

void battery_charged(struct power_supply *psy)
{
    atomic_inc(&container_of(psy, test_battery, psy)->charged);
}

struct battery_fixture {
    test_battery b;
    bool ok;
    battery_fixture(const char *name = "BAT0")
    {
        b.psy.name = name;
        b.psy.type = POWER_SUPPLY_TYPE_BATTERY;
        b.psy.properties = battery_props;
        b.psy.num_properties = sizeof(battery_props) / sizeof(battery_props[0]);
        b.psy.get_property = battery_get;
        b.psy.set_property = battery_set;
        b.psy.property_is_writeable = battery_writeable;
        b.psy.external_power_changed = battery_external;
        b.psy.set_charged = battery_charged;
        ok = power_supply_register(nullptr, &b.psy) == 0;
        if (ok)
            flush_work(&b.psy.changed_work);
    }
    ~battery_fixture()
    {
        if (ok)
            power_supply_unregister(&b.psy);
    }
    void change(int status)
    {
        b.status = status;
        power_supply_changed(&b.psy);
        flush_work(&b.psy.changed_work);
    }
};

struct test_mains {
    struct power_supply psy = {};
    int online = 1;
};

constexpr enum power_supply_property mains_props[] = { POWER_SUPPLY_PROP_ONLINE };

int mains_get(struct power_supply *psy, enum power_supply_property p, union power_supply_propval *val)
{
    if (p != POWER_SUPPLY_PROP_ONLINE)
        return -EINVAL;
    val->intval = container_of(psy, test_mains, psy)->online;
    return 0;
}

struct mains_fixture {
    test_mains m;
    bool ok;
    mains_fixture(char **supplied_to, size_t n)
    {
        m.psy.name = "ktest-AC";
        m.psy.type = POWER_SUPPLY_TYPE_MAINS;
        m.psy.properties = mains_props;
        m.psy.num_properties = 1;
        m.psy.get_property = mains_get;
        m.psy.supplied_to = supplied_to;
        m.psy.num_supplicants = n;
        ok = power_supply_register(nullptr, &m.psy) == 0;
        if (ok)
            flush_work(&m.psy.changed_work);
    }
    ~mains_fixture()
    {
        if (ok)
            power_supply_unregister(&m.psy);
    }
};

struct uevent_text {
    struct kobj_uevent_env *env;
    uevent_text() { env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL)); }
    ~uevent_text() { kfree(env); }
    // The index of the variable, or -1.
    int find(const char *var) const
    {
        for (int i = 0; i < env->envp_idx; i++)
            if (!strcmp(env->envp[i], var))
                return i;
        return -1;
    }
    bool has_prefix(const char *p) const
    {
        for (int i = 0; i < env->envp_idx; i++)
            if (!strncmp(env->envp[i], p, strlen(p)))
                return true;
        return false;
    }
};

void noop_led_set(struct led_classdev *, enum led_brightness) {}

} // namespace

KTEST(power_supply, files_and_refused_writes)
{
    using namespace ktest_fs;
    mounted_fs sys{"/ktpsy", "sysfs"};
    battery_fixture f;
    KASSERT(f.ok);
    char buf[128];
    struct {
        const char *file;
        ssize_t ret;
        const char *text;
    } reads[] = {
        { "type", 8, "Battery\n" },
        { "status", 12, "Discharging\n" },
        { "capacity", 3, "87\n" },
        { "model_name", 11, "ktest-cell\n" },
        { "health", -ENODATA, nullptr },          // the driver has no data
        { "voltage_now", -ENOENT, nullptr },      // not in the supply's list
        { "online", -ENOENT, nullptr },
    };
    for (auto &r : reads) {
        char path[96];
        snprintf(path, sizeof(path), "/ktpsy/class/power_supply/BAT0/%s", r.file);
        KEXPECT_EQ(read_text(path, buf, sizeof(buf)), r.ret, "%s", r.file);
        if (r.text)
            KEXPECT(!strcmp(buf, r.text), "%s: %s", r.file, buf);
    }
    // A status past the driver's table is refused, never indexed.
    f.b.status = 42;
    KEXPECT_EQ(read_text("/ktpsy/class/power_supply/BAT0/status", buf, sizeof(buf)), -EINVAL);
    f.b.status = POWER_SUPPLY_STATUS_FULL;

    const char *temp = "/ktpsy/class/power_supply/BAT0/temp";
    struct {
        const char *text;
        ssize_t ret;
        int temp;
    } writes[] = {
        { "250\n", 4, 250 },
        { "-40", 3, -40 },
        { "abc", -EINVAL, -40 },
        { "4294967546", -ERANGE, -40 },     // 250 once truncated to int
        { "5000", -EINVAL, -40 },           // the driver's range
    };
    for (auto &w : writes) {
        KEXPECT_EQ(write_text(temp, w.text), w.ret, "%s", w.text);
        KEXPECT_EQ(f.b.temp, w.temp, "%s", w.text);
    }
    KEXPECT(write_text("/ktpsy/class/power_supply/BAT0/capacity", "5") < 0, "read-only file");
    KEXPECT_EQ(f.b.capacity, 87);
}

KTEST(power_supply, uevent_variables)
{
    battery_fixture f;
    KASSERT(f.ok);
    {
        uevent_text u;
        KASSERT(u.env);
        KEXPECT_EQ(power_supply_uevent(f.b.psy.dev, u.env), 0);
        int name = u.find("POWER_SUPPLY_NAME=BAT0");
        int status = u.find("POWER_SUPPLY_STATUS=Discharging");
        int cap = u.find("POWER_SUPPLY_CAPACITY=87");
        int model = u.find("POWER_SUPPLY_MODEL_NAME=ktest-cell");
        KEXPECT(name >= 0 && status > name && cap > status && model > cap, "%d %d %d %d", name,
                status, cap, model);
        KEXPECT(u.find("POWER_SUPPLY_TEMP=200") > cap);
        KEXPECT(!u.has_prefix("POWER_SUPPLY_HEALTH="), "-ENODATA leaves the variable out");
        KEXPECT(!u.has_prefix("POWER_SUPPLY_TYPE="), "type is not in the list");
    }
    // -ENODEV is left out too; any other error ends the event.
    struct {
        int err, ret;
    } errors[] = { { -ENODEV, 0 }, { -EIO, -EIO } };
    for (auto &e : errors) {
        f.b.capacity_error = e.err;
        uevent_text u;
        KASSERT(u.env);
        KEXPECT_EQ(power_supply_uevent(f.b.psy.dev, u.env), e.ret, "%d", e.err);
        KEXPECT(!u.has_prefix("POWER_SUPPLY_CAPACITY="), "%d", e.err);
        KEXPECT_EQ(u.find("POWER_SUPPLY_TEMP=200") >= 0, e.ret == 0, "%d", e.err);
    }
    f.b.capacity_error = 0;
}

KTEST(power_supply, led_triggers_follow_the_status)
{
    // Registered first: the supply's triggers bind them as they appear.
    static struct {
        const char *trigger;
        struct led_classdev led;
        int charging, full, other;
    } leds[] = {
        { "BAT0-charging-or-full", {}, LED_FULL, LED_FULL, LED_OFF },
        { "BAT0-charging", {}, LED_FULL, LED_OFF, LED_OFF },
        { "BAT0-full", {}, LED_OFF, LED_FULL, LED_OFF },
        { "BAT0-charging-blink-full-solid", {}, -1, LED_FULL, LED_OFF },   // -1: blinking
        { "ktest-AC-online", {}, LED_FULL, LED_FULL, LED_FULL },
    };
    for (auto &l : leds) {
        l.led = {};
        l.led.name = l.trigger;
        l.led.default_trigger = l.trigger;
        l.led.brightness_set = noop_led_set;
        KASSERT(led_classdev_register(nullptr, &l.led) == 0, "%s", l.trigger);
    }
    {
        battery_fixture f;
        KASSERT(f.ok);
        mains_fixture ac(nullptr, 0);
        KASSERT(ac.ok);
        for (auto &l : leds)
            KEXPECT(l.led.trigger && !strcmp(l.led.trigger->name, l.trigger), "%s", l.trigger);
        struct {
            int status;
            int (*want)(decltype(leds[0]) &);
        } steps[] = {
            { POWER_SUPPLY_STATUS_CHARGING, [](decltype(leds[0]) &l) { return l.charging; } },
            { POWER_SUPPLY_STATUS_FULL, [](decltype(leds[0]) &l) { return l.full; } },
            { POWER_SUPPLY_STATUS_DISCHARGING, [](decltype(leds[0]) &l) { return l.other; } },
            { POWER_SUPPLY_STATUS_CHARGING, [](decltype(leds[0]) &l) { return l.charging; } },
            { POWER_SUPPLY_STATUS_UNKNOWN, [](decltype(leds[0]) &l) { return l.other; } },
        };
        for (auto &s : steps) {
            f.change(s.status);
            for (auto &l : leds) {
                flush_work(&l.led.set_brightness_work);
                int want = s.want(l);
                if (want < 0) {
                    KEXPECT_EQ(l.led.blink_delay_on, 500UL, "%s at %d", l.trigger, s.status);
                    KEXPECT_EQ(l.led.blink_delay_off, 500UL, "%s at %d", l.trigger, s.status);
                } else {
                    KEXPECT_EQ(l.led.brightness, want, "%s at %d", l.trigger, s.status);
                    KEXPECT_EQ(l.led.blink_delay_on, 0UL, "%s at %d: solid", l.trigger, s.status);
                }
            }
        }
        ac.m.online = 0;
        power_supply_changed(&ac.m.psy);
        flush_work(&ac.m.psy.changed_work);
        KEXPECT_EQ(leds[4].led.brightness, LED_OFF);
    }
    // The supply's triggers went with it.
    for (auto &l : leds) {
        KEXPECT(l.led.trigger == nullptr, "%s", l.trigger);
        led_classdev_unregister(&l.led);
    }
}

namespace {

struct change_watch {
    struct notifier_block nb;
    struct power_supply *psy;
    atomic_t deliveries;
    atomic_t issued;
    int last_seen_issued;
    bool awake_each_time;
    bool report_again;
};
change_watch watch;

int watch_notify(struct notifier_block *, unsigned long event, void *data)
{
    if (data != watch.psy || event != 0)
        return NOTIFY_DONE;
    atomic_inc(&watch.deliveries);
    watch.last_seen_issued = atomic_read(&watch.issued);
    watch.awake_each_time &= watch.psy->dev->power.wakeup && watch.psy->dev->power.wakeup->active;
    // A change that arrives while the first is being delivered.
    if (watch.report_again) {
        watch.report_again = false;
        power_supply_changed(watch.psy);
    }
    return NOTIFY_OK;
}

void watch_start(struct power_supply *psy)
{
    watch.nb = {};
    watch.nb.notifier_call = watch_notify;
    watch.psy = psy;
    atomic_set(&watch.deliveries, 0);
    atomic_set(&watch.issued, 0);
    watch.last_seen_issued = -1;
    watch.awake_each_time = true;
    watch.report_again = false;
}

} // namespace

KTEST(power_supply, changes_reach_supplicants_notifiers_and_uevents)
{
    KEXPECT_EQ(power_supply_is_system_supplied(), 1, "no supply at all");
    battery_fixture f;
    KASSERT(f.ok);
    KEXPECT_EQ(power_supply_is_system_supplied(), 0, "a battery alone does not supply");
    KEXPECT_EQ(power_supply_am_i_supplied(&f.b.psy), 0);
    char bat[] = "BAT0";
    char *to[] = { bat };
    {
        mains_fixture ac(to, 1);
        KASSERT(ac.ok);
        KEXPECT(power_supply_get_by_name("ktest-AC") == &ac.m.psy);
        KEXPECT_EQ(power_supply_is_system_supplied(), 1);
        KEXPECT_EQ(power_supply_am_i_supplied(&f.b.psy), 1);
        KEXPECT(atomic_read(&f.b.external_changes) >= 1, "the mains' first report");
        int ext = atomic_read(&f.b.external_changes);

        watch_start(&ac.m.psy);
        KASSERT(power_supply_reg_notifier(&watch.nb) == 0);
        u64 seq = uevent_seqnum;
        // The second report arrives while the first is delivered.
        watch.report_again = true;
        power_supply_changed(&ac.m.psy);
        flush_work(&ac.m.psy.changed_work);
        KEXPECT_EQ(atomic_read(&watch.deliveries), 2);
        KEXPECT(watch.awake_each_time, "the wakeup reference is held through each delivery");
        KEXPECT(!ac.m.psy.dev->power.wakeup->active, "and dropped after the last");
        KEXPECT(uevent_seqnum >= seq + 2);
        KEXPECT_EQ(atomic_read(&f.b.external_changes), ext + 2);
        power_supply_unreg_notifier(&watch.nb);

        ac.m.online = 0;
        KEXPECT_EQ(power_supply_am_i_supplied(&f.b.psy), 0);
        KEXPECT_EQ(power_supply_is_system_supplied(), 0);
        KEXPECT_EQ(power_supply_set_battery_charged(&ac.m.psy), -EINVAL);
    }
    // supplied_from names the suppliers instead and wins over supplied_to.
    {
        char other[] = "ktest-other";
        char *from[] = { other };
        f.b.psy.supplied_from = from;
        f.b.psy.num_supplies = 1;
        mains_fixture ac(to, 1);
        KASSERT(ac.ok);
        KEXPECT_EQ(power_supply_am_i_supplied(&f.b.psy), 0);
        f.b.psy.supplied_from = nullptr;
        f.b.psy.num_supplies = 0;
    }
    KEXPECT(power_supply_get_by_name("ktest-AC") == nullptr);
    KEXPECT_EQ(power_supply_set_battery_charged(&f.b.psy), 0);
    KEXPECT_EQ(atomic_read(&f.b.charged), 1);
}

namespace {

constexpr int CHANGE_THREADS = 8;
constexpr int CHANGES_EACH = 300;
struct completion change_done[CHANGE_THREADS];

int changer(void *arg)
{
    int id = (int)(unsigned long)arg;
    for (int i = 0; i < CHANGES_EACH; i++) {
        atomic_inc(&watch.issued);
        power_supply_changed(watch.psy);
    }
    complete(&change_done[id]);
    return 0;
}

} // namespace

KTEST(power_supply, change_reports_from_every_cpu_deliver_the_last)
{
    battery_fixture f;
    KASSERT(f.ok);
    watch_start(&f.b.psy);
    KASSERT(power_supply_reg_notifier(&watch.nb) == 0);
    struct task_struct *tasks[CHANGE_THREADS];
    int n = locking_ktest::make_bound_per_cpu(tasks, CHANGE_THREADS, 2, [&](int i, int) {
        init_completion(&change_done[i]);
        return kthread_create(changer, (void *)(unsigned long)i, "ktpsy/%d", i);
    });
    KASSERT(n > 1);
    locking_ktest::wake_all(tasks, n);
    for (int i = 0; i < n; i++)
        wait_for_completion(&change_done[i]);
    flush_work(&f.b.psy.changed_work);
    int d = atomic_read(&watch.deliveries);
    KEXPECT(d >= 1 && d <= n * CHANGES_EACH, "%d", d);
    KEXPECT_EQ(watch.last_seen_issued, n * CHANGES_EACH, "the last report was delivered");
    KEXPECT(watch.awake_each_time);
    KEXPECT(!f.b.psy.dev->power.wakeup->active);
    power_supply_unreg_notifier(&watch.nb);
}

namespace {

// A battery whose driver is inside its external-power callback, called
// from the mains' change work, until the test lets it return.
struct held_callback {
    struct completion inside, release, unregistered;
    struct power_supply *psy;
} held;

void battery_external_held(struct power_supply *psy)
{
    complete(&held.inside);
    wait_for_completion_timeout(&held.release, msecs_to_jiffies(60000));
}

int unregister_held(void *)
{
    power_supply_unregister(held.psy);
    complete(&held.unregistered);
    return wait_for_stop();
}

} // namespace

// The driver frees its supply once unregistering returns: that waits for
// a call another supply's change work is making into it.
KTEST(power_supply, unregister_waits_for_calls_from_other_supplies)
{
    init_completion(&held.inside);
    init_completion(&held.release);
    init_completion(&held.unregistered);
    battery_fixture f;
    KASSERT(f.ok);
    char bat[] = "BAT0";
    char *to[] = { bat };
    mains_fixture ac(to, 1);
    KASSERT(ac.ok);
    f.b.psy.external_power_changed = battery_external_held;
    held.psy = &f.b.psy;
    power_supply_changed(&ac.m.psy);
    bool inside = wait_for_completion_timeout(&held.inside, msecs_to_jiffies(60000)) > 0;
    KEXPECT(inside, "the mains' change reached the battery");

    struct task_struct *t = inside ? kthread_run(unregister_held, nullptr, "ktpsy-unreg") : nullptr;
    bool early = false;
    if (t && !IS_ERR(t)) {
        // Done before the callback ended, or waiting for it.
        for (int i = 0; i < 60000; i++) {
            if (completion_done(&held.unregistered)) {
                early = true;
                break;
            }
            if (waitqueue_active(&psy_detail::users_gone))
                break;
            msleep(1);
        }
    }
    complete(&held.release);
    KEXPECT(!early, "unregistering returned while the driver's callback ran");
    if (t && !IS_ERR(t)) {
        KEXPECT(wait_for_completion_timeout(&held.unregistered, msecs_to_jiffies(60000)) > 0);
        kthread_stop(t);
        f.ok = false;
    }
    flush_work(&ac.m.psy.changed_work);
    KEXPECT(power_supply_get_by_name("BAT0") == nullptr, "no longer registered");
}
