#pragma once
// Notifier chains: priority-ordered lists of callbacks through which one
// subsystem announces events to others it does not know. The chain kinds
// differ only in what protects a walk and a change.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/rwsem.h>
#include <tovra/mutex.h>
#include <tovra/srcu.h>

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
    notifier_fn_t notifier_call;
    struct notifier_block *next;
    int priority;               // higher runs first
};

// Walked under RCU, changed under lock; callbacks must not sleep.
struct atomic_notifier_head {
    spinlock_t lock;
    struct notifier_block *head;
};
// Walked with rwsem read, changed with it written; callbacks may sleep.
struct blocking_notifier_head {
    struct rw_semaphore rwsem;
    struct notifier_block *head;
};
// The owner serialises walks and changes.
struct raw_notifier_head {
    struct notifier_block *head;
};
// Walked inside an SRCU section of its own domain, changed under mutex;
// callbacks may sleep. Initialised at run time (srcu_init_notifier_head).
struct srcu_notifier_head {
    struct mutex mutex;
    struct srcu_struct srcu;
    struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_INIT(name) { __SPIN_LOCK_UNLOCKED(name.lock), nullptr }
#define BLOCKING_NOTIFIER_INIT(name) { __RWSEM_INITIALIZER(name.rwsem), nullptr }
#define RAW_NOTIFIER_INIT(name) { nullptr }
#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)
#define ATOMIC_INIT_NOTIFIER_HEAD(h) do { spin_lock_init(&(h)->lock); (h)->head = nullptr; } while (0)
#define BLOCKING_INIT_NOTIFIER_HEAD(h) do { init_rwsem(&(h)->rwsem); (h)->head = nullptr; } while (0)
#define RAW_INIT_NOTIFIER_HEAD(h) do { (h)->head = nullptr; } while (0)
#define srcu_cleanup_notifier_head(h) cleanup_srcu_struct(&(h)->srcu)

#define NOTIFY_DONE       0x0000
#define NOTIFY_OK         0x0001
#define NOTIFY_STOP_MASK  0x8000
#define NOTIFY_BAD        (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP       (NOTIFY_OK | NOTIFY_STOP_MASK)

extern "C" {
// A negative errno as a chain result that stops the chain, and back.
static inline int notifier_from_errno(int err)
{
    return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK;
}
static inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

// Registration returns 0; removal 0 or -ENOENT. Atomic and blocking changes
// sleep (process context only); removal from an atomic chain waits for the
// walkers, so a callback must never change its own atomic or blocking chain.
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);

// nr_to_call: at most this many callbacks (-1: all); *nr_calls (may be
// null) counts those made. The result is the last callback's.
int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
                                 int nr_to_call, int *nr_calls);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
                                   int nr_to_call, int *nr_calls);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
                              int nr_to_call, int *nr_calls);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);

// SRCU chains. Initialisation stops the system if the domain cannot be
// made; removal waits for the walkers of the domain.
void srcu_init_notifier_head(struct srcu_notifier_head *nh);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);
int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
                               int nr_to_call, int *nr_calls);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);

// The die chain: callbacks that see a trap or an oops before the default
// handling; event is the trap code's die value.
struct pt_regs;
struct die_args {
    struct pt_regs *regs;
    const char *str;
    long err;
    int trapnr;
    int signr;
};
extern struct atomic_notifier_head die_chain;
int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);
int notify_die(unsigned long val, const char *str, struct pt_regs *regs, long err, int trap, int sig);

// Reboot, halt and power-off announcements (<tovra/reboot.h>).
extern struct blocking_notifier_head reboot_notifier_list;
}
