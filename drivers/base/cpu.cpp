// The "cpu" subsystem: one device per processor with the online switch and
// the topology files, and the CPU sets in /sys/devices/system/cpu.
#include <acpi/acpi_bus.h>
#include <tovra/kexec.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/notifier.h>
#include <tovra/percpu.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <x86/cpufeature.h>
#include <x86/mpspec.h>
#include <x86/page.h>
#include <x86/topology.h>
#include "base.h"

extern "C" {

// Registers one device per processor on a common bus, publishes the CPU masks as root files, and
// keeps per-CPU topology files in step with hotplug. cpu_dev_init sets up the bus first;
// register_cpu then adds a device and stores it in cpu_sys_devices, the table through which
// get_cpu_device and the topology code find it. topology_sysfs_init adds topology files for CPUs
// already online, and from then on a hotplug notifier adds and removes them. Writes to a device's
// online switch come back through the bus callbacks into cpu_up and cpu_down.
DEFINE_PER_CPU(struct device *, cpu_sys_devices);

// A driver matches a CPU device only through the device's ACPI companion.
static int cpu_subsys_match(struct device *dev, struct device_driver *drv)
{
    return acpi_driver_match_device(dev, drv);
}

static int cpu_subsys_online(struct device *dev)
{
    // The device is embedded in struct cpu, so container_of is valid only for devices that
    // register_cpu set up.
    struct cpu *cpu = container_of(dev, struct cpu, dev);
    return cpu_up(cpu->dev.id);
}

static int cpu_subsys_offline(struct device *dev)
{
    struct cpu *cpu = container_of(dev, struct cpu, dev);
    return cpu_down(cpu->dev.id);
}

// The device core builds each device's name from dev_name and the id, since register_cpu sets no
// name itself: id 3 becomes cpu3.
struct bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .online = cpu_subsys_online,
    .offline = cpu_subsys_offline,
};
EXPORT_SYMBOL_GPL(cpu_subsys);

// ---- Root files ------------------------------------------------------------------------

struct cpu_attr {
    struct device_attribute attr;
    // Address of the mask pointer rather than the pointer itself: it is a constant usable in the
    // static table below, and the mask is looked up at each read.
    const struct cpumask *const *map;
};

static ssize_t show_cpus_attr(struct device *dev, struct device_attribute *attr, char *buf)
{
    // attr must be the one embedded in a cpu_attr. Using this handler with a plain
    // device_attribute would make the map pointer garbage.
    struct cpu_attr *ca = container_of(attr, struct cpu_attr, attr);
    // Room for the newline and the NUL.
    int n = cpulist_scnprintf(buf, PAGE_SIZE - 2, *ca->map);
    // The scn variant returns the characters really stored, at most PAGE_SIZE - 3 here, so both
    // writes stay inside the page. The NUL is not counted in the result.
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}

#define _CPU_ATTR(name, map) \
    { __DEVICE_ATTR_INIT(name, 0444, show_cpus_attr, nullptr), map }

static struct cpu_attr cpu_attrs[] = {
    _CPU_ATTR(online, &cpu_online_mask),
    _CPU_ATTR(possible, &cpu_possible_mask),
    _CPU_ATTR(present, &cpu_present_mask),
};

static ssize_t print_cpus_kernel_max(struct device *dev, struct device_attribute *attr,
                                     char *buf)
{
    // Highest CPU id the build can represent, not a count: NR_CPUS of 64 prints 63.
    return snprintf(buf, PAGE_SIZE - 2, "%d\n", NR_CPUS - 1);
}
static struct device_attribute dev_attr_kernel_max =
    __DEVICE_ATTR_INIT(kernel_max, 0444, print_cpus_kernel_max, nullptr);

// Lists the possible CPUs that are not online, then the ids from nr_cpu_ids up to total_cpus - 1.
// With nr_cpu_ids 4, total_cpus 8 and CPUs 2 and 3 offline, the mask gives "2-3", a comma follows,
// and the range adds "4-7": "2-3,4-7".
static ssize_t print_cpus_offline(struct device *dev, struct device_attribute *attr, char *buf)
{
    int n = 0, len = PAGE_SIZE - 2;
    struct cpumask offline;
    int total = (int)total_cpus;

    cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
    n = cpulist_scnprintf(buf, len, &offline);

    // Those beyond the ids this build has.
    if (total && nr_cpu_ids < total) {
        // No comma when the mask part is empty, so the text never starts with one.
        if (n && n < len)
            buf[n++] = ',';
        // A single id is printed without a dash: nr_cpu_ids 4 and total_cpus 5 give "4", not
        // "4-4".
        if (nr_cpu_ids == total - 1)
            n += snprintf(&buf[n], len - n, "%d", nr_cpu_ids);
        else
            n += snprintf(&buf[n], len - n, "%d-%d", nr_cpu_ids, total - 1);
    }
    n += snprintf(&buf[n], len - n, "\n");
    return n;
}
static struct device_attribute dev_attr_offline =
    __DEVICE_ATTR_INIT(offline, 0444, print_cpus_offline, nullptr);

static struct device_attribute dev_attr_modalias =
    __DEVICE_ATTR_INIT(modalias, 0444, arch_print_cpu_modalias, nullptr);

// The mask files are picked from cpu_attrs by index, so a new entry in that table shows up only
// once it is also listed here.
static struct attribute *cpu_root_attrs[] = {
    &cpu_attrs[0].attr.attr,
    &cpu_attrs[1].attr.attr,
    &cpu_attrs[2].attr.attr,
    &dev_attr_kernel_max.attr,
    &dev_attr_offline.attr,
    &dev_attr_modalias.attr,
    nullptr,
};

static struct attribute_group cpu_root_attr_group = {
    .attrs = cpu_root_attrs,
};

static const struct attribute_group *cpu_root_attr_groups[] = {
    &cpu_root_attr_group,
    nullptr,
};

// ---- CPU devices -----------------------------------------------------------------------

// Set once topology_sysfs_init ran: a CPU device registered later while its
// CPU is online gets its topology files at once.
static bool topology_ready;
static int topology_add_dev(unsigned int cpu);

// CPU objects are static.
static void cpu_device_release(struct device *dev)
{
}

// Where a capture kernel finds this CPU's registers of a crash.
static ssize_t show_crash_notes(struct device *dev, struct device_attribute *attr, char *buf)
{
    if (!crash_notes)
        return -ENOMEM;
    // A physical address, because the capture kernel does not share this kernel's virtual
    // mappings.
    unsigned long long addr = per_cpu_ptr_to_phys(per_cpu_ptr(crash_notes, dev->id));
    return sprintf(buf, "%llx\n", addr);
}
static struct device_attribute dev_attr_crash_notes =
    __DEVICE_ATTR_INIT(crash_notes, 0400, show_crash_notes, nullptr);

static ssize_t show_crash_notes_size(struct device *dev, struct device_attribute *attr,
                                     char *buf)
{
    return sprintf(buf, "%zu\n", sizeof(note_buf_t));
}
static struct device_attribute dev_attr_crash_notes_size =
    __DEVICE_ATTR_INIT(crash_notes_size, 0400, show_crash_notes_size, nullptr);

// Present when the device is announced: tools that load a capture kernel
// read crash_notes on the add event.
static struct attribute *crash_note_cpu_attrs[] = {
    &dev_attr_crash_notes.attr,
    &dev_attr_crash_notes_size.attr,
    nullptr,
};
static const struct attribute_group crash_note_cpu_attr_group = {
    .attrs = crash_note_cpu_attrs,
};
// The online switch of a hot-pluggable CPU comes from the device core, so
// every CPU has the same groups.
static const struct attribute_group *common_cpu_attr_groups[] = {
    &crash_note_cpu_attr_group,
    nullptr,
};

// The caller sets cpu->hotpluggable beforehand; it lies outside the embedded device and survives
// the memset. Returns 0 or a negative errno, and after an error the CPU has no registered device.
int register_cpu(struct cpu *cpu, int num)
{
    int error;

    cpu->node_id = 0;
    // The same static object may be registered again after unregister_cpu, and the device core
    // expects a device without leftover state from its earlier life.
    memset(&cpu->dev, 0, sizeof(struct device));
    cpu->dev.id = (u32)num;
    cpu->dev.bus = &cpu_subsys;
    cpu->dev.release = cpu_device_release;
    cpu->dev.offline_disabled = !cpu->hotpluggable;
    // Start with the CPU's real state, so that the device core's online switch agrees with it.
    cpu->dev.offline = !cpu_online((unsigned int)num);
    // The processor's modalias on every event of CPU devices.
    cpu_subsys.uevent = arch_cpu_uevent;
    cpu->dev.groups = common_cpu_attr_groups;

    error = device_register(&cpu->dev);
    if (error) {
        // The device's own reference still holds its name.
        put_device(&cpu->dev);
        return error;
    }
    // Stored only after registration succeeded, and before the topology step, which finds the
    // device through get_cpu_device.
    per_cpu(cpu_sys_devices, num) = &cpu->dev;
    if (topology_ready && cpu_online((unsigned int)num)) {
        // A CPU that is already up sends no further CPU_UP_PREPARE, so the notifier would not
        // create these files.
        error = topology_add_dev((unsigned int)num);
        // A failed call leaves no device behind for the next one to clear.
        if (error)
            unregister_cpu(cpu);
    }
    return error;
}

void unregister_cpu(struct cpu *cpu)
{
    // Read the id before the device is torn down; it is needed afterwards to clear the table slot.
    unsigned int logical_cpu = cpu->dev.id;
    device_unregister(&cpu->dev);
    per_cpu(cpu_sys_devices, logical_cpu) = nullptr;
}

struct device *get_cpu_device(unsigned int cpu)
{
    // The range test comes first, as cpu_possible may only be asked about ids below nr_cpu_ids. A
    // possible CPU without a registered device yields null as well, so callers must check.
    if (cpu < (unsigned int)nr_cpu_ids && cpu_possible(cpu))
        return per_cpu(cpu_sys_devices, cpu);
    return nullptr;
}
EXPORT_SYMBOL_GPL(get_cpu_device);

bool cpu_is_hotpluggable(unsigned int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}
EXPORT_SYMBOL_GPL(cpu_is_hotpluggable);

// Has to run before the first register_cpu, whose devices are placed on this bus.
void __init cpu_dev_init(void)
{
    if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
        panic("Failed to register CPU subsystem");
}

// ---- Topology files -------------------------------------------------------------------

static ssize_t physical_package_id_show(struct device *dev, struct device_attribute *attr,
                                        char *buf)
{
    return sprintf(buf, "%d\n", topology_physical_package_id(dev->id));
}
static DEVICE_ATTR_RO(physical_package_id);

static ssize_t core_id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", topology_core_id(dev->id));
}
static DEVICE_ATTR_RO(core_id);

// Leaves room for the newline and the NUL.
static ssize_t show_cpumap(bool list, char *buf, const struct cpumask *mask)
{
    // For CPUs 0 and 4 the list form is "0,4", while the mask form is hexadecimal with bits 0 and
    // 4 set, ending in 11.
    int n = list ? cpulist_scnprintf(buf, PAGE_SIZE - 2, mask)
                 : cpumask_scnprintf(buf, PAGE_SIZE - 2, mask);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}

static ssize_t thread_siblings_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return show_cpumap(false, buf, topology_thread_cpumask(dev->id));
}
static DEVICE_ATTR_RO(thread_siblings);

static ssize_t thread_siblings_list_show(struct device *dev, struct device_attribute *attr,
                                         char *buf)
{
    return show_cpumap(true, buf, topology_thread_cpumask(dev->id));
}
static DEVICE_ATTR_RO(thread_siblings_list);

static ssize_t core_siblings_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return show_cpumap(false, buf, topology_core_cpumask(dev->id));
}
static DEVICE_ATTR_RO(core_siblings);

static ssize_t core_siblings_list_show(struct device *dev, struct device_attribute *attr,
                                       char *buf)
{
    return show_cpumap(true, buf, topology_core_cpumask(dev->id));
}
static DEVICE_ATTR_RO(core_siblings_list);

static struct attribute *topology_attrs[] = {
    &dev_attr_physical_package_id.attr,
    &dev_attr_core_id.attr,
    &dev_attr_thread_siblings.attr,
    &dev_attr_thread_siblings_list.attr,
    &dev_attr_core_siblings.attr,
    &dev_attr_core_siblings_list.attr,
    nullptr,
};

// The group's name makes sysfs put the files in a topology subdirectory of the CPU's device.
static struct attribute_group topology_attr_group = {
    .name = "topology",
    .attrs = topology_attrs,
};

static int topology_add_dev(unsigned int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    // A CPU without a device counts as success. Otherwise the notifier would refuse to bring it up
    // merely for lack of a place for its files.
    if (!dev)
        return 0;
    return sysfs_create_group(&dev->kobj, &topology_attr_group);
}

static void topology_remove_dev(unsigned int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    if (dev)
        sysfs_remove_group(&dev->kobj, &topology_attr_group);
}

// Creates the files before the CPU comes up and removes them once it is dead or its start was
// cancelled. The _FROZEN variants are the same steps during suspend and resume. Other actions
// leave rc at 0 and pass through.
static int topology_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    unsigned int cpu = hcpu_to_cpu(hcpu);
    int rc = 0;

    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN:
        rc = topology_add_dev(cpu);
        break;
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED_FROZEN:
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        topology_remove_dev(cpu);
        break;
    }
    // Translates an errno into a notifier result that stops the chain, so failing to create the
    // files aborts the CPU's start.
    return notifier_from_errno(rc);
}

static int __init topology_sysfs_init(void)
{
    unsigned int cpu;
    // Only online CPUs get files here; the others receive theirs from the callback when they are
    // brought up.
    for_each_online_cpu(cpu) {
        int rc = topology_add_dev(cpu);
        if (rc)
            return rc;
    }
    hotcpu_notifier(topology_cpu_callback, 0);
    topology_ready = true;
    return 0;
}
device_initcall(topology_sysfs_init);

} // extern "C"
