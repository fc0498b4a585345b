// The trace event framework: the list of events (built in, from modules,
// added at run time), one event file per event and trace array, enabling
// and soft mode, the set_event grammar and "trace_event=" at boot, fields
// and the format text.
#include <tovra/trace_events.h>
#include <tovra/trace.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/rwsem.h>
#include <tovra/module.h>
#include <tovra/notifier.h>
#include <tovra/init.h>
#include <tovra/ctype.h>
#include <tovra/uaccess.h>
#include <tovra/debugfs.h>
#include <tovra/seq_file.h>
#include <tovra/libfs.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/dcache.h>
#include <tovra/kstrtox.h>
#include <tovra/rcupdate.h>
#include <tovra/bitops.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include "trace_events_internal.h"
#include <tovra/trace_events_filter.h>
#include <tovra/trace_events_trigger.h>
#include <tovra/trace_seq.h>

extern "C" {
LIST_HEAD(ftrace_events);
LIST_HEAD(event_subsystems);
LIST_HEAD(ftrace_common_fields);
DEFINE_MUTEX(event_mutex);
extern struct ftrace_event_call *const __start_ftrace_events[];
extern struct ftrace_event_call *const __stop_ftrace_events[];
}

namespace trace_events {

struct kmem_cache *field_cachep;
struct kmem_cache *file_cachep;

bool is_placeholder_system(const char *system)
{
    return strcmp(system, "TRACE_SYSTEM") == 0;
}

// Events the framework may turn on and off.
bool event_can_enable(struct ftrace_event_call *call)
{
    return call->name && call->event_class && call->event_class->reg &&
           !(call->flags & TRACE_EVENT_FL_IGNORE_ENABLE);
}

// The private pointer of an open event file, or none once the event or
// the array is gone. Under event_mutex.
void *event_file_data(struct file *filp)
{
    return READ_ONCE(file_inode(filp)->i_private);
}

} // namespace trace_events

using namespace trace_events;

// --- Fields --------------------------------------------------------------------------

extern "C" struct list_head *trace_get_fields(struct ftrace_event_call *event_call)
{
    if (!event_call->event_class->get_fields)
        return &event_call->event_class->fields;
    return event_call->event_class->get_fields(event_call);
}

extern "C" int __trace_define_field(struct list_head *head, const char *type, const char *name,
                                    int offset, int size, int is_signed, int filter_type)
{
    auto *field = (struct ftrace_event_field *)kmem_cache_alloc(field_cachep, GFP_KERNEL);
    if (!field)
        return -ENOMEM;
    field->name = name;
    field->type = type;
    field->filter_type = filter_type == FILTER_OTHER ? filter_assign_type(type) : filter_type;
    field->offset = offset;
    field->size = size;
    field->is_signed = is_signed;
    list_add(&field->link, head);
    return 0;
}

extern "C" int trace_define_field(struct ftrace_event_call *call, const char *type,
                                  const char *name, int offset, int size, int is_signed,
                                  int filter_type)
{
    if (WARN_ON(!call->event_class))
        return 0;
    return __trace_define_field(trace_get_fields(call), type, name, offset, size, is_signed,
                                filter_type);
}

namespace trace_events {

int trace_define_common_fields(void)
{
    struct common_field {
        const char *type, *name;
        int offset, size;
    };
    static const common_field common[] = {
        { "unsigned short", "common_type", 0, 2 },
        { "unsigned char", "common_flags", 2, 1 },
        { "unsigned char", "common_preempt_count", 3, 1 },
        { "int", "common_pid", 4, 4 },
        { "unsigned short", "common_migrate_disable", 8, 2 },
        { "unsigned short", "common_padding", 10, 2 },
    };
    static_assert(__builtin_offsetof(struct trace_entry, pid) == 4);
    static_assert(__builtin_offsetof(struct trace_entry, migrate_disable) == 8);
    static_assert(__builtin_offsetof(struct trace_entry, padding) == 10);
    for (const common_field &f : common) {
        int is_signed = strcmp(f.type, "int") == 0;
        if (int ret = __trace_define_field(&ftrace_common_fields, f.type, f.name, f.offset,
                                           f.size, is_signed, FILTER_OTHER))
            return ret;
    }
    return 0;
}

struct ftrace_event_field *find_field(struct list_head *head, const char *name)
{
    struct ftrace_event_field *field;
    list_for_each_entry(field, head, link) {
        if (!strcmp(field->name, name))
            return field;
    }
    return nullptr;
}

void trace_destroy_fields(struct ftrace_event_call *call)
{
    struct ftrace_event_field *field, *next;
    struct list_head *head = trace_get_fields(call);
    list_for_each_entry_safe(field, next, head, link) {
        list_del(&field->link);
        kmem_cache_free(field_cachep, field);
    }
}

} // namespace trace_events

extern "C" struct ftrace_event_field *trace_find_event_field(struct ftrace_event_call *call,
                                                             const char *name)
{
    if (struct ftrace_event_field *field = find_field(&ftrace_common_fields, name))
        return field;
    return find_field(trace_get_fields(call), name);
}

namespace trace_events {

// The format text of an event into s; false when it did not fit.
bool print_event_format(struct trace_seq *s, struct ftrace_event_call *call)
{
    trace_seq_printf(s, "name: %s\n", call->name);
    trace_seq_printf(s, "ID: %d\n", call->event.type);
    trace_seq_puts(s, "format:\n");
    auto print_list = [s](struct list_head *head) {
        struct ftrace_event_field *field;
        // Newest first on the list: backwards is the order of declaration.
        list_for_each_entry_reverse(field, head, link) {
            const char *bracket = strchr(field->type, '[');
            if (bracket && strncmp(field->type, "__data_loc", 10) != 0)
                trace_seq_printf(s, "\tfield:%.*s %s%s;\toffset:%u;\tsize:%u;\tsigned:%d;\n",
                                 (int)(bracket - field->type), field->type, field->name,
                                 bracket, (unsigned)field->offset, (unsigned)field->size,
                                 !!field->is_signed);
            else
                trace_seq_printf(s, "\tfield:%s %s;\toffset:%u;\tsize:%u;\tsigned:%d;\n",
                                 field->type, field->name, (unsigned)field->offset,
                                 (unsigned)field->size, !!field->is_signed);
        }
    };
    print_list(&ftrace_common_fields);
    trace_seq_putc(s, '\n');
    print_list(trace_get_fields(call));
    trace_seq_printf(s, "\nprint fmt: %s\n", call->print_fmt);
    return !s->full;
}

} // namespace trace_events

// --- Registration and the probes' steps ----------------------------------------------

extern "C" int ftrace_event_reg(struct ftrace_event_call *call, enum trace_reg type, void *data)
{
    struct ftrace_event_file *file = (struct ftrace_event_file *)data;
    switch (type) {
    case TRACE_REG_REGISTER:
        return tracepoint_probe_register(call->name, call->event_class->probe, file);
    case TRACE_REG_UNREGISTER:
        tracepoint_probe_unregister(call->name, call->event_class->probe, file);
        return 0;
    case TRACE_REG_PERF_REGISTER:
        if (!call->event_class->perf_probe)
            return -EINVAL;
        return tracepoint_probe_register(call->name, call->event_class->perf_probe, call);
    case TRACE_REG_PERF_UNREGISTER:
        if (call->event_class->perf_probe)
            tracepoint_probe_unregister(call->name, call->event_class->perf_probe, call);
        return 0;
    case TRACE_REG_PERF_OPEN:
    case TRACE_REG_PERF_CLOSE:
    case TRACE_REG_PERF_ADD:
    case TRACE_REG_PERF_DEL:
        return 0;
    }
    return 0;
}

extern "C" int trace_event_raw_init(struct ftrace_event_call *call)
{
    if (!register_ftrace_event(&call->event))
        return -ENODEV;
    return 0;
}

bool ftrace_event_file_silent(struct ftrace_event_file *file, unsigned long *seen)
{
    unsigned long flags = READ_ONCE(file->flags);
    *seen = flags;
    if (!(flags & FTRACE_EVENT_FL_TRIGGER_COND)) {
        if (flags & FTRACE_EVENT_FL_TRIGGER_MODE)
            event_triggers_call(file, nullptr);
        if (flags & FTRACE_EVENT_FL_SOFT_DISABLED)
            return true;
    }
    return false;
}

void ftrace_event_file_commit(struct ftrace_event_file *file, unsigned long seen,
                              struct ring_buffer *buffer, struct ring_buffer_event *event,
                              void *entry, unsigned long irq_flags, int pc)
{
    enum event_trigger_type tt = ETT_NONE;
    if (seen & FTRACE_EVENT_FL_TRIGGER_COND)
        tt = event_triggers_call(file, entry);
    if (test_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags))
        ring_buffer_discard_commit(buffer, event);
    else if (!filter_check_discard(file, entry, buffer, event))
        trace_buffer_unlock_commit(buffer, event, irq_flags, pc);
    if (tt)
        event_triggers_post_call(file, tt);
}

namespace trace_events {

extern "C" {

int event_init(struct ftrace_event_call *call)
{
    if (WARN_ON(!call->name))
        return -EINVAL;
    int ret = 0;
    if (call->event_class->raw_init) {
        ret = call->event_class->raw_init(call);
        if (ret < 0 && ret != -ENOSYS)
            pr_warn("Could not initialize trace events/%s\n", call->name);
    }
    return ret;
}

} // extern "C"

} // namespace trace_events

// --- Enabling ----------------------------------------------------------------------------

namespace trace_events {

extern "C" {

// Under event_mutex.
int __ftrace_event_enable_disable(struct ftrace_event_file *file, int enable, int soft_disable)
{
    lockdep_assert_held(&event_mutex);
    struct ftrace_event_call *call = file->event_call;
    int ret = 0;
    if (!enable) {
        bool disable;
        if (soft_disable) {
            if (atomic_dec_return(&file->sm_ref) > 0)
                return 0;
            disable = file->flags & FTRACE_EVENT_FL_SOFT_DISABLED;
            clear_bit(FTRACE_EVENT_FL_SOFT_MODE_BIT, &file->flags);
        } else {
            // A file in soft mode stays registered for its soft users.
            disable = !(file->flags & FTRACE_EVENT_FL_SOFT_MODE);
        }
        if (disable && (file->flags & FTRACE_EVENT_FL_ENABLED)) {
            clear_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags);
            if (file->flags & FTRACE_EVENT_FL_RECORDED_CMD) {
                tracing_stop_cmdline_record();
                clear_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
            }
            call->event_class->reg(call, TRACE_REG_UNREGISTER, file);
        }
        if (file->flags & FTRACE_EVENT_FL_SOFT_MODE)
            set_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
        else
            clear_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
        return 0;
    }
    if (!soft_disable) {
        clear_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
    } else {
        if (atomic_inc_return(&file->sm_ref) > 1)
            return 0;
        set_bit(FTRACE_EVENT_FL_SOFT_MODE_BIT, &file->flags);
    }
    if (!(file->flags & FTRACE_EVENT_FL_ENABLED)) {
        if (soft_disable)
            set_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
        if (trace_flags & TRACE_ITER_RECORD_CMD) {
            tracing_start_cmdline_record();
            set_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
        }
        ret = call->event_class->reg(call, TRACE_REG_REGISTER, file);
        if (ret) {
            if (file->flags & FTRACE_EVENT_FL_RECORDED_CMD) {
                tracing_stop_cmdline_record();
                clear_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
            }
            // A soft user that failed is not counted: the next one must
            // attach the probe itself.
            if (soft_disable && atomic_dec_return(&file->sm_ref) == 0) {
                clear_bit(FTRACE_EVENT_FL_SOFT_MODE_BIT, &file->flags);
                clear_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
            }
            pr_info("event trace: Could not enable event %s\n", call->name);
            return ret;
        }
        set_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags);
        call->flags |= TRACE_EVENT_FL_WAS_ENABLED;
    }
    return ret;
}

} // extern "C"

int ftrace_event_enable_disable(struct ftrace_event_file *file, int enable)
{
    return __ftrace_event_enable_disable(file, enable, 0);
}

} // namespace trace_events

extern "C" int trace_event_enable_disable(struct ftrace_event_file *file, int enable,
                                          int soft_disable)
{
    mutex_guard g(&event_mutex);
    return __ftrace_event_enable_disable(file, enable, soft_disable);
}

namespace trace_events {

void ftrace_clear_events(struct trace_array *tr)
{
    mutex_guard g(&event_mutex);
    struct ftrace_event_file *file;
    list_for_each_entry(file, &tr->events, list)
        ftrace_event_enable_disable(file, 0);
}

} // namespace trace_events

extern "C" void trace_event_enable_cmd_record(bool enable)
{
    mutex_guard g(&event_mutex);
    struct trace_array *tr;
    list_for_each_entry(tr, &ftrace_trace_arrays, list) {
        struct ftrace_event_file *file;
        list_for_each_entry(file, &tr->events, list) {
            if (!(file->flags & FTRACE_EVENT_FL_ENABLED))
                continue;
            if (enable) {
                tracing_start_cmdline_record();
                set_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
            } else {
                tracing_stop_cmdline_record();
                clear_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
            }
        }
    }
}

// --- The set_event grammar ------------------------------------------------------------------

namespace trace_events {

// Under event_mutex: every considered event of tr matching the parts given.
int __ftrace_set_clr_event_nolock(struct trace_array *tr, const char *match, const char *sub,
                                  const char *event, int set)
{
    int ret = -EINVAL;
    struct ftrace_event_file *file;
    list_for_each_entry(file, &tr->events, list) {
        struct ftrace_event_call *call = file->event_call;
        if (!event_can_enable(call))
            continue;
        const char *system = call->event_class->system;
        if (match && strcmp(match, call->name) != 0 && strcmp(match, system) != 0)
            continue;
        if (sub && strcmp(sub, system) != 0)
            continue;
        if (event && strcmp(event, call->name) != 0)
            continue;
        ftrace_event_enable_disable(file, set);
        ret = 0;
    }
    return ret;
}

int __ftrace_set_clr_event(struct trace_array *tr, const char *match, const char *sub,
                           const char *event, int set)
{
    mutex_guard g(&event_mutex);
    return __ftrace_set_clr_event_nolock(tr, match, sub, event, set);
}

// One set_event word (without "!"), changed in place.
int ftrace_set_clr_event(struct trace_array *tr, char *buf, int set)
{
    const char *match = buf, *sub = nullptr, *event = nullptr;
    if (char *colon = strchr(buf, ':')) {
        *colon = '\0';
        match = nullptr;
        sub = buf;
        event = colon + 1;
        if (!*sub || !strcmp(sub, "*"))
            sub = nullptr;
        if (!*event || !strcmp(event, "*"))
            event = nullptr;
    }
    return __ftrace_set_clr_event(tr, match, sub, event, set);
}

} // namespace trace_events

extern "C" int trace_set_clr_event(const char *system, const char *event, int set)
{
    struct trace_array *tr = top_trace_array();
    if (!tr)
        return -ENODEV;
    return __ftrace_set_clr_event(tr, nullptr, system, event, set);
}
EXPORT_SYMBOL_GPL(trace_set_clr_event);

// --- The word parser ------------------------------------------------------------------------

extern "C" int trace_parser_get_init(struct trace_parser *parser, int size)
{
    memset(parser, 0, sizeof(*parser));
    parser->buffer = (char *)kmalloc(size, GFP_KERNEL);
    if (!parser->buffer)
        return 1;
    parser->size = size;
    return 0;
}

extern "C" void trace_parser_put(struct trace_parser *parser)
{
    kfree(parser->buffer);
    parser->buffer = nullptr;
}

extern "C" long trace_get_user(struct trace_parser *parser, user_ptr<const char> ubuf,
                               size_t cnt, loff_t *ppos)
{
    if (!cnt)
        return 0;
    if (!*ppos) {
        parser->idx = 0;
        parser->cont = false;
    }
    char ch;
    long read = 0;
    if (get_user(ch, ubuf++))
        return -EFAULT;
    read++;
    cnt--;
    if (!parser->cont) {
        while (cnt && isspace(ch)) {
            if (get_user(ch, ubuf++))
                return -EFAULT;
            read++;
            cnt--;
        }
        // Only white space: consumed whole.
        if (isspace(ch)) {
            *ppos += read;
            return read;
        }
        parser->idx = 0;
    }
    while (cnt && !isspace(ch)) {
        if (parser->idx >= parser->size - 1)
            return -EINVAL;
        parser->buffer[parser->idx++] = ch;
        if (get_user(ch, ubuf++))
            return -EFAULT;
        read++;
        cnt--;
    }
    if (isspace(ch)) {
        parser->buffer[parser->idx] = '\0';
        parser->cont = false;
    } else if (parser->idx < parser->size - 1) {
        // The write ended inside a word: the next write continues it.
        parser->cont = true;
        parser->buffer[parser->idx++] = ch;
        parser->buffer[parser->idx] = '\0';
    } else {
        return -EINVAL;
    }
    *ppos += read;
    return read;
}

// --- Files -----------------------------------------------------------------------------------

namespace trace_events {

// Text files built whole at each read: the text of an event is short.
template <class Fill>
ssize_t read_built_text(user_ptr<char> ubuf, size_t cnt, loff_t *ppos, Fill fill)
{
    auto *s = (struct trace_seq *)kmalloc(sizeof(struct trace_seq), GFP_KERNEL);
    if (!s)
        return -ENOMEM;
    trace_seq_init(s);
    ssize_t ret;
    {
        mutex_guard g(&event_mutex);
        ret = fill(s);
    }
    if (ret >= 0)
        ret = simple_read_from_buffer(user_ptr<void>(ubuf), cnt, ppos, s->buffer, s->len);
    kfree(s);
    return ret;
}

ssize_t event_enable_read(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    return read_built_text(ubuf, cnt, ppos, [filp](struct trace_seq *s) -> ssize_t {
        auto *file = (struct ftrace_event_file *)event_file_data(filp);
        if (!file)
            return -ENODEV;
        unsigned long flags = file->flags;
        bool on = (flags & FTRACE_EVENT_FL_ENABLED) && !(flags & FTRACE_EVENT_FL_SOFT_DISABLED);
        trace_seq_putc(s, on ? '1' : '0');
        if (flags & (FTRACE_EVENT_FL_SOFT_DISABLED | FTRACE_EVENT_FL_SOFT_MODE))
            trace_seq_putc(s, '*');
        trace_seq_putc(s, '\n');
        return 0;
    });
}

// An enable file takes 0 or 1; switching on needs the buffers at full size.
static int enable_value_from_user(user_ptr<const char> ubuf, size_t cnt, unsigned long *val)
{
    if (int ret = kstrtoul_from_user(ubuf, cnt, 10, val))
        return ret;
    if (*val != 0 && *val != 1)
        return -EINVAL;
    int ret = tracing_update_buffers();
    return ret < 0 ? ret : 0;
}

ssize_t event_enable_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                           loff_t *ppos)
{
    unsigned long val;
    if (int ret = enable_value_from_user(ubuf, cnt, &val))
        return ret;
    mutex_guard g(&event_mutex);
    auto *file = (struct ftrace_event_file *)event_file_data(filp);
    if (!file)
        return -ENODEV;
    if (int ret = ftrace_event_enable_disable(file, (int)val))
        return ret;
    *ppos += cnt;
    return (ssize_t)cnt;
}

const struct file_operations ftrace_enable_fops = {
    .llseek = default_llseek,
    .read = event_enable_read,
    .write = event_enable_write,
    .open = tracing_open_generic,
};

ssize_t event_id_read(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    return read_built_text(ubuf, cnt, ppos, [filp](struct trace_seq *s) -> ssize_t {
        auto *call = (struct ftrace_event_call *)event_file_data(filp);
        if (!call)
            return -ENODEV;
        trace_seq_printf(s, "%d\n", call->event.type);
        return 0;
    });
}

const struct file_operations ftrace_event_id_fops = {
    .llseek = default_llseek,
    .read = event_id_read,
    .open = tracing_open_generic,
};

ssize_t event_format_read(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    return read_built_text(ubuf, cnt, ppos, [filp](struct trace_seq *s) -> ssize_t {
        auto *call = (struct ftrace_event_call *)event_file_data(filp);
        if (!call)
            return -ENODEV;
        return print_event_format(s, call) ? 0 : -ENOMEM;
    });
}

const struct file_operations ftrace_event_format_fops = {
    .llseek = default_llseek,
    .read = event_format_read,
    .open = tracing_open_generic,
};

ssize_t event_filter_read(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    return read_built_text(ubuf, cnt, ppos, [filp](struct trace_seq *s) -> ssize_t {
        auto *file = (struct ftrace_event_file *)event_file_data(filp);
        if (!file)
            return -ENODEV;
        print_event_filter(file, s);
        return 0;
    });
}

// A filter text of one write into a NUL-terminated copy, or an error.
char *take_filter_text(user_ptr<const char> ubuf, size_t cnt)
{
    if (cnt >= PAGE_SIZE)
        return (char *)ERR_PTR(-EINVAL);
    char *buf = (char *)kmalloc(cnt + 1, GFP_KERNEL);
    if (!buf)
        return (char *)ERR_PTR(-ENOMEM);
    if (copy_from_user(buf, ubuf, cnt)) {
        kfree(buf);
        return (char *)ERR_PTR(-EFAULT);
    }
    buf[cnt] = '\0';
    return buf;
}

ssize_t event_filter_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                           loff_t *ppos)
{
    char *buf = take_filter_text(ubuf, cnt);
    if (IS_ERR(buf))
        return PTR_ERR(buf);
    int err;
    {
        mutex_guard g(&event_mutex);
        auto *file = (struct ftrace_event_file *)event_file_data(filp);
        err = file ? apply_event_filter(file, buf) : -ENODEV;
    }
    kfree(buf);
    if (err < 0)
        return err;
    *ppos += cnt;
    return (ssize_t)cnt;
}

const struct file_operations ftrace_event_filter_fops = {
    .llseek = default_llseek,
    .read = event_filter_read,
    .write = event_filter_write,
    .open = tracing_open_generic,
};

// 0 all off, 1 all on, X mixed, ? none: of tr's considered events of system
// (every system when null). Under event_mutex.
char events_state(struct trace_array *tr, const char *system)
{
    unsigned set = 0;
    struct ftrace_event_file *file;
    list_for_each_entry(file, &tr->events, list) {
        struct ftrace_event_call *call = file->event_call;
        if (!event_can_enable(call))
            continue;
        if (system && strcmp(call->event_class->system, system) != 0)
            continue;
        set |= (file->flags & FTRACE_EVENT_FL_ENABLED) ? 2 : 1;
        if (set == 3)
            break;
    }
    return "?01X"[set];
}

ssize_t system_enable_read(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    return read_built_text(ubuf, cnt, ppos, [filp](struct trace_seq *s) -> ssize_t {
        auto *dir = (struct ftrace_subsystem_dir *)filp->private_data;
        struct trace_array *tr = dir ? dir->tr : (struct trace_array *)file_inode(filp)->i_private;
        if (!tr)
            return -ENODEV;
        trace_seq_putc(s, events_state(tr, dir ? dir->subsystem->name : nullptr));
        trace_seq_putc(s, '\n');
        return 0;
    });
}

ssize_t system_enable_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                            loff_t *ppos)
{
    unsigned long val;
    if (int ret = enable_value_from_user(ubuf, cnt, &val))
        return ret;
    auto *dir = (struct ftrace_subsystem_dir *)filp->private_data;
    struct trace_array *tr = dir ? dir->tr : (struct trace_array *)file_inode(filp)->i_private;
    if (!tr)
        return -ENODEV;
    const char *system = dir ? dir->subsystem->name : nullptr;
    if (int ret = __ftrace_set_clr_event(tr, nullptr, system, nullptr, (int)val))
        return ret;
    *ppos += cnt;
    return (ssize_t)cnt;
}

// A system directory's files hold the directory, its system and its array.
int subsystem_open(struct inode *inode, struct file *filp)
{
    if (tracing_is_disabled())
        return -ENODEV;
    struct ftrace_subsystem_dir *dir;
    {
        mutex_guard g(&event_mutex);
        dir = (struct ftrace_subsystem_dir *)READ_ONCE(inode->i_private);
        if (!dir || !dir->nr_events)
            return -ENODEV;
        dir->ref_count++;
        dir->subsystem->ref_count++;
    }
    if (trace_array_get(dir->tr) < 0) {
        mutex_guard g(&event_mutex);
        put_system(dir);
        return -ENODEV;
    }
    filp->private_data = dir;
    return 0;
}

int subsystem_release(struct inode *inode, struct file *filp)
{
    auto *dir = (struct ftrace_subsystem_dir *)filp->private_data;
    trace_array_put(dir->tr);
    mutex_guard g(&event_mutex);
    put_system(dir);
    return 0;
}

const struct file_operations ftrace_system_enable_fops = {
    .llseek = default_llseek,
    .read = system_enable_read,
    .write = system_enable_write,
    .open = subsystem_open,
    .release = subsystem_release,
};

ssize_t system_filter_read(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    auto *dir = (struct ftrace_subsystem_dir *)filp->private_data;
    auto *s = (struct trace_seq *)kmalloc(sizeof(struct trace_seq), GFP_KERNEL);
    if (!s)
        return -ENOMEM;
    trace_seq_init(s);
    print_subsystem_event_filter(dir->subsystem, s);
    ssize_t ret = simple_read_from_buffer(user_ptr<void>(ubuf), cnt, ppos, s->buffer, s->len);
    kfree(s);
    return ret;
}

ssize_t system_filter_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                            loff_t *ppos)
{
    char *buf = take_filter_text(ubuf, cnt);
    if (IS_ERR(buf))
        return PTR_ERR(buf);
    auto *dir = (struct ftrace_subsystem_dir *)filp->private_data;
    int err = apply_subsystem_event_filter(dir, buf);
    kfree(buf);
    if (err < 0)
        return err;
    *ppos += cnt;
    return (ssize_t)cnt;
}

const struct file_operations ftrace_subsystem_filter_fops = {
    .llseek = default_llseek,
    .read = system_filter_read,
    .write = system_filter_write,
    .open = subsystem_open,
    .release = subsystem_release,
};

int tr_events_open(struct inode *inode, struct file *filp)
{
    filp->private_data = nullptr;
    auto *tr = (struct trace_array *)inode->i_private;
    if (tracing_is_disabled())
        return -ENODEV;
    return trace_array_get(tr) < 0 ? -ENODEV : 0;
}

int tr_events_release(struct inode *inode, struct file *filp)
{
    trace_array_put((struct trace_array *)inode->i_private);
    return 0;
}

const struct file_operations ftrace_tr_enable_fops = {
    .llseek = default_llseek,
    .read = system_enable_read,
    .write = system_enable_write,
    .open = tr_events_open,
    .release = tr_events_release,
};

ssize_t show_header(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    auto func = (int (*)(struct trace_seq *))file_inode(filp)->i_private;
    return read_built_text(ubuf, cnt, ppos, [func](struct trace_seq *s) -> ssize_t {
        func(s);
        return 0;
    });
}

const struct file_operations ftrace_show_header_fops = {
    .llseek = default_llseek,
    .read = show_header,
    .open = tracing_open_generic,
};

// --- set_event and available_events ---

struct set_event_state {
    struct trace_array *tr;
    struct mutex lock;          // the parser: writes and closes of a shared file
    struct trace_parser parser;
};

void *s_start(struct seq_file *m, loff_t *pos)
{
    mutex_lock(&event_mutex);
    auto *st = (struct set_event_state *)m->private_;
    struct trace_array *tr = st ? st->tr : top_trace_array();
    bool enabled_only = st != nullptr;
    loff_t n = 0;
    struct ftrace_event_file *file;
    list_for_each_entry(file, &tr->events, list) {
        struct ftrace_event_call *call = file->event_call;
        if (enabled_only ? !(file->flags & FTRACE_EVENT_FL_ENABLED) : !call->event_class->reg)
            continue;
        if (n++ == *pos)
            return file;
    }
    return nullptr;
}

void *s_next(struct seq_file *m, void *v, loff_t *pos)
{
    auto *st = (struct set_event_state *)m->private_;
    struct trace_array *tr = st ? st->tr : top_trace_array();
    bool enabled_only = st != nullptr;
    (*pos)++;
    auto *file = (struct ftrace_event_file *)v;
    list_for_each_entry_continue(file, &tr->events, list) {
        struct ftrace_event_call *call = file->event_call;
        if (enabled_only ? !(file->flags & FTRACE_EVENT_FL_ENABLED) : !call->event_class->reg)
            continue;
        return file;
    }
    return nullptr;
}

void s_stop(struct seq_file *m, void *v)
{
    mutex_unlock(&event_mutex);
}

int s_show(struct seq_file *m, void *v)
{
    struct ftrace_event_call *call = ((struct ftrace_event_file *)v)->event_call;
    if (!is_placeholder_system(call->event_class->system))
        seq_printf(m, "%s:", call->event_class->system);
    seq_printf(m, "%s\n", call->name);
    return 0;
}

const struct seq_operations show_event_seq_ops = {
    .start = s_start,
    .stop = s_stop,
    .next = s_next,
    .show = s_show,
};

int available_events_open(struct inode *inode, struct file *filp)
{
    return seq_open(filp, &show_event_seq_ops);
}

const struct file_operations ftrace_avail_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = available_events_open,
    .release = seq_release,
};

int set_event_open(struct inode *inode, struct file *filp)
{
    auto *tr = (struct trace_array *)inode->i_private;
    if (trace_array_get(tr) < 0)
        return -ENODEV;
    auto *st = (struct set_event_state *)kzalloc(sizeof(struct set_event_state), GFP_KERNEL);
    if (!st || trace_parser_get_init(&st->parser, EVENT_BUF_SIZE + 1)) {
        kfree(st);
        trace_array_put(tr);
        return -ENOMEM;
    }
    st->tr = tr;
    mutex_init(&st->lock);
    if ((filp->f_mode & FMODE_WRITE) && (filp->f_flags & O_TRUNC))
        ftrace_clear_events(tr);
    int ret = seq_open(filp, &show_event_seq_ops);
    if (ret) {
        trace_parser_put(&st->parser);
        kfree(st);
        trace_array_put(tr);
        return ret;
    }
    ((struct seq_file *)filp->private_data)->private_ = st;
    return 0;
}

// The word of a parser, applied: "!" turns it off. The parser is emptied.
int apply_set_event_word(struct set_event_state *st)
{
    struct trace_parser *parser = &st->parser;
    parser->buffer[parser->idx] = '\0';
    int set = 1;
    char *word = parser->buffer;
    if (*word == '!') {
        set = 0;
        word++;
    }
    parser->idx = 0;
    parser->cont = false;
    return ftrace_set_clr_event(st->tr, word, set);
}

// A last word without white space after it ("echo -n"), applied when the
// file is closed: 0 when there is none.
int apply_pending_set_event_word(struct set_event_state *st)
{
    mutex_guard g(&st->lock);
    if (!st->parser.idx || !st->parser.cont)
        return 0;
    return apply_set_event_word(st);
}

// Each close applies the pending word, so that close reports its error.
int set_event_flush(struct file *filp, fl_owner_t id)
{
    if (!(filp->f_mode & FMODE_WRITE))
        return 0;
    return apply_pending_set_event_word(
        (struct set_event_state *)((struct seq_file *)filp->private_data)->private_);
}

int set_event_release(struct inode *inode, struct file *filp)
{
    auto *st = (struct set_event_state *)((struct seq_file *)filp->private_data)->private_;
    struct trace_array *tr = st->tr;
    // A file dropped without a close (one in flight in a socket) has no one
    // to tell.
    (void)apply_pending_set_event_word(st);
    trace_parser_put(&st->parser);
    kfree(st);
    trace_array_put(tr);
    return seq_release(inode, filp);
}

// One word per call: the caller sees a short write and goes on.
ssize_t set_event_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt, loff_t *ppos)
{
    if (!cnt)
        return 0;
    auto *st = (struct set_event_state *)((struct seq_file *)filp->private_data)->private_;
    if (int ret = tracing_update_buffers(); ret < 0)
        return ret;
    mutex_guard g(&st->lock);
    long read = trace_get_user(&st->parser, ubuf, cnt, ppos);
    if (read < 0)
        return read;
    if (st->parser.idx && !st->parser.cont) {
        if (int ret = apply_set_event_word(st))
            return ret;
    }
    return read;
}

const struct file_operations ftrace_set_event_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = set_event_write,
    .open = set_event_open,
    .flush = set_event_flush,
    .release = set_event_release,
};

} // namespace trace_events
