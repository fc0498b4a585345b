// The kernel's symbol table seen through lookups and the formatter.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/kallsyms.h>
#include <tovra/string.h>
#include <tovra/errno.h>

#define KEXPECT_STREQ(got, want)                                                    \
    KEXPECT(strcmp((got), (want)) == 0, "\"%s\" != \"%s\"", (got), (want))

extern "C" {
extern char _etext[];

// A function of known place, kept out of line and apart from its caller.
noinline unsigned long kallsyms_ktest_probe(void)
{
    asm volatile("");
    return (unsigned long)__builtin_return_address(0);
}

// Code of two names.
noinline unsigned long kallsyms_ktest_aliased(void)
{
    asm volatile("");
    return 1;
}
unsigned long kallsyms_ktest_alias(void) noexcept __attribute__((alias("kallsyms_ktest_aliased")));

// Its return address lies inside this function.
noinline unsigned long kallsyms_ktest_caller(void)
{
    unsigned long ret = kallsyms_ktest_probe();
    asm volatile("");
    return ret;
}
}

KTEST(kallsyms, name_and_address_round_trip)
{
    unsigned long addr = (unsigned long)&kallsyms_ktest_probe;
    KEXPECT_EQ(kallsyms_lookup_name("kallsyms_ktest_probe"), addr);
    KEXPECT_EQ(kallsyms_lookup_name("sprint_symbol"), (unsigned long)&sprint_symbol);
    KEXPECT_EQ(kallsyms_lookup_name("no_such_symbol_anywhere"), 0UL);

    char name[KSYM_NAME_LEN];
    unsigned long size = 0, offset = 1;
    char *modname = (char *)1;
    KASSERT(kallsyms_lookup(addr, &size, &offset, &modname, name) == name);
    KEXPECT_STREQ(name, "kallsyms_ktest_probe");
    KEXPECT_EQ(offset, 0UL);
    KEXPECT(modname == nullptr);
    KEXPECT(size > 0);

    // The last byte of the function is still in it; one further is not.
    KASSERT(kallsyms_lookup_size_offset(addr + size - 1, &size, &offset));
    KEXPECT_EQ(offset, size - 1);
    KASSERT(kallsyms_lookup(addr + size, &size, &offset, &modname, name));
    KEXPECT(strcmp(name, "kallsyms_ktest_probe") != 0);

    KEXPECT_EQ(lookup_symbol_name(addr + 1, name), 0);
    KEXPECT_STREQ(name, "kallsyms_ktest_probe");
    char mod[8] = "x";
    unsigned long fsize = 0;
    KEXPECT_EQ(lookup_symbol_attrs(addr + 1, &fsize, &offset, mod, name), 0);
    KEXPECT_STREQ(name, "kallsyms_ktest_probe");
    KEXPECT_EQ(offset, 1UL);
    KEXPECT(fsize > 0 && mod[0] == '\0');
    KEXPECT_EQ(lookup_symbol_name(0x1000, name), -ERANGE);
    KEXPECT_EQ(lookup_symbol_attrs(0x1000, &fsize, &offset, mod, name), -ERANGE);
}

KTEST(kallsyms, text_formats)
{
    unsigned long addr = (unsigned long)&kallsyms_ktest_probe;
    unsigned long size;
    KASSERT(kallsyms_lookup_size_offset(addr, &size, nullptr));

    char buf[KSYM_SYMBOL_LEN], want[KSYM_SYMBOL_LEN];
    snprintf(want, sizeof(want), "kallsyms_ktest_probe+0x2/%#lx", size);
    KEXPECT_EQ(sprint_symbol(buf, addr + 2), (int)strlen(want));
    KEXPECT_STREQ(buf, want);
    sprint_symbol_no_offset(buf, addr + 2);
    KEXPECT_STREQ(buf, "kallsyms_ktest_probe");

    // A return address just past a function's end names that function.
    sprint_backtrace(buf, addr + size);
    snprintf(want, sizeof(want), "kallsyms_ktest_probe+%#lx/%#lx", size, size);
    KEXPECT_STREQ(buf, want);

    // Outside any symbol: the address itself.
    KEXPECT_EQ(sprint_symbol(buf, 0x1234), 6);
    KEXPECT_STREQ(buf, "0x1234");
    sprint_backtrace(buf, 0x1234);
    KEXPECT_STREQ(buf, "0x1234");

    snprintf(buf, sizeof(buf), "[%pS|%ps|%pS]", (void *)(addr + 0x3), (void *)addr, (void *)0x10);
    snprintf(want, sizeof(want), "[kallsyms_ktest_probe+0x3/%#lx|kallsyms_ktest_probe|0x10]", size);
    KEXPECT_STREQ(buf, want);
}

KTEST(kallsyms, return_address_names_its_caller)
{
    unsigned long ret = kallsyms_ktest_caller();
    char buf[KSYM_SYMBOL_LEN];
    snprintf(buf, sizeof(buf), "%pS", (void *)ret);
    KEXPECT(strncmp(buf, "kallsyms_ktest_caller+0x", 24) == 0);
    snprintf(buf, sizeof(buf), "%pB", (void *)ret);
    KEXPECT(strncmp(buf, "kallsyms_ktest_caller+0x", 24) == 0);
}

// The end of the core text bounds its last symbol; every entry read in
// table order matches a lookup of its own address (aliases: the first).
namespace {
struct walk {
    unsigned long count, prev, mismatches;
};
}

static int check_entry(void *data, const char *name, struct module *mod, unsigned long addr)
{
    auto *w = (walk *)data;
    char found[KSYM_NAME_LEN];
    if (addr < w->prev || mod)
        w->mismatches++;
    // Aliases report the first of their names: only the first one checks.
    if (!w->count || addr != w->prev) {
        if (lookup_symbol_name(addr, found) || strcmp(found, name))
            w->mismatches++;
    }
    w->prev = addr;
    w->count++;
    return 0;
}

static int stop_at_second(void *data, const char *, struct module *, unsigned long)
{
    return ++*(int *)data == 2 ? 7 : 0;
}

KTEST(kallsyms, table_walk_agrees_with_lookups)
{
    walk w = {};
    KEXPECT_EQ(kallsyms_on_each_symbol(check_entry, &w), 0);
    KEXPECT(w.count > 100);
    KEXPECT_EQ(w.mismatches, 0UL);

    int calls = 0;
    KEXPECT_EQ(kallsyms_on_each_symbol(stop_at_second, &calls), 7);
    KEXPECT_EQ(calls, 2);

    unsigned long size, offset;
    KASSERT(kallsyms_lookup_size_offset((unsigned long)_etext - 1, &size, &offset));
    KEXPECT_EQ((unsigned long)_etext - 1 + (size - offset), (unsigned long)_etext);
}

namespace {
struct names_at {
    unsigned long addr;
    int count;
    char first[KSYM_NAME_LEN];
};
}

static int collect_names_at(void *data, const char *name, struct module *, unsigned long addr)
{
    auto *n = (names_at *)data;
    if (addr == n->addr && n->count++ == 0)
        strlcpy(n->first, name, sizeof(n->first));
    return 0;
}

// Two names of one address: a lookup reports the one first in the table,
// also from the middle of the code.
KTEST(kallsyms, aliases_report_the_first_name)
{
    names_at n = {};
    n.addr = (unsigned long)&kallsyms_ktest_aliased;
    kallsyms_on_each_symbol(collect_names_at, &n);
    KASSERT(n.count == 2);
    KEXPECT_EQ(kallsyms_lookup_name("kallsyms_ktest_alias"), n.addr);

    char name[KSYM_NAME_LEN];
    for (unsigned long off = 0; off < 2; off++) {
        KASSERT(lookup_symbol_name(n.addr + off, name) == 0);
        KEXPECT_STREQ(name, n.first);
    }
}
