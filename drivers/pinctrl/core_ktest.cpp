// Pin control over a test controller with pins and groups in a table:
// registration and its refusals (duplicate pins, missing operations), the
// map table's validation, handles with their states and deferral, the
// device core's pin binding, GPIO ranges, the map-building helpers, the
// debugfs files, and handles taken and put from every CPU.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include "core_internal.h"
#include <tovra/gpio.h>
#include <tovra/platform_device.h>
#include <tovra/slab.h>

namespace {

// Each entry's pin number equals its index, so valid numbers run from 0 to 7. Pin 5 has no name on
// purpose: the first test expects the core to call it "PIN5". The controllers here all use this
// table, apart from the one that tests duplicate pins.
const struct pinctrl_pin_desc pins[] = {
    PINCTRL_PIN(0, "TX"), PINCTRL_PIN(1, "RX"), PINCTRL_PIN(2, "CLK"), PINCTRL_PIN(3, "MOSI"),
    PINCTRL_PIN(4, "MISO"), PINCTRL_PIN(5, nullptr), PINCTRL_PIN(6, "LED"), PINCTRL_PIN(7, "KEY"),
};
const unsigned uart_pins[] = {0, 1};
const unsigned spi_pins[] = {2, 3, 4};
// The index in groups is the selector the core passes to the callbacks: 0 is "uart", 1 is "spi".
// Maps and group ranges below refer to groups by these names.
struct group {
    const char *name;
    const unsigned *pins;
    unsigned n;
} groups[] = {{"uart", uart_pins, 2}, {"spi", spi_pins, 3}};

// Must match the number of entries in groups, because the next two callbacks index that array with
// the selector and do no bounds check of their own.
int groups_count(struct pinctrl_dev *) { return 2; }
const char *group_name(struct pinctrl_dev *, unsigned sel) { return groups[sel].name; }
// Hands out the static array itself, not a copy. The GPIO range test relies on this when it
// compares a range's pins pointer with spi_pins.
int group_pins(struct pinctrl_dev *, unsigned sel, const unsigned **p, unsigned *n)
{
    *p = groups[sel].pins;
    *n = groups[sel].n;
    return 0;
}

// The initialisers go by position. These three callbacks are enough for registration to succeed;
// the first test shows that leaving out the third gets the controller refused.
const struct pinctrl_ops ops = {groups_count, group_name, group_pins, nullptr, nullptr, nullptr};

// Ties a platform device and a pin controller on it to a scope. A refused registration shows as a
// null pctldev, which tests must check before using the controller. Copying is forbidden because
// the core is given the addresses of desc and of the object itself, and a copy would also
// unregister both a second time.
struct controller {
    struct platform_device *pdev = nullptr;
    struct pinctrl_desc desc = {};
    struct pinctrl_dev *pctldev = nullptr;
    controller(const char *devname, const struct pinctrl_pin_desc *p = pins, unsigned n = 8,
               const struct pinctrl_ops *o = &ops)
    {
        // With id -1 the device keeps its bare name, and that name is what maps, lookups and
        // debugfs directories use to reach the controller.
        pdev = platform_device_register_simple(devname, -1, nullptr, 0);
        // An error pointer must not reach the destructor, which takes any non-null pdev for a
        // registered device.
        if (IS_ERR(pdev)) {
            pdev = nullptr;
            return;
        }
        desc.name = "kt-pinctrl";
        desc.pins = p;
        desc.npins = n;
        desc.pctlops = o;
        pctldev = pinctrl_register(&desc, &pdev->dev, this);
    }
    ~controller()
    {
        // The controller goes before the device it was registered on. For a refused controller
        // this call gets a null pointer.
        pinctrl_unregister(pctldev);
        if (pdev)
            platform_device_unregister(pdev);
    }
    controller(const controller &) = delete;
    controller &operator=(const controller &) = delete;
};

// Works only while the calling test keeps debugfs mounted at this prefix. The result is negative
// when the file can't be read, so callers test for more than 0 before looking at the text.
ssize_t read_dbg(const char *file, char *buf, size_t len)
{
    char path[96];
    snprintf(path, sizeof(path), "/ktest-pinctrl-dbg/pinctrl/%s", file);
    return ktest_fs::read_text(path, buf, len);
}

// Shared by all the tests and overwritten by each read, so a pointer into it is good only until
// the next read_dbg. Being static, it also keeps 4096 bytes off the stack.
char buf[4096];

} // namespace

KTEST(pinctrl, controllers_and_their_refusals)
{
    // Mounted outside the inner block, so debugfs is still there after the controllers are
    // destroyed. Otherwise the last read would fail for want of a mount and prove nothing about
    // the removed directory.
    ktest_fs::mounted_fs mnt{"/ktest-pinctrl-dbg", "debugfs"};
    KASSERT(mnt.err == 0);
    {
        controller c("ktpinctrl-a");
        KASSERT(c.pctldev);
        KEXPECT_EQ(pinctrl_dev_get_drvdata(c.pctldev), &c);
        KEXPECT_EQ(get_pinctrl_dev_from_devname("ktpinctrl-a"), c.pctldev);
        // Checks both edges of the table: 8 is one past the last pin and -1 lies below the first.
        // Pin 5 counts as valid although its entry has no name.
        KEXPECT(pin_is_valid(c.pctldev, 5) && !pin_is_valid(c.pctldev, 8) &&
                !pin_is_valid(c.pctldev, -1));
        KEXPECT_EQ(pin_get_from_name(c.pctldev, "MOSI"), 3);
        KEXPECT_EQ(pin_get_from_name(c.pctldev, "nope"), -EINVAL);
        KEXPECT(!strcmp(pin_get_name(c.pctldev, 5), "PIN5"));
        KEXPECT_EQ(pinctrl_get_group_selector(c.pctldev, "spi"), 1);
        KEXPECT_EQ(pinctrl_get_group_selector(c.pctldev, "i2c"), -EINVAL);
        KASSERT(read_dbg("ktpinctrl-a/pins", buf, sizeof(buf)) > 0);
        KEXPECT(strstr(buf, "registered pins: 8\n") && strstr(buf, "pin 5 (PIN5) \n") &&
                strstr(buf, "pin 7 (KEY) \n"), "%s", buf);
        KASSERT(read_dbg("ktpinctrl-a/pingroups", buf, sizeof(buf)) > 0);
        KEXPECT(!strcmp(buf, "registered pin groups:\ngroup: uart\npin 0 (TX)\npin 1 (RX)\n\n"
                             "group: spi\npin 2 (CLK)\npin 3 (MOSI)\npin 4 (MISO)\n\n"), "%s", buf);
        KASSERT(read_dbg("pinctrl-devices", buf, sizeof(buf)) > 0);
        // The descriptor sets no operations besides pctlops, hence "no" in both columns.
        KEXPECT(strstr(buf, "name [pinmux] [pinconf]\n") && strstr(buf, "kt-pinctrl no no\n"),
                "%s", buf);

        // Pins that clash: a second table entry for one number.
        static const struct pinctrl_pin_desc dup[] = {PINCTRL_PIN(0, "A"), PINCTRL_PIN(1, "B"),
                                                      PINCTRL_PIN(0, "C")};
        controller bad("ktpinctrl-dup", dup, 3);
        KEXPECT_EQ(bad.pctldev, nullptr);
        // Same as ops but without group_pins. The pin table is the good one, so the missing
        // callback is the only reason left for a refusal.
        static const struct pinctrl_ops no_pins = {groups_count, group_name, nullptr, nullptr,
                                                   nullptr, nullptr};
        controller bad2("ktpinctrl-noops", pins, 8, &no_pins);
        KEXPECT_EQ(bad2.pctldev, nullptr);
    }
    KEXPECT_EQ(get_pinctrl_dev_from_devname("ktpinctrl-a"), nullptr);
    KEXPECT(read_dbg("ktpinctrl-a/pins", buf, sizeof(buf)) < 0, "its directory went with it");
}

namespace {

unsigned long sleep_configs[] = {0x12, 0x34};

// The union member filled in has to fit the entry's type: mux for a group function, configs for a
// list of values. The order of the ktpin-user entries matters too, as the handles file is expected
// to list the states as default, sleep, idle.
const struct pinctrl_map good_maps[] = {
    {"ktpin-user", "default", PIN_MAP_TYPE_MUX_GROUP, "ktpinctrl-b", {.mux = {"uart", "uart0"}}},
    {"ktpin-user", "sleep", PIN_MAP_TYPE_CONFIGS_GROUP, "ktpinctrl-b",
     {.configs = {"uart", sleep_configs, 2}}},
    {"ktpin-user", "idle", PIN_MAP_TYPE_DUMMY_STATE, nullptr, {.mux = {nullptr, nullptr}}},
    {"ktpin-late", "default", PIN_MAP_TYPE_MUX_GROUP, "ktpinctrl-late",
     {.mux = {"spi", "spi0"}}},
};

int probe_ok(struct platform_device *) { return 0; }
int probe_fails(struct platform_device *) { return -EIO; }

} // namespace

KTEST(pinctrl, maps_handles_and_states)
{
    ktest_fs::mounted_fs mnt{"/ktest-pinctrl-dbg", "debugfs"};
    KASSERT(mnt.err == 0);
    // One bad entry refuses the table whole.
    struct {
        struct pinctrl_map map;
    } bad[] = {
        {{"ktpin-bad", "default", PIN_MAP_TYPE_INVALID, "ktpinctrl-b", {.mux = {"uart", "f"}}}},
        {{"ktpin-bad", "default", (enum pinctrl_map_type)7, "ktpinctrl-b", {.mux = {"uart", "f"}}}},
        {{nullptr, "default", PIN_MAP_TYPE_MUX_GROUP, "ktpinctrl-b", {.mux = {"uart", "f"}}}},
        {{"ktpin-bad", nullptr, PIN_MAP_TYPE_MUX_GROUP, "ktpinctrl-b", {.mux = {"uart", "f"}}}},
        {{"ktpin-bad", "default", PIN_MAP_TYPE_MUX_GROUP, nullptr, {.mux = {"uart", "f"}}}},
    };
    for (unsigned i = 0; i < ARRAY_SIZE(bad); i++) {
        // The faulty entry comes second, after a valid one. A core that added entries as it
        // checked them would leave the first behind.
        struct pinctrl_map two[2] = {good_maps[0], bad[i].map};
        // Renaming the good entry makes such a leftover visible: later checks expect no
        // "ktpin-bad" in the maps file and no pin set-up for the device of that name.
        two[0].dev_name = "ktpin-bad";
        KEXPECT_EQ(pinctrl_register_mappings(two, 2), -EINVAL, "case %u", i);
    }
    // Nothing in this test takes the maps away again, so a second run must not register them
    // twice.
    static bool registered;
    if (!registered) {
        KASSERT(pinctrl_register_mappings(good_maps, ARRAY_SIZE(good_maps)) == 0);
        registered = true;
    }
    controller c("ktpinctrl-b");
    KASSERT(c.pctldev);
    struct platform_device *user = platform_device_register_simple("ktpin-user", -1, nullptr, 0);
    struct platform_device *late = platform_device_register_simple("ktpin-late", -1, nullptr, 0);
    struct platform_device *badu = platform_device_register_simple("ktpin-bad", -1, nullptr, 0);
    KASSERT(!IS_ERR(user) && !IS_ERR(late) && !IS_ERR(badu));

    struct pinctrl *p = pinctrl_get(&user->dev);
    KASSERT(!IS_ERR(p));
    KEXPECT_EQ(pinctrl_get(&user->dev), p, "one handle per device");
    // One use from each of the two gets. The put below brings the count back to 1 and p stays
    // usable.
    KEXPECT_EQ(kref_read(&p->users), 2u);
    pinctrl_put(p);
    struct pinctrl_state *def = pinctrl_lookup_state(p, "default");
    struct pinctrl_state *sleep = pinctrl_lookup_state(p, "sleep");
    struct pinctrl_state *idle = pinctrl_lookup_state(p, "idle");
    KASSERT(!IS_ERR(def) && !IS_ERR(sleep) && !IS_ERR(idle));
    KEXPECT(list_empty(&idle->settings), "a dummy state has no settings");
    KEXPECT_EQ(PTR_ERR(pinctrl_lookup_state(p, "turbo")), -ENODEV);
    // The controller has no mux operations, yet selecting a state with a mux setting is expected
    // to succeed.
    KEXPECT_EQ(pinctrl_select_state(p, def), 0);
    KEXPECT_EQ(pinctrl_select_state(p, def), 0, "already current");
    KEXPECT_EQ(p->state, def);
    KASSERT(read_dbg("pinctrl-handles", buf, sizeof(buf)) > 0);
    KEXPECT(strstr(buf, "device: ktpin-user current state: default\n  state: default\n"
                        "    type: MUX_GROUP controller kt-pinctrl   state: sleep\n"
                        "    type: CONFIGS_GROUP controller kt-pinctrl   state: idle\n"), "%s", buf);
    KEXPECT_EQ(pinctrl_select_state(p, sleep), 0);
    KEXPECT_EQ(p->state, sleep);
    KASSERT(read_dbg("pinctrl-maps", buf, sizeof(buf)) > 0);
    // The number in brackets is the map type's value. A dummy state names no controller, so its
    // entry has no "controlling device" line.
    KEXPECT(strstr(buf, "device ktpin-user\nstate idle\ntype DUMMY_STATE (1)\n\n") &&
            strstr(buf, "device ktpin-user\nstate sleep\ntype CONFIGS_GROUP (4)\n"
                        "controlling device ktpinctrl-b\n\n"), "%s", buf);
    KEXPECT(!strstr(buf, "ktpin-bad"), "no entry of a refused table");
    // Drops the last use, so the binding further down starts from a new handle and not from one
    // already in the sleep state.
    pinctrl_put(p);

    // A map naming a controller not there yet defers, and works once it is.
    KEXPECT_EQ(PTR_ERR(pinctrl_get(&late->dev)), -EPROBE_DEFER);
    struct pinctrl *lp;
    {
        // The block ends the controller's life while lp is still held, which sets up the checks
        // that follow.
        controller l("ktpinctrl-late");
        KASSERT(l.pctldev);
        lp = pinctrl_get(&late->dev);
        KASSERT(!IS_ERR(lp));
    }
    // The controller went under a handle that stays: its setting goes with
    // it, and the handles file no longer reaches the freed controller.
    KASSERT(read_dbg("pinctrl-handles", buf, sizeof(buf)) > 0);
    {
        // The state reads "none" because lp was looked up but no state was ever selected on it.
        const char *h = strstr(buf, "device: ktpin-late current state: none\n  state: default\n");
        KEXPECT(h, "%s", buf);
        // Searching from h + 1 steps over this device's own heading and finds the next device, if
        // there is one.
        const char *next = h ? strstr(h + 1, "device: ") : nullptr;
        const char *setting = h ? strstr(h, "    type: ") : nullptr;
        // A "type:" line may still turn up later in the file, but it must come after the next
        // device's heading. One before it, or one with no further device, would be a setting left
        // on this handle.
        KEXPECT(h && (!setting || (next && setting > next)), "%s", buf);
    }
    // The state itself survives the controller and can still be looked up; only its list of
    // settings is emptied.
    KEXPECT(list_empty(&pinctrl_lookup_state(lp, "default")->settings));
    pinctrl_put(lp);
    // The device core binds a driver's pins: the default state selected.
    KEXPECT_EQ(pinctrl_bind_pins(&user->dev), 0);
    KASSERT(user->dev.pins);
    KEXPECT(user->dev.pins->p->state == user->dev.pins->default_state);
    KEXPECT_EQ(pinctrl_pm_select_sleep_state(&user->dev), 0);
    KEXPECT_EQ(user->dev.pins->p->state, user->dev.pins->sleep_state);
    KEXPECT_EQ(pinctrl_pm_select_idle_state(&user->dev), 0);
    // The controller from the block above is gone again, so binding defers just as the first
    // pinctrl_get did, and leaves no pin record.
    KEXPECT_EQ(pinctrl_bind_pins(&late->dev), -EPROBE_DEFER);
    KEXPECT_EQ(late->dev.pins, nullptr);
    KEXPECT_EQ(pinctrl_bind_pins(&badu->dev), 0, "no maps: no pin set-up");
    KEXPECT_EQ(badu->dev.pins, nullptr);

    // The pin record goes with the managed resources of a probe that fails
    // and of an unbinding; power code selecting states afterwards finds none.
    static const int answers[] = {-EIO, 0};
    for (int answer : answers) {
        // No driver is bound at this point, so the record made by the direct pinctrl_bind_pins
        // call has to be released by hand. Clearing the pointer next keeps it from outlasting the
        // record.
        devres_release_all(&user->dev);
        user->dev.pins = nullptr;
        struct platform_driver drv = {};
        drv.driver.name = "ktpin-user";
        // With -EIO the probe fails, and with 0 it binds. Registering the driver succeeds in both
        // cases; only dev.driver tells them apart.
        drv.probe = answer ? probe_fails : probe_ok;
        KASSERT(platform_driver_register(&drv) == 0);
        KEXPECT_EQ(user->dev.driver != nullptr, answer == 0, "answer %d", answer);
        // drv lives on the stack of this iteration, so it must be unregistered before the
        // iteration ends. For the successful probe this is also the unbinding that has to clear
        // the pin record.
        platform_driver_unregister(&drv);
        KEXPECT_EQ(user->dev.pins, nullptr, "answer %d", answer);
        KEXPECT_EQ(pinctrl_pm_select_sleep_state(&user->dev), 0, "answer %d", answer);
    }
    platform_device_unregister(badu);
    platform_device_unregister(late);
    platform_device_unregister(user);
    KASSERT(read_dbg("pinctrl-handles", buf, sizeof(buf)) > 0);
    KEXPECT(!strstr(buf, "ktpin-user"), "the managed handle went with the device: %s", buf);
}

KTEST(pinctrl, gpio_ranges)
{
    ktest_fs::mounted_fs mnt{"/ktest-pinctrl-dbg", "debugfs"};
    KASSERT(mnt.err == 0);
    controller c("ktpinctrl-g");
    KASSERT(c.pctldev);
    // Chip a covers GPIOs 20 to 27 and chip b 30 to 33. Both live on the stack and have to be
    // removed before the test returns.
    struct gpio_chip a = {}, b = {};
    a.label = "kt-pgpio-a";
    a.base = 20;
    a.ngpio = 8;
    b.label = "kt-pgpio-b";
    b.base = 30;
    b.ngpio = 4;
    KASSERT(gpiochip_add(&a) == 0 && gpiochip_add(&b) == 0);
    KEXPECT_EQ(gpiochip_add_pin_range(&a, "ktpinctrl-nope", 0, 0, 2), -EPROBE_DEFER);
    // Offset 6 plus 4 GPIOs makes 10, more than the chip's 8.
    KEXPECT_EQ(gpiochip_add_pin_range(&a, "ktpinctrl-g", 6, 0, 4), -EINVAL, "past the chip");
    // Maps GPIOs 20 and 21 to pins 4 and 5.
    KEXPECT_EQ(gpiochip_add_pin_range(&a, "ktpinctrl-g", 0, 4, 2), 0);
    // The group sets the length: offset 3 and the three "spi" pins give GPIOs 23 to 25 on pins 2,
    // 3 and 4. GPIOs 22, 26 and 27 stay without a range.
    KEXPECT_EQ(gpiochip_add_pingroup_range(&a, c.pctldev, 3, "spi"), 0);
    KEXPECT_EQ(gpiochip_add_pingroup_range(&a, c.pctldev, 3, "i2c"), -EINVAL);
    struct {
        unsigned gpio;
        int result;
    } cases[] = {
        {20, 0}, {21, 0}, {24, 0},          // in a range
        {27, 0},                            // outside, but its chip is served
        {30, -EPROBE_DEFER},                // another chip
    };
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++)
        KEXPECT_EQ(pinctrl_request_gpio(cases[i].gpio), cases[i].result, "case %u", i);
    KEXPECT_EQ(pinctrl_gpio_direction_input(27), -EPROBE_DEFER, "direction needs a range");
    KEXPECT_EQ(pinctrl_gpio_direction_output(21), 0);
    struct pinctrl_gpio_range *r = pinctrl_find_gpio_range_from_pin(c.pctldev, 3);
    // Pin 3 is found through the group's pin list, whereas pin 5 below is found by counting from
    // pin_base 4.
    KEXPECT(r && r->pins == spi_pins);
    r = pinctrl_find_gpio_range_from_pin(c.pctldev, 5);
    KEXPECT(r && r->pin_base == 4 && r->base == 20);
    KEXPECT_EQ(pinctrl_find_gpio_range_from_pin(c.pctldev, 7), nullptr);
    KASSERT(read_dbg("ktpinctrl-g/gpio-ranges", buf, sizeof(buf)) > 0);
    // The number before each chip name equals the offset the range was added with, 0 and 3, not
    // its place in the list.
    KEXPECT(!strcmp(buf, "GPIO ranges handled:\n0: kt-pgpio-a GPIOS [20 - 21] PINS [4 - 5]\n"
                         "3: kt-pgpio-a GPIOS [23 - 25] PINS {2, 3, 4}\n"), "%s", buf);
    KEXPECT_EQ(gpiochip_remove(&a), 0);
    KEXPECT_EQ(pinctrl_request_gpio(21), -EPROBE_DEFER, "the chip's ranges went with it");
    KASSERT(read_dbg("ktpinctrl-g/gpio-ranges", buf, sizeof(buf)) > 0);
    KEXPECT(!strcmp(buf, "GPIO ranges handled:\n"), "%s", buf);
    KEXPECT_EQ(gpiochip_remove(&b), 0);
}

namespace {

// A range added to a controller found by name while that controller
// unregisters.
struct range_race {
    // pctldev is the controller as registered, got the one the lookup by name returned; the test
    // expects them to be equal.
    struct pinctrl_dev *pctldev, *got;
    struct pinctrl_gpio_range range;
    struct completion paused, go;
    // Set only after pinctrl_unregister has returned, so 0 means that call has not finished.
    atomic_t unregistered;
} *cur_race;

// The hook receives only the controller, so it finds the completions through cur_race, which must
// be set before the adder starts.
void hold_at_add(struct pinctrl_dev *)
{
    complete(&cur_race->paused);
    wait_for_completion(&cur_race->go);
}

int range_adder(void *data)
{
    auto *r = static_cast<struct range_race *>(data);
    {
        // Armed for the current task, and only within this block, so the pause covers this one
        // call.
        pause_point_arm arm(pinctrl_detail::add_range_pause, hold_at_add, current);
        r->got = pinctrl_find_and_add_gpio_range("ktpinctrl-r", &r->range);
    }
    // Stays alive until kthread_stop, which needs a task that has not gone away; the same holds
    // for the other thread functions here.
    return locking_ktest::wait_for_stop();
}

int range_unregisterer(void *data)
{
    auto *r = static_cast<struct range_race *>(data);
    pinctrl_unregister(r->pctldev);
    atomic_set(&r->unregistered, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(pinctrl, range_added_while_its_controller_goes)
{
    // Built by hand instead of with struct controller, because a thread does the unregistering and
    // the destructor would do it again.
    struct platform_device *pdev = platform_device_register_simple("ktpinctrl-r", -1, nullptr, 0);
    KASSERT(!IS_ERR(pdev));
    struct pinctrl_desc desc = {};
    desc.name = "kt-pinctrl-r";
    desc.pins = pins;
    desc.npins = 8;
    desc.pctlops = &ops;
    // Static storage keeps the object valid for the threads wherever the test returns. It
    // therefore needs clearing on each run, and before init_completion, whose work the clearing
    // would wipe out.
    static struct range_race r;
    r = {};
    r.range.name = "kt-race";
    r.range.npins = 2;
    init_completion(&r.paused);
    init_completion(&r.go);
    cur_race = &r;
    r.pctldev = pinctrl_register(&desc, &pdev->dev, nullptr);
    KASSERT(r.pctldev);
    struct task_struct *a = kthread_run(range_adder, &r, "kt-prange-add");
    KASSERT(!IS_ERR(a));
    // From here the adder has found the controller but not yet linked the range. Starting the
    // unregistering thread any earlier could let the controller go before the lookup.
    wait_for_completion(&r.paused);
    struct task_struct *u = kthread_run(range_unregisterer, &r, "kt-prange-unreg");
    KASSERT(!IS_ERR(u));
    // Returns in either case, blocked or finished, so the check of the flag below is what decides
    // the test.
    locking_ktest::wait_until_blocked_or_done(u, &r.unregistered);
    KEXPECT(!atomic_read(&r.unregistered), "the controller stays until the range is in");
    complete(&r.go);
    while (!atomic_read(&r.unregistered))
        yield();
    kthread_stop(a);
    kthread_stop(u);
    KEXPECT_EQ(r.got, r.pctldev);
    platform_device_unregister(pdev);
}

KTEST(pinctrl, map_building_helpers)
{
    // The one call expected to fail here is the add beyond the reserved entries; it accounts for
    // the single warning.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    controller c("ktpinctrl-u");
    KASSERT(c.pctldev);
    struct pinctrl_map *map = nullptr;
    unsigned reserved = 0, num = 0;
    KEXPECT_EQ(pinctrl_utils_reserve_map(c.pctldev, &map, &reserved, &num, 2), 0);
    KEXPECT_EQ(reserved, 2u);
    KEXPECT_EQ(pinctrl_utils_add_map_mux(c.pctldev, &map, &reserved, &num, "uart", "f"), 0);
    unsigned long *configs = nullptr;
    unsigned nconfigs = 0;
    KEXPECT_EQ(pinctrl_utils_add_config(c.pctldev, &configs, &nconfigs, 7), 0);
    KEXPECT_EQ(pinctrl_utils_add_config(c.pctldev, &configs, &nconfigs, 9), 0);
    KEXPECT(nconfigs == 2 && configs[0] == 7 && configs[1] == 9);
    KEXPECT_EQ(pinctrl_utils_add_map_configs(c.pctldev, &map, &reserved, &num, "spi", configs,
                                             nconfigs, PIN_MAP_TYPE_CONFIGS_GROUP), 0);
    KEXPECT(map[1].data.configs.configs != configs && map[1].data.configs.configs[1] == 9,
            "the configurations are copied");
    kfree(configs);
    // The mux and the configs entries have used both reserved places, so num equals reserved at 2
    // and there is no room for a third.
    KEXPECT_EQ(pinctrl_utils_add_map_mux(c.pctldev, &map, &reserved, &num, "x", "y"), -ENOSPC);
    KEXPECT_EQ(pinctrl_utils_reserve_map(c.pctldev, &map, &reserved, &num, 1), 0);
    KEXPECT(reserved == 3 && map[2].type == PIN_MAP_TYPE_INVALID, "new entries are zeroed");
    KEXPECT_EQ(map[0].type, PIN_MAP_TYPE_MUX_GROUP);
    // Takes num, which is 2, not the 3 reserved: the last entry was never filled.
    pinctrl_utils_dt_free_map(c.pctldev, map, num);
}

namespace {

// One object shared by all the threads: bad counts failed calls, done the threads that have
// finished their rounds.
struct churn {
    struct device *dev;
    atomic_t bad;
    atomic_t done;
};

int churn_loop(void *data)
{
    auto *c = static_cast<struct churn *>(data);
    // Each round takes and drops the handle, so one thread's last put can meet another's get. That
    // exercises both the sharing of a live handle and its freeing and making anew.
    for (int i = 0; i < 500; i++) {
        struct pinctrl *p = pinctrl_get(c->dev);
        // A failed get is counted and the round skipped, so the thread still reaches the done
        // count the test waits for.
        if (IS_ERR(p)) {
            atomic_inc(&c->bad);
            continue;
        }
        struct pinctrl_state *s = pinctrl_lookup_state(p, (i & 1) ? "sleep" : "default");
        if (IS_ERR(s) || pinctrl_select_state(p, s))
            atomic_inc(&c->bad);
        pinctrl_put(p);
        if (i % 32 == 0)
            yield();
    }
    atomic_inc(&c->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(pinctrl, handles_from_every_cpu)
{
    static bool registered;
    if (!registered) {
        static const struct pinctrl_map maps[] = {
            {"ktpin-smp", "default", PIN_MAP_TYPE_MUX_GROUP, "ktpinctrl-s",
             {.mux = {"uart", "u"}}},
            {"ktpin-smp", "sleep", PIN_MAP_TYPE_CONFIGS_PIN, "ktpinctrl-s",
             {.configs = {"TX", sleep_configs, 1}}},
        };
        KASSERT(pinctrl_register_mappings(maps, 2) == 0);
        registered = true;
    }
    controller c("ktpinctrl-s");
    KASSERT(c.pctldev);
    struct platform_device *user = platform_device_register_simple("ktpin-smp", -1, nullptr, 0);
    KASSERT(!IS_ERR(user));
    // Lives on the test's stack, so every thread must be stopped before the test returns.
    struct churn arg = {&user->dev, ATOMIC_INIT(0), ATOMIC_INIT(0)};
    struct task_struct *tasks[8];
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 2, [&](int i, int) {
        return kthread_create(churn_loop, &arg, "kt-pinctrl/%d", i);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    // Stopping a thread that has not run yet would skip its loop.
    while (atomic_read(&arg.done) < n)
        yield();
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KEXPECT_EQ(atomic_read(&arg.bad), 0);
    // Every reference went: a new get makes a fresh handle with no state.
    struct pinctrl *p = pinctrl_get(&user->dev);
    KASSERT(!IS_ERR(p));
    // A use left over from the loops would show here as a higher count, and most likely with the
    // state last selected still set.
    KEXPECT_EQ(kref_read(&p->users), 1u);
    KEXPECT_EQ(p->state, nullptr);
    pinctrl_put(p);
    platform_device_unregister(user);
}
