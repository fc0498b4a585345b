// Suite uprog_devfw: the user program "watchdog" over a test watchdog on
// /dev/watchdog and a test battery BAT0 registered for its run, then the
// operations it caused, as the watchdog saw them.
#include "uprog.h"
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <tovra/power_supply.h>
#include <tovra/watchdog_core.h>
#include <uapi/tovra/watchdog.h>

namespace {

// The callbacks get only the embedded wdd and step back to this record through to_uwdt. They count
// what was asked of the device, and the test compares the counts once the program has ended.
struct uwdt {
    struct watchdog_device wdd = {};
    struct watchdog_info info = {};
    atomic_t starts = {}, stops = {}, pings = {};
    bool running = false;
};

uwdt *to_uwdt(struct watchdog_device *wdd)
{
    return container_of(wdd, uwdt, wdd);
}

int u_start(struct watchdog_device *wdd)
{
    atomic_inc(&to_uwdt(wdd)->starts);
    to_uwdt(wdd)->running = true;
    return 0;
}

int u_stop(struct watchdog_device *wdd)
{
    atomic_inc(&to_uwdt(wdd)->stops);
    to_uwdt(wdd)->running = false;
    return 0;
}

int u_ping(struct watchdog_device *wdd)
{
    atomic_inc(&to_uwdt(wdd)->pings);
    return 0;
}

// Stores s as given, without comparing it with the limits of 1 and 120 that the test puts in
// min_timeout and max_timeout.
int u_set_timeout(struct watchdog_device *wdd, unsigned int s)
{
    wdd->timeout = s;
    return 0;
}

unsigned int u_status(struct watchdog_device *wdd)
{
    return to_uwdt(wdd)->running;
}

const struct watchdog_ops uwdt_ops = {
    .owner = nullptr,
    .start = u_start,
    .stop = u_stop,
    .ping = u_ping,
    .status = u_status,
    .set_timeout = u_set_timeout,
};

// Embeds psy so that ubat_get and ubat_set can reach temp with container_of. Temperatures are in
// tenths of a degree Celsius: 200 is 20.0.
struct ubat {
    struct power_supply psy = {};
    int temp = 200;
};

constexpr enum power_supply_property ubat_props[] = {
    POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_HEALTH, POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_TEMP,
};

// HEALTH is listed in ubat_props yet has no value: it gives -ENODATA, while a property outside the
// list gives -EINVAL. Either way val stays untouched.
int ubat_get(struct power_supply *psy, enum power_supply_property p, union power_supply_propval *val)
{
    switch (p) {
    case POWER_SUPPLY_PROP_STATUS: val->intval = POWER_SUPPLY_STATUS_DISCHARGING; return 0;
    case POWER_SUPPLY_PROP_CAPACITY: val->intval = 64; return 0;
    case POWER_SUPPLY_PROP_TEMP: val->intval = container_of(psy, ubat, psy)->temp; return 0;
    case POWER_SUPPLY_PROP_HEALTH: return -ENODATA;
    default: return -EINVAL;
    }
}

// Both ends of the range are accepted: 1000 is stored, 1001 is refused and temp keeps its old
// value.
int ubat_set(struct power_supply *psy, enum power_supply_property p,
             const union power_supply_propval *val)
{
    if (p != POWER_SUPPLY_PROP_TEMP || val->intval < -400 || val->intval > 1000)
        return -EINVAL;
    container_of(psy, ubat, psy)->temp = val->intval;
    return 0;
}

int ubat_writeable(struct power_supply *, enum power_supply_property p)
{
    return p == POWER_SUPPLY_PROP_TEMP;
}

} // namespace

KTEST(uprog_devfw, watchdog)
{
    uwdt w;
    strlcpy((char *)w.info.identity, "ktest-uwdt", sizeof(w.info.identity));
    w.info.options = WATCHDOG_MAGIC_CLOSE | WATCHDOG_CAN_SET_TIMEOUT | WATCHDOG_KEEPALIVE_PING;
    w.wdd.info = &w.info;
    w.wdd.ops = &uwdt_ops;
    w.wdd.timeout = 30;
    w.wdd.min_timeout = 1;
    w.wdd.max_timeout = 120;
    w.wdd.bootstatus = 0x20;
    KASSERT(watchdog_register_device(&w.wdd) == 0);

    ubat b;
    b.psy.name = "BAT0";
    b.psy.type = POWER_SUPPLY_TYPE_BATTERY;
    b.psy.properties = ubat_props;
    b.psy.num_properties = ARRAY_SIZE(ubat_props);
    b.psy.get_property = ubat_get;
    b.psy.set_property = ubat_set;
    b.psy.property_is_writeable = ubat_writeable;
    const bool bat_ok = power_supply_register(nullptr, &b.psy) == 0;
    // A failure here must not end the case: the watchdog is already registered and has to reach
    // its unregister call below.
    KEXPECT(bat_ok);
    if (bat_ok)
        flush_work(&b.psy.changed_work);

    uprog_ktest_program(__kt, "watchdog");
    // The close without the magic left it running; the reopen found it so;
    // disable, enable, and the magic close.
    KEXPECT_EQ(atomic_read(&w.starts), 2);
    // The first open starts it (1), disable stops it (1), enable starts it again (2) and the magic
    // close stops it (2).
    KEXPECT_EQ(atomic_read(&w.stops), 2);
    KEXPECT(!w.running);
    KEXPECT(atomic_read(&w.pings) >= 4);
    KEXPECT_EQ(b.temp, 215);

    // Both devices are locals of this function, so they must be unregistered before it returns and
    // their memory goes away.
    if (bat_ok)
        power_supply_unregister(&b.psy);
    watchdog_unregister_device(&w.wdd);
}
