#pragma once
// Event triggers: actions attached to an event through its "trigger" file
// (tracing on or off, a snapshot, a stack trace, enabling or disabling
// another event), each with an optional count and filter.
#include <tovra/types.h>
#include <tovra/list.h>

struct ftrace_event_file;
struct trace_array;
struct event_filter;
struct seq_file;
struct file_operations;

enum event_trigger_type {
    ETT_NONE = 0,
    ETT_TRACE_ONOFF = 1,
    ETT_SNAPSHOT = 2,
    ETT_STACKTRACE = 4,
    ETT_EVENT_ENABLE = 8,
};

struct event_trigger_data;
struct event_trigger_ops;

struct event_command {
    struct list_head list;
    const char *name;
    enum event_trigger_type trigger_type;
    bool post_trigger;
    int (*func)(struct event_command *cmd_ops, struct ftrace_event_file *file, char *glob,
                char *cmd, char *params);
    int (*reg)(char *glob, struct event_trigger_ops *ops, struct event_trigger_data *data,
               struct ftrace_event_file *file);
    void (*unreg)(char *glob, struct event_trigger_ops *ops, struct event_trigger_data *data,
                  struct ftrace_event_file *file);
    int (*set_filter)(char *filter_str, struct event_trigger_data *data,
                      struct ftrace_event_file *file);
    struct event_trigger_ops *(*get_trigger_ops)(char *cmd, char *param);
};

struct event_trigger_ops {
    void (*func)(struct event_trigger_data *data);
    int (*init)(struct event_trigger_ops *ops, struct event_trigger_data *data);
    void (*free)(struct event_trigger_ops *ops, struct event_trigger_data *data);
    int (*print)(struct seq_file *m, struct event_trigger_ops *ops,
                 struct event_trigger_data *data);
};

struct event_trigger_data {
    unsigned long count;        // runs left; -1 unlimited
    int ref;
    struct event_trigger_ops *ops;
    struct event_command *cmd_ops;
    struct event_filter *filter;
    char *filter_str;
    void *private_data;
    struct list_head list;      // in the event file's triggers, RCU-walked
};

struct enable_trigger_data {
    struct ftrace_event_file *file;
    bool enable;
};

extern "C" {
extern const struct file_operations event_trigger_fops;

// Runs the triggers of file (rec NULL: before any record exists); returns
// the kinds that run after the commit. Preemption off, no locks.
enum event_trigger_type event_triggers_call(struct ftrace_event_file *file, void *rec);
void event_triggers_post_call(struct ftrace_event_file *file, enum event_trigger_type tt);
// Under event_mutex.
void clear_event_triggers(struct trace_array *tr);
int register_event_command(struct event_command *cmd);
int unregister_event_command(struct event_command *cmd);
int register_trigger_cmds(void);
}
