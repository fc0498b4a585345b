// Multi-queue tags and the CPU-to-queue map: the allocators' cache sizes and
// numbering, exhaustion with a sleeping allocator, the busy-tag snapshot, and
// the map for one to four queues over four CPUs with and without siblings.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/blk-mq.h>
#include <tovra/completion.h>
#include <tovra/bitops.h>
#include <tovra/slab.h>
#include "blk-mq.h"

namespace {

// Shared between a test thread and the thread it starts. The test sets tags and the completion,
// the thread writes tag before it completes done, so tag may be read once done has been waited
// for. It lives on the test's stack, so the thread must end before the test returns.
struct tag_waiter {
    struct blk_mq_tags *tags;
    unsigned int tag;
    struct completion done;
};

// Allocates with GFP_KERNEL, which lets it sleep until a tag is free. After reporting, it stays
// alive until told to stop, so that the later kthread_stop still has a thread to stop.
int wait_for_tag(void *arg)
{
    auto *w = static_cast<tag_waiter *>(arg);
    w->tag = blk_mq_get_tag(w->tags, GFP_KERNEL, false);
    complete(&w->done);
    return locking_ktest::wait_for_stop();
}

// nr_tags bounds the scan of the snapshot. The other two add up over calls, so a second walk needs
// them set back to 0 and -1. Tag 0 is a real tag, hence -1 for none seen yet.
struct busy_count {
    unsigned int nr_tags;
    unsigned int busy;
    int first_busy;
};

void count_busy(void *data, unsigned long *free_map)
{
    auto *c = static_cast<busy_count *>(data);
    for (unsigned int i = 0; i < c->nr_tags; i++) {
        // A set bit in the snapshot means a free tag, so a clear bit is a tag in use.
        if (!test_bit(i, free_map)) {
            if (c->first_busy < 0)
                c->first_busy = (int)i;
            c->busy++;
        }
    }
}

} // namespace

KTEST(blk_mq, tag_caches_follow_depth_and_cpus)
{
    const unsigned int cpus = num_possible_cpus();
    struct {
        unsigned int total, reserved;
    } cases[] = { { 64, 0 }, { 1000, 0 }, { 4, 2 }, { 2048, 1 }, { 1, 0 } };
    for (auto &c : cases) {
        struct blk_mq_tags *tags = blk_mq_init_tags(c.total, c.reserved, -1);
        KASSERT(tags != nullptr, "total %u reserved %u", c.total, c.reserved);
        // With 4 CPUs, 1000 tags give 250 each, cut to 64, and half of that, 32, as the batch. The
        // pair 4 and 2 gives 2 / 4 = 0, raised to 1, and the batch also stays at 1 rather than 0.
        unsigned int want = clamp((c.total - c.reserved) / cpus, 1u, 64u);
        KEXPECT_EQ(tags->nr_max_cache, want, "total %u, %u cpus", c.total, cpus);
        KEXPECT_EQ(tags->nr_batch_move, max(1u, want / 2), "total %u", c.total);
        blk_mq_free_tags(tags);
    }
    KEXPECT(blk_mq_init_tags(0xFFFFFFFFu, 0, -1) == nullptr);
}

// With 8 tags of which 2 are reserved, the reserved ones are 0 and 1 and the normal ones 2 to 7.
// Each group is emptied in turn to show that neither borrows from the other.
KTEST(blk_mq, reserved_and_normal_tags_are_numbered_apart)
{
    struct blk_mq_tags *tags = blk_mq_init_tags(8, 2, -1);
    KASSERT(tags != nullptr);
    unsigned int r0 = blk_mq_get_tag(tags, GFP_ATOMIC, true);
    unsigned int r1 = blk_mq_get_tag(tags, GFP_ATOMIC, true);
    KEXPECT(r0 < 2 && r1 < 2 && r0 != r1, "reserved %u %u", r0, r1);
    KEXPECT_EQ(blk_mq_get_tag(tags, GFP_ATOMIC, true), BLK_MQ_TAG_FAIL);

    unsigned int seen = 0;
    for (int i = 0; i < 6; i++) {
        unsigned int t = blk_mq_get_tag(tags, GFP_ATOMIC, false);
        KEXPECT(t >= 2 && t < 8, "normal tag %u", t);
        // The failure value must not become a shift count, hence the test.
        if (t < 8)
            seen |= 1u << t;
    }
    // Bits 2 to 7 make 0xFC. Six allocations can fill six bits only if no tag came twice.
    KEXPECT_EQ(seen, 0xFCu);
    KEXPECT_EQ(blk_mq_get_tag(tags, GFP_ATOMIC, false), BLK_MQ_TAG_FAIL);
    KEXPECT(!blk_mq_has_free_tags(tags));

    // A reserved tag goes back to the reserved allocator, not the normal one.
    blk_mq_put_tag(tags, r1);
    KEXPECT(!blk_mq_has_free_tags(tags));
    KEXPECT_EQ(blk_mq_get_tag(tags, GFP_ATOMIC, false), BLK_MQ_TAG_FAIL);
    // r0 is still held, so r1 is the only reserved tag that can come back.
    KEXPECT_EQ(blk_mq_get_tag(tags, GFP_ATOMIC, true), r1);

    blk_mq_put_tag(tags, r0);
    blk_mq_put_tag(tags, r1);
    for (unsigned int t = 2; t < 8; t++)
        blk_mq_put_tag(tags, t);
    KEXPECT(blk_mq_has_free_tags(tags));
    blk_mq_free_tags(tags);
}

KTEST(blk_mq, exhausted_tags_make_allocators_sleep_and_all_come_back)
{
    constexpr unsigned int depth = 16, reserved = 1;
    struct blk_mq_tags *tags = blk_mq_init_tags(depth, reserved, -1);
    KASSERT(tags != nullptr);
    unsigned int held[depth];
    unsigned int n = 0;
    // Takes normal tags without sleeping until the allocator refuses: 16 - 1 = 15 of them, which
    // fit into held.
    for (unsigned int t; (t = blk_mq_get_tag(tags, GFP_ATOMIC, false)) != BLK_MQ_TAG_FAIL;)
        held[n++] = t;
    KEXPECT_EQ(n, depth - reserved);

    busy_count c = { depth, 0, -1 };
    blk_mq_tag_busy_iter(tags, count_busy, &c);
    KEXPECT_EQ(c.busy, depth - reserved, "the reserved tag is free");
    // Tag 0 is the reserved one and was not taken, so the first busy tag is 1.
    KEXPECT_EQ(c.first_busy, (int)reserved);

    // A sleeping allocator waits for the next tag put back, and gets it.
    tag_waiter w = { tags, BLK_MQ_TAG_FAIL, {} };
    init_completion(&w.done);
    struct task_struct *t = locking_ktest::run_fifo(wait_for_tag, &w, 10, "mq_tag_waiter");
    KASSERT(!IS_ERR(t));
    // Without this wait the tag could be put back before the thread asked for one, and the test
    // would pass without any sleep.
    locking_ktest::wait_until_asleep(t);
    KEXPECT(!completion_done(&w.done), "the allocator did not wait for a tag");
    // n drops to the slot of the returned tag, but the slot keeps its value, which is compared
    // with the tag the thread got and then filled again.
    blk_mq_put_tag(tags, held[--n]);
    wait_for_completion(&w.done);
    // Ends the thread before w goes out of scope.
    kthread_stop(t);
    KASSERT(w.tag == held[n], "got %u, put back %u", w.tag, held[n]);
    held[n++] = w.tag;

    while (n)
        blk_mq_put_tag(tags, held[--n]);
    // The callback adds to the old counts, so they start afresh for the second walk.
    c = { depth, 0, -1 };
    blk_mq_tag_busy_iter(tags, count_busy, &c);
    KEXPECT_EQ(c.busy, 0u, "every tag returned");
    blk_mq_free_tags(tags);
}

namespace {

// Test topologies over CPUs 0-3: each CPU alone, or cores {0,1} and {2,3}.
unsigned int alone(unsigned int cpu) { return cpu; }
// Clears the lowest bit: CPUs 0 and 1 give 0, CPUs 2 and 3 give 2, so each core is named by its
// first thread.
unsigned int paired(unsigned int cpu) { return cpu & ~1u; }

} // namespace

KTEST(blk_mq, cpu_map_spreads_cpus_or_cores_over_queues)
{
    KASSERT(nr_cpu_ids >= 4, "needs 4 possible CPUs, has %d", nr_cpu_ids);
    struct {
        unsigned int queues;
        bool siblings;
        // 0xB has bits 0, 1 and 3 set. Three online CPUs over two queues give ceil(3/2) = 2 per
        // queue: CPUs 0 and 1 take queue 0, CPU 3, third in line, takes queue 1, and the offline
        // CPU 2 is expected on queue 0.
        unsigned int online;     // bit per CPU
        unsigned int want[4];
    } cases[] = {
        { 1, false, 0xF, { 0, 0, 0, 0 } },
        { 2, false, 0xF, { 0, 0, 1, 1 } },
        { 3, false, 0xF, { 0, 0, 1, 1 } },     // ceil(4/3) = 2: queue 2 unused
        { 4, false, 0xF, { 0, 1, 2, 3 } },
        { 8, false, 0xF, { 0, 1, 2, 3 } },
        { 2, false, 0xB, { 0, 0, 0, 1 } },     // CPU 2 offline: 3 CPUs, divisor 2
        { 1, true,  0xF, { 0, 0, 0, 0 } },
        { 2, true,  0xF, { 0, 0, 1, 1 } },     // threads of a core share a queue
        { 3, true,  0xF, { 0, 0, 1, 1 } },
        { 4, true,  0xF, { 0, 1, 2, 3 } },     // a queue per CPU: spread CPUs
    };
    unsigned int *map = (unsigned int *)kcalloc(nr_cpu_ids, sizeof(unsigned int), GFP_KERNEL);
    KASSERT(map != nullptr);
    for (auto &c : cases) {
        cpumask_t online;
        cpumask_clear(&online);
        for (unsigned int cpu = 0; cpu < 4; cpu++)
            if (c.online & (1u << cpu))
                cpumask_set_cpu(cpu, &online);
        // No case has a queue 99, so an entry the builder leaves unwritten fails the comparison
        // below.
        for (unsigned int i = 0; i < (unsigned int)nr_cpu_ids; i++)
            map[i] = 99;
        blk_mq::build_queue_map(map, c.queues, &online, c.siblings ? paired : alone);
        for (unsigned int cpu = 0; cpu < 4; cpu++)
            KEXPECT_EQ(map[cpu], c.want[cpu], "%u queues, siblings %d, online %#x: cpu %u",
                       c.queues, c.siblings, c.online, cpu);
    }
    kfree(map);
}
