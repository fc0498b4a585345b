// Labelled IPsec: contexts on transform policies and states, which policy
// and state a flow may use, and the peer label of a packet from the states
// that processed it.
#include "include/avc.h"
#include "include/objsec.h"
#include "include/setovra_net.h"
#include <tovra/errno.h>
#include <tovra/net/xfrm.h>
#include <tovra/security.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/dst.h>
#include <uapi/tovra/in.h>

extern "C" {
// Ties security labels to IPsec policies and states and answers access questions from them. The
// alloc and clone functions build a heap record holding a label's text and SID, the free function
// releases it, and setovra_xfrm_refcount counts the live records. The lookup, flow, receive and
// postroute checks read the SID back and put it to avc_has_perm under the association class.
// setovra_xfrm_hooks_init enters the policy and state functions in the security operations table.
atomic_t setovra_xfrm_refcount = ATOMIC_INIT(0);
}

namespace {

constexpr u32 CTX_TEXT_MAX = 4096;

// The null test stays first, because callers take a true result as leave to read ctx_sid.
inline bool setovra_authorizable_ctx(const struct xfrm_sec_ctx *ctx)
{
    return ctx && ctx->ctx_doi == XFRM_SC_DOI_LSM && ctx->ctx_alg == XFRM_SC_ALG_SETOVRA;
}

inline bool setovra_authorizable_xfrm(const struct xfrm_state *x)
{
    return setovra_authorizable_ctx(x->security);
}

} // namespace

// Builds a record from a request whose header is followed directly by ctx_len bytes of label text.
// *ctxp is written only on success, and the caller then owns the record.
extern "C" int setovra_xfrm_alloc_user(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *uctx, gfp_t gfp)
{
    if (!ctxp || !uctx || uctx->ctx_doi != XFRM_SC_DOI_LSM || uctx->ctx_alg != XFRM_SC_ALG_SETOVRA)
        return -EINVAL;
    u32 str_len = uctx->ctx_len;
    if (str_len >= CTX_TEXT_MAX)
        return -ENOMEM;
    // The text must lie inside the request the caller handed in.
    if (uctx->len < sizeof(*uctx) + str_len)
        return -EINVAL;
    // The extra byte holds the NUL written below: a 20-byte label takes the struct size plus 21,
    // while ctx_len stays 20.
    auto *ctx = static_cast<struct xfrm_sec_ctx *>(kmalloc(sizeof(struct xfrm_sec_ctx) + str_len + 1, gfp));
    if (!ctx)
        return -ENOMEM;
    ctx->ctx_doi = XFRM_SC_DOI_LSM;
    ctx->ctx_alg = XFRM_SC_ALG_SETOVRA;
    ctx->ctx_len = (u16)str_len;
    memcpy(ctx->ctx_str, uctx + 1, str_len);
    ctx->ctx_str[str_len] = 0;
    // The text must map to a SID before the current task's right to set that label can be checked.
    // If either step fails, the record is freed before it is counted or handed out.
    int rc = security_context_to_sid(ctx->ctx_str, str_len, &ctx->ctx_sid, gfp);
    if (!rc)
        rc = avc_has_perm(current_sid(), ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SETCONTEXT, nullptr);
    if (rc) {
        kfree(ctx);
        return rc;
    }
    *ctxp = ctx;
    atomic_inc(&setovra_xfrm_refcount);
    return 0;
}

namespace {

// Null is accepted because unlabelled policies and states have no record, and then the count must
// not drop.
void setovra_xfrm_free(struct xfrm_sec_ctx *ctx)
{
    if (!ctx)
        return;
    atomic_dec(&setovra_xfrm_refcount);
    kfree(ctx);
}

// Deleting a labelled object needs the same SETCONTEXT right over its label as setting it did.
// This only decides; the record is released by the free hook.
int setovra_xfrm_delete(struct xfrm_sec_ctx *ctx)
{
    if (!ctx)
        return 0;
    return avc_has_perm(current_sid(), ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SETCONTEXT, nullptr);
}

int setovra_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *uctx, gfp_t gfp)
{
    return setovra_xfrm_alloc_user(ctxp, uctx, gfp);
}

int setovra_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp)
{
    if (!old_ctx)
        return 0;
    // ctx_len leaves out the NUL, hence the added 1. The copy is an allocation of its own, so it
    // is counted and later freed separately from old_ctx.
    auto *ctx = static_cast<struct xfrm_sec_ctx *>(
        kmemdup(old_ctx, sizeof(*old_ctx) + old_ctx->ctx_len + 1, GFP_ATOMIC));
    if (!ctx)
        return -ENOMEM;
    atomic_inc(&setovra_xfrm_refcount);
    *new_ctxp = ctx;
    return 0;
}

void setovra_xfrm_policy_free(struct xfrm_sec_ctx *ctx) { setovra_xfrm_free(ctx); }
int setovra_xfrm_policy_delete(struct xfrm_sec_ctx *ctx) { return setovra_xfrm_delete(ctx); }

int setovra_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *uctx)
{
    return setovra_xfrm_alloc_user(&x->security, uctx, GFP_KERNEL);
}

// Labels a state from the flow's SID instead of user text. An unlabelled policy gets an unlabelled
// state, the pairing setovra_xfrm_state_pol_flow_match demands.
int setovra_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid)
{
    if (!polsec)
        return 0;
    if (secid == 0)
        return -EINVAL;
    char *text;
    u32 len;
    if (int rc = security_sid_to_context(secid, &text, &len))
        return rc;
    // The server's length counts the terminating NUL; the record's does not.
    auto *ctx = len ? static_cast<struct xfrm_sec_ctx *>(kmalloc(sizeof(struct xfrm_sec_ctx) + len, GFP_ATOMIC))
                    : nullptr;
    if (!ctx) {
        kfree(text);
        return -ENOMEM;
    }
    ctx->ctx_doi = XFRM_SC_DOI_LSM;
    ctx->ctx_alg = XFRM_SC_ALG_SETOVRA;
    ctx->ctx_sid = secid;
    // With len 21, ctx_len becomes 20 and the NUL sits at index 20, the layout that
    // setovra_xfrm_policy_clone relies on for its size.
    ctx->ctx_len = (u16)(len - 1);
    memcpy(ctx->ctx_str, text, len);
    ctx->ctx_str[len - 1] = 0;
    kfree(text);
    x->security = ctx;
    atomic_inc(&setovra_xfrm_refcount);
    return 0;
}

void setovra_xfrm_state_free(struct xfrm_state *x) { setovra_xfrm_free(x->security); }
int setovra_xfrm_state_delete(struct xfrm_state *x) { return setovra_xfrm_delete(x->security); }

int setovra_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8)
{
    if (!ctx)
        return 0;
    if (!setovra_authorizable_ctx(ctx))
        return -EINVAL;
    int rc = avc_has_perm(fl_secid, ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__POLMATCH, nullptr);
    // A denial turns into -ESRCH, so the policy reads as not found for this flow and not as a
    // failed lookup. Other errors pass through.
    return rc == -EACCES ? -ESRCH : rc;
}

// Returns 1 for a usable state, so the avc result is inverted at the end. Either both sides carry
// a label or neither does, and the state's SID must equal the flow's: a flow with SID 5 cannot use
// a state with SID 7, whatever the rules allow.
int setovra_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi *fl)
{
    if (!xp->security)
        return x->security ? 0 : 1;
    if (!x->security || !setovra_authorizable_xfrm(x))
        return 0;
    u32 state_sid = x->security->ctx_sid;
    if (fl->flowi_secid != state_sid)
        return 0;
    return avc_has_perm(fl->flowi_secid, state_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SENDTO, nullptr) ? 0 : 1;
}

} // namespace

// The label of the states that processed skb, last applied first.
extern "C" int setovra_xfrm_skb_sid_ingress(struct sk_buff *skb, u32 *sid, int ckall)
{
    u32 sid_session = 0;
    struct sec_path *sp = skb ? skb->sp : nullptr;
    if (sp) {
        // With ckall 0 the first label found wins. With ckall set the others must agree: SIDs 7
        // and 7 give 7, while 7 and 9 give *sid 0 and -EINVAL.
        for (int i = sp->len - 1; i >= 0; i--) {
            struct xfrm_state *x = sp->xvec[i];
            if (!setovra_authorizable_xfrm(x))
                continue;
            u32 sid_this = x->security->ctx_sid;
            if (!sid_session) {
                sid_session = sid_this;
                if (!ckall)
                    break;
            } else if (sid_session != sid_this) {
                *sid = 0;
                return -EINVAL;
            }
        }
    }
    *sid = sid_session;
    return 0;
}

namespace {

// The label of the transform on skb's route, if ours.
u32 setovra_xfrm_skb_sid_egress(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (!dst)
        return 0;
    struct xfrm_state *x = dst->xfrm;
    return x && setovra_authorizable_xfrm(x) ? x->security->ctx_sid : 0;
}

int setovra_xfrm_decode_session(struct sk_buff *skb, u32 *sid, int ckall)
{
    if (!skb) {
        *sid = 0;
        return 0;
    }
    return setovra_xfrm_skb_sid_ingress(skb, sid, ckall);
}

} // namespace

extern "C" {

int setovra_xfrm_skb_sid(struct sk_buff *skb, u32 *sid)
{
    if (!skb) {
        *sid = 0;
        return 0;
    }
    // The route's transform is asked only when no state that processed the packet gave a label.
    int rc = setovra_xfrm_skb_sid_ingress(skb, sid, 0);
    if (rc == 0 && *sid == 0)
        *sid = setovra_xfrm_skb_sid_egress(skb);
    return rc;
}

int setovra_xfrm_sock_rcv_skb(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad)
{
    u32 peer_sid = SETOVRA_SID_UNLABELED;
    if (struct sec_path *sp = skb->sp) {
        // This scan starts at the first applied state, the opposite end from
        // setovra_xfrm_skb_sid_ingress.
        for (int i = 0; i < sp->len; i++) {
            struct xfrm_state *x = sp->xvec[i];
            if (setovra_authorizable_xfrm(x)) {
                peer_sid = x->security->ctx_sid;
                break;
            }
        }
    }
    // Unprotected traffic too needs a rule, for the unlabeled peer.
    return avc_has_perm(sk_sid, peer_sid, SECCLASS_ASSOCIATION, ASSOCIATION__RECVFROM, ad);
}

int setovra_xfrm_postroute_last(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad, u8 proto)
{
    switch (proto) {
    case IPPROTO_AH:
    case IPPROTO_ESP:
    case IPPROTO_COMP:
        return 0;
    default:
        break;
    }
    // Stacked transforms hang off the child chain, so a labelled state at any depth ends the
    // search without the unlabeled check.
    for (struct dst_entry *dst = skb_dst(skb); dst; dst = dst->child) {
        struct xfrm_state *x = dst->xfrm;
        if (x && setovra_authorizable_xfrm(x))
            return 0;
    }
    return avc_has_perm(sk_sid, SETOVRA_SID_UNLABELED, SECCLASS_ASSOCIATION, ASSOCIATION__SENDTO, ad);
}

void setovra_xfrm_hooks_init(struct security_operations *o)
{
    o->xfrm_policy_alloc_security = setovra_xfrm_policy_alloc;
    o->xfrm_policy_clone_security = setovra_xfrm_policy_clone;
    o->xfrm_policy_free_security = setovra_xfrm_policy_free;
    o->xfrm_policy_delete_security = setovra_xfrm_policy_delete;
    o->xfrm_state_alloc = setovra_xfrm_state_alloc;
    o->xfrm_state_alloc_acquire = setovra_xfrm_state_alloc_acquire;
    o->xfrm_state_free_security = setovra_xfrm_state_free;
    o->xfrm_state_delete_security = setovra_xfrm_state_delete;
    o->xfrm_policy_lookup = setovra_xfrm_policy_lookup;
    o->xfrm_state_pol_flow_match = setovra_xfrm_state_pol_flow_match;
    o->xfrm_decode_session = setovra_xfrm_decode_session;
}

} // extern "C"
