// The boot processor's record against what the instruction reports now.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/ktest.h>
#include <x86/cpufeature.h>
#include <x86/cacheinfo.h>
#include <x86/topology.h>
#include <x86/processor-flags.h>

KTEST(cpuid, boot_record_matches_the_instruction)
{
    u32 a, b, c, d;
    cpuid(0, &a, &b, &c, &d);
    KEXPECT(boot_cpu_data.cpuid_level == (int)a, "highest basic leaf");
    char vendor[16] = {};
    memcpy(vendor, &b, 4);
    memcpy(vendor + 4, &d, 4);
    memcpy(vendor + 8, &c, 4);
    KEXPECT(!strcmp(boot_cpu_data.x86_vendor_id, vendor), "vendor string");
    cpuid(1, &a, &b, &c, &d);
    unsigned int family = (a >> 8) & 0xf, model = (a >> 4) & 0xf;
    if (family == 0xf)
        family += (a >> 20) & 0xff;
    if (family >= 6)
        model |= ((a >> 16) & 0xf) << 4;
    KEXPECT(boot_cpu_data.x86 == family, "family");
    KEXPECT(boot_cpu_data.x86_model == model, "model");
    KEXPECT(boot_cpu_data.x86_mask == (a & 0xf), "stepping");
    // The vendor set-up may take away bits of errata (pse, tsc, mce, cx8 is
    // added, apic, sep, pge, pat, pn) and bit 31; the rest is the
    // instruction's less the cleared bits.
    const u32 adjusted = 1u << 3 | 1u << 4 | 1u << 7 | 1u << 8 | 1u << 9 | 1u << 11 | 1u << 13 |
                         1u << 16 | 1u << 18 | 1u << 31;
    KEXPECT((boot_cpu_data.x86_capability[0] & ~adjusted) == (d & ~cpu_caps_cleared[0] & ~adjusted),
            "first capability word: the instruction's less the cleared bits");
    KEXPECT(boot_cpu_data.x86_capability[4] == (c & ~cpu_caps_cleared[4]), "fifth word likewise");
    KEXPECT(cpu_has(&boot_cpu_data, X86_FEATURE_ALWAYS), "the always-set bit");
    KEXPECT(boot_cpu_data.x86_model_id[0], "a model name");
}

// Booted with "clearcpuid=25 clearcpuid=320" (its own boot test): the first
// removes sse, the second is no capability and changes nothing. Without
// them, sse is what the instruction says.
KTEST(cpuid, clearcpuid_removes_the_capability)
{
    u32 a, b, c, d;
    cpuid(1, &a, &b, &c, &d);
    u32 cleared = 0;
    for (unsigned int i = 1; i < NCAPINTS + NBUGINTS; i++)
        cleared |= cpu_caps_cleared[i];
    KEXPECT(!cleared, "nothing cleared beyond the first word");
    if (!strstr(boot_command_line, "clearcpuid=25")) {
        KEXPECT(cpu_has(&boot_cpu_data, X86_FEATURE_XMM) == !!(d & (1u << 25)), "sse as reported");
        return;
    }
    KEXPECT(d & (1u << 25), "the processor has sse");
    KEXPECT(!cpu_has(&boot_cpu_data, X86_FEATURE_XMM), "sse gone");
    KEXPECT(cpu_caps_cleared[0] & (1u << 25), "and cleared for every CPU");
}

// The raw CPUID leaves and the record the kernel made of them, for the
// runner to decode on its own (tools/cpuid_check.py): one line per leaf
// "CPUID-RAW leaf.sub eax ebx ecx edx", then "CPUID-RECORD ..." lines.
static void report_leaf(u32 leaf, u32 sub)
{
    u32 a, b, c, d;
    cpuid_count(leaf, sub, &a, &b, &c, &d);
    printk(KERN_INFO "CPUID-RAW %08x.%x %08x %08x %08x %08x\n", leaf, sub, a, b, c, d);
}

KTEST(cpuid, report_raw_leaves_and_record)
{
    u32 level = cpuid_eax(0);
    for (u32 leaf = 0; leaf <= level && leaf <= 0xd; leaf++)
        report_leaf(leaf, 0);
    for (u32 sub = 1; level >= 4 && sub < 8; sub++)
        report_leaf(4, sub);
    for (u32 sub = 1; level >= 0xb && sub < 3; sub++)
        report_leaf(0xb, sub);
    if (level >= 0xd)
        report_leaf(0xd, 1);
    u32 xlevel = cpuid_eax(0x80000000);
    for (u32 leaf = 0x80000000; (xlevel & 0xffff0000) == 0x80000000 && leaf <= xlevel &&
                                leaf <= 0x8000001e; leaf++)
        report_leaf(leaf, 0);
    u32 tm_level = cpuid_eax(0x80860000);
    for (u32 leaf = 0x80860000; (tm_level & 0xffff0000) == 0x80860000 && leaf <= tm_level &&
                                leaf <= 0x80860001; leaf++)
        report_leaf(leaf, 0);
    u32 centaur_level = cpuid_eax(0xc0000000);
    for (u32 leaf = 0xc0000000; (centaur_level & 0xffff0000) == 0xc0000000 &&
                                leaf <= centaur_level && leaf <= 0xc0000001; leaf++)
        report_leaf(leaf, 0);

    const struct cpuinfo_x86 *c = &boot_cpu_data;
    printk(KERN_INFO "CPUID-RECORD vendor_id=%s vendor=%u family=%u model=%u stepping=%u "
                     "level=%d xlevel=%08x clflush=%u cache_size=%d phys_bits=%u virt_bits=%u\n",
           c->x86_vendor_id, c->x86_vendor, c->x86, c->x86_model, c->x86_mask, c->cpuid_level,
           c->extended_cpuid_level, c->x86_clflush_size, c->x86_cache_size, c->x86_phys_bits,
           c->x86_virt_bits);
    printk(KERN_INFO "CPUID-RECORD caps=%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n",
           c->x86_capability[0], c->x86_capability[1], c->x86_capability[2], c->x86_capability[3],
           c->x86_capability[4], c->x86_capability[5], c->x86_capability[6], c->x86_capability[7],
           c->x86_capability[8], c->x86_capability[9], c->x86_capability[10]);
    printk(KERN_INFO "CPUID-RECORD cache_leaves=%u llc_id=%u microcode=%x\n", num_cache_leaves,
           per_cpu(cpu_llc_id, 0), c->microcode);
    printk(KERN_INFO "CPUID-RECORD tlb=%u %u %u %u %u %u %u shift=%d\n", tlb_lli_4k, tlb_lli_2m,
           tlb_lli_4m, tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g, tlb_flushall_shift);
    KEXPECT(c->cpuid_level == (int)level, "the record is of this processor");
}

// The FDIV test of start-up ran on an emulated divider that is right.
KTEST(cpuid, no_fdiv_bug_on_a_sound_divider)
{
    KEXPECT(!cpu_has(&boot_cpu_data, X86_BUG_FDIV), "bug_fdiv set");
    KEXPECT(!(boot_cpu_data.x86_capability[NCAPINTS] & ~(1u << (X86_BUG_AMD_APIC_C1E % 32))),
            "no other bug bit on these processors");
}

// Supervisor-mode execution and access prevention are on exactly when the
// capability survived identification ("nosmep", "nosmap" take it away).
KTEST(cpu_cr4, smep_smap_follow_the_capabilities)
{
    unsigned long cr4 = read_cr4();
    KEXPECT(!!(cr4 & X86_CR4_SMEP) == cpu_has(&boot_cpu_data, X86_FEATURE_SMEP), "cr4 %#lx", cr4);
    KEXPECT(!!(cr4 & X86_CR4_SMAP) == cpu_has(&boot_cpu_data, X86_FEATURE_SMAP), "cr4 %#lx", cr4);
    KEXPECT((mmu_cr4_features & X86_CR4_SMEP) == (cr4 & X86_CR4_SMEP),
            "the copy a starting CPU loads");
    u32 a, b, c, d;
    if (boot_cpu_data.cpuid_level < 7)
        return;
    cpuid_count(7, 0, &a, &b, &c, &d);
    bool want_smep = (b & (1u << 7)) && !strstr(boot_command_line, "nosmep");
    bool want_smap = (b & (1u << 20)) && !strstr(boot_command_line, "nosmap");
    KEXPECT(!!(cr4 & X86_CR4_SMEP) == want_smep, "smep as the processor and the options say");
    KEXPECT(!!(cr4 & X86_CR4_SMAP) == want_smap, "smap as the processor and the options say");
}
