// Hibernation control: the sequence that writes an image and powers down,
// the resume from an image at boot, the platform hooks, the power-down
// modes, the boot options and the hibernation files of /sys/power.
#include <tovra/hibernate.h>
#include <tovra/suspend.h>
#include <tovra/pm.h>
#include <tovra/pm_wakeup.h>
#include <tovra/freezer.h>
#include <tovra/console.h>
#include <tovra/cpu.h>
#include <tovra/syscore_ops.h>
#include <tovra/syscalls.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/device.h>
#include <tovra/reboot.h>
#include <tovra/fs_file.h>
#include <tovra/root_dev.h>
#include <tovra/kdev_t.h>
#include <tovra/genhd.h>
#include <tovra/async.h>
#include <tovra/delay.h>
#include <tovra/timer.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/kstrtox.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <tovra/watchdog.h>
#include <x86/irqflags.h>

extern "C" {

int hibernation_mode = HIBERNATION_SHUTDOWN;
dev_t swsusp_resume_device;
u64 swsusp_resume_block;
char resume_file[256];
int noresume, nocompress, resume_wait, resume_delay;
unsigned long image_size, reserved_size = 1024 * 1024;
// Not saved: the restored kernel sees the value of the kernel that restores it.
__nosavedata int in_suspend;
bool freezer_test_done;
atomic_t snapshot_device_available = ATOMIC_INIT(1);
bool entering_platform_hibernation;
static const struct platform_hibernation_ops *hibernation_ops;

bool system_entering_hibernation(void)
{
    return entering_platform_hibernation;
}
EXPORT_SYMBOL(system_entering_hibernation);

// Two fifths of the RAM in bytes. With more than 10 GiB of RAM the bytes do
// not fit an unsigned long: the largest size, not what is left of the
// product modulo 2^32 (0 at 10 GiB).
unsigned long hib_default_image_size(unsigned long ram_pages)
{
    u64 bytes = (u64)((ram_pages * 2) / 5) * PAGE_SIZE;
    return bytes > ULONG_MAX ? ULONG_MAX : (unsigned long)bytes;
}

const struct platform_hibernation_ops *hibernation_platform_ops(void)
{
    return hibernation_ops;
}

void hibernation_set_ops(const struct platform_hibernation_ops *ops)
{
    if (ops && !(ops->begin && ops->end && ops->pre_snapshot && ops->prepare && ops->finish &&
                 ops->enter && ops->pre_restore && ops->restore_cleanup && ops->leave)) {
        WARN_ON(1);
        return;
    }
    lock_system_sleep();
    hibernation_ops = ops;
    if (ops)
        hibernation_mode = HIBERNATION_PLATFORM;
    else if (hibernation_mode == HIBERNATION_PLATFORM)
        hibernation_mode = HIBERNATION_SHUTDOWN;
    unlock_system_sleep();
}
EXPORT_SYMBOL_GPL(hibernation_set_ops);

void swsusp_show_speed(s64 start_ns, s64 stop_ns, unsigned int nr_pages, const char *msg)
{
    s64 centisecs = (stop_ns - start_ns) / 10000000;
    if (centisecs < 1)
        centisecs = 1;
    unsigned int k = nr_pages * (PAGE_SIZE / 1024);
    unsigned int kps = (unsigned int)((u64)k * 100 / (u64)centisecs);
    pr_info("PM: %s %u kbytes in %u.%02u seconds (%u.%02u MB/s)\n", msg, k,
            (unsigned int)(centisecs / 100), (unsigned int)(centisecs % 100), kps / 1000,
            (kps % 1000) / 10);
}

} // extern "C"

namespace {

bool platform_mode_ok(int platform_mode)
{
    return platform_mode && hibernation_ops;
}

} // namespace

extern "C" {

static int hibernation_test(int level)
{
    if (pm_test_level != level)
        return 0;
    pr_info("hibernation debug: Waiting for 5 seconds.\n");
    // At the "core" level interrupts are off: no sleeping.
    for (int i = 0; i < 5000; i++)
        mdelay(1);
    return 1;
}

} // extern "C"

namespace {

int platform_begin(int p) { return platform_mode_ok(p) ? hibernation_ops->begin() : 0; }
void platform_end(int p) { if (platform_mode_ok(p)) hibernation_ops->end(); }
int platform_pre_snapshot(int p) { return platform_mode_ok(p) ? hibernation_ops->pre_snapshot() : 0; }
void platform_leave(int p) { if (platform_mode_ok(p)) hibernation_ops->leave(); }
void platform_finish(int p) { if (platform_mode_ok(p)) hibernation_ops->finish(); }
int platform_pre_restore(int p) { return platform_mode_ok(p) ? hibernation_ops->pre_restore() : 0; }
void platform_restore_cleanup(int p) { if (platform_mode_ok(p)) hibernation_ops->restore_cleanup(); }
void platform_recover(int p)
{
    if (platform_mode_ok(p) && hibernation_ops->recover)
        hibernation_ops->recover();
}

int create_image(int platform_mode)
{
    int error = dpm_suspend_end(PMSG_FREEZE);
    if (error) {
        pr_err("PM: Some devices failed to power down, aborting hibernation\n");
        return error;
    }
    error = platform_pre_snapshot(platform_mode);
    if (error || hibernation_test(TEST_PLATFORM))
        goto platform_finish;
    error = disable_nonboot_cpus();
    if (error || hibernation_test(TEST_CPUS))
        goto enable_cpus;
    local_irq_disable();
    system_state = SYSTEM_SUSPEND;
    error = syscore_suspend();
    if (error) {
        pr_err("PM: Some system devices failed to power down, aborting hibernation\n");
        goto enable_irqs;
    }
    if (hibernation_test(TEST_CORE) || pm_wakeup_pending())
        goto power_up;
    in_suspend = 1;
    save_processor_state();
    error = swsusp_arch_suspend();
    if (error)
        pr_err("PM: Error %d creating hibernation image\n", error);
    // In the restored kernel this is the second return from the call above.
    restore_processor_state();
    // The platform's leave belongs to the restored kernel: the saving one
    // goes on to write the image with the platform still prepared.
    if (!in_suspend) {
        events_check_enabled = false;
        platform_leave(platform_mode);
    }
power_up:
    syscore_resume();
enable_irqs:
    system_state = SYSTEM_RUNNING;
    local_irq_enable();
enable_cpus:
    enable_nonboot_cpus();
platform_finish:
    platform_finish(platform_mode);
    dpm_resume_start(in_suspend ? (error ? PMSG_RECOVER : PMSG_THAW) : PMSG_RESTORE);
    return error;
}

int resume_target_kernel(int platform_mode)
{
    int error = dpm_suspend_end(PMSG_QUIESCE);
    if (error) {
        pr_err("PM: Some devices failed to power down, aborting resume\n");
        return error;
    }
    error = platform_pre_restore(platform_mode);
    if (error)
        goto cleanup;
    error = disable_nonboot_cpus();
    if (error)
        goto enable_cpus;
    local_irq_disable();
    system_state = SYSTEM_SUSPEND;
    error = syscore_suspend();
    if (error)
        goto enable_irqs;
    save_processor_state();
    error = restore_highmem();
    if (!error) {
        // The image's own copy of this flag is overwritten by ours.
        in_suspend = 0;
        error = swsusp_arch_resume();
        // Only without a safe page is this reached.
        BUG_ON(!error);
        restore_highmem();
    }
    swsusp_free();
    restore_processor_state();
    touch_softlockup_watchdog();
    syscore_resume();
enable_irqs:
    system_state = SYSTEM_RUNNING;
    local_irq_enable();
enable_cpus:
    enable_nonboot_cpus();
cleanup:
    platform_restore_cleanup(platform_mode);
    dpm_resume_start(PMSG_RECOVER);
    return error;
}

// Ends in power-off, restart or suspend to RAM; returns only from the last.
void power_down()
{
    if (hibernation_mode == HIBERNATION_SUSPEND) {
        int error = suspend_devices_and_enter(PM_SUSPEND_MEM);
        if (!error) {
            if (swsusp_unmark())
                pr_err("PM: Swap will be unusable! Try swapon -a.\n");
            return;
        }
        hibernation_mode = hibernation_ops ? HIBERNATION_PLATFORM : HIBERNATION_SHUTDOWN;
    }
    switch (hibernation_mode) {
    case HIBERNATION_REBOOT:
        kernel_restart(nullptr);
        break;
    case HIBERNATION_PLATFORM:
        hibernation_platform_enter();
        kernel_power_off();
        break;
    default:
        kernel_power_off();
        break;
    }
    kernel_halt();
    pr_crit("PM: Please power down manually\n");
    for (;;)
        cpu_relax();
}

bool take_snapshot_permission()
{
    return atomic_add_unless(&snapshot_device_available, -1, 0);
}

} // namespace

extern "C" {

int hibernation_snapshot(int platform_mode)
{
    pm_message_t msg;
    int error = platform_begin(platform_mode);
    if (error)
        goto close;
    error = hibernate_preallocate_memory();
    if (error)
        goto close;
    error = freeze_kernel_threads();
    if (error)
        goto cleanup;
    if (hibernation_test(TEST_FREEZER)) {
        freezer_test_done = true;
        goto thaw;
    }
    error = dpm_prepare(PMSG_FREEZE);
    if (error) {
        dpm_complete(PMSG_RECOVER);
        goto thaw;
    }
    suspend_console();
    pm_restrict_gfp_mask();
    error = dpm_suspend(PMSG_FREEZE);
    if (error || hibernation_test(TEST_DEVICES))
        platform_recover(platform_mode);
    else
        error = create_image(platform_mode);
    // In the saving kernel without error the image pages stay for writing.
    if (error || !in_suspend)
        swsusp_free();
    msg = in_suspend ? (error ? PMSG_RECOVER : PMSG_THAW) : PMSG_RESTORE;
    dpm_resume(msg);
    if (error || !in_suspend)
        pm_restore_gfp_mask();
    resume_console();
    dpm_complete(msg);
close:
    platform_end(platform_mode);
    return error;
thaw:
    thaw_kernel_threads();
cleanup:
    swsusp_free();
    goto close;
}

int hibernation_restore(int platform_mode)
{
    pm_prepare_console();
    suspend_console();
    pm_restrict_gfp_mask();
    int error = dpm_suspend_start(PMSG_QUIESCE);
    if (!error)
        error = resume_target_kernel(platform_mode);
    // Also after a refused suspend phase: the devices prepared or
    // suspended before the refusal come back.
    dpm_resume_end(PMSG_RECOVER);
    pm_restore_gfp_mask();
    resume_console();
    pm_restore_console();
    return error;
}

int hibernation_platform_enter(void)
{
    if (!hibernation_ops)
        return -ENOSYS;
    int error = hibernation_ops->begin();
    if (error)
        goto close;
    entering_platform_hibernation = true;
    suspend_console();
    error = dpm_suspend_start(PMSG_HIBERNATE);
    if (error) {
        if (hibernation_ops->recover)
            hibernation_ops->recover();
        goto resume_devices;
    }
    error = dpm_suspend_end(PMSG_HIBERNATE);
    if (error)
        goto resume_devices;
    error = hibernation_ops->prepare();
    if (error)
        goto platform_finish;
    error = disable_nonboot_cpus();
    if (error)
        goto enable_cpus;
    local_irq_disable();
    system_state = SYSTEM_SUSPEND;
    syscore_suspend();
    if (pm_wakeup_pending()) {
        error = -EAGAIN;
        goto power_up;
    }
    hibernation_ops->enter();
    for (;;)
        cpu_relax();
power_up:
    syscore_resume();
    system_state = SYSTEM_RUNNING;
    local_irq_enable();
enable_cpus:
    enable_nonboot_cpus();
platform_finish:
    hibernation_ops->finish();
    dpm_resume_start(PMSG_RESTORE);
resume_devices:
    entering_platform_hibernation = false;
    dpm_resume_end(PMSG_RESTORE);
    resume_console();
close:
    hibernation_ops->end();
    return error;
}

int hibernate(void)
{
    int error;
    lock_system_sleep();
    if (!take_snapshot_permission()) {
        error = -EBUSY;
        goto unlock;
    }
    pm_prepare_console();
    error = pm_notifier_call_chain(PM_HIBERNATION_PREPARE);
    if (error)
        goto exit;
    pr_info("PM: Syncing filesystems ... ");
    sys_sync();
    pr_cont("done.\n");
    error = freeze_processes();
    if (error)
        goto exit;
    lock_device_hotplug();
    error = create_basic_memory_bitmaps();
    if (error)
        goto thaw;
    error = hibernation_snapshot(hibernation_mode == HIBERNATION_PLATFORM);
    if (error || freezer_test_done)
        goto free_bitmaps;
    if (in_suspend) {
        unsigned int flags = 0;
        if (hibernation_mode == HIBERNATION_PLATFORM)
            flags |= SWSUSP_FLAG_PLATFORM;
        flags |= nocompress ? SWSUSP_FLAG_NOCOMPRESS : SWSUSP_FLAG_CRC32;
        pr_debug("PM: writing image.\n");
        error = swsusp_write(flags);
        swsusp_free();
        if (!error)
            power_down();
        in_suspend = 0;
        pm_restore_gfp_mask();
    } else {
        pr_debug("PM: Image restored successfully.\n");
    }
free_bitmaps:
    free_basic_memory_bitmaps();
thaw:
    unlock_device_hotplug();
    thaw_processes();
    freezer_test_done = false;
exit:
    pm_notifier_call_chain(PM_POST_HIBERNATION);
    pm_restore_console();
    atomic_inc(&snapshot_device_available);
unlock:
    unlock_system_sleep();
    return error;
}

int software_resume(void)
{
    int error;
    unsigned int flags;
    if (noresume)
        return 0;
    mutex_lock_nested(&pm_mutex, SINGLE_DEPTH_NESTING);
    if (swsusp_resume_device)
        goto check;
    if (!resume_file[0]) {
        error = -ENOENT;
        goto unlock;
    }
    pr_debug("PM: Checking hibernation image partition %s\n", resume_file);
    if (resume_delay) {
        pr_info("Waiting %dsec before reading resume device...\n", resume_delay);
        msleep((unsigned int)resume_delay * 1000);
    }
    swsusp_resume_device = name_to_dev_t(resume_file);
    if (isdigit((unsigned char)resume_file[0]) && resume_wait) {
        int partno;
        struct gendisk *disk;
        while (!(disk = get_gendisk(swsusp_resume_device, &partno)))
            msleep(10);
        // Only its existence was asked for: the references the lookup
        // took on the disk and its driver go back.
        struct module *owner = disk->fops->owner;
        put_disk(disk);
        module_put(owner);
    }
    if (!swsusp_resume_device) {
        wait_for_device_probe();
        if (resume_wait) {
            while ((swsusp_resume_device = name_to_dev_t(resume_file)) == 0)
                msleep(10);
            async_synchronize_full();
        }
        swsusp_resume_device = name_to_dev_t(resume_file);
        if (!swsusp_resume_device) {
            error = -ENODEV;
            goto unlock;
        }
    }
check:
    pr_debug("PM: Hibernation image partition %d:%d present\n", MAJOR(swsusp_resume_device),
             MINOR(swsusp_resume_device));
    pr_debug("PM: Looking for hibernation image.\n");
    error = swsusp_check();
    if (error)
        goto unlock;
    if (!take_snapshot_permission()) {
        swsusp_close(FMODE_READ);
        error = -EBUSY;
        goto unlock;
    }
    pm_prepare_console();
    error = pm_notifier_call_chain(PM_RESTORE_PREPARE);
    if (error) {
        swsusp_close(FMODE_READ);
        goto finish;
    }
    pr_debug("PM: Preparing processes for restore.\n");
    error = freeze_processes();
    if (error) {
        swsusp_close(FMODE_READ);
        goto finish;
    }
    pr_debug("PM: Loading hibernation image.\n");
    lock_device_hotplug();
    error = create_basic_memory_bitmaps();
    if (error) {
        swsusp_close(FMODE_READ);
        goto thaw;
    }
    error = swsusp_read(&flags);
    swsusp_close(FMODE_READ);
    if (!error)
        hibernation_restore(flags & SWSUSP_FLAG_PLATFORM);
    pr_err("PM: Failed to load hibernation image, recovering.\n");
    swsusp_free();
    free_basic_memory_bitmaps();
thaw:
    unlock_device_hotplug();
    thaw_processes();
finish:
    pm_notifier_call_chain(PM_POST_RESTORE);
    pm_restore_console();
    atomic_inc(&snapshot_device_available);
unlock:
    mutex_unlock(&pm_mutex);
    pr_debug("PM: Hibernation image not present or could not be loaded.\n");
    return error;
}

} // extern "C"

namespace {

int software_resume_initcall(void)
{
    software_resume();
    return 0;
}

const char *const hibernation_modes[] = {
    [HIBERNATION_INVALID] = nullptr,
    [HIBERNATION_PLATFORM] = "platform",
    [HIBERNATION_SHUTDOWN] = "shutdown",
    [HIBERNATION_REBOOT] = "reboot",
    [HIBERNATION_SUSPEND] = "suspend",
};
static_assert(sizeof(hibernation_modes) / sizeof(hibernation_modes[0]) == __HIBERNATION_AFTER_LAST);

bool mode_available(int i)
{
    return i != HIBERNATION_PLATFORM || hibernation_ops;
}

ssize_t disk_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    char *s = buf;
    for (int i = HIBERNATION_PLATFORM; i < __HIBERNATION_AFTER_LAST; i++) {
        if (!mode_available(i))
            continue;
        if (i == hibernation_mode)
            s += sprintf(s, "[%s] ", hibernation_modes[i]);
        else
            s += sprintf(s, "%s ", hibernation_modes[i]);
    }
    s += sprintf(s, "\n");
    return s - buf;
}

ssize_t disk_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    int mode = HIBERNATION_INVALID;
    lock_system_sleep();
    for (int i = HIBERNATION_PLATFORM; i < __HIBERNATION_AFTER_LAST; i++)
        if (sysfs_streq(buf, hibernation_modes[i]) && mode_available(i)) {
            mode = i;
            break;
        }
    if (mode != HIBERNATION_INVALID) {
        hibernation_mode = mode;
        pr_debug("PM: Hibernation mode set to '%s'\n", hibernation_modes[mode]);
    }
    unlock_system_sleep();
    return mode != HIBERNATION_INVALID ? (ssize_t)n : -EINVAL;
}

ssize_t resume_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d:%d\n", MAJOR(swsusp_resume_device), MINOR(swsusp_resume_device));
}

ssize_t resume_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    unsigned int maj, min;
    if (sscanf(buf, "%u:%u", &maj, &min) != 2)
        return -EINVAL;
    dev_t res = MKDEV(maj, min);
    if (maj != MAJOR(res) || min != MINOR(res))
        return -EINVAL;
    lock_system_sleep();
    swsusp_resume_device = res;
    unlock_system_sleep();
    pr_info("PM: Starting manual resume from disk\n");
    noresume = 0;
    software_resume();
    return (ssize_t)n;
}

ssize_t size_show(unsigned long v, char *buf)
{
    return sprintf(buf, "%lu\n", v);
}

ssize_t size_store(unsigned long *v, const char *buf, size_t n)
{
    unsigned long val;
    if (sscanf(buf, "%lu", &val) != 1)
        return -EINVAL;
    *v = val;
    return (ssize_t)n;
}

ssize_t image_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return size_show(image_size, buf);
}
ssize_t image_size_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    return size_store(&image_size, buf, n);
}
ssize_t reserved_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return size_show(reserved_size, buf);
}
ssize_t reserved_size_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
    return size_store(&reserved_size, buf, n);
}

struct kobj_attribute disk_attr = __ATTR_RW(disk);
struct kobj_attribute resume_attr = __ATTR_RW(resume);
struct kobj_attribute image_size_attr = __ATTR_RW(image_size);
struct kobj_attribute reserved_size_attr = __ATTR_RW(reserved_size);

struct attribute *g[] = {
    &disk_attr.attr,
    &resume_attr.attr,
    &image_size_attr.attr,
    &reserved_size_attr.attr,
    nullptr,
};

const struct attribute_group attr_group = { .name = nullptr, .is_visible = nullptr, .attrs = g };

// After the "power" directory exists (core level).
int pm_disk_init(void)
{
    image_size = hib_default_image_size(totalram_pages);
    return power_kobj ? sysfs_create_group(power_kobj, &attr_group) : -ENODEV;
}
postcore_initcall(pm_disk_init);
late_initcall_sync(software_resume_initcall);

int resume_setup(char *str)
{
    if (noresume)
        return 1;
    strncpy(resume_file, str, 255);
    resume_file[255] = '\0';
    return 1;
}

int resume_offset_setup(char *str)
{
    unsigned long long offset;
    if (noresume)
        return 1;
    if (sscanf(str, "%llu", &offset) == 1)
        swsusp_resume_block = offset;
    return 1;
}

int hibernate_setup(char *str)
{
    if (!strncmp(str, "noresume", 8))
        noresume = 1;
    else if (!strncmp(str, "nocompress", 10))
        nocompress = 1;
    return 1;
}

int noresume_setup(char *)
{
    noresume = 1;
    return 1;
}

int resumewait_setup(char *)
{
    resume_wait = 1;
    return 1;
}

int resumedelay_setup(char *str)
{
    resume_delay = (int)simple_strtoul(str, nullptr, 0);
    return 1;
}

__setup("noresume", noresume_setup);
__setup("resume_offset=", resume_offset_setup);
__setup("resume=", resume_setup);
__setup("hibernate=", hibernate_setup);
__setup("resumewait", resumewait_setup);
__setup("resumedelay=", resumedelay_setup);

} // namespace
