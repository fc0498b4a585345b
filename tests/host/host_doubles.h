#pragma once
// Controls of the host test doubles (tests/host/doubles.cpp).
extern "C" {
// -1: allocations succeed; N >= 0: the allocation after N more successes
// fails, and every one after it, until reset to -1.
extern int host_alloc_fail_countdown;
extern int host_warn_count;
extern int host_bug_count;
}
