#include <gtest/gtest.h>
#include <vector>
#include <tovra/list.h>
#include <tovra/rculist.h>

namespace {

struct item {
    int v;
    struct list_head link;
    struct hlist_node hnode;
};

std::vector<int> forward(struct list_head *head)
{
    std::vector<int> out;
    item *it;
    list_for_each_entry(it, head, link)
        out.push_back(it->v);
    // The backward links must describe the same list.
    std::vector<int> back;
    list_for_each_entry_reverse(it, head, link)
        back.insert(back.begin(), it->v);
    EXPECT_EQ(out, back);
    return out;
}

void fill(struct list_head *head, item *items, int n)
{
    INIT_LIST_HEAD(head);
    for (int i = 0; i < n; i++) {
        items[i].v = i;
        list_add_tail(&items[i].link, head);
    }
}

} // namespace

TEST(list, add_delete_move_rotate)
{
    LIST_HEAD(head);
    item a[5];
    EXPECT_TRUE(list_empty(&head) && list_empty_careful(&head));
    EXPECT_EQ(list_first_entry_or_null(&head, item, link), nullptr);
    fill(&head, a, 5);
    EXPECT_EQ(forward(&head), (std::vector<int>{0, 1, 2, 3, 4}));

    list_del(&a[2].link);
    EXPECT_EQ(a[2].link.next, LIST_POISON1);
    EXPECT_EQ(a[2].link.prev, LIST_POISON2);
    list_add(&a[2].link, &head);
    EXPECT_EQ(forward(&head), (std::vector<int>{2, 0, 1, 3, 4}));
    list_move_tail(&a[0].link, &head);
    list_move(&a[4].link, &head);
    EXPECT_EQ(forward(&head), (std::vector<int>{4, 2, 1, 3, 0}));
    list_rotate_left(&head);
    EXPECT_EQ(forward(&head), (std::vector<int>{2, 1, 3, 0, 4}));
    EXPECT_TRUE(list_is_last(&a[4].link, &head));
    EXPECT_EQ(list_last_entry(&head, item, link), &a[4]);
    EXPECT_EQ(list_next_entry(&a[2], link), &a[1]);
    EXPECT_EQ(list_prev_entry(&a[1], link), &a[2]);

    item r = {9, {}, {}};
    list_replace_init(&a[3].link, &r.link);
    EXPECT_TRUE(list_empty(&a[3].link));
    EXPECT_EQ(forward(&head), (std::vector<int>{2, 1, 9, 0, 4}));

    list_del_init(&a[1].link);
    EXPECT_TRUE(list_empty(&a[1].link));
    EXPECT_FALSE(list_is_singular(&head));
    LIST_HEAD(one);
    EXPECT_FALSE(list_is_singular(&one));
    list_add(&a[1].link, &one);
    EXPECT_TRUE(list_is_singular(&one));
}

TEST(list, safe_iteration_allows_removal)
{
    LIST_HEAD(head);
    item a[6];
    fill(&head, a, 6);
    item *pos, *n;
    list_for_each_entry_safe(pos, n, &head, link)
        if (pos->v % 2)
            list_del(&pos->link);
    EXPECT_EQ(forward(&head), (std::vector<int>{0, 2, 4}));
    list_for_each_entry_safe_reverse(pos, n, &head, link)
        list_del_init(&pos->link);
    EXPECT_TRUE(list_empty(&head));

    fill(&head, a, 6);
    struct list_head *p, *q;
    int seen = 0;
    list_for_each_prev_safe(p, q, &head) {
        list_del(p);
        seen++;
    }
    EXPECT_EQ(seen, 6);
    EXPECT_TRUE(list_empty(&head));
}

TEST(list, continue_and_from_resume_where_expected)
{
    LIST_HEAD(head);
    item a[5];
    fill(&head, a, 5);
    std::vector<int> got;
    item *pos = &a[1];
    list_for_each_entry_continue(pos, &head, link)
        got.push_back(pos->v);
    EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
    got.clear();
    pos = &a[3];
    list_for_each_entry_from(pos, &head, link)
        got.push_back(pos->v);
    EXPECT_EQ(got, (std::vector<int>{3, 4}));
    got.clear();
    pos = &a[2];
    list_for_each_entry_continue_reverse(pos, &head, link)
        got.push_back(pos->v);
    EXPECT_EQ(got, (std::vector<int>{1, 0}));
    // A null cursor prepared from the head starts at the first entry.
    got.clear();
    pos = nullptr;
    pos = list_prepare_entry(pos, &head, link);
    list_for_each_entry_continue(pos, &head, link)
        got.push_back(pos->v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(list, splice_and_cut)
{
    struct {
        int cut_after;            // -1: cut at the head itself
        std::vector<int> moved, left;
    } cases[] = {
        {-1, {}, {0, 1, 2, 3}},
        {0, {0}, {1, 2, 3}},
        {2, {0, 1, 2}, {3}},
        {3, {0, 1, 2, 3}, {}},
    };
    for (auto &c : cases) {
        LIST_HEAD(head);
        LIST_HEAD(cut);
        item a[4];
        fill(&head, a, 4);
        list_cut_position(&cut, &head, c.cut_after < 0 ? &head : &a[c.cut_after].link);
        EXPECT_EQ(forward(&cut), c.moved) << "cut after " << c.cut_after;
        EXPECT_EQ(forward(&head), c.left) << "cut after " << c.cut_after;
        // Putting the cut back in front restores the original order.
        list_splice_init(&cut, &head);
        EXPECT_TRUE(list_empty(&cut));
        EXPECT_EQ(forward(&head), (std::vector<int>{0, 1, 2, 3}));
    }

    LIST_HEAD(x);
    LIST_HEAD(y);
    item a[4], b[3];
    fill(&x, a, 4);
    fill(&y, b, 3);
    for (auto &i : b)
        i.v += 10;
    list_splice_tail_init(&y, &x);
    EXPECT_TRUE(list_empty(&y));
    EXPECT_EQ(forward(&x), (std::vector<int>{0, 1, 2, 3, 10, 11, 12}));
    list_splice_tail(&y, &x); // an empty source changes nothing
    EXPECT_EQ(forward(&x).size(), 7u);
}

TEST(hlist, add_delete_and_walk)
{
    HLIST_HEAD(h);
    item a[4];
    for (int i = 0; i < 4; i++) {
        a[i].v = i;
        INIT_HLIST_NODE(&a[i].hnode);
        EXPECT_TRUE(hlist_unhashed(&a[i].hnode));
    }
    EXPECT_TRUE(hlist_empty(&h));
    hlist_add_head(&a[0].hnode, &h);
    hlist_add_before(&a[1].hnode, &a[0].hnode);   // 1 0
    hlist_add_behind(&a[2].hnode, &a[0].hnode);   // 1 0 2
    hlist_add_head(&a[3].hnode, &h);              // 3 1 0 2
    auto walk = [](struct hlist_head *head) {
        std::vector<int> out;
        item *it;
        hlist_for_each_entry(it, head, hnode) {
            // pprev must point at the link that points to this node.
            EXPECT_EQ(*it->hnode.pprev, &it->hnode);
            out.push_back(it->v);
        }
        return out;
    };
    EXPECT_EQ(walk(&h), (std::vector<int>{3, 1, 0, 2}));

    hlist_del(&a[1].hnode);
    EXPECT_EQ(a[1].hnode.next, HLIST_POISON1);
    hlist_del_init(&a[2].hnode);
    hlist_del_init(&a[2].hnode); // a second time is harmless
    EXPECT_TRUE(hlist_unhashed(&a[2].hnode));
    EXPECT_EQ(walk(&h), (std::vector<int>{3, 0}));

    HLIST_HEAD(h2);
    hlist_move_list(&h, &h2);
    EXPECT_TRUE(hlist_empty(&h));
    EXPECT_EQ(walk(&h2), (std::vector<int>{3, 0}));

    item *pos;
    struct hlist_node *n;
    hlist_for_each_entry_safe(pos, n, &h2, hnode)
        hlist_del(&pos->hnode);
    EXPECT_TRUE(hlist_empty(&h2));

    INIT_HLIST_NODE(&a[1].hnode);
    hlist_add_fake(&a[1].hnode);
    EXPECT_FALSE(hlist_unhashed(&a[1].hnode));
    hlist_del_init(&a[1].hnode);
    EXPECT_TRUE(hlist_unhashed(&a[1].hnode));
}

TEST(rculist, reader_on_removed_entry_can_go_on)
{
    LIST_HEAD(head);
    item a[4];
    INIT_LIST_HEAD(&head);
    for (int i = 0; i < 4; i++) {
        a[i].v = i;
        list_add_tail_rcu(&a[i].link, &head);
    }
    item *reader = &a[1];
    list_del_rcu(&a[1].link);
    std::vector<int> rest;
    list_for_each_entry_continue_rcu(reader, &head, link)
        rest.push_back(reader->v);
    EXPECT_EQ(rest, (std::vector<int>{2, 3}));

    item r = {7, {}, {}};
    list_replace_rcu(&a[2].link, &r.link);
    list_add_rcu(&a[1].link, &head);
    EXPECT_EQ(forward(&head), (std::vector<int>{1, 0, 7, 3}));

    LIST_HEAD(other);
    item b[2] = {{20, {}, {}}, {21, {}, {}}};
    list_add_tail_rcu(&b[0].link, &other);
    list_add_tail_rcu(&b[1].link, &other);
    static int syncs;
    syncs = 0;
    list_splice_init_rcu(&other, &head, [] { syncs++; });
    EXPECT_EQ(syncs, 1);
    EXPECT_TRUE(list_empty(&other));
    EXPECT_EQ(forward(&head), (std::vector<int>{20, 21, 1, 0, 7, 3}));
    EXPECT_EQ(list_first_or_null_rcu(&other, item, link), nullptr);

    HLIST_HEAD(h);
    for (int i = 0; i < 3; i++)
        hlist_add_head_rcu(&a[i].hnode, &h);      // 2 1 0
    hlist_add_behind_rcu(&a[3].hnode, &a[2].hnode); // 2 3 1 0
    hlist_del_rcu(&a[1].hnode);
    hlist_replace_rcu(&a[0].hnode, &r.hnode);
    std::vector<int> got;
    item *pos;
    hlist_for_each_entry_rcu(pos, &h, hnode) {
        EXPECT_EQ(*pos->hnode.pprev, &pos->hnode);
        got.push_back(pos->v);
    }
    EXPECT_EQ(got, (std::vector<int>{2, 3, 7}));
}
