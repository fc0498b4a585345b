// The crashed kernel's core header as /proc/vmcore rewrites it: merging of
// note segments, load segments widened to pages, and a table of malformed
// headers (truncated, bad identification, counts and sizes that run past
// their memory or wrap) that must each be refused with nothing leaked.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/vmcore_elf.h>
#include <uapi/tovra/elfcore.h>

namespace {

using bytes = std::vector<uint8_t>;

struct segment {
    u64 paddr, size, offset;
};

// The old memory (regions at physical addresses), the allocations still
// held, the segments and the messages.
struct old_kernel {
    std::map<u64, bytes> mem;
    int allocations = 0;
    size_t alloc_limit = 1 << 24;
    int notes_alloc_fails = 0;
    int segments_before_failure = -1;
    std::vector<segment> segs;
    std::vector<std::string> log;
    vmcore_hooks hooks;

    old_kernel();

    bool logged(const char *what) const
    {
        for (auto &l : log)
            if (l.find(what) != std::string::npos)
                return true;
        return false;
    }
};

int h_read(void *ctx, void *buf, size_t count, u64 pos)
{
    auto *k = (old_kernel *)ctx;
    for (auto &[base, b] : k->mem) {
        if (pos >= base && pos - base <= b.size() && count <= b.size() - (pos - base)) {
            memcpy(buf, b.data() + (pos - base), count);
            return 0;
        }
    }
    return -EFAULT;
}

void *h_alloc(void *ctx, size_t size)
{
    auto *k = (old_kernel *)ctx;
    if (size > k->alloc_limit)
        return nullptr;
    void *p = calloc(1, size ? size : 1);
    if (p)
        k->allocations++;
    return p;
}

void h_free(void *ctx, void *p)
{
    if (p)
        ((old_kernel *)ctx)->allocations--;
    free(p);
}

void *h_alloc_notes(void *ctx, size_t size)
{
    auto *k = (old_kernel *)ctx;
    if (k->notes_alloc_fails)
        return nullptr;
    return h_alloc(ctx, size);
}

int h_add_segment(void *ctx, u64 paddr, u64 size, u64 offset)
{
    auto *k = (old_kernel *)ctx;
    if (k->segments_before_failure == 0)
        return -ENOMEM;
    if (k->segments_before_failure > 0)
        k->segments_before_failure--;
    k->segs.push_back({ paddr, size, offset });
    return 0;
}

void h_log(void *ctx, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    ((old_kernel *)ctx)->log.push_back(buf);
}

old_kernel::old_kernel()
{
    hooks.ctx = this;
    hooks.read = h_read;
    hooks.read_notes = h_read;
    hooks.alloc_header = h_alloc;
    hooks.free_header = [](void *ctx, void *p, size_t) { h_free(ctx, p); };
    hooks.alloc_notes = h_alloc_notes;
    hooks.free_notes = h_free;
    hooks.alloc_temp = h_alloc;
    hooks.free_temp = h_free;
    hooks.add_segment = h_add_segment;
    hooks.drop_segments = [](void *ctx) { ((old_kernel *)ctx)->segs.clear(); };
    hooks.log = h_log;
}

// One note of namesz and descsz bytes (each padded to 4).
bytes note(uint32_t namesz, uint32_t descsz, uint32_t type = NT_PRSTATUS)
{
    bytes b(12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u), 0x5a);
    Elf32_Nhdr n = { namesz, descsz, type };
    memcpy(b.data(), &n, sizeof(n));
    return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct ph {
    uint32_t type;
    u64 offset, memsz;
};

constexpr u64 HDR = 0x100000;

template <class Ehdr, class Phdr>
bytes header(unsigned cls, unsigned machine, std::vector<ph> phs, void (*edit)(Ehdr &) = nullptr)
{
    Ehdr eh = {};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = (unsigned char)cls;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_CORE;
    eh.e_machine = (uint16_t)machine;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof(Ehdr);
    eh.e_ehsize = sizeof(Ehdr);
    eh.e_phentsize = sizeof(Phdr);
    eh.e_phnum = (uint16_t)phs.size();
    if (edit)
        edit(eh);
    bytes b(sizeof(Ehdr) + phs.size() * sizeof(Phdr));
    memcpy(b.data(), &eh, sizeof(eh));
    for (size_t i = 0; i < phs.size(); i++) {
        Phdr p = {};
        p.p_type = phs[i].type;
        p.p_offset = (decltype(p.p_offset))phs[i].offset;
        p.p_paddr = (decltype(p.p_paddr))phs[i].offset;
        p.p_filesz = p.p_memsz = (decltype(p.p_memsz))phs[i].memsz;
        memcpy(b.data() + sizeof(Ehdr) + i * sizeof(Phdr), &p, sizeof(p));
    }
    return b;
}

auto h64 = header<Elf64_Ehdr, Elf64_Phdr>;
auto h32 = header<Elf32_Ehdr, Elf32_Phdr>;

// Notes of exactly 100 and 200 bytes, in two segments.
const bytes NOTES_A = note(5, 80);      // 12 + 8 + 80
const bytes NOTES_B = note(5, 180);     // 12 + 8 + 180
constexpr u64 NA = 0x200000, NB = 0x300000;

template <class Ehdr, class Phdr> struct parsed {
    int rc;
    vmcore_layout l;
    const Ehdr *eh() const { return (const Ehdr *)l.elfcorebuf; }
    const Phdr &phdr(int i) const { return ((const Phdr *)(l.elfcorebuf + sizeof(Ehdr)))[i]; }
};

template <class Ehdr, class Phdr> parsed<Ehdr, Phdr> run(old_kernel &k)
{
    parsed<Ehdr, Phdr> p;
    p.rc = parse_crash_elf_headers(&k.hooks, HDR, &p.l);
    return p;
}

void release(old_kernel &k, vmcore_layout &l)
{
    k.hooks.free_header(&k, l.elfcorebuf, l.elfcorebuf_sz_orig);
    k.hooks.free_notes(&k, l.elfnotes_buf);
    EXPECT_EQ(k.allocations, 0) << "only the header and the notes outlive a parse";
}

TEST(VmcoreElf, TwoNoteSegmentsMergeAndLoadSegmentsWidenToPages)
{
    for (bool wide : { true, false }) {
        SCOPED_TRACE(wide ? "64-bit" : "32-bit");
        old_kernel k;
        std::vector<ph> phs = { { PT_NOTE, NA, 100 }, { PT_NOTE, NB, 200 },
                                { PT_LOAD, 0x400800, 0x1000 }, { PT_LOAD, 0x500000, 0x3000 } };
        k.mem[HDR] = wide ? h64(ELFCLASS64, EM_X86_64, phs, nullptr)
                          : h32(ELFCLASS32, EM_386, phs, nullptr);
        // Bytes past the notes' p_memsz are never taken.
        k.mem[NA] = cat({ NOTES_A, bytes(64, 0xee) });
        k.mem[NB] = NOTES_B;
        vmcore_layout l;
        ASSERT_EQ(parse_crash_elf_headers(&k.hooks, HDR, &l), 0);
        EXPECT_EQ(l.elfcorebuf_sz, 4096u);
        EXPECT_EQ(l.elfnotes_sz, 4096u);
        EXPECT_EQ(l.vmcore_size, 4096u + 4096u + 0x2000u + 0x3000u);
        // The notes one after the other, then zeros.
        bytes notes(l.elfnotes_buf, l.elfnotes_buf + l.elfnotes_sz);
        EXPECT_TRUE(std::equal(NOTES_A.begin(), NOTES_A.end(), notes.begin()));
        EXPECT_TRUE(std::equal(NOTES_B.begin(), NOTES_B.end(), notes.begin() + 100));
        EXPECT_EQ(std::count(notes.begin() + 300, notes.end(), 0), 4096 - 300);
        ASSERT_EQ(k.segs.size(), 2u);
        EXPECT_EQ(k.segs[0].paddr, 0x400000u);
        EXPECT_EQ(k.segs[0].size, 0x2000u);
        EXPECT_EQ(k.segs[0].offset, 8192u);
        EXPECT_EQ(k.segs[1].paddr, 0x500000u);
        EXPECT_EQ(k.segs[1].offset, 8192u + 0x2000u);
        auto check = [&](auto *eh, auto *p) {
            EXPECT_EQ(eh->e_phnum, 3);
            EXPECT_EQ(p[0].p_type, (unsigned)PT_NOTE);
            EXPECT_EQ(p[0].p_offset, 4096u);
            EXPECT_EQ(p[0].p_filesz, 300u);
            EXPECT_EQ(p[0].p_memsz, 300u);
            EXPECT_EQ(p[1].p_type, (unsigned)PT_LOAD);
            EXPECT_EQ(p[1].p_offset, 8192u + 0x800u);
            EXPECT_EQ(p[2].p_offset, 8192u + 0x2000u);
            // The slot freed by the second note header is zero.
            const uint8_t *tail = (const uint8_t *)&p[3];
            EXPECT_EQ(std::count(tail, tail + sizeof(p[3]), 0), (long)sizeof(p[3]));
        };
        if (wide)
            check((Elf64_Ehdr *)l.elfcorebuf, (Elf64_Phdr *)(l.elfcorebuf + 64));
        else
            check((Elf32_Ehdr *)l.elfcorebuf, (Elf32_Phdr *)(l.elfcorebuf + 52));
        release(k, l);
    }
}

TEST(VmcoreElf, NoteHeadersAnywhereAreMergedAndTheOthersKeepTheirOrder)
{
    old_kernel k;
    k.mem[HDR] = h64(ELFCLASS64, EM_386,
                     { { PT_LOAD, 0x400000, 0x1000 }, { PT_NOTE, NA, 100 },
                       { PT_LOAD, 0x600000, 0x1000 }, { PT_NOTE, NB, 200 },
                       { PT_LOAD, 0x700000, 0x1000 } }, nullptr);
    k.mem[NA] = NOTES_A;
    k.mem[NB] = NOTES_B;
    auto p = run<Elf64_Ehdr, Elf64_Phdr>(k);
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p.eh()->e_phnum, 4);
    EXPECT_EQ(p.phdr(0).p_type, (unsigned)PT_NOTE);
    EXPECT_EQ(p.phdr(0).p_memsz, 300u);
    EXPECT_EQ(p.phdr(1).p_paddr, 0x400000u);
    EXPECT_EQ(p.phdr(2).p_paddr, 0x600000u);
    EXPECT_EQ(p.phdr(3).p_paddr, 0x700000u);
    ASSERT_EQ(k.segs.size(), 3u);
    EXPECT_EQ(k.segs[2].paddr, 0x700000u);
    release(k, p.l);
}

TEST(VmcoreElf, NoteWalkStopsAtTheEmptyNoteAndAtTheSegmentEnd)
{
    struct {
        const char *what;
        bytes seg;
        u64 memsz;
        u64 want;
        bool exceeded;
    } cases[] = {
        { "an empty note ends the walk", cat({ note(5, 8), bytes(12, 0), note(5, 8) }), 68, 28, false },
        { "a note past p_memsz is dropped", cat({ note(5, 8), note(5, 100) }), 60, 28, true },
        { "no room for another header", cat({ note(5, 8), bytes(11, 0x77) }), 39, 28, false },
        { "two whole notes", cat({ note(5, 8), note(4, 4) }), 48, 48, false },
        { "sizes near 4 GiB", cat({ note(5, 8), bytes(12) }), 40, 28, true },
    };
    // The last case's second note claims a name and a descriptor of almost
    // 4 GiB each: their padded sum must not wrap.
    Elf32_Nhdr huge = { 0xffffffffu, 0xfffffffdu, 1 };
    memcpy(cases[4].seg.data() + 28, &huge, sizeof(huge));
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        old_kernel k;
        k.mem[HDR] = h64(ELFCLASS64, EM_X86_64, { { PT_NOTE, NA, c.memsz }, { PT_LOAD, 0, 4096 } },
                         nullptr);
        k.mem[NA] = c.seg;
        auto p = run<Elf64_Ehdr, Elf64_Phdr>(k);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.phdr(0).p_memsz, c.want);
        EXPECT_EQ(k.logged("Exceeded p_memsz"), c.exceeded);
        release(k, p.l);
    }
}

// A header refused: the error, the message, nothing left behind.
struct bad_case {
    const char *what;
    bytes hdr;
    int want;
    const char *message;
    void (*setup)(old_kernel &) = nullptr;
};

TEST(VmcoreElf, MalformedHeadersAreRefused)
{
    const std::vector<ph> good = { { PT_NOTE, NA, 100 }, { PT_LOAD, 0x400000, 0x1000 } };
    auto e64 = [&](void (*edit)(Elf64_Ehdr &)) { return h64(ELFCLASS64, EM_X86_64, good, edit); };
    auto e32 = [&](void (*edit)(Elf32_Ehdr &)) { return h32(ELFCLASS32, EM_386, good, edit); };
    const char *NOT_SANE = "Warning: Core image elf header is not sane\n";
    const char *ZERO = "Warning: Zero PT_NOTE entries found\n";
    bytes truncated = e64(nullptr);
    truncated.resize(40);
    bytes phdrs_cut = e64(nullptr);
    phdrs_cut.resize(64 + 56 + 20);

    std::vector<bad_case> cases = {
        { "bad magic", e64([](Elf64_Ehdr &e) { e.e_ident[1] = 'e'; }), -EINVAL,
          "Warning: Core image elf header not found\n" },
        { "class 3", e64([](Elf64_Ehdr &e) { e.e_ident[EI_CLASS] = 3; }), -EINVAL, NOT_SANE },
        { "class 0", e64([](Elf64_Ehdr &e) { e.e_ident[EI_CLASS] = 0; }), -EINVAL, NOT_SANE },
        { "32-bit header for machine 62", h32(ELFCLASS32, EM_X86_64, good, nullptr), -EINVAL, NOT_SANE },
        { "64-bit header for machine 40", h64(ELFCLASS64, 40, good, nullptr), -EINVAL, NOT_SANE },
        { "an executable, not a core", e64([](Elf64_Ehdr &e) { e.e_type = ET_EXEC; }), -EINVAL, NOT_SANE },
        { "identification version 0", e64([](Elf64_Ehdr &e) { e.e_ident[EI_VERSION] = 0; }), -EINVAL,
          NOT_SANE },
        { "version 2", e64([](Elf64_Ehdr &e) { e.e_version = 2; }), -EINVAL, NOT_SANE },
        { "header size 52 in a 64-bit header", e64([](Elf64_Ehdr &e) { e.e_ehsize = 52; }), -EINVAL,
          NOT_SANE },
        { "program-header size 32 in a 64-bit header", e64([](Elf64_Ehdr &e) { e.e_phentsize = 32; }),
          -EINVAL, NOT_SANE },
        { "program-header size 56 in a 32-bit header", e32([](Elf32_Ehdr &e) { e.e_phentsize = 56; }),
          -EINVAL, NOT_SANE },
        { "no program headers", e64([](Elf64_Ehdr &e) { e.e_phnum = 0; }), -EINVAL, NOT_SANE },
        { "program headers elsewhere", e64([](Elf64_Ehdr &e) { e.e_phoff = 4096; }), -EINVAL, NOT_SANE },
        { "truncated file header", truncated, -EFAULT, nullptr },
        { "truncated program headers", phdrs_cut, -EFAULT, nullptr },
        { "more program headers than there are", e64([](Elf64_Ehdr &e) { e.e_phnum = 0xffff; }), -EFAULT,
          nullptr },
        { "more program headers than memory allows", e64([](Elf64_Ehdr &e) { e.e_phnum = 0xffff; }),
          -ENOMEM, nullptr, [](old_kernel &k) { k.alloc_limit = 65536; } },
        { "no note segment", h64(ELFCLASS64, EM_386, { { PT_LOAD, 0x400000, 0x1000 } }, nullptr), -EINVAL,
          ZERO },
        { "a note segment of size 0", h64(ELFCLASS64, EM_386, { { PT_NOTE, NA, 0 } }, nullptr), -EINVAL,
          ZERO },
        { "a first note with an empty name", h64(ELFCLASS64, EM_386, { { PT_NOTE, NB, 100 } }, nullptr),
          -EINVAL, ZERO, [](old_kernel &k) { k.mem[NB] = bytes(100, 0); } },
        { "the only note runs past p_memsz", h64(ELFCLASS64, EM_386, { { PT_NOTE, NA, 99 } }, nullptr),
          -EINVAL, ZERO },
        { "a note segment in no memory", h64(ELFCLASS64, EM_386, { { PT_NOTE, 0x900000, 100 } }, nullptr),
          -EFAULT, nullptr },
        { "a note segment running past its memory", h64(ELFCLASS64, EM_386, { { PT_NOTE, NA, 4096 } },
                                                        nullptr), -EFAULT, nullptr },
        { "a note segment of 2^40 bytes", h64(ELFCLASS64, EM_386, { { PT_NOTE, NA, 1ULL << 40 } }, nullptr),
          -ENOMEM, nullptr },
        { "a note segment's end wraps", h64(ELFCLASS64, EM_386, { { PT_NOTE, ~0ULL - 10, 100 } }, nullptr),
          -EINVAL, nullptr },
        { "a load segment's end wraps",
          h64(ELFCLASS64, EM_386, { { PT_NOTE, NA, 100 }, { PT_LOAD, ~0ULL - 0x1000, 0x2000 } }, nullptr),
          -EINVAL, NOT_SANE },
        { "a load segment's end rounds past 2^64",
          h64(ELFCLASS64, EM_386, { { PT_NOTE, NA, 100 }, { PT_LOAD, ~0ULL - 0x1000, 0x800 } }, nullptr),
          -EINVAL, NOT_SANE },
        { "load segments past the largest file offset",
          h64(ELFCLASS64, EM_386, { { PT_NOTE, NA, 100 }, { PT_LOAD, 0, 1ULL << 62 },
                                    { PT_LOAD, 0, 1ULL << 62 } }, nullptr), -EINVAL, NOT_SANE },
        { "a 32-bit file past 4 GiB",
          h32(ELFCLASS32, EM_386, { { PT_NOTE, NA, 100 }, { PT_LOAD, 0, 0xfffff000 },
                                    { PT_LOAD, 0, 0x1000 } }, nullptr), -EINVAL, NOT_SANE },
        { "no memory for the notes", e64(nullptr), -ENOMEM, nullptr,
          [](old_kernel &k) { k.notes_alloc_fails = 1; } },
        { "no memory for the second segment",
          h64(ELFCLASS64, EM_386, { { PT_NOTE, NA, 100 }, { PT_LOAD, 0, 0x1000 }, { PT_LOAD, 0, 0x1000 } },
              nullptr), -ENOMEM, nullptr, [](old_kernel &k) { k.segments_before_failure = 1; } },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        old_kernel k;
        k.mem[HDR] = c.hdr;
        k.mem[NA] = NOTES_A;
        if (c.setup)
            c.setup(k);
        vmcore_layout l;
        memset(&l, 0x6b, sizeof(l));
        EXPECT_EQ(parse_crash_elf_headers(&k.hooks, HDR, &l), c.want);
        EXPECT_EQ(k.allocations, 0);
        EXPECT_TRUE(k.segs.empty());
        EXPECT_EQ(l.elfcorebuf, nullptr);
        EXPECT_EQ(l.elfnotes_buf, nullptr);
        if (c.message) {
            EXPECT_TRUE(k.logged(c.message)) << (k.log.empty() ? "(nothing logged)" : k.log[0]);
        }
    }
}

// Random damage to a good header and its notes: every result is either a
// refusal with nothing held or a consistent layout.
TEST(VmcoreElf, DamagedHeadersNeverLeaveAnInconsistentLayout)
{
    std::mt19937 rng(35110);
    const bytes base64 = h64(ELFCLASS64, EM_X86_64,
                             { { PT_NOTE, NA, 100 }, { PT_LOAD, 0x400800, 0x1000 },
                               { PT_NOTE, NB, 200 }, { PT_LOAD, 0x500000, 0x2000 } }, nullptr);
    const bytes base32 = h32(ELFCLASS32, EM_386,
                             { { PT_NOTE, NA, 100 }, { PT_LOAD, 0x400800, 0x1000 },
                               { PT_NOTE, NB, 200 } }, nullptr);
    int accepted = 0;
    for (int round = 0; round < 3000; round++) {
        old_kernel k;
        k.alloc_limit = 1 << 20;
        bytes h = (round & 1) ? base64 : base32;
        bytes na = NOTES_A, nb = NOTES_B;
        int flips = 1 + (int)(rng() % 4);
        for (int i = 0; i < flips; i++) {
            bytes &t = (rng() % 4) ? h : ((rng() & 1) ? na : nb);
            t[rng() % t.size()] ^= (uint8_t)(1u << (rng() % 8));
            if (rng() % 8 == 0)
                t[rng() % t.size()] = 0xff;
        }
        k.mem[HDR] = h;
        k.mem[NA] = na;
        k.mem[NB] = nb;
        vmcore_layout l;
        int rc = parse_crash_elf_headers(&k.hooks, HDR, &l);
        if (rc) {
            EXPECT_EQ(k.allocations, 0);
            EXPECT_TRUE(k.segs.empty());
            continue;
        }
        accepted++;
        EXPECT_EQ(l.elfcorebuf_sz % 4096, 0u);
        EXPECT_EQ(l.elfnotes_sz % 4096, 0u);
        EXPECT_GE(l.elfcorebuf_sz_orig, 52u);
        u64 total = (u64)l.elfcorebuf_sz + l.elfnotes_sz;
        for (auto &s : k.segs) {
            EXPECT_EQ(s.offset, total);
            EXPECT_EQ(s.paddr % 4096, 0u);
            total += s.size;
        }
        EXPECT_EQ(total, l.vmcore_size);
        release(k, l);
    }
    EXPECT_GT(accepted, 0) << "some damage leaves a usable header";
}

} // namespace
