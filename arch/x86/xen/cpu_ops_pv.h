#pragma once
// The paravirtual guest's processor operations: descriptor tables, the trap
// table, stack and I/O privilege, CPU identification and model-specific
// register writes, all through the hypervisor.
#include <tovra/types.h>
#include <tovra/xen/interface/xen.h>
#include <x86/desc.h>
#include <x86/paravirt_types.h>
#include <x86/segment.h>

struct thread_struct;
struct tss_struct;
struct notifier_block;

// Gates a trap table can take: 256 vectors and the terminating entry.
#define XEN_TRAP_TABLE_SIZE 257
// The trap entries of a vCPU context: one per vector, no terminator.
#define XEN_TRAP_CTXT_SIZE 256
// The largest descriptor table the hypervisor accepts (16 pages).
#define XEN_GDT_MAX_BYTES 65536

extern "C" {
// Leaf-1 CPUID masks chosen at start-up, and the remembered leaf-5 answer.
extern unsigned int cpuid_leaf1_edx_mask, cpuid_leaf1_ecx_mask, cpuid_leaf1_ecx_set_mask;
extern unsigned int cpuid_leaf5_ecx_val, cpuid_leaf5_edx_val;

// Appends the gates of the IDT that convert (interrupt and trap gates) and
// the terminating entry; at most XEN_TRAP_TABLE_SIZE entries are written.
void xen_convert_trap_info(const struct desc_ptr *desc, struct trap_info *traps);
// This CPU's loaded IDT as a trap table, for a vCPU being brought up: at
// most XEN_TRAP_CTXT_SIZE entries.
void xen_copy_trap_info(struct trap_info *traps);

PV_ABI void xen_load_idt(const struct desc_ptr *dtr);
PV_ABI void xen_write_idt_entry(gate_desc *dt, int entrynum, const gate_desc *g);
PV_ABI void xen_write_ldt_entry(struct desc_struct *dt, int entrynum, const void *ptr);
PV_ABI void xen_write_gdt_entry(struct desc_struct *dt, int entry, const void *desc, int type);
PV_ABI void xen_write_gdt_entry_boot(struct desc_struct *dt, int entry, const void *desc, int type);
PV_ABI void xen_load_gdt(const struct desc_ptr *dtr);
PV_ABI void xen_load_gdt_boot(const struct desc_ptr *dtr);
PV_ABI void xen_set_ldt(const void *addr, unsigned entries);
PV_ABI void xen_alloc_ldt(struct desc_struct *ldt, unsigned entries);
PV_ABI void xen_free_ldt(struct desc_struct *ldt, unsigned entries);
PV_ABI void xen_load_tls(struct thread_struct *t, unsigned int cpu);
PV_ABI void xen_load_sp0(struct tss_struct *tss, struct thread_struct *thread);
PV_ABI void xen_set_iopl_mask(unsigned mask);
PV_ABI void xen_clts(void);
PV_ABI unsigned long xen_read_cr0(void);
PV_ABI void xen_write_cr0(unsigned long cr0);
PV_ABI void xen_write_cr4(unsigned long cr4);
PV_ABI unsigned long xen_store_tr(void);
PV_ABI void xen_io_delay(void);
PV_ABI unsigned long xen_get_debugreg(int reg);
PV_ABI void xen_set_debugreg(int reg, unsigned long val);
PV_ABI void xen_cpuid(unsigned int *ax, unsigned int *bx, unsigned int *cx, unsigned int *dx);
PV_ABI int xen_write_msr_safe(unsigned int msr, unsigned low, unsigned high);
void xen_set_pat(u64 pat);
PV_ABI void xen_end_context_switch(struct task_struct *next);
// The machine address of any mapped kernel address.
u64 arbitrary_virt_to_machine(const void *vaddr);

void xen_reboot(int reason);
void xen_restart(char *msg);
void xen_emergency_restart(void);
void xen_machine_halt(void);
void xen_machine_power_off(void);
void xen_crash_shutdown(struct pt_regs *regs);
// Tells the hypervisor that the domain crashed when the kernel panics;
// PV and HVM guests alike.
extern struct notifier_block xen_panic_block;
void xen_panic_handler_init(void);

bool xen_running_on_version_or_later(unsigned int major, unsigned int minor);
// Puts the operations above into the processor-operation table.
void xen_init_cpu_ops(void);
// Each possible CPU's vcpu_info record, then the direct interrupt-flag
// forms when every CPU has its own.
void xen_setup_vcpu_info_placement(void);
// Reserves the hypervisor's top of the address space.
void xen_reserve_top(void);
}

// CPUID result masking, apart from the emulated instruction.
void xen_cpuid_mask(unsigned int leaf, unsigned int *bx, unsigned int *cx, unsigned int *dx);
// The decision for an MSR write: 1 when it is consumed here (dropped or
// handed to the PAT code) and succeeds, 0 when it goes to the processor.
int xen_msr_write_handled(unsigned int msr, unsigned low, unsigned high);

struct boot_params;
struct start_info;
struct dom0_vga_console_info;

// The start's CPUID filter: hidden MTRR and ACC (and ACPI outside the
// initial domain), no x2APIC, XSAVE only with OSXSAVE, MONITOR shown when
// asked.
void xen_cpuid_filter_init(bool initial_domain, u32 leaf1_ecx, bool show_mwait);
// The initial domain's console record inside the start-info page, or null
// (size 0) when the page does not hold it.
const struct dom0_vga_console_info *xen_dom0_console_info(const struct start_info *si,
                                                          size_t *size);
// Loader type, command line (terminated in place) and the initial RAM disk
// when it lies in the domain's memory.
void xen_boot_params_from_start_info(struct boot_params *bp, struct start_info *si);
// The start of the hypervisor's reserved top of the address space.
unsigned long xen_hypervisor_top(void);
