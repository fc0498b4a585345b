#pragma once
// The fast pseudo-random generator (not for secrets) with one state per CPU,
// and the entropy pool's interface.
#include <tovra/types.h>

// Each component must stay at or above its minimum (2, 8, 16, 128): a
// component whose significant bits are all zero would stay zero.
struct rnd_state {
    __u32 s1, s2, s3, s4;
};
static_assert(sizeof(struct rnd_state) == 16);

extern "C" {
// The entropy pool. FIXME(#17): not built yet; until it is,
// the generator keeps its start-up seeding.
void get_random_bytes(void *buf, int nbytes);

u32 prandom_u32(void);
void prandom_bytes(void *buf, size_t nbytes);
// Mixes seed into every possible CPU's state.
void prandom_seed(u32 seed);
// Reseeds every CPU's state from the entropy pool, also after the first time.
void prandom_reseed_late(void);

u32 prandom_u32_state(struct rnd_state *state);
// Each group of four bytes takes one output, least significant byte first.
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
}

#define net_random()        prandom_u32()
#define net_srandom(seed)   prandom_seed((__force u32)(seed))

// Raises a seed value below the component's minimum m by m.
static inline u32 __seed(u32 x, u32 m)
{
    return (x < m) ? x + m : x;
}

#ifdef __cplusplus
namespace prandom {
// One step of the periodic reseed: mixes four bytes of the entropy pool into
// every CPU's state; returns the delay in jiffies until the next step.
unsigned long reseed_tick(void);
}
// The full reseed; returns false when another reseed held the lock or the
// first reseed was done already and late is false.
extern "C" bool __prandom_reseed(bool late);
#endif
