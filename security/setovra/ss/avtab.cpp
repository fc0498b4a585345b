// The type-enforcement rule table: hashing, ordered insertion, lookups and
// the rule records of the policy image in both encodings.
#include "avtab.h"
#include "policydb.h"
#include <tovra/printk.h>
#include <tovra/slab.h>

#define MAX_AVTAB_HASH_BITS 11
#define MAX_AVTAB_HASH_BUCKETS (1u << MAX_AVTAB_HASH_BITS)

static struct kmem_cache *avtab_node_cachep;

namespace {

u32 avtab_hash(const avtab_key *k, u16 mask)
{
    return ((u32)k->target_class + ((u32)k->target_type << 2) + ((u32)k->source_type << 9)) & mask;
}

// <0, 0, >0 comparing the (source, target, class) triples.
int triple_cmp(const avtab_key *a, const avtab_key *b)
{
    if (a->source_type != b->source_type)
        return a->source_type < b->source_type ? -1 : 1;
    if (a->target_type != b->target_type)
        return a->target_type < b->target_type ? -1 : 1;
    if (a->target_class != b->target_class)
        return a->target_class < b->target_class ? -1 : 1;
    return 0;
}

avtab_node *node_new(avtab *h, avtab_node **link, const avtab_key *key, const avtab_datum *datum)
{
    auto *n = (avtab_node *)kmem_cache_alloc(avtab_node_cachep, GFP_KERNEL);
    if (!n)
        return nullptr;
    n->key = *key;
    n->datum = *datum;
    n->next = *link;
    *link = n;
    h->nel++;
    return n;
}

} // namespace

extern "C" void avtab_cache_init(void)
{
    if (!avtab_node_cachep)
        avtab_node_cachep = kmem_cache_create("avtab_node", sizeof(struct avtab_node), 0, SLAB_PANIC, nullptr);
}

extern "C" void avtab_cache_destroy(void)
{
    kmem_cache_destroy(avtab_node_cachep);
    avtab_node_cachep = nullptr;
}

extern "C" int avtab_init(struct avtab *h)
{
    h->htable = nullptr;
    h->nel = 0;
    h->nslot = 0;
    h->mask = 0;
    return 0;
}

extern "C" int avtab_alloc(struct avtab *h, u32 nrules)
{
    u32 nslot = 0;
    if (nrules) {
        u32 shift = 32 - (u32)__builtin_clz(nrules);
        if (shift > 2)
            shift -= 2;
        nslot = shift > MAX_AVTAB_HASH_BITS ? MAX_AVTAB_HASH_BUCKETS : 1u << shift;
        h->htable = (avtab_node **)kcalloc(nslot, sizeof(*h->htable), GFP_KERNEL);
        if (!h->htable)
            return -ENOMEM;
    }
    h->nel = 0;
    h->nslot = nslot;
    h->mask = (u16)(nslot ? nslot - 1 : 0);
    pr_debug("SETovra: %d avtab hash slots, %d rules.\n", (int)nslot, (int)nrules);
    return 0;
}

extern "C" int avtab_insert(struct avtab *h, struct avtab_key *key, struct avtab_datum *datum)
{
    if (!h || !h->htable)
        return -EINVAL;
    u16 kind = key->specified & ~AVTAB_ENABLED;
    avtab_node **link = &h->htable[avtab_hash(key, h->mask)];
    for (; *link; link = &(*link)->next) {
        int c = triple_cmp(key, &(*link)->key);
        if (c == 0 && ((*link)->key.specified & kind))
            return -EEXIST;
        if (c < 0)
            break;
    }
    return node_new(h, link, key, datum) ? 0 : -ENOMEM;
}

extern "C" struct avtab_node *avtab_insert_nonunique(struct avtab *h, struct avtab_key *key, struct avtab_datum *datum)
{
    if (!h || !h->htable)
        return nullptr;
    u16 kind = key->specified & ~AVTAB_ENABLED;
    avtab_node **link = &h->htable[avtab_hash(key, h->mask)];
    for (; *link; link = &(*link)->next) {
        int c = triple_cmp(key, &(*link)->key);
        if (c < 0 || (c == 0 && ((*link)->key.specified & kind)))
            break;
    }
    return node_new(h, link, key, datum);
}

extern "C" struct avtab_node *avtab_search_node(struct avtab *h, struct avtab_key *key)
{
    if (!h || !h->htable)
        return nullptr;
    u16 kind = key->specified & ~AVTAB_ENABLED;
    for (avtab_node *n = h->htable[avtab_hash(key, h->mask)]; n; n = n->next) {
        int c = triple_cmp(key, &n->key);
        if (c == 0 && (n->key.specified & kind))
            return n;
        if (c < 0)
            break;
    }
    return nullptr;
}

extern "C" struct avtab_datum *avtab_search(struct avtab *h, struct avtab_key *key)
{
    avtab_node *n = avtab_search_node(h, key);
    return n ? &n->datum : nullptr;
}

extern "C" struct avtab_node *avtab_search_node_next(struct avtab_node *node, int specified)
{
    if (!node)
        return nullptr;
    u16 kind = (u16)specified & ~AVTAB_ENABLED;
    for (avtab_node *n = node->next; n; n = n->next) {
        int c = triple_cmp(&node->key, &n->key);
        if (c)
            break;
        if (n->key.specified & kind)
            return n;
    }
    return nullptr;
}

extern "C" void avtab_destroy(struct avtab *h)
{
    if (!h)
        return;
    if (h->htable) {
        for (u32 i = 0; i < h->nslot; i++)
            for (avtab_node *n = h->htable[i]; n;) {
                avtab_node *next = n->next;
                kmem_cache_free(avtab_node_cachep, n);
                n = next;
            }
        kfree(h->htable);
    }
    h->htable = nullptr;
    h->nel = 0;
    h->nslot = 0;
    h->mask = 0;
}

extern "C" void avtab_hash_eval(struct avtab *h, const char *tag)
{
    u32 used = 0, longest = 0;
    u64 sumsq = 0;
    for (u32 i = 0; i < h->nslot; i++) {
        u32 len = 0;
        for (avtab_node *n = h->htable[i]; n; n = n->next)
            len++;
        used += len != 0;
        if (len > longest)
            longest = len;
        sumsq += (u64)len * len;
    }
    pr_debug("SETovra: %s:  %d entries and %d/%d buckets used, longest chain length %d sum of chain length^2 %llu\n",
             tag, (int)h->nel, (int)used, (int)h->nslot, (int)longest, (unsigned long long)sumsq);
}

static const u16 spec_order[] = {
    AVTAB_ALLOWED, AVTAB_AUDITDENY, AVTAB_AUDITALLOW, AVTAB_TRANSITION, AVTAB_CHANGE, AVTAB_MEMBER,
};

extern "C" int avtab_read_item(struct avtab *a, struct policy_file *fp, struct policydb *pol,
                               avtab_insertf insertf, void *p)
{
    avtab_key key;
    avtab_datum datum;
    if (pol->policyvers < POLICYDB_VERSION_AVTAB) {
        u32 items, buf[7];
        if (read_u32s(&items, fp, 1)) {
            pr_err("SETovra: avtab: truncated entry\n");
            return -EINVAL;
        }
        if (items > 7) {
            pr_err("SETovra: avtab: entry overflow\n");
            return -EINVAL;
        }
        if (read_u32s(buf, fp, items)) {
            pr_err("SETovra: avtab: truncated entry\n");
            return -EINVAL;
        }
        u32 used = 0;
        static const char *const truncated[] = {
            "SETovra: avtab: truncated source type\n",
            "SETovra: avtab: truncated target type\n",
            "SETovra: avtab: truncated target class\n",
        };
        u32 v[3];
        for (int i = 0; i < 3; i++) {
            v[i] = used < items ? buf[used] : 0x10000;
            used++;
            if (v[i] > 0xffff) {
                pr_err("%s", truncated[i]);
                return -EINVAL;
            }
        }
        key.source_type = (u16)v[0];
        key.target_type = (u16)v[1];
        key.target_class = (u16)v[2];
        // This encoding carries no check of its own; the values index tables.
        if (!policydb_type_isvalid(pol, key.source_type) || !policydb_type_isvalid(pol, key.target_type) ||
            !policydb_class_isvalid(pol, key.target_class)) {
            pr_err("SETovra: avtab: invalid type or class\n");
            return -EINVAL;
        }
        if (used >= items) {
            pr_err("SETovra: avtab: null entry\n");
            return -EINVAL;
        }
        u32 val = buf[used++];
        u16 enabled = (val & 0x80000000u) ? AVTAB_ENABLED : 0;
        if (!(val & (AVTAB_AV | AVTAB_TYPE))) {
            pr_err("SETovra: avtab: null entry\n");
            return -EINVAL;
        }
        if ((val & AVTAB_AV) && (val & AVTAB_TYPE)) {
            pr_err("SETovra: avtab: entry has both access vectors and types\n");
            return -EINVAL;
        }
        for (u16 kind : spec_order) {
            if (!(val & kind))
                continue;
            if (used >= items) {
                pr_err("SETovra: avtab: entry only had %d items, expected %d\n", (int)items, (int)used + 1);
                return -EINVAL;
            }
            datum.data = buf[used++];
            if ((kind & AVTAB_TYPE) && !policydb_type_isvalid(pol, datum.data)) {
                pr_err("SETovra: avtab: invalid type\n");
                return -EINVAL;
            }
            key.specified = kind | enabled;
            if (int rc = insertf(a, &key, &datum, p))
                return rc;
        }
        if (used != items) {
            pr_err("SETovra: avtab: entry only had %d items, expected %d\n", (int)items, (int)used);
            return -EINVAL;
        }
        return 0;
    }

    u16 buf16[4];
    if (next_entry(buf16, fp, sizeof(buf16))) {
        pr_err("SETovra: avtab: truncated entry\n");
        return -EINVAL;
    }
    key.source_type = buf16[0];
    key.target_type = buf16[1];
    key.target_class = buf16[2];
    key.specified = buf16[3];
    if (!policydb_type_isvalid(pol, key.source_type) || !policydb_type_isvalid(pol, key.target_type) ||
        !policydb_class_isvalid(pol, key.target_class)) {
        pr_err("SETovra: avtab: invalid type or class\n");
        return -EINVAL;
    }
    u16 kinds = key.specified & (AVTAB_AV | AVTAB_TYPE);
    if (__builtin_popcount(kinds) != 1) {
        pr_err("SETovra:  avtab:  more than one specifier\n");
        return -EINVAL;
    }
    if (read_u32s(&datum.data, fp, 1)) {
        pr_err("SETovra: avtab: truncated entry\n");
        return -EINVAL;
    }
    if ((kinds & AVTAB_TYPE) && !policydb_type_isvalid(pol, datum.data)) {
        pr_err("SETovra: avtab: invalid type\n");
        return -EINVAL;
    }
    return insertf(a, &key, &datum, p);
}

static int avtab_insertf_plain(struct avtab *a, struct avtab_key *k, struct avtab_datum *d, void *)
{
    return avtab_insert(a, k, d);
}

extern "C" int avtab_read(struct avtab *a, struct policy_file *fp, struct policydb *pol)
{
    u32 nel;
    int rc;
    if (read_u32s(&nel, fp, 1)) {
        pr_err("SETovra: avtab: truncated table\n");
        rc = -EINVAL;
        goto bad;
    }
    if (!nel) {
        pr_err("SETovra: avtab: table is empty\n");
        rc = -EINVAL;
        goto bad;
    }
    // Each record takes at least 12 bytes: a count beyond the file is refused
    // before it sizes anything.
    if (nel > fp->len / 12) {
        pr_err("SETovra: avtab: truncated table\n");
        rc = -EINVAL;
        goto bad;
    }
    rc = avtab_alloc(a, nel);
    if (rc)
        goto bad;
    for (u32 i = 0; i < nel; i++) {
        rc = avtab_read_item(a, fp, pol, avtab_insertf_plain, nullptr);
        if (rc) {
            if (rc == -ENOMEM)
                pr_err("SETovra: avtab: out of memory\n");
            else if (rc == -EEXIST)
                pr_err("SETovra: avtab: duplicate entry\n");
            goto bad;
        }
    }
    return 0;
bad:
    avtab_destroy(a);
    return rc;
}

extern "C" int avtab_write_item(struct policydb *, struct avtab_node *cur, struct policy_file *fp)
{
    u16 buf16[4] = { cur->key.source_type, cur->key.target_type, cur->key.target_class, cur->key.specified };
    if (int rc = put_entry(buf16, sizeof(u16), 4, fp))
        return rc;
    return put_entry(&cur->datum.data, sizeof(u32), 1, fp);
}

extern "C" int avtab_write(struct policydb *p, struct avtab *a, struct policy_file *fp)
{
    if (int rc = put_entry(&a->nel, sizeof(u32), 1, fp))
        return rc;
    for (u32 i = 0; i < a->nslot; i++)
        for (avtab_node *n = a->htable[i]; n; n = n->next)
            if (int rc = avtab_write_item(p, n, fp))
                return rc;
    return 0;
}
