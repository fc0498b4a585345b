#pragma once
// The PM timer's start-up checks as pure functions over the counter
// readings, shared by the driver and its host tests.
#include <tovra/acpi_pmtmr.h>

namespace acpi_pm {

// Three successive readings are in counting order unless one of them lies
// strictly between the two others in the wrong direction.
inline bool out_of_order(u32 v1, u32 v2, u32 v3)
{
    return (v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2);
}

// Channel 2 of the PIT counts this many cycles for the rate check (about
// 30 ms), in which the PM timer should advance PMTMR_EXPECTED counts.
constexpr u32 PIT_COUNT = 35795;
constexpr u32 PMTMR_EXPECTED = 107385;
// Within 5 %.
constexpr u32 PMTMR_MIN = 102015;
constexpr u32 PMTMR_MAX = 112754;

// The percentage of the normal rate that a delta shows.
inline u32 rate_percent(u32 delta)
{
    return (u32)((u64)delta * 100 / PMTMR_EXPECTED);
}

inline bool rate_ok(u32 delta)
{
    return delta >= PMTMR_MIN && delta <= PMTMR_MAX;
}

// The rest of a rate window after channel 2 started counting between the
// PM-timer reads `start` and `started`: polls the channel's output, each
// poll between two reads, so that its end lies within a bracket. *delta is
// the PM count from start to the end. False if a bracket is wide (the CPU
// stopped there and the count says nothing about the rate); a wait past
// twice the expected span (a PIT that never ends) stops with that count.
template <typename Read, typename Ended>
bool rate_window(Read pm, Ended ended, u32 start, u32 started, u32 *delta)
{
    constexpr u32 slop = PMTMR_EXPECTED / 100;
    auto since = [](u32 from, u32 to) { return (to - from) & ACPI_PM_MASK; };
    *delta = since(start, started);
    if (*delta > slop)
        return false;
    u32 last_running = started;
    for (;;) {
        u32 before = pm();
        bool end = ended();
        u32 after = pm();
        *delta = since(start, after);
        if (end)
            return since(last_running, after) <= slop;
        if (*delta > 2 * PMTMR_EXPECTED)
            return true;
        last_running = before;
    }
}

// Reads after the first of a monotonicity pass.
constexpr int READ_CHECKS = 10000;
// A value this far below the previous one is a wrap-around.
constexpr u32 WRAP_BELOW = 0xfff;

enum class pass_result : u8 { advanced, inconsistent, stuck };

// One monotonicity pass: reads until the counter moves forward (or wraps).
// `last` receives the offending or last value read.
template <typename Read>
pass_result monotonic_pass(Read read, u32 first, u32 *last)
{
    for (int i = 0; i < READ_CHECKS; i++) {
        u32 v = read();
        *last = v;
        if (v == first)
            continue;
        if (v > first || v < WRAP_BELOW)
            return pass_result::advanced;
        return pass_result::inconsistent;
    }
    return pass_result::stuck;
}

// Suspect chipsets, flagged by the early PCI fixups: the gray list always,
// the black list up to a revision.
enum class chipset : u8 { sound, gray, black };

inline chipset classify(u16 vendor, u16 device, u8 revision)
{
    if ((vendor == 0x1166 && device == 0x0009) || (vendor == 0x8086 && device == 0x24c0))
        return chipset::gray;
    if (vendor == 0x8086 && device == 0x7113 && revision <= 2)
        return chipset::black;
    return chipset::sound;
}

} // namespace acpi_pm

namespace acpi_pm {
// The early PCI fixup for one device: a suspect chipset switches the clock
// source to the careful read at a lower rating, unless "acpi_pm_good".
void pci_quirk(u16 vendor, u16 device, u8 revision);
} // namespace acpi_pm
