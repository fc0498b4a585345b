#include <gtest/gtest.h>
#include <map>
#include <random>
#include <tovra/cpumask.h>
#include "cpudeadline.h"
#include "host_doubles.h"
#include "host_cpus.h"

namespace {

// CPUs 0 .. n-1 present and active for the test's lifetime.
class cpudl_test : public ::testing::Test {
protected:
    static constexpr int ncpus = 8;
    void SetUp() override
    {
        saved_present_ = cpu_present_bits;
        saved_active_ = cpu_active_bits;
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            set_cpu_present(cpu, cpu < ncpus);
            set_cpu_active(cpu, cpu < ncpus);
        }
        ASSERT_EQ(cpudl_init(&cp), 0);
        warns_ = host_warn_count;
    }
    void TearDown() override
    {
        cpudl_cleanup(&cp);
        cpu_present_bits = saved_present_;
        cpu_active_bits = saved_active_;
    }
    int new_warnings() const { return host_warn_count - warns_; }

    // Heap order, positions and the free mask against the expected keys.
    void expect_heap(const std::map<int, u64> &want)
    {
        ASSERT_EQ(cp.size, (int)want.size());
        EXPECT_FALSE(raw_spin_is_locked(&cp.lock));
        for (int i = 0; i < cp.size; i++) {
            int cpu = cp.elements[i].cpu;
            ASSERT_TRUE(want.count(cpu)) << "position " << i << " cpu " << cpu;
            EXPECT_EQ(cp.elements[i].dl, want.at(cpu)) << "cpu " << cpu;
            EXPECT_EQ(cp.cpu_to_idx[cpu], i) << "cpu " << cpu;
            if (i > 0) {
                EXPECT_FALSE(dl_time_before(cp.elements[(i - 1) / 2].dl, cp.elements[i].dl))
                    << "position " << i << " is later than its parent";
            }
        }
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            EXPECT_EQ(cpumask_test_cpu(cpu, &cp.free_cpus) != 0, !want.count(cpu)) << "cpu " << cpu;
            if (!want.count(cpu)) {
                EXPECT_EQ(cp.cpu_to_idx[cpu], IDX_INVALID) << "cpu " << cpu;
            }
        }
    }

    struct cpudl cp;
    struct cpumask saved_present_, saved_active_;
    int warns_;
};

TEST_F(cpudl_test, all_free_gives_the_first_allowed_active_cpu_whatever_the_deadline)
{
    const struct { struct cpumask allowed; int cpu; } cases[] = {
        { mask_of({ 0, 1, 2 }), 0 },
        { mask_of({ 5, 3 }), 3 },
        { mask_of({ 7, 9 }), 7 },      // CPU 9 is not active
        { mask_of({ 9, 20 }), -1 },    // none active, and the heap is empty
    };
    for (const auto &c : cases)
        for (u64 dl : { 0ull, 1ull, ~0ull }) {
            struct cpumask later;
            EXPECT_EQ(cpudl_search::by_deadline(&cp, dl, &c.allowed, &later), c.cpu)
                << "allowed " << std::hex << c.allowed.bits[0] << " dl " << dl;
            if (c.cpu >= 0) {
                EXPECT_EQ(later.bits[0], c.allowed.bits[0] & 0xffu);
            }
        }
    expect_heap({});
    EXPECT_EQ(new_warnings(), 0);
}

TEST_F(cpudl_test, busy_cpus_offer_the_root_only_to_an_earlier_deadline)
{
    for (int cpu = 0; cpu < ncpus; cpu++)
        cpudl_set(&cp, cpu, 1000 + cpu * 10, 1);   // CPU 7 has the latest, 1070
    expect_heap({ { 0, 1000 }, { 1, 1010 }, { 2, 1020 }, { 3, 1030 },
                  { 4, 1040 }, { 5, 1050 }, { 6, 1060 }, { 7, 1070 } });
    const struct { u64 dl; struct cpumask allowed; int cpu; } cases[] = {
        { 1069, mask_of({ 0, 7 }), 7 },
        { 500, mask_of({ 7 }), 7 },
        { 1070, mask_of({ 7 }), -1 },          // the same deadline does not preempt
        { 2000, mask_of({ 7 }), -1 },
        { 500, mask_of({ 0, 1, 2 }), -1 },     // only the root is offered
    };
    for (const auto &c : cases) {
        struct cpumask later;
        EXPECT_EQ(cpudl_search::by_deadline(&cp, c.dl, &c.allowed, nullptr), c.cpu) << "dl " << c.dl;
        EXPECT_EQ(cpudl_search::by_deadline(&cp, c.dl, &c.allowed, &later), c.cpu) << "dl " << c.dl;
        if (c.cpu >= 0) {
            EXPECT_EQ(later.bits[0], mask_of({ c.cpu }).bits[0]);
        }
    }
    EXPECT_EQ(new_warnings(), 0);
}

TEST_F(cpudl_test, removal_and_key_changes_keep_the_order)
{
    std::map<int, u64> want = { { 0, 50 }, { 1, 40 }, { 2, 30 }, { 3, 20 }, { 4, 10 }, { 5, 45 } };
    for (auto [cpu, dl] : want)
        cpudl_set(&cp, cpu, dl, 1);
    expect_heap(want);

    const struct { int cpu; u64 dl; int valid; } steps[] = {
        { 0, 0, 0 },      // the root leaves; the last element moves up and sinks
        { 6, 0, 0 },      // not in the heap: nothing
        { 0, 0, 0 },      // already gone: nothing
        { 5, 5, 1 },      // an earlier deadline sinks from the root
        { 4, 99, 1 },     // a later one rises from a leaf to the root
        { 3, 35, 1 },
        { 4, 0, 0 },
        { 2, 0, 0 },
    };
    for (const auto &s : steps) {
        cpudl_set(&cp, s.cpu, s.dl, s.valid);
        if (s.valid)
            want[s.cpu] = s.dl;
        else
            want.erase(s.cpu);
        expect_heap(want);
        if (HasFailure())
            FAIL() << "after cpu " << s.cpu << " dl " << s.dl << " valid " << s.valid;
    }
    EXPECT_EQ(cp.elements[0].cpu, 1);
    EXPECT_EQ(new_warnings(), 0);
}

// A CPU entering the heap must rise by its own key even when that key
// compares before 0 (deadlines wrap).
TEST_F(cpudl_test, deadline_that_compares_before_zero_rises_on_insertion)
{
    cpudl_set(&cp, 0, ~0ull - 10, 1);
    cpudl_set(&cp, 1, ~0ull - 5, 1);
    expect_heap({ { 0, ~0ull - 10 }, { 1, ~0ull - 5 } });
    EXPECT_EQ(cp.elements[0].cpu, 1);
}

// The root slot of an emptied heap still holds the last CPU that left.
TEST_F(cpudl_test, emptied_heap_offers_no_stale_root)
{
    cpudl_set(&cp, 3, 1000, 1);
    cpudl_set(&cp, 3, 0, 0);
    struct cpumask all, inactive = mask_of({ 3, 12 }), later;
    cpumask_setall(&all);
    EXPECT_EQ(cpudl_search::by_deadline(&cp, 10, &all, nullptr), -1);
    set_cpu_active(3, false);
    EXPECT_EQ(cpudl_search::by_deadline(&cp, 10, &inactive, &later), -1);
}

TEST_F(cpudl_test, cpu_out_of_range_is_refused_with_a_warning)
{
    cpudl_set(&cp, NR_CPUS, 10, 1);
    cpudl_set(&cp, -1, 10, 1);
    EXPECT_EQ(new_warnings(), 2);
    expect_heap({});
    host_warn_count = warns_;
}

// A CPU that is not present is still tracked, but every use of it warns.
TEST_F(cpudl_test, absent_cpu_warns_on_set_and_find)
{
    struct cpumask allowed = mask_of({ 20 });
    cpudl_set(&cp, 20, 10, 1);
    EXPECT_EQ(new_warnings(), 1);
    expect_heap({ { 20, 10 } });
    EXPECT_EQ(cpudl_search::by_deadline(&cp, 5, &allowed, nullptr), 20);
    EXPECT_EQ(new_warnings(), 2);
    host_warn_count = warns_;
}

// Random insertions, key changes and removals against a map of keys, with
// deadlines that wrap around 0: the heap order, positions and free mask hold
// after every step and the searches agree with a scan of the map.
TEST_F(cpudl_test, random_updates_agree_with_a_model)
{
    for (u64 base : { 1000ull, ~0ull - 500 }) {
        cpudl_init(&cp);
        std::mt19937 rng(base & 0xffff);
        std::map<int, u64> want;
        for (int step = 0; step < 3000; step++) {
            int cpu = rng() % ncpus;
            if (rng() % 3 == 0) {
                cpudl_set(&cp, cpu, 0, 0);
                want.erase(cpu);
            } else {
                u64 dl = base + rng() % 1000;
                cpudl_set(&cp, cpu, dl, 1);
                want[cpu] = dl;
            }
            expect_heap(want);
            if (HasFailure())
                FAIL() << "base " << base << " step " << step;

            u64 task_dl = base + rng() % 1000;
            struct cpumask allowed { { (unsigned long)(rng() & 0x3ff) } }, later;
            struct cpumask free_ok {};
            for (int c = 0; c < ncpus; c++)
                if (!want.count(c) && cpumask_test_cpu(c, &allowed))
                    cpumask_set_cpu(c, &free_ok);
            // Of CPUs sharing the latest deadline, any may be the root.
            int root = -1;
            if (!want.empty()) {
                u64 latest = want.begin()->second;
                for (auto [c, dl] : want)
                    if (dl_time_before(latest, dl))
                        latest = dl;
                root = cp.elements[0].cpu;
                ASSERT_EQ(want[root], latest) << "base " << base << " step " << step;
            }
            int by_root = root >= 0 && cpumask_test_cpu(root, &allowed) &&
                          dl_time_before(task_dl, want[root]) ? root : -1;
            int got = cpudl_search::by_deadline(&cp, task_dl, &allowed, &later);
            if (cpumask_empty(&free_ok)) {
                ASSERT_EQ(got, by_root) << "base " << base << " step " << step;
                if (got >= 0) {
                    ASSERT_EQ(later.bits[0], mask_of({ got }).bits[0]);
                }
            } else {
                ASSERT_EQ(got, (int)cpumask_first(&free_ok)) << "base " << base << " step " << step;
                ASSERT_EQ(later.bits[0], free_ok.bits[0]);
            }
            int no_mask = cpudl_search::by_deadline(&cp, task_dl, &allowed, nullptr);
            ASSERT_EQ(no_mask, by_root)
                << "base " << base << " step " << step;
        }
    }
    EXPECT_EQ(new_warnings(), 0);
}

} // namespace
