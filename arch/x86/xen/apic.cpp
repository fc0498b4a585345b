// IO-APIC registers of the initial domain, read through the hypervisor.
#include "xen-ops.h"
#include <tovra/xen/hypercall.h>
#include <x86/io_apic.h>
#include <x86/x86_init.h>

extern "C" {

unsigned int xen_io_apic_read(unsigned apic, unsigned reg)
{
    struct physdev_apic apic_op = {};
    apic_op.apic_physbase = mpc_ioapic_addr((int)apic);
    apic_op.reg = reg;
    if (HYPERVISOR_physdev_op(PHYSDEVOP_apic_read, &apic_op) == 0)
        return apic_op.value;
    // Refused: an IO-APIC of version 0x20 with 24 pins, at its own ID.
    if (reg == 0x1)
        return 0x00170020;
    if (reg == 0x0)
        return apic << 24;
    return 0xfd;
}

void xen_init_apic(void)
{
    x86_io_apic_ops.read = xen_io_apic_read;
}

} // extern "C"
