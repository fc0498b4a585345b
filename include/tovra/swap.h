#pragma once
// What a reclaiming task counts while it frees memory.

// Pages freed by shrinking caches during reclaim, credited to the reclaimer.
struct reclaim_state {
    unsigned long reclaimed_slab;
};
