// The HVM guest: detection through the CPUID leaves, the start-up that
// turns on the hypercall page, the shared-info page, event delivery, Xen
// IPIs and time, and the unplug of the emulated disks and NICs through
// the platform device's I/O ports.
#include "xen-ops.h"
#include "cpu_ops_pv.h"
#include <tovra/bug.h>
#include <tovra/cpu.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/xen/events.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/memory.h>
#include <tovra/xen/xen.h>
#include <x86/hypervisor.h>
#include <x86/io.h>
#include <x86/msr.h>
#include <x86/page.h>
#include <x86/paravirt_types.h>
#include <x86/processor.h>
#include <x86/setup_boot.h>
#include <x86/x86_init.h>

namespace {

u8 port_inb(u16 port) { return inb(port); }
u16 port_inw(u16 port) { return inw(port); }
void port_outw(u16 v, u16 port) { outw(v, port); }
void port_outl(u32 v, u16 port) { outl(v, port); }

struct shared_info *hvm_shared_page;

struct notifier_block xen_hvm_cpu_notifier = {
    .notifier_call = xen_hvm_cpu_notify,
    .next = nullptr,
    .priority = 0,
};

void __init init_hvm_pv_info(void)
{
    u32 base = xen_cpuid_base();
    u32 eax, ebx, ecx, edx;
    cpuid(base + 1, &eax, &ebx, &ecx, &edx);
    printk(KERN_INFO "Xen version %d.%d.\n", eax >> 16, eax & 0xffff);
    cpuid(base + 2, &eax, &ebx, &ecx, &edx);
    u32 msr = ebx;
    u64 pfn = __pa_symbol(hypercall_page);
    wrmsr_safe(msr, (u32)pfn, (u32)(pfn >> 32));
    xen_setup_features();
    pv_info.name = "Xen HVM";
    xen_domain_type = XEN_HVM_DOMAIN;
}

// Compares over the token's own length, so "ide" names "ide-disks" and
// an empty token names "all".
bool token_is(const char *tok, size_t len, const char *name)
{
    return !strncmp(tok, name, len);
}

int check_platform_magic(void)
{
    if (xen_platform_io.inw(XEN_IOPORT_MAGIC) != XEN_IOPORT_MAGIC_VAL) {
        printk(KERN_ERR "Xen Platform PCI: unrecognised magic value\n");
        return -1;
    }
    u8 protocol = xen_platform_io.inb(XEN_IOPORT_PROTOVER);
    printk(KERN_DEBUG "Xen Platform PCI: I/O protocol version %d\n", protocol);
    if (protocol != 1) {
        printk(KERN_WARNING "Xen Platform PCI: unknown I/O protocol version");
        return -2;
    }
    xen_platform_io.outw(XEN_IOPORT_PRODUCT_NUMBER, XEN_IOPORT_PRODNUM);
    xen_platform_io.outl(XEN_IOPORT_DRIVER_VERSION, XEN_IOPORT_DRVVER);
    if (xen_platform_io.inw(XEN_IOPORT_MAGIC) != XEN_IOPORT_MAGIC_VAL) {
        printk(KERN_ERR "Xen Platform: blacklisted by host\n");
        return -3;
    }
    return 0;
}

} // namespace

extern "C" {

int xen_emul_unplug;
int xen_platform_pci_unplug;
EXPORT_SYMBOL_GPL(xen_platform_pci_unplug);

struct xen_platform_io_ops xen_platform_io = {
    .inb = port_inb,
    .inw = port_inw,
    .outw = port_outw,
    .outl = port_outl,
};

u32 xen_cpuid_base(void)
{
    for (u32 base = 0x40000000; base < 0x40010000; base += 0x100) {
        u32 eax, sig[3];
        cpuid(base, &eax, &sig[0], &sig[1], &sig[2]);
        if (!memcmp(sig, "XenVMMXenVMM", 12) && eax - base >= 2)
            return base;
    }
    return 0;
}

u32 xen_hvm_platform(void)
{
    if (xen_pv_domain())
        return 0;
    return xen_cpuid_base();
}

void xen_hvm_init_shared_info(void)
{
    if (!hvm_shared_page) {
        hvm_shared_page = (struct shared_info *)extend_brk_nopanic(PAGE_SIZE, PAGE_SIZE);
        BUG_ON(!hvm_shared_page);
    }
    struct xen_add_to_physmap xatp = {
        .domid = DOMID_SELF,
        .size = 0,
        .space = XENMAPSPACE_shared_info,
        .idx = 0,
        .gpfn = (xen_pfn_t)(__pa(hvm_shared_page) >> PAGE_SHIFT),
    };
    if (HYPERVISOR_memory_op(XENMEM_add_to_physmap, &xatp))
        BUG();
    HYPERVISOR_shared_info = hvm_shared_page;
    int cpu;
    for_each_online_cpu(cpu) {
        if (cpu >= XEN_LEGACY_MAX_VCPUS)
            break;
        per_cpu(xen_vcpu, cpu) = &HYPERVISOR_shared_info->vcpu_info[cpu];
    }
}

int xen_hvm_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    if ((action & ~CPU_TASKS_FROZEN) == CPU_UP_PREPARE) {
        xen_vcpu_setup(cpu);
        if (xen_have_vector_callback && xen_feature(XENFEAT_hvm_safe_pvclock))
            xen_setup_timer(cpu);
    }
    return NOTIFY_OK;
}

void __init xen_hvm_guest_init(void)
{
    init_hvm_pv_info();
    xen_hvm_init_shared_info();
    // A panicking HVM domain reports the crash like a PV one.
    xen_panic_handler_init();
    if (xen_feature(XENFEAT_hvm_callback_vector))
        xen_have_vector_callback = 1;
    xen_hvm_smp_init();
    __register_cpu_notifier(&xen_hvm_cpu_notifier);
    xen_unplug_emulated_devices();
    x86_init.irqs.intr_init = xen_init_IRQ;
    xen_hvm_init_time_ops();
    xen_hvm_init_mmu_ops();
}

bool xen_hvm_need_lapic(void)
{
    if (!xen_hvm_domain())
        return false;
    if (xen_feature(XENFEAT_hvm_pirqs) && xen_have_vector_callback)
        return false;
    return true;
}
EXPORT_SYMBOL_GPL(xen_hvm_need_lapic);

bool xen_x2apic_para_available(void)
{
    return xen_hvm_need_lapic();
}

const struct hypervisor_x86 x86_hyper_xen_hvm = {
    .name = "Xen HVM",
    .detect = xen_hvm_platform,
    .set_cpu_features = nullptr,
    .init_platform = xen_hvm_guest_init,
    .x2apic_available = xen_x2apic_para_available,
};
EXPORT_SYMBOL(x86_hyper_xen_hvm);

int parse_xen_emul_unplug(char *arg)
{
    static const struct {
        const char *name;
        int bits;
    } options[] = {
        { "all", XEN_UNPLUG_ALL },
        { "ide-disks", XEN_UNPLUG_ALL_IDE_DISKS },
        { "aux-ide-disks", XEN_UNPLUG_AUX_IDE_DISKS },
        { "nics", XEN_UNPLUG_ALL_NICS },
        { "unnecessary", XEN_UNPLUG_UNNECESSARY },
        { "never", XEN_UNPLUG_NEVER },
    };
    if (!arg)
        return 0;
    for (char *p = arg;;) {
        char *q = strchr(p, ',');
        size_t len = q ? (size_t)(q - p) : strlen(p);
        bool matched = false;
        for (const auto &o : options) {
            if (len <= strlen(o.name) && token_is(p, len, o.name)) {
                xen_emul_unplug |= o.bits;
                matched = true;
                break;
            }
        }
        if (!matched)
            printk(KERN_WARNING "unrecognised option '%s' in parameter 'xen_emul_unplug'\n", p);
        if (!q)
            break;
        p = q + 1;
    }
    return 0;
}
early_param("xen_emul_unplug", parse_xen_emul_unplug);

void xen_unplug_emulated_devices(void)
{
    if (xen_emul_unplug & XEN_UNPLUG_NEVER)
        return;
    int r = check_platform_magic();
    if (r && !(r == -1 && (xen_emul_unplug & XEN_UNPLUG_UNNECESSARY)))
        return;
    if (!r) {
        if (!xen_emul_unplug) {
            printk(KERN_INFO "Netfront and the Xen platform PCI driver have been compiled for "
                             "this kernel: unplug emulated NICs.\n");
            xen_emul_unplug |= XEN_UNPLUG_ALL_NICS;
            printk(KERN_INFO "Blkfront and the Xen platform PCI driver have been compiled for "
                             "this kernel: unplug emulated disks.\n"
                             "You might have to change the root device\n"
                             "from /dev/hd[a-d] to /dev/xvd[a-d]\n"
                             "in your root= kernel command line option\n");
            xen_emul_unplug |= XEN_UNPLUG_ALL_IDE_DISKS;
        }
        if (!(xen_emul_unplug & XEN_UNPLUG_UNNECESSARY))
            xen_platform_io.outw((u16)xen_emul_unplug, XEN_IOPORT_UNPLUG);
    }
    xen_platform_pci_unplug = xen_emul_unplug;
}

bool xen_has_pv_devices(void)
{
    if (!xen_domain())
        return false;
    if (!xen_hvm_domain())
        return true;
    if (!xen_platform_pci_unplug || (xen_platform_pci_unplug & XEN_UNPLUG_NEVER))
        return false;
    return xen_platform_pci_unplug & (XEN_UNPLUG_ALL | XEN_UNPLUG_UNNECESSARY);
}
EXPORT_SYMBOL_GPL(xen_has_pv_devices);

bool xen_has_pv_nic_devices(void)
{
    if (xen_hvm_domain() && (xen_platform_pci_unplug & (XEN_UNPLUG_ALL_NICS | XEN_UNPLUG_ALL)))
        return true;
    return xen_has_pv_devices();
}
EXPORT_SYMBOL_GPL(xen_has_pv_nic_devices);

bool xen_has_pv_disk_devices(void)
{
    if (xen_hvm_domain() &&
        (xen_platform_pci_unplug &
         (XEN_UNPLUG_ALL_IDE_DISKS | XEN_UNPLUG_AUX_IDE_DISKS | XEN_UNPLUG_ALL)))
        return true;
    return xen_has_pv_devices();
}
EXPORT_SYMBOL_GPL(xen_has_pv_disk_devices);

bool xen_has_pv_and_legacy_disk_devices(void)
{
    return xen_hvm_domain() && (xen_platform_pci_unplug & XEN_UNPLUG_UNNECESSARY);
}
EXPORT_SYMBOL_GPL(xen_has_pv_and_legacy_disk_devices);

} // extern "C"
