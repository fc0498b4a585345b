#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>
#include <tovra/llist.h>

namespace {

struct job {
    int id;
    struct llist_node ln;
};

std::vector<int> ids(struct llist_node *first)
{
    std::vector<int> out;
    job *j;
    llist_for_each_entry(j, first, ln)
        out.push_back(j->id);
    return out;
}

} // namespace

TEST(llist, push_pop_take_and_reverse)
{
    LLIST_HEAD(head);
    job j[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    EXPECT_EQ(llist_del_first(&head), nullptr);
    EXPECT_TRUE(llist_add(&j[0].ln, &head));    // was empty
    EXPECT_FALSE(llist_add(&j[1].ln, &head));
    // A pre-linked chain 2 -> 3 goes on top as a whole.
    j[2].ln.next = &j[3].ln;
    EXPECT_FALSE(llist_add_batch(&j[2].ln, &j[3].ln, &head));
    EXPECT_EQ(ids(head.first), (std::vector<int>{2, 3, 1, 0}));

    EXPECT_EQ(llist_del_first(&head), &j[2].ln);
    struct llist_node *all = llist_del_all(&head);
    EXPECT_TRUE(llist_empty(&head));
    EXPECT_EQ(ids(all), (std::vector<int>{3, 1, 0}));
    EXPECT_EQ(ids(llist_reverse_order(all)), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
}

// Producers on several threads against one consumer that pops singly and
// takes whole lists: every node arrives exactly once.
TEST(llist, concurrent_producers_lose_nothing)
{
    constexpr int THREADS = 4, PER = 5000;
    std::vector<job> jobs(THREADS * PER);
    for (size_t i = 0; i < jobs.size(); i++)
        jobs[i].id = (int)i;
    LLIST_HEAD(head);
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; t++)
        producers.emplace_back([&, t] {
            for (int i = 0; i < PER; i++)
                llist_add(&jobs[t * PER + i].ln, &head);
            done++;
        });
    std::vector<int> got;
    for (bool last = false; !last;) {
        last = done.load() == THREADS;
        if (got.size() % 3 == 0) {
            job *j, *n;
            llist_for_each_entry_safe(j, n, llist_del_all(&head), ln)
                got.push_back(j->id);
        } else if (struct llist_node *n = llist_del_first(&head)) {
            got.push_back(llist_entry(n, job, ln)->id);
            last = false;
        }
    }
    for (auto &p : producers)
        p.join();
    job *j;
    llist_for_each_entry(j, llist_del_all(&head), ln)
        got.push_back(j->id);
    ASSERT_EQ(got.size(), jobs.size());
    std::vector<bool> seen(jobs.size());
    for (int id : got) {
        ASSERT_FALSE(seen[id]) << "node " << id << " arrived twice";
        seen[id] = true;
    }
}
