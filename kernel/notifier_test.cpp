#include <gtest/gtest.h>
#include <vector>
#include <tovra/notifier.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include "host_doubles.h"

namespace {

// A block that records its call and answers a fixed result; tag names it.
struct rec_block {
    struct notifier_block nb;
    int tag;
    int result;
};

int order[16];
int norder;

int record(struct notifier_block *nb, unsigned long, void *)
{
    auto *r = (struct rec_block *)nb;
    order[norder++] = r->tag;
    return r->result;
}

struct rec_block make(int tag, int prio, int result = NOTIFY_OK)
{
    return rec_block{ { record, nullptr, prio }, tag, result };
}

std::vector<int> calls() { return std::vector<int>(order, order + norder); }

TEST(notifier, calls_in_priority_order_equals_in_registration_order)
{
    struct { std::vector<int> prios; std::vector<int> want; } cases[] = {
        { { 10, 0, 10 }, { 0, 2, 1 } },
        { { 0, 0, 0 }, { 0, 1, 2 } },
        { { -5, 3, 3, 7, -5 }, { 3, 1, 2, 0, 4 } },
        { { 1, 2, 3 }, { 2, 1, 0 } },
    };
    for (const auto &c : cases) {
        RAW_NOTIFIER_HEAD(chain);
        rec_block b[8];
        for (size_t i = 0; i < c.prios.size(); i++) {
            b[i] = make((int)i, c.prios[i]);
            EXPECT_EQ(raw_notifier_chain_register(&chain, &b[i].nb), 0);
        }
        norder = 0;
        EXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
        EXPECT_EQ(calls(), c.want);
    }
}

TEST(notifier, walk_stops_at_stop_mask_or_count_and_returns_last_result)
{
    // results of five blocks of falling priority, nr_to_call, the calls made and the result
    struct { int results[5]; int nr_to_call; int want_calls; int want_ret; } cases[] = {
        { { 1, 1, 0x8001, 1, 1 }, -1, 3, 0x8001 },
        { { NOTIFY_BAD, 1, 1, 1, 1 }, -1, 1, NOTIFY_BAD },
        { { 1, 0, 1, 0, 0x0004 }, -1, 5, 0x0004 },
        { { 1, 7, 1, 1, 1 }, 2, 2, 7 },
        { { 1, 1, 1, 1, 1 }, 0, 0, NOTIFY_DONE },
        { { 1, 1, 1, 1, 1 }, 5, 5, 1 },
        { { 1, 0x8000, 1, 1, 1 }, 4, 2, 0x8000 },
    };
    for (const auto &c : cases) {
        BLOCKING_NOTIFIER_HEAD(chain);
        rec_block b[5];
        for (int i = 0; i < 5; i++) {
            b[i] = make(i, 10 - i, c.results[i]);
            blocking_notifier_chain_register(&chain, &b[i].nb);
        }
        norder = 0;
        int nr = 0;
        EXPECT_EQ(__blocking_notifier_call_chain(&chain, 0, nullptr, c.nr_to_call, &nr), c.want_ret);
        EXPECT_EQ(nr, c.want_calls);
        EXPECT_EQ(norder, c.want_calls);
        EXPECT_FALSE(rwsem_is_locked(&chain.rwsem));
    }
}

TEST(notifier, counter_adds_and_may_be_null_empty_chain_yields_done)
{
    ATOMIC_NOTIFIER_HEAD(chain);
    int nr = 3;
    EXPECT_EQ(__atomic_notifier_call_chain(&chain, 0, nullptr, -1, &nr), NOTIFY_DONE);
    EXPECT_EQ(nr, 3);
    rec_block a = make(0, 0), b = make(1, 0);
    atomic_notifier_chain_register(&chain, &a.nb);
    atomic_notifier_chain_register(&chain, &b.nb);
    EXPECT_EQ(__atomic_notifier_call_chain(&chain, 0, nullptr, -1, &nr), NOTIFY_OK);
    EXPECT_EQ(nr, 5);
    EXPECT_EQ(atomic_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
    BLOCKING_NOTIFIER_HEAD(empty);
    EXPECT_EQ(blocking_notifier_call_chain(&empty, 0, nullptr), NOTIFY_DONE);
}

// The walk passes event and data through unchanged, and the callback runs
// with the chain's lock held for a blocking chain.
struct blocking_fixture {
    struct notifier_block nb;
    struct blocking_notifier_head *head;
    unsigned long event;
    void *data;
    bool locked;
};
int see(struct notifier_block *nb, unsigned long event, void *data)
{
    auto *f = (blocking_fixture *)nb;
    f->event = event;
    f->data = data;
    f->locked = rwsem_is_locked(&f->head->rwsem);
    return NOTIFY_OK;
}

TEST(notifier, blocking_walk_holds_the_rwsem_and_passes_event_and_data)
{
    BLOCKING_NOTIFIER_HEAD(chain);
    blocking_fixture f = { { see, nullptr, 0 }, &chain, 0, nullptr, false };
    blocking_notifier_chain_register(&chain, &f.nb);
    int data;
    EXPECT_EQ(blocking_notifier_call_chain(&chain, 42, &data), NOTIFY_OK);
    EXPECT_EQ(f.event, 42ul);
    EXPECT_EQ(f.data, &data);
    EXPECT_TRUE(f.locked);
    EXPECT_FALSE(rwsem_is_locked(&chain.rwsem));
}

TEST(notifier, unregister_finds_by_address_and_reports_absence)
{
    ATOMIC_NOTIFIER_HEAD(chain);
    rec_block b[3] = { make(0, 5), make(1, 5), make(2, 5) };
    for (auto &x : b)
        atomic_notifier_chain_register(&chain, &x.nb);
    // The middle, then the head, then the tail; each twice. Every removal,
    // found or not, waits for the walkers that may still hold the block.
    for (int i : { 1, 0, 2 }) {
        int gp = host_grace_periods;
        EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &b[i].nb), 0);
        EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &b[i].nb), -ENOENT);
        EXPECT_EQ(host_grace_periods, gp + 2);
        norder = 0;
        atomic_notifier_call_chain(&chain, 0, nullptr);
        for (int t : calls())
            EXPECT_NE(t, i);
    }
    EXPECT_EQ(chain.head, nullptr);
    EXPECT_FALSE(spin_is_locked(&chain.lock));

    RAW_NOTIFIER_HEAD(raw);
    rec_block other = make(9, 0);
    EXPECT_EQ(raw_notifier_chain_unregister(&raw, &other.nb), -ENOENT);
}

TEST(notifier, cond_register_inserts_a_block_only_once)
{
    BLOCKING_NOTIFIER_HEAD(chain);
    rec_block a = make(0, 1), b = make(1, 2);
    EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &a.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &b.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &a.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &b.nb), 0);
    norder = 0;
    blocking_notifier_call_chain(&chain, 0, nullptr);
    EXPECT_EQ(calls(), (std::vector<int>{ 1, 0 }));
    EXPECT_FALSE(rwsem_is_locked(&chain.rwsem));
}

// A raw chain's callback may remove itself; the walk goes on to the block
// that followed it.
struct raw_head_holder { struct raw_notifier_head *head; } holder;
int remove_self(struct notifier_block *nb, unsigned long, void *)
{
    order[norder++] = ((rec_block *)nb)->tag;
    EXPECT_EQ(raw_notifier_chain_unregister(holder.head, nb), 0);
    nb->next = nullptr;     // as a reuse of the block would
    return NOTIFY_OK;
}

TEST(notifier, raw_callback_may_unregister_itself_during_the_walk)
{
    RAW_NOTIFIER_HEAD(chain);
    holder.head = &chain;
    rec_block a = make(0, 3), self = { { remove_self, nullptr, 2 }, 1, 0 }, c = make(2, 1);
    for (auto *x : { &a, &self, &c })
        raw_notifier_chain_register(&chain, &x->nb);
    norder = 0;
    EXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
    EXPECT_EQ(calls(), (std::vector<int>{ 0, 1, 2 }));
    norder = 0;
    raw_notifier_call_chain(&chain, 0, nullptr);
    EXPECT_EQ(calls(), (std::vector<int>{ 0, 2 }));
}

// While the system boots a blocking chain changes without its lock (which
// the host double would refuse here, since the test holds it).
TEST(notifier, blocking_changes_skip_the_lock_while_booting)
{
    BLOCKING_NOTIFIER_HEAD(chain);
    rec_block a = make(0, 0), b = make(1, 1);
    down_write(&chain.rwsem);
    system_state = SYSTEM_BOOTING;
    EXPECT_EQ(blocking_notifier_chain_register(&chain, &a.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &b.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &a.nb), 0);
    system_state = SYSTEM_RUNNING;
    up_write(&chain.rwsem);
    EXPECT_EQ(chain.head, &b.nb);
    EXPECT_EQ(b.nb.next, nullptr);
}

TEST(notifier, errno_round_trips_through_a_result)
{
    for (int err : { 0, -1, -ENOENT, -12, -4095 }) {
        int r = notifier_from_errno(err);
        EXPECT_EQ(notifier_to_errno(r), err);
        EXPECT_EQ(!!(r & NOTIFY_STOP_MASK), err != 0);
    }
    EXPECT_EQ(notifier_to_errno(NOTIFY_OK), 0);
    EXPECT_EQ(notifier_to_errno(NOTIFY_DONE), 0);
    EXPECT_EQ(notifier_to_errno(NOTIFY_STOP), 0);
}

// An SRCU chain is walked inside a read section of its own domain and
// changed under its mutex; a removal waits for the domain's walkers, except
// while the system boots (one thread, no sleeping locks yet).
int srcu_seen_readers;
int see_srcu(struct notifier_block *nb, unsigned long, void *)
{
    order[norder++] = ((rec_block *)nb)->tag;
    srcu_seen_readers = host_srcu_readers;
    return NOTIFY_OK;
}

TEST(notifier, srcu_walk_is_a_read_section_and_removal_waits_for_walkers)
{
    struct srcu_notifier_head chain;
    srcu_init_notifier_head(&chain);
    rec_block a = { { see_srcu, nullptr, 1 }, 0, 0 }, b = { { see_srcu, nullptr, 1 }, 1, 0 };
    EXPECT_EQ(srcu_notifier_chain_register(&chain, &a.nb), 0);
    EXPECT_EQ(srcu_notifier_chain_register(&chain, &b.nb), 0);
    norder = 0;
    srcu_seen_readers = 0;
    EXPECT_EQ(srcu_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
    EXPECT_EQ(calls(), (std::vector<int>{ 0, 1 }));
    EXPECT_EQ(srcu_seen_readers, 1);
    EXPECT_EQ(host_srcu_readers, 0);
    EXPECT_FALSE(mutex_is_locked(&chain.mutex));

    int gp = host_srcu_grace_periods;
    EXPECT_EQ(srcu_notifier_chain_unregister(&chain, &a.nb), 0);
    EXPECT_EQ(srcu_notifier_chain_unregister(&chain, &a.nb), -ENOENT);
    EXPECT_EQ(host_srcu_grace_periods, gp + 2);

    mutex_lock(&chain.mutex);
    system_state = SYSTEM_BOOTING;
    EXPECT_EQ(srcu_notifier_chain_register(&chain, &a.nb), 0);
    EXPECT_EQ(srcu_notifier_chain_unregister(&chain, &b.nb), 0);
    system_state = SYSTEM_RUNNING;
    mutex_unlock(&chain.mutex);
    EXPECT_EQ(host_srcu_grace_periods, gp + 2);
    EXPECT_EQ(chain.head, &a.nb);
    EXPECT_EQ(a.nb.next, nullptr);
}

} // namespace
