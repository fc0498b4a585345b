// Both xenbus buses against the simulated store: the test writes the other
// end's nodes as domain 0 would and follows a driver through the states.
#include "../xenstore_sim_ktest.h"
#include "xenbus_probe_frontend.h"
#include "../../../arch/x86/xen/xen-ops.h"
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/atomic.h>
#include <tovra/xen/xenbus.h>

// The frame buffer front end's driver (drivers/video/xen-fbfront.cpp).
extern "C" struct xenbus_driver xenfb_driver;

namespace {

// A front end of type "vktest": InitWait at probe, Initialised when the
// back end waits, Connected when it is, closed when it closes.
struct fe_log {
    atomic_t probes, removes;
    int fail_probe;
    struct xenbus_device *last;     // the device probed last
};
fe_log fe;

int fe_probe(struct xenbus_device *dev, const struct xenbus_device_id *)
{
    atomic_inc(&fe.probes);
    fe.last = dev;
    if (fe.fail_probe)
        return fe.fail_probe;
    xenbus_switch_state(dev, XenbusStateInitWait);
    return 0;
}

void fe_otherend_changed(struct xenbus_device *dev, enum xenbus_state be)
{
    switch (be) {
    case XenbusStateInitWait:
        xenbus_switch_state(dev, XenbusStateInitialised);
        break;
    case XenbusStateConnected:
        xenbus_switch_state(dev, XenbusStateConnected);
        break;
    case XenbusStateClosing:
        xenbus_frontend_closed(dev);
        break;
    default:
        break;
    }
}

int fe_remove(struct xenbus_device *)
{
    atomic_inc(&fe.removes);
    return 0;
}

const struct xenbus_device_id fe_ids[] = { { "vktest" }, { "" } };

struct xenbus_driver fe_driver = {
    .ids = fe_ids,
    .probe = fe_probe,
    .otherend_changed = fe_otherend_changed,
    .remove = fe_remove,
    .driver = { .name = "vktest" },
};

bool node_is(const char *path, const char *want)
{
    char buf[64];
    return xs_sim::read(path, buf, sizeof(buf)) == 0 && !strcmp(buf, want);
}

bool wait_node(const char *path, const char *want)
{
    return sleep_until([&] { return node_is(path, want); }, 60);
}

// device/vktest/ID with its back end under backend/vktest/1/ID.
void make_pair(const char *id, const char *fe_state)
{
    char p[64], v[64];
    snprintf(p, sizeof(p), "backend/vktest/1/%s/state", id);
    xs_sim::write(p, "1");
    snprintf(p, sizeof(p), "device/vktest/%s/backend-id", id);
    xs_sim::write(p, "0");
    snprintf(p, sizeof(p), "device/vktest/%s/backend", id);
    snprintf(v, sizeof(v), "backend/vktest/1/%s", id);
    xs_sim::write(p, v);
    snprintf(p, sizeof(p), "device/vktest/%s/state", id);
    xs_sim::write(p, fe_state);
}

struct registered_fe {
    int err;
    registered_fe() : err(xenbus_register_frontend(&fe_driver)) {}
    ~registered_fe()
    {
        if (!err)
            xenbus_unregister_driver(&fe_driver);
    }
};

} // namespace

KTEST(hvsim_xen_xenbus, front_end_follows_its_back_end)
{
    KASSERT(xs_sim::active());
    memset(&fe, 0, sizeof(fe));
    registered_fe reg;
    KASSERT(reg.err == 0, "register: %d", reg.err);

    make_pair("0", "1");
    KEXPECT(wait_node("device/vktest/0/state", "2"), "no InitWait after probe");
    KEXPECT_EQ(atomic_read(&fe.probes), 1);

    xs_sim::write("backend/vktest/1/0/state", "2");
    KEXPECT(wait_node("device/vktest/0/state", "3"), "no Initialised");
    xs_sim::write("backend/vktest/1/0/state", "4");
    KEXPECT(wait_node("device/vktest/0/state", "4"), "no Connected");
    xs_sim::write("backend/vktest/1/0/state", "5");
    KEXPECT(wait_node("device/vktest/0/state", "6"), "no Closed after the back end closed");

    // The directory goes: the device goes, and its state node is not recreated.
    xs_sim::rm("device/vktest/0");
    KEXPECT(sleep_until([] { return atomic_read(&fe.removes) == 1; }, 60), "not removed");
    xs_sim::drain();
    KEXPECT(!node_is("device/vktest/0/state", "6"));
    KEXPECT_EQ(atomic_read(&fe.probes), 1);
    xs_sim::rm("device/vktest");
    xs_sim::rm("backend/vktest");
}

KTEST(hvsim_xen_xenbus, only_initialising_directories_become_devices)
{
    KASSERT(xs_sim::active());
    memset(&fe, 0, sizeof(fe));
    registered_fe reg;
    KASSERT(reg.err == 0);

    // Connected at discovery: no device. Then one that is Initialising: one.
    make_pair("7", "4");
    make_pair("8", "1");
    KEXPECT(wait_node("device/vktest/8/state", "2"));
    KEXPECT_EQ(atomic_read(&fe.probes), 1);
    KEXPECT(node_is("device/vktest/7/state", "4"));

    // Removing the type's directory removes every device below it.
    make_pair("9", "1");
    KEXPECT(wait_node("device/vktest/9/state", "2"));
    xs_sim::rm("device/vktest");
    KEXPECT(sleep_until([] { return atomic_read(&fe.removes) == 2; }, 60), "removes %d",
            atomic_read(&fe.removes));
    xs_sim::rm("backend/vktest");
}

// A probe that fails, in the driver or at the watch on the other end's
// state after the driver's part went well: the device is closed, keeps
// nothing of its other end, and what the driver set up is undone.
KTEST(hvsim_xen_xenbus, failed_probe_closes_and_reports)
{
    KASSERT(xs_sim::active());
    static const struct {
        const char *id;
        int fail_probe, fail_watch;
        const char *error;
        int removes;
    } cases[] = {
        { "3", -EIO, 0, "5 xenbus_dev_probe on device/vktest/3", 0 },
        { "4", 0, -ENOSPC, "28 adding watch on backend/vktest/1/4/state", 1 },
    };
    for (const auto &c : cases) {
        memset(&fe, 0, sizeof(fe));
        fe.fail_probe = c.fail_probe;
        char watched[64], errnode[64];
        snprintf(watched, sizeof(watched), "backend/vktest/1/%s/state", c.id);
        xs_sim::refuse_watches_on(watched, c.fail_watch);
        registered_fe reg;
        KASSERT(reg.err == 0);
        make_pair(c.id, "1");
        char state[64];
        snprintf(state, sizeof(state), "device/vktest/%s/state", c.id);
        KEXPECT(wait_node(state, "6"), "%s: not Closed", c.id);
        // The probe ran in the watch thread: finished by now.
        xs_sim::watch_barrier();
        KEXPECT_EQ(atomic_read(&fe.probes), 1, "%s", c.id);
        KEXPECT_EQ(atomic_read(&fe.removes), c.removes, "%s: the driver's part not undone", c.id);
        KEXPECT(fe.last && !fe.last->otherend, "%s: the other end's path kept", c.id);
        char err[64] = "";
        snprintf(errnode, sizeof(errnode), "error/device/vktest/%s/error", c.id);
        KEXPECT(xs_sim::read(errnode, err, sizeof(err)) == 0 && !strcmp(err, c.error),
                "%s: error node '%s'", c.id, err);
        xs_sim::refuse_watches_on("", 0);
        xs_sim::rm("device/vktest");
        xs_sim::rm("backend/vktest");
        xs_sim::rm("error");
        xs_sim::drain();
        xs_sim::watch_barrier();
    }
}

KTEST(hvsim_xen_xenbus, switch_state_writes_only_changes)
{
    KASSERT(xs_sim::active());
    static struct xenbus_device dev;
    memset(&dev, 0, sizeof(dev));
    dev.nodename = "ktest/sw";
    dev.state = XenbusStateInitialising;
    xs_sim::write("ktest/sw/state", "1");
    unsigned long writes = xs_sim::requests(XS_WRITE);
    xenbus_switch_state(&dev, XenbusStateInitialising);
    KEXPECT_EQ(xs_sim::requests(XS_WRITE), writes);
    xenbus_switch_state(&dev, XenbusStateConnected);
    KEXPECT(node_is("ktest/sw/state", "4"));
    KEXPECT_EQ(dev.state, XenbusStateConnected);

    // The node is gone: nothing is recreated, the cached state still moves.
    xs_sim::rm("ktest/sw");
    xenbus_switch_state(&dev, XenbusStateClosed);
    KEXPECT_EQ(dev.state, XenbusStateClosed);
    char buf[8];
    KEXPECT_EQ(xs_sim::read("ktest/sw/state", buf, sizeof(buf)), -ENOENT);
}

// ---- the boot wait and the reset of front ends left connected ----

namespace {

// Shortened waits; the progress line still counts nominal seconds.
struct short_waits {
    xenbus_fe::wait_timing saved = xenbus_fe::timing;
    explicit short_waits(unsigned long backend = 60 * HZ) { xenbus_fe::timing = { 1, 2, backend }; }
    ~short_waits() { xenbus_fe::timing = saved; }
};

// A front end that never leaves Initialising.
atomic_t stuck_probes;
int stuck_probe(struct xenbus_device *, const struct xenbus_device_id *)
{
    atomic_inc(&stuck_probes);
    return 0;
}
void stuck_otherend_changed(struct xenbus_device *, enum xenbus_state) {}
const struct xenbus_device_id stuck_ids[] = { { "vkstuck" }, { "vfb" }, { "" } };
struct xenbus_driver stuck_driver = {
    .ids = stuck_ids,
    .probe = stuck_probe,
    .otherend_changed = stuck_otherend_changed,
    .driver = { .name = "vkstuck" },
};

void remove_node_pair(const char *type)
{
    char p[64];
    snprintf(p, sizeof(p), "device/%s", type);
    xs_sim::rm(p);
    snprintf(p, sizeof(p), "backend/%s", type);
    xs_sim::rm(p);
    // The device goes in the watch thread: done before a driver leaves.
    xs_sim::watch_barrier();
}

} // namespace

// A front end that never connects is waited for up to 30 nominal seconds,
// then 270 in all; a keyboard or frame buffer only the first 30. The
// progress line counts down and the device is named at the end.
KTEST(hvsim_xen_xenbus, boot_wait_gives_up_on_devices_that_never_connect)
{
    KASSERT(xs_sim::active());
    KASSERT(ready_to_wait_for_devices);
    struct wcase {
        const char *type;
        bool second_phase;
    } cases[] = { { "vkstuck", true }, { "vfb", false } };
    atomic_set(&stuck_probes, 0);
    // The frame buffer's own driver would take the device the stand-in
    // is meant to hold back.
    xenbus_unregister_driver(&xenfb_driver);
    KASSERT(xenbus_register_frontend(&stuck_driver) == 0);
    for (const auto &c : cases) {
        int probes = atomic_read(&stuck_probes);
        xs_sim::make_node_pair(c.type, "5");
        KEXPECT(sleep_until([&] { return atomic_read(&stuck_probes) == probes + 1; }, 60),
                "%s not probed", c.type);
        short_waits w;
        ktest_console_capture cap;
        xenbus_fe::wait_for_devices(&stuck_driver);
        const char *log = cap.finish();
        // Other messages may cut into the progress line: its parts in order.
        const char *countdown[] = { "xenbus_probe_frontend: Waiting for devices to initialise: ",
                                    "25s...", "20s...", "15s...", "10s...", "5s...", "0s..." };
        const char *at = log;
        for (const char *part : countdown) {
            at = at ? strstr(at, part) : nullptr;
            if (at)
                at += strlen(part);
        }
        KEXPECT(at, "%s: %s", c.type, log);
        KEXPECT(!!strstr(log, "235s...") == c.second_phase, "%s: %s", c.type, log);
        char want[128];
        snprintf(want, sizeof(want),
                 "xenbus_probe_frontend: Timeout connecting to device: device/%s/5 "
                 "(local state 1, remote state 1)",
                 c.type);
        KEXPECT(strstr(log, want), "%s: %s", c.type, log);
        remove_node_pair(c.type);
    }
    xenbus_unregister_driver(&stuck_driver);
    KEXPECT(xenbus_register_frontend(&xenfb_driver) == 0);
}

namespace {

// A driver of a type no node has: its registration waits for nothing.
int none_probe(struct xenbus_device *, const struct xenbus_device_id *) { return 0; }
void none_otherend_changed(struct xenbus_device *, enum xenbus_state) {}
const struct xenbus_device_id none_ids[] = { { "vknone" }, { "" } };
struct xenbus_driver none_driver = {
    .ids = none_ids,
    .probe = none_probe,
    .otherend_changed = none_otherend_changed,
    .driver = { .name = "vknone" },
};

int count_of(const char *log, const char *text)
{
    int n = 0;
    for (const char *at = log; (at = strstr(at, text)); at += strlen(text))
        n++;
    return n;
}

} // namespace

// A device no driver takes is named by the boot wait, once: a driver that
// registers later waits only for its own devices and names no other.
// Without paravirtual devices the boot wait does not start.
KTEST(hvsim_xen_xenbus, boot_wait_names_a_driverless_device_once)
{
    KASSERT(xs_sim::active());
    KASSERT(ready_to_wait_for_devices);
    xs_sim::make_node_pair("vkorphan", "5");
    // The device is made in the watch thread.
    xs_sim::watch_barrier();
    const char *orphan = "xenbus_probe_frontend: Device with no driver: device/vkorphan/5";
    {
        short_waits w;
        ktest_console_capture cap;
        KEXPECT(xenbus_register_frontend(&none_driver) == 0);
        xenbus_fe::wait_for_devices(nullptr);
        const char *log = cap.finish();
        KEXPECT_EQ(count_of(log, orphan), 1, "%s", log);
    }
    xenbus_unregister_driver(&none_driver);
    remove_node_pair("vkorphan");

    int used = xen_platform_pci_unplug;
    xen_platform_pci_unplug = 0;    // the host unplugged nothing
    KEXPECT_EQ(xenbus_fe::boot_wait(), -ENODEV);
    xen_platform_pci_unplug = used;
    KEXPECT(ready_to_wait_for_devices);
}

namespace {

struct reset_run {
    struct completion done;
};

int run_reset(void *arg)
{
    xenbus_fe::check_frontend("vkreset", "0");
    complete(&((reset_run *)arg)->done);
    return 0;
}

} // namespace

// A front end a previous kernel left connected is walked through Closing
// and Closed to Initialising, each step once its back end followed; a
// back end that does not answer is waited for only so long.
KTEST(hvsim_xen_xenbus, reset_walks_left_front_ends_back_to_initialising)
{
    KASSERT(xs_sim::active());
    struct rcase {
        const char *fe_state, *be_state;
        // The front end's writes, each answered by the back end's state.
        const char *steps[3][2];
        bool answer_last;
    } cases[] = {
        { "4", "4", { { "5", "5" }, { "6", "6" }, { "1", "2" } }, true },
        { "4", "5", { { "6", "6" }, { "1", "2" }, {} }, true },
        { "6", "6", { { "1", "2" }, {}, {} }, true },
        { "6", "6", { { "1", nullptr }, {}, {} }, false },
    };
    for (const auto &c : cases) {
        short_waits w(c.answer_last ? 60 * HZ : HZ / 5);
        xs_sim::write("backend/vkreset/1/0/state", c.be_state);
        xs_sim::write("device/vkreset/0/backend", "backend/vkreset/1/0");
        xs_sim::write("device/vkreset/0/backend-id", "0");
        xs_sim::write("device/vkreset/0/state", c.fe_state);
        xs_sim::drain();
        reset_run run;
        init_completion(&run.done);
        ktest_console_capture cap;
        struct task_struct *t = kthread_run(run_reset, &run, "ktest-xbreset");
        KASSERT(!IS_ERR(t));
        for (const auto &s : c.steps) {
            if (!s[0])
                break;
            KEXPECT(wait_node("device/vkreset/0/state", s[0]), "be %s: no front state %s",
                    c.be_state, s[0]);
            if (s[1])
                xs_sim::write("backend/vkreset/1/0/state", s[1]);
        }
        KEXPECT(wait_for_completion_timeout(&run.done, 60 * HZ));
        const char *log = cap.finish();
        KEXPECT(strstr(log, "xenbus_probe_frontend: triggering reconnect on backend/vkreset/1/0"),
                "%s", log);
        KEXPECT(strstr(log, "xenbus_probe_frontend: reconnect done on backend/vkreset/1/0"), "%s",
                log);
        KEXPECT(!!strstr(log, "xenbus_probe_frontend: backend backend/vkreset/1/0 timed out") ==
                    !c.answer_last,
                "%s", log);
        KEXPECT(node_is("device/vkreset/0/state", "1"));
        remove_node_pair("vkreset");
    }
}
