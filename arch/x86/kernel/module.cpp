// The architecture's part of module loading: executable memory in the
// module window, the protection of the regions' pages, and the patching of
// a loaded module's code for this processor.
#include <tovra/module.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/jump_label.h>
#include <x86/alternative.h>
#include <x86/cpufeature.h>
#include <x86/paravirt.h>
#include <x86/cacheflush.h>
#include <uapi/tovra/elf.h>
#include <tovra/mutex.h>
#include <tovra/list.h>

extern "C" {

void *module_alloc(unsigned long size)
{
    if (PAGE_ALIGN(size) > MODULES_END - MODULES_VADDR)
        return nullptr;
    return __vmalloc_node_range(size, 1, MODULES_VADDR, MODULES_END, GFP_KERNEL | __GFP_HIGHMEM,
                                PAGE_KERNEL_EXEC, -1, __builtin_return_address(0));
}

void module_free(struct module *mod, void *module_region)
{
    vfree(module_region);
}

// Applies fn to the whole pages of [begin, end).
static void set_page_attributes(unsigned long begin, unsigned long end,
                                int (*fn)(unsigned long addr, int numpages))
{
    if (end > begin)
        fn(begin, (int)((end - begin) >> PAGE_SHIFT));
}

void set_section_ro_nx(void *base, unsigned long text_size, unsigned long ro_size,
                       unsigned long total_size)
{
    unsigned long b = (unsigned long)base;
    if (!base)
        return;
    // The page that holds the end of the read-only part stays writable.
    if (ro_size > 0)
        set_page_attributes(b & PAGE_MASK, (b + ro_size) & PAGE_MASK, set_memory_ro);
    if (total_size > text_size)
        set_page_attributes(PAGE_ALIGN(b + text_size), PAGE_ALIGN(b + total_size), set_memory_nx);
}

static void unset_region_ro_nx(void *base, unsigned long size)
{
    unsigned long b = (unsigned long)base;
    if (!base)
        return;
    set_page_attributes(b & PAGE_MASK, PAGE_ALIGN(b + size), set_memory_x);
    set_page_attributes(b & PAGE_MASK, PAGE_ALIGN(b + size), set_memory_rw);
}

void unset_module_init_ro_nx(struct module *mod)
{
    unset_region_ro_nx(mod->module_init, mod->init_size);
}

void unset_module_core_ro_nx(struct module *mod)
{
    unset_region_ro_nx(mod->module_core, mod->core_size);
}

static void set_all_modules_text(int (*fn)(unsigned long addr, int numpages))
{
    mutex_guard g(&module_mutex);
    struct module *mod;
    list_for_each_entry(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        unsigned long b = (unsigned long)mod->module_core;
        if (b && mod->core_ro_size)
            set_page_attributes(b & PAGE_MASK, (b + mod->core_ro_size) & PAGE_MASK, fn);
        b = (unsigned long)mod->module_init;
        if (b && mod->init_ro_size)
            set_page_attributes(b & PAGE_MASK, (b + mod->init_ro_size) & PAGE_MASK, fn);
    }
}

void set_all_modules_text_rw(void)
{
    set_all_modules_text(set_memory_rw);
}
EXPORT_SYMBOL_GPL(set_all_modules_text_rw);

void set_all_modules_text_ro(void)
{
    set_all_modules_text(set_memory_ro);
}
EXPORT_SYMBOL_GPL(set_all_modules_text_ro);

namespace {

// [p, p + len) lies inside [base, base + size).
bool inside(const void *p, unsigned long len, const void *base, unsigned long size)
{
    auto b = (unsigned long)base, a = (unsigned long)p;
    return base && a >= b && a - b <= size && len <= size - (a - b);
}

bool in_module_text(const struct module *me, const void *p, unsigned long len)
{
    return inside(p, len, me->module_core, me->core_text_size) ||
           inside(p, len, me->module_init, me->init_text_size);
}

bool in_module(const struct module *me, const void *p, unsigned long len)
{
    return inside(p, len, me->module_core, me->core_size) ||
           inside(p, len, me->module_init, me->init_size);
}

// A site must lie inside the module's own code, or patching it would
// write elsewhere in the kernel.
bool module_para_sites_ok(const struct module *me, const struct paravirt_patch_site *start,
                          const struct paravirt_patch_site *end)
{
    for (const struct paravirt_patch_site *p = start; p < end; p++) {
        if (p->len >= 255)
            return false;
        if (!in_module_text(me, p->instr, p->len))
            return false;
    }
    return true;
}

// Likewise for the alternatives of a module file: the site in the module's
// code, the replacement in its memory, and lengths and a feature bit the
// patcher takes (it stops the kernel on any other).
bool module_alt_records_ok(const struct module *me, const struct alt_instr *start,
                           const struct alt_instr *end)
{
    for (const struct alt_instr *a = start; a < end; a++) {
        auto *instr = (const u8 *)&a->instr_offset + a->instr_offset;
        auto *repl = (const u8 *)&a->repl_offset + a->repl_offset;
        if (a->instrlen >= 255 || a->replacementlen > a->instrlen ||
            a->cpuid >= (NCAPINTS + NBUGINTS) * 32)
            return false;
        if (!in_module_text(me, instr, a->instrlen) || !in_module(me, repl, a->replacementlen))
            return false;
    }
    return true;
}

} // namespace

int module_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *me)
{
    const Elf32_Shdr *text = nullptr, *alt = nullptr, *locks = nullptr, *para = nullptr;
    const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;
    for (const Elf32_Shdr *s = sechdrs; s < sechdrs + hdr->e_shnum; s++) {
        // Only loaded sections are the module's: the others stay in the
        // file's copy, which is freed once the module is loaded.
        if (!(s->sh_flags & SHF_ALLOC))
            continue;
        const char *name = secstrings + s->sh_name;
        if (!strcmp(".text", name))
            text = s;
        if (!strcmp(".altinstructions", name))
            alt = s;
        if (!strcmp(".smp_locks", name))
            locks = s;
        if (!strcmp(".parainstructions", name))
            para = s;
    }
    // Every table is checked before anything is patched or registered, so
    // that a refused file leaves nothing behind.
    auto *astart = alt ? (struct alt_instr *)(unsigned long)alt->sh_addr : nullptr;
    auto *aend = alt ? astart + alt->sh_size / sizeof(*astart) : nullptr;
    if (alt && (alt->sh_size % sizeof(*astart) || !module_alt_records_ok(me, astart, aend)))
        return -ENOEXEC;
    if (locks && locks->sh_size % sizeof(s32))
        return -ENOEXEC;
    auto *pstart = para ? (struct paravirt_patch_site *)(unsigned long)para->sh_addr : nullptr;
    auto *pend = para ? pstart + para->sh_size / sizeof(*pstart) : nullptr;
    if (para && (para->sh_size % sizeof(*pstart) || !module_para_sites_ok(me, pstart, pend)))
        return -ENOEXEC;

    if (alt)
        apply_alternatives(astart, aend);
    if (locks && text) {
        void *lseg = (void *)(unsigned long)locks->sh_addr;
        void *tseg = (void *)(unsigned long)text->sh_addr;
        alternatives_smp_module_add(me, me->name, lseg, (char *)lseg + locks->sh_size, tseg,
                                    (char *)tseg + text->sh_size);
    }
    if (para)
        apply_paravirt(pstart, pend);
    jump_label_apply_nops(me);
    return 0;
}

void module_arch_cleanup(struct module *mod)
{
    alternatives_smp_module_del(mod);
}

} // extern "C"
