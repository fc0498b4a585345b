// Sparse bit sets of the security server and their image encoding.
#include "ebitmap.h"
#include "policy_file.h"
#include <tovra/printk.h>
#include <tovra/slab.h>

#define MAPUNIT 64u

namespace {

ebitmap_node *node_alloc(u32 startbit)
{
    auto *n = (ebitmap_node *)kzalloc(sizeof(ebitmap_node), GFP_ATOMIC);
    if (n)
        n->startbit = startbit;
    return n;
}

bool node_empty(const ebitmap_node *n)
{
    for (u32 w : n->maps)
        if (w)
            return false;
    return true;
}

} // namespace

extern "C" int ebitmap_cmp(const struct ebitmap *e1, const struct ebitmap *e2)
{
    if (e1->highbit != e2->highbit)
        return 0;
    const ebitmap_node *n1 = e1->node, *n2 = e2->node;
    while (n1 && n2 && n1->startbit == n2->startbit &&
           !memcmp(n1->maps, n2->maps, sizeof(n1->maps))) {
        n1 = n1->next;
        n2 = n2->next;
    }
    return !n1 && !n2;
}

extern "C" int ebitmap_cpy(struct ebitmap *dst, const struct ebitmap *src)
{
    ebitmap_init(dst);
    ebitmap_node **tail = &dst->node;
    for (const ebitmap_node *n = src->node; n; n = n->next) {
        ebitmap_node *c = node_alloc(n->startbit);
        if (!c) {
            ebitmap_destroy(dst);
            return -ENOMEM;
        }
        memcpy(c->maps, n->maps, sizeof(c->maps));
        *tail = c;
        tail = &c->next;
    }
    dst->highbit = src->highbit;
    return 0;
}

extern "C" int ebitmap_contains(const struct ebitmap *e1, const struct ebitmap *e2, u32 last_e2bit)
{
    if (e1->highbit < e2->highbit)
        return 0;
    const ebitmap_node *n1 = e1->node, *n2 = e2->node;
    while (n1 && n2 && n1->startbit <= n2->startbit) {
        if (n1->startbit < n2->startbit) {
            n1 = n1->next;
            continue;
        }
        int i = EBITMAP_UNIT_NUMS - 1;
        while (i >= 0 && !n2->maps[i])
            i--;
        if (last_e2bit && i >= 0) {
            u32 hi = n2->startbit + (u32)i * EBITMAP_UNIT_SIZE + 31 - (u32)__builtin_clz(n2->maps[i]);
            if (hi > last_e2bit)
                return 0;
        }
        for (int w = 0; w <= i; w++)
            if ((n1->maps[w] & n2->maps[w]) != n2->maps[w])
                return 0;
        n1 = n1->next;
        n2 = n2->next;
    }
    return n2 ? 0 : 1;
}

extern "C" int ebitmap_get_bit(const struct ebitmap *e, unsigned long bit)
{
    if (bit > e->highbit)
        return 0;
    for (const ebitmap_node *n = e->node; n && n->startbit <= bit; n = n->next)
        if (bit < n->startbit + EBITMAP_SIZE) {
            u32 off = (u32)bit - n->startbit;
            return (n->maps[off / EBITMAP_UNIT_SIZE] >> (off % EBITMAP_UNIT_SIZE)) & 1;
        }
    return 0;
}

extern "C" int ebitmap_set_bit(struct ebitmap *e, unsigned long bit, int value)
{
    ebitmap_node *prev = nullptr;
    for (ebitmap_node *n = e->node; n && n->startbit <= bit; prev = n, n = n->next) {
        if (bit >= n->startbit + EBITMAP_SIZE)
            continue;
        u32 off = (u32)bit - n->startbit;
        u32 m = 1u << (off % EBITMAP_UNIT_SIZE);
        if (value) {
            n->maps[off / EBITMAP_UNIT_SIZE] |= m;
            return 0;
        }
        n->maps[off / EBITMAP_UNIT_SIZE] &= ~m;
        if (!node_empty(n))
            return 0;
        if (!n->next)
            e->highbit = prev ? prev->startbit + EBITMAP_SIZE : 0;
        if (prev)
            prev->next = n->next;
        else
            e->node = n->next;
        kfree(n);
        return 0;
    }
    if (!value)
        return 0;
    ebitmap_node *n = node_alloc((u32)(bit - bit % EBITMAP_SIZE));
    if (!n)
        return -ENOMEM;
    u32 off = (u32)bit - n->startbit;
    n->maps[off / EBITMAP_UNIT_SIZE] |= 1u << (off % EBITMAP_UNIT_SIZE);
    if (prev) {
        n->next = prev->next;
        prev->next = n;
    } else {
        n->next = e->node;
        e->node = n;
    }
    if (!n->next)
        e->highbit = n->startbit + EBITMAP_SIZE;
    return 0;
}

extern "C" void ebitmap_destroy(struct ebitmap *e)
{
    if (!e)
        return;
    for (ebitmap_node *n = e->node; n;) {
        ebitmap_node *next = n->next;
        kfree(n);
        n = next;
    }
    ebitmap_init(e);
}

extern "C" int ebitmap_read(struct ebitmap *e, struct policy_file *fp)
{
    ebitmap_init(e);
    u32 hdr[3];
    if (read_u32s(hdr, fp, 3))
        return -EINVAL;
    u32 mapunit = hdr[0], highbit = hdr[1], count = hdr[2];
    if (mapunit != MAPUNIT) {
        pr_err("SETovra: ebitmap: map size %u does not match my size %zd (high bit was %d)\n",
               mapunit, (ssize_t)MAPUNIT, (int)highbit);
        return -EINVAL;
    }
    // A high bit whose rounding would wrap names no bitmap a policy can hold.
    if (highbit > 0xffffffffu - EBITMAP_SIZE)
        return -EINVAL;
    if (highbit % EBITMAP_SIZE)
        highbit += EBITMAP_SIZE - highbit % EBITMAP_SIZE;
    if (!highbit || !count)
        return 0;
    e->highbit = highbit;
    ebitmap_node *n = nullptr;
    int rc = -EINVAL;
    for (u32 i = 0; i < count; i++) {
        u32 startbit;
        u64 map;
        if (read_u32s(&startbit, fp, 1) || next_entry(&map, fp, sizeof(map))) {
            pr_err("SETovra: ebitmap: truncated map\n");
            goto bad;
        }
        if (startbit % MAPUNIT) {
            pr_err("SETovra: ebitmap start bit (%d) is not a multiple of the map unit size (%u)\n",
                   (int)startbit, MAPUNIT);
            goto bad;
        }
        if (startbit > highbit - MAPUNIT) {
            pr_err("SETovra: ebitmap start bit (%d) is beyond the end of the bitmap (%u)\n",
                   (int)startbit, highbit - MAPUNIT);
            goto bad;
        }
        if (!n || startbit >= n->startbit + EBITMAP_SIZE) {
            ebitmap_node *t = node_alloc(startbit - startbit % EBITMAP_SIZE);
            if (!t) {
                pr_err("SETovra: ebitmap: out of memory\n");
                rc = -ENOMEM;
                goto bad;
            }
            if (n)
                n->next = t;
            else
                e->node = t;
            n = t;
        } else if (startbit <= n->startbit) {
            pr_err("SETovra: ebitmap: start bit %d comes after start bit %d\n",
                   (int)startbit, (int)n->startbit);
            goto bad;
        }
        for (u32 w = (startbit - n->startbit) / EBITMAP_UNIT_SIZE; map; w++, map >>= 32)
            n->maps[w] |= (u32)map;
    }
    // The last node bounds the bitmap, whatever the header claimed.
    e->highbit = n->startbit + EBITMAP_SIZE;
    return 0;
bad:
    ebitmap_destroy(e);
    return rc;
}

extern "C" int ebitmap_write(const struct ebitmap *e, struct policy_file *fp)
{
    u32 count = 0, last = 0;
    bool any = false;
    ebitmap_for_each(e, [&](u32 bit) {
        u32 win = bit - bit % MAPUNIT;
        if (!any || win != last)
            count++;
        any = true;
        last = win;
        return 0;
    });
    u32 hdr[3] = { MAPUNIT, any ? last + MAPUNIT : 0, count };
    if (int rc = put_entry(hdr, sizeof(u32), 3, fp))
        return rc;
    u64 map = 0;
    u32 start = 0;
    bool have = false;
    int rc = ebitmap_for_each(e, [&](u32 bit) {
        u32 win = bit - bit % MAPUNIT;
        if (have && win != start) {
            if (put_entry(&start, sizeof(u32), 1, fp) || put_entry(&map, sizeof(u64), 1, fp))
                return -EINVAL;
            map = 0;
        }
        start = win;
        have = true;
        map |= 1ull << (bit - win);
        return 0;
    });
    if (rc)
        return rc;
    if (have && (put_entry(&start, sizeof(u32), 1, fp) || put_entry(&map, sizeof(u64), 1, fp)))
        return -EINVAL;
    return 0;
}
