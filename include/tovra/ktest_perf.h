#pragma once
// Helpers of the in-kernel tests of the PMU drivers: a kernel counter that
// lives as long as the case's object.
#include <tovra/errno.h>
#include <tovra/perf_event.h>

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

} // namespace ktest_perf
