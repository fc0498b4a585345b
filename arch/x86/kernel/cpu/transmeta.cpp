// Transmeta processors: the vendor leaves with the processor and
// code-morphing revisions, and the capability bits the firmware masks.
#include <tovra/mm.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {

void early_init_transmeta(struct cpuinfo_x86 *c)
{
    u32 xlvl = cpuid_eax(0x80860000);
    if ((xlvl & 0xffff0000) == 0x80860000 && xlvl >= 0x80860001)
        c->x86_capability[2] = cpuid_edx(0x80860001);
}

void init_transmeta(struct cpuinfo_x86 *c)
{
    unsigned int cap_mask, uk, max, dummy;
    unsigned int cms_rev1, cms_rev2;
    unsigned int cpu_rev, cpu_freq = 0, cpu_flags, new_cpu_rev;
    char cpu_info[65];

    early_init_transmeta(c);
    cpu_detect_cache_sizes(c);

    max = cpuid_eax(0x80860000);
    cpu_rev = 0;
    if (max >= 0x80860001) {
        cpuid(0x80860001, &dummy, &cpu_rev, &cpu_freq, &cpu_flags);
        if (cpu_rev != 0x02000000)
            printk(KERN_INFO "CPU: Processor revision %u.%u.%u.%u, %u MHz\n",
                   (cpu_rev >> 24) & 0xff, (cpu_rev >> 16) & 0xff, (cpu_rev >> 8) & 0xff,
                   cpu_rev & 0xff, cpu_freq);
    }
    if (max >= 0x80860002) {
        cpuid(0x80860002, &new_cpu_rev, &cms_rev1, &cms_rev2, &dummy);
        if (cpu_rev == 0x02000000)
            printk(KERN_INFO "CPU: Processor revision %08X, %u MHz\n", new_cpu_rev, cpu_freq);
        printk(KERN_INFO "CPU: Code Morphing Software revision %u.%u.%u-%u-%u\n",
               (cms_rev1 >> 24) & 0xff, (cms_rev1 >> 16) & 0xff, (cms_rev1 >> 8) & 0xff,
               cms_rev1 & 0xff, cms_rev2);
    }
    if (max >= 0x80860006) {
        u32 *p = (u32 *)cpu_info;
        for (unsigned int i = 0; i < 4; i++)
            cpuid(0x80860003 + i, &p[i * 4], &p[i * 4 + 1], &p[i * 4 + 2], &p[i * 4 + 3]);
        cpu_info[64] = '\0';
        printk(KERN_INFO "CPU: %s\n", cpu_info);
    }
    // The firmware hides capabilities behind a mask register: read them
    // with the mask open.
    rdmsr(MSR_TMTA_CPUID_MASK, cap_mask, uk);
    wrmsr(MSR_TMTA_CPUID_MASK, ~0u, uk);
    c->x86_capability[0] = cpuid_edx(0x00000001);
    wrmsr(MSR_TMTA_CPUID_MASK, cap_mask, uk);

    set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
    // Randomised address-space layouts are switched off on this processor.
    randomize_va_space = 0;
}

} // extern "C"
