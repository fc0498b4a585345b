// /dev/snapshot: hibernation driven from user space. Opened read-only it
// freezes the system, creates the image and hands out its stream; opened
// write-only it takes a stream back and restores it. It shares the one
// snapshot permission with the kernel's own hibernation.
#include <tovra/hibernate.h>
#include <tovra/suspend.h>
#include <tovra/freezer.h>
#include <tovra/miscdevice.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/device.h>
#include <tovra/swap.h>
#include <tovra/gfp.h>
#include <tovra/capability.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/kdev_t.h>
#include <tovra/string.h>
#include <tovra/module.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <uapi/tovra/fcntl.h>
#include "power_internal.h"

namespace {

// Turns one open descriptor into a hibernation session driven by ioctls. Open claims the session,
// resets the one static state object and runs the prepare notifiers for its direction. The ioctls
// then advance that state through its frozen and ready flags, while read and write both move
// stream bytes through the same transfer helper. A saving session runs freeze, create image, read,
// free, unfreeze; a restoring one writes the whole image, freezes, then restores. Release undoes
// whatever the flags say is still outstanding, so a caller that exits halfway leaves nothing
// frozen.
constexpr int MAX_SWAPFILES_CHECK = 29;

// Guarded by pm_mutex; one user at a time through the snapshot permission.
struct snapshot_data {
    struct snapshot_handle handle;
    // Swap area index for page allocation, or negative when none is chosen.
    int swap;
    int mode;
    bool frozen;
    // An image exists and can be read. Only a successful create sets it; while it is set,
    // unfreezing does nothing and a second create is refused.
    bool ready;
    bool platform_support;
    // Set when a write-only open made the memory bitmaps itself, so that release frees them even
    // if the session never froze.
    bool free_bitmaps;
} snapshot_state;

int snapshot_open(struct inode *, struct file *filp)
{
    lock_system_sleep();
    int error = 0;
    struct snapshot_data *data = &snapshot_state;
    // Takes the permission from 1 to 0. At 0 nothing is subtracted and the caller gets -EBUSY, so
    // the shared state below is never reset under a running session.
    if (!atomic_add_unless(&snapshot_device_available, -1, 0)) {
        error = -EBUSY;
        goto unlock;
    }
    // A session has one direction, so read-write is refused and the permission just taken is
    // handed back.
    if ((filp->f_flags & O_ACCMODE) == O_RDWR) {
        atomic_inc(&snapshot_device_available);
        error = -ENOSYS;
        goto unlock;
    }
    nonseekable_open(nullptr, filp);
    // The object is static and still holds the previous session's flags and handle.
    memset(data, 0, sizeof(*data));
    filp->private_data = data;
    if ((filp->f_flags & O_ACCMODE) == O_RDONLY) {
        data->swap = swsusp_resume_device ? swap_type_of(swsusp_resume_device, 0, nullptr) : -1;
        data->mode = O_RDONLY;
        error = pm_notifier_call_chain(PM_HIBERNATION_PREPARE);
        if (error)
            pm_notifier_call_chain(PM_POST_HIBERNATION);
    } else {
        wait_for_device_probe();
        data->swap = -1;
        data->mode = O_WRONLY;
        error = pm_notifier_call_chain(PM_RESTORE_PREPARE);
        if (!error) {
            error = create_basic_memory_bitmaps();
            data->free_bitmaps = !error;
        } else {
            pm_notifier_call_chain(PM_POST_RESTORE);
        }
    }
    // A failed open gets no release call, so the permission must be returned here.
    if (error)
        atomic_inc(&snapshot_device_available);
unlock:
    unlock_system_sleep();
    return error;
}

// Undoes the session in any state. The permission is given back last, once the image, swap pages,
// bitmaps and frozen tasks are dealt with, so the next opener starts from a clean slate.
int snapshot_release(struct inode *, struct file *filp)
{
    lock_system_sleep();
    swsusp_free();
    auto *data = (struct snapshot_data *)filp->private_data;
    free_all_swap_pages(data->swap);
    if (data->frozen) {
        pm_restore_gfp_mask();
        free_basic_memory_bitmaps();
        thaw_processes();
    } else if (data->free_bitmaps) {
        // Never frozen, so only the bitmaps made by open remain. Being the else branch, it keeps
        // them from being freed twice.
        free_basic_memory_bitmaps();
    }
    pm_notifier_call_chain(data->mode == O_RDONLY ? PM_POST_HIBERNATION : PM_POST_RESTORE);
    atomic_inc(&snapshot_device_available);
    unlock_system_sleep();
    return 0;
}

// One step of the image stream: at a page boundary take the next page from
// the snapshot, then move at most what is left of that page.
template <typename Copy>
ssize_t snapshot_xfer(struct snapshot_data *data, size_t count, loff_t *offp,
                      int (*next)(struct snapshot_handle *), Copy copy)
{
    // Offset within the current page. With 4096-byte pages, position 4196 gives 100, leaving 3996
    // bytes; a request for 5000 moves 3996, and the next call starts on a boundary and fetches a
    // new page.
    loff_t pg_offp = *offp & ~PAGE_MASK;
    ssize_t res;
    if (!pg_offp) {
        res = next(&data->handle);
        // Zero ends the stream and a negative value is an error; both go straight to the caller.
        if (res <= 0)
            return res;
    } else {
        res = PAGE_SIZE - pg_offp;
    }
    size_t n = count < (size_t)res ? count : (size_t)res;
    if (copy((char *)data->handle.buffer + pg_offp, n))
        return -EFAULT;
    *offp += n;
    return (ssize_t)n;
}

ssize_t snapshot_read(struct file *filp, user_ptr<char> buf, size_t count, loff_t *offp)
{
    auto *data = (struct snapshot_data *)filp->private_data;
    lock_system_sleep();
    ssize_t res = -ENODATA;
    // Without a created image the read fails with -ENODATA rather than reporting end of file.
    if (data->ready)
        res = snapshot_xfer(data, count, offp, snapshot_read_next,
                            [&](char *page, size_t n) { return copy_to_user(buf, page, n); });
    unlock_system_sleep();
    return res;
}

ssize_t snapshot_write(struct file *filp, user_ptr<const char> buf, size_t count, loff_t *offp)
{
    auto *data = (struct snapshot_data *)filp->private_data;
    lock_system_sleep();
    ssize_t res = -EPERM;
    if (data->mode == O_WRONLY)
        res = snapshot_xfer(data, count, offp, snapshot_write_next,
                            [&](char *page, size_t n) { return copy_from_user(page, buf, n); });
    unlock_system_sleep();
    return res;
}

template <typename T>
int put_value(unsigned long arg, T v)
{
    return copy_to_user(user_ptr<void>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

long snapshot_ioctl_locked(struct snapshot_data *data, struct file *filp, unsigned int cmd,
                           unsigned long arg)
{
    int error = 0;
    switch (cmd) {
    case SNAPSHOT_FREEZE:
        // Freezing twice succeeds without doing anything.
        if (data->frozen)
            break;
        pr_info("Syncing filesystems ... ");
        sys_sync();
        pr_cont("done.\n");
        error = freeze_processes();
        if (error)
            break;
        error = create_basic_memory_bitmaps();
        // Without the bitmaps the session cannot go on, so the tasks are released and frozen stays
        // false.
        if (error)
            thaw_processes();
        else
            data->frozen = true;
        break;
    case SNAPSHOT_UNFREEZE:
        // With an image present this returns 0 but leaves everything frozen; the image has to be
        // freed first.
        if (!data->frozen || data->ready)
            break;
        pm_restore_gfp_mask();
        free_basic_memory_bitmaps();
        data->free_bitmaps = false;
        thaw_processes();
        data->frozen = false;
        break;
    case SNAPSHOT_CREATE_IMAGE:
        if (data->mode != O_RDONLY || !data->frozen || data->ready) {
            error = -EPERM;
            break;
        }
        pm_restore_gfp_mask();
        error = hibernation_snapshot(data->platform_support);
        if (!error) {
            error = put_value<int>(arg, in_suspend);
            // The image becomes readable only if the caller also received in_suspend, and not
            // after a freezer test run, whose flag is then cleared for the next attempt.
            data->ready = !freezer_test_done && !error;
            freezer_test_done = false;
        }
        break;
    case SNAPSHOT_ATOMIC_RESTORE:
        // Completes the last written page before the checks below judge whether the image is
        // loaded. For an image of 3 pages of 4096 bytes the file position must be exactly 12288.
        snapshot_write_finalize(&data->handle);
        // Every byte of the last page too, not just its buffer handed out.
        if (data->mode != O_WRONLY || !data->frozen || !snapshot_image_loaded(&data->handle) ||
            filp->f_pos != (loff_t)snapshot_get_image_size() * PAGE_SIZE) {
            error = -EPERM;
            break;
        }
        error = hibernation_restore(data->platform_support);
        break;
    case SNAPSHOT_FREE:
        swsusp_free();
        memset(&data->handle, 0, sizeof(struct snapshot_handle));
        // Clearing this lets the session unfreeze or create another image.
        data->ready = false;
        // A created image leaves the kernel threads frozen.
        thaw_kernel_threads();
        break;
    case SNAPSHOT_PREF_IMAGE_SIZE:
        image_size = arg;
        break;
    case SNAPSHOT_GET_IMAGE_SIZE:
        if (!data->ready) {
            error = -ENODATA;
            break;
        }
        // The cast comes before the shift so that a large page count cannot overflow a 32-bit
        // long: 1048576 pages of 4096 bytes are 4 GiB.
        error = put_value<loff_t>(arg, (loff_t)snapshot_get_image_size() << PAGE_SHIFT);
        break;
    case SNAPSHOT_AVAIL_SWAP_SIZE:
        error = put_value<loff_t>(arg, (loff_t)count_swap_pages(data->swap, 1) << PAGE_SHIFT);
        break;
    case SNAPSHOT_ALLOC_SWAP_PAGE: {
        // Accepts indexes 0 to 28; the -1 of a session without a swap area ends here.
        if (data->swap < 0 || data->swap >= MAX_SWAPFILES_CHECK) {
            error = -ENODEV;
            break;
        }
        // Offset 0 means that no block was free.
        sector_t offset = alloc_swapdev_block(data->swap);
        if (offset)
            error = put_value<loff_t>(arg, (loff_t)offset << PAGE_SHIFT);
        else
            error = -ENOSPC;
        break;
    }
    case SNAPSHOT_FREE_SWAP_PAGES:
        if (data->swap < 0 || data->swap >= MAX_SWAPFILES_CHECK) {
            error = -ENODEV;
            break;
        }
        free_all_swap_pages(data->swap);
        break;
    case SNAPSHOT_S2RAM:
        if (!data->frozen) {
            error = -EPERM;
            break;
        }
        error = suspend_devices_and_enter(PM_SUSPEND_MEM);
        // The image can no longer be read after the suspend attempt, whether it succeeded or not.
        data->ready = false;
        break;
    case SNAPSHOT_PLATFORM_SUPPORT:
        data->platform_support = !!arg;
        break;
    case SNAPSHOT_POWER_OFF:
        // Without platform support this does nothing and still returns 0.
        if (data->platform_support)
            error = hibernation_platform_enter();
        break;
    case SNAPSHOT_SET_SWAP_AREA: {
        // Release frees pages by the current index, so the area may not change while pages are
        // allocated from it.
        if (swsusp_swap_in_use()) {
            error = -EPERM;
            break;
        }
        struct resume_swap_area swap_area;
        if (copy_from_user(&swap_area, user_ptr<const void>(arg), sizeof(swap_area))) {
            error = -EFAULT;
            break;
        }
        dev_t swdev = new_decode_dev(swap_area.dev);
        if (swdev) {
            data->swap = swap_type_of(swdev, swap_area.offset, nullptr);
            if (data->swap < 0)
                error = -ENODEV;
        } else {
            // Device 0 drops the earlier choice as well as failing.
            data->swap = -1;
            error = -EINVAL;
        }
        break;
    }
    default:
        error = -ENOTTY;
        break;
    }
    return error;
}

long snapshot_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    // Filters foreign commands by type byte and number before any privilege check or lock.
    if (((cmd >> 8) & 0xff) != SNAPSHOT_IOC_MAGIC || (cmd & 0xff) > SNAPSHOT_IOC_MAXNR)
        return -ENOTTY;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Does not wait: a caller meeting another power transition gets -EBUSY and may retry. The
    // hotplug lock nests inside this one and is released first.
    if (!mutex_trylock(&pm_mutex))
        return -EBUSY;
    lock_device_hotplug();
    long error = snapshot_ioctl_locked((struct snapshot_data *)filp->private_data, filp, cmd, arg);
    unlock_device_hotplug();
    mutex_unlock(&pm_mutex);
    return error;
}

// Seeking is refused because the page handle only moves forward, in step with the file position.
const struct file_operations snapshot_fops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = snapshot_read,
    .write = snapshot_write,
    .unlocked_ioctl = snapshot_ioctl,
    .open = snapshot_open,
    .release = snapshot_release,
};

struct miscdevice snapshot_device = {
    .minor = SNAPSHOT_MINOR,
    .name = "snapshot",
    .fops = &snapshot_fops,
};

int snapshot_device_init(void)
{
    return misc_register(&snapshot_device);
}
device_initcall(snapshot_device_init);

} // namespace
