// Hibernation image creation per MiB of the image: freezing of the kernel
// threads, preallocation, the devices' freeze and thaw and the atomic copy,
// for the memory in use after start-up, divided by the MiB copied.
#include <tovra/kbench.h>
#include <tovra/hibernate.h>
#include <tovra/suspend.h>
#include <tovra/freezer.h>
#include <tovra/device.h>
#include <tovra/gfp.h>
#include <tovra/printk.h>

namespace {

// Instructions of one image creation, and the pages it copied; 0 on a failure.
u64 one_image(unsigned int *pages)
{
    u64 spent = 0;
    lock_system_sleep();
    if (freeze_processes() == 0) {
        lock_device_hotplug();
        if (create_basic_memory_bitmaps() == 0) {
            u64 t0 = kbench_rdtsc();
            int err = hibernation_snapshot(0);
            u64 t1 = kbench_rdtsc();
            if (!err && in_suspend) {
                spent = t1 - t0;
                *pages = nr_copy_pages;
                swsusp_free();
                in_suspend = 0;
                pm_restore_gfp_mask();
            }
            free_basic_memory_bitmaps();
        }
        unlock_device_hotplug();
        thaw_processes();
    }
    unlock_system_sleep();
    return spent;
}

} // namespace

KBENCH(hibernate_image_create_per_mib)
{
    static bool done;
    if (done)
        return;
    done = true;
    constexpr unsigned int rounds = 3;
    u64 sum = 0, pages = 0;
    // The first round warms the paths.
    for (unsigned int i = 0; i <= rounds; i++) {
        unsigned int n = 0;
        u64 t = one_image(&n);
        if (!t || !n) {
            pr_err("hibernate: no image was created\n");
            return;
        }
        if (i) {
            sum += t;
            pages += n;
        }
    }
    // Per MiB: 256 pages.
    kbench_report("hibernate_image_create_per_mib", sum * 256 / pages);
}
