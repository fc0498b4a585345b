#pragma once
#include <tovra/compiler.h>

// Exported symbols: an entry of the kernel's symbol table that modules link
// against. FIXME(#38): version checksums come with the loader.
struct kernel_symbol {
    unsigned long value;
    const char *name;
};

#ifdef TOVRA_HOST
#define EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_GPL(sym)
#else
#define __EXPORT_SYMBOL(sym, sec)                                               \
    extern "C" const char __kstrtab_##sym[];                                    \
    extern "C" const char __kstrtab_##sym[] __section("__ksymtab_strings") __aligned(1) = #sym; \
    extern "C" const struct kernel_symbol __ksymtab_##sym __used                \
        __section("___ksymtab" sec "+" #sym) __aligned(4) = { (unsigned long)&sym, __kstrtab_##sym }
#define EXPORT_SYMBOL(sym)      __EXPORT_SYMBOL(sym, "")
#define EXPORT_SYMBOL_GPL(sym)  __EXPORT_SYMBOL(sym, "_gpl")
#endif
