// The two vDSO images as built: layout, exported symbols and their version,
// notes, the entry code's bytes, and the boot-time relocation.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <uapi/tovra/elf.h>
#include <uapi/tovra/unistd.h>
#include <x86/vdso.h>
#include <tovra/string.h>
#include <tovra/kernel.h>

namespace {

// An image file read whole into memory, with lookups that walk its ELF headers. They go by file
// offsets (e_shoff, sh_offset, p_offset) and not by addresses, so they find the same entries
// before and after relocate_vdso has moved the addresses.
struct image {
    // Twice the 4096 bytes an image may take, so one that is too long shows as a size above 4096
    // instead of being cut to fit.
    unsigned char bytes[8192];
    // Stays 0 when the file cannot be opened, and bytes is then left unset; the size assertions
    // that open the tests catch this.
    unsigned long size = 0;

    explicit image(const char *name)
    {
        char path[512];
        snprintf(path, sizeof(path), "%s/%s", VDSO_IMAGE_DIR, name);
        FILE *f = fopen(path, "rb");
        if (f) {
            size = fread(bytes, 1, sizeof(bytes), f);
            fclose(f);
        }
    }
    const Elf32_Ehdr *ehdr() const { return (const Elf32_Ehdr *)bytes; }
    const Elf32_Shdr *shdr(unsigned i) const
    {
        return (const Elf32_Shdr *)(bytes + ehdr()->e_shoff) + i;
    }
    const Elf32_Shdr *section(unsigned type) const
    {
        for (unsigned i = 0; i < ehdr()->e_shnum; i++)
            if (shdr(i)->sh_type == type)
                return shdr(i);
        return nullptr;
    }
    const Elf32_Sym *dynsym(const char *name) const
    {
        const Elf32_Shdr *ds = section(SHT_DYNSYM);
        // The sh_link of a symbol table section is the index of its string table section, which
        // st_name counts into.
        const char *str = (const char *)bytes + shdr(ds->sh_link)->sh_offset;
        auto *sym = (const Elf32_Sym *)(bytes + ds->sh_offset);
        for (unsigned i = 0; i < ds->sh_size / sizeof(Elf32_Sym); i++)
            if (!strcmp(str + sym[i].st_name, name))
                return &sym[i];
        return nullptr;
    }
    // Goes through the program headers, as a loader does, not the section headers. The walk ends
    // at DT_NULL, so the table needs that terminator; a tag that is absent gives null.
    const Elf32_Dyn *dyn(int tag) const
    {
        for (unsigned i = 0; i < ehdr()->e_phnum; i++) {
            auto *ph = (const Elf32_Phdr *)(bytes + ehdr()->e_phoff) + i;
            if (ph->p_type != PT_DYNAMIC)
                continue;
            for (auto *d = (const Elf32_Dyn *)(bytes + ph->p_offset); d->d_tag != DT_NULL; d++)
                if (d->d_tag == tag)
                    return d;
        }
        return nullptr;
    }
    // The description of the note with this owner and type, or null.
    const unsigned char *note(const char *owner, unsigned type, unsigned *descsz) const
    {
        for (unsigned i = 0; i < ehdr()->e_phnum; i++) {
            auto *ph = (const Elf32_Phdr *)(bytes + ehdr()->e_phoff) + i;
            if (ph->p_type != PT_NOTE)
                continue;
            unsigned off = ph->p_offset, end = ph->p_offset + ph->p_filesz;
            while (off + sizeof(Elf32_Nhdr) <= end) {
                auto *n = (const Elf32_Nhdr *)(bytes + off);
                const char *name = (const char *)(n + 1);
                // The name is padded to four bytes before the description. "GNU" with its NUL
                // takes 4, so its description starts 16 bytes into the note; "Tovra" takes 6,
                // padded to 8, so its description starts at 20.
                const unsigned char *desc = (const unsigned char *)name + ((n->n_namesz + 3) & ~3u);
                if (n->n_type == type && !strcmp(name, owner)) {
                    *descsz = n->n_descsz;
                    return desc;
                }
                // The description is padded the same way; subtracting bytes turns the pointer back
                // into a file offset that can be compared with end.
                off = desc + ((n->n_descsz + 3) & ~3u) - bytes;
            }
        }
        return nullptr;
    }
};

struct variant {
    const char *file;
    // Expected st_size of __kernel_vsyscall, the one symbol size that differs between the two
    // images.
    unsigned vsyscall_size;
};

class vdso_image : public ::testing::TestWithParam<variant> {};

TEST_P(vdso_image, is_a_shared_object_with_the_entries_at_their_offsets)
{
    image im(GetParam().file);
    ASSERT_GT(im.size, sizeof(Elf32_Ehdr));
    EXPECT_EQ(memcmp(im.ehdr()->e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(im.ehdr()->e_type, ET_DYN);
    EXPECT_EQ(im.ehdr()->e_machine, EM_386);
    EXPECT_LE(im.size, 4096u);

    struct { const char *name; unsigned value, size; } syms[] = {
        { "__kernel_sigreturn", VDSO32_sigreturn, 9 },
        { "__kernel_rt_sigreturn", VDSO32_rt_sigreturn, 8 },
        { "__kernel_vsyscall", VDSO32_vsyscall, GetParam().vsyscall_size },
    };
    for (auto &s : syms) {
        const Elf32_Sym *sym = im.dynsym(s.name);
        ASSERT_NE(sym, nullptr) << s.name;
        EXPECT_EQ(sym->st_value, s.value) << s.name;
        EXPECT_EQ(sym->st_size, s.size) << s.name;
    }
    // Only the three entries are exported (besides the version's name).
    const Elf32_Shdr *ds = im.section(SHT_DYNSYM);
    auto *sym = (const Elf32_Sym *)(im.bytes + ds->sh_offset);
    // The null symbol at index 0 is undefined and the version's name is absolute, so neither is
    // counted.
    unsigned defined = 0;
    for (unsigned i = 0; i < ds->sh_size / sizeof(Elf32_Sym); i++)
        defined += sym[i].st_shndx != SHN_UNDEF && sym[i].st_shndx != SHN_ABS;
    EXPECT_EQ(defined, 3u);

    // DT_STRTAB holds an address, yet it serves as a file offset below: the image is linked at 0
    // and has not been relocated here. DT_SONAME is an offset into that string table.
    const Elf32_Dyn *soname = im.dyn(DT_SONAME), *strtab = im.dyn(DT_STRTAB);
    ASSERT_TRUE(soname && strtab);
    EXPECT_STREQ((const char *)im.bytes + strtab->d_un.d_ptr + soname->d_un.d_val,
                 "tovra-gate.so.1");
    ASSERT_NE(im.dyn(DT_VERDEFNUM), nullptr);
    // One definition names the file itself, the other is the version node.
    EXPECT_EQ(im.dyn(DT_VERDEFNUM)->d_un.d_val, 2);
    EXPECT_EQ(im.dyn(DT_SYMENT)->d_un.d_val, 16);
    // The version node every symbol carries.
    const char *strs = (const char *)im.bytes + strtab->d_un.d_ptr;
    bool found = false;
    // Steps from string to string. The name is 9 characters and a NUL, so off + 9 must still lie
    // inside the table for the comparison to stay within it.
    for (unsigned off = 0; off + 9 < (unsigned)im.dyn(DT_STRSZ)->d_un.d_val; off += strlen(strs + off) + 1)
        found |= !strcmp(strs + off, "TOVRA_2.5");
    EXPECT_TRUE(found);

    // The signal trampolines: pop; mov $119, %eax; int $0x80 and mov $173.
    const unsigned char sig[] = { 0x58, 0xb8, __NR_sigreturn, 0, 0, 0, 0xcd, 0x80 };
    const unsigned char rt[] = { 0xb8, __NR_rt_sigreturn, 0, 0, 0, 0xcd, 0x80 };
    // The comparison covers 8 of the symbol's 9 bytes here and 7 of 8 below; the last byte of each
    // is left unchecked.
    EXPECT_EQ(memcmp(im.bytes + 0x400, sig, sizeof(sig)), 0);
    EXPECT_EQ(memcmp(im.bytes + 0x40c, rt, sizeof(rt)), 0);

    unsigned sz = 0;
    const unsigned char *ver = im.note("Tovra", 0, &sz);
    ASSERT_NE(ver, nullptr);
    ASSERT_EQ(sz, 4u);
    EXPECT_EQ(*(const unsigned *)ver, 0x00030e0fu);
    // The description is two 32-bit words, then a byte and a NUL-terminated name for the
    // capability, which puts the byte at 8 and the name at 9.
    const unsigned char *hw = im.note("GNU", 2, &sz);
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(((const unsigned *)hw)[0], 1u);   // one capability
    EXPECT_EQ(((const unsigned *)hw)[1], 0u);   // none enabled
    EXPECT_EQ(hw[8], 1);
    EXPECT_STREQ((const char *)hw + 9, "nosegneg");
    EXPECT_NE(im.note("GNU", 3, &sz), nullptr);  // the build ID
}

INSTANTIATE_TEST_SUITE_P(both, vdso_image,
                         ::testing::Values(variant{ "vdso32-sysenter.so", 20 },
                                           variant{ "vdso32-int80.so", 3 }));

TEST(vdso_image_code, sysenter_entry_saves_three_registers_and_falls_back_to_int80)
{
    image im("vdso32-sysenter.so");
    // The entry starts at 0x414 and is 20 bytes long, so it ends at 0x428.
    ASSERT_GT(im.size, 0x428u);
    // push ecx, edx, ebp; mov esp, ebp; sysenter; the restart lands on the
    // int 0x80 two bytes before the return point, which pops them back.
    const unsigned char entry[] = { 0x51, 0x52, 0x55, 0x89, 0xe5, 0x0f, 0x34 };
    EXPECT_EQ(memcmp(im.bytes + 0x414, entry, sizeof(entry)), 0);
    EXPECT_EQ(im.bytes[VDSO32_SYSENTER_RETURN - 2], 0xcd);
    EXPECT_EQ(im.bytes[VDSO32_SYSENTER_RETURN - 1], 0x80);
    const unsigned char ret[] = { 0x5d, 0x5a, 0x59, 0xc3 };
    EXPECT_EQ(memcmp(im.bytes + VDSO32_SYSENTER_RETURN, ret, sizeof(ret)), 0);

    image i80("vdso32-int80.so");
    const unsigned char int80[] = { 0xcd, 0x80, 0xc3 };
    EXPECT_EQ(memcmp(i80.bytes + 0x414, int80, sizeof(int80)), 0);
}

TEST(vdso_reloc, moves_every_address_and_nothing_else)
{
    // Left as read, so that each moved field can be compared with its value before the move.
    image orig("vdso32-sysenter.so");
    image im("vdso32-sysenter.so");
    ASSERT_GT(im.size, 0u);
    const unsigned long base = 0xffffe000;
    ASSERT_TRUE(relocate_vdso(im.bytes, im.size, base));

    EXPECT_EQ(im.ehdr()->e_entry, orig.ehdr()->e_entry + base);
    for (unsigned i = 0; i < im.ehdr()->e_phnum; i++) {
        auto *a = (const Elf32_Phdr *)(orig.bytes + orig.ehdr()->e_phoff) + i;
        auto *b = (const Elf32_Phdr *)(im.bytes + im.ehdr()->e_phoff) + i;
        EXPECT_EQ(b->p_vaddr, a->p_vaddr + base);
        // Relocation changes addresses in place and does not rearrange the file, so offsets stay.
        EXPECT_EQ(b->p_offset, a->p_offset);
    }
    for (unsigned i = 0; i < im.ehdr()->e_shnum; i++) {
        // Sections without SHF_ALLOC take no memory at run time, so their address must stay as it
        // was.
        unsigned long want = orig.shdr(i)->sh_addr;
        if (orig.shdr(i)->sh_flags & SHF_ALLOC)
            want += base;
        EXPECT_EQ(im.shdr(i)->sh_addr, want) << "section " << i;
    }
    EXPECT_EQ(im.dynsym("__kernel_vsyscall")->st_value, base + VDSO32_vsyscall);
    EXPECT_EQ(im.dynsym("__kernel_sigreturn")->st_value, base + VDSO32_sigreturn);
    // Address-valued dynamic entries move; sizes and offsets do not.
    EXPECT_EQ(im.dyn(DT_HASH)->d_un.d_ptr, orig.dyn(DT_HASH)->d_un.d_ptr + base);
    EXPECT_EQ(im.dyn(DT_VERSYM)->d_un.d_ptr, orig.dyn(DT_VERSYM)->d_un.d_ptr + base);
    EXPECT_EQ(im.dyn(DT_STRSZ)->d_un.d_val, orig.dyn(DT_STRSZ)->d_un.d_val);
    EXPECT_EQ(im.dyn(DT_SONAME)->d_un.d_val, orig.dyn(DT_SONAME)->d_un.d_val);
    // These 0x28 bytes run from 0x400 to 0x428, the two trampolines and the system call entry; the
    // code must need no patching.
    EXPECT_EQ(memcmp(im.bytes + 0x400, orig.bytes + 0x400, 0x28), 0);
}

TEST(vdso_reloc, refuses_images_it_cannot_move)
{
    // Each case damages one thing in an otherwise good image, so a refusal can be put down to that
    // check. With e_phnum at 0xffff, for example, 32-byte headers would need about 2 MB.
    struct {
        const char *what;
        void (*spoil)(image &);
    } cases[] = {
        { "magic", [](image &im) { im.bytes[1] = 'X'; } },
        { "machine", [](image &im) { ((Elf32_Ehdr *)im.bytes)->e_machine = 62; } },
        { "program headers past the end", [](image &im) { ((Elf32_Ehdr *)im.bytes)->e_phnum = 0xffff; } },
        { "section headers past the end", [](image &im) { ((Elf32_Ehdr *)im.bytes)->e_shoff = 0x7fffffff; } },
        { "too short", [](image &im) { im.size = 20; } },
    };
    for (auto &c : cases) {
        image im("vdso32-int80.so");
        ASSERT_GT(im.size, 0u);
        c.spoil(im);
        // Read after the damage and compared after the call: a refused image must not be left with
        // its entry point already moved.
        unsigned long entry = ((Elf32_Ehdr *)im.bytes)->e_entry;
        EXPECT_FALSE(relocate_vdso(im.bytes, im.size, 0xffffe000)) << c.what;
        EXPECT_EQ(((Elf32_Ehdr *)im.bytes)->e_entry, entry) << c.what;
    }
    // EM_486 is accepted as well as the EM_386 that the images are built with.
    image i486("vdso32-int80.so");
    ((Elf32_Ehdr *)i486.bytes)->e_machine = EM_486;
    EXPECT_TRUE(relocate_vdso(i486.bytes, i486.size, 0xffffe000));
}

} // namespace
