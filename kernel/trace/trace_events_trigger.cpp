// Event triggers: the command registry, the "trigger" file of every event,
// the six commands and their actions, and the calls the record template
// makes on every hit of an event that has triggers. Writers hold
// event_mutex; the probes walk the trigger lists under RCU-sched.
#include <tovra/trace_events_trigger.h>
#include <tovra/trace_events_filter.h>
#include <tovra/trace_events.h>
#include <tovra/trace.h>
#include "trace_events_internal.h"
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/fs_file.h>
#include <tovra/kstrtox.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

using namespace trace_events;

extern "C" {

LIST_HEAD(trigger_commands);
DEFINE_MUTEX(trigger_cmd_mutex);

} // extern "C"

namespace {

// The header record of an event without triggers.
void *const SHOW_AVAILABLE_TRIGGERS = (void *)1;

constexpr unsigned long COUNT_UNLIMITED = (unsigned long)-1;

} // namespace

void (*trace_events::trigger_published_hook)(struct ftrace_event_file *file);
void (*trace_events::event_enable_trigger_hook)(struct ftrace_event_file *target);

// --- The probes' side -----------------------------------------------------------------

extern "C" enum event_trigger_type event_triggers_call(struct ftrace_event_file *file, void *rec)
{
    unsigned int tt = ETT_NONE;
    if (list_empty(&file->triggers))
        return ETT_NONE;
    struct event_trigger_data *data;
    list_for_each_entry_rcu(data, &file->triggers, list) {
        if (!rec) {
            // One that needs the record (a filter, or a run after the
            // commit) is seen here only between its publication and the
            // raising of TRIGGER_COND: it waits for a hit that has a record.
            if (rcu_dereference_sched(data->filter) || data->cmd_ops->post_trigger)
                continue;
            data->ops->func(data);
            continue;
        }
        struct event_filter *filter = rcu_dereference_sched(data->filter);
        if (filter && !filter_match_preds(filter, rec))
            continue;
        if (data->cmd_ops->post_trigger) {
            tt |= data->cmd_ops->trigger_type;
            continue;
        }
        data->ops->func(data);
    }
    return (enum event_trigger_type)tt;
}

extern "C" void event_triggers_post_call(struct ftrace_event_file *file,
                                         enum event_trigger_type tt)
{
    struct event_trigger_data *data;
    list_for_each_entry_rcu(data, &file->triggers, list) {
        if (data->cmd_ops->trigger_type & tt)
            data->ops->func(data);
    }
}

// --- Actions ---------------------------------------------------------------------------

namespace {

// A count of 0 does nothing; other counts but unlimited drop by one.
bool count_allows(struct event_trigger_data *data)
{
    if (!data->count)
        return false;
    if (data->count != COUNT_UNLIMITED)
        data->count--;
    return true;
}

} // namespace

extern "C" {

static void traceon_trigger(struct event_trigger_data *data)
{
    if (!tracing_is_on())
        tracing_on();
}

static void traceon_count_trigger(struct event_trigger_data *data)
{
    if (tracing_is_on() || !count_allows(data))
        return;
    tracing_on();
}

static void traceoff_trigger(struct event_trigger_data *data)
{
    if (tracing_is_on())
        tracing_off();
}

static void traceoff_count_trigger(struct event_trigger_data *data)
{
    if (!tracing_is_on() || !count_allows(data))
        return;
    tracing_off();
}

static void snapshot_trigger(struct event_trigger_data *data)
{
    tracing_snapshot();
}

static void snapshot_count_trigger(struct event_trigger_data *data)
{
    if (count_allows(data))
        snapshot_trigger(data);
}

static void stacktrace_trigger(struct event_trigger_data *data)
{
    trace_dump_stack(3);
}

static void stacktrace_count_trigger(struct event_trigger_data *data)
{
    if (count_allows(data))
        stacktrace_trigger(data);
}

static void event_enable_trigger(struct event_trigger_data *data)
{
    auto *enable_data = (struct enable_trigger_data *)data->private_data;
    if (auto hook = READ_ONCE(event_enable_trigger_hook))
        hook(enable_data->file);
    if (enable_data->enable)
        clear_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &enable_data->file->flags);
    else
        set_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &enable_data->file->flags);
}

static void event_enable_count_trigger(struct event_trigger_data *data)
{
    auto *enable_data = (struct enable_trigger_data *)data->private_data;
    if (!data->count)
        return;
    bool disabled = test_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &enable_data->file->flags);
    if (enable_data->enable == !disabled)
        return;
    if (data->count != COUNT_UNLIMITED)
        data->count--;
    event_enable_trigger(data);
}

} // extern "C"

namespace {

// --- Printing --------------------------------------------------------------------------

void print_count_and_filter(struct seq_file *m, struct event_trigger_data *data)
{
    if (data->count == COUNT_UNLIMITED)
        seq_puts(m, ":unlimited");
    else
        seq_printf(m, ":count=%ld", (long)data->count);
    if (data->filter_str)
        seq_printf(m, " if %s\n", data->filter_str);
    else
        seq_putc(m, '\n');
}

int event_trigger_print(const char *name, struct seq_file *m, struct event_trigger_data *data)
{
    seq_puts(m, name);
    print_count_and_filter(m, data);
    return 0;
}

} // namespace

extern "C" {

static int traceon_trigger_print(struct seq_file *m, struct event_trigger_ops *ops,
                                 struct event_trigger_data *data)
{
    return event_trigger_print("traceon", m, data);
}

static int traceoff_trigger_print(struct seq_file *m, struct event_trigger_ops *ops,
                                  struct event_trigger_data *data)
{
    return event_trigger_print("traceoff", m, data);
}

static int snapshot_trigger_print(struct seq_file *m, struct event_trigger_ops *ops,
                                  struct event_trigger_data *data)
{
    return event_trigger_print("snapshot", m, data);
}

static int stacktrace_trigger_print(struct seq_file *m, struct event_trigger_ops *ops,
                                    struct event_trigger_data *data)
{
    return event_trigger_print("stacktrace", m, data);
}

static int event_enable_trigger_print(struct seq_file *m, struct event_trigger_ops *ops,
                                      struct event_trigger_data *data)
{
    auto *enable_data = (struct enable_trigger_data *)data->private_data;
    struct ftrace_event_call *call = enable_data->file->event_call;
    seq_printf(m, "%s:%s:%s", enable_data->enable ? "enable_event" : "disable_event",
               call->event_class->system, ftrace_event_name(call));
    print_count_and_filter(m, data);
    return 0;
}

} // extern "C"

namespace {

// --- References ------------------------------------------------------------------------

} // namespace

extern "C" {

static int event_trigger_init(struct event_trigger_ops *ops, struct event_trigger_data *data)
{
    data->ref++;
    return 0;
}

} // extern "C"

namespace {

void trigger_data_free(struct event_trigger_data *data)
{
    if (data->cmd_ops->set_filter)
        data->cmd_ops->set_filter(nullptr, data, nullptr);
    // No CPU may still run it.
    synchronize_sched();
    kfree(data);
}

} // namespace

extern "C" {

static void event_trigger_free(struct event_trigger_ops *ops, struct event_trigger_data *data)
{
    if (WARN_ON_ONCE(data->ref <= 0))
        return;
    if (!--data->ref)
        trigger_data_free(data);
}

static void event_enable_trigger_free(struct event_trigger_ops *ops, struct event_trigger_data *data)
{
    auto *enable_data = (struct enable_trigger_data *)data->private_data;
    if (WARN_ON_ONCE(data->ref <= 0))
        return;
    if (--data->ref)
        return;
    // A hit that still sees the trigger may yet flip the target's bit: it
    // ends (in the wait of trigger_data_free) before the target leaves soft
    // mode, or a plainly enabled target would be left silent.
    struct ftrace_event_file *target = enable_data->file;
    trigger_data_free(data);
    __ftrace_event_enable_disable(target, 0, 1);
    module_put(target->event_call->mod);
    kfree(enable_data);
}

struct event_trigger_ops traceon_trigger_ops = {
    traceon_trigger, event_trigger_init, event_trigger_free, traceon_trigger_print };
struct event_trigger_ops traceon_count_trigger_ops = {
    traceon_count_trigger, event_trigger_init, event_trigger_free, traceon_trigger_print };
struct event_trigger_ops traceoff_trigger_ops = {
    traceoff_trigger, event_trigger_init, event_trigger_free, traceoff_trigger_print };
struct event_trigger_ops traceoff_count_trigger_ops = {
    traceoff_count_trigger, event_trigger_init, event_trigger_free, traceoff_trigger_print };
struct event_trigger_ops snapshot_trigger_ops = {
    snapshot_trigger, event_trigger_init, event_trigger_free, snapshot_trigger_print };
struct event_trigger_ops snapshot_count_trigger_ops = {
    snapshot_count_trigger, event_trigger_init, event_trigger_free, snapshot_trigger_print };
struct event_trigger_ops stacktrace_trigger_ops = {
    stacktrace_trigger, event_trigger_init, event_trigger_free, stacktrace_trigger_print };
struct event_trigger_ops stacktrace_count_trigger_ops = {
    stacktrace_count_trigger, event_trigger_init, event_trigger_free, stacktrace_trigger_print };
struct event_trigger_ops event_enable_trigger_ops = {
    event_enable_trigger, event_trigger_init, event_enable_trigger_free,
    event_enable_trigger_print };
struct event_trigger_ops event_enable_count_trigger_ops = {
    event_enable_count_trigger, event_trigger_init, event_enable_trigger_free,
    event_enable_trigger_print };
struct event_trigger_ops event_disable_trigger_ops = {
    event_enable_trigger, event_trigger_init, event_enable_trigger_free,
    event_enable_trigger_print };
struct event_trigger_ops event_disable_count_trigger_ops = {
    event_enable_count_trigger, event_trigger_init, event_enable_trigger_free,
    event_enable_trigger_print };

} // extern "C"

namespace {

// --- Registration on an event ----------------------------------------------------------

} // namespace

extern "C" {

static void update_cond_flag(struct ftrace_event_file *file)
{
    bool set_cond = false;
    struct event_trigger_data *data;
    list_for_each_entry(data, &file->triggers, list) {
        if (data->filter || data->cmd_ops->post_trigger) {
            set_cond = true;
            break;
        }
    }
    if (set_cond)
        set_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags);
    else
        clear_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags);
}

} // extern "C"

namespace {

int trace_event_trigger_enable_disable(struct ftrace_event_file *file, int trigger_enable)
{
    int ret = 0;
    if (trigger_enable) {
        if (atomic_inc_return(&file->tm_ref) > 1)
            return 0;
        set_bit(FTRACE_EVENT_FL_TRIGGER_MODE_BIT, &file->flags);
        ret = __ftrace_event_enable_disable(file, 1, 1);
        if (ret) {
            // Nothing stays counted for a trigger that was not attached.
            clear_bit(FTRACE_EVENT_FL_TRIGGER_MODE_BIT, &file->flags);
            atomic_dec(&file->tm_ref);
        }
    } else {
        if (atomic_dec_return(&file->tm_ref) > 0)
            return 0;
        clear_bit(FTRACE_EVENT_FL_TRIGGER_MODE_BIT, &file->flags);
        ret = __ftrace_event_enable_disable(file, 0, 1);
    }
    return ret;
}

int add_trigger(struct event_trigger_data *data, struct ftrace_event_file *file)
{
    if (data->ops->init) {
        int ret = data->ops->init(data->ops, data);
        if (ret < 0)
            return ret;
    }
    list_add_rcu(&data->list, &file->triggers);
    int ret = 1;
    if (trace_event_trigger_enable_disable(file, 1) < 0) {
        list_del_rcu(&data->list);
        // The caller frees it: no walker may still see it.
        synchronize_sched();
        ret = 0;
    } else if (auto hook = READ_ONCE(trigger_published_hook)) {
        hook(file);
    }
    update_cond_flag(file);
    return ret;
}

} // namespace

extern "C" {

static int register_trigger(char *glob, struct event_trigger_ops *ops, struct event_trigger_data *data,
                            struct ftrace_event_file *file)
{
    struct event_trigger_data *test;
    list_for_each_entry(test, &file->triggers, list) {
        if (test->cmd_ops->trigger_type == data->cmd_ops->trigger_type)
            return -EEXIST;
    }
    return add_trigger(data, file);
}

} // extern "C"

namespace {

// Snapshot triggers registered so far, under event_mutex: a writer that
// made the buffer and then failed gives it back only if none came since.
unsigned long snapshot_triggers_added;

} // namespace

extern "C" {

// The snapshot buffer was allocated by the writer before event_mutex was
// taken (its lock ranks above event_mutex).
static int register_snapshot_trigger(char *glob, struct event_trigger_ops *ops,
                                     struct event_trigger_data *data, struct ftrace_event_file *file)
{
    if (!READ_ONCE(top_trace_array()->allocated_snapshot))
        return 0;
    int ret = register_trigger(glob, ops, data, file);
    if (ret > 0)
        snapshot_triggers_added++;
    return ret;
}

} // extern "C"

namespace {

void remove_trigger(struct event_trigger_data *data, struct ftrace_event_file *file)
{
    list_del_rcu(&data->list);
    update_cond_flag(file);
    trace_event_trigger_enable_disable(file, 0);
    if (data->ops->free)
        data->ops->free(data->ops, data);
}

} // namespace

extern "C" {

static void unregister_trigger(char *glob, struct event_trigger_ops *ops,
                               struct event_trigger_data *test, struct ftrace_event_file *file)
{
    struct event_trigger_data *data;
    list_for_each_entry(data, &file->triggers, list) {
        if (data->cmd_ops->trigger_type == test->cmd_ops->trigger_type) {
            remove_trigger(data, file);
            return;
        }
    }
}

} // extern "C"

namespace {

struct ftrace_event_file *enable_target(struct event_trigger_data *data)
{
    auto *enable_data = (struct enable_trigger_data *)data->private_data;
    return enable_data ? enable_data->file : nullptr;
}

} // namespace

extern "C" {

static int event_enable_register_trigger(char *glob, struct event_trigger_ops *ops,
                                         struct event_trigger_data *data,
                                         struct ftrace_event_file *file)
{
    struct event_trigger_data *test;
    list_for_each_entry(test, &file->triggers, list) {
        if (enable_target(test) == enable_target(data))
            return -EEXIST;
    }
    return add_trigger(data, file);
}

static void event_enable_unregister_trigger(char *glob, struct event_trigger_ops *ops,
                                            struct event_trigger_data *test,
                                            struct ftrace_event_file *file)
{
    struct event_trigger_data *data;
    list_for_each_entry(data, &file->triggers, list) {
        if (enable_target(data) && enable_target(data) == enable_target(test)) {
            remove_trigger(data, file);
            return;
        }
    }
}

static int set_trigger_filter(char *filter_str, struct event_trigger_data *data,
                              struct ftrace_event_file *file)
{
    struct event_filter *filter = nullptr;
    int ret = -EINVAL;
    if (filter_str) {
        char *s = strsep(&filter_str, " \t");
        if (strcmp(s, "if") || !filter_str || !*filter_str)
            return -EINVAL;
        ret = create_event_filter(file->event_call, filter_str, false, &filter);
        if (ret) {
            free_event_filter(filter);
            return ret;
        }
    }
    struct event_filter *old = data->filter;
    rcu_assign_pointer(data->filter, filter);
    if (old) {
        synchronize_sched();
        free_event_filter(old);
    }
    kfree(data->filter_str);
    data->filter_str = nullptr;
    if (filter_str) {
        data->filter_str = kstrdup(filter_str, GFP_KERNEL);
        if (!data->filter_str) {
            rcu_assign_pointer(data->filter, nullptr);
            synchronize_sched();
            free_event_filter(filter);
            return -ENOMEM;
        }
    }
    return ret;
}

} // extern "C"

namespace {

// The count before the first ':' of text; 0 or an error.
int parse_count(char *text, unsigned long *count)
{
    char *number = strsep(&text, ":");
    if (!*number)
        return -EINVAL;
    return kstrtoul(number, 0, count);
}

// --- Commands --------------------------------------------------------------------------

} // namespace

extern "C" {

static int event_trigger_callback(struct event_command *cmd_ops, struct ftrace_event_file *file,
                                  char *glob, char *cmd, char *param)
{
    char *trigger = nullptr;
    if (param && isdigit((unsigned char)param[0])) {
        trigger = strsep(&param, " \t");
        if (param && !*param)
            param = nullptr;
    }
    struct event_trigger_ops *trigger_ops = cmd_ops->get_trigger_ops(cmd, trigger);
    auto *data = (struct event_trigger_data *)kzalloc(sizeof(struct event_trigger_data),
                                                      GFP_KERNEL);
    if (!data)
        return -ENOMEM;
    data->count = COUNT_UNLIMITED;
    data->ops = trigger_ops;
    data->cmd_ops = cmd_ops;
    INIT_LIST_HEAD(&data->list);

    if (glob[0] == '!') {
        cmd_ops->unreg(glob + 1, trigger_ops, data, file);
        kfree(data);
        return 0;
    }
    int ret = 0;
    if (trigger)
        ret = parse_count(trigger, &data->count);
    if (!ret && param && cmd_ops->set_filter)
        ret = cmd_ops->set_filter(param, data, file);
    if (!ret) {
        ret = cmd_ops->reg(glob, trigger_ops, data, file);
        if (ret > 0)
            return 0;
        if (!ret)
            ret = -ENOENT;
    }
    if (cmd_ops->set_filter)
        cmd_ops->set_filter(nullptr, data, nullptr);
    kfree(data);
    return ret;
}

static int event_enable_trigger_func(struct event_command *cmd_ops, struct ftrace_event_file *file,
                                     char *glob, char *cmd, char *param)
{
    if (!param)
        return -EINVAL;
    char *trigger = strsep(&param, " \t");
    if (param && !*param)
        param = nullptr;
    const char *system = strsep(&trigger, ":");
    if (!trigger)
        return -EINVAL;
    const char *event = strsep(&trigger, ":");
    struct ftrace_event_file *target = find_event_file(file->tr, system, event);
    if (!target)
        return -EINVAL;
    bool enable = strcmp(cmd, "enable_event") == 0;
    struct event_trigger_ops *trigger_ops = cmd_ops->get_trigger_ops(cmd, trigger);

    auto *data = (struct event_trigger_data *)kzalloc(sizeof(struct event_trigger_data),
                                                      GFP_KERNEL);
    auto *enable_data = (struct enable_trigger_data *)kzalloc(sizeof(struct enable_trigger_data),
                                                              GFP_KERNEL);
    if (!data || !enable_data) {
        kfree(data);
        kfree(enable_data);
        return -ENOMEM;
    }
    data->count = COUNT_UNLIMITED;
    data->ops = trigger_ops;
    data->cmd_ops = cmd_ops;
    INIT_LIST_HEAD(&data->list);
    data->private_data = enable_data;
    enable_data->enable = enable;
    enable_data->file = target;

    if (glob[0] == '!') {
        cmd_ops->unreg(glob + 1, trigger_ops, data, file);
        kfree(data);
        kfree(enable_data);
        return 0;
    }
    int ret = 0;
    if (trigger)
        ret = parse_count(trigger, &data->count);
    if (!ret && param)
        ret = cmd_ops->set_filter(param, data, file);
    if (ret)
        goto out_free;
    if (!try_module_get(target->event_call->mod)) {
        ret = -EBUSY;
        goto out_free;
    }
    ret = __ftrace_event_enable_disable(target, 1, 1);
    if (ret < 0)
        goto out_put;
    ret = cmd_ops->reg(glob, trigger_ops, data, file);
    if (ret > 0)
        return 0;
    if (!ret)
        ret = -ENOENT;
    __ftrace_event_enable_disable(target, 0, 1);
out_put:
    module_put(target->event_call->mod);
out_free:
    cmd_ops->set_filter(nullptr, data, nullptr);
    kfree(data);
    kfree(enable_data);
    return ret;
}

static struct event_trigger_ops *onoff_get_trigger_ops(char *cmd, char *param)
{
    if (!strcmp(cmd, "traceon"))
        return param ? &traceon_count_trigger_ops : &traceon_trigger_ops;
    return param ? &traceoff_count_trigger_ops : &traceoff_trigger_ops;
}

} // extern "C"

namespace {

struct event_trigger_ops *snapshot_get_trigger_ops(char *cmd, char *param)
{
    return param ? &snapshot_count_trigger_ops : &snapshot_trigger_ops;
}

struct event_trigger_ops *stacktrace_get_trigger_ops(char *cmd, char *param)
{
    return param ? &stacktrace_count_trigger_ops : &stacktrace_trigger_ops;
}

} // namespace

extern "C" {

static struct event_trigger_ops *event_enable_get_trigger_ops(char *cmd, char *param)
{
    if (!strcmp(cmd, "enable_event"))
        return param ? &event_enable_count_trigger_ops : &event_enable_trigger_ops;
    return param ? &event_disable_count_trigger_ops : &event_disable_trigger_ops;
}

} // extern "C"

namespace {

struct event_command trigger_traceon_cmd = {
    .name = "traceon", .trigger_type = ETT_TRACE_ONOFF, .post_trigger = false,
    .func = event_trigger_callback, .reg = register_trigger, .unreg = unregister_trigger,
    .set_filter = set_trigger_filter, .get_trigger_ops = onoff_get_trigger_ops,
};
struct event_command trigger_traceoff_cmd = {
    .name = "traceoff", .trigger_type = ETT_TRACE_ONOFF, .post_trigger = false,
    .func = event_trigger_callback, .reg = register_trigger, .unreg = unregister_trigger,
    .set_filter = set_trigger_filter, .get_trigger_ops = onoff_get_trigger_ops,
};
struct event_command trigger_snapshot_cmd = {
    .name = "snapshot", .trigger_type = ETT_SNAPSHOT, .post_trigger = false,
    .func = event_trigger_callback, .reg = register_snapshot_trigger,
    .unreg = unregister_trigger, .set_filter = set_trigger_filter,
    .get_trigger_ops = snapshot_get_trigger_ops,
};
struct event_command trigger_stacktrace_cmd = {
    .name = "stacktrace", .trigger_type = ETT_STACKTRACE, .post_trigger = true,
    .func = event_trigger_callback, .reg = register_trigger, .unreg = unregister_trigger,
    .set_filter = set_trigger_filter, .get_trigger_ops = stacktrace_get_trigger_ops,
};
struct event_command trigger_enable_cmd = {
    .name = "enable_event", .trigger_type = ETT_EVENT_ENABLE, .post_trigger = false,
    .func = event_enable_trigger_func, .reg = event_enable_register_trigger,
    .unreg = event_enable_unregister_trigger, .set_filter = set_trigger_filter,
    .get_trigger_ops = event_enable_get_trigger_ops,
};
struct event_command trigger_disable_cmd = {
    .name = "disable_event", .trigger_type = ETT_EVENT_ENABLE, .post_trigger = false,
    .func = event_enable_trigger_func, .reg = event_enable_register_trigger,
    .unreg = event_enable_unregister_trigger, .set_filter = set_trigger_filter,
    .get_trigger_ops = event_enable_get_trigger_ops,
};

// Under event_mutex.
int trigger_process_regex(struct ftrace_event_file *file, char *buff)
{
    char *next = buff;
    char *command = strsep(&next, ": \t");
    if (command[0] == '!')
        command++;
    mutex_guard g(&trigger_cmd_mutex);
    struct event_command *p;
    list_for_each_entry(p, &trigger_commands, list) {
        if (!strcmp(p->name, command))
            return p->func(p, file, buff, command, next);
    }
    return -EINVAL;
}

// --- The trigger file ------------------------------------------------------------------

} // namespace

extern "C" {

static void *trigger_start(struct seq_file *m, loff_t *pos)
{
    mutex_lock(&event_mutex);
    auto *file = (struct ftrace_event_file *)event_file_data((struct file *)m->private_);
    if (!file)
        return ERR_PTR(-ENODEV);
    if (list_empty(&file->triggers))
        return *pos == 0 ? SHOW_AVAILABLE_TRIGGERS : nullptr;
    return seq_list_start(&file->triggers, *pos);
}

static void *trigger_next(struct seq_file *m, void *t, loff_t *pos)
{
    if (t == SHOW_AVAILABLE_TRIGGERS) {
        ++*pos;
        return nullptr;
    }
    auto *file = (struct ftrace_event_file *)event_file_data((struct file *)m->private_);
    return seq_list_next(t, &file->triggers, pos);
}

static void trigger_stop(struct seq_file *m, void *t)
{
    mutex_unlock(&event_mutex);
}

static int trigger_show(struct seq_file *m, void *v)
{
    if (v == SHOW_AVAILABLE_TRIGGERS) {
        seq_puts(m, "# Available triggers:\n");
        seq_putc(m, '#');
        mutex_guard g(&trigger_cmd_mutex);
        struct event_command *p;
        list_for_each_entry_reverse(p, &trigger_commands, list)
            seq_printf(m, " %s", p->name);
        seq_putc(m, '\n');
        return 0;
    }
    auto *data = list_entry((struct list_head *)v, struct event_trigger_data, list);
    data->ops->print(m, data->ops, data);
    return 0;
}

extern const struct seq_operations event_triggers_seq_ops = {
    .start = trigger_start,
    .stop = trigger_stop,
    .next = trigger_next,
    .show = trigger_show,
};

static int event_trigger_open(struct inode *inode, struct file *filp)
{
    mutex_guard g(&event_mutex);
    if (!event_file_data(filp))
        return -ENODEV;
    if (!(filp->f_mode & FMODE_READ))
        return 0;
    int ret = seq_open(filp, &event_triggers_seq_ops);
    if (!ret)
        ((struct seq_file *)filp->private_data)->private_ = filp;
    return ret;
}

static int event_trigger_release(struct inode *inode, struct file *filp)
{
    mutex_guard g(&event_mutex);
    if (filp->f_mode & FMODE_READ)
        seq_release(inode, filp);
    return 0;
}

} // extern "C"

namespace {

// What a "snapshot" command's write did to the spare buffer.
struct snapshot_made {
    bool made;                  // this write allocated it
    unsigned long triggers;     // snapshot_triggers_added at that moment
    unsigned long changes;      // the array's snapshot_changes after it
};

// A "snapshot" command needs the spare buffer before event_mutex is taken.
int prepare_command(const char *buf, struct snapshot_made *sm)
{
    sm->made = false;
    size_t len = strcspn(buf, ": \t");
    if (len != 8 || strncmp(buf, "snapshot", 8))
        return 0;
    struct trace_array *tr = top_trace_array();
    mutex_guard g(&trace_types_lock);
    bool had = tr->allocated_snapshot;
    if (tracing_alloc_snapshot_tentative(tr) < 0)
        return -ENOENT;
    mutex_guard ge(&event_mutex);
    sm->made = !had;
    sm->triggers = snapshot_triggers_added;
    sm->changes = tr->snapshot_changes;
    return 0;
}

// A failed "snapshot" command gives back the buffer it made, unless another
// writer's trigger, a tracer, the snapshot file or a kernel user asked for it
// (or freed it) meanwhile: all of those count under trace_types_lock.
void drop_unused_snapshot(const struct snapshot_made *sm)
{
    struct trace_array *tr = top_trace_array();
    mutex_guard g(&trace_types_lock);
    mutex_guard ge(&event_mutex);
    if (tr->current_trace->use_max_tr || snapshot_triggers_added != sm->triggers ||
        tr->snapshot_changes != sm->changes)
        return;
    tracing_free_snapshot_instance(tr);
}

} // namespace

extern "C" {

static ssize_t event_trigger_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                                   loff_t *ppos)
{
    if (!cnt)
        return 0;
    if (cnt >= PAGE_SIZE)
        return -EINVAL;
    char *buf = (char *)kmalloc(cnt + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    if (copy_from_user(buf, ubuf, cnt)) {
        kfree(buf);
        return -EFAULT;
    }
    buf[cnt] = '\0';
    // Trailing blanks only: a leading one is an error of the command.
    size_t n = strlen(buf);
    while (n && isspace((unsigned char)buf[n - 1]))
        buf[--n] = '\0';
    struct snapshot_made sm = {};
    int ret = prepare_command(buf, &sm);
    if (!ret) {
        mutex_guard g(&event_mutex);
        auto *file = (struct ftrace_event_file *)event_file_data(filp);
        ret = file ? trigger_process_regex(file, buf) : -ENODEV;
    }
    if (ret < 0 && sm.made)
        drop_unused_snapshot(&sm);
    kfree(buf);
    if (ret < 0)
        return ret;
    *ppos += cnt;
    return (ssize_t)cnt;
}

} // extern "C"

void trace_events::clear_file_triggers(struct ftrace_event_file *file)
{
    struct event_trigger_data *data, *n;
    list_for_each_entry_safe(data, n, &file->triggers, list) {
        list_del_rcu(&data->list);
        trace_event_trigger_enable_disable(file, 0);
        if (data->ops->free)
            data->ops->free(data->ops, data);
    }
    update_cond_flag(file);
}

extern "C" {

const struct file_operations event_trigger_fops = {
    .llseek = tracing_lseek,
    .read = seq_read,
    .write = event_trigger_write,
    .open = event_trigger_open,
    .release = event_trigger_release,
};

void clear_event_triggers(struct trace_array *tr)
{
    struct ftrace_event_file *file;
    list_for_each_entry(file, &tr->events, list)
        clear_file_triggers(file);
}

int register_event_command(struct event_command *cmd)
{
    mutex_guard g(&trigger_cmd_mutex);
    struct event_command *p;
    list_for_each_entry(p, &trigger_commands, list) {
        if (!strcmp(cmd->name, p->name))
            return -EBUSY;
    }
    list_add(&cmd->list, &trigger_commands);
    return 0;
}

int unregister_event_command(struct event_command *cmd)
{
    mutex_guard g(&trigger_cmd_mutex);
    struct event_command *p, *n;
    list_for_each_entry_safe(p, n, &trigger_commands, list) {
        if (!strcmp(cmd->name, p->name)) {
            list_del_init(&p->list);
            return 0;
        }
    }
    return -ENODEV;
}

int register_trigger_cmds(void)
{
    // The pairs go in together or not at all.
    auto pair = [](struct event_command *a, struct event_command *b) {
        if (WARN_ON(register_event_command(a)))
            return;
        if (WARN_ON(register_event_command(b)))
            unregister_event_command(a);
    };
    pair(&trigger_traceon_cmd, &trigger_traceoff_cmd);
    WARN_ON(register_event_command(&trigger_snapshot_cmd));
    WARN_ON(register_event_command(&trigger_stacktrace_cmd));
    pair(&trigger_enable_cmd, &trigger_disable_cmd);
    return 0;
}

} // extern "C"
