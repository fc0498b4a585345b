// /proc/acpi/wakeup: the wake-up devices, their sleep states and whether
// each may wake the system; writing a device's bus identity toggles it.
#include <acpi/acpi_bus.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/fs_file.h>
#include <tovra/init.h>
#include <tovra/pm_wakeup.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

extern "C" {

static int acpi_system_wakeup_device_seq_show(struct seq_file *seq, void *offset)
{
    seq_printf(seq, "Device\tS-state\t  Status   Sysfs node\n");
    mutex_guard g(&acpi_device_lock);
    struct acpi_device *dev;
    list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
        if (!dev->wakeup.flags.valid)
            continue;
        seq_printf(seq, "%s\t  S%d\t", dev->pnp.bus_id, (int)dev->wakeup.sleep_state);
        const char mark = dev->wakeup.flags.run_wake ? '*' : ' ';
        mutex_guard p(&dev->physical_node_lock);
        if (!dev->physical_node_count) {
            seq_printf(seq, "%c%-8s\n", mark, device_may_wakeup(&dev->dev) ? "enabled" : "disabled");
            continue;
        }
        struct acpi_device_physical_node *entry;
        list_for_each_entry(entry, &dev->physical_node_list, node) {
            struct device *ldev = get_device(entry->dev);
            if (!ldev)
                continue;
            if (&entry->node != dev->physical_node_list.next)
                seq_printf(seq, "\t\t");
            seq_printf(seq, "%c%-8s  %s:%s\n", mark,
                       (device_may_wakeup(&dev->dev) || device_may_wakeup(ldev)) ? "enabled" : "disabled",
                       ldev->bus ? ldev->bus->name : "no-bus", dev_name(ldev));
            put_device(ldev);
        }
    }
    return 0;
}

// Called with the object's physical-node lock held.
static void physical_device_enable_wakeup(struct acpi_device *adev)
{
    struct acpi_device_physical_node *entry;
    list_for_each_entry(entry, &adev->physical_node_list, node) {
        if (entry->dev && device_can_wakeup(entry->dev))
            device_set_wakeup_enable(entry->dev, !device_may_wakeup(entry->dev));
    }
}

static ssize_t acpi_system_write_wakeup_device(struct file *file, user_ptr<const char> buffer,
                                               size_t count, loff_t *ppos)
{
    char strbuf[5];
    if (count > 4)
        count = 4;
    if (copy_from_user(strbuf, buffer, count))
        return -EFAULT;
    strbuf[count] = '\0';
    // The first word is the bus identity.
    char str[5];
    const char *p = strbuf;
    while (*p && isspace(*p))
        p++;
    size_t n = 0;
    while (p[n] && !isspace(p[n]))
        n++;
    memcpy(str, p, n);
    str[n] = '\0';
    mutex_guard g(&acpi_device_lock);
    struct acpi_device *dev;
    list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
        if (!dev->wakeup.flags.valid || strncmp(dev->pnp.bus_id, str, 4))
            continue;
        if (device_can_wakeup(&dev->dev)) {
            device_set_wakeup_enable(&dev->dev, !device_may_wakeup(&dev->dev));
        } else {
            mutex_guard pg(&dev->physical_node_lock);
            physical_device_enable_wakeup(dev);
        }
        break;
    }
    return (ssize_t)count;
}

static int acpi_system_wakeup_device_open_fs(struct inode *inode, struct file *file)
{
    return single_open(file, acpi_system_wakeup_device_seq_show, nullptr);
}

static const struct file_operations acpi_system_wakeup_device_fops = {
    .owner = nullptr,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = acpi_system_write_wakeup_device,
    .open = acpi_system_wakeup_device_open_fs,
    .release = single_release,
};

int __init acpi_sleep_proc_init(void)
{
    if (!acpi_root_dir)
        return -ENODEV;
    proc_create("wakeup", 0644, acpi_root_dir, &acpi_system_wakeup_device_fops);
    return 0;
}

}  // extern "C"
