#pragma once
// What the x86 Xen files share among themselves and with their tests.
#include <tovra/cpumask.h>
#include <tovra/notifier.h>
#include <tovra/percpu-defs.h>
#include <tovra/types.h>
#include <tovra/xen/events.h>
#include <tovra/xen/interface/vcpu.h>
#include <x86/pgtable_types.h>
#include <tovra/xen/platform_pci.h>

struct dom0_vga_console_info;
struct cpumask;
struct desc_struct;
struct mm_struct;
struct timespec;
struct task_struct;
struct smp_ops;

// The unplug bits of "xen_emul_unplug".
#define XEN_UNPLUG_ALL_IDE_DISKS 1
#define XEN_UNPLUG_ALL_NICS      2
#define XEN_UNPLUG_AUX_IDE_DISKS 4
#define XEN_UNPLUG_ALL           7
#define XEN_UNPLUG_UNNECESSARY   0x10000
#define XEN_UNPLUG_NEVER         0x20000

// The platform device's I/O ports.
#define XEN_IOPORT_BASE        0x10
#define XEN_IOPORT_PLATFLAGS   (XEN_IOPORT_BASE + 0)
#define XEN_IOPORT_MAGIC       (XEN_IOPORT_BASE + 0)
#define XEN_IOPORT_UNPLUG      (XEN_IOPORT_BASE + 0)
#define XEN_IOPORT_DRVVER      (XEN_IOPORT_BASE + 0)
#define XEN_IOPORT_PROTOVER    (XEN_IOPORT_BASE + 2)
#define XEN_IOPORT_PRODNUM     (XEN_IOPORT_BASE + 2)
#define XEN_IOPORT_MAGIC_VAL   0x49d2
#define XEN_IOPORT_PRODUCT_NUMBER 3
#define XEN_IOPORT_DRIVER_VERSION  1

extern "C" {
extern int xen_emul_unplug;
extern int xen_platform_pci_unplug;

u32 xen_cpuid_base(void);
u32 xen_hvm_platform(void);
void xen_hvm_guest_init(void);
void xen_hvm_init_shared_info(void);
int xen_hvm_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
bool xen_hvm_need_lapic(void);
bool xen_x2apic_para_available(void);
int parse_xen_emul_unplug(char *arg);
void xen_unplug_emulated_devices(void);

void xen_hvm_smp_init(void);
// One per-CPU IPI binding: its IRQ (-1: none) and the name it was given.
struct xen_common_irq {
    int irq;
    char *name;
};
DECLARE_PER_CPU(struct xen_common_irq, xen_resched_irq);
DECLARE_PER_CPU(struct xen_common_irq, xen_callfunc_irq);
DECLARE_PER_CPU(struct xen_common_irq, xen_callfuncsingle_irq);
DECLARE_PER_CPU(struct xen_common_irq, xen_irq_work);
DECLARE_PER_CPU(struct xen_common_irq, xen_debug_irq);
int xen_smp_intr_init(unsigned int cpu);
void xen_smp_intr_free(unsigned int cpu);
void xen_smp_prepare_boot_cpu(void);
void xen_cpu_die(unsigned int cpu);
int xen_hvm_cpu_up(unsigned int cpu, struct task_struct *tidle);
void xen_hvm_cpu_die(unsigned int cpu);

void xen_hvm_init_time_ops(void);
// The HVM guest's memory hooks: address spaces reported dying, and which
// old frames a crash dump may read.
void xen_hvm_init_mmu_ops(void);
void xen_hvm_exit_mmap(struct mm_struct *mm);
int xen_oldmem_pfn_is_ram(unsigned long pfn);
void xen_init_vga(const struct dom0_vga_console_info *info, size_t size);
unsigned int xen_io_apic_read(unsigned apic, unsigned reg);
void xen_init_apic(void);
void xen_setup_timer(int cpu);
void xen_teardown_timer(int cpu);
// The CPU's Xen clock-event device (set up by xen_setup_timer).
struct clock_event_device *xen_clock_event_of(int cpu);
// Nanoseconds of this vCPU's clock; any context.
u64 xen_clocksource_read(void);
// Registers this CPU's device; not preemptible.
void xen_setup_cpu_clockevents(void);
void xen_time_init(void);

// The run state the hypervisor keeps of each vCPU, its copy at the last
// tick, and the stolen nanoseconds short of a whole tick.
DECLARE_PER_CPU(struct vcpu_runstate_info, xen_runstate);
DECLARE_PER_CPU(struct vcpu_runstate_info, xen_runstate_snapshot);
DECLARE_PER_CPU(s64, xen_residual_stolen);
// True while the hypervisor keeps that vCPU runnable without a processor.
bool xen_vcpu_stolen(int cpu);
void xen_read_wallclock(struct timespec *ts);
void xen_get_wallclock(struct timespec *ts);
int xen_set_wallclock(const struct timespec *ts);
// On the time-keeping update chain of the initial domain.
int xen_pvclock_gtod_notify(struct notifier_block *nb, unsigned long was_set, void *priv);

// IPIs as event channels: to each online CPU of the mask; the senders
// installed on the APIC driver take native vectors.
void __xen_send_IPI_mask(const struct cpumask *mask, enum ipi_vector vector);
void xen_smp_send_reschedule(int cpu);
void xen_smp_send_call_function_ipi(const struct cpumask *mask);
void xen_smp_send_call_function_single_ipi(int cpu);
int xen_map_vector(int vector);
void xen_send_IPI_mask(const struct cpumask *mask, int vector);
void xen_send_IPI_mask_allbutself(const struct cpumask *mask, int vector);
void xen_send_IPI_allbutself(int vector);
void xen_send_IPI_all(int vector);
void xen_send_IPI_self(int vector);

// The paravirtual guest's CPUs: those whose vCPU already took its first
// context, that context, and the CPU maps at boot.
extern struct cpumask xen_cpu_initialized_map;
int cpu_initialize_context(unsigned int cpu, struct task_struct *idle);
void cpu_bringup(void);
void cpu_bringup_and_idle(void);
void xen_fill_possible_map(void);
void xen_filter_cpu_maps(void);
void xen_trim_possible_cpus(unsigned int max_cpus);
int xen_cpu_disable(void);
void xen_smp_prepare_cpus(unsigned int max_cpus);
void xen_smp_cpus_done(unsigned int max_cpus);
// Bring-up of a vCPU: 0 once it reported itself online, else the error;
// a vCPU that does not come up in time is taken down again.
int xen_cpu_up(unsigned int cpu, struct task_struct *idle);
void xen_play_dead(void);
void stop_self(void *unused);
void xen_stop_other_cpus(int wait);
// The SMP operations xen_smp_init installs.
extern const struct smp_ops xen_smp_ops;
void xen_pv_smp_prepare_boot_cpu(void);

// What the paravirtual start calls in the other Xen files.
void xen_init_mmu_ops(void);
void xen_setup_kernel_pagetable(pgd_t *pgd, unsigned long max_pfn);
void xen_init_time_ops(void);
void xen_setup_runstate_info(int cpu);
void xen_smp_init(void);
int pci_xen_init(void);
int xen_acpi_notify_hypervisor_sleep(u8 sleep_state, u32 pm1a_cnt, u32 pm1b_cnt);
int xen_acpi_notify_hypervisor_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b);

// Entries the hypervisor enters (entry_32.S, xen-asm_32.S); never called
// from C.
void xen_hypervisor_callback(void);
void xen_failsafe_callback(void);
void xen_sysenter_target(void);

// The paravirtual start (enlighten_pv_start.cpp). xen_start_kernel returns
// only when no start-info page was handed over; otherwise it ends in the
// common start.
void xen_start_kernel(void);
void xen_banner(void);
void xen_arch_setup(void);
void xen_pvmmu_arch_setup(void);
void xen_enable_sysenter(void);
void xen_enable_syscall(void);
void xen_enable_nmi(void);
void xen_setup_gdt(int cpu);
void xen_pvh_set_cr_flags(int cpu);
// The initial domain's disks: EDD records and MBR signatures, each list up
// to the first the hypervisor refuses.
void xen_boot_params_init_edd(void);
// True when MONITOR/MWAIT may be shown: the initial domain on 4.2 or later
// on a processor with EST and MONITOR; remembers leaf 5 for the filter
// when the hypervisor lets the domain use MWAIT C-states.
bool xen_check_mwait(void);
// The processor's own CPUID, not the hypervisor's.
void xen_cpuid_native(unsigned int *ax, unsigned int *bx, unsigned int *cx, unsigned int *dx);
extern struct desc_struct *xen_initial_gdt;

// The local APIC as a paravirtual guest sees it.
u32 xen_apic_read(u32 reg);
void xen_apic_write(u32 reg, u32 val);
u64 xen_apic_icr_read(void);
void xen_apic_icr_write(u32 low, u32 id);
void xen_apic_wait_icr_idle(void);
u32 xen_safe_apic_wait_icr_idle(void);
unsigned long xen_set_apic_id(unsigned int x);
unsigned int xen_get_apic_id(unsigned long x);
int xen_acpi_suspend_lowlevel(void);
}

// The platform device's ports, through a table a test can replace.
struct xen_platform_io_ops {
    u8 (*inb)(u16 port);
    u16 (*inw)(u16 port);
    void (*outw)(u16 v, u16 port);
    void (*outl)(u32 v, u16 port);
};
extern "C" struct xen_platform_io_ops xen_platform_io;

// The steps of the paravirtual start that rebuild the MMU and the SMP
// operations, through a table a test of the start can replace (their own
// tests run them).
struct xen_pv_start_calls {
    void (*init_mmu_ops)(void);
    void (*setup_kernel_pagetable)(pgd_t *pgd, unsigned long max_pfn);
    void (*smp_init)(void);
};
extern "C" struct xen_pv_start_calls xen_pv_start_calls;
