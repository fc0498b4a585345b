#pragma once
#include <tovra/compiler.h>

// Exported symbols: an entry of the kernel's (or a module's) symbol table
// that modules link against, with the checksum of the symbol's type that an
// importing module must have been built with.
struct kernel_symbol {
    unsigned long value;
    const char *name;
};
static_assert(sizeof(struct kernel_symbol) == 8);

// The checksum of a type: a CRC-32 of the compiler's spelling of it. A
// kernel and its modules are built by the same compiler from the same
// headers, so a changed prototype changes the checksum.
template <typename T>
constexpr unsigned long __symbol_crc()
{
    unsigned int crc = 0xffffffffu;
    for (const char *s = __PRETTY_FUNCTION__; *s; s++) {
        crc ^= (unsigned char)*s;
        for (int i = 0; i < 8; i++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

#ifdef TOVRA_HOST
#define EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_GPL(sym)
#else
// One table entry per export, in a section of its own named after it: the
// link sorts these sections by name, so that every table, and its parallel
// checksum table, is sorted by symbol name.
#define __EXPORT_SYMBOL_CRC(sym, sec, crc)                                      \
    extern "C" const char __kstrtab_##sym[];                                    \
    extern "C" const char __kstrtab_##sym[] __section("__ksymtab_strings") __aligned(1) = #sym; \
    extern "C" const struct kernel_symbol __ksymtab_##sym __used                \
        __section("___ksymtab" sec "+" #sym) __aligned(4) = { (unsigned long)&sym, __kstrtab_##sym }; \
    extern "C" const unsigned long __kcrctab_##sym;                             \
    extern "C" const unsigned long __kcrctab_##sym __used                       \
        __section("___kcrctab" sec "+" #sym) __aligned(4) = (crc)
#define __EXPORT_SYMBOL(sym, sec) __EXPORT_SYMBOL_CRC(sym, sec, __symbol_crc<decltype(sym)>())
#define EXPORT_SYMBOL(sym)      __EXPORT_SYMBOL(sym, "")
#define EXPORT_SYMBOL_GPL(sym)  __EXPORT_SYMBOL(sym, "_gpl")
#endif
