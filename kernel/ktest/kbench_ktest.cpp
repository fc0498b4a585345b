// The benchmark runner's rows: a row is on the consoles when its report
// returns, even while another task holds the console lock. A row left in
// the ring for that holder was lost when the next case filled the ring
// first (the console switch's work after suspend to idle held it).
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kbench.h>
#include <tovra/console.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/atomic.h>

namespace {

struct reporter_ctx {
    const ktest_console_capture *cap;
    bool reached;           // the row was on the consoles when the report returned
    atomic_t done;
};

int report_row(void *data)
{
    auto *r = (struct reporter_ctx *)data;
    kbench_report("ktest_row_behind_a_holder", 7);
    r->reached = r->cap->reached("KBENCH ktest_row_behind_a_holder 7\n");
    atomic_set(&r->done, 1);
    return wait_for_stop();
}

} // namespace

KTEST(kbench, report_returns_once_its_row_is_on_the_consoles)
{
    static locking_ktest::console_holder h;
    static struct reporter_ctx r;
    ktest_console_capture cap;

    struct task_struct *holder = locking_ktest::start_console_holder(&h, "kbench_holder");
    KASSERT(!IS_ERR(holder));
    r.cap = &cap;
    r.reached = false;
    atomic_set(&r.done, 0);
    struct task_struct *reporter = kthread_run(report_row, &r, "kbench_reporter");
    if (IS_ERR(reporter)) {
        complete(&h.release);
        kthread_stop(holder);
        KASSERT(false, "no reporter thread");
    }
    // The holder lets go once the report waits for it, or returned without it.
    while (!atomic_read(&r.done) && (READ_ONCE(reporter->state) == TASK_RUNNING ||
                                     READ_ONCE(reporter->on_rq)))
        yield();
    complete(&h.release);
    kthread_stop(holder);
    kthread_stop(reporter);
    KEXPECT(r.reached, "the report returned before its row reached the consoles");
}
