// FIXME(#13): stand-ins until tree RCU lands and replaces this file.
#include <tovra/rcupdate.h>

// FIXME(#13): one CPU and no preemption: no reader can still hold it.
extern "C" void call_rcu(struct callback_head *head, void (*func)(struct callback_head *))
{
    func(head);
}
extern "C" void call_rcu_sched(struct callback_head *head, void (*func)(struct callback_head *))
{
    func(head);
}
extern "C" void synchronize_rcu(void) {}
extern "C" void synchronize_sched(void) {}
extern "C" void rcu_barrier(void) {}
