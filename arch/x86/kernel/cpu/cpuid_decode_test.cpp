/*
 * Feeds recorded or made-up CPUID register values to the kernel's decoding helpers and compares
 * the results field by field and as printed text. The processor under the test is not asked for
 * its own CPUID. The model cases go through one helper that stores the vendor string, decodes the
 * signature, looks up the driver and fills in the name, since later steps read what earlier ones
 * stored. Other tests call a single helper on a zeroed record with just the fields it needs. The
 * match-table and modalias tests work on the shared boot_cpu_data instead, because the functions
 * they check take no processor record.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include <x86/cpufeature.h>
#include <host_doubles.h>
#include <tovra/string.h>

namespace {

// Registers of leaves 0 and 1 and the brand leaves as the emulated
// processors report them.
struct model_case {
    // Shown by SCOPED_TRACE when a check fails, so a failure in the loop can be tied to its row.
    const char *name;
    u32 leaf0[4];       // EAX EBX ECX EDX
    u32 leaf1[4];
    // When false, the brand registers are not stored and the name must come from the driver's
    // family and model table, as in the pentium3 row.
    bool has_brand;
    // Three leaves of four registers, 48 bytes of text with the first character in the lowest byte
    // of the first word.
    u32 brand[12];
    const char *vendor_id;
    u8 vendor, family, model, stepping;
    // Expected line size in bytes. EBX of leaf 1 carries it in units of 8 in bits 8 to 15, but it
    // counts only when EDX bit 19 is set: the rows share EBX 0x800, which means 64, yet those
    // without the bit expect 32.
    u16 clflush;
    // The whole printed line. The vendor's name goes in front unless the brand already holds it:
    // the QEMU brand gains "Intel ", while the coreduo brand, which contains "Intel(R)", is
    // printed as it is.
    const char *line;
};

const model_case models[] = {
    {"qemu32", {4, 0x756e6547, 0x6c65746e, 0x49656e69}, {0x663, 0x800, 0x80000001, 0x0781abfd},
     true, {0x554d4551, 0x72695620, 0x6c617574, 0x55504320, 0x72657620, 0x6e6f6973, 0x352e3220,
            0x2b, 0, 0, 0, 0},
     "GenuineIntel", X86_VENDOR_INTEL, 6, 6, 3, 32,
     "Intel QEMU Virtual CPU version 2.5+ (fam: 06, model: 06, stepping: 03)\n"},
    {"pentium3", {3, 0x756e6547, 0x6c65746e, 0x49656e69}, {0x673, 0x800, 0x80000000, 0x0383fbfd},
     false, {}, "GenuineIntel", X86_VENDOR_INTEL, 6, 7, 3, 32,
     "Intel Pentium III (Katmai) (fam: 06, model: 07, stepping: 03)\n"},
    {"coreduo", {0xa, 0x756e6547, 0x6c65746e, 0x49656e69}, {0x6e8, 0x800, 0x80000009, 0x0fc9fbfd},
     true, {0x756e6547, 0x20656e69, 0x65746e49, 0x2952286c, 0x55504320, 0x20202020, 0x20202020,
            0x54202020, 0x30303632, 0x20402020, 0x36312e32, 0x007a4847},
     "GenuineIntel", X86_VENDOR_INTEL, 6, 0xe, 8, 64,
     "Genuine Intel(R) CPU           T2600  @ 2.16GHz (fam: 06, model: 0e, stepping: 08)\n"},
    {"athlon", {2, 0x68747541, 0x444d4163, 0x69746e65}, {0x623, 0x800, 0x80000000, 0x0783fbfd},
     true, {0x554d4551, 0x72695620, 0x6c617574, 0x55504320, 0x72657620, 0x6e6f6973, 0x352e3220,
            0x2b, 0, 0, 0, 0},
     "AuthenticAMD", X86_VENDOR_AMD, 6, 2, 3, 32,
     "AMD QEMU Virtual CPU version 2.5+ (fam: 06, model: 02, stepping: 03)\n"},
    {"max", {0xd, 0x68747541, 0x444d4163, 0x69746e65}, {0x663, 0x800, 0xf6d8320b, 0x0fcbfbfd},
     true, {0x554d4551, 0x47435420, 0x55504320, 0x72657620, 0x6e6f6973, 0x352e3220, 0x2b, 0, 0,
            0, 0, 0},
     "AuthenticAMD", X86_VENDOR_AMD, 6, 6, 3, 64,
     "AMD QEMU TCG CPU version 2.5+ (fam: 06, model: 06, stepping: 03)\n"},
};

// The kernel's order of steps, on register values instead of the instruction.
cpuinfo_x86 identify(const model_case &m)
{
    cpuinfo_x86 c{};
    // These defaults must be set before the signature is decoded, because a processor without
    // CLFLUSH leaves them as they are.
    c.x86_clflush_size = 32;
    c.x86_cache_alignment = 32;
    c.cpuid_level = (int)m.leaf0[0];
    // The registers go in as EBX, ECX, EDX, while the vendor text runs EBX, EDX, ECX. The helper
    // does the reordering, so swapping the arguments here would scramble the string.
    x86_store_vendor_id(&c, m.leaf0[1], m.leaf0[2], m.leaf0[3]);
    c.x86 = 4;
    // ECX of leaf 1 is not passed: family, model and stepping come from EAX, the line size from
    // EBX, and EDX says whether that size is valid.
    x86_decode_signature(&c, m.leaf1[0], m.leaf1[1], m.leaf1[3]);
    // Needs the vendor string stored above. A negative index means no driver claims the string,
    // and it must not be used on cpu_devs.
    int i = x86_find_vendor_dev(c.x86_vendor_id);
    const cpu_dev *dev = i >= 0 ? cpu_devs[i] : nullptr;
    c.x86_vendor = dev ? (u8)dev->c_x86_vendor : X86_VENDOR_UNKNOWN;
    if (m.has_brand)
        x86_store_model_id(&c, m.brand);
    // Comes after the brand so that it fills in a name only where none was stored; the rows with a
    // brand expect their own text back.
    x86_model_name_fallback(&c, dev);
    return c;
}

TEST(CpuIdentify, EmulatedModels)
{
    for (const model_case &m : models) {
        SCOPED_TRACE(m.name);
        cpuinfo_x86 c = identify(m);
        EXPECT_STREQ(c.x86_vendor_id, m.vendor_id);
        EXPECT_EQ(c.x86_vendor, m.vendor);
        EXPECT_EQ(c.x86, m.family);
        EXPECT_EQ(c.x86_model, m.model);
        EXPECT_EQ(c.x86_mask, m.stepping);
        EXPECT_EQ(c.x86_clflush_size, m.clflush);
        EXPECT_EQ(c.x86_cache_alignment, m.clflush);
        int i = x86_find_vendor_dev(c.x86_vendor_id);
        // ASSERT rather than EXPECT, because the index is used on cpu_devs just below and a
        // negative one would read outside the table.
        ASSERT_GE(i, 0);
        char buf[160];
        x86_format_cpu_info(&c, cpu_devs[i], buf, sizeof(buf));
        EXPECT_STREQ(buf, m.line);
    }
}

// Signatures where the extended fields count: family 0xf adds the extended
// family, family 6 and above take the extended model as the high nibble,
// families below 6 ignore it.
TEST(CpuIdentify, ExtendedFamilyAndModel)
{
    // Worked for 0x000306c3: stepping 3, low model 0xc, family 6, extended model 3, so the model
    // is 3 << 4 | 0xc = 0x3c. For 0x00600f12 the family is 0xf + 6 = 0x15.
    struct { u32 eax; u8 family, model, stepping; } cases[] = {
        {0x000306c3, 6, 0x3c, 3},      // family 6, extended model 3
        {0x00100f22, 0x10, 2, 2},      // family 0xf + 1
        {0x00600f12, 0x15, 0x01, 2},   // family 0xf + 6, extended model 0: model 1
        {0x00610f01, 0x15, 0x10, 1},   // family 0xf + 6 with extended model 1
        {0x00010543, 5, 4, 3},         // family 5: the extended model is not added
        {0x00000f29, 0xf, 2, 9},       // family 0xf, extended family 0
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.eax);
        cpuinfo_x86 c{};
        c.x86_clflush_size = 32;
        // EBX claims 64 bytes, but EDX is 0 and so has no CLFLUSH bit; the 32 set above has to
        // survive.
        x86_decode_signature(&c, t.eax, 0x0800, 0);
        EXPECT_EQ(c.x86, t.family);
        EXPECT_EQ(c.x86_model, t.model);
        EXPECT_EQ(c.x86_mask, t.stepping);
        EXPECT_EQ(c.x86_clflush_size, 32) << "no CLFLUSH: the line size stays";
    }
}

TEST(CpuIdentify, BrandStringLeadingBlanksRemovedAndTailCleared)
{
    cpuinfo_x86 c{};
    char raw[48];
    // The filler after the terminator stands for stale bytes in the registers. They must not reach
    // the stored name.
    memset(raw, 'x', sizeof(raw));
    const char *text = "     Name";
    memcpy(raw, text, strlen(text));
    raw[strlen(text)] = '\0';
    // Filling the destination as well shows that the helper clears the tail itself and does not
    // rely on a zeroed record.
    memset(c.x86_model_id, 'y', sizeof(c.x86_model_id));
    u32 brand[12];
    memcpy(brand, raw, 48);
    x86_store_model_id(&c, brand);
    EXPECT_STREQ(c.x86_model_id, "Name");
    // "Name" takes bytes 0 to 3, so the zeros must run from 4 up to and including 48, the place of
    // the terminator for a full-length brand.
    for (int i = 4; i <= 48; i++)
        EXPECT_EQ(c.x86_model_id[i], '\0') << "byte " << i;
    // A brand with no terminator inside is cut at 48 bytes.
    memset(brand, 'A', sizeof(brand));
    x86_store_model_id(&c, brand);
    EXPECT_EQ(strlen(c.x86_model_id), 48u);
}

TEST(CpuIdentify, VendorTable)
{
    // The comparison covers the whole string: one changed letter or one extra blank at the end
    // finds nothing. Transmeta answers to two different strings.
    struct { const char *id; int vendor; } cases[] = {
        {"GenuineIntel", X86_VENDOR_INTEL}, {"AuthenticAMD", X86_VENDOR_AMD},
        {"CyrixInstead", X86_VENDOR_CYRIX}, {"UMC UMC UMC", X86_VENDOR_UMC},
        {"CentaurHauls", X86_VENDOR_CENTAUR}, {"GenuineTMx86", X86_VENDOR_TRANSMETA},
        {"TransmetaCPU", X86_VENDOR_TRANSMETA}, {"Geode by NSC", X86_VENDOR_NSC},
        {"GenuineIntex", -1}, {"GenuineIntel ", -1}, {"", -1},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.id);
        int i = x86_find_vendor_dev(t.id);
        // Folds a negative index to -1 before cpu_devs is read, so the rows without a driver never
        // index the table.
        EXPECT_EQ(i < 0 ? -1 : cpu_devs[i]->c_x86_vendor, t.vendor);
    }
}

// An unknown vendor prints its string and the family/model name; a
// processor without CPUID prints "486" and no stepping.
TEST(CpuIdentify, LineWithoutDriverOrCpuid)
{
    cpuinfo_x86 c{};
    c.cpuid_level = 1;
    c.x86 = 5;
    c.x86_model = 4;
    c.x86_mask = 1;
    strcpy(c.x86_vendor_id, "SomeVendorXY");
    c.x86_vendor = X86_VENDOR_UNKNOWN;
    // With no driver there is no table to search, so the name becomes family and model in
    // hexadecimal, "05/04".
    x86_model_name_fallback(&c, nullptr);
    char buf[160];
    x86_format_cpu_info(&c, nullptr, buf, sizeof(buf));
    EXPECT_STREQ(buf, "SomeVendorXY 05/04 (fam: 05, model: 04, stepping: 01)\n");

    cpuinfo_x86 old{};
    // A level of -1 stands for no CPUID at all, which is what drops the stepping from the line and
    // gives the bare "486".
    old.cpuid_level = -1;
    old.x86 = 4;
    old.x86_vendor = X86_VENDOR_UNKNOWN;
    x86_format_cpu_info(&old, nullptr, buf, sizeof(buf));
    EXPECT_STREQ(buf, "486 (fam: 04, model: 00)\n");

    // A family the driver's table has, a model it names and one it does not.
    cpuinfo_x86 p4{};
    p4.x86 = 15;
    p4.x86_model = 2;
    x86_model_name_fallback(&p4, &intel_cpu_dev);
    EXPECT_STREQ(p4.x86_model_id, "Pentium 4 (Northwood)");
    cpuinfo_x86 p4x{};
    p4x.x86 = 15;
    // The table knows family 15 but has no name for model 3, so the numeric form "0f/03" is used
    // even though a driver is present.
    p4x.x86_model = 3;
    x86_model_name_fallback(&p4x, &intel_cpu_dev);
    EXPECT_STREQ(p4x.x86_model_id, "0f/03");

    // UMC names its models from the table.
    cpuinfo_x86 umc{};
    umc.x86 = 4;
    umc.x86_model = 2;
    x86_model_name_fallback(&umc, &umc_cpu_dev);
    EXPECT_STREQ(umc.x86_model_id, "U5S");
}

TEST(CpuIdentify, ClearcpuidAcceptsOnlyCapabilityNumbers)
{
    // Valid numbers run from 0 to 319, ten words of 32 bits. The whole argument must be a number,
    // so "25x" fails, and a 0x prefix selects hexadecimal: 0x13 is 19.
    struct { const char *arg; int ok; unsigned int bit; } cases[] = {
        {"25", 1, 25}, {"0", 1, 0}, {"319", 1, 319}, {"320", 0, 0}, {"-1", 0, 0},
        {"", 0, 0}, {"sse", 0, 0}, {"25x", 0, 0}, {"0x13", 1, 19},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.arg);
        // Matches none of the expected bits, so a parser that reports success without storing a
        // number is caught.
        unsigned int bit = 12345;
        EXPECT_EQ(x86_parse_clearcpuid(t.arg, &bit), t.ok);
        if (t.ok) {
            EXPECT_EQ(bit, t.bit);
        }
    }
}

TEST(CpuIdentify, CapabilityNames)
{
    // The index is the word times 32 plus the bit: "lm" is word 1, bit 29, entry 61.
    EXPECT_STREQ(x86_cap_flags[25], "sse");
    EXPECT_STREQ(x86_cap_flags[32 + 29], "lm");
    EXPECT_STREQ(x86_cap_flags[4 * 32 + 31], "hypervisor");
    EXPECT_STREQ(x86_cap_flags[9 * 32 + 28], "avx512cd");
    // Bits without a printed name hold a null pointer, so code that walks this table has to test
    // each entry before printing it.
    EXPECT_EQ(x86_cap_flags[10], nullptr);
    EXPECT_EQ(x86_cap_flags[3 * 32 + 21], nullptr) << "always_set has no printed name";
}

// A capability whose leaf lies beyond the reported level is removed; an
// extended level counts for leaves with the top bit set only.
TEST(CpuIdentify, DependentFeaturesNeedTheirLeaf)
{
    // The levels sit on both sides of each limit: MWAIT needs leaf 5, DCA leaf 9 and XSAVE leaf
    // 0xd. At 0xc the first two stay and XSAVE goes.
    struct { int level; bool monitor, dca, xsave; } cases[] = {
        {4, false, false, false}, {5, true, false, false}, {9, true, true, false},
        {0xc, true, true, false}, {0xd, true, true, true},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.level);
        cpuinfo_x86 c{};
        c.cpuid_level = t.level;
        c.extended_cpuid_level = 0x80000008;
        // Bits 3, 18 and 26 are the three dependent features; bit 0 is the control that must stay
        // at each level.
        c.x86_capability[4] = (1u << 3) | (1u << 18) | (1u << 26) | (1u << 0);
        filter_cpuid_features(&c, true);
        EXPECT_EQ(cpu_has(&c, X86_FEATURE_MWAIT), t.monitor);
        EXPECT_EQ(cpu_has(&c, X86_FEATURE_DCA), t.dca);
        EXPECT_EQ(cpu_has(&c, X86_FEATURE_XSAVE), t.xsave);
        EXPECT_TRUE(c.x86_capability[4] & 1u) << "pni has no leaf to need";
    }
}

TEST(CpuIdentify, MatchTable)
{
    cpuinfo_x86 saved = boot_cpu_data;
    boot_cpu_data = cpuinfo_x86{};
    boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
    boot_cpu_data.x86 = 6;
    boot_cpu_data.x86_model = 2;
    boot_cpu_data.x86_capability[0] = 1u << 25;
    // The first fitting row wins: row 5 would match too, but 4 is expected. A zero family, model
    // or feature places no demand on the processor, and the all-zero row ends the table.
    const x86_cpu_id table[] = {
        {X86_VENDOR_INTEL, 6, 0, 0, 1},             // wrong vendor
        {X86_VENDOR_AMD, 6, 3, 0, 2},               // wrong model
        {X86_VENDOR_ANY, 0, 0, X86_FEATURE_XMM2, 3}, // feature missing
        {X86_VENDOR_AMD, 6, 2, X86_FEATURE_XMM, 4}, // fits
        {X86_VENDOR_ANY, 0, 0, 0, 5},
        {0, 0, 0, 0, 0},
    };
    const x86_cpu_id *m = x86_match_cpu(table);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->driver_data, 4u);
    const x86_cpu_id any[] = {{X86_VENDOR_ANY, 0, 0, 0, 7}, {0, 0, 0, 0, 0}};
    ASSERT_NE(x86_match_cpu(any), nullptr);
    // The end marker comes first, so the row behind it must not be reached although it would
    // match.
    const x86_cpu_id none[] = {{0, 0, 0, 0, 0}, {X86_VENDOR_ANY, 0, 0, 0, 8}};
    EXPECT_EQ(x86_match_cpu(none), nullptr);
    // Vendor 0 is Intel, not a wildcard.
    const x86_cpu_id intel[] = {{X86_VENDOR_INTEL, 6, 0, 0, 9}, {0, 0, 0, 0, 0}};
    EXPECT_EQ(x86_match_cpu(intel), nullptr);
    boot_cpu_data = saved;
}

// The modalias lists every set bit in increasing order, bug word included,
// in upper-case hexadecimal; all 320 capability bits still fit the page.
TEST(CpuIdentify, Modalias)
{
    cpuinfo_x86 saved = boot_cpu_data;
    boot_cpu_data = cpuinfo_x86{};
    boot_cpu_data.x86_vendor = X86_VENDOR_UNKNOWN;
    boot_cpu_data.x86 = 0x15;
    boot_cpu_data.x86_model = 0x1a;
    boot_cpu_data.x86_capability[0] = 1u << 0 | 1u << 31;
    // Word 9, bit 20 is number 9 * 32 + 20 = 308, printed as 0134.
    boot_cpu_data.x86_capability[9] = 1u << 20;
    char page[4096];
    ssize_t n = arch_print_cpu_modalias(nullptr, nullptr, page);
    EXPECT_STREQ(page, "x86cpu:vendor:00FF:family:0015:model:001A:feature:,0000,001F,0134\n");
    EXPECT_EQ(n, (ssize_t)strlen(page));

    // The bug word is filled as well; its first bit would be number 320, printed as 0140, which
    // the check below must not find.
    for (unsigned int i = 0; i < NCAPINTS + NBUGINTS; i++)
        boot_cpu_data.x86_capability[i] = ~0u;
    int warned = host_warn_count;
    n = arch_print_cpu_modalias(nullptr, nullptr, page);
    EXPECT_EQ(host_warn_count, warned);
    std::string s(page);
    EXPECT_EQ(s.find(",0000,0001,"), s.find(":feature:") + 9);
    EXPECT_NE(s.find(",013F\n"), std::string::npos) << "the last capability bit, then the end";
    EXPECT_EQ(s.find(",0140"), std::string::npos) << "the bug word is not a capability";
    // The text up to and including ":feature:" is 50 characters, each of the 320 bits adds a comma
    // and four digits, and the newline is one more: 1651 in all.
    EXPECT_EQ(n, (ssize_t)(50 + 320 * 5 + 1));
    boot_cpu_data = saved;
}

} // namespace
