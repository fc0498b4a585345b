#pragma once
// What the event-table suites share: every event off around a case, the
// records a case takes off the global buffer, and their text lines.
#include "trace_events_internal.h"
#include <tovra/trace.h>
#include <tovra/ktest.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace event_tables_ktest {

using namespace trace_events;

// Every event off and recording on for the case; all off again after it.
struct events_on {
    bool was_on = tracing_is_on();
    bool ok;
    explicit events_on(const char *system, const char *event = nullptr)
    {
        ftrace_clear_events(top_trace_array());
        tracing_on();
        drain();
        ok = tracing_update_buffers() == 0 && trace_set_clr_event(system, event, 1) == 0;
    }
    ~events_on()
    {
        ftrace_clear_events(top_trace_array());
        if (!was_on)
            tracing_off();
    }
    events_on(const events_on &) = delete;
    events_on &operator=(const events_on &) = delete;
    static void drain()
    {
        struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
        int cpu;
        for_each_possible_cpu(cpu)
            while (ring_buffer_consume(buffer, cpu, nullptr, nullptr))
                ;
    }
};

inline int event_type(const char *system, const char *name)
{
    mutex_guard g(&event_mutex);
    struct ftrace_event_call *call;
    list_for_each_entry(call, &ftrace_events, list) {
        if (!strcmp(call->name, name) && !strcmp(call->event_class->system, system))
            return call->event.type;
    }
    return -1;
}

inline struct trace_event *event_of(int type)
{
    mutex_guard g(&event_mutex);
    struct ftrace_event_call *call;
    list_for_each_entry(call, &ftrace_events, list) {
        if (call->event.type == type)
            return &call->event;
    }
    return nullptr;
}

// The records taken off the global buffer that a case keeps, each CPU's in
// the order it wrote them.
struct records {
    int MAX;
    struct rec {
        int cpu;
        int len;
        unsigned char data[128];
        int type() const { return ((const struct trace_entry *)data)->type; }
        template <class T> const T *as() const { return (const T *)data; }
        template <class T> T at(unsigned off) const
        {
            T v;
            memcpy(&v, data + off, sizeof(v));
            return v;
        }
    };
    rec *r;
    int n = 0;
    explicit records(int max = 64) : MAX(max), r((rec *)kcalloc(max, sizeof(rec), GFP_KERNEL)) {}
    ~records() { kfree(r); }
    records(const records &) = delete;
    records &operator=(const records &) = delete;

    // Consumes every CPU's records, keeping those keep() accepts.
    template <class Keep> void take(Keep keep)
    {
        struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
        int cpu;
        for_each_possible_cpu(cpu) {
            while (struct ring_buffer_event *ev = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
                auto *ent = (const unsigned char *)ring_buffer_event_data(ev);
                int len = (int)ring_buffer_event_length(ev);
                if (!r || n == MAX || !keep(ent, len))
                    continue;
                r[n].cpu = cpu;
                r[n].len = len;
                memcpy(r[n].data, ent, len < 128 ? len : 128);
                n++;
            }
        }
    }
    // The first record of the type, or null; its index in *at.
    const rec *first(int type, int *at = nullptr) const
    {
        for (int i = 0; i < n; i++)
            if (r[i].type() == type) {
                if (at)
                    *at = i;
                return &r[i];
            }
        return nullptr;
    }
    int count(int type) const
    {
        int c = 0;
        for (int i = 0; i < n; i++)
            c += r[i].type() == type;
        return c;
    }
};

// A pointer-sized field at offset 16 that holds obj: the timer events all
// start with their object.
inline auto object_is(const void *obj)
{
    return [obj](const unsigned char *ent, int len) {
        void *p;
        if (len < 20)
            return false;
        memcpy(&p, ent + 16, sizeof(p));
        return p == obj;
    };
}

// The text line of a record, past the event's name and the colon.
struct printer {
    struct trace_iterator *iter =
        (struct trace_iterator *)kzalloc(sizeof(struct trace_iterator), GFP_KERNEL);
    ~printer() { kfree(iter); }
    printer() = default;
    printer(const printer &) = delete;
    printer &operator=(const printer &) = delete;
    const char *print(const records::rec *rec)
    {
        struct trace_event *event = event_of(rec->type());
        if (!iter || !event)
            return "(no event)";
        iter->ent = (struct trace_entry *)rec->data;
        trace_seq_init(&iter->seq);
        trace_seq_init(&iter->tmp_seq);
        if (event->funcs->trace(iter, 0, event) != TRACE_TYPE_HANDLED)
            return "(unhandled)";
        iter->seq.buffer[iter->seq.len] = '\0';
        const char *text = (const char *)iter->seq.buffer;
        const char *colon = strstr(text, ": ");
        return colon ? colon + 2 : text;
    }
};

} // namespace event_tables_ktest
