#pragma once
// The harness of the user-space test programs: starts one of our own
// static i386 programs, /bin/NAME of the initial RAM file system, through
// execve as a child of the caller, and collects its console output. Used
// only by tests and benchmarks.
#include <tovra/types.h>

// The result of one run: the exit status as wait returns it, or a negative
// errno when the program could not be started or waited for.
struct uprog_result {
    int status;
    int error;
};

// Output written to /dev/console while a program runs, for the harness.
struct uprog_capture {
    char *buf;
    size_t size, len;
    bool truncated;
};

// Starts /bin/NAME with argv (nullptr-terminated; argv[0] defaults to the
// name) as a child of the caller, waits for it and returns its status. A
// failed exec ends the child with the error as its exit code. Output
// written to /dev/console while it runs goes to cap (if not null) and the
// log. May sleep.
struct uprog_result uprog_run(const char *name, const char *const *argv,
                              struct uprog_capture *cap);

// Starts /bin/NAME as uprog_run does but returns once it runs the program
// (or failed to), without waiting: its pid, or a negative errno. The caller
// reaps it. Output is not captured. May sleep.
pid_t uprog_start(const char *name, const char *const *argv);

struct ktest;
// The in-kernel case of one test program: runs it, fails the case for each
// "name: FAIL" line, for output that is not a result line pattern, for a
// program without any result, and for an exit status other than 0. Lines
// from one ending in ": DATA BEGIN" to one ending in ": DATA END" are data
// the program hands to a host-side check through the log.
void uprog_ktest_program(struct ktest *kt, const char *name);
// The same with an argument list (argv as for uprog_run), for a case that
// prepares what the program works on.
void uprog_ktest_program_args(struct ktest *kt, const char *name, const char *const *argv);
