// Trace events as performance-event sources: binding a tracepoint event to
// a trace event by its type number (permissions, probe registration shared
// by every event bound to it), the per-CPU lists of bound events, and the
// per-CPU staging records the perf probes fill.
#include <tovra/perf_event.h>
#include <tovra/trace_events.h>
#include <tovra/ftrace.h>
#include <tovra/capability.h>
#include <tovra/module.h>
#include <tovra/percpu.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <x86/irqflags.h>

namespace {

constexpr int PERF_NR_CONTEXTS = 4;
constexpr int PERF_MAX_TRACE_SIZE = 2048;

} // namespace

extern "C" {

// The four staging buffers (one per recursion level) exist while any
// event has perf users; both under event_mutex.
char __percpu *perf_trace_buf[PERF_NR_CONTEXTS];
int total_ref_count;

} // extern "C"

namespace {

int perf_trace_event_perm(struct ftrace_event_call *tp_event, struct perf_event *p_event)
{
    if (tp_event->perf_perm) {
        if (int ret = tp_event->perf_perm(tp_event, p_event))
            return ret;
    }
    if (!(p_event->attr.sample_type & PERF_SAMPLE_RAW))
        return 0;
    // Raw records of a task-bound event concern that task only.
    if (p_event->attach_state == PERF_ATTACH_TASK && (tp_event->flags & TRACE_EVENT_FL_CAP_ANY))
        return 0;
    if (sysctl_perf_event_paranoid > -1 && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return 0;
}

void free_bufs()
{
    for (int i = 0; i < PERF_NR_CONTEXTS; i++) {
        free_percpu(perf_trace_buf[i]);
        perf_trace_buf[i] = nullptr;
    }
}

int perf_trace_event_reg(struct ftrace_event_call *tp_event, struct perf_event *p_event)
{
    p_event->tp_event = tp_event;
    if (tp_event->perf_refcount++ > 0)
        return 0;
    int ret = -ENOMEM;
    auto *list = alloc_percpu(struct hlist_head);
    if (!list)
        goto fail;
    int cpu;
    for_each_possible_cpu(cpu)
        INIT_HLIST_HEAD(per_cpu_ptr(list, cpu));
    tp_event->perf_events = list;
    if (!total_ref_count) {
        for (int i = 0; i < PERF_NR_CONTEXTS; i++) {
            perf_trace_buf[i] = (char *)__alloc_percpu(PERF_MAX_TRACE_SIZE, sizeof(u64));
            if (!perf_trace_buf[i])
                goto fail;
        }
    }
    ret = tp_event->event_class->reg(tp_event, TRACE_REG_PERF_REGISTER, nullptr);
    if (ret)
        goto fail;
    total_ref_count++;
    return 0;
fail:
    if (!total_ref_count)
        free_bufs();
    if (!--tp_event->perf_refcount) {
        free_percpu(tp_event->perf_events);
        tp_event->perf_events = nullptr;
    }
    return ret;
}

void perf_trace_event_unreg(struct perf_event *p_event)
{
    struct ftrace_event_call *tp_event = p_event->tp_event;
    if (--tp_event->perf_refcount == 0) {
        tp_event->event_class->reg(tp_event, TRACE_REG_PERF_UNREGISTER, nullptr);
        // The probe may still be running on another CPU.
        synchronize_sched();
        free_percpu(tp_event->perf_events);
        tp_event->perf_events = nullptr;
        if (!--total_ref_count)
            free_bufs();
    }
}

int perf_trace_event_init(struct ftrace_event_call *tp_event, struct perf_event *p_event)
{
    if (int ret = perf_trace_event_perm(tp_event, p_event))
        return ret;
    if (int ret = perf_trace_event_reg(tp_event, p_event))
        return ret;
    int ret = tp_event->event_class->reg(tp_event, TRACE_REG_PERF_OPEN, p_event);
    if (ret)
        perf_trace_event_unreg(p_event);
    return ret;
}

} // namespace

extern "C" {

int perf_trace_init(struct perf_event *p_event)
{
    u64 event_id = p_event->attr.config;
    int ret = -EINVAL;
    mutex_guard g(&event_mutex);
    struct ftrace_event_call *tp_event;
    list_for_each_entry(tp_event, &ftrace_events, list) {
        if ((u64)tp_event->event.type == event_id && tp_event->event_class &&
            tp_event->event_class->reg && try_module_get(tp_event->mod)) {
            ret = perf_trace_event_init(tp_event, p_event);
            if (ret)
                module_put(tp_event->mod);
            break;
        }
    }
    return ret;
}

void perf_trace_destroy(struct perf_event *p_event)
{
    mutex_guard g(&event_mutex);
    struct ftrace_event_call *tp_event = p_event->tp_event;
    tp_event->event_class->reg(tp_event, TRACE_REG_PERF_CLOSE, p_event);
    perf_trace_event_unreg(p_event);
    module_put(tp_event->mod);
}

int perf_trace_add(struct perf_event *p_event, int flags)
{
    struct ftrace_event_call *tp_event = p_event->tp_event;
    struct hlist_head __percpu *pcpu_list = tp_event->perf_events;
    if (WARN_ON_ONCE(!pcpu_list))
        return -EINVAL;
    if (!(flags & PERF_EF_START))
        p_event->hw.state = PERF_HES_STOPPED;
    hlist_add_head_rcu(&p_event->hlist_entry, this_cpu_ptr(pcpu_list));
    return tp_event->event_class->reg(tp_event, TRACE_REG_PERF_ADD, p_event);
}

void perf_trace_del(struct perf_event *p_event, int)
{
    struct ftrace_event_call *tp_event = p_event->tp_event;
    hlist_del_rcu(&p_event->hlist_entry);
    tp_event->event_class->reg(tp_event, TRACE_REG_PERF_DEL, p_event);
}

// The staging record of this CPU and recursion level with its common
// header filled, or none (too large, or the level is busy). The caller
// hands it to perf_trace_buf_submit, which releases the level.
void *perf_trace_buf_prepare(int size, unsigned short type, struct pt_regs *, int *rctxp)
{
    static_assert(PERF_MAX_TRACE_SIZE % sizeof(unsigned long) == 0);
    if (WARN_ONCE(size > PERF_MAX_TRACE_SIZE, "perf buffer not large enough"))
        return nullptr;
    int pc = (int)preempt_count();
    *rctxp = perf_swevent_get_recursion_context();
    if (*rctxp < 0)
        return nullptr;
    char *raw_data = this_cpu_ptr(perf_trace_buf[*rctxp]);
    // Padding never carries an older record's bytes.
    memset(&raw_data[size - sizeof(u64)], 0, sizeof(u64));
    auto *entry = (struct trace_entry *)raw_data;
    tracing_generic_entry_update(entry, arch_local_save_flags(), pc);
    entry->type = type;
    return raw_data;
}
EXPORT_SYMBOL_GPL(perf_trace_buf_prepare);

} // extern "C"
