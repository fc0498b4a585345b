// The idle class: last in the class list, it always has the CPU's idle task.
#include "sched.h"
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/kernel.h>
#include <tovra/sched_clock.h>
#include <tovra/smp.h>

extern "C" {

// Idle tasks never move.
static int select_task_rq_idle(struct task_struct *p, int, int, int)
{
    return task_cpu(p);
}

// Pairs with post_schedule_idle below: the fair class is told here that the CPU stops idling, and
// there that it starts. The task argument is not used.
static void pre_schedule_idle(struct rq *rq, struct task_struct *)
{
    idle_exit_fair(rq);
}

static void post_schedule_idle(struct rq *rq)
{
    idle_enter_fair(rq);
}

// Any task woken onto this queue runs before the idle task.
static void __sched_op check_preempt_curr_idle(struct rq *rq, struct task_struct *, int)
{
    // No priority is compared: the woken task and the flags are ignored, and the idle task is
    // marked to give up the CPU.
    resched_task(rq->idle);
}

static struct task_struct *__sched_op pick_next_task_idle(struct rq *rq)
{
    // Set on each pick of the idle task, together with the post_schedule hook that this class
    // provides.
    rq->post_schedule = 1;
    return rq->idle;
}

// The idle task is never dequeued: report it and carry on.
static void __sched_op dequeue_task_idle(struct rq *rq, struct task_struct *, int)
{
    // Entered with the queue lock held and interrupts off. The lock is dropped for the slow report
    // and retaken before returning, so the caller still owns it, but the queue may have changed
    // meanwhile.
    raw_spin_unlock_irq(&rq->lock);
    printk(KERN_ERR "bad: scheduling from the idle thread!\n");
    dump_stack();
    raw_spin_lock_irq(&rq->lock);
}

// Nothing to put back or account: the idle task sits in no queue and is found through rq->idle.
static void __sched_op put_prev_task_idle(struct rq *, struct task_struct *) {}
static void task_tick_idle(struct rq *, struct task_struct *, int) {}
static void set_curr_task_idle(struct rq *) {}

// No task can enter the idle class by a class or priority change.
static void switched_to_idle(struct rq *, struct task_struct *)
{
    BUG();
}

static void prio_changed_idle(struct rq *, struct task_struct *, int)
{
    BUG();
}

static unsigned int get_rr_interval_idle(struct rq *, struct task_struct *)
{
    return 0;
}

// The null next ends the class list. There is no enqueue hook because pick_next_task_idle reads
// rq->idle instead of a queue.
const struct sched_class idle_sched_class = {
    .next               = nullptr,
    .enqueue_task       = nullptr,
    .dequeue_task       = dequeue_task_idle,
    .yield_task         = nullptr,
    .yield_to_task      = nullptr,
    .check_preempt_curr = check_preempt_curr_idle,
    .pick_next_task     = pick_next_task_idle,
    .put_prev_task      = put_prev_task_idle,
    .select_task_rq     = select_task_rq_idle,
    .migrate_task_rq    = nullptr,
    .pre_schedule       = pre_schedule_idle,
    .post_schedule      = post_schedule_idle,
    .task_waking        = nullptr,
    .task_woken         = nullptr,
    .set_cpus_allowed   = nullptr,
    .rq_online          = nullptr,
    .rq_offline         = nullptr,
    .set_curr_task      = set_curr_task_idle,
    .task_tick          = task_tick_idle,
    .task_fork          = nullptr,
    .task_dead          = nullptr,
    .switched_from      = nullptr,
    .switched_to        = switched_to_idle,
    .prio_changed       = prio_changed_idle,
    .get_rr_interval    = get_rr_interval_idle,
    .task_move_group    = nullptr,
};

// Makes idle the current task of cpu's run queue without enqueueing it: on_rq is set by hand and
// nr_running is left alone, which idle_cpu() relies on.
void init_idle(struct task_struct *idle, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    {
        raw_spin_guard_irqsave g(&rq->lock);
        __sched_fork(0, idle);
        idle->state = TASK_RUNNING;
        idle->se.exec_start = sched_clock();
        // Pins the task to its one CPU, in line with select_task_rq_idle, which always answers
        // with the present CPU.
        do_set_cpus_allowed(idle, cpumask_of(cpu));
        idle->sched_task_group = &root_task_group;
        set_task_cpu_rq(idle, (unsigned int)cpu);
        rq->curr = rq->idle = idle;
        idle->on_rq = 1;
        idle->on_cpu = 1;
    }
    task_thread_info(idle)->saved_preempt_count = PREEMPT_ENABLED;
    task_thread_info(idle)->preempt_lazy_count = 0;
    // The boot task's counter is the live per-CPU one.
    if (cpu == smp_processor_id())
        preempt_count_set(PREEMPT_ENABLED);
    idle->sched_class = &idle_sched_class;
    // CPU 3 gives "swapper/3"; snprintf cuts the name to fit comm.
    snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

void init_idle_bootup_task(struct task_struct *idle)
{
    idle->sched_class = &idle_sched_class;
}

int idle_cpu(int cpu)
{
    // Takes no lock, so the answer may be stale on return. A non-empty wake_list makes the CPU
    // busy even while nr_running is still 0.
    struct rq *rq = cpu_rq(cpu);
    if (rq->curr != rq->idle || rq->nr_running)
        return 0;
    return llist_empty(&rq->wake_list);
}

struct task_struct *idle_task(int cpu)
{
    return cpu_rq(cpu)->idle;
}

} // extern "C"
