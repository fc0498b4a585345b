#pragma once
// Helpers of the in-kernel tests of the PMU drivers: a kernel counter that
// lives as long as the case's object.
#include <tovra/errno.h>
#include <tovra/perf_event.h>
#include <tovra/time.h>

namespace ktest_perf {

// Created on a CPU; err() is the creation's error, 0 when it stands.
struct counter {
    struct perf_event *ev = (struct perf_event *)ERR_PTR(-ENODEV);
    counter() = default;
    explicit counter(struct perf_event_attr a, int cpu, perf_overflow_handler_t cb = nullptr)
    {
        open(a, cpu, cb);
    }
    // For a case that builds the attributes in its own constructor's body:
    // many counters alive in one case then share the room in its frame.
    void open(struct perf_event_attr &a, int cpu, perf_overflow_handler_t cb = nullptr)
    {
        ev = perf_event_create_kernel_counter(&a, cpu, nullptr, cb, nullptr);
    }
    ~counter()
    {
        if (!IS_ERR(ev))
            perf_event_release_kernel(ev);
    }
    counter(const counter &) = delete;
    counter &operator=(const counter &) = delete;
    int err() const { return IS_ERR(ev) ? (int)PTR_ERR(ev) : 0; }
    u64 value(u64 *running = nullptr)
    {
        u64 enabled = 0, r = 0;
        u64 v = perf_event_read_value(ev, &enabled, &r);
        if (running)
            *running = r;
        return v;
    }
};

// Holds off a registered PMU's rotation while it lives: a case that reads
// an event left out for want of counters would otherwise see the rotation
// of every few milliseconds put it in (on a loaded host, before it looks).
struct rotation_held {
    struct pmu *pmu;
    int saved;
    explicit rotation_held(struct pmu *p) : pmu(p), saved(p->hrtimer_interval_ms)
    {
        perf_pmu_set_mux_interval(pmu, 3600 * MSEC_PER_SEC);
    }
    ~rotation_held() { perf_pmu_set_mux_interval(pmu, saved); }
    rotation_held(const rotation_held &) = delete;
    rotation_held &operator=(const rotation_held &) = delete;
};

// The default highest sample rate while it lives, the rate before it
// again afterwards: a case that takes several overflows within a tick must
// not meet a rate an earlier stall of the host lowered.
struct sample_rate_held {
    int saved = sysctl_perf_event_sample_rate;
    sample_rate_held() { perf_sample_rate_set(100000); }
    ~sample_rate_held() { perf_sample_rate_set(saved); }
    sample_rate_held(const sample_rate_held &) = delete;
    sample_rate_held &operator=(const sample_rate_held &) = delete;
};

} // namespace ktest_perf
