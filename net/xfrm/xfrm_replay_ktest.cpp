// Anti-replay windows and outgoing sequence numbers: the legacy, bitmap and
// extended windows accept each number once and refuse what fell out of the
// window, a configured legacy window above 32 keeps its size, an extended
// window of any size stays aligned across the wrap of the low half, and an
// exhausted counter stops the state instead of wrapping.
#include <tovra/ktest.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include "xfrm_audit_ktest.h"

namespace {

const struct xfrm_type counted_type = {
    .description = "replay-test",
    .proto = IPPROTO_ESP,
    .flags = XFRM_TYPE_REPLAY_PROT,
};

enum verdict { ACCEPT, REPLAY, WINDOW };

// A bare state of the initial namespace with only what the windows read.
struct replay_state {
    struct xfrm_state *x = nullptr;
    struct sk_buff *skb = nullptr;

    // window: the legacy size, or with esn_words the extended bitmap's.
    replay_state(u32 window, u32 esn_words = 0, bool esn = false)
    {
        x = xfrm_state_alloc(&init_net);
        skb = alloc_skb(64, GFP_KERNEL);
        if (!x || !skb)
            return;
        x->type = &counted_type;
        if (esn_words) {
            size_t len = sizeof(struct xfrm_replay_state_esn) + esn_words * 4;
            x->replay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(len, GFP_KERNEL));
            x->preplay_esn = static_cast<struct xfrm_replay_state_esn *>(kzalloc(len, GFP_KERNEL));
            if (!x->replay_esn || !x->preplay_esn)
                return;
            x->replay_esn->bmp_len = x->preplay_esn->bmp_len = esn_words;
            x->replay_esn->replay_window = x->preplay_esn->replay_window = window;
            if (esn)
                x->props.flags |= XFRM_STATE_ESN;
        } else {
            x->props.replay_window = u8(window);
        }
    }
    ~replay_state()
    {
        if (skb)
            kfree_skb(skb);
        if (x) {
            x->type = nullptr;          // not a registered type
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
        }
    }
    replay_state(const replay_state &) = delete;
    replay_state &operator=(const replay_state &) = delete;

    bool ok() { return x && skb && xfrm_init_replay(x) == 0; }

    // The input path's steps for one received number.
    verdict receive(u32 seq)
    {
        u32 replays = x->stats.replay, windows = x->stats.replay_window;
        spin_lock_bh(&x->lock);
        int err = x->repl->check(x, skb, htonl(seq));
        if (!err)
            x->repl->advance(x, htonl(seq));
        spin_unlock_bh(&x->lock);
        if (!err)
            return ACCEPT;
        if (x->stats.replay == replays + 1 && x->stats.replay_window == windows)
            return REPLAY;
        if (x->stats.replay_window == windows + 1 && x->stats.replay == replays)
            return WINDOW;
        return verdict(-1);
    }
    int send()
    {
        spin_lock_bh(&x->lock);
        int err = x->repl->overflow(x, skb);
        spin_unlock_bh(&x->lock);
        return err;
    }
    // The packet an IPv4 header from 192.0.2.1 to 192.0.2.2, as the
    // records of the output path quote it.
    void ipv4_packet()
    {
        skb_reset_network_header(skb);
        u8 *h = static_cast<u8 *>(skb_put(skb, 20));
        memset(h, 0, 20);
        h[0] = 0x45;
        const u8 addrs[8] = {192, 0, 2, 1, 192, 0, 2, 2};
        memcpy(h + 12, addrs, 8);
    }
    u32 sent_low() { return XFRM_SKB_CB(skb)->seq.output.low; }
    u32 sent_hi() { return XFRM_SKB_CB(skb)->seq.output.hi; }
};

struct step {
    u32 seq;
    verdict v;
};

void run_steps(struct ktest *__kt, replay_state &r, const step *steps, int n, const char *what)
{
    for (int i = 0; i < n; i++)
        KEXPECT_EQ(r.receive(steps[i].seq), steps[i].v, "%s: step %d, seq %u", what, i,
                   steps[i].seq);
}

}  // namespace

KTEST(xfrm_replay, windows_accept_once_and_refuse_the_old)
{
    const step legacy32[] = {{0, REPLAY}, {100, ACCEPT}, {69, ACCEPT}, {69, REPLAY},
                             {68, WINDOW}, {100, REPLAY}, {101, ACCEPT}, {69, WINDOW},
                             {70, ACCEPT}, {200, ACCEPT}, {199, ACCEPT}, {169, ACCEPT},
                             {168, WINDOW}};
    // A configured 64 is 64, not the 32 bits of the legacy bitmap.
    const step legacy64[] = {{100, ACCEPT}, {37, ACCEPT}, {37, REPLAY}, {36, WINDOW},
                             {90, ACCEPT}, {90, REPLAY}, {164, ACCEPT}, {101, ACCEPT},
                             {100, WINDOW}};
    const step bmp64[] = {{0, REPLAY}, {1000, ACCEPT}, {937, ACCEPT}, {936, WINDOW},
                          {1001, ACCEPT}, {938, ACCEPT}, {938, REPLAY}, {937, WINDOW},
                          {1001, REPLAY}, {1200, ACCEPT}, {1001, WINDOW}, {1137, ACCEPT},
                          {1136, WINDOW}};
    // A jump past the window clears every bit: nothing old reads as seen.
    const step bmp100[] = {{50, ACCEPT}, {49, ACCEPT}, {500, ACCEPT}, {450, ACCEPT},
                           {401, ACCEPT}, {401, REPLAY}, {400, WINDOW}, {499, ACCEPT}};
    struct {
        const char *what;
        u32 window, words;
        const step *steps;
        int n;
    } const cases[] = {
        {"legacy 32", 32, 0, legacy32, ARRAY_SIZE(legacy32)},
        {"legacy 64", 64, 0, legacy64, ARRAY_SIZE(legacy64)},
        {"bitmap 64", 64, 2, bmp64, ARRAY_SIZE(bmp64)},
        {"bitmap 100", 100, 4, bmp100, ARRAY_SIZE(bmp100)},
    };
    for (auto &c : cases) {
        replay_state r(c.window, c.words);
        KASSERT(r.ok());
        run_steps(__kt, r, c.steps, c.n, c.what);
    }
}

KTEST(xfrm_replay, extended_numbers_cross_the_wrap)
{
    // Windows of 64 and of 48, which does not divide 2^32: the bits of the
    // numbers below the wrap must still be found after it.
    const u32 windows[] = {64, 48};
    for (u32 w : windows) {
        replay_state r(w, 2, true);
        KASSERT(r.ok());
        r.x->replay_esn->seq = 0xfffffff0;
        KEXPECT_EQ(r.receive(0xfffffff0), ACCEPT);
        KEXPECT_EQ(r.receive(0xffffffe0), ACCEPT);
        KEXPECT_EQ(xfrm_replay_seqhi(r.x, htonl(5)), 1u);
        KEXPECT_EQ(xfrm_replay_seqhi(r.x, htonl(0xfffffff1)), 0u);
        KEXPECT_EQ(r.receive(5), ACCEPT);
        KEXPECT_EQ(r.x->replay_esn->seq_hi, 1u);
        KEXPECT_EQ(r.x->replay_esn->seq, 5u);
        // Now the window spans the wrap: high numbers belong to span 0.
        KEXPECT_EQ(xfrm_replay_seqhi(r.x, htonl(0xfffffff0)), 0u);
        KEXPECT_EQ(r.receive(0xfffffff0), REPLAY);
        KEXPECT_EQ(r.receive(0xffffffe0), REPLAY);
        KEXPECT_EQ(r.receive(5), REPLAY);
        KEXPECT_EQ(r.receive(0xffffffe8), ACCEPT);
        KEXPECT_EQ(r.receive(0xffffffe8), REPLAY);
        // The bottom of the window, in the span below.
        KEXPECT_EQ(xfrm_replay_seqhi(r.x, htonl(6 - w)), 0u);
        KEXPECT_EQ(r.receive(6 - w), ACCEPT);
        KEXPECT_EQ(r.receive(6 - w), REPLAY);
        KEXPECT_EQ(r.receive(4), ACCEPT);
        KEXPECT_EQ(r.x->replay_esn->seq, 5u);
    }
}

KTEST(xfrm_replay, exhausted_counters_stop_instead_of_wrapping)
{
    // Every refused packet leaves a record; the last number sent none.
    xfrm_ktest::audit_capture cap;
    const char *const record = " src=192.0.2.1 dst=192.0.2.2 spi=4096(0x1000)";
    {
        replay_state r(32);
        KASSERT(r.ok());
        r.x->props.family = AF_INET;
        r.x->id.spi = htonl(0x1000);
        r.ipv4_packet();
        r.x->replay.oseq = 0xfffffffe;
        KEXPECT_EQ(r.send(), 0);
        KEXPECT_EQ(r.sent_low(), 0xffffffffu);
        KEXPECT(!cap.find("op=SA-replay-overflow"));
        for (int i = 0; i < 3; i++) {
            KEXPECT_EQ(r.send(), -EOVERFLOW);
            KEXPECT_EQ(r.x->replay.oseq, 0xffffffffu);
            KEXPECT(cap.find("op=SA-replay-overflow", record), "packet %d", i);
        }
    }
    {
        replay_state r(64, 2);
        KASSERT(r.ok());
        r.x->props.family = AF_INET;
        r.x->id.spi = htonl(0x1000);
        r.ipv4_packet();
        r.x->replay_esn->oseq = 0xffffffff;
        KEXPECT_EQ(r.send(), -EOVERFLOW);
        KEXPECT_EQ(r.x->replay_esn->oseq, 0xffffffffu);
        KEXPECT(cap.find("op=SA-replay-overflow", record));
    }
    {
        // Extended numbers carry into the high half, and stop at 2^64.
        replay_state r(64, 2, true);
        KASSERT(r.ok());
        r.x->replay_esn->oseq = 0xffffffff;
        KEXPECT_EQ(r.send(), 0);
        KEXPECT_EQ(r.sent_low(), 0u);
        KEXPECT_EQ(r.sent_hi(), 1u);
        KEXPECT_EQ(r.send(), 0);
        KEXPECT_EQ(r.sent_low(), 1u);
        KEXPECT_EQ(r.sent_hi(), 1u);
        r.x->replay_esn->oseq = 0xffffffff;
        r.x->replay_esn->oseq_hi = 0xffffffff;
        KEXPECT_EQ(r.send(), -EOVERFLOW);
        KEXPECT_EQ(r.x->replay_esn->oseq, 0xffffffffu);
        KEXPECT_EQ(r.x->replay_esn->oseq_hi, 0xffffffffu);
        // A packet without a readable header is recorded without addresses.
        KEXPECT(cap.find("op=SA-replay-overflow", " spi=0(0x0)"));
    }
}

KTEST(xfrm_replay, choice_of_window)
{
    struct {
        u32 window, words;
        bool esn;
        int err;
        const struct xfrm_replay *ops;
    } const cases[] = {
        {32, 0, false, 0, &xfrm_replay_legacy},
        {200, 0, false, 0, &xfrm_replay_bmp},   // too wide for the legacy bitmap
        {64, 2, false, 0, &xfrm_replay_bmp},
        {65, 2, false, -EINVAL, nullptr},       // wider than its bitmap
        {64, 2, true, 0, &xfrm_replay_esn},
        {0, 2, true, -EINVAL, nullptr},
    };
    for (auto &c : cases) {
        replay_state r(c.window, c.words, c.esn);
        KASSERT(r.x && r.skb);
        KEXPECT_EQ(xfrm_init_replay(r.x), c.err);
        if (!c.err)
            KEXPECT(r.x->repl == c.ops);
    }
    // The widened legacy window keeps its size and its place.
    replay_state r(200);
    KASSERT(r.ok());
    KASSERT(r.x->replay_esn);
    KEXPECT_EQ(r.x->replay_esn->replay_window, 200u);
    KEXPECT_EQ(r.receive(300), ACCEPT);
    KEXPECT_EQ(r.receive(101), ACCEPT);
    KEXPECT_EQ(r.receive(100), WINDOW);
}
