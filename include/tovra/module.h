#pragma once
// Loadable-module references and on-demand loading.
// FIXME(module-loader issue): stand-in until the loader lands; everything is
// built in, so a reference on a NULL module always succeeds.
#include <tovra/types.h>

struct module;
#define THIS_MODULE ((struct module *)0)

static inline bool try_module_get(struct module *mod) { return true; }
static inline void module_put(struct module *mod) {}

extern "C" {
// Asks user space to load the module named by the format; 0 or a negative
// error. May sleep.
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
}
#define request_module(...) __request_module(true, __VA_ARGS__)
