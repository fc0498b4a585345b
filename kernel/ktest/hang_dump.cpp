// The state of a test run that stopped moving: when the runner sees no
// verdict in time it sends an NMI, and the first CPU whose NMI nobody
// claims prints what each CPU's timers and soft interrupts look like and
// where every sleeping task waits. An NMI early in a case is a test's own
// and is left to it.
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/ktest.h>
#include <tovra/sched.h>
#include <tovra/sched_clock.h>
#include <tovra/timer.h>
#include <tovra/tick.h>
#include <tovra/jiffies.h>
#include <tovra/cpumask.h>
#include <tovra/atomic.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/console.h>
#include <x86/hardirq.h>
#include <x86/kdebug.h>
#include <x86/ptrace.h>
#include <x86/apic.h>
#include <x86/irq_vectors.h>
#include "../sched/sched.h"
#include "../sched/rt.h"

extern "C" {

DECLARE_PER_CPU(struct task_struct *, ksoftirqd);
void sysrq_timer_list_show(void);

static u64 ktest_case_start_ns;
static atomic_t ktest_hang_dumped;
// The CPU whose own registers and stack go out now; -1 when none.
static int ktest_hang_turn = -1;

// Waits at most ms for *word to leave value; false on time-out. The clock,
// not a calibrated delay loop: a loaded host mis-calibrates those.
static bool ktest_hang_wait_while(const int *word, int value, unsigned int ms)
{
    u64 end = sched_clock() + (u64)ms * NSEC_PER_MSEC;
    while (READ_ONCE(*word) == value) {
        if (sched_clock() > end)
            return false;
        cpu_relax();
    }
    return true;
}

// What this CPU runs as the NMI sees it: the queue's idea of the current
// task against the stack actually executing, and whether interrupts could
// reach it.
static void ktest_hang_show_this_cpu(struct pt_regs *regs)
{
    struct rq *rq = this_rq();
    printk(KERN_ERR "cpu %d: NMI at %pS, flags %#lx (interrupts %s), preempt count %#x, "
           "current %d %s, queue's current %d\n", smp_processor_id(), (void *)regs->ip,
           regs->flags, regs->flags & X86_EFLAGS_IF ? "on" : "off", preempt_count(),
           task_pid_nr(current), current->comm, task_pid_nr(rq->curr));
    show_regs(regs);
    console_flush_pending();
}

// Every entity in a CPU's fair tree: a task queued on a CPU other than its
// own is never picked where it is counted.
static void ktest_hang_show_fair_tree(unsigned int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    int shown = 0;
    for (struct rb_node *n = rb_first(&rq->cfs.tasks_timeline); n && shown < 16;
         n = rb_next(n), shown++) {
        struct sched_entity *se = rb_entry(n, struct sched_entity, run_node);
        if (se->my_q) {
            printk(KERN_ERR "cpu %u: fair tree: group entity %p vruntime %llu\n", cpu, se,
                   (unsigned long long)se->vruntime);
            continue;
        }
        struct task_struct *t = container_of(se, struct task_struct, se);
        printk(KERN_ERR "cpu %u: fair tree: task %d %s cpu %u state %ld on_rq %d vruntime %llu\n",
               cpu, t->pid, t->comm, task_cpu(t), t->state, t->on_rq,
               (unsigned long long)se->vruntime);
    }
    if (rq->cfs.curr && !rq->cfs.curr->my_q) {
        struct task_struct *t = container_of(rq->cfs.curr, struct task_struct, se);
        printk(KERN_ERR "cpu %u: fair current: task %d %s cpu %u\n", cpu, t->pid, t->comm,
               task_cpu(t));
    }
}

// Cases that ask for NMIs get them within seconds of their start; a run
// of cases that ask for none may shorten the wait ("ktest_hang_after=").
static u64 ktest_hang_after_ns = 20ULL * NSEC_PER_SEC;

static int __init ktest_hang_after_setup(char *s)
{
    unsigned long secs;
    if (kstrtoul(s, 10, &secs) || !secs || secs > 3600)
        return 0;
    ktest_hang_after_ns = (u64)secs * NSEC_PER_SEC;
    return 1;
}
__setup("ktest_hang_after=", ktest_hang_after_setup);

// NMIs that found no case old enough for a report. Read by the runner
// through the emulator's monitor: a report it asked for that will never
// come is not waited for (its lines would not get out anyway, with every
// CPU stuck).
unsigned int ktest_hang_dump_declined;

bool ktest_hang_dump(struct pt_regs *regs)
{
    if (!ktest_active() || sched_clock() - READ_ONCE(ktest_case_start_ns) < ktest_hang_after_ns) {
        WRITE_ONCE(ktest_hang_dump_declined, ktest_hang_dump_declined + 1);
        return false;
    }
    if (atomic_xchg(&ktest_hang_dumped, 1)) {
        // Wait for this CPU's turn to show its own state, then go on.
        int me = smp_processor_id(), turn;
        u64 end = sched_clock() + 60ULL * NSEC_PER_SEC;
        while ((turn = smp_load_acquire(&ktest_hang_turn)) != me && turn != -3 &&
               sched_clock() < end)
            cpu_relax();
        if (turn == me) {
            ktest_hang_show_this_cpu(regs);
            smp_store_release(&ktest_hang_turn, -2);
        }
        return true;
    }
    // Where this CPU was when the NMI came: the other CPUs' places are
    // sampled by the runner, this one's only the NMI sees.
    printk(KERN_ERR "KTEST HANG-DUMP jiffies=%lu on CPU %d, interrupted at %pS\n", jiffies,
           smp_processor_id(), (void *)regs->ip);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct tvec_base *base = per_cpu(tvec_bases, cpu);
        struct task_struct *ksoft = per_cpu(ksoftirqd, cpu);
        printk(KERN_ERR "cpu %u: softirqs pending %#x, ksoftirqd state %ld, wheel at %lu "
               "next %lu active %lu\n", cpu, per_cpu(irq_stat, cpu).__softirq_pending,
               ksoft ? ksoft->state : -1L, base->timer_jiffies, base->next_timer,
               base->active_timers);
        // A real-time queue held throttled with no period timer to lift
        // it leaves its tasks queued on an idle CPU.
        struct rq *rq = cpu_rq(cpu);
        printk(KERN_ERR "cpu %u: %u runnable, running %d; real-time %u queued, throttled %d, "
               "used %llu of %llu ns\n", cpu, rq->nr_running, task_pid_nr(rq->curr),
               rq->rt.rt_nr_running, rq->rt.rt_throttled, (unsigned long long)rq->rt.rt_time,
               (unsigned long long)rq->rt.rt_runtime);
        // A fair task that is never picked: its place against the queue's.
        printk(KERN_ERR "cpu %u: fair %u queued, min vruntime %llu, clock %llu, buddies "
               "next %p last %p skip %p\n", cpu, rq->cfs.nr_running,
               (unsigned long long)rq->cfs.min_vruntime, (unsigned long long)rq->clock,
               rq->cfs.next, rq->cfs.last, rq->cfs.skip);
        ktest_hang_show_fair_tree(cpu);
    }
    printk(KERN_ERR "real-time period timer %s, expires at %lld ns\n",
           hrtimer_active(&def_rt_bandwidth.rt_period_timer) ? "active" : "stopped",
           (long long)hrtimer_get_expires_tv64(&def_rt_bandwidth.rt_period_timer));
    console_flush_pending();
    sysrq_timer_list_show();
    console_flush_pending();
    // No lock: the other CPUs stand still or are idle.
    struct task_struct *g, *t;
    do_each_thread(g, t) {
        // Runnable tasks in one line: one queued on a CPU that never runs
        // it (an offline one, say) is what a stuck run may be waiting for.
        if (t->state == TASK_RUNNING) {
            printk(KERN_ERR "task %d %s runnable cpu %u%s%s%s\n", t->pid, t->comm, task_cpu(t),
                   t->on_rq ? " queued" : "", t->on_cpu ? " on the CPU" : "",
                   cpu_online(task_cpu(t)) ? "" : " (CPU offline)");
            // Which queue holds it: a task queued in no class's list is
            // never picked.
            const struct sched_class *c = t->sched_class;
            printk(KERN_ERR "  class %s, prio %d (normal %d), in real-time list %d, in deadline "
                   "tree %d, deadline throttled %d boosted %d timer %d\n",
                   c == &dl_sched_class ? "deadline" : c == &rt_sched_class ? "real-time" :
                   c == &fair_sched_class ? "fair" : c == &idle_sched_class ? "idle" : "stop",
                   t->prio, t->normal_prio, !list_empty(&t->rt.run_list),
                   !RB_EMPTY_NODE(&t->dl.rb_node), t->dl.dl_throttled, t->dl.dl_boosted,
                   hrtimer_active(&t->dl.dl_timer));
            if (c == &fair_sched_class)
                printk(KERN_ERR "  entity %p vruntime %llu, ran %llu ns, on queue %d\n", &t->se,
                       (unsigned long long)t->se.vruntime,
                       (unsigned long long)t->se.sum_exec_runtime, t->se.on_rq);
            continue;
        }
        printk(KERN_ERR "task %d %s state %ld cpu %u\n", t->pid, t->comm, t->state,
               task_cpu(t));
        show_stack(t, nullptr);
        console_flush_pending();
    } while_each_thread(g, t);
    // Each CPU's own place, one after the other. The runner's NMI reaches
    // only the CPU that takes the external line: the others get one here,
    // and one that never shows is stuck past even that.
    ktest_hang_show_this_cpu(regs);
    if (num_online_cpus() > 1)
        apic->send_IPI_allbutself(NMI_VECTOR);
    for_each_online_cpu(cpu) {
        if ((int)cpu == smp_processor_id())
            continue;
        smp_store_release(&ktest_hang_turn, (int)cpu);
        if (!ktest_hang_wait_while(&ktest_hang_turn, (int)cpu, 5000))
            printk(KERN_ERR "cpu %u: did not show its state within 5 s\n", cpu);
    }
    WRITE_ONCE(ktest_hang_turn, -3);
    printk(KERN_ERR "KTEST HANG-DUMP END\n");
    console_flush_pending();
    return true;
}

void ktest_case_started(void)
{
    WRITE_ONCE(ktest_case_start_ns, sched_clock());
}

} // extern "C"
