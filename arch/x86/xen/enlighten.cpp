// The state every Xen guest shares, PV or HVM: the domain type, the
// start-info and shared-info pages, each CPU's vcpu_info record, and the
// hypercall page the hypervisor fills.
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/vcpu.h>
#include <tovra/xen/xen.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <x86/page.h>
#include <x86/xen/irq.h>
#include "cpu_ops_pv.h"
#include "xen-ops.h"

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
DECLARE_PER_CPU(struct vcpu_info, xen_vcpu_info);
EXPORT_PER_CPU_SYMBOL(xen_vcpu);

int xen_have_vector_callback;
EXPORT_SYMBOL_GPL(xen_have_vector_callback);

// The CPU's vcpu_info record: its own per-CPU copy once the hypervisor
// took it (the direct interrupt-flag forms need that), else the slot in
// the shared-info page, which has only the first 32; CPUs past those have
// none and are never brought up.
void xen_vcpu_setup(int cpu)
{
    BUG_ON(HYPERVISOR_shared_info == &xen_dummy_shared_info);
    struct vcpu_info *own = &per_cpu(xen_vcpu_info, cpu);
    // The hypervisor takes a record once per CPU.
    if (xen_hvm_domain() && per_cpu(xen_vcpu, cpu) == own)
        return;
    per_cpu(xen_vcpu, cpu) =
        cpu < XEN_LEGACY_MAX_VCPUS ? &HYPERVISOR_shared_info->vcpu_info[cpu] : nullptr;
    if (!xen_have_vcpu_info_placement) {
        if (cpu >= XEN_LEGACY_MAX_VCPUS && setup_max_cpus > XEN_LEGACY_MAX_VCPUS)
            setup_max_cpus = XEN_LEGACY_MAX_VCPUS;
        return;
    }
    u64 maddr = arbitrary_virt_to_machine(own);
    struct vcpu_register_vcpu_info info = {};
    info.mfn = maddr >> PAGE_SHIFT;
    info.offset = (u32)(maddr & ~PAGE_MASK);
    int err = HYPERVISOR_vcpu_op(VCPUOP_register_vcpu_info, cpu, &info);
    if (err) {
        pr_debug("register_vcpu_info failed: err=%d\n", err);
        xen_have_vcpu_info_placement = false;
        if (setup_max_cpus > XEN_LEGACY_MAX_VCPUS)
            setup_max_cpus = XEN_LEGACY_MAX_VCPUS;
        return;
    }
    per_cpu(xen_vcpu, cpu) = own;
}

// After a restore into a new domain: each vCPU's run-state area and record
// are registered again with the other running vCPUs held down meanwhile. Only a vCPU that
// was running is started again: one never initialised cannot be.
void xen_vcpu_restore(void)
{
    int self = smp_processor_id();
    int cpu;
    for_each_possible_cpu(cpu) {
        bool other_up = cpu != self && HYPERVISOR_vcpu_op(VCPUOP_is_up, cpu, nullptr) > 0;
        if (other_up)
            BUG_ON(HYPERVISOR_vcpu_op(VCPUOP_down, cpu, nullptr));
        xen_setup_runstate_info(cpu);
        if (xen_have_vcpu_info_placement)
            xen_vcpu_setup(cpu);
        if (other_up)
            BUG_ON(HYPERVISOR_vcpu_op(VCPUOP_up, cpu, nullptr));
    }
}

} // extern "C"
