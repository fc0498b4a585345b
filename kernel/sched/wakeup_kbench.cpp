// A wake-up of a thread that sleeps on another CPU, until the thread runs
// there (the -smp 2 boot of scripts/bench.sh; with one CPU the row is 0).
#include <tovra/kbench.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/smp.h>

namespace {

struct remote_sleeper {
    struct task_struct *task;
    volatile unsigned long runs;
};

int sleeper_fn(void *data)
{
    auto *s = static_cast<remote_sleeper *>(data);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
        s->runs = s->runs + 1;
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// Until t is off its run queue: the next wake-up finds it asleep.
void wait_asleep(struct task_struct *t)
{
    while (READ_ONCE(t->on_rq) || READ_ONCE(t->on_cpu))
        cpu_relax();
}

} // namespace

KBENCH(wakeup_thread_on_another_cpu)
{
    int here = raw_smp_processor_id();
    int there = (int)cpumask_any_but(cpu_online_mask, here);
    if (there >= (int)nr_cpu_ids)
        return;
    static remote_sleeper s;
    s = {};
    s.task = kthread_create(sleeper_fn, &s, "kbench_wake");
    if (IS_ERR(s.task))
        return;
    set_cpus_allowed_ptr(s.task, cpumask_of(there));
    wake_up_process(s.task);
    wait_asleep(s.task);
    for (unsigned long i = 0; i < n; i++) {
        unsigned long before = s.runs;
        wake_up_process(s.task);
        while (READ_ONCE(s.runs) == before)
            cpu_relax();
        wait_asleep(s.task);
    }
    kthread_stop(s.task);
}
