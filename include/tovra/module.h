#pragma once
// Loadable modules: the descriptor every module file carries, references on
// modules, the module list and the declarations a module's source uses.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/list.h>
#include <tovra/init.h>
#include <tovra/kmod.h>             // request_module
#include <tovra/export.h>
#include <tovra/moduleparam.h>
#include <tovra/module_kobject.h>
#include <uapi/tovra/module.h>

struct notifier_block;
struct kernel_param;
struct exception_table_entry;
struct bug_entry;
struct jump_entry;
struct tracepoint;
struct ftrace_event_call;
struct module_sect_attrs;
struct module_notes_attrs;
struct elf32_sym;

enum module_state {
    MODULE_STATE_LIVE = 0,      // running
    MODULE_STATE_COMING = 1,    // exports visible, init running
    MODULE_STATE_GOING = 2,     // init failed or unload under way
    MODULE_STATE_UNFORMED = 3,  // on the list only to hold the name
};

// Per-CPU reference counts: the count is the sum of incs less the sum of decs.
struct module_ref {
    unsigned long incs;
    unsigned long decs;
} __aligned(2 * sizeof(unsigned long));

// One dependency: source imports from target and holds one reference on it.
struct module_use {
    struct list_head source_list;
    struct list_head target_list;
    struct module *source, *target;
};

struct mod_arch_specific {};

// The layout is part of the module file format: a module's build fills a
// prototype of it (name, init, exit) that the loader copies into place.
struct module {
    enum module_state state;
    struct list_head list;
    char name[MODULE_NAME_LEN];
    struct module_kobject mkobj;
    struct module_attribute *modinfo_attrs;
    const char *version;
    const char *srcversion;
    struct kobject *holders_dir;

    const struct kernel_symbol *syms;
    const unsigned long *crcs;
    unsigned int num_syms;

    struct kernel_param *kp;
    unsigned int num_kp;

    unsigned int num_gpl_syms;
    const struct kernel_symbol *gpl_syms;
    const unsigned long *gpl_crcs;
    const struct kernel_symbol *unused_syms;
    const unsigned long *unused_crcs;
    unsigned int num_unused_syms;
    unsigned int num_unused_gpl_syms;
    const struct kernel_symbol *unused_gpl_syms;
    const unsigned long *unused_gpl_crcs;
    const struct kernel_symbol *gpl_future_syms;
    const unsigned long *gpl_future_crcs;
    unsigned int num_gpl_future_syms;

    unsigned int num_exentries;
    struct exception_table_entry *extable;
    // One past the last entry. Lock-free searches take the two ends one
    // word each: trimming moves either end only over init entries.
    struct exception_table_entry *extable_end;

    int (*init)(void);

    void *module_init;
    void *module_core;
    unsigned int init_size, core_size;
    unsigned int init_text_size, core_text_size;
    unsigned int init_ro_size, core_ro_size;

    struct mod_arch_specific arch;
    unsigned int taints;

    unsigned num_bugs;
    struct list_head bug_list;
    struct bug_entry *bug_table;

    struct elf32_sym *symtab, *core_symtab;
    unsigned int num_symtab, core_num_syms;
    char *strtab, *core_strtab;
    struct module_sect_attrs *sect_attrs;
    struct module_notes_attrs *notes_attrs;

    char *args;
    void *percpu;
    unsigned int percpu_size;

    unsigned int num_tracepoints;
    struct tracepoint *const *tracepoints_ptrs;
    struct jump_entry *jump_entries;
    unsigned int num_jump_entries;
    unsigned int num_trace_bprintk_fmt;
    const char **trace_bprintk_fmt_start;
    struct ftrace_event_call **trace_events;
    unsigned int num_trace_events;

    struct list_head source_list;   // the modules that use this one
    struct list_head target_list;   // the modules this one uses
    void (*exit)(void);
    struct module_ref *refptr;      // per-CPU
};

// One "__versions" record: the checksum a module expects for an import.
struct modversion_info {
    unsigned long crc;
    char name[MODULE_NAME_LEN];
};
static_assert(sizeof(struct modversion_info) == 64);
static_assert(sizeof(struct module_ref) == 8);

// delete_module's force flag (the value the tools pass).
#define MODULE_FORCE_UNLOAD 0x200

extern "C" {
extern struct list_head modules;
extern struct mutex module_mutex;
extern int modules_disabled;
extern unsigned long module_addr_min, module_addr_max;

bool try_module_get(struct module *mod);
void __module_get(struct module *mod);
void module_put(struct module *mod);
unsigned long module_refcount(struct module *mod);
int ref_module(struct module *a, struct module *b);
__noreturn void __module_put_and_exit(struct module *mod, long code);

struct module *find_module(const char *name);
struct module *__module_address(unsigned long addr);
struct module *__module_text_address(unsigned long addr);
bool is_module_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
bool is_module_percpu_address(unsigned long addr);
const struct exception_table_entry *search_module_extables(unsigned long addr);
const struct kernel_symbol *find_symbol(const char *name, struct module **owner,
                                        const unsigned long **crc, bool gplok, bool warn);
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
void symbol_put_addr(void *addr);

int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);
void print_modules(void);
void set_all_modules_text_rw(void);
void set_all_modules_text_ro(void);

// Symbols of modules for /proc/kallsyms and address lookups.
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name,
                       char *module_name, int *exported);
const char *module_address_lookup(unsigned long addr, unsigned long *size,
                                  unsigned long *offset, char **modname, char *namebuf);
unsigned long module_kallsyms_lookup_name(const char *name);
unsigned long mod_find_symname(struct module *mod, const char *name);
int lookup_module_symbol_name(unsigned long addr, char *symname);
int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
                               char *modname, char *name);
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
                                   void *data);

// The architecture's part of the loader.
void *module_alloc(unsigned long size);
void module_free(struct module *mod, void *module_region);
struct elf32_hdr;
struct elf32_shdr;
int apply_relocate(struct elf32_shdr *sechdrs, const char *strtab, unsigned int symindex,
                   unsigned int relsec, struct module *mod);
int module_finalize(const struct elf32_hdr *hdr, const struct elf32_shdr *sechdrs,
                    struct module *mod);
void module_arch_cleanup(struct module *mod);
// Page protection of the regions: text and read-only data read-only, the
// rest not executable; undone before a region is freed.
void set_section_ro_nx(void *base, unsigned long text_size, unsigned long ro_size,
                       unsigned long total_size);
void unset_module_init_ro_nx(struct module *mod);
void unset_module_core_ro_nx(struct module *mod);
// The modules' BUG tables (lib/bug.cpp), and their jump-label sites.
void module_bug_finalize(const struct elf32_hdr *hdr, const struct elf32_shdr *sechdrs,
                         struct module *mod);
void module_bug_cleanup(struct module *mod);
void jump_label_apply_nops(struct module *mod);
}

// The checksum of "module_layout": the sizes and offsets a module file and
// the loader must agree on. A module's build computes it from its own view.
template <unsigned long... N> struct module_layout_sizes {};
constexpr unsigned long __module_layout_crc()
{
    return __symbol_crc<module_layout_sizes<
        sizeof(struct module), __builtin_offsetof(struct module, name),
        __builtin_offsetof(struct module, kp), __builtin_offsetof(struct module, init),
        __builtin_offsetof(struct module, exit), __builtin_offsetof(struct module, refptr),
        sizeof(struct kernel_param), sizeof(struct kernel_symbol),
        sizeof(struct modversion_info)>>();
}

#define symbol_get(x) ((decltype(&x))(__symbol_get(#x)))
#define symbol_put(x) __symbol_put(#x)

// Text inside a module's descriptor and ".modinfo": key=value strings.
#define __MODULE_INFO_CAT2(a, b) a##b
#define __MODULE_INFO_CAT(a, b) __MODULE_INFO_CAT2(a, b)
#ifdef MODULE
#define __MODULE_INFO(tag, name, info)                                              \
    static const char __MODULE_INFO_CAT(name, __COUNTER__)[] __used                   \
        __section(".modinfo") __aligned(1) = #tag "=" info
#else
#define __MODULE_INFO(tag, name, info) static_assert(true, "")
#endif
#define MODULE_INFO(tag, info) __MODULE_INFO(tag, __modinfo_##tag, info)
#define MODULE_LICENSE(l)       MODULE_INFO(license, l)
#define MODULE_AUTHOR(a)        MODULE_INFO(author, a)
#define MODULE_DESCRIPTION(d)   MODULE_INFO(description, d)
#define MODULE_ALIAS(a)         MODULE_INFO(alias, a)
#if defined(MODULE) || defined(TOVRA_HOST)
#define MODULE_VERSION(v)       MODULE_INFO(version, v)
#else
// Built-in code: an entry of the "__modver" table, shown as
// /sys/module/<name>/version.
#include <tovra/module_kobject.h>
extern "C" ssize_t __modver_version_show(struct module_attribute *mattr,
                                         struct module_kobject *mk, char *buf);
#define MODULE_VERSION(v)                                                          \
    static const struct module_version_attribute __modver_attr __used             \
        __section("__modver") __aligned(sizeof(void *)) = {                       \
            { { "version", 0444 }, __modver_version_show, nullptr, nullptr, nullptr, nullptr }, \
            KBUILD_MODNAME, v }
#endif
#define MODULE_PARM_DESC(p, d)  MODULE_INFO(parm, #p ":" d)

#ifdef MODULE
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
// The descriptor names init_module and cleanup_module (tools/modpost.py).
#undef module_init
#undef module_exit
#define module_init(fn) \
    extern "C" __init int init_module(void) { return fn(); }
#define module_exit(fn) \
    extern "C" __exit void cleanup_module(void) { fn(); }
#else
#define THIS_MODULE ((struct module *)0)
#endif
