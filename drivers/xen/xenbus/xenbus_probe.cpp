// Finding the store at start-up, and the chain of those waiting for it to
// answer.
#include "xenbus_comms.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/slab.h>
#include <tovra/printk.h>
#include <tovra/ioport.h>
#include <tovra/notifier.h>
#include <tovra/proc_fs.h>
#include <tovra/string.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/hvm.h>
#include <tovra/xen/events.h>
#include <tovra/xen/xenbus.h>
#include <x86/io.h>
#include <x86/processor.h>

extern "C" {
BLOCKING_NOTIFIER_HEAD(xenstore_chain);
}

namespace {

const char *hvm_param_name(unsigned int idx)
{
    static const char *const names[] = {
        "CALLBACK_IRQ", "STORE_PFN", "STORE_EVTCHN", "reserved", "PAE_ENABLED",
        "IOREQ_PFN", "BUFIOREQ_PFN", "reserved", "reserved", "reserved", "TIMER_MODE",
        "HPET_ENABLED", "IDENT_PT", "DM_DOMAIN", "ACPI_S_STATE", "VM86_TSS", "VPT_ALIGN",
        "CONSOLE_PFN", "CONSOLE_EVTCHN",
    };
    return idx < ARRAY_SIZE(names) ? names[idx] : "unknown";
}

int get_hvm_param(unsigned int idx, u64 *v)
{
    int err = hvm_get_parameter((int)idx, v);
    if (err)
        pr_err("xenbus: Cannot get hvm parameter %s (%d): %d!\n", hvm_param_name(idx), idx, err);
    return err;
}

int xenstored_local_init()
{
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    xen_store_mfn = xen_start_info->store_mfn = __pa(page) >> PAGE_SHIFT;
    struct evtchn_alloc_unbound alloc = { .dom = DOMID_SELF, .remote_dom = DOMID_SELF, .port = 0 };
    int err = HYPERVISOR_event_channel_op(EVTCHNOP_alloc_unbound, &alloc);
    if (err == -ENOSYS) {
        free_page(page);
        return err;
    }
    BUG_ON(err);
    xen_store_evtchn = xen_start_info->store_evtchn = alloc.port;
    xen_store_interface = (struct xenstore_domain_interface *)page;
    return 0;
}

// The leaves after "XenVMMXenVMM": Xen's major version is EAX's upper half.
unsigned int xen_major_version()
{
    for (unsigned int base = 0x40000000; base < 0x40010000; base += 0x100) {
        unsigned int eax, ebx, ecx, edx;
        cpuid(base, &eax, &ebx, &ecx, &edx);
        char sig[13];
        memcpy(sig, &ebx, 4);
        memcpy(sig + 4, &ecx, 4);
        memcpy(sig + 8, &edx, 4);
        sig[12] = 0;
        if (!strcmp(sig, "XenVMMXenVMM") && eax - base >= 2) {
            cpuid(base + 1, &eax, &ebx, &ecx, &edx);
            return eax >> 16;
        }
    }
    return 0;
}

} // namespace

namespace xenbus {

void reset_stale_watches()
{
    if (!xen_hvm_domain() || xen_initial_domain() || xen_major_version() <= 3)
        return;
    int supported = 0;
    if (xenbus_scanf(XBT_NIL, "control", "platform-feature-xs_reset_watches", "%d", &supported) <= 0 ||
        !supported)
        return;
    int err = send_reset_watches();
    if (err && err != -EEXIST)
        pr_warn("xenbus: xs_reset_watches failed: %d\n", err);
}

} // namespace xenbus

extern "C" {

// Orders a registration against the probe's call of the chain: a notifier
// seeing the store not ready is on the chain before the probe calls it.
static DEFINE_MUTEX(xenstore_notifier_lock);
static bool xenstore_chain_called;

int register_xenstore_notifier(struct notifier_block *nb)
{
    bool now;
    {
        mutex_guard g(&xenstore_notifier_lock);
        now = xenstored_ready > 0 || xenstore_chain_called;
        if (!now)
            blocking_notifier_chain_register(&xenstore_chain, nb);
    }
    if (now)
        nb->notifier_call(nb, 0, nullptr);
    return 0;
}

void unregister_xenstore_notifier(struct notifier_block *nb)
{
    blocking_notifier_chain_unregister(&xenstore_chain, nb);
}

void xenbus_probe(struct work_struct *)
{
    // The store's first event and the platform device both start the
    // buses: a second run would reset their devices and watch twice.
    static atomic_t probed = ATOMIC_INIT(0);
    if (atomic_xchg(&probed, 1))
        return;
    {
        mutex_guard g(&xenstore_notifier_lock);
        xenstored_ready = 1;
        xenstore_chain_called = true;
    }
    blocking_notifier_call_chain(&xenstore_chain, 0, nullptr);
}

static int __init xenbus_probe_initcall(void)
{
    if (!xen_domain())
        return -ENODEV;
    if (xen_initial_domain() || xen_hvm_domain())
        return 0;
    xenbus_probe(nullptr);
    return 0;
}
device_initcall(xenbus_probe_initcall);

static int __init xenbus_init(void)
{
    if (!xen_domain())
        return -ENODEV;
    xenbus_ring_ops_init();
    xen_store_domain_type = XS_UNKNOWN;
    if (xen_pv_domain())
        xen_store_domain_type = XS_PV;
    if (xen_hvm_domain())
        xen_store_domain_type = XS_HVM;
    if (xen_hvm_domain() && xen_initial_domain())
        xen_store_domain_type = XS_LOCAL;
    if (xen_pv_domain() && !xen_start_info->store_evtchn)
        xen_store_domain_type = XS_LOCAL;
    if (xen_pv_domain() && xen_start_info->store_evtchn)
        xenstored_ready = 1;

    int err = 0;
    switch (xen_store_domain_type) {
    case XS_LOCAL:
        if ((err = xenstored_local_init()) < 0)
            return err;
        break;
    case XS_PV:
        xen_store_evtchn = xen_start_info->store_evtchn;
        xen_store_mfn = xen_start_info->store_mfn;
        xen_store_interface = (struct xenstore_domain_interface *)pfn_to_kaddr(xen_store_mfn);
        break;
    case XS_HVM: {
        u64 v;
        if ((err = get_hvm_param(HVM_PARAM_STORE_EVTCHN, &v)))
            return err;
        xen_store_evtchn = (unsigned int)v;
        if ((err = get_hvm_param(HVM_PARAM_STORE_PFN, &v)))
            return err;
        xen_store_mfn = (unsigned long)v;
        // The hypervisor's store page lies outside RAM; a page of RAM (a
        // simulated store) is used through its direct mapping instead.
        if (page_is_ram(xen_store_mfn))
            xen_store_interface = (struct xenstore_domain_interface *)pfn_to_kaddr(xen_store_mfn);
        else
            xen_store_interface = (struct xenstore_domain_interface *)ioremap_nocache(
                (resource_size_t)xen_store_mfn << PAGE_SHIFT, PAGE_SIZE);
        if (!xen_store_interface)
            return -ENOMEM;
        break;
    }
    case XS_UNKNOWN:
        pr_warn("xenbus: Xenstore state unknown\n");
        break;
    }

    if ((err = xs_init())) {
        pr_warn("xenbus: Error initializing xenstore comms: %i\n", err);
        return err;
    }
    proc_mkdir("xen", nullptr);
    return 0;
}
postcore_initcall(xenbus_init);

} // extern "C"
