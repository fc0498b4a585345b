// The paravirtual operation tables with their native entries, the patcher
// that rewrites the marked sites at start-up and module load, and the
// per-CPU lazy modes.
#include <x86/paravirt.h>
#include <x86/alternative.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/desc.h>
#include <x86/ldt.h>
#include <x86/msr.h>
#include <x86/debugreg.h>
#include <x86/tlbflush.h>
#include <x86/pgtable.h>
#include <x86/fixmap.h>
#include <x86/tsc.h>
#include <x86/rtc.h>
#include <x86/extable.h>
#include <x86/thread_info.h>
#include <x86/x86_init.h>
#include <x86/ioport_bitmap.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/ioport.h>
#include <tovra/percpu-defs.h>
#include <tovra/preempt.h>
#include <tovra/sched.h>

// ---- Callee-save and jump-target routines -----------------------------------
// Written in assembly so that nothing but eax changes.
asm(".pushsection .text\n"
    ".globl native_save_fl\n.type native_save_fl,@function\n"
    "native_save_fl:\n\tpushfl\n\tpopl %eax\n\tret\n.size native_save_fl,.-native_save_fl\n"
    ".globl native_restore_fl\n.type native_restore_fl,@function\n"
    "native_restore_fl:\n\tpushl %eax\n\tpopfl\n\tret\n.size native_restore_fl,.-native_restore_fl\n"
    ".globl native_irq_disable\n.type native_irq_disable,@function\n"
    "native_irq_disable:\n\tcli\n\tret\n.size native_irq_disable,.-native_irq_disable\n"
    ".globl native_irq_enable\n.type native_irq_enable,@function\n"
    "native_irq_enable:\n\tsti\n\tret\n.size native_irq_enable,.-native_irq_enable\n"
    ".globl _paravirt_nop\n.type _paravirt_nop,@function\n"
    "_paravirt_nop:\n\tret\n.size _paravirt_nop,.-_paravirt_nop\n"
    // Argument and result share eax (edx:eax): the identity is a return.
    ".globl _paravirt_ident_32\n.type _paravirt_ident_32,@function\n"
    "_paravirt_ident_32:\n\tret\n.size _paravirt_ident_32,.-_paravirt_ident_32\n"
    ".globl _paravirt_ident_64\n.type _paravirt_ident_64,@function\n"
    "_paravirt_ident_64:\n\tret\n.size _paravirt_ident_64,.-_paravirt_ident_64\n"
    ".popsection\n");

namespace {

// The byte sequences native_patch copies over a site.
constexpr char ni_irq_disable[] = {'\xfa'};                      // cli
constexpr char ni_irq_enable[] = {'\xfb'};                       // sti
// The flags word arrives in eax, as it does for native_restore_fl, so the inlined bytes can stand
// in for a call without moving any register.
constexpr char ni_restore_fl[] = {'\x50', '\x9d'};               // push %eax; popf
constexpr char ni_save_fl[] = {'\x9c', '\x58'};                  // pushf; pop %eax
constexpr char ni_iret[] = {'\xcf'};                             // iret
// sti holds interrupts off until the following instruction has finished, so sysexit leaves the
// kernel before a pending interrupt can be taken on this stack. The two must stay adjacent and in
// this order.
constexpr char ni_irq_enable_sysexit[] = {'\xfb', '\x0f', '\x35'}; // sti; sysexit
constexpr char ni_read_cr2[] = {'\x0f', '\x20', '\xd0'};         // mov %cr2, %eax
constexpr char ni_read_cr3[] = {'\x0f', '\x20', '\xd8'};         // mov %cr3, %eax
constexpr char ni_write_cr3[] = {'\x0f', '\x22', '\xd8'};        // mov %eax, %cr3
constexpr char ni_clts[] = {'\x0f', '\x06'};                     // clts
constexpr char ni_read_tsc[] = {'\x0f', '\x31'};                 // rdtsc
constexpr char ni_flush_tlb_single[] = {'\x0f', '\x01', '\x38'}; // invlpg (%eax)
constexpr char ni_read_cr0[] = {'\x0f', '\x20', '\xc0'};         // mov %cr0, %eax
constexpr char ni_write_cr0[] = {'\x0f', '\x22', '\xc0'};        // mov %eax, %cr0
constexpr char ni_read_cr4[] = {'\x0f', '\x20', '\xe0'};         // mov %cr4, %eax
constexpr char ni_write_cr4[] = {'\x0f', '\x22', '\xe0'};        // mov %eax, %cr4

// One row of the table that native_patch searches: a slot number and the machine code that can
// replace a call through that slot.
struct native_insn {
    // The slot's index in the patch template, counted in pointers; paravirt_patch_default
    // multiplies the same number by the pointer size to find the slot.
    u8 type;
    const char *start;
    unsigned len;
    // The sequence runs on after the site: the rest of the site becomes
    // prefixes of its first instruction (see native_patch).
    bool falls_through;
};
// sizeof works as the length because each argument is a char array with no terminating zero:
// ni_read_cr2 gives 3. Passing a pointer or a string literal here would record the wrong length.
#define NI(op, bytes, through) { (u8)PARAVIRT_PATCH(op), bytes, sizeof(bytes), through }
// native_patch scans this from the top and takes the first row whose type matches, so a second row
// for the same slot would never be reached. Rows marked true continue into the code after the
// site; the two marked false leave the kernel and never come back to it.
constexpr native_insn native_insns[] = {
    NI(pv_irq_ops.irq_disable, ni_irq_disable, true),
    NI(pv_irq_ops.irq_enable, ni_irq_enable, true),
    NI(pv_irq_ops.restore_fl, ni_restore_fl, true),
    NI(pv_irq_ops.save_fl, ni_save_fl, true),
    NI(pv_cpu_ops.iret, ni_iret, false),
    NI(pv_cpu_ops.irq_enable_sysexit, ni_irq_enable_sysexit, false),
    NI(pv_mmu_ops.read_cr2, ni_read_cr2, true),
    NI(pv_mmu_ops.read_cr3, ni_read_cr3, true),
    NI(pv_mmu_ops.write_cr3, ni_write_cr3, true),
    NI(pv_cpu_ops.clts, ni_clts, true),
    NI(pv_cpu_ops.read_tsc, ni_read_tsc, true),
    // Beyond the classic inline types, single instructions on eax that
    // hot paths run: kmap_atomic flushes a page at every map and unmap,
    // and kernel FPU use (page clearing, copying) toggles CR0.TS.
    NI(pv_mmu_ops.flush_tlb_single, ni_flush_tlb_single, true),
    NI(pv_cpu_ops.read_cr0, ni_read_cr0, true),
    NI(pv_cpu_ops.write_cr0, ni_write_cr0, true),
    NI(pv_cpu_ops.read_cr4, ni_read_cr4, true),
    NI(pv_cpu_ops.write_cr4, ni_write_cr4, true),
};
#undef NI

// The processor's limit for one instruction, prefixes included.
constexpr unsigned MAX_INSN_LEN = 15;
// A data-segment override: none of the sequences above addresses memory
// through a data segment, so it changes nothing.
constexpr u8 DS_PREFIX = 0x3e;

// ---- Native entries ---------------------------------------------------------

PV_ABI unsigned long pv_native_get_debugreg(int regno)
{
    // 4 and 5 alias 6 and 7 only with CR4.DE clear: a caller that names
    // them has a wrong number.
    BUG_ON(regno < 0 || regno > 7 || regno == 4 || regno == 5);
    return native_get_debugreg(regno);
}
PV_ABI void pv_native_set_debugreg(int regno, unsigned long value)
{
    // The same register numbers are refused as on the read side, before anything is written.
    BUG_ON(regno < 0 || regno > 7 || regno == 4 || regno == 5);
    native_set_debugreg(regno, value);
}
// The memory clobber stops the compiler from moving memory accesses across the change of CR0.TS.
PV_ABI void pv_native_clts(void) { asm volatile("clts" ::: "memory"); }
PV_ABI unsigned long pv_native_read_cr0(void) { return native_read_cr0(); }
PV_ABI void pv_native_write_cr0(unsigned long v) { native_write_cr0(v); }
PV_ABI unsigned long pv_native_read_cr4(void) { return native_read_cr4(); }
// Processors without CR4 fault on the read: 0 then.
PV_ABI unsigned long pv_native_read_cr4_safe(void)
{
    unsigned long v;
    // The "0" constraint loads the output register with 0 before the read. If the mov faults, the
    // exception table resumes at label 2 with that register untouched, so the result is 0.
    asm volatile("1:\tmov %%cr4, %0\n"
                 "2:\n" _ASM_EXTABLE(1b, 2b)
                 : "=r"(v)
                 : "0"(0UL));
    return v;
}
PV_ABI void pv_native_write_cr4(unsigned long v) { native_write_cr4(v); }
PV_ABI void pv_native_load_tr_desc(void) { native_load_tr_desc(); }
PV_ABI void pv_native_load_gdt(const struct desc_ptr *d) { native_load_gdt(d); }
PV_ABI void pv_native_load_idt(const struct desc_ptr *d) { native_load_idt(d); }
PV_ABI void pv_native_store_idt(struct desc_ptr *d) { native_store_idt(d); }
PV_ABI void pv_native_set_ldt(const void *addr, unsigned entries) { native_set_ldt(addr, entries); }
PV_ABI unsigned long pv_native_store_tr(void) { return native_store_tr(); }
PV_ABI void pv_native_write_ldt_entry(struct desc_struct *ldt, int entry, const void *desc)
{
    native_write_ldt_entry(ldt, entry, (const struct desc_struct *)desc);
}
PV_ABI void pv_native_write_gdt_entry(struct desc_struct *gdt, int entry, const void *desc,
                                      int type)
{
    native_write_gdt_entry(gdt, entry, desc, type);
}
PV_ABI void pv_native_write_idt_entry(gate_desc *idt, int entry, const gate_desc *gate)
{
    native_write_idt_entry(idt, entry, gate);
}
PV_ABI void pv_native_set_iopl_mask(unsigned mask) { native_set_iopl_mask(mask); }
PV_ABI void pv_native_wbinvd(void) { native_wbinvd(); }
PV_ABI void pv_native_io_delay(void) { native_io_delay(); }
PV_ABI void pv_native_cpuid(unsigned int *a, unsigned int *b, unsigned int *c, unsigned int *d)
{
    native_cpuid(a, b, c, d);
}
PV_ABI u64 pv_native_read_tsc(void) { return native_read_tsc(); }
// The counter number goes in ecx and the value comes back in edx:eax. The high half is widened
// before the shift, since shifting a 32-bit value by 32 is undefined: hi 1 and lo 2 give
// 0x100000002.
PV_ABI u64 pv_native_read_pmc(int counter)
{
    u32 lo, hi;
    asm volatile("rdpmc" : "=a"(lo), "=d"(hi) : "c"(counter));
    return (u64)hi << 32 | lo;
}
// rdtscp returns the counter in edx:eax and also loads ecx, which is stored through aux, so aux
// must point to writable memory.
PV_ABI unsigned long long pv_native_read_tscp(unsigned int *aux)
{
    u32 lo, hi;
    asm volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(*aux));
    return (u64)hi << 32 | lo;
}
// Interrupts are held off for one instruction after sti, so hlt has begun before one can arrive.
// With a gap between the two, a wake-up interrupt could be handled first and the CPU would then
// sleep without it.
PV_ABI void pv_native_safe_halt(void) { asm volatile("sti; hlt" ::: "memory"); }
// Leaves the interrupt flag as it finds it: if interrupts are off, a maskable interrupt will not
// resume the code after hlt.
PV_ABI void pv_native_halt(void) { asm volatile("hlt" ::: "memory"); }

PV_ABI unsigned long long pv_native_sched_clock(void) { return native_sched_clock(); }

} // namespace

extern "C" {
// Reports zero for whichever CPU is asked about, so a reader that takes differences between two
// calls also sees zero.
static PV_ABI unsigned long long native_steal_clock(int cpu)
{
    (void)cpu;
    return 0;
}
} // extern "C"

namespace {

PV_ABI unsigned long pv_native_read_cr2(void) { return native_read_cr2(); }
PV_ABI void pv_native_write_cr2(unsigned long v) { native_write_cr2(v); }
PV_ABI unsigned long pv_native_read_cr3(void) { return native_read_cr3(); }
PV_ABI void pv_native_write_cr3(unsigned long v) { native_write_cr3(v); }
PV_ABI void pv_native_flush_tlb(void) { __native_flush_tlb(); }
PV_ABI void pv_native_flush_tlb_global(void) { __native_flush_tlb_global(); }
PV_ABI void pv_native_flush_tlb_single(unsigned long addr) { __native_flush_tlb_single(addr); }
PV_ABI void pv_native_flush_tlb_others(const struct cpumask *cpus, struct mm_struct *mm,
                                       unsigned long start, unsigned long end)
{
    native_flush_tlb_others(cpus, mm, start, end);
}
// The table passes page-table entries as plain 64-bit numbers; the wrappers here put them back
// into the typed form that the native helpers take.
PV_ABI void pv_native_set_pte(u64 *ptep, u64 v) { native_set_pte((pte_t *)ptep, __pte(v)); }
// The address space and address are part of the slot's signature but are not used natively: the
// store is the same as in pv_native_set_pte.
PV_ABI void pv_native_set_pte_at(struct mm_struct *, unsigned long, u64 *ptep, u64 v)
{
    native_set_pte((pte_t *)ptep, __pte(v));
}
PV_ABI void pv_native_set_pmd(u64 *pmdp, u64 v) { native_set_pmd((pmd_t *)pmdp, __pmd(v)); }
PV_ABI void pv_native_set_pmd_at(struct mm_struct *, unsigned long, u64 *pmdp, u64 v)
{
    native_set_pmd((pmd_t *)pmdp, __pmd(v));
}
PV_ABI void pv_native_set_pte_atomic(u64 *ptep, u64 v)
{
    native_set_pte_atomic((pte_t *)ptep, __pte(v));
}
PV_ABI void pv_native_pte_clear(struct mm_struct *, unsigned long, u64 *ptep)
{
    native_pte_clear((pte_t *)ptep);
}
PV_ABI void pv_native_pmd_clear(u64 *pmdp) { native_pmd_clear((pmd_t *)pmdp); }
PV_ABI void pv_native_set_pud(u64 *pudp, u64 v)
{
    // The pud type is a wrapper around a pgd here, so the raw value has to be placed two members
    // deep before the native setter can take it.
    pud_t pud;
    pud.pgd.pgd = v;
    native_set_pud((pud_t *)pudp, pud);
}
PV_ABI void pv_native_set_fixmap(unsigned idx, u64 phys, u64 flags)
{
    pgprot_t prot;
    prot.pgprot = flags;
    native_set_fixmap((enum fixed_addresses)idx, phys, prot);
}

} // namespace

extern "C" {

// ---- The tables -------------------------------------------------------------

// The generic protection change: the entry is cleared while it changes,
// so that no hardware update of it is lost.
PV_ABI u64 __ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, u64 *ptep)
{
    // An entry is 8 bytes, handled as two 32-bit words with the low word, which holds the present
    // bit, at index 0.
    auto *w = (u32 *)ptep;
    // The low word goes first and in one atomic exchange: any accessed or dirty bit the processor
    // set before this is in lo, and afterwards the entry is not present, so the processor sets no
    // more.
    u32 lo = __atomic_exchange_n(&w[0], 0u, __ATOMIC_SEQ_CST);
    // With the entry no longer present, the high word can be read and cleared by ordinary
    // accesses. An entry of 0x100000067 gives lo 0x67 and hi 1, is rebuilt as 0x100000067 for the
    // caller, and is left as zero in memory.
    u32 hi = w[1];
    w[1] = 0;
    // The hook runs after both words are cleared, so it sees the entry in its empty state. In the
    // native table it is a no-op.
    pv_mmu_ops.pte_update(mm, addr, ptep);
    return (u64)hi << 32 | lo;
}
// Second half of the pair: the caller changes the value that __ptep_modify_prot_start returned and
// stores it here. Until this runs the entry is zero, so an access to the page in between faults.
PV_ABI void __ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, u64 *ptep,
                                       u64 pte)
{
    pv_mmu_ops.set_pte_at(mm, addr, ptep, pte);
}

// Reads an MSR that may not exist. *err is written on both paths: 0 on success, -EIO when the read
// faults, and in that case the returned value is 0.
PV_ABI u64 native_read_msr_safe(unsigned int msr, int *err)
{
    u32 lo, hi;
    int e;
    // The error code and the zeros are loaded before rdmsr, and the code is cleared just after it.
    // A fault skips to label 2 past the clearing, leaving -EIO and zeros. The outputs are
    // early-clobber because they are written before ecx is used; otherwise the compiler could
    // place e in ecx and lose the MSR number.
    asm volatile("movl %[eio], %[e]\n\t"
                 "xorl %%eax, %%eax\n\t"
                 "xorl %%edx, %%edx\n"
                 "1:\trdmsr\n\t"
                 "xorl %[e], %[e]\n"
                 "2:\n" _ASM_EXTABLE(1b, 2b)
                 : [e] "=&r"(e), "=&a"(lo), "=&d"(hi)
                 : "c"(msr), [eio] "i"(-EIO));
    *err = e;
    return (u64)hi << 32 | lo;
}
EXPORT_SYMBOL(native_read_msr_safe);

// The write counterpart, with the value split into eax (low) and edx (high). It returns 0, or -EIO
// if wrmsr faults, by the same trick of preloading the error and clearing it only after success.
PV_ABI int native_write_msr_safe(unsigned int msr, unsigned low, unsigned high)
{
    int e;
    asm volatile("movl %[eio], %[e]\n"
                 "1:\twrmsr\n\t"
                 "xorl %[e], %[e]\n"
                 "2:\n" _ASM_EXTABLE(1b, 2b)
                 : [e] "=&r"(e)
                 : "c"(msr), "a"(low), "d"(high), [eio] "i"(-EIO)
                 : "memory");
    return e;
}
EXPORT_SYMBOL(native_write_msr_safe);

// Copies the thread's TLS descriptors straight into the GDT of the given CPU. A segment register
// that already holds one of these selectors keeps its old cached descriptor until it is loaded
// again.
PV_ABI void native_load_tls(struct thread_struct *t, unsigned int cpu)
{
    struct desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;
    for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
        gdt[GDT_ENTRY_TLS_MIN + i] = t->tls_array[i];
}

PV_ABI void native_load_sp0(struct tss_struct *tss, struct thread_struct *t)
{
    __native_load_sp0(tss, t);
}

// Nothing extra has to be set up for a new page directory natively; 0 reports success to the
// caller.
PV_ABI int __paravirt_pgd_alloc(struct mm_struct *mm)
{
    (void)mm;
    return 0;
}

// Gives the bare return the prototype a slot needs. The address stays that of _paravirt_nop, which
// is what paravirt_patch_default compares against to remove the call altogether; a separate empty
// C function would work but would still be called.
#define PV_NOP(...) ((void (PV_ABI *)(__VA_ARGS__))(void *)_paravirt_nop)

struct pv_info pv_info = {
    .kernel_rpl = 0,
    .shared_kernel_pmd = 1,
    .paravirt_enabled = 0,
    .name = "bare hardware",
};
EXPORT_SYMBOL(pv_info);

// apply_paravirt calls the patcher through this slot. A backend has to fill in its tables and its
// patcher before the sites are patched, because a patched site holds inline code or a fixed target
// and no longer reads the table.
struct pv_init_ops pv_init_ops = {
    .patch = native_patch,
};

// get_tsc_khz has no native entry. When paravirt_patch_default meets a null slot it writes a
// trapping instruction into the site.
struct pv_time_ops pv_time_ops = {
    .sched_clock = pv_native_sched_clock,
    .steal_clock = native_steal_clock,
    .get_tsc_khz = nullptr,
};
EXPORT_SYMBOL(pv_time_ops);

// Most slots are C functions reached by a call. The two plain void pointers, irq_enable_sysexit
// and iret, are jump targets that do not return, and the patcher writes a jump for them when it
// does not inline them.
struct pv_cpu_ops pv_cpu_ops = {
    .get_debugreg = pv_native_get_debugreg,
    .set_debugreg = pv_native_set_debugreg,
    .clts = pv_native_clts,
    .read_cr0 = pv_native_read_cr0,
    .write_cr0 = pv_native_write_cr0,
    .read_cr4_safe = pv_native_read_cr4_safe,
    .read_cr4 = pv_native_read_cr4,
    .write_cr4 = pv_native_write_cr4,
    .load_tr_desc = pv_native_load_tr_desc,
    .load_gdt = pv_native_load_gdt,
    .load_idt = pv_native_load_idt,
    .store_idt = pv_native_store_idt,
    .set_ldt = pv_native_set_ldt,
    .store_tr = pv_native_store_tr,
    .load_tls = native_load_tls,
    .write_ldt_entry = pv_native_write_ldt_entry,
    .write_gdt_entry = pv_native_write_gdt_entry,
    .write_idt_entry = pv_native_write_idt_entry,
    .alloc_ldt = PV_NOP(struct desc_struct *, unsigned),
    .free_ldt = PV_NOP(struct desc_struct *, unsigned),
    .load_sp0 = native_load_sp0,
    .set_iopl_mask = pv_native_set_iopl_mask,
    .wbinvd = pv_native_wbinvd,
    .io_delay = pv_native_io_delay,
    .cpuid = pv_native_cpuid,
    .read_msr = native_read_msr_safe,
    .write_msr = native_write_msr_safe,
    .read_tsc = pv_native_read_tsc,
    .read_pmc = pv_native_read_pmc,
    .read_tscp = pv_native_read_tscp,
    .irq_enable_sysexit = (void *)native_irq_enable_sysexit,
    .usergs_sysret64 = nullptr,
    .usergs_sysret32 = nullptr,
    .iret = (void *)native_iret,
    .swapgs = _paravirt_nop,
    .start_context_switch = PV_NOP(struct task_struct *),
    .end_context_switch = PV_NOP(struct task_struct *),
};
EXPORT_SYMBOL(pv_cpu_ops);

// The four flag operations point at the assembly routines because their callers may keep ecx and
// edx live across them. An ordinary C function in one of these slots would destroy those
// registers.
struct pv_irq_ops pv_irq_ops = {
    .save_fl = { (void *)native_save_fl },
    .restore_fl = { (void *)native_restore_fl },
    .irq_disable = { (void *)native_irq_disable },
    .irq_enable = { (void *)native_irq_enable },
    .safe_halt = pv_native_safe_halt,
    .halt = pv_native_halt,
};
EXPORT_SYMBOL(pv_irq_ops);

struct pv_apic_ops pv_apic_ops = {
    .startup_ipi_hook = PV_NOP(int, unsigned long, unsigned long),
};
EXPORT_SYMBOL(pv_apic_ops);

// Kernel mappings use the global flush, since a plain reload of CR3 leaves global TLB entries in
// place. The conversions between entries and numbers are 64-bit identities, which the patcher
// reduces to nothing.
struct pv_mmu_ops pv_mmu_ops = {
    .read_cr2 = pv_native_read_cr2,
    .write_cr2 = pv_native_write_cr2,
    .read_cr3 = pv_native_read_cr3,
    .write_cr3 = pv_native_write_cr3,
    .activate_mm = PV_NOP(struct mm_struct *, struct mm_struct *),
    .dup_mmap = PV_NOP(struct mm_struct *, struct mm_struct *),
    .exit_mmap = PV_NOP(struct mm_struct *),
    .flush_tlb_user = pv_native_flush_tlb,
    .flush_tlb_kernel = pv_native_flush_tlb_global,
    .flush_tlb_single = pv_native_flush_tlb_single,
    .flush_tlb_others = pv_native_flush_tlb_others,
    .pgd_alloc = __paravirt_pgd_alloc,
    .pgd_free = PV_NOP(struct mm_struct *, u64 *),
    .alloc_pte = PV_NOP(struct mm_struct *, unsigned long),
    .alloc_pmd = PV_NOP(struct mm_struct *, unsigned long),
    .alloc_pud = PV_NOP(struct mm_struct *, unsigned long),
    .release_pte = PV_NOP(unsigned long),
    .release_pmd = PV_NOP(unsigned long),
    .release_pud = PV_NOP(unsigned long),
    .set_pte = pv_native_set_pte,
    .set_pte_at = pv_native_set_pte_at,
    .set_pmd = pv_native_set_pmd,
    .set_pmd_at = pv_native_set_pmd_at,
    .pte_update = PV_NOP(struct mm_struct *, unsigned long, u64 *),
    .pte_update_defer = PV_NOP(struct mm_struct *, unsigned long, u64 *),
    .pmd_update = PV_NOP(struct mm_struct *, unsigned long, u64 *),
    .pmd_update_defer = PV_NOP(struct mm_struct *, unsigned long, u64 *),
    .ptep_modify_prot_start = __ptep_modify_prot_start,
    .ptep_modify_prot_commit = __ptep_modify_prot_commit,
    .pte_val = { (void *)_paravirt_ident_64 },
    .make_pte = { (void *)_paravirt_ident_64 },
    .pgd_val = { (void *)_paravirt_ident_64 },
    .make_pgd = { (void *)_paravirt_ident_64 },
    .set_pte_atomic = pv_native_set_pte_atomic,
    .pte_clear = pv_native_pte_clear,
    .pmd_clear = pv_native_pmd_clear,
    .set_pud = pv_native_set_pud,
    .pmd_val = { (void *)_paravirt_ident_64 },
    .make_pmd = { (void *)_paravirt_ident_64 },
    .lazy_mode = {
        .enter = _paravirt_nop,
        .leave = _paravirt_nop,
        .flush = _paravirt_nop,
    },
    .set_fixmap = pv_native_set_fixmap,
};
EXPORT_SYMBOL(pv_mmu_ops);

struct static_key paravirt_steal_enabled = STATIC_KEY_INIT_FALSE;
struct static_key paravirt_steal_rq_enabled = STATIC_KEY_INIT_FALSE;

void __init default_banner(void)
{
    printk(KERN_INFO "Booting paravirtualized kernel on %s\n", pv_info.name);
}

// Spans the whole 64K port space, 0 to 0xffff, and is marked busy so that later requests for ports
// inside it conflict. It is static because the resource tree keeps a pointer to it.
static struct resource reserve_ioports = {
    .start = 0,
    .end = 0xffff,
    .name = "paravirt-ioport",
    .flags = IORESOURCE_IO | IORESOURCE_BUSY,
};

// Claims all I/O ports at once so that drivers probing for port-based devices fail to get theirs.
// The result of request_resource is passed back, so a range that is already taken shows up as an
// error.
int paravirt_disable_iospace(void)
{
    return request_resource(&ioport_resource, &reserve_ioports);
}

// ---- Patching ---------------------------------------------------------------

int noreplace_paravirt;
EXPORT_SYMBOL_GPL(noreplace_paravirt);

// Any text after the option is ignored. Returning 1 marks the option as handled; apply_paravirt
// then returns at once and the sites keep their indirect calls.
static int __init setup_noreplace_paravirt(char *str)
{
    (void)str;
    noreplace_paravirt = 1;
    return 1;
}
__setup("noreplace-paravirt", setup_noreplace_paravirt);

// Patch helpers return how many bytes of the buffer are in use, and apply_paravirt fills the rest
// with no-ops. 0 therefore erases the site.
unsigned paravirt_patch_nop(void) { return 0; }
// Claims the whole buffer, which still holds the site's original bytes, so the site stays as it
// was.
unsigned paravirt_patch_ignore(unsigned len) { return len; }
// The argument is already in the register where the result belongs, so no instruction is needed
// and the site becomes no-ops.
unsigned paravirt_patch_ident_32(void *insnbuf, unsigned len)
{
    (void)insnbuf;
    (void)len;
    return 0;
}
unsigned paravirt_patch_ident_64(void *insnbuf, unsigned len)
{
    (void)insnbuf;
    (void)len;
    return 0;
}

// Copies a ready-made sequence into the buffer. If there is none, or it does not fit, the buffer
// is left alone and len is returned, which keeps the original code: a 3-byte sequence for a 2-byte
// site returns 2.
unsigned paravirt_patch_insns(void *insnbuf, unsigned len, const char *start, const char *end)
{
    if (!start || (unsigned)(end - start) > len)
        return len;
    unsigned n = (unsigned)(end - start);
    memcpy(insnbuf, start, n);
    return n;
}

static unsigned patch_rel32(void *insnbuf, u8 opcode, const void *target, unsigned long addr)
{
    auto *b = (u8 *)insnbuf;
    // The displacement counts from the end of the 5-byte instruction. With addr 0x1000 and target
    // 0x2000 it is 0x2000 - 0x1005 = 0xffb. addr has to be where the code will run, not the
    // address of the buffer.
    s32 delta = (s32)((unsigned long)target - (addr + 5));
    b[0] = opcode;
    // The displacement starts at byte 1, which is not aligned for a 32-bit store, so it is copied
    // bytewise.
    memcpy(b + 1, &delta, sizeof(delta));
    return 5;
}

unsigned paravirt_patch_call(void *insnbuf, const void *target, u16 tgt_clobbers,
                             unsigned long addr, u16 site_clobbers, unsigned len)
{
    // A bit left over here is a register the target may overwrite but the site expects to survive.
    // The original indirect call is kept then.
    if (tgt_clobbers & ~site_clobbers)
        return len;     // the target would destroy a register the site keeps
    if (len < 5)
        return len;
    return patch_rel32(insnbuf, 0xe8, target, addr);
}

// There is no clobber test as for a call, because control does not return to the site and nothing
// after it depends on the registers.
unsigned paravirt_patch_jmp(void *insnbuf, const void *target, unsigned long addr, unsigned len)
{
    if (len < 5)
        return len;
    return patch_rel32(insnbuf, 0xe9, target, addr);
}

// Chooses a replacement from what the slot holds at this moment: a trap for null, nothing for a
// no-op or identity, a jump for the exits from the kernel, a direct call where the registers allow
// it, and otherwise the code already there.
unsigned paravirt_patch_default(u8 type, u16 clobbers, void *insnbuf, unsigned long addr,
                                unsigned len)
{
    // The tables are copied side by side so that a type number can index them as one array of
    // pointers. The member order must agree with the numbering that PARAVIRT_PATCH produces.
    struct paravirt_patch_template tmpl = {
        .pv_init_ops = pv_init_ops,
        .pv_time_ops = pv_time_ops,
        .pv_cpu_ops = pv_cpu_ops,
        .pv_irq_ops = pv_irq_ops,
        .pv_apic_ops = pv_apic_ops,
        .pv_mmu_ops = pv_mmu_ops,
        .pv_lock_ops = {},
    };
    static_assert(sizeof(tmpl) % sizeof(void *) == 0);
    // An unknown type names no slot: the site stays as it is.
    if (type >= sizeof(tmpl) / sizeof(void *))
        return len;
    void *opfunc;
    // Type 3, for example, reads the pointer at byte 12 with 4-byte pointers. memcpy reads it as
    // raw bytes, whatever the declared type of the slot.
    memcpy(&opfunc, (const u8 *)&tmpl + type * sizeof(void *), sizeof(opfunc));

    if (!opfunc) {
        // Reaching the site traps instead of calling through zero.
        static const char ud2a[] = {'\x0f', '\x0b'};
        return paravirt_patch_insns(insnbuf, len, ud2a, ud2a + sizeof(ud2a));
    }
    // These comparisons come before the clobber test, so a no-op or identity disappears even at a
    // site that keeps its registers.
    if (opfunc == (void *)_paravirt_nop)
        return paravirt_patch_nop();
    if (opfunc == (void *)_paravirt_ident_32)
        return paravirt_patch_ident_32(insnbuf, len);
    if (opfunc == (void *)_paravirt_ident_64)
        return paravirt_patch_ident_64(insnbuf, len);
    // These targets expect the stack exactly as the site leaves it. A call would push a return
    // address on top of the frame that iret or sysexit is about to use.
    if (type == PARAVIRT_PATCH(pv_cpu_ops.iret) ||
        type == PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit) ||
        type == PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret32) ||
        type == PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret64))
        return paravirt_patch_jmp(insnbuf, opfunc, addr, len);
    // A plain C routine destroys eax, ecx and edx: only sites that allow
    // that may call it directly.
    if ((clobbers & CLBR_ANY) == CLBR_ANY)
        return paravirt_patch_call(insnbuf, opfunc, CLBR_ANY, addr, clobbers, len);
    return len;
}

// A native sequence that runs on fills its whole site: prefixes in front
// of it cost nothing, where the no-ops after it would run as one more
// instruction at every site (the interrupt-flag sites are on every lock
// path). A sequence that leaves, or a site too long for one instruction,
// is padded with no-ops as usual.
PV_ABI unsigned native_patch(u8 type, u16 clobbers, void *ibuf, unsigned long addr,
                             unsigned len)
{
    // The match is on the type alone, without looking at what the slot holds now. A backend that
    // replaces one of these slots therefore needs its own patch function, or the native
    // instruction would be written over its entry.
    for (const native_insn &n : native_insns) {
        if (n.type != type)
            continue;
        unsigned used = paravirt_patch_insns(ibuf, len, n.start, n.start + n.len);
        // used equals len both when the sequence fits exactly and when it was too long and the
        // site was kept; in neither case is there room to pad.
        if (used == len || !n.falls_through || len > MAX_INSN_LEN)
            return used;
        // cli in a 7-byte site has used 1 and pad 6: the result is six 0x3e bytes followed by
        // 0xfa, executed as one instruction. In a two-instruction sequence the prefixes attach to
        // the first.
        unsigned pad = len - used;
        auto *b = (u8 *)ibuf;
        // Source and destination can overlap, as when a 3-byte sequence moves up by 2 in a 5-byte
        // site, so memcpy would not do.
        memmove(b + pad, b, used);
        memset(b, DS_PREFIX, pad);
        return len;
    }
    return paravirt_patch_default(type, clobbers, ibuf, addr, len);
}

// Sites are at most 254 bytes: len 255 is refused.
static constexpr unsigned MAX_PARA_SITE = 255 - 1;

// Patches the sites from start up to but not including end; an empty range does nothing. Each site
// is built completely in a local buffer and then written back in one step.
void apply_paravirt(struct paravirt_patch_site *start, struct paravirt_patch_site *end)
{
    u8 insnbuf[MAX_PARA_SITE];
    if (noreplace_paravirt)
        return;
    for (struct paravirt_patch_site *p = start; p < end; p++) {
        BUG_ON(p->len > MAX_PARA_SITE);
        // Starting from the site's own bytes is what lets a patch function decline by returning
        // len: the same code is then written back.
        memcpy(insnbuf, p->instr, p->len);
        // The function edits the buffer but is given the site's real address, which relative calls
        // and jumps are computed from.
        unsigned used = pv_init_ops.patch(p->instrtype, p->clobbers, insnbuf,
                                          (unsigned long)p->instr, p->len);
        // Must precede the padding: with used above len, the unsigned subtraction would wrap to a
        // huge count of no-ops.
        BUG_ON(used > p->len);
        add_nops(insnbuf + used, p->len - used);
        text_poke_early(p->instr, insnbuf, p->len);
    }
}

// ---- Lazy modes -------------------------------------------------------------

DEFINE_PER_CPU(enum paravirt_lazy_mode, paravirt_lazy_mode) = PARAVIRT_LAZY_NONE;

// Lazy modes do not nest: the CPU must be in no mode at all before it enters one.
static void enter_lazy(enum paravirt_lazy_mode mode)
{
    BUG_ON(this_cpu_read(paravirt_lazy_mode) != PARAVIRT_LAZY_NONE);
    this_cpu_write(paravirt_lazy_mode, mode);
}

// The mode being left has to be the one that is active, so unbalanced or crossed enter and leave
// calls stop here.
static void leave_lazy(enum paravirt_lazy_mode mode)
{
    BUG_ON(this_cpu_read(paravirt_lazy_mode) != mode);
    this_cpu_write(paravirt_lazy_mode, PARAVIRT_LAZY_NONE);
}

// The callers hold sleeping page-table locks, so they may be preemptible:
// the CPU's mode is read and written with preemption off.
void paravirt_enter_lazy_mmu(void)
{
    // Without this the task could move to another CPU between the check and the write, and mark a
    // CPU that it is no longer running on.
    preempt_disable();
    enter_lazy(PARAVIRT_LAZY_MMU);
    preempt_enable();
}

void paravirt_leave_lazy_mmu(void)
{
    preempt_disable();
    leave_lazy(PARAVIRT_LAZY_MMU);
    preempt_enable();
}

// Leaving and re-entering makes the backend carry out what it has batched while the caller's lazy
// section stays open. Outside a batch, and in interrupt context where the mode reads as none, it
// does nothing.
void paravirt_flush_lazy_mmu(void)
{
    preempt_disable();
    if (paravirt_get_lazy_mode() == PARAVIRT_LAZY_MMU) {
        pv_mmu_ops.lazy_mode.leave();
        pv_mmu_ops.lazy_mode.enter();
    }
    preempt_enable();
}

// The mode belongs to the CPU, so the switch hooks must run with the task unable to migrate or be
// preempted.
static void assert_switch_context(void)
{
    BUG_ON(preemptible());
}

// Moves the CPU from a possible MMU batch of the outgoing task to CPU batching for the switch
// itself; paravirt_end_context_switch undoes this for the incoming task.
void paravirt_start_context_switch(struct task_struct *prev)
{
    assert_switch_context();
    if (this_cpu_read(paravirt_lazy_mode) == PARAVIRT_LAZY_MMU) {
        pv_mmu_ops.lazy_mode.leave();
        // The open batch is remembered on the task rather than the CPU, so it can be resumed
        // wherever prev runs next.
        set_ti_thread_flag(task_thread_info(prev), TIF_LAZY_MMU_UPDATES);
    }
    // The leave hook above must have set the mode back to none by now, or the check in enter_lazy
    // stops the kernel.
    enter_lazy(PARAVIRT_LAZY_CPU);
}

void paravirt_end_context_switch(struct task_struct *next)
{
    assert_switch_context();
    // CPU mode has to end before the MMU hook runs, because entering a mode requires that none is
    // active.
    leave_lazy(PARAVIRT_LAZY_CPU);
    // Testing and clearing together uses the mark up once, so a later switch to next does not
    // reopen a batch it has since closed.
    if (test_and_clear_ti_thread_flag(task_thread_info(next), TIF_LAZY_MMU_UPDATES))
        pv_mmu_ops.lazy_mode.enter();
}

enum paravirt_lazy_mode paravirt_get_lazy_mode(void)
{
    // Interrupt handlers never batch, even inside a batch of the code
    // they interrupted.
    if (in_interrupt() || in_nmi())
        return PARAVIRT_LAZY_NONE;
    return this_cpu_read(paravirt_lazy_mode);
}

EXPORT_SYMBOL(_paravirt_ident_64);
EXPORT_SYMBOL_GPL(paravirt_get_lazy_mode);
EXPORT_SYMBOL_GPL(paravirt_enter_lazy_mmu);
EXPORT_SYMBOL_GPL(paravirt_leave_lazy_mmu);
EXPORT_SYMBOL_GPL(paravirt_flush_lazy_mmu);
EXPORT_SYMBOL_GPL(paravirt_start_context_switch);
EXPORT_SYMBOL_GPL(paravirt_end_context_switch);

} // extern "C"
