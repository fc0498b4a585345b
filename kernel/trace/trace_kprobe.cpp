// Kernel probe events: definitions written into "kprobe_events" become
// trace events of system "kprobes" (or the definition's group) whose
// records carry the probed address and the typed arguments; hits and the
// core's misses are listed in "kprobe_profile".
#include <tovra/trace_probe.h>
#include <tovra/trace.h>
#include <tovra/ftrace.h>
#include <tovra/kprobes.h>
#include <tovra/kallsyms.h>
#include <tovra/module.h>
#include <tovra/notifier.h>
#include <tovra/seq_file.h>
#include <tovra/fs_file.h>
#include <tovra/debugfs.h>
#include <tovra/ring_buffer.h>
#include <tovra/perf_event.h>
#include <tovra/trace_events_trigger.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <uapi/tovra/fcntl.h>

struct kprobe_trace_entry_head {
    struct trace_entry ent;
    unsigned long ip;
};
struct kretprobe_trace_entry_head {
    struct trace_entry ent;
    unsigned long func;
    unsigned long ret_ip;
};
static_assert(__builtin_offsetof(struct kprobe_trace_entry_head, ip) == 16);
static_assert(sizeof(struct kprobe_trace_entry_head) == 20);
static_assert(__builtin_offsetof(struct kretprobe_trace_entry_head, ret_ip) == 20);
static_assert(sizeof(struct kretprobe_trace_entry_head) == 24);

struct trace_kprobe {
    struct list_head list;
    struct kretprobe rp;
    unsigned long nhit;
    const char *symbol;
    struct trace_probe tp;      // last: its arguments follow
};

extern "C" {

DEFINE_MUTEX(probe_lock);
LIST_HEAD(probe_list);

} // extern "C"

void (*trace_kprobe_arming_hook)(const char *event);

namespace {

size_t sizeof_trace_kprobe(int nargs)
{
    return sizeof(struct trace_kprobe) + sizeof(struct probe_arg) * (size_t)nargs;
}

bool trace_kprobe_is_return(const struct trace_kprobe *tk) { return tk->rp.handler != nullptr; }

const char *trace_kprobe_symbol(const struct trace_kprobe *tk)
{
    return tk->symbol ? tk->symbol : "unknown";
}

unsigned long trace_kprobe_offset(const struct trace_kprobe *tk) { return tk->rp.kp.offset; }

bool trace_kprobe_has_gone(const struct trace_kprobe *tk) { return kprobe_gone((struct kprobe *)&tk->rp.kp); }

bool trace_kprobe_within_module(const struct trace_kprobe *tk, const struct module *mod)
{
    size_t len = strlen(mod->name);
    const char *name = trace_kprobe_symbol(tk);
    return strncmp(mod->name, name, len) == 0 && name[len] == ':';
}

bool trace_kprobe_is_on_module(const struct trace_kprobe *tk)
{
    return tk->symbol && strchr(tk->symbol, ':');
}

} // namespace

extern "C" int kprobe_dispatcher(struct kprobe *kp, struct pt_regs *regs);
extern "C" int kretprobe_dispatcher(struct kretprobe_instance *ri, struct pt_regs *regs);
extern "C" int kprobe_register(struct ftrace_event_call *event, enum trace_reg type, void *data);

namespace {

void free_trace_kprobe(struct trace_kprobe *tk)
{
    for (unsigned i = 0; i < tk->tp.nr_args; i++)
        traceprobe_free_probe_arg(&tk->tp.args[i]);
    kfree(tk->tp.call.event_class->system);
    kfree(tk->tp.call.name);
    kfree(tk->symbol);
    kfree(tk);
}

struct trace_kprobe *alloc_trace_kprobe(const char *group, const char *event, void *addr,
                                        const char *symbol, unsigned long offs, int nargs,
                                        bool is_return)
{
    auto *tk = (struct trace_kprobe *)kzalloc(sizeof_trace_kprobe(nargs), GFP_KERNEL);
    if (!tk)
        return (struct trace_kprobe *)ERR_PTR(-ENOMEM);
    int ret = -ENOMEM;
    tk->tp.call.event_class = &tk->tp.event_class;
    INIT_LIST_HEAD(&tk->tp.event_class.fields);
    INIT_LIST_HEAD(&tk->tp.files);
    if (symbol) {
        tk->symbol = kstrdup(symbol, GFP_KERNEL);
        if (!tk->symbol)
            goto error;
        tk->rp.kp.symbol_name = tk->symbol;
        tk->rp.kp.offset = (unsigned int)offs;
    } else {
        tk->rp.kp.addr = (kprobe_opcode_t *)addr;
    }
    if (is_return)
        tk->rp.handler = kretprobe_dispatcher;
    else
        tk->rp.kp.pre_handler = kprobe_dispatcher;
    if (!event || !is_good_name(event) || !group || !is_good_name(group)) {
        ret = -EINVAL;
        goto error;
    }
    tk->tp.call.name = kstrdup(event, GFP_KERNEL);
    if (!tk->tp.call.name)
        goto error;
    tk->tp.event_class.system = kstrdup(group, GFP_KERNEL);
    if (!tk->tp.event_class.system)
        goto error;
    return tk;
error:
    free_trace_kprobe(tk);
    return (struct trace_kprobe *)ERR_PTR(ret);
}

} // namespace

extern "C" {

static struct trace_kprobe *find_trace_kprobe(const char *event, const char *group)
{
    struct trace_kprobe *tk;
    list_for_each_entry(tk, &probe_list, list)
        if (strcmp(tk->tp.call.name, event) == 0 &&
            strcmp(tk->tp.call.event_class->system, group) == 0)
            return tk;
    return nullptr;
}

} // extern "C"

namespace {

int enable_trace_kprobe(struct trace_kprobe *tk, struct ftrace_event_file *file)
{
    if (file) {
        auto *link = (struct event_file_link *)kmalloc(sizeof(struct event_file_link), GFP_KERNEL);
        if (!link)
            return -ENOMEM;
        link->file = file;
        list_add_tail_rcu(&link->list, &tk->tp.files);
        tk->tp.flags |= TP_FLAG_TRACE;
    } else {
        tk->tp.flags |= TP_FLAG_PROFILE;
    }
    int ret = 0;
    if (trace_probe_is_registered(&tk->tp) && !trace_kprobe_has_gone(tk))
        ret = enable_kprobe(&tk->rp.kp);
    return ret;
}

int disable_trace_kprobe(struct trace_kprobe *tk, struct ftrace_event_file *file)
{
    struct event_file_link *link = nullptr;
    bool wait = false;
    if (file) {
        struct event_file_link *l;
        list_for_each_entry(l, &tk->tp.files, list)
            if (l->file == file) {
                link = l;
                break;
            }
        if (!link)
            return -EINVAL;
        list_del_rcu(&link->list);
        wait = true;
        if (!list_empty(&tk->tp.files))
            goto out;
        tk->tp.flags &= ~TP_FLAG_TRACE;
    } else {
        tk->tp.flags &= ~TP_FLAG_PROFILE;
    }
    if (!trace_probe_is_enabled(&tk->tp) && trace_probe_is_registered(&tk->tp)) {
        disable_kprobe(&tk->rp.kp);
        wait = true;
    }
out:
    // No handler may still walk the link when it is freed.
    if (wait)
        synchronize_sched();
    kfree(link);
    return 0;
}

} // namespace

extern "C" {

// Under event_mutex besides probe_lock: enabling and disabling change the
// flags under it, and an enable between the test and the registered flag
// would find the probe unregistered and leave it disarmed.
static int __register_trace_kprobe(struct trace_kprobe *tk)
{
    if (trace_probe_is_registered(&tk->tp))
        return -EINVAL;
    for (unsigned i = 0; i < tk->tp.nr_args; i++)
        traceprobe_update_arg(&tk->tp.args[i]);
    if (trace_probe_is_enabled(&tk->tp))
        tk->rp.kp.flags &= ~KPROBE_FLAG_DISABLED;
    else
        tk->rp.kp.flags |= KPROBE_FLAG_DISABLED;
    if (unlikely(trace_kprobe_arming_hook))
        trace_kprobe_arming_hook(tk->tp.call.name);
    int ret;
    // An offset past the symbol's code would land in the next function.
    unsigned long size = 0, off = 0;
    unsigned long base = tk->symbol ? kallsyms_lookup_name(tk->symbol) : 0;
    if (base && kallsyms_lookup_size_offset(base, &size, &off) &&
        trace_kprobe_offset(tk) >= size - off) {
        ret = -EINVAL;
    } else if (trace_kprobe_is_return(tk)) {
        ret = register_kretprobe(&tk->rp);
    } else {
        ret = register_kprobe(&tk->rp.kp);
    }
    if (ret == 0) {
        tk->tp.flags |= TP_FLAG_REGISTERED;
        return 0;
    }
    pr_warn("Could not insert probe at %s+%lu: %d\n", trace_kprobe_symbol(tk),
            trace_kprobe_offset(tk), ret);
    if (ret == -ENOENT && trace_kprobe_is_on_module(tk)) {
        pr_warn("This probe might be able to register after"
                "target module is loaded. Continue.\n");
        ret = 0;
    } else if (ret == -EILSEQ) {
        pr_warn("Probing address(0x%p) is not an instruction boundary.\n", tk->rp.kp.addr);
        ret = -EINVAL;
    }
    // A symbol probe resolves its address again next time.
    if (tk->symbol)
        tk->rp.kp.addr = nullptr;
    return ret;
}

} // extern "C"

namespace {

void __unregister_trace_kprobe(struct trace_kprobe *tk)
{
    if (!trace_probe_is_registered(&tk->tp))
        return;
    if (trace_kprobe_is_return(tk))
        unregister_kretprobe(&tk->rp);
    else
        unregister_kprobe(&tk->rp.kp);
    tk->tp.flags &= ~TP_FLAG_REGISTERED;
    if (tk->rp.kp.symbol_name)
        tk->rp.kp.addr = nullptr;
}

int unregister_kprobe_event(struct trace_kprobe *tk)
{
    int ret = trace_remove_event_call(&tk->tp.call);
    if (!ret) {
        kfree(tk->tp.call.print_fmt);
        tk->tp.call.print_fmt = nullptr;
    }
    return ret;
}

} // namespace

extern "C" {

static int unregister_trace_kprobe(struct trace_kprobe *tk)
{
    if (trace_probe_is_enabled(&tk->tp))
        return -EBUSY;
    if (unregister_kprobe_event(tk))
        return -EBUSY;
    __unregister_trace_kprobe(tk);
    list_del(&tk->list);
    return 0;
}

} // extern "C"

namespace {

// ---- The event ------------------------------------------------------------------

struct trace_kprobe *tk_of(struct trace_event *event)
{
    return container_of(event, struct trace_kprobe, tp.call.event);
}

} // namespace

extern "C" {

static enum print_line_t print_kprobe_event(struct trace_iterator *iter, int, struct trace_event *event)
{
    auto *field = (struct kprobe_trace_entry_head *)iter->ent;
    struct trace_probe *tp = &tk_of(event)->tp;
    struct trace_seq *s = &iter->seq;
    if (!trace_seq_printf(s, "%s: (", tp->call.name) ||
        !seq_print_ip_sym(s, field->ip, TRACE_ITER_SYM_OFFSET) || !trace_seq_putc(s, ')'))
        return TRACE_TYPE_PARTIAL_LINE;
    return traceprobe_print_args(s, tp, (u8 *)&field[1], field);
}

static enum print_line_t print_kretprobe_event(struct trace_iterator *iter, int,
                                               struct trace_event *event)
{
    auto *field = (struct kretprobe_trace_entry_head *)iter->ent;
    struct trace_probe *tp = &tk_of(event)->tp;
    struct trace_seq *s = &iter->seq;
    if (!trace_seq_printf(s, "%s: (", tp->call.name) ||
        !seq_print_ip_sym(s, field->ret_ip, TRACE_ITER_SYM_OFFSET) ||
        !trace_seq_puts(s, " <- ") || !seq_print_ip_sym(s, field->func, 0) ||
        !trace_seq_putc(s, ')'))
        return TRACE_TYPE_PARTIAL_LINE;
    return traceprobe_print_args(s, tp, (u8 *)&field[1], field);
}

struct trace_event_functions kprobe_funcs = { .trace = print_kprobe_event };
struct trace_event_functions kretprobe_funcs = { .trace = print_kretprobe_event };

static int kprobe_event_define_fields(struct ftrace_event_call *call)
{
    auto *tk = (struct trace_kprobe *)call->data;
    int ret = trace_define_field(call, "unsigned long", "__probe_ip",
                                 __builtin_offsetof(struct kprobe_trace_entry_head, ip),
                                 sizeof(unsigned long), 0, FILTER_OTHER);
    if (ret)
        return ret;
    return traceprobe_define_arg_fields(call, &tk->tp, sizeof(struct kprobe_trace_entry_head));
}

static int kretprobe_event_define_fields(struct ftrace_event_call *call)
{
    auto *tk = (struct trace_kprobe *)call->data;
    int ret = trace_define_field(call, "unsigned long", "__probe_func",
                                 __builtin_offsetof(struct kretprobe_trace_entry_head, func),
                                 sizeof(unsigned long), 0, FILTER_OTHER);
    if (!ret)
        ret = trace_define_field(call, "unsigned long", "__probe_ret_ip",
                                 __builtin_offsetof(struct kretprobe_trace_entry_head, ret_ip),
                                 sizeof(unsigned long), 0, FILTER_OTHER);
    if (ret)
        return ret;
    return traceprobe_define_arg_fields(call, &tk->tp, sizeof(struct kretprobe_trace_entry_head));
}

} // extern "C"

namespace {

int register_kprobe_event(struct trace_kprobe *tk)
{
    struct ftrace_event_call *call = &tk->tp.call;
    bool is_return = trace_kprobe_is_return(tk);
    INIT_LIST_HEAD(&call->event_class->fields);
    call->event.funcs = is_return ? &kretprobe_funcs : &kprobe_funcs;
    call->event_class->define_fields = is_return ? kretprobe_event_define_fields
                                                 : kprobe_event_define_fields;
    if (set_print_fmt(&tk->tp, is_return) < 0)
        return -ENOMEM;
    if (!register_ftrace_event(&call->event)) {
        kfree(call->print_fmt);
        call->print_fmt = nullptr;
        return -ENODEV;
    }
    call->flags = 0;
    call->event_class->reg = kprobe_register;
    call->data = tk;
    int ret = trace_add_event_call(call);
    if (ret) {
        pr_info("Failed to register kprobe event: %s\n", call->name);
        kfree(call->print_fmt);
        call->print_fmt = nullptr;
        unregister_ftrace_event(&call->event);
    }
    return ret;
}

int register_trace_kprobe(struct trace_kprobe *tk)
{
    mutex_guard g(&probe_lock);
    struct trace_kprobe *old = find_trace_kprobe(tk->tp.call.name, tk->tp.call.event_class->system);
    if (old) {
        int ret = unregister_trace_kprobe(old);
        if (ret < 0)
            return ret;
        free_trace_kprobe(old);
    }
    int ret = register_kprobe_event(tk);
    if (ret) {
        pr_warn("Failed to register probe event(%d)\n", ret);
        return ret;
    }
    {
        mutex_guard e(&event_mutex);
        ret = __register_trace_kprobe(tk);
    }
    if (ret < 0) {
        unregister_kprobe_event(tk);
        return ret;
    }
    list_add_tail(&tk->list, &probe_list);
    return 0;
}

} // namespace

// ---- Definitions ------------------------------------------------------------------

extern "C" int create_trace_kprobe(int argc, char **argv)
{
    bool is_return = false, is_delete = false;
    char *symbol = nullptr, *event = nullptr, *group = nullptr;
    unsigned long addr = 0, offset = 0;
    char buf[MAX_EVENT_NAME_LEN];

    if (int ret = traceprobe_parse_head(argv[0], &is_return, &is_delete, &group, &event))
        return ret;
    if (!group)
        group = (char *)KPROBE_EVENT_SYSTEM;

    if (is_delete) {
        if (!event) {
            pr_info("Delete command needs an event name.\n");
            return -EINVAL;
        }
        mutex_guard g(&probe_lock);
        struct trace_kprobe *tk = find_trace_kprobe(event, group);
        if (!tk) {
            pr_info("Event %s/%s doesn't exist.\n", group, event);
            return -ENOENT;
        }
        int ret = unregister_trace_kprobe(tk);
        if (ret == 0)
            free_trace_kprobe(tk);
        return ret;
    }

    if (argc < 2) {
        pr_info("Probe point is not specified.\n");
        return -EINVAL;
    }
    if (isdigit(argv[1][0])) {
        if (is_return) {
            pr_info("Return probe point must be a symbol.\n");
            return -EINVAL;
        }
        int ret = kstrtoul(argv[1], 0, &addr);
        if (ret) {
            pr_info("Failed to parse address.\n");
            return ret;
        }
    } else {
        symbol = argv[1];
        int ret = traceprobe_split_symbol_offset(symbol, &offset);
        if (ret) {
            pr_info("Failed to parse symbol.\n");
            return ret;
        }
        if (offset && is_return) {
            pr_info("Return probe must be used without offset.\n");
            return -EINVAL;
        }
    }
    argc -= 2;
    argv += 2;

    if (!event) {
        if (symbol)
            snprintf(buf, MAX_EVENT_NAME_LEN, "%c_%s_%ld", is_return ? 'r' : 'p', symbol,
                     (long)offset);
        else
            snprintf(buf, MAX_EVENT_NAME_LEN, "%c_0x%08lx", is_return ? 'r' : 'p', addr);
        event = buf;
    }
    if (argc > MAX_TRACE_ARGS)
        argc = MAX_TRACE_ARGS;
    struct trace_kprobe *tk = alloc_trace_kprobe(group, event, (void *)addr, symbol, offset,
                                                 argc, is_return);
    if (IS_ERR(tk)) {
        pr_info("Failed to allocate trace_probe.(%d)\n", (int)PTR_ERR(tk));
        return (int)PTR_ERR(tk);
    }

    int ret = traceprobe_parse_args(&tk->tp, argc, argv, is_return, true);
    if (ret)
        goto error;
    ret = register_trace_kprobe(tk);
    if (ret)
        goto error;
    return 0;
error:
    free_trace_kprobe(tk);
    return ret;
}

// ---- Hits --------------------------------------------------------------------------

namespace {

template <typename Head, typename Fill>
void kprobe_trace_func(struct trace_kprobe *tk, struct pt_regs *regs,
                       struct ftrace_event_file *file, Fill fill)
{
    struct ftrace_event_call *call = &tk->tp.call;
    WARN_ON_ONCE(call != file->event_call);
    unsigned long seen;
    if (ftrace_event_file_silent(file, &seen))
        return;
    unsigned long irq_flags = arch_local_save_flags();
    int pc = (int)(preempt_count() & ~PREEMPT_NEED_RESCHED);
    int dsize = __get_data_size(&tk->tp, regs);
    int size = (int)sizeof(Head) + (int)tk->tp.size + dsize;
    struct ring_buffer *buffer;
    struct ring_buffer_event *event =
        trace_event_buffer_lock_reserve(&buffer, file, call->event.type, size, irq_flags, pc);
    if (!event)
        return;
    auto *entry = (Head *)ring_buffer_event_data(event);
    fill(entry);
    store_trace_args(sizeof(Head), &tk->tp, regs, (u8 *)&entry[1], dsize);
    // As ftrace_event_file_commit, but the stack recorder starts from the
    // probed code's registers, not from inside the breakpoint handler.
    enum event_trigger_type tt = ETT_NONE;
    if (seen & FTRACE_EVENT_FL_TRIGGER_COND)
        tt = event_triggers_call(file, entry);
    if (test_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags))
        ring_buffer_discard_commit(buffer, event);
    else if (!filter_check_discard(file, entry, buffer, event))
        trace_buffer_unlock_commit_regs(buffer, event, irq_flags, pc, regs);
    if (tt)
        event_triggers_post_call(file, tt);
}

template <typename Head, typename Fill>
void kprobe_perf_func(struct trace_kprobe *tk, struct pt_regs *regs, Fill fill)
{
    struct ftrace_event_call *call = &tk->tp.call;
    struct hlist_head *head = this_cpu_ptr(call->perf_events);
    if (hlist_empty(head))
        return;
    int dsize = __get_data_size(&tk->tp, regs);
    int __size = (int)sizeof(Head) + (int)tk->tp.size + dsize;
    int size = ((__size + (int)sizeof(u32) + 7) & ~7) - (int)sizeof(u32);
    int rctx;
    auto *entry = (Head *)perf_trace_buf_prepare(size, (unsigned short)call->event.type, regs,
                                                 &rctx);
    if (!entry)
        return;
    fill(entry);
    memset(&entry[1], 0, (size_t)dsize);
    store_trace_args(sizeof(Head), &tk->tp, regs, (u8 *)&entry[1], dsize);
    perf_trace_buf_submit(entry, (u32)size, rctx, 0, 1, regs, head, nullptr);
}

} // namespace

extern "C" int kprobe_dispatcher(struct kprobe *kp, struct pt_regs *regs)
{
    struct trace_kprobe *tk = container_of(kp, struct trace_kprobe, rp.kp);
    __atomic_fetch_add(&tk->nhit, 1, __ATOMIC_RELAXED);  // exact with hits on every CPU
    auto fill = [tk](struct kprobe_trace_entry_head *e) { e->ip = (unsigned long)tk->rp.kp.addr; };
    if (tk->tp.flags & TP_FLAG_TRACE) {
        struct event_file_link *link;
        list_for_each_entry_rcu(link, &tk->tp.files, list)
            kprobe_trace_func<struct kprobe_trace_entry_head>(tk, regs, link->file, fill);
    }
    if (tk->tp.flags & TP_FLAG_PROFILE)
        kprobe_perf_func<struct kprobe_trace_entry_head>(tk, regs, fill);
    return 0;
}

extern "C" int kretprobe_dispatcher(struct kretprobe_instance *ri, struct pt_regs *regs)
{
    struct trace_kprobe *tk = container_of(ri->rp, struct trace_kprobe, rp);
    __atomic_fetch_add(&tk->nhit, 1, __ATOMIC_RELAXED);  // exact with hits on every CPU
    auto fill = [tk, ri](struct kretprobe_trace_entry_head *e) {
        e->func = (unsigned long)tk->rp.kp.addr;
        e->ret_ip = (unsigned long)ri->ret_addr;
    };
    if (tk->tp.flags & TP_FLAG_TRACE) {
        struct event_file_link *link;
        list_for_each_entry_rcu(link, &tk->tp.files, list)
            kprobe_trace_func<struct kretprobe_trace_entry_head>(tk, regs, link->file, fill);
    }
    if (tk->tp.flags & TP_FLAG_PROFILE)
        kprobe_perf_func<struct kretprobe_trace_entry_head>(tk, regs, fill);
    return 0;
}

extern "C" int kprobe_register(struct ftrace_event_call *event, enum trace_reg type, void *data)
{
    auto *tk = (struct trace_kprobe *)event->data;
    auto *file = (struct ftrace_event_file *)data;
    switch (type) {
    case TRACE_REG_REGISTER:
        return enable_trace_kprobe(tk, file);
    case TRACE_REG_UNREGISTER:
        return disable_trace_kprobe(tk, file);
    case TRACE_REG_PERF_REGISTER:
        return enable_trace_kprobe(tk, nullptr);
    case TRACE_REG_PERF_UNREGISTER:
        return disable_trace_kprobe(tk, nullptr);
    default:
        return 0;
    }
}

// ---- Module arrival -----------------------------------------------------------------

extern "C" int trace_kprobe_module_callback(struct notifier_block *, unsigned long val, void *data)
{
    auto *mod = (struct module *)data;
    if (val != MODULE_STATE_COMING)
        return NOTIFY_DONE;
    mutex_guard g(&probe_lock);
    mutex_guard e(&event_mutex);
    struct trace_kprobe *tk;
    list_for_each_entry(tk, &probe_list, list) {
        if (!trace_kprobe_within_module(tk, mod))
            continue;
        __unregister_trace_kprobe(tk);
        int ret = __register_trace_kprobe(tk);
        if (ret)
            pr_warn("Failed to re-register probe %s on%s: %d\n", tk->tp.call.name, mod->name,
                    ret);
    }
    return NOTIFY_DONE;
}

extern "C" {

struct notifier_block trace_kprobe_module_nb = {
    .notifier_call = trace_kprobe_module_callback,
    .next = nullptr,
    .priority = 1,
};

} // extern "C"

// ---- The control files ----------------------------------------------------------------

namespace {

int release_all_trace_kprobes()
{
    mutex_guard g(&probe_lock);
    struct trace_kprobe *tk;
    list_for_each_entry(tk, &probe_list, list)
        if (trace_probe_is_enabled(&tk->tp))
            return -EBUSY;
    while (!list_empty(&probe_list)) {
        tk = list_entry(probe_list.next, struct trace_kprobe, list);
        int ret = unregister_trace_kprobe(tk);
        if (ret)
            return ret;
        free_trace_kprobe(tk);
    }
    return 0;
}

} // namespace

extern "C" {

static void *probes_seq_start(struct seq_file *, loff_t *pos)
{
    mutex_lock(&probe_lock);
    return seq_list_start(&probe_list, *pos);
}

static void *probes_seq_next(struct seq_file *, void *v, loff_t *pos)
{
    return seq_list_next(v, &probe_list, pos);
}

static void probes_seq_stop(struct seq_file *, void *) { mutex_unlock(&probe_lock); }

static int probes_seq_show(struct seq_file *m, void *v)
{
    struct trace_kprobe *tk = list_entry((struct list_head *)v, struct trace_kprobe, list);
    seq_printf(m, "%c", trace_kprobe_is_return(tk) ? 'r' : 'p');
    seq_printf(m, ":%s/%s", tk->tp.call.event_class->system, tk->tp.call.name);
    if (!tk->symbol)
        seq_printf(m, " 0x%08lx", (unsigned long)tk->rp.kp.addr);
    else if (tk->rp.kp.offset)
        seq_printf(m, " %s+%u", trace_kprobe_symbol(tk), tk->rp.kp.offset);
    else
        seq_printf(m, " %s", trace_kprobe_symbol(tk));
    for (unsigned i = 0; i < tk->tp.nr_args; i++)
        seq_printf(m, " %s=%s", tk->tp.args[i].name, tk->tp.args[i].comm);
    seq_putc(m, '\n');
    return 0;
}

} // extern "C"

namespace {

const struct seq_operations probes_seq_op = {
    .start = probes_seq_start,
    .stop = probes_seq_stop,
    .next = probes_seq_next,
    .show = probes_seq_show,
};

} // namespace

extern "C" {

static int probes_open(struct inode *, struct file *file)
{
    if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
        int ret = release_all_trace_kprobes();
        if (ret < 0)
            return ret;
    }
    return seq_open(file, &probes_seq_op);
}

static ssize_t probes_write(struct file *file, user_ptr<const char> buffer, size_t count, loff_t *ppos)
{
    return traceprobe_probes_write(file, buffer, count, ppos, create_trace_kprobe);
}

extern const struct file_operations kprobe_events_ops = {
    .owner = nullptr,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = probes_write,
    .open = probes_open,
    .release = seq_release,
};

static int probes_profile_seq_show(struct seq_file *m, void *v)
{
    struct trace_kprobe *tk = list_entry((struct list_head *)v, struct trace_kprobe, list);
    seq_printf(m, "  %-44s %15lu %15lu\n", tk->tp.call.name, tk->nhit, tk->rp.kp.nmissed);
    return 0;
}

} // extern "C"

namespace {

const struct seq_operations profile_seq_op = {
    .start = probes_seq_start,
    .stop = probes_seq_stop,
    .next = probes_seq_next,
    .show = probes_profile_seq_show,
};

} // namespace

extern "C" {

static int profile_open(struct inode *, struct file *file) { return seq_open(file, &profile_seq_op); }

extern const struct file_operations kprobe_profile_ops = {
    .owner = nullptr,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = profile_open,
    .release = seq_release,
};

} // extern "C"

extern "C" {

static int __init init_kprobe_trace(void)
{
    if (register_module_notifier(&trace_kprobe_module_nb))
        return -EINVAL;
    struct dentry *d_tracer = tracing_init_dentry();
    if (!d_tracer)
        return 0;
    if (!debugfs_create_file("kprobe_events", 0644, d_tracer, nullptr, &kprobe_events_ops))
        pr_warn("Could not create debugfs 'kprobe_events' entry\n");
    if (!debugfs_create_file("kprobe_profile", 0444, d_tracer, nullptr, &kprobe_profile_ops))
        pr_warn("Could not create debugfs 'kprobe_profile' entry\n");
    return 0;
}

} // extern "C"

fs_initcall(init_kprobe_trace);
