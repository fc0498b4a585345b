// Free-form trace messages and the formats behind binary ones: the
// trace_printk entry points, the copies of modules' formats that outlive
// the modules, and the printk_formats listing of every known format.
#include <tovra/trace.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/notifier.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>

// Linker-made bounds of the built-in formats; absent sections are empty.
extern "C" {
// The bounds are weak, so an absent section leaves both addresses null and builtin_count makes
// that an empty range. The listing numbers its entries across three ranges in a row: these
// formats, then the tracepoint strings, then the kept module formats. With 3 formats and 2
// tracepoint strings, position 4 is the second tracepoint string and position 5 the first kept
// format.
extern const char *__start___trace_bprintk_fmt[] __attribute__((weak));
extern const char *__stop___trace_bprintk_fmt[] __attribute__((weak));
extern const char *__start___tracepoint_str[] __attribute__((weak));
extern const char *__stop___tracepoint_str[] __attribute__((weak));
}

namespace {

// One kept format. Nothing here unlinks or frees an entry, so a pointer to its text stays valid
// after the module that brought it is gone.
struct trace_bprintk_fmt {
    struct list_head list;
    // The listing uses the address of this field as its iterator, and find_next_mod_format gets
    // back from it to the entry.
    const char *fmt;
};

} // namespace

extern "C" {

// Entries are added at the tail under btrace_mutex, so a format keeps its listing position once it
// has one.
LIST_HEAD(trace_bprintk_fmt_list);
// Guards the list and spans one listing from start to stop.
DEFINE_MUTEX(btrace_mutex);

} // extern "C"

namespace {

// Counts pointers, not bytes. Null or reversed bounds give 0, so callers can add the result to a
// position unchecked.
long builtin_count(const char *const *start, const char *const *stop)
{
    return (start && stop && stop > start) ? stop - start : 0;
}

// Compares texts, not addresses, so equal formats of different modules share one copy. The caller
// must hold btrace_mutex.
struct trace_bprintk_fmt *lookup_format(const char *fmt)
{
    struct trace_bprintk_fmt *pos;
    list_for_each_entry (pos, &trace_bprintk_fmt_list, list) {
        if (!strcmp(pos->fmt, fmt))
            return pos;
    }
    return nullptr;
}

// Rewrites the module's own pointer table in place, so that each entry ends up pointing at a kept
// copy or is null.
void hold_module_trace_bprintk_format(const char **start, const char **end)
{
    mutex_guard g(&btrace_mutex);
    for (const char **iter = start; iter < end; iter++) {
        // A null entry stays null; strcmp and kstrdup need a real string.
        if (!*iter)
            continue;
        struct trace_bprintk_fmt *tb_fmt = lookup_format(*iter);
        if (tb_fmt) {
            *iter = tb_fmt->fmt;
            continue;
        }
        char *fmt = nullptr;
        tb_fmt = static_cast<struct trace_bprintk_fmt *>(kmalloc(sizeof(*tb_fmt), GFP_KERNEL));
        if (tb_fmt)
            fmt = kstrdup(*iter, GFP_KERNEL);
        if (tb_fmt && fmt) {
            tb_fmt->fmt = fmt;
            list_add_tail(&tb_fmt->list, &trace_bprintk_fmt_list);
        } else {
            // Either the entry or its text could not be allocated. The text is tried only after
            // the entry succeeded, so the entry is all there can be to free.
            kfree(tb_fmt);
            tb_fmt = nullptr;
        }
        // A NULL format records nothing: safer than pointing into the module.
        *iter = tb_fmt ? tb_fmt->fmt : nullptr;
    }
}

} // namespace

extern "C" int module_trace_bprintk_format_notify(struct notifier_block *self, unsigned long val,
                                                  void *data)
{
    auto *mod = static_cast<struct module *>(data);
    // Other module states are ignored, so a module going away leaves its kept formats in place.
    if (val == MODULE_STATE_COMING && mod->num_trace_bprintk_fmt) {
        trace_printk_init_buffers();
        const char **start = mod->trace_bprintk_fmt_start;
        hold_module_trace_bprintk_format(start, start + mod->num_trace_bprintk_fmt);
    }
    return 0;
}

extern "C" {

struct notifier_block module_trace_bprintk_format_nb = {
    .notifier_call = module_trace_bprintk_format_notify,
    .next = nullptr,
    .priority = 0,
};

} // extern "C"

namespace {

// The entry after v in the kept list; from start (no v), or at the list's
// first position, the entry at *pos counted from the list's start: a read
// that resumes at a later position must not begin the list again.
const char **find_next_mod_format(long start_index, void *v, const char **fmt, loff_t *pos)
{
    if (list_empty(&trace_bprintk_fmt_list))
        return nullptr;
    struct trace_bprintk_fmt *mod_fmt;
    // At the first kept position v still points into a built-in section, not into a list entry, so
    // container_of must not be applied to it. Counting from the head handles this case as well as
    // a fresh start.
    if (!v || start_index == *pos) {
        loff_t index = start_index;
        list_for_each_entry (mod_fmt, &trace_bprintk_fmt_list, list) {
            if (index == *pos)
                return &mod_fmt->fmt;
            index++;
        }
        return nullptr;
    }
    // Here v came from an earlier step of the same listing; the mutex held since t_start keeps
    // that entry and its neighbour stable.
    mod_fmt = container_of(fmt, struct trace_bprintk_fmt, fmt);
    if (mod_fmt->list.next == &trace_bprintk_fmt_list)
        return nullptr;
    mod_fmt = container_of(mod_fmt->list.next, struct trace_bprintk_fmt, list);
    return &mod_fmt->fmt;
}

// Picks the range by position alone; v matters only for stepping along the kept list.
const char **find_next(void *v, loff_t *pos)
{
    const char **fmt = static_cast<const char **>(v);
    long start_index = builtin_count(__start___trace_bprintk_fmt, __stop___trace_bprintk_fmt);
    if (*pos < start_index)
        return __start___trace_bprintk_fmt + *pos;
    long last_index = start_index;
    start_index += builtin_count(__start___tracepoint_str, __stop___tracepoint_str);
    if (*pos < start_index)
        return __start___tracepoint_str + (*pos - last_index);
    return find_next_mod_format(start_index, v, fmt, pos);
}

// The lock is taken even when nothing is left to show, because seq_file calls t_stop after a null
// start too.
void *t_start(struct seq_file *m, loff_t *pos)
{
    mutex_lock(&btrace_mutex);
    return find_next(nullptr, pos);
}

// The position moves on even at the end of the list, so a later t_start from it finds nothing and
// the listing ends.
void *t_next(struct seq_file *m, void *v, loff_t *pos)
{
    (*pos)++;
    return find_next(v, pos);
}

} // namespace

extern "C" {

// Prints the address and the quoted text on one line. Tab, newline and quote are escaped to keep
// it so; a backslash passes unchanged.
static int t_show(struct seq_file *m, void *v)
{
    const char **fmt = static_cast<const char **>(v);
    const char *str = *fmt;
    // A null entry yields no line but still takes up a position.
    if (!str)
        return 0;
    seq_printf(m, "0x%lx : \"", reinterpret_cast<unsigned long>(str));
    for (; *str; str++) {
        switch (*str) {
        case '\t':
            seq_puts(m, "\\t");
            break;
        case '\n':
            seq_puts(m, "\\n");
            break;
        case '"':
            seq_puts(m, "\\\"");
            break;
        default:
            seq_putc(m, *str);
        }
    }
    seq_puts(m, "\"\n");
    return 0;
}

} // extern "C"

namespace {

void t_stop(struct seq_file *m, void *p)
{
    mutex_unlock(&btrace_mutex);
}

const struct seq_operations show_format_seq_ops = {
    .start = t_start,
    .stop = t_stop,
    .next = t_next,
    .show = t_show,
};

int ftrace_formats_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &show_format_seq_ops);
}

const struct file_operations ftrace_formats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ftrace_formats_open,
    .release = seq_release,
};

} // namespace

extern "C" {

bool trace_printk_has_builtin_formats(void)
{
    return builtin_count(__start___trace_bprintk_fmt, __stop___trace_bprintk_fmt) != 0;
}

int __trace_bprintk(unsigned long ip, const char *fmt, ...)
{
    // The format can be null when hold_module_trace_bprintk_format had no memory for a copy; the
    // message is then dropped.
    if (unlikely(!fmt) || !(trace_flags & TRACE_ITER_PRINTK))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int ret = trace_vbprintk(ip, fmt, ap);
    va_end(ap);
    return ret;
}
EXPORT_SYMBOL_GPL(__trace_bprintk);

int __ftrace_vbprintk(unsigned long ip, const char *fmt, va_list ap)
{
    if (unlikely(!fmt) || !(trace_flags & TRACE_ITER_PRINTK))
        return 0;
    return trace_vbprintk(ip, fmt, ap);
}
EXPORT_SYMBOL_GPL(__ftrace_vbprintk);

int __trace_printk(unsigned long ip, const char *fmt, ...)
{
    if (!(trace_flags & TRACE_ITER_PRINTK))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int ret = trace_vprintk(ip, fmt, ap);
    va_end(ap);
    return ret;
}
EXPORT_SYMBOL_GPL(__trace_printk);

int __ftrace_vprintk(unsigned long ip, const char *fmt, va_list ap)
{
    if (!(trace_flags & TRACE_ITER_PRINTK))
        return 0;
    return trace_vprintk(ip, fmt, ap);
}
EXPORT_SYMBOL_GPL(__ftrace_vprintk);

// Modules that arrive before this registration would not have their formats copied, hence the
// early initcall.
static int __init init_trace_printk(void)
{
    return register_module_notifier(&module_trace_bprintk_format_nb);
}
early_initcall(init_trace_printk);

static int __init init_trace_printk_function_export(void)
{
    struct dentry *d_tracer = tracing_init_dentry();
    // Without the tracing directory only the listing is missing, so this does not count as a
    // failure.
    if (!d_tracer)
        return 0;
    trace_create_file("printk_formats", 0444, d_tracer, nullptr, &ftrace_formats_fops);
    return 0;
}
fs_initcall(init_trace_printk_function_export);

} // extern "C"
