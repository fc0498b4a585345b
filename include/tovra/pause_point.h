#pragma once
// Tests only: a point in kernel code where the one task a test names calls
// the test's function once, holding a race window open while another task
// goes through it; the point then clears itself. Untouched, it costs one
// load and a compare.
#include <tovra/compiler.h>
#include <x86/current.h>

template <typename... Args>
struct pause_point_of {
    struct task_struct *task;
    void (*fn)(Args...);

    void reached(Args... args)
    {
        if (unlikely(READ_ONCE(task) == current)) {
            WRITE_ONCE(task, nullptr);
            fn(args...);
        }
    }
};
