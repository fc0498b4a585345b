// Run-time patching on the running kernel: sites patched at start-up,
// record tables applied to code buffers, writes to read-only text, lock
// prefixes switched both ways, and the breakpoint hand-off.
#include <tovra/ktest.h>
#include <x86/smp.h>
#include <tovra/mutex.h>
#include <tovra/extable.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/cpumask.h>
#include <tovra/bitops.h>
#include <tovra/printk.h>
#include <x86/alternative.h>
#include <x86/cpufeature.h>
#include <x86/ptrace.h>
#include <x86/pgtable_types.h>
#include <tovra/module.h>
#include <uapi/tovra/elf.h>

// A capability bit no processor has: the last erratum bit.
#define ALT_KTEST_ABSENT ((NCAPINTS + NBUGINTS) * 32 - 1)

extern "C" {
// Code in the kernel's own text: "movl $1, %eax; ret", and a counter
// increment through a lock prefix that .smp_locks lists.
int alt_ktest_text_site(void);
// The increment's prefix is a site that alternatives_smp_lock and alternatives_smp_unlock rewrite
// with the rest of the kernel. It returns nothing; the effect is read through v.
void alt_ktest_locked_inc(int *v);
// Returns 42, a value none of the patched code buffers produces by itself, so getting it proves
// that the call arrived here.
int alt_ktest_call_target(void);
}
// Written in assembly so that the byte offsets are fixed: tests poke the immediate one byte into
// the first function and read the prefix four bytes into the second. A compiler could choose other
// encodings.
asm(".pushsection .text\n"
    ".globl alt_ktest_text_site\n"
    "alt_ktest_text_site:\n\t"
    "movl $1, %eax\n\t"
    "ret\n"
    ".globl alt_ktest_locked_inc\n"
    "alt_ktest_locked_inc:\n\t"
    "movl 4(%esp), %eax\n\t"
    LOCK_PREFIX "incl (%eax)\n\t"
    "ret\n"
    ".globl alt_ktest_call_target\n"
    "alt_ktest_call_target:\n\t"
    "movl $42, %eax\n\t"
    "ret\n"
    ".popsection");

namespace {

// The address of the prefix byte itself, which reads 0xf0 in the SMP form and 0x3e once the kernel
// is patched for one CPU.
const u8 *lock_site_of_locked_inc()
{
    // "movl 4(%esp), %eax" is four bytes.
    return (const u8 *)alt_ktest_locked_inc + 4;
}

// Kept out of line so the site stays a function of its own. The original yields 1 and the
// replacement 2, so the result tells which one is in place.
noinline int site_with_present_feature()
{
    int v;
    asm volatile(ALTERNATIVE("movl $1, %0", "movl $2, %0", X86_FEATURE_ALWAYS) : "=r"(v));
    return v;
}

// apply_alternatives skips a record whose feature the boot CPU lacks, so the original must still
// be there.
noinline int site_with_absent_feature()
{
    int v;
    asm volatile(ALTERNATIVE("movl $1, %0", "movl $2, %0", ALT_KTEST_ABSENT) : "=r"(v));
    return v;
}

// The replacement is empty: the site becomes no-ops and v keeps its value.
noinline int site_with_empty_replacement(int v)
{
    // An input and output operand: once the move is gone, nothing in the site writes v, and an
    // output-only operand would leave it undefined.
    asm volatile(ALTERNATIVE("movl $1, %0", "", X86_FEATURE_ALWAYS) : "+r"(v));
    return v;
}

} // namespace

// Nothing is patched here: the results show what alternative_instructions did to the kernel's own
// sites during start-up.
KTEST(alternative, start_up_patched_sites_for_the_boot_cpu)
{
    KEXPECT_EQ(site_with_present_feature(), 2);
    KEXPECT_EQ(site_with_absent_feature(), 1);
    KEXPECT_EQ(site_with_empty_replacement(7), 7);
    // Dropped at start-up on a uniprocessor unless "noreplace-smp" (and
    // back once switched to SMP).
    KEXPECT_EQ(*lock_site_of_locked_inc(), uniproc_patched ? 0x3e : 0xf0);
    if (noreplace_smp)
        KEXPECT(!uniproc_patched);
    // The population counts run the instruction or the call, whichever the
    // boot CPU got; both must count.
    static const struct { u32 w; unsigned int n; } counts[] = {
        { 0, 0 }, { 1, 1 }, { 0x80000000u, 1 }, { 0xf0f0f0f1u, 17 }, { 0xffffffffu, 32 },
    };
    // For example 0xf0f0f0f1 has four digits of four bits each plus a final 1, which makes 17.
    for (const auto &c : counts) {
        // Volatile, so the count is taken at run time by the patched code and not worked out by
        // the compiler.
        volatile u32 w = c.w;
        KEXPECT_EQ(hweight32(w), c.n, "w=%#x", c.w);
    }
    // 16 bits in the upper word and 8 in the lower, so both halves have to be counted.
    volatile u64 w64 = 0xffff0000000000ffull;
    KEXPECT_EQ(hweight64(w64), 24u);
}

namespace {

// An executable buffer: a site of `site_len` bytes at offset 0 followed by
// "ret", and the replacement at offset 64.
struct alt_fixture {
    // Both stay null until make succeeds in allocating them. The destructor frees them either way,
    // so a failed make needs no clean-up of its own.
    u8 *buf = nullptr;
    struct alt_instr *rec = nullptr;
    static constexpr unsigned int REPL = 64;

    // Copies site and replacement into the buffer and builds the record. A site with its "ret"
    // must fit below offset 64; the longest used here is 11 bytes.
    bool make(const u8 *site, unsigned int site_len, const u8 *repl, unsigned int repl_len,
              u16 feature)
    {
        // Writable as well as executable: text_poke_early copies straight to the address, without
        // a second mapping.
        buf = (u8 *)__vmalloc(PAGE_SIZE, GFP_KERNEL, PAGE_KERNEL_EXEC);
        rec = (struct alt_instr *)kmalloc(sizeof(*rec), GFP_KERNEL);
        if (!buf || !rec)
            return false;
        // 0xcc is the breakpoint instruction, so running off the prepared code traps at once.
        memset(buf, 0xcc, PAGE_SIZE);
        memcpy(buf, site, site_len);
        buf[site_len] = 0xc3;
        memcpy(buf + REPL, repl, repl_len);
        // Offsets count from the field's own address, as apply_alternatives adds them back. The
        // record must therefore not be moved or copied after this.
        rec->instr_offset = (s32)(buf - (u8 *)&rec->instr_offset);
        rec->repl_offset = (s32)(buf + REPL - (u8 *)&rec->repl_offset);
        rec->cpuid = feature;
        rec->instrlen = (u8)site_len;
        rec->replacementlen = (u8)repl_len;
        return true;
    }
    // Calls the buffer as a function. This makes sense only when its code sets the return register
    // and reaches the "ret".
    int run() { return ((int (*)(void))buf)(); }
    ~alt_fixture()
    {
        vfree(buf);
        kfree(rec);
    }
};

} // namespace

KTEST(alternative, records_patch_or_keep_their_sites)
{
    // A five-byte move of 1 into the return register and six one-byte no-ops, 11 bytes in all, so
    // a five-byte replacement leaves six bytes to pad.
    const u8 mov1[] = { 0xb8, 0x01, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90 };
    const u8 mov2[] = { 0xb8, 0x02, 0x00, 0x00, 0x00 };
    // Opcode 0xe9. Of the relative branches, apply_alternatives adjusts only a five-byte 0xe8
    // call, so this displacement must come through as 0x10.
    const u8 jmp_fwd[] = { 0xe9, 0x10, 0x00, 0x00, 0x00 };
    struct alt_case {
        const char *what;
        u16 feature;
        const u8 *repl;
        unsigned int repl_len;
        // The jump would land in the filler and the all-no-op site sets no return value, so
        // neither is run.
        int result;         // -1: not run
    };
    const alt_case cases[] = {
        { "present: replaced and padded", X86_FEATURE_ALWAYS, mov2, sizeof(mov2), 2 },
        { "absent: untouched", ALT_KTEST_ABSENT, mov2, sizeof(mov2), 1 },
        { "empty replacement: all no-ops", X86_FEATURE_ALWAYS, mov2, 0, -1 },
        { "a jump is copied as it is", X86_FEATURE_ALWAYS, jmp_fwd, sizeof(jmp_fwd), -1 },
    };
    for (const auto &c : cases) {
        alt_fixture f;
        KASSERT(f.make(mov1, sizeof(mov1), c.repl, c.repl_len, c.feature), "%s", c.what);
        apply_alternatives(f.rec, f.rec + 1);
        u8 expect[sizeof(mov1)];
        if (c.feature == X86_FEATURE_ALWAYS) {
            memcpy(expect, c.repl, c.repl_len);
            // Uses the same no-op table as the patcher, so the expected padding is right whichever
            // table start-up chose. For mov2 it fills 11 - 5 = 6 bytes, for the empty replacement
            // all 11.
            add_nops(expect + c.repl_len, sizeof(mov1) - c.repl_len);
        } else {
            memcpy(expect, mov1, sizeof(mov1));
        }
        KEXPECT(memcmp(f.buf, expect, sizeof(mov1)) == 0, "%s: site %*ph", c.what,
                (int)sizeof(mov1), f.buf);
        // The "ret" directly behind the site: padding one byte too far would destroy it.
        KEXPECT_EQ(f.buf[sizeof(mov1)], 0xc3, "%s: the byte after the site", c.what);
        if (c.result >= 0)
            KEXPECT_EQ(f.run(), c.result, "%s", c.what);
    }
}

KTEST(alternative, relative_call_still_reaches_its_target)
{
    alt_fixture f;
    const u8 site[] = { 0xb8, 0x01, 0x00, 0x00, 0x00, 0x90, 0x90 };
    // The four displacement bytes are zero for now, since the buffer's address is not known until
    // make has run.
    u8 call[5] = { 0xe8 };
    KASSERT(f.make(site, sizeof(site), call, sizeof(call), X86_FEATURE_ALWAYS));
    // The displacement as the assembler wrote it at the replacement's place.
    s32 disp = (s32)((u8 *)alt_ktest_call_target - (f.buf + alt_fixture::REPL + 5));
    // Written after make and before patching, so the copy at offset 64 is a correct call from
    // where it lies.
    memcpy(f.buf + alt_fixture::REPL + 1, &disp, 4);
    apply_alternatives(f.rec, f.rec + 1);
    KEXPECT_EQ(f.buf[0], 0xe8);
    s32 now;
    memcpy(&now, f.buf + 1, 4);
    // A displacement counts from the end of the five-byte call. The patcher adds replacement minus
    // site, here 64, which turns target - (buf + 69) into target - (buf + 5). Copied unchanged,
    // the call would land 64 bytes short of its target.
    KEXPECT_EQ(now, (s32)((u8 *)alt_ktest_call_target - (f.buf + 5)));
    KEXPECT_EQ(f.run(), 42);
}

namespace {

// A module as the loader hands it to module_finalize: two pages of core
// memory (the first its text, the second its data, which holds the
// records), the section headers of its file, and executable memory of no
// module beside it.
struct finalize_fixture {
    // The site lies in the text page; replacement, record and lock table lie on the data page, far
    // enough apart not to overlap.
    static constexpr unsigned int SITE = 16, REPL = PAGE_SIZE + 64, RECS = PAGE_SIZE + 128,
                                  LOCKS = PAGE_SIZE + 256;
    // Indexes into sec, in the order of the names array in make. Index 0 is the empty section that
    // ELF requires.
    enum : unsigned int { NUL, SHSTRTAB, TEXT, ALT, LOCKS_SEC, NSEC };
    // Header and name table in one block, because section names are found by an offset from the
    // start of the file.
    struct file {
        Elf32_Ehdr hdr;
        char names[64];
    };
    struct module *mod = nullptr;
    u8 *core = nullptr, *outside = nullptr;
    struct file *f = nullptr;
    Elf32_Shdr sec[NSEC] = {};

    bool make()
    {
        mod = (struct module *)kzalloc(sizeof(*mod), GFP_KERNEL);
        f = (struct file *)kzalloc(sizeof(*f), GFP_KERNEL);
        // Zeroed, so the first byte after the text is known to be 0; the last check of the test
        // depends on it.
        core = (u8 *)__vmalloc(2 * PAGE_SIZE, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL_EXEC);
        outside = (u8 *)__vmalloc(PAGE_SIZE, GFP_KERNEL, PAGE_KERNEL_EXEC);
        if (!mod || !f || !core || !outside)
            return false;
        strcpy(mod->name, "ktest");
        mod->module_core = core;
        mod->core_size = 2 * PAGE_SIZE;
        mod->core_text_size = PAGE_SIZE;
        memset(outside, 0xcc, PAGE_SIZE);
        f->hdr.e_shnum = NSEC;
        f->hdr.e_shstrndx = SHSTRTAB;
        static const char *const names[NSEC] = { "", ".shstrtab", ".text", ".altinstructions",
                                                 ".smp_locks" };
        // Offset 0 is the empty name. The others follow at 1, 11, 17 and 34 and end at 45, within
        // the 64 bytes.
        unsigned int at = 1;
        for (unsigned int i = SHSTRTAB; i < NSEC; i++) {
            sec[i].sh_name = at;
            strcpy(f->names + at, names[i]);
            at += strlen(names[i]) + 1;
        }
        sec[SHSTRTAB].sh_type = SHT_STRTAB;
        sec[SHSTRTAB].sh_offset = __builtin_offsetof(struct file, names);
        // The assignment replaces the whole header, so the name offset stored by the loop has to
        // be passed through again, here and in the two headers below.
        sec[TEXT] = { sec[TEXT].sh_name, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR,
                      (Elf32_Addr)(unsigned long)core, 0, PAGE_SIZE, 0, 0, 16, 0 };
        sec[ALT] = { sec[ALT].sh_name, SHT_PROGBITS, SHF_ALLOC,
                     (Elf32_Addr)(unsigned long)(core + RECS), 0, sizeof(struct alt_instr), 0,
                     0, 4, 0 };
        // One empty lock entry: registered, nothing switched.
        sec[LOCKS_SEC] = { sec[LOCKS_SEC].sh_name, SHT_PROGBITS, SHF_ALLOC,
                           (Elf32_Addr)(unsigned long)(core + LOCKS), 0, sizeof(s32), 0, 0, 4, 0 };
        return true;
    }
    // The record, aimed at site and replacement.
    void aim(const u8 *site, const u8 *repl, u8 instrlen, u8 replacementlen, u16 feature)
    {
        // Filled in place, since the offsets below are relative to this very address.
        auto *rec = (struct alt_instr *)(core + RECS);
        rec->instr_offset = (s32)(site - (u8 *)&rec->instr_offset);
        rec->repl_offset = (s32)(repl - (u8 *)&rec->repl_offset);
        rec->cpuid = feature;
        rec->instrlen = instrlen;
        rec->replacementlen = replacementlen;
    }
    int finalize() { return module_finalize(&f->hdr, sec, mod); }
    // The registered lock area refers to mod and to tables inside core, so it is removed before
    // either is freed. The check on mod covers a make that failed early.
    ~finalize_fixture()
    {
        if (mod)
            module_arch_cleanup(mod);
        vfree(outside);
        vfree(core);
        kfree(f);
        kfree(mod);
    }
};

} // namespace

// The records of a module file are obeyed only inside the module: a site or
// replacement elsewhere, lengths or a feature bit the patcher refuses, a
// partial table, are a bad file; a table the file did not load is not the
// module's.
KTEST(alternative, module_finalize_patches_only_its_module)
{
    const u8 mov1[] = { 0xb8, 0x01, 0x00, 0x00, 0x00 };
    // Compared but never run. The bytes after the first are all non-zero, so that even a partial
    // write over zeroed memory is visible.
    const u8 mov2[] = { 0xb8, 0x02, 0x03, 0x04, 0x05 };
    // The values index sites and repls in the loop below, so the orders must match.
    enum where : u8 { IN_TEXT, OUTSIDE, TEXT_END };
    // The first bit number apply_alternatives rejects with BUG_ON, so module_finalize has to turn
    // the file down before it gets there.
    constexpr u16 ALWAYS = X86_FEATURE_ALWAYS, PAST = (NCAPINTS + NBUGINTS) * 32;
    struct finalize_case {
        const char *what;
        where site, repl;
        u8 instrlen, replacementlen;
        u16 feature;
        // alt_extra is added to the size of a one-record table, so 4 makes it a partial table.
        // lock_size replaces the size: 4 is one entry, 6 one and a half. alt_flags of 0 means that
        // the section was not loaded.
        u32 alt_extra, alt_flags, lock_size;
        int err;
    };
    const finalize_case cases[] = {
        { "site and replacement in the module", IN_TEXT, IN_TEXT, 5, 5, ALWAYS, 0, SHF_ALLOC, 4, 0 },
        { "site outside the module", OUTSIDE, IN_TEXT, 5, 5, ALWAYS, 0, SHF_ALLOC, 4, -ENOEXEC },
        { "replacement outside the module", IN_TEXT, OUTSIDE, 5, 5, ALWAYS, 0, SHF_ALLOC, 4, -ENOEXEC },
        { "site across the end of the text", TEXT_END, IN_TEXT, 5, 5, ALWAYS, 0, SHF_ALLOC, 4, -ENOEXEC },
        { "a partial record", IN_TEXT, IN_TEXT, 5, 5, ALWAYS, 4, SHF_ALLOC, 4, -ENOEXEC },
        { "a partial lock entry", IN_TEXT, IN_TEXT, 5, 5, ALWAYS, 0, SHF_ALLOC, 6, -ENOEXEC },
        { "a table the file did not load", IN_TEXT, IN_TEXT, 5, 5, ALWAYS, 0, 0, 4, 0 },
        { "replacement longer than the site", IN_TEXT, IN_TEXT, 5, 6, ALWAYS, 0, SHF_ALLOC, 4, -ENOEXEC },
        { "feature bit past the capability words", IN_TEXT, IN_TEXT, 5, 5, PAST, 0, SHF_ALLOC, 4, -ENOEXEC },
    };
    for (const auto &c : cases) {
        finalize_fixture fx;
        KASSERT(fx.make(), "%s", c.what);
        u8 *sites[] = { fx.core + finalize_fixture::SITE, fx.outside,
                        fx.core + PAGE_SIZE - 2 };
        // The last place is for TEXT_END, which no case uses for a replacement.
        u8 *repls[] = { fx.core + finalize_fixture::REPL, fx.outside + 64, nullptr };
        u8 *site = sites[c.site], *repl = repls[c.repl];
        // The module's own site is written even when the record aims elsewhere, because the check
        // after finalize always compares it.
        memcpy(fx.core + finalize_fixture::SITE, mov1, sizeof(mov1));
        // At the end of the text only the two bytes that lie inside it are written, so the first
        // data byte keeps its 0.
        memcpy(site, mov1, c.site == TEXT_END ? 2 : sizeof(mov1));
        memcpy(repl, mov2, sizeof(mov2));
        fx.aim(site, repl, c.instrlen, c.replacementlen, c.feature);
        fx.sec[finalize_fixture::ALT].sh_size += c.alt_extra;
        fx.sec[finalize_fixture::ALT].sh_flags = c.alt_flags;
        fx.sec[finalize_fixture::LOCKS_SEC].sh_size = c.lock_size;
        // Covers both places a case can aim at outside the module: the site at 0 and the
        // replacement at 64.
        u8 before[128];
        memcpy(before, fx.outside, sizeof(before));

        KEXPECT_EQ(fx.finalize(), c.err, "%s", c.what);
        // The table that was not loaded also returns 0, but its record must have had no effect.
        bool patched = !c.err && c.alt_flags;
        KEXPECT(memcmp(fx.core + finalize_fixture::SITE, patched ? mov2 : mov1, 5) == 0,
                "%s: module site %*ph", c.what, 5, fx.core + finalize_fixture::SITE);
        KEXPECT(memcmp(fx.outside, before, sizeof(before)) == 0, "%s: memory of no module %*ph",
                c.what, 8, fx.outside);
        // A patch across the end of the text would put the third byte of mov2, 0x03, here.
        KEXPECT_EQ(fx.core[PAGE_SIZE], 0, "%s: the first byte after the text", c.what);
    }
}

namespace {

// Two pages mapped read-only and executable, like module text.
struct ro_text {
    // The pages stay reachable through page_address, where they are writable; text is a second,
    // read-only view of the same memory.
    struct page *pages[2] = {};
    u8 *text = nullptr;

    bool make()
    {
        for (auto &p : pages) {
            p = alloc_page(GFP_KERNEL);
            if (!p)
                return false;
            // Filled through the writable address before the read-only mapping is made.
            memset(page_address(p), 0xcc, PAGE_SIZE);
        }
        text = (u8 *)vmap(pages, 2, VM_MAP, PAGE_KERNEL_RX);
        return text != nullptr;
    }
    ~ro_text()
    {
        // The mapping goes before the pages it refers to are freed. A make that failed half-way
        // leaves null pointers, which are skipped.
        if (text)
            vunmap(text);
        for (auto *p : pages)
            if (p)
                __free_page(p);
    }
};

} // namespace

KTEST(alternative, text_poke_writes_read_only_text_across_a_page_end)
{
    ro_text t;
    KASSERT(t.make());
    // "movl $42, %eax; ret", its first two bytes on the first page.
    const u8 code[] = { 0xb8, 0x2a, 0x00, 0x00, 0x00, 0xc3 };
    // Bytes 0xb8 and 0x2a fall on the last two places of the first page, the other four on places
    // 0 to 3 of the second, so text_poke needs both of its fixmap slots.
    u8 *at = t.text + PAGE_SIZE - 2;
    {
        // text_poke asserts that this mutex is held.
        mutex_guard g(&text_mutex);
        KEXPECT(text_poke(at, code, sizeof(code)) == at);
    }
    KEXPECT(memcmp(at, code, sizeof(code)) == 0, "%*ph", (int)sizeof(code), at);
    // Read through the pages' own addresses, which proves that the memory itself changed and not
    // just one view of it.
    KEXPECT_EQ(((u8 *)page_address(t.pages[0]))[PAGE_SIZE - 1], 0x2a, "first page");
    KEXPECT_EQ(((u8 *)page_address(t.pages[1]))[3], 0xc3, "second page");
    KEXPECT_EQ(((u8 *)page_address(t.pages[1]))[4], 0xcc, "past the write");
    KEXPECT_EQ(((int (*)(void))at)(), 42);
}

KTEST(alternative, text_poke_rewrites_kernel_text)
{
    // Confirms the starting code, so the 2 seen later can come only from the write.
    KASSERT(alt_ktest_text_site() == 1);
    // Skips the opcode byte; the four bytes after it are the value, lowest byte first. This
    // address is in the kernel image, so text_poke finds the page by virt_to_page and not through
    // the vmalloc tables as for ro_text.
    u8 *imm = (u8 *)alt_ktest_text_site + 1;
    const u8 two[4] = { 2, 0, 0, 0 }, one[4] = { 1, 0, 0, 0 };
    {
        mutex_guard g(&text_mutex);
        text_poke(imm, two, sizeof(two));
    }
    KEXPECT_EQ(alt_ktest_text_site(), 2);
    {
        // Puts the original value back, or the assertion at the top would fail on another run.
        mutex_guard g(&text_mutex);
        text_poke(imm, one, sizeof(one));
    }
    KEXPECT_EQ(alt_ktest_text_site(), 1);
}

namespace {

// A function "movl 4(%esp), %eax; lock incl (%eax); lock incl (%eax); nop;
// ret" in read-only text, with its lock table.
struct lock_fixture {
    // The code is on the first page. The second holds just the byte that is listed but lies
    // outside the range.
    ro_text t;
    s32 *locks = nullptr;
    static constexpr unsigned int NLOCKS = 5;
    // The load takes bytes 0 to 3, the locked increments 4 to 6 and 7 to 9, the no-op is at 10 and
    // the "ret" at 11.
    static constexpr unsigned int LOCK1 = 4, LOCK2 = 7, NOP = 10;

    bool make()
    {
        static const u8 code[] = { 0x8b, 0x44, 0x24, 0x04, 0xf0, 0xff, 0x00,
                                   0xf0, 0xff, 0x00, 0x90, 0xc3 };
        if (!t.make())
            return false;
        {
            // Held for this write alone: alternatives_smp_lock and alternatives_smp_unlock take
            // text_mutex themselves and would deadlock if the caller still had it.
            mutex_guard g(&text_mutex);
            text_poke(t.text, code, sizeof(code));
        }
        locks = (s32 *)kmalloc(NLOCKS * sizeof(s32), GFP_KERNEL);
        if (!locks)
            return false;
        // Two prefixes, a listed byte that is no prefix, an empty element
        // and one that lies outside the text range given.
        const u8 *targets[NLOCKS] = { t.text + LOCK1, t.text + LOCK2, t.text + NOP, nullptr,
                                      t.text + PAGE_SIZE + 8 };
        // An entry is the distance from its own address to the prefix, so the array must stay
        // where it is. 0 marks an empty entry, which the switch skips.
        for (unsigned int i = 0; i < NLOCKS; i++)
            locks[i] = targets[i] ? (s32)(targets[i] - (const u8 *)&locks[i]) : 0;
        return true;
    }
    // The end is exclusive and covers the first page only, which puts the entry at PAGE_SIZE + 8
    // outside.
    u8 *text_end() { return t.text + PAGE_SIZE; }
    void run(int *v) { ((void (*)(int *))t.text)(v); }
    ~lock_fixture() { kfree(locks); }
};

} // namespace

KTEST(alternative, lock_prefixes_switch_to_up_and_back)
{
    lock_fixture f;
    KASSERT(f.make());
    // A byte outside [text, text_end) but listed: must stay.
    {
        // Given the very byte the first step looks for, so that nothing but the range check keeps
        // it from being rewritten.
        const u8 lock = 0xf0;
        mutex_guard g(&text_mutex);
        text_poke(f.t.text + PAGE_SIZE + 8, &lock, 1);
    }
    // The code starts with lock prefixes, so the UP step comes first and the second step has
    // something to turn back.
    struct { const char *what; u8 prefix; } steps[] = { { "up", 0x3e }, { "smp", 0xf0 } };
    for (const auto &s : steps) {
        if (s.prefix == 0x3e)
            alternatives_smp_unlock(f.locks, f.locks + f.NLOCKS, f.t.text, f.text_end());
        else
            alternatives_smp_lock(f.locks, f.locks + f.NLOCKS, f.t.text, f.text_end());
        KEXPECT_EQ(f.t.text[f.LOCK1], s.prefix, "%s", s.what);
        KEXPECT_EQ(f.t.text[f.LOCK2], s.prefix, "%s", s.what);
        // Listed, but neither 0xf0 nor 0x3e, so it matches in neither direction.
        KEXPECT_EQ(f.t.text[f.NOP], 0x90, "%s: not a prefix", s.what);
        KEXPECT_EQ(f.t.text[PAGE_SIZE + 8], 0xf0, "%s: outside the text range", s.what);
        // Two increments make 7 in both forms, because the replaced prefix does not alter what the
        // instruction computes.
        int v = 5;
        f.run(&v);
        KEXPECT_EQ(v, 7, "%s", s.what);
    }
}

KTEST(alternative, registered_areas_are_reserved_until_removed)
{
    lock_fixture f;
    KASSERT(f.make());
    // Lends its address as a module identity. Adding and removing an area store and compare the
    // pointer and never read through it.
    static int owner;
    auto *mod = (struct module *)&owner;
    alternatives_smp_module_add(mod, (char *)"ktest", f.locks, f.locks + f.NLOCKS, f.t.text,
                                f.text_end());
    // An area is recorded only on a kernel patched for one CPU that could still gain another. With
    // a single possible CPU the prefixes are dropped but nothing is kept.
    bool recorded = uniproc_patched && num_possible_cpus() > 1;
    KEXPECT_EQ(f.t.text[f.LOCK1], uniproc_patched ? 0x3e : 0xf0);
    {
        mutex_guard g(&text_mutex);
        KEXPECT_EQ(alternatives_text_reserved(f.t.text + f.LOCK2, f.t.text + f.LOCK2 + 1),
                   recorded ? 1 : 0);
        // The range ends just before the prefix at 4; as the end is exclusive, it does not touch
        // it.
        KEXPECT_EQ(alternatives_text_reserved(f.t.text, f.t.text + f.LOCK1), 0);
        // Bytes 5 and 6, between the two prefixes: the area is registered, but only the prefix
        // bytes themselves are reserved.
        KEXPECT_EQ(alternatives_text_reserved(f.t.text + f.LOCK1 + 1, f.t.text + f.LOCK2), 0);
    }
    // Called with text_mutex free, as it takes that mutex itself, and before the fixture dies,
    // because the record points into the fixture's table and text.
    alternatives_smp_module_del(mod);
    {
        mutex_guard g(&text_mutex);
        KEXPECT_EQ(alternatives_text_reserved(f.t.text, f.text_end()), 0);
    }
}

// Last in the suite's file: after it the kernel runs its SMP code.
KTEST(alternative, switching_to_smp_restores_every_recorded_prefix)
{
    // alternatives_enable_smp stops the kernel when only one CPU is possible, and returns without
    // doing anything when the prefixes were never dropped.
    if (num_possible_cpus() == 1 || !uniproc_patched) {
        printk(KERN_INFO "alternative: the kernel is not uniprocessor-patched; nothing to switch\n");
        return;
    }
    KEXPECT_EQ(*lock_site_of_locked_inc(), 0x3e, "the kernel's own site at start-up");
    lock_fixture f;
    KASSERT(f.make());
    static int owner;
    auto *mod = (struct module *)&owner;
    // A second area beside the core kernel's, to show that the switch goes through the whole list.
    alternatives_smp_module_add(mod, (char *)"ktest", f.locks, f.locks + f.NLOCKS, f.t.text,
                                f.text_end());
    KEXPECT_EQ(f.t.text[f.LOCK1], 0x3e);
    // Requires that one CPU is online. It clears uniproc_patched and nothing here sets it again,
    // so areas added later keep their SMP code.
    alternatives_enable_smp();
    KEXPECT(!uniproc_patched);
    KEXPECT(!cpu_has(&boot_cpu_data, X86_FEATURE_UP));
    KEXPECT(!cpu_has(&cpu_data(0), X86_FEATURE_UP));
    KEXPECT_EQ(*lock_site_of_locked_inc(), 0xf0);
    KEXPECT_EQ(f.t.text[f.LOCK1], 0xf0);
    KEXPECT_EQ(f.t.text[f.LOCK2], 0xf0);
    int v = 0;
    alt_ktest_locked_inc(&v);
    f.run(&v);
    // One increment by the kernel's own function and two by the fixture's code.
    KEXPECT_EQ(v, 3);
    alternatives_smp_module_del(mod);
}

KTEST(alternative, breakpoint_handler_claims_only_its_own_trap)
{
    // Neither array nor byte is ever executed; just their addresses are compared.
    static u8 site[8];
    static u8 handler_place;
    struct int3_case {
        const char *what;
        bool in_progress;
        unsigned long ip, cs, flags;
        int claimed;
    };
    // The trap reports the address after the one-byte breakpoint, so a breakpoint at site shows up
    // as site + 1.
    const unsigned long at = (unsigned long)site + 1;
    // The low two bits of cs give the privilege level: 0x60 is kernel, 0x73 is user. In
    // virtual-8086 mode cs says nothing about privilege, and bit 17 of flags (0x20000) is what
    // marks it as user.
    const int3_case cases[] = {
        { "kernel, at the site", true, at, 0x60, 0x2, 1 },
        { "no patch in progress", false, at, 0x60, 0x2, 0 },
        { "another address", true, at + 1, 0x60, 0x2, 0 },
        { "user mode", true, at, 0x73, 0x202, 0 },
        { "virtual-8086 mode", true, at, 0x0, 0x20002, 0 },
    };
    // text_poke_bp uses the same three globals under this mutex, so a real patch cannot run in
    // between.
    mutex_guard g(&text_mutex);
    for (const auto &c : cases) {
        struct pt_regs regs = {};
        regs.ip = c.ip;
        regs.cs = c.cs;
        regs.flags = c.flags;
        bp_int3_addr = (void *)at;
        bp_int3_handler = &handler_place;
        // Set after address and handler, the order text_poke_bp keeps, since the handler reads
        // those two once it sees the flag.
        WRITE_ONCE(bp_patching_in_progress, c.in_progress);
        KEXPECT_EQ(poke_int3_handler(&regs), c.claimed, "%s", c.what);
        // An unclaimed trap must leave ip alone, because other handlers still have to look at it.
        KEXPECT_EQ(regs.ip, c.claimed ? (unsigned long)&handler_place : c.ip, "%s", c.what);
    }
    WRITE_ONCE(bp_patching_in_progress, false);
}

KTEST(alternative, breakpoint_in_patched_code_continues_at_the_handler)
{
    ro_text t;
    KASSERT(t.make());
    // "movl $7, %eax; movl $1, %eax; ret": the second move is the site.
    const u8 code[] = { 0xb8, 0x07, 0x00, 0x00, 0x00, 0xb8, 0x01, 0x00, 0x00, 0x00, 0xc3 };
    // The first move is five bytes long, so the site starts at 5 and the "ret" lies at 10.
    u8 *site = t.text + 5;
    auto run = (int (*)(void))t.text;
    mutex_guard g(&text_mutex);
    text_poke(t.text, code, sizeof(code));
    KEXPECT_EQ(run(), 1);
    // What text_poke_bp leaves while other CPUs may still run the site.
    const u8 int3 = 0xcc;
    // Points at the "ret" behind the site, so a trapped run leaves with the value of the first
    // move.
    bp_int3_handler = site + 5;
    bp_int3_addr = site + 1;
    // Before the breakpoint is written: a trap taken with the flag clear would not be claimed.
    WRITE_ONCE(bp_patching_in_progress, true);
    text_poke(site, &int3, 1);
    KEXPECT_EQ(run(), 7, "the trap skipped the site");
    // Nothing runs the site between this and the next write, so the order does not matter here.
    // text_poke_bp clears the flag after the breakpoint is gone, since other CPUs may hit it until
    // then.
    WRITE_ONCE(bp_patching_in_progress, false);
    // The breakpoint covered one byte, so restoring the opcode makes the move whole again.
    text_poke(site, code + 5, 1);
    KEXPECT_EQ(run(), 1);
}
