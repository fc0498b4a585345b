// Keyed hashes of connection addresses: the secret is drawn once even when
// every CPU asks for it at once, a sequence number moves only by its clock
// term, and the port offset holds for the boot.
#include <tovra/ktest.h>
#include <tovra/secure_seq.h>
#include <tovra/net_utils.h>
#include <tovra/timekeeping.h>
#include <tovra/ktime.h>
#include <tovra/delay.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>
#include "net_ktest.h"

extern "C" u32 net_secret[16];

namespace {

constexpr __be32 SADDR = 0x0100a8c0, DADDR = 0x0200a8c0;
constexpr __be16 SPORT = 0x5000, DPORT = 0x3930;
constexpr __be32 SADDR6[4] = { 0x000080fe, 0, 0, 0x01000000 };
constexpr __be32 DADDR6[4] = { 0x000080fe, 0, 0, 0x02000000 };

struct results {
    u32 ip_id, ip6_id, eph4, eph6;
    bool operator==(const results &) const = default;
};

results compute()
{
    return { secure_ip_id(DADDR), secure_ipv6_id(DADDR6),
             secure_ipv4_port_ephemeral(SADDR, DADDR, DPORT),
             secure_ipv6_port_ephemeral(SADDR6, DADDR6, DPORT) };
}

// Every online CPU waits for the others, then runs fn at once.
struct start_line {
    atomic_t arrived = ATOMIC_INIT(0);
    void wait()
    {
        atomic_inc(&arrived);
        int n = num_online_cpus();
        spin_until([&] { return atomic_read(&arrived) >= n; }, 30);
    }
};

start_line start;
results seen[NR_CPUS];

// Fresh once-only switches, one per round, and what each CPU found in the
// round's buffer.
constexpr int ROUNDS = 8;
start_line round_start[ROUNDS];
bool done[ROUNDS];
struct static_key once[ROUNDS] = { STATIC_KEY_INIT_TRUE, STATIC_KEY_INIT_TRUE,
                                   STATIC_KEY_INIT_TRUE, STATIC_KEY_INIT_TRUE,
                                   STATIC_KEY_INIT_TRUE, STATIC_KEY_INIT_TRUE,
                                   STATIC_KEY_INIT_TRUE, STATIC_KEY_INIT_TRUE };
u8 buf[ROUNDS][64];
u8 copies[ROUNDS][NR_CPUS][64];
atomic_t fills[ROUNDS];
int round_now;

// The draw of the boot's secret, raced by every CPU. Whichever case of the
// suite runs first makes it; the first case below judges it. Anything in
// the boot may have drawn the secret before the suite (a packet sent, a
// port picked), so the once-only draw itself is raced on fresh switches.
struct first_draw {
    bool ran, ok;
    results seen[NR_CPUS];
} first;

bool secret_is_zero()
{
    static const u32 zero[16] = {};
    return memcmp(net_secret, zero, sizeof(zero)) == 0;
}

void race_first_draw()
{
    if (first.ran)
        return;
    first.ran = true;
    first.ok = net_ktest::on_every_cpu([](int cpu) {
        start.wait();
        first.seen[cpu] = compute();
    });
}

u64 real_ns()
{
    return (u64)ktime_to_ns(ktime_get_real());
}

// The sequence numbers of the IPv4 and the IPv6 tuple, between two
// readings of the clock.
struct numbers {
    u64 before, after;
    u32 tcp[2];
    u64 dccp[2];
    static numbers take()
    {
        numbers n;
        n.before = real_ns();
        n.tcp[0] = secure_tcp_sequence_number(SADDR, DADDR, SPORT, DPORT);
        n.tcp[1] = secure_tcpv6_sequence_number(SADDR6, DADDR6, SPORT, DPORT);
        n.dccp[0] = secure_dccp_sequence_number(SADDR, DADDR, SPORT, DPORT);
        n.dccp[1] = secure_dccpv6_sequence_number(SADDR6, DADDR6, SPORT, DPORT);
        n.after = real_ns();
        return n;
    }
};

} // namespace

// The CPUs race for the boot's secret and all see one; on fresh once-only
// switches, raced round after round, one caller fills the buffer and every
// CPU sees its bytes.
KTEST(secure_seq, concurrent_first_callers_see_one_secret)
{
    race_first_draw();
    KASSERT(first.ok);
    KEXPECT(!secret_is_zero(), "the secret was never drawn");
    results mine = compute();
    int cpu;
    for_each_online_cpu(cpu)
        KEXPECT(first.seen[cpu] == mine, "cpu %d: id %08x port %08x, here %08x %08x", cpu,
                first.seen[cpu].ip_id, first.seen[cpu].eph4, mine.ip_id, mine.eph4);

    for (int r = 0; r < ROUNDS; r++) {
        round_now = r;
        KASSERT(net_ktest::on_every_cpu([](int cpu) {
            int r = round_now;
            round_start[r].wait();
            if (__net_get_random_once(buf[r], sizeof(buf[r]), &done[r], &once[r]))
                atomic_inc(&fills[r]);
            memcpy(copies[r][cpu], buf[r], sizeof(buf[r]));
        }));
        KEXPECT_EQ(atomic_read(&fills[r]), 1, "round %d", r);
        for_each_online_cpu(cpu)
            KEXPECT(memcmp(copies[r][cpu], buf[r], sizeof(buf[r])) == 0, "round %d cpu %d", r, cpu);
    }
    flush_scheduled_work();
}

// Within a boot the port offsets and identifiers never change: later, from
// any CPU.
KTEST(secure_seq, offsets_hold_within_the_boot)
{
    race_first_draw();
    results first = compute();
    mdelay(2);
    KEXPECT(compute() == first);
    KASSERT(net_ktest::on_every_cpu([](int cpu) { seen[cpu] = compute(); }));
    int cpu;
    for_each_online_cpu(cpu)
        KEXPECT(seen[cpu] == first, "cpu %d", cpu);
    // Another destination port, another offset.
    KEXPECT_NE(secure_ipv4_port_ephemeral(SADDR, DADDR, DPORT + 1), first.eph4);
}

// Two numbers of the same four-tuple a millisecond or more apart differ by
// the clock term alone: between the ticks read around the two calls.
KTEST(secure_seq, a_millisecond_apart_only_the_clock_moves)
{
    race_first_draw();
    numbers n1 = numbers::take();
    mdelay(1);
    numbers n2 = numbers::take();
    u64 b1 = n1.before, a1 = n1.after, b2 = n2.before, a2 = n2.after;
    KASSERT(b2 - a1 >= 1000000, "the delay was %llu ns", (unsigned long long)(b2 - a1));

    u32 lo = (u32)((b2 >> 6) - (a1 >> 6)), hi = (u32)((a2 >> 6) - (b1 >> 6));
    KEXPECT(lo >= 15625);
    constexpr u64 mask = (1ULL << 48) - 1;
    for (int i = 0; i < 2; i++) {
        u32 moved = n2.tcp[i] - n1.tcp[i];
        KEXPECT(moved >= lo && moved <= hi, "family %d moved %u, ticks %u..%u", i, moved, lo, hi);
        KEXPECT(n1.dccp[i] <= mask && n2.dccp[i] <= mask, "family %d: %llx %llx", i,
                (unsigned long long)n1.dccp[i], (unsigned long long)n2.dccp[i]);
        u64 ns = (n2.dccp[i] - n1.dccp[i]) & mask;
        KEXPECT(ns >= b2 - a1 && ns <= a2 - b1, "family %d moved %llu ns", i,
                (unsigned long long)ns);
    }
}
