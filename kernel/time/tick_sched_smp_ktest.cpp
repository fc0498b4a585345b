// Tickless idle on the secondary CPUs: a timer-wheel timeout armed by a
// thread on another CPU, which then idles with its tick stopped, still
// wakes the thread; a timer queued on the base of a CPU that idles without
// its tick, interrupt work queued there and console output deferred there
// run in time; another CPU's idle time read while it wakes counts no idle
// twice. Run with several CPUs, after the switch to a clock source that
// allows one-shot ticks.
#include "tick-sched.h"
#include "../sched/sched_ktest.h"
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/timekeeping.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/irq_work.h>
#include <tovra/completion.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <tovra/console.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <x86/apic.h>
#include <x86/nmi.h>
#include <x86/irq_vectors.h>
#include "../printk/internal.h"

namespace {

struct sleeper {
    int started;
    int rounds_done;
};

int sleeper_fn(void *p)
{
    auto *s = (sleeper *)p;
    WRITE_ONCE(s->started, 1);
    for (int i = 0; i < 5; i++) {
        msleep(2);
        WRITE_ONCE(s->rounds_done, i + 1);
    }
    return wait_for_stop();
}

struct timer_regs {
    u32 lvtt, tmict, tmcct, tpr, isr7, irr7, isr6;
};

void read_timer_regs(void *p)
{
    auto *r = (timer_regs *)p;
    r->lvtt = apic_read(APIC_LVTT);
    r->tmict = apic_read(APIC_TMICT);
    r->tmcct = apic_read(APIC_TMCCT);
    r->tpr = apic_read(APIC_TASKPRI);
    r->isr7 = apic_read(APIC_ISR + 0x70);
    r->isr6 = apic_read(APIC_ISR + 0x60);
    r->irr7 = apic_read(APIC_IRR + 0x70);
}

// The CPUs leave periodic ticks once the clock source allows one-shot
// ones; waits for that switch (the refined calibration's).
void wait_for_one_shot_ticks()
{
    for (int i = 0; i < 1000 && !timekeeping_valid_for_hres(); i++)
        msleep(10);
    msleep(100);
    while (jiffies - INITIAL_JIFFIES < 4 * HZ)
        msleep(50);
}

// Until cpu idles with its tick stopped; false if it never does.
bool wait_tick_stopped(int cpu)
{
    struct tick_sched *ts = tick_get_tick_sched(cpu);
    return sleep_until([&] { return idle_cpu(cpu) && READ_ONCE(ts->tick_stopped); }, 20);
}

// What ran, where and when.
struct fired {
    unsigned long at;   // jiffies
    int cpu;
    int ran;
    int in_hardirq;
};

void note_fired(struct fired *f)
{
    f->at = jiffies;
    f->cpu = smp_processor_id();
    f->in_hardirq = in_irq() ? 1 : 0;
    smp_wmb();
    WRITE_ONCE(f->ran, 1);
}

struct fired timer_fired;

void timer_fn(unsigned long)
{
    note_fired(&timer_fired);
}

// Holds the arming CPU's own base while the timer is re-armed, so that it
// stays on the idle CPU's base, as it does when that lock is busy.
struct base_hold {
    struct completion held;
    struct completion done;
    int release;
    struct timer_list *timer;
    unsigned long expires;
    struct task_struct *holder;
    int cpu;            // whose base the timer is on
    bool was_stopped;   // that CPU idled without its tick as it was re-armed
    bool stayed;        // and the timer stayed on its base
};

int base_holder_fn(void *p)
{
    auto *h = (base_hold *)p;
    struct tvec_base *base = this_cpu_read(tvec_bases);
    spin_lock(&base->lock);
    complete(&h->held);
    while (!READ_ONCE(h->release))
        cpu_relax();
    spin_unlock(&base->lock);
    complete(&h->done);
    return wait_for_stop();
}

// A FIFO thread above the holder, an ordinary thread on the same CPU: it
// runs as soon as the lock is held, and lets the holder go on before it
// sleeps. Two runnable FIFO threads would make the scheduler push one to
// the idle CPU and wake it with an interrupt, which hides the fault.
int rearm_fn(void *p)
{
    auto *h = (base_hold *)p;
    wake_up_process(h->holder);
    wait_for_completion(&h->held);
    struct tick_sched *ts = tick_get_tick_sched(h->cpu);
    h->was_stopped = idle_cpu(h->cpu) && READ_ONCE(ts->tick_stopped);
    mod_timer(h->timer, jiffies + 2);
    h->expires = h->timer->expires;
    h->stayed = h->timer->base == per_cpu(tvec_bases, h->cpu);
    WRITE_ONCE(h->release, 1);
    return wait_for_stop();
}

struct fired work_fired;

void hard_work_fn(struct irq_work *)
{
    note_fired(&work_fired);
}

struct irq_work hard_work = { IRQ_WORK_HARD_IRQ, { nullptr }, hard_work_fn };

// On the idle CPU, in its interrupt: the work waits for a tick there.
void queue_hard_work(void *queued)
{
    *(bool *)queued = irq_work_queue(&hard_work);
}

constexpr int ROUNDS = 8;
// In real time far beyond the expiry, so that only a hang fails it: a host
// that stalls this machine moves jiffies on by the whole stall.
constexpr unsigned long LATE_BOUND = 10 * HZ;

// "tick_sched_smp_exact" (given with icount, where guest time follows the
// instructions): the lateness is checked to the jiffy.
bool exact;

int __init exact_setup(char *)
{
    exact = true;
    return 1;
}
__setup("tick_sched_smp_exact", exact_setup);

// The tick that runs what is due at due comes within two jiffies.
constexpr unsigned long EXACT_SLACK = 2;

// The line a round prints on the idle CPU, and when and where a console
// first wrote it.
struct deferred_line {
    char text[48];
    int target;         // the CPU that prints it
    int armed;          // an NMI for target is ours
    int printed;        // its printk ran
    bool tick_stopped;  // target idled without its tick as it printed
    bool queued;        // and the printk queued target's deferred work
    int seen;
    unsigned long at;   // jiffies when a console wrote it
    int seen_cpu;
};

deferred_line dline;

void dline_console_write(struct console *, const char *text, unsigned len)
{
    if (!READ_ONCE(dline.seen) && dline.text[0] && strnstr(text, dline.text, len)) {
        dline.at = jiffies;
        dline.seen_cpu = smp_processor_id();
        smp_wmb();
        WRITE_ONCE(dline.seen, 1);
    }
}

struct console dline_console;

// Where the consoles cannot be taken: the output is left to this CPU's
// deferred work.
void print_deferred_line()
{
    struct tick_sched *ts = tick_get_tick_sched(smp_processor_id());
    dline.tick_stopped = READ_ONCE(ts->tick_stopped);
    printk(KERN_INFO "%s\n", dline.text);
    dline.queued = READ_ONCE(this_cpu_ptr(&wake_up_klogd_work)->flags) & IRQ_WORK_PENDING;
    smp_wmb();
    WRITE_ONCE(dline.printed, 1);
}

void print_in_irq(void *)
{
    print_deferred_line();
}

int print_in_nmi(unsigned int, struct pt_regs *)
{
    if (smp_processor_id() != READ_ONCE(dline.target) || !xchg(&dline.armed, 0))
        return NMI_DONE;
    print_deferred_line();
    return NMI_HANDLED;
}

void send_print_irq(int cpu)
{
    smp_call_function_single(cpu, print_in_irq, nullptr, 1);
}

void send_print_nmi(int cpu)
{
    WRITE_ONCE(dline.armed, 1);
    apic->send_IPI_mask(cpumask_of((unsigned int)cpu), NMI_VECTOR);
}

} // namespace

KTEST(tick_sched_smp, timeouts_wake_threads_on_idle_secondary_cpus)
{
    wait_for_one_shot_ticks();
    // The case's own CPU stays its own: a wake-up placing it elsewhere, on
    // the CPU under test say, would wake that CPU and move the threads it
    // binds "here".
    sched_ktest::on_one_cpu pinned;
    int here = pinned.cpu();
    static sleeper s[NR_CPUS];
    static struct task_struct *t[NR_CPUS];
    int cpu;
    for_each_online_cpu(cpu) {
        t[cpu] = nullptr;
        if (cpu == here)
            continue;
        s[cpu].rounds_done = 0;
        s[cpu].started = 0;
        struct task_struct *k = kthread_create(sleeper_fn, &s[cpu], "tick_sleeper/%d", cpu);
        KASSERT(!IS_ERR(k));
        get_task_struct(k);
        kthread_bind(k, cpu);
        wake_up_process(k);
        t[cpu] = k;
    }
    // Five 2 ms sleeps take a few jiffies; allow two seconds.
    unsigned long end = jiffies + 2 * HZ;
    bool all;
    do {
        msleep(10);
        all = true;
        for_each_online_cpu(cpu)
            if (t[cpu] && READ_ONCE(s[cpu].rounds_done) < 5)
                all = false;
    } while (!all && time_before(jiffies, end));
    for_each_online_cpu(cpu) {
        if (!t[cpu])
            continue;
        // Not even started: the wake-up never reached the CPU.
        KEXPECT(READ_ONCE(s[cpu].started), "cpu %d", cpu);
        timer_regs r = {};
        smp_call_function_single(cpu, read_timer_regs, &r, 1);
        KEXPECT_EQ(READ_ONCE(s[cpu].rounds_done), 5,
                   "cpu %d lvtt %#x tmict %#x tmcct %#x tpr %#x isr[e0-ff] %#x isr[c0-df] %#x "
                   "irr[e0-ff] %#x", cpu, r.lvtt, r.tmict, r.tmcct, r.tpr, r.isr7, r.isr6, r.irr7);
        struct tick_sched *ts = tick_get_tick_sched(cpu);
        KEXPECT(ts->nohz_mode != NOHZ_MODE_INACTIVE || !tick_nohz_enabled, "cpu %d mode %d", cpu,
                (int)ts->nohz_mode);
        // A stuck sleeper is left behind rather than hang the suite.
        if (READ_ONCE(s[cpu].rounds_done) == 5)
            kthread_stop(t[cpu]);
        put_task_struct(t[cpu]);
    }
}

// A timer that stays on the base of a CPU idling with its tick stopped (its
// arming CPU's own base was busy) and now expires before anything that CPU
// programmed: the CPU must look at its wheel again, not sleep to its old
// expiry a minute on.
KTEST(tick_sched_smp, timer_left_on_an_idle_cpus_base_fires_on_time)
{
    wait_for_one_shot_ticks();
    static struct timer_list t;
    static base_hold h;
    // The case's own CPU stays its own: a wake-up placing it elsewhere, on
    // the CPU under test say, would wake that CPU and move the threads it
    // binds "here".
    sched_ktest::on_one_cpu pinned;
    int here = pinned.cpu();
    int cpu;
    for_each_online_cpu(cpu) {
        if (cpu == here)
            continue;
        // Only a round that meets the CPU asleep tests the fault; a round
        // where something woke it meanwhile (a stalled host moves guest time
        // past system timers) is made again, up to a bound.
        int stopped_rounds = 0;
        for (int r = 0; r < 5 * ROUNDS && stopped_rounds < ROUNDS; r++) {
            init_completion(&h.held);
            init_completion(&h.done);
            h.release = 0;
            h.timer = &t;
            h.cpu = cpu;
            // Made first: making a thread may wake the idle CPU.
            h.holder = kthread_create(base_holder_fn, &h, "tick_baseholder");
            KASSERT(!IS_ERR(h.holder));
            kthread_bind(h.holder, here);
            get_task_struct(h.holder);
            struct task_struct *a = locking_ktest::make_fifo_thread(rearm_fn, &h, 1, "tick_rearm");
            KASSERT(!IS_ERR(a));
            get_task_struct(a);
            setup_timer(&t, timer_fn, 0);
            timer_fired = {};
            t.expires = jiffies + 60 * HZ;
            add_timer_on(&t, cpu);
            KASSERT(wait_tick_stopped(cpu), "cpu %d never stopped its tick", cpu);
            wake_up_process(a);
            wait_for_completion(&h.done);
            // The threads end once the timer ran: an exit wakes its parent,
            // which may wake the idle CPU.
            bool ran = sleep_until([] { return READ_ONCE(timer_fired.ran) != 0; },
                                   LATE_BOUND / HZ);
            kthread_stop(a);
            kthread_stop(h.holder);
            put_task_struct(a);
            put_task_struct(h.holder);
            KEXPECT(h.stayed, "cpu %d round %d: the timer left the base", cpu, r);
            stopped_rounds += h.was_stopped;
            KEXPECT(ran, "cpu %d round %d: due at %lu, jiffies %lu", cpu, r, h.expires, jiffies);
            if (!ran) {
                del_timer_sync(&t);
                return;
            }
            smp_rmb();
            KEXPECT_EQ(timer_fired.cpu, cpu, "round %d", r);
            KEXPECT(time_after_eq(timer_fired.at, h.expires), "cpu %d round %d: %lu before %lu",
                    cpu, r, timer_fired.at, h.expires);
            if (exact)
                KEXPECT(time_before_eq(timer_fired.at, h.expires + EXACT_SLACK),
                        "cpu %d round %d: at %lu, due %lu", cpu, r, timer_fired.at, h.expires);
            del_timer_sync(&t);
        }
        KEXPECT(stopped_rounds > 0, "cpu %d: no round met it asleep", cpu);
    }
}

// Hard-interrupt work runs only from the tick: queued in an interrupt on a
// CPU that idles with its tick stopped, it must get a tick there.
KTEST(tick_sched_smp, hard_irq_work_on_an_idle_cpu_runs)
{
    wait_for_one_shot_ticks();
    // The case's own CPU stays its own: a wake-up placing it elsewhere, on
    // the CPU under test say, would wake that CPU and move the threads it
    // binds "here".
    sched_ktest::on_one_cpu pinned;
    int here = pinned.cpu();
    int cpu;
    for_each_online_cpu(cpu) {
        if (cpu == here)
            continue;
        for (int r = 0; r < ROUNDS; r++) {
            KASSERT(wait_tick_stopped(cpu), "cpu %d never stopped its tick", cpu);
            work_fired = {};
            bool queued = false;
            unsigned long start = jiffies;
            KEXPECT_EQ(smp_call_function_single(cpu, queue_hard_work, &queued, 1), 0);
            KEXPECT(queued, "cpu %d round %d", cpu, r);
            bool ran = sleep_until([] { return READ_ONCE(work_fired.ran) != 0; },
                                   LATE_BOUND / HZ);
            KEXPECT(ran, "cpu %d round %d: queued at %lu, jiffies %lu", cpu, r, start, jiffies);
            if (!ran)
                return;
            irq_work_sync(&hard_work);
            smp_rmb();
            KEXPECT_EQ(work_fired.cpu, cpu, "round %d", r);
            KEXPECT_EQ(work_fired.in_hardirq, 1, "cpu %d round %d", cpu, r);
            if (exact)
                KEXPECT(time_before_eq(work_fired.at, start + EXACT_SLACK),
                        "cpu %d round %d: at %lu, queued %lu", cpu, r, work_fired.at, start);
        }
    }
}

// Output printed where the consoles cannot be taken (an interrupt, an NMI)
// on a CPU that idles with its tick stopped is left to that CPU's deferred
// work, which waits for a tick: the CPU must take one, and the line must
// come out at once rather than when something else next wakes the CPU.
KTEST(tick_sched_smp, console_output_deferred_on_an_idle_cpu_comes_out)
{
    wait_for_one_shot_ticks();
    struct how {
        const char *what;
        void (*send)(int cpu);
    };
    const how hows[] = { { "irq", send_print_irq }, { "nmi", send_print_nmi } };
    KASSERT(register_nmi_handler(NMI_LOCAL, print_in_nmi, 0, "tick_dline") == 0);
    dline_console = {};
    strcpy(dline_console.name, "tickdln");
    dline_console.write = dline_console_write;
    dline_console.flags = CON_ENABLED;
    register_console(&dline_console);
    // The case's own CPU stays its own: a wake-up placing it elsewhere, on
    // the CPU under test say, would wake that CPU and move the threads it
    // binds "here".
    sched_ktest::on_one_cpu pinned;
    int here = pinned.cpu();
    static unsigned int serial;
    for (const how &h : hows) {
        int cpu;
        for_each_online_cpu(cpu) {
            if (cpu == here)
                continue;
            // Rounds where something woke the CPU meanwhile are made again,
            // up to a bound: only one that meets it asleep tests the fault.
            int stopped_rounds = 0;
            for (int r = 0; r < 5 * ROUNDS && stopped_rounds < ROUNDS; r++) {
                KASSERT(wait_tick_stopped(cpu), "cpu %d never stopped its tick", cpu);
                // Under the console lock: no console reads the text as it
                // changes, and what was pending goes out first.
                console_lock();
                dline.target = cpu;
                dline.armed = 0;
                dline.printed = 0;
                dline.seen = 0;
                snprintf(dline.text, sizeof(dline.text), "tick deferred line %u %s cpu %d",
                         ++serial, h.what, cpu);
                console_unlock();
                unsigned long start = jiffies;
                h.send(cpu);
                KASSERT(sleep_until([] { return READ_ONCE(dline.printed) != 0; }, 10),
                        "%s cpu %d round %d: never printed", h.what, cpu, r);
                smp_rmb();
                bool out = sleep_until([] { return READ_ONCE(dline.seen) != 0; }, LATE_BOUND / HZ);
                KEXPECT(out, "%s cpu %d round %d: printed at %lu, jiffies %lu", h.what, cpu, r,
                        start, jiffies);
                if (!out)
                    goto done;
                smp_rmb();
                KEXPECT(dline.queued, "%s cpu %d round %d: no deferred work", h.what, cpu, r);
                stopped_rounds += dline.tick_stopped;
                if (exact)
                    KEXPECT(time_before_eq(dline.at, start + EXACT_SLACK),
                            "%s cpu %d round %d: out at %lu on cpu %d, printed at %lu", h.what,
                            cpu, r, dline.at, dline.seen_cpu, start);
            }
            KEXPECT(stopped_rounds > 0, "%s cpu %d: no round met it asleep", h.what, cpu);
        }
    }
done:
    unregister_console(&dline_console);
    unregister_nmi_handler(NMI_LOCAL, "tick_dline");
}

namespace {

// The thread that wakes the idle CPU under test once it is kicked.
struct idle_waker {
    struct completion kick;
    atomic_t ran;
};

idle_waker waker;

int idle_waker_fn(void *)
{
    wait_for_completion(&waker.kick);
    atomic_set(&waker.ran, 1);
    return wait_for_stop();
}

bool idles_with_accounting(int cpu)
{
    return idle_cpu(cpu) && READ_ONCE(tick_get_tick_sched(cpu)->idle_active);
}

// The reader holds what it read of the idle CPU's record while that CPU
// wakes (adding its idle period itself) and idles again.
void wake_the_idle_cpu(int cpu)
{
    complete(&waker.kick);
    sleep_until([] { return atomic_read(&waker.ran) != 0; }, 20);
    sleep_until([cpu] { return idles_with_accounting(cpu); }, 20);
}

} // namespace

// Another CPU's idle time, read while that CPU leaves idle and enters it
// again, is counted once: the idle time it gains never exceeds the time
// that passed.
KTEST(tick_sched_smp, a_remote_idle_time_reading_counts_no_idle_twice)
{
    wait_for_one_shot_ticks();
    if (!tick_nohz_active)
        return;
    sched_ktest::on_one_cpu pinned;
    int cpu = -1, c;
    for_each_online_cpu(c)
        if (c != pinned.cpu())
            cpu = c;
    if (cpu < 0)
        return;
    init_completion(&waker.kick);
    atomic_set(&waker.ran, 0);
    struct task_struct *t = kthread_create(idle_waker_fn, nullptr, "idle_waker/%d", cpu);
    KASSERT(!IS_ERR(t));
    kthread_bind(t, (unsigned int)cpu);
    wake_up_process(t);
    bool idled = sleep_until([t] { return READ_ONCE(t->state) != TASK_RUNNING; }, 20) &&
                 sleep_until([cpu] { return idles_with_accounting(cpu); }, 20);
    KEXPECT(idled, "cpu %d never idled", cpu);
    if (idled) {
        u64 t0, t1, mid;
        u64 idle0 = get_cpu_idle_time_us(cpu, &t0);
        // The idle span a second count would add again.
        msleep(20);
        {
            pause_point_arm arm(tick_sched_detail::sleep_time_read_pause, wake_the_idle_cpu,
                                current);
            // Until a reading finds the CPU idle: something else may wake it
            // between the look and the reading.
            for (int i = 0; i < 100 && !arm.reached(); i++)
                if (sleep_until([cpu] { return idles_with_accounting(cpu); }, 20))
                    get_cpu_idle_time_us(cpu, &mid);
            KEXPECT(arm.reached(), "the reading never found cpu %d idle", cpu);
        }
        KEXPECT(atomic_read(&waker.ran), "cpu %d never woke", cpu);
        KEXPECT(sleep_until([cpu] { return idles_with_accounting(cpu); }, 20), "cpu %d busy", cpu);
        u64 idle1 = get_cpu_idle_time_us(cpu, &t1);
        KEXPECT(idle1 >= idle0 && idle1 - idle0 <= t1 - t0 + 1,
                "cpu %d: %llu us idle in %llu us", cpu, (unsigned long long)(idle1 - idle0),
                (unsigned long long)(t1 - t0));
    }
    complete(&waker.kick);
    kthread_stop(t);
}
