// The input policy check: the transforms a received packet went through
// (its security path) must be the ones its input or forward policy asks
// for, in order; a packet that needs none must not have come out of a
// tunnel nobody asked for. Also the flow key of a received packet.
#include <tovra/net/xfrm_glue.h>
#include <tovra/ferrowan.h>
#include <tovra/netdevice.h>
#include <tovra/security.h>
#include <tovra/timekeeping.h>

extern "C" {

constexpr u8 kAnyIpsecProto = 255;

// An empty path for packets without one.
static const struct sec_path no_path = {};

static bool xfrm_state_ok(const struct xfrm_tmpl *tmpl, const struct xfrm_state *x,
                   unsigned short family)
{
    if (xfrm_state_kern(x))
        return tmpl->optional && (xfrm_addr_any(&tmpl->saddr, tmpl->encap_family) ||
                                  xfrm_addr_equal(&tmpl->saddr, &x->props.saddr,
                                                  tmpl->encap_family));
    return x->id.proto == tmpl->id.proto &&
           (x->id.spi == tmpl->id.spi || !tmpl->id.spi) &&
           (x->props.reqid == tmpl->reqid || !tmpl->reqid) &&
           x->props.mode == tmpl->mode &&
           (tmpl->allalgs || xfrm_alg_in_mask(tmpl->aalgos, x->props.aalgo) ||
            !(xfrm_id_proto_match(tmpl->id.proto, kAnyIpsecProto))) &&
           !(x->props.mode != XFRM_MODE_TRANSPORT &&
             !xfrm_addr_any(&tmpl->saddr, family) &&
             !xfrm_addr_equal(&tmpl->saddr, &x->props.saddr, family));
}

// The next index into the path after the state that satisfies tmpl, start
// for an optional template that nothing satisfies, -1 for a mandatory one,
// or -2 - i when the state at i, not in transport mode, breaks the order.
static int xfrm_policy_ok(const struct xfrm_tmpl *tmpl, const struct sec_path *sp, int start,
                   unsigned short family)
{
    int idx = start;
    if (tmpl->optional) {
        if (tmpl->mode == XFRM_MODE_TRANSPORT)
            return start;
    } else {
        start = -1;
    }
    for (; idx < sp->len; idx++) {
        if (xfrm_state_ok(tmpl, sp->xvec[idx], family))
            return ++idx;
        if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
            if (start == -1)
                start = -2 - idx;
            break;
        }
    }
    return start;
}

static bool secpath_has_nontransport(const struct sec_path *sp, int k, int *idxp)
{
    for (; k < sp->len; k++) {
        if (sp->xvec[k]->props.mode != XFRM_MODE_TRANSPORT) {
            *idxp = k;
            return true;
        }
    }
    return false;
}

// Gives the state's type a chance to tell the key managers.
static void xfrm_secpath_reject(int idx, struct sk_buff *skb, const struct flowi *fl)
{
    if (!skb->sp || idx < 0 || idx >= skb->sp->len)
        return;
    struct xfrm_state *x = skb->sp->xvec[idx];
    if (!x->type->reject)
        return;
    x->type->reject(x, skb, fl);
}

}  // extern "C"

extern "C" {

int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family,
                          int reverse)
{
    struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(u16(family));
    if (unlikely(!afinfo))
        return -EAFNOSUPPORT;
    afinfo->decode_session(skb, fl, reverse);
    xfrm_policy_put_afinfo(afinfo);
    return security_xfrm_decode_session(skb, &fl->flowi_secid);
}
EXPORT_SYMBOL(__xfrm_decode_session);

int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family)
{
    struct net *net = xfrm_skb_net(sk, skb);
    struct xfrm_policy *pol;
    struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX];
    int npols = 0;
    int xfrm_nr;
    int pi;
    int reverse;
    struct flowi fl;
    u8 fl_dir;
    int xerr_idx = -1;

    reverse = dir & ~XFRM_POLICY_MASK;
    dir &= XFRM_POLICY_MASK;
    fl_dir = u8(dir);

    if (__xfrm_decode_session(skb, &fl, family, reverse) < 0) {
        XFRM_INC_STATS_BH(net, XFRM_MIB_INHDRERROR);
        return 0;
    }
    {
        void (*nat)(struct sk_buff *, struct flowi *);
        rcu_read_lock();
        nat = rcu_dereference(hx_nat_decode_session_hook);
        if (nat)
            nat(skb, &fl);
        rcu_read_unlock();
    }

    // Every state used must have been allowed to carry this flow.
    if (skb->sp) {
        for (int i = skb->sp->len - 1; i >= 0; i--) {
            struct xfrm_state *x = skb->sp->xvec[i];
            if (!xfrm_selector_match(&x->sel, &fl, family)) {
                XFRM_INC_STATS_BH(net, XFRM_MIB_INSTATEMISMATCH);
                return 0;
            }
        }
    }

    pol = nullptr;
    if (sk && sk->sk_policy[dir]) {
        pol = xfrm_sk_policy_lookup(sk, dir, &fl);
        if (IS_ERR(pol)) {
            XFRM_INC_STATS_BH(net, XFRM_MIB_INPOLERROR);
            return 0;
        }
    }
    if (!pol) {
        struct flow_cache_object *flo =
            flow_cache_lookup(net, &fl, u16(family), fl_dir, xfrm_policy_lookup, nullptr);
        if (IS_ERR_OR_NULL(flo))
            pol = reinterpret_cast<struct xfrm_policy *>(flo);
        else
            pol = container_of(flo, struct xfrm_policy, flo);
    }
    if (IS_ERR(pol)) {
        XFRM_INC_STATS_BH(net, XFRM_MIB_INPOLERROR);
        return 0;
    }

    if (!pol) {
        if (skb->sp && secpath_has_nontransport(skb->sp, 0, &xerr_idx)) {
            xfrm_secpath_reject(xerr_idx, skb, &fl);
            XFRM_INC_STATS_BH(net, XFRM_MIB_INNOPOLS);
            return 0;
        }
        return 1;
    }

    pol->curlft.use_time = get_seconds();
    pols[0] = pol;
    npols++;
    if (pols[0]->type != XFRM_POLICY_TYPE_MAIN) {
        pols[1] = xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_MAIN, &fl, u16(family),
                                            XFRM_POLICY_IN);
        if (pols[1]) {
            if (IS_ERR(pols[1])) {
                XFRM_INC_STATS_BH(net, XFRM_MIB_INPOLERROR);
                xfrm_pol_put(pols[0]);
                return 0;
            }
            pols[1]->curlft.use_time = get_seconds();
            npols++;
        }
    }

    if (pol->action == XFRM_POLICY_ALLOW) {
        const struct sec_path *sp = skb->sp ? skb->sp : &no_path;
        struct xfrm_tmpl *tp[XFRM_MAX_DEPTH];
        struct xfrm_tmpl *stp[XFRM_MAX_DEPTH];
        struct xfrm_tmpl **tpp = tp;
        int ti = 0;
        int i, k;

        for (pi = 0; pi < npols; pi++) {
            if (pols[pi] != pol && pols[pi]->action != XFRM_POLICY_ALLOW) {
                XFRM_INC_STATS_BH(net, XFRM_MIB_INPOLBLOCK);
                goto reject;
            }
            if (ti + pols[pi]->xfrm_nr >= XFRM_MAX_DEPTH) {
                XFRM_INC_STATS_BH(net, XFRM_MIB_INBUFFERERROR);
                goto reject_error;
            }
            for (i = 0; i < pols[pi]->xfrm_nr; i++)
                tpp[ti++] = &pols[pi]->xfrm_vec[i];
        }
        xfrm_nr = ti;
        if (npols > 1) {
            xfrm_tmpl_sort(stp, tpp, xfrm_nr, family, net);
            tpp = stp;
        }

        // Templates outermost last; the path outermost first.
        for (i = xfrm_nr - 1, k = 0; i >= 0; i--) {
            k = xfrm_policy_ok(tpp[i], sp, k, family);
            if (k < 0) {
                if (k < -1)
                    xerr_idx = -(2 + k);
                XFRM_INC_STATS_BH(net, XFRM_MIB_INTMPLMISMATCH);
                goto reject;
            }
        }
        if (secpath_has_nontransport(sp, k, &xerr_idx)) {
            XFRM_INC_STATS_BH(net, XFRM_MIB_INTMPLMISMATCH);
            goto reject;
        }
        xfrm_pols_put(pols, npols);
        return 1;
    }
    XFRM_INC_STATS_BH(net, XFRM_MIB_INPOLBLOCK);

reject:
    xfrm_secpath_reject(xerr_idx, skb, &fl);
reject_error:
    xfrm_pols_put(pols, npols);
    return 0;
}
EXPORT_SYMBOL(__xfrm_policy_check);

}  // extern "C"
