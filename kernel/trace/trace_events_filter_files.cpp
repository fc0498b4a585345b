// Filters attached to things: an event's and a subsystem's "filter" files,
// a tracepoint performance event's filter, and freeing them with their
// events. A replaced filter is freed only once no CPU can still evaluate it.
#include "trace_events_filter_internal.h"
#include <tovra/trace_events.h>
#include <tovra/trace.h>
#include <tovra/trace_seq.h>
#include <tovra/perf_event.h>
#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <tovra/mutex.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/string.h>

using namespace trace_filter;

namespace {

bool uses_call_filter(struct ftrace_event_file *file)
{
    return file->event_call->flags & TRACE_EVENT_FL_USE_CALL_FILTER;
}

struct event_filter *event_filter_of(struct ftrace_event_file *file)
{
    return uses_call_filter(file) ? file->event_call->filter : file->filter;
}

void filter_disable(struct ftrace_event_file *file)
{
    if (uses_call_filter(file))
        file->event_call->flags &= ~TRACE_EVENT_FL_FILTERED;
    else
        clear_bit(FTRACE_EVENT_FL_FILTERED_BIT, &file->flags);
}

void event_set_filtered_flag(struct ftrace_event_file *file)
{
    if (uses_call_filter(file))
        file->event_call->flags |= TRACE_EVENT_FL_FILTERED;
    else
        set_bit(FTRACE_EVENT_FL_FILTERED_BIT, &file->flags);
}

void event_set_filter(struct ftrace_event_file *file, struct event_filter *filter)
{
    if (uses_call_filter(file))
        rcu_assign_pointer(file->event_call->filter, filter);
    else
        rcu_assign_pointer(file->filter, filter);
}

void event_clear_filter(struct ftrace_event_file *file)
{
    event_set_filter(file, nullptr);
}

void event_set_no_set_filter_flag(struct ftrace_event_file *file, bool on)
{
    if (uses_call_filter(file)) {
        if (on)
            file->event_call->flags |= TRACE_EVENT_FL_NO_SET_FILTER;
        else
            file->event_call->flags &= ~TRACE_EVENT_FL_NO_SET_FILTER;
    } else if (on) {
        set_bit(FTRACE_EVENT_FL_NO_SET_FILTER_BIT, &file->flags);
    } else {
        clear_bit(FTRACE_EVENT_FL_NO_SET_FILTER_BIT, &file->flags);
    }
}

bool event_no_set_filter_flag(struct ftrace_event_file *file)
{
    if (uses_call_filter(file))
        return file->event_call->flags & TRACE_EVENT_FL_NO_SET_FILTER;
    return file->flags & FTRACE_EVENT_FL_NO_SET_FILTER;
}

bool in_system(struct ftrace_event_file *file, struct ftrace_subsystem_dir *dir)
{
    return !strcmp(file->event_call->event_class->system, dir->subsystem->name);
}

void remove_filter_string(struct event_filter *filter)
{
    if (!filter)
        return;
    kfree(filter->filter_string);
    filter->filter_string = nullptr;
}

struct filter_list {
    struct list_head list;
    struct event_filter *filter;
};

int replace_system_preds(struct ftrace_subsystem_dir *dir, struct trace_array *tr,
                         struct filter_parse_state *ps, char *filter_string)
{
    struct ftrace_event_file *file;
    list_for_each_entry(file, &tr->events, list) {
        if (!in_system(file, dir))
            continue;
        int err = replace_preds(file->event_call, nullptr, ps, true);
        event_set_no_set_filter_flag(file, err != 0);
    }

    LIST_HEAD(items);
    bool fail = true;
    int ret = 0;
    list_for_each_entry(file, &tr->events, list) {
        if (!in_system(file, dir) || event_no_set_filter_flag(file))
            continue;
        struct filter_list *item = (struct filter_list *)kmalloc(sizeof(struct filter_list), GFP_KERNEL);
        if (!item) {
            ret = -ENOMEM;
            break;
        }
        list_add_tail(&item->list, &items);
        struct event_filter *filter = (struct event_filter *)kzalloc(sizeof(struct event_filter), GFP_KERNEL);
        item->filter = filter;
        if (filter)
            filter->filter_string = kstrdup(filter_string, GFP_KERNEL);
        if (!filter || !filter->filter_string) {
            ret = -ENOMEM;
            break;
        }
        if (replace_preds(file->event_call, filter, ps, false)) {
            filter_disable(file);
            parse_error(ps, FILT_ERR_BAD_SUBSYS_FILTER, 0);
            append_filter_err(ps, filter);
        } else {
            event_set_filtered_flag(file);
        }
        item->filter = event_filter_of(file);
        event_set_filter(file, filter);
        fail = false;
    }
    if (!ret && fail)
        parse_error(ps, FILT_ERR_BAD_SUBSYS_FILTER, 0);
    if (!fail)
        synchronize_sched();
    struct filter_list *item, *next;
    list_for_each_entry_safe(item, next, &items, list) {
        free_filter(item->filter);
        kfree(item);
    }
    if (ret)
        return ret;
    return fail ? -EINVAL : 0;
}

int create_system_filter(struct ftrace_subsystem_dir *dir, struct trace_array *tr,
                         char *filter_str, struct event_filter **filterp)
{
    struct event_filter *filter = nullptr;
    struct filter_parse_state *ps = nullptr;
    int err = create_filter_start(filter_str, true, &ps, &filter);
    if (!err) {
        err = replace_system_preds(dir, tr, ps, filter_str);
        if (!err)
            remove_filter_string(filter);
        else
            append_filter_err(ps, filter);
    }
    create_filter_finish(ps);
    *filterp = filter;
    return err;
}

} // namespace

extern "C" {

void print_event_filter(struct ftrace_event_file *file, struct trace_seq *s)
{
    struct event_filter *filter = event_filter_of(file);
    if (filter && filter->filter_string)
        trace_seq_printf(s, "%s\n", filter->filter_string);
    else
        trace_seq_puts(s, "none\n");
}

void print_subsystem_event_filter(struct event_subsystem *system, struct trace_seq *s)
{
    mutex_guard g(&event_mutex);
    struct event_filter *filter = system->filter;
    if (filter && filter->filter_string)
        trace_seq_printf(s, "%s\n", filter->filter_string);
    else
        trace_seq_puts(s, "### global filter ###\n"
                          "# Use this to set filters for multiple events.\n"
                          "# Only events with the given fields will be affected.\n"
                          "# If no events are modified, an error message will be displayed here\n");
}

void destroy_call_preds(struct ftrace_event_call *call)
{
    free_filter(call->filter);
    call->filter = nullptr;
}

void destroy_preds(struct ftrace_event_file *file)
{
    if (uses_call_filter(file)) {
        destroy_call_preds(file->event_call);
    } else {
        free_filter(file->filter);
        file->filter = nullptr;
    }
}

int apply_event_filter(struct ftrace_event_file *file, char *filter_string)
{
    filter_string = strim(filter_string);
    if (!strcmp(filter_string, "0")) {
        filter_disable(file);
        struct event_filter *filter = event_filter_of(file);
        if (!filter)
            return 0;
        event_clear_filter(file);
        synchronize_sched();
        free_filter(filter);
        return 0;
    }
    struct event_filter *filter = nullptr;
    int err = create_filter(file->event_call, filter_string, true, &filter);
    if (filter) {
        struct event_filter *old = event_filter_of(file);
        // An erroneous filter is kept for its report but never evaluated.
        if (err)
            filter_disable(file);
        event_set_filter(file, filter);
        if (!err)
            event_set_filtered_flag(file);
        if (old) {
            synchronize_sched();
            free_filter(old);
        }
    }
    return err;
}

int apply_subsystem_event_filter(struct ftrace_subsystem_dir *dir, char *filter_string)
{
    struct event_subsystem *system = dir->subsystem;
    struct trace_array *tr = dir->tr;
    mutex_guard g(&event_mutex);
    if (!dir->nr_events)
        return -ENODEV;
    filter_string = strim(filter_string);
    if (!strcmp(filter_string, "0")) {
        struct ftrace_event_file *file;
        list_for_each_entry(file, &tr->events, list) {
            if (!in_system(file, dir))
                continue;
            filter_disable(file);
            remove_filter_string(event_filter_of(file));
        }
        struct event_filter *filter = system->filter;
        remove_filter_string(filter);
        system->filter = nullptr;
        synchronize_sched();
        list_for_each_entry(file, &tr->events, list) {
            if (!in_system(file, dir))
                continue;
            struct event_filter *f = event_filter_of(file);
            event_clear_filter(file);
            free_filter(f);
        }
        free_filter(filter);
        return 0;
    }
    struct event_filter *filter = nullptr;
    int err = create_system_filter(dir, tr, filter_string, &filter);
    if (filter) {
        // Only its text was ever shown; no event evaluates it.
        free_filter(system->filter);
        system->filter = filter;
    }
    return err;
}

int ftrace_profile_set_filter(struct perf_event *event, int event_id, char *filter_str)
{
    mutex_guard g(&event_mutex);
    struct ftrace_event_call *call = event->tp_event;
    if (!call)
        return -EINVAL;
    if (event->filter)
        return -EEXIST;
    struct event_filter *filter = nullptr;
    int err = create_filter(call, filter_str, false, &filter);
    if (!err && ftrace_event_is_function(call))
        err = -ENODEV;
    if (err) {
        free_filter(filter);
        return err;
    }
    event->filter = filter;
    return 0;
}

void ftrace_profile_free_filter(struct perf_event *event)
{
    struct event_filter *filter = event->filter;
    event->filter = nullptr;
    free_filter(filter);
}

} // extern "C"
