// A sender's view of incoming ACKs on a connection whose retransmission
// queue holds ten 100-byte segments from 1000: SACK blocks tag each
// segment once and forged ones tag nothing, the ACK field is judged
// against what was sent, duplicate ACKs and SACKs start recovery with the
// window cut by PRR, and D-SACKs, F-RTO and ECN echoes undo or keep the
// reduction as they should.
#include <tovra/ktest.h>
#include <tovra/skbuff.h>
#include <tovra/unaligned.h>
#include "inet_hash_ktest.h"

using namespace inet_hash_ktest;

namespace {

const __be32 LOCAL = ip4(10, 3, 1, 1);
const __be32 PEER = ip4(192, 0, 2, 31);
constexpr u32 ISS = 1000;
constexpr u32 SEG = 100;
constexpr u32 PEER_SEQ = 5000;
constexpr u16 WINDOW = 20000;

int cong_avoid_calls;
u32 cong_avoid_acked;

u32 halve(struct sock *sk)
{
    return max(tcp_sk(sk)->snd_cwnd >> 1, 2U);
}

void count_cong_avoid(struct sock *, u32, u32 acked, u32)
{
    cong_avoid_calls++;
    cong_avoid_acked = acked;
}

struct tcp_congestion_ops test_ca = {
    .ssthresh = halve,
    .cong_avoid = count_cong_avoid,
};

// Whatever the connection sends (challenge ACKs, retransmissions) is dropped.
int drop_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
    kfree_skb(skb);
    return 0;
}
void no_check(struct sock *, struct sk_buff *) {}
const struct inet_connection_sock_af_ops drop_ops = {
    .queue_xmit = drop_xmit,
    .send_check = no_check,
};

void no_timer(unsigned long) {}

u64 net_counter(int field)
{
    return net_mib(&init_net, field);
}

// An established connection that sent n segments of SEG bytes from ISS.
struct conn {
    struct sock *sk = nullptr;
    struct tcp_sock *tp = nullptr;

    bool setup(int n, bool sack)
    {
        sk = make_sock(TCP_ESTABLISHED, LOCAL, 3100, PEER, 4100);
        if (!sk)
            return false;
        tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        icsk->icsk_af_ops = &drop_ops;
        icsk->icsk_ca_ops = &test_ca;
        icsk->icsk_rto = TCP_TIMEOUT_INIT;
        inet_csk_init_xmit_timers(sk, no_timer, no_timer, no_timer);
        tp->mss_cache = SEG;
        tp->advmss = SEG;
        tp->tcp_header_len = sizeof(struct tcphdr);
        tp->rcv_nxt = PEER_SEQ;
        tp->rcv_wup = PEER_SEQ;
        tp->rcv_wnd = 65535;
        tp->snd_una = tp->snd_nxt = tp->snd_up = ISS;
        tp->snd_cwnd = 10;
        tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
        tp->reordering = 3;
        tp->snd_wnd = tp->max_window = WINDOW;
        tp->snd_wl1 = PEER_SEQ;
        tp->undo_retrans = -1;
        tp->rx_opt.sack_ok = sack ? TCP_SACK_SEEN : 0;
        skb_queue_head_init(&tp->out_of_order_queue);
        for (int i = 0; i < n; i++) {
            if (!add(1, false))
                return false;
        }
        tcp_init_send_head(sk);     // all sent
        return true;
    }

    // Segmentation offload on the route: multi-segment buffers exist.
    void offload()
    {
        sk->sk_gso_type = SKB_GSO_TCPV4;
        sk->sk_route_caps |= NETIF_F_SG | NETIF_F_TSO;
    }

    // Appends a sent buffer of segs segments of SEG bytes (or of bytes in
    // all, the last segment short): linear, or in a page fragment (what
    // SACK merging can move).
    bool add(unsigned int segs, bool paged, unsigned int bytes = 0)
    {
        const unsigned int len = bytes ? bytes : segs * SEG;
        struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + (paged ? 0 : len), GFP_KERNEL);
        if (!skb)
            return false;
        skb_reserve(skb, MAX_TCP_HEADER);
        if (paged) {
            struct page *page = alloc_page(GFP_KERNEL);
            if (!page) {
                kfree_skb(skb);
                return false;
            }
            memset(page_address(page), 'p', len);
            skb_fill_page_desc(skb, 0, page, 0, (int)len);
            skb->len += len;
            skb->data_len += len;
            skb->truesize += PAGE_SIZE;
        } else {
            memset(skb_put(skb, len), 'd', len);
        }
        skb->ip_summed = CHECKSUM_PARTIAL;      // as sent buffers are
        tcp_skb_pcount_set(skb, (int)segs);
        skb_shinfo(skb)->gso_size = segs > 1 ? (u16)SEG : 0;
        TCP_SKB_CB(skb)->seq = tp->snd_nxt;
        TCP_SKB_CB(skb)->end_seq = tp->snd_nxt + len;
        TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
        TCP_SKB_CB(skb)->when = tcp_time_stamp;
        sk->sk_wmem_queued += (int)skb->truesize;
        sk_mem_charge(sk, (int)skb->truesize);
        __tcp_add_write_queue_tail(sk, skb);
        tp->snd_nxt += len;
        tp->packets_out += segs;
        return true;
    }

    // The i-th buffer of the queue, or null.
    struct sk_buff *buf(int i)
    {
        struct sk_buff *skb;
        tcp_for_write_queue(skb, sk) {
            if (i-- == 0)
                return skb;
        }
        return nullptr;
    }

    u8 tags(int i)
    {
        struct sk_buff *skb = buf(i);
        return skb ? TCP_SKB_CB(skb)->sacked : 0xff;
    }

    ~conn()
    {
        if (!sk)
            return;
        inet_csk_clear_xmit_timers(sk);
        while (struct sk_buff *skb = tcp_write_queue_head(sk)) {
            tcp_unlink_write_queue(skb, sk);
            sk_wmem_free_skb(sk, skb);
        }
        drop_sock(sk);
    }
};

// An ACK from the peer with no data: ack, window, and SACK blocks behind
// two NOPs. sack_len, when given, replaces the option's length byte.
struct sk_buff *ack_segment(u32 ack, const u32 (*blocks)[2], int nblocks, bool ece = false,
                            u8 sack_len = 0)
{
    const unsigned int optlen = nblocks ? 4 + 8 * (unsigned int)nblocks : 0;
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + 64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    struct tcphdr *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr) + optlen);
    skb_reset_transport_header(skb);
    memset(th, 0, sizeof(*th) + optlen);
    th->seq = htonl(PEER_SEQ);
    th->ack_seq = htonl(ack);
    th->doff = (u16)((sizeof(*th) + optlen) / 4);
    th->ack = 1;
    th->ece = ece;
    th->window = htons(WINDOW);
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof(*cb));
    cb->seq = cb->end_seq = PEER_SEQ;
    cb->ack_seq = ack;
    if (nblocks) {
        u8 *opt = (u8 *)(th + 1);
        opt[0] = opt[1] = TCPOPT_NOP;
        opt[2] = TCPOPT_SACK;
        opt[3] = sack_len ? sack_len : (u8)(2 + 8 * nblocks);
        for (int i = 0; i < nblocks; i++) {
            put_unaligned_be32(blocks[i][0], opt + 4 + 8 * i);
            put_unaligned_be32(blocks[i][1], opt + 8 + 8 * i);
        }
        cb->sacked = sizeof(*th) + 2;
    }
    return skb;
}

// tcp_ack on the slow path, as the receive path calls it.
int ack(struct sock *sk, u32 ackno, const u32 (*blocks)[2] = nullptr, int nblocks = 0,
        bool ece = false, u8 sack_len = 0)
{
    struct sk_buff *skb = ack_segment(ackno, blocks, nblocks, ece, sack_len);
    if (!skb)
        return -100;
    local_bh_disable();
    const int ret = tcp_ack(sk, skb, FLAG_SLOWPATH);
    local_bh_enable();
    kfree_skb(skb);
    return ret;
}

} // namespace

// Each segment a block covers is tagged once; the same blocks on the next
// ACK walk nothing; forged blocks and an option running past the header
// tag nothing; four unsorted blocks are all used.
KTEST(tcp_ack, sack_blocks_tag_once_and_forged_ones_nothing)
{
    KASSERT(ready() && init_net.mib.net_statistics);
    conn c;
    KASSERT(c.setup(10, true));
    struct tcp_sock *tp = c.tp;

    const u32 one[][2] = { { 1300, 1600 } };
    KEXPECT_EQ(ack(c.sk, ISS, one, 1), 1);
    KEXPECT_EQ(tp->sacked_out, 3u);
    KEXPECT_EQ(tp->fackets_out, 6u);
    for (int i = 0; i < 10; i++)
        KEXPECT_EQ(!!(c.tags(i) & TCPCB_SACKED_ACKED), i >= 3 && i < 6, "segment %d", i);
    KEXPECT(tp->highest_sack == c.buf(6), "the mark just above the SACKed data");
    // Four SACKed segments' worth of duplicates (3 + the hole) pass
    // reordering 3: recovery, the three segments below the block lost, the
    // window cut to ssthresh 5 by PRR (4 in flight + 1).
    KEXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
    KEXPECT_EQ(tp->lost_out, 3u);
    for (int i = 0; i < 3; i++)
        KEXPECT(c.tags(i) & TCPCB_LOST, "segment %d lost", i);
    KEXPECT_EQ(tp->snd_ssthresh, 5u);
    KEXPECT_EQ(tp->undo_marker, ISS);
    KEXPECT_EQ(tp->high_seq, ISS + 10 * SEG);
    KEXPECT_EQ(tp->snd_cwnd, 5u);

    // The same block again: the cache says it was walked.
    KEXPECT_EQ(ack(c.sk, ISS, one, 1), 1);
    KEXPECT_EQ(tp->sacked_out, 3u);
    KEXPECT_EQ(tp->fackets_out, 6u);
    KEXPECT_EQ(tp->lost_out, 3u);

    // Blocks no sender could have caused; below the ACK a block is a
    // D-SACK, and one below the episode is too old to trust.
    const struct {
        u32 start, end;
        int mib;
    } forged[] = {
        { 1900, 2001, NET_MIB_TCPSACKDISCARD },                 // past snd_nxt
        { 1800, 1700, NET_MIB_TCPSACKDISCARD },                 // reversed
        { 1700, 1700, NET_MIB_TCPSACKDISCARD },                 // empty
        { 1001, 1001 + 0x80000000U, NET_MIB_TCPSACKDISCARD },   // half the sequence space
        { 500, 900, NET_MIB_TCPDSACKIGNOREDOLD },               // below the episode
        { 0xfffff000U, 0x10, NET_MIB_TCPDSACKIGNOREDOLD },      // across zero, nowhere near
    };
    for (const auto &f : forged) {
        const u64 before_count = net_counter(f.mib);
        const u32 block[][2] = { { f.start, f.end } };
        KEXPECT_EQ(ack(c.sk, ISS, block, 1), 1);
        KEXPECT_EQ(tp->sacked_out, 3u, "block %x-%x", f.start, f.end);
        KEXPECT_EQ(net_counter(f.mib), before_count + 1, "block %x-%x", f.start, f.end);
    }
    // An option whose length runs past the header is not read.
    const u32 more[][2] = { { 1600, 1800 } };
    KEXPECT_EQ(ack(c.sk, ISS, more, 1, false, 42), 1);
    KEXPECT_EQ(tp->sacked_out, 3u);
    KEXPECT(!(c.tags(6) & TCPCB_SACKED_ACKED));

    // The buffer above the SACKed data acknowledged: the mark moves on
    // with the queue head, never onto freed memory.
    KASSERT(tp->highest_sack == c.buf(6));
    KEXPECT_EQ(ack(c.sk, ISS + 7 * SEG), 1);
    KEXPECT(tp->highest_sack == tcp_write_queue_head(c.sk));

    conn d;
    KASSERT(d.setup(10, true));
    d.tp->reordering = 20;              // no recovery: only the tags matter here
    const u32 four[][2] = { { 1900, 2000 }, { 1100, 1200 }, { 1700, 1800 }, { 1400, 1500 } };
    KEXPECT_EQ(ack(d.sk, ISS, four, 4), 1);
    KEXPECT_EQ(d.tp->sacked_out, 4u);
    for (int i = 0; i < 10; i++)
        KEXPECT_EQ(!!(d.tags(i) & TCPCB_SACKED_ACKED), i == 1 || i == 4 || i == 7 || i == 9,
                   "segment %d", i);
    KEXPECT_EQ(d.tp->fackets_out, 10u);
    KEXPECT(d.tp->highest_sack == nullptr, "everything up to snd_nxt SACKed");
    KEXPECT_EQ(inet_csk(d.sk)->icsk_ca_state, TCP_CA_Disorder);
}

// The ACK field: data never sent is ignored, an ACK far below snd_una is
// refused, an old one only read for SACK; a real one frees what it covers
// and the retransmission timer follows what is left.
KTEST(tcp_ack, the_ack_field_is_judged_against_what_was_sent)
{
    KASSERT(ready());
    conn c;
    KASSERT(c.setup(5, true));
    struct tcp_sock *tp = c.tp;
    struct inet_connection_sock *icsk = inet_csk(c.sk);

    KEXPECT_EQ(ack(c.sk, ISS + 5 * SEG + 1), -1, "ACK of unsent data");
    KEXPECT_EQ(ack(c.sk, ISS - WINDOW - 1), -1, "more than a window old");
    KEXPECT_EQ(ack(c.sk, ISS - 1), 0, "old, within a window");
    KEXPECT_EQ(ack(c.sk, ISS + 0x80000000U), -1, "half the space ahead");
    KEXPECT_EQ(tp->snd_una, ISS);
    KEXPECT_EQ(tp->packets_out, 5u);
    KEXPECT_EQ(skb_queue_len(&c.sk->sk_write_queue), 5u);

    cong_avoid_calls = 0;
    KEXPECT_EQ(ack(c.sk, ISS + 3 * SEG), 1);
    KEXPECT_EQ(tp->snd_una, ISS + 3 * SEG);
    KEXPECT_EQ(tp->packets_out, 2u);
    KEXPECT_EQ(skb_queue_len(&c.sk->sk_write_queue), 2u);
    KEXPECT_EQ(TCP_SKB_CB(tcp_write_queue_head(c.sk))->seq, ISS + 3 * SEG);
    // With SACK and an RTT now, the tail-loss probe takes the timer.
    KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_LOSS_PROBE);
    KEXPECT_EQ(cong_avoid_calls, 1);
    KEXPECT_EQ(cong_avoid_acked, 3u);
    KEXPECT_EQ(icsk->icsk_ca_state, TCP_CA_Open);

    // An ACK inside a segment frees nothing of a one-segment buffer.
    KEXPECT_EQ(ack(c.sk, ISS + 3 * SEG + 50), 1);
    KEXPECT_EQ(tp->packets_out, 2u);

    KEXPECT_EQ(ack(c.sk, ISS + 5 * SEG), 1);
    KEXPECT_EQ(tp->packets_out, 0u);
    KEXPECT(tcp_write_queue_empty(c.sk));
    KEXPECT_EQ(icsk->icsk_pending, 0, "nothing outstanding: no timer");
}

// Without SACK the third duplicate ACK enters recovery; the first two only
// move the state to Disorder.
KTEST(tcp_ack, reno_third_duplicate_enters_recovery)
{
    KASSERT(ready());
    conn c;
    KASSERT(c.setup(10, false));
    struct tcp_sock *tp = c.tp;
    const u8 *state = &inet_csk(c.sk)->icsk_ca_state;
    const u64 recoveries = net_counter(NET_MIB_TCPRENORECOVERY);

    for (u32 dup = 1; dup <= 2; dup++) {
        KEXPECT_EQ(ack(c.sk, ISS), 1);
        KEXPECT_EQ(*state, TCP_CA_Disorder, "duplicate %u", dup);
        KEXPECT_EQ(tp->sacked_out, dup);
        KEXPECT_EQ(tp->snd_cwnd, 10u);
    }
    KEXPECT_EQ(ack(c.sk, ISS), 1);
    KEXPECT_EQ(*state, TCP_CA_Recovery);
    KEXPECT_EQ(net_counter(NET_MIB_TCPRENORECOVERY), recoveries + 1);
    KEXPECT_EQ(tp->lost_out, 1u);
    KEXPECT(c.tags(0) & TCPCB_LOST, "the head is lost");
    KEXPECT(!(c.tags(1) & TCPCB_LOST));
    KEXPECT_EQ(tp->snd_ssthresh, 5u);
    KEXPECT_EQ(tp->prior_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
    // One more delivered, 10 - 3 - 1 = 6 in flight above ssthresh 5:
    // ceil(5 x 1 / 10) = 1 may go, the retransmission.
    KEXPECT_EQ(tp->snd_cwnd, 6u + 1);

    // More duplicates than segments in flight mean reordering, not loss.
    for (int i = 0; i < 12; i++)
        ack(c.sk, ISS);
    KEXPECT(tp->sacked_out + tp->lost_out <= tp->packets_out);
    KEXPECT_EQ(tp->sacked_out, 9u);
}

// Every retransmission of the episode D-SACKed: the reduction is undone.
KTEST(tcp_ack, dsack_of_every_retransmission_undoes_the_reduction)
{
    KASSERT(ready());
    conn c;
    KASSERT(c.setup(10, true));
    struct tcp_sock *tp = c.tp;

    const u32 one[][2] = { { 1300, 1600 } };
    KEXPECT_EQ(ack(c.sk, ISS, one, 1), 1);
    KASSERT(inet_csk(c.sk)->icsk_ca_state == TCP_CA_Recovery);
    // The three lost segments go again, as the retransmission code does it.
    for (int i = 0; i < 3; i++)
        TCP_SKB_CB(c.buf(i))->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
    tp->retrans_out = 3;
    tp->undo_retrans = 3;
    tp->retrans_stamp = tcp_time_stamp;

    const u64 undos = net_counter(NET_MIB_TCPDSACKUNDO);
    const u32 dsack[][2] = { { 1000, 1300 } };
    KEXPECT_EQ(ack(c.sk, ISS + 6 * SEG, dsack, 1), 1);
    KEXPECT_EQ(tp->undo_retrans, 0);
    KEXPECT_EQ(net_counter(NET_MIB_TCPDSACKUNDO), undos + 1);
    KEXPECT(tp->rx_opt.sack_ok & TCP_DSACK_SEEN);
    KEXPECT_EQ(tp->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH, "threshold restored");
    KEXPECT_EQ(tp->snd_cwnd, 10u);
    KEXPECT_EQ(tp->undo_marker, 0u);
    KEXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
    KEXPECT_EQ(tp->retrans_out, 0u);
    KEXPECT_EQ(tp->lost_out, 0u);
    KEXPECT_EQ(tp->sacked_out, 0u);
    KEXPECT_EQ(tp->packets_out, 4u);

    // A D-SACK without an episode to undo counts and changes nothing.
    const u64 ignored = net_counter(NET_MIB_TCPDSACKIGNOREDNOUNDO);
    const u32 stale[][2] = { { 1100, 1200 } };
    KEXPECT_EQ(ack(c.sk, ISS + 6 * SEG, stale, 1), 1);
    KEXPECT_EQ(net_counter(NET_MIB_TCPDSACKIGNOREDNOUNDO), ignored + 1);
    KEXPECT_EQ(tp->snd_cwnd, 10u);
}

// A timeout marks all but SACKed data lost; with how set the SACK
// information goes too. F-RTO: an ACK that SACKs never-retransmitted data
// shows the timeout spurious and undoes it.
KTEST(tcp_ack, loss_after_timeout_and_spurious_timeout_undo)
{
    KASSERT(ready());
    conn c;
    KASSERT(c.setup(5, true));
    struct tcp_sock *tp = c.tp;
    TCP_SKB_CB(c.buf(2))->sacked |= TCPCB_SACKED_ACKED;
    tp->sacked_out = 1;
    tp->fackets_out = 3;
    tp->highest_sack = c.buf(3);

    tcp_enter_loss(c.sk, 0);
    KEXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Loss);
    KEXPECT_EQ(tp->snd_cwnd, 1u);
    KEXPECT_EQ(tp->snd_ssthresh, 5u);
    KEXPECT_EQ(tp->lost_out, 4u);
    KEXPECT_EQ(tp->sacked_out, 1u);
    KEXPECT_EQ(c.tags(2), TCPCB_SACKED_ACKED);
    KEXPECT_EQ(tp->undo_marker, ISS);
    KEXPECT_EQ(tp->high_seq, ISS + 5 * SEG);
    KEXPECT_EQ(tp->frto, 1);

    conn r;
    KASSERT(r.setup(5, true));
    TCP_SKB_CB(r.buf(2))->sacked |= TCPCB_SACKED_ACKED;
    r.tp->sacked_out = 1;
    r.tp->fackets_out = 3;
    tcp_enter_loss(r.sk, 1);
    KEXPECT_EQ(r.tp->lost_out, 5u, "reneging forgets SACK");
    KEXPECT_EQ(r.tp->sacked_out, 0u);
    KEXPECT_EQ(r.tp->fackets_out, 0u);

    // Segment 3 was never retransmitted: its SACK proves the timeout
    // spurious.
    const u64 spurious = net_counter(NET_MIB_TCPSPURIOUSRTOS);
    const u32 block[][2] = { { 1300, 1400 } };
    KEXPECT_EQ(ack(c.sk, ISS, block, 1), 1);
    KEXPECT_EQ(net_counter(NET_MIB_TCPSPURIOUSRTOS), spurious + 1);
    // Out of Loss; two SACKed segments still outstanding keep it in Disorder.
    KEXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Disorder);
    KEXPECT_EQ(tp->sacked_out, 2u);
    KEXPECT_EQ(tp->lost_out, 0u);
    KEXPECT_EQ(tp->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
    KEXPECT_EQ(tp->snd_cwnd, 10u);
}

// An ECN echo in Open reduces the window for good: CWR, no undo.
KTEST(tcp_ack, ecn_echo_enters_cwr_without_undo)
{
    KASSERT(ready());
    conn c;
    KASSERT(c.setup(10, true));
    struct tcp_sock *tp = c.tp;
    tp->ecn_flags = TCP_ECN_OK;
    tp->prior_ssthresh = 77;

    KEXPECT_EQ(ack(c.sk, ISS + SEG, nullptr, 0, true), 1);
    KEXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_CWR);
    KEXPECT_EQ(tp->prior_ssthresh, 0u);
    KEXPECT_EQ(tp->snd_ssthresh, 5u);
    KEXPECT(tp->ecn_flags & TCP_ECN_QUEUE_CWR, "a CWR is to be sent");
    KEXPECT_EQ(tp->high_seq, ISS + 10 * SEG);

    // Without ECN agreed the bit means nothing.
    conn d;
    KASSERT(d.setup(10, true));
    KEXPECT_EQ(ack(d.sk, ISS + SEG, nullptr, 0, true), 1);
    KEXPECT_EQ(inet_csk(d.sk)->icsk_ca_state, TCP_CA_Open);
    KEXPECT_EQ(d.tp->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
}

// Nothing outstanding but data waiting on a closed window: the probe timer
// backs off, never past 120 s, and stops once the window opens.
KTEST(tcp_ack, window_probe_backs_off_and_timers_are_capped)
{
    KASSERT(ready());
    conn c;
    KASSERT(c.setup(1, true));
    struct tcp_sock *tp = c.tp;
    struct inet_connection_sock *icsk = inet_csk(c.sk);
    // The one buffer is unsent: the send head, beyond a window of 50.
    c.sk->sk_send_head = c.buf(0);
    tp->snd_nxt = ISS;
    tp->packets_out = 0;
    tp->snd_wnd = 50;
    tp->snd_wl1 = PEER_SEQ + 1;         // the ACK's window is older: no update

    icsk->icsk_backoff = 3;
    unsigned long before_j = jiffies;
    KEXPECT_EQ(ack(c.sk, ISS), 1);
    KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_PROBE0);
    KEXPECT(icsk->icsk_timeout >= before_j + (TCP_TIMEOUT_INIT << 3) &&
            icsk->icsk_timeout <= jiffies + (TCP_TIMEOUT_INIT << 3), "rto << backoff");
    icsk->icsk_backoff = 40;            // a shift past the word: still the cap
    KEXPECT_EQ(ack(c.sk, ISS), 1);
    KEXPECT(icsk->icsk_timeout >= before_j + TCP_RTO_MAX &&
            icsk->icsk_timeout <= jiffies + TCP_RTO_MAX, "capped at 120 s");

    tp->snd_wl1 = PEER_SEQ;             // this ACK opens the window
    KEXPECT_EQ(ack(c.sk, ISS), 1);
    KEXPECT_EQ(tp->snd_wnd, (u32)WINDOW);
    KEXPECT_EQ(icsk->icsk_pending, 0);
    KEXPECT_EQ(icsk->icsk_backoff, 0);

    // The retransmission timer never lies past 120 s either.
    c.sk->sk_send_head = nullptr;
    tp->snd_nxt = ISS + SEG;
    tp->packets_out = 1;
    icsk->icsk_rto = TCP_RTO_MAX + 1000;
    before_j = jiffies;
    tcp_rearm_rto(c.sk);
    KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
    KEXPECT(icsk->icsk_timeout >= before_j + TCP_RTO_MAX &&
            icsk->icsk_timeout <= jiffies + TCP_RTO_MAX);
}

// Three segments out, two SACKed, nothing more to send: the early
// retransmit waits a quarter RTT when the timer is further away, then
// starts recovery with the head lost.
KTEST(tcp_ack, early_retransmit_waits_a_quarter_rtt)
{
    KASSERT(ready());
    conn c;
    KASSERT(c.setup(3, true));
    struct tcp_sock *tp = c.tp;
    struct inet_connection_sock *icsk = inet_csk(c.sk);
    tp->do_early_retrans = 1;
    tp->srtt = 40 << 3;                 // 40 jiffies
    tcp_rearm_rto(c.sk);

    const u32 blocks[][2] = { { 1100, 1300 } };
    const unsigned long before_j = jiffies;
    KEXPECT_EQ(ack(c.sk, ISS, blocks, 1), 1);
    KEXPECT_EQ(tp->sacked_out, 2u);
    KEXPECT_EQ(icsk->icsk_ca_state, TCP_CA_Disorder, "not yet");
    KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_EARLY_RETRANS);
    // The SACK's own RTT sample moved srtt; a quarter of what it is now.
    const unsigned long quarter = tp->srtt >> 5;
    KEXPECT(quarter >= 2 && quarter <= 10, "srtt %u", tp->srtt);
    KEXPECT(icsk->icsk_timeout >= before_j + quarter && icsk->icsk_timeout <= jiffies + quarter);

    tcp_resume_early_retransmit(c.sk);
    KEXPECT_EQ(icsk->icsk_ca_state, TCP_CA_Recovery);
    KEXPECT_EQ(tp->lost_out, 1u);
    KEXPECT(c.tags(0) & TCPCB_LOST);
    KEXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
}

// A loss probe answered above its sequence repaired a real loss: the
// window is reduced at once; a duplicate answer only ends the episode.
KTEST(tcp_ack, loss_probe_answers)
{
    KASSERT(ready());
    conn c;
    KASSERT(c.setup(10, true));
    struct tcp_sock *tp = c.tp;
    const u64 recovered = net_counter(NET_MIB_TCPLOSSPROBERECOVERY);

    tp->tlp_high_seq = ISS + 10 * SEG;
    tcp_process_tlp_ack(c.sk, ISS + 10 * SEG, FLAG_DATA_SACKED);
    KEXPECT_EQ(tp->tlp_high_seq, ISS + 10 * SEG, "SACKed new data: not a duplicate");
    tcp_process_tlp_ack(c.sk, ISS + 10 * SEG, 0);
    KEXPECT_EQ(tp->tlp_high_seq, 0u, "a duplicate ends it");
    KEXPECT_EQ(tp->snd_cwnd, 10u);

    tp->tlp_high_seq = ISS + 5 * SEG;
    tcp_process_tlp_ack(c.sk, ISS + 6 * SEG, FLAG_DATA_ACKED | FLAG_DSACKING_ACK);
    KEXPECT_EQ(tp->tlp_high_seq, 0u);
    KEXPECT_EQ(tp->snd_cwnd, 10u, "a D-SACK says the probe was needless");

    tp->tlp_high_seq = ISS + 5 * SEG;
    KEXPECT_EQ(ack(c.sk, ISS + 6 * SEG), 1);
    KEXPECT_EQ(tp->tlp_high_seq, 0u);
    KEXPECT_EQ(tp->snd_ssthresh, 5u);
    KEXPECT_EQ(tp->snd_cwnd, 5u);
    KEXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
    KEXPECT_EQ(net_counter(NET_MIB_TCPLOSSPROBERECOVERY), recovered + 1);
}

// An ACK while the loss probe is pending: one of part of the data re-arms
// the retransmission timer at the RTO from now, one of everything leaves
// nothing pending. A timer left armed holds its one reference, and the
// next arm moves it.
KTEST(tcp_ack, retransmission_timer_follows_what_is_outstanding)
{
    KASSERT(ready());
    const struct {
        const char *what;
        u32 ack;
        int pending;
    } rows[] = {
        { "part acknowledged", ISS + 5 * SEG, ICSK_TIME_RETRANS },
        { "all acknowledged", ISS + 10 * SEG, 0 },
    };
    for (const auto &r : rows) {
        // Without SACK no new probe is scheduled after the ACK.
        conn c;
        KASSERT(c.setup(10, false));
        struct inet_connection_sock *icsk = inet_csk(c.sk);
        // Sent a while ago: a timeout kept from the head's send time would
        // differ from one taken from now.
        struct sk_buff *skb;
        tcp_for_write_queue(skb, c.sk)
            TCP_SKB_CB(skb)->when = tcp_time_stamp - 50;
        const int refs = atomic_read(&c.sk->sk_refcnt);
        inet_csk_reset_xmit_timer(c.sk, ICSK_TIME_LOSS_PROBE, 20, TCP_RTO_MAX);
        const unsigned long before = jiffies;
        KEXPECT_EQ(ack(c.sk, r.ack), 1, "%s", r.what);
        const unsigned long after = jiffies;
        KEXPECT_EQ(icsk->icsk_pending, r.pending, "%s", r.what);
        if (r.pending) {
            KEXPECT(time_after_eq(icsk->icsk_timeout, before + icsk->icsk_rto) &&
                        time_before_eq(icsk->icsk_timeout, after + icsk->icsk_rto),
                    "%s: %ld after the ACK, RTO %u", r.what, (long)(icsk->icsk_timeout - after),
                    icsk->icsk_rto);
            KEXPECT(timer_pending(&icsk->icsk_retransmit_timer), "%s", r.what);
        }
        struct timer_list *t = &icsk->icsk_retransmit_timer;
        KEXPECT_EQ(atomic_read(&c.sk->sk_refcnt), refs + timer_pending(t), "%s", r.what);
        inet_csk_reset_xmit_timer(c.sk, ICSK_TIME_RETRANS, 100, TCP_RTO_MAX);
        // The wheel may round the expiry up by its slack.
        KEXPECT(timer_pending(t) && !time_before(t->expires, icsk->icsk_timeout) &&
                    !time_after(t->expires, icsk->icsk_timeout + 2),
                "%s: armed again", r.what);
        KEXPECT_EQ(atomic_read(&c.sk->sk_refcnt), refs + 1, "%s: one reference", r.what);
    }
}

// Multi-segment buffers: a partial ACK trims the acknowledged segments; a
// block covering part of one splits it on a segment boundary; a block
// covering less than one segment at its start tags nothing.
KTEST(tcp_ack, multi_segment_buffers_are_trimmed_and_split_on_segments)
{
    KASSERT(ready());
    conn c;
    KASSERT(c.setup(0, true));
    c.offload();
    KASSERT(c.add(3, false) && c.add(1, false));
    struct tcp_sock *tp = c.tp;
    KEXPECT_EQ(ack(c.sk, ISS + 2 * SEG), 1);
    KEXPECT_EQ(tp->packets_out, 2u);
    KEXPECT_EQ(skb_queue_len(&c.sk->sk_write_queue), 2u);
    KEXPECT_EQ(TCP_SKB_CB(c.buf(0))->seq, ISS + 2 * SEG);
    KEXPECT_EQ(tcp_skb_pcount(c.buf(0)), 1);
    KEXPECT_EQ(c.buf(0)->len, SEG);

    conn d;
    KASSERT(d.setup(1, true));
    d.offload();
    KASSERT(d.add(3, false));           // 1100-1400
    d.tp->reordering = 20;
    const u32 short_head[][2] = { { 1100, 1150 } };
    KEXPECT_EQ(ack(d.sk, ISS, short_head, 1), 1);
    KEXPECT_EQ(d.tp->sacked_out, 0u, "less than a segment");
    KEXPECT_EQ(skb_queue_len(&d.sk->sk_write_queue), 2u);

    const u32 part[][2] = { { 1100, 1250 } };    // one and a half segments
    KEXPECT_EQ(ack(d.sk, ISS, part, 1), 1);
    KEXPECT_EQ(d.tp->sacked_out, 1u);
    KEXPECT_EQ(skb_queue_len(&d.sk->sk_write_queue), 3u);
    KEXPECT_EQ(TCP_SKB_CB(d.buf(1))->end_seq, 1200u);
    KEXPECT_EQ(d.tags(1), TCPCB_SACKED_ACKED);
    KEXPECT_EQ(tcp_skb_pcount(d.buf(2)), 2);
    KEXPECT_EQ(d.tags(2), 0);
    KEXPECT_EQ(d.tp->packets_out, 4u, "splits keep the count");
}

// With offload, newly SACKed data moves into the SACKed buffer before it
// and the emptied buffer is freed; the counts stay those of the segments.
KTEST(tcp_ack, sacked_buffers_merge)
{
    KASSERT(ready());
    conn c;
    KASSERT(c.setup(0, true));
    for (int i = 0; i < 4; i++)
        KASSERT(c.add(1, true));
    struct tcp_sock *tp = c.tp;
    tp->reordering = 20;
    c.offload();
    KASSERT(sk_can_gso(c.sk));

    const u32 first[][2] = { { 1100, 1200 } };
    KEXPECT_EQ(ack(c.sk, ISS, first, 1), 1);
    KEXPECT_EQ(tp->sacked_out, 1u);
    const u64 merged = net_counter(NET_MIB_SACKMERGED);
    const u32 grown[][2] = { { 1100, 1300 } };
    KEXPECT_EQ(ack(c.sk, ISS, grown, 1), 1);
    KEXPECT_EQ(net_counter(NET_MIB_SACKMERGED), merged + 1);
    KEXPECT_EQ(skb_queue_len(&c.sk->sk_write_queue), 3u);
    struct sk_buff *big = c.buf(1);
    KEXPECT_EQ(TCP_SKB_CB(big)->seq, 1100u);
    KEXPECT_EQ(TCP_SKB_CB(big)->end_seq, 1300u);
    KEXPECT_EQ(tcp_skb_pcount(big), 2);
    KEXPECT_EQ(tcp_skb_mss(big), (int)SEG);
    KEXPECT_EQ(big->len, 2 * SEG);
    KEXPECT_EQ(tp->sacked_out, 2u);
    KEXPECT_EQ(tp->fackets_out, 3u);
    KEXPECT_EQ(tp->packets_out, 4u);
    KEXPECT(tp->highest_sack == c.buf(2), "the mark on a live buffer");

    KEXPECT_EQ(ack(c.sk, ISS + 3 * SEG), 1);
    KEXPECT_EQ(tp->packets_out, 1u);
    KEXPECT_EQ(tp->sacked_out, 0u);
    KEXPECT_EQ(skb_queue_len(&c.sk->sk_write_queue), 1u);
}

// The FIN rides on the last data buffer: SACKed data merging into the
// buffer before it never takes the FIN's sequence byte along, whether the
// block covers the FIN or ends just before it (a peer's choice). An ACK of
// the data alone then leaves the FIN queued, and a timer to resend it.
KTEST(tcp_ack, a_fin_stays_in_the_queue_when_sacked_data_merges)
{
    KASSERT(ready());
    const struct {
        const char *what;
        u32 end;
    } rows[] = {
        { "block over the FIN", 1401 },
        { "block up to the FIN", 1400 },
    };
    for (const auto &r : rows) {
        conn c;
        KASSERT(c.setup(0, true));
        KASSERT(c.add(1, true) && c.add(1, true) && c.add(2, true));
        struct tcp_sock *tp = c.tp;
        tp->reordering = 20;
        c.offload();
        struct sk_buff *fin = c.buf(2);         // 1200-1400, then the FIN
        TCP_SKB_CB(fin)->tcp_flags |= TCPHDR_FIN;
        TCP_SKB_CB(fin)->end_seq++;
        tp->snd_nxt++;

        const u32 first[][2] = { { 1100, 1200 } };
        KEXPECT_EQ(ack(c.sk, ISS, first, 1), 1, "%s", r.what);
        const u32 grown[][2] = { { 1100, r.end } };
        KEXPECT_EQ(ack(c.sk, ISS, grown, 1), 1, "%s", r.what);
        struct sk_buff *tail = tcp_write_queue_tail(c.sk);
        KEXPECT_EQ(TCP_SKB_CB(tail)->end_seq, tp->snd_nxt, "%s: the queue ends at the FIN",
                   r.what);
        KEXPECT(TCP_SKB_CB(tail)->tcp_flags & TCPHDR_FIN, "%s", r.what);
        KEXPECT_EQ(tp->packets_out, 4u, "%s", r.what);

        KEXPECT_EQ(ack(c.sk, ISS + 4 * SEG), 1, "%s", r.what);
        KEXPECT_EQ(tp->packets_out, 1u, "%s: the FIN is outstanding", r.what);
        KASSERT(!tcp_write_queue_empty(c.sk));
        struct sk_buff *head = tcp_write_queue_head(c.sk);
        KEXPECT_EQ(TCP_SKB_CB(head)->seq, ISS + 4 * SEG, "%s", r.what);
        KEXPECT_EQ(TCP_SKB_CB(head)->end_seq, ISS + 4 * SEG + 1, "%s", r.what);
        KEXPECT(TCP_SKB_CB(head)->tcp_flags & TCPHDR_FIN, "%s", r.what);
        KEXPECT(inet_csk(c.sk)->icsk_pending != 0, "%s: a timer for it", r.what);
    }
}

// A D-SACK wholly below prior_snd_una counts for undo but is not walked;
// the block after it is an ordinary SACK (a retransmission it covers stays
// in flight). An ACK far below the window costs one challenge ACK.
KTEST(tcp_ack, old_dsack_counts_and_the_next_block_is_plain)
{
    KASSERT(ready());
    conn c;
    KASSERT(c.setup(10, true));
    struct tcp_sock *tp = c.tp;
    tp->reordering = 20;
    tp->undo_marker = 900;
    tp->undo_retrans = 2;
    TCP_SKB_CB(c.buf(3))->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
    tp->retrans_out = 1;
    tcp_set_ca_state(c.sk, TCP_CA_Disorder);    // a retransmission is out
    tp->high_seq = tp->snd_nxt;

    const u32 blocks[][2] = { { 950, 1000 }, { 1300, 1400 } };
    KEXPECT_EQ(ack(c.sk, ISS, blocks, 2), 1);
    KEXPECT_EQ(tp->undo_retrans, 1);
    KEXPECT_EQ(tp->sacked_out, 1u);
    KEXPECT_EQ(c.tags(3) & TCPCB_TAGBITS, TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS);
    KEXPECT_EQ(tp->retrans_out, 1u, "not taken for a D-SACK of the retransmission");

    const u64 challenges = net_counter(NET_MIB_TCPCHALLENGEACK);
    KEXPECT_EQ(ack(c.sk, ISS - WINDOW - 1), -1);
    KEXPECT_EQ(net_counter(NET_MIB_TCPCHALLENGEACK), challenges + 1);
}

// Merging SACKed buffers of one segment size can leave short segments
// inside the merged one, so its segment count promises more bytes than it
// holds. Once the SACKs are reneged on and the timeout undone, marking the
// head lost with the boundary at or past that buffer's end takes it whole:
// no empty buffer split off, no warning, the marking not cut short.
KTEST(tcp_ack, merged_buffer_with_short_segments_is_marked_lost_whole)
{
    KASSERT(ready());
    const struct {
        const char *what;
        int short_bufs;                 // of 150 bytes in two segments
        int packets;
    } rows[] = {
        { "boundary at the end", 2, 5 },        // 400 bytes, 5 segments
        { "boundary past the end", 3, 7 },      // 550 bytes, 7 segments
    };
    for (const auto &r : rows) {
        conn c;
        KASSERT(c.setup(1, true));              // the head, never SACKed
        c.offload();
        KASSERT(c.add(1, true));
        for (int i = 0; i < r.short_bufs; i++)
            KASSERT(c.add(2, true, SEG + SEG / 2));
        KASSERT(c.add(1, true));                // the tail, never SACKed
        struct tcp_sock *tp = c.tp;
        tp->reordering = 20;
        const u32 packets_out = tp->packets_out;

        const u32 start = ISS + SEG;
        u32 end = start + SEG;
        const u32 first[][2] = { { start, end } };
        KEXPECT_EQ(ack(c.sk, ISS, first, 1), 1, "%s", r.what);
        for (int i = 0; i < r.short_bufs; i++) {
            end += SEG + SEG / 2;
            const u32 grown[][2] = { { start, end } };
            KEXPECT_EQ(ack(c.sk, ISS, grown, 1), 1, "%s", r.what);
        }
        struct sk_buff *merged = c.buf(1);
        KASSERT(merged);
        KEXPECT_EQ(skb_queue_len(&c.sk->sk_write_queue), 3u, "%s: merged", r.what);
        KEXPECT_EQ(merged->len, end - start, "%s", r.what);
        const int segs = tcp_skb_pcount(merged);
        KEXPECT_EQ(segs, 1 + 2 * r.short_bufs, "%s", r.what);

        local_bh_disable();
        tcp_enter_loss(c.sk, 1);                // the peer reneged
        tcp_try_undo_loss(c.sk, true);          // the timeout was spurious
        tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
        tcp_mark_head_lost(c.sk, r.packets, 0);
        local_bh_enable();

        KEXPECT_EQ(skb_queue_len(&c.sk->sk_write_queue), 3u, "%s: not split", r.what);
        struct sk_buff *skb;
        tcp_for_write_queue(skb, c.sk)
            KEXPECT(skb->len > 0, "%s: no empty buffer at %u", r.what, TCP_SKB_CB(skb)->seq);
        KEXPECT(c.tags(0) & TCPCB_LOST, "%s", r.what);
        KEXPECT(c.tags(1) & TCPCB_LOST, "%s", r.what);
        KEXPECT(!(c.tags(2) & TCPCB_LOST), "%s: the tail", r.what);
        KEXPECT_EQ(tp->lost_out, 1u + (u32)segs, "%s", r.what);
        KEXPECT_EQ(tp->packets_out, packets_out, "%s", r.what);
    }
}

// A lost MTU probe is no congestion: the search ceiling drops below it, the
// oversized segments count as lost, and Loss comes without a reduction.
KTEST(tcp_ack, lost_mtu_probe_keeps_the_window)
{
    KASSERT(ready());
    conn c;
    KASSERT(c.setup(6, true));
    struct tcp_sock *tp = c.tp;
    struct inet_connection_sock *icsk = inet_csk(c.sk);
    icsk->icsk_mtup.probe_size = 1500;
    tp->mtu_probe.probe_seq_start = ISS;
    tp->mtu_probe.probe_seq_end = ISS + SEG;
    tp->snd_ssthresh = 40;
    tp->mss_cache = SEG / 2;            // what the path takes now

    const u32 blocks[][2] = { { 1100, 1500 } };
    KEXPECT_EQ(ack(c.sk, ISS, blocks, 1), 1);
    KEXPECT_EQ(icsk->icsk_mtup.search_high, 1499);
    KEXPECT_EQ(icsk->icsk_mtup.probe_size, 0);
    KEXPECT_EQ(icsk->icsk_ca_state, TCP_CA_Loss);
    KEXPECT_EQ(tp->snd_ssthresh, 40u, "no reduction");
    KEXPECT_EQ(tp->snd_cwnd, 11u, "the probe's own reduction given back");
    KEXPECT_EQ(tp->undo_marker, 0u);
    // Every segment not SACKed is lost (some may have been cut to the new
    // size on their way out again).
    struct sk_buff *skb;
    u32 lost_bytes = 0, lost_segs = 0;
    tcp_for_write_queue(skb, c.sk) {
        const u8 tags = TCP_SKB_CB(skb)->sacked;
        KEXPECT_EQ(!!(tags & TCPCB_LOST), !(tags & TCPCB_SACKED_ACKED), "segment at %u",
                   TCP_SKB_CB(skb)->seq);
        if (tags & TCPCB_LOST) {
            lost_bytes += skb->len;
            lost_segs += (u32)tcp_skb_pcount(skb);
        }
    }
    KEXPECT_EQ(lost_bytes, 2 * SEG, "the head and the tail");
    KEXPECT_EQ(tp->lost_out, lost_segs);

    // Reordering stays within its byte and switches FACK and early
    // retransmit off.
    tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
    tp->do_early_retrans = 1;
    tcp_update_reordering(c.sk, 300, 0);
    KEXPECT_EQ(tp->reordering, 127);
    KEXPECT(!tcp_is_fack(tp));
    KEXPECT_EQ(tp->do_early_retrans, 0);
}
