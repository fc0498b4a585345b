#pragma once
// Interrupt lines: the affinity notifier that tells a driver where a line's
// interrupts go.
#include <tovra/types.h>
#include <tovra/kref.h>
#include <tovra/workqueue.h>
#include <tovra/list.h>
#include <tovra/cpumask.h>
#include <tovra/atomic.h>
#include <tovra/bitops.h>
#include <tovra/irqreturn.h>
#include <tovra/hrtimer_types.h>
#include <uapi/tovra/time.h>

// --- Handler actions ---------------------------------------------------------

struct task_struct;
struct proc_dir_entry;

// A hard or thread handler, called as (irq, dev_id).
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

// One handler of a line, chained from the descriptor's action.
struct irqaction {
    irq_handler_t handler;          // hard-interrupt part
    void *dev_id;                   // the driver's cookie; required on shared lines
    void *percpu_dev_id;            // per-CPU cookie of per-CPU-device-id lines
    struct irqaction *next;
    irq_handler_t thread_fn;        // NULL for a purely hard handler
    struct task_struct *thread;     // referenced while the action exists
    unsigned int irq;
    unsigned int flags;             // IRQ_REQ_* and the trigger type
    unsigned long thread_flags;     // IRQTF_* bit numbers
    unsigned long thread_mask;      // bit in the line's threads_oneshot; 0 unless one-shot
    const char *name;
    struct proc_dir_entry *dir;
};

// Request flags; the low four bits carry an IRQ_TYPE_* trigger.
#define IRQ_REQ_SHARED          0x00000080  // every action of a shared line has it
#define IRQ_REQ_PROBE_SHARED    0x00000100  // a sharing mismatch is expected: no message
#define IRQ_REQ_TIMER_BIT       0x00000200  // never polled by spurious recovery
#define IRQ_REQ_PERCPU          0x00000400
#define IRQ_REQ_NOBALANCING     0x00000800
#define IRQ_REQ_IRQPOLL         0x00001000  // polled for misrouted interrupts
#define IRQ_REQ_ONESHOT         0x00002000  // masked until the thread handler finished
#define IRQ_REQ_NO_SUSPEND      0x00004000
#define IRQ_REQ_FORCE_RESUME    0x00008000
#define IRQ_REQ_NO_THREAD       0x00010000  // never forced into a thread
#define IRQ_REQ_EARLY_RESUME    0x00020000
#define IRQ_REQ_NO_SOFTIRQ_CALL 0x00080000  // its forced thread leaves softirqs to others

// Bit numbers in irqaction.thread_flags.
enum {
    IRQTF_RUNTHREAD,        // the thread must run
    IRQTF_WARNED,           // the missing-thread warning was printed
    IRQTF_AFFINITY,         // the thread must re-read the line's affinity
    IRQTF_FORCED_THREAD,    // the hard handler was moved into the thread
};

// request_any_context_irq results.
enum {
    IRQC_IS_HARDIRQ = 0,
    IRQC_IS_NESTED,
};

extern "C" {
// A placeholder handler: never handles anything.
irqreturn_t no_action(int cpl, void *dev_id);
}

// --- Affinity notifiers ------------------------------------------------------

// Owned by the registering driver. irq and kref are filled in at
// registration; the line holds one reference, and each pending notification
// one more. release runs when the last reference goes and is required.
// Deliveries are made by the "affinity-cb" thread; work (set up at
// registration with the same delivery) is kept for the layout.
struct irq_affinity_notify {
    unsigned int irq;
    struct kref kref;
    struct work_struct work;
    struct list_head list;      // on the pending list; self-linked when idle
    void (*notify)(struct irq_affinity_notify *notify, const cpumask_t *mask);
    void (*release)(struct kref *ref);
};

extern "C" {
// May sleep. Installs notify (NULL removes) as the line's notifier; the
// previous one loses its reference. 0, or -EINVAL when the line has no
// descriptor.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);

// 1 when the line exists, may be balanced and its chip can route it.
int irq_can_set_affinity(unsigned int irq);
// 0, -EINVAL without descriptor or chip support, or the chip's error. A
// line that cannot move in process context moves at its next interrupt.
int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force);
// Stores the driver's hint (shown, never applied); m stays the driver's.
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m);
// Back to the automatic choice, for a written mask without online CPU.
int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask);
}

static inline int irq_set_affinity(unsigned int irq, const struct cpumask *mask)
{
    return __irq_set_affinity(irq, mask, false);
}

// Lets the chip accept CPUs that are not online (yet).
static inline int irq_force_affinity(unsigned int irq, const struct cpumask *mask)
{
    return __irq_set_affinity(irq, mask, true);
}

// --- Requesting and freeing lines ------------------------------------------
// Handlers run in a thread "irq/N-name" at SCHED_FIFO 50 unless requested
// with IRQ_REQ_NO_THREAD or IRQ_REQ_PERCPU, or on an IRQ_NOTHREAD line.
// The device-managed forms are freed when the device's driver unbinds.

extern "C" {
// Process context; may sleep. 0, -EINVAL, -ENOSYS, -ENODEV, -EBUSY (flags
// that do not match the line's other handlers), -ENOMEM, or the error of
// the thread's creation or of the trigger set-up. A NULL handler with a
// thread_fn only wakes the thread (and needs IRQ_REQ_ONESHOT).
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long irqflags, const char *devname, void *dev_id);
// IRQC_IS_NESTED or IRQC_IS_HARDIRQ, whichever way the handler was installed,
// or a negative error.
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                            const char *name, void *dev_id);
// May sleep: waits until no handler of dev_id runs. Freeing a handler that is
// not on the line warns and changes nothing.
void free_irq(unsigned int irq, void *dev_id);

// Early users whose action is their own.
int setup_irq(unsigned int irq, struct irqaction *act);
void remove_irq(unsigned int irq, struct irqaction *act);

// Per-CPU-device-id lines: dev_id is a per-CPU pointer, each CPU enables and
// disables the line for itself.
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
                       void __percpu *dev_id);
void free_percpu_irq(unsigned int irq, void __percpu *dev_id);
int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
// On the calling CPU; a non-zero type sets the trigger first.
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);

// Disables nest; each disable needs its enable. disable_irq may sleep: it
// also waits for the line's running handlers and threads.
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
// May sleep.
void synchronize_irq(unsigned int irq);
// Whether an interrupt of the line is on its way and its handling has not
// ended: delivered to a CPU that has not taken it yet (a level line whose
// chip can tell), a hard handler running, or a woken handler thread not
// finished. A snapshot; false for a line without a descriptor.
bool irq_handling_pending(unsigned int irq);

// Wake-source enables nest too. 0, -EINVAL without descriptor, or the
// chip's error (-ENXIO when it cannot wake the machine).
int irq_set_irq_wake(unsigned int irq, unsigned int on);
// 1 when a request with irqflags could get the line now.
int can_request_irq(unsigned int irq, unsigned long irqflags);

// The hard handler of thread-only requests: wakes the thread.
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);

// Autoprobing, for legacy drivers: probe_irq_on, make the device interrupt,
// then probe_irq_off (the line, 0 for none, minus the first of several) or
// probe_irq_mask (the lines below 16 that fired, ANDed with val).
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);

// System suspend: device lines off and on again; check_wakeup_irqs is 0, or
// -EBUSY when a wake-up line fired meanwhile.
void suspend_device_irqs(void);
void resume_device_irqs(void);
int check_wakeup_irqs(void);
void irq_pm_syscore_resume(void);

// Spurious-interrupt detection off; for quirks of chipsets and "noirqdebug".
int noirqdebug_setup(char *str);
}

static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                              const char *name, void *dev)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}

struct device;
extern "C" {
// As their plain forms, recorded on dev; devm_free_irq frees early.
int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                              irq_handler_t thread_fn, unsigned long irqflags,
                              const char *devname, void *dev_id);
int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                                 unsigned long irqflags, const char *devname, void *dev_id);
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);
}
static inline int devm_request_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                                   unsigned long irqflags, const char *devname, void *dev_id)
{
    return devm_request_threaded_irq(dev, irq, handler, nullptr, irqflags, devname, dev_id);
}

// --- Softirqs ----------------------------------------------------------------

// A lower number runs first when several are pending.
enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    BLOCK_IOPOLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

struct softirq_action {
    void (*action)(struct softirq_action *);
};

extern "C" {
extern const char *const softirq_to_name[NR_SOFTIRQS];
// proc: creates /proc/irq with a directory per existing line; once, at start-up.
void init_irq_proc(void);
extern struct softirq_action softirq_vec[NR_SOFTIRQS];

// At start-up only, by the subsystem that owns nr.
void open_softirq(int nr, void (*action)(struct softirq_action *));
void raise_softirq(unsigned int nr);
// Interrupts off.
void raise_softirq_irqoff(unsigned int nr);
void __raise_softirq_irqoff(unsigned int nr);
// Migration disabled, outside a softirq handler: runs what this task raised.
void thread_do_softirq(void);
void softirq_early_init(void);
void softirq_init(void);
// Tickless idle, about to stop the tick with softirqs pending.
void softirq_check_pending_idle(void);
extern int softirq_idle_reports;
}

// --- Tasklets ----------------------------------------------------------------

enum {
    TASKLET_STATE_SCHED,        // queued, or about to be
    TASKLET_STATE_RUN,          // locked: being queued or running
    TASKLET_STATE_PENDING       // came due while disabled
};

struct tasklet_struct {
    struct tasklet_struct *next;
    unsigned long state;
    atomic_t count;             // disable depth; 0 is enabled
    void (*func)(unsigned long);
    unsigned long data;
};
static_assert(__builtin_offsetof(struct tasklet_struct, state) == 4 &&
              __builtin_offsetof(struct tasklet_struct, data) == 16, "tasklet layout");

#define DECLARE_TASKLET(name, fn, d) \
    struct tasklet_struct name = { nullptr, 0, ATOMIC_INIT(0), fn, d }
#define DECLARE_TASKLET_DISABLED(name, fn, d) \
    struct tasklet_struct name = { nullptr, 0, ATOMIC_INIT(1), fn, d }

extern "C" {
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule_first(struct tasklet_struct *t);
void tasklet_enable(struct tasklet_struct *t);
void tasklet_hi_enable(struct tasklet_struct *t);
// May sleep: waits until the tasklet is neither queued nor running.
void tasklet_kill(struct tasklet_struct *t);
void tasklet_unlock_wait(struct tasklet_struct *t);
// For an offline CPU's tasklet that is not running.
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu);
}

// Queued once however often it is scheduled before it runs.
static inline void tasklet_schedule(struct tasklet_struct *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_schedule(t);
}

static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_hi_schedule(t);
}

static inline void tasklet_hi_schedule_first(struct tasklet_struct *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_hi_schedule_first(t);
}

// --- Tasklet-driven high-resolution timers ------------------------------------

// A timer whose callback runs in the hi tasklet of the CPU where it fired.
// Armed with hrtimer_start(&t->timer, ...). A callback that returns
// anything but HRTIMER_NORESTART is restarted at the timer's stored
// expiry: it moves the expiry forward itself.
struct tasklet_hrtimer {
    struct hrtimer timer;
    struct tasklet_struct tasklet;
    enum hrtimer_restart (*function)(struct hrtimer *);
};

extern "C" {
void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer,
                          enum hrtimer_restart (*function)(struct hrtimer *),
                          clockid_t which_clock, enum hrtimer_mode mode);
// May sleep. Afterwards the timer is idle and its callback neither queued
// nor running, even for a callback that restarts it.
void tasklet_hrtimer_cancel(struct tasklet_hrtimer *ttimer);
}

// Nests. A running tasklet finishes its call; a queued one waits.
static inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
    atomic_inc(&t->count);
}

static inline void tasklet_disable(struct tasklet_struct *t)
{
    tasklet_disable_nosync(t);
    tasklet_unlock_wait(t);
    smp_mb();
}
