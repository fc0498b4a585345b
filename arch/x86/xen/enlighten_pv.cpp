// The paravirtual guest's start: reached only from startup_xen, which only
// the hypervisor's domain builder enters (the image's notes name it). A boot
// through the normal boot protocol never comes here.
#include <tovra/bug.h>
#include <tovra/xen/interface/memory.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/xen.h>
#include <x86/xen/hypercall_hook.h>

extern "C" {
// The hypervisor's machine-to-physical table; the start asks where it is.
unsigned long *machine_to_phys_mapping = (unsigned long *)0xF5800000;
unsigned long machine_to_phys_nr;

void xen_setup_machphys_mapping(void)
{
    struct xen_machphys_mapping mapping = {};
    long rc = xen_hypercall_raw(__HYPERVISOR_memory_op, XENMEM_machphys_mapping,
                                (unsigned long)&mapping, 0, 0, 0);
    if (rc != 0) {
        machine_to_phys_nr = 0x400000;
        return;
    }
    machine_to_phys_mapping = (unsigned long *)mapping.v_start;
    machine_to_phys_nr = mapping.max_mfn + 1;
    // Never read past the area the hypervisor says it maps, nor past the
    // end of the address space.
    if (mapping.v_end > mapping.v_start) {
        unsigned long room = (mapping.v_end - mapping.v_start) / sizeof(unsigned long);
        if (machine_to_phys_nr == 0 || machine_to_phys_nr > room)
            machine_to_phys_nr = room;
    }
    unsigned long room_to_top = (~0UL - mapping.v_start) / sizeof(unsigned long) + 1;
    // A count of 0 here is 2^32 entries that wrapped.
    if (WARN_ONCE(machine_to_phys_nr > room_to_top || machine_to_phys_nr == 0,
                  "machine-to-physical table wraps\n"))
        machine_to_phys_nr = room_to_top;
}
}

// Processor operations. A paravirtual kernel runs at privilege level 1:
// descriptor tables, the trap table, the kernel stack and I/O privilege
// change only through the hypervisor, most of it queued in the per-CPU
// batch.
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/reboot.h>
#include <tovra/panic.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <tovra/memblock.h>
#include <tovra/highmem.h>
#include <tovra/notifier.h>
#include <x86/msr.h>
#include <x86/paravirt.h>
#include <x86/processor-flags.h>
#include <tovra/xen/hypercall.h>
#include <x86/cacheflush.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/xen/page.h>
#include <x86/xen/pv.h>
#include "cpu_ops_pv.h"
#include <tovra/xen/interface/arch_x86_32.h>
#include "multicalls.h"

extern "C" {
unsigned int cpuid_leaf1_edx_mask = ~0U, cpuid_leaf1_ecx_mask = ~0U, cpuid_leaf1_ecx_set_mask;
unsigned int cpuid_leaf5_ecx_val, cpuid_leaf5_edx_val;

DEFINE_PER_CPU(unsigned long, xen_cr0_value);
DEFINE_PER_CPU(struct desc_struct, shadow_tls_desc[GDT_ENTRY_TLS_ENTRIES]);
DEFINE_PER_CPU(struct desc_ptr, idt_desc);
}

namespace {

// A gate's fields: offset split around the selector, type and DPL in the
// access byte.
constexpr unsigned gate_type(const gate_desc &g) { return (g.b >> 8) & 0xf; }
constexpr unsigned gate_dpl(const gate_desc &g) { return (g.b >> 13) & 3; }
constexpr unsigned long gate_offset(const gate_desc &g) { return (g.a & 0xffff) | (g.b & 0xffff0000); }
constexpr u16 gate_segment(const gate_desc &g) { return (u16)(g.a >> 16); }

// Interrupt gates tell the hypervisor to mask events on entry.
constexpr u8 TI_EVENTS_MASKED = 4;

bool cvt_gate_to_trap(int vector, const gate_desc &g, struct trap_info *info)
{
    unsigned type = gate_type(g);
    if (type != GATE_INTERRUPT && type != GATE_TRAP)
        return false;
    info->vector = (u8)vector;
    info->address = gate_offset(g);
    info->cs = gate_segment(g);
    info->flags = (u8)(gate_dpl(g) | (type == GATE_INTERRUPT ? TI_EVENTS_MASKED : 0));
    return true;
}

DEFINE_RAW_SPINLOCK(trap_table_lock);
struct trap_info trap_table[XEN_TRAP_TABLE_SIZE];

u64 desc_bits(const void *desc)
{
    const struct desc_struct *d = (const struct desc_struct *)desc;
    return ((u64)d->b << 32) | d->a;
}

// Descriptor changes the hypervisor refuses leave tables it does not know:
// the guest cannot go on.
void update_descriptor_or_die(const void *entry, const void *desc)
{
    u64 maddr = arbitrary_virt_to_machine(entry);
    preempt_disable();
    xen_mc_flush();
    if (HYPERVISOR_update_descriptor(maddr, desc_bits(desc)))
        BUG();
    preempt_enable();
}

// Kernel entries of descriptor-table pages: read-only while the hypervisor
// holds them, read-write (no-execute) when handed back.
constexpr u64 PTE_KERNEL_RO = 0x161;
constexpr u64 PTE_KERNEL_RW = 0x163 | _PAGE_NX;

constexpr bool is_system_desc(int type) { return type == 2 || type == 9; }

} // namespace

extern "C" {

u64 arbitrary_virt_to_machine(const void *vaddr)
{
    unsigned int level;
    unsigned long va = (unsigned long)vaddr;
    pte_t *pte = lookup_address(va, &level);
    BUG_ON(!pte);
    // A kernel entry holds the machine frame itself; a large one covers
    // the offset's upper bits too.
    u64 span = level == PG_LEVEL_2M ? PMD_SIZE : PAGE_SIZE;
    return (pte->pte & PTE_PFN_MASK & ~(span - 1)) | (va & (span - 1));
}

}

namespace {

// At most `room` entries are written; the terminator only when one is
// left after the gates.
void convert_gates(const struct desc_ptr *desc, struct trap_info *traps, unsigned room)
{
    const gate_desc *idt = (const gate_desc *)desc->address;
    unsigned count = ((unsigned)desc->size + 1) / sizeof(gate_desc);
    if (count > XEN_TRAP_TABLE_SIZE - 1)
        count = XEN_TRAP_TABLE_SIZE - 1;
    unsigned out = 0;
    for (unsigned in = 0; in < count && out < room; in++)
        if (cvt_gate_to_trap((int)in, idt[in], &traps[out]))
            out++;
    if (out < room)
        traps[out].address = 0;
}

} // namespace

extern "C" {

void xen_convert_trap_info(const struct desc_ptr *desc, struct trap_info *traps)
{
    convert_gates(desc, traps, XEN_TRAP_TABLE_SIZE);
}

static_assert(sizeof(((struct vcpu_guest_context *)nullptr)->trap_ctxt) ==
              XEN_TRAP_CTXT_SIZE * sizeof(struct trap_info));

// A vCPU context holds exactly one entry per vector and is read whole: a
// full IDT leaves no room for, and needs no, terminator.
void xen_copy_trap_info(struct trap_info *traps)
{
    convert_gates(this_cpu_ptr(&idt_desc), traps, XEN_TRAP_CTXT_SIZE);
}

PV_ABI void xen_load_idt(const struct desc_ptr *dtr)
{
    trace_xen_cpu_load_idt(dtr);
    raw_spin_lock(&trap_table_lock);
    *this_cpu_ptr(&idt_desc) = *dtr;
    xen_convert_trap_info(dtr, trap_table);
    xen_mc_flush();
    if (HYPERVISOR_set_trap_table(trap_table))
        BUG();
    raw_spin_unlock(&trap_table_lock);
}

PV_ABI void xen_write_idt_entry(gate_desc *dt, int entrynum, const gate_desc *g)
{
    trace_xen_cpu_write_idt_entry(dt, entrynum, g);
    preempt_disable();
    native_write_idt_entry(dt, entrynum, g);
    xen_mc_flush();
    const struct desc_ptr *cur = this_cpu_ptr(&idt_desc);
    unsigned long start = cur->address, end = start + cur->size + 1;
    unsigned long entry = (unsigned long)&dt[entrynum];
    // Only the loaded table is known to the hypervisor; another one is
    // memory until it is loaded.
    if (entrynum >= 0 && entry >= start && entry + sizeof(gate_desc) <= end) {
        struct trap_info info[2] = {};
        if (cvt_gate_to_trap(entrynum, *g, &info[0]) && HYPERVISOR_set_trap_table(info))
            BUG();
    }
    preempt_enable();
}

PV_ABI void xen_write_ldt_entry(struct desc_struct *dt, int entrynum, const void *ptr)
{
    trace_xen_cpu_write_ldt_entry(dt, entrynum, desc_bits(ptr));
    update_descriptor_or_die(&dt[entrynum], ptr);
}

PV_ABI void xen_write_gdt_entry(struct desc_struct *dt, int entry, const void *desc, int type)
{
    trace_xen_cpu_write_gdt_entry(dt, entry, desc, type);
    if (is_system_desc(type))
        return;
    update_descriptor_or_die(&dt[entry], desc);
}

PV_ABI void xen_write_gdt_entry_boot(struct desc_struct *dt, int entry, const void *desc, int type)
{
    trace_xen_cpu_write_gdt_entry(dt, entry, desc, type);
    if (is_system_desc(type))
        return;
    u64 maddr = virt_to_machine(&dt[entry]);
    if (HYPERVISOR_update_descriptor(maddr, desc_bits(desc)))
        __builtin_memcpy(&dt[entry], desc, sizeof(dt[entry]));
}
}

namespace {

// A GDT the hypervisor takes: at most 16 pages, page-aligned, each page
// made read-only by `protect`, which returns its machine frame.
template <typename Protect>
void load_gdt_pages(const struct desc_ptr *dtr, Protect protect)
{
    unsigned long va = dtr->address;
    unsigned long size = (unsigned long)dtr->size + 1;
    unsigned long frames[XEN_GDT_MAX_BYTES / PAGE_SIZE];
    BUG_ON(size > XEN_GDT_MAX_BYTES);
    BUG_ON(va & ~PAGE_MASK);
    unsigned pages = (unsigned)((size + PAGE_SIZE - 1) / PAGE_SIZE);
    for (unsigned f = 0; f < pages; f++, va += PAGE_SIZE)
        frames[f] = protect(va);
    if (HYPERVISOR_set_gdt(frames, (int)(size / sizeof(struct desc_struct))))
        BUG();
}

} // namespace

extern "C" {

PV_ABI void xen_load_gdt(const struct desc_ptr *dtr)
{
    load_gdt_pages(dtr, [](unsigned long va) {
        unsigned int level;
        pte_t *pte = lookup_address(va, &level);
        BUG_ON(!pte);
        unsigned long mfn = (unsigned long)((pte->pte & PTE_PFN_MASK) >> PAGE_SHIFT);
        // The hypervisor takes only tables it can see no writable mapping
        // of: the direct-map alias of a page mapped elsewhere too.
        make_lowmem_page_readonly((void *)va);
        unsigned long pfn = mfn_to_pfn(mfn);
        void *alias = __va((phys_addr_t)pfn << PAGE_SHIFT);
        if (pfn < max_low_pfn && (unsigned long)alias != va)
            make_lowmem_page_readonly(alias);
        return mfn;
    });
}

// Before the switch to the kernel's own page tables: the frame from the
// P2M table, each mapping changed by the hypervisor.
PV_ABI void xen_load_gdt_boot(const struct desc_ptr *dtr)
{
    load_gdt_pages(dtr, [](unsigned long va) {
        unsigned long pfn = (unsigned long)(__pa(va) >> PAGE_SHIFT);
        unsigned long mfn = pfn_to_mfn(pfn);
        u64 ro = ((u64)mfn << PAGE_SHIFT) | PTE_KERNEL_RO;
        if (HYPERVISOR_update_va_mapping(va, ro, 0))
            BUG();
        unsigned long alias = (unsigned long)__va((phys_addr_t)pfn << PAGE_SHIFT);
        if (alias != va && HYPERVISOR_update_va_mapping(alias, ro, 0))
            BUG();
        return mfn;
    });
}
}

extern "C" {
// One page's mapping and its direct-map alias with new protection bits;
// the frame stays.
static void set_aliased_prot(void *v, u64 prot)
{
    unsigned long va = (unsigned long)v;
    unsigned int level;
    pte_t *ptep = lookup_address(va, &level);
    BUG_ON(!ptep);
    u64 pte = (ptep->pte & PTE_PFN_MASK) | prot;
    if (HYPERVISOR_update_va_mapping(va, pte, 0))
        BUG();
    unsigned long mfn = (unsigned long)((ptep->pte & PTE_PFN_MASK) >> PAGE_SHIFT);
    unsigned long pfn = mfn_to_pfn(mfn);
    if (pfn >= max_low_pfn) {
        // A high page has no direct-map alias, but a stale kernel map of
        // it may still be writable, and the hypervisor refuses a table it
        // can write through.
        kmap_flush_unused();
        return;
    }
    unsigned long alias = (unsigned long)__va((phys_addr_t)pfn << PAGE_SHIFT);
    if (alias != va && HYPERVISOR_update_va_mapping(alias, pte, 0))
        BUG();
}
} // extern "C"

namespace {

constexpr unsigned LDT_ENTRIES_PER_PAGE = PAGE_SIZE / sizeof(struct desc_struct);

// Queued; goes out at once unless this CPU is switching tasks.
void mc_issue_cpu(void) { xen_mc_issue(PARAVIRT_LAZY_CPU); }

} // namespace

extern "C" {

PV_ABI void xen_alloc_ldt(struct desc_struct *ldt, unsigned entries)
{
    for (unsigned i = 0; i < entries; i += LDT_ENTRIES_PER_PAGE)
        set_aliased_prot(&ldt[i], PTE_KERNEL_RO);
}

PV_ABI void xen_free_ldt(struct desc_struct *ldt, unsigned entries)
{
    for (unsigned i = 0; i < entries; i += LDT_ENTRIES_PER_PAGE)
        set_aliased_prot(&ldt[i], PTE_KERNEL_RW);
}

PV_ABI void xen_set_ldt(const void *addr, unsigned entries)
{
    struct multicall_space mcs = xen_mc_entry(sizeof(struct mmuext_op));
    trace_xen_cpu_set_ldt(addr, entries);
    auto *op = (struct mmuext_op *)mcs.args;
    op->cmd = MMUEXT_SET_LDT;
    op->arg1.linear_addr = (unsigned long)addr;
    op->arg2.nr_ents = entries;
    MULTI_mmuext_op(mcs.mc, op, 1, nullptr, DOMID_SELF);
    mc_issue_cpu();
}

PV_ABI void xen_load_tls(struct thread_struct *t, unsigned int cpu)
{
    // In a task switch a stale user GS would fault on the way back out of
    // the hypervisor once its descriptor changes.
    if (paravirt_get_lazy_mode() == PARAVIRT_LAZY_CPU)
        asm volatile("mov %0, %%gs" : : "r"(0));
    xen_mc_batch();
    struct desc_struct *shadow = per_cpu(shadow_tls_desc, cpu);
    struct desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;
    for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++) {
        const struct desc_struct &d = t->tls_array[i];
        if (shadow[i].a == d.a && shadow[i].b == d.b)
            continue;
        shadow[i] = d;
        struct multicall_space mc = __xen_mc_entry(0);
        MULTI_update_descriptor(mc.mc, arbitrary_virt_to_machine(&gdt[GDT_ENTRY_TLS_MIN + i]),
                                desc_bits(&d));
    }
    mc_issue_cpu();
}

PV_ABI void xen_load_sp0(struct tss_struct *, struct thread_struct *thread)
{
    struct multicall_space mcs = xen_mc_entry(0);
    MULTI_stack_switch(mcs.mc, __KERNEL_DS, thread->sp0);
    mc_issue_cpu();
}

PV_ABI void xen_set_iopl_mask(unsigned mask)
{
    struct physdev_set_iopl set_iopl = {};
    // Privilege 0 is not allowed in the hypervisor's terms: 1 stands for it.
    set_iopl.iopl = (mask == 0) ? 1 : (mask >> 12) & 3;
    (void)HYPERVISOR_physdev_op(PHYSDEVOP_set_iopl, &set_iopl);
}

PV_ABI void xen_clts(void)
{
    struct multicall_space mcs = xen_mc_entry(0);
    MULTI_fpu_taskswitch(mcs.mc, 0);
    mc_issue_cpu();
}

PV_ABI unsigned long xen_read_cr0(void)
{
    unsigned long cr0 = this_cpu_read(xen_cr0_value);
    if (__builtin_expect(cr0 == 0, 0)) {
        cr0 = native_read_cr0();
        this_cpu_write(xen_cr0_value, cr0);
    }
    return cr0;
}

PV_ABI void xen_write_cr0(unsigned long cr0)
{
    this_cpu_write(xen_cr0_value, cr0);
    // Only the task-switched bit means anything to the hypervisor.
    struct multicall_space mcs = xen_mc_entry(0);
    MULTI_fpu_taskswitch(mcs.mc, (cr0 & X86_CR0_TS) != 0);
    mc_issue_cpu();
}

PV_ABI void xen_write_cr4(unsigned long cr4)
{
    cr4 &= ~(X86_CR4_PGE | X86_CR4_PSE);
    native_write_cr4(cr4);
}

PV_ABI unsigned long xen_store_tr(void) { return 0; }
PV_ABI void xen_io_delay(void) {}

PV_ABI unsigned long xen_get_debugreg(int reg) { return HYPERVISOR_get_debugreg(reg); }
PV_ABI void xen_set_debugreg(int reg, unsigned long val) { HYPERVISOR_set_debugreg(reg, val); }

PV_ABI void xen_cpuid(unsigned int *ax, unsigned int *bx, unsigned int *cx, unsigned int *dx)
{
    if (*ax == 5) {
        // The monitor leaf is not the hypervisor's to answer.
        *ax = *bx = 0;
        *cx = cpuid_leaf5_ecx_val;
        *dx = cpuid_leaf5_edx_val;
        return;
    }
    unsigned int leaf = *ax;
    // The forced-emulation prefix: the hypervisor's CPUID, not the
    // processor's.
    asm volatile(".byte 0x0f, 0x0b, 0x78, 0x65, 0x6e; cpuid"
                 : "=a"(*ax), "=b"(*bx), "=c"(*cx), "=d"(*dx)
                 : "0"(*ax), "2"(*cx));
    xen_cpuid_mask(leaf, bx, cx, dx);
}

PV_ABI int xen_write_msr_safe(unsigned int msr, unsigned low, unsigned high)
{
    if (xen_msr_write_handled(msr, low, high))
        return 0;
    return native_write_msr_safe(msr, low, high);
}

// The hypervisor's own PAT: write-back, write-through, uncached-minus,
// uncached, twice (the processor's reset value).
constexpr u64 XEN_PAT_VALUE = 0x0007010600070106ULL;

void xen_set_pat(u64 pat)
{
    // The hypervisor's PAT is fixed; only an agreeing value is silent.
    WARN_ON(pat != XEN_PAT_VALUE);
}

PV_ABI void xen_end_context_switch(struct task_struct *next)
{
    xen_mc_flush();
    paravirt_end_context_switch(next);
}

void xen_reboot(int reason)
{
    struct sched_shutdown r = {};
    r.reason = (unsigned)reason;
    if (HYPERVISOR_sched_op(SCHEDOP_shutdown, &r))
        BUG();
}

void xen_restart(char *) { xen_reboot(SHUTDOWN_reboot); }
void xen_emergency_restart(void) { xen_reboot(SHUTDOWN_reboot); }
void xen_machine_halt(void) { xen_reboot(SHUTDOWN_poweroff); }

void xen_machine_power_off(void)
{
    if (pm_power_off)
        pm_power_off();
    xen_reboot(SHUTDOWN_poweroff);
}

void xen_crash_shutdown(struct pt_regs *) { xen_reboot(SHUTDOWN_crash); }

bool xen_running_on_version_or_later(unsigned int major, unsigned int minor)
{
    int v = HYPERVISOR_xen_version(XENVER_version, nullptr);
    unsigned int have_major = (unsigned)v >> 16, have_minor = (unsigned)v & 0xffff;
    return have_major > major || (have_major == major && have_minor >= minor);
}
}

namespace {
int xen_panic_event(struct notifier_block *, unsigned long, void *)
{
    xen_reboot(SHUTDOWN_crash);
    return NOTIFY_DONE;
}
} // namespace

extern "C" {
struct notifier_block xen_panic_block = { xen_panic_event, nullptr, 0 };
}

extern "C" void xen_panic_handler_init(void)
{
    atomic_notifier_chain_register(&panic_notifier_list, &xen_panic_block);
}

void xen_cpuid_mask(unsigned int leaf, unsigned int *bx, unsigned int *cx, unsigned int *dx)
{
    unsigned int mask = ~0U, set = 0, bmask = ~0U;
    switch (leaf) {
    case 1:
        *dx &= cpuid_leaf1_edx_mask;
        *cx = (*cx & cpuid_leaf1_ecx_mask) | cpuid_leaf1_ecx_set_mask;
        return;
    case 6:
        mask = ~1U;         // APERF/MPERF are not the guest's
        break;
    case 0xb:
        bmask = 0;          // no topology
        break;
    default:
        break;
    }
    *bx &= bmask;
    *cx = (*cx & mask) | set;
}

int xen_msr_write_handled(unsigned int msr, unsigned low, unsigned high)
{
    switch (msr) {
    case 0x174: // SYSENTER CS, ESP, EIP and the SYSCALL registers: the
    case 0x175: // hypervisor owns the fast system-call entries
    case 0x176:
    case 0xc0000081:
    case 0xc0000082:
    case 0xc0000083:
    case 0xc0000084:
        return 1;
    case 0x277: // PAT
        if (smp_processor_id() == 0)
            xen_set_pat(((u64)high << 32) | low);
        return 1;
    default:
        return 0;
    }
}

#ifndef TOVRA_HOST
// The returns without the processor's interrupt flag (xen-asm_32.S).
extern "C" const char xen_iret[], xen_sysexit[];

namespace {
PV_ABI void xen_start_context_switch(struct task_struct *prev) { paravirt_start_context_switch(prev); }
using nop_fn = void (PV_ABI *)(void);

// The slots a paravirtual kernel must not run natively. A slot left null
// keeps its native operation (CR4 and IDT reads, wbinvd, MSR and counter
// reads); the two system-return slots have none.
const struct pv_cpu_ops xen_cpu_ops = {
    .get_debugreg = xen_get_debugreg,
    .set_debugreg = xen_set_debugreg,
    .clts = xen_clts,
    .read_cr0 = xen_read_cr0,
    .write_cr0 = xen_write_cr0,
    .write_cr4 = xen_write_cr4,
    .load_tr_desc = (nop_fn)_paravirt_nop,
    .load_gdt = xen_load_gdt,
    .load_idt = xen_load_idt,
    .set_ldt = xen_set_ldt,
    .store_tr = xen_store_tr,
    .load_tls = xen_load_tls,
    .write_ldt_entry = xen_write_ldt_entry,
    .write_gdt_entry = xen_write_gdt_entry,
    .write_idt_entry = xen_write_idt_entry,
    .alloc_ldt = xen_alloc_ldt,
    .free_ldt = xen_free_ldt,
    .load_sp0 = xen_load_sp0,
    .set_iopl_mask = xen_set_iopl_mask,
    .io_delay = xen_io_delay,
    .cpuid = xen_cpuid,
    .write_msr = xen_write_msr_safe,
    .irq_enable_sysexit = (void *)xen_sysexit,
    .iret = (void *)xen_iret,
    .swapgs = (nop_fn)_paravirt_nop,
    .start_context_switch = xen_start_context_switch,
    .end_context_switch = xen_end_context_switch,
};
} // namespace

extern "C" void xen_init_cpu_ops(void)
{
    static_assert(sizeof(pv_cpu_ops) % sizeof(void *) == 0);
    auto *dst = reinterpret_cast<void **>(&pv_cpu_ops);
    auto *src = reinterpret_cast<void *const *>(&xen_cpu_ops);
    for (size_t i = 0; i < sizeof(pv_cpu_ops) / sizeof(void *); i++)
        if (src[i])
            dst[i] = src[i];
    pv_cpu_ops.usergs_sysret64 = nullptr;
    pv_cpu_ops.usergs_sysret32 = nullptr;
}
#endif

// What the start takes from the start-info page: every field is checked
// against the page and the domain's memory before it is used.
#include <x86/bootparam.h>
#include <x86/e820.h>
#include <x86/page_types.h>

namespace {
constexpr u32 CPUID1_EDX_MTRR = 1u << 12, CPUID1_EDX_ACPI = 1u << 22, CPUID1_EDX_ACC = 1u << 29;
constexpr u32 CPUID1_ECX_MONITOR = 1u << 3, CPUID1_ECX_X2APIC = 1u << 21;
constexpr u32 CPUID1_ECX_XSAVE = 1u << 26, CPUID1_ECX_OSXSAVE = 1u << 27;
} // namespace

void xen_cpuid_filter_init(bool initial_domain, u32 leaf1_ecx, bool show_mwait)
{
    cpuid_leaf1_edx_mask = ~(CPUID1_EDX_MTRR | CPUID1_EDX_ACC |
                             (initial_domain ? 0 : CPUID1_EDX_ACPI));
    cpuid_leaf1_ecx_mask = ~CPUID1_ECX_X2APIC;
    cpuid_leaf1_ecx_set_mask = 0;
    const u32 xsave = CPUID1_ECX_XSAVE | CPUID1_ECX_OSXSAVE;
    if ((leaf1_ecx & xsave) != xsave)
        cpuid_leaf1_ecx_mask &= ~xsave;
    if (show_mwait)
        cpuid_leaf1_ecx_set_mask |= CPUID1_ECX_MONITOR;
}

const struct dom0_vga_console_info *xen_dom0_console_info(const struct start_info *si,
                                                          size_t *size)
{
    u32 off = si->console.dom0.info_off, len = si->console.dom0.info_size;
    // The record lies after the fixed fields and inside the page.
    if (len == 0 || off < sizeof(*si) || off > PAGE_SIZE || len > PAGE_SIZE - off) {
        *size = 0;
        return nullptr;
    }
    *size = len;
    return (const struct dom0_vga_console_info *)((const char *)si + off);
}

void xen_boot_params_from_start_info(struct boot_params *bp, struct start_info *si)
{
    bp->hdr.type_of_loader = 0x90;
    // The common start reads the command line as a string: it ends inside
    // the page whatever the domain builder wrote.
    si->cmd_line[sizeof(si->cmd_line) - 1] = 0;
    bp->hdr.cmd_line_ptr = (u32)__pa(si->cmd_line);
    bp->hdr.ramdisk_image = 0;
    bp->hdr.ramdisk_size = 0;
    if (!si->mod_start)
        return;
    // The module is mapped in the domain's initial mapping: inside the
    // direct map and inside the domain's pages.
    unsigned long mem = si->nr_pages > (~0UL - PAGE_OFFSET) >> PAGE_SHIFT
                            ? ~0UL - PAGE_OFFSET
                            : si->nr_pages << PAGE_SHIFT;
    if (si->mod_start < PAGE_OFFSET || si->mod_start - PAGE_OFFSET > mem ||
        si->mod_len > mem - (si->mod_start - PAGE_OFFSET)) {
        pr_warn("xen: initial RAM disk outside the domain's memory ignored\n");
        return;
    }
    bp->hdr.ramdisk_image = (u32)(si->mod_start - PAGE_OFFSET);
    bp->hdr.ramdisk_size = (u32)si->mod_len;
}

unsigned long xen_hypervisor_top(void)
{
    struct xen_platform_parameters pp = {};
    if (HYPERVISOR_xen_version(XENVER_platform_parameters, &pp) != 0)
        return 0xF5800000UL;
    unsigned long top = (unsigned long)pp.virt_start;
    // The kernel reserves everything above it: a start that is not a page
    // boundary inside the kernel's half would move the fixmap below the
    // direct map or wrap it past 0.
    if (WARN_ONCE(top < PAGE_OFFSET || (top & ~PAGE_MASK),
                  "xen: hypervisor start %#lx ignored\n", top))
        return 0xF5800000UL;
    return top;
}

#ifndef TOVRA_HOST
#include <tovra/cpumask.h>
#include <x86/fixmap.h>
#include <x86/xen/irq.h>
extern "C" {
extern const char xen_irq_enable_direct[], xen_irq_disable_direct[];
extern const char xen_save_fl_direct[], xen_restore_fl_direct[];

// Every possible CPU's record; once all are the CPUs' own, the
// interrupt-flag operations use the direct forms (each keeps every
// register but EAX, as callee-save operations must).
void xen_setup_vcpu_info_placement(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        xen_vcpu_setup(cpu);
    if (!have_vcpu_info_placement)
        return;
    pv_irq_ops.save_fl.func = (void *)xen_save_fl_direct;
    pv_irq_ops.restore_fl.func = (void *)xen_restore_fl_direct;
    pv_irq_ops.irq_disable.func = (void *)xen_irq_disable_direct;
    pv_irq_ops.irq_enable.func = (void *)xen_irq_enable_direct;
    pv_mmu_ops.read_cr2 = xen_read_cr2_direct;
}
}
#endif
