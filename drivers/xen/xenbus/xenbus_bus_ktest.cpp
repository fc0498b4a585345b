// Both xenbus buses against the simulated store: the test writes the other
// end's nodes as domain 0 would and follows a driver through the states.
#include "../xenstore_sim_ktest.h"
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/atomic.h>
#include <tovra/xen/xenbus.h>

namespace {

// A front end of type "vktest": InitWait at probe, Initialised when the
// back end waits, Connected when it is, closed when it closes.
struct fe_log {
    atomic_t probes, removes;
    int fail_probe;
};
fe_log fe;

int fe_probe(struct xenbus_device *dev, const struct xenbus_device_id *)
{
    atomic_inc(&fe.probes);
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

KTEST(hvsim_xen_xenbus, failed_probe_closes_and_reports)
{
    KASSERT(xs_sim::active());
    memset(&fe, 0, sizeof(fe));
    fe.fail_probe = -EIO;
    registered_fe reg;
    KASSERT(reg.err == 0);
    make_pair("3", "1");
    KEXPECT(wait_node("device/vktest/3/state", "6"), "not Closed");
    char err[64];
    KEXPECT(xs_sim::read("error/device/vktest/3/error", err, sizeof(err)) == 0 &&
                !strcmp(err, "5 xenbus_dev_probe on device/vktest/3"),
            "error node '%s'", err);
    xs_sim::rm("device/vktest");
    xs_sim::rm("backend/vktest");
    xs_sim::rm("error");
    xs_sim::drain();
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
