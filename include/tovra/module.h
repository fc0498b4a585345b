#pragma once
// Loadable-module references and on-demand loading.
// FIXME(#38): stand-in until the loader lands; everything is
// built in, so a reference on a NULL module always succeeds.
#include <tovra/types.h>
#include <tovra/kmod.h>     // request_module

struct module;
#define THIS_MODULE ((struct module *)0)

static inline bool try_module_get(struct module *mod) { return true; }
static inline void module_put(struct module *mod) {}
// For a caller that already holds a reference.
static inline void __module_get(struct module *mod) {}
