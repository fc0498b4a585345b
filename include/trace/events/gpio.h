#pragma once
// The GPIO library's trace events: a line's direction switched and its
// value read or written.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM gpio
#include <tovra/trace_events.h>

TRACE_EVENT(gpio_direction,
    TP_PROTO(unsigned int gpio, int in, int err),
    TP_ARGS(gpio, in, err),
    TP_FIELDS(__field(unsigned, gpio) __field(int, in) __field(int, err)),
    TP_ASSIGN(REC->gpio = gpio; REC->in = in; REC->err = err;),
    "%u %3s (%d)", REC->gpio, REC->in ? "in" : "out", REC->err)

TRACE_EVENT(gpio_value,
    TP_PROTO(unsigned int gpio, int get, int value),
    TP_ARGS(gpio, get, value),
    TP_FIELDS(__field(unsigned, gpio) __field(int, get) __field(int, value)),
    TP_ASSIGN(REC->gpio = gpio; REC->get = get; REC->value = value;),
    "%u %3s %d", REC->gpio, REC->get ? "get" : "set", REC->value)
