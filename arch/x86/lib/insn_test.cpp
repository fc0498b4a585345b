// The instruction decoder against the host disassembler on every
// instruction of the kernel image, and on crafted encodings: prefix
// bookkeeping, escapes and their prefix variants, groups, VEX, operand and
// address sizes, and the 16-byte limit.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <x86/insn.h>
#include <uapi/tovra/elf.h>

namespace {

// One executable section: its address in the running image and a copy of its contents from the
// file.
struct section {
    u32 addr;
    std::vector<u8> bytes;
};

// Reads the whole file into memory, then walks the 32-bit ELF section headers and copies out the
// sections that hold code. An unreadable or truncated file gives false, and so does one without
// executable sections; out may already hold some sections by then.
bool load_exec_sections(const char *path, std::vector<section> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    std::vector<u8> file;
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        file.insert(file.end(), buf, buf + n);
    fclose(f);
    if (file.size() < sizeof(Elf32_Ehdr))
        return false;
    Elf32_Ehdr eh;
    memcpy(&eh, file.data(), sizeof(eh));
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf32_Shdr sh;
        // The stride is the entry size stated in the file header, not sizeof(sh). The index is
        // widened first so that the product is computed as size_t.
        size_t at = eh.e_shoff + (size_t)i * eh.e_shentsize;
        if (at + sizeof(sh) > file.size())
            return false;
        memcpy(&sh, file.data() + at, sizeof(sh));
        if (sh.sh_type != 1 /* SHT_PROGBITS */ || !(sh.sh_flags & 4 /* SHF_EXECINSTR */))
            continue;
        // Checked before the copy below, which would otherwise build iterators past the end of the
        // file's bytes.
        if (sh.sh_offset + (size_t)sh.sh_size > file.size())
            return false;
        section s;
        s.addr = sh.sh_addr;
        s.bytes.assign(file.begin() + sh.sh_offset, file.begin() + sh.sh_offset + sh.sh_size);
        out->push_back(std::move(s));
    }
    return !out->empty();
}

// The 16 bytes from addr, zero past the section's end.
bool bytes_at(const std::vector<section> &secs, u32 addr, u8 *out)
{
    for (const section &s : secs) {
        // The first test also guards the second: the subtraction is unsigned and would wrap for an
        // address below the section.
        if (addr < s.addr || addr - s.addr >= s.bytes.size())
            continue;
        size_t off = addr - s.addr;
        // Near a section's end fewer than sixteen bytes remain. The rest is zero-filled, because
        // the decoder bounds its reads by the instruction limit and knows nothing of sections.
        size_t n = std::min<size_t>(MAX_INSN_SIZE, s.bytes.size() - off);
        memset(out, 0, MAX_INSN_SIZE);
        memcpy(out, s.bytes.data() + off, n);
        return true;
    }
    return false;
}

std::string hex(const u8 *b, int n)
{
    std::string s;
    // Room for two digits, a space and the terminating zero.
    char t[4];
    for (int i = 0; i < n; i++) {
        snprintf(t, sizeof(t), "%02x ", b[i]);
        s += t;
    }
    return s;
}

// Decodes every instruction the disassembler listed for image; the
// number decoded, with the first mismatches in *report.
unsigned long compare_with_disassembler(const char *image, const char *lengths,
                                        unsigned long *mismatched, std::string *report)
{
    std::vector<section> secs;
    if (!load_exec_sections(image, &secs)) {
        *report = std::string("cannot read ") + image;
        // A count of zero fails the callers' minimum, so a missing input can't pass as a clean
        // run, and the report names the file.
        return 0;
    }
    FILE *f = fopen(lengths, "r");
    if (!f) {
        *report = std::string("cannot read ") + lengths;
        return 0;
    }
    unsigned addr, len;
    unsigned long decoded = 0;
    *mismatched = 0;
    // A listing line is an address in hex and a length in decimal. Reading stops at the end of the
    // file or at the first line of another form.
    while (fscanf(f, "%x %u", &addr, &len) == 2) {
        u8 b[MAX_INSN_SIZE];
        if (!bytes_at(secs, addr, b)) {
            (*mismatched)++;
            *report += "no section holds an address\n";
            // An address outside the loaded sections means that listing and image do not belong
            // together, so comparing further would tell nothing.
            break;
        }
        struct insn insn;
        // The last argument selects 32-bit decoding, which matches the Elf32 images loaded above.
        insn_init(&insn, b, 0);
        insn_get_length(&insn);
        decoded++;
        unsigned expect = len;
        // The disassembler shows FWAIT and the x87 instruction after it
        // as one; the processor runs them as two.
        if (b[0] == 0x9b && len > 1) {
            // For a listed 9B D9 7D F0 of length 4, the decoder must give 1 for the 9B and 3 for
            // the rest. A wrong rest is counted without a report line.
            expect = 1;
            struct insn next;
            insn_init(&next, b + 1, 0);
            insn_get_length(&next);
            if (next.length != len - 1)
                (*mismatched)++;
        }
        // The length test must come first, since the increment behind it counts a mismatch. The
        // limit applies to report lines only, so the total stays exact.
        if (insn.length != expect && (*mismatched)++ < 25) {
            char line[160];
            // The dump covers the longer of the two lengths, so the disputed bytes are visible
            // whichever side took more.
            snprintf(line, sizeof(line), "%08x: %s: ours %u, disassembler %u\n", addr,
                     hex(b, (int)std::max<unsigned>(len, insn.length)).c_str(), insn.length,
                     expect);
            *report += line;
        }
    }
    fclose(f);
    return decoded;
}

TEST(insn_image, every_instruction_has_the_disassemblers_length)
{
    unsigned long mismatched;
    std::string report;
    // KERNEL_IMAGE and INSN_LENGTHS come from the build, and the listing must be made from that
    // same image.
    unsigned long decoded = compare_with_disassembler(KERNEL_IMAGE, INSN_LENGTHS, &mismatched,
                                                      &report);
    // An empty listing would pass vacuously.
    EXPECT_GT(decoded, 100000ul) << report;
    // Even one wrong length fails the test, and the report carries the addresses and bytes to
    // start from.
    EXPECT_EQ(mismatched, 0ul) << report;
}

// The kernel has no SSE code: the host's C library has plenty (no VEX).
TEST(insn_image, the_c_librarys_sse_code_too)
{
#ifdef LIBC_IMAGE
    unsigned long mismatched;
    std::string report;
    unsigned long decoded = compare_with_disassembler(LIBC_IMAGE, LIBC_LENGTHS, &mismatched,
                                                      &report);
    // The same guard against an empty listing as for the kernel, with a lower minimum.
    EXPECT_GT(decoded, 10000ul) << report;
    EXPECT_EQ(mismatched, 0ul) << report;
#else
    // Shows up as skipped rather than passed, so the lost coverage can be seen in the results.
    GTEST_SKIP() << "no 32-bit C library on the build host";
#endif
}

// One encoding and the state expected after insn_get_length. The sizes are checked for incomplete
// rows too, since prefixes are decoded before the phase that fails.
struct crafted {
    const char *what;
    // May hold more than the instruction: 48 B8 1 2 3 4 outside 64-bit mode has length 1, and the
    // rest is there to show that it is not consumed.
    std::vector<u8> bytes;
    int x86_64;
    int length;             // 0: incomplete
    std::vector<u8> prefix_bytes;   // the four slots, when checked
    // Counts repeated prefixes, so it can exceed the number of slots, as the row with five prefix
    // bytes shows.
    int prefix_count;       // -1: not checked
    int opnd_bytes;
    int addr_bytes;
};

// The rows at the limit are chosen by their sums. Fifteen prefixes and one opcode make 16 and
// decode. Eleven prefixes, opcode, ModRM and a four-byte immediate make 17 and must not; with
// twelve prefixes and a four-byte displacement the sum is 18.
const crafted crafted_cases[] = {
    {"a repeated prefix is recorded once, counted twice, toggles once",
     {0x66, 0x66, 0x90}, 0, 3, {0x66, 0, 0, 0x66}, 2, 2, 4},
    {"the last prefix also stands in slot 3",
     {0xf2, 0xf3, 0x0f, 0x10, 0xc0}, 0, 5, {0xf2, 0xf3, 0, 0xf3}, 2, 4, 4},
    {"the last prefix takes slot 3 and the one there takes its place",
     {0xf2, 0xf3, 0x66, 0x2e, 0xf3, 0x0f, 0x10, 0xc0}, 0, 8, {0xf2, 0x2e, 0x66, 0xf3}, 5, 2, 4},
    {"a fifth distinct prefix ends the scan and is the opcode",
     {0xf0, 0xf2, 0x2e, 0x36, 0x3e, 0x90}, 0, 5, {0xf0, 0xf2, 0x2e, 0x36}, 4, 4, 4},
    {"address-size prefix: 16-bit moffs", {0x67, 0xa1, 0x22, 0x11}, 0, 4, {}, -1, 4, 2},
    {"32-bit moffs", {0xa1, 0x44, 0x33, 0x22, 0x11}, 0, 5, {}, -1, 4, 4},
    {"C4 with a memory ModRM is LES outside 64-bit mode", {0xc4, 0x00}, 0, 2, {}, -1, 4, 4},
    {"three-byte VEX in the 0F 38 map, 66 form", {0xc4, 0xe2, 0x79, 0x00, 0xc1}, 0, 5, {}, -1, 4, 4},
    {"two-byte VEX without ModRM (vzeroupper)", {0xc5, 0xf8, 0x77}, 0, 3, {}, -1, 4, 4},
    {"VEX group entry with an immediate", {0xc5, 0xf9, 0x71, 0xd0, 0x05}, 0, 5, {}, -1, 4, 4},
    {"VEX.W sets 64-bit operands in 64-bit mode", {0xc4, 0xe3, 0xf9, 0x16, 0xc0, 0x01}, 1, 6, {}, -1, 8, 8},
    {"test r/m8 with an immediate (group reg 0)", {0xf6, 0xc0, 0x01}, 0, 3, {}, -1, 4, 4},
    {"not r/m8 has none (group reg 2)", {0xf6, 0xd0}, 0, 2, {}, -1, 4, 4},
    {"test r/m32, imm32", {0xf7, 0xc0, 1, 0, 0, 0}, 0, 6, {}, -1, 4, 4},
    {"test r/m16, imm16", {0x66, 0xf7, 0xc0, 1, 0}, 0, 5, {}, -1, 2, 4},
    {"far call with a 32-bit offset and selector", {0x9a, 0x44, 0x33, 0x22, 0x11, 0x60, 0x00}, 0, 7, {}, -1, 4, 4},
    {"far jump with a 16-bit offset", {0x66, 0xea, 0x22, 0x11, 0x60, 0x00}, 0, 6, {}, -1, 2, 4},
    {"enter: a word and a second byte", {0xc8, 0x10, 0x00, 0x01}, 0, 4, {}, -1, 4, 4},
    {"SIB with disp8", {0x8b, 0x44, 0x24, 0x08}, 0, 4, {}, -1, 4, 4},
    {"SIB base 5 under mod 0: disp32", {0x8b, 0x04, 0x25, 0x78, 0x56, 0x34, 0x12}, 0, 7, {}, -1, 4, 4},
    {"mod 0 rm 5: disp32", {0x8b, 0x05, 0x78, 0x56, 0x34, 0x12}, 0, 6, {}, -1, 4, 4},
    {"16-bit mod 0 rm 6: disp16", {0x67, 0x8b, 0x06, 0x34, 0x12}, 0, 5, {}, -1, 4, 2},
    {"16-bit rm 4 has no SIB", {0x67, 0x8b, 0x44, 0x10}, 0, 4, {}, -1, 4, 2},
    {"16-bit mod 2: disp16", {0x67, 0x8b, 0x84, 0x34, 0x12}, 0, 5, {}, -1, 4, 2},
    {"REX.W movabs in 64-bit mode", {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 10, {}, -1, 8, 8},
    {"0x48 is an opcode outside 64-bit mode", {0x48, 0xb8, 1, 2, 3, 4}, 0, 1, {}, -1, 4, 4},
    {"push in 64-bit mode is 64-bit", {0xff, 0x30}, 1, 2, {}, -1, 8, 8},
    {"ud2", {0x0f, 0x0b}, 0, 2, {}, -1, 4, 4},
    {"long nop with 66 and a disp32", {0x66, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0}, 0, 9, {}, -1, 2, 4},
    {"bt with an immediate", {0x0f, 0xba, 0xe0, 0x05}, 0, 4, {}, -1, 4, 4},
    {"three-byte escape with an immediate", {0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08}, 0, 6, {}, -1, 2, 4},
    {"3DNow! suffix byte", {0x0f, 0x0f, 0xc1, 0x9e}, 0, 4, {}, -1, 4, 4},
    {"x87 with disp32", {0xdd, 0x05, 1, 2, 3, 4}, 0, 6, {}, -1, 4, 4},
    {"near call rel16 under 66", {0x66, 0xe8, 0x10, 0x00}, 0, 4, {}, -1, 2, 4},
    {"jcc rel32", {0x0f, 0x84, 1, 2, 3, 4}, 0, 6, {}, -1, 4, 4},
    {"fifteen prefixes and an opcode: sixteen bytes",
     {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90},
     0, 16, {}, -1, 2, 4},
    {"an immediate past sixteen bytes is left undecoded",
     {0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x67, 0x81, 0xc0, 1, 2, 3, 4},
     0, 0, {}, -1, 4, 2},
    {"a displacement past sixteen bytes is left undecoded",
     {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x8b, 0x80, 1, 2, 3, 4},
     0, 0, {}, -1, 2, 4},
};

TEST(insn_crafted, lengths_prefixes_and_sizes)
{
    for (const crafted &c : crafted_cases) {
        SCOPED_TRACE(c.what);
        // Larger than the instruction limit, because the overlong rows have up to 18 bytes. The
        // zeros behind a short row give the decoder defined bytes to read.
        u8 b[32] = {};
        memcpy(b, c.bytes.data(), c.bytes.size());
        struct insn insn;
        insn_init(&insn, b, c.x86_64);
        insn_get_length(&insn);
        EXPECT_EQ(insn.length, c.length);
        if (c.length == 0) {
            // Either phase may be the one that failed. When the displacement doesn't fit, the
            // immediate is never tried, so both flags are clear.
            EXPECT_FALSE(insn.immediate.got && insn.displacement.got);
        }
        if (c.prefix_count >= 0) {
            EXPECT_EQ(insn.prefixes.nbytes, c.prefix_count);
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(insn.prefixes.bytes[i], c.prefix_bytes[i]) << "slot " << i;
        }
        // Compared after all phases, since the ModRM phase can still raise the operand size to 8,
        // as it does for the 64-bit push row.
        EXPECT_EQ(insn.opnd_bytes, c.opnd_bytes);
        EXPECT_EQ(insn.addr_bytes, c.addr_bytes);
        // Phases that have run change nothing when asked again.
        const u8 *next = insn.next_byte;
        insn_get_immediate(&insn);
        insn_get_length(&insn);
        EXPECT_EQ(insn.next_byte, next);
    }
}

TEST(insn_crafted, fields_and_values)
{
    struct insn insn;
    // Padded to sixteen bytes, the most the decoder may read. The word 10 20 is little-endian,
    // hence 0x2010, and the FF after it is the second immediate.
    const u8 enter[] = {0xc8, 0x10, 0x20, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    insn_init(&insn, enter, 0);
    insn_get_length(&insn);
    EXPECT_EQ(insn.immediate.value, 0x2010);
    EXPECT_EQ(insn.immediate.nbytes, 2);
    EXPECT_EQ(insn.immediate2.value, -1);   // sign-extended

    const u8 far[] = {0x9a, 0x44, 0x33, 0x22, 0x11, 0x60, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    insn_init(&insn, far, 0);
    insn_get_length(&insn);
    EXPECT_EQ(insn.immediate1.value, 0x11223344);
    EXPECT_EQ(insn.immediate2.value, 0x60);

    // The 84 is the top byte of the low half, so that half is negative as a signed value and is
    // compared through a cast. The bytes 5 to 8 form the high half.
    const u8 movabs[] = {0x48, 0xb8, 1, 2, 3, 0x84, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0};
    insn_init(&insn, movabs, 1);
    insn_get_length(&insn);
    EXPECT_EQ(insn.rex_prefix.nbytes, 1);
    EXPECT_EQ((u32)insn.immediate1.value, 0x84030201u);
    EXPECT_EQ(insn.immediate2.value, 0x08070605);

    // ModRM 44 is mod 1 with rm 4, so a SIB byte and a one-byte displacement follow; F8
    // sign-extends to -8.
    const u8 disp[] = {0x8b, 0x44, 0x24, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    insn_init(&insn, disp, 0);
    // A later phase runs the earlier ones.
    insn_get_displacement(&insn);
    EXPECT_TRUE(insn.prefixes.got && insn.opcode.got && insn.modrm.got && insn.sib.got);
    EXPECT_EQ(insn.sib.value, 0x24);
    EXPECT_EQ(insn.displacement.value, -8);
    // Asking for a phase runs those before it but none after it, so the immediate and the length
    // are still open.
    EXPECT_FALSE(insn.immediate.got);
    EXPECT_EQ(insn.length, 0);

    const u8 riprel[] = {0x48, 0x8b, 0x05, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    insn_init(&insn, riprel, 1);
    // Called straight after insn_init: the function runs the phases up to ModRM by itself.
    EXPECT_EQ(insn_rip_relative(&insn), 1);
    // Starting one byte later skips the REX prefix, which would be an opcode in 32-bit mode. What
    // is left, 8B 05, has the same ModRM byte.
    insn_init(&insn, riprel + 1, 0);
    EXPECT_EQ(insn_rip_relative(&insn), 0);     // only in 64-bit mode
}

TEST(insn_tables, escape_variants_and_accessors)
{
    struct insn insn;
    // 0F 38 under 66 comes from the 66 variant of the 0F 38 map.
    const u8 pshufb66[] = {0x66, 0x0f, 0x38, 0x00, 0xc1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    insn_init(&insn, pshufb66, 0);
    insn_get_opcode(&insn);
    // Escape bytes count as opcode bytes: 0F, 38 and 00 make three, while the 66 belongs to the
    // prefixes.
    EXPECT_EQ(insn.opcode.nbytes, 3);
    // The first index picks the opcode map, the second the prefix variant and the third the last
    // opcode byte. Without the 66 the second index is 0, as checked below.
    EXPECT_EQ(insn.attr, inat_escape_tables[2][1][0x00]);
    EXPECT_TRUE(inat_has_variant(inat_escape_tables[2][0][0x00]));
    const u8 pshufb[] = {0x0f, 0x38, 0x00, 0xc1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    insn_init(&insn, pshufb, 0);
    insn_get_opcode(&insn);
    EXPECT_EQ(insn.attr, inat_escape_tables[2][0][0x00]);

    // A VEX-only form without VEX is invalid.
    const u8 andn[] = {0x0f, 0x38, 0xf2, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    insn_init(&insn, andn, 0);
    insn_get_opcode(&insn);
    EXPECT_EQ(insn.attr, 0u);
    // F3 selects popcnt; without it 0F B8 has no ModRM form here.
    const u8 popcnt[] = {0xf3, 0x0f, 0xb8, 0xc1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    insn_init(&insn, popcnt, 0);
    insn_get_length(&insn);
    // One prefix, two opcode bytes and the ModRM. If F3 did not select the variant, the ModRM
    // would not be counted.
    EXPECT_EQ(insn.length, 4);
    EXPECT_TRUE(inat_has_modrm(insn.attr));
    // A prefix an opcode has no form for gives no attribute.
    const u8 movnti66[] = {0x66, 0x0f, 0xc3, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    insn_init(&insn, movnti66, 0);
    insn_get_opcode(&insn);
    EXPECT_EQ(insn.attr, 0u);

    // Only 66, F3 and F2 select table variants. Lock, segment and address-size prefixes must give
    // 0, and so must 90, which is no prefix at all.
    struct { u8 byte; int id; } lpfx[] = {
        {0x66, INAT_PFX_OPNDSZ}, {0xf3, INAT_PFX_REPE}, {0xf2, INAT_PFX_REPNE},
        {0xf0, 0}, {0x2e, 0}, {0x67, 0}, {0x90, 0},
    };
    for (auto &l : lpfx)
        EXPECT_EQ(inat_get_last_prefix_id(l.byte), l.id) << std::hex << (int)l.byte;

    // Values beyond what the VEX fields can encode: the map field has five bits, so 31 is its
    // largest value, and the prefix field has two, so 3 is. The lookup must answer 0 instead of
    // indexing outside its tables.
    EXPECT_EQ(inat_get_avx_attribute(0x00, 32, 0), 0u);
    EXPECT_EQ(inat_get_avx_attribute(0x00, 2, 4), 0u);
    EXPECT_EQ(inat_get_avx_attribute(0x00, 5, 0), 0u);     // no such map
    EXPECT_EQ(inat_get_escape_attribute(0x00, 0, 0), 0u);  // not an escape
    // A group without a table keeps its opcode's own attribute for every reg.
    insn_attr_t shift = inat_get_opcode_attribute(0xc1);
    // F8 is a ModRM with reg 7, so the result must be the shift opcode's own attribute even for
    // the last reg value.
    EXPECT_EQ(inat_get_group_attribute(0xf8, 0, shift), inat_group_common_attribute(shift));
}

} // namespace
