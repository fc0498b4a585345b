#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>
#include <tovra/jump_label.h>

namespace {

u32 addr(const void *p) { return (u32)(unsigned long)p; }

TEST(jump_label_table, sorting_groups_each_keys_sites)
{
    struct static_key keys[5] = {};
    std::vector<struct jump_entry> table;
    // Three sites for some keys, one for others, in scrambled order.
    for (u32 i = 0; i < 40; i++)
        table.push_back({ 0x1000 + i * 16, 0x9000 + i, addr(&keys[(i * 7) % 5]) });
    std::mt19937 rng(1);
    std::shuffle(table.begin(), table.end(), rng);
    std::vector<struct jump_entry> before = table;

    jump_label_table::sort_entries(table.data(), table.data() + table.size());

    for (size_t i = 1; i < table.size(); i++)
        EXPECT_LE(table[i - 1].key, table[i].key) << "at " << i;
    // Same entries, none lost or changed: compare by site address.
    auto by_code = [](const jump_entry &a, const jump_entry &b) { return a.code < b.code; };
    std::stable_sort(before.begin(), before.end(), by_code);
    std::vector<struct jump_entry> after = table;
    std::stable_sort(after.begin(), after.end(), by_code);
    for (size_t i = 0; i < before.size(); i++) {
        EXPECT_EQ(before[i].code, after[i].code);
        EXPECT_EQ(before[i].target, after[i].target);
        EXPECT_EQ(before[i].key, after[i].key);
    }
}

TEST(jump_label_table, linking_points_each_key_at_its_first_site_and_keeps_the_default)
{
    struct static_key on = STATIC_KEY_INIT_TRUE;
    struct static_key off = STATIC_KEY_INIT_FALSE;
    struct static_key unused = STATIC_KEY_INIT_TRUE;
    std::vector<struct jump_entry> table = {
        { 0x10, 0x20, addr(&off) }, { 0x30, 0x40, addr(&on) }, { 0x50, 0x60, addr(&off) },
        { 0x70, 0x80, addr(&on) }, { 0x90, 0xa0, addr(&off) },
    };
    on.next = off.next = (struct static_key_mod *)0x4;
    struct jump_entry *start = table.data(), *stop = start + table.size();
    jump_label_table::sort_entries(start, stop);
    jump_label_table::link_keys(start, stop);

    for (struct static_key *k : { &on, &off }) {
        struct jump_entry *first = jump_label_table::key_entries(k);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->key, addr(k));
        // Nothing of this key before its first entry.
        EXPECT_TRUE(first == start || first[-1].key != addr(k));
        EXPECT_EQ(k->next, nullptr);
    }
    EXPECT_TRUE(jump_label_table::key_default_true(&on));
    EXPECT_FALSE(jump_label_table::key_default_true(&off));
    EXPECT_EQ(jump_label_table::key_entries(&unused), nullptr);
    EXPECT_TRUE(jump_label_table::key_default_true(&unused));
}

TEST(jump_label_table, direction_is_enabled_when_state_differs_from_default)
{
    struct dir_case {
        bool default_true;
        int count;
        enum jump_label_type expect;
    };
    const dir_case cases[] = {
        { false, 0, JUMP_LABEL_DISABLE }, { false, 1, JUMP_LABEL_ENABLE },
        { false, 3, JUMP_LABEL_ENABLE }, { false, -1, JUMP_LABEL_DISABLE },
        { true, 1, JUMP_LABEL_DISABLE }, { true, 0, JUMP_LABEL_ENABLE },
        { true, 2, JUMP_LABEL_DISABLE },
    };
    for (const auto &c : cases) {
        struct static_key k = STATIC_KEY_INIT_FALSE;
        if (c.default_true)
            k = STATIC_KEY_INIT_TRUE;
        atomic_set(&k.enabled, c.count);
        EXPECT_EQ(jump_label_table::type_of(&k), c.expect)
            << "default " << c.default_true << " count " << c.count;
    }
}

} // namespace
