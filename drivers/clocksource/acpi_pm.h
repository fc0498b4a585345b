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
