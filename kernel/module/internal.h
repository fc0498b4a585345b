#pragma once
// Shared by the loader's files: one load's view of the module file, and the
// file checks and layout that also run on the host (kernel/module/elf.cpp).
#include <tovra/module.h>
#include <uapi/tovra/elf.h>
#include <tovra/bug.h>
#include <tovra/wait.h>
#include <tovra/notifier.h>

struct _ddebug;

struct load_info {
    Elf32_Ehdr *hdr;
    unsigned long len;
    Elf32_Shdr *sechdrs;
    char *secstrings, *strtab;
    unsigned long strtab_size;          // bound of every symbol name
    unsigned long symoffs, stroffs;     // the core symbol table and its names, in the core
    struct _ddebug *debug;
    unsigned int num_debug;
    struct {
        unsigned int sym, str, mod, vers, info, pcpu;
    } index;
};

// A section's placement while laying out: bit 31 marks the init region.
#define INIT_OFFSET_MASK (1UL << 31)
// Bigger regions than this cannot come from the module window anyway; the
// bound keeps the layout's sums from wrapping.
#define MODULE_MAX_REGION (256UL << 20)

extern "C" {
extern const char vermagic[];

int elf_header_check(struct load_info *info);
struct module *setup_load_info(struct load_info *info, int flags);
unsigned int find_sec(const struct load_info *info, const char *name);
void *section_objs(const struct load_info *info, const char *name, size_t object_size,
                   unsigned int *num);
int layout_sections(struct module *mod, struct load_info *info);
int layout_symtab(struct module *mod, struct load_info *info);
bool is_core_symbol(const Elf32_Sym *src, const Elf32_Shdr *sechdrs, unsigned int shnum);
char elf_type(const Elf32_Sym *sym, const struct load_info *info);
const char *get_modinfo(const struct load_info *info, const char *tag);
bool same_magic(const char *amagic, const char *bmagic, bool has_crcs);
const struct modversion_info *find_version(const struct load_info *info, const char *symname);
// Checks every symbol and relocation entry of the file against the sections
// and tables it names, before anything is resolved or written.
int check_symbols_and_relocations(const struct load_info *info, const char *name);
int cmp_name(const void *va, const void *vb);
const struct kernel_symbol *bsearch_symbol(const char *name, const struct kernel_symbol *start,
                                           const struct kernel_symbol *stop);
}

static inline const char *section_name(const struct load_info *info, unsigned int i)
{
    return info->secstrings + info->sechdrs[i].sh_name;
}

// ---- The loader's own parts, shared by its files ------------------------------------
extern "C" {
extern wait_queue_head_t module_wq;
extern struct blocking_notifier_head module_notify_list;
extern char last_unloaded_module[MODULE_NAME_LEN + 1];
extern struct module_attribute *modinfo_attrs[];

struct module *find_module_all(const char *name, size_t len, bool even_unformed);
int check_version(Elf32_Shdr *sechdrs, unsigned int versindex, const char *symname,
                  struct module *mod, const unsigned long *crc);
void add_taint_module(struct module *mod, unsigned flag, enum lockdep_ok lockdep_ok);
void free_module(struct module *mod);
void module_unload_free(struct module *mod);
void percpu_modfree(struct module *mod);
int mod_sysfs_setup(struct module *mod, const struct load_info *info,
                    struct kernel_param *kparam, unsigned int num_params);
void mod_sysfs_teardown(struct module *mod);
const char *module_flags(struct module *mod, char *buf);
void trim_init_extable(struct module *m);
}
