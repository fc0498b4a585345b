#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>

// The model, defined before our headers rename sort for the host build.
static std::vector<unsigned int> model_sorted(std::vector<unsigned int> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

#include "host_doubles.h"
#include <tovra/sort.h>
#include <tovra/bsearch.h>
#include <tovra/list_sort.h>
#include <tovra/list.h>
#include <tovra/string.h>

namespace {

int cmp_u32(const void *a, const void *b)
{
    u32 x = *(const u32 *)a, y = *(const u32 *)b;
    return x < y ? -1 : x > y;
}

// 12-byte records ordered by key only.
struct rec {
    u32 key;
    u32 payload[2];
};
int cmp_rec(const void *a, const void *b) { return cmp_u32(a, b); }

int swaps;
void counting_swap(void *a, void *b, int size)
{
    swaps++;
    generic_swap(a, b, size);
}

TEST(sort, matches_a_model)
{
    std::mt19937 rng(7);
    for (size_t n : { 0u, 1u, 2u, 3u, 10u, 100u, 1000u, 4097u }) {
        for (u32 range : { 5u, 0xffffffffu }) {
            std::vector<u32> v(n);
            for (auto &x : v)
                x = rng() % range;
            std::vector<u32> want = model_sorted(v);
            sort(v.data(), n, 4, cmp_u32, nullptr);
            EXPECT_EQ(v, want) << "n " << n << " range " << range;

            // Records keep their payload with their key.
            std::vector<rec> r(n);
            for (size_t i = 0; i < n; i++)
                r[i] = { want[(i * 7919) % (n ? n : 1)], { (u32)i, ~(u32)i } };
            sort(r.data(), n, sizeof(rec), cmp_rec, nullptr);
            for (size_t i = 0; i < n; i++) {
                ASSERT_EQ(r[i].key, want[i]);
                ASSERT_EQ(r[i].payload[1], ~r[i].payload[0]);
            }
        }
    }
}

TEST(sort, swap_functions)
{
    // Fewer than two elements: nothing moves.
    swaps = 0;
    u32 one = 5;
    sort(&one, 1, 4, cmp_u32, counting_swap);
    sort(nullptr, 0, 4, cmp_u32, counting_swap);
    EXPECT_EQ(swaps, 0);

    u32 w[2] = { 0x11223344, 0x55667788 };
    u32_swap(&w[0], &w[1], 4);
    EXPECT_EQ(w[0], 0x55667788u);
    char s[] = "abcXYZ";
    generic_swap(s, s + 3, 3);
    EXPECT_STREQ(s, "XYZabc");

    u32 v[5] = { 5, 4, 3, 2, 1 };
    sort(v, 5, 4, cmp_u32, counting_swap);
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[4], 5u);
}

// Every size and alignment exchanges exactly the two ranges, and ranges
// closer than a word still swap byte by byte, front to back.
TEST(sort, generic_swap_matches_bytewise_model)
{
    auto model = [](unsigned char *x, unsigned char *y, int size) {
        do {
            unsigned char t = *x;
            *x++ = *y;
            *y++ = t;
        } while (--size > 0);
    };
    for (int size : { 1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 24 }) {
        for (int misalign : { 0, 1, 2, 3 }) {
            for (int gap : { 1, 2, 3, 4, 5, 8, size, size + 3 }) {
                unsigned char got[64], want[64];
                for (int i = 0; i < 64; i++)
                    got[i] = want[i] = (unsigned char)(i * 37 + 1);
                generic_swap(got + misalign, got + misalign + gap, size);
                model(want + misalign, want + misalign + gap, size);
                ASSERT_EQ(memcmp(got, want, sizeof(got)), 0)
                    << "size " << size << " misalign " << misalign << " gap " << gap;
            }
        }
    }
}

TEST(bsearch, finds_or_returns_null)
{
    const u32 a[] = { 1, 3, 3, 3, 7, 9, 20 };
    struct { u32 key; size_t num; int want; } cases[] = {
        { 1, 0, -1 },      // empty array
        { 1, 1, 0 }, { 2, 1, -1 }, { 1, 7, 0 }, { 20, 7, 6 }, { 7, 7, 4 },
        { 0, 7, -1 }, { 21, 7, -1 }, { 8, 7, -1 },
    };
    for (auto &c : cases) {
        auto *p = (const u32 *)bsearch(&c.key, a, c.num, sizeof(u32), cmp_u32);
        if (c.want < 0)
            EXPECT_EQ(p, nullptr) << "key " << c.key << " num " << c.num;
        else
            EXPECT_EQ(p, &a[c.want]) << "key " << c.key << " num " << c.num;
    }
    u32 three = 3;
    auto *p = (const u32 *)bsearch(&three, a, 7, sizeof(u32), cmp_u32);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 3u);
}

struct item {
    struct list_head node;
    int key;
    int seq;
};

int cmp_items(void *priv, struct list_head *a, struct list_head *b)
{
    ++*(int *)priv;
    return list_entry(a, item, node)->key - list_entry(b, item, node)->key;
}

TEST(list_sort, stable_on_random_lists)
{
    std::mt19937 rng(99);
    for (int n : { 0, 1, 2, 3, 64, 1000, 5000 }) {
        std::vector<item> items(n);
        LIST_HEAD(head);
        for (int i = 0; i < n; i++) {
            items[i].key = rng() % 50;
            items[i].seq = i;
            list_add_tail(&items[i].node, &head);
        }
        int calls = 0;
        list_sort(&calls, &head, cmp_items);
        if (n == 0) {
            EXPECT_EQ(calls, 0);
        }

        int count = 0;
        struct list_head *prev = &head;
        item *last = nullptr;
        for (struct list_head *p = head.next; p != &head; p = p->next) {
            ASSERT_EQ(p->prev, prev);
            item *it = list_entry(p, item, node);
            if (last) {
                ASSERT_LE(last->key, it->key);
                if (last->key == it->key) {
                    ASSERT_LT(last->seq, it->seq) << "equal keys reordered, n " << n;
                }
            }
            last = it;
            prev = p;
            count++;
        }
        EXPECT_EQ(head.prev, prev);
        EXPECT_EQ(count, n);
    }
}

} // namespace
