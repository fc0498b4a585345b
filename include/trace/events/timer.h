#pragma once
// The timer events: wheel timers, high-resolution timers, the interval
// timers of processes and the idle tick's stop.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM timer
#include <tovra/trace_events.h>
#include <tovra/timer.h>
#include <tovra/hrtimer.h>
#include <tovra/jiffies.h>
#include <tovra/pid.h>
#include <tovra/posix-timers.h>
#include <tovra/sched.h>

DECLARE_EVENT_CLASS(timer_class,
    TP_PROTO(struct timer_list *timer),
    TP_ARGS(timer),
    TP_FIELDS(__field(void *, timer)),
    TP_ASSIGN(REC->timer = timer;),
    "timer=%p", REC->timer)
DEFINE_EVENT(timer_class, timer_init, TP_PROTO(struct timer_list *timer), TP_ARGS(timer))
DEFINE_EVENT(timer_class, timer_expire_exit, TP_PROTO(struct timer_list *timer), TP_ARGS(timer))
DEFINE_EVENT(timer_class, timer_cancel, TP_PROTO(struct timer_list *timer), TP_ARGS(timer))

// The timeout is a 32-bit difference, so it stays right across a wrap of jiffies.
TRACE_EVENT(timer_start,
    TP_PROTO(struct timer_list *timer, unsigned long expires),
    TP_ARGS(timer, expires),
    TP_FIELDS(__field(void *, timer) __field(void *, function) __field(unsigned long, expires)
              __field(unsigned long, now)),
    TP_ASSIGN(REC->timer = timer; REC->function = (void *)timer->function;
              REC->expires = expires; REC->now = jiffies;),
    "timer=%p function=%pf expires=%lu [timeout=%ld]", REC->timer, REC->function, REC->expires,
    (long)(REC->expires - REC->now))

TRACE_EVENT(timer_expire_entry,
    TP_PROTO(struct timer_list *timer),
    TP_ARGS(timer),
    TP_FIELDS(__field(void *, timer) __field(unsigned long, now) __field(void *, function)),
    TP_ASSIGN(REC->timer = timer; REC->now = jiffies; REC->function = (void *)timer->function;),
    "timer=%p function=%pf now=%lu", REC->timer, REC->function, REC->now)

TRACE_EVENT(hrtimer_init,
    TP_PROTO(struct hrtimer *hrtimer, clockid_t clockid, enum hrtimer_mode mode),
    TP_ARGS(hrtimer, clockid, mode),
    TP_FIELDS(__field(void *, hrtimer) __field(clockid_t, clockid) __field(enum hrtimer_mode, mode)),
    TP_ASSIGN(REC->hrtimer = hrtimer; REC->clockid = clockid; REC->mode = mode;),
    "hrtimer=%p clockid=%s mode=%s", REC->hrtimer,
    REC->clockid == 0 ? "CLOCK_REALTIME" : "CLOCK_MONOTONIC",
    REC->mode == 0 ? "HRTIMER_MODE_ABS" : "HRTIMER_MODE_REL")

TRACE_EVENT(hrtimer_start,
    TP_PROTO(struct hrtimer *hrtimer),
    TP_ARGS(hrtimer),
    TP_FIELDS(__field(void *, hrtimer) __field(void *, function) __field(s64, expires)
              __field(s64, softexpires)),
    TP_ASSIGN(REC->hrtimer = hrtimer; REC->function = (void *)hrtimer->function;
              REC->expires = hrtimer->node.expires.tv64;
              REC->softexpires = hrtimer->_softexpires.tv64;),
    "hrtimer=%p function=%pf expires=%llu softexpires=%llu", REC->hrtimer, REC->function,
    (unsigned long long)REC->expires, (unsigned long long)REC->softexpires)

TRACE_EVENT(hrtimer_expire_entry,
    TP_PROTO(struct hrtimer *hrtimer, ktime_t *now),
    TP_ARGS(hrtimer, now),
    TP_FIELDS(__field(void *, hrtimer) __field(s64, now) __field(void *, function)),
    TP_ASSIGN(REC->hrtimer = hrtimer; REC->now = now->tv64;
              REC->function = (void *)hrtimer->function;),
    "hrtimer=%p function=%pf now=%llu", REC->hrtimer, REC->function,
    (unsigned long long)REC->now)

DECLARE_EVENT_CLASS(hrtimer_class,
    TP_PROTO(struct hrtimer *hrtimer),
    TP_ARGS(hrtimer),
    TP_FIELDS(__field(void *, hrtimer)),
    TP_ASSIGN(REC->hrtimer = hrtimer;),
    "hrtimer=%p", REC->hrtimer)
DEFINE_EVENT(hrtimer_class, hrtimer_expire_exit, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer))
DEFINE_EVENT(hrtimer_class, hrtimer_cancel, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer))

TRACE_EVENT(itimer_state,
    TP_PROTO(int which, const struct itimerval *value, cputime_t expires),
    TP_ARGS(which, value, expires),
    TP_FIELDS(__field(int, which) __field(cputime_t, expires) __field(long, value_sec)
              __field(long, value_usec) __field(long, interval_sec) __field(long, interval_usec)),
    TP_ASSIGN(REC->which = which; REC->expires = expires;
              REC->value_sec = value->it_value.tv_sec; REC->value_usec = value->it_value.tv_usec;
              REC->interval_sec = value->it_interval.tv_sec;
              REC->interval_usec = value->it_interval.tv_usec;),
    "which=%d expires=%llu it_value=%ld.%ld it_interval=%ld.%ld", REC->which,
    (unsigned long long)REC->expires, REC->value_sec, REC->value_usec, REC->interval_sec,
    REC->interval_usec)

TRACE_EVENT(itimer_expire,
    TP_PROTO(int which, struct pid *pid, cputime_t now),
    TP_ARGS(which, pid, now),
    TP_FIELDS(__field(int, which) __field(pid_t, pid) __field(cputime_t, now)),
    TP_ASSIGN(REC->which = which; REC->pid = pid ? pid_nr(pid) : 0; REC->now = now;),
    "which=%d pid=%d now=%llu", REC->which, REC->pid, (unsigned long long)REC->now)

TRACE_EVENT(tick_stop,
    TP_PROTO(int success, const char *error_msg),
    TP_ARGS(success, error_msg),
    TP_FIELDS(__field(int, success) __string(msg, error_msg)),
    TP_ASSIGN(REC->success = success;),
    "success=%s msg=%s", REC->success ? "yes" : "no", __get_str(msg))
