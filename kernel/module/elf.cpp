// Reading a module file: the header and section checks, the layout of the
// sections in the core and init regions, ".modinfo" and "__versions". No
// kernel services: the host tests run this on the build's module files.
#include "internal.h"
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/mm.h>

namespace {

// Turns an untyped file image into checked tables and a memory plan, using the load_info as shared
// state. elf_header_check has to pass first; setup_load_info then points the section headers into
// the image, fills in the indexes and returns the module descriptor found there. layout_sections
// follows, and layout_symtab after it, since it appends to the sizes and reads the placements left
// in sh_entsize. An index of 0 stands for an absent section throughout, and the lookups at the end
// work on the addresses set up earlier.
constexpr unsigned long NOT_PLACED = ~0UL;

bool is_power_of_2_or_zero(Elf32_Word x)
{
    // Clearing the lowest set bit leaves nothing for a power of two: 8 & 7 is 0, while 12 & 11 is
    // 8. Zero passes too, and get_offset treats it as 1.
    return (x & (x - 1)) == 0;
}

// A string table is usable when it is inside the file and ends with a NUL.
bool valid_strtab(const Elf32_Shdr *s)
{
    // The size test must precede the look at the last byte, which for size 0 would lie before the
    // table. sh_addr must already point into the image.
    return s->sh_type != SHT_NOBITS && s->sh_size > 0 &&
           ((const char *)(unsigned long)s->sh_addr)[s->sh_size - 1] == '\0';
}

// The offset of sechdr in its region; the region grows by its size.
unsigned long get_offset(unsigned int *size, const Elf32_Shdr *sechdr)
{
    // With *size 10, alignment 8 and a section of 5 bytes, the offset is 16 and *size becomes 21.
    // The gap of 6 bytes belongs to no section.
    unsigned long align = sechdr->sh_addralign ? sechdr->sh_addralign : 1;
    unsigned long ret = ALIGN((unsigned long)*size, align);
    *size = (unsigned int)(ret + sechdr->sh_size);
    return ret;
}

bool region_too_big(unsigned long size)
{
    // A region of exactly MODULE_MAX_REGION bytes is still accepted.
    return size > MODULE_MAX_REGION;
}

} // namespace

extern "C" {

int elf_header_check(struct load_info *info)
{
    // Nothing in the header may be read before this; sizeof does not evaluate its operand, so hdr
    // is not followed here.
    if (info->len < sizeof(*(info->hdr)))
        return -ENOEXEC;
    const Elf32_Ehdr *hdr = info->hdr;
    if (memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0 || hdr->e_type != ET_REL ||
        (hdr->e_machine != EM_386 && hdr->e_machine != EM_486) ||
        hdr->e_shentsize != sizeof(Elf32_Shdr))
        return -ENOEXEC;
    // The first test keeps the subtraction from wrapping. A section header takes 40 bytes, so with
    // len 1000 and e_shoff 800 the 200 bytes left hold five headers, and a sixth is refused.
    if (hdr->e_shoff >= info->len ||
        hdr->e_shnum * sizeof(Elf32_Shdr) > info->len - hdr->e_shoff)
        return -ENOEXEC;
    // The tables are read in place: the section headers must be aligned.
    if (hdr->e_shoff % 4 || hdr->e_shnum == 0)
        return -ENOEXEC;
    return 0;
}

// Finds the first loaded section of that name. Sections without SHF_ALLOC are invisible here, so
// clearing that flag also hides a section from later calls. The search starts at 1 because 0 is
// the answer for "not found".
unsigned int find_sec(const struct load_info *info, const char *name)
{
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        const Elf32_Shdr *shdr = &info->sechdrs[i];
        if ((shdr->sh_flags & SHF_ALLOC) && strcmp(section_name(info, i), name) == 0)
            return i;
    }
    return 0;
}

void *section_objs(const struct load_info *info, const char *name, size_t object_size,
                   unsigned int *num)
{
    // A missing section gives nullptr and a count of 0. A trailing partial object is not counted:
    // 50 bytes of 12-byte objects give 4.
    unsigned int sec = find_sec(info, name);
    *num = sec ? info->sechdrs[sec].sh_size / object_size : 0;
    return sec ? (void *)(unsigned long)info->sechdrs[sec].sh_addr : nullptr;
}

// Puts every section where the image holds it and checks that the file
// holds it, that its alignment can be honoured and that no two overlap.
static int rewrite_section_headers(struct load_info *info, int flags)
{
    Elf32_Shdr *sechdrs = info->sechdrs;
    unsigned int shnum = info->hdr->e_shnum;
    sechdrs[0].sh_addr = 0;
    for (unsigned int i = 1; i < shnum; i++) {
        Elf32_Shdr *shdr = &sechdrs[i];
        // Comparing the size with what remains after the offset avoids a sum that could wrap:
        // 0xfffffff0 + 0x20 would come out as 0x10. SHT_NOBITS sections occupy no file bytes and
        // are exempt.
        if (shdr->sh_type != SHT_NOBITS &&
            (shdr->sh_offset > info->len || shdr->sh_size > info->len - shdr->sh_offset)) {
            printk(KERN_ERR "Module len %lu truncated\n", info->len);
            return -ENOEXEC;
        }
        if (!is_power_of_2_or_zero(shdr->sh_addralign)) {
            printk(KERN_ERR "module: section %u has alignment %u\n", i, shdr->sh_addralign);
            return -ENOEXEC;
        }
        // Symbols and relocations are later read in place as arrays of structs, so their offset
        // must be 4-aligned and their size a whole number of entries.
        if ((shdr->sh_type == SHT_SYMTAB || shdr->sh_type == SHT_REL) &&
            (shdr->sh_offset % 4 ||
             shdr->sh_size % (shdr->sh_type == SHT_SYMTAB ? sizeof(Elf32_Sym)
                                                           : sizeof(Elf32_Rel)))) {
            printk(KERN_ERR "module: section %u is misaligned\n", i);
            return -ENOEXEC;
        }
        // From here on sh_addr is the section's address inside the file image, not the value the
        // file carried; the later checks and lookups read through it.
        shdr->sh_addr = (Elf32_Addr)(unsigned long)((char *)info->hdr + shdr->sh_offset);
    }
    // Sections that share bytes with each other or with the headers would be
    // read as two things at once.
    unsigned long shtab_end = info->hdr->e_shoff + shnum * sizeof(Elf32_Shdr);
    for (unsigned int i = 1; i < shnum; i++) {
        const Elf32_Shdr *a = &sechdrs[i];
        if (a->sh_type == SHT_NOBITS || a->sh_size == 0)
            continue;
        // Cannot wrap, as the loop above has bounded offset plus size by the file length.
        unsigned long a_end = a->sh_offset + a->sh_size;
        // The section may neither start inside the ELF header nor touch the section header table,
        // which is in use while the contents are read.
        bool bad = a->sh_offset < sizeof(Elf32_Ehdr) ||
                   (a->sh_offset < shtab_end && a_end > info->hdr->e_shoff);
        for (unsigned int j = i + 1; j < shnum && !bad; j++) {
            const Elf32_Shdr *b = &sechdrs[j];
            if (b->sh_type == SHT_NOBITS || b->sh_size == 0)
                continue;
            // Both ranges exclude their end, so neighbours are fine: 64 to 100 and 100 to 120 do
            // not overlap, since 100 < 100 fails. Starting j at i + 1 compares each pair once.
            bad = a->sh_offset < b->sh_offset + b->sh_size && b->sh_offset < a_end;
        }
        if (bad) {
            printk(KERN_ERR "module: section %u overlaps another part of the file\n", i);
            return -ENOEXEC;
        }
    }

    // When modversions are ignored, index 0 makes the file look as if it had no such section.
    if (!(flags & MODULE_INIT_IGNORE_MODVERSIONS))
        info->index.vers = find_sec(info, "__versions");
    else
        info->index.vers = 0;
    info->index.info = find_sec(info, ".modinfo");
    if (info->index.vers) {
        // Without SHF_ALLOC layout_sections gives the section no place in the module's memory. It
        // stays readable in the file image through the saved index, which is why the lookup comes
        // before this.
        sechdrs[info->index.vers].sh_flags &= ~(Elf32_Word)SHF_ALLOC;
        if (sechdrs[info->index.vers].sh_size % sizeof(struct modversion_info)) {
            printk(KERN_ERR "module: section %u is misaligned\n", info->index.vers);
            return -ENOEXEC;
        }
    }
    if (info->index.info) {
        sechdrs[info->index.info].sh_flags &= ~(Elf32_Word)SHF_ALLOC;
        // Unterminated text is no text.
        if (!valid_strtab(&sechdrs[info->index.info]))
            info->index.info = 0;
    }
    return 0;
}

// Expects a file that elf_header_check has accepted. Failure comes back as an ERR_PTR value, not
// as nullptr; success gives a descriptor that still lies inside the file image.
struct module *setup_load_info(struct load_info *info, int flags)
{
    Elf32_Ehdr *hdr = info->hdr;
    info->sechdrs = (Elf32_Shdr *)((char *)hdr + hdr->e_shoff);
    if (hdr->e_shstrndx == 0 || hdr->e_shstrndx >= hdr->e_shnum)
        return (struct module *)ERR_PTR(-ENOEXEC);
    const Elf32_Shdr *strsec = &info->sechdrs[hdr->e_shstrndx];
    // The name table is needed before rewrite_section_headers has checked any section, so its
    // bounds are tested here separately.
    if (strsec->sh_type == SHT_NOBITS || strsec->sh_offset > info->len ||
        strsec->sh_size > info->len - strsec->sh_offset || strsec->sh_size == 0) {
        printk(KERN_ERR "Module len %lu truncated\n", info->len);
        return (struct module *)ERR_PTR(-ENOEXEC);
    }
    info->secstrings = (char *)hdr + strsec->sh_offset;
    // The final NUL together with the sh_name bound below makes every section name a string that
    // ends inside the table; find_sec and layout_sections compare names without further checks.
    if (info->secstrings[strsec->sh_size - 1] != '\0')
        return (struct module *)ERR_PTR(-ENOEXEC);
    for (unsigned int i = 0; i < hdr->e_shnum; i++)
        if (info->sechdrs[i].sh_name >= strsec->sh_size)
            return (struct module *)ERR_PTR(-ENOEXEC);

    // Has to precede the lookups below, which take sh_addr as a pointer into the image.
    int err = rewrite_section_headers(info, flags);
    if (err)
        return (struct module *)ERR_PTR(err);

    info->index.sym = 0;
    for (unsigned int i = 1; i < hdr->e_shnum; i++) {
        // Only the first symbol table counts; its sh_link names the string table that holds the
        // symbol names.
        if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
            info->index.sym = i;
            info->index.str = info->sechdrs[i].sh_link;
            break;
        }
    }
    if (info->index.sym) {
        // Both go to the init region whole: a table that is also a loaded
        // section (the descriptor, say) would move there with it and be
        // freed after init.
        if (info->index.str == 0 || info->index.str >= hdr->e_shnum ||
            info->index.str == info->index.sym ||
            !valid_strtab(&info->sechdrs[info->index.str]) ||
            ((info->sechdrs[info->index.sym].sh_flags | info->sechdrs[info->index.str].sh_flags) &
             SHF_ALLOC))
            return (struct module *)ERR_PTR(-ENOEXEC);
        // strtab_size is kept as the bound that check_symbols_and_relocations holds each st_name
        // against.
        info->strtab = (char *)(unsigned long)info->sechdrs[info->index.str].sh_addr;
        info->strtab_size = info->sechdrs[info->index.str].sh_size;
    }

    info->index.mod = find_sec(info, ".gnu.linkonce.this_module");
    if (!info->index.mod || info->sechdrs[info->index.mod].sh_type == SHT_NOBITS) {
        printk(KERN_WARNING "No module found in object\n");
        return (struct module *)ERR_PTR(-ENOEXEC);
    }
    struct module *mod = (struct module *)(unsigned long)info->sechdrs[info->index.mod].sh_addr;
    // A descriptor of another layout is no descriptor of this kernel.
    if (info->sechdrs[info->index.mod].sh_size != sizeof(struct module) ||
        info->sechdrs[info->index.mod].sh_offset % alignof(struct module)) {
        printk(KERN_WARNING "No module found in object\n");
        return (struct module *)ERR_PTR(-ENOEXEC);
    }
    // The name comes from the file and may fill the whole array, so it is terminated before the
    // messages below print it as a string.
    mod->name[MODULE_NAME_LEN - 1] = '\0';

    if (!info->index.sym) {
        printk(KERN_WARNING "%s: module has no symbols (stripped?)\n", mod->name);
        return (struct module *)ERR_PTR(-ENOEXEC);
    }
    // Needs index.sym, index.str and strtab_size, hence its place after the symbol table checks.
    err = check_symbols_and_relocations(info, mod->name);
    if (err)
        return (struct module *)ERR_PTR(err);

    // Optional: 0 here means the module has no per-CPU data, and is no error.
    info->index.pcpu = find_sec(info, ".data..percpu");
    return mod;
}

// Checks the indexes and offsets in the file once, up front, so that layout_symtab can follow
// st_name into the string table without checking again. The name serves only the messages.
int check_symbols_and_relocations(const struct load_info *info, const char *name)
{
    const Elf32_Shdr *sechdrs = info->sechdrs;
    unsigned int shnum = info->hdr->e_shnum;
    const Elf32_Shdr *symsec = &sechdrs[info->index.sym];
    const Elf32_Sym *sym = (const Elf32_Sym *)(unsigned long)symsec->sh_addr;
    unsigned int nsyms = symsec->sh_size / sizeof(Elf32_Sym);
    for (unsigned int i = 0; i < nsyms; i++) {
        // Section numbers from SHN_LORESERVE up are special values such as SHN_ABS, not indexes,
        // so they pass although they exceed shnum.
        if (sym[i].st_name >= info->strtab_size ||
            (sym[i].st_shndx >= shnum && sym[i].st_shndx < SHN_LORESERVE)) {
            printk(KERN_ERR "%s: symbol %u out of range\n", name, i);
            return -ENOEXEC;
        }
    }
    for (unsigned int i = 1; i < shnum; i++) {
        const Elf32_Shdr *rel = &sechdrs[i];
        // The symbol and string tables get SHF_ALLOC only when laid out.
        bool at_tables = rel->sh_info == info->index.sym || rel->sh_info == info->index.str;
        // Relocations for sections that are not loaded are skipped unchecked. The sh_info bound is
        // tested before sechdrs[rel->sh_info] is read, and the order of the operands matters for
        // that.
        if (rel->sh_type != SHT_REL || rel->sh_info >= shnum ||
            (!(sechdrs[rel->sh_info].sh_flags & SHF_ALLOC) && !at_tables))
            continue;
        const Elf32_Rel *r = (const Elf32_Rel *)(unsigned long)rel->sh_addr;
        Elf32_Word target_size = sechdrs[rel->sh_info].sh_size;
        for (unsigned int j = 0; j < rel->sh_size / sizeof(*r); j++) {
            // A relocation is taken to patch 4 bytes, so in a 16-byte section the last valid
            // offset is 12. Testing target_size < 4 first keeps the subtraction from wrapping for
            // tiny sections.
            if (ELF32_R_SYM(r[j].r_info) >= nsyms || target_size < 4 ||
                r[j].r_offset > target_size - 4) {
                printk(KERN_ERR "%s: relocation %u of section %u out of range\n", name, j, i);
                return -ENOEXEC;
            }
        }
        // The symbols are checked and counted for the core before
        // relocation and copied there after it: a rewritten name or
        // section would go unchecked.
        if (at_tables && rel->sh_size) {
            printk(KERN_ERR "%s: section %u relocates the symbol table\n", name, i);
            return -ENOEXEC;
        }
    }
    return 0;
}

// Assigns offsets only and copies nothing. Both sizes restart from 0, so anything layout_symtab
// added would be lost if this ran after it.
int layout_sections(struct module *mod, struct load_info *info)
{
    static const unsigned long masks[][2] = {
        // Text, read-only data, writable data, the rest; the rest only
        // rounds the size up.
        { SHF_EXECINSTR | SHF_ALLOC, 0 },
        { SHF_ALLOC, SHF_WRITE },
        { SHF_WRITE | SHF_ALLOC, 0 },
        { SHF_ALLOC, 0 },
    };
    Elf32_Shdr *sechdrs = info->sechdrs;
    unsigned int shnum = info->hdr->e_shnum;
    // sh_entsize is reused from here on to hold the section's offset in its region. The marker
    // lets a later row of masks pass over what an earlier row has placed.
    for (unsigned int i = 0; i < shnum; i++)
        sechdrs[i].sh_entsize = NOT_PLACED;

    for (int init = 0; init < 2; init++) {
        unsigned int *size = init ? &mod->init_size : &mod->core_size;
        *size = 0;
        for (unsigned int m = 0; m < ARRAY_SIZE(masks); m++) {
            for (unsigned int i = 0; i < shnum; i++) {
                Elf32_Shdr *s = &sechdrs[i];
                const char *sname = section_name(info, i);
                // A section goes to the first row whose required flags it has and whose forbidden
                // ones it lacks, so code that is also writable counts as text. The name prefix
                // picks the region: ".init.text" is placed in the second pass, ".text" in the
                // first.
                if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
                    s->sh_entsize != NOT_PLACED ||
                    (strncmp(sname, ".init", 5) == 0) != (init != 0))
                    continue;
                // Every size is below the bound, so one more cannot wrap.
                if (region_too_big(s->sh_size))
                    return -ENOEXEC;
                // The mask bit records the region next to the offset, so one field tells both;
                // is_core_symbol relies on it.
                s->sh_entsize = get_offset(size, s) | (init ? INIT_OFFSET_MASK : 0);
                if (region_too_big(*size))
                    return -ENOEXEC;
            }
            // Text and read-only data each end on a page boundary, so no page is shared between
            // parts of different kind. The recorded sizes are running totals: 5000 bytes of text
            // and 100 of read-only data give 8192 and 12288 with 4096-byte pages.
            switch (m) {
            case 0:
                *size = PAGE_ALIGN(*size);
                (init ? mod->init_text_size : mod->core_text_size) = *size;
                break;
            case 1:
                *size = PAGE_ALIGN(*size);
                (init ? mod->init_ro_size : mod->core_ro_size) = *size;
                break;
            // Writable data needs no rounding of its own, because this row follows it directly.
            case 3:
                *size = PAGE_ALIGN(*size);
                break;
            }
        }
    }
    return 0;
}

// Selects the named symbols defined in loaded code outside the init region. It reads the region
// from sh_entsize, so the answer means something only after layout_sections. The bound on st_shndx
// also rejects the reserved section numbers.
bool is_core_symbol(const Elf32_Sym *src, const Elf32_Shdr *sechdrs, unsigned int shnum)
{
    if (src->st_shndx == SHN_UNDEF || src->st_shndx >= shnum || !src->st_name)
        return false;
    const Elf32_Shdr *sec = sechdrs + src->st_shndx;
    return (sec->sh_flags & SHF_ALLOC) && (sec->sh_flags & SHF_EXECINSTR) &&
           !(sec->sh_entsize & INIT_OFFSET_MASK);
}

// Plans two copies: the complete tables go to the end of the init region, and a reduced set of
// symbols with their names to the end of the core region. The sections' own sh_entsize describes
// the first, symoffs and stroffs the second.
int layout_symtab(struct module *mod, struct load_info *info)
{
    Elf32_Shdr *symsect = &info->sechdrs[info->index.sym];
    Elf32_Shdr *strsect = &info->sechdrs[info->index.str];
    unsigned int shnum = info->hdr->e_shnum;

    // setup_load_info refused tables that already had this flag, so layout_sections has not placed
    // them and they are counted once.
    symsect->sh_flags |= SHF_ALLOC;
    symsect->sh_entsize = get_offset(&mod->init_size, symsect) | INIT_OFFSET_MASK;

    const Elf32_Sym *src = (const Elf32_Sym *)(unsigned long)symsect->sh_addr;
    unsigned int nsrc = symsect->sh_size / sizeof(*src);
    unsigned long strtab_size = 0, ndst = 0;
    for (unsigned int i = 0; i < nsrc; i++) {
        // Entry 0, the null symbol of ELF, is kept whatever it holds. A name takes at most 127
        // characters plus its NUL: "foo" needs 4 bytes, a 200-character name 128.
        if (i == 0 || is_core_symbol(src + i, info->sechdrs, shnum)) {
            strtab_size += min(strlen(info->strtab + src[i].st_name), (size_t)127) + 1;
            ndst++;
        }
    }
    // With core_size 4096, alignment 4, three symbols of 16 bytes and 20 bytes of names, symoffs
    // is 4096, stroffs 4144 and the new core_size 4164.
    unsigned long align = symsect->sh_addralign ? symsect->sh_addralign : 1;
    info->symoffs = ALIGN((unsigned long)mod->core_size, align);
    info->stroffs = info->symoffs + ndst * sizeof(Elf32_Sym);
    mod->core_size = (unsigned int)(info->stroffs + strtab_size);

    strsect->sh_flags |= SHF_ALLOC;
    strsect->sh_entsize = get_offset(&mod->init_size, strsect) | INIT_OFFSET_MASK;
    // Both regions have grown since layout_sections tested them, so the bound is applied again.
    if (region_too_big(mod->core_size) || region_too_big(mod->init_size))
        return -ENOEXEC;
    return 0;
}

// Gives a one-letter class in the style of nm, and the order of the tests decides it: a weak
// undefined symbol is 'w', not 'U'. Binding shows only for weak symbols; global and local ones get
// the same letter.
char elf_type(const Elf32_Sym *sym, const struct load_info *info)
{
    const Elf32_Shdr *sechdrs = info->sechdrs;
    if (ELF_ST_BIND(sym->st_info) == STB_WEAK)
        return ELF_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
    if (sym->st_shndx == SHN_UNDEF)
        return 'U';
    if (sym->st_shndx == SHN_ABS)
        return 'a';
    // Must stand before the section lookup, since the remaining reserved numbers are no indexes
    // into sechdrs.
    if (sym->st_shndx >= SHN_LORESERVE || sym->st_shndx >= info->hdr->e_shnum)
        return '?';
    const Elf32_Shdr *sec = &sechdrs[sym->st_shndx];
    if (sec->sh_flags & SHF_EXECINSTR)
        return 't';
    if (sec->sh_flags & SHF_ALLOC) {
        if (sec->sh_type == SHT_NOBITS)
            return 'b';
        return (sec->sh_flags & SHF_WRITE) ? 'd' : 'r';
    }
    if (sec->sh_type == SHT_NOBITS)
        return 'b';
    if (strncmp(section_name(info, sym->st_shndx), ".debug", 6) == 0)
        return 'n';
    return '?';
}

// Returns the text after "tag=" of the first matching string, pointing into the file image, or
// nullptr when the tag or the whole section is absent.
const char *get_modinfo(const struct load_info *info, const char *tag)
{
    if (!info->index.info)
        return nullptr;
    const Elf32_Shdr *s = &info->sechdrs[info->index.info];
    const char *p = (const char *)(unsigned long)s->sh_addr, *end = p + s->sh_size;
    size_t taglen = strlen(tag);
    // The section ends with a NUL (checked), so every string ends inside it.
    for (; p < end; p += strlen(p) + 1) {
        // The '=' must follow at once, so "license" does not match "licenses=x". A match of taglen
        // characters means p[taglen] is at worst the string's own NUL.
        if (strncmp(p, tag, taglen) == 0 && p[taglen] == '=')
            return p + taglen + 1;
    }
    return nullptr;
}

bool same_magic(const char *amagic, const char *bmagic, bool has_crcs)
{
    // With CRCs the first word is left out of the comparison: "1.0 SMP" and "1.1 SMP" then match,
    // as both are compared from the space on.
    if (has_crcs) {
        amagic += strcspn(amagic, " ");
        bmagic += strcspn(bmagic, " ");
    }
    return strcmp(amagic, bmagic) == 0;
}

const struct modversion_info *find_version(const struct load_info *info, const char *symname)
{
    const Elf32_Shdr *s = &info->sechdrs[info->index.vers];
    const struct modversion_info *v = (const struct modversion_info *)(unsigned long)s->sh_addr;
    unsigned int num = s->sh_size / sizeof(*v);
    // A name that cannot fit an entry together with its NUL is refused, so a truncated entry is
    // never taken for it.
    if (strlen(symname) >= MODULE_NAME_LEN)
        return nullptr;
    for (unsigned int i = 0; i < num; i++)
        if (strncmp(v[i].name, symname, MODULE_NAME_LEN) == 0)
            return &v[i];
    return nullptr;
}

// The arguments are not interchangeable: the first is the plain name searched for, the second a
// table entry.
int cmp_name(const void *va, const void *vb)
{
    return strcmp((const char *)va, ((const struct kernel_symbol *)vb)->name);
}

// The entries from start up to but excluding stop must be sorted by name in strcmp order;
// otherwise present symbols can be missed. An empty range gives nullptr.
const struct kernel_symbol *bsearch_symbol(const char *name, const struct kernel_symbol *start,
                                           const struct kernel_symbol *stop)
{
    size_t lo = 0, hi = (size_t)(stop - start);
    // The candidates are those from lo up to but excluding hi. For the fourth of five entries, mid
    // is 2, then 4, then 3, where it is found.
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = cmp_name(name, &start[mid]);
        if (c == 0)
            return &start[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

} // extern "C"
