// Loading a module: the two system calls, the checks of version magic and
// symbol checksums, the layout into the core and init regions, symbol
// resolution, relocation, publication and the module's init function.
#include "internal.h"
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/wait.h>
#include <tovra/sched.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/notifier.h>
#include <tovra/percpu.h>
#include <tovra/vmalloc.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/stat.h>
#include <tovra/binfmts.h>
#include <tovra/async.h>
#include <tovra/jiffies.h>
#include <tovra/bug.h>
#include <tovra/extable.h>
#include <tovra/jump_label.h>
#include <tovra/vermagic.h>
#include <tovra/dynamic_debug.h>
#include <tovra/export.h>
#include <tovra/moduleparam.h>
#include <x86/extable.h>
#include <trace/events/module.h>

extern "C" {

// Modules linked by add_unformed_module. Additions and removals here hold module_mutex and use the
// RCU list calls, so readers may walk the list without the mutex. Unlinking is followed by
// synchronize_sched before the memory goes, because such a walker may still stand on the entry.
LIST_HEAD(modules);
DEFINE_MUTEX(module_mutex);
// Tasks sleep here while another load settles: finished_loading waits for a module of the same
// name, resolve_symbol_wait for a module whose symbol is needed. Each way a load can end after its
// module was listed must wake this queue, or they sleep on.
DECLARE_WAIT_QUEUE_HEAD(module_wq);
BLOCKING_NOTIFIER_HEAD(module_notify_list);
// These start as an empty range, lowest address at the maximum and highest at zero, so the first
// allocation sets both. The range covers core and init regions alike, and nothing here shrinks it
// again. The upper bound is exclusive.
unsigned long module_addr_min = -1UL, module_addr_max = 0;

const char vermagic[] = VERMAGIC_STRING;

// Only its checksum matters: it stands for the layout of the descriptor.
void module_layout(struct module *mod, struct modversion_info *ver, struct kernel_param *kp,
                   struct kernel_symbol *ks)
{
}
__EXPORT_SYMBOL_CRC(module_layout, "", __module_layout_crc());

void add_taint_module(struct module *mod, unsigned flag, enum lockdep_ok lockdep_ok)
{
    // The flag is recorded twice: for the whole kernel by add_taint, and as one bit in the
    // module's own mask. Flag 3, for example, sets bit value 8 in mod->taints.
    add_taint(flag, lockdep_ok);
    mod->taints |= 1U << flag;
}

// Loading goes on; the kernel says once that it was forced.
static int try_to_force_load(struct module *mod, const char *reason)
{
    // The test has to come before the taint is added just below, otherwise the message would never
    // appear. The module's own bit is set on each forced load, even when the message is left out.
    if (!test_taint(TAINT_FORCED_MODULE))
        printk(KERN_WARNING "%s: %s: kernel tainted.\n", mod->name, reason);
    add_taint_module(mod, TAINT_FORCED_MODULE, LOCKDEP_NOW_UNRELIABLE);
    return 0;
}

// An unformed module is only a reserved name whose sections may not be in place yet, so ordinary
// lookups skip it. Code that must notice a load in progress passes true for even_unformed.
struct module *find_module_all(const char *name, size_t len, bool even_unformed)
{
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list) {
        if (!even_unformed && mod->state == MODULE_STATE_UNFORMED)
            continue;
        // The lengths are compared first, so the name passed in needs no terminator and a prefix
        // does not match: "ab" with length 2 does not find a module called "abc".
        if (strlen(mod->name) == len && memcmp(mod->name, name, len) == 0)
            return mod;
    }
    return nullptr;
}

struct module *find_module(const char *name)
{
    return find_module_all(name, strlen(name), false);
}
EXPORT_SYMBOL_GPL(find_module);

// Wait condition for add_unformed_module. A missing module counts as finished, because a load that
// fails takes its entry off the list. It takes module_mutex itself, so a caller must not hold that
// mutex while waiting on it.
static bool finished_loading(const char *name)
{
    mutex_guard g(&module_mutex);
    struct module *mod = find_module_all(name, strlen(name), true);
    return !mod || mod->state == MODULE_STATE_LIVE || mod->state == MODULE_STATE_GOING;
}

int register_module_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&module_notify_list, nb);
}
EXPORT_SYMBOL(register_module_notifier);

int unregister_module_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&module_notify_list, nb);
}
EXPORT_SYMBOL(unregister_module_notifier);

// ---- Symbol versions ---------------------------------------------------------------

int check_version(Elf32_Shdr *sechdrs, unsigned int versindex, const char *symname,
                  struct module *mod, const unsigned long *crc)
{
    // Returns 1 when the symbol may be used and 0 when it may not. An export that carries no
    // checksum has nothing to compare and is accepted.
    if (!crc)
        return 1;
    // A module with no version table at all is accepted, at the price of the forced-load taint. A
    // module that has a table but no entry for this symbol is refused at the end of the function.
    if (versindex == 0)
        return try_to_force_load(mod, symname) == 0;
    // find_version takes a load_info, while callers of this function pass only the headers and the
    // index, so a zeroed one is filled with those two fields.
    struct load_info view = {};
    view.sechdrs = sechdrs;
    view.index.vers = versindex;
    const struct modversion_info *v = find_version(&view, symname);
    if (v) {
        if (v->crc == *crc)
            return 1;
        printk(KERN_DEFAULT "%s: disagrees about version of symbol %s\n", mod->name, symname);
        return 0;
    }
    printk(KERN_WARNING "%s: no symbol version for %s\n", mod->name, symname);
    return 0;
}

static int check_modstruct_version(Elf32_Shdr *sechdrs, unsigned int versindex,
                                   struct module *mod)
{
    const unsigned long *crc;
    {
        mutex_guard g(&module_mutex);
        // The kernel exports module_layout itself, near the top of this code, so failing to find
        // it means the kernel's own symbol table is broken, not the module. The mutex is held for
        // the lookup and released before the comparison.
        if (!find_symbol("module_layout", nullptr, &crc, true, false))
            BUG();
    }
    return check_version(sechdrs, versindex, "module_layout", mod, crc);
}

// ---- Symbol resolution -------------------------------------------------------------

static const struct kernel_symbol *resolve_symbol(struct module *mod,
                                                  const struct load_info *info,
                                                  const char *name, char ownername[])
{
    struct module *owner;
    const unsigned long *crc;
    // The mutex is held from the lookup until ref_module has recorded the dependency, so a failing
    // load cannot unlink the owner in between. A null result means no such symbol; an error
    // pointer means it exists but cannot be used.
    mutex_guard g(&module_mutex);
    const struct kernel_symbol *sym = find_symbol(name, &owner, &crc, true, true);
    if (!sym)
        return nullptr;
    if (!check_version(info->sechdrs, info->index.vers, name, mod, crc)) {
        sym = (const struct kernel_symbol *)ERR_PTR(-EINVAL);
    } else {
        int err = ref_module(mod, owner);
        if (err)
            sym = (const struct kernel_symbol *)ERR_PTR(err);
    }
    // The name is copied out while the mutex still pins the owner, because resolve_symbol_wait
    // prints it after the lock is gone. A null owner stands for the kernel itself.
    strlcpy(ownername, owner ? owner->name : "kernel", MODULE_NAME_LEN);
    return sym;
}

static const struct kernel_symbol *resolve_symbol_wait(struct module *mod,
                                                       const struct load_info *info,
                                                       const char *name)
{
    const struct kernel_symbol *ksym;
    char owner[MODULE_NAME_LEN] = "";
    // The condition runs the whole lookup again on each wake-up and leaves its last result in
    // ksym. Only -EBUSY keeps the task waiting; a symbol, a null pointer or another error ends the
    // wait at once. After 30 seconds or a signal, ksym still holds -EBUSY and the caller treats it
    // as a failure.
    if (wait_event_interruptible_timeout(
            module_wq,
            !IS_ERR(ksym = resolve_symbol(mod, info, name, owner)) || PTR_ERR(ksym) != -EBUSY,
            30 * HZ) <= 0)
        printk(KERN_WARNING "%s: gave up waiting for init of module %s.\n", mod->name, owner);
    return ksym;
}

// Turns each symbol's st_value into a final address, which apply_relocations then uses, so it must
// run first and after move_module has set the section addresses. It goes on after a failure so
// that one attempt logs every unresolved symbol; the last error found is returned.
static int simplify_symbols(struct module *mod, const struct load_info *info)
{
    Elf32_Shdr *symsec = &info->sechdrs[info->index.sym];
    Elf32_Sym *sym = (Elf32_Sym *)(unsigned long)symsec->sh_addr;
    unsigned int n = symsec->sh_size / sizeof(Elf32_Sym);
    int ret = 0;
    // Entry 0 of an ELF symbol table is the reserved null symbol, so the walk starts at 1.
    for (unsigned int i = 1; i < n; i++) {
        const char *name = info->strtab + sym[i].st_name;
        switch (sym[i].st_shndx) {
        case SHN_COMMON:
            printk(KERN_DEFAULT "%s: please compile with -fno-common\n", mod->name);
            ret = -ENOEXEC;
            break;
        case SHN_ABS:
            break;
        case SHN_UNDEF: {
            const struct kernel_symbol *ksym = resolve_symbol_wait(mod, info, name);
            if (ksym && !IS_ERR(ksym)) {
                sym[i].st_value = ksym->value;
                break;
            }
            // A weak reference may stay unresolved: its value is left as it is and the load goes
            // on. That holds only when the symbol was not found; an error pointer, such as one for
            // a checksum mismatch, fails the load even for a weak symbol.
            if (!ksym && ELF_ST_BIND(sym[i].st_info) == STB_WEAK)
                break;
            printk(KERN_WARNING "%s: Unknown symbol %s (err %li)\n", mod->name, name,
                   PTR_ERR(ksym));
            // A null ksym becomes -ENOENT here, though the message above prints it as err 0.
            ret = ksym ? (int)PTR_ERR(ksym) : -ENOENT;
            break;
        }
        default:
            // Other reserved indexes name no section.
            if (sym[i].st_shndx >= SHN_LORESERVE)
                break;
            // In a relocatable file st_value is an offset into its section, so the section's base
            // is added: offset 0x10 in a section placed at 0xf8001000 becomes 0xf8001010. Per-cpu
            // symbols take the per-cpu allocation as base instead, since their section header
            // still points at the loaded image.
            if (sym[i].st_shndx == info->index.pcpu)
                sym[i].st_value += (unsigned long)mod->percpu;
            else
                sym[i].st_value += info->sechdrs[sym[i].st_shndx].sh_addr;
            break;
        }
    }
    return ret;
}

static int apply_relocations(struct module *mod, const struct load_info *info)
{
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        // For a relocation section, sh_info is the index of the section it patches. The bound
        // check comes first because the index is read from the file. Targets without SHF_ALLOC,
        // debug data for instance, were not moved into the module's regions and are skipped.
        unsigned int infosec = info->sechdrs[i].sh_info;
        if (infosec >= info->hdr->e_shnum || !(info->sechdrs[infosec].sh_flags & SHF_ALLOC))
            continue;
        int err = 0;
        if (info->sechdrs[i].sh_type == SHT_REL)
            err = apply_relocate(info->sechdrs, info->strtab, info->index.sym, i, mod);
        else if (info->sechdrs[i].sh_type == SHT_RELA)
            err = -ENOEXEC;
        if (err < 0)
            return err;
    }
    return 0;
}

// ---- Memory ----------------------------------------------------------------------

static void *module_alloc_update_bounds(unsigned long size)
{
    void *ret = module_alloc(size);
    if (ret) {
        mutex_guard g(&module_mutex);
        // The mutex guards the two bounds against loads running at the same time. An allocation of
        // 0x3000 bytes at 0xf8000000, as the first one, sets them to 0xf8000000 and 0xf8003000.
        if ((unsigned long)ret < module_addr_min)
            module_addr_min = (unsigned long)ret;
        if ((unsigned long)ret + size > module_addr_max)
            module_addr_max = (unsigned long)ret + size;
    }
    return ret;
}

int module_frob_arch_sections(Elf32_Ehdr *hdr, Elf32_Shdr *sechdrs, char *secstrings,
                              struct module *mod)
{
    return 0;
}

unsigned int arch_mod_section_prepend(struct module *mod, unsigned int section)
{
    return 0;
}

// Copies the sections out of the temporary image into the core and init regions. On failure it
// leaves nothing allocated, so load_module then has only the image to free.
static int move_module(struct module *mod, struct load_info *info)
{
    void *core = module_alloc_update_bounds(mod->core_size);
    if (!core)
        return -ENOMEM;
    // Clearing the whole region gives SHT_NOBITS sections their zeroes, since the loop below
    // copies nothing for them, and also clears the padding between sections.
    memset(core, 0, mod->core_size);
    mod->module_core = core;
    if (mod->init_size) {
        void *init = module_alloc_update_bounds(mod->init_size);
        if (!init) {
            module_free(mod, core);
            return -ENOMEM;
        }
        memset(init, 0, mod->init_size);
        mod->module_init = init;
    } else {
        mod->module_init = nullptr;
    }
    // The descriptor is one of the sections: its copy carries the regions.
    void *init = mod->module_init;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
        Elf32_Shdr *shdr = &info->sechdrs[i];
        if (!(shdr->sh_flags & SHF_ALLOC))
            continue;
        // sh_entsize no longer holds an entry size here: it carries the offset chosen by the
        // layout step, with the INIT_OFFSET_MASK bit set for the init region. An offset of 0x200
        // with that bit set lands at init + 0x200, without it at core + 0x200.
        void *dest = (shdr->sh_entsize & INIT_OFFSET_MASK)
                         ? (char *)init + (shdr->sh_entsize & ~INIT_OFFSET_MASK)
                         : (char *)core + shdr->sh_entsize;
        if (shdr->sh_type != SHT_NOBITS)
            memcpy(dest, (void *)(unsigned long)shdr->sh_addr, shdr->sh_size);
        // From here on the header points at the final copy, and lookups through sh_addr reach the
        // module's own memory. The memcpy above must come first, as it still needs the old address
        // in the image.
        shdr->sh_addr = (Elf32_Addr)(unsigned long)dest;
    }
    info->strtab = (char *)(unsigned long)info->sechdrs[info->index.str].sh_addr;
    return 0;
}

static int percpu_modalloc(struct module *mod, const struct load_info *info)
{
    const Elf32_Shdr *pcpusec = &info->sechdrs[info->index.pcpu];
    unsigned long align = pcpusec->sh_addralign;
    if (!pcpusec->sh_size)
        return 0;
    // An alignment above a page is lowered to a page with a warning, and the load goes on. Zero is
    // passed on as 1 below, as ELF uses both to mean no constraint.
    if (align > PAGE_SIZE) {
        printk(KERN_WARNING "%s: per-cpu alignment %li > %li\n", mod->name, (long)align,
               (long)PAGE_SIZE);
        align = PAGE_SIZE;
    }
    mod->percpu = __alloc_reserved_percpu(pcpusec->sh_size, align ? align : 1);
    if (!mod->percpu) {
        printk(KERN_WARNING "%s: Could not allocate %lu bytes percpu data\n", mod->name,
               (unsigned long)pcpusec->sh_size);
        return -ENOMEM;
    }
    mod->percpu_size = pcpusec->sh_size;
    return 0;
}

// Gives each possible CPU, not just those online, its own copy of the initial data, so a CPU
// brought up later finds its variables already set.
static void percpu_modcopy(struct module *mod, const void *from, unsigned long size)
{
    int cpu;
    for_each_possible_cpu(cpu)
        memcpy(per_cpu_ptr(mod->percpu, cpu), from, size);
}

static int module_unload_init(struct module *mod)
{
    mod->refptr = alloc_percpu(struct module_ref);
    if (!mod->refptr)
        return -ENOMEM;
    INIT_LIST_HEAD(&mod->source_list);
    INIT_LIST_HEAD(&mod->target_list);
    // The loader's own reference, dropped once init has returned.
    preempt_disable();
    // Preemption is off so that the task stays on the CPU whose counter it is writing.
    this_cpu_ptr(mod->refptr)->incs = 1;
    preempt_enable();
    return 0;
}

static void *section_addr(const struct load_info *info, const char *name)
{
    return (void *)(unsigned long)info->sechdrs[find_sec(info, name)].sh_addr;
}

// A checksum table that does not run parallel to its exports is refused.
static bool crcs_fit(const struct load_info *info, const char *name, unsigned int num_syms)
{
    unsigned int sec = find_sec(info, name);
    // An absent checksum section passes here, and check_export_symbol_versions deals with it
    // later. A present one needs one unsigned long per export: with 4-byte longs, 3 exports need
    // exactly 12 bytes.
    return !sec || info->sechdrs[sec].sh_size == num_syms * sizeof(unsigned long);
}

// Points the descriptor at the module's tables. It has to run after move_module, so that the
// addresses lie in the module's regions and outlive the image. The debug table goes into info
// instead, for dynamic_debug_setup later in the load.
static int find_module_sections(struct module *mod, struct load_info *info)
{
    mod->kp = (struct kernel_param *)section_objs(info, "__param", sizeof(*mod->kp),
                                                   &mod->num_kp);
    mod->syms = (const struct kernel_symbol *)section_objs(info, "__ksymtab",
                                                           sizeof(*mod->syms), &mod->num_syms);
    mod->crcs = (const unsigned long *)section_addr(info, "__kcrctab");
    mod->gpl_syms = (const struct kernel_symbol *)section_objs(
        info, "__ksymtab_gpl", sizeof(*mod->gpl_syms), &mod->num_gpl_syms);
    mod->gpl_crcs = (const unsigned long *)section_addr(info, "__kcrctab_gpl");
    mod->gpl_future_syms = (const struct kernel_symbol *)section_objs(
        info, "__ksymtab_gpl_future", sizeof(*mod->gpl_future_syms), &mod->num_gpl_future_syms);
    mod->gpl_future_crcs = (const unsigned long *)section_addr(info, "__kcrctab_gpl_future");
    mod->unused_syms = (const struct kernel_symbol *)section_objs(
        info, "__ksymtab_unused", sizeof(*mod->unused_syms), &mod->num_unused_syms);
    mod->unused_crcs = (const unsigned long *)section_addr(info, "__kcrctab_unused");
    mod->unused_gpl_syms = (const struct kernel_symbol *)section_objs(
        info, "__ksymtab_unused_gpl", sizeof(*mod->unused_gpl_syms), &mod->num_unused_gpl_syms);
    mod->unused_gpl_crcs = (const unsigned long *)section_addr(info, "__kcrctab_unused_gpl");
    if (!crcs_fit(info, "__kcrctab", mod->num_syms) ||
        !crcs_fit(info, "__kcrctab_gpl", mod->num_gpl_syms) ||
        !crcs_fit(info, "__kcrctab_gpl_future", mod->num_gpl_future_syms) ||
        !crcs_fit(info, "__kcrctab_unused", mod->num_unused_syms) ||
        !crcs_fit(info, "__kcrctab_unused_gpl", mod->num_unused_gpl_syms)) {
        printk(KERN_ERR "%s: export checksums do not match the exports\n", mod->name);
        return -ENOEXEC;
    }

    mod->tracepoints_ptrs = (struct tracepoint *const *)section_objs(
        info, "__tracepoints_ptrs", sizeof(void *), &mod->num_tracepoints);
    mod->jump_entries = (struct jump_entry *)section_objs(
        info, "__jump_table", sizeof(*mod->jump_entries), &mod->num_jump_entries);
    mod->trace_events = (struct ftrace_event_call **)section_objs(
        info, "_ftrace_events", sizeof(void *), &mod->num_trace_events);
    mod->trace_bprintk_fmt_start = (const char **)section_objs(
        info, "__trace_printk_fmt", sizeof(void *), &mod->num_trace_bprintk_fmt);
    mod->extable = (struct exception_table_entry *)section_objs(
        info, "__ex_table", sizeof(*mod->extable), &mod->num_exentries);
    mod->extable_end = mod->extable + mod->num_exentries;
    if (section_addr(info, "__obsparm"))
        printk(KERN_WARNING "%s: Ignoring obsolete parameters\n", mod->name);
    info->debug = (struct _ddebug *)section_objs(info, "__verbose", sizeof(*info->debug),
                                                 &info->num_debug);
    return 0;
}

static void check_export_symbol_versions(struct module *mod)
{
    // Exports without checksums do not stop the load. They cost the module the forced-load taint,
    // because users of those symbols cannot have their versions compared.
    if ((mod->num_syms && !mod->crcs) || (mod->num_gpl_syms && !mod->gpl_crcs) ||
        (mod->num_gpl_future_syms && !mod->gpl_future_crcs) ||
        (mod->num_unused_syms && !mod->unused_crcs) ||
        (mod->num_unused_gpl_syms && !mod->unused_gpl_crcs))
        try_to_force_load(mod, "no versions for exported symbols");
}

static void setup_modinfo(struct module *mod, const struct load_info *info)
{
    for (int i = 0; modinfo_attrs[i]; i++) {
        struct module_attribute *attr = modinfo_attrs[i];
        // The attribute table ends with a null pointer. A setup hook is called even when the
        // module lacks the tag, and then receives null as the value.
        if (attr->setup)
            attr->setup(mod, get_modinfo(info, attr->attr.name));
    }
}

static void free_modinfo(struct module *mod)
{
    for (int i = 0; modinfo_attrs[i]; i++) {
        struct module_attribute *attr = modinfo_attrs[i];
        if (attr->free)
            attr->free(mod);
    }
}

// Publishes the full symbol table for use while init runs and builds a smaller one in the core
// region, at the offsets reserved during layout. do_init_module switches to the small one when the
// init region is freed.
static void add_kallsyms(struct module *mod, const struct load_info *info)
{
    const Elf32_Shdr *symsec = &info->sechdrs[info->index.sym];
    unsigned int shnum = info->hdr->e_shnum;
    mod->symtab = (Elf32_Sym *)(unsigned long)symsec->sh_addr;
    mod->num_symtab = symsec->sh_size / sizeof(Elf32_Sym);
    mod->strtab = (char *)(unsigned long)info->sechdrs[info->index.str].sh_addr;

    // st_info is overwritten with the type letter for symbol listings. This happens before the
    // copy below, so the core entries carry the letter too, and after relocation, where the
    // original binding was still needed.
    for (unsigned int i = 0; i < mod->num_symtab; i++)
        mod->symtab[i].st_info = (unsigned char)elf_type(&mod->symtab[i], info);

    Elf32_Sym *dst = (Elf32_Sym *)((char *)mod->module_core + info->symoffs);
    char *s = (char *)mod->module_core + info->stroffs;
    mod->core_symtab = dst;
    mod->core_strtab = s;
    unsigned int ndst = 0;
    for (unsigned int i = 0; i < mod->num_symtab; i++) {
        const Elf32_Sym *src = &mod->symtab[i];
        // Entry 0 is kept whatever it is, so that the core table also starts with the null symbol.
        if (i != 0 && !is_core_symbol(src, info->sechdrs, shnum))
            continue;
        dst[ndst] = *src;
        // Names are packed one after another and each st_name is rewritten as an offset into the
        // new string table. A 3-character name stored at offset 1 takes 4 bytes with its
        // terminator, so the next one starts at 5. Longer names are cut to 127 characters.
        dst[ndst].st_name = (Elf32_Word)(s - mod->core_strtab);
        const char *name = mod->strtab + src->st_name;
        size_t len = min(strlen(name), (size_t)127);
        memcpy(s, name, len);
        s[len] = '\0';
        s += len + 1;
        ndst++;
    }
    mod->core_num_syms = ndst;
}

static int post_relocation(struct module *mod, const struct load_info *info)
{
    // The exception table is sorted only now because its entries hold addresses that relocation
    // has just filled in.
    sort_extable(mod->extable, mod->extable + mod->num_exentries);
    // The per-cpu section was kept out of the regions, so its initial contents exist only in the
    // temporary image. They must be copied before load_module frees that image.
    if (info->index.pcpu)
        percpu_modcopy(mod, (void *)(unsigned long)info->sechdrs[info->index.pcpu].sh_addr,
                       info->sechdrs[info->index.pcpu].sh_size);
    add_kallsyms(mod, info);
    return module_finalize(info->hdr, info->sechdrs, mod);
}

// Under module_mutex: no export of the module may already be exported.
static int verify_export_symbols(struct module *mod)
{
    const struct {
        const struct kernel_symbol *sym;
        unsigned int num;
    } arr[] = {
        { mod->syms, mod->num_syms },
        { mod->gpl_syms, mod->num_gpl_syms },
        { mod->gpl_future_syms, mod->num_gpl_future_syms },
        { mod->unused_syms, mod->num_unused_syms },
        { mod->unused_gpl_syms, mod->num_unused_gpl_syms },
    };
    for (const auto &a : arr) {
        for (unsigned int i = 0; i < a.num; i++) {
            struct module *owner;
            // All five export classes are searched against all others, so a GPL export clashes
            // with a plain one of the same name. The caller holds module_mutex, so no other load
            // can publish the name between this check and the state change.
            if (find_symbol(a.sym[i].name, &owner, nullptr, true, false)) {
                printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", mod->name,
                       a.sym[i].name, owner ? owner->name : "kernel");
                return -ENOEXEC;
            }
        }
    }
    return 0;
}

// ---- Load ------------------------------------------------------------------------

static struct module *layout_and_allocate(struct load_info *info, int flags)
{
    struct module *mod = setup_load_info(info, flags);
    if (IS_ERR(mod))
        return mod;
    if (!check_modstruct_version(info->sechdrs, info->index.vers, mod))
        return (struct module *)ERR_PTR(-ENOEXEC);

    // Ignoring the version magic is treated like having none: the load goes on with the
    // forced-load taint. A string that is present but does not match is refused.
    const char *modmagic = (flags & MODULE_INIT_IGNORE_VERMAGIC) ? nullptr
                                                                 : get_modinfo(info, "vermagic");
    if (!modmagic) {
        try_to_force_load(mod, "bad vermagic");
    } else if (!same_magic(modmagic, vermagic, info->index.vers != 0)) {
        printk(KERN_ERR "%s: version magic '%s' should be '%s'\n", mod->name, modmagic,
               vermagic);
        return (struct module *)ERR_PTR(-ENOEXEC);
    }
    if (!get_modinfo(info, "intree"))
        add_taint_module(mod, TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
    if (get_modinfo(info, "staging")) {
        add_taint_module(mod, TAINT_CRAP, LOCKDEP_STILL_OK);
        printk(KERN_WARNING "%s: module is from the staging directory, the quality is "
                            "unknown, you have been warned.\n", mod->name);
    }

    int err = module_frob_arch_sections(info->hdr, info->sechdrs, info->secstrings, mod);
    if (err < 0)
        return (struct module *)ERR_PTR(err);
    // Without SHF_ALLOC the per-cpu section gets no place in the core or init region and
    // move_module leaves its address alone. percpu_modalloc gives it storage of its own.
    if (info->index.pcpu)
        info->sechdrs[info->index.pcpu].sh_flags &= ~(Elf32_Word)SHF_ALLOC;

    err = layout_sections(mod, info);
    if (!err)
        err = layout_symtab(mod, info);
    if (!err)
        err = move_module(mod, info);
    if (err)
        return (struct module *)ERR_PTR(err);
    // Until this point mod was the descriptor inside the temporary image; the one returned is the
    // copy in the module's memory. Whatever must survive, such as the taints above, has to be
    // written before move_module copies it.
    return (struct module *)(unsigned long)info->sechdrs[info->index.mod].sh_addr;
}

static void free_module_regions(struct module *mod)
{
    percpu_modfree(mod);
    module_free(mod, mod->module_init);
    // The core region goes last because it holds the descriptor, from which the other pointers are
    // read. mod must not be used afterwards.
    module_free(mod, mod->module_core);
}

// Reserves the name by listing the module as unformed, so two loads of the same name cannot both
// go ahead. If the other one is still loading, this one waits and looks again: it takes the name
// if that load failed, or returns -EEXIST if it succeeded. A signal ends the wait with an error.
static int add_unformed_module(struct module *mod)
{
    mod->state = MODULE_STATE_UNFORMED;
    for (;;) {
        mutex_lock(&module_mutex);
        struct module *old = find_module_all(mod->name, strlen(mod->name), true);
        if (!old) {
            list_add_rcu(&mod->list, &modules);
            mutex_unlock(&module_mutex);
            return 0;
        }
        if (old->state != MODULE_STATE_COMING && old->state != MODULE_STATE_UNFORMED) {
            mutex_unlock(&module_mutex);
            return -EEXIST;
        }
        // The mutex must be dropped before sleeping: finished_loading takes it, and so does the
        // other load in order to finish.
        mutex_unlock(&module_mutex);
        int err = wait_event_interruptible(module_wq, finished_loading(mod->name));
        if (err)
            return err;
    }
}

static int complete_formation(struct module *mod, struct load_info *info)
{
    mutex_guard g(&module_mutex);
    int err = verify_export_symbols(mod);
    if (err < 0)
        return err;
    module_bug_finalize(info->hdr, info->sechdrs, mod);
    // From this state on find_module returns the module. The duplicate check and the state change
    // share one hold of the mutex, so two modules with the same export cannot both pass.
    mod->state = MODULE_STATE_COMING;
    return 0;
}

static void dynamic_debug_setup(struct _ddebug *debug, unsigned int num, const char *name)
{
    if (debug && ddebug_add_module(debug, num, name))
        printk(KERN_ERR "dynamic debug error adding module: %s\n", name);
}

static int unknown_module_param_cb(char *param, char *val, const char *modname)
{
    if (ddebug_dyndbg_module_param_cb(param, val, modname) != 0)
        printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", modname, param);
    // Returning 0 keeps parse_args going, so a misspelt parameter costs a warning and not the
    // load.
    return 0;
}

static int do_init_module(struct module *mod)
{
    // Cleared so that the test after init reports only asynchronous work started by this module,
    // not by something the task did earlier.
    current->flags &= ~PF_USED_ASYNC;
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod);
    set_section_ro_nx(mod->module_core, mod->core_text_size, mod->core_ro_size, mod->core_size);
    set_section_ro_nx(mod->module_init, mod->init_text_size, mod->init_ro_size, mod->init_size);

    int ret = 0;
    if (mod->init)
        ret = do_one_initcall(mod->init);
    if (ret < 0) {
        // Init failed, so the module is taken down here and not through the labels in load_module.
        // The notifiers run while the module still exists; free_module comes after them, and mod
        // must not be touched from then on. Waiters are woken last, when they can see the outcome.
        mod->state = MODULE_STATE_GOING;
        synchronize_sched();
        module_put(mod);
        blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
        free_module(mod);
        wake_up_all(&module_wq);
        return ret;
    }
    if (ret > 0) {
        printk(KERN_WARNING "%s: '%s'->init suspiciously returned %d, it should follow 0/-E "
                            "convention\n%s: loading module anyway...\n",
               __func__, mod->name, ret, __func__);
        dump_stack();
    }
    mod->state = MODULE_STATE_LIVE;
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
    if (current->flags & PF_USED_ASYNC)
        async_synchronize_full();

    void *init;
    {
        mutex_guard g(&module_mutex);
        module_put(mod);
        trim_init_extable(mod);
        // Lock-free readers take the count first (kernel/module/kallsyms.cpp):
        // for one grace period they see no symbols, then the core tables.
        WRITE_ONCE(mod->num_symtab, 0U);
        // The pointer is saved because the descriptor's init fields are cleared before the region
        // is freed, so nobody looking at the module finds an address that is about to go.
        init = mod->module_init;
        unset_module_init_ro_nx(mod);
        mod->module_init = nullptr;
        mod->init_size = 0;
        mod->init_ro_size = 0;
        mod->init_text_size = 0;
        // Walkers with preemption disabled may still read the init
        // region's symbol table or search its text: they finish first.
        synchronize_sched();
        mod->symtab = mod->core_symtab;
        mod->strtab = mod->core_strtab;
        // Orders the new table pointers before the count. A reader that sees the non-zero count
        // then also sees the core tables, not the old ones in the init region.
        smp_wmb();
        WRITE_ONCE(mod->num_symtab, mod->core_num_syms);
        module_free(mod, init);
    }
    wake_up_all(&module_wq);
    return 0;
}

// Takes ownership of info->hdr and frees it on success and on failure alike. The steps follow a
// strict order, and each label undoes the steps completed before the jump, in reverse, falling
// through to the next. A new step needs its undo at the matching place.
static int load_module(struct load_info *info, user_ptr<const char> uargs, int flags)
{
    struct module *mod;
    long err = elf_header_check(info);
    if (err)
        goto free_copy;
    mod = layout_and_allocate(info, flags);
    if (IS_ERR(mod)) {
        err = PTR_ERR(mod);
        goto free_copy;
    }
    err = add_unformed_module(mod);
    if (err)
        goto free_regions;
    err = percpu_modalloc(mod, info);
    if (err)
        goto unlink_mod;
    err = module_unload_init(mod);
    if (err)
        goto unlink_mod;
    err = find_module_sections(mod, info);
    if (err)
        goto free_unload;
    check_export_symbol_versions(mod);
    setup_modinfo(mod, info);
    err = simplify_symbols(mod, info);
    if (err < 0)
        goto free_modinfo;
    err = apply_relocations(mod, info);
    if (err < 0)
        goto free_modinfo;
    err = post_relocation(mod, info);
    if (err < 0)
        goto free_modinfo;
    mod->args = strndup_user(uargs, 2147483647L);
    if (IS_ERR(mod->args)) {
        err = PTR_ERR(mod->args);
        // Reset to null so that no error pointer stays in the descriptor for later code to free or
        // read.
        mod->args = nullptr;
        goto free_arch_cleanup;
    }
    dynamic_debug_setup(info->debug, info->num_debug, mod->name);
    err = complete_formation(mod, info);
    if (err)
        goto ddebug_cleanup;
    // Parameters are set after relocation, since the table in mod->kp holds addresses that
    // relocation fills in, and before init, so that init sees their values. A failure may come
    // after earlier parameters were already stored.
    err = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767,
                     unknown_module_param_cb);
    if (err < 0)
        goto bug_cleanup;
    err = mod_sysfs_setup(mod, info, mod->kp, mod->num_kp);
    if (err < 0)
        goto bug_cleanup;

    // The image can go because the sections, symbols and per-cpu data have been copied out. The
    // headers lie in it too, so info must not be used below this line, and do_init_module is
    // handed only the module.
    vfree(info->hdr);
    trace_module_load(mod);
    return do_init_module(mod);

bug_cleanup:
    // Strings the parameters that were set copied go with the module.
    destroy_params(mod->kp, mod->num_kp);
    {
        mutex_guard g(&module_mutex);
        module_bug_cleanup(mod);
    }
ddebug_cleanup:
    if (info->debug)
        ddebug_remove_module(mod->name);
    synchronize_sched();
    kfree(mod->args);
free_arch_cleanup:
    module_arch_cleanup(mod);
free_modinfo:
    free_modinfo(mod);
free_unload:
    module_unload_free(mod);
unlink_mod:
    {
        mutex_guard g(&module_mutex);
        // Once unlinked, the name is free: finished_loading finds no module and a waiting load of
        // the same name tries again. The wake-up comes after the removal so that waiters see the
        // new list.
        list_del_rcu(&mod->list);
        wake_up_all(&module_wq);
    }
    // Walkers of the list may still see the module's descriptor.
    synchronize_sched();
free_regions:
    free_module_regions(mod);
free_copy:
    vfree(info->hdr);
    return (int)err;
}

// "nomodule" on the command line: no module is loaded or unloaded from
// start-up on, as after a write to the sysctl. No file under /sys/module.
core_param(nomodule, modules_disabled, bint, 0);

static int may_init_module(void)
{
    // Both system calls ask this before touching their arguments. CAP_SYS_MODULE alone is not
    // enough once modules_disabled is set.
    if (!capable(CAP_SYS_MODULE) || modules_disabled)
        return -EPERM;
    return 0;
}

static int copy_module_from_user(user_ptr<const void> umod, unsigned long len,
                                 struct load_info *info)
{
    info->len = len;
    // The length is checked before anything is allocated, so that a complete ELF header can be
    // read from the buffer. The 32-bit header takes 52 bytes, so 51 bytes give -ENOEXEC. The
    // sizeof does not read through hdr, which is still null here.
    if (info->len < sizeof(*(info->hdr)))
        return -ENOEXEC;
    // A null file tells the security hook that the image comes from memory, with no file behind
    // it.
    int err = security_kernel_module_from_file(nullptr);
    if (err)
        return err;
    info->hdr = (Elf32_Ehdr *)vmalloc(info->len);
    if (!info->hdr)
        return -ENOMEM;
    if (copy_from_user(info->hdr, umod, info->len) != 0) {
        vfree(info->hdr);
        return -EFAULT;
    }
    return 0;
}

static int copy_module_from_fd(int fd, struct load_info *info)
{
    fd_guard f(fdget((unsigned int)fd));
    if (!f.file())
        return -ENOEXEC;
    int err = security_kernel_module_from_file(f.file());
    if (err)
        return err;
    struct kstat stat;
    err = vfs_getattr(&f.file()->f_path, &stat);
    if (err)
        return err;
    // The limit keeps the size within a signed 32-bit value, so the cast for vmalloc loses nothing
    // and the byte count fits the int returned by kernel_read. 2147483647 bytes pass this test,
    // one more gives -EFBIG.
    if (stat.size > 2147483647LL)
        return -EFBIG;
    if (stat.size == 0)
        return -EINVAL;
    info->hdr = (Elf32_Ehdr *)vmalloc((unsigned long)stat.size);
    if (!info->hdr)
        return -ENOMEM;
    loff_t pos = 0;
    // kernel_read may return less than was asked for, so reading goes on from pos. A file that
    // became shorter since its size was taken ends the loop with a read of 0, and info->len then
    // holds what was read, not the size first reported.
    while (pos < stat.size) {
        int bytes = kernel_read(f.file(), pos, (char *)info->hdr + pos,
                                (unsigned long)(stat.size - pos));
        if (bytes < 0) {
            vfree(info->hdr);
            return bytes;
        }
        if (bytes == 0)
            break;
        pos += bytes;
    }
    info->len = (unsigned long)pos;
    return 0;
}

long sys_init_module(user_ptr<void> umod, unsigned long len, user_ptr<const char> uargs)
{
    struct load_info info = {};
    int err = may_init_module();
    if (err)
        return err;
    err = copy_module_from_user(umod, len, &info);
    if (err)
        return err;
    // This call has no flags argument and passes 0, so the request to ignore version information
    // exists only for sys_finit_module.
    return load_module(&info, uargs, 0);
}

long sys_finit_module(int fd, user_ptr<const char> uargs, int flags)
{
    struct load_info info = {};
    int err = may_init_module();
    if (err)
        return err;
    // Unknown flag bits are refused before the file is read, so a caller learns that a flag is
    // unsupported instead of having it ignored.
    if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC))
        return -EINVAL;
    err = copy_module_from_fd(fd, &info);
    if (err)
        return err;
    return load_module(&info, uargs, flags);
}

} // extern "C"
