// The paravirtual start against the recording hypervisor: the kernel-only
// services it calls are recording doubles here, i386_start_kernel among
// them, so a start runs to its end and returns to the test.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "hypercall_mock.h"
#include "host_doubles.h"
#include "host_log.h"
#include "cpu_ops_pv.h"
#include "xen-ops.h"
#include <tovra/console.h>
#include <tovra/gfp.h>
#include <tovra/init.h>
#include <tovra/percpu.h>
#include <tovra/panic.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/xen/interface/memory.h>
#include <tovra/xen/features.h>
#include <tovra/xen/interface/callback.h>
#include <tovra/xen/interface/platform.h>
#include <tovra/xen/interface/physdev.h>
#include <tovra/xen/interface/version.h>
#include <tovra/xen/xen.h>
#include <acpi/acpi.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/bootparam.h>
#include <x86/cpufeature.h>
#include <x86/desc.h>
#include <x86/pci_x86.h>
#include <x86/pgalloc.h>
#include <x86/processor.h>
#include <x86/reboot.h>
#include <x86/suspend.h>
#include <x86/vdso.h>
#include <x86/x86_init.h>
#include <x86/xen/irq.h>
#include <x86/xen/setup.h>

namespace {

// One log of what the start did, in order: the doubles' names and the
// hypercalls as "op/first argument".
std::vector<std::string> steps;
void step(const std::string &s) { steps.push_back(s); }

// What the test's machine is.
struct machine {
    bool initial = false;
    unsigned version = 0x00040001;      // xen_version 0
    std::vector<unsigned> features;
    unsigned leaf1_ecx = 0;             // the hypervisor's CPUID leaf 1
    unsigned leaf1_edx = 0xffffffff;
    unsigned native_ecx1 = 0, native_ecx5 = 0x11, native_edx5 = 0x22;
    // A call the test answers itself; 1 leaves it to the defaults below.
    std::function<long(const xen_mock_call &)> answer;
} cfg;

// Captured when the common start is reached.
struct at_common_start {
    bool reached = false;
    decltype(pv_cpu_ops.load_gdt) load_gdt_in_switch = nullptr;
    decltype(pv_cpu_ops.load_gdt) load_gdt = nullptr;
} seen;

unsigned long reserved_top;

PV_ABI void test_cpuid(unsigned *ax, unsigned *bx, unsigned *cx, unsigned *dx)
{
    step("cpuid");
    unsigned leaf = *ax;
    *bx = 0;
    *cx = leaf == 1 ? cfg.leaf1_ecx : 0;
    *dx = leaf == 1 ? cfg.leaf1_edx : 0;
    xen_cpuid_mask(leaf, bx, cx, dx);
}

unsigned long cr0_value = 0x11;
PV_ABI unsigned long test_read_cr0(void) { return cr0_value; }
PV_ABI void test_write_cr0(unsigned long v) { cr0_value = v; }

struct apic test_apic;

} // namespace

// The kernel-only services the start reaches.
extern "C" {
struct pv_info pv_info;
struct pv_init_ops pv_init_ops;
struct pv_apic_ops pv_apic_ops;
struct pv_cpu_ops pv_cpu_ops;
struct pv_irq_ops pv_irq_ops;
// pv_mmu_ops, _paravirt_nop: hypercall_mock_test.cpp; x86_init,
// x86_init_noop, xen_features: time_test.cpp; the entries of
// the hypervisor but SYSENTER's: smp_pv_test.cpp.
struct machine_ops machine_ops;
struct apic *apic = &test_apic;
int acpi_pci_disabled, acpi_noirq;   // acpi_disabled: tables_test.cpp
char boot_command_line[COMMAND_LINE_SIZE];
unsigned int pci_probe = PCI_PROBE_BIOS | 0x10;
struct cpuinfo_x86 new_cpu_data;
u64 __supported_pte_mask = ~0ULL;
gfp_t __userpte_alloc_gfp = GFP_KERNEL | __GFP_HIGHMEM;
int pat_enabled = 1;
int (*acpi_suspend_lowlevel)(void);
// Start-up data until it is marked read-only: writable here too.
__attribute__((section(".data.vdso_pages"))) const char vdso32_int80_start[0x400] = {};
__attribute__((section(".data.vdso_pages"))) const char vdso32_int80_end[1] = {};
__attribute__((section(".data.vdso_pages"))) const char vdso32_sysenter_start[0x400] = {};
__attribute__((section(".data.vdso_pages"))) const char vdso32_sysenter_end[1] = {};
void xen_sysenter_target(void) {}

void xen_setup_features(void)
{
    step("features");
    memset(xen_features, 0, sizeof(xen_features));
    for (unsigned f : cfg.features)
        xen_features[f] = 1;
}
void xen_init_cpu_ops(void)
{
    step("cpu_ops");
    pv_cpu_ops.cpuid = test_cpuid;
    pv_cpu_ops.read_cr0 = test_read_cr0;
    pv_cpu_ops.write_cr0 = test_write_cr0;
}
// The event-channel set-up the interrupt-flag operations name.
void xen_init_IRQ(void) {}
int pci_xen_init(void) { return 0; }   // the sleep hand-over: acpi.cpp
void x86_configure_nx(void) { step("nx"); }
void switch_to_new_gdt(int cpu)
{
    step("switch_gdt " + std::to_string(cpu));
    seen.load_gdt_in_switch = pv_cpu_ops.load_gdt;
}
void reserve_top_address(unsigned long reserve)
{
    step("reserve_top");
    reserved_top = reserve;
}
void cpu_detect(struct cpuinfo_x86 *) { step("cpu_detect"); }
void xen_raw_console_write(const char *s) { step(std::string("raw ") + s); }
void xen_raw_printk(const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    step(std::string("raw ") + buf);
}
void disable_acpi(void) { acpi_disabled = acpi_pci_disabled = acpi_noirq = 1; }
void disable_cpuidle(void) { step("no cpuidle"); }
void disable_cpufreq(void) { step("no cpufreq"); }
bool xen_set_default_idle(void) { return false; }
acpi_status acpi_enter_sleep_state(u8 state) { step("sleep " + std::to_string(state)); return 0; }
void xen_init_vga(const struct dom0_vga_console_info *, size_t size)
{
    step("vga " + std::to_string(size));
}
void xen_init_apic(void) { step("io_apic"); }
void pci_request_acs(void) { step("acs"); }
void x86_init_uint_noop(unsigned int) {}
void xen_cpuid_native(unsigned *ax, unsigned *bx, unsigned *cx, unsigned *dx)
{
    unsigned leaf = *ax;
    *bx = 0;
    *cx = leaf == 1 ? cfg.native_ecx1 : leaf == 5 ? cfg.native_ecx5 : 0;
    *dx = leaf == 5 ? cfg.native_edx5 : 0;
}
void i386_start_kernel(void)
{
    step("common start");
    seen.reached = true;
    seen.load_gdt = pv_cpu_ops.load_gdt;
}
}

namespace {

constexpr unsigned CPUID1_XSAVE = 1u << 26, CPUID1_OSXSAVE = 1u << 27;
constexpr unsigned CPUID1_EST = 1u << 7, CPUID1_MONITOR = 1u << 3;

std::string hc_name(const xen_mock_call &c)
{
    return "hc " + std::to_string(c.op) + "/" + std::to_string(c.a[0]);
}

// A domain of 64 pages started by the mock hypervisor.
struct started_domain {
    started_domain() : dom(64)
    {
        steps.clear();
        seen = {};
        reserved_top = 0;
        memset(&boot_params, 0, sizeof(boot_params));
        memset(console_cmdline, 0, sizeof(console_cmdline));
        x86_init = {};
        machine_ops = {};
        test_apic = {};
        pv_info = {};
        pv_cpu_ops = {};
        pv_mmu_ops = {};
        saved_calls = xen_pv_start_calls;
        xen_pv_start_calls.init_mmu_ops = [] { step("mmu_ops"); };
        xen_pv_start_calls.setup_kernel_pagetable = [](pgd_t *, unsigned long) {
            step("kernel_pagetable");
        };
        xen_pv_start_calls.smp_init = [] { step("smp_init"); };
        cpuid_leaf1_edx_mask = cpuid_leaf1_ecx_mask = ~0U;
        cpuid_leaf1_ecx_set_mask = cpuid_leaf5_ecx_val = cpuid_leaf5_edx_val = 0;
        __supported_pte_mask = ~0ULL;
        pci_probe = PCI_PROBE_BIOS | 0x10;
        dom.si.flags = cfg.initial ? SIF_INITDOMAIN | SIF_PRIVILEGED : 0;
        strcpy((char *)dom.si.cmd_line, "console=hvc0");
        mock.m.answer = [](const xen_mock_call &c) -> long {
            if (c.op != __HYPERVISOR_multicall)
                step(hc_name(c));
            if (cfg.answer)
                if (long r = cfg.answer(c); r != 1)
                    return r;
            if (c.op == __HYPERVISOR_xen_version && c.a[0] == XENVER_version)
                return cfg.version;
            return 0;
        };
    }
    // What other suites in this process read is as it was.
    ~started_domain()
    {
        xen_domain_type = XEN_NATIVE;
        xen_pv_start_calls = saved_calls;
        have_vcpu_info_placement = false;
        per_cpu(xen_vcpu, 0) = saved_vcpu;
        early_boot_irqs_disabled = saved_irqs_disabled;
        cpuid_leaf1_edx_mask = cpuid_leaf1_ecx_mask = ~0U;
        cpuid_leaf1_ecx_set_mask = cpuid_leaf5_ecx_val = cpuid_leaf5_edx_val = 0;
        memset(&boot_params, 0, sizeof(boot_params));
        memset(console_cmdline, 0, sizeof(console_cmdline));
        cfg = {};
    }
    void start()
    {
        xen_start_kernel();
        ASSERT_TRUE(seen.reached);
    }
    xen_mock_scope mock;
    p2m_domain dom;
    struct vcpu_info *saved_vcpu = per_cpu(xen_vcpu, 0);
    struct xen_pv_start_calls saved_calls;
    bool saved_irqs_disabled = early_boot_irqs_disabled;
};

// Where each of `want` stands in the log; fails at the first missing or
// out of order.
void expect_in_order(const std::vector<std::string> &want)
{
    size_t at = 0;
    for (const auto &w : want) {
        size_t found = at;
        while (found < steps.size() && steps[found] != w)
            found++;
        if (found == steps.size()) {
            std::string log;
            for (const auto &s : steps)
                log += "  " + s + "\n";
            ADD_FAILURE() << "\"" << w << "\" missing after step " << at << "; the log:\n" << log;
            return;
        }
        at = found + 1;
    }
}

int count_of(const std::string &s)
{
    int n = 0;
    for (const auto &x : steps)
        n += x == s;
    return n;
}

TEST(XenPvStart, WithoutStartInfoNothingHappens)
{
    xen_mock_scope mock;
    steps.clear();
    struct start_info *saved = xen_start_info;
    xen_start_info = nullptr;
    xen_domain_type = XEN_NATIVE;
    x86_init = {};
    xen_start_kernel();
    EXPECT_TRUE(mock.m.calls.empty());
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(xen_domain_type, XEN_NATIVE);
    EXPECT_EQ(x86_init.oem.banner, nullptr);
    xen_start_info = saved;
}

TEST(XenPvStart, OrdinaryDomainInOrder)
{
    started_domain d;
    d.start();
    const std::string machphys = "hc " + std::to_string(__HYPERVISOR_memory_op) + "/" +
                                 std::to_string(XENMEM_machphys_mapping);
    const std::string top = "hc " + std::to_string(__HYPERVISOR_xen_version) + "/" +
                            std::to_string(XENVER_platform_parameters);
    const std::string iopl = "hc " + std::to_string(__HYPERVISOR_physdev_op) + "/" +
                             std::to_string(PHYSDEVOP_set_iopl);
    const std::string runstate = "hc " + std::to_string(__HYPERVISOR_vcpu_op) + "/" +
                                 std::to_string(VCPUOP_register_runstate_memory_area);
    expect_in_order({ "features", machphys, "cpu_ops", "mmu_ops", "nx",
                      "switch_gdt 0", "cpuid", "smp_init", "raw mapping kernel into physical memory\n",
                      "kernel_pagetable", top, "reserve_top", iopl, "cpu_detect", "cpuid",
                      "raw about to get started...\n", runstate, "common start" });
    EXPECT_EQ(steps.back(), "common start");

    EXPECT_EQ(xen_domain_type, XEN_PV_DOMAIN);
    EXPECT_TRUE(have_vcpu_info_placement);
    // The GDT switch ran on the boot forms, which are gone afterwards.
    EXPECT_EQ(seen.load_gdt_in_switch, xen_load_gdt_boot);
    EXPECT_EQ(seen.load_gdt, xen_load_gdt);
    EXPECT_EQ(pv_cpu_ops.write_gdt_entry, xen_write_gdt_entry);

    EXPECT_STREQ(pv_info.name, "Xen");
    EXPECT_EQ(pv_info.kernel_rpl, 1u);
    EXPECT_EQ(pv_info.paravirt_enabled, 1);
    EXPECT_EQ(pv_init_ops.patch, xen_patch);
    EXPECT_EQ(x86_init.resources.memory_setup, xen_memory_setup);
    EXPECT_EQ(x86_init.oem.arch_setup, xen_arch_setup);
    EXPECT_EQ(x86_init.oem.banner, xen_banner);
    EXPECT_EQ(x86_init.pci.arch_init, pci_xen_init);
    EXPECT_EQ(machine_ops.restart, xen_restart);
    EXPECT_EQ(machine_ops.halt, xen_machine_halt);
    EXPECT_EQ(machine_ops.power_off, xen_machine_power_off);
    EXPECT_EQ(machine_ops.shutdown, xen_machine_halt);
    EXPECT_EQ(machine_ops.crash_shutdown, xen_crash_shutdown);
    EXPECT_EQ(machine_ops.emergency_restart, xen_emergency_restart);
    EXPECT_EQ(apic->read, xen_apic_read);
    EXPECT_EQ(apic->get_apic_id, xen_get_apic_id);
    EXPECT_EQ(pv_mmu_ops.ptep_modify_prot_start, nullptr) << "without the preserve-A/D feature";

    EXPECT_EQ(__supported_pte_mask & (_PAGE_GLOBAL | _PAGE_PCD | _PAGE_PWT), 0u);
    EXPECT_NE(__supported_pte_mask & _PAGE_IOMAP, 0u);
    EXPECT_EQ(__userpte_alloc_gfp & __GFP_HIGHMEM, 0u);
    EXPECT_EQ(pat_enabled, 0);
    EXPECT_EQ(pci_probe, 0x10u);
    EXPECT_EQ(boot_params.hdr.type_of_loader, 0x90);
    EXPECT_EQ(xen_initial_gdt, &per_cpu(gdt_page, 0).gdt[0]);
    EXPECT_EQ(new_cpu_data.wp_works_ok, 1);
    EXPECT_TRUE(cpu_has(&new_cpu_data, X86_FEATURE_FPU));
    // Capability word 0 as the filter leaves it: no MTRR, ACPI or ACC.
    EXPECT_EQ(new_cpu_data.x86_capability[0], 0xDFBFEFFFu);

    EXPECT_STREQ(console_cmdline[0].name, "xenboot");
    EXPECT_STREQ(console_cmdline[1].name, "tty");
    EXPECT_STREQ(console_cmdline[2].name, "hvc");
    EXPECT_EQ(count_of("vga 0"), 0);
    EXPECT_EQ(count_of("acs"), 0);
}

TEST(XenPvStart, InitialDomainTakesTheMachine)
{
    cfg.initial = true;
    cfg.features = { XENFEAT_supervisor_mode_kernel, XENFEAT_mmu_pt_update_preserve_ad };
    cfg.answer = [](const xen_mock_call &c) -> long {
        if (c.op == __HYPERVISOR_platform_op) {
            auto *op = (struct xen_platform_op *)c.a[0];
            if (op->cmd == XENPF_firmware_info &&
                op->u.firmware_info.type == XEN_FW_KBD_SHIFT_FLAGS) {
                op->u.firmware_info.u.kbd_shift_flags = 0x20;
                return 0;
            }
            return -ENODEV;
        }
        return 1;
    };
    started_domain d;
    // The console record right after the fixed fields.
    d.dom.si.console.dom0.info_off = sizeof(struct start_info);
    d.dom.si.console.dom0.info_size = 64;
    d.start();
    expect_in_order({ "cpu_detect", "vga 64", "io_apic", "acs", "common start" });
    EXPECT_EQ(d.dom.si.console.dom0.info_off, 0u) << "the console fields are cleared";
    EXPECT_EQ(d.dom.si.console.dom0.info_size, 0u);
    EXPECT_EQ(boot_params.kbd_status, 0x20);
    EXPECT_EQ(pv_info.kernel_rpl, 0u) << "supervisor-mode kernel";
    EXPECT_NE(pv_mmu_ops.ptep_modify_prot_start, nullptr);
    EXPECT_NE(pv_mmu_ops.ptep_modify_prot_commit, nullptr);
    EXPECT_EQ(acpi_suspend_lowlevel, xen_acpi_suspend_lowlevel);
    EXPECT_EQ(x86_init.mpparse.find_smp_config, x86_init_noop);
    EXPECT_EQ(x86_init.mpparse.get_smp_config, x86_init_uint_noop);
    EXPECT_EQ(x86_init.pci.arch_init, nullptr);
    EXPECT_EQ(console_cmdline[0].name[0], '\0');
    EXPECT_EQ(boot_params.eddbuf_entries, 0) << "every disk request refused";
}

TEST(XenPvStart, CpuidFilter)
{
    struct {
        const char *what;
        bool initial;
        unsigned version, leaf1_ecx, native_ecx1;
        bool pdc_c_states;
        unsigned edx_mask, ecx_mask, set_mask, leaf5_ecx;
    } cases[] = {
        { "ordinary domain hides ACPI", false, 0x40002, CPUID1_XSAVE | CPUID1_OSXSAVE,
          CPUID1_EST | CPUID1_MONITOR, true, 0xDFBFEFFF, ~(1u << 21), 0, 0 },
        { "initial domain keeps ACPI, shows MONITOR", true, 0x40002,
          CPUID1_XSAVE | CPUID1_OSXSAVE, CPUID1_EST | CPUID1_MONITOR, true, 0xDFFFEFFF,
          ~(1u << 21), CPUID1_MONITOR, 0x11 },
        { "XSAVE without OSXSAVE hides both", true, 0x40002, CPUID1_XSAVE, 0, false, 0xDFFFEFFF,
          ~((1u << 21) | CPUID1_XSAVE | CPUID1_OSXSAVE), 0, 0 },
        { "Xen 4.1 keeps MONITOR hidden", true, 0x40001, 0, CPUID1_EST | CPUID1_MONITOR, true,
          0xDFFFEFFF, ~((1u << 21) | CPUID1_XSAVE | CPUID1_OSXSAVE), 0, 0 },
        { "no EST: no MONITOR", true, 0x40002, 0, CPUID1_MONITOR, true, 0xDFFFEFFF,
          ~((1u << 21) | CPUID1_XSAVE | CPUID1_OSXSAVE), 0, 0 },
        { "PDC without MWAIT C-states: leaf 5 not remembered", true, 0x40002, 0,
          CPUID1_EST | CPUID1_MONITOR, false, 0xDFFFEFFF,
          ~((1u << 21) | CPUID1_XSAVE | CPUID1_OSXSAVE), CPUID1_MONITOR, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cfg.initial = c.initial;
        cfg.version = c.version;
        cfg.leaf1_ecx = c.leaf1_ecx;
        cfg.native_ecx1 = c.native_ecx1;
        static bool pdc;
        pdc = c.pdc_c_states;
        static std::vector<std::vector<u32>> pdc_sent;
        pdc_sent.clear();
        cfg.answer = [](const xen_mock_call &k) -> long {
            if (k.op != __HYPERVISOR_platform_op)
                return 1;
            auto *op = (struct xen_platform_op *)k.a[0];
            if (op->cmd != XENPF_set_processor_pminfo)
                return -ENODEV;
            EXPECT_EQ(op->u.set_pminfo.id, ~0u);
            EXPECT_EQ(op->u.set_pminfo.type, (u32)XEN_PM_PDC);
            u32 *w = op->u.set_pminfo.u.pdc;
            pdc_sent.push_back({ w[0], w[1], w[2] });
            // The hypervisor clears what the processors cannot do.
            if (!pdc)
                w[2] &= ~0x300u;
            return 0;
        };
        started_domain d;
        d.start();
        EXPECT_EQ(cpuid_leaf1_edx_mask, c.edx_mask);
        EXPECT_EQ(cpuid_leaf1_ecx_mask, c.ecx_mask);
        EXPECT_EQ(cpuid_leaf1_ecx_set_mask, c.set_mask);
        EXPECT_EQ(cpuid_leaf5_ecx_val, c.leaf5_ecx);
        // The request goes out exactly when MONITOR is shown.
        EXPECT_EQ(pdc_sent.size(), c.set_mask ? 1u : 0u);
        if (!pdc_sent.empty()) {
            EXPECT_EQ(pdc_sent[0], (std::vector<u32>{ 1, 1, 0xB3B }));
        }
    }
}

TEST(XenPvStart, ReservedTop)
{
    struct top_case {
        long rc;
        unsigned long virt_start, reserved;
    };
    const top_case cases[] = {
        { 0, 0xF6000000, 0x0A000000 },
        { -ENOSYS, 0xF6000000, 0x0A800000 },     // refused: the default 0xF5800000
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rc);
        static const top_case *cur;
        cur = &c;
        cfg.answer = [](const xen_mock_call &k) -> long {
            if (k.op != __HYPERVISOR_xen_version || k.a[0] != XENVER_platform_parameters)
                return 1;
            if (cur->rc == 0)
                ((struct xen_platform_parameters *)k.a[1])->virt_start = cur->virt_start;
            return cur->rc;
        };
        started_domain d;
        d.start();
        EXPECT_EQ(reserved_top, c.reserved);
    }
}

TEST(XenPvStart, RefusedIoPrivilegeIsReportedAndTheStartGoesOn)
{
    cfg.answer = [](const xen_mock_call &k) -> long {
        return k.op == __HYPERVISOR_physdev_op && k.a[0] == PHYSDEVOP_set_iopl ? -EPERM : 1;
    };
    started_domain d;
    d.start();
    expect_in_order({ "raw physdev_op failed -1\n", "cpu_detect", "common start" });
}

TEST(XenPvStart, EddAndMbrStopAtTheFirstRefusal)
{
    cfg.initial = true;
    static std::vector<std::pair<u32, u32>> asked;
    asked.clear();
    cfg.answer = [](const xen_mock_call &k) -> long {
        if (k.op != __HYPERVISOR_platform_op)
            return 1;
        auto *op = (struct xen_platform_op *)k.a[0];
        if (op->cmd != XENPF_firmware_info)
            return -ENODEV;
        auto &fw = op->u.firmware_info;
        asked.push_back({ fw.type, fw.index });
        if (fw.type == XEN_FW_DISK_INFO && fw.index < 2) {
            u16 len;
            memcpy(&len, fw.u.disk_info.edd_params, 2);
            EXPECT_EQ(len, 74) << "the parameter buffer's length";
            fw.u.disk_info.device = (u8)(0x80 + fw.index);
            fw.u.disk_info.version = 0x30;
            fw.u.disk_info.interface_support = 7;
            fw.u.disk_info.legacy_max_cylinder = 1023;
            fw.u.disk_info.legacy_max_head = 15;
            fw.u.disk_info.legacy_sectors_per_track = 63;
            return 0;
        }
        if (fw.type == XEN_FW_DISK_MBR_SIGNATURE && fw.index < 3) {
            fw.u.disk_mbr_signature.mbr_signature = 0xabc0 + fw.index;
            return 0;
        }
        return -ENODEV;
    };
    started_domain d;
    d.start();
    EXPECT_EQ(boot_params.eddbuf_entries, 2);
    EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, 3);
    for (int i = 0; i < 2; i++) {
        const struct edd_info &e = boot_params.eddbuf[i];
        EXPECT_EQ(e.device, 0x80 + i);
        EXPECT_EQ(e.version, 0x30);
        EXPECT_EQ(e.interface_support, 7);
        EXPECT_EQ(e.legacy_max_cylinder, 1023);
        EXPECT_EQ(e.legacy_max_head, 15);
        EXPECT_EQ(e.legacy_sectors_per_track, 63);
    }
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[2], 0xabc2u);
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[3], 0u);
    std::vector<std::pair<u32, u32>> want = {
        { XEN_FW_KBD_SHIFT_FLAGS, 0 },
        { XEN_FW_DISK_INFO, 0 }, { XEN_FW_DISK_INFO, 1 }, { XEN_FW_DISK_INFO, 2 },
        { XEN_FW_DISK_MBR_SIGNATURE, 0 }, { XEN_FW_DISK_MBR_SIGNATURE, 1 },
        { XEN_FW_DISK_MBR_SIGNATURE, 2 }, { XEN_FW_DISK_MBR_SIGNATURE, 3 },
    };
    EXPECT_EQ(asked, want) << "nothing asked after a refusal";
}

TEST(XenPvStart, Banner)
{
    struct {
        unsigned version;
        const char *extra;
        std::vector<unsigned> features;
        const char *want;
    } cases[] = {
        { 0x00040001, "-rc", {},
          "Booting paravirtualized kernel on Xen\nXen version: 4.1-rc\n" },
        { 0x00040001, "", { XENFEAT_mmu_pt_update_preserve_ad },
          "Booting paravirtualized kernel on Xen\nXen version: 4.1 (preserve-AD)\n" },
        // Sixteen bytes without a terminator stay sixteen.
        { 0x0003000a, "-0123456789abcdeXX", { XENFEAT_auto_translated_physmap },
          "Booting paravirtualized kernel with PVH extensions on Xen\n"
          "Xen version: 3.10-0123456789abcde\n" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        static const char *extra;
        extra = c.extra;
        cfg.version = c.version;
        xen_mock_scope mock;
        mock.m.answer = [](const xen_mock_call &k) -> long {
            if (k.op != __HYPERVISOR_xen_version)
                return 0;
            if (k.a[0] == XENVER_extraversion) {
                memcpy((char *)k.a[1], extra, strnlen(extra, sizeof(xen_extraversion_t)));
                return 0;
            }
            return k.a[0] == XENVER_version ? cfg.version : -ENOSYS;
        };
        memset(xen_features, 0, sizeof(xen_features));
        for (unsigned f : c.features)
            xen_features[f] = 1;
        pv_info.name = "Xen";
        u64 since = log_next_seq;
        xen_banner();
        EXPECT_EQ(host_log_since(since), c.want);
        memset(xen_features, 0, sizeof(xen_features));
        cfg = {};
    }
}

TEST(XenPvStart, ArchSetup)
{
    struct {
        bool initial, sep;
        long sysenter_rc;
        bool acpi_off, sep_after;
    } cases[] = {
        { false, true, 0, true, true },
        { true, true, -EINVAL, false, false },      // a refused sysenter entry drops SEP
        { true, false, 0, false, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.initial * 4 + c.sep * 2 + (c.sysenter_rc != 0));
        static std::vector<struct callback_register> cbs;
        static long sysenter_rc;
        cbs.clear();
        sysenter_rc = c.sysenter_rc;
        cfg.initial = c.initial;
        xen_mock_scope mock;
        p2m_domain dom(16);
        dom.si.flags = c.initial ? SIF_INITDOMAIN : 0;
        memset(dom.si.cmd_line, 'x', sizeof(dom.si.cmd_line));
        xen_domain_type = XEN_PV_DOMAIN;
        mock.m.answer = [](const xen_mock_call &k) -> long {
            if (k.op != __HYPERVISOR_callback_op)
                return 0;
            cbs.push_back(*(const struct callback_register *)k.a[1]);
            return cbs.back().type == CALLBACKTYPE_sysenter ? sysenter_rc : 0;
        };
        acpi_disabled = acpi_pci_disabled = acpi_noirq = 0;
        memset(&boot_cpu_data.x86_capability, 0, sizeof(boot_cpu_data.x86_capability));
        if (c.sep)
            set_cpu_cap(&boot_cpu_data, X86_FEATURE_SEP);
        char *v80 = const_cast<char *>(vdso32_int80_start);
        char *vse = const_cast<char *>(vdso32_sysenter_start);
        memcpy(v80 + 0x1f4, "\x01nosegneg", 10);
        memset(vse, 0, sizeof(vdso32_sysenter_start));      // the note is not there
        u64 since = log_next_seq;

        xen_arch_setup();
        // The crash report to the hypervisor is registered (once: the
        // chain is emptied for the next case).
        EXPECT_NE(panic_notifier_list.head, nullptr);
        panic_notifier_list.head = nullptr;

        auto assists = mock.m.of(__HYPERVISOR_vm_assist);
        ASSERT_EQ(assists.size(), 3u);
        EXPECT_EQ(assists[0].a[1], (unsigned long)VMASST_TYPE_4gb_segments);
        EXPECT_EQ(assists[1].a[1], (unsigned long)VMASST_TYPE_writable_pagetables);
        EXPECT_EQ(assists[2].a[1], (unsigned long)VMASST_TYPE_pae_extended_cr3);
        ASSERT_EQ(cbs.size(), c.sep ? 3u : 2u);
        void (*entry[])(void) = { xen_hypervisor_callback, xen_failsafe_callback,
                                  xen_sysenter_target };
        const unsigned type[] = { CALLBACKTYPE_event, CALLBACKTYPE_failsafe,
                                  CALLBACKTYPE_sysenter };
        for (size_t i = 0; i < cbs.size(); i++) {
            EXPECT_EQ(cbs[i].type, type[i]);
            EXPECT_EQ(cbs[i].flags, CALLBACKF_mask_events);
            EXPECT_EQ(cbs[i].address.cs, 0x60u);
            EXPECT_EQ(cbs[i].address.eip, (unsigned long)entry[i]);
        }
        EXPECT_EQ(cpu_has(&boot_cpu_data, X86_FEATURE_SEP), c.sep_after);
        EXPECT_EQ(acpi_disabled && acpi_pci_disabled && acpi_noirq, c.acpi_off);
        bool said = host_log_since(since).find("ACPI in unprivileged domain disabled\n") !=
                    std::string::npos;
        EXPECT_EQ(said, c.acpi_off);
        EXPECT_EQ(strlen(boot_command_line), 1023u) << "copied and terminated";
        u32 word;
        memcpy(&word, v80 + 0x1f0, 4);
        EXPECT_EQ(word, 2u);
        for (size_t i = 0; i < sizeof(vdso32_sysenter_start); i++)
            ASSERT_EQ(vse[i], 0) << "an image without the note changed at " << i;
        memset(v80, 0, sizeof(vdso32_int80_start));
        xen_domain_type = XEN_NATIVE;
        cfg = {};
    }
}

TEST(XenPvApic, Accessors)
{
    struct {
        bool initial;
        int cpu;
        u32 reg;
        long rc;
        u32 want;
    } cases[] = {
        { true, 0, APIC_LVR, 0, 0x10 },
        { true, 0, APIC_ID, 0, 0x05000000 },
        { true, 0, APIC_ID, -EPERM, 0 },
        { true, 0, APIC_TASKPRI, 0, 0 },
        { true, 1, APIC_LVR, 0, 0 },
        { false, 0, APIC_LVR, 0, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reg);
        static long rc;
        rc = c.rc;
        xen_mock_scope mock;
        mock.m.answer = [](const xen_mock_call &k) -> long {
            auto *op = (struct xen_platform_op *)k.a[0];
            EXPECT_EQ(op->cmd, (u32)XENPF_get_cpuinfo);
            EXPECT_EQ(op->u.pcpu_info.xen_cpuid, 0u);
            op->u.pcpu_info.apic_id = 5;
            return rc;
        };
        struct start_info si = {};
        si.flags = c.initial ? SIF_INITDOMAIN : 0;
        struct start_info *saved = xen_start_info;
        xen_start_info = &si;
        xen_domain_type = XEN_PV_DOMAIN;
        host_this_cpu = c.cpu;
        EXPECT_EQ(xen_apic_read(c.reg), c.want);
        host_this_cpu = 0;
        xen_domain_type = XEN_NATIVE;
        xen_start_info = saved;
    }
    EXPECT_EQ(xen_get_apic_id(0x12345678), 0x12u);
    EXPECT_EQ(xen_apic_icr_read(), 0u);
    EXPECT_EQ(xen_safe_apic_wait_icr_idle(), 0u);
    int warned = host_warn_count;
    xen_apic_write(APIC_TASKPRI, 1);
    xen_apic_icr_write(0x4500, 1);
    EXPECT_EQ(xen_set_apic_id(7), 7ul);
    EXPECT_EQ(host_warn_count - warned, 3);
}

TEST(XenPvApic, SuspendIsTheSleepRequestAlone)
{
    steps.clear();
    EXPECT_EQ(xen_acpi_suspend_lowlevel(), 0);
    EXPECT_EQ(steps, (std::vector<std::string>{ "sleep 3" }));
}

} // namespace

namespace {

// The starts the guest cannot survive stop there, before the common start.
TEST(XenPvStartDeath, FatalStarts)
{
    struct {
        const char *what;
        std::vector<unsigned> features;
        bool refuse_failsafe;
    } cases[] = {
        { "a hybrid (PVH) start", { XENFEAT_auto_translated_physmap, XENFEAT_hvm_callback_vector },
          false },
        { "an auto-translated GDT set-up", { XENFEAT_auto_translated_physmap }, false },
        { "a refused failsafe entry", {}, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                cfg.features = c.features;
                started_domain d;
                // Still the native operations' place: the test's here.
                pv_cpu_ops.read_cr0 = test_read_cr0;
                pv_cpu_ops.write_cr0 = test_write_cr0;
                if (c.refuse_failsafe) {
                    xen_start_kernel();
                    d.mock.m.answer = [](const xen_mock_call &k) -> long {
                        return k.op == __HYPERVISOR_callback_op &&
                                       ((const struct callback_register *)k.a[1])->type ==
                                           CALLBACKTYPE_failsafe
                                   ? -EINVAL
                                   : 0;
                    };
                    xen_arch_setup();
                } else {
                    xen_start_kernel();
                }
                exit(0);
            },
            "BUG at .*enlighten_pv_start\\.cpp");
    }
}

TEST(XenPvStart, PvhSetsTheControlRegisterBitsFirst)
{
    cr0_value = 0x11;
    pv_cpu_ops.read_cr0 = test_read_cr0;
    pv_cpu_ops.write_cr0 = test_write_cr0;
    xen_pvh_set_cr_flags(0);
    EXPECT_EQ(cr0_value, 0x11u | 0x50022u);
}

} // namespace

namespace {

// Before the kernel's page tables: frames from the P2M table, each page
// remapped read-only by the hypervisor before the table is handed over.
TEST(XenPvStart, BootGdtLoad)
{
    xen_mock_scope mock;
    p2m_domain dom(64);
    static std::vector<unsigned long> frames;
    frames.clear();
    mock.m.answer = [](const xen_mock_call &k) -> long {
        if (k.op == __HYPERVISOR_set_gdt)
            frames.assign((unsigned long *)k.a[0], (unsigned long *)k.a[0] + 2);
        return 0;
    };
    struct desc_ptr d = {};
    d.address = 3 * PAGE_SIZE;      // the host's direct map is the identity: no other alias
    d.size = (unsigned short)(PAGE_SIZE + 16 - 1);
    xen_load_gdt_boot(&d);
    auto remaps = mock.m.of(__HYPERVISOR_update_va_mapping);
    ASSERT_EQ(remaps.size(), 2u);
    for (unsigned i = 0; i < 2; i++) {
        EXPECT_EQ(remaps[i].a[0], d.address + i * PAGE_SIZE);
        EXPECT_EQ(remaps[i].a[1], ((0x50003ul + i) << PAGE_SHIFT) | 0x161);
        EXPECT_EQ(remaps[i].a[2], 0u);
    }
    auto gdt = mock.m.of(__HYPERVISOR_set_gdt);
    ASSERT_EQ(gdt.size(), 1u);
    EXPECT_EQ(gdt[0].a[1], (PAGE_SIZE + 16) / 8);
    EXPECT_EQ(frames, (std::vector<unsigned long>{ 0x50003, 0x50004 }));
}

} // namespace
