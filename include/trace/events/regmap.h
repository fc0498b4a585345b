#pragma once
// The register-map events: single register reads and writes (device or
// cache), block transfers on the bus, asynchronous writes, the cache modes,
// cache synchronisation and dropped ranges. Each begins with the map's
// device name.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM regmap
#include <tovra/trace_events.h>
#include <tovra/device.h>

// A map may have no device: its records then name "(null)".
static inline const char *regmap_trace_name(const struct device *dev)
{
    return dev ? dev_name(dev) : nullptr;
}

DECLARE_EVENT_CLASS(regmap_reg,
    TP_PROTO(struct device *dev, unsigned int reg, unsigned int val),
    TP_ARGS(dev, reg, val),
    TP_FIELDS(__string(name, regmap_trace_name(dev)) __field(unsigned int, reg) __field(unsigned int, val)),
    TP_ASSIGN(REC->reg = reg; REC->val = val;),
    "%s reg=%x val=%x", __get_str(name), REC->reg, REC->val)
DEFINE_EVENT(regmap_reg, regmap_reg_write,
             TP_PROTO(struct device *dev, unsigned int reg, unsigned int val), TP_ARGS(dev, reg, val))
DEFINE_EVENT(regmap_reg, regmap_reg_read,
             TP_PROTO(struct device *dev, unsigned int reg, unsigned int val), TP_ARGS(dev, reg, val))
DEFINE_EVENT(regmap_reg, regmap_reg_read_cache,
             TP_PROTO(struct device *dev, unsigned int reg, unsigned int val), TP_ARGS(dev, reg, val))

DECLARE_EVENT_CLASS(regmap_block,
    TP_PROTO(struct device *dev, unsigned int reg, int count),
    TP_ARGS(dev, reg, count),
    TP_FIELDS(__string(name, regmap_trace_name(dev)) __field(unsigned int, reg) __field(int, count)),
    TP_ASSIGN(REC->reg = reg; REC->count = count;),
    "%s reg=%x count=%d", __get_str(name), REC->reg, REC->count)
DEFINE_EVENT(regmap_block, regmap_hw_read_start,
             TP_PROTO(struct device *dev, unsigned int reg, int count), TP_ARGS(dev, reg, count))
DEFINE_EVENT(regmap_block, regmap_hw_read_done,
             TP_PROTO(struct device *dev, unsigned int reg, int count), TP_ARGS(dev, reg, count))
DEFINE_EVENT(regmap_block, regmap_hw_write_start,
             TP_PROTO(struct device *dev, unsigned int reg, int count), TP_ARGS(dev, reg, count))
DEFINE_EVENT(regmap_block, regmap_hw_write_done,
             TP_PROTO(struct device *dev, unsigned int reg, int count), TP_ARGS(dev, reg, count))
DEFINE_EVENT(regmap_block, regmap_async_write_start,
             TP_PROTO(struct device *dev, unsigned int reg, int count), TP_ARGS(dev, reg, count))

// The int after the strings belongs to the layout but nothing writes it:
// the probe zeroes it so that no stale ring-buffer bytes show through.
TRACE_EVENT(regcache_sync,
    TP_PROTO(struct device *dev, const char *type, const char *status),
    TP_ARGS(dev, type, status),
    TP_FIELDS(__string(name, regmap_trace_name(dev)) __string(status, status) __string(type, type)
              __field(int, type)),
    TP_ASSIGN(REC->type = 0;),
    "%s type=%s status=%s", __get_str(name), __get_str(type), __get_str(status))

DECLARE_EVENT_CLASS(regmap_bool,
    TP_PROTO(struct device *dev, bool flag),
    TP_ARGS(dev, flag),
    TP_FIELDS(__string(name, regmap_trace_name(dev)) __field(int, flag)),
    TP_ASSIGN(REC->flag = flag;),
    "%s flag=%d", __get_str(name), REC->flag)
DEFINE_EVENT(regmap_bool, regmap_cache_only, TP_PROTO(struct device *dev, bool flag),
             TP_ARGS(dev, flag))
DEFINE_EVENT(regmap_bool, regmap_cache_bypass, TP_PROTO(struct device *dev, bool flag),
             TP_ARGS(dev, flag))

DECLARE_EVENT_CLASS(regmap_async,
    TP_PROTO(struct device *dev),
    TP_ARGS(dev),
    TP_FIELDS(__string(name, regmap_trace_name(dev))),
    TP_ASSIGN((void)REC;),
    "%s", __get_str(name))
DEFINE_EVENT(regmap_async, regmap_async_io_complete, TP_PROTO(struct device *dev), TP_ARGS(dev))
DEFINE_EVENT(regmap_async, regmap_async_complete_start, TP_PROTO(struct device *dev),
             TP_ARGS(dev))
DEFINE_EVENT(regmap_async, regmap_async_complete_done, TP_PROTO(struct device *dev),
             TP_ARGS(dev))

TRACE_EVENT(regcache_drop_region,
    TP_PROTO(struct device *dev, unsigned int from, unsigned int to),
    TP_ARGS(dev, from, to),
    TP_FIELDS(__string(name, regmap_trace_name(dev)) __field(unsigned int, from) __field(unsigned int, to)),
    TP_ASSIGN(REC->from = from; REC->to = to;),
    "%s %u-%u", __get_str(name), REC->from, REC->to)
