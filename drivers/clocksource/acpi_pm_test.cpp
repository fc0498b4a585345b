#include <gtest/gtest.h>
#include <tovra/clocksource.h>
#include "acpi_pm.h"

namespace {

TEST(acpi_pm, triple_reads_in_counting_order)
{
    struct {
        u32 v1, v2, v3;
        bool out_of_order;
    } cases[] = {
        { 1, 2, 3, false },
        { 0xfffffe, 0x000001, 0x000003, false },    // wrap between the first two
        { 0xfffffd, 0xfffffe, 0x000001, false },    // wrap between the last two
        { 5, 5, 5, false },
        { 5, 3, 7, true },
        { 3, 7, 5, true },
        { 7, 3, 5, false },                         // wrap after the first
    };
    for (const auto &c : cases)
        EXPECT_EQ(acpi_pm::out_of_order(c.v1, c.v2, c.v3), c.out_of_order)
            << c.v1 << " " << c.v2 << " " << c.v3;
}

TEST(acpi_pm, rate_must_be_within_five_percent)
{
    struct {
        u32 delta;
        bool ok;
        u32 percent;
    } cases[] = {
        { 102014, false, 94 },
        { 102015, true, 94 },
        { 107385, true, 100 },
        { 112754, true, 104 },
        { 112755, false, 105 },
        { 0, false, 0 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(acpi_pm::rate_ok(c.delta), c.ok) << c.delta;
        EXPECT_EQ(acpi_pm::rate_percent(c.delta), c.percent) << c.delta;
    }
}

// A rate window on a simulated machine: each PM read or channel poll costs
// `step` PM counts, the channel ends `span` counts after it started, and
// the CPU may stop for `stall` counts at one poll.
TEST(acpi_pm, a_rate_window_with_a_stopped_end_is_measured_again)
{
    struct {
        const char *what;
        u32 span, stall;
        int stall_at;           // poll index, -1 none
        u32 start_gap;          // counts between start and started
        bool usable;
        bool rate_ok;
    } cases[] = {
        { "undisturbed", 107385, 0, -1, 2, true, true },
        { "stopped while counting", 107385, 50000, 1000, 2, true, true },
        { "stopped across the end", 107385, 500000, 1000, 2, false, false },
        { "stopped at the start", 107385, 0, -1, 50000, false, false },
        { "a channel that never ends", 0xffffff, 0, -1, 2, true, false },
        { "a slow PM timer", 90000, 0, -1, 2, true, false },
    };
    for (const auto &c : cases) {
        const u32 step = 2;
        u32 now = 0x1000000 - 1000 + c.start_gap;   // wraps inside the window
        const u32 start = 0x1000000 - 1000, started = now;
        const u32 end = started + c.span;
        int polls = 0;
        auto pm = [&] { now += step; return now & ACPI_PM_MASK; };
        auto ended = [&] {
            if (polls++ == c.stall_at)
                now += c.stall;
            now += step;
            return now >= end;
        };
        u32 delta = 0;
        bool usable = acpi_pm::rate_window(pm, ended, start, started & ACPI_PM_MASK, &delta);
        EXPECT_EQ(usable, c.usable) << c.what;
        if (usable) {
            EXPECT_EQ(acpi_pm::rate_ok(delta), c.rate_ok) << c.what << " " << delta;
        }
    }
}

// Plays back a list of readings, repeating the last one.
struct script {
    const u32 *v;
    int n, i;
    u32 operator()() { return v[i < n - 1 ? i++ : i]; }
};

TEST(acpi_pm, a_monotonicity_pass_ends_on_progress_or_failure)
{
    using acpi_pm::pass_result;
    const u32 forward[] = { 100, 100, 101 };
    const u32 wrapped[] = { 0x000ffe };
    const u32 backwards[] = { 0x5000, 0x4000 };
    const u32 stuck[] = { 100 };
    const u32 not_a_wrap[] = { 0x1000 };
    struct {
        const char *what;
        const u32 *v;
        int n;
        u32 first;
        pass_result result;
        u32 last;
    } cases[] = {
        { "forward", forward, 3, 100, pass_result::advanced, 101 },
        { "wrapped", wrapped, 1, 0xfffff0, pass_result::advanced, 0x000ffe },
        { "backwards", backwards, 2, 0x5000, pass_result::inconsistent, 0x4000 },
        // Below the first but not low enough to be a wrap.
        { "not a wrap", not_a_wrap, 1, 0xfffff0, pass_result::inconsistent, 0x1000 },
        { "stuck", stuck, 1, 100, pass_result::stuck, 100 },
    };
    for (const auto &c : cases) {
        script s{ c.v, c.n, 0 };
        u32 last = 0;
        EXPECT_EQ(acpi_pm::monotonic_pass(s, c.first, &last), c.result) << c.what;
        EXPECT_EQ(last, c.last) << c.what;
    }
}

TEST(acpi_pm, suspect_chipsets)
{
    using acpi_pm::chipset;
    struct {
        u16 vendor, device;
        u8 revision;
        chipset c;
    } cases[] = {
        { 0x1166, 0x0009, 0, chipset::gray },
        { 0x8086, 0x24c0, 9, chipset::gray },
        { 0x8086, 0x7113, 2, chipset::black },
        { 0x8086, 0x7113, 3, chipset::sound },
        { 0x8086, 0x0009, 0, chipset::sound },
        { 0x1166, 0x24c0, 0, chipset::sound },
    };
    for (const auto &c : cases)
        EXPECT_EQ(acpi_pm::classify(c.vendor, c.device, c.revision), c.c)
            << std::hex << c.vendor << ":" << c.device << " rev " << (int)c.revision;
}

} // namespace
