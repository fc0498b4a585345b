// Security contexts and the SID table: SIDs to contexts by hash, contexts
// to SIDs by scan behind a small most-recently-used cache.
#include "sidtab.h"
#include <tovra/atomic.h>
#include <tovra/errno.h>
#include "../include/setovra_server.h"
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

void context_destroy(struct context *c)
{
    kfree(c->str);
    ebitmap_destroy(&c->range.level[0].cat);
    ebitmap_destroy(&c->range.level[1].cat);
    context_init(c);
}

int mls_range_cpy(struct mls_range *dst, const struct mls_range *src)
{
    if (mls_level_cpy(&dst->level[0], &src->level[0]))
        return -ENOMEM;
    if (mls_level_cpy(&dst->level[1], &src->level[1])) {
        mls_level_destroy(&dst->level[0]);
        return -ENOMEM;
    }
    return 0;
}

int context_cpy(struct context *dst, const struct context *src)
{
    context_init(dst);
    dst->user = src->user;
    dst->role = src->role;
    dst->type = src->type;
    if (src->str) {
        // An unmapped text's length may count its NUL: len bytes are copied
        // and a terminator added, never more read.
        dst->str = (char *)kmalloc(src->len + 1, GFP_ATOMIC);
        if (!dst->str)
            return -ENOMEM;
        memcpy(dst->str, src->str, src->len);
        dst->str[src->len] = 0;
        dst->len = src->len;
    }
    if (mls_range_cpy(&dst->range, &src->range)) {
        kfree(dst->str);
        context_init(dst);
        return -ENOMEM;
    }
    return 0;
}

int context_cmp(const struct context *a, const struct context *b)
{
    if (a->len || b->len)
        return a->len == b->len && a->str && b->str && !memcmp(a->str, b->str, a->len);
    return a->user == b->user && a->role == b->role && a->type == b->type &&
           mls_level_eq(&a->range.level[0], &b->range.level[0]) &&
           mls_level_eq(&a->range.level[1], &b->range.level[1]);
}

extern "C" int sidtab_init(struct sidtab *s)
{
    s->htable = (sidtab_node **)kcalloc(SIDTAB_SIZE, sizeof(*s->htable), GFP_ATOMIC);
    if (!s->htable)
        return -ENOMEM;
    s->nel = 0;
    s->next_sid = 1;
    s->shutdown = 0;
    for (auto &c : s->cache)
        c = nullptr;
    spin_lock_init(&s->lock);
    return 0;
}

extern "C" int sidtab_insert(struct sidtab *s, u32 sid, struct context *context)
{
    if (!s || !s->htable)
        return -ENOMEM;
    sidtab_node **link = &s->htable[SIDTAB_HASH(sid)];
    while (*link && (*link)->sid < sid)
        link = &(*link)->next;
    if (*link && (*link)->sid == sid)
        return -EEXIST;
    auto *n = (sidtab_node *)kzalloc(sizeof(sidtab_node), GFP_ATOMIC);
    if (!n)
        return -ENOMEM;
    if (context_cpy(&n->context, context)) {
        kfree(n);
        return -ENOMEM;
    }
    n->sid = sid;
    n->next = *link;
    // Lock-free readers walk the chains: the node is whole before it is seen.
    smp_wmb();
    *link = n;
    s->nel++;
    if (sid >= s->next_sid)
        s->next_sid = sid + 1;
    return 0;
}

namespace {

struct context *search(struct sidtab *s, u32 sid, bool force)
{
    if (!s || !s->htable)
        return nullptr;
    sidtab_node *n = s->htable[SIDTAB_HASH(sid)];
    while (n && n->sid < sid)
        n = n->next;
    if (force && n && n->sid == sid && n->context.len)
        return &n->context;
    if (!n || n->sid != sid || n->context.len) {
        sid = SETOVRA_SID_UNLABELED;
        n = s->htable[SIDTAB_HASH(sid)];
        while (n && n->sid < sid)
            n = n->next;
        if (!n || n->sid != sid)
            return nullptr;
    }
    return &n->context;
}

void cache_add(struct sidtab *s, sidtab_node *n)
{
    int i = 0;
    while (i < SIDTAB_CACHE_LEN - 1 && s->cache[i] && s->cache[i] != n)
        i++;
    for (; i > 0; i--)
        s->cache[i] = s->cache[i - 1];
    s->cache[0] = n;
}

u32 search_cache(struct sidtab *s, struct context *c)
{
    for (int i = 0; i < SIDTAB_CACHE_LEN; i++) {
        sidtab_node *n = READ_ONCE(s->cache[i]);
        if (!n)
            return 0;
        if (n->sid && context_cmp(&n->context, c)) {
            cache_add(s, n);
            return n->sid;
        }
    }
    return 0;
}

u32 search_context(struct sidtab *s, struct context *c)
{
    for (u32 i = 0; i < SIDTAB_SIZE; i++)
        for (sidtab_node *n = READ_ONCE(s->htable[i]); n; n = READ_ONCE(n->next))
            if (n->sid && context_cmp(&n->context, c)) {
                cache_add(s, n);
                return n->sid;
            }
    return 0;
}

} // namespace

extern "C" struct context *sidtab_search(struct sidtab *s, u32 sid) { return search(s, sid, false); }
extern "C" struct context *sidtab_search_force(struct sidtab *s, u32 sid) { return search(s, sid, true); }

extern "C" int sidtab_map(struct sidtab *s, int (*apply)(u32 sid, struct context *context, void *args), void *args)
{
    if (!s || !s->htable)
        return 0;
    for (u32 i = 0; i < SIDTAB_SIZE; i++)
        for (sidtab_node *n = s->htable[i]; n; n = n->next)
            if (int rc = apply(n->sid, &n->context, args))
                return rc;
    return 0;
}

namespace {

int context_to_sid(struct sidtab *s, struct context *context, u32 *sid)
{
    *sid = search_cache(s, context);
    if (!*sid)
        *sid = search_context(s, context);
    if (*sid)
        return 0;
    spin_guard g(&s->lock);
    *sid = search_context(s, context);
    if (*sid)
        return 0;
    if (s->next_sid == 0xffffffffu || s->shutdown)
        return -ENOMEM;
    // Numbers of initial SIDs the policy left out are not handed out: a
    // reload would not carry such a SID over.
    if (s->next_sid <= SETOVRA_NUM_INITIAL_SIDS)
        s->next_sid = SETOVRA_NUM_INITIAL_SIDS + 1;
    *sid = s->next_sid++;
    if (context->len)
        pr_info("SETovra:  Context %s is not valid (left unmapped).\n", context->str);
    if (int rc = sidtab_insert(s, *sid, context)) {
        s->next_sid--;
        *sid = 0;
        return rc;
    }
    return 0;
}

} // namespace

void (*sidtab_context_to_sid_hook)(struct sidtab *s);

// The answer is stored once, at the end: callers pass the SID slot of a
// shared policy entry, which other readers may read meanwhile.
extern "C" int sidtab_context_to_sid(struct sidtab *s, struct context *context, u32 *out_sid)
{
    if (auto hook = READ_ONCE(sidtab_context_to_sid_hook))
        hook(s);
    u32 sid;
    int rc = context_to_sid(s, context, &sid);
    WRITE_ONCE(*out_sid, sid);
    return rc;
}

extern "C" void sidtab_shutdown(struct sidtab *s)
{
    spin_guard g(&s->lock);
    s->shutdown = 1;
}

void sidtab_reopen(struct sidtab *s)
{
    spin_guard g(&s->lock);
    s->shutdown = 0;
}

extern "C" void sidtab_set(struct sidtab *dst, struct sidtab *src)
{
    spin_guard g(&src->lock);
    dst->htable = src->htable;
    dst->nel = src->nel;
    dst->next_sid = src->next_sid;
    dst->shutdown = 0;
    for (auto &c : dst->cache)
        c = nullptr;
}

extern "C" void sidtab_destroy(struct sidtab *s)
{
    if (!s || !s->htable)
        return;
    for (u32 i = 0; i < SIDTAB_SIZE; i++)
        for (sidtab_node *n = s->htable[i]; n;) {
            sidtab_node *next = n->next;
            context_destroy(&n->context);
            kfree(n);
            n = next;
        }
    kfree(s->htable);
    s->htable = nullptr;
    s->nel = 0;
    s->next_sid = 1;
}

extern "C" void sidtab_hash_eval(struct sidtab *s, const char *tag)
{
    u32 used = 0, longest = 0;
    for (u32 i = 0; i < SIDTAB_SIZE; i++) {
        u32 len = 0;
        for (sidtab_node *n = s->htable[i]; n; n = n->next)
            len++;
        used += len != 0;
        if (len > longest)
            longest = len;
    }
    pr_debug("%s:  %d entries and %d/%d buckets used, longest chain length %d\n",
             tag, (int)s->nel, (int)used, SIDTAB_SIZE, (int)longest);
}
