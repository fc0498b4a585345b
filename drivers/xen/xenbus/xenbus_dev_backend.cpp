// /dev/xen/xenbus_backend: the initial domain's store daemon sets up the
// store ring of the boot domain through it and maps that ring.
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/fs.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/capability.h>
#include <tovra/miscdevice.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/xenbus.h>
#include <tovra/xen/grant_table.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/event_channel.h>
#include <x86/xen/page.h>
#include "xenbus_dev_backend.h"

namespace {

// Lets a privileged process read the store's event channel port, connect the store ring to a
// chosen domain and map the ring page. Setup suspends the store client, grants the page, allocates
// a port for that domain and resumes the client on it. Open, ioctl and mmap each check
// CAP_SYS_ADMIN, so an inherited descriptor alone is not enough.
constexpr unsigned int IOCTL_XENBUS_BACKEND_EVTCHN = 0x4200;
constexpr unsigned int IOCTL_XENBUS_BACKEND_SETUP = 0x4201;

// The client is suspended from the first line on, so each way out must resume it or cancel the
// suspension.
long xenbus_alloc(domid_t domid)
{
    xs_suspend();
    // Watches set over the old connection could not come back through a
    // port that nobody serves yet.
    if (xenstored_ready) {
        xs_suspend_cancel();
        return -EEXIST;
    }
    unsigned long pfn = __pa(xen_store_interface) >> PAGE_SHIFT;
    // A paravirtual guest grants by machine frame number, other guests by their own.
    gnttab_grant_foreign_access_ref(GNTTAB_RESERVED_XENSTORE, domid,
                                    xen_pv_domain() ? pfn_to_mfn(pfn) : pfn, 0);
    struct evtchn_alloc_unbound arg = { .dom = DOMID_SELF, .remote_dom = domid, .port = 0 };
    if (int err = HYPERVISOR_event_channel_op(EVTCHNOP_alloc_unbound, &arg); err) {
        xs_suspend_cancel();
        return err;
    }
    // Clears xenbus_irq, so the next xb_init_comms binds a handler to the new port instead of
    // rebinding the old interrupt.
    if (xen_store_evtchn > 0)
        xb_deinit_comms();
    xen_store_evtchn = arg.port;
    xs_resume();
    return arg.port;
}

} // namespace

long xenbus_backend::backend_ioctl(struct file *, unsigned int cmd, unsigned long data)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    switch (cmd) {
    case IOCTL_XENBUS_BACKEND_EVTCHN:
        return xen_store_evtchn > 0 ? (long)xen_store_evtchn : -ENODEV;
    case IOCTL_XENBUS_BACKEND_SETUP:
        // Checked at full width before the cast: 0x10000 would otherwise be cut to domain 0.
        // 0x7ff0 is the first value refused.
        if (data > DOMID_FIRST_RESERVED - 1)
            return -EINVAL;     // not a domain a ring can be granted to
        return xenbus_alloc((domid_t)data);
    default:
        return -ENOTTY;
    }
}

int xenbus_backend::backend_mmap(struct file *, struct vm_area_struct *vma)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Testing the order first keeps the subtraction from wrapping. Two pages, an offset of 1 or an
    // empty range give -EINVAL.
    if (vma->vm_end <= vma->vm_start || vma->vm_end - vma->vm_start > PAGE_SIZE ||
        vma->vm_pgoff != 0)
        return -EINVAL;
    if (remap_pfn_range(vma, vma->vm_start, __pa(xen_store_interface) >> PAGE_SHIFT, PAGE_SIZE,
                        vma->vm_page_prot))
        return -EAGAIN;
    return 0;
}

namespace {

int xenbus_backend_open(struct inode *, struct file *)
{
    return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
}

const struct file_operations xenbus_backend_fops = {
    .unlocked_ioctl = xenbus_backend::backend_ioctl,
    .mmap = xenbus_backend::backend_mmap,
    .open = xenbus_backend_open,
};

struct miscdevice xenbus_backend_dev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "xen/xenbus_backend",
    .fops = &xenbus_backend_fops,
};

int __init xenbus_backend_init(void)
{
    if (!xen_initial_domain())
        return -ENODEV;
    int err = misc_register(&xenbus_backend_dev);
    if (err)
        pr_err("xenbus_dev_backend: Could not register xenbus backend device\n");
    return err;
}
device_initcall(xenbus_backend_init);

} // namespace
