// The CPU idle framework's sysfs view: /sys/devices/system/cpu/cpuidle and
// each CPU's cpuidle/stateN directories.
#include "cpuidle_internal.h"
#include <tovra/capability.h>
#include <tovra/cpu.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

extern "C" {

// Serves two sets of files. The first is a single group naming the current driver and governor,
// whose writable form is chosen by a boot option. The second is a directory per CPU with one child
// per idle state, where generic show and store callbacks recover the state object and the
// attribute and pass the call on. cpuidle_add_sysfs must run before cpuidle_add_device_sysfs,
// because the state directories hang below the CPU's, and teardown goes the other way round. Each
// object is freed only after its release callback signals a completion.
int sysfs_switch;

static int __init cpuidle_sysfs_setup(char *)
{
    sysfs_switch = 1;
    // Returning 1 tells the boot code that the option was handled.
    return 1;
}
__setup("cpuidle_sysfs_switch", cpuidle_sysfs_setup);

static ssize_t show_available_governors(struct device *, struct device_attribute *, char *buf)
{
    ssize_t i = 0;
    mutex_guard g(&cpuidle_lock);
    struct cpuidle_governor *tmp;
    list_for_each_entry(tmp, &cpuidle_governors, governor_list) {
        // Stops while a whole entry and the closing newline still fit in the page. An entry adds
        // at most CPUIDLE_NAME_LEN - 1 characters, so the sprintf after the loop has room for its
        // newline and terminator.
        if (i >= (ssize_t)(PAGE_SIZE - (CPUIDLE_NAME_LEN + 2)))
            break;
        i += scnprintf(&buf[i], CPUIDLE_NAME_LEN, "%s ", tmp->name);
    }
    i += sprintf(&buf[i], "\n");
    return i;
}

static ssize_t show_current_driver(struct device *, struct device_attribute *, char *buf)
{
    spin_guard g(&cpuidle_driver_lock);
    struct cpuidle_driver *drv = cpuidle_get_driver();
    return sprintf(buf, "%s\n", drv ? drv->name : "none");
}

static ssize_t show_current_governor(struct device *, struct device_attribute *, char *buf)
{
    // The lock keeps the governor from being switched between reading the pointer and printing its
    // name.
    mutex_guard g(&cpuidle_lock);
    struct cpuidle_governor *gov = cpuidle_curr_governor;
    return sprintf(buf, "%s\n", gov ? gov->name : "none");
}

static ssize_t store_current_governor(struct device *, struct device_attribute *,
                                      const char *buf, size_t count)
{
    char gov_name[CPUIDLE_NAME_LEN];
    // The limit leaves one byte for the terminator, and a trailing newline counts towards it. An
    // empty write is refused, so the index count - 1 below cannot go under zero.
    if (count == 0 || count > CPUIDLE_NAME_LEN - 1)
        return -EINVAL;
    memcpy(gov_name, buf, count);
    gov_name[count] = '\0';
    // A write made with echo ends in a newline, which would otherwise spoil the comparison:
    // "menu\n" becomes "menu".
    if (gov_name[count - 1] == '\n')
        gov_name[count - 1] = '\0';

    mutex_guard g(&cpuidle_lock);
    struct cpuidle_governor *gov;
    list_for_each_entry(gov, &cpuidle_governors, governor_list) {
        // The name must match in case here, unlike the lookup made at registration: "Menu" finds
        // nothing and gives -EINVAL.
        if (strncmp(gov->name, gov_name, CPUIDLE_NAME_LEN) == 0) {
            // The lock taken above is the one cpuidle_switch_governor expects its caller to hold.
            // Naming the governor already in use succeeds and changes nothing.
            if (int ret = cpuidle_switch_governor(gov); ret)
                return ret;
            return (ssize_t)count;
        }
    }
    return -EINVAL;
}

static struct device_attribute dev_attr_current_driver =
    __ATTR(current_driver, 0444, show_current_driver, nullptr);
static struct device_attribute dev_attr_current_governor_ro =
    __ATTR(current_governor_ro, 0444, show_current_governor, nullptr);
static struct device_attribute dev_attr_available_governors =
    __ATTR(available_governors, 0444, show_available_governors, nullptr);
static struct device_attribute dev_attr_current_governor =
    __ATTR(current_governor, 0644, show_current_governor, store_current_governor);

static struct attribute *cpuidle_default_attrs[] = {
    &dev_attr_current_driver.attr,
    &dev_attr_current_governor_ro.attr,
    nullptr,
};

static struct attribute *cpuidle_switch_attrs[] = {
    &dev_attr_available_governors.attr,
    &dev_attr_current_driver.attr,
    &dev_attr_current_governor.attr,
    nullptr,
};

static struct attribute_group cpuidle_attr_group = {
    .name = "cpuidle",
    .is_visible = nullptr,
    .attrs = cpuidle_default_attrs,
    .bin_attrs = nullptr,
};

int cpuidle_add_interface(struct device *dev)
{
    // The attribute list must be picked before the group is created. Without the boot option the
    // governor can be read through current_governor_ro; with it, current_governor is writable and
    // the list of available governors appears too.
    if (sysfs_switch)
        cpuidle_attr_group.attrs = cpuidle_switch_attrs;
    return sysfs_create_group(&dev->kobj, &cpuidle_attr_group);
}

void cpuidle_remove_interface(struct device *dev)
{
    sysfs_remove_group(&dev->kobj, &cpuidle_attr_group);
}

// ---- Per-state files ----------------------------------------------------------------------

struct cpuidle_state_attr {
    // The sysfs core hands back a pointer to this member, and container_of turns it into the whole
    // record with its two callbacks.
    struct attribute attr;
    ssize_t (*show)(struct cpuidle_state *, struct cpuidle_state_usage *, char *);
    // Null for a read-only file; cpuidle_state_store then answers -EIO.
    ssize_t (*store)(struct cpuidle_state *, struct cpuidle_state_usage *, const char *,
                     size_t);
};

static ssize_t show_state_name(struct cpuidle_state *state, struct cpuidle_state_usage *,
                               char *buf)
{
    return sprintf(buf, "%s\n", state->name[0] ? state->name : "<null>");
}

static ssize_t show_state_desc(struct cpuidle_state *state, struct cpuidle_state_usage *,
                               char *buf)
{
    return sprintf(buf, "%s\n", state->desc[0] ? state->desc : "<null>");
}

static ssize_t show_state_exit_latency(struct cpuidle_state *state,
                                       struct cpuidle_state_usage *, char *buf)
{
    return sprintf(buf, "%u\n", state->exit_latency);
}

static ssize_t show_state_power_usage(struct cpuidle_state *state,
                                      struct cpuidle_state_usage *, char *buf)
{
    // The cast prints a negative value as its unsigned equivalent, so the polling state's -1 reads
    // as 4294967295.
    return sprintf(buf, "%u\n", (unsigned int)state->power_usage);
}

static ssize_t show_state_usage(struct cpuidle_state *, struct cpuidle_state_usage *u,
                                char *buf)
{
    // The counter is read in one access without taking a lock, so usage and time, being separate
    // files, need not describe the same moment.
    return sprintf(buf, "%llu\n", READ_ONCE(u->usage));
}

static ssize_t show_state_time(struct cpuidle_state *, struct cpuidle_state_usage *u,
                               char *buf)
{
    return sprintf(buf, "%llu\n", READ_ONCE(u->time));
}

static ssize_t show_state_disable(struct cpuidle_state *, struct cpuidle_state_usage *u,
                                  char *buf)
{
    return sprintf(buf, "%llu\n", READ_ONCE(u->disable));
}

static ssize_t store_state_disable(struct cpuidle_state *, struct cpuidle_state_usage *u,
                                   const char *buf, size_t size)
{
    // This check comes on top of the file mode, so being able to open the file for writing is not
    // enough to change the state.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long long value;
    // Base 0 takes the radix from the prefix, so 1, 0x1 and 01 all mean one. Text that is not a
    // number leaves the flag alone and returns the parser's error.
    if (int err = kstrtoull(buf, 0, &value); err)
        return err;
    // Any nonzero value is stored as 1, so writing 5 reads back as 1. The flag belongs to this
    // CPU's usage record, and the governors test it together with the driver-wide disabled flag
    // when they choose a state.
    WRITE_ONCE(u->disable, value ? 1ULL : 0ULL);
    return (ssize_t)size;
}

static struct cpuidle_state_attr attr_name = { { "name", 0444 }, show_state_name, nullptr };
static struct cpuidle_state_attr attr_desc = { { "desc", 0444 }, show_state_desc, nullptr };
static struct cpuidle_state_attr attr_latency = { { "latency", 0444 },
                                                  show_state_exit_latency, nullptr };
static struct cpuidle_state_attr attr_power = { { "power", 0444 }, show_state_power_usage,
                                                nullptr };
static struct cpuidle_state_attr attr_usage = { { "usage", 0444 }, show_state_usage, nullptr };
static struct cpuidle_state_attr attr_time = { { "time", 0444 }, show_state_time, nullptr };
static struct cpuidle_state_attr attr_disable = { { "disable", 0644 }, show_state_disable,
                                                  store_state_disable };

static struct attribute *cpuidle_state_default_attrs[] = {
    &attr_name.attr, &attr_desc.attr, &attr_latency.attr, &attr_power.attr,
    &attr_usage.attr, &attr_time.attr, &attr_disable.attr, nullptr,
};

static struct cpuidle_state_kobj *kobj_to_state_obj(struct kobject *k)
{
    return container_of(k, struct cpuidle_state_kobj, kobj);
}

static ssize_t cpuidle_state_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct cpuidle_state_kobj *sk = kobj_to_state_obj(kobj);
    auto *cattr = container_of(attr, struct cpuidle_state_attr, attr);
    if (!cattr->show)
        return -EIO;
    // One pair of callbacks serves every state: the object supplies the state and this CPU's usage
    // record, and the attribute supplies the function that formats them.
    return cattr->show(sk->state, sk->state_usage, buf);
}

static ssize_t cpuidle_state_store(struct kobject *kobj, struct attribute *attr,
                                   const char *buf, size_t size)
{
    struct cpuidle_state_kobj *sk = kobj_to_state_obj(kobj);
    auto *cattr = container_of(attr, struct cpuidle_state_attr, attr);
    if (!cattr->store)
        return -EIO;
    return cattr->store(sk->state, sk->state_usage, buf, size);
}

static const struct sysfs_ops cpuidle_state_sysfs_ops = {
    .show = cpuidle_state_show,
    .store = cpuidle_state_store,
};

static void cpuidle_state_sysfs_release(struct kobject *kobj)
{
    // Release only signals; the memory is freed by cpuidle_free_state_kobj, which waits for this.
    // Freeing here as well would release the object twice.
    complete(&kobj_to_state_obj(kobj)->kobj_unregister);
}

static struct kobj_type ktype_state_cpuidle = {
    .release = cpuidle_state_sysfs_release,
    .sysfs_ops = &cpuidle_state_sysfs_ops,
    .default_attrs = cpuidle_state_default_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

// The object's memory goes only after its last reference did.
static void cpuidle_free_state_kobj(struct cpuidle_device *device, int i)
{
    struct cpuidle_state_kobj *sk = device->kobjs[i];
    kobject_put(&sk->kobj);
    // A reader may still hold a reference after the put, so this can sleep until the last one is
    // dropped. Callers must not be in atomic context.
    wait_for_completion(&sk->kobj_unregister);
    kfree(sk);
    device->kobjs[i] = nullptr;
}

static void cpuidle_remove_state_sysfs(struct cpuidle_device *device, int count)
{
    for (int i = 0; i < count; i++)
        cpuidle_free_state_kobj(device, i);
}

int cpuidle_add_device_sysfs(struct cpuidle_device *device)
{
    struct cpuidle_driver *drv = cpuidle_get_cpu_driver(device);
    if (!device->kobj_dev || !drv)
        return -ENODEV;
    int count = device->state_count;
    // Takes the smaller count, since each object points into both the driver's state table and the
    // device's usage array.
    if (count > drv->state_count)
        count = drv->state_count;
    for (int i = 0; i < count; i++) {
        auto *sk = (struct cpuidle_state_kobj *)kzalloc(sizeof(struct cpuidle_state_kobj), GFP_KERNEL);
        if (!sk) {
            // Slot i has no object yet, so only the i earlier ones are undone.
            cpuidle_remove_state_sysfs(device, i);
            return -ENOMEM;
        }
        sk->state = &drv->states[i];
        sk->state_usage = &device->states_usage[i];
        init_completion(&sk->kobj_unregister);
        // The slot is filled before the object is registered, so the failure path below can find
        // and free it.
        device->kobjs[i] = sk;
        if (int ret = kobject_init_and_add(&sk->kobj, &ktype_state_cpuidle,
                                           &device->kobj_dev->kobj, "state%d", i);
            ret) {
            // A kobject whose registration failed still holds its initial reference and has to be
            // put, hence i + 1: a failure at state 2 frees slots 0, 1 and 2.
            cpuidle_remove_state_sysfs(device, i + 1);
            return ret;
        }
        kobject_uevent(&sk->kobj, KOBJ_ADD);
    }
    return 0;
}

void cpuidle_remove_device_sysfs(struct cpuidle_device *device)
{
    int count = 0;
    // Relies on the slots being filled from 0 without gaps and set to null when freed. A second
    // call therefore counts zero and does nothing.
    while (count < CPUIDLE_STATE_MAX && device->kobjs[count])
        count++;
    cpuidle_remove_state_sysfs(device, count);
}

// ---- The per-CPU directory ------------------------------------------------------------------

static void cpuidle_sysfs_release(struct kobject *kobj)
{
    complete(&container_of(kobj, struct cpuidle_device_kobj, kobj)->kobj_unregister);
}

// This directory has no files of its own and serves only as the parent of the state directories.
static struct kobj_type ktype_cpuidle = {
    .release = cpuidle_sysfs_release,
    .sysfs_ops = nullptr,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

int cpuidle_add_sysfs(struct cpuidle_device *dev)
{
    struct device *cpu_dev = get_cpu_device(dev->cpu);
    if (!cpu_dev)
        return -ENODEV;
    auto *kdev = (struct cpuidle_device_kobj *)kzalloc(sizeof(struct cpuidle_device_kobj), GFP_KERNEL);
    if (!kdev)
        return -ENOMEM;
    kdev->dev = dev;
    init_completion(&kdev->kobj_unregister);
    // Set before registration so that cpuidle_remove_sysfs can clean up after a failure. It also
    // serves as the parent for cpuidle_add_device_sysfs, which returns -ENODEV while it is null.
    dev->kobj_dev = kdev;
    if (int err = kobject_init_and_add(&kdev->kobj, &ktype_cpuidle, &cpu_dev->kobj, "cpuidle");
        err) {
        cpuidle_remove_sysfs(dev);
        return err;
    }
    kobject_uevent(&kdev->kobj, KOBJ_ADD);
    return 0;
}

void cpuidle_remove_sysfs(struct cpuidle_device *dev)
{
    struct cpuidle_device_kobj *kdev = dev->kobj_dev;
    if (!kdev)
        return;
    kobject_put(&kdev->kobj);
    // Registered children hold references to their parent, so the state directories must be gone
    // first or this wait does not end.
    wait_for_completion(&kdev->kobj_unregister);
    kfree(kdev);
    dev->kobj_dev = nullptr;
}

} // extern "C"
