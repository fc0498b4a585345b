// The Xen virtual keyboard and pointer: the host's display back end puts
// 40-byte events into a ring on a shared page; they become input events of
// "Xen Virtual Keyboard" and "Xen Virtual Pointer".
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bitops.h>
#include <tovra/input.h>
#include <tovra/interrupt.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/events.h>
#include <tovra/xen/grant_table.h>
#include <tovra/xen/xenbus.h>
#include <tovra/xen/interface/io/kbdif.h>

namespace {
// Key codes the keyboard offers (1 up to the unknown key, and from the
// "OK" key up to the last), and the pointer's buttons (left to task).
constexpr int first_key = 1, key_unknown = 240, key_ok = 0x160;
constexpr int btn_left = 0x110, btn_task = 0x117;
} // namespace

extern "C" {

// One instance serves one xenbus device and hangs on its driver data from probe until remove. Both
// input pointers stay null until their device is registered, so remove can tell from the fields
// alone how far probe got.
struct xenkbd_info {
    struct input_dev *kbd;
    struct input_dev *ptr;
    // Shared with the back end under gref. The page lives as long as this structure and is reused
    // across a resume; what changes there is the grant on it.
    struct xenkbd_page *page;
    // Negative means that no grant is held, and irq follows the same rule. Zero counts as held, so
    // freshly zeroed memory is not yet an empty state.
    int gref;
    int irq;
    struct xenbus_device *xbdev;
    // Both input devices point at this buffer, so the structure must outlive their registration.
    char phys[32];
};

static int xenkbd_remove(struct xenbus_device *dev);

// Turns one ring entry into reports on one input device, closed by a sync. The pointer is the
// default target; a key event picks its device by looking the code up in both key bitmaps.
static void xenkbd_handle_event(struct xenkbd_info *info, const union xenkbd_in_event *event)
{
    struct input_dev *dev = info->ptr;
    switch (event->type) {
    case XENKBD_TYPE_MOTION:
        input_report_rel(dev, REL_X, event->motion.rel_x);
        input_report_rel(dev, REL_Y, event->motion.rel_y);
        // The wheel's direction is reversed: rel_z 1 is reported as REL_WHEEL -1.
        if (event->motion.rel_z)
            input_report_rel(dev, REL_WHEEL, -event->motion.rel_z);
        break;
    case XENKBD_TYPE_KEY: {
        // Unsigned, so the single comparison with KEY_CNT keeps test_bit inside the bitmaps
        // whatever value arrives.
        u32 code = event->key.keycode;
        dev = nullptr;
        // Code 0x110 is found here as a button and code 30 below as a key, while 0x100 lies in
        // neither range and leaves dev null.
        if (code < KEY_CNT && test_bit(code, info->ptr->keybit))
            dev = info->ptr;
        else if (code < KEY_CNT && test_bit(code, info->kbd->keybit))
            dev = info->kbd;
        if (!dev) {
            pr_warn("xen_kbdfront: unhandled keycode 0x%x\n", code);
            return;
        }
        input_report_key(dev, code, event->key.pressed);
        break;
    }
    case XENKBD_TYPE_POS:
        input_report_abs(dev, ABS_X, event->pos.abs_x);
        input_report_abs(dev, ABS_Y, event->pos.abs_y);
        if (event->pos.rel_z)
            input_report_rel(dev, REL_WHEEL, -event->pos.rel_z);
        break;
    default:
        break;
    }
    input_sync(dev);
}

static irqreturn_t input_handler(int, void *dev_id)
{
    auto *info = (struct xenkbd_info *)dev_id;
    struct xenkbd_page *page = info->page;
    // One read of in_prod fixes the end of this run, even if the back end adds events meanwhile.
    // Both indexes run freely and their difference is unsigned, so it survives the wrap: in_cons
    // 0xfffffffe and in_prod 1 give 3 events.
    u32 cons = page->in_cons, prod = READ_ONCE(page->in_prod);
    if (prod == cons)
        return IRQ_HANDLED;
    // The producer index has to be read before the entries it covers, or an entry could be fetched
    // before the back end had filled it.
    rmb();
    // More than a ring of events cannot be there: the back end broke the
    // indexes, and what lies in the ring is not trusted.
    if (prod - cons > XENKBD_IN_RING_LEN) {
        pr_warn("xen_kbdfront: event ring producer %u runs past consumer %u\n", prod, cons);
        // Skipping to the producer empties the loop below, yet in_cons is still published, so both
        // sides agree on the indexes again.
        cons = prod;
    }
    for (; cons != prod; cons++) {
        union xenkbd_in_event event;
        // The handler works on a local copy, as the back end can still write to the shared page
        // while the event is examined.
        memcpy(&event, &XENKBD_IN_RING_REF(page, cons), sizeof(event));
        xenkbd_handle_event(info, &event);
    }
    // Publishing in_cons gives the slots back for overwriting, so the copies above must be
    // complete first.
    mb();
    WRITE_ONCE(page->in_cons, cons);
    notify_remote_via_irq(info->irq);
    return IRQ_HANDLED;
}

// Can be called in any state, because the -1 marks make a repeated call do nothing. The interrupt
// goes first, so input_handler no longer runs when the grant ends. The page itself stays allocated
// for resume or remove.
static void xenkbd_disconnect_backend(struct xenkbd_info *info)
{
    if (info->irq >= 0)
        unbind_from_irqhandler(info->irq, info);
    info->irq = -1;
    if (info->gref >= 0)
        gnttab_end_foreign_access(info->gref, 0, 0UL);
    info->gref = -1;
}

// Sets up grant, event channel and interrupt, then announces them in the store. On failure it
// undoes its own steps and leaves gref and irq at -1, so a following xenkbd_remove does not
// release them twice.
static int xenkbd_connect_backend(struct xenbus_device *dev, struct xenkbd_info *info)
{
    unsigned long pfn = __pa(info->page) >> PAGE_SHIFT;
    int ret = gnttab_grant_foreign_access(dev->otherend_id, pfn, 0);
    if (ret < 0)
        return ret;
    info->gref = ret;
    int evtchn;
    if ((ret = xenbus_alloc_evtchn(dev, &evtchn)))
        goto error_grant;
    ret = bind_evtchn_to_irqhandler(evtchn, input_handler, 0, dev->devicetype, info);
    if (ret < 0) {
        xenbus_dev_fatal(dev, ret, "bind_evtchn_to_irqhandler");
        goto error_evtchan;
    }
    info->irq = ret;

    {
        struct nodes {
            unsigned long pfn;
            unsigned int gref;
            int evtchn;
        } n = { pfn, (unsigned int)info->gref, evtchn };
        // The three nodes are written under one transaction, and the first failing write ends the
        // callback with its error. The values travel through arg because the lambda captures
        // nothing.
        ret = xenbus_write_nodes(dev, [](struct xenbus_transaction t, struct xenbus_device *d, void *arg) {
            auto *v = (const nodes *)arg;
            int err;
            if ((err = xenbus_printf(t, d->nodename, "page-ref", "%lu", v->pfn)) ||
                (err = xenbus_printf(t, d->nodename, "page-gref", "%u", v->gref)) ||
                (err = xenbus_printf(t, d->nodename, "event-channel", "%u", v->evtchn)))
                return err;
            return 0;
        }, &n);
        if (ret)
            goto error_irqh;
    }
    // The state changes last: it tells the back end that the nodes above are ready to be read.
    xenbus_switch_state(dev, XenbusStateInitialised);
    return 0;

error_irqh:
    // Unbinding closes the event channel too: closing the port again could
    // close another device's channel that got the number meanwhile.
    unbind_from_irqhandler(info->irq, info);
    info->irq = -1;
    goto error_grant;
error_evtchan:
    xenbus_free_evtchn(dev, evtchn);
error_grant:
    gnttab_end_foreign_access(info->gref, 0, 0UL);
    info->gref = -1;
    return ret;
}

// A node that is absent or unreadable counts as 0, meaning no absolute pointer.
static int backend_abs_pointer(struct xenbus_device *dev)
{
    int abs;
    if (xenbus_scanf(XBT_NIL, dev->otherend, "feature-abs-pointer", "%d", &abs) < 0)
        abs = 0;
    return abs;
}

static int xenkbd_probe(struct xenbus_device *dev, const struct xenbus_device_id *)
{
    auto *info = (struct xenkbd_info *)kzalloc(sizeof(struct xenkbd_info), GFP_KERNEL);
    if (!info) {
        xenbus_dev_fatal(dev, -ENOMEM, "allocating info structure");
        return -ENOMEM;
    }
    // Set before anything can fail, because the error path calls xenkbd_remove, which finds info
    // through it.
    dev_set_drvdata(&dev->dev, info);
    info->xbdev = dev;
    info->irq = -1;
    info->gref = -1;
    snprintf(info->phys, sizeof(info->phys), "xenbus/%s", dev->nodename);

    int ret = -ENOMEM;
    // Declared ahead of the gotos, since C++ forbids jumping past an initialised variable into its
    // scope.
    struct input_dev *kbd, *ptr;
    info->page = (struct xenkbd_page *)get_zeroed_page(GFP_KERNEL);
    if (!info->page)
        goto error_nomem;
    int abs;
    abs = backend_abs_pointer(dev);
    // If the request cannot be written, the pointer is set up with relative axes instead.
    if (abs && xenbus_printf(XBT_NIL, dev->nodename, "request-abs-pointer", "1"))
        abs = 0;

    kbd = input_allocate_device();
    if (!kbd)
        goto error_nomem;
    kbd->name = "Xen Virtual Keyboard";
    kbd->phys = info->phys;
    kbd->id.bustype = BUS_PCI;
    kbd->id.vendor = 0x5853;
    kbd->id.product = 0xffff;
    __set_bit(EV_KEY, kbd->evbit);
    for (int i = first_key; i < key_unknown; i++)
        __set_bit(i, kbd->keybit);
    for (int i = key_ok; i < KEY_MAX; i++)
        __set_bit(i, kbd->keybit);
    if ((ret = input_register_device(kbd))) {
        input_free_device(kbd);
        xenbus_dev_fatal(dev, ret, "input_register_device(kbd)");
        goto error;
    }
    // Stored after registration succeeded; a device that failed was freed above and must not be
    // unregistered by remove.
    info->kbd = kbd;

    ptr = input_allocate_device();
    if (!ptr)
        goto error_nomem;
    ptr->name = "Xen Virtual Pointer";
    ptr->phys = info->phys;
    ptr->id.bustype = BUS_PCI;
    ptr->id.vendor = 0x5853;
    ptr->id.product = 0xfffe;
    if (abs) {
        __set_bit(EV_ABS, ptr->evbit);
        // A starting range, replaced once the back end is connected and its width and height can
        // be read.
        input_set_abs_params(ptr, ABS_X, 0, 800, 0, 0);
        input_set_abs_params(ptr, ABS_Y, 0, 600, 0, 0);
    } else {
        input_set_capability(ptr, EV_REL, REL_X);
        input_set_capability(ptr, EV_REL, REL_Y);
    }
    input_set_capability(ptr, EV_REL, REL_WHEEL);
    __set_bit(EV_KEY, ptr->evbit);
    for (int i = btn_left; i <= btn_task; i++)
        __set_bit(i, ptr->keybit);
    if ((ret = input_register_device(ptr))) {
        input_free_device(ptr);
        xenbus_dev_fatal(dev, ret, "input_register_device(ptr)");
        goto error;
    }
    info->ptr = ptr;

    // Comes after both registrations, because input_handler uses info->kbd and info->ptr without a
    // null check.
    if ((ret = xenkbd_connect_backend(dev, info)) < 0)
        goto error;
    return 0;

error_nomem:
    ret = -ENOMEM;
    xenbus_dev_fatal(dev, ret, "allocating device memory");
error:
    xenkbd_remove(dev);
    return ret;
}

static int xenkbd_resume(struct xenbus_device *dev)
{
    auto *info = (struct xenkbd_info *)dev_get_drvdata(&dev->dev);
    xenkbd_disconnect_backend(info);
    // With the old connection gone, clearing the page puts both indexes back to 0 before the new
    // one starts. The input devices stay registered throughout.
    memset(info->page, 0, PAGE_SIZE);
    return xenkbd_connect_backend(dev, info);
}

static int xenkbd_remove(struct xenbus_device *dev)
{
    auto *info = (struct xenkbd_info *)dev_get_drvdata(&dev->dev);
    if (!info)
        return 0;
    xenkbd_disconnect_backend(info);
    if (info->kbd)
        input_unregister_device(info->kbd);
    if (info->ptr)
        input_unregister_device(info->ptr);
    free_page((unsigned long)info->page);
    kfree(info);
    dev_set_drvdata(&dev->dev, nullptr);
    return 0;
}

static void xenkbd_backend_changed(struct xenbus_device *dev, enum xenbus_state backend_state)
{
    auto *info = (struct xenkbd_info *)dev_get_drvdata(&dev->dev);
    switch (backend_state) {
    case XenbusStateConnected:
        // When this side is already connected, the event can only refresh the axis ranges.
        // Otherwise the back end reached Connected before this side did, and the InitWait steps
        // below are done now.
        if (dev->state == XenbusStateConnected) {
            int val;
            if (xenbus_scanf(XBT_NIL, info->xbdev->otherend, "width", "%d", &val) > 0)
                input_set_abs_params(info->ptr, ABS_X, 0, val, 0, 0);
            if (xenbus_scanf(XBT_NIL, info->xbdev->otherend, "height", "%d", &val) > 0)
                input_set_abs_params(info->ptr, ABS_Y, 0, val, 0, 0);
            break;
        }
        [[fallthrough]];
    case XenbusStateInitWait:
        if (backend_abs_pointer(dev) &&
            xenbus_printf(XBT_NIL, info->xbdev->nodename, "request-abs-pointer", "1"))
            pr_warn("xen_kbdfront: xenkbd: can't request abs-pointer\n");
        xenbus_switch_state(dev, XenbusStateConnected);
        break;
    default:
        xenbus_frontend_follow_close(dev, backend_state);
        break;
    }
}

static const struct xenbus_device_id xenkbd_ids[] = { { "vkbd" }, { "" } };

struct xenbus_driver xenkbd_driver = {
    .ids = xenkbd_ids,
    .probe = xenkbd_probe,
    .otherend_changed = xenkbd_backend_changed,
    .remove = xenkbd_remove,
    .resume = xenkbd_resume,
    .driver = { .name = "vkbd" },
};

static int __init xenkbd_init(void)
{
    if (!xen_domain() || xen_initial_domain())
        return -ENODEV;
    return xenbus_register_frontend(&xenkbd_driver);
}
device_initcall(xenkbd_init);

} // extern "C"
