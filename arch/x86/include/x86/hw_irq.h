#pragma once
// Interrupt vectors and their entry: the external stubs and the system-
// vector stubs, the per-CPU map from vectors to interrupt numbers, the
// reserved-vector map and the handlers the stubs call.
#include <tovra/types.h>
#include <tovra/bitmap.h>
#include <tovra/cpumask.h>
#include <tovra/spinlock_types.h>
#include <x86/irq_vectors.h>
#include <x86/percpu.h>
#include <x86/thread_info.h>
#include <x86/apic.h>

struct pci_dev;
struct msi_msg;
struct pt_regs;
struct irq_desc;
struct seq_file;
struct ratelimit_state;
struct irq_data;
struct irq_chip;
struct irq_pin_list;

// An interrupt stack: a thread_info at its base, as on a thread's stack, so
// that code running on it finds the interrupted task (task) and the stack
// it came from (previous_esp).
union irq_ctx {
    struct thread_info tinfo;
    u32 stack[THREAD_SIZE / sizeof(u32)];
} __aligned(THREAD_SIZE);
static_assert(sizeof(union irq_ctx) == THREAD_SIZE);

// An external vector's interrupt number, or VECTOR_UNDEFINED /
// VECTOR_RETRIGGERED.
typedef int vector_irq_t[NR_VECTORS];

extern "C" {
// The packed external stubs, one per vector from FIRST_EXTERNAL_VECTOR, and
// the table of their addresses. Not callable: entry points for gates.
extern const u8 irq_entries_start[];
extern void (*const interrupt[NR_EXTERNAL_VECTORS])(void);
void common_interrupt(void);

// System-vector stubs and their tracing variants.
void reschedule_interrupt(void);
void call_function_interrupt(void);
void call_function_single_interrupt(void);
void irq_move_cleanup_interrupt(void);
void reboot_interrupt(void);
void x86_platform_ipi(void);
void qeb_posted_intr_ipi(void);
void apic_timer_interrupt(void);
void error_interrupt(void);
void spurious_interrupt(void);
void irq_work_interrupt(void);
void thermal_interrupt(void);
void threshold_interrupt(void);
void trace_reschedule_interrupt(void);
void trace_call_function_interrupt(void);
void trace_call_function_single_interrupt(void);
void trace_x86_platform_ipi(void);
void trace_apic_timer_interrupt(void);
void trace_error_interrupt(void);
void trace_spurious_interrupt(void);
void trace_irq_work_interrupt(void);
void trace_thermal_interrupt(void);
void trace_threshold_interrupt(void);

// Handlers, called by the stubs with interrupts disabled and the frame.
unsigned int do_IRQ(struct pt_regs *regs);
void smp_reschedule_interrupt(struct pt_regs *regs);
void smp_call_function_interrupt(struct pt_regs *regs);
void smp_call_function_single_interrupt(struct pt_regs *regs);
void smp_irq_move_cleanup_interrupt(struct pt_regs *regs);
void smp_reboot_interrupt(struct pt_regs *regs);
void smp_x86_platform_ipi(struct pt_regs *regs);
void smp_qeb_posted_intr_ipi(struct pt_regs *regs);
void smp_apic_timer_interrupt(struct pt_regs *regs);
void smp_error_interrupt(struct pt_regs *regs);
void smp_spurious_interrupt(struct pt_regs *regs);
void smp_irq_work_interrupt(struct pt_regs *regs);
void smp_thermal_interrupt(struct pt_regs *regs);
void smp_threshold_interrupt(struct pt_regs *regs);
void smp_trace_reschedule_interrupt(struct pt_regs *regs);
void smp_trace_call_function_interrupt(struct pt_regs *regs);
void smp_trace_call_function_single_interrupt(struct pt_regs *regs);
void smp_trace_x86_platform_ipi(struct pt_regs *regs);
void smp_trace_apic_timer_interrupt(struct pt_regs *regs);
void smp_trace_error_interrupt(struct pt_regs *regs);
void smp_trace_spurious_interrupt(struct pt_regs *regs);
void smp_trace_irq_work_interrupt(struct pt_regs *regs);
void smp_trace_thermal_interrupt(struct pt_regs *regs);
void smp_trace_threshold_interrupt(struct pt_regs *regs);

// Runs the interrupt's flow handler, on this CPU's interrupt stack when
// entered from the kernel. False when the interrupt has no descriptor.
bool handle_irq(unsigned int irq, struct pt_regs *regs);

DECLARE_PER_CPU(vector_irq_t, vector_irq);
// This CPU's hard- and soft-interrupt stacks; null until irq_ctx_init.
DECLARE_PER_CPU(union irq_ctx *, hardirq_ctx);
DECLARE_PER_CPU(union irq_ctx *, softirq_ctx);
// Vectors the vector allocator must not hand out. Written at start-up only.
extern DECLARE_BITMAP(used_vectors, NR_VECTORS);
// The lowest system vector; external vectors stay below it.
extern int first_system_vector;
// Called on a platform IPI when set.
extern void (*x86_platform_ipi_callback)(void);

// Reserves a system vector; one already reserved stops the system.
void alloc_system_vector(int vector);
// 1 if an online CPU maps the vector to an interrupt.
int vector_used_by_percpu_irq(unsigned int vector);
void setup_vector_irq(int cpu);
// Allocates the CPU's interrupt stacks once.
void irq_ctx_init(int cpu);

void init_IRQ(void);
void native_init_IRQ(void);

// The architecture rows of the interrupt listing; prec is the label width.
int arch_show_interrupts(struct seq_file *p, int prec);

// CPU offlining: whether the CPU's interrupts fit on the others (0 or
// -ERANGE), and moving them there.
int check_irq_vectors_for_cpu_disable(void);
void fixup_irqs(void);

// Interrupt-vector trace events: the first enabled moves every CPU to the
// tracing table, the last disabled moves them back. May sleep.
void trace_irq_vector_regfunc(void);
void trace_irq_vector_unregfunc(void);
}

// ---- Vector assignment, moves and dynamic interrupts ----
// One record per interrupt that owns a vector; the chip data of its
// descriptor. vector, domain, old_domain and move_in_progress are guarded by
// vector_lock; irq_2_pin belongs to the IO-APIC code.
struct irq_cfg {
    struct irq_pin_list *irq_2_pin; // IO-APIC pins delivering it; none for MSI
    cpumask_var_t domain;           // CPUs on which vector is installed
    cpumask_var_t old_domain;       // CPUs still holding the previous vector
    u8 vector;                      // 0: none
    u8 move_in_progress : 1;
};

extern "C" {
// Guards vector_irq of every CPU and the vector fields of every irq_cfg.
extern raw_spinlock_t vector_lock;
// Records of interrupts 0-15; the others come from alloc_irq_cfg.
extern struct irq_cfg irq_cfgx[NR_LEGACY_IRQS];
// The first interrupt number free for dynamic interrupts.
extern int nr_irqs_gsi;
int get_nr_irqs_gsi(void);

// Take and release vector_lock without touching the interrupt flag (the
// CPU-online path, which runs with interrupts off).
void lock_vector_lock(void);
void unlock_vector_lock(void);

// A vector for irq on the CPUs of mask. Interrupts are saved and disabled
// inside. 0, -EBUSY while a move is in progress, -ENOSPC when no vector is
// free (the interrupt then keeps its old one).
int assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask);
// Frees the interrupt's vector; vector_lock held.
void __clear_irq_vector(int irq, struct irq_cfg *cfg);
// Rebuilds vector_irq of a CPU coming online; vector_lock held.
void __setup_vector_irq(int cpu);

// A zeroed record for a dynamic interrupt (may sleep); null on failure.
struct irq_cfg *alloc_irq_cfg(unsigned int irq, int node);
// Frees a record from alloc_irq_cfg; irq_cfgx entries are left alone.
void free_irq_cfg(unsigned int irq, struct irq_cfg *cfg);

// Edge acknowledgement of every vector-driven chip: completes a pending
// move, lets the core move the interrupt, then ends it at the local APIC.
void ack_apic_edge(struct irq_data *data);
// Completes a pending move when the vector being serviced (from the saved
// interrupt registers) is the interrupt's new one and this CPU is in its
// domain. Hard-interrupt context.
void irq_complete_move(struct irq_cfg *cfg);
// Completes a pending move as if the current vector had arrived here.
void irq_force_complete_move(int irq);
void send_cleanup_vector(struct irq_cfg *cfg);
// The common part of every set-affinity operation over a vector: a vector
// on mask and the destination for it in *dest_id. 0, -EINVAL, or the
// allocator's error.
int __ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask,
                          unsigned int *dest_id);
// Re-sends the interrupt's vector to the first online CPU of its domain.
int ioapic_retrigger_irq(struct irq_data *data);

// Dynamic interrupts for message-signalled sources. create_irq_nr gives an
// interrupt numbered at least max(from, nr_irqs_gsi), 0 on failure;
// create_irq gives one from nr_irqs_gsi up, -1 on failure. May sleep.
unsigned int create_irq_nr(unsigned int from, int node);
int create_irq(void);
void destroy_irq(unsigned int irq);
void destroy_irqs(unsigned int irq, unsigned int count);

// Messages for message-signalled sources: the vector over the driver's
// target CPUs in the platform's format. msi_compose_msg returns 0, -ENXIO
// without a local APIC, or the allocator's error.
int msi_compose_msg(struct pci_dev *pdev, unsigned int irq, struct msi_msg *msg, u8 hpet_id);
void native_compose_msi_msg(struct pci_dev *pdev, unsigned int irq, unsigned int dest,
                            struct msi_msg *msg, u8 hpet_id);
// The HPET channels' chip "HPET_MSI"; default_setup_hpet_msi writes the
// channel's message and installs the chip with the edge flow. 0 or the
// composition's error.
extern struct irq_chip hpet_msi_type;
int default_setup_hpet_msi(unsigned int irq, unsigned int id);
// PCI functions' messages: chip "PCI-MSI", one dynamic interrupt per
// descriptor (a multi-vector MSI request is answered with 1).
struct msi_desc;
extern struct irq_chip msi_chip;
int setup_msi_irq(struct pci_dev *dev, struct msi_desc *msidesc, unsigned int irq_base,
                  unsigned int irq_offset);
int native_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
void native_teardown_msi_irq(unsigned int irq);
// HyperTransport sources: chip "PCI-HT"; arch_setup_ht_irq assigns a vector,
// writes the source's message masked and installs the chip with the edge
// flow. 0, -ENXIO without a local APIC, or the allocator's error.
extern struct irq_chip ht_irq_chip;
int arch_setup_ht_irq(unsigned int irq, struct pci_dev *dev);

// The local APIC's own line LINT0 as an interrupt chip (the timer through
// the virtual wire); "local-APIC".
extern struct irq_chip lapic_chip;
}

// An interrupt's flow handler, called as (irq, descriptor).
typedef void (*irq_flow_handler_t)(unsigned int irq, struct irq_desc *desc);

namespace irq_detail {
// Ends the interrupt in service at the local APIC (through the driver, so
// harmless with the no-op driver).
static inline void ack_apic_irq(void) { ack_APIC_irq(); }

// Rate limit of do_IRQ's report of a vector without a handler.
extern struct ratelimit_state no_handler_ratelimit;

// For tests only, until interrupts have descriptors: the flow handler that
// handle_irq runs (with a null descriptor) for every interrupt number from
// 0 up; nullptr removes it. Interrupts disabled around changes.
void set_test_flow(irq_flow_handler_t flow);
} // namespace irq_detail
