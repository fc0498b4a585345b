// Cache sizes of the processor being identified: from the deterministic
// cache leaf (CPUID 4, or its AMD counterparts) or from the CPUID 2
// descriptor bytes. The cache directories under each CPU device are in
// cacheinfo_sysfs.cpp.
#include <x86/cacheinfo.h>
#include <x86/cpufeature.h>
#include <x86/topology.h>
#include <x86/smp.h>
#include <tovra/kernel.h>
#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <tovra/smp.h>

extern "C" {

u16 num_cache_leaves;

// CPUID 4 emulated from the AMD size leaves of this CPU.
static void amd_cpuid4(int leaf, u32 *eax, u32 *ebx, u32 *ecx)
{
    struct amd_cache_regs r;
    u32 dummy;
    cpuid(0x80000005, &dummy, &dummy, &r.l1d, &r.l1i);
    cpuid(0x80000006, &dummy, &dummy, &r.l2, &r.l3);
    // This CPU's record; the boot CPU's before the records are filled.
    const struct cpuinfo_x86 *c = this_cpu_ptr(&cpu_info);
    if (!c->x86_vendor_id[0])
        c = &boot_cpu_data;
    amd_cpuid4_regs((unsigned int)leaf, &r, c->x86_cache_size < 0 ? 0 : (unsigned int)c->x86_cache_size,
                    c->x86_max_cores, cpu_has(&boot_cpu_data, X86_FEATURE_AMD_DCM), eax, ebx, ecx);
}

// -EIO for a leaf the processor does not have.
int cpuid4_cache_lookup_regs(int index, struct _cpuid4_info_regs *this_leaf)
{
    u32 eax, ebx, ecx, edx;
    if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD) {
        if (cpu_has(&boot_cpu_data, X86_FEATURE_TOPOEXT))
            cpuid_count(0x8000001d, (unsigned int)index, &eax, &ebx, &ecx, &edx);
        else
            amd_cpuid4(index, &eax, &ebx, &ecx);
        // FIXME(#39): the northbridge of leaf 3 and up is
        // attached for the L3 control files of the cache directories.
    } else {
        cpuid_count(4, (unsigned int)index, &eax, &ebx, &ecx, &edx);
    }
    if (cpuid4_type(eax) == CTYPE_NULL)
        return -EIO;
    this_leaf->eax = eax;
    this_leaf->ebx = ebx;
    this_leaf->ecx = ecx;
    this_leaf->size = cpuid4_leaf_size(eax, ebx, ecx);
    this_leaf->nb = nullptr;
    return 0;
}

// Sub-leaves up to the first of type 0. Bounded: an emulated processor may
// never report the end.
static int find_num_cache_leaves(struct cpuinfo_x86 *c)
{
    unsigned int op = c->x86_vendor == X86_VENDOR_AMD ? 0x8000001d : 4;
    int i;
    for (i = 0; i < MAX_CACHE_LEAVES; i++) {
        u32 eax, ebx, ecx, edx;
        cpuid_count(op, (unsigned int)i, &eax, &ebx, &ecx, &edx);
        if (cpuid4_type(eax) == CTYPE_NULL)
            break;
    }
    return i;
}

void init_amd_cacheinfo(struct cpuinfo_x86 *c)
{
    if (cpu_has(&boot_cpu_data, X86_FEATURE_TOPOEXT)) {
        num_cache_leaves = (u16)find_num_cache_leaves(c);
    } else if (c->extended_cpuid_level >= 0x80000006) {
        num_cache_leaves = (cpuid_edx(0x80000006) & 0xf000) ? 4 : 3;
    }
}

// The ID of a cache shared by threads_sharing CPUs: the APIC ID without the
// bits that number those CPUs.
static unsigned int shared_cache_id(const struct cpuinfo_x86 *c, u32 eax)
{
    int index_msb = get_count_order(cpuid4_threads_sharing(eax));
    return c->apicid & ~((1u << index_msb) - 1);
}

unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c)
{
    struct cache_sums sums = {};
    unsigned int new_l1d = 0, new_l1i = 0, new_l2 = 0, new_l3 = 0;
    unsigned int l2_id = 0, l3_id = 0;

    if (c->cpuid_level > 3) {
        static bool counted;
        if (!counted) {
            num_cache_leaves = (u16)find_num_cache_leaves(c);
            counted = true;
        }
        for (int i = 0; i < num_cache_leaves; i++) {
            struct _cpuid4_info_regs leaf = {};
            if (cpuid4_cache_lookup_regs(i, &leaf) < 0)
                continue;
            unsigned int kb = (unsigned int)(leaf.size / 1024);
            switch (cpuid4_level(leaf.eax)) {
            case 1:
                if (cpuid4_type(leaf.eax) == CTYPE_DATA)
                    new_l1d = kb;
                else if (cpuid4_type(leaf.eax) == CTYPE_INST)
                    new_l1i = kb;
                break;
            case 2:
                new_l2 = kb;
                l2_id = shared_cache_id(c, leaf.eax);
                break;
            case 3:
                new_l3 = kb;
                l3_id = shared_cache_id(c, leaf.eax);
                break;
            default:
                break;
            }
        }
    }
    // The descriptors, where there are no deterministic leaves; a family 15
    // processor also lists its trace cache there.
    if ((num_cache_leaves == 0 || c->x86 == 15) && c->cpuid_level > 1) {
        unsigned int passes = cpuid_eax(2) & 0xff;
        for (unsigned int i = 0; i < passes; i++) {
            u32 regs[4];
            cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
            intel_cache_descriptors(regs, num_cache_leaves != 0, &sums);
        }
    }
    if (new_l1d)
        sums.l1d = new_l1d;
    if (new_l1i)
        sums.l1i = new_l1i;
    int cpu = smp_processor_id();
    if (new_l2) {
        sums.l2 = new_l2;
        per_cpu(cpu_llc_id, cpu) = (u16)l2_id;
    }
    if (new_l3) {
        sums.l3 = new_l3;
        per_cpu(cpu_llc_id, cpu) = (u16)l3_id;
    }
    c->x86_cache_size = (int)(sums.l3 ? sums.l3 : sums.l2 ? sums.l2 : sums.l1i + sums.l1d);
    return sums.l2;
}

} // extern "C"
