// The VMware guest: detection by CPUID or by the firmware's serial number
// and the backdoor port, and the TSC frequency the hypervisor reports.
#include <tovra/delay.h>
#include <tovra/dmi.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/math64.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <x86/cpufeature.h>
#include <x86/hypervisor.h>
#include <x86/processor.h>
#include <x86/tsc.h>
#include <x86/vmware.h>
#include <x86/x86_init.h>

namespace {

// A frequency the rest of the kernel can divide by and that fits the
// 32-bit kHz it is kept in; anything else is the hypervisor's fault and
// native calibration stands.
constexpr u64 MIN_TSC_HZ = 1000000;          // 1 MHz
constexpr u64 MAX_TSC_KHZ = 0xffffffffULL;

// kHz from the GETHZ answer, or 0 when there is no usable answer.
unsigned long hz_answer_khz(const vmware_regs &r)
{
    if (r.ebx == 0xffffffffu)
        return 0;
    u64 hz = ((u64)r.ebx << 32) | r.eax;
    u64 khz = div_u64(hz, 1000);
    if (hz < MIN_TSC_HZ || khz > MAX_TSC_KHZ)
        return 0;
    return (unsigned long)khz;
}

} // namespace

extern "C" {

void vmware_port_native(u32 cmd, struct vmware_regs *out)
{
    u32 a = VMWARE_HYPERVISOR_MAGIC, b = 0xffffffffu, c = cmd, d = VMWARE_HYPERVISOR_PORT;
    asm volatile("inl (%%dx), %%eax" : "+a"(a), "+b"(b), "+c"(c), "+d"(d) : : "memory");
    out->eax = a;
    out->ebx = b;
    out->ecx = c;
    out->edx = d;
}

void (*vmware_port_call)(u32 cmd, struct vmware_regs *out) = vmware_port_native;

u32 vmware_platform(void)
{
    if (cpuid_ecx(1) & (1u << 31)) {
        unsigned int eax, sig[3];
        cpuid(0x40000000, &eax, &sig[0], &sig[1], &sig[2]);
        return !memcmp(sig, "VMwareVMware", 12) ? 0x40000000 : 0;
    }
    if (dmi_available) {
        const char *serial = dmi_get_system_info(DMI_PRODUCT_SERIAL);
        if (serial && strstr(serial, "VMware")) {
            struct vmware_regs r;
            vmware_port_call(VMWARE_PORT_CMD_GETVERSION, &r);
            if (r.eax != 0xffffffffu && r.ebx == VMWARE_HYPERVISOR_MAGIC)
                return 1;
        }
    }
    return 0;
}

void vmware_set_cpu_features(struct cpuinfo_x86 *c)
{
    set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
    set_cpu_cap(c, X86_FEATURE_TSC_RELIABLE);
}

// A zero or absurd answer falls back to native calibration (the hypervisor
// controls it: no assertion on it).
unsigned long vmware_get_tsc_khz(void)
{
    struct vmware_regs r;
    vmware_port_call(VMWARE_PORT_CMD_GETHZ, &r);
    unsigned long khz = hz_answer_khz(r);
    if (!khz) {
        printk(KERN_WARNING "TSC freq from the hypervisor unusable; calibrating\n");
        return native_calibrate_tsc();
    }
    printk(KERN_INFO "TSC freq read from hypervisor : %lu.%03lu MHz\n", khz / 1000, khz % 1000);
    if (!preset_lpj)
        preset_lpj = (unsigned long)div_u64((u64)khz * 1000, HZ);
    return khz;
}

void vmware_platform_setup(void)
{
    struct vmware_regs r;
    vmware_port_call(VMWARE_PORT_CMD_GETHZ, &r);
    if (hz_answer_khz(r))
        x86_platform.calibrate_tsc = vmware_get_tsc_khz;
    else
        printk(KERN_WARNING "Failed to get TSC freq from the hypervisor\n");
}

bool vmware_legacy_x2apic_available(void)
{
    struct vmware_regs r;
    vmware_port_call(VMWARE_PORT_CMD_GETVCPU_INFO, &r);
    return !(r.eax & (1u << 31)) && (r.eax & (1u << 3));
}

const struct hypervisor_x86 x86_hyper_vmware = {
    .name = "VMware",
    .detect = vmware_platform,
    .set_cpu_features = vmware_set_cpu_features,
    .init_platform = vmware_platform_setup,
    .x2apic_available = vmware_legacy_x2apic_available,
};
EXPORT_SYMBOL(x86_hyper_vmware);

}
