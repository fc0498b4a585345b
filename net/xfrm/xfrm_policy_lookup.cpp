// Finding the policy of a flow: selector matching, the database lookup by
// type and direction, the flow-cache resolver, and the two per-socket
// policies (lookup, installation by socket option, replacement, copying).
#include <tovra/net/xfrm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/security.h>
#include <tovra/timekeeping.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <tovra/rculist.h>
#include <tovra/byteorder.h>
#include "xfrm_internal.h"

using namespace xfrm;

static __be16 xfrm_flowi_dport(const struct flowi *fl, const union flowi_uli *uli)
{
    switch (fl->flowi_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_SCTP:
        return uli->ports.dport;
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
        return htons(uli->icmpt.code);
    case IPPROTO_GRE:
        return htons(ntohl(uli->gre_key) & 0xffff);
    }
    return 0;
}

static __be16 xfrm_flowi_sport(const struct flowi *fl, const union flowi_uli *uli)
{
    switch (fl->flowi_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_SCTP:
        return uli->ports.sport;
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
        return htons(uli->icmpt.type);
    case 135:   // mobility header
        return htons(uli->mht.type);
    case IPPROTO_GRE:
        return htons(ntohl(uli->gre_key) >> 16);
    }
    return 0;
}

static bool addr4_match(__be32 a, __be32 b, u8 prefixlen)
{
    if (prefixlen == 0)
        return true;
    if (prefixlen > 32)
        return false;
    return !((a ^ b) & htonl(0xffffffffU << (32 - prefixlen)));
}

// Prefixes longer than the address never match: nothing past it is read.
static bool addr6_match(const __be32 *a1, const __be32 *a2, u8 prefixlen)
{
    if (prefixlen > 128)
        return false;
    unsigned int pdw = prefixlen >> 5;
    unsigned int pbi = prefixlen & 0x1f;
    if (pdw && memcmp(a1, a2, pdw << 2))
        return false;
    if (pbi) {
        __be32 mask = htonl(0xffffffffU << (32 - pbi));
        if ((a1[pdw] ^ a2[pdw]) & mask)
            return false;
    }
    return true;
}

static bool ports_match(const struct xfrm_selector *sel, const struct flowi *fl,
                        const union flowi_uli *uli)
{
    return !((xfrm_flowi_dport(fl, uli) ^ sel->dport) & sel->dport_mask) &&
           !((xfrm_flowi_sport(fl, uli) ^ sel->sport) & sel->sport_mask) &&
           (fl->flowi_proto == sel->proto || !sel->proto) &&
           (fl->flowi_oif == sel->ifindex || !sel->ifindex);
}

static bool __xfrm4_selector_match(const struct xfrm_selector *sel, const struct flowi *fl)
{
    const struct flowi4 *fl4 = &fl->u.ip4;
    return addr4_match(fl4->daddr, sel->daddr.a4, sel->prefixlen_d) &&
           addr4_match(fl4->saddr, sel->saddr.a4, sel->prefixlen_s) &&
           ports_match(sel, fl, &fl4->uli);
}

static bool __xfrm6_selector_match(const struct xfrm_selector *sel, const struct flowi *fl)
{
    const struct flowi6 *fl6 = &fl->u.ip6;
    return addr6_match((const __be32 *)&fl6->daddr, sel->daddr.a6, sel->prefixlen_d) &&
           addr6_match((const __be32 *)&fl6->saddr, sel->saddr.a6, sel->prefixlen_s) &&
           ports_match(sel, fl, &fl6->uli);
}

extern "C" bool xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl,
                                    unsigned short family)
{
    switch (family) {
    case AF_INET:
        return __xfrm4_selector_match(sel, fl);
    case AF_INET6:
        return __xfrm6_selector_match(sel, fl);
    }
    return false;
}
EXPORT_SYMBOL(xfrm_selector_match);

// 0 on a match, -ESRCH on none, or the security module's error.
extern "C" {
static int xfrm_policy_match(const struct xfrm_policy *pol, const struct flowi *fl, u8 type,
                             u16 family, int dir)
{
    if (pol->family != family || (fl->flowi_mark & pol->mark.m) != pol->mark.v ||
        pol->type != type)
        return -ESRCH;
    if (!xfrm_selector_match(&pol->selector, fl, family))
        return -ESRCH;
    return security_xfrm_policy_lookup(pol->security, fl->flowi_secid, dir);
}
}

extern "C" struct xfrm_policy *xfrm_policy_lookup_bytype(struct net *net, u8 type,
                                                         const struct flowi *fl, u16 family,
                                                         u8 dir)
{
    const xfrm_address_t *daddr = xfrm_flowi_daddr(fl, family);
    const xfrm_address_t *saddr = xfrm_flowi_saddr(fl, family);
    if (unlikely(!daddr || !saddr) || dir >= XFRM_POLICY_MAX)
        return nullptr;

    struct xfrm_policy *pol, *ret = nullptr;
    u32 priority = ~0U;
    read_lock_bh(&net->xfrm.xfrm_policy_lock);
    hlist_for_each_entry(pol, policy_hash_direct(net, daddr, saddr, family, dir), bydst) {
        int err = xfrm_policy_match(pol, fl, type, family, dir);
        if (err == -ESRCH)
            continue;
        if (err) {
            ret = (struct xfrm_policy *)ERR_PTR(err);
            goto fail;
        }
        ret = pol;
        priority = ret->priority;
        break;
    }
    hlist_for_each_entry(pol, &net->xfrm.policy_inexact[dir], bydst) {
        // The list is kept in ascending priority: nothing further can win.
        if (pol->priority >= priority)
            break;
        int err = xfrm_policy_match(pol, fl, type, family, dir);
        if (err == -ESRCH)
            continue;
        if (err) {
            ret = (struct xfrm_policy *)ERR_PTR(err);
            goto fail;
        }
        ret = pol;
        break;
    }
    if (ret)
        xfrm_pol_hold(ret);
fail:
    read_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return ret;
}
EXPORT_SYMBOL(xfrm_policy_lookup_bytype);

extern "C" struct xfrm_policy *__xfrm_policy_lookup(struct net *net, const struct flowi *fl,
                                                    u16 family, u8 dir)
{
    // A racing insertion may be seen or not, as with the lock.
    if (READ_ONCE(net->xfrm.policy_sub_count)) {
        struct xfrm_policy *pol =
            xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_SUB, fl, family, dir);
        if (pol)
            return pol;
    }
    return xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_MAIN, fl, family, dir);
}

extern "C" struct flow_cache_object *xfrm_policy_lookup(struct net *net, const struct flowi *fl,
                                                        u16 family, u8 dir,
                                                        struct flow_cache_object *old_obj,
                                                        void *ctx)
{
    if (old_obj)
        xfrm_pol_put(container_of(old_obj, struct xfrm_policy, flo));
    struct xfrm_policy *pol = __xfrm_policy_lookup(net, fl, family, dir);
    if (IS_ERR_OR_NULL(pol))
        return (struct flow_cache_object *)pol;
    // One reference for the cache, one for the caller.
    xfrm_pol_hold(pol);
    return &pol->flo;
}

// ---- per-socket policies ----

extern "C" struct xfrm_policy *xfrm_sk_policy_lookup(struct sock *sk, int dir,
                                                     const struct flowi *fl)
{
    struct net *net = sock_net(sk);
    struct xfrm_policy *pol;

    if (dir < 0 || dir > XFRM_POLICY_OUT)
        return nullptr;
    read_lock_bh(&net->xfrm.xfrm_policy_lock);
    pol = sk->sk_policy[dir];
    if (pol) {
        bool match = xfrm_selector_match(&pol->selector, fl, sk->sk_family);
        if (match && (sk->sk_mark & pol->mark.m) == pol->mark.v) {
            int err = security_xfrm_policy_lookup(pol->security, fl->flowi_secid, dir);
            if (!err)
                xfrm_pol_hold(pol);
            else if (err == -ESRCH)
                pol = nullptr;
            else
                pol = (struct xfrm_policy *)ERR_PTR(err);
        } else {
            pol = nullptr;
        }
    }
    read_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return pol;
}

extern "C" int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol)
{
    struct net *net = pol ? xp_net(pol) : sock_net(sk);

    if (dir < 0 || dir > XFRM_POLICY_OUT)
        return -EINVAL;
    if (pol && pol->type != XFRM_POLICY_TYPE_MAIN)
        return -EINVAL;

    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    struct xfrm_policy *old_pol = sk->sk_policy[dir];
    sk->sk_policy[dir] = pol;
    if (pol) {
        pol->curlft.add_time = get_seconds();
        pol->index = xfrm_gen_index(net, XFRM_POLICY_MAX + dir, 0);
        __xfrm_policy_link(pol, XFRM_POLICY_MAX + dir);
    }
    if (old_pol) {
        if (pol)
            xfrm_policy_requeue(old_pol, pol);
        __xfrm_policy_unlink(old_pol, XFRM_POLICY_MAX + dir);
    }
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);

    if (old_pol)
        xfrm_policy_kill(old_pol);
    return 0;
}

extern "C" {
static struct xfrm_policy *clone_policy(const struct xfrm_policy *old, int dir)
{
    struct xfrm_policy *newp = xfrm_policy_alloc(xp_net(old), GFP_ATOMIC);
    if (!newp)
        return nullptr;
    newp->selector = old->selector;
    if (security_xfrm_policy_clone(old->security, &newp->security)) {
        newp->walk.dead = 1;
        xfrm_pol_put(newp);
        return nullptr;
    }
    newp->lft = old->lft;
    newp->curlft = old->curlft;
    newp->mark = old->mark;
    newp->action = old->action;
    newp->flags = old->flags;
    newp->xfrm_nr = old->xfrm_nr;
    newp->index = old->index;
    newp->type = old->type;
    newp->family = old->family;
    memcpy(newp->xfrm_vec, old->xfrm_vec, newp->xfrm_nr * sizeof(struct xfrm_tmpl));

    struct net *net = xp_net(old);
    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    __xfrm_policy_link(newp, XFRM_POLICY_MAX + dir);
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
    xfrm_pol_put(newp);
    return newp;
}
}

extern "C" int __xfrm_sk_clone_policy(struct sock *sk)
{
    // The copy starts with the listener's pointers: they are not its own.
    struct xfrm_policy *p0 = sk->sk_policy[0], *p1 = sk->sk_policy[1];
    sk->sk_policy[0] = sk->sk_policy[1] = nullptr;
    if (p0 && (sk->sk_policy[0] = clone_policy(p0, 0)) == nullptr)
        return -ENOMEM;
    if (p1 && (sk->sk_policy[1] = clone_policy(p1, 1)) == nullptr)
        return -ENOMEM;
    return 0;
}

// A packet of the socket may be looking its policy up on another CPU while
// the socket goes: the slot is emptied under the lock that lookup takes,
// before the policy is killed, so the lookup either holds its own
// reference already or finds none.
extern "C" void xfrm_sk_free_policy(struct sock *sk)
{
    for (int dir = XFRM_POLICY_IN; dir <= XFRM_POLICY_OUT; dir++)
        if (sk->sk_policy[dir])
            (void)xfrm_sk_policy_insert(sk, dir, nullptr);
}

extern "C" int xfrm_user_policy(struct sock *sk, int optname, user_ptr<u8> optval, int optlen)
{
    if (optlen <= 0 || optlen > (int)PAGE_SIZE)
        return -EMSGSIZE;
    auto *data = (u8 *)kmalloc(optlen, GFP_KERNEL);
    if (!data)
        return -ENOMEM;
    int err = -EFAULT;
    if (copy_from_user(data, optval, optlen))
        goto out;

    {
        struct xfrm_policy *pol = nullptr;
        err = -EINVAL;
        rcu_read_lock();
        struct xfrm_mgr *km;
        list_for_each_entry_rcu(km, &xfrm_km_list, list) {
            if (!km->compile_policy)
                continue;
            pol = km->compile_policy(sk, optname, data, optlen, &err);
            if (err >= 0)
                break;
        }
        rcu_read_unlock();
        if (err >= 0 && !pol)
            err = -EINVAL;
        if (err >= 0) {
            int ierr = xfrm_sk_policy_insert(sk, err, pol);
            if (ierr)
                pol->walk.dead = 1;     // never linked: the put frees it
            xfrm_pol_put(pol);
            err = ierr;
        }
    }
out:
    kfree(data);
    return err;
}
EXPORT_SYMBOL(xfrm_user_policy);
