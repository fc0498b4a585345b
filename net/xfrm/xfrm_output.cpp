// Transform output: a packet walks down its bundle, each element's state
// applied by its mode and type and the element replaced by its child;
// transport levels run back to back, and between tunnel levels the packet
// passes the stack's output hooks again.
#include <tovra/net/xfrm.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/ferrowan.h>
#include <tovra/netdev_xmit.h>
#include <tovra/netdevice.h>

extern "C" {

static int xfrm_skb_check_space(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    int nhead = dst->header_len + LL_RESERVED_SPACE(dst->dev) - skb_headroom(skb);
    int ntail = dst->dev->needed_tailroom - skb_tailroom(skb);
    if (nhead <= 0) {
        if (ntail <= 0)
            return 0;
        nhead = 0;
    } else if (ntail < 0) {
        ntail = 0;
    }
    return pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC);
}

static int xfrm_output_one(struct sk_buff *skb, int err)
{
    struct dst_entry *dst = skb_dst(skb);
    struct xfrm_state *x = dst->xfrm;
    struct net *net = xs_net(x);

    if (err <= 0)
        goto resume;

    do {
        err = xfrm_skb_check_space(skb);
        if (err) {
            XFRM_INC_STATS(net, XFRM_MIB_OUTERROR);
            goto error_nolock;
        }
        err = x->outer_mode->output(x, skb);
        if (err) {
            XFRM_INC_STATS(net, XFRM_MIB_OUTSTATEMODEERROR);
            goto error_nolock;
        }
        spin_lock_bh(&x->lock);
        if (unlikely(x->km.state != XFRM_STATE_VALID)) {
            XFRM_INC_STATS(net, XFRM_MIB_OUTSTATEINVALID);
            err = -EINVAL;
            goto error;
        }
        err = xfrm_state_check_expire(x);
        if (err) {
            XFRM_INC_STATS(net, XFRM_MIB_OUTSTATEEXPIRED);
            goto error;
        }
        err = x->repl->overflow(x, skb);
        if (err) {
            XFRM_INC_STATS(net, XFRM_MIB_OUTSTATESEQERROR);
            goto error;
        }
        x->curlft.bytes += skb->len;
        x->curlft.packets++;
        spin_unlock_bh(&x->lock);

        skb_dst_force(skb);
        err = x->type->output(x, skb);
        if (err == -EINPROGRESS)
            return err;

    resume:
        if (err) {
            XFRM_INC_STATS(net, XFRM_MIB_OUTSTATEPROTOERROR);
            goto error_nolock;
        }
        dst = skb_dst(skb);
        if (!dst->child) {
            XFRM_INC_STATS(net, XFRM_MIB_OUTERROR);
            err = -EHOSTUNREACH;
            goto error_nolock;
        }
        {
            struct dst_entry *child = dst_clone(dst->child);
            skb_dst_drop(skb);
            skb_dst_set(skb, child);
        }
        dst = skb_dst(skb);
        x = dst->xfrm;
    } while (x && !(x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL));
    return 0;

error:
    spin_unlock_bh(&x->lock);
error_nolock:
    kfree_skb(skb);
    return err;
}

static int xfrm_output_gso(struct sk_buff *skb)
{
    struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
    kfree_skb(skb);
    if (IS_ERR(segs))
        return PTR_ERR(segs);
    if (!segs)
        return -EINVAL;
    do {
        struct sk_buff *nskb = segs->next;
        segs->next = nullptr;
        int err = xfrm_output2(segs);
        if (unlikely(err)) {
            kfree_skb_list(nskb);
            return err;
        }
        segs = nskb;
    } while (segs);
    return 0;
}

int xfrm_output_resume(struct sk_buff *skb, int err)
{
    while (likely((err = xfrm_output_one(skb, err)) == 0)) {
        hx_reset(skb);
        err = skb_dst(skb)->ops->local_out(skb);
        if (unlikely(err != 1))
            goto out;
        if (!skb_dst(skb)->xfrm)
            return dst_output(skb);
        // The hook point's key must be a constant.
        if (skb_dst(skb)->ops->family == AF_INET6)
            err = hx_hook_thresh(HXPROTO_IPV6, HX_INET_POST_ROUTING, skb, nullptr,
                                 skb_dst(skb)->dev, xfrm_output2, INT_MIN);
        else
            err = hx_hook_thresh(HXPROTO_IPV4, HX_INET_POST_ROUTING, skb, nullptr,
                                 skb_dst(skb)->dev, xfrm_output2, INT_MIN);
        if (unlikely(err != 1))
            goto out;
    }
    if (err == -EINPROGRESS)
        err = 0;
out:
    return err;
}
EXPORT_SYMBOL(xfrm_output_resume);

int xfrm_output2(struct sk_buff *skb)
{
    return xfrm_output_resume(skb, 1);
}

int xfrm_output(struct sk_buff *skb)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    if (skb_is_gso(skb))
        return xfrm_output_gso(skb);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        int err = skb_checksum_help(skb);
        if (err) {
            XFRM_INC_STATS(net, XFRM_MIB_OUTERROR);
            kfree_skb(skb);
            return err;
        }
    }
    return xfrm_output2(skb);
}
EXPORT_SYMBOL_GPL(xfrm_output);

int xfrm_inner_extract_output(struct xfrm_state *x, struct sk_buff *skb)
{
    struct xfrm_mode *inner = x->inner_mode;
    if (x->sel.family == AF_UNSPEC)
        inner = xfrm_ip2inner_mode(x, xfrm_af2proto(skb_dst(skb)->ops->family));
    if (!inner)
        return -EAFNOSUPPORT;
    return inner->afinfo->extract_output(x, skb);
}
EXPORT_SYMBOL_GPL(xfrm_inner_extract_output);

void xfrm_local_error(struct sk_buff *skb, int mtu)
{
    unsigned int family;
    if (skb->protocol == htons(ETH_P_IP))
        family = AF_INET;
    else if (skb->protocol == htons(ETH_P_IPV6))
        family = AF_INET6;
    else
        return;
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return;
    afinfo->local_error(skb, u32(mtu));
    xfrm_state_put_afinfo(afinfo);
}
EXPORT_SYMBOL_GPL(xfrm_local_error);

}  // extern "C"
