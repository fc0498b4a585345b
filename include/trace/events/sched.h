#pragma once
// The scheduler's trace events: switches, wake-ups, migrations, priority
// changes, the process life cycle and the fair class's runtime.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM sched
#include <tovra/trace_events.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/binfmts.h>
#include <tovra/pid.h>

#ifdef TRACE_EVENTS_DEFINE
// A task switched out by preemption shows as running plus the marker above
// the state bits; the switch runs in prev's preemption count.
static inline long trace_sched_switch_state(struct task_struct *prev)
{
    if (preempt_count() & PREEMPT_ACTIVE)
        return TASK_RUNNING | TASK_STATE_MAX;
    return prev->state;
}
#endif

DECLARE_EVENT_CLASS(sched_kthread_stop,
    TP_PROTO(struct task_struct *t),
    TP_ARGS(t),
    TP_FIELDS(__array(char, comm, TASK_COMM_LEN) __field(pid_t, pid)),
    TP_ASSIGN(memcpy(REC->comm, t->comm, TASK_COMM_LEN); REC->pid = t->pid;),
    "comm=%s pid=%d", REC->comm, REC->pid)
DEFINE_EVENT(sched_kthread_stop, sched_kthread_stop, TP_PROTO(struct task_struct *t), TP_ARGS(t))

TRACE_EVENT(sched_kthread_stop_ret,
    TP_PROTO(int ret),
    TP_ARGS(ret),
    TP_FIELDS(__field(int, ret)),
    TP_ASSIGN(REC->ret = ret;),
    "ret=%d", REC->ret)

DECLARE_EVENT_CLASS(sched_wakeup_template,
    TP_PROTO(struct task_struct *p, int success),
    TP_ARGS(p, success),
    TP_FIELDS(__array(char, comm, TASK_COMM_LEN) __field(pid_t, pid) __field(int, prio)
              __field(int, success) __field(int, target_cpu)),
    TP_ASSIGN(memcpy(REC->comm, p->comm, TASK_COMM_LEN); REC->pid = p->pid;
              REC->prio = p->prio; REC->success = success; REC->target_cpu = task_cpu(p);),
    "comm=%s pid=%d prio=%d success=%d target_cpu=%03d", REC->comm, REC->pid, REC->prio,
    REC->success, REC->target_cpu)
DEFINE_EVENT(sched_wakeup_template, sched_wakeup, TP_PROTO(struct task_struct *p, int success),
             TP_ARGS(p, success))
DEFINE_EVENT(sched_wakeup_template, sched_wakeup_new,
             TP_PROTO(struct task_struct *p, int success), TP_ARGS(p, success))

TRACE_EVENT(sched_switch,
    TP_PROTO(struct task_struct *prev, struct task_struct *next),
    TP_ARGS(prev, next),
    TP_FIELDS(__array(char, prev_comm, TASK_COMM_LEN) __field(pid_t, prev_pid)
              __field(int, prev_prio) __field(long, prev_state)
              __array(char, next_comm, TASK_COMM_LEN) __field(pid_t, next_pid)
              __field(int, next_prio)),
    TP_ASSIGN(memcpy(REC->prev_comm, prev->comm, TASK_COMM_LEN); REC->prev_pid = prev->pid;
              REC->prev_prio = prev->prio; REC->prev_state = trace_sched_switch_state(prev);
              memcpy(REC->next_comm, next->comm, TASK_COMM_LEN); REC->next_pid = next->pid;
              REC->next_prio = next->prio;),
    "prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s%s ==> next_comm=%s next_pid=%d next_prio=%d",
    REC->prev_comm, REC->prev_pid, REC->prev_prio,
    REC->prev_state & (1024-1) ? __print_flags(REC->prev_state & (1024-1), "|",
        { 1, "S"} , { 2, "D" }, { 4, "T" }, { 8, "t" }, { 16, "Z" }, { 32, "X" },
        { 64, "x" }, { 128, "K" }, { 256, "W" }, { 512, "P" }) : "R",
    REC->prev_state & 1024 ? "+" : "",
    REC->next_comm, REC->next_pid, REC->next_prio)

TRACE_EVENT(sched_migrate_task,
    TP_PROTO(struct task_struct *p, int dest_cpu),
    TP_ARGS(p, dest_cpu),
    TP_FIELDS(__array(char, comm, TASK_COMM_LEN) __field(pid_t, pid) __field(int, prio)
              __field(int, orig_cpu) __field(int, dest_cpu)),
    TP_ASSIGN(memcpy(REC->comm, p->comm, TASK_COMM_LEN); REC->pid = p->pid;
              REC->prio = p->prio; REC->orig_cpu = task_cpu(p); REC->dest_cpu = dest_cpu;),
    "comm=%s pid=%d prio=%d orig_cpu=%d dest_cpu=%d", REC->comm, REC->pid, REC->prio,
    REC->orig_cpu, REC->dest_cpu)

DECLARE_EVENT_CLASS(sched_process_template,
    TP_PROTO(struct task_struct *p),
    TP_ARGS(p),
    TP_FIELDS(__array(char, comm, TASK_COMM_LEN) __field(pid_t, pid) __field(int, prio)),
    TP_ASSIGN(memcpy(REC->comm, p->comm, TASK_COMM_LEN); REC->pid = p->pid;
              REC->prio = p->prio;),
    "comm=%s pid=%d prio=%d", REC->comm, REC->pid, REC->prio)
DEFINE_EVENT(sched_process_template, sched_process_free, TP_PROTO(struct task_struct *p),
             TP_ARGS(p))
DEFINE_EVENT(sched_process_template, sched_process_exit, TP_PROTO(struct task_struct *p),
             TP_ARGS(p))
DEFINE_EVENT(sched_process_template, sched_wait_task, TP_PROTO(struct task_struct *p),
             TP_ARGS(p))

TRACE_EVENT(sched_process_wait,
    TP_PROTO(struct pid *pid),
    TP_ARGS(pid),
    TP_FIELDS(__array(char, comm, TASK_COMM_LEN) __field(pid_t, pid) __field(int, prio)),
    TP_ASSIGN(memcpy(REC->comm, current->comm, TASK_COMM_LEN); REC->pid = pid_nr(pid);
              REC->prio = current->prio;),
    "comm=%s pid=%d prio=%d", REC->comm, REC->pid, REC->prio)

TRACE_EVENT(sched_process_fork,
    TP_PROTO(struct task_struct *parent, struct task_struct *child),
    TP_ARGS(parent, child),
    TP_FIELDS(__array(char, parent_comm, TASK_COMM_LEN) __field(pid_t, parent_pid)
              __array(char, child_comm, TASK_COMM_LEN) __field(pid_t, child_pid)),
    TP_ASSIGN(memcpy(REC->parent_comm, parent->comm, TASK_COMM_LEN);
              REC->parent_pid = parent->pid;
              memcpy(REC->child_comm, child->comm, TASK_COMM_LEN);
              REC->child_pid = child->pid;),
    "comm=%s pid=%d child_comm=%s child_pid=%d", REC->parent_comm, REC->parent_pid,
    REC->child_comm, REC->child_pid)

TRACE_EVENT(sched_process_exec,
    TP_PROTO(struct task_struct *p, pid_t old_pid, struct tovra_binprm *bprm),
    TP_ARGS(p, old_pid, bprm),
    TP_FIELDS(__string(filename, bprm->filename) __field(pid_t, pid) __field(pid_t, old_pid)),
    TP_ASSIGN(REC->pid = p->pid; REC->old_pid = old_pid;),
    "filename=%s pid=%d old_pid=%d", __get_str(filename), REC->pid, REC->old_pid)

DECLARE_EVENT_CLASS(sched_stat_template,
    TP_PROTO(struct task_struct *tsk, u64 delay),
    TP_ARGS(tsk, delay),
    TP_FIELDS(__array(char, comm, TASK_COMM_LEN) __field(pid_t, pid) __field(u64, delay)),
    TP_ASSIGN(memcpy(REC->comm, tsk->comm, TASK_COMM_LEN); REC->pid = tsk->pid;
              REC->delay = delay;),
    "comm=%s pid=%d delay=%Lu [ns]", REC->comm, REC->pid, (unsigned long long)REC->delay)
DEFINE_EVENT(sched_stat_template, sched_stat_wait, TP_PROTO(struct task_struct *tsk, u64 delay),
             TP_ARGS(tsk, delay))
DEFINE_EVENT(sched_stat_template, sched_stat_sleep, TP_PROTO(struct task_struct *tsk, u64 delay),
             TP_ARGS(tsk, delay))
DEFINE_EVENT(sched_stat_template, sched_stat_iowait,
             TP_PROTO(struct task_struct *tsk, u64 delay), TP_ARGS(tsk, delay))
DEFINE_EVENT(sched_stat_template, sched_stat_blocked,
             TP_PROTO(struct task_struct *tsk, u64 delay), TP_ARGS(tsk, delay))

TRACE_EVENT(sched_stat_runtime,
    TP_PROTO(struct task_struct *tsk, u64 runtime, u64 vruntime),
    TP_ARGS(tsk, runtime, vruntime),
    TP_FIELDS(__array(char, comm, TASK_COMM_LEN) __field(pid_t, pid) __field(u64, runtime)
              __field(u64, vruntime)),
    TP_ASSIGN(memcpy(REC->comm, tsk->comm, TASK_COMM_LEN); REC->pid = tsk->pid;
              REC->runtime = runtime; REC->vruntime = vruntime;),
    "comm=%s pid=%d runtime=%Lu [ns] vruntime=%Lu [ns]", REC->comm, REC->pid,
    (unsigned long long)REC->runtime, (unsigned long long)REC->vruntime)

TRACE_EVENT(sched_pi_setprio,
    TP_PROTO(struct task_struct *tsk, int newprio),
    TP_ARGS(tsk, newprio),
    TP_FIELDS(__array(char, comm, TASK_COMM_LEN) __field(pid_t, pid) __field(int, oldprio)
              __field(int, newprio)),
    TP_ASSIGN(memcpy(REC->comm, tsk->comm, TASK_COMM_LEN); REC->pid = tsk->pid;
              REC->oldprio = tsk->prio; REC->newprio = newprio;),
    "comm=%s pid=%d oldprio=%d newprio=%d", REC->comm, REC->pid, REC->oldprio, REC->newprio)

TRACE_EVENT(sched_process_hang,
    TP_PROTO(struct task_struct *tsk),
    TP_ARGS(tsk),
    TP_FIELDS(__array(char, comm, TASK_COMM_LEN) __field(pid_t, pid)),
    TP_ASSIGN(memcpy(REC->comm, tsk->comm, TASK_COMM_LEN); REC->pid = tsk->pid;),
    "comm=%s pid=%d", REC->comm, REC->pid)

DECLARE_EVENT_CLASS(sched_move_task_template,
    TP_PROTO(struct task_struct *tsk, int src_cpu, int dst_cpu),
    TP_ARGS(tsk, src_cpu, dst_cpu),
    TP_FIELDS(__field(pid_t, pid) __field(pid_t, tgid) __field(pid_t, ngid)
              __field(int, src_cpu) __field(int, src_nid) __field(int, dst_cpu)
              __field(int, dst_nid)),
    TP_ASSIGN(REC->pid = task_pid_nr(tsk); REC->tgid = task_tgid_nr(tsk); REC->ngid = 0;
              REC->src_cpu = src_cpu; REC->src_nid = 0; REC->dst_cpu = dst_cpu;
              REC->dst_nid = 0;),
    "pid=%d tgid=%d ngid=%d src_cpu=%d src_nid=%d dst_cpu=%d dst_nid=%d", REC->pid,
    REC->tgid, REC->ngid, REC->src_cpu, REC->src_nid, REC->dst_cpu, REC->dst_nid)
DEFINE_EVENT(sched_move_task_template, sched_move_numa,
             TP_PROTO(struct task_struct *tsk, int src_cpu, int dst_cpu),
             TP_ARGS(tsk, src_cpu, dst_cpu))
DEFINE_EVENT(sched_move_task_template, sched_stick_numa,
             TP_PROTO(struct task_struct *tsk, int src_cpu, int dst_cpu),
             TP_ARGS(tsk, src_cpu, dst_cpu))

TRACE_EVENT(sched_swap_numa,
    TP_PROTO(struct task_struct *src_tsk, int src_cpu, struct task_struct *dst_tsk, int dst_cpu),
    TP_ARGS(src_tsk, src_cpu, dst_tsk, dst_cpu),
    TP_FIELDS(__field(pid_t, src_pid) __field(pid_t, src_tgid) __field(pid_t, src_ngid)
              __field(int, src_cpu) __field(int, src_nid) __field(pid_t, dst_pid)
              __field(pid_t, dst_tgid) __field(pid_t, dst_ngid) __field(int, dst_cpu)
              __field(int, dst_nid)),
    TP_ASSIGN(REC->src_pid = task_pid_nr(src_tsk); REC->src_tgid = task_tgid_nr(src_tsk);
              REC->src_ngid = 0; REC->src_cpu = src_cpu; REC->src_nid = 0;
              REC->dst_pid = task_pid_nr(dst_tsk); REC->dst_tgid = task_tgid_nr(dst_tsk);
              REC->dst_ngid = 0; REC->dst_cpu = dst_cpu; REC->dst_nid = 0;),
    "src_pid=%d src_tgid=%d src_ngid=%d src_cpu=%d src_nid=%d dst_pid=%d dst_tgid=%d dst_ngid=%d dst_cpu=%d dst_nid=%d",
    REC->src_pid, REC->src_tgid, REC->src_ngid, REC->src_cpu, REC->src_nid, REC->dst_pid,
    REC->dst_tgid, REC->dst_ngid, REC->dst_cpu, REC->dst_nid)
