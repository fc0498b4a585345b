#pragma once
// The frequency test driver of the test image: a target_index driver over a
// table of its own whose "hardware" is a per-CPU variable, and a recorder of
// the transition chain. Register with testdrv_config, always unregister.
#include <tovra/cpufreq.h>
#include <tovra/notifier.h>
#include <tovra/spinlock.h>

namespace cpufreq_testdrv {

constexpr unsigned int kMin = 200000, kMax = 1000000, kBoost = 1200000;   // kHz

struct config {
    bool shared = false;            // one policy for every CPU
    bool boost = false;             // a boost-only top entry, boost supported
    bool all_invalid = false;       // a table with no valid entry
    unsigned int latency_ns = 100000;
    unsigned int initial = kMin;    // the clock at policy init
    bool initial_check = false;     // ask the core to check it against the table
    int refuse_cpu = -1;            // no policy for this CPU (init fails)
};

// Registers "cpufreq-test" with the config: cpufreq_register_driver's result.
int testdrv_register(const config &c);
void testdrv_unregister();
struct cpufreq_driver *testdrv_driver();

// The next n target_index calls fail with -EIO (after changing nothing).
void testdrv_fail_next(int n);
// target_index calls so far.
int testdrv_calls();
// The "hardware" frequency of a CPU.
unsigned int testdrv_hw_freq(unsigned int cpu);

// One transition notice.
struct record {
    unsigned long event;
    unsigned int cpu, old, new_;
};

// Records the transition chain while it lives (one at a time: the records
// live in static storage, too large for a stack).
class recorder {
public:
    recorder();
    ~recorder();
    recorder(const recorder &) = delete;
    recorder &operator=(const recorder &) = delete;
    int count() const;
    record at(int i) const;
    // Index of the first post-change on cpu from `from` on whose new
    // frequency satisfies pred, or -1.
    template <typename P> int find_post(unsigned int cpu, int from, P pred) const
    {
        for (int i = from; i < count(); i++) {
            record r = at(i);
            if (r.event == CPUFREQ_POSTCHANGE && r.cpu == cpu && pred(r.new_))
                return i;
        }
        return -1;
    }
    static constexpr int kMaxRecords = 1024;
};

} // namespace cpufreq_testdrv
