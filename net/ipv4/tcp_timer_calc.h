#pragma once
// The time arithmetic of TCP's timers, in jiffies and free of socket
// state, so that the host tests check it beside the kernel. Every result
// saturates instead of wrapping: the retry counts and back-off exponents
// come from tunables an administrator may set high.
#include <tovra/types.h>

namespace tcp_timer_calc {

constexpr u32 U32_LIMIT = 0xffffffffU;

// floor(log2(x)) for x > 0.
constexpr unsigned int log2_floor(u32 x)
{
    unsigned int n = 0;
    while (x >>= 1)
        n++;
    return n;
}

// value << shift, or cap when that is larger (or would not fit).
constexpr u32 shifted_capped(u32 value, unsigned int shift, u32 cap)
{
    if (value == 0)
        return 0;
    if (shift >= 32 || value > (cap >> shift))
        return cap;
    return value << shift;
}

// How long the retransmissions of `boundary` retries take with a doubling
// timeout that starts at rto_base and stops doubling at rto_max.
constexpr u32 giveup_timeout(unsigned int boundary, u32 rto_base, u32 rto_max)
{
    unsigned int thresh = log2_floor(rto_max / rto_base);
    if (boundary <= thresh)
        return ((2U << boundary) - 1) * rto_base;
    u64 t = (u64)((2U << thresh) - 1) * rto_base + (u64)(boundary - thresh) * rto_max;
    return t > U32_LIMIT ? U32_LIMIT : (u32)t;
}

// The delayed-ACK timeout: ato cut to max_ato (shorter for interactive
// or pushed ACKs) and to the RTT when one is known (srtt8: RTT x 8).
constexpr u32 delack_timeout(u32 ato, u32 ato_min, bool quick, u32 srtt8, u32 long_max,
                             u32 short_max)
{
    if (ato <= ato_min)
        return ato;
    u32 max_ato = quick ? short_max : long_max;
    if (srtt8) {
        u32 rtt = srtt8 >> 3;
        if (rtt < ato_min)
            rtt = ato_min;
        if (rtt < max_ato)
            max_ato = rtt;
    }
    return ato < max_ato ? ato : max_ato;
}

// When a tail-loss probe fires: two RTTs, with one segment out at least
// 1.5 RTT plus the peer's longest ACK delay, and never below min_timeout.
constexpr u32 loss_probe_timeout(u32 srtt8, u32 packets_out, u32 delack_max, u32 min_timeout)
{
    u32 rtt = srtt8 >> 3;
    u32 timeout = rtt << 1;
    if (packets_out == 1) {
        u32 one = rtt + (rtt >> 1) + delack_max;
        if (one > timeout)
            timeout = one;
    }
    return timeout > min_timeout ? timeout : min_timeout;
}

} // namespace tcp_timer_calc
