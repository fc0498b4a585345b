#pragma once
// The high-resolution timer record on its own, for structures that embed a
// timer in headers that <tovra/wait.h> reaches (the task structure).
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/list.h>
#include <tovra/ktime.h>
#include <tovra/timerqueue.h>

struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct clock_event_device;
struct restart_block;
struct task_struct;

enum hrtimer_mode {
    HRTIMER_MODE_ABS = 0x0,
    HRTIMER_MODE_REL = 0x1,
    HRTIMER_MODE_PINNED = 0x02,     // stays on the CPU that starts it
    HRTIMER_MODE_ABS_PINNED = 0x02,
    HRTIMER_MODE_REL_PINNED = 0x03,
};

enum hrtimer_restart {
    HRTIMER_NORESTART = 0,
    HRTIMER_RESTART = 1,
};

// Bits of hrtimer.state; 0 is inactive. Enqueued also covers a timer that
// waits on its base's expired list for the softirq.
#define HRTIMER_STATE_INACTIVE  0x00
#define HRTIMER_STATE_ENQUEUED  0x01
#define HRTIMER_STATE_CALLBACK  0x02
#define HRTIMER_STATE_MIGRATE   0x04

// Defined before anything that may pull in the scheduler's header, which
// embeds timers.
struct hrtimer {
    struct timerqueue_node node;        // expires: the hard expiry
    ktime_t _softexpires;               // may run from here up to the hard expiry
    enum hrtimer_restart (*function)(struct hrtimer *);
    struct hrtimer_clock_base *base;    // NULL only while the timer moves between CPUs
    unsigned long state;
    struct list_head cb_entry;          // on base->expired while waiting for the softirq
    int irqsafe;                        // callback runs in hard-interrupt context
    ktime_t praecox;                    // base time at a start that was already late, else 0
    int start_pid;                      // timer statistics: who armed it, and where
    void *start_site;
    char start_comm[16];
};

// task is cleared when the timer expires.
struct hrtimer_sleeper {
    struct hrtimer timer;
    struct task_struct *task;
};
