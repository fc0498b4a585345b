#pragma once
// Execution domains: the handler record a task's base personality selects.
#include <tovra/types.h>
#include <uapi/tovra/personality.h>

struct module;
struct pt_regs;

typedef void (*handler_t)(int segment, struct pt_regs *regs);

// Registered records, a list under exec_domains_lock; next is null while
// a record is not registered.
struct exec_domain {
    const char *name;
    handler_t handler;
    unsigned char pers_low, pers_high;
    unsigned long *signal_map;
    unsigned long *signal_invmap;
    struct map_segment *err_map;
    struct map_segment *socktype_map;
    struct map_segment *sockopt_map;
    struct map_segment *af_map;
    struct module *module;
    struct exec_domain *next;
};

extern "C" {
extern struct exec_domain default_exec_domain;
// 0, -EINVAL for null, -EBUSY when already registered.
int register_exec_domain(struct exec_domain *ep);
// 0, or -EINVAL when ep is not registered.
int unregister_exec_domain(struct exec_domain *ep);
// Switches the current thread to the domain of personality's base.
int __set_personality(unsigned int personality);
void default_handler(int segment, struct pt_regs *regs);
}

static inline int set_personality(unsigned int personality)
{
    return __set_personality(personality);
}
