#pragma once
// Debug messages that an administrator switches on at run time. Every call
// site owns a descriptor in the "__verbose" section; the message costs one
// flag test while it is off. Queries (lib/dynamic_debug.cpp) change the
// flags by module, file, function, line range and format.
#include <tovra/types.h>
#include <tovra/compiler.h>

struct device;
struct net_device;

// What a descriptor prints: the message and its prefixes.
#define _DPRINTK_FLAGS_NONE         0
#define _DPRINTK_FLAGS_PRINT        (1 << 0)
#define _DPRINTK_FLAGS_INCL_MODNAME (1 << 1)
#define _DPRINTK_FLAGS_INCL_FUNCNAME (1 << 2)
#define _DPRINTK_FLAGS_INCL_LINENO  (1 << 3)
#define _DPRINTK_FLAGS_INCL_TID     (1 << 4)
#define _DPRINTK_FLAGS_DEFAULT      _DPRINTK_FLAGS_NONE

// One call site. Modules carry an array of these: the layout is fixed.
struct _ddebug {
    const char *modname;
    const char *function;
    const char *filename;   // the compiler's full source path
    const char *format;
    unsigned int lineno : 18;
    unsigned int flags : 8;
} __aligned(8);
static_assert(sizeof(struct _ddebug) == 24);
static_assert(alignof(struct _ddebug) == 8);

extern "C" {
// Registers a module's call sites under a copy of name: 0 or -ENOMEM.
int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *name);
// Drops every table of that name: 0, or -ENOENT when there was none.
int ddebug_remove_module(const char *mod_name);
// Runs ';'- or newline-separated queries, with module preset when not
// NULL: the number of call sites matched, or the last query's error.
int ddebug_exec_queries(char *query, const char *modname);
// The "dyndbg" parameter of a module (also "mod.dyndbg"): 0 after running
// the value (or "+p") as a query, -ENOENT for any other parameter.
int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *modname);

__printf(2, 3) void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...);
__printf(3, 4) void __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev,
                                      const char *fmt, ...);
__printf(3, 4) void __dynamic_netdev_dbg(struct _ddebug *descriptor, const struct net_device *dev,
                                         const char *fmt, ...);
}

#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "kernel"
#endif

// The image's descriptors are sorted by module through their section names;
// a module keeps them in one section that its loader looks up.
#ifdef MODULE
#define DDEBUG_SECTION "__verbose"
#else
#define DDEBUG_SECTION "__verbose." KBUILD_MODNAME
#endif

// Constant-initialised: a format that is no constant (a conditional, say)
// would leave the descriptor's format null for the control file to read.
#define DEFINE_DYNAMIC_DEBUG_METADATA(name, fmt)                                 \
    static constinit struct _ddebug name __used __aligned(8) __section(DDEBUG_SECTION) = { \
        KBUILD_MODNAME, __func__, __FILE__, (fmt), __LINE__, _DPRINTK_FLAGS_DEFAULT }

#define dynamic_pr_debug(fmt, ...)                                                \
    do {                                                                         \
        DEFINE_DYNAMIC_DEBUG_METADATA(descriptor, pr_fmt(fmt));                  \
        if (unlikely(descriptor.flags & _DPRINTK_FLAGS_PRINT))                   \
            __dynamic_pr_debug(&descriptor, pr_fmt(fmt), ##__VA_ARGS__);         \
    } while (0)

#define dynamic_dev_dbg(dev, fmt, ...)                                            \
    do {                                                                         \
        DEFINE_DYNAMIC_DEBUG_METADATA(descriptor, fmt);                          \
        if (unlikely(descriptor.flags & _DPRINTK_FLAGS_PRINT))                   \
            __dynamic_dev_dbg(&descriptor, dev, fmt, ##__VA_ARGS__);             \
    } while (0)

#define dynamic_netdev_dbg(dev, fmt, ...)                                         \
    do {                                                                         \
        DEFINE_DYNAMIC_DEBUG_METADATA(descriptor, fmt);                          \
        if (unlikely(descriptor.flags & _DPRINTK_FLAGS_PRINT))                   \
            __dynamic_netdev_dbg(&descriptor, dev, fmt, ##__VA_ARGS__);          \
    } while (0)
