#pragma once
// The entropy pools as the random devices and their tests see them.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>
#include <tovra/user_ptr.h>
#include <tovra/pause_point.h>

#define ENTROPY_SHIFT   3       // counts are in eighths of a bit
#define ENTROPY_BITS(r) ((r)->entropy_count >> ENTROPY_SHIFT)
#define EXTRACT_SIZE    10      // bytes handed out per hash
#define SEC_XFER_SIZE   512     // largest /dev/random read

// One pool's geometry.
struct poolinfo {
    int poolbitshift;
    int poolwords;
    int poolbytes;
    int poolbits;
    int poolfracbits;
    int tap1, tap2, tap3, tap4, tap5;
};

// One pool; lock guards the words, add_ptr, input_rotate, the flags and
// last_data. entropy_count changes only by compare-and-exchange.
struct entropy_store {
    const struct poolinfo *poolinfo;
    __u32 *pool;
    const char *name;
    struct entropy_store *pull;
    struct work_struct push_work;

    unsigned long last_pulled;
    spinlock_t lock;
    unsigned short add_ptr;
    unsigned short input_rotate;
    int entropy_count;
    int entropy_total;
    unsigned int initialized : 1;
    unsigned int limit : 1;
    unsigned int last_data_init : 1;
    __u8 last_data[EXTRACT_SIZE];
};

// The delta estimator of one event source.
struct timer_rand_state {
    u64 last_time;              // jiffies of the previous event
    long last_delta, last_delta2;
    unsigned int dont_count_entropy;
};

// Interrupts gather here before a spill into a shared pool; per CPU.
struct fast_pool {
    __u32 pool[4];
    unsigned long last;
    unsigned short count;
    unsigned char rotate;
    unsigned char last_timer_intr;
};

extern "C" {
extern const struct poolinfo poolinfo_table[2];
extern struct entropy_store input_pool;
extern struct entropy_store blocking_pool;
extern struct entropy_store nonblocking_pool;

void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes, void *out);
void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes);
void credit_entropy_bits(struct entropy_store *r, int nbits);
void add_timer_randomness(struct timer_rand_state *state, unsigned int num);
void extract_buf(struct entropy_store *r, __u8 *out);
size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved);
ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved);
ssize_t extract_entropy_user(struct entropy_store *r, user_ptr<char> buf, size_t nbytes);
void xfer_secondary_pool(struct entropy_store *r, size_t nbytes);
void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes);
void push_to_pool(struct work_struct *work);
}

// Bits the delta estimator credits for an event at now (updates state).
int timer_rand_credit(struct timer_rand_state *state, unsigned long now);
// This CPU's fast pool (the caller keeps the thread on its CPU).
struct fast_pool *this_cpu_fast_pool(void);
extern "C" {
DECLARE_PER_CPU(struct fast_pool, irq_randomness);
}

namespace random_detail {
// Tests only: the next time the task named finds the reseed interval of a
// pool without limit passed, before it takes the pass, it calls fn(r)
// once; the point then clears itself.
extern pause_point_of<struct entropy_store *> refill_gate_pause;
}
