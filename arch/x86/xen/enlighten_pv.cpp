// The paravirtual guest's start: reached only from startup_xen, which only
// the hypervisor's domain builder enters (the image's notes name it). A boot
// through the normal boot protocol never comes here.
#include <tovra/bug.h>
#include <tovra/xen/interface/memory.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/xen.h>
#include <x86/xen/hypercall_hook.h>

extern "C" {
// The hypervisor's machine-to-physical table; the start asks where it is.
unsigned long *machine_to_phys_mapping = (unsigned long *)0xF5800000;
unsigned long machine_to_phys_nr;

void xen_setup_machphys_mapping(void)
{
    struct xen_machphys_mapping mapping = {};
    long rc = xen_hypercall_raw(__HYPERVISOR_memory_op, XENMEM_machphys_mapping,
                                (unsigned long)&mapping, 0, 0, 0);
    if (rc != 0) {
        machine_to_phys_nr = 0x400000;
        return;
    }
    machine_to_phys_mapping = (unsigned long *)mapping.v_start;
    machine_to_phys_nr = mapping.max_mfn + 1;
    // Never read past the area the hypervisor says it maps, nor past the
    // end of the address space.
    if (mapping.v_end > mapping.v_start) {
        unsigned long room = (mapping.v_end - mapping.v_start) / sizeof(unsigned long);
        if (machine_to_phys_nr == 0 || machine_to_phys_nr > room)
            machine_to_phys_nr = room;
    }
    unsigned long room_to_top = (~0UL - mapping.v_start) / sizeof(unsigned long) + 1;
    // A count of 0 here is 2^32 entries that wrapped.
    if (WARN_ONCE(machine_to_phys_nr > room_to_top || machine_to_phys_nr == 0,
                  "machine-to-physical table wraps\n"))
        machine_to_phys_nr = room_to_top;
}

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
