#pragma once
// Private to the interrupt core (kernel/irq): the internal state bits, the
// settings and state accessors, the line primitives and the calls between
// the core's files.
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/interrupt.h>
#include <tovra/percpu.h>
#include <tovra/kernel_stat.h>
#include <tovra/spinlock.h>

// The descriptor's internal state word.
#define istate core_internal_state__do_not_mess_with_it

// Internal state bits (istate).
#define IRQS_AUTODETECT            0x00000001            // autoprobe armed
#define IRQS_SPURIOUS_DISABLED     0x00000002
#define IRQS_POLL_INPROGRESS       0x00000008
#define IRQS_ONESHOT               0x00000020            // masked until all threads ran
#define IRQS_REPLAY                0x00000040            // a re-send is under way
#define IRQS_WAITING               0x00000080            // autoprobe: not seen yet
#define IRQS_PENDING               0x00000200            // came while disabled, unhandled or busy
#define IRQS_SUSPENDED             0x00000800            // disabled by system suspend

// Kind checks of __irq_get_desc_lock: bit 0 asks for a check, bit 1 for a
// per-CPU-device-id line (else it must not be one).
#define _IRQ_DESC_CHECK           (1 << 0)
#define _IRQ_DESC_PERCPU          (1 << 1)
#define IRQ_GET_DESC_CHECK_GLOBAL (_IRQ_DESC_CHECK)
#define IRQ_GET_DESC_CHECK_PERCPU (_IRQ_DESC_CHECK | _IRQ_DESC_PERCPU)

// --- Descriptor locking ------------------------------------------------------

static inline void chip_bus_lock(struct irq_desc *desc)
{
    if (unlikely(desc->irq_data.chip->irq_bus_lock))
        desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}

static inline void chip_bus_sync_unlock(struct irq_desc *desc)
{
    if (unlikely(desc->irq_data.chip->irq_bus_sync_unlock))
        desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

static inline struct irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags,
                                                    unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, true, check);
}

static inline void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags)
{
    __irq_put_desc_unlock(desc, flags, true);
}

static inline struct irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags,
                                                 unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, false, check);
}

static inline void irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags)
{
    __irq_put_desc_unlock(desc, flags, false);
}

// The descriptor lock in the flow handlers, which run with local interrupts
// off: nothing can preempt them, so the preemption count is left alone.
class desc_irqoff_guard {
public:
    explicit desc_irqoff_guard(struct irq_desc *desc) : l_(&desc->lock) { do_raw_spin_lock(l_); }
    ~desc_irqoff_guard() { do_raw_spin_unlock(l_); }
    desc_irqoff_guard(const desc_irqoff_guard &) = delete;
    desc_irqoff_guard &operator=(const desc_irqoff_guard &) = delete;

private:
    raw_spinlock_t *l_;
};

// --- Line state (irq_data.state_use_accessors) -------------------------------

static inline void irqd_set(struct irq_data *d, unsigned int mask)
{
    d->state_use_accessors |= mask;
}

static inline void irqd_clear(struct irq_data *d, unsigned int mask)
{
    d->state_use_accessors &= ~mask;
}

static inline bool irqd_has_set(struct irq_data *d, unsigned int mask)
{
    return d->state_use_accessors & mask;
}

static inline void irqd_set_move_pending(struct irq_data *d)
{
    d->state_use_accessors |= IRQD_SETAFFINITY_PENDING;
}

static inline void irqd_clr_move_pending(struct irq_data *d)
{
    d->state_use_accessors &= ~IRQD_SETAFFINITY_PENDING;
}

// --- Settings (status_use_accessors) -----------------------------------------

static inline void irq_settings_clr_and_set(struct irq_desc *desc, u32 clr, u32 set)
{
    desc->status_use_accessors &= ~(clr & _IRQF_MODIFY_MASK);
    desc->status_use_accessors |= (set & _IRQF_MODIFY_MASK);
}

static inline bool irq_settings_is_per_cpu(struct irq_desc *desc)
{
    return desc->status_use_accessors & IRQ_PER_CPU;
}

static inline bool irq_settings_is_per_cpu_devid(struct irq_desc *desc)
{
    return desc->status_use_accessors & IRQ_PER_CPU_DEVID;
}

static inline void irq_settings_set_per_cpu(struct irq_desc *desc)
{
    desc->status_use_accessors |= IRQ_PER_CPU;
}

static inline void irq_settings_set_no_balancing(struct irq_desc *desc)
{
    desc->status_use_accessors |= IRQ_NO_BALANCING;
}

static inline bool irq_settings_has_no_balance_set(struct irq_desc *desc)
{
    return desc->status_use_accessors & IRQ_NO_BALANCING;
}

static inline u32 irq_settings_get_trigger_mask(struct irq_desc *desc)
{
    return desc->status_use_accessors & IRQ_TYPE_SENSE_MASK;
}

static inline void irq_settings_set_trigger_mask(struct irq_desc *desc, u32 mask)
{
    desc->status_use_accessors &= ~IRQ_TYPE_SENSE_MASK;
    desc->status_use_accessors |= mask & IRQ_TYPE_SENSE_MASK;
}

static inline bool irq_settings_is_level(struct irq_desc *desc)
{
    return desc->status_use_accessors & IRQ_LEVEL;
}

static inline void irq_settings_clr_level(struct irq_desc *desc)
{
    desc->status_use_accessors &= ~IRQ_LEVEL;
}

static inline void irq_settings_set_level(struct irq_desc *desc)
{
    desc->status_use_accessors |= IRQ_LEVEL;
}

static inline bool irq_settings_can_request(struct irq_desc *desc)
{
    return !(desc->status_use_accessors & IRQ_NOREQUEST);
}

static inline void irq_settings_clr_norequest(struct irq_desc *desc)
{
    desc->status_use_accessors &= ~IRQ_NOREQUEST;
}

static inline void irq_settings_set_norequest(struct irq_desc *desc)
{
    desc->status_use_accessors |= IRQ_NOREQUEST;
}

static inline bool irq_settings_can_thread(struct irq_desc *desc)
{
    return !(desc->status_use_accessors & IRQ_NOTHREAD);
}

static inline void irq_settings_clr_nothread(struct irq_desc *desc)
{
    desc->status_use_accessors &= ~IRQ_NOTHREAD;
}

static inline void irq_settings_set_nothread(struct irq_desc *desc)
{
    desc->status_use_accessors |= IRQ_NOTHREAD;
}

static inline bool irq_settings_can_probe(struct irq_desc *desc)
{
    return !(desc->status_use_accessors & IRQ_NOPROBE);
}

static inline void irq_settings_clr_noprobe(struct irq_desc *desc)
{
    desc->status_use_accessors &= ~IRQ_NOPROBE;
}

static inline void irq_settings_set_noprobe(struct irq_desc *desc)
{
    desc->status_use_accessors |= IRQ_NOPROBE;
}

static inline bool irq_settings_can_move_pcntxt(struct irq_desc *desc)
{
    return desc->status_use_accessors & IRQ_MOVE_PCNTXT;
}

static inline bool irq_settings_can_autoenable(struct irq_desc *desc)
{
    return !(desc->status_use_accessors & IRQ_NOAUTOEN);
}

static inline bool irq_settings_is_nested_thread(struct irq_desc *desc)
{
    return desc->status_use_accessors & IRQ_NESTED_THREAD;
}

static inline bool irq_settings_is_polled(struct irq_desc *desc)
{
    return desc->status_use_accessors & IRQ_IS_POLLED;
}

static inline bool irq_settings_no_softirq_call(struct irq_desc *desc)
{
    return desc->status_use_accessors & IRQ_NO_SOFTIRQ_CALL;
}

static inline void irq_settings_set_no_softirq_call(struct irq_desc *desc)
{
    desc->status_use_accessors |= IRQ_NO_SOFTIRQ_CALL;
}

// --- Implemented by the core (irqdesc, chip, handle, resend, migration) -----

extern "C" {
// The allocation serialiser: bitmap, nr_irqs and the number-to-descriptor map.
extern struct mutex sparse_irq_lock;

// Line primitives: descriptor lock held.
unsigned int irq_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
// After a one-shot or level handler: unmasks unless disabled, not masked,
// or threads of the line still have to run.
void cond_unmask_irq(struct irq_desc *desc);
// 0, or the chip's error.
int __irq_set_trigger(struct irq_desc *desc, unsigned int irq, unsigned long flags);
void check_irq_resend(struct irq_desc *desc, unsigned int irq);

// The handler chain. handle_irq_event: lock held on entry and exit, dropped
// meanwhile. handle_irq_event_percpu: no lock; the OR of the results.
irqreturn_t handle_irq_event(struct irq_desc *desc);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc, struct irqaction *action);
}

// Counts one accepted interrupt on this CPU; local interrupts off.
static inline void kstat_incr_irqs_this_cpu(unsigned int irq, struct irq_desc *desc)
{
    (*raw_cpu_ptr(desc->kstat_irqs))++;
    raw_cpu_inc(kstat.irqs_sum);
}

// --- Implemented by the request, spurious, pm, affinity and proc files -------

extern "C" {
// Spurious detection is off ("noirqdebug").
extern bool noirqdebug;

// Hard-interrupt context, no descriptor lock: notes one interrupt's result.
void note_interrupt(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret);
// Lock held, line in progress with IRQS_POLL_INPROGRESS: waits for the
// poller; true if the caller may handle the interrupt now.
bool irq_wait_for_poll(struct irq_desc *desc);

// Hard-interrupt context, descriptor lock not held: an action returned
// IRQ_WAKE_THREAD and has a thread; wakes it and accounts the one-shot bit.
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);

// Disable/enable nesting (depth), for suspend and resume as well.
void __disable_irq(struct irq_desc *desc, unsigned int irq, bool suspend);
void __enable_irq(struct irq_desc *desc, unsigned int irq, bool resume);

// Affinity: descriptor lock held. 0 or the chip's error.
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *dest, bool force);
void irq_set_thread_affinity(struct irq_desc *desc);
int setup_affinity(unsigned int irq, struct irq_desc *desc, struct cpumask *mask);
}

// --- For the in-kernel tests -------------------------------------------------

namespace irq_detail {
// When non-zero, counts descriptor creations down; the one that reaches 0
// fails as if memory had run out.
extern unsigned int desc_alloc_fail_after;
}

// --- Generic chips (generic-chip.cpp) ------------------------------------------

extern "C" {
// Every generic chip set up, linked through its list member.
extern struct list_head gc_list;
extern raw_spinlock_t gc_lock;
}

// --- The interrupt text of /proc (proc.cpp) ------------------------------------

struct seq_file;
struct proc_dir_entry;

extern "C" {
extern struct proc_dir_entry *root_irq_dir;
// Non-zero: affinity writes are refused with -EIO.
extern int no_irq_affinity;
// Width of /proc/interrupts' first column, set when position 0 is shown.
extern int prec;

// Task context; each does nothing until /proc/irq exists.
void register_irq_proc(unsigned int irq, struct irq_desc *desc);
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc);
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);
void init_irq_proc(void);

// Position *(loff_t *)v of /proc/interrupts: the header before line 0, a
// line per interrupt with a handler or counts, the architecture's rows at
// nr_irqs. Takes the descriptor lock.
int show_interrupts(struct seq_file *p, void *v);

// Bodies of the /proc/irq files: the descriptor is the sequential file's
// private data (the entry's data).
int irq_affinity_proc_show(struct seq_file *m, void *v);
int irq_affinity_list_proc_show(struct seq_file *m, void *v);
int irq_affinity_hint_proc_show(struct seq_file *m, void *v);
int irq_node_proc_show(struct seq_file *m, void *v);
int irq_spurious_proc_show(struct seq_file *m, void *v);
int default_affinity_show(struct seq_file *m, void *v);
// The byte count, -EIO, -EINVAL or the parser's error.
ssize_t irq_affinity_proc_write(struct file *file, user_ptr<const char> buffer, size_t count,
                                loff_t *pos);
ssize_t irq_affinity_list_proc_write(struct file *file, user_ptr<const char> buffer,
                                     size_t count, loff_t *pos);
ssize_t default_affinity_write(struct file *file, user_ptr<const char> buffer, size_t count,
                               loff_t *ppos);
// The write for line irq (type 0: hexadecimal mask, 1: CPU list).
ssize_t write_irq_affinity(int type, unsigned int irq, user_ptr<const char> buffer, size_t count);
}

namespace irq_proc_detail {
// The write of the default affinity.
ssize_t write_default_affinity(user_ptr<const char> buffer, size_t count);
// The affinity writes once their text is parsed: the byte count or -EINVAL.
ssize_t apply_affinity(unsigned int irq, struct cpumask *mask, size_t count);
ssize_t apply_default_affinity(const struct cpumask *mask, size_t count);
}
