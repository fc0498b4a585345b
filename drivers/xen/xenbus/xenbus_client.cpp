// What a front- or back-end driver calls to move through the connection
// protocol: its own state node, error reports into the store, its ring's
// grant and its event channel, and watches on the other end.
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/xenbus.h>
#include <tovra/xen/grant_table.h>
#include <tovra/xen/events.h>
#include <tovra/xen/balloon.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hypercall.h>
#include <tovra/mm.h>
#include <tovra/spinlock.h>
#include <tovra/vmalloc.h>
#include <x86/cacheflush.h>
#include <x86/xen/page.h>
#include <stdarg.h>

namespace {

// Helpers here do one store or hypervisor operation and, when it fails, log it, write it under
// error/ and usually move the device to Closing through __xenbus_switch_state. That function
// writes the state node, then updates dev->state, and ends the chain of report and close after one
// nested attempt. Ring mapping goes through ring_ops, which xenbus_ring_ops_init points at the
// paravirtual or the translated pair. Both pairs record a mapped ring in xenbus_valloc_pages, and
// unmapping finds its grant handle there from the address alone.
constexpr size_t printf_buffer_size = 4096;

enum class report : u8 { error_only, then_close };

// Logs before trying the store, so the message still reaches the kernel log when the store write
// fails. The text starts with the negated code: err -12 gives "12 " and leaves 4093 bytes for the
// caller's format. Without memory for the buffer nothing is reported.
void xenbus_va_dev_error(struct xenbus_device *dev, int err, const char *fmt, va_list ap)
{
    char *msg = (char *)kmalloc(printf_buffer_size, GFP_KERNEL);
    if (!msg)
        return;
    // A message longer than the buffer is cut; vsnprintf never overruns it.
    int len = snprintf(msg, printf_buffer_size, "%i ", -err);
    if (len < 0 || (size_t)len >= printf_buffer_size)
        len = 0;
    vsnprintf(msg + len, printf_buffer_size - len, fmt, ap);
    dev_err(&dev->dev, "%s\n", msg);

    char *path = kasprintf(GFP_KERNEL, "error/%s", dev->nodename);
    // XBT_NIL writes outside any transaction, so the error node stays even when the operation
    // being reported was rolled back.
    if (!path || xenbus_write(XBT_NIL, path, "error", msg))
        dev_err(&dev->dev, "failed to write error node for %s (%s)\n", dev->nodename, msg);
    kfree(path);
    kfree(msg);
}

} // namespace

extern "C" int __xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state, int depth);

namespace {

// At depth 0 a failed switch reports and then tries Closing at depth 1; if that fails too, its
// report is the last, so one switch makes at most two.
__printf(4, 5) void state_report(struct xenbus_device *dev, int depth, int err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xenbus_va_dev_error(dev, err, fmt, ap);
    va_end(ap);
    // A failure while already closing must not recurse.
    if (!depth)
        __xenbus_switch_state(dev, XenbusStateClosing, 1);
}

} // namespace

extern "C" {

// depth 1 is the switch to Closing that a failure report makes: its own
// failures are reported without switching again.
int __xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state, int depth)
{
    // dev->state is the local copy. A second xenbus_dev_fatal on a device already Closing
    // therefore writes its error node and leaves the state node alone.
    if (state == dev->state)
        return 0;
    for (;;) {
        struct xenbus_transaction xbt;
        if (int err = xenbus_transaction_start(&xbt); err) {
            state_report(dev, depth, err, "starting transaction");
            return 0;
        }
        // The value is not compared with anything: the read only tells whether the node still
        // exists, in the same transaction as the write.
        int current_state;
        bool abort = false, written = false;
        // The node is gone while the device is torn down: do not recreate it.
        if (xenbus_scanf(xbt, dev->nodename, "state", "%d", &current_state) != 1) {
            abort = true;
        } else if (int err = xenbus_printf(xbt, dev->nodename, "state", "%d", state); err) {
            abort = true;
            // The transaction ends before the report, because at depth 0 the report starts another
            // one for Closing.
            xenbus_transaction_end(xbt, 1);
            // The report may close the device: its state is then Closing,
            // not the one that could not be written.
            state_report(dev, depth, err, "writing new state");
            return 0;
        } else {
            written = true;
        }
        int err = xenbus_transaction_end(xbt, abort);
        // -EAGAIN means other store activity collided with this transaction and nothing was
        // committed, so look for the node and write again. When the node was missing there is no
        // write to repeat.
        if (err == -EAGAIN && written)
            continue;
        if (err)
            state_report(dev, depth, err, "ending transaction");
        else
            dev->state = state;
        // The result is 0 on every path; a failure shows in the error report and in dev->state.
        return 0;
    }
}

// write may run several times, since a commit refused with -EAGAIN starts over in a fresh
// transaction: it must write through t and leave nothing in arg that a second run would trip on. A
// nonzero result from it aborts, so its nodes appear together or not at all.
int xenbus_write_nodes(struct xenbus_device *dev,
                       int (*write)(struct xenbus_transaction t, struct xenbus_device *dev, void *arg),
                       void *arg)
{
    for (;;) {
        struct xenbus_transaction xbt;
        int ret = xenbus_transaction_start(&xbt);
        if (ret) {
            xenbus_dev_fatal(dev, ret, "starting transaction");
            return ret;
        }
        if ((ret = write(xbt, dev, arg))) {
            xenbus_transaction_end(xbt, 1);
            xenbus_dev_fatal(dev, ret, "writing xenstore");
            return ret;
        }
        ret = xenbus_transaction_end(xbt, 0);
        if (ret == -EAGAIN)
            continue;
        if (ret)
            xenbus_dev_fatal(dev, ret, "completing transaction");
        return ret;
    }
}

int xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state)
{
    return __xenbus_switch_state(dev, state, 0);
}

// The switch to Closed comes before the completion, so whoever waits on dev->down wakes after it
// was attempted.
int xenbus_frontend_closed(struct xenbus_device *dev)
{
    xenbus_switch_state(dev, XenbusStateClosed);
    complete(&dev->down);
    return 0;
}

// A back end that goes Closing, then Closed, closes the device at the first step; the second finds
// dev->state already Closed and does not complete dev->down again. One that jumps straight to
// Closed is caught by the second test.
void xenbus_frontend_follow_close(struct xenbus_device *dev, enum xenbus_state backend_state)
{
    if (backend_state == XenbusStateClosing ||
        (backend_state == XenbusStateClosed && dev->state != XenbusStateClosed))
        xenbus_frontend_closed(dev);
}

void xenbus_dev_error(struct xenbus_device *dev, int err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xenbus_va_dev_error(dev, err, fmt, ap);
    va_end(ap);
}

// Reports first, then asks for Closing. It releases nothing: the caller still has to undo its own
// work and return the error.
void xenbus_dev_fatal(struct xenbus_device *dev, int err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xenbus_va_dev_error(dev, err, fmt, ap);
    va_end(ap);
    xenbus_switch_state(dev, XenbusStateClosing);
}

// The watch keeps the path pointer itself, so the string must live as long as the registration. On
// failure both fields are cleared, leaving no pointer to a string that xenbus_watch_pathfmt is
// about to free.
int xenbus_watch_path(struct xenbus_device *dev, const char *path, struct xenbus_watch *watch,
                      void (*callback)(struct xenbus_watch *, const char **, unsigned int))
{
    watch->node = path;
    watch->callback = callback;
    int err = register_xenbus_watch(watch);
    if (err) {
        watch->node = nullptr;
        watch->callback = nullptr;
        xenbus_dev_fatal(dev, err, "adding watch on %s", path);
    }
    return err;
}

// On success the formatted path lives on as watch->node, and whoever removes the watch has to
// kfree it. On failure it is freed here, after xenbus_watch_path has used it in its report.
int xenbus_watch_pathfmt(struct xenbus_device *dev, struct xenbus_watch *watch,
                         void (*callback)(struct xenbus_watch *, const char **, unsigned int),
                         const char *pathfmt, ...)
{
    va_list ap;
    va_start(ap, pathfmt);
    char *path = kvasprintf(GFP_NOIO | __GFP_HIGH, pathfmt, ap);
    va_end(ap);
    if (!path) {
        xenbus_dev_fatal(dev, -ENOMEM, "allocating path for watch");
        return -ENOMEM;
    }
    int err = xenbus_watch_path(dev, path, watch, callback);
    if (err)
        kfree(path);
    return err;
}

// Zero or more is the grant reference to pass to the other end; a negative result is an error
// already reported. ring_mfn is a frame number, not an address, and the last argument, 0, lets the
// other end write to the page.
int xenbus_grant_ring(struct xenbus_device *dev, unsigned long ring_mfn)
{
    int err = gnttab_grant_foreign_access(dev->otherend_id, ring_mfn, 0);
    if (err < 0)
        xenbus_dev_fatal(dev, err, "granting access to ring page");
    return err;
}

// The new port is reserved for the other end's domain, which still has to bind to it. *port is
// left alone on failure.
int xenbus_alloc_evtchn(struct xenbus_device *dev, int *port)
{
    struct evtchn_alloc_unbound alloc = {
        .dom = DOMID_SELF, .remote_dom = (domid_t)dev->otherend_id, .port = 0,
    };
    int err = HYPERVISOR_event_channel_op(EVTCHNOP_alloc_unbound, &alloc);
    if (err)
        xenbus_dev_fatal(dev, err, "allocating event channel");
    else
        *port = alloc.port;
    return err;
}

// remote_port is the number in the other domain; *port receives this domain's own number, which is
// the one to use locally.
int xenbus_bind_evtchn(struct xenbus_device *dev, int remote_port, int *port)
{
    struct evtchn_bind_interdomain bind = {
        .remote_dom = (domid_t)dev->otherend_id, .remote_port = (evtchn_port_t)remote_port,
        .local_port = 0,
    };
    int err = HYPERVISOR_event_channel_op(EVTCHNOP_bind_interdomain, &bind);
    if (err)
        xenbus_dev_fatal(dev, err, "binding to event channel %d from domain %d", remote_port,
                         dev->otherend_id);
    else
        *port = bind.local_port;
    return err;
}

// Only reports a failure, so a port that cannot be closed does not change the device's state.
int xenbus_free_evtchn(struct xenbus_device *dev, int port)
{
    struct evtchn_close close = { .port = (evtchn_port_t)port };
    int err = HYPERVISOR_event_channel_op(EVTCHNOP_close, &close);
    if (err)
        xenbus_dev_error(dev, err, "freeing event channel %d", port);
    return err;
}

// A missing or unreadable node gives XenbusStateUnknown. A number outside the enum is passed on
// unchanged, so callers need a default case.
enum xenbus_state xenbus_read_driver_state(const char *path)
{
    int result;
    if (xenbus_gather(XBT_NIL, path, "state", "%d", &result, nullptr))
        result = XenbusStateUnknown;
    return (enum xenbus_state)result;
}

// Ring pages mapped from other domains, found again by their address.
struct xenbus_map_node {
    struct list_head next;
    // The node does not record which member is in use. take_map_node goes by its pv argument and
    // reads that member of the nodes it passes, so the list must hold one kind at a time.
    union {
        struct vm_struct *area;     // paravirtual: a kernel area of our own
        struct page *page;          // translated: a page from the balloon
    };
    grant_handle_t handle;
};

// The lock covers linking, lookup and unlinking; a node taken off the list belongs to the taker,
// who frees it.
LIST_HEAD(xenbus_valloc_pages);
DEFINE_SPINLOCK(xenbus_valloc_lock);

// HVM guests are translated by the hypervisor whether or not it says so.
static bool auto_translated()
{
    return !xen_pv_domain() || xen_feature(XENFEAT_auto_translated_physmap);
}

// A translated guest names the place by physical address, a paravirtual one by virtual address.
// With translation vaddr must lie in the kernel's linear mapping, the range __pa is valid for.
static phys_addr_t ring_host_addr(void *vaddr)
{
    return auto_translated() ? (phys_addr_t)__pa(vaddr) : (phys_addr_t)(unsigned long)vaddr;
}

// Maps into a page the caller provides and sets *handle, needed for unmapping, only on success.
// Failures are GNTST codes, not errno values: a reference nobody granted gives GNTST_bad_gntref.
int xenbus_map_ring(struct xenbus_device *dev, grant_ref_t gnt_ref, grant_handle_t *handle,
                    void *vaddr)
{
    struct gnttab_map_grant_ref op;
    gnttab_set_map_op(&op, ring_host_addr(vaddr), GNTMAP_host_map, gnt_ref,
                      (domid_t)dev->otherend_id);
    int rc = HYPERVISOR_grant_table_op(GNTTABOP_map_grant_ref, &op, 1);
    if (rc)
        op.status = GNTST_general_error;    // the hypercall itself refused
    if (op.status != GNTST_okay) {
        xenbus_dev_fatal(dev, op.status, "mapping in shared page %d from domain %d", gnt_ref,
                         dev->otherend_id);
        return op.status;
    }
    *handle = op.handle;
    return 0;
}

// On failure the caller must keep the page, as the other domain's frame may still be mapped there.
int xenbus_unmap_ring(struct xenbus_device *dev, grant_handle_t handle, void *vaddr)
{
    struct gnttab_unmap_grant_ref op;
    gnttab_set_unmap_op(&op, ring_host_addr(vaddr), GNTMAP_host_map, handle);
    if (HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, &op, 1))
        op.status = GNTST_general_error;
    if (op.status != GNTST_okay)
        xenbus_dev_error(dev, op.status, "unmapping page at handle %d error %d", handle,
                         op.status);
    return op.status;
}

static void add_map_node(struct xenbus_map_node *node)
{
    spin_guard g(&xenbus_valloc_lock);
    list_add(&node->next, &xenbus_valloc_pages);
}

// Unlinks the node whose ring starts at vaddr; NULL (reported) when none.
static struct xenbus_map_node *take_map_node(struct xenbus_device *dev, void *vaddr, bool pv)
{
    struct xenbus_map_node *node = nullptr, *it;
    {
        spin_guard g(&xenbus_valloc_lock);
        list_for_each_entry(it, &xenbus_valloc_pages, next) {
            void *addr = pv ? it->area->addr : page_address(it->page);
            if (addr == vaddr) {
                node = it;
                // Lookup and unlinking share one hold of the lock, so of two unmaps of the same
                // address only one gets the node. The walk must stop here, since the links it
                // would follow are gone.
                list_del(&node->next);
                break;
            }
        }
    }
    // Reported after the lock is dropped, because the report allocates with GFP_KERNEL and may
    // sleep.
    if (!node)
        xenbus_dev_error(dev, -ENOENT, "can't find mapped virtual address %p", vaddr);
    return node;
}

// The grant goes straight into the entry of a kernel area of our own: the
// hypervisor writes the entry, found by its machine address.
int xenbus_map_ring_valloc_pv(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr)
{
    *vaddr = nullptr;
    // The node is allocated first: once the grant is mapped, nothing that remains can fail.
    auto *node = (struct xenbus_map_node *)kzalloc(sizeof(struct xenbus_map_node), GFP_KERNEL);
    if (!node)
        return -ENOMEM;
    pte_t *pte;
    struct vm_struct *area = alloc_vm_area(PAGE_SIZE, &pte);
    if (!area) {
        kfree(node);
        return -ENOMEM;
    }
    struct gnttab_map_grant_ref op;
    gnttab_set_map_op(&op, arbitrary_virt_to_machine(pte), GNTMAP_host_map | GNTMAP_contains_pte,
                      gnt_ref, (domid_t)dev->otherend_id);
    gnttab_batch_map(&op, 1);
    if (op.status != GNTST_okay) {
        free_vm_area(area);
        kfree(node);
        xenbus_dev_fatal(dev, op.status, "mapping in shared page %d from domain %d", gnt_ref,
                         dev->otherend_id);
        return op.status;
    }
    node->handle = op.handle;
    node->area = area;
    add_map_node(node);
    *vaddr = area->addr;
    return 0;
}

// The node leaves the list before the hypercall, so even after a refused unmap a second call for
// this address returns GNTST_bad_virt_addr.
int xenbus_unmap_ring_vfree_pv(struct xenbus_device *dev, void *vaddr)
{
    struct xenbus_map_node *node = take_map_node(dev, vaddr, true);
    if (!node)
        return GNTST_bad_virt_addr;
    unsigned int level;
    pte_t *pte = lookup_address((unsigned long)vaddr, &level);
    struct gnttab_unmap_grant_ref op;
    gnttab_set_unmap_op(&op, arbitrary_virt_to_machine(pte), GNTMAP_host_map | GNTMAP_contains_pte,
                        node->handle);
    // Stops the kernel only when the hypercall itself fails; a refusal of this one unmap arrives
    // in op.status.
    BUG_ON(HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, &op, 1));
    // A frame the hypervisor would not take back keeps its area, so that
    // nothing else is ever mapped over it.
    if (op.status == GNTST_okay)
        free_vm_area(node->area);
    else
        xenbus_dev_error(dev, op.status, "unmapping page at handle %d error %d", node->handle,
                         op.status);
    kfree(node);
    return op.status;
}

int xenbus_map_ring_valloc_hvm(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr)
{
    *vaddr = nullptr;
    auto *node = (struct xenbus_map_node *)kzalloc(sizeof(struct xenbus_map_node), GFP_KERNEL);
    if (!node)
        return -ENOMEM;
    // A ballooned page has an address but no frame of its own behind it, which leaves the place
    // free for the granted one.
    int err = alloc_xenballooned_pages(1, &node->page, false);
    if (err) {
        kfree(node);
        return err;
    }
    void *addr = page_address(node->page);
    // A refusal has already been reported and the device sent to Closing, so only the page and the
    // node are left to undo.
    err = xenbus_map_ring(dev, gnt_ref, &node->handle, addr);
    if (err) {
        free_xenballooned_pages(1, &node->page);
        kfree(node);
        return err;
    }
    add_map_node(node);
    *vaddr = addr;
    return 0;
}

int xenbus_unmap_ring_vfree_hvm(struct xenbus_device *dev, void *vaddr)
{
    struct xenbus_map_node *node = take_map_node(dev, vaddr, false);
    if (!node)
        return GNTST_bad_virt_addr;
    int rc = xenbus_unmap_ring(dev, node->handle, vaddr);
    // Only a page whose grant is gone may return to the balloon, which will put another frame
    // behind it; otherwise the page is given up for good.
    if (rc == GNTST_okay)
        free_xenballooned_pages(1, &node->page);
    else
        WARN(1, "Leaking %p\n", vaddr);
    kfree(node);
    return rc;
}

const struct xenbus_ring_ops ring_ops_pv = {
    .map = xenbus_map_ring_valloc_pv,
    .unmap = xenbus_unmap_ring_vfree_pv,
};

const struct xenbus_ring_ops ring_ops_hvm = {
    .map = xenbus_map_ring_valloc_hvm,
    .unmap = xenbus_unmap_ring_vfree_hvm,
};

// Until xenbus starts: the translated form, the one every guest can use.
static const struct xenbus_ring_ops *ring_ops = &ring_ops_hvm;

// The choice has to be made before the first ring is mapped and stay put while rings exist,
// because unmapping reads a node the way the chosen pair filled it.
void xenbus_ring_ops_init(void)
{
    ring_ops = auto_translated() ? &ring_ops_hvm : &ring_ops_pv;
}

// On failure *vaddr is null and the result is either an errno value or a GNTST code, so test it
// for nonzero.
int xenbus_map_ring_valloc(struct xenbus_device *dev, grant_ref_t gnt_ref, void **vaddr)
{
    return ring_ops->map(dev, gnt_ref, vaddr);
}

// vaddr must be exactly the address the mapping returned; one further inside the page is not
// found.
int xenbus_unmap_ring_vfree(struct xenbus_device *dev, void *vaddr)
{
    return ring_ops->unmap(dev, vaddr);
}

} // extern "C"
