// The entropy pools: one input pool that unpredictable events are stirred
// into, and two output pools refilled from it (the blocking pool behind
// /dev/random, the non-blocking pool behind /dev/urandom and the kernel's
// own requests). Output is a SHA-1 hash of the whole pool, fed back into the
// pool and folded in half; estimates are kept in eighths of a bit.
//
// The pool locks are sleeping locks: no caller may hold a raw lock or have
// interrupts off. Interrupts feed a per-CPU fast pool from their threads,
// which spills into the input pool every 64 interrupts or once a second.
#include <tovra/kernel.h>
#include <tovra/random.h>
#include <tovra/genhd.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/jiffies.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/wait.h>
#include <tovra/poll.h>
#include <tovra/fs.h>
#include <tovra/uaccess.h>
#include <tovra/capability.h>
#include <tovra/cryptohash.h>
#include <tovra/timekeeping.h>
#include <tovra/utsname.h>
#include <tovra/interrupt.h>
#include <tovra/workqueue.h>
#include <tovra/sysctl.h>
#include <uapi/tovra/random.h>
#include <uapi/tovra/fcntl.h>
#include <x86/tsc.h>
#include <x86/cpufeature.h>
#include "random_internal.h"
#include <tovra/ftrace.h>
#include <trace/events/random.h>

// Set by the crypto layer when it runs in FIPS mode; absent otherwise.
extern "C" int fips_enabled __weak;

namespace {

// Pool sizes as powers of two in bits: 1 << 12 is 4096 bits or 128 words, 1 << 10 is 1024 bits or
// 32 words. The mixing wraps its index with poolwords - 1, which works only for a power of two.
constexpr int INPUT_POOL_SHIFT = 12;
constexpr int OUTPUT_POOL_SHIFT = 10;
constexpr int INPUT_POOL_WORDS = 1 << (INPUT_POOL_SHIFT - 5);
constexpr int OUTPUT_POOL_WORDS = 1 << (OUTPUT_POOL_SHIFT - 5);

bool in_fips_mode()
{
    // A weak symbol that nobody defines has a null address, so the address is tested before the
    // value is read.
    return &fips_enabled && fips_enabled;
}

// RDRAND where the processor has it; up to 10 tries per value.
bool arch_get_random_int(unsigned int *v)
{
    // The instruction faults on a processor that lacks it, so the feature bit comes first.
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_RDRAND))
        return false;
    for (int tries = 0; tries < 10; tries++) {
        bool ok;
        // RDRAND sets the carry flag when it delivered a value; setc carries that into ok. With
        // the flag clear, *v holds nothing usable.
        asm volatile("rdrand %0; setc %1" : "=r"(*v), "=qm"(ok) : : "cc");
        if (ok)
            return true;
    }
    // Callers must cope with false: they fall back to the cycle counter, a pool or a hash, or
    // leave out the extra input.
    return false;
}

inline u64 random_get_entropy()
{
    return get_cycles();
}

// Clears key material where the compiler may not drop the store.
void wipe(void *p, size_t n)
{
    memset(p, 0, n);
    // The empty asm takes the pointer and claims to touch memory, so the compiler must assume the
    // zeroes are read and keep the memset.
    asm volatile("" : : "r"(p) : "memory");
}

} // namespace

extern "C" {

// The words lie outside struct entropy_store because the pools differ in size; each store points
// at its own array.
__u32 input_pool_data[INPUT_POOL_WORDS];
__u32 blocking_pool_data[OUTPUT_POOL_WORDS];
__u32 nonblocking_pool_data[OUTPUT_POOL_WORDS];

// CRC-32 table entries (reflected 0xEDB88320) for 0, 32, ... 224.
extern const __u32 twist_table[8] = {
    0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
    0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278,
};

// The key of get_random_int; never shown.
__u32 random_int_secret[MD5_MESSAGE_BYTES / 4];

// In whole bits of the input pool. At this level readers of /dev/random wake up; an eighth of it,
// 8 bytes, is also the least that a refill takes from the input pool.
int random_read_wakeup_thresh = 64;
// 28 * 32 = 896 bits. Below it poll reports the devices writable; above it the input pool passes
// its surplus on to the output pools.
int random_write_wakeup_thresh = 28 * OUTPUT_POOL_WORDS;
// Seconds between two refills of the non-blocking pool on behalf of its readers; 0 switches the
// limit off.
int random_min_urandom_seed = 60;

// Per size: the shift, then the size in words, bytes, bits and eighths of a bit, then the five
// mixing taps. The input pool has 128 words, 4096 bits and 32768 eighths; the output pools share
// the second row with 32 words, 1024 bits and 8192 eighths.
const struct poolinfo poolinfo_table[2] = {
    { INPUT_POOL_SHIFT, INPUT_POOL_WORDS, INPUT_POOL_WORDS * 4, INPUT_POOL_WORDS * 32,
      INPUT_POOL_WORDS * 32 << ENTROPY_SHIFT, 104, 76, 51, 25, 1 },
    { OUTPUT_POOL_SHIFT, OUTPUT_POOL_WORDS, OUTPUT_POOL_WORDS * 4, OUTPUT_POOL_WORDS * 32,
      OUTPUT_POOL_WORDS * 32 << ENTROPY_SHIFT, 26, 19, 14, 7, 1 },
};

// Woken from credits to the input pool only, although the sleepers read the blocking pool: their
// next attempt refills that pool from the input pool.
DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
struct fasync_struct *fasync;

// No pull, so xfer_secondary_pool does nothing for it and the chain of refills ends here. With
// limit set, account grants no more than the counted entropy.
struct entropy_store input_pool = {
    .poolinfo = &poolinfo_table[0],
    .pool = input_pool_data,
    .name = "input",
    .lock = __SPIN_LOCK_UNLOCKED(input_pool.lock),
    .limit = 1,
};

struct entropy_store blocking_pool = {
    .poolinfo = &poolinfo_table[1],
    .pool = blocking_pool_data,
    .name = "blocking",
    .pull = &input_pool,
    .push_work = __WORK_INITIALIZER(blocking_pool.push_work, push_to_pool),
    .lock = __SPIN_LOCK_UNLOCKED(blocking_pool.lock),
    .limit = 1,
};

// Without limit, account grants a request in full even when the count falls short, and refills for
// readers are rationed by time.
struct entropy_store nonblocking_pool = {
    .poolinfo = &poolinfo_table[1],
    .pool = nonblocking_pool_data,
    .name = "nonblocking",
    .pull = &input_pool,
    .push_work = __WORK_INITIALIZER(nonblocking_pool.push_work, push_to_pool),
    .lock = __SPIN_LOCK_UNLOCKED(nonblocking_pool.lock),
};

// --- Mixing ------------------------------------------------------------------

// Caller holds r->lock.
void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes, void *out)
{
    // Each input byte rewrites one whole pool word, moving backwards through the pool. A 12-byte
    // sample thus changes 12 words, and the rotation and position carry on from the previous call.
    const struct poolinfo *pi = r->poolinfo;
    const unsigned int wordmask = pi->poolwords - 1;
    const unsigned char *bytes = (const unsigned char *)in;
    unsigned int rot = r->input_rotate;
    unsigned int i = r->add_ptr;

    while (nbytes-- > 0) {
        // Widened as a signed byte: 0x80-0xff set the upper bits too.
        __u32 w = rol32((__u32)(int)(signed char)*bytes++, rot);
        // Unsigned wrap and the mask take 0 to the last word: 0 - 1 becomes 127 in the input pool.
        i = (i - 1) & wordmask;

        w ^= r->pool[i];
        w ^= r->pool[(i + pi->tap1) & wordmask];
        w ^= r->pool[(i + pi->tap2) & wordmask];
        w ^= r->pool[(i + pi->tap3) & wordmask];
        w ^= r->pool[(i + pi->tap4) & wordmask];
        w ^= r->pool[(i + pi->tap5) & wordmask];

        // The three bits shifted out at the bottom choose a table entry that is XORed back in, so
        // the shift does not lose them.
        r->pool[i] = (w >> 3) ^ twist_table[w & 7];
        // A wider step after a full lap spreads the bits over all positions.
        rot = (rot + (i ? 7 : 14)) & 31;
    }

    r->input_rotate = (unsigned short)rot;
    r->add_ptr = (unsigned short)i;

    // Hands back the 16 words at the current position, the last written one first. out must have
    // room for 64 bytes; extract_buf hashes them a second time.
    if (out) {
        __u32 *words = (__u32 *)out;
        for (unsigned int j = 0; j < 16; j++)
            words[j] = r->pool[(i - j) & wordmask];
    }
}

void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
    trace_mix_pool_bytes(r->name, nbytes, _RET_IP_);
    spin_guard g(&r->lock);
    _mix_pool_bytes(r, in, nbytes, nullptr);
}

// --- Entropy accounting ---------------------------------------------------------

static void wake_writers_and_readers_for(struct entropy_store *r, int entropy_bits)
{
    // Both the sleepers and the push to the output pools depend on the input pool's level alone.
    if (r != &input_pool)
        return;
    if (entropy_bits >= random_read_wakeup_thresh) {
        wake_up_interruptible(&random_read_wait);
        kill_fasync(&fasync, SIGIO, POLL_IN);
    }

    // Fill the output pools in turn until both are three quarters full.
    if (entropy_bits > random_write_wakeup_thresh && r->initialized &&
        r->entropy_total >= 2 * random_read_wakeup_thresh) {
        // Shared by all CPUs without a lock; a race merely changes whose turn it is.
        static struct entropy_store *last = &blocking_pool;
        struct entropy_store *other =
            READ_ONCE(last) == &blocking_pool ? &nonblocking_pool : &blocking_pool;

        // The turn passes only to a pool that has room: 3 * 8192 / 4 = 6144 eighths, or 768 bits.
        // Otherwise the previous one stays the target and is tested by the same measure below.
        if (READ_ONCE(other->entropy_count) <= 3 * other->poolinfo->poolfracbits / 4)
            WRITE_ONCE(last, other);
        struct entropy_store *target = READ_ONCE(last);
        if (READ_ONCE(target->entropy_count) <= 3 * target->poolinfo->poolfracbits / 4 &&
            system_wq) {
            // Credits can arrive before the workqueues exist, hence the system_wq test. Clearing
            // the total makes the next push wait until another 128 bits, at the default threshold,
            // have been credited.
            schedule_work(&target->push_work);
            r->entropy_total = 0;
        }
    }
}

// nbits is in whole bits and may be negative, which takes entropy away. The count itself is kept
// in eighths, so 1 bit adds at most 8.
void credit_entropy_bits(struct entropy_store *r, int nbits)
{
    const int pool_size = r->poolinfo->poolfracbits;
    const int nfrac = nbits << ENTROPY_SHIFT;
    int orig, entropy_count;

    if (!nbits)
        return;

    // The count changes without r->lock, so the sum is worked out anew from a fresh value whenever
    // another CPU got in between.
    do {
        entropy_count = orig = READ_ONCE(r->entropy_count);
        if (nfrac < 0) {
            entropy_count += nfrac;
        } else {
            // Each step adds three quarters of the credit, scaled by how much
            // of the pool is still empty: the count nears the size, never
            // passes it.
            int pnfrac = nfrac;
            // The shift divides by the pool size in eighths and by 4, which with the factor 3
            // below gives three quarters. For an empty input pool and 64 bits: 32768 * 512 * 3 >>
            // 17 = 384 eighths, so 48 bits are credited.
            const unsigned int s = r->poolinfo->poolbitshift + ENTROPY_SHIFT + 2;
            do {
                // Large credits go in steps of at most half the pool, so that each step sees how
                // full the previous one left it. It also keeps the product in 32 bits: 32768 *
                // 16384 * 3 is about 1.6 billion.
                unsigned int anfrac = min(pnfrac, pool_size / 2);
                unsigned int add =
                    ((unsigned int)(pool_size - entropy_count) * anfrac * 3) >> s;
                entropy_count += add;
                pnfrac -= anfrac;
            } while (entropy_count < pool_size - 2 && pnfrac > 0);
        }

        // Reached when a negative credit takes more than the pool holds.
        if (entropy_count < 0) {
            pr_warn("random: negative entropy/overflow: pool %s count %d\n", r->name,
                    entropy_count);
            WARN_ON(1);
            entropy_count = 0;
        } else if (entropy_count > pool_size) {
            entropy_count = pool_size;
        }
    } while (cmpxchg(&r->entropy_count, orig, entropy_count) != orig);

    // Counts what was claimed, in whole bits and without the scaling above. More than 128 of them
    // make a pool initialised.
    r->entropy_total += nbits;
    if (!r->initialized && r->entropy_total > 128) {
        // Tested again under the lock (the flag shares a word with the
        // others): of two CPUs crediting at once only one initialises.
        bool first;
        {
            spin_guard g(&r->lock);
            first = !r->initialized;
            r->initialized = 1;
        }
        // Starts a new tally, which for the input pool now measures the credits since the last
        // push.
        if (first)
            r->entropy_total = 0;
        // From here on the event collectors feed the input pool instead of this one.
        if (first && r == &nonblocking_pool) {
            prandom_reseed_late();
            pr_notice("random: %s pool is initialized\n", r->name);
        }
    }
    trace_credit_entropy_bits(r->name, nbits, entropy_count >> ENTROPY_SHIFT, r->entropy_total,
                              _RET_IP_);

    // Runs with r->lock released, on the count this call has just stored.
    wake_writers_and_readers_for(r, entropy_count >> ENTROPY_SHIFT);
}

// --- Event collectors ---------------------------------------------------------

struct timer_rand_state input_timer_state = { INITIAL_JIFFIES, 0, 0, 0 };

} // extern "C"

// Credits only what the first, second and third differences of the event times all fail to
// predict. With a previous gap of 100 and second difference 0, a gap of 140 gives 140, 40 and 40;
// the smallest, 40, is halved to 20, which is 5 bits long. Events at an even pace have a second
// difference of 0 and earn nothing.
int timer_rand_credit(struct timer_rand_state *state, unsigned long now)
{
    long delta = (long)(now - (unsigned long)state->last_time);
    state->last_time = now;
    // The signed differences are stored for the next event; the absolute values are taken only
    // afterwards, or the next differences would come out wrong.
    long delta2 = delta - state->last_delta;
    state->last_delta = delta;
    long delta3 = delta2 - state->last_delta2;
    state->last_delta2 = delta2;

    if (delta < 0)
        delta = -delta;
    if (delta2 < 0)
        delta2 = -delta2;
    if (delta3 < 0)
        delta3 = -delta3;
    if (delta > delta2)
        delta = delta2;
    if (delta > delta3)
        delta = delta3;
    // The lowest bit of a tick delta is noise the observer can guess.
    return min(fls((int)(delta >> 1)), 11);
}

extern "C" {

// Needs a state that belongs to one source of events, since the credit comes from the gaps between
// calls on the same state. num only makes the sample differ and earns no credit.
void add_timer_randomness(struct timer_rand_state *state, unsigned int num)
{
    struct {
        __u32 jiffies;
        __u32 cycles;
        __u32 num;
    } sample;
    // The struct is mixed as raw bytes, so there must be no padding with undefined contents.
    static_assert(sizeof(sample) == 12);

    // Early events go to the non-blocking pool until it is initialised, because the kernel's own
    // requests are served from it.
    struct entropy_store *r = nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
    unsigned long now = jiffies;
    sample.jiffies = (__u32)now;
    sample.cycles = (__u32)random_get_entropy();
    sample.num = num;
    mix_pool_bytes(r, &sample, sizeof(sample));

    // The sample is mixed in either way; the flag only withholds the credit.
    if (!state->dont_count_entropy)
        credit_entropy_bits(r, timer_rand_credit(state, now));
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
    static unsigned char last_value;

    // Autorepeat repeats the value: nothing new.
    if (value == last_value)
        return;
    last_value = (unsigned char)value;
    // Folds the event into one number: type 1, code 30, value 1 gives 16 ^ 30 ^ 1 ^ 1 = 14.
    // Different events may share a number, which costs nothing since the credit depends on the
    // timing.
    add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
    trace_add_input_randomness(ENTROPY_BITS(&input_pool));
}
EXPORT_SYMBOL_GPL(add_input_randomness);

} // extern "C"

extern "C" {
// Boot counts as the last spill: jiffies start 300 s before their wrap, so
// a zero here would lie in the future and hold back the once-a-second spill
// for the first five minutes.
DEFINE_PER_CPU(struct fast_pool, irq_randomness) = { {}, INITIAL_JIFFIES, 0, 0, 0 };
}

struct fast_pool *this_cpu_fast_pool(void)
{
    // The pointer means this CPU's pool only while the caller cannot migrate, so preemption must
    // be off from before the call until the last use.
    return this_cpu_ptr(&irq_randomness);
}

extern "C" {

// The twist of _mix_pool_bytes on four words: each takes in its neighbour, and from the second
// word on the neighbour is already updated. The rotation advances by 14 + 7 + 7 + 7 = 35, that is
// by 3 modulo 32, per call.
static void fast_mix(struct fast_pool *f, const __u32 input[4])
{
    unsigned int rot = f->rotate;
    __u32 w;

    w = rol32(input[0], rot) ^ f->pool[0] ^ f->pool[3];
    f->pool[0] = (w >> 3) ^ twist_table[w & 7];
    rot = (rot + 14) & 31;
    w = rol32(input[1], rot) ^ f->pool[1] ^ f->pool[0];
    f->pool[1] = (w >> 3) ^ twist_table[w & 7];
    rot = (rot + 7) & 31;
    w = rol32(input[2], rot) ^ f->pool[2] ^ f->pool[1];
    f->pool[2] = (w >> 3) ^ twist_table[w & 7];
    rot = (rot + 7) & 31;
    w = rol32(input[3], rot) ^ f->pool[3] ^ f->pool[2];
    f->pool[3] = (w >> 3) ^ twist_table[w & 7];
    rot = (rot + 7) & 31;

    f->rotate = (unsigned char)rot;
    f->count++;
}

// Runs for each interrupt but takes a pool lock only when a spill is due; the other calls stay
// within the per-CPU pool.
void add_interrupt_randomness(int irq, int irq_flags, __u64 ip)
{
    unsigned long now = jiffies;
    u64 cycles = random_get_entropy();
    __u32 input[4];

    // Without an instruction pointer from the caller, the return address stands in for it.
    if (!ip)
        ip = (unsigned long)__builtin_return_address(0);
    input[0] = (__u32)cycles ^ (__u32)irq;
    input[1] = (__u32)now ^ (__u32)(cycles >> 32);
    input[2] = (__u32)ip;
    input[3] = (__u32)(ip >> 32);

    // The handler threads of one CPU preempt one another: this CPU's pool
    // changes with preemption off, and a spill mixes a copy of it, since
    // the entropy pool's lock sleeps.
    __u32 spill[4];
    bool credit = true;
    preempt_disable();
    struct fast_pool *f = this_cpu_fast_pool();
    fast_mix(f, input);
    // Due when the count reaches a multiple of 64, or at the first interrupt more than a second
    // after the last spill. time_after also holds across a wrap of jiffies.
    bool due = !(f->count & 63) || time_after(now, f->last + HZ);
    if (due) {
        f->last = now;
        memcpy(spill, f->pool, sizeof(spill));
        // Without a cycle counter the timer interrupt is too regular to
        // count twice in a row.
        if (!cycles) {
            if (irq_flags & IRQ_REQ_TIMER_BIT) {
                // The first timer spill after another interrupt's spill is credited, and those
                // directly following it are not.
                credit = !f->last_timer_intr;
                f->last_timer_intr = 1;
            } else {
                f->last_timer_intr = 0;
            }
        }
    }
    preempt_enable();
    if (!due)
        return;

    struct entropy_store *r = nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
    mix_pool_bytes(r, spill, sizeof(spill));
    // One bit for a whole spill, however many of up to 64 interrupts it gathers.
    if (credit)
        credit_entropy_bits(r, 1);
}

void add_device_randomness(const void *buf, unsigned int size)
{
    // Device data may be the same on each boot or on many machines, so the time is mixed in too
    // and nothing is credited.
    unsigned long t = (unsigned long)random_get_entropy() ^ jiffies;

    trace_add_device_randomness((int)size, _RET_IP_);
    {
        // The two pools are locked one after the other, not nested, so no lock order arises
        // between them.
        spin_guard g(&input_pool.lock);
        _mix_pool_bytes(&input_pool, buf, (int)size, nullptr);
        _mix_pool_bytes(&input_pool, &t, sizeof(t), nullptr);
    }
    {
        spin_guard g(&nonblocking_pool.lock);
        _mix_pool_bytes(&nonblocking_pool, buf, (int)size, nullptr);
        _mix_pool_bytes(&nonblocking_pool, &t, sizeof(t), nullptr);
    }
}
EXPORT_SYMBOL(add_device_randomness);

// Each disk times its own completions: a slow disk's gaps say nothing
// about another's.
void rand_initialize_disk(struct gendisk *disk)
{
    // If the allocation fails, disk->random is not set; add_disk_randomness skips a disk without a
    // state.
    auto *state = (struct timer_rand_state *)kzalloc(sizeof(struct timer_rand_state), GFP_KERNEL);
    if (state) {
        // Measures the first gap from the start of jiffies; a zero would count from a point that
        // jiffies has not reached yet.
        state->last_time = INITIAL_JIFFIES;
        disk->random = state;
    }
}

void add_disk_randomness(struct gendisk *disk)
{
    if (!disk || !disk->random)
        return;
    add_timer_randomness(disk->random, 0x100 + disk_devt(disk));
    trace_add_disk_randomness(disk_devt(disk), ENTROPY_BITS(&input_pool));
}

// --- Extraction ------------------------------------------------------------

void extract_buf(struct entropy_store *r, __u8 *out)
{
    // Makes one block of EXTRACT_SIZE bytes. It takes r->lock itself, so the caller must not hold
    // it, and it leaves the entropy count alone: account has to be called first.
    __u32 hash[SHA_DIGEST_WORDS];
    __u32 workspace[SHA_WORKSPACE_WORDS];
    __u32 extract[16];

    sha_init(hash);
    {
        // Hashing and feeding back share one hold of the lock. Otherwise two CPUs could hash the
        // same pool state and hand out related output.
        spin_guard g(&r->lock);
        // The whole pool, block by block, without padding or length.
        for (int i = 0; i < r->poolinfo->poolwords; i += 16)
            sha_transform(hash, (const char *)(r->pool + i), workspace);

        // XORed into the pool's hash rather than put in its place, so the output depends on both.
        // When the instruction fails, the remaining words stay as hashed.
        for (int i = 0; i < SHA_DIGEST_WORDS; i++) {
            unsigned int v;
            if (!arch_get_random_int(&v))
                break;
            hash[i] ^= v;
        }

        // Fed back so that the next extraction hashes another state and
        // the output cannot be run backwards to the pool.
        _mix_pool_bytes(r, hash, sizeof(hash), extract);
    }
    trace_mix_pool_bytes_nolock(r->name, sizeof(hash), _RET_IP_);

    // A second round over the 16 words as they stand after the feedback. It works on local copies,
    // so the lock is no longer needed.
    sha_transform(hash, (const char *)extract, workspace);
    wipe(extract, sizeof(extract));
    wipe(workspace, sizeof(workspace));

    // Fold: only half of the hash leaves.
    hash[0] ^= hash[3];
    // Five words become two and a half: 0 takes in 3, 1 takes in 4, and word 2 is folded onto
    // itself, which makes its two halves equal so that copying one of them is enough.
    hash[1] ^= hash[4];
    hash[2] ^= rol32(hash[2], 16);
    memcpy(out, hash, EXTRACT_SIZE);
    wipe(hash, sizeof(hash));
}

// Decides how many bytes a request may have and takes their entropy off the count before any
// output is made. min and reserved are in bytes: with fewer than min + reserved in the pool the
// answer is 0.
size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved)
{
    bool wakeup_write = false;

    {
        spin_guard g(&r->lock);
        BUG_ON(r->entropy_count > r->poolinfo->poolfracbits);

        int orig, entropy_count;
        // The lock keeps other debits out, but credit_entropy_bits changes the count without it,
        // hence the cmpxchg.
        do {
            orig = READ_ONCE(r->entropy_count);
            // From eighths of a bit down to whole bytes: 512 >> 6 = 8.
            int have = orig >> (ENTROPY_SHIFT + 3);
            if (have < min + reserved) {
                nbytes = 0;
                // Leaves entropy_count unset; the test after the loop looks at nbytes first and so
                // does not read it.
                break;
            }
            // A limited pool trims the request: 20 bytes available, none reserved and 32 wanted
            // gives 20.
            if (r->limit && nbytes + reserved >= (size_t)have)
                nbytes = have - reserved;
            // When an unlimited pool holds less than the request, the count drops to the reserve
            // and the full request is still granted: with 10 bytes counted and 32 wanted, the
            // count becomes 0 and 32 is returned.
            if ((size_t)have >= nbytes + reserved)
                entropy_count = orig - (int)(nbytes << (ENTROPY_SHIFT + 3));
            else
                entropy_count = reserved << (ENTROPY_SHIFT + 3);
        } while (cmpxchg(&r->entropy_count, orig, entropy_count) != orig);

        if (nbytes && (entropy_count >> ENTROPY_SHIFT) < random_write_wakeup_thresh)
            wakeup_write = true;
    }
    trace_debit_entropy(r->name, (int)(8 * nbytes));

    // Waking is left until the lock is released.
    if (wakeup_write) {
        wake_up_interruptible(&random_write_wait);
        kill_fasync(&fasync, SIGIO, POLL_OUT);
    }
    return nbytes;
}

// Moves entropy from r->pull into r. Only the bytes actually obtained are mixed and credited, so
// the credit matches what the source was debited.
void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
    __u32 tmp[OUTPUT_POOL_WORDS];
    // Two wake-ups' worth stays in the input pool for /dev/random.
    int rsvd_bytes = r->limit ? 0 : random_read_wakeup_thresh / 4;
    // At least 8 bytes at the default threshold, even for a smaller request, and below at most the
    // 128 bytes of an output pool.
    size_t bytes = max(nbytes, (size_t)(random_read_wakeup_thresh / 8));

    bytes = min(bytes, sizeof(tmp));
    trace_xfer_secondary_pool(r->name, (int)(bytes * 8), (int)(nbytes * 8), ENTROPY_BITS(r),
                              ENTROPY_BITS(r->pull));
    // Yields nothing unless the input pool holds the minimum plus the reserve: 8 bytes for the
    // blocking pool, 8 + 16 = 24 for the other. With 0 bytes the two calls below change nothing.
    ssize_t got = extract_entropy(r->pull, tmp, bytes, random_read_wakeup_thresh / 8, rsvd_bytes);
    mix_pool_bytes(r, tmp, (int)got);
    credit_entropy_bits(r, (int)got * 8);
    wipe(tmp, sizeof(tmp));
}

} // extern "C"

namespace random_detail {
// Reached between the interval test and the cmpxchg in xfer_secondary_pool, where several readers
// can have passed the test with the same old mark.
pause_point_of<struct entropy_store *> refill_gate_pause;
}

extern "C" {

void xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
    // Heavy /dev/urandom use must not drain the input pool.
    if (!r->limit && random_min_urandom_seed) {
        // The mark moves even if the pool turns out to be full enough, so the next try is a whole
        // interval away. push_to_pool goes around this gate.
        unsigned long now = jiffies;
        unsigned long last = READ_ONCE(r->last_pulled);
        if (time_before(now, last + (unsigned long)random_min_urandom_seed * HZ))
            return;
        random_detail::refill_gate_pause.reached(r);
        // Of readers that found the interval passed at once, only the one
        // that moves the mark refills.
        if (cmpxchg(&r->last_pulled, last, now) != last)
            return;
    }

    if (!r->pull)
        return;
    // Compared in eighths of a bit: a request for 32 bytes wants 32 << 6 = 2048. Requests of the
    // pool's size or more skip the shift, which might overflow for a huge nbytes.
    int count = READ_ONCE(r->entropy_count);
    // A request beyond the pool's size wants it full.
    bool below = nbytes >= (size_t)r->poolinfo->poolbytes ||
                 (unsigned int)count < (unsigned int)(nbytes << (ENTROPY_SHIFT + 3));
    if (below && count < r->poolinfo->poolfracbits)
        _xfer_secondary_pool(r, nbytes);
}

void push_to_pool(struct work_struct *work)
{
    // Runs as work queued by credits to the input pool. It asks for the smallest transfer, so a
    // surplus moves over in small steps.
    struct entropy_store *r = container_of(work, struct entropy_store, push_work);

    _xfer_secondary_pool(r, random_read_wakeup_thresh / 8);
    trace_push_to_pool(r->name, ENTROPY_BITS(r), ENTROPY_BITS(r->pull));
}

// Returns the number of bytes written, which for a limited pool may be less than asked, down to 0.
// The order is refill, account, extract: the refill's credit must be in place before account
// measures it.
ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved)
{
    __u8 tmp[EXTRACT_SIZE];
    __u8 *out = (__u8 *)buf;
    ssize_t ret = 0;

    trace_extract_entropy(r->name, (int)nbytes, ENTROPY_BITS(r), _RET_IP_);

    // In FIPS mode each block is compared with the one before it, so the first block only serves
    // as the reference and is not handed out.
    if (in_fips_mode() && !r->last_data_init) {
        xfer_secondary_pool(r, EXTRACT_SIZE);
        extract_buf(r, tmp);
        spin_guard g(&r->lock);
        // Tested again since the lock was not held while the block was made; another caller may
        // have set the reference meanwhile.
        if (!r->last_data_init) {
            memcpy(r->last_data, tmp, EXTRACT_SIZE);
            r->last_data_init = 1;
        }
    }

    xfer_secondary_pool(r, nbytes);
    nbytes = account(r, nbytes, min, reserved);

    while (nbytes) {
        extract_buf(r, tmp);
        if (in_fips_mode()) {
            spin_guard g(&r->lock);
            if (!memcmp(tmp, r->last_data, EXTRACT_SIZE))
                panic("Hardware RNG duplicated output!\n");
            memcpy(r->last_data, tmp, EXTRACT_SIZE);
        }
        // The last block may be used in part: the rest of it is discarded, not kept for the next
        // call.
        size_t i = min(nbytes, (size_t)EXTRACT_SIZE);
        memcpy(out, tmp, i);
        nbytes -= i;
        out += i;
        ret += i;
    }
    wipe(tmp, sizeof(tmp));
    return ret;
}

// The counterpart for user buffers. Its blocks are not compared in FIPS mode, and it may stop
// early for a signal or a faulting address.
ssize_t extract_entropy_user(struct entropy_store *r, user_ptr<char> buf, size_t nbytes)
{
    __u8 tmp[EXTRACT_SIZE];
    ssize_t ret = 0;

    trace_extract_entropy_user(r->name, (int)nbytes, ENTROPY_BITS(r), _RET_IP_);
    xfer_secondary_pool(r, nbytes);
    // With no minimum and no reserve, 0 comes back from a limited pool when less than a whole byte
    // is counted; random_read takes that as the sign to wait.
    nbytes = account(r, nbytes, 0, 0);

    while (nbytes) {
        if (need_resched()) {
            // Bytes already copied are reported as a short read; the error is returned only when
            // there are none.
            if (signal_pending_flag(current)) {
                if (!ret)
                    ret = -ERESTARTSYS;
                break;
            }
            schedule();
        }
        extract_buf(r, tmp);
        size_t i = min(nbytes, (size_t)EXTRACT_SIZE);
        if (copy_to_user(buf, tmp, i)) {
            ret = -EFAULT;
            break;
        }
        nbytes -= i;
        buf += i;
        ret += i;
    }
    wipe(tmp, sizeof(tmp));
    return ret;
}

// --- Kernel interface ----------------------------------------------------------

void get_random_bytes(void *buf, int nbytes)
{
    trace_get_random_bytes(nbytes, _RET_IP_);
    // The non-blocking pool has no limit, so the buffer is filled completely without waiting for
    // entropy. A zero or negative length does nothing.
    if (nbytes > 0)
        extract_entropy(&nonblocking_pool, buf, nbytes, 0, 0);
}
EXPORT_SYMBOL(get_random_bytes);

void get_random_bytes_arch(void *buf, int nbytes)
{
    char *p = (char *)buf;

    trace_get_random_bytes_arch(nbytes, _RET_IP_);
    // Takes the processor's values as they are, in pieces of up to 4 bytes: 10 bytes go as 4, 4
    // and 2. Once the instruction fails, the pool supplies the rest.
    while (nbytes > 0) {
        unsigned int v;
        if (!arch_get_random_int(&v))
            break;
        int chunk = min(nbytes, (int)sizeof(v));
        memcpy(p, &v, chunk);
        p += chunk;
        nbytes -= chunk;
    }
    if (nbytes > 0)
        extract_entropy(&nonblocking_pool, p, nbytes, 0, 0);
}
EXPORT_SYMBOL(get_random_bytes_arch);

} // extern "C"

extern "C" {
// The running MD5 state of get_random_int. It is kept between calls, so each result depends on the
// earlier ones of that CPU.
DEFINE_PER_CPU(__u32[MD5_DIGEST_WORDS], get_random_int_hash);
}

extern "C" {

unsigned int get_random_int(void)
{
    unsigned int ret;

    if (arch_get_random_int(&ret))
        return ret;

    // Another task on this CPU must not step in between the update of the state and the reading of
    // the result.
    preempt_disable();
    __u32 *hash = *this_cpu_ptr(&get_random_int_hash);
    hash[0] += (__u32)current->pid + (__u32)jiffies + (__u32)random_get_entropy();
    // The secret is the message block and the per-CPU words are the state. Only one word of the
    // new state is returned.
    md5_transform(hash, random_int_secret);
    ret = hash[0];
    preempt_enable();
    return ret;
}
EXPORT_SYMBOL(get_random_int);

unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len)
{
    // Written without start + len, which may wrap.
    if (end <= start || end - start <= len)
        return 0;
    // At least 1 after the test above, so the modulo does not divide by zero. For 0x10000 to
    // 0x20000 and len 0x1000 the range is 0xF000; the highest start, 0x1EFFF, rounds up to
    // 0x1F000, and the block still ends at 0x20000.
    unsigned long range = end - len - start;
    return PAGE_ALIGN(get_random_int() % range + start);
}

void generate_random_uuid(unsigned char uuid_out[16])
{
    get_random_bytes(uuid_out, 16);
    uuid_out[6] = (uuid_out[6] & 0x0F) | 0x40;  // version 4
    uuid_out[8] = (uuid_out[8] & 0x3F) | 0x80;  // variant 1
}
EXPORT_SYMBOL(generate_random_uuid);

int random_int_secret_init(void)
{
    // Draws the block that get_random_int hashes with, so it has to run before the values of that
    // function are to depend on it.
    get_random_bytes(random_int_secret, sizeof(random_int_secret));
    return 0;
}

// --- Start-up ------------------------------------------------------------------

static void __init init_std_data(struct entropy_store *r)
{
    // Starts the interval of xfer_secondary_pool now, so the first refill on behalf of urandom
    // readers waits its full length.
    r->last_pulled = jiffies;
    ktime_t now = ktime_get_real();
    mix_pool_bytes(r, &now, sizeof(now));
    // One 4-byte value per pool word. As each byte moves the position by one word, the input
    // pool's 512 bytes go around its 128 words four times.
    for (int i = r->poolinfo->poolbytes; i > 0; i -= 4) {
        unsigned int rv;
        if (!arch_get_random_int(&rv))
            rv = (unsigned int)random_get_entropy();
        mix_pool_bytes(r, &rv, sizeof(rv));
    }
    // None of this start-up data is credited: the pools are stirred, yet their counts stay at
    // zero.
    mix_pool_bytes(r, init_utsname(), sizeof(*init_utsname()));
}

static int __init rand_initialize(void)
{
    init_std_data(&input_pool);
    init_std_data(&blocking_pool);
    init_std_data(&nonblocking_pool);
    return 0;
}
early_initcall(rand_initialize);

// --- The devices ---------------------------------------------------------------

static ssize_t random_read(struct file *file, user_ptr<char> buf, size_t nbytes, loff_t *)
{
    if (!nbytes)
        return 0;
    size_t want = nbytes;
    // One read returns at most SEC_XFER_SIZE bytes; callers wanting more must read again.
    nbytes = min(nbytes, (size_t)SEC_XFER_SIZE);

    for (;;) {
        ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
        if (n > 0)
            trace_random_read((int)(n * 8), (int)((want - (size_t)n) * 8),
                              ENTROPY_BITS(&blocking_pool), ENTROPY_BITS(&input_pool));
        // Positive counts and errors both leave here; only 0, an empty pool, goes on to wait.
        if (n)
            return n;
        if (file->f_flags & O_NONBLOCK)
            return -EAGAIN;
        // The sleep watches the input pool, and the next pass pulls from it. The default 64 bits
        // are just the 8 bytes that such a pull needs. Another reader may get there first, hence
        // the loop.
        int err = wait_event_interruptible(
            random_read_wait, ENTROPY_BITS(&input_pool) >= random_read_wakeup_thresh);
        if (err)
            return err;
    }
}

static ssize_t urandom_read(struct file *, user_ptr<char> buf, size_t nbytes, loff_t *)
{
    static int warned;

    // xchg lets exactly one of several early readers print the notice.
    if (!nonblocking_pool.initialized && !xchg(&warned, 1))
        printk(KERN_NOTICE "random: %s urandom read with %d bits of entropy available\n",
               current->comm, nonblocking_pool.entropy_total);
    ssize_t ret = extract_entropy_user(&nonblocking_pool, buf, nbytes);
    trace_urandom_read((int)(8 * nbytes), ENTROPY_BITS(&nonblocking_pool),
                       ENTROPY_BITS(&input_pool));
    return ret;
}

static unsigned int random_poll(struct file *file, poll_table *wait)
{
    // Both queues are joined before the level is read, so a change in between still wakes the
    // poller.
    poll_wait(file, &random_read_wait, wait);
    poll_wait(file, &random_write_wait, wait);

    unsigned int mask = 0;
    int bits = ENTROPY_BITS(&input_pool);
    if (bits >= random_read_wakeup_thresh)
        mask |= POLLIN | POLLRDNORM;
    // Not the opposite of the test above: with the default thresholds, 64 to 895 bits make the
    // device both readable and writable.
    if (bits < random_write_wakeup_thresh)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

// Mixes user bytes in without credit; the chunks before a fault stay mixed.
static int write_pool(struct entropy_store *r, user_ptr<const char> buffer, size_t count)
{
    // Copied in pieces of up to 64 bytes, so a write of any length needs only this much stack, and
    // the CPU can be given up between pieces.
    __u32 buf[16];

    while (count > 0) {
        size_t bytes = min(count, sizeof(buf));
        if (copy_from_user(buf, buffer, bytes))
            return -EFAULT;
        count -= bytes;
        buffer += bytes;
        mix_pool_bytes(r, buf, (int)bytes);
        cond_resched();
    }
    return 0;
}

static ssize_t random_write(struct file *, user_ptr<const char> buffer, size_t count, loff_t *)
{
    // The data goes to both output pools, not to the input pool, and the user buffer is read once
    // for each. If the second pass faults, the first pool keeps what it got.
    if (int ret = write_pool(&blocking_pool, buffer, count))
        return ret;
    if (int ret = write_pool(&nonblocking_pool, buffer, count))
        return ret;
    return (ssize_t)count;
}

static long random_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
    user_ptr<int> p(arg);
    int ent_count, size;

    switch (cmd) {
    case RNDGETENTCNT:
        if (put_user(ENTROPY_BITS(&input_pool), p))
            return -EFAULT;
        return 0;
    case RNDADDTOENTCNT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        // Keeps the shift in credit_entropy_bits within an int: 0x0FFFFFFF << 3 is 0x7FFFFFF8.
        // Negative values are allowed here and lower the count.
        ent_count = clamp(ent_count, -0x0FFFFFFF, 0x0FFFFFFF);
        credit_entropy_bits(&input_pool, ent_count);
        return 0;
    case RNDADDENTROPY:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        // The argument is a struct rand_pool_info: the entropy count, then the size in bytes, then
        // the data.
        if (get_user(size, p + 1))
            return -EFAULT;
        // A negative count would walk the whole address space.
        if (size < 0)
            return -EINVAL;
        // Mixed before it is credited, so that the count does not promise entropy that is not in
        // the pool yet; a fault on the way returns without any credit.
        if (int err = write_pool(&input_pool, user_ptr<const char>(arg + sizeof(struct rand_pool_info)),
                                 (size_t)size))
            return err;
        credit_entropy_bits(&input_pool, min(ent_count, 0x0FFFFFFF));
        return 0;
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        // Only the counts go to zero: the pool contents and the initialised flags stay. No lock is
        // taken; a credit or debit under way sees the changed value in its cmpxchg and starts
        // over.
        WRITE_ONCE(input_pool.entropy_count, 0);
        WRITE_ONCE(nonblocking_pool.entropy_count, 0);
        WRITE_ONCE(blocking_pool.entropy_count, 0);
        return 0;
    default:
        return -EINVAL;
    }
}

static int random_fasync(int fd, struct file *filp, int on)
{
    // Both devices share this one list, so its members get SIGIO for input as well as for output.
    return fasync_helper(fd, filp, on, &fasync);
}

const struct file_operations random_fops = {
    .llseek = noop_llseek,
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

// Shares write, ioctl and SIGIO with /dev/random; only the reads differ, and there is no poll
// handler.
const struct file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read = urandom_read,
    .write = random_write,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

// --- kernel.random sysctls ---------------------------------------------------------

static int sysctl_poolsize = INPUT_POOL_WORDS * 32;
// The smallest threshold is 8 bits because the refills divide it by 8 to get bytes; a lower one
// would make their minimum 0.
static int random_min_read_thresh = 8;
static int random_max_read_thresh = INPUT_POOL_WORDS * 32;
// Zero is a valid write threshold: no level lies below it, so writers are no longer woken.
static int random_min_write_thresh;
static int random_max_write_thresh = INPUT_POOL_WORDS * 32;

// The boot identifier: made on first read, then fixed until reboot.
unsigned char sysctl_bootid[16];
DEFINE_SPINLOCK(bootid_spinlock);

// A UUID as text: a fresh one each time without data, else the stored one,
// made once (a made UUID always has the top bit of byte 8 set).
static int proc_do_uuid(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                        loff_t *ppos)
{
    unsigned char tmp_uuid[16];
    unsigned char *uuid = (unsigned char *)table->data;
    char buf[64];

    if (!uuid) {
        uuid = tmp_uuid;
        generate_random_uuid(uuid);
    } else {
        // Of several first readers only one makes the identifier; the others wait here and find
        // byte 8 set.
        spin_guard g(&bootid_spinlock);
        if (!uuid[8])
            generate_random_uuid(uuid);
    }
    snprintf(buf, sizeof(buf), "%pU", uuid);

    // The table's own data is binary or absent, so a temporary table hands the text on the stack
    // to the string handler.
    struct ctl_table fake_table = {};
    fake_table.data = buf;
    fake_table.maxlen = sizeof(buf);
    return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

static int proc_do_entropy(struct ctl_table *table, int write, user_ptr<void> buffer,
                           size_t *lenp, loff_t *ppos)
{
    // The handler prints an int, so it gets a local copy turned into whole bits; the pool's own
    // count is in eighths.
    int entropy_count = READ_ONCE(((struct entropy_store *)table->data)->entropy_count) >>
                        ENTROPY_SHIFT;

    struct ctl_table fake_table = {};
    fake_table.data = &entropy_count;
    fake_table.maxlen = sizeof(entropy_count);
    return proc_dointvec(&fake_table, write, buffer, lenp, ppos);
}

// The bounds in extra1 and extra2 are enforced by proc_dointvec_minmax only. The uuid entry has no
// data, which makes its handler create a new one for each read; the empty entry ends the table.
struct ctl_table random_table[] = {
    { .procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
      .proc_handler = proc_dointvec },
    { .procname = "entropy_avail", .data = &input_pool, .maxlen = sizeof(int), .mode = 0444,
      .proc_handler = proc_do_entropy },
    { .procname = "read_wakeup_threshold", .data = &random_read_wakeup_thresh,
      .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
      .extra1 = &random_min_read_thresh, .extra2 = &random_max_read_thresh },
    { .procname = "write_wakeup_threshold", .data = &random_write_wakeup_thresh,
      .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
      .extra1 = &random_min_write_thresh, .extra2 = &random_max_write_thresh },
    { .procname = "urandom_min_reseed_secs", .data = &random_min_urandom_seed,
      .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
    { .procname = "boot_id", .data = &sysctl_bootid, .maxlen = 16, .mode = 0444,
      .proc_handler = proc_do_uuid },
    { .procname = "uuid", .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid },
    {},
};

} // extern "C"
