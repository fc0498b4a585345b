#pragma once
// The paravirtual clock reader's arithmetic and its consistent read of a
// record the hypervisor rewrites, free of hardware access: shared by the
// reader and its host tests, which drive the read with a counter of their
// own.
#include <tovra/types.h>
#include <tovra/math64.h>
#include <x86/pvclock.h>

namespace pvclock_calc {

// A hypervisor that keeps a record odd (or keeps changing it) must not hang
// the reader: after this many tries the read gives up.
constexpr unsigned int MAX_TRIES = 1u << 16;

// The shifted delta times mul over 2^32, exact to the 96-bit product.
constexpr u64 scale_delta(u64 delta, u32 mul, s8 shift)
{
    // The shift is the host's: one of 64 or more either way leaves nothing
    // of the delta (and is no shift C++ defines).
    if (shift <= -64 || shift >= 64)
        return 0;
    if (shift < 0)
        delta >>= -shift;
    else
        delta <<= shift;
    u64 lo = ((u64)(u32)delta * mul) >> 32;
    u64 hi = (delta >> 32) * mul;
    return lo + hi;
}

// kHz from the record's scale: (10^6 << 32) / mul, then undo the shift.
// 0 for a record that gives no usable rate (mul 0: never filled; a shift
// past 64 bits).
inline unsigned long tsc_khz(u32 mul, s8 shift)
{
    if (mul == 0 || shift <= -64 || shift >= 64)
        return 0;
    u64 k = div_u64(1000000ULL << 32, mul);
    if (shift < 0)
        k <<= -shift;
    else
        k >>= shift;
    // A rate that does not fit the 32-bit kHz is no answer.
    return k > 0xffffffffULL ? 0 : (unsigned long)(u32)k;
}

struct snapshot {
    u64 ns;
    u8 flags;
};

// One consistent read: the version, the fields and the counter (read_tsc
// orders itself after the version load), the version again; repeated while
// the version was odd or changed. False when it never settled.
template <typename ReadTsc, typename Barrier>
bool read_record(const pvclock_vcpu_time_info *src, ReadTsc read_tsc, Barrier order, snapshot *out)
{
    const volatile pvclock_vcpu_time_info *v = src;
    for (unsigned int i = 0; i < MAX_TRIES; i++) {
        u32 version = v->version;
        order();
        u64 tsc = read_tsc();
        u64 stamp = v->tsc_timestamp;
        u64 base = v->system_time;
        u32 mul = v->tsc_to_system_mul;
        s8 shift = v->tsc_shift;
        u8 flags = v->flags;
        order();
        if ((version & 1) || v->version != version)
            continue;
        // A counter behind the host's stamp (a stamp from the future, an
        // offset the host moved) is no time since the stamp: taken as the
        // unsigned distance it scales to centuries, and the clamp would then
        // hold every CPU's clock there.
        u64 delta = tsc - stamp;
        if ((s64)delta < 0)
            delta = 0;
        out->ns = base + scale_delta(delta, mul, shift);
        out->flags = flags;
        return true;
    }
    return false;
}

// The flags alone, read the same way.
template <typename Barrier>
bool read_flags(const pvclock_vcpu_time_info *src, Barrier order, u8 *out)
{
    const volatile pvclock_vcpu_time_info *v = src;
    for (unsigned int i = 0; i < MAX_TRIES; i++) {
        u32 version = v->version;
        order();
        u8 flags = v->flags;
        order();
        if ((version & 1) || v->version != version)
            continue;
        *out = flags;
        return true;
    }
    return false;
}

// The whole clock read on a record: a consistent read, the stopped flag
// cleared by whoever sees it first (on_stop runs once per stop), and the
// clamp against the largest value any CPU returned, skipped when both the
// guest (valid_flags) and the record vouch for a stable TSC. Env gives
// read_tsc(), order() (a read barrier), load_last(), cas_last(old, new) -> value found,
// clear_stopped(u8 *flags) -> whether this caller cleared it, on_stop() and
// stuck(): the value of a read that never settled.
template <typename Env>
u64 clocksource_read(pvclock_vcpu_time_info *src, u8 valid_flags, Env &env)
{
    snapshot snap;
    if (!read_record(src, [&] { return env.read_tsc(); }, [&] { env.order(); }, &snap))
        return env.stuck();
    if ((snap.flags & PVCLOCK_GUEST_STOPPED) && env.clear_stopped(&src->flags))
        env.on_stop();
    if ((valid_flags & PVCLOCK_TSC_STABLE_BIT) && (snap.flags & PVCLOCK_TSC_STABLE_BIT))
        return snap.ns;
    u64 ret = snap.ns;
    u64 last = env.load_last();
    for (;;) {
        if (ret < last)
            return last;
        u64 found = env.cas_last(last, ret);
        if (found == last)
            return ret;
        last = found;
    }
}

// seconds and nanoseconds of now + sec * 10^9 + nsec, sec and nsec taken
// as signed; nanoseconds in [0, 10^9).
inline void wall_time(u64 now, u32 sec, u32 nsec, s64 *out_sec, long *out_nsec)
{
    s64 total = (s64)now + (s64)(s32)sec * 1000000000LL + (s64)(s32)nsec;
    s32 ns;
    s64 s = div_s64_rem(total, 1000000000, &ns);
    if (ns < 0) {
        ns += 1000000000LL;
        s--;
    }
    *out_sec = s;
    *out_nsec = (long)ns;
}

} // namespace pvclock_calc
