// The HVM guest's pieces on the simulator's Xen host: the unplug option
// and protocol against a platform device of the test's own, the
// paravirtual-device questions, the boot screen from the console
// description, the refused IO-APIC read, the feature table and the legacy
// hypercall fallback.
#include "../kernel/hvsim_xen_ktest.h"
#include "xen-ops.h"
#include "cpu_ops_pv.h"
#include <tovra/notifier.h>
#include <tovra/panic.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/errno.h>
#include <tovra/ktest.h>
#include <tovra/string.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xen.h>
#include <x86/bootparam.h>
#include <tovra/crash_dump.h>
#include <tovra/mm_types.h>
#include <tovra/xen/interface/hvm/hvm_op.h>
#include <x86/paravirt.h>
#include <x86/pgtable.h>

namespace sim = hvsim::xen;

namespace {

// A platform device: its magic, protocol and whether it changes its magic
// once the guest names itself; the unplug mask it was written.
struct fake_platform {
    u16 magic;
    u8 protocol;
    bool blacklist;
    bool named;
    int accesses;
    int unplug_mask;   // -1: never written
} dev;

u8 f_inb(u16) { dev.accesses++; return dev.protocol; }
u16 f_inw(u16)
{
    dev.accesses++;
    return dev.named && dev.blacklist ? (u16)0xffff : dev.magic;
}
void f_outw(u16 v, u16 port)
{
    dev.accesses++;
    if (port == XEN_IOPORT_PRODNUM && v == XEN_IOPORT_PRODUCT_NUMBER)
        dev.named = true;
    else if (port == XEN_IOPORT_UNPLUG)
        dev.unplug_mask = v;
}
void f_outl(u32, u16) { dev.accesses++; }

struct unplug_saved {
    int emul = xen_emul_unplug, used = xen_platform_pci_unplug;
    xen_platform_io_ops io = xen_platform_io;
    ~unplug_saved()
    {
        xen_emul_unplug = emul;
        xen_platform_pci_unplug = used;
        xen_platform_io = io;
    }
};

long refuse_with_enosys(const sim::hcall_regs &)
{
    return -ENOSYS;
}

} // namespace

KTEST(hvsim_xen_hvm, unplug_option_tokens)
{
    unplug_saved s;
    struct case_ {
        const char *value;
        int bits;
    } cases[] = {
        { "ide,nics", XEN_UNPLUG_ALL_IDE_DISKS | XEN_UNPLUG_ALL_NICS },
        { "all", XEN_UNPLUG_ALL },
        { "", XEN_UNPLUG_ALL },
        { "aux", XEN_UNPLUG_AUX_IDE_DISKS },
        { "never", XEN_UNPLUG_NEVER },
        { "unnecessary,nics", XEN_UNPLUG_UNNECESSARY | XEN_UNPLUG_ALL_NICS },
        { "disks,nics", XEN_UNPLUG_ALL_NICS },   // "disks" names nothing
        { "ide-disks-and-more", 0 },             // longer than any name
    };
    for (auto &c : cases) {
        char buf[32];
        strlcpy(buf, c.value, sizeof(buf));
        xen_emul_unplug = 0;
        KEXPECT_EQ(parse_xen_emul_unplug(buf), 0);
        KEXPECT_EQ(xen_emul_unplug, c.bits, "'%s'", c.value);
    }
}

// The protocol against the platform device, and what the front ends are
// then told.
KTEST(hvsim_xen_hvm, unplug_protocol_and_the_pv_device_questions)
{
    unplug_saved s;
    xen_platform_io = { f_inb, f_inw, f_outw, f_outl };
    struct case_ {
        u16 magic;
        u8 protocol;
        bool blacklist;
        int option;
        int mask_written;
        int used;
        bool pv, pv_disk, pv_nic, legacy_too;
    } cases[] = {
        // Default: NICs and disks unplugged.
        { 0x49d2, 1, false, 0, 3, 3, true, true, true, false },
        // Either question falls back to the general one.
        { 0x49d2, 1, false, XEN_UNPLUG_ALL_NICS, 2, 2, true, true, true, false },
        // No device, but the user says it is unnecessary.
        { 0x1234, 1, false, XEN_UNPLUG_UNNECESSARY, -1, XEN_UNPLUG_UNNECESSARY, true, true, true,
          true },
        { 0x1234, 1, false, 0, -1, 0, false, false, false, false },
        // Unknown protocol: nothing unplugged, no PV disks claimed.
        { 0x49d2, 2, false, 0, -1, 0, false, false, false, false },
        { 0x49d2, 1, true, 0, -1, 0, false, false, false, false },
    };
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        auto &c = cases[i];
        dev = fake_platform{ c.magic, c.protocol, c.blacklist, false, 0, -1 };
        xen_emul_unplug = c.option;
        xen_platform_pci_unplug = 0;
        xen_unplug_emulated_devices();
        KEXPECT_EQ(dev.unplug_mask, c.mask_written, "case %u", i);
        KEXPECT_EQ(xen_platform_pci_unplug, c.used, "case %u", i);
        KEXPECT_EQ(xen_has_pv_devices(), c.pv, "case %u", i);
        KEXPECT_EQ(xen_has_pv_disk_devices(), c.pv_disk, "case %u", i);
        KEXPECT_EQ(xen_has_pv_nic_devices(), c.pv_nic, "case %u", i);
        KEXPECT_EQ(xen_has_pv_and_legacy_disk_devices(), c.legacy_too, "case %u", i);
    }
    // "never" touches no port at all.
    dev = fake_platform{ 0x49d2, 1, false, false, 0, -1 };
    xen_emul_unplug = XEN_UNPLUG_NEVER;
    xen_unplug_emulated_devices();
    KEXPECT_EQ(dev.accesses, 0);
}

KTEST(hvsim_xen_hvm, boot_screen_from_the_console_description)
{
    struct screen_info saved = boot_params.screen_info;
    struct dom0_vga_console_info d = {};
    d.video_type = XEN_VGATYPE_VESA_LFB;
    d.u.vesa_lfb.width = 1024;
    d.u.vesa_lfb.height = 768;
    d.u.vesa_lfb.bits_per_pixel = 32;
    d.u.vesa_lfb.lfb_base = 0xfd000000;
    d.u.vesa_lfb.gbl_caps = 5;
    d.u.vesa_lfb.mode_attrs = 0x9b;
    struct case_ {
        u8 type;
        size_t size;
        u8 isvga;
        u16 width;
        u32 caps;
        u16 attrs;
    } cases[] = {
        { XEN_VGATYPE_VESA_LFB, 30, VIDEO_TYPE_VLFB, 1024, 0, 0 },     // no room for the caps
        { XEN_VGATYPE_VESA_LFB, 34, VIDEO_TYPE_VLFB, 1024, 5, 0x9b },
        { XEN_VGATYPE_EFI_LFB, 34, VIDEO_TYPE_EFI, 1024, 0, 0 },
        { XEN_VGATYPE_VESA_LFB, 27, 1, 0, 0, 0 },                      // too short: defaults
        { 0x42, 34, 1, 0, 0, 0 },
    };
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        memset(&boot_params.screen_info, 0, sizeof(boot_params.screen_info));
        d.video_type = cases[i].type;
        xen_init_vga(&d, cases[i].size);
        struct screen_info &si = boot_params.screen_info;
        KEXPECT_EQ(si.orig_video_isVGA, cases[i].isvga, "case %u", i);
        KEXPECT_EQ(si.lfb_width, cases[i].width, "case %u", i);
        KEXPECT_EQ(si.capabilities, cases[i].caps, "case %u", i);
        KEXPECT_EQ(si.vesa_attributes, cases[i].attrs, "case %u", i);
    }
    struct dom0_vga_console_info t = {};
    t.video_type = XEN_VGATYPE_TEXT_MODE_3;
    t.u.text_mode_3.rows = 50;
    t.u.text_mode_3.columns = 132;
    t.u.text_mode_3.cursor_y = 7;
    t.u.text_mode_3.font_height = 8;
    xen_init_vga(&t, 14);
    KEXPECT_EQ(boot_params.screen_info.orig_video_lines, 50);
    KEXPECT_EQ(boot_params.screen_info.orig_video_cols, 132);
    KEXPECT_EQ(boot_params.screen_info.orig_y, 7);
    xen_init_vga(&t, 13);
    KEXPECT_EQ(boot_params.screen_info.orig_video_lines, 25);
    boot_params.screen_info = saved;
}

// A hypervisor without the APIC read (and without its legacy form)
// leaves the fixed answers.
KTEST(hvsim_xen_hvm, refused_io_apic_read_answers_fixed_values)
{
    unsigned long before = sim::hypercalls(__HYPERVISOR_physdev_op_compat);
    KEXPECT_EQ(xen_io_apic_read(0, 1), 0x00170020u);
    KEXPECT_EQ(xen_io_apic_read(0, 0), 0u);
    KEXPECT_EQ(xen_io_apic_read(0, 0x10), 0xfdu);
    KEXPECT_EQ(sim::hypercalls(__HYPERVISOR_physdev_op_compat), before + 3);
}

// Without the event-channel hypercall the legacy one carries the command
// and its answer comes back in the caller's block.
KTEST(hvsim_xen_hvm, legacy_event_channel_form_returns_the_port)
{
    unsigned long compat = sim::hypercalls(__HYPERVISOR_event_channel_op_compat);
    sim::set_hypercall_hook(__HYPERVISOR_event_channel_op, refuse_with_enosys);
    struct evtchn_bind_virq bv = { .virq = VIRQ_XENOPROF, .vcpu = 2, .port = 0 };
    int rc = HYPERVISOR_event_channel_op(EVTCHNOP_bind_virq, &bv);
    struct evtchn_close cl = { .port = bv.port };
    int rc2 = HYPERVISOR_event_channel_op(EVTCHNOP_close, &cl);
    sim::set_hypercall_hook(__HYPERVISOR_event_channel_op, nullptr);
    KEXPECT_EQ(rc, 0);
    KEXPECT(bv.port > 0);
    KEXPECT_EQ(rc2, 0);
    // Other vCPUs' IPIs may take the legacy path meanwhile too.
    KEXPECT(sim::hypercalls(__HYPERVISOR_event_channel_op_compat) >= compat + 2);
}

// The feature table is the host's submap; a failing query leaves it.
KTEST(hvsim_xen_hvm, feature_table_is_the_hosts)
{
    KEXPECT_EQ(xen_feature(XENFEAT_hvm_callback_vector), 1);
    KEXPECT_EQ(xen_feature(XENFEAT_auto_translated_physmap), 0);
    KEXPECT_EQ(xen_feature(200), 0);
    sim::set_hypercall_hook(__HYPERVISOR_xen_version, refuse_with_enosys);
    xen_setup_features();
    sim::set_hypercall_hook(__HYPERVISOR_xen_version, nullptr);
    KEXPECT_EQ(xen_feature(XENFEAT_hvm_callback_vector), 1);
    KEXPECT(xen_hvm_need_lapic());
}

// The memory hooks: the simulator knows neither dying tables nor memory
// types, so the start kept the native exit_mmap; a host that knows them
// gets its tables reported, and a crash dump skips emulated MMIO.
namespace {
u64 dying_gpa;
int dying_calls;
long hvm_memory_ops(const sim::hcall_regs &r)
{
    if (r.a1 == HVMOP_pagetable_dying) {
        auto *a = (struct xen_hvm_pagetable_dying *)r.a2;
        dying_calls++;
        dying_gpa = a->gpa;
        return a->domid == DOMID_SELF ? 0 : -EINVAL;
    }
    if (r.a1 == HVMOP_get_mem_type) {
        auto *a = (struct xen_hvm_get_mem_type *)r.a2;
        if (a->pfn == 0x100)
            return -EINVAL;
        a->mem_type = a->pfn == 0xfe000 ? 2 : 0;
        return 0;
    }
    return sim::PASS;
}
} // namespace

KTEST(hvsim_xen_hvm, memory_hooks_follow_what_the_host_knows)
{
    // Registered by the start: a second reader is refused.
    KEXPECT_EQ(register_oldmem_pfn_is_ram(xen_oldmem_pfn_is_ram), -EBUSY);
    KEXPECT_EQ((void *)pv_mmu_ops.exit_mmap, (void *)_paravirt_nop);
    KEXPECT_EQ(xen_oldmem_pfn_is_ram(0x1000), -ENXIO);

    auto saved = pv_mmu_ops.exit_mmap;
    sim::set_hypercall_hook(__HYPERVISOR_hvm_op, hvm_memory_ops);
    dying_calls = 0;
    xen_hvm_init_mmu_ops();
    KEXPECT_EQ(dying_calls, 1);
    KEXPECT_EQ(dying_gpa, 0u);
    auto *fn = pv_mmu_ops.exit_mmap;
    pv_mmu_ops.exit_mmap = saved;
    KEXPECT(fn != saved);
    struct mm_struct mm = {};
    mm.pgd = swapper_pg_dir;
    fn(&mm);
    KEXPECT_EQ(dying_calls, 2);
    KEXPECT_EQ(dying_gpa, (u64)__pa(swapper_pg_dir));
    KEXPECT_EQ(xen_oldmem_pfn_is_ram(0x100), -ENXIO);
    KEXPECT_EQ(xen_oldmem_pfn_is_ram(0xfe000), 0);
    KEXPECT_EQ(xen_oldmem_pfn_is_ram(0x1000), 1);
    sim::set_hypercall_hook(__HYPERVISOR_hvm_op, nullptr);
}

namespace {
int shutdowns;
unsigned shutdown_reason;
long record_shutdown(const sim::hcall_regs &r)
{
    if (r.a1 != SCHEDOP_shutdown)
        return sim::PASS;
    shutdowns++;
    shutdown_reason = ((const struct sched_shutdown *)r.a2)->reason;
    return 0;
}
} // namespace

KTEST(hvsim_xen_hvm, a_panic_reports_the_crash_to_the_host)
{
    // The start put the guest's notifier on the panic chain, once.
    int found = 0;
    for (struct notifier_block *nb = panic_notifier_list.head; nb; nb = nb->next)
        found += nb == &xen_panic_block;
    KEXPECT_EQ(found, 1);
    // What it does on a panic: the host hears of a crash, not a power-off.
    shutdowns = 0;
    sim::set_hypercall_hook(__HYPERVISOR_sched_op, record_shutdown);
    KEXPECT_EQ(xen_panic_block.notifier_call(&xen_panic_block, 0, nullptr), NOTIFY_DONE);
    sim::set_hypercall_hook(__HYPERVISOR_sched_op, nullptr);
    KEXPECT_EQ(shutdowns, 1);
    KEXPECT_EQ(shutdown_reason, (unsigned)SHUTDOWN_crash);
}
