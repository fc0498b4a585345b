// CUBIC: after a loss the window follows a cubic curve of the time since
// the loss, centred on the window the loss happened at, never slower than
// Reno would grow; HyStart ends slow start early when ACK trains or rising
// delay show the pipe is full. Built in, registered like a module; its
// settings are the module parameters "tcp_cubic.*".
#define MODULE_PARAM_PREFIX "tcp_cubic."
#include "tcp_cubic.h"
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/math64.h>
#include <tovra/bitops.h>
#include <tovra/jiffies.h>
#include <tovra/timekeeping.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/printk.h>

namespace {

constexpr u32 BICTCP_BETA_SCALE = 1024;    // beta is a fraction of this
constexpr u32 BICTCP_HZ = 10;              // time unit 1/1024 s
constexpr u32 ACK_RATIO_SHIFT = 4;         // delayed_ack is segments per ACK x 16
constexpr u32 ACK_RATIO_LIMIT = 32U << ACK_RATIO_SHIFT;

constexpr u8 HYSTART_ACK_TRAIN = 0x1;
constexpr u8 HYSTART_DELAY = 0x2;
constexpr u8 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4U << 3;   // ms x 8
constexpr u32 HYSTART_DELAY_MAX = 16U << 3;

} // namespace

extern "C" {
int fast_convergence = 1;
int beta = 717;          // 0.7 x 1024
int initial_ssthresh;
int bic_scale = 41;
int tcp_friendliness = 1;
int hystart = 1;
int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
int hystart_low_window = 16;
int hystart_ack_delta = 2;   // ms

// Derived from the parameters when CUBIC registers.
u32 cube_rtt_scale;
u32 beta_scale;
u64 cube_factor;
} // extern "C"

module_param(fast_convergence, int, 0644);
MODULE_PARM_DESC(fast_convergence, "turn on/off fast convergence");
module_param(beta, int, 0644);
MODULE_PARM_DESC(beta, "beta for multiplicative increase");
module_param(initial_ssthresh, int, 0644);
MODULE_PARM_DESC(initial_ssthresh, "initial value of slow start threshold");
module_param(bic_scale, int, 0444);
MODULE_PARM_DESC(bic_scale, "scale (scaled by 1024) value for bic function (bic_scale/1024)");
module_param(tcp_friendliness, int, 0644);
MODULE_PARM_DESC(tcp_friendliness, "turn on/off tcp friendliness");
module_param(hystart, int, 0644);
MODULE_PARM_DESC(hystart, "turn on/off hybrid slow start algorithm");
module_param(hystart_detect, int, 0644);
MODULE_PARM_DESC(hystart_detect, "hyrbrid slow start detection mechanisms 1: packet-train 2: delay 3: both packet-train and delay");
module_param(hystart_low_window, int, 0644);
MODULE_PARM_DESC(hystart_low_window, "lower bound cwnd for hybrid slow start");
module_param(hystart_ack_delta, int, 0644);
MODULE_PARM_DESC(hystart_ack_delta, "spacing between ack's indicating train (msecs)");

static_assert(sizeof(struct bictcp) <= ICSK_CA_PRIV_SIZE);

namespace {

// Milliseconds of the real-time clock: jiffies are too coarse for trains.
u32 bictcp_clock()
{
    struct timeval tv;
    do_gettimeofday(&tv);
    // Unsigned: seconds since the epoch times 1000 overflow a signed long.
    return (u32)tv.tv_sec * MSEC_PER_SEC + (u32)(tv.tv_usec / USEC_PER_MSEC);
}

void bictcp_reset(struct bictcp *ca)
{
    ca->cnt = 0;
    ca->last_max_cwnd = 0;
    ca->last_cwnd = 0;
    ca->last_time = 0;
    ca->bic_origin_point = 0;
    ca->bic_K = 0;
    ca->delay_min = 0;
    ca->epoch_start = 0;
    ca->delayed_ack = 2 << ACK_RATIO_SHIFT;
    ca->ack_cnt = 0;
    ca->tcp_cwnd = 0;
    ca->found = 0;
}

void bictcp_hystart_reset(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    auto *ca = (struct bictcp *)inet_csk_ca(sk);
    ca->round_start = ca->last_ack = bictcp_clock();
    ca->end_seq = tp->snd_nxt;
    ca->curr_rtt = 0;
    ca->sample_cnt = 0;
}

void hystart_update(struct sock *sk, u32 delay)
{
    struct tcp_sock *tp = tcp_sk(sk);
    auto *ca = (struct bictcp *)inet_csk_ca(sk);
    if (ca->found & hystart_detect)
        return;

    u32 now = bictcp_clock();
    // The first ACK of a train after the round began, then each one that
    // follows within the gap: a train as long as half the RTT fills the pipe.
    if ((s32)(now - ca->last_ack) <= hystart_ack_delta) {
        ca->last_ack = now;
        if ((s32)(now - ca->round_start) > (s32)(ca->delay_min >> 4))
            ca->found |= HYSTART_ACK_TRAIN;
    }
    if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
        if (ca->curr_rtt == 0 || ca->curr_rtt > delay)
            ca->curr_rtt = delay;
        ca->sample_cnt++;
    } else if (ca->curr_rtt >
               ca->delay_min + clamp(ca->delay_min >> 4, HYSTART_DELAY_MIN, HYSTART_DELAY_MAX)) {
        ca->found |= HYSTART_DELAY;
    }
    if (ca->found & hystart_detect)
        tp->snd_ssthresh = tp->snd_cwnd;
}

} // namespace

extern "C" {

u32 cubic_root(u64 a)
{
    // About the cube root of (x << 18), less one, adjusted for the rounding.
    static const u8 v[] = {
        0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
        157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
        200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
        231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
    };
    static_assert(ARRAY_SIZE(v) == 64);

    u32 b = (u32)fls64(a);
    if (b < 7)
        return ((u32)v[(u32)a] + 35) >> 6;
    // b / 3 by multiplication; the table's index then has at most 6 bits.
    b = ((b * 84) >> 8) - 1;
    u32 shift = (u32)(a >> (b * 3));
    u32 x = ((u32)(((u32)v[shift] + 10) << b)) >> 6;
    // One Newton-Raphson step: x = (2x + a / x^2) / 3, with x(x - 1) for x^2.
    x = 2 * x + (u32)div64_u64(a, (u64)x * (u64)(x - 1));
    return (x * 341) >> 10;
}

void bictcp_update(struct bictcp *ca, u32 cwnd)
{
    ca->ack_cnt++;
    if (ca->last_cwnd == cwnd && (s32)(tcp_time_stamp - ca->last_time) <= HZ / 32)
        return;
    ca->last_cwnd = cwnd;
    ca->last_time = tcp_time_stamp;

    if (ca->epoch_start == 0) {
        ca->epoch_start = tcp_time_stamp;
        ca->ack_cnt = 1;
        ca->tcp_cwnd = cwnd;
        if (ca->last_max_cwnd <= cwnd) {
            ca->bic_K = 0;
            ca->bic_origin_point = cwnd;
        } else {
            ca->bic_K = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
            ca->bic_origin_point = ca->last_max_cwnd;
        }
    }

    // Time since the epoch began plus one minimum RTT: where the window
    // should be when this ACK's data is acknowledged.
    u64 t = (u32)(s32)(tcp_time_stamp - ca->epoch_start);
    t += msecs_to_jiffies(ca->delay_min >> 3);
    t = div64_u64(t << BICTCP_HZ, HZ);

    u64 offs = t < ca->bic_K ? ca->bic_K - t : t - ca->bic_K;
    u32 delta = (u32)((cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
    u32 bic_target = t < ca->bic_K ? ca->bic_origin_point - delta : ca->bic_origin_point + delta;

    if (bic_target > cwnd)
        ca->cnt = cwnd / (bic_target - cwnd);
    else
        ca->cnt = 100 * cwnd;

    if (ca->last_max_cwnd == 0 && ca->cnt > 20)
        ca->cnt = 20;

    if (tcp_friendliness) {
        // Reno's window over the same ACKs, with CUBIC's smaller decrease.
        // At least one ACK per segment: a small beta gives a scale below
        // 8, and a step of 0 would never end the loop.
        u32 d = max((cwnd * beta_scale) >> 3, 1U);
        while (ca->ack_cnt > d) {
            ca->ack_cnt -= d;
            ca->tcp_cwnd++;
        }
        if (ca->tcp_cwnd > cwnd) {
            u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
            if (ca->cnt > max_cnt)
                ca->cnt = max_cnt;
        }
    }

    ca->cnt = (ca->cnt << ACK_RATIO_SHIFT) / ca->delayed_ack;
    if (ca->cnt == 0)
        ca->cnt = 1;
}

void bictcp_init(struct sock *sk)
{
    auto *ca = (struct bictcp *)inet_csk_ca(sk);
    bictcp_reset(ca);
    ca->loss_cwnd = 0;
    if (hystart)
        bictcp_hystart_reset(sk);
    if (!hystart && initial_ssthresh)
        tcp_sk(sk)->snd_ssthresh = (u32)initial_ssthresh;
}

void bictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked, u32 in_flight)
{
    struct tcp_sock *tp = tcp_sk(sk);
    auto *ca = (struct bictcp *)inet_csk_ca(sk);
    if (!tcp_is_cwnd_limited(sk, in_flight))
        return;
    if (tp->snd_cwnd <= tp->snd_ssthresh) {
        if (hystart && after(ack, ca->end_seq))
            bictcp_hystart_reset(sk);
        tcp_slow_start(tp, acked);
    } else {
        bictcp_update(ca, tp->snd_cwnd);
        tcp_cong_avoid_ai(tp, ca->cnt);
    }
}

u32 bictcp_recalc_ssthresh(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    auto *ca = (struct bictcp *)inet_csk_ca(sk);
    ca->epoch_start = 0;
    // A loss below the last one's window: the flow gives way sooner.
    if (tp->snd_cwnd < ca->last_max_cwnd && fast_convergence)
        ca->last_max_cwnd = (tp->snd_cwnd * (BICTCP_BETA_SCALE + (u32)beta)) /
                            (2 * BICTCP_BETA_SCALE);
    else
        ca->last_max_cwnd = tp->snd_cwnd;
    ca->loss_cwnd = tp->snd_cwnd;
    return max((tp->snd_cwnd * (u32)beta) / BICTCP_BETA_SCALE, 2U);
}

u32 bictcp_undo_cwnd(struct sock *sk)
{
    auto *ca = (struct bictcp *)inet_csk_ca(sk);
    return max(tcp_sk(sk)->snd_cwnd, ca->loss_cwnd);
}

void bictcp_state(struct sock *sk, u8 new_state)
{
    if (new_state == TCP_CA_Loss) {
        bictcp_reset((struct bictcp *)inet_csk_ca(sk));
        bictcp_hystart_reset(sk);
    }
}

void bictcp_acked(struct sock *sk, u32 cnt, s32 rtt_us)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    const struct tcp_sock *tp = tcp_sk(sk);
    auto *ca = (struct bictcp *)inet_csk_ca(sk);

    if (icsk->icsk_ca_state == TCP_CA_Open) {
        u32 ratio = ca->delayed_ack;
        ratio -= ratio >> ACK_RATIO_SHIFT;
        ratio += cnt;
        ca->delayed_ack = (u16)clamp(ratio, 1U, ACK_RATIO_LIMIT);
    }

    if (rtt_us < 0)
        return;
    // Samples just after recovery still carry the queue of the loss.
    if (ca->epoch_start && (s32)(tcp_time_stamp - ca->epoch_start) < HZ)
        return;

    // Eighths of a millisecond; in 32 bits below 536 s.
    u32 delay = (u32)rtt_us < (1U << 29) ? ((u32)rtt_us << 3) / USEC_PER_MSEC
                                          : (u32)(((u64)rtt_us << 3) / USEC_PER_MSEC);
    if (delay == 0)
        delay = 1;
    if (ca->delay_min == 0 || ca->delay_min > delay)
        ca->delay_min = delay;

    if (hystart && tp->snd_cwnd <= tp->snd_ssthresh &&
        tp->snd_cwnd >= (u32)hystart_low_window)
        hystart_update(sk, delay);
}

struct tcp_congestion_ops cubictcp = {
    .init = bictcp_init,
    .ssthresh = bictcp_recalc_ssthresh,
    .cong_avoid = bictcp_cong_avoid,
    .set_state = bictcp_state,
    .undo_cwnd = bictcp_undo_cwnd,
    .pkts_acked = bictcp_acked,
    .name = "cubic",
    .owner = THIS_MODULE,
};

int cubictcp_register(void)
{
    // The curve divides by both: out of range, the defaults serve.
    if (beta < 0 || beta >= (int)BICTCP_BETA_SCALE) {
        pr_warn("tcp_cubic: beta %d out of range, using 717\n", beta);
        beta = 717;
    }
    if (bic_scale <= 0) {
        pr_warn("tcp_cubic: bic_scale %d out of range, using 41\n", bic_scale);
        bic_scale = 41;
    }
    beta_scale = 8 * (BICTCP_BETA_SCALE + (u32)beta) / 3 / (BICTCP_BETA_SCALE - (u32)beta);
    cube_rtt_scale = (u32)bic_scale * 10;
    // 2^40 / (bic_scale x 10): K = cubic_root((Wmax - cwnd) x cube_factor)
    // in units of 1/1024 s.
    cube_factor = 1ULL << (10 + 3 * BICTCP_HZ);
    cube_factor = div64_u64(cube_factor, (u64)bic_scale * 10);
    if (hystart)
        cubictcp.flags |= TCP_CONG_RTT_STAMP;
    return tcp_register_congestion_control(&cubictcp);
}

void cubictcp_unregister(void)
{
    tcp_unregister_congestion_control(&cubictcp);
}

} // extern "C"

module_init(cubictcp_register);
module_exit(cubictcp_unregister);
