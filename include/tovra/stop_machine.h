#pragma once
// Running a function on a CPU above every task of that CPU.
#include <tovra/types.h>

typedef int (*cpu_stop_fn_t)(void *arg);

extern "C" {
// Runs fn(arg) on cpu's stopper and waits for its result; -ENOENT when the
// CPU is not online. May sleep.
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
}
