// The platform device's set-up on the simulator's Xen host, with the
// device itself a crafted function of a PCI domain of our own: the window
// and ports it takes, the grant frames placed in the window, the line and
// callback used without a callback vector, and every failure giving back
// what it took.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/irqdesc.h>
#include <tovra/ioport.h>
#include <tovra/notifier.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/events.h>
#include <tovra/xen/grant_table.h>
#include <tovra/xen/platform_pci.h>
#include <tovra/xen/interface/xen.h>
#include <tovra/xen/interface/hvm/hvm_op.h>
#include <tovra/xen/interface/hvm/params.h>
#include "../../arch/x86/kernel/hvsim_xen_ktest.h"
#include "xenstore_sim_ktest.h"
#include "../pci/pci_ktest.h"
#include "../pci/fake_domain_ktest.h"

extern "C" u64 callback_via;
extern "C" struct pci_driver platform_driver;
extern "C" struct blocking_notifier_head xenstore_chain;

namespace {

constexpr u32 WINDOW = 0x80000000u, WINDOW_LEN = 0x1000000u, PORTS = 0x1000;

// What the guest asked of the callback parameter; the hook runs with
// interrupts off and keeps the simulator's own setting untouched.
struct {
    int sets;
    u64 value;
    long answer;
} cb;

long callback_param_hook(const hvsim::xen::hcall_regs &r)
{
    auto *p = (const struct xen_hvm_param *)r.a2;
    if (r.a1 != HVMOP_set_param || p->index != HVM_PARAM_CALLBACK_IRQ)
        return hvsim::xen::PASS;
    cb.sets++;
    cb.value = p->value;
    return cb.answer;
}

// The platform function at slot 3 (devfn 0x18), with its ports and window
// when `windows`.
struct pci_dev *scan_platform(bool windows, u32 window_len = WINDOW_LEN)
{
    if (!new_domain())
        return nullptr;
    struct fake_fn *f = add_fn(0, 3, 0, XEN_PLATFORM_VENDOR_ID, XEN_PLATFORM_DEVICE_ID, 0xff8000, 0);
    if (windows) {
        set_bar(f, 0, PCI_BASE_ADDRESS_SPACE_IO, 0x100, PORTS);
        set_bar(f, 1, PCI_BASE_ADDRESS_MEM_PREFETCH, window_len, WINDOW);
    }
    if (!scan_fake_domain())
        return nullptr;
    return fake_dev(0, 3, 0);
}

void drop_domain(struct pci_dev *dev)
{
    struct pci_bus *root = dev->bus;
    pci_dev_put(dev);
    remove_fake_domain(root);
    vfree(fd);
    fd = nullptr;
}

// Whether someone holds the BAR's range: a request of it fails.
bool region_held(const struct pci_dev *dev, int bar)
{
    const struct resource *r = &dev->resource[bar];
    resource_size_t len = r->end - r->start + 1;
    struct resource *mine = (r->flags & IORESOURCE_IO) ? request_region(r->start, len, "probe")
                                                       : request_mem_region(r->start, len, "probe");
    if (!mine)
        return true;
    if (r->flags & IORESOURCE_IO)
        release_region(r->start, len);
    else
        release_mem_region(r->start, len);
    return false;
}

// Runs of the store-ready chain (the buses' start) seen.
int chain_runs;
int count_chain_run(struct notifier_block *, unsigned long, void *)
{
    chain_runs++;
    return NOTIFY_DONE;
}
struct notifier_block chain_counter = { .notifier_call = count_chain_run };

// A legacy line nobody uses, for the set-up that needs one.
int free_legacy_line()
{
    static const int lines[] = { 5, 10, 11, 9, 7, 3 };
    for (int irq : lines)
        if (irq_to_desc(irq) && !irq_has_action(irq))
            return irq;
    return -1;
}

} // namespace

KTEST(hvsim_xen_platform_pci, a_device_without_its_windows_is_refused)
{
    KASSERT(xen_hvm_domain());
    ktest_console_capture cap;
    struct pci_dev *dev = scan_platform(false);
    KASSERT(dev, "no crafted device");
    const char *log = cap.finish();
    KEXPECT(!dev->driver, "bound without windows");
    KEXPECT(strstr(log, "no resources found"), "log: %s", log);
    KEXPECT_EQ(atomic_read(&dev->enable_cnt), 0, "left enabled");
    drop_domain(dev);
}

KTEST(hvsim_xen_platform_pci, its_window_holds_the_grant_frames)
{
    KASSERT(xen_hvm_domain() && xen_have_vector_callback);
    KASSERT(!xen_auto_xlat_grant_frames.count, "frames placed before the case");
    struct pci_dev *dev = scan_platform(true);
    KASSERT(dev, "no crafted device");
    // The scan offered it before its windows were claimed: refused, and
    // nothing taken.
    KEXPECT(!dev->driver);
    KEXPECT(!region_held(dev, 0) && !region_held(dev, 1));
    pci_ktest_claim_bars(dev);
    int watches = xs_sim::watches_on("device");
    // Straight on the chain: registering through the store's notifier
    // would run it at once.
    chain_runs = 0;
    blocking_notifier_chain_register(&xenstore_chain, &chain_counter);
    unsigned long hvm_ops = hvsim::xen::hypercalls(__HYPERVISOR_hvm_op);

    KASSERT(device_attach(&dev->dev) == 1, "not bound");
    KEXPECT(dev->driver == &platform_driver);
    KEXPECT(region_held(dev, 0) && region_held(dev, 1));
    KEXPECT_EQ(platform_mmio, (unsigned long)WINDOW);
    KEXPECT_EQ(platform_mmiolen, (unsigned long)WINDOW_LEN);
    unsigned long frames = gnttab_max_grant_frames();
    KEXPECT_EQ(platform_mmio_alloc, frames * PAGE_SIZE);
    KEXPECT_EQ(xen_auto_xlat_grant_frames.count, frames);
    if (xen_auto_xlat_grant_frames.count)
        KEXPECT_EQ(xen_auto_xlat_grant_frames.pfn[0], (xen_pfn_t)(WINDOW >> PAGE_SHIFT));
    // With a callback vector: no line, no callback parameter, and resume
    // has nothing to do.
    KEXPECT_EQ(hvsim::xen::hypercalls(__HYPERVISOR_hvm_op), hvm_ops);
    KEXPECT_EQ(platform_driver.resume_early(dev), 0);
    KEXPECT_EQ(hvsim::xen::hypercalls(__HYPERVISOR_hvm_op), hvm_ops);
    // The buses were started by the store already: not again.
    KEXPECT_EQ(xs_sim::watches_on("device"), watches);
    KEXPECT_EQ(chain_runs, 0, "the store-ready chain ran again");
    blocking_notifier_chain_unregister(&xenstore_chain, &chain_counter);

    // The window is handed out in order after the grant frames.
    unsigned long a = alloc_xen_mmio(0x2000), b = alloc_xen_mmio(0x1000);
    KEXPECT_EQ(a, WINDOW + frames * PAGE_SIZE);
    KEXPECT_EQ(b, a + 0x2000);
    KEXPECT_EQ(platform_mmio_alloc, frames * PAGE_SIZE + 0x3000);

    drop_domain(dev);
    KEXPECT_EQ(platform_mmio, 0ul);
    gnttab_free_auto_xlat_frames();
}

KTEST(hvsim_xen_platform_pci, without_a_callback_vector_the_line_carries_events)
{
    KASSERT(xen_hvm_domain() && xen_have_vector_callback);
    int line = free_legacy_line();
    KASSERT(line > 0, "no free legacy line");
    struct pci_dev *dev = scan_platform(true);
    KASSERT(dev, "no crafted device");
    pci_ktest_claim_bars(dev);
    cb = {};
    hvsim::xen::hcall_hook old = hvsim::xen::set_hypercall_hook(__HYPERVISOR_hvm_op,
                                                                  callback_param_hook);
    xen_have_vector_callback = 0;

    // A line the interrupt layer does not have: the set-up gives back
    // everything it took.
    dev->irq = 200;
    {
        ktest_console_capture cap;
        KEXPECT(device_attach(&dev->dev) != 1);
        const char *log = cap.finish();
        KEXPECT(strstr(log, "request_irq failed err="), "log: %s", log);
    }
    KEXPECT(!dev->driver);
    KEXPECT(!region_held(dev, 0) && !region_held(dev, 1));
    KEXPECT_EQ(atomic_read(&dev->enable_cnt), 0);
    KEXPECT_EQ(platform_mmio, 0ul);
    KEXPECT_EQ(cb.sets, 0);

    // A refused callback: the line is given back too.
    dev->irq = (unsigned int)line;
    cb.answer = -EINVAL;
    {
        ktest_console_capture cap;
        KEXPECT(device_attach(&dev->dev) != 1);
        const char *log = cap.finish();
        KEXPECT(strstr(log, "Unable to set the evtchn callback err=-22"), "log: %s", log);
    }
    KEXPECT(!irq_has_action(line));
    KEXPECT(!region_held(dev, 1));

    // Accepted: the legacy line is the callback, and resume sets it again.
    cb = {};
    KEXPECT_EQ(device_attach(&dev->dev), 1);
    KEXPECT(irq_has_action(line));
    KEXPECT_EQ(cb.sets, 1);
    KEXPECT_EQ(cb.value, (u64)line);
    KEXPECT_EQ(callback_via, (u64)line);
    KEXPECT_EQ(platform_driver.resume_early(dev), 0);
    KEXPECT_EQ(cb.sets, 2);
    cb.answer = -EIO;
    {
        ktest_console_capture cap;
        KEXPECT_EQ(platform_driver.resume_early(dev), -EIO);
        const char *log = cap.finish();
        KEXPECT(strstr(log, "platform_pci_resume failure!"), "log: %s", log);
    }

    // The device going away takes the callback with its line.
    cb = {};
    drop_domain(dev);
    KEXPECT(!irq_has_action(line), "the line outlived the device");
    KEXPECT_EQ(cb.sets, 1);
    KEXPECT_EQ(cb.value, 0ull);
    gnttab_free_auto_xlat_frames();

    // A set-up failing after the callback was accepted (a window too small
    // for the grant frames) sets it back to none before giving the line up.
    dev = scan_platform(true, PAGE_SIZE);
    KASSERT(dev, "no crafted device");
    pci_ktest_claim_bars(dev);
    dev->irq = (unsigned int)line;
    cb = {};
    KEXPECT(device_attach(&dev->dev) != 1);
    KEXPECT_EQ(cb.sets, 2);
    KEXPECT_EQ(cb.value, 0ull);
    KEXPECT(!irq_has_action(line));
    KEXPECT_EQ(platform_mmio, 0ul);

    xen_have_vector_callback = 1;
    hvsim::xen::set_hypercall_hook(__HYPERVISOR_hvm_op, old);
    drop_domain(dev);
}
