// A round trip between two kernel threads through completions: two
// wake-ups and two context switches per operation.
#include <tovra/kbench.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/completion.h>

namespace {

struct partner {
    struct completion ping, pong;
    bool done;
};

int partner_fn(void *arg)
{
    auto *p = (struct partner *)arg;
    for (;;) {
        wait_for_completion(&p->ping);
        if (READ_ONCE(p->done))
            return 0;
        complete(&p->pong);
    }
}

} // namespace

KBENCH(context_switch_roundtrip)
{
    static struct partner p;
    init_completion(&p.ping);
    init_completion(&p.pong);
    p.done = false;
    struct task_struct *k = kthread_run(partner_fn, &p, "kbench-partner");
    if (IS_ERR(k))
        return;
    for (unsigned long i = 0; i < n; i++) {
        complete(&p.ping);
        wait_for_completion(&p.pong);
    }
    // It sleeps in its wait: only a ping ends it.
    WRITE_ONCE(p.done, true);
    complete(&p.ping);
    kthread_stop(k);
}
