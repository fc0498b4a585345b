#pragma once
// The runtime power-management events: each idle, suspend and resume
// request of a device with its counters and bits, and what it returned.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM rpm
#include <tovra/trace_events.h>
#include <tovra/device.h>

DECLARE_EVENT_CLASS(rpm_internal,
    TP_PROTO(struct device *dev, int flags),
    TP_ARGS(dev, flags),
    TP_FIELDS(__string(name, dev_name(dev)) __field(int, flags) __field(int, usage_count)
              __field(int, disable_depth) __field(int, runtime_auto)
              __field(int, request_pending) __field(int, irq_safe) __field(int, child_count)),
    TP_ASSIGN(REC->flags = flags; REC->usage_count = atomic_read(&dev->power.usage_count);
              REC->disable_depth = (int)dev->power.disable_depth;
              REC->runtime_auto = dev->power.runtime_auto;
              REC->request_pending = dev->power.request_pending;
              REC->irq_safe = dev->power.irq_safe;
              REC->child_count = atomic_read(&dev->power.child_count);),
    "%s flags-%x cnt-%-2d dep-%-2d auto-%-1d p-%-1d irq-%-1d child-%d", __get_str(name),
    REC->flags, REC->usage_count, REC->disable_depth, REC->runtime_auto, REC->request_pending,
    REC->irq_safe, REC->child_count)
DEFINE_EVENT(rpm_internal, rpm_idle, TP_PROTO(struct device *dev, int flags), TP_ARGS(dev, flags))
DEFINE_EVENT(rpm_internal, rpm_suspend, TP_PROTO(struct device *dev, int flags),
             TP_ARGS(dev, flags))
DEFINE_EVENT(rpm_internal, rpm_resume, TP_PROTO(struct device *dev, int flags),
             TP_ARGS(dev, flags))

TRACE_EVENT(rpm_return_int,
    TP_PROTO(struct device *dev, unsigned long ip, int ret),
    TP_ARGS(dev, ip, ret),
    TP_FIELDS(__string(name, dev_name(dev)) __field(unsigned long, ip) __field(int, ret)),
    TP_ASSIGN(REC->ip = ip; REC->ret = ret;),
    "%pS:%s ret=%d", (void *)REC->ip, __get_str(name), REC->ret)
