// Resolving a template to a security association: the best valid state, or
// a larval acquire state and a question to the key managers; the acquire
// states' own lookups, SPI allocation, and the lifetimes of every state (the
// per-state timer and the per-packet byte and packet limits).
#include <tovra/net/xfrm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/security.h>
#include <tovra/timekeeping.h>
#include <tovra/random.h>
#include <tovra/audit.h>
#include <tovra/auditsc.h>
#include <tovra/cred.h>
#include <tovra/export.h>
#include <tovra/byteorder.h>
#include "xfrm_internal.h"

using namespace xfrm;

extern "C" {
// Source of the numbers xfrm_get_acqseq hands out. It is incremented atomically, so callers need
// no lock.
atomic_t acqseq = ATOMIC_INIT(0);
}

// The destination must match exactly, while the source is looser: an unset source on either side,
// in the request or in the state, is accepted as a match.
static bool xfrm_state_addr_check(const struct xfrm_state *x, const xfrm_address_t *daddr,
                                  const xfrm_address_t *saddr, unsigned short family)
{
    if (!xfrm_addr_equal(&x->id.daddr, daddr, family))
        return false;
    return xfrm_addr_equal(&x->props.saddr, saddr, family) ||
           xfrm_addr_any(saddr, family) || xfrm_addr_any(&x->props.saddr, family);
}

extern "C" {
// Weighs one candidate and records the outcome through the three pointers, so xfrm_state_find can
// call it across two chains and decide at the end. States other than the four handled here leave
// the results untouched.
static void xfrm_state_look_at(struct xfrm_policy *pol, struct xfrm_state *x,
                               const struct flowi *fl, unsigned short family,
                               struct xfrm_state **best, bool *acq_in_progress, int *error)
{
    switch (x->km.state) {
    case XFRM_STATE_VALID:
        // A selector family of zero means the state carries no selector of its own, so it is not
        // tested against the flow; the security check still applies.
        if ((x->sel.family && !xfrm_selector_match(&x->sel, fl, x->sel.family)) ||
            !security_xfrm_state_pol_flow_match(x, pol, fl))
            return;
        // A state that is not yet dying beats a dying one, and among equals the later add time
        // wins. With candidates added at 100 and 200, both not dying, the second is taken; if the
        // second is dying, the first stays. Traffic thus moves to the replacement once a rekey has
        // installed it.
        if (!*best || ((*best)->km.dying > x->km.dying) ||
            ((*best)->km.dying == x->km.dying && (*best)->curlft.add_time < x->curlft.add_time))
            *best = x;
        break;
    case XFRM_STATE_ACQ:
        *acq_in_progress = true;
        break;
    case XFRM_STATE_ERROR:
    case XFRM_STATE_EXPIRED:
        // A dead end for this flow: the error stops xfrm_state_find from creating a new acquire
        // state, but it does not displace a valid state found before or after it.
        if (xfrm_selector_match(&x->sel, fl, x->sel.family) &&
            security_xfrm_state_pol_flow_match(x, pol, fl))
            *error = -ESRCH;
        break;
    default:
        break;
    }
}
}

// Fills a fresh state in two steps that may belong to different address families: the selector
// describes the flow, in family, while the addresses and properties come from the template, in
// encap_family. An IPv6 flow in an IPv4 tunnel takes the selector from the IPv6 handler and the
// rest from the IPv4 one.
static int xfrm_init_tempstate(struct xfrm_state *x, const struct flowi *fl,
                               const struct xfrm_tmpl *tmpl, const xfrm_address_t *daddr,
                               const xfrm_address_t *saddr, unsigned short family)
{
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    afinfo->init_tempsel(&x->sel, fl);
    if (family != tmpl->encap_family) {
        // The first handler is released before the second is fetched, so on either error return no
        // handler reference is left held.
        xfrm_state_put_afinfo(afinfo);
        afinfo = xfrm_state_get_afinfo(tmpl->encap_family);
        if (!afinfo)
            return -EAFNOSUPPORT;
    }
    afinfo->init_temprop(x, tmpl, daddr, saddr);
    xfrm_state_put_afinfo(afinfo);
    return 0;
}

// Compares the parts that do not depend on addresses or the flow. The state's mask is applied to
// the caller's mark: a state with v 5 and m 0xf accepts mark 0x15, since 0x15 & 0xf is 5, and one
// with v and m both zero accepts any mark. A template SPI of zero accepts any SPI.
static bool tmpl_matches(const struct xfrm_state *x, const struct xfrm_tmpl *tmpl,
                         unsigned short encap_family, u32 mark)
{
    return x->props.family == encap_family && x->props.reqid == tmpl->reqid &&
           (mark & x->mark.m) == x->mark.v && !(x->props.flags & XFRM_STATE_WILDRECV) &&
           tmpl->mode == x->props.mode && tmpl->id.proto == x->id.proto &&
           (tmpl->id.spi == x->id.spi || !tmpl->id.spi);
}

// Returns a state with a reference held for the caller, or null with the reason in *err. The whole
// search and any insertion run under xfrm_state_lock, so two callers with the same need cannot
// both miss and each add an acquire state. The state returned may be a new acquire state that is
// not yet valid.
extern "C" struct xfrm_state *xfrm_state_find(const xfrm_address_t *daddr,
                                              const xfrm_address_t *saddr,
                                              const struct flowi *fl, struct xfrm_tmpl *tmpl,
                                              struct xfrm_policy *pol, int *err,
                                              unsigned short family)
{
    static xfrm_address_t saddr_wildcard = {};
    struct net *net = xp_net(pol);
    struct xfrm_state *x, *x0, *to_put = nullptr, *best = nullptr;
    bool acquire_in_progress = false;
    int error = 0;
    u32 mark = pol->mark.v & pol->mark.m;
    unsigned short encap_family = tmpl->encap_family;
    struct hlist_head *chain;

    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    chain = state_bydst(net, daddr, saddr, tmpl->reqid, encap_family);
    hlist_for_each_entry(x, chain, bydst) {
        if (tmpl_matches(x, tmpl, encap_family, mark) &&
            xfrm_state_addr_check(x, daddr, saddr, encap_family))
            xfrm_state_look_at(pol, x, fl, encap_family, &best, &acquire_in_progress, &error);
    }
    // An error alone does not stop the search here: a valid state on the wildcard chain can still
    // serve the flow.
    if (best || acquire_in_progress)
        goto found;

    // The source address is part of the hash, so states stored without one sit on a different
    // chain and need this second pass.
    hlist_for_each_entry(x, state_bydst(net, daddr, &saddr_wildcard, tmpl->reqid, encap_family),
                         bydst) {
        if (tmpl_matches(x, tmpl, encap_family, mark) &&
            xfrm_addr_equal(&x->id.daddr, daddr, encap_family))
            xfrm_state_look_at(pol, x, fl, encap_family, &best, &acquire_in_progress, &error);
    }

found:
    x = best;
    // A new acquire state is made only when nothing usable was found, no matching state reported
    // an error and no acquire is already pending.
    if (!x && !error && !acquire_in_progress) {
        // The template names an SPI that is already taken by a state the search above did not
        // accept. Adding another under the same SPI would make lookups by SPI ambiguous, so the
        // request fails instead.
        if (tmpl->id.spi &&
            (x0 = __xfrm_state_lookup(net, mark, daddr, tmpl->id.spi, tmpl->id.proto,
                                 encap_family)) != nullptr) {
            to_put = x0;
            error = -EEXIST;
            goto out;
        }
        x = xfrm_state_alloc(net);
        if (!x) {
            error = -ENOMEM;
            goto out;
        }
        // Filled from the flow, the template and the policy.
        error = xfrm_init_tempstate(x, fl, tmpl, daddr, saddr, family);
        if (error) {
            // The state was never linked into any table. It is marked dead and handed to to_put,
            // so the reference is dropped after the lock is released, and x is cleared so that the
            // exit path reports the error.
            x->km.state = XFRM_STATE_DEAD;
            to_put = x;
            x = nullptr;
            goto out;
        }
        x->mark = pol->mark;
        error = security_xfrm_state_alloc_acquire(x, pol->security, fl->flowi_secid);
        if (error) {
            x->km.state = XFRM_STATE_DEAD;
            to_put = x;
            x = nullptr;
            goto out;
        }
        // The state is linked only once a key manager has taken the request; otherwise it would
        // sit in the tables blocking the flow with nobody to complete it.
        if (km_query(x, tmpl, pol) == 0) {
            x->km.state = XFRM_STATE_ACQ;
            list_add(&x->km.all, &net->xfrm.state_all);
            // Must be read before the insertion, after which the chain is never empty.
            bool collision = !hlist_empty(chain);
            hlist_add_head(&x->bydst, chain);
            hlist_add_head(&x->bysrc, state_bysrc(net, daddr, saddr, encap_family));
            // Without an SPI there is nothing to hash by; xfrm_alloc_spi adds the state to this
            // table when it assigns one.
            if (x->id.spi)
                hlist_add_head(&x->byspi, state_byspi(net, &x->id.daddr, x->id.spi,
                                                      x->id.proto, encap_family));
            // The limit goes in before the timer starts because xfrm_timer_handler reads it to
            // decide whether the state has run out. This bounds how long an unanswered acquire
            // lives.
            x->lft.hard_add_expires_seconds = net->xfrm.sysctl_acq_expires;
            start_mtimer(x, net->xfrm.sysctl_acq_expires);
            net->xfrm.state_num++;
            xfrm_hash_grow_check(net, collision);
        } else {
            x->km.state = XFRM_STATE_DEAD;
            to_put = x;
            x = nullptr;
            error = -ESRCH;
        }
    }
out:
    // *err is written only when null is returned, so a caller should look at it only then. A
    // pending acquire is reported as -EAGAIN ahead of any other error, telling the caller to
    // retry.
    if (x)
        xfrm_state_hold(x);
    else
        *err = acquire_in_progress ? -EAGAIN : error;
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    if (to_put)
        xfrm_state_put(to_put);
    return x;
}
EXPORT_SYMBOL(xfrm_state_find);

// ---- acquire states ----

namespace xfrm {

// Finds or creates an acquire state that has no SPI yet. Its callers hold xfrm_state_lock, which
// keeps the search and the linking together. Unlike xfrm_state_find, it requires both addresses to
// match exactly and sends no query to the key managers. The result carries a reference for the
// caller.
struct xfrm_state *__find_acq_core(struct net *net, const struct xfrm_mark *m,
                                   unsigned short family, u8 mode, u32 reqid, u8 proto,
                                   const xfrm_address_t *daddr, const xfrm_address_t *saddr,
                                   int create)
{
    struct hlist_head *chain = state_bydst(net, daddr, saddr, reqid, family);
    struct xfrm_state *x;
    u32 mark = m->v & m->m;

    hlist_for_each_entry(x, chain, bydst) {
        if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
            x->km.state != XFRM_STATE_ACQ || x->id.spi != 0 || x->id.proto != proto ||
            (mark & x->mark.m) != x->mark.v || !xfrm_addr_equal(&x->id.daddr, daddr, family) ||
            !xfrm_addr_equal(&x->props.saddr, saddr, family))
            continue;
        xfrm_state_hold(x);
        return x;
    }
    if (!create)
        return nullptr;

    x = xfrm_state_alloc(net);
    if (likely(x)) {
        // There is no default case: xfrm_find_acq turns other families away before getting here.
        // The selector is set to the single host pair, with full-length prefixes of 32 or 128
        // bits.
        switch (family) {
        case AF_INET:
            x->sel.daddr.a4 = daddr->a4;
            x->sel.saddr.a4 = saddr->a4;
            x->sel.prefixlen_d = 32;
            x->sel.prefixlen_s = 32;
            x->props.saddr.a4 = saddr->a4;
            x->id.daddr.a4 = daddr->a4;
            break;
        case AF_INET6:
            memcpy(x->sel.daddr.a6, daddr->a6, sizeof(x->sel.daddr.a6));
            memcpy(x->sel.saddr.a6, saddr->a6, sizeof(x->sel.saddr.a6));
            x->sel.prefixlen_d = 128;
            x->sel.prefixlen_s = 128;
            memcpy(x->props.saddr.a6, saddr->a6, sizeof(x->props.saddr.a6));
            memcpy(x->id.daddr.a6, daddr->a6, sizeof(x->id.daddr.a6));
            break;
        }
        x->km.state = XFRM_STATE_ACQ;
        x->id.proto = proto;
        x->props.family = family;
        x->props.mode = mode;
        x->props.reqid = reqid;
        x->mark.v = m->v;
        x->mark.m = m->m;
        x->lft.hard_add_expires_seconds = net->xfrm.sysctl_acq_expires;
        // A second reference, for the caller; the one from allocation stays with the tables once
        // the state is linked.
        xfrm_state_hold(x);
        start_mtimer(x, net->xfrm.sysctl_acq_expires);
        state_link(net, x, chain);
    }
    return x;
}

// There is no index by sequence number, so this walks the whole bydst table, with state_hmask as
// the last bucket index. It needs xfrm_state_lock and returns the match with a reference held.
struct xfrm_state *__xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq)
{
    for (unsigned int i = 0; i <= net->xfrm.state_hmask; i++) {
        struct xfrm_state *x;
        hlist_for_each_entry(x, net->xfrm.state_bydst + i, bydst) {
            if (x->km.seq == seq && (mark & x->mark.m) == x->mark.v &&
                x->km.state == XFRM_STATE_ACQ) {
                xfrm_state_hold(x);
                return x;
            }
        }
    }
    return nullptr;
}

} // namespace xfrm

extern "C" struct xfrm_state *xfrm_find_acq(struct net *net, const struct xfrm_mark *mark,
                                            u8 mode, u32 reqid, u8 proto,
                                            const xfrm_address_t *daddr,
                                            const xfrm_address_t *saddr, int create,
                                            unsigned short family)
{
    if (family != AF_INET && family != AF_INET6)
        return nullptr;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    struct xfrm_state *x = __find_acq_core(net, mark, family, mode, reqid, proto, daddr, saddr,
                                           create);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return x;
}
EXPORT_SYMBOL(xfrm_find_acq);

extern "C" struct xfrm_state *xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq)
{
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    struct xfrm_state *x = __xfrm_find_acq_byseq(net, mark, seq);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return x;
}
EXPORT_SYMBOL(xfrm_find_acq_byseq);

extern "C" u32 xfrm_get_acqseq(void)
{
    u32 res;
    do {
        // Zero is skipped when the counter wraps: after 0xffffffff the increment gives 0, the loop
        // runs again and 1 is returned.
        res = atomic_inc_return(&acqseq);
    } while (!res);
    return res;
}
EXPORT_SYMBOL(xfrm_get_acqseq);

// ---- SPI allocation ----

extern "C" int verify_spi_info(u8 proto, u32 min, u32 max)
{
    switch (proto) {
    case IPPROTO_AH:
    case IPPROTO_ESP:
        break;
    case IPPROTO_COMP:
        // The compression index is 16 bits.
        if (max >= 0x10000)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    // A range of one value, min equal to max, is valid. For IPPROTO_COMP the largest max accepted
    // is 0xffff.
    if (min > max)
        return -EINVAL;
    return 0;
}
EXPORT_SYMBOL(verify_spi_info);

// Takes low and high in host order and stores the SPI in network order. Returns 0 if the state
// already has an SPI, leaving it as it is, and -ENOENT if the state is dead or no value was found.
// Locks nest with x->lock outside and xfrm_state_lock inside.
extern "C" int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high)
{
    struct net *net = xs_net(x);
    u32 mark = x->mark.v & x->mark.m;
    int err = -ENOENT;
    __be32 minspi = htonl(low);
    struct xfrm_state *x0;

    spin_lock_bh(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD)
        goto unlock;
    err = 0;
    if (x->id.spi)
        goto unlock;
    err = -ENOENT;

    // The search and the linking are one step under the namespace lock:
    // a state given an SPI between them would share it.
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    if (low == high) {
        x0 = __xfrm_state_lookup(net, mark, &x->id.daddr, minspi, x->id.proto, x->props.family);
        // The lookup returns a held state, so the reference must be dropped even though only its
        // existence mattered.
        if (x0)
            xfrm_state_put(x0);
        else
            x->id.spi = minspi;
    } else {
        u32 range = high - low + 1;
        // A range of all 2^32 values wraps to 0 tries.
        for (u32 h = 0; h < range; h++) {
            // Values are drawn at random with repeats, so a nearly full range can fail while a
            // value is still free. For low 256 and high 259 the range is 4, giving at most four
            // draws from 256 to 259.
            u32 spi = low + prandom_u32() % range;
            x0 = __xfrm_state_lookup(net, mark, &x->id.daddr, htonl(spi), x->id.proto,
                                     x->props.family);
            if (!x0) {
                x->id.spi = htonl(spi);
                break;
            }
            xfrm_state_put(x0);
        }
    }
    if (x->id.spi) {
        hlist_add_head(&x->byspi, state_byspi(net, &x->id.daddr, x->id.spi, x->id.proto,
                                              x->props.family));
        err = 0;
    }
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
unlock:
    spin_unlock_bh(&x->lock);
    return err;
}
EXPORT_SYMBOL(xfrm_alloc_spi);

// ---- lifetimes ----

// Seconds from now to base + limit, held to what a long can say. The
// lifetimes are 64-bit: summed into a long, a limit of decades (or all ones)
// wraps into one that has already passed, or one far too near.
static long lifetime_left(u64 limit, u64 base, u64 now)
{
    u64 end = limit + base;
    // The sum wrapped past 64 bits, so the end is out of reach: a limit of all ones with base 100
    // sums to 99, which is below the limit.
    if (end < limit)
        return LONG_MAX;
    if (end >= now)
        return end - now > (u64)LONG_MAX ? LONG_MAX : (long)(end - now);
    // The end has passed, so the result is negative by the seconds overdue. Callers treat zero or
    // less as expired.
    return now - end > (u64)LONG_MAX ? LONG_MIN : -(long)(now - end);
}

// Checks the time limits of one state, hard ones first, then soft ones, and rearms itself for the
// nearest that remains. A hard limit deletes the state; a soft one only notifies the key managers
// so that a replacement can be negotiated. A limit of zero seconds means none.
extern "C" enum hrtimer_restart xfrm_timer_handler(struct hrtimer *me)
{
    auto *thr = container_of(me, struct tasklet_hrtimer, timer);
    auto *x = container_of(thr, struct xfrm_state, mtimer);
    const u64 now = get_seconds();
    long next = LONG_MAX;
    bool have_next = false;
    bool warn = false;
    int err = 0;
    auto take = [&](long tmo) {
        if (!have_next || tmo < next)
            next = tmo;
        have_next = true;
    };

    spin_lock(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD)
        goto out;
    // Set by xfrm_state_check_expire when a byte or packet limit is reached; it starts this timer
    // with no delay so that the deletion happens here.
    if (x->km.state == XFRM_STATE_EXPIRED)
        goto expired;
    if (x->lft.hard_add_expires_seconds) {
        const u64 limit = x->lft.hard_add_expires_seconds;
        long tmo = lifetime_left(limit, x->curlft.add_time, now);
        if (tmo <= 0) {
            // The flag says the soft add limit was the next event, so reaching the hard one first
            // means the clock jumped. With soft 80, hard 100 and saved_tmo 80, the add time
            // becomes now - 81 and the hard limit has 100 - 80 = 20 seconds left; the soft check
            // below then gets -1 and warns.
            if (x->xflags & XFRM_SOFT_EXPIRE) {
                // The clock moved: the add time is rebased, not expired.
                x->curlft.add_time = now - x->saved_tmo - 1;
                tmo = lifetime_left(limit, 0, (u64)x->saved_tmo);
                if (tmo <= 0)
                    goto expired;
            } else {
                goto expired;
            }
        }
        take(tmo);
    }
    if (x->lft.hard_use_expires_seconds) {
        // A state not yet used counts from now, so its full use limit remains and it cannot expire
        // on this limit.
        long tmo = lifetime_left(x->lft.hard_use_expires_seconds,
                                 x->curlft.use_time ? : now, now);
        if (tmo <= 0)
            goto expired;
        take(tmo);
    }
    // The soft notice has already gone out, from here or from xfrm_state_check_expire, so only the
    // hard limits still matter.
    if (x->km.dying)
        goto resched;
    if (x->lft.soft_add_expires_seconds) {
        long tmo = lifetime_left(x->lft.soft_add_expires_seconds, x->curlft.add_time,
                                 now);
        if (tmo <= 0) {
            warn = true;
            x->xflags &= ~XFRM_SOFT_EXPIRE;
        } else if (!have_next || tmo < next) {
            take(tmo);
            // Set only when this limit is the nearest so far; the saved time is what the hard
            // check uses to rebase after a clock change.
            x->xflags |= XFRM_SOFT_EXPIRE;
            x->saved_tmo = tmo;
        }
    }
    if (x->lft.soft_use_expires_seconds) {
        long tmo = lifetime_left(x->lft.soft_use_expires_seconds,
                                 x->curlft.use_time ? : now, now);
        if (tmo <= 0)
            warn = true;
        else
            take(tmo);
    }
    x->km.dying = warn;
    if (warn)
        km_state_expired(x, 0, 0);
resched:
    // With no time limit left to wait for, the timer stops.
    if (have_next)
        hrtimer_forward_now(&x->mtimer.timer, ktime_set(next, 0));
    spin_unlock(&x->lock);
    return have_next ? HRTIMER_RESTART : HRTIMER_NORESTART;

expired:
    if (x->km.state == XFRM_STATE_ACQ && x->id.spi == 0)
        x->km.state = XFRM_STATE_EXPIRED;
    err = __xfrm_state_delete(x);
    // The hard notice is sent only if this call did the deletion, while the audit record is
    // written either way with the outcome.
    if (!err)
        km_state_expired(x, 1, 0);
    xfrm_audit_state_delete(x, err ? 0 : 1, audit_get_loginuid(current),
                            audit_get_sessionid(current), 0);
out:
    spin_unlock(&x->lock);
    return HRTIMER_NORESTART;
}

// x->lock held.
extern "C" int xfrm_state_check_expire(struct xfrm_state *x)
{
    // The first call stamps the start of the use-based lifetimes, which the timer handler measures
    // from here.
    if (!x->curlft.use_time)
        x->curlft.use_time = get_seconds();
    // Unlike the limits in seconds, zero here does not mean unlimited: a hard byte limit of 0 is
    // met at once, since 0 >= 0. An unlimited state needs a very large value.
    if (x->curlft.bytes >= x->lft.hard_byte_limit ||
        x->curlft.packets >= x->lft.hard_packet_limit) {
        x->km.state = XFRM_STATE_EXPIRED;
        // Deletion is left to the timer handler, which takes x->lock itself and so proceeds once
        // the caller has released it.
        hrtimer_start(&x->mtimer.timer, ktime_set(0, 0), HRTIMER_MODE_REL);
        return -EINVAL;
    }
    if (!x->km.dying && (x->curlft.bytes >= x->lft.soft_byte_limit ||
                         x->curlft.packets >= x->lft.soft_packet_limit)) {
        // Setting dying keeps the soft notice from being repeated on later packets and makes
        // xfrm_state_look_at prefer a fresher state. The packet is still allowed.
        x->km.dying = 1;
        km_state_expired(x, 0, 0);
    }
    return 0;
}
EXPORT_SYMBOL(xfrm_state_check_expire);
