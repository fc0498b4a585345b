// The combined Tausworthe generator (L'Ecuyer's LFSR113), one state per CPU,
// seeded at start-up and reseeded from the entropy pool.
#include <x86/tsc.h>
#include <tovra/random.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/spinlock.h>
#include <tovra/jiffies.h>
#ifndef TOVRA_HOST
#include <tovra/timer.h>
#endif
#include <tovra/init.h>
#include <tovra/export.h>

// Until the entropy pool exists the reference stays unresolved (null) and
// reseeding is skipped, so the image links without it.
extern "C" void get_random_bytes(void *buf, int nbytes) __weak;

// Used with preemption disabled and without a lock: an interrupt on the same
// CPU may interleave a step, which only perturbs the sequence.
DEFINE_PER_CPU(struct rnd_state, net_rand_state);

namespace {

constexpr unsigned long RESEED_PERIOD = 40 * HZ;

inline u32 lcg(u32 x)
{
    return x * 69069;
}

inline u32 cycle_counter()
{
    return (u32)get_cycles();
}

extern "C" {
void prandom_warmup(struct rnd_state *state)
{
    for (int i = 0; i < 10; i++)
        (void)prandom_u32_state(state);
}
}

inline struct rnd_state *cpu_state(int cpu)
{
    return &per_cpu(net_rand_state, cpu);
}

} // namespace

extern "C" u32 prandom_u32_state(struct rnd_state *state)
{
#define TAUSWORTHE(s, a, b, c, d) ((((s) & (c)) << (d)) ^ ((((s) << (a)) ^ (s)) >> (b)))
    state->s1 = TAUSWORTHE(state->s1, 6U, 13U, 0xFFFFFFFEU, 18U);
    state->s2 = TAUSWORTHE(state->s2, 2U, 27U, 0xFFFFFFF8U, 2U);
    state->s3 = TAUSWORTHE(state->s3, 13U, 21U, 0xFFFFFFF0U, 7U);
    state->s4 = TAUSWORTHE(state->s4, 3U, 12U, 0xFFFFFF80U, 13U);
#undef TAUSWORTHE
    return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}
EXPORT_SYMBOL(prandom_u32_state);

extern "C" u32 prandom_u32(void)
{
    struct rnd_state *state = &get_cpu_var(net_rand_state);
    u32 res = prandom_u32_state(state);
    put_cpu_var(net_rand_state);
    return res;
}
EXPORT_SYMBOL(prandom_u32);

extern "C" void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes)
{
    u8 *p = (u8 *)buf;
    size_t i = 0;

    for (; i + 4 <= bytes; i += 4) {
        u32 r = prandom_u32_state(state);
        p[i] = (u8)r;
        p[i + 1] = (u8)(r >> 8);
        p[i + 2] = (u8)(r >> 16);
        p[i + 3] = (u8)(r >> 24);
    }
    if (i < bytes) {
        u32 r = prandom_u32_state(state);
        for (; i < bytes; i++, r >>= 8)
            p[i] = (u8)r;
    }
}
EXPORT_SYMBOL(prandom_bytes_state);

extern "C" void prandom_bytes(void *buf, size_t bytes)
{
    struct rnd_state *state = &get_cpu_var(net_rand_state);
    prandom_bytes_state(state, buf, bytes);
    put_cpu_var(net_rand_state);
}
EXPORT_SYMBOL(prandom_bytes);

// Writes other CPUs' states without locks, like the reseeds below.
extern "C" void prandom_seed(u32 entropy)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct rnd_state *state = cpu_state(cpu);
        state->s1 = __seed(state->s1 ^ entropy, 2U);
        prandom_warmup(state);
    }
}
EXPORT_SYMBOL(prandom_seed);

extern "C" int __init prandom_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct rnd_state *state = cpu_state(cpu);
        state->s1 = __seed(lcg((u32)(cpu + jiffies) ^ cycle_counter()), 2U);
        state->s2 = __seed(lcg(state->s1), 8U);
        state->s3 = __seed(lcg(state->s2), 16U);
        state->s4 = __seed(lcg(state->s3), 128U);
        prandom_warmup(state);
    }
    return 0;
}
core_initcall(prandom_init);

extern "C" bool __prandom_reseed(bool late)
{
    // Serialises reseeds; a second one at the same time is skipped. A
    // sleeping lock: the entropy pools take sleeping locks of their own.
    static DEFINE_SPINLOCK(lock);
    static bool latch;

    if (!spin_trylock(&lock))
        return false;
    bool done = false;
    if ((!latch || late) && get_random_bytes) {
        latch = true;
        int cpu;
        for_each_possible_cpu(cpu) {
            struct rnd_state *state = cpu_state(cpu);
            u32 seeds[4];
            get_random_bytes(seeds, sizeof(seeds));
            state->s1 = __seed(seeds[0], 2U);
            state->s2 = __seed(seeds[1], 8U);
            state->s3 = __seed(seeds[2], 16U);
            state->s4 = __seed(seeds[3], 128U);
            prandom_warmup(state);
        }
        done = true;
    }
    spin_unlock(&lock);
    return done;
}

extern "C" void prandom_reseed_late(void)
{
    __prandom_reseed(true);
}

unsigned long prandom::reseed_tick(void)
{
    if (get_random_bytes) {
        u32 entropy;
        get_random_bytes(&entropy, sizeof(entropy));
        prandom_seed(entropy);
    }
    // 40 to 79 seconds.
    return RESEED_PERIOD + (prandom_u32() % 40) * HZ;
}

#ifndef TOVRA_HOST
extern "C" struct timer_list seed_timer;

static void __prandom_timer(unsigned long)
{
    mod_timer(&seed_timer, jiffies + prandom::reseed_tick());
}

extern "C" {
// Mixes entropy into the states every 40 to 79 seconds.
struct timer_list seed_timer = TIMER_INITIALIZER(__prandom_timer, 0, 0);
}
#endif

extern "C" int __init prandom_reseed(void)
{
    __prandom_reseed(false);
#ifndef TOVRA_HOST
    set_timer_slack(&seed_timer, HZ);
    mod_timer(&seed_timer, jiffies + RESEED_PERIOD);
#endif
    return 0;
}
late_initcall(prandom_reseed);
