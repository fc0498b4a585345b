#pragma once
// Latency histograms: per CPU and per microsecond, how long real-time tasks
// wait from wake-up to switch-in and how late high-resolution timers that
// wake them fire, with the task of the largest value.
#include <tovra/types.h>
#include <tovra/atomic.h>

enum latency_type {
    IRQSOFF_LATENCY = 0,
    PREEMPTOFF_LATENCY = 1,
    PREEMPTIRQSOFF_LATENCY = 2,
    WAKEUP_LATENCY = 3,
    WAKEUP_LATENCY_SHAREDPRIO = 4,
    MISSED_TIMER_OFFSETS = 5,
    TIMERANDWAKEUP_LATENCY = 6,
    MAX_LATENCY_TYPE = 7,
};

#define MAX_ENTRY_NUM 10240

struct hist_data {
    atomic_t hist_mode;         // counting while positive; readers pause it
    long offset;
    long min_lat;
    long max_lat;
    unsigned long long below_hist_bound_samples;
    unsigned long long above_hist_bound_samples;
    long long accumulate_lat;
    unsigned long long total_samples;
    unsigned long long hist_array[MAX_ENTRY_NUM];
};

struct maxlatproc_data {
    char comm[16];
    char current_comm[16];
    int pid;
    int current_pid;
    int prio;
    int current_prio;
    long latency;
    long timeroffset;
    u64 timestamp;
};

struct enable_data {
    int latency_type;
    int enabled;
};

struct task_struct;

extern "C" {
// Counts one value; interrupts off or under the wake-up lock.
void latency_hist(int latency_type, int cpu, long latency, long timeroffset, u64 stop,
                  struct task_struct *p);
// The histogram and maximum of a type on a CPU (types 3 to 6), or NULL.
struct hist_data *latency_hist_data(int latency_type, int cpu);
struct maxlatproc_data *latency_hist_maxlatproc(int latency_type, int cpu);
}
