#pragma once
// RCU interface. FIXME(#13): until tree RCU lands there is one CPU and
// no preemption, so a read-side section cannot overlap an update on another
// thread: readers are compiler barriers and callbacks run at once.
#include <tovra/types.h>
#include <tovra/atomic.h>

static inline void rcu_read_lock(void) { barrier(); }
static inline void rcu_read_unlock(void) { barrier(); }
static inline void rcu_read_lock_sched(void) { barrier(); }
static inline void rcu_read_unlock_sched(void) { barrier(); }
static inline void rcu_read_lock_bh(void) { barrier(); }
static inline void rcu_read_unlock_bh(void) { barrier(); }
#define rcu_dereference(p)            READ_ONCE(p)
#define rcu_dereference_raw(p)        READ_ONCE(p)
#define rcu_dereference_check(p, c)   READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p)         READ_ONCE(p)
#define rcu_assign_pointer(p, v)      __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v)        do { (p) = (v); } while (0)

extern "C" {
void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head));
void synchronize_rcu(void);
void rcu_barrier(void);
}
#define call_rcu_sched call_rcu
#define call_rcu_bh call_rcu
#define synchronize_sched synchronize_rcu
