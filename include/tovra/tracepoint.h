#pragma once
// Tracepoints: named hooks in kernel and module code whose call site is a
// static-key branch, a no-op until a probe is connected to the name.
// Probes connect by name, also before the code that defines the hook is
// loaded.
//
//   In a header:   DECLARE_TRACE(foo_bar, TP_PROTO(int a, void *p), TP_ARGS(a, p));
//   In one file:   DEFINE_TRACE(foo_bar);
//   At the site:   trace_foo_bar(a, p);
//                  trace_foo_bar_rcuidle(a, p);   // where RCU does not watch
//   A probe:       void probe(void *data, int a, void *p);
//                  register_trace_foo_bar(probe, data);   // 0 or -errno
//
// Probes run with preemption off (an RCU-sched read section) and must not
// sleep; a probe array is freed one RCU-sched grace period after it is
// replaced.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/jump_label.h>
#include <tovra/rcupdate.h>
#include <tovra/preempt.h>

struct module;
struct notifier_block;
struct tp_module;

struct tracepoint_func {
    void *func;     // null ends an array
    void *data;
};

struct tracepoint {
    const char *name;
    struct static_key key;              // on while the hook has probes
    void (*regfunc)(void);              // on the first probe
    void (*unregfunc)(void);            // on losing the last probe
    struct tracepoint_func *funcs;      // read by the site under RCU-sched
};

struct tracepoint_iter {
    struct tp_module *module;           // null while in the kernel's own table
    struct tracepoint *const *tracepoint;
};

extern "C" {
extern struct tracepoint *const __start___tracepoints_ptrs[];
extern struct tracepoint *const __stop___tracepoints_ptrs[];

// 0, -EEXIST for a (probe, data) pair already connected, -EINVAL, -ENOMEM.
// May sleep.
int tracepoint_probe_register(const char *name, void *probe, void *data);
// 0, or -ENOENT when the name has no probes. May sleep.
int tracepoint_probe_unregister(const char *name, void *probe, void *data);
// Change only the registry; tracepoint_probe_update_all applies the batch.
int tracepoint_probe_register_noupdate(const char *name, void *probe, void *data);
int tracepoint_probe_unregister_noupdate(const char *name, void *probe, void *data);
void tracepoint_probe_update_all(void);

void tracepoint_iter_start(struct tracepoint_iter *iter);
void tracepoint_iter_next(struct tracepoint_iter *iter);
void tracepoint_iter_stop(struct tracepoint_iter *iter);
void tracepoint_iter_reset(struct tracepoint_iter *iter);

// The regfunc and unregfunc of the system-call entry and exit hooks.
// How many system-call hooks are in use; fork reads it under the
// tasklist lock, which its changes hold.
extern int sys_tracepoint_refcount;
void syscall_regfunc(void);
void syscall_unregfunc(void);
// True when the module carries a taint other than staging or out-of-tree:
// its hooks are left alone.
bool trace_module_has_bad_taint(struct module *mod);
// The module notifier (priority 0), exposed for the tests that feed it.
int tracepoint_module_notify(struct notifier_block *self, unsigned long val, void *data);
}

#define TP_PROTO(args...) args
#define TP_ARGS(args...) args
#define TP_CONDITION(args...) args

// Calls every probe of tp; the site's branch is already taken.
#define __DO_TRACE(tp, proto, args)                                             \
    do {                                                                        \
        rcu_read_lock_sched_notrace();                                          \
        struct tracepoint_func *__it = rcu_dereference_sched((tp)->funcs);      \
        if (__it) {                                                             \
            for (; __it->func; __it++) {                                        \
                void *__data = __it->data;                                      \
                ((void (*)(proto))(__it->func))(args);                          \
            }                                                                   \
        }                                                                       \
        rcu_read_unlock_sched_notrace();                                        \
    } while (0)

#define __DECLARE_TRACE(name, proto, args, data_proto, data_args)               \
    extern "C" struct tracepoint __tracepoint_##name;                           \
    static __always_inline void trace_##name(proto)                             \
    {                                                                           \
        if (static_key_false(&__tracepoint_##name.key))                         \
            __DO_TRACE(&__tracepoint_##name, TP_PROTO(data_proto), TP_ARGS(data_args)); \
    }                                                                           \
    /* For sites where RCU does not watch this CPU (idle): the probes run */ \
    /* inside an interrupt-like RCU section. */                                \
    static __always_inline void trace_##name##_rcuidle(proto)                   \
    {                                                                           \
        if (static_key_false(&__tracepoint_##name.key)) {                       \
            rcu_irq_enter();                                                    \
            __DO_TRACE(&__tracepoint_##name, TP_PROTO(data_proto), TP_ARGS(data_args)); \
            rcu_irq_exit();                                                     \
        }                                                                       \
    }                                                                           \
    static inline int register_trace_##name(void (*probe)(data_proto), void *data) \
    {                                                                           \
        return tracepoint_probe_register(#name, (void *)probe, data);           \
    }                                                                           \
    static inline int unregister_trace_##name(void (*probe)(data_proto), void *data) \
    {                                                                           \
        return tracepoint_probe_unregister(#name, (void *)probe, data);         \
    }                                                                           \
    static inline void check_trace_callback_type_##name(void (*)(data_proto)) {}

#define DECLARE_TRACE(name, proto, args)                                        \
    __DECLARE_TRACE(name, TP_PROTO(proto), TP_ARGS(args),                       \
                    TP_PROTO(void *__data, proto), TP_ARGS(__data, args))
#define DECLARE_TRACE_NOARGS(name)                                              \
    __DECLARE_TRACE(name, void, , void *__data, __data)

// The hook itself: its name in __tracepoints_strings, the structure in
// __tracepoints, a pointer in the table __tracepoints_ptrs that the kernel
// and the module loader walk.
#define DEFINE_TRACE_FN(name, reg, unreg)                                       \
    static const char __tpstrtab_##name[] __section("__tracepoints_strings")   \
        __used = #name;                                                         \
    extern "C" {                                                                \
    struct tracepoint __tracepoint_##name __section("__tracepoints") __used =   \
        { __tpstrtab_##name, STATIC_KEY_INIT_FALSE, reg, unreg, nullptr };      \
    }                                                                           \
    static struct tracepoint *const __tracepoint_ptr_##name __used              \
        __section("__tracepoints_ptrs") = &__tracepoint_##name
#define DEFINE_TRACE(name) DEFINE_TRACE_FN(name, nullptr, nullptr)
