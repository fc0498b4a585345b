// Binding: which driver gets a device, the order of probes and removals,
// probe errors, managed resources of failed probes, bus notifier events,
// the bind/unbind/drivers_probe/drivers_autoprobe files, deferred probing
// and its trigger race.
#include "base_ktest.h"
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/notifier.h>
#include <tovra/timer.h>
#include <tovra/devres.h>
#include <tovra/workqueue.h>
#include <tovra/rtmutex.h>
#include "power/power.h"
#include <tovra/pm_runtime.h>

using namespace base_ktest;

namespace {

event_log log;
atomic_t releases;

// A driver fits a device when its name is a prefix of the device's.
int kt_match(struct device *dev, struct device_driver *drv)
{
    return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}

struct bus_type kt_bus = {
    .name = "ktbind",
    .match = kt_match,
};

// What a test driver's probe answers, by driver.
struct kt_driver {
    struct device_driver drv;
    int answer;                 // probe result
    bool use_devres;            // allocate a managed buffer before answering
};

int kt_probe(struct device *dev)
{
    auto *kd = container_of(dev->driver, struct kt_driver, drv);
    log.add("probe:%s:%s", dev->driver->name, dev_name(dev));
    if (kd->use_devres && !devm_kzalloc(dev, 64, GFP_KERNEL))
        return -ENOMEM;
    if (kd->answer == 0)
        (void)dev_set_drvdata(dev, kd);
    return kd->answer;
}

int kt_remove(struct device *dev)
{
    log.add("remove:%s:%s", dev->driver->name, dev_name(dev));
    return 0;
}

void kt_release(struct device *dev)
{
    atomic_inc(&releases);
    kfree(dev);
}

struct device *kt_new_device(const char *name)
{
    auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    if (!dev)
        return nullptr;
    device_initialize(dev);
    dev->bus = &kt_bus;
    dev->release = kt_release;
    if (dev_set_name(dev, "%s", name) || device_add(dev)) {
        put_device(dev);
        return nullptr;
    }
    return dev;
}

void kt_init_driver(struct kt_driver *kd, const char *name, int answer)
{
    *kd = {};
    kd->drv.name = name;
    kd->drv.bus = &kt_bus;
    kd->drv.probe = kt_probe;
    kd->drv.remove = kt_remove;
    kd->answer = answer;
}

// A fresh bus and log for one case.
bool kt_setup()
{
    log.reset();
    atomic_set(&releases, 0);
    kt_bus.p = nullptr;
    kt_bus.dev_root = nullptr;
    return bus_register(&kt_bus) == 0;
}

// A deferred retry still running holds a device and the bus: let it end
// before the bus goes, or its late release counts in the next case and its
// bus reference drops the next registration's.
void kt_teardown()
{
    flush_workqueue(deferred_wq);
    bus_unregister(&kt_bus);
}

template <typename F> bool wait_until(F cond)
{
    return sleep_until(cond, 5, 10);
}

} // namespace

KTEST(devbind, first_matching_driver_binds_and_detach_reverses)
{
    KASSERT(kt_setup());
    struct kt_driver al, alpha;
    kt_init_driver(&al, "al", 0);
    kt_init_driver(&alpha, "alpha", 0);
    KASSERT(driver_register(&al.drv) == 0);
    KASSERT(driver_register(&alpha.drv) == 0);

    struct device *d1 = kt_new_device("alpha0");
    struct device *d2 = kt_new_device("alx");
    struct device *d3 = kt_new_device("alpha1");
    KASSERT(d1 && d2 && d3);
    KEXPECT_EQ(strcmp(log.text, "probe:al:alpha0 probe:al:alx probe:al:alpha1"), 0, "%s",
               log.text);
    KEXPECT(d1->driver == &al.drv && dev_get_drvdata(d1) == &al);
    KEXPECT(has_entry(&d1->kobj, "driver"));
    KEXPECT(has_entry(&al.drv.p->kobj, "alpha0"));

    // Unbinding goes newest binding first and leaves nothing of the binding.
    log.reset();
    driver_unregister(&al.drv);
    KEXPECT_EQ(strcmp(log.text, "remove:al:alpha1 remove:al:alx remove:al:alpha0"), 0, "%s",
               log.text);
    KEXPECT(!d1->driver && !dev_get_drvdata(d1));
    KEXPECT(!has_entry(&d1->kobj, "driver"));

    // A rescan offers the unbound devices to the remaining driver.
    log.reset();
    KEXPECT_EQ(bus_rescan_devices(&kt_bus), 0);
    KEXPECT_EQ(strcmp(log.text, "probe:alpha:alpha0 probe:alpha:alpha1"), 0, "%s", log.text);
    KEXPECT(!d2->driver);

    // Removing a bound device unbinds it first; the release runs once.
    log.reset();
    device_unregister(d1);
    device_unregister(d2);
    device_unregister(d3);
    KEXPECT_EQ(strcmp(log.text, "remove:alpha:alpha0 remove:alpha:alpha1"), 0, "%s", log.text);
    KEXPECT_EQ(atomic_read(&releases), 3);
    driver_unregister(&alpha.drv);
    kt_teardown();
}

KTEST(devbind, probe_errors_pass_to_next_driver_and_free_managed_resources)
{
    KASSERT(kt_setup());
    struct kt_driver nodev, eio, ok;
    kt_init_driver(&nodev, "x", -ENODEV);
    kt_init_driver(&eio, "xy", -EIO);
    kt_init_driver(&ok, "xyz", 0);
    nodev.use_devres = eio.use_devres = true;
    KASSERT(driver_register(&nodev.drv) == 0);
    KASSERT(driver_register(&eio.drv) == 0);
    KASSERT(driver_register(&ok.drv) == 0);

    ktest_console_capture cap;
    struct device *dev = kt_new_device("xyz0");
    const char *out = cap.finish();
    KASSERT(dev);
    KEXPECT_EQ(strcmp(log.text, "probe:x:xyz0 probe:xy:xyz0 probe:xyz:xyz0"), 0, "%s", log.text);
    KEXPECT(dev->driver == &ok.drv);
    KEXPECT(strstr(out, "xy: probe of xyz0 failed with error -5") != nullptr, "%s", out);
    KEXPECT(strstr(out, "probe of xyz0 failed with error -19") == nullptr, "-ENODEV is silent");
    KEXPECT(list_empty(&dev->devres_head), "failed probes leave no managed resource");

    device_unregister(dev);
    driver_unregister(&ok.drv);
    driver_unregister(&eio.drv);
    driver_unregister(&nodev.drv);
    KEXPECT_EQ(atomic_read(&releases), 1);
    kt_teardown();
}

KTEST(devbind, duplicate_driver_and_bad_unregister)
{
    KASSERT(kt_setup());
    struct kt_driver a, b;
    kt_init_driver(&a, "dup", 0);
    kt_init_driver(&b, "dup", 0);
    KASSERT(driver_register(&a.drv) == 0);
    KEXPECT_EQ(driver_register(&b.drv), -EBUSY);
    KEXPECT(driver_find("dup", &kt_bus) == &a.drv);
    driver_unregister(&a.drv);
    KEXPECT(driver_find("dup", &kt_bus) == nullptr);

    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    driver_unregister(&a.drv);      // warns, changes nothing
    kt_teardown();
}

namespace {

unsigned long seen_events[16];
int nr_seen;

int kt_notify(struct notifier_block *nb, unsigned long action, void *data)
{
    if (nr_seen < 16)
        seen_events[nr_seen++] = action;
    return NOTIFY_DONE;
}

} // namespace

KTEST(devbind, bus_notifier_sees_every_step_in_order)
{
    KASSERT(kt_setup());
    struct notifier_block nb = {};
    nb.notifier_call = kt_notify;
    nr_seen = 0;
    KASSERT(bus_register_notifier(&kt_bus, &nb) == 0);

    struct kt_driver d;
    kt_init_driver(&d, "n", 0);
    KASSERT(driver_register(&d.drv) == 0);
    struct device *dev = kt_new_device("n0");
    KASSERT(dev);
    device_unregister(dev);

    static const unsigned long want[] = {
        BUS_NOTIFY_ADD_DEVICE, BUS_NOTIFY_BIND_DRIVER, BUS_NOTIFY_BOUND_DRIVER,
        BUS_NOTIFY_DEL_DEVICE, BUS_NOTIFY_UNBIND_DRIVER, BUS_NOTIFY_UNBOUND_DRIVER,
    };
    KEXPECT_EQ(nr_seen, (int)ARRAY_SIZE(want));
    for (int i = 0; i < nr_seen && i < (int)ARRAY_SIZE(want); i++)
        KEXPECT_EQ(seen_events[i], want[i], "event %d", i);

    bus_unregister_notifier(&kt_bus, &nb);
    driver_unregister(&d.drv);
    kt_teardown();
}

KTEST(devbind, bind_unbind_and_probe_files)
{
    KASSERT(kt_setup());
    struct kt_driver d, other;
    kt_init_driver(&d, "f", 0);
    kt_init_driver(&other, "g", 0);
    struct kobject *bus_kobj = &kt_bus.p->subsys.kobj;

    // With automatic probing off, neither side binds on registration.
    KEXPECT_EQ(attr_store(bus_kobj, "drivers_autoprobe", "0\n"), 2);
    char *page;
    KEXPECT_EQ(attr_show(bus_kobj, "drivers_autoprobe", &page), 2);
    KEXPECT(page && strcmp(page, "0\n") == 0);
    kfree(page);

    KASSERT(driver_register(&d.drv) == 0);
    KASSERT(driver_register(&other.drv) == 0);
    struct device *dev = kt_new_device("f0");
    KASSERT(dev);
    KEXPECT(!dev->driver);

    struct kobject *drv_kobj = &d.drv.p->kobj;
    KEXPECT_EQ(attr_store(&other.drv.p->kobj, "bind", "f0\n"), -ENODEV, "no match");
    KEXPECT_EQ(attr_store(drv_kobj, "bind", "nosuch"), -ENODEV);
    KEXPECT_EQ(attr_store(drv_kobj, "bind", "f0\n"), 3, "a trailing newline is ignored");
    KEXPECT(dev->driver == &d.drv);
    KEXPECT_EQ(attr_store(&other.drv.p->kobj, "unbind", "f0"), -ENODEV, "not bound to it");
    KEXPECT_EQ(attr_store(drv_kobj, "unbind", "f0"), 2);
    KEXPECT(!dev->driver);

    KEXPECT_EQ(attr_store(bus_kobj, "drivers_probe", "f0"), 2);
    KEXPECT(dev->driver == &d.drv);
    log.reset();
    KEXPECT_EQ(attr_store(bus_kobj, "drivers_probe", "f0"), 2, "bound: nothing changes");
    KEXPECT_EQ(log.text[0], 0);
    KEXPECT_EQ(attr_store(bus_kobj, "drivers_probe", "nosuch"), -ENODEV);

    // Only a leading '0' clears the bit.
    KEXPECT_EQ(attr_store(bus_kobj, "drivers_autoprobe", "no"), 2);
    KEXPECT_EQ(kt_bus.p->drivers_autoprobe, 1u);

    device_unregister(dev);
    driver_unregister(&other.drv);
    driver_unregister(&d.drv);
    kt_teardown();
}

KTEST(devbind, suppressed_bind_files_are_absent)
{
    KASSERT(kt_setup());
    struct kt_driver d;
    kt_init_driver(&d, "s", 0);
    d.drv.suppress_bind_attrs = true;
    KASSERT(driver_register(&d.drv) == 0);
    KEXPECT(!has_entry(&d.drv.p->kobj, "bind"));
    KEXPECT(!has_entry(&d.drv.p->kobj, "unbind"));
    KEXPECT(has_entry(&d.drv.p->kobj, "uevent"));
    KEXPECT(has_entry(kt_bus.p->drivers_kset->kobj.sd, "s"));
    driver_unregister(&d.drv);
    KEXPECT(!has_entry(kt_bus.p->drivers_kset->kobj.sd, "s"));
    kt_teardown();
}

namespace {

// The supplier a deferring driver waits for.
bool supplier_ready;
struct completion in_probe, let_probe_finish;
bool block_probe;

int kt_defer_probe(struct device *dev)
{
    log.add("probe:%s:%s", dev->driver->name, dev_name(dev));
    if (READ_ONCE(block_probe)) {
        WRITE_ONCE(block_probe, false);
        complete(&in_probe);
        wait_for_completion(&let_probe_finish);
        // The supplier arrived while we were deciding to defer.
        return -EPROBE_DEFER;
    }
    return READ_ONCE(supplier_ready) ? 0 : -EPROBE_DEFER;
}

} // namespace

KTEST(devbind, deferred_device_retried_after_another_binding)
{
    KASSERT(kt_setup());
    supplier_ready = false;
    block_probe = false;
    struct kt_driver cons, sup;
    kt_init_driver(&cons, "cons", 0);
    cons.drv.probe = kt_defer_probe;
    kt_init_driver(&sup, "sup", 0);
    KASSERT(driver_register(&cons.drv) == 0);
    KASSERT(driver_register(&sup.drv) == 0);

    ktest_console_capture cap;
    struct device *c = kt_new_device("cons0");
    KASSERT(c);
    KEXPECT(cap.contains("Driver cons requests probe deferral"));
    cap.finish();
    KEXPECT(!c->driver);
    KEXPECT(!list_empty(&c->p->deferred_probe), "waits on the pending list");

    // Readiness alone retries nothing: only a binding triggers.
    WRITE_ONCE(supplier_ready, true);
    msleep(50);
    KEXPECT(!c->driver);

    struct device *s = kt_new_device("sup0");
    KASSERT(s);
    KEXPECT(wait_until([&] { return READ_ONCE(c->driver) != nullptr; }),
            "the binding of sup0 retries cons0");
    KEXPECT(list_empty(&c->p->deferred_probe));
    // The retry holds the device until its work item has ended.
    flush_workqueue(deferred_wq);

    device_unregister(c);
    device_unregister(s);
    driver_unregister(&cons.drv);
    driver_unregister(&sup.drv);
    KEXPECT_EQ(atomic_read(&releases), 2);
    kt_teardown();
}

KTEST(devbind, deferred_device_removed_while_waiting)
{
    KASSERT(kt_setup());
    supplier_ready = false;
    block_probe = false;
    struct kt_driver cons;
    kt_init_driver(&cons, "cons", 0);
    cons.drv.probe = kt_defer_probe;
    KASSERT(driver_register(&cons.drv) == 0);
    struct device *c = kt_new_device("cons1");
    KASSERT(c);
    KEXPECT(!list_empty(&c->p->deferred_probe));
    get_device(c);
    device_unregister(c);
    KEXPECT(list_empty(&c->p->deferred_probe), "removal takes it off the lists");
    KEXPECT_EQ(driver_probe_device(&cons.drv, c), -ENODEV, "deleted devices are not probed");
    KEXPECT_EQ(driver_probe_done(), 0);
    // A retry that took it before the removal holds it until its work ends.
    flush_workqueue(deferred_wq);
    put_device(c);
    KEXPECT_EQ(atomic_read(&releases), 1);
    driver_unregister(&cons.drv);
    kt_teardown();
}

namespace {

// Who reaches a device that deletion has just unbound: a "bind" writer
// that found it before it left the bus list, or a deferred retry that
// took it off the active list.
enum class late_binder { bind_file, retry };

struct device *doomed;
late_binder binder;
struct kt_driver *doomed_driver;
int late_result;

int kt_bind_during_removal(struct device *dev)
{
    if (dev != doomed)
        return 0;
    if (binder == late_binder::bind_file) {
        device_lock(dev);
        late_result = driver_probe_device(&doomed_driver->drv, dev);
        device_unlock(dev);
    } else {
        bus_probe_device(dev);
    }
    return 0;
}

int kt_sif_add(struct device *dev, struct subsys_interface *)
{
    log.add("add:%s", dev_name(dev));
    return 0;
}

int kt_sif_remove(struct device *dev, struct subsys_interface *)
{
    log.add("del:%s", dev_name(dev));
    return 0;
}

// An interface of the test bus that logs what it hears, not yet registered.
struct subsys_interface kt_interface()
{
    struct subsys_interface sif = {};
    sif.name = "ktsif";
    sif.subsys = &kt_bus;
    sif.add_dev = kt_sif_add;
    sif.remove_dev = kt_sif_remove;
    return sif;
}

} // namespace

// Removal has unbound the device and taken it off the deferred lists; a
// binder that comes later must neither bind it (the freed device would stay
// on the driver's list) nor list it for a retry, nor show it to interfaces.
KTEST(devbind, binder_late_for_a_removal_leaves_the_device_alone)
{
    static const struct {
        late_binder who;
        int answer;
    } cases[] = {
        {late_binder::bind_file, 0},
        {late_binder::bind_file, -EPROBE_DEFER},
        {late_binder::retry, 0},
    };
    for (const auto &c : cases) {
        KASSERT(kt_setup());
        struct subsys_interface sif = kt_interface();
        KASSERT(subsys_interface_register(&sif) == 0);
        struct kt_driver d;
        kt_init_driver(&d, "late", c.answer);
        kt_bus.p->drivers_autoprobe = 0;
        KASSERT(driver_register(&d.drv) == 0);
        struct device *dev = kt_new_device("late0");
        KASSERT(dev);
        kt_bus.p->drivers_autoprobe = 1;
        log.reset();

        doomed = get_device(dev);
        binder = c.who;
        doomed_driver = &d;
        late_result = 1;
        platform_notify_remove = kt_bind_during_removal;
        device_unregister(dev);
        platform_notify_remove = nullptr;

        int row = (int)(&c - cases);
        if (c.who == late_binder::bind_file)
            KEXPECT_EQ(late_result, -ENODEV, "row %d", row);
        KEXPECT(strcmp(log.text, "del:late0") == 0, "row %d: %s", row, log.text);
        KEXPECT(!dev->driver, "row %d", row);
        KEXPECT(list_empty(&dev->p->deferred_probe), "row %d", row);
        // Undo what a late binder did, so that a failure stays a failure.
        device_release_driver(dev);
        driver_deferred_probe_del(dev);
        put_device(dev);
        KEXPECT_EQ(atomic_read(&releases), 1, "row %d", row);
        driver_unregister(&d.drv);
        subsys_interface_unregister(&sif);
        kt_teardown();
    }
}

namespace {

ssize_t kt_show_x(struct device *, struct device_attribute *, char *buf)
{
    return sprintf(buf, "x\n");
}

struct device_attribute kt_attr_x = __ATTR(x, 0444, kt_show_x, nullptr);
struct attribute *kt_power_attrs[] = { &kt_attr_x.attr, nullptr };
// Takes the name of the power-management directory, made after it.
const struct attribute_group kt_power_group = { .name = "power", .attrs = kt_power_attrs };
const struct attribute_group *kt_power_groups[] = { &kt_power_group, nullptr };

} // namespace

// A device whose add fails after it joined its bus was never shown to the
// bus's interfaces, so they must not hear of its removal either.
KTEST(devbind, failed_add_is_not_reported_to_interfaces)
{
    // The clash of the two "power" directories is reported.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KASSERT(kt_setup());
    struct subsys_interface sif = kt_interface();
    KASSERT(subsys_interface_register(&sif) == 0);
    log.reset();

    auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    KASSERT(dev);
    device_initialize(dev);
    dev->bus = &kt_bus;
    dev->release = kt_release;
    dev->groups = kt_power_groups;
    KASSERT(dev_set_name(dev, "clash0") == 0);
    KEXPECT_EQ(device_add(dev), -EEXIST);
    KEXPECT(!has_entry(&kt_bus.p->devices_kset->kobj, "clash0"), "bus membership undone");
    put_device(dev);
    KEXPECT_EQ(atomic_read(&releases), 1);
    KEXPECT(strcmp(log.text, "") == 0, "interfaces heard: %s", log.text);
    subsys_interface_unregister(&sif);
    kt_teardown();
}

namespace {

struct subsys_interface *kt_late_sif;
int kt_late_sif_result;

// Registers the interface when the device has joined the bus list but its
// add has not yet reached the interface step.
int kt_register_sif_on_add(struct notifier_block *, unsigned long event, void *)
{
    if (event == BUS_NOTIFY_ADD_DEVICE && kt_late_sif) {
        kt_late_sif_result = subsys_interface_register(kt_late_sif);
        kt_late_sif = nullptr;
    }
    return NOTIFY_DONE;
}

// Unregisters it when removal has told the interfaces but the device is
// still on the bus list.
void kt_unregister_sif(struct device *)
{
    subsys_interface_unregister(kt_late_sif);
}

} // namespace

// An interface that comes or goes while a device is on the bus list but
// outside the span in which the interfaces know of it hears of the device
// once on either side: a second add_dev or remove_dev would double the
// interface's per-device state or free it twice.
KTEST(devbind, interface_racing_add_and_removal_hears_of_device_once)
{
    KASSERT(kt_setup());
    struct subsys_interface sif = kt_interface();
    struct notifier_block nb = {};
    nb.notifier_call = kt_register_sif_on_add;
    KASSERT(bus_register_notifier(&kt_bus, &nb) == 0);
    log.reset();

    kt_late_sif = &sif;
    kt_late_sif_result = -1;
    struct device *dev = kt_new_device("window0");
    KASSERT(dev);
    KASSERT(kt_late_sif_result == 0, "registering during the add: %d", kt_late_sif_result);
    KEXPECT(strcmp(log.text, "add:window0") == 0, "after the add: %s", log.text);
    bus_unregister_notifier(&kt_bus, &nb);

    log.reset();
    kt_late_sif = &sif;
    bus_detail::remove_device_pause.fn = kt_unregister_sif;
    WRITE_ONCE(bus_detail::remove_device_pause.task, current);
    device_unregister(dev);
    if (READ_ONCE(bus_detail::remove_device_pause.task)) {
        WRITE_ONCE(bus_detail::remove_device_pause.task, nullptr);
        KEXPECT(false, "removal never reached the window");
        subsys_interface_unregister(&sif);
    }
    KEXPECT(strcmp(log.text, "del:window0") == 0, "after the removal: %s", log.text);
    KEXPECT_EQ(atomic_read(&releases), 1);
    kt_late_sif = nullptr;
    kt_teardown();
}

namespace {

struct kt_binder {
    struct kt_driver *d;
    atomic_t stop;
    atomic_t done;
};

int kt_bind_writer(void *arg)
{
    auto *b = (struct kt_binder *)arg;
    while (!atomic_read(&b->stop)) {
        (void)attr_store(&b->d->drv.p->kobj, "bind", "race0\n");
        (void)attr_store(&b->d->drv.p->kobj, "unbind", "race0\n");
        cond_resched();
    }
    atomic_inc(&b->done);
    return wait_for_stop();
}

} // namespace

// "bind" and "unbind" writers on two CPUs while the device they name comes
// and goes: every removed device is released and none stays on the
// driver's list.
KTEST(devbind, bind_writers_racing_device_removal)
{
    KASSERT(kt_setup());
    struct kt_driver d;
    kt_init_driver(&d, "race", 0);
    kt_bus.p->drivers_autoprobe = 0;
    KASSERT(driver_register(&d.drv) == 0);

    constexpr int N = 2, ROUNDS = 300;
    struct kt_binder b = { &d, ATOMIC_INIT(0), ATOMIC_INIT(0) };
    struct task_struct *t[N];
    for (int i = 0; i < N; i++) {
        t[i] = kthread_run(kt_bind_writer, &b, "kt_bind%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    int added = 0;
    for (int i = 0; i < ROUNDS; i++) {
        struct device *dev = kt_new_device("race0");
        if (!dev)
            continue;
        added++;
        device_unregister(dev);
    }
    atomic_set(&b.stop, 1);
    KEXPECT(yield_until(&b.done, N));
    for (int i = 0; i < N; i++)
        kthread_stop(t[i]);

    KEXPECT_EQ(added, ROUNDS);
    KEXPECT_EQ(atomic_read(&releases), added);
    KASSERT(list_empty(&d.drv.p->klist_devices.k_list), "a deleted device stayed bound");
    driver_unregister(&d.drv);
    kt_teardown();
}

namespace {

struct kt_unregister {
    struct device *dev;
    atomic_t done;
};

int kt_unregister_thread(void *arg)
{
    auto *u = (struct kt_unregister *)arg;
    device_unregister(u->dev);
    atomic_set(&u->done, 1);
    return wait_for_stop();
}

} // namespace

// A retry takes the device off the active list, then moves it to the end of
// the power-management list. When the device's removal takes it off that
// list in between, the retry must not put the deleted device back. The case
// holds the list's lock: the removal (a FIFO thread, so that it gets the
// lock first) waits for it, and the retry, triggered meanwhile, too.
KTEST(devbind, deferred_retry_racing_removal_keeps_it_off_the_pm_list)
{
    KASSERT(kt_setup());
    supplier_ready = false;
    block_probe = false;
    struct kt_driver cons, sup;
    kt_init_driver(&cons, "cons", 0);
    cons.drv.probe = kt_defer_probe;
    kt_init_driver(&sup, "sup", 0);
    KASSERT(driver_register(&cons.drv) == 0);
    KASSERT(driver_register(&sup.drv) == 0);
    struct device *c = kt_new_device("cons3");
    KASSERT(c);
    KASSERT(!list_empty(&c->p->deferred_probe));
    kt_bus.p->drivers_autoprobe = 0;
    struct device *s = kt_new_device("sup3");
    KASSERT(s && !s->driver);
    get_device(c);

    struct kt_unregister u = { c, ATOMIC_INIT(0) };
    struct task_struct *t = locking_ktest::make_fifo_thread(kt_unregister_thread, &u, 10, "kt_unreg");
    KASSERT(!IS_ERR(t));
    device_pm_lock();
    wake_up_process(t);
    // The removal waits for the lock this case holds.
    for (;;) {
        struct rt_mutex_waiter *w = READ_ONCE(t->pi_blocked_on);
        if (rt_mutex_real_waiter(w) && rt_mutex_owner(READ_ONCE(w->lock)) == current)
            break;
        if (atomic_read(&u.done))
            break;
        yield();
    }
    KEXPECT(!atomic_read(&u.done), "removal did not wait for the list lock");
    // Binding sup3 triggers the retry of cons3, which takes it off the list.
    KEXPECT_EQ(attr_store(&sup.drv.p->kobj, "bind", "sup3"), 4);
    KEXPECT(wait_until([&] { return list_empty(&c->p->deferred_probe); }));
    device_pm_unlock();
    KEXPECT(yield_until(&u.done, 1));
    kthread_stop(t);
    flush_workqueue(deferred_wq);

    bool listed = !list_empty(&c->power.entry);
    KEXPECT(!listed, "a deleted device is back on the power-management list");
    if (listed) {
        device_pm_lock();
        list_del_init(&c->power.entry);
        device_pm_unlock();
    }
    put_device(c);
    KEXPECT_EQ(atomic_read(&releases), 1);
    device_unregister(s);
    kt_bus.p->drivers_autoprobe = 1;
    driver_unregister(&cons.drv);
    driver_unregister(&sup.drv);
    kt_teardown();
}

namespace {

int kt_add_thread(void *arg)
{
    *(struct device **)arg = kt_new_device("cons2");
    return wait_for_stop();
}

} // namespace

// A binding that happens while a probe is on its way to deferring must
// still retry it: the trigger counter changed during the probe.
KTEST(devbind, deferral_racing_a_trigger_is_retried)
{
    KASSERT(kt_setup());
    supplier_ready = false;
    init_completion(&in_probe);
    init_completion(&let_probe_finish);
    WRITE_ONCE(block_probe, true);
    struct kt_driver cons, sup;
    kt_init_driver(&cons, "cons", 0);
    cons.drv.probe = kt_defer_probe;
    kt_init_driver(&sup, "sup", 0);
    KASSERT(driver_register(&cons.drv) == 0);
    KASSERT(driver_register(&sup.drv) == 0);

    struct device *c = nullptr;
    struct task_struct *t = kthread_run(kt_add_thread, &c, "kt_defer");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&in_probe);
    WRITE_ONCE(supplier_ready, true);
    struct device *s = kt_new_device("sup1");
    complete(&let_probe_finish);
    kthread_stop(t);
    KASSERT(c && s);
    KEXPECT(wait_until([&] { return READ_ONCE(c->driver) != nullptr; }),
            "retried although the trigger came during its probe");

    device_unregister(c);
    device_unregister(s);
    driver_unregister(&cons.drv);
    driver_unregister(&sup.drv);
    kt_teardown();
}

namespace {

struct kt_stress {
    atomic_t done;
    int id;
};

int kt_stress_thread(void *arg)
{
    auto *st = (struct kt_stress *)arg;
    char name[16];
    for (int i = 0; i < 40; i++) {
        snprintf(name, sizeof(name), "st%d_%d", st->id, i % 3);
        struct device *dev = kt_new_device(name);
        if (dev)
            device_unregister(dev);
    }
    atomic_inc(&st->done);
    return wait_for_stop();
}

} // namespace

// Devices come and go on several CPUs while a driver binds them.
KTEST(devbind, concurrent_register_and_unregister)
{
    KASSERT(kt_setup());
    struct kt_driver d;
    kt_init_driver(&d, "st", 0);
    KASSERT(driver_register(&d.drv) == 0);

    constexpr int N = 4;
    struct kt_stress st[N];
    struct task_struct *t[N];
    atomic_t done = ATOMIC_INIT(0);
    for (int i = 0; i < N; i++) {
        st[i].id = i;
        atomic_set(&st[i].done, 0);
        t[i] = kthread_run(kt_stress_thread, &st[i], "kt_stress%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    for (int i = 0; i < N; i++) {
        yield_until(&st[i].done, 1);
        kthread_stop(t[i]);
        atomic_add(atomic_read(&st[i].done), &done);
    }
    KEXPECT_EQ(atomic_read(&done), N);
    KEXPECT_EQ(atomic_read(&releases), N * 40);
    driver_unregister(&d.drv);
    kt_teardown();
}

namespace {

DECLARE_COMPLETION(idle_checked);

// Refuses to suspend: the check itself is what the case looks for.
int kt_runtime_idle(struct device *)
{
    complete(&idle_checked);
    return -EBUSY;
}

const struct dev_pm_ops kt_idle_pm = { .runtime_idle = kt_runtime_idle };
struct device_type kt_idle_type = { .name = "ktidle", .pm = &kt_idle_pm };

} // namespace

// A device that no driver takes is still offered an idle check once the
// drivers have looked at it: nothing else would ever let it suspend.
KTEST(devbind, unbound_device_gets_an_idle_check)
{
    KASSERT(kt_setup());
    reinit_completion(&idle_checked);
    auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    KASSERT(dev);
    device_initialize(dev);
    dev->bus = &kt_bus;
    dev->release = kt_release;
    dev->type = &kt_idle_type;
    KASSERT(dev_set_name(dev, "nodriver0") == 0);
    KEXPECT_EQ(pm_runtime_set_active(dev), 0);
    pm_runtime_enable(dev);
    KEXPECT_EQ(device_add(dev), 0);
    // A guard against a hang only: the check is queued as the add returns.
    KEXPECT(wait_for_completion_timeout(&idle_checked, 10 * HZ), "no idle check after the attach");
    pm_runtime_disable(dev);
    device_unregister(dev);
    kt_teardown();
}
