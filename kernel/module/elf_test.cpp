// The loader's file checks, layout and relocation on the build's real module
// files: modtest_a and modtest_b laid out into two regions, their symbols
// resolved to chosen addresses and their relocations applied, and the
// malformed copies of tools/mkbadmodules.py refused.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <map>
#include <vector>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/jump_label.h>
#include "internal.h"

namespace {

// A module file read into page-aligned memory, as the loader's copy is.
struct image {
    // Stays null when the file cannot be opened, which free() accepts.
    void *buf = nullptr;
    // Zero marks a failed read as well as a failed open; the tests that need a good file assert on
    // it first.
    size_t len = 0;
    explicit image(const std::string &path)
    {
        FILE *f = fopen(path.c_str(), "rb");
        if (!f)
            return;
        fseek(f, 0, SEEK_END);
        len = (size_t)ftell(f);
        fseek(f, 0, SEEK_SET);
        // aligned_alloc wants a size that is a multiple of the alignment, so the length is rounded
        // up to whole pages: 5000 bytes become (5000 + 4095) & ~4095 = 8192.
        buf = aligned_alloc(4096, (len + 4095) & ~4095u);
        if (fread(buf, 1, len, f) != len)
            len = 0;
        fclose(f);
    }
    // A loaded object keeps pointers into this buffer, so the image must outlive it. The tests
    // declare the image first, and it is therefore destroyed last.
    ~image() { free(buf); }
};

// What the loader does between layout and relocation: the regions, the
// copy, and every symbol resolved (imports from `imports`).
struct loaded {
    load_info info{};
    // Points at the descriptor setup_load_info finds, then at the one in the copied section once
    // the regions are filled.
    struct module *mod = nullptr;
    void *core = nullptr, *init = nullptr;
    // The first error of the checks or the layout, as a negative errno. When it is set the
    // constructor stopped early, and the regions and symbols must not be used.
    int err = 0;

    loaded(image &im, const std::map<std::string, unsigned long> &imports)
    {
        info.hdr = (Elf32_Ehdr *)im.buf;
        info.len = im.len;
        // Comes first because the later steps follow offsets taken from the header.
        err = elf_header_check(&info);
        if (err)
            return;
        mod = setup_load_info(&info, 0);
        if (IS_ERR(mod)) {
            err = (int)PTR_ERR(mod);
            return;
        }
        err = layout_sections(mod, &info);
        if (!err)
            err = layout_symtab(mod, &info);
        if (err)
            return;
        core = aligned_alloc(4096, mod->core_size);
        // A module without init sections still gets one page, so init is a real address and not
        // the result of a zero-sized allocation.
        init = aligned_alloc(4096, mod->init_size ? mod->init_size : 4096);
        // The copy below skips sections without file contents, so this clearing is what gives
        // zeroed data its zeros.
        memset(core, 0, mod->core_size);
        memset(init, 0, mod->init_size);
        for (unsigned i = 0; i < info.hdr->e_shnum; i++) {
            Elf32_Shdr *s = &info.sechdrs[i];
            // Sections that are not loaded keep their address in the file image, where they can
            // still be read.
            if (!(s->sh_flags & SHF_ALLOC))
                continue;
            // The layout leaves each section's offset in sh_entsize, with bit 31 choosing the
            // region: 0x80000040 means init + 0x40, while 0x40 means core + 0x40.
            char *dest = (s->sh_entsize & INIT_OFFSET_MASK)
                             ? (char *)init + (s->sh_entsize & ~INIT_OFFSET_MASK)
                             : (char *)core + s->sh_entsize;
            if (s->sh_type != SHT_NOBITS)
                memcpy(dest, (void *)(unsigned long)s->sh_addr, s->sh_size);
            // Until here sh_addr was the source of the copy, so it may change only after the
            // memcpy. From now on it is the section's final address, which symbols and relocations
            // build on.
            s->sh_addr = (Elf32_Addr)(unsigned long)dest;
        }
        // The string table and the descriptor may have moved with their sections, so both pointers
        // are taken again from the updated headers.
        info.strtab = (char *)(unsigned long)info.sechdrs[info.index.str].sh_addr;
        mod = (struct module *)(unsigned long)info.sechdrs[info.index.mod].sh_addr;
        Elf32_Sym *sym = symtab();
        // Entry 0 of an ELF symbol table is the reserved null symbol.
        for (unsigned i = 1; i < nsyms(); i++) {
            if (sym[i].st_shndx == SHN_UNDEF) {
                auto it = imports.find(info.strtab + sym[i].st_name);
                // An import missing from the map becomes 0 without setting err.
                sym[i].st_value = it == imports.end() ? 0 : it->second;
            } else if (sym[i].st_shndx < SHN_LORESERVE) {
                // In a relocatable file st_value is an offset in the symbol's section: offset 0x10
                // in a section placed at 0x5000 becomes 0x5010. Reserved indices such as SHN_ABS
                // name no section, so their values stay as they are.
                sym[i].st_value += info.sechdrs[sym[i].st_shndx].sh_addr;
            }
        }
    }
    ~loaded()
    {
        free(core);
        free(init);
    }

    Elf32_Sym *symtab() const
    {
        return (Elf32_Sym *)(unsigned long)info.sechdrs[info.index.sym].sh_addr;
    }
    unsigned nsyms() const { return info.sechdrs[info.index.sym].sh_size / sizeof(Elf32_Sym); }
    const Elf32_Sym *symbol(const char *name) const
    {
        for (unsigned i = 1; i < nsyms(); i++)
            if (!strcmp(info.strtab + symtab()[i].st_name, name))
                return &symtab()[i];
        return nullptr;
    }
    // Needs a constructor that ended with err 0, since it relies on resolved symbols and final
    // section addresses. Call it once: REL entries keep their addends in the words they patch, so
    // a second pass would start from already patched words.
    int relocate()
    {
        for (unsigned i = 1; i < info.hdr->e_shnum; i++) {
            const Elf32_Shdr *s = &info.sechdrs[i];
            // sh_info of a relocation section is the index of the section it patches. Those for
            // sections that are not loaded are skipped, as nothing in the regions depends on them.
            if (s->sh_type == SHT_REL && (info.sechdrs[s->sh_info].sh_flags & SHF_ALLOC)) {
                int r = apply_relocate(info.sechdrs, info.strtab, info.index.sym, i, mod);
                if (r)
                    return r;
            }
        }
        return 0;
    }
    const Elf32_Shdr *section(const char *name) const
    {
        for (unsigned i = 1; i < info.hdr->e_shnum; i++)
            if (!strcmp(section_name(&info, i), name))
                return &info.sechdrs[i];
        return nullptr;
    }
};

// The addresses are only compared, not called or read, and they differ from each other so that a
// match identifies one import. modtest_a_value matters to modtest_b alone; modtest_a defines its
// own.
const std::map<std::string, unsigned long> kernel_imports = {
    { "printk", 0xc1001230 }, { "sprintf", 0xc1002340 }, { "strtobool", 0xc1003450 },
    { "param_ops_int", 0xc1404560 }, { "static_key_slow_inc", 0xc1005670 },
    { "static_key_slow_dec", 0xc1006780 }, { "modtest_a_value", 0xd0801010 },
    { "param_ops_charp", 0xc1404580 }, { "param_array_ops", 0xc14045a0 },
    { "kallsyms_lookup_name", 0xc1007890 }, { "kallsyms_on_each_symbol", 0xc10079a0 },
    { "strcmp", 0xc1007ab0 },
};

// The targets of the five-byte calls in [start, start + len).
std::vector<unsigned long> call_targets(const void *start, unsigned long len)
{
    std::vector<unsigned long> out;
    const unsigned char *p = (const unsigned char *)start;
    // Every byte offset is tried, without decoding instructions, so a 0xe8 inside another
    // instruction adds a bogus target. The callers only ask whether an expected target is present,
    // which extras do not disturb. Fewer than five bytes give an empty list.
    for (unsigned long i = 0; i + 5 <= len; i++) {
        if (p[i] != 0xe8)
            continue;
        int32_t rel;
        // The displacement may be unaligned, hence the copy.
        memcpy(&rel, p + i + 1, 4);
        // The displacement counts from the end of the call: at 0x1000 with 0x20 it leads to 0x1000
        // + 5 + 0x20 = 0x1025. A negative one wraps around to a lower address.
        out.push_back((unsigned long)(p + i + 5) + (unsigned long)rel);
    }
    return out;
}

bool has(const std::vector<unsigned long> &v, unsigned long x)
{
    for (unsigned long y : v)
        if (y == x)
            return true;
    return false;
}

TEST(ModuleFile, PcRelativeCallsReachTheirImports)
{
    image im(MODULES_DIR "/modtest_b.ko");
    ASSERT_NE(im.len, 0u);
    loaded l(im, kernel_imports);
    ASSERT_EQ(l.err, 0);
    EXPECT_STREQ(l.mod->name, "modtest_b");
    ASSERT_EQ(l.relocate(), 0);
    // The init function calls modtest_a_value and printk: each call's
    // displacement leads from the place to the import.
    const Elf32_Shdr *it = l.section(".init.text");
    ASSERT_NE(it, nullptr);
    auto calls = call_targets((void *)(unsigned long)it->sh_addr, it->sh_size);
    EXPECT_TRUE(has(calls, kernel_imports.at("modtest_a_value")));
    EXPECT_TRUE(has(calls, kernel_imports.at("printk")));
    // The descriptor's init pointer (absolute) names the init function in
    // the init region.
    const Elf32_Sym *init_module = l.symbol("init_module");
    ASSERT_NE(init_module, nullptr);
    EXPECT_EQ((unsigned long)l.mod->init, init_module->st_value);
    EXPECT_GE((unsigned long)l.mod->init, (unsigned long)l.init);
    EXPECT_LT((unsigned long)l.mod->init, (unsigned long)l.init + l.mod->init_size);
}

TEST(ModuleFile, AbsoluteReferencesHoldFinalAddresses)
{
    image im(MODULES_DIR "/modtest_a.ko");
    ASSERT_NE(im.len, 0u);
    loaded l(im, kernel_imports);
    ASSERT_EQ(l.err, 0);
    ASSERT_EQ(l.relocate(), 0);
    unsigned int num;
    // num is reused by each section_objs call below and describes only the latest table.
    auto *syms = (const kernel_symbol *)section_objs(&l.info, "__ksymtab", sizeof(kernel_symbol), &num);
    ASSERT_EQ(num, 1u);
    const Elf32_Sym *value = l.symbol("modtest_a_value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(syms[0].value, value->st_value);
    EXPECT_STREQ(syms[0].name, "modtest_a_value");
    // Text lies at the start of the core.
    EXPECT_GE(value->st_value, (unsigned long)l.core);
    EXPECT_LT(value->st_value, (unsigned long)l.core + l.mod->core_text_size);

    // The jump entry: the site in text, the key the module's own.
    auto *je = (const jump_entry *)section_objs(&l.info, "__jump_table", sizeof(jump_entry), &num);
    ASSERT_EQ(num, 1u);
    // The mangled name of a file-local variable, modtest_key.
    const Elf32_Sym *key = l.symbol("_ZL11modtest_key");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(je->key, key->st_value);
    EXPECT_GE(je->code, (unsigned long)l.core);
    EXPECT_LT(je->code, (unsigned long)l.core + l.mod->core_text_size);

    // The parameters' ops pointers are the kernel's; an array's descriptor
    // names the element type's.
    auto *kp = (const kernel_param *)section_objs(&l.info, "__param", sizeof(kernel_param), &num);
    ASSERT_EQ(num, 4u);
    struct { const char *name, *ops; } const params[] = {
        { "count", "param_ops_int" }, { "greeting", "param_ops_charp" },
        { "levels", "param_array_ops" },
    };
    for (const auto &p : params) {
        bool found = false;
        // The order of the table is not assumed. A missing parameter and one with the wrong ops
        // both leave found false.
        for (unsigned i = 0; i < num; i++)
            if (!strcmp(kp[i].name, p.name))
                found = (unsigned long)kp[i].ops == kernel_imports.at(p.ops);
        EXPECT_TRUE(found) << p.name;
    }
    for (unsigned i = 0; i < num; i++)
        if (!strcmp(kp[i].name, "levels")) {
            // The array parameter's own ops are param_array_ops, checked above; the element type's
            // are one step further, behind arr.
            EXPECT_EQ((unsigned long)kp[i].arr->ops, kernel_imports.at("param_ops_int"));
            EXPECT_EQ(kp[i].arr->max, 4u);
        }
}

TEST(ModuleFile, SymbolTableKeepsCoreTextSymbols)
{
    image im(MODULES_DIR "/modtest_a.ko");
    loaded l(im, kernel_imports);
    ASSERT_EQ(l.err, 0);
    // No relocation is needed here: the symbols' sections and flags decide the results.
    struct {
        const char *name;
        bool core;
        char type;
    } cases[] = {
        { "modtest_a_value", true, 't' },   // core text
        { "init_module", false, 't' },      // init text: gone after init
        { "_ZL5count", false, 'd' },        // data
        { "_ZL11modtest_key", false, 'b' }, // zeroed data
        { "printk", false, 'U' },           // an import
    };
    for (auto &c : cases) {
        const Elf32_Sym *s = l.symbol(c.name);
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(is_core_symbol(s, l.info.sechdrs, l.info.hdr->e_shnum), c.core) << c.name;
        EXPECT_EQ(elf_type(s, &l.info), c.type) << c.name;
    }
    // Only its presence is checked; the text depends on the build.
    EXPECT_NE(get_modinfo(&l.info, "vermagic"), nullptr);
    EXPECT_STREQ(get_modinfo(&l.info, "version"), "1.0");
    EXPECT_EQ(get_modinfo(&l.info, "staging"), nullptr);
}

TEST(ModuleFile, VersionMagicSkipsTheReleaseOnlyWithVersions)
{
    // With CRCs the first word is left out, so "1.0" against "2.0" still matches, but a missing
    // "preempt" does not. Without CRCs the whole strings must agree.
    struct {
        const char *a, *b;
        bool crcs, same;
    } cases[] = {
        { "1.0 SMP preempt ", "2.0 SMP preempt ", true, true },
        { "1.0 SMP preempt ", "2.0 SMP preempt ", false, false },
        { "1.0 SMP preempt ", "1.0 SMP ", true, false },
        { "1.0 SMP preempt ", "1.0 SMP preempt ", false, true },
    };
    for (auto &c : cases)
        EXPECT_EQ(same_magic(c.a, c.b, c.crcs), c.same) << c.a << " / " << c.b;
}

// The malformed copies whose refusal these stages decide; the others are
// refused later, in the kernel, and checked by the guest's module program.
TEST(ModuleFile, MalformedFilesRefused)
{
    struct {
        const char *name;
        // False when the constructor's checks must refuse the file, true when it must pass them
        // and fail only in relocate().
        bool at_relocation;
    } cases[] = {
        { "short-header", false }, { "truncated", false }, { "shoff-past-end", false },
        { "shnum-past-end", false }, { "section-past-end", false },
        { "overlapping-sections", false }, { "misaligned-section", false },
        { "reloc-symbol-out-of-range", false }, { "reloc-offset-out-of-range", false },
        { "no-symbols", false }, { "no-descriptor", false },
        { "symbol-section-out-of-range", false }, { "reloc-into-symbols", false },
        { "strings-in-descriptor", false }, { "reloc-rewrites-symbols", false },
        { "reloc-unknown-type", true },
    };
    for (auto &c : cases) {
        image im(std::string(BADMODULES_DIR "/") + c.name + ".ko");
        // A copy that could not be opened must stop the test here, before the loader code gets a
        // null header.
        ASSERT_NE(im.buf, nullptr) << c.name;
        loaded l(im, kernel_imports);
        if (!c.at_relocation) {
            EXPECT_EQ(l.err, -ENOEXEC) << c.name;
        } else {
            // Asserted, not just expected, because relocate() would otherwise run on a load that
            // was never completed.
            ASSERT_EQ(l.err, 0) << c.name;
            EXPECT_EQ(l.relocate(), -ENOEXEC) << c.name;
        }
    }
}

} // namespace
