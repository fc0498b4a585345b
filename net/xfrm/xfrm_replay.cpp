// Anti-replay windows and outgoing sequence numbers of transform states:
// the 32-bit legacy window, the bitmap window of any size, and the same
// with 64-bit extended sequence numbers. Every operation runs under the
// state's lock.
#include <tovra/net/xfrm_glue.h>
#include <tovra/audit.h>
#include <tovra/jiffies.h>
#include <tovra/math64.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

constexpr u32 kLegacyWidth = 32;  // bits in xfrm_replay_state.bitmap

bool listening(struct xfrm_state *x)
{
    return xfrm_aevent_is_on(xs_net(x));
}

// Index of the number `top - d` in a circular bitmap of `w` bits. Indexing
// by the whole 64-bit number keeps a window whose size does not divide 2^32
// aligned when the low half wraps; without extended numbers hi is 0 and
// this is (top - 1 - d) mod w.
u32 bmp_index(u32 top_hi, u32 top, u32 w, u32 d)
{
    // The subtracted 1 puts number 1 at bit 0. With w = 48, number 0xfffffff0 has bit 47 while it
    // is the top itself (hi 0, d 0) and bit 47 again seen from top 5 of the next span (hi 1, d
    // 21), so stored bits stay in place when the top moves.
    u64 n = ((u64(top_hi) << 32) | top) - 1 - d;
    u32 rem;
    div_u64_rem(n, w, &rem);
    return rem;
}

bool bmp_test(const struct xfrm_replay_state_esn *r, u32 nr)
{
    return r->bmp[nr >> 5] & (1U << (nr & 31));
}

void bmp_set(struct xfrm_replay_state_esn *r, u32 nr)
{
    r->bmp[nr >> 5] |= 1U << (nr & 31);
}

void bmp_clear(struct xfrm_replay_state_esn *r, u32 nr)
{
    r->bmp[nr >> 5] &= ~(1U << (nr & 31));
}

// Moves the top of a bitmap window from (hi, T) to (new_hi, seq), clearing
// what the window newly covers, and marks seq received.
void bmp_raise(struct xfrm_replay_state_esn *r, u32 new_hi, u32 seq, u32 diff)
{
    u32 w = r->replay_window;
    // The bits of the numbers between the old and the new top still tell what was received one
    // window earlier. From 100 to 103 with w = 64, the loop clears the bits of 101 and 102, last
    // used by 37 and 38.
    if (diff < w) {
        for (u32 i = 1; i < diff; i++)
            bmp_clear(r, bmp_index(new_hi, seq, w, diff - i));
    } else {
        // A jump of a whole window or more leaves nothing of the old one. The callers return early
        // for w = 0, for which w - 1 would wrap.
        for (u32 i = 0; i <= (w - 1) >> 5; i++)
            r->bmp[i] = 0;
    }
    bmp_set(r, bmp_index(new_hi, seq, w, 0));
    r->seq = seq;
    r->seq_hi = new_hi;
}

int refuse_window(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
    x->stats.replay_window++;
    xfrm_audit_state_replay(x, skb, net_seq);
    return -EINVAL;
}

int refuse_replay(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
    x->stats.replay++;
    xfrm_audit_state_replay(x, skb, net_seq);
    return -EINVAL;
}

bool counts_sequence(const struct xfrm_state *x)
{
    return x->type->flags & XFRM_TYPE_REPLAY_PROT;
}

// Shared by the update test of the bitmap and ESN windows.
bool update_due(struct xfrm_state *x, u32 seq, u32 oseq, u32 pseq, u32 poseq)
{
    if (!x->replay_maxdiff)
        return false;
    // Unsigned subtraction gives the distance across a wrap of the low half too: 5 - 0xfffffff0 is
    // 21.
    u32 rd = seq - pseq;
    u32 od = oseq - poseq;
    return rd >= x->replay_maxdiff || od >= x->replay_maxdiff;
}

void notify_send(struct xfrm_state *x, int event)
{
    struct km_event c;
    memset(&c, 0, sizeof(c));
    c.event = XFRM_MSG_NEWAE;
    c.data.aevent = event;
    km_state_notify(x, &c);
    // mod_timer returns 0 for a timer that was not pending. It had run out and is armed again
    // here, so the mark for an overdue report goes.
    if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage))
        x->xflags &= ~XFRM_TIME_DEFER;
}

}  // namespace

extern "C" {

u32 xfrm_replay_seqhi(struct xfrm_state *x, __be32 net_seq)
{
    struct xfrm_replay_state_esn *r = x->replay_esn;
    if (!r || !(x->props.flags & XFRM_STATE_ESN))
        return 0;
    u32 seq = ntohl(net_seq);
    u32 w = r->replay_window;
    u32 top = r->seq;
    u32 bottom = top - w + 1;
    u32 hi = r->seq_hi;
    // The window lies within one span of the low half, and a number below its bottom is read as
    // one of the next span. With w = 64, hi 0 and top 0xfffffff0, bottom is 0xffffffb1 and 5 gets
    // hi 1.
    if (top >= w - 1) {
        if (seq < bottom)
            hi++;
    } else if (seq >= bottom) {
        // The window reaches back over the wrap, so numbers from bottom up belong to the span
        // before. With w = 64, hi 1 and top 5, bottom is 0xffffffc6 and 0xfffffff0 gets hi 0.
        hi--;
    }
    return hi;
}

static void xfrm_replay_notify(struct xfrm_state *x, int event)
{
    switch (event) {
    case XFRM_AE_CR:
        if (!x->replay_maxdiff ||
            (x->replay.seq - x->preplay.seq < x->replay_maxdiff &&
             x->replay.oseq - x->preplay.oseq < x->replay_maxdiff)) {
            // Below the limit a packet reports only if the timer ran out earlier with nothing to
            // tell; that overdue report goes out now as a timer event.
            if (!(x->xflags & XFRM_TIME_DEFER))
                return;
            event = XFRM_AE_CE;
        }
        break;
    case XFRM_AE_CE:
        // Nothing changed since the last report: send none and leave it to the next packet.
        if (!memcmp(&x->replay, &x->preplay, sizeof(x->replay))) {
            x->xflags |= XFRM_TIME_DEFER;
            return;
        }
        break;
    }
    x->preplay = x->replay;
    notify_send(x, event);
}

static int xfrm_replay_overflow(struct xfrm_state *x, struct sk_buff *skb)
{
    if (!counts_sequence(x))
        return 0;
    XFRM_SKB_CB(skb)->seq.output.low = ++x->replay.oseq;
    if (unlikely(x->replay.oseq == 0)) {
        // Back to 0xffffffff, so that the next packet overflows again; left at 0, the state would
        // start over with numbers already used.
        x->replay.oseq--;
        xfrm_audit_state_replay_overflow(x, skb);
        return -EOVERFLOW;
    }
    if (listening(x))
        x->repl->notify(x, XFRM_AE_CR);
    return 0;
}

static int xfrm_replay_check(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
    u32 seq = ntohl(net_seq);
    u32 w = min_t(u32, x->props.replay_window, kLegacyWidth);
    if (!w)
        return 0;
    if (unlikely(seq == 0))
        return refuse_replay(x, skb, net_seq);
    if (likely(seq > x->replay.seq))
        return 0;
    // Bit d of the bitmap stands for top - d. With top 100 and w = 32, 69 is bit 31 and still
    // judged, while 68 gives 32 and is refused before the shift.
    u32 diff = x->replay.seq - seq;
    if (diff >= w)
        return refuse_window(x, skb, net_seq);
    if (x->replay.bitmap & (1U << diff))
        return refuse_replay(x, skb, net_seq);
    return 0;
}

// Expects a number that check has accepted under the same hold of the lock: for one older than the
// window, the shift in the else branch could reach 32.
static void xfrm_replay_advance(struct xfrm_state *x, __be32 net_seq)
{
    u32 seq = ntohl(net_seq);
    u32 w = min_t(u32, x->props.replay_window, kLegacyWidth);
    if (!w)
        return;
    if (seq > x->replay.seq) {
        u32 diff = seq - x->replay.seq;
        // A shift by 32 or more is undefined: a jump past the window clears it.
        x->replay.bitmap = diff < w ? (x->replay.bitmap << diff) | 1 : 1;
        x->replay.seq = seq;
    } else {
        x->replay.bitmap |= 1U << (x->replay.seq - seq);
    }
    if (listening(x))
        x->repl->notify(x, XFRM_AE_CR);
}

static int xfrm_replay_overflow_bmp(struct xfrm_state *x, struct sk_buff *skb)
{
    struct xfrm_replay_state_esn *r = x->replay_esn;
    if (!counts_sequence(x))
        return 0;
    XFRM_SKB_CB(skb)->seq.output.low = ++r->oseq;
    if (unlikely(r->oseq == 0)) {
        r->oseq--;
        xfrm_audit_state_replay_overflow(x, skb);
        return -EOVERFLOW;
    }
    if (listening(x))
        x->repl->notify(x, XFRM_AE_CR);
    return 0;
}

static int xfrm_replay_check_bmp(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
    struct xfrm_replay_state_esn *r = x->replay_esn;
    u32 seq = ntohl(net_seq);
    u32 w = r->replay_window;
    if (!w)
        return 0;
    if (unlikely(seq == 0))
        return refuse_replay(x, skb, net_seq);
    if (likely(seq > r->seq))
        return 0;
    u32 diff = r->seq - seq;
    if (diff >= w)
        return refuse_window(x, skb, net_seq);
    if (bmp_test(r, bmp_index(0, r->seq, w, diff)))
        return refuse_replay(x, skb, net_seq);
    return 0;
}

static void xfrm_replay_advance_bmp(struct xfrm_state *x, __be32 net_seq)
{
    struct xfrm_replay_state_esn *r = x->replay_esn;
    u32 seq = ntohl(net_seq);
    u32 w = r->replay_window;
    if (!w)
        return;
    if (seq > r->seq)
        bmp_raise(r, 0, seq, seq - r->seq);
    else
        bmp_set(r, bmp_index(0, r->seq, w, r->seq - seq));
    if (listening(x))
        x->repl->notify(x, XFRM_AE_CR);
}

// Decides as xfrm_replay_notify does, but on the allocated pair. Both must have the same bitmap
// length, since compare and copy use that of replay_esn for the two.
static void notify_esn_like(struct xfrm_state *x, int event)
{
    struct xfrm_replay_state_esn *r = x->replay_esn;
    struct xfrm_replay_state_esn *p = x->preplay_esn;
    switch (event) {
    case XFRM_AE_CR:
        if (!update_due(x, r->seq, r->oseq, p->seq, p->oseq)) {
            if (!(x->xflags & XFRM_TIME_DEFER))
                return;
            event = XFRM_AE_CE;
        }
        break;
    case XFRM_AE_CE:
        if (!memcmp(r, p, xfrm_replay_state_esn_len(r))) {
            x->xflags |= XFRM_TIME_DEFER;
            return;
        }
        break;
    }
    memcpy(p, r, xfrm_replay_state_esn_len(r));
    notify_send(x, event);
}

static void xfrm_replay_notify_bmp(struct xfrm_state *x, int event)
{
    notify_esn_like(x, event);
}

static void xfrm_replay_notify_esn(struct xfrm_state *x, int event)
{
    notify_esn_like(x, event);
}

static int xfrm_replay_overflow_esn(struct xfrm_state *x, struct sk_buff *skb)
{
    struct xfrm_replay_state_esn *r = x->replay_esn;
    if (!counts_sequence(x))
        return 0;
    XFRM_SKB_CB(skb)->seq.output.low = ++r->oseq;
    XFRM_SKB_CB(skb)->seq.output.hi = r->oseq_hi;
    if (unlikely(r->oseq == 0)) {
        XFRM_SKB_CB(skb)->seq.output.hi = ++r->oseq_hi;
        // The counter is used up only when the high half wraps as well. Both halves go back to
        // 0xffffffff, so later packets fail here again.
        if (r->oseq_hi == 0) {
            r->oseq--;
            r->oseq_hi--;
            xfrm_audit_state_replay_overflow(x, skb);
            return -EOVERFLOW;
        }
    }
    if (listening(x))
        x->repl->notify(x, XFRM_AE_CR);
    return 0;
}

static int xfrm_replay_check_esn(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
    struct xfrm_replay_state_esn *r = x->replay_esn;
    u32 seq = ntohl(net_seq);
    u32 w = r->replay_window;
    u32 top = r->seq;
    u32 bottom = top - w + 1;
    if (!w)
        return 0;
    // 0 is no number only in the first span, while the window still touches its start. After a
    // wrap it is an ordinary low half.
    if (unlikely(seq == 0 && r->seq_hi == 0 && top < w - 1))
        return refuse_replay(x, skb, net_seq);
    if (likely(top >= w - 1)) {
        // Above the top, or below the bottom and so read as the next span. With w = 64 and top
        // 1000, a late 936 passes here, and xfrm_replay_seqhi gives it the raised high half to
        // match.
        if (likely(seq > top) || seq < bottom)
            return 0;
    } else if (likely(seq > top && seq < bottom)) {
        return 0;
    }
    u32 diff = top - seq;
    if (diff >= w)
        return refuse_window(x, skb, net_seq);
    if (bmp_test(r, bmp_index(r->seq_hi, top, w, diff)))
        return refuse_replay(x, skb, net_seq);
    return 0;
}

static int xfrm_replay_recheck_esn(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
    // The high half noted for the packet must still be the one its low half implies. Other packets
    // can have moved the window since, and the packet would then stand for another number.
    if (unlikely(XFRM_SKB_CB(skb)->seq.input.hi != htonl(xfrm_replay_seqhi(x, net_seq)))) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    return xfrm_replay_check_esn(x, skb, net_seq);
}

static void xfrm_replay_advance_esn(struct xfrm_state *x, __be32 net_seq)
{
    struct xfrm_replay_state_esn *r = x->replay_esn;
    u32 seq = ntohl(net_seq);
    if (!r->replay_window)
        return;
    u32 hi = xfrm_replay_seqhi(x, net_seq);
    // Signed, so the span before gives -1, the window's own 0 and the next 1; only a newer number
    // may move the top.
    int wrap = int(hi - r->seq_hi);
    if ((!wrap && seq > r->seq) || wrap > 0)
        bmp_raise(r, hi, seq, seq - r->seq);
    else
        bmp_set(r, bmp_index(r->seq_hi, r->seq, r->replay_window, r->seq - seq));
    if (listening(x))
        x->repl->notify(x, XFRM_AE_CR);
}

void xfrm_replay_timer_handler(unsigned long data)
{
    auto *x = reinterpret_cast<struct xfrm_state *>(data);
    spin_lock(&x->lock);
    if (x->km.state == XFRM_STATE_VALID) {
        // With no listener the report is only marked as owed, and a packet that comes once there
        // is one sends it.
        if (listening(x))
            x->repl->notify(x, XFRM_AE_CE);
        else
            x->xflags |= XFRM_TIME_DEFER;
    }
    spin_unlock(&x->lock);
}

// Without a high half there is nothing more to compare later, so recheck is the same function as
// check.
const struct xfrm_replay xfrm_replay_legacy = {
    .advance = xfrm_replay_advance,
    .check = xfrm_replay_check,
    .recheck = xfrm_replay_check,
    .notify = xfrm_replay_notify,
    .overflow = xfrm_replay_overflow,
};

const struct xfrm_replay xfrm_replay_bmp = {
    .advance = xfrm_replay_advance_bmp,
    .check = xfrm_replay_check_bmp,
    .recheck = xfrm_replay_check_bmp,
    .notify = xfrm_replay_notify_bmp,
    .overflow = xfrm_replay_overflow_bmp,
};

const struct xfrm_replay xfrm_replay_esn = {
    .advance = xfrm_replay_advance_esn,
    .check = xfrm_replay_check_esn,
    .recheck = xfrm_replay_recheck_esn,
    .notify = xfrm_replay_notify_esn,
    .overflow = xfrm_replay_overflow_esn,
};

// Picks the operations by what the state holds: the legacy window without replay_esn, else the
// bitmap window, or the extended one if XFRM_STATE_ESN is set. On failure x->repl is left as it
// was.
int xfrm_init_replay(struct xfrm_state *x)
{
    struct xfrm_replay_state_esn *r = x->replay_esn;
    if (!r && x->props.replay_window > kLegacyWidth) {
        // The 32-bit legacy bitmap cannot hold a larger window: keep the
        // configured size in a bitmap window of the state's own.
        u32 w = x->props.replay_window;
        // Rounded up to whole words: 200 bits need 7 words, which hold 224.
        u32 words = (w + 31) / 32;
        size_t len = sizeof(*r) + words * sizeof(u32);
        r = static_cast<struct xfrm_replay_state_esn *>(kzalloc(len, GFP_ATOMIC));
        auto *p = static_cast<struct xfrm_replay_state_esn *>(kzalloc(len, GFP_ATOMIC));
        if (!r || !p) {
            kfree(r);
            kfree(p);
            return -ENOMEM;
        }
        r->bmp_len = p->bmp_len = words;
        r->replay_window = p->replay_window = w;
        r->seq = p->seq = x->replay.seq;
        r->oseq = p->oseq = x->replay.oseq;
        x->replay_esn = r;
        x->preplay_esn = p;
    }
    if (r) {
        // bmp_index yields up to replay_window - 1, so a window of 65 over 2 words would reach a
        // bit past the bitmap.
        if (r->replay_window > r->bmp_len * sizeof(u32) * 8)
            return -EINVAL;
        if (x->props.flags & XFRM_STATE_ESN) {
            // The extended arithmetic uses w - 1, which would wrap for 0; the plain bitmap window
            // takes 0 as no check.
            if (r->replay_window == 0)
                return -EINVAL;
            x->repl = &xfrm_replay_esn;
        } else {
            x->repl = &xfrm_replay_bmp;
        }
    } else {
        x->repl = &xfrm_replay_legacy;
    }
    return 0;
}
EXPORT_SYMBOL(xfrm_init_replay);

}  // extern "C"
