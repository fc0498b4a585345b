#pragma once
// The timer-list report, position by position, for the /proc file and its
// tests.
#include <tovra/types.h>

struct seq_file;

namespace timer_list_detail {

// The state of one reader of the file.
struct iter {
    int cpu;              // -1 before the first CPU
    bool second_pass;     // printing the tick devices
    u64 now;              // nanoseconds, taken at position 0
};

// Prints position pos into m; false past the end. Position 0 must come
// first: it takes the time the rest is reported against.
bool show_position(struct seq_file *m, struct iter *it, loff_t pos);

} // namespace timer_list_detail
