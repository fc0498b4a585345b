// The paravirtual guest's start: startup_xen (xen-head.S) comes here with
// the start-info page; the native operations are replaced, each before its
// first use, and the common 32-bit start follows. A boot through the normal
// boot protocol never comes here.
#include <tovra/bug.h>
#include <tovra/console.h>
#include <tovra/cpufreq.h>
#include <tovra/cpuidle.h>
#include <tovra/gfp.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hvc-console.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/callback.h>
#include <tovra/xen/interface/physdev.h>
#include <tovra/xen/interface/platform.h>
#include <tovra/xen/xen.h>
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <acpi/achware.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/bootparam.h>
#include <x86/cpufeature.h>
#include <x86/desc.h>
#include <x86/fixmap.h>
#include <x86/irqflags.h>
#include <x86/pat.h>
#include <x86/pci_x86.h>
#include <x86/pgalloc.h>
#include <x86/processor-flags.h>
#include <x86/pgtable_32.h>
#include <x86/process.h>
#include <x86/processor.h>
#include <x86/reboot.h>
#include <x86/setup_boot.h>
#include <x86/setup_percpu.h>
#include <x86/suspend.h>
#include <x86/vdso.h>
#include <x86/x86_init.h>
#include <x86/xen/irq.h>
#include <x86/xen/page.h>
#include <x86/xen/pv.h>
#include <x86/xen/setup.h>
#include "cpu_ops_pv.h"
#include "xen-ops.h"

namespace {

int register_callback(unsigned type, void (*func)(void))
{
    struct callback_register cb = {};
    cb.type = (u16)type;
    cb.flags = CALLBACKF_mask_events;
    cb.address.cs = __KERNEL_CS;
    cb.address.eip = (unsigned long)func;
    return HYPERVISOR_callback_op(CALLBACKOP_register, &cb);
}

int firmware_info(struct xen_platform_op *op, unsigned type, unsigned index,
                  void *edd_params = nullptr)
{
    *op = {};
    op->cmd = XENPF_firmware_info;
    op->interface_version = XENPF_INTERFACE_VERSION;
    op->u.firmware_info.type = type;
    op->u.firmware_info.index = index;
    op->u.firmware_info.u.disk_info.edd_params = edd_params;
    return HYPERVISOR_platform_op(op);
}

// The word of the 32-bit vDSO images' "nosegneg" capability note whose
// bit 1 tells the C library to avoid segment offsets below the base: the
// hypervisor's 4 GB-segment assist makes them slow.
constexpr size_t VDSO_NOSEGNEG_WORD = 0x1f0;
constexpr char VDSO_NOSEGNEG_NAME[] = "\x01nosegneg";

void vdso_mark_nosegneg(const char *start, const char *end)
{
    size_t need = VDSO_NOSEGNEG_WORD + 4 + sizeof(VDSO_NOSEGNEG_NAME);
    // Only where the note still is: an image laid out otherwise keeps its
    // bytes rather than a flipped bit in whatever moved there.
    if ((size_t)(end - start) < need ||
        memcmp(start + VDSO_NOSEGNEG_WORD + 4, VDSO_NOSEGNEG_NAME, sizeof(VDSO_NOSEGNEG_NAME))) {
        pr_warn("xen: vDSO without its segment note left unchanged\n");
        return;
    }
    // The images are start-up data until the read-only marking.
    auto *word = (volatile u32 *)(const_cast<char *>(start) + VDSO_NOSEGNEG_WORD);
    *word = *word | 2;
}

PV_ABI u64 pv_ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, u64 *ptep)
{
    return xen_ptep_modify_prot_start(mm, addr, (pte_t *)ptep).pte;
}

PV_ABI void pv_ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, u64 *ptep,
                                       u64 pte)
{
    xen_ptep_modify_prot_commit(mm, addr, (pte_t *)ptep, (pte_t){ pte });
}

PV_ABI void pv_startup_ipi_nop(int, unsigned long, unsigned long) {}

const struct machine_ops xen_machine_ops = {
    .restart = xen_restart,
    .halt = xen_machine_halt,
    .power_off = xen_machine_power_off,
    .shutdown = xen_machine_halt,
    .crash_shutdown = xen_crash_shutdown,
    .emergency_restart = xen_emergency_restart,
};

// CPUID leaf 1 and 5 bits the filter works with.
constexpr u32 CPUID1_ECX_MONITOR = 1u << 3, CPUID1_ECX_EST = 1u << 7;
// The processor-capability words handed to the hypervisor: revision 1, one
// word, the capabilities of the C-state and P-state interfaces we know.
constexpr u32 PDC_REVISION = 1, PDC_CAPABILITIES = 0xb3b;
// The capability bits that say MWAIT C-states are usable.
constexpr u32 PDC_C_C2C3_FFH = 0x300;

} // namespace

extern "C" {

// CPU 0's per-CPU GDT, the one the hypervisor knows from the start.
struct desc_struct *xen_initial_gdt;
struct xen_pv_start_calls xen_pv_start_calls = { xen_init_mmu_ops, xen_setup_kernel_pagetable,
                                                  xen_smp_init };

// The local APIC of a paravirtual guest is the hypervisor's: reads show an
// APIC that exists only to the initial domain's CPU 0, writes go nowhere.
u32 xen_apic_read(u32 reg)
{
    if (!xen_initial_domain() || smp_processor_id() != 0)
        return 0;
    if (reg == APIC_LVR)
        return 0x10;
    if (reg != APIC_ID)
        return 0;
    struct xen_platform_op op = {};
    op.cmd = XENPF_get_cpuinfo;
    op.interface_version = XENPF_INTERFACE_VERSION;
    op.u.pcpu_info.xen_cpuid = 0;
    if (HYPERVISOR_platform_op(&op))
        return 0;
    return op.u.pcpu_info.apic_id << 24;
}

void xen_apic_write(u32 reg, u32 val)
{
    WARN(1, "xen: local APIC write %#x of %#x dropped\n", reg, val);
}

u64 xen_apic_icr_read(void) { return 0; }

void xen_apic_icr_write(u32 low, u32 id)
{
    WARN(1, "xen: local APIC ICR write %#x:%#x dropped\n", id, low);
}

void xen_apic_wait_icr_idle(void) {}
u32 xen_safe_apic_wait_icr_idle(void) { return 0; }

unsigned long xen_set_apic_id(unsigned int x)
{
    WARN(1, "xen: local APIC ID write %#x dropped\n", x);
    return x;
}

unsigned int xen_get_apic_id(unsigned long x) { return (unsigned)((x >> 24) & 0xff); }

int xen_acpi_suspend_lowlevel(void)
{
    // The hypervisor saves and restores the processors: only the sleep
    // request itself is left.
    acpi_enter_sleep_state(ACPI_STATE_S3);
    return 0;
}

void xen_banner(void)
{
    printk(KERN_INFO "Booting paravirtualized kernel %son %s\n",
           xen_feature(XENFEAT_auto_translated_physmap) ? "with PVH extensions " : "",
           pv_info.name);
    unsigned version = (unsigned)HYPERVISOR_xen_version(XENVER_version, nullptr);
    // Sixteen bytes the hypervisor need not terminate.
    char extra[sizeof(xen_extraversion_t) + 1] = {};
    if (HYPERVISOR_xen_version(XENVER_extraversion, extra))
        extra[0] = 0;
    extra[sizeof(xen_extraversion_t)] = 0;
    printk(KERN_INFO "Xen version: %d.%d%s%s\n", version >> 16, version & 0xffff, extra,
           xen_feature(XENFEAT_mmu_pt_update_preserve_ad) ? " (preserve-AD)" : "");
}

void xen_enable_sysenter(void)
{
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_SEP))
        return;
    if (register_callback(CALLBACKTYPE_sysenter, xen_sysenter_target))
        setup_clear_cpu_cap(X86_FEATURE_SEP);
}

// A 32-bit kernel has no SYSCALL entry and takes NMIs as ordinary traps.
void xen_enable_syscall(void) {}
void xen_enable_nmi(void) {}

void xen_pvmmu_arch_setup(void)
{
    HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_4gb_segments);
    HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_writable_pagetables);
    HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_pae_extended_cr3);
    // Without its event and failsafe entries the guest cannot take an
    // interrupt or survive a bad segment on return.
    if (register_callback(CALLBACKTYPE_event, xen_hypervisor_callback) ||
        register_callback(CALLBACKTYPE_failsafe, xen_failsafe_callback))
        BUG();
    xen_enable_sysenter();
    xen_enable_syscall();
    xen_enable_nmi();
}

void xen_arch_setup(void)
{
    xen_panic_handler_init();
    if (!xen_feature(XENFEAT_auto_translated_physmap))
        xen_pvmmu_arch_setup();
    if (!xen_initial_domain()) {
        printk(KERN_INFO "ACPI in unprivileged domain disabled\n");
        disable_acpi();
    }
    static_assert(sizeof(xen_start_info->cmd_line) < COMMAND_LINE_SIZE);
    memcpy(boot_command_line, xen_start_info->cmd_line, sizeof(xen_start_info->cmd_line));
    boot_command_line[sizeof(xen_start_info->cmd_line) - 1] = 0;
    disable_cpuidle();
    disable_cpufreq();
    WARN_ON(xen_set_default_idle());
    vdso_mark_nosegneg(vdso32_int80_start, vdso32_int80_end);
    vdso_mark_nosegneg(vdso32_sysenter_start, vdso32_sysenter_end);
}

void xen_boot_params_init_edd(void)
{
    struct xen_platform_op op;
    unsigned nr;
    for (nr = 0; nr < ARRAY_SIZE(boot_params.eddbuf); nr++) {
        struct edd_info *info = &boot_params.eddbuf[nr];
        // The hypervisor fills the parameters up to the length their first
        // word gives.
        u16 len = sizeof(info->params);
        memcpy(info->params, &len, sizeof(len));
        if (firmware_info(&op, XEN_FW_DISK_INFO, nr, info->params))
            break;
        const auto &d = op.u.firmware_info.u.disk_info;
        info->device = d.device;
        info->version = d.version;
        info->interface_support = d.interface_support;
        info->legacy_max_cylinder = d.legacy_max_cylinder;
        info->legacy_max_head = d.legacy_max_head;
        info->legacy_sectors_per_track = d.legacy_sectors_per_track;
    }
    boot_params.eddbuf_entries = (u8)nr;
    for (nr = 0; nr < ARRAY_SIZE(boot_params.edd_mbr_sig_buffer); nr++) {
        if (firmware_info(&op, XEN_FW_DISK_MBR_SIGNATURE, nr))
            break;
        boot_params.edd_mbr_sig_buffer[nr] = op.u.firmware_info.u.disk_mbr_signature.mbr_signature;
    }
    boot_params.edd_mbr_sig_buf_entries = (u8)nr;
}

bool xen_check_mwait(void)
{
    if (!xen_initial_domain() || !xen_running_on_version_or_later(4, 2))
        return false;
    unsigned ax = 1, bx = 0, cx = 0, dx = 0;
    xen_cpuid_native(&ax, &bx, &cx, &dx);
    if ((cx & (CPUID1_ECX_EST | CPUID1_ECX_MONITOR)) != (CPUID1_ECX_EST | CPUID1_ECX_MONITOR))
        return false;
    ax = 5;
    bx = cx = dx = 0;
    xen_cpuid_native(&ax, &bx, &cx, &dx);
    u32 pdc[3] = { PDC_REVISION, 1, PDC_CAPABILITIES };
    struct xen_platform_op op = {};
    op.cmd = XENPF_set_processor_pminfo;
    op.interface_version = XENPF_INTERFACE_VERSION;
    op.u.set_pminfo.id = ~0U;
    op.u.set_pminfo.type = XEN_PM_PDC;
    op.u.set_pminfo.u.pdc = pdc;
    if (HYPERVISOR_platform_op(&op) == 0 && (pdc[2] & PDC_C_C2C3_FFH)) {
        cpuid_leaf5_ecx_val = cx;
        cpuid_leaf5_edx_val = dx;
    }
    return true;
}

void xen_pvh_set_cr_flags(int)
{
    pv_cpu_ops.write_cr0(pv_cpu_ops.read_cr0() | X86_CR0_MP | X86_CR0_NE | X86_CR0_WP |
                         X86_CR0_AM);
}

void xen_setup_gdt(int cpu)
{
    // An auto-translated guest loads its own tables: not this kernel.
    BUG_ON(xen_feature(XENFEAT_auto_translated_physmap));
    // Until the switch the GDT pages are mapped as the domain builder left
    // them: the boot forms make them read-only one mapping at a time.
    pv_cpu_ops.write_gdt_entry = xen_write_gdt_entry_boot;
    pv_cpu_ops.load_gdt = xen_load_gdt_boot;
    switch_to_new_gdt(cpu);
    pv_cpu_ops.write_gdt_entry = xen_write_gdt_entry;
    pv_cpu_ops.load_gdt = xen_load_gdt;
}

// The kernel's address space ends where the hypervisor's reserved top
// begins.
void xen_reserve_top(void)
{
    reserve_top_address(-xen_hypervisor_top());
}

void xen_start_kernel(void)
{
    if (!xen_start_info)
        return;
    xen_domain_type = XEN_PV_DOMAIN;
    xen_setup_features();
    // Every CPU's own record is tried; a refusal turns it off for good.
    have_vcpu_info_placement = true;

    if (xen_feature(XENFEAT_auto_translated_physmap) &&
        xen_feature(XENFEAT_hvm_callback_vector)) {
        xen_have_vector_callback = 1;
        xen_pvh_set_cr_flags(0);
        // A hybrid guest: not something this kernel runs as.
        BUG();
    }

    xen_setup_machphys_mapping();

    pv_info.kernel_rpl = 0;
    pv_info.shared_kernel_pmd = 0;
    pv_info.paravirt_enabled = 1;
    pv_info.name = "Xen";
    pv_init_ops.patch = xen_patch;
    pv_apic_ops.startup_ipi_hook = pv_startup_ipi_nop;
    xen_init_cpu_ops();

    x86_init.resources.memory_setup = xen_memory_setup;
    x86_init.oem.arch_setup = xen_arch_setup;
    x86_init.oem.banner = xen_banner;

    xen_init_time_ops();
    xen_pv_start_calls.init_mmu_ops();

    // The hypervisor decides caching and has no global pages for guests;
    // the I/O-map bit marks machine frames that need no translation.
    __supported_pte_mask &= ~(_PAGE_GLOBAL | _PAGE_PCD | _PAGE_PWT);
    __supported_pte_mask |= _PAGE_IOMAP;
    // Page tables must stay in the direct map, where they are pinned.
    __userpte_alloc_gfp &= ~__GFP_HIGHMEM;
    x86_configure_nx();

    xen_build_dynamic_phys_to_machine();
    xen_setup_gdt(0);
    xen_init_irq_ops();

    {
        unsigned ax = 1, bx = 0, cx = 0, dx = 0;
        pv_cpu_ops.cpuid(&ax, &bx, &cx, &dx);
        xen_cpuid_filter_init(xen_initial_domain(), cx, xen_check_mwait());
    }

    apic->read = xen_apic_read;
    apic->write = xen_apic_write;
    apic->icr_read = xen_apic_icr_read;
    apic->icr_write = xen_apic_icr_write;
    apic->wait_icr_idle = xen_apic_wait_icr_idle;
    apic->safe_wait_icr_idle = xen_safe_apic_wait_icr_idle;
    apic->set_apic_id = xen_set_apic_id;
    apic->get_apic_id = xen_get_apic_id;
    apic->send_IPI_allbutself = xen_send_IPI_allbutself;
    apic->send_IPI_mask_allbutself = xen_send_IPI_mask_allbutself;
    apic->send_IPI_mask = xen_send_IPI_mask;
    apic->send_IPI_all = xen_send_IPI_all;
    apic->send_IPI_self = xen_send_IPI_self;
    if (xen_feature(XENFEAT_mmu_pt_update_preserve_ad)) {
        pv_mmu_ops.ptep_modify_prot_start = pv_ptep_modify_prot_start;
        pv_mmu_ops.ptep_modify_prot_commit = pv_ptep_modify_prot_commit;
    }

    xen_initial_gdt = &per_cpu(gdt_page, 0).gdt[0];
    machine_ops = xen_machine_ops;
    xen_pv_start_calls.smp_init();

    // The hypervisor owns the PAT (xen_set_pat).
    pat_enabled = 0;
    // The shared page is not mapped yet: the dummy until setup maps it.
    per_cpu(xen_vcpu, 0) = &HYPERVISOR_shared_info->vcpu_info[0];
    arch_local_irq_disable();
    early_boot_irqs_disabled = true;
    // Straight to the hypervisor's console: there is no other yet.
    xen_raw_console_write("mapping kernel into physical memory\n");
    xen_pv_start_calls.setup_kernel_pagetable((pgd_t *)xen_start_info->pt_base,
                                              xen_start_info->nr_pages);
    xen_build_mfn_list_list();

    // The kernel runs in ring 1 unless the hypervisor lets it have ring 0.
    pv_info.kernel_rpl = xen_feature(XENFEAT_supervisor_mode_kernel) ? 0 : 1;
    xen_reserve_top();

    {
        struct physdev_set_iopl set_iopl = {};
        set_iopl.iopl = 1;
        int rc = HYPERVISOR_physdev_op(PHYSDEVOP_set_iopl, &set_iopl);
        if (rc)
            xen_raw_printk("physdev_op failed %d\n", rc);
    }

    cpu_detect(&new_cpu_data);
    set_cpu_cap(&new_cpu_data, X86_FEATURE_FPU);
    new_cpu_data.wp_works_ok = 1;
    {
        unsigned ax = 1, bx = 0, cx = 0, dx = 0;
        pv_cpu_ops.cpuid(&ax, &bx, &cx, &dx);
        new_cpu_data.x86_capability[0] = dx;
    }

    xen_boot_params_from_start_info(&boot_params, xen_start_info);

    if (!xen_initial_domain()) {
        add_preferred_console("xenboot", 0, nullptr);
        add_preferred_console("tty", 0, nullptr);
        add_preferred_console("hvc", 0, nullptr);
        x86_init.pci.arch_init = pci_xen_init;
    } else {
        size_t size;
        const struct dom0_vga_console_info *info = xen_dom0_console_info(xen_start_info, &size);
        if (info)
            xen_init_vga(info, size);
        // The record is the domain builder's, not a console this domain has.
        xen_start_info->console.domU.mfn = 0;
        xen_start_info->console.domU.evtchn = 0;
        struct xen_platform_op op;
        if (firmware_info(&op, XEN_FW_KBD_SHIFT_FLAGS, 0) == 0)
            boot_params.kbd_status = op.u.firmware_info.u.kbd_shift_flags;
        xen_init_apic();
        pci_request_acs();
        acpi_os_set_prepare_sleep(xen_acpi_notify_hypervisor_sleep);
        acpi_os_set_prepare_extended_sleep(xen_acpi_notify_hypervisor_extended_sleep);
        acpi_suspend_lowlevel = xen_acpi_suspend_lowlevel;
        // The hypervisor hands out the processors; the firmware's MP table
        // describes the machine, not this domain.
        x86_init.mpparse.find_smp_config = x86_init_noop;
        x86_init.mpparse.get_smp_config = x86_init_uint_noop;
        xen_boot_params_init_edd();
    }

    pci_probe &= ~PCI_PROBE_BIOS;
    xen_raw_console_write("about to get started...\n");
    xen_setup_runstate_info(0);
    i386_start_kernel();
}

#ifndef TOVRA_HOST
void xen_cpuid_native(unsigned int *ax, unsigned int *bx, unsigned int *cx, unsigned int *dx)
{
    native_cpuid(ax, bx, cx, dx);
}
#endif

} // extern "C"
