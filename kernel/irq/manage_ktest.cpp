// Requesting lines, handler threads, disable/enable and wake nesting,
// spurious detection, autoprobing, suspend and affinity, on software lines:
// a test chip that records what the core asks of it, fired with
// generic_handle_irq as the entry code would.
#include "internals.h"
#include "manage_internals.h"
#include "../../fs/proc/internal.h"
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/ktest_irq.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/hardirq.h>
#include <tovra/completion.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/timer.h>
#include <x86/irqflags.h>

namespace {

// What the chip saw of one line.
struct test_line;

test_line *line_of(struct irq_data *d)
{
    return (test_line *)d->chip_data;
}

struct test_line {
    unsigned int irq = 0;
    bool ok = false;
    bool masked = false;            // the hardware's view
    int mask_calls = 0, unmask_calls = 0, retriggers = 0, wake_calls = 0, affinity_calls = 0;
    int set_wake_ret = 0;
    bool in_flight = false;         // delivered, not yet ended
    unsigned int last_wake = 0;
    cpumask_t last_affinity = {};

    explicit test_line(struct irq_chip *chip, irq_flow_handler_t flow = handle_level_irq)
    {
        int n = irq_alloc_desc(0);
        if (n < 0)
            return;
        irq = (unsigned int)n;
        ok = true;
        if (!chip)
            return;     // stays on no_irq_chip
        irq_set_chip_and_handler(irq, chip, flow);
        irq_set_chip_data(irq, this);
    }
    ~test_line()
    {
        if (ok)
            irq_free_desc(irq);
    }
    test_line(const test_line &) = delete;
    test_line &operator=(const test_line &) = delete;

    struct irq_desc *desc() const { return irq_to_desc(irq); }
    unsigned int istate() const { return desc()->istate; }
    bool disabled() const { return irqd_irq_disabled(&desc()->irq_data); }
};

void chip_mask(struct irq_data *d)
{
    line_of(d)->masked = true;
    line_of(d)->mask_calls++;
}

void chip_unmask(struct irq_data *d)
{
    line_of(d)->masked = false;
    line_of(d)->unmask_calls++;
}

// A pending affinity change is carried out here, with the line masked.
void chip_ack(struct irq_data *d)
{
    irq_move_masked_irq(d);
}

int chip_retrigger(struct irq_data *d)
{
    line_of(d)->retriggers++;
    return 1;
}

int chip_set_wake(struct irq_data *d, unsigned int on)
{
    line_of(d)->wake_calls++;
    line_of(d)->last_wake = on;
    return line_of(d)->set_wake_ret;
}

int chip_set_affinity(struct irq_data *d, const struct cpumask *dest, bool force)
{
    (void)force;
    line_of(d)->affinity_calls++;
    cpumask_copy(&line_of(d)->last_affinity, dest);
    return IRQ_SET_MASK_OK;
}

int chip_set_type(struct irq_data *d, unsigned int type)
{
    (void)d;
    (void)type;
    return IRQ_SET_MASK_OK;
}

struct irq_chip test_chip = {
    .name = "ktest",
    .irq_ack = chip_ack,
    .irq_mask = chip_mask,
    .irq_unmask = chip_unmask,
    .irq_set_affinity = chip_set_affinity,
    .irq_retrigger = chip_retrigger,
    .irq_set_type = chip_set_type,
    .irq_set_wake = chip_set_wake,
    .flags = IRQCHIP_MASK_ON_SUSPEND,
};

// No wake or affinity support.
struct irq_chip plain_chip = {
    .name = "ktest-plain",
    .irq_ack = chip_ack,
    .irq_mask = chip_mask,
    .irq_unmask = chip_unmask,
};

struct irq_chip skip_wake_chip = {
    .name = "ktest-skipwake",
    .irq_mask = chip_mask,
    .irq_unmask = chip_unmask,
    .irq_set_wake = chip_set_wake,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

bool chip_in_flight(struct irq_data *d)
{
    return line_of(d)->in_flight;
}

struct irq_chip flight_chip = {
    .name = "ktest-flight",
    .irq_mask = chip_mask,
    .irq_unmask = chip_unmask,
    .irq_in_flight = chip_in_flight,
};

// One handler's record of its runs.
struct handler_log {
    test_line *line = nullptr;
    irqreturn_t ret = IRQ_HANDLED;
    atomic_t runs = ATOMIC_INIT(0);
    struct task_struct *task = nullptr;
    bool in_hardirq = false;
    bool line_masked = false;
};

irqreturn_t log_handler(int irq, void *dev)
{
    (void)irq;
    auto *h = (handler_log *)dev;
    h->task = current;
    h->in_hardirq = in_irq();
    h->line_masked = h->line && h->line->masked;
    atomic_inc(&h->runs);
    return h->ret;
}

using ktest_irq::fire;
using ktest_irq::fire_sync;

bool has(const char *text, const char *what)
{
    return strstr(text, what) != nullptr;
}

} // namespace

// A plain request runs its handler in "irq/N-name" at SCHED_FIFO 50, with
// the line masked until the thread is done.
KTEST(irq_manage, handler_runs_in_its_thread_with_the_line_masked)
{
    test_line l(&test_chip);
    KASSERT(l.ok);
    handler_log h;
    h.line = &l;
    KASSERT(request_irq(l.irq, log_handler, 0, "ktest", &h) == 0);

    struct irqaction *act = l.desc()->action;
    KASSERT(act && act->thread);
    char name[TASK_COMM_LEN];
    snprintf(name, sizeof(name), "irq/%u-ktest", l.irq);
    KEXPECT(!strcmp(act->thread->comm, name), "comm %s", act->thread->comm);
    KEXPECT_EQ(act->thread->policy, SCHED_FIFO);
    KEXPECT_EQ(act->thread->rt_priority, 50u);
    KEXPECT(act->flags & IRQ_REQ_ONESHOT);
    KEXPECT(test_bit(IRQTF_FORCED_THREAD, &act->thread_flags));

    for (int i = 1; i <= 3; i++) {
        fire_sync(l.irq);
        KEXPECT_EQ(atomic_read(&h.runs), i);
        KEXPECT(h.task == act->thread);
        KEXPECT(!h.in_hardirq);
        KEXPECT(h.line_masked, "run %d: line unmasked while the thread ran", i);
        KEXPECT(!l.masked, "run %d: line left masked", i);
    }
    free_irq(l.irq, &h);
    KEXPECT(l.desc()->action == nullptr);
    KEXPECT(l.disabled());
}

struct held_run {
    struct completion entered, release;
};

irqreturn_t held_thread_fn(int, void *arg)
{
    auto *h = (held_run *)arg;
    complete(&h->entered);
    wait_for_completion(&h->release);
    return IRQ_HANDLED;
}

// An interrupt's handling is pending from its delivery, as far as the chip
// of a level line can tell (an edge has nothing to end), until its handler
// thread has finished.
KTEST(irq_manage, handling_is_pending_from_delivery_to_the_threads_end)
{
    static const struct {
        bool level, in_flight, pending;
        const char *what;
    } cases[] = {
        { true, true, true, "level, delivered" },
        { true, false, false, "level, nothing delivered" },
        { false, true, false, "edge" },
    };
    for (const auto &c : cases) {
        test_line l(&flight_chip);
        KASSERT(l.ok);
        if (c.level)
            irq_set_status_flags(l.irq, IRQ_LEVEL);
        l.in_flight = c.in_flight;
        KEXPECT_EQ(irq_handling_pending(l.irq), c.pending, "%s", c.what);
    }

    test_line l(&flight_chip);
    KASSERT(l.ok);
    held_run h;
    init_completion(&h.entered);
    init_completion(&h.release);
    KASSERT(request_threaded_irq(l.irq, nullptr, held_thread_fn, IRQ_REQ_ONESHOT, "ktest", &h) == 0);
    fire(l.irq);
    KASSERT(wait_for_completion_timeout(&h.entered, 30 * HZ));
    KEXPECT(irq_handling_pending(l.irq), "thread in its handler");
    complete(&h.release);
    synchronize_irq(l.irq);
    KEXPECT(!irq_handling_pending(l.irq), "thread done");
    free_irq(l.irq, &h);
    KEXPECT(!irq_handling_pending(l.irq + 100000), "no descriptor");
}

// What keeps a handler in hard-interrupt context.
KTEST(irq_manage, unthreaded_requests_run_in_hard_irq)
{
    static const struct {
        unsigned long flags;
        unsigned int line_setting;
        const char *what;
    } cases[] = {
        { IRQ_REQ_NO_THREAD, 0, "IRQ_REQ_NO_THREAD" },
        { IRQ_REQ_PERCPU, 0, "IRQ_REQ_PERCPU" },
        { 0, IRQ_NOTHREAD, "IRQ_NOTHREAD line" },
    };
    for (const auto &c : cases) {
        test_line l(&test_chip);
        KASSERT(l.ok);
        if (c.line_setting)
            irq_set_status_flags(l.irq, c.line_setting);
        handler_log h;
        KASSERT(request_irq(l.irq, log_handler, c.flags, "ktest", &h) == 0, "%s", c.what);
        KEXPECT(l.desc()->action->thread == nullptr, "%s", c.what);
        fire_sync(l.irq);
        KEXPECT_EQ(atomic_read(&h.runs), 1, "%s", c.what);
        KEXPECT(h.in_hardirq, "%s", c.what);
        free_irq(l.irq, &h);
    }
}

// Both sharers run, each in its own thread; the line works for the one
// left when the other goes, and shuts down with the last.
KTEST(irq_manage, shared_handlers_both_run)
{
    test_line l(&test_chip);
    KASSERT(l.ok);
    handler_log a, b;
    KASSERT(request_irq(l.irq, log_handler, IRQ_REQ_SHARED, "ktest-a", &a) == 0);
    KASSERT(request_irq(l.irq, log_handler, IRQ_REQ_SHARED, "ktest-b", &b) == 0);
    struct irqaction *first = l.desc()->action;
    KASSERT(first && first->next);
    KEXPECT(first->thread != first->next->thread);
    KEXPECT_EQ(first->thread_mask | first->next->thread_mask, 3ul);

    fire_sync(l.irq);
    KEXPECT_EQ(atomic_read(&a.runs), 1);
    KEXPECT_EQ(atomic_read(&b.runs), 1);
    KEXPECT(a.task != b.task);
    KEXPECT(!l.masked);

    free_irq(l.irq, &a);
    fire_sync(l.irq);
    KEXPECT_EQ(atomic_read(&a.runs), 1);
    KEXPECT_EQ(atomic_read(&b.runs), 2);
    KEXPECT(!l.disabled());
    free_irq(l.irq, &b);
    KEXPECT(l.disabled());
}

// Sharers must agree on sharing, trigger and per-CPU kind; one-shot does
// not count, since forced threading gives it to both.
KTEST(irq_manage, mismatched_sharers_are_refused)
{
    static const struct {
        unsigned long first, second;
        int ret;
        bool message;
    } cases[] = {
        { 0, IRQ_REQ_SHARED, -EBUSY, true },
        { IRQ_REQ_SHARED, 0, -EBUSY, true },
        { IRQ_REQ_SHARED | IRQ_TYPE_EDGE_RISING, IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, -EBUSY, true },
        { IRQ_REQ_SHARED | IRQ_TYPE_EDGE_RISING,
          IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH | IRQ_REQ_PROBE_SHARED, -EBUSY, false },
        { IRQ_REQ_SHARED, IRQ_REQ_SHARED | IRQ_REQ_PERCPU, -EBUSY, true },
        { IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, IRQ_REQ_SHARED | IRQ_REQ_PERCPU, -EBUSY, true },
        { IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, 0, false },
        { IRQ_REQ_SHARED, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, 0, false },
        { IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, 0, false },
    };
    for (const auto &c : cases) {
        test_line l(&test_chip);
        KASSERT(l.ok);
        handler_log a, b;
        KASSERT(request_irq(l.irq, log_handler, c.first, "first", &a) == 0);
        unsigned int old_flags = l.desc()->action->flags;
        // What the second action's flags become once it is threaded.
        unsigned int new_flags = (unsigned int)c.second;
        if (!(new_flags & (IRQ_REQ_PERCPU | IRQ_REQ_NO_THREAD)))
            new_flags |= IRQ_REQ_ONESHOT;
        char expect[96];
        snprintf(expect, sizeof(expect), "genirq: Flags mismatch irq %u. %08x (second) vs. %08x (first)\n",
                 l.irq, new_flags, old_flags);
        ktest_console_capture cap;
        int ret = request_irq(l.irq, log_handler, c.second, "second", &b);
        const char *text = cap.finish();
        KEXPECT_EQ(ret, c.ret, "%#lx then %#lx", c.first, c.second);
        KEXPECT_EQ(has(text, expect), c.message, "%#lx then %#lx: captured %s", c.first, c.second, text);
        KEXPECT_EQ(has(text, "Flags mismatch"), c.message);
        if (ret == 0)
            free_irq(l.irq, &b);
        else
            KEXPECT(l.desc()->action->next == nullptr);
        free_irq(l.irq, &a);
    }
}

KTEST(irq_manage, bad_requests_are_refused)
{
    test_line l(&test_chip);
    test_line none(nullptr);
    KASSERT(l.ok && none.ok);
    handler_log h;
    struct {
        unsigned int irq;
        irq_handler_t handler, thread_fn;
        unsigned long flags;
        void *dev;
        int ret;
        const char *message;
    } cases[] = {
        { l.irq, log_handler, nullptr, IRQ_REQ_SHARED, nullptr, -EINVAL, nullptr },
        { l.irq, nullptr, nullptr, 0, &h, -EINVAL, nullptr },
        { (unsigned int)nr_irqs + 5, log_handler, nullptr, 0, &h, -EINVAL, nullptr },
        { none.irq, log_handler, nullptr, 0, &h, -ENOSYS, nullptr },
        // A thread-only request that is not one-shot: the level line would
        // keep firing before the thread ran.
        { l.irq, nullptr, log_handler, IRQ_REQ_NO_THREAD, &h, -EINVAL,
          "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq" },
    };
    for (const auto &c : cases) {
        ktest_console_capture cap;
        int ret = request_threaded_irq(c.irq, c.handler, c.thread_fn, c.flags, "ktest", c.dev);
        const char *text = cap.finish();
        KEXPECT_EQ(ret, c.ret, "irq %u flags %#lx", c.irq, c.flags);
        if (c.message)
            KEXPECT(has(text, c.message), "captured %s", text);
        KEXPECT(l.desc()->action == nullptr);
    }

    irq_set_status_flags(l.irq, IRQ_NOREQUEST);
    KEXPECT_EQ(request_irq(l.irq, log_handler, 0, "ktest", &h), -EINVAL);
    KEXPECT_EQ(can_request_irq(l.irq, 0), 0);
    irq_clear_status_flags(l.irq, IRQ_NOREQUEST);
    KEXPECT_EQ(can_request_irq(l.irq, 0), 1);

    // A thread-only one-shot request is fine.
    KEXPECT_EQ(request_threaded_irq(l.irq, nullptr, log_handler, IRQ_REQ_ONESHOT, "ktest", &h), 0);
    KEXPECT_EQ(can_request_irq(l.irq, IRQ_REQ_SHARED), 0);
    fire_sync(l.irq);
    KEXPECT_EQ(atomic_read(&h.runs), 1);
    free_irq(l.irq, &h);
}

// One bit of threads_oneshot per thread: 32 one-shot sharers at most.
KTEST(irq_manage, thirty_third_oneshot_sharer_is_refused)
{
    test_line l(&test_chip);
    KASSERT(l.ok);
    static handler_log logs[33];
    int ok = 0;
    for (int i = 0; i < 32; i++)
        if (request_irq(l.irq, log_handler, IRQ_REQ_SHARED, "ktest", &logs[i]) == 0)
            ok++;
    KEXPECT_EQ(ok, 32);
    KEXPECT_EQ(request_irq(l.irq, log_handler, IRQ_REQ_SHARED, "ktest", &logs[32]), -EBUSY);
    fire_sync(l.irq);
    int ran = 0;
    for (int i = 0; i < 33; i++)
        ran += atomic_read(&logs[i].runs);
    KEXPECT_EQ(ran, 32);
    KEXPECT(!l.masked);
    for (int i = 0; i < 32; i++)
        free_irq(l.irq, &logs[i]);
}

// Freeing what is not there warns and leaves the line alone.
KTEST(irq_manage, free_of_a_free_line_warns_and_changes_nothing)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    test_line l(&test_chip);
    KASSERT(l.ok);
    handler_log h, other;
    free_irq(l.irq, &h);
    KASSERT(request_irq(l.irq, log_handler, 0, "ktest", &h) == 0);
    free_irq(l.irq, &other);
    KEXPECT(l.desc()->action && l.desc()->action->dev_id == &h);
    fire_sync(l.irq);
    KEXPECT_EQ(atomic_read(&h.runs), 1);
    free_irq(l.irq, &h);
}

// Disables nest; the enable that ends them re-sends an edge that came
// meanwhile. One enable too many warns.
KTEST(irq_manage, disable_and_enable_nest)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    test_line l(&test_chip);
    KASSERT(l.ok);
    handler_log h;
    KASSERT(request_irq(l.irq, log_handler, IRQ_REQ_NO_THREAD, "ktest", &h) == 0);

    disable_irq(l.irq);
    disable_irq(l.irq);
    enable_irq(l.irq);
    KEXPECT(l.disabled());
    KEXPECT_EQ(l.desc()->depth, 1u);
    fire_sync(l.irq);
    KEXPECT_EQ(atomic_read(&h.runs), 0);
    KEXPECT(l.istate() & IRQS_PENDING);

    enable_irq(l.irq);
    KEXPECT(!l.disabled());
    KEXPECT_EQ(l.desc()->depth, 0u);
    KEXPECT_EQ(l.retriggers, 1);
    KEXPECT(!l.masked);
    KEXPECT(l.desc()->status_use_accessors & IRQ_NOPROBE);

    {
        ktest_console_capture cap;
        enable_irq(l.irq);
        KEXPECT(has(cap.finish(), "Unbalanced enable for IRQ"));
    }
    KEXPECT_EQ(l.desc()->depth, 0u);
    fire_sync(l.irq);
    KEXPECT_EQ(atomic_read(&h.runs), 1);
    free_irq(l.irq, &h);
}

// The thread that a new interrupt asked to run again keeps the line masked
// and runs once more before it is unmasked.
namespace {
struct rerun_ctx {
    test_line *line;
    atomic_t runs;
    bool masked_at_second_run;
};

irqreturn_t rerun_thread_fn(int irq, void *dev)
{
    auto *c = (rerun_ctx *)dev;
    int n = atomic_inc_return(&c->runs);
    if (n == 1)
        fire((unsigned int)irq);      // arrives while the thread runs
    else if (n == 2)
        c->masked_at_second_run = c->line->masked;
    return IRQ_HANDLED;
}
} // namespace

KTEST(irq_manage, interrupt_during_thread_run_keeps_line_masked_and_reruns)
{
    test_line l(&test_chip);
    KASSERT(l.ok);
    rerun_ctx c = { &l, ATOMIC_INIT(0), false };
    KASSERT(request_threaded_irq(l.irq, nullptr, rerun_thread_fn, IRQ_REQ_ONESHOT, "ktest", &c) == 0);
    fire_sync(l.irq);
    KEXPECT_EQ(atomic_read(&c.runs), 2);
    KEXPECT(c.masked_at_second_run);
    KEXPECT(!l.masked);
    KEXPECT_EQ(l.desc()->threads_oneshot, 0ul);
    free_irq(l.irq, &c);
}

// synchronize_irq (and so disable_irq and free_irq) waits for a thread that
// is still running the handler.
namespace {
struct blocking_ctx {
    struct completion release;
    atomic_t entered;
    atomic_t left;
};

irqreturn_t blocking_thread_fn(int irq, void *dev)
{
    (void)irq;
    auto *c = (blocking_ctx *)dev;
    atomic_inc(&c->entered);
    wait_for_completion(&c->release);
    atomic_inc(&c->left);
    return IRQ_HANDLED;
}

struct sync_call {
    unsigned int irq;
    atomic_t done;
};

int synchronize_in_thread(void *p)
{
    auto *s = (sync_call *)p;
    synchronize_irq(s->irq);
    atomic_set(&s->done, 1);
    return wait_for_stop();
}
} // namespace

KTEST(irq_manage, synchronize_irq_waits_for_a_running_thread)
{
    test_line l(&test_chip);
    KASSERT(l.ok);
    blocking_ctx c;
    init_completion(&c.release);
    atomic_set(&c.entered, 0);
    atomic_set(&c.left, 0);
    KASSERT(request_irq(l.irq, blocking_thread_fn, 0, "ktest", &c) == 0);

    fire(l.irq);
    KEXPECT(yield_until(&c.entered, 1));
    sync_call s = { l.irq, ATOMIC_INIT(0) };
    // Real-time, so that it runs at once and gets as far as it can.
    struct task_struct *t = locking_ktest::run_fifo(synchronize_in_thread, &s, 90, "ktest-sync");
    KASSERT(!IS_ERR(t));
    yield_some();
    KEXPECT_EQ(atomic_read(&s.done), 0);
    KEXPECT_EQ(atomic_read(&l.desc()->threads_active), 1);

    complete(&c.release);
    KEXPECT(yield_until(&s.done, 1));
    KEXPECT_EQ(atomic_read(&c.left), 1);
    kthread_stop(t);
    free_irq(l.irq, &c);
}

namespace {
struct free_call {
    unsigned int irq;
    void *dev_id;
    atomic_t done;
};

int free_in_thread(void *arg)
{
    auto *f = (free_call *)arg;
    free_irq(f->irq, f->dev_id);
    atomic_set(&f->done, 1);
    return wait_for_stop();
}
} // namespace

// A free of the last action waits in synchronize_irq for the action's
// running thread; a first request of the line meanwhile leaves that wait
// alone, and the free goes on once the thread ends.
KTEST(irq_manage, free_waiting_for_its_thread_outlasts_a_new_request)
{
    test_line l(&test_chip);
    KASSERT(l.ok);
    held_run r;
    init_completion(&r.entered);
    init_completion(&r.release);
    KASSERT(request_threaded_irq(l.irq, nullptr, held_thread_fn, IRQ_REQ_ONESHOT, "ktest", &r) == 0);
    fire(l.irq);
    KASSERT(wait_for_completion_timeout(&r.entered, 30 * HZ), "the handler thread never ran");

    free_call f = { l.irq, &r, ATOMIC_INIT(0) };
    struct task_struct *t = locking_ktest::run_fifo(free_in_thread, &f, 90, "ktest-free");
    KASSERT(!IS_ERR(t));
    KEXPECT(yield_until([&] { return waitqueue_active(&l.desc()->wait_for_threads); }, 30),
            "the free never waited for its thread");
    KEXPECT(l.desc()->action == nullptr);
    handler_log h;
    KEXPECT_EQ(request_irq(l.irq, log_handler, 0, "ktest2", &h), 0);

    complete(&r.release);
    KEXPECT(yield_until(&f.done, 1), "the free never heard its thread end");
    if (!atomic_read(&f.done)) {
        wake_up_process(t);
        yield_until(&f.done, 1);
    }
    kthread_stop(t);
    fire_sync(l.irq);
    KEXPECT_EQ(atomic_read(&h.runs), 1);
    free_irq(l.irq, &h);
}

// Wake enables nest; the chip hears of the first and the last only, and a
// chip that refuses leaves the count as it was.
KTEST(irq_manage, wake_enables_nest)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    test_line l(&test_chip);
    KASSERT(l.ok);
    struct irq_data *d = &l.desc()->irq_data;

    KEXPECT_EQ(irq_set_irq_wake(l.irq, 1), 0);
    KEXPECT_EQ(irq_set_irq_wake(l.irq, 1), 0);
    KEXPECT_EQ(l.wake_calls, 1);
    KEXPECT(irqd_is_wakeup_set(d));
    KEXPECT_EQ(irq_set_irq_wake(l.irq, 0), 0);
    KEXPECT_EQ(l.wake_calls, 1);
    KEXPECT_EQ(irq_set_irq_wake(l.irq, 0), 0);
    KEXPECT_EQ(l.wake_calls, 2);
    KEXPECT_EQ(l.last_wake, 0u);
    KEXPECT(!irqd_is_wakeup_set(d));
    {
        ktest_console_capture cap;
        KEXPECT_EQ(irq_set_irq_wake(l.irq, 0), 0);
        KEXPECT(has(cap.finish(), "Unbalanced IRQ"));
    }
    KEXPECT_EQ(l.wake_calls, 2);

    l.set_wake_ret = -EIO;
    KEXPECT_EQ(irq_set_irq_wake(l.irq, 1), -EIO);
    KEXPECT_EQ(l.desc()->wake_depth, 0u);
    KEXPECT(!irqd_is_wakeup_set(d));

    test_line plain(&plain_chip);
    test_line skip(&skip_wake_chip);
    KASSERT(plain.ok && skip.ok);
    KEXPECT_EQ(irq_set_irq_wake(plain.irq, 1), -ENXIO);
    KEXPECT_EQ(plain.desc()->wake_depth, 0u);
    KEXPECT_EQ(irq_set_irq_wake(skip.irq, 1), 0);
    KEXPECT_EQ(skip.wake_calls, 0);
    KEXPECT_EQ(irq_set_irq_wake(skip.irq, 0), 0);
    KEXPECT_EQ(irq_set_irq_wake((unsigned int)nr_irqs + 5, 1), -EINVAL);
}

// A nested line's handler runs from its parent's thread: any-context
// requests say which way they went.
KTEST(irq_manage, any_context_request_reports_how_it_installed)
{
    test_line nested(&test_chip, handle_simple_irq);
    test_line plain(&test_chip);
    KASSERT(nested.ok && plain.ok);
    irq_set_nested_thread(nested.irq, true);
    handler_log a, b;

    KEXPECT_EQ(request_any_context_irq(nested.irq, log_handler, 0, "ktest", &a), IRQC_IS_NESTED);
    KEXPECT(nested.desc()->action->thread == nullptr);
    KEXPECT(nested.desc()->action->handler == irq_nested_primary_handler);
    handle_nested_irq(nested.irq);
    KEXPECT_EQ(atomic_read(&a.runs), 1);
    KEXPECT(!a.in_hardirq);

    KEXPECT_EQ(request_any_context_irq(plain.irq, log_handler, 0, "ktest", &b), IRQC_IS_HARDIRQ);
    KEXPECT_EQ(request_any_context_irq((unsigned int)nr_irqs + 5, log_handler, 0, "ktest", &b),
               -EINVAL);
    free_irq(nested.irq, &a);
    free_irq(plain.irq, &b);
}

namespace {

// A nested handler that stays inside until it sees the waiting thread asleep
// (or a hang guard ends it), and the two threads around it.
struct nested_sync {
    unsigned int irq;
    struct task_struct *syncer;
    struct completion in_handler, synced;
    atomic_t syncing;
    bool ran, saw_sleeper;
};

irqreturn_t hold_until_syncer_sleeps(int irq, void *dev)
{
    (void)irq;
    auto *n = (nested_sync *)dev;
    complete(&n->in_handler);
    unsigned long guard = jiffies + msecs_to_jiffies(10000);
    while (time_before(jiffies, guard)) {
        if (atomic_read(&n->syncing) && READ_ONCE(n->syncer->state) != TASK_RUNNING) {
            n->saw_sleeper = true;
            break;
        }
        msleep(1);
    }
    return IRQ_HANDLED;
}

int run_nested_handler(void *p)
{
    handle_nested_irq(((nested_sync *)p)->irq);
    return wait_for_stop();
}

int synchronize_nested(void *p)
{
    auto *n = (nested_sync *)p;
    if (wait_for_completion_timeout(&n->in_handler, msecs_to_jiffies(15000)) > 0) {
        n->ran = true;
        atomic_set(&n->syncing, 1);
        synchronize_irq(n->irq);
    }
    complete(&n->synced);
    return wait_for_stop();
}

} // namespace

// synchronize_irq on a nested line whose handler runs (in the parent's
// thread, which may sleep) waits asleep rather than spinning: a spinner of a
// higher priority on the parent's CPU would keep the handler from ending.
// The parent runs on one CPU, the waiter on another.
KTEST(irq_manage, synchronize_sleeps_while_a_nested_handler_runs)
{
    if (num_online_cpus() < 2)
        return;
    test_line l(&test_chip, handle_simple_irq);
    KASSERT(l.ok);
    irq_set_nested_thread(l.irq, true);
    static nested_sync n;
    n = {};
    n.irq = l.irq;
    init_completion(&n.in_handler);
    init_completion(&n.synced);
    KASSERT(request_threaded_irq(l.irq, nullptr, hold_until_syncer_sleeps, 0, "ktest", &n) == 0);

    struct task_struct *parent = kthread_create(run_nested_handler, &n, "ktest-parent");
    if (IS_ERR(parent)) {
        free_irq(l.irq, &n);
        KASSERT(false, "no parent thread");
    }
    n.syncer = kthread_create(synchronize_nested, &n, "ktest-nsync");
    if (IS_ERR(n.syncer)) {
        kthread_stop(parent);
        free_irq(l.irq, &n);
        KASSERT(false, "no waiting thread");
    }
    int first = (int)cpumask_first(cpu_online_mask);
    kthread_bind(parent, (unsigned)first);
    kthread_bind(n.syncer, cpumask_next(first, cpu_online_mask));
    wake_up_process(n.syncer);
    wake_up_process(parent);

    bool synced = wait_for_completion_timeout(&n.synced, msecs_to_jiffies(60000)) > 0;
    KEXPECT(synced, "the wait never returned");
    KEXPECT(n.ran, "the nested handler never ran");
    KEXPECT(n.saw_sleeper, "the waiter never slept while the handler ran");
    kthread_stop(parent);
    kthread_stop(n.syncer);
    free_irq(l.irq, &n);
}

namespace {

// Two requests of one shared line released together from two CPUs.
struct request_race {
    unsigned int irq;
    atomic_t ready, go;
    int ret[2];
    handler_log log[2];
    struct completion done[2];
};

struct racer {
    request_race *r;
    int i;
};

int request_when_released(void *p)
{
    auto *a = (racer *)p;
    request_race *r = a->r;
    atomic_inc(&r->ready);
    while (!atomic_read(&r->go))
        cpu_relax();
    r->ret[a->i] = request_irq(r->irq, log_handler, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD,
                               "ktest-race", &r->log[a->i]);
    complete(&r->done[a->i]);
    return wait_for_stop();
}

// Entries of /proc/irq named after the line.
int proc_dirs_of(unsigned int irq)
{
    char name[16];
    snprintf(name, sizeof(name), "%u", irq);
    int n = 0;
    spin_guard g(&proc_subdir_lock);
    for (struct proc_dir_entry *de = root_irq_dir->subdir; de; de = de->next)
        n += de->namelen == strlen(name) && !memcmp(de->name, name, de->namelen);
    return n;
}

} // namespace

// The /proc/irq directory of a line is made once however many sharers
// request it at the same time, and goes with the line.
KTEST(irq_manage, concurrent_sharers_make_one_proc_directory)
{
    if (num_online_cpus() < 2 || !root_irq_dir)
        return;
    int first = (int)cpumask_first(cpu_online_mask);
    int cpus[2] = { first, (int)cpumask_next(first, cpu_online_mask) };
    int extra = 0, stale = 0, failed = 0;
    for (int round = 0; round < 20; round++) {
        unsigned int irq;
        {
            test_line l(&test_chip);
            KASSERT(l.ok);
            static request_race r;
            r = {};
            r.irq = irq = l.irq;
            static racer args[2];
            struct task_struct *t[2];
            for (int i = 0; i < 2; i++) {
                init_completion(&r.done[i]);
                args[i] = { &r, i };
                t[i] = kthread_create(request_when_released, &args[i], "ktest-req%d", i);
                KASSERT(!IS_ERR(t[i]));
                kthread_bind(t[i], (unsigned)cpus[i]);
                wake_up_process(t[i]);
            }
            while (atomic_read(&r.ready) < 2)
                msleep(1);
            atomic_set(&r.go, 1);
            for (int i = 0; i < 2; i++) {
                wait_for_completion(&r.done[i]);
                kthread_stop(t[i]);
            }
            failed += r.ret[0] || r.ret[1];
            extra += proc_dirs_of(irq) != 1;
            for (int i = 0; i < 2; i++)
                if (!r.ret[i])
                    free_irq(irq, &r.log[i]);
        }
        stale += proc_dirs_of(irq) != 0;
    }
    KEXPECT_EQ(failed, 0, "rounds where a request failed");
    KEXPECT_EQ(extra, 0, "rounds with more than one directory");
    KEXPECT_EQ(stale, 0, "rounds that left a directory behind");
}

// Per-CPU-device-id lines: only the per-CPU calls work on them, and a line
// still enabled on a CPU is not freed.
KTEST(irq_manage, percpu_lines_free_only_when_disabled_everywhere)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 3);
    test_line l(&test_chip, handle_percpu_devid_irq);
    test_line normal(&test_chip);
    KASSERT(l.ok && normal.ok);
    KASSERT(irq_set_percpu_devid(l.irq) == 0);
    static handler_log logs[NR_CPUS];
    handler_log h;

    KEXPECT_EQ(request_percpu_irq(normal.irq, log_handler, "ktest", logs), -EINVAL);
    KEXPECT_EQ(request_percpu_irq(l.irq, log_handler, "ktest", nullptr), -EINVAL);
    KEXPECT_EQ(request_irq(l.irq, log_handler, 0, "ktest", &h), -EINVAL);      // warns
    KASSERT(request_percpu_irq(l.irq, log_handler, "ktest", logs) == 0);
    KEXPECT(l.disabled());

    migrate_disable();
    enable_percpu_irq(l.irq, IRQ_TYPE_NONE);
    KEXPECT(cpumask_test_cpu(smp_processor_id(), l.desc()->percpu_enabled));
    migrate_enable();
    {
        ktest_console_capture cap;
        free_percpu_irq(l.irq, logs);                                           // warns
        KEXPECT(has(cap.finish(), "still enabled on CPU"));
    }
    KEXPECT(l.desc()->action != nullptr);
    free_irq(l.irq, logs);                                                      // warns
    KEXPECT(l.desc()->action != nullptr);

    migrate_disable();
    disable_percpu_irq(l.irq);
    migrate_enable();
    free_percpu_irq(l.irq, logs);
    KEXPECT(l.desc()->action == nullptr);
}

// --- Spurious interrupts ---------------------------------------------------------

namespace {
// Puts the line near the end of a detection window: `before` interrupts
// counted, `unhandled` of them unhandled, the last one just now.
void preset_window(test_line &l, unsigned int before, unsigned int unhandled)
{
    struct irq_desc *desc = l.desc();
    raw_spin_guard_irqsave g(&desc->lock);
    desc->irq_count = before;
    desc->irqs_unhandled = unhandled;
    desc->last_unhandled = jiffies;
}
} // namespace

// A window of 100,000 interrupts with more than 99,900 unhandled disables
// the line with a report; 99,900 do not. The poll timer then keeps the
// line's handlers called, and a new sharer enables it again.
KTEST(irq_spurious, stuck_line_is_disabled_polled_and_revived)
{
    static const struct {
        unsigned int unhandled;     // in the whole window
        bool disabled;
    } cases[] = { { 99901, true }, { 99900, false }, { 100000, true } };
    for (const auto &c : cases) {
        test_line l(&test_chip);
        KASSERT(l.ok);
        handler_log h;
        h.ret = IRQ_NONE;
        KASSERT(request_irq(l.irq, log_handler, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "ktest", &h) == 0);
        char disabling[40];
        snprintf(disabling, sizeof(disabling), "Disabling IRQ #%u\n", l.irq);
        ktest_console_capture cap;
        // The last ten interrupts of the window come now, all unhandled,
        // with the tick held off so that they stay within 100 ms.
        unsigned long flags;
        local_irq_save(flags);
        preset_window(l, 100000 - 10, c.unhandled - 10);
        for (int i = 0; i < 10; i++)
            fire(l.irq);
        local_irq_restore(flags);
        const char *text = cap.finish();
        KEXPECT_EQ(has(text, disabling), c.disabled, "%u unhandled: %s", c.unhandled, text);
        KEXPECT_EQ(has(text, "nobody cared (try booting with the \"irqpoll\" option)"), c.disabled);
        KEXPECT_EQ(has(text, "handlers:\n"), c.disabled);
        KEXPECT_EQ(has(text, "log_handler"), c.disabled, "the handler's line names it");
        KEXPECT_EQ(!!(l.istate() & IRQS_SPURIOUS_DISABLED), c.disabled);
        KEXPECT_EQ(l.disabled(), c.disabled);
        KEXPECT_EQ(l.desc()->irq_count, 0u);
        KEXPECT_EQ(l.desc()->irqs_unhandled, 0u);

        if (c.disabled) {
            // Interrupts no longer reach the handler; the poller does.
            int runs = atomic_read(&h.runs);
            fire(l.irq);
            KEXPECT_EQ(atomic_read(&h.runs), runs);
            poll_spurious_irqs(0);
            KEXPECT_EQ(atomic_read(&h.runs), runs + 1);
            KEXPECT(!(l.istate() & IRQS_POLL_INPROGRESS));

            handler_log h2;
            KEXPECT_EQ(request_irq(l.irq, log_handler, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "ktest2", &h2), 0);
            KEXPECT(!(l.istate() & IRQS_SPURIOUS_DISABLED));
            KEXPECT(!l.disabled());
            KEXPECT_EQ(l.desc()->depth, 0u);
            fire(l.irq);
            KEXPECT_EQ(atomic_read(&h2.runs), 1);
            free_irq(l.irq, &h2);
        }
        free_irq(l.irq, &h);
    }
}

// Poll only what may be polled: not a line of its own, not a timer.
KTEST(irq_spurious, poller_skips_unshared_and_timer_lines)
{
    static const unsigned long flags[] = { IRQ_REQ_NO_THREAD,
                                           IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD | IRQ_REQ_TIMER_BIT };
    for (unsigned long f : flags) {
        test_line l(&test_chip);
        KASSERT(l.ok);
        handler_log h;
        KASSERT(request_irq(l.irq, log_handler, f, "ktest", &h) == 0);
        {
            raw_spin_guard_irqsave g(&l.desc()->lock);
            l.desc()->istate |= IRQS_SPURIOUS_DISABLED;
        }
        poll_spurious_irqs(0);
        KEXPECT_EQ(atomic_read(&h.runs), 0, "flags %#lx", f);
        free_irq(l.irq, &h);
    }
}

// Unhandled interrupts count together only within 100 ms of each other.
KTEST(irq_spurious, strays_far_apart_never_add_up)
{
    static const struct {
        unsigned long gap;      // jiffies since the last unhandled one
        unsigned int after;     // irqs_unhandled after one more
    } cases[] = { { 0, 6 }, { POLL_SPURIOUS_IRQ_INTERVAL, 6 }, { POLL_SPURIOUS_IRQ_INTERVAL + 1, 1 },
                  { 1000, 1 } };
    for (const auto &c : cases) {
        test_line l(&test_chip);
        KASSERT(l.ok);
        handler_log h;
        h.ret = IRQ_NONE;
        KASSERT(request_irq(l.irq, log_handler, IRQ_REQ_NO_THREAD, "ktest", &h) == 0);
        // The tick must not move jiffies between the set-up and the firing.
        unsigned long flags;
        local_irq_save(flags);
        l.desc()->irqs_unhandled = 5;
        l.desc()->last_unhandled = jiffies - c.gap;
        fire(l.irq);
        local_irq_restore(flags);
        KEXPECT_EQ(l.desc()->irqs_unhandled, c.after, "gap %lu", c.gap);
        free_irq(l.irq, &h);
    }
}

// A threaded line's verdict waits for its thread: one whose thread handles
// every interrupt is never unhandled, one whose thread never does counts
// from the second interrupt on.
KTEST(irq_spurious, threaded_verdict_comes_one_interrupt_late)
{
    static const struct {
        irqreturn_t thread_ret;
        unsigned int unhandled[4];      // after each interrupt
    } cases[] = { { IRQ_HANDLED, { 0, 0, 0, 0 } }, { IRQ_NONE, { 0, 1, 2, 3 } } };
    for (const auto &c : cases) {
        test_line l(&test_chip);
        KASSERT(l.ok);
        handler_log h;
        h.ret = c.thread_ret;
        KASSERT(request_irq(l.irq, log_handler, 0, "ktest", &h) == 0);
        for (int i = 0; i < 4; i++) {
            // However slow the machine, the unhandled ones count together.
            WRITE_ONCE(l.desc()->last_unhandled, jiffies);
            fire_sync(l.irq);
            KEXPECT_EQ(l.desc()->irqs_unhandled, c.unhandled[i], "thread result %d, interrupt %d",
                       c.thread_ret, i + 1);
        }
        KEXPECT_EQ(atomic_read(&h.runs), 4);
        free_irq(l.irq, &h);
    }
}

// Edges that arrive while the line's thread is still busy join its next run
// and are not judged: a flood on a busy line is not a stuck line.
KTEST(irq_spurious, interrupts_during_a_busy_thread_are_not_unhandled)
{
    struct busy_handler {
        atomic_t runs = ATOMIC_INIT(0);
        int release = 0;
        static irqreturn_t fn(int, void *dev)
        {
            auto *b = (busy_handler *)dev;
            atomic_inc(&b->runs);
            while (!READ_ONCE(b->release))
                msleep(1);
            return IRQ_HANDLED;
        }
    } b;
    test_line l(&test_chip, handle_edge_irq);
    KASSERT(l.ok);
    KASSERT(request_irq(l.irq, busy_handler::fn, 0, "ktest", &b) == 0);
    WRITE_ONCE(l.desc()->last_unhandled, jiffies);
    fire(l.irq);
    while (!atomic_read(&b.runs))
        msleep(1);
    // The thread is inside its first run: the first edge now asks for a
    // second run, the others join it.
    for (int i = 0; i < 20; i++)
        fire(l.irq);
    KEXPECT(l.desc()->irqs_unhandled <= 1, "%u unhandled", l.desc()->irqs_unhandled);
    WRITE_ONCE(b.release, 1);
    synchronize_irq(l.irq);
    free_irq(l.irq, &b);
}

// Misrouted-interrupt recovery offers the interrupt to the other shared
// lines (never a timer); one of them handling it takes it off the count.
KTEST(irq_spurious, misrouted_interrupt_is_offered_to_other_lines)
{
    static const struct {
        int fixup;
        irqreturn_t ret;        // of the line that fires
        unsigned long flags;    // of the line that fires
        int polled;             // runs of the other shared line
        unsigned int unhandled; // of the firing line afterwards (3 before)
    } cases[] = {
        { 0, IRQ_NONE, 0, 0, 4 },
        { 1, IRQ_NONE, 0, 1, 3 },
        { 1, IRQ_HANDLED, IRQ_REQ_IRQPOLL, 0, 3 },
        { 2, IRQ_HANDLED, IRQ_REQ_IRQPOLL, 1, 3 },
        { 2, IRQ_HANDLED, 0, 0, 3 },
    };
    int saved = irqfixup;
    for (const auto &c : cases) {
        test_line a(&test_chip), b(&test_chip), timer(&test_chip);
        KASSERT(a.ok && b.ok && timer.ok);
        handler_log ha, hb, ht;
        ha.ret = c.ret;
        KASSERT(request_irq(a.irq, log_handler, IRQ_REQ_NO_THREAD | c.flags, "ktest", &ha) == 0);
        KASSERT(request_irq(b.irq, log_handler, IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "ktest", &hb) == 0);
        KASSERT(request_irq(timer.irq, log_handler,
                            IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD | IRQ_REQ_TIMER_BIT, "ktest", &ht) == 0);
        // With interrupts off no other line (the timer's is polled at
        // irqfixup 2) can run the recovery while the level is raised.
        unsigned long flags;
        local_irq_save(flags);
        preset_window(a, 10, 3);
        irqfixup = c.fixup;
        fire(a.irq);
        irqfixup = saved;
        local_irq_restore(flags);
        KEXPECT_EQ(atomic_read(&hb.runs), c.polled, "irqfixup %d ret %d", c.fixup, c.ret);
        KEXPECT_EQ(atomic_read(&ht.runs), 0);
        KEXPECT_EQ(a.desc()->irqs_unhandled, c.unhandled, "irqfixup %d ret %d", c.fixup, c.ret);
        free_irq(a.irq, &ha);
        free_irq(b.irq, &hb);
        free_irq(timer.irq, &ht);
    }
}

// A result that is no combination of the valid ones is reported, while the
// report budget lasts.
KTEST(irq_spurious, bogus_results_are_reported_within_budget)
{
    test_line l(&test_chip);
    KASSERT(l.ok);
    handler_log h;
    h.ret = (irqreturn_t)4;
    KASSERT(request_irq(l.irq, log_handler, IRQ_REQ_NO_THREAD, "ktest", &h) == 0);
    int saved = spurious::bad_return_reports_left;
    spurious::bad_return_reports_left = 2;

    char expect[48];
    snprintf(expect, sizeof(expect), "irq event %u: bogus return value 4\n", l.irq);
    ktest_console_capture cap;
    for (int i = 0; i < 3; i++)
        fire(l.irq);
    const char *text = cap.finish();
    int n = 0;
    for (const char *p = strstr(text, expect); p; p = strstr(p + 1, expect))
        n++;
    KEXPECT_EQ(n, 2, "captured %s", text);
    KEXPECT_EQ(spurious::bad_return_reports_left, 0);
    KEXPECT_EQ(l.desc()->irq_count, 0u);
    spurious::bad_return_reports_left = saved;
    free_irq(l.irq, &h);
}

// --- Autoprobing ---------------------------------------------------------------

// The line that fired while probing; minus the first when several did.
KTEST(irq_spurious, autoprobe_names_the_line_that_fired)
{
    static const struct {
        bool fire_a, fire_b;
        int expect;     // 1: a, 2: b, -1: minus a, 0: none
    } cases[] = { { false, true, 2 }, { true, true, -1 }, { false, false, 0 } };
    for (const auto &c : cases) {
        test_line a(&test_chip), b(&test_chip), taken(&test_chip);
        KASSERT(a.ok && b.ok && taken.ok);
        handler_log h;
        KASSERT(request_irq(taken.irq, log_handler, IRQ_REQ_NO_THREAD, "ktest", &h) == 0);

        probe_irq_on();
        KEXPECT(a.istate() & IRQS_AUTODETECT);
        KEXPECT(!a.disabled());
        KEXPECT(!(taken.istate() & IRQS_AUTODETECT));
        if (c.fire_a)
            fire(a.irq);
        if (c.fire_b)
            fire(b.irq);
        fire(taken.irq);
        int got = probe_irq_off(0);
        int want = c.expect == 2 ? (int)b.irq : c.expect == 1 ? (int)a.irq
                 : c.expect == -1 ? -(int)a.irq : 0;
        KEXPECT_EQ(got, want, "fired a %d b %d", c.fire_a, c.fire_b);
        KEXPECT(!(a.istate() & IRQS_AUTODETECT) && !(b.istate() & IRQS_AUTODETECT));
        KEXPECT(a.disabled() && b.disabled());
        KEXPECT(!taken.disabled());
        free_irq(taken.irq, &h);
    }
}

// --- Suspend and resume ----------------------------------------------------------

// Device lines go off and come back; a wake-up line that fired meanwhile
// aborts the suspend; early lines come back at the system-core step.
KTEST(irq_pm, suspend_and_resume_device_lines)
{
    test_line normal(&test_chip), nosusp(&test_chip), early(&test_chip), wake(&test_chip);
    test_line idle(&test_chip);
    KASSERT(normal.ok && nosusp.ok && early.ok && wake.ok && idle.ok);
    handler_log hn, hs, he, hw;
    KASSERT(request_irq(normal.irq, log_handler, IRQ_REQ_NO_THREAD, "ktest", &hn) == 0);
    KASSERT(request_irq(nosusp.irq, log_handler, IRQ_REQ_NO_THREAD | IRQ_REQ_NO_SUSPEND, "ktest", &hs) == 0);
    KASSERT(request_irq(early.irq, log_handler, IRQ_REQ_NO_THREAD | IRQ_REQ_EARLY_RESUME, "ktest", &he) == 0);
    KASSERT(request_irq(wake.irq, log_handler, IRQ_REQ_NO_THREAD, "ktest", &hw) == 0);
    KASSERT(irq_set_irq_wake(wake.irq, 1) == 0);

    suspend_device_irqs();
    KEXPECT(normal.disabled() && (normal.istate() & IRQS_SUSPENDED));
    KEXPECT(!nosusp.disabled() && !(nosusp.istate() & IRQS_SUSPENDED));
    KEXPECT(early.disabled() && wake.disabled());
    KEXPECT(!(idle.istate() & IRQS_SUSPENDED));
    KEXPECT_EQ(idle.desc()->depth, 1u);

    // No wake-up yet: suspended lines of this chip get masked.
    KEXPECT_EQ(check_wakeup_irqs(), 0);
    KEXPECT(normal.masked);
    fire(wake.irq);
    KEXPECT_EQ(atomic_read(&hw.runs), 0);
    KEXPECT_EQ(check_wakeup_irqs(), -EBUSY);

    unsigned long flags;
    local_irq_save(flags);
    irq_pm_syscore_resume();
    local_irq_restore(flags);
    KEXPECT(!early.disabled());
    KEXPECT(normal.disabled());

    resume_device_irqs();
    test_line *resumed[] = { &normal, &nosusp, &early, &wake };
    for (test_line *l : resumed) {
        KEXPECT(!l->disabled(), "irq %u", l->irq);
        KEXPECT_EQ(l->desc()->depth, 0u, "irq %u", l->irq);
        KEXPECT(!(l->istate() & IRQS_SUSPENDED), "irq %u", l->irq);
        KEXPECT(!l->masked, "irq %u", l->irq);
    }
    KEXPECT_EQ(idle.desc()->depth, 1u);
    fire(normal.irq);
    KEXPECT_EQ(atomic_read(&hn.runs), 1);

    irq_set_irq_wake(wake.irq, 0);
    free_irq(normal.irq, &hn);
    free_irq(nosusp.irq, &hs);
    free_irq(early.irq, &he);
    free_irq(wake.irq, &hw);
}

namespace {
struct early_resumer {
    atomic_t go, done;
};

int run_early_resume(void *data)
{
    auto *r = (early_resumer *)data;
    while (!atomic_read(&r->go))
        cpu_relax();
    unsigned long flags;
    local_irq_save(flags);
    irq_pm_syscore_resume();
    local_irq_restore(flags);
    atomic_set(&r->done, 1);
    return locking_ktest::wait_for_stop();
}
} // namespace

// The system-core step tells an early line by the handler the line has under
// its lock: one installed while the step waits for the lock is resumed.
// (In irq_manage, whose boots have several CPUs.)
KTEST(irq_manage, early_resume_judges_the_handler_under_the_line_lock)
{
    int other = cpumask_any_but(cpu_online_mask, raw_smp_processor_id());
    if (other >= (int)nr_cpu_ids) {
        printk(KERN_INFO "irq_manage: the early resume race needs 2 CPUs\n");
        return;
    }
    test_line l(&test_chip);
    KASSERT(l.ok);
    handler_log h;
    KASSERT(request_irq(l.irq, log_handler, IRQ_REQ_NO_THREAD, "ktest", &h) == 0);
    struct irq_desc *desc = l.desc();
    struct irqaction *plain = desc->action;
    struct irqaction early = *plain;
    early.flags |= IRQ_REQ_EARLY_RESUME;

    early_resumer r = { ATOMIC_INIT(0), ATOMIC_INIT(0) };
    struct task_struct *t = kthread_create(run_early_resume, &r, "early_resume");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, (unsigned int)other);
    wake_up_process(t);

    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    __disable_irq(desc, l.irq, true);
    atomic_set(&r.go, 1);
    bool waited = spin_until(
        [&] { return locking_ktest::ticket_waiters(&desc->lock) > 0 || atomic_read(&r.done); }, 60);
    bool queued = locking_ktest::ticket_waiters(&desc->lock) > 0;
    desc->action = &early;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    KEXPECT(waited);
    KEXPECT(queued, "the step passed the line without its lock");

    KEXPECT(sleep_until([&] { return atomic_read(&r.done) != 0; }, 60));
    kthread_stop(t);
    raw_spin_lock_irqsave(&desc->lock, flags);
    bool resumed = !(desc->istate & IRQS_SUSPENDED);
    if (!resumed)
        __enable_irq(desc, l.irq, true);
    desc->action = plain;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    KEXPECT(resumed);
    KEXPECT(!l.disabled());
    KEXPECT_EQ(desc->depth, 0u);
    free_irq(l.irq, &h);
}

// --- Affinity --------------------------------------------------------------------

namespace {
struct notify_log {
    struct irq_affinity_notify n;
    atomic_t calls;
    atomic_t released;
    cpumask_t last;
};

void log_notify(struct irq_affinity_notify *n, const cpumask_t *mask)
{
    auto *l = container_of(n, notify_log, n);
    cpumask_copy(&l->last, mask);
    atomic_inc(&l->calls);
}

void log_release(struct kref *ref)
{
    auto *n = container_of(ref, struct irq_affinity_notify, kref);
    atomic_inc(&container_of(n, notify_log, n)->released);
}

void init_notify(notify_log *l)
{
    l->n.notify = log_notify;
    l->n.release = log_release;
    atomic_set(&l->calls, 0);
    atomic_set(&l->released, 0);
    cpumask_clear(&l->last);
}

cpumask_t cpus(unsigned long bits)
{
    cpumask_t m;
    cpumask_clear(&m);
    cpumask_bits(&m)[0] = bits;
    return m;
}
} // namespace

// Two changes before the thread runs queue the notifier once, with one
// extra reference, and deliver the newest mask once; removing the notifier
// then releases it.
KTEST(irq_affinity, notifier_is_queued_once_and_released)
{
    test_line l(&test_chip);
    KASSERT(l.ok);
    irq_set_status_flags(l.irq, IRQ_MOVE_PCNTXT);
    static notify_log nl;
    init_notify(&nl);
    KASSERT(irq_set_affinity_notifier(l.irq, &nl.n) == 0);
    KASSERT(affinity::notify_task != nullptr);
    KEXPECT(!strcmp(affinity::notify_task->comm, "affinity-cb"));

    // The thread shares this CPU for the case, so that holding preemption
    // off here keeps it from running in between.
    struct task_struct *cb = affinity::notify_task;
    cpumask_t cb_cpus = cb->cpus_allowed;
    KEXPECT_EQ(set_cpus_allowed_ptr(cb, cpumask_of(raw_smp_processor_id())), 0);
    cpumask_t first = cpus(0x3), second = cpus(0x1);
    preempt_disable();      // the thread must not run in between
    KEXPECT_EQ(irq_set_affinity(l.irq, &first), 0);
    KEXPECT_EQ(irq_set_affinity(l.irq, &second), 0);
    KEXPECT_EQ(atomic_read(&nl.n.kref.refcount), 2);
    preempt_enable();

    KEXPECT(yield_until(&nl.calls, 1));
    yield_some();
    KEXPECT_EQ(atomic_read(&nl.calls), 1);
    KEXPECT(cpumask_equal(&nl.last, &second));
    KEXPECT_EQ(atomic_read(&nl.n.kref.refcount), 1);
    KEXPECT(cpumask_equal(l.desc()->irq_data.affinity, &second));
    KEXPECT(irqd_affinity_was_set(&l.desc()->irq_data));

    KEXPECT_EQ(atomic_read(&nl.released), 0);
    KEXPECT_EQ(irq_set_affinity_notifier(l.irq, nullptr), 0);
    KEXPECT_EQ(atomic_read(&nl.released), 1);
    KEXPECT_EQ(irq_set_affinity_notifier((unsigned int)nr_irqs + 5, &nl.n), -EINVAL);
    set_cpus_allowed_ptr(cb, &cb_cpus);
}

// Without the "affinity-cb" thread a change is not queued: nothing wakes a
// missing task and no reference is left behind that nobody would drop.
KTEST(irq_affinity, no_thread_queues_nothing)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    test_line l(&test_chip);
    KASSERT(l.ok);
    irq_set_status_flags(l.irq, IRQ_MOVE_PCNTXT);
    struct task_struct *saved;
    raw_spin_lock_irq(&affinity_list_lock);
    saved = affinity::notify_task;
    affinity::notify_task = nullptr;
    raw_spin_unlock_irq(&affinity_list_lock);

    static notify_log nl;
    init_notify(&nl);
    WRITE_ONCE(affinity::create_fails_for, current);
    KEXPECT_EQ(irq_set_affinity_notifier(l.irq, &nl.n), 0);
    KEXPECT(!READ_ONCE(affinity::create_fails_for), "no creation was tried");
    KEXPECT(affinity::notify_task == nullptr);
    cpumask_t m = cpus(0x1);
    KEXPECT_EQ(irq_set_affinity(l.irq, &m), 0);
    KEXPECT(list_empty(&nl.n.list));
    KEXPECT_EQ(atomic_read(&nl.n.kref.refcount), 1);
    KEXPECT_EQ(irq_set_affinity_notifier(l.irq, nullptr), 0);
    KEXPECT_EQ(atomic_read(&nl.released), 1);
    KEXPECT_EQ(atomic_read(&nl.calls), 0);

    raw_spin_lock_irq(&affinity_list_lock);
    affinity::notify_task = saved;
    raw_spin_unlock_irq(&affinity_list_lock);
}

// A line that moves only at its next interrupt keeps its CPUs until then;
// the notifier reports the pending ones. Freeing the line with the notifier
// still installed warns and drops the line's reference.
KTEST(irq_affinity, pending_move_waits_for_the_next_interrupt)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    test_line l(&test_chip);
    KASSERT(l.ok);
    handler_log h;
    KASSERT(request_irq(l.irq, log_handler, IRQ_REQ_NO_THREAD, "ktest", &h) == 0);
    cpumask_t before;
    cpumask_copy(&before, l.desc()->irq_data.affinity);
    static notify_log nl;
    init_notify(&nl);
    KASSERT(irq_set_affinity_notifier(l.irq, &nl.n) == 0);

    cpumask_t target = cpus(0x1);
    if (cpumask_equal(&before, &target))
        target = cpus(0x3);
    int calls = l.affinity_calls;
    KEXPECT_EQ(irq_set_affinity(l.irq, &target), 0);
    KEXPECT(irqd_is_setaffinity_pending(&l.desc()->irq_data));
    KEXPECT(cpumask_equal(l.desc()->irq_data.affinity, &before));
    KEXPECT_EQ(l.affinity_calls, calls);
    KEXPECT(yield_until(&nl.calls, 1));
    KEXPECT(cpumask_equal(&nl.last, &target));

    fire(l.irq);
    KEXPECT(!irqd_is_setaffinity_pending(&l.desc()->irq_data));
    KEXPECT(cpumask_equal(l.desc()->irq_data.affinity, &target));
    KEXPECT_EQ(l.affinity_calls, calls + 1);

    free_irq(l.irq, &h);
    KEXPECT(l.desc()->affinity_notify == nullptr);
    // The notification's work may still hold its reference after the
    // callback ran: the release follows when it drops it.
    KEXPECT(yield_until(&nl.released, 1));
}

// A user's choice survives a new request while one of its CPUs is online;
// when none is, the line falls back to the default.
KTEST(irq_affinity, first_request_picks_online_cpus)
{
    static const struct {
        bool user_choice;
        unsigned int cpu;       // of the user's choice
    } cases[] = { { false, 0 }, { true, 0 }, { true, 3 } };
    for (const auto &c : cases) {
        test_line l(&test_chip);
        KASSERT(l.ok);
        irq_set_status_flags(l.irq, IRQ_MOVE_PCNTXT);
        cpumask_t choice = cpus(1ul << c.cpu);
        if (c.user_choice)
            KASSERT(irq_force_affinity(l.irq, &choice) == 0);
        handler_log h;
        KASSERT(request_irq(l.irq, log_handler, 0, "ktest", &h) == 0);

        cpumask_t want;
        bool kept = c.user_choice && cpu_online(c.cpu);
        cpumask_and(&want, cpu_online_mask, kept ? &choice : &irq_default_affinity);
        KEXPECT(cpumask_equal(&l.last_affinity, &want), "choice %d cpu %u", c.user_choice, c.cpu);
        KEXPECT(cpumask_equal(l.desc()->irq_data.affinity, &want));
        KEXPECT_EQ(irqd_affinity_was_set(&l.desc()->irq_data), kept);

        // The thread follows its line before its next run.
        fire_sync(l.irq);
        KEXPECT(cpumask_equal(&h.task->cpus_allowed, &want));
        free_irq(l.irq, &h);
    }
}

KTEST(irq_affinity, only_balanceable_lines_with_chip_support_can_move)
{
    test_line normal(&test_chip), percpu(&test_chip), nobalance(&test_chip), plain(&plain_chip);
    KASSERT(normal.ok && percpu.ok && nobalance.ok && plain.ok);
    handler_log a, b;
    KASSERT(request_irq(percpu.irq, log_handler, IRQ_REQ_PERCPU, "ktest", &a) == 0);
    KASSERT(request_irq(nobalance.irq, log_handler, IRQ_REQ_NOBALANCING, "ktest", &b) == 0);
    KEXPECT_EQ(irq_can_set_affinity(normal.irq), 1);
    KEXPECT_EQ(irq_can_set_affinity(percpu.irq), 0);
    KEXPECT_EQ(irq_can_set_affinity(nobalance.irq), 0);
    KEXPECT_EQ(irq_can_set_affinity(plain.irq), 0);
    KEXPECT_EQ(irq_can_set_affinity((unsigned int)nr_irqs + 5), 0);
    cpumask_t m = cpus(0x1);
    KEXPECT_EQ(irq_set_affinity(plain.irq, &m), -EINVAL);
    free_irq(percpu.irq, &a);
    free_irq(nobalance.irq, &b);
}

// "irqaffinity=" takes a CPU list; anything else leaves the default alone.
KTEST(irq_affinity, boot_list_parsing)
{
    static const struct {
        const char *text;
        bool ok;
        unsigned long bits;
    } cases[] = {
        { "0", true, 0x1 }, { "0,2", true, 0x5 }, { "1-3", true, 0xe }, { "", false, 0 },
        { "x", false, 0 }, { "99", false, 0 }, { "3-1", false, 0 }, { "0-", false, 0 },
        { "40-50", false, 0 },
    };
    for (const auto &c : cases) {
        cpumask_t m;
        cpumask_clear(&m);
        bool ok = affinity::parse_boot_list(c.text, &m);
        KEXPECT_EQ(ok, c.ok, "\"%s\"", c.text);
        if (ok)
            KEXPECT_EQ(cpumask_bits(&m)[0], c.bits, "\"%s\"", c.text);
    }
}
