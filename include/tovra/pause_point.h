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

// Tests only: arms a point for one task for the guard's scope, so that a
// case ending early (a failed assertion, a window never reached) leaves no
// point armed for a later case.
template <typename Point, typename Fn>
class pause_point_arm {
    Point &point;

public:
    pause_point_arm(Point &p, Fn fn, struct task_struct *t) : point(p)
    {
        p.fn = fn;
        WRITE_ONCE(p.task, t);
    }
    ~pause_point_arm() { WRITE_ONCE(point.task, nullptr); }
    pause_point_arm(const pause_point_arm &) = delete;
    pause_point_arm &operator=(const pause_point_arm &) = delete;
    // The armed task came through the point.
    bool reached() const { return !READ_ONCE(point.task); }
};
