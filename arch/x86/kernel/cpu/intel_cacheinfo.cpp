// Cache sizes of the processor being identified: from the deterministic
// cache leaf (CPUID 4, or its AMD counterparts) or from the CPUID 2
// descriptor bytes. The cache directories under each CPU device are in
// cacheinfo_sysfs.cpp.
#include <x86/cacheinfo.h>
#include <x86/amd_nb.h>
#include <x86/msr.h>
#include <x86/cpufeature.h>
#include <x86/topology.h>
#include <x86/smp.h>
#include <tovra/mutex.h>
#include <tovra/kernel.h>
#include <tovra/pci.h>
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

// Leaves 3 and up of an AMD CPU: the L3, controlled through the northbridge
// of the CPU's node once the northbridges are enumerated.
static void amd_init_l3_cache(struct _cpuid4_info_regs *this_leaf, int index)
{
    if (index < 3)
        return;
    this_leaf->nb = node_to_amd_nb(amd_get_nb_id((int)smp_processor_id()));
    if (this_leaf->nb && !this_leaf->nb->l3_cache.indices)
        amd_calc_l3_indices(this_leaf->nb);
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
    if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
        amd_init_l3_cache(this_leaf, index);
    return 0;
}

void amd_calc_l3_indices(struct amd_northbridge *nb)
{
    struct amd_l3_cache *l3 = &nb->l3_cache;
    u32 val;
    pci_read_config_dword(nb->misc, 0x1c4, &val);
    // A set bit turns a subcache half off.
    l3->subcaches[0] = !(val & BIT(0));
    l3->subcaches[1] = !(val & BIT(4));
    if (boot_cpu_data.x86 == 0x15) {
        l3->subcaches[0] = (u8)(l3->subcaches[0] + !(val & BIT(1)));
        l3->subcaches[1] = (u8)(l3->subcaches[1] + !(val & BIT(5)));
    }
    l3->subcaches[2] = (u8)(!(val & BIT(8)) + !(val & BIT(9)));
    l3->subcaches[3] = (u8)(!(val & BIT(12)) + !(val & BIT(13)));
    unsigned int most = 0;
    for (u8 sc : l3->subcaches)
        most = max(most, (unsigned int)sc);
    l3->indices = (most << 10) - 1;
}

int amd_get_l3_disable_slot(struct amd_northbridge *nb, unsigned int slot)
{
    u32 reg;
    pci_read_config_dword(nb->misc, (int)(0x1bc + slot * 4), &reg);
    if (reg & (3u << 30))
        return (int)(reg & 0xfff);
    return -1;
}

// Writers of the disable slots: the checks of both slots and the writes
// that take one are a single step, or two writers could take one slot, or
// both slots for one index.
static DEFINE_MUTEX(l3_disable_mutex);

int amd_set_l3_disable_slot(struct amd_northbridge *nb, int cpu, unsigned int slot,
                            unsigned long index)
{
    mutex_guard g(&l3_disable_mutex);
    if (amd_get_l3_disable_slot(nb, slot) >= 0)
        return -EEXIST;
    if (index > nb->l3_cache.indices)
        return -EINVAL;
    if ((long)index == amd_get_l3_disable_slot(nb, !slot))
        return -EEXIST;
    int reg = (int)(0x1bc + slot * 4);
    for (u32 i = 0; i < 4; i++) {
        if (!nb->l3_cache.subcaches[i])
            continue;
        // Each subcache gets its own value: nothing carries over from the
        // one before.
        u32 val = (u32)index | BIT(30) | (i << 20);
        pci_write_config_dword(nb->misc, reg, val);
        // The index's lines must leave the cache before the disable takes.
        wbinvd_on_cpu(cpu);
        pci_write_config_dword(nb->misc, reg, val | BIT(31));
    }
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
