#pragma once
// Events of the event framework's own tests (test image only): dynamic
// strings, flags and a sequence per context.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM te_test
#include <tovra/trace_events.h>

// Tests: run while a te_test_ctx record is filled, between the probe's
// look at its event's flags and the commit.
extern void (*te_test_ctx_assign_hook)(void);
static inline void te_test_ctx_assigning()
{
    if (auto hook = READ_ONCE(te_test_ctx_assign_hook))
        hook();
}

TRACE_EVENT(te_test_strings,
    TP_PROTO(int seq, const char *a, const char *b, size_t blen),
    TP_ARGS(seq, a, b, blen),
    TP_FIELDS(__field(int, seq) __string(a, a) __string_len(b, b, blen)),
    TP_ASSIGN(REC->seq = seq;),
    "seq=%d a=%s b=%s", REC->seq, __get_str(a), __get_str(b))

TRACE_EVENT(te_test_flags,
    TP_PROTO(unsigned long v),
    TP_ARGS(v),
    TP_FIELDS(__field(unsigned long, v)),
    TP_ASSIGN(REC->v = v;),
    "v=%s", __print_flags(REC->v, "|", { 1, "A" }, { 2, "B" }, { 8, "D" }))

TRACE_EVENT(te_test_ctx,
    TP_PROTO(int cpu, int ctx, unsigned int seq),
    TP_ARGS(cpu, ctx, seq),
    TP_FIELDS(__field(int, cpu) __field(int, ctx) __field(unsigned int, seq)),
    TP_ASSIGN(REC->cpu = cpu; REC->ctx = ctx; REC->seq = seq; te_test_ctx_assigning();),
    "cpu=%d ctx=%d seq=%u", REC->cpu, REC->ctx, REC->seq)

// Three bytes of padding between its fields.
TRACE_EVENT(te_test_pad,
    TP_PROTO(char c, int v),
    TP_ARGS(c, v),
    TP_FIELDS(__field(char, c) __field(int, v)),
    TP_ASSIGN(REC->c = c; REC->v = v;),
    "c=%d v=%d", (int)REC->c, REC->v)

// A class without an event of its own: the tests' fake module carries one.
DECLARE_EVENT_CLASS(te_test_modclass,
    TP_PROTO(int v),
    TP_ARGS(v),
    TP_FIELDS(__field(int, v)),
    TP_ASSIGN(REC->v = v;),
    "v=%d", REC->v)
