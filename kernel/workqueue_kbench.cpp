// Work queues: the cost from queue_work to the start of the item's
// function on an idle CPU-bound pool, and the whole round trip back to the
// queueing thread.
#include <tovra/kbench.h>
#include <tovra/workqueue.h>
#include <tovra/completion.h>
#include <tovra/smp.h>

namespace {
struct timed_item {
    struct work_struct work;
    u64 started;
    struct completion done;
};

void timed_fn(struct work_struct *w)
{
    auto *t = container_of(w, timed_item, work);
    t->started = kbench_rdtsc();
    complete(&t->done);
}
} // namespace

// Also reports queue_work_to_handler_start: the instructions from the
// queueing call to the first line of the function.
KBENCH(queue_work_round_trip)
{
    static timed_item t;
    INIT_WORK(&t.work, timed_fn);
    init_completion(&t.done);
    int cpu = raw_smp_processor_id();
    u64 sum = 0;
    for (unsigned long i = 0; i < n; i++) {
        u64 queued = kbench_rdtsc();
        queue_work_on(cpu, system_wq, &t.work);
        wait_for_completion(&t.done);
        sum += t.started - queued;
    }
    // The first call only warms the caches.
    static int calls;
    if (++calls == 2 && n)
        kbench_report("queue_work_to_handler_start", sum / n);
}
