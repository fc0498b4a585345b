#pragma once
// The timer wheel: low-resolution timers counted in jiffies, one wheel per
// CPU. A timer's function runs on the CPU whose wheel holds it, from the
// timer softirq: task context, preemptible, migration disabled.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/jiffies.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/percpu-defs.h>
#include <tovra/jump_label.h>

struct tvec_base;
struct lock_class_key;

// Low bits of timer_list.base: bases are at least 4-byte aligned.
#define TIMER_DEFERRABLE 0x1UL   // need not wake an idle CPU, not counted as active
#define TIMER_IRQSAFE    0x2UL   // may be deleted synchronously from hard-interrupt context
#define TIMER_FLAG_MASK  0x3UL

struct timer_list {
    struct list_head entry;      // bucket link; entry.next NULL: not pending
    unsigned long expires;       // in jiffies
    struct tvec_base *base;      // owning base | TIMER_* flag bits
    void (*function)(unsigned long);
    unsigned long data;
    int slack;                   // rounding allowance in jiffies, -1 automatic
    // Who armed it, while timer statistics are collected.
    int start_pid;
    void *start_site;
    char start_comm[16];
};

// Wheel geometry: 8 bits for the first level, 6 for each further one.
#define TVN_BITS 6
#define TVR_BITS 8
#define TVN_SIZE (1 << TVN_BITS)
#define TVR_SIZE (1 << TVR_BITS)
#define TVN_MASK (TVN_SIZE - 1)
#define TVR_MASK (TVR_SIZE - 1)
// The largest delta the next-expiry query hands out.
#define NEXT_TIMER_MAX_DELTA ((1UL << 30) - 1)

struct tvec {
    struct list_head vec[TVN_SIZE];
};

struct tvec_root {
    struct list_head vec[TVR_SIZE];
};

// One per CPU. lock guards everything below it; hard-interrupt code only
// try-locks it.
struct tvec_base {
    spinlock_t lock;
    struct timer_list *running_timer;          // whose function runs right now
    wait_queue_head_t wait_for_running_timer;  // del_timer_sync sleeps here
    unsigned long timer_jiffies;               // next jiffy not yet processed
    unsigned long next_timer;                  // earliest non-deferrable expiry (cache)
    unsigned long active_timers;               // pending non-deferrable timers
    struct tvec_root tv1;
    struct tvec tv2;
    struct tvec tv3;
    struct tvec tv4;
    struct tvec tv5;
};

extern "C" {

DECLARE_PER_CPU(struct tvec_base *, tvec_bases);
// The boot CPU's base: static, so that timers exist before the allocators.
extern struct tvec_base boot_tvec_bases;

// When set, a timer armed on an idle CPU may be queued on a busy one.
extern int sysctl_timer_migration;

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name,
                    struct lock_class_key *key);
void set_timer_slack(struct timer_list *timer, int slack_hz);

// Process context or soft-interrupt context, never hard-interrupt context.
// Return 1 if the timer was pending, 0 if not.
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int mod_timer_pinned(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int del_timer(struct timer_list *timer);
// -1 while the timer's function runs on its base, else as del_timer.
int try_to_del_timer_sync(struct timer_list *timer);
// May sleep until a running function returned; never call it from the
// timer's own function or while holding a lock that function takes.
int del_timer_sync(struct timer_list *timer);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// The tick's entries, hard-interrupt context.
void run_local_timers(void);
void update_process_times(int user_tick);
// The jiffy at which this CPU next needs a tick; interrupts off.
unsigned long get_next_timer_interrupt(unsigned long now);

void init_timers(void);

// Sleeps (schedule_timeout and its forms are declared in sched.h).
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);

// Timer statistics: while collection is on, every expiry of the wheel and
// of the high-resolution timers is counted per (timer, arming site,
// function, pid).
extern int timer_stats_active;
void init_timer_stats(void);
void timer_stats_update_stats(void *timer, int pid, void *startf, void *timerf,
                              char *comm, unsigned int timer_flag);
void __timer_stats_timer_set_start_info(struct timer_list *timer, void *addr);

// The timer-list report on the console.
void sysrq_timer_list_show(void);

} // extern "C"

// On while collection is on: the wheel's queueing tests it in place of
// timer_stats_active, a no-op while off.
extern struct static_key timer_stats_key;

static inline void timer_stats_timer_set_start_info(struct timer_list *timer)
{
    if (likely(!static_key_false(&timer_stats_key)))
        return;
    __timer_stats_timer_set_start_info(timer, __builtin_return_address(0));
}

static inline void timer_stats_timer_clear_start_info(struct timer_list *timer)
{
    timer->start_site = nullptr;
}

// A statically initialised timer, queued on the boot CPU's base until it
// is first armed elsewhere.
#define __TIMER_INITIALIZER(_function, _expires, _data, _flags) {             \
        .entry = { nullptr, nullptr },                                      \
        .expires = (_expires),                                              \
        .base = (struct tvec_base *)((unsigned long)&boot_tvec_bases + (_flags)), \
        .function = (_function),                                            \
        .data = (_data),                                                    \
        .slack = -1,                                                        \
        .start_pid = -1,                                                    \
        .start_site = nullptr,                                              \
        .start_comm = { 0 },                                                \
    }
#define TIMER_INITIALIZER(_function, _expires, _data) __TIMER_INITIALIZER((_function), (_expires), (_data), 0)
#define TIMER_DEFERRED_INITIALIZER(_function, _expires, _data) \
    __TIMER_INITIALIZER((_function), (_expires), (_data), TIMER_DEFERRABLE)
#define DEFINE_TIMER(_name, _function, _expires, _data) \
    struct timer_list _name = TIMER_INITIALIZER(_function, _expires, _data)

#define init_timer(timer)             init_timer_key((timer), 0, nullptr, nullptr)
#define init_timer_deferrable(timer)  init_timer_key((timer), TIMER_DEFERRABLE, nullptr, nullptr)
// No debug objects: on-stack timers need nothing extra.
#define init_timer_on_stack(timer)    init_timer(timer)

static inline void setup_timer_key(struct timer_list *timer, unsigned int flags,
                                   void (*function)(unsigned long), unsigned long data)
{
    timer->function = function;
    timer->data = data;
    init_timer_key(timer, flags, nullptr, nullptr);
}

#define setup_timer(timer, fn, data)            setup_timer_key((timer), 0, (fn), (data))
#define setup_deferrable_timer(timer, fn, data) setup_timer_key((timer), TIMER_DEFERRABLE, (fn), (data))
#define setup_timer_on_stack(timer, fn, data)   setup_timer(timer, fn, data)

static inline void destroy_timer_on_stack(struct timer_list *) {}

static inline int timer_pending(const struct timer_list *timer)
{
    return timer->entry.next != nullptr;
}

static inline int del_singleshot_timer_sync(struct timer_list *timer)
{
    return del_timer_sync(timer);
}
