// Stable bottom-up merge sort of a list. Runs of 2^k elements wait in slot
// k; each new element merges upwards through the occupied slots, always with
// the older run first so that equal keys keep their order.
#include <tovra/list_sort.h>
#include <tovra/list.h>
#include <tovra/printk.h>
#include <tovra/export.h>

namespace {

constexpr int MAX_LIST_LENGTH_BITS = 20;

using cmp_fn = int (*)(void *, struct list_head *, struct list_head *);

// Merges two NULL-terminated chains (singly linked through next).
struct list_head *merge(void *priv, cmp_fn cmp, struct list_head *a, struct list_head *b)
{
    struct list_head head, *tail = &head;
    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a = a->next;
        } else {
            tail->next = b;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;
    return head.next;
}

// The last merge also rebuilds the prev links and closes the circle at head.
void merge_and_restore_back_links(void *priv, cmp_fn cmp, struct list_head *head,
                                  struct list_head *a, struct list_head *b)
{
    struct list_head *tail = head;
    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            a = a->next;
        } else {
            tail->next = b;
            b->prev = tail;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;

    // The rest needs no comparing; calling cmp on each element with itself
    // lets the caller yield during a long tail.
    while (tail->next) {
        cmp(priv, tail->next, tail->next);
        tail->next->prev = tail;
        tail = tail->next;
    }
    tail->next = head;
    head->prev = tail;
}

} // namespace

extern "C" void list_sort(void *priv, struct list_head *head, cmp_fn cmp)
{
    struct list_head *part[MAX_LIST_LENGTH_BITS + 1] = {};
    int max_lev = 0;
    static bool warned;

    if (list_empty(head))
        return;

    head->prev->next = nullptr;
    struct list_head *list = head->next;

    while (list) {
        struct list_head *cur = list;
        list = list->next;
        cur->next = nullptr;

        int lev;
        for (lev = 0; part[lev]; lev++) {
            cur = merge(priv, cmp, part[lev], cur);
            part[lev] = nullptr;
        }
        if (lev > max_lev) {
            if (unlikely(lev >= MAX_LIST_LENGTH_BITS)) {
                if (!warned) {
                    warned = true;
                    printk(KERN_DEBUG "list passed to list_sort() too long for efficiency\n");
                }
                lev--;
            }
            max_lev = lev;
        }
        part[lev] = cur;
    }

    for (int lev = 0; lev < max_lev; lev++)
        if (part[lev])
            list = merge(priv, cmp, part[lev], list);

    merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}
EXPORT_SYMBOL(list_sort);
