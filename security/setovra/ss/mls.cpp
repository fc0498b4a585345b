// Multi-level security in the server: level and range records of the
// image, their validity, their text form, and the ranges of new labels.
#include "mls.h"
#include <tovra/printk.h>
#include <tovra/slab.h>

// Takes the sensitivity word, then the category bitmap. The level is initialised before the first
// read can fail, so that a caller's clean-up does not meet leftover contents.
extern "C" int mls_read_level(struct mls_level *lp, struct policy_file *fp)
{
    mls_level_init(lp);
    if (read_u32s(&lp->sens, fp, 1)) {
        pr_err("SETovra: mls: truncated level\n");
        return -EINVAL;
    }
    if (ebitmap_read(&lp->cat, fp)) {
        pr_err("SETovra: mls:  error reading level categories\n");
        return -EINVAL;
    }
    return 0;
}

// The record is a count of 1 or 2, that many sensitivities, then one category bitmap for each. A
// count of 1 stands for a range whose two levels are equal.
extern "C" int mls_read_range(struct mls_range *r, struct policy_file *fp)
{
    u32 items, buf[2];
    if (read_u32s(&items, fp, 1))
        return -EINVAL;
    // Has to come before the next read: buf holds two words, and a count of 3 would write past it.
    if (items < 1 || items > 2) {
        pr_err("SETovra: mls:  range overflow\n");
        return -EINVAL;
    }
    if (read_u32s(buf, fp, items)) {
        pr_err("SETovra: mls:  truncated range\n");
        return -EINVAL;
    }
    r->level[0].sens = buf[0];
    // With one item, buf[1] was not filled. A lone sensitivity of 5 becomes both low and high.
    r->level[1].sens = items > 1 ? buf[1] : buf[0];
    if (ebitmap_read(&r->level[0].cat, fp)) {
        pr_err("SETovra: mls:  error reading low categories\n");
        return -EINVAL;
    }
    // A single bitmap is copied into the high level, not shared, because each level's bitmap is
    // destroyed on its own.
    if (items > 1) {
        if (ebitmap_read(&r->level[1].cat, fp)) {
            pr_err("SETovra: mls:  error reading high categories\n");
            ebitmap_destroy(&r->level[0].cat);
            return -EINVAL;
        }
    } else if (ebitmap_cpy(&r->level[1].cat, &r->level[0].cat)) {
        pr_err("SETovra: mls:  out of memory\n");
        ebitmap_destroy(&r->level[0].cat);
        return -ENOMEM;
    }
    return 0;
}

extern "C" int mls_write_level(const struct mls_level *l, struct policy_file *fp)
{
    if (int rc = put_entry(&l->sens, sizeof(u32), 1, fp))
        return rc;
    return ebitmap_write(&l->cat, fp);
}

// Mirrors mls_read_range. Sensitivities 1 and 3 give the words 2, 1, 3 and two bitmaps; two equal
// levels of sensitivity 1 give the words 1, 1 and one bitmap.
extern "C" int mls_write_range(const struct mls_range *r, struct policy_file *fp)
{
    bool eq = mls_level_eq(&r->level[0], &r->level[1]);
    u32 buf[3] = { eq ? 1u : 2u, r->level[0].sens, r->level[1].sens };
    if (int rc = put_entry(buf, sizeof(u32), eq ? 2 : 3, fp))
        return rc;
    if (int rc = ebitmap_write(&r->level[0].cat, fp))
        return rc;
    return eq ? 0 : ebitmap_write(&r->level[1].cat, fp);
}

// Needs the name arrays that policydb_index fills, since the level's datum is found through its
// name. A level passes if its categories exist and lie within the set the policy gives that
// sensitivity.
extern "C" int mls_level_isvalid(struct policydb *p, struct mls_level *l)
{
    // Names are stored at value - 1, so 0 must be turned away before sym_name is called.
    if (!l->sens || l->sens > p->symtab[SYM_LEVELS].nprim)
        return 0;
    auto *levdatum = (level_datum *)hashtab_search(p->symtab[SYM_LEVELS].table,
                                                   sym_name(p, SYM_LEVELS, l->sens));
    if (!levdatum)
        return 0;
    // Category bit b names the category of value b + 1: it must exist.
    u32 ncats = p->symtab[SYM_CATS].nprim;
    if (ebitmap_for_each(&l->cat, [ncats](u32 bit) { return bit >= ncats ? 1 : 0; }))
        return 0;
    return ebitmap_contains(&levdatum->level->cat, &l->cat, 0);
}

// Both ends must be valid alone, and the high level must dominate the low one.
extern "C" int mls_range_isvalid(struct policydb *p, struct mls_range *r)
{
    return mls_level_isvalid(p, &r->level[0]) && mls_level_isvalid(p, &r->level[1]) &&
           mls_level_dom(&r->level[1], &r->level[0]);
}

// Without MLS there is nothing to check and every context passes. Otherwise the context's range
// must lie inside its user's range: its low dominates the user's low, and the user's high
// dominates its high.
extern "C" int mls_context_isvalid(struct policydb *p, struct context *c)
{
    if (!p->mls_enabled)
        return 1;
    if (!mls_range_isvalid(p, &c->range))
        return 0;
    // The object_r role is not held to the user's range, so the user is not looked up for it.
    if (c->role == OBJECT_R_VAL)
        return 1;
    if (!c->user || c->user > p->symtab[SYM_USERS].nprim)
        return 0;
    user_datum *usr = p->user_val_to_struct[c->user - 1];
    return mls_level_dom(&c->range.level[0], &usr->range.level[0]) &&
           mls_level_dom(&usr->range.level[1], &c->range.level[1]);
}

namespace {

// Appends text to the output when there is one; counts it either way.
struct text_out {
    char *p;
    int len;
    // With p null only len moves. The measuring and the writing pass share this code, so the
    // length matches the text. No NUL is appended.
    void put(const char *s)
    {
        size_t n = strlen(s);
        if (p) {
            memcpy(p, s, n);
            p += n;
        }
        len += (int)n;
    }
};

// Bits 0, 1, 2, 5 and 6, named c0 to c6, print as ":c0.c2,c5,c6" after the sensitivity: the run
// 0-2 is joined by ".", the pair 5-6 by ",".
void print_level(policydb *p, const mls_level *l, text_out &o)
{
    o.put(sym_name(p, SYM_LEVELS, l->sens));
    // Runs of consecutive categories: one name, two names with ",", or
    // first and last with ".".
    bool first = true;
    u32 start = 0, prev = 0;
    bool in_run = false;
    // start and prev are bit numbers while names go by value, hence the + 1 in each lookup.
    auto flush = [&]() {
        o.put(first ? ":" : ",");
        first = false;
        o.put(sym_name(p, SYM_CATS, start + 1));
        if (prev == start + 1) {
            o.put(",");
            o.put(sym_name(p, SYM_CATS, prev + 1));
        } else if (prev > start + 1) {
            o.put(".");
            o.put(sym_name(p, SYM_CATS, prev + 1));
        }
    };
    // Depends on bits arriving in ascending order: a bit that is not prev + 1 closes the current
    // run and opens a new one.
    ebitmap_for_each(&l->cat, [&](u32 bit) {
        if (in_run && bit == prev + 1) {
            prev = bit;
            return 0;
        }
        if (in_run)
            flush();
        start = prev = bit;
        in_run = true;
        return 0;
    });
    // No later bit closes the last run, so it is flushed here. An empty set prints nothing, not
    // even the ":".
    if (in_run)
        flush();
}

// Returns the length of the text with its leading ":" but without a NUL, or 0 when MLS is off. A
// null out only measures.
int print_mls(policydb *p, context *c, char *out)
{
    if (!p->mls_enabled)
        return 0;
    text_out o = { out, 0 };
    o.put(":");
    print_level(p, &c->range.level[0], o);
    // Equal levels are printed once; parse_range turns that short form back into two equal levels.
    if (!mls_level_eq(&c->range.level[0], &c->range.level[1])) {
        o.put("-");
        print_level(p, &c->range.level[1], o);
    }
    return o.len;
}

// The span of text up to the first of the stop characters (or the end);
// the stop is replaced by NUL and returned in *delim.
char *take(char **pos, const char *stops, char *delim)
{
    char *s = *pos, *q = s;
    while (*q && !strchr(stops, *q))
        q++;
    *delim = *q;
    // At the end of the text the position stays on the NUL, so another call yields an empty span
    // and does not read beyond it.
    if (*q)
        *q++ = 0;
    *pos = q;
    return s;
}

// A category by name. An alias keeps the value its image record gave it,
// which the load does not check: a value that is no category's names none
// (and as a span's end would set bits without bound).
cat_datum *cat_lookup(policydb *p, const char *name)
{
    auto *c = (cat_datum *)hashtab_search(p->symtab[SYM_CATS].table, name);
    return c && c->value >= 1 && c->value <= p->symtab[SYM_CATS].nprim ? c : nullptr;
}

// Parses one level in place and moves *pos past it. For "s0:c0.c3,c5-s1" the low call takes s0,
// c0.c3 and c5 and leaves '-' in *delim, which tells parse_range that a high level follows.
int parse_level(policydb *p, char **pos, mls_level *l, char *delim, bool low)
{
    // Only the low level ends at '-'. In the high level that character counts as part of a name.
    char *name = take(pos, low ? ":-" : ":", delim);
    auto *levdatum = (level_datum *)hashtab_search(p->symtab[SYM_LEVELS].table, name);
    if (!levdatum)
        return -EINVAL;
    l->sens = levdatum->level->sens;
    if (*delim != ':')
        return 0;
    for (;;) {
        char *item = take(pos, low ? ",-" : ",", delim);
        char *dot = strchr(item, '.');
        if (dot)
            *dot++ = 0;
        cat_datum *c1 = cat_lookup(p, item);
        if (!c1)
            return -EINVAL;
        if (dot) {
            cat_datum *c2 = cat_lookup(p, dot);
            // A span must ascend strictly: "c3.c3" and "c3.c0" are both refused.
            if (!c2 || c1->value >= c2->value)
                return -EINVAL;
            // Values are one above their bits: a span from value 1 to value 4 sets bits 0 to 3.
            for (u32 v = c1->value; v <= c2->value; v++)
                if (int rc = ebitmap_set_bit(&l->cat, v - 1, 1))
                    return rc;
        } else if (int rc = ebitmap_set_bit(&l->cat, c1->value - 1, 1)) {
            return rc;
        }
        if (*delim != ',')
            return 0;
    }
}

int parse_range(policydb *p, char **pos, context *context)
{
    char delim;
    if (int rc = parse_level(p, pos, &context->range.level[0], &delim, true))
        return rc;
    if (delim == '-') {
        char d2;
        return parse_level(p, pos, &context->range.level[1], &d2, false);
    }
    return mls_level_cpy(&context->range.level[1], &context->range.level[0]);
}

// Copies both levels or leaves none behind: if the high copy fails, the low one is released again.
int copy_level_range(context *dst, const mls_level *lo, const mls_level *hi)
{
    if (mls_level_cpy(&dst->range.level[0], lo))
        return -ENOMEM;
    if (mls_level_cpy(&dst->range.level[1], hi)) {
        mls_level_destroy(&dst->range.level[0]);
        return -ENOMEM;
    }
    return 0;
}

} // namespace

// Gives the number of bytes mls_sid_to_context will write for the same context, so the caller can
// size its buffer.
extern "C" int mls_compute_context_len(struct policydb *p, struct context *context)
{
    return print_mls(p, context, nullptr);
}

// Writes at *scontext and advances it past the text. The caller provides the room and any
// terminating NUL.
extern "C" void mls_sid_to_context(struct policydb *p, struct context *context, char **scontext)
{
    *scontext += print_mls(p, context, *scontext);
}

// oldc tells whether an MLS field is present: 0 means the text ended before it, and the range then
// comes from def_sid's context. The text is cut up in place, so it must be writable.
extern "C" int mls_context_to_sid(struct policydb *p, char oldc, char **scontext, struct context *context,
                                  struct sidtab *s, u32 def_sid)
{
    if (!p->mls_enabled) {
        // With MLS off the rest of the text is skipped, terminator included, if a default SID was
        // given; otherwise *scontext stays where it was.
        if (def_sid != SETOVRA_SID_NULL && oldc)
            *scontext += strlen(*scontext) + 1;
        return 0;
    }
    if (!oldc) {
        if (def_sid == SETOVRA_SID_NULL || !s)
            return -EINVAL;
        struct context *defcon = sidtab_search(s, def_sid);
        if (!defcon)
            return -EINVAL;
        return mls_range_cpy(&context->range, &defcon->range);
    }
    int rc = parse_range(p, scontext, context);
    if (rc) {
        // The parse may have set categories in either level before it failed, so both are
        // released.
        mls_level_destroy(&context->range.level[0]);
        mls_level_destroy(&context->range.level[1]);
    }
    return rc;
}

extern "C" int mls_from_string(struct policydb *p, const char *str, struct context *context, gfp_t gfp)
{
    if (!p->mls_enabled)
        return -EINVAL;
    // Parsing writes NULs into the text, so it works on a private copy.
    char *tmp = kstrdup(str, gfp);
    if (!tmp)
        return -ENOMEM;
    char *pos = tmp;
    // Any non-zero oldc would do: it says that a range is present, and with no default SID an
    // empty one is not filled in.
    int rc = mls_context_to_sid(p, ':', &pos, context, nullptr, SETOVRA_SID_NULL);
    kfree(tmp);
    return rc;
}

extern "C" int mls_range_set(struct context *context, struct mls_range *range)
{
    return mls_range_cpy(&context->range, range);
}

// Picks the range of a new label. A transition tries an explicit range rule first, then the
// class's default_range, and last the rule shared with AVTAB_CHANGE. An unknown request gives
// -EINVAL.
extern "C" int mls_compute_sid(struct policydb *p, struct context *scontext, struct context *tcontext,
                               u16 tclass, u32 specified, struct context *newcontext, bool sock)
{
    if (!p->mls_enabled)
        return 0;
    const mls_level *slo = &scontext->range.level[0], *shi = &scontext->range.level[1];
    const mls_level *tlo = &tcontext->range.level[0], *thi = &tcontext->range.level[1];
    switch (specified) {
    case AVTAB_TRANSITION: {
        range_trans rtr = { scontext->type, tcontext->type, tclass };
        if (auto *r = (mls_range *)hashtab_search(p->range_tr, &rtr))
            return mls_range_set(newcontext, r);
        // A class out of range has no datum, and the choice then falls to the common rule below.
        class_datum *cladatum = tclass && tclass <= p->symtab[SYM_CLASSES].nprim
                                    ? p->class_val_to_struct[tclass - 1] : nullptr;
        if (cladatum) {
            switch (cladatum->default_range) {
            case DEFAULT_SOURCE_LOW: return copy_level_range(newcontext, slo, slo);
            case DEFAULT_SOURCE_HIGH: return copy_level_range(newcontext, shi, shi);
            case DEFAULT_SOURCE_LOW_HIGH: return copy_level_range(newcontext, slo, shi);
            case DEFAULT_TARGET_LOW: return copy_level_range(newcontext, tlo, tlo);
            case DEFAULT_TARGET_HIGH: return copy_level_range(newcontext, thi, thi);
            case DEFAULT_TARGET_LOW_HIGH: return copy_level_range(newcontext, tlo, thi);
            }
        }
        [[fallthrough]];
    }
    case AVTAB_CHANGE:
        // Processes and sockets keep the source's whole range; other objects get its low level at
        // both ends.
        if (tclass == p->process_class || sock)
            return copy_level_range(newcontext, slo, shi);
        return copy_level_range(newcontext, slo, slo);
    case AVTAB_MEMBER:
        return copy_level_range(newcontext, slo, slo);
    }
    return -EINVAL;
}

