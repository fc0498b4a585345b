// LED class over test LEDs that record every hardware write: software and
// one-shot blinks, deferred level changes, the class files, default
// triggers, trigger events, rebinding from every CPU at once, and binding
// while the LED is being unregistered.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/device.h>
#include <tovra/leds.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <uapi/tovra/fcntl.h>

namespace {

// Runs the LED code against test LEDs whose brightness_set only records what it gets, so a test
// can check both the stored level and what reached the hardware. led_fixture registers an LED for
// the length of a scope, and the tests drive it through direct calls, the timer or the files under
// a sysfs mounted at /ktleds. The first tests cover blinks and files, the later ones binding:
// during the device's add event, by default name, from several threads, and during unregistration.
// The racing tests share static objects with their threads and wait for completions before
// checking.
struct test_led {
    struct led_classdev cdev;
    atomic_t writes;
    int last;
    int min_seen = 1 << 30, max_seen = -1;
};

void test_led_set(struct led_classdev *led, enum led_brightness value)
{
    test_led *t = container_of(led, test_led, cdev);
    t->last = (int)value;
    t->min_seen = min(t->min_seen, (int)value);
    t->max_seen = max(t->max_seen, (int)value);
    atomic_inc(&t->writes);
}

// Ties a registration to a scope. ok tells whether there is something to unregister, since a
// failed registration must not be undone. A max of 0 lets the class fill in LED_FULL.
struct led_fixture {
    test_led led = {};
    bool ok;
    led_fixture(const char *name, int max = 0, const char *def = nullptr)
    {
        led.cdev.name = name;
        led.cdev.max_brightness = max;
        led.cdev.default_trigger = def;
        led.cdev.brightness_set = test_led_set;
        ok = led_classdev_register(nullptr, &led.cdev) == 0;
    }
    ~led_fixture()
    {
        if (ok)
            led_classdev_unregister(&led.cdev);
    }
    led_classdev *operator->() { return &led.cdev; }
};

// A one-shot is over after the tick that clears the stop flag without rearming, so both must be
// clear. The timer alone would not tell: it is also not pending while a tick runs.
bool blink_settled(struct led_classdev *led)
{
    return !timer_pending(&led->blink_timer) && !(led->flags & LED_FLAG_ONESHOT_STOP);
}

} // namespace

KTEST(leds, blink_setup_cases)
{
    struct {
        unsigned long on, off;
        unsigned long want_on, want_off;
        bool ticking;
        int level;          // level after setup without a tick
    } cases[] = {
        { 0, 0, 500, 500, true, 0 },        // 1 Hz by default
        { 100, 0, 100, 0, false, 255 },     // never off: steady at the blink level
        { 0, 100, 0, 100, false, 0 },       // never on
        { 20, 30, 20, 30, true, 0 },
    };
    for (auto &c : cases) {
        // A new LED each round: blink_brightness and the level would otherwise carry over from the
        // case before.
        led_fixture f("ktest::blink");
        KASSERT(f.ok);
        // Copies, because led_blink_set writes the defaults back through its pointers.
        unsigned long on = c.on, off = c.off;
        led_blink_set(&f.led.cdev, &on, &off);
        KEXPECT_EQ(on, c.want_on, "%lu/%lu", c.on, c.off);
        KEXPECT_EQ(off, c.want_off, "%lu/%lu", c.on, c.off);
        KEXPECT_EQ(f->blink_delay_on, c.want_on);
        KEXPECT_EQ(f->blink_delay_off, c.want_off);
        KEXPECT_EQ(!!timer_pending(&f->blink_timer), c.ticking, "%lu/%lu", c.on, c.off);
        // With the timer running the level may have toggled already, so it is compared only for
        // the steady cases.
        if (!c.ticking)
            KEXPECT_EQ(f->brightness, c.level, "%lu/%lu", c.on, c.off);
        led_stop_software_blink(&f.led.cdev);
        KEXPECT(!timer_pending(&f->blink_timer));
        KEXPECT_EQ(f->blink_delay_on, 0UL);
    }
}

KTEST(leds, software_blink_toggles_and_deferred_level)
{
    led_fixture f("ktest::toggle", 200);
    KASSERT(f.ok);
    unsigned long on = 1, off = 1;
    led_blink_set(&f.led.cdev, &on, &off);
    int start = atomic_read(&f.led.writes);
    // Six more writes are three full cycles of on and off, so both extremes have been seen.
    KASSERT(sleep_until([&] { return atomic_read(&f.led.writes) >= start + 6; }, 30),
            "the blink timer toggles the LED");
    KEXPECT_EQ(f.led.min_seen, 0);
    KEXPECT_EQ(f.led.max_seen, 200, "on phases use max_brightness when nothing was lit");

    // A level set while blinking is deferred: the work stops the blink first.
    led_set_brightness(&f.led.cdev, LED_HALF);
    // Waits for the work, so the checks below see its result. The next led_set_brightness finds
    // both delays zero and writes at once, which is why it needs no flush.
    flush_work(&f->set_brightness_work);
    KEXPECT(!timer_pending(&f->blink_timer));
    KEXPECT_EQ(f->blink_delay_on, 0UL);
    KEXPECT_EQ(f->brightness, (int)LED_HALF);
    KEXPECT_EQ(f.led.last, (int)LED_HALF);
    // Past max_brightness is clamped.
    led_set_brightness(&f.led.cdev, LED_FULL);
    KEXPECT_EQ(f->brightness, 200);
}

KTEST(leds, oneshot_ends_off_or_inverted_on)
{
    for (int invert = 0; invert < 2; invert++) {
        led_fixture f("ktest::oneshot");
        KASSERT(f.ok);
        unsigned long on = 2, off = 2;
        // From dark, both kinds light at the first tick. The plain one goes dark at the second and
        // ends at the third; the inverted one ends at the second, still lit.
        led_blink_set_oneshot(&f.led.cdev, &on, &off, invert);
        KEXPECT(f->flags & LED_FLAG_ONESHOT);
        // A second one-shot while the first runs is ignored.
        unsigned long on2 = 1000, off2 = 1000;
        // Long delays and the opposite direction would show if the call were not ignored:
        // blink_delay_on would be 1000 and the final level the other one.
        led_blink_set_oneshot(&f.led.cdev, &on2, &off2, !invert);
        KEXPECT_EQ(f->blink_delay_on, 2UL);
        KASSERT(sleep_until([&] { return blink_settled(&f.led.cdev); }, 30));
        KEXPECT_EQ(f->brightness, invert ? LED_FULL : LED_OFF, "invert %d", invert);
        KEXPECT_EQ(f.led.max_seen, (int)LED_FULL, "it was lit once");
    }
}

KTEST(leds, class_files)
{
    using namespace ktest_fs;
    mounted_fs sys{"/ktleds", "sysfs"};
    led_fixture f("ktest::files", 100);
    KASSERT(f.ok);
    // On the stack, so both must be unregistered before the test returns.
    struct led_trigger t1 = {}, t2 = {};
    t1.name = "ktest-t1";
    t2.name = "ktest-t2";
    KASSERT(led_trigger_register(&t1) == 0);
    KASSERT(led_trigger_register(&t2) == 0);
    struct led_trigger dup = {};
    dup.name = "ktest-t1";
    KEXPECT_EQ(led_trigger_register(&dup), -EEXIST);

    char buf[256];
    KEXPECT_EQ(read_text("/ktleds/class/leds/ktest::files/max_brightness", buf, sizeof(buf)), 4);
    KEXPECT(!strcmp(buf, "100\n"), "%s", buf);
    // On success the return value counts every byte, newline included; a refused text leaves the
    // level from the write before, here 100.
    struct {
        const char *text;
        ssize_t ret;
        int level;
    } writes[] = {
        { "40", 2, 40 }, { "300\n", 4, 100 }, { "abc", -EINVAL, 100 }, { "-1", -EINVAL, 100 },
    };
    for (auto &w : writes) {
        KEXPECT_EQ(write_text("/ktleds/class/leds/ktest::files/brightness", w.text), w.ret, "%s", w.text);
        KEXPECT_EQ(f->brightness, w.level, "%s", w.text);
    }
    KEXPECT_EQ(f.led.last, 100);
    KEXPECT(read_text("/ktleds/class/leds/ktest::files/brightness", buf, sizeof(buf)) > 0);
    KEXPECT(!strcmp(buf, "100\n"), "%s", buf);

    const char *trig = "/ktleds/class/leds/ktest::files/trigger";
    KEXPECT(read_text(trig, buf, sizeof(buf)) > 0);
    KEXPECT(strstr(buf, "[none] ") == buf, "%s", buf);
    // Registration appends, so t1 comes before t2; a substring match leaves room for other
    // triggers in the list.
    KEXPECT(strstr(buf, " ktest-t1 ktest-t2 "), "%s", buf);
    KEXPECT_EQ(write_text(trig, "ktest-t2\n"), 9);
    KEXPECT(f->trigger == &t2);
    KEXPECT(read_text(trig, buf, sizeof(buf)) > 0);
    KEXPECT(strstr(buf, "none ") == buf && strstr(buf, " [ktest-t2] "), "%s", buf);
    KEXPECT_EQ(write_text(trig, "ktest-nothing"), -EINVAL);
    KEXPECT(f->trigger == &t2);
    led_trigger_event(&t2, LED_HALF);
    KEXPECT_EQ(f->brightness, 100);
    // Leaving a trigger turns the LED off.
    KEXPECT_EQ(write_text(trig, "ktest-t1"), 8);
    KEXPECT(f->trigger == &t1 && list_empty(&t2.led_cdevs));
    KEXPECT_EQ(f->brightness, LED_OFF);
    // Lights the LED again, so the off from writing "0" can be seen.
    led_trigger_event(&t1, LED_HALF);
    // "0" unbinds and turns off.
    KEXPECT_EQ(write_text("/ktleds/class/leds/ktest::files/brightness", "0"), 1);
    KEXPECT(f->trigger == nullptr);
    KEXPECT_EQ(f.led.last, 0);
    KEXPECT_EQ(write_text(trig, "ktest-t1"), 8);
    KEXPECT_EQ(write_text(trig, "none\n"), 5);
    KEXPECT(f->trigger == nullptr);
    KEXPECT(list_empty(&t1.led_cdevs));

    led_trigger_unregister(&t1);
    led_trigger_unregister(&t2);
}

namespace {

// Writes "none" to the trigger file of the case's LED as soon as its
// device is added, as a listener of the add event may.
struct write_at_add {
    struct class_interface intf = {};
    const char *name, *path;
    ssize_t ret = 0;
    bool seen = false;
    // Called for devices of the class, hence the name check. It runs inside device_create, when
    // the LED's files exist but led->dev is still null.
    static int add(struct device *dev, struct class_interface *intf)
    {
        auto *w = container_of(intf, write_at_add, intf);
        if (!strcmp(dev_name(dev), w->name)) {
            w->seen = true;
            w->ret = ktest_fs::write_text(w->path, "none\n");
        }
        return 0;
    }
};

} // namespace

// A trigger written between the device's files appearing and the
// registration knowing its device binds without reaching for the device.
KTEST(leds, trigger_written_while_the_device_is_added)
{
    ktest_fs::mounted_fs sys{"/ktleds", "sysfs"};
    write_at_add w;
    w.name = "ktest::early";
    w.path = "/ktleds/class/leds/ktest::early/trigger";
    w.intf.class_ = leds_class;
    w.intf.add_dev = write_at_add::add;
    // In place before the LED is registered, or its add event would be missed.
    KASSERT(class_interface_register(&w.intf) == 0);
    {
        led_fixture f("ktest::early");
        KEXPECT(f.ok);
        KEXPECT(w.seen, "no add seen");
        // The five bytes of "none\n": the write went through although no event could be sent for
        // it.
        KEXPECT_EQ(w.ret, 5);
        KEXPECT(f->trigger == nullptr);
        KEXPECT(f->dev != nullptr);
    }
    class_interface_unregister(&w.intf);
}

KTEST(leds, default_trigger_binds_either_way_and_unregister_unbinds)
{
    led_fixture early("ktest::early", 0, "ktest-def");
    KASSERT(early.ok);
    // Its default names a trigger that does not exist yet; that is no error.
    KEXPECT(early->trigger == nullptr);
    struct led_trigger *trig = nullptr;
    led_trigger_register_simple("ktest-def", &trig);
    KASSERT(trig);
    KEXPECT(early->trigger == trig, "the trigger's registration binds the waiting LED");
    {
        led_fixture late("ktest::late", 0, "ktest-def");
        KASSERT(late.ok);
        KEXPECT(late->trigger == trig, "the LED's registration binds the trigger");
        led_trigger_event(trig, LED_FULL);
        KEXPECT_EQ(late.led.last, (int)LED_FULL);
        KEXPECT_EQ(early.led.last, (int)LED_FULL);
        unsigned long on = 0, off = 0;
        led_trigger_blink(trig, &on, &off);
        KEXPECT_EQ(late->blink_delay_on, 500UL);
        KEXPECT_EQ(early->blink_delay_off, 500UL);
    }
    // The late LED left the trigger's list when it went.
    int bound = 0;
    struct led_classdev *l;
    list_for_each_entry(l, &trig->led_cdevs, trig_list)
        bound++;
    KEXPECT_EQ(bound, 1);
    struct led_trigger *again = nullptr;
    led_trigger_register_simple("ktest-def", &again);
    // The name is taken, so the second trigger is freed and the pointer set to null.
    KEXPECT(again == nullptr);
    // Frees trig too, so only the LED may be looked at afterwards.
    led_trigger_unregister_simple(trig);
    KEXPECT(early->trigger == nullptr);
    KEXPECT(!timer_pending(&early->blink_timer), "unbinding stops the blink");
}

namespace {

constexpr int REBIND_THREADS = 8;
constexpr int REBIND_ROUNDS = 200;

struct rebind_race {
    struct led_classdev *led;
    struct led_trigger *trig[2];
    struct completion done[REBIND_THREADS];
};
rebind_race race;

int rebinder(void *arg)
{
    // The id travels in the pointer argument itself. Its low bit chooses the job: odd threads
    // rebind through the file, even ones send events and blinks.
    int id = (int)(unsigned long)arg;
    for (int i = 0; i < REBIND_ROUNDS; i++) {
        // Neighbours work on opposite triggers and swap each round: in round 0 thread 0 takes a
        // and thread 1 takes b, in round 1 the other way.
        struct led_trigger *t = race.trig[(id + i) & 1];
        if (id & 1) {
            ktest_fs::write_text("/ktleds/class/leds/ktest::race/trigger", t->name);
        } else {
            led_trigger_event(t, (i & 1) ? LED_FULL : LED_OFF);
            unsigned long on = 1, off = 1;
            led_trigger_blink(t, &on, &off);
        }
    }
    // Last, since the triggers live on the test's stack and it goes on once all threads have
    // completed.
    complete(&race.done[id]);
    return 0;
}

} // namespace

KTEST(leds, rebinding_and_events_from_every_cpu)
{
    ktest_fs::mounted_fs sys{"/ktleds", "sysfs"};
    led_fixture f("ktest::race");
    KASSERT(f.ok);
    struct led_trigger a = {}, b = {};
    a.name = "ktest-ra";
    b.name = "ktest-rb";
    KASSERT(led_trigger_register(&a) == 0);
    KASSERT(led_trigger_register(&b) == 0);
    race.led = &f.led.cdev;
    race.trig[0] = &a;
    race.trig[1] = &b;
    struct task_struct *tasks[REBIND_THREADS];
    int n = locking_ktest::make_bound_per_cpu(tasks, REBIND_THREADS, 2, [&](int i, int) {
        init_completion(&race.done[i]);
        return kthread_create(rebinder, (void *)(unsigned long)i, "ktled/%d", i);
    });
    // Both jobs are needed: thread 0 sends events and thread 1 rebinds.
    KASSERT(n > 1);
    locking_ktest::wake_all(tasks, n);
    for (int i = 0; i < n; i++)
        wait_for_completion(&race.done[i]);
    // The LED is on exactly the list of the trigger it is bound to.
    int on_a = 0, on_b = 0;
    struct led_classdev *l;
    list_for_each_entry(l, &a.led_cdevs, trig_list)
        on_a++;
    list_for_each_entry(l, &b.led_cdevs, trig_list)
        on_b++;
    // Only trigger names were written, never "none", so the LED must still be bound, and its one
    // node sits on one list.
    KEXPECT_EQ(on_a + on_b, 1);
    KEXPECT(f->trigger == (on_a ? &a : &b));
    led_trigger_unregister(&a);
    led_trigger_unregister(&b);
    KEXPECT(f->trigger == nullptr);
    KEXPECT(!timer_pending(&f->blink_timer));
}

namespace {

// While an LED is being unregistered (its old trigger's deactivate runs,
// with the LED's trigger lock held), a second thread binds it to another
// trigger: through the trigger file, or by registering the trigger its
// default names. The LED must not stay on that trigger's list.
void going_set(struct led_classdev *, enum led_brightness) {}

// Static, because deactivate gets only the LED and the thread gets no argument.
struct going_race {
    struct led_classdev led;
    struct led_trigger old_trig, new_trig;
    bool by_file;
    struct task_struct *binder;
    atomic_t binder_done;
    struct completion done;
    atomic_t new_activations;
    int reg_err;
} going;

int going_binder(void *)
{
    if (going.by_file)
        ktest_fs::write_text("/ktleds/class/leds/ktest::going/trigger", "ktest-gnew");
    else
        going.reg_err = led_trigger_register(&going.new_trig);
    // Tells the wait in going_deactivate that the binder got through without blocking.
    atomic_set(&going.binder_done, 1);
    complete(&going.done);
    return 0;
}

// Runs inside led_classdev_unregister, with trigger_lock held for writing and unregistering
// already set. The binder is started here, and the hook returns once it is blocked on that lock or
// done, which puts the bind right behind the unbinding.
void going_deactivate(struct led_classdev *led)
{
    going.binder = kthread_run(going_binder, nullptr, "ktled-bind");
    if (IS_ERR(going.binder))
        return;
    locking_ktest::wait_until_blocked_on_or_done(going.binder, &led->trigger_lock.lock,
                                                 &going.binder_done);
}

void going_activate(struct led_classdev *) { atomic_inc(&going.new_activations); }

} // namespace

KTEST(leds, binding_while_the_led_is_unregistered)
{
    ktest_fs::mounted_fs sys{"/ktleds", "sysfs"};
    for (int mode = 0; mode < 2; mode++) {
        const bool by_file = mode == 0;
        going = going_race{};
        going.by_file = by_file;
        init_completion(&going.done);
        going.old_trig.name = "ktest-gold";
        going.old_trig.deactivate = going_deactivate;
        going.new_trig.name = "ktest-gnew";
        going.new_trig.activate = going_activate;
        KASSERT(led_trigger_register(&going.old_trig) == 0);
        // By file the trigger has to be listed for its name to be found; otherwise the binder's
        // registration is the very thing under test.
        if (by_file)
            KASSERT(led_trigger_register(&going.new_trig) == 0);
        going.led.name = "ktest::going";
        going.led.brightness_set = going_set;
        going.led.default_trigger = by_file ? nullptr : "ktest-gnew";
        KASSERT(led_classdev_register(nullptr, &going.led) == 0);
        struct led_classdev *led = &going.led;
        down_write(&led->trigger_lock);
        led_trigger_set(led, &going.old_trig);
        up_write(&led->trigger_lock);

        led_classdev_unregister(led);
        KASSERT(!IS_ERR_OR_NULL(going.binder));
        // The binder may still be running when unregistering returns, so the lists are checked
        // only after it has finished.
        wait_for_completion(&going.done);
        KEXPECT(list_empty(&going.new_trig.led_cdevs), "by %s: the LED stayed bound",
                by_file ? "the file" : "registration");
        KEXPECT_EQ(atomic_read(&going.new_activations), 0, "by %s", by_file ? "the file" : "registration");
        KEXPECT(list_empty(&going.old_trig.led_cdevs));
        // Registration succeeds even though the LED refused the trigger; by file this stays at its
        // initial 0.
        KEXPECT_EQ(going.reg_err, 0);
        // In both modes new_trig is registered by now, by the test or by the binder.
        led_trigger_unregister(&going.new_trig);
        led_trigger_unregister(&going.old_trig);
    }
}
