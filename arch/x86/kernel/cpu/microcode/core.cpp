// The late microcode loader: the vendor's operations, a signature and an
// update per CPU, update files through the firmware loader ("reload"),
// images written to /dev/cpu/microcode, and the kept update applied again
// when a CPU comes back or the system resumes.
#include <x86/microcode.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <tovra/capability.h>
#include <tovra/cpu.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/miscdevice.h>
#include <tovra/mm.h>
#include <tovra/mutex.h>
#include <tovra/notifier.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/syscore_ops.h>
#include <tovra/sysfs.h>
#include <x86/perf_event.h>
#include <tovra/xen/xen.h>

#define MICROCODE_MINOR 184

extern "C" {

struct ucode_cpu_info ucode_cpu_info[MAX_UCODE_CPUS];
extern const struct file_operations microcode_fops;
extern const struct attribute_group mc_attr_group, cpu_root_microcode_group;
struct microcode_ops *microcode_ops;
struct platform_device *microcode_pdev;
// The driver's start, reloads and device writes; always taken with CPU
// hotplug held off, so that the online CPUs' entries stay put.
DEFINE_MUTEX(microcode_mutex);

struct cpu_info_ctx {
    struct cpu_signature *cpu_sig;
    int err;
};

static void collect_cpu_info_local(void *arg)
{
    struct cpu_info_ctx *ctx = (struct cpu_info_ctx *)arg;
    ctx->err = microcode_ops->collect_cpu_info(smp_processor_id(), ctx->cpu_sig);
}

static int collect_cpu_info_on_target(int cpu, struct cpu_signature *cpu_sig)
{
    struct cpu_info_ctx ctx = { cpu_sig, 0 };
    int ret = smp_call_function_single(cpu, collect_cpu_info_local, &ctx, 1);
    return ret ? ret : ctx.err;
}

struct apply_microcode_ctx {
    int err;
};

static void apply_microcode_local(void *arg)
{
    struct apply_microcode_ctx *ctx = (struct apply_microcode_ctx *)arg;
    ctx->err = microcode_ops->apply_microcode(smp_processor_id());
}

static int apply_microcode_on_target(int cpu)
{
    struct apply_microcode_ctx ctx = { 0 };
    int ret = smp_call_function_single(cpu, apply_microcode_local, &ctx, 1);
    return ret ? ret : ctx.err;
}

static int microcode_open(struct inode *inode, struct file *file)
{
    return capable(CAP_SYS_RAWIO) ? nonseekable_open(inode, file) : -EPERM;
}

static ssize_t microcode_write(struct file *file, user_ptr<const char> buf, size_t len,
                               loff_t *ppos)
{
    if ((len >> PAGE_SHIFT) > totalram_pages) {
        printk(KERN_ERR "microcode: too much data (max %ld pages)\n", totalram_pages);
        return -EINVAL;
    }
    ssize_t ret = -EINVAL;
    get_online_cpus();
    {
        mutex_guard g(&microcode_mutex);
        int cpu;
        bool failed = false;
        for_each_online_cpu(cpu) {
            struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
            if (!uci->valid)
                continue;
            enum ucode_state ustate = microcode_ops->request_microcode_user(cpu, buf, len);
            if (ustate == UCODE_ERROR) {
                failed = true;
                break;
            }
            if (ustate == UCODE_OK)
                apply_microcode_on_target(cpu);
        }
        if (!failed)
            ret = len;
        if (len)
            perf_check_microcode();
    }
    put_online_cpus();
    return ret;
}

const struct file_operations microcode_fops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = nullptr,
    .write = microcode_write,
    .aio_read = nullptr,
    .aio_write = nullptr,
    .iterate = nullptr,
    .poll = nullptr,
    .unlocked_ioctl = nullptr,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = microcode_open,
};

struct miscdevice microcode_dev = {
    .minor = MICROCODE_MINOR,
    .name = "microcode",
    .fops = &microcode_fops,
    .list = {},
    .parent = nullptr,
    .this_device = nullptr,
    .nodename = "cpu/microcode",
    .mode = 0,
};

static ssize_t reload_store(struct device *dev, struct device_attribute *attr, const char *buf,
                            size_t size)
{
    unsigned long val;
    if (ssize_t ret = _kstrtoul(buf, 0, &val); ret)
        return ret;
    if (val != 1)
        return size;
    ssize_t ret = 0;
    get_online_cpus();
    {
        mutex_guard g(&microcode_mutex);
        int cpu;
        for_each_online_cpu(cpu) {
            struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
            if (!uci->valid)
                continue;
            enum ucode_state ustate =
                microcode_ops->request_microcode_fw(cpu, &microcode_pdev->dev, true);
            if (ustate == UCODE_ERROR) {
                printk(KERN_WARNING "microcode: Error reloading microcode on CPU %d\n", cpu);
                if (!ret)
                    ret = -EINVAL;
            } else if (ustate == UCODE_OK) {
                apply_microcode_on_target(cpu);
            }
        }
        if (!ret)
            perf_check_microcode();
    }
    put_online_cpus();
    return ret ? ret : (ssize_t)size;
}

static ssize_t version_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "0x%x\n", ucode_cpu_info[dev->id].cpu_sig.rev);
}

static ssize_t pf_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "0x%x\n", ucode_cpu_info[dev->id].cpu_sig.pf);
}

static DEVICE_ATTR(reload, 0200, nullptr, reload_store);
static DEVICE_ATTR(version, 0400, version_show, nullptr);
static DEVICE_ATTR(processor_flags, 0400, pf_show, nullptr);

static struct attribute *mc_default_attrs[] = {
    &dev_attr_version.attr,
    &dev_attr_processor_flags.attr,
    nullptr,
};

const struct attribute_group mc_attr_group = {
    .name = "microcode",
    .is_visible = nullptr,
    .attrs = mc_default_attrs,
    .bin_attrs = nullptr,
};

static struct attribute *cpu_root_microcode_attrs[] = {
    &dev_attr_reload.attr,
    nullptr,
};

const struct attribute_group cpu_root_microcode_group = {
    .name = "microcode",
    .is_visible = nullptr,
    .attrs = cpu_root_microcode_attrs,
    .bin_attrs = nullptr,
};

static void microcode_fini_cpu(int cpu)
{
    microcode_ops->microcode_fini_cpu(cpu);
}

static enum ucode_state microcode_init_cpu(int cpu, bool refresh_fw)
{
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    if (uci->valid)
        return UCODE_OK;
    memset(uci, 0, sizeof(*uci));
    if (collect_cpu_info_on_target(cpu, &uci->cpu_sig))
        return UCODE_ERROR;
    uci->valid = 1;
    // No files while starting: the early loader served this CPU.
    if (system_state != SYSTEM_RUNNING)
        return UCODE_NFOUND;
    enum ucode_state ustate = microcode_ops->request_microcode_fw(cpu, &microcode_pdev->dev, refresh_fw);
    if (ustate == UCODE_OK) {
        printk(KERN_DEBUG "microcode: CPU%d updated upon init\n", cpu);
        apply_microcode_on_target(cpu);
    }
    return ustate;
}

static int mc_device_add(struct device *dev, struct subsys_interface *sif)
{
    int cpu = dev->id;
    if (!cpu_online(cpu))
        return 0;
    printk(KERN_DEBUG "microcode: CPU%d added\n", cpu);
    if (int err = sysfs_create_group(&dev->kobj, &mc_attr_group); err)
        return err;
    if (microcode_init_cpu(cpu, true) == UCODE_ERROR)
        return -EINVAL;
    return 0;
}

static int mc_device_remove(struct device *dev, struct subsys_interface *sif)
{
    int cpu = dev->id;
    if (!cpu_online(cpu))
        return 0;
    printk(KERN_DEBUG "microcode: CPU%d removed\n", cpu);
    microcode_fini_cpu(cpu);
    sysfs_remove_group(&dev->kobj, &mc_attr_group);
    return 0;
}

struct subsys_interface mc_cpu_interface = {
    .name = "microcode",
    .subsys = &cpu_subsys,
    .node = {},
    .add_dev = mc_device_add,
    .remove_dev = mc_device_remove,
};

static void mc_bp_resume(void)
{
    int cpu = smp_processor_id();
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    if (uci->valid && uci->mc)
        microcode_ops->apply_microcode(cpu);
}

struct syscore_ops mc_syscore_ops = {
    .node = {},
    .suspend = nullptr,
    .resume = mc_bp_resume,
    .shutdown = nullptr,
};

static int mc_cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned long)hcpu;
    struct device *dev = get_cpu_device(cpu);
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
        if (ucode_cpu_info[cpu].valid) {
            printk(KERN_DEBUG "microcode: CPU%d updated upon resume\n", cpu);
            apply_microcode_on_target(cpu);
        } else {
            microcode_init_cpu(cpu, false);
        }
        printk(KERN_DEBUG "microcode: CPU%d added\n", cpu);
        [[fallthrough]];
    case CPU_DOWN_FAILED:
        if (dev && sysfs_create_group(&dev->kobj, &mc_attr_group))
            printk(KERN_ERR "microcode: Failed to create group for CPU%d\n", cpu);
        break;
    case CPU_DOWN_PREPARE:
        // The kept update stays for the CPU's return.
        if (dev)
            sysfs_remove_group(&dev->kobj, &mc_attr_group);
        printk(KERN_DEBUG "microcode: CPU%d removed\n", cpu);
        break;
    }
    // A CPU that did not come back from a suspend.
    if (action == CPU_UP_CANCELED_FROZEN)
        microcode_fini_cpu(cpu);
    return NOTIFY_OK;
}

struct notifier_block mc_cpu_notifier = {
    .notifier_call = mc_cpu_callback,
    .next = nullptr,
    .priority = 0,
};

bool microcode_fw_name(const struct cpuinfo_x86 *c, char *name, size_t len)
{
    if (c->x86_vendor == X86_VENDOR_INTEL)
        snprintf(name, len, "intel-ucode/%02x-%02x-%02x", c->x86, c->x86_model, c->x86_mask);
    else if (c->x86_vendor == X86_VENDOR_AMD && c->x86 >= 0x15)
        snprintf(name, len, "amd-ucode/microcode_amd_fam%.2xh.bin", c->x86);
    else if (c->x86_vendor == X86_VENDOR_AMD)
        strlcpy(name, "amd-ucode/microcode_amd.bin", len);
    else
        return false;
    return true;
}

static int __init microcode_init(void)
{
    struct cpuinfo_x86 *c = &boot_cpu_data;
    // A paravirtualised domain's updates go to the hypervisor (only the
    // initial domain may send them).
    if (xen_pv_domain())
        microcode_ops = init_xen_microcode();
    else if (c->x86_vendor == X86_VENDOR_INTEL)
        microcode_ops = init_intel_microcode();
    else if (c->x86_vendor == X86_VENDOR_AMD)
        microcode_ops = init_amd_microcode();
    else
        printk(KERN_ERR "microcode: no support for this CPU vendor\n");
    if (!microcode_ops)
        return -ENODEV;

    microcode_pdev = platform_device_register_simple("microcode", -1, nullptr, 0);
    if (IS_ERR(microcode_pdev)) {
        int err = PTR_ERR(microcode_pdev);
        microcode_pdev = nullptr;
        microcode_ops = nullptr;
        return err;
    }
    int error;
    get_online_cpus();
    {
        mutex_guard g(&microcode_mutex);
        error = subsys_interface_register(&mc_cpu_interface);
        if (!error)
            perf_check_microcode();
    }
    put_online_cpus();
    if (error)
        goto out_pdev;

    error = sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group);
    if (error) {
        printk(KERN_ERR "microcode: Error creating microcode group!\n");
        goto out_driver;
    }
    error = misc_register(&microcode_dev);
    if (error) {
        printk(KERN_ERR "microcode: can't misc_register on minor=%d\n", MICROCODE_MINOR);
        goto out_group;
    }
    register_syscore_ops(&mc_syscore_ops);
    register_cpu_notifier(&mc_cpu_notifier);
    printk(KERN_INFO "microcode: Microcode Update Driver: v2.00\n");
    return 0;

out_group:
    sysfs_remove_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group);
out_driver:
    get_online_cpus();
    {
        mutex_guard g(&microcode_mutex);
        subsys_interface_unregister(&mc_cpu_interface);
    }
    put_online_cpus();
out_pdev:
    platform_device_unregister(microcode_pdev);
    microcode_pdev = nullptr;
    microcode_ops = nullptr;
    return error;
}
device_initcall(microcode_init);

// The driver is built in and never leaves; this undoes microcode_init.
void microcode_exit(void)
{
    misc_deregister(&microcode_dev);
    unregister_cpu_notifier(&mc_cpu_notifier);
    unregister_syscore_ops(&mc_syscore_ops);
    sysfs_remove_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group);
    get_online_cpus();
    {
        mutex_guard g(&microcode_mutex);
        subsys_interface_unregister(&mc_cpu_interface);
    }
    put_online_cpus();
    platform_device_unregister(microcode_pdev);
    microcode_pdev = nullptr;
    microcode_ops = nullptr;
    if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
        exit_amd_microcode();
    printk(KERN_INFO "microcode: Microcode Update Driver: v2.00 removed.\n");
}

}
