// The memory type of a physical range from the boot CPU's saved register
// state. Touches no hardware, so that it runs on the host too.
#include "mtrr.h"
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" {
struct mtrr_state_type mtrr_state;
EXPORT_SYMBOL_GPL(mtrr_state);
int mtrr_state_set;
u64 mtrr_tom2;
}

namespace {

constexpr u64 page_mask64 = ~0xfffULL;

} // namespace

extern "C" {

static u8 fixed_type(u64 start)
{
    if (start < 0x80000)
        return mtrr_state.fixed_ranges[start >> 16];
    if (start < 0xC0000)
        return mtrr_state.fixed_ranges[8 + ((start - 0x80000) >> 14)];
    return mtrr_state.fixed_ranges[24 + ((start - 0xC0000) >> 12)];
}

// Two types that overlap: uncachable wins, write-through beats write-back,
// any other mix is uncachable. Sets `final` when nothing can change it.
static u8 combine(u8 prev, u8 curr, bool *final)
{
    if (prev == curr)
        return prev;
    if ((prev == MTRR_TYPE_WRBACK && curr == MTRR_TYPE_WRTHROUGH) ||
        (prev == MTRR_TYPE_WRTHROUGH && curr == MTRR_TYPE_WRBACK))
        return MTRR_TYPE_WRTHROUGH;
    *final = true;
    return MTRR_TYPE_UNCACHABLE;
}

// [start, end) from its start up to where some register begins or ends
// (*partial_end, with *repeat set) or the whole of it.
static u8 __mtrr_type_lookup(u64 start, u64 end, u64 *partial_end, int *repeat)
{
    *repeat = 0;
    if (!mtrr_state_set || !mtrr_state.enabled)
        return MTRR_TYPE_INVALID;
    u64 last = end - 1;
    if (mtrr_state.have_fixed && (mtrr_state.enabled & 1) && start < 0x100000)
        return fixed_type(start);
    if (!(mtrr_state.enabled & 2))
        return mtrr_state.def_type;

    u8 prev_match = MTRR_TYPE_INVALID;
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        const struct mtrr_var_range &r = mtrr_state.var_ranges[i];
        if (!(r.mask_lo & (1 << 11)))
            continue;
        u64 base = ((u64)r.base_hi << 32 | r.base_lo) & page_mask64;
        u64 mask = ((u64)r.mask_hi << 32 | r.mask_lo) & page_mask64;
        bool start_in = (start & mask) == (base & mask);
        bool last_in = (last & mask) == (base & mask);
        if (start_in != last_in) {
            // The mask only has the address width's bits: extend it.
            u64 size = (~((mask >> 12) | size_or_mask) + 1) << 12;
            *partial_end = start_in ? (base & mask) + size : (base & mask);
            if (WARN_ON(*partial_end <= start))
                *partial_end = start + 4096;
            last = *partial_end - 1;
            *repeat = 1;
        }
        if (!start_in)
            continue;
        u8 curr = r.base_lo & 0xff;
        if (prev_match == MTRR_TYPE_INVALID) {
            prev_match = curr;
            continue;
        }
        bool final = false;
        prev_match = combine(prev_match, curr, &final);
        if (final)
            return prev_match;
    }
    if (mtrr_tom2 && start >= (1ULL << 32) && last < mtrr_tom2)
        return MTRR_TYPE_WRBACK;
    if (prev_match != MTRR_TYPE_INVALID)
        return prev_match;
    return mtrr_state.def_type;
}

u8 mtrr_type_lookup(u64 start, u64 end)
{
    u64 partial_end = 0;
    int repeat;
    u8 type = __mtrr_type_lookup(start, end, &partial_end, &repeat);
    // A region that crosses register boundaries: each part, combined.
    while (repeat) {
        start = partial_end;
        u8 next = __mtrr_type_lookup(start, end, &partial_end, &repeat);
        bool final = false;
        type = combine(type, next, &final);
        if (final)
            break;
    }
    return type;
}
EXPORT_SYMBOL_GPL(mtrr_type_lookup);
}
