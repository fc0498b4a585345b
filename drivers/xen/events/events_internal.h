#pragma once
// What the event-channel core shares with its two ABIs.
#include <tovra/list.h>
#include <tovra/percpu-defs.h>
#include <tovra/types.h>
#include <tovra/xen/events.h>
#include <tovra/xen/interface/xen.h>

#define EVTCHN_ROW_ENTRIES 1024   // ints in one page-sized row of evtchn_to_irq

extern "C" {

enum xen_irq_type {
    IRQT_UNBOUND = 0,
    IRQT_PIRQ = 1,
    IRQT_VIRQ = 2,
    IRQT_IPI = 3,
    IRQT_EVTCHN = 4,
};

#define PIRQ_NEEDS_EOI  (1 << 0)
#define PIRQ_SHAREABLE  (1 << 1)

// One Xen-managed IRQ; the IRQ's handler data.
struct irq_info {
    struct list_head list;
    int refcnt;                // -1: not reference counted
    enum xen_irq_type type;
    unsigned irq;
    unsigned int evtchn;       // 0: no port
    u16 cpu;
    union {
        unsigned short virq;
        enum ipi_vector ipi;
        struct {
            u16 pirq;
            u16 gsi;
            u8 vector;
            u8 flags;
            u16 domid;
        } pirq;
    } u;
};

struct evtchn_ops {
    unsigned (*max_channels)(void);
    unsigned (*nr_channels)(void);
    int (*setup)(struct irq_info *info);
    void (*bind_to_cpu)(struct irq_info *info, unsigned cpu);
    void (*clear_pending)(unsigned port);
    void (*set_pending)(unsigned port);
    bool (*is_pending)(unsigned port);
    bool (*test_and_set_mask)(unsigned port);
    void (*mask)(unsigned port);
    void (*unmask)(unsigned port);
    void (*handle_events)(unsigned cpu);
    void (*resume)(void);
};

extern const struct evtchn_ops *evtchn_ops;
extern int **evtchn_to_irq;
extern struct list_head xen_irq_list_head;

DECLARE_PER_CPU(int[NR_VIRQS], virq_to_irq);
DECLARE_PER_CPU(int[XEN_NR_IPIS], ipi_to_irq);

struct irq_info *info_for_irq(unsigned irq);
unsigned cpu_from_irq(unsigned irq);
unsigned cpu_from_evtchn(unsigned int evtchn);
// Runs the flow handler of the IRQ bound to a pending port.
void generic_handle_port(unsigned int port);

void xen_evtchn_2l_init(void);
const struct evtchn_ops *xen_evtchn_ops_2l(void);
// FIFO when "xen.fifo_events" allows it and the hypervisor takes it, else
// the 2-level ABI.
void xen_evtchn_select_abi(void);
int xen_evtchn_fifo_init(void);

// The ABI-specific debug dump of the 2-level state.
irqreturn_t xen_debug_interrupt(int irq, void *dev_id);

// Whether a port is pending, unmasked and on this CPU (2-level).
bool evtchn_2l_port_active(unsigned int port, unsigned int cpu);

} // extern "C"

static inline unsigned xen_evtchn_max_channels(void)
{
    return evtchn_ops->max_channels();
}

static inline void clear_evtchn(unsigned port) { evtchn_ops->clear_pending(port); }
static inline void set_evtchn(unsigned port) { evtchn_ops->set_pending(port); }
static inline bool test_evtchn(unsigned port) { return evtchn_ops->is_pending(port); }
static inline bool test_and_set_mask(unsigned port) { return evtchn_ops->test_and_set_mask(port); }
static inline void mask_evtchn(unsigned port) { evtchn_ops->mask(port); }
static inline void unmask_evtchn(unsigned port) { evtchn_ops->unmask(port); }
static inline void xen_evtchn_handle_events(unsigned cpu) { evtchn_ops->handle_events(cpu); }

// Locked bit operations on words the hypervisor changes concurrently.
static inline void sync_set_bit(unsigned nr, volatile unsigned long *addr)
{
    __atomic_fetch_or(&addr[nr / 32], 1UL << (nr % 32), __ATOMIC_SEQ_CST);
}
static inline void sync_clear_bit(unsigned nr, volatile unsigned long *addr)
{
    __atomic_fetch_and(&addr[nr / 32], ~(1UL << (nr % 32)), __ATOMIC_SEQ_CST);
}
static inline bool sync_test_bit(unsigned nr, const volatile unsigned long *addr)
{
    return (__atomic_load_n(&addr[nr / 32], __ATOMIC_SEQ_CST) >> (nr % 32)) & 1;
}
static inline bool sync_test_and_set_bit(unsigned nr, volatile unsigned long *addr)
{
    return (__atomic_fetch_or(&addr[nr / 32], 1UL << (nr % 32), __ATOMIC_SEQ_CST) >> (nr % 32)) & 1;
}
static inline bool sync_test_and_clear_bit(unsigned nr, volatile unsigned long *addr)
{
    return (__atomic_fetch_and(&addr[nr / 32], ~(1UL << (nr % 32)), __ATOMIC_SEQ_CST) >> (nr % 32)) &
           1;
}
