// The processor aggregator against a hypervisor played by a platform-op
// hook of the simulator and a firmware device of a fixture table: a
// firmware event that is already being delivered while the driver goes
// must not leave cores parked behind it.
#include "xen-acpi-pad_internal.h"
#include "../../arch/x86/kernel/hvsim_xen_ktest.h"
#include "../acpi/acpica/aml.h"
#include "../acpi/ktest_aml.h"
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/kthread.h>
#include <tovra/ktest.h>
#include <tovra/xen/interface/platform.h>

namespace {

// What the hook saw. It runs in the simulator's dispatcher with interrupts
// off; the case reads it only once every request is answered.
struct hv_parking {
    u32 idle;           // the last number set
    int sets;
} hv;

long answer_platform_op(const hvsim::xen::hcall_regs &r)
{
    auto *op = (struct xen_platform_op *)r.a1;
    if (op->interface_version != XENPF_INTERFACE_VERSION || op->cmd != XENPF_core_parking)
        return hvsim::xen::PASS;
    if (op->u.core_parking.type == XEN_CORE_PARKING_SET) {
        hv.idle = op->u.core_parking.idle_nums;
        hv.sets++;
    } else {
        op->u.core_parking.idle_nums = hv.idle;
    }
    return 0;
}

// Scope(\_SB) { Device(KPAD) { Name(_PUR, Package(2) { 1, 3 }) }
//   Method(KPNT) { Notify(KPAD, 0x80) } }
u8 fixture_table[256];
enum : u8 { NAME = 0x08, PACKAGE = 0x12, NOTIFY = 0x86 };
constexpr u32 PARKED = 3;

bool fixture_loaded()
{
    static int state;  // 0 not tried, 1 loaded, -1 failed
    if (!state) {
        ktest_aml_writer w = ktest_aml_begin(fixture_table, sizeof(fixture_table));
        u32 sb = w.scope("\\_SB");
        u32 dev = w.device("KPAD");
        w.put(NAME);
        w.name("_PUR");
        w.put(PACKAGE);
        u32 pkg = w.open();
        w.put(2);
        w.integer(1);
        w.integer(PARKED);
        w.close(pkg);
        w.close(dev);
        u32 m = w.method("KPNT", 0);
        w.put(NOTIFY);
        w.name("KPAD");
        w.integer(0x80);
        w.close(m);
        w.close(sb);
        if (w.fits()) {
            ktest_aml_finish(w, "KTPAD");
            state = acpi_load_table((struct acpi_table_header *)fixture_table) == AE_OK ? 1 : -1;
        } else {
            state = -1;
        }
    }
    return state > 0;
}

// A handler installed before the driver's: the event's delivery, which has
// taken both handlers, stops in it until released.
struct holder {
    struct completion entered;
    struct completion release;
};

void hold_notify(acpi_handle, u32, void *context)
{
    auto *h = static_cast<struct holder *>(context);
    complete(&h->entered);
    wait_for_completion(&h->release);
}

// Whether the device still has a handler besides the holder's.
bool driver_handler_installed(acpi_handle handle)
{
    aml::interp_lock();
    int n = 0;
    for (struct aml::notify_handler *h = aml::ns_from_handle(handle)->notify[1]; h; h = h->next)
        n++;
    aml::interp_unlock();
    return n > 1;
}

struct remover {
    struct acpi_device *dev;
    struct completion done;
};

} // namespace

KTEST(hvsim_xen_acpi_pad, an_event_delivered_during_removal_leaves_no_core_parked)
{
    KASSERT(fixture_loaded());
    static struct acpi_device dev;
    memset(&dev, 0, sizeof(dev));
    KASSERT(acpi_get_handle(nullptr, "\\_SB.KPAD", &dev.handle) == AE_OK);
    hv = {};
    hvsim::xen::hcall_hook old = hvsim::xen::set_hypercall_hook(__HYPERVISOR_platform_op, answer_platform_op);
    struct holder h;
    init_completion(&h.entered);
    init_completion(&h.release);
    KASSERT(acpi_install_notify_handler(dev.handle, ACPI_DEVICE_NOTIFY, hold_notify, &h) == AE_OK);
    KASSERT(xen_acpi_pad::acpi_pad_add(&dev) == 0);
    KEXPECT(!strcmp(dev.pnp.device_class, "acpi_pad"));
    KASSERT(acpi_evaluate_object(nullptr, "\\_SB.KPNT", nullptr, nullptr) == AE_OK);
    wait_for_completion(&h.entered);

    // The driver goes while the event is on its way to its handler.
    static struct remover rm;
    rm.dev = &dev;
    init_completion(&rm.done);
    struct task_struct *t = kthread_run(
        [](void *data) -> int {
            auto *r = static_cast<struct remover *>(data);
            xen_acpi_pad::acpi_pad_remove(r->dev);
            complete(&r->done);
            return 0;
        },
        &rm, "kt_pad_remove");
    KASSERT(!IS_ERR(t));
    // A hang guard only: the removal takes the handler away at once.
    const unsigned long guard = jiffies + 30 * HZ;
    while (driver_handler_installed(dev.handle) && time_before(jiffies, guard))
        msleep(1);
    KEXPECT(!driver_handler_installed(dev.handle));
    complete(&h.release);
    wait_for_completion(&rm.done);
    acpi_os_wait_events_complete();
    // The cores were parked by the event, and unparked after it.
    KEXPECT_EQ(hv.idle, 0u);
    KEXPECT_EQ(hv.sets, 2);
    acpi_remove_notify_handler(dev.handle, ACPI_DEVICE_NOTIFY, hold_notify);
    hvsim::xen::set_hypercall_hook(__HYPERVISOR_platform_op, old);
}
