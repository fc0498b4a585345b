// The built-in records as format-only events of system "ftrace": their
// field lists and print formats under events/ftrace/, which outside
// readers need to decode the core's own records. Nothing enables them.
#include <tovra/trace_events_filter.h>
#include <tovra/trace.h>
#include <tovra/trace_events.h>
#include <tovra/kernel.h>

namespace {

struct field_def {
    const char *type;
    const char *name;
    int offset, size, is_signed;
    int filter_type;            // FILTER_OTHER: taken from the type text
};

// Declared in order; the fixed type numbers need no output registration.
int ftrace_raw_init(struct ftrace_event_call *call)
{
    return 0;
}

template <const field_def *defs, int n>
int define_fields(struct ftrace_event_call *call)
{
    for (int i = 0; i < n; i++) {
        int ret = trace_define_field(call, defs[i].type, defs[i].name, defs[i].offset,
                                     defs[i].size, defs[i].is_signed, defs[i].filter_type);
        if (ret)
            return ret;
    }
    return 0;
}

#define OFF(st, f) (int)__builtin_offsetof(struct st, f)
#define SZ(st, f) (int)sizeof(((struct st *)nullptr)->f)

constexpr field_def function_fields[] = {
    { "unsigned long", "ip", OFF(ftrace_entry, ip), SZ(ftrace_entry, ip), 0, FILTER_TRACE_FN },
    { "unsigned long", "parent_ip", OFF(ftrace_entry, parent_ip), SZ(ftrace_entry, parent_ip), 0,
      FILTER_TRACE_FN },
};
constexpr field_def ctx_fields[] = {
    { "unsigned int", "prev_pid", OFF(ctx_switch_entry, prev_pid), 4, 0 },
    { "unsigned int", "next_pid", OFF(ctx_switch_entry, next_pid), 4, 0 },
    { "unsigned int", "next_cpu", OFF(ctx_switch_entry, next_cpu), 4, 0 },
    { "unsigned char", "prev_prio", OFF(ctx_switch_entry, prev_prio), 1, 0 },
    { "unsigned char", "prev_state", OFF(ctx_switch_entry, prev_state), 1, 0 },
    { "unsigned char", "next_prio", OFF(ctx_switch_entry, next_prio), 1, 0 },
    { "unsigned char", "next_state", OFF(ctx_switch_entry, next_state), 1, 0 },
};
constexpr field_def kernel_stack_fields[] = {
    { "int", "size", OFF(stack_entry, size), 4, 1 },
    { "unsigned long[]", "caller", OFF(stack_entry, caller), 0, 0 },
};
constexpr field_def user_stack_fields[] = {
    { "unsigned int", "tgid", OFF(userstack_entry, tgid), 4, 0 },
    { "unsigned long[8]", "caller", OFF(userstack_entry, caller), SZ(userstack_entry, caller), 0 },
};
constexpr field_def print_fields[] = {
    { "unsigned long", "ip", OFF(print_entry, ip), 4, 0 },
    { "char[]", "buf", OFF(print_entry, buf), 0, 1 },
};
constexpr field_def bprint_fields[] = {
    { "unsigned long", "ip", OFF(bprint_entry, ip), 4, 0 },
    { "const char *", "fmt", OFF(bprint_entry, fmt), 4, 0 },
    { "u32[]", "buf", OFF(bprint_entry, buf), 0, 0 },
};
constexpr field_def bputs_fields[] = {
    { "unsigned long", "ip", OFF(bputs_entry, ip), 4, 0 },
    { "const char *", "str", OFF(bputs_entry, str), 4, 0 },
};
constexpr field_def mmio_rw_fields[] = {
    { "resource_size_t", "phys", OFF(trace_mmiotrace_rw, phys), 8, 0 },
    { "unsigned long", "value", OFF(trace_mmiotrace_rw, value), 4, 0 },
    { "unsigned long", "pc", OFF(trace_mmiotrace_rw, pc), 4, 0 },
    { "int", "map_id", OFF(trace_mmiotrace_rw, map_id), 4, 1 },
    { "unsigned char", "opcode", OFF(trace_mmiotrace_rw, opcode), 1, 0 },
    { "unsigned char", "width", OFF(trace_mmiotrace_rw, width), 1, 0 },
};
constexpr field_def mmio_map_fields[] = {
    { "resource_size_t", "phys", OFF(trace_mmiotrace_map, phys), 8, 0 },
    { "unsigned long", "virt", OFF(trace_mmiotrace_map, virt), 4, 0 },
    { "unsigned long", "len", OFF(trace_mmiotrace_map, len), 4, 0 },
    { "int", "map_id", OFF(trace_mmiotrace_map, map_id), 4, 1 },
    { "unsigned char", "opcode", OFF(trace_mmiotrace_map, opcode), 1, 0 },
};
constexpr field_def branch_fields[] = {
    { "unsigned int", "line", OFF(trace_branch, line), 4, 0 },
    { "char[31]", "func", OFF(trace_branch, func), 31, 1 },
    { "char[21]", "file", OFF(trace_branch, file), 21, 1 },
    { "char", "correct", OFF(trace_branch, correct), 1, 1 },
};
constexpr field_def graph_ret_fields[] = {
    { "unsigned long", "func", OFF(ftrace_graph_ret_entry, func), 4, 0 },
    { "unsigned long long", "calltime", OFF(ftrace_graph_ret_entry, calltime), 8, 0 },
    { "unsigned long long", "rettime", OFF(ftrace_graph_ret_entry, rettime), 8, 0 },
    { "unsigned long", "overrun", OFF(ftrace_graph_ret_entry, overrun), 4, 0 },
    { "int", "depth", OFF(ftrace_graph_ret_entry, depth), 4, 1 },
};
constexpr field_def graph_ent_fields[] = {
    { "unsigned long", "func", OFF(ftrace_graph_ent_entry, func), 4, 0 },
    { "int", "depth", OFF(ftrace_graph_ent_entry, depth), 4, 1 },
};

#define STACK_FMT                                                                          \
    "\"\\t=> (%08lx)\\n\\t=> (%08lx)\\n\\t=> (%08lx)\\n\\t=> (%08lx)\\n\\t=> (%08lx)\\n"   \
    "\\t=> (%08lx)\\n\\t=> (%08lx)\\n\\t=> (%08lx)\\n\", REC->caller[0], REC->caller[1], " \
    "REC->caller[2], REC->caller[3], REC->caller[4], REC->caller[5], REC->caller[6], "       \
    "REC->caller[7]"

#define FTRACE_EVENT(evt, etype, defs, fmt, extra_flags)                                  \
    struct ftrace_event_class event_class_ftrace_##evt = {                                 \
        .system = "ftrace",                                                                \
        .probe = nullptr,                                                                  \
        .perf_probe = nullptr,                                                             \
        .reg = nullptr,                                                                    \
        .define_fields = define_fields<defs, ARRAY_SIZE(defs)>,                            \
        .get_fields = nullptr,                                                             \
        .fields = LIST_HEAD_INIT(event_class_ftrace_##evt.fields),                         \
        .raw_init = ftrace_raw_init,                                                       \
    };                                                                                     \
    struct ftrace_event_call event_##evt = {                                               \
        .list = LIST_HEAD_INIT(event_##evt.list),                                          \
        .event_class = &event_class_ftrace_##evt,                                          \
        .name = #evt,                                                                      \
        .event = { .type = etype },                                                        \
        .print_fmt = fmt,                                                                  \
        .flags = TRACE_EVENT_FL_IGNORE_ENABLE | (extra_flags),                             \
    };                                                                                     \
    static struct ftrace_event_call *const ftrace_ptr_##evt __used                       \
        __section("_ftrace_events") = &event_##evt;

} // namespace

// The calls keep their C names: filters and readers look them up.
extern "C" {

FTRACE_EVENT(function, TRACE_FN, function_fields, "\" %lx <-- %lx\", REC->ip, REC->parent_ip",
             TRACE_EVENT_FL_USE_CALL_FILTER)
FTRACE_EVENT(context_switch, TRACE_CTX, ctx_fields,
             "\"%u:%u:%u  ==> %u:%u:%u [%03u]\", REC->prev_pid, REC->prev_prio, REC->prev_state, "
             "REC->next_pid, REC->next_prio, REC->next_state, REC->next_cpu",
             0)
FTRACE_EVENT(wakeup, TRACE_WAKE, ctx_fields,
             "\"%u:%u:%u  ==+ %u:%u:%u [%03u]\", REC->prev_pid, REC->prev_prio, REC->prev_state, "
             "REC->next_pid, REC->next_prio, REC->next_state, REC->next_cpu",
             0)
FTRACE_EVENT(kernel_stack, TRACE_STACK, kernel_stack_fields, STACK_FMT, 0)
FTRACE_EVENT(print, TRACE_PRINT, print_fields, "\"%pf: %s\", REC->ip, REC->buf", 0)
FTRACE_EVENT(bprint, TRACE_BPRINT, bprint_fields, "\"%pf: %s\", REC->ip, REC->fmt", 0)
FTRACE_EVENT(mmiotrace_rw, TRACE_MMIO_RW, mmio_rw_fields,
             "\"%lx %lx %lx %d %x %x\", REC->phys, REC->value, REC->pc, REC->map_id, REC->opcode, "
             "REC->width",
             0)
FTRACE_EVENT(mmiotrace_map, TRACE_MMIO_MAP, mmio_map_fields,
             "\"%lx %lx %lx %d %x\", REC->phys, REC->virt, REC->len, REC->map_id, REC->opcode", 0)
FTRACE_EVENT(branch, TRACE_BRANCH, branch_fields,
             "\"%u:%s:%s (%u)\", REC->line, REC->func, REC->file, REC->correct", 0)
FTRACE_EVENT(funcgraph_exit, TRACE_GRAPH_RET, graph_ret_fields,
             "\"<-- %lx (%d) (start: %llx  end: %llx) over: %d\", REC->func, REC->depth, "
             "REC->calltime, REC->rettime, REC->depth",
             0)
FTRACE_EVENT(funcgraph_entry, TRACE_GRAPH_ENT, graph_ent_fields,
             "\"--> %lx (%d)\", REC->func, REC->depth", 0)
FTRACE_EVENT(user_stack, TRACE_USER_STACK, user_stack_fields, STACK_FMT, 0)
FTRACE_EVENT(bputs, TRACE_BPUTS, bputs_fields, "\"%pf: %s\", REC->ip, REC->str", 0)

} // extern "C"

static_assert(__builtin_offsetof(struct trace_mmiotrace_rw, width) == 37);
static_assert(__builtin_offsetof(struct trace_mmiotrace_map, opcode) == 36);
static_assert(__builtin_offsetof(struct trace_branch, file) == 51);
static_assert(__builtin_offsetof(struct ftrace_graph_ret_entry, rettime) == 28);
static_assert(__builtin_offsetof(struct stack_entry, caller) == 20);
