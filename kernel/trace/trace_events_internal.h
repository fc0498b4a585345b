#pragma once
// What the event framework's files share: the caches, the enable step, the
// set_event matcher, the control files' operations and the guards.
#include <tovra/trace_events.h>
#include <tovra/mutex.h>
#include <tovra/rwsem.h>

struct file;
struct file_operations;
struct trace_seq;
struct notifier_block;

namespace trace_events {

extern struct kmem_cache *field_cachep;
extern struct kmem_cache *file_cachep;

struct event_sem_write {
    event_sem_write() { down_write(&trace_event_sem); }
    ~event_sem_write() { up_write(&trace_event_sem); }
    event_sem_write(const event_sem_write &) = delete;
    event_sem_write &operator=(const event_sem_write &) = delete;
};

bool is_placeholder_system(const char *system);
bool event_can_enable(struct ftrace_event_call *call);
void *event_file_data(struct file *filp);

int trace_define_common_fields(void);
void trace_destroy_fields(struct ftrace_event_call *call);
bool print_event_format(struct trace_seq *s, struct ftrace_event_call *call);

extern "C" {

int event_init(struct ftrace_event_call *call);

// Under event_mutex.
int __ftrace_event_enable_disable(struct ftrace_event_file *file, int enable, int soft_disable);

} // extern "C"

int ftrace_event_enable_disable(struct ftrace_event_file *file, int enable);
void ftrace_clear_events(struct trace_array *tr);
// Under event_mutex.
int __ftrace_set_clr_event_nolock(struct trace_array *tr, const char *match, const char *sub,
                                  const char *event, int set);
int __ftrace_set_clr_event(struct trace_array *tr, const char *match, const char *sub,
                           const char *event, int set);
// One set_event word without its "!"; the word is changed in place.
int ftrace_set_clr_event(struct trace_array *tr, char *buf, int set);
// The module notifier: a module's events arrive and leave with it.
int trace_module_notify(struct notifier_block *self, unsigned long val, void *data);
// Drops a reference of a system directory. Under event_mutex.
void put_system(struct ftrace_subsystem_dir *dir);
// Removes every trigger of one event file. Under event_mutex.
void clear_file_triggers(struct ftrace_event_file *file);
// Tests: called with a new trigger on its event's list and the event
// attached, before TRIGGER_COND follows it. Under event_mutex.
extern void (*trigger_published_hook)(struct ftrace_event_file *file);
// Tests: called by an enable or disable trigger's action before it changes
// its target, in the probe's context.
extern void (*event_enable_trigger_hook)(struct ftrace_event_file *target);

extern const struct file_operations ftrace_enable_fops;
extern const struct file_operations ftrace_event_id_fops;
extern const struct file_operations ftrace_event_format_fops;
extern const struct file_operations ftrace_event_filter_fops;
extern const struct file_operations ftrace_system_enable_fops;
extern const struct file_operations ftrace_subsystem_filter_fops;
extern const struct file_operations ftrace_tr_enable_fops;
extern const struct file_operations ftrace_show_header_fops;
extern const struct file_operations ftrace_avail_fops;
extern const struct file_operations ftrace_set_event_fops;

} // namespace trace_events
