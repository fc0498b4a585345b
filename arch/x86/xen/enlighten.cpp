// The state every Xen guest shares, PV or HVM: the domain type, the
// start-info and shared-info pages, each CPU's vcpu_info record, and the
// hypercall page the hypervisor fills.
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xen.h>

// Until the hypervisor fills it, every slot answers -ENOSYS, so a call
// made too early fails instead of running stray bytes.
asm(".pushsection .text\n"
    ".balign 4096\n"
    ".globl hypercall_page\n"
    ".type hypercall_page, @object\n"
    "hypercall_page:\n"
    ".rept 4096 / 32\n"
    "    movl $-38, %eax\n"
    "    ret\n"
    "    .balign 32, 0xcc\n"
    ".endr\n"
    ".size hypercall_page, 4096\n"
    ".popsection\n");

extern "C" {

enum xen_domain_type xen_domain_type = XEN_NATIVE;
EXPORT_SYMBOL_GPL(xen_domain_type);

struct start_info *xen_start_info;
EXPORT_SYMBOL_GPL(xen_start_info);

struct shared_info xen_dummy_shared_info __attribute__((aligned(4096)));
struct shared_info *HYPERVISOR_shared_info = &xen_dummy_shared_info;
EXPORT_SYMBOL_GPL(HYPERVISOR_shared_info);

DEFINE_PER_CPU(struct vcpu_info *, xen_vcpu);
EXPORT_PER_CPU_SYMBOL(xen_vcpu);

int xen_have_vector_callback;
EXPORT_SYMBOL_GPL(xen_have_vector_callback);

// The CPU's record in the shared-info page, which holds the first 32;
// the placement of a record of the CPU's own comes with the PV CPU code.
void xen_vcpu_setup(int cpu)
{
    BUG_ON(HYPERVISOR_shared_info == &xen_dummy_shared_info);
    per_cpu(xen_vcpu, cpu) =
        cpu < XEN_LEGACY_MAX_VCPUS ? &HYPERVISOR_shared_info->vcpu_info[cpu] : nullptr;
}

} // extern "C"
