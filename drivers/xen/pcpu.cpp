// The initial domain's view of the machine's physical CPUs, which belong
// to the hypervisor: one device each under /sys/devices/system/xen_cpu,
// kept in step when the hypervisor reports a change, with an "online"
// file that asks it to take a CPU down or bring it up.
#include "pcpu_internal.h"
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/workqueue.h>
#include <tovra/xen/events.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xen.h>

extern "C" {
struct bus_type xen_pcpu_subsys = {
    .name = "xen_cpu",
    .dev_name = "xen_cpu",
};
LIST_HEAD(xen_pcpus);
// Guards xen_pcpus, every object's flags and subsys_ready.
DEFINE_MUTEX(xen_pcpu_lock);
}

namespace {

// Whether start-up registered the subsystem and keeps it: a change report
// that comes before, or after a start-up that failed and unregistered it,
// has no bus to put objects on.
bool subsys_ready;

bool online(u32 flags)
{
    return flags & XEN_PCPU_FLAGS_ONLINE;
}

int query(u32 cpu, struct xenpf_pcpuinfo *info)
{
    struct xen_platform_op op = {};
    op.cmd = XENPF_get_cpuinfo;
    op.u.pcpu_info.xen_cpuid = cpu;
    int ret = HYPERVISOR_dom0_op(&op);
    if (ret)
        return ret;
    *info = op.u.pcpu_info;
    return 0;
}

// The last CPU number worth querying after an answer naming max_present.
u32 bounded_max(u32 max_present)
{
    return min(max_present, XEN_PCPU_LIMIT - 1);
}

ssize_t online_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct pcpu *cpu = container_of(dev, struct pcpu, dev);
    return sprintf(buf, "%u\n", online(cpu->flags) ? 1u : 0u);
}

ssize_t online_store(struct device *dev, struct device_attribute *, const char *buf,
                     size_t count)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct pcpu *cpu = container_of(dev, struct pcpu, dev);
    unsigned long val;
    if (int ret = kstrtoul(buf, 0, &val); ret)
        return ret;
    struct xen_platform_op op = {};
    switch (val) {
    case 0:
        op.cmd = XENPF_cpu_offline;
        break;
    case 1:
        op.cmd = XENPF_cpu_online;
        break;
    default:
        return -EINVAL;
    }
    op.u.cpu_ol.cpuid = cpu->cpu_id;
    int ret = HYPERVISOR_dom0_op(&op);
    return ret < 0 ? ret : (ssize_t)count;
}
DEVICE_ATTR(online, 0644, online_show, online_store);

void pcpu_release(struct device *dev)
{
    kfree(container_of(dev, struct pcpu, dev));
}

struct pcpu *find_pcpu(u32 cpu_id)
{
    struct pcpu *cpu;
    list_for_each_entry(cpu, &xen_pcpus, list)
        if (cpu->cpu_id == cpu_id)
            return cpu;
    return nullptr;
}

// Under xen_pcpu_lock.
void unregister_and_remove_pcpu(struct pcpu *cpu)
{
    list_del(&cpu->list);
    if (cpu->cpu_id)
        device_remove_file(&cpu->dev, &dev_attr_online);
    device_unregister(&cpu->dev);
}

// Under xen_pcpu_lock.
int create_and_register_pcpu(const struct xenpf_pcpuinfo *info)
{
    auto *cpu = (struct pcpu *)kzalloc(sizeof(struct pcpu), GFP_KERNEL);
    if (!cpu)
        return -ENODEV;
    cpu->cpu_id = info->xen_cpuid;
    cpu->flags = info->flags & XEN_PCPU_FLAGS_ONLINE;
    list_add_tail(&cpu->list, &xen_pcpus);
    struct device *dev = &cpu->dev;
    dev->bus = &xen_pcpu_subsys;
    dev->id = cpu->cpu_id;
    dev->release = pcpu_release;
    if (device_register(dev)) {
        list_del(&cpu->list);
        put_device(dev);
        pr_warn("xen_cpu: Failed to register pcpu%u\n", info->xen_cpuid);
        return -ENODEV;
    }
    // CPU 0 stays online: it has no file to take it down.
    if (cpu->cpu_id && device_create_file(dev, &dev_attr_online)) {
        list_del(&cpu->list);
        device_unregister(dev);
        pr_warn("xen_cpu: Failed to register pcpu%u\n", info->xen_cpuid);
        return -ENODEV;
    }
    return 0;
}

// Under xen_pcpu_lock.
int sync_pcpu(u32 cpu_id, u32 *max_cpu)
{
    struct xenpf_pcpuinfo info;
    if (int ret = query(cpu_id, &info); ret)
        return ret;
    // The answer is for the CPU asked about, whatever it says.
    info.xen_cpuid = cpu_id;
    *max_cpu = bounded_max(info.max_present);
    struct pcpu *cpu = find_pcpu(cpu_id);
    if (info.flags & XEN_PCPU_FLAGS_INVALID) {
        if (cpu)
            unregister_and_remove_pcpu(cpu);
        return 0;
    }
    if (!cpu)
        return create_and_register_pcpu(&info);
    if (online(info.flags) && !online(cpu->flags)) {
        cpu->flags |= XEN_PCPU_FLAGS_ONLINE;
        kobject_uevent(&cpu->dev.kobj, KOBJ_ONLINE);
    } else if (!online(info.flags) && online(cpu->flags)) {
        cpu->flags &= ~XEN_PCPU_FLAGS_ONLINE;
        kobject_uevent(&cpu->dev.kobj, KOBJ_OFFLINE);
    }
    return 0;
}

int sync_pcpus_locked()
{
    int err = 0;
    u32 max_cpu = 0;
    for (u32 cpu = 0; !err && cpu <= max_cpu; cpu++)
        err = sync_pcpu(cpu, &max_cpu);
    if (err) {
        struct pcpu *cpu, *tmp;
        list_for_each_entry_safe(cpu, tmp, &xen_pcpus, list)
            unregister_and_remove_pcpu(cpu);
    }
    return err;
}

void xen_pcpu_work_fn(struct work_struct *)
{
    mutex_guard g(&xen_pcpu_lock);
    if (subsys_ready)
        (void)sync_pcpus_locked();
}
DECLARE_WORK(xen_pcpu_work, xen_pcpu_work_fn);

irqreturn_t xen_pcpu_interrupt(int, void *)
{
    schedule_work(&xen_pcpu_work);
    return IRQ_HANDLED;
}

int xen_pcpu_init()
{
    if (!xen_initial_domain())
        return -ENODEV;
    return xen_pcpu_start();
}

} // namespace

extern "C" int xen_pcpu_start(void)
{
    int irq = bind_virq_to_irqhandler(VIRQ_PCPU_STATE, 0, xen_pcpu_interrupt, 0, "xen-pcpu",
                                      nullptr);
    if (irq < 0) {
        pr_warn("xen_cpu: Failed to bind pcpu virq\n");
        return irq;
    }
    int ret = subsys_system_register(&xen_pcpu_subsys, nullptr);
    if (ret) {
        pr_warn("xen_cpu: Failed to register pcpu subsys\n");
        unbind_from_irqhandler((unsigned)irq, nullptr);
        return ret;
    }
    {
        mutex_guard g(&xen_pcpu_lock);
        ret = sync_pcpus_locked();
        subsys_ready = ret == 0;
    }
    if (ret) {
        pr_warn("xen_cpu: Failed to sync pcpu info\n");
        unbind_from_irqhandler((unsigned)irq, nullptr);
        bus_unregister(&xen_pcpu_subsys);
    }
    return ret;
}

extern "C" {

int xen_sync_pcpus(void)
{
    mutex_guard g(&xen_pcpu_lock);
    return sync_pcpus_locked();
}

int xen_pcpu_id(u32 acpi_id)
{
    u32 max_cpu = 0;
    for (u32 cpu = 0; cpu <= max_cpu; cpu++) {
        struct xenpf_pcpuinfo info;
        if (query(cpu, &info))
            continue;
        max_cpu = max(max_cpu, bounded_max(info.max_present));
        if (info.acpi_id == acpi_id)
            return (int)cpu;
    }
    return -ENODEV;
}
EXPORT_SYMBOL_GPL(xen_pcpu_id);

void xen_pcpu_hotplug_sync(void)
{
    schedule_work(&xen_pcpu_work);
}
EXPORT_SYMBOL_GPL(xen_pcpu_hotplug_sync);

} // extern "C"

arch_initcall(xen_pcpu_init);
