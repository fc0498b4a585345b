// Moving a policy's tunnel end points and its associations to new addresses
// without new keys: the request check, the policy and state searches, the
// state clone, the template rewrite and the announcement.
#include <tovra/net/xfrm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include "xfrm_internal.h"

using namespace xfrm;

extern "C" {
static bool xfrm_migrate_selector_match(const struct xfrm_selector *sel_cmp,
                                        const struct xfrm_selector *sel_tgt)
{
    if (sel_cmp->proto == IPSEC_ULPROTO_ANY) {
        return sel_tgt->family == sel_cmp->family &&
               xfrm_addr_equal(&sel_tgt->daddr, &sel_cmp->daddr, sel_cmp->family) &&
               xfrm_addr_equal(&sel_tgt->saddr, &sel_cmp->saddr, sel_cmp->family) &&
               sel_tgt->prefixlen_d == sel_cmp->prefixlen_d &&
               sel_tgt->prefixlen_s == sel_cmp->prefixlen_s;
    }
    return memcmp(sel_tgt, sel_cmp, sizeof(*sel_tgt)) == 0;
}
}

static struct xfrm_policy *xfrm_migrate_policy_find(const struct xfrm_selector *sel, u8 dir,
                                                    u8 type, struct net *net)
{
    struct xfrm_policy *pol, *ret = nullptr;
    u32 priority = ~0U;

    read_lock_bh(&net->xfrm.xfrm_policy_lock);
    hlist_for_each_entry(pol, policy_hash_direct(net, &sel->daddr, &sel->saddr, sel->family, dir),
                         bydst) {
        if (xfrm_migrate_selector_match(sel, &pol->selector) && pol->type == type) {
            ret = pol;
            priority = ret->priority;
            break;
        }
    }
    hlist_for_each_entry(pol, &net->xfrm.policy_inexact[dir], bydst) {
        if (xfrm_migrate_selector_match(sel, &pol->selector) && pol->type == type &&
            pol->priority < priority) {
            ret = pol;
            break;
        }
    }
    if (ret)
        xfrm_pol_hold(ret);
    read_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return ret;
}

static bool migrate_tmpl_match(const struct xfrm_migrate *m, const struct xfrm_tmpl *t)
{
    if (t->mode != m->mode || t->id.proto != m->proto || (m->reqid && t->reqid != m->reqid))
        return false;
    switch (t->mode) {
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET:
        return xfrm_addr_equal(&t->id.daddr, &m->old_daddr, m->old_family) &&
               xfrm_addr_equal(&t->saddr, &m->old_saddr, m->old_family);
    case XFRM_MODE_TRANSPORT:
        return true;
    }
    return false;
}

static int xfrm_policy_migrate(struct xfrm_policy *pol, struct xfrm_migrate *m,
                               int num_migrate)
{
    int n = 0;

    write_lock_bh(&pol->lock);
    if (unlikely(pol->walk.dead)) {
        write_unlock_bh(&pol->lock);
        return -ENOENT;
    }
    for (int i = 0; i < pol->xfrm_nr; i++) {
        for (int j = 0; j < num_migrate; j++) {
            struct xfrm_migrate *mp = m + j;
            if (!migrate_tmpl_match(mp, &pol->xfrm_vec[i]))
                continue;
            n++;
            if (pol->xfrm_vec[i].mode != XFRM_MODE_TUNNEL &&
                pol->xfrm_vec[i].mode != XFRM_MODE_BEET)
                continue;
            memcpy(&pol->xfrm_vec[i].id.daddr, &mp->new_daddr, sizeof(xfrm_address_t));
            memcpy(&pol->xfrm_vec[i].saddr, &mp->new_saddr, sizeof(xfrm_address_t));
            pol->xfrm_vec[i].encap_family = mp->new_family;
            atomic_inc(&pol->genid);
        }
    }
    write_unlock_bh(&pol->lock);
    return n ? 0 : -ENODATA;
}

static int xfrm_migrate_check(const struct xfrm_migrate *m, int num_migrate)
{
    if (num_migrate < 1 || num_migrate > XFRM_MAX_DEPTH)
        return -EINVAL;
    for (int i = 0; i < num_migrate; i++) {
        if (m[i].old_family != AF_INET && m[i].old_family != AF_INET6)
            return -EINVAL;
        if (m[i].new_family != AF_INET && m[i].new_family != AF_INET6)
            return -EINVAL;
        if (xfrm_addr_equal(&m[i].old_daddr, &m[i].new_daddr, m[i].old_family) &&
            xfrm_addr_equal(&m[i].old_saddr, &m[i].new_saddr, m[i].old_family))
            return -EINVAL;
        if (xfrm_addr_any(&m[i].new_daddr, m[i].new_family) ||
            xfrm_addr_any(&m[i].new_saddr, m[i].new_family))
            return -EINVAL;
        for (int j = i + 1; j < num_migrate; j++) {
            if (!memcmp(&m[i].old_daddr, &m[j].old_daddr, sizeof(m[i].old_daddr)) &&
                !memcmp(&m[i].old_saddr, &m[j].old_saddr, sizeof(m[i].old_saddr)) &&
                m[i].proto == m[j].proto && m[i].mode == m[j].mode &&
                m[i].reqid == m[j].reqid && m[i].old_family == m[j].old_family)
                return -EINVAL;
        }
    }
    return 0;
}

extern "C" struct xfrm_state *xfrm_migrate_state_find(struct xfrm_migrate *m, struct net *net)
{
    struct xfrm_state *x;

    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    if (m->reqid) {
        hlist_for_each_entry(x, state_bydst(net, &m->old_daddr, &m->old_saddr, m->reqid,
                                            m->old_family), bydst) {
            if (x->props.mode != m->mode || x->id.proto != m->proto ||
                (m->reqid && x->props.reqid != m->reqid))
                continue;
            if (!xfrm_addr_equal(&x->id.daddr, &m->old_daddr, m->old_family) ||
                !xfrm_addr_equal(&x->props.saddr, &m->old_saddr, m->old_family))
                continue;
            xfrm_state_hold(x);
            goto out;
        }
    } else {
        hlist_for_each_entry(x, state_bysrc(net, &m->old_daddr, &m->old_saddr, m->old_family),
                             bysrc) {
            if (x->props.mode != m->mode || x->id.proto != m->proto)
                continue;
            if (!xfrm_addr_equal(&x->id.daddr, &m->old_daddr, m->old_family) ||
                !xfrm_addr_equal(&x->props.saddr, &m->old_saddr, m->old_family))
                continue;
            xfrm_state_hold(x);
            goto out;
        }
    }
    x = nullptr;
out:
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return x;
}
EXPORT_SYMBOL(xfrm_migrate_state_find);

static void *dup_bytes(const void *src, size_t len)
{
    return src ? kmemdup(src, len, GFP_KERNEL) : nullptr;
}

static struct xfrm_state *xfrm_state_clone(struct xfrm_state *orig)
{
    struct net *net = xs_net(orig);
    struct xfrm_state *x = xfrm_state_alloc(net);
    if (!x)
        return nullptr;

    memcpy(&x->id, &orig->id, sizeof(x->id));
    memcpy(&x->sel, &orig->sel, sizeof(x->sel));
    memcpy(&x->lft, &orig->lft, sizeof(x->lft));
    x->props.mode = orig->props.mode;
    x->props.replay_window = orig->props.replay_window;
    x->props.reqid = orig->props.reqid;
    x->props.family = orig->props.family;
    x->props.saddr = orig->props.saddr;

    if (orig->aalg && !(x->aalg = (struct xfrm_algo_auth *)dup_bytes(orig->aalg,
                                                                     xfrm_alg_auth_len(orig->aalg))))
        goto error;
    x->props.aalgo = orig->props.aalgo;
    if (orig->aead && !(x->aead = (struct xfrm_algo_aead *)dup_bytes(orig->aead,
                                                                     xfrm_aead_len(orig->aead))))
        goto error;
    if (orig->ealg && !(x->ealg = (struct xfrm_algo *)dup_bytes(orig->ealg,
                                                                xfrm_alg_len(orig->ealg))))
        goto error;
    x->props.ealgo = orig->props.ealgo;
    if (orig->calg && !(x->calg = (struct xfrm_algo *)dup_bytes(orig->calg,
                                                                xfrm_alg_len(orig->calg))))
        goto error;
    x->props.calgo = orig->props.calgo;
    if (orig->encap && !(x->encap = (struct xfrm_encap_tmpl *)dup_bytes(orig->encap,
                                                                        sizeof(*x->encap))))
        goto error;
    if (orig->coaddr && !(x->coaddr = (xfrm_address_t *)dup_bytes(orig->coaddr,
                                                                  sizeof(*x->coaddr))))
        goto error;
    if (orig->replay_esn) {
        // Same window, counters and bits from zero.
        size_t len = xfrm_replay_state_esn_len(orig->replay_esn);
        x->replay_esn = (struct xfrm_replay_state_esn *)kzalloc(len, GFP_KERNEL);
        x->preplay_esn = (struct xfrm_replay_state_esn *)kzalloc(len, GFP_KERNEL);
        if (!x->replay_esn || !x->preplay_esn)
            goto error;
        x->replay_esn->bmp_len = orig->replay_esn->bmp_len;
        x->replay_esn->replay_window = orig->replay_esn->replay_window;
        memcpy(x->preplay_esn, x->replay_esn, len);
    }
    memcpy(&x->mark, &orig->mark, sizeof(x->mark));

    // The flags come first: the family's flag set-up and the replay variant
    // read them (an extended-sequence state keeps its variant).
    x->props.flags = orig->props.flags;
    x->props.extra_flags = orig->props.extra_flags;
    if (xfrm_init_state(x) < 0)
        goto error;
    x->tfcpad = orig->tfcpad;
    x->replay_maxdiff = orig->replay_maxdiff;
    x->replay_maxage = orig->replay_maxage;
    x->curlft.add_time = orig->curlft.add_time;
    x->km.state = orig->km.state;
    x->km.seq = orig->km.seq;
    return x;

error:
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    return nullptr;
}

// The clone comes back with a reference of the caller's, taken before it
// is linked: once in the tables a flush or an expiry may delete it at any
// time, and a request that fails later still has to delete it.
static struct xfrm_state *state_migrate_held(struct xfrm_state *x, struct xfrm_migrate *m)
{
    struct xfrm_state *xc = xfrm_state_clone(x);
    if (!xc)
        return nullptr;
    // x was deleted after it was found: its clone took the dead state, and
    // a dead state in the tables could never be deleted (flush would retry
    // it for ever).
    if (xc->km.state == XFRM_STATE_DEAD) {
        xfrm_state_put(xc);
        return nullptr;
    }
    memcpy(&xc->id.daddr, &m->new_daddr, sizeof(xc->id.daddr));
    memcpy(&xc->props.saddr, &m->new_saddr, sizeof(xc->props.saddr));

    xfrm_state_hold(xc);
    if (xfrm_addr_equal(&x->id.daddr, &m->new_daddr, m->new_family)) {
        // Shares x's SPI triple until x is deleted.
        xfrm_state_insert(xc);
    } else if (xfrm_state_add(xc) < 0) {
        xc->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(xc);
        xfrm_state_put(xc);
        return nullptr;
    }
    return xc;
}

extern "C" struct xfrm_state *xfrm_state_migrate(struct xfrm_state *x, struct xfrm_migrate *m)
{
    struct xfrm_state *xc = state_migrate_held(x, m);
    if (xc)
        xfrm_state_put(xc);
    return xc;
}
EXPORT_SYMBOL(xfrm_state_migrate);

extern "C" int xfrm_migrate(const struct xfrm_selector *sel, u8 dir, u8 type,
                            struct xfrm_migrate *m, int num_migrate, struct xfrm_kmaddress *k,
                            struct net *net)
{
    struct xfrm_state *x_cur[XFRM_MAX_DEPTH];
    struct xfrm_state *x_new[XFRM_MAX_DEPTH];
    int nx_cur = 0, nx_new = 0;
    int err;

    err = xfrm_migrate_check(m, num_migrate);
    if (err < 0)
        return err;
    if (dir >= XFRM_POLICY_MAX || !selector_valid(sel))
        return -EINVAL;

    struct xfrm_policy *pol = xfrm_migrate_policy_find(sel, dir, type, net);
    if (!pol)
        return -ENOENT;

    for (int i = 0; i < num_migrate; i++) {
        struct xfrm_state *x = xfrm_migrate_state_find(m + i, net);
        if (!x)
            continue;
        x_cur[nx_cur++] = x;
        struct xfrm_state *xc = state_migrate_held(x, m + i);
        if (!xc) {
            err = -ENODATA;
            goto restore_state;
        }
        x_new[nx_new++] = xc;
    }

    err = xfrm_policy_migrate(pol, m, num_migrate);
    if (err < 0)
        goto restore_state;

    for (int i = 0; i < nx_cur; i++) {
        // Deleted with a reference still held, dropped afterwards.
        (void)xfrm_state_delete(x_cur[i]);
        xfrm_state_put(x_cur[i]);
    }
    for (int i = 0; i < nx_new; i++)
        xfrm_state_put(x_new[i]);
    (void)km_migrate(sel, dir, type, m, num_migrate, k);
    xfrm_pol_put(pol);
    return 0;

restore_state:
    xfrm_pol_put(pol);
    for (int i = 0; i < nx_cur; i++)
        xfrm_state_put(x_cur[i]);
    for (int i = 0; i < nx_new; i++) {
        (void)xfrm_state_delete(x_new[i]);
        xfrm_state_put(x_new[i]);
    }
    return err;
}
EXPORT_SYMBOL(xfrm_migrate);
