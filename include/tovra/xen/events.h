#pragma once
// Event channels as ordinary interrupts: binding ports, virtual IRQs, IPIs
// and physical IRQs to IRQ numbers, notifying the other end, and the
// upcall the hypervisor's callback enters. drivers/xen/events/.
#include <tovra/interrupt.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/event_channel.h>

struct pt_regs;
struct pci_dev;
struct msi_desc;

#ifndef __ASSEMBLER__
extern "C" {

enum ipi_vector {
    XEN_RESCHEDULE_VECTOR = 0,
    XEN_CALL_FUNCTION_VECTOR = 1,
    XEN_CALL_FUNCTION_SINGLE_VECTOR = 2,
    XEN_SPIN_UNLOCK_VECTOR = 3,
    XEN_IRQ_WORK_VECTOR = 4,
    XEN_NMI_VECTOR = 5,
    XEN_NR_IPIS = 6,
};

// Binding; each returns the IRQ or a negative error.
int bind_evtchn_to_irq(unsigned int evtchn);
int bind_evtchn_to_irqhandler(unsigned int evtchn, irq_handler_t handler, unsigned long irqflags,
                              const char *devname, void *dev_id);
int bind_interdomain_evtchn_to_irqhandler(unsigned int remote_domain, unsigned int remote_port,
                                          irq_handler_t handler, unsigned long irqflags,
                                          const char *devname, void *dev_id);
int bind_virq_to_irq(unsigned int virq, unsigned int cpu);
int bind_virq_to_irqhandler(unsigned int virq, unsigned int cpu, irq_handler_t handler,
                            unsigned long irqflags, const char *devname, void *dev_id);
int bind_ipi_to_irqhandler(enum ipi_vector ipi, unsigned int cpu, irq_handler_t handler,
                           unsigned long irqflags, const char *devname, void *dev_id);
// PIRQs the binding takes: the hypervisor's EOI map is one page of bits.
#define XEN_NR_PIRQS 32768
// Both refuse a PIRQ at or past XEN_NR_PIRQS (or negative) with -EINVAL.
int xen_bind_pirq_gsi_to_irq(unsigned int gsi, unsigned int pirq, int shareable, const char *name);
int xen_allocate_pirq_msi(struct pci_dev *dev, struct msi_desc *msidesc);
int xen_bind_pirq_msi_to_irq(struct pci_dev *dev, struct msi_desc *msidesc, int pirq,
                             const char *name, domid_t domid);
int xen_destroy_irq(int irq);
void rebind_evtchn_irq(int evtchn, int irq);

// Unbinding.
void unbind_from_irq(unsigned int irq);
void unbind_from_irqhandler(unsigned int irq, void *dev_id);

// Reference-counted ports (user event-channel devices).
int evtchn_make_refcounted(unsigned int evtchn);
int evtchn_get(unsigned int evtchn);
void evtchn_put(unsigned int evtchn);

// Lookups, without the lock; -1 (or 0 for a port) when absent.
int irq_from_evtchn(unsigned int evtchn);
int get_evtchn_to_irq(unsigned int evtchn);
unsigned int evtchn_from_irq(unsigned int irq);
int irq_from_virq(unsigned int cpu, unsigned int virq);
unsigned int cpu_from_irq(unsigned int irq);
unsigned int cpu_from_evtchn(unsigned int evtchn);
int xen_pirq_from_irq(unsigned int irq);
int xen_irq_from_gsi(unsigned int gsi);
int xen_irq_from_pirq(unsigned int pirq);
unsigned int xen_evtchn_nr_channels(void);

// Notification and control.
void notify_remote_via_irq(int irq);
void xen_send_IPI_one(unsigned int cpu, enum ipi_vector vector);
void xen_set_irq_pending(int irq);
void xen_clear_irq_pending(int irq);
bool xen_test_irq_pending(int irq);
int resend_irq_on_evtchn(unsigned int irq);
void xen_poll_irq_timeout(int irq, u64 timeout);
void xen_poll_irq(int irq);
int xen_set_irq_priority(unsigned int irq, unsigned int priority);
int xen_test_irq_shared(int irq);
// 0, or the hypervisor's refusal.
int xen_set_callback_via(u64 via);
void xen_callback_vector(void);

// The upcall: the PV callback and the HVM vector, and the platform PCI
// interrupt.
void xen_evtchn_do_upcall(struct pt_regs *regs);
void xen_hvm_evtchn_do_upcall(void);
// The HVM callback vector's entry (arch/x86/kernel/entry_32.S).
void xen_hvm_callback_vector(void);

void xen_irq_resume(void);
void xen_init_IRQ(void);

// The debug VIRQ's handler: a dump of the 2-level state.
irqreturn_t xen_debug_interrupt(int irq, void *dev_id);

// Sends an event on a port without an IRQ behind it.
void notify_remote_via_evtchn(int port);

} // extern "C"
#endif
