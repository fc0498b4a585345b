#pragma once
// Interrupt lines: the affinity notifier that tells a driver where a line's
// interrupts go.
#include <tovra/types.h>
#include <tovra/kref.h>
#include <tovra/list.h>
#include <tovra/cpumask.h>
#include <tovra/atomic.h>
#include <tovra/bitops.h>
#include <tovra/irqreturn.h>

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
// FIXME(#11): the work item between kref and list joins once
// work queues exist.
struct irq_affinity_notify {
    unsigned int irq;
    struct kref kref;
    struct list_head list;      // on the pending list; self-linked when idle
    void (*notify)(struct irq_affinity_notify *notify, const cpumask_t *mask);
    void (*release)(struct kref *ref);
};

extern "C" {
// May sleep. Installs notify (NULL removes) as the line's notifier; the
// previous one loses its reference. 0, or -EINVAL when the line has no
// descriptor.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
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
