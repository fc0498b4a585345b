/*
 * Records a module's name together with what happened to it: its taints on loading, the call site
 * and local reference count on a get or put, or the wait flag and caller of a request. The get and
 * put events share one class, so they have the same layout and differ only in name. The count is
 * worked out by a helper at the moment the event fires, on the CPU that fires it.
 */
#pragma once
// The module loader's trace events: loading, freeing, references and
// requests to user space.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM module
#include <tovra/trace_events.h>
#include <tovra/module.h>
#include <tovra/percpu.h>

#ifdef TRACE_EVENTS_DEFINE
// This CPU's share of the count: its increments less its decrements.
static inline int trace_module_refcnt_here(struct module *mod)
{
    // Both counters are read through this one pointer, so they belong to the same CPU's pair even
    // if the task moves between the reads.
    struct module_ref *ref = this_cpu_ptr(mod->refptr);
    // The result can be negative: a module taken on CPU 0 and put on CPU 1 shows 1 on the first
    // and 0 - 1 = -1 on the second. Only the sum over the CPUs is the module's whole count.
    return (int)(ref->incs - ref->decs);
}
#endif

// The empty separator runs the taint letters together, so taints 0x401 print as "PC".
TRACE_EVENT(module_load,
    TP_PROTO(struct module *mod),
    TP_ARGS(mod),
    TP_FIELDS(__field(unsigned int, taints) __string(name, mod->name)),
    TP_ASSIGN(REC->taints = mod->taints;),
    "%s %s", __get_str(name), __print_flags(REC->taints, "", { 0x1, "P" }, { 0x2, "F" },
                                             { 0x400, "C" }))

TRACE_EVENT(module_free,
    TP_PROTO(struct module *mod),
    TP_ARGS(mod),
    TP_FIELDS(__string(name, mod->name)),
    TP_ASSIGN(),
    "%s", __get_str(name))

DECLARE_EVENT_CLASS(module_refcnt,
    TP_PROTO(struct module *mod, unsigned long ip),
    TP_ARGS(mod, ip),
    TP_FIELDS(__field(unsigned long, ip) __field(int, refcnt) __string(name, mod->name)),
    TP_ASSIGN(REC->ip = ip; REC->refcnt = trace_module_refcnt_here(mod);),
    "%s call_site=%pf refcnt=%d", __get_str(name), (void *)REC->ip, REC->refcnt)
DEFINE_EVENT(module_refcnt, module_get, TP_PROTO(struct module *mod, unsigned long ip),
             TP_ARGS(mod, ip))
DEFINE_EVENT(module_refcnt, module_put, TP_PROTO(struct module *mod, unsigned long ip),
             TP_ARGS(mod, ip))

TRACE_EVENT(module_request,
    TP_PROTO(const char *name, bool wait, unsigned long ip),
    TP_ARGS(name, wait, ip),
    TP_FIELDS(__field(unsigned long, ip) __field(bool, wait) __string(name, name)),
    TP_ASSIGN(REC->ip = ip; REC->wait = wait;),
    "%s wait=%d call_site=%pf", __get_str(name), (int)REC->wait, (void *)REC->ip)
