// The stop class: first in the class list, it holds only the CPU's stop
// task, which preempts everything while it has work.
#include "sched.h"
#include "cputimer.h"
#include <tovra/bug.h>

extern "C" {

// Stop tasks never move.
static int select_task_rq_stop(struct task_struct *p, int, int, int)
{
    return task_cpu(p);
}

// Nothing preempts the stop task.
static void __sched_op check_preempt_curr_stop(struct rq *, struct task_struct *, int) {}

static struct task_struct *__sched_op pick_next_task_stop(struct rq *rq)
{
    struct task_struct *stop = rq->stop;
    if (stop && stop->on_rq) {
        stop->se.exec_start = rq->clock_task;
        return stop;
    }
    return nullptr;
}

static void __sched_op enqueue_task_stop(struct rq *rq, struct task_struct *, int)
{
    inc_nr_running(rq);
}

static void __sched_op dequeue_task_stop(struct rq *rq, struct task_struct *, int)
{
    dec_nr_running(rq);
}

static void yield_task_stop(struct rq *)
{
    BUG();    // the stop task never yields
}

static void __sched_op put_prev_task_stop(struct rq *rq, struct task_struct *)
{
    struct task_struct *curr = rq->curr;
    s64 delta = (s64)(rq->clock_task - curr->se.exec_start);
    if (delta < 0)
        delta = 0;
    curr->se.sum_exec_runtime += delta;
    account_group_exec_runtime(curr, (u64)delta);
    cpuacct_charge_rq(curr, cpu_of(rq), (u64)delta);
    curr->se.exec_start = rq->clock_task;
}

static void task_tick_stop(struct rq *, struct task_struct *, int) {}

static void set_curr_task_stop(struct rq *rq)
{
    rq->stop->se.exec_start = rq->clock_task;
}

static void switched_to_stop(struct rq *, struct task_struct *)
{
    BUG();    // no task enters the stop class by a class change
}

static void prio_changed_stop(struct rq *, struct task_struct *, int)
{
    BUG();
}

static unsigned int get_rr_interval_stop(struct rq *, struct task_struct *)
{
    return 0;
}

const struct sched_class stop_sched_class = {
    .next               = &dl_sched_class,
    .enqueue_task       = enqueue_task_stop,
    .dequeue_task       = dequeue_task_stop,
    .yield_task         = yield_task_stop,
    .yield_to_task      = nullptr,
    .check_preempt_curr = check_preempt_curr_stop,
    .pick_next_task     = pick_next_task_stop,
    .put_prev_task      = put_prev_task_stop,
    .select_task_rq     = select_task_rq_stop,
    .migrate_task_rq    = nullptr,
    .pre_schedule       = nullptr,
    .post_schedule      = nullptr,
    .task_waking        = nullptr,
    .task_woken         = nullptr,
    .set_cpus_allowed   = nullptr,
    .rq_online          = nullptr,
    .rq_offline         = nullptr,
    .set_curr_task      = set_curr_task_stop,
    .task_tick          = task_tick_stop,
    .task_fork          = nullptr,
    .task_dead          = nullptr,
    .switched_from      = nullptr,
    .switched_to        = switched_to_stop,
    .prio_changed       = prio_changed_stop,
    .get_rr_interval    = get_rr_interval_stop,
    .task_move_group    = nullptr,
};

void sched_set_stop_task(int cpu, struct task_struct *stop)
{
    struct task_struct *old_stop = cpu_rq(cpu)->stop;
    if (stop) {
        // Looks like a FIFO task of priority 99 to the rest of the kernel,
        // so that priority queries and boosting treat it as the most urgent.
        struct sched_param param = { .sched_priority = MAX_RT_PRIO - 1 };
        sched_setscheduler_nocheck(stop, SCHED_FIFO, &param);
        stop->sched_class = &stop_sched_class;
    }
    cpu_rq(cpu)->stop = stop;
    // The old one goes back to the real-time class so that it can exit.
    if (old_stop)
        old_stop->sched_class = &rt_sched_class;
}

} // extern "C"
