// Ordered-chain hash tables and the symbol tables of the policy database.
#include "hashtab.h"
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" struct hashtab *hashtab_create(u32 (*hash_value)(struct hashtab *h, const void *key),
                                          int (*keycmp)(struct hashtab *h, const void *k1, const void *k2),
                                          u32 size)
{
    auto *p = (hashtab *)kzalloc(sizeof(hashtab), GFP_KERNEL);
    if (!p)
        return nullptr;
    p->size = size;
    p->hash_value = hash_value;
    p->keycmp = keycmp;
    p->htable = (hashtab_node **)kcalloc(size, sizeof(*p->htable), GFP_KERNEL);
    if (!p->htable) {
        kfree(p);
        return nullptr;
    }
    return p;
}

extern "C" int hashtab_insert(struct hashtab *h, void *key, void *datum)
{
    if (!h || h->nel == 0xffffffffu)
        return -EINVAL;
    hashtab_node **link = &h->htable[h->hash_value(h, key)];
    while (*link) {
        int c = h->keycmp(h, key, (*link)->key);
        if (c == 0)
            return -EEXIST;
        if (c < 0)
            break;
        link = &(*link)->next;
    }
    auto *n = (hashtab_node *)kzalloc(sizeof(hashtab_node), GFP_KERNEL);
    if (!n)
        return -ENOMEM;
    n->key = key;
    n->datum = datum;
    n->next = *link;
    *link = n;
    h->nel++;
    return 0;
}

extern "C" void *hashtab_search(struct hashtab *h, const void *key)
{
    if (!h)
        return nullptr;
    hashtab_node *n = h->htable[h->hash_value(h, key)];
    while (n && h->keycmp(h, key, n->key) > 0)
        n = n->next;
    if (!n || h->keycmp(h, key, n->key))
        return nullptr;
    return n->datum;
}

extern "C" void hashtab_destroy(struct hashtab *h)
{
    if (!h)
        return;
    for (u32 i = 0; i < h->size; i++)
        for (hashtab_node *n = h->htable[i]; n;) {
            hashtab_node *next = n->next;
            kfree(n);
            n = next;
        }
    kfree(h->htable);
    kfree(h);
}

extern "C" int hashtab_map(struct hashtab *h, int (*apply)(void *k, void *d, void *args), void *args)
{
    if (!h)
        return 0;
    for (u32 i = 0; i < h->size; i++)
        for (hashtab_node *n = h->htable[i]; n; n = n->next)
            if (int rc = apply(n->key, n->datum, args))
                return rc;
    return 0;
}

extern "C" void hashtab_stat(struct hashtab *h, struct hashtab_info *info)
{
    info->slots_used = 0;
    info->max_chain_len = 0;
    for (u32 i = 0; i < h->size; i++) {
        u32 len = 0;
        for (hashtab_node *n = h->htable[i]; n; n = n->next)
            len++;
        if (len)
            info->slots_used++;
        if (len > info->max_chain_len)
            info->max_chain_len = len;
    }
}

namespace {

u32 symhash(struct hashtab *h, const void *key)
{
    u32 v = 0;
    for (const signed char *p = (const signed char *)key; *p; p++)
        v = ((v << 4) | (v >> 28)) ^ (u32)(s32)*p;
    return v & (h->size - 1);
}

int symcmp(struct hashtab *, const void *k1, const void *k2)
{
    return strcmp((const char *)k1, (const char *)k2);
}

} // namespace

extern "C" int symtab_init(struct symtab *s, unsigned int size)
{
    s->table = hashtab_create(symhash, symcmp, size);
    s->nprim = 0;
    return s->table ? 0 : -ENOMEM;
}
