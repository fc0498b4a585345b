// Attribute containers and transport classes on a platform device: two
// containers follow it through setup, add, configure, remove and destroy,
// with their files visible only in between, a statistics group, a busy
// container, and an anonymous class that only sees callbacks.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/transport_class.h>
#include <tovra/platform_device.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

namespace {

constexpr const char *MNT = "/ktxport";
// The callbacks append their names here in the order they run, and the tests compare the whole
// string. strlcat cuts a log that would outgrow the buffer, so each phase empties it with
// events[0] = 0 to keep the expected text short.
char events[128];

void note(const char *what)
{
    strlcat(events, what, sizeof(events));
    strlcat(events, " ", sizeof(events));
}

// The one device that match_target accepts. Each test sets it before registering a container,
// because matching and read_sys both depend on it.
struct device *target;

int match_target(struct attribute_container *, struct device *dev)
{
    // Comparing pointers keeps other devices in the system from gaining class devices while a test
    // runs.
    return dev == target;
}

ssize_t alpha_show(struct device *dev, struct device_attribute *, char *buf)
{
    // The class device carries the same name as its parent, so printing the parent's name also
    // shows that the parent link was set.
    return snprintf(buf, PAGE_SIZE, "alpha of %s\n", dev_name(dev->parent));
}

ssize_t beta_show(struct device *, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "beta\n");
}

ssize_t count_show(struct device *, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "7\n");
}

struct device_attribute dev_attr_alpha = __ATTR(alpha, 0444, alpha_show, nullptr);
struct device_attribute dev_attr_beta = __ATTR(beta, 0444, beta_show, nullptr);
struct device_attribute dev_attr_count = __ATTR(count, 0444, count_show, nullptr);
// The containers cover both ways to hand over files: alpha goes in as a list of device attributes
// through ac.attrs, beta as an attribute group through ac.grp. Both lists end with a null entry.
struct device_attribute *alpha_attrs[] = { &dev_attr_alpha, nullptr };
struct attribute *beta_attrs[] = { &dev_attr_beta.attr, nullptr };
const struct attribute_group beta_group = { .attrs = beta_attrs };
struct attribute *stats_attrs[] = { &dev_attr_count.attr, nullptr };
// The name puts count in a subdirectory, which is why the test reads it as statistics/count and
// not beside beta.
const struct attribute_group stats_group = { .name = "statistics", .attrs = stats_attrs };

// Makes three logging callbacks for one tag. Setup and configure add "-none" when they get no
// class device, which is how the anonymous test tells the two cases apart; remove logs the same
// text either way. The unused marks are needed because the anon tag uses only its configure
// callback.
#define CALLBACKS(tag)                                                                 \
    [[maybe_unused]] int tag##_setup(struct transport_container *, struct device *,     \
                                     struct device *cd)                                 \
    {                                                                                  \
        note(cd ? #tag ".setup" : #tag ".setup-none");                                 \
        return 0;                                                                      \
    }                                                                                  \
    [[maybe_unused]] int tag##_configure(struct transport_container *, struct device *, \
                                         struct device *cd)                             \
    {                                                                                  \
        note(cd ? #tag ".configure" : #tag ".configure-none");                         \
        return 0;                                                                      \
    }                                                                                  \
    [[maybe_unused]] int tag##_remove(struct transport_container *, struct device *,    \
                                      struct device *)                                  \
    {                                                                                  \
        note(#tag ".remove");                                                          \
        return 0;                                                                      \
    }
CALLBACKS(a)
CALLBACKS(b)
CALLBACKS(anon)

struct transport_class class_a = {
    .class_ = { .name = "ktest_xport_a" },
    .setup = a_setup, .configure = a_configure, .remove = a_remove,
};
struct transport_class class_b = {
    .class_ = { .name = "ktest_xport_b" },
    .setup = b_setup, .configure = b_configure, .remove = b_remove,
};
// The containers outlive a single test, so each test clears them before filling them in, and
// nothing from an earlier registration is carried over.
struct transport_container cont_a;
struct transport_container cont_b;
struct anon_transport_class anon_class;

// Builds a path such as /ktxport/class/ktest_xport_a/ktest-xport.3/alpha. The sysfs mount must be
// in place and target must be set; a negative result is taken by the tests to mean that the file
// is not there.
ssize_t read_sys(const char *cls, const char *file, char *buf, size_t n)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/class/%s/%s/%s", MNT, cls, dev_name(target), file);
    return ktest_fs::read_text(path, buf, n);
}

} // namespace

KTEST(transport_class, containers_follow_a_device)
{
    // The name and the number 3 form the device name "ktest-xport.3", which the alpha file is
    // later expected to print.
    struct platform_device *pdev = platform_device_register_simple("ktest-xport", 3, nullptr, 0);
    KASSERT(!IS_ERR(pdev));
    target = &pdev->dev;
    events[0] = 0;
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    KASSERT(mnt.err == 0);
    KASSERT(transport_class_register(&class_a) == 0);
    KASSERT(transport_class_register(&class_b) == 0);
    cont_a = {};
    cont_a.ac.class_ = &class_a.class_;
    cont_a.ac.attrs = alpha_attrs;
    cont_a.ac.match = match_target;
    cont_b = {};
    cont_b.ac.class_ = &class_b.class_;
    cont_b.ac.grp = &beta_group;
    cont_b.ac.match = match_target;
    cont_b.statistics = &stats_group;
    KEXPECT_EQ(transport_container_register(&cont_a), 0);
    KEXPECT_EQ(transport_container_register(&cont_b), 0);
    // Taken before any class device exists, so that the count after destroy can be compared with
    // it. A higher count at the end would mean that a class device kept its parent alive.
    unsigned int refs = kref_read(&target->kobj.kref);
    char buf[64];

    transport_setup_device(target);
    // The containers are visited in the order they were registered, a before b, and the later
    // phases expect the same order.
    KEXPECT_EQ(strcmp(events, "a.setup b.setup "), 0, "%s", events);
    struct device *cda = attribute_container_find_class_device(&cont_a.ac, target);
    struct device *cdb = attribute_container_find_class_device(&cont_b.ac, target);
    KASSERT(cda && cdb);
    KEXPECT_EQ(strcmp(dev_name(cda), dev_name(target)), 0);
    KEXPECT_EQ(strcmp(dev_name(cdb), dev_name(target)), 0);
    // Checks the way back as well: from a class device to the container that made it.
    KEXPECT_EQ(attribute_container_classdev_to_container(cdb), &cont_b.ac);
    // Setup has made the class devices, but they are not registered yet, so their files must not
    // be readable.
    KEXPECT(read_sys("ktest_xport_a", "alpha", buf, sizeof(buf)) < 0, "visible before add");

    transport_add_device(target);
    KEXPECT(read_sys("ktest_xport_a", "alpha", buf, sizeof(buf)) > 0);
    // The 22 characters are "alpha of " (9) and "ktest-xport.3" (13), which leaves the newline out
    // of the comparison.
    KEXPECT(strncmp(buf, "alpha of ktest-xport.3", 22) == 0, "%s", buf);
    KEXPECT(read_sys("ktest_xport_b", "beta", buf, sizeof(buf)) > 0);
    KEXPECT(read_sys("ktest_xport_b", "statistics/count", buf, sizeof(buf)) > 0);
    // buf holds the result of the last read, the count file, so this compares the statistics
    // value.
    KEXPECT_EQ(strcmp(buf, "7\n"), 0, "%s", buf);

    events[0] = 0;
    transport_configure_device(target);
    KEXPECT_EQ(strcmp(events, "a.configure b.configure "), 0, "%s", events);
    // A container with a live class device must refuse to go. It has to stay registered too,
    // because the next phase still expects a.remove from it.
    KEXPECT_EQ(attribute_container_unregister(&cont_a.ac), -EBUSY);

    events[0] = 0;
    transport_remove_device(target);
    KEXPECT_EQ(strcmp(events, "a.remove b.remove "), 0, "%s", events);
    KEXPECT(read_sys("ktest_xport_b", "beta", buf, sizeof(buf)) < 0, "visible after remove");
    // Between remove and destroy the class device is out of sysfs but still alive, so the lookup
    // must return the same pointer as after setup.
    KEXPECT_EQ(attribute_container_find_class_device(&cont_a.ac, target), cda,
               "freed before destroy");

    transport_destroy_device(target);
    KEXPECT_EQ(attribute_container_find_class_device(&cont_a.ac, target), nullptr);
    KEXPECT_EQ(kref_read(&target->kobj.kref), refs, "class devices still hold the device");
    // The call that gave -EBUSY above now succeeds, as destroy has emptied the container.
    KEXPECT_EQ(attribute_container_unregister(&cont_a.ac), 0);
    KEXPECT_EQ(attribute_container_unregister(&cont_b.ac), 0);
    transport_class_unregister(&class_a);
    transport_class_unregister(&class_b);
    platform_device_unregister(pdev);
}

KTEST(transport_class, anonymous_class_sees_only_callbacks)
{
    struct platform_device *pdev = platform_device_register_simple("ktest-xport", 4, nullptr, 0);
    KASSERT(!IS_ERR(pdev));
    target = &pdev->dev;
    events[0] = 0;
    anon_class = {};
    anon_class.tclass.class_.name = "ktest_xport_anon";
    // Only configure is set by hand; registration puts silent functions into setup and remove, so
    // neither can appear in the log.
    anon_class.tclass.configure = anon_configure;
    anon_class.container.match = match_target;
    KASSERT(anon_transport_class_register(&anon_class) == 0);
    unsigned int refs = kref_read(&target->kobj.kref);
    transport_register_device(target);
    transport_configure_device(target);
    // One entry for the whole sequence: setup logs nothing, and configure reports "-none" because
    // an anonymous class passes a null class device.
    KEXPECT_EQ(strcmp(events, "anon.configure-none "), 0, "%s", events);
    KEXPECT_EQ(attribute_container_find_class_device(&anon_class.container, target), nullptr);
    transport_unregister_device(target);
    // With no class devices made, the device's reference count must end where it started.
    KEXPECT_EQ(kref_read(&target->kobj.kref), refs);
    anon_transport_class_unregister(&anon_class);
    platform_device_unregister(pdev);
}

// A driver's error path: its device goes before the class devices were
// added (transport setup without add), or a container's own step left them
// unadded. Taking them down must leave the device as it was.
namespace {
// Stands in for a container step that succeeds without adding the class device, which leaves it
// made but unregistered.
int setup_only(struct attribute_container *, struct device *, struct device *)
{
    return 0;
}
} // namespace

KTEST(transport_class, class_devices_never_added_go_cleanly)
{
    struct platform_device *pdev = platform_device_register_simple("ktest-xport", 4, nullptr, 0);
    KASSERT(!IS_ERR(pdev));
    target = &pdev->dev;
    KASSERT(transport_class_register(&class_a) == 0);
    cont_a = {};
    cont_a.ac.class_ = &class_a.class_;
    cont_a.ac.attrs = alpha_attrs;
    cont_a.ac.match = match_target;
    // The statistics group is set on purpose: the removal then meets a group that was never
    // created and has to leave it alone.
    cont_a.statistics = &stats_group;
    KEXPECT_EQ(transport_container_register(&cont_a), 0);
    unsigned int refs = kref_read(&target->kobj.kref);

    static const char *const hows[] = { "transport", "container" };
    // Both rounds use the same container and the same baseline count, so the second also shows
    // that the first left the container fit for use.
    for (const char *how : hows) {
        events[0] = 0;
        bool transport = !strcmp(how, "transport");
        if (transport)
            transport_setup_device(target);
        else
            attribute_container_add_device(target, setup_only);
        KEXPECT(attribute_container_find_class_device(&cont_a.ac, target) != nullptr, "%s", how);
        if (transport) {
            transport_remove_device(target);
            // The remove callback runs even though the class device was never added; only the
            // sysfs part of the removal depends on that.
            KEXPECT_EQ(strcmp(events, "a.setup a.remove "), 0, "%s", events);
            transport_destroy_device(target);
        } else {
            // With no function given, the container takes its class devices down itself, without
            // the transport callbacks.
            attribute_container_remove_device(target, nullptr);
        }
        KEXPECT_EQ(attribute_container_find_class_device(&cont_a.ac, target), nullptr, "%s", how);
        // A leftover reference from the unadded class device to its parent would show up here.
        KEXPECT_EQ(kref_read(&target->kobj.kref), refs, "%s: the device is still held", how);
    }
    KEXPECT_EQ(attribute_container_unregister(&cont_a.ac), 0);
    transport_class_unregister(&class_a);
    platform_device_unregister(pdev);
}
