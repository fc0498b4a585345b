#pragma once
// The entropy pools' interface, and the fast pseudo-random generator (not
// for secrets) with one state per CPU.
#include <tovra/types.h>

// Each component must stay at or above its minimum (2, 8, 16, 128): a
// component whose significant bits are all zero would stay zero.
struct rnd_state {
    __u32 s1, s2, s3, s4;
};
static_assert(sizeof(struct rnd_state) == 16);

struct gendisk;
struct file_operations;
struct ctl_table;
// The delta estimator of one event source (one per disk, one for input).
struct timer_rand_state;

extern "C" {
// --- The entropy pools -----------------------------------------------------
// Collectors: each mixes its event in and credits at most what the timing
// estimator allows; none blocks.
void add_device_randomness(const void *buf, unsigned int size);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
// Caller keeps the thread on its CPU (migration disabled).
void add_interrupt_randomness(int irq, int irq_flags, __u64 ip);
void add_disk_randomness(struct gendisk *disk);
void rand_initialize_disk(struct gendisk *disk);

// Bytes from the non-blocking pool; never sleeps for entropy.
void get_random_bytes(void *buf, int nbytes);
// The processor's generator where it has one, the pool for the rest.
void get_random_bytes_arch(void *buf, int nbytes);
unsigned int get_random_int(void);
// A page-aligned address in [start, end - len); 0 when the range is too small.
unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len);
// A version-4 UUID.
void generate_random_uuid(unsigned char uuid_out[16]);
// Keys get_random_int once the pools are seeded (after the initcalls).
int random_int_secret_init(void);

// /dev/random (blocks for entropy) and /dev/urandom (never blocks).
extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;

// Tunables, in bits (the last in seconds); kernel.random sysctls.
extern int random_read_wakeup_thresh;
extern int random_write_wakeup_thresh;
extern int random_min_urandom_seed;
// The directory kernel/random of the base sysctl tables.
extern struct ctl_table random_table[];

// --- The fast generator ----------------------------------------------------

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
