// The paravirtual guest's start: reached only from startup_xen, which only
// the hypervisor's domain builder enters (the image's notes name it). A boot
// through the normal boot protocol never comes here.
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/xen.h>
#include <x86/xen/hypercall_hook.h>

extern "C" {
// The hypervisor's machine-to-physical table; the start asks where it is.
unsigned long *machine_to_phys_mapping = (unsigned long *)0xF5800000;
unsigned long machine_to_phys_nr;

[[noreturn]] void xen_start_kernel(void)
{
    xen_domain_type = XEN_PV_DOMAIN;
    // FIXME(#83): install the paravirtual operations and continue with the
    // common start; until then the domain reports a crash and stops.
    unsigned int reason = SHUTDOWN_crash;
    for (;;)
        xen_hypercall_raw(__HYPERVISOR_sched_op, SCHEDOP_shutdown, (unsigned long)&reason, 0, 0, 0);
}
}
