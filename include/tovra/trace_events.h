#pragma once
// Trace events: the objects of the event framework (one call per event, one
// class per record layout, one file per event and trace array) and the
// macro language in which subsystems declare their events
// (include/trace/events/*.h; one file per system defines them, the others
// only see the tracepoints they fire).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/ftrace.h>
#include <tovra/string.h>
#include <x86/irqflags.h>
#include <tovra/preempt.h>
#include <tovra/user_ptr.h>

struct module;
struct dentry;
struct trace_array;
struct trace_iterator;
struct event_filter;
struct event_subsystem;
struct ftrace_subsystem_dir;
struct hlist_head;
struct perf_event;

enum trace_reg {
    TRACE_REG_REGISTER = 0,
    TRACE_REG_UNREGISTER = 1,
    TRACE_REG_PERF_REGISTER = 2,
    TRACE_REG_PERF_UNREGISTER = 3,
    TRACE_REG_PERF_OPEN = 4,
    TRACE_REG_PERF_CLOSE = 5,
    TRACE_REG_PERF_ADD = 6,
    TRACE_REG_PERF_DEL = 7,
};

// How the filter language compares a field; "other" lets it derive the way
// from the type text.
enum {
    FILTER_OTHER = 0,
};

struct ftrace_event_field {
    struct list_head link;
    const char *name;           // kept by reference: texts of the image or the module
    const char *type;
    int filter_type;
    int offset;
    int size;
    int is_signed;
};

struct ftrace_event_call;

struct ftrace_event_class {
    const char *system;
    void *probe;                // ftrace_raw_event_<class>(file, args...)
    void *perf_probe;
    int (*reg)(struct ftrace_event_call *call, enum trace_reg type, void *data);
    int (*define_fields)(struct ftrace_event_call *call);
    struct list_head *(*get_fields)(struct ftrace_event_call *call);
    struct list_head fields;    // newest first
    int (*raw_init)(struct ftrace_event_call *call);
};

enum {
    TRACE_EVENT_FL_FILTERED = 0x1,
    TRACE_EVENT_FL_CAP_ANY = 0x2,
    TRACE_EVENT_FL_NO_SET_FILTER = 0x4,
    TRACE_EVENT_FL_IGNORE_ENABLE = 0x8,
    TRACE_EVENT_FL_WAS_ENABLED = 0x10,
    TRACE_EVENT_FL_USE_CALL_FILTER = 0x20,
};

struct ftrace_event_call {
    struct list_head list;      // in ftrace_events, under event_mutex
    // The event's class; "class" itself is a word of the language.
    struct ftrace_event_class *event_class;
    const char *name;
    struct trace_event event;   // output registration: event.type is the type number
    const char *print_fmt;
    struct event_filter *filter;
    struct list_head files;
    struct module *mod;
    void *data;
    int flags;
    int perf_refcount;
    struct hlist_head *perf_events;   // per-CPU heads
    int (*perf_perm)(struct ftrace_event_call *call, struct perf_event *event);
};

enum {
    FTRACE_EVENT_FL_ENABLED = 0x1,
    FTRACE_EVENT_FL_RECORDED_CMD = 0x2,
    FTRACE_EVENT_FL_FILTERED = 0x4,
    FTRACE_EVENT_FL_NO_SET_FILTER = 0x8,
    FTRACE_EVENT_FL_SOFT_MODE = 0x10,
    FTRACE_EVENT_FL_SOFT_DISABLED = 0x20,
    FTRACE_EVENT_FL_TRIGGER_MODE = 0x40,
    FTRACE_EVENT_FL_TRIGGER_COND = 0x80,
};
// Bit numbers of the flags above, for the atomic bit operations.
enum {
    FTRACE_EVENT_FL_ENABLED_BIT = 0,
    FTRACE_EVENT_FL_RECORDED_CMD_BIT = 1,
    FTRACE_EVENT_FL_FILTERED_BIT = 2,
    FTRACE_EVENT_FL_NO_SET_FILTER_BIT = 3,
    FTRACE_EVENT_FL_SOFT_MODE_BIT = 4,
    FTRACE_EVENT_FL_SOFT_DISABLED_BIT = 5,
    FTRACE_EVENT_FL_TRIGGER_MODE_BIT = 6,
    FTRACE_EVENT_FL_TRIGGER_COND_BIT = 7,
};

// One per event and trace array; the probes read flags without locks.
struct ftrace_event_file {
    struct list_head list;      // in tr->events
    struct ftrace_event_call *event_call;
    struct event_filter *filter;
    struct dentry *dir;
    struct trace_array *tr;
    struct ftrace_subsystem_dir *system;
    struct list_head triggers;
    unsigned long flags;
    atomic_t sm_ref;
    atomic_t tm_ref;
};

// One per system name, shared by every array.
struct event_subsystem {
    struct list_head list;      // in event_subsystems
    const char *name;
    struct event_filter *filter;
    int ref_count;              // bit 31: name is an owned copy
};
#define SYSTEM_FL_FREE_NAME (1u << 31)

// One per system and array.
struct ftrace_subsystem_dir {
    struct list_head list;      // in tr->systems
    struct event_subsystem *subsystem;
    struct trace_array *tr;
    struct dentry *entry;
    int ref_count;
    int nr_events;
};

// The word parser of set_event: one word per write call.
#define EVENT_BUF_SIZE 127
struct trace_parser {
    bool cont;
    char *buffer;
    unsigned idx;
    unsigned size;
};

extern "C" {
extern struct list_head ftrace_events;
extern struct list_head event_subsystems;
extern struct mutex event_mutex;
extern struct list_head ftrace_common_fields;

int trace_add_event_call(struct ftrace_event_call *call);
int trace_remove_event_call(struct ftrace_event_call *call);
int trace_set_clr_event(const char *system, const char *event, int set);
int trace_event_enable_disable(struct ftrace_event_file *file, int enable, int soft_disable);
struct ftrace_event_file *find_event_file(struct trace_array *tr, const char *system,
                                          const char *event);
int event_trace_add_tracer(struct dentry *parent, struct trace_array *tr);
int event_trace_del_tracer(struct trace_array *tr);
int ftrace_event_reg(struct ftrace_event_call *call, enum trace_reg type, void *data);
int trace_event_raw_init(struct ftrace_event_call *call);
void trace_event_enable_cmd_record(bool enable);
struct trace_array *top_trace_array(void);
bool ftrace_event_is_function(struct ftrace_event_call *call);

int trace_define_field(struct ftrace_event_call *call, const char *type, const char *name,
                       int offset, int size, int is_signed, int filter_type);
int __trace_define_field(struct list_head *head, const char *type, const char *name,
                         int offset, int size, int is_signed, int filter_type);
struct ftrace_event_field *trace_find_event_field(struct ftrace_event_call *call,
                                                  const char *name);
struct list_head *trace_get_fields(struct ftrace_event_call *event_call);

int trace_parser_get_init(struct trace_parser *parser, int size);
void trace_parser_put(struct trace_parser *parser);
// Reads one word of [ubuf, ubuf + cnt) into the parser; bytes examined or an error.
long trace_get_user(struct trace_parser *parser, user_ptr<const char> ubuf, size_t cnt,
                    loff_t *ppos);
}

// The generated probes' two steps around a record: whether the file stays
// silent (soft-disabled, after running its trigger-only users), and the
// commit that discards the record when the file is soft-disabled or its
// filter rejects it. Any context, the probe's tracepoint held. The flags
// the first step read (seen) decide for the whole hit whether the triggers
// run without the record or with it: read again, a trigger changed in
// between would have them run twice or not at all.
bool ftrace_event_file_silent(struct ftrace_event_file *file, unsigned long *seen);
void ftrace_event_file_commit(struct ftrace_event_file *file, unsigned long seen,
                              struct ring_buffer *buffer, struct ring_buffer_event *event,
                              void *entry, unsigned long irq_flags, int pc);

static inline const char *ftrace_event_name(const struct ftrace_event_call *call)
{
    return call->name;
}

#include <tovra/trace_event_macros.h>
