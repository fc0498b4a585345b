// The association database in a namespace of each case's own: add, lookup,
// duplicates, update, flush and walks; resolution of templates with acquire
// (also raced from every CPU), the choice among valid states, SPI
// allocation (also one SPI asked for by every CPU at once); lifetimes in
// bytes and in seconds; migration; the audit records; the algorithm bitmaps.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/net/xfrm.h>
#include <tovra/net.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/skbuff.h>
#include <tovra/netlink.h>
#include <tovra/workqueue.h>
#include <tovra/user_namespace.h>
#include <tovra/byteorder.h>
#include <tovra/timekeeping.h>
#include <tovra/hrtimer.h>
#include "xfrm_internal.h"
#include "xfrm_testkm_ktest.h"
#include "xfrm_test_ktest.h"
#include "xfrm_audit_ktest.h"

using xfrm_ktest::audit_capture;

namespace {

// Owns a fresh copy of the initial namespace for the length of one case. Declared first in a case,
// it is destroyed after the locals declared below it. Check ok() before using net: the constructor
// stores whatever copy_net_ns returned, which can be an error pointer.
struct test_ns {
    struct net *net;
    test_ns() { net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net); }
    ~test_ns()
    {
        if (!IS_ERR_OR_NULL(net)) {
            put_net(net);
            // The namespace is torn down by deferred work, so the destructor waits for that queue.
            // Without the wait, a case could end while its states and policies are still being
            // freed.
            flush_workqueue(netns_wq);
        }
    }
    bool ok() const { return !IS_ERR_OR_NULL(net); }
};

// An audit identity with no login user and no session, for changes that no user asked for.
struct xfrm_audit no_audit = { .secid = 0, .loginuid = INVALID_UID, .sessionid = (u32)-1 };

xfrm_address_t a4(u8 a, u8 b, u8 c, u8 d)
{
    xfrm_address_t x = {};
    // Each octet is widened to u32 before the shift: 192 << 24 does not fit a signed int. a4(192,
    // 0, 2, 1) builds 0xc0000201 and stores it in network order.
    x.a4 = htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
    return x;
}

// A valid-looking state without type or modes: what the database itself
// needs and no more.
struct xfrm_state *mkstate(struct net *net, xfrm_address_t d, xfrm_address_t s, u32 spi,
                           u8 proto = IPPROTO_ESP, u8 mode = XFRM_MODE_TUNNEL, u32 reqid = 1,
                           u16 family = AF_INET)
{
    // The caller gets the one reference. A successful add hands it over to the tables, so a case
    // that wants to look at the state later takes a second one with xfrm_state_hold first.
    struct xfrm_state *x = xfrm_state_alloc(net);
    if (!x)
        return nullptr;
    x->id.daddr = d;
    x->id.spi = htonl(spi);
    x->id.proto = proto;
    x->props.saddr = s;
    x->props.family = family;
    x->props.mode = mode;
    x->props.reqid = reqid;
    // Set by hand, without xfrm_init_state, so the state has no type. Cases that do want the
    // set-up put the state back to VOID before they call it.
    x->km.state = XFRM_STATE_VALID;
    return x;
}

// Adds; a refused state is dropped here.
int add(struct xfrm_state *x)
{
    // On success the reference belongs to the database and the caller's pointer is borrowed; on
    // failure the state is gone when this returns. Either way the caller has nothing to put unless
    // it took a hold of its own.
    int err = xfrm_state_add(x);
    if (err) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
    return err;
}

// Builds a policy with a single ESP tunnel template and does not insert it. A case that never
// inserts it has to set walk.dead itself before the last put, since no table removal has done so.
struct xfrm_policy *tunnel_policy(struct net *net, xfrm_address_t d, xfrm_address_t s, u32 reqid)
{
    struct xfrm_policy *xp = xfrm_policy_alloc(net, GFP_KERNEL);
    if (!xp)
        return nullptr;
    xp->family = AF_INET;
    xp->selector.family = AF_INET;
    xp->xfrm_nr = 1;
    struct xfrm_tmpl *t = &xp->xfrm_vec[0];
    t->id.daddr = d;
    t->id.proto = IPPROTO_ESP;
    t->saddr = s;
    t->encap_family = AF_INET;
    t->reqid = reqid;
    t->mode = XFRM_MODE_TUNNEL;
    return xp;
}

struct flowi flow4(xfrm_address_t d, xfrm_address_t s)
{
    struct flowi fl;
    // Clears the whole union, so that fields and padding no case sets hold no stack leftovers when
    // the flow is matched.
    memset(&fl, 0, sizeof(fl));
    fl.u.ip4.daddr = d.a4;
    fl.u.ip4.saddr = s.a4;
    fl.flowi_proto = IPPROTO_UDP;
    return fl;
}

} // namespace

// Three states share one pair of addresses: ESP 0x100, AH 0x100 and a routing one without SPI. The
// later counts follow from that: a walk over the IPsec protocols sees two of them, and the
// database counts three.
KTEST(xfrm_state, add_lookup_duplicates_flush_and_walk)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    xfrm_address_t d = a4(192, 0, 2, 1), s = a4(192, 0, 2, 2);

    KASSERT(add(mkstate(net, d, s, 0x100)) == 0);
    KEXPECT_EQ(add(mkstate(net, d, s, 0x100)), -EEXIST, "duplicate SPI");
    KEXPECT_EQ(net->xfrm.state_num, 1u, "nothing half-inserted");
    // The same destination and SPI under another protocol is no duplicate: the protocol is part of
    // the key.
    KASSERT(add(mkstate(net, d, s, 0x100, IPPROTO_AH)) == 0);
    // A protocol without SPI is located by its addresses.
    KASSERT(add(mkstate(net, d, s, 0, IPPROTO_ROUTING)) == 0);
    KEXPECT_EQ(add(mkstate(net, d, s, 0, IPPROTO_ROUTING)), -EEXIST);

    // A lookup returns a reference of its own, which is why the hits below are followed by a put.
    // The SPI is passed in network order, as the state stores it.
    struct xfrm_state *x = xfrm_state_lookup(net, 0, &d, htonl(0x100), IPPROTO_ESP, AF_INET);
    KEXPECT(x && x->id.proto == IPPROTO_ESP);
    if (x)
        xfrm_state_put(x);
    // The source address is no key for this lookup: with it in the destination's place nothing may
    // match.
    KEXPECT(!xfrm_state_lookup(net, 0, &s, htonl(0x100), IPPROTO_ESP, AF_INET));
    x = xfrm_state_lookup_byaddr(net, 0, &d, &s, IPPROTO_ROUTING, AF_INET);
    KEXPECT(x && !x->id.spi);
    if (x)
        xfrm_state_put(x);

    // A walk stopped at the first state leaves its cursor in the list:
    // lookups over the list skip it.
    struct xfrm_state_walk w;
    xfrm_state_walk_init(&w, IPSEC_PROTO_ANY);
    int calls = 0;
    // The callback returns 1 on its first call, which stops the walk, and the walk passes that
    // value on. The counter is shared with the second walk, so it ends at 1 + 2 = 3.
    KEXPECT_EQ(xfrm_state_walk(net, &w, [](struct xfrm_state *, int, void *c) {
                   return ++*(int *)c == 1 ? 1 : 0;
               }, &calls), 1);
    KEXPECT(!list_empty(&w.all));
    x = xfrm_state_lookup_byspi(net, 0, AF_INET);
    KEXPECT(x && x->id.proto == IPPROTO_ROUTING, "only the real SPI-less state");
    if (x)
        xfrm_state_put(x);
    KEXPECT_EQ(xfrm_state_walk(net, &w, [](struct xfrm_state *, int, void *c) {
                   ++*(int *)c;
                   return 0;
               }, &calls), 0);
    KEXPECT_EQ(calls, 3, "the stopped state again, then the other IPsec one (not the routing one)");
    // Takes the cursor out of the list if it is still linked. It lives on this stack, so it must
    // not stay in the list past the case, and it is initialised again further down.
    xfrm_state_walk_done(&w, net);

    struct xfrmk_sadinfo si;
    xfrm_sad_getinfo(net, &si);
    // The total counts the routing state too, unlike the walk over the IPsec protocols above.
    KEXPECT(si.sadcnt == 3 && si.sadhcnt == 7 && si.sadhmcnt == 1048576);

    // A state the kernel holds is never flushed.
    x = xfrm_state_lookup(net, 0, &d, htonl(0x100), IPPROTO_AH, AF_INET);
    KASSERT(x);
    atomic_set(&x->tunnel_users, 1);
    // Succeeds because the ESP state could be deleted, although the AH one was passed over. The
    // second flush finds nothing it may delete and says -ESRCH, so a caller can tell the two
    // apart.
    KEXPECT_EQ(xfrm_state_flush(net, IPSEC_PROTO_ANY, &no_audit), 0);
    KEXPECT_EQ(xfrm_state_flush(net, IPSEC_PROTO_ANY, &no_audit), -ESRCH);
    KEXPECT_EQ(net->xfrm.state_num, 2u, "the held AH state and the routing one (not SPI-using)");
    atomic_set(&x->tunnel_users, 0);
    // With the user count back at zero an ordinary delete works, once. The reference from the
    // lookup keeps the state readable for the second delete, which has to notice that it is
    // already dead.
    KEXPECT_EQ(xfrm_state_delete(x), 0);
    KEXPECT_EQ(xfrm_state_delete(x), -ESRCH);
    xfrm_state_put(x);
    // Protocol 0 matches any protocol, so this flush also takes the routing state that
    // IPSEC_PROTO_ANY leaves alone.
    KEXPECT_EQ(xfrm_state_flush(net, 0, &no_audit), 0);
    xfrm_state_walk_init(&w, 0);
    // A walk that meets no state reports -ENOENT instead of 0.
    KEXPECT_EQ(xfrm_state_walk(net, &w, [](struct xfrm_state *, int, void *) { return 0; },
                               nullptr), -ENOENT);
}

KTEST(xfrm_state, update_copies_lifetimes_and_replaces_acquires)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    xfrm_address_t d = a4(192, 0, 2, 1), s = a4(192, 0, 2, 2);

    struct xfrm_state *nx = mkstate(net, d, s, 0x200);
    // An update never creates a state: with nothing to replace it fails, and the caller still owns
    // nx and must release it.
    KEXPECT_EQ(xfrm_state_update(nx), -ESRCH);
    nx->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(nx);

    struct xfrm_state *old = mkstate(net, d, s, 0x200);
    // A second reference, because old is read and changed below after the tables have let go of
    // theirs.
    xfrm_state_hold(old);
    KASSERT(add(old) == 0);
    nx = mkstate(net, d, s, 0x200);
    nx->lft.hard_byte_limit = 4242;
    // A successful update takes over the reference to nx. Here its limits are copied into old and
    // nx itself is not linked, so the count stays at 1 and nx must not be touched again.
    KEXPECT_EQ(xfrm_state_update(nx), 0);
    KEXPECT_EQ(old->lft.hard_byte_limit, 4242u, "lifetimes copied");
    KEXPECT_EQ(net->xfrm.state_num, 1u);

    atomic_set(&old->tunnel_users, 1);
    nx = mkstate(net, d, s, 0x200);
    // A refusal leaves nx with the caller, as the missing state did above, hence the release by
    // hand.
    KEXPECT_EQ(xfrm_state_update(nx), -EEXIST, "a kernel-held state refuses updates");
    nx->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(nx);
    atomic_set(&old->tunnel_users, 0);
    (void)xfrm_state_delete(old);
    xfrm_state_put(old);

    // An acquire state is replaced by the update.
    struct xfrm_mark m = {};
    // The last 1 asks for an acquire state to be created when none is there. The result comes with
    // a reference, which is why acq can still be read after the update has removed it.
    struct xfrm_state *acq = xfrm_find_acq(net, &m, XFRM_MODE_TUNNEL, 1, IPPROTO_ESP, &d, &s, 1,
                                           AF_INET);
    KASSERT(acq && acq->km.state == XFRM_STATE_ACQ);
    KEXPECT_EQ(net->xfrm.state_num, 1u);
    nx = mkstate(net, d, s, 0);
    // SPI 0 would not be located by SPI; an SPI-less copy of the triple is
    // found by its addresses.
    nx->id.proto = IPPROTO_ROUTING;
    acq->id.proto = IPPROTO_ROUTING;
    KEXPECT_EQ(xfrm_state_update(nx), 0);
    KEXPECT_EQ(acq->km.state, XFRM_STATE_DEAD, "the acquire state went");
    // Still one: the acquire state left and nx, this time linked itself, took its place.
    KEXPECT_EQ(net->xfrm.state_num, 1u);
    xfrm_state_put(acq);
    KEXPECT_EQ(xfrm_state_flush(net, 0, &no_audit), 0);
}

// Follows one template through the life of an acquire: nobody to ask, asked once, answered by a
// real state, and left unanswered until its timer ends it. The template's reqid is changed between
// the stages so that states of an earlier stage no longer match.
KTEST(xfrm_state, acquire_once_then_answer_then_expire)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    xfrm_address_t d = a4(192, 0, 2, 1), s = a4(192, 0, 2, 2);
    struct xfrm_policy *pol = tunnel_policy(net, d, s, 7);
    KASSERT(pol);
    struct flowi fl = flow4(a4(198, 51, 100, 1), a4(198, 51, 100, 2));
    int err = 0;

    // The lookup must not leave an acquire state behind when there is nobody to answer it, or the
    // state would block the template until it expired. The count of 0 below checks that.
    KEXPECT(!xfrm_state_find(&d, &s, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET));
    KEXPECT_EQ(err, -ESRCH, "no key manager: no acquire");
    KEXPECT_EQ(net->xfrm.state_num, 0u);

    // true makes the test key manager accept acquires; false, used near the end, makes it refuse
    // them.
    testkm_register(true);
    struct testkm_events *ev = testkm_events();
    struct xfrm_state *acq = xfrm_state_find(&d, &s, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET);
    KASSERT(acq && acq->km.state == XFRM_STATE_ACQ);
    KEXPECT_EQ(atomic_read(&ev->acquires), 1);
    KEXPECT(acq == ev->last_acq);
    KEXPECT_EQ(acq->sel.daddr.a4, fl.u.ip4.daddr, "the selector is the flow");
    // This hard limit is what later removes an acquire that gets no answer. It follows the
    // namespace's sysctl, which is lowered to 1 further down.
    KEXPECT_EQ(acq->lft.hard_add_expires_seconds, 30u);
    // The pending acquire is found this time, but it has no keys yet: the caller gets no state and
    // is told to try again, and the key manager is not asked twice.
    KEXPECT(!xfrm_state_find(&d, &s, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET));
    KEXPECT_EQ(err, -EAGAIN);
    KEXPECT_EQ(atomic_read(&ev->acquires), 1, "one acquire per template and addresses");

    // The key manager's answer carries the acquire's sequence number.
    struct xfrm_state *real = mkstate(net, d, s, 0x300, IPPROTO_ESP, XFRM_MODE_TUNNEL, 7);
    real->km.seq = ev->last_seq;
    KASSERT(add(real) == 0);
    // Adding the answer removes the acquire with the same sequence number, so the count is 1 and
    // not 2. The reference taken by the find keeps acq readable until the put below.
    KEXPECT_EQ(acq->km.state, XFRM_STATE_DEAD);
    KEXPECT_EQ(net->xfrm.state_num, 1u);
    xfrm_state_put(acq);
    struct xfrm_state *x = xfrm_state_find(&d, &s, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET);
    KEXPECT(x == real);
    if (x)
        xfrm_state_put(x);

    // A template with an SPI another state owns.
    pol->xfrm_vec[0].id.spi = htonl(0x300);
    pol->xfrm_vec[0].reqid = 8;
    KEXPECT(!xfrm_state_find(&d, &s, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET));
    KEXPECT_EQ(err, -EEXIST);
    pol->xfrm_vec[0].id.spi = 0;

    // An acquire nobody answers expires after xfrm_acq_expires seconds.
    net->xfrm.sysctl_acq_expires = 1;
    acq = xfrm_state_find(&d, &s, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET);
    KASSERT(acq && acq->km.state == XFRM_STATE_ACQ);
    KEXPECT(testkm_wait(&ev->state_hard, 1, 30), "hard expiry reported");
    KEXPECT_EQ(acq->km.state, XFRM_STATE_DEAD);
    // The one left is the answered state; the expired acquire took itself out.
    KEXPECT_EQ(net->xfrm.state_num, 1u);
    xfrm_state_put(acq);

    testkm_unregister();
    testkm_register(false);
    // A reqid not used so far, so that the find has to ask again and reaches the refusal.
    pol->xfrm_vec[0].reqid = 9;
    KEXPECT(!xfrm_state_find(&d, &s, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET));
    KEXPECT_EQ(err, -ESRCH, "refused acquire");
    testkm_unregister();
    // The policy was never inserted, so no removal marked it dead; that is done by hand before the
    // last reference goes.
    pol->walk.dead = 1;
    xfrm_pol_put(pol);
    KEXPECT_EQ(xfrm_state_flush(net, 0, &no_audit), 0);
}

// Two states fit the same template and differ in SPI, since equal SPIs would be refused as
// duplicates. Whether a state is dying is compared first, and its age decides between equals.
KTEST(xfrm_state, find_prefers_live_then_newest)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    xfrm_address_t d = a4(192, 0, 2, 1), s = a4(192, 0, 2, 2);
    struct xfrm_policy *pol = tunnel_policy(net, d, s, 3);
    KASSERT(pol);
    struct flowi fl = flow4(a4(198, 51, 100, 1), a4(198, 51, 100, 2));

    struct xfrm_state *older = mkstate(net, d, s, 0x401, IPPROTO_ESP, XFRM_MODE_TUNNEL, 3);
    struct xfrm_state *newer = mkstate(net, d, s, 0x402, IPPROTO_ESP, XFRM_MODE_TUNNEL, 3);
    // Both were made within moments of each other, so the difference in age is set by hand.
    newer->curlft.add_time = older->curlft.add_time + 5;
    xfrm_state_hold(older);
    xfrm_state_hold(newer);
    KASSERT(add(older) == 0 && add(newer) == 0);
    static const struct {
        u8 older_dying, newer_dying;
        // For dying 0/1 the older state wins although it was added 5 seconds earlier; for 1/1 the
        // two are equal again and the newer one is taken, so a dying state is still better than
        // none.
        bool want_older;
    } cases[] = { { 0, 0, false }, { 0, 1, true }, { 1, 0, false }, { 1, 1, false } };
    for (const auto &c : cases) {
        older->km.dying = c.older_dying;
        newer->km.dying = c.newer_dying;
        int err = 0;
        struct xfrm_state *x = xfrm_state_find(&d, &s, &fl, &pol->xfrm_vec[0], pol, &err,
                                               AF_INET);
        KEXPECT(x == (c.want_older ? older : newer), "dying %u/%u", c.older_dying,
                c.newer_dying);
        if (x)
            xfrm_state_put(x);
    }
    xfrm_state_put(older);
    xfrm_state_put(newer);
    pol->walk.dead = 1;
    xfrm_pol_put(pol);
    KEXPECT_EQ(xfrm_state_flush(net, 0, &no_audit), 0);
}

KTEST(xfrm_state, spi_allocation_and_ranges)
{
    // A range may hold a single value, as 5 to 5, but not run backwards, as 9 to 8. IPComp
    // identifiers have 16 bits, so 0xffff is the last good maximum and 0x10000 is refused. UDP
    // carries no SPI at all.
    static const struct {
        u8 proto;
        u32 min, max;
        int want;
    } ranges[] = {
        { IPPROTO_ESP, 1, 0xffffffff, 0 }, { IPPROTO_AH, 5, 5, 0 },
        { IPPROTO_COMP, 1, 0xffff, 0 },    { IPPROTO_COMP, 1, 0x10000, -EINVAL },
        { IPPROTO_ESP, 9, 8, -EINVAL },    { IPPROTO_UDP, 1, 2, -EINVAL },
    };
    for (const auto &r : ranges)
        KEXPECT_EQ(verify_spi_info(r.proto, r.min, r.max), r.want, "proto %u %#x-%#x", r.proto,
                   r.min, r.max);

    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    xfrm_address_t d = a4(192, 0, 2, 1), s = a4(192, 0, 2, 2);
    KASSERT(add(mkstate(net, d, s, 0x500)) == 0);

    struct xfrm_state *x = mkstate(net, d, s, 0);
    KEXPECT_EQ(xfrm_alloc_spi(x, 0x500, 0x500), -ENOENT, "the only SPI is taken");
    // A failed allocation leaves the SPI at 0, so the same state can be tried again with another
    // range.
    KEXPECT_EQ(x->id.spi, 0u);
    // Every value of this range is free: the first draw is taken.
    KEXPECT_EQ(xfrm_alloc_spi(x, 0x501, 0x5ff), 0);
    u32 got = ntohl(x->id.spi);
    KEXPECT(got >= 0x501 && got <= 0x5ff, "spi %#x", got);
    // The range lies wholly above 0x5ff, so a second draw would show as a changed SPI. The call
    // reports success and changes nothing.
    KEXPECT_EQ(xfrm_alloc_spi(x, 0x600, 0x700), 0);
    KEXPECT_EQ(ntohl(x->id.spi), got, "an SPI once given stays");
    struct xfrm_state *f = xfrm_state_lookup(net, 0, &d, htonl(got), IPPROTO_ESP, AF_INET);
    KEXPECT(f == x, "linked by its new SPI");
    if (f)
        xfrm_state_put(f);
    // Unlinked from the SPI chain by hand: the state was never added.
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    // The allocation linked the state into the SPI chain, which lookups read, so it has to come
    // out before the state is freed. An ordinary delete is no help for a state that is in no other
    // table.
    hlist_del(&x->byspi);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    x->km.state = XFRM_STATE_DEAD;
    // The state still carries the SPI it was given, yet the answer is -ENOENT and not 0: being
    // dead is tested before already having an SPI.
    KEXPECT_EQ(xfrm_alloc_spi(x, 1, 2), -ENOENT, "a dead state");
    xfrm_state_put(x);
    KEXPECT_EQ(xfrm_state_flush(net, 0, &no_audit), 0);
}

KTEST(xfrm_state, lifetimes_in_bytes_and_seconds)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    xfrm_address_t d = a4(192, 0, 2, 1), s = a4(192, 0, 2, 2);
    testkm_register(true);
    struct testkm_events *ev = testkm_events();

    struct xfrm_state *x = mkstate(net, d, s, 0x600);
    x->lft.soft_byte_limit = 500;
    x->lft.hard_byte_limit = 1000;
    xfrm_state_hold(x);
    KASSERT(add(x) == 0);
    // xfrm_state_check_expire works on the counters and on the dying mark, so it is called with
    // the state's lock held.
    spin_lock_bh(&x->lock);
    x->curlft.bytes = 499;
    KEXPECT_EQ(xfrm_state_check_expire(x), 0);
    KEXPECT_EQ(atomic_read(&ev->state_soft), 0);
    // The limit counts as reached at equality: 499 of 500 is quiet, 500 reports. The second call
    // finds the state already dying and does not report again.
    x->curlft.bytes = 500;
    KEXPECT_EQ(xfrm_state_check_expire(x), 0);
    KEXPECT_EQ(xfrm_state_check_expire(x), 0);
    KEXPECT_EQ(atomic_read(&ev->state_soft), 1, "one soft report");
    KEXPECT(x->curlft.use_time != 0, "first use recorded");
    x->curlft.bytes = 1000;
    KEXPECT_EQ(xfrm_state_check_expire(x), -EINVAL, "the packet reaching the limit is refused");
    spin_unlock_bh(&x->lock);
    // The refused packet only sets the timer off; the timer deletes the state. The wait comes
    // after the unlock, as nothing may sleep under a spin lock.
    KEXPECT(testkm_wait(&ev->state_hard, 1, 30));
    KEXPECT_EQ(x->km.state, XFRM_STATE_DEAD, "deleted by its timer");
    xfrm_state_put(x);

    // In seconds: a soft report at 1 s; the hard limit far off then, so
    // that a late timer still finds only the soft one due (a timer finding
    // both due deletes the state without a soft report). Lowered to what
    // has passed, the hard limit deletes the state at the next run.
    x = mkstate(net, d, s, 0x601);
    x->lft.soft_add_expires_seconds = 1;
    x->lft.hard_add_expires_seconds = 3600;
    xfrm_state_hold(x);
    KASSERT(add(x) == 0);
    // Waits for 2 because the counters run on from the first half of the case: one soft report
    // came from the byte limit. The hard count below is 2 for the same reason.
    KEXPECT(testkm_wait(&ev->state_soft, 2, 30));
    KEXPECT(x->km.dying);
    KEXPECT_EQ(x->km.state, XFRM_STATE_VALID, "a soft expiry keeps the state");
    spin_lock_bh(&x->lock);
    x->lft.hard_add_expires_seconds = 1;
    // At least one second has passed since the add, so a hard limit of 1 is already due. The timer
    // is restarted with no delay, or it would sleep on towards the old limit of 3600.
    xfrm::start_mtimer(x, 0);
    spin_unlock_bh(&x->lock);
    KEXPECT(testkm_wait(&ev->state_hard, 2, 30));
    KEXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
    KEXPECT_EQ(net->xfrm.state_num, 0u);
    xfrm_state_put(x);
    testkm_unregister();
}

KTEST(xfrm_state, init_refuses_unknown_types_modes_and_algorithms)
{
    // Several cases register this type and none takes it out again, so the call has to succeed as
    // well when the type is already there.
    KASSERT(test_esp_register() == 0);
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    xfrm_address_t d = a4(192, 0, 2, 1), s = a4(192, 0, 2, 2);
    struct xfrm_state *x = mkstate(net, d, s, 0x700, IPPROTO_AH);
    // mkstate marks its states valid; set back to VOID, a failed set-up can be told from a
    // finished one.
    x->km.state = XFRM_STATE_VOID;
    KEXPECT_EQ(xfrm_init_state(x), -EPROTONOSUPPORT, "no AH type");
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);

    // A selector-less state needs a tunnel mode of its family.
    x = mkstate(net, d, s, 0x701, IPPROTO_ESP, XFRM_MODE_TRANSPORT);
    x->km.state = XFRM_STATE_VOID;
    KEXPECT_EQ(xfrm_init_state(x), -EPROTONOSUPPORT);
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);

    x = mkstate(net, d, s, 0x702);
    x->km.state = XFRM_STATE_VOID;
    // The key follows the structure in the same allocation: 16 bytes for 128 bits here and 20
    // bytes for 160 bits below. Both belong to the state from now on and are not freed by the
    // case.
    x->ealg = (struct xfrm_algo *)kzalloc(sizeof(struct xfrm_algo) + 16, GFP_KERNEL);
    x->aalg = (struct xfrm_algo_auth *)kzalloc(sizeof(struct xfrm_algo_auth) + 20, GFP_KERNEL);
    KASSERT(x->ealg && x->aalg);
    strcpy(x->ealg->alg_name, "cbc(nonesuch)");
    x->ealg->alg_key_len = 128;
    // A proper name, so that the cipher alone is the reason for the refusal.
    strcpy(x->aalg->alg_name, "hmac(sha1)");
    x->aalg->alg_key_len = 160;
    x->aalg->alg_trunc_len = 96;
    KEXPECT(xfrm_init_state(x) < 0, "an unknown algorithm");
    KEXPECT(x->km.state != XFRM_STATE_VALID);
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    KEXPECT_EQ(net->xfrm.state_num, 0u);
}

namespace {

// Returns a fully set-up ESP state that is not in the tables yet, with one reference for the
// caller, or null. Migration sets up each clone afresh, so the states to be moved need a real type
// and known algorithms, which mkstate does not give them.
struct xfrm_state *esp_state(struct net *net, xfrm_address_t d, xfrm_address_t s, u32 spi)
{
    struct xfrm_state *x = mkstate(net, d, s, spi, IPPROTO_ESP, XFRM_MODE_TUNNEL, 5);
    if (!x)
        return nullptr;
    x->km.state = XFRM_STATE_VOID;
    x->ealg = (struct xfrm_algo *)kzalloc(sizeof(struct xfrm_algo) + 16, GFP_KERNEL);
    x->aalg = (struct xfrm_algo_auth *)kzalloc(sizeof(struct xfrm_algo_auth) + 20, GFP_KERNEL);
    // If an allocation or the set-up fails, control falls through to the common exit, which drops
    // the state together with whatever was attached to it.
    if (x->ealg && x->aalg) {
        strcpy(x->ealg->alg_name, "cbc(aes)");
        x->ealg->alg_key_len = 128;
        strcpy(x->aalg->alg_name, "hmac(sha1)");
        x->aalg->alg_key_len = 160;
        x->aalg->alg_trunc_len = 96;
        if (xfrm_init_state(x) == 0)
            return x;
    }
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    return nullptr;
}

} // namespace

KTEST(xfrm_state, migration_moves_template_and_state)
{
    KASSERT(test_esp_register() == 0);
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    xfrm_address_t od = a4(192, 0, 2, 1), os = a4(192, 0, 2, 2);
    xfrm_address_t nd = a4(192, 0, 2, 11);
    testkm_register(true);

    struct xfrm_policy *pol = tunnel_policy(net, od, os, 5);
    KASSERT(pol);
    pol->selector.daddr = a4(198, 51, 100, 0);
    pol->selector.prefixlen_d = 24;
    xfrm_pol_hold(pol);
    KASSERT(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0) == 0);
    xfrm_pol_put(pol);
    struct xfrm_state *old = esp_state(net, od, os, 0x800);
    KASSERT(old);
    // A recognisable count, so that the check for 0 on the moved state means something.
    old->curlft.bytes = 77;
    xfrm_state_hold(old);
    KASSERT(add(old) == 0);

    // One entry more than a policy can have templates, so that the request that is too long still
    // points at filled entries.
    struct xfrm_migrate m[XFRM_MAX_DEPTH + 1];
    memset(m, 0, sizeof(m));
    // All entries describe the same move, which makes a request for two of them a duplicate.
    for (auto &mm : m) {
        mm.old_daddr = od;
        mm.old_saddr = os;
        mm.new_daddr = nd;
        mm.new_saddr = os;
        mm.proto = IPPROTO_ESP;
        mm.mode = XFRM_MODE_TUNNEL;
        mm.reqid = 5;
        mm.old_family = mm.new_family = AF_INET;
    }
    KEXPECT_EQ(xfrm_migrate(&pol->selector, XFRM_POLICY_OUT, 0, m, 0, nullptr, net), -EINVAL);
    KEXPECT_EQ(xfrm_migrate(&pol->selector, XFRM_POLICY_OUT, 0, m, 7, nullptr, net), -EINVAL);
    KEXPECT_EQ(xfrm_migrate(&pol->selector, XFRM_POLICY_OUT, 0, m, 2, nullptr, net), -EINVAL,
               "two identical moves");
    struct xfrm_migrate same = m[0];
    same.new_daddr = od;
    KEXPECT_EQ(xfrm_migrate(&pol->selector, XFRM_POLICY_OUT, 0, &same, 1, nullptr, net), -EINVAL,
               "a move that changes nothing");

    // A move whose template the policy lacks: clones made are removed.
    pol->xfrm_vec[0].reqid = 6;
    KEXPECT_EQ(xfrm_migrate(&pol->selector, XFRM_POLICY_OUT, 0, m, 1, nullptr, net), -ENODATA);
    pol->xfrm_vec[0].reqid = 5;
    KEXPECT_EQ(net->xfrm.state_num, 1u, "the clone is gone");
    KEXPECT_EQ(old->km.state, XFRM_STATE_VALID);

    u32 genid = atomic_read(&pol->genid);
    KEXPECT_EQ(xfrm_migrate(&pol->selector, XFRM_POLICY_OUT, 0, m, 1, nullptr, net), 0);
    KEXPECT_EQ(atomic_read(&testkm_events()->migrates), 1);
    KEXPECT(xfrm_addr_equal(&pol->xfrm_vec[0].id.daddr, &nd, AF_INET), "template rewritten");
    // The changed generation number shows users of the policy that what they derived from the old
    // template is out of date.
    KEXPECT(atomic_read(&pol->genid) != (int)genid);
    KEXPECT_EQ(old->km.state, XFRM_STATE_DEAD, "the old state is gone");
    struct xfrm_state *nx = xfrm_state_lookup(net, 0, &nd, htonl(0x800), IPPROTO_ESP, AF_INET);
    KEXPECT(nx, "the new state has the old SPI at the new address");
    if (nx) {
        KEXPECT_EQ(nx->curlft.bytes, 0u, "counters start from zero");
        // The age carries over, unlike the byte count: a move must not prolong a lifetime in
        // seconds. old is dead here and readable only through the reference taken before the add.
        KEXPECT_EQ(nx->curlft.add_time, old->curlft.add_time);
        xfrm_state_put(nx);
    }
    xfrm_state_put(old);

    // A selector naming any protocol matches one that names a protocol.
    struct xfrm_selector any = pol->selector;
    pol->selector.proto = IPPROTO_TCP;
    any.proto = 255;
    // The move is turned round, since state and template are now at the new address.
    for (auto &mm : m) {
        mm.old_daddr = nd;
        mm.new_daddr = od;
    }
    KEXPECT_EQ(xfrm_migrate(&any, XFRM_POLICY_OUT, 0, m, 1, nullptr, net), 0);
    testkm_unregister();
    struct xfrm_audit ai = no_audit;
    KEXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, &ai), 0);
    KEXPECT_EQ(xfrm_state_flush(net, 0, &ai), 0);
}

namespace {

// An AH type whose state set-up, at the armed call, deletes the clone the
// request made first and lets the collector run before it refuses: a flush winning
// the race against a request that is about to fail. Its destructor notes
// which states were freed.
struct {
    struct net *net;
    xfrm_address_t daddr;
    u32 spi;
    int armed;          // set-ups to go before the one that meddles
    // Compared by address and never followed: the reference is dropped before the collector runs,
    // so the state may be gone already.
    struct xfrm_state *victim;
    bool victim_freed;
    // A copy of victim_freed taken at the moment of refusal. victim_freed itself becomes true
    // later in any case, when the request lets go of its clone.
    bool freed_before_refusal;
} ah_meddler;

int meddling_ah_init_state(struct xfrm_state *)
{
    // With armed at 2 the first call counts down to 1 and succeeds, the second reaches 0 and goes
    // on to meddle. At 0 the test stops before the decrement, so later set-ups succeed and the
    // count does not go negative.
    if (!ah_meddler.armed || --ah_meddler.armed)
        return 0;
    // Looks at the new address, so it finds the clone and not the original, which has the same SPI
    // at the old address.
    struct xfrm_state *x = xfrm_state_lookup(ah_meddler.net, 0, &ah_meddler.daddr,
                                             htonl(ah_meddler.spi), IPPROTO_AH, AF_INET);
    if (x) {
        // Noted before the delete, so that the destructor recognises the state however soon it
        // runs.
        ah_meddler.victim = x;
        (void)xfrm_state_delete(x);
        xfrm_state_put(x);
    }
    // Waits for the collector, so that the copy on the next line is a settled answer and not a
    // matter of timing.
    flush_work(&ah_meddler.net->xfrm.state_gc_work);
    ah_meddler.freed_before_refusal = ah_meddler.victim_freed;
    return -EINVAL;
}

// Runs when a state of this type is freed. Until a victim has been noted, other AH states pass
// without effect.
void meddling_ah_destroy(struct xfrm_state *x)
{
    if (ah_meddler.victim && x == ah_meddler.victim)
        ah_meddler.victim_freed = true;
}

// Takes the AH slot for the length of one case. Other cases expect that there is no AH type, so it
// has to be unregistered at the end.
const struct xfrm_type meddling_ah_type = {
    .description = "AH-MEDDLER",
    .owner = nullptr,
    .proto = IPPROTO_AH,
    .init_state = meddling_ah_init_state,
    .destructor = meddling_ah_destroy,
};

} // namespace

// The first move's clone is linked, the second move's clone fails, and
// meanwhile the first clone is deleted and the collector runs: the request
// still has to delete its clones, so the first must not be freed yet.
KTEST(xfrm_state, failed_migration_survives_a_clone_deleted_meanwhile)
{
    KASSERT(test_esp_register() == 0);
    KASSERT(xfrm_register_type(&meddling_ah_type, AF_INET) == 0);
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    xfrm_address_t od = a4(192, 0, 2, 1), os = a4(192, 0, 2, 2);
    xfrm_address_t nd = a4(192, 0, 2, 11);

    struct xfrm_policy *pol = tunnel_policy(net, od, os, 5);
    KASSERT(pol);
    xfrm_pol_hold(pol);
    KASSERT(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0) == 0);
    struct xfrm_migrate m[2];
    memset(m, 0, sizeof(m));
    for (int i = 0; i < 2; i++) {
        // Gives SPI 0x810 with reqid 5 and SPI 0x811 with reqid 6, one state for each move, so the
        // two moves are not duplicates of each other.
        struct xfrm_state *ah = mkstate(net, od, os, 0x810 + i, IPPROTO_AH, XFRM_MODE_TUNNEL,
                                        5 + i);
        KASSERT(ah);
        ah->km.state = XFRM_STATE_VOID;
        KASSERT(xfrm_init_state(ah) == 0);
        KASSERT(add(ah) == 0);
        m[i].old_daddr = od;
        m[i].old_saddr = os;
        m[i].new_daddr = nd;
        m[i].new_saddr = os;
        m[i].proto = IPPROTO_AH;
        m[i].mode = XFRM_MODE_TUNNEL;
        m[i].reqid = 5 + i;
        m[i].old_family = m[i].new_family = AF_INET;
    }
    // Armed only after the two originals were set up, because their set-ups would have used up the
    // count. From here the first set-up is the first clone's and the second is the second clone's.
    ah_meddler = {};
    ah_meddler.net = net;
    ah_meddler.daddr = nd;
    ah_meddler.spi = 0x810;
    ah_meddler.armed = 2;
    KEXPECT_EQ(xfrm_migrate(&pol->selector, XFRM_POLICY_OUT, 0, m, 2, nullptr, net), -ENODATA);
    KEXPECT(ah_meddler.victim, "the first clone was linked and found");
    KEXPECT(!ah_meddler.freed_before_refusal, "the request's clone was freed beneath it");
    // The request dropped its clone just now, and the collector has to run once more before the
    // destructor has surely been called.
    flush_work(&net->xfrm.state_gc_work);
    KEXPECT(ah_meddler.victim_freed, "the clone goes with the request");
    KEXPECT_EQ(net->xfrm.state_num, 2u, "only the old states are left");
    KEXPECT(xfrm_addr_equal(&pol->xfrm_vec[0].id.daddr, &od, AF_INET), "template unchanged");

    xfrm_pol_put(pol);
    struct xfrm_audit ai = no_audit;
    KEXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, &ai), 0);
    KEXPECT_EQ(xfrm_state_flush(net, 0, &ai), 0);
    // The collector must be done with the flushed states before the type goes, since their
    // destructor belongs to it.
    flush_work(&net->xfrm.state_gc_work);
    // The address may be used again for another state, which would then be taken for the victim.
    ah_meddler.victim = nullptr;
    KEXPECT_EQ(xfrm_unregister_type(&meddling_ah_type, AF_INET), 0);
}

// A key manager finds a state, another deletes it, then the first moves
// it: whatever the move links must stay deletable (flush retries every
// state it finds, so one it cannot delete would hold it for ever).
KTEST(xfrm_state, moving_a_state_deleted_meanwhile_links_nothing_undeletable)
{
    KASSERT(test_esp_register() == 0);
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    xfrm_address_t od = a4(192, 0, 2, 1), os = a4(192, 0, 2, 2);
    // The destination is part of the SPI key. If it changes, the clone is added with the check for
    // duplicates; if it stays, the clone has the old state's key and is inserted without that
    // check.
    const struct {
        xfrm_address_t nd, ns;
        const char *what;
    } cases[] = {
        { a4(192, 0, 2, 11), os, "new destination: added" },
        { od, a4(192, 0, 2, 12), "same destination: inserted beside the old" },
    };
    for (const auto &c : cases) {
        struct xfrm_state *x = esp_state(net, od, os, 0x900);
        KASSERT(x);
        // The case's own reference keeps x in memory after the delete, as does the one from the
        // find: the move below works on a dead but not freed state.
        xfrm_state_hold(x);
        KASSERT(add(x) == 0);
        struct xfrm_migrate m;
        memset(&m, 0, sizeof(m));
        m.old_daddr = od;
        m.old_saddr = os;
        m.new_daddr = c.nd;
        m.new_saddr = c.ns;
        m.proto = IPPROTO_ESP;
        m.mode = XFRM_MODE_TUNNEL;
        m.reqid = 5;
        m.old_family = m.new_family = AF_INET;
        struct xfrm_state *found = xfrm_migrate_state_find(&m, net);
        KEXPECT(found == x, "%s", c.what);
        // Deleting between the find and the move plays the second key manager, so the order of the
        // race is the same on each run.
        KEXPECT_EQ(xfrm_state_delete(x), 0);

        struct xfrm_state *xc = xfrm_state_migrate(x, &m);
        // Null is a good answer too: then nothing was linked and there is nothing to delete.
        // Otherwise the tables own the clone.
        if (xc) {
            int err = xfrm_state_delete(xc);
            KEXPECT_EQ(err, 0, "%s: the linked clone cannot be deleted", c.what);
            if (err) {
                // Out of the tables by hand, so that the namespace can go.
                xc->km.state = XFRM_STATE_VALID;
                (void)xfrm_state_delete(xc);
            }
        }
        KEXPECT_EQ(net->xfrm.state_num, 0u, "%s", c.what);
        if (found)
            xfrm_state_put(found);
        xfrm_state_put(x);
    }
}


KTEST(xfrm_state, audit_records_of_changes_and_refusals)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    // Declared after the namespace, so it is destroyed before the namespace is.
    audit_capture cap;

    xfrm_address_t d6 = {}, s6 = {};
    // Words 0 and 3 are set, which gives 2001:db8::1 and ::2. The record below must spell out the
    // zero groups in between.
    d6.a6[0] = htonl(0x20010db8);
    d6.a6[3] = htonl(1);
    s6.a6[0] = htonl(0x20010db8);
    s6.a6[3] = htonl(2);
    struct xfrm_state *x = mkstate(net, d6, s6, 0x100, IPPROTO_ESP, XFRM_MODE_TUNNEL, 1, AF_INET6);
    KASSERT(add(x) == 0);
    KEXPECT_EQ(xfrm_state_flush(net, 0, &no_audit), 0);
    KEXPECT(cap.find("op=SAD-delete", " src=2001:0db8:0000:0000:0000:0000:0000:0002"
                                     " dst=2001:0db8:0000:0000:0000:0000:0000:0001 spi=256(0x100) res=1"));

    // Policy records leave out full-length prefixes.
    struct xfrm_policy *xp = xfrm_policy_alloc(net, GFP_KERNEL);
    KASSERT(xp);
    xp->family = xp->selector.family = AF_INET;
    xp->selector.daddr = a4(192, 0, 2, 0);
    xp->selector.saddr = a4(192, 0, 2, 9);
    xp->selector.prefixlen_d = 24;
    xp->selector.prefixlen_s = 32;
    KASSERT(xfrm_policy_insert(XFRM_POLICY_IN, xp, 0) == 0);
    // The policy table holds a reference of its own, so this one can go at once, and the flush
    // below frees the policy.
    xfrm_pol_put(xp);
    KEXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, &no_audit), 0);
    KEXPECT(cap.find("op=SPD-delete", " res=1 src=192.0.2.9 dst=192.0.2.0 dst_prefixlen=24"));

    // A refused packet: its own addresses, SPI and sequence number.
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    skb_reset_network_header(skb);
    // 28 bytes are a 20-byte IPv4 header and 8 bytes behind it, the room for an SPI and a sequence
    // number. Those 8 stay zero: the record takes the two values from the state and the arguments.
    u8 *ip = skb_put(skb, 28);
    memset(ip, 0, 28);
    // Version 4 and a header length of 5 words, 20 bytes. Offset 9 is the protocol, 12 the source
    // and 16 the destination; 0xc0000205 is 192.0.2.5.
    ip[0] = 0x45;
    ip[9] = IPPROTO_ESP;
    __be32 sa = htonl(0xc0000205), da = htonl(0xc0000206);
    memcpy(ip + 12, &sa, 4);
    memcpy(ip + 16, &da, 4);
    // Not added to the database: it only supplies the SPI, 0x1234 or 4660, for the record.
    x = mkstate(net, a4(192, 0, 2, 6), a4(192, 0, 2, 5), 0x1234);
    xfrm_audit_state_replay(x, skb, htonl(77));
    KEXPECT(cap.find("op=SA-replayed-pkt", " src=192.0.2.5 dst=192.0.2.6 spi=4660(0x1234) seqno=77"));
    // No state exists for this record, so SPI and sequence number both come from the arguments.
    xfrm_audit_state_notfound(skb, AF_INET, htonl(9), htonl(3));
    KEXPECT(cap.find("op=SA-notfound", "spi=9(0x9) seqno=3"));
    // A header the buffer does not hold is left out, not read past.
    skb_trim(skb, 8);
    xfrm_audit_state_notfound_simple(skb, AF_INET6);
    KEXPECT(cap.find("op=SA-notfound", "op=SA-notfound"));
    kfree_skb(skb);
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
}

// Algorithm numbers are 8 bits, the masks 32: numbers past the mask are
// never acceptable (a shift by them would be undefined).
KTEST(xfrm_state, algorithm_masks_are_bounded)
{
    // The row with number 65 and mask 1 << 1 catches a shift that wraps: 65 modulo 32 is 1, and
    // that bit is set. Number 0 is an ordinary one, accepted when bit 0 is set and refused with an
    // empty mask.
    static const struct {
        u32 mask;
        unsigned alg;
        bool want;
    } cases[] = {
        { 1u << 2, 2, true },   { ~0u, 31, true },     { ~0u, 32, false },
        { ~0u, 33, false },     { 1u << 1, 65, false }, { ~0u, 255, false },
        { 0, 0, false },        { 1, 0, true },
    };
    for (const auto &c : cases)
        KEXPECT_EQ(xfrm_alg_in_mask(c.mask, c.alg), c.want, "mask %#x alg %u", c.mask, c.alg);
}

// Every CPU asks for the same missing association at once: one acquire
// state, one question to the key manager, the rest told to wait.
namespace {

// Shared by the workers of one run. Each call of the find is counted in exactly one of got, again
// and other, so the three add up to the number of calls.
struct acq_race {
    struct net *net;
    struct xfrm_policy *pol;
    xfrm_address_t d, s;
    struct completion go;
    atomic_t done, got, again, other;
};

int acq_worker(void *p)
{
    auto *r = (struct acq_race *)p;
    // Holds the workers back until all of them have been created, so that they start on the
    // missing state together.
    wait_for_completion(&r->go);
    struct flowi fl = flow4(a4(198, 51, 100, 1), a4(198, 51, 100, 2));
    for (int i = 0; i < 50; i++) {
        int err = 0;
        struct xfrm_state *x = xfrm_state_find(&r->d, &r->s, &fl, &r->pol->xfrm_vec[0], r->pol,
                                               &err, AF_INET);
        if (x) {
            atomic_inc(&r->got);
            xfrm_state_put(x);
        } else if (err == -EAGAIN) {
            atomic_inc(&r->again);
        } else {
            atomic_inc(&r->other);
        }
    }
    atomic_inc(&r->done);
    return 0;
}

} // namespace

KTEST(xfrm_state, every_cpu_asks_for_one_acquire)
{
    test_ns ns;
    KASSERT(ns.ok());
    // Static, so that it outlives the case's stack frame for workers that are still running if the
    // case ends early. It keeps its values between runs, hence the resets below.
    static struct acq_race r;
    r.net = ns.net;
    r.d = a4(192, 0, 2, 1);
    r.s = a4(192, 0, 2, 2);
    r.pol = tunnel_policy(ns.net, r.d, r.s, 11);
    KASSERT(r.pol);
    init_completion(&r.go);
    atomic_set(&r.done, 0);
    atomic_set(&r.got, 0);
    atomic_set(&r.again, 0);
    atomic_set(&r.other, 0);
    testkm_register(true);
    struct task_struct *tasks[16];
    int n = locking_ktest::make_bound_per_cpu(tasks, 16, 2, [&](int i, int) {
        return kthread_create(acq_worker, &r, "ktacq/%d", i);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    // Stays completed, so a worker that gets to the wait late passes as well.
    complete_all(&r.go);
    KASSERT(sleep_until([&] { return atomic_read(&r.done) == n; }, 120, 10));
    KEXPECT_EQ(atomic_read(&testkm_events()->acquires), 1);
    KEXPECT_EQ(atomic_read(&r.got), 1, "only the creator gets the acquire state");
    // With 4 workers there are 200 calls: one creates the acquire and gets it, and the other 199
    // meet it pending.
    KEXPECT_EQ(atomic_read(&r.again), n * 50 - 1);
    KEXPECT_EQ(atomic_read(&r.other), 0);
    KEXPECT_EQ(ns.net->xfrm.state_num, 1u);
    testkm_unregister();
    r.pol->walk.dead = 1;
    xfrm_pol_put(r.pol);
    KEXPECT_EQ(xfrm_state_flush(ns.net, 0, &no_audit), 0);
}

// Every CPU asks for the same single SPI for a state of its own, round
// after round: exactly one of them may get it.
namespace {

constexpr int kSpiRounds = 400;

// winners has one counter per round, so a doubled SPI in one round cannot be evened out by a
// missing one in another.
struct spi_race {
    struct net *net;
    xfrm_address_t d, s;
    int n;
    struct completion go;
    atomic_t arrived, done, other;
    atomic_t winners[kSpiRounds];
};

// Waits until all n workers reached this phase.
void spi_barrier(struct spi_race *r, int phase)
{
    // arrived is never reset; the phases count upwards instead. With 4 workers phase 1 waits for 4
    // arrivals, phase 2 for 8. Each round uses three phases, so round 0 has 1 to 3 and round 1 has
    // 4 to 6. A worker that left one out would hold up the rest for good, so failures pass through
    // them too.
    atomic_inc(&r->arrived);
    while (atomic_read(&r->arrived) < phase * r->n)
        cpu_relax();
}

int spi_worker(void *p)
{
    auto *r = (struct spi_race *)p;
    wait_for_completion(&r->go);
    for (int i = 0; i < kSpiRounds; i++) {
        // Made before the first barrier, so that the workers race for the SPI alone and not for
        // memory.
        struct xfrm_state *x = mkstate(r->net, r->d, r->s, 0);
        spi_barrier(r, 3 * i + 1);
        // The range is a single value, a new one in each round: 0x7000 in the first, 0x718f in the
        // last. A loser has no other SPI to fall back on and gets -ENOENT, the one error that is
        // expected here.
        int err = x ? xfrm_alloc_spi(x, 0x7000 + (u32)i, 0x7000 + (u32)i) : -ENOMEM;
        if (!err)
            atomic_inc(&r->winners[i]);
        else if (err != -ENOENT)
            atomic_inc(&r->other);
        // No SPI is given back before all have asked. Otherwise a slow worker could get the value
        // its winner had just released, and the round would count two winners without any fault in
        // the allocation.
        spi_barrier(r, 3 * i + 2);
        if (x) {
            // Never added: only the SPI chain holds it.
            if (x->id.spi) {
                spin_lock_bh(&r->net->xfrm.xfrm_state_lock);
                // Only the winner has an SPI and is in the chain; the losers have nothing to
                // unlink.
                hlist_del(&x->byspi);
                spin_unlock_bh(&r->net->xfrm.xfrm_state_lock);
            }
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
        }
        // The next round starts after every state of this one is gone.
        spi_barrier(r, 3 * i + 3);
    }
    atomic_inc(&r->done);
    return 0;
}

} // namespace

KTEST(xfrm_state, every_cpu_asks_for_one_spi)
{
    test_ns ns;
    KASSERT(ns.ok());
    static struct spi_race r;
    r.net = ns.net;
    r.d = a4(192, 0, 2, 1);
    r.s = a4(192, 0, 2, 2);
    init_completion(&r.go);
    atomic_set(&r.arrived, 0);
    atomic_set(&r.done, 0);
    atomic_set(&r.other, 0);
    for (auto &w : r.winners)
        atomic_set(&w, 0);
    struct task_struct *tasks[16];
    int n = locking_ktest::make_bound_per_cpu(tasks, 16, 1, [&](int i, int) {
        return kthread_create(spi_worker, &r, "ktspi/%d", i);
    });
    KASSERT(n > 0);
    // Set before the workers are woken: the barrier multiplies by it, and with 0 it would let them
    // straight through.
    r.n = n;
    locking_ktest::wake_all(tasks, n);
    complete_all(&r.go);
    KASSERT(sleep_until([&] { return atomic_read(&r.done) == n; }, 120, 10));
    int shared = 0, unowned = 0;
    for (int i = 0; i < kSpiRounds; i++) {
        int w = atomic_read(&r.winners[i]);
        shared += w > 1;
        unowned += w == 0;
    }
    KEXPECT_EQ(shared, 0, "rounds in which one SPI went to two states");
    KEXPECT_EQ(unowned, 0, "rounds in which a free SPI went to nobody");
    KEXPECT_EQ(atomic_read(&r.other), 0);
}

// A hard add limit passing while a soft one is armed means the clock moved:
// the add time is rebased and the state lives on.
KTEST(xfrm_state, clock_change_rebases_instead_of_expiring)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    struct xfrm_state *x = mkstate(net, a4(192, 0, 2, 1), a4(192, 0, 2, 2), 0x900);
    // Far enough off that neither limit comes due in real time during the case.
    x->lft.soft_add_expires_seconds = 100;
    x->lft.hard_add_expires_seconds = 200;
    x->lft.soft_packet_limit = 3;
    x->lft.hard_packet_limit = 5;
    xfrm_state_hold(x);
    KASSERT(add(x) == 0);
    // The first run (1 s after linking) arms the soft expiry.
    KASSERT(sleep_until([&] { return (READ_ONCE(x->xflags) & XFRM_SOFT_EXPIRE) != 0; }, 30, 10));
    spin_lock_bh(&x->lock);
    // The seconds left to the soft expiry when it was armed, about 99 here. The rebase works from
    // this value, so the expected age is derived from it below.
    long saved = x->saved_tmo;
    // The state now looks over 1000 seconds old, well past the hard limit of 200.
    x->curlft.add_time -= 1000;         // as if the clock jumped forward
    spin_unlock_bh(&x->lock);
    // Runs the timer now; as armed, it would sleep until the soft expiry.
    hrtimer_start(&x->mtimer.timer, ktime_set(0, 0), HRTIMER_MODE_REL);
    // The apparent age is at least 1000 until the handler rebases it, so a smaller one shows that
    // it has run.
    KASSERT(sleep_until([&] {
        return (long)(get_seconds() - READ_ONCE(x->curlft.add_time)) < 1000;
    }, 30, 10));
    KEXPECT_EQ(x->km.state, XFRM_STATE_VALID, "not expired");
    // The two seconds of slack allow for the clock ticking on between the rebase and this check.
    KEXPECT((long)(get_seconds() - x->curlft.add_time) <= saved + 2, "rebased to %ld s ago",
            (long)(get_seconds() - x->curlft.add_time));

    // Packet limits as byte limits: the hard one refuses the packet.
    spin_lock_bh(&x->lock);
    // 4 is past the soft limit of 3 and below the hard one of 5: the packet goes through, but the
    // state is dying from now on.
    x->curlft.packets = 4;
    KEXPECT_EQ(xfrm_state_check_expire(x), 0);
    KEXPECT(x->km.dying, "the soft packet limit passed");
    x->curlft.packets = 5;
    KEXPECT_EQ(xfrm_state_check_expire(x), -EINVAL);
    spin_unlock_bh(&x->lock);
    // No key manager is registered in this case to report the expiry, so the state itself is
    // watched until its timer has deleted it.
    KASSERT(sleep_until([&] { return READ_ONCE(x->km.state) == XFRM_STATE_DEAD; }, 30, 10));
    xfrm_state_put(x);
}

// Lifetimes are 64-bit seconds: one of decades, or all ones, neither ends
// at the timer's next run nor comes back sooner than it says. The timer is
// run here, once, from a known expiry.
KTEST(xfrm_state, lifetimes_of_decades_stay_far_off)
{
    test_ns ns;
    KASSERT(ns.ok());
    struct net *net = ns.net;
    testkm_register(true);
    struct testkm_events *ev = testkm_events();
    // Seconds left, about; the next run comes after at least half of it
    // (a wrapped limit gives a few seconds or none). The longest wait ends
    // where the timer's time ends, decades ahead.
    const s64 far = LONG_MAX;
    // The limits are picked to break narrow arithmetic: 0x80000000 is negative as a signed 32-bit
    // number, 0x100000005 cut to 32 bits leaves 5 seconds, and all ones read as signed is -1, a
    // time already past.
    const struct {
        int field;                      // 0 hard add, 1 hard use, 2 soft add, 3 soft use
        u64 limit;
        s64 want;
    } cases[] = {
        { 0, 0x80000000ull, far },      { 1, 0x80000000ull, far },
        { 2, 0x80000000ull, far },      { 3, 0x80000000ull, far },
        { 0, 0x100000005ull, far },     { 1, 0x100000005ull, far },
        { 2, 0x100000005ull, far },     { 3, 0x100000005ull, far },
        { 0, ~0ull, far },              { 1, ~0ull, far },
        { 2, ~0ull, far },              { 3, ~0ull, far },
        { 0, 0x7ffffff0'00000000ull, far },
        { 2, 1000000000ull, 1000000000 },
    };
    u32 spi = 0xa00;
    for (const auto &c : cases) {
        struct xfrm_state *x = mkstate(net, a4(192, 0, 2, 1), a4(192, 0, 2, 2), spi++);
        KASSERT(x);
        // The order of the pointers must match the numbering given for field above.
        u64 *f[] = { &x->lft.hard_add_expires_seconds, &x->lft.hard_use_expires_seconds,
                     &x->lft.soft_add_expires_seconds, &x->lft.soft_use_expires_seconds };
        *f[c.field] = c.limit;
        xfrm_state_hold(x);
        KASSERT(add(x) == 0);
        // Adding the state armed its timer. It is stopped, so that the call below is the one run
        // and nothing else moves the expiry.
        tasklet_hrtimer_cancel(&x->mtimer);
        struct hrtimer *t = &x->mtimer.timer;
        hrtimer_set_expires(t, hrtimer_cb_get_time(t));
        // The handler normally runs in softirq context. Called from a thread, it needs bottom
        // halves off, or a softirq on this CPU could try for the state's lock while the handler
        // holds it.
        local_bh_disable();
        enum hrtimer_restart r = xfrm_timer_handler(t);
        local_bh_enable();
        // Measures the expiry the handler has set, counted from now. Returned to a direct call,
        // HRTIMER_RESTART restarts nothing, so the timer does not run again behind the checks.
        s64 left = ktime_to_ns(hrtimer_expires_remaining(t)) / NSEC_PER_SEC;
        KEXPECT_EQ(x->km.state, XFRM_STATE_VALID, "field %d limit %llx", c.field, c.limit);
        KEXPECT(!x->km.dying, "field %d limit %llx: no soft expiry", c.field, c.limit);
        KEXPECT_EQ(r, HRTIMER_RESTART, "field %d limit %llx", c.field, c.limit);
        KEXPECT(left >= c.want / 2, "field %d limit %llx: next run in %lld s", c.field,
                c.limit, left);
        // Field 2 is the soft add limit, the one that records saved_tmo. A wrapped value there
        // would spoil a later rebase after a clock change.
        if (c.field == 2)
            KEXPECT(x->saved_tmo >= c.want / 2, "armed soft expiry %ld s", x->saved_tmo);
        xfrm_state_delete(x);
        xfrm_state_put(x);
    }
    KEXPECT_EQ(atomic_read(&ev->state_soft), 0);
    KEXPECT_EQ(atomic_read(&ev->state_hard), 0);
    testkm_unregister();
}

// Registration conflicts of families, types, modes and key managers.
KTEST(xfrm_state, registries_refuse_conflicts)
{
    static struct dst_ops other_ops;
    static struct xfrm_policy_afinfo second_v4 = {};
    second_v4.family = AF_INET;
    second_v4.dst_ops = &other_ops;
    KEXPECT_EQ(xfrm_policy_register_afinfo(&second_v4), -ENOBUFS, "the IPv4 slot is taken");
    // A refused registration must not have touched the template that the namespaces copied from
    // the entry in the slot.
    KEXPECT_EQ(init_net.xfrm.xfrm4_dst_ops.family, AF_INET,
               "the copies keep the registered entry's template");
    KEXPECT_EQ(xfrm_policy_unregister_afinfo(&second_v4), -EINVAL, "another entry holds it");
    static struct xfrm_policy_afinfo far = {};
    far.family = 41;
    KEXPECT_EQ(xfrm_policy_register_afinfo(&far), -EAFNOSUPPORT);
    KEXPECT_EQ(xfrm_policy_register_afinfo(nullptr), -EINVAL);
    KEXPECT(!xfrm_policy_get_afinfo(41));
    static struct xfrm_state_afinfo sfar = {};
    sfar.family = 200;
    KEXPECT_EQ(xfrm_state_register_afinfo(&sfar), -EAFNOSUPPORT);

    KASSERT(test_esp_register() == 0);
    // Claims ESP, whose slot the test type already holds. Taking it out must fail as well: the
    // slot is held by another entry, which has to stay.
    static const struct xfrm_type again = { .description = "again", .proto = IPPROTO_ESP };
    KEXPECT_EQ(xfrm_register_type(&again, AF_INET), -EEXIST);
    KEXPECT_EQ(xfrm_unregister_type(&again, AF_INET), -ENOENT);
    KEXPECT_EQ(xfrm_register_type(&again, 3), -EAFNOSUPPORT);
    // XFRM_MODE_MAX is a bound and not a mode, so it is refused both here and in the lookup
    // further down.
    static struct xfrm_mode bad_mode = { .encap = XFRM_MODE_MAX };
    KEXPECT_EQ(xfrm_register_mode(&bad_mode, AF_INET), -EINVAL);
    static struct xfrm_mode dup_mode = { .encap = XFRM_MODE_TUNNEL };
    KEXPECT_EQ(xfrm_register_mode(&dup_mode, AF_INET), -EEXIST);
    KEXPECT(!xfrm_get_mode(XFRM_MODE_MAX, AF_INET));
    // Relies on the migration case having unregistered its own AH type.
    KEXPECT(!xfrm_get_type(IPPROTO_AH, AF_INET), "no AH type after one module request");

    // With no key manager nothing is asked or answered.
    struct xfrm_tmpl t = {};
    // The null arguments are never read, as there is no manager to pass them to. This holds as
    // long as the earlier cases have unregistered the test key manager.
    KEXPECT_EQ(km_query(nullptr, &t, nullptr), -EINVAL);
    KEXPECT_EQ(km_migrate(nullptr, 0, 0, nullptr, 0, nullptr), -EINVAL);
}
