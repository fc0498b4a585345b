// The test loader's ELF checks: a well-formed static image is laid out as
// its headers say, and every field that could send the loader outside the
// image or the user address range is refused.
#include <gtest/gtest.h>
#include <cstring>
#include <tovra/errno.h>
#include <uapi/tovra/elf.h>
#include "uprog.h"

namespace {

// Header, three program headers (text with the headers, data with bss, a
// stack note), then the segments' bytes.
struct image {
    // Aligned to 4 because eh() and ph() view these bytes as ELF structures with 32-bit fields.
    // The segments use the file up to 0x1800; the rest stays zero.
    alignas(4) unsigned char b[0x3000];
    Elf32_Ehdr &eh() { return *reinterpret_cast<Elf32_Ehdr *>(b); }
    // The table starts right behind the 52-byte header with 32 bytes an entry: ph(2) is at 116 and
    // the table ends at 148.
    Elf32_Phdr &ph(int i) { return *reinterpret_cast<Elf32_Phdr *>(b + 52 + 32 * i); }
    image()
    {
        __builtin_memset(b, 0, sizeof(b));
        Elf32_Ehdr &h = eh();
        __builtin_memcpy(h.e_ident, ELFMAG, SELFMAG);
        h.e_ident[EI_CLASS] = ELFCLASS32;
        h.e_ident[EI_DATA] = ELFDATA2LSB;
        h.e_ident[EI_VERSION] = EV_CURRENT;
        h.e_type = ET_EXEC;
        h.e_machine = EM_386;
        h.e_version = EV_CURRENT;
        h.e_entry = 0x08048100;
        h.e_phoff = 52;
        h.e_ehsize = 52;
        h.e_phentsize = 32;
        h.e_phnum = 3;
        ph(0) = { PT_LOAD, 0, 0x08048000, 0x08048000, 0x1000, 0x1000, PF_R | PF_X, 0x1000 };
        // Takes file bytes 0x1000 to 0x17ff; the 0x1c00 bytes by which the memory size exceeds the
        // file size are the bss.
        ph(1) = { PT_LOAD, 0x1000, 0x08049000, 0x08049000, 0x800, 0x2400, PF_R | PF_W, 0x1000 };
        ph(2) = { PT_GNU_STACK, 0, 0, 0, 0, 0, PF_R | PF_W, 16 };
    }
    int layout(uprog_layout *l, size_t len = sizeof(b)) { return uprog_elf_layout(b, len, l); }
};

} // namespace

TEST(uprog_elf, lays_out_a_static_program)
{
    image im;
    uprog_layout l;
    ASSERT_EQ(im.layout(&l), 0);
    EXPECT_EQ(l.entry, 0x08048100u);
    // The stack note counts in phnum but is not PT_LOAD, so it yields no segment.
    EXPECT_EQ(l.nr_segments, 2u);
    // 0x08048000 + 52: the first segment maps the file from offset 0, program headers included.
    EXPECT_EQ(l.phdr_addr, 0x08048034u);
    EXPECT_EQ(l.phnum, 3u);
    EXPECT_EQ(l.segments[1].vaddr, 0x08049000u);
    EXPECT_EQ(l.segments[1].filesz, 0x800u);
    EXPECT_EQ(l.segments[1].memsz, 0x2400u);
    // 0x08049000 + 0x2400 is 0x0804b400, which is rounded up to a page boundary.
    EXPECT_EQ(l.end, 0x0804c000u) << "the break starts on the page after bss";
}

TEST(uprog_elf, refuses_every_bad_field)
{
    struct bad {
        const char *what;
        void (*spoil)(image &);
    };
    // Every refusal returns the same -ENOEXEC, so a case must leave the other fields valid to
    // reach the check it is named for. That is why "segment at page zero" also moves the entry to
    // 0x100, inside the moved segment. In "segments share a page", 0x1001 bytes from 0x08048000
    // end at 0x08049001, so the next segment may start at 0x0804a000 at the earliest, above the
    // data segment's 0x08049000.
    const bad cases[] = {
        { "magic", [](image &i) { i.b[1] = 'X'; } },
        { "64-bit class", [](image &i) { i.b[EI_CLASS] = 2; } },
        { "big-endian", [](image &i) { i.b[EI_DATA] = 2; } },
        { "shared object", [](image &i) { i.eh().e_type = ET_DYN; } },
        { "other machine", [](image &i) { i.eh().e_machine = 62; } },
        { "header entry size", [](image &i) { i.eh().e_phentsize = 28; } },
        { "no program headers", [](image &i) { i.eh().e_phnum = 0; } },
        { "too many program headers", [](image &i) { i.eh().e_phnum = 0xffff; } },
        { "headers past the end", [](image &i) { i.eh().e_phoff = sizeof(i.b) - 40; } },
        { "header offset wraps", [](image &i) { i.eh().e_phoff = 0xffffffe0u; } },
        { "file size above memory size", [](image &i) { i.ph(1).p_filesz = 0x3000; } },
        { "segment past the file", [](image &i) { i.ph(1).p_offset = sizeof(i.b) - 0x100; } },
        { "segment offset wraps", [](image &i) { i.ph(1).p_offset = 0xfffff000u; } },
        { "segment in the kernel", [](image &i) { i.ph(1).p_vaddr = 0xc0000000u; } },
        { "segment wraps the address space", [](image &i) { i.ph(1).p_memsz = 0xf8000000u; } },
        { "segment at page zero", [](image &i) { i.ph(0).p_vaddr = 0; i.eh().e_entry = 0x100; } },
        { "segments overlap", [](image &i) { i.ph(1).p_vaddr = 0x08048800; } },
        { "segments share a page", [](image &i) { i.ph(0).p_memsz = 0x1001; } },
        { "segments out of order", [](image &i) { i.ph(1).p_vaddr = 0x08040000; } },
        { "interpreter", [](image &i) { i.ph(2).p_type = PT_INTERP; } },
        { "entry outside executable code", [](image &i) { i.eh().e_entry = 0x08049010; } },
        { "no loadable segment", [](image &i) { i.ph(0).p_type = PT_NOTE; i.ph(1).p_type = PT_NOTE; } },
    };
    for (const bad &c : cases) {
        // Built anew for each case, so that no spoiled field carries over.
        image im;
        c.spoil(im);
        uprog_layout l;
        EXPECT_EQ(im.layout(&l), -ENOEXEC) << c.what;
    }
}

TEST(uprog_elf, refuses_short_and_oversized_images)
{
    image im;
    uprog_layout l;
    // 0, 1 and 51 cut into the 52-byte header, 147 cuts the last byte of the program header table,
    // and 0x17ff cuts the last byte of the data segment.
    const size_t lengths[] = { 0, 1, 51, 52 + 32 * 3 - 1, 0x17ff };
    for (size_t len : lengths)
        EXPECT_EQ(im.layout(&l, len), -ENOEXEC) << "len=" << len;
    EXPECT_EQ(uprog_elf_layout(nullptr, 100, &l), -ENOEXEC);
    // Refused on the length alone, before any byte is read, so im.b need not be this long.
    EXPECT_EQ(uprog_elf_layout(im.b, UPROG_MAX_IMAGE + 1, &l), -ENOEXEC);
}
