// Output policy lookup and bundles: a flow's output policies decide whether
// its route passes, is blocked, or is replaced by a chain of transform
// routes (a bundle) built from the states its templates resolve to. Bundles
// are cached per flow and revalidated through generation numbers; a flow
// whose states are missing gets a black hole or a queue that waits for them.
#include <tovra/net/xfrm_glue.h>
#include <tovra/ferrowan.h>
#include <tovra/netdevice.h>
#include <tovra/notifier.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>

#include "../core/skb_internal.h"


extern "C" {

// Turns a plain output route and a flow into the route the packet will take. xfrm_lookup uses the
// socket's policies or asks the flow cache, whose resolver xfrm_bundle_lookup finds policies,
// resolves templates to states and builds the chain. Within a chain, child leads from the first
// state applied to the plain route and next leads back to the head; the sk_bundles list reuses the
// head's own next as its link. Bundles start with no reference, so handing one out takes a hold,
// and the cache or that list later ends it with dst_free. Errors travel as ERR_PTR values,
// distinct from null.
static struct xfrm_dst *bundle_of(struct flow_cache_object *flo)
{
    return container_of(flo, struct xfrm_dst, flo);
}

// Valid only for routes allocated by xfrm_alloc_dst: the generic route is the first member, so the
// two addresses are the same. Used on a plain route it would read past the end of the object.
static struct xfrm_dst *as_xdst(struct dst_entry *dst)
{
    return reinterpret_cast<struct xfrm_dst *>(dst);
}

static void bundle_metric_set(struct dst_entry *dst, int metric, u32 val)
{
    // Metrics are numbered from 1 while the array starts at 0, hence the subtraction. If no
    // writable array can be had, the value is dropped without an error.
    if (u32 *m = dst_metrics_write_ptr(dst))
        m[metric - 1] = val;
}

static void bundle_copy_metrics(struct dst_entry *dest, const struct dst_entry *src)
{
    u32 *m = dst_metrics_write_ptr(dest);
    // The low bits of _metrics carry flags, so they are masked off before the word is used as a
    // pointer. The copy gives the bundle values of its own, which lets its MTU be changed without
    // touching the source route.
    if (m)
        memcpy(m, reinterpret_cast<const u32 *>(src->_metrics & ~DST_METRICS_FLAGS),
               RTAX_MAX * sizeof(u32));
}

// A route that asks for checks is checked by its family.
static struct dst_entry *bundle_route_check(struct dst_entry *dst, u32 cookie)
{
    // An obsolete value of 0 means the route needs no check and is returned as it is. Otherwise
    // the result may be null, which callers read as stale.
    if (dst->obsolete)
        dst = dst->ops->check(dst, cookie);
    return dst;
}

static struct dst_ops *family_dst_ops(struct net *net, int family)
{
    switch (family) {
    case AF_INET:
        return &net->xfrm.xfrm4_dst_ops;
    case AF_INET6:
        return &net->xfrm.xfrm6_dst_ops;
    }
    return nullptr;
}

// A family's policy entry for the length of one call.
struct policy_afinfo {
    // An unsupported family leaves p null, so users test it before calling through it. The
    // destructor then has nothing to give back.
    explicit policy_afinfo(int family) : p(xfrm_policy_get_afinfo(u16(family))) {}
    ~policy_afinfo()
    {
        if (p)
            xfrm_policy_put_afinfo(p);
    }
    // A copy would give the same entry back twice, once from each destructor.
    policy_afinfo(const policy_afinfo &) = delete;
    policy_afinfo &operator=(const policy_afinfo &) = delete;
    struct xfrm_policy_afinfo *p;
};

static struct flow_cache_object *xfrm_bundle_flo_get(struct flow_cache_object *flo);
static int xfrm_bundle_flo_check(struct flow_cache_object *flo);
static void xfrm_bundle_flo_delete(struct flow_cache_object *flo);

extern "C" {
// The explicit extern is needed because a const object at namespace scope has internal linkage in
// C++.
extern const struct flow_cache_ops xfrm_bundle_fc_ops = {
    .get = xfrm_bundle_flo_get,
    .check = xfrm_bundle_flo_check,
    .delete_ = xfrm_bundle_flo_delete,
};
}

// Returns a bundle element with a reference count of zero, or an ERR_PTR, never null. The caller
// must link it into a chain, hold it or free it. The ops pointer and the family's init_dst come
// after the memset, which would otherwise wipe out what they set.
static struct xfrm_dst *xfrm_alloc_dst(struct net *net, int family)
{
    policy_afinfo af(family);
    struct dst_ops *ops = family_dst_ops(net, family);
    if (!af.p || !ops)
        return reinterpret_cast<struct xfrm_dst *>(ERR_PTR(-EINVAL));
    struct dst_entry *dst = dst_alloc(ops, nullptr, 0, DST_OBSOLETE_NONE, 0);
    if (!dst)
        return reinterpret_cast<struct xfrm_dst *>(ERR_PTR(-ENOBUFS));
    struct xfrm_dst *xdst = as_xdst(dst);
    // Everything after the generic route: the family's part and ours.
    memset(reinterpret_cast<u8 *>(dst) + sizeof(*dst), 0, sizeof(*xdst) - sizeof(*dst));
    xdst->flo.ops = &xfrm_bundle_fc_ops;
    if (af.p->init_dst)
        af.p->init_dst(net, xdst);
    return xdst;
}

static int xfrm_init_path(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len)
{
    policy_afinfo af(dst->ops->family);
    if (!af.p)
        return -EINVAL;
    return af.p->init_path(path, dst, nfheader_len);
}

static int xfrm_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl)
{
    policy_afinfo af(xdst->u.dst.ops->family);
    if (!af.p)
        return -EINVAL;
    return af.p->fill_dst(xdst, dev, fl);
}

// Finds the route between the endpoints of a state. prev_saddr and prev_daddr are both input and
// output: care-of address types borrow one of them, and on success they are replaced by the
// addresses used, so that the next state in the chain starts from there. On failure they are left
// as they were.
static struct dst_entry *xfrm_dst_lookup(struct xfrm_state *x, int tos, xfrm_address_t *prev_saddr,
                                  xfrm_address_t *prev_daddr, int family)
{
    struct net *net = xs_net(x);
    xfrm_address_t *saddr = &x->props.saddr;
    xfrm_address_t *daddr = &x->id.daddr;
    if (x->type->flags & XFRM_TYPE_LOCAL_COADDR) {
        saddr = x->coaddr;
        daddr = prev_daddr;
    }
    if (x->type->flags & XFRM_TYPE_REMOTE_COADDR) {
        saddr = prev_saddr;
        daddr = x->coaddr;
    }
    policy_afinfo af(family);
    if (!af.p)
        return reinterpret_cast<struct dst_entry *>(ERR_PTR(-EAFNOSUPPORT));
    struct dst_entry *dst = af.p->dst_lookup(net, tos, saddr, daddr);
    if (!IS_ERR(dst)) {
        // Skipped when the pointers are equal, as memcpy must not be given overlapping areas.
        if (prev_saddr != saddr)
            memcpy(prev_saddr, saddr, sizeof(*prev_saddr));
        if (prev_daddr != daddr)
            memcpy(prev_daddr, daddr, sizeof(*prev_daddr));
    }
    return dst;
}

static int xfrm_get_saddr(struct net *net, xfrm_address_t *local, xfrm_address_t *remote, int family)
{
    policy_afinfo af(family);
    if (!af.p)
        return -EINVAL;
    return af.p->get_saddr(net, local, remote);
}

// Resolves the templates in order and returns the number of states written to xfrm, each with a
// reference, or a negative error with none left held. A return of 0 is possible when the templates
// are all optional and unresolved.
static int xfrm_tmpl_resolve_one(struct xfrm_policy *policy, const struct flowi *fl,
                          struct xfrm_state **xfrm, unsigned short family)
{
    struct net *net = xp_net(policy);
    int nx = 0;
    int error = 0;
    const xfrm_address_t *daddr = xfrm_flowi_daddr(fl, family);
    const xfrm_address_t *saddr = xfrm_flowi_saddr(fl, family);
    xfrm_address_t tmp;

    for (int i = 0; i < policy->xfrm_nr; i++) {
        struct xfrm_tmpl *tmpl = &policy->xfrm_vec[i];
        const xfrm_address_t *remote = daddr;
        const xfrm_address_t *local = saddr;
        if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
            remote = &tmpl->id.daddr;
            local = &tmpl->saddr;
            // A tunnel template may leave its local address open; the family then picks a source
            // suited to the remote end. The choice lives in tmp, since the template is shared and
            // must not be altered.
            if (xfrm_addr_any(local, tmpl->encap_family)) {
                error = xfrm_get_saddr(net, &tmp, const_cast<xfrm_address_t *>(remote),
                                       tmpl->encap_family);
                if (error)
                    goto fail;
                local = &tmp;
            }
        }
        struct xfrm_state *x = xfrm_state_find(remote, local, fl, tmpl, policy, &error, family);
        if (x && x->km.state == XFRM_STATE_VALID) {
            xfrm[nx++] = x;
            // The next template is looked up between the endpoints of this one: after a tunnel,
            // the outer addresses take the place of the flow's.
            daddr = remote;
            saddr = local;
            continue;
        }
        if (x) {
            // A state still being negotiated gives -EAGAIN, which callers treat as "wait and
            // retry", while a failed one gives the final -EINVAL. A search that ended in -ESRCH is
            // also worth a retry.
            error = x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
            xfrm_state_put(x);
        } else if (error == -ESRCH) {
            error = -EAGAIN;
        }
        // An optional template that found no usable state is skipped, and its error does not reach
        // the caller unless a later template fails without setting its own.
        if (!tmpl->optional)
            goto fail;
    }
    return nx;

fail:
    for (nx--; nx >= 0; nx--)
        xfrm_state_put(xfrm[nx]);
    return error;
}

static int xfrm_tmpl_resolve(struct xfrm_policy **pols, int npols, const struct flowi *fl,
                      struct xfrm_state **xfrm, unsigned short family)
{
    struct xfrm_state *tp[XFRM_MAX_DEPTH];
    // A single policy writes straight into the caller's array. With more, the states are gathered
    // in tp first because the sort below reads from one array and writes to the other.
    struct xfrm_state **tpp = npols > 1 ? tp : xfrm;
    int cnx = 0;
    int error = 0;
    for (int i = 0; i < npols; i++) {
        // Tested before resolving, with the template count as the upper bound of states added. A
        // total equal to XFRM_MAX_DEPTH is already refused.
        if (cnx + pols[i]->xfrm_nr >= XFRM_MAX_DEPTH) {
            error = -ENOBUFS;
            goto fail;
        }
        int ret = xfrm_tmpl_resolve_one(pols[i], fl, &tpp[cnx], family);
        if (ret < 0) {
            error = ret;
            goto fail;
        }
        cnx += ret;
    }
    // With two policies, states of both are ordered as the family wants.
    if (npols > 1)
        xfrm_state_sort(xfrm, tpp, cnx, family);
    return cnx;

fail:
    for (cnx--; cnx >= 0; cnx--)
        xfrm_state_put(tpp[cnx]);
    return error;
}

// Must be given the last element of the chain, the one next to the plain route: it walks next
// towards the head, and the MTU of each element depends on that of its child, which has to be set
// first. If the state leaves 1438 of a child MTU of 1500 but the route allows 1400, the element
// gets 1400. Both inputs are cached so that xfrm_bundle_ok can notice later changes.
static void xfrm_init_pmtu(struct dst_entry *dst)
{
    do {
        struct xfrm_dst *xdst = as_xdst(dst);
        u32 pmtu = dst_mtu(dst->child);
        xdst->child_mtu_cached = pmtu;
        pmtu = xfrm_state_mtu(dst->xfrm, int(pmtu));
        u32 route_mtu = dst_mtu(xdst->route);
        xdst->route_mtu_cached = route_mtu;
        if (pmtu > route_mtu)
            pmtu = route_mtu;
        bundle_metric_set(dst, RTAX_MTU, pmtu);
    } while ((dst = dst->next));
}

// The chain for states xfrm[0..nx-1], ending in the plain route to the
// outermost destination.
static struct dst_entry *xfrm_bundle_create(struct xfrm_policy *policy, struct xfrm_state **xfrm,
                                     int nx, const struct flowi *fl, struct dst_entry *dst)
{
    struct net *net = xp_net(policy);
    unsigned long now = jiffies;
    struct dst_entry *dst0 = nullptr;
    struct dst_entry *dst_prev = nullptr;
    int i = 0;
    int err;
    int header_len = 0;
    int nfheader_len = 0;
    int trailer_len = 0;
    int family = policy->selector.family;
    xfrm_address_t saddr, daddr;
    struct net_device *dev;

    memcpy(&saddr, xfrm_flowi_saddr(fl, u16(family)), sizeof(saddr));
    memcpy(&daddr, xfrm_flowi_daddr(fl, u16(family)), sizeof(daddr));
    int tos;
    {
        policy_afinfo af(family);
        if (!af.p)
            return reinterpret_cast<struct dst_entry *>(ERR_PTR(-EINVAL));
        tos = af.p->get_tos(fl);
    }
    // From here on the function owns one reference on the current dst. Each round hands it to the
    // new element as its route and gains another, from the lookup or a hold, for the next round or
    // for the end of the chain.
    dst_hold(dst);

    for (; i < nx; i++) {
        struct xfrm_dst *xdst = xfrm_alloc_dst(net, family);
        if (IS_ERR(xdst)) {
            err = int(PTR_ERR(xdst));
            dst_release(dst);
            goto put_states;
        }
        struct xfrm_mode *inner_mode;
        // A state whose selector names no family can carry more than one, so the mode is chosen by
        // the family of the packet as it reaches this state.
        if (xfrm[i]->sel.family == AF_UNSPEC) {
            inner_mode = xfrm_ip2inner_mode(xfrm[i], xfrm_af2proto(family));
            if (!inner_mode) {
                err = -EAFNOSUPPORT;
                dst_release(dst);
                // Not linked yet and holding nothing: nobody else frees it.
                dst_free(&xdst->u.dst);
                goto put_states;
            }
        } else {
            inner_mode = xfrm[i]->inner_mode;
        }
        struct dst_entry *dst1 = &xdst->u.dst;
        if (!dst_prev) {
            dst0 = dst1;
        } else {
            // The parent holds its child.
            dst_prev->child = dst_clone(dst1);
            dst1->flags |= DST_NOHASH;
        }
        xdst->route = dst;
        bundle_copy_metrics(dst1, dst);

        // Outside transport mode the packet gets new outer addresses, so it needs a route of its
        // own and later elements use the family of this state. In transport mode the route stays
        // the same and only gains a reference.
        if (xfrm[i]->props.mode != XFRM_MODE_TRANSPORT) {
            family = xfrm[i]->props.family;
            dst = xfrm_dst_lookup(xfrm[i], tos, &saddr, &daddr, family);
            err = int(PTR_ERR(dst));
            // No release is needed here: the previous route already belongs to this element, and
            // the element hangs on the chain freed below. Its state is not attached yet, so
            // put_states still starts at i.
            if (IS_ERR(dst))
                goto put_states;
        } else {
            dst_hold(dst);
        }

        dst1->xfrm = xfrm[i];
        // The generation is recorded at build time; xfrm_bundle_ok rejects the bundle once the
        // state's own number has moved on.
        xdst->xfrm_genid = xfrm[i]->genid;
        dst1->obsolete = DST_OBSOLETE_FORCE_CHK;
        dst1->flags |= DST_HOST;
        dst1->lastuse = now;
        dst1->input = dst_discard;
        dst1->output = inner_mode->afinfo->output;
        // The link back towards the head, used by the MTU passes. The head's next stays null here,
        // which ends the walk in xfrm_init_pmtu.
        dst1->next = dst_prev;
        dst_prev = dst1;

        header_len += xfrm[i]->props.header_len;
        if (xfrm[i]->type->flags & XFRM_TYPE_NON_FRAGMENT)
            nfheader_len += xfrm[i]->props.header_len;
        trailer_len += xfrm[i]->props.trailer_len;
    }

    dst_prev->child = dst;
    dst0->path = dst;
    err = -ENODEV;
    dev = dst->dev;
    if (!dev)
        goto free_dst;
    xfrm_init_path(as_xdst(dst0), dst, nfheader_len);
    xfrm_init_pmtu(dst_prev);

    // Each element stores the room needed from itself down to the wire. With header lengths 24 and
    // 40 the sum is 64: the head gets 64, then 24 is taken off and its child gets 40.
    for (dst_prev = dst0; dst_prev != dst; dst_prev = dst_prev->child) {
        struct xfrm_dst *xdst = as_xdst(dst_prev);
        err = xfrm_fill_dst(xdst, dev, fl);
        if (err)
            goto free_dst;
        dst_prev->header_len = u16(header_len);
        dst_prev->trailer_len = u16(trailer_len);
        header_len -= xdst->u.dst.xfrm->props.header_len;
        trailer_len -= xdst->u.dst.xfrm->props.trailer_len;
    }
    return dst0;

// States before i are attached to elements and go with the chain; those from i on are still held
// only by the array and are put one by one. Jumps to free_dst come after the loop, when no such
// state is left.
put_states:
    for (; i < nx; i++)
        xfrm_state_put(xfrm[i]);
free_dst:
    if (dst0)
        dst_free(dst0);
    return reinterpret_cast<struct dst_entry *>(ERR_PTR(err));
}

static int xfrm_dst_alloc_copy(void **target, const void *src, int size)
{
    // A buffer that is already there is reused, so it must be at least size bytes. The allocation
    // is atomic because bundles are built on the packet path.
    if (!*target) {
        *target = kmalloc(size, GFP_ATOMIC);
        if (!*target)
            return -ENOMEM;
    }
    memcpy(*target, src, size);
    return 0;
}

// Has three outcomes: a bundle with no reference held for the caller, an ERR_PTR, or null when the
// policies resolve to no states at all, since ERR_PTR(0) is null. After an error or null the
// policies are still the caller's to put.
static struct xfrm_dst *xfrm_resolve_and_create_bundle(struct xfrm_policy **pols, int num_pols,
                                                const struct flowi *fl, u16 family,
                                                struct dst_entry *dst_orig)
{
    struct xfrm_state *xfrm[XFRM_MAX_DEPTH];
    int err = xfrm_tmpl_resolve(pols, num_pols, fl, xfrm, family);
    if (err <= 0) {
        // -EAGAIN only means that states are not ready yet, so it is not counted as a policy
        // error.
        if (err != 0 && err != -EAGAIN)
            XFRM_INC_STATS(xp_net(pols[0]), XFRM_MIB_OUTPOLERROR);
        return reinterpret_cast<struct xfrm_dst *>(ERR_PTR(err));
    }
    struct dst_entry *dst = xfrm_bundle_create(pols[0], xfrm, err, fl, dst_orig);
    if (IS_ERR(dst)) {
        XFRM_INC_STATS(xp_net(pols[0]), XFRM_MIB_OUTBUNDLEGENERROR);
        return reinterpret_cast<struct xfrm_dst *>(dst);
    }
    struct xfrm_dst *xdst = as_xdst(dst);
    xdst->num_xfrms = err;
    if (num_pols > 1)
        err = xfrm_dst_alloc_copy(reinterpret_cast<void **>(&xdst->partner), &pols[1]->selector,
                                  sizeof(struct xfrm_selector));
    else
        err = xfrm_dst_alloc_copy(reinterpret_cast<void **>(&xdst->origin), fl,
                                  sizeof(struct flowi));
    if (unlikely(err)) {
        dst_free(dst);
        XFRM_INC_STATS(xp_net(pols[0]), XFRM_MIB_OUTBUNDLECHECKERROR);
        return reinterpret_cast<struct xfrm_dst *>(ERR_PTR(err));
    }
    // Set only once nothing can fail any more. Until then num_pols is 0, so freeing the bundle
    // above does not give back policies that the caller will put itself.
    xdst->num_pols = num_pols;
    memcpy(xdst->pols, pols, sizeof(struct xfrm_policy *) * num_pols);
    xdst->policy_genid = u32(atomic_read(&pols[0]->genid));
    return xdst;
}

// Takes the policy found first in pols[0] and fills in the counts. No policy gives 0 and 0; a
// policy that does not allow the flow gives -1 transforms; otherwise num_xfrms is the sum of the
// templates, where 0 means that the flow passes unchanged. pols needs room for two entries.
static int xfrm_expand_policies(const struct flowi *fl, u16 family, struct xfrm_policy **pols,
                         int *num_pols, int *num_xfrms)
{
    if (*num_pols == 0 || !pols[0]) {
        *num_pols = 0;
        *num_xfrms = 0;
        return 0;
    }
    if (IS_ERR(pols[0]))
        return int(PTR_ERR(pols[0]));
    *num_xfrms = pols[0]->xfrm_nr;
    // A policy of another type that allows the flow does not settle it alone: the main policy is
    // consulted too, and both must allow. With 1 template in the first and 2 in the main one,
    // num_xfrms becomes 3.
    if (pols[0]->action == XFRM_POLICY_ALLOW && pols[0]->type != XFRM_POLICY_TYPE_MAIN) {
        pols[1] = xfrm_policy_lookup_bytype(xp_net(pols[0]), XFRM_POLICY_TYPE_MAIN, fl, family,
                                            XFRM_POLICY_OUT);
        if (pols[1]) {
            if (IS_ERR(pols[1])) {
                xfrm_pols_put(pols, *num_pols);
                return int(PTR_ERR(pols[1]));
            }
            (*num_pols)++;
            (*num_xfrms) += pols[1]->xfrm_nr;
        }
    }
    for (int i = 0; i < *num_pols; i++) {
        if (pols[i]->action != XFRM_POLICY_ALLOW) {
            *num_xfrms = -1;
            break;
        }
    }
    return 0;
}

// Tells whether a bundle can still be used, and brings its MTUs up to date on the way. A changed
// state, policy or route makes it stale; a changed MTU alone does not, as it is repaired in place.
static bool xfrm_bundle_ok(struct xfrm_dst *first)
{
    struct dst_entry *dst = &first->u.dst;
    struct xfrm_dst *last;
    u32 mtu;

    if (!bundle_route_check(dst->path, as_xdst(dst)->path_cookie) ||
        (dst->dev && !netif_running(dst->dev)))
        return false;
    // A queueing bundle has no state attached, so the walk below would follow a null xfrm pointer.
    if (dst->flags & XFRM_DST_XFRM_QUEUE)
        return true;

    last = nullptr;
    do {
        struct xfrm_dst *xdst = as_xdst(dst);
        if (dst->xfrm->km.state != XFRM_STATE_VALID)
            return false;
        if (xdst->xfrm_genid != dst->xfrm->genid)
            return false;
        if (xdst->num_pols > 0 && xdst->policy_genid != u32(atomic_read(&xdst->pols[0]->genid)))
            return false;
        mtu = dst_mtu(dst->child);
        // last ends up as the deepest element with a change, because the walk goes down the chain
        // and later hits overwrite earlier ones. Elements below it keep their values.
        if (xdst->child_mtu_cached != mtu) {
            last = xdst;
            xdst->child_mtu_cached = mtu;
        }
        if (!bundle_route_check(xdst->route, xdst->route_cookie))
            return false;
        mtu = dst_mtu(xdst->route);
        if (xdst->route_mtu_cached != mtu) {
            last = xdst;
            xdst->route_mtu_cached = mtu;
        }
        dst = dst->child;
    } while (dst->xfrm);

    if (!last)
        return true;

    // Recompute from the innermost element whose MTUs moved back to the head.
    mtu = last->child_mtu_cached;
    for (;;) {
        dst = &last->u.dst;
        mtu = xfrm_state_mtu(dst->xfrm, int(mtu));
        if (mtu > last->route_mtu_cached)
            mtu = last->route_mtu_cached;
        bundle_metric_set(dst, RTAX_MTU, mtu);
        // The test must come before next is followed: the head's next may link it to another
        // bundle in sk_bundles, not to an element of this chain.
        if (last == first)
            break;
        last = as_xdst(last->u.dst.next);
        last->child_mtu_cached = mtu;
    }
    return true;
}

// Null rejects the cached entry so that the flow is resolved again. An entry without a route and
// with num_xfrms of 0 or -1 records a plain pass or a block and is handed out as it is. A queueing
// entry is always rejected, so every lookup tries anew to find its states. On success the caller
// receives a reference.
static struct flow_cache_object *xfrm_bundle_flo_get(struct flow_cache_object *flo)
{
    struct xfrm_dst *xdst = bundle_of(flo);
    struct dst_entry *dst = &xdst->u.dst;
    if (xdst->route == nullptr) {
        // A dummy bundle with transforms: resolution is retried.
        if (xdst->num_xfrms > 0)
            return nullptr;
    } else if (dst->flags & XFRM_DST_XFRM_QUEUE) {
        return nullptr;
    } else if (!xfrm_bundle_ok(xdst)) {
        return nullptr;
    }
    dst_hold(dst);
    return flo;
}

// Without a route there is nothing to validate and the entry counts as stale, even where
// xfrm_bundle_flo_get would still hand it out.
static int xfrm_bundle_flo_check(struct flow_cache_object *flo)
{
    struct xfrm_dst *xdst = bundle_of(flo);
    if (!xdst->route)
        return 0;
    return xfrm_bundle_ok(xdst);
}

static void xfrm_bundle_flo_delete(struct flow_cache_object *flo)
{
    dst_free(&bundle_of(flo)->u.dst);
}

// Output function of a queueing bundle: parks the packet on the first policy until
// xfrm_policy_queue_process finds states for it. It consumes the packet in each case.
static int xdst_queue_output(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct xfrm_dst *xdst = as_xdst(dst);
    struct xfrm_policy *pol = xdst->pols[0];
    struct xfrm_policy_queue *pq = &pol->polq;

    // A clone of this packet is still in use below, as when an earlier transmission has not
    // finished, so this copy is dropped and reported as sent.
    if (unlikely(skb_fclone_busy(skb))) {
        kfree_skb(skb);
        return 0;
    }
    // The route may have been attached without a reference, which is enough for a direct send but
    // not for a packet that waits in a queue.
    skb_dst_force(skb);

    spin_lock_bh(&pq->hold_queue.lock);
    // Counted under the lock that appends: senders on other CPUs would
    // otherwise all pass the limit together.
    if (pq->hold_queue.qlen > XFRM_MAX_QUEUE_LEN) {
        spin_unlock_bh(&pq->hold_queue.lock);
        kfree_skb(skb);
        return -EAGAIN;
    }
    if (!pq->timeout)
        pq->timeout = XFRM_QUEUE_TMO_MIN;
    unsigned long sched_next = jiffies + pq->timeout;
    // A new packet may bring the timer forward but never delay it: if it was due in 10 ticks and
    // the timeout is 40, it stays at 10. A pending timer owns one policy reference, which is put
    // here and taken again when the timer is armed.
    if (del_timer(&pq->hold_timer)) {
        if (time_before(pq->hold_timer.expires, sched_next))
            sched_next = pq->hold_timer.expires;
        xfrm_pol_put(pol);
    }
    __skb_queue_tail(&pq->hold_queue, skb);
    if (!mod_timer(&pq->hold_timer, sched_next))
        xfrm_pol_hold(pol);
    spin_unlock_bh(&pq->hold_queue.lock);
    return 0;
}

static struct xfrm_dst *xfrm_create_dummy_bundle(struct net *net, struct dst_entry *dst,
                                          const struct flowi *fl, int num_xfrms, u16 family)
{
    struct xfrm_dst *xdst = xfrm_alloc_dst(net, family);
    if (IS_ERR(xdst))
        return xdst;
    // Returned without a route when the entry just records a pass or a block, or when larval drop
    // is on; xfrm_lookup then tells the cases apart by num_xfrms. Otherwise a queueing bundle is
    // built on top of the plain route.
    if (net->xfrm.sysctl_larval_drop || num_xfrms <= 0)
        return xdst;

    struct dst_entry *dst1 = &xdst->u.dst;
    dst_hold(dst);
    xdst->route = dst;
    bundle_copy_metrics(dst1, dst);
    dst1->obsolete = DST_OBSOLETE_FORCE_CHK;
    dst1->flags |= DST_HOST | XFRM_DST_XFRM_QUEUE;
    dst1->lastuse = jiffies;
    dst1->input = dst_discard;
    dst1->output = xdst_queue_output;
    // A second reference, since route and child are given back separately when the bundle is
    // destroyed.
    dst_hold(dst);
    dst1->child = dst;
    dst1->path = dst;

    int err;
    struct net_device *dev;
    xfrm_init_path(xdst, dst, 0);
    err = -ENODEV;
    dev = dst->dev;
    if (!dev)
        goto free_dst;
    err = xfrm_fill_dst(xdst, dev, fl);
    if (err)
        goto free_dst;
    return xdst;

free_dst:
    // No reference yet: freeing it gives back the two on the route.
    dst_free(dst1);
    return reinterpret_cast<struct xfrm_dst *>(ERR_PTR(err));
}

// Resolver called by the flow cache. oldflo is an entry that was rejected, whose policies are
// reused if still alive. The result carries one reference for the caller, on top of the cache's
// claim, which is settled by dst_free. Null means that no policy applies.
static struct flow_cache_object *xfrm_bundle_lookup(struct net *net, const struct flowi *fl,
                                             u16 family, u8 dir, struct flow_cache_object *oldflo,
                                             void *ctx)
{
    auto *dst_orig = static_cast<struct dst_entry *>(ctx);
    struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX];
    struct xfrm_dst *xdst, *new_xdst;
    int num_pols = 0, num_xfrms = 0, i, err, pol_dead;

    xdst = nullptr;
    if (oldflo) {
        xdst = bundle_of(oldflo);
        num_pols = xdst->num_pols;
        num_xfrms = xdst->num_xfrms;
        pol_dead = 0;
        for (i = 0; i < num_pols; i++) {
            pols[i] = xdst->pols[i];
            pol_dead |= pols[i]->walk.dead;
        }
        // A removed policy makes the old entry useless. Freeing it also gives back its policies,
        // so the copies in pols must not be used after this point; the lookup below overwrites
        // them.
        if (pol_dead) {
            dst_free(&xdst->u.dst);
            xdst = nullptr;
            num_pols = 0;
            num_xfrms = 0;
            oldflo = nullptr;
        }
    }

    if (!xdst) {
        num_pols = 1;
        pols[0] = __xfrm_policy_lookup(net, fl, family, dir);
        err = xfrm_expand_policies(fl, family, pols, &num_pols, &num_xfrms);
        if (err < 0) {
            // The expansion has given back what it held: an error from the
            // first lookup holds nothing, one from the second has put the
            // first policy.
            XFRM_INC_STATS(net, XFRM_MIB_OUTPOLERROR);
            return reinterpret_cast<struct flow_cache_object *>(ERR_PTR(err));
        }
        if (num_pols == 0)
            return nullptr;
        if (num_xfrms <= 0)
            goto make_dummy_bundle;
    }

    new_xdst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, family, dst_orig);
    if (IS_ERR(new_xdst)) {
        err = int(PTR_ERR(new_xdst));
        if (err != -EAGAIN)
            goto error;
        // States are still missing. Without an old entry a dummy takes over the policies; with
        // one, that entry already owns them and is returned again with a new reference.
        if (!oldflo)
            goto make_dummy_bundle;
        dst_hold(&xdst->u.dst);
        return oldflo;
    } else if (!new_xdst) {
        num_xfrms = 0;
        if (!oldflo)
            goto make_dummy_bundle;
        // Remembers that the flow passes unchanged, which xfrm_lookup reads as its cue to return
        // the plain route.
        xdst->num_xfrms = 0;
        dst_hold(&xdst->u.dst);
        return oldflo;
    }

    // The new bundle takes the policies over from the old one.
    if (xdst) {
        // Clearing the count keeps dst_free from putting policies that now belong to the new
        // bundle.
        xdst->num_pols = 0;
        dst_free(&xdst->u.dst);
    }
    dst_hold(&new_xdst->u.dst);
    return &new_xdst->flo;

make_dummy_bundle:
    xdst = xfrm_create_dummy_bundle(net, dst_orig, fl, num_xfrms, family);
    if (IS_ERR(xdst)) {
        xfrm_pols_put(pols, num_pols);
        return reinterpret_cast<struct flow_cache_object *>(xdst);
    }
    xdst->num_pols = num_pols;
    xdst->num_xfrms = num_xfrms;
    memcpy(xdst->pols, pols, sizeof(struct xfrm_policy *) * num_pols);
    dst_hold(&xdst->u.dst);
    return &xdst->flo;

error:
    // The policies have one owner: the old bundle if there is one, otherwise the local array.
    // Doing both would put them twice.
    if (xdst)
        dst_free(&xdst->u.dst);
    else
        xfrm_pols_put(pols, num_pols);
    return reinterpret_cast<struct flow_cache_object *>(ERR_PTR(err));
}

// Uses up the caller's reference on dst_orig: here when the family is unknown, otherwise by
// passing it on to the family's function.
static struct dst_entry *make_blackhole(struct net *net, u16 family, struct dst_entry *dst_orig)
{
    policy_afinfo af(family);
    if (!af.p) {
        dst_release(dst_orig);
        return reinterpret_cast<struct dst_entry *>(ERR_PTR(-EINVAL));
    }
    return af.p->blackhole_route(net, dst_orig);
}

static void purge_queue(struct xfrm_policy_queue *pq)
{
    struct sk_buff_head list;
    __skb_queue_head_init(&list);
    spin_lock(&pq->hold_queue.lock);
    // Moved to a private list first, so that the packets are freed without holding the lock. The
    // zero timeout makes the next queued packet start again from the minimum.
    skb_queue_splice_init(&pq->hold_queue, &list);
    pq->timeout = 0;
    spin_unlock(&pq->hold_queue.lock);
    __skb_queue_purge(&list);
}

// Entries still in use go when their last user lets go.
static void __xfrm_garbage_collect(struct net *net)
{
    struct dst_entry *head;
    spin_lock_bh(&net->xfrm.xfrm_policy_sk_bundle_lock);
    head = net->xfrm.sk_bundles;
    // The whole list is detached under the lock and then freed outside it. The next pointer is
    // read before dst_free, after which the entry may be gone.
    net->xfrm.sk_bundles = nullptr;
    spin_unlock_bh(&net->xfrm.xfrm_policy_sk_bundle_lock);
    while (head) {
        struct dst_entry *next = head->next;
        dst_free(head);
        head = next;
    }
}

}  // extern "C"

extern "C" {

// Consumes the caller's reference on dst_orig: it is returned, passed on or released. The result
// is dst_orig itself, a bundle, a black hole or an ERR_PTR. Socket policies come first; when none
// matches, the flow cache decides.
struct dst_entry *xfrm_lookup(struct net *net, struct dst_entry *dst_orig,
                              const struct flowi *fl, struct sock *sk, int flags)
{
    struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX];
    struct flow_cache_object *flo;
    struct xfrm_dst *xdst;
    struct dst_entry *dst, *route;
    u16 family = dst_orig->ops->family;
    u8 dir = XFRM_POLICY_OUT;
    // Counts the policies this function must put itself. It stays 0 while a bundle owns them, and
    // is set only where socket policies end without one.
    int i, err, num_pols, num_xfrms = 0, drop_pols = 0;

    dst = nullptr;
    xdst = nullptr;
    route = nullptr;

    if (sk && sk->sk_policy[XFRM_POLICY_OUT]) {
        num_pols = 1;
        pols[0] = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, fl);
        err = xfrm_expand_policies(fl, family, pols, &num_pols, &num_xfrms);
        if (err < 0)
            goto dropdst;
        if (num_pols) {
            if (num_xfrms <= 0) {
                drop_pols = num_pols;
                goto no_transform;
            }
            xdst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, family, dst_orig);
            if (IS_ERR(xdst)) {
                xfrm_pols_put(pols, num_pols);
                err = int(PTR_ERR(xdst));
                goto dropdst;
            } else if (!xdst) {
                num_xfrms = 0;
                drop_pols = num_pols;
                goto no_transform;
            }
            dst_hold(&xdst->u.dst);
            // Socket bundles are not in the flow cache, so this list is what lets garbage
            // collection find and free them. The hold just above is the caller's; the list itself
            // counts none.
            spin_lock_bh(&net->xfrm.xfrm_policy_sk_bundle_lock);
            xdst->u.dst.next = net->xfrm.sk_bundles;
            net->xfrm.sk_bundles = &xdst->u.dst;
            spin_unlock_bh(&net->xfrm.xfrm_policy_sk_bundle_lock);
            route = xdst->route;
        }
    }

    if (!xdst) {
        // Routes that never need transforms and namespaces without output
        // policies skip the cache.
        if ((dst_orig->flags & DST_NOXFRM) || !net->xfrm.policy_count[XFRM_POLICY_OUT])
            goto nopol;
        flo = flow_cache_lookup(net, fl, family, dir, xfrm_bundle_lookup, dst_orig);
        if (!flo)
            goto nopol;
        if (IS_ERR(flo)) {
            err = int(PTR_ERR(flo));
            goto dropdst;
        }
        xdst = bundle_of(flo);
        num_pols = xdst->num_pols;
        num_xfrms = xdst->num_xfrms;
        memcpy(pols, xdst->pols, sizeof(struct xfrm_policy *) * num_pols);
        route = xdst->route;
    }

    dst = &xdst->u.dst;
    // A dummy entry made while larval drop was on. The setting is read again, so if it has been
    // turned off since, the caller gets -EAGAIN instead of a black hole.
    if (!route && num_xfrms > 0) {
        // The templates could not be resolved.
        if (net->xfrm.sysctl_larval_drop) {
            dst_release(dst);
            xfrm_pols_put(pols, drop_pols);
            XFRM_INC_STATS(net, XFRM_MIB_OUTNOSTATES);
            return make_blackhole(net, family, dst_orig);
        }
        err = -EAGAIN;
        XFRM_INC_STATS(net, XFRM_MIB_OUTNOSTATES);
        goto error;
    }

no_transform:
    // Reached with dst null from the socket path, and with the cached entry in dst otherwise.
    if (num_pols == 0)
        goto nopol;
    // An ICMP lookup only wants a policy marked for it; others are reported as -ENOENT, the same
    // as no policy at all.
    if ((flags & XFRM_LOOKUP_ICMP) && !(pols[0]->flags & XFRM_POLICY_ICMP)) {
        err = -ENOENT;
        goto error;
    }
    for (i = 0; i < num_pols; i++)
        pols[i]->curlft.use_time = get_seconds();

    // The sign of num_xfrms decides: -1 blocks the flow, above 0 the bundle replaces dst_orig, and
    // 0 returns dst_orig and drops the dummy. Exactly one of the two routes is released when the
    // flow goes on.
    if (num_xfrms < 0) {
        XFRM_INC_STATS(net, XFRM_MIB_OUTPOLBLOCK);
        err = -EPERM;
        goto error;
    } else if (num_xfrms > 0) {
        dst_release(dst_orig);
    } else {
        dst_release(dst);
        dst = dst_orig;
    }
ok:
    xfrm_pols_put(pols, drop_pols);
    // Only the head is looked at, so a tunnel further down the chain does not set the flag.
    if (dst && dst->xfrm && dst->xfrm->props.mode == XFRM_MODE_TUNNEL)
        dst->flags |= XFRM_DST_XFRM_TUNNEL;
    return dst;

nopol:
    if (!(flags & XFRM_LOOKUP_ICMP)) {
        dst = dst_orig;
        goto ok;
    }
    err = -ENOENT;
error:
    dst_release(dst);
dropdst:
    dst_release(dst_orig);
    xfrm_pols_put(pols, drop_pols);
    return reinterpret_cast<struct dst_entry *>(ERR_PTR(err));
}
EXPORT_SYMBOL(xfrm_lookup);

// Bundles carry DST_OBSOLETE_FORCE_CHK, which is negative, so that users come here before each
// reuse. Any other bundle is stale; null tells the user to look the route up again. The reference
// is not released here.
struct dst_entry *xfrm_dst_check(struct dst_entry *dst, u32 cookie)
{
    if (dst->obsolete < 0 && xfrm_bundle_ok(as_xdst(dst)))
        return dst;
    return nullptr;
}

unsigned int xfrm_default_advmss(const struct dst_entry *dst)
{
    return dst_metric_advmss(dst->path);
}

unsigned int xfrm_mtu(const struct dst_entry *dst)
{
    // Uses the value computed for the chain if there is one; 0 means unset, as in a dummy entry,
    // and the plain route below answers instead.
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : dst_mtu(dst->path);
}

struct dst_entry *xfrm_negative_advice(struct dst_entry *dst)
{
    if (dst && dst->obsolete) {
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

void xfrm_link_failure(struct sk_buff *skb) {}

struct neighbour *xfrm_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb,
                                    const void *daddr)
{
    return dst->path->ops->neigh_lookup(dst, skb, daddr);
}

// Starts at the child, so the head itself is not changed here. Elements on the departing device
// are moved to loopback, taking a reference on the new device and giving back the old one; the
// walk stops at the first that does not match.
void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev)
{
    while ((dst = dst->child) && dst->xfrm && dst->dev == dev) {
        dst->dev = dev_net(dev)->loopback_dev;
        dev_hold(dst->dev);
        dev_put(dev);
    }
}
EXPORT_SYMBOL(xfrm_dst_ifdown);

// Timer handler of a policy's hold queue; it runs with the reference the pending timer owned and
// puts it at the end. The first packet serves as a probe: if its flow now resolves to a real
// route, the whole queue is sent, otherwise the timer is set again.
void xfrm_policy_queue_process(unsigned long arg)
{
    auto *pol = reinterpret_cast<struct xfrm_policy *>(arg);
    struct xfrm_policy_queue *pq = &pol->polq;
    struct net *net = xp_net(pol);
    struct sk_buff_head list;
    struct flowi fl;
    struct dst_entry *dst;
    struct sk_buff *skb;

    spin_lock(&pq->hold_queue.lock);
    skb = skb_peek(&pq->hold_queue);
    if (!skb) {
        spin_unlock(&pq->hold_queue.lock);
        goto out;
    }
    dst = skb_dst(skb);
    {
        struct sock *sk = skb->sk;
        if (__xfrm_decode_session(skb, &fl, dst->ops->family, 0)) {
            spin_unlock(&pq->hold_queue.lock);
            purge_queue(pq);
            goto out;
        }
        // xfrm_lookup consumes a reference on the route it is given, so one is taken on the plain
        // route under the bundle.
        dst_hold(dst->path);
        dst = xfrm_lookup(net, dst->path, &fl, sk, 0);
    }
    if (IS_ERR(dst)) {
        spin_unlock(&pq->hold_queue.lock);
        purge_queue(pq);
        goto out;
    }
    if (dst->flags & XFRM_DST_XFRM_QUEUE) {
        dst_release(dst);
        // The wait doubles with each failed probe, for example 10, 20, 40 ticks. Once the timeout
        // has reached the maximum, the waiting packets are dropped.
        if (pq->timeout >= XFRM_QUEUE_TMO_MAX) {
            spin_unlock(&pq->hold_queue.lock);
            purge_queue(pq);
            goto out;
        }
        pq->timeout = pq->timeout << 1;
        if (!mod_timer(&pq->hold_timer, jiffies + pq->timeout))
            xfrm_pol_hold(pol);
        spin_unlock(&pq->hold_queue.lock);
        goto out;
    }
    // The probe's result is not kept, because each packet below is looked up by its own flow.
    dst_release(dst);

    __skb_queue_head_init(&list);
    skb_queue_splice_init(&pq->hold_queue, &list);
    pq->timeout = 0;
    spin_unlock(&pq->hold_queue.lock);

    while (!skb_queue_empty(&list)) {
        skb = __skb_dequeue(&list);
        if (__xfrm_decode_session(skb, &fl, skb_dst(skb)->ops->family, 0)) {
            kfree_skb(skb);
            continue;
        }
        dst_hold(skb_dst(skb)->path);
        dst = xfrm_lookup(net, skb_dst(skb)->path, &fl, skb->sk, 0);
        if (IS_ERR(dst)) {
            kfree_skb(skb);
            continue;
        }
        hx_reset(skb);
        skb_dst_drop(skb);
        skb_dst_set(skb, dst);
        // If states are missing again for this flow, the new route is a queueing bundle and the
        // packet goes back to a hold queue.
        dst_output(skb);
    }
out:
    xfrm_pol_put(pol);
}

// Moves packets waiting on a replaced policy to its successor. The old timer's policy reference is
// put only if the timer was still pending; a handler already running puts its own.
void xfrm_policy_requeue(struct xfrm_policy *old, struct xfrm_policy *new_)
{
    struct xfrm_policy_queue *pq = &old->polq;
    struct sk_buff_head list;
    __skb_queue_head_init(&list);
    spin_lock_bh(&pq->hold_queue.lock);
    skb_queue_splice_init(&pq->hold_queue, &list);
    if (del_timer(&pq->hold_timer))
        xfrm_pol_put(old);
    spin_unlock_bh(&pq->hold_queue.lock);
    if (skb_queue_empty(&list))
        return;

    pq = &new_->polq;
    spin_lock_bh(&pq->hold_queue.lock);
    // At the head, in their order: they were waiting first.
    while (struct sk_buff *skb = __skb_dequeue_tail(&list))
        __skb_queue_head(&pq->hold_queue, skb);
    pq->timeout = XFRM_QUEUE_TMO_MIN;
    // Due at once, since the new policy may already have its states.
    if (!mod_timer(&pq->hold_timer, jiffies))
        xfrm_pol_hold(new_);
    spin_unlock_bh(&pq->hold_queue.lock);
}

// Returns 1 if the packet may be forwarded and 0 if not. On a failed lookup the packet is left
// with no route, because xfrm_lookup has already released the old one; for the same reason the new
// route is set without dropping the old.
int __xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
    struct net *net = dev_net(skb->dev);
    struct flowi fl;
    if (xfrm_decode_session(skb, &fl, family) < 0) {
        XFRM_INC_STATS(net, XFRM_MIB_FWDHDRERROR);
        return 0;
    }
    skb_dst_force(skb);
    struct dst_entry *dst = xfrm_lookup(net, skb_dst(skb), &fl, nullptr, 0);
    int res = 1;
    if (IS_ERR(dst)) {
        res = 0;
        dst = nullptr;
    }
    skb_dst_set(skb, dst);
    return res;
}
EXPORT_SYMBOL(__xfrm_route_forward);

void xfrm_garbage_collect_deferred(struct net *net)
{
    flow_cache_flush_deferred();
    __xfrm_garbage_collect(net);
}

// The cache is flushed first and then the socket bundles are freed, so both kinds of bundle are
// covered. The deferred form differs only in how it flushes the cache.
void xfrm_garbage_collect(struct net *net)
{
    flow_cache_flush();
    __xfrm_garbage_collect(net);
}
EXPORT_SYMBOL(xfrm_garbage_collect);

static int xfrm_dev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(static_cast<const struct netdev_notifier_info *>(ptr));
    // Bundles hold references on routes and devices, so those of the whole namespace are let go
    // when a device goes down, not just the ones using it.
    if (event == NETDEV_DOWN)
        xfrm_garbage_collect(dev_net(dev));
    return NOTIFY_DONE;
}

struct notifier_block xfrm_dev_notifier = {
    .notifier_call = xfrm_dev_event,
};

}  // extern "C"
