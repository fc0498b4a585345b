// The Xen back end of the hypervisor console: character rings shared with
// the host's console daemon (or the console hypercall in the initial
// domain), the first console from the start information or the HVM
// parameters, and further consoles found on xenbus.
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/ioport.h>
#include <tovra/irq.h>
#include <tovra/hvc_console.h>
#include <tovra/console.h>
#include <tovra/xen/hvc-console.h>
#include <tovra/xen/xen.h>
#include <x86/xen/page.h>
#include <tovra/xen/hvm.h>
#include <tovra/xen/events.h>
#include <tovra/xen/grant_table.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xenbus.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/interface/io/console.h>
#include <x86/io.h>

// Carries console text between the guest and its host through two byte rings in a shared page or,
// in the initial domain, through the console hypercall. The HVC core passes a terminal number to
// the get and put functions, which look it up in xenconsoles to find the rings and the event
// channel that wakes the host. The first console gets its rings in an arch_initcall and its
// interrupt and hvc_struct in a device_initcall. Consoles on xenbus are built by probe and rebuilt
// by resume, through one connect and one disconnect routine. Boot and raw output reuse the same
// write functions.
#define HVC_COOKIE 0x58656e     // "Xen"

extern "C" {

// One console. A zero field marks a resource that was not obtained, and xencons_disconnect_backend
// relies on that to decide what to release. The ring page in intf belongs to the host for the
// first console, is allocated and granted by this guest for a xenbus console, and stays null in
// the initial domain, which has no rings.
struct xencons_info {
    struct list_head list;
    struct xenbus_device *xbdev;
    struct xencons_interface *intf;
    unsigned int evtchn;
    struct hvc_struct *hvc;
    int irq;
    int vtermno;
    grant_ref_t gntref;
};

} // extern "C"

extern "C" {

LIST_HEAD(xenconsoles);                  // appended under xencons_lock
DEFINE_SPINLOCK(xencons_lock);

// Null means that no such console is on the list. The read and write functions turn it into
// -EINVAL, while the setup functions take it as a sign that an entry must still be created.
static struct xencons_info *vtermno_to_xencons(int vtermno)
{
    struct xencons_info *entry;
    list_for_each_entry(entry, &xenconsoles, list)
        if (entry->vtermno == vtermno)
            return entry;
    return nullptr;
}

// Device 1 becomes 0x58656f. xencons_connect_backend subtracts the cookie again to get the device
// number back.
static int xenbus_devid_to_vtermno(int devid)
{
    return devid + HVC_COOKIE;
}

static void notify_daemon(struct xencons_info *cons)
{
    notify_remote_via_evtchn(cons->evtchn);
}

// The caller fills in vtermno and, where rings are used, intf beforehand, because a lookup can
// return the entry as soon as it is linked.
static void add_console(struct xencons_info *info)
{
    spin_guard g(&xencons_lock);
    list_add_tail(&info->list, &xenconsoles);
}

// The host broke the ring when its index runs more than a ring from ours.
static bool ring_sane(u32 prod, u32 cons, u32 size)
{
    // The indexes run freely and wrap at 32 bits, so the unsigned difference is the fill level
    // even across the wrap: prod 5 and cons 0xfffffffe give 7. With a size of 1024, prod 2055 and
    // cons 1030 give 1025, which no intact ring can hold.
    return prod - cons <= size;
}

// The flag is shared by both directions and all consoles, so the first corrupt index is reported
// and later ones stay silent. This also keeps a console from flooding the log that it prints.
static void warn_corrupt(const char *which)
{
    static bool said;
    if (!said) {
        said = true;
        pr_warn("hvc_xen: the host's %s index is corrupt\n", which);
    }
}

// Stores as many bytes as the ring has room for and returns that number, which is 0 for a full
// ring, or -EIO when the host's index makes no sense. Nothing waits here; domU_write_console does
// the repeating.
static int __write_console(struct xencons_info *xencons, const char *data, int len)
{
    struct xencons_interface *intf = xencons->intf;
    XENCONS_RING_IDX cons = READ_ONCE(intf->out_cons), prod = intf->out_prod;
    // The consumer index has to be read before any slot is overwritten, or bytes the host has not
    // yet taken could be lost.
    smp_mb();
    if (!ring_sane(prod, cons, sizeof(intf->out))) {
        warn_corrupt("output consumer");
        return -EIO;
    }
    int sent = 0;
    // With a 2048-byte ring, prod 2050 and cons 10 leave 2040 bytes in use, so 8 more fit, and the
    // first goes to slot 2 after masking.
    while (sent < len && prod - cons < sizeof(intf->out))
        intf->out[MASK_XENCONS_IDX(prod++, intf->out)] = data[sent++];
    // The host may read the bytes as soon as it sees the new producer index, so they must become
    // visible before it.
    smp_wmb();
    WRITE_ONCE(intf->out_prod, prod);
    if (sent)
        notify_daemon(xencons);
    return sent;
}

} // extern "C"

extern "C" {

// Repeats until the whole text is in the ring, so it can wait on the host. 3000 bytes into an
// empty 2048-byte ring store 2048 at first and the other 952 as the host makes room.
static int domU_write_console(u32 vtermno, const char *data, int len)
{
    struct xencons_info *cons = vtermno_to_xencons(vtermno);
    if (!cons)
        return -EINVAL;
    int ret = len;
    while (len > 0) {
        int sent = __write_console(cons, data, len);
        // A broken ring drops the output rather than spin for ever.
        if (sent < 0)
            return ret;
        data += sent;
        len -= sent;
        // The ring is full, so the processor is given up to let the host's side run and drain it.
        if (len)
            HYPERVISOR_sched_op(SCHEDOP_yield, nullptr);
    }
    return ret;
}

// Copies what is waiting, up to len bytes, and returns the count; an empty ring gives 0 without
// waiting.
static int domU_read_console(u32 vtermno, char *buf, int len)
{
    struct xencons_info *xencons = vtermno_to_xencons(vtermno);
    if (!xencons)
        return -EINVAL;
    struct xencons_interface *intf = xencons->intf;
    XENCONS_RING_IDX cons = intf->in_cons, prod = READ_ONCE(intf->in_prod);
    // The input bytes may be read only after the producer index that announces them.
    smp_mb();
    if (!ring_sane(prod, cons, sizeof(intf->in))) {
        warn_corrupt("input producer");
        cons = prod;    // drop what cannot be trusted
    }
    int recv = 0;
    while (cons != prod && recv < len)
        buf[recv++] = intf->in[MASK_XENCONS_IDX(cons++, intf->in)];
    // Moving in_cons hands the slots back to the host for reuse, so the copying must be finished
    // before the new index is seen.
    smp_mb();
    WRITE_ONCE(intf->in_cons, cons);
    notify_daemon(xencons);
    return recv;
}

static int dom0_read_console(u32, char *buf, int len)
{
    return HYPERVISOR_console_io(CONSOLEIO_read, len, buf);
}

static int dom0_write_console(u32, const char *str, int len)
{
    int rc = HYPERVISOR_console_io(CONSOLEIO_write, len, str);
    // Any non-negative result is reported as the full length, so that the caller does not send the
    // text again.
    return rc < 0 ? rc : len;
}

extern const struct hv_ops domU_hvc_ops;
extern const struct hv_ops dom0_hvc_ops;
const struct hv_ops domU_hvc_ops = {
    .get_chars = domU_read_console,
    .put_chars = domU_write_console,
    .notifier_add = notifier_add_irq,
    .notifier_del = notifier_del_irq,
    .notifier_hangup = notifier_hangup_irq,
};

const struct hv_ops dom0_hvc_ops = {
    .get_chars = dom0_read_console,
    .put_chars = dom0_write_console,
    .notifier_add = notifier_add_irq,
    .notifier_del = notifier_del_irq,
    .notifier_hangup = notifier_hangup_irq,
};

} // extern "C"

extern "C" {

// Every index other than the event channel's gets the page's name, which is enough for the two
// parameters asked for here.
static const char *hvm_param_name(int idx)
{
    return idx == HVM_PARAM_CONSOLE_EVTCHN ? "CONSOLE_EVTCHN" : "CONSOLE_PFN";
}

// Logs a failed query and passes the error on. A parameter that reads as zero is no error here;
// the caller tests for it.
static int get_param(int idx, u64 *v)
{
    int r = hvm_get_parameter(idx, v);
    if (r < 0)
        pr_err("Cannot get hvm parameter %s (%d): %d!\n", hvm_param_name(idx), idx, r);
    return r;
}

// Runs from both initcalls. The second run finds intf set and returns 0, so the page is mapped
// once and the entry is listed once.
static int xen_hvm_console_init()
{
    if (!xen_hvm_domain())
        return -ENODEV;
    struct xencons_info *info = vtermno_to_xencons(HVC_COOKIE);
    if (info && info->intf)
        return 0;
    // An entry that was already listed but has no ring page is reused. It must be neither listed
    // again nor freed on failure, hence the tests of this flag below.
    bool fresh = !info;
    if (fresh && !(info = (struct xencons_info *)kzalloc(sizeof(*info), GFP_KERNEL)))
        return -ENOMEM;
    u64 v = 0;
    // A zero port means that the host offers no console, and the result is -ENODEV just as for a
    // failed query.
    if (get_param(HVM_PARAM_CONSOLE_EVTCHN, &v) < 0 || !v)
        goto err;
    info->evtchn = (unsigned int)v;
    if (get_param(HVM_PARAM_CONSOLE_PFN, &v) < 0 || !v)
        goto err;
    // The host's console page lies outside RAM; a simulated host's in RAM.
    if (page_is_ram((unsigned long)v))
        info->intf = (struct xencons_interface *)pfn_to_kaddr((unsigned long)v);
    else
        info->intf = (struct xencons_interface *)ioremap_nocache((resource_size_t)v << PAGE_SHIFT,
                                                                 PAGE_SIZE);
    if (!info->intf)
        goto err;
    info->vtermno = HVC_COOKIE;
    if (fresh)
        add_console(info);
    return 0;
err:
    if (fresh)
        kfree(info);
    return -ENODEV;
}

static int xen_pv_console_init()
{
    if (!xen_pv_domain())
        return -ENODEV;
    // Port zero in the start information means that there is no console to attach to.
    if (!xen_start_info->console.domU.evtchn)
        return -ENODEV;
    struct xencons_info *info = vtermno_to_xencons(HVC_COOKIE);
    if (info && info->intf)
        return 0;
    bool fresh = !info;
    if (fresh && !(info = (struct xencons_info *)kzalloc(sizeof(*info), GFP_KERNEL)))
        return -ENOMEM;
    info->evtchn = xen_start_info->console.domU.evtchn;
    // A machine frame: a paravirtual guest's own frame is found through the
    // machine-to-physical table (an auto-translated guest's is the same).
    info->intf = (struct xencons_interface *)pfn_to_kaddr(
        mfn_to_pfn(xen_start_info->console.domU.mfn));
    info->vtermno = HVC_COOKIE;
    if (fresh)
        add_console(info);
    return 0;
}

static int first_console_init()
{
    return xen_hvm_domain() ? xen_hvm_console_init() : xen_pv_console_init();
}

// ---- consoles found on xenbus ----

static void xencons_disconnect_backend(struct xencons_info *info)
{
    // The console first: its tty gives the interrupt's handler back. The
    // interrupt was bound without one, so it is unbound without one.
    if (info->hvc)
        hvc_remove(info->hvc);
    info->hvc = nullptr;
    // Unbinding closes the event channel: closing the port again could
    // close another device's channel that got the number meanwhile.
    if (info->irq > 0)
        unbind_from_irq((unsigned)info->irq);
    else if (info->evtchn > 0)
        xenbus_free_evtchn(info->xbdev, info->evtchn);
    // Clearing the fields makes a repeated call harmless to resources that have meanwhile been
    // given out again, and lets a reconnect start from a blank record.
    info->irq = 0;
    info->evtchn = 0;
    if (info->gntref > 0)
        gnttab_free_grant_references(info->gntref);
    info->gntref = 0;
}

// Records each resource in info as soon as it is obtained and returns at the first failure without
// undoing anything. The probe function then calls xencons_disconnect_backend, which works from
// those fields.
static int xencons_connect_backend(struct xenbus_device *dev, struct xencons_info *info)
{
    int devid = info->vtermno - HVC_COOKIE;
    int evtchn;
    int ret = xenbus_alloc_evtchn(dev, &evtchn);
    if (ret)
        return ret;
    info->evtchn = evtchn;
    int irq = bind_evtchn_to_irq(evtchn);
    // info->irq is still 0 at this point, so the disconnect closes the port itself instead of
    // unbinding an interrupt.
    if (irq < 0)
        return irq;
    info->irq = irq;
    // Only a console that exists is kept: the undo removes what it finds.
    struct hvc_struct *hp = hvc_alloc(xenbus_devid_to_vtermno(devid), irq, &domU_hvc_ops, 256);
    if (IS_ERR(hp))
        return PTR_ERR(hp);
    info->hvc = hp;

    // The host maps machine frames: a paravirtual guest grants its page's.
    unsigned long pfn = __pa(info->intf) >> PAGE_SHIFT;
    if (xen_pv_domain())
        pfn = pfn_to_mfn(pfn);
    grant_ref_t gref_head;
    ret = gnttab_alloc_grant_references(1, &gref_head);
    if (ret < 0)
        return ret;
    // Stored before the claim, because the claim can fail and the allocated reference must then
    // still be found by the disconnect.
    info->gntref = gref_head;
    int ref = gnttab_claim_grant_reference(&gref_head);
    if (ref < 0)
        return ref;
    // The final 0 grants write access too: the host has to fill the input ring and advance its own
    // indexes.
    gnttab_grant_foreign_access_ref(ref, info->xbdev->otherend_id, pfn, 0);

    struct nodes {
        int ref;
        unsigned int evtchn;
    } n = { ref, (unsigned int)info->evtchn };
    // One transaction carries all three nodes, so the host does not see a ring reference without
    // its port.
    ret = xenbus_write_nodes(dev, [](struct xenbus_transaction t, struct xenbus_device *d, void *arg) {
        auto *v = (const nodes *)arg;
        int err;
        if ((err = xenbus_printf(t, d->nodename, "ring-ref", "%d", v->ref)) ||
            (err = xenbus_printf(t, d->nodename, "port", "%u", v->evtchn)) ||
            (err = xenbus_printf(t, d->nodename, "type", "ioemu")))
            return err;
        return 0;
    }, &n);
    if (ret)
        return ret;
    // The switch comes after the nodes are written, since the host may read them once it sees this
    // state.
    xenbus_switch_state(dev, XenbusStateInitialised);
    return 0;
}

static int xencons_probe(struct xenbus_device *dev, const struct xenbus_device_id *)
{
    const char *name = dev->nodename;
    // The last character of the node name is the device number: "device/console/1" gives 1.
    int devid = name[strlen(name) - 1] - '0';
    // Number 0 would produce HVC_COOKIE, the terminal number of the first console, which the
    // initcalls set up.
    if (devid < 1 || devid > 9)
        return -ENODEV;
    auto *info = (struct xencons_info *)kzalloc(sizeof(struct xencons_info), GFP_KERNEL);
    if (!info)
        return -ENOMEM;
    dev_set_drvdata(&dev->dev, info);
    info->xbdev = dev;
    info->vtermno = xenbus_devid_to_vtermno(devid);
    info->intf = (struct xencons_interface *)get_zeroed_page(GFP_KERNEL);
    if (!info->intf) {
        xenbus_dev_fatal(dev, -ENOMEM, "allocating device memory");
        kfree(info);
        return -ENOMEM;
    }
    // The console is listed after a successful connect, so this path has no list entry to remove.
    // Page and record are freed last because the disconnect still works on them.
    if (int ret = xencons_connect_backend(dev, info); ret) {
        xencons_disconnect_backend(info);
        free_page((unsigned long)info->intf);
        kfree(info);
        return ret;
    }
    add_console(info);
    return 0;
}

// The disconnect removes the hvc console first; the ring page it reads and writes is freed after
// that.
static int xencons_remove(struct xenbus_device *dev)
{
    auto *info = (struct xencons_info *)dev_get_drvdata(&dev->dev);
    xencons_disconnect_backend(info);
    {
        spin_guard g(&xencons_lock);
        list_del(&info->list);
    }
    free_page((unsigned long)info->intf);
    kfree(info);
    return 0;
}

// Event channel, interrupt, hvc console and grant are made anew, while the page is kept. Zeroing
// it sets all four ring indexes back to 0, so both sides start with empty rings.
static int xencons_resume(struct xenbus_device *dev)
{
    auto *info = (struct xencons_info *)dev_get_drvdata(&dev->dev);
    xencons_disconnect_backend(info);
    memset(info->intf, 0, PAGE_SIZE);
    return xencons_connect_backend(dev, info);
}

static void xencons_backend_changed(struct xenbus_device *dev, enum xenbus_state backend_state)
{
    switch (backend_state) {
    case XenbusStateConnected:
        xenbus_switch_state(dev, XenbusStateConnected);
        break;
    default:
        xenbus_frontend_follow_close(dev, backend_state);
        break;
    }
}

const struct xenbus_device_id xencons_ids[] = { { "console" }, { "" } };

struct xenbus_driver xencons_driver = {
    .ids = xencons_ids,
    .probe = xencons_probe,
    .otherend_changed = xencons_backend_changed,
    .remove = xencons_remove,
    .resume = xencons_resume,
    .driver = { .name = "xenconsole" },
};

} // extern "C"

extern "C" {

// Attaches the first console's event channel to the interrupt number it had before, so the handler
// stays in place. Consoles on xenbus reconnect through xencons_resume instead.
void xen_console_resume(void)
{
    struct xencons_info *info = vtermno_to_xencons(HVC_COOKIE);
    if (info && info->irq)
        rebind_evtchn_irq(info->evtchn, info->irq);
}

// Completes the first console and then registers the xenbus driver for further ones. In the
// initial domain the record is created here without rings; elsewhere first_console_init supplies
// it, normally from the earlier initcall.
static int __init xen_hvc_init(void)
{
    if (!xen_domain())
        return -ENODEV;
    const struct hv_ops *ops;
    struct xencons_info *info;
    if (xen_initial_domain()) {
        ops = &dom0_hvc_ops;
        info = vtermno_to_xencons(HVC_COOKIE);
        if (!info) {
            info = (struct xencons_info *)kzalloc(sizeof(*info), GFP_KERNEL);
            if (!info)
                return -ENOMEM;
            info->vtermno = HVC_COOKIE;
            add_console(info);
        }
        info->irq = bind_virq_to_irq(VIRQ_CONSOLE, 0);
    } else {
        ops = &domU_hvc_ops;
        if (int r = first_console_init(); r < 0)
            return r;
        info = vtermno_to_xencons(HVC_COOKIE);
        info->irq = bind_evtchn_to_irq(info->evtchn);
    }
    if (info->irq < 0)
        info->irq = 0;      // the polling thread reads it
    else
        irq_modify_status(info->irq, 0, IRQ_NOPROBE);

    struct hvc_struct *hp = hvc_alloc(HVC_COOKIE, info->irq, ops, 256);
    if (IS_ERR(hp)) {
        {
            // The record leaves the list before it is freed, so a later lookup cannot return freed
            // memory.
            spin_guard g(&xencons_lock);
            list_del(&info->list);
        }
        if (info->irq)
            unbind_from_irq((unsigned)info->irq);
        kfree(info);
        return PTR_ERR(hp);
    }
    info->hvc = hp;
    return xenbus_register_frontend(&xencons_driver);
}
device_initcall(xen_hvc_init);

// Runs at an earlier initcall level than xen_hvc_init and claims index 0 for the cookie, which
// makes the first console hvc0. Outside Xen it returns 0, since having nothing to do is no failure
// there.
static int __init xen_cons_init(void)
{
    if (!xen_domain())
        return 0;
    const struct hv_ops *ops;
    if (xen_initial_domain()) {
        ops = &dom0_hvc_ops;
    } else {
        if (int r = first_console_init(); r)
            return r;
        ops = &domU_hvc_ops;
    }
    hvc_instantiate(HVC_COOKIE, 0, ops);
    return 0;
}
arch_initcall(xen_cons_init);

} // extern "C"

// ---- output before the console driver ----

extern "C" u32 xen_cpuid_base(void);

namespace xen_hvc {

// Writes to the first console's ring once its record exists and drops the text before that. Each
// newline becomes CR LF: "a\nb" is sent as the prefix, "a", CR LF and "b". Empty lines send just
// the CR LF.
void boot_ring_write(const char *text, unsigned len)
{
    if (!vtermno_to_xencons(HVC_COOKIE))
        return;
    domU_write_console(HVC_COOKIE, "(early) ", 8);
    while (len > 0) {
        unsigned line = 0;
        while (line < len && text[line] != '\n')
            line++;
        if (line)
            domU_write_console(HVC_COOKIE, text, (int)line);
        // The text ended without a newline, so none is added; the next call may continue the line.
        if (line == len)
            break;
        domU_write_console(HVC_COOKIE, "\r\n", 2);
        text += line + 1;
        len -= line + 1;
    }
}

} // namespace xen_hvc

extern "C" {

// Paravirtual guests only. The hypercall is tried first and its result ignored, since a host may
// refuse it to an ordinary guest; such a guest then writes to its ring as well.
static void xenboot_write_console(struct console *, const char *string, unsigned len)
{
    if (!xen_pv_domain())
        return;
    dom0_write_console(0, string, (int)len);
    if (xen_initial_domain())
        return;
    xen_hvc::boot_ring_write(string, len);
}

struct console xenboot_console = {
    .name = "xenboot",
    .write = xenboot_write_console,
    .flags = CON_PRINTBUFFER | CON_BOOT | CON_ANYTIME,
    .index = -1,
};

static void debug_port_write(const char *str, size_t len)
{
    for (size_t i = 0; i < len; i++)
        outb((u8)str[i], 0xe9);
}

void xen_raw_console_write(const char *str)
{
    size_t len = strlen(str);
    if (xen_domain()) {
        int rc = dom0_write_console(0, str, (int)len);
        // An HVM guest whose host lacks the hypercall falls back to the port. Other errors lose
        // the text, because there is no further way out.
        if (rc == -ENOSYS && xen_hvm_domain())
            debug_port_write(str, len);
    } else if (xen_cpuid_base()) {
        debug_port_write(str, len);
    }
}

void xen_raw_printk(const char *fmt, ...)
{
    // Text is cut to 511 characters plus the terminator. A static buffer keeps the 512 bytes off
    // the stack, which may be small this early.
    static char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    xen_raw_console_write(buf);
}

} // extern "C"
