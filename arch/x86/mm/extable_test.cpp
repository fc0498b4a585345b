#include <gtest/gtest.h>
#include <vector>
#include <utility>

#include <x86/extable.h>
#include <x86/ptrace.h>
#include <x86/thread_info.h>
#include "host_doubles.h"

namespace {

// A table of self-relative entries built from absolute addresses.
struct table {
    std::vector<exception_table_entry> e;

    explicit table(const std::vector<std::pair<unsigned long, unsigned long>> &insn_fixup)
        : e(insn_fixup.size())
    {
        for (size_t i = 0; i < e.size(); i++)
            set(i, insn_fixup[i].first, insn_fixup[i].second);
    }
    void set(size_t i, unsigned long insn, unsigned long fixup)
    {
        e[i].insn = (int)(insn - (unsigned long)&e[i].insn);
        e[i].fixup = (int)(fixup - (unsigned long)&e[i].fixup);
    }
    const exception_table_entry *search(unsigned long addr) const
    {
        return search_extable(e.data(), e.data() + e.size() - 1, addr);
    }
};

const table *searched;

} // namespace

// The lookup fixup_exception uses; the kernel's searches its own table.
extern "C" const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
    return searched ? searched->search(addr) : nullptr;
}

TEST(extable, search_finds_first_last_and_nothing_between)
{
    table t({ { 0xc1000010, 0xc1800000 }, { 0xc1000020, 0xc1800010 },
              { 0xc1000030, 0xc1800020 }, { 0xc1000040, 0xc1800030 },
              { 0xc1000050, 0xc1800040 } });
    for (unsigned long a : { 0xc1000010ul, 0xc1000030ul, 0xc1000050ul }) {
        const exception_table_entry *e = t.search(a);
        ASSERT_NE(e, nullptr) << std::hex << a;
        EXPECT_EQ(ex_insn_addr(e), a);
        EXPECT_EQ(ex_fixup_addr(e), a - 0xc1000010 + 0xc1800000);
    }
    for (unsigned long a : { 0xc100000ful, 0xc1000011ul, 0xc100004ful, 0xc1000051ul })
        EXPECT_EQ(t.search(a), nullptr) << std::hex << a;
}

TEST(extable, sorting_keeps_what_each_entry_decodes_to)
{
    std::vector<std::pair<unsigned long, unsigned long>> pairs;
    for (unsigned long i = 0; i < 9; i++)
        pairs.push_back({ 0xc1000100 - i * 8, 0xc1800000 + i * 4 });
    table t(pairs);
    sort_extable(t.e.data(), t.e.data() + t.e.size());
    for (size_t i = 0; i < t.e.size(); i++) {
        const auto &want = pairs[pairs.size() - 1 - i];
        EXPECT_EQ(ex_insn_addr(&t.e[i]), want.first) << i;
        EXPECT_EQ(ex_fixup_addr(&t.e[i]), want.second) << i;
    }
    for (auto &p : pairs)
        EXPECT_NE(t.search(p.first), nullptr) << std::hex << p.first;
}

// A marked entry continues 0x7ffffff0 before its decoded address and flags
// the thread; the early handler refuses it. A backward fix-up is not marked.
TEST(extable, fixups_plain_marked_and_missing)
{
    table t({ { 0xc1000010, 0xc1800000 }, { 0xc1000020, 0xc1000023 + EXTABLE_MARKED_BIAS },
              { 0xc1000030, 0xc1000008 } });
    searched = &t;
    thread_info ti{};
    thread_info *saved = host_current_thread_info;
    host_current_thread_info = &ti;

    pt_regs regs{};
    regs.ip = 0xc1000010;
    EXPECT_EQ(fixup_exception(&regs), 1);
    EXPECT_EQ(regs.ip, 0xc1800000ul);
    EXPECT_EQ(ti.uaccess_err, 0u);

    regs.ip = 0xc1000020;
    EXPECT_EQ(fixup_exception(&regs), 1);
    EXPECT_EQ(regs.ip, 0xc1000023ul);
    EXPECT_EQ(ti.uaccess_err, 1u);

    // A fix-up before its instruction is a plain one.
    ti.uaccess_err = 0;
    regs.ip = 0xc1000030;
    EXPECT_EQ(fixup_exception(&regs), 1);
    EXPECT_EQ(regs.ip, 0xc1000008ul);
    EXPECT_EQ(ti.uaccess_err, 0u);

    regs.ip = 0xc1000018;
    EXPECT_EQ(fixup_exception(&regs), 0);
    EXPECT_EQ(regs.ip, 0xc1000018ul);

    unsigned long ip = 0xc1000020;
    EXPECT_EQ(early_fixup_exception(&ip), 0);
    EXPECT_EQ(ip, 0xc1000020ul);
    ip = 0xc1000010;
    EXPECT_EQ(early_fixup_exception(&ip), 1);
    EXPECT_EQ(ip, 0xc1800000ul);

    host_current_thread_info = saved;
    searched = nullptr;
}

// The PnP BIOS's state, which the kernel keeps with its calls.
extern "C" {
u32 pnp_bios_is_utter_crap;
u32 pnp_bios_fault_esp;
u32 pnp_bios_fault_eip;
}

// A fault with a PnP BIOS code segment loaded returns to the kernel's code
// segment after the call and marks the firmware unusable; no other
// segment does, whatever the table holds.
TEST(extable, fault_in_the_pnp_bios_resumes_after_the_call)
{
    searched = nullptr;
    const struct {
        unsigned long cs;
        bool bios;
    } cases[] = {
        { 0x90, true }, { 0x98, true }, { 0x9b, true }, { 0x60, false }, { 0xa0, false },
        { 0xa8, false }, { 0x88, false }, { 0x73, false },
    };
    for (auto &c : cases) {
        pnp_bios_is_utter_crap = 0;
        pnp_bios_fault_eip = 0xc1234560;
        pt_regs regs{};
        regs.cs = c.cs;
        regs.ip = 0x0123;
        EXPECT_EQ(fixup_exception(&regs), c.bios ? 1 : 0) << std::hex << c.cs;
        EXPECT_EQ(regs.ip, c.bios ? 0xc1234560ul : 0x0123ul) << std::hex << c.cs;
        EXPECT_EQ(regs.cs, c.bios ? 0x60ul : c.cs) << std::hex << c.cs;
        EXPECT_EQ(pnp_bios_is_utter_crap, c.bios ? 1u : 0u) << std::hex << c.cs;
    }
    pnp_bios_is_utter_crap = 0;
}
