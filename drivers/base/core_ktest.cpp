// Devices and classes: naming, the place of a device's directory (glue
// directories), its files and links, event variables, removal and release,
// online/offline, class interfaces and searches, and the bus helpers that
// reorder and search a bus's devices.
#include "base_ktest.h"
#include <tovra/ktest.h>
#include <tovra/stat.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/kdev_t.h>

using namespace base_ktest;

namespace {

atomic_t releases;

void kt_release(struct device *dev)
{
    atomic_inc(&releases);
    kfree(dev);
}

int kt_bus_online(struct device *dev)
{
    return 0;
}

int kt_bus_offline(struct device *dev)
{
    return 0;
}

struct bus_type kt_bus = {
    .name = "ktcore",
    .dev_name = "ktcpu",
    .online = kt_bus_online,
    .offline = kt_bus_offline,
};

// Armed: the next event of a class device puts an entry of the device's
// name into this directory.
struct kobject *kt_clash_dir;
struct kobject *kt_clash;

int kt_class_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    if (struct kobject *dir = kt_clash_dir) {
        kt_clash_dir = nullptr;
        kt_clash = kobject_create_and_add(dev_name(dev), dir);
    }
    return add_uevent_var(env, "KTCLASS=%s", dev_name(dev));
}

struct class_ kt_class = {
    .name = "ktclass",
    .dev_uevent = kt_class_uevent,
};

const struct device_type kt_type = {
    .name = "kttype",
};

// An unused character major for the cases' numbers.
constexpr unsigned int KT_MAJOR = 4000;

void kt_reset_bus()
{
    kt_bus.p = nullptr;
    kt_bus.dev_root = nullptr;
}

void kt_reset_class()
{
    kt_class.p = nullptr;
    kt_class.dev_kobj = nullptr;
}

// A zeroed, initialised device the case fills in before device_add.
struct device *kt_alloc()
{
    auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    if (dev) {
        device_initialize(dev);
        dev->release = kt_release;
    }
    return dev;
}

// Whether the variables that the device kset gives the device include var.
bool uevent_has(struct device *dev, const char *var)
{
    auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
    if (!env)
        return false;
    bool found = false;
    if (devices_kset->uevent_ops->uevent(devices_kset, &dev->kobj, env) == 0)
        for (int i = 0; i < env->envp_idx; i++)
            if (strcmp(env->envp[i], var) == 0)
                found = true;
    kfree(env);
    return found;
}

bool uevent_has_prefix(struct device *dev, const char *prefix)
{
    auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
    if (!env)
        return false;
    bool found = false;
    if (devices_kset->uevent_ops->uevent(devices_kset, &dev->kobj, env) == 0)
        for (int i = 0; i < env->envp_idx; i++)
            if (strncmp(env->envp[i], prefix, strlen(prefix)) == 0)
                found = true;
    kfree(env);
    return found;
}

} // namespace

KTEST(devcore, naming_rules)
{
    kt_reset_bus();
    KASSERT(bus_register(&kt_bus) == 0);
    atomic_set(&releases, 0);

    // No init_name, no name, no bus dev_name: refused, nothing left.
    struct device *anon = kt_alloc();
    KASSERT(anon);
    KEXPECT_EQ(device_add(anon), -EINVAL);
    KEXPECT(anon->p == nullptr && !anon->kobj.state_in_sysfs);
    put_device(anon);
    KEXPECT_EQ(atomic_read(&releases), 1);

    // A bus device without a name takes the bus prefix and its id.
    struct device *cpu = kt_alloc();
    KASSERT(cpu);
    cpu->bus = &kt_bus;
    cpu->id = 3;
    KASSERT(device_add(cpu) == 0);
    KEXPECT_EQ(strcmp(dev_name(cpu), "ktcpu3"), 0, "%s", dev_name(cpu));
    KEXPECT(has_entry(&kt_bus.p->devices_kset->kobj, "ktcpu3"));
    KEXPECT(has_entry(&cpu->kobj, "subsystem"));
    KEXPECT(!has_entry(&cpu->kobj, "dev"), "major 0: no dev file");

    // init_name is consumed.
    struct device *named = kt_alloc();
    KASSERT(named);
    named->init_name = "ktnamed";
    named->bus = &kt_bus;
    KASSERT(device_add(named) == 0);
    KEXPECT(named->init_name == nullptr);
    KEXPECT_EQ(strcmp(dev_name(named), "ktnamed"), 0);

    // Lookups by name ignore one trailing newline; by id with a hint.
    struct device *found = bus_find_device_by_name(&kt_bus, nullptr, "ktnamed\n");
    KEXPECT(found == named);
    put_device(found);
    named->id = 7;
    found = subsys_find_device_by_id(&kt_bus, 7, cpu);
    KEXPECT(found == named);
    put_device(found);
    KEXPECT(subsys_find_device_by_id(&kt_bus, 99, nullptr) == nullptr);

    device_unregister(named);
    device_unregister(cpu);
    KEXPECT_EQ(atomic_read(&releases), 3);
    bus_unregister(&kt_bus);
}

namespace {

int compare_equal(const struct device *, const struct device *)
{
    return 0;
}

int collect_names(struct device *dev, void *data)
{
    char *buf = (char *)data;
    size_t len = strlen(buf);
    snprintf(buf + len, 64 - len, "%s%s", len ? "," : "", dev_name(dev));
    return 0;
}

} // namespace

KTEST(devcore, sort_breadthfirst_reverses_equal_devices)
{
    kt_reset_bus();
    KASSERT(bus_register(&kt_bus) == 0);
    struct device *d[3];
    for (int i = 0; i < 3; i++) {
        d[i] = kt_alloc();
        KASSERT(d[i]);
        d[i]->bus = &kt_bus;
        d[i]->id = i;
        KASSERT(device_add(d[i]) == 0);
    }
    char names[64] = "";
    bus_for_each_dev(&kt_bus, nullptr, names, collect_names);
    KEXPECT_EQ(strcmp(names, "ktcpu0,ktcpu1,ktcpu2"), 0, "%s", names);
    bus_sort_breadthfirst(&kt_bus, compare_equal);
    names[0] = 0;
    bus_for_each_dev(&kt_bus, nullptr, names, collect_names);
    KEXPECT_EQ(strcmp(names, "ktcpu2,ktcpu1,ktcpu0"), 0, "%s", names);
    names[0] = 0;
    bus_for_each_dev(&kt_bus, d[1], names, collect_names);
    KEXPECT_EQ(strcmp(names, "ktcpu0"), 0, "after start: %s", names);
    for (int i = 0; i < 3; i++)
        device_unregister(d[i]);
    bus_unregister(&kt_bus);
}

KTEST(devcore, class_devices_glue_directories_and_links)
{
    kt_reset_class();
    KASSERT(class_register(&kt_class) == 0);
    KEXPECT(kt_class.dev_kobj == sysfs_dev_char_kobj, "number links default to /sys/dev/char");
    atomic_set(&releases, 0);

    // Without a parent: /sys/devices/virtual/ktclass/<name>, one glue
    // directory for both.
    struct device *a = device_create(&kt_class, nullptr, MKDEV(KT_MAJOR, 1), nullptr, "kta%d", 1);
    struct device *b = device_create(&kt_class, nullptr, 0, nullptr, "ktb");
    KASSERT(!IS_ERR(a) && !IS_ERR(b));
    struct kobject *glue = a->kobj.parent;
    KASSERT(glue);
    KEXPECT_EQ(strcmp(kobject_name(glue), "ktclass"), 0);
    KEXPECT_EQ(strcmp(kobject_name(glue->parent), "virtual"), 0);
    KEXPECT(b->kobj.parent == glue, "one glue directory per class and parent");

    KEXPECT(has_entry(&kt_class.p->subsys.kobj, "kta1"));
    KEXPECT(has_entry(&a->kobj, "subsystem"));
    KEXPECT(has_entry(&a->kobj, "dev"));
    KEXPECT(!has_entry(&a->kobj, "device"), "no parent: no device link");
    KEXPECT(has_entry(sysfs_dev_char_kobj, "4000:1"));
    KEXPECT(!has_entry(&b->kobj, "dev"));

    char *page;
    KEXPECT_EQ(attr_show(&a->kobj, "dev", &page), 7);
    KEXPECT(page && strcmp(page, "4000:1\n") == 0, "%s", page);
    kfree(page);

    // A class device under a parent that has a class lives in the parent.
    struct device *child = device_create(&kt_class, a, 0, nullptr, "ktchild");
    KASSERT(!IS_ERR(child));
    KEXPECT(child->kobj.parent == &a->kobj);
    KEXPECT(has_entry(&child->kobj, "device"));

    // Renaming moves the class link along.
    KEXPECT_EQ(device_rename(child, "ktchild2"), 0);
    KEXPECT(has_entry(&kt_class.p->subsys.kobj, "ktchild2"));
    KEXPECT(!has_entry(&kt_class.p->subsys.kobj, "ktchild"));
    KEXPECT(has_entry(&a->kobj, "ktchild2"));

    struct kobject *virt = glue->parent;
    device_unregister(child);
    device_destroy(&kt_class, MKDEV(KT_MAJOR, 1));
    KEXPECT(!has_entry(sysfs_dev_char_kobj, "4000:1"));
    KEXPECT(!has_entry(&kt_class.p->subsys.kobj, "kta1"));
    KEXPECT(has_entry(virt, "ktclass"), "b still holds the glue directory");
    device_unregister(b);
    KEXPECT(!has_entry(virt, "ktclass"), "the glue directory goes with its last device");
    KEXPECT_EQ(atomic_read(&releases), 0, "device_create devices have their own release");
    class_unregister(&kt_class);
}

KTEST(devcore, class_device_under_a_bus_device)
{
    kt_reset_bus();
    kt_reset_class();
    KASSERT(bus_register(&kt_bus) == 0);
    KASSERT(class_register(&kt_class) == 0);

    struct device *parent = kt_alloc();
    KASSERT(parent);
    parent->bus = &kt_bus;
    KASSERT(device_add(parent) == 0);
    struct device *cd = device_create(&kt_class, parent, 0, nullptr, "ktunder");
    KASSERT(!IS_ERR(cd));
    KEXPECT(cd->kobj.parent != &parent->kobj && cd->kobj.parent->parent == &parent->kobj,
            "a glue directory named after the class inside the parent");
    KEXPECT(has_entry(&parent->kobj, "ktclass"));
    KEXPECT(has_entry(&cd->kobj, "device"));
    device_unregister(cd);
    KEXPECT(!has_entry(&parent->kobj, "ktclass"));
    device_unregister(parent);
    class_unregister(&kt_class);
    bus_unregister(&kt_bus);
}

KTEST(devcore, event_variables)
{
    kt_reset_bus();
    kt_reset_class();
    KASSERT(bus_register(&kt_bus) == 0);
    KASSERT(class_register(&kt_class) == 0);

    struct device *dev = kt_alloc();
    KASSERT(dev);
    dev->class_ = &kt_class;
    dev->type = &kt_type;
    dev->devt = MKDEV(KT_MAJOR, 5);
    KASSERT(dev_set_name(dev, "ktdir!node") == 0);
    KASSERT(device_add(dev) == 0);

    KEXPECT(uevent_has(dev, "MAJOR=4000"));
    KEXPECT(uevent_has(dev, "MINOR=5"));
    KEXPECT(uevent_has(dev, "DEVNAME=ktdir/node"), "'!' stands for '/'");
    KEXPECT(uevent_has(dev, "DEVTYPE=kttype"));
    KEXPECT(uevent_has(dev, "KTCLASS=ktdir!node"), "the class adds its own");
    KEXPECT(!uevent_has_prefix(dev, "DEVMODE="), "mode 0 is not reported");
    KEXPECT(!uevent_has_prefix(dev, "DRIVER="));

    // The "uevent" file prints the same, one per line.
    char *page;
    ssize_t n = attr_show(&dev->kobj, "uevent", &page);
    KEXPECT(n > 0 && page && strstr(page, "MAJOR=4000\nMINOR=5\nDEVNAME=ktdir/node\n"),
            "%s", page ? page : "");
    kfree(page);

    // A word that names no action: logged, and the count is returned.
    ktest_console_capture cap;
    KEXPECT_EQ(attr_store(&dev->kobj, "uevent", "bogus\n"), 6);
    KEXPECT(cap.contains("uevent: unknown action-string"));
    cap.finish();
    KEXPECT_EQ(attr_store(&dev->kobj, "uevent", "change\n"), 7);

    // Major 0: no number variables and no node name.
    struct device *plain = kt_alloc();
    KASSERT(plain);
    plain->bus = &kt_bus;
    KASSERT(device_add(plain) == 0);
    KEXPECT(!uevent_has_prefix(plain, "MAJOR="));
    KEXPECT(!uevent_has_prefix(plain, "DEVNAME="));

    // Neither bus nor class: the device kset sends nothing for it.
    struct device *lone = kt_alloc();
    KASSERT(lone);
    KASSERT(dev_set_name(lone, "ktlone") == 0);
    KASSERT(device_add(lone) == 0);
    KEXPECT_EQ(devices_kset->uevent_ops->filter(devices_kset, &lone->kobj), 0);
    KEXPECT_EQ(attr_show(&lone->kobj, "uevent", &page), 0);
    kfree(page);

    device_unregister(lone);
    device_unregister(plain);
    device_unregister(dev);
    class_unregister(&kt_class);
    bus_unregister(&kt_bus);
}

namespace {

umode_t kt_node_mode;
uid_t kt_node_uid;

// Gives no name of its own, only the mode and owner of the node.
char *kt_mode_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid)
{
    // Removal asks for the name only.
    if (mode)
        *mode = kt_node_mode;
    if (uid)
        *uid = KUIDT_INIT(kt_node_uid);
    if (gid)
        *gid = KGIDT_INIT(kt_node_uid);
    return nullptr;
}

const struct device_type kt_mode_type = {
    .name = "ktmode",
    .devnode = kt_mode_devnode,
};

} // namespace

// DEVMODE follows whether the node has a mode at all, as devtmpfs does; a
// mode of only type bits means no access, not the default 0600.
KTEST(devcore, node_mode_and_owner_variables)
{
    kt_reset_class();
    KASSERT(class_register(&kt_class) == 0);
    struct device *dev = kt_alloc();
    KASSERT(dev);
    dev->class_ = &kt_class;
    dev->type = &kt_mode_type;
    dev->devt = MKDEV(KT_MAJOR, 9);
    KASSERT(dev_set_name(dev, "ktmode0") == 0);
    KASSERT(device_add(dev) == 0);

    static const struct {
        umode_t mode;
        uid_t id;
        const char *devmode;    // nullptr: none
    } cases[] = {
        {0, 0, nullptr},
        {0640, 0, "DEVMODE=0640"},
        {S_IFCHR, 0, "DEVMODE=0"},
        {S_IFCHR | 0604, 7, "DEVMODE=0604"},
    };
    for (const auto &c : cases) {
        int row = (int)(&c - cases);
        kt_node_mode = c.mode;
        kt_node_uid = c.id;
        KEXPECT(uevent_has(dev, "DEVNAME=ktmode0"), "row %d", row);
        if (c.devmode)
            KEXPECT(uevent_has(dev, c.devmode), "row %d: %s", row, c.devmode);
        else
            KEXPECT(!uevent_has_prefix(dev, "DEVMODE="), "row %d", row);
        KEXPECT_EQ(uevent_has_prefix(dev, "DEVUID=7"), c.id == 7, "row %d", row);
        KEXPECT_EQ(uevent_has_prefix(dev, "DEVGID=7"), c.id == 7, "row %d", row);
    }
    kt_node_mode = 0;
    kt_node_uid = 0;
    device_unregister(dev);
    class_unregister(&kt_class);
}

KTEST(devcore, bus_and_class_together_are_refused_whole)
{
    kt_reset_bus();
    kt_reset_class();
    KASSERT(bus_register(&kt_bus) == 0);
    KASSERT(class_register(&kt_class) == 0);
    atomic_set(&releases, 0);

    struct device *dev = kt_alloc();
    KASSERT(dev);
    dev->bus = &kt_bus;
    dev->class_ = &kt_class;
    dev->devt = MKDEV(KT_MAJOR, 9);
    KASSERT(dev_set_name(dev, "ktboth") == 0);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);     // the duplicate "subsystem" link
    KEXPECT_EQ(device_add(dev), -EEXIST);
    KEXPECT(!dev->kobj.state_in_sysfs && dev->p == nullptr);
    KEXPECT(!has_entry(&kt_class.p->subsys.kobj, "ktboth"));
    KEXPECT(!has_entry(&kt_bus.p->devices_kset->kobj, "ktboth"));
    KEXPECT(!has_entry(sysfs_dev_char_kobj, "4000:9"));
    KEXPECT(!has_entry(virtual_device_parent(nullptr), "ktclass"), "glue directory released");
    put_device(dev);
    KEXPECT_EQ(atomic_read(&releases), 1);
    class_unregister(&kt_class);
    bus_unregister(&kt_bus);
}

KTEST(devcore, online_and_offline)
{
    kt_reset_bus();
    KASSERT(bus_register(&kt_bus) == 0);
    struct device *parent = kt_alloc();
    struct device *child = kt_alloc();
    KASSERT(parent && child);
    parent->bus = &kt_bus;
    parent->id = 10;
    child->bus = &kt_bus;
    child->id = 11;
    child->parent = parent;
    KASSERT(device_add(parent) == 0);
    KASSERT(device_add(child) == 0);
    KEXPECT(has_entry(&parent->kobj, "online"));

    KEXPECT_EQ(device_offline(parent), -EBUSY, "an online child that supports offline");
    KEXPECT_EQ(device_offline(child), 0);
    KEXPECT(child->offline);
    KEXPECT_EQ(device_offline(child), 1, "already offline");
    KEXPECT_EQ(device_offline(parent), 0);

    char *page;
    KEXPECT_EQ(attr_show(&parent->kobj, "online", &page), 2);
    KEXPECT(page && strcmp(page, "0\n") == 0);
    kfree(page);
    KEXPECT_EQ(attr_store(&parent->kobj, "online", "1"), 1);
    KEXPECT(!parent->offline);
    KEXPECT_EQ(attr_store(&parent->kobj, "online", "maybe"), -EINVAL);
    KEXPECT_EQ(device_online(parent), 1, "already online");

    // While another hot-plug operation runs, the write asks for a restart.
    lock_device_hotplug();
    KEXPECT_EQ(attr_store(&child->kobj, "online", "1"), -ERESTARTNOINTR);
    unlock_device_hotplug();
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT_EQ(attr_store(&child->kobj, "online", "1"), 1);
    KEXPECT(!child->offline);

    child->offline_disabled = true;
    KEXPECT_EQ(device_offline(child), -EPERM);

    device_unregister(child);
    device_unregister(parent);

    // Offline disabled from the start: no "online" file.
    struct device *fixed = kt_alloc();
    KASSERT(fixed);
    fixed->bus = &kt_bus;
    fixed->offline_disabled = true;
    KASSERT(device_add(fixed) == 0);
    KEXPECT(!has_entry(&fixed->kobj, "online"));
    device_unregister(fixed);
    bus_unregister(&kt_bus);
}

namespace {

char intf_log[128];

int intf_add(struct device *dev, struct class_interface *)
{
    size_t len = strlen(intf_log);
    snprintf(intf_log + len, sizeof(intf_log) - len, "+%s", dev_name(dev));
    return 0;
}

void intf_remove(struct device *dev, struct class_interface *)
{
    size_t len = strlen(intf_log);
    snprintf(intf_log + len, sizeof(intf_log) - len, "-%s", dev_name(dev));
}

int match_name(struct device *dev, const void *data)
{
    return strcmp(dev_name(dev), (const char *)data) == 0;
}

} // namespace

KTEST(devcore, class_interfaces_and_searches)
{
    kt_reset_class();
    KASSERT(class_register(&kt_class) == 0);
    struct device *d[3];
    for (int i = 0; i < 3; i++) {
        d[i] = device_create(&kt_class, nullptr, 0, nullptr, "kti%d", i);
        KASSERT(!IS_ERR(d[i]));
    }

    struct class_interface intf = {};
    intf.class_ = &kt_class;
    intf.add_dev = intf_add;
    intf.remove_dev = intf_remove;
    intf_log[0] = 0;
    KEXPECT_EQ(class_interface_register(&intf), 0);
    KEXPECT_EQ(strcmp(intf_log, "+kti0+kti1+kti2"), 0, "%s", intf_log);

    struct device *late = device_create(&kt_class, nullptr, 0, nullptr, "ktlate");
    KASSERT(!IS_ERR(late));
    KEXPECT(strstr(intf_log, "+ktlate") != nullptr);
    device_unregister(late);
    KEXPECT(strstr(intf_log, "-ktlate") != nullptr);

    struct device *found = class_find_device(&kt_class, nullptr, "kti1", match_name);
    KEXPECT(found == d[1]);
    put_device(found);
    KEXPECT(class_find_device(&kt_class, d[1], "kti1", match_name) == nullptr, "after start");

    intf_log[0] = 0;
    class_interface_unregister(&intf);
    KEXPECT_EQ(strcmp(intf_log, "-kti0-kti1-kti2"), 0, "%s", intf_log);

    for (int i = 0; i < 3; i++)
        device_unregister(d[i]);
    class_unregister(&kt_class);
}

KTEST(devcore, class_misuse)
{
    struct class_ never = {};
    never.name = "ktnever";
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    KEXPECT(class_find_device(&never, nullptr, "x", match_name) == nullptr);
    KEXPECT_EQ(class_for_each_device(&never, nullptr, nullptr, nullptr), -EINVAL);
    KEXPECT_EQ(class_for_each_device(nullptr, nullptr, nullptr, nullptr), -EINVAL);
    class_destroy((struct class_ *)ERR_PTR(-ENOMEM));
    class_destroy(nullptr);
    struct device *dev = device_create(nullptr, nullptr, 0, nullptr, "x");
    KEXPECT_EQ(PTR_ERR(dev), -ENODEV);

    struct class_ *made = class_create(THIS_MODULE, "ktmade");
    KASSERT(!IS_ERR(made));
    KEXPECT(has_entry(&class_kset->kobj, "ktmade"));
    class_destroy(made);
    KEXPECT(!has_entry(&class_kset->kobj, "ktmade"));
}

namespace {

ssize_t kt_class_show(struct class_ *, struct class_attribute *, char *buf)
{
    return sprintf(buf, "v\n");
}

struct class_attribute dup_attrs[] = {
    { .attr = { .name = "ktattr", .mode = 0444 }, .show = kt_class_show },
    { .attr = { .name = "ktattr", .mode = 0444 }, .show = kt_class_show },
    { .attr = { .name = nullptr } },
};

} // namespace

KTEST(devcore, class_with_a_failing_attribute_is_not_left_registered)
{
    struct class_ bad = {};
    bad.name = "ktbad";
    bad.class_attrs = dup_attrs;
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);     // the duplicate file
    KEXPECT_EQ(__class_register(&bad, nullptr), -EEXIST);
    KEXPECT(bad.p == nullptr);
    KEXPECT(!has_entry(&class_kset->kobj, "ktbad"));

    // The same class without the duplicate registers, and its file reads.
    dup_attrs[1].attr.name = nullptr;
    KASSERT(__class_register(&bad, nullptr) == 0);
    char *page;
    KEXPECT_EQ(attr_show(&bad.p->subsys.kobj, "ktattr", &page), 2);
    kfree(page);
    class_unregister(&bad);
    dup_attrs[1].attr.name = "ktattr";
}

namespace {

unsigned long kt_ulong;
int kt_int;
bool kt_bool;
DEVICE_ULONG_ATTR(ktulong, 0644, kt_ulong);
DEVICE_INT_ATTR(ktint, 0644, kt_int);
DEVICE_BOOL_ATTR(ktbool, 0644, kt_bool);

} // namespace

KTEST(devcore, generic_attribute_helpers)
{
    struct device *dev = kt_alloc();
    KASSERT(dev);
    KASSERT(dev_set_name(dev, "ktattrs") == 0);
    KASSERT(device_add(dev) == 0);
    KASSERT(device_create_file(dev, &dev_attr_ktulong.attr) == 0);
    KASSERT(device_create_file(dev, &dev_attr_ktint.attr) == 0);
    KASSERT(device_create_file(dev, &dev_attr_ktbool.attr) == 0);

    struct {
        const char *file, *text;
        ssize_t result;
        const char *shown;      // after the write
    } cases[] = {
        { "ktulong", "0x1f\n", 5, "1f\n" },
        { "ktulong", "12", 2, "c\n" },
        { "ktulong", "x", -EINVAL, "c\n" },
        { "ktulong", "12abc", -EINVAL, "c\n" },
        { "ktint", "-42", 3, "-42\n" },
        { "ktint", "4294967296", -ERANGE, "-42\n" },
        { "ktint", "", -EINVAL, "-42\n" },
        { "ktbool", "y", 1, "1\n" },
        { "ktbool", "0\n", 2, "0\n" },
        { "ktbool", "q", -EINVAL, "0\n" },
    };
    for (auto &c : cases) {
        KEXPECT_EQ(attr_store(&dev->kobj, c.file, c.text), c.result, "%s <- '%s'", c.file,
                   c.text);
        char *page;
        attr_show(&dev->kobj, c.file, &page);
        KEXPECT(page && strcmp(page, c.shown) == 0, "%s after '%s': %s", c.file, c.text,
                page ? page : "");
        kfree(page);
    }

    // A writable file without a store is created with a warning.
    static struct device_attribute no_store = {
        .attr = { .name = "ktnostore", .mode = 0644 }, .show = device_show_int,
    };
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KEXPECT_EQ(device_create_file(dev, &no_store), 0);
    KEXPECT_EQ(attr_store(&dev->kobj, "ktnostore", "1"), -EIO);
    KEXPECT_EQ(device_create_file(nullptr, &no_store), 0);
    device_unregister(dev);
}

KTEST(devcore, system_subsystem_root_and_child_placement)
{
    kt_reset_bus();
    KASSERT(subsys_system_register(&kt_bus, nullptr) == 0);
    struct device *root = kt_bus.dev_root;
    KASSERT(root);
    KEXPECT(root->kobj.parent == &system_kset->kobj);
    KEXPECT_EQ(strcmp(dev_name(root), "ktcore"), 0);

    // A parentless device of the subsystem goes under its root device.
    struct device *dev = kt_alloc();
    KASSERT(dev);
    dev->bus = &kt_bus;
    dev->id = 0;
    KASSERT(device_add(dev) == 0);
    KEXPECT(dev->kobj.parent == &root->kobj);
    char *path = kobject_get_path(&dev->kobj, GFP_KERNEL);
    KEXPECT(path && strcmp(path, "/devices/system/ktcore/ktcpu0") == 0, "%s", path);
    kfree(path);
    device_unregister(dev);

    struct device *rd = root_device_register("ktroot");
    KASSERT(!IS_ERR(rd));
    KEXPECT(rd->kobj.parent == &devices_kset->kobj);
    root_device_unregister(rd);
    bus_unregister(&kt_bus);
}

namespace {

struct glue_stress {
    int id;
    atomic_t done;
};

int glue_thread(void *arg)
{
    auto *gs = (struct glue_stress *)arg;
    for (int i = 0; i < 50; i++) {
        struct device *dev = device_create(&kt_class, nullptr, 0, nullptr, "ktg%d", gs->id);
        if (!IS_ERR(dev))
            device_unregister(dev);
    }
    atomic_inc(&gs->done);
    return wait_for_stop();
}

} // namespace

// Glue directories made and released on several CPUs at once: a lookup
// never takes a directory whose last reference is going.
KTEST(devcore, concurrent_glue_directories)
{
    kt_reset_class();
    KASSERT(class_register(&kt_class) == 0);
    constexpr int N = 4;
    struct glue_stress gs[N];
    struct task_struct *t[N];
    for (int i = 0; i < N; i++) {
        gs[i].id = i;
        atomic_set(&gs[i].done, 0);
        t[i] = kthread_run(glue_thread, &gs[i], "kt_glue%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    for (int i = 0; i < N; i++) {
        KEXPECT(yield_until(&gs[i].done, 1));
        kthread_stop(t[i]);
    }
    KEXPECT(!has_entry(virtual_device_parent(nullptr), "ktclass"));
    class_unregister(&kt_class);
}

namespace {

int match_child_name(struct device *dev, void *data)
{
    return strcmp(dev_name(dev), (const char *)data) == 0;
}

} // namespace

KTEST(devcore, move_between_parents)
{
    kt_reset_bus();
    kt_reset_class();
    KASSERT(bus_register(&kt_bus) == 0);
    KASSERT(class_register(&kt_class) == 0);
    struct device *p1 = kt_alloc();
    struct device *p2 = kt_alloc();
    KASSERT(p1 && p2);
    p1->bus = p2->bus = &kt_bus;
    p1->id = 21;
    p2->id = 22;
    KASSERT(device_add(p1) == 0 && device_add(p2) == 0);

    struct device *cd = device_create(&kt_class, p1, 0, nullptr, "ktmover");
    KASSERT(!IS_ERR(cd));
    struct device *found = device_find_child(p1, (void *)"ktmover", match_child_name);
    KEXPECT(found == cd);
    put_device(found);

    KEXPECT_EQ(device_move(cd, p2, DPM_ORDER_NONE), 0);
    KEXPECT(cd->parent == p2);
    KEXPECT(cd->kobj.parent->parent == &p2->kobj, "a glue directory in the new parent");
    KEXPECT(!has_entry(&p1->kobj, "ktclass"), "the old glue directory went with its device");
    KEXPECT(device_find_child(p1, (void *)"ktmover", match_child_name) == nullptr);
    found = device_find_child(p2, (void *)"ktmover", match_child_name);
    KEXPECT(found == cd);
    put_device(found);
    KEXPECT(has_entry(&cd->kobj, "device"));

    KEXPECT_EQ(device_move(cd, nullptr, DPM_ORDER_NONE), 0);
    KEXPECT(cd->parent == nullptr);
    KEXPECT_EQ(strcmp(kobject_name(cd->kobj.parent->parent), "virtual"), 0);
    KEXPECT(!has_entry(&p2->kobj, "ktclass"));
    KEXPECT(!has_entry(&cd->kobj, "device"), "no parent: no device link");

    device_unregister(cd);
    KEXPECT(!has_entry(virtual_device_parent(nullptr), "ktclass"));
    device_unregister(p2);
    device_unregister(p1);
    class_unregister(&kt_class);
    bus_unregister(&kt_bus);
}

namespace {

ssize_t kt_show_device_file(struct device *, struct device_attribute *, char *buf)
{
    return sprintf(buf, "file\n");
}

struct device_attribute kt_attr_device = __ATTR(device, 0444, kt_show_device_file, nullptr);
struct attribute *kt_device_file_attrs[] = { &kt_attr_device.attr, nullptr };
const struct attribute_group kt_device_file_group = { .attrs = kt_device_file_attrs };
const struct attribute_group *kt_device_file_groups[] = { &kt_device_file_group, nullptr };

} // namespace

// A move whose "device" link fails and that cannot go back either leaves
// the device where it is, holding that parent and glue directory, and lets
// the old glue directory go.
KTEST(devcore, move_that_cannot_go_back_stays_consistent)
{
    // The "device" link collides with the device's file of that name.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    kt_reset_bus();
    kt_reset_class();
    KASSERT(bus_register(&kt_bus) == 0);
    KASSERT(class_register(&kt_class) == 0);
    struct device *p2 = kt_alloc();
    KASSERT(p2);
    p2->bus = &kt_bus;
    p2->id = 31;
    KASSERT(device_add(p2) == 0);
    struct device *cd = device_create_with_groups(&kt_class, nullptr, 0, nullptr,
                                                  kt_device_file_groups, "ktstuck");
    KASSERT(!IS_ERR(cd));
    struct kobject *old_glue = cd->kobj.parent;
    struct kobject *virt = virtual_device_parent(nullptr);
    unsigned int p2_refs = kref_read(&p2->kobj.kref);

    // The move's event blocks the way back.
    kt_clash_dir = old_glue;
    KEXPECT(device_move(cd, p2, DPM_ORDER_NONE) < 0);
    kt_clash_dir = nullptr;
    KASSERT(kt_clash, "the way back was blocked");
    KEXPECT(cd->parent == p2);
    KEXPECT(cd->kobj.parent->parent == &p2->kobj, "in the new parent's glue directory");
    KEXPECT_EQ(kref_read(&p2->kobj.kref), p2_refs + 2,
               "the device holds its new parent, and so does the glue directory");
    kobject_put(kt_clash);
    kt_clash = nullptr;
    KEXPECT(!has_entry(virt, "ktclass"), "the old glue directory went with its device");

    device_unregister(cd);
    KEXPECT(!has_entry(&p2->kobj, "ktclass"));
    KEXPECT_EQ(kref_read(&p2->kobj.kref), p2_refs);
    device_unregister(p2);
    class_unregister(&kt_class);
    bus_unregister(&kt_bus);
}

#include "../../kernel/printk/internal.h"

namespace {

// The dictionary of the newest log record whose text holds marker, as
// "KEY=v|KEY=v" (NULs shown as '|'), or "" for none; "?" if not found.
void last_dict(const char *marker, char *out, size_t size)
{
    snprintf(out, size, "?");
    raw_spin_guard_irqsave g(&logbuf_lock);
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        struct printk_log *msg = log_from_idx(idx);
        if (strnstr(log_text(msg), marker, msg->text_len)) {
            size_t n = min_t(size_t, msg->dict_len, size - 1);
            memcpy(out, log_dict(msg), n);
            out[n] = 0;
            for (size_t i = 0; i < n; i++)
                if (!out[i])
                    out[i] = '|';
        }
        idx = log_next(idx);
    }
}

} // namespace

KTEST(devcore, message_prefix_and_dictionary)
{
    struct class_ block = {};
    block.name = "block";
    struct class_ other = {};
    other.name = "ktclass";
    struct bus_type bus = {};
    bus.name = "ktbus";

    char long_name[140];
    memset(long_name, 'n', sizeof(long_name) - 1);
    long_name[sizeof(long_name) - 1] = 0;

    struct {
        struct class_ *cls;
        struct bus_type *bus;
        dev_t devt;
        const char *name;
        const char *marker;
        const char *dict;
    } cases[] = {
        { &block, nullptr, MKDEV(8, 0), "ktsda", "ktmsg1", "SUBSYSTEM=block|DEVICE=b8:0" },
        { &other, nullptr, MKDEV(4000, 3), "ktc3", "ktmsg2", "SUBSYSTEM=ktclass|DEVICE=c4000:3" },
        { &other, nullptr, 0, "ktplain", "ktmsg3", "SUBSYSTEM=ktclass|DEVICE=+ktclass:ktplain" },
        { nullptr, &bus, 0, "ktonbus", "ktmsg4", "SUBSYSTEM=ktbus|DEVICE=+ktbus:ktonbus" },
        { nullptr, nullptr, 0, "ktlone", "ktmsg5", "" },
        { &other, nullptr, 0, long_name, "ktmsg6", "SUBSYSTEM=ktclass" },
    };
    for (auto &c : cases) {
        struct device dev = {};
        dev.class_ = c.cls;
        dev.bus = c.bus;
        dev.devt = c.devt;
        dev.init_name = c.name;
        ktest_console_capture cap;
        dev_warn(&dev, "%s\n", c.marker);
        const char *out = cap.finish();
        static char want[200];          // off the stack, with dict
        snprintf(want, sizeof(want), "%s %s: %s", dev_driver_string(&dev), c.name, c.marker);
        KEXPECT(strstr(out, want) != nullptr, "'%s' in '%s'", want, out);
        static char dict[160];
        last_dict(c.marker, dict, sizeof(dict));
        KEXPECT(strcmp(dict, c.dict) == 0, "%s: '%s', want '%s'", c.marker, dict, c.dict);
    }

    ktest_console_capture cap;
    dev_err(nullptr, "ktmsg7\n");
    KEXPECT(cap.contains("(NULL device *): ktmsg7"));
}

KTEST(devcore, compatibility_class_directory)
{
    kt_reset_class();
    KASSERT(class_register(&kt_class) == 0);
    struct device *a = device_create(&kt_class, nullptr, 0, nullptr, "ktcompa");
    struct device *b = device_create(&kt_class, nullptr, 0, nullptr, "ktcompb");
    KASSERT(!IS_ERR(a) && !IS_ERR(b));

    struct class_compat *compat = class_compat_register("ktcompat");
    KASSERT(compat);
    KEXPECT(has_entry(&class_kset->kobj, "ktcompat"));
    KEXPECT_EQ(class_compat_create_link(compat, a, b), 0);
    struct kernfs_node *dir = kernfs_find_and_get(class_kset->kobj.sd, "ktcompat");
    KEXPECT(has_entry(dir, "ktcompa"));
    KEXPECT(has_entry(&a->kobj, "device"));

    // b has a "device" link already: its link in the directory is taken back.
    KASSERT(sysfs_create_link(&b->kobj, &a->kobj, "device") == 0);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KEXPECT_EQ(class_compat_create_link(compat, b, a), -EEXIST);
    KEXPECT(!has_entry(dir, "ktcompb"));
    sysfs_remove_link(&b->kobj, "device");
    class_compat_remove_link(compat, a, b);
    KEXPECT(!has_entry(dir, "ktcompa"));
    KEXPECT(!has_entry(&a->kobj, "device"));
    kernfs_put(dir);

    class_compat_unregister(compat);
    KEXPECT(!has_entry(&class_kset->kobj, "ktcompat"));
    device_unregister(a);
    device_unregister(b);
    class_unregister(&kt_class);
}
