/*
 * Records power-management activity as small typed records, with most layouts declared once as a
 * class and shared by several events. A change to a class's fields or format thus changes every
 * event defined from it. Idle and sleep events come in pairs, in which the second carries
 * PWR_EVENT_EXIT in place of a state, so a reader matches them to find how long the state lasted.
 * The quality-of-service events follow a request and then the aggregate: one set logs the value
 * asked for, the other the value before and after the action.
 */
#pragma once
// The power-management events: idle states and frequencies of processors,
// system sleep and each device's callback time, wakeup sources,
// quality-of-service requests, and the clock and power-domain events that
// nothing here fires yet.
#undef TRACE_SYSTEM
// The tables below that turn classes, actions and request types into words hold bare numbers and
// must keep in step with their enums: actions start at 0, while the classes and device request
// types start at 1. States are unsigned in the records, so PWR_EVENT_EXIT, defined as -1, is
// stored in a u32 as 0xffffffff and prints as 4294967295; a reader must look for that number and
// not for -1. A device without a parent is logged with "none" as its parent, so root devices can
// be reported too.
#define TRACE_SYSTEM power
#include <tovra/trace_events.h>
#include <tovra/device.h>
#include <tovra/pm_qos.h>

// The state of a cpu_idle or machine_suspend record on the way out.
#define PWR_EVENT_EXIT -1

// cpu_idle fires where RCU no longer watches the CPU: the idle loop calls
// trace_cpu_idle_rcuidle, whose probes run inside an interrupt-like RCU
// section.
DECLARE_EVENT_CLASS(cpu,
    TP_PROTO(unsigned int state, unsigned int cpu_id),
    TP_ARGS(state, cpu_id),
    TP_FIELDS(__field(u32, state) __field(u32, cpu_id)),
    TP_ASSIGN(REC->state = state; REC->cpu_id = cpu_id;),
    "state=%lu cpu_id=%lu", (unsigned long)REC->state, (unsigned long)REC->cpu_id)
DEFINE_EVENT(cpu, cpu_idle, TP_PROTO(unsigned int state, unsigned int cpu_id),
             TP_ARGS(state, cpu_id))
DEFINE_EVENT(cpu, cpu_frequency, TP_PROTO(unsigned int state, unsigned int cpu_id),
             TP_ARGS(state, cpu_id))

TRACE_EVENT(pstate_sample,
    TP_PROTO(u32 core_busy, u32 scaled_busy, u32 state, u64 mperf, u64 aperf, u32 freq),
    TP_ARGS(core_busy, scaled_busy, state, mperf, aperf, freq),
    TP_FIELDS(__field(u32, core_busy) __field(u32, scaled_busy) __field(u32, state)
              __field(u64, mperf) __field(u64, aperf) __field(u32, freq)),
    TP_ASSIGN(REC->core_busy = core_busy; REC->scaled_busy = scaled_busy; REC->state = state;
              REC->mperf = mperf; REC->aperf = aperf; REC->freq = freq;),
    "core_busy=%lu scaled=%lu state=%lu mperf=%llu aperf=%llu freq=%lu ",
    (unsigned long)REC->core_busy, (unsigned long)REC->scaled_busy, (unsigned long)REC->state,
    (unsigned long long)REC->mperf, (unsigned long long)REC->aperf, (unsigned long)REC->freq)

TRACE_EVENT(machine_suspend,
    TP_PROTO(unsigned int state),
    TP_ARGS(state),
    TP_FIELDS(__field(u32, state)),
    TP_ASSIGN(REC->state = state;),
    "state=%lu", (unsigned long)REC->state)

// A null callback kind is "none " so that "ops=%snsecs=" reads as two words.
TRACE_EVENT(device_pm_report_time,
    TP_PROTO(struct device *dev, const char *pm_ops, s64 ops_time, const char *pm_event_str,
             int error),
    TP_ARGS(dev, pm_ops, ops_time, pm_event_str, error),
    TP_FIELDS(__string(device, dev_name(dev)) __string(driver, dev_driver_string(dev))
              __string(parent, dev->parent ? dev_name(dev->parent) : "none")
              __string(pm_ops, pm_ops ? pm_ops : "none ")
              __string(pm_event_str, pm_event_str)
              __field(s64, ops_time) __field(int, error)),
    TP_ASSIGN(REC->ops_time = ops_time; REC->error = error;),
    "%s %s parent=%s state=%s ops=%snsecs=%lld err=%d", __get_str(driver), __get_str(device),
    __get_str(parent), __get_str(pm_event_str), __get_str(pm_ops),
    (long long)REC->ops_time, REC->error)

DECLARE_EVENT_CLASS(wakeup_source,
    TP_PROTO(const char *name, unsigned int state),
    TP_ARGS(name, state),
    TP_FIELDS(__string(name, name) __field(u64, state)),
    TP_ASSIGN(REC->state = state;),
    "%s state=0x%lx", __get_str(name), (unsigned long)REC->state)
DEFINE_EVENT(wakeup_source, wakeup_source_activate, TP_PROTO(const char *name, unsigned int state),
             TP_ARGS(name, state))
DEFINE_EVENT(wakeup_source, wakeup_source_deactivate,
             TP_PROTO(const char *name, unsigned int state), TP_ARGS(name, state))

DECLARE_EVENT_CLASS(clock,
    TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
    TP_ARGS(name, state, cpu_id),
    TP_FIELDS(__string(name, name) __field(u64, state) __field(u64, cpu_id)),
    TP_ASSIGN(REC->state = state; REC->cpu_id = cpu_id;),
    "%s state=%lu cpu_id=%lu", __get_str(name), (unsigned long)REC->state,
    (unsigned long)REC->cpu_id)
DEFINE_EVENT(clock, clock_enable,
             TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
             TP_ARGS(name, state, cpu_id))
DEFINE_EVENT(clock, clock_disable,
             TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
             TP_ARGS(name, state, cpu_id))
DEFINE_EVENT(clock, clock_set_rate,
             TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
             TP_ARGS(name, state, cpu_id))

DECLARE_EVENT_CLASS(power_domain,
    TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
    TP_ARGS(name, state, cpu_id),
    TP_FIELDS(__string(name, name) __field(u64, state) __field(u64, cpu_id)),
    TP_ASSIGN(REC->state = state; REC->cpu_id = cpu_id;),
    "%s state=%lu cpu_id=%lu", __get_str(name), (unsigned long)REC->state,
    (unsigned long)REC->cpu_id)
DEFINE_EVENT(power_domain, power_domain_target,
             TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
             TP_ARGS(name, state, cpu_id))

DECLARE_EVENT_CLASS(pm_qos_request,
    TP_PROTO(int pm_qos_class, s32 value),
    TP_ARGS(pm_qos_class, value),
    TP_FIELDS(__field(int, pm_qos_class) __field(s32, value)),
    TP_ASSIGN(REC->pm_qos_class = pm_qos_class; REC->value = value;),
    "pm_qos_class=%s value=%d",
    __print_symbols(REC->pm_qos_class, { 1, "CPU_DMA_LATENCY" }, { 2, "NETWORK_LATENCY" },
                    { 3, "NETWORK_THROUGHPUT" }),
    REC->value)
DEFINE_EVENT(pm_qos_request, pm_qos_add_request, TP_PROTO(int pm_qos_class, s32 value),
             TP_ARGS(pm_qos_class, value))
DEFINE_EVENT(pm_qos_request, pm_qos_update_request, TP_PROTO(int pm_qos_class, s32 value),
             TP_ARGS(pm_qos_class, value))
DEFINE_EVENT(pm_qos_request, pm_qos_remove_request, TP_PROTO(int pm_qos_class, s32 value),
             TP_ARGS(pm_qos_class, value))

TRACE_EVENT(pm_qos_update_request_timeout,
    TP_PROTO(int pm_qos_class, s32 value, unsigned long timeout_us),
    TP_ARGS(pm_qos_class, value, timeout_us),
    TP_FIELDS(__field(int, pm_qos_class) __field(s32, value) __field(unsigned long, timeout_us)),
    TP_ASSIGN(REC->pm_qos_class = pm_qos_class; REC->value = value;
              REC->timeout_us = timeout_us;),
    "pm_qos_class=%s value=%d, timeout_us=%ld",
    __print_symbols(REC->pm_qos_class, { 1, "CPU_DMA_LATENCY" }, { 2, "NETWORK_LATENCY" },
                    { 3, "NETWORK_THROUGHPUT" }),
    REC->value, (long)REC->timeout_us)

DECLARE_EVENT_CLASS(pm_qos_update,
    TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value),
    TP_ARGS(action, prev_value, curr_value),
    TP_FIELDS(__field(enum pm_qos_req_action, action) __field(int, prev_value)
              __field(int, curr_value)),
    TP_ASSIGN(REC->action = action; REC->prev_value = prev_value; REC->curr_value = curr_value;),
    "action=%s prev_value=%d curr_value=%d",
    __print_symbols(REC->action, { 0, "ADD_REQ" }, { 1, "UPDATE_REQ" }, { 2, "REMOVE_REQ" }),
    REC->prev_value, REC->curr_value)
DEFINE_EVENT(pm_qos_update, pm_qos_update_target,
             TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value),
             TP_ARGS(action, prev_value, curr_value))

// The flags' aggregate shares the layout and prints its values in hexadecimal.
DECLARE_EVENT_CLASS(pm_qos_update_flags,
    TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value),
    TP_ARGS(action, prev_value, curr_value),
    TP_FIELDS(__field(enum pm_qos_req_action, action) __field(int, prev_value)
              __field(int, curr_value)),
    TP_ASSIGN(REC->action = action; REC->prev_value = prev_value; REC->curr_value = curr_value;),
    "action=%s prev_value=0x%x curr_value=0x%x",
    __print_symbols(REC->action, { 0, "ADD_REQ" }, { 1, "UPDATE_REQ" }, { 2, "REMOVE_REQ" }),
    REC->prev_value, REC->curr_value)
DEFINE_EVENT(pm_qos_update_flags, pm_qos_update_flags,
             TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value),
             TP_ARGS(action, prev_value, curr_value))

DECLARE_EVENT_CLASS(dev_pm_qos_request,
    TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
    TP_ARGS(name, type, new_value),
    TP_FIELDS(__string(name, name) __field(enum dev_pm_qos_req_type, type)
              __field(s32, new_value)),
    TP_ASSIGN(REC->type = type; REC->new_value = new_value;),
    "device=%s type=%s new_value=%d", __get_str(name),
    __print_symbols(REC->type, { 1, "DEV_PM_QOS_LATENCY" }, { 2, "DEV_PM_QOS_FLAGS" }),
    REC->new_value)
DEFINE_EVENT(dev_pm_qos_request, dev_pm_qos_add_request,
             TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
             TP_ARGS(name, type, new_value))
DEFINE_EVENT(dev_pm_qos_request, dev_pm_qos_update_request,
             TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
             TP_ARGS(name, type, new_value))
DEFINE_EVENT(dev_pm_qos_request, dev_pm_qos_remove_request,
             TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
             TP_ARGS(name, type, new_value))
