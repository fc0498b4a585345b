// The back-end store device's operations, called directly: the test boot
// is not the initial domain, which alone registers the device.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/xenbus.h>
#include "xenbus_dev_backend.h"
#include "../xenstore_sim_ktest.h"

KTEST(hvsim_xen_xenbus_backend, ioctls_and_mmap_bounds)
{
    KASSERT(xen_hvm_domain() && xs_sim::active(), "boot with hvsim=xen");
    KASSERT(xen_store_evtchn > 0);
    KEXPECT_EQ(xenbus_backend::backend_ioctl(nullptr, 0x4200, 0), (long)xen_store_evtchn);
    KEXPECT_EQ(xenbus_backend::backend_ioctl(nullptr, 0x4202, 0), (long)-ENOTTY);
    KEXPECT_EQ(xenbus_backend::backend_ioctl(nullptr, 0x4201, 0x7ff0), (long)-EINVAL);

    // A store already in service is not taken over; the client keeps its
    // connection.
    unsigned int port = xen_store_evtchn;
    KEXPECT_EQ(xenbus_backend::backend_ioctl(nullptr, 0x4201, 0), (long)-EEXIST);
    KEXPECT_EQ(xen_store_evtchn, port);
    KEXPECT_EQ(xs_sim::write("ktest-backend/probe", "alive"), 0);
    char buf[16] = {};
    KEXPECT_EQ(xenbus_scanf(XBT_NIL, "ktest-backend", "probe", "%15s", buf), 1);
    KEXPECT(!strcmp(buf, "alive"), "read '%s'", buf);
    xs_sim::rm("ktest-backend");

    struct {
        unsigned long len, pgoff;
    } maps[] = { { 2 * PAGE_SIZE, 0 }, { PAGE_SIZE, 1 }, { 0, 0 } };
    for (auto &m : maps) {
        struct vm_area_struct vma = {};
        vma.vm_start = 0x40000000;
        vma.vm_end = vma.vm_start + m.len;
        vma.vm_pgoff = m.pgoff;
        KEXPECT_EQ(xenbus_backend::backend_mmap(nullptr, &vma), -EINVAL, "len %lu off %lu", m.len,
                   m.pgoff);
    }
}
