#pragma once
// The global state of a Xen guest, shared by the PV and HVM start-up
// code and every Xen driver. Defined in arch/x86/xen/enlighten.cpp.
#include <tovra/percpu-defs.h>
#include <tovra/xen/interface/xen.h>

#ifndef __ASSEMBLER__
extern "C" {

enum xen_domain_type {
    XEN_NATIVE = 0,
    XEN_PV_DOMAIN = 1,
    XEN_HVM_DOMAIN = 2,
};

extern enum xen_domain_type xen_domain_type;
extern struct start_info *xen_start_info;
extern struct shared_info *HYPERVISOR_shared_info;
// Until the real page is mapped, and while suspended, it points here.
extern struct shared_info xen_dummy_shared_info;

// The vcpu_info record each CPU uses (null until placed).
DECLARE_PER_CPU(struct vcpu_info *, xen_vcpu);

// HVM: the hypervisor delivers events through HYPERVISOR_CALLBACK_VECTOR.
extern int xen_have_vector_callback;

} // extern "C"

static inline bool xen_domain(void)
{
    return xen_domain_type != XEN_NATIVE;
}
static inline bool xen_pv_domain(void)
{
    return xen_domain_type == XEN_PV_DOMAIN;
}
static inline bool xen_hvm_domain(void)
{
    return xen_domain_type == XEN_HVM_DOMAIN;
}
extern "C" {
static inline bool xen_initial_domain(void)
{
    return xen_pv_domain() && xen_start_info && (xen_start_info->flags & SIF_INITDOMAIN);
}
}
#endif

#ifndef __ASSEMBLER__
extern "C" {
// Points the CPU's xen_vcpu at its record.
void xen_vcpu_setup(int cpu);
// After a restore: every vCPU's record registered again, the running
// ones held down meanwhile.
void xen_vcpu_restore(void);
}
#endif
