// User probe events: definitions written into "uprobe_events" put probes
// at offsets of executable files and record trace events of system
// "uprobes" (or the definition's group) with arguments read from the
// probed task's registers and user memory; "uprobe_profile" lists hits.
#include <tovra/trace_probe.h>
#include <tovra/trace.h>
#include <tovra/ftrace.h>
#include <tovra/uprobes.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/namei.h>
#include <tovra/path.h>
#include <tovra/ring_buffer.h>
#include <tovra/percpu.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/perf_event.h>
#include <x86/ptrace.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>

struct uprobe_trace_entry_head {
    struct trace_entry ent;
    unsigned long vaddr[];
};
static_assert(sizeof(struct uprobe_trace_entry_head) == 16);

struct trace_uprobe_filter {
    rwlock_t rwlock;
    int nr_systemwide;
    struct list_head perf_events;
};

struct trace_uprobe {
    struct list_head list;
    struct trace_uprobe_filter filter;
    struct uprobe_consumer consumer;
    struct inode *inode;
    char *filename;
    unsigned long offset;
    unsigned long nhit;
    struct trace_probe tp;      // last: its arguments follow
};

struct uprobe_cpu_buffer {
    struct mutex mutex;
    void *buf;
};

extern "C" {

DEFINE_MUTEX(uprobe_lock);
LIST_HEAD(uprobe_list);
struct uprobe_cpu_buffer *uprobe_cpu_buffer;
int uprobe_buffer_refcnt;    // under event_mutex

} // extern "C"

extern "C" int uprobe_dispatcher(struct uprobe_consumer *con, struct pt_regs *regs);
extern "C" int uretprobe_dispatcher(struct uprobe_consumer *con, unsigned long func,
                                    struct pt_regs *regs);
extern "C" int trace_uprobe_register(struct ftrace_event_call *event, enum trace_reg type,
                                     void *data);
extern "C" bool uprobe_perf_filter(struct uprobe_consumer *uc, enum uprobe_filter_ctx ctx,
                                   struct mm_struct *mm);

namespace {

// The perf core's staging record.
constexpr int kPerfMaxRecord = 2048;

bool is_ret_probe(const struct trace_uprobe *tu) { return tu->consumer.ret_handler != nullptr; }

int entry_size(bool is_return)
{
    return (int)(sizeof(struct uprobe_trace_entry_head) +
                 (is_return ? 2 : 1) * sizeof(unsigned long));
}

} // namespace

extern "C" {

static void free_trace_uprobe(struct trace_uprobe *tu)
{
    for (unsigned i = 0; i < tu->tp.nr_args; i++)
        traceprobe_free_probe_arg(&tu->tp.args[i]);
    iput(tu->inode);
    kfree(tu->tp.call.event_class->system);
    kfree(tu->tp.call.name);
    kfree(tu->filename);
    kfree(tu);
}

} // extern "C"

namespace {

struct trace_uprobe *alloc_trace_uprobe(const char *group, const char *event, int nargs,
                                        bool is_ret)
{
    if (!event || !is_good_name(event) || !group || !is_good_name(group))
        return (struct trace_uprobe *)ERR_PTR(-EINVAL);
    auto *tu = (struct trace_uprobe *)kzalloc(
        sizeof(struct trace_uprobe) + sizeof(struct probe_arg) * (size_t)nargs, GFP_KERNEL);
    if (!tu)
        return (struct trace_uprobe *)ERR_PTR(-ENOMEM);
    tu->tp.call.event_class = &tu->tp.event_class;
    INIT_LIST_HEAD(&tu->tp.event_class.fields);
    INIT_LIST_HEAD(&tu->tp.files);
    tu->tp.call.name = kstrdup(event, GFP_KERNEL);
    tu->tp.event_class.system = kstrdup(group, GFP_KERNEL);
    if (!tu->tp.call.name || !tu->tp.event_class.system) {
        free_trace_uprobe(tu);
        return (struct trace_uprobe *)ERR_PTR(-ENOMEM);
    }
    tu->consumer.handler = uprobe_dispatcher;
    if (is_ret)
        tu->consumer.ret_handler = uretprobe_dispatcher;
    rwlock_init(&tu->filter.rwlock);
    INIT_LIST_HEAD(&tu->filter.perf_events);
    tu->tp.call.flags = TRACE_EVENT_FL_USE_CALL_FILTER;
    return tu;
}

} // namespace

extern "C" {

static struct trace_uprobe *find_probe_event(const char *event, const char *group)
{
    struct trace_uprobe *tu;
    list_for_each_entry(tu, &uprobe_list, list)
        if (!strcmp(tu->tp.call.name, event) && !strcmp(tu->tp.call.event_class->system, group))
            return tu;
    return nullptr;
}

} // extern "C"

namespace {

// ---- Staging buffers --------------------------------------------------------------

int uprobe_buffer_enable()
{
    if (uprobe_buffer_refcnt++)
        return 0;
    auto *bufs = (struct uprobe_cpu_buffer *)__alloc_percpu(sizeof(struct uprobe_cpu_buffer),
                                                            __alignof__(struct uprobe_cpu_buffer));
    if (!bufs)
        goto fail;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct uprobe_cpu_buffer *b = per_cpu_ptr(bufs, cpu);
        b->buf = kmalloc(PAGE_SIZE, GFP_KERNEL);
        if (!b->buf) {
            int c;
            for_each_possible_cpu(c) {
                if (c == cpu)
                    break;
                kfree(per_cpu_ptr(bufs, c)->buf);
            }
            free_percpu(bufs);
            goto fail;
        }
        mutex_init(&b->mutex);
    }
    uprobe_cpu_buffer = bufs;
    return 0;
fail:
    uprobe_buffer_refcnt--;
    return -ENOMEM;
}

void uprobe_buffer_disable()
{
    if (WARN_ON(uprobe_buffer_refcnt <= 0) || --uprobe_buffer_refcnt)
        return;
    struct uprobe_cpu_buffer *bufs = uprobe_cpu_buffer;
    uprobe_cpu_buffer = nullptr;
    int cpu;
    for_each_possible_cpu(cpu)
        kfree(per_cpu_ptr(bufs, cpu)->buf);
    free_percpu(bufs);
}

// The buffer of the CPU we are on; the mutex keeps it ours if we migrate.
struct uprobe_cpu_buffer *uprobe_buffer_get()
{
    struct uprobe_cpu_buffer *b = per_cpu_ptr(uprobe_cpu_buffer, raw_smp_processor_id());
    mutex_lock(&b->mutex);
    return b;
}

// ---- Enabling -----------------------------------------------------------------------

bool uprobe_filter_is_empty(struct trace_uprobe_filter *filter)
{
    return !filter->nr_systemwide && list_empty(&filter->perf_events);
}

} // namespace

extern "C" {

static int probe_event_enable(struct trace_uprobe *tu, unsigned int flag,
                              bool (*filter)(struct uprobe_consumer *, enum uprobe_filter_ctx,
                                      struct mm_struct *))
{
    if (trace_probe_is_enabled(&tu->tp))
        return -EINTR;
    WARN_ON(!uprobe_filter_is_empty(&tu->filter));
    int ret = uprobe_buffer_enable();
    if (ret)
        return ret;
    tu->tp.flags |= flag;
    tu->consumer.filter = filter;
    ret = uprobe_register(tu->inode, (loff_t)tu->offset, &tu->consumer);
    if (ret) {
        tu->tp.flags &= ~flag;
        uprobe_buffer_disable();
    }
    return ret;
}

static void probe_event_disable(struct trace_uprobe *tu, unsigned int flag)
{
    if (!trace_probe_is_enabled(&tu->tp))
        return;
    WARN_ON(!uprobe_filter_is_empty(&tu->filter));
    uprobe_unregister(tu->inode, (loff_t)tu->offset, &tu->consumer);
    tu->tp.flags &= ~flag;
    uprobe_buffer_disable();
}

} // extern "C"

namespace {

// ---- Performance events ----------------------------------------------------------

// Whether a listed task-bound event watches a task with that address space.
bool uprobe_filter_event(struct trace_uprobe *tu, struct mm_struct *mm)
{
    struct perf_event *event;
    list_for_each_entry(event, &tu->filter.perf_events, hw.tp_list)
        if (event->hw.tp_target->mm == mm)
            return true;
    return false;
}

bool uprobe_filter_watches(struct trace_uprobe *tu, struct perf_event *event)
{
    return uprobe_filter_event(tu, event->hw.tp_target->mm);
}

int uprobe_perf_open(struct trace_uprobe *tu, struct perf_event *event)
{
    bool done;
    write_lock(&tu->filter.rwlock);
    if (event->hw.tp_target) {
        // Inherited events and those that start at exec are covered by the
        // parent's or by the mapping of the new program.
        done = tu->filter.nr_systemwide || event->parent || event->attr.enable_on_exec ||
               uprobe_filter_watches(tu, event);
        list_add(&event->hw.tp_list, &tu->filter.perf_events);
    } else {
        done = tu->filter.nr_systemwide;
        tu->filter.nr_systemwide++;
    }
    write_unlock(&tu->filter.rwlock);
    if (!done)
        (void)uprobe_apply(tu->inode, (loff_t)tu->offset, &tu->consumer, true);
    return 0;
}

int uprobe_perf_close(struct trace_uprobe *tu, struct perf_event *event)
{
    bool done;
    write_lock(&tu->filter.rwlock);
    if (event->hw.tp_target) {
        list_del(&event->hw.tp_list);
        done = tu->filter.nr_systemwide || (event->hw.tp_target->flags & PF_EXITING) ||
               uprobe_filter_watches(tu, event);
    } else {
        tu->filter.nr_systemwide--;
        done = tu->filter.nr_systemwide;
    }
    write_unlock(&tu->filter.rwlock);
    if (!done)
        (void)uprobe_apply(tu->inode, (loff_t)tu->offset, &tu->consumer, false);
    return 0;
}

} // namespace

extern "C" bool uprobe_perf_filter(struct uprobe_consumer *uc, enum uprobe_filter_ctx,
                                   struct mm_struct *mm)
{
    struct trace_uprobe *tu = container_of(uc, struct trace_uprobe, consumer);
    read_lock(&tu->filter.rwlock);
    bool ret = tu->filter.nr_systemwide || uprobe_filter_event(tu, mm);
    read_unlock(&tu->filter.rwlock);
    return ret;
}

namespace {

// ---- Records ------------------------------------------------------------------------

} // namespace

extern "C" {

static void uprobe_trace_print(struct trace_uprobe *tu, unsigned long func, struct pt_regs *regs)
{
    struct ftrace_event_call *call = &tu->tp.call;
    int esize = entry_size(is_ret_probe(tu));
    int dsize = __get_data_size(&tu->tp, regs);
    if (!uprobe_cpu_buffer || tu->tp.size + dsize > (ssize_t)PAGE_SIZE) {
        // The sizes come from the probed program's memory: no backtrace.
        static bool warned;
        if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
            pr_warn("uprobe event %s: record of %d bytes dropped\n", call->name,
                    (int)tu->tp.size + dsize);
        return;
    }
    struct uprobe_cpu_buffer *ucb = uprobe_buffer_get();
    store_trace_args(esize, &tu->tp, regs, (u8 *)ucb->buf, dsize);
    int size = esize + (int)tu->tp.size + dsize;
    struct ring_buffer *buffer;
    struct ring_buffer_event *event =
        trace_current_buffer_lock_reserve(&buffer, call->event.type, (unsigned long)size, 0, 0);
    if (event) {
        auto *entry = (struct uprobe_trace_entry_head *)ring_buffer_event_data(event);
        if (is_ret_probe(tu)) {
            entry->vaddr[0] = func;
            entry->vaddr[1] = regs->ip;
        } else {
            entry->vaddr[0] = regs->ip;
        }
        memcpy((u8 *)entry + esize, ucb->buf, (size_t)(tu->tp.size + dsize));
        if (!call_filter_check_discard(call, entry, buffer, event))
            trace_buffer_unlock_commit(buffer, event, 0, 0);
    }
    mutex_unlock(&ucb->mutex);
}

static void uprobe_perf_print(struct trace_uprobe *tu, unsigned long func, struct pt_regs *regs)
{
    struct ftrace_event_call *call = &tu->tp.call;
    int esize = entry_size(is_ret_probe(tu));
    int dsize = __get_data_size(&tu->tp, regs);
    int size = ((esize + (int)tu->tp.size + dsize + (int)sizeof(u32) + 7) & ~7) - (int)sizeof(u32);
    if (!uprobe_cpu_buffer || size > kPerfMaxRecord) {
        static bool warned;
        if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
            pr_warn("uprobe event %s: profile buffer not large enough for %d bytes\n",
                    call->name, size);
        return;
    }
    struct uprobe_cpu_buffer *ucb = uprobe_buffer_get();
    store_trace_args(esize, &tu->tp, regs, (u8 *)ucb->buf, dsize);
    preempt_disable();
    struct hlist_head *head = this_cpu_ptr(call->perf_events);
    int rctx;
    struct uprobe_trace_entry_head *entry;
    if (!hlist_empty(head) &&
        (entry = (struct uprobe_trace_entry_head *)perf_trace_buf_prepare(
             size, (unsigned short)call->event.type, regs, &rctx))) {
        if (is_ret_probe(tu)) {
            entry->vaddr[0] = func;
            entry->vaddr[1] = regs->ip;
        } else {
            entry->vaddr[0] = regs->ip;
        }
        size_t args = (size_t)(tu->tp.size + dsize);
        memcpy((u8 *)entry + esize, ucb->buf, args);
        memset((u8 *)entry + esize + args, 0, (size_t)size - (size_t)esize - args);
        perf_trace_buf_submit(entry, (u32)size, rctx, 0, 1, regs, head, nullptr);
    }
    preempt_enable();
    mutex_unlock(&ucb->mutex);
}

} // extern "C"

namespace {

// Makes the hit's file offsets resolvable, for the hit's duration.
class dispatch_scope {
public:
    dispatch_scope(struct trace_uprobe *tu, unsigned long bp_addr) : udd_{ tu, bp_addr }
    {
        ut_ = current->utask;
        if (ut_) {
            saved_ = ut_->vaddr;
            ut_->vaddr = (unsigned long)&udd_;
        }
    }
    ~dispatch_scope()
    {
        if (ut_)
            ut_->vaddr = saved_;
    }

private:
    struct uprobe_dispatch_data udd_;
    struct uprobe_task *ut_;
    unsigned long saved_ = 0;
};

} // namespace

unsigned long translate_user_vaddr(void *file_offset)
{
    struct uprobe_task *ut = current->utask;
    if (!ut || !ut->vaddr)
        return 0;
    auto *udd = (struct uprobe_dispatch_data *)ut->vaddr;
    unsigned long base = udd->bp_addr - udd->tu->offset;
    return base + (unsigned long)file_offset;
}

extern "C" int uprobe_dispatcher(struct uprobe_consumer *con, struct pt_regs *regs)
{
    struct trace_uprobe *tu = container_of(con, struct trace_uprobe, consumer);
    __atomic_fetch_add(&tu->nhit, 1, __ATOMIC_RELAXED);
    dispatch_scope scope(tu, regs->ip);
    int ret = 0;
    if ((tu->tp.flags & TP_FLAG_TRACE) && !is_ret_probe(tu))
        uprobe_trace_print(tu, 0, regs);
    if (tu->tp.flags & TP_FLAG_PROFILE) {
        // A process no performance event watches loses the breakpoint.
        if (!uprobe_perf_filter(&tu->consumer, UPROBE_FILTER_REGISTER, current->mm))
            ret |= UPROBE_HANDLER_REMOVE;
        else if (!is_ret_probe(tu))
            uprobe_perf_print(tu, 0, regs);
    }
    return ret;
}

extern "C" int uretprobe_dispatcher(struct uprobe_consumer *con, unsigned long func,
                                    struct pt_regs *regs)
{
    struct trace_uprobe *tu = container_of(con, struct trace_uprobe, consumer);
    dispatch_scope scope(tu, func);
    if (tu->tp.flags & TP_FLAG_TRACE)
        uprobe_trace_print(tu, func, regs);
    if (tu->tp.flags & TP_FLAG_PROFILE)
        uprobe_perf_print(tu, func, regs);
    return 0;
}

extern "C" int trace_uprobe_register(struct ftrace_event_call *event, enum trace_reg type,
                                     void *data)
{
    auto *tu = (struct trace_uprobe *)event->data;
    switch (type) {
    case TRACE_REG_REGISTER:
        return probe_event_enable(tu, TP_FLAG_TRACE, nullptr);
    case TRACE_REG_UNREGISTER:
        probe_event_disable(tu, TP_FLAG_TRACE);
        return 0;
    case TRACE_REG_PERF_REGISTER:
        return probe_event_enable(tu, TP_FLAG_PROFILE, uprobe_perf_filter);
    case TRACE_REG_PERF_UNREGISTER:
        if (tu->tp.flags & TP_FLAG_PROFILE)
            probe_event_disable(tu, TP_FLAG_PROFILE);
        return 0;
    case TRACE_REG_PERF_OPEN:
        return uprobe_perf_open(tu, (struct perf_event *)data);
    case TRACE_REG_PERF_CLOSE:
        return uprobe_perf_close(tu, (struct perf_event *)data);
    default:
        return 0;
    }
}

// ---- The event ----------------------------------------------------------------------

extern "C" {

static enum print_line_t print_uprobe_event(struct trace_iterator *iter, int, struct trace_event *event)
{
    auto *entry = (struct uprobe_trace_entry_head *)iter->ent;
    struct trace_uprobe *tu = container_of(event, struct trace_uprobe, tp.call.event);
    struct trace_seq *s = &iter->seq;
    bool is_ret = is_ret_probe(tu);
    int ok = is_ret ? trace_seq_printf(s, "%s: (0x%lx <- 0x%lx)", tu->tp.call.name,
                                       entry->vaddr[1], entry->vaddr[0])
                    : trace_seq_printf(s, "%s: (0x%lx)", tu->tp.call.name, entry->vaddr[0]);
    if (!ok)
        return TRACE_TYPE_PARTIAL_LINE;
    u8 *data = (u8 *)entry + entry_size(is_ret);
    return traceprobe_print_args(s, &tu->tp, data, entry);
}

struct trace_event_functions uprobe_funcs = { .trace = print_uprobe_event };

static int uprobe_event_define_fields(struct ftrace_event_call *call)
{
    auto *tu = (struct trace_uprobe *)call->data;
    bool is_ret = is_ret_probe(tu);
    int ret = is_ret ? trace_define_field(call, "unsigned long", "__probe_func", 16, 4, 0,
                                          FILTER_OTHER)
                     : trace_define_field(call, "unsigned long", "__probe_ip", 16, 4, 0,
                                          FILTER_OTHER);
    if (!ret && is_ret)
        ret = trace_define_field(call, "unsigned long", "__probe_ret_ip", 20, 4, 0, FILTER_OTHER);
    if (ret)
        return ret;
    return traceprobe_define_arg_fields(call, &tu->tp, entry_size(is_ret));
}

} // extern "C"

namespace {

int register_uprobe_event(struct trace_uprobe *tu)
{
    struct ftrace_event_call *call = &tu->tp.call;
    INIT_LIST_HEAD(&call->event_class->fields);
    call->event.funcs = &uprobe_funcs;
    call->event_class->define_fields = uprobe_event_define_fields;
    if (set_print_fmt(&tu->tp, is_ret_probe(tu)) < 0)
        return -ENOMEM;
    if (!register_ftrace_event(&call->event)) {
        kfree(call->print_fmt);
        call->print_fmt = nullptr;
        return -ENODEV;
    }
    call->flags = TRACE_EVENT_FL_USE_CALL_FILTER;
    call->event_class->reg = trace_uprobe_register;
    call->data = tu;
    int ret = trace_add_event_call(call);
    if (ret) {
        pr_info("Failed to register uprobe event: %s\n", call->name);
        kfree(call->print_fmt);
        call->print_fmt = nullptr;
        unregister_ftrace_event(&call->event);
    }
    return ret;
}

int unregister_trace_uprobe(struct trace_uprobe *tu)
{
    int ret = trace_remove_event_call(&tu->tp.call);
    if (ret)
        return ret;
    kfree(tu->tp.call.print_fmt);
    tu->tp.call.print_fmt = nullptr;
    list_del(&tu->list);
    free_trace_uprobe(tu);
    return 0;
}

int register_trace_uprobe(struct trace_uprobe *tu)
{
    mutex_guard g(&uprobe_lock);
    if (struct trace_uprobe *old = find_probe_event(tu->tp.call.name,
                                                    tu->tp.call.event_class->system)) {
        int ret = unregister_trace_uprobe(old);
        if (ret)
            return ret;
    }
    int ret = register_uprobe_event(tu);
    if (ret) {
        pr_warn("Failed to register probe event(%d)\n", ret);
        return ret;
    }
    list_add_tail(&tu->list, &uprobe_list);
    return 0;
}

} // namespace

// ---- Definitions ----------------------------------------------------------------------

extern "C" int create_trace_uprobe(int argc, char **argv)
{
    bool is_return = false, is_delete = false;
    char *event = nullptr, *group = nullptr;
    char buf[MAX_EVENT_NAME_LEN];
    if (int ret = traceprobe_parse_head(argv[0], &is_return, &is_delete, &group, &event))
        return ret;
    if (!group)
        group = (char *)UPROBE_EVENT_SYSTEM;

    if (is_delete) {
        if (!event) {
            pr_info("Delete command needs an event name.\n");
            return -EINVAL;
        }
        mutex_guard g(&uprobe_lock);
        struct trace_uprobe *tu = find_probe_event(event, group);
        if (!tu) {
            pr_info("Event %s/%s doesn't exist.\n", group, event);
            return -ENOENT;
        }
        return unregister_trace_uprobe(tu);
    }

    if (argc < 2) {
        pr_info("Probe point is not specified.\n");
        return -EINVAL;
    }
    if (isdigit(argv[1][0])) {
        pr_info("probe point must be have a filename.\n");
        return -EINVAL;
    }
    const char *filename = argv[1];
    struct inode *inode = nullptr;
    unsigned long offset = 0;
    int ret = -EINVAL;
    struct trace_uprobe *tu = nullptr;
    char *colon = strchr(argv[1], ':');
    if (!colon)
        goto fail_address_parse;
    *colon++ = '\0';
    {
        struct path path;
        ret = kern_path(filename, LOOKUP_FOLLOW, &path);
        if (ret)
            goto fail_address_parse;
        inode = igrab(path.dentry->d_inode);
        path_put(&path);
    }
    if (!inode || !S_ISREG(inode->i_mode)) {
        ret = -EINVAL;
        goto fail_address_parse;
    }
    ret = kstrtoul(colon, 0, &offset);
    if (ret)
        goto fail_address_parse;
    // A probe past the file's end would never be placed.
    if ((loff_t)offset >= i_size_read(inode)) {
        ret = -EINVAL;
        goto fail_address_parse;
    }
    argc -= 2;
    argv += 2;

    if (!event) {
        const char *tail = strrchr(filename, '/');
        tail = tail ? tail + 1 : filename;
        char base[MAX_EVENT_NAME_LEN];
        strlcpy(base, tail, sizeof(base));
        base[strcspn(base, ".-_")] = '\0';
        snprintf(buf, MAX_EVENT_NAME_LEN, "%c_%s_0x%lx", 'p', base, offset);
        event = buf;
    }
    if (argc > MAX_TRACE_ARGS)
        argc = MAX_TRACE_ARGS;
    tu = alloc_trace_uprobe(group, event, argc, is_return);
    if (IS_ERR(tu)) {
        pr_info("Failed to allocate trace_uprobe.(%d)\n", (int)PTR_ERR(tu));
        ret = (int)PTR_ERR(tu);
        tu = nullptr;
        goto fail_address_parse;
    }
    tu->offset = offset;
    tu->inode = inode;
    inode = nullptr;
    tu->filename = kstrdup(filename, GFP_KERNEL);
    if (!tu->filename) {
        pr_info("Failed to allocate filename.\n");
        ret = -ENOMEM;
        goto error;
    }
    ret = traceprobe_parse_args(&tu->tp, argc, argv, is_return, false);
    if (ret)
        goto error;
    ret = register_trace_uprobe(tu);
    if (ret)
        goto error;
    return 0;

fail_address_parse:
    iput(inode);
    pr_info("Failed to parse address or file.\n");
    return ret;
error:
    free_trace_uprobe(tu);
    return ret;
}

// ---- The control files -------------------------------------------------------------------

namespace {

int cleanup_all_probes()
{
    mutex_guard g(&uprobe_lock);
    while (!list_empty(&uprobe_list)) {
        struct trace_uprobe *tu = list_entry(uprobe_list.next, struct trace_uprobe, list);
        int ret = unregister_trace_uprobe(tu);
        if (ret)
            return ret;
    }
    return 0;
}

} // namespace

extern "C" {

static void *probes_seq_start(struct seq_file *, loff_t *pos)
{
    mutex_lock(&uprobe_lock);
    return seq_list_start(&uprobe_list, *pos);
}

static void *probes_seq_next(struct seq_file *, void *v, loff_t *pos)
{
    return seq_list_next(v, &uprobe_list, pos);
}

static void probes_seq_stop(struct seq_file *, void *) { mutex_unlock(&uprobe_lock); }

static int probes_seq_show(struct seq_file *m, void *v)
{
    struct trace_uprobe *tu = list_entry((struct list_head *)v, struct trace_uprobe, list);
    seq_printf(m, "%c:%s/%s", is_ret_probe(tu) ? 'r' : 'p', tu->tp.call.event_class->system,
               tu->tp.call.name);
    seq_printf(m, " %s:0x%08lx", tu->filename, tu->offset);
    for (unsigned i = 0; i < tu->tp.nr_args; i++)
        seq_printf(m, " %s=%s", tu->tp.args[i].name, tu->tp.args[i].comm);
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
        int ret = cleanup_all_probes();
        if (ret)
            return ret;
    }
    return seq_open(file, &probes_seq_op);
}

static ssize_t probes_write(struct file *file, user_ptr<const char> buffer, size_t count, loff_t *ppos)
{
    return traceprobe_probes_write(file, buffer, count, ppos, create_trace_uprobe);
}

extern const struct file_operations uprobe_events_ops = {
    .owner = nullptr,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = probes_write,
    .open = probes_open,
    .release = seq_release,
};

static int probes_profile_seq_show(struct seq_file *m, void *v)
{
    struct trace_uprobe *tu = list_entry((struct list_head *)v, struct trace_uprobe, list);
    seq_printf(m, "  %s %-44s %15lu\n", tu->filename, tu->tp.call.name, tu->nhit);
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

extern const struct file_operations uprobe_profile_ops = {
    .owner = nullptr,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = profile_open,
    .release = seq_release,
};

} // extern "C"

extern "C" {

static int __init init_uprobe_trace(void)
{
    struct dentry *d_tracer = tracing_init_dentry();
    if (!d_tracer)
        return 0;
    trace_create_file("uprobe_events", 0644, d_tracer, nullptr, &uprobe_events_ops);
    trace_create_file("uprobe_profile", 0444, d_tracer, nullptr, &uprobe_profile_ops);
    return 0;
}

} // extern "C"

fs_initcall(init_uprobe_trace);
