#pragma once
// The ptrace scope's internals shared with its in-kernel tests.
struct task_struct;

namespace orlet_detail {

// Test-only: called by set-ptracer between finding the tracer (referenced)
// and recording the exception.
extern void (*tracer_found_hook)(struct task_struct *tracer);

// The tracer leader of tracee's valid exception; *found says whether there
// is one.
struct task_struct *exception_tracer_leader(struct task_struct *tracee, bool *found);

} // namespace orlet_detail
