// Entropy pools: the mixing function on a known state, the asymptotic
// crediting and its debit floor, the byte accounting of limited and
// unlimited pools, refills that keep a reserve and honour the reseed
// interval, the delta estimator, the per-CPU fast pool's spill rule, the
// kernel interface's results, and the pool's initialisation raced from
// every CPU.
#include <tovra/ktest.h>
#include <tovra/random.h>
#include <tovra/string.h>
#include <tovra/jiffies.h>
#include <tovra/preempt.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/timer.h>
#include <tovra/cpumask.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include "random_internal.h"

namespace {

// A private pool with the geometry of the input pool (row 0) or of an
// output pool (row 1), so that the tests never disturb the real ones.
struct test_pool {
    static constexpr int WORDS = 128;
    __u32 *words = (__u32 *)kcalloc(WORDS, sizeof(__u32), GFP_KERNEL);   // off the stack
    struct entropy_store r;

    test_pool(const test_pool &) = delete;
    ~test_pool() { kfree(words); }
    explicit test_pool(int row, bool limit, struct entropy_store *pull = nullptr)
    {
        if (!words)
            panic("ktest: no memory for a test pool");
        memset(&r, 0, sizeof(r));
        r.poolinfo = &poolinfo_table[row];
        r.pool = words;
        r.name = "test";
        r.pull = pull;
        spin_lock_init(&r.lock);
        r.limit = limit;
        r.initialized = 1;      // no start-up side effects
        r.last_pulled = jiffies;
    }
};

} // namespace

KTEST(random, mixing_known_state)
{
    test_pool p(1, false);

    // 0x80 widens to 0xffffff80; rotation 0; written at word 31.
    const unsigned char first = 0x80;
    _mix_pool_bytes(&p.r, &first, 1, nullptr);
    KEXPECT_EQ(p.r.add_ptr, 31);
    KEXPECT_EQ(p.r.input_rotate, 7);
    KEXPECT_EQ(p.words[31], 0x1ffffff0u);

    // 0x01 rotated by 7 is 0x80; taps of word 30 meet word 31 (tap 1).
    const unsigned char second = 0x01;
    _mix_pool_bytes(&p.r, &second, 1, nullptr);
    KEXPECT_EQ(p.r.add_ptr, 30);
    KEXPECT_EQ(p.words[30], 0x03ffffeeu);
    // rol(4, 14) ^ word 30 (tap 1 of word 29) = 0x03feffee; its low bits
    // 6 pick twist_table[6] = 0x9b64c2b0.
    __u32 out[16];
    const unsigned char third = 0x04;
    _mix_pool_bytes(&p.r, &third, 1, out);
    KEXPECT_EQ(p.words[29], 0x9b1b1d4du);
    // The captured words run down from the last one written.
    p.words[28] = 0x28;
    p.words[14] = 0x14;
    const unsigned char none = 0;
    _mix_pool_bytes(&p.r, &none, 0, out);
    KEXPECT_EQ(out[0], p.words[29]);
    KEXPECT_EQ(out[1], 0x28u);
    KEXPECT_EQ(out[15], 0x14u);
}

KTEST(random, mixing_rotation_after_a_lap)
{
    test_pool p(1, false);
    unsigned char zeros[32] = {};

    // 31 steps of 7, then 14 when the index wraps to 0.
    _mix_pool_bytes(&p.r, zeros, 31, nullptr);
    KEXPECT_EQ(p.r.input_rotate, (31 * 7) & 31);
    _mix_pool_bytes(&p.r, zeros, 1, nullptr);
    KEXPECT_EQ(p.r.add_ptr, 0);
    KEXPECT_EQ(p.r.input_rotate, ((31 * 7) + 14) & 31);
}

KTEST(random, credit_is_asymptotic_and_bounded)
{
    struct {
        int row;
        int start;      // eighths of a bit
        int nbits;
        int want;       // -1: checked by range below
    } cases[] = {
        { 0, 0, 0, 0 },
        { 0, 0, 8, 48 },                        // (32768 * 64 * 3) >> 17
        { 0, 32768, 8, 32768 },                 // a full pool stays full
        { 1, 0, 8, 48 },                        // (8192 * 64 * 3) >> 15
        { 0, 100, -5, 60 },                     // a debit is exact
        { 0, 0, 0x0FFFFFFF, -1 },
    };
    for (auto &c : cases) {
        test_pool p(c.row, true);
        p.r.entropy_count = c.start;
        credit_entropy_bits(&p.r, c.nbits);
        if (c.want >= 0)
            KEXPECT_EQ(p.r.entropy_count, c.want, "row %d start %d bits %d", c.row, c.start, c.nbits);
        else
            KEXPECT(p.r.entropy_count >= p.r.poolinfo->poolfracbits - 2 &&
                        p.r.entropy_count <= p.r.poolinfo->poolfracbits,
                    "count %d", p.r.entropy_count);
    }
}

KTEST(random, debit_below_zero_warns_and_stops_at_zero)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    test_pool p(0, true);
    p.r.entropy_count = 16;
    ktest_console_capture cap;
    credit_entropy_bits(&p.r, -10);
    KEXPECT(cap.contains("random: negative entropy/overflow: pool test count -64"));
    cap.finish();
    KEXPECT_EQ(p.r.entropy_count, 0);
}

KTEST(random, initialisation_after_128_bits)
{
    test_pool p(1, false);
    p.r.initialized = 0;
    credit_entropy_bits(&p.r, 100);
    KEXPECT_EQ(p.r.initialized, 0u);
    KEXPECT_EQ(p.r.entropy_total, 100);
    credit_entropy_bits(&p.r, 28);
    KEXPECT_EQ(p.r.initialized, 0u, "128 is not more than 128");
    credit_entropy_bits(&p.r, 1);
    KEXPECT_EQ(p.r.initialized, 1u);
    KEXPECT_EQ(p.r.entropy_total, 0, "the total restarts");
}

KTEST(random, account_limited_and_unlimited)
{
    struct {
        bool limit;
        int count;      // eighths of a bit; 64 per byte
        size_t nbytes;
        int min, reserved;
        size_t want;
        int left;
    } cases[] = {
        { true, 20 * 64, 100, 0, 0, 20, 0 },            // limited: what the estimate covers
        { true, 20 * 64, 100, 0, 4, 16, 4 * 64 },       // minus the reserve
        { true, 20 * 64, 10, 0, 0, 10, 10 * 64 },
        { true, 20 * 64, 10, 8, 16, 0, 20 * 64 },       // below min + reserved: nothing
        { false, 20 * 64, 100, 0, 0, 100, 0 },          // unlimited: all, count to 0
        { false, 0, 37, 0, 0, 37, 0 },
        { false, 20 * 64 + 63, 5, 0, 0, 5, 15 * 64 + 63 },
    };
    for (auto &c : cases) {
        test_pool p(1, c.limit);
        p.r.entropy_count = c.count;
        size_t got = account(&p.r, c.nbytes, c.min, c.reserved);
        KEXPECT_EQ(got, c.want, "limit %d count %d nbytes %zu", c.limit, c.count, c.nbytes);
        KEXPECT_EQ(p.r.entropy_count, c.left, "limit %d count %d nbytes %zu", c.limit, c.count,
                   c.nbytes);
    }
}

KTEST(random, extraction_changes_the_pool)
{
    test_pool p(1, false);
    const char seed[] = "some seed bytes";
    _mix_pool_bytes(&p.r, seed, sizeof(seed), nullptr);

    __u32 before[32];
    memcpy(before, p.words, sizeof(before));
    __u8 a[EXTRACT_SIZE], b[EXTRACT_SIZE];
    extract_buf(&p.r, a);
    KEXPECT(memcmp(before, p.words, sizeof(before)) != 0, "the hash is fed back");
    extract_buf(&p.r, b);
    KEXPECT(memcmp(a, b, sizeof(a)) != 0, "two extractions never repeat");

    // Without a refill source and with an unlimited pool, the request is met.
    __u8 big[95];
    memset(big, 0, sizeof(big));
    KEXPECT_EQ(extract_entropy(&p.r, big, sizeof(big), 0, 0), (ssize_t)sizeof(big));
    int zeros = 0;
    for (__u8 c : big)
        zeros += !c;
    KEXPECT(zeros < 10, "%d zero bytes", zeros);
}

KTEST(random, transfer_keeps_the_reserve)
{
    test_pool in(0, true);
    test_pool out(1, false, &in.r);
    in.r.entropy_count = 40 * 64;       // 40 bytes

    // An output pool without limit leaves read_wakeup_thresh / 4 bytes.
    _xfer_secondary_pool(&out.r, 128);
    KEXPECT_EQ(in.r.entropy_count >> 6, random_read_wakeup_thresh / 4);
    KEXPECT(out.r.entropy_count > 0);

    // A limited output pool may take the rest, but not below the minimum.
    test_pool lim(1, true, &in.r);
    in.r.entropy_count = 7 * 64;        // below read_wakeup_thresh / 8 bytes
    _xfer_secondary_pool(&lim.r, 128);
    KEXPECT_EQ(lim.r.entropy_count, 0);
    KEXPECT_EQ(in.r.entropy_count, 7 * 64);
}

KTEST(random, unlimited_refills_wait_for_the_interval)
{
    test_pool in(0, true);
    test_pool out(1, false, &in.r);
    in.r.entropy_count = 100 * 64;

    out.r.last_pulled = jiffies - (unsigned long)random_min_urandom_seed * HZ - 1;
    xfer_secondary_pool(&out.r, 32);
    int after_first = in.r.entropy_count;
    KEXPECT(after_first < 100 * 64, "the first refill runs");
    KEXPECT(out.r.entropy_count > 0);

    xfer_secondary_pool(&out.r, 32);
    KEXPECT_EQ(in.r.entropy_count, after_first, "the second within the interval is skipped");

    // A limited pool has no gate.
    test_pool lim(1, true, &in.r);
    xfer_secondary_pool(&lim.r, 16);
    KEXPECT(in.r.entropy_count < after_first);
}

namespace {

// Two readers of a pool without limit at the gate: the first is held past
// its look at the interval while the second goes through whole.
struct gate_race {
    struct entropy_store *in, *out;
    bool second_ran;
    int input_after_second;
};
gate_race *gate_race_now;

int gate_second_reader(void *arg)
{
    xfer_secondary_pool(static_cast<gate_race *>(arg)->out, 32);
    return 0;
}

void gate_let_another_through(struct entropy_store *)
{
    gate_race *g = gate_race_now;
    struct ktest_thread_end end;
    g->second_ran = !ktest_run_in_thread(gate_second_reader, g, "rnd_gate", &end) &&
                    end.ended && end.returned;
    g->input_after_second = g->in->entropy_count;
}

} // namespace

// Readers that found the interval passed at the same moment refill once
// between them, not once each.
KTEST(random, refill_gate_lets_one_of_two_readers_through)
{
    test_pool in(0, true);
    test_pool out(1, false, &in.r);
    in.r.entropy_count = 100 * 64;
    out.r.last_pulled = jiffies - (unsigned long)random_min_urandom_seed * HZ - 1;

    gate_race g = { &in.r, &out.r, false, 0 };
    gate_race_now = &g;
    random_detail::refill_gate_pause.fn = gate_let_another_through;
    WRITE_ONCE(random_detail::refill_gate_pause.task, current);
    xfer_secondary_pool(&out.r, 32);
    bool reached = !READ_ONCE(random_detail::refill_gate_pause.task);
    WRITE_ONCE(random_detail::refill_gate_pause.task, nullptr);
    gate_race_now = nullptr;

    KASSERT(reached, "the first reader reached the gate");
    KASSERT(g.second_ran);
    KEXPECT(g.input_after_second < 100 * 64, "the second reader refilled");
    KEXPECT_EQ(in.r.entropy_count, g.input_after_second, "the first, held at the gate, did not");
}

KTEST(random, delta_estimator)
{
    struct {
        unsigned long step[4];  // ticks between four events
        int want;               // credit of the last
    } cases[] = {
        { { 1, 1, 1, 1 }, 0 },
        { { 0, 0, 0, 0 }, 0 },
        { { 100, 5000, 20000, 60000 }, 11 },
        { { 10, 30, 70, 150 }, 5 },     // deltas 150, 80, 40: fls(20) = 5
        { { 8, 8, 8, 8 }, 0 },          // a steady rhythm is predictable
    };
    for (auto &c : cases) {
        struct timer_rand_state s = {};
        unsigned long now = 1000;
        s.last_time = now;
        int got = 0;
        for (unsigned long step : c.step) {
            now += step;
            got = timer_rand_credit(&s, now);
        }
        KEXPECT_EQ(got, c.want, "steps %lu %lu %lu %lu", c.step[0], c.step[1], c.step[2],
                   c.step[3]);
    }
}

KTEST(random, fast_pool_spills_on_64th_interrupt)
{
    migrate_disable();
    struct fast_pool *f = this_cpu_fast_pool();
    // Far in the future: only the count can trigger a spill.
    unsigned long future = jiffies + 100 * HZ;
    f->count = (unsigned short)((f->count & ~63) | 62);     // two short of a multiple of 64
    f->last = future;
    add_interrupt_randomness(5, 0, 0x1234);
    KEXPECT_EQ(f->last, future, "the 63rd does not spill");
    add_interrupt_randomness(5, 0, 0x1234);
    KEXPECT(f->last != future, "the 64th spills");
    KEXPECT_EQ(f->count & 63, 0);
    migrate_enable();
}

// A CPU whose pool never took a sample, as every CPU's is at boot, spills at
// its first interrupt once a second has passed since boot, not only at its
// 64th. The runner leaves a possible CPU offline: its pool is still as it
// was at boot.
KTEST(random, fast_pool_first_spill_after_a_second)
{
    int idle = -1;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        if (!cpu_online(cpu) && !per_cpu_ptr(&irq_randomness, cpu)->count)
            idle = (int)cpu;
    KASSERT(idle >= 0, "no possible CPU whose pool never took a sample");
    while ((long)(jiffies - INITIAL_JIFFIES) <= HZ)
        msleep(20);

    migrate_disable();
    struct fast_pool *f = this_cpu_fast_pool();
    struct fast_pool saved = *f;
    *f = *per_cpu_ptr(&irq_randomness, idle);
    unsigned long boot_last = f->last;
    add_interrupt_randomness(5, 0, 0x1234);
    KEXPECT_EQ(f->count, 1);
    KEXPECT(f->last != boot_last, "the first sample a second after boot spills (last %#lx, now %#lx)",
            boot_last, jiffies);
    *f = saved;
    migrate_enable();
}

KTEST(random, kernel_interface)
{
    unsigned char a[32], b[32];
    get_random_bytes(a, sizeof(a));
    get_random_bytes(b, sizeof(b));
    KEXPECT(memcmp(a, b, sizeof(a)) != 0);
    get_random_bytes_arch(a, 7);

    unsigned int i1 = get_random_int(), i2 = get_random_int();
    KEXPECT(i1 != i2);

    KEXPECT_EQ(randomize_range(0x10000, 0x20000, 0x10000), 0ul);
    KEXPECT_EQ(randomize_range(0x20000, 0x10000, 0x1000), 0ul);
    KEXPECT_EQ(randomize_range(0xf0000000ul, 0xfffff000ul, 0x20000000ul), 0ul,
               "start + len wraps");
    for (int n = 0; n < 50; n++) {
        unsigned long r = randomize_range(0x100000, 0x200000, 0x10000);
        KEXPECT(r >= 0x100000 && r <= 0x1f0000 && !(r & ~PAGE_MASK), "%#lx", r);
    }

    unsigned char u[16];
    for (int n = 0; n < 20; n++) {
        generate_random_uuid(u);
        KEXPECT_EQ(u[6] >> 4, 4);
        KEXPECT_EQ(u[8] >> 6, 2);
    }
}

namespace {

// Threads on every CPU credit the non-blocking pool at the same moment,
// round after round, each round starting with the pool made uninitialised
// again.
struct init_race {
    int rounds;
    atomic_t ready;
    atomic_t go;
    atomic_t done;
};

int init_racer(void *arg)
{
    auto *r = static_cast<init_race *>(arg);
    for (int round = 1; round <= r->rounds; round++) {
        atomic_inc(&r->ready);
        while (atomic_read(&r->go) < round) {
            if (kthread_should_stop())
                return 0;
            cpu_relax();
        }
        credit_entropy_bits(&nonblocking_pool, 129);
        atomic_inc(&r->done);
    }
    return locking_ktest::wait_for_stop();
}

// Occurrences of s in text.
int count_of(const char *text, const char *s)
{
    int n = 0;
    for (const char *p = text; (p = strstr(p, s)); p += strlen(s))
        n++;
    return n;
}

} // namespace

// Of CPUs that credit the first bits at once, one initialises the pool:
// one reseed and one notice per initialisation.
KTEST(random_smp, pool_initialisation_races_are_announced_once)
{
    if (num_online_cpus() < 2)
        return;
    constexpr int ROUNDS = 40;
    init_race r = { ROUNDS, ATOMIC_INIT(0), ATOMIC_INIT(0), ATOMIC_INIT(0) };
    struct task_struct *tasks[8];
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 1, [&](int, int cpu) {
        return kthread_create(init_racer, &r, "rnd_init/%d", cpu);
    });
    KASSERT(n > 1);
    ktest_console_capture cap;
    locking_ktest::wake_all(tasks, n);
    bool finished = true;
    for (int round = 1; round <= ROUNDS && finished; round++) {
        finished = yield_until([&] { return atomic_read(&r.ready) >= round * n; }, 60);
        {
            spin_guard g(&nonblocking_pool.lock);
            nonblocking_pool.initialized = 0;
        }
        nonblocking_pool.entropy_total = 0;
        atomic_set(&r.go, round);
        finished = finished && yield_until([&] { return atomic_read(&r.done) >= round * n; }, 60);
    }
    atomic_set(&r.go, ROUNDS);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    {
        spin_guard g(&nonblocking_pool.lock);
        nonblocking_pool.initialized = 1;
    }
    const char *text = cap.finish();
    KASSERT(finished);
    KEXPECT_EQ(count_of(text, "random: nonblocking pool is initialized"), ROUNDS);
}
