#pragma once
// What the x86 Xen files share among themselves and with their tests.
#include <tovra/cpumask.h>
#include <tovra/notifier.h>
#include <tovra/percpu-defs.h>
#include <tovra/types.h>
#include <tovra/xen/events.h>
#include <tovra/xen/interface/vcpu.h>
#include <x86/pgtable_types.h>

struct dom0_vga_console_info;
struct timespec;
struct task_struct;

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
bool xen_has_pv_devices(void);
bool xen_has_pv_nic_devices(void);
bool xen_has_pv_disk_devices(void);
bool xen_has_pv_and_legacy_disk_devices(void);

void xen_hvm_smp_init(void);
int xen_smp_intr_init(unsigned int cpu);
void xen_smp_intr_free(unsigned int cpu);
void xen_smp_prepare_boot_cpu(void);
void xen_cpu_die(unsigned int cpu);

void xen_hvm_init_time_ops(void);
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
void xen_pv_smp_prepare_boot_cpu(void);
void xen_enable_sysenter(void);
void xen_enable_syscall(void);

// What the paravirtual start calls in the other Xen files.
void xen_init_mmu_ops(void);
void xen_setup_kernel_pagetable(pgd_t *pgd, unsigned long max_pfn);
void xen_init_time_ops(void);
void xen_setup_runstate_info(int cpu);
void xen_smp_init(void);
int pci_xen_init(void);
int xen_acpi_notify_hypervisor_sleep(u8 sleep_state, u32 pm1a_cnt, u32 pm1b_cnt);
int xen_acpi_notify_hypervisor_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b);
}

// The platform device's ports, through a table a test can replace.
struct xen_platform_io_ops {
    u8 (*inb)(u16 port);
    u16 (*inw)(u16 port);
    void (*outw)(u16 v, u16 port);
    void (*outl)(u32 v, u16 port);
};
extern "C" struct xen_platform_io_ops xen_platform_io;
