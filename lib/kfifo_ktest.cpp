// In the booted image: FIFOs, scatter-gather tables over real pages, sorting
// and the user-copy range rule as the FIFO sees it.
#include <tovra/ktest.h>
#include <tovra/kfifo.h>
#include <tovra/scatterlist.h>
#include <tovra/sort.h>
#include <tovra/list_sort.h>
#include <tovra/list.h>
#include <tovra/textsearch.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>

KTEST(kfifo, wraps_in_allocated_buffer)
{
    struct kfifo_ptr<u32> q;
    KASSERT(kfifo_alloc(&q, 5, GFP_KERNEL) == 0);
    KEXPECT_EQ(kfifo_size(&q), 8);
    u32 in[8] = { 1, 2, 3, 4, 5, 6, 7, 8 }, out[8] = {};
    KEXPECT_EQ(kfifo_in(&q, in, 6), 6);
    KEXPECT_EQ(kfifo_out(&q, out, 6), 6);
    // Both counters stand at 6 of 8 slots, so these elements fill slots 6 and 7 and then 0 to 5.
    KEXPECT_EQ(kfifo_in(&q, in, 8), 8);
    KEXPECT_EQ(kfifo_in(&q, in, 1), 0);
    KEXPECT_EQ(kfifo_out(&q, out, 8), 8);
    KEXPECT(memcmp(in, out, sizeof(in)) == 0);
    kfifo_free(&q);
}

// A kernel address is dressed up as a user pointer; the copy has to refuse it with -EFAULT and
// leave the FIFO empty.
KTEST(kfifo, kernel_address_is_not_user_memory)
{
    struct kfifo q;
    KASSERT(kfifo_alloc(&q, 64, GFP_KERNEL) == 0);
    static char kbuf[16] = "kernel";
    // Starts nonzero so that the 0 below shows the call wrote it.
    unsigned int copied = 1;
    KEXPECT_EQ(kfifo_from_user(&q, as_user_ptr(kbuf), sizeof(kbuf), &copied), -EFAULT);
    KEXPECT_EQ(copied, 0);
    KEXPECT(kfifo_is_empty(&q));
    kfifo_free(&q);
}

KTEST(kfifo, scatterlist_over_real_pages)
{
    struct sg_table t;
    // 400 entries do not fit in one SG_MAX_SINGLE_ALLOC chunk, so the table is chained: the last
    // slot of the first chunk holds the link, which the count of 400 leaves out.
    KASSERT(sg_alloc_table(&t, 400, GFP_KERNEL) == 0);
    KEXPECT_EQ(sg_nents(t.sgl), 400);
    KEXPECT(sg_is_chain(&t.sgl[SG_MAX_SINGLE_ALLOC - 1]));
    sg_free_table(&t);

    char *buf = (char *)kmalloc(3 * 4096, GFP_KERNEL);
    char *copy = (char *)kmalloc(3 * 4096, GFP_KERNEL);
    KASSERT(buf && copy);
    for (int i = 0; i < 3 * 4096; i++)
        buf[i] = (char)(i * 7);
    struct scatterlist sg;
    // The entry holds 8197 bytes, more than two pages. copy has room to spare, so the returned
    // count has to come from the entry's length.
    sg_init_one(&sg, buf + 100, 2 * 4096 + 5);
    KEXPECT_EQ(sg_copy_to_buffer(&sg, 1, copy, 3 * 4096), 2 * 4096 + 5);
    KEXPECT(memcmp(copy, buf + 100, 2 * 4096 + 5) == 0);
    kfree(copy);
    kfree(buf);
}

static int cmp_int(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }

// seq records the order of insertion, to show whether equal keys keep it.
struct knode {
    struct list_head node;
    int key, seq;
};
static int cmp_knode(void *, struct list_head *a, struct list_head *b)
{
    return list_entry(a, knode, node)->key - list_entry(b, knode, node)->key;
}

KTEST(kfifo, sorting_and_search_registry)
{
    int v[9] = { 5, -1, 9, 0, 5, 3, 2, 8, -7 };
    sort(v, 9, sizeof(int), cmp_int, nullptr);
    for (int i = 1; i < 9; i++)
        KEXPECT(v[i - 1] <= v[i], "at %d", i);

    struct knode n[6];
    LIST_HEAD(head);
    for (int i = 0; i < 6; i++) {
        // Gives the keys 0, 2, 1, 0, 2, 1, so a stable sort must yield seq 0, 3, 2, 5, 1, 4.
        n[i].key = (i * 5) % 3;
        n[i].seq = i;
        list_add_tail(&n[i].node, &head);
    }
    list_sort(nullptr, &head, cmp_knode);
    struct knode *prev = nullptr, *cur;
    list_for_each_entry(cur, &head, node) {
        if (prev)
            KEXPECT(prev->key < cur->key || (prev->key == cur->key && prev->seq < cur->seq));
        prev = cur;
    }
    // The lookup is expected to fail, and the error code comes back inside the pointer.
    KEXPECT_EQ(PTR_ERR(textsearch_prepare("none", "x", 1, GFP_KERNEL, 0)), -ENOENT);
}
