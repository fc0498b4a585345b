// Symbol lookups in modules on a formed module of known layout, linked into
// the module list for the case: names by address with mapping symbols
// skipped, sizes bounded by the next symbol or the end of the text,
// "module:symbol" names, undefined entries never found, and the walks
// over every symbol.
#include <tovra/ktest.h>
#include <tovra/module.h>
#include <tovra/kallsyms.h>
#include <tovra/mutex.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <uapi/tovra/elf.h>

namespace {

// The loader leaves each symbol's type letter in st_info.
struct fake_symbol {
    const char *name;
    char type;
    unsigned int offset;     // in the core
};
// fm_gamma is first an import whose value would be wrong, then defined.
constexpr fake_symbol fake_symbols[] = {
    { "", 0, 0 },
    { "fm_gamma", 'U', 40 },
    { "fm_alpha", 't', 0 },
    { "$d", 't', 8 },
    { "fm_beta", 'T', 16 },
    { "fm_gamma", 't', 24 },
};
constexpr unsigned int NSYMS = ARRAY_SIZE(fake_symbols);
constexpr unsigned int TEXT_SIZE = 32;

struct module fake_mod;
Elf32_Sym fake_symtab[NSYMS];
char fake_strtab[64];
char fake_core[64] __aligned(16);

unsigned long core_at(unsigned int offset)
{
    return (unsigned long)fake_core + offset;
}

// Links fake_mod into the module list and takes it out again.
class fake_module {
public:
    fake_module()
    {
        memset(&fake_mod, 0, sizeof(fake_mod));
        strlcpy(fake_mod.name, "kt_fakemod", sizeof(fake_mod.name));
        fake_mod.state = MODULE_STATE_LIVE;
        fake_mod.module_core = fake_core;
        fake_mod.core_size = sizeof(fake_core);
        fake_mod.core_text_size = TEXT_SIZE;
        unsigned int str = 0;
        for (unsigned int i = 0; i < NSYMS; i++) {
            const fake_symbol &f = fake_symbols[i];
            Elf32_Sym &s = fake_symtab[i];
            s.st_name = str;
            s.st_value = i ? (Elf32_Addr)core_at(f.offset) : 0;
            s.st_info = (unsigned char)f.type;
            s.st_shndx = f.type == 'U' || !i ? 0 : 1;
            strcpy(fake_strtab + str, f.name);
            str += (unsigned int)strlen(f.name) + 1;
        }
        fake_mod.symtab = fake_symtab;
        fake_mod.num_symtab = NSYMS;
        fake_mod.strtab = fake_strtab;
        mutex_guard g(&module_mutex);
        saved_min_ = module_addr_min;
        saved_max_ = module_addr_max;
        module_addr_min = min(module_addr_min, core_at(0));
        module_addr_max = max(module_addr_max, core_at(sizeof(fake_core)));
        list_add_rcu(&fake_mod.list, &modules);
    }
    ~fake_module()
    {
        {
            mutex_guard g(&module_mutex);
            list_del_rcu(&fake_mod.list);
            module_addr_min = saved_min_;
            module_addr_max = saved_max_;
        }
        synchronize_sched();
    }

private:
    unsigned long saved_min_, saved_max_;
};

struct visit {
    const struct module *mod;
    const char *stop_at;        // a name that ends the walk, or null
    unsigned int seen;          // symbols of mod visited
    bool saw_beta;
};

int visit_symbol(void *data, const char *name, struct module *mod, unsigned long addr)
{
    auto *v = (visit *)data;
    if (mod != v->mod)
        return 0;
    v->seen++;
    if (!strcmp(name, "fm_beta") && addr == core_at(16))
        v->saw_beta = true;
    return v->stop_at && !strcmp(name, v->stop_at) ? 7 : 0;
}

} // namespace

KTEST(module_kallsyms, names_sizes_and_offsets_by_address)
{
    fake_module fm;
    struct { unsigned int at; const char *name; unsigned long size, offset; } cases[] = {
        { 0, "fm_alpha", 16, 0 },
        { 10, "fm_alpha", 16, 10 },     // past the mapping symbol at 8
        { 18, "fm_beta", 8, 2 },
        { 30, "fm_gamma", 8, 6 },       // bounded by the end of the text
    };
    for (auto &c : cases) {
        char name[KSYM_NAME_LEN], modname[MODULE_NAME_LEN];
        unsigned long size = 0, offset = 0;
        KEXPECT_EQ(lookup_module_symbol_attrs(core_at(c.at), &size, &offset, modname, name), 0,
                   "at %u", c.at);
        KEXPECT(!strcmp(name, c.name), "at %u: %s", c.at, name);
        KEXPECT_EQ(size, c.size, "at %u", c.at);
        KEXPECT_EQ(offset, c.offset, "at %u", c.at);
        KEXPECT(!strcmp(modname, "kt_fakemod"), "%s", modname);
        KEXPECT_EQ(lookup_module_symbol_name(core_at(c.at), name), 0, "at %u", c.at);
        KEXPECT(!strcmp(name, c.name), "at %u: %s", c.at, name);
        // The kernel-wide lookups go on to the modules.
        KEXPECT_EQ(lookup_symbol_name(core_at(c.at), name), 0, "at %u", c.at);
        KEXPECT(!strcmp(name, c.name), "at %u: %s", c.at, name);
    }
    char name[KSYM_NAME_LEN];
    KEXPECT_EQ(lookup_module_symbol_name(core_at(sizeof(fake_core)), name), -ERANGE);
    KEXPECT_EQ(lookup_symbol_name(core_at(sizeof(fake_core)), name), -ERANGE);
}

KTEST(module_kallsyms, names_find_defined_symbols_only)
{
    fake_module fm;
    KEXPECT_EQ(mod_find_symname(&fake_mod, "fm_gamma"), core_at(24));
    KEXPECT_EQ(mod_find_symname(&fake_mod, "fm_none"), 0UL);
    struct { const char *name; unsigned long addr; } cases[] = {
        { "fm_gamma", core_at(24) },
        { "kt_fakemod:fm_beta", core_at(16) },
        { "kt_fake:fm_beta", 0 },
        { "kt_fakemodx:fm_beta", 0 },
        { "kt_fakemod:fm_none", 0 },
    };
    for (auto &c : cases)
        KEXPECT_EQ(kallsyms_lookup_name(c.name), c.addr, "%s", c.name);
}

KTEST(module_kallsyms, walks_visit_every_symbol_and_stop_on_request)
{
    fake_module fm;
    visit all = { &fake_mod, nullptr, 0, false };
    KEXPECT_EQ(module_kallsyms_on_each_symbol(visit_symbol, &all), 0);
    KEXPECT_EQ(all.seen, NSYMS);
    KEXPECT(all.saw_beta);
    visit kernel_wide = { &fake_mod, nullptr, 0, false };
    KEXPECT_EQ(kallsyms_on_each_symbol(visit_symbol, &kernel_wide), 0);
    KEXPECT_EQ(kernel_wide.seen, NSYMS);
    visit stopped = { &fake_mod, "fm_alpha", 0, false };
    KEXPECT_EQ(module_kallsyms_on_each_symbol(visit_symbol, &stopped), 7);
    KEXPECT_EQ(stopped.seen, 3u);
    KEXPECT(!stopped.saw_beta);
}

// The type letter's case in /proc/kallsyms: a symbol is exported when the
// module's own export table holds its name with its value; an import or a
// name exported only elsewhere (the kernel's printk) is not.
KTEST(module_kallsyms, exported_means_in_the_module_own_table)
{
    fake_module fm;
    static const struct kernel_symbol exports[] = {
        { core_at(0), "fm_alpha" },
        { core_at(20), "fm_beta" },     // another value
    };
    fake_mod.syms = exports;
    fake_mod.num_syms = ARRAY_SIZE(exports);
    strcpy(fake_strtab + fake_symtab[1].st_name, "printk");
    struct {
        unsigned int symnum;
        const char *name;
        int exported;
    } const cases[] = {
        { 1, "printk", 0 }, { 2, "fm_alpha", 1 }, { 4, "fm_beta", 0 }, { 5, "fm_gamma", 0 },
    };
    for (const auto &c : cases) {
        unsigned long value;
        char type, name[KSYM_NAME_LEN], modname[MODULE_NAME_LEN];
        int exported = -1;
        KASSERT(module_get_kallsym(c.symnum, &value, &type, name, modname, &exported) == 0);
        KEXPECT(!strcmp(name, c.name) && !strcmp(modname, "kt_fakemod"), "%s", name);
        KEXPECT_EQ(exported, c.exported, "%s", c.name);
    }
}

// A module still being formed is not looked at.
KTEST(module_kallsyms, unformed_module_is_skipped)
{
    fake_module fm;
    fake_mod.state = MODULE_STATE_UNFORMED;
    char name[KSYM_NAME_LEN];
    KEXPECT_EQ(lookup_module_symbol_name(core_at(18), name), -ERANGE);
    KEXPECT_EQ(kallsyms_lookup_name("kt_fakemod:fm_beta"), 0UL);
    visit v = { &fake_mod, nullptr, 0, false };
    KEXPECT_EQ(module_kallsyms_on_each_symbol(visit_symbol, &v), 0);
    KEXPECT_EQ(v.seen, 0u);
}
