// The containers in the booted kernel: real allocator, real RCU.
#include <tovra/ktest.h>
#include <tovra/list.h>
#include <tovra/rbtree.h>
#include <tovra/radix-tree.h>
#include <tovra/errno.h>

namespace {
struct kt_item {
    int key;
    struct list_head link;
    struct rb_node rb;
};
} // namespace

KTEST(containers, list_keeps_order_and_poisons)
{
    LIST_HEAD(head);
    kt_item items[4];
    for (int i = 0; i < 4; i++) {
        items[i].key = i;
        list_add_tail(&items[i].link, &head);
    }
    list_del(&items[1].link);
    KEXPECT(items[1].link.next == LIST_POISON1);
    int expect[] = {0, 2, 3}, n = 0;
    kt_item *pos;
    list_for_each_entry(pos, &head, link) {
        KASSERT(n < 3);
        KEXPECT_EQ(pos->key, expect[n], "position %d", n);
        n++;
    }
    KEXPECT_EQ(n, 3);
}

KTEST(containers, rbtree_sorts_and_erases)
{
    struct rb_root root = RB_ROOT;
    kt_item items[32];
    for (int i = 0; i < 32; i++) {
        items[i].key = (i * 13) % 32;
        struct rb_node **link = &root.rb_node, *parent = nullptr;
        while (*link) {
            parent = *link;
            link = items[i].key < rb_entry(parent, kt_item, rb)->key ? &parent->rb_left
                                                                      : &parent->rb_right;
        }
        rb_link_node(&items[i].rb, parent, link);
        rb_insert_color(&items[i].rb, &root);
    }
    for (int i = 0; i < 32; i += 2)
        rb_erase(&items[i].rb, &root);
    int prev = -1, count = 0;
    for (struct rb_node *n = rb_first(&root); n; n = rb_next(n), count++) {
        int key = rb_entry(n, kt_item, rb)->key;
        KEXPECT(key > prev, "key %d after %d", key, prev);
        prev = key;
    }
    KEXPECT_EQ(count, 16);
}

KTEST(containers, radix_tree_stores_tags_and_empties)
{
    RADIX_TREE(root, GFP_KERNEL);
    static int objs[8];
    const unsigned long idx[] = {0, 1, 63, 64, 4096, 262144, 0x7fffffffUL, 0xffffffffUL};
    for (int i = 0; i < 8; i++)
        KASSERT(radix_tree_insert(&root, idx[i], &objs[i]) == 0, "index %lu", idx[i]);
    KEXPECT_EQ(radix_tree_insert(&root, 64, &objs[0]), -EEXIST);
    for (int i = 0; i < 8; i++)
        KEXPECT(radix_tree_lookup(&root, idx[i]) == &objs[i], "index %lu", idx[i]);
    radix_tree_tag_set(&root, 4096, 2);
    void *found[8];
    KEXPECT_EQ(radix_tree_gang_lookup_tag(&root, found, 0, 8, 2), 1u);
    KEXPECT_EQ(radix_tree_gang_lookup(&root, found, 2, 8), 6u);
    for (int i = 0; i < 8; i++)
        KEXPECT(radix_tree_delete(&root, idx[i]) == &objs[i], "index %lu", idx[i]);
    KEXPECT(root.rnode == nullptr);
    KEXPECT_EQ(root.height, 0u);
    KEXPECT(!radix_tree_tagged(&root, 2));
}
