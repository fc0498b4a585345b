#pragma once
// Private to the APIC drivers and their tests.
#include <tovra/types.h>

namespace apic_detail {

// The late routing decision: the new def_to_bigsmp for a machine with this
// many possible CPUs, this boot-CPU vendor and boot-APIC version.
int bigsmp_wanted(unsigned int possible_cpus, int vendor, int boot_apic_version, int previous);

// The ICR value of a send: shorthand, destination mode, and the vector or,
// for vector 2, NMI delivery.
u32 prepare_icr(unsigned int shortcut, int vector, unsigned int dest);

} // namespace apic_detail
