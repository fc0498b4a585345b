// The VMware guest: QEMU's backdoor port answered for real, and the
// frequency answers a hypervisor may get wrong, through a stand-in port.
#include "../hvsim_ktest.h"
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/ktest.h>
#include <tovra/math64.h>
#include <x86/hypervisor.h>
#include <x86/tsc.h>
#include <x86/vmware.h>
#include <x86/x86_init.h>

namespace {

vmware_regs fake_answer;
void fake_port(u32, struct vmware_regs *out)
{
    *out = fake_answer;
}

// Swaps the port for the case's answers.
struct fake_port_scope {
    void (*saved)(u32, struct vmware_regs *) = vmware_port_call;
    unsigned long lpj = preset_lpj;
    unsigned long (*calibrate)(void) = x86_platform.calibrate_tsc;
    fake_port_scope() { vmware_port_call = fake_port; }
    ~fake_port_scope()
    {
        vmware_port_call = saved;
        preset_lpj = lpj;
        x86_platform.calibrate_tsc = calibrate;
    }
};

} // namespace

// QEMU answers the version command with the magic; with the hypervisor
// bit hidden, detection goes by the firmware serial number and the port.
KTEST(hvsim_vmware, backdoor_answers_and_serial_detection)
{
    struct vmware_regs r;
    vmware_port_native(VMWARE_PORT_CMD_GETVERSION, &r);
    KEXPECT_EQ(r.ebx, (u32)VMWARE_HYPERVISOR_MAGIC);
    KEXPECT(r.eax != 0xffffffffu, "%#x", r.eax);
    // The bit set and another signature: not VMware.
    KEXPECT_EQ(vmware_platform(), 0u);
    hvsim::set_hypervisor_bit(false);
    KEXPECT_EQ(vmware_platform(), 1u);
    hvsim::set_hypervisor_bit(true);
}

// QEMU answers the frequency command without a frequency (EBX all ones)
// and the virtual-CPU command without the x2APIC bit: the guest keeps its
// own calibration, says so, and reports no legacy x2APIC.
KTEST(hvsim_vmware, qemu_gives_no_frequency_and_no_x2apic)
{
    struct vmware_regs r;
    vmware_port_native(VMWARE_PORT_CMD_GETHZ, &r);
    KEXPECT_EQ(r.ebx, 0xffffffffu);
    unsigned long (*saved)(void) = x86_platform.calibrate_tsc;
    x86_platform.calibrate_tsc = native_calibrate_tsc;
    {
        ktest_console_capture cap;
        vmware_platform_setup();
        KEXPECT(cap.contains("Failed to get TSC freq from the hypervisor"), "%s", cap.finish());
    }
    KEXPECT(x86_platform.calibrate_tsc == native_calibrate_tsc);
    x86_platform.calibrate_tsc = saved;
    KEXPECT(!vmware_legacy_x2apic_available());
}

// A usable frequency becomes the calibration (and the preset loops per
// jiffy unless one was given); none, zero or one past 32 bits of kHz keep
// native calibration, without stopping the kernel.
KTEST(hvsim_vmware, tsc_frequency_answers)
{
    fake_port_scope s;
    struct {
        u32 eax, ebx;
        bool usable;
        unsigned long khz;
    } cases[] = {
        { 2400000000u, 0, true, 2400000 },
        { 0x2345, 0x1, true, (unsigned long)(0x100002345ULL / 1000) },
        { 0, 0xffffffffu, false, 0 },
        { 0, 0, false, 0 },
        { 999, 0, false, 0 },
        { 0, 0x40000000u, false, 0 },     // 4.6e18 Hz
    };
    for (auto &c : cases) {
        fake_answer = { c.eax, c.ebx, 0, 0 };
        x86_platform.calibrate_tsc = native_calibrate_tsc;
        {
            ktest_console_capture cap;
            vmware_platform_setup();
            bool installed = x86_platform.calibrate_tsc == vmware_get_tsc_khz;
            KEXPECT_EQ(installed, c.usable, "hz %#x:%#x", c.ebx, c.eax);
            if (!c.usable)
                KEXPECT(cap.contains("Failed to get TSC freq from the hypervisor"), "%s",
                        cap.finish());
        }
        preset_lpj = 0;
        unsigned long khz = vmware_get_tsc_khz();
        if (c.usable) {
            KEXPECT_EQ(khz, c.khz, "hz %#x:%#x", c.ebx, c.eax);
            KEXPECT_EQ(preset_lpj, (unsigned long)div_u64((u64)c.khz * 1000, HZ));
            preset_lpj = 12345;
            vmware_get_tsc_khz();
            KEXPECT_EQ(preset_lpj, 12345UL, "a preset value stays");
        } else {
            KEXPECT(khz > tsc_khz / 2 && khz < tsc_khz * 2, "native %lu, tsc %lu", khz, tsc_khz);
            KEXPECT_EQ(preset_lpj, 0UL);
        }
    }
}

// The legacy x2APIC answer: bit 31 clear and bit 3 set.
KTEST(hvsim_vmware, legacy_x2apic_answer)
{
    fake_port_scope s;
    const struct { u32 eax; bool want; } cases[] = {
        { 0x8, true }, { 0x0, false }, { 0x80000008u, false }, { 0xffffffffu, false },
    };
    for (auto &c : cases) {
        fake_answer = { c.eax, 0, 0, 0 };
        KEXPECT_EQ(vmware_legacy_x2apic_available(), c.want, "eax %#x", c.eax);
    }
}
