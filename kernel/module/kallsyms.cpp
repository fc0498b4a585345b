// Which module an address belongs to, the modules' exception tables and
// their symbols for /proc/kallsyms and address lookups.
#include "internal.h"
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/rculist.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/kallsyms.h>
#include <x86/extable.h>

extern "C" {

static bool within(unsigned long addr, const void *start, unsigned long size)
{
    return addr >= (unsigned long)start && addr - (unsigned long)start < size;
}

static bool within_module_init(unsigned long addr, const struct module *mod)
{
    return within(addr, mod->module_init, mod->init_size);
}

static bool within_module_core(unsigned long addr, const struct module *mod)
{
    return within(addr, mod->module_core, mod->core_size);
}

// Preemption disabled or module_mutex held.
struct module *__module_address(unsigned long addr)
{
    if (addr < module_addr_min || addr > module_addr_max)
        return nullptr;
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (within_module_core(addr, mod) || within_module_init(addr, mod))
            return mod;
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(__module_address);

struct module *__module_text_address(unsigned long addr)
{
    struct module *mod = __module_address(addr);
    if (mod && !within(addr, mod->module_init, mod->init_text_size) &&
        !within(addr, mod->module_core, mod->core_text_size))
        mod = nullptr;
    return mod;
}
EXPORT_SYMBOL_GPL(__module_text_address);

bool is_module_address(unsigned long addr)
{
    preempt_disable();
    bool ret = __module_address(addr) != nullptr;
    preempt_enable();
    return ret;
}

bool is_module_text_address(unsigned long addr)
{
    preempt_disable();
    bool ret = __module_text_address(addr) != nullptr;
    preempt_enable();
    return ret;
}

bool is_module_percpu_address(unsigned long addr)
{
    bool ret = false;
    preempt_disable();
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED || !mod->percpu_size)
            continue;
        int cpu;
        for_each_possible_cpu(cpu) {
            if (within(addr, per_cpu_ptr(mod->percpu, cpu), mod->percpu_size)) {
                ret = true;
                break;
            }
        }
        if (ret)
            break;
    }
    preempt_enable();
    return ret;
}

const struct exception_table_entry *search_module_extables(unsigned long addr)
{
    const struct exception_table_entry *e = nullptr;
    preempt_disable();
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        // Either end may be from before or after a trim: every mix lies
        // inside the table and holds every entry of the core.
        const struct exception_table_entry *start = READ_ONCE(mod->extable);
        const struct exception_table_entry *end = READ_ONCE(mod->extable_end);
        if (start >= end)
            continue;
        e = search_extable(start, end - 1, addr);
        if (e)
            break;
    }
    preempt_enable();
    return e;
}

// After init: the entries of the freed init text go. The table is sorted,
// so they sit together at one end or both.
// Lock-free searches read the two ends as separate words. A start and a
// count would not do: the old start with the new count drops core entries
// from the back when init entries are trimmed from the front. Each end
// moves only over init entries, so any mix of old and new ends still spans
// every core entry; init entries seen meanwhile are harmless until the
// grace period before the init text is freed.
void trim_init_extable(struct module *m)
{
    struct exception_table_entry *start = m->extable;
    struct exception_table_entry *end = m->extable_end;
    while (start < end && within_module_init(ex_insn_addr(start), m))
        start++;
    while (start < end && within_module_init(ex_insn_addr(end - 1), m))
        end--;
    WRITE_ONCE(m->extable, start);
    WRITE_ONCE(m->extable_end, end);
    m->num_exentries = (unsigned int)(end - start);
}

// ---- Symbols -----------------------------------------------------------------------

// One consistent view of a module's symbols. After init the loader switches
// from the full tables to the core copies: it first sets the count to 0,
// waits for a grace period and stores the count last, so a reader that
// takes the count first never pairs it with the other tables.
struct mod_symbols {
    const Elf32_Sym *symtab;
    const char *strtab;
    unsigned int num;
};

static mod_symbols module_symbols(const struct module *mod)
{
    mod_symbols s;
    s.num = READ_ONCE(mod->num_symtab);
    smp_rmb();
    s.symtab = READ_ONCE(mod->symtab);
    s.strtab = READ_ONCE(mod->strtab);
    return s;
}

// "$a", "$t" or "$d", alone or followed by a dot.
static bool is_mapping_symbol(const char *name)
{
    return name[0] == '$' && (name[1] == 'a' || name[1] == 't' || name[1] == 'd') &&
           (name[2] == '\0' || name[2] == '.');
}

static const char *get_ksymbol(struct module *mod, unsigned long addr, unsigned long *size,
                               unsigned long *offset)
{
    unsigned int best = 0;
    unsigned long nextval;
    // The text of the region that holds addr bounds the search.
    if (within_module_init(addr, mod))
        nextval = (unsigned long)mod->module_init + mod->init_text_size;
    else
        nextval = (unsigned long)mod->module_core + mod->core_text_size;

    const mod_symbols ms = module_symbols(mod);
    for (unsigned int i = 1; i < ms.num; i++) {
        const Elf32_Sym *s = &ms.symtab[i];
        if (s->st_shndx == SHN_UNDEF)
            continue;
        // Mapping symbols name no function.
        const char *name = ms.strtab + s->st_name;
        if (name[0] == '\0' || is_mapping_symbol(name))
            continue;
        if (s->st_value <= addr && s->st_value > ms.symtab[best].st_value)
            best = i;
        if (s->st_value > addr && s->st_value < nextval)
            nextval = s->st_value;
    }
    if (!best)
        return nullptr;
    if (size)
        *size = nextval - ms.symtab[best].st_value;
    if (offset)
        *offset = addr - ms.symtab[best].st_value;
    return ms.strtab + ms.symtab[best].st_name;
}

// Preemption disabled. namebuf holds KSYM_NAME_LEN bytes.
const char *module_address_lookup(unsigned long addr, unsigned long *size,
                                  unsigned long *offset, char **modname, char *namebuf)
{
    const char *ret = nullptr;
    preempt_disable();
    struct module *mod = __module_address(addr);
    if (mod) {
        if (modname)
            *modname = mod->name;
        ret = get_ksymbol(mod, addr, size, offset);
        // The module may go once preemption is back on: copy the name.
        if (ret) {
            strlcpy(namebuf, ret, 128);
            ret = namebuf;
        }
    }
    preempt_enable();
    return ret;
}

// Symbol symnum over all formed modules in list order; -ERANGE past the end.
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name,
                       char *module_name, int *exported)
{
    preempt_disable();
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        const mod_symbols ms = module_symbols(mod);
        if (symnum < ms.num) {
            const Elf32_Sym *s = &ms.symtab[symnum];
            *value = s->st_value;
            *type = (char)s->st_info;
            strlcpy(name, ms.strtab + s->st_name, 128);
            strlcpy(module_name, mod->name, MODULE_NAME_LEN);
            // Exported by this module: a same-named export elsewhere, or an
            // import, is not the module's own.
            const struct kernel_symbol *ks = bsearch_symbol(name, mod->syms,
                                                            mod->syms + mod->num_syms);
            *exported = ks && ks->value == *value;
            preempt_enable();
            return 0;
        }
        symnum -= ms.num;
    }
    preempt_enable();
    return -ERANGE;
}

// The symbol of a module that holds addr: 0, or -ERANGE. symname holds
// KSYM_NAME_LEN bytes.
int lookup_module_symbol_name(unsigned long addr, char *symname)
{
    return lookup_module_symbol_attrs(addr, nullptr, nullptr, nullptr, symname);
}

// As lookup_module_symbol_name, with the symbol's size, addr's offset in it
// and the module's name (MODULE_NAME_LEN bytes); each may be null.
int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
                               char *modname, char *name)
{
    int ret = -ERANGE;
    preempt_disable();
    struct module *mod = __module_address(addr);
    if (mod) {
        const char *sym = get_ksymbol(mod, addr, size, offset);
        if (sym) {
            if (modname)
                strlcpy(modname, mod->name, MODULE_NAME_LEN);
            strlcpy(name, sym, KSYM_NAME_LEN);
            ret = 0;
        }
    }
    preempt_enable();
    return ret;
}

// Preemption disabled. The first symbol of that name that mod defines.
unsigned long mod_find_symname(struct module *mod, const char *name)
{
    const mod_symbols ms = module_symbols(mod);
    for (unsigned int i = 0; i < ms.num; i++)
        if (ms.symtab[i].st_info != 'U' && strcmp(name, ms.strtab + ms.symtab[i].st_name) == 0)
            return ms.symtab[i].st_value;
    return 0;
}

// "module:symbol" looks only in that module.
unsigned long module_kallsyms_lookup_name(const char *name)
{
    unsigned long ret = 0;
    const char *colon = strchr(name, ':');
    preempt_disable();
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        const char *sym = name;
        if (colon) {
            if ((size_t)(colon - name) != strlen(mod->name) ||
                strncmp(name, mod->name, (size_t)(colon - name)) != 0)
                continue;
            sym = colon + 1;
        }
        ret = mod_find_symname(mod, sym);
        if (ret)
            break;
    }
    preempt_enable();
    return ret;
}

// Every symbol of every formed module, in list order, with preemption
// disabled: fn must not sleep. Stops at fn's first non-zero result.
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
                                   void *data)
{
    int ret = 0;
    preempt_disable();
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        const mod_symbols ms = module_symbols(mod);
        for (unsigned int i = 0; i < ms.num && !ret; i++)
            ret = fn(data, ms.strtab + ms.symtab[i].st_name, mod, ms.symtab[i].st_value);
        if (ret)
            break;
    }
    preempt_enable();
    return ret;
}

} // extern "C"
