// The ELF loader's checks against crafted files: what a good executable
// asks for, and every field that must turn a file away before anything of
// the caller is changed.
#include <gtest/gtest.h>
#include <cstring>
#include <tovra/errno.h>
#include <tovra/binfmts.h>
#include "binfmt_elf_check.h"

using namespace elf_check;

namespace {

// A static executable: header, then text, data with bss, and a stack note.
struct image {
    Elf32_Ehdr eh;
    Elf32_Phdr ph[4];
    unsigned n = 3;
    image()
    {
        __builtin_memset(&eh, 0, sizeof(eh));
        __builtin_memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS32;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = ET_EXEC;
        eh.e_machine = EM_386;
        eh.e_version = EV_CURRENT;
        eh.e_entry = 0x08048100;
        eh.e_phoff = 52;
        eh.e_ehsize = 52;
        eh.e_phentsize = 32;
        eh.e_phnum = 3;
        ph[0] = { PT_LOAD, 0, 0x08048000, 0x08048000, 0x1000, 0x1000, PF_R | PF_X, 0x1000 };
        ph[1] = { PT_LOAD, 0x1000, 0x08049010, 0x08049010, 0x800, 0x2400, PF_R | PF_W, 0x1000 };
        ph[2] = { PT_GNU_STACK, 0, 0, 0, 0, 0, PF_R | PF_W, 16 };
        ph[3] = { PT_NULL, 0, 0, 0, 0, 0, 0, 0 };
    }
};

} // namespace

TEST(binfmt_elf_check, header_table)
{
    struct row {
        const char *what;
        void (*change)(Elf32_Ehdr &);
        bool has_mmap;
        int want;
    };
    const row rows[] = {
        { "good executable", [](Elf32_Ehdr &) {}, true, 0 },
        { "position-independent", [](Elf32_Ehdr &h) { h.e_type = ET_DYN; }, true, 0 },
        { "i486 machine", [](Elf32_Ehdr &h) { h.e_machine = EM_486; }, true, 0 },
        // The class, data and version bytes are not examined.
        { "class 64 otherwise good", [](Elf32_Ehdr &h) { h.e_ident[EI_CLASS] = 2; }, true, 0 },
        { "big-endian byte otherwise good", [](Elf32_Ehdr &h) { h.e_ident[EI_DATA] = 2; }, true, 0 },
        { "one program header", [](Elf32_Ehdr &h) { h.e_phnum = 1; }, true, 0 },
        { "2048 program headers", [](Elf32_Ehdr &h) { h.e_phnum = 2048; }, true, 0 },
        { "bad magic 0", [](Elf32_Ehdr &h) { h.e_ident[0] = 0x7e; }, true, -ENOEXEC },
        { "bad magic 3", [](Elf32_Ehdr &h) { h.e_ident[3] = 'f'; }, true, -ENOEXEC },
        { "relocatable object", [](Elf32_Ehdr &h) { h.e_type = 1; }, true, -ENOEXEC },
        { "core file", [](Elf32_Ehdr &h) { h.e_type = 4; }, true, -ENOEXEC },
        { "other machine", [](Elf32_Ehdr &h) { h.e_machine = 62; }, true, -ENOEXEC },
        { "machine 4", [](Elf32_Ehdr &h) { h.e_machine = 4; }, true, -ENOEXEC },
        { "file without mmap", [](Elf32_Ehdr &) {}, false, -ENOEXEC },
        { "entry size 28", [](Elf32_Ehdr &h) { h.e_phentsize = 28; }, true, -ENOEXEC },
        { "entry size 40", [](Elf32_Ehdr &h) { h.e_phentsize = 40; }, true, -ENOEXEC },
        { "no program headers", [](Elf32_Ehdr &h) { h.e_phnum = 0; }, true, -ENOEXEC },
        { "2049 program headers", [](Elf32_Ehdr &h) { h.e_phnum = 2049; }, true, -ENOEXEC },
        { "65535 program headers", [](Elf32_Ehdr &h) { h.e_phnum = 0xffff; }, true, -ENOEXEC },
    };
    for (const row &r : rows) {
        image im;
        r.change(im.eh);
        EXPECT_EQ(exec_header(im.eh, r.has_mmap), r.want) << r.what;
        if (r.want == 0) {
            EXPECT_LE(phdrs_size(im.eh), 65536u) << r.what;
        }
    }
}

TEST(binfmt_elf_check, interpreter_identity_and_header)
{
    image im;
    EXPECT_EQ(interp_ident(im.eh), 0);
    im.eh.e_machine = EM_486;
    EXPECT_EQ(interp_ident(im.eh), 0);
    im.eh.e_machine = 62;
    EXPECT_EQ(interp_ident(im.eh), -ELIBBAD);
    image text;
    __builtin_memcpy(text.eh.e_ident, "#!/b", 4);
    EXPECT_EQ(interp_ident(text.eh), -ELIBBAD);

    // Loading it: its program headers must fit in one page.
    image in;
    in.eh.e_type = ET_DYN;
    EXPECT_EQ(interp_header(in.eh, true), 0);
    in.eh.e_phnum = 128;
    EXPECT_EQ(interp_header(in.eh, true), 0);
    in.eh.e_phnum = 129;
    EXPECT_EQ(interp_header(in.eh, true), -ENOEXEC);
    in.eh.e_phnum = 3;
    EXPECT_EQ(interp_header(in.eh, false), -ENOEXEC);
    in.eh.e_type = 1;
    EXPECT_EQ(interp_header(in.eh, true), -ENOEXEC);
}

TEST(binfmt_elf_check, program_header_scan)
{
    image im;
    struct scan s = scan_phdrs(im.ph, im.n);
    EXPECT_EQ(s.interp, -1);
    EXPECT_EQ(s.stack, EXSTACK_DISABLE_X);

    im.ph[2].p_flags |= PF_X;
    EXPECT_EQ(scan_phdrs(im.ph, im.n).stack, EXSTACK_ENABLE_X);
    // Only the first stack note counts.
    im.ph[3] = im.ph[2];
    im.ph[3].p_flags = PF_R;
    EXPECT_EQ(scan_phdrs(im.ph, 4).stack, EXSTACK_ENABLE_X);
    im.ph[2].p_type = PT_NOTE;
    EXPECT_EQ(scan_phdrs(im.ph, 3).stack, EXSTACK_DEFAULT) << "no stack note";
    EXPECT_EQ(scan_phdrs(im.ph, 4).stack, EXSTACK_DISABLE_X);

    im.ph[1].p_type = PT_INTERP;
    im.ph[2].p_type = PT_INTERP;
    EXPECT_EQ(scan_phdrs(im.ph, 4).interp, 1) << "only the first interpreter counts";
}

TEST(binfmt_elf_check, interpreter_name)
{
    const struct {
        u32 size;
        int want;
    } sizes[] = { { 0, -ENOEXEC }, { 1, -ENOEXEC }, { 2, 0 }, { 4096, 0 }, { 4097, -ENOEXEC },
                  { 0xffffffffu, -ENOEXEC } };
    for (auto &c : sizes)
        EXPECT_EQ(interp_name_size(c.size), c.want) << c.size;
    EXPECT_EQ(interp_name_terminated("/lib/ld\0", 8), 0);
    EXPECT_EQ(interp_name_terminated("/lib/ld\0", 7), -ENOEXEC);
    EXPECT_EQ(interp_name_terminated("", 0), -ENOEXEC);
}

TEST(binfmt_elf_check, segment_bounds_table)
{
    struct row {
        u32 base, vaddr, filesz, memsz;
        int want;
    };
    const row rows[] = {
        { 0, 0x08048000, 0x1000, 0x1000, 0 },
        { 0, 0x08048000, 0, 0x1000, 0 },                // bss only
        { 0, 0xbffff000, 0x1000, 0x1000, 0 },           // ends at the top of user space
        { 0, 0xbffff000, 0x1000, 0x1001, -EINVAL },     // one byte into the kernel
        { 0, 0xc0000000, 0, 0, -EINVAL },               // in the kernel
        { 0, 0xfffff000, 0x1000, 0x1000, -EINVAL },
        { 0, 0x08048000, 0x2000, 0x1000, -EINVAL },     // file larger than memory
        { 0, 0, 0, 0xc0000001, -EINVAL },               // larger than user space
        { 0, 0x1000, 0, 0xbffff001, -EINVAL },
        { 0x80000000, 0x3ffff000, 0x1000, 0x1000, 0 },
        { 0x80000000, 0x40000000, 0, 0x1000, -EINVAL }, // relocated into the kernel
        { 0xc0000000, 0x80000000, 0, 0x1000, 0 },       // relocated downwards
    };
    for (const row &r : rows) {
        Elf32_Phdr ph = { PT_LOAD, 0, r.vaddr, r.vaddr, r.filesz, r.memsz, PF_R, 0x1000 };
        EXPECT_EQ(segment_ok(r.base, ph), r.want)
            << std::hex << r.base << " " << r.vaddr << " " << r.filesz << " " << r.memsz;
    }
}

TEST(binfmt_elf_check, map_geometry_and_span)
{
    image im;
    struct map_geometry g = map_geometry(im.ph[1].p_vaddr, im.ph[1]);
    EXPECT_EQ(g.addr, 0x08049000u);
    EXPECT_EQ(g.offset, 0x1000u - 0x10);
    EXPECT_EQ(g.size, 0x1000u) << "0x800 file bytes after a 0x10 offset: one page";
    im.ph[1].p_filesz = 0xff0;
    EXPECT_EQ(map_geometry(im.ph[1].p_vaddr, im.ph[1]).size, 0x1000u);
    im.ph[1].p_filesz = 0xff1;
    EXPECT_EQ(map_geometry(im.ph[1].p_vaddr, im.ph[1]).size, 0x2000u);
    im.ph[1].p_filesz = 0;
    EXPECT_EQ(map_geometry(im.ph[1].p_vaddr, im.ph[1]).size, 0x1000u)
        << "the page offset alone still maps its page";
    Elf32_Phdr empty = { PT_LOAD, 0x2000, 0x0804a000, 0, 0, 0x1000, PF_R, 0x1000 };
    EXPECT_EQ(map_geometry(empty.p_vaddr, empty).size, 0u) << "no file data: nothing mapped";

    image sp;
    EXPECT_EQ(total_mapping_size(sp.ph, sp.n), 0x0804b410u - 0x08048000u);
    sp.ph[0].p_type = PT_NOTE;
    EXPECT_EQ(total_mapping_size(sp.ph, sp.n), 0x0804b410u - 0x08049000u);
    sp.ph[1].p_type = PT_NOTE;
    EXPECT_EQ(total_mapping_size(sp.ph, sp.n), 0u) << "no loadable segment";
    EXPECT_EQ(et_dyn_bias(0), 0x80000000u);
    EXPECT_EQ(et_dyn_bias(0x1234), 0x7fffe000u);
}

TEST(binfmt_elf_check, auxiliary_vector_order)
{
    struct auxv_values v = {};
    v.vdso = 0xb7fff000;
    v.vsyscall = 0xb7fff414;
    v.hwcap = 0x178bfbff;
    v.phdr = 0x08048034;
    v.phnum = 3;
    v.entry = 0x08048100;
    v.uid = 1000, v.euid = 0, v.gid = 100, v.egid = 101, v.secure = 1;
    v.random = 0xbffffe00, v.execfn = 0xbfffffe0, v.platform = 0xbffffe10;
    u32 a[auxv_max_words];
    unsigned n = build_auxv(a, v);
    const u32 want[] = { AT_SYSINFO, 0xb7fff414, AT_SYSINFO_EHDR, 0xb7fff000, AT_HWCAP, 0x178bfbff,
                         AT_PAGESZ, 4096, AT_CLKTCK, 100, AT_PHDR, 0x08048034, AT_PHENT, 32,
                         AT_PHNUM, 3, AT_BASE, 0, AT_FLAGS, 0, AT_ENTRY, 0x08048100, AT_UID, 1000,
                         AT_EUID, 0, AT_GID, 100, AT_EGID, 101, AT_SECURE, 1, AT_RANDOM, 0xbffffe00,
                         AT_EXECFN, 0xbfffffe0, AT_PLATFORM, 0xbffffe10, AT_NULL, 0 };
    ASSERT_EQ(n, sizeof(want) / sizeof(want[0]));
    for (unsigned i = 0; i < n; i++)
        EXPECT_EQ(a[i], want[i]) << "word " << i;

    // Without a vDSO its two entries go; the descriptor comes only when asked.
    v.vdso = 0;
    v.has_execfd = true;
    v.execfd = 7;
    n = build_auxv(a, v);
    EXPECT_EQ(a[0], (u32)AT_HWCAP);
    ASSERT_EQ(n, sizeof(want) / sizeof(want[0]) - 4 + 2);
    EXPECT_EQ(a[n - 4], (u32)AT_EXECFD);
    EXPECT_EQ(a[n - 3], 7u);
    EXPECT_EQ(a[n - 2], (u32)AT_NULL);
    v.vdso = 1;
    EXPECT_LE(build_auxv(a, v), auxv_max_words);
    EXPECT_LE(auxv_max_words, 46u) << "saved_auxv holds it";
}

TEST(binfmt_elf_check, initial_stack_pointer)
{
    // argc, 2 pointers + NULL, 1 + NULL, 38 auxiliary words.
    u32 sp = table_sp(0xbffffe00, 2, 1, 38);
    EXPECT_EQ(sp % 16, 0u);
    EXPECT_LE(sp + 4 * (1 + 3 + 2 + 38), 0xbffffe00u) << "the tables fit below p";
    EXPECT_GT(sp + 16 + 4 * (1 + 3 + 2 + 38), 0xbffffe00u) << "and no more than alignment lies between";
    EXPECT_EQ(table_sp(100, 0, 0, 40), 0u) << "does not fit above 0";
    EXPECT_EQ(table_sp(0xbffffe00, 0xffffffffu, 0xffffffffu, 40), 0u);
}
