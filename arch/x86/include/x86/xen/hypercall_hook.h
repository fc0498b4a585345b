#pragma once
// The one place where the paravirtual guest's batch and MMU code enter the
// hypervisor: hypercall `op` with five argument words, the result as the
// hypervisor returns it (negative on error). In the kernel it is a near call
// into the hypercall page; host tests link a recording stand-in instead.
#include <tovra/types.h>

extern "C" {
long xen_hypercall_raw(unsigned int op, unsigned long a1, unsigned long a2, unsigned long a3,
                       unsigned long a4, unsigned long a5);
}
