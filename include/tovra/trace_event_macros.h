#pragma once
// The macro language of trace events. An events header
// (include/trace/events/SYSTEM.h) sets TRACE_SYSTEM and says, per class:
//
//   DECLARE_EVENT_CLASS(cls,
//       TP_PROTO(struct task_struct *p, int success),
//       TP_ARGS(p, success),
//       TP_FIELDS(__field(pid_t, pid) __array(char, comm, TASK_COMM_LEN)
//                 __string(name, src) __string_len(name, src, len)),
//       TP_ASSIGN(REC->pid = p->pid; ...),
//       "pid=%d comm=%s", REC->pid, REC->comm)
//   DEFINE_EVENT(cls, event, TP_PROTO(...), TP_ARGS(...))
//   TRACE_EVENT(event, proto, args, fields, assign, fmt, args...)   a class and
//                                                                   its one event
//
// Everywhere, each event gives the tracepoint trace_<event>(args). In the one
// file that defines TRACE_EVENTS_DEFINE before its first include, each class
// also gives its record (struct ftrace_raw_<cls>), the recording probe, the
// output function, the field declarations and the class object, and each
// event its call object, listed in the "_ftrace_events" table.
//
// Dynamic fields (__string, __string_len) take their source in the table
// and are filled before TP_ASSIGN runs; TP_ASSIGN fills the fixed fields
// through REC. The print arguments see REC, __get_str(name) and the
// __print_flags / __print_symbols / __print_hex helpers; their text is what
// the format file shows, so constants there are written as numbers.
#include <tovra/tracepoint.h>
#include <tovra/ring_buffer.h>
#include <tovra/perf_event.h>

#define TE_CAT_(a, b) a##b
#define TE_CAT(a, b) TE_CAT_(a, b)
#define TE_STR_(...) #__VA_ARGS__
#define TE_STR(...) TE_STR_(__VA_ARGS__)
#define TE_PARAMS(...) __VA_ARGS__

#define TP_FIELDS(...) __VA_ARGS__
#define TP_ASSIGN(...) __VA_ARGS__

// Field tuples of a table.
#define __field(type, name) (FIELD, type, name)
#define __array(type, name, len) (ARRAY, type, name, len)
#define __string(name, src) (STRING, name, src)
#define __string_len(name, src, len) (STRLEN, name, src, len)

#ifndef __ASSEMBLER__
// An enumeration is as signed as the type under it.
template <class T, bool = __is_enum(T)> struct te_signed_num {
    static constexpr int value = T(-1) < T(0);
};
template <class T> struct te_signed_num<T, true> : te_signed_num<__underlying_type(T)> {};
template <class T> struct te_signed_of : te_signed_num<T> {};
template <class T> struct te_signed_of<T *> { static constexpr int value = 0; };
template <class T, unsigned long N> struct te_signed_of<T[N]> : te_signed_of<T> {};
template <> struct te_signed_of<bool> { static constexpr int value = 0; };

// A 32-bit locator of a dynamic field: length in the high half, offset from
// the record's start in the low half.
static inline u32 te_data_loc(u32 len, u32 off)
{
    return (len << 16) | (off & 0xffff);
}

// Clears bytes [end, size) of a record: the gaps between its fields, and
// what it reserves past its last field or string (padding, or the room a
// string left inside the fixed part). Ring-buffer pages and perf staging
// records reach user space whole.
static inline void te_zero_tail(void *rec, u32 end, u32 size)
{
    if (end < size)
        memset((char *)rec + end, 0, size - end);
}
#endif

// Visitors over a field sequence: TE_EACH_<V>(seq) applies TE_<V>_<kind>.
#define TE_EACH_MEM(seq) TE_CAT(TE_MEM_A seq, _END)
#define TE_MEM_A(kind, ...) TE_MEM_##kind(__VA_ARGS__) TE_MEM_B
#define TE_MEM_B(kind, ...) TE_MEM_##kind(__VA_ARGS__) TE_MEM_A
#define TE_MEM_A_END
#define TE_MEM_B_END
#define TE_MEM_FIELD(type, name) type name;
#define TE_MEM_ARRAY(type, name, len) type name[len];
#define TE_MEM_STRING(name, src) u32 __data_loc_##name;
#define TE_MEM_STRLEN(name, src, len) u32 __data_loc_##name;

#define TE_EACH_DEF(seq) TE_CAT(TE_DEF_A seq, _END)
#define TE_DEF_A(kind, ...) TE_DEF_##kind(__VA_ARGS__) TE_DEF_B
#define TE_DEF_B(kind, ...) TE_DEF_##kind(__VA_ARGS__) TE_DEF_A
#define TE_DEF_A_END
#define TE_DEF_B_END
#define TE_DEF_ONE(type_text, name, member, sign)                                       \
    ret = trace_define_field(event_call, type_text, name, __builtin_offsetof(te_rec, member),      \
                             sizeof(((te_rec *)nullptr)->member), sign, FILTER_OTHER);   \
    if (ret)                                                                             \
        return ret;
#define TE_DEF_FIELD(type, name) TE_DEF_ONE(#type, #name, name, te_signed_of<type>::value)
#define TE_DEF_ARRAY(type, name, len)                                                    \
    TE_DEF_ONE(#type "[" TE_STR(len) "]", #name, name, te_signed_of<type>::value)
#define TE_DEF_STRING(name, src)                                                         \
    TE_DEF_ONE("__data_loc char[]", #name, __data_loc_##name, te_signed_of<char>::value)
#define TE_DEF_STRLEN(name, src, len) TE_DEF_STRING(name, src)

// Sizes of dynamic data, computed from the tracepoint's arguments.
#define TE_EACH_DSZ(seq) TE_CAT(TE_DSZ_A seq, _END)
#define TE_DSZ_A(kind, ...) TE_DSZ_##kind(__VA_ARGS__) TE_DSZ_B
#define TE_DSZ_B(kind, ...) TE_DSZ_##kind(__VA_ARGS__) TE_DSZ_A
#define TE_DSZ_A_END
#define TE_DSZ_B_END
#define TE_DSZ_FIELD(type, name)
#define TE_DSZ_ARRAY(type, name, len)
#define TE_DSZ_STRING(name, src)                                                         \
    const char *te_src_##name = (const char *)(src);                                     \
    if (!te_src_##name)                                                                  \
        te_src_##name = "(null)";                                                        \
    u32 te_len_##name = (u32)strlen(te_src_##name) + 1;                                  \
    te_dyn += te_len_##name;
#define TE_DSZ_STRLEN(name, src, len)                                                    \
    const char *te_src_##name = (const char *)(src);                                     \
    u32 te_len_##name = (u32)(len) + 1;                                                  \
    if (!te_src_##name) {                                                                \
        te_src_##name = "(null)";                                                        \
        te_len_##name = 7;                                                               \
    }                                                                                    \
    te_dyn += te_len_##name;

// Copies of dynamic data after the fixed part, in declaration order.
#define TE_EACH_DCP(seq) TE_CAT(TE_DCP_A seq, _END)
#define TE_DCP_A(kind, ...) TE_DCP_##kind(__VA_ARGS__) TE_DCP_B
#define TE_DCP_B(kind, ...) TE_DCP_##kind(__VA_ARGS__) TE_DCP_A
#define TE_DCP_A_END
#define TE_DCP_B_END
#define TE_DCP_FIELD(type, name)
#define TE_DCP_ARRAY(type, name, len)
#define TE_DCP_STRING(name, src)                                                         \
    REC->__data_loc_##name = te_data_loc(te_len_##name, te_off);                         \
    memcpy((char *)REC + te_off, te_src_##name, te_len_##name - 1);                      \
    ((char *)REC)[te_off + te_len_##name - 1] = '\0';                                    \
    te_off += te_len_##name;
#define TE_DCP_STRLEN(name, src, len) TE_DCP_STRING(name, src)

// Helpers of the print arguments (output function only).
#define __get_str(name) ((const char *)REC + (REC->__data_loc_##name & 0xffff))
#define __print_flags(flag, delim, ...)                                                  \
    ([&]() {                                                                             \
        static const struct trace_print_flags te_tbl[] = { __VA_ARGS__,                  \
                                                           { (unsigned long)-1, nullptr } }; \
        return ftrace_print_flags_seq(p, delim, (unsigned long)(flag), te_tbl);          \
    }())
#define __print_symbols(value, ...)                                                      \
    ([&]() {                                                                             \
        static const struct trace_print_flags te_tbl[] = { __VA_ARGS__,                  \
                                                           { (unsigned long)-1, nullptr } }; \
        return ftrace_print_symbols_seq(p, (unsigned long)(value), te_tbl);              \
    }())
#define __print_hex(buf, len) ftrace_print_hex_seq(p, buf, len)

#define TE_OUT_PRINTF(fmt, ...) trace_seq_printf(s, fmt "\n", __VA_ARGS__)

#ifdef TOVRA_HOST
// Host unit tests build some firing sites without the tracing code.
#define TE_DECLARE_TRACEPOINT(name, proto, args)                                         \
    static inline void trace_##name(proto) {}                                            \
    static inline void trace_##name##_rcuidle(proto) {}
#else
#define TE_DECLARE_TRACEPOINT(name, proto, args)                                         \
    DECLARE_TRACE(name, TE_PARAMS(proto), TE_PARAMS(args))
#endif

#ifdef TRACE_EVENTS_DEFINE

#define TE_CLASS(cls, proto, args, tp_fields, tp_assign, fmt_text, ...)                        \
    struct ftrace_raw_##cls {                                                            \
        struct trace_entry ent;                                                          \
        TE_EACH_MEM(tp_fields)                                                              \
        char __data[]; /* dynamic data: right behind the last field, padding or not */   \
    };                                                                                   \
    static void ftrace_raw_event_##cls(void *te_data, proto)                             \
    {                                                                                    \
        struct ftrace_event_file *te_file = (struct ftrace_event_file *)te_data;         \
        unsigned long te_seen;                                                           \
        if (ftrace_event_file_silent(te_file, &te_seen))                                 \
            return;                                                                      \
        unsigned long te_irq_flags = arch_local_save_flags();                            \
        int te_pc = (int)(preempt_count() & ~PREEMPT_NEED_RESCHED);                      \
        u32 te_dyn = 0;                                                                  \
        TE_EACH_DSZ(tp_fields)                                                              \
        struct ring_buffer *te_buffer;                                                   \
        struct ring_buffer_event *te_event = trace_event_buffer_lock_reserve(            \
            &te_buffer, te_file, te_file->event_call->event.type,                        \
            sizeof(struct ftrace_raw_##cls) + te_dyn, te_irq_flags, te_pc);              \
        if (!te_event)                                                                   \
            return;                                                                      \
        struct ftrace_raw_##cls *REC =                                                   \
            (struct ftrace_raw_##cls *)ring_buffer_event_data(te_event);                 \
        u32 te_off = __builtin_offsetof(struct ftrace_raw_##cls, __data);                \
        /* The gaps between fields too: the place held older records. */                 \
        te_zero_tail(REC, sizeof(struct trace_entry), te_off);                           \
        TE_EACH_DCP(tp_fields)                                                              \
        te_zero_tail(REC, te_off, sizeof(*REC) + te_dyn);                                \
        { tp_assign }                                                                       \
        ftrace_event_file_commit(te_file, te_seen, te_buffer, te_event, REC, te_irq_flags, \
                                 te_pc);                                                 \
    }                                                                                    \
    static enum print_line_t ftrace_raw_output_##cls(struct trace_iterator *iter,        \
                                                     int flags, struct trace_event *te)  \
    {                                                                                    \
        (void)flags;                                                                     \
        struct trace_seq *s = &iter->seq;                                                \
        struct trace_seq *p = &iter->tmp_seq;                                            \
        (void)p;                                                                         \
        const struct ftrace_raw_##cls *REC = (const struct ftrace_raw_##cls *)iter->ent; \
        if (int ret = ftrace_raw_output_prep(iter, te))                                  \
            return (enum print_line_t)ret;                                               \
        if (!TE_OUT_PRINTF(__VA_ARGS__))                                                 \
            return TRACE_TYPE_PARTIAL_LINE;                                              \
        return TRACE_TYPE_HANDLED;                                                       \
    }                                                                                    \
    static int ftrace_define_fields_##cls(struct ftrace_event_call *event_call)         \
    {                                                                                    \
        using te_rec = struct ftrace_raw_##cls;                                          \
        int ret = 0;                                                                     \
        TE_EACH_DEF(tp_fields)                                                              \
        return ret;                                                                      \
    }                                                                                    \
    static const char print_fmt_##cls[] = fmt_text;                                      \
    static void perf_trace_##cls(void *te_data, proto)                                   \
    {                                                                                    \
        struct ftrace_event_call *te_call = (struct ftrace_event_call *)te_data;         \
        struct hlist_head *te_head = this_cpu_ptr(te_call->perf_events);                 \
        if (hlist_empty(te_head))                                                        \
            return;                                                                      \
        u32 te_dyn = 0;                                                                  \
        TE_EACH_DSZ(tp_fields)                                                              \
        /* With the u32 size before it, a raw record fills whole u64s. */                \
        u32 te_size = ((sizeof(struct ftrace_raw_##cls) + te_dyn + sizeof(u32) + 7) & ~7u) \
                      - sizeof(u32);                                                     \
        struct pt_regs te_regs;                                                          \
        perf_fetch_caller_regs(&te_regs, (unsigned long)__builtin_return_address(0));    \
        int te_rctx;                                                                     \
        struct ftrace_raw_##cls *REC = (struct ftrace_raw_##cls *)perf_trace_buf_prepare( \
            (int)te_size, (unsigned short)te_call->event.type, &te_regs, &te_rctx);      \
        if (!REC)                                                                        \
            return;                                                                      \
        u32 te_off = __builtin_offsetof(struct ftrace_raw_##cls, __data);                \
        /* The gaps between fields too: the place held older records. */                 \
        te_zero_tail(REC, sizeof(struct trace_entry), te_off);                           \
        TE_EACH_DCP(tp_fields)                                                              \
        te_zero_tail(REC, te_off, sizeof(*REC) + te_dyn);                                \
        { tp_assign }                                                                       \
        perf_trace_buf_submit(REC, te_size, te_rctx, 0, 1, &te_regs, te_head, nullptr);  \
    }                                                                                    \
    static struct ftrace_event_class event_class_##cls = {                               \
        .system = TE_STR(TRACE_SYSTEM),                                                  \
        .probe = (void *)ftrace_raw_event_##cls,                                         \
        .perf_probe = (void *)perf_trace_##cls,                                          \
        .reg = ftrace_event_reg,                                                         \
        .define_fields = ftrace_define_fields_##cls,                                     \
        .get_fields = nullptr,                                                           \
        .fields = LIST_HEAD_INIT(event_class_##cls.fields),                              \
        .raw_init = trace_event_raw_init,                                                \
    };                                                                                   \
    static struct trace_event_functions ftrace_event_type_funcs_##cls = {                \
        .trace = ftrace_raw_output_##cls,                                                \
    };

// An event's say on perf events that would use it: none unless the events
// header gives one with TRACE_EVENT_PERF_PERM before the event.
template <class Tag> struct te_perf_perm {
    static constexpr int (*fn)(struct ftrace_event_call *, struct perf_event *) = nullptr;
};
#define TRACE_EVENT_PERF_PERM(evt, expr)                                                \
    struct te_perm_tag_##evt;                                                           \
    template <> struct te_perf_perm<struct te_perm_tag_##evt> {                         \
        static int fn(struct ftrace_event_call *tp_event, struct perf_event *p_event)   \
        {                                                                               \
            (void)tp_event;                                                             \
            (void)p_event;                                                              \
            return expr;                                                                \
        }                                                                               \
    };

#define TE_EVENT(cls, evt)                                                              \
    TE_EVENT_CALL(cls, evt)                                                             \
    DEFINE_TRACE(evt);
#define TE_EVENT_CALL(cls, evt)                                                         \
    extern "C" struct ftrace_event_call event_##evt;                                    \
    struct ftrace_event_call event_##evt = {                                            \
        .list = LIST_HEAD_INIT(event_##evt.list),                                       \
        .event_class = &event_class_##cls,                                               \
        .name = #evt,                                                                   \
        .event = { .funcs = &ftrace_event_type_funcs_##cls },                            \
        .print_fmt = print_fmt_##cls,                                                    \
        .perf_perm = te_perf_perm<struct te_perm_tag_##evt>::fn,                         \
    };                                                                                   \
    static struct ftrace_event_call *const te_ptr_##evt __used                          \
        __section("_ftrace_events") = &event_##evt;
#define TE_EVENT_FN(cls, evt, reg, unreg)                                               \
    TE_EVENT_CALL(cls, evt)                                                             \
    DEFINE_TRACE_FN(evt, reg, unreg);

#else

#define TE_CLASS(...)
#define TRACE_EVENT_PERF_PERM(evt, expr)
#define TE_EVENT(cls, evt)
#define TE_EVENT_FN(cls, evt, reg, unreg)

#endif

// The print text is taken here, before the helpers in it are expanded.
#define DECLARE_EVENT_CLASS(cls, proto, args, fields, assign, fmt, ...)                  \
    TE_CLASS(cls, TE_PARAMS(proto), TE_PARAMS(args), TE_PARAMS(fields),                  \
             TE_PARAMS(assign), #fmt ", " #__VA_ARGS__, fmt, __VA_ARGS__)
#define DEFINE_EVENT(cls, name, proto, args)                                             \
    TE_DECLARE_TRACEPOINT(name, TE_PARAMS(proto), TE_PARAMS(args))                      \
    TE_EVENT(cls, name)
#define TRACE_EVENT(name, proto, args, fields, assign, fmt, ...)                         \
    TE_CLASS(name, TE_PARAMS(proto), TE_PARAMS(args), TE_PARAMS(fields),                 \
             TE_PARAMS(assign), #fmt ", " #__VA_ARGS__, fmt, __VA_ARGS__)                \
    DEFINE_EVENT(name, name, TE_PARAMS(proto), TE_PARAMS(args))
// Events of a class whose tracepoints call reg on their first probe and unreg
// after their last.
#define DEFINE_EVENT_FN(cls, name, proto, args, reg, unreg)                             \
    TE_DECLARE_TRACEPOINT(name, TE_PARAMS(proto), TE_PARAMS(args))                      \
    TE_EVENT_FN(cls, name, reg, unreg)
// An event whose tracepoint calls reg on its first probe and unreg after its last.
#define TRACE_EVENT_FN(name, proto, args, fields, assign, reg, unreg, fmt, ...)          \
    TE_CLASS(name, TE_PARAMS(proto), TE_PARAMS(args), TE_PARAMS(fields),                 \
             TE_PARAMS(assign), #fmt ", " #__VA_ARGS__, fmt, __VA_ARGS__)                \
    TE_DECLARE_TRACEPOINT(name, TE_PARAMS(proto), TE_PARAMS(args))                      \
    TE_EVENT_FN(name, name, reg, unreg)
