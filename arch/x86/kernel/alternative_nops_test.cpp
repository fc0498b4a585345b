#include <gtest/gtest.h>
#include <vector>
#include <x86/alternative.h>
#include <x86/cpufeature.h>
#include <tovra/string.h>

namespace {

struct cpu_case {
    const char *what;
    u8 vendor, family, model;
    std::vector<unsigned int> caps;
    const unsigned char *const *expect;
};

struct cpuinfo_x86 make_cpu(const cpu_case &c)
{
    struct cpuinfo_x86 cpu = {};
    cpu.x86_vendor = c.vendor;
    cpu.x86 = c.family;
    cpu.x86_model = c.model;
    for (unsigned int bit : c.caps)
        cpu.x86_capability[bit / 32] |= 1u << (bit % 32);
    return cpu;
}

TEST(alternative_nops, table_follows_vendor_model_and_features)
{
    const cpu_case cases[] = {
        { "intel 6/0x0f", X86_VENDOR_INTEL, 6, 0x0f, {}, k8_nops },
        { "intel 6/0x2f with nopl", X86_VENDOR_INTEL, 6, 0x2f, { X86_FEATURE_NOPL }, k8_nops },
        { "intel 6/0x0e with nopl", X86_VENDOR_INTEL, 6, 0x0e, { X86_FEATURE_NOPL }, p6_nops },
        { "intel 6/0x30 with nopl", X86_VENDOR_INTEL, 6, 0x30, { X86_FEATURE_NOPL }, p6_nops },
        { "intel 6/0x1c with nopl", X86_VENDOR_INTEL, 6, 0x1c, { X86_FEATURE_NOPL }, p6_nops },
        { "intel 6/0x26", X86_VENDOR_INTEL, 6, 0x26, {}, intel_nops },
        { "intel 6/0x27", X86_VENDOR_INTEL, 6, 0x27, {}, intel_nops },
        { "intel 6/0x06 (qemu32)", X86_VENDOR_INTEL, 6, 0x06, {}, intel_nops },
        { "intel 15/0x0f with nopl", X86_VENDOR_INTEL, 15, 0x0f, { X86_FEATURE_NOPL }, p6_nops },
        { "amd k8 and k7", X86_VENDOR_AMD, 15, 1, { X86_FEATURE_K8, X86_FEATURE_K7 }, k8_nops },
        { "amd k7", X86_VENDOR_AMD, 6, 1, { X86_FEATURE_K7 }, k7_nops },
        { "amd with nopl only", X86_VENDOR_AMD, 16, 2, { X86_FEATURE_NOPL }, intel_nops },
        { "amd 6/0x0f: the intel model rule does not apply", X86_VENDOR_AMD, 6, 0x0f, {}, intel_nops },
        { "unknown vendor", X86_VENDOR_UNKNOWN, 6, 0x0f, {}, intel_nops },
    };
    for (const auto &c : cases) {
        struct cpuinfo_x86 cpu = make_cpu(c);
        EXPECT_EQ(alternative_nops::choose(&cpu), c.expect) << c.what;
    }
}

// Entries whose place in the table's byte string an off-by-one would move.
TEST(alternative_nops, entries_hold_their_no_ops)
{
    struct entry_case {
        const unsigned char *const *table;
        int n;
        std::vector<unsigned char> bytes;
    };
    const entry_case cases[] = {
        { intel_nops, 1, { 0x90 } },
        { intel_nops, 5, { 0x90, 0x8d, 0x74, 0x26, 0x00 } },
        { intel_nops, 8, { 0x90, 0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00 } },
        { intel_nops, P6_NOP5_ATOMIC, { 0x3e, 0x8d, 0x74, 0x26, 0x00 } },
        { k8_nops, 2, { 0x66, 0x90 } },
        { k8_nops, 7, { 0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x90 } },
        { k8_nops, P6_NOP5_ATOMIC, { 0x66, 0x66, 0x66, 0x66, 0x90 } },
        { k7_nops, 3, { 0x8d, 0x04, 0x20 } },
        { k7_nops, 8, { 0x8d, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x90 } },
        { k7_nops, P6_NOP5_ATOMIC, { 0x3e, 0x8d, 0x44, 0x20, 0x00 } },
        { p6_nops, 4, { 0x0f, 0x1f, 0x40, 0x00 } },
        { p6_nops, 6, { 0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00 } },
        { p6_nops, 8, { 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00 } },
        { p6_nops, P6_NOP5_ATOMIC, { 0x0f, 0x1f, 0x44, 0x00, 0x00 } },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(0, memcmp(c.table[c.n], c.bytes.data(), c.bytes.size())) << "entry " << c.n;
        EXPECT_EQ(c.table[0], nullptr);
    }
}

// Filling uses 8-byte no-ops first and writes exactly len bytes.
TEST(alternative_nops, fill_uses_longest_no_ops_and_stays_in_bounds)
{
    for (unsigned int len = 0; len <= 20; len++) {
        std::vector<unsigned char> buf(len + 4, 0xaa);
        alternative_nops::fill(p6_nops, buf.data(), len);
        std::vector<unsigned char> expect;
        for (unsigned int left = len; left; ) {
            unsigned int n = left > 8 ? 8 : left;
            expect.insert(expect.end(), p6_nops[n], p6_nops[n] + n);
            left -= n;
        }
        EXPECT_EQ(0, memcmp(buf.data(), expect.data(), len)) << "len " << len;
        for (unsigned int i = len; i < len + 4; i++)
            EXPECT_EQ(buf[i], 0xaa) << "len " << len << " wrote byte " << i;
    }
}

} // namespace
