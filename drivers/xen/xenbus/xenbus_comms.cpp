// The store's two byte rings on the shared page, and the event channel
// that says one of them moved. The store writes the response ring and both
// consumer/producer indexes it owns: every index is bounded before use.
#include "xenbus_comms.h"
#include "xenbus_wire.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/wait.h>
#include <tovra/interrupt.h>
#include <tovra/xen/events.h>
#include <tovra/xen/xenbus.h>

extern "C" {

struct xenstore_domain_interface *xen_store_interface;
unsigned int xen_store_evtchn;
unsigned long xen_store_mfn;
int xenstored_ready;
enum xenstore_init xen_store_domain_type;

DECLARE_WAIT_QUEUE_HEAD(xb_waitq);
int xenbus_irq;
DECLARE_WORK(probe_work, xenbus_probe);

} // extern "C"

// Set on a kernel booted to reset devices (a crash kernel): pending
// responses are left for it to read.
extern "C" unsigned int reset_devices;

namespace {

irqreturn_t wake_waiting(int, void *)
{
    if (!xenstored_ready) {
        xenstored_ready = 1;
        schedule_work(&probe_work);
    }
    wake_up(&xb_waitq);
    return IRQ_HANDLED;
}

// The other end's index, read once: the copy is what gets checked.
u32 read_index(const u32 *p)
{
    return READ_ONCE(*p);
}

bool request_ring_has_room()
{
    struct xenstore_domain_interface *intf = xen_store_interface;
    u32 prod = read_index(&intf->req_prod), cons = read_index(&intf->req_cons);
    return prod - cons != XENSTORE_RING_SIZE;
}

} // namespace

extern "C" {

int xb_data_to_read(void)
{
    struct xenstore_domain_interface *intf = xen_store_interface;
    return read_index(&intf->rsp_cons) != read_index(&intf->rsp_prod);
}

int xb_wait_for_data_to_read(void)
{
    return wait_event_interruptible(xb_waitq, xb_data_to_read());
}

} // extern "C"

namespace {

// A signal stops a write only before its first byte: the store reads
// messages back to back, and one cut short would make it read the next
// request as this one's body. (The reply is awaited uninterruptibly too.)
int ring_write(const char *src, unsigned int len, bool may_stop)
{
    struct xenstore_domain_interface *intf = xen_store_interface;
    while (len) {
        if (may_stop) {
            if (int rc = wait_event_interruptible(xb_waitq, request_ring_has_room()); rc < 0)
                return rc;
        } else {
            wait_event(xb_waitq, request_ring_has_room());
        }
        u32 cons = read_index(&intf->req_cons), prod = read_index(&intf->req_prod);
        xenbus::ring_span span;
        if (xenbus::req_space(prod, cons, &span)) {
            intf->req_cons = intf->req_prod = 0;
            return -EIO;
        }
        if (!span.len)
            continue;
        u32 n = min(span.len, len);
        smp_mb();       // the consumer index before the bytes it frees
        memcpy(intf->req + span.off, src, n);
        smp_wmb();      // the bytes before the index that publishes them
        WRITE_ONCE(intf->req_prod, prod + n);
        src += n;
        len -= n;
        may_stop = false;
        notify_remote_via_evtchn(xen_store_evtchn);
    }
    return 0;
}

} // namespace

int xenbus::xb_write_rest(const void *data, unsigned int len)
{
    return ring_write((const char *)data, len, false);
}

extern "C" {

int xb_write(const void *data, unsigned int len)
{
    return ring_write((const char *)data, len, true);
}

int xb_read(void *data, unsigned int len)
{
    struct xenstore_domain_interface *intf = xen_store_interface;
    char *dst = (char *)data;
    while (len) {
        if (int rc = xb_wait_for_data_to_read(); rc < 0)
            return rc;
        u32 cons = read_index(&intf->rsp_cons), prod = read_index(&intf->rsp_prod);
        xenbus::ring_span span;
        if (xenbus::rsp_avail(prod, cons, &span)) {
            intf->rsp_cons = intf->rsp_prod = 0;
            return -EIO;
        }
        u32 n = min(span.len, len);
        smp_rmb();      // the producer index before the bytes it covers
        memcpy(dst, intf->rsp + span.off, n);
        smp_mb();       // the bytes are copied before the space is freed
        WRITE_ONCE(intf->rsp_cons, cons + n);
        dst += n;
        len -= n;
        pr_debug("xenbus: Finished read of %i bytes (%i to go)\n", n, len);
        notify_remote_via_evtchn(xen_store_evtchn);
    }
    return 0;
}

int xb_init_comms(void)
{
    struct xenstore_domain_interface *intf = xen_store_interface;
    if (intf->req_prod != intf->req_cons)
        pr_err("xenbus: request ring is not quiescent (%08x:%08x)!\n", intf->req_cons,
               intf->req_prod);
    if (intf->rsp_prod != intf->rsp_cons) {
        pr_warn("xenbus: response ring is not quiescent (%08x:%08x): fixing up\n",
                intf->rsp_cons, intf->rsp_prod);
        if (!reset_devices)
            intf->rsp_cons = intf->rsp_prod;
    }
    if (xenbus_irq) {
        rebind_evtchn_irq(xen_store_evtchn, xenbus_irq);
        return 0;
    }
    int err = bind_evtchn_to_irqhandler(xen_store_evtchn, wake_waiting, 0, "xenbus", &xb_waitq);
    if (err < 0) {
        pr_err("xenbus: request irq failed %i\n", err);
        return err;
    }
    xenbus_irq = err;
    return 0;
}

void xb_deinit_comms(void)
{
    unbind_from_irqhandler(xenbus_irq, &xb_waitq);
    xenbus_irq = 0;
}

} // extern "C"
