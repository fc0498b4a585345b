// The known hypervisors in table order, the choice of the one below the
// kernel, and the per-CPU feature hook of the chosen one.
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <x86/hypervisor.h>
#include <x86/processor.h>

extern "C" {

const struct hypervisor_x86 *x86_hyper;
EXPORT_SYMBOL(x86_hyper);

extern const struct hypervisor_x86 *const hypervisors[];
const struct hypervisor_x86 *const hypervisors[] = {
    &x86_hyper_xen_hvm,
    &x86_hyper_vmware,
    &x86_hyper_ms_hyperv,
    &x86_hyper_qeb,
};

// The strongest answer wins; a tie keeps the earlier entry.
const struct hypervisor_x86 *detect_hypervisor_vendor(const struct hypervisor_x86 *const *table,
                                                      unsigned int n)
{
    const struct hypervisor_x86 *found = nullptr;
    u32 best = 0;
    for (unsigned int i = 0; i < n; i++) {
        u32 pri = table[i]->detect();
        if (pri > best) {
            best = pri;
            found = table[i];
        }
    }
    return found;
}

void __init init_hypervisor_platform(void)
{
    const struct hypervisor_x86 *h = detect_hypervisor_vendor(hypervisors, ARRAY_SIZE(hypervisors));
    if (!h)
        return;
    printk(KERN_INFO "Hypervisor detected: %s\n", h->name);
    x86_hyper = h;
    if (h->set_cpu_features)
        h->set_cpu_features(&boot_cpu_data);
    if (h->init_platform)
        h->init_platform();
}

void init_hypervisor(struct cpuinfo_x86 *c)
{
    if (x86_hyper && x86_hyper->set_cpu_features)
        x86_hyper->set_cpu_features(c);
}

bool hypervisor_x2apic_available(void)
{
    return x86_hyper && x86_hyper->x2apic_available && x86_hyper->x2apic_available();
}

}
