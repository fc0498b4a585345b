// The global state of a Xen guest, shared by both guest kinds.
#include <tovra/percpu.h>
#include <tovra/xen/xen.h>

extern "C" {
enum xen_domain_type xen_domain_type = XEN_NATIVE;
struct start_info *xen_start_info;
}

extern "C" {
DEFINE_PER_CPU(struct vcpu_info *, xen_vcpu);
// Stands in for the shared-info page until it is mapped, and while suspended.
struct shared_info xen_dummy_shared_info;
struct shared_info *HYPERVISOR_shared_info = &xen_dummy_shared_info;
}
