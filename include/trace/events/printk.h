#pragma once
// The kernel log's trace event: each piece of text handed to the consoles.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM printk
#include <tovra/trace_events.h>

TRACE_EVENT(console,
    TP_PROTO(const char *text, size_t len),
    TP_ARGS(text, len),
    TP_FIELDS(__string_len(msg, text, len)),
    TP_ASSIGN(),
    "%s", __get_str(msg))
