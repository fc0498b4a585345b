// Transform input: a packet's IPsec headers are looked up by SPI, checked
// against their state and its replay window, undone by the state's type and
// mode, and recorded in the packet's security path for the input policy
// check. Everything that goes wrong drops the packet and counts it.
#include <tovra/net/xfrm.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/ferrowan.h>
#include "xfrm_internal.h"
#include <tovra/netdevice.h>
#include <tovra/slab.h>
#include <tovra/string.h>

// Undoes one transform per round of a loop in xfrm_input, appending the state used to the packet's
// sec_path before any check on it. The path owns a reference to each of its states and drops them
// in __secpath_destroy. A type that finishes later re-enters through xfrm_input_resume, which
// picks up the state and sequence number kept with the packet and jumps to the second half of the
// round. The loop ends at a tunnel, whose inner packet is queued as newly received, or at a
// protocol that is no transform, which goes to the family's transport_finish.
struct kmem_cache *secpath_cache;

namespace xfrm_detail {
// Reached with no state lock held, in the gap where another packet with the same sequence number
// can get ahead.
pause_point_of<struct xfrm_state *> input_unlocked_pause;
}

namespace {

// Held for the checks and counters of one state; released before a drop.
struct state_lock {
    explicit state_lock(struct xfrm_state *x) : x_(x) { spin_lock(&x_->lock); }
    ~state_lock() { spin_unlock(&x_->lock); }
    state_lock(const state_lock &) = delete;
    state_lock &operator=(const state_lock &) = delete;
    struct xfrm_state *x_;
};

struct net *skb_net(const struct sk_buff *skb)
{
    return dev_net(skb->dev);
}

// Returns 0 because the packet is consumed; the reason shows only in the counters raised before
// the call.
int drop(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

// The inner mode for a packet whose next header is `nexthdr`.
struct xfrm_mode *inner_mode_for(struct xfrm_state *x, int nexthdr)
{
    // A selector without a family lets the state carry either one, so the next header decides. The
    // result can be null, which both callers check.
    if (x->sel.family == AF_UNSPEC)
        return xfrm_ip2inner_mode(x, nexthdr);
    return x->inner_mode;
}

}  // namespace

extern "C" {

void __secpath_destroy(struct sec_path *sp)
{
    for (int i = 0; i < sp->len; i++)
        xfrm_state_put(sp->xvec[i]);
    kmem_cache_free(secpath_cache, sp);
}
EXPORT_SYMBOL(__secpath_destroy);

struct sec_path *secpath_dup(struct sec_path *src)
{
    auto *sp = static_cast<struct sec_path *>(kmem_cache_alloc(secpath_cache, GFP_ATOMIC));
    if (!sp)
        return nullptr;
    sp->len = 0;
    if (src) {
        // The copy brings the source's refcnt along, hence the reset to 1 below. From a path with
        // refcnt 3 and two states, the new one has refcnt 1 and an extra hold on both states.
        memcpy(sp, src, sizeof(*sp));
        for (int i = 0; i < sp->len; i++)
            xfrm_state_hold(sp->xvec[i]);
    }
    atomic_set(&sp->refcnt, 1);
    return sp;
}
EXPORT_SYMBOL(secpath_dup);

// Returns 0 with both values in network order, -EINVAL if the header is cut short, and 1 if
// nexthdr is no transform.
int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, __be32 *spi, __be32 *seq)
{
    int offset, offset_seq, hlen;
    switch (nexthdr) {
    case IPPROTO_ESP:
        offset = 0;
        offset_seq = 4;
        hlen = 8;
        break;
    case IPPROTO_AH:
        offset = 4;
        offset_seq = 8;
        hlen = 12;
        break;
    // IPComp has a 16-bit identifier and no sequence number. Bytes 0x12 0x34 are widened to the
    // SPI 0x00001234, so lookups can treat all three protocols alike.
    case IPPROTO_COMP:
        if (!pskb_may_pull(skb, 4))
            return -EINVAL;
        *spi = htonl(ntohs(*reinterpret_cast<__be16 *>(skb_transport_header(skb) + 2)));
        *seq = 0;
        return 0;
    default:
        return 1;
    }
    // Must come before the transport header pointer is taken, since pulling may move the packet's
    // data.
    if (!pskb_may_pull(skb, hlen))
        return -EINVAL;
    *spi = *reinterpret_cast<__be32 *>(skb_transport_header(skb) + offset);
    *seq = *reinterpret_cast<__be32 *>(skb_transport_header(skb) + offset_seq);
    return 0;
}
EXPORT_SYMBOL(xfrm_parse_spi);

int xfrm_prepare_input(struct xfrm_state *x, struct sk_buff *skb)
{
    int err = x->outer_mode->afinfo->extract_input(x, skb);
    if (err)
        return err;
    // Reads the protocol that xfrm_input stored before it called the mode's input.
    struct xfrm_mode *inner = inner_mode_for(x, XFRM_MODE_SKB_CB(skb)->protocol);
    if (!inner)
        return -EAFNOSUPPORT;
    skb->protocol = inner->afinfo->eth_proto;
    return inner->input2(x, skb);
}
EXPORT_SYMBOL(xfrm_prepare_input);

int xfrm_input(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
    struct net *net = skb_net(skb);
    struct xfrm_state *x = nullptr;
    struct xfrm_mode *inner = nullptr;
    __be32 seq = 0;
    __be32 seq_hi;
    int decaps = 0;
    bool async = false;
    unsigned int family;
    const xfrm_address_t *daddr;

    // A negative encap_type marks a resumption; nexthdr then carries the type's result.
    if (encap_type < 0) {
        // Resumed after the type's own asynchronous work.
        async = true;
        x = xfrm_input_state(skb);
        seq = XFRM_SKB_CB(skb)->seq.input.low;
        family = x->outer_mode->afinfo->family;
        goto resume;
    }

    // The loop appends to the path, so a path shared with another packet has to be copied first.
    if (!skb->sp || atomic_read(&skb->sp->refcnt) != 1) {
        struct sec_path *sp = secpath_dup(skb->sp);
        if (!sp) {
            XFRM_INC_STATS(net, XFRM_MIB_INERROR);
            return drop(skb);
        }
        secpath_put(skb->sp);
        skb->sp = sp;
    }

    daddr = reinterpret_cast<const xfrm_address_t *>(skb_network_header(skb) +
                                                     XFRM_SPI_SKB_CB(skb)->daddroff);
    family = XFRM_SPI_SKB_CB(skb)->family;

    // Here a result of 1 is an error too, unlike at the end of a round. An SPI given by the caller
    // skips the parse and leaves seq at 0.
    if (!spi && xfrm_parse_spi(skb, u8(nexthdr), &spi, &seq) != 0) {
        XFRM_INC_STATS(net, XFRM_MIB_INHDRERROR);
        return drop(skb);
    }

    do {
        // Tested before the append, which keeps the index within xvec.
        if (skb->sp->len == XFRM_MAX_DEPTH) {
            XFRM_INC_STATS(net, XFRM_MIB_INBUFFERERROR);
            return drop(skb);
        }
        x = xfrm_state_lookup(net, skb->mark, daddr, spi, u8(nexthdr), u16(family));
        if (!x) {
            XFRM_INC_STATS(net, XFRM_MIB_INNOSTATES);
            xfrm_audit_state_notfound(skb, u16(family), spi, seq);
            return drop(skb);
        }
        // The lookup's reference passes to the path, so the drops below need no put of their own.
        skb->sp->xvec[skb->sp->len++] = x;

        {
            state_lock g(x);
            if (unlikely(x->km.state != XFRM_STATE_VALID)) {
                XFRM_INC_STATS(net, XFRM_MIB_INSTATEINVALID);
                return drop(skb);
            }
            // A state without encapsulation counts as type 0, so it refuses a packet that came
            // encapsulated, and the reverse.
            if ((x->encap ? x->encap->encap_type : 0) != encap_type) {
                XFRM_INC_STATS(net, XFRM_MIB_INSTATEMISMATCH);
                return drop(skb);
            }
            if (x->repl->check(x, skb, seq)) {
                XFRM_INC_STATS(net, XFRM_MIB_INSTATESEQERROR);
                return drop(skb);
            }
            if (xfrm_state_check_expire(x)) {
                XFRM_INC_STATS(net, XFRM_MIB_INSTATEEXPIRED);
                return drop(skb);
            }
            seq_hi = htonl(xfrm_replay_seqhi(x, seq));
        }

        // The type's input may need both halves, and a resumed call reads the low one back from
        // here.
        XFRM_SKB_CB(skb)->seq.input.low = seq;
        XFRM_SKB_CB(skb)->seq.input.hi = seq_hi;
        // The route may be only borrowed under RCU; it needs a real reference in case the type
        // finishes later.
        skb_dst_force(skb);

        nexthdr = x->type->input(x, skb);
        // The packet now belongs to the pending operation and must not be touched or freed here.
        if (nexthdr == -EINPROGRESS)
            return 0;
        xfrm_detail::input_unlocked_pause.reached(x);

    resume:
        {
            state_lock g(x);
            // The type returns the next protocol number, or zero or less on failure. Only -EBADMSG
            // counts as an integrity failure.
            if (nexthdr <= 0) {
                if (nexthdr == -EBADMSG) {
                    xfrm_audit_state_icvfail(x, skb, x->type->proto);
                    x->stats.integrity_failed++;
                }
                XFRM_INC_STATS(net, XFRM_MIB_INSTATEPROTOERROR);
                return drop(skb);
            }
            // Only the outermost header may have come in a UDP datagram.
            encap_type = 0;
            // The lock was dropped around the type's work: another CPU
            // may have taken the same number meanwhile.
            if (x->repl->recheck(x, skb, seq)) {
                XFRM_INC_STATS(net, XFRM_MIB_INSTATESEQERROR);
                return drop(skb);
            }
            // The window moves only after the type has accepted the packet, so one that fails its
            // integrity check cannot push it forward. The lifetime counters wait for the same
            // reason.
            x->repl->advance(x, seq);
            x->curlft.bytes += skb->len;
            x->curlft.packets++;
        }

        XFRM_MODE_SKB_CB(skb)->protocol = u8(nexthdr);
        inner = inner_mode_for(x, nexthdr);
        if (!inner) {
            XFRM_INC_STATS(net, XFRM_MIB_INSTATEMODEERROR);
            return drop(skb);
        }
        if (inner->input(x, skb)) {
            XFRM_INC_STATS(net, XFRM_MIB_INSTATEMODEERROR);
            return drop(skb);
        }
        if (x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL) {
            decaps = 1;
            break;
        }

        // A transport chain: the next header may be another transform's.
        daddr = &x->id.daddr;
        family = x->outer_mode->afinfo->family;
        // After AH in transport mode, a next header of 50 (ESP) returns 0 and starts another round
        // with the new SPI; 6 (TCP) returns 1 and ends the loop.
        int err = xfrm_parse_spi(skb, u8(nexthdr), &spi, &seq);
        if (err < 0) {
            XFRM_INC_STATS(net, XFRM_MIB_INHDRERROR);
            return drop(skb);
        }
        if (err > 0)
            break;
    } while (true);

    hx_reset(skb);
    if (decaps) {
        // The route was chosen for the outer header; the inner packet needs its own.
        skb_dst_drop(skb);
        netif_rx(skb);
        return 0;
    }
    return inner->afinfo->transport_finish(skb, async);
}
EXPORT_SYMBOL(xfrm_input);

int xfrm_input_resume(struct sk_buff *skb, int nexthdr)
{
    return xfrm_input(skb, nexthdr, 0, -1);
}
EXPORT_SYMBOL(xfrm_input_resume);

void xfrm_input_init(void)
{
    // SLAB_PANIC stops the boot if creation fails, so the result needs no check.
    secpath_cache = kmem_cache_create("secpath_cache", sizeof(struct sec_path), 0,
                                      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

}  // extern "C"
