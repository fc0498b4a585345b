/*
 * Drives the priority map from a single thread, so it checks the state after each call and not
 * what a concurrent reader sees. Fixed tables pin down the priority conversion and the search
 * results, then random moves are compared with a plain array of levels. CPUs enter the map through
 * cpupri_set after cpupri_init, and searches go through by_prio, which needs a priority and a mask
 * but no task. A shared consistency check ties together the three records of a CPU's level: count,
 * mask bit and cpu_to_pri.
 */
#include <gtest/gtest.h>
#include <random>
#include <cstring>
#include <tovra/cpumask.h>
#include <tovra/string.h>
#include "cpupri.h"
#include "host_cpus.h"

namespace {

struct cpumask all_cpus()
{
    struct cpumask m;
    cpumask_setall(&m);
    return m;
}

// Every CPU in the mask of exactly the level cpu_to_pri names (none when
// invalid), and every level's count the number of its CPUs.
void expect_consistent(const struct cpupri &cp)
{
    for (int idx = 0; idx < CPUPRI_NR_PRIORITIES; idx++)
        EXPECT_EQ((unsigned)atomic_read(&cp.pri_to_cpu[idx].count),
                  cpumask_weight(&cp.pri_to_cpu[idx].mask)) << "level " << idx;
    // An invalid CPU has level -1, which equals no idx, so its bit must be clear at every level.
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        for (int idx = 0; idx < CPUPRI_NR_PRIORITIES; idx++)
            EXPECT_EQ(cpumask_test_cpu(cpu, &cp.pri_to_cpu[idx].mask) != 0,
                      cp.cpu_to_pri[cpu] == idx) << "cpu " << cpu << " level " << idx;
}

TEST(cpupri, convert_prio_maps_priorities_to_levels)
{
    // Both edges of each range are here: 99 gives 100 + 1 - 99 = 2, the first level above fair,
    // and 0 gives 101, the last one.
    const struct { int prio, level; } cases[] = {
        { -1, CPUPRI_INVALID }, { 140, CPUPRI_IDLE }, { 139, CPUPRI_NORMAL }, { 120, CPUPRI_NORMAL },
        { 100, CPUPRI_NORMAL }, { 99, 2 }, { 98, 3 }, { 50, 51 }, { 1, 100 }, { 0, 101 },
        { 141, CPUPRI_NR_PRIORITIES }, { -2, CPUPRI_NR_PRIORITIES },
    };
    for (const auto &c : cases)
        EXPECT_EQ(convert_prio(c.prio), c.level) << "prio " << c.prio;
}

TEST(cpupri, init_leaves_every_cpu_out_of_the_map)
{
    struct cpupri cp;
    // Filled with a nonzero pattern so that counts or mask bits left uncleared by cpupri_init show
    // up.
    memset(&cp, 0x5a, sizeof(cp));
    EXPECT_EQ(cpupri_init(&cp), 0);
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        EXPECT_EQ(cp.cpu_to_pri[cpu], CPUPRI_INVALID);
    expect_consistent(cp);
    struct cpumask all = all_cpus();
    // Priority 0 searches levels 0 to 100, the widest range there is, and still finds nothing.
    EXPECT_EQ(cpupri_search::by_prio(&cp, 0, &all, nullptr), 0);
    cpupri_cleanup(&cp);
}

// CPU 0 and 4 idle, 1 fair, 2 at priority 50, 3 at priority 70, 5 not in the map.
class cpupri_find_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come first: cpupri_set takes the CPU's old level from cpu_to_pri and uses it as an
        // index.
        cpupri_init(&cp);
        cpupri_set(&cp, 0, 140);
        cpupri_set(&cp, 1, 120);
        cpupri_set(&cp, 2, 50);
        cpupri_set(&cp, 3, 70);
        cpupri_set(&cp, 4, 140);
    }
    struct cpupri cp;
};

TEST_F(cpupri_find_test, offers_the_lowest_level_below_the_task_within_its_affinity)
{
    // In levels, CPUs 0 and 4 are at 0, CPU 1 at 1, CPU 3 at 31 and CPU 2 at 51. Priority 60 is
    // level 41, so it reaches CPU 3 but not CPU 2.
    const struct {
        int prio;
        struct cpumask allowed;
        int found;
        struct cpumask lowest;
    } cases[] = {
        { 10, all_cpus(), 1, mask_of({ 0, 4 }) },
        { 10, mask_of({ 1, 2, 3 }), 1, mask_of({ 1 }) },   // no idle CPU allowed: the fair one
        { 10, mask_of({ 2, 3 }), 1, mask_of({ 3 }) },
        { 10, mask_of({ 2 }), 1, mask_of({ 2 }) },
        { 60, mask_of({ 2 }), 0, {} },                     // 50 is more urgent than 60
        { 60, mask_of({ 2, 3 }), 1, mask_of({ 3 }) },      // 70 is less urgent
        { 50, mask_of({ 2 }), 0, {} },                     // the same level is not lower
        { 51, mask_of({ 3 }), 1, mask_of({ 3 }) },
        { 70, mask_of({ 3 }), 0, {} },
        { 0, mask_of({ 4, 5 }), 1, mask_of({ 4 }) },       // CPU 5 is not in the map
        { 0, mask_of({ 5 }), 0, {} },
        { 120, all_cpus(), 1, mask_of({ 0, 4 }) },         // a fair task finds idle CPUs
        { 120, mask_of({ 1, 2 }), 0, {} },
        { 140, all_cpus(), 0, {} },                        // the idle task finds nothing
        { -1, all_cpus(), 0, {} },                         // neither does a deadline task
    };
    for (const auto &c : cases) {
        // CPU 31 is in no expected mask, so a result that was added to the old contents instead of
        // replacing them would differ.
        struct cpumask lowest = mask_of({ 31 });
        EXPECT_EQ(cpupri_search::by_prio(&cp, c.prio, &c.allowed, nullptr), c.found)
            << "prio " << c.prio << " allowed " << std::hex << c.allowed.bits[0];
        EXPECT_EQ(cpupri_search::by_prio(&cp, c.prio, &c.allowed, &lowest), c.found)
            << "prio " << c.prio << " allowed " << std::hex << c.allowed.bits[0];
        // After a failed search the mask holds no result, so it is not compared.
        if (c.found) {
            EXPECT_TRUE(cpumask_equal(&lowest, &c.lowest))
                << "prio " << c.prio << " allowed " << std::hex << c.allowed.bits[0]
                << " lowest " << lowest.bits[0];
        }
    }
}

TEST_F(cpupri_find_test, set_to_the_same_level_changes_nothing_and_minus_one_removes)
{
    // The whole structure is compared, so a count raised and lowered again passes but any lasting
    // change fails.
    struct cpupri before = cp;
    cpupri_set(&cp, 2, 50);
    EXPECT_EQ(memcmp(&before, &cp, sizeof(cp)), 0);

    cpupri_set(&cp, 0, -1);
    cpupri_set(&cp, 4, -1);
    expect_consistent(cp);
    EXPECT_EQ(cp.cpu_to_pri[0], CPUPRI_INVALID);
    struct cpumask all = all_cpus(), lowest;
    ASSERT_EQ(cpupri_search::by_prio(&cp, 10, &all, &lowest), 1);
    EXPECT_EQ(lowest.bits[0], mask_of({ 1 }).bits[0]);

    // Moving a CPU to a more urgent level takes it off the old one.
    cpupri_set(&cp, 1, 5);
    expect_consistent(cp);
    // Priority 5 is level 96, above the task's level 91, so CPU 1 no longer qualifies and CPU 3 at
    // level 31 is the lowest left.
    ASSERT_EQ(cpupri_search::by_prio(&cp, 10, &all, &lowest), 1);
    EXPECT_EQ(lowest.bits[0], mask_of({ 3 }).bits[0]);
}

// Random moves between levels, checked against a plain array of levels: the
// counts and masks stay consistent and every search gives what a scan of the
// array gives.
TEST(cpupri, random_moves_agree_with_a_model)
{
    // The fixed seed makes a failing step number reproducible.
    std::mt19937 rng(9124);
    struct cpupri cp;
    cpupri_init(&cp);
    int model[NR_CPUS];
    for (int &l : model)
        l = CPUPRI_INVALID;
    const int prios[] = { -1, 140, 139, 120, 100, 99, 98, 60, 50, 1, 0 };
    auto any_prio = [&] {
        // Half the draws come from the list, which favours range edges and is the only source of
        // -1; the rest are uniform over 0 to 140.
        return rng() % 2 ? prios[rng() % (sizeof(prios) / sizeof(prios[0]))] : int(rng() % 141);
    };
    for (int step = 0; step < 3000; step++) {
        // Eight CPUs only, so that levels are often shared; the allowed masks below cover the same
        // eight.
        int cpu = rng() % 8, prio = any_prio();
        cpupri_set(&cp, cpu, prio);
        model[cpu] = convert_prio(prio);
        ASSERT_EQ(cp.cpu_to_pri[cpu], model[cpu]) << "step " << step;
        if (step % 50 == 0) {
            // Failures inside the helper do not end this test, hence the HasFailure check that
            // stops it and names the step.
            expect_consistent(cp);
            if (HasFailure())
                FAIL() << "step " << step;
        }

        int task_prio = any_prio();
        struct cpumask allowed { { (unsigned long)(rng() & 0xff) } }, lowest;
        // best starts above every real level, so an unchanged value means that no CPU qualifies.
        int task_level = convert_prio(task_prio), best = CPUPRI_NR_PRIORITIES;
        for (int c = 0; c < NR_CPUS; c++)
            if (model[c] != CPUPRI_INVALID && model[c] < task_level && cpumask_test_cpu(c, &allowed))
                best = std::min(best, model[c]);
        struct cpumask want {};
        for (int c = 0; c < NR_CPUS; c++)
            if (model[c] == best && cpumask_test_cpu(c, &allowed))
                cpumask_set_cpu(c, &want);
        int found = cpupri_search::by_prio(&cp, task_prio, &allowed, &lowest);
        ASSERT_EQ(found, best != CPUPRI_NR_PRIORITIES)
            << "step " << step << " task prio " << task_prio << " allowed " << std::hex << allowed.bits[0];
        if (found) {
            ASSERT_TRUE(cpumask_equal(&lowest, &want))
                << "step " << step << " task prio " << task_prio << " lowest " << std::hex
                << lowest.bits[0] << " want " << want.bits[0];
        }
    }
    // The last check in the loop is at step 2950; this one covers the 49 moves after it.
    expect_consistent(cp);
}

} // namespace
